// The trade connection's frames and the venue's answers to signed actions (post replies
// and POST /exchange bodies): acknowledgements, rejects, cancel refusals, and the canceled
// event of a cancel the private stream is not there to report, with the shadows and the
// sent-order marks kept in step. Fills never come from here: a "filled" status only
// acknowledges its order.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "hl_guard_side.hpp"
#include "hl_links.hpp"
#include "hl_reply_side.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/events/venue_events.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr std::size_t kRyFrameLogMax = 200;
constexpr std::size_t kRyRefusalLogMax = 160;
constexpr int64_t kRyNsPerMs = 1'000'000;
constexpr uint8_t kRyCancel = 1;
constexpr uint8_t kRyModify = 2;
constexpr std::string_view kRyTransportError = "transport error";
constexpr std::string_view kRyUnreadableReply = "unreadable reply";
constexpr std::string_view kRyUndocumentedStatus = "a status of an undocumented shape";

// What one entry of an action was told.
struct RyVerdict {
  bool ok = false;
  RejectReason reason = RejectReason::VenueReject;
  uint8_t error_class = 0;
  std::string_view text;
  uint64_t venue_order_id = 0;
  // A text the venue does not document: no proof the entry was refused.
  bool undocumented = false;
};

RyVerdict ry_refusal(std::string_view text) noexcept {
  const uint32_t packed = classify_venue_error(text);
  const bool undocumented =
      !venue_error_matched(packed) && !text.empty() && text != kRyTransportError;
  return {false, venue_error_reason(packed), static_cast<uint8_t>(venue_error_class(packed)), text,
          0, undocumented};
}

RyVerdict ry_of_status(const ReplyStatus& s) noexcept {
  switch (s.kind) {
    case StatusKind::Resting:
    case StatusKind::Filled:
    case StatusKind::Success:
      return {true, RejectReason::VenueReject, 0, {}, s.venue_order_id};
    case StatusKind::Error:
      return ry_refusal(s.text);
    case StatusKind::Other:
      break;
  }
  // A status of a shape the venue does not document is no proof the entry was refused.
  return {false, RejectReason::VenueReject, 0, s.text.empty() ? kRyUndocumentedStatus : s.text,
          0, true};
}

// The venue's oid as event text; empty while it is not known.
struct RyOid {
  char text[24];
  std::size_t length = 0;

  explicit RyOid(uint64_t oid) noexcept {
    if (oid == 0) return;
    length = static_cast<std::size_t>(std::to_chars(text, text + sizeof text, oid).ptr - text);
  }
  std::string_view view() const noexcept { return {text, length}; }
};

void ry_cancel(HyperliquidVenue& v, const HyperliquidVenue::Entry& e, const RyVerdict& verdict,
               bool per_status) noexcept;
void ry_order(HyperliquidVenue& v, const HyperliquidVenue::Entry& e, const RyVerdict& verdict,
              bool per_status) noexcept;

}  // namespace

void HyperliquidVenue::ReplySide::on_construct(HyperliquidVenue&) {}

void HyperliquidVenue::ReplySide::pushed(HyperliquidVenue& v, bool committed,
                                         uint8_t type) noexcept {
  if (committed) {
    ++v.trade_counters_.events_published;
    return;
  }
  ++v.trade_counters_.events_dropped;
  QUOVIX_LOG_ERROR("{}: order event of type {} not published; asking a reconcile",
                   v.config_.name, type);
  v.ask_reconcile();
}

// ---- frames ----

void HyperliquidVenue::on_trade_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->trade_recorder.is_open()) links_->trade_recorder.write(recv_ns, frame);
  ReplySide& side = *reply_side_;
  ActionReply& r = side.reply;
  const TradeFrameOutcome read = parse_trade_frame(side.frames, frame.size(), frame.data(), r);
  if (read == TradeFrameOutcome::Ignored) return;
  if (read == TradeFrameOutcome::Unreadable) {
    // The post it may have answered keeps its slot until the tick times it out.
    ++side.malformed_frames;
    QUOVIX_LOG_WARN("{}: unreadable trade frame: {}", config_.name,
                    frame.substr(0, kRyFrameLogMax));
    return;
  }
  if (r.kind == ReplyKind::Error && r.post_id == 0) {
    // It names no request: only the venue's lists can say what it refused.
    QUOVIX_LOG_ERROR("{}: the venue refused a request: {}", config_.name,
                     r.error_text.substr(0, kRyFrameLogMax));
    ask_reconcile();
    return;
  }
  Pending& slot = post_slot(r.post_id);
  if (r.post_id == 0 || slot.post_id != r.post_id) {
    // A post whose slot went to a later one (timed out, or the link was lost).
    ++side.unmatched_replies;
    return;
  }
  side.answered = slot;
  slot = Pending{};
  ReplySide::apply_action_reply(*this, side.answered, r);
}

