// PLACEHOLDER: replaced entirely by its owner.
#include "hl_account_side.hpp"

namespace quovix::venues::hyperliquid {
void HyperliquidVenue::AccountSide::on_construct(HyperliquidVenue&) {}
void HyperliquidVenue::request_reconcile() {}
bool HyperliquidVenue::fetch_snapshot(uint64_t) { return false; }
bool HyperliquidVenue::fetch_balances(uint64_t) { return false; }
void HyperliquidVenue::list_shadows(std::vector<ShadowRef>&) {}
void HyperliquidVenue::drop_shadow(uint64_t) {}
}  // namespace quovix::venues::hyperliquid
