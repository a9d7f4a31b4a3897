#include "quovix/venues/keys/endpoint_urls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <stdexcept>

#include "quovix/net/connection_options.hpp"
#include "quovix/net/url.hpp"

namespace quovix::venues {
namespace {

bool equals_nocase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string base_url(std::string_view label, std::string_view url) {
  const std::optional<net::Url> parsed = net::parse_url(url);
  if (!parsed) {
    throw std::invalid_argument(std::string(label) + ": bad URL " + std::string(url));
  }
  std::string_view path = parsed->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return net::url_origin(*parsed) + std::string(path);
}

bool loopback_host(std::string_view host) noexcept {
  if (equals_nocase(host, "localhost")) return true;
  char text[INET6_ADDRSTRLEN];
  if (host.empty() || host.size() >= sizeof text) return false;
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  in_addr v4{};
  if (::inet_pton(AF_INET, text, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text, &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

void check_keyed_url(std::string_view venue, std::string_view key, std::string_view url) {
  const std::optional<net::Url> parsed = net::parse_url(url);
  if (!parsed || parsed->tls || loopback_host(parsed->host)) return;
  throw std::invalid_argument("venue '" + std::string(venue) + "': " + std::string(key) + " " +
                              std::string(url) +
                              " is not encrypted: with API keys, use https or wss (plain http "
                              "and ws only to a loopback host)");
}

void check_rest_url(std::string_view venue, std::string_view url) {
  const std::optional<net::Url> parsed = net::parse_url(url);
  if (parsed && (parsed->scheme == "http" || parsed->scheme == "https")) return;
  throw std::invalid_argument("venue '" + std::string(venue) +
                              "': rest_url must be an http or https URL, not '" + std::string(url) +
                              "'");
}

void check_connection_options(std::string_view venue, std::string_view key,
                              const net::ConnectionOptions& options) {
  try {
    (void)options.validate();
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("venue '" + std::string(venue) + "': " + std::string(key) + ": " +
                                e.what());
  }
}

void check_keyed_urls(std::string_view venue, const KeyedUrls& urls) {
  check_keyed_url(venue, "ws_url", urls.ws_url);
  check_keyed_url(venue, "ws_private_url", urls.ws_private_url);
  check_keyed_url(venue, "ws_api_url", urls.ws_api_url);
  check_keyed_url(venue, "rest_url", urls.rest_url);
}

}  // namespace quovix::venues
