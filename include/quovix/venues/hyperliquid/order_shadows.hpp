#pragma once
// The venue's record of every order it sent and has not yet forgotten: 8,192 slots of open
// addressing keyed by client order id, taking a new id only while fewer than 7,168 are
// live. Order entry inserts, the replies, the private stream and the reconcile update and
// erase. Venue thread only; nothing allocates after construction, locks or throws.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quovix/venues/hash_slots.hpp"
#include "quovix/venues/reconcile_driver.hpp"

namespace quovix::venues::hyperliquid {

struct OrderShadow {
  uint64_t key = 0;  // client order id
  uint32_t instrument = 0;
  uint8_t side = 0;           // 0 buy, 1 sell
  uint8_t order_type = 0;     // 0 limit, 1 market, 2 post-only
  uint8_t time_in_force = 0;  // 0 GTC, 1 IOC, 2 FOK
  uint8_t reduce_only = 0;    // kept for a modify's wire
  uint64_t replaces = 0;      // a modify: the replaced order's client order id
  uint64_t marks_seq = 0;     // the OrderMarks sequence when the order was checked
  uint64_t venue_order_id = 0;  // 0 until the venue names the order's oid
  int64_t sent_ns = 0;          // wall clock
  int64_t quantity = 0;         // 1e-8, as sent
  int64_t filled = 0;           // 1e-8
  uint8_t ack_emitted = 0;
  uint8_t acked = 0;
  uint8_t replaced = 0;
  uint8_t used = 0;
};

class OrderShadowTable {
 public:
  using Hash = HashSlots<13>;
  static constexpr std::size_t kSlots = Hash::kSlots;
  static constexpr std::size_t kCeiling = kOrderTableFull;

  OrderShadowTable() : slots_(std::make_unique<OrderShadow[]>(kSlots)) {}

  OrderShadow* find(uint64_t client_order_id) noexcept {
    const std::size_t at = Hash::find(slots_.get(), client_order_id);
    return at == kSlots ? nullptr : &slots_[at];
  }
  const OrderShadow* find(uint64_t client_order_id) const noexcept {
    const std::size_t at = Hash::find(slots_.get(), client_order_id);
    return at == kSlots ? nullptr : &slots_[at];
  }
  // Insert or overwrite (shadow.key names the slot); null for a new id at the ceiling.
  OrderShadow* put(const OrderShadow& shadow) noexcept {
    const std::size_t at = Hash::place(slots_.get(), shadow.key);
    if (at == kSlots) return nullptr;
    OrderShadow& slot = slots_[at];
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
    for (std::size_t i = 0; i < kSlots; ++i) slots_[i] = OrderShadow{};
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
  std::unique_ptr<OrderShadow[]> slots_;
  std::size_t live_ = 0;
};

}  // namespace quovix::venues::hyperliquid
