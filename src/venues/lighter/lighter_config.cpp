// The kind's key table and the settings of one Lighter table: the keys read with their
// defaults and clamps, the refusals, and every URL the venue may open checked here, so that
// a bad table stops the session's set-up instead of a connect on the venue thread.

#include "quovix/venues/lighter/lighter_config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "quovix/config/config.hpp"
#include "quovix/venues/blocking_http.hpp"
#include "quovix/venues/shared_rate.hpp"
#include "quovix/venues/venue_link_settings.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "quovix/venues/venue_urls.hpp"

namespace quovix::venues::lighter {
namespace {

using CfgType = VenueKeyType;

const VenueKeySpec kLighterKeys[] = {
    {"api_key_index", CfgType::Integer, 0,
     "the slot the API key is registered in, 4 to 254 (tools/lighter_api_key registers one); "
     "needed with api_secret"},
    {"order_api", CfgType::String, 0, "order entry: ws (default, jsonapi/sendtx) | rest"},
    {"order_book", CfgType::Boolean, 0, "subscribe order_book, the whole book (default true)"},
    {"ticker", CfgType::Boolean, 0, "subscribe ticker, the touch (default true)"},
    {"trades", CfgType::Boolean, 0, "subscribe trade (default true)"},
    {"skip_nonce", CfgType::Boolean, 0,
     "sign every transaction with the SkipNonce attribute, so one the venue refuses does not "
     "fail the ones after it (default true)"},
    {"stale_ms", CfgType::Integer, 0,
     "no traffic for this long marks the feed stale and pulls the venue's quotes, ms (default "
     "5000)"},
    {"dead_ms", CfgType::Integer, 0,
     "no traffic for this long forces a reconnect, ms; raised to at least 2 x ping_interval_ms "
     "+ 5000 (default 60000)"},
    {"ping_interval_ms", CfgType::Integer, 0,
     "{\"type\":\"ping\"} interval on every connection, ms, 1000 to 110000 (default 30000; the "
     "venue closes a connection that sent nothing for 2 minutes)"},
    {"orders_per_second", CfgType::Integer, 0,
     "client-side cap on new orders and modifies per second (default 20)"},
    {"tx_per_minute", CfgType::Integer, 0,
     "client-side cap on transactions sent per minute (default 3600; the venue allows 4000 on a "
     "Premium account with no LIT staked, 60 on a Standard one)"},
    {"quota_reserve", CfgType::Integer, 0,
     "refuse new orders and modifies when no more than this much of the volume quota would "
     "remain (default 50)"},
    {"order_expiry_s", CfgType::Integer, 0,
     "lifetime of a resting order, s, 300 to 2592000 (default 2419200, 28 days)"},
    {"auth_ttl_s", CfgType::Integer, 0,
     "lifetime of the auth token of the account channel and the authenticated REST calls, s, "
     "600 to 28740; the account channel reconnects with a new one at 90 % of it (default "
     "25200)"},
    {"terminal_wait_ms", CfgType::Integer, 0,
     "hold an order's cancel or expiry this long for the fills it counts, ms (default 2000)"},
    {"emit_ack_from_response", CfgType::Boolean, 0,
     "acknowledge orders from the sendtx reply (accepted) rather than their open on "
     "account_all_orders (default false)"},
    {"cancel_on_order_channel_loss", CfgType::Boolean, 0,
     "cancel all orders over REST when order entry drops (default true)"},
    {"allow_offline_reference_data", CfgType::Boolean, 0,
     "start without orderBookDetails; no market can be traded then (default false)"},
    {"dead_mans_switch_s", CfgType::Integer, 0,
     "scheduled CancelAll window in seconds, 310 to 1296000, refreshed at a third of it over "
     "the trade connection; each refresh is one transaction. 0 disables it (default 0)"},
    {"latency_log_s", CfgType::Integer, 0,
     "log the sendtx reply round trip and the order open lag (venue time - send time) this "
     "often, s; 0 off (default 60)"},
};
static_assert(std::size(kLighterKeys) == 20);

constexpr std::string_view kLighterAliases[] = {kAlias};

constexpr int64_t kLcU32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kLcI64Max = std::numeric_limits<int64_t>::max();
// Seconds that still fit in nanoseconds.
constexpr int64_t kLcSecondsMax = kLcI64Max / 1'000'000'000;
constexpr int64_t kLcKeySlotMax = 254;
// The venue takes a scheduled cancel 5 minutes to 15 days ahead.
constexpr int64_t kLcSwitchMinS = 310;
constexpr int64_t kLcSwitchMaxS = 1'296'000;
constexpr int64_t kLcNsPerMs = 1'000'000;
constexpr int64_t kLcRefreshFloorNs = 500'000'000;

[[noreturn]] void lc_refuse(const std::string& name, std::string_view what) {
  throw std::invalid_argument("venues." + name + "." + std::string(what));
}

uint32_t lc_u32(const ConfigTextMap* keys, const std::string& name, std::string_view key,
                int64_t fallback, int64_t low, int64_t high) {
  return static_cast<uint32_t>(extra_int_clamped(keys, name, key, fallback, low, high));
}

// -1 for no account; the whole text must be a number of 64 bits at least 0.
int64_t lc_account_index(const std::string& name, const std::string& text) {
  if (text.empty()) return -1;
  int64_t v = -1;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || at != end || v < 0) {
    lc_refuse(name, "api_key: the account index, a non-negative integer");
  }
  return v;
}

}  // namespace

