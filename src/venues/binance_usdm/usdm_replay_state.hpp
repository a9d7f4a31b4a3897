#pragma once
// What the USD-M venue's replays and reconcile rounds keep between calls: the reply
// parser with its padded copy of the body, per executions stream the row that keeps
// failing its page, and the two bodies of the open-order round being collected. Venue
// thread only.

#include <cstdint>
#include <string>
#include <vector>

#include <simdjson.h>

#include "quovix/core/buffer.hpp"
#include "venues/binance_common/trade_replay.hpp"
#include "venues/binance_usdm/account_readers.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"
#include "venues/binance_usdm/replay_readers.hpp"

namespace quovix::venues::binance_usdm {

struct BinanceUsdmVenue::ReplayState {
  simdjson::ondemand::parser parser;
  PaddedBuffer body;
  std::vector<binance::UnreadableTrade> unreadable;  // per executions stream
  std::vector<IncomeRecord> income;
  std::vector<ReplayRow> funding_rows;
  // The open-order round: replies in, any failed, the two bodies.
  uint32_t replies = 0;
  bool failed = false;
  std::string open_orders;
  std::string positions;
  std::vector<PositionRiskRow> position_rows;
  std::vector<AccountAssetRow> assets;
};

}  // namespace quovix::venues::binance_usdm
