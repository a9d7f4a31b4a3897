#pragma once
// The Bybit private connection's readers: operation replies (frames without "topic") and
// the items of the "order"/"order.spot" and "execution"/"execution.spot" topics, each
// item turned into at most one engine event written into the frame's event batch.
//
// Events, little-endian; version 1, flags 0, every byte not named zero:
//    0  4 length   4 1 type   6 1 venue   8 4 instrument
//   32  8 venue time ns ("updatedTime"/"execTime" x 1,000,000, else the frame's
//         "creationTime" x 1,000,000)   40 8 receive wall clock   48 8 receive TSC
//   56  4 left 0 (the frame handler stores its hand-over ticks there)
//   64  8 client order id (0: not an order of this system)
//   ack (5):              72 venue order id (40)   112 its length
//   reject (6):           72 RejectReason   80 "rejectReason" text (40)   120 its length
//   canceled (7), order status (10): as ack, and 120 cumulative executed quantity
//   fill (9, 256 bytes):  quovix/core/fill_event.hpp
//   funding (27):         quovix/venues/venue_events.hpp (live: the replayed byte is 0)
//
// Venue network thread only: no allocation, lock, exception or log line per item. Texts
// are views into the JSON parser's buffers, valid until it reads the next document.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "quovix/venues/bybit/bybit_config.hpp"
#include "quovix/venues/text/nocase_match.hpp"

namespace quovix {
class InstrumentIndex;
struct InstrumentTable;
}  // namespace quovix

