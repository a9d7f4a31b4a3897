#pragma once
// One instrument of a session. The record is copied byte for byte between components and
// written into journal headers, so its layout is fixed:
//
//   0 id u32          4 venue u8        5 asset_class u8   6 flags u8   7 price_decimals u8
//   8 tick i64       16 lot i64        24 min_qty i64     32 max_qty i64
//  40 min_notional   48 contract_multiplier               56 max_notional i64 (0: none)
//  64 expiry_ns i64  72 strike i64     80 symbol[20]     100 symbol_len u8
// 101 base[8]       109 base_len u8   110 quote[8]       118 quote_len u8
// 119 option_type u8 120 reserved[8]

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quovix/core/decimal.hpp"

namespace quovix {

enum class AssetClass : uint8_t { Spot = 0, Perpetual = 1, Future = 2, Option = 3, Fx = 4, Equity = 5 };

// Bits of Instrument::flags.
enum InstrumentFlag : uint8_t {
  kInstrumentEnabled = 1,
  kInstrumentInverse = 2,      // settles in its base asset
  kInstrumentVenueRules = 4,   // tick, lot and limits come from the venue
  kInstrumentVenueOption = 8,  // an option contract as the venue lists it
  // Not traded: listed and replayed for the orders earlier sessions left open on it.
  kInstrumentSettleOnly = 16,
  // A settle-only instrument the venue does not list: dropped before the session runs.
  kInstrumentUnlisted = 32,
};

enum class OptionType : uint8_t { None = 0, Call = 1, Put = 2 };

struct alignas(64) Instrument {
  uint32_t id = 4294967295u;
  uint8_t venue = 255;
  AssetClass asset_class = AssetClass::Spot;
  uint8_t flags = 0;
  uint8_t price_decimals = 8;
  int64_t tick = 0;
  int64_t lot = 0;
  int64_t min_qty = 0;
  int64_t max_qty = 0;
  int64_t min_notional = 0;
  int64_t contract_multiplier = kFixedScale;
  int64_t max_notional = 0;  // set from the venue's rules; no configuration key
  int64_t expiry_ns = 0;
  int64_t strike = 0;
  char symbol[20] = {};
  uint8_t symbol_len = 0;
  char base[8] = {};
  uint8_t base_len = 0;
  char quote[8] = {};
  uint8_t quote_len = 0;
  OptionType option_type = OptionType::None;
  uint8_t reserved1[8] = {};

  bool inverse() const noexcept { return (flags & kInstrumentInverse) != 0; }
  std::string_view symbol_view() const noexcept { return {symbol, symbol_len}; }
  std::string_view base_view() const noexcept { return {base, base_len}; }
  std::string_view quote_view() const noexcept { return {quote, quote_len}; }
  // Quote asset, or base asset for an inverse contract.
  std::string_view settlement_currency() const noexcept {
    return inverse() ? base_view() : quote_view();
  }

  // Notional of price x quantity (1e-8 units) in 1e-8 units of the settlement currency.
  int64_t notional(int64_t price, int64_t qty) const noexcept {
    // Every order's risk checks come here: a linear product that fits 64 bits is divided
    // inline in 64 bits, since the 128-bit division is a library call. Both truncate
    // toward zero.
    int64_t product;
    if (contract_multiplier == kFixedScale && !inverse() &&
        !__builtin_mul_overflow(price, qty, &product)) {
      return product / kFixedScale;
    }
    return notional_wide(price, qty);
  }
  // notional in 128-bit intermediates, for any instrument and product.
  int64_t notional_wide(int64_t price, int64_t qty) const noexcept;
};

static_assert(sizeof(Instrument) == 128);
static_assert(offsetof(Instrument, venue) == 4);
static_assert(offsetof(Instrument, asset_class) == 5);
static_assert(offsetof(Instrument, flags) == 6);
static_assert(offsetof(Instrument, price_decimals) == 7);
static_assert(offsetof(Instrument, tick) == 8);
static_assert(offsetof(Instrument, lot) == 16);
static_assert(offsetof(Instrument, min_qty) == 24);
static_assert(offsetof(Instrument, max_qty) == 32);
static_assert(offsetof(Instrument, min_notional) == 40);
static_assert(offsetof(Instrument, contract_multiplier) == 48);
static_assert(offsetof(Instrument, max_notional) == 56);
static_assert(offsetof(Instrument, expiry_ns) == 64);
static_assert(offsetof(Instrument, strike) == 72);
static_assert(offsetof(Instrument, symbol) == 80);
static_assert(offsetof(Instrument, symbol_len) == 100);
static_assert(offsetof(Instrument, base) == 101);
static_assert(offsetof(Instrument, base_len) == 109);
static_assert(offsetof(Instrument, quote) == 110);
static_assert(offsetof(Instrument, quote_len) == 118);
static_assert(offsetof(Instrument, option_type) == 119);
static_assert(offsetof(Instrument, reserved1) == 120);

}  // namespace quovix
