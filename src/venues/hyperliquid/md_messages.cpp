/*
 * Turns one websocket frame of market data into book, ticker or trade events written into the
 * caller's buffer, or into a control result. parse_md_frame tries the text path first and
 * otherwise walks the frame with the On-Demand parser, dispatching on "channel" to the reader of
 * that payload. The readers share the decode context: output buffer, capacity, coin lookup and
 * counters. The parser is forward-only, so values are consumed as they are met, and a frame's
 * result stands only once the remainder has been walked to its end.
 */
#include "venues/hyperliquid/md_messages.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/json_writer.hpp"

#include "md_common.hpp"

namespace quovix::venues::hyperliquid {
namespace {

namespace od = simdjson::ondemand;
using namespace md_detail;
using simdjson::SUCCESS;

// A key no member has: an ordered look-up for it walks the rest of an object.
constexpr std::string_view kMmNoKey = "\x01";

bool mm_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }


// Reads the raw token, so the value itself stays unconsumed and the member walk steps over it. For
// "time":12 followed by a blank, the trimmed text handed on is "12".
bool mm_int(od::value& v, int64_t& out) noexcept { return json_text::plain_int(md_scalar_text(v), out); }
bool mm_uint(od::value& v, uint64_t& out) noexcept { return json_text::plain_uint(md_scalar_text(v), out); }

// A member looked up for a control frame: absent or of another type is not a fault, a JSON
// error is.
bool mm_absent_or_other(simdjson::error_code e) noexcept {
  // The caller then keeps its default: a subscriptionResponse without "method" still counts as
  // Subscribed.
  return e == simdjson::NO_SUCH_FIELD || e == simdjson::INCORRECT_TYPE;
}

// An l2Book or bbo "data" object: "coin", "time" and its array ("levels" or "bbo"), which
// array(value) reads.
struct MmData {
  // Views the parser's string buffer, so it is valid until the next frame is parsed.
  std::string_view coin;
  int64_t time_ms = 0;
  // A bit says the member was met, not that its value was good; a bad value already ends the walk.
  uint8_t got = 0;  // 1 coin, 2 time, 4 the array
};

// Members may come in any order, so array() can run before the coin or time is known; callers must
// look up and validate after this returns. Keys are compared as raw text, so a key spelled with
// escapes counts as unknown and is skipped.
template <class Array>
bool mm_data(od::object& data, const char* array_key, MmData& d, Array&& array) noexcept {
  return md_members(data, [&](const od::raw_json_string& key, od::value& v) {
    if (key.unsafe_is_equal("coin"))
      return md_once(d.got, 1) && v.get_string().get(d.coin) == SUCCESS;
    if (key.unsafe_is_equal("time")) return md_once(d.got, 2) && mm_int(v, d.time_ms);
    // md_once comes first, so a repeated array is refused before array() could overwrite what the
    // first one stored.
    if (key.unsafe_is_equal(array_key)) return md_once(d.got, 4) && array(v);
    return true;
  });
}

}  // namespace

// The coin is tried as received first, so an instrument listed under its full name wins over one
// listed without the prefix. With dex "xyz", "xyz:NVDA" is looked up whole and then as "NVDA";
// "abc:NVDA" gets just the first look-up.
uint32_t CoinLookup::find(std::string_view coin) const noexcept {
  if (instruments == nullptr) return kNoInstrumentIndex;
  const int32_t hit = instruments->find(venue, coin);
  if (hit >= 0) return static_cast<uint32_t>(hit);
  // "dex:NAME" of the configured dex, its prefix in the dex's own case.
  if (!dex.empty() && coin.size() > dex.size() && coin[dex.size()] == ':' &&
      coin.compare(0, dex.size(), dex) == 0) {
    // The size test above guarantees that this offset is at most coin.size(), so substr cannot
    // throw inside this noexcept function.
    const int32_t named = instruments->find(venue, coin.substr(dex.size() + 1));
    if (named >= 0) return static_cast<uint32_t>(named);
  }
  return kNoInstrumentIndex;
}

