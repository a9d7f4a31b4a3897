// The order lifecycle from venue events: acknowledgements (type 5), rejects (6), cancels
// (7), refused cancels (8) and order status (10) move the order table's slots through
// their states; the ack sweep cancels orders the venue has not acknowledged in time; and
// after_order_update does everything that follows from a changed order. Every handler
// works on one OrderView on its stack and ends in after_order_update. Included at the end
// of engine.hpp; engine thread only, nothing here allocates, locks or throws.
//
// Order events as the venue side writes them, 128 bytes:
//    6  1 venue index        8  4 instrument     32  8 venue time (0 none)
//   40  8 receive time      64  8 client order id
//   ack (5):              72 40 venue order id text   112 1 its length   113 1 ack flags,
//                         bit 0 the venue keeps the filled quantity over a replace
//   reject (6), refused cancel (8):  72 1 RejectReason   76 4 venue error code (i32)
//                         80 40 reason text           120 1 its length
//   cancel (7), order status (10):   120 8 the venue's cumulative executed quantity

// engine.hpp first, and a guard rather than #pragma once: engine.hpp includes this file at
// its end, and the part headers after it there (engine_reconcile.hpp) read lifecycle_detail,
// so a unit that includes this file first must get its body from that inner inclusion.
#include "quovix/core/engine.hpp"

#ifndef QUOVIX_CORE_ENGINE_LIFECYCLE_HPP
#define QUOVIX_CORE_ENGINE_LIFECYCLE_HPP

#include <cstring>
#include <string_view>

#include "quovix/core/asset_balances.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/reconcile_record.hpp"

