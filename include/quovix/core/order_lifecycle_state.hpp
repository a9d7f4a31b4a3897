#pragma once
// The engine's state of the order lifecycle beyond the order table: per-instrument quote
// presence, the ack sweep's scratch list and the counters of what follows an order update.
// Engine thread only; fixed arrays, nothing allocates.

#include <cstdint>

#include "quovix/core/order_types.hpp"

namespace quovix {

inline constexpr uint32_t kPresenceInstruments = 256;  // instrument ids 0..255

// How long an instrument has been watched since its first order, and how much of that it
// had working orders on both sides or on one: the status's presence ratios.
struct QuotePresence {
  int64_t observed_ns = 0;   // time since the first order went working
  int64_t both_sides_ns = 0; // ... with working orders on both sides
  int64_t one_side_ns = 0;   // ... on one side only
  uint32_t buys = 0;         // working orders on the buy side
  uint32_t sells = 0;        // ... and on the sell side
  int64_t last_ns = 0;       // time of the last update
  bool started = false;

  // Brings the times up to now under the side counts held since the last update.
  void advance(int64_t now) noexcept {
    if (!started) {
      started = true;
      last_ns = now;
      return;
    }
    if (now <= last_ns) return;
    const int64_t elapsed = now - last_ns;
    last_ns = now;
    observed_ns += elapsed;
    if (buys > 0 && sells > 0) {
      both_sides_ns += elapsed;
    } else if (buys > 0 || sells > 0) {
      one_side_ns += elapsed;
    }
  }
  // One order of side (0 buy) started (true) or stopped working; never below 0.
  void count(uint8_t side, bool started_working) noexcept {
    uint32_t& n = side == 0 ? buys : sells;
    if (started_working) {
      ++n;
    } else if (n > 0) {
      --n;
    }
  }
};

// Venue snapshots (reconcile), engine thread only.
struct ReconcileCutoff {
  uint64_t cutoff = 0;
  uint8_t valid = 0;
};
struct ReconcileStats {
  uint64_t starts = 0;
  uint64_t order_rows = 0;
  uint64_t unknown_rows = 0;      // rows of orders the engine does not hold live
  uint64_t position_rows = 0;
  uint64_t ends = 0;
  uint64_t unlisted_closed = 0;   // live orders the snapshot no longer listed
  uint64_t requoted = 0;          // instruments whose pulled quotes came back at the end
  uint64_t requote_dropped = 0;   // ... whose wish was dropped instead
  uint64_t replayed_records = 0;  // venue-replayed records on the store ring
  uint64_t malformed = 0;         // shorter than a record, or an unknown subtype
};

struct LifecycleState {
  uint64_t ack_sweeps = 0;            // ack-timeout sweeps run
  uint64_t status_fills = 0;          // fills learned from an order status or a snapshot
  uint64_t vanished_orders = 0;       // left the venue with quantity working, unexplained
  uint64_t unknown_live_orders = 0;   // orders the venue has and the engine does not
  uint64_t unknown_live_unroutable = 0;  // ... left uncancelled: no venue route, no id
  uint64_t reconcile_requests = 0;    // venues asked to reconcile after cancel rejects
  uint64_t outcome_open = 0;          // cancels whose "unknown order" may mean filled
  // The running reconcile's venue replayed its executions before the snapshot: an order
  // that vanished then was cancelled, not filled unseen.
  uint8_t executions_replayed = 0;
  QuotePresence presence[kPresenceInstruments] = {};
  uint32_t sweep_slots[kOrderSlots] = {};  // the ack sweep's overdue slots
};

}  // namespace quovix
