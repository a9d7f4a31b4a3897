#pragma once
// The members of the Binance stream frames (spot and USD-M), read in one forward pass,
// over the venues' JSON field reads.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "quovix/venues/text/json_read.hpp"

namespace quovix::venues::binance::json {

// The field reads stand beside the frame members under one name.
using namespace venues::json;

// The members of a stream event, taken in one forward pass over its object: nothing is
// looked for, so the members may stand in any order and no look-up wraps around. Keys
// are matched on their raw bytes, as the parser's look-ups match them. A reader needs its
// members present once with their kind; a key it needs met twice refuses the frame, since
// which copy the venue meant cannot be told.
namespace member {
inline constexpr uint32_t kName = 1u << 0;       // "e"
inline constexpr uint32_t kEventTime = 1u << 1;  // "E"
inline constexpr uint32_t kTime = 1u << 2;       // "T"
inline constexpr uint32_t kSymbol = 1u << 3;     // "s"
inline constexpr uint32_t kUpdateId = 1u << 4;   // "u"
inline constexpr uint32_t kBid = 1u << 5;        // "b"
inline constexpr uint32_t kBidQty = 1u << 6;     // "B"
inline constexpr uint32_t kAsk = 1u << 7;        // "a" as a string
inline constexpr uint32_t kAggId = 1u << 8;      // "a" as an integer (USD-M aggTrade)
inline constexpr uint32_t kAskQty = 1u << 9;     // "A"
inline constexpr uint32_t kTradeId = 1u << 10;   // "t"
inline constexpr uint32_t kPrice = 1u << 11;     // "p"
inline constexpr uint32_t kQty = 1u << 12;       // "q"
inline constexpr uint32_t kMaker = 1u << 13;     // "m"
inline constexpr uint32_t kIndex = 1u << 14;     // "i"
inline constexpr uint32_t kRate = 1u << 15;      // "r"
inline constexpr uint32_t kStream = 1u << 16;    // "stream", a frame's root only
inline constexpr uint32_t kData = 1u << 17;      // "data", a frame's root only
}  // namespace member

// A string member's unescaped text, trivially constructed (see Members).
struct Text {
  const char* data;
  std::size_t size;
  std::string_view view() const noexcept { return {data, size}; }
};

struct Members {
  uint32_t seen = 0;      // keys met
  uint32_t typed = 0;     // keys met with the kind of value they are read as
  uint32_t repeated = 0;  // keys met more than once
  // A value is set when its bit is in typed, and read only then: clearing them all on
  // every frame would cost more than reading the frame's members.
  Text name, symbol, bid, bid_qty, ask, ask_qty, price, qty, index, rate, stream;
  int64_t event_ms;
  int64_t time_ms;
  uint64_t update_id;
  uint64_t agg_id;
  uint64_t trade_id;
  bool maker;

