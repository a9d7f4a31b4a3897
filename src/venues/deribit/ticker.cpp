// The ticker channel: one walk over "data", through the parser or over the venue's compact
// text, reads what the instrument's class uses; then the events are written, so a
// malformed ticker writes nothing.

#include <cmath>
#include <cstdint>
#include <iterator>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "md_text.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/core/object_bytes.hpp"
#include "quovix/venues/deribit/md_frames.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "venues/deribit/numbers.hpp"

namespace quovix::venues::deribit {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

constexpr double kTkNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kTkFundingIntervalNs = 28'800'000'000'000;  // 8 h

enum TkMember : uint16_t {
  kTkTimestamp = 1 << 0,
  kTkGreeks = 1 << 1,
  kTkIndex = 1 << 2,
  kTkOpenInterest = 1 << 3,
  kTkMark = 1 << 4,
  kTkFunding = 1 << 5,
  kTkInterest = 1 << 6,
  kTkAskPrice = 1 << 7,
  kTkBidPrice = 1 << 8,
  kTkMarkIv = 1 << 9,
  kTkBidIv = 1 << 10,
  kTkAskIv = 1 << 11,
  kTkUnderlying = 1 << 12,
  kTkAskAmount = 1 << 13,
  kTkBidAmount = 1 << 14,
};

struct TkFields {
  uint16_t seen = 0;
  bool open_interest_read = false;
  int64_t timestamp = 0;
  int64_t index = 0;
  int64_t open_interest = 0;
  int64_t mark = 0;
  int64_t ask_price = 0;
  int64_t bid_price = 0;
  int64_t underlying = 0;
  int64_t ask_amount = 0;
  int64_t bid_amount = 0;
  double funding = kTkNaN;
  double interest = kTkNaN;
  double mark_iv = kTkNaN;
  double bid_iv = kTkNaN;
  double ask_iv = kTkNaN;
  double greeks[5] = {kTkNaN, kTkNaN, kTkNaN, kTkNaN, kTkNaN};
};

// The members this class reads, by key; 0 for the others (skipped).
uint16_t tk_member(std::string_view key, AssetClass cls) noexcept {
  const bool option = cls == AssetClass::Option;
  const bool perpetual = cls == AssetClass::Perpetual;
  const bool future = cls == AssetClass::Future;
  if (key.empty()) return 0;
  switch (key[0]) {
    case 'a':
      return option && md_text::key_eq<"ask_iv">(key) ? kTkAskIv : 0;
    case 'b':
      if (md_text::key_eq<"best_bid_price">(key)) return kTkBidPrice;
      if (md_text::key_eq<"best_ask_price">(key)) return kTkAskPrice;
      if (md_text::key_eq<"best_bid_amount">(key)) return kTkBidAmount;
      if (md_text::key_eq<"best_ask_amount">(key)) return kTkAskAmount;
      return option && md_text::key_eq<"bid_iv">(key) ? kTkBidIv : 0;
    case 'c':
      return perpetual && md_text::key_eq<"current_funding">(key) ? kTkFunding : 0;
    case 'g':
      return option && md_text::key_eq<"greeks">(key) ? kTkGreeks : 0;
    case 'i':
      if (md_text::key_eq<"index_price">(key)) return kTkIndex;
      return option && md_text::key_eq<"interest_rate">(key) ? kTkInterest : 0;
    case 'm':
      if (md_text::key_eq<"mark_price">(key)) return kTkMark;
      return option && md_text::key_eq<"mark_iv">(key) ? kTkMarkIv : 0;
    case 'o':
      return (perpetual || future) && md_text::key_eq<"open_interest">(key) ? kTkOpenInterest : 0;
    case 't':
      return md_text::key_eq<"timestamp">(key) ? kTkTimestamp : 0;
    case 'u':
      return option && md_text::key_eq<"underlying_price">(key) ? kTkUnderlying : 0;
    default:
      return 0;
  }
}

constexpr std::string_view kTkGreekNames[5] = {"delta", "gamma", "vega", "theta", "rho"};

// A double member: NaN for anything but a JSON number within the double range, read from
// the raw text as the text path reads it.
double tk_double(od::value& v) noexcept {
  double d = 0;
  return md_text::token_double(v.raw_json_token(), d) ? d : kTkNaN;
}

// The five greeks; an object is required, anything else leaves them NaN. False on a JSON
// error.
bool tk_greeks(od::value& v, double (&out)[5]) noexcept {
  od::object greeks;
  const simdjson::error_code e = v.get_object().get(greeks);
  if (e == simdjson::INCORRECT_TYPE) return true;
  if (e != SUCCESS) return false;
  uint8_t seen = 0;
  for (auto member : greeks) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return false;
    const od::raw_json_string key = f.key();
    for (int i = 0; i < 5; ++i) {
      if ((seen & (1u << i)) == 0 && key.unsafe_is_equal(kTkGreekNames[i].data())) {
        seen = static_cast<uint8_t>(seen | (1u << i));
        out[i] = tk_double(f.value());
        break;
      }
    }
  }
  return true;
}

