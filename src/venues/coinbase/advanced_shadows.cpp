// The booked-trade memory of the Advanced Trade venue.

#include "venues/coinbase/advanced_shadows.hpp"

namespace quovix::venues::coinbase {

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
