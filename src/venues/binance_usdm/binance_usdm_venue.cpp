#include "quovix/venues/binance_usdm/binance_usdm_venue.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "quovix/venues/binance/signed_query.hpp"
#include "quovix/venues/binance/small_replies.hpp"
#include "quovix/venues/binance/transfer_client.hpp"

namespace quovix::venues::binance_usdm {
namespace {

binance::Credentials credentials_of(const BinanceUsdmVenueConfig& c) {
  return binance::Credentials{c.api_key, c.api_secret, c.private_key_pem, c.key_type == kKeyEd25519};
}

double clamp01(double v) noexcept { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

// The venue re-arms countdownCancelAll three times per window, at most every 0.5 s.
constexpr int64_t kCountdownRefreshFloorNs = 500'000'000;

}  // namespace

BinanceUsdmVenue::BinanceUsdmVenue(VenueId id, BinanceUsdmVenueConfig config)
    : venue_id_(id),
      config_(std::move(config)),
      instrument_venue_(config_.owner_venue != kNoOwnerVenue ? config_.owner_venue : id.get()),
      signer_(credentials_of(config_)),
      alive_(std::make_shared<int>(0)) {
  rate_.weight_share = config_.weight_share;
  rate_.order_share = clamp01(config_.order_rate_threshold);
  // Pool accounts reaching one REST base from one address count their weight together;
  // the limiter has no windows yet, so linking copies nothing.
  if (config_.in_pool) rate_.parent = SharedRate::for_key(pool_limiter_key(config_));
  if (!config_.no_orders) {
    countdown_window_ms_ = config_.dead_mans_switch_ms > 0 ? config_.dead_mans_switch_ms : 0;
    if (countdown_window_ms_ >= 1) {
      countdown_refresh_ns_ = std::max(countdown_window_ms_ * 1'000'000 / 3, kCountdownRefreshFloorNs);
    }
  }
}

// The liveness token goes first, so that no reply callback reaches a venue being torn down.
BinanceUsdmVenue::~BinanceUsdmVenue() { alive_.reset(); }

std::pair<int64_t, int64_t> BinanceUsdmVenue::venue_time_ms() const noexcept {
  const int64_t wall = binance::transfer_clock_ms();
  return {wall + clock_offset_ms(), wall};
}

std::string BinanceUsdmVenue::api_key_header() const {
  return signer_.holds_key() ? binance::api_key_header(config_.api_key) : std::string();
}

bool BinanceUsdmVenue::transfers_possible() const noexcept {
  return !config_.no_orders && !config_.transfer.api_key.empty() &&
         !config_.transfer.api_secret.empty();
}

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
  binance::TransferClient client(config_.transfer);
  return client.poll_transfer(request);
}

std::string BinanceUsdmVenue::transfer_account() const { return config_.transfer.sub_account_email; }

// The channel contexts (feed, user-stream reader, order signing) come with the
// market-data and order steps.
void BinanceUsdmVenue::attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
                              RingWriter* market_data, RingWriter* order_events, MsgRing* orders) {
  symbols_ = symbols;
  instruments_ = instruments;
  md_writer_ = market_data;
  event_writer_ = order_events;
  order_ring_ = orders;
}

// Comes with the venue's connections step.
void BinanceUsdmVenue::connect(net::Reactor&) {
  throw std::logic_error("BinanceUsdmVenue::connect: connections are not built yet");
}

void BinanceUsdmVenue::disconnect() {}  // comes with the venue's connections step

void BinanceUsdmVenue::subscribe(const uint32_t*, std::size_t) {}  // comes with the market-data step

void BinanceUsdmVenue::tick(int64_t) {}  // comes with the venue's periodic tick

void BinanceUsdmVenue::drain_commands() {}  // comes with the order-entry step

void BinanceUsdmVenue::send_commands(const OrderCommand* const*, uint32_t) {}  // order-entry step

void BinanceUsdmVenue::resync_books() {}  // comes with the depth-synchronisation step

void BinanceUsdmVenue::request_reconcile() {}  // comes with the reconcile step

// Without order entry no order can have been sent; with it, cancel-all is not built yet.
bool BinanceUsdmVenue::cancel_all() { return config_.no_orders; }

VenueStatus BinanceUsdmVenue::read_status() const noexcept { return {}; }  // status-block step

// The ReconcileHooks come with the reconcile step: nothing is sent.
bool BinanceUsdmVenue::fetch_snapshot(uint64_t) { return false; }

bool BinanceUsdmVenue::fetch_balances(uint64_t) { return false; }

bool BinanceUsdmVenue::audit_fills() { return false; }

void BinanceUsdmVenue::list_shadows(std::vector<ShadowRef>&) {}

void BinanceUsdmVenue::drop_shadow(uint64_t) {}

void BinanceUsdmVenue::set_startup_clocks_for_test(Clock monotonic_ns, Sleep sleep, Clock wall_ms) {
  mono_clock_ = std::move(monotonic_ns);
  sleep_ = std::move(sleep);
  wall_clock_ = std::move(wall_ms);
}

std::unique_ptr<Venue> make_binance_usdm_venue(VenueId id, const VenueConfig& config,
                                               const VenueFactoryContext& context) {
  BinanceUsdmVenueConfig c = parse_venue_config(config, context);
  // Order entry, its user stream and its kill switch are not built yet.
  if (!c.no_orders) {
    throw std::invalid_argument("venue '" + c.name +
                                "': binance_usdm runs only with dry_run or public_only in this build");
  }
  return std::make_unique<BinanceUsdmVenue>(id, std::move(c));
}

}  // namespace quovix::venues::binance_usdm
