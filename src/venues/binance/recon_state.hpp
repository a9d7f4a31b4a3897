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

namespace quovix::venues::binance {

inline constexpr uint32_t kCancelAllAttempts = 3;

// The first unreadable row of a fills replay stream's last failed myTrades page, and how
// many times that page has failed because of it.
struct UnreadableTrade {
  int64_t from_id = 0;  // the page: its query's from id and window start
  int64_t window_start = 0;
  int64_t trade_id = 0;
  bool qty = false;  // the field that cannot be read: qty, else price
  uint32_t failures = 0;
};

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
  // One instrument of the subscribed list during a loss of the order channel.
  struct CancelSlot {
    uint32_t attempts = 0;
    bool retry_due = false;  // failed; queued again at the next tick
    bool done = false;       // succeeded or gave up
  };

  simdjson::ondemand::parser parser;
  PaddedBuffer body;
  std::vector<Balance> balances;
  std::vector<CancelSlot> cancels;
  std::vector<UnreadableTrade> unreadable;  // per fills replay stream
  uint64_t loss = 0;  // losses of the order channel that started a cancel-all
  char request[1536];
};

}  // namespace quovix::venues::binance
