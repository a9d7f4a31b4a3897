#pragma once
// Fill booking, venue position reports and balance reports. Included at the end of
// engine.hpp. The handlers still count their messages only.

#include "quovix/core/engine.hpp"

namespace quovix {

#define QUOVIX_ENGINE_TEMPLATE template <class Strategy, class Clock, class Transport, class Feed>
#define QUOVIX_ENGINE Engine<Strategy, Clock, Transport, Feed>

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::handle_fill(const uint8_t* msg) noexcept { pending(msg); }
QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_position_event(const uint8_t* msg) noexcept { pending(msg); }
QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_balance_report(const uint8_t* msg) noexcept { pending(msg); }
QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_position_report(uint32_t, uint8_t, int64_t, int64_t) noexcept {}
QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::publish_fill(uint32_t, uint8_t, int64_t, int64_t, int64_t, int64_t, uint8_t,
                                 const OrderView&, const FillEvent*) noexcept {}
QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::publish_position(uint32_t) noexcept {}

#undef QUOVIX_ENGINE
#undef QUOVIX_ENGINE_TEMPLATE

}  // namespace quovix
