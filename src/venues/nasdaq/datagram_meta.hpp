#pragma once

#include <cstdint>

namespace quovix::venues::nasdaq {

// Where and when one MoldUDP64 datagram arrived; carried with its messages so
// a replay can stamp them as the original receive did.
struct DatagramMeta {
  uint64_t tsc = 0;
  int64_t recv_ts = 0;
  uint64_t ordinal = 0;
  uint8_t line = 0;
};

}  // namespace quovix::venues::nasdaq
