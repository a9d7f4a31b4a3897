#pragma once
// Fixed-size open-addressing tables of the venues: Fibonacci hashing, linear probing with
// wrap-around and backward-shift deletion, so no tombstones build up. The helpers work
// over any slot type with a uint64_t `key` and a uint8_t `used` member; occupancy is
// `used` alone, whatever a free slot's key holds. Nothing allocates, locks or throws (one
// venue thread owns a table).

#include <cstddef>
#include <cstdint>

namespace quovix::venues {

template <unsigned Bits>
struct HashSlots {
  static_assert(Bits > 0 && Bits < 32);
  static constexpr std::size_t kSlots = std::size_t{1} << Bits;
  static constexpr std::size_t kMask = kSlots - 1;

  static constexpr std::size_t home(uint64_t key) noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - Bits));
  }
  static constexpr std::size_t next(std::size_t i) noexcept { return (i + 1) & kMask; }

  // Index of the used slot holding key, or kSlots.
  template <class Slot>
  static std::size_t find(const Slot* slots, uint64_t key) noexcept {
    std::size_t i = home(key);
    for (std::size_t n = 0; n < kSlots && slots[i].used != 0; ++n, i = next(i)) {
      if (slots[i].key == key) return i;
    }
    return kSlots;
  }

  // Where key is, or else the free slot an insert of it takes; kSlots when every slot is
  // used by other keys.
  template <class Slot>
  static std::size_t place(const Slot* slots, uint64_t key) noexcept {
    std::size_t i = home(key);
    for (std::size_t n = 0; n < kSlots; ++n, i = next(i)) {
      if (slots[i].used == 0 || slots[i].key == key) return i;
    }
    return kSlots;
  }

  // Frees slot hole and pulls later members of its cluster back so that every key stays
  // reachable from its home without crossing a free slot. The last hole becomes empty.
  template <class Slot>
  static void erase_at(Slot* slots, std::size_t hole, const Slot& empty = Slot{}) noexcept {
    std::size_t j = next(hole);
    while (slots[j].used != 0 && j != hole) {
      const std::size_t h = home(slots[j].key);
      const bool stays = j > hole ? (h > hole && h <= j) : (h > hole || h <= j);
      if (!stays) {
        slots[hole] = slots[j];
        hole = j;
      }
      j = next(j);
    }
    slots[hole] = empty;
  }

  // Removes key when present; true when it was.
  template <class Slot>
  static bool erase(Slot* slots, uint64_t key, const Slot& empty = Slot{}) noexcept {
    const std::size_t i = find(slots, key);
    if (i == kSlots) return false;
    erase_at(slots, i, empty);
    return true;
  }
};

}  // namespace quovix::venues
