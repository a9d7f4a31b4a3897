#pragma once
// The result word and counters of a Binance market-data parser, shared by the spot frame
// readers and the USD-M ones.

#include <cstdint>

namespace quovix::venues::binance {

enum : uint8_t {
  kMdOk = 0,
  kMdIgnored = 1,  // a message this connection does not use
  kMdMalformed = 2,
  kMdUnknownSymbol = 3,
  kMdTooManyLevels = 4,
};

struct MdParseResult {
  uint8_t status = kMdOk;
  uint8_t event_type = 0;  // 1, 3 or 4 (5, a USD-M mark price) with kMdOk, else 0
  uint32_t length = 0;     // bytes written into the output, 0 unless kMdOk
};

// Plain counters: one network thread writes them.
struct MdParseStats {
  uint64_t frames = 0;
  uint64_t depth_updates = 0;
  uint64_t book_tickers = 0;
  uint64_t trades = 0;
  uint64_t mark_prices = 0;               // USD-M
  uint64_t funding_interval_changes = 0;  // USD-M
  uint64_t ignored = 0;
  uint64_t malformed = 0;
  uint64_t unknown_symbols = 0;
  uint64_t too_many_levels = 0;
  uint64_t capped_updates = 0;
};
static_assert(sizeof(MdParseStats) == 11 * 8);

// A message turned out malformed: counted, and the result's status becomes 2 (its other
// bytes pass through).
inline MdParseResult count_parse_error(MdParseStats& stats, MdParseResult result) noexcept {
  ++stats.malformed;
  result.status = kMdMalformed;
  return result;
}

}  // namespace quovix::venues::binance
