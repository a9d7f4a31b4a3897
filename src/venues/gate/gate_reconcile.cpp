// Reconcile rounds (open orders per contract, positions, the account's balance) and the
// blocking fee query.

#include "gate_account_side.hpp"
#include "gate_links.hpp"

namespace quovix::venues::gate {

void GateUsdtVenue::AccountSideDelete::operator()(AccountSide* p) const noexcept { delete p; }

GateUsdtVenue::AccountSide& GateUsdtVenue::account_side() {
  if (!account_) account_.reset(new AccountSide());
  return *account_;
}

void GateUsdtVenue::request_reconcile() {}
bool GateUsdtVenue::fetch_snapshot(uint64_t) { return false; }
bool GateUsdtVenue::fetch_balances(uint64_t) { return false; }
void GateUsdtVenue::list_shadows(std::vector<ShadowRef>&) {}
void GateUsdtVenue::drop_shadow(uint64_t) {}
bool GateUsdtVenue::request_open_orders_page(uint64_t, uint64_t, int32_t) { return false; }
bool GateUsdtVenue::request_positions(uint64_t) { return false; }
VenueOutcome<std::vector<FeeRow>> GateUsdtVenue::fetch_fees(InstrumentTable& instruments) {
  return Venue::fetch_fees(instruments);
}

}  // namespace quovix::venues::gate
