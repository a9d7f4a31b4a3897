// The kind's key table and the settings of one Gemini table: the keys read with their
// defaults and clamps, and every URL the venue may open checked here, so that a bad table
// stops the session's set-up instead of a connect on the venue thread.

#include "quovix/venues/gemini/gemini_config.hpp"

#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quovix/config/config.hpp"
#include "quovix/net/url.hpp"
#include "quovix/venues/keys/endpoint_urls.hpp"
#include "quovix/venues/keys/venue_keys.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/links/link_settings.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::venues::gemini {
namespace {

namespace ck = common_keys;

constexpr int64_t kGcU32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kGcPingLowMs = 1000;
constexpr int64_t kGcPingHighMs = 60000;

// A negative time becomes 0 and is refused; one beyond 32 bits is refused rather than cut
// to a different figure.
const VenueKeySpec kGeminiKeys[] = {
    flag_key("cancel_on_disconnect", true,
             "cancelOnDisconnect=true on the order connection: the venue cancels the orders "
             "placed on it when it closes (default true)"),
    flag_key("heartbeat", false,
             "the API key has \"Requires Heartbeat\": POST /v1/heartbeat every 15 s; the venue "
             "cancels the key's orders after 30 s without one (default false)"),
    ck::stale_ms_2000(clamped(0, kKeyI64Max)),
    int_key("dead_ms", 30000, clamped(0, kKeyI64Max),
            "no traffic for this long forces a reconnect, ms; raised to at least twice "
            "ping_interval_ms plus 5000"),
    int_key("ping_interval_ms", 10000, clamped(kGcPingLowMs, kGcPingHighMs),
            "`ping` interval on both connections, ms, 1000 to 60000 (default 10000; the venue "
            "sends no heartbeats)"),
    int_key("orders_per_second", 20, clamped(0, kGcU32Max),
            "client-side cap on new orders, per second (default 20)"),
    ck::kAllowOfflineReferenceData,
    flag_key("cancel_on_order_channel_loss", true,
             "cancel this key's orders over REST (order/cancel/session) when the order "
             "connection drops (default true)"),
};
static_assert(std::size(kGeminiKeys) == 8);

// The sandbox's and production's hosts (developer.gemini.com, "Sandbox"): the sandbox is the
// test network.
constexpr NetworkEndpoint kGcEndpoints[] = {
    {"ws_url", kSandboxWsUrl, kProductionWsUrl},
    {"ws_api_url", kSandboxWsUrl, kProductionWsUrl},
    {"rest_url", kSandboxRestUrl, kProductionRestUrl},
};
constexpr std::string_view kGcTestHosts[] = {kSandboxWsHost, kSandboxRestHost};
constexpr std::string_view kGcProductionHosts[] = {kProductionWsHost, kProductionRestHost};
constexpr VenueNetworks kGcNetworks{.venue = "Gemini",
                                    .endpoints = kGcEndpoints,
                                    .production_hosts = kGcProductionHosts,
                                    .test_hosts = kGcTestHosts};

void gc_check_host(const GeminiVenueConfig& c, std::string_view key, const std::string& url) {
  if (!net::parse_url(url)) throw std::invalid_argument("venues." + c.name + ": bad URL " + url);
  check_network_url(c.name, kGcNetworks, c.testnet, key, url);
}

}  // namespace

std::span<const VenueKeySpec> gemini_keys() noexcept { return kGeminiKeys; }

uint32_t gemini_dead_ms(const GeminiVenueConfig& c) noexcept {
  return raised_dead_ms(c.dead_ms, c.ping_interval_ms);
}

GeminiHeartbeat gemini_heartbeat(const GeminiVenueConfig& c) noexcept {
  if (!c.heartbeat || c.dry_run) return {};
  return {kHeartbeatTimeoutMs, kHeartbeatIntervalNs};
}

VenueReadiness gemini_readiness(const GeminiVenueConfig& c) noexcept {
  VenueReadiness r;
  r.amends = 0;
  r.ready = 1;
  r.ws_orders = 1;
  r.private_stream = c.trades_account() ? 1 : 0;
  return r;
}

net::ConnectionOptions gemini_connection_options(const GeminiVenueConfig& c, std::string_view url) {
  net::ConnectionOptions o = own_ping_ws_options(c, gemini_dead_ms(c));
  o.url = std::string(url);
  return o;
}

BlockingHttpOptions gemini_blocking_options(const GeminiVenueConfig& c) {
  return venue_blocking_options(c, c.http_timeout_ms);
}

GeminiVenueConfig make_gemini_config(const VenueConfig& table, const VenueFactoryContext& context) {
  GeminiVenueConfig c;
  c.name = table.name;
  const VenueKeyReader keys(c.name, kGeminiKeys, &table.extra);
  // The network testnet names is the one an empty URL reaches.
  c.ws_url = !table.ws_url.empty()
                 ? table.ws_url
                 : std::string(table.testnet ? kSandboxWsUrl : kProductionWsUrl);
  c.ws_api_url = !table.ws_api_url.empty() ? table.ws_api_url : c.ws_url;
  c.rest_url = !table.rest_url.empty()
                   ? table.rest_url
                   : std::string(table.testnet ? kSandboxRestUrl : kProductionRestUrl);
  read_link_keys(c, table);
  c.dry_run = context.orders_off != 0;
  c.testnet = table.testnet;
  c.api_key = table.api_key;
  c.api_secret = table.api_secret;

  c.cancel_on_disconnect = keys.flag("cancel_on_disconnect");
  c.heartbeat = keys.flag("heartbeat");
  c.cancel_on_order_channel_loss = keys.flag("cancel_on_order_channel_loss");
  c.allow_offline_reference_data = keys.flag("allow_offline_reference_data");
  // Checked as written: the connections' raise must not hide a stale limit above dead_ms.
  const VenueKeyReader::StaleDead timing = keys.stale_dead_u32();
  c.stale_ms = timing.stale_ms;
  c.dead_ms = timing.dead_ms;
  c.ping_interval_ms = static_cast<uint32_t>(keys.integer("ping_interval_ms"));
  c.orders_per_second = static_cast<uint32_t>(keys.integer("orders_per_second"));

  // The WebSocket API refuses master keys at login, long after the session started.
  if (!c.dry_run && c.api_key.starts_with("master-")) {
    throw std::invalid_argument("venues." + c.name +
                                ".api_key: a master key; the WebSocket API accepts "
                                "account-scoped keys only");
  }

  gc_check_host(c, "ws_url", c.ws_url);
  gc_check_host(c, table.ws_api_url.empty() ? "ws_url" : "ws_api_url", c.ws_api_url);
  gc_check_host(c, "rest_url", c.rest_url);

  c.record_raw = context.record_dir;
  c.state_dir = context.state_dir;

  check_connection_options(c.name, "ws_url", gemini_connection_options(c, c.ws_url));
  check_connection_options(c.name, "ws_api_url", gemini_connection_options(c, c.ws_api_url));
  check_rest_url(c.name, c.rest_url);
  // The key and its signatures travel over the order connection and REST; the market-data
  // link is held to the rule of every keyed venue's URLs.
  if (c.trades_account()) {
    check_keyed_url(c.name, "ws_url", c.ws_url);
    check_keyed_url(c.name, "ws_api_url", c.ws_api_url);
    check_keyed_url(c.name, "rest_url", c.rest_url);
  }
  return c;
}

}  // namespace quovix::venues::gemini
