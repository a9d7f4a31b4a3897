#pragma once
// USD-M error codes sorted into the reject reason the engine receives and the policy
// class the venue reacts with, packed as Spot packs them (pack_reject: bits 0-7 the
// reason, 8-15 the class, bit 16 set for a code of the table). Pure.

#include <cstdint>
#include <string_view>

#include "venues/binance_common/reject_class.hpp"

namespace quovix::venues::binance_usdm {

using binance::pack_reject;
using binance::reject_class_of;
using binance::reject_known;
using binance::reject_reason_of;

// The message is read only for -2010, whose post-only refusals share the code with
// other order refusals.
uint32_t classify_reject(int32_t code, std::string_view message) noexcept;

}  // namespace quovix::venues::binance_usdm
