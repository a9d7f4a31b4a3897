#pragma once
// Hyperliquid market-data messages: the subscription writer of every Hyperliquid WebSocket
// connection and the md connection's frame reader. parse_md_frame reads an l2Book, bbo or
// trades frame in the venue's compact form straight from its text, and any other frame (or
// one that leaves that form) with simdjson On-Demand in place over the receive buffer's
// kFramePadding bytes; both give the same answer. The parser's path finds "channel", hands
// "data" to its channel's reader or classifies the control frame, and then checks that the
// rest of the frame is whole JSON: a frame cut short is malformed and publishes nothing.
//
// The readers write ring events back to back into the context's buffer:
//   l2Book  one book event, type 2, flags 4 (the levels replace the book): 24, 72 and 80
//           "time" (ms), 32 "time" x 1e6, 88 0; bids ("levels" entry 0) then asks
//           (entry 1) in the frame's order; 1,024 levels a side at most
//   bbo     one type-3 event: 24 "time" (ms, 0 without), 32 its ns, 64 bid px, 72 bid sz,
//           80 ask px, 88 ask sz (a null side stays 0)
//   trades  a type-4 event per trade of a known coin: 24 and 80 "tid", 32 "time" x 1e6,
//           64 px, 72 sz, 88 side (0 "B", 1 "A")
// Every event carries the receive wall clock at 40 and time-stamp counter at 48; 56..59
// stay 0 for the handler's decode ticks; every byte without a field is 0. Prices and sizes
// are 1e-8 fixed point: px with parse_decimal, sz with parse_decimal_rounded.
//
// Venue thread only, one frame at a time. Nothing here logs, throws, locks or (once the
// decoder is built, for frames up to kMdParserPreparedBytes) allocates: every outcome is a
// status and a counter.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/book_event.hpp"
#include "quovix/net/byte_buffer.hpp"
#include "venues/hyperliquid/decode_records.hpp"

namespace quovix::venues::hyperliquid {

// Readable bytes the receive buffer keeps behind every frame.
inline constexpr std::size_t kFramePadding = net::ByteBuffer::kPadding;
static_assert(kFramePadding >= simdjson::SIMDJSON_PADDING);
// The parser is prepared for frames this large; a larger one grows it once, up to the
// library's own limit (kMdFrameMaxBytes), beyond which a frame is malformed.
inline constexpr std::size_t kMdParserPreparedBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMdFrameMaxBytes = simdjson::SIMDJSON_MAXSIZE_BYTES;
inline constexpr std::size_t kMdParserDepth = 1024;

// parse_levels beside a count.
inline constexpr int kLevelsMalformed = -1;
inline constexpr int kLevelsTooMany = -2;  // beyond kMaxSideLevels
inline constexpr int kLevelsNoRoom = -3;   // beyond the room given

// The md connection's parser, coin lookup and counters, built once.
struct MdFrameDecoder {
  // max_bytes: the largest frame accepted (tests pass a small one).
  MdFrameDecoder(const InstrumentIndex* instruments, uint8_t venue, std::string_view dex,
                 std::size_t max_bytes = kMdFrameMaxBytes);

  simdjson::ondemand::parser parser;
  HyperliquidDecodeStats stats;
  CoinLookup lookup;
  // Off, every frame goes to the parser (the tests and the fuzzer compare the two paths).
  bool text_path = true;
};

// One md frame: text[0, length) followed by kFramePadding readable bytes; out is 8-byte
// aligned and holds capacity bytes (kEventBufferBytes on the connection).
HyperliquidDecodeResult parse_md_frame(MdFrameDecoder& decoder, std::size_t length,
                                       const char* text, int64_t recv_wall_ns, uint64_t recv_tsc,
                                       uint8_t* out, std::size_t capacity) noexcept;

// The channel readers over the frame's "data"; dflt (carrying the channel) comes back with
// what the data gave.
HyperliquidDecodeResult parse_l2_book(HyperliquidDecodeContext& ctx,
                                      simdjson::ondemand::object& data,
                                      HyperliquidDecodeResult dflt) noexcept;
HyperliquidDecodeResult parse_bbo(HyperliquidDecodeContext& ctx, simdjson::ondemand::object& data,
                                  HyperliquidDecodeResult dflt) noexcept;
HyperliquidDecodeResult parse_trades(HyperliquidDecodeContext& ctx, simdjson::ondemand::array& data,
                                     HyperliquidDecodeResult dflt) noexcept;

// One side, [{"px":..,"sz":..}, ...], into out (room levels): the count, or one of the
// kLevels codes.
int parse_levels(simdjson::ondemand::value levels, BookLevel* out, uint32_t room) noexcept;
// One {"px":"..","sz":".."} level (other members skipped); false when it is not one.
bool parse_level(simdjson::ondemand::value level, BookLevel& out) noexcept;

// {"method":"subscribe","subscription":{"type":TYPE,"KEY":"VALUE"}} ("unsubscribe" when
// subscribe is false), every text quoted and escaped, no blanks: its length, or 0 when it
// does not fit in out.
std::size_t write_subscription(bool subscribe, std::string_view type, std::string_view key,
                               std::string_view value, char (&out)[256]) noexcept;

}  // namespace quovix::venues::hyperliquid
