#pragma once
// Coinbase Exchange market-data frames to engine events. One WebSocket carries the level-2
// book ("snapshot", "l2update"), the trades ("match", "last_match"), "heartbeat" and the
// venue's "subscriptions" and "error" replies. read_md_frame reads one frame in one
// forward pass, in place (64 readable bytes behind it), and writes at most one event at
// the start of the caller's buffer. Numbering the book events, the trade-id gap checks
// and the resynchronisations are the handler's.
//
// Events (header: length, type, version 1, venue, flags, instrument; 40 receive wall ns,
// 48 receive TSC; 24, 56..59 and 72..95 are left 0 for the handler):
//   1 update, 2 snapshot  32 "time" ns (0 absent or unreadable), 64 bid count, 68 ask
//             count, then the bids and the asks at 96 as {price, size} in the order
//             received; length 96 + 16 x levels rounded up to 64. Snapshot flags 4, a side
//             keeps its first 1,024 levels; update flags 64 / 128 when the bids / asks were
//             reduced to their 1,024 best-priced changes.
//   4 trade   128: 24 trade id, 32 "time" ns, 64 price, 72 size, 80 trade id, 88 side
//             (1 "buy", 0 "sell"); bytes past 88 are not written.
//
// Venue network thread only, one frame at a time. Nothing here throws, logs, locks or
// allocates per frame: the parser is sized up front and grows only for a frame larger
// than any before.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/book_event.hpp"
#include "quovix/venues/events/md_event_head.hpp"

namespace quovix {
class InstrumentIndex;
}

namespace quovix::venues::coinbase {

// The event buffer the handler passes: a book event of 1,024 levels a side.
inline constexpr uint32_t kExMdSideLevels = 1024;
inline constexpr std::size_t kExMdEventBytes = book_event_length(2 * kExMdSideLevels);
static_assert(kExMdEventBytes == 32896);
// Where the asks are written until they are joined to the bids.
inline constexpr std::size_t kExMdAskOffset = kBookEventHeadBytes + kExMdSideLevels * 16;
// The most changes one side of an update may bring.
inline constexpr uint32_t kExMdMaxSideLevels = 16384;
inline constexpr std::size_t kExMdParserBytes = std::size_t{16} << 20;
inline constexpr std::size_t kExMdParserDepth = 1024;
inline constexpr std::size_t kExMdParserMaxBytes = 4294967295u;
inline constexpr std::size_t kExMdFramePadding = 64;
static_assert(kExMdFramePadding >= simdjson::SIMDJSON_PADDING);

// MdFrame::outcome
inline constexpr uint8_t kExMdEvent = 0;
inline constexpr uint8_t kExMdControl = 1;
inline constexpr uint8_t kExMdMalformed = 2;
inline constexpr uint8_t kExMdUnknownProduct = 3;
inline constexpr uint8_t kExMdTooManyChanges = 4;
inline constexpr uint8_t kExMdRefused = 5;

// MdFrame::control
inline constexpr uint8_t kExMdControlNone = 0;
inline constexpr uint8_t kExMdControlSubscriptions = 1;
inline constexpr uint8_t kExMdControlHeartbeat = 2;
inline constexpr uint8_t kExMdControlLastMatch = 3;
inline constexpr uint8_t kExMdControlError = 4;

inline constexpr uint32_t kExMdNoInstrument = 4294967295u;

// The result of one frame.
struct MdFrame {
  uint8_t outcome = kExMdControl;
  uint8_t event_type = 0;  // kExMdEvent only: 1 update, 2 snapshot, 4 trade
  uint8_t reserved = 0;
  uint32_t event_bytes = 0;  // kExMdEvent only
  uint32_t event_count = 0;  // kExMdEvent only: 1
  uint8_t control = kExMdControlNone;
  uint32_t instrument = kExMdNoInstrument;
  // "trade_id" or "last_trade_id" of a "match", "last_match" or "heartbeat"; else 0.
  uint64_t trade_id = 0;
  // "error" and "subscriptions" only; views into the parser, valid until the next frame.
  std::string_view message;
  std::string_view reason;
};

// Only incremented. Each frame counts one of the outcome counters; a cut snapshot or a
// reduced update counts in addition.
struct ExMdCounters {
  uint64_t frames = 0;
  uint64_t snapshots = 0;
  uint64_t updates = 0;
  uint64_t trades = 0;
  uint64_t heartbeats = 0;
  uint64_t control_replies = 0;  // "subscriptions", "error", "last_match"
  uint64_t unknown_types = 0;
  uint64_t malformed = 0;
  uint64_t unknown_products = 0;
  uint64_t too_many_changes = 0;
  uint64_t cut_snapshots = 0;
  uint64_t reduced_updates = 0;
};

// One side's changes while an update is read: the first kExMdSideLevels in the event
// buffer (at), from the 1,025th on all of them in the spill area.
struct ExMdSideList {
  uint8_t* at = nullptr;
  SmallVector* spill = nullptr;
  uint32_t count = 0;
  bool overflow = false;
};

// The reader's state; one per market-data connection, kept on the heap by its owner.
struct MdReader {
  // parser_bytes: the frame size the parser is prepared for (tests pass less).
  MdReader(const InstrumentIndex& index, uint8_t venue,
           std::size_t parser_bytes = kExMdParserBytes);

  // The side's changes into the event buffer at list.at, reduced to the kExMdSideLevels
  // best-priced in the order received when there are more (side: kLevelSideBids or
  // kLevelSideAsks); sets list.count.
  bool copy_side(ExMdSideList& list, uint8_t side) noexcept;

  simdjson::ondemand::parser parser;
  SmallVector bid_spill{kExMdMaxSideLevels};
  SmallVector ask_spill{kExMdMaxSideLevels};
  const InstrumentIndex* index;
  uint8_t venue;
  ExMdCounters counters;
  // The whole seconds of the last "time" read ("YYYY-MM-DDTHH:MM:SS") and their ns (-1:
  // none): frames mostly share their second with the one before.
  char time_second[19] = {};
  int64_t time_second_ns = -1;
  // Frames in the compact form the venue writes are read straight from their text; false
  // reads every frame with the parser (tests compare the two).
  bool text_path = true;
};

// One frame: text[0, length) followed by kExMdFramePadding readable bytes. The event goes
// to buffer[0, capacity) (8-byte aligned, capacity at least kExMdEventBytes: with less
// every frame is malformed).
MdFrame read_md_frame(MdReader& reader, std::size_t length, const char* text, int64_t wall_ns,
                      uint64_t tsc, uint8_t* buffer, std::size_t capacity) noexcept;

// The subscription of the products (in order) to the depth channel ("level2" when
// depth_channel is 1, else "level2_batch"), "matches" and "heartbeat".
std::string exchange_md_subscribe_text(std::span<const std::string_view> products,
                                       uint8_t depth_channel);
// A fresh snapshot of one product: its depth channel's unsubscribe, then its subscribe.
std::array<std::string, 2> exchange_md_resubscribe_texts(std::string_view product,
                                                         uint8_t depth_channel);

}  // namespace quovix::venues::coinbase