std::span<const VenueKeySpec> lighter_keys() noexcept { return kLighterKeys; }

std::span<const std::string_view> lighter_aliases() noexcept { return kLighterAliases; }

bool private_side(const LighterVenueConfig& c, bool key_ok) noexcept {
  return !c.dry_run && key_ok && c.account_index >= 0 && c.api_key_index >= 0;
}

uint32_t lighter_dead_ms(const LighterVenueConfig& c) noexcept {
  return raised_dead_ms(c.dead_ms, c.ping_interval_ms);
}

net::ConnectionOptions lighter_connection_options(const LighterVenueConfig& c,
                                                  bool handler_marks_live) {
  net::ConnectionOptions o = own_ping_ws_options(c, lighter_dead_ms(c));
  o.defer_live = handler_marks_live;
  return o;
}

BlockingHttpOptions lighter_blocking_options(const LighterVenueConfig& c) {
  return venue_blocking_options(c, static_cast<int32_t>(c.rest_timeout_ms));
}

int64_t dms_window_ms(const LighterVenueConfig& c) noexcept {
  return c.dead_mans_switch_s > 0 ? c.dead_mans_switch_s * 1000 : 0;
}

int64_t dms_refresh_ns(const LighterVenueConfig& c) noexcept {
  const int64_t window_ms = dms_window_ms(c);
  if (window_ms == 0) return 0;
  return std::max(kLcRefreshFloorNs, window_ms * kLcNsPerMs / 3);
}

LighterRateWindows lighter_rate_windows(const LighterVenueConfig& c) noexcept {
  LighterRateWindows w;
  w.tx_limit = c.tx_per_minute;
  w.order_limit = c.orders_per_second;
  return w;
}

void install_lighter_rate_windows(SharedRate& rate, const LighterRateWindows& windows) noexcept {
  rate.weight_share = kRateShare;
  rate.order_share = kRateShare;
  if (windows.tx_limit != 0)
    (void)rate.install_weight_window(windows.tx_limit, windows.tx_interval_ns);
  if (windows.order_limit != 0) {
    (void)rate.install_order_window(windows.order_limit, windows.order_interval_ns);
  }
}

