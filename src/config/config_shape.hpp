#pragma once
// A cheap pass over a configuration's text before the TOML library parses it: the parser
// recurses once per dotted part of a key and per nested table or array, so a hostile file
// of a few thousand parts would overflow the stack inside it. Strings and comments are
// skipped, so dots and brackets in them count for nothing.

#include <cstddef>
#include <string_view>

namespace quovix {

inline constexpr std::size_t kConfigMaxKeyParts = 64;
// Header parts, key parts and open inline tables and arrays, summed along one path.
inline constexpr std::size_t kConfigMaxNesting = 128;

// Throws ConfigError naming the line when a key has more than kConfigMaxKeyParts dotted
// parts or a value sits deeper than kConfigMaxNesting tables and arrays.
void check_config_shape(std::string_view text);

}  // namespace quovix
