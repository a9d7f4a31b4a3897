// The one-second tick: the books' watchdog, the venue's {"method":"ping"} on the md
// connection, the status block, the recorders and the next tick.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "hl_links.hpp"
#include "quovix/venues/hyperliquid/hl_md_feed.hpp"
#include "quovix/venues/hyperliquid/hyperliquid_venue.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr int64_t kHtNsPerMs = 1'000'000;
constexpr int64_t kHtTickNs = 1'000'000'000;
constexpr int64_t kHtDayMs = 86'400'000;
constexpr std::string_view kHtPing = R"({"method":"ping"})";

}  // namespace

void HyperliquidVenue::tick(int64_t now) {
  if (connected_ == 0) return;
  if (md_ != nullptr) md_->books().tick(now);
  send_pings(now);
  publish_status();
  flush_recorders();
  arm_tick();
}

void HyperliquidVenue::arm_tick() noexcept {
  arm_venue_timer(reactor_, tick_timer_, alive_, config_.name, kHtTickNs,
                  [this](int64_t now) { tick(now); });
}

// The venue closes a connection that sent nothing for 60 s; only a link that is up gets one.
void HyperliquidVenue::send_pings(int64_t now) noexcept {
  if (now - last_ping_ns_ < static_cast<int64_t>(config_.ping_interval_ms) * kHtNsPerMs) return;
  last_ping_ns_ = now;
  if (!links_ || !links_->md.up()) return;
  (void)send_md(kHtPing.data(), kHtPing.size());
}

void HyperliquidVenue::publish_status() noexcept {
  const int64_t now = monotonic_ns();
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
  stage_trading_status();
  latency_.snapshot(clock(), now, status_);
  status_block_.publish(status_);
  RateStatus rate = rate_.snapshot(now, 0);
  // The address budget is the venue's day window: what userRateLimit last said.
  if (budget_.known) {
    rate.orders_1d = RateWindowStatus{kHtDayMs, budget_.used, budget_.limit,
                                      std::max<int64_t>(0, budget_.limit - config_.address_reserve)};
  }
  publish_rate_status(rate);
}

}  // namespace quovix::venues::hyperliquid
