#pragma once
// Gate USDT futures market-data frames: the frame dispatch of the md connection and the
// readers of its four channels. parse_md_frame reads a book or trades update in the
// venue's compact form straight from its text, and any other frame (or one that leaves
// that form) with the parser: simdjson On-Demand in place over the receive buffer's
// kFramePadding bytes. The parser's path reads "time_ms", "channel" and
// "event", hands an "update" or "all" frame to its channel's reader and any other to
// classify_envelope, and checks that the rest of the frame is whole JSON: a frame cut
// short is malformed and publishes nothing.
//
// The readers write ring events back to back into the context's buffer:
//   futures.obu          one book event, type 2 (flags 4, first id = last id = "u") for a
//                        full snapshot, type 1 (first id "U", last id "u") for an update;
//                        bids first, then asks, sizes as magnitudes; 1,024 levels a side
//   futures.book_ticker  one type-3 event: 24 "u", 64 bid px, 72 bid qty, 80 ask px,
//                        88 ask qty (an empty side stays 0); bytes 96..127 not written
//   futures.trades       a type-4 event per trade: 24 and 80 trade id, 64 price, 72 qty,
//                        88 side (1: the venue's size was negative); 89..127 not written
//   futures.tickers      a type-29 event per contract with a mark price, an index price
//                        or a finite funding rate (flags 1, 2, 4 at 112); 113..127 not
//                        written
// Every event carries the receive wall clock at 40 and time-stamp counter at 48; 56..59
// stay 0 for the handler's decode ticks. Quantities are contracts, as the venue sends them.
//
// Venue thread only, one frame at a time. Nothing here logs, throws, locks or (once the
// decoder is built) allocates: every outcome is a status and a counter.

#include <cstddef>
#include <cstdint>

#include <simdjson.h>

#include "quovix/core/book_event.hpp"
#include "venues/gate/decode_records.hpp"

namespace quovix::venues::gate {

inline constexpr uint32_t kMaxSideLevels = 1024;
static_assert(book_event_length(2 * kMaxSideLevels) == kEventBufferBytes);
static_assert(kEventBufferBytes % 128 == 0 && kEventBufferBytes / 128 == 257);

// parse_book_levels beside a count.
inline constexpr int kLevelsMalformed = -1;
inline constexpr int kLevelsTooMany = -2;  // beyond kMaxSideLevels
inline constexpr int kLevelsNoRoom = -3;   // beyond the room given

// Per instrument index, filled from the contract list: the funding interval (ns) and the
// next funding time (ms) a ticker falls back on.
struct FundingTables {
  int64_t interval_ns[256] = {};
  int64_t next_ms[256] = {};
};

// The md connection's parser and counters, built once.
struct MdFrameDecoder {
  // max_bytes: the largest frame accepted (tests pass a small one).
  MdFrameDecoder(const InstrumentIndex* instruments, uint8_t venue,
                 std::size_t max_bytes = kMdFrameMaxBytes);

  simdjson::ondemand::parser parser;
  GateFeedStats stats;
  // Off, every frame goes to the parser (the tests compare the two paths).
  bool text_path = true;
  const InstrumentIndex* instruments;
  uint8_t venue;
};

// One md frame: text[0, length) followed by kFramePadding readable bytes; out is 8-byte
// aligned and holds capacity bytes (kEventBufferBytes on the connection).
GateDecodeResult parse_md_frame(MdFrameDecoder& decoder, const FundingTables& funding,
                                std::size_t length, const char* text, int64_t recv_wall_ns,
                                int64_t recv_tsc, uint8_t* out, std::size_t capacity) noexcept;

// The channel readers, over the frame object (its "result" is looked up); dflt comes back
// with what the frame gave.
GateDecodeResult parse_obu(GateDecodeContext& ctx, simdjson::ondemand::object& frame,
                           GateDecodeResult dflt) noexcept;
GateDecodeResult parse_book_ticker(GateDecodeContext& ctx, simdjson::ondemand::object& frame,
                                   GateDecodeResult dflt) noexcept;
GateDecodeResult parse_trades(GateDecodeContext& ctx, simdjson::ondemand::object& frame,
                              GateDecodeResult dflt) noexcept;
GateDecodeResult parse_tickers(GateDecodeContext& ctx, simdjson::ondemand::object& frame,
                               const FundingTables& funding, GateDecodeResult dflt) noexcept;

// One [[price text, size], ...] array into out (room levels): the count, or one of the
// kLevels codes. Further elements of a level are skipped.
int parse_book_levels(simdjson::ondemand::value levels, BookLevel* out, uint32_t room) noexcept;

}  // namespace quovix::venues::gate