// A fixed-point member: false when present, not null and not a decimal number.
bool tk_fixed(od::value& v, int64_t& out, bool* read = nullptr) noexcept {
  const int code = read_fixed8(v, out);
  if (read != nullptr) *read = code == kFixed8Read;
  return code != kFixed8Bad;
}

// A member's value through the parser: a wrong fixed-point value or a JSON error fails
// the ticker; a double that is not a number is NaN.
struct TkParserValue {
  od::value& v;
  bool int64(int64_t& out) noexcept { return v.get_int64().get(out) == SUCCESS; }
  bool fixed(int64_t& out, bool* read) noexcept { return tk_fixed(v, out, read); }
  bool number(double& out) noexcept {
    out = tk_double(v);
    return true;
  }
  bool greeks(double (&out)[5]) noexcept { return tk_greeks(v, out); }
  bool skip() noexcept { return true; }  // the walk steps over it
};

// parse_fixed8_plain on its usual input, fewer than eight digits each side of the point,
// read eight bytes a word (the frame's padding keeps the reads in bounds); anything else
// through parse_fixed8_plain itself, so the answer is always its answer.
[[gnu::always_inline]] inline bool tk_fixed8_plain(const char*& p, const char* end,
                                                   int64_t& out) noexcept {
  const bool neg = p < end && *p == '-';
  const char* q = p + (neg ? 1 : 0);
  uint64_t whole = 0;
  const unsigned n = md_text::digits8_padded(q, end, whole);
  if (n == 0 || n == 8) return parse_fixed8_plain(p, end, out);
  q += n;
  uint64_t m = whole;
  unsigned places = 0;
  if (q < end && *q == '.') {
    uint64_t frac = 0;
    places = md_text::digits8_padded(q + 1, end, frac);
    if (places == 0 || places == 8) return parse_fixed8_plain(p, end, out);
    m = whole * md_text::kPow10Upto8[places] + frac;
    q += 1 + places;
  }
  // At most 14 digits and 7 places: the value fits, as parse_fixed8_plain finds.
  const auto v = static_cast<int64_t>(m * md_text::kPow10Upto8[8 - places]);
  out = neg ? -v : v;
  p = q;
  return true;
}

// Cursor::number on its usual input, a number without exponent and fewer than eight
// digits each side of the point, read a word at a time; anything else through
// Cursor::number itself. The value is parse_json_double's: the same digits as one integer
// over the same power of ten.
[[gnu::always_inline]] inline bool tk_number(md_text::Cursor& c, double& v) noexcept {
  static constexpr double kPow10[8] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
  const char* const end = c.end;
  const bool neg = c.p < end && *c.p == '-';
  const char* q = c.p + (neg ? 1 : 0);
  uint64_t m = 0;
  unsigned n = 0;
  if (q < end && *q == '0') {
    ++q;
  } else {
    n = md_text::digits8_padded(q, end, m);
    if (n == 0 || n == 8) return c.number(v);
    q += n;
  }
  unsigned places = 0;
  if (q < end && *q == '.') {
    uint64_t frac = 0;
    places = md_text::digits8_padded(q + 1, end, frac);
    if (places == 0 || places == 8) return c.number(v);
    m = m * md_text::kPow10Upto8[places] + frac;
    q += 1 + places;
  }
  if (q >= end || (*q != ',' && *q != '}' && *q != ']')) return c.number(v);
  const double d = places == 0 ? double(m) : double(m) / kPow10[places];
  v = neg ? -d : d;
  c.p = q;
  return true;
}

