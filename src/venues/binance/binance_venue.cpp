#include "quovix/venues/binance/binance_venue.hpp"

#include <ctime>
#include <stdexcept>

#include "quovix/config/config.hpp"
#include "quovix/core/buffer.hpp"
#include "quovix/net/endpoint.hpp"
#include "venues/binance/binance_connections.hpp"
#include "venues/binance/user_events.hpp"

namespace quovix::venues::binance {
namespace {

const VenueKind kKind =
    make_venue_kind(kind_rows::kBinanceSpot, binance_spot_keys(), &make_binance_spot_venue);

Credentials credentials_of(const BinanceVenueConfig& c) {
  return Credentials{c.api_key, c.api_secret, c.private_key_pem, c.key_type == kKeyEd25519};
}

// Both schedulers: a day per query window, 1000-row pages, 20 pages and 10 cursor pages
// at most, a minute to settle, a run a minute, 16 order look-ups.
constexpr ReplayLimits kReplayLimits{86'400'000, 0, 0, 1, 1000, 0, 20, 10, 60'000,
                                     60'000'000'000, 16};

double clamp01(double v) noexcept { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

}  // namespace

std::string pool_limiter_key(const BinanceVenueConfig& config) {
  return pool_rate_key("binance_spot", config.rest_url,
                       net::SourceAddress{config.source_ip, config.source_interface});
}

BinanceVenue::BinanceVenue(VenueId id, BinanceVenueConfig config)
    : venue_id_(id),
      config_(std::move(config)),
      instrument_venue_(config_.pool_primary != kNoPoolPrimary ? config_.pool_primary
                                                               : id.get()),
      signer_(credentials_of(config_)),
      order_writer_(signer_),
      shadow_block_(kOrderTableEntries * sizeof(OrderShadow)),
      shadows_(static_cast<OrderShadow*>(shadow_block_.ptr)),
      user_event_block_(kUserEventBufferBytes),
      reconcile_(*this, marks_),
      alive_(std::make_shared<int>(0)) {
  rate_.weight_share = config_.weight_share;
  rate_.order_share = clamp01(config_.order_rate_threshold);
  if (config_.in_pool != 0) {
    // The pool's accounts share one request-weight budget per origin and source address.
    rate_.parent = SharedRate::for_key(pool_limiter_key(config_));
  }
  install_replay_hooks(kReplayLimits);

  if (config_.orders_off != 0) {
    config_.user_stream = kUserStreamNone;
  } else if (config_.user_stream == kUserStreamUnset) {
    config_.user_stream = signer_.holds_key() ? kUserStreamWsApi : kUserStreamNone;
  }
}

BinanceVenue::Block::Block(std::size_t bytes) { ptr = alloc_buffer(bytes, mapped); }

BinanceVenue::Block::~Block() { free_buffer(ptr, mapped); }

BinanceVenue::~BinanceVenue() { teardown_connections(); }

int64_t BinanceVenue::venue_time() const noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t wall_ms = (static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec) / 1'000'000;
  return wall_ms + clock_offset_ms();
}

std::string BinanceVenue::api_key_header() const {
  return signer_.holds_key() ? binance::api_key_header(config_.api_key) : std::string();
}

std::string_view BinanceVenue::order_key_header() {
  if (signer_.holds_key()) {
    write_api_key_header(config_.api_key, order_key_header_);
  } else {
    order_key_header_.clear();
  }
  return order_key_header_;
}

bool BinanceVenue::transfers_possible() const noexcept {
  return config_.orders_off == 0 && !config_.transfer.api_key.empty() &&
         !config_.transfer.api_secret.empty();
}

TransferResult BinanceVenue::submit_transfer(const TransferRequest& request) {
  if (!transfers_possible()) return TransferResult{TransferState::failed, {}, std::string(kNoTransfers)};
  TransferClient client(config_.transfer);
  return client.start_transfer(request);
}

TransferResult BinanceVenue::query_transfer(const TransferRequest& request) {
  if (!transfers_possible()) {
    return TransferResult{TransferState::unknown, {}, std::string(kNoTransfers)};
  }
  TransferClient client(config_.transfer);
  return client.poll_transfer(request);
}

std::string BinanceVenue::transfer_account() const { return config_.transfer.sub_account_email; }

// The registry's factory: the venue's table and the session's context into a venue,
// its connection settings checked before any thread runs.
std::unique_ptr<Venue> make_binance_spot_venue(VenueId id, const VenueConfig& config,
                                               const VenueFactoryContext& context) {
  BinanceVenueConfig c = parse_venue_config(config, context.orders_off != 0);
  c.record_dir = context.record_dir;
  c.pool_primary = context.pool_primary;
  c.in_pool = context.in_pool;
  c.source_ip = config.source_ip;
  c.source_interface = config.source_interface;
  auto venue = std::make_unique<BinanceVenue>(id, std::move(c));
  // connect runs on the venue thread, where a throw ends the process: refuse bad URLs
  // and timings here, with the user stream mode settled by the constructor.
  check_connection_settings(venue->config());
  return venue;
}

const VenueKind& binance_spot_kind() noexcept { return kKind; }

}  // namespace quovix::venues::binance
