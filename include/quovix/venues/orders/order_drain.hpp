#pragma once
// How a venue takes the engine's commands: the order ring (or the engine's own batch)
// in batches of up to 64, each record read as an order command, a reconcile request or
// something to skip. Venue thread only; nothing allocates or throws.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "quovix/venues/orders/order_command_view.hpp"
#include "quovix/venues/orders/order_marks.hpp"

namespace quovix::venues {

enum class RingCommand : uint8_t { Skip, Reconcile, Order };

// One record: an order command decoded into out, a reconcile request (type 13, kind 11),
// or a record to skip (a command whose length is not its type's is logged).
inline RingCommand read_ring_command(const uint8_t* message, std::string_view venue,
                                     OrderCommandView& out) noexcept {
  const auto& head = *reinterpret_cast<const CommandHead*>(message);
  if (head.type == kTypeControl) {
    return head.length >= kControlBytes &&
                   message[offsetof(VenueControlCommand, kind)] == kControlReconcile
               ? RingCommand::Reconcile
               : RingCommand::Skip;
  }
  if (head.type != kTypeNewOrder && head.type != kTypeCancelOrder &&
      head.type != kTypeReplaceOrder) {
    return RingCommand::Skip;
  }
  const uint32_t want = head.type == kTypeReplaceOrder ? kReplaceBytes : kNewOrderBytes;
  if (head.length != want) {
    // A replace needs its 192 bytes: a shorter one would be read past its end.
    QUOVIX_LOG_WARN("{}: order command of type {} with length {} dropped", venue, head.type,
                    head.length);
    return RingCommand::Skip;
  }
  return view_order_command(*reinterpret_cast<const OrderCommand*>(message), out)
             ? RingCommand::Order
             : RingCommand::Skip;
}

// Every record of ring, batch by batch: begin(), message(record) for up to batch records,
// end(). A record without a usable length stops the drain (the tail cannot pass it).
template <class Begin, class Message, class End>
void drain_order_ring(MsgRing& ring, std::string_view venue, uint32_t batch, Begin&& begin,
                      Message&& message, End&& end) noexcept {
  while (ring.front() != nullptr) {
    begin();
    uint32_t handled = 0;
    bool stuck = false;
    for (const uint8_t* p = ring.front(); p != nullptr && handled < batch; p = ring.front()) {
      uint32_t len;
      std::memcpy(&len, p, sizeof len);
      if (len < kRingMsgGranule || len % kRingMsgGranule != 0) {
        QUOVIX_LOG_ERROR("{}: order ring record of length {} (type {}); draining stopped", venue,
                         len, p[4]);
        stuck = true;
        break;
      }
      message(p);
      ring.pop();
      ++handled;
    }
    end();
    if (stuck) return;
  }
}

// The engine's batch the same way, up to count or the first null.
template <class Begin, class Message, class End>
void send_command_batches(const OrderCommand* const* commands, uint32_t count, uint32_t batch,
                          Begin&& begin, Message&& message, End&& end) noexcept {
  uint32_t i = 0;
  while (i < count && commands[i] != nullptr) {
    begin();
    for (uint32_t handled = 0; handled < batch && i < count && commands[i] != nullptr;
         ++handled, ++i) {
      message(reinterpret_cast<const uint8_t*>(commands[i]));
    }
    end();
  }
}

// A venue's batch steps, as its drain_commands and send_commands run them.
template <class V>
struct OrderBatchSteps {
  void (V::*begin)() noexcept;
  void (V::*message)(const uint8_t*) noexcept;
  void (V::*end)() noexcept;
};

// drain_commands: nothing without a ring, nor inside a batch (a link handler that runs in a
// batch's flush must not start a second one).
template <class V>
void drain_venue_orders(V* venue, MsgRing* ring, bool in_batch, std::string_view name,
                        uint32_t batch, OrderBatchSteps<V> steps) noexcept {
  if (ring == nullptr || in_batch) return;
  drain_order_ring(
      *ring, name, batch, [&] { (venue->*steps.begin)(); },
      [&](const uint8_t* p) { (venue->*steps.message)(p); }, [&] { (venue->*steps.end)(); });
}

template <class V>
void send_venue_orders(V* venue, const OrderCommand* const* commands, uint32_t count,
                       bool in_batch, uint32_t batch, OrderBatchSteps<V> steps) noexcept {
  if (commands == nullptr || in_batch) return;
  send_command_batches(
      commands, count, batch, [&] { (venue->*steps.begin)(); },
      [&](const uint8_t* p) { (venue->*steps.message)(p); }, [&] { (venue->*steps.end)(); });
}

// The table slot of a record's client order id (offset 64 in every order command), fetched
// while the command is read and admitted: the table outgrows what the caches keep between
// two batches, and its miss would otherwise stall the command's shadow write.
template <class Table>
void prefetch_command_slot(const uint8_t* message, const Table& table) noexcept {
  if (reinterpret_cast<const CommandHead*>(message)->length < kNewOrderBytes) return;
  static_assert(offsetof(NewOrderCommand, client_id) == 64 &&
                offsetof(CancelCommand, client_id) == 64 &&
                offsetof(ReplaceCommand, new_client_id) == 64);
  uint64_t id;
  std::memcpy(&id, message + 64, sizeof id);
  table.prefetch(id);
}

// The times of one batch, read once as it opens: a batch lasts microseconds, and its marks,
// admissions and request timestamps need no finer time than that.
struct OrderBatchTimes {
  int64_t mark_ns = 0;  // the reactor's monotonic clock, the marks' time
  int64_t now_ns = 0;   // the venue's monotonic clock (a test's may be replaced)
  int64_t wall_ms = 0;  // the venue's wall time, read on the batch's first request
  bool wall_read = false;

