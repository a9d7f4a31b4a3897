#pragma once
// The status block both Coinbase venues publish: the feed's book counters, the md
// channel's, REST's and order entry's counters and the latency summaries, then the rate
// block. Private to the venues' tick files; V befriends CoinbaseStatusFill<V>.

#include <cstdint>

#include "quovix/venues/status/venue_status.hpp"

namespace quovix::venues::coinbase {

template <class V>
struct CoinbaseStatusFill {
  // dropped(counters) is the feed's count of dropped events as the venue reads it; extra(s)
  // writes the venue's own fields before the block goes out.
  template <class Dropped, class Extra>
  static void publish(V& v, Dropped&& dropped, Extra&& extra) noexcept {
    const int64_t now = v.monotonic_ns();
    VenueStatus& s = v.status_;
    if (v.feed_ != nullptr) {
      const auto& c = v.feed_->counters();
      s.books_synced = v.feed_->books_synced();
      s.resyncs = v.feed_->resyncs();
      s.dropped = static_cast<int64_t>(dropped(c));
      s.malformed = static_cast<int64_t>(c.malformed);
    } else {
      s.books_synced = 0;
      s.resyncs = 0;
      s.dropped = 0;
      s.malformed = 0;
    }
    s.books_subscribed = static_cast<uint32_t>(v.instrument_ids_.size());
    s.md_msgs = static_cast<int64_t>(v.md_frames_);
    s.reconnects = static_cast<int64_t>(v.md_backoffs_);
    s.last_md_ns = v.last_md_ns_;
    s.send_failures = static_cast<int64_t>(v.md_send_failures());
    s.rest_replies = static_cast<int64_t>(v.rest_replies_);
    s.rest_errors = static_cast<int64_t>(v.rest_errors_);
    s.rate_pauses = static_cast<int64_t>(v.rate_.penalties);
    s.clock_offset_ms = v.clock_offset_ms();
    s.orders = static_cast<int64_t>(v.orders_.orders_posted);
    s.cancels = static_cast<int64_t>(v.orders_.cancels_posted);
    s.order_events = static_cast<int64_t>(v.orders_.order_events);
    s.shadows = static_cast<int64_t>(v.shadows_.size());
    s.swept = static_cast<int64_t>(v.reconcile_.shadows_dropped());
    s.refused = static_cast<int64_t>(v.table_latch_.refused);
    extra(s);
    v.latency_.snapshot(v.clock(), now, s);
    v.status_block_.publish(s);
    v.publish_rate_status(v.rate_.snapshot(now, 0));
  }
};

}  // namespace quovix::venues::coinbase
