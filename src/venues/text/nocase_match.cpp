#include "quovix/venues/text/nocase_match.hpp"

namespace quovix::venues {
namespace {

constexpr char fold(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_nocase(const char* a, const char* b, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

bool contains_nocase(std::string_view text, std::string_view pattern) noexcept {
  if (pattern.empty()) return true;
  if (pattern.size() > text.size()) return false;
  const std::size_t last = text.size() - pattern.size();
  const char first = fold(pattern[0]);
  for (std::size_t i = 0; i <= last; ++i) {
    if (fold(text[i]) == first && equal_nocase(text.data() + i, pattern.data(), pattern.size())) {
      return true;
    }
  }
  return false;
}

const AssetEntry* find_asset(const AssetEntry* table, std::size_t count,
                             std::string_view code) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const AssetEntry& e = table[i];
    if (e.len == code.size() && e.len <= sizeof e.code &&
        equal_nocase(e.code, code.data(), code.size())) {
      return &e;
    }
  }
  return nullptr;
}

}  // namespace quovix::venues
