#pragma once
// What the Binance Spot venue's reconcile replies, fills replay and REST cancel-all keep
// between calls: the reply parser with its padded copy of the body, the balances of the
// account reply being read, the per-instrument cancel-all attempts of the current loss
// of the order channel and, per fills replay stream, the row that keeps failing its page.
// Venue thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "quovix/core/buffer.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/orders/cancel_all_retries.hpp"
#include "venues/binance_common/trade_replay.hpp"

namespace quovix::venues::binance {

// The WebSocket API ids of the reconcile requests: the prefix, then the round, so that a
// late reply of a round given up cannot answer a later one.
inline constexpr std::string_view kReconOpenOrdersId = "oo-";
inline constexpr std::string_view kReconBalancesId = "bal-";

struct BinanceVenue::ReconState {
  struct Balance {
    std::string asset;
    int64_t free = 0;
    int64_t locked = 0;
  };
  simdjson::ondemand::parser parser;
  PaddedBuffer body;
  std::vector<Balance> balances;
  CancelAllRetries cancels;  // by position in the subscribed list
  std::vector<UnreadableTrade> unreadable;  // per fills replay stream
  char request[1536];
};

}  // namespace quovix::venues::binance
