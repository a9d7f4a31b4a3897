// The one-second tick: the books' snapshot watchdog and resubscriptions, the nonce pool,
// the venue's {"type":"ping"} on every link that is up, the reconcile's time-outs, the
// status block, the recorders and the next tick.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>

#include "lt_links.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/lighter/lighter_md_feed.hpp"
#include "quovix/venues/lighter/lighter_venue.hpp"

namespace quovix::venues::lighter {
namespace {

constexpr int64_t kLtNsPerMs = 1'000'000;
constexpr int64_t kLtTickNs = 1'000'000'000;
constexpr std::size_t kLtPoolTarget = 256;
constexpr std::size_t kLtPoolStep = 16;
constexpr std::string_view kLtPing = R"({"type":"ping"})";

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
  try {
    reconcile_.tick(now);
  } catch (const std::exception&) {
    // no memory for a round's request: the next tick asks again
  }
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
  if (now - last_ping_ns_ < static_cast<int64_t>(config_.ping_interval_ms) * kLtNsPerMs) return;
  last_ping_ns_ = now;
  if (links_ && links_->md.up()) (void)send_md(kLtPing.data(), kLtPing.size());
}

void LighterVenue::publish_status() noexcept {
  const int64_t now = monotonic_ns();
  status_.dropped = 0;
  if (md_ != nullptr) {
    const LighterMdCounters& c = md_->counters();
    status_.books_synced = md_->books_synced();
    status_.resyncs = static_cast<int64_t>(md_->resyncs());
    status_.dropped = static_cast<int64_t>(c.ring_full);
    status_.md_msgs = static_cast<int64_t>(c.messages);
    status_.md_state = md_->link_status();
  }
  status_.books_subscribed = static_cast<uint32_t>(subscribed_.size());
  status_.malformed = static_cast<int64_t>(md_malformed_);
  status_.reconnects = md_ != nullptr ? static_cast<int64_t>(md_->counters().reconnects) : 0;
  status_.last_md_ns = last_md_ns_;
  status_.send_failures = static_cast<int64_t>(md_send_failures());
  status_.swept = static_cast<int64_t>(reconcile_.shadows_dropped());
  status_.order_events = static_cast<int64_t>(orders_refused_);
  status_.dropped += static_cast<int64_t>(events_dropped_);
  latency_.snapshot(clock(), now, status_);
  status_block_.publish(status_);
  publish_rate_status(rate_.snapshot(now, 0));
}

}  // namespace quovix::venues::lighter
