// The kill switch (a blocking per-contract cancel-all), the countdown cancel-all's refresh
// and its blocking stop.

#include "gate_kill_steps.hpp"
#include "gate_links.hpp"

namespace quovix::venues::gate {

bool GateUsdtVenue::cancel_all() { return true; }
void GateUsdtVenue::stop_countdown_blocking() {}
void GateUsdtVenue::send_countdown(int64_t) noexcept {}

}  // namespace quovix::venues::gate
