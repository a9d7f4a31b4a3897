// The order table as the reconcile driver sees it.

#include "venues/binance_usdm/binance_usdm_venue.hpp"

namespace quovix::venues::binance_usdm {

void BinanceUsdmVenue::list_shadows(std::vector<ShadowRef>& out) {
  orders_.for_each([&out](uint64_t id, const OrderShadow& s) { out.push_back({id, s.mark_seq}); });
}

void BinanceUsdmVenue::drop_shadow(uint64_t client_order_id) { orders_.drop(client_order_id); }

bool BinanceUsdmVenue::erase_shadow(uint64_t client_order_id) noexcept {
  return orders_.erase(client_order_id);
}

}  // namespace quovix::venues::binance_usdm
