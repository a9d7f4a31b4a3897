// The order-id index and the booked-trade memory of the Advanced Trade venue.

#include "quovix/venues/coinbase/advanced_shadows.hpp"

#include "quovix/venues/coinbase/reply_helpers.hpp"

namespace quovix::venues::coinbase {

void AdvOrderIds::remember(std::string_view venue_order_id, uint64_t client_order_id) noexcept {
  const uint64_t key = uuid_order_key(venue_order_id);
  if (key == 0 || client_order_id == 0) return;
  if (count_ >= kCeiling) {
    for (std::size_t i = 0; i < kSlots; ++i) slots_[i] = Slot{};
    count_ = 0;
  }
  const std::size_t at = Hash::place(slots_.get(), key);
  if (at == kSlots) return;  // unreachable below the ceiling
  Slot& slot = slots_[at];
  if (slot.used == 0) {
    slot.key = key;
    slot.used = 1;
    ++count_;
  }
  slot.client_order_id = client_order_id;
}

uint64_t AdvOrderIds::find(std::string_view venue_order_id) const noexcept {
  const uint64_t key = uuid_order_key(venue_order_id);
  if (key == 0) return 0;
  const std::size_t at = Hash::find(slots_.get(), key);
  return at == kSlots ? 0 : slots_[at].client_order_id;
}

bool AdvBookedTrades::insert(std::string_view trade_id) {
  if (!ids_.emplace(trade_id).second) return false;
  order_.emplace_back(trade_id);
  if (order_.size() > kMax) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

void AdvBookedTrades::forget(std::string_view trade_id) {
  const auto it = ids_.find(std::string(trade_id));
  if (it == ids_.end()) return;
  ids_.erase(it);
  for (auto o = order_.rbegin(); o != order_.rend(); ++o) {
    if (*o == trade_id) {
      order_.erase(std::next(o).base());
      break;
    }
  }
}

bool AdvBookedTrades::contains(std::string_view trade_id) const {
  return ids_.find(std::string(trade_id)) != ids_.end();
}

}  // namespace quovix::venues::coinbase
