#pragma once
// Funding payments (type 27) booked once into realized PnL and the funding totals, and
// venue mark prices (type 29) kept per instrument and, in venue mark mode, valuing the
// position while fresh. Included at the end of engine.hpp; engine thread only.

#include <string_view>

#include "quovix/core/engine.hpp"
#include "quovix/core/text.hpp"

namespace quovix {

#define QUOVIX_ENGINE_TEMPLATE template <class Strategy, class Clock, class Transport, class Feed>
#define QUOVIX_ENGINE Engine<Strategy, Clock, Transport, Feed>

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_funding(const uint8_t* msg) noexcept {
  const uint32_t i = load_u32_at(msg, 8);
  if (i >= instruments_.count || i >= kPortfolioInstruments) {
    if (fundings_.not_booked++ == 0) {
      QUOVIX_LOG_WARN("funding on instrument {} outside the instrument table is not booked", i);
    }
    return;
  }
  const auto amount = static_cast<int64_t>(load_u64_at(msg, 64));
  const char* id = reinterpret_cast<const char*>(msg + 72);
  const uint8_t id_len = msg[112] < 40 ? msg[112] : 40;
  const std::string_view asset(reinterpret_cast<const char*>(msg + 113), msg[121] < 8 ? msg[121] : 8);
  if (id_len != 0 && !fundings_.keys.insert(funding_key(id, id_len, i))) return;
  const Instrument& ins = instruments_.instruments[i];
  const std::string_view settles = ins.settlement_currency();
  if (!asset.empty() && !settles.empty() && !iequals(asset, settles)) {
    ++fundings_.not_booked;
    QUOVIX_LOG_ERROR("funding {} of {} {} on {} is not in its settlement currency {}: not booked",
                     std::string_view(id, id_len), Qty{amount}, asset, ins.symbol_view(), settles);
    return;
  }
  portfolio_.book_correction(i, amount, 0);
  portfolio_.add_funding(i, amount);
  if (store_.ring != nullptr) {
    FundingRecord r{};
    r.length = sizeof r;
    r.kind = kFundingRecordKind;
    r.version = 1;
    r.venue = ins.venue;
    r.flags = (msg[122] & 1u) != 0 ? 0x20 : 0;
    r.instrument = i;
    r.time_ns = engine_now();
    r.time_ns_copy = r.time_ns;
    r.venue_ns = static_cast<int64_t>(load_u64_at(msg, 32));
    r.amount = amount;
    r.position = portfolio_.position(i).position;
    r.realized = portfolio_.position(i).realized;
    r.funding = portfolio_.funding(i);
    r.funding_total = portfolio_.funding_total_reported();
    std::memcpy(r.funding_id, id, id_len);
    r.funding_id_len = id_len;
    std::memcpy(r.asset, asset.data(), asset.size());
    r.asset_len = static_cast<uint8_t>(asset.size());
    (void)store_write(&r, sizeof r);
    publish_position(i);
  }
  check_loss_limit();
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_mark_price(const uint8_t* msg) noexcept {
  const uint32_t i = load_u32_at(msg, 8);
  if (i >= instruments_.count) return;
  if (i >= kPerpEntries) {
    flush_outbound();
    return;
  }
  PerpEntry& e = perp_.entries[i];
  if (e.events++ == 0) ++perp_.instruments_with_marks;
  const auto venue_ns = static_cast<int64_t>(load_u64_at(msg, 32));
  if (venue_ns != 0) e.venue_ns = venue_ns;
  const int64_t now = engine_now();
  const uint8_t flags = msg[112];
  const auto at = [msg](std::size_t o) { return static_cast<int64_t>(load_u64_at(msg, o)); };
  bool mark_updated = false;
  if ((flags & 1u) != 0 && at(64) > 0) {
    e.mark = at(64);
    e.mark_ns = now;
    mark_updated = true;
  }
  if ((flags & 2u) != 0 && at(72) > 0) {
    e.index = at(72);
    e.index_ns = now;
  }
  if ((flags & 4u) != 0) {
    std::memcpy(&e.funding_rate, msg + 80, sizeof e.funding_rate);
    e.funding_interval_ns = at(88);
    e.next_funding_ns = at(96);
    e.funding_ns = now;
  }
  if ((flags & 8u) != 0 && at(104) > 0) {
    e.open_interest = at(104);
    e.open_interest_ns = now;
  }
  if (perp_.mark_mode == 1 && mark_updated) {
    e.has_mark = 1;
    perp_.any_mark = 1;
    portfolio_.revalue(i, e.mark, instruments_.instruments[i]);
    check_loss_limit();
  }
  flush_outbound();
}

// A book event of an instrument the venue's mark values: true while the mark is fresh
// (the book's mid then values nothing); a stale mark is dropped once with a WARN line.
QUOVIX_ENGINE_TEMPLATE
bool QUOVIX_ENGINE::venue_mark_holds(uint32_t i) noexcept {
  if (perp_.mark_mode != 1 || perp_.any_mark == 0 || i >= kPerpEntries) return false;
  PerpEntry& e = perp_.entries[i];
  if (e.has_mark == 0) return false;
  const int64_t age = step_time_ - e.mark_ns;
  if (age <= perp_.stale_mark_ns) return true;
  e.has_mark = 0;
  ++perp_.stale_marks;
  QUOVIX_LOG_WARN(
      "instrument {}: the venue's mark is {} ms old (stale_mark_ms {}): its position is valued "
      "at the book's mid until a fresh mark arrives",
      i, age / 1'000'000, perp_.stale_mark_ns / 1'000'000);
  return false;
}

#undef QUOVIX_ENGINE
#undef QUOVIX_ENGINE_TEMPLATE

}  // namespace quovix
