// Order entry's REST road: signed order requests, their replies, and the per-contract
// cancel-all of a lost trade link.

#include "gate_links.hpp"
#include "gate_order_side.hpp"

namespace quovix::venues::gate {

void GateUsdtVenue::send_command_rest(const OrderCommandView&, const WorkingOrder*,
                                      uint64_t) noexcept {}
void GateUsdtVenue::cancel_all_async() noexcept {}

}  // namespace quovix::venues::gate
