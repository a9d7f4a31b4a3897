#include "quovix/venues/okx/okx_config.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quovix/config/config.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/url.hpp"
#include "quovix/venues/keys/endpoint_urls.hpp"
#include "quovix/venues/keys/venue_keys.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::venues::okx {
namespace {

namespace ck = common_keys;

const VenueKeySpec kOkxKeys[] = {
    text_key("region",
             "the site the account is registered on, which sets ws_url and rest_url when they "
             "are empty: global (default; www.okx.com) | eea or my (my.okx.com; REST "
             "eea.okx.com, WebSocket wseea / wseeapap) | us or app (app.okx.com; REST "
             "us.okx.com, WebSocket wsus / wsuspap)"),
    text_key("ws_private_url",
             "private WebSocket URL (login, orders, positions); empty = ws_url's host + "
             "/ws/v5/private"),
    text_key("td_mode",
             "margin mode of every swap order: cross (default) | isolated; spot orders go with "
             "cash"),
    text_key("depth_channel",
             "order book channel: books (default; 400 levels, 100 ms) | books50-l2-tbt | "
             "books-l2-tbt (10 ms; VIP4 and a login)"),
    ck::kOrderApi,
    int_key("dead_mans_switch_s", 60, off_or_clamped(10, 120),
            "cancel-all-after countdown, seconds, 10 to 120, refreshed every third of it; the "
            "venue cancels every pending order of the account when it runs out. 0 disables it "
            "(default 60)"),
    ck::stale_ms_2000(clamped(0, kKeyI64Max)),
    int_key("dead_ms", 30000, clamped(0, kKeyI64Max),
            "no traffic for this long forces a reconnect, ms; raised to at least twice "
            "ping_interval_ms plus 5000"),
    int_key("ping_interval_ms", 20000, clamped(1000, 25000),
            "\"ping\" interval on every connection, ms, 1000 to 25000 (default 20000; OKX "
            "closes a connection idle for 30 s)"),
    int_key("orders_per_second", 25, clamped(0, kKeyI32Max),
            "client-side cap on new orders and amends, per second (default 25; OKX allows 60 "
            "per 2 s per instrument)"),
    ck::kPositionFromStream,
    ck::kAllowOfflineReferenceData,
    ck::kCancelOnOrderChannelLoss,
    flag_key("emit_ack_from_response", true,
             "acknowledge new orders from the request response, not the orders channel "
             "(default true)"),
};
static_assert(std::size(kOkxKeys) == 14);

// API v5 "Production Trading Services" and "Demo Trading Services"
// (www.okx.com/docs-v5/en/#overview-production-trading-services, #overview-demo-trading-services):
// demo trading has hosts of its own for the WebSocket (wspap, wseeapap and wsuspap.okx.com),
// and shares the REST host (www, eea and us.okx.com), where the x-simulated-trading header
// tells it apart.
const OkxHosts kOkxPublishedHosts{
    {"ws.okx.com", "wseea.okx.com", "wsus.okx.com"},
    {"wspap.okx.com", "wseeapap.okx.com", "wsuspap.okx.com"},
    {"www.okx.com", "eea.okx.com", "us.okx.com"},
    "wsaws.okx.com",
};

constexpr int64_t kOkxUint32Max = std::numeric_limits<uint32_t>::max();

// "venues.<name>.<key>: <check> ("<value>")"
[[noreturn]] void cfg_key_error(const std::string& name, std::string_view key,
                                std::string_view check, std::string_view value) {
  throw std::invalid_argument(fmt::format("venues.{}.{}: {} (\"{}\")", name, key, check, value));
}

void cfg_check_connection(const OkxVenueConfig& c, std::string_view key, const std::string& url,
                          bool login_first, bool confirm) {
  check_connection_options(c.name, key, okx_connection_options(c, url, login_first, confirm));
}

std::string cfg_ws_url(const std::string& host) { return "wss://" + host + ":8443/ws/v5/public"; }

// Every URL the venue may open, the private and trade ones too: a production key logs in on
// whichever host it is sent to. The REST hosts serve both networks (the x-simulated-trading
// header tells them apart).
void okx_check_networks(const OkxVenueConfig& c, const OkxHosts& hosts, std::size_t region) {
  const std::string_view test_hosts[] = {hosts.ws_demo[0], hosts.ws_demo[1], hosts.ws_demo[2]};
  const std::string_view shared_hosts[] = {hosts.rest[0], hosts.rest[1], hosts.rest[2]};
  const std::string_view production_hosts[] = {hosts.ws_production[0], hosts.ws_production[1],
                                               hosts.ws_production[2], hosts.other_production};
  const std::string demo = "wss://" + hosts.ws_demo[region] + ":8443/ws/v5/";
  const std::string live = "wss://" + hosts.ws_production[region] + ":8443/ws/v5/";
  const std::string demo_public = demo + "public", demo_private = demo + "private";
  const std::string live_public = live + "public", live_private = live + "private";
  const NetworkEndpoint endpoints[] = {{"ws_url", demo_public, live_public},
                                       {"ws_private_url", demo_private, live_private},
                                       {"ws_api_url", demo_private, live_private}};
  const VenueNetworks networks{.venue = "OKX",
                               .endpoints = endpoints,
                               .production_hosts = production_hosts,
                               .test_hosts = test_hosts,
                               .shared_hosts = shared_hosts};
  check_network_url(c.name, networks, c.testnet, "ws_url", c.ws_url);
  check_network_url(c.name, networks, c.testnet, "ws_private_url", c.ws_private_url);
  check_network_url(c.name, networks, c.testnet, "ws_api_url", c.ws_trade_url);
  check_network_url(c.name, networks, c.testnet, "rest_url", c.rest_url);
}

}  // namespace

