// The one-second tick: the books' watchdog, futures.ping on every connection, the venue
// clock, the account's part (reconcile and replay time-outs, the countdown cancel-all, the
// position correction, the order table's room), the status block, the recorders and the
// next tick.

#include <cstdio>
#include <exception>
#include <string_view>

#include "gate_links.hpp"
#include "gate_tick_steps.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/replay/channel_positions.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "venues/gate/gate_md_feed.hpp"

namespace quovix::venues::gate {
namespace {

// The clock is measured again after this long, ns.
constexpr int64_t kTickClockMaxAgeNs = 1'799'999'999'999;
constexpr int64_t kTickNsPerMs = 1'000'000;
// A positions-channel figure is acted on once it and the fills stood this long.
constexpr int64_t kTickPositionSettleNs = 1'000'000'000;

}  // namespace

void GateUsdtVenue::tick(int64_t now) {
  if (connected_ == 0) return;
  if (md_ != nullptr) md_->books().tick(now);
  TickSteps::pings(*this, now);
  if (clock_resync_wanted_ != 0 || now - clock_measured_ns_ > kTickClockMaxAgeNs) {
    request_server_time();
  }
  if (trades_account_) tick_account(now);
  publish_status();
  flush_recorders();
  arm_tick();
}

void GateUsdtVenue::TickSteps::pings(GateUsdtVenue& v, int64_t now) noexcept {
  const bool due =
      now - v.last_ping_ns_ >= static_cast<int64_t>(v.config_.ping_interval_ms) * kTickNsPerMs;
  v.send_pings(now);
  if (!due || !v.links_) return;
  Links& l = *v.links_;
  if (!l.trade.up() && !l.priv.up()) return;
  // The venue answers each connection's own ping: a silent one is found by its watchdog.
  const int n =
      std::snprintf(v.request_, sizeof v.request_, R"({"time":%lld,"channel":"futures.ping"})",
                    static_cast<long long>(v.venue_now_ms() / 1000));
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof v.request_) return;
  const auto len = static_cast<std::size_t>(n);
  if (l.trade.up()) (void)l.trade.send_text(v.request_, len, l.trade_send_failures);
  if (l.priv.up()) (void)l.priv.send_text(v.request_, len, l.private_send_failures);
}

void GateUsdtVenue::publish_status() noexcept {
  const int64_t now = monotonic_ns();
  uint64_t md_dropped = 0;
  if (md_ != nullptr) {
    status_.books_synced = md_->books().synced();
    status_.resyncs = md_->books().resyncs();
    md_dropped = md_->counters().ring_full;
    status_.md_msgs = static_cast<int64_t>(md_->counters().frames);
  }
  // Market-data and account events alike: whatever a full ring refused.
  status_.dropped = static_cast<int64_t>(md_dropped + order_counters_.refused_events);
  status_.books_subscribed = static_cast<uint32_t>(subscribed_.size());
  status_.malformed = static_cast<int64_t>(md_malformed_);
  status_.reconnects = static_cast<int64_t>(md_backoffs_);
  status_.last_md_ns = last_md_ns_;
  const OrderCounters& oc = order_counters_;
  status_.orders = static_cast<int64_t>(oc.orders_sent);
  status_.cancels = static_cast<int64_t>(oc.cancels_sent);
  status_.replaces = static_cast<int64_t>(oc.amends_sent);
  status_.order_events = static_cast<int64_t>(oc.events_emitted);
  // Every connection's refused frames and the order commands that could not go out.
  const uint64_t link_failures = links_ ? links_->md_send_failures + links_->trade_send_failures +
                                              links_->private_send_failures
                                        : 0;
  status_.send_failures = static_cast<int64_t>(link_failures + oc.order_path_failures);
  status_.shadows = static_cast<int64_t>(orders_.size());
  status_.refused = static_cast<int64_t>(table_latch_.refused);
  status_.swept = static_cast<int64_t>(reconcile_.shadows_dropped());
  status_.replay_runs = static_cast<int64_t>(replay_.runs());
  status_.rest_replies = static_cast<int64_t>(rest_replies_);
  status_.rest_errors = static_cast<int64_t>(rest_failures_);
  status_.rate_pauses = static_cast<int64_t>(rate_.penalties);
  status_.clock_offset_ms = clock_offset_ms();
  latency_.snapshot(clock(), now, status_);
  status_block_.publish(status_);
  publish_rate_status(rate_.snapshot(now, orders_sent()));
}

// ---- the tick's account part ----

void GateUsdtVenue::tick_account(int64_t now) noexcept {
  try {
    reconcile_.tick(now);
    replay_.check_timeouts(now);
  } catch (const std::exception&) {
    // no memory for a round's or a replay's request: the next tick asks again
  }
  TickSteps::correct_positions(*this, now);
  send_countdown(now);
  note_order_table_room(table_latch_, config_.name, orders_.size());
}

// The positions channel is the venue's word; the engine is told once the figure has stood
// for a second, and never while a reconcile round or the trade replay brings the fills.
void GateUsdtVenue::TickSteps::correct_positions(GateUsdtVenue& v, int64_t now) noexcept {
  if (!v.config_.position_from_stream || v.event_writer_ == nullptr || v.reconcile_.in_flight() ||
      v.reconcile_.replaying() || v.replay_.running()) {
    return;
  }
  v.order_counters_.events_emitted +=
      correct_channel_positions<&PositionWatch::channel_entry_price>(
          v.positions_, v.subscribed_, *v.event_writer_, v.venue_id_, v.config_.name, v.symbols_,
          now, kTickPositionSettleNs);
}

}  // namespace quovix::venues::gate
