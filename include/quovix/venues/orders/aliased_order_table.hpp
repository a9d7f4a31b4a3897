#pragma once
// A venue's orders that may still be live at the venue, keyed by the engine's client order
// id, beside an index from the id the venue knows an order by (the first id across
// modifies or amends) to the engine's current one. Both hold at most 7,168 of 8,192 slots;
// venue thread only, nothing allocates after construction.
//
// Shadow is the venue's record; KnownId names its member holding the id the venue knows
// the order by (0 when not known).

#include <cstddef>
#include <cstdint>

#include "quovix/venues/tables/id_tables.hpp"

namespace quovix::venues {

template <class Shadow, uint64_t Shadow::*KnownId>
class AliasedOrderTable {
 public:
  using Shadows = FixedKeyTable<Shadow, 13>;
  static constexpr std::size_t kSlots = Shadows::kSlots;
  static constexpr std::size_t kCeiling = Shadows::kCeiling;

  Shadow* find(uint64_t client_order_id) noexcept { return shadows_.find(client_order_id); }
  const Shadow* find(uint64_t client_order_id) const noexcept {
    return shadows_.find(client_order_id);
  }
  void prefetch(uint64_t client_order_id) const noexcept { shadows_.prefetch(client_order_id); }
  // Insert or overwrite; false for a new id while 7,168 are held.
  bool upsert(uint64_t client_order_id, const Shadow& shadow) noexcept {
    return shadows_.put(client_order_id, shadow);
  }
  bool has_room_for(uint64_t client_order_id) const noexcept {
    return shadows_.has_room_for(client_order_id);
  }
  // The shadow alone (a refused modify's new id).
  bool erase(uint64_t client_order_id) noexcept { return shadows_.erase(client_order_id); }
  // The shadow and the index entry of the id the venue knows it by.
  void drop(uint64_t client_order_id) noexcept {
    const Shadow* s = shadows_.find(client_order_id);
    if (s == nullptr) return;
    const uint64_t known = s->*KnownId;
    if (known != 0 && known != client_order_id) (void)venue_ids_.erase(known);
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
  FixedKeyTable<uint64_t, 13> venue_ids_;
};

}  // namespace quovix::venues
