#pragma once
// Binance Spot market-data frames to fixed-point records: a depth update becomes a book
// update record (type 1, the layout of quovix/core/book_event.hpp), a book ticker a best
// bid and offer event (type 3) and a trade a trade event (type 4, both in
// quovix/core/market_events.hpp), written into the caller's 64-byte aligned buffer of
// kMdOutputBytes. Raw and combined ("stream" + "data") frames alike. One MdParser per
// market-data connection, on its network thread only: nothing here allocates once the
// parser's buffers exist (unless a frame is larger than any before), locks, throws or
// logs; every outcome is a result and a counter.
//
// A side keeps at most kMaxLevelsPerSide levels: past that the ones nearest the touch are
// kept in message order (flag 64 bids cut, 128 asks cut); more than kMaxLevelsParsed
// levels on a side refuse the update (status 4).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/book_event.hpp"
#include "quovix/venues/binance_common/md_parse_result.hpp"
#include "quovix/venues/events/md_event_head.hpp"

namespace quovix {
class InstrumentIndex;
}

namespace quovix::venues::binance {

inline constexpr std::size_t kMaxLevelsPerSide = 1024;
inline constexpr std::size_t kMaxLevelsParsed = 16384;
// The depth head and both sides at their cap, a multiple of 64.
inline constexpr std::size_t kMdOutputBytes =
    kBookEventHeadBytes + 2 * kMaxLevelsPerSide * sizeof(BookLevel) + 32;
static_assert(kMdOutputBytes == 32896 && kMdOutputBytes % 64 == 0);
inline constexpr std::size_t kMdParserInitialBytes = std::size_t{4} << 20;

inline constexpr uint8_t kSideAsks = venues::kLevelSideAsks;
inline constexpr uint8_t kSideBids = venues::kLevelSideBids;

// Where a side's levels go once it passes kMaxLevelsPerSide, with the scratch prices of
// the cut: the framework's, allocated once with the parser at kMaxLevelsParsed levels.
using venues::SmallVector;
static_assert(venues::kSmallVectorLevels == kMaxLevelsParsed);

struct MdParser {
  MdParser(const InstrumentIndex& symbols, uint8_t venue,
           std::size_t json_bytes = kMdParserInitialBytes);

  simdjson::ondemand::parser json;
  SmallVector overflow;
  const InstrumentIndex* symbols;
  uint8_t venue;
  MdParseStats stats;
};

// What the message readers write with.
struct MdContext {
  MdParseStats& stats;
  const InstrumentIndex& symbols;
  uint8_t* out;  // kMdOutputBytes
  uint8_t venue;
  int64_t receive_ns;
  uint64_t receive_tsc;
  SmallVector& overflow;
  const char* text_end;  // the frame's end: levels are read straight from the text before it
  // Level arrays of a depth update read from the text: [at, end) each; null when not.
  const char* bids_at = nullptr;
  const char* bids_end = nullptr;
  const char* asks_at = nullptr;
  const char* asks_end = nullptr;
};

// The root object of a frame with 64 readable bytes behind it; false when the text is not
// one object or the parser cannot index it. The document is read lazily from there.
bool frame_root(simdjson::ondemand::parser& parser, std::size_t len, const char* text,
                simdjson::ondemand::document& doc, simdjson::ondemand::object& root) noexcept;

// One text frame with 64 readable bytes behind it; capacity is the output's size.
MdParseResult dispatch_md_frame(MdParser& parser, std::size_t len, const char* text,
                                int64_t receive_ns, uint64_t receive_tsc, uint8_t* out,
                                std::size_t capacity) noexcept;

MdParseResult parse_depth_update(MdContext& ctx, simdjson::ondemand::object& msg) noexcept;
// The depth reader of both Binance venues: the exchange time from time_key ("E" on spot,
// "T" on USD-M) and, with with_prev, the previous final update id from "pu" (USD-M).
MdParseResult parse_depth_message(MdContext& ctx, simdjson::ondemand::object& msg,
                                  std::string_view time_key, bool with_prev) noexcept;
// With a time_key (USD-M's "T") that integer is required and becomes the exchange time.
MdParseResult parse_book_ticker(MdContext& ctx, simdjson::ondemand::object& msg,
                                std::string_view time_key = {}) noexcept;
MdParseResult parse_trade(MdContext& ctx, simdjson::ondemand::object& msg) noexcept;

// One [[price, qty], ...] array into out (kMaxLevelsPerSide slots): the count written,
// -1 for a malformed array, -2 past kMaxLevelsParsed levels. capped is set when the side
// was cut, left alone otherwise. text_end, the end of the document's text, lets the common
// shape be read from the text directly (null: through the parser only).
int32_t parse_levels(simdjson::ondemand::value& levels, BookLevel* out, SmallVector& overflow,
                     uint8_t side, bool& capped, const char* text_end = nullptr) noexcept;

// Combined-stream names appended to out: for each instrument in order and each suffix in
// order, the lower-case symbol and the suffix, joined by "/".
void append_stream_names(std::string& out, const InstrumentIndex& symbols,
                         std::span<const uint32_t> instruments,
                         std::span<const std::string_view> suffixes);

}  // namespace quovix::venues::binance
