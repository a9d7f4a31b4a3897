#pragma once
// OKX v5 public market-data frames: the frame dispatch, the event-frame reader and the
// state and result records the channel readers (md_books.hpp, md_channels.hpp) share.
// parse_md_frame parses one text frame in place (simdjson On-Demand over the receive
// buffer's 64 bytes of padding), recognises "pong", an event frame ("event") or a channel
// push ("arg", "action", "data"), routes a push by its channel and returns what happened.
// Events go into the handler's buffer back to back; a books push also leaves the text of
// every level in the state for the venue's CRC-32 check.
//
// Venue thread only, one frame at a time. Nothing here logs, throws or locks, and once
// the state is built nothing allocates: every outcome is a status and a counter. Members
// of an object are read front to back, once: a look-up repeated after a JSON error is
// not safe in the parser we use.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "quovix/core/book_event.hpp"

namespace quovix {
class InstrumentIndex;
}

namespace quovix::venues::okx {

// The handler's event buffer: room for 257 events of 128 bytes.
inline constexpr std::size_t kMdEventBufferBytes = 32896;
// Frames above this are malformed; the parser never grows beyond it.
inline constexpr std::size_t kMdParserMaxBytes = std::size_t{4} << 20;
// Readable bytes the receive buffer keeps behind every frame.
inline constexpr std::size_t kMdFramePadding = 64;

inline constexpr uint32_t kLevelTextEntries = 1024;
// Levels an event keeps per side: half the level-text table.
inline constexpr uint32_t kBookSideCap = kLevelTextEntries / 2;
// Levels one side may carry at all; one more refuses the push.
inline constexpr uint32_t kOverflowLevels = 16384;
// The largest book event: the head and both sides at their cap.
inline constexpr uint32_t kMaxBookEventBytes = book_event_length(2 * kBookSideCap);
static_assert(kMaxBookEventBytes == 16512);

// MdParseResult::status.
inline constexpr uint8_t kMdEvents = 0;     // events written
inline constexpr uint8_t kMdNothing = 1;    // nothing to forward
inline constexpr uint8_t kMdMalformed = 2;  // the buffer holds nothing usable
inline constexpr uint8_t kMdUnknownInstrument = 3;
inline constexpr uint8_t kMdTooManyLevels = 4;  // a book side beyond kOverflowLevels
inline constexpr uint8_t kMdRefused = 5;        // an error event, a failed login

// MdParseResult::kind, with status kMdEvents.
inline constexpr uint8_t kMdKindBookUpdate = 1;
inline constexpr uint8_t kMdKindBookSnapshot = 2;
inline constexpr uint8_t kMdKindTopOfBook = 3;
inline constexpr uint8_t kMdKindTrades = 4;
inline constexpr uint8_t kMdKindStats = 5;  // type-29 events

enum class WsEventKind : uint8_t {
  None = 0,
  Subscribe = 1,
  Unsubscribe = 2,
  Pong = 3,  // set for a "pong" frame only; no event word maps to it
  Login = 4,
  Error = 5,
  ChannelConnCount = 6,  // also "channel-conn-count-error"
  Notice = 7,
  Other = 8,
};

// The outcome of one frame. A path sets only its own fields; the views point into the
// parser's string buffer and hold until the next frame is parsed.
struct MdParseResult {
  uint8_t status = kMdNothing;
  uint8_t kind = 0;
  uint32_t bytes = 0;   // bytes written to the event buffer
  uint32_t events = 0;  // events written
  WsEventKind event = WsEventKind::None;
  uint8_t accepted = 0;  // a pong, or an event frame that is not a refusal
  int32_t code = 0;
  std::string_view msg;
  std::string_view channel;
  uint8_t has_checksum = 0;  // a books push carried a checksum other than 0
  int32_t checksum = 0;
};

// Written by the readers only.
struct MdFeedStats {
  uint64_t frames = 0;
  uint64_t snapshots = 0;
  uint64_t updates = 0;  // book update events
  uint64_t tops = 0;
  uint64_t trades = 0;
  uint64_t stats_events = 0;  // type 29
  uint64_t control = 0;       // pongs and event frames
  uint64_t ignored = 0;
  uint64_t malformed = 0;
  uint64_t unknown_instrument = 0;
  uint64_t overflows = 0;  // a side beyond kOverflowLevels, or events past the buffer
  uint64_t books_cut = 0;  // books pushes with a side cut to kBookSideCap
};
static_assert(sizeof(MdFeedStats) == 12 * 8);

// One level of the last books push as received, for the checksum.
struct LevelText {
  int64_t price = 0;  // 1e-8
  std::string_view price_text;
  std::string_view size_text;
  uint8_t removed = 0;  // size 0
};

// Where a side longer than kBookSideCap is read before its best levels are kept.
// Allocated once, with the state.
struct LevelOverflowArea {
  LevelOverflowArea();

