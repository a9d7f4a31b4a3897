#pragma once
// The store ring's records as the store reads them. The engine writes all eight kinds
// (include/quovix/core); these are the same layouts, so the store names them here and
// checks every offset it reads against the engine's structs. Little-endian throughout.
//
// Common to every kind:
//     0  4  length (the kind's size)    4  1  kind             5  1  version, 1
//     6  1  venue (255 none)             7  1  flags per kind   8  4  instrument
//    16  8  store sequence              24  8  engine time     40  8  session id
//
//   kind  record               size  flags the store reads
//     1   FillRecord            256  bit 0 synthetic, bit 1 late; bytes 56-63 the status
//                                        estimate the execution replaces
//     2   OrderRecord           192  bit 1 ended; byte 14 non-zero: replaced
//     3   PositionRecord        192
//     4   KillEventRecord       128  bit 4 venue scope
//     5   FundingRecord         192  bit 5 replayed
//     6   VenueReplayedRecord    64
//     7   ParamUpdateRecord     448
//     8   RejectRecord          256
//     9   ListedOrderRecord     128  bit 0 end of a listing, bit 1 replayed
// Kind 0 is the ring's padding record at the wrap.

#include <cstddef>
#include <cstdint>

#include "quovix/core/kill_record.hpp"
#include "quovix/core/perp_book.hpp"
#include "quovix/core/portfolio.hpp"
#include "quovix/core/reconcile_record.hpp"
#include "quovix/core/risk_checks.hpp"
#include "quovix/core/store_records.hpp"
#include "strategies/slow_channel.hpp"

