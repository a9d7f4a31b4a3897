/*
 * Keeps a running estimate of each asset's free, locked and total balance between the venue's own
 * reports. Fills, working orders and price corrections become signed deltas that move the entry at
 * once; those with a stamp also go into a pending log. When a report overwrites an entry,
 * apply_report takes off what unacknowledged orders hold and replays the logged deltas newer than
 * the report. So a movement counts once, whether the venue or this code saw it first. Spot
 * accounts move base and quote, derivative accounts only their margin asset.
 */
#include "quovix/core/asset_balances.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/text.hpp"

namespace quovix {
namespace {

using i128 = __int128;

// Amounts that must not fall short round up; formed in 128 bits, truncated toward zero.
int64_t ceil8(i128 x) noexcept { return static_cast<int64_t>((x + (kFixedScale - 1)) / kFixedScale); }
// For a positive product even the smallest fraction costs a whole unit: 1 * 1 ppm gives (1 +
// 999,999) / 1,000,000 = 1.
int64_t ceil6(i128 x) noexcept { return static_cast<int64_t>((x + 999'999) / 1'000'000); }

// Side 0 buys; any other value counts as a sell.
bool is_sell(uint8_t side) noexcept { return side != 0; }

int64_t abs64(int64_t v) noexcept { return v < 0 ? -v : v; }

// Initial margin of |position| at price; 0 when its notional is not above 0.
int64_t position_margin(const Instrument& record, int64_t im, int64_t price,
                        int64_t position) noexcept {
  // The magnitude goes in, so a long and a short of the same size need the same margin.
  const int64_t n = record.notional(price, abs64(position));
  return n > 0 ? ceil8(static_cast<i128>(im) * n) : 0;
}

// The part of a derivative account's margin that the venue's reports hold: that of the
// orders it has acknowledged.
int64_t acknowledged_margin(const InstrumentAccount& a) noexcept {
  // Buys and sells share margin, so only the larger side counts. With 10 of buys, 4 of them
  // unacknowledged, and 7 of acknowledged sells, this is max(6, 7) = 7.
  return std::max(a.working_margin_buy - a.open_amount_buy,
                  a.working_margin_sell - a.open_amount_sell);
}

int64_t& open_amount(InstrumentAccount& a, uint8_t side) noexcept {
  return is_sell(side) ? a.open_amount_sell : a.open_amount_buy;
}
int64_t& working_margin(InstrumentAccount& a, uint8_t side) noexcept {
  return is_sell(side) ? a.working_margin_sell : a.working_margin_buy;
}

// What the orders a venue has not acknowledged hold of asset on one account.
int64_t unacknowledged_hold(const InstrumentAccount& a, uint16_t asset) noexcept {
  // Spot buys hold quote and spot sells hold base, so the two sides add up instead of competing
  // for a maximum.
  if (a.derivative == 0) {
    int64_t r = 0;
    if (a.quote_asset == asset) r += a.open_amount_buy;
    if (a.base_asset == asset) r += a.open_amount_sell;
    return r;
  }
  if (a.margin_asset != asset) return 0;
  // A difference of two maxima, not the open amounts themselves: in the case of 10 buys with 4
  // unacknowledged against 7 sells it is 10 - 7 = 3, since the sells already cover one of the
  // four.
  return std::max(a.working_margin_buy, a.working_margin_sell) - acknowledged_margin(a);
}

// A market order is valued at the mid passed in, whatever its slot's price field holds.
int64_t order_price(const OrderSlot& slot, int64_t market_mid) noexcept {
  return slot.order_type == static_cast<uint8_t>(OrderType::Market) ? market_mid : slot.price;
}

// Only the unfilled quantity is valued, so the reservation shrinks as slot.filled grows.
int64_t slot_amount(const InstrumentAccount& account, const Instrument& record,
                    const OrderSlot& slot, int64_t market_mid) noexcept {
  return reservation_amount(account, record, slot.instrument, slot.side,
                            order_price(slot, market_mid), slot.qty - slot.filled,
                            (slot.flags & kSlotReduceOnly) != 0);
}

}  // namespace

// Null comes back only for an instrument out of range. A venue that matches none of the legs falls
// back to the instrument's own account, so callers can't take a non-null result as proof that the
// venue matched.
InstrumentAccount* AssetTable::account_for(uint32_t instrument, uint8_t venue) noexcept {
  if (instrument >= kAccountInstruments) return nullptr;
  InstrumentAccount& own = accounts[instrument];
  if (own.leg_count == 0 || venue == kNoVenue || venue == own.venue) return &own;
  for (uint32_t k = 0; k < own.leg_count; ++k) {
    const std::size_t leg = std::size_t{own.first_leg} + k;
    if (leg < legs.size() && legs[leg].venue == venue) return &legs[leg];
  }
  return &own;
}

// Moves an entry unless its last report is as new as the change, in which case the report already
// contains it and false is returned. With a report at 200, a change stamped 150 is dropped; with
// one at 100 it is applied and logged for replay. A zero stamp or an entry with no known balance
// skips both the check and the log, so the next report simply overwrites the change.
bool AssetTable::apply_change(uint16_t asset, int64_t stamp_ns, int64_t free_delta,
                              int64_t locked_delta, int64_t total_delta) noexcept {
  if (asset >= assets.size()) return false;
  AssetEntry& e = assets[asset];
  const bool log = e.balance_known != 0 && stamp_ns != 0;
  if (log && e.report_ns != 0 && e.report_ns >= stamp_ns) return false;
  e.free += free_delta;
  e.locked += locked_delta;
  e.total += total_delta;
  e.equity += total_delta;
  if (log) pending.push(PendingAdjustment{stamp_ns, free_delta, locked_delta, total_delta, asset});
  return true;
}

void AssetTable::apply_fill(uint32_t instrument, const Instrument& record, uint8_t side,
                            int64_t price, int64_t qty, int64_t fee, uint8_t fee_kind,
                            int64_t position_before, int64_t position_after, int64_t stamp_ns,
                            uint8_t venue) noexcept {
  if (tracking == 0) return;
  InstrumentAccount* account = account_for(instrument, venue);
  if (account == nullptr) return;
  // An unknown kind becomes 0, which below matches the settlement kind of an instrument that is
  // not inverse.
  if (fee_kind > static_cast<uint8_t>(FeeAsset::Other)) fee_kind = 0;

  if (account->derivative != 0) {
    const uint16_t margin = account->margin_asset;
    if (margin == kNoAsset) return;
    const int64_t im = account->initial_margin;
    // Both positions are valued at the fill price, so m is purely the effect of the size change
    // and is negative when the position shrinks. At a rate of 0.1, notionals of 200 before and 500
    // after give m = 50 - 20 = 30.
    const int64_t m = im > 0 ? position_margin(record, im, price, position_after) -
                                   position_margin(record, im, price, position_before)
                             : 0;
    // A fee charged in another asset than the settlement one leaves the margin balance alone.
    const uint8_t settle_kind = record.inverse() ? 1 : 0;
    const int64_t f = fee_kind == settle_kind ? fee : 0;
    // A record of nothing would only push a real one out of the log.
    if (f == 0 && m == 0) return;
    // Margin only moves between free and locked, while the fee leaves the account: -(f + m) + m
    // equals the total's -f.
    apply_change(margin, stamp_ns, -(f + m), m, -f);
    return;
  }

  const int64_t n = record.notional(price, qty);
  // Buying 2 at a notional of 200 with a fee of 0.01 in base gives base +1.99 and quote -200. The
  // locked delta stays 0 because the order's hold is released separately, through
  // update_reservation.
  int64_t base = is_sell(side) ? -qty : qty;
  int64_t quote = is_sell(side) ? n : -n;
  if (fee_kind == static_cast<uint8_t>(FeeAsset::Base)) base -= fee;
  if (fee_kind == static_cast<uint8_t>(FeeAsset::Quote)) quote -= fee;
  if (account->base_asset != kNoAsset && base != 0) {
    apply_change(account->base_asset, stamp_ns, base, 0, base);
  }
  if (account->quote_asset != kNoAsset && quote != 0) {
    apply_change(account->quote_asset, stamp_ns, quote, 0, quote);
  }
}

// Must run exactly once after each overwrite of an entry's balances and report_ns: it subtracts
// from what it finds, so a second run would take the holds twice.
void AssetTable::apply_report(uint16_t asset) noexcept {
  if (asset >= assets.size()) return;
  AssetEntry& e = assets[asset];
  int64_t r = 0;
  for (const InstrumentAccount& a : accounts) r += unacknowledged_hold(a, asset);
  for (const InstrumentAccount& a : legs) {
    if (a.venue == e.venue) r += unacknowledged_hold(a, asset);
  }
  e.free -= r;
  e.locked += r;

  const int64_t report_ns = e.report_ns;
  // Entries of other assets stay untouched. For this asset, a report without a time clears the
  // log; otherwise an entry stamped 150 is dropped by a report at 150 and replayed, and kept, over
  // one at 140.
  pending.retain([&](const PendingAdjustment& p) {
    if (p.asset != asset) return true;
    if (report_ns == 0 || report_ns >= p.stamp_ns) return false;
    e.free += p.free_delta;
    e.locked += p.locked_delta;
    e.total += p.total_delta;
    e.equity += p.total_delta;
    return true;
  });
}

// Moves an order's hold from old_amount to new_amount. The order flag means the venue has not
// acknowledged it, so the amount is also counted in the open amounts that apply_report reads.
void AssetTable::apply_working(uint32_t instrument, uint8_t side, int64_t old_amount,
                               int64_t new_amount, int64_t stamp_ns, bool order,
                               uint8_t venue) noexcept {
  if (tracking == 0 || old_amount == new_amount) return;
  InstrumentAccount* account = account_for(instrument, venue);
  if (account == nullptr) return;
  const int64_t delta = new_amount - old_amount;
  if (order) open_amount(*account, side) += delta;

  uint16_t asset;
  int64_t d;
  if (account->derivative != 0) {
    // Only growth of the larger side locks more margin. With buys at 10, sells going from 7 to 9
    // move nothing, and from 9 to 12 they lock 2. The side's sum is updated even when nothing
    // moves, as later maxima depend on it.
    const int64_t before = std::max(account->working_margin_buy, account->working_margin_sell);
    working_margin(*account, side) += delta;
    const int64_t after = std::max(account->working_margin_buy, account->working_margin_sell);
    if (after == before) return;
    asset = account->margin_asset;
    d = after - before;
  } else {
    asset = is_sell(side) ? account->base_asset : account->quote_asset;
    d = delta;
  }
  if (asset == kNoAsset || asset >= assets.size()) return;
  // This hold stays out of the pending log: apply_report rebuilds it from the open amounts, and a
  // logged copy would count it twice.
  if (order) {
    // Every report is taken not to hold it yet and moves it again (apply_report).
    assets[asset].free -= d;
    assets[asset].locked += d;
    return;
  }
  apply_change(asset, stamp_ns, -d, d, 0);
}

// Takes one row of a report and returns the entry it updated, or kNoAsset when none matched. An
// unmatched row can still open or close a snapshot.
uint16_t apply_balance_report(AssetTable& table, const BalanceReportEvent& report) noexcept {
  const uint8_t v = report.header.venue;
  VenueAccount& venue = table.venues[v];
  const uint8_t flags = report.row_flags;
  // The first flagged row starts a new generation and later rows share it until the last one
  // closes it. A single row flagged as last opens and closes its own snapshot.
  if ((flags & (kBalanceRowSnapshot | kBalanceRowLast)) != 0 && venue.snapshot_open == 0) {
    ++venue.generation;
    venue.snapshot_open = 1;
  }

  uint16_t found = kNoAsset;
  const bool account_row = (flags & kBalanceRowAccount) != 0;
  if (account_row) {
    if (venue.margin_account >= 0) found = static_cast<uint16_t>(venue.margin_account);
  } else if (report.name_len != 0 && report.name_len <= sizeof report.name) {
    const std::string_view name(report.name, report.name_len);
    for (std::size_t k = 0; k < table.assets.size(); ++k) {
      const AssetEntry& e = table.assets[k];
      if (e.venue == v && e.margin_account == 0 && iequals({e.name, e.length}, name)) {
        found = static_cast<uint16_t>(k);
        break;
      }
    }
  }

  if (found != kNoAsset && found < table.assets.size()) {
    AssetEntry& e = table.assets[found];
    e.free = report.free;
    e.locked = report.locked;
    e.total = report.total;
    e.equity = report.equity;
    e.maintenance = report.maintenance;
    if ((flags & kBalanceRowExtra) != 0) e.reported_extra = report.extra;
    e.balance_known = 1;
    e.report_ns = report.venue_ns;
    e.generation = venue.generation;
    // An account row also renames its entry, cutting the name to the field's size. The first such
    // row points the venue's derivative accounts at this entry, and that has to precede
    // apply_report, which finds their holds through margin_asset.
    if (account_row) {
      const uint8_t len = report.name_len > sizeof e.name ? sizeof e.name : report.name_len;
      std::memset(e.name, 0, sizeof e.name);
      std::memcpy(e.name, report.name, len);
      e.length = len;
      if (venue.account_named == 0) {
        venue.account_named = 1;
        for (InstrumentAccount& a : table.accounts) {
          if (a.venue == v && a.derivative != 0) a.margin_asset = found;
        }
        for (InstrumentAccount& a : table.legs) {
          if (a.venue == v && a.derivative != 0) a.margin_asset = found;
        }
      }
    }
    table.apply_report(found);
  }

  // Entries of this venue that no row touched in this generation count as zero, not as unknown. A
  // margin account that has never been reported is the exception and stays unknown.
  if ((flags & kBalanceRowLast) != 0) {
    venue.snapshot_open = 0;
    for (std::size_t k = 0; k < table.assets.size(); ++k) {
      AssetEntry& e = table.assets[k];
      if (e.venue != v || e.generation == venue.generation) continue;
      if (e.margin_account != 0 && e.balance_known == 0) continue;
      e.free = 0;
      e.locked = 0;
      e.total = 0;
      e.equity = 0;
      e.maintenance = 0;
      if (e.reported_extra > 0) e.reported_extra = 0;
      e.generation = venue.generation;
      e.balance_known = 1;
      e.report_ns = report.venue_ns;
      // Our own unacknowledged holds still apply to a zeroed entry, so its free amount can go
      // below 0.
      table.apply_report(static_cast<uint16_t>(k));
    }
  }
  return found;
}

// Gives 0 for an invalid or one-sided book, and also when the bid is at or above the ask.
int64_t reservation_mid(const L2Book& book) noexcept {
  if (book.valid == 0 || !book.two_sided()) return 0;
  const int64_t bid = book.bids.best().price;
  const int64_t ask = book.asks.best().price;
  return bid < ask ? l2_mid(bid, ask) : 0;
}

// What an order ties up: margin for a derivative, the remaining base for a spot sell, notional
// plus taker fee for a spot buy. At a margin rate of 0.1 (10,000,000), a notional of 105 units
// needs 10.5 and reserves 11. Reduce-only frees derivative orders alone from a reservation.
int64_t reservation_amount(const InstrumentAccount& account, const Instrument& record,
                           uint32_t instrument, uint8_t side, int64_t price, int64_t remaining,
                           bool reduce_only) noexcept {
  if (instrument >= kAccountInstruments || remaining < 1) return 0;
  if (account.derivative != 0) {
    if (reduce_only || account.initial_margin <= 0) return 0;
    const int64_t n = record.notional(price, remaining);
    return n < 1 ? 0 : ceil8(static_cast<i128>(account.initial_margin) * n);
  }
  if (is_sell(side)) return remaining;
  // A negative notional (a negative price) would reserve a credit.
  const int64_t n = std::max<int64_t>(record.notional(price, remaining), 0);
  const int64_t fee =
      account.taker_fee_ppm >= 1 && n >= 1 ? ceil6(static_cast<i128>(n) * account.taker_fee_ppm) : 0;
  return n + fee;
}

// Sets amount and reserved, the order's state that update_reservation later needs back unchanged.
// Both stay at 0 and false when tracking is off.
void reserve_working_order(AssetTable& table, const Instrument& record, const OrderSlot& slot,
                           int64_t market_mid, int64_t& amount, bool& reserved) noexcept {
  amount = 0;
  reserved = false;
  const InstrumentAccount* account = table.account_for(slot.instrument, slot.venue);
  if (account == nullptr || table.tracking == 0) return;
  amount = slot_amount(*account, record, slot, market_mid);
  reserved = !order_acknowledged(slot.state, slot.venue_order_id_len);
  // No stamp: moved at once and never logged, as the report that started tracking (and
  // every later one) is taken to hold what the acknowledged orders hold.
  table.apply_working(slot.instrument, slot.side, 0, amount, 0, reserved, slot.venue);
}

void update_reservation(AssetTable& table, const Instrument& record, const OrderSlot& slot,
                        bool closed, int64_t market_mid, int64_t stamp_ns, int64_t& amount,
                        bool& reserved) noexcept {
  if (table.tracking == 0) return;
  InstrumentAccount* account = table.account_for(slot.instrument, slot.venue);
  if (account == nullptr) return;
  const int64_t old_amount = amount;
  const int64_t new_amount = closed ? 0 : slot_amount(*account, record, slot, market_mid);

  // The acknowledgement is settled on the old amount first. Any size change below then runs with
  // reserved cleared, so it is stamped and logged like that of any acknowledged order.
  if (reserved && old_amount != 0 && order_acknowledged(slot.state, slot.venue_order_id_len)) {
    // The venue holds the order now: it leaves the open-order amount, and r is what
    // reports from now on hold of it.
    uint16_t asset;
    int64_t r;
    if (account->derivative != 0) {
      // r can be less than the order's own amount: acknowledging 4 of 10 buys against 7
      // acknowledged sells lifts the maximum from 7 to 10, so r is 3.
      const int64_t before = acknowledged_margin(*account);
      open_amount(*account, slot.side) -= old_amount;
      r = acknowledged_margin(*account) - before;
      asset = account->margin_asset;
    } else {
      open_amount(*account, slot.side) -= old_amount;
      r = old_amount;
      asset = is_sell(slot.side) ? account->base_asset : account->quote_asset;
    }
    if (asset < table.assets.size() && table.assets[asset].balance_known != 0 && stamp_ns != 0 &&
        r != 0) {
      AssetEntry& e = table.assets[asset];
      // Neither branch locks anything new, since the balance already carries the hold. A newer
      // report has it too, hence the undo; with an older one only a log entry is needed, to
      // restore the hold that apply_report no longer adds.
      if (e.report_ns >= stamp_ns) {
        // The last report holds the order already: undo our own hold of it.
        e.free += r;
        e.locked -= r;
      } else {
        // Still ours to hold, and again over any report older than the acknowledgement.
        table.pending.push(PendingAdjustment{stamp_ns, -r, r, 0, asset});
      }
    }
    reserved = false;
  }

  if (new_amount != old_amount) {
    table.apply_working(slot.instrument, slot.side, old_amount, new_amount, stamp_ns, reserved,
                        slot.venue);
  }
  amount = new_amount;
  if (closed) reserved = false;
}

// Replaces the estimated price of a spot fill with the real one in the quote balance. Buying 2 at
// an estimate of 100 and a real price of 99 returns 200 - 198 = 2 to free and total; for a sell
// the sign flips.
void apply_estimate_correction(AssetTable& table, const Instrument& record,
                               uint32_t instrument, uint8_t side, int64_t price,
                               int64_t estimate_price, int64_t estimate_qty, int64_t stamp_ns,
                               uint8_t venue) noexcept {
  if (table.tracking == 0 || price == estimate_price) return;
  const InstrumentAccount* account = table.account_for(instrument, venue);
  if (account == nullptr || account->derivative != 0 || account->quote_asset == kNoAsset) return;
  const int64_t at_price = record.notional(price, estimate_qty);
  const int64_t at_estimate = record.notional(estimate_price, estimate_qty);
  const int64_t d = is_sell(side) ? at_price - at_estimate : at_estimate - at_price;
  if (d != 0) table.apply_change(account->quote_asset, stamp_ns, d, 0, d);
}

}  // namespace quovix
