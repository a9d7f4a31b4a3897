#include "venues/gemini/md_messages.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"

#include "md_common.hpp"

namespace quovix::venues::gemini::md_detail {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

constexpr int64_t kMdNsPerMinute = 60'000'000'000;
constexpr uint64_t kMdNsPerMs = 1'000'000;

// ---- the parser's walk: every value read or checked, so that a frame the text pass
// gives up on gets the same answer ----

std::string_view pw_token(od::value& v) noexcept {
  std::string_view t = v.raw_json_token();
  while (!t.empty() &&
         (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  return t;
}

// Any value, checked whole as JSON (On-Demand does not check what it steps over).
bool pw_check(od::value v) noexcept {
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return false;
  switch (type) {
    case od::json_type::object: {
      od::object o;
      if (v.get_object().get(o) != SUCCESS) return false;
      for (auto m : o) {
        od::field field;
        std::string_view key;
        if (std::move(m).get(field) != SUCCESS || field.unescaped_key().get(key) != SUCCESS ||
            !pw_check(field.value())) {
          return false;
        }
      }
      return true;
    }
    case od::json_type::array: {
      od::array a;
      if (v.get_array().get(a) != SUCCESS) return false;
      for (auto e : a) {
        od::value x;
        if (std::move(e).get(x) != SUCCESS || !pw_check(x)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      return v.get_string().get(s) == SUCCESS;
    }
    case od::json_type::number:
      return md_json_number(pw_token(v));
    case od::json_type::boolean: {
      const std::string_view t = pw_token(v);
      return t == "true" || t == "false";
    }
    case od::json_type::null:
      return pw_token(v) == "null";
  }
  return false;
}

enum class PwInt : uint8_t { Yes, NotInteger, OtherType, Broken };

template <class T, bool (*Read)(std::string_view, T&)>
PwInt pw_integer(od::value v, T& out) noexcept {
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return PwInt::Broken;
  if (type != od::json_type::number) return pw_check(v) ? PwInt::OtherType : PwInt::Broken;
  const std::string_view t = pw_token(v);
  if (!md_json_number(t)) return PwInt::Broken;
  return Read(t, out) ? PwInt::Yes : PwInt::NotInteger;
}

// A string member: false for broken JSON; another value sets bad.
bool pw_text(od::value v, MdFields& f, std::string_view& out) noexcept {
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return false;
  if (type == od::json_type::string) return v.get_string().get(out) == SUCCESS;
  f.bad = true;
  return pw_check(v);
}

// A decimal member, read to its value.
bool pw_decimal(od::value v, MdFields& f, unsigned which) noexcept {
  std::string_view t;  // stays empty, and no value, for another type
  if (!pw_text(v, f, t)) return false;
  f.set_decimal(which, md_decimal(t));
  return true;
}

bool pw_uint_member(od::value v, MdFields& f, uint64_t& out) noexcept {
  const PwInt r = pw_integer<uint64_t, json_text::plain_uint>(v, out);
  if (r == PwInt::Broken) return false;
  if (r != PwInt::Yes) f.bad = true;
  return true;
}

bool pw_bool(od::value v, MdFields& f, bool& out) noexcept {
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return false;
  if (type == od::json_type::boolean) {
    const std::string_view t = pw_token(v);
    if (t != "true" && t != "false") return false;
    out = t == "true";
    return true;
  }
  f.bad = true;
  return pw_check(v);
}

// One level element: an array whose first two entries are strings.
bool pw_level(od::value e, MdLevelSink& sink, MdFields& f) noexcept {
  od::json_type type;
  if (e.type().get(type) != SUCCESS) return false;
  if (type != od::json_type::array) {
    f.bad = true;
    return pw_check(e);
  }
  od::array entries;
  if (e.get_array().get(entries) != SUCCESS) return false;
  std::string_view texts[2];
  int k = 0;
  bool shape = true;
  for (auto entry : entries) {
    od::value x;
    if (std::move(entry).get(x) != SUCCESS) return false;
    if (k < 2) {
      od::json_type t;
      if (x.type().get(t) != SUCCESS) return false;
      if (t == od::json_type::string) {
        if (x.get_string().get(texts[k]) != SUCCESS) return false;
      } else {
        shape = false;
        if (!pw_check(x)) return false;
      }
    } else if (!pw_check(x)) {
      return false;
    }
    ++k;
  }
  if (!shape || k < 2 || !sink.add(texts[0], texts[1])) f.bad = true;
  return true;
}

bool pw_side(od::value v, MdDecoder& d, MdFields& f, bool bids) noexcept {
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return false;
  if (type == od::json_type::string) {
    md_side_text(f, bids);
    return pw_decimal(v, f, bids ? kDecBid : kDecAsk);
  }
  if (type != od::json_type::array) {
    f.bad = true;
    return pw_check(v);
  }
  od::array levels;
  if (v.get_array().get(levels) != SUCCESS) return false;
  MdLevelSink sink = md_side_sink(d, f, bids);
  for (auto element : levels) {
    od::value e;
    if (std::move(element).get(e) != SUCCESS || !pw_level(e, sink, f)) return false;
  }
  sink.finish(bids ? kLevelSideBids : kLevelSideAsks);
  return true;
}

// An object's members: member(key, value) reads each; false for broken JSON.
template <class Member>
bool pw_members(od::object& o, Member&& member) noexcept {
  for (auto m : o) {
    od::field field;
    std::string_view key;
    if (std::move(m).get(field) != SUCCESS || field.unescaped_key().get(key) != SUCCESS ||
        !member(key, field.value())) {
      return false;
    }
  }
  return true;
}

bool pw_error(od::value v, MdFields& f) noexcept {
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return false;
  if (type != od::json_type::object) {
    f.bad = true;
    return pw_check(v);
  }
  od::object o;
  if (v.get_object().get(o) != SUCCESS) return false;
  MdReply& reply = f.replied();
  reply.code = 0;
  reply.msg = {};
  return pw_members(o, [&](std::string_view key, od::value x) {
    if (key == "code") {
      int64_t c = 0;
      const PwInt r = pw_integer<int64_t, json_text::plain_int>(x, c);
      if (r == PwInt::Yes) reply.code = c;
      return r != PwInt::Broken;
    }
    if (key == "msg") {
      od::json_type t;
      if (x.type().get(t) != SUCCESS) return false;
      if (t == od::json_type::string) return x.get_string().get(reply.msg) == SUCCESS;
    }
    return pw_check(x);
  });
}

bool pw_result(od::value v, MdFields& f) noexcept {
  MdReply& reply = f.replied();
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return false;
  if (type != od::json_type::object) return pw_check(v);
  od::object o;
  if (v.get_object().get(o) != SUCCESS) return false;
  reply.server_time = 0;
  return pw_members(o, [&](std::string_view key, od::value x) {
    if (key != "serverTime") return pw_check(x);
    int64_t t = 0;
    const PwInt r = pw_integer<int64_t, json_text::plain_int>(x, t);
    if (r == PwInt::Yes) reply.server_time = t;
    return r != PwInt::Broken;
  });
}

bool pw_id(od::value v, MdFields& f) noexcept {
  MdReply& reply = f.replied();
  reply.has_id = true;
  reply.id_is_text = false;
  reply.id_text = {};
  reply.id_number = -1;
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return false;
  if (type == od::json_type::string) {
    reply.id_is_text = true;
    return v.get_string().get(reply.id_text) == SUCCESS;
  }
  if (type != od::json_type::number) return pw_check(v);
  int64_t n = 0;
  const PwInt r = pw_integer<int64_t, json_text::plain_int>(v, n);
  if (r == PwInt::Yes) reply.id_number = n;
  return r != PwInt::Broken;
}

// The parser's reader of one member's value, for md_member.
struct PwValue {
  od::value v;
  MdDecoder& d;
  MdFields& f;
  bool text(std::string_view& out) noexcept { return pw_text(v, f, out); }
  bool decimal(unsigned which) noexcept { return pw_decimal(v, f, which); }
  bool uint(uint64_t& out) noexcept { return pw_uint_member(v, f, out); }
  bool side(bool bids) noexcept { return pw_side(v, d, f, bids); }
  bool boolean(bool& out) noexcept { return pw_bool(v, f, out); }
  bool integer(int64_t& out, MdInt& got) noexcept {
    const PwInt r = pw_integer<int64_t, json_text::plain_int>(v, out);
    got = r == PwInt::Yes          ? MdInt::Yes
          : r == PwInt::NotInteger ? MdInt::NotInteger
                                   : MdInt::OtherType;
    return r != PwInt::Broken;
  }
  bool id() noexcept { return pw_id(v, f); }
  bool error() noexcept { return pw_error(v, f); }
  bool result() noexcept { return pw_result(v, f); }
  bool skip() noexcept { return pw_check(v); }
};

// The frame read by the parser into f; false when it is not JSON or not an object.
bool md_parse_frame(MdDecoder& d, MdFields& f, std::size_t length, const char* text) noexcept {
  od::document doc;
  od::object root;
  if (d.json.iterate(text, length, length + kMdFramePadding).get(doc) != SUCCESS ||
      doc.get_object().get(root) != SUCCESS) {
    return false;
  }
  if (!pw_members(root, [&](std::string_view key, od::value v) {
        PwValue value{v, d, f};
        return md_member(value, f, key);
      })) {
    return false;
  }
  // The root object must end the text: a frame cut short or followed by more is broken.
  const char* rest = nullptr;
  return doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

// ---- the event ----

int32_t md_saturate32(int64_t v) noexcept {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

constexpr MdReply kMdNoReply{false, false, {}, -1, 0, 0, {}, 0};

void md_copy_reply(const MdFields& f, MdFrameResult& r) noexcept {
  const MdReply& y = (f.got & kGotReply) != 0 ? f.reply : kMdNoReply;
  r.has_id = y.has_id;
  r.id_number = y.id_number;
  const std::size_t id = y.id_is_text ? y.id_text.size() : 0;
  r.id_cut = id > MdFrameResult::kIdBytes;
  r.id_len = static_cast<uint8_t>(r.id_cut ? MdFrameResult::kIdBytes : id);
  if (r.id_len != 0) std::memcpy(r.id_text, y.id_text.data(), r.id_len);
  r.reply_status = md_saturate32(y.status);
  r.error_code = md_saturate32(y.code);
  const std::size_t msg = std::min(y.msg.size(), MdFrameResult::kMessageBytes);
  r.error_message_len = static_cast<uint8_t>(msg);
  if (msg != 0) std::memcpy(r.error_message, y.msg.data(), msg);
  r.server_time = y.server_time;
}

// The 64 bytes behind a 128-byte event's head, one 8-byte store each (straight from the
// registers: a staged array read back in wider loads stalls on the stores).
[[gnu::always_inline]] inline void md_write_body(uint8_t* at, uint64_t w0, uint64_t w1, uint64_t w2,
                                                 uint64_t w3, uint64_t w4 = 0, uint64_t w5 = 0,
                                                 uint64_t w6 = 0) noexcept {
  using md_head_detail::store8;
  store8(at, 64, w0);
  store8(at, 72, w1);
  store8(at, 80, w2);
  store8(at, 88, w3);
  store8(at, 96, w4);
  store8(at, 104, w5);
  store8(at, 112, w6);
  store8(at, 120, 0);
}

// Statuses of a frame that builds no event.
uint8_t md_fail(MdDecoder& d, uint8_t status) noexcept {
  MdDecodeCounters& c = d.counters;
  switch (status) {
    case kMdMalformed:
      ++c.malformed;
      break;
    case kMdUnknownInstrument:
      ++c.unknown_instrument;
      break;
    case kMdTooManyLevels:
      ++c.too_many_levels;
      break;
    default:
      break;
  }
  return status;
}

uint8_t md_build_depth(MdDecoder& d, const MdFields& f, const MdReceipt& rc, uint32_t instrument,
                       MdFrameResult& r) noexcept {
  constexpr uint32_t kNeed = kGotU | kGotLowerU | kGotBidLevels | kGotAskLevels;
  if ((f.got & kNeed) != kNeed) return md_fail(d, kMdMalformed);
  const uint32_t nb = f.bids.n;
  const uint32_t na = f.asks.n;
  if (na != 0) {
    std::memcpy(d.area + kBookEventHeadBytes + std::size_t{nb} * sizeof(BookLevel), d.asks,
                std::size_t{na} * sizeof(BookLevel));
  }
  const uint8_t flags = static_cast<uint8_t>((f.bids.cut ? kBookFlagBidsCut : 0) |
                                             (f.asks.cut ? kBookFlagAsksCut : 0));
  r.event_length = write_book_head(d.area, EventType::BookUpdate, flags, rc, instrument,
                                   static_cast<int64_t>(f.E), nb, na, f.U, f.u, f.U);
  r.kind = kMdKindDepth;
  ++d.counters.depth_events;
  if (flags != 0) ++d.counters.truncated_depth;
  d.counters.levels_dropped += f.bids.dropped + f.asks.dropped;
  return kMdEventBuilt;
}

uint8_t md_build_bbo(MdDecoder& d, const MdFields& f, const MdReceipt& rc, uint32_t instrument,
                     MdFrameResult& r) noexcept {
  int64_t bid = 0;
  int64_t ask = 0;
  int64_t bid_qty = 0;
  int64_t ask_qty = 0;
  constexpr uint32_t kNeed = kGotBidText | kGotAskText;
  if ((f.got & kNeed) != kNeed || !f.decimal(kDecBid, bid) || !f.decimal(kDecAsk, ask) ||
      !f.decimal(kDecBidQty, bid_qty) || !f.decimal(kDecAskQty, ask_qty)) {
    return md_fail(d, kMdMalformed);
  }
  if (bid_qty == 0) bid = 0;
  if (ask_qty == 0) ask = 0;
  write_md_head(d.area, kEventBytes, EventType::TopOfBook, 0, rc, instrument,
                (f.got & kGotLowerU) != 0 ? f.u : 0, static_cast<int64_t>(f.E));
  md_write_body(d.area, static_cast<uint64_t>(bid), static_cast<uint64_t>(bid_qty),
                static_cast<uint64_t>(ask), static_cast<uint64_t>(ask_qty));
  r.event_length = kEventBytes;
  r.kind = kMdKindBbo;
  ++d.counters.bbo_events;
  return kMdEventBuilt;
}

uint8_t md_build_trade(MdDecoder& d, const MdFields& f, const MdReceipt& rc, uint32_t instrument,
                       MdFrameResult& r) noexcept {
  int64_t price = 0;
  int64_t qty = 0;
  if (!f.decimal(kDecP, price) || !f.decimal(kDecQ, qty)) return md_fail(d, kMdMalformed);
  write_md_head(d.area, kEventBytes, EventType::Trade, 0, rc, instrument, f.t,
                static_cast<int64_t>(f.E));
  md_write_body(d.area, static_cast<uint64_t>(price), static_cast<uint64_t>(qty), f.t,
                f.m ? 1u : 0u);
  r.event_length = kEventBytes;
  r.kind = kMdKindTrade;
  ++d.counters.trade_events;
  return kMdEventBuilt;
}

uint8_t md_build_mark(MdDecoder& d, const MdFields& f, const MdReceipt& rc, uint32_t instrument,
                      bool funding, MdFrameResult& r) noexcept {
  int64_t price = 0;
  if (!f.decimal(kDecP, price)) return md_fail(d, kMdMalformed);
  uint64_t mark = 0;
  uint64_t rate_bits = 0;
  uint64_t interval = 0;
  uint64_t time = 0;
  uint64_t exchange = 0;
  uint8_t content = 0;
  if (!funding) {
    if (price > 0) {
      mark = static_cast<uint64_t>(price);
      content = kMarkHasMark;
    }
    exchange = f.E;
  } else {
    int64_t amount = 0;
    int64_t interval_ns = 0;
    if (!f.decimal(kDecF, amount) || (f.got & kGotTime) == 0 || f.T == 0 || f.i < 1 || price < 1 ||
        __builtin_mul_overflow(f.i, kMdNsPerMinute, &interval_ns)) {
      return md_fail(d, kMdMalformed);
    }
    const double rate = (static_cast<double>(amount) / static_cast<double>(kFixedScale)) /
                        (static_cast<double>(price) / static_cast<double>(kFixedScale));
    if (std::isfinite(rate)) {
      std::memcpy(&rate_bits, &rate, sizeof rate);
      interval = static_cast<uint64_t>(interval_ns);
      time = f.T < kMdNsPerMs ? 0 : f.T - f.T % kMdNsPerMs;
      content = kMarkHasFunding;
    }
  }
  if (content == 0) return md_fail(d, kMdMalformed);
  write_md_head(d.area, kEventBytes, EventType::MarkPrice, 0, rc, instrument, 0,
                static_cast<int64_t>(exchange));
  md_write_body(d.area, mark, 0, rate_bits, interval, time, 0, content);
  r.event_length = kEventBytes;
  r.kind = kMdKindMark;
  ++(funding ? d.counters.funding_events : d.counters.mark_events);
  return kMdEventBuilt;
}

uint8_t md_classify(MdDecoder& d, const MdFields& f, const InstrumentIndex& symbols, uint8_t venue,
                    int64_t wall_ns, uint64_t tsc, MdFrameResult& r) noexcept {
  MdDecodeCounters& c = d.counters;
  if (f.bad) return md_fail(d, kMdMalformed);
  if ((f.got & kGotReply) != 0 && f.reply.has_id) {
    ++c.replies;
    return f.reply.status == 200 ? kMdNoEvent : kMdRefusedReply;
  }
  if (((f.got & kGotBidLevels) != 0 && f.bids.too_many) ||
      ((f.got & kGotAskLevels) != 0 && f.asks.too_many)) {
    return md_fail(d, kMdTooManyLevels);
  }
  const bool funding = f.type == MdType::Funding;
  if (funding && f.R) {
    ++c.funding_ignored;
    return kMdNoEvent;
  }
  const bool depth = f.type == MdType::Depth;
  const bool mark = f.type == MdType::Mark;
  const bool bbo = (f.got & (kGotBidQty | kGotAskQty)) == (kGotBidQty | kGotAskQty);
  const bool trade = (f.got & (kGotM | kGotT)) == (kGotM | kGotT);
  if (!depth && !bbo && !trade && !mark && !funding) {
    ++c.no_kind;
    return kMdNoEvent;
  }
  const int32_t instrument = symbols.find(venue, f.s);
  if (instrument < 0) return md_fail(d, kMdUnknownInstrument);
  const MdReceipt rc{venue, wall_ns, tsc};
  const auto id = static_cast<uint32_t>(instrument);
  if (mark || funding) return md_build_mark(d, f, rc, id, funding, r);
  if (depth) return md_build_depth(d, f, rc, id, r);
  if (bbo) return md_build_bbo(d, f, rc, id, r);
  return md_build_trade(d, f, rc, id, r);
}

}  // namespace
}  // namespace quovix::venues::gemini::md_detail

namespace quovix::venues::gemini {

using md_detail::MdFields;

MdDecoder::MdDecoder(std::size_t json_bytes, std::size_t level_buffer) : overflow(level_buffer) {
  // A failed reservation is not fatal: the parser grows on the first frame instead.
  const simdjson::error_code reserved = json.allocate(json_bytes, kMdParserDepth);
  (void)reserved;
}

const MdFrameResult& MdDecoder::decode(std::size_t length, const char* text, int64_t wall_ns,
                                       uint64_t tsc, const InstrumentIndex& symbols,
                                       uint8_t venue) noexcept {
  ++counters.frames;
  MdFrameResult& r = result;
  r.kind = kMdKindNone;
  r.event_length = 0;
  MdFields f;  // begun, not cleared: what a frame did not bring is not read
  f.begin();
  bool read = text_path && md_detail::scan_frame(*this, f, length, text);
  if (!read) {
    f.begin();
    read = md_detail::md_parse_frame(*this, f, length, text);
    if (!read) f.begin();
  }
  r.id_text[0] = 0;
  r.error_message[0] = 0;
  md_detail::md_copy_reply(f, r);
  if (!read) {
    r.status = md_detail::md_fail(*this, kMdMalformed);
    return r;
  }
  r.status = md_detail::md_classify(*this, f, symbols, venue, wall_ns, tsc, r);
  if (r.status != kMdEventBuilt) {
    r.kind = kMdKindNone;
    r.event_length = 0;
  }
  return r;
}

void MdDecoder::count_malformed(MdFrameResult& r) noexcept {
  r.status = kMdMalformed;
  r.kind = kMdKindNone;
  r.event_length = 0;
  ++counters.malformed;
}

bool unsub_index(std::string_view id, uint64_t& n) noexcept {
  constexpr std::string_view kPrefix = "unsub-";
  if (id.substr(0, kPrefix.size()) != kPrefix) return false;
  uint64_t x = 0;
  for (const char c : id.substr(kPrefix.size())) {
    if (!json_text::digit(c) || __builtin_mul_overflow(x, uint64_t{10}, &x) ||
        __builtin_add_overflow(x, static_cast<unsigned>(c - '0'), &x)) {
      return false;
    }
  }
  n = x;
  return true;
}

bool unsub_index(const MdFrameResult& r, uint64_t& n) noexcept {
  return r.has_id && !r.id_cut && unsub_index(r.id(), n);
}

}  // namespace quovix::venues::gemini
