#pragma once
// Fixed-size tables over the venues' HashSlots (Fibonacci hashing,
// linear probing, backward-shift deletion); nothing allocates after construction, locks or
// throws (one venue thread owns a table).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "quovix/venues/tables/hash_slots.hpp"

namespace quovix::venues {

// A fixed map of 2^Bits slots that takes a new key only while fewer than seven eighths of
// them are used, so a probe always ends at a free slot. Value is copied in and out.
template <class Value, unsigned Bits>
class FixedKeyTable {
 public:
  using Hash = HashSlots<Bits>;
  static constexpr std::size_t kSlots = Hash::kSlots;
  static constexpr std::size_t kCeiling = kSlots / 8 * 7;

  struct Slot {
    uint64_t key = 0;
    uint8_t used = 0;
    Value value{};
  };

  FixedKeyTable() : slots_(std::make_unique<Slot[]>(kSlots)) {}

  Value* find(uint64_t key) noexcept {
    const std::size_t at = Hash::find(slots_.get(), key);
    return at == kSlots ? nullptr : &slots_[at].value;
  }
  const Value* find(uint64_t key) const noexcept {
    const std::size_t at = Hash::find(slots_.get(), key);
    return at == kSlots ? nullptr : &slots_[at].value;
  }
  // Insert or overwrite; false for a new key at the ceiling.
  bool put(uint64_t key, const Value& value) noexcept {
    std::size_t i = Hash::home(key);
    for (std::size_t n = 0; n < kSlots && slots_[i].used != 0; ++n, i = Hash::next(i)) {
      if (slots_[i].key == key) {
        slots_[i].value = value;
        return true;
      }
    }
    if (count_ >= kCeiling || slots_[i].used != 0) return false;
    slots_[i].key = key;
    slots_[i].used = 1;
    slots_[i].value = value;
    ++count_;
    return true;
  }
  // Starts loading key's home slot, for a find or put soon after.
  void prefetch(uint64_t key) const noexcept {
    const Slot* s = &slots_[Hash::home(key)];
    __builtin_prefetch(s, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(s) + sizeof(Slot) - 1, 1);
  }
  // False when a put of key would be refused.
  bool has_room_for(uint64_t key) const noexcept {
    return count_ < kCeiling || Hash::find(slots_.get(), key) != kSlots;
  }
  bool erase(uint64_t key) noexcept {
    if (!Hash::erase(slots_.get(), key)) return false;
    --count_;
    return true;
  }
  void clear() noexcept {
    for (std::size_t i = 0; i < kSlots; ++i) slots_[i] = Slot{};
    count_ = 0;
  }
  std::size_t size() const noexcept { return count_; }
  // Used slots in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (slots_[i].used != 0) f(slots_[i].key, slots_[i].value);
    }
  }

 private:
  std::unique_ptr<Slot[]> slots_;
  std::size_t count_ = 0;
};

// Venue order id -> client order id for the latest 8,192 keys put, in 16,384 slots; the
// insertion ring forgets the oldest key by itself.
class BoundedIdMap {
 public:
  using Hash = HashSlots<14>;
  static constexpr std::size_t kSlots = Hash::kSlots;
  static constexpr std::size_t kKeep = 8192;
  static constexpr std::size_t kFillCeiling = kSlots / 8 * 7;

  struct Slot {
    uint64_t key = 0;    // venue order id
    uint64_t value = 0;  // client order id
    uint8_t used = 0;
  };

  BoundedIdMap()
      : slots_(std::make_unique<Slot[]>(kSlots)), ring_(std::make_unique<uint64_t[]>(kKeep)) {}

  // Insert or overwrite; an overwrite keeps the key's place in the ring.
  void put(uint64_t key, uint64_t value) noexcept {
    const std::size_t at = Hash::find(slots_.get(), key);
    if (at != kSlots) {
      slots_[at].value = value;
      return;
    }
    if (tail_ - head_ == kKeep) {
      const uint64_t old = ring_[head_ % kKeep];
      ++head_;
      if (Hash::erase(slots_.get(), old)) --live_;
    }
    ring_[tail_ % kKeep] = key;
    ++tail_;
    std::size_t i = Hash::home(key);
    for (std::size_t n = 0; n < kSlots && slots_[i].used != 0; ++n, i = Hash::next(i)) {
      if (slots_[i].key == key) return;
    }
    if (live_ >= kFillCeiling || slots_[i].used != 0) return;
    slots_[i] = Slot{key, value, 1};
    ++live_;
  }

  std::optional<uint64_t> find(uint64_t key) const noexcept {
    const std::size_t at = Hash::find(slots_.get(), key);
    if (at == kSlots) return std::nullopt;
    return slots_[at].value;
  }

  std::size_t live() const noexcept { return live_; }
  uint64_t head() const noexcept { return head_; }
  uint64_t tail() const noexcept { return tail_; }
  const Slot* slots() const noexcept { return slots_.get(); }

 private:
  std::unique_ptr<Slot[]> slots_;
  std::size_t live_ = 0;
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
  std::unique_ptr<uint64_t[]> ring_;
};

}  // namespace quovix::venues
