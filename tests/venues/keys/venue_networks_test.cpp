// The one rule of which network a table trades on, on a made-up venue: defaults by testnet,
// only test-network hosts and local addresses taken while testnet is true, test-network hosts
// refused while it is false, and a venue without a test network sending no order while
// testnet is true.

#include "quovix/venues/keys/venue_networks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quovix::venues {
namespace {

constexpr NetworkEndpoint kEndpoints[] = {
    {"ws_url", "wss://ws.test.example.org/v1", "wss://ws.example.org/v1"},
    {"rest_url", "https://api.test.example.org", "https://api.example.org"},
};
constexpr std::string_view kHosts[] = {"ws.example.org", "api.example.org", ".live.example.org"};
constexpr std::string_view kTestHosts[] = {"ws.test.example.org", "api.test.example.org"};
constexpr std::string_view kSharedHosts[] = {"rest.example.org"};
constexpr VenueNetworks kNetworks{.venue = "Example",
                                  .endpoints = kEndpoints,
                                  .production_hosts = kHosts,
                                  .test_hosts = kTestHosts,
                                  .shared_hosts = kSharedHosts};
constexpr VenueNetworks kNoTestNetwork{
    .venue = "Example", .endpoints = kEndpoints, .production_hosts = kHosts, .test_network = false};
constexpr VenueNetworks kLoopbackOnly{.venue = "Example",
                                      .endpoints = kEndpoints,
                                      .production_hosts = kHosts,
                                      .test_hosts = kTestHosts,
                                      .private_local = false};

template <typename F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(VenueNetworksTest, AnEmptyUrlTakesTheNetworkOfTestnet) {
  struct Case {
    const char* key;
    bool testnet;
    const char* url;
  };
  const Case cases[] = {
      {"ws_url", true, "wss://ws.test.example.org/v1"},
      {"ws_url", false, "wss://ws.example.org/v1"},
      {"rest_url", true, "https://api.test.example.org"},
      {"rest_url", false, "https://api.example.org"},
      {"ws_api_url", true, ""},  // the kind declares none: left empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.testnet ? " test" : " production"));
    std::string url;
    resolve_network_url("v", kNetworks, c.testnet, c.key, url);
    EXPECT_EQ(url, c.url);
  }
  // A venue without a test network gets production's public endpoints either way.
  std::string url;
  resolve_network_url("v", kNoTestNetwork, true, "ws_url", url);
  EXPECT_EQ(url, "wss://ws.example.org/v1");
}

TEST(VenueNetworksTest, EachNetworkTakesOnlyItsOwnHostsAndLocalAddresses) {
  struct Case {
    const char* url;
    bool refused_on_test;        // with testnet = true
    bool refused_on_production;  // with testnet = false
  };
  const Case cases[] = {
      {"wss://ws.example.org/v1", true, false},
      {"wss://WS.Example.ORG./v1", true, false},      // any case, the root's dot
      {"wss://eu.live.example.org/v1", true, false},  // under a listed domain
      {"wss://live.example.org/v1", true, false},     // listed nowhere: not the test network
      {"wss://regional.example.net/v1", true, false},
      {"wss://ws.example.org.example.net/v1", true, false},
      {"wss://ws.test.example.org.evil.test/v1", true, false},
      {"wss://198.51.100.7/v1", true, false},
      {"wss://[2001:db8::1]:443/v1", true, false},
      {"wss://ws.test.example.org/v1", false, true},
      {"wss://WS.TEST.Example.org.:8443/v1", false, true},  // any case, the dot, any port
      {"https://api.test.example.org", false, true},
      {"https://rest.example.org", false, false},  // serves both networks
      {"ws://127.0.0.1:9001/v1", false, false},
      {"ws://[::1]:9001/v1", false, false},
      {"ws://localhost:9001/v1", false, false},
      {"ws://10.1.2.3:9001/v1", false, false},
      {"ws://[fd00::5]:9001/v1", false, false},
      {"not a url", false, false},  // left to the key's own check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    for (const bool testnet : {true, false}) {
      SCOPED_TRACE(testnet ? "testnet" : "production");
      const std::string error = error_of([&] {
        std::string url = c.url;
        resolve_network_url("v", kNetworks, testnet, "ws_url", url);
      });
      const bool refused = testnet ? c.refused_on_test : c.refused_on_production;
      if (refused) {
        EXPECT_EQ(error.rfind(testnet ? "venues.v.testnet: true (the default) with the "
                                      : "venues.v.testnet: false with the test-network host ",
                              0),
                  0u)
            << error;
      } else {
        EXPECT_EQ(error, "");
      }
    }
  }
}

