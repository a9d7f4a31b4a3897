/*
 * Turns one venue's settings table into a checked BinanceVenueConfig, or throws
 * std::invalid_argument with the venue's name. The key table states which extra keys exist, with
 * their defaults and ranges, and the parser reads them through a VenueKeyReader built on it. The
 * network table lists test and production endpoints and hosts, and the venue's URLs are resolved
 * or checked against it. Later steps build on earlier ones: the SBE URL comes from the resolved
 * ws_url, and the SBE check needs the key type.
 */
#include "quovix/venues/binance/binance_config.hpp"

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include "quovix/log/logger.hpp"
#include "quovix/net/url.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::venues::binance {
namespace {

namespace ck = common_keys;
namespace bk = shared_keys;

// Defaults, ranges and help texts live together here. parse_venue_config() narrows some of these
// numbers with plain casts, so widening a range here means checking the type of the field that
// receives it.
const VenueKeySpec kKeys[] = {
    ck::stale_ms_2000(as_read()),
    int_key("dead_ms", 10000, as_read(),
            "no traffic for this long forces a reconnect, ms; raised to at least 45000 for "
            "market data; the user and order channels ping every third of it and take it as "
            "set, at least 3000"),
    ck::kOrderApi,
    ck::kAllowOfflineReferenceData,
    ck::kCancelOnOrderChannelLoss,
    ck::kEmitAckFromResponse,
    flag_key("amend_keep_priority", true,
             "reduce size with order.amend.keepPriority, which keeps the queue position, instead "
             "of order.cancelReplace (default true)"),
    bk::kOrderRateThreshold,
    int_key("max_order_amends", 10, clamped(0, 65535),
            "keepPriority amendments allowed on one order before falling back to cancelReplace "
            "(default 10, the venue's MAX_NUM_ORDER_AMENDS filter)"),
    marked_int_key("depth_limit", 0, off_or_clamped(5, 5000),
                   "REST snapshot depth, 5 to 5000 (weight 5 up to 100, 25 up to 500, 50 up to "
                   "1000, 250 above); default: 1000 with up to 10 subscribed symbols, else 100"),
    bk::kKeyType,
    bk::kPrivateKeyFile,
    bk::kPrivateKeyEnv,
    text_key("md_format", "json (default) | sbe (binary market data; needs an Ed25519 api_key)"),
    text_key("sbe_ws_url", "SBE stream URL; empty = ws_url with stream. -> stream-sbe."),
    text_key("user_stream", "ws_api (default) | listen_key | none"),
    flag_key("position_from_balance", false, "derive positions from account balances"),
    flag_key("fetch_fees", false,
             "quovix-live: fetch the account's maker and taker rates per symbol at start-up (GET "
             "/api/v3/account/commission) and use them instead of the configured fees; start-up "
             "fails when the request does (default false)"),
    bk::kTransferApiKeyEnv,
    bk::kTransferApiSecretEnv,
    bk::kTransferRestUrl,
    bk::kSubAccountEmail,
};
// A key added or dropped has to be counted here as well, or the build stops.
static_assert(std::size(kKeys) == 22);

// The Spot Test Network's endpoints and hosts: "Testnet General Info"
// (github.com/binance/binance-spot-api-docs, testnet/general-info.md); Demo Mode's, which
// trades no real funds either: "Demo Mode" (the same repository, demo-mode/general-info.md).
// Production's hosts ("General API Information"; data-api and data-stream.binance.vision
// for market data only) name a refusal. Demo Mode shares the domain, so whole names match.
constexpr NetworkEndpoint kBinanceEndpoints[] = {
    {"ws_url", "wss://stream.testnet.binance.vision", "wss://stream.binance.com:9443"},
    {"ws_api_url", "wss://ws-api.testnet.binance.vision/ws-api/v3",
     "wss://ws-api.binance.com:443/ws-api/v3"},
    {"rest_url", "https://testnet.binance.vision", "https://api.binance.com"},
    {"transfer_rest_url", {}, kDefaultTransferRestUrl},
};
constexpr std::string_view kBinanceProductionHosts[] = {
    "api.binance.com",       "api-gcp.binance.com",  "api1.binance.com",
    "api2.binance.com",      "api3.binance.com",     "api4.binance.com",
    "ws-api.binance.com",    "stream.binance.com",   "stream-sbe.binance.com",
    "data-api.binance.vision", "data-stream.binance.vision"};
constexpr std::string_view kBinanceTestHosts[] = {
    "testnet.binance.vision",        "stream.testnet.binance.vision",
    "ws-api.testnet.binance.vision", "stream-sbe.testnet.binance.vision",
    "demo-api.binance.com",          "demo-ws-api.binance.com",
    "demo-stream.binance.com",       "demo-stream-sbe.binance.com"};
constexpr VenueNetworks kBinanceNetworks{.venue = "Binance Spot",
                                         .endpoints = kBinanceEndpoints,
                                         .production_hosts = kBinanceProductionHosts,
                                         .test_hosts = kBinanceTestHosts};

[[noreturn]] void fail(const std::string& name, const std::string& what) {
  throw std::invalid_argument("venue '" + name + "': " + what);
}

// substr() stops at the end of a shorter s, so "str" tested for "stream." compares unequal and
// nothing is read past the end.
bool starts_with(std::string_view s, std::string_view p) noexcept {
  return s.substr(0, p.size()) == p;
}

// ws_url with "-sbe" in its stream host; empty when the URL has no such host.
std::string derive_sbe_url(const std::string& ws_url) {
  const std::optional<net::Url> url = net::parse_url(ws_url);
  if (!url) return {};
  std::string host(url->host);
  if (starts_with(host, "stream.")) {
    // 6 is the length of "stream", so the insertion lands just before the dot: "stream." becomes
    // "stream-sbe.", also on the test network's host.
    host.insert(6, "-sbe");
  } else if (starts_with(host, "demo-stream.")) {
    // 11 is the length of "demo-stream", which gives "demo-stream-sbe.".
    host.insert(11, "-sbe");
  } else {
    // For a host of another form, such as a local relay, no name is made up: the empty result
    // makes parse_venue_config() ask for sbe_ws_url.
    return {};
  }
  net::Url changed = *url;
  changed.host = host;
  return net::url_origin(changed) + std::string(url->path);
}

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const VenueKeySpec> binance_spot_keys() noexcept { return kKeys; }

// Works from top to bottom and throws at the first setting it refuses, so the caller gets a whole
// config or none. Settings that can be repaired, such as recv_window_ms, are clamped with a
// warning instead. orders_off is handed on to the key and transfer loaders.
BinanceVenueConfig parse_venue_config(const VenueConfig& table, bool orders_off) {
  BinanceVenueConfig c;
  c.name = table.name;
  const VenueKeyReader keys(c.name, kKeys, &table.extra);
  c.ws_url = table.ws_url;
  c.ws_api_url = table.ws_api_url;
  c.rest_url = table.rest_url;
  c.testnet = table.testnet ? 1 : 0;
  resolve_network_url(c.name, kBinanceNetworks, table.testnet, "ws_url", c.ws_url);
  resolve_network_url(c.name, kBinanceNetworks, table.testnet, "ws_api_url", c.ws_api_url);
  resolve_network_url(c.name, kBinanceNetworks, table.testnet, "rest_url", c.rest_url);
  // 0 and negative values become 3000 with a warning; from 1 upwards the value is kept as given.
  if (table.recv_window_ms < 1) {
    warn_clamp(c.name, "recv_window_ms", table.recv_window_ms, 3000);
    c.recv_window_ms = 3000;
  } else {
    c.recv_window_ms = table.recv_window_ms;
  }
  c.insecure_tls = table.insecure_tls ? 1 : 0;
  c.ca_file = table.ca_file;
  c.supports_replace = table.supports_replace ? 1 : 0;
  c.orders_off = orders_off ? 1 : 0;
  c.api_key = table.api_key;
  c.api_secret = table.api_secret;

  const std::string key_type = keys.text("key_type");
  if (key_type == "ed25519") {
    c.key_type = kKeyEd25519;
    c.private_key_pem = load_ed25519_key(c.name, keys.text("private_key_file"),
                                         keys.text("private_key_env"), orders_off);
  } else if (!key_type.empty() && key_type != "hmac") {
    // Reached by a key_type that is neither empty nor one of the two names. "hmac" and an empty
    // text both leave the field at its default.
    fail(c.name, "key_type must be hmac or ed25519");
  }

  const std::string md = keys.text("md_format");
  if (md == "sbe") {
    c.md_format = kMdSbe;
  } else if (!md.empty() && md != "json") {
    fail(c.name, "md_format must be json or sbe");
  }
  // Has to follow the reading of both key_type and md_format. The api_key is needed because
  // binance_connection_options() sends it in a header of the SBE upgrade.
  if (c.md_format == kMdSbe) {
    if (c.api_key.empty() || c.key_type != kKeyEd25519) {
      fail(c.name,
           "md_format = \"sbe\" needs api_key with key_type = \"ed25519\" (SBE streams accept "
           "Ed25519 keys only)");
    }
    c.sbe_ws_url = keys.text("sbe_ws_url");
    // A URL set by hand wins; the derivation is tried just for an empty one, and the next test
    // catches the case where that yields nothing either.
    if (c.sbe_ws_url.empty()) c.sbe_ws_url = derive_sbe_url(c.ws_url);
    if (c.sbe_ws_url.empty()) {
      fail(c.name, "md_format = \"sbe\" needs sbe_ws_url (cannot derive it from ws_url " +
                       c.ws_url + ")");
    }
    // Placed after the derivation, so that a derived URL is held against the chosen network in the
    // same way as a given one.
    check_network_url(c.name, kBinanceNetworks, table.testnet, "sbe_ws_url", c.sbe_ws_url);
  }

  // An ignored typo here would change how orders and private events go: refuse it.
  if (const std::string us = keys.text("user_stream"); !us.empty()) {
    if (us == "ws_api") {
      c.user_stream = kUserStreamWsApi;
    } else if (us == "listen_key") {
      c.user_stream = kUserStreamListenKey;
    } else if (us == "none") {
      c.user_stream = kUserStreamNone;
    } else {
      fail(c.name, "user_stream must be ws_api, listen_key or none");
    }
  }
  if (const std::string oa = keys.text("order_api"); !oa.empty()) {
    if (oa == "rest") {
      c.order_api = kOrderApiRest;
    } else if (oa == "ws") {
      c.order_api = kOrderApiWs;
    } else {
      fail(c.name, "order_api must be ws or rest");
    }
  }

  // The key's spec admits 0 or 5 to 5000, so the cast loses nothing.
  c.depth_limit = static_cast<int32_t>(keys.integer("depth_limit"));

  const int64_t stale = keys.integer("stale_ms");
  const int64_t dead = keys.integer("dead_ms");
  check_stale_dead(c.name, stale, dead);
  // Tested while both are still 64 bits wide: 2,147,483,648 does not fit the int32_t fields and
  // would come out of the cast negative. The limit equals about 24.8 days.
  if (stale > INT32_MAX || dead > INT32_MAX) {
    fail(c.name, "stale_ms and dead_ms must be at most " + std::to_string(INT32_MAX));
  }
  c.stale_ms = static_cast<int32_t>(stale);
  c.dead_ms = static_cast<int32_t>(dead);

  c.position_from_balance = keys.flag("position_from_balance") ? 1 : 0;
  c.fetch_fees = keys.flag("fetch_fees") ? 1 : 0;
  read_order_channel_flags(c, keys);

  // Strict here, unlike the reader's number: a typo would change how fast orders go.
  if (keys.given("order_rate_threshold")) {
    // An absent key leaves the default threshold in place, while a key that is present with an
    // empty text is refused below.
    const std::string text = keys.text("order_rate_threshold");
    char* end = nullptr;
    const double v = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
    // For "0.5x" strtod() stops at the x, so end falls short of the end of the text and the value
    // is refused. The empty text is tested first because strtod() was not called for it and end is
    // still null.
    if (text.empty() || end != text.c_str() + text.size()) {
      fail(c.name, "order_rate_threshold must be a number in (0, 1], not '" + text + "'");
    }
    c.order_rate_threshold = v;
  }
  // Written as a negated range so that NaN, which strtod() reads from "nan", is refused too:
  // comparisons with NaN are false. It stands outside the block above, so the default passes the
  // same test.
  if (!(c.order_rate_threshold > 0.0 && c.order_rate_threshold <= 1.0)) {
    fail(c.name, "order_rate_threshold must be in (0, 1]");
  }

  c.amend_keep_priority = keys.flag("amend_keep_priority") ? 1 : 0;
  // The key is clamped to 0 to 65535, exactly the range of uint16_t.
  c.max_order_amends = static_cast<uint16_t>(keys.integer("max_order_amends"));

  // Transfers move funds with a master key: the peer is always verified.
  c.transfer = parse_transfer_settings(c.name, table, "SPOT", orders_off, kBinanceNetworks);
  c.transfer.ca_file = c.ca_file;
  // Set after parse_transfer_settings() has filled the struct, so the venue's own insecure_tls
  // cannot reach transfers whatever that call returned.
  c.transfer.insecure_tls = false;
  // The warning is kept for venues that have a transfer key; without one the setting has no
  // transfers to be ignored for.
  if (c.insecure_tls != 0 && !c.transfer.api_key.empty()) {
    QUOVIX_SETUP_WARN("venue '{}': insecure_tls does not apply to transfers", c.name);
  }
  return c;
}

}  // namespace quovix::venues::binance
