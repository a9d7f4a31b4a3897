#pragma once
// Which network a venue table trades on, one rule for every kind. A kind names its venue's
// published test-network endpoints and hosts (from the venue's own documentation). With
// testnet = true (the default) a URL key the table leaves empty gets the test network's, and
// a URL is taken only on a test-network host or a local address: a list of production hosts
// is never complete, so anything else is refused. With testnet = false the production
// endpoints are the defaults and a test-network host is refused: Hyperliquid and Lighter
// sign for the network testnet names, and a table that mixes the two would trade on neither.
// A venue that publishes no test network sends no order while testnet is true.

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
  // Host names, each exact, or ".example.com" for every host under that domain. Production's
  // only name a refusal ("the production host ..."); the rule is the test hosts'.
  std::span<const std::string_view> production_hosts;
  bool test_network = true;  // false: the venue publishes none
  std::span<const std::string_view> test_hosts = {};
  // Hosts that serve both networks, told apart by what the requests carry (OKX's REST host
  // and its x-simulated-trading header).
  std::span<const std::string_view> shared_hosts = {};
  // Private ranges count as local (a relay or a simulator on the desk's network); false for
  // a venue whose production ports are themselves private addresses (Nasdaq's).
  bool private_local = true;
};

// Loopback, "localhost" and names ending in ".localhost" or ".local", and with private_ranges
// an address of a private range (10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7,
// fe80::/10). Names are not resolved.
bool local_host(std::string_view host, bool private_ranges = true) noexcept;

// Whether host (any case, a trailing '.' ignored) is one of the venue's production hosts.
bool production_host(const VenueNetworks& networks, std::string_view host) noexcept;

// Whether host (any case, a trailing '.' ignored) is one of the venue's test-network hosts.
bool test_host(const VenueNetworks& networks, std::string_view host) noexcept;

// The endpoint of key on the network testnet chooses (production's for a venue without a
// test network); empty when the kind declares none.
std::string_view network_default(const VenueNetworks& networks, std::string_view key,
                                 bool testnet) noexcept;

// A URL held to the network testnet names; local and shared hosts pass either way, and a URL
// that does not parse is left to the check of its own key. std::invalid_argument:
//  - testnet, a host off the test network: "venues.<venue>.testnet: true (the default) with
//    the production host <host> (<key>): set testnet = false for production, or use <test
//    URL> for the test network" ("with the host <host> (<key>), which is not on <Venue>'s test
//    network" for a host the kind does not list as production's; "or use a test-network host
//    (<hosts>)" for a key the kind has no endpoint row for, nothing where its row has no test
//    URL);
//  - not testnet, a test-network host: "venues.<venue>.testnet: false with the test-network
//    host <host> (<key>): set testnet = true (the default) for the test network, or use
//    <production URL> for production" ("or a production host" without one).
// A venue without a test network holds only its orders, by check_orders_network.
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

// What every venue's connect line calls the network of url (the URL its orders go over, or
// its market data's), for a table the checks above passed: "local" for a local host (by
// private_ranges, as local_host), else "test network" while on_test_network, else
// "PRODUCTION (<host>)", so that a start on the real account says where it trades.
std::string network_label(bool on_test_network, std::string_view url, bool private_ranges = true);

}  // namespace quovix::venues
