#pragma once
// Gemini market-data frames to engine events. A frame is one JSON object with one-letter
// stream keys ("e" type, "s" symbol, "E" time, ...) or a reply to one of the venue's own
// requests ("id", "status", "error", "result"). MdDecoder::decode reads the frame, keeps
// what it found in an MdFrameResult and builds at most one event in the decoder's event
// area; handing it on (ring, book synchronisation), the clock offset and the log lines are
// the feed's.
//
// The frame is read in one pass straight from its text; a frame the pass does not take
// (an escape or a byte outside printable ASCII in a string, nesting past its limit, any
// text that is not JSON) is read again by simdjson On-Demand, walked whole, which has the
// last word: both give the same answer. A later member of the same name replaces an
// earlier one.
//
// Events (every byte not listed is 0; header: length, type, version 1, venue, flags,
// instrument; 40 wall ns, 48 TSC, 56 decode ticks left 0 for the feed):
//   1 depth   variable: 24 u, 32 E, 64 bid count, 68 ask count, 72 U, 80 u, 88 U, then
//             the bids and the asks at 96 as {price, qty} in the order received; length
//             96 + 16 x levels rounded up to 64; flags 64 bids cut, 128 asks cut (a side
//             keeps its 512 levels nearest the touch)
//   3 bbo     128: 24 u (0 without), 32 E, 64 bid px, 72 bid qty, 80 ask px, 88 ask qty
//             (a side with a 0 quantity stays 0)
//   4 trade   128: 24 t, 32 E, 64 p, 72 q, 80 t, 88 1 when "m" is true
//   29 mark   128: 32 E (mark price only), 64 mark, 80 funding rate (double), 88 funding
//             interval ns, 96 funding time ns, 112 content flags (1 mark, 4 funding)
//
// Venue network thread only, one frame at a time. Nothing here logs, throws or locks; it
// allocates only for a frame larger than any before (the parser, the level buffer).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/book_event.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/venues/events/md_event_head.hpp"

namespace quovix {
class InstrumentIndex;
}

namespace quovix::venues::gemini {

// Levels of a side an event holds, and the most a side may bring.
inline constexpr uint32_t kMdSideLevels = 512;
inline constexpr uint32_t kMdMaxSideLevels = 16384;
// The event area: the depth head and both sides at their cut, a multiple of 64.
inline constexpr std::size_t kMdEventAreaBytes = book_event_length(2 * kMdSideLevels);
static_assert(kMdEventAreaBytes == 16512);
// The parser is prepared for frames this large and this deep; it grows for a larger one.
inline constexpr std::size_t kMdParserPreparedBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMdParserDepth = 1024;
// Readable bytes the receive buffer keeps behind every frame.
inline constexpr std::size_t kMdFramePadding = 64;
static_assert(kMdFramePadding >= simdjson::SIMDJSON_PADDING);

// MdFrameResult::status
inline constexpr uint8_t kMdEventBuilt = 0;
inline constexpr uint8_t kMdNoEvent = 1;
inline constexpr uint8_t kMdMalformed = 2;
inline constexpr uint8_t kMdUnknownInstrument = 3;
inline constexpr uint8_t kMdTooManyLevels = 4;
inline constexpr uint8_t kMdRefusedReply = 5;

// MdFrameResult::kind
inline constexpr uint8_t kMdKindNone = 0;
inline constexpr uint8_t kMdKindDepth = 1;
inline constexpr uint8_t kMdKindBbo = 3;
inline constexpr uint8_t kMdKindTrade = 4;
inline constexpr uint8_t kMdKindMark = 5;

// The layouts the events are written in.
static_assert(offsetof(BookEvent, sequence) == 24 && offsetof(BookEvent, exchange_ns) == 32);
static_assert(offsetof(BookEvent, receive_ns) == 40 && offsetof(BookEvent, receive_tsc) == 48);
static_assert(offsetof(BookEvent, decode_ticks) == 56 && offsetof(BookEvent, bid_count) == 64);
static_assert(offsetof(BookEvent, ask_count) == 68 && offsetof(BookEvent, first_update_id) == 72);
static_assert(offsetof(BookEvent, last_update_id) == 80);
static_assert(offsetof(BookEvent, prev_update_id) == 88 && sizeof(BookEvent) == 96);
static_assert(offsetof(BboEvent, bid_px) == 64 && offsetof(BboEvent, bid_qty) == 72);
static_assert(offsetof(BboEvent, ask_px) == 80 && offsetof(BboEvent, ask_qty) == 88);
static_assert(offsetof(TradeEvent, price) == 64 && offsetof(TradeEvent, qty) == 72);
static_assert(offsetof(TradeEvent, trade_id) == 80 && offsetof(TradeEvent, side) == 88);
static_assert(offsetof(MarkPriceEvent, mark) == 64);
static_assert(offsetof(MarkPriceEvent, funding_rate) == 80);
static_assert(offsetof(MarkPriceEvent, funding_interval_ns) == 88);
static_assert(offsetof(MarkPriceEvent, next_funding_ns) == 96);
static_assert(offsetof(MarkPriceEvent, mask) == 112 && sizeof(MarkPriceEvent) == 128);

// The latest frame, overwritten by every frame. Texts are copies, cut to their arrays.
struct MdFrameResult {
  static constexpr std::size_t kIdBytes = 64;
  static constexpr std::size_t kMessageBytes = 128;

