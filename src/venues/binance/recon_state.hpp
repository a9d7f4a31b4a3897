#pragma once
// What the Binance Spot venue's reconcile replies, fills replay and REST cancel-all keep
// between calls: the reply parser with its padded copy of the body, the balances of the
// account reply being read and the per-instrument cancel-all attempts of the current loss
// of the order channel. Venue thread only.

#include <cstdint>
#include <string>
#include <vector>

#include <simdjson.h>

#include "quovix/core/buffer.hpp"
#include "quovix/venues/binance/binance_venue.hpp"

namespace quovix::venues::binance {

inline constexpr uint32_t kCancelAllAttempts = 3;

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
  uint64_t loss = 0;  // losses of the order channel that started a cancel-all
  char request[1536];
};

}  // namespace quovix::venues::binance
