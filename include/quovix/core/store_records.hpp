#pragma once
// The order record (kind 2) and fill record (kind 1) of the store ring, and their writers.
// The engine writes an order record for every changed order view and a fill record for
// every fill it books; the store thread turns them into rows. Engine thread only; the
// writers build the record on the stack and hand it to the StoreSink, which stamps the
// sequence and session id. Bytes not listed are zero.
//
// Order record, 192 bytes (the replaced-id record has the same layout):
//     0  4  length, 192              4  1  kind, 2             5  1  version, 1
//     6  1  venue                    7  1  flags: replaced-id record 8; order record 10
//                                          for outcome 4, else 8 when closed, else 0
//     8  4  instrument              12  1  state before       13  1  outcome (0 in the
//                                                                      replaced-id record)
//    14  1  replaced: 1 in the replaced-id record
//    16  8  store sequence          24  8  engine time        32  8  engine time (again)
//    40  8  session id              64 128 the view's OrderSlot; in the replaced-id record
//                                          its first 8 bytes hold the replaced client id
//   113..119 (the slot's padding) are zero.
//
// Fill record, 256 bytes:
//     0  4  length, 256              4  1  kind, 1             5  1  version, 1
//     6  1  venue                    7  1  flags: bit 0 learned from an order status (no
//                                          event), bit 1 outcome 4, bit 2 outcome 5,
//                                          bit 3 the fill closed the order
//     8  4  instrument              16  8  store sequence     24  8  engine time
//    32  8  engine time (again)     40  8  session id         48  8  venue time
//    64  8  client order id         72  8  price              80  8  quantity
//    88  8  quantity booked         96  8  cumulative        104  8  remaining
//   112  8  fee booked             120  8  fee reported
//   128 32  position after the fill: position, average entry price, realized PnL, fees
//   160  1  side (0 buy, 1 sell)   161  1  liquidity         162  1  fee kind
//   168 40  venue order id         208  1  its length
//   209 40  execution id           249  1  its length

#include <cstddef>
#include <cstdint>

#include "quovix/core/fill_event.hpp"
#include "quovix/core/order_types.hpp"
#include "quovix/core/portfolio.hpp"
#include "quovix/core/store_sink.hpp"

