#pragma once
// Lighter market-data frames to engine events. One WebSocket carries the order books
// ("order_book:<market>": snapshot on "subscribed/order_book", deltas after), the best bid
// and ask ("ticker:<market>"), the trades ("trade:<market>", "trades" and
// "liquidation_trades" alike), the venue's "error" replies and control frames ("pong",
// "connected", "subscribed/..."). read_md_frame reads one frame in place (kMdFramePadding
// readable bytes behind it): the compact form the venue writes straight from the text,
// anything else with simdjson On-Demand; both give the same answer. Events are written
// back to back at the start of the caller's buffer and nothing of a bad frame is handed
// on: the buffer may hold half a frame then, the result says none.
//
// Events (header: length, type, version 1, venue, flags, instrument; 40 receive wall ns,
// 48 receive TSC; 56..59 are left 0 for the handler's decode ticks; unnamed bytes 0):
//   1 update, 2 snapshot (flags 4)  24 "nonce", 32 the book's "last_updated_at" x 1000
//        when above 0, else the message time, 64 bid count, 68 ask count, 72 first id
//        (snapshot "nonce", update "begin_nonce" + 1), 80 "nonce", 88 previous id
//        (snapshot 0, update "begin_nonce"), 96 the bids then the asks {price, size} in
//        the order received; length 96 + 16 x levels rounded up to 64
//   3 ticker  128: 32 message time, 64 bid {price, size}, 80 ask {price, size}; a null
//        or absent side is 0
//   4 trade   128 each, at most kMdMaxTrades: 24 "trade_id", 32 "timestamp" x 1e6, 64
//        price, 72 size, 80 "trade_id", 88 side (1 when "is_maker_ask" is false)
// The message time is "last_updated_at" x 1000 when above 0, else "timestamp" x 1e6 when
// above 0, else 0. Prices with parse_decimal, sizes with parse_decimal_rounded.
//
// Venue network thread only, one frame at a time. Nothing here logs, throws, locks or
// allocates once the reader is built: frames longer than its parser was prepared for are
// malformed.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "quovix/core/book_event.hpp"
#include "quovix/net/byte_buffer.hpp"

namespace quovix::venues::lighter {

// A side's levels an event holds; more make the book resync.
inline constexpr uint32_t kMdSideLevels = 1024;
// The event buffer: a book event of 1,024 levels a side, or kMdMaxTrades trade events.
inline constexpr std::size_t kMdEventBytes = book_event_length(2 * kMdSideLevels);
static_assert(kMdEventBytes == 32896);
inline constexpr uint32_t kMdMaxTrades = kMdEventBytes / 128;
static_assert(kMdMaxTrades == 257);
// Where the asks are read to until they are moved behind the bids.
inline constexpr std::size_t kMdAskOffset = kBookEventHeadBytes + kMdSideLevels * 16;
inline constexpr std::size_t kMdParserBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMdParserDepth = 1024;
inline constexpr std::size_t kMdFramePadding = net::ByteBuffer::kPadding;
static_assert(kMdFramePadding >= simdjson::SIMDJSON_PADDING);
inline constexpr uint32_t kMdNoInstrument = 4294967295u;
inline constexpr uint32_t kMdNoMarket = 4294967295u;

enum class MdOutcome : uint8_t {
  Events = 0,         // event_count events in event_bytes bytes
  Nothing = 1,        // a control frame, a frame without payload, or subscription-time trades
  Malformed = 2,      // nothing of it is handed on
  VenueError = 3,     // an "error" member: message holds its "message"
  TooManyLevels = 4,  // a book side over kMdSideLevels; instrument as the channel names it
  Unmapped = 5,       // a book or ticker of a market without an instrument
};

enum class MdPayload : uint8_t { None = 0, Book = 1, Ticker = 2, Trades = 3 };

struct MdFrame {
  MdOutcome outcome = MdOutcome::Nothing;
  MdPayload payload = MdPayload::None;
  uint32_t event_count = 0;
  uint32_t event_bytes = 0;
  // Of the channel (book, ticker, too many levels); kMdNoMarket / kMdNoInstrument when
  // none.
  uint32_t market = kMdNoMarket;
  uint32_t instrument = kMdNoInstrument;
  // Trades past kMdMaxTrades, not handed on.
  uint32_t trades_cut = 0;
  // VenueError only: a view into the frame or the parser, valid until the next frame.
  std::string_view message;
};

// Only incremented; each frame counts one outcome and, for events, its kind.
struct MdReaderCounters {
  uint64_t frames = 0;
  uint64_t snapshots = 0;
  uint64_t updates = 0;
  uint64_t tickers = 0;
  uint64_t trade_frames = 0;
  uint64_t trades = 0;
  uint64_t trades_cut = 0;
  uint64_t trades_unmapped = 0;
  uint64_t nothing = 0;
  uint64_t malformed = 0;
  uint64_t venue_errors = 0;
  uint64_t too_many_levels = 0;
  uint64_t unmapped = 0;
  uint64_t text_pass = 0;  // frames the text pass read whole
};

// The reader's state, one per md connection. market_instruments maps a market index to
// its instrument id (negative for none); it is the venue's and outlives the reader.
struct MdReader {
  // Throws std::bad_alloc when the parser cannot be prepared.
  MdReader(const std::vector<int32_t>& market_instruments, uint8_t venue,
           std::size_t parser_bytes = kMdParserBytes);

  // The instrument of a market index, kMdNoInstrument without one.
  uint32_t instrument_of(uint64_t market) const noexcept;

  simdjson::ondemand::parser parser;
  const std::vector<int32_t>* markets;
  uint8_t venue;
  std::size_t max_bytes;
  MdReaderCounters counters;
  // false reads every frame with the parser (tests and the fuzzer compare the two).
  bool text_path = true;
};

// One frame: text[0, length) followed by kMdFramePadding readable bytes. buffer is 8-byte
// aligned and holds capacity bytes; with less than kMdEventBytes every frame is malformed.
MdFrame read_md_frame(MdReader& reader, std::size_t length, const char* text, int64_t wall_ns,
                      uint64_t tsc, uint8_t* buffer, std::size_t capacity) noexcept;

// The market index after the last ':' of a channel name; kMdNoMarket when there is no ':',
// nothing or anything but digits after it, or a value past 32 bits.
uint32_t channel_market(std::string_view channel) noexcept;

// {"type":"<type>","channel":"<channel>/<market>"} into out: its length, 0 when it does
// not fit. type and channel are written as given (the callers' own names).
inline constexpr std::size_t kMdSubscriptionBytes = 96;
std::size_t write_md_subscription(std::string_view type, std::string_view channel, uint32_t market,
                                  char (&out)[kMdSubscriptionBytes]) noexcept;

}  // namespace quovix::venues::lighter
