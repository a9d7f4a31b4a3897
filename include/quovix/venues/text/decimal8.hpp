#pragma once
// A venue's figures in units of 1e-8: the strict reader, the text of a figure for
// messages and an amount in contracts brought to 1e-8. No locale; only decimal8_text
// allocates (start-up and log lines).

#include <cstdint>
#include <string>

#include "quovix/core/decimal.hpp"

namespace quovix::venues {

// The foundation's strict 1e-8 reader: no exponent, at most 8 fraction digits (more
// only when they are zeros), integer part at most 92,233,720,368.
using ::quovix::parse_fixed8;

// A 1e-8 value as format_decimal8 writes it.
std::string decimal8_text(int64_t value);

// A venue amount in contracts: value x 1e8 / scale (a 1e-8 contract multiplier), 128-bit,
// truncated toward zero, saturated to 64 bits; unchanged for a scale of 1e8 or below 1.
int64_t rescale_to_e8(int64_t value, int64_t scale) noexcept;

}  // namespace quovix::venues
