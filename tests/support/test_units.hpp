#pragma once
// Units the tests write amounts and times in. One definition, so that test files compiled
// together in one unit do not define them twice.

#include <cstdint>

namespace quovix::test {

inline constexpr int64_t kE8 = 100'000'000;  // 1.0 in 1e-8 units
inline constexpr int64_t kOne = kE8;
inline constexpr int64_t kMs = 1'000'000;    // one millisecond in ns
inline constexpr int64_t kSec = 1'000'000'000;  // one second in ns
inline constexpr int64_t kT0 = 1'700'000'000'000'000'000;  // a wall-clock-like start, ns

}  // namespace quovix::test
