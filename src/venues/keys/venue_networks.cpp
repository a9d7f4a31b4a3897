#include "quovix/venues/keys/venue_networks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quovix/core/text.hpp"
#include "quovix/net/url.hpp"
#include "quovix/venues/keys/endpoint_urls.hpp"

namespace quovix::venues {
namespace {

bool ends_nocase(std::string_view text, std::string_view tail) noexcept {
  return text.size() >= tail.size() && iequals(text.substr(text.size() - tail.size()), tail);
}

std::string_view bare_host(std::string_view host) noexcept {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

bool listed_host(std::span<const std::string_view> hosts, std::string_view host) noexcept {
  host = bare_host(host);
  if (host.empty()) return false;
  for (const std::string_view known : hosts) {
    if (known.starts_with('.') ? ends_nocase(host, known) : iequals(host, known)) return true;
  }
  return false;
}

// The host of a URL, or of "<host>:<port>" when the text is not a URL; empty when neither.
std::string host_of(std::string_view text) {
  if (const std::optional<net::Url> url = net::parse_url(text)) return std::string(url->host);
  const std::size_t colon = text.rfind(':');
  return std::string(colon == std::string_view::npos ? text : text.substr(0, colon));
}

}  // namespace

bool local_host(std::string_view host, bool private_ranges) noexcept {
  host = bare_host(host);
  if (loopback_host(host) || ends_nocase(host, ".localhost") || ends_nocase(host, ".local")) {
    return true;
  }
  char text[INET6_ADDRSTRLEN];
  if (!private_ranges || host.empty() || host.size() >= sizeof text) return false;
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  in_addr v4{};
  if (::inet_pton(AF_INET, text, &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 16) == 0xA9FE;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text, &v6) != 1) return false;
  const bool unique_local = (v6.s6_addr[0] & 0xFE) == 0xFC;                         // fc00::/7
  const bool link_local = v6.s6_addr[0] == 0xFE && (v6.s6_addr[1] & 0xC0) == 0x80;  // fe80::/10
  return unique_local || link_local;
}

bool production_host(const VenueNetworks& networks, std::string_view host) noexcept {
  return listed_host(networks.production_hosts, host);
}

bool test_host(const VenueNetworks& networks, std::string_view host) noexcept {
  return listed_host(networks.test_hosts, host);
}

std::string_view network_default(const VenueNetworks& networks, std::string_view key,
                                 bool testnet) noexcept {
  for (const NetworkEndpoint& e : networks.endpoints) {
    // A venue without a test network: its public market data is production's.
    if (e.key == key) return testnet && networks.test_network ? e.test : e.production;
  }
  return {};
}

void check_network_url(std::string_view venue, const VenueNetworks& networks, bool testnet,
                       std::string_view key, std::string_view url) {
  if (testnet && !networks.test_network) return;
  const std::optional<net::Url> parsed = net::parse_url(url);
  if (!parsed) return;
  const std::string_view host = bare_host(parsed->host);
  if (local_host(host, networks.private_local) || listed_host(networks.shared_hosts, host)) {
    return;
  }
  const bool on_test = test_host(networks, host);
  if (testnet == on_test) return;
  const std::string head = "venues." + std::string(venue) + ".testnet: ";
  const std::string named = std::string(host) + " (" + std::string(key) + ")";
  if (!testnet) {
    std::string what = head + "false with the test-network host " + named +
                       ": set testnet = true (the default) for the test network, or use ";
    const std::string_view production = network_default(networks, key, false);
    what += production.empty() ? std::string("a production host") : std::string(production);
    throw std::invalid_argument(what + " for production");
  }
  std::string what = head + "true (the default) with the ";
  what += production_host(networks, host) ? "production host " + named
                                          : "host " + named + ", which is not on " +
                                                std::string(networks.venue) + "'s test network";
  what += ": set testnet = false for production";
  const NetworkEndpoint* declared = nullptr;
  for (const NetworkEndpoint& e : networks.endpoints) {
    if (e.key == key) declared = &e;
  }
  if (declared != nullptr && !declared->test.empty()) {
    what += ", or use " + std::string(declared->test) + " for the test network";
  } else if (declared == nullptr && !networks.test_hosts.empty()) {
    // A key the kind derives from another: any of the test network's hosts may serve it.
    what += ", or use a test-network host (";
    for (std::size_t i = 0; i < networks.test_hosts.size(); ++i) {
      what += (i == 0 ? "" : ", ") + std::string(networks.test_hosts[i]);
    }
    what += ")";
  }
  throw std::invalid_argument(what);
}

void resolve_network_url(std::string_view venue, const VenueNetworks& networks, bool testnet,
                         std::string_view key, std::string& url) {
  if (url.empty()) url = std::string(network_default(networks, key, testnet));
  check_network_url(venue, networks, testnet, key, url);
}

void require_network_url(std::string_view venue, const VenueNetworks& networks, bool testnet,
                         std::string_view key, std::string_view url) {
  if (!testnet || !url.empty()) return;
  throw std::invalid_argument("venues." + std::string(venue) + ".testnet: true (the default), " +
                              "but " + std::string(networks.venue) + "'s test network has no " +
                              std::string(key) + ": set testnet = false for production, or " +
                              "name a local " + std::string(key));
}

void check_orders_network(std::string_view venue, const VenueNetworks& networks, bool testnet,
                          bool orders_off, std::span<const OrderUrl> urls) {
  if (!testnet || orders_off || networks.test_network) return;
  for (const OrderUrl& u : urls) {
    if (u.url.empty()) continue;
    const std::string host = host_of(u.url);
    if (local_host(host, networks.private_local)) continue;
    throw std::invalid_argument("venues." + std::string(venue) +
                                ".testnet: true (the default), but " + std::string(networks.venue) +
                                " has no test network: set testnet = false to trade the " +
                                "real account (" + std::string(u.key) + " " + host +
                                "), or public_only = true or a dry run for market data only");
  }
}

std::string network_label(bool on_test_network, std::string_view url, bool private_ranges) {
  const std::string host = host_of(url);
  if (local_host(host, private_ranges)) return "local";
  if (on_test_network || host.empty()) return on_test_network ? "test network" : "PRODUCTION";
  return "PRODUCTION (" + std::string(bare_host(host)) + ")";
}

}  // namespace quovix::venues
