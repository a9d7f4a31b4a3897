// PLACEHOLDER: replaced entirely by its owner.
#include "hl_guard_side.hpp"

namespace quovix::venues::hyperliquid {
bool HyperliquidVenue::cancel_all() { return false; }
void HyperliquidVenue::cancel_all_async() noexcept {}
}  // namespace quovix::venues::hyperliquid
