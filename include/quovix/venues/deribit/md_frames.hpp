#pragma once
// Deribit market-data frames (JSON-RPC 2.0 over the md WebSocket): the frame dispatch,
// the book, trades and ticker notifications, replies and heartbeats. parse_md_frame parses
// one text frame in place (64 readable bytes follow every frame), classifies it, writes
// the events of a notification into the caller's buffer back to back and returns what
// happened; the md feed stamps, gates and publishes them. Book and ticker notifications
// in the venue's own compact form are read straight from the text; every other frame, and
// any that leaves that form, goes through simdjson On-Demand, with the same results. A
// frame cut short or with anything behind its object is malformed.
//
// Venue thread only, one frame at a time; the event buffer is 8-byte aligned. Nothing
// here logs, throws or locks, and once the state is built nothing allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "quovix/core/book_event.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/venues/text/decimal8.hpp"

namespace quovix {
class InstrumentIndex;
struct InstrumentTable;
struct Instrument;
}  // namespace quovix

namespace quovix::venues::deribit {

// The feed's event buffer: the largest book event (both sides at their cap).
inline constexpr std::size_t kMdEventBufferBytes = 32896;
// Frames above this are malformed; the parser never grows beyond it.
inline constexpr std::size_t kMdParserMaxBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMdFramePadding = 64;
// Levels an event keeps per side; a side of up to kMdStagingLevels keeps the nearest ones.
inline constexpr uint32_t kMdSideCap = 1024;
inline constexpr uint32_t kMdStagingLevels = 16384;
static_assert(book_event_length(2 * kMdSideCap) == kMdEventBufferBytes);
// A ticker's events: top of book at 0, the option or mark price event at 128.
inline constexpr std::size_t kMdTickerBytes = 320;

// Book event flags of a capped change.
inline constexpr uint8_t kMdFlagBidsCapped = 0x40;
inline constexpr uint8_t kMdFlagAsksCapped = 0x80;

// An option's ticker (type 24, 192 bytes) beside its top-of-book event:
//    0  64  the common market-data head (sequence 0)
//   64   8  mark price          72  8  underlying price   80  8  index price (1e-8)
//   88   8  mark iv             96  8  bid iv            104  8  ask iv (double, fractions)
//  112  40  delta, gamma, vega, theta, rho (double)
//  152   8  interest rate (double)
//  160  32  zero
struct OptionTickerEvent {
  MarketDataHead head;
  int64_t mark;
  int64_t underlying;
  int64_t index;
  double mark_iv;
  double bid_iv;
  double ask_iv;
  double delta;
  double gamma;
  double vega;
  double theta;
  double rho;
  double interest_rate;
  uint8_t reserved[32];
};
static_assert(sizeof(OptionTickerEvent) == 192);
static_assert(offsetof(OptionTickerEvent, mark) == 64);
static_assert(offsetof(OptionTickerEvent, underlying) == 72);
static_assert(offsetof(OptionTickerEvent, index) == 80);
static_assert(offsetof(OptionTickerEvent, mark_iv) == 88);
static_assert(offsetof(OptionTickerEvent, bid_iv) == 96);
static_assert(offsetof(OptionTickerEvent, ask_iv) == 104);
static_assert(offsetof(OptionTickerEvent, delta) == 112);
static_assert(offsetof(OptionTickerEvent, rho) == 144);
static_assert(offsetof(OptionTickerEvent, interest_rate) == 152);
static_assert(offsetof(OptionTickerEvent, reserved) == 160);

enum class MdFrameKind : uint8_t {
  Events = 0,   // events written to the buffer
  Handled = 1,  // understood, nothing to publish
  Malformed = 2,
  UnknownInstrument = 3,
  Overflow = 4,  // a book side beyond kMdStagingLevels
  ErrorReply = 5,
};

enum class MdMessageClass : uint8_t {
  Ignored = 0,
  Notification = 1,
  Reply = 2,
  Heartbeat = 3,
  TestRequest = 4,
};

// The outcome of one frame; the views point into the parser and hold until the next frame.
struct MdFrameResult {
  MdFrameKind kind = MdFrameKind::Handled;
  uint8_t event_type = 0;  // 2 book snapshot, 1 book change, 4 trades, 3 ticker
  uint32_t bytes = 0;
  uint32_t events = 0;
  MdMessageClass message_class = MdMessageClass::Ignored;
  int64_t id = -1;
  std::string_view id_text;
  bool has_error = false;
  int64_t error_code = 0;
  std::string_view error_message;
  std::string_view error_reason;
  uint64_t reserved = 0;
  uint32_t result_count = 0;  // elements of a reply's "result" array
};

struct MdCounters {
  uint64_t frames = 0;
  uint64_t book_snapshots = 0;
  uint64_t book_changes = 0;
  uint64_t tob_events = 0;
  uint64_t option_events = 0;
  uint64_t mark_events = 0;
  uint64_t trades = 0;
  uint64_t replies = 0;  // replies that carry an id
  uint64_t heartbeats = 0;
  uint64_t ignored = 0;
  uint64_t malformed = 0;
  uint64_t unknown_instrument = 0;
  uint64_t overflow = 0;
  uint64_t capped_snapshots = 0;
  uint64_t capped_changes = 0;

