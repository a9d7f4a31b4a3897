// The kind's key table and the settings of one Coinbase Exchange table: the keys read with
// their defaults and clamps, the secret decoded once to see that it is base64, the hosts
// held against testnet, and every URL the venue may open checked here, so that a bad table
// stops the session's set-up instead of a connect on the venue thread.

#include "quovix/venues/coinbase/exchange_config.hpp"

#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "config_common.hpp"
#include "quovix/config/config.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/url.hpp"
#include "quovix/venues/keys/endpoint_urls.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/links/link_settings.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "venues/coinbase/exchange_signing.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr int64_t kExcCancelRoundsMax = 10;

const VenueKeySpec kExchangeKeys[] = {
    text_key("ws_private_url", "WebSocket URL of the user channel (order events); empty = ws_url"),
    text_key("depth_channel",
             "order book channel: level2_batch (default; batched every 50 ms, no signature) | "
             "level2 (signed: needs the keys)"),
    text_key("stp", "self-trade prevention of every order: dc (default) | co | cn | cb"),
    coinbase_keys::kStaleMs,
    coinbase_keys::kDeadMs,
    int_key("orders_per_second", 8, clamped(0, kKeyU32Max),
            "client-side cap on new orders, per second (default 8; the venue allows 15 private "
            "REST requests a second)"),
    int_key("cancel_all_rounds", 3, clamped(1, kExcCancelRoundsMax),
            "kill-switch DELETE /orders per product, repeated until one cancels nothing, at "
            "most this often, 1 to 10 (default 3)"),
    common_keys::kAllowOfflineReferenceData,
    common_keys::kCancelOnUserChannelLoss,
    flag_key("emit_ack_from_response", true,
             "acknowledge new orders from the POST /orders reply as well as the user channel "
             "(default true)"),
};
static_assert(std::size(kExchangeKeys) == 10);

// The form of the refusals that quote the configured value.
[[noreturn]] void exc_refuse_value(const CoinbaseVenueConfig& c, std::string_view key,
                                   std::string_view what, std::string_view value) {
  refuse_config_key(c.name, key, std::string(what) + " (\"" + std::string(value) + "\")");
}

// Both travel verbatim in a header line and in a JSON string of the signed subscriptions:
// a quote, a backslash or a control character would break one or inject into the other.
void exc_check_header_text(const CoinbaseVenueConfig& c, std::string_view key,
                           std::string_view text) {
  for (const char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f || ch == '"' || ch == '\\') {
      refuse_config_key(c.name, key, "holds a quote, a backslash or a control character");
    }
  }
}

// Whether the three credentials would sign: all given and the secret base64. The trial
// signer wipes its copy of the secret.
bool exc_can_sign(const CoinbaseVenueConfig& c) {
  if (c.api_key.empty() || c.api_secret.empty() || c.api_passphrase.empty()) return false;
  std::string probe = c.api_secret;
  const ExchangeSigner signer(c.api_key, probe, c.api_passphrase);
  return signer.ready();
}

// "Exchange Sandbox" (docs.cdp.coinbase.com/exchange/introduction/sandbox): the sandbox's
// REST, feed and direct-feed hosts are the test network; production's, of its "Runbook", all
// sit under kExchangeProductionSuffix, and name a refusal.
constexpr NetworkEndpoint kExcEndpoints[] = {
    {"ws_url", kExchangeSandboxWsUrl, kExchangeProductionWsUrl},
    {"ws_private_url", kExchangeSandboxWsUrl, kExchangeProductionWsUrl},
    {"rest_url", kExchangeSandboxRestUrl, kExchangeProductionRestUrl},
};
constexpr std::string_view kExcTestHosts[] = {"api-public.sandbox.exchange.coinbase.com",
                                              "ws-feed-public.sandbox.exchange.coinbase.com",
                                              "ws-direct.sandbox.exchange.coinbase.com"};
constexpr std::string_view kExcProductionHosts[] = {kExchangeProductionSuffix};
constexpr VenueNetworks kExcNetworks{.venue = "Coinbase Exchange",
                                     .endpoints = kExcEndpoints,
                                     .production_hosts = kExcProductionHosts,
                                     .test_hosts = kExcTestHosts};

}  // namespace

std::span<const VenueKeySpec> exchange_keys() noexcept { return kExchangeKeys; }

