// The kind's key table and the settings of one Coinbase Advanced Trade table: the keys read
// with their defaults and clamps, the CDP key loaded once to see that it is one, and every
// URL the venue may open checked here, so that a bad table stops the session's set-up
// instead of a connect on the venue thread.

#include "quovix/venues/coinbase/advanced_config.hpp"

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "config_common.hpp"
#include "quovix/config/config.hpp"
#include "quovix/net/url.hpp"
#include "quovix/venues/keys/endpoint_urls.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/links/link_settings.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "venues/coinbase/advanced_jwt.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr std::string_view kAdvUserUrlHelp =
    "WebSocket URL of the user channel (order states); empty = "
    "wss://advanced-trade-ws-user.coinbase.com";
static_assert(kAdvUserUrlHelp.ends_with(kAdvancedDefaultUserUrl));

constexpr int64_t kAdvCancelBatchMax = 100;

const VenueKeySpec kAdvancedKeys[] = {
    text_key("ws_private_url", kAdvUserUrlHelp),
    coinbase_keys::kStaleMs,
    coinbase_keys::kDeadMs,
    int_key("orders_per_second", 8, clamped(0, kKeyU32Max),
            "client-side cap on new orders, per second (default 8)"),
    int_key("cancel_batch", 50, clamped(1, kAdvCancelBatchMax),
            "orders one batch_cancel request names in cancel-all, 1 to 100 (default 50)"),
    common_keys::kAllowOfflineReferenceData,
    common_keys::kCancelOnUserChannelLoss,
    flag_key("emit_ack_from_response", true,
             "acknowledge new orders from the POST orders reply as well as the user channel "
             "(default true)"),
};
static_assert(std::size(kAdvancedKeys) == 8);

// The venue publishes no test network ("Advanced Trade WebSocket Overview" and "REST API
// Overview", docs.cdp.coinbase.com/advanced-trade; its static sandbox answers canned replies
// only): the defaults are production's, public market data runs on any setting, and orders
// wait for testnet = false unless they go to a local simulator.
constexpr NetworkEndpoint kAdvEndpoints[] = {
    {"ws_url", {}, "wss://advanced-trade-ws.coinbase.com"},
    {"ws_private_url", {}, kAdvancedDefaultUserUrl},
    {"rest_url", {}, "https://api.coinbase.com"},
};
constexpr std::string_view kAdvProductionHosts[] = {
    kAdvancedProductionRestHost, "advanced-trade-ws.coinbase.com",
    "advanced-trade-ws-user.coinbase.com"};
constexpr VenueNetworks kAdvNetworks{.venue = "Coinbase Advanced Trade",
                                     .endpoints = kAdvEndpoints,
                                     .production_hosts = kAdvProductionHosts,
                                     .test_network = false};

// Outside a dry run, a configured key must be a CDP key: its name of the CDP form and, when
// a secret is given, an EC P-256 PEM. The key is loaded from a copy that the signer wipes.
void adv_check_key(const AdvancedVenueConfig& c) {
  if (c.dry_run || c.api_key.empty()) return;
  if (!c.api_secret.empty()) {
    std::string probe = c.api_secret;
    const JwtSigner signer(c.api_key, probe);
    if (!signer.usable()) {
      refuse_config_key(
          c.name, "api_secret",
          "not an EC P-256 private key PEM (the CDP key's \"privateKey\"; Ed25519 keys "
          "are not accepted by Advanced Trade)");
    }
  }
  if (c.api_key.find(kAdvancedKeyNameMark) == std::string::npos) {
    refuse_config_key(c.name, "api_key",
                      "expected the CDP key name, organizations/<org>/apiKeys/<id>");
  }
}

}  // namespace

std::span<const VenueKeySpec> advanced_keys() noexcept { return kAdvancedKeys; }

std::string advanced_rest_host(const AdvancedVenueConfig& c) {
  const std::optional<net::Url> parsed = net::parse_url(c.rest_url);
  return parsed ? std::string(parsed->host) : std::string();
}

VenueReadiness advanced_readiness(const AdvancedVenueConfig& c, const JwtSigner& signer) noexcept {
  VenueReadiness r;
  r.amends = 0;
  r.ready = 1;
  r.ws_orders = 0;
  r.private_stream = !c.dry_run && signer.usable() ? 1 : 0;
  return r;
}

net::ConnectionOptions advanced_connection_options(const AdvancedVenueConfig& c,
                                                   std::string_view url) {
  net::ConnectionOptions o = own_ping_ws_options(c, c.dead_ms);
  o.url = std::string(url);
  return o;
}

BlockingHttpOptions advanced_blocking_options(const AdvancedVenueConfig& c) {
  return venue_blocking_options(c, c.request_timeout_ms);
}

AdvancedVenueConfig make_advanced_config(const VenueConfig& table,
                                         const VenueFactoryContext& context) {
  AdvancedVenueConfig c;
  read_coinbase_table(c, table, context);
  const VenueKeyReader keys(c.name, kAdvancedKeys, &table.extra);

  if (table.supports_replace) {
    refuse_config_key(c.name, "supports_replace",
                      "the connector does not edit orders; set it to false (cancel and new)");
  }

  c.testnet = table.testnet;
  resolve_network_url(c.name, kAdvNetworks, c.testnet, "ws_url", c.ws_url);
  resolve_network_url(c.name, kAdvNetworks, c.testnet, "rest_url", c.rest_url);
  if (std::string url = keys.text("ws_private_url"); !url.empty()) {
    c.ws_private_url = std::move(url);
  }

  read_coinbase_timing(c, keys);
  c.cancel_batch = static_cast<uint32_t>(keys.integer("cancel_batch"));
  read_order_channel_flags(c, keys);

  adv_check_key(c);

  c.record_raw = context.record_dir;

  check_coinbase_urls(c, advanced_connection_options);
  // Orders go over REST; the user channel only reads.
  const OrderUrl order_urls[] = {{"rest_url", c.rest_url}};
  // Without a key nothing could be sent.
  const bool orders_off = c.dry_run || c.api_key.empty() || c.api_secret.empty();
  check_orders_network(c.name, kAdvNetworks, c.testnet, orders_off, order_urls);
  return c;
}

}  // namespace quovix::venues::coinbase
