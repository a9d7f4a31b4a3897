#pragma once
// Small fixed-size text helpers shared by venue parsers, events and the control plane.

#include <cstdint>
#include <string>
#include <string_view>

namespace quovix {

// 40 characters and a length; unused characters are zero. Events carry reject texts,
// trade ids and venue order ids in this form.
struct Text40 {
  char data[40] = {};
  uint8_t len = 0;

  constexpr std::string_view view() const noexcept { return {data, len}; }
};
static_assert(sizeof(Text40) == 41);

// Copies at most 40 characters of src and zero-fills the rest.
void copy_text40(Text40& dst, std::string_view src) noexcept;

// Same length and equal when ASCII letters are folded; no other characters fold.
bool iequals(std::string_view a, std::string_view b) noexcept;

// The symbol without blanks (space, tab), '-', '/' and '_', upper-cased: "btc-usd_perp" -> "BTCUSDPERP".
std::string normalize_symbol(std::string_view symbol);

// 1 to 8 characters, none of them a blank, '"' or ':'.
bool valid_currency_code(std::string_view code) noexcept;

constexpr char ascii_upper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace quovix
