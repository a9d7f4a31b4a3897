#include "quovix/venues/text/json_shape.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace quovix::venues {
namespace {

constexpr std::size_t kMaxDepth = 1024;

// Byte classes: 1 blank, 2 structural or quote, 0 a scalar's byte.
constexpr struct ShapeClasses {
  uint8_t of[256] = {};
  constexpr ShapeClasses() {
    for (const char c : {' ', '\t', '\n', '\r'}) of[static_cast<uint8_t>(c)] = 1;
    for (const char c : {',', ':', '{', '}', '[', ']', '"'}) of[static_cast<uint8_t>(c)] = 2;
  }
} kShapeClasses;

inline bool blank(char c) noexcept { return kShapeClasses.of[static_cast<uint8_t>(c)] == 1; }

inline bool scalar_byte(char c) noexcept { return kShapeClasses.of[static_cast<uint8_t>(c)] == 0; }

// i at an opening quote: the index of its closing quote (one not escaped), or n.
inline std::size_t string_end(const char* p, std::size_t n, std::size_t i) noexcept {
  for (std::size_t from = i + 1; from < n;) {
    const void* q = std::memchr(p + from, '"', n - from);
    if (q == nullptr) return n;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - p);
    std::size_t slashes = 0;
    while (at - slashes > i + 1 && p[at - slashes - 1] == '\\') ++slashes;
    if ((slashes & 1) == 0) return at;
    from = at + 1;
  }
  return n;
}

}  // namespace

bool well_formed_json(const char* p, std::size_t n, bool array_root) noexcept {
  enum class Want : uint8_t { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose };
  std::size_t i = 0;
  while (i < n && blank(p[i])) ++i;
  if (i == n || (p[i] != '{' && !(array_root && p[i] == '['))) return false;
  uint64_t arrays[kMaxDepth / 64] = {};  // bit set: '[' at that depth
  std::size_t depth = 0;
  Want want = Want::Value;
  auto top_is_array = [&]() noexcept {
    return ((arrays[(depth - 1) >> 6] >> ((depth - 1) & 63)) & 1) != 0;
  };
  for (; i < n; ++i) {
    const char c = p[i];
    if (blank(c)) continue;
    bool close = false;
    switch (want) {
      case Want::Value:
      case Want::ValueOrClose:
        if (want == Want::ValueOrClose && c == ']') {
          close = true;
        } else if (c == '{' || c == '[') {
          if (depth == kMaxDepth) return false;
          const uint64_t bit = uint64_t{1} << (depth & 63);
          if (c == '[') {
            arrays[depth >> 6] |= bit;
          } else {
            arrays[depth >> 6] &= ~bit;
          }
          ++depth;
          want = c == '[' ? Want::ValueOrClose : Want::KeyOrClose;
        } else if (c == '"') {
          i = string_end(p, n, i);
          if (i >= n) return false;
          want = Want::CommaOrClose;
        } else if (scalar_byte(c)) {
          while (i + 1 < n && scalar_byte(p[i + 1])) ++i;
          want = Want::CommaOrClose;
        } else {
          return false;
        }
        break;
      case Want::Key:
      case Want::KeyOrClose:
        if (want == Want::KeyOrClose && c == '}') {
          close = true;
        } else if (c == '"') {
          i = string_end(p, n, i);
          if (i >= n) return false;
          want = Want::Colon;
        } else {
          return false;
        }
        break;
      case Want::Colon:
        if (c != ':') return false;
        want = Want::Value;
        break;
      case Want::CommaOrClose:
        if (c == ',') {
          want = top_is_array() ? Want::Value : Want::Key;
        } else if ((c == '}' && !top_is_array()) || (c == ']' && top_is_array())) {
          close = true;
        } else {
          return false;
        }
        break;
    }
    if (close) {
      --depth;
      if (depth == 0) {
        for (++i; i < n; ++i) {
          if (!blank(p[i])) return false;
        }
        return true;
      }
      want = Want::CommaOrClose;
    }
  }
  return false;
}

}  // namespace quovix::venues