// ---- REST ----

void HyperliquidVenue::on_exchange_reply(const Pending& pending, const net::HttpResponse& response,
                                         bool written) noexcept {
  ++rest_replies_;
  ReplySide& side = *reply_side_;
  // The HTTP status says nothing the body does not: only a failed request has none.
  if (response.error != net::NetError::none || response.status == 0) {
    ++rest_failures_;
    if (written) {
      QUOVIX_LOG_WARN("{}: action of {} order(s) lost in transport ({})", config_.name,
                      pending.count, net::net_error_name(response.error));
      ReplySide::answer_unknown(*this, pending, kRyTransportError);
      return;
    }
    ActionReply& r = side.reply;
    r.kind = ReplyKind::Error;
    r.ok = false;
    r.post_id = 0;
    r.error_text = kRyTransportError;
    r.status_count = 0;
    ReplySide::apply_action_reply(*this, pending, r);
    ask_reconcile();
    return;
  }
  if (!parse_rest_action_reply(response.body, side.body, side.reply)) {
    ++rest_failures_;
    QUOVIX_LOG_WARN("{}: unreadable reply (HTTP {}) to an action of {} order(s): {}", config_.name,
                    response.status, pending.count, response.body.substr(0, kRyFrameLogMax));
    ReplySide::answer_unknown(*this, pending, kRyUnreadableReply);
    return;
  }
  ReplySide::apply_action_reply(*this, pending, side.reply);
}

void HyperliquidVenue::ReplySide::answer_unknown(HyperliquidVenue& v, const Pending& p,
                                                 std::string_view why) noexcept {
  const uint32_t count = std::min(p.count, kMaxActionEntries);
  if (count == 0) return;
  for (uint32_t i = 0; i < count; ++i) {
    const Entry& e = p.entries[i];
    if (e.kind == kRyCancel) {
      // It may have gone through: a refusal would have the engine count the order as
      // working. The private stream or the round tells.
      v.cancel_outcome_unknown(e.client_order_id, why);
      continue;
    }
    const OrderShadow* s = v.shadows_.find(e.client_order_id);
    if (s != nullptr && s->acked != 0) continue;  // the private stream told already
    v.order_outcome_unknown(e.client_order_id, why);
  }
  v.ask_reconcile();
}

// ---- applying an answer ----

void HyperliquidVenue::ReplySide::apply_action_reply(HyperliquidVenue& v, const Pending& p,
                                                     const ActionReply& r) noexcept {
  // The latency log's post round trips.
  v.guard_side_->note_round_trip((v.monotonic_ns() - p.sent_ns) / kRyNsPerMs);
  const uint32_t count = std::min(p.count, kMaxActionEntries);
  // An ok action answers entry by entry; anything else refuses the whole action.
  const bool per_status = r.kind == ReplyKind::Action && r.ok;
  RyVerdict whole;
  if (per_status) {
    if (count == 0) return;
  } else {
    whole = ry_refusal(r.error_text);
    QUOVIX_LOG_WARN("{}: action of {} order(s) refused: {}", v.config_.name, count,
                    r.error_text.substr(0, kRyRefusalLogMax));
    if (count == 0) {
      v.on_venue_error(whole.error_class, whole.text);
      return;
    }
  }
  bool short_reply = false;
  for (uint32_t i = 0; i < count; ++i) {
    const Entry& e = p.entries[i];
    RyVerdict verdict = whole;
    if (per_status) {
      if (i >= r.status_count) {
        short_reply = true;
        // Nothing will answer this order's request now: its fate is the reconcile's.
        if (e.kind != kRyCancel) {
          const OrderShadow* s = v.shadows_.find(e.client_order_id);
          if (s == nullptr || s->acked == 0) {
            v.order_outcome_unknown(e.client_order_id, "no status in the reply");
          }
        }
        continue;
      }
      verdict = ry_of_status(r.statuses[i]);
    }
    if (!verdict.ok && verdict.undocumented) {
      if (e.kind == kRyCancel) {
        v.cancel_outcome_unknown(e.client_order_id, verdict.text.substr(0, kRyRefusalLogMax));
      } else {
        v.marks().answer(e.client_order_id);
        const OrderShadow* s = v.shadows().find(e.client_order_id);
        if (s == nullptr || s->acked == 0) {
          v.order_outcome_unknown(e.client_order_id, verdict.text.substr(0, kRyRefusalLogMax));
        }
      }
      continue;
    }
    if (e.kind == kRyCancel) {
      ry_cancel(v, e, verdict, per_status);
    } else {
      ry_order(v, e, verdict, per_status);
    }
  }
  if (!per_status) {
    v.on_venue_error(whole.error_class, whole.text);
  } else if (short_reply) {
    QUOVIX_LOG_WARN("{}: a reply named fewer statuses ({}) than its action had orders ({})",
                    v.config_.name, r.status_count, count);
    v.ask_reconcile();
  }
}

