#pragma once
// The frames of the Gemini order WebSocket: "orderUpdate" events of one order (read into
// one engine event), "balanceUpdate" events of the account (read into a list of balance
// entries) and the replies to the requests sent on that socket (subscriptions, order.place,
// order.cancel, pings).
//
// read_order_frame reads with simdjson On-Demand in place: text[0, length) followed by
// kOrderFramePadding readable bytes (the receive buffer's). Members come in any order and
// a later member of a key overwrites the earlier one; keys are compared as the raw bytes
// of the frame, so an escaped key matches nothing. The whole frame is walked, so a frame
// cut short never passes for the one it began.
//
// Venue thread only, one frame at a time. Nothing here logs, throws or locks; once the
// parser has grown to the frame nothing allocates. The views of a result and of the
// balance entries point into the frame or the parser's string buffer and hold until the
// next frame is read.
//
// Order events, written into the caller's event area (every byte not listed is 0):
//    0 EventHeader: length, type, version 1, venue, flags 0, instrument ("s", or none)
//   32 venue time ns ("T" when not 0, else "E")   40 wall clock ns   48 TSC
//   56 decode ticks (left 0: the handler adds them)   64 client order id (0 not ours)
//   type 5 ack (128), 7 canceled and 10 order status (128):
//     72 venue order id "i" (40), 112 its length; 7 and 10: 120 quantity "Z"
//   type 6 rejected (128): 72 reject reason (classify_reason of "r"), 80 "r" (40),
//     120 its length
//   type 9 fill (256), the FillEvent layout: 72 "i", 112 length, 113 trade id "t",
//     153 length, 160 price "L", 168 quantity "Z", 176 cumulative "q" - "z" (0 when "q" is
//     not above 0), 184 remaining "z", 192 fee "n" (0 when it does not read), 200 sell
//     flag, 201 liquidity (1 maker, 2 taker)

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"

namespace quovix::venues::gemini {

inline constexpr std::size_t kOrderFramePadding = 64;
static_assert(kOrderFramePadding >= simdjson::SIMDJSON_PADDING);
inline constexpr std::size_t kOrderFrameMaxBytes = std::size_t{1} << 20;
inline constexpr std::size_t kOrderFrameMaxDepth = 1024;
// The venue's order_work: room for any one event.
inline constexpr std::size_t kOrderWorkBytes = 32'896;
inline constexpr std::size_t kMaxBalanceEntries = 32;
// Venue order ids, trade ids and reject reasons are cut to this many characters.
inline constexpr std::size_t kOrderEventTextMax = 40;

// Offsets of the order events beyond the common ones (see the table above).
inline constexpr std::size_t kOrderEventTimeAt = 32;
inline constexpr std::size_t kOrderEventWallAt = 40;
inline constexpr std::size_t kOrderEventTscAt = 48;
inline constexpr std::size_t kOrderEventDecodeAt = 56;
inline constexpr std::size_t kOrderEventClientIdAt = 64;
inline constexpr std::size_t kOrderEventVenueIdAt = 72;
inline constexpr std::size_t kOrderEventVenueIdLenAt = 112;
inline constexpr std::size_t kOrderEventQtyAt = 120;  // types 7 and 10
inline constexpr std::size_t kRejectReasonAt = 72;
inline constexpr std::size_t kRejectTextAt = 80;
inline constexpr std::size_t kRejectTextLenAt = 120;

enum class OrderFrameKind : uint8_t {
  Event = 0,      // an order event was written, or a balance list was read
  Ignored = 1,    // nothing to do; also a reply with status 200
  Malformed = 2,  // not JSON, not an object, or an event that lacks what it needs
  ErrorReply = 5, // a reply with any status but 200
};

// OrderFrameResult::event_kind
inline constexpr uint8_t kOrderEventAcknowledged = 1;
inline constexpr uint8_t kOrderEventRejected = 2;
inline constexpr uint8_t kOrderEventCanceled = 3;  // canceled or order status
inline constexpr uint8_t kOrderEventFill = 5;

struct OrderFrameResult {
  OrderFrameKind kind = OrderFrameKind::Ignored;
  uint8_t event_kind = 0;
  uint32_t event_size = 0;     // 128 or 256 when an event was written
  uint32_t event_present = 0;  // 1 when an event was written
  // A reply: its "id" (a string's text, or a number's digits) and, when the id is a JSON
  // integer, its value (else -1).
  bool has_id = false;
  std::string_view id_text;
  int64_t id_number = -1;
  int32_t status = 0;
  int32_t error_code = 0;
  std::string_view error_message;
  std::string_view result_order_id;  // "result"."orderId" or "result"."order_id"
  // A balance update: the decoder's entries [0, balance_count).
  bool balance_list_seen = false;
  bool balance_list_incomplete = false;
  uint32_t balance_count = 0;
  int64_t balance_time = 0;  // "u" when not 0, else "E" (ns)
};

// One asset of a balance update: "a" (a view into the frame), "f" free and "c" the
// current total, 1e-8 fixed point.
struct BalanceEntry {
  std::string_view asset;
  int64_t free = 0;
  int64_t current = 0;
};

struct OrderFrameStats {
  uint64_t frames = 0;
  uint64_t acknowledgements = 0;
  uint64_t fills = 0;
  uint64_t cancels = 0;  // canceled and order status
  uint64_t rejects = 0;
  uint64_t balance_updates = 0;
  uint64_t replies = 0;
  uint64_t ignored = 0;
  uint64_t malformed = 0;
  uint64_t unknown_client_ids = 0;
};

// The venue's order decoder, built once at attach.
struct OrderDecoder {
  // max_bytes: the largest frame accepted (tests pass a small one).
  OrderDecoder(const InstrumentIndex* symbols, uint8_t venue,
               std::size_t max_bytes = kOrderFrameMaxBytes);

