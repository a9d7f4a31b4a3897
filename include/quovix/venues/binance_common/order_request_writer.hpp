#pragma once
// The order path's request writer: a new order's "order.place" frame written in one pass
// from pieces fixed once per signer (the API key in both its query and its JSON form), its
// signed query beside it, then the signature; every other request, and any new order the
// pieces do not cover, through build_order_request. The bytes are always those of
// build_order_request for the same arguments. USD-M's plain new orders (limit or market,
// not reduce-only) have the same parameters in the same order, so its venue writes them
// here too. Nothing allocates after construction.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quovix/venues/binance_common/order_request.hpp"
#include "quovix/venues/binance_common/signed_query.hpp"
#include "quovix/venues/binance_common/ws_api_request.hpp"
#include "quovix/venues/order_command_view.hpp"

namespace quovix::venues::binance {

class OrderRequestWriter {
 public:
  // The key's pieces for requests signed by signer; signer must outlive the writer.
  explicit OrderRequestWriter(const Signer& signer);

  // build_order_request(ctx, cmd, shadow, now_ms, out, capacity, amend), byte for byte.
  std::size_t write(const WsApiContext& ctx, const OrderCommandView& cmd,
                    const OrderShadow* shadow, int64_t now_ms, char* out, std::size_t capacity,
                    bool amend) const noexcept;

  // A plain new order (limit or market, not reduce-only): the frame build_ws_api_request
  // writes for its parameters in ascending order (newClientOrderId, newOrderRespType ACK,
  // price, quantity, recvWindow, side, symbol, timeInForce, timestamp, type, with apiKey
  // first when signed) under the method "order.place" and the id "n" + the client order
  // id; 0, nothing written, for any order the pieces do not cover.
  std::size_t write_plain_new(const WsApiContext& ctx, const OrderCommandView& cmd, int64_t now_ms,
                              char* out, std::size_t capacity) const noexcept;

 private:
  // The symbol of a new order the pieces cover, or empty.
  std::string_view covered_symbol(const WsApiContext& ctx, const OrderCommandView& cmd,
                                  std::size_t capacity) const noexcept;
  std::size_t write_new(const WsApiContext& ctx, const OrderCommandView& cmd,
                        std::string_view symbol, int64_t now_ms, char* out) const noexcept;

  const Signer* signer_;
  bool usable_ = false;  // the key is short enough for the fixed buffers
  // From the client order id to the new order's first value, with and without "apiKey".
  std::string json_head_signed_;
  std::string json_head_unsigned_;
  // "apiKey=...&newClientOrderId=" of the signed query.
  std::string query_head_;
};

}  // namespace quovix::venues::binance
