#pragma once
// Venue snapshots (event type 15): what a venue lists is the truth. A start record holds
// quoting everywhere and pulls every quote (keeping the wish); open-order rows bring the
// listed orders up to date or cancel the ones the engine does not hold; position rows
// replace the positions; the end record closes the venue's orders the snapshot no longer
// lists, releases the start-up gate once every venue that must reconcile has, and puts
// the pulled quotes back once no snapshot runs. Included at the end of engine.hpp; engine
// thread only, nothing here allocates, locks or throws.

#include "quovix/core/engine.hpp"
#include "quovix/core/engine_lifecycle.hpp"
#include "quovix/core/reconcile_record.hpp"

namespace quovix {

#define QUOVIX_ENGINE_TEMPLATE template <class Strategy, class Clock, class Transport, class Feed>
#define QUOVIX_ENGINE Engine<Strategy, Clock, Transport, Feed>

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_reconcile(const uint8_t* msg) noexcept {
  if (load_u32_at(msg, 0) < kReconcileRecordBytes) {
    ++reconcile_.malformed;
    return;
  }
  const uint8_t venue = msg[6];
  switch (msg[kReconcileSubtypeAt]) {
    case kReconcileStart:
      reconcile_start(msg, venue);
      break;
    case kReconcileOpenOrder:
      reconcile_order_row(msg);
      break;
    case kReconcilePosition:
      reconcile_position_row(msg, venue);
      break;
    case kReconcileEnd:
      reconcile_end(msg, venue);
      break;
    default:
      ++reconcile_.malformed;
      break;
  }
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::reconcile_start(const uint8_t* msg, uint8_t venue) noexcept {
  ++reconcile_.starts;
  if (venue < 32) reconciling_mask_ |= 1u << venue;
  const uint8_t flags = msg[kReconcileFlagsAt];
  const bool replayed = (flags & kReconcileExecutionsReplayed) != 0;
  set_executions_replayed(replayed);
  if (replayed) {
    if (store_.ring != nullptr) {
      VenueReplayedRecord r{};
      r.length = sizeof r;
      r.kind = kVenueReplayedRecordKind;
      r.version = 1;
      r.venue = venue;
      r.instrument = kNoInstrumentIndex;
      r.time_ns = step_time_;
      r.time_ns_copy = step_time_;
      if (store_write(&r, sizeof r)) ++reconcile_.replayed_records;
    }
  } else {
    QUOVIX_LOG_WARN(
        "reconciling without the venue's executions: filled quantity this snapshot reports that "
        "no fill covered is an estimate, and an order it drops cannot be told from one that "
        "filled");
  }
  (void)engine_now();
  for (uint32_t k = 0; k < instruments_.count; ++k) {
    quotes_.pull_for_reconcile(*this, instruments_.instruments[k]);
  }
  flush_outbound();
  ReconcileCutoff& c = reconcile_cutoffs_[venue];
  const bool valid = (flags & kReconcileCutoffValid) != 0;
  c.cutoff = valid ? load_u64_at(msg, kReconcileCutoffAt) : 0;
  c.valid = valid ? 1 : 0;
  orders_.clear_listed(venue);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::reconcile_order_row(const uint8_t* msg) noexcept {
  ++reconcile_.order_rows;
  OrderView v = empty_order_view();
  const uint64_t id = load_u64_at(msg, kReconcileClientIdAt);
  uint32_t i = orders_.find_order(id, v);
  // A row of another instrument is not this order's: handled as a row of no order.
  if (i != kNoSlot && event_names_other_instrument(msg, id, i, v)) i = kNoSlot;
  if (i == kNoSlot) {
    // The engine never adds an order from a row: one it does not hold is cancelled there.
    ++reconcile_.unknown_rows;
    ++orders_.counters().unknown_acks;
    store_listed_order(msg, 0);
    v.outcome = static_cast<uint8_t>(OrderOutcome::UnknownLive);
    after_order_update(v, msg, false);
    return;
  }
  OrderSlot& s = orders_.slot(i);
  v.state_before = s.state;
  s.flags |= kSlotReconciled | kSlotListed;
  lifecycle_detail::take_venue_order_id(s, msg, kReconcileVenueIdAt, kReconcileVenueIdLenAt);
  orders_.apply_executed(i, load_i64_at(msg, kReconcileFilledAt), v);
  if (s.state == static_cast<uint8_t>(OrderState::PendingNew)) {
    s.state = static_cast<uint8_t>(s.filled > 0 ? OrderState::PartiallyFilled : OrderState::Live);
    v.changed = true;
  }
  copy_live_view(orders_, v, i);
  after_order_update(v, msg, false);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::reconcile_position_row(const uint8_t* msg, uint8_t venue) noexcept {
  const uint32_t inst = load_u32_at(msg, 8);
  if (inst >= instruments_.count) return;
  ++reconcile_.position_rows;
  on_position_report(inst, venue, load_i64_at(msg, kReconcilePositionAt),
                     load_i64_at(msg, kReconcileEntryAt));
  publish_position(inst);
  check_loss_limit();
  flush_outbound();
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::reconcile_end(const uint8_t* msg, uint8_t venue) noexcept {
  ++reconcile_.ends;
  const ReconcileCutoff& c = reconcile_cutoffs_[venue];
  reconcile_.unlisted_closed +=
      orders_.drop_unlisted(venue, c.valid != 0, c.cutoff, reconcile_scratch_, msg, *this,
                            lifecycle_.executions_replayed != 0);
  store_listed_order(msg, kListedOrderEnd | (lifecycle_.executions_replayed != 0
                                                   ? kListedOrderReplayed
                                                   : uint8_t{0}));
  if (venue < 32) {
    const uint32_t bit = 1u << venue;
    reconciling_mask_ &= ~bit;
    if ((unreconciled_mask_ & bit) != 0) {
      unreconciled_mask_ &= ~bit;
      if (unreconciled_mask_ == 0) {
        QUOVIX_LOG_INFO(
            "every venue has reconciled its orders and executions since the start; orders are "
            "sent from now on");
      }
    }
  }
  if ((reconciling_mask_ | unreconciled_mask_) != 0) {
    flush_outbound();
    return;
  }
  requote_after_reconcile();
  flush_outbound();
}

// Tells the store what the snapshot listed beyond the engine's own orders, and which of
// them the venue confirmed cancelled: a crashed session's orders stay open in the store
// until a complete listing leaves them out or their cancel is confirmed.
QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::store_listed_order(const uint8_t* msg, uint8_t flags) noexcept {
  if (store_.ring == nullptr) return;
  ListedOrderRecord r{};
  r.length = sizeof r;
  r.kind = kListedOrderRecordKind;
  r.version = 1;
  r.venue = msg[6];
  r.flags = flags;
  r.instrument = load_u32_at(msg, 8);
  r.time_ns = step_time_;
  r.time_ns_copy = step_time_;
  r.unknown_rows = reconcile_.unknown_rows;
  if ((flags & kListedOrderCanceled) != 0) {
    r.client_order_id = load_u64_at(msg, lifecycle_detail::kClientIdAt);
    r.filled = load_i64_at(msg, lifecycle_detail::kExecutedAt);
  } else if ((flags & kListedOrderEnd) == 0) {
    r.client_order_id = load_u64_at(msg, kReconcileClientIdAt);
    const uint8_t len = msg[kReconcileVenueIdLenAt];
    r.venue_order_id_len = len < sizeof r.venue_order_id ? len : sizeof r.venue_order_id;
    std::memcpy(r.venue_order_id, msg + kReconcileVenueIdAt, r.venue_order_id_len);
    r.filled = load_i64_at(msg, kReconcileFilledAt);
  }
  (void)store_write(&r, sizeof r);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::requote_after_reconcile() noexcept {
  const int64_t now = engine_now();
  for (uint32_t k = 0; k < instruments_.count; ++k) {
    const Instrument& ins = instruments_.instruments[k];
    if (ins.id >= kQuoteInstruments || quotes_.instrument(ins.id).requote_after_reconcile == 0) {
      continue;
    }
    // A book that became one-sided or crossed during the snapshot has no quote to return to.
    if (may_requote(static_cast<uint16_t>(ins.id), now) && market_mid(ins.id) != 0) {
      ++reconcile_.requoted;
      const QuoteTargets wish = quotes_.instrument(ins.id).last;
      quotes_.apply(*this, ins, wish, now);
    } else {
      ++reconcile_.requote_dropped;
      quotes_.cancel_all(*this, ins);
    }
  }
}

#undef QUOVIX_ENGINE
#undef QUOVIX_ENGINE_TEMPLATE

}  // namespace quovix
