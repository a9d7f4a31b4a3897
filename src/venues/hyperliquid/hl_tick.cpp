// The one-second tick: the books' watchdog, the venue's {"method":"ping"} on every link
// that is up, the address budget's refresh, the posts given up, the reconcile and replay
// time-outs, the scheduleCancel, the latency report, the status block, the recorders and
// the next tick.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "hl_guard_side.hpp"
#include "hl_links.hpp"
#include "hl_order_side.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/links/ping_pace.hpp"
#include "quovix/venues/status/latency_samples.hpp"
#include "venues/hyperliquid/hl_md_feed.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr int64_t kHtNsPerS = 1'000'000'000;
constexpr int64_t kHtTickNs = 1'000'000'000;
constexpr int64_t kHtDayMs = 86'400'000;
constexpr std::string_view kHtPing = R"({"method":"ping"})";

bool ht_up(uint8_t link) noexcept { return link == kLinkLive || link == kLinkStale; }

}  // namespace

void HyperliquidVenue::tick(int64_t now) {
  if (connected_ == 0) return;
  if (md_ != nullptr) md_->books().tick(now);
  send_pings(now);
  if (!config_.dry_run && key_ != nullptr &&
      now - last_budget_ns_ >= config_.rate_limit_refresh_s * kHtNsPerS) {
    last_budget_ns_ = now;
    refresh_rate_limit();
  }
  GuardSide::expire_posts(*this, now);
  note_order_table_room(order_side_->table_latch, config_.name, shadows_.size());
  try {
    reconcile_.tick(now);
    replay_.check_timeouts(now);
  } catch (const std::exception&) {
    // no memory for a round's or a replay's request: the next tick asks again
  }
  GuardSide::tick_schedule(*this, now);
  GuardSide::report_latency(*this, now);
  publish_status();
  flush_recorders();
  arm_tick();
}

void HyperliquidVenue::arm_tick() noexcept {
  arm_venue_timer(reactor_, tick_timer_, alive_, config_.name, kHtTickNs,
                  [this](int64_t now) { tick(now); });
}

// The venue closes a connection that sent nothing for 60 s; only a link that is up gets
// one, a link in back-off or still connecting has no session to carry it.
void HyperliquidVenue::send_pings(int64_t now) noexcept {
  if (!ping_due(last_ping_ns_, now, config_.ping_interval_ms)) return;
  if (ht_up(md_link_)) (void)send_md(kHtPing.data(), kHtPing.size());
  if (ht_up(private_link_)) (void)GuardSide::send_private(*this, kHtPing.data(), kHtPing.size());
  if (ht_up(trade_link_)) (void)send_trade(kHtPing.data(), kHtPing.size());
}

bool HyperliquidVenue::GuardSide::send_private(HyperliquidVenue& v, const char* data,
                                               std::size_t len) noexcept {
  if (v.private_sends_ != nullptr) {
    try {
      v.private_sends_->emplace_back(data, len);
    } catch (const std::exception&) {
      // a test's record only
    }
  }
  if (!v.links_) return false;
  return v.links_->priv.send_text(data, len, v.links_->private_send_failures);
}

// The entries of a post given up get no event here: the reconcile asked settles them.
void HyperliquidVenue::GuardSide::expire_posts(HyperliquidVenue& v, int64_t now) noexcept {
  uint32_t freed = 0;
  for (uint32_t i = 0; i < kPostSlots; ++i) {
    Pending& p = v.posts_[i];
    if (p.post_id == 0 || now - p.sent_ns < kGuardPostTimeoutNs) continue;
    QUOVIX_LOG_WARN("{}: post {} unanswered after {} s", v.config_.name, p.post_id,
                    kGuardPostTimeoutNs / kHtNsPerS);
    p = Pending{};
    ++freed;
  }
  if (freed == 0) return;
  v.guard_side_->counters.posts_expired += freed;
  v.ask_reconcile();
}

void HyperliquidVenue::GuardSide::report_latency(HyperliquidVenue& v, int64_t now) noexcept {
  const int64_t every_s = v.config_.latency_log_s;
  if (every_s <= 0 || now - v.last_latency_ns_ < every_s * kHtNsPerS) return;
  v.last_latency_ns_ = now;
  GuardSide& g = *v.guard_side_;
  std::vector<int64_t>& rt = g.round_trips;
  std::vector<int64_t>& lag = g.open_lags;
  if (rt.empty() && lag.empty()) return;
  const int64_t rt50 = latency_percentile(rt, 50);
  const int64_t rt90 = latency_percentile(rt, 90);
  const int64_t lag50 = latency_percentile(lag, 50);
  const int64_t lag90 = latency_percentile(lag, 90);
  const AddressBudget& b = v.budget_;
  QUOVIX_LOG_INFO(
      "{}: latency: post reply {} sample(s) p50 {} p90 {} max {} ms; order open (block time - "
      "send) {} sample(s) p50 {} p90 {} max {} ms; budget {} of {}",
      v.config_.name, rt.size(), rt50, rt90, latency_max(rt), lag.size(), lag50, lag90,
      latency_max(lag), b.known ? b.used : 0, b.known ? b.limit : 0);
  ++g.counters.latency_reports;
  rt.clear();
  lag.clear();
}

void HyperliquidVenue::publish_status() noexcept {
  const int64_t now = monotonic_ns();
  status_.dropped = 0;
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
    rate.orders_1d =
        RateWindowStatus{kHtDayMs, budget_.used, budget_.limit,
                         std::max<int64_t>(0, budget_.limit - config_.address_reserve)};
  }
  publish_rate_status(rate);
}

}  // namespace quovix::venues::hyperliquid
