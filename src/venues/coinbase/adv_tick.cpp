// The one-second tick: the books' watch step, the venue clock kept fresh, the reconcile
// rounds, the replay's time-outs and the fill fetches that came due, the status block, the
// recorders and the next tick.

#include <cstdint>
#include <exception>
#include <vector>

#include "adv_links.hpp"
#include "quovix/venues/coinbase/advanced_md_feed.hpp"
#include "quovix/venues/coinbase/advanced_venue.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr int64_t kAtTickNs = 1'000'000'000;
// The venue clock is measured again once half an hour has passed.
constexpr int64_t kAtClockRefreshNs = 1'799'999'999'999;

}  // namespace

void CoinbaseAdvancedVenue::tick(int64_t now) {
  if (connected_ == 0) return;
  if (feed_ != nullptr) feed_->tick(now);
  if (time_sync_wanted_ != 0 || now - clock_offset_at_ns_ > kAtClockRefreshNs) {
    request_server_time();
  }
  reconcile_.tick(now);
  if (may_trade()) {
    replay_.check_timeouts(now);
    fetch_due_fills(now);
  }
  note_order_table_room(table_latch_, config_.name, shadows_.size());
  publish_status();
  flush_recorders();
  arm_tick();
}

// The fetches a refused request or a short read put off; collected first, since a fetch
// may drop its shadow.
void CoinbaseAdvancedVenue::fetch_due_fills(int64_t now) noexcept {
  std::vector<uint64_t>& due = id_scratch_;
  due.clear();
  try {
    shadows_.for_each([&due, now](const AdvShadow& s) {
      if (s.fills_retry_at != 0 && now >= s.fills_retry_at && s.fills_in_flight == 0) {
        due.push_back(s.key);
      }
    });
  } catch (const std::exception&) {
    // No memory for the whole list: the ones collected go now, the rest next tick.
  }
  for (const uint64_t id : due) fetch_fills(id);
}

void CoinbaseAdvancedVenue::arm_tick() noexcept {
  arm_venue_timer(reactor_, tick_timer_, alive_, config_.name, kAtTickNs,
                  [this](int64_t now) { tick(now); });
}

void CoinbaseAdvancedVenue::publish_status() noexcept {
  const int64_t now = monotonic_ns();
  if (feed_ != nullptr) {
    const AdvFeedCounters& c = feed_->counters();
    status_.books_synced = feed_->books_synced();
    status_.resyncs = feed_->resyncs();
    status_.dropped = static_cast<int64_t>(c.ring_full + c.dropped);
    status_.malformed = static_cast<int64_t>(c.malformed);
  } else {
    status_.books_synced = 0;
    status_.resyncs = 0;
    status_.dropped = 0;
    status_.malformed = 0;
  }
  status_.books_subscribed = static_cast<uint32_t>(instrument_ids_.size());
  status_.md_msgs = static_cast<int64_t>(md_frames_);
  status_.reconnects = static_cast<int64_t>(md_backoffs_);
  status_.last_md_ns = last_md_ns_;
  status_.send_failures = static_cast<int64_t>(md_send_failures());
  status_.rest_replies = static_cast<int64_t>(rest_replies_);
  status_.rest_errors = static_cast<int64_t>(rest_errors_);
  status_.rate_pauses = static_cast<int64_t>(rate_.penalties);
  status_.clock_offset_ms = clock_offset_ms();
  status_.orders = static_cast<int64_t>(orders_.orders_posted);
  status_.cancels = static_cast<int64_t>(orders_.cancels_posted);
  status_.order_events = static_cast<int64_t>(orders_.order_events);
  status_.shadows = static_cast<int64_t>(shadows_.size());
  status_.swept = static_cast<int64_t>(reconcile_.shadows_dropped());
  status_.refused = static_cast<int64_t>(table_latch_.refused);
  latency_.snapshot(clock(), now, status_);
  status_block_.publish(status_);
  publish_rate_status(rate_.snapshot(now, 0));
}

}  // namespace quovix::venues::coinbase
