#pragma once
// A venue's snapshot of its open orders and positions, as event type 15 on the venue's
// input ring: one start record, one row per open order, one row per position, one end
// record, each 192 bytes (little-endian, bytes not listed zero):
//     0  4 length, 192        4 1 type, 15       5 1 version, 1
//     6  1 venue index (255: the snapshot covers every venue)
//     8  4 instrument: of the position row; of the open-order row (for a cancel of an
//          order the engine does not hold); 0xFFFFFFFF in start and end records
//    40  8 time (ns)         64 1 subtype: 0 start, 1 open order, 2 position, 3 end
//    72  8 client order id   80 40 venue order id text   120 1 its length   (open order)
//   144  8 filled quantity (1e-8)                                             (open order)
//   152  8 position (1e-8)  160 8 entry price (1e-8)                         (position)
//   168  8 cutoff: the highest client order id the snapshot judges            (start)
//   176  1 start flags: bit 0 the cutoff is valid; bit 1 the venue's executions were
//          replayed before the snapshot was taken                            (start)
//
// Store ring record of kind 6 (64 bytes): the venue is replayed up to this record.
//     0  4 length, 64         4 1 kind, 6        5 1 version, 1     6 1 venue
//     8  4 instrument, -1    16 8 store sequence 24 8 step time     32 8 step time
//    40  8 store session

#include <cstddef>
#include <cstdint>

namespace quovix {

inline constexpr uint32_t kReconcileRecordBytes = 192;
inline constexpr std::size_t kReconcileSubtypeAt = 64;
inline constexpr std::size_t kReconcileClientIdAt = 72;
inline constexpr std::size_t kReconcileVenueIdAt = 80;
inline constexpr std::size_t kReconcileVenueIdLenAt = 120;
inline constexpr std::size_t kReconcileFilledAt = 144;
inline constexpr std::size_t kReconcilePositionAt = 152;
inline constexpr std::size_t kReconcileEntryAt = 160;
inline constexpr std::size_t kReconcileCutoffAt = 168;
inline constexpr std::size_t kReconcileFlagsAt = 176;

inline constexpr uint8_t kReconcileStart = 0;
inline constexpr uint8_t kReconcileOpenOrder = 1;
inline constexpr uint8_t kReconcilePosition = 2;
inline constexpr uint8_t kReconcileEnd = 3;

inline constexpr uint8_t kReconcileCutoffValid = 1u << 0;
inline constexpr uint8_t kReconcileExecutionsReplayed = 1u << 1;

inline constexpr uint8_t kVenueReplayedRecordKind = 6;

struct VenueReplayedRecord {
  uint32_t length;
  uint8_t kind;
  uint8_t version;
  uint8_t venue;
  uint8_t reserved0;
  uint32_t instrument;
  uint32_t reserved1;
  uint64_t sequence;
  int64_t time_ns;
  int64_t time_ns_copy;
  uint64_t session_id;
  uint8_t reserved2[16];
};
static_assert(sizeof(VenueReplayedRecord) == 64);
static_assert(offsetof(VenueReplayedRecord, venue) == 6);
static_assert(offsetof(VenueReplayedRecord, instrument) == 8);
static_assert(offsetof(VenueReplayedRecord, sequence) == 16);
static_assert(offsetof(VenueReplayedRecord, time_ns) == 24);
static_assert(offsetof(VenueReplayedRecord, time_ns_copy) == 32);
static_assert(offsetof(VenueReplayedRecord, session_id) == 40);

inline constexpr uint8_t kListedOrderRecordKind = 9;
inline constexpr uint8_t kListedOrderEnd = 1u << 0;
inline constexpr uint8_t kListedOrderReplayed = 1u << 1;
// The venue confirmed the cancel of an order this session never held (one a crashed
// session left working, cancelled as unknown): the store may close it at once.
inline constexpr uint8_t kListedOrderCanceled = 1u << 2;

struct ListedOrderRecord {
  uint32_t length;
  uint8_t kind;
  uint8_t version;
  uint8_t venue;
  uint8_t flags;
  uint32_t instrument;
  uint32_t reserved0;
  uint64_t sequence;
  int64_t time_ns;
  int64_t time_ns_copy;
  uint64_t session_id;
  uint64_t unknown_rows;
  uint8_t reserved1[8];
  uint64_t client_order_id;
  char venue_order_id[40];
  uint8_t venue_order_id_len;
  uint8_t reserved2[7];
  int64_t filled;
};
static_assert(sizeof(ListedOrderRecord) == 128);
static_assert(offsetof(ListedOrderRecord, venue) == 6 && offsetof(ListedOrderRecord, flags) == 7);
static_assert(offsetof(ListedOrderRecord, instrument) == 8);
static_assert(offsetof(ListedOrderRecord, sequence) == 16);
static_assert(offsetof(ListedOrderRecord, time_ns) == 24);
static_assert(offsetof(ListedOrderRecord, session_id) == 40);
static_assert(offsetof(ListedOrderRecord, unknown_rows) == 48);
static_assert(offsetof(ListedOrderRecord, client_order_id) == 64);
static_assert(offsetof(ListedOrderRecord, venue_order_id) == 72);
static_assert(offsetof(ListedOrderRecord, venue_order_id_len) == 112);
static_assert(offsetof(ListedOrderRecord, filled) == 120);

}  // namespace quovix
