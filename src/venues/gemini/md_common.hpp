#pragma once
// What the text pass (md_text.cpp) and the parser's walk (md_messages.cpp) of a market-data
// frame share, so that both give the same answer: the members as read, the integer and
// decimal forms, and the level sink of a side. Internal to the Gemini message library.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "quovix/core/book_event.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/venues/text/json_cursor.hpp"
#include "quovix/venues/text/plain_decimal.hpp"
#include "venues/gemini/md_messages.hpp"

namespace quovix::venues::gemini::md_detail {

// Members seen, for the ones whose presence counts (and whose values are read only then).
inline constexpr uint32_t kGotU = 1;
inline constexpr uint32_t kGotLowerU = 2;
inline constexpr uint32_t kGotT = 4;  // "t", the trade id
inline constexpr uint32_t kGotM = 8;
inline constexpr uint32_t kGotBidQty = 16;  // "B"
inline constexpr uint32_t kGotAskQty = 32;  // "A"
inline constexpr uint32_t kGotTime = 64;    // "T"
inline constexpr uint32_t kGotBidLevels = 128;
inline constexpr uint32_t kGotAskLevels = 256;
inline constexpr uint32_t kGotBidText = 512;
inline constexpr uint32_t kGotAskText = 1024;
inline constexpr uint32_t kGotReply = 2048;  // a reply member: MdFields::reply is set

// The decimal members, read to their values as they are met.
inline constexpr unsigned kDecP = 0;
inline constexpr unsigned kDecQ = 1;
inline constexpr unsigned kDecF = 2;
inline constexpr unsigned kDecBidQty = 3;  // "B"
inline constexpr unsigned kDecAskQty = 4;  // "A"
inline constexpr unsigned kDecBid = 5;     // "b" as a text
inline constexpr unsigned kDecAsk = 6;     // "a" as a text
inline constexpr unsigned kDecimals = 7;

// "e", as far as it picks the event.
enum class MdType : uint8_t { Other, Depth, Mark, Funding };

inline MdType md_type(std::string_view e) noexcept {
  switch (e.size()) {
    case 11:
      return e == "depthUpdate" ? MdType::Depth : MdType::Other;
    case 9:
      return e == "markPrice" ? MdType::Mark : MdType::Other;
    case 13:
      return e == "fundingAmount" ? MdType::Funding : MdType::Other;
    default:
      return MdType::Other;
  }
}

// One side's levels as read: the first kMdSideLevels in the event area, the rest in the
// decoder's level buffer.
// No member initializers here or in MdReply: MdFields is not cleared per frame, and
// md_side_sink and MdFields::replied set them when the frame brings them.
struct MdSide {
  uint32_t n;
  uint32_t dropped;  // price out of range
  bool too_many;     // past kMdMaxSideLevels (or no memory for them)
  bool cut;          // kept the kMdSideLevels nearest the touch
};

// The reply members.
struct MdReply {
  bool has_id;
  bool id_is_text;
  std::string_view id_text;
  int64_t id_number;
  int64_t status;
  int64_t code;
  std::string_view msg;
  int64_t server_time;
};

// A frame's members as read. Texts point into the frame or the parser's string buffer,
// both alive until the next frame. begin() sets what every frame reads; the rest is read
// only behind its bit in got or dec_ok, so that a frame does not clear the whole record.
struct MdFields {
  uint32_t got;
  uint32_t dec_ok;  // bit k: dec[k] holds a value read from its text
  MdType type;
  bool m;
  bool R;
  bool bad;  // a known member of the wrong form
  std::string_view s;
  uint64_t E;
  int64_t i;
  uint64_t T, U, u, t;
  int64_t dec[kDecimals];
  MdSide bids;
  MdSide asks;
  MdReply reply;

