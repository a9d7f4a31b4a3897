#include "json_shape.hpp"

#include <cstdint>

namespace quovix::venues::binance {
namespace {

constexpr std::size_t kMaxDepth = 1024;

inline bool blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool scalar_byte(char c) noexcept {
  return !blank(c) && c != ',' && c != ':' && c != '{' && c != '}' && c != '[' && c != ']' &&
         c != '"';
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
          for (++i; i < n && p[i] != '"'; ++i) {
            if (p[i] == '\\') ++i;
          }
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
          for (++i; i < n && p[i] != '"'; ++i) {
            if (p[i] == '\\') ++i;
          }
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

}  // namespace quovix::venues::binance
