#pragma once
// OKX market-data pushes that are not order books, into 128-byte events at the start of
// the event buffer: "bbo-tbt" into one top of book (type 3, BboEvent), "trades" into one
// trade event per element (type 4, TradeEvent), "mark-price", "funding-rate",
// "open-interest" and "index-tickers" into type-29 events (MarkPriceEvent); all in
// quovix/core/market_events.hpp. Called by parse_md_frame once the instrument is known.

#include <cstdint>
#include <span>
#include <string_view>

#include <simdjson.h>

#include "quovix/venues/okx/md_frames.hpp"

namespace quovix::venues::okx {

inline constexpr uint8_t kModeMarkPrice = 0;
inline constexpr uint8_t kModeFunding = 1;
inline constexpr uint8_t kModeOpenInterest = 2;

// Each returns kMdEvents (kind 3, 4 or 5, bytes 128 x events), kMdNothing or kMdMalformed.
MdParseResult parse_bbo(const MdParseContext& ctx, simdjson::ondemand::value& data,
                        MdParseResult dflt) noexcept;
// Events that do not fit the buffer are dropped, counted once as an overflow.
MdParseResult parse_trades(const MdParseContext& ctx, simdjson::ondemand::value& data,
                           MdParseResult dflt) noexcept;
MdParseResult parse_mark_funding_oi(const MdParseContext& ctx, uint8_t mode,
                                    simdjson::ondemand::value& data, MdParseResult dflt) noexcept;
// One event per index-list entry named inst_id (ASCII case ignored).
MdParseResult parse_index_tickers(const MdParseContext& ctx, std::string_view inst_id,
                                  std::span<const IndexInstrument> index_list,
                                  simdjson::ondemand::value& data, MdParseResult dflt) noexcept;

}  // namespace quovix::venues::okx