  [[gnu::always_inline]] void begin() noexcept {
    got = 0;
    dec_ok = 0;
    type = MdType::Other;
    m = false;
    R = false;
    bad = false;
    s = {};
    E = 0;
    i = 0;
  }
  [[gnu::always_inline]] void set_decimal(unsigned k, int64_t v) noexcept {
    dec[k] = v;
    dec_ok |= 1u << k;
  }
  [[gnu::always_inline]] void set_decimal(unsigned k, DecimalResult r) noexcept {
    dec[k] = r.value();
    dec_ok = r.has_value ? dec_ok | 1u << k : dec_ok & ~(1u << k);
  }
  bool decimal(unsigned k, int64_t& v) const noexcept {
    if ((dec_ok & (1u << k)) == 0) return false;
    v = dec[k];
    return true;
  }
  // The reply members, set to their defaults on the first one met.
  MdReply& replied() noexcept {
    if ((got & kGotReply) == 0) {
      reply = MdReply{};
      reply.id_number = -1;
      got |= kGotReply;
    }
    return reply;
  }
};

// The whole of t is a JSON number.
inline bool md_json_number(std::string_view t) noexcept {
  const char* p = t.data();
  const char* const e = p + t.size();
  if (p < e && *p == '-') ++p;
  if (p == e) return false;
  if (*p == '0') {
    ++p;
  } else if (json_text::digit(*p)) {
    while (p < e && json_text::digit(*p)) ++p;
  } else {
    return false;
  }
  if (p < e && *p == '.') {
    const char* f = ++p;
    while (p < e && json_text::digit(*p)) ++p;
    if (p == f) return false;
  }
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    const char* x = p;
    while (p < e && json_text::digit(*p)) ++p;
    if (p == x) return false;
  }
  return p == e;
}

// A price or quantity text: the plain form here, anything else through parse_decimal,
// which reads both (the venues' price reader behaves as the foundation's).
[[gnu::always_inline]] inline DecimalResult md_decimal(std::string_view t) noexcept {
  int64_t v = 0;
  // An absent member is an empty view whose end is null, as plain_fixed8's refusal is.
  const char* stop =
      t.empty() ? nullptr : json_text::plain_fixed8(t.data(), t.data() + t.size(), v);
  if (stop != nullptr && stop == t.data() + t.size()) return DecimalResult::of(v);
  return parse_decimal(t);
}

// Where a side's levels go as they are read.
struct MdLevelSink {
  BookLevel* out;  // kMdSideLevels slots in the event area
  SmallVector* buffer;
  MdSide* side;

  // A level read to its values.
  [[gnu::always_inline]] void push(int64_t price, int64_t qty) noexcept {
    MdSide& s = *side;
    const uint32_t n = s.n;
    if (n < kMdSideLevels) {
      out[n] = BookLevel{price, qty};
      s.n = n + 1;
      return;
    }
    push_long(price, qty);
  }
  void push_long(int64_t price, int64_t qty) noexcept {
    MdSide& s = *side;
    if (s.too_many) return;
    const uint32_t n = s.n;
    if (n == kMdMaxSideLevels || !buffer->reserve(std::size_t{n} + 1)) {
      s.too_many = true;
      return;
    }
    // The 513th level: the side goes on in the level buffer.
    if (n == kMdSideLevels) std::memcpy(buffer->data(), out, kMdSideLevels * sizeof(BookLevel));
    buffer->data()[n] = BookLevel{price, qty};
    s.n = n + 1;
  }
  // A level's texts: false when they make the frame malformed; a price out of range
  // drops the level.
  bool add(std::string_view price, std::string_view qty) noexcept {
    const DecimalResult px = md_decimal(price);
    if (!px.has_value) {
      if (px.error() != DecimalError::OutOfRange) return false;
      ++side->dropped;
      return true;
    }
    const DecimalResult sz = md_decimal(qty);
    if (!sz.has_value) return false;
    push(px.value(), sz.value());
    return true;
  }
  // At the side's end: a long side keeps its levels nearest the touch.
  void finish(uint8_t which) noexcept {
    MdSide& s = *side;
    if (s.too_many || s.n <= kMdSideLevels) return;
    s.n = static_cast<uint32_t>(buffer->copy_out(s.n, which, out, kMdSideLevels));
    s.cut = true;
  }
};

