#pragma once
// The session's instruments as one flat, trivially copyable table with a sorted symbol
// index, and the initial-margin table, both derived from a loaded Config.
//
//       0 count u32 (bytes 4..63 unused)
//      64 instruments: 256 x 128-byte Instrument
//   32832 key_count u64
//   32840 symbol index: 256 x 28-byte SymbolKey, sorted by (venue, symbol)
//   40008 end of the data (the struct is padded to 64-byte alignment)

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "quovix/core/ids.hpp"
#include "quovix/core/instrument.hpp"

namespace quovix {

struct Config;
struct InstrumentConfig;

inline constexpr uint32_t kMaxInstruments = 256;

struct InstrumentTable {
  struct SymbolKey {
    uint8_t venue = 255;
    char symbol[20] = {};
    uint8_t symbol_len = 0;
    uint8_t pad[2] = {};
    uint32_t instrument = 4294967295u;

    std::string_view symbol_view() const noexcept { return {symbol, symbol_len}; }
  };

  uint32_t count = 0;
  uint8_t unused_header[60] = {};
  Instrument instruments[kMaxInstruments];
  uint64_t key_count = 0;
  SymbolKey keys[kMaxInstruments];

  // Exact, case-sensitive lookup by binary search over the sorted index.
  InstrumentId find(uint8_t venue, std::string_view symbol) const noexcept;
};

static_assert(sizeof(InstrumentTable::SymbolKey) == 28);
static_assert(offsetof(InstrumentTable::SymbolKey, symbol) == 1);
static_assert(offsetof(InstrumentTable::SymbolKey, symbol_len) == 21);
static_assert(offsetof(InstrumentTable::SymbolKey, instrument) == 24);
static_assert(offsetof(InstrumentTable, instruments) == 64);
static_assert(offsetof(InstrumentTable, key_count) == 32832);
static_assert(offsetof(InstrumentTable, keys) == 32840);
static_assert(offsetof(InstrumentTable, keys) + sizeof(InstrumentTable::keys) == 40008);
static_assert(std::is_trivially_copyable_v<InstrumentTable>);

// Throws ConfigError (no position) for the first bad entry.
InstrumentTable build_instrument_table(const Config& config);

// Decimal text of an instrument key in 1e-8 units; empty text gives `fallback`. A text the
// reader refuses throws "instrument <symbol>: <key> '<text>' is not a valid decimal".
int64_t read_instrument_qty(std::string_view text, const InstrumentConfig& instrument,
                            std::string_view key, int64_t fallback);
int64_t read_instrument_price(std::string_view text, const InstrumentConfig& instrument,
                              std::string_view key, int64_t fallback);

struct MarginTable {
  bool check_balance = true;
  // Fraction of the notional in 1e-8 units by instrument index; 0: none configured.
  int64_t initial_margin[kMaxInstruments] = {};
};

// With a table, each instrument is matched to its [[instruments]] entry by venue name and
// symbol; venue_names (by the table's venue index) overrides the Config's venue list when
// long enough. Without a table, entry k of the Config gives slot k.
MarginTable build_margin_table(const Config& config, const InstrumentTable* table = nullptr,
                               std::span<const std::string> venue_names = {});

}  // namespace quovix
