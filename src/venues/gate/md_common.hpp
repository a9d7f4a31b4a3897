#pragma once
// What the md frame readers share: the result and counter updates, the event head, the
// size readers and the book contract name. Internal to the Gate message library.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/venues/gate/md_messages.hpp"

namespace quovix::venues::gate::md_detail {

// The fixed-notation text of a fractional size.
constexpr std::size_t kMmSizeTextBytes = 48;

inline GateDecodeResult mm_malformed(GateFeedStats& stats, GateDecodeResult r) noexcept {
  ++stats.malformed;
  r.status = kDecodeMalformed;
  r.payload_kind = 0;
  r.bytes = 0;
  r.count = 0;
  return r;
}

inline GateDecodeResult mm_status(uint64_t& counter, uint8_t status, GateDecodeResult r) noexcept {
  ++counter;
  r.status = status;
  r.bytes = 0;
  r.count = 0;
  return r;
}

inline GateDecodeResult mm_events(GateDecodeResult r, uint8_t kind, std::size_t bytes,
                           uint32_t count) noexcept {
  r.status = kDecodeEvents;
  r.payload_kind = kind;
  r.bytes = static_cast<uint32_t>(bytes);
  r.count = count;
  return r;
}

inline bool mm_time_ns(int64_t ms, int64_t& ns) noexcept {
  return !__builtin_mul_overflow(ms, int64_t{1'000'000}, &ns);
}

inline int32_t mm_find(const GateDecodeContext& ctx, std::string_view contract) noexcept {
  return ctx.instruments != nullptr ? ctx.instruments->find(ctx.venue, contract) : -1;
}

// The head every 128-byte event and the book head start with; the rest below 64 is zero.
inline void mm_head(uint8_t* at, uint32_t length, EventType type, uint8_t flags,
             const GateDecodeContext& ctx, uint32_t instrument, uint64_t sequence,
             int64_t exchange_ns) noexcept {
  MarketDataHead h{};
  h.header.length = length;
  h.header.type = type;
  h.header.version = kEventVersion;
  h.header.venue = ctx.venue;
  h.header.flags = flags;
  h.header.instrument = instrument;
  h.sequence = sequence;
  h.exchange_ns = exchange_ns;
  h.receive_ns = ctx.recv_wall_ns;
  h.receive_tsc = static_cast<uint64_t>(ctx.recv_tsc);
  std::memcpy(at, &h, sizeof h);
}

// A plain JSON integer: an optional '-', then 1 to 19 digits without a leading zero.
inline bool mm_plain_integer(std::string_view t) noexcept {
  std::size_t i = t.empty() || t[0] != '-' ? 0 : 1;
  const std::size_t digits = t.size() - i;
  if (digits == 0 || digits > 19 || (t[i] == '0' && digits > 1)) return false;
  for (; i < t.size(); ++i) {
    if (static_cast<unsigned char>(t[i] - '0') > 9) return false;
  }
  return true;
}

inline bool mm_size_text(std::string_view t, int64_t& magnitude, bool& non_negative) noexcept {
  if (t.empty()) return false;
  non_negative = t[0] != '-';
  if (!non_negative) t.remove_prefix(1);
  if (t.empty() || t[0] == '-' || t[0] == '+') return false;
  const DecimalResult r = parse_decimal_rounded(t);
  if (!r.has_value || r.value() < 0) return false;
  magnitude = r.value();
  return true;
}

inline bool mm_size_number(std::string_view raw, int64_t& magnitude, bool& non_negative) noexcept {
  while (!raw.empty() &&
         (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  if (mm_plain_integer(raw)) {
    const DecimalResult r = parse_int(raw);
    if (!r.has_value || r.value() == INT64_MIN) return false;
    const int64_t v = r.value();
    non_negative = v >= 0;
    return !__builtin_mul_overflow(v < 0 ? -v : v, kFixedScale, &magnitude);
  }
  double d = 0;
  const auto [end, ec] =
      std::from_chars(raw.data(), raw.data() + raw.size(), d, std::chars_format::general);
  if (ec != std::errc{} || end != raw.data() + raw.size() || !std::isfinite(d)) return false;
  char text[kMmSizeTextBytes];
  const auto out = std::to_chars(text, text + sizeof text, d, std::chars_format::fixed, 8);
  if (out.ec != std::errc{}) return false;
  if (!mm_size_text(std::string_view(text, static_cast<std::size_t>(out.ptr - text)), magnitude,
                    non_negative)) {
    return false;
  }
  non_negative = !(d < 0);
  return true;
}

// "s" of a book frame as a contract name: "ob." and the last "."-part (the level) go.
inline std::string_view mm_obu_contract(std::string_view s) noexcept {
  if (s.size() >= 3 && s.compare(0, 3, "ob.") == 0) s.remove_prefix(3);
  const std::size_t dot = s.rfind('.');
  if (dot != std::string_view::npos) s = s.substr(0, dot);
  return s;
}

}  // namespace quovix::venues::gate::md_detail