namespace quovix {

// quovix::store::RecordKind values of the records written here.
inline constexpr uint8_t kFillRecordKind = 1;
inline constexpr uint8_t kOrderRecordKind = 2;
inline constexpr uint8_t kStoreRecordVersion = 1;
inline constexpr uint32_t kOrderRecordBytes = 192;
inline constexpr uint32_t kFillRecordBytes = 256;

// Order record flags.
inline constexpr uint8_t kOrderRecordClosed = 8;
inline constexpr uint8_t kOrderRecordRetiredFill = 10;

// Fill record flags.
inline constexpr uint8_t kFillRecordFromStatus = 1u << 0;
inline constexpr uint8_t kFillRecordRetired = 1u << 1;
inline constexpr uint8_t kFillRecordUnknown = 1u << 2;
inline constexpr uint8_t kFillRecordClosed = 1u << 3;

struct OrderRecord {
  uint32_t length;
  uint8_t kind;
  uint8_t version;
  uint8_t venue;
  uint8_t flags;
  uint32_t instrument;
  uint8_t state_before;
  uint8_t outcome;
  uint8_t replaced;
  uint8_t reserved0;
  uint64_t sequence;
  int64_t engine_ns;
  int64_t engine_ns_copy;
  uint64_t session_id;
  uint8_t reserved1[16];
  OrderSlot slot;
};
static_assert(sizeof(OrderRecord) == kOrderRecordBytes);
static_assert(offsetof(OrderRecord, kind) == 4 && offsetof(OrderRecord, version) == 5);
static_assert(offsetof(OrderRecord, venue) == 6 && offsetof(OrderRecord, flags) == 7);
static_assert(offsetof(OrderRecord, instrument) == 8);
static_assert(offsetof(OrderRecord, state_before) == 12 && offsetof(OrderRecord, outcome) == 13);
static_assert(offsetof(OrderRecord, replaced) == 14);
static_assert(offsetof(OrderRecord, sequence) == kStoreSequenceAt);
static_assert(offsetof(OrderRecord, engine_ns) == 24);
static_assert(offsetof(OrderRecord, engine_ns_copy) == 32);
static_assert(offsetof(OrderRecord, session_id) == kStoreSessionAt);
static_assert(offsetof(OrderRecord, slot) == 64);

struct FillRecord {
  uint32_t length;
  uint8_t kind;
  uint8_t version;
  uint8_t venue;
  uint8_t flags;
  uint32_t instrument;
  uint32_t reserved0;
  uint64_t sequence;
  int64_t engine_ns;
  int64_t engine_ns_copy;
  uint64_t session_id;
  int64_t venue_ns;
  // The quantity of an estimate booked earlier from the order's status that this
  // execution replaces; the store moves that estimate's booking onto this row.
  int64_t estimate_settled;
  uint64_t client_order_id;
  int64_t price;
  int64_t qty;
  int64_t qty_booked;
  int64_t cumulative;
  int64_t remaining;
  int64_t fee_booked;
  int64_t fee_reported;
  int64_t position;
  int64_t avg_price;
  int64_t realized;
  int64_t fees;
  uint8_t side;
  uint8_t liquidity;
  uint8_t fee_kind;
  uint8_t reserved2[5];
  char venue_order_id[kVenueOrderIdBytes];
  uint8_t venue_order_id_len;
  char execution_id[kFillTextBytes];
  uint8_t execution_id_len;
  uint8_t reserved3[6];
};
static_assert(sizeof(FillRecord) == kFillRecordBytes);
static_assert(offsetof(FillRecord, kind) == 4 && offsetof(FillRecord, version) == 5);
static_assert(offsetof(FillRecord, venue) == 6 && offsetof(FillRecord, flags) == 7);
static_assert(offsetof(FillRecord, instrument) == 8);
static_assert(offsetof(FillRecord, sequence) == kStoreSequenceAt);
static_assert(offsetof(FillRecord, engine_ns) == 24);
static_assert(offsetof(FillRecord, engine_ns_copy) == 32);
static_assert(offsetof(FillRecord, session_id) == kStoreSessionAt);
static_assert(offsetof(FillRecord, venue_ns) == 48 && offsetof(FillRecord, estimate_settled) == 56);
static_assert(offsetof(FillRecord, client_order_id) == 64 && offsetof(FillRecord, price) == 72);
static_assert(offsetof(FillRecord, qty) == 80 && offsetof(FillRecord, qty_booked) == 88);
static_assert(offsetof(FillRecord, cumulative) == 96 && offsetof(FillRecord, remaining) == 104);
static_assert(offsetof(FillRecord, fee_booked) == 112);
static_assert(offsetof(FillRecord, fee_reported) == 120);
static_assert(offsetof(FillRecord, position) == 128 && offsetof(FillRecord, avg_price) == 136);
static_assert(offsetof(FillRecord, realized) == 144 && offsetof(FillRecord, fees) == 152);
static_assert(offsetof(FillRecord, side) == 160 && offsetof(FillRecord, liquidity) == 161);
static_assert(offsetof(FillRecord, fee_kind) == 162);
static_assert(offsetof(FillRecord, venue_order_id) == 168);
static_assert(offsetof(FillRecord, venue_order_id_len) == 208);
static_assert(offsetof(FillRecord, execution_id) == 209);
static_assert(offsetof(FillRecord, execution_id_len) == 249);

// What the fill record is built from, besides the view and the event.
struct FillBooking {
  uint32_t instrument;
  uint8_t side;          // 0 buy, any other value sell
  int64_t price;         // the order's own price for a fill learned from status
  int64_t qty;
  int64_t qty_booked;    // the quantity that went into the position
  int64_t fee_booked;
  uint8_t fee_kind;      // 0 quote, 1 base, 2 another asset
  int64_t estimate_settled = 0;  // the status estimate this execution replaces
};

// The order record of a view at engine time now_ns, sequence and session left 0.
void build_order_record(const OrderView& view, int64_t now_ns, OrderRecord& out) noexcept;
// The record that closes the row of the view's replaced client order id.
void build_replaced_record(const OrderView& view, int64_t now_ns, OrderRecord& out) noexcept;
// The fill record; event is null for a fill learned from an order status. The venue is
// the event's, else the view's, else instrument_venue when the view has none.
void build_fill_record(const FillBooking& fill, const OrderView& view, const FillEvent* event,
                       const Position& position, uint8_t instrument_venue, int64_t now_ns,
                       FillRecord& out) noexcept;

// For a known view: the replaced-id record first when the view carries a replaced id,
// then the order record. Returns the number of records published; nothing happens
// without a store ring or for a view that is not known.
uint32_t publish_order(const OrderView& view, int64_t now_ns, StoreSink& sink) noexcept;

// The fill record of one booked fill; true when published. The caller checks that the
// instrument is inside the instrument table and writes the instrument's position record
// afterwards (also when this one was dropped).
bool publish_fill(uint32_t instrument, uint8_t side, int64_t price, int64_t qty,
                  int64_t qty_booked, int64_t fee_booked, uint8_t fee_kind,
                  const OrderView& view, const FillEvent* event, const Position& position,
                  uint8_t instrument_venue, int64_t now_ns, StoreSink& sink,
                  int64_t estimate_settled = 0) noexcept;

}  // namespace quovix
