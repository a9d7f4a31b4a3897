#pragma once
// Bybit WebSocket operation replies of the trade connection (order.create, order.amend,
// order.cancel, auth, ping), read in place with the venue's on-demand parser into one
// record that the REST order replies fill too. Text fields view the parser's string
// buffer or the frame and die with the next document. Nothing throws, logs or
// allocates beyond the parser growing to a longer frame.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

namespace quovix::venues::bybit {

// The answer to one order request. Each field keeps the value below until read.
struct OpReply {
  std::string_view req_id;  // "reqId", or "req_id" of private-style replies
  std::string_view op;
  int32_t ret_code = -1;  // low 32 bits of "retCode"; 0 / -1 from "success"
  std::string_view ret_msg;
  std::string_view order_id;       // data.orderId
  std::string_view order_link_id;  // data.orderLinkId
  int64_t limit = -1;              // header X-Bapi-Limit
  int64_t limit_status = -1;       // header X-Bapi-Limit-Status
  int64_t limit_reset_ms = -1;     // header X-Bapi-Limit-Reset-Timestamp
  int64_t time_now_ms = 0;         // header Timenow; 0 when absent or negative
  uint8_t no_ret_code = 0;         // 1: "success" or a bare "op" stood for retCode
  uint8_t ok = 0;                  // 1: the venue accepted the request
};

// parse_trade_frame results.
enum : uint8_t {
  kTradeFrameReply = 0,      // an operation reply was read
  kTradeFrameNotReply = 1,   // a topic push, or no retCode, success or op
  kTradeFrameMalformed = 2,  // empty, blank, not a well-formed JSON object, too large
};

// Readable bytes the caller keeps behind every frame.
inline constexpr std::size_t kTradeFramePadding = 64;

// One text frame of the trade connection into out (reset first).
uint8_t parse_trade_frame(simdjson::ondemand::parser& parser, const char* text, std::size_t len,
                          OpReply& out) noexcept;

// Completes out from the reply's "data" (orderId, orderLinkId) and "header" (the rate-limit
// figures, Timenow) objects; a broken document ends it with the rest left unset.
void read_reply_extras(simdjson::ondemand::object& root, OpReply& out) noexcept;

// A string member whose whole text is a signed 64-bit decimal; -1 when absent, not a
// string (a JSON number included) or not such an integer.
int64_t read_int_field(simdjson::ondemand::object& object, std::string_view key) noexcept;

}  // namespace quovix::venues::bybit
