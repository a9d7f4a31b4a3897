#pragma once
// Coinbase Advanced Trade market-data frames to engine events. One WebSocket carries the
// "l2_data" channel (book snapshots and updates), "market_trades", "heartbeats" and the
// subscription confirmations. read_adv_md_frame reads a frame in one forward pass, in
// place in the receive buffer (64 readable bytes behind it), and writes one book event per
// "l2_data" event and one trade event per trade into the caller's batch. Numbering the
// book events, the sequence gap check and the resynchronisations are the handler's.
//
// Faults that concern one product do not cost the frame's other products: an event for a
// product the index does not know is skipped, a book event that cannot be built (a side
// past 16,384 levels, no room left in the batch) is dropped, and reading goes on. Every
// known product whose book event of the frame is not published (dropped, or written into
// a frame that then turns out malformed or refused) is named in AdvMdFrame::resync, so the
// handler resynchronises it; a later event of a product already dropped in the frame is
// dropped too, so that no update lands on a book that missed the one before it.
//
// Events (every byte not listed is 0; header: length, type, version 1, venue, flags,
// instrument; 40 receive wall ns, 48 receive TSC; 24, 56 and 72..95 are the handler's):
//   1 update, 2 snapshot  variable: 32 exchange ns (updates: the last level's
//             "event_time"; snapshots 0), 64 bid count, 68 ask count, then the bids and
//             the asks at 96 as {price, qty} in the order received; length 96 + 16 x
//             levels rounded up to 64; flags 4 on a snapshot, on an update 64 bids cut,
//             128 asks cut (a side keeps its 1,024 levels nearest the touch); a snapshot
//             side keeps its first 1,024 levels
//   4 trade   128: 24 trade id, 32 "time" ns, 64 price, 72 size, 80 trade id, 88 side (1
//             "BUY", 0 "SELL")
//
// Venue network thread only, one frame at a time. Nothing here logs, throws, locks or
// allocates per frame: the parser is sized up front and only grows for a frame larger
// than that.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "quovix/core/book_event.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/venues/events/md_event_head.hpp"

namespace quovix {
class InstrumentIndex;
}

namespace quovix::venues::coinbase {

// The batch both stream handlers pass: 257 events of 128 bytes, or one book event of
// 1,024 levels a side.
inline constexpr std::size_t kAdvBatchBytes = 32896;
// Levels of a side a book event holds, and the most a side of an update may bring.
inline constexpr uint32_t kAdvSideLevels = 1024;
inline constexpr uint32_t kAdvMaxSideLevels = 16384;
// One book event of kAdvSideLevels a side, as assembled before it is copied out (its
// length rounded up to 64, as the event is).
inline constexpr std::size_t kAdvStagingBytes = book_event_length(2 * kAdvSideLevels);
static_assert(kAdvStagingBytes == kAdvBatchBytes);
// The parser is prepared for frames this large and this deep; it grows up to its maximum
// capacity for a larger one.
inline constexpr std::size_t kAdvParserBytes = std::size_t{32} << 20;
inline constexpr std::size_t kAdvParserDepth = 1024;
inline constexpr std::size_t kAdvParserMaxBytes = 4294967295u;
// Readable bytes the receive buffer keeps behind every frame.
inline constexpr std::size_t kAdvFramePadding = 64;
static_assert(kAdvFramePadding >= simdjson::SIMDJSON_PADDING);

// AdvMdFrame::outcome
inline constexpr uint8_t kAdvMdPublish = 0;
inline constexpr uint8_t kAdvMdNothing = 1;
inline constexpr uint8_t kAdvMdMalformed = 2;
inline constexpr uint8_t kAdvMdDropped = 4;
inline constexpr uint8_t kAdvMdRefused = 5;

// AdvMdFrame::event_kind
inline constexpr uint8_t kAdvMdKindBook = 1;
inline constexpr uint8_t kAdvMdKindTrade = 4;

// AdvMdFrame::control
inline constexpr uint8_t kAdvControlNone = 0;
inline constexpr uint8_t kAdvControlSubscriptions = 1;
inline constexpr uint8_t kAdvControlHeartbeat = 2;
inline constexpr uint8_t kAdvControlError = 3;

inline constexpr uint32_t kAdvNoInstrument = 4294967295u;

// The layouts the events are written in.
static_assert(offsetof(BookEvent, exchange_ns) == 32 && offsetof(BookEvent, receive_ns) == 40);
static_assert(offsetof(BookEvent, receive_tsc) == 48 && offsetof(BookEvent, bid_count) == 64);
static_assert(offsetof(BookEvent, ask_count) == 68 && sizeof(BookEvent) == 96);
static_assert(offsetof(TradeEvent, price) == 64 && offsetof(TradeEvent, qty) == 72);
static_assert(offsetof(TradeEvent, trade_id) == 80 && offsetof(TradeEvent, side) == 88);
static_assert(sizeof(TradeEvent) == 128);

// Instruments of the index (ids below 256) as a set of bits.
struct AdvInstrumentSet {
  uint64_t bits[4] = {};

