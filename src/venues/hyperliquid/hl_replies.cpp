// PLACEHOLDER: replaced entirely by its owner.
#include "hl_reply_side.hpp"

namespace quovix::venues::hyperliquid {
void HyperliquidVenue::ReplySide::on_construct(HyperliquidVenue&) {}
void HyperliquidVenue::on_trade_text(std::string_view, int64_t) noexcept {}
void HyperliquidVenue::on_exchange_reply(const Pending&, const net::HttpResponse&) noexcept {}
}  // namespace quovix::venues::hyperliquid
