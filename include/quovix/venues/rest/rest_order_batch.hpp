#pragma once
// The batch glue of a venue that sends each order command as it reads it (one REST request
// a command): batches of up to kLatencyBatchStamps, whose latency samples wait for one TSC
// read at the batch's end. V keeps order_ring_, in_batch_, orders_ (batches,
// skipped_commands), latency_ and marks_, has name(), ask_order_reconcile() and
// send_command(cmd, stamp), and befriends RestOrderBatch<V>. Venue thread only.

#include <cstdint>
#include <string_view>

#include "quovix/core/clock.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/orders/order_drain.hpp"
#include "quovix/venues/orders/order_marks.hpp"
#include "quovix/venues/status/latency_stats.hpp"

namespace quovix::venues {

template <class V>
struct RestOrderBatch {
  // drain_commands: nothing without a ring, nor inside a batch (a link handler that runs in
  // a batch's flush must not start a second one).
  static void drain(V& v) noexcept {
    if (v.order_ring_ == nullptr || v.in_batch_ != 0) return;
    drain_order_ring(
        *v.order_ring_, v.name(), kLatencyBatchStamps, [&] { begin(v); },
        [&](const uint8_t* p) { take(v, p); }, [&] { end(v); });
  }

  static void send(V& v, const OrderCommand* const* commands, uint32_t count) noexcept {
    if (commands == nullptr || v.in_batch_ != 0) return;
    send_command_batches(
        commands, count, kLatencyBatchStamps, [&] { begin(v); },
        [&](const uint8_t* p) { take(v, p); }, [&] { end(v); });
  }

 private:
  static void begin(V& v) noexcept {
    v.in_batch_ = 1;
    ++v.orders_.batches;
    v.latency_.in_batch = true;
    v.latency_.batch_count = 0;
  }

  static void take(V& v, const uint8_t* message) noexcept {
    take_ring_command(
        message, v.name(), v.marks_, v.orders_.skipped_commands, [&v] { v.ask_order_reconcile(); },
        [&v](const OrderCommandView& cmd, const CommandHead& head) {
          v.send_command(cmd, head.origin_stamp);
        });
  }

  static void end(V& v) noexcept {
    // One TSC read closes the batch: every request of it counts as sent at this moment.
    v.latency_.book_batch(order_stamp_tsc());
    v.in_batch_ = 0;
  }
};

// A command refused before it went, onto events (none: not published): a cancel's reject,
// or an order's reject with its mark answered. Whether the ring took it.
inline bool emit_command_refusal(RingWriter* events, VenueId venue, OrderMarks& marks,
                                 const OrderCommandView& cmd, bool cancel, RejectReason code,
                                 std::string_view text) noexcept {
  const InstrumentId instrument{cmd.instrument};
  const ClientOrderId id{cmd.client_order_id};
  if (cancel) {
    return events != nullptr && emit_cancel_reject(*events, venue, instrument, id, code, 0, text);
  }
  marks.answer(cmd.client_order_id);
  return events != nullptr && emit_order_reject(*events, venue, instrument, id, code, 0, text);
}

}  // namespace quovix::venues
