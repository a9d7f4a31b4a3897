#pragma once
// The reader of every Binance order reply: WebSocket API frames as they come, REST order
// replies wrapped by the adapter into the same {"id","status","result"|"error"} envelope.
// One record per reply; text fields view the parser's string buffer and die with its
// next document. Failure is the result code only: nothing is thrown or logged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <simdjson.h>

namespace quovix::venues::binance {

struct WsApiReply {
  std::string_view id;
  int32_t status = 0;
  bool is_error = false;
  int32_t error_code = 0;
  std::string_view error_msg;
  int64_t retry_after = 0;
  int32_t new_order_code = 0;
  std::string_view new_order_msg;
  std::string_view symbol;
  std::string_view client_order_id;
  std::string_view orig_client_order_id;
  int64_t order_id = 0;
  std::string_view order_status;
  std::string_view executed_qty;
  int64_t transact_time = 0;  // ms
  bool amended = false;
  std::string_view cancel_result;
  std::string_view new_order_result;
  std::string_view cancel_orig_client_order_id;
  int64_t cancel_order_id = 0;
  std::string_view cancel_executed_qty;
  int64_t cancel_transact_time = 0;  // ms
  int64_t subscription_id = -1;
  bool result_is_array = false;
  int64_t weight_count = -1;
  int64_t weight_limit = -1;
  int64_t orders_count = -1;  // the ORDERS entry with the shortest window
  int64_t orders_limit = -1;
};

enum : uint8_t {
  kWsApiReplyOk = 0,           // envelope read
  kWsApiReplyNoEnvelope = 1,   // JSON, but "id" or an integer "status" is missing
  kWsApiReplyUnparseable = 2,  // empty, blank, no root object, unbalanced, or too large
};

inline constexpr std::size_t kWsApiReaderCapacity = std::size_t{1} << 20;
inline constexpr std::size_t kWsApiReaderDepth = 1024;
// Readers pass at least this many readable bytes after the text.
inline constexpr std::size_t kWsApiReplyPadding = 64;

// A venue's reply reader, allocated for 1 MiB documents of depth 1024; it grows (the one
// allocation after start-up) when a longer reply arrives.
std::unique_ptr<simdjson::ondemand::parser> make_ws_api_reader();

uint8_t parse_ws_api_reply(simdjson::ondemand::parser& reader, const char* text, std::size_t len,
                           WsApiReply& out) noexcept;

}  // namespace quovix::venues::binance
