// The configuration check without a session, and the network rule it runs on every kind:
// each kind's documented test-network and production endpoints (the URLs are the venues'
// published ones, written out here rather than read from the code), a production host
// refused while testnet is true, and the start's own message for what a start refuses.

#include "host_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "host_config.hpp"
#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/live/placement.hpp"
#include "quovix/live/session_kinds.hpp"
#include "quovix/venues/binance/binance_config.hpp"
#include "quovix/venues/binance_usdm/usdm_config.hpp"
#include "quovix/venues/bybit/bybit_config.hpp"
#include "quovix/venues/coinbase/advanced_config.hpp"
#include "quovix/venues/coinbase/exchange_config.hpp"
#include "quovix/venues/deribit/deribit_config.hpp"
#include "quovix/venues/gate/gate_config.hpp"
#include "quovix/venues/gemini/gemini_config.hpp"
#include "quovix/venues/hyperliquid/hl_config.hpp"
#include "quovix/venues/lighter/lighter_config.hpp"
#include "quovix/venues/nasdaq/nasdaq_config.hpp"
#include "quovix/venues/okx/okx_config.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::py_live {
namespace {

using Urls = std::pair<std::string, std::string>;  // ws_url, rest_url as the kind reads them

venues::VenueFactoryContext hc_dry_run() {
  venues::VenueFactoryContext c;
  c.orders_off = 1;
  return c;
}

template <class C>
Urls hc_urls(const C& c) {
  return {c.ws_url, c.rest_url};
}

// A URL key other than ws_url and rest_url, named with a production URL of the venue's and
// a test-network one (null where the test network has none).
struct MoreUrl {
  const char* key;
  const char* production;
  const char* test = nullptr;
};

struct KindCase {
  const char* kind;
  ConfigTextMap extra;
  Urls test;          // what an empty table reaches with testnet = true (the default)
  Urls production;    // and with testnet = false
  bool rest_shared;   // the same REST host serves both networks
  bool test_network;  // false: the venue publishes none
  Urls (*read)(const VenueConfig&);
  std::vector<MoreUrl> more = {};  // the kind's other URL keys, each held to testnet alike
};

// Endpoints as the venues publish them: Binance "Testnet General Info"; Binance USD-M
// "General Info"; Bybit "Integration Guidance" and "Connect"; Coinbase Advanced Trade
// "WebSocket Overview"; Coinbase "Exchange Sandbox"; Deribit "Environments"; Gate "Futures
// WebSocket v4" and "APIv4"; Gemini's sandbox and API hosts; Hyperliquid "API"; Lighter
// "Environments & endpoints"; OKX "Overview" (demo trading).
const std::vector<KindCase>& hc_kinds() {
  static const std::vector<KindCase> kinds = {
      {"binance_spot",
       {},
       {"wss://stream.testnet.binance.vision", "https://testnet.binance.vision"},
       {"wss://stream.binance.com:9443", "https://api.binance.com"},
       false,
       true,
       [](const VenueConfig& t) { return hc_urls(venues::binance::parse_venue_config(t, true)); },
       {{"ws_api_url", "wss://ws-api.binance.com:443/ws-api/v3",
         "wss://ws-api.testnet.binance.vision/ws-api/v3"},
        {"transfer_rest_url", "https://api.binance.com", "https://testnet.binance.vision"},
        {"transfer_rest_url", "https://api4.binance.com", "https://demo-api.binance.com"}}},
      {"binance_usdm",
       {},
       {"wss://fstream.binancefuture.com", "https://demo-fapi.binance.com"},
       {"wss://fstream.binance.com", "https://fapi.binance.com"},
       false,
       true,
       [](const VenueConfig& t) {
         return hc_urls(venues::binance_usdm::parse_venue_config(t, hc_dry_run()));
       },
       {{"ws_api_url", "wss://ws-fapi.binance.com/ws-fapi/v1",
         "wss://testnet.binancefuture.com/ws-fapi/v1"},
        {"ws_private_url", "wss://fstream.binance.com", "wss://fstream.binancefuture.com"},
        {"transfer_rest_url", "https://api.binance.com", "https://demo-fapi.binance.com"}}},
      {"bybit",
       {},
       {"wss://stream-testnet.bybit.com/v5/public/spot", "https://api-testnet.bybit.com"},
       {"wss://stream.bybit.com/v5/public/spot", "https://api.bybit.com"},
       false,
       true,
       [](const VenueConfig& t) {
         return hc_urls(venues::bybit::parse_bybit_config(t, hc_dry_run()));
       },
       {{"ws_private_url", "wss://stream.bybit.com/v5/private",
         "wss://stream-testnet.bybit.com/v5/private"},
        {"ws_api_url", "wss://stream.bybit.com/v5/trade",
         "wss://stream-testnet.bybit.com/v5/trade"},
        {"ws_private_url", "wss://stream.bybit.eu/v5/private",
         "wss://stream-demo.bybit.com/v5/private"}}},
      {"bybit",
       {{"category", "linear"}},
       {"wss://stream-testnet.bybit.com/v5/public/linear", "https://api-testnet.bybit.com"},
       {"wss://stream.bybit.com/v5/public/linear", "https://api.bybit.com"},
       false,
       true,
       [](const VenueConfig& t) {
         return hc_urls(venues::bybit::parse_bybit_config(t, hc_dry_run()));
       },
       {{"ws_private_url", "wss://stream.bybit.com/v5/private",
         "wss://stream-testnet.bybit.com/v5/private"},
        {"ws_api_url", "wss://stream.bybit.com/v5/trade",
         "wss://stream-testnet.bybit.com/v5/trade"},
        {"ws_private_url", "wss://stream.bybit.eu/v5/private",
         "wss://stream-demo.bybit.com/v5/private"}}},
      {"coinbase_advanced",
       {},
       {"wss://advanced-trade-ws.coinbase.com", "https://api.coinbase.com"},
       {"wss://advanced-trade-ws.coinbase.com", "https://api.coinbase.com"},
       false,
       false,
       [](const VenueConfig& t) {
         return hc_urls(venues::coinbase::make_advanced_config(t, hc_dry_run()));
       },
       {{"ws_private_url", "wss://advanced-trade-ws-user.coinbase.com"}}},
      {"coinbase_exchange",
       {},
       {"wss://ws-feed-public.sandbox.exchange.coinbase.com",
        "https://api-public.sandbox.exchange.coinbase.com"},
       {"wss://ws-feed.exchange.coinbase.com", "https://api.exchange.coinbase.com"},
       false,
       true,
       [](const VenueConfig& t) {
         return hc_urls(venues::coinbase::make_exchange_config(t, hc_dry_run()));
       },
       {{"ws_private_url", "wss://ws-direct.exchange.coinbase.com",
         "wss://ws-direct.sandbox.exchange.coinbase.com"}}},
      {"deribit",
       {},
       {"wss://test.deribit.com/ws/api/v2", "https://test.deribit.com/api/v2"},
       {"wss://www.deribit.com/ws/api/v2", "https://www.deribit.com/api/v2"},
       false,
       true,
       [](const VenueConfig& t) {
         return hc_urls(venues::deribit::parse_deribit_config(t, hc_dry_run()));
       },
       {{"ws_private_url", "wss://www.deribit.com/ws/api/v2", "wss://test.deribit.com/ws/api/v2"},
        {"ws_api_url", "wss://www.deribit.com/ws/api/v2", "wss://test.deribit.com/ws/api/v2"}}},
      {"gate_usdt",
       {},
       {"wss://ws-testnet.gate.com/v4/ws/futures/usdt", "https://api-testnet.gateapi.io"},
       {"wss://fx-ws.gateio.ws/v4/ws/usdt", "https://api.gateio.ws"},
       false,
       true,
       [](const VenueConfig& t) {
         return hc_urls(venues::gate::parse_gate_config(t, hc_dry_run()));
       }},
      {"gemini",
       {},
       {"wss://ws.sandbox.gemini.com", "https://api.sandbox.gemini.com"},
       {"wss://ws.gemini.com", "https://api.gemini.com"},
       false,
       true,
       [](const VenueConfig& t) {
         return hc_urls(venues::gemini::make_gemini_config(t, hc_dry_run()));
       },
       {{"ws_api_url", "wss://ws.gemini.com", "wss://ws.sandbox.gemini.com"}}},
      {"hyperliquid",
       {},
       {"wss://api.hyperliquid-testnet.xyz/ws", "https://api.hyperliquid-testnet.xyz"},
       {"wss://api.hyperliquid.xyz/ws", "https://api.hyperliquid.xyz"},
       false,
       true,
       [](const VenueConfig& t) {
         return hc_urls(venues::hyperliquid::parse_hyperliquid_config(t, hc_dry_run()));
       }},
      {"lighter",
       {},
       {"wss://testnet.zklighter.elliot.ai/stream", "https://testnet.zklighter.elliot.ai"},
       {"wss://mainnet.zklighter.elliot.ai/stream", "https://mainnet.zklighter.elliot.ai"},
       false,
       true,
       [](const VenueConfig& t) {
         return hc_urls(venues::lighter::parse_lighter_config(t, hc_dry_run()));
       }},
      {"okx",
       {},
       {"wss://wspap.okx.com:8443/ws/v5/public", "https://www.okx.com"},
       {"wss://ws.okx.com:8443/ws/v5/public", "https://www.okx.com"},
       true,
       true,
       [](const VenueConfig& t) { return hc_urls(venues::okx::parse_okx_config(t, hc_dry_run())); },
       {{"ws_private_url", "wss://ws.okx.com:8443/ws/v5/private",
         "wss://wspap.okx.com:8443/ws/v5/private"},
        {"ws_api_url", "wss://wseea.okx.com:8443/ws/v5/private",
         "wss://wseeapap.okx.com:8443/ws/v5/private"}}},
  };
  return kinds;
}

std::vector<venues::VenueKind>& hc_registry() {
  static std::vector<venues::VenueKind> kinds = [] {
    std::vector<venues::VenueKind> k;
    live::register_session_venue_kinds(k);
    return k;
  }();
  return kinds;
}

VenueConfig hc_table(const KindCase& k) {
  VenueConfig t;
  t.name = "t";
  t.kind = k.kind;
  t.extra = k.extra;
  return t;
}

// What a dry-run start says of the table: empty when it passes its settings.
std::string hc_start_error(const VenueConfig& table, bool dry_run = true) {
  venues::VenueSetup setup;
  setup.dry_run = dry_run;
  const VenueConfig tables[] = {table};
  return venues::check_venue(hc_registry(), tables, 0, setup).message;
}

void hc_set_url(VenueConfig& table, const std::string& key, const std::string& url) {
  if (key == "ws_api_url") {
    table.ws_api_url = url;
  } else {
    table.extra[key] = url;
  }
}

std::string hc_host(const std::string& url) {
  const std::size_t start = url.find("://") + 3;
  const std::size_t end = url.find_first_of(":/", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(HostCheckNetworks, EveryKindDefaultsToItsTestNetworkAndRefusesProductionWhileTestnet) {
  for (const KindCase& k : hc_kinds()) {
    SCOPED_TRACE(std::string(k.kind) + (k.extra.empty() ? "" : " " + k.extra.begin()->second));
    VenueConfig table = hc_table(k);
    EXPECT_EQ(k.read(table), k.test);
    EXPECT_EQ(hc_start_error(table), "");
    table.testnet = false;
    EXPECT_EQ(k.read(table), k.production);
    EXPECT_EQ(hc_start_error(table), "");

    const struct {
      const char* key;
      std::string VenueConfig::*field;
      std::string url;
      bool refused;
    } named[] = {
        {"ws_url", &VenueConfig::ws_url, k.production.first, k.test_network},
        {"rest_url", &VenueConfig::rest_url, k.production.second, k.test_network && !k.rest_shared},
    };
    for (const auto& n : named) {
      SCOPED_TRACE(n.url);
      VenueConfig on = hc_table(k);
      on.*n.field = n.url;
      const std::string error = hc_start_error(on);
      if (n.refused) {
        EXPECT_EQ(error.rfind("venues.t.testnet: true (the default) with the production host " +
                                  hc_host(n.url),
                              0),
                  0u)
            << error;
        EXPECT_NE(error.find("set testnet = false for production"), std::string::npos) << error;
      } else {
        EXPECT_EQ(error, "");
      }
      on.testnet = false;
      EXPECT_EQ(hc_start_error(on), "");
      EXPECT_EQ(k.read(on), (n.field == &VenueConfig::ws_url ? Urls{n.url, k.production.second}
                                                             : Urls{k.production.first, n.url}));
    }
    // Every other URL key that reaches the venue, to the same rule and message. A venue
    // without a test network is held by its order rule instead (a dry run passes).
    for (const MoreUrl& m : k.more) {
      SCOPED_TRACE(std::string(m.key) + " " + m.production);
      VenueConfig on = hc_table(k);
      hc_set_url(on, m.key, m.production);
      const std::string error = hc_start_error(on);
      if (k.test_network) {
        EXPECT_EQ(error.rfind("venues.t.testnet: true (the default) with the production host " +
                                  hc_host(m.production) + " (" + m.key + "): set testnet = "
                                  "false for production",
                              0),
                  0u)
            << error;
      } else {
        EXPECT_EQ(error, "");
      }
      on.testnet = false;
      EXPECT_EQ(hc_start_error(on), "");
      EXPECT_EQ(k.read(on), k.production);
    }
  }
}

// Every URL key of a kind: ws_url and rest_url, then its others.
std::vector<std::string> hc_url_keys(const KindCase& k) {
  std::vector<std::string> keys = {"ws_url", "rest_url"};
  for (const MoreUrl& m : k.more) {
    if (std::find(keys.begin(), keys.end(), m.key) == keys.end()) keys.emplace_back(m.key);
  }
  return keys;
}

void hc_put_url(VenueConfig& table, const std::string& key, const std::string& url) {
  if (key == "ws_url") {
    table.ws_url = url;
  } else if (key == "rest_url") {
    table.rest_url = url;
  } else {
    hc_set_url(table, key, url);
  }
}

std::string hc_url_on(const std::string& key, const std::string& host) {
  const bool rest = key.find("rest") != std::string::npos;
  const std::size_t bracket = host.rfind(']');
  const bool port = host.find(':', bracket == std::string::npos ? 0 : bracket) != std::string::npos;
  return (rest ? "https://" : "wss://") + host + (port || rest ? "" : ":443") +
         (rest ? "/" : "/ws/private");
}

// No list of production hosts is complete: while testnet is true, a host is taken only when it
// is one of the kind's own test-network hosts or a local address. The venues' regional hosts,
// other spellings of listed ones, hosts of neither network and address literals are refused on
// every URL key of every kind with a test network.
TEST(HostCheckNetworks, WhileTestnetOnlyTheKindsTestHostsAndLocalAddressesAreTaken) {
  const char* const foreign[] = {
      // Bybit's regional production hosts (github.com/bybit-exchange/docs: docs/v5/guide.mdx,
      // websocket/wss-authentication.mdx, system/system-status.mdx).
      "api.bybit.tr", "api.bybitgeorgia.ge", "api.bybit.ae", "api.bybit.eu", "api.bybit.id",
      "api.manepa.jp", "stream.bybit.tr", "stream.bybit.kz", "stream.bybitgeorgia.ge",
      "stream.bybit.id", "stream.manepa.jp", "stream.bybit.eu",
      // Spellings of listed production hosts.
      "WS.OKX.COM", "Api.Bybit.Com.", "STREAM.BINANCE.COM", "Test.Deribit.Com.Example.Net",
      // Hosts of neither network.
      "api.bybit.com.example.net", "api-testnet.bybit.com.example.net", "fx-ws.gateio.ws.evil",
      "198.51.100.7", "8.8.8.8", "[2001:db8::1]", "[2606:4700::1111]"};
  for (const KindCase& k : hc_kinds()) {
    if (!k.test_network) continue;  // held by its order rule instead, below
    SCOPED_TRACE(std::string(k.kind) + (k.extra.empty() ? "" : " " + k.extra.begin()->second));
    for (const std::string& key : hc_url_keys(k)) {
      for (const char* host : foreign) {
        std::string bare = host;
        if (bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
        if (bare.back() == '.') bare.pop_back();
        SCOPED_TRACE(key + " " + host);
        VenueConfig on = hc_table(k);
        hc_put_url(on, key, hc_url_on(key, host));
        const std::string error = hc_start_error(on);
        EXPECT_EQ(error.rfind("venues.t.testnet: true (the default) with the ", 0), 0u) << error;
        EXPECT_NE(error.find(" " + bare + " (" + key + ")"), std::string::npos) << error;
        EXPECT_NE(error.find(": set testnet = false for production"), std::string::npos) << error;
        // On production a host the kind does not know is the operator's to name.
        on.testnet = false;
        EXPECT_EQ(hc_start_error(on), "");
      }
      // Local addresses, a relay's or a simulator's, stay open on either setting.
      for (const char* host : {"127.0.0.1:9001", "[::1]:9001", "localhost:9001", "10.20.30.40:1234",
                               "192.168.7.9:1234", "[fd00::7]:1234", "sim.local:9001"}) {
        SCOPED_TRACE(key + " " + host);
        VenueConfig on = hc_table(k);
        hc_put_url(on, key, hc_url_on(key, host));
        EXPECT_EQ(hc_start_error(on), "");
        on.testnet = false;
        EXPECT_EQ(hc_start_error(on), "");
      }
    }
  }
}

// The other way round, one rule for every kind: with testnet = false a test-network host is
// refused, so that no table trades one network while it signs or books for the other.
TEST(HostCheckNetworks, OnProductionATestNetworkHostIsRefusedOnEveryKind) {
  for (const KindCase& k : hc_kinds()) {
    if (!k.test_network) continue;
    SCOPED_TRACE(std::string(k.kind) + (k.extra.empty() ? "" : " " + k.extra.begin()->second));
    std::vector<MoreUrl> tests = k.more;
    tests.push_back({"ws_url", k.production.first.c_str(), k.test.first.c_str()});
    if (!k.rest_shared) {
      tests.push_back({"rest_url", k.production.second.c_str(), k.test.second.c_str()});
    }
    for (const MoreUrl& m : tests) {
      if (m.test == nullptr) continue;
      SCOPED_TRACE(std::string(m.key) + " " + m.test);
      VenueConfig on = hc_table(k);
      on.testnet = false;
      hc_put_url(on, m.key, m.test);
      const std::string error = hc_start_error(on);
      EXPECT_EQ(error.rfind("venues.t.testnet: false with the test-network host " +
                                hc_host(m.test) + " (" + m.key +
                                "): set testnet = true (the "
                                "default) for the test network, or use ",
                            0),
                0u)
          << error;
      EXPECT_NE(error.find(" for production"), std::string::npos) << error;
      // The same URL in capitals with the root's dot is the same host.
      std::string shouted = m.test;
      const std::size_t start = shouted.find("://") + 3;
      const std::size_t end = std::min(shouted.find_first_of(":/", start), shouted.size());
      for (std::size_t i = start; i < end; ++i) {
        shouted[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(shouted[i])));
      }
      shouted.insert(end, ".");
      hc_put_url(on, m.key, shouted);
      EXPECT_EQ(hc_start_error(on).rfind("venues.t.testnet: false with the test-network host ", 0),
                0u)
          << shouted;
      on.testnet = true;
      hc_put_url(on, m.key, m.test);
      EXPECT_EQ(hc_start_error(on), "");
    }
  }
  // OKX's REST host serves both networks; its demo is told apart by a header.
  VenueConfig okx;
  okx.name = "t";
  okx.kind = "okx";
  okx.rest_url = "https://www.okx.com";
  EXPECT_EQ(hc_start_error(okx), "");
  okx.testnet = false;
  EXPECT_EQ(hc_start_error(okx), "");
}

TEST(HostCheckNetworks, AKindWithoutATestNetworkSendsNoOrderWhileTestnet) {
  // Coinbase Advanced, trading with keys: its own hosts wait for testnet = false.
  VenueConfig advanced;
  advanced.name = "cb";
  advanced.kind = "coinbase_advanced";
  advanced.api_key = "organizations/o1/apiKeys/k1";
  advanced.api_secret =
      "-----BEGIN EC PRIVATE KEY-----\n"
      "MHcCAQEEIJt8iB9tP+AOP6j2V0LPP4pdw/BfkLACMunBj1akvOc6oAoGCCqGSM49\n"
      "AwEHoUQDQgAExoE8j9Jbs1crQJOyKKiV8DkZywB+0tVs80B9Nf/Qd1451ef1Zeld\n"
      "dejVT4/IZ8SaRYaxtwf482aZgkv4clriiA==\n"
      "-----END EC PRIVATE KEY-----\n";
  EXPECT_EQ(hc_start_error(advanced, false),
            "venues.cb.testnet: true (the default), but Coinbase Advanced Trade has no test "
            "network: set testnet = false to trade the real account (rest_url api.coinbase.com), "
            "or public_only = true or a dry run for market data only");
  EXPECT_EQ(hc_start_error(advanced, true), "");
  advanced.public_only = true;
  EXPECT_EQ(hc_start_error(advanced, false), "");
  advanced.public_only = false;
  advanced.testnet = false;
  EXPECT_EQ(hc_start_error(advanced, false), "");

  // Orders go over REST: a host the venue does not list is held like its own, and only a
  // local one is open while testnet is true.
  advanced.testnet = true;
  advanced.rest_url = "https://198.51.100.7";
  EXPECT_EQ(hc_start_error(advanced, false),
            "venues.cb.testnet: true (the default), but Coinbase Advanced Trade has no test "
            "network: set testnet = false to trade the real account (rest_url 198.51.100.7), or "
            "public_only = true or a dry run for market data only");
  advanced.rest_url = "https://10.1.2.3:8443";
  EXPECT_EQ(hc_start_error(advanced, false), "");
}

// Nasdaq's test network, the Nasdaq Testing Facility, is reached over private lines like its
// production ports, so no address range tells them apart: ntf, which the operator sets, does.
// Without it orders go to loopback only while testnet is true.
TEST(HostCheckNetworks, NasdaqTradesTheNtfByItsKeyAndLoopbackOtherwiseWhileTestnet) {
  const std::string not_local =
      "venues.nq.testnet: true (the default) with ouch_url 10.20.30.40, which is not local: set "
      "ntf = true if it is a Nasdaq Testing Facility (NTF) port, or testnet = false to trade the "
      "real account, or public_only = true or a dry run for market data only";
  const std::string ntf_on_production =
      "venues.nq.testnet: false with ntf = true (the Nasdaq Testing Facility's ports): set "
      "testnet = true (the default) for the NTF, or ntf = false for production";
  struct Case {
    const char* ouch;
    bool testnet;
    bool ntf;
    bool dry_run;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:15000", true, false, false, ""},
      {"127.8.0.1:15000", false, false, false, ""},
      {"10.20.30.40:1234", true, false, false, not_local},
      {"172.16.5.5:1234", true, false, false, "private"},
      {"192.168.1.9:1234", true, false, false, "private"},
      {"203.0.113.7:15000", true, false, false, "public"},
      {"10.20.30.40:1234", true, false, true, ""},  // a dry run sends nothing
      {"10.20.30.40:1234", true, true, false, ""},  // the NTF's port
      {"10.20.30.40:1234", false, false, false, ""},
      {"10.20.30.40:1234", false, true, false, ntf_on_production},
      {"10.20.30.40:1234", false, true, true, ntf_on_production},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ouch) + (c.testnet ? " testnet" : "") + (c.ntf ? " ntf" : "") +
                 (c.dry_run ? " dry" : ""));
    VenueConfig nasdaq;
    nasdaq.name = "nq";
    nasdaq.kind = "nasdaq_itch";
    nasdaq.testnet = c.testnet;
    nasdaq.extra = {
        {"line_a", "233.54.12.111:26477"}, {"order_entry", "sim_ouch"}, {"ouch_url", c.ouch}};
    if (c.ntf) nasdaq.extra["ntf"] = "true";
    venues::VenueFactoryContext context;
    context.orders_off = c.dry_run ? 1 : 0;
    std::string error;
    try {
      (void)venues::nasdaq::parse_nasdaq_itch_config(nasdaq, context);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.error == "private" || c.error == "public") {
      const std::string address = std::string(c.ouch).substr(0, std::string(c.ouch).rfind(':'));
      EXPECT_EQ(error.rfind("venues.nq.testnet: true (the default) with ouch_url " + address +
                                ", which is not local: set ntf = true",
                            0),
                0u)
          << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(error.find("no test network"), std::string::npos);
  }
}

// ---- the check of a file

std::string hc_write(const std::string& name, const std::string& text) {
  const std::filesystem::path path =
      std::filesystem::path(::testing::TempDir()) / ("quovix_host_check_" + name + ".toml");
  std::ofstream(path) << text;
  return path.string();
}

constexpr const char* kHcInstrument = R"(
[[instruments]]
venue = "v"
symbol = "BTCUSDT"
base = "BTC"
quote = "USDT"
tick = "0.1"
lot = "0.001"
)";

// The reference's Required column says api_passphrase of the kinds that mark it: each of
// those starts refuses a keyed table without one, naming it, and no other kind asks for it.
TEST(HostCheckNetworks, APassphraseIsRequiredOfTheKindsThatMarkIt) {
  int marked = 0;
  for (const venues::VenueKind& kind : hc_registry()) {
    if (!venues::venue_kind_built(kind) || !kind.needs_api_keys()) continue;
    SCOPED_TRACE(kind.kind);
    VenueConfig table;
    table.name = "t";
    table.kind = std::string(kind.kind);
    table.api_key = "k1";
    table.api_secret = "c2VjcmV0";
    const std::string error = hc_start_error(table, false);
    if (kind.has(venues::kCapNeedsPassphrase)) {
      ++marked;
      EXPECT_EQ(error.rfind("venues.t.api_passphrase: required with api_key", 0), 0u) << error;
    } else {
      EXPECT_EQ(error.find("api_passphrase"), std::string::npos) << error;
    }
  }
  EXPECT_EQ(marked, 2);  // okx and coinbase_exchange
}

TEST(HostCheckFile, RefusesWhatAStartRefusesWithTheStartsMessage) {
  struct Case {
    const char* name;
    const char* table;
  };
  const Case cases[] = {
      {"unknown_kind", "kind = \"bybitt\""},
      {"unknown_key", "kind = \"bybit\"\nbogus_key = 1"},
      {"bybit_depth", "kind = \"bybit\"\ndepth = 25"},
      {"bybit_category", "kind = \"bybit\"\ncategory = \"inverse\""},
      {"gate_production", "kind = \"gate_usdt\"\nws_url = \"wss://fx-ws.gateio.ws/v4/ws/usdt\""},
      {"binance_production", "kind = \"binance_spot\"\nrest_url = \"https://api.binance.com\""},
      {"deribit_production", "kind = \"deribit\"\nws_url = \"wss://www.deribit.com/ws/api/v2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        hc_write(c.name, std::string("[venues.v]\n") + c.table + "\n" + kHcInstrument);
    const HostCheck check = check_host_config(path, true, false);
    EXPECT_EQ(check.exit_code, 3);
    ASSERT_EQ(check.errors.size(), 1u);

    // The start's own words: its set-up builds the venues from the same file.
    Config config = load_config_file(path, {});
    ASSERT_TRUE(config.resolve_venue_secrets(true));
    InstrumentTable instruments = build_instrument_table(config);
    venues::VenueSetup setup;
    setup.dry_run = true;
    const venues::VenueBuild started =
        venues::build_venue(hc_registry(), config.venues, 0, setup, instruments);
    EXPECT_EQ(started.exit_code, 3);
    EXPECT_EQ(check.errors[0], started.message);
  }
}

TEST(HostCheckFile, AnUnsetVariableIsRefusedAsTheStartRefusesIt) {
  const std::string path = hc_write("gate_ok", std::string(R"([venues.v]
kind = "gate_usdt"
api_key = "${QUOVIX_HOST_CHECK_UNSET_KEY}"
api_secret = "${QUOVIX_HOST_CHECK_UNSET_SECRET}"
)") + kHcInstrument);
  ::unsetenv("QUOVIX_HOST_CHECK_UNSET_KEY");
  ::unsetenv("QUOVIX_HOST_CHECK_UNSET_SECRET");
  const HostCheck dry = check_host_config(path, true, false);
  EXPECT_EQ(dry.exit_code, 0);
  EXPECT_TRUE(dry.errors.empty());
  EXPECT_TRUE(dry.notes.empty());
  const HostCheck keyed = check_host_config(path, false, false);
  EXPECT_EQ(keyed.exit_code, 2);  // the start's: a variable not set is the invocation's fault
  ASSERT_EQ(keyed.errors.size(), 1u);
  EXPECT_EQ(keyed.errors[0],
            "venue 'v' needs API keys: environment variable QUOVIX_HOST_CHECK_UNSET_KEY is not "
            "set (venues.v.api_key). Export it, or run with --dry-run for public market data "
            "only.");
  // The start's words, the program word aside.
  Config config = load_config_file(path, {});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(config.resolve_venue_secrets(false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quovix: " + keyed.errors[0] + "\n");

  // Set, the keyed rules run: a passphrase venue without its passphrase is refused for that.
  ::setenv("QUOVIX_HOST_CHECK_UNSET_KEY", "placeholder-key", 1);
  ::setenv("QUOVIX_HOST_CHECK_UNSET_SECRET", "placeholder-secret", 1);
  EXPECT_EQ(check_host_config(path, false, false).exit_code, 0);
  const std::string okx = hc_write("okx_passphrase", std::string(R"([venues.v]
kind = "okx"
api_key = "${QUOVIX_HOST_CHECK_UNSET_KEY}"
api_secret = "${QUOVIX_HOST_CHECK_UNSET_SECRET}"
api_passphrase = "${QUOVIX_HOST_CHECK_UNSET_PASSPHRASE}"
)") + kHcInstrument);
  ::unsetenv("QUOVIX_HOST_CHECK_UNSET_PASSPHRASE");
  const HostCheck unset = check_host_config(okx, false, false);
  ASSERT_EQ(unset.errors.size(), 1u);
  EXPECT_EQ(unset.errors[0].rfind("venue 'v' needs API keys: environment variable "
                                  "QUOVIX_HOST_CHECK_UNSET_PASSPHRASE is not set",
                                  0),
            0u)
      << unset.errors[0];
  ::unsetenv("QUOVIX_HOST_CHECK_UNSET_KEY");
  ::unsetenv("QUOVIX_HOST_CHECK_UNSET_SECRET");

  // Keys are required outside a dry run, as a start requires them.
  const std::string bare =
      hc_write("gate_nokeys", std::string("[venues.v]\nkind = \"gate_usdt\"\n") + kHcInstrument);
  const HostCheck none = check_host_config(bare, false, false);
  EXPECT_EQ(none.exit_code, 2);
  ASSERT_EQ(none.errors.size(), 1u);
  EXPECT_EQ(none.errors[0],
            "venue 'v' has no api_key/api_secret. Set them via ${ENV} references, or run with "
            "--dry-run for public market data only.");

  // A secret pasted in the clear is the loader's refusal.
  const std::string inline_secret = hc_write(
      "gate_inline",
      std::string("[venues.v]\nkind = \"gate_usdt\"\napi_key = \"plainkey\"\n") + kHcInstrument);
  const HostCheck pasted = check_host_config(inline_secret, false, false);
  EXPECT_EQ(pasted.exit_code, 3);
  ASSERT_EQ(pasted.errors.size(), 1u);
  EXPECT_NE(pasted.errors[0].find("venues.v.api_key looks like an inline secret"),
            std::string::npos);
}

// What a venue's own set-up logs at WARN for a setting it takes otherwise than written, the
// check reports in the same words, from the same code.
TEST(HostCheckFile, EachVenuesSetUpWarningIsReportedAsTheStartLogsIt) {
  struct Case {
    const char* name;
    const char* table;
    const char* warning;
  };
  const Case cases[] = {
      {"bybit_recv_window", "kind = \"bybit\"\nrecv_window_ms = 0",
       "venue 'v': recv_window_ms 0 -> 5000"},
      {"binance_recv_window", "kind = \"binance_spot\"\nrecv_window_ms = -7",
       "venue 'v': recv_window_ms -7 -> 3000"},
      {"okx_tbt_without_keys", "kind = \"okx\"\ndepth_channel = \"books-l2-tbt\"",
       "v: books-l2-tbt needs a login; a dry run without keys subscribes books"},
      {"coinbase_level2_without_keys", "kind = \"coinbase_exchange\"\ndepth_channel = \"level2\"",
       "v: level2 needs a signature; a dry run without keys subscribes level2_batch"},
      {"binance_ed25519_without_key", "kind = \"binance_spot\"\nkey_type = \"ed25519\"",
       "venue 'v': key_type = ed25519 needs private_key_file or private_key_env with a PKCS#8 "
       "Ed25519 private key; dry run continues without order entry"},
      {"usdm_insecure_tls",
       "kind = \"binance_usdm\"\ninsecure_tls = true\nws_url = \"wss://127.0.0.1:9443/ws\"\n"
       "rest_url = \"https://127.0.0.1:9443\"",
       "venue 'v': insecure_tls = true: the venue's TLS certificates are not verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        hc_write(c.name, std::string("[venues.v]\n") + c.table + "\n" + kHcInstrument);
    const HostCheck check = check_host_config(path, true, false);
    EXPECT_EQ(check.exit_code, 0);
    EXPECT_TRUE(check.errors.empty()) << (check.errors.empty() ? "" : check.errors[0]);
    EXPECT_EQ(check.warnings, std::vector<std::string>{c.warning});
  }
}

// A start resolves every table's references before it reads any table: an unset variable in
// one table ends it with exit code 2 whatever another table holds, and the check agrees.
TEST(HostCheckFile, AnUnsetVariableGivesTheStartsCodeBesideAnotherTablesRefusal) {
  ::unsetenv("QUOVIX_HOST_CHECK_UNSET_HOST");
  const std::string path = hc_write("unset_and_refused", std::string(R"([venues.v]
kind = "bybit"
bogus_key = 1

[venues.w]
kind = "bybit"
bogus_key = 2
ws_url = "wss://${QUOVIX_HOST_CHECK_UNSET_HOST}/ws"
)") + kHcInstrument);
  const HostCheck check = check_host_config(path, true, false);
  EXPECT_EQ(check.exit_code, 2);
  ASSERT_EQ(check.errors.size(), 2u);
  EXPECT_EQ(check.errors[0].rfind("unknown key 'venues.v.bogus_key'", 0), 0u) << check.errors[0];
  EXPECT_EQ(check.errors[1],
            "venues.w.ws_url: environment variable QUOVIX_HOST_CHECK_UNSET_HOST is not set");

  Config config = load_config_file(path, {});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(config.resolve_venue_secrets(true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quovix: " + check.errors[1] + "\n");
}

// A key the factory cannot read ends a keyed start at its first step, before any request,
// with exit code 4: the check, which sends nothing, refuses it in the same words and code. A
// dry run never signs, and a table that trades nothing loads nothing.
TEST(HostCheckFile, AKeyTheStartRefusesBeforeItsFirstRequestIsTheChecksRefusal) {
  ::setenv("QUOVIX_HOST_CHECK_HL_SECRET", std::string(64, '0').c_str(), 1);
  ::setenv("QUOVIX_HOST_CHECK_HL_ACCOUNT", ("0x" + std::string(40, 'a')).c_str(), 1);
  const std::string table = R"([venues.v]
kind = "hyperliquid"
api_key = "${QUOVIX_HOST_CHECK_HL_ACCOUNT}"
api_secret = "${QUOVIX_HOST_CHECK_HL_SECRET}"
)";
  const std::string path = hc_write("hl_refused_key", table + kHcInstrument);
  const HostCheck keyed = check_host_config(path, false, false);
  EXPECT_EQ(keyed.exit_code, 4);
  ASSERT_EQ(keyed.errors.size(), 1u);
  EXPECT_EQ(keyed.errors[0], "v: api_secret: the private key is not a valid secp256k1 key");

  Config config = load_config_file(path, {});
  ASSERT_TRUE(config.resolve_venue_secrets(false));
  InstrumentTable instruments = build_instrument_table(config);
  const venues::VenueBuild started =
      venues::build_venue(hc_registry(), config.venues, 0, venues::VenueSetup{}, instruments);
  EXPECT_EQ(started.exit_code, 4);
  EXPECT_EQ(started.message, keyed.errors[0]);

  EXPECT_EQ(check_host_config(path, true, false).exit_code, 0);
  // A table built before it (the tables go by name) refused for a setting is the start's
  // first failure: exit code 3.
  ::setenv("QUOVIX_HOST_CHECK_W_KEY", "placeholder-key", 1);
  const std::string keyed_w = R"([venues.a]
kind = "bybit"
api_key = "${QUOVIX_HOST_CHECK_W_KEY}"
api_secret = "${QUOVIX_HOST_CHECK_W_KEY}"
)";
  const std::string both =
      hc_write("hl_refused_key_after", keyed_w + "bogus_key = 1\n\n" + table + kHcInstrument);
  const HostCheck second = check_host_config(both, false, false);
  EXPECT_EQ(second.exit_code, 3);
  EXPECT_EQ(second.errors.size(), 2u);
  std::string elsewhere = kHcInstrument;
  elsewhere.replace(elsewhere.find("venue = \"v\""), 11, "venue = \"a\"");
  const std::string idle =
      hc_write("hl_refused_key_idle", keyed_w + "\n" + table + elsewhere);
  EXPECT_EQ(check_host_config(idle, false, false).exit_code, 0);
  ::unsetenv("QUOVIX_HOST_CHECK_HL_SECRET");
  ::unsetenv("QUOVIX_HOST_CHECK_HL_ACCOUNT");
  ::unsetenv("QUOVIX_HOST_CHECK_W_KEY");
}

TEST(HostCheckFile, EveryVenueIsCheckedAndEachRefusalReported) {
  const std::string path = hc_write("two", R"([venues.a]
kind = "bybitt"

[venues.b]
kind = "deribit"
rest_url = "https://www.deribit.com/api/v2"
)");
  const HostCheck check = check_host_config(path, true, false);
  EXPECT_EQ(check.exit_code, 3);
  ASSERT_EQ(check.errors.size(), 2u);
  EXPECT_EQ(check.errors[0].rfind("venue 'a': unsupported kind 'bybitt' (registered: ", 0), 0u);
  EXPECT_EQ(check.errors[1],
            "venues.b.testnet: true (the default) with the production host www.deribit.com "
            "(rest_url): set testnet = false for production, or use "
            "https://test.deribit.com/api/v2 for the test network");
}

// The pass names each table's network as its connect line would, and the hosts its URLs
// reach, defaults included.
TEST(HostCheckFile, EachPassingTableNamesItsNetworkAndHosts) {
  struct Case {
    const char* name;
    const char* table;
    const char* line;
  };
  const Case cases[] = {
      {"bybit_testnet", "kind = \"bybit\"",
       "venues.v (bybit): test network — api-testnet.bybit.com, stream-testnet.bybit.com"},
      {"sim_local",
       "kind = \"sim\"\nws_url = \"ws://127.0.0.1:9443/ws\"\n"
       "ws_api_url = \"ws://127.0.0.1:9443/ws-api/v3\"\nrest_url = \"http://127.0.0.1:9443\"",
       "venues.v (binance_spot): local — 127.0.0.1"},
      {"bybit_production", "kind = \"bybit\"\ntestnet = false",
       "venues.v (bybit): PRODUCTION (stream.bybit.com) — api.bybit.com, stream.bybit.com"},
      {"bybit_production_rest_orders", "kind = \"bybit\"\ntestnet = false\norder_api = \"rest\"",
       "venues.v (bybit): PRODUCTION (api.bybit.com) — api.bybit.com, stream.bybit.com"},
      {"gate_testnet", "kind = \"gate_usdt\"",
       "venues.v (gate_usdt): test network — api-testnet.gateapi.io, ws-testnet.gate.com"},
      {"hyperliquid_testnet", "kind = \"hyperliquid\"",
       "venues.v (hyperliquid): test network — api.hyperliquid-testnet.xyz"},
      {"lighter_mainnet", "kind = \"lighter\"\ntestnet = false",
       "venues.v (lighter): PRODUCTION (mainnet.zklighter.elliot.ai) — "
       "mainnet.zklighter.elliot.ai"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        hc_write(c.name, std::string("[venues.v]\n") + c.table + "\n" + kHcInstrument);
    const HostCheck check = check_host_config(path, true, false);
    EXPECT_EQ(check.exit_code, 0);
    EXPECT_TRUE(check.errors.empty()) << (check.errors.empty() ? "" : check.errors[0]);
    EXPECT_TRUE(check.notes.empty());
    EXPECT_EQ(check.venues, std::vector<std::string>{c.line});
  }

  // A refused table names no network; a kind the check does not read says so.
  const std::string two = hc_write("two_networks", std::string(R"([venues.v]
kind = "deribit"
rest_url = "https://www.deribit.com/api/v2"

[venues.nq]
kind = "nasdaq_itch"
line_a = "233.54.12.111:26477"
)") + kHcInstrument);
  const HostCheck mixed = check_host_config(two, true, false);
  EXPECT_EQ(mixed.exit_code, 3);
  EXPECT_TRUE(mixed.venues.empty());
  EXPECT_EQ(mixed.notes, std::vector<std::string>{
                             "venues.nq (nasdaq_itch): its network and hosts are not named by "
                             "this check"});
}

// A start warns of a hot thread pinned to a CPU the machine lacks and pins it nonetheless;
// the check says so in the start's words, and says nothing of placement when nothing is pinned.
TEST(HostCheckFile, APinToACpuTheMachineLacksIsWarnedOfAsTheStartWarns) {
  const live::CpuTopology online = live::read_cpu_topology();
  if (online.empty() || online.count(98) != 0 || online.count(99) != 0) {
    GTEST_SKIP() << "needs a machine whose CPUs 98 and 99 are not online (and a readable "
                    "/sys/devices/system/cpu)";
  }
  const std::string table = std::string("[venues.v]\nkind = \"bybit\"\n") + kHcInstrument;
  const HostCheck pinned = check_host_config(
      hc_write("offline_cpus", "[engine]\ncpu = 99\nnet_cpus = [98]\n\n" + table), true, false);
  EXPECT_EQ(pinned.exit_code, 0);
  const auto has = [&](const std::string& line) {
    return std::find(pinned.warnings.begin(), pinned.warnings.end(), line) != pinned.warnings.end();
  };
  EXPECT_TRUE(has("topology: engine: CPU 99 is not online"));
  EXPECT_TRUE(has("topology: net 0 (v): CPU 98 is not online"));

  const HostCheck unpinned = check_host_config(hc_write("unpinned_cpus", table), true, false);
  EXPECT_EQ(unpinned.exit_code, 0);
  EXPECT_TRUE(unpinned.warnings.empty());
}

// What a single-threaded start warns it leaves unused (warn_single_threading_settings, the
// start's own call) is the check's warning, word for word.
TEST(HostCheckFile, ASingleThreadedStartsUnusedSettingsAreWarnedOfAsTheStartWarns) {
  const std::string table = std::string("[venues.v]\nkind = \"bybit\"\n") + kHcInstrument;
  const HostCheck single = check_host_config(
      hc_write("single_net_settings",
               "[engine]\nthreading = \"single\"\nnet_cpus = [-1]\nnet_rt_priority = 5\n\n" +
                   table),
      true, false);
  EXPECT_EQ(single.exit_code, 0) << ::testing::PrintToString(single.errors);
  EXPECT_EQ(single.warnings,
            (std::vector<std::string>{
                "[engine] threading = \"single\": net_cpus is ignored (the engine thread, cpu, "
                "runs the network loop)",
                "[engine] threading = \"single\": net_rt_priority is ignored (rt_priority "
                "applies to the engine thread, which runs the network loop)"}));

  const HostCheck threaded = check_host_config(
      hc_write("threaded_net_settings", "[engine]\nnet_rt_priority = 5\n\n" + table), true, false);
  EXPECT_TRUE(threaded.warnings.empty()) << ::testing::PrintToString(threaded.warnings);
}

TEST(HostLoadConfig, RefusesUnknownKindsAndKeys) {
  const struct {
    const char* name;
    const char* table;
    const char* error;
  } cases[] = {
      {"kind", "kind = \"bybitt\"", "venue 'v': unsupported kind 'bybitt' (registered: "},
      {"key", "kind = \"bybit\"\nbogus_key = 1",
       "unknown key 'venues.v.bogus_key' (the bybit connector does not have it) (line 3"},
      {"type", "kind = \"bybit\"\ndepth = \"deep\"",
       "'venues.v.depth' has the wrong type (expected integer) (line 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        hc_write(std::string("load_") + c.name, std::string("[venues.v]\n") + c.table + "\n");
    try {
      (void)load_host_config(path, false, &check_host_venue_keys);
      ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
    // Without the check the loader alone takes it, as it did.
    EXPECT_NO_THROW((void)load_host_config(path, false));
  }
}

}  // namespace
}  // namespace quovix::py_live
