#pragma once
// What the md frame readers share: the result and counter updates, the event head and
// the book contract name. Internal to the Gate message library.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "quovix/core/book_event.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/market_events.hpp"
#include "venues/gate/md_messages.hpp"

namespace quovix::venues::gate::md_detail {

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

// "s" of a book frame as a contract name: "ob." and the last "."-part (the level) go.
inline std::string_view mm_obu_contract(std::string_view s) noexcept {
  if (s.size() >= 3 && s.compare(0, 3, "ob.") == 0) s.remove_prefix(3);
  const std::size_t dot = s.rfind('.');
  if (dot != std::string_view::npos) s = s.substr(0, dot);
  return s;
}

// Levels the buffer holds after the book event's head, at most two full sides.
inline uint32_t mm_level_room(const GateDecodeContext& ctx) noexcept {
  const std::size_t cap =
      ctx.capacity > kBookEventHeadBytes ? (ctx.capacity - kBookEventHeadBytes) / 16 : 0;
  return static_cast<uint32_t>(std::min<std::size_t>(cap, 2 * kMaxSideLevels));
}

// The book event over the levels already written after its head (asks read first trade
// places with the bids), its unused tail cleared and its counter moved. length is
// book_event_length of the two counts, checked against the capacity by the caller.
inline void mm_book_event(GateDecodeContext& ctx, bool full, uint64_t first, uint64_t last,
                          uint32_t bid_count, uint32_t ask_count, bool asks_first,
                          int64_t exchange_ns, uint32_t instrument, uint32_t length) noexcept {
  BookLevel* levels = reinterpret_cast<BookLevel*>(ctx.out + kBookEventHeadBytes);
  if (asks_first && bid_count != 0 && ask_count != 0) {
    std::rotate(levels, levels + ask_count, levels + ask_count + bid_count);
  }
  BookEvent h{};
  h.header.length = length;
  h.header.type = full ? EventType::BookSnapshot : EventType::BookUpdate;
  h.header.version = kEventVersion;
  h.header.venue = ctx.venue;
  h.header.flags = full ? kBookFlagSnapshot : 0;
  h.header.instrument = instrument;
  h.sequence = last;
  h.exchange_ns = exchange_ns;
  h.receive_ns = ctx.recv_wall_ns;
  h.receive_tsc = static_cast<uint64_t>(ctx.recv_tsc);
  h.bid_count = bid_count;
  h.ask_count = ask_count;
  h.first_update_id = full ? last : first;
  h.last_update_id = last;
  std::memcpy(ctx.out, &h, sizeof h);
  const std::size_t used = kBookEventHeadBytes + std::size_t{bid_count + ask_count} * 16;
  std::memset(ctx.out + used, 0, length - used);
  ++(full ? ctx.stats->obu_full : ctx.stats->obu_updates);
}

}  // namespace quovix::venues::gate::md_detail