namespace quovix {

namespace lifecycle_detail {

inline constexpr std::size_t kVenueTimeAt = 32;
inline constexpr std::size_t kReceiveTimeAt = 40;
inline constexpr std::size_t kClientIdAt = 64;
inline constexpr std::size_t kAckTextAt = 72;
inline constexpr std::size_t kAckTextLenAt = 112;
inline constexpr std::size_t kAckFlagsAt = 113;
inline constexpr std::size_t kReasonAt = 72;
inline constexpr std::size_t kRejectFlagsAt = 73;
inline constexpr std::size_t kVenueCodeAt = 76;
inline constexpr std::size_t kReasonTextAt = 80;
inline constexpr std::size_t kReasonTextLenAt = 120;
inline constexpr std::size_t kExecutedAt = 120;

inline constexpr uint8_t kAckKeepsFilled = 1u << 0;
inline constexpr uint8_t kCancelRetryLimit = 3;

constexpr uint8_t state_byte(OrderState s) noexcept { return static_cast<uint8_t>(s); }
constexpr bool working_state(uint8_t s) noexcept { return s >= 1 && s <= 4; }
constexpr uint8_t text_len(uint8_t len) noexcept {
  return len > kVenueOrderIdBytes ? static_cast<uint8_t>(kVenueOrderIdBytes) : len;
}


// The event's venue order id into the slot: an acknowledgement's, or a snapshot row's
// at its own offsets.
inline void take_venue_order_id(OrderSlot& s, const uint8_t* msg, std::size_t text_at = kAckTextAt,
                                std::size_t len_at = kAckTextLenAt) noexcept {
  const uint8_t n = text_len(msg[len_at]);
  std::memset(s.venue_order_id, 0, sizeof s.venue_order_id);
  std::memcpy(s.venue_order_id, msg + text_at, n);
  s.venue_order_id_len = n;
}

inline ClientOrderIdText id_text(uint64_t client_id) noexcept {
  return format_client_order_id(ClientOrderId{client_id});
}

}  // namespace lifecycle_detail

#define QUOVIX_ENGINE_TEMPLATE template <class Strategy, class Clock, class Transport, class Feed>
#define QUOVIX_ENGINE Engine<Strategy, Clock, Transport, Feed>

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_order_ack(const uint8_t* msg) noexcept {
  namespace d = lifecycle_detail;
  OrderView v = empty_order_view();
  const uint64_t id = load_u64_at(msg, d::kClientIdAt);
  uint32_t i = orders_.find_order(id, v);
  if (event_names_other_instrument(msg, id, i, v)) i = kNoSlot;
  v.state_before = v.slot.state;
  if (i == kNoSlot) {
    if (!v.known) {
      ++orders_.counters().unknown_acks;
      v.outcome = static_cast<uint8_t>(OrderOutcome::UnknownLive);
    } else {
      // A reconcile closed it as missing, yet the venue has it: cancel it there.
      v.outcome = static_cast<uint8_t>((v.slot.flags & kSlotReconciled) != 0
                                           ? OrderOutcome::UnknownLive
                                           : OrderOutcome::Ignored);
    }
    after_order_update(v, msg, false);
    return;
  }
  OrderSlot& s = orders_.slot(i);
  OrderTiming& t = orders_.timing(i);
  v.state_before = s.state;
  const int64_t venue_ns = load_i64_at(msg, d::kVenueTimeAt);
  const int64_t local_ns = load_i64_at(msg, d::kReceiveTimeAt);
  if (s.state == d::state_byte(OrderState::PendingNew)) {
    s.state = d::state_byte(OrderState::Live);
    d::take_venue_order_id(s, msg);
    ++orders_.counters().acks;
    t.venue_ack_ns = venue_ns;
    t.local_ack_ns = local_ns;
    v.changed = true;
  } else if (s.state == d::state_byte(OrderState::PendingReplace) && id == s.pending_id) {
    v.replaced_id = orders_.apply_replace_ack(i, (msg[d::kAckFlagsAt] & d::kAckKeepsFilled) != 0);
    d::take_venue_order_id(s, msg);
    t.sent_ns = t.replace_sent_ns;
    t.venue_ack_ns = venue_ns;
    t.local_ack_ns = local_ns;
    v.changed = true;
  } else {
    // Repeated, late, or for the old id of a pending replace.
    v.outcome = static_cast<uint8_t>(OrderOutcome::Ignored);
    if (s.state != d::state_byte(OrderState::PendingReplace) && id == s.client_id &&
        t.venue_ack_ns == 0) {
      t.venue_ack_ns = venue_ns;
    }
  }
  copy_live_view(orders_, v, i);
  after_order_update(v, msg, false);
}

QUOVIX_ENGINE_TEMPLATE
uint32_t QUOVIX_ENGINE::find_event_order(const uint8_t* msg, OrderView& v) noexcept {
  const uint64_t id = load_u64_at(msg, lifecycle_detail::kClientIdAt);
  uint32_t i = orders_.find_order(id, v);
  if (event_names_other_instrument(msg, id, i, v)) i = kNoSlot;
  v.state_before = v.slot.state;
  if (i == kNoSlot) {
    // Not live (retired or never ours): nothing to move, the view still goes on.
    v.outcome = static_cast<uint8_t>(OrderOutcome::Ignored);
    after_order_update(v, msg, false);
  }
  return i;
}

QUOVIX_ENGINE_TEMPLATE
bool QUOVIX_ENGINE::event_names_other_instrument(const uint8_t* msg, uint64_t client_id,
                                                 uint32_t slot, OrderView& v) noexcept {
  const uint32_t inst = load_u32_at(msg, 8);
  const uint32_t own = slot != kNoSlot ? orders_.slot(slot).instrument : v.slot.instrument;
  // Some replies cannot tell the instrument; those still go to the order they name.
  if (!v.known || inst == own || inst == kNoInstrumentIndex) [[likely]] {
    return false;
  }
  // Another session's ids can collide with ours: what it reports is not our order's.
  auto symbol = [this](uint32_t k) noexcept {
    return k < instruments_.count ? instruments_.instruments[k].symbol_view()
                                  : std::string_view("an instrument outside the table");
  };
  const ClientOrderIdText id = lifecycle_detail::id_text(client_id);
  const uint8_t type = msg[4];
  if (type == static_cast<uint8_t>(EventType::Fill)) {
    const auto& f = *reinterpret_cast<const FillEvent*>(msg);
    QUOVIX_LOG_WARN(
        "execution {} on {} names order {} on {}: handled as a fill of an unknown order",
        std::string_view(f.execution_id, std::min<uint32_t>(f.execution_id_len, kFillTextBytes)),
        symbol(inst), id.view(), symbol(own));
  } else {
    const std::string_view what =
        type == static_cast<uint8_t>(EventType::OrderAck)        ? "acknowledgement"
        : type == static_cast<uint8_t>(EventType::OrderReject)   ? "reject"
        : type == static_cast<uint8_t>(EventType::OrderCanceled) ? "cancel"
        : type == static_cast<uint8_t>(EventType::CancelReject)  ? "refused cancel"
        : type == static_cast<uint8_t>(EventType::ReconcileDone) ? "reconcile row"
                                                                 : "order status";
    QUOVIX_LOG_WARN("{} on {} names order {} on {}: not applied to that order", what, symbol(inst),
                    id.view(), symbol(own));
  }
  v = empty_order_view();
  return true;
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_reject(const uint8_t* msg) noexcept {
  namespace d = lifecycle_detail;
  OrderView v = empty_order_view();
  const uint32_t i = find_event_order(msg, v);
  if (i == kNoSlot) return;
  OrderSlot& s = orders_.slot(i);
  v.state_before = s.state;
  if (s.state == d::state_byte(OrderState::PendingNew)) {
    s.reject_reason = msg[d::kReasonAt];
    ++orders_.counters().new_rejects;
    orders_.close_order(v, i, OrderState::Rejected, 0);
  } else if (s.state == d::state_byte(OrderState::PendingReplace) &&
             load_u64_at(msg, d::kClientIdAt) == s.pending_id) {
    if (s.pending_id != s.client_id) {
      publish_replacement(s, OrderState::Rejected, msg[d::kReasonAt]);
      (void)orders_.erase_id(s.pending_id);
    }
    if ((s.flags & kSlotCanceledInReplace) != 0) {
      // The current order was cancelled while its replace was pending: it is gone.
      s.flags = static_cast<uint8_t>(s.flags & ~kSlotCanceledInReplace);
      s.pending_id = 0;
      s.pending_price = 0;
      s.pending_qty = 0;
      orders_.close_order(v, i, OrderState::Canceled, 0);
    } else {
      orders_.restore_after_replace_reject(i);
      copy_live_view(orders_, v, i);
      v.changed = true;
    }
  } else {
    v.outcome = static_cast<uint8_t>(OrderOutcome::Ignored);
    copy_live_view(orders_, v, i);
  }
  if (v.changed) report_venue_reject(v, msg);
  after_order_update(v, msg, false);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_order_canceled(const uint8_t* msg) noexcept {
  namespace d = lifecycle_detail;
  OrderView v = empty_order_view();
  const uint32_t i = find_event_order(msg, v);
  if (i == kNoSlot) {
    // Never ours this session: an order a crashed session left working, now gone.
    if (!v.known && load_u64_at(msg, d::kClientIdAt) != 0) store_listed_order(msg, kListedOrderCanceled);
    return;
  }
  OrderSlot& s = orders_.slot(i);
  v.state_before = s.state;
  orders_.apply_executed(i, load_i64_at(msg, d::kExecutedAt), v);
  if (s.state == d::state_byte(OrderState::PendingReplace) &&
      load_u64_at(msg, d::kClientIdAt) == s.client_id) {
    // The replace's acknowledgement or reject decides what becomes of the order.
    s.flags = static_cast<uint8_t>(s.flags | kSlotCanceledInReplace);
    v.changed = true;
    copy_live_view(orders_, v, i);
  } else if (s.filled >= s.qty) {
    ++orders_.counters().filled_closes;
    orders_.close_order(v, i, OrderState::Filled, 0);
  } else {
    if (s.state != d::state_byte(OrderState::PendingCancel)) {
      s.flags = static_cast<uint8_t>(s.flags | kSlotVenueCanceled);
      ++orders_.counters().venue_cancels;
    }
    orders_.close_order(v, i, OrderState::Canceled, 0);
  }
  after_order_update(v, msg, false);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_cancel_reject(const uint8_t* msg) noexcept {
  namespace d = lifecycle_detail;
  OrderView v = empty_order_view();
  const uint32_t i = find_event_order(msg, v);
  if (i == kNoSlot) return;
  OrderSlot& s = orders_.slot(i);
  v.state_before = s.state;
  if (s.state != d::state_byte(OrderState::PendingCancel)) {
    v.outcome = static_cast<uint8_t>(OrderOutcome::Ignored);
    copy_live_view(orders_, v, i);
  } else if (msg[d::kReasonAt] == static_cast<uint8_t>(RejectReason::VenueUnknownOrder) &&
             (msg[d::kRejectFlagsAt] & kRejectOutcomeOpen) != 0) {
    // Filled or canceled, the venue does not say: the fills replay or the next snapshot
    // decides, and the order's fill accounting stays open until then.
    if ((s.flags & kSlotOutcomeOpen) == 0) {
      s.flags = static_cast<uint8_t>(s.flags | kSlotOutcomeOpen);
      ++lifecycle_.outcome_open;
      QUOVIX_LOG_WARN(
          "order {}: the venue does not know it any more, filled or canceled; held open until "
          "its executions are replayed",
          d::id_text(s.client_id).view());
    }
    v.outcome = static_cast<uint8_t>(OrderOutcome::Ignored);
    copy_live_view(orders_, v, i);
  } else if (msg[d::kReasonAt] == static_cast<uint8_t>(RejectReason::VenueUnknownOrder)) {
    orders_.close_order(v, i, OrderState::Canceled, 0);
  } else {
    // Working again; whether to cancel once more is the quote manager's call.
    s.state = d::state_byte(s.filled > 0 ? OrderState::PartiallyFilled : OrderState::Live);
    s.cancel_rejects = static_cast<uint8_t>(s.cancel_rejects + 1);
    if (s.cancel_rejects > d::kCancelRetryLimit) {
      v.outcome = static_cast<uint8_t>(OrderOutcome::CancelRetriesExceeded);
    }
    v.changed = true;
    copy_live_view(orders_, v, i);
  }
  after_order_update(v, msg, false);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_order_status(const uint8_t* msg) noexcept {
  namespace d = lifecycle_detail;
  OrderView v = empty_order_view();
  const uint32_t i = find_event_order(msg, v);
  if (i == kNoSlot) return;
  const OrderSlot& s = orders_.slot(i);
  v.state_before = s.state;
  orders_.apply_executed(i, load_i64_at(msg, d::kExecutedAt), v);
  if (s.filled >= s.qty) {
    ++orders_.counters().filled_closes;
    orders_.close_order(v, i, OrderState::Filled, 0);
  } else {
    ++orders_.counters().expired_closes;
    orders_.close_order(v, i, OrderState::Expired, 0);
  }
  after_order_update(v, msg, false);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::sweep_ack_timeouts(int64_t now) noexcept {
  ++lifecycle_.ack_sweeps;
  const int64_t timeout = settings_.ack_timeout_ns;
  if (timeout < 1) return;
  uint32_t* overdue = lifecycle_.sweep_slots;
  const uint32_t n = orders_.collect_ack_timeouts(now, timeout, overdue);
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t i = overdue[k];
    const AckExpiry e = orders_.expire_unacked(i);
    if (e == AckExpiry::gone) continue;
    const OrderSlot& s = orders_.slot(i);
    QUOVIX_LOG_WARN("order {} has no ack after {} ms: cancelling it",
                    lifecycle_detail::id_text(s.client_id).view(), timeout / 1'000'000);
    if (e != AckExpiry::cancel) continue;
    uint8_t* out = transport_.batch().take([this] { flush_outbound(); });
    if (out != nullptr) (void)venues::build_cancel(out, s, engine_now(), receive_stamp_);
    counter_add(counters_.cancels);
  }
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::after_order_update(OrderView& view, const uint8_t* event,
                                       bool from_fill) noexcept {
  const int64_t now = engine_now();
  const int64_t venue_ns =
      event != nullptr ? load_i64_at(event, lifecycle_detail::kVenueTimeAt) : 0;
  const uint32_t inst = view.slot.instrument;
  if (assets_.tracking != 0 && !from_fill && view.changed && view.slot_index != kNoSlot) {
    update_reservation(view, venue_ns);
  }
  if (view.known) note_quote_presence(view, now);
  if (view.executed_from_status > 0) book_status_fill(view, venue_ns);
  if (view.still_working > 0) {
    ++lifecycle_.vanished_orders;
    // The explanation is part of the format: a text argument that long would be cut.
    const ClientOrderIdText id = lifecycle_detail::id_text(view.slot.client_id);
    if (lifecycle_.executions_replayed != 0) {
      QUOVIX_LOG_ERROR(
          "order {} left the venue's open orders with {} still working and no fill or cancel "
          "to explain it: the venue's executions were replayed first, so it was cancelled",
          id.view(), Qty{view.still_working});
    } else {
      QUOVIX_LOG_ERROR(
          "order {} left the venue's open orders with {} still working and no fill or cancel "
          "to explain it: the venue could not be asked what it filled, so the position may be "
          "short by that much",
          id.view(), Qty{view.still_working});
    }
  }
  if (view.outcome == static_cast<uint8_t>(OrderOutcome::UnknownLive)) {
    cancel_unknown_live(view, event);
  } else if (view.outcome == static_cast<uint8_t>(OrderOutcome::CancelRetriesExceeded)) {
    request_venue_reconcile(view);
  }
  if (((view.known && view.live_slot != kNoSlot) || view.closed) && inst < instruments_.count) {
    quotes_.on_order_update(*this, view, instruments_.instruments[inst], now);
  }
  // An order that closed with a replace pending takes the replacement's row along: the
  // replacement never worked on its own.
  if (view.closed && view.slot.pending_id != 0 && view.slot.pending_id != view.slot.client_id) {
    publish_replacement(view.slot, OrderState::Canceled);
  }
  if (view.changed) publish_order(view);
  flush_outbound();
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::publish_order(const OrderView& view) noexcept {
  const uint64_t dropped = store_.dropped;
  (void)::quovix::publish_order(view, engine_now(), store_);
  if (store_.dropped != dropped) counter_add(counters_.store_dropped, store_.dropped - dropped);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::publish_replacement(const OrderSlot& slot, OrderState state,
                                        uint8_t reject_reason) noexcept {
  if (store_.ring == nullptr) return;
  OrderView v = empty_order_view();
  v.slot = slot;
  v.slot.client_id = slot.pending_id;
  // No venue id of its own yet: the next start's listing finds it by its client id.
  std::memset(v.slot.venue_order_id, 0, sizeof v.slot.venue_order_id);
  v.slot.venue_order_id_len = 0;
  v.slot.price = slot.pending_price;
  v.slot.qty = slot.pending_qty;
  v.slot.filled = 0;
  v.slot.state = static_cast<uint8_t>(state);
  v.slot.reject_reason = state == OrderState::Rejected ? reject_reason : 0;
  v.slot.flags = 0;
  v.slot.cancel_rejects = 0;
  v.slot.pending_id = 0;
  v.slot.pending_price = 0;
  v.slot.pending_qty = 0;
  v.known = true;
  v.changed = true;
  v.closed = state != OrderState::PendingNew;
  v.state_before = static_cast<uint8_t>(OrderState::PendingNew);
  publish_order(v);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::update_reservation(const OrderView& view, int64_t venue_ns) noexcept {
  const uint32_t inst = view.slot.instrument;
  if (inst >= instruments_.count || view.slot_index == kNoSlot) return;
  SlotReservation& r = orders_.reservation(view.slot_index);
  ::quovix::update_reservation(assets_, instruments_.instruments[inst], view.slot, view.closed,
                               reservation_mid(books_[inst]), venue_ns, r.amount, r.reserved);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::set_executions_replayed(bool replayed) noexcept {
  lifecycle_.executions_replayed = replayed ? 1 : 0;
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::note_quote_presence(const OrderView& view, int64_t now) noexcept {
  const bool before = lifecycle_detail::working_state(view.state_before);
  const bool after = lifecycle_detail::working_state(view.slot.state);
  const uint32_t inst = view.slot.instrument;
  if (before == after || inst >= kPresenceInstruments) return;
  QuotePresence& p = lifecycle_.presence[inst];
  p.advance(now);
  p.count(view.slot.side, after);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::book_status_fill(const OrderView& view, int64_t venue_ns) noexcept {
  const int64_t q = view.executed_from_status;
  ++lifecycle_.status_fills;
  const uint32_t inst = view.slot.instrument;
  if (inst >= instruments_.count) return;
  const Instrument& ins = instruments_.instruments[inst];
  const uint8_t side = view.slot.side;
  const int64_t price = view.slot.price;
  QUOVIX_LOG_ERROR("order {} was {} filled while we were not listening: booking {} at its own "
                   "price {}",
                   lifecycle_detail::id_text(view.slot.client_id).view(), ins.symbol_view(),
                   Qty{q}, Price{price});
  int64_t before = 0;
  int64_t after = 0;
  if (inst < kPortfolioInstruments) {
    before = portfolio_.position(inst).position;
    portfolio_.apply_fill(inst, side, price, q, 0, ins);
    after = portfolio_.position(inst).position;
  }
  if (assets_.tracking != 0) {
    assets_.apply_fill(inst, ins, side, price, q, 0, 0, before, after, venue_ns, view.slot.venue);
  }
  publish_fill(inst, side, price, q, q, 0, 0, view, nullptr);
  check_loss_limit();
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::cancel_unknown_live(const OrderView& view, const uint8_t* event) noexcept {
  namespace d = lifecycle_detail;
  ++lifecycle_.unknown_live_orders;
  uint8_t venue = view.slot.venue;
  uint32_t inst = view.slot.instrument;
  uint64_t id = view.slot.client_id;
  const char* text = view.slot.venue_order_id;
  uint8_t len = view.slot.venue_order_id_len;
  if (event != nullptr) {
    venue = event[6];
    inst = load_u32_at(event, 8);
    // A snapshot's open-order row carries its ids 8 bytes further on.
    const bool row = event[4] == static_cast<uint8_t>(EventType::ReconcileDone);
    id = load_u64_at(event, row ? kReconcileClientIdAt : d::kClientIdAt);
    text = reinterpret_cast<const char*>(event + (row ? kReconcileVenueIdAt : d::kAckTextAt));
    len = event[row ? kReconcileVenueIdLenAt : d::kAckTextLenAt];
  }
  // No order route for the venue, or nothing to name the order by: a cancel could only
  // be dropped by the transport, which would trip TransportFull over a stray event.
  if (venue >= kTransportVenues || (id == 0 && len == 0)) {
    ++lifecycle_.unknown_live_unroutable;
    return;
  }
  alignas(8) uint8_t cmd[venues::kCancelBytes];
  (void)venues::build_cancel(cmd, venue, inst, id, text, d::text_len(len), engine_now(),
                             receive_stamp_);
  QUOVIX_LOG_WARN("cancelling unknown live order {}", d::id_text(id).view());
  (void)queue_message(cmd);
  counter_add(counters_.cancels);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::request_venue_reconcile(const OrderView& view) noexcept {
  QUOVIX_LOG_WARN("order {} exceeded cancel-reject retries; asking the venue to reconcile",
                  lifecycle_detail::id_text(view.slot.client_id).view());
  alignas(8) uint8_t cmd[venues::kControlBytes];
  (void)venues::build_reconcile_request(cmd, view.slot.venue, view.slot.instrument,
                                        receive_stamp_);
  (void)queue_message(cmd);
  ++lifecycle_.reconcile_requests;
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::report_venue_reject(const OrderView& view, const uint8_t* msg) noexcept {
  namespace d = lifecycle_detail;
  const uint8_t code = msg[d::kReasonAt];
  const auto reason = static_cast<RejectReason>(code);
  const uint8_t cell = code < kRejectCodes ? code : 64;
  orders_.count_reject_reported(reason);
  counter_add(counters_.venue_rejects);
  counter_add(counters_.venue_rejects_by_code[cell]);
  int32_t venue_code;
  std::memcpy(&venue_code, msg + d::kVenueCodeAt, sizeof venue_code);
  QUOVIX_LOG_WARN("order {} rejected: {} ({})", d::id_text(view.slot.client_id).view(),
                  to_string(reason), venue_code);
  const uint32_t inst = view.slot.instrument;
  if (inst == kNoInstrumentIndex) return;
  const int64_t now = engine_now();
  const uint8_t side = view.slot.side != 0 ? 1 : 0;
  if (inst < kRiskInstruments) risk_.notes[inst][side] = RejectNote{now, code};
  if (!store_enabled()) return;
  const uint8_t text_len = msg[d::kReasonTextLenAt] > kRejectTextMax
                               ? static_cast<uint8_t>(kRejectTextMax)
                               : msg[d::kReasonTextLenAt];
  RejectReport r;
  r.reason = reason;
  r.text = std::string_view(reinterpret_cast<const char*>(msg + d::kReasonTextAt), text_len);
  r.source = r.text == "local rate limit" ? RejectSource::venue_local : RejectSource::venue;
  r.instrument = inst;
  r.account = view.slot.venue;
  r.side = side;
  r.price = view.slot.price;
  r.qty = view.slot.qty;
  r.client_id = view.slot.client_id;
  r.venue_code = venue_code;
  r.flags = kRejectFromVenue;
  if ((view.slot.flags & kSlotReduceOnly) != 0) r.flags |= kRejectReduceOnly;
  const int64_t position = inst < kPortfolioInstruments ? portfolio_.position(inst).position : 0;
  if (reduces_position(position, side, view.slot.qty, orders_.open_qty(inst, side))) {
    r.flags |= kRejectWouldReduce;
  }
  report_reject(*this, r, now);
}

#undef QUOVIX_ENGINE
#undef QUOVIX_ENGINE_TEMPLATE

}  // namespace quovix

#endif  // QUOVIX_CORE_ENGINE_LIFECYCLE_HPP
