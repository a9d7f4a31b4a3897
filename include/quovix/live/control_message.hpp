#pragma once
// Control messages (type 13) as the session and the control plane build them for the
// engine's control ring, and the two posting routines used outside the plane.
//
// 128 bytes (192 for limits), little-endian, every byte not listed zero:
//    0 4 length         4 1 type 13      5 1 version 1    6 1 venue (255 every venue)
//    7 1 flags 0        8 4 instrument (4294967295 none)
//   40 8 wall-clock ns when built (written last)
//   64 1 command       65 1 underlying index (command 12)   72 8 argument
//   80   payload: the 96-byte RiskLimits record (command 10, 176..191 zero), or the
//        underlying's base, 8 bytes zero-padded, and its length at 88 (command 12)
//
// RiskLimits record (offsets inside the record):
//    0 max_order_qty   8 max_order_notional   16 max_position   24 max_open_orders (4)
//   32 price_collar_bps   40 fat_finger_bps   48 stale_md_ns   56 max_gross_notional
//   64 max_net_notional   72 max_loss   80 orders_per_sec (4)   84 burst (4)   88 stp (1)
//   92 max_feed_lag_ms (4)

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quovix/config/risk_limits.hpp"
#include "quovix/core/msg_ring.hpp"

namespace quovix::live {

namespace control_layout {
inline constexpr uint8_t kType = 13;
inline constexpr uint32_t kBytes = 128;
inline constexpr uint32_t kLimitsBytes = 192;
inline constexpr std::size_t kVenueAt = 6;
inline constexpr std::size_t kInstrumentAt = 8;
inline constexpr std::size_t kStampAt = 40;
inline constexpr std::size_t kCommandAt = 64;
inline constexpr std::size_t kIndexAt = 65;
inline constexpr std::size_t kArgumentAt = 72;
inline constexpr std::size_t kPayloadAt = 80;
inline constexpr std::size_t kBaseLengthAt = 88;
inline constexpr std::size_t kBaseMax = 8;
}  // namespace control_layout

namespace risk_limits_layout {
inline constexpr std::size_t kBytes = 96;
inline constexpr std::size_t kMaxOrderQty = 0;
inline constexpr std::size_t kMaxOrderNotional = 8;
inline constexpr std::size_t kMaxPosition = 16;
inline constexpr std::size_t kMaxOpenOrders = 24;
inline constexpr std::size_t kPriceCollarBps = 32;
inline constexpr std::size_t kFatFingerBps = 40;
inline constexpr std::size_t kStaleMdNs = 48;
inline constexpr std::size_t kMaxGrossNotional = 56;
inline constexpr std::size_t kMaxNetNotional = 64;
inline constexpr std::size_t kMaxLoss = 72;
inline constexpr std::size_t kOrdersPerSec = 80;
inline constexpr std::size_t kBurst = 84;
inline constexpr std::size_t kStp = 88;
inline constexpr std::size_t kMaxFeedLagMs = 92;
}  // namespace risk_limits_layout

enum class ControlCommand : uint8_t {
  Pull = 1,
  Resume = 2,
  Kill = 3,
  ClearKill = 4,
  Flatten = 9,
  Limits = 10,
  UnderlyingLimit = 12,
};

// One built message; its length is the first word of bytes.
struct alignas(64) ControlMessage {
  uint8_t bytes[control_layout::kLimitsBytes] = {};

  uint32_t length() const noexcept;
  uint8_t command() const noexcept { return bytes[control_layout::kCommandAt]; }
};

// A 128-byte message, stamped with the wall clock last.
ControlMessage build_control_message(uint8_t command, uint8_t venue, uint32_t instrument,
                                     int64_t argument) noexcept;
// Command 10 for every venue, carrying the whole record.
ControlMessage build_limits_message(const RiskLimits& limits) noexcept;
// Command 12: the list index, the new net limit and the base cut to 8 bytes.
ControlMessage build_underlying_message(uint8_t index, int64_t max_net,
                                        std::string_view base) noexcept;
// The record at the documented offsets (padding zero, stp 0 or 1).
void write_risk_limits(uint8_t* at, const RiskLimits& limits) noexcept;

// Puts a built message on the ring: false, with nothing written, when it has no room.
// No wake-up.
bool push_control_message(RingWriter& ring, const ControlMessage& message) noexcept;
// A 128-byte message without instrument; false when the ring had no room. No wake-up.
bool post_control_message(RingWriter& ring, uint8_t command, uint8_t venue,
                          int64_t argument) noexcept;

// The session's stop reason set by the engine's own kill switch.
inline constexpr uint32_t kStopReasonKillSwitch = 4;

// What clearing the kill switch touches outside the engine.
struct ClearKillContext {
  RingWriter* ring = nullptr;
  std::atomic<uint32_t>* wake_word = nullptr;  // the engine's futex word; may be null
  bool wake_shared = false;                    // the word lives in shared memory
  std::atomic<uint8_t>* kill_flag = nullptr;   // the session's two kill-state flags
  std::atomic<uint8_t>* kill_seen = nullptr;
  std::atomic<uint32_t>* stop_reason = nullptr;
};

// Posts the clear-kill message, wakes the engine, clears the two flags and lifts a stop
// that only the kill switch caused (any other stop reason stays). False, with nothing
// else changed, when the ring had no room.
bool post_unkill(const ClearKillContext& context) noexcept;

// Wakes the engine: exchanges the word with 0 and, when it was set, wakes one waiter.
void wake_engine(std::atomic<uint32_t>* word, bool shared) noexcept;

}  // namespace quovix::live
