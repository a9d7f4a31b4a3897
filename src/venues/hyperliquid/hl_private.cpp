// PLACEHOLDER: replaced entirely by its owner.
#include "hl_private_side.hpp"

namespace quovix::venues::hyperliquid {
void HyperliquidVenue::PrivateSide::on_construct(HyperliquidVenue&) {}
void HyperliquidVenue::on_private_state(uint8_t) noexcept {}
void HyperliquidVenue::on_private_open() noexcept {}
void HyperliquidVenue::on_private_text(std::string_view, int64_t) noexcept {}
void HyperliquidVenue::subscribe_user_channels() noexcept {}
}  // namespace quovix::venues::hyperliquid