namespace quovix::store {

enum class RecordKind : uint8_t {
  Padding = 0,
  Fill = 1,
  Order = 2,
  Position = 3,
  KillEvent = 4,
  Funding = 5,
  VenueReplayed = 6,
  ParamUpdate = 7,
  Reject = 8,
  ListedOrder = 9,
};

using FillRecord = ::quovix::FillRecord;
using OrderRecord = ::quovix::OrderRecord;
using PositionRecord = ::quovix::PositionRecord;
using KillEventRecord = ::quovix::KillRecord;
using FundingRecord = ::quovix::FundingRecord;
using VenueReplayedRecord = ::quovix::VenueReplayedRecord;
using RejectRecord = ::quovix::RejectRecord;
using ListedOrderRecord = ::quovix::ListedOrderRecord;

inline constexpr uint32_t kMaxParamUpdateFields = 32;
inline constexpr uint32_t kParamSourceBytes = 40;

// Kind 7: the engine copies bytes 64..447 of the parameter update event behind a store
// header, so from 64 on this is the event's layout.
//    64  4  field count (fields beyond 32 are not carried)
//    68  1  origin: 1 control, any other value strategy
//    72  8  publish sequence
//    80 64  32 parameter field numbers, 16-bit
//   144 40  source text, zero-terminated when shorter
//   192 256 32 raw values, 64-bit, in the order of the field numbers
struct ParamUpdateRecord {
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
  uint8_t reserved1[16];
  uint32_t count;
  uint8_t origin;
  uint8_t reserved2[3];
  uint64_t publish_seq;
  uint16_t fields[kMaxParamUpdateFields];
  char source[kParamSourceBytes];
  uint8_t reserved3[8];
  uint64_t values[kMaxParamUpdateFields];
};

inline constexpr uint8_t kParamOriginControl = 1;

// Record sizes by kind (index 0 unused).
inline constexpr uint32_t kRecordBytes[10] = {0, 256, 192, 192, 128, 192, 64, 448, 256, 128};

// Flags the store reads.
inline constexpr uint8_t kFillFlagSynthetic = 1u << 0;
inline constexpr uint8_t kFillFlagLate = 1u << 1;
inline constexpr uint8_t kOrderFlagEnded = 1u << 1;
inline constexpr uint8_t kKillFlagVenue = 1u << 4;
inline constexpr uint8_t kFundingFlagReplayed = 1u << 5;
inline constexpr uint8_t kRejectFlagReplace = 1u << 0;
inline constexpr uint8_t kRejectFlagReduces = 1u << 1;
inline constexpr uint8_t kRejectFlagReduceOnly = 1u << 2;

// ---- The engine writes what the store reads.
static_assert(static_cast<uint8_t>(RecordKind::Fill) == kFillRecordKind);
static_assert(static_cast<uint8_t>(RecordKind::Order) == kOrderRecordKind);
static_assert(static_cast<uint8_t>(RecordKind::Position) == kPositionRecordKind);
static_assert(static_cast<uint8_t>(RecordKind::KillEvent) == kKillRecordKind);
static_assert(static_cast<uint8_t>(RecordKind::Funding) == kFundingRecordKind);
static_assert(static_cast<uint8_t>(RecordKind::VenueReplayed) == kVenueReplayedRecordKind);
static_assert(static_cast<uint8_t>(RecordKind::Reject) == kRejectRecordKind);
static_assert(kRecordBytes[1] == sizeof(FillRecord) && kRecordBytes[2] == sizeof(OrderRecord));
static_assert(kRecordBytes[3] == sizeof(PositionRecord));
static_assert(kRecordBytes[4] == sizeof(KillEventRecord));
static_assert(kRecordBytes[5] == sizeof(FundingRecord));
static_assert(kRecordBytes[6] == sizeof(VenueReplayedRecord));
static_assert(kRecordBytes[7] == sizeof(ParamUpdateRecord) && kRecordBytes[7] == kParamUpdateBytes);
static_assert(kRecordBytes[8] == sizeof(RejectRecord));
static_assert(static_cast<uint8_t>(RecordKind::ListedOrder) == kListedOrderRecordKind);
static_assert(kRecordBytes[9] == sizeof(ListedOrderRecord));

// The fill flags the engine sets: learned from an order status (no execution of its own),
// and booked against a retired order (it came late).
static_assert(kFillFlagSynthetic == kFillRecordFromStatus && kFillFlagLate == kFillRecordRetired);
// Only the engine's outcome-4 order record (flags 10) carries "ended"; a closed one (8)
// is a full row whose status is already terminal.
static_assert((kOrderRecordRetiredFill & kOrderFlagEnded) != 0);
static_assert((kOrderRecordClosed & kOrderFlagEnded) == 0);
static_assert(kKillFlagVenue == kKillRecordVenueFlag);
static_assert(kRejectFlagReplace == kRejectReplace && kRejectFlagReduces == kRejectWouldReduce);
static_assert(kRejectFlagReduceOnly == kRejectReduceOnly);

// Common fields.
static_assert(offsetof(FillRecord, sequence) == 16 && offsetof(FillRecord, engine_ns) == 24);
static_assert(offsetof(FillRecord, session_id) == 40 && offsetof(FillRecord, flags) == 7);

// Fill.
static_assert(offsetof(FillRecord, venue_ns) == 48 && offsetof(FillRecord, client_order_id) == 64);
static_assert(offsetof(FillRecord, price) == 72 && offsetof(FillRecord, qty) == 80);
static_assert(offsetof(FillRecord, qty_booked) == 88 && offsetof(FillRecord, cumulative) == 96);
static_assert(offsetof(FillRecord, remaining) == 104 && offsetof(FillRecord, fee_booked) == 112);
static_assert(offsetof(FillRecord, fee_reported) == 120 && offsetof(FillRecord, position) == 128);
static_assert(offsetof(FillRecord, avg_price) == 136 && offsetof(FillRecord, realized) == 144);
static_assert(offsetof(FillRecord, fees) == 152 && offsetof(FillRecord, side) == 160);
static_assert(offsetof(FillRecord, liquidity) == 161 && offsetof(FillRecord, fee_kind) == 162);
static_assert(offsetof(FillRecord, venue_order_id) == 168);
static_assert(offsetof(FillRecord, venue_order_id_len) == 208);
static_assert(offsetof(FillRecord, execution_id) == 209);
static_assert(offsetof(FillRecord, execution_id_len) == 249);
static_assert(sizeof(FillRecord::venue_order_id) == 40 && sizeof(FillRecord::execution_id) == 40);

// Order: the engine's OrderSlot at 64.
static_assert(offsetof(OrderRecord, replaced) == 14 && offsetof(OrderRecord, engine_ns) == 24);
static_assert(offsetof(OrderRecord, session_id) == 40 && offsetof(OrderRecord, slot) == 64);
static_assert(64 + offsetof(OrderSlot, client_id) == 64);
static_assert(64 + offsetof(OrderSlot, venue_order_id) == 72);
static_assert(64 + offsetof(OrderSlot, venue_order_id_len) == 112);
static_assert(sizeof(OrderSlot::venue_order_id) == 40);
static_assert(64 + offsetof(OrderSlot, instrument) == 120 &&
              64 + offsetof(OrderSlot, venue) == 124);
static_assert(64 + offsetof(OrderSlot, side) == 125 && 64 + offsetof(OrderSlot, order_type) == 126);
static_assert(64 + offsetof(OrderSlot, tif) == 127 && 64 + offsetof(OrderSlot, state) == 128);
static_assert(64 + offsetof(OrderSlot, reject_reason) == 129);
static_assert(64 + offsetof(OrderSlot, flags) == 130 && 64 + offsetof(OrderSlot, tag) == 132);
static_assert(64 + offsetof(OrderSlot, price) == 136 && 64 + offsetof(OrderSlot, qty) == 144);
static_assert(64 + offsetof(OrderSlot, filled) == 152 && 64 + offsetof(OrderSlot, send_ns) == 160);

// Position: the engine's Position at 64.
static_assert(offsetof(PositionRecord, instrument) == 8 &&
              offsetof(PositionRecord, position) == 64);
static_assert(64 + offsetof(Position, avg_price) == 72 && 64 + offsetof(Position, realized) == 80);
static_assert(64 + offsetof(Position, unrealized) == 88 && 64 + offsetof(Position, fees) == 96);
static_assert(64 + offsetof(Position, gross_traded) == 112 &&
              64 + offsetof(Position, fills) == 120);
static_assert(offsetof(PositionRecord, realized_total) == 128);
static_assert(offsetof(PositionRecord, unrealized_total) == 136);
static_assert(offsetof(PositionRecord, fees_total) == 144);
static_assert(offsetof(PositionRecord, carried_pnl) == 152);
static_assert(offsetof(PositionRecord, funding) == 160);
static_assert(offsetof(PositionRecord, funding_total) == 168);

// Kill event.
static_assert(offsetof(KillEventRecord, reason) == 64 &&
              offsetof(KillEventRecord, kill_flags) == 68);
static_assert(offsetof(KillEventRecord, realized) == 88);
static_assert(offsetof(KillEventRecord, unrealized) == 96);
static_assert(offsetof(KillEventRecord, fees) == 104);
static_assert(offsetof(KillEventRecord, pnl_carry) == 112);

// Funding.
static_assert(offsetof(FundingRecord, venue_ns) == 48 && offsetof(FundingRecord, amount) == 64);
static_assert(offsetof(FundingRecord, position) == 72 && offsetof(FundingRecord, realized) == 80);
static_assert(offsetof(FundingRecord, funding) == 88 && offsetof(FundingRecord, funding_id) == 104);
static_assert(offsetof(FundingRecord, funding_id_len) == 144);
static_assert(offsetof(FundingRecord, asset) == 145 && offsetof(FundingRecord, asset_len) == 153);
static_assert(sizeof(FundingRecord::funding_id) == 40 && sizeof(FundingRecord::asset) == 8);

// Venue replayed.
static_assert(offsetof(VenueReplayedRecord, venue) == 6 &&
              offsetof(VenueReplayedRecord, sequence) == 16);

// Parameter update: the store header, then the event's bytes.
static_assert(offsetof(ParamUpdateRecord, instrument) == 8);
static_assert(offsetof(ParamUpdateRecord, sequence) == 16);
static_assert(offsetof(ParamUpdateRecord, engine_ns) == 24);
static_assert(offsetof(ParamUpdateRecord, session_id) == 40);
static_assert(offsetof(ParamUpdateRecord, count) == 64 &&
              offsetof(ParamUpdateRecord, count) == offsetof(ParamUpdateEvent, count));
static_assert(offsetof(ParamUpdateRecord, origin) == 68 &&
              offsetof(ParamUpdateRecord, origin) == offsetof(ParamUpdateEvent, origin));
static_assert(offsetof(ParamUpdateRecord, publish_seq) == 72 &&
              offsetof(ParamUpdateRecord, publish_seq) == offsetof(ParamUpdateEvent, sequence));
static_assert(offsetof(ParamUpdateRecord, fields) == 80 &&
              offsetof(ParamUpdateRecord, fields) == offsetof(ParamUpdateEvent, fields));
static_assert(offsetof(ParamUpdateRecord, source) == 144 &&
              offsetof(ParamUpdateRecord, source) == offsetof(ParamUpdateEvent, source));
static_assert(offsetof(ParamUpdateRecord, values) == 192 &&
              offsetof(ParamUpdateRecord, values) == offsetof(ParamUpdateEvent, values));
static_assert(kMaxParamUpdateFields == kMaxParamPairs);

// Reject.
static_assert(offsetof(RejectRecord, account) == 6 && offsetof(RejectRecord, reason) == 64);
static_assert(offsetof(RejectRecord, source) == 65 && offsetof(RejectRecord, side) == 66);
static_assert(offsetof(RejectRecord, flags) == 67 && offsetof(RejectRecord, repeat) == 68);
static_assert(offsetof(RejectRecord, price) == 72 && offsetof(RejectRecord, qty) == 80);
static_assert(offsetof(RejectRecord, client_id) == 88 && offsetof(RejectRecord, tokens) == 96);
static_assert(offsetof(RejectRecord, ns_to_token) == 104 && offsetof(RejectRecord, windows) == 112);
static_assert(sizeof(RejectRecord::windows) == 64);
static_assert(offsetof(RejectRecord, venue_code) == 176);
static_assert(offsetof(RejectRecord, budget_known) == 180 && offsetof(RejectRecord, paused) == 181);
static_assert(offsetof(RejectRecord, text) == 184 && offsetof(RejectRecord, text_len) == 224);
static_assert(sizeof(RejectRecord::text) == 40);

// Listed order.
static_assert(offsetof(ListedOrderRecord, flags) == 7 && offsetof(ListedOrderRecord, venue) == 6);
static_assert(offsetof(ListedOrderRecord, unknown_rows) == 48);
static_assert(offsetof(ListedOrderRecord, client_order_id) == 64);
static_assert(offsetof(ListedOrderRecord, venue_order_id) == 72);
static_assert(offsetof(ListedOrderRecord, venue_order_id_len) == 112);
static_assert(offsetof(ListedOrderRecord, filled) == 120);

}  // namespace quovix::store