// A key with its quotes and colon, as up to 32 bytes of text to match in place, and what
// it stands for (for an option ticker's members, what tk_member makes of the key).
struct TkName {
  uint64_t w[4] = {};
  uint64_t m[4] = {};
  std::ptrdiff_t size = 0;
  uint16_t member = 0;
};

template <std::size_t N>
constexpr TkName tk_name(const char (&key)[N], uint16_t member) noexcept {
  static_assert(N + 2 <= 32);
  char text[32] = {};
  text[0] = '"';
  for (std::size_t i = 0; i + 1 < N; ++i) text[i + 1] = key[i];
  text[N] = '"';
  text[N + 1] = ':';
  TkName n;
  n.size = static_cast<std::ptrdiff_t>(N + 2);
  n.member = member;
  for (std::size_t i = 0; i < N + 2; ++i) {
    n.w[i / 8] |= uint64_t{static_cast<unsigned char>(text[i])} << (8 * (i % 8));
    n.m[i / 8] |= uint64_t{0xFF} << (8 * (i % 8));
  }
  return n;
}

// An option ticker's members in the order the venue writes them.
constexpr TkName kTkOptionOrder[] = {
    tk_name("underlying_price", kTkUnderlying),
    tk_name("underlying_index", 0),
    tk_name("timestamp", kTkTimestamp),
    tk_name("stats", 0),
    tk_name("state", 0),
    tk_name("settlement_price", 0),
    tk_name("open_interest", 0),
    tk_name("min_price", 0),
    tk_name("max_price", 0),
    tk_name("mark_price", kTkMark),
    tk_name("mark_iv", kTkMarkIv),
    tk_name("last_price", 0),
    tk_name("interest_rate", kTkInterest),
    tk_name("instrument_name", 0),
    tk_name("index_price", kTkIndex),
    tk_name("greeks", kTkGreeks),
    tk_name("estimated_delivery_price", 0),
    tk_name("bid_iv", kTkBidIv),
    tk_name("best_bid_price", kTkBidPrice),
    tk_name("best_bid_amount", kTkBidAmount),
    tk_name("best_ask_price", kTkAskPrice),
    tk_name("best_ask_amount", kTkAskAmount),
    tk_name("ask_iv", kTkAskIv),
};
constexpr std::size_t kTkOptionMembers = std::size(kTkOptionOrder);

// The greeks in the venue's order, each with its index in TkFields::greeks.
constexpr TkName kTkGreekOrder[] = {tk_name("vega", 2), tk_name("theta", 3), tk_name("rho", 4),
                                    tk_name("gamma", 1), tk_name("delta", 0)};

// The name at the cursor, stepped over; 32 bytes are read whatever is left (the frame's
// padding keeps that in bounds).
[[gnu::always_inline]] inline bool tk_name_at(md_text::Cursor& c, const TkName& n) noexcept {
  uint64_t a[4];
  std::memcpy(a, c.p, sizeof a);
  const uint64_t diff = ((a[0] & n.m[0]) ^ n.w[0]) | ((a[1] & n.m[1]) ^ n.w[1]) |
                        ((a[2] & n.m[2]) ^ n.w[2]) | ((a[3] & n.m[3]) ^ n.w[3]);
  if (diff != 0 || c.end - c.p < n.size) return false;
  c.p += n.size;
  return true;
}

