#include "quovix/venues/binance/binance_config.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "quovix/log/logger.hpp"
#include "quovix/net/signing_keys.hpp"
#include "quovix/net/url.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::venues::binance {
namespace {

using T = VenueKeyType;

const VenueKeySpec kKeys[] = {
    shared_keys::kStaleMs,
    {"dead_ms", T::Integer, 0,
     "no traffic for this long forces a reconnect, ms; raised to at least 45000 for market "
     "data; the user and order channels ping every third of it and take it as set, at least "
     "3000"},
    shared_keys::kOrderApi,
    shared_keys::kAllowOfflineReferenceData,
    shared_keys::kCancelOnOrderChannelLoss,
    shared_keys::kEmitAckFromResponse,
    {"amend_keep_priority", T::Boolean, 0,
     "reduce size with order.amend.keepPriority, which keeps the queue position, instead of "
     "order.cancelReplace (default true)"},
    shared_keys::kOrderRateThreshold,
    {"max_order_amends", T::Integer, 0,
     "keepPriority amendments allowed on one order before falling back to cancelReplace "
     "(default 10, the venue's MAX_NUM_ORDER_AMENDS filter)"},
    {"depth_limit", T::Integer, 0,
     "REST snapshot depth, 5 to 5000 (weight 5 up to 100, 25 up to 500, 50 up to 1000, 250 "
     "above); default: 1000 with up to 10 subscribed symbols, else 100"},
    shared_keys::kKeyType,
    shared_keys::kPrivateKeyFile,
    shared_keys::kPrivateKeyEnv,
    {"md_format", T::String, 0,
     "json (default) | sbe (binary market data; needs an Ed25519 api_key)"},
    {"sbe_ws_url", T::String, 0, "SBE stream URL; empty = ws_url with stream. -> stream-sbe."},
    {"user_stream", T::String, 0, "ws_api (default) | listen_key | none"},
    {"position_from_balance", T::Boolean, 0, "derive positions from account balances"},
    {"fetch_fees", T::Boolean, 0,
     "quovix-live: fetch the account's maker and taker rates per symbol at start-up (GET "
     "/api/v3/account/commission) and use them instead of the configured fees; start-up fails "
     "when the request does (default false)"},
    shared_keys::kTransferApiKeyEnv,
    shared_keys::kTransferApiSecretEnv,
    shared_keys::kTransferRestUrl,
    shared_keys::kSubAccountEmail,
};
static_assert(std::size(kKeys) == 22);

[[noreturn]] void fail(const std::string& name, const std::string& what) {
  throw std::invalid_argument("venue '" + name + "': " + what);
}

bool starts_with(std::string_view s, std::string_view p) noexcept {
  return s.substr(0, p.size()) == p;
}

// ws_url with "-sbe" in its stream host; empty when the URL has no such host.
std::string derive_sbe_url(const std::string& ws_url) {
  const std::optional<net::Url> url = net::parse_url(ws_url);
  if (!url) return {};
  std::string host(url->host);
  if (starts_with(host, "stream.")) {
    host.insert(6, "-sbe");
  } else if (starts_with(host, "demo-stream.")) {
    host.insert(11, "-sbe");
  } else {
    return {};
  }
  net::Url changed = *url;
  changed.host = host;
  return net::url_origin(changed) + std::string(url->path);
}

}  // namespace

std::span<const VenueKeySpec> binance_spot_keys() noexcept { return kKeys; }

