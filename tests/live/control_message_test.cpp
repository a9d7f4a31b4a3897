// Control messages as bytes on a real ring: sizes and offsets as documented, the limits
// record as the engine reads it back, wrap padding, a full ring, and clearing the kill
// switch.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "control_test_support.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/engine_control.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/live/control_message.hpp"
#include "quovix/live/control_plane.hpp"

namespace quovix::live {
namespace {

using test::u32_at;
using test::u64_at;

// Takes the next message off the ring (padding skipped) into a copy.
std::string take(MsgRing& ring) {
  const uint8_t* p = ring.front();
  if (p == nullptr) return {};
  std::string bytes(reinterpret_cast<const char*>(p), u32_at(p, 0));
  ring.pop();
  return bytes;
}

const uint8_t* raw(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

bool zero(const uint8_t* p, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(ControlMessage, KillIs128BytesWithCommandThreeAt64) {
  MsgRing ring(1024);
  RingWriter writer;
  writer.ring = &ring;
  const int64_t before = wall_clock_ns();
  ASSERT_TRUE(post_control_message(writer, 3, 255, 1));
  const int64_t after = wall_clock_ns();
  const std::string m = take(ring);
  ASSERT_EQ(m.size(), 128u);
  const uint8_t* p = raw(m);
  EXPECT_EQ(u32_at(p, 0), 128u);
  EXPECT_EQ(p[4], 13);
  EXPECT_EQ(p[5], 1);
  EXPECT_EQ(p[6], 255);
  EXPECT_EQ(p[7], 0);
  EXPECT_EQ(u32_at(p, 8), 4294967295u);
  const auto stamp = static_cast<int64_t>(u64_at(p, 40));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(p[64], 3);
  EXPECT_EQ(u64_at(p, 72), 1u);
  EXPECT_TRUE(zero(p, 12, 40));
  EXPECT_TRUE(zero(p, 48, 64));
  EXPECT_TRUE(zero(p, 65, 72));
  EXPECT_TRUE(zero(p, 80, 128));
}

TEST(ControlMessage, LimitsAre192BytesAndReadBackByTheEngine) {
  RiskLimits r;
  r.max_order_qty = 150'000'000;
  r.max_order_notional = -2;
  r.max_position = 3;
  r.max_open_orders = 2147483647;
  r.price_collar_bps = 50;
  r.fat_finger_bps = 60;
  r.stale_md_ns = 9'223'372'036'854'000'000;
  r.max_gross_notional = 7;
  r.max_net_notional = 8;
  r.max_loss = 9;
  r.orders_per_sec = 10;
  r.burst = 11;
  r.stp = false;
  r.max_feed_lag_ms = 12;
  const ControlMessage m = build_limits_message(r);
  ASSERT_EQ(m.length(), 192u);
  const uint8_t* p = m.bytes;
  EXPECT_EQ(p[64], 10);
  EXPECT_EQ(p[6], 255);
  EXPECT_EQ(u32_at(p, 8), 4294967295u);
  EXPECT_EQ(control_detail::read_limits(p + 80), r);
  // The documented offsets, not the struct's.
  EXPECT_EQ(u64_at(p, 80 + 0), 150'000'000u);
  EXPECT_EQ(u32_at(p, 80 + 24), 2147483647u);
  EXPECT_EQ(u64_at(p, 80 + 48), 9'223'372'036'854'000'000u);
  EXPECT_EQ(u64_at(p, 80 + 72), 9u);
  EXPECT_EQ(u32_at(p, 80 + 84), 11u);
  EXPECT_EQ(p[80 + 88], 0);
  EXPECT_EQ(u32_at(p, 80 + 92), 12u);
  EXPECT_TRUE(zero(p, 80 + 28, 80 + 32));
  EXPECT_TRUE(zero(p, 80 + 89, 80 + 92));
  EXPECT_TRUE(zero(p, 176, 192));
  r.stp = true;
  EXPECT_EQ(build_limits_message(r).bytes[80 + 88], 1);
}

TEST(ControlMessage, PlaneLimitsCommandCarriesTheWholeUpdatedRecord) {
  test::RecordingPlane rp;
  rp.plane.limits.max_gross_notional = 123;
  rp.plane.limits.max_net_notional = 456;
  ASSERT_EQ(rp.plane.handle("limits max_order_qty=1.5 max_order_notional=1000 max_position=2 "
                            "max_open_orders=10 price_collar_bps=50 fat_finger_bps=100 "
                            "stale_md_ms=250 max_loss=500.25 orders_per_sec=20 burst=40 "
                            "stp=off max_feed_lag_ms=300"),
            "ok limits queued (12 key(s))\n");
  ASSERT_EQ(rp.posted.size(), 1u);
  RiskLimits want;
  want.max_order_qty = 150'000'000;
  want.max_order_notional = 100'000'000'000;
  want.max_position = 200'000'000;
  want.max_open_orders = 10;
  want.price_collar_bps = 50;
  want.fat_finger_bps = 100;
  want.stale_md_ns = 250'000'000;
  want.max_gross_notional = 123;  // not reachable from the command: sent unchanged
  want.max_net_notional = 456;
  want.max_loss = 50'025'000'000;
  want.orders_per_sec = 20;
  want.burst = 40;
  want.stp = false;
  want.max_feed_lag_ms = 300;
  EXPECT_EQ(rp.posted[0].length(), 192u);
  EXPECT_EQ(control_detail::read_limits(rp.posted[0].bytes + 80), want);
  EXPECT_EQ(rp.plane.limits, want);
}

TEST(ControlMessage, UnderlyingBaseIsCutToEightBytes) {
  struct Case {
    const char* base;
    const char* carried;
  };
  const Case cases[] = {{"BTC", "BTC"}, {"ABCDEFGH", "ABCDEFGH"}, {"ABCDEFGHIJK", "ABCDEFGH"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    const ControlMessage m = build_underlying_message(3, 250'000'000, c.base);
    const uint8_t* p = m.bytes;
    EXPECT_EQ(m.length(), 128u);
    EXPECT_EQ(p[64], 12);
    EXPECT_EQ(p[65], 3);
    EXPECT_EQ(u64_at(p, 72), 250'000'000u);
    EXPECT_EQ(p[88], std::strlen(c.carried));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 80), p[88]), c.carried);
    EXPECT_TRUE(zero(p, 80 + p[88], 88));
    EXPECT_TRUE(zero(p, 89, 128));
  }
}

TEST(ControlMessage, AMessageThatWouldCrossTheEndIsPrecededByPadding) {
  MsgRing ring(512);
  RingWriter writer;
  writer.ring = &ring;
  // 384 bytes used, then freed: 128 bytes are left before the end, too few for 192.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(post_control_message(writer, 1, 255, 0));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(take(ring).size(), 128u);
  ASSERT_TRUE(push_control_message(writer, build_limits_message(RiskLimits{})));
  // The consumer's view of the bytes: front() steps over the padding to the message.
  ASSERT_EQ(ring.front(), ring.data());
  const uint8_t* data = ring.data();
  EXPECT_EQ(u32_at(data, 384), 128u);  // the padding record covers the rest
  EXPECT_EQ(data[384 + 4], 0);
  EXPECT_EQ(u32_at(data, 0), 192u);  // and the message starts at the buffer's start
  EXPECT_EQ(data[64], 10);
  const std::string m = take(ring);
  EXPECT_EQ(m.size(), 192u);
  EXPECT_EQ(raw(m)[64], 10);
}

TEST(ControlMessage, AFullRingIsLeftUntouchedNotEvenPadded) {
  MsgRing ring(256);
  RingWriter writer;
  writer.ring = &ring;
  ASSERT_TRUE(post_control_message(writer, 1, 255, 0));
  const std::string before(reinterpret_cast<const char*>(ring.data()), ring.capacity());
  // 128 bytes left before the end: a limits message would pad them and wrap, but the
  // consumer has freed nothing, so neither the padding nor the message is written.
  EXPECT_FALSE(push_control_message(writer, build_limits_message(RiskLimits{})));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ring.data()), ring.capacity()), before);
  EXPECT_EQ(ring.head(), 128u);
  ASSERT_TRUE(post_control_message(writer, 2, 255, 0));
  EXPECT_FALSE(post_control_message(writer, 3, 255, 0));
  EXPECT_EQ(ring.head(), 256u);
  EXPECT_EQ(writer.fulls.load(), 2u);
  EXPECT_EQ(raw(take(ring))[64], 1);
  EXPECT_EQ(raw(take(ring))[64], 2);
  EXPECT_TRUE(take(ring).empty());
}

