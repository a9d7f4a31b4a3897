#pragma once
// The engine's account view of a session, built once before the engine thread starts: per
// instrument the account it trades through (venue, derivative flag, taker fee, initial
// margin, the asset balances that cover its orders), the assets of every venue account,
// one leg record per pool member account and instrument of its primary, and per venue its
// margin account entry. The engine thread then reaches everything by index.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/config/risk_limits.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/core/venue_slots.hpp"

namespace quovix {

inline constexpr uint16_t kNoAsset = 65535;
inline constexpr uint32_t kAccountInstruments = 256;
inline constexpr uint32_t kAccountVenues = 256;
inline constexpr std::size_t kPendingAdjustmentsReserved = 1024;

// Maker and taker rates in parts per million (bps x 100).
struct FeePair {
  int32_t maker_ppm;
  int32_t taker_ppm;
};

// The default pair (the first venue's fees), one pair per instrument id and the set of ids
// whose pair was filled.
struct FeeTable {
  FeePair default_pair;
  FeePair pairs[kAccountInstruments];
  uint64_t present[kAccountInstruments / 64];

  bool has(uint32_t id) const noexcept {
    return id < kAccountInstruments && ((present[id / 64] >> (id % 64)) & 1u) != 0;
  }
  void set(uint32_t id, FeePair pair) noexcept {
    if (id >= kAccountInstruments) return;
    pairs[id] = pair;
    present[id / 64] |= uint64_t{1} << (id % 64);
  }
};
static_assert(sizeof(FeeTable) == 8 + 256 * 8 + 32);

// One asset of one venue account.
struct AssetEntry {
  uint8_t venue;
  char name[8];  // zero padded, case as first registered
  uint8_t length;
  uint8_t margin_account;  // 1: the venue's margin account entry (no name)
  uint8_t balance_known;
  int64_t free;
  int64_t locked;
  int64_t total;
  int64_t equity;
  int64_t maintenance;
  int64_t reported_extra;  // -1: not reported
  int64_t report_ns;
  uint32_t generation;
};

// The account one instrument (or one leg of it) trades through.
struct InstrumentAccount {
  uint8_t venue = kNoVenue;
  uint8_t derivative = 0;
  int32_t taker_fee_ppm = 0;     // never below 0
  int64_t initial_margin = 0;    // 1e-8 of the notional; 0 = none
  uint16_t base_asset = kNoAsset;
  uint16_t quote_asset = kNoAsset;
  uint16_t settle_asset = kNoAsset;
  uint16_t margin_asset = kNoAsset;
  int64_t working_margin_buy = 0;
  int64_t working_margin_sell = 0;
  int64_t open_amount_buy = 0;
  int64_t open_amount_sell = 0;
  uint16_t first_leg = kNoAsset;  // index into the legs; 65535 = none
  uint8_t leg_count = 0;
};

struct VenueAccount {
  int16_t margin_account = -1;  // asset index of the margin account entry
  int16_t settle_asset = -1;    // settle asset of the venue's first derivative
  uint32_t generation = 0;
  uint8_t snapshot_open = 0;
  uint8_t account_named = 0;
};

// A balance change no venue report has covered yet.
struct PendingAdjustment {
  int64_t stamp_ns;  // venue time of the change's cause
  int64_t free_delta;
  int64_t locked_delta;
  int64_t total_delta;  // applied to total and to equity
  uint16_t asset;
};

// The pending adjustments in order of arrival, in a fixed ring so that the engine thread
// never allocates: appending to a full log first drops the oldest record.
class PendingLog {
 public:
  static constexpr std::size_t kCapacity = kPendingAdjustmentsReserved;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  static constexpr std::size_t capacity() noexcept { return kCapacity; }
  uint64_t dropped() const noexcept { return dropped_; }
  // The k-th oldest record, k below size().
  const PendingAdjustment& operator[](std::size_t k) const noexcept {
    return records_[(head_ + k) % kCapacity];
  }
  void clear() noexcept {
    head_ = 0;
    size_ = 0;
    dropped_ = 0;
  }
  void push(const PendingAdjustment& record) noexcept {
    if (size_ == kCapacity) {
      head_ = (head_ + 1) % kCapacity;
      --size_;
      ++dropped_;
    }
    records_[(head_ + size_) % kCapacity] = record;
    ++size_;
  }
  // Keeps, in their order, the records for which keep(record) is true.
  template <class Keep>
  void retain(Keep keep) noexcept {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < size_; ++k) {
      const PendingAdjustment record = records_[(head_ + k) % kCapacity];
      if (keep(record)) records_[(head_ + kept++) % kCapacity] = record;
    }
    size_ = kept;
  }

