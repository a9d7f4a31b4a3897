/*
 * Maps a venue and a symbol, ignoring ASCII case, to an instrument number through an
 * open-addressed hash table with linear probing. A slot holds the hash and the number, and the
 * number picks a record that keeps the upper- and lower-case spellings. insert() calls find() to
 * refuse duplicates, and entries leave only all together, through clear().
 */
#include "quovix/core/instrument_index.hpp"

#include <cstring>

#include "quovix/core/text.hpp"

namespace quovix {

// FNV-1a over the upper-cased bytes, so btc and BTC hash alike. The venue is left out and compared
// in find().
uint64_t InstrumentIndex::hash(std::string_view symbol) noexcept {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : symbol) {
    h ^= static_cast<uint8_t>(ascii_upper(c));
    h *= 0x100000001b3ULL;
  }
  return h;
}

int32_t InstrumentIndex::find(uint8_t venue, std::string_view symbol) const noexcept {
  const uint64_t h = hash(symbol);
  std::size_t slot = h & (kSlots - 1);
  for (std::size_t probes = 0; probes < kSlots; ++probes) {
    const Slot& s = slots_[slot];
    // An empty slot ends the probe chain. That holds because no single entry is ever removed,
    // which would leave a gap.
    if (!s.used) return -1;
    if (s.hash == h && s.venue == venue) {
      const Record& r = records_[s.instrument];
      if (r.upper_len == symbol.size()) {
        std::size_t i = 0;
        while (i < symbol.size() && r.upper[i] == ascii_upper(symbol[i])) ++i;
        if (i == symbol.size()) return static_cast<int32_t>(s.instrument);
      }
    }
    // The mask wraps the probe: after slot 1023 comes (1023 + 1) & 1023 = 0.
    slot = (slot + 1) & (kSlots - 1);
  }
  return -1;
}

InstrumentIndex::InsertResult InstrumentIndex::insert(uint8_t venue, uint32_t instrument,
                                                      std::string_view symbol) noexcept {
  // All checks run before the first write, so a refused insert changes nothing.
  if (symbol.empty() || symbol.size() > kMaxSymbolLen) return InsertResult::BadSymbol;
  if (instrument >= kMaxInstruments) return InsertResult::BadIndex;
  if (records_[instrument].used) return InsertResult::IndexInUse;
  if (count_ >= kMaxInstruments) return InsertResult::Full;
  if (find(venue, symbol) >= 0) return InsertResult::Duplicate;

  Record& r = records_[instrument];
  for (std::size_t i = 0; i < symbol.size(); ++i) {
    r.upper[i] = ascii_upper(symbol[i]);
    r.lower[i] = ascii_lower(symbol[i]);
  }
  r.upper_len = r.lower_len = static_cast<uint8_t>(symbol.size());
  r.venue = venue;
  r.used = 1;

  // 256 entries in 1,024 slots: an empty slot always exists.
  const uint64_t h = hash(symbol);
  std::size_t slot = h & (kSlots - 1);
  while (slots_[slot].used) slot = (slot + 1) & (kSlots - 1);
  slots_[slot] = Slot{h, instrument, venue, 1};
  ++count_;
  return InsertResult::Ok;
}

void InstrumentIndex::clear() noexcept {
  std::memset(slots_, 0, sizeof slots_);
  std::memset(records_, 0, sizeof records_);
  count_ = 0;
}

// The view points into the record, so clear() wipes the text under it.
std::string_view InstrumentIndex::upper(uint32_t instrument) const noexcept {
  if (instrument >= kMaxInstruments || !records_[instrument].used) return {};
  return {records_[instrument].upper, records_[instrument].upper_len};
}

std::string_view InstrumentIndex::lower(uint32_t instrument) const noexcept {
  if (instrument >= kMaxInstruments || !records_[instrument].used) return {};
  return {records_[instrument].lower, records_[instrument].lower_len};
}

}  // namespace quovix