// max_bytes becomes the parser's maximum capacity, which parse_md_frame uses as the frame length
// limit. The dex text is copied, but instruments is kept as a pointer and must outlive the
// look-ups.
MdFrameDecoder::MdFrameDecoder(const InstrumentIndex* instruments, uint8_t venue,
                               std::string_view dex, std::size_t max_bytes)
    : parser(max_bytes), lookup{instruments, venue, std::string(dex)} {
  // A failed reservation is not fatal: the parser grows with the first frame.
  const simdjson::error_code reserved =
      parser.allocate(std::min(max_bytes, kMdParserPreparedBytes), kMdParserDepth);
  (void)reserved;
}

// Writes out only when both members are present and readable. The texts are collected first and
// converted after the walk, so "px" and "sz" may come in either order.
bool parse_level(od::value level, BookLevel& out) noexcept {
  od::object o;
  if (level.get_object().get(o) != SUCCESS) return false;
  std::string_view px;
  std::string_view sz;
  uint8_t got = 0;
  const bool ok = md_members(o, [&](const od::raw_json_string& key, od::value& v) {
    if (key.unsafe_is_equal("px")) return md_once(got, 1) && v.get_string().get(px) == SUCCESS;
    if (key.unsafe_is_equal("sz")) return md_once(got, 2) && v.get_string().get(sz) == SUCCESS;
    return true;
  });
  // 3 is both bits: with "sz" alone got is 2 and the level is refused.
  if (!ok || got != 3) return false;
  const DecimalResult price = parse_decimal(px);
  // Sizes take the rounding reader while prices do not: a size of "0.000000015" becomes 2 units of
  // 1e-8.
  const DecimalResult size = parse_decimal_rounded(sz);
  if (!price.has_value || !size.has_value) return false;
  out = BookLevel{price.value(), size.value()};
  return true;
}

// Returns the number of levels stored, 0 for an empty side, or one of the negative kLevels codes.
// Levels go straight to out, so after a failure the slots before the bad entry are already
// overwritten.
int parse_levels(od::value levels, BookLevel* out, uint32_t room) noexcept {
  od::array array;
  if (levels.get_array().get(array) != SUCCESS) return kLevelsMalformed;
  uint32_t n = 0;
  for (auto entry : array) {
    od::value v;
    if (std::move(entry).get(v) != SUCCESS) return kLevelsMalformed;
    // Both limits are tested before the store, so out[n] stays in bounds. A side of exactly
    // kMaxSideLevels passes, because the loop ends before this test sees another entry.
    if (n == kMaxSideLevels) return kLevelsTooMany;
    if (n == room) return kLevelsNoRoom;
    if (!parse_level(v, out[n])) return kLevelsMalformed;
    ++n;
  }
  return static_cast<int>(n);
}

