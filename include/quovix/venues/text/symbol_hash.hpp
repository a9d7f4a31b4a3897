#pragma once
// A 64-bit key for a venue's symbol and id texts, as the venues' slot tables look them up.
// Pure function, no allocation.

#include <cstdint>
#include <string_view>

namespace quovix::venues {

// 1 to 19 decimal digits: their value; anything else (empty included): FNV-1a 64.
uint64_t symbol_hash(std::string_view text) noexcept;

}  // namespace quovix::venues
