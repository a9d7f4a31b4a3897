// The text pass of the md reader (see md_common.hpp): the frame read member by member
// straight from its text, levels and all, in one pass. It checks all it steps over as JSON
// and gives up (the parser then reads the frame from its start) at what it does not take:
// an escape, a control character or a byte outside printable ASCII in a string, nesting
// past kMtDepth, a level element of another shape, or text that is not JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quovix/core/book_event.hpp"
#include "quovix/venues/events/md_event_head.hpp"
#include "quovix/venues/text/json_cursor.hpp"

#include "md_common.hpp"

namespace quovix::venues::gemini::md_detail {
namespace {

constexpr int kMtDepth = 32;

struct Mt {
  const char* p;
  const char* end;

  [[gnu::always_inline]] void ws() noexcept {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  }
  [[gnu::always_inline]] bool at(char c) const noexcept { return p < end && *p == c; }
  [[gnu::always_inline]] bool take(char c) noexcept {
    ws();
    if (!at(c)) return false;
    ++p;
    ws();
    return true;
  }
  [[gnu::always_inline]] bool string(std::string_view& out) noexcept {
    json_text::Cursor c{p, end};
    if (!c.string(out)) return false;
    p = c.p;
    return true;
  }
  // A number's text, checked against the grammar; the blank or delimiter behind it is
  // left to the caller.
  [[gnu::always_inline]] bool number(std::string_view& out) noexcept {
    const char* s = p;
    while (p < end && (json_text::digit(*p) || *p == '-' || *p == '+' || *p == '.' || *p == 'e' ||
                       *p == 'E')) {
      ++p;
    }
    out = std::string_view(s, static_cast<std::size_t>(p - s));
    return md_json_number(out) && p < end;
  }
  [[gnu::always_inline]] bool word(std::string_view w) noexcept {
    if (static_cast<std::size_t>(end - p) <= w.size() || std::string_view(p, w.size()) != w) {
      return false;
    }
    p += w.size();
    return true;
  }
  [[gnu::always_inline]] bool number_start() const noexcept {
    return p < end && (json_text::digit(*p) || *p == '-');
  }