TEST(ControlMessage, PlaneOnAFullRingAnswersAndWritesNothing) {
  MsgRing ring(256);
  RingWriter writer;
  writer.ring = &ring;
  ControlPlane plane;
  plane.post = [&writer](const ControlMessage& m) { return push_control_message(writer, m); };
  EXPECT_EQ(plane.handle("kill"),
            "ok kill queued (quotes pulled, every order cancelled; the position stays)\n");
  const std::string before(reinterpret_cast<const char*>(ring.data()), ring.capacity());
  EXPECT_EQ(plane.handle("limits burst=3"), "error the control ring is full; try again\n");
  EXPECT_EQ(plane.limits.burst, RiskLimits{}.burst);  // the copy follows the ring
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ring.data()), ring.capacity()), before);
  EXPECT_EQ(ring.head(), 128u);
  EXPECT_EQ(raw(take(ring))[64], 3);
  EXPECT_EQ(plane.handle("pull"), "ok pull queued (every instrument)\n");
  EXPECT_EQ(raw(take(ring))[64], 1);  // the ring is empty again, its head at the start
  EXPECT_EQ(plane.handle("limits burst=3"), "ok limits queued (1 key(s))\n");
  const std::string m = take(ring);
  ASSERT_EQ(m.size(), 192u);
  EXPECT_EQ(control_detail::read_limits(raw(m) + 80).burst, 3);
}