LighterVenueConfig parse_lighter_config(const VenueConfig& table,
                                        const VenueFactoryContext& context) {
  LighterVenueConfig c;
  const ConfigTextMap* keys = &table.extra;
  c.name = table.name;
  c.chain_id = table.testnet ? kTestnetChainId : kMainnetChainId;
  c.ws_url = !table.ws_url.empty() ? table.ws_url
                                   : std::string(table.testnet ? kTestnetWsUrl : kMainnetWsUrl);
  c.rest_url = !table.rest_url.empty()
                   ? table.rest_url
                   : std::string(table.testnet ? kTestnetRestUrl : kMainnetRestUrl);
  c.insecure_tls = table.insecure_tls;
  c.ca_file = table.ca_file;
  c.dry_run = context.orders_off != 0;
  c.supports_replace = table.supports_replace;

  c.account_index = lc_account_index(c.name, table.api_key);
  c.api_key_index = extra_int(keys, "api_key_index", -1);
  if (c.api_key_index < -1 || c.api_key_index > kLcKeySlotMax) {
    lc_refuse(c.name, "api_key_index: 0 to 254 (4 and up for API keys)");
  }
  if (!table.api_secret.empty() && (c.account_index < 0 || c.api_key_index == -1)) {
    throw std::invalid_argument("venues." + c.name +
                                ": a private key needs api_key (the account index) and "
                                "api_key_index");
  }

  c.ws_orders = extra_string(keys, "order_api") != "rest";
  c.order_book = config_flag_or_true(keys, "order_book");
  c.ticker = config_flag_or_true(keys, "ticker");
  c.trades = config_flag_or_true(keys, "trades");
  c.skip_nonce = config_flag_or_true(keys, "skip_nonce");
  c.stale_ms = lc_u32(keys, c.name, "stale_ms", 5000, 0, kLcU32Max);
  c.dead_ms = lc_u32(keys, c.name, "dead_ms", 60000, 0, kLcU32Max);
  c.ping_interval_ms = lc_u32(keys, c.name, "ping_interval_ms", 30000, 1000, 110000);
  c.orders_per_second = lc_u32(keys, c.name, "orders_per_second", 20, 0, kLcU32Max);
  c.tx_per_minute = lc_u32(keys, c.name, "tx_per_minute", 3600, 0, kLcU32Max);
  c.quota_reserve = extra_int_clamped(keys, c.name, "quota_reserve", 50, 0, kLcI64Max);
  c.order_expiry_s = extra_int_clamped(keys, c.name, "order_expiry_s", 2419200, 300, 2592000);
  c.auth_ttl_s = extra_int_clamped(keys, c.name, "auth_ttl_s", 25200, 600, 28740);
  c.terminal_wait_ms = extra_int_clamped(keys, c.name, "terminal_wait_ms", 2000, 0, 60000);
  c.emit_ack_from_response = config_flag_or_false(keys, "emit_ack_from_response");
  c.cancel_on_order_channel_loss = config_flag_or_true(keys, "cancel_on_order_channel_loss");
  c.allow_offline_reference_data = config_flag_or_false(keys, "allow_offline_reference_data");
  const int64_t dms = extra_int(keys, "dead_mans_switch_s", 0);
  if (dms > 0 && (dms < kLcSwitchMinS || dms > kLcSwitchMaxS)) {
    lc_refuse(c.name,
              "dead_mans_switch_s: 310 to 1296000 (the venue wants the cancel time at least 5 "
              "minutes and at most 15 days ahead)");
  }
  c.dead_mans_switch_s = extra_int_clamped(keys, c.name, "dead_mans_switch_s", 0, 0, kLcSwitchMaxS);
  c.latency_log_s = extra_int_clamped(keys, c.name, "latency_log_s", 60, 0, kLcSecondsMax);
  // Checked against dead_ms as written; the connections raise it afterwards.
  check_stale_dead(c.name, c.stale_ms, c.dead_ms);
  c.record_raw = context.record_dir;
  c.source_ip = table.source_ip;
  c.source_interface = table.source_interface;

  // Both connection kinds share ws_url; only handler_marks_live differs.
  check_connection_options(c.name, "ws_url", lighter_connection_options(c, false));
  check_connection_options(c.name, "ws_url", lighter_connection_options(c, true));
  check_rest_url(c.name, c.rest_url);
  // The auth token is a bearer credential for hours and rides on both; whether the signer
  // takes the key is known only once the venue parses it, so a given key counts here.
  if (private_side(c, !table.api_secret.empty())) {
    check_keyed_url(c.name, "ws_url", c.ws_url);
    check_keyed_url(c.name, "rest_url", c.rest_url);
  }
  // Last, so that no refusal above leaves a copy of the key behind.
  c.private_key = table.api_secret;
  return c;
}

}  // namespace quovix::venues::lighter