std::string load_ed25519_key(std::string_view venue_name, std::string_view private_key_file,
                             std::string_view private_key_env, bool orders_off) {
  std::string source;
  std::string pem;
  if (!private_key_env.empty()) {
    source = "$" + std::string(private_key_env);
    if (const char* v = std::getenv(std::string(private_key_env).c_str())) pem = v;
  } else if (!private_key_file.empty()) {
    source = std::string(private_key_file);
    std::ifstream in(source, std::ios::binary);
    if (in) pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (net::Ed25519Key::from_pem(pem).loaded()) return pem;
  const std::string named = source.empty() ? std::string() : " (" + source + " is not one)";
  if (!orders_off) {
    throw std::invalid_argument("venue '" + std::string(venue_name) +
                                "': key_type = ed25519 needs private_key_file or "
                                "private_key_env with a PKCS#8 Ed25519 private key" + named);
  }
  // The log line keeps each argument short, so the fixed text is in the format.
  QUOVIX_LOG_WARN(
      "venue '{}': key_type = ed25519 needs private_key_file or private_key_env with a PKCS#8 "
      "Ed25519 private key{}; dry run continues without order entry",
      venue_name, named);
  return pem;
}

BinanceVenueConfig parse_venue_config(const VenueConfig& table, bool orders_off) {
  BinanceVenueConfig c;
  const ConfigTextMap* keys = &table.extra;
  c.name = table.name;
  c.ws_url = table.ws_url;
  c.ws_api_url = table.ws_api_url;
  c.rest_url = table.rest_url;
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

  const std::string key_type = extra_string(keys, "key_type");
  if (key_type == "ed25519") {
    c.key_type = kKeyEd25519;
    c.private_key_pem = load_ed25519_key(c.name, extra_string(keys, "private_key_file"),
                                         extra_string(keys, "private_key_env"), orders_off);
  } else if (!key_type.empty() && key_type != "hmac") {
    fail(c.name, "key_type must be hmac or ed25519");
  }

  const std::string md = extra_string(keys, "md_format");
  if (md == "sbe") {
    c.md_format = kMdSbe;
  } else if (!md.empty() && md != "json") {
    fail(c.name, "md_format must be json or sbe");
  }
  if (c.md_format == kMdSbe) {
    if (c.api_key.empty() || c.key_type != kKeyEd25519) {
      fail(c.name,
           "md_format = \"sbe\" needs api_key with key_type = \"ed25519\" (SBE streams accept "
           "Ed25519 keys only)");
    }
    c.sbe_ws_url = extra_string(keys, "sbe_ws_url");
    if (c.sbe_ws_url.empty()) c.sbe_ws_url = derive_sbe_url(c.ws_url);
    if (c.sbe_ws_url.empty()) {
      fail(c.name, "md_format = \"sbe\" needs sbe_ws_url (cannot derive it from ws_url " +
                       c.ws_url + ")");
    }
  }

  // An ignored typo here would change how orders and private events go: refuse it.
  if (const std::string us = extra_string(keys, "user_stream"); !us.empty()) {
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
  if (const std::string oa = extra_string(keys, "order_api"); !oa.empty()) {
    if (oa == "rest") {
      c.order_api = kOrderApiRest;
    } else if (oa == "ws") {
      c.order_api = kOrderApiWs;
    } else {
      fail(c.name, "order_api must be ws or rest");
    }
  }

  const int64_t depth = extra_int(keys, "depth_limit", 0);
  if (depth > 0) {
    const int64_t used = depth < 5 ? 5 : depth > 5000 ? 5000 : depth;
    if (used != depth) warn_clamp(c.name, "depth_limit", depth, used);
    c.depth_limit = static_cast<int32_t>(used);
  } else {
    if (depth < 0) warn_clamp(c.name, "depth_limit", depth, 0);
    c.depth_limit = 0;
  }

  const int64_t stale = extra_int(keys, "stale_ms", 2000);
  const int64_t dead = extra_int(keys, "dead_ms", 10000);
  check_stale_dead(c.name, stale, dead);
  if (stale > INT32_MAX || dead > INT32_MAX) {
    fail(c.name, "stale_ms and dead_ms must be at most " + std::to_string(INT32_MAX));
  }
  c.stale_ms = static_cast<int32_t>(stale);
  c.dead_ms = static_cast<int32_t>(dead);

  c.position_from_balance = config_flag_or_false(keys, "position_from_balance") ? 1 : 0;
  c.fetch_fees = config_flag_or_false(keys, "fetch_fees") ? 1 : 0;
  c.allow_offline_reference_data =
      config_flag_or_false(keys, "allow_offline_reference_data") ? 1 : 0;

  if (keys->count("order_rate_threshold") != 0) {
    const std::string text = extra_string(keys, "order_rate_threshold");
    char* end = nullptr;
    const double v = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) {
      fail(c.name, "order_rate_threshold must be a number in (0, 1], not '" + text + "'");
    }
    c.order_rate_threshold = v;
  }
  if (!(c.order_rate_threshold > 0.0 && c.order_rate_threshold <= 1.0)) {
    fail(c.name, "order_rate_threshold must be in (0, 1]");
  }

  c.cancel_on_order_channel_loss = config_flag_or_true(keys, "cancel_on_order_channel_loss") ? 1 : 0;
  c.amend_keep_priority = config_flag_or_true(keys, "amend_keep_priority") ? 1 : 0;
  const int64_t amends = extra_int(keys, "max_order_amends", 10);
  const int64_t amends_used = amends < 0 ? 0 : amends > 65535 ? 65535 : amends;
  if (amends_used != amends) warn_clamp(c.name, "max_order_amends", amends, amends_used);
  c.max_order_amends = static_cast<uint16_t>(amends_used);
  c.emit_ack_from_response = config_flag_or_true(keys, "emit_ack_from_response") ? 1 : 0;

  // Transfers move funds with a master key: the peer is always verified.
  c.transfer = parse_transfer_settings(c.name, table, "SPOT", orders_off);
  c.transfer.ca_file = c.ca_file;
  c.transfer.insecure_tls = false;
  if (c.insecure_tls != 0 && !c.transfer.api_key.empty()) {
    QUOVIX_LOG_WARN("venue '{}': insecure_tls does not apply to transfers", c.name);
  }
  return c;
}

}  // namespace quovix::venues::binance
