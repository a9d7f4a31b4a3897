// The kind's registry row, its key table and its factory, and the settings of one Deribit
// table: the keys read with their defaults and clamps, and every URL the venue may open
// checked here, so that a bad table stops the session's set-up instead of a connect on the
// venue thread.

#include "quovix/venues/deribit/deribit_config.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "quovix/config/config.hpp"
#include "quovix/venues/keys/endpoint_urls.hpp"
#include "quovix/venues/keys/venue_keys.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "venues/deribit/deribit_venue.hpp"

namespace quovix::venues::deribit {
namespace {

namespace ck = common_keys;

constexpr int64_t kCfgUint32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kCfgHeartbeatFloorS = 10;
constexpr int64_t kCfgHeartbeatsToDead = 3;

// A negative time counts as 0, which the stale/dead check refuses.
const VenueKeySpec kDeribitKeys[] = {
    int_key("stale_ms", 10000, raised_to(0),
            "no traffic for this long marks the feed stale and pulls the venue's quotes, ms "
            "(default 10000)"),
    int_key("dead_ms", 30000, raised_to(0),
            "no traffic for this long forces a reconnect, ms; raised to three heartbeat "
            "intervals, 30000 by default"),
    ck::kAllowOfflineReferenceData,
    ck::kCancelOnOrderChannelLoss,
    ck::kEmitAckFromResponse,
    ck::kPrivateUrlFromWsUrl,
    any_key("currencies",
            "currencies for reference data, user channels and reconciliation, \"BTC\" or "
            "[\"BTC\", \"ETH\"] (default \"BTC\")"),
    text_key("book_interval", "book channel interval, 100ms (default) | agg2"),
    text_key("ticker_interval", "ticker channel interval, 100ms (default) | agg2"),
    text_key("trades_interval", "trades channel interval, 100ms (default) | agg2"),
    int_key("heartbeat_interval_s", kCfgHeartbeatFloorS, raised_to(kCfgHeartbeatFloorS),
            "public/set_heartbeat interval, s, at least 10"),
    flag_key("reject_post_only", true,
             "reject crossing post-only orders instead of repricing them (default true)"),
    flag_key("cancel_on_disconnect", true,
             "cancel-on-disconnect on the order connection (default true)"),
    int_key("matching_engine_rate", 5, raised_to(1),
            "order requests per second of the account tier (default 5)"),
    int_key("matching_engine_burst", 20, raised_to(1),
            "order request burst of the account tier (default 20)"),
};
static_assert(std::size(kDeribitKeys) == 15);

// The two environments of the documentation's "Environments" (docs.deribit.com): every
// example runs on test.deribit.com, production is www.deribit.com; JSON-RPC over WebSocket
// at /ws/api/v2, over HTTP at /api/v2.
constexpr NetworkEndpoint kDeribitEndpoints[] = {
    {"ws_url", "wss://test.deribit.com/ws/api/v2", "wss://www.deribit.com/ws/api/v2"},
    {"rest_url", "https://test.deribit.com/api/v2", "https://www.deribit.com/api/v2"},
};
constexpr std::string_view kDeribitProductionHosts[] = {"www.deribit.com", "deribit.com"};
constexpr std::string_view kDeribitTestHosts[] = {"test.deribit.com"};
constexpr VenueNetworks kDeribitNetworks{.venue = "Deribit",
                                         .endpoints = kDeribitEndpoints,
                                         .production_hosts = kDeribitProductionHosts,
                                         .test_hosts = kDeribitTestHosts};

const VenueKind kDeribitKind =
    make_venue_kind(kind_rows::kDeribit, kDeribitKeys, &make_deribit_venue);

}  // namespace

std::span<const VenueKeySpec> deribit_keys() noexcept { return kDeribitKeys; }

std::vector<std::string> parse_currency_list(std::string_view text) {
  std::vector<std::string> out;
  std::string token;
  const auto take = [&] {
    if (!token.empty()) out.push_back(std::move(token));
    token.clear();
  };
  for (const char ch : text) {
    if (ch == ',') {
      take();
    } else if (ch == '[' || ch == ']' || ch == ' ' || ch == '"' || ch == '\'') {
      continue;
    } else if (ch >= 'a' && ch <= 'z') {
      token.push_back(static_cast<char>(ch - 'a' + 'A'));
    } else {
      token.push_back(ch);
    }
  }
  take();  // the text's end closes the last token, as a comma would
  return out;
}

net::ConnectionOptions deribit_connection_options(const DeribitVenueConfig& c, std::string url) {
  net::ConnectionOptions o;
  o.url = std::move(url);
  o.insecure_tls = c.insecure_tls;
  o.ca_file = c.ca_file;
  o.source = net::SourceAddress{c.source_ip, c.source_interface};
  o.backoff_start_ms = c.backoff_start_ms;
  o.backoff_max_ms = c.backoff_max_ms;
  o.backoff_jitter = c.backoff_jitter;
  o.stale_ms = c.stale_ms;
  // The venue's heartbeats keep a quiet feed alive: two may go missing before it is dead.
  // A heartbeat so long that three of them pass 32 bits of ms saturates there.
  const int64_t beats = std::clamp<int64_t>(c.heartbeat_interval_s, kCfgHeartbeatFloorS,
                                            kCfgUint32Max / (kCfgHeartbeatsToDead * 1000) + 1);
  const int64_t least_dead = std::min(kCfgHeartbeatsToDead * 1000 * beats, kCfgUint32Max);
  o.dead_ms = static_cast<uint32_t>(std::max<int64_t>(c.dead_ms, least_dead));
  o.ping_interval_ms = 0;
  o.rotate_after_ms = 0;
  o.defer_open = false;
  o.defer_live = false;
  return o;
}

net::ConnectionOptions deribit_md_options(const DeribitVenueConfig& c) {
  return deribit_connection_options(c, c.ws_url);
}

DeribitVenueConfig parse_deribit_config(const VenueConfig& table,
                                        const VenueFactoryContext& context) {
  DeribitVenueConfig c;
  c.name = table.name;
  const VenueKeyReader keys(c.name, kDeribitKeys, &table.extra);
  c.testnet = table.testnet;
  c.ws_url = table.ws_url;
  c.rest_url = table.rest_url;
  resolve_network_url(c.name, kDeribitNetworks, c.testnet, "ws_url", c.ws_url);
  resolve_network_url(c.name, kDeribitNetworks, c.testnet, "rest_url", c.rest_url);
  c.api_key = table.api_key;
  c.api_secret = table.api_secret;
  read_link_keys(c, table);
  c.dry_run = context.orders_off != 0;
  c.supports_replace = table.supports_replace;

  std::string_view private_key = "ws_private_url";
  c.ws_private_url = keys.text("ws_private_url");
  if (c.ws_private_url.empty()) {
    private_key = "ws_api_url";
    c.ws_private_url = table.ws_api_url;
  }
  if (c.ws_private_url.empty()) {
    private_key = "ws_url";
    c.ws_private_url = c.ws_url;
  }

  check_network_url(c.name, kDeribitNetworks, c.testnet, private_key, c.ws_private_url);

  if (const std::string text = keys.text("currencies"); !text.empty()) {
    std::vector<std::string> list = parse_currency_list(text);
    if (!list.empty()) c.currencies = std::move(list);
  }
  for (const auto& [key, field] : {std::pair{"book_interval", &c.book_interval},
                                   std::pair{"ticker_interval", &c.ticker_interval},
                                   std::pair{"trades_interval", &c.trades_interval}}) {
    if (std::string text = keys.text(key); !text.empty()) *field = std::move(text);
  }
  c.heartbeat_interval_s = keys.integer("heartbeat_interval_s");

  const VenueKeyReader::StaleDead timing = keys.stale_dead_u32();
  c.stale_ms = timing.stale_ms;
  c.dead_ms = timing.dead_ms;

  c.reject_post_only = keys.flag("reject_post_only") ? 1 : 0;
  c.cancel_on_disconnect = keys.flag("cancel_on_disconnect") ? 1 : 0;
  read_order_channel_flags(c, keys);
  c.matching_engine_rate = keys.integer("matching_engine_rate");
  c.matching_engine_burst = keys.integer("matching_engine_burst");

  c.record_raw = context.record_dir;

  // Every connection the venue may open is checked now, so that connect cannot fail on a
  // setting half-way, on the venue thread.
  check_connection_options(c.name, "ws_url", deribit_connection_options(c, c.ws_url));
  check_connection_options(c.name, private_key, deribit_connection_options(c, c.ws_private_url));
  if (!c.rest_url.empty()) check_rest_url(c.name, c.rest_url);
  // Signed logins and requests still carry access tokens and orders: keyed links stay
  // encrypted.
  if (c.trades_account()) {
    check_keyed_url(c.name, private_key, c.ws_private_url);
    if (!c.rest_url.empty()) check_keyed_url(c.name, "rest_url", c.rest_url);
  }
  return c;
}

std::unique_ptr<Venue> make_deribit_venue(VenueId id, const VenueConfig& config,
                                          const VenueFactoryContext& context) {
  return std::make_unique<DeribitVenue>(id, parse_deribit_config(config, context));
}

const VenueKind& deribit_kind() noexcept { return kDeribitKind; }

}  // namespace quovix::venues::deribit