namespace quovix::venues::bybit {

// 257 events of 128 bytes.
inline constexpr std::size_t kPrivateBatchBytes = 32896;

// PrivateParseResult::status, as the market-data readers number them.
inline constexpr uint8_t kPrivateEvents = 0;
inline constexpr uint8_t kPrivateNothing = 1;
inline constexpr uint8_t kPrivateMalformed = 2;
inline constexpr uint8_t kPrivateRefused = 5;

// The venue's counters of its private connection; venue thread only.
struct PrivateStreamCounters {
  uint64_t frames = 0;
  uint64_t order_updates = 0;
  uint64_t fills = 0;
  uint64_t fundings = 0;
  uint64_t ignored = 0;
  uint64_t malformed_frames = 0;
  uint64_t unknown_symbol = 0;
  uint64_t foreign_orders = 0;
  uint64_t batch_full = 0;
  uint64_t op_replies = 0;
  uint64_t position_updates = 0;
  uint64_t hedge_positions = 0;
  uint64_t wallet_updates = 0;
  uint64_t balance_events = 0;
};

// One frame's reading state, built by the frame handler.
struct PrivateFrameContext {
  PrivateStreamCounters& counters;
  const InstrumentIndex& symbols;
  const InstrumentTable& instruments;
  uint8_t venue = 0;
  BybitCategory category = BybitCategory::Spot;
  int64_t receive_ns = 0;
  uint64_t receive_tsc = 0;
  int64_t creation_ms = 0;  // the frame's "creationTime"; 0 when absent
  uint8_t* batch = nullptr;  // 8-byte aligned
  uint64_t capacity = kPrivateBatchBytes;
  uint32_t used = 0;   // bytes written in this frame
  uint32_t count = 0;  // events written in this frame
  // The wallet reader's: the venue's asset list (null on a venue without one) and margin.
  const AssetEntry* assets = nullptr;
  std::size_t asset_count = 0;
  uint8_t cross_margin = 1;
};

enum class ItemStatus : uint8_t {
  Consumed = 0,   // an event was written, or the item was counted and skipped
  BatchFull = 1,  // no room for its event; nothing written
  Malformed = 2,  // a required field missing, of another type, or unreadable
};

// What read_private_item read of an order or execution item.
struct StreamOrderRef {
  uint32_t instrument = 0;
  std::string_view venue_order_id;  // "orderId"
  uint64_t client_order_id = 0;     // 0 when "orderLinkId" is not this system's
  uint8_t sell = 0;                 // "side" is exactly "Sell"
};

// One object of a topic frame's "data"; execution says the topic is "execution" or
// "execution.spot". Filters the item by category, execution type, symbol and client order
// id, then hands it to one of the three readers below.
ItemStatus read_private_item(PrivateFrameContext& ctx, simdjson::ondemand::object& item,
                             bool execution) noexcept;
// An order-topic item: ack (5), reject (6), canceled (7) or order status (10); nothing for
// an order that is not this system's (counted in foreign_orders and ignored).
ItemStatus read_order_update(PrivateFrameContext& ctx, simdjson::ondemand::object& item,
                             const StreamOrderRef& ref) noexcept;
// An execution that fills (fill_exec_type): one 256-byte fill event (9), client order id 0
// for an order that is not this system's. An execution the venue made (venue_made: not a
// "Trade") may come without "orderQty" and "leavesQty": it is then whole, nothing left.
ItemStatus read_trade_execution(PrivateFrameContext& ctx, simdjson::ondemand::object& item,
                                const StreamOrderRef& ref, bool venue_made = false) noexcept;
// A "Funding" execution of a linear venue: one funding event (27).
ItemStatus read_funding_execution(PrivateFrameContext& ctx,
                                  simdjson::ondemand::object& item) noexcept;

// An execution-topic frame read straight from its text (read_execution_frame): the members
// of its items the item readers take. Filled by the reader only; a text is set when its
// bit (1 << field) is in present.
inline constexpr std::size_t kExecutionFrameItems = 8;
enum ExecutionField : uint8_t {
  kExecCategory,
  kExecType,
  kExecSymbol,
  kExecOrderId,
  kExecOrderLinkId,
  kExecSide,
  kExecFee,
  kExecFeeCurrency,
  kExecFeeRate,
  kExecId,
  kExecPrice,
  kExecQty,
  kExecTime,
  kExecOrderQty,
  kExecLeavesQty,
  kExecIsMaker,  // a boolean: in maker
  kExecFields
};
struct ExecutionItem {
  uint32_t present;
  const char* at[kExecFields];
  uint32_t len[kExecFields];
  bool maker;
  bool has(ExecutionField f) const noexcept { return (present >> f) & 1u; }
  // Empty when absent.
  std::string_view text(ExecutionField f) const noexcept {
    return has(f) ? std::string_view(at[f], len[f]) : std::string_view();
  }
};
struct ExecutionFrame {
  int64_t creation_ms;  // 0 when absent
  uint32_t count;
  ExecutionItem items[kExecutionFrameItems];
};

// An "execution" or "execution.spot" frame of the compact shape the venue sends: one
// object, no blanks, strings without escapes or bytes past ASCII, plain numbers and
// literals, "data" an array of at most 8 such flat objects; "topic", "creationTime" (an
// unsigned integer of at most 18 digits) and "data" once each, and in every item each
// member the item readers take once with its kind, and those read_private_item would need
// for a venue of category present. False for any other text, left to the general pass,
// which reads whatever this accepts the same way. 64 readable bytes behind the text.
bool read_execution_frame(const char* text, std::size_t len, BybitCategory category,
                          ExecutionFrame& out) noexcept;
// One item of such a frame, as read_private_item reads it for an execution topic.
ItemStatus read_execution_item(PrivateFrameContext& ctx, const ExecutionItem& item) noexcept;

// The result of a private-connection frame. The readers here write status, op_kind,
// success, ret_msg and req_id; payload_kind, bytes and count are the handler's.
struct PrivateParseResult {
  uint8_t status = kPrivateNothing;
  uint8_t payload_kind = 0;
  uint32_t bytes = 0;
  uint32_t count = 0;
  uint8_t op_kind = 0;  // an OpKind (replies.hpp); 0: no reply
  uint8_t success = 0;
  std::string_view ret_msg;
  std::string_view req_id;
};

// A frame without "topic": status 1 with success 1 for an accepted operation or any
// ping/pong, 5 (refused) otherwise, `op_replies` raised; without a string "op" the
// template as given (status 1, op kind 0) and `ignored` raised; a document found broken
// while reading gives 2 (malformed), op kind 0, and raises neither.
PrivateParseResult parse_private_op_reply(PrivateStreamCounters& counters,
                                          simdjson::ondemand::object& root,
                                          PrivateParseResult tmpl) noexcept;

}  // namespace quovix::venues::bybit
