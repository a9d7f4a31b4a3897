#pragma once
// The USD-M venue's orders that may still be live at the venue, keyed by the engine's
// client order id, beside an index from the id the venue knows an order by (the first id
// across modifies) to the engine's current one. Both hold at most 7,168 of 8,192 slots;
// venue thread only, nothing allocates after construction.

#include <cstddef>
#include <cstdint>

#include "quovix/venues/binance/id_tables.hpp"
#include "quovix/venues/binance_usdm/order_shadow.hpp"

namespace quovix::venues::binance_usdm {

class UsdmOrderTable {
 public:
  using Shadows = binance::FixedKeyTable<OrderShadow, 13>;
  static constexpr std::size_t kSlots = Shadows::kSlots;
  static constexpr std::size_t kCeiling = Shadows::kCeiling;

  OrderShadow* find(uint64_t client_order_id) noexcept { return shadows_.find(client_order_id); }
  const OrderShadow* find(uint64_t client_order_id) const noexcept {
    return shadows_.find(client_order_id);
  }
  // Insert or overwrite; false for a new id while 7,168 are held.
  bool upsert(uint64_t client_order_id, const OrderShadow& shadow) noexcept {
    return shadows_.put(client_order_id, shadow);
  }
  bool has_room_for(uint64_t client_order_id) const noexcept {
    return shadows_.has_room_for(client_order_id);
  }
  // The shadow alone (a refused modify's new id).
  bool erase(uint64_t client_order_id) noexcept { return shadows_.erase(client_order_id); }
  // The shadow and the index entry of the id the venue knows it by.
  void drop(uint64_t client_order_id) noexcept {
    const OrderShadow* s = shadows_.find(client_order_id);
    if (s == nullptr) return;
    if (s->venue_client_id != 0 && s->venue_client_id != client_order_id) {
      (void)venue_ids_.erase(s->venue_client_id);
    }
    (void)shadows_.erase(client_order_id);
  }
  // The engine's current id of an order the venue names by venue_client_id: the index's
  // entry, else the id itself.
  uint64_t current_id(uint64_t venue_client_id) const noexcept {
    const uint64_t* now = venue_ids_.find(venue_client_id);
    return now == nullptr ? venue_client_id : *now;
  }
  // False for a new venue id while 7,168 are held.
  bool index(uint64_t venue_client_id, uint64_t client_order_id) noexcept {
    return venue_ids_.put(venue_client_id, client_order_id);
  }
  std::size_t size() const noexcept { return shadows_.size(); }
  std::size_t index_size() const noexcept { return venue_ids_.size(); }
  // (client order id, shadow) in slot order.
  template <class F>
  void for_each(F&& f) const {
    shadows_.for_each(f);
  }
  void clear() noexcept {
    shadows_.clear();
    venue_ids_.clear();
  }

 private:
  Shadows shadows_;
  binance::FixedKeyTable<uint64_t, 13> venue_ids_;
};

// One instrument's positions as fills add them up and as the venue last reported them.
struct UsdmPosition {
  int64_t fills = 0;        // 1e-8
  int64_t venue = 0;        // 1e-8
  int64_t entry_price = 0;  // 1e-8
  int64_t changed_ns = 0;   // monotonic
  uint8_t seen = 0;         // a venue position was recorded
  uint8_t check_pending = 0;
};

inline constexpr std::size_t kUsdmPositions = 256;

}  // namespace quovix::venues::binance_usdm
