#pragma once
// Small text helpers of the adapters and their parsers: ASCII case-insensitive search of
// venue error texts, asset-code lookup, a 64-bit key for symbol and id texts, the strict
// decimal reader and the text of a figure for messages. Pure functions, no locale; only
// decimal8_text allocates (start-up and log lines).

#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/core/decimal.hpp"

namespace quovix::venues {

// The foundation's strict 1e-8 reader: no exponent, at most 8 fraction digits (more
// only when they are zeros), integer part at most 92,233,720,368.
using ::quovix::parse_fixed8;

// Only A-Z fold to a-z; an empty pattern is found in any text.
bool contains_nocase(std::string_view text, std::string_view pattern) noexcept;

// One entry of a venue's asset table.
struct AssetEntry {
  char code[8];
  uint8_t len;
};
static_assert(sizeof(AssetEntry) == 9);

// The first entry whose code equals code ignoring ASCII case, or null.
const AssetEntry* find_asset(const AssetEntry* table, std::size_t count,
                             std::string_view code) noexcept;

// A 1e-8 value as format_decimal8 writes it.
std::string decimal8_text(int64_t value);

// 1 to 19 decimal digits: their value; anything else (empty included): FNV-1a 64.
uint64_t symbol_hash(std::string_view text) noexcept;

// A venue amount in contracts: value x 1e8 / scale (a 1e-8 contract multiplier), 128-bit,
// truncated toward zero, saturated to 64 bits; unchanged for a scale of 1e8 or below 1.
int64_t rescale_to_e8(int64_t value, int64_t scale) noexcept;

}  // namespace quovix::venues
