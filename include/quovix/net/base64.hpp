#pragma once
// Base64 (padded, "+/") into the caller's buffer without allocation, and unpadded
// base64url ("-_") for the token builders that are off the order path.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quovix::net {

// 4 * ceil(n / 3): the characters base64_encode writes for n bytes.
constexpr std::size_t base64_length(std::size_t n) noexcept { return (n + 2) / 3 * 4; }

// Writes the padded base64 of in[0, n) into out and returns the number of characters
// written; 0, with out untouched, when capacity is below base64_length(n). No terminator.
std::size_t base64_encode(const uint8_t* in, std::size_t n, char* out,
                          std::size_t capacity) noexcept;

// The 44 characters of a 32-byte digest (one "=" at the end).
void base64_encode_32(std::span<const uint8_t, 32> in, std::span<char, 44> out) noexcept;

// Unpadded base64url: 2, 3 or 4 characters per final 1, 2 or 3 bytes.
std::string base64url_encode(std::string_view in);

}  // namespace quovix::net
