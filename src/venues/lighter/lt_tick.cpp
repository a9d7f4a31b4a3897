// The one-second tick: the books' snapshot watchdog and resubscriptions, the nonce pool,
// the venue's {"type":"ping"} on every link that is up, the reconcile's time-outs, the
// status block, the recorders and the next tick.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>

#include "lt_guard_side.hpp"
#include "lt_links.hpp"
#include "lt_order_side.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/links/ping_pace.hpp"
#include "venues/lighter/lighter_md_feed.hpp"
#include "venues/lighter/lighter_venue.hpp"

namespace quovix::venues::lighter {
namespace {

constexpr int64_t kLtTickNs = 1'000'000'000;
constexpr std::size_t kLtPoolTarget = 256;
constexpr std::size_t kLtPoolStep = 16;
constexpr std::string_view kLtPing = R"({"type":"ping"})";
constexpr int64_t kLtDayMs = 86'400'000;

}  // namespace

void LighterVenue::tick(int64_t now) {
  if (connected_ == 0) return;
  if (md_ != nullptr) md_->tick(now);
  // At most 16 new nonces a tick: k*G is the signer's dearest step.
  if (private_side_ && signer_.nonce_pool_size() < kLtPoolTarget) {
    try {
      (void)signer_.refill_nonce_pool(
          std::min(signer_.nonce_pool_size() + kLtPoolStep, kLtPoolTarget));
    } catch (const std::exception&) {
      // no memory for the pool: signatures draw their nonce inline until the next tick
    }
  }
  send_pings(now);
  GuardSide::tick(*this, now);
  watch_nonce_floor();
  publish_status();
  flush_recorders();
  arm_tick();
}

void LighterVenue::arm_tick() noexcept {
  arm_venue_timer(reactor_, tick_timer_, alive_, config_.name, kLtTickNs,
                  [this](int64_t now) { tick(now); });
}

// The venue closes a connection that sent nothing for 2 minutes; only a link that is up
// gets one, a link in back-off or still connecting has no session to carry it.
void LighterVenue::send_pings(int64_t now) noexcept {
  if (!ping_due(last_ping_ns_, now, config_.ping_interval_ms)) return;
  if (links_ && links_->md.up()) (void)send_md(kLtPing.data(), kLtPing.size());
  if (links_ && links_->priv.up()) (void)send_private(kLtPing.data(), kLtPing.size());
  if (links_ && links_->trade.up()) (void)send_trade(kLtPing.data(), kLtPing.size());
}

void LighterVenue::publish_status() noexcept {
  const int64_t now = monotonic_ns();
  status_.dropped = 0;
  status_.malformed = 0;
  status_.reconnects = 0;
  if (md_ != nullptr) {
    const LighterMdCounters& c = md_->counters();
    status_.books_synced = md_->books_synced();
    status_.resyncs = static_cast<int64_t>(md_->resyncs());
    status_.dropped = static_cast<int64_t>(c.ring_full);
    status_.md_msgs = static_cast<int64_t>(c.messages);
    status_.malformed = static_cast<int64_t>(c.malformed);
    status_.last_md_ns = c.last_message_ns;
    status_.md_state = md_->link_status();
    status_.reconnects = static_cast<int64_t>(c.reconnects);
  }
  status_.books_subscribed = static_cast<uint32_t>(subscribed_.size());
  status_.send_failures = static_cast<int64_t>(md_send_failures());
  status_.swept = static_cast<int64_t>(reconcile_.shadows_dropped());
  status_.shadows = static_cast<int64_t>(shadows_.size());
  status_.order_events = static_cast<int64_t>(trade_counters_.events_published);
  status_.dropped += static_cast<int64_t>(trade_counters_.events_dropped);
  status_.rest_replies = static_cast<int64_t>(rest_replies_);
  status_.rest_errors = static_cast<int64_t>(rest_failures_);
  GuardSide::stage_status(*this);
  latency_.snapshot(clock(), now, status_);
  status_block_.publish(status_);
  RateStatus rate = rate_.snapshot(now, order_side_->counters.commands);
  // The venue's own day budget is the volume quota its last sendtx reply gave.
  if (volume_quota_ >= 0) {
    rate.orders_1d = RateWindowStatus{kLtDayMs, 0, volume_quota_,
                                      std::max<int64_t>(0, volume_quota_ - config_.quota_reserve)};
  }
  publish_rate_status(rate);
}

}  // namespace quovix::venues::lighter
