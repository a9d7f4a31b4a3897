#pragma once
// Binance Spot order requests from one engine command: the parameter list (for REST,
// encoded with QueryParams::encode_signed) and the WebSocket API frame around it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quovix/venues/binance_common/signed_query.hpp"
#include "quovix/venues/binance_common/ws_api_request.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "quovix/venues/orders/order_command_view.hpp"

namespace quovix::venues::binance {

// The adapter's record of one live order, keyed by client order id in its order table.
struct OrderShadow {
  uint64_t key = 0;  // client order id
  uint8_t used = 0;
  uint8_t side = 0;
  uint8_t order_type = 0;
  uint8_t time_in_force = 0;
  uint32_t amends = 0;
  int64_t price = 0;
  int64_t qty = 0;
  uint32_t instrument = 0;
  uint64_t sequence = 0;  // the OrderMarks sequence current when the entry was written
};

// A venue order id the request may carry as a bare JSON number: 1 to 19 ASCII digits,
// no leading zero, not above 2^63-1. Any other text counts as absent.
bool is_numeric_order_id(std::string_view text) noexcept;

// Fills a reset list for cmd; false when the command gives no request (unknown kind,
// replace without shadow, amend whose price moved or whose quantity does not shrink).
// An overflow only clears params.ok.
bool order_params(QueryParams& params, const OrderCommandView& cmd, const OrderShadow* shadow,
                  std::string_view symbol, int64_t now_ms, int32_t recv_window,
                  const Signer& signer, bool leave_out_api_key, bool amend) noexcept;

// The WebSocket API frame for cmd: "order.place", "order.cancel",
// "order.amend.keepPriority" or "order.cancelReplace", id = prefix letter and the client
// order id text. Bytes written, or 0.
std::size_t build_order_request(const WsApiContext& ctx, const OrderCommandView& cmd,
                                const OrderShadow* shadow, int64_t now_ms, char* out,
                                std::size_t capacity, bool amend) noexcept;

}  // namespace quovix::venues::binance
