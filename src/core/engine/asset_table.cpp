/*
 * Builds the per-venue list of assets and links instruments to it by index. build_asset_table
 * empties the table, then runs add_instrument on each instrument whose id is in range, and again
 * for the further venues of a pool, which become legs. add_instrument fills in fees and margin and
 * gets its asset indices from find_or_add, so instruments sharing a currency on one venue share
 * one entry. Entries are only appended during a build, which keeps indices handed out earlier
 * valid.
 */
#include "quovix/core/asset_table.hpp"

#include <cstring>

#include "quovix/core/venue_slots.hpp"

namespace quovix {
namespace {

char fold(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Letter case is ignored for ASCII a to z, so "usdt" matches "USDT"; the entry keeps the spelling
// that was added first.
bool same_code(const AssetEntry& e, const char* code, uint8_t length) noexcept {
  if (e.length != length) return false;
  for (uint8_t k = 0; k < length; ++k) {
    if (fold(e.name[k]) != fold(code[k])) return false;
  }
  return true;
}

AssetEntry new_entry(uint8_t venue) noexcept {
  AssetEntry e;
  std::memset(&e, 0, sizeof e);
  e.venue = venue;
  e.reported_extra = -1;
  return e;
}

// Bounds the later copy into the entry's name. Codes that agree in their first eight characters
// therefore share an entry on a venue.
uint8_t code_length(uint8_t length) noexcept { return length > 8 ? 8 : length; }

bool is_derivative(AssetClass c) noexcept {
  return c == AssetClass::Perpetual || c == AssetClass::Future || c == AssetClass::Option;
}

std::span<const uint8_t, kMaxVenueSlots> primaries_of(const PoolPrimaries& pools) noexcept {
  return std::span<const uint8_t, kMaxVenueSlots>(pools.primary, kMaxVenueSlots);
}

}  // namespace

uint16_t AssetTable::find_or_add(uint8_t venue, const char* code, uint8_t length) {
  length = code_length(length);
  for (std::size_t k = 0; k < assets.size(); ++k) {
    const AssetEntry& e = assets[k];
    // Margin entries carry an empty name, so they are skipped here and can't be taken for an
    // asset.
    if (e.margin_account == 0 && e.venue == venue && same_code(e, code, length)) {
      return static_cast<uint16_t>(k);
    }
  }
  AssetEntry e = new_entry(venue);
  std::memcpy(e.name, code, length);
  e.length = length;
  assets.push_back(e);
  return static_cast<uint16_t>(assets.size() - 1);
}

void add_instrument(AssetTable& table, InstrumentAccount& account, const Instrument& instrument,
                    uint8_t venue, const FeeTable& fees, const MarginTable& margins) {
  account.venue = venue;
  account.derivative = is_derivative(instrument.asset_class) ? 1 : 0;
  const uint32_t id = instrument.id;
  // An instrument without its own fee pair gets the default; a negative taker rate, a rebate, is
  // then stored as 0.
  const int32_t taker = fees.has(id) ? fees.pairs[id].taker_ppm : fees.default_pair.taker_ppm;
  account.taker_fee_ppm = taker < 0 ? 0 : taker;
  const int64_t margin = id < kAccountInstruments ? margins.initial_margin[id] : 0;
  account.initial_margin = margin < 0 ? 0 : margin;

  const uint8_t base_len = code_length(instrument.base_len);
  const uint8_t quote_len = code_length(instrument.quote_len);
  // A non-derivative holds two assets, base and quote, and leaves before the margin account is
  // touched.
  if (account.derivative == 0) {
    account.base_asset =
        base_len == 0 ? kNoAsset : table.find_or_add(venue, instrument.base, base_len);
    account.quote_asset =
        quote_len == 0 ? kNoAsset : table.find_or_add(venue, instrument.quote, quote_len);
    return;
  }
  // Inverse contracts settle in the base currency, others in the quote; the same asset serves as
  // margin.
  const char* settle = instrument.inverse() ? instrument.base : instrument.quote;
  const uint8_t settle_len = instrument.inverse() ? base_len : quote_len;
  const uint16_t index = settle_len == 0 ? kNoAsset : table.find_or_add(venue, settle, settle_len);
  account.settle_asset = index;
  account.margin_asset = index;
  VenueAccount& va = table.venues[venue];
  // The first derivative on a venue appends its single margin entry; later ones find the index
  // already set.
  if (va.margin_account == -1) {
    AssetEntry e = new_entry(venue);
    e.margin_account = 1;
    table.assets.push_back(e);
    va.margin_account = static_cast<int16_t>(table.assets.size() - 1);
  }
  if (va.settle_asset == -1) va.settle_asset = static_cast<int16_t>(index);
}

uint32_t build_asset_table(AssetTable& table, const InstrumentTable& instruments,
                           const FeeTable& fees, const MarginTable& margins,
                           const PoolPrimaries& pools, uint32_t must_reconcile) {
  const uint32_t count = instruments.count < kMaxInstruments ? instruments.count : kMaxInstruments;
  table.assets.clear();
  // Room for two entries per instrument plus 16 spare: 10 instruments reserve 36.
  table.assets.reserve(2 * (std::size_t{count} + 8));
  table.pending.clear();  // a fixed ring of kPendingAdjustmentsReserved records
  for (auto& a : table.accounts) a = InstrumentAccount{};
  table.legs.clear();
  for (auto& v : table.venues) v = VenueAccount{};
  table.check_balance = margins.check_balance ? 1 : 0;
  table.tracking = 0;

  const auto primaries = primaries_of(pools);
  for (uint32_t k = 0; k < count; ++k) {
    const Instrument& ins = instruments.instruments[k];
    if (ins.id >= kAccountInstruments) continue;
    InstrumentAccount& account = table.accounts[ins.id];
    add_instrument(table, account, ins, ins.venue, fees, margins);
    if (!pools.any || ins.venue >= kMaxVenueSlots) continue;
    const VenueSlots list = find_venue_slots(primaries, ins.venue);
    if (pools.primary[ins.venue] == kNoVenue && list.count < 2) continue;
    // An instrument's legs lie next to each other in table.legs, so the start index and leg_count
    // are enough to find them.
    account.first_leg = static_cast<uint16_t>(table.legs.size());
    // Slot 0 adds no leg: a list of three venues gives two.
    for (uint8_t j = 1; j < list.count; ++j) {
      // The leg is filled in a local: a later push_back may move the array.
      InstrumentAccount leg;
      add_instrument(table, leg, ins, list.venue[j], fees, margins);
      table.legs.push_back(leg);
      ++account.leg_count;
    }
  }

  // The result has one bit per venue that is both in use and named in must_reconcile: venues 1 and
  // 3 give 10. The v < 32 test keeps the shift defined.
  uint32_t unreconciled = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const Instrument& ins = instruments.instruments[k];
    if (ins.venue == kNoVenue) continue;
    const VenueSlots list = find_venue_slots(primaries, ins.venue);
    for (uint8_t j = 0; j < list.count; ++j) {
      const uint8_t v = list.venue[j];
      if (v < 32 && ((must_reconcile >> v) & 1u) != 0) unreconciled |= uint32_t{1} << v;
    }
  }
  return unreconciled;
}

}  // namespace quovix
