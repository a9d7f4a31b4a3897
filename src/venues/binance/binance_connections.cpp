/*
 * Builds the URLs and socket options for the market-data, user and order links, and the options of
 * the REST channel, from the venue's config alone. binance_connection_options() holds the common
 * settings and branches on the role where the links differ. check_connection_settings() sends the
 * configured URLs through that same builder and the options' own validate(), so a bad setting
 * shows up at start-up and not at the first connect. No state is kept between calls.
 */
#include "venues/binance/binance_connections.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "quovix/core/instrument_index.hpp"
#include "quovix/net/url.hpp"
#include "quovix/venues/binance_common/md_frames.hpp"
#include "quovix/venues/links/private_ping.hpp"

namespace quovix::venues::binance {
namespace {

// Order matters for the URL: append_stream_names() is given these as the suffixes to put behind
// each symbol. The SBE list below names the corresponding streams of the binary format.
constexpr std::string_view kJsonSuffixes[] = {"@depth@100ms", "@bookTicker", "@trade"};
constexpr std::string_view kSbeSuffixes[] = {"@depth", "@bestBidAsk", "@trade"};

const std::string& md_base_url(const BinanceVenueConfig& config) {
  return config.md_format == kMdSbe ? config.sbe_ws_url : config.ws_url;
}

// parse_url reports "/" for a URL without a path; both mean the default path.
bool has_empty_path(const net::Url& url) { return url.path.empty() || url.path == "/"; }

}  // namespace

// For a JSON venue with an empty path and btcusdt as its one instrument, the part behind the
// origin is "/stream?streams=btcusdt@depth@100ms/btcusdt@bookTicker/btcusdt@trade".
std::string md_stream_url(const BinanceVenueConfig& config, const InstrumentIndex& symbols,
                          std::span<const uint32_t> instruments) {
  const std::string& base = md_base_url(config);
  const std::optional<net::Url> url = net::parse_url(base);
  if (!url) throw std::invalid_argument("binance: bad market-data url " + base);
  std::string out = net::url_origin(*url);
  if (has_empty_path(*url)) {
    out += "/stream";
  } else {
    out += url->path;
  }
  out += "?streams=";
  const std::span<const std::string_view> suffixes =
      config.md_format == kMdSbe ? std::span<const std::string_view>(kSbeSuffixes)
                                 : std::span<const std::string_view>(kJsonSuffixes);
  append_stream_names(out, symbols, instruments, suffixes);
  return out;
}

std::string listen_key_url(const BinanceVenueConfig& config, const std::string& listen_key) {
  // An empty result means "cannot connect yet" as well as "bad ws_url", so a caller that must tell
  // them apart has to pass a non-empty key, as the start-up check does.
  if (listen_key.empty()) return {};
  const std::string origin = net::url_origin_of(config.ws_url, "/ws/");
  if (origin.empty()) return {};
  return origin + listen_key;
}

net::ConnectionOptions binance_connection_options(const BinanceVenueConfig& config, uint8_t role,
                                                  std::string url, const std::string& api_key) {
  net::ConnectionOptions o;
  o.url = std::move(url);
  o.ca_file = config.ca_file;
  o.insecure_tls = config.insecure_tls != 0;
  // Negative settings are refused by parse_venue_config; the casts only widen.
  o.stale_ms = static_cast<uint32_t>(config.stale_ms);
  // For market data a dead_ms of 10000 is raised to 45000, while 60000 stays. A lower limit could
  // kill a healthy but quiet link between two of the venue's pings.
  o.dead_ms = std::max(static_cast<uint32_t>(config.dead_ms), kMinDeadMs);
  o.backoff_start_ms = static_cast<uint32_t>(config.backoff_start_ms);
  o.backoff_max_ms = static_cast<uint32_t>(config.backoff_max_ms);
  o.backoff_jitter = config.backoff_jitter;
  o.rotate_after_ms = static_cast<uint64_t>(config.rotate_after_ms);
  // Together with dead_ms this is the market-data setting. ping_private_link() has to come after
  // both assignments, or they would undo what it puts into o for the private links.
  o.ping_interval_ms = 0;
  // The venue pings every 20 s; the private links do not wait for that to find a silence.
  if (role != kRoleMd) ping_private_link(o, static_cast<uint32_t>(config.dead_ms));
  o.connect_timeout_ms = 10000;
  o.source = net::SourceAddress{config.source_ip, config.source_interface};
  // Stays false for market data and for a listen-key user stream. A ws_api user stream defers
  // whatever the key type, the order link just with an Ed25519 key, the type Binance's session
  // logon accepts.
  bool marks_live = false;
  if (role == kRoleUser) {
    marks_live = config.user_stream == kUserStreamWsApi;
  } else if (role == kRoleOrder) {
    marks_live = config.key_type == kKeyEd25519;
  }
  o.defer_live = marks_live;
  if (role == kRoleMd && config.md_format == kMdSbe) {
    // The line carries its own CRLF because extra_headers takes raw header text.
    o.extra_headers = "X-MBX-APIKEY: " + api_key + "\r\n";
  }
  o.recv_buffer_bytes = 4 * 1024 * 1024;
  o.send_buffer_bytes = 1024 * 1024;
  o.max_message_bytes = 0;
  o.check_utf8 = false;
  return o;
}

// The lambda rethrows a validation error with the venue and the role in front, since the options
// themselves know neither.
void check_connection_settings(const BinanceVenueConfig& config) {
  const auto check = [&](uint8_t role, std::string url) {
    const net::ConnectionOptions options =
        binance_connection_options(config, role, std::move(url), config.api_key);
    try {
      (void)options.validate();
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument("venue '" + config.name + "': " +
                                  std::string(link_role_text(role)) + " connection: " + e.what());
    }
  };
  // A pool member has no market data of its own.
  if (config.pool_primary == kNoPoolPrimary) {
    // The base URL is checked without its streams, so no instrument list is needed at this point.
    const std::string& base = md_base_url(config);
    if (!net::parse_url(base)) {
      throw std::invalid_argument("venue '" + config.name + "': binance: bad market-data url " + base);
    }
    check(kRoleMd, base);
  }
  // With orders off the user and order links are left out, so their URLs may be unusable without
  // stopping the start.
  if (config.orders_off != 0) return;
  if (config.order_api == kOrderApiWs) check(kRoleOrder, config.ws_api_url);
  if (config.user_stream == kUserStreamWsApi) check(kRoleUser, config.ws_api_url);
  if (config.user_stream == kUserStreamListenKey) {
    const std::string url = listen_key_url(config, "key");
    if (url.empty()) {
      throw std::invalid_argument("venue '" + config.name + "': user connection: bad ws_url " +
                                  config.ws_url);
    }
    check(kRoleUser, url);
  }
}

RestChannel::Options binance_rest_options(const BinanceVenueConfig& config, std::size_t instruments) {
  return RestChannel::venue_options(config.rest_url, config.ca_file, config.insecure_tls != 0,
                                    config.request_timeout_ms,
                                    net::SourceAddress{config.source_ip, config.source_interface},
                                    instruments);
}

}  // namespace quovix::venues::binance