  // A venue whose marks and limiter read its own clock: one read of it.
  template <class Monotonic>
  void open_single(Monotonic&& monotonic) noexcept {
    mark_ns = monotonic();
    now_ns = mark_ns;
    wall_read = false;
  }
  // A venue whose limiter reads the reactor's clock too: one read.
  void open() noexcept {
    mark_ns = net::Reactor::monotonic_ns();
    now_ns = mark_ns;
    wall_read = false;
  }
  template <class Monotonic>
  void open(Monotonic&& monotonic) noexcept {
    mark_ns = net::Reactor::monotonic_ns();
    now_ns = monotonic();
    wall_read = false;
  }
  template <class Wall>
  int64_t wall(Wall&& read) noexcept {
    if (!wall_read) {
      wall_ms = read();
      wall_read = true;
    }
    return wall_ms;
  }
};

// One record of a batch as an order command into cmd (true), or a reconcile request
// (reconcile() called) or something to skip (counted), false.
template <class Reconcile>
bool ring_order_command(const uint8_t* message, std::string_view venue, uint64_t& skipped,
                        Reconcile&& reconcile, OrderCommandView& cmd) noexcept {
  switch (read_ring_command(message, venue, cmd)) {
    case RingCommand::Reconcile:
      reconcile();
      return false;
    case RingCommand::Skip:
      ++skipped;
      return false;
    case RingCommand::Order:
      break;
  }
  return true;
}

// One record of a batch: a reconcile request calls reconcile(); an order command notes the
// mark of a new or replace request and calls order(cmd, head), or order(cmd, head, now)
// with the mark's monotonic time; anything else is skipped.
template <class Reconcile, class Order>
void take_ring_command(const uint8_t* message, std::string_view venue, OrderMarks& marks,
                       uint64_t& skipped, Reconcile&& reconcile, Order&& order) noexcept {
  OrderCommandView cmd;
  if (!ring_order_command(message, venue, skipped, reconcile, cmd)) return;
  const auto& head = *reinterpret_cast<const CommandHead*>(message);
  if constexpr (std::is_invocable_v<Order&, const OrderCommandView&, const CommandHead&, int64_t>) {
    // An order that takes the time gets the mark's: one clock read a command.
    const int64_t now = net::Reactor::monotonic_ns();
    if (cmd.kind != 1) marks.note_sent(cmd.client_order_id, now);
    order(cmd, head, now);
  } else {
    if (cmd.kind != 1) marks.note_sent(cmd.client_order_id, net::Reactor::monotonic_ns());
    order(cmd, head);
  }
}

// The same at a monotonic time the caller read, for a venue that reads the clock once a
// batch (a batch lasts microseconds; the mark and the admission need no finer time).
template <class Reconcile, class Order>
void take_ring_command_at(const uint8_t* message, std::string_view venue, OrderMarks& marks,
                          uint64_t& skipped, int64_t now, Reconcile&& reconcile,
                          Order&& order) noexcept {
  OrderCommandView cmd;
  if (!ring_order_command(message, venue, skipped, reconcile, cmd)) return;
  if (cmd.kind != 1) marks.note_sent(cmd.client_order_id, now);
  order(cmd, *reinterpret_cast<const CommandHead*>(message), now);
}

}  // namespace quovix::venues
