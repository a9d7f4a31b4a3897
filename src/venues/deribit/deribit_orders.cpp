// Order entry: the engine's commands, corked per batch on the private connection.
// (Being built: commands are still refused.)

#include <cstdint>
#include <string_view>

#include "deribit_links.hpp"
#include "deribit_order_side.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/order_drain.hpp"

namespace quovix::venues::deribit {
namespace {

constexpr uint32_t kTickOrderBatch = 64;
constexpr std::string_view kTickNoOrderEntry = "order entry not built";

void tick_refuse(RingWriter* events, VenueId venue, std::string_view name,
                 const uint8_t* message) noexcept {
  OrderCommandView cmd;
  if (read_ring_command(message, name, cmd) != RingCommand::Order || events == nullptr) return;
  const InstrumentId instrument{cmd.instrument};
  const ClientOrderId id{cmd.client_order_id};
  if (cmd.kind == 1) {
    (void)emit_cancel_reject(*events, venue, instrument, id, RejectReason::VenueReject, 0,
                             kTickNoOrderEntry);
  } else {
    (void)emit_order_reject(*events, venue, instrument, id, RejectReason::VenueReject, 0,
                            kTickNoOrderEntry);
  }
}

}  // namespace

void DeribitVenue::refuse_commands() noexcept {
  if (order_ring_ == nullptr) return;
  drain_order_ring(
      *order_ring_, config_.name, kTickOrderBatch, [] {},
      [this](const uint8_t* p) { tick_refuse(event_writer_, venue_id_, config_.name, p); }, [] {});
}

void DeribitVenue::drain_commands() { refuse_commands(); }

void DeribitVenue::send_commands(const OrderCommand* const* commands, uint32_t count) {
  if (commands == nullptr) return;
  send_command_batches(
      commands, count, kTickOrderBatch, [] {},
      [this](const uint8_t* p) { tick_refuse(event_writer_, venue_id_, config_.name, p); }, [] {});
}

}  // namespace quovix::venues::deribit
