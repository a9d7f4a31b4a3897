#pragma once
// The requests the venue writes on the Gemini order WebSocket: order.place and
// order.cancel, the subscriptions of the account streams and the id-and-method requests
// (clock, ping). Compact JSON, every value a string (escaped as JsonWriter escapes), into the
// sender's fixed buffer: no allocation, no state, no log line. A writer returns the
// length, 0 when nothing usable was written (the text would pass kRequestBytes or the
// given capacity, whichever is smaller).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/orders/order_command_view.hpp"

namespace quovix::venues::gemini {

// The request buffer of the order and market-data sockets.
inline constexpr std::size_t kRequestBytes = 1024;
// A venue order id that order.cancel may name: 1 to 20 decimal digits.
inline constexpr std::size_t kCancelOrderIdMax = 20;

inline constexpr std::string_view kOrdersStream = "orders@account";
inline constexpr std::string_view kBalancesStream = "balances@account";
inline constexpr std::string_view kOrdersRequestId = "orders";
inline constexpr std::string_view kBalancesRequestId = "balances";
inline constexpr std::string_view kPingRequestId = "ping";
inline constexpr std::string_view kTimeRequestId = "time";

// Kind 0 (new):
//   {"id":"n<qv + 12 hex>","method":"order.place","params":{"symbol":<lower symbol>,
//    "side":"BUY"|"SELL","type":"LIMIT"|"MARKET","timeInForce":"GTC"|"IOC"|"FOK"|"MOC",
//    "price":<decimal>,"quantity":<decimal>,"clientOrderId":"qv<12 hex>"}}
// "price" is left out of a market order; a limit maker goes as LIMIT with MOC; the
// reduce-only flag is not sent (order.place has none). Kind 1 (cancel):
//   {"id":"c<qv + 12 hex>","method":"order.cancel","params":{"orderId":<venue_order_id>}}
// 0 for a replace (the venue has no amend), a new order whose instrument is 256 or above
// or has no symbol in symbols, a cancel whose venue_order_id is not 1 to 20 digits, and
// when the text does not fit.
std::size_t encode_order_request(const InstrumentIndex& symbols, const OrderCommandView& cmd,
                                 std::string_view venue_order_id, char* out,
                                 std::size_t capacity = kRequestBytes) noexcept;

// {"id":<id>,"method":<method>}
std::size_t write_method_request(std::string_view id, std::string_view method, char* out,
                                 std::size_t capacity = kRequestBytes) noexcept;

// {"id":<id>,"method":"subscribe","params":[<stream>]}
std::size_t write_subscribe_request(std::string_view id, std::string_view stream, char* out,
                                    std::size_t capacity = kRequestBytes) noexcept;

}  // namespace quovix::venues::gemini
