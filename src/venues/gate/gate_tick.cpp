// The one-second tick and the status block.

#include "gate_links.hpp"
#include "gate_tick_steps.hpp"
#include "quovix/venues/gate/gate_md_feed.hpp"

namespace quovix::venues::gate {
namespace {

// The clock is measured again after this long, ns.
constexpr int64_t kTickClockMaxAgeNs = 1'799'999'999'999;

}  // namespace

void GateUsdtVenue::tick(int64_t now) {
  if (connected_ == 0) return;
  if (md_ != nullptr) md_->books().tick(now);
  send_pings(now);
  if (clock_resync_wanted_ != 0 || now - clock_measured_ns_ > kTickClockMaxAgeNs) {
    request_server_time();
  }
  publish_status();
  tick_account(now);
  flush_recorders();
  arm_tick();
}

void GateUsdtVenue::publish_status() noexcept {
  if (md_ != nullptr) {
    status_.books_synced = md_->books().synced();
    status_.resyncs = md_->books().resyncs();
    status_.dropped = static_cast<int64_t>(md_->counters().ring_full);
    status_.md_msgs = static_cast<int64_t>(md_->counters().frames);
  }
  status_.books_subscribed = static_cast<uint32_t>(subscribed_.size());
  status_.malformed = static_cast<int64_t>(md_malformed_);
  status_.reconnects = static_cast<int64_t>(md_backoffs_);
  status_.last_md_ns = last_md_ns_;
  status_.send_failures = static_cast<int64_t>(md_send_failures());
  status_.rest_replies = static_cast<int64_t>(rest_replies_);
  status_.rest_errors = static_cast<int64_t>(rest_failures_);
  status_.clock_offset_ms = clock_offset_ms();
  latency_.snapshot(clock(), monotonic_ns(), status_);
  status_block_.publish(status_);
}

void GateUsdtVenue::tick_account(int64_t) noexcept {}

}  // namespace quovix::venues::gate
