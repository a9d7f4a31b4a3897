#pragma once
// Venue symbol -> instrument index, for the venue parsers. Filled once before the venue
// threads start, then only read (concurrently, without locks). Lookups ignore ASCII case.

#include <cstdint>
#include <string_view>

namespace quovix {

class InstrumentIndex {
 public:
  static constexpr std::size_t kSlots = 1024;
  static constexpr std::size_t kMaxInstruments = 256;
  static constexpr std::size_t kMaxSymbolLen = 20;

  enum class InsertResult : uint8_t {
    Ok,
    BadSymbol,   // empty or longer than 20 characters
    BadIndex,    // instrument index 256 or above
    IndexInUse,  // that instrument index already has a symbol
    Full,        // 256 entries already
    Duplicate,   // the venue already has this symbol (ignoring case)
  };

  // Instrument index of the venue's symbol, or -1.
  int32_t find(uint8_t venue, std::string_view symbol) const noexcept;

  InsertResult insert(uint8_t venue, uint32_t instrument, std::string_view symbol) noexcept;
  void clear() noexcept;

  std::size_t size() const noexcept { return count_; }
  // The stored symbol of an instrument, upper- or lower-cased; empty when unused.
  std::string_view upper(uint32_t instrument) const noexcept;
  std::string_view lower(uint32_t instrument) const noexcept;

  // FNV-1a 64 over the upper-cased bytes.
  static uint64_t hash(std::string_view symbol) noexcept;

 private:
  struct Slot {
    uint64_t hash;
    uint32_t instrument;
    uint8_t venue;
    uint8_t used;
  };
  struct Record {
    char upper[kMaxSymbolLen];
    uint8_t upper_len;
    char lower[kMaxSymbolLen];
    uint8_t lower_len;
    uint8_t venue;
    uint8_t used;
  };
  static_assert(sizeof(Slot) == 16);

  Slot slots_[kSlots] = {};
  Record records_[kMaxInstruments] = {};
  std::size_t count_ = 0;
};

}  // namespace quovix
