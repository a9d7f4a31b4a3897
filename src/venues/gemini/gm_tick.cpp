// The one-second tick: the books' watch step, the venue's {"id":"ping","method":"ping"}
// on the md connection, the clock offset kept fresh, the key's floor file watched, the
// status block, the recorders and the next tick.

#include <atomic>
#include <cstdint>
#include <exception>
#include <string_view>

#include "gm_links.hpp"
#include "quovix/venues/orders/trading_stops.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/gm_md_feed.hpp"
#include "venues/gemini/order_requests.hpp"

namespace quovix::venues::gemini {
namespace {

constexpr int64_t kGtNsPerMs = 1'000'000;
constexpr int64_t kGtTickNs = 1'000'000'000;
// The clock offset is measured again after half an hour.
constexpr int64_t kGtClockRefreshNs = 1'800'000'000'000;
constexpr std::string_view kGtPing = "ping";

}  // namespace

void GeminiVenue::tick(int64_t now) {
  if (connected_ == 0) return;
  if (feed_ != nullptr) feed_->books().tick(now);
  if (now - ping_mark_ns_ >= static_cast<int64_t>(config_.ping_interval_ms) * kGtNsPerMs) {
    ping_mark_ns_ = now;
    if (links_ && links_->md.up()) {
      char text[kRequestBytes];
      const std::size_t n = write_method_request(kGtPing, kGtPing, text, sizeof text);
      if (n != 0) (void)send_md(text, n);
    }
    // ---- guard: the order connection answers its own ping ----
    if (order_up()) {
      char text[kRequestBytes];
      const std::size_t n = write_method_request(kGtPing, kGtPing, text, sizeof text);
      if (n != 0) (void)send_order_text(text, n);
    }
    // ---- end guard ----
  }
  if (clock_offset_at_ns_ == 0 || now - clock_offset_at_ns_ >= kGtClockRefreshNs) {
    request_server_time();
  }
  tick_guard(now);  // guard
  watch_nonce_floor();
  publish_status();
  flush_recorders();
  arm_tick();
}

// The key's floor file cut or replaced under the session: other processes no longer see
// this one's nonces. The word goes on above every nonce this process can have sent (never
// more than kAheadS ahead of the venue clock), so the kill switch still signs one, and the
// venue stops through the kill road.
void GeminiVenue::watch_nonce_floor() noexcept {
  if (!nonce_floor_ || !nonce_floor_->lost(config_.name)) return;
  const int64_t now_s = nonces_.venue_now_ms().venue_ms / 1000 + NonceClock::kAheadS;
  const int64_t seat = nonce_floor_->held() > now_s ? nonce_floor_->held() : now_s;
  const std::atomic_ref<int64_t> word(*nonce_floor_->word());
  int64_t last = word.load(std::memory_order_relaxed);
  while ((last >= NonceClock::kLastCeiling || last < seat) &&
         !word.compare_exchange_weak(last, seat, std::memory_order_relaxed)) {
  }
  stop_venue_fatal({fatal_latch_, event_writer_, venue_id_, config_.name}, fatal_, "key floor",
                   nonce_floor_->path());
}

void GeminiVenue::arm_tick() noexcept {
  arm_venue_timer(reactor_, tick_timer_, alive_, config_.name, kGtTickNs,
                  [this](int64_t now) { tick(now); });
}

void GeminiVenue::publish_status() noexcept {
  const int64_t now = monotonic_ns();
  if (feed_ != nullptr) {
    status_.books_synced = feed_->books().synced();
    status_.resyncs = feed_->books().resyncs();
    status_.dropped = static_cast<int64_t>(feed_->counters().ring_full);
  } else {
    status_.books_synced = 0;
    status_.resyncs = 0;
    status_.dropped = 0;
  }
  status_.books_subscribed = static_cast<uint32_t>(instrument_ids_.size());
  status_.md_msgs = static_cast<int64_t>(md_frames_);
  status_.malformed = static_cast<int64_t>(md_malformed_);
  status_.reconnects = static_cast<int64_t>(md_backoffs_);
  status_.last_md_ns = last_md_ns_;
  status_.send_failures = static_cast<int64_t>(md_send_failures());
  status_.rest_replies = static_cast<int64_t>(rest_replies_);
  status_.rest_errors = static_cast<int64_t>(rest_errors_);
  status_.rate_pauses = static_cast<int64_t>(rate_.penalties);
  status_.clock_offset_ms = nonces_.clock_offset_ms();
  stage_guard_status();  // guard
  stage_order_status();  // order side: what went out and came back
  latency_.snapshot(clock(), now, status_);
  status_block_.publish(status_);
  publish_rate_status(rate_.snapshot(now, 0));
}

// ---- guard: the tick's trading steps and their status figures ----

void GeminiVenue::tick_guard(int64_t now) noexcept {
  try {
    account_tick(now);
  } catch (const std::exception&) {
    // no memory for a round's or a replay's request: the next tick asks again
  }
  if (may_trade()) tick_heartbeat(now);
  tick_order_hold(now);
  tick_nonce_gate(now);
  note_order_table_room(table_latch_, config_.name, shadows_.size());
}

void GeminiVenue::stage_guard_status() noexcept {
  status_.shadows = static_cast<int64_t>(shadows_.size());
  status_.refused = static_cast<int64_t>(table_latch_.refused);
  status_.swept = static_cast<int64_t>(reconcile_.shadows_dropped());
  status_.replay_runs = static_cast<int64_t>(trade_replay_.runs());
}

// ---- end guard ----

}  // namespace quovix::venues::gemini
