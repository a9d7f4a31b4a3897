// PLACEHOLDER: replaced entirely by its owner.
#include "hl_reply_side.hpp"

namespace quovix::venues::hyperliquid {
void HyperliquidVenue::on_venue_error(uint8_t, std::string_view) noexcept {}
void HyperliquidVenue::refresh_rate_limit() noexcept {}
}  // namespace quovix::venues::hyperliquid
