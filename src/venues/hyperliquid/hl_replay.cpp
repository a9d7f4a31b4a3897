// PLACEHOLDER: replaced entirely by its owner.
#include "hl_account_side.hpp"

namespace quovix::venues::hyperliquid {
bool HyperliquidVenue::replay_fills(int64_t) { return false; }
void HyperliquidVenue::seed_replay(int64_t, std::vector<std::string>) {}
bool HyperliquidVenue::audit_fills() { return false; }
}  // namespace quovix::venues::hyperliquid
