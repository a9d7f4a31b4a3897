#pragma once
// The engine's kill switch, venue kills, pulls and the venues' link-state events.
// Included at the end of engine.hpp; engine thread only, nothing here allocates, locks or
// throws.

#include "quovix/core/engine.hpp"

namespace quovix {

#define QUOVIX_ENGINE_TEMPLATE template <class Strategy, class Clock, class Transport, class Feed>
#define QUOVIX_ENGINE Engine<Strategy, Clock, Transport, Feed>

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::kill_switch(KillReason reason, bool stopping) noexcept {
  ++kill_count_;
  quoting_switch_ = 0;
  if (kill_reason() == KillReason::None) {
    kill_ns_.store(engine_now(), std::memory_order_relaxed);
    kill_reason_.store(static_cast<uint8_t>(reason), std::memory_order_relaxed);
  }
  write_kill_record(kNoVenueIndex, reason, false);
  const uint32_t flags = kill_flags_.load(std::memory_order_relaxed);
  if (stopping) {
    QUOVIX_LOG_INFO("stopping: pulling quotes and cancelling all");
  } else if (reason == KillReason::Requested) {
    QUOVIX_LOG_WARN("kill switch requested (flags={:#x}); pulling quotes and cancelling all",
                    flags);
  } else {
    QUOVIX_LOG_ERROR("kill switch engaged ({}, flags={:#x}); pulling quotes and cancelling all",
                     to_string(reason), flags);
  }
  pull_quotes();
  cancel_all();
  publish_status();
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::kill_venue(uint32_t venue, KillReason reason) noexcept {
  const uint32_t bit = venue_kill_bit(venue);
  if ((kill_flags_.fetch_or(bit, std::memory_order_acq_rel) & bit) != 0) return;
  ++kill_trips_;
  ++venue_kills_;
  venue_kill_reasons_[venue_kill_slot(venue)] = static_cast<uint8_t>(reason);
  write_kill_record(static_cast<uint8_t>(venue), reason, true);
  QUOVIX_LOG_ERROR(
      "venue {} kill switch engaged ({}, flags={:#x}); pulling its quotes and cancelling its "
      "orders, other venues keep trading",
      venue, to_string(reason), kill_flags_.load(std::memory_order_relaxed));
  (void)engine_now();
  for (uint32_t k = 0; k < instruments_.count; ++k) {
    const Instrument& ins = instruments_.instruments[k];
    if (ins.venue == venue) quotes_.cancel_all(*this, ins);
  }
  cancel_working(venue);
  // With every instrument's venue killed the engine has nothing left to trade.
  const uint32_t flags = kill_flags_.load(std::memory_order_relaxed);
  bool all = (flags & 1u) == 0 && instruments_.count > 0;
  for (uint32_t k = 0; all && k < instruments_.count; ++k) {
    all = (flags & venue_kill_bit(instruments_.instruments[k].venue)) != 0;
  }
  if (all && trip_kill(KillReason::AllVenuesKilled)) return;
  publish_status();
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::pull_quotes() noexcept {
  (void)engine_now();
  for (uint32_t k = 0; k < instruments_.count; ++k) {
    quotes_.cancel_all(*this, instruments_.instruments[k]);
  }
  flush_outbound();
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::cancel_all() noexcept { cancel_working(kNoVenueIndex); }

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::cancel_working(uint32_t venue, uint32_t instrument) noexcept {
  const auto working = [venue, instrument](uint32_t, const OrderSlot& s) {
    return (s.state == static_cast<uint8_t>(OrderState::Live) ||
            s.state == static_cast<uint8_t>(OrderState::PartiallyFilled)) &&
           (venue == kNoVenueIndex || s.venue == venue) &&
           (instrument == kNoInstrumentIndex || s.instrument == instrument);
  };
  const uint32_t n = orders_.collect_live(cancel_scratch_, working);
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t slot = cancel_scratch_[k];
    // A cancel queued earlier in the loop may have flushed and changed nothing here, but
    // the slot is checked again all the same.
    if (orders_.is_live(slot) && working(slot, orders_.slot(slot))) (void)cancel_order(slot);
  }
  flush_outbound();
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::pull_instrument(uint32_t instrument) noexcept {
  (void)engine_now();
  cancel_instrument_quotes(instrument);
  flush_outbound();
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::write_kill_record(uint8_t venue, KillReason reason, bool venue_kill) noexcept {
  if (store_.ring == nullptr) return;
  KillRecord r{};
  r.length = sizeof r;
  r.kind = kKillRecordKind;
  r.version = 1;
  r.venue = venue;
  r.flags = venue_kill ? kKillRecordVenueFlag : 0;
  r.instrument = -1;
  r.time_ns = engine_now();
  r.time_ns_copy = r.time_ns;
  r.reason = static_cast<uint8_t>(reason);
  r.kill_flags = kill_flags_.load(std::memory_order_relaxed);
  r.kill_count = kill_count_;
  r.venue_kill_count = venue_kills_;
  const bool multi = portfolio_.multi_currency();
  r.realized = multi ? portfolio_.reporting(PnlTerm::Realized) : portfolio_.realized_total();
  r.unrealized = multi ? portfolio_.reporting(PnlTerm::Unrealized) : portfolio_.unrealized_total();
  r.fees = multi ? portfolio_.reporting(PnlTerm::Fees) : portfolio_.fees_total();
  r.pnl_carry = portfolio_.carried_pnl();
  if (store_write(&r, sizeof r)) {
    ++kill_records_written_;
  } else {
    ++kill_records_dropped_;
  }
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_link_state(const uint8_t* msg) noexcept {
  const uint8_t venue = msg[6];
  const uint32_t target = load_u32_at(msg, 8);
  const uint8_t state = msg[64];
  const uint8_t channel = msg[65];
  const bool live = state == static_cast<uint8_t>(LinkState::Live);
  if (channel == 1 && target == kNoInstrumentIndex && venue < 32) {
    private_down_mask_ = live ? (private_down_mask_ & ~(1u << venue))
                              : (private_down_mask_ | (1u << venue));
  }
  if (!live) {
    for (uint32_t k = 0; k < instruments_.count; ++k) {
      const Instrument& ins = instruments_.instruments[k];
      if (ins.venue != venue || ins.id >= instruments_.count) continue;
      if (target != kNoInstrumentIndex && target != ins.id) continue;
      if (channel == 0) {
        books_[ins.id].reset();
        const uint8_t fx = fx_source_[ins.id];
        if (fx != 0) fx_valid_[fx - 1] = 0;
      }
      quotes_.cancel_all(*this, ins);
      flush_outbound();
    }
  }
  if constexpr (requires { strategy_->on_connection(*this, 0u, true); }) {
    strategy_->on_connection(*this, venue, live);
  }
  flush_outbound();
}

#undef QUOVIX_ENGINE
#undef QUOVIX_ENGINE_TEMPLATE

}  // namespace quovix
