#pragma once
// Instruments, padded frames and little-endian field readers for the Binance stream and
// reply tests.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"

namespace quovix::venues::binance::test {

// A frame as a WebSocket receive buffer holds it: 64 readable bytes behind the text.
struct Padded {
  std::string bytes;
  std::size_t len;
  explicit Padded(std::string_view text) : bytes(text), len(text.size()) { bytes.append(64, '\0'); }
  const char* data() const noexcept { return bytes.data(); }
};

template <class T>
T at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

inline std::string_view text_at(const uint8_t* p, std::size_t offset, std::size_t len_offset) {
  return {reinterpret_cast<const char*>(p + offset), p[len_offset]};
}

// Instruments of a session: add() appends one to the table and, for its lookup venue,
// to the symbol index.
struct Instruments {
  std::unique_ptr<InstrumentTable> table = std::make_unique<InstrumentTable>();
  std::unique_ptr<InstrumentIndex> index = std::make_unique<InstrumentIndex>();

  uint32_t add(uint8_t venue, std::string_view symbol, std::string_view base,
               std::string_view quote, uint8_t lookup_venue = 255) {
    const uint32_t id = table->count++;
    Instrument& ins = table->instruments[id];
    ins = Instrument{};
    ins.id = id;
    ins.venue = venue;
    std::memcpy(ins.symbol, symbol.data(), symbol.size());
    ins.symbol_len = static_cast<uint8_t>(symbol.size());
    std::memcpy(ins.base, base.data(), base.size());
    ins.base_len = static_cast<uint8_t>(base.size());
    std::memcpy(ins.quote, quote.data(), quote.size());
    ins.quote_len = static_cast<uint8_t>(quote.size());
    (void)index->insert(lookup_venue == 255 ? venue : lookup_venue, id, symbol);
    return id;
  }
};

}  // namespace quovix::venues::binance::test
