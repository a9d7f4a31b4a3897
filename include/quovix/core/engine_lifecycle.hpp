#pragma once
// The order lifecycle from venue events. Included at the end of engine.hpp. The
// handlers still count their messages only.

#include "quovix/core/engine.hpp"

namespace quovix {

#define QUOVIX_ENGINE_TEMPLATE template <class Strategy, class Clock, class Transport, class Feed>
#define QUOVIX_ENGINE Engine<Strategy, Clock, Transport, Feed>

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_order_ack(const uint8_t* msg) noexcept { pending(msg); }
QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_reject(const uint8_t* msg) noexcept { pending(msg); }
QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_order_canceled(const uint8_t* msg) noexcept { pending(msg); }
QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_cancel_reject(const uint8_t* msg) noexcept { pending(msg); }
QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_order_status(const uint8_t* msg) noexcept { pending(msg); }
QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::sweep_ack_timeouts(int64_t) noexcept { counter_add(noops_.ack_sweeps); }
QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::after_order_update(OrderView&, const uint8_t*, bool) noexcept {}
QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::publish_order(const OrderView&) noexcept {}

#undef QUOVIX_ENGINE
#undef QUOVIX_ENGINE_TEMPLATE

}  // namespace quovix
