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

struct AssetTable {
  std::vector<AssetEntry> assets;
  InstrumentAccount accounts[kAccountInstruments];
  std::vector<PendingAdjustment> pending;
  std::vector<InstrumentAccount> legs;
  VenueAccount venues[kAccountVenues];
  uint8_t check_balance = 1;

  // Index of venue's asset named code (ASCII case folded), appending it when new.
  uint16_t find_or_add(uint8_t venue, const char* code, uint8_t length);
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
