#pragma once
// The policy classes a Binance venue reacts to an error with, and the packed value each
// venue's error table sorts a code into: bits 0-7 the reject reason the engine receives,
// bits 8-15 the class, bit 16 set when the code or text was recognised. Pure.

#include <cstdint>

namespace quovix::venues::binance {

// Policy classes.
inline constexpr uint8_t kRejectClassNone = 0;
inline constexpr uint8_t kRejectClassThrottle = 1;
inline constexpr uint8_t kRejectClassRateLimited = 2;
inline constexpr uint8_t kRejectClassClock = 3;
inline constexpr uint8_t kRejectClassReconcile = 4;
inline constexpr uint8_t kRejectClassFilter = 5;
inline constexpr uint8_t kRejectClassIpBan = 6;
inline constexpr uint8_t kRejectClassFatal = 7;
// The venue could not say what became of the request (its server or a time-out): a write
// keeps its shadows and a reconcile round tells; the limiter backs off as for class 1.
inline constexpr uint8_t kRejectClassUnknown = 8;

inline constexpr uint32_t kRejectKnown = 1u << 16;

constexpr uint32_t pack_reject(uint8_t reason, uint8_t cls, bool known) noexcept {
  return uint32_t{reason} | uint32_t{cls} << 8 | (known ? kRejectKnown : 0u);
}
constexpr uint8_t reject_reason_of(uint32_t packed) noexcept { return packed & 0xff; }
constexpr uint8_t reject_class_of(uint32_t packed) noexcept { return (packed >> 8) & 0xff; }
constexpr bool reject_known(uint32_t packed) noexcept { return (packed & kRejectKnown) != 0; }

}  // namespace quovix::venues::binance