  bool has(uint32_t instrument) const noexcept {
    return instrument < 256 && (bits[instrument >> 6] >> (instrument & 63) & 1u) != 0;
  }
  void add(uint32_t instrument) noexcept {
    if (instrument < 256) bits[instrument >> 6] |= uint64_t{1} << (instrument & 63);
  }
  void add(const AdvInstrumentSet& o) noexcept {
    for (int i = 0; i < 4; ++i) bits[i] |= o.bits[i];
  }
  bool empty() const noexcept { return (bits[0] | bits[1] | bits[2] | bits[3]) == 0; }
  uint32_t count() const noexcept {
    return static_cast<uint32_t>(__builtin_popcountll(bits[0]) + __builtin_popcountll(bits[1]) +
                                 __builtin_popcountll(bits[2]) + __builtin_popcountll(bits[3]));
  }
};

// The result of one frame, overwritten by every frame.
struct AdvMdFrame {
  uint8_t outcome = kAdvMdNothing;
  uint8_t event_kind = 0;  // with kAdvMdPublish only
  uint8_t reserved = 0;
  uint32_t bytes = 0;   // of the events written, kAdvMdPublish only
  uint32_t events = 0;  // written, kAdvMdPublish only
  uint8_t control = kAdvControlNone;
  bool has_sequence = false;
  uint64_t sequence = 0;
  // The last "l2_data" event whose product was found, kept when that event or the frame
  // failed afterwards.
  uint32_t instrument = kAdvNoInstrument;
  std::string_view message;  // "message" when a string; valid until the next frame
  // Known products whose book event of this frame is not published: resynchronise each.
  AdvInstrumentSet resync;
  // Known products of a "market_trades" snapshot, whose trades are not published.
  AdvInstrumentSet trade_snapshot_products;
  // "l2_data" events skipped for a product the index does not know, and the last one's
  // product text (valid until the next frame).
  uint32_t unknown_products = 0;
  std::string_view unknown_product;
};

// Frame counters; only incremented.
struct AdvMdCounters {
  uint64_t frames = 0;
  uint64_t snapshots = 0;
  uint64_t updates = 0;
  uint64_t trades = 0;
  uint64_t heartbeats = 0;
  uint64_t subscriptions = 0;
  uint64_t errors = 0;
  uint64_t ignored = 0;
  uint64_t malformed = 0;
  uint64_t unknown_products = 0;
  uint64_t dropped_books = 0;  // a side past kAdvMaxSideLevels, or no room in the batch
  uint64_t cut_snapshots = 0;  // kept a side's first kAdvSideLevels
  uint64_t cut_updates = 0;    // kept a side's kAdvSideLevels nearest the touch
};

// The reader's state: the parser, the overflow buffers of the two sides, the staging area
// of one book event, the index and the counters. One per market-data connection; large
// (the staging area alone is 32 KiB), so its owner keeps it on the heap.
struct alignas(64) AdvMdFeed {
  // parser_bytes: the frame size the parser is prepared for (tests pass less).
  AdvMdFeed(const InstrumentIndex& index, uint8_t venue,
            std::size_t parser_bytes = kAdvParserBytes);

  alignas(64) uint8_t staging[kAdvStagingBytes] = {};
  simdjson::ondemand::parser parser;
  SmallVector bid_overflow{kAdvMaxSideLevels};
  SmallVector ask_overflow{kAdvMaxSideLevels};
  const InstrumentIndex* index;
  uint8_t venue;
  AdvMdCounters counters;
  // Frames in the compact form the venue writes are read straight from their text; false
  // reads every frame with the parser (tests compare the two).
  bool text_path = true;
};

// One frame: text[0, length) followed by kAdvFramePadding readable bytes. Events go to
// batch[0, capacity) from its start; the result says how many bytes of it to publish.
AdvMdFrame read_adv_md_frame(AdvMdFeed& feed, std::size_t length, const char* text, int64_t wall_ns,
                             uint64_t tsc, uint8_t* batch, std::size_t capacity) noexcept;

// The subscription texts of the market-data connection, in the order they are sent:
// "level2" and "market_trades" for the products, then "heartbeats".
std::vector<std::string> adv_md_subscriptions(std::span<const std::string_view> products);
// A fresh snapshot of one product: its "level2" unsubscribe, then its subscribe.
std::array<std::string, 2> adv_level2_resubscription(std::string_view product);

}  // namespace quovix::venues::coinbase