  std::unique_ptr<BookLevel[]> pairs;  // kOverflowLevels
  std::unique_ptr<int64_t[]> prices;   // kOverflowLevels, scratch of the selection
  std::unique_ptr<LevelText[]> texts;  // kOverflowLevels
};

// The parser and what it reads into.
struct MdParserHolder {
  // initial_bytes: the document size the parser is ready for (it grows to
  // kMdParserMaxBytes on demand).
  explicit MdParserHolder(std::size_t initial_bytes = kMdParserMaxBytes);

  simdjson::ondemand::parser json;
  LevelOverflowArea overflow;
};

// A perpetual subscribed to "index-tickers": the index name is its symbol without
// "-SWAP".
struct IndexInstrument {
  std::string name;
  uint32_t instrument = 0;
};

// The parse state of one market-data connection, built and owned by its handler.
struct MdFeedState {
  MdFeedState(const InstrumentIndex& instruments, uint8_t venue,
              std::size_t parser_bytes = kMdParserMaxBytes);

  MdParserHolder parser;
  const InstrumentIndex* instruments;
  uint8_t venue;
  MdFeedStats stats;
  // The last books push: bids first, then asks, each in wire order.
  LevelText levels[kLevelTextEntries];
  uint32_t level_count = 0;  // bids + asks; 0 after any other frame
  uint32_t bid_count = 0;
  std::vector<IndexInstrument> index_list;
};

// What one push's reader is given.
// No padding between members: a record with holes was set up by clearing it whole.
struct MdParseContext {
  MdFeedStats* stats = nullptr;
  LevelOverflowArea* overflow = nullptr;
  int32_t instrument = -1;      // -1 for "index-tickers"
  uint32_t level_capacity = 0;  // kLevelTextEntries
  int64_t recv_ns = 0;          // CLOCK_REALTIME at arrival
  int64_t recv_tsc = 0;         // time-stamp counter at arrival
  uint8_t* events = nullptr;    // 8-byte aligned
  std::size_t capacity = 0;
  LevelText* levels = nullptr;
  uint32_t* level_count = nullptr;
  uint32_t* bid_count = nullptr;
  uint8_t venue = 0;
};

// One text frame with kMdFramePadding readable bytes behind it. capacity is the event
// buffer's, kMdEventBufferBytes.
MdParseResult parse_md_frame(MdFeedState& state, std::size_t length, const char* text,
                             int64_t recv_ns, int64_t recv_tsc, uint8_t* events,
                             std::size_t capacity) noexcept;

// An event frame whose "event" member held word: "arg"."channel", "code" and "msg" from
// the rest of the object, read forward once (parse_md_frame hands over in dflt what stood
// before "event"). A member missing, of another type or broken leaves its field at the
// default; an event frame is never malformed.
MdParseResult parse_md_event(MdFeedStats& stats, simdjson::ondemand::object& frame,
                             std::size_t word_length, const char* word,
                             MdParseResult dflt) noexcept;

// The event word, exactly (case-sensitive).
WsEventKind event_kind(std::size_t length, const char* word) noexcept;

// Counts a malformed push; dflt with status kMdMalformed and nothing written.
MdParseResult md_malformed(MdFeedStats& stats, MdParseResult dflt) noexcept;

}  // namespace quovix::venues::okx