TEST(VenueNetworksTest, ARefusalNamesTheKeyTheHostAndBothFixes) {
  struct Case {
    bool testnet;
    const char* key;
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {true, "ws_url", "wss://ws.example.org",
       "venues.v.testnet: true (the default) with the production host ws.example.org (ws_url): "
       "set testnet = false for production, or use wss://ws.test.example.org/v1 for the test "
       "network"},
      {true, "ws_url", "wss://ws.example.org.example.net:443/v1",
       "venues.v.testnet: true (the default) with the host ws.example.org.example.net (ws_url), "
       "which is not on Example's test network: set testnet = false for production, or use "
       "wss://ws.test.example.org/v1 for the test network"},
      // A key without a test URL of its own names the test network's hosts.
      {true, "ws_private_url", "wss://ws.example.org/p",
       "venues.v.testnet: true (the default) with the production host ws.example.org "
       "(ws_private_url): set testnet = false for production, or use a test-network host "
       "(ws.test.example.org, api.test.example.org)"},
      {false, "rest_url", "https://API.test.example.org./v3",
       "venues.v.testnet: false with the test-network host API.test.example.org (rest_url): set "
       "testnet = true (the default) for the test network, or use https://api.example.org for "
       "production"},
      {false, "ws_private_url", "wss://ws.test.example.org/p",
       "venues.v.testnet: false with the test-network host ws.test.example.org (ws_private_url): "
       "set testnet = true (the default) for the test network, or use a production host for "
       "production"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(error_of([&] { check_network_url("v", kNetworks, c.testnet, c.key, c.url); }),
              c.error);
  }
}

TEST(VenueNetworksTest, PrivateAddressesAreLocalOnlyWhereTheKindSaysSo) {
  for (const char* url : {"ws://10.20.30.40:1234", "ws://192.168.1.7:1234", "ws://[fd00::5]:1"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(error_of([&] { check_network_url("v", kNetworks, true, "ws_url", url); }), "");
    EXPECT_EQ(error_of([&] {
                check_network_url("v", kLoopbackOnly, true, "ws_url", url);
              }).rfind("venues.v.testnet: true (the default) with the host ", 0),
              0u);
  }
  EXPECT_EQ(
      error_of([] { check_network_url("v", kLoopbackOnly, true, "ws_url", "ws://127.0.0.1:1"); }),
      "");
}

TEST(VenueNetworksTest, AUrlTheTestNetworkLacksIsRefusedWhenNeededWhileTestnetIsTrue) {
  struct Case {
    bool testnet;
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {true, "", true},  // ws_api_url: the kind declares no test URL, so it stays empty
      {true, "https://127.0.0.1:9443", false},
      {false, "", false},  // production: the key's own check decides
      {false, "https://api.example.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + (c.testnet ? " test" : " production"));
    std::string url = c.url;
    resolve_network_url("v", kNetworks, c.testnet, "ws_api_url", url);
    const std::string error =
        error_of([&] { require_network_url("v", kNetworks, c.testnet, "ws_api_url", url); });
    if (c.refused) {
      EXPECT_EQ(error,
                "venues.v.testnet: true (the default), but Example's test network has no "
                "ws_api_url: set testnet = false for production, or name a local ws_api_url");
    } else {
      EXPECT_EQ(error, "");
    }
  }
}

TEST(VenueNetworksTest, LocalAddressesAreNeitherNetwork) {
  for (const char* host : {"localhost", "127.0.0.1", "127.8.9.10", "::1", "[::1]", "10.1.2.3",
                           "172.16.0.1", "172.31.255.255", "192.168.1.7", "169.254.3.4", "fd00::5",
                           "fe80::1", "sim.local", "box.localhost"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(local_host(host));
  }
  // Without the private ranges: loopback and local names only.
  for (const char* host : {"localhost", "localhost.", "127.0.0.1", "::1", "sim.local"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(local_host(host, false));
  }
  for (const char* host : {"10.1.2.3", "172.16.0.1", "192.168.1.7", "169.254.3.4", "fd00::5"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(local_host(host, false));
  }
  for (const char* host : {"", "8.8.8.8", "172.32.0.1", "172.15.0.1", "192.169.0.1", "2001:db8::1",
                           "api.example.org", "local", "localhost.example.org"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(local_host(host));
  }
}

TEST(VenueNetworksTest, AVenueWithoutATestNetworkSendsNoOrderWhileTestnetIsTrue) {
  struct Case {
    const char* url;
    bool testnet;
    bool orders_off;
    bool refused;
  };
  const Case cases[] = {
      {"https://api.example.org", true, false, true},
      {"https://somewhere.else.test", true, false, true},  // any host that is not local
      {"203.0.113.9:4000", true, false, true},             // an "<address>:<port>" endpoint
      {"https://api.example.org", true, true, false},      // a dry run or public_only
      {"https://api.example.org", false, false, false},    // production chosen
      {"http://127.0.0.1:9002", true, false, false},       // a local simulator
      {"10.0.0.4:4000", true, false, false},
      {"", true, false, false},  // no order road
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + (c.testnet ? " testnet" : "") + (c.orders_off ? " off" : ""));
    const OrderUrl urls[] = {{"rest_url", c.url}};
    const std::string error =
        error_of([&] { check_orders_network("v", kNoTestNetwork, c.testnet, c.orders_off, urls); });
    EXPECT_EQ(!error.empty(), c.refused) << error;
    // A venue with a test network is never held to it.
    EXPECT_EQ(
        error_of([&] { check_orders_network("v", kNetworks, c.testnet, c.orders_off, urls); }), "");
  }
  const OrderUrl urls[] = {{"rest_url", "https://api.example.org/v3"}};
  EXPECT_EQ(error_of([&] { check_orders_network("v", kNoTestNetwork, true, false, urls); }),
            "venues.v.testnet: true (the default), but Example has no test network: set testnet "
            "= false to trade the real account (rest_url api.example.org), or public_only = true "
            "or a dry run for market data only");
}

TEST(VenueNetworksTest, TheConnectLineNamesTheNetworkOfTheHost) {
  struct Case {
    bool on_test_network;
    const char* url;
    bool private_ranges;
    const char* label;
  };
  const Case cases[] = {
      {true, "wss://ws.test.example.org/v1", true, "test network"},
      {false, "https://api.example.org/v3", true, "PRODUCTION (api.example.org)"},
      {false, "https://API.Example.org./v3", true, "PRODUCTION (API.Example.org)"},
      {true, "ws://127.0.0.1:9001", true, "local"},
      {false, "ws://127.0.0.1:9001", true, "local"},
      {false, "http://[::1]:9001", true, "local"},
      {true, "ws://10.1.2.3:9001", true, "local"},
      {false, "10.1.2.3:15000", false, "PRODUCTION (10.1.2.3)"},  // "<address>:<port>"
      {true, "10.1.2.3:15000", false, "test network"},
      {true, "127.0.0.1:15000", false, "local"},
      {false, "", true, "PRODUCTION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(network_label(c.on_test_network, c.url, c.private_ranges), c.label);
  }
}

}  // namespace
}  // namespace quovix::venues