// Decodes the levels in place behind the space left for the event head, bids first and asks
// directly after them, then writes the head once the counts are known.
HyperliquidDecodeResult parse_l2_book(HyperliquidDecodeContext& ctx, od::object& data,
                                      HyperliquidDecodeResult r) noexcept {
  HyperliquidDecodeStats& stats = *ctx.stats;
  if (ctx.out == nullptr) return md_malformed(stats, r);
  MmData d;
  // -1 means the side has not been seen, which keeps a missing side apart from an empty one (0).
  int nb = -1;
  int na = -1;
  bool overflow = false;
  BookLevel* levels = reinterpret_cast<BookLevel*>(ctx.out + kBookEventHeadBytes);
  const uint32_t room = md_level_room(ctx);
  const bool ok = mm_data(data, "levels", d, [&](od::value& v) {
    od::array sides;
    if (v.get_array().get(sides) != SUCCESS) return false;
    // Entries past the asks are skipped by the frame's walk.
    for (auto side : sides) {
      od::value s;
      if (std::move(side).get(s) != SUCCESS) return false;
      // The asks start where the bids ended: after 3 bids they go to levels + 3, with room - 3
      // slots left.
      const uint32_t before = nb < 0 ? 0 : static_cast<uint32_t>(nb);
      const int n = parse_levels(s, levels + before, room - before);
      // More levels than a side may have, or than the buffer holds, end the frame at once.
      overflow = n == kLevelsTooMany || n == kLevelsNoRoom;
      if (n < 0) return false;
      if (nb < 0) {
        nb = n;
      } else {
        na = n;
        break;
      }
    }
    return true;
  });
  // Tested before ok, since an overflow also makes the walk return false and would otherwise be
  // counted as malformed.
  if (overflow) return md_status(stats.overflow, kDecodeOverflow, r);
  int64_t exchange_ns = 0;
  // A levels array with one side leaves na at -1 and is refused, while two empty sides are
  // accepted.
  if (!ok || d.coin.empty() || nb < 0 || na < 0 || (d.got & 2) == 0 || d.time_ms < 1 ||
      !venue_ms_to_ns(d.time_ms, exchange_ns)) {
    return md_malformed(stats, r);
  }
  const uint32_t instrument = ctx.lookup->find(d.coin);
  if (instrument == kNoInstrumentIndex) return md_status(stats.unmatched_coins, kDecodeIgnored, r);
  const auto bids = static_cast<uint32_t>(nb);
  const auto asks = static_cast<uint32_t>(na);
  // Catches a buffer too small for the head itself: room is then 0, yet two empty sides pass the
  // level loop without needing a slot.
  if (book_event_length(bids + asks) > ctx.capacity) {
    return md_status(stats.overflow, kDecodeOverflow, r);
  }
  const uint32_t length = md_write_book(ctx, instrument, d.time_ms, exchange_ns, bids, asks);
  return md_events(r, kPayloadBook, length, 1);
}

// Expects exactly two entries, bid then ask. A null entry means that side is empty and keeps its
// zero price and quantity.
HyperliquidDecodeResult parse_bbo(HyperliquidDecodeContext& ctx, od::object& data,
                                  HyperliquidDecodeResult r) noexcept {
  HyperliquidDecodeStats& stats = *ctx.stats;
  if (ctx.out == nullptr) return md_malformed(stats, r);
  MmData d;
  BookLevel sides[2] = {{0, 0}, {0, 0}};  // bid, ask
  int n = 0;
  const bool ok = mm_data(data, "bbo", d, [&](od::value& v) {
    od::array array;
    if (v.get_array().get(array) != SUCCESS) return false;
    for (auto element : array) {
      od::value e;
      bool null = false;
      // The n == 2 test precedes the use of sides[n], so a third entry is refused instead of
      // written past the array.
      if (std::move(element).get(e) != SUCCESS || n == 2 || e.is_null().get(null) != SUCCESS ||
          (!null && !parse_level(e, sides[n]))) {
        return false;
      }
      ++n;
    }
    return true;
  });
  int64_t exchange_ns = 0;
  if (!ok || d.coin.empty() || n != 2 || !venue_ms_to_ns(d.time_ms, exchange_ns)) {
    return md_malformed(stats, r);
  }
  const uint32_t instrument = ctx.lookup->find(d.coin);
  if (instrument == kNoInstrumentIndex) return md_status(stats.unmatched_coins, kDecodeIgnored, r);
  if (ctx.capacity < kEventBytes) return md_status(stats.overflow, kDecodeOverflow, r);
  md_write_ticker(ctx, ctx.out, instrument, d.time_ms, exchange_ns, sides[0], sides[1]);
  ++stats.ticker_events;
  return md_events(r, kPayloadTicker, kEventBytes, 1);
}