  // Every key of need there once, each with its kind.
  bool has(uint32_t need) const noexcept {
    return (typed & need) == need && (repeated & need) == 0;
  }
};

enum class Root : uint8_t { Member, Name, Stream, Data };

namespace detail {

[[gnu::always_inline]] inline void meet(Members& m, uint32_t bit) noexcept {
  m.repeated |= m.seen & bit;
  m.seen |= bit;
}
[[gnu::always_inline]] inline void typed(Members& m, uint32_t bit, bool ok) noexcept {
  if (ok) m.typed |= bit;
}
[[gnu::always_inline]] inline bool text(od::value& v, Text& out) noexcept {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out = Text{s.data(), s.size()};
  return true;
}
[[gnu::always_inline]] inline void text(Members& m, uint32_t bit, od::value& v,
                                        Text& out) noexcept {
  meet(m, bit);
  typed(m, bit, text(v, out));
}
[[gnu::always_inline]] inline void int64(Members& m, uint32_t bit, od::value& v,
                                         int64_t& out) noexcept {
  meet(m, bit);
  typed(m, bit, v.get_int64().get(out) == simdjson::SUCCESS);
}
[[gnu::always_inline]] inline void uint64(Members& m, uint32_t bit, od::value& v,
                                          uint64_t& out) noexcept {
  meet(m, bit);
  typed(m, bit, v.get_uint64().get(out) == simdjson::SUCCESS);
}

}  // namespace detail

// One member into m; Name when it was a string "e". At a frame's root (at_root) "stream"
// is read and "data" only noted, left for the caller to read; elsewhere both are members
// like any other.
template <bool at_root>
[[gnu::always_inline]] inline Root take(Members& m, od::field& f) noexcept {
  using namespace member;
  const char* k = f.key().raw();
  od::value& v = f.value();
  if (k[1] == '"') {
    switch (k[0]) {
      case 'e':
        detail::meet(m, kName);
        if (!detail::text(v, m.name)) break;
        m.typed |= kName;
        return Root::Name;
      case 'E':
        detail::int64(m, kEventTime, v, m.event_ms);
        break;
      case 'T':
        detail::int64(m, kTime, v, m.time_ms);
        break;
      case 's':
        detail::text(m, kSymbol, v, m.symbol);
        break;
      case 'u':
        detail::uint64(m, kUpdateId, v, m.update_id);
        break;
      case 'b':
        detail::text(m, kBid, v, m.bid);
        break;
      case 'B':
        detail::text(m, kBidQty, v, m.bid_qty);
        break;
      case 'A':
        detail::text(m, kAskQty, v, m.ask_qty);
        break;
      case 't':
        detail::uint64(m, kTradeId, v, m.trade_id);
        break;
      case 'p':
        detail::text(m, kPrice, v, m.price);
        break;
      case 'q':
        detail::text(m, kQty, v, m.qty);
        break;
      case 'i':
        detail::text(m, kIndex, v, m.index);
        break;
      case 'r':
        detail::text(m, kRate, v, m.rate);
        break;
      case 'm':
        detail::meet(m, kMaker);
        detail::typed(m, kMaker, v.get_bool().get(m.maker) == simdjson::SUCCESS);
        break;
      case 'a':
        // A book ticker's ask price, or an aggregate trade's id.
        detail::meet(m, kAsk | kAggId);
        if (detail::text(v, m.ask)) {
          m.typed |= kAsk;
        } else {
          detail::typed(m, kAggId, v.get_uint64().get(m.agg_id) == simdjson::SUCCESS);
        }
        break;
      default:
        break;
    }
    return Root::Member;
  }
  if constexpr (at_root) {
    if (std::memcmp(k, "stream\"", 7) == 0) {
      detail::text(m, kStream, v, m.stream);
      return Root::Stream;
    }
    if (std::memcmp(k, "data\"", 5) == 0) {
      detail::meet(m, kData);
      return Root::Data;
    }
  }
  return Root::Member;
}

// Every member of an event object, in order, to its closing brace: false on a JSON error
// anywhere in it, after the last member needed too.
inline bool take_all(od::object& o, Members& m) noexcept {
  for (auto item : o) {
    if (item.error() != simdjson::SUCCESS) return false;
    (void)take<false>(m, item.value_unsafe());
  }
  return true;
}

// A small event read straight from its frame's text when the frame has the shape the venue
// sends: one flat object, raw or as the "data" of {"stream":"...","data":{...}}, with no
// blanks; single-letter keys, none twice; values that are strings without escapes or bytes
// past ASCII, unsigned integers (at most 18 digits for "E" and "T", 19 for the rest) or
// true and false, each key take() reads holding the kind it reads it as. The members land
// in m as take() puts them, kStream typed with the stream name when combined. Any other
// text gives false and is left to the general pass, which reads whatever this accepts the
// same way: simdjson's indexing alone costs more than this whole read.
bool flat_frame(const char* text, std::size_t len, Members& m) noexcept;

}  // namespace quovix::venues::binance::json

namespace quovix::venues::binance {

struct MdContext;
struct MdParseResult;

// The book ticker a forward pass took (md_frames.cpp), with "T" as its exchange time when
// with_time; for the readers of both venues.
MdParseResult book_ticker_of(MdContext& ctx, const json::Members& m, bool with_time) noexcept;

}  // namespace quovix::venues::binance
