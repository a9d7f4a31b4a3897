#pragma once
// The trade connection's order frame: {"reqId":..,"header":{"X-BAPI-TIMESTAMP":..,
// "X-BAPI-RECV-WINDOW":..},"op":..,"args":[<order body>]}. Pure formatting into the
// caller's buffer: no allocation, no state.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quovix/venues/orders/client_order_id.hpp"

namespace quovix::venues::bybit {

// The venue refuses a reqId it has seen (20006), so every attempt gets its own: the
// 15-character request id of the client order id, "-", and the venue's attempt counter in
// decimal. At most 36 characters, the venue's limit.
inline constexpr std::size_t kTradeRequestIdMax = 36;

struct TradeRequestId {
  char data[kTradeRequestIdMax] = {};
  uint8_t len = 0;

  constexpr std::string_view view() const noexcept { return {data, len}; }
};

TradeRequestId encode_trade_request_id(char letter, uint64_t client_order_id,
                                       uint64_t attempt) noexcept;
// The letter and client order id of a reqId this system wrote: the attempt form, or the
// bare 15-character request id. Anything else is not decoded.
DecodedRequestId decode_trade_request_id(std::string_view text) noexcept;

// The operation of a command kind (0 new, 1 cancel, 2 amend) and its request-id letter;
// empty / 0 for any other kind.
std::string_view trade_op(uint8_t kind) noexcept;
char trade_letter(uint8_t kind) noexcept;

// The frame of one order body (written by encode_order_args) into out, its reqId that of
// the attempt; its length, or 0 for an unknown kind, a negative timestamp or receive
// window, or no room.
std::size_t write_trade_frame(uint8_t kind, uint64_t client_order_id, uint64_t attempt,
                              int64_t timestamp_ms, int32_t recv_window_ms, std::string_view body,
                              char* out, std::size_t capacity) noexcept;

}  // namespace quovix::venues::bybit