  simdjson::ondemand::parser parser;
  BalanceEntry balances[kMaxBalanceEntries];
  uint32_t balance_count = 0;
  bool balances_incomplete = false;
  const InstrumentIndex* symbols;
  uint8_t venue;
  OrderFrameStats stats;
};

// One frame of the order socket. out holds kOrderWorkBytes and is 8-byte aligned; at most
// one event is written there, only when the whole frame has been read (result kind Event
// with event_present 1). wall_ns and tsc are the caller's stamps for bytes 40 and 48.
// Counts the frame and what it was; never throws.
void read_order_frame(OrderFrameResult& result, OrderDecoder& decoder, std::size_t length,
                      const char* text, int64_t wall_ns, uint64_t tsc, uint8_t* out) noexcept;

// The "B" array of a balance update into decoder.balances: elements with a non-empty "a"
// and readable "f" and "c" (a string, or a JSON number read whole, through
// parse_decimal_rounded) are kept while fewer than 32 are; any further element, or one
// that lacks a member or is not an object, marks the list incomplete. False when the
// array's structure breaks (the list is then not to be used).
bool read_balance_entries(OrderDecoder& decoder, simdjson::ondemand::array& list) noexcept;

// The text of a value: a string's unescaped characters, a number's leading run of "-"
// and digits (no fraction, no exponent), empty for any other value or an error.
std::string_view json_scalar_text(simdjson::ondemand::value value) noexcept;

// The 128-byte type-28 row of one streamed balance: free "f", locked max("c" - "f", 0),
// total and equity free + locked, maintenance 0, asset_name (the venue's spelling, cut to
// 8) at 104, venue time time_ms x 1,000,000 (0 when time_ms is not above 0), the wall
// clock at 40 when the row is written and tsc at 48. Publishes nothing.
void make_balance_row(BalanceRecord& out, VenueId venue, std::string_view asset_name,
                      const BalanceEntry& entry, int64_t time_ms, uint64_t tsc) noexcept;

// A balance time in ns as the row's whole millisecond, rounded up; 0 when not above 0.
int64_t balance_time_ms(int64_t balance_time_ns) noexcept;

}  // namespace quovix::venues::gemini
