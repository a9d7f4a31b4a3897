// The one-second tick: the books' watch step, the venue clock kept fresh, the status
// block, the recorders and the next tick.

#include <cstdint>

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
  publish_status();
  flush_recorders();
  arm_tick();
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
  latency_.snapshot(clock(), now, status_);
  status_block_.publish(status_);
  publish_rate_status(rate_.snapshot(now, 0));
}

}  // namespace quovix::venues::coinbase
