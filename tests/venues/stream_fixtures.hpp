#pragma once
// Instruments, padded frames, little-endian field readers and JSON object builders for
// the venues' stream and reply tests.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"

namespace quovix::venues::test {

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

// A JSON object from members in order; an override with an empty value leaves the member
// out, a new key is appended. Values are raw JSON.
using JsonMembers = std::vector<std::pair<std::string, std::string>>;

inline std::string json_object(JsonMembers base, const JsonMembers& overrides) {
  for (const auto& [key, value] : overrides) {
    auto it = std::find_if(base.begin(), base.end(), [&](const auto& m) { return m.first == key; });
    if (it != base.end()) {
      it->second = value;
    } else {
      base.emplace_back(key, value);
    }
  }
  std::string out = "{";
  for (const auto& [key, value] : base) {
    if (value.empty()) continue;
    if (out.size() > 1) out += ',';
    out += '"' + key + "\":" + value;
  }
  return out + "}";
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

}  // namespace quovix::venues::test
