#pragma once
// The engine's order entry: new orders, replaces and cancels through the account choice,
// the risk checks and the order table onto the outbound batch, and the batch's flush with
// its failure handling and latency samples. Included at the end of engine.hpp; engine
// thread only, nothing here allocates, locks or throws.

#include "quovix/core/engine.hpp"

namespace quovix {

#define QUOVIX_ENGINE_TEMPLATE template <class Strategy, class Clock, class Transport, class Feed>
#define QUOVIX_ENGINE Engine<Strategy, Clock, Transport, Feed>

QUOVIX_ENGINE_TEMPLATE
OrderResult QUOVIX_ENGINE::send_new(const OrderRequest& request, bool flatten) noexcept {
  const auto refuse = [](RejectReason r) { return OrderResult{false, r, 0}; };
  const int64_t now = engine_now();
  if (request.instrument >= instruments_.count) return refuse(RejectReason::InstrumentDisabled);
  if (unreconciled_mask_ != 0) return refuse(RejectReason::NotReconciled);
  const Instrument& ins = instruments_.instruments[request.instrument];
  uint8_t account;
  if (pools_.any) {
    account = ::quovix::choose_account(*this, request, ins);
    if (account == kAnyAccount) return refuse(RejectReason::InvalidAccount);
  } else {
    if (request.account != kAnyAccount && request.account != ins.venue) {
      return refuse(RejectReason::InvalidAccount);
    }
    account = ins.venue;
  }
  const RiskVerdict v = admit_new_order(*this, request, account, flatten, now);
  if (!v.ok()) return refuse(v.reason);

  const NewAdmission a = orders_.admit_new(request, account, now);
  if (a.ids_exhausted) {
    (void)trip_kill(KillReason::OrderIdsExhausted);
    return refuse(RejectReason::PoolExhausted);
  }
  if (a.reason != RejectReason::None) return refuse(a.reason);

  const OrderSlot& slot = orders_.slot(a.slot);
  if (assets_.tracking != 0) {
    const InstrumentAccount* acc = assets_.account_for(request.instrument, account);
    if (acc != nullptr) {
      const int64_t price = request.order_type == static_cast<uint8_t>(OrderType::Market)
                                ? market_mid(request.instrument)
                                : request.price;
      const int64_t amount = reservation_amount(*acc, ins, request.instrument, slot.side, price,
                                                request.qty, request.reduce_only != 0);
      SlotReservation& r = orders_.reservation(a.slot);
      r.amount = amount;
      r.reserved = true;
      assets_.apply_working(request.instrument, slot.side, 0, amount, 0, true, account);
    }
  }
  if (store_.ring != nullptr) {
    // The order's row is in the store ring before its first byte leaves: a stop or crash
    // before the acknowledgement leaves a row the next start settles.
    OrderView view = empty_order_view();
    copy_live_view(orders_, view, a.slot);
    view.known = true;
    view.state_before = slot.state;
    publish_order(view);
  }
  uint8_t* out = transport_.batch().take([this] { flush_outbound(); });
  if (out != nullptr) (void)venues::build_new_order(out, slot, now, receive_stamp_);
  counter_add(counters_.new_orders);
  if (account < 8) ++in_flight_[account];
  if (pools_.any && request.account == kAnyAccount && ins.venue < 8) {
    pool_rotation_[ins.venue] = pool_next_start(pools_, ins.venue, account);
  }
  return OrderResult{true, RejectReason::None, a.client_id, a.slot};
}

QUOVIX_ENGINE_TEMPLATE
uint16_t QUOVIX_ENGINE::send_replace(uint32_t slot, int64_t price, int64_t qty) noexcept {
  const int64_t now = engine_now();
  const RejectReason r = orders_.check_replace(slot, transport_.supports_replace());
  if (r != RejectReason::None) return order_word(false, r);
  const RiskVerdict v =
      admit_replace(*this, orders_.slot(slot), orders_.reservation(slot).amount, price, qty, now);
  if (!v.ok()) return order_word(false, v.reason);
  const ReplaceAdmission a = orders_.begin_replace(slot, price, qty, now);
  if (a.ids_exhausted) {
    (void)trip_kill(KillReason::OrderIdsExhausted);
    return order_word(false, RejectReason::PoolExhausted);
  }
  if (a.reason != RejectReason::None) return order_word(false, a.reason);
  const OrderSlot& s = orders_.slot(slot);
  // A venue may give the replacement an order of its own (Binance's cancel-replace): its
  // row goes into the store ring before the replace is written, as a new order's does.
  if (s.pending_id != s.client_id) publish_replacement(s, OrderState::PendingNew);
  uint8_t* out = transport_.batch().take([this] { flush_outbound(); });
  if (out != nullptr) (void)venues::build_replace(out, s, now, receive_stamp_);
  counter_add(counters_.replaces);
  if (s.venue < 8) ++in_flight_[s.venue];
  return order_word(true, RejectReason::None);
}

QUOVIX_ENGINE_TEMPLATE
uint16_t QUOVIX_ENGINE::cancel_order(uint32_t slot) noexcept {
  const RejectReason r = orders_.begin_cancel(slot);
  if (r != RejectReason::None) return order_word(false, r);
  const int64_t now = engine_now();
  uint8_t* out = transport_.batch().take([this] { flush_outbound(); });
  if (out != nullptr) (void)venues::build_cancel(out, orders_.slot(slot), now, receive_stamp_);
  counter_add(counters_.cancels);
  return order_word(true, RejectReason::None);
}

QUOVIX_ENGINE_TEMPLATE
bool QUOVIX_ENGINE::queue_message(const void* message) noexcept {
  return transport_.batch().queue_message(message, receive_stamp_, [this] { flush_outbound(); });
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::flush_outbound() noexcept {
  const FlushResult r = transport_.flush();
  if (r.count == 0) return;
  if (!r.all_sent()) {
    const uint32_t lost = r.count - r.sent;
    counter_add(counters_.order_ring_dropped, lost);
    QUOVIX_LOG_ERROR("outbound transport full: {} message(s) dropped; tripping kill switch", lost);
    (void)trip_kill(KillReason::TransportFull);
    return;
  }
  if (hook_mark_ != 0 && r.t0 > hook_end_stamp_) {
    latency_[static_cast<uint8_t>(Latency::serialize)].record(ticks_to_ns(r.t0 - hook_end_stamp_));
  }
  latency_[static_cast<uint8_t>(Latency::send)].record(ticks_to_ns(r.t1 > r.t0 ? r.t1 - r.t0 : 0));
  if (receive_stamp_ != 0 && t2t_recorded_ == 0) {
    t2t_recorded_ = 1;
    latency_[static_cast<uint8_t>(Latency::tick_to_trade)].record(
        ticks_to_ns(r.t1 > receive_stamp_ ? r.t1 - receive_stamp_ : 0));
  }
}

#undef QUOVIX_ENGINE
#undef QUOVIX_ENGINE_TEMPLATE

}  // namespace quovix
