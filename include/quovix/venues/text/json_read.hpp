#pragma once
// Field reads of the venues' list, stream and reply readers over simdjson's
// on-demand objects. Keys are found wherever they stand (unordered look-up); a read gives
// the value, or says the field is missing or of another type, or that the document is
// structurally broken, which no optional field may hide.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include <simdjson.h>

namespace quovix::venues::json {

namespace od = simdjson::ondemand;

// Readable bytes the callers keep behind every text they hand over.
inline constexpr std::size_t kPadding = 64;

enum class Got : uint8_t { Yes, Missing, WrongType, Broken };

// The reads are forced inline: with the key a constant at the call, the parser's key
// comparison folds into a compare of a few bytes instead of a memcmp call per member.

[[gnu::always_inline]] inline Got find(od::object& o, std::string_view key, od::value& v) noexcept {
  const auto err = o.find_field_unordered(key).get(v);
  if (err == simdjson::SUCCESS) return Got::Yes;
  return err == simdjson::NO_SUCH_FIELD ? Got::Missing : Got::Broken;
}

// A JSON string, unescaped.
[[gnu::always_inline]] inline Got text(od::object& o, std::string_view key,
                                       std::string_view& out) noexcept {
  od::value v;
  const Got g = find(o, key, v);
  if (g != Got::Yes) return g;
  return v.get_string().get(out) == simdjson::SUCCESS ? Got::Yes : Got::WrongType;
}

// A bare integer: optional '-', no leading zero, no fraction or exponent, within int64.
[[gnu::always_inline]] inline Got int64(od::object& o, std::string_view key,
                                        int64_t& out) noexcept {
  od::value v;
  const Got g = find(o, key, v);
  if (g != Got::Yes) return g;
  return v.get_int64().get(out) == simdjson::SUCCESS ? Got::Yes : Got::WrongType;
}

[[gnu::always_inline]] inline Got uint64(od::object& o, std::string_view key,
                                         uint64_t& out) noexcept {
  od::value v;
  const Got g = find(o, key, v);
  if (g != Got::Yes) return g;
  return v.get_uint64().get(out) == simdjson::SUCCESS ? Got::Yes : Got::WrongType;
}

// Exactly the literal true or false.
[[gnu::always_inline]] inline Got boolean(od::object& o, std::string_view key, bool& out) noexcept {
  od::value v;
  const Got g = find(o, key, v);
  if (g != Got::Yes) return g;
  return v.get_bool().get(out) == simdjson::SUCCESS ? Got::Yes : Got::WrongType;
}

// An optional field keeps its default unless present with its type; only a broken
// document fails it.
inline bool optional(Got g) noexcept { return g != Got::Broken; }

// The first and last bytes other than blanks are '{' and '}'.
inline bool braced(const char* p, std::size_t n) noexcept {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < n && blank(p[i])) ++i;
  while (n > i && blank(p[n - 1])) --n;
  return n - i >= 2 && p[i] == '{' && p[n - 1] == '}';
}

}  // namespace quovix::venues::json