  // Any value, checked as JSON; nesting beyond kMtDepth gives up. A loop, not a
  // recursion: one bit per open container, 1 an object.
  bool skip() noexcept {
    uint64_t objects = 0;
    int open = 0;
    std::string_view text;
    for (;;) {
      ws();
      if (at('"')) {
        if (!string(text)) return false;
      } else if (at('{') || at('[')) {
        const bool object = *p++ == '{';
        ws();
        if (!at(object ? '}' : ']')) {
          if (open == kMtDepth) return false;
          objects = (objects << 1) | (object ? 1u : 0u);
          ++open;
          if (object && (!string(text) || !take(':'))) return false;
          continue;
        }
        ++p;
      } else if (at('t')) {
        if (!word("true")) return false;
      } else if (at('f')) {
        if (!word("false")) return false;
      } else if (at('n')) {
        if (!word("null")) return false;
      } else if (!number(text)) {
        return false;
      }
      // After a value: close what ends here, then the next element, or done.
      for (;;) {
        if (open == 0) return true;
        ws();
        const bool object = (objects & 1u) != 0;
        if (!at(object ? '}' : ']')) break;
        ++p;
        objects >>= 1;
        --open;
      }
      if (!take(',')) return false;
      if ((objects & 1u) != 0 && (!string(text) || !take(':'))) return false;
    }
  }
};

// A string member; another value makes the frame malformed.
[[gnu::always_inline]] inline bool mt_text(Mt& c, MdFields& f, std::string_view& out) noexcept {
  if (c.at('"')) return c.string(out);
  f.bad = true;
  return c.skip();
}

// A decimal member, read to its value straight from the text when it is in the plain
// form; any other text through md_decimal. Another value makes the frame malformed.
[[gnu::always_inline]] inline bool mt_decimal(Mt& c, MdFields& f, unsigned which) noexcept {
  if (!c.at('"')) {
    f.bad = true;
    return c.skip();
  }
  int64_t v = 0;
  const char* r = json_text::plain_fixed8_padded(c.p + 1, c.end, v);
  if (r != nullptr && r < c.end && *r == '"') {
    f.set_decimal(which, v);
    c.p = r + 1;
    return true;
  }
  std::string_view t;
  if (!c.string(t)) return false;
  f.set_decimal(which, md_decimal(t));
  return true;
}

// An integer member: absent or not an integer, as the caller says.
using MtInt = MdInt;

template <class T, bool (*Read)(std::string_view, T&)>
[[gnu::always_inline]] inline bool mt_integer(Mt& c, T& v, MtInt& got) noexcept {
  if (!c.number_start()) {
    got = MtInt::OtherType;
    return c.skip();
  }
  std::string_view t;
  if (!c.number(t)) return false;
  got = Read(t, v) ? MtInt::Yes : MtInt::NotInteger;
  return true;
}

[[gnu::always_inline]] inline bool mt_uint_member(Mt& c, MdFields& f, uint64_t& v) noexcept {
  // Up to 19 digits without a leading zero, ended by a delimiter: below 2^64, read at once.
  const char* p = c.p;
  uint64_t x = 0;
  unsigned n = json_text::digits8_padded(p, c.end, x);
  if (n == 8) {
    uint64_t y = 0;
    const unsigned k = json_text::digits8_padded(p + 8, c.end, y);
    x = x * json_text::kPow10Upto8[k] + y;
    n += k;
    if (k == 8) {
      const unsigned last = json_text::digits8_padded(p + 16, c.end, y);
      n = last > 3 ? 0 : n + last;
      x = x * json_text::kPow10Upto8[last > 3 ? 0 : last] + y;
    }
  }
  const char* q = p + n;
  if (n != 0 && q < c.end && (*q == ',' || *q == '}') && (*p != '0' || n == 1)) {
    v = x;
    c.p = q;
    return true;
  }
  MtInt got = MtInt::Yes;
  if (!mt_integer<uint64_t, json_text::plain_uint>(c, v, got)) return false;
  if (got != MtInt::Yes) f.bad = true;
  return true;
}

[[gnu::always_inline]] inline bool mt_bool(Mt& c, MdFields& f, bool& v) noexcept {
  if (c.at('t') && c.word("true")) {
    v = true;
    return true;
  }
  if (c.at('f') && c.word("false")) {
    v = false;
    return true;
  }
  f.bad = true;
  return c.skip();
}

// One side: [["price","qty",...],...]. The compact level is read without a string scan;
// any element of another shape gives up.
bool mt_levels(Mt& from, MdDecoder& d, MdFields& f, bool bids) noexcept {
  Mt c = from;  // a local the compiler keeps in registers
  MdLevelSink sink = md_side_sink(d, f, bids);
  ++c.p;  // '['
  if (c.take(']')) {
    from = c;
    return true;
  }
  const char* const end = c.end;
  for (;;) {
    const char* p = c.p;
    if (p >= end || *p != '[') return false;
    // ["digits.digits","digits.digits"]
    if (p[1] == '"') {
      int64_t px = 0;
      const char* r = json_text::plain_fixed8_padded(p + 2, end, px);
      if (r != nullptr && r + 3 < end && r[0] == '"' && r[1] == ',' && r[2] == '"') {
        int64_t qty = 0;
        const char* s = json_text::plain_fixed8_padded(r + 3, end, qty);
        if (s != nullptr && s + 1 < end && s[0] == '"' && s[1] == ']') {
          sink.push(px, qty);
          c.p = s + 2;
          goto next;
        }
      }
    }
    {
      std::string_view price;
      std::string_view qty;
      ++c.p;
      c.ws();
      if (!c.at('"') || !c.string(price) || !c.take(',') || !c.at('"') || !c.string(qty)) {
        return false;
      }
      c.ws();
      while (c.at(',')) {
        ++c.p;
        if (!c.skip()) return false;
        c.ws();
      }
      if (!c.at(']')) return false;
      ++c.p;
      if (!sink.add(price, qty)) f.bad = true;
    }
  next:
    c.ws();
    if (c.at(',')) {
      ++c.p;
      c.ws();
      continue;
    }
    if (!c.at(']')) return false;
    ++c.p;
    break;
  }
  sink.finish(bids ? kLevelSideBids : kLevelSideAsks);
  from = c;
  return true;
}

// "b" or "a": levels, or a best price.
[[gnu::always_inline]] inline bool mt_side(Mt& c, MdDecoder& d, MdFields& f, bool bids) noexcept {
  if (c.at('[')) return mt_levels(c, d, f, bids);
  md_side_text(f, bids);
  return mt_decimal(c, f, bids ? kDecBid : kDecAsk);
}

// An object member by member: member(key) reads each value at the cursor.
template <class Member>
[[gnu::always_inline]] inline bool mt_object(Mt& c, Member&& member) noexcept {
  ++c.p;  // '{'
  c.ws();
  if (c.at('}')) {
    ++c.p;
    return true;
  }
  for (;;) {
    std::string_view key;
    // A one-letter key ("x":), the venue's stream members, without a string scan.
    const char* p = c.p;
    if (c.end - p > 4 && p[0] == '"' && p[2] == '"' && p[3] == ':' && p[1] >= 0x20 && p[1] < 0x7F &&
        p[1] != '"' && p[1] != '\\') {
      key = std::string_view(p + 1, 1);
      c.p = p + 4;
      c.ws();
    } else if (!c.string(key) || !c.take(':')) {
      return false;
    }
    if (!member(key)) return false;
    c.ws();
    if (c.at(',')) {
      ++c.p;
      c.ws();
      continue;
    }
    if (!c.at('}')) return false;
    ++c.p;
    return true;
  }
}

bool mt_error(Mt& c, MdFields& f) noexcept {
  if (!c.at('{')) {
    f.bad = true;
    return c.skip();
  }
  MdReply& r = f.replied();
  r.code = 0;
  r.msg = {};
  return mt_object(c, [&](std::string_view key) {
    if (key == "code") {
      int64_t v = 0;
      MtInt got = MtInt::Yes;
      if (!mt_integer<int64_t, json_text::plain_int>(c, v, got)) return false;
      if (got == MtInt::Yes) r.code = v;
      return true;
    }
    if (key == "msg" && c.at('"')) return c.string(r.msg);
    return c.skip();
  });
}

bool mt_result(Mt& c, MdFields& f) noexcept {
  MdReply& r = f.replied();
  if (!c.at('{')) return c.skip();
  r.server_time = 0;
  return mt_object(c, [&](std::string_view key) {
    if (key == "serverTime") {
      int64_t v = 0;
      MtInt got = MtInt::Yes;
      if (!mt_integer<int64_t, json_text::plain_int>(c, v, got)) return false;
      if (got == MtInt::Yes) r.server_time = v;
      return true;
    }
    return c.skip();
  });
}

bool mt_id(Mt& c, MdFields& f) noexcept {
  MdReply& r = f.replied();
  r.has_id = true;
  r.id_is_text = false;
  r.id_text = {};
  r.id_number = -1;
  if (c.at('"')) {
    r.id_is_text = true;
    return c.string(r.id_text);
  }
  if (c.number_start()) {
    int64_t v = 0;
    MtInt got = MtInt::Yes;
    if (!mt_integer<int64_t, json_text::plain_int>(c, v, got)) return false;
    if (got == MtInt::Yes) r.id_number = v;
    return true;
  }
  return c.skip();
}

// The text pass's reader of the value at the cursor, for md_member.
struct MtValue {
  Mt& c;
  MdDecoder& d;
  MdFields& f;
  [[gnu::always_inline]] bool text(std::string_view& out) noexcept { return mt_text(c, f, out); }
  [[gnu::always_inline]] bool decimal(unsigned which) noexcept { return mt_decimal(c, f, which); }
  [[gnu::always_inline]] bool uint(uint64_t& out) noexcept { return mt_uint_member(c, f, out); }
  [[gnu::always_inline]] bool side(bool bids) noexcept { return mt_side(c, d, f, bids); }
  [[gnu::always_inline]] bool boolean(bool& out) noexcept { return mt_bool(c, f, out); }
  [[gnu::always_inline]] bool integer(int64_t& out, MdInt& got) noexcept {
    return mt_integer<int64_t, json_text::plain_int>(c, out, got);
  }
  bool id() noexcept { return mt_id(c, f); }
  bool error() noexcept { return mt_error(c, f); }
  bool result() noexcept { return mt_result(c, f); }
  [[gnu::always_inline]] bool skip() noexcept { return c.skip(); }
};

}  // namespace

bool scan_frame(MdDecoder& d, MdFields& f, std::size_t length, const char* text) noexcept {
  Mt c{text, text + length};
  c.ws();
  if (!c.at('{')) return false;
  // The members inline, so that the cursor stays in registers.
  MtValue value{c, d, f};
  const auto member = [&](std::string_view key) __attribute__((always_inline)) {
    return md_member(value, f, key);
  };
  if (!mt_object(c, member)) return false;
  c.ws();
  return c.p == c.end;
}

}  // namespace quovix::venues::gemini::md_detail
