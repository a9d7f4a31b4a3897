// The private connection: its login, the four signed subscriptions, and what its frames
// bring: order events, fills, positions and balance changes.

#include "gate_links.hpp"
#include "gate_private_side.hpp"

namespace quovix::venues::gate {

void GateUsdtVenue::PrivateSideDelete::operator()(PrivateSide* p) const noexcept { delete p; }

GateUsdtVenue::PrivateSide& GateUsdtVenue::private_side() {
  if (!private_) private_.reset(new PrivateSide());
  return *private_;
}

void GateUsdtVenue::on_private_state(uint8_t) noexcept {}
void GateUsdtVenue::on_private_open() noexcept {}
void GateUsdtVenue::on_private_text(std::string_view, int64_t) noexcept {}

}  // namespace quovix::venues::gate
