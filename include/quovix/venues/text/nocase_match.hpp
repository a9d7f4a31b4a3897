#pragma once
// Matching a venue's words ignoring ASCII case: the search in its error texts and the
// look-up of an asset code in its asset table. Pure functions, no locale, no allocation.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quovix::venues {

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

}  // namespace quovix::venues
