#pragma once
// Asset balances between venue reports. Venues report one asset per balance report event
// (type 28), alone from their account streams or as a whole listing (a snapshot) from the
// balance rounds of reconciliation. Between reports the engine moves the balances itself:
// fills change free, total and equity, and the reservations of working orders move amounts
// between free and locked. A report may or may not already hold such a change, so every
// change to a reported asset is stamped with the venue time of its cause and logged; a
// later report is taken to hold the changes stamped at or before its own time, and the
// newer ones are applied again on top of it (AssetTable::apply_change, apply_report).
//
// Engine thread only; nothing here allocates, locks or throws. What needs the engine
// stays with it: turning tracking on with a pass over the live orders
// (reserve_working_order per slot), sending the outbound batch after each report, and
// keeping the per-slot reservations (amount and reserved flag) the functions below update.

#include <cstddef>
#include <cstdint>

#include "quovix/core/asset_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/core/l2_book.hpp"
#include "quovix/core/order_types.hpp"

namespace quovix {

// Balance report event, type 28, 128 bytes, written by the venue side:
//     0  4  length, 128       4  1  type, 28       5  1  version, 1     6  1  venue index
//     7  1  header flags, 0   8  4  instrument, 4,294,967,295 (not read)
//    32  8  venue time of the balances, ns (0 = not given)
//    40  8  local time the row was made (not read)
//    64  8  free      72  8  locked      80  8  total      88  8  equity      96  8  maintenance
//   104  8  asset name, zero padded     112  1  name length, 0 to 8
//   113  1  row flags: bit 0 row of a snapshot, bit 1 last row of a snapshot, bit 2 the
//           venue's account-level row, bit 3 the extra amount at 120 is present
//   120  8  reported extra amount
struct BalanceReportEvent {
  EventHeader header;
  uint8_t zero0[20];
  int64_t venue_ns;
  int64_t wall_ns;
  uint8_t zero1[16];
  int64_t free;
  int64_t locked;
  int64_t total;
  int64_t equity;
  int64_t maintenance;
  char name[8];
  uint8_t name_len;
  uint8_t row_flags;
  uint8_t zero2[6];
  int64_t extra;
};
static_assert(sizeof(BalanceReportEvent) == kEventBytes);
static_assert(offsetof(BalanceReportEvent, venue_ns) == 32);
static_assert(offsetof(BalanceReportEvent, wall_ns) == 40);
static_assert(offsetof(BalanceReportEvent, free) == 64);
static_assert(offsetof(BalanceReportEvent, locked) == 72);
static_assert(offsetof(BalanceReportEvent, total) == 80);
static_assert(offsetof(BalanceReportEvent, equity) == 88);
static_assert(offsetof(BalanceReportEvent, maintenance) == 96);
static_assert(offsetof(BalanceReportEvent, name) == 104);
static_assert(offsetof(BalanceReportEvent, name_len) == 112);
static_assert(offsetof(BalanceReportEvent, row_flags) == 113);
static_assert(offsetof(BalanceReportEvent, extra) == 120);

// Bits of BalanceReportEvent::row_flags.
inline constexpr uint8_t kBalanceRowSnapshot = 1u << 0;
inline constexpr uint8_t kBalanceRowLast = 1u << 1;
inline constexpr uint8_t kBalanceRowAccount = 1u << 2;
inline constexpr uint8_t kBalanceRowExtra = 1u << 3;

// The table's half of one report, after tracking has been started: opens the venue's
// snapshot at its first row, sets the entry the row names (the venue's margin account
// entry for an account-level row, whose first one also makes it the margin asset of the
// venue's derivative accounts) and, at the snapshot's last row, empties every entry of the
// venue the snapshot did not list. Returns the entry set, or kNoAsset when the row names
// none (its snapshot marks still act).
uint16_t apply_balance_report(AssetTable& table, const BalanceReportEvent& report) noexcept;

// A slot's reservation is kept by the order table beside the slot: the amount, and the
// reserved flag, set while the venue has not acknowledged the order. Its amount is then
// part of the account's open-order amount, which every report is taken not to hold yet.

// The venue has the order: not PendingNew, and not a PendingCancel without a venue id.
constexpr bool order_acknowledged(uint8_t state, uint8_t venue_order_id_len) noexcept {
  return state != static_cast<uint8_t>(OrderState::PendingNew) &&
         !(state == static_cast<uint8_t>(OrderState::PendingCancel) && venue_order_id_len == 0);
}

// The price a market order is reserved at: the book's mid when it is valid, two-sided and
// best bid < best ask, else 0.
int64_t reservation_mid(const L2Book& book) noexcept;

// What an order of remaining quantity at price holds on account: for a derivative the
// initial margin of its notional, rounded up (0 when reduce-only, without initial margin
// or a notional below 1); for a spot sell the quantity; for a spot buy the notional plus
// the taker fee on it, rounded up. 0 above instrument 255 or below a remaining of 1.
int64_t reservation_amount(const InstrumentAccount& account, const Instrument& record,
                           uint32_t instrument, uint8_t side, int64_t price, int64_t remaining,
                           bool reduce_only) noexcept;

// The reservation of one working order when tracking starts (market orders at
// market_mid, see reservation_mid), moved from free to locked at once. The caller runs it
// for every live slot in slot order right after AssetTable::start_tracking; amount and
// reserved are the slot's, overwritten (0 and false while not tracking).
void reserve_working_order(AssetTable& table, const Instrument& record, const OrderSlot& slot,
                           int64_t market_mid, int64_t& amount, bool& reserved) noexcept;

// Brings a slot's reservation in line with the order (the view's slot copy; 0 once
// closed): an order the venue has now acknowledged first leaves the open-order amount,
// and what it held moves back to free at once when the asset's last report is at or after
// stamp_ns (the report holds the order), or is logged to be held again over an older
// report; then the reservation moves to the new amount. amount and reserved are the
// slot's, updated in place; untouched while not tracking.
void update_reservation(AssetTable& table, const Instrument& record, const OrderSlot& slot,
                        bool closed, int64_t market_mid, int64_t stamp_ns, int64_t& amount,
                        bool& reserved) noexcept;

// A real execution that replaces an estimate booked at estimate_price on a spot
// instrument: the quote asset of the account that traded moves by the notional
// difference of the replaced quantity, under apply_change's rule.
void apply_estimate_correction(AssetTable& table, const Instrument& record,
                               uint32_t instrument, uint8_t side, int64_t price,
                               int64_t estimate_price, int64_t estimate_qty, int64_t stamp_ns,
                               uint8_t venue) noexcept;

}  // namespace quovix