// Cursor::int64 on its usual input, a millisecond time of fewer than 16 digits, read a
// word at a time; anything else through Cursor::int64 itself.
[[gnu::always_inline]] inline bool tk_int64(md_text::Cursor& c, int64_t& v) noexcept {
  const char* const d = c.p;
  uint64_t x = 0;
  unsigned n = md_text::digits8_padded(d, c.end, x);
  if (n == 8) {
    uint64_t low = 0;
    const unsigned k = md_text::digits8_padded(d + 8, c.end, low);
    if (k == 8) return c.int64(v);
    x = x * md_text::kPow10Upto8[k] + low;
    n += k;
  }
  const char* const q = d + n;
  if (n == 0 || (n > 1 && *d == '0') || q >= c.end || (*q != ',' && *q != '}' && *q != ']')) {
    return c.int64(v);
  }
  c.p = q;
  v = static_cast<int64_t>(x);
  return true;
}

// A member's value in the venue's compact form; false also when the text leaves it.
struct TkTextValue {
  md_text::Cursor& c;
  bool int64(int64_t& out) noexcept { return tk_int64(c, out); }
  [[gnu::always_inline]] bool fixed(int64_t& out, bool* read) noexcept {
    const char* q = c.p;
    int64_t v = 0;
    if (tk_fixed8_plain(q, c.end, v) && q < c.end && (*q == ',' || *q == '}')) {
      c.p = q;
      out = v;
      if (read != nullptr) *read = true;
      return true;
    }
    std::string_view t;
    if (!c.token(t)) return false;
    if (read != nullptr) *read = false;
    if (t == "null") return true;
    const Fixed8 f = deribit::parse_fixed8(t.size(), t.data());
    if (!f.ok) return false;
    out = f.value;
    if (read != nullptr) *read = true;
    return true;
  }
  [[gnu::always_inline]] bool number(double& out) noexcept {
    std::string_view t;
    if (c.at('"')) {
      out = kTkNaN;
      return c.string(t);
    }
    if (c.at('n')) {
      out = kTkNaN;
      return c.token(t) && t == "null";
    }
    return tk_number(c, out);
  }
  [[gnu::always_inline]] bool greeks(double (&out)[5]) noexcept {
    if (!c.take('{')) return c.skip();  // not an object: all NaN
    if (c.take('}')) return true;
    uint8_t seen = 0;
    std::size_t next = 0;
    do {
      int i = 5;
      if (next < std::size(kTkGreekOrder) && tk_name_at(c, kTkGreekOrder[next])) {
        i = kTkGreekOrder[next++].member;
      } else {
        std::string_view key;
        if (!c.string(key) || !c.take(':')) return false;
        i = md_text::key_eq<"delta">(key)   ? 0
            : md_text::key_eq<"gamma">(key) ? 1
            : md_text::key_eq<"vega">(key)  ? 2
            : md_text::key_eq<"theta">(key) ? 3
            : md_text::key_eq<"rho">(key)   ? 4
                                            : 5;
      }
      if (i == 5 || (seen & (1u << i)) != 0) {
        if (!c.skip(1)) return false;
        continue;
      }
      seen = static_cast<uint8_t>(seen | (1u << i));
      if (!number(out[i])) return false;
    } while (c.take(','));
    return c.take('}');
  }
  // A string or a scalar as Cursor::skip steps over it, without its loop; containers
  // through it.
  [[gnu::always_inline]] bool skip() noexcept {
    std::string_view t;
    if (c.at('"')) return c.string(t);
    if (!c.at('{') && !c.at('[')) return c.token(t);
    return c.skip(1);
  }
};

