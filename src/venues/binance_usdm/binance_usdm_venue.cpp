/*
 * Builds the USD-M futures venue from its configuration and answers questions about its time, key
 * headers, readiness and transfers. make_binance_usdm_venue() parses the configuration and
 * constructs the venue; attach() then hands it the tables and rings and calls make_md_feed(). Key
 * headers and readiness rest on config_ and signer_, both set by the constructor, so they do not
 * depend on attach().
 */
#include "venues/binance_usdm/binance_usdm_venue.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "quovix/venues/binance_common/signed_query.hpp"
#include "quovix/venues/binance_common/transfer_client.hpp"
#include "venues/binance_common/small_replies.hpp"

namespace quovix::venues::binance_usdm {
namespace {

binance::Credentials credentials_of(const BinanceUsdmVenueConfig& c) {
  return binance::Credentials{c.api_key, c.api_secret, c.private_key_pem, c.key_type == kKeyEd25519};
}

double clamp01(double v) noexcept { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

// The venue re-arms countdownCancelAll three times per window, at most every 0.5 s.
constexpr int64_t kCountdownRefreshFloorNs = 500'000'000;

const VenueKind kUsdmKind =
    make_venue_kind(kind_rows::kBinanceUsdm, binance_usdm_keys(), &make_binance_usdm_venue);

}  // namespace

// config_ must be declared before instrument_venue_ and signer_ in the class: members are
// initialised in declaration order, and both read config_ rather than the moved-from parameter.
BinanceUsdmVenue::BinanceUsdmVenue(VenueId id, BinanceUsdmVenueConfig config)
    : venue_id_(id),
      config_(std::move(config)),
      instrument_venue_(config_.owner_venue != kNoOwnerVenue ? config_.owner_venue : id.get()),
      signer_(credentials_of(config_)),
      alive_(std::make_shared<int>(0)),
      reconcile_(*this, marks_) {
  rate_.weight_share = config_.weight_share;
  rate_.order_share = clamp01(config_.order_rate_threshold);
  // Pool accounts reaching one REST base from one address count their weight together;
  // the limiter has no windows yet, so linking copies nothing.
  if (config_.in_pool) rate_.parent = SharedRate::for_key(pool_limiter_key(config_));
  install_replays();
  if (!config_.no_orders) {
    countdown_window_ms_ = config_.dead_mans_switch_ms > 0 ? config_.dead_mans_switch_ms : 0;
    if (countdown_window_ms_ >= 1) {
      // A 30000 ms window gives 10 s between refreshes; 1200 ms would give 0.4 s and is raised to
      // the 0.5 s floor.
      countdown_refresh_ns_ = std::max(countdown_window_ms_ * 1'000'000 / 3, kCountdownRefreshFloorNs);
    }
  }
}

// The tick timer and the liveness token go first, so that no callback reaches a venue
// being torn down.
BinanceUsdmVenue::~BinanceUsdmVenue() { teardown_connections(); }

// Both values come from one clock reading, so they differ by exactly the offset: wall 1000000 with
// offset -250 gives {999750, 1000000}.
std::pair<int64_t, int64_t> BinanceUsdmVenue::venue_time_ms() const noexcept {
  const int64_t wall = binance::transfer_clock_ms();
  return {wall + clock_offset_ms(), wall};
}

std::string BinanceUsdmVenue::api_key_header() const {
  return signer_.holds_key() ? binance::api_key_header(config_.api_key) : std::string();
}

// The returned view points into order_key_header_, which the next call rewrites, so it must be
// used before then. Clearing the buffer when there is no key keeps an earlier header from being
// returned.
std::string_view BinanceUsdmVenue::order_key_header() {
  if (signer_.holds_key()) {
    binance::write_api_key_header(config_.api_key, order_key_header_);
  } else {
    order_key_header_.clear();
  }
  return order_key_header_;
}

// Transfers use credentials of their own in config_.transfer, separate from the signing key, and
// this test also guards submit_transfer() and query_transfer().
bool BinanceUsdmVenue::transfers_possible() const noexcept {
  return !config_.no_orders && !config_.transfer.api_key.empty() &&
         !config_.transfer.api_secret.empty();
}

// The flags are set from the configuration and the signer alone; no connection state is looked at
// here.
VenueReadiness BinanceUsdmVenue::readiness() const noexcept {
  VenueReadiness r;
  r.amends = config_.supports_replace ? 1 : 0;
  r.ready = 1;
  r.ws_orders = config_.order_api ? 1 : 0;
  r.private_stream = !config_.no_orders && signer_.holds_key() ? 1 : 0;
  r.transfers = transfers_possible() ? 1 : 0;
  return r;
}

TransferResult BinanceUsdmVenue::submit_transfer(const TransferRequest& request) {
  if (!transfers_possible()) return Venue::submit_transfer(request);
  binance::TransferClient client(config_.transfer);
  return client.start_transfer(request);
}

TransferResult BinanceUsdmVenue::query_transfer(const TransferRequest& request) {
  if (!transfers_possible()) return Venue::query_transfer(request);
  // A client is made per call, so nothing it holds passes from submit_transfer() to this poll; the
  // request itself has to identify the transfer.
  binance::TransferClient client(config_.transfer);
  return client.poll_transfer(request);
}

std::string BinanceUsdmVenue::transfer_account() const { return config_.transfer.sub_account_email; }

// The user-stream reader and the order-signing context come with order entry.
void BinanceUsdmVenue::attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
                              RingWriter* market_data, RingWriter* order_events, MsgRing* orders) {
  symbols_ = symbols;
  instruments_ = instruments;
  md_writer_ = market_data;
  event_writer_ = order_events;
  order_ring_ = orders;
  // Called last, once all five pointers are set, so that it can use them.
  make_md_feed();
}

void BinanceUsdmVenue::set_startup_clocks_for_test(Clock monotonic_ns, Sleep sleep, Clock wall_ms) {
  // venue_time_ms() still takes its wall time from transfer_clock_ms(), not from wall_clock_.
  mono_clock_ = std::move(monotonic_ns);
  sleep_ = std::move(sleep);
  wall_clock_ = std::move(wall_ms);
}

std::unique_ptr<Venue> make_binance_usdm_venue(VenueId id, const VenueConfig& config,
                                               const VenueFactoryContext& context) {
  BinanceUsdmVenueConfig c = parse_venue_config(config, context);
  return std::make_unique<BinanceUsdmVenue>(id, std::move(c));
}

const VenueKind& binance_usdm_kind() noexcept { return kUsdmKind; }

}  // namespace quovix::venues::binance_usdm
