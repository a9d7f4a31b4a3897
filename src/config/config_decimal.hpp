#pragma once
// The decimal texts of the configuration in 1e-8 units. A decimal written as a TOML float
// keeps the float's shortest text, which is in exponent form below 1e-4 (lot = 0.00001
// reads "1e-05"); such a text is taken when it converts exactly. Internal to the loader.

#include <string_view>

#include "quovix/core/decimal.hpp"

namespace quovix {

inline ParsedValue parse_config_decimal(std::string_view text) noexcept {
  const ParsedValue strict = parse_fixed8(text);
  if (strict.ok) return strict;
  if (text.find_first_of("eE") == std::string_view::npos) return strict;
  return parse_scaled(text, 8);
}

}  // namespace quovix