// One member of "data" by what tk_member made of its key; false fails the ticker (or, from
// the text, leaves it to the parser).
template <class Value>
[[gnu::always_inline]] inline bool tk_read_member(uint16_t member, Value v, TkFields& t) noexcept {
  if (member == 0 || (t.seen & member) != 0) return v.skip();
  t.seen = static_cast<uint16_t>(t.seen | member);
  switch (member) {
    case kTkTimestamp:
      return v.int64(t.timestamp);
    case kTkGreeks:
      return v.greeks(t.greeks);
    case kTkIndex:
      return v.fixed(t.index, nullptr);
    case kTkOpenInterest:
      return v.fixed(t.open_interest, &t.open_interest_read);
    case kTkMark:
      return v.fixed(t.mark, nullptr);
    case kTkFunding:
      return v.number(t.funding);
    case kTkInterest:
      return v.number(t.interest);
    case kTkAskPrice:
      return v.fixed(t.ask_price, nullptr);
    case kTkBidPrice:
      return v.fixed(t.bid_price, nullptr);
    case kTkMarkIv:
      return v.number(t.mark_iv);
    case kTkBidIv:
      return v.number(t.bid_iv);
    case kTkAskIv:
      return v.number(t.ask_iv);
    case kTkUnderlying:
      return v.fixed(t.underlying, nullptr);
    case kTkAskAmount:
      return v.fixed(t.ask_amount, nullptr);
    default:
      return v.fixed(t.bid_amount, nullptr);
  }
}

template <class Value>
[[gnu::always_inline]] inline bool tk_read(std::string_view key, Value v, AssetClass cls,
                                           TkFields& t) noexcept {
  return tk_read_member(tk_member(key, cls), v, t);
}

MarketDataHead tk_head(uint32_t length, EventType type, const MdParseContext& ctx,
                       int64_t exchange_ns) noexcept {
  MarketDataHead h{};
  h.header.length = length;
  h.header.type = type;
  h.header.version = kEventVersion;
  h.header.venue = ctx.venue;
  h.header.flags = 0;
  h.header.instrument = ctx.instrument_id;
  h.exchange_ns = exchange_ns;
  h.receive_ns = ctx.wall_ns;
  h.receive_tsc = ctx.tsc;
  return h;
}

// An event built where it goes, as tk_head would make its head: cleared without a rep
// stos, then its head's fields, with no event on the stack to copy over.
template <class Event>
Event& tk_cleared(uint8_t* p, EventType type, const MdParseContext& ctx,
                  int64_t exchange_ns) noexcept {
  zero_bytes<sizeof(Event)>(p);
  Event& ev = *std::launder(reinterpret_cast<Event*>(p));
  ev.head.header.length = sizeof(Event);
  ev.head.header.type = type;
  ev.head.header.version = kEventVersion;
  ev.head.header.venue = ctx.venue;
  ev.head.header.instrument = ctx.instrument_id;
  ev.head.exchange_ns = exchange_ns;
  ev.head.receive_ns = ctx.wall_ns;
  ev.head.receive_tsc = ctx.tsc;
  return ev;
}