// Writes one event per trade of a known coin, packed back to back. Trades of unknown coins are
// counted and skipped, so one frame can yield fewer events than it has trades.
HyperliquidDecodeResult parse_trades(HyperliquidDecodeContext& ctx, od::array& data,
                                     HyperliquidDecodeResult r) noexcept {
  HyperliquidDecodeStats& stats = *ctx.stats;
  if (ctx.out == nullptr) return md_malformed(stats, r);
  // A malformed trade takes back what the frame's earlier trades counted.
  const HyperliquidDecodeStats before = stats;
  const auto malformed = [&]() noexcept {
    stats = before;
    return md_malformed(stats, r);
  };
  std::size_t bytes = 0;
  uint32_t count = 0;
  for (auto element : data) {
    od::object trade;
    if (std::move(element).get_object().get(trade) != SUCCESS) return malformed();
    std::string_view coin;
    std::string_view side_text;
    std::string_view px;
    std::string_view sz;
    int64_t time_ms = 0;
    uint64_t tid = 0;
    uint8_t got = 0;
    const bool ok = md_members(trade, [&](const od::raw_json_string& key, od::value& v) {
      if (key.unsafe_is_equal("coin"))
        return md_once(got, 1) && v.get_string().get(coin) == SUCCESS;
      if (key.unsafe_is_equal("side")) {
        return md_once(got, 2) && v.get_string().get(side_text) == SUCCESS;
      }
      if (key.unsafe_is_equal("px")) return md_once(got, 4) && v.get_string().get(px) == SUCCESS;
      if (key.unsafe_is_equal("sz")) return md_once(got, 8) && v.get_string().get(sz) == SUCCESS;
      if (key.unsafe_is_equal("time")) return md_once(got, 16) && mm_int(v, time_ms);
      if (key.unsafe_is_equal("tid")) return md_once(got, 32) && mm_uint(v, tid);
      return true;
    });
    if (!ok) return malformed();
    const int side = md_trade_side(side_text);
    if (coin.empty() || px.empty() || sz.empty() || side < 0) return malformed();
    const uint32_t instrument = ctx.lookup->find(coin);
    // Decided before the numbers are converted, so an unreadable price on an unknown coin does not
    // reject the frame.
    if (instrument == kNoInstrumentIndex) {
      ++stats.unmatched_coins;
      continue;
    }
    const DecimalResult price = parse_decimal(px);
    const DecimalResult size = parse_decimal_rounded(sz);
    int64_t exchange_ns = 0;
    if (!price.has_value || !size.has_value || !venue_ms_to_ns(time_ms, exchange_ns)) {
      return malformed();
    }
    // bytes never exceeds capacity, so the subtraction cannot wrap. With 300 bytes and 128-byte
    // events two trades fit; 44 bytes remain and the third stops the loop.
    if (ctx.capacity - bytes < kEventBytes) {
      // The events written so far stay; this trade and the rest are dropped.
      ++stats.overflow;
      break;
    }
    md_write_trade(ctx, ctx.out + bytes, instrument, tid, exchange_ns, price.value(), size.value(),
                   side);
    bytes += kEventBytes;
    ++count;
    ++stats.trades;
  }
  if (count == 0) {
    r.status = kDecodeIgnored;
    return r;
  }
  return md_events(r, kPayloadTrades, bytes, count);
}

