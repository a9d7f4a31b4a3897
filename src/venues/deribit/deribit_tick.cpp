// The tick of every second (the books' watchdog and held resubscriptions, the reconcile
// driver, the status block, the recorders, the next tick), and the engine's commands while
// order entry is not built: each one is answered at once, nothing reaches the venue.

#include <cstdint>
#include <string_view>
#include <vector>

#include "deribit_links.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/deribit/deribit_md_feed.hpp"
#include "quovix/venues/order_drain.hpp"

namespace quovix::venues::deribit {
namespace {

constexpr int64_t kTickPeriodNs = 1'000'000'000;
constexpr uint32_t kTickOrderBatch = 64;
constexpr std::string_view kTickNoOrderEntry = "order entry not built";

// One record of the ring or the engine's batch: a new order or a replace gets a reject, a
// cancel a refused cancel; a reconcile request and anything else are passed over.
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

void DeribitVenue::arm_tick() noexcept {
  // The venue's own clock, so that a test's clock drives the tick as it drives the rest.
  arm_venue_timer(reactor_, tick_timer_, alive_, config_.name, kTickPeriodNs,
                  [this](int64_t) { tick(monotonic_ns()); });
}

void DeribitVenue::tick(int64_t now) {
  if (connected_ == 0) return;
  if (md_ != nullptr) md_->tick(now);
  reconcile_.tick(now);
  publish_status();
  if (links_) {
    for (WireRecorder& r : links_->recorders) {
      if (r.is_open()) r.flush();
    }
  }
  arm_tick();
}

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

// Reconcile, the kill switch and the account queries come with order entry.
void DeribitVenue::request_reconcile() {}

bool DeribitVenue::cancel_all() { return false; }

bool DeribitVenue::fetch_snapshot(uint64_t /*round*/) { return false; }

bool DeribitVenue::fetch_balances(uint64_t /*round*/) { return false; }

bool DeribitVenue::audit_fills() { return false; }

void DeribitVenue::list_shadows(std::vector<ShadowRef>& out) {
  for (std::size_t i = 0; i < kOrderTableSlots; ++i) {
    const OrderShadow& s = orders_.slot(i);
    if (s.used != 0) out.push_back(ShadowRef{s.key, s.mark_sequence});
  }
}

void DeribitVenue::drop_shadow(uint64_t client_order_id) {
  drop_order(orders_, labels_, client_order_id);
}

}  // namespace quovix::venues::deribit
