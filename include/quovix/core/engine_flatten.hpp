#pragma once
// Operator flatten: quoting off where it applies, working orders cancelled, then one
// reduce-only IOC slice per instrument still holding a position every flatten interval,
// priced the slippage through the touch, until flat or the timeout. Included at the end
// of engine.hpp; engine thread only.

#include "quovix/core/decimal.hpp"
#include "quovix/core/engine.hpp"

namespace quovix {

#define QUOVIX_ENGINE_TEMPLATE template <class Strategy, class Clock, class Transport, class Feed>
#define QUOVIX_ENGINE Engine<Strategy, Clock, Transport, Feed>

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::start_flatten(uint32_t target, int64_t slippage_bps) noexcept {
  if (target != kNoInstrumentIndex && target >= instruments_.count) return;
  const int64_t now = engine_now();
  flatten_.target = target;
  flatten_.slippage_bps = slippage_bps > 0 ? slippage_bps : settings_.flatten_slippage_bps;
  flatten_state_ = kFlattenWorking;
  flatten_.deadline_ns =
      settings_.flatten_timeout_ns > 0 ? now + settings_.flatten_timeout_ns : INT64_MAX;
  ++flatten_.started;
  std::string_view where = "all instruments";
  if (target == kNoInstrumentIndex) {
    quoting_switch_ = 0;
    quoting_off_by_pull_ = 1;  // only a resume turns it on again
    pull_quotes();
    cancel_all();
  } else {
    const Instrument& ins = instruments_.instruments[target];
    where = ins.symbol_view();
    pulled_instruments_[target] = 1;
    quotes_.cancel_all(*this, ins);
    flush_outbound();
    cancel_working(kNoVenueIndex, target);
  }
  QUOVIX_LOG_WARN(
      "flatten requested ({}): quoting is off there, its orders are cancelled and reduce-only "
      "orders go out {} bps through the touch every {} ms until it is flat",
      where, flatten_.slippage_bps, settings_.flatten_interval_ns / 1'000'000);
  arm_flatten_timer(now);
  if (flatten_state_ == kFlattenWorking) flatten_pass();
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::flatten_pass() noexcept {
  const int64_t now = engine_now();
  ++flatten_.passes;
  bool pending = false;
  for (uint32_t k = 0; k < instruments_.count; ++k) {
    const Instrument& ins = instruments_.instruments[k];
    const uint32_t i = ins.id;
    if (i >= instruments_.count || i >= kPortfolioInstruments) continue;
    if (flatten_.target != kNoInstrumentIndex && flatten_.target != i) continue;
    const int64_t p = portfolio_.position(i).position;
    if (p == 0) continue;
    // The risk checks refuse every order on it, so no pass could ever close it.
    if ((ins.flags & kInstrumentEnabled) == 0) {
      QUOVIX_LOG_WARN("flatten leaves {} on {}: not traded by this session", Qty{p},
                      ins.symbol_view());
      continue;
    }
    if (flatten_.last_order[i] != 0) {
      const uint32_t slot = orders_.find_id(flatten_.last_order[i]);
      if (slot != kNoSlot && orders_.is_live(slot) &&
          orders_.slot(slot).state <= static_cast<uint8_t>(OrderState::PendingReplace)) {
        pending = true;
        continue;
      }
    }
    const L2Book& b = books_[i];
    if (b.valid == 0 || !b.two_sided() || b.bids.best().price >= b.asks.best().price) {
      pending = true;
      continue;
    }
    const bool sell = p > 0;
    const int64_t touch = sell ? b.bids.best().price : b.asks.best().price;
    if (touch < 1) {
      pending = true;
      continue;
    }
    const auto offset =
        static_cast<int64_t>(static_cast<__int128>(touch) * flatten_.slippage_bps / 10'000);
    const int64_t price = sell ? ceil_to_step(touch - offset, ins.tick)
                               : floor_to_step(touch + offset, ins.tick);
    if (price < 1) {
      pending = true;
      continue;
    }
    int64_t q = p > 0 ? p : -p;
    if (settings_.risk.max_order_qty > 0 && q > settings_.risk.max_order_qty) {
      q = settings_.risk.max_order_qty;
    }
    q = floor_to_step(q, ins.lot);
    if (q <= 0 || q < ins.min_qty || (ins.max_qty > 0 && q > ins.max_qty)) {
      QUOVIX_LOG_WARN("flatten leaves {} on {}: below the tradable minimum", Qty{p},
                      ins.symbol_view());
      continue;
    }
    OrderRequest r;
    r.instrument = i;
    r.venue = ins.venue;
    r.account = kAnyAccount;
    r.side = sell ? 1 : 0;
    r.order_type = static_cast<uint8_t>(OrderType::Limit);
    r.tif = static_cast<uint8_t>(TimeInForce::IOC);
    r.reduce_only = 1;
    r.price = price;
    r.qty = q;
    const OrderResult res = send_new(r, true);
    if (res.accepted) {
      flatten_.last_order[i] = res.client_id;
      ++flatten_.orders;
    }
    pending = true;
  }
  flush_outbound();
  if (!pending) {
    finish_flatten(2);
  } else if (now >= flatten_.deadline_ns) {
    finish_flatten(3);
  }
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::finish_flatten(uint8_t outcome) noexcept {
  if (flatten_timer_ != kNoTimer) cancel_flatten_timer();
  flatten_state_ = outcome;
  if (outcome == 2) {
    QUOVIX_LOG_WARN("flatten finished: flat after {} order(s)", flatten_.orders);
  } else if (outcome == 3) {
    uint32_t holding = 0;
    for (uint32_t k = 0; k < instruments_.count; ++k) {
      const uint32_t i = instruments_.instruments[k].id;
      if (i >= kPortfolioInstruments) continue;
      if (flatten_.target != kNoInstrumentIndex && flatten_.target != i) continue;
      if (portfolio_.position(i).position != 0) ++holding;
    }
    QUOVIX_LOG_ERROR(
        "flatten gave up after {} ms ([engine] flatten_timeout_ms) with {} instrument(s) still "
        "holding a position; quoting stays off until an operator resumes it",
        settings_.flatten_timeout_ns / 1'000'000, holding);
  }
  publish_status();
}

#undef QUOVIX_ENGINE
#undef QUOVIX_ENGINE_TEMPLATE

}  // namespace quovix
