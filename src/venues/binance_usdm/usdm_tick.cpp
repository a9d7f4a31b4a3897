// The tick of every second and the status block other threads copy.

#include "quovix/net/reactor.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"

namespace quovix::venues::binance_usdm {
namespace {

// The venue clock is measured again after thirty minutes.
constexpr int64_t kClockResyncNs = 1'800'000'000'000;

}  // namespace

// Keeps itself going by calling arm_tick last. When not connected it returns before that, so the
// chain of ticks ends until something else arms it.
void BinanceUsdmVenue::tick(int64_t now) {
  if (!connected_) return;
  if (md_feed_ != nullptr) {
    for (const uint32_t id : md_feed_->ids) {
      if (UsdmDepthEntry* e = depth_entry(*md_feed_, id)) e->on_tick(now);
    }
  }
  if (!config_.no_orders) {
    tick_user(now);
    tick_replays(now);
    tick_countdown(now);
    note_order_table_room(order_latch_, config_.name, orders_.size());
  }
  // A set clock_resync_ asks for a new measurement without waiting for the thirty minutes to pass.
  if (clock_resync_ || now - clock_offset_at_ns_ >= kClockResyncNs) request_server_time();
  publish_status();
  flush_recorders();
  arm_tick();
}

// Gathers the figures into status_ and hands the finished block over in one publish, which
// read_status then copies. The book totals are counted afresh on each call, so two synced books
// out of three give books_synced 2. Counters that other methods raise in status_, such as
// malformed and dropped, become visible here.
void BinanceUsdmVenue::publish_status() noexcept {
  const int64_t now = net::Reactor::monotonic_ns();
  uint32_t synced = 0;
  uint64_t resyncs = 0;
  if (md_feed_ != nullptr) {
    for (const uint32_t id : md_feed_->ids) {
      if (const UsdmDepthEntry* e = depth_entry(*md_feed_, id)) {
        synced += e->sync.state() == binance::DepthState::Synced ? 1 : 0;
        resyncs += e->sync.resync_count();
      }
    }
  }
  status_.books_synced = synced;
  status_.resyncs = static_cast<int64_t>(resyncs);
  status_.rate_pauses = static_cast<int64_t>(rate_.penalties);
  status_.clock_offset_ms = clock_offset_ms();
  status_.replay_runs = static_cast<int64_t>(trades_replay_.runs() + funding_replay_.runs());
  latency_.snapshot(clock(), now, status_);
  status_block_.publish(status_);
  publish_rate_status(rate_.snapshot(now, orders_sent()));
}

VenueStatus BinanceUsdmVenue::read_status() const noexcept { return status_block_.read(); }

}  // namespace quovix::venues::binance_usdm
