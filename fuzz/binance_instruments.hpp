/*
 * Fills an instrument table and a symbol index in step, so that a venue and symbol looked up in
 * the index lead to the matching table row. Construction registers three pairs through add(); a
 * harness can then hand the index to a decoder and hold the ids it reports against the table.
 */
#pragma once
// A few Binance symbols registered as a session registers them, for the reader harnesses.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"

namespace quovix::fuzz {

inline constexpr uint8_t kBinanceVenue = 1;

struct BinanceInstruments {
  std::unique_ptr<InstrumentTable> table = std::make_unique<InstrumentTable>();
  std::unique_ptr<InstrumentIndex> index = std::make_unique<InstrumentIndex>();

  BinanceInstruments() {
    add("BTCUSDT", "BTC", "USDT");
    add("ETHUSDT", "ETH", "USDT");
    add("ETHBTC", "ETH", "BTC");
  }
  void add(std::string_view symbol, std::string_view base, std::string_view quote) {
    // The old count serves as both row and id, so ids are consecutive and stay below count.
    const uint32_t id = table->count++;
    Instrument& ins = table->instruments[id];
    ins = Instrument{};
    ins.id = id;
    ins.venue = kBinanceVenue;
    std::memcpy(ins.symbol, symbol.data(), symbol.size());
    ins.symbol_len = static_cast<uint8_t>(symbol.size());
    std::memcpy(ins.base, base.data(), base.size());
    ins.base_len = static_cast<uint8_t>(base.size());
    std::memcpy(ins.quote, quote.data(), quote.size());
    ins.quote_len = static_cast<uint8_t>(quote.size());
    (void)index->insert(kBinanceVenue, id, symbol);
  }
};

}  // namespace quovix::fuzz
