#pragma once
// The order path's request writer: a new order's "order.place" frame written in one pass
// from pieces fixed once per signer (the API key in both its query and its JSON form), its
// signed query beside it, then the signature; every other request, and any new order the
// pieces do not cover, through build_order_request. The bytes are always those of
// build_order_request for the same arguments. Nothing allocates after construction.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quovix/venues/binance/order_request.hpp"
#include "quovix/venues/binance/signed_query.hpp"
#include "quovix/venues/binance/ws_api_request.hpp"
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

 private:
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