// A side begins again (a later member of the same name replaces the earlier).
inline MdLevelSink md_side_sink(MdDecoder& d, MdFields& f, bool bids) noexcept {
  MdSide& s = bids ? f.bids : f.asks;
  s = MdSide{};
  f.got |= bids ? kGotBidLevels : kGotAskLevels;
  f.got &= ~(bids ? kGotBidText : kGotAskText);
  return MdLevelSink{bids ? reinterpret_cast<BookLevel*>(d.area + kBookEventHeadBytes) : d.asks,
                     &d.overflow, &s};
}
// The side as a best price: the caller sets its decimal.
inline void md_side_text(MdFields& f, bool bids) noexcept {
  f.got |= bids ? kGotBidText : kGotAskText;
  f.got &= ~(bids ? kGotBidLevels : kGotAskLevels);
}

// How an integer member read: an integer, a number that is not one, or another type.
enum class MdInt : uint8_t { Yes, NotInteger, OtherType };

// An integer member into out: a number that is no integer sets f.bad, and so does any other
// type where one must be sent (required).
template <class R>
[[gnu::always_inline]] inline bool md_integer(R& r, MdFields& f, int64_t& out,
                                              bool required) noexcept {
  MdInt got = MdInt::Yes;
  if (!r.integer(out, got)) return false;
  if (got == MdInt::NotInteger || (required && got != MdInt::Yes)) f.bad = true;
  return true;
}

// A frame's member by its key into f: the one key table both readers (the parser's and the
// text pass) follow. R reads the member's value at hand: text(out), decimal(slot),
// uint(out), side(bids), boolean(out), integer(out, got), id(), error(), result(), skip();
// each false for a broken frame. A known member of the wrong form sets f.bad.
template <class R>
[[gnu::always_inline]] inline bool md_member(R& r, MdFields& f, std::string_view key) noexcept {
  if (key.size() == 1) {
    switch (key[0]) {
      case 'e': {
        std::string_view e;
        if (!r.text(e)) return false;
        f.type = md_type(e);
        return true;
      }
      case 's':
        return r.text(f.s);
      case 'p':
        return r.decimal(kDecP);
      case 'q':
        return r.decimal(kDecQ);
      case 'f':
        return r.decimal(kDecF);
      case 'B':
        f.got |= kGotBidQty;
        return r.decimal(kDecBidQty);
      case 'A':
        f.got |= kGotAskQty;
        return r.decimal(kDecAskQty);
      case 'E':
        return r.uint(f.E);
      case 'T':
        f.got |= kGotTime;
        return r.uint(f.T);
      case 'U':
        f.got |= kGotU;
        return r.uint(f.U);
      case 'u':
        f.got |= kGotLowerU;
        return r.uint(f.u);
      case 't':
        f.got |= kGotT;
        return r.uint(f.t);
      case 'b':
        return r.side(true);
      case 'a':
        return r.side(false);
      case 'm':
        f.got |= kGotM;
        return r.boolean(f.m);
      case 'R':
        return r.boolean(f.R);
      case 'i':
        return md_integer(r, f, f.i, false);
      default:
        return r.skip();
    }
  }
  if (key == "id") return r.id();
  if (key == "status") return md_integer(r, f, f.replied().status, true);
  if (key == "error") return r.error();
  if (key == "result") return r.result();
  return r.skip();
}

// The frame read from its text into f (begun); false (f then undefined) when the pass does
// not take the frame and the parser must read it.
bool scan_frame(MdDecoder& d, MdFields& f, std::size_t length, const char* text) noexcept;

}  // namespace quovix::venues::gemini::md_detail