// The caller must keep kFramePadding readable bytes behind the frame. The output buffer may hold
// partial data after a failure, so go by the returned status and count.
HyperliquidDecodeResult parse_md_frame(MdFrameDecoder& decoder, std::size_t length,
                                       const char* text, int64_t recv_wall_ns, uint64_t recv_tsc,
                                       uint8_t* out, std::size_t capacity) noexcept {
  HyperliquidDecodeStats& stats = decoder.stats;
  ++stats.frames;
  HyperliquidDecodeResult r;
  if (text == nullptr) return md_malformed(stats, r);
  while (length != 0 && mm_blank(*text)) {
    ++text;
    --length;
  }
  // The limit applies to the length left after leading blanks are dropped.
  if (length == 0 || length > decoder.parser.max_capacity()) return md_malformed(stats, r);
  HyperliquidDecodeContext ctx;
  ctx.stats = &stats;
  ctx.lookup = &decoder.lookup;
  ctx.venue = decoder.lookup.venue;
  ctx.recv_wall_ns = recv_wall_ns;
  ctx.recv_tsc = recv_tsc;
  ctx.out = out;
  ctx.capacity = capacity;

  // A false return has left r and the counters untouched, so the parser can start over on the same
  // text.
  if (decoder.text_path && read_frame(ctx, length, text, r)) return r;

  // The padding lies behind the frame as handed over, blanks skipped or not.
  od::document doc;
  od::object frame;
  const simdjson::padded_string_view view(text, length, length + kFramePadding);
  if (decoder.parser.iterate(view).get(doc) != SUCCESS || doc.get_object().get(frame) != SUCCESS) {
    return md_malformed(stats, r);
  }
  // Taken after the frame was counted, so restoring it keeps that count and undoes just what the
  // payload added.
  const HyperliquidDecodeStats before = stats;
  std::string_view channel;
  if (frame.find_field_unordered("channel").get_string().get(channel) != SUCCESS) {
    return md_malformed(stats, r);
  }
  r.channel = channel;

  if (channel == "l2Book" || channel == "bbo") {
    od::object data;
    if (frame.find_field_unordered("data").get_object().get(data) != SUCCESS) {
      return md_malformed(stats, r);
    }
    // r is passed by value and returned, which carries the channel name through to the result.
    r = channel == "bbo" ? parse_bbo(ctx, data, r) : parse_l2_book(ctx, data, r);
  } else if (channel == "trades") {
    od::array data;
    if (frame.find_field_unordered("data").get_array().get(data) != SUCCESS) {
      return md_malformed(stats, r);
    }
    r = parse_trades(ctx, data, r);
  } else {
    ++stats.control;
    r.status = kDecodeControl;
    if (channel == "pong") {
      r.control = ControlKind::Pong;
    } else if (channel == "subscriptionResponse") {
      r.control = ControlKind::Subscribed;
      od::object data;
      std::string_view method;
      simdjson::error_code e = frame.find_field_unordered("data").get_object().get(data);
      if (e == SUCCESS) e = data.find_field_unordered("method").get_string().get(method);
      if (e == SUCCESS && method == "unsubscribe") r.control = ControlKind::Unsubscribed;
      if (e != SUCCESS && !mm_absent_or_other(e)) return md_malformed(stats, r);
    } else if (channel == "error") {
      // The text lies in the parser's string buffer until the next frame is parsed.
      r.status = kDecodeVenueError;
      r.control = ControlKind::VenueError;
      const simdjson::error_code e = frame.find_field_unordered("data").get_string().get(r.error);
      if (e != SUCCESS && !mm_absent_or_other(e)) return md_malformed(stats, r);
    } else if (channel == "post") {
      r.control = ControlKind::Post;
    } else {
      r.control = ControlKind::Other;
      ++stats.other_channels;
    }
  }
  // These readers stopped midway, so there is no point in checking the tail. Ignored frames do go
  // on to it.
  if (r.status == kDecodeMalformed || r.status == kDecodeOverflow) return r;

  // On-Demand reads only what it is asked for: the rest of the frame must still be JSON
  // and end with the root object, or a frame cut short could pass for the one it began.
  const char* rest = nullptr;
  // The first test walks the remaining members to the closing brace; the second requires that
  // nothing follows it. If either fails, events already written are disowned by restoring the
  // counters and returning a zero count.
  if (frame.find_field(kMmNoKey).error() != simdjson::NO_SUCH_FIELD ||
      doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) {
    stats = before;
    return md_malformed(stats, r);
  }
  return r;
}

// Builds, for example, {"method":"subscribe","subscription":{"type":"l2Book","coin":"BTC"}} and
// returns its length.
std::size_t write_subscription(bool subscribe, std::string_view type, std::string_view key,
                               std::string_view value, char (&out)[256]) noexcept {
  JsonWriter w(out, sizeof out);
  w.begin_object()
      .key("method")
      .string_value(subscribe ? "subscribe" : "unsubscribe")
      .key("subscription")
      .begin_object()
      .key("type")
      .string_value(type)
      .key(key)
      .string_value(value)
      .end_object()
      .end_object();
  // 0 means the writer failed, for instance because the text did not fit in 256 bytes; the buffer
  // must not be sent then.
  return w.ok() ? w.size() : 0;
}

}  // namespace quovix::venues::hyperliquid
