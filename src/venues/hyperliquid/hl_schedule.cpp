// PLACEHOLDER: replaced entirely by its owner.
#include "hl_guard_side.hpp"

namespace quovix::venues::hyperliquid {
void HyperliquidVenue::GuardSide::on_construct(HyperliquidVenue&) {}
void HyperliquidVenue::stop_scheduled_cancel() noexcept {}
}  // namespace quovix::venues::hyperliquid
