// The engine's commands while order entry is not built: the venue never has its private
// side, so each command is refused as admission refuses it without one, a dry run first
// (cancels too), then the missing key. A reconcile request finds the driver disabled.

#include <cstdint>
#include <string_view>

#include "quovix/core/reasons.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/lighter/lighter_venue.hpp"
#include "quovix/venues/order_command_view.hpp"
#include "quovix/venues/order_drain.hpp"
#include "quovix/venues/venue_events.hpp"

namespace quovix::venues::lighter {
namespace {

constexpr uint32_t kLoBatch = 64;

}  // namespace

void LighterVenue::refuse_message(const uint8_t* message) noexcept {
  OrderCommandView cmd;
  switch (read_ring_command(message, config_.name, cmd)) {
    case RingCommand::Skip:
      return;
    case RingCommand::Reconcile:
      reconcile_.request(kReconcileOrdinary);
      return;
    case RingCommand::Order:
      break;
  }
  const bool cancel = cmd.kind == 1;
  const RejectReason reason =
      config_.dry_run ? RejectReason::VenueKilled : RejectReason::VenueReject;
  const std::string_view text = config_.dry_run ? "dry-run: orders disabled" : "no API key";
  bool published = false;
  if (event_writer_ != nullptr) {
    published = cancel ? emit_cancel_reject(*event_writer_, venue_id_, InstrumentId{cmd.instrument},
                                            ClientOrderId{cmd.client_order_id}, reason, 0, text)
                       : emit_order_reject(*event_writer_, venue_id_, InstrumentId{cmd.instrument},
                                           ClientOrderId{cmd.client_order_id}, reason, 0, text);
  }
  if (published) {
    ++orders_refused_;
    return;
  }
  ++events_dropped_;
  QUOVIX_LOG_ERROR("{}: order event of type {} not published", config_.name, cancel ? 8 : 6);
}

void LighterVenue::drain_commands() {
  if (order_ring_ == nullptr) return;
  drain_order_ring(
      *order_ring_, config_.name, kLoBatch, [] {}, [this](const uint8_t* p) { refuse_message(p); },
      [] {});
}

void LighterVenue::send_commands(const OrderCommand* const* commands, uint32_t count) {
  send_command_batches(
      commands, count, kLoBatch, [] {}, [this](const uint8_t* p) { refuse_message(p); }, [] {});
}

}  // namespace quovix::venues::lighter
