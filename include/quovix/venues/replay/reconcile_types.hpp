#pragma once
// The records a venue hands the engine when it reconciles: open-order and position rows
// (type 15, the layout of quovix/core/reconcile_record.hpp) and balance rows (type 28,
// the engine's BalanceReportEvent), with the values adapters fill them from.

#include <cstddef>
#include <cstdint>

#include "quovix/core/asset_balances.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/reconcile_record.hpp"

namespace quovix::venues {

// Type 15, 192 bytes (begin, open order, position, end); offsets as in the engine's
// reconcile_record.hpp, which the asserts below hold it to.
struct ReconcileRecord {
  EventHeader header;
  uint8_t zero0[28];
  int64_t wall_ns;
  uint8_t zero1[16];
  uint8_t kind;             // kReconcileStart .. kReconcileEnd
  uint8_t side;             // open order: 1 sell, 0 buy
  uint8_t status;           // open order: 1 open, 2 partially filled
  uint8_t zero2[5];
  uint64_t client_order_id;  // open order; 0 when not one of this system's
  char venue_order_id[40];
  uint8_t venue_order_id_len;
  uint8_t zero3[7];
  int64_t price;             // open order: limit price
  int64_t qty;               // open order: order quantity
  int64_t filled;            // open order: executed quantity
  int64_t position;          // position row
  int64_t entry_price;       // position row; 0 unknown
  uint64_t cutoff;           // begin: the watermark client order id
  uint8_t flags;             // begin: kReconcileCutoffValid, kReconcileExecutionsReplayed
  uint8_t zero4[15];
};
static_assert(sizeof(ReconcileRecord) == kReconcileRecordBytes);
static_assert(offsetof(ReconcileRecord, wall_ns) == 40);
static_assert(offsetof(ReconcileRecord, kind) == kReconcileSubtypeAt);
static_assert(offsetof(ReconcileRecord, side) == 65 && offsetof(ReconcileRecord, status) == 66);
static_assert(offsetof(ReconcileRecord, client_order_id) == kReconcileClientIdAt);
static_assert(offsetof(ReconcileRecord, venue_order_id) == kReconcileVenueIdAt);
static_assert(offsetof(ReconcileRecord, venue_order_id_len) == kReconcileVenueIdLenAt);
static_assert(offsetof(ReconcileRecord, price) == 128 && offsetof(ReconcileRecord, qty) == 136);
static_assert(offsetof(ReconcileRecord, filled) == kReconcileFilledAt);
static_assert(offsetof(ReconcileRecord, position) == kReconcilePositionAt);
static_assert(offsetof(ReconcileRecord, entry_price) == kReconcileEntryAt);
static_assert(offsetof(ReconcileRecord, cutoff) == kReconcileCutoffAt);
static_assert(offsetof(ReconcileRecord, flags) == kReconcileFlagsAt);

// Type 28, 128 bytes: one asset's balances (flags kBalanceRow*).
using BalanceRecord = ::quovix::BalanceReportEvent;

// An adapter's figures for one balance row, in record order.
struct BalanceValues {
  int64_t free = 0;
  int64_t locked = 0;
  int64_t total = 0;
  int64_t equity = 0;
  int64_t maintenance = 0;
  int64_t extra = 0;
  bool has_extra = false;
};

// One live order shadow of an adapter: its client order id and the OrderMarks sequence
// of the request that placed it.
struct ShadowRef {
  uint64_t client_order_id = 0;
  uint64_t sequence = 0;
};

}  // namespace quovix::venues
