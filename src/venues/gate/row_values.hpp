#pragma once
// Scalar values of the Gate order and private-channel rows, read on demand at the current
// member. An integer is a JSON integer of at most 19 digits without a leading zero that
// fits 64 bits; any other JSON number is formatted with "%.8f". Numbers are written into
// the caller's fixed buffer: one that does not fit is refused, never cut. Hot path: nothing
// allocates, locks, logs or throws.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

namespace quovix::venues::gate {

// Ids read as text; quantities, prices and amounts read as text.
inline constexpr std::size_t kIdTextBytes = 24;
inline constexpr std::size_t kNumberTextBytes = 48;

// A string: its text (a view into the parser); an integer: its decimal text in buf;
// another number: "%.8f" in buf. Empty for anything else or a text that does not fit.
std::string_view value_text(simdjson::ondemand::value value, char* buf, std::size_t cap) noexcept;

// A string parsed as a signed integer; an integer; another number truncated toward zero
// (past 64 bits: failure). fail for anything else.
int64_t value_int(simdjson::ondemand::value value, int64_t fail) noexcept;
// As value_int, but another number is a failure (the rate-limit fields).
int64_t value_int_strict(simdjson::ondemand::value value, int64_t fail) noexcept;

// text as a signed decimal: a leading "-" clears non_negative, the rest through the
// rounded 1e-8 reader. False for an empty text or one that does not parse.
bool signed_decimal(std::string_view text, int64_t& magnitude, bool& non_negative) noexcept;

// A JSON number's text (blanks behind it allowed): an integer scaled by 1e8 (refused past
// 64 bits), another number at 8 decimals (the ninth rounds) through signed_decimal.
// Outputs written only on success.
bool number_quantity(std::string_view number, int64_t& magnitude, bool& non_negative) noexcept;

// A string through signed_decimal, a number through number_quantity: sizes, quantities.
bool value_quantity(simdjson::ondemand::value value, int64_t& magnitude,
                    bool& non_negative) noexcept;

}  // namespace quovix::venues::gate
