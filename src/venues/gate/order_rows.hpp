#pragma once
// The order object of a Gate order reply, the client order id carried in an order's
// "text", and the rows of the private channels (futures.orders, futures.usertrades,
// futures.positions, futures.balances) as engine events appended to the frame's batch.
// Each reader visits the object's members once, in document order (a later occurrence of
// a key overwrites an earlier one), straight over the parsed frame. Hot path: nothing
// allocates, locks, logs or throws; problems are result codes and counters.
//
// Events written at ctx.out + ctx.used (bytes not listed are 0; venue time at 32 in ns,
// receive wall time at 40, receive TSC at 48):
//   5 accepted, 7 canceled, 10 ended by the venue (128): 64 client order id, 72 venue
//     order id (40) with its length at 112; 7 and 10: 120 filled quantity
//   9 fill (256): the FillEvent layout; 72 venue order id, 113 trade id
//   11 position (128): 64 signed size, 72 entry price
//   27 funding (128): 64 amount, 72 "<time ms>:<text>" (40) with its length at 112,
//     113 currency (8) with its length at 121

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "venues/gate/decode_records.hpp"

namespace quovix::venues::gate {

// One order request's decoded reply. The views point into the reply and the caller's
// scratch buffer and hold only while the reply is handled.
struct GateTradeReply {
  int32_t status = 0;
  bool ok = false;
  std::string_view label;
  std::string_view message;
  std::string_view order_id;
  std::string_view text;
  std::string_view order_status;
  std::string_view finish_as;
  int64_t size = 0;  // magnitudes, 1e-8
  int64_t left = 0;
  bool size_positive = true;
  int64_t price = 0;
  int64_t create_time_ms = 0;
  int64_t response_time_ms = 0;  // trade channel only
  int64_t rate_limit = -1;
  int64_t rate_remaining = -1;
  int64_t rate_reset_ms = -1;
};

struct OrderText {
  uint64_t client_order_id = 0;
  bool ok = false;
};

// "t-qv" and 12 lowercase hex digits, not all zero; anything else is not ours.
OrderText decode_order_text(std::string_view text) noexcept;

// The order fields of reply from an order object; false when it is malformed (a "status"
// that is not a string, an unreadable "size" or "left", a "price" that is not a string).
// scratch (kIdTextBytes) holds an integer "id" as text.
bool read_order(simdjson::ondemand::object& order, GateTradeReply& reply, char* scratch) noexcept;

// Row reader results.
inline constexpr int kRowConsumed = 0;  // an event appended, or the row skipped and counted
inline constexpr int kRowBatchFull = 1;
inline constexpr int kRowMalformed = 2;

int read_orders_row(GateDecodeContext& ctx, simdjson::ondemand::object& row) noexcept;
int read_usertrades_row(GateDecodeContext& ctx, simdjson::ondemand::object& row) noexcept;
int read_positions_row(GateDecodeContext& ctx, simdjson::ondemand::object& row) noexcept;
int read_balances_row(GateDecodeContext& ctx, simdjson::ondemand::object& row) noexcept;

}  // namespace quovix::venues::gate
