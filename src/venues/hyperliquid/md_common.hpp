#pragma once
// What the parser's path and the text path of the md reader share, so that both give the
// same answer: the result and counter updates, the integer forms of "time" and "tid", and
// the event writers. Internal to the Hyperliquid message library.
//
// The text path (md_text.cpp) reads the l2Book, bbo and trades frames as the venue writes
// them:
//   {"channel":"l2Book","data":{"coin":"BTC","time":..,"levels":[[{"px":"..","sz":"..",
//    "n":..},..],[..]]}}
//   {"channel":"trades","data":[{"coin":"BTC","side":"B","px":"..","sz":"..","time":..,
//    "hash":"0x..","tid":..,"users":["0x..","0x.."]},..]}
// It gives up as soon as the text leaves that form (a blank, an escape, a member twice,
// "data" before "channel", a frame it could not publish whole) and parse_md_frame then
// hands the frame to the parser from its start; it touches no counter unless it publishes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/venues/events/md_event_head.hpp"
#include "quovix/venues/text/json_cursor.hpp"
#include "venues/hyperliquid/md_messages.hpp"

namespace quovix::venues::hyperliquid::md_detail {

// ctx as parse_md_frame builds it. True when r holds the frame's events and the counters
// were moved; false leaves both as they were (and the buffer's contents undefined).
bool read_frame(HyperliquidDecodeContext& ctx, std::size_t length, const char* text,
                HyperliquidDecodeResult& r) noexcept;

inline HyperliquidDecodeResult md_malformed(HyperliquidDecodeStats& stats,
                                            HyperliquidDecodeResult r) noexcept {
  ++stats.malformed;
  r.status = kDecodeMalformed;
  r.payload = 0;
  r.bytes = 0;
  r.count = 0;
  r.control = ControlKind::None;
  r.error = {};
  return r;
}

inline HyperliquidDecodeResult md_status(uint64_t& counter, uint8_t status,
                                         HyperliquidDecodeResult r) noexcept {
  ++counter;
  r.status = status;
  r.bytes = 0;
  r.count = 0;
  return r;
}

inline HyperliquidDecodeResult md_events(HyperliquidDecodeResult r, uint8_t payload,
                                         std::size_t bytes, uint32_t count) noexcept {
  r.status = kDecodeEvents;
  r.payload = payload;
  r.bytes = static_cast<uint32_t>(bytes);
  r.count = count;
  return r;
}

// A scalar's text as the parser indexed it (the blanks behind it dropped); the value stays
// unread, so the object's walk steps over it.
inline std::string_view md_scalar_text(simdjson::ondemand::value& v) noexcept {
  std::string_view t = v.raw_json_token();
  while (!t.empty() &&
         (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  return t;
}

// An object's members in order: member(key, value) reads one and returns false for a
// fault, as is a JSON fault of the walk itself.
template <class Member>
bool md_members(simdjson::ondemand::object& o, Member&& member) noexcept {
  for (auto m : o) {
    simdjson::ondemand::field f;
    if (std::move(m).get(f) != simdjson::SUCCESS || !member(f.key(), f.value())) return false;
  }
  return true;
}

// Marks a known member read (bit 0: any other); false the second time: a member given
// twice is malformed.
inline bool md_once(uint8_t& got, uint8_t bit) noexcept {
  const bool first = (got & bit) == 0;
  got |= bit;
  return first;
}

// A trade's aggressor side: 0 "B", 1 "A", -1 anything else.
inline int md_trade_side(std::string_view side) noexcept {
  if (side.size() != 1) return -1;
  return side[0] == 'B' ? 0 : side[0] == 'A' ? 1 : -1;
}

inline MdReceipt md_receipt(const HyperliquidDecodeContext& ctx) noexcept {
  return MdReceipt{ctx.venue, ctx.recv_wall_ns, ctx.recv_tsc};
}

// Levels the buffer holds behind a book event's head, at most two full sides.
inline uint32_t md_level_room(const HyperliquidDecodeContext& ctx) noexcept {
  const std::size_t cap =
      ctx.capacity > kBookEventHeadBytes ? (ctx.capacity - kBookEventHeadBytes) / 16 : 0;
  return static_cast<uint32_t>(std::min<std::size_t>(cap, 2 * kMaxSideLevels));
}

// The snapshot's head over the nb + na levels already at out + 96; its length, which the
// caller checked against the capacity.
inline uint32_t md_write_book(const HyperliquidDecodeContext& ctx, uint32_t instrument,
                              int64_t time_ms, int64_t exchange_ns, uint32_t nb,
                              uint32_t na) noexcept {
  const auto id = static_cast<uint64_t>(time_ms);
  ++ctx.stats->book_events;
  return write_book_head(ctx.out, EventType::BookSnapshot, kBookFlagSnapshot, md_receipt(ctx),
                         instrument, exchange_ns, nb, na, id, id, 0);
}

// The 64 bytes behind a 128-byte event's head, one 8-byte store each (an array copied
// becomes string moves).
inline void md_write_body(uint8_t* at, uint64_t a, uint64_t b, uint64_t c, uint64_t d) noexcept {
  const uint64_t words[4] = {a, b, c, d};
  for (std::size_t i = 0; i < 8; ++i) {
    const uint64_t w = i < 4 ? words[i] : 0;
    std::memcpy(at + 64 + 8 * i, &w, sizeof w);
  }
}

inline void md_write_ticker(const HyperliquidDecodeContext& ctx, uint8_t* at, uint32_t instrument,
                            int64_t time_ms, int64_t exchange_ns, const BookLevel& bid,
                            const BookLevel& ask) noexcept {
  static_assert(offsetof(BboEvent, bid_px) == 64 && offsetof(BboEvent, ask_qty) == 88);
  write_md_head(at, kEventBytes, EventType::TopOfBook, 0, md_receipt(ctx), instrument,
                static_cast<uint64_t>(time_ms), exchange_ns);
  md_write_body(at, static_cast<uint64_t>(bid.price), static_cast<uint64_t>(bid.qty),
                static_cast<uint64_t>(ask.price), static_cast<uint64_t>(ask.qty));
}

inline void md_write_trade(const HyperliquidDecodeContext& ctx, uint8_t* at, uint32_t instrument,
                           uint64_t tid, int64_t exchange_ns, int64_t price, int64_t size,
                           int side) noexcept {
  static_assert(offsetof(TradeEvent, price) == 64 && offsetof(TradeEvent, trade_id) == 80 &&
                offsetof(TradeEvent, side) == 88);
  write_md_head(at, kEventBytes, EventType::Trade, 0, md_receipt(ctx), instrument, tid,
                exchange_ns);
  md_write_body(at, static_cast<uint64_t>(price), static_cast<uint64_t>(size), tid,
                static_cast<uint64_t>(side));
}

}  // namespace quovix::venues::hyperliquid::md_detail
