#pragma once
// USD-M signed requests: the parameter list (Spot's, at 16 parameters), the parameters
// of an order command, the per-symbol signed GET and the countdown cancel-all. The list
// is encoded for REST with QueryParams::encode_signed and for the WebSocket API with the
// shared build_ws_api_request. Pure formatting into the caller's buffers: no allocation,
// no logging; every failure is a false result or a cleared ok flag.

#include <cstdint>
#include <string_view>

#include "quovix/venues/binance_common/order_request.hpp"
#include "quovix/venues/binance_common/signed_query.hpp"
#include "quovix/venues/binance_common/ws_api_request.hpp"
#include "venues/binance_usdm/order_shadow.hpp"

namespace quovix::venues::binance_usdm {

using binance::build_ws_api_request;
using binance::QueryBuffer;
using binance::Signer;
using QueryParams = binance::BasicQueryParams<16>;

// Spot's signed call with what the USD-M senders admit and charge it by.
struct RestRequest : binance::RestRequest {
  std::string_view method;
  int32_t weight = 0;
  bool counts_order = false;
};

inline constexpr std::string_view kCountdownPath = "/fapi/v1/countdownCancelAll";
inline constexpr int32_t kCountdownWeight = 10;

// Fills params for cmd: with with_api_key "apiKey" first (when the signer can sign), then
// the new order's, cancel's or modify's parameters in ascending order. post_only_rpi sends
// post-only orders as "RPI" rather than "GTX". False for a modify without shadow or an
// unknown kind; an overflow only clears params.ok, so the encoding that follows fails.
bool order_params(QueryParams& params, const OrderCommandView& cmd, const OrderShadow* shadow,
                  std::string_view symbol, int64_t now_ms, int32_t recv_window,
                  const Signer& signer, bool with_api_key, bool post_only_rpi) noexcept;

// GET path with recvWindow, symbol (left out when empty) and timestamp, signed.
bool signed_symbol_query(const Signer& signer, int32_t recv_window, std::string_view path,
                         std::string_view symbol, int64_t now_ms, int32_t weight,
                         RestRequest& out) noexcept;

// POST /fapi/v1/countdownCancelAll of one symbol (kept when empty), weight 10, signed.
bool countdown_params(const Signer& signer, int32_t recv_window, std::string_view symbol,
                      uint64_t countdown_ms, int64_t now_ms, RestRequest& out) noexcept;

}  // namespace quovix::venues::binance_usdm
