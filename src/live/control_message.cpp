#include "quovix/live/control_message.hpp"

#include <cstring>

#include "quovix/core/clock.hpp"

namespace quovix::live {

namespace {

namespace cl = control_layout;

void put_u32(uint8_t* p, std::size_t at, uint32_t v) noexcept { std::memcpy(p + at, &v, 4); }
void put_i64(uint8_t* p, std::size_t at, int64_t v) noexcept { std::memcpy(p + at, &v, 8); }

// Header, scope, command and argument; the caller adds its payload, then stamps.
void begin(ControlMessage& m, uint32_t length, uint8_t command, uint8_t venue,
           uint32_t instrument, int64_t argument) noexcept {
  put_u32(m.bytes, 0, length);
  m.bytes[4] = cl::kType;
  m.bytes[5] = 1;
  m.bytes[cl::kVenueAt] = venue;
  put_u32(m.bytes, cl::kInstrumentAt, instrument);
  m.bytes[cl::kCommandAt] = command;
  put_i64(m.bytes, cl::kArgumentAt, argument);
}

void stamp(ControlMessage& m) noexcept { put_i64(m.bytes, cl::kStampAt, wall_clock_ns()); }

}  // namespace

uint32_t ControlMessage::length() const noexcept {
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

ControlMessage build_control_message(uint8_t command, uint8_t venue, uint32_t instrument,
                                     int64_t argument) noexcept {
  ControlMessage m;
  begin(m, cl::kBytes, command, venue, instrument, argument);
  stamp(m);
  return m;
}

void write_risk_limits(uint8_t* at, const RiskLimits& r) noexcept {
  namespace rl = risk_limits_layout;
  std::memset(at, 0, rl::kBytes);
  put_i64(at, rl::kMaxOrderQty, r.max_order_qty);
  put_i64(at, rl::kMaxOrderNotional, r.max_order_notional);
  put_i64(at, rl::kMaxPosition, r.max_position);
  put_u32(at, rl::kMaxOpenOrders, static_cast<uint32_t>(r.max_open_orders));
  put_i64(at, rl::kPriceCollarBps, r.price_collar_bps);
  put_i64(at, rl::kFatFingerBps, r.fat_finger_bps);
  put_i64(at, rl::kStaleMdNs, r.stale_md_ns);
  put_i64(at, rl::kMaxGrossNotional, r.max_gross_notional);
  put_i64(at, rl::kMaxNetNotional, r.max_net_notional);
  put_i64(at, rl::kMaxLoss, r.max_loss);
  put_u32(at, rl::kOrdersPerSec, static_cast<uint32_t>(r.orders_per_sec));
  put_u32(at, rl::kBurst, static_cast<uint32_t>(r.burst));
  at[rl::kStp] = r.stp ? 1 : 0;
  put_u32(at, rl::kMaxFeedLagMs, static_cast<uint32_t>(r.max_feed_lag_ms));
}

ControlMessage build_limits_message(const RiskLimits& limits) noexcept {
  ControlMessage m;
  begin(m, cl::kLimitsBytes, static_cast<uint8_t>(ControlCommand::Limits), 255,
        4294967295u, 0);
  write_risk_limits(m.bytes + cl::kPayloadAt, limits);
  stamp(m);
  return m;
}

ControlMessage build_underlying_message(uint8_t index, int64_t max_net,
                                        std::string_view base) noexcept {
  ControlMessage m;
  begin(m, cl::kBytes, static_cast<uint8_t>(ControlCommand::UnderlyingLimit), 255,
        4294967295u, max_net);
  m.bytes[cl::kIndexAt] = index;
  const std::size_t n = base.size() < cl::kBaseMax ? base.size() : cl::kBaseMax;
  if (n != 0) std::memcpy(m.bytes + cl::kPayloadAt, base.data(), n);
  m.bytes[cl::kBaseLengthAt] = static_cast<uint8_t>(n);
  stamp(m);
  return m;
}

bool push_control_message(RingWriter& ring, const ControlMessage& message) noexcept {
  return ring.push(message.bytes);
}

bool post_control_message(RingWriter& ring, uint8_t command, uint8_t venue,
                          int64_t argument) noexcept {
  return push_control_message(ring,
                              build_control_message(command, venue, 4294967295u, argument));
}

void wake_engine(std::atomic<uint32_t>* word, bool shared) noexcept {
  if (word != nullptr && word->exchange(0, std::memory_order_seq_cst) != 0) {
    futex_wake(word, shared);
  }
}

bool post_unkill(const ClearKillContext& c) noexcept {
  if (c.ring == nullptr ||
      !post_control_message(*c.ring, static_cast<uint8_t>(ControlCommand::ClearKill), 255, 0)) {
    return false;
  }
  wake_engine(c.wake_word, c.wake_shared);
  if (c.kill_flag != nullptr) c.kill_flag->store(0, std::memory_order_relaxed);
  if (c.kill_seen != nullptr) c.kill_seen->store(0, std::memory_order_relaxed);
  if (c.stop_reason != nullptr) {
    // Only a stop the kill switch itself caused is lifted; an operator's or a signal's
    // stop must still end the session.
    uint32_t expected = kStopReasonKillSwitch;
    c.stop_reason->compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }
  return true;
}

}  // namespace quovix::live
