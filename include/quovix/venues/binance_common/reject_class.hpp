#pragma once
// Binance error codes and messages sorted into the reject reason the engine receives and
// the policy class the venue reacts with. One packed 32-bit value: bits 0-7 the reject
// reason, bits 8-15 the class, bit 16 set when the code or text was recognised. Pure.

#include <cstdint>
#include <string_view>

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

inline constexpr uint32_t kRejectKnown = 1u << 16;

constexpr uint32_t pack_reject(uint8_t reason, uint8_t cls, bool known) noexcept {
  return uint32_t{reason} | uint32_t{cls} << 8 | (known ? kRejectKnown : 0u);
}
constexpr uint8_t reject_reason_of(uint32_t packed) noexcept { return packed & 0xff; }
constexpr uint8_t reject_class_of(uint32_t packed) noexcept { return (packed >> 8) & 0xff; }
constexpr bool reject_known(uint32_t packed) noexcept { return (packed & kRejectKnown) != 0; }

uint32_t classify_reject(int32_t code, std::string_view msg) noexcept;
// For codes whose meaning is in the text; always recognised.
uint32_t classify_reject_text(std::string_view msg) noexcept;
// For -1013 and "Filter failure" texts; always recognised.
uint32_t classify_filter_failure(std::string_view msg) noexcept;

}  // namespace quovix::venues::binance