namespace {

void ry_cancel(HyperliquidVenue& v, const HyperliquidVenue::Entry& e, const RyVerdict& verdict,
               bool per_status) noexcept {
  if (!verdict.ok) {
    v.publish_refusal(true, e.instrument, e.client_order_id, verdict.reason, verdict.text);
    if (per_status) v.on_venue_error(verdict.error_class, verdict.text);
    if (verdict.reason == RejectReason::VenueUnknownOrder) v.ask_reconcile();
    return;
  }
  // The private stream's "canceled" reports it, with the late fills before it.
  if (v.private_up()) return;
  const OrderShadow* s = v.shadows().find(e.client_order_id);
  const RyOid oid(s != nullptr ? s->venue_order_id : 0);
  const int64_t filled = s != nullptr ? s->filled : 0;
  v.marks().answer(e.client_order_id);
  RingWriter* w = v.event_writer();
  const bool committed =
      w != nullptr && emit_order_canceled(*w, v.id(), InstrumentId{e.instrument},
                                          ClientOrderId{e.client_order_id}, oid.view(), filled, 0);
  HyperliquidVenue::ReplySide::pushed(v, committed, 7);
  (void)v.shadows().erase(e.client_order_id);
}

void ry_order(HyperliquidVenue& v, const HyperliquidVenue::Entry& e, const RyVerdict& verdict,
              bool per_status) noexcept {
  v.marks().answer(e.client_order_id);
  OrderShadow* s = v.shadows().find(e.client_order_id);
  if (!verdict.ok) {
    // The private stream saw the order working: this refusal is stale.
    if (s != nullptr && s->acked != 0) return;
    v.reject_entries(std::span<const HyperliquidVenue::Entry>(&e, 1), verdict.reason,
                     verdict.text);
    if (per_status) v.on_venue_error(verdict.error_class, verdict.text);
    return;
  }
  if (s != nullptr) {
    if (verdict.venue_order_id != 0) s->venue_order_id = verdict.venue_order_id;
    s->acked = 1;
  }
  if (e.kind == kRyModify && e.second_id != 0) {
    // Its "canceled" on the private stream is then the modify's, not news for the engine.
    if (OrderShadow* old = v.shadows().find(e.second_id)) old->replaced = 1;
  }
  // No shadow: the stream already ended the order (filled or canceled) or it was refused;
  // an acknowledgement now would come after its end.
  if (!v.config().emit_ack_from_response || s == nullptr || s->ack_emitted != 0) return;
  s->ack_emitted = 1;
  const RyOid oid(verdict.venue_order_id);
  RingWriter* w = v.event_writer();
  const bool committed =
      w != nullptr && emit_order_ack(*w, v.id(), InstrumentId{e.instrument},
                                     ClientOrderId{e.client_order_id}, oid.view(), false, 0);
  HyperliquidVenue::ReplySide::pushed(v, committed, 5);
}

}  // namespace

}  // namespace quovix::venues::hyperliquid
