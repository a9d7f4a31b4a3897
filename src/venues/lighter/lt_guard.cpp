// The tick's trading steps: the account channel's token renewal, the transactions the venue
// never answered, the order watch (orders the account stream never showed, ends whose fills
// never came), the reconcile they ask for, the scheduled CancelAll that the venue runs
// unless it is refreshed (its dead man's switch) with disconnect's abort of it, and the
// latency log. Venue thread only; the tick allocates only the refresh's texts.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lt_guard_side.hpp"
#include "lt_links.hpp"
#include "lt_order_side.hpp"
#include "lt_private_side.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/orders/dead_man_guard.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/status/latency_samples.hpp"
#include "venues/lighter/refusal_class.hpp"
#include "venues/lighter/tx_writers.hpp"
#include "venues/lighter/ws_messages.hpp"

namespace quovix::venues::lighter {
namespace {

constexpr int64_t kLgNsPerMs = 1'000'000;
constexpr int64_t kLgNsPerS = 1'000'000'000;
// 90 % of the token's lifetime, per second of it.
constexpr int64_t kLgRenewNsPerTtlS = 900'000'000;
constexpr uint8_t kLgTxCancelAll = 16;
constexpr uint8_t kLgScheduleAt = 1;
constexpr uint8_t kLgScheduleAbort = 2;
constexpr std::string_view kLgAbort = "aborting the scheduled cancel";
// Three retries of a throttled abort, 400 ms apart without a Retry-After, 10 s in all.
constexpr BlockingLimits kLgAbortLimits{3, 400, 10'000, nullptr};
constexpr uint32_t kLgAbortSlackMs = 5000;
constexpr uint64_t kLgAbortBodyLimit = 16'777'216;
constexpr std::size_t kLgAbortPreview = 160;

struct LgDecimal {
  char text[kDecimal8MaxChars];
  std::size_t size;
  explicit LgDecimal(int64_t v) noexcept : size(format_decimal8(v, text)) {}
  std::string_view view() const noexcept { return {text, size}; }
};

int64_t lg_times(int64_t a, int64_t b) noexcept {
  int64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? INT64_MAX : r;
}

}  // namespace

void LighterVenue::GuardSide::on_construct(LighterVenue& v) {
  GuardSide& g = *v.guard_side_;
  g.silent.reserve(OrderShadowTable::kSlots);
  g.ended.reserve(OrderShadowTable::kSlots);
}

void LighterVenue::GuardSide::tick(LighterVenue& v, int64_t now) noexcept {
  renew_auth(v, now);
  const uint32_t freed = expire_transactions(v, now);
  const bool watched = watch_orders(v, now);
  if (freed != 0 || watched) v.ask_reconcile(kReconcileOrdinary);
  try {
    v.reconcile_.tick(now);
  } catch (const std::exception&) {
    // no memory for a round's request: the next tick asks again
  }
  tick_schedule(v, now);
  log_latency(v, now);
  note_order_table_room(v.order_side_->table_latch, v.config_.name, v.shadows_.size());
}

void LighterVenue::GuardSide::stage_status(LighterVenue& v) noexcept {
  OrderSide::stage_status(v);
  const PrivateSide::Counters& c = v.private_stream_->counters;
  v.status_.replayed_fills = static_cast<int64_t>(c.fills_replayed);
  v.status_.malformed += static_cast<int64_t>(c.malformed);
  v.status_.user_state = v.private_link_ == kLinkStale ? kLinkLive : v.private_link_;
  if (v.links_) v.status_.send_failures += static_cast<int64_t>(v.links_->private_send_failures);
}

// ---- the account channel's token ----

// A session subscribes once with its token; a new token needs a new session.
void LighterVenue::GuardSide::renew_auth(LighterVenue& v, int64_t now) noexcept {
  if (!v.private_side_ || !v.links_ || !v.links_->priv.exists() || v.config_.auth_ttl_s <= 0) {
    return;
  }
  if (now - v.private_started_ns_ < lg_times(v.config_.auth_ttl_s, kLgRenewNsPerTtlS)) return;
  GuardSide& g = *v.guard_side_;
  ++g.counters.auth_renewals;
  QUOVIX_LOG_INFO("{}: renewing the account channel's auth token", v.config_.name);
  v.drop_auth_token();
  v.private_started_ns_ = now;
  Links& l = *v.links_;
  // The stop reports the loss to the handler, so the engine hears of it.
  l.priv.stop();
  if (v.reactor_ == nullptr) return;
  try {
    rebuild_link(l.priv, *v.reactor_, lighter_connection_options(v.config_, true),
                 l.private_handler);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: the account channel could not be restarted: {}", v.config_.name,
                     e.what());
    return;
  }
  l.priv.start();
}

// ---- transactions and orders ----

// The entries of a transaction given up get no event here: the round asked settles them.
uint32_t LighterVenue::GuardSide::expire_transactions(LighterVenue& v, int64_t now) noexcept {
  uint32_t freed = 0;
  for (std::size_t i = 0; i < kPendingSlots; ++i) {
    Pending& p = v.pending_[i];
    if (p.request_id == 0 || now - p.sent_at < kGuardTxTimeoutNs) continue;
    QUOVIX_LOG_WARN("{}: transaction {} unanswered after {} s", v.config_.name, p.request_id,
                    kGuardTxTimeoutNs / kLgNsPerS);
    p = Pending{};
    ++freed;
  }
  v.guard_side_->counters.txs_unanswered += freed;
  return freed;
}

bool LighterVenue::GuardSide::watch_orders(LighterVenue& v, int64_t now) noexcept {
  GuardSide& g = *v.guard_side_;
  const int64_t wait_ns = lg_times(v.config_.terminal_wait_ms, kLgNsPerMs);
  g.silent.clear();
  g.ended.clear();
  // Acted on after the walk: finishing an order erases it, which moves others in the table.
  v.shadows_.for_each([&](const OrderShadow& s) {
    if (s.end_state != kEndLive) {
      if (now - s.end_seen_at >= wait_ns) g.ended.push_back(s.key);
      return;
    }
    if (s.seen == 0 && s.accepted_at > 0 && s.silent_warned == 0 &&
        now - s.accepted_at >= kGuardSilentNs) {
      g.silent.push_back(s.key);
    }
  });
  for (const uint64_t id : g.silent) {
    OrderShadow* s = v.shadows_.find(id);
    if (s == nullptr) continue;
    s->silent_warned = 1;
    ++g.counters.silent_orders;
    QUOVIX_LOG_WARN("{}: order {} accepted but not on the account stream after {} s",
                    v.config_.name, id, kGuardSilentNs / kLgNsPerS);
  }
  for (const uint64_t id : g.ended) {
    OrderShadow* s = v.shadows_.find(id);
    if (s == nullptr) continue;
    ++g.counters.ends_forced;
    QUOVIX_LOG_WARN("{}: order {} ended with {} filled but only {} came as fills", v.config_.name,
                    id, LgDecimal(s->venue_filled_at_end).view(),
                    LgDecimal(s->booked_fills).view());
    v.finish_order(id, *s);
  }
  return !g.silent.empty() || !g.ended.empty();
}

// ---- the scheduled cancel ----

void LighterVenue::GuardSide::tick_schedule(LighterVenue& v, int64_t now) noexcept {
  Schedule& s = v.guard_side_->schedule;
  const int64_t window_ms = v.dms_window_ms_;
  if (!v.private_side_ || window_ms <= 0) return;
  const bool due = s.last_sent_ns == 0 || now - s.last_sent_ns >= v.dms_refresh_ns_;
  if (due && s.first_try_ns == 0) s.first_try_ns = now != 0 ? now : 1;
  // Measured from the send of the refresh the venue confirmed (its own clock started no
  // earlier than that), else from the first send, else from the first try. Refused for good,
  // the switch is as absent as one never answered. Once lost a new order would rest
  // unguarded until the kill.
  const int64_t first_sent =
      s.given_up != 0 && s.first_sent_ns == 0 ? s.first_try_ns : s.first_sent_ns;
  bool fired = s.fired != 0;
  const bool lost = lapse_dead_man_guard(
      {v.fatal_report_, v.event_writer_, v.venue_id_, v.config_.name}, "the scheduled cancel",
      fired, s.first_try_ns, first_sent, s.confirmed_ns, window_ms, now, v.fatal_, [&v, window_ms] {
        QUOVIX_LOG_ERROR(
            "{}: the scheduled cancel was not refreshed within {} ms; the venue has cancelled "
            "the account's orders: killing this venue",
            v.config_.name, window_ms);
      });
  s.fired = fired ? 1 : 0;
  if (lost) return;
  if (due && s.given_up == 0) send_schedule_cancel(v);
}

void LighterVenue::GuardSide::send_schedule_cancel(LighterVenue& v) noexcept {
  GuardSide& g = *v.guard_side_;
  Schedule& s = g.schedule;
  const bool ws = v.config_.ws_orders;
  if (ws && !v.trade_up()) return;
  const int64_t wall = v.wall_ms();
  if (!v.private_side_ || v.next_nonce() < 0) return;
  std::string tx;
  try {
    tx = v.make_cancel_all_tx(kLgScheduleAt, wall + v.dms_window_ms_, false);
  } catch (const std::exception&) {
    tx.clear();
  }
  if (tx.empty()) {
    ++g.counters.refresh_build_failures;  // tried again next tick
    return;
  }
  const uint32_t generation = ++s.generation;
  s.required = 1;
  s.confirmations = 0;
  int64_t send_ns = v.monotonic_ns();
  if (send_ns == 0) send_ns = 1;
  s.latest_send_ns = send_ns;
  const uint64_t request_id = v.take_request_id();
  if (ws && v.trade_up()) {
    char frame[kTradeFrameCapacity];
    const std::string_view text = write_sendtx_frame(frame, request_id, kLgTxCancelAll, tx);
    if (!text.empty() && v.send_trade(text.data(), text.size())) {
      Pending& p = OrderSide::claim_pending(v, request_id);
      p.sent_at = send_ns;
      p.scheduled_cancel = 1;
      p.schedule_generation = generation;
      s.last_sent_ns = send_ns;
      if (s.first_sent_ns == 0) s.first_sent_ns = send_ns;
      s.sent = 1;
      ++g.counters.refreshes_sent;
      return;
    }
  }
  if (!v.has_rest_road()) return;
  bool queued = false;
  try {
    queued = v.send_rest(
        "POST", kSendTxTarget, kFormContentType, sendtx_form_body(kLgTxCancelAll, tx),
        [&v, alive = std::weak_ptr<int>(v.alive_), generation](const net::HttpResponse& r) {
          if (alive.expired() || r.error == net::NetError::canceled) return;
          ++v.rest_replies_;
          if (r.error != net::NetError::none) {
            ++v.rest_failures_;
            return;
          }
          SendTxReply reply;
          ReplyErrorText error;
          if (!parse_sendtx_reply(*v.order_side_->reader, r.body, reply, error)) return;
          if (reply.volume_quota_remaining >= 0) v.volume_quota_ = reply.volume_quota_remaining;
          v.on_schedule_cancel_reply(generation, reply.error == 0, reply.code, reply.message);
        });
  } catch (const std::exception&) {
    queued = false;  // no memory for the request: the next tick tries again
  }
  if (!queued) return;
  s.last_sent_ns = send_ns;
  if (s.first_sent_ns == 0) s.first_sent_ns = send_ns;
  s.sent = 1;
  ++g.counters.refreshes_sent;
}

void LighterVenue::on_schedule_cancel_reply(uint32_t generation, bool accepted, int64_t code,
                                            std::string_view message) noexcept {
  GuardSide& g = *guard_side_;
  GuardSide::Schedule& s = g.schedule;
  if (!accepted) {
    ++g.counters.refreshes_refused;
    const RefusalClass c = classify_refusal(code, message);
    if (c.refresh_nonce != 0 || c.penalize != 0) {
      QUOVIX_LOG_WARN("{}: the scheduled cancel was refused ({} {}); trying again", config_.name,
                      code, message);
      if (c.refresh_nonce != 0) {
        refresh_nonce();
        // The refresh did not land: the next tick sends another rather than a period later.
        if (generation == s.generation) s.last_sent_ns = 0;
      }
      return;
    }
    const bool first = s.given_up == 0;
    s.given_up = 1;
    if (c.known != 0) {
      // Refused as it stands: the account is unguarded from this answer on, not a window
      // from now.
      char refusal[192];
      const auto n = fmt::format_to_n(refusal, sizeof refusal, "{} {}", code, message);
      bool lost = s.fired != 0;
      refuse_dead_man_guard({fatal_report_, event_writer_, venue_id_, config_.name},
                            "the scheduled cancel", lost,
                            std::string_view(refusal, n.size < sizeof refusal ? n.size
                                                                              : sizeof refusal),
                            fatal_);
      s.fired = lost ? 1 : 0;
      return;
    }
    // An answer the venue does not document: never refreshed again, and lost a window after
    // its first send as one never answered.
    if (first) {
      QUOVIX_LOG_ERROR("{}: the scheduled cancel was refused: {} {}; orders stand unguarded",
                       config_.name, code, message);
    }
    return;
  }
  // A reply of an earlier refresh (or one before a disconnect) says nothing of the latest.
  if (generation != s.generation || s.fired != 0) return;
  if (++s.confirmations < s.required) return;
  ++g.counters.refreshes_confirmed;
  s.confirmed_ns = s.latest_send_ns != 0 ? s.latest_send_ns : 1;
}

void LighterVenue::stop_scheduled_cancel() noexcept {
  GuardSide& g = *guard_side_;
  GuardSide::Schedule& s = g.schedule;
  if (dms_window_ms_ > 0 && s.sent != 0 && private_side_ && s.given_up == 0) {
    try {
      const std::string tx = make_cancel_all_tx(kLgScheduleAbort, 0, false);
      if (!tx.empty()) {
        BlockingHttpOptions options = lighter_blocking_options(config_);
        options.slack_ms = kLgAbortSlackMs;
        options.max_response_bytes = kLgAbortBodyLimit;
        BlockingControl control(config_.name, config_.rest_url, std::move(options), kLgAbortLimits,
                                g.sleep);
        // One signed text: a retry with a new nonce would leave the venue a gap.
        const std::string body = sendtx_form_body(kLgTxCancelAll, tx);
        const HttpReply reply = control.run(kLgAbort, [&body](BlockingRequest& r) {
          r.method = "POST";
          r.target = std::string(kSendTxTarget);
          r.headers = std::string(kFormContentType);
          r.body = body;
          return true;
        });
        SendTxReply answer;
        ReplyErrorText error;
        const bool ok = reply.error.empty() &&
                        parse_sendtx_reply(*order_side_->reader, reply.body, answer, error) &&
                        answer.error == 0;
        control.log_result(kLgAbort, reply, ok,
                           std::string_view(reply.body).substr(0, kLgAbortPreview));
      }
    } catch (const std::exception& e) {
      QUOVIX_LOG_ERROR("{}: {} could not run: {}", config_.name, kLgAbort, e.what());
    }
  }
  // A refusal outlives the reset: the venue would refuse the next one too.
  const uint8_t given_up = s.given_up;
  const uint32_t generation = s.generation + 1;
  s = GuardSide::Schedule{};
  s.generation = generation;
  s.given_up = given_up;
}

// ---- latency ----

void LighterVenue::GuardSide::log_latency(LighterVenue& v, int64_t now) noexcept {
  GuardSide& g = *v.guard_side_;
  const int64_t every_s = v.config_.latency_log_s;
  if (every_s <= 0) return;
  if (g.last_latency_ns == 0) {
    g.last_latency_ns = now;
    return;
  }
  if (now - g.last_latency_ns < lg_times(every_s, kLgNsPerS)) return;
  g.last_latency_ns = now;
  std::vector<int64_t>& rt = v.order_side_->round_trips_ms;
  std::vector<int64_t>& lag = v.private_stream_->open_lags;
  if (rt.empty() && lag.empty()) return;
  const int64_t rt50 = latency_percentile(rt, 50);
  const int64_t rt90 = latency_percentile(rt, 90);
  const int64_t lag50 = latency_percentile(lag, 50);
  const int64_t lag90 = latency_percentile(lag, 90);
  ++g.counters.latency_logs;
  QUOVIX_LOG_INFO(
      "{}: latency: tx reply {} sample(s) p50 {} p90 {} max {} ms; order open (venue time - "
      "send) {} sample(s) p50 {} p90 {} max {} ms; volume quota {}",
      v.config_.name, rt.size(), rt50, rt90, latency_max(rt), lag.size(), lag50, lag90,
      latency_max(lag), v.volume_quota_);
  rt.clear();
  lag.clear();
}

}  // namespace quovix::venues::lighter