const OkxHosts& okx_published_hosts() noexcept { return kOkxPublishedHosts; }

std::span<const VenueKeySpec> okx_keys() noexcept { return kOkxKeys; }

std::string_view depth_channel_name(uint8_t depth_channel) noexcept {
  switch (depth_channel) {
    case kDepthBooks50Tbt:
      return "books50-l2-tbt";
    case kDepthBooksTbt:
      return "books-l2-tbt";
    default:
      return "books";
  }
}

net::ConnectionOptions okx_connection_options(const OkxVenueConfig& config, std::string url,
                                              bool login_first, bool confirm_subscriptions) {
  net::ConnectionOptions o;
  o.url = std::move(url);
  o.ca_file = config.ca_file;
  o.insecure_tls = config.insecure_tls;
  o.source = net::SourceAddress{config.source_ip, config.source_interface};
  o.stale_ms = static_cast<uint32_t>(std::clamp<int64_t>(config.stale_ms, 0, kOkxUint32Max));
  // The venue's own pings keep a link alive: two may be missed before it counts as dead.
  const int64_t least_dead = 2 * int64_t{config.ping_interval_ms} + 5000;
  o.dead_ms = static_cast<uint32_t>(
      std::clamp<int64_t>(std::max(config.dead_ms, least_dead), 0, kOkxUint32Max));
  o.backoff_start_ms = config.backoff_start_ms;
  o.backoff_max_ms = config.backoff_max_ms;
  o.backoff_jitter = config.backoff_jitter;
  o.rotate_after_ms = 0;
  o.ping_interval_ms = 0;
  o.defer_open = login_first;
  o.defer_live = confirm_subscriptions;
  return o;
}

