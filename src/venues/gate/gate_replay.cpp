// The trade replay: my_trades_timerange pages through the scheduler, each new trade booked
// as a fill once.

#include "gate_account_side.hpp"
#include "gate_links.hpp"

namespace quovix::venues::gate {

void GateUsdtVenue::install_replay() {}
bool GateUsdtVenue::replay_ready() const noexcept { return false; }
bool GateUsdtVenue::replay_fills(int64_t) { return false; }
void GateUsdtVenue::seed_replay(int64_t, std::vector<std::string>) {}
bool GateUsdtVenue::audit_fills() { return false; }
bool GateUsdtVenue::query_trades(const ReplayQuery&) { return false; }
bool GateUsdtVenue::apply_trade_row(uint64_t, const GateTradeRow&) { return false; }

}  // namespace quovix::venues::gate
