#pragma once
// Which network a venue table trades on, one rule for every kind. A kind names its venue's
// published test-network endpoints and production hosts (from the venue's own documentation);
// with testnet = true (the default) a URL key the table leaves empty gets the test network's,
// and a URL on a production host is refused; with testnet = false the production endpoints are
// the defaults. A loopback or private address (a local simulator, a test's exchange) is neither
// and is held against neither setting. A venue that publishes no test network sends no order
// while testnet is true.

#include <span>
#include <string>
#include <string_view>

namespace quovix::venues {

// One URL key and what it defaults to on each network; an empty text: the venue has none.
struct NetworkEndpoint {
  std::string_view key;  // "ws_url", "rest_url", ...
  std::string_view test;
  std::string_view production;
};

struct VenueNetworks {
  std::string_view venue;  // the venue as a user knows it ("Gate"), for messages
  std::span<const NetworkEndpoint> endpoints;
  // Host names, each exact, or ".example.com" for every host under that domain.
  std::span<const std::string_view> production_hosts;
  bool test_network = true;  // false: the venue publishes none
};

// "test network" or "PRODUCTION", as every venue's connect line says it.
constexpr std::string_view network_label(bool testnet) noexcept {
  return testnet ? "test network" : "PRODUCTION";
}

// Loopback, or an address of a private range (10/8, 172.16/12, 192.168/16, 169.254/16,
// fc00::/7, fe80::/10), "localhost" and names ending in ".localhost" or ".local". Names
// are not resolved.
bool local_host(std::string_view host) noexcept;

// Whether host (any case, a trailing '.' ignored) is one of the venue's production hosts.
bool production_host(const VenueNetworks& networks, std::string_view host) noexcept;

// The endpoint of key on the network testnet chooses (production's for a venue without a
// test network); empty when the kind declares none.
std::string_view network_default(const VenueNetworks& networks, std::string_view key,
                                 bool testnet) noexcept;

// With testnet, a URL on a production host is refused: std::invalid_argument
// "venues.<venue>.testnet: true (the default) with the production host <host> (<key>): set
// testnet = false for production, or use <test URL> for the test network" (the last clause
// only where the kind has a test URL for key). A URL that does not parse is left to the check
// of its own key.
void check_network_url(std::string_view venue, const VenueNetworks& networks, bool testnet,
                       std::string_view key, std::string_view url);

// url, or the network's default for key when url is empty, then held to check_network_url.
void resolve_network_url(std::string_view venue, const VenueNetworks& networks, bool testnet,
                         std::string_view key, std::string& url);

// A URL the start needs for something it was asked to do (a transfer key given, say): with
// testnet and no URL (the test network has none for key), std::invalid_argument
// "venues.<venue>.testnet: true (the default), but <Venue>'s test network has no <key>: set
// testnet = false for production, or name a local <key>".
void require_network_url(std::string_view venue, const VenueNetworks& networks, bool testnet,
                         std::string_view key, std::string_view url);

// A venue without a public test network: with testnet and orders on, every URL an order goes
// over must be a local one, else std::invalid_argument "venues.<venue>.testnet: true (the
// default), but <Venue> has no test network: set testnet = false to trade the real account
// (<key> <host>), or public_only = true or a dry run for market data only". orders_off (a dry
// run, public_only) passes; so does a kind that has a test network.
struct OrderUrl {
  std::string_view key;
  std::string_view url;
};
void check_orders_network(std::string_view venue, const VenueNetworks& networks, bool testnet,
                          bool orders_off, std::span<const OrderUrl> urls);

}  // namespace quovix::venues
