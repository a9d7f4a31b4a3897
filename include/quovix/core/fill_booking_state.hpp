#pragma once
// The engine's state of fill booking.

#include <cstdint>

namespace quovix {

struct FillBookingState {
  uint64_t fills_seen = 0;
};

}  // namespace quovix
