#pragma once
// The engine's state of the order lifecycle beyond the order table.

#include <cstdint>

namespace quovix {

struct LifecycleState {
  uint64_t ack_sweeps = 0;  // ack-timeout sweeps run
};

}  // namespace quovix
