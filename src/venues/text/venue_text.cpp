#include "quovix/venues/text/venue_text.hpp"

#include "quovix/core/fnv1a.hpp"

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

std::string decimal8_text(int64_t value) {
  char buf[kDecimal8MaxChars];
  return std::string(buf, format_decimal8(value, buf));
}

uint64_t symbol_hash(std::string_view text) noexcept {
  if (text.empty() || text.size() > 19) return fnv1a64(text);
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fnv1a64(text);
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

int64_t rescale_to_e8(int64_t value, int64_t scale) noexcept {
  if (scale == kFixedScale || scale < 1) return value;
  const __int128 r = static_cast<__int128>(value) * kFixedScale / scale;
  if (r > INT64_MAX) return INT64_MAX;
  if (r < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(r);
}

}  // namespace quovix::venues