  // Book events whose side was cut to kMdSideCap.
  uint64_t level_caps() const noexcept { return capped_snapshots + capped_changes; }
};

// The parser, its staging areas and the session tables; built once per md feed.
struct MdParseState {
  // max_bytes: the largest frame accepted (tests pass a small one).
  MdParseState(const InstrumentIndex* symbols, const InstrumentTable* instruments, uint8_t venue,
               std::size_t max_bytes = kMdParserMaxBytes);

  simdjson::ondemand::parser parser;
  MdCounters counters;
  // Book and ticker notifications in the venue's compact form are read from the text,
  // without the parser; off, every frame goes through it (tests compare the two).
  bool text_path = true;
  uint64_t text_frames = 0;        // frames the text path gave the result of
  std::vector<BookLevel> staging;  // kMdStagingLevels, sized up front
  std::vector<int64_t> scratch;    // prices, for the nearest-level selection
  const InstrumentIndex* symbols;
  const InstrumentTable* instruments;
  uint8_t venue;
  // Instruments the index found for channel names, by a slot of the name's bytes (-1
  // none): checked against the index's own text before it is searched again.
  std::array<int16_t, 64> found_names;
};

// What a channel reader gets from the dispatch.
struct MdParseContext {
  MdCounters* counters = nullptr;
  std::vector<BookLevel>* staging = nullptr;
  std::vector<int64_t>* scratch = nullptr;
  const Instrument* instrument = nullptr;
  uint32_t instrument_id = 0;
  uint8_t venue = 0;
  int64_t wall_ns = 0;
  uint64_t tsc = 0;
  uint8_t* out = nullptr;
  std::size_t capacity = 0;
  const char* text_end = nullptr;  // the frame's end, for readers that scan its text
};

// One md frame: data[0, length) followed by kMdFramePadding readable bytes.
MdFrameResult parse_md_frame(MdParseState& state, std::size_t length, const char* data,
                             int64_t wall_ns, uint64_t tsc, uint8_t* out,
                             std::size_t capacity) noexcept;

// The notification readers, after the dispatch resolved the channel's instrument; each
// takes the notification's "params" and the result template (kind Handled, class
// Notification) and returns it with what the notification gave.
//
// A book notification as one event of type 2 (snapshot) or 1 (change) at ctx.out, which
// holds kMdEventBufferBytes; a smaller buffer gives Overflow.
MdFrameResult parse_book(MdFrameResult result, MdParseContext& ctx,
                         simdjson::ondemand::object& params) noexcept;
// Each trade as a 128-byte type-4 event, back to back, while the buffer has room.
MdFrameResult parse_trades(MdFrameResult result, MdParseContext& ctx,
                           simdjson::ondemand::object& params) noexcept;
// A top-of-book event, and an option (type 24) or mark price (type 29) event beside it;
// the buffer holds kMdTickerBytes, else Overflow.
MdFrameResult parse_ticker(MdParseContext& ctx, simdjson::ondemand::object& params,
                           MdFrameResult result) noexcept;
// A frame without a string "method": its id, and the error or the result's length.
MdFrameResult parse_reply(MdFrameResult result, MdCounters& counters,
                          simdjson::ondemand::object& root) noexcept;

// One book side of [action, price, amount] entries into dest (kMdSideCap levels): the
// count, -1 for a malformed array, -2 beyond kMdStagingLevels. A longer side keeps the
// kMdSideCap nearest the touch in arrival order and sets capped. bids: 1, asks: 0.
// staging and scratch hold kMdStagingLevels (MdParseState sizes them; a smaller one is
// grown once). With the frame's end, a side in the venue's own compact form is read from
// the text; any other goes through the parser.
int parse_book_levels(simdjson::ondemand::value side, BookLevel* dest, int64_t multiplier,
                      std::vector<BookLevel>& staging, std::vector<int64_t>& scratch, int bids,
                      bool& capped, const char* text_end = nullptr) noexcept;

// The template as Malformed with no events, one more malformed counted.
MdFrameResult fail_frame(MdFrameResult result, MdCounters& counters) noexcept;

// A venue amount in contracts: rescale_to_e8 by the instrument's multiplier, whose usual
// whole values (1, 10) divide in 64 bits. whole: multiplier / 1e8 when that is exact, else 0.
inline int64_t md_contracts(int64_t amount, int64_t multiplier, int64_t whole) noexcept {
  if (whole == 1) return amount;
  return whole > 1 ? amount / whole : rescale_to_e8(amount, multiplier);
}
inline int64_t md_whole_multiplier(int64_t multiplier) noexcept {
  return multiplier > 0 && multiplier % kFixedScale == 0 ? multiplier / kFixedScale : 0;
}

// Venue milliseconds as event nanoseconds; false when the product leaves 64 bits.
inline bool md_time_ns(int64_t ms, int64_t& ns) noexcept {
  return !__builtin_mul_overflow(ms, int64_t{1'000'000}, &ns);
}

}  // namespace quovix::venues::deribit
