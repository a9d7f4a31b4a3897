#pragma once
// Binance Spot error codes and messages sorted into the reject reason the engine receives
// and the policy class the venue reacts with (packed as binance_common/reject_class.hpp
// packs them). Pure.

#include <cstdint>
#include <string_view>

#include "venues/binance_common/reject_class.hpp"

namespace quovix::venues::binance {

uint32_t classify_reject(int32_t code, std::string_view msg) noexcept;
// For codes whose meaning is in the text; always recognised.
uint32_t classify_reject_text(std::string_view msg) noexcept;
// For -1013 and "Filter failure" texts; always recognised.
uint32_t classify_filter_failure(std::string_view msg) noexcept;

}  // namespace quovix::venues::binance