  uint8_t status = kMdNoEvent;
  uint8_t kind = kMdKindNone;
  uint32_t event_length = 0;
  bool has_id = false;
  bool id_cut = false;  // the "id" text was longer than kIdBytes
  uint8_t id_len = 0;
  uint8_t error_message_len = 0;
  char id_text[kIdBytes] = {};
  int64_t id_number = -1;    // the "id" as a number; -1 when it is none
  int32_t reply_status = 0;  // saturated to 32 bits
  int32_t error_code = 0;    // saturated to 32 bits
  char error_message[kMessageBytes] = {};
  int64_t server_time = 0;

  std::string_view id() const noexcept { return {id_text, id_len}; }
  std::string_view message() const noexcept { return {error_message, error_message_len}; }
};

// Frame counters of the decoding; only incremented.
struct MdDecodeCounters {
  uint64_t frames = 0;
  uint64_t depth_events = 0;
  uint64_t bbo_events = 0;
  uint64_t trade_events = 0;
  uint64_t mark_events = 0;
  uint64_t funding_events = 0;
  uint64_t funding_ignored = 0;  // "R" true
  uint64_t replies = 0;
  uint64_t no_kind = 0;
  uint64_t malformed = 0;
  uint64_t unknown_instrument = 0;
  uint64_t too_many_levels = 0;
  uint64_t truncated_depth = 0;
  uint64_t levels_dropped = 0;  // a level price out of range
};

// What the frame reader keeps between frames: the parser, the level buffer, the event
// area and the counters. One per market-data connection.
struct alignas(64) MdDecoder {
  // json_bytes: the frame size the parser is prepared for; level_buffer: the levels the
  // buffer for a side past kMdSideLevels holds before it first grows.
  explicit MdDecoder(std::size_t json_bytes = kMdParserPreparedBytes,
                     std::size_t level_buffer = 2048);

  // One frame: text[0, length) followed by kMdFramePadding readable bytes. The event, if
  // one was built (status 0), is at event() for result.event_length bytes.
  const MdFrameResult& decode(std::size_t length, const char* text, int64_t wall_ns, uint64_t tsc,
                              const InstrumentIndex& symbols, uint8_t venue) noexcept;

  // Turns result into a malformed frame (no event) and counts it.
  void count_malformed(MdFrameResult& r) noexcept;

  uint8_t* event() noexcept { return area; }
  const uint8_t* event() const noexcept { return area; }

  alignas(64) uint8_t area[kMdEventAreaBytes] = {};
  BookLevel asks[kMdSideLevels] = {};  // the asks until they move behind the bids
  simdjson::ondemand::parser json;
  SmallVector overflow;
  MdFrameResult result;
  MdDecodeCounters counters;
  // Off, every frame goes to the parser (the tests and the fuzzer compare the two reads).
  bool text_path = true;
};

// An "id" of the form "unsub-" and decimal digits (possibly none, giving 0): n and true;
// false for any other text, one too long to hold, or digits beyond 64 bits.
bool unsub_index(const MdFrameResult& r, uint64_t& n) noexcept;
bool unsub_index(std::string_view id, uint64_t& n) noexcept;

}  // namespace quovix::venues::gemini
