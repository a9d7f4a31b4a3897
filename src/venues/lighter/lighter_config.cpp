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
#include "quovix/venues/keys/endpoint_urls.hpp"
#include "quovix/venues/keys/venue_keys.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/links/link_settings.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::venues::lighter {
namespace {

namespace ck = common_keys;

constexpr int64_t kLcU32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kLcKeySlotMax = 254;
// The venue takes a scheduled cancel 5 minutes to 15 days ahead.
constexpr int64_t kLcSwitchMinS = 310;
constexpr int64_t kLcSwitchMaxS = 1'296'000;
constexpr int64_t kLcNsPerMs = 1'000'000;
constexpr int64_t kLcRefreshFloorNs = 500'000'000;

const VenueKeySpec kLighterKeys[] = {
    required_when(marked_int_key("api_key_index", -1, as_read(),
                                 "the slot the API key is registered in, 4 to 254 (Lighter's "
                                 "Python or Go SDK registers one); needed with api_secret"),
                  "unless a dry run or `public_only` (it goes with `api_secret`)"),
    text_key("order_api", "order entry: ws (default, jsonapi/sendtx) | rest"),
    flag_key("order_book", true, "subscribe order_book, the whole book (default true)"),
    flag_key("ticker", true, "subscribe ticker, the touch (default true)"),
    flag_key("trades", true, "subscribe trade (default true)"),
    flag_key("skip_nonce", true,
             "sign every transaction with the SkipNonce attribute, so one the venue refuses does "
             "not fail the ones after it (default true)"),
    ck::kStaleMs5000,
    ck::kDeadMs60000PastPings,
    int_key("ping_interval_ms", 30000, clamped(1000, 110000),
            "{\"type\":\"ping\"} interval on every connection, ms, 1000 to 110000 (default "
            "30000; the venue closes a connection that sent nothing for 2 minutes)"),
    ck::kOrdersAndModifiesPerSecond20,
    int_key("tx_per_minute", 3600, clamped(0, kLcU32Max),
            "client-side cap on transactions sent per minute (default 3600; the venue allows "
            "4000 on a Premium account with no LIT staked, 60 on a Standard one)"),
    int_key("quota_reserve", 50, clamped(0, kKeyI64Max),
            "refuse new orders and modifies when no more than this much of the volume quota "
            "would remain (default 50)"),
    int_key("order_expiry_s", 2419200, clamped(300, 2592000),
            "lifetime of a resting order, s, 300 to 2592000 (default 2419200, 28 days)"),
    int_key("auth_ttl_s", 25200, clamped(600, 28740),
            "lifetime of the auth token of the account channel and the authenticated REST "
            "calls, s, 600 to 28740; the account channel reconnects with a new one at 90 % of "
            "it (default 25200)"),
    int_key("terminal_wait_ms", 2000, clamped(0, 60000),
            "hold an order's cancel or expiry this long for the fills it counts, ms (default "
            "2000)"),
    flag_key("emit_ack_from_response", false,
             "acknowledge orders from the sendtx reply (accepted) rather than their open on "
             "account_all_orders (default false)"),
    ck::kCancelOnOrderChannelLoss,
    flag_key("allow_offline_reference_data", false,
             "start without orderBookDetails; no market can be traded then (default false)"),
    int_key("dead_mans_switch_s", 0, clamped(0, kLcSwitchMaxS),
            "scheduled CancelAll window in seconds, 310 to 1296000, refreshed at a third of it "
            "over the trade connection; each refresh is one transaction. 0 disables it (default "
            "0)"),
    int_key("latency_log_s", 60, clamped(0, kKeySecondsMax),
            "log the sendtx reply round trip and the order open lag (venue time - send time) "
            "this often, s; 0 off (default 60)"),
};
static_assert(std::size(kLighterKeys) == 20);

[[noreturn]] void lc_refuse(const std::string& name, std::string_view what) {
  throw std::invalid_argument("venues." + name + "." + std::string(what));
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

// "Environments & endpoints" (apidocs.lighter.xyz/docs/environments).
constexpr NetworkEndpoint kLighterEndpoints[] = {
    {"ws_url", kTestnetWsUrl, kMainnetWsUrl},
    {"rest_url", kTestnetRestUrl, kMainnetRestUrl},
};
constexpr std::string_view kLighterProductionHosts[] = {"mainnet.zklighter.elliot.ai"};
constexpr std::string_view kLighterTestHosts[] = {"testnet.zklighter.elliot.ai"};
constexpr VenueNetworks kLighterNetworks{.venue = "Lighter",
                                         .endpoints = kLighterEndpoints,
                                         .production_hosts = kLighterProductionHosts,
                                         .test_hosts = kLighterTestHosts};

}  // namespace

std::span<const VenueKeySpec> lighter_keys() noexcept { return kLighterKeys; }

std::span<const std::string_view> lighter_aliases() noexcept { return kind_rows::kLighter.aliases; }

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
  c.name = table.name;
  const VenueKeyReader keys(c.name, kLighterKeys, &table.extra);
  c.chain_id = table.testnet ? kTestnetChainId : kMainnetChainId;
  c.ws_url = table.ws_url;
  c.rest_url = table.rest_url;
  resolve_network_url(c.name, kLighterNetworks, table.testnet, "ws_url", c.ws_url);
  resolve_network_url(c.name, kLighterNetworks, table.testnet, "rest_url", c.rest_url);
  read_link_keys(c, table);
  c.dry_run = context.orders_off != 0;
  c.supports_replace = table.supports_replace;

  c.account_index = lc_account_index(c.name, table.api_key);
  c.api_key_index = keys.integer("api_key_index");
  if (c.api_key_index < -1 || c.api_key_index > kLcKeySlotMax) {
    lc_refuse(c.name, "api_key_index: 0 to 254 (4 and up for API keys)");
  }
  if (!table.api_secret.empty() && (c.account_index < 0 || c.api_key_index == -1)) {
    throw std::invalid_argument("venues." + c.name +
                                ": a private key needs api_key (the account index) and "
                                "api_key_index");
  }

  c.ws_orders = keys.text("order_api") != "rest";
  c.order_book = keys.flag("order_book");
  c.ticker = keys.flag("ticker");
  c.trades = keys.flag("trades");
  c.skip_nonce = keys.flag("skip_nonce");
  read_ping_timing(c, keys);
  c.orders_per_second = static_cast<uint32_t>(keys.integer("orders_per_second"));
  c.tx_per_minute = static_cast<uint32_t>(keys.integer("tx_per_minute"));
  c.quota_reserve = keys.integer("quota_reserve");
  c.order_expiry_s = keys.integer("order_expiry_s");
  c.auth_ttl_s = keys.integer("auth_ttl_s");
  c.terminal_wait_ms = keys.integer("terminal_wait_ms");
  read_order_channel_flags(c, keys);
  // As written: the clamp would hide a window beyond what the venue takes.
  const int64_t dms = keys.written("dead_mans_switch_s");
  if (dms > 0 && (dms < kLcSwitchMinS || dms > kLcSwitchMaxS)) {
    lc_refuse(c.name,
              "dead_mans_switch_s: 310 to 1296000 (the venue wants the cancel time at least 5 "
              "minutes and at most 15 days ahead)");
  }
  c.dead_mans_switch_s = keys.integer("dead_mans_switch_s");
  c.latency_log_s = keys.integer("latency_log_s");
  // Checked against dead_ms as written; the connections raise it afterwards.
  check_stale_dead(c.name, c.stale_ms, c.dead_ms);
  c.record_raw = context.record_dir;
  c.state_dir = context.state_dir;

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
