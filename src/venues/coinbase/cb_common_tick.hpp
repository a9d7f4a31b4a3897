#pragma once
// The pace both Coinbase venues keep on their tick. Private to their tick files.

#include <cstdint>

namespace quovix::venues::coinbase {

inline constexpr int64_t kCoinbaseTickNs = 1'000'000'000;
// The venue clock is measured again once half an hour has passed.
inline constexpr int64_t kCoinbaseClockRefreshNs = 1'799'999'999'999;

// A measurement was asked for, or the last one (at measured_ns) is half an hour old.
constexpr bool clock_refresh_due(uint8_t wanted, int64_t measured_ns, int64_t now) noexcept {
  return wanted != 0 || now - measured_ns > kCoinbaseClockRefreshNs;
}

}  // namespace quovix::venues::coinbase
