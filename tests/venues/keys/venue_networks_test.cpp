// The one rule of which network a table trades on, on a made-up venue: defaults by testnet,
// production hosts refused while testnet is true, local addresses held against neither, and
// a venue without a test network sending no order while testnet is true.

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
constexpr VenueNetworks kNetworks{"Example", kEndpoints, kHosts, true};
constexpr VenueNetworks kNoTestNetwork{"Example", kEndpoints, kHosts, false};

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

TEST(VenueNetworksTest, AProductionHostIsRefusedWhileTestnetIsTrue) {
  struct Case {
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {"wss://ws.example.org/v1", true},
      {"wss://WS.Example.ORG./v1", true},      // any case, the root's dot
      {"wss://eu.live.example.org/v1", true},  // under a listed domain
      {"wss://live.example.org/v1", false},    // the domain itself is not under it
      {"wss://ws.test.example.org/v1", false},
      {"wss://ws.example.org.evil.test/v1", false},
      {"ws://127.0.0.1:9001/v1", false},
      {"not a url", false},  // left to the key's own check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string error = error_of([&] {
      std::string url = c.url;
      resolve_network_url("v", kNetworks, true, "ws_url", url);
    });
    if (c.refused) {
      EXPECT_NE(error.find("venues.v.testnet: true (the default) with the production host "),
                std::string::npos)
          << error;
    } else {
      EXPECT_EQ(error, "");
    }
    // testnet = false takes every one of them.
    EXPECT_EQ(error_of([&] {
                std::string url = c.url;
                resolve_network_url("v", kNetworks, false, "ws_url", url);
              }),
              "");
  }
  EXPECT_EQ(
      error_of([] { check_network_url("v", kNetworks, true, "ws_url", "wss://ws.example.org"); }),
      "venues.v.testnet: true (the default) with the production host ws.example.org "
      "(ws_url): set testnet = false for production, or use wss://ws.test.example.org/v1 for "
      "the test network");
  // A key without a test URL of its own names none.
  EXPECT_EQ(error_of([] {
              check_network_url("v", kNetworks, true, "ws_private_url", "wss://ws.example.org/p");
            }),
            "venues.v.testnet: true (the default) with the production host ws.example.org "
            "(ws_private_url): set testnet = false for production");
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

TEST(VenueNetworksTest, TheConnectLineNamesTheNetwork) {
  EXPECT_EQ(network_label(true), "test network");
  EXPECT_EQ(network_label(false), "PRODUCTION");
}

}  // namespace
}  // namespace quovix::venues
