// The trade connection: its login, its link states, and every order reply.

#include "gate_links.hpp"
#include "gate_trade_side.hpp"

namespace quovix::venues::gate {

void GateUsdtVenue::TradeSideDelete::operator()(TradeSide* p) const noexcept { delete p; }

GateUsdtVenue::TradeSide& GateUsdtVenue::trade_side() {
  if (!trade_) trade_.reset(new TradeSide());
  return *trade_;
}

void GateUsdtVenue::on_trade_state(uint8_t) noexcept {}
void GateUsdtVenue::on_trade_text(std::string_view, int64_t) noexcept {}
void GateUsdtVenue::handle_order_reply(char, uint64_t, const GateTradeReply&) noexcept {}

}  // namespace quovix::venues::gate