VenueReadiness exchange_readiness(const CoinbaseVenueConfig& c,
                                  const ExchangeSigner& signer) noexcept {
  VenueReadiness r;
  r.amends = 0;
  r.ready = 1;
  r.ws_orders = 0;
  r.private_stream =
      !c.dry_run && !c.api_key.empty() && !c.api_passphrase.empty() && signer.ready() ? 1 : 0;
  return r;
}

net::ConnectionOptions exchange_connection_options(const CoinbaseVenueConfig& c,
                                                   std::string_view url) {
  net::ConnectionOptions o = own_ping_ws_options(c, c.dead_ms);
  o.url = std::string(url);
  return o;
}

CoinbaseVenueConfig make_exchange_config(const VenueConfig& table,
                                         const VenueFactoryContext& context) {
  CoinbaseVenueConfig c;
  read_coinbase_table(c, table, context);
  const VenueKeyReader keys(c.name, kExchangeKeys, &table.extra);
  c.testnet = table.testnet;
  if (c.ws_url.empty()) {
    c.ws_url = std::string(c.testnet ? kExchangeSandboxWsUrl : kExchangeProductionWsUrl);
  }
  if (c.rest_url.empty()) {
    c.rest_url = std::string(c.testnet ? kExchangeSandboxRestUrl : kExchangeProductionRestUrl);
  }
  c.api_passphrase = table.api_passphrase;

  if (table.supports_replace) {
    refuse_config_key(
        c.name, "supports_replace",
        "the Coinbase Exchange has no replace for REST orders; set it to false (cancel "
        "and new)");
  }

  c.ws_private_url = keys.text("ws_private_url");
  if (c.ws_private_url.empty()) c.ws_private_url = c.ws_url;

  // Exact texts: "LEVEL2" or "CO" is a typo the venue would not take either.
  const std::string depth = keys.text("depth_channel");
  if (depth == "level2") {
    c.depth_channel = kExchangeDepthLevel2;
  } else if (depth.empty() || depth == "level2_batch") {
    c.depth_channel = kExchangeDepthLevel2Batch;
  } else {
    exc_refuse_value(c, "depth_channel", "expected \"level2_batch\" or \"level2\"", depth);
  }

  const std::string stp = keys.text("stp");
  c.stp = kExchangeStpTexts.size();
  for (std::size_t i = 0; i < kExchangeStpTexts.size(); ++i) {
    if (stp == kExchangeStpTexts[i]) c.stp = static_cast<uint8_t>(i);
  }
  if (stp.empty()) c.stp = 0;
  if (c.stp == kExchangeStpTexts.size()) {
    exc_refuse_value(c, "stp", "expected \"dc\", \"co\", \"cn\" or \"cb\"", stp);
  }

  read_coinbase_timing(c, keys);
  c.cancel_all_rounds = static_cast<int32_t>(keys.integer("cancel_all_rounds"));
  read_order_channel_flags(c, keys);

  if (!c.dry_run && !c.api_key.empty()) {
    if (c.api_passphrase.empty()) {
      refuse_config_key(c.name, "api_passphrase",
                        "required with api_key (the passphrase set when the API key was created, "
                        "written as \"${VARIABLE}\")");
    }
    if (!c.api_secret.empty() && !exc_can_sign(c)) {
      refuse_config_key(c.name, "api_secret",
                        "not base64 (the secret is shown once, when the key is created)");
    }
  }
  exc_check_header_text(c, "api_key", c.api_key);
  exc_check_header_text(c, "api_passphrase", c.api_passphrase);

  if (c.depth_channel == kExchangeDepthLevel2 && !exc_can_sign(c)) {
    if (!c.dry_run) {
      exc_refuse_value(c, "depth_channel", "level2 needs api_key, api_secret, api_passphrase",
                       depth);
    }
    QUOVIX_SETUP_WARN(
        "{}: level2 needs a signature; a dry run without keys subscribes level2_batch", c.name);
    c.depth_channel = kExchangeDepthLevel2Batch;
  }

  check_network_url(c.name, kExcNetworks, c.testnet, "ws_url", c.ws_url);
  check_network_url(c.name, kExcNetworks, c.testnet, "rest_url", c.rest_url);
  check_network_url(c.name, kExcNetworks, c.testnet, "ws_private_url", c.ws_private_url);

  c.record_dir = context.record_dir;

  check_coinbase_urls(c, exchange_connection_options);
  return c;
}

}  // namespace quovix::venues::coinbase
