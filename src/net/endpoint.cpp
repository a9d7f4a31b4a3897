#include "quovix/net/endpoint.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace quovix::net {

namespace {

constexpr socklen_t kIpv4Len = sizeof(sockaddr_in);   // 16
constexpr socklen_t kIpv6Len = sizeof(sockaddr_in6);  // 28
static_assert(kIpv4Len == 16 && kIpv6Len == 28);
static_assert(sizeof(sockaddr_storage) == 128);

// The longest literal (an IPv6 address with an embedded IPv4 tail) has 45 characters.
constexpr std::size_t kMaxLiteral = 45;

void set_port(Endpoint& ep, uint16_t port) noexcept {
  if (ep.addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ep.addr)->sin_port = htons(port);
  } else if (ep.addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&ep.addr)->sin6_port = htons(port);
  }
}

}  // namespace

uint16_t Endpoint::port() const noexcept {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  return 0;
}

std::optional<Endpoint> parse_address(std::string_view text, uint16_t port) noexcept {
  if (text.size() > kMaxLiteral) return std::nullopt;
  // inet_pton stops at a zero byte, which would accept "127.0.0.1\0junk".
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[kMaxLiteral + 1] = {};
  std::memcpy(buf, text.data(), text.size());
  Endpoint ep;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ep.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
  if (::inet_pton(AF_INET, buf, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    ep.len = kIpv4Len;
  } else if (::inet_pton(AF_INET6, buf, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    ep.len = kIpv6Len;
  } else {
    return std::nullopt;
  }
  set_port(ep, port);
  return ep;
}

bool parse_ipv4(const char* text, std::size_t len, uint32_t& out_network_order) noexcept {
  constexpr std::size_t kMaxDottedQuad = 15;  // "255.255.255.255"
  if (text == nullptr || len == 0 || len > kMaxDottedQuad) return false;
  char buf[kMaxDottedQuad + 1] = {};
  for (std::size_t i = 0; i < len; ++i) {
    if (text[i] == '\0') return false;  // inet_pton would stop there
    buf[i] = text[i];
  }
  in_addr addr{};
  if (::inet_pton(AF_INET, buf, &addr) != 1) return false;
  out_network_order = addr.s_addr;
  return true;
}

std::optional<Endpoint> interface_address(std::string_view interface_name, int family) noexcept {
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<Endpoint> found;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    const int fam = it->ifa_addr->sa_family;
    if (fam != family) continue;
    if (std::string_view(it->ifa_name) != interface_name) continue;
    Endpoint ep;
    ep.len = fam == AF_INET ? kIpv4Len : kIpv6Len;
    std::memcpy(&ep.addr, it->ifa_addr, ep.len);
    set_port(ep, 0);
    found = ep;
    break;
  }
  ::freeifaddrs(list);
  return found;
}

std::string address_text(const Endpoint& ep) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* src = nullptr;
  if (ep.addr.ss_family == AF_INET) {
    src = &reinterpret_cast<const sockaddr_in*>(&ep.addr)->sin_addr;
  } else if (ep.addr.ss_family == AF_INET6) {
    src = &reinterpret_cast<const sockaddr_in6*>(&ep.addr)->sin6_addr;
  } else {
    return {};
  }
  if (::inet_ntop(ep.addr.ss_family, src, buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::optional<Endpoint> SourceAddress::endpoint_for(int family) const noexcept {
  if (!source_ip.empty()) {
    // The literal wins even when an interface is also named.
    auto ep = parse_address(source_ip, 0);
    if (ep && ep->family() == family) return ep;
    return std::nullopt;
  }
  if (!source_interface.empty()) return interface_address(source_interface, family);
  return std::nullopt;
}

void SourceAddress::filter_endpoints(std::vector<Endpoint>& endpoints) const {
  if (empty()) return;
  const bool has4 = endpoint_for(AF_INET).has_value();
  const bool has6 = endpoint_for(AF_INET6).has_value();
  auto unreachable = [&](const Endpoint& ep) {
    return !((ep.family() == AF_INET && has4) || (ep.family() == AF_INET6 && has6));
  };
  endpoints.erase(std::remove_if(endpoints.begin(), endpoints.end(), unreachable),
                  endpoints.end());
}

std::string SourceAddress::to_string() const {
  if (!source_ip.empty()) {
    auto ep = parse_address(source_ip, 0);
    return ep ? address_text(*ep) : source_ip;
  }
  if (source_interface.empty()) return {};
  auto ep = interface_address(source_interface, AF_INET);
  if (!ep) ep = interface_address(source_interface, AF_INET6);
  if (!ep) return "if:" + source_interface;
  return address_text(*ep);
}

}  // namespace quovix::net