struct UnkillFixture : ::testing::Test {
  MsgRing ring{256};
  RingWriter writer;
  std::atomic<uint32_t> wake{1};
  std::atomic<uint8_t> kill_flag{1};
  std::atomic<uint8_t> kill_seen{1};
  std::atomic<uint32_t> stop_reason{0};
  ClearKillContext context;

  UnkillFixture() {
    writer.ring = &ring;
    context = {&writer, &wake, false, &kill_flag, &kill_seen, &stop_reason};
  }
};

TEST_F(UnkillFixture, ClearsTheFlagsWakesTheEngineAndLiftsAKillStop) {
  stop_reason = kStopReasonKillSwitch;
  ASSERT_TRUE(post_unkill(context));
  const std::string m = take(ring);
  ASSERT_EQ(m.size(), 128u);
  EXPECT_EQ(raw(m)[64], 4);
  EXPECT_EQ(raw(m)[6], 255);
  EXPECT_EQ(u32_at(raw(m), 8), 4294967295u);
  EXPECT_EQ(u64_at(raw(m), 72), 0u);
  EXPECT_EQ(wake.load(), 0u);
  EXPECT_EQ(kill_flag.load(), 0);
  EXPECT_EQ(kill_seen.load(), 0);
  EXPECT_EQ(stop_reason.load(), 0u);
}

TEST_F(UnkillFixture, KeepsAStopForAnyOtherReason) {
  for (uint32_t reason : {1u, 2u, 5u, 8u, 10u}) {
    SCOPED_TRACE(reason);
    stop_reason = reason;
    ASSERT_TRUE(post_unkill(context));
    (void)take(ring);
    EXPECT_EQ(stop_reason.load(), reason);
  }
}

TEST_F(UnkillFixture, AFullRingChangesNothing) {
  stop_reason = kStopReasonKillSwitch;
  ASSERT_TRUE(post_control_message(writer, 1, 255, 0));
  ASSERT_TRUE(post_control_message(writer, 1, 255, 0));
  EXPECT_FALSE(post_unkill(context));
  EXPECT_EQ(wake.load(), 1u);
  EXPECT_EQ(kill_flag.load(), 1);
  EXPECT_EQ(kill_seen.load(), 1);
  EXPECT_EQ(stop_reason.load(), kStopReasonKillSwitch);
  EXPECT_EQ(ring.head(), 256u);
}

}  // namespace
}  // namespace quovix::live
