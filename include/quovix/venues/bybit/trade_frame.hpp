#pragma once
// The trade connection's order frame: {"reqId":..,"header":{"X-BAPI-TIMESTAMP":..,
// "X-BAPI-RECV-WINDOW":..},"op":..,"args":[<order body>]}. Pure formatting into the
// caller's buffer: no allocation, no state.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quovix::venues::bybit {

// The operation of a command kind (0 new, 1 cancel, 2 amend) and its request-id letter;
// empty / 0 for any other kind.
std::string_view trade_op(uint8_t kind) noexcept;
char trade_letter(uint8_t kind) noexcept;

// The frame of one order body (written by encode_order_args) into out; its length, or 0
// for an unknown kind, a negative timestamp or receive window, or no room.
std::size_t write_trade_frame(uint8_t kind, uint64_t client_order_id, int64_t timestamp_ms,
                              int32_t recv_window_ms, std::string_view body, char* out,
                              std::size_t capacity) noexcept;

}  // namespace quovix::venues::bybit
