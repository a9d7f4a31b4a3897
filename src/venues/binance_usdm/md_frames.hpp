#pragma once
// Binance USD-M public market-data frames to engine events: a depth update becomes a book
// update record (type 1, with "pu" as the previous update id), a book ticker a best bid
// and offer event (type 3), an aggregate trade a trade event (type 4) and a mark price a
// mark-price event (type 29, quovix/core/market_events.hpp), written into the caller's
// 64-byte aligned buffer of kMdOutputBytes. Combined-stream frames take their kind from
// the stream name, raw ones from "e". One MdParser per venue, on its network thread:
// nothing here allocates once the parser's buffers exist (unless a frame is larger than
// any before), locks, throws or logs; every outcome is a result and a counter.
//
// Depth sides are read, cut and counted as on Spot (binance/md_frames.hpp).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quovix/venues/binance_common/md_frames.hpp"

namespace quovix::venues::binance_usdm {

using binance::kMdIgnored;
using binance::kMdMalformed;
using binance::kMdOk;
using binance::kMdOutputBytes;
using binance::kMdParserInitialBytes;
using binance::kMdTooManyLevels;
using binance::kMdUnknownSymbol;
using binance::MdContext;
using binance::MdParseResult;
using binance::MdParseStats;

// The kind byte of a parsed frame.
inline constexpr uint8_t kMdKindDepth = 1;
inline constexpr uint8_t kMdKindBookTicker = 3;
inline constexpr uint8_t kMdKindTrade = 4;
inline constexpr uint8_t kMdKindMarkPrice = 5;

inline constexpr int64_t kDefaultFundingIntervalNs = 28'800'000'000'000;  // 8 h
inline constexpr std::size_t kFundingSlots = 256;

// What the mark-price reader knows of one instrument's funding: the interval, seeded by
// the adapter from the reference data and then learnt from the spacing of funding times,
// and the last next-funding time seen ("T", ms).
struct FundingSlot {
  int64_t interval_ns = kDefaultFundingIntervalNs;
  int64_t next_funding_ms = 0;
};
static_assert(sizeof(FundingSlot) == 16);

// Spot's parser state plus the funding table, which lives as long as the venue: learnt
// intervals survive reconnects.
struct MdParser : binance::MdParser {
  MdParser(const InstrumentIndex& symbols, uint8_t venue,
           std::size_t json_bytes = kMdParserInitialBytes)
      : binance::MdParser(symbols, venue, json_bytes) {}

  FundingSlot funding[kFundingSlots];
};

// One text frame with 64 readable bytes behind it; capacity is the output's size.
MdParseResult dispatch_md_frame(MdParser& parser, std::size_t len, const char* text,
                                int64_t receive_ns, uint64_t receive_tsc, uint8_t* out,
                                std::size_t capacity) noexcept;

MdParseResult parse_depth_update(MdContext& ctx, simdjson::ondemand::object& msg) noexcept;
MdParseResult parse_book_ticker(MdContext& ctx, simdjson::ondemand::object& msg) noexcept;
MdParseResult parse_agg_trade(MdContext& ctx, simdjson::ondemand::object& msg) noexcept;
MdParseResult parse_mark_price(MdContext& ctx, FundingSlot (&funding)[kFundingSlots],
                               simdjson::ondemand::object& msg) noexcept;

// prefix + "?streams=" + per instrument in order and per suffix in order the lower-case
// symbol and the suffix, joined by "/".
std::string stream_path(std::string_view prefix, const InstrumentIndex& symbols,
                        std::span<const uint32_t> instruments,
                        std::span<const std::string_view> suffixes);

}  // namespace quovix::venues::binance_usdm
