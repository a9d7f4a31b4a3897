#pragma once
// Fill booking, venue position reports and balance reports. Included at the end of
// engine.hpp.
//
// A fill is booked once per (execution id, side, instrument), attributed to a live order,
// a finished one or none, reconciled with what the order-status path booked as an
// estimate, then booked into the position, the asset balances and the store, checked
// against the loss limit and handed to the slow tier and the on_fill hook. A replayed
// execution the venue booked naming no order while it looked the order up (held) and
// books again naming it gives the order its quantity then, and books nothing else twice:
// the store keeps the one fill row, whose venue order id ties it to the order's row.
// Fills of orders this session does not know are booked all the same: the position is
// the venue's. An execution whose instrument is not that of the order its id names counts
// as one of them, and so does one whose venue order id is not the order's (another engine
// on the account, or an id the venue let another order reuse): that one names no order at
// all from then on, as the replay's execution of a dead order does. The side booked is the
// execution's own.

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "quovix/core/engine.hpp"

namespace quovix {

namespace fill_detail {

// Venue figures are not trusted to stay inside 64 bits when combined.
inline int64_t saturate(__int128 v) noexcept {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

inline std::string_view fill_text(const char* p, uint8_t len) noexcept {
  return {p, len > kFillTextBytes ? kFillTextBytes : len};
}

}  // namespace fill_detail

#define QUOVIX_ENGINE_TEMPLATE template <class Strategy, class Clock, class Transport, class Feed>
#define QUOVIX_ENGINE Engine<Strategy, Clock, Transport, Feed>

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::handle_fill(const uint8_t* msg) noexcept {
  if (load_u32_at(msg, 0) < kFillEventBytes) {
    ++fill_state_.malformed;
    return;
  }
  const auto& ev = *reinterpret_cast<const FillEvent*>(msg);
  const bool other_order = fill_names_other_venue_order(ev);
  bool order_only = false;
  if (ev.execution_id_len != 0) {
    const uint64_t key =
        execution_key(ev.execution_id, ev.execution_id_len, ev.side, ev.header.instrument);
    const bool held = ev.client_order_id == 0 && (ev.fill_flags & kFillHeld) != 0;
    const SeenBooking seen = fill_state_.seen.book(key, held);
    if (seen == SeenBooking::BookedHeld && ev.client_order_id != 0 && !other_order) {
      // Booked naming no order while the venue looked it up; now it names one. Only an
      // order of ours on this instrument takes it, as attribute_fill would have.
      OrderView probe = empty_order_view();
      const uint32_t live = orders_.find_order(ev.client_order_id, probe);
      const uint32_t own = live != kNoSlot ? orders_.slot(live).instrument : probe.slot.instrument;
      order_only = probe.known &&
                   (own == ev.header.instrument || ev.header.instrument == kNoInstrumentIndex);
    }
    if (order_only) {
      fill_state_.seen.clear_held(key);
    } else if (seen != SeenBooking::New) {
      ++fill_state_.duplicates;
      return;
    }
  }

  const FillEvent* fill = &ev;
  FillEvent unnamed;
  if (other_order) {
    ++fill_state_.other_venue_orders;
    const ClientOrderIdText id = format_client_order_id(ClientOrderId{ev.client_order_id});
    QUOVIX_LOG_ERROR(
        "execution {} of {} @ {} on venue order {} is not one of order {}, which the venue "
        "knows by another id: booked on no order of this session",
        fill_detail::fill_text(ev.execution_id, ev.execution_id_len), Qty{ev.qty},
        Price{ev.price}, fill_detail::fill_text(ev.venue_order_id, ev.venue_order_id_len),
        id.view());
    // Its row must not tie it to our order either: the store sums an order's fills by
    // client id.
    std::memcpy(&unnamed, &ev, sizeof unnamed);
    unnamed.client_order_id = 0;
    fill = &unnamed;
  }

  OrderView view = empty_order_view();
  attribute_fill(*fill, view);
  if (order_only) {
    // Position, fees, balances, the fill row and the strategy's fill were booked with the
    // held copy; the order takes its quantity alone.
    ++fill_state_.held_attributed;
    const ClientOrderIdText id = format_client_order_id(ClientOrderId{ev.client_order_id});
    QUOVIX_LOG_INFO("execution {} of {} @ {} booked on no order earlier now fills order {}",
                    fill_detail::fill_text(ev.execution_id, ev.execution_id_len), Qty{ev.qty},
                    Price{ev.price}, id.view());
    if (view.estimate_qty > 0 && fill_state_.held_estimates++ == 0) {
      // The held copy named no order, so it settled no estimate: both sit in the position.
      QUOVIX_LOG_WARN(
          "order {}: execution {} booked on no order earlier also settles an estimate of {}: "
          "the position holds that quantity twice (first of these)",
          id.view(), fill_detail::fill_text(ev.execution_id, ev.execution_id_len),
          Qty{view.estimate_qty});
    }
    if (assets_.tracking != 0 && view.changed && view.slot_index != kNoSlot) {
      update_reservation(view, ev.venue_ns);
    }
    after_order_update(view, msg, true);
    return;
  }
  const FillBooked booked = book_fill(*fill, view);

  if (view.outcome == static_cast<uint8_t>(OrderOutcome::UnknownFill) && !other_order) {
    if ((ev.fill_flags & kFillReplayed) == 0) {
      const ClientOrderIdText id = format_client_order_id(ClientOrderId{ev.client_order_id});
      QUOVIX_LOG_ERROR("fill for unknown order {} qty {} @ {}", id.view(), Qty{ev.qty},
                       Price{ev.price});
    } else {
      QUOVIX_LOG_INFO("execution {} of {} @ {} on no order of this session booked from the venue",
                      fill_detail::fill_text(ev.execution_id, ev.execution_id_len), Qty{ev.qty},
                      Price{ev.price});
    }
  }

  // after_order_update leaves a fill's reservation to us: it needs the fill's venue time.
  if (assets_.tracking != 0 && view.changed && view.slot_index != kNoSlot) {
    update_reservation(view, ev.venue_ns);
  }

  if (booked.inside) fill_to_strategy(*fill, booked);
  after_order_update(view, msg, true);  // ends with the flush of the outbound batch
}

QUOVIX_ENGINE_TEMPLATE
bool QUOVIX_ENGINE::fill_names_other_venue_order(const FillEvent& ev) noexcept {
  if (ev.client_order_id == 0 || ev.venue_order_id_len == 0) return false;
  const std::string_view theirs = fill_detail::fill_text(ev.venue_order_id, ev.venue_order_id_len);
  const uint32_t i = orders_.find_id(ev.client_order_id);
  if (i != kNoSlot) {
    const OrderSlot& s = orders_.slot(i);
    // A fill ahead of the acknowledgement tells the id (attribute_fill takes it); so may one
    // of a pending replacement, whose own id comes with its acknowledgement.
    if (s.venue_order_id_len == 0) return false;
    if (ev.client_order_id == s.pending_id && s.pending_id != s.client_id) return false;
    const uint32_t n = std::min<uint32_t>(s.venue_order_id_len, kVenueOrderIdBytes);
    return std::string_view(s.venue_order_id, n) != theirs;
  }
  const RetiredOrder* r = orders_.find_retired(ev.client_order_id);
  return r != nullptr && r->venue_key != 0 && r->venue_key != venue_order_key(theirs);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::attribute_fill(const FillEvent& ev, OrderView& view) noexcept {
  using fill_detail::saturate;
  const uint64_t id = ev.client_order_id;
  const int64_t qty = ev.qty;
  const bool cumulative = ev.cumulative > 0;
  uint32_t live = orders_.find_order(id, view);
  // An execution on another instrument is no fill of this order, nor of its estimate.
  const bool foreign =
      event_names_other_instrument(reinterpret_cast<const uint8_t*>(&ev), id, live, view);
  if (foreign) live = kNoSlot;
  if ((ev.fill_flags & kFillReplayed) == 0) {
    if (!orders_.estimates().empty() && view.known) {
      const int64_t filled = live != kNoSlot ? orders_.slot(live).filled : view.slot.filled;
      if (cumulative) {
        // The part of this execution the order's filled quantity already holds is the
        // part an estimate booked.
        const int64_t x = std::min(
            saturate(static_cast<__int128>(filled) - (static_cast<__int128>(ev.cumulative) - qty)),
            qty);
        if (x > 0) orders_.take_estimate(id, x, view);
      } else if (live == kNoSlot) {
        orders_.take_estimate(id, qty, view);
      }
    }
  } else if (!orders_.estimates().empty() && !foreign) {
    orders_.take_estimate(id, qty, view);
  }

  if (live != kNoSlot) {
    OrderSlot& s = orders_.slot(live);
    view.state_before = s.state;
    const int64_t before = s.filled;
    int64_t filled = cumulative ? std::max(ev.cumulative, before)
                                : saturate(static_cast<__int128>(before) + qty - view.estimate_qty);
    filled = std::min(filled, s.qty);
    (void)orders_.set_filled(live, filled);  // never lowers it; moves the open quantity
    if (s.venue_order_id_len == 0 && ev.venue_order_id_len != 0) {
      const uint8_t n = static_cast<uint8_t>(
          std::min<uint32_t>(ev.venue_order_id_len, std::min(kFillTextBytes, kVenueOrderIdBytes)));
      std::memcpy(s.venue_order_id, ev.venue_order_id, n);
      s.venue_order_id_len = n;
    }
    view.changed = true;
    if (s.filled >= s.qty) {
      ++orders_.counters().filled_closes;
      orders_.close_order(view, live, OrderState::Filled, 0);
      return;
    }
    if (s.state == static_cast<uint8_t>(OrderState::PendingNew) ||
        s.state == static_cast<uint8_t>(OrderState::Live)) {
      s.state = static_cast<uint8_t>(OrderState::PartiallyFilled);
    }
    copy_live_view(orders_, view, live);
    return;
  }

  if (!view.known) {
    view.outcome = static_cast<uint8_t>(OrderOutcome::UnknownFill);
    ++orders_.counters().unknown_acks;
    return;
  }
  view.outcome = static_cast<uint8_t>(OrderOutcome::RetiredFill);
  RetiredOrder* r = orders_.find_retired(id);
  if (r == nullptr) return;
  view.state_before = r->final_state;
  const int64_t c = cumulative
                        ? ev.cumulative
                        : saturate(static_cast<__int128>(qty) - view.estimate_qty + r->filled);
  const int64_t n = std::min(c, r->qty);
  if (n <= r->filled) return;
  r->filled = n;
  // The venue filled what we took for canceled or expired.
  if (n == r->qty && (r->final_state == static_cast<uint8_t>(OrderState::Canceled) ||
                      r->final_state == static_cast<uint8_t>(OrderState::Expired))) {
    r->final_state = static_cast<uint8_t>(OrderState::Filled);
  }
  view.slot.filled = r->filled;
  view.slot.state = r->final_state;
  view.changed = true;
}

QUOVIX_ENGINE_TEMPLATE
FillBooked QUOVIX_ENGINE::book_fill(const FillEvent& ev, OrderView& view) noexcept {
  FillBooked out;
  const bool named = view.slot.instrument != kNoInstrumentIndex;
  const uint32_t inst = named ? view.slot.instrument : ev.header.instrument;
  // What traded is the venue's word, whatever side the order says it has.
  const uint8_t side = ev.side != 0 ? 1 : 0;
  const uint8_t venue = named ? view.slot.venue : ev.header.venue;
  out.instrument = inst;
  out.side = side;
  counter_add(counters_.fills);

  uint8_t kind = ev.fee_asset;
  if (kind > static_cast<uint8_t>(FeeAsset::Other)) {
    if (fill_state_.fee_invalid_asset++ == 0) {
      const ClientOrderIdText id = format_client_order_id(ClientOrderId{ev.client_order_id});
      QUOVIX_LOG_ERROR("fill with fee_asset {} booked as quote (first on order {})", kind,
                       id.view());
    }
    kind = static_cast<uint8_t>(FeeAsset::Quote);
  }
  if (inst >= instruments_.count || inst >= kPortfolioInstruments) {
    if (fill_state_.outside_table++ == 0) {
      QUOVIX_LOG_WARN("fill on instrument {} outside the instrument table is not booked", inst);
    }
    return out;
  }
  out.inside = true;
  const Instrument& ins = instruments_.instruments[inst];
  const int64_t price = ev.price;
  int64_t qty = ev.qty;
  int64_t fee = ev.fee;
  if (kind == static_cast<uint8_t>(FeeAsset::Base)) {
    // Paid out of the traded base: the position moves by the net quantity, the fee is
    // valued in quote.
    fee = ins.notional(price, ev.fee);
    const int64_t net = fill_detail::saturate(side == 0 ? static_cast<__int128>(qty) - ev.fee
                                                        : static_cast<__int128>(qty) + ev.fee);
    if (net > 0) qty = net;
  } else if (kind == static_cast<uint8_t>(FeeAsset::Other)) {
    if (fill_state_.fee_other_asset++ == 0) {
      const ClientOrderIdText id = format_client_order_id(ClientOrderId{ev.client_order_id});
      QUOVIX_LOG_WARN(
          "fill commission in an asset other than base or quote is not included in fees or "
          "positions (first on order {})",
          id.view());
    }
    fee = 0;
  }

  // An estimate the order-status path booked at the order's price takes the first part of
  // this execution; only the rest is new position.
  const int64_t estimate = view.estimate_qty;
  int64_t rest = qty;
  int64_t fee_to_fill = fee;
  out.fee_to_position = fee;
  if (estimate > 0) {
    const int64_t r = qty > 0 ? std::min(qty, estimate) : 0;
    rest = qty - r;
    ++fill_state_.estimates_replaced;
    const ClientOrderIdText id = format_client_order_id(ClientOrderId{ev.client_order_id});
    QUOVIX_LOG_INFO("order {}: execution {} of {} at {} replaces the estimate booked at {}",
                    id.view(), fill_detail::fill_text(ev.execution_id, ev.execution_id_len),
                    Qty{r}, Price{price}, Price{view.estimate_price});
    const int64_t d = estimate_price_difference(ins, r, price, view.estimate_price);
    // The whole fee belongs to the position's fees; the position update takes it along
    // when it books a rest, as it would book it alone.
    portfolio_.book_correction(inst, side == 0 ? -d : d, rest <= 0 ? fee : 0);
    if (rest <= 0) fee_to_fill = 0;
    out.fee_to_position = 0;
  }

  const int64_t before = portfolio_.position(inst).position;
  if (rest > 0) portfolio_.apply_fill(inst, side, price, rest, fee_to_fill, ins);
  const int64_t after = portfolio_.position(inst).position;
  out.position_after = after;

  if (assets_.tracking != 0) {
    if (estimate > 0 && price != view.estimate_price) {
      apply_estimate_correction(assets_, ins, inst, side, price, view.estimate_price, estimate,
                                ev.venue_ns, venue);
    }
    assets_.apply_fill(inst, ins, side, price,
                       fill_detail::saturate(static_cast<__int128>(ev.qty) - estimate), ev.fee,
                       kind, before, after, ev.venue_ns, venue);
  }

  publish_fill(inst, side, price, ev.qty, rest > 0 ? rest : 0, fee, kind, view, &ev,
               estimate > 0 ? estimate : 0);
  check_loss_limit();
  return out;
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::fill_to_strategy(const FillEvent& ev, const FillBooked& booked) noexcept {
  const HookFill fill{ev.price, ev.qty, booked.side,
                      static_cast<uint8_t>(ev.liquidity == 1 ? 1 : 0)};
  if constexpr (requires { strategy_->push_fill(*this, booked.instrument, fill, 0, 0); }) {
    strategy_->push_fill(*this, booked.instrument, fill, booked.fee_to_position,
                         booked.position_after);
  }
  if constexpr (requires { strategy_->on_fill(*this, booked.instrument, fill); }) {
    strategy_->on_fill(*this, booked.instrument, fill);
  }
  // A later reader of the context must not take this fill for its own.
  if constexpr (requires { strategy_->context().fill_qty_fixed; }) {
    HotContext& c = strategy_->context();
    c.fill_side = 0;
    c.fill_maker = 0;
    c.fill_price = 0.0;
    c.fill_qty = 0.0;
    c.fill_price_fixed = 0;
    c.fill_qty_fixed = 0;
  }
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::check_loss_limit() noexcept {
  if (check_max_loss(portfolio_.net_pnl(), settings_.risk.max_loss, kill_flags_)) {
    ++kill_trips_;
    ++market_.max_loss_trips;
    kill_switch(KillReason::MaxLoss, false);
  }
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_position_event(const uint8_t* msg) noexcept {
  if (load_u32_at(msg, 0) < kEventBytes) {
    ++fill_state_.malformed;
    return;
  }
  const uint32_t inst = load_u32_at(msg, 8);
  if (inst >= instruments_.count) return;
  on_position_report(inst, msg[6], load_i64_at(msg, 64),
                     load_i64_at(msg, 72));
  publish_position(inst);
  check_loss_limit();
  flush_outbound();
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_position_report(uint32_t instrument, uint8_t venue, int64_t qty,
                                       int64_t entry) noexcept {
  if (instrument >= instruments_.count || instrument >= kPortfolioInstruments) return;
  portfolio_.on_position_report(instrument, venue, qty, entry, instruments_.instruments[instrument],
                                std::span<const uint8_t, kMaxVenueSlots>(pools_.primary),
                                pools_.any);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_balance_report(const uint8_t* msg) noexcept {
  if (load_u32_at(msg, 0) < kEventBytes) {
    ++fill_state_.malformed;
    return;
  }
  if (assets_.tracking == 0) start_balance_tracking();
  (void)apply_balance_report(assets_, *reinterpret_cast<const BalanceReportEvent*>(msg));
  flush_outbound();
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::start_balance_tracking() noexcept {
  assets_.start_tracking();
  for (uint32_t w = 0; w < kLiveWords; ++w) {
    for (uint64_t bits = orders_.live_word(w); bits != 0; bits &= bits - 1) {
      const uint32_t i = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
      const OrderSlot& s = orders_.slot(i);
      if (s.instrument >= instruments_.count) continue;
      SlotReservation& r = orders_.reservation(i);
      reserve_working_order(assets_, instruments_.instruments[s.instrument], s,
                            reservation_mid(books_[s.instrument]), r.amount, r.reserved);
    }
  }
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::publish_fill(uint32_t instrument, uint8_t side, int64_t price, int64_t qty,
                                 int64_t qty_booked, int64_t fee_booked, uint8_t fee_kind,
                                 const OrderView& view, const FillEvent* event,
                                 int64_t estimate_settled) noexcept {
  if (store_.ring == nullptr || instrument >= instruments_.count ||
      instrument >= kPortfolioInstruments) {
    return;
  }
  if (!::quovix::publish_fill(instrument, side, price, qty, qty_booked, fee_booked, fee_kind, view,
                              event, portfolio_.position(instrument),
                              instruments_.instruments[instrument].venue, engine_now(), store_,
                              estimate_settled)) {
    counter_add(counters_.store_dropped);
  }
  publish_position(instrument);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::publish_position(uint32_t instrument) noexcept {
  if (store_.ring == nullptr || instrument >= instruments_.count ||
      instrument >= kPortfolioInstruments) {
    return;
  }
  PositionRecord rec;
  portfolio_.fill_position_record(instrument, instruments_.instruments[instrument].venue,
                                  engine_now(), rec);
  (void)store_write(&rec, sizeof rec);
}

#undef QUOVIX_ENGINE
#undef QUOVIX_ENGINE_TEMPLATE

}  // namespace quovix
