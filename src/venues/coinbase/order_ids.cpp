// The venue-order-id index both Coinbase venues keep.

#include "venues/coinbase/order_ids.hpp"

#include "venues/coinbase/reply_helpers.hpp"

namespace quovix::venues::coinbase {

void OrderIdIndex::remember(std::string_view venue_order_id, uint64_t client_order_id) noexcept {
  const uint64_t key = uuid_key(venue_order_id);
  if (key == 0 || client_order_id == 0) return;
  // The count is tested before the key is looked up, so at 7,168 entries even replacing a held id
  // empties the table first. Dropped ids then find as 0 until remembered again.
  if (count_ >= kCeiling) {
    for (std::size_t i = 0; i < kSlots; ++i) slots_[i] = Slot{};
    count_ = 0;
  }
  const std::size_t at = Hash::place(slots_.get(), key);
  if (at == kSlots) return;  // unreachable below the ceiling
  Slot& slot = slots_[at];
  // A free slot takes the key and is counted once; a slot already in use keeps both.
  if (slot.used == 0) {
    slot.key = key;
    slot.used = 1;
    ++count_;
  }
  slot.client_order_id = client_order_id;
}

uint64_t OrderIdIndex::find(std::string_view venue_order_id) const noexcept {
  const uint64_t key = uuid_key(venue_order_id);
  if (key == 0) return 0;
  const std::size_t at = Hash::find(slots_.get(), key);
  return at == kSlots ? 0 : slots_[at].client_order_id;
}

}  // namespace quovix::venues::coinbase
