#pragma once
// Bybit v5 order request bodies: the one JSON object that is the single element of a
// trade-connection frame's "args" and the body of POST /v5/order/create, /amend and
// /cancel alike. Pure formatting into the caller's buffer: no allocation, no state.

#include <cstddef>
#include <cstdint>

#include "quovix/venues/orders/order_command_view.hpp"
#include "venues/bybit/order_shadow.hpp"
#include "venues/bybit/signing.hpp"

namespace quovix::venues::bybit {

// What the caller passes; the writer never goes past it.
inline constexpr std::size_t kOrderArgsBytes = 512;

// The body of cmd (kind 0 new, 1 cancel, 2 amend; any other kind gets only category and
// symbol) into out, at most min(capacity, 512) bytes, with the symbol of context.symbols
// and context.category; the keys are not used. Its length, or 0 when nothing usable was
// written: an instrument of 256 or above or without a symbol, an amend without shadow, or
// no room.
std::size_t encode_order_args(const RequestContext& context, const OrderCommandView& cmd,
                              const OrderShadow* shadow, char* out,
                              std::size_t capacity) noexcept;

}  // namespace quovix::venues::bybit
