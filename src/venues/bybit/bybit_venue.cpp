// The Bybit venue object: construction, the engine bindings, readiness, the venue clock,
// the connections' options, the status block, the kind's registry row and its factory.

#include "venues/bybit/bybit_venue.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>

#include "quovix/config/config.hpp"
#include "quovix/core/json_writer.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace quovix::venues::bybit {
namespace {

const VenueKind kBybitKind = make_venue_kind(kind_rows::kBybit, bybit_keys(), &make_bybit_venue);

constexpr int64_t kSecondNs = 1'000'000'000;
// More trade requests than one session sends between two write-backs of the floor's page;
// 2^32 a start leaves room for 2^31 starts within a reqId's 36 characters.
constexpr int64_t kAttemptFloorStep = int64_t{1} << 32;

}  // namespace

BybitVenue::BybitVenue(VenueId id, BybitVenueConfig config)
    : venue_id_(id), config_(std::move(config)), keys_(config_.api_key, config_.api_secret) {
  // The venue's own limiter: weight is counted (a window of limit 0 refuses nothing), the
  // order window exists only with a client-side cap.
  rate_.weight_share = config_.order_rate_threshold;
  rate_.order_share = config_.order_rate_threshold;
  (void)rate_.install_weight_window(0, kSecondNs);
  if (config_.orders_per_second > 0) {
    (void)rate_.install_order_window(static_cast<uint32_t>(config_.orders_per_second), kSecondNs);
  }
  std::fill(std::begin(frame_), std::end(frame_), '\0');
  // The venue refuses a reqId it has seen, from any earlier session: a session numbers its
  // trade requests from the key's floor, which it first moves past what a write-back lost
  // in a power cut could have hidden, and writes to disk.
  if (!config_.state_dir.empty() && !config_.dry_run && keys_.complete()) {
    try {
      attempt_floor_ = std::make_unique<KeyFloor>(config_.state_dir, "bybit", config_.api_key);
      const int64_t held = attempt_floor_->load();
      if (attempt_floor_->add(kAttemptFloorStep) == 0) {
        throw std::runtime_error("key floor file " + attempt_floor_->path() + " holds " +
                                 std::to_string(held) +
                                 ", more trade requests than 2^30 sessions send: remove the file "
                                 "once no process uses the key");
      }
      attempt_floor_->sync();
    } catch (const std::exception& e) {
      throw std::runtime_error("venues." + config_.name + ".api_key: " + e.what());
    }
  }
}

BybitVenue::~BybitVenue() { end_callbacks(); }

// The key's floor file cut or replaced under the session: other processes no longer see
// this one's attempts. Numbering goes on a session's step above the last look at the file
// (more than a session sends between two looks), and the venue stops through the kill road.
void BybitVenue::watch_attempt_floor() noexcept {
  if (!attempt_floor_ || !attempt_floor_->lost(config_.name)) return;
  const std::atomic_ref<int64_t> word(*attempt_floor_->word());
  int64_t last = word.load(std::memory_order_relaxed);
  int64_t seat = 0;
  do {
    const int64_t from =
        last >= 0 && last < key_floor_layout::kCeiling && last > attempt_floor_->held()
            ? last
            : attempt_floor_->held();
    seat = from + kAttemptFloorStep;
  } while (!word.compare_exchange_weak(last, seat, std::memory_order_relaxed));
  latch_account_fatal("key floor file cut or replaced");
}

VenueReadiness BybitVenue::readiness() const noexcept {
  return venue_readiness(config_.supports_replace, config_.ws_orders,
                         !config_.dry_run && keys_.complete());
}

void BybitVenue::attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
                        RingWriter* market_data, RingWriter* order_events, MsgRing* orders) {
  bind_rings(symbols, instruments, market_data, order_events, orders);
  make_md_state();
  request_.keys = &keys_;
  request_.symbols = symbols;
  request_.recv_window_ms = config_.recv_window_ms;
  request_.category = config_.category;
}

// drain_commands, send_commands: bybit_orders.cpp.

// request_reconcile, the snapshot, balance and shadow hooks: bybit_reconcile.cpp;
// audit_fills: bybit_replay.cpp.

// cancel_all, the kill switch: bybit_kill.cpp.

void BybitVenue::drop_shadow(uint64_t client_order_id) { orders_.drop(client_order_id); }

VenueStatus BybitVenue::read_status() const noexcept { return status_block_.read(); }

void BybitVenue::publish_status() noexcept {
  const int64_t now = monotonic_ns();
  const BookFigures books = book_figures();
  status_.books_synced = books.synced;
  status_.dropped = static_cast<int64_t>(books.dropped);
  status_.resyncs = static_cast<int64_t>(books.resyncs);
  status_.rate_pauses = static_cast<int64_t>(rate_.penalties);
  status_.clock_offset_ms = server_offset_ms();
  latency_.snapshot(clock(), now, status_);
  status_block_.publish(status_);
  publish_rate_status(rate_.snapshot(now, orders_sent()));
}

std::pair<int64_t, int64_t> BybitVenue::venue_now_ms() const noexcept {
  const int64_t local = wall_ms();
  return {local + server_offset_ms(), local};
}

net::ConnectionOptions BybitVenue::connection_options(std::string url, bool wait_auth,
                                                      bool defer_live) const {
  return bybit_connection_options(config_, std::move(url), wait_auth, defer_live);
}

std::size_t BybitVenue::write_auth() noexcept {
  const int64_t expires = venue_now_ms().first + config_.auth_expiry_ms;
  return write_auth_request(keys_, expires, frame_, sizeof(frame_));
}

void BybitVenue::log_auth_failure() noexcept {
  QUOVIX_LOG_ERROR("{}: could not send the auth request", config_.name);
}

void BybitVenue::set_clocks_for_test(Clock wall_ms, Clock monotonic_ns) {
  clocks_.set(std::move(wall_ms), std::move(monotonic_ns));
}

int64_t BybitVenue::wall_ms() const noexcept { return clocks_.wall_ms(); }

int64_t BybitVenue::monotonic_ns() const noexcept { return clocks_.monotonic_ns(); }

std::unique_ptr<Venue> make_bybit_venue(VenueId id, const VenueConfig& config,
                                        const VenueFactoryContext& context) {
  return std::make_unique<BybitVenue>(id, parse_bybit_config(config, context));
}

const VenueKind& bybit_kind() noexcept { return kBybitKind; }

}  // namespace quovix::venues::bybit
