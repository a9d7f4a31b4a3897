#pragma once
// A venue's record of every order it sent and has not yet forgotten: 8,192 slots of open
// addressing keyed by client order id, taking a new id only while fewer than 7,168 are
// live. Shadow is the venue's own record with a key (the client order id) and a used flag.
// Venue thread only; nothing allocates after construction, locks or throws.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/tables/hash_slots.hpp"

namespace quovix::venues {

template <class Shadow>
class ShadowTable {
 public:
  using Hash = HashSlots<13>;
  static constexpr std::size_t kSlots = Hash::kSlots;
  static constexpr std::size_t kCeiling = kOrderTableFull;

  ShadowTable() : slots_(std::make_unique<Shadow[]>(kSlots)) {}

  Shadow* find(uint64_t client_order_id) noexcept {
    const std::size_t at = Hash::find(slots_.get(), client_order_id);
    return at == kSlots ? nullptr : &slots_[at];
  }
  const Shadow* find(uint64_t client_order_id) const noexcept {
    const std::size_t at = Hash::find(slots_.get(), client_order_id);
    return at == kSlots ? nullptr : &slots_[at];
  }
  // Starts loading the home slot of client_order_id, for a find or put soon after.
  void prefetch(uint64_t client_order_id) const noexcept {
    const Shadow* s = &slots_[Hash::home(client_order_id)];
    __builtin_prefetch(s, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(s) + sizeof(Shadow) - 1, 1);
  }
  // Insert, or overwrite the live shadow of the same id (shadow.key names the slot); null
  // for a new id once the table holds kCeiling.
  Shadow* put(const Shadow& shadow) noexcept {
    const std::size_t at = Hash::place(slots_.get(), shadow.key);
    if (at == kSlots) return nullptr;
    Shadow& slot = slots_[at];
    if (slot.used == 0) {
      if (live_ >= kCeiling) return nullptr;
      ++live_;
    }
    slot = shadow;
    slot.used = 1;
    return &slot;
  }
  bool erase(uint64_t client_order_id) noexcept {
    if (!Hash::erase(slots_.get(), client_order_id)) return false;
    --live_;
    return true;
  }
  void clear() noexcept {
    for (std::size_t i = 0; i < kSlots; ++i) slots_[i] = Shadow{};
    live_ = 0;
  }
  std::size_t size() const noexcept { return live_; }
  // Live shadows in slot order; f may not insert or erase.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (slots_[i].used != 0) f(slots_[i]);
    }
  }

 private:
  std::unique_ptr<Shadow[]> slots_;
  std::size_t live_ = 0;
};

}  // namespace quovix::venues