OkxVenueConfig parse_okx_config(const VenueConfig& table, const VenueFactoryContext& context,
                                const OkxHosts& hosts) {
  OkxVenueConfig c;
  c.name = table.name;
  const VenueKeyReader keys(c.name, kOkxKeys, &table.extra);
  c.ws_url = table.ws_url;
  c.ws_trade_url = table.ws_api_url;
  c.rest_url = table.rest_url;
  c.testnet = table.testnet;
  c.supports_replace = table.supports_replace;
  read_link_keys(c, table);
  c.dry_run = context.orders_off != 0;

  const std::string region_text = keys.text("region");
  OkxRegion region = OkxRegion::Global;
  if (region_text == "eea" || region_text == "my") {
    region = OkxRegion::Eea;
  } else if (region_text == "us" || region_text == "app") {
    region = OkxRegion::Us;
  } else if (!region_text.empty() && region_text != "global") {
    cfg_key_error(c.name, "region", R"(expected "global", "eea" (or "my") or "us" (or "app"))",
                  region_text);
  }
  const auto r = static_cast<std::size_t>(region);
  if (c.ws_url.empty()) {
    c.ws_url = cfg_ws_url(c.testnet ? hosts.ws_demo[r] : hosts.ws_production[r]);
  }
  if (c.rest_url.empty()) c.rest_url = "https://" + hosts.rest[r];

  c.ws_private_url = keys.text("ws_private_url");
  if (c.ws_private_url.empty()) c.ws_private_url = net::url_origin_of(c.ws_url, "/ws/v5/private");
  if (c.ws_trade_url.empty()) c.ws_trade_url = c.ws_private_url;

  const std::string td = keys.text("td_mode");
  if (td == "isolated") {
    c.td_isolated = true;
  } else if (!td.empty() && td != "cross") {
    cfg_key_error(c.name, "td_mode", R"(expected "cross" or "isolated")", td);
  }
  const std::string depth = keys.text("depth_channel");
  if (depth == "books50-l2-tbt") {
    c.depth_channel = kDepthBooks50Tbt;
  } else if (depth == "books-l2-tbt") {
    c.depth_channel = kDepthBooksTbt;
  } else if (!depth.empty() && depth != "books") {
    cfg_key_error(c.name, "depth_channel",
                  R"(expected "books", "books50-l2-tbt" or "books-l2-tbt")", depth);
  }
  const std::string api = keys.text("order_api");
  if (api == "rest") {
    c.ws_orders = false;
  } else if (!api.empty() && api != "ws") {
    cfg_key_error(c.name, "order_api", R"(expected "ws" or "rest")", api);
  }

  const VenueKeyReader::StaleDead timing = keys.stale_dead_u32();
  c.stale_ms = timing.stale_ms;
  c.dead_ms = timing.dead_ms;
  c.ping_interval_ms = static_cast<int32_t>(keys.integer("ping_interval_ms"));
  c.orders_per_second = static_cast<int32_t>(keys.integer("orders_per_second"));
  c.dead_mans_switch_s = static_cast<int32_t>(keys.integer("dead_mans_switch_s"));

  c.position_from_stream = keys.flag("position_from_stream");
  read_order_channel_flags(c, keys);

  const bool tbt = depth_needs_login(c.depth_channel);
  const bool full_keys =
      !table.api_key.empty() && !table.api_secret.empty() && !table.api_passphrase.empty();
  constexpr std::string_view kTbtLogin =
      "the tbt channels need a login: api_key, api_secret, "
      "api_passphrase";
  if (!c.dry_run && !table.api_key.empty()) {
    if (table.api_passphrase.empty()) {
      throw std::invalid_argument(fmt::format(
          "venues.{}.api_passphrase: required with api_key (the passphrase set when the OKX "
          "API key was created, written as \"${{VARIABLE}}\")",
          c.name));
    }
    if (tbt && table.api_secret.empty()) cfg_key_error(c.name, "depth_channel", kTbtLogin, depth);
  } else if (!c.dry_run && tbt) {
    cfg_key_error(c.name, "depth_channel", kTbtLogin, depth);
  } else if (c.dry_run && tbt && !full_keys) {
    QUOVIX_SETUP_WARN("{}: {} needs a login; a dry run without keys subscribes books", c.name,
                      depth_channel_name(c.depth_channel));
    c.depth_channel = kDepthBooks;
  }

  okx_check_networks(c, hosts, r);

  c.record_raw = context.record_dir;

  // Every connection the venue may open is checked now, so that connect cannot fail on a
  // setting later, on the venue thread.
  const bool account = !c.dry_run && full_keys;
  const bool md_login = tbt && full_keys;
  cfg_check_connection(c, "ws_url", c.ws_url, md_login, false);
  if (account) {
    cfg_check_connection(c, "ws_private_url", c.ws_private_url, true, true);
    if (c.ws_orders) cfg_check_connection(c, "ws_api_url", c.ws_trade_url, true, false);
  }
  check_rest_url(c.name, c.rest_url);
  // What logs in or signs goes over TLS unless it stays on this host.
  if (md_login) check_keyed_url(c.name, "ws_url", c.ws_url);
  if (account) {
    check_keyed_url(c.name, "ws_private_url", c.ws_private_url);
    if (c.ws_orders) check_keyed_url(c.name, "ws_api_url", c.ws_trade_url);
    check_keyed_url(c.name, "rest_url", c.rest_url);
  }
  return c;
}

}  // namespace quovix::venues::okx
