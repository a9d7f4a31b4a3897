// Order commands before order entry exists: each is answered at once, so that the engine
// never waits on an order this venue cannot send.

#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/okx/okx_venue.hpp"
#include "quovix/venues/order_drain.hpp"

namespace quovix::venues::okx {
namespace {

constexpr std::string_view kOrdersNotBuilt = "order entry not built";
constexpr uint32_t kOrdersBatch = 64;
constexpr uint8_t kOrdersCancelKind = 1;

}  // namespace

void OkxVenue::refuse_command(const OrderCommandView& cmd) noexcept {
  if (event_writer_ == nullptr) return;
  const InstrumentId instrument{cmd.instrument};
  const ClientOrderId id{cmd.client_order_id};
  if (cmd.kind == kOrdersCancelKind) {
    (void)emit_cancel_reject(*event_writer_, venue_id_, instrument, id, RejectReason::VenueReject,
                             0, kOrdersNotBuilt);
  } else {
    (void)emit_order_reject(*event_writer_, venue_id_, instrument, id, RejectReason::VenueReject, 0,
                            kOrdersNotBuilt);
  }
}

void OkxVenue::order_message(const uint8_t* message) noexcept {
  OrderCommandView cmd;
  if (read_ring_command(message, config_.name, cmd) == RingCommand::Order) refuse_command(cmd);
}

void OkxVenue::drain_commands() {
  if (order_ring_ == nullptr) return;
  drain_order_ring(
      *order_ring_, config_.name, kOrdersBatch, [] {},
      [this](const uint8_t* m) { order_message(m); }, [] {});
}

void OkxVenue::send_commands(const OrderCommand* const* commands, uint32_t count) {
  send_command_batches(
      commands, count, kOrdersBatch, [] {}, [this](const uint8_t* m) { order_message(m); }, [] {});
}

}  // namespace quovix::venues::okx