// The events of a ticker whose members all passed.
void tk_write(MdParseContext& ctx, const TkFields& t, int64_t exchange_ns,
              MdFrameResult& result) noexcept {
  MdCounters& counters = *ctx.counters;
  const AssetClass cls = ctx.instrument->asset_class;
  const int64_t multiplier = ctx.instrument->contract_multiplier;
  BboEvent& tob = tk_cleared<BboEvent>(ctx.out, EventType::TopOfBook, ctx, exchange_ns);
  tob.bid_px = t.bid_price;
  tob.bid_qty = t.bid_price != 0 ? rescale_to_e8(t.bid_amount, multiplier) : 0;
  tob.ask_px = t.ask_price;
  tob.ask_qty = t.ask_price != 0 ? rescale_to_e8(t.ask_amount, multiplier) : 0;
  ++counters.tob_events;
  result.kind = MdFrameKind::Events;
  result.event_type = static_cast<uint8_t>(EventType::TopOfBook);
  result.bytes = sizeof(BboEvent);
  result.events = 1;

  if (cls == AssetClass::Option) {
    OptionTickerEvent& o =
        tk_cleared<OptionTickerEvent>(ctx.out + sizeof(BboEvent), EventType::Ticker, ctx,
                                      exchange_ns);
    o.mark = t.mark;
    o.underlying = t.underlying;
    o.index = t.index;
    o.mark_iv = t.mark_iv / 100;
    o.bid_iv = t.bid_iv / 100;
    o.ask_iv = t.ask_iv / 100;
    o.delta = t.greeks[0];
    o.gamma = t.greeks[1];
    o.vega = t.greeks[2];
    o.theta = t.greeks[3];
    o.rho = t.greeks[4];
    o.interest_rate = t.interest;
    ++counters.option_events;
    result.bytes += sizeof(OptionTickerEvent);
    result.events = 2;
    return;
  }
  if (cls != AssetClass::Perpetual && cls != AssetClass::Future) return;

  MarkPriceEvent m{};
  m.head =
      tk_head(sizeof(MarkPriceEvent), EventType::MarkPrice, ctx, t.timestamp > 0 ? exchange_ns : 0);
  uint8_t mask = 0;
  if (t.mark > 0) {
    m.mark = t.mark;
    mask |= kMarkHasMark;
  }
  if (t.index > 0) {
    m.index = t.index;
    mask |= kMarkHasIndex;
  }
  if (std::isfinite(t.funding)) {
    m.funding_rate = t.funding;
    m.funding_interval_ns = kTkFundingIntervalNs;
    mask |= kMarkHasFunding;
  }
  if (t.open_interest_read) {
    m.open_interest = rescale_to_e8(t.open_interest, multiplier);
    mask |= kMarkHasOpenInterest;
  }
  if (mask == 0) return;
  m.mask = mask;
  std::memcpy(ctx.out + sizeof(BboEvent), &m, sizeof m);
  ++counters.mark_events;
  result.bytes += sizeof(MarkPriceEvent);
  result.events = 2;
}

}  // namespace

MdFrameResult parse_ticker(MdParseContext& ctx, od::object& params, MdFrameResult result) noexcept {
  MdCounters& counters = *ctx.counters;
  if (ctx.capacity < kMdTickerBytes) {
    ++counters.overflow;
    result.kind = MdFrameKind::Overflow;
    return result;
  }
  od::object data;
  if (params.find_field_unordered("data").get_object().get(data) != SUCCESS) {
    return fail_frame(result, counters);
  }
  const AssetClass cls = ctx.instrument->asset_class;
  TkFields t;
  for (auto member : data) {
    od::field f;
    std::string_view key;
    if (std::move(member).get(f) != SUCCESS || f.unescaped_key().get(key) != SUCCESS ||
        !tk_read(key, TkParserValue{f.value()}, cls, t)) {
      return fail_frame(result, counters);
    }
  }
  int64_t exchange_ns = 0;
  if ((t.seen & kTkTimestamp) == 0 || !md_time_ns(t.timestamp, exchange_ns)) {
    return fail_frame(result, counters);
  }
  tk_write(ctx, t, exchange_ns, result);
  return result;
}

bool md_text::text_ticker(Cursor& from, MdParseContext& ctx, MdFrameResult& result) noexcept {
  Cursor c = from;  // a local the compiler keeps in registers
  if (ctx.capacity < kMdTickerBytes || !c.take('{') || c.take('}')) return false;
  const AssetClass cls = ctx.instrument->asset_class;
  TkFields t;
  // An option's keys are first matched where the venue's order puts them: the same test as
  // reading the key and looking it up, without the scan for its end.
  std::size_t next = cls == AssetClass::Option ? 0 : kTkOptionMembers;
  do {
    uint16_t member = 0;
    if (next < kTkOptionMembers && tk_name_at(c, kTkOptionOrder[next])) {
      member = kTkOptionOrder[next++].member;
    } else {
      std::string_view key;
      if (!c.string(key) || !c.take(':')) return false;
      member = tk_member(key, cls);
    }
    if (!tk_read_member(member, TkTextValue{c}, t)) return false;
  } while (c.take(','));
  int64_t exchange_ns = 0;
  if (!c.take('}') || !notification_tail(c) || (t.seen & kTkTimestamp) == 0 ||
      !md_time_ns(t.timestamp, exchange_ns)) {
    return false;
  }
  tk_write(ctx, t, exchange_ns, result);
  return true;
}

}  // namespace quovix::venues::deribit