 private:
  PendingAdjustment records_[kCapacity];
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  uint64_t dropped_ = 0;
};

struct AssetTable {
  std::vector<AssetEntry> assets;
  InstrumentAccount accounts[kAccountInstruments];
  PendingLog pending;
  std::vector<InstrumentAccount> legs;
  VenueAccount venues[kAccountVenues];
  uint8_t check_balance = 1;
  // 0 until the session's first balance report, then 1 for good. Before that no fill
  // moves a balance and no order reserves one.
  uint8_t tracking = 0;

  // Index of venue's asset named code (ASCII case folded), appending it when new.
  uint16_t find_or_add(uint8_t venue, const char* code, uint8_t length);

  // ---- Balances (engine thread; none of these allocates or throws).
  void start_tracking() noexcept { tracking = 1; }
  // The balance check of order admission applies: switched on and tracking.
  bool balance_check_applies() const noexcept { return check_balance != 0 && tracking != 0; }

  // The account an instrument trades through on venue: its own, or with legs the first
  // leg of that venue when venue is neither 255 nor the account's own. Null above 255.
  InstrumentAccount* account_for(uint32_t instrument, uint8_t venue) noexcept;

  // One change the engine makes to an asset on its own, stamped with the venue time of its
  // cause (0 = none). Applied at once on an asset no report has set yet or without a
  // stamp; ignored when the asset's last report is at or after the stamp (it already holds
  // it); otherwise applied and logged so that an older report does not undo it. Total
  // delta moves total and equity. Returns true when applied.
  bool apply_change(uint16_t asset, int64_t stamp_ns, int64_t free_delta, int64_t locked_delta,
                    int64_t total_delta) noexcept;

  // A booked fill's effect on free, total and equity: spot moves base and quote (the fee
  // from one of them by fee_kind 0 quote, 1 base, 2 none); a derivative moves the margin
  // asset by the fee in the settlement asset and the change of the position's initial
  // margin. position_before/after are signed quantities. venue 255 = the instrument's
  // own account. Nothing while not tracking.
  void apply_fill(uint32_t instrument, const Instrument& record, uint8_t side, int64_t price,
                  int64_t qty, int64_t fee, uint8_t fee_kind, int64_t position_before,
                  int64_t position_after, int64_t stamp_ns, uint8_t venue) noexcept;

  // Run after a report has set asset's amounts: moves what the orders the venue has not
  // acknowledged yet hold from free to locked again, then re-applies the logged changes of
  // that asset newer than the report and forgets the rest.
  void apply_report(uint16_t asset) noexcept;

  // Moves an order's reservation on the account of venue from old_amount to new_amount:
  // the open-order amount of the side when order is set (the venue has not acknowledged
  // it), the working margin for a derivative, and free to locked on the asset (with a
  // venue stamp under apply_change's rule unless order is set). Nothing while not
  // tracking.
  void apply_working(uint32_t instrument, uint8_t side, int64_t old_amount, int64_t new_amount,
                     int64_t stamp_ns, bool order, uint8_t venue) noexcept;
};

// Fills one account record from the instrument for the account of that venue index and
// registers the assets it needs.
void add_instrument(AssetTable& table, InstrumentAccount& account, const Instrument& instrument,
                    uint8_t venue, const FeeTable& fees, const MarginTable& margins);

// Builds the tables from the session's instruments. Returns the unreconciled venue mask:
// every venue index below 32 of a trading instrument's account list that is in
// must_reconcile.
uint32_t build_asset_table(AssetTable& table, const InstrumentTable& instruments,
                           const FeeTable& fees, const MarginTable& margins,
                           const PoolPrimaries& pools, uint32_t must_reconcile);

}  // namespace quovix
