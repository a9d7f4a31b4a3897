// The control-plane callbacks and the control ring's one poster.

#include "quovix/live/control_callbacks.hpp"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/core/msg_ring.hpp"
#include "quovix/core/param_table.hpp"
#include "quovix/live/control_params.hpp"
#include "quovix/live/control_plane.hpp"
#include "quovix/live/kill_state.hpp"
#include "support/log_capture.hpp"

namespace quovix::live {
namespace {

using quovix::test::drain_log;

struct Callbacks : ::testing::Test {
  MsgRing ring{256};  // two 128-byte messages
  RingWriter writer;
  std::atomic<uint32_t> wake_word{0};
  std::atomic<uint32_t> stop_reason{0};
  int32_t lock_fd = -1;
  KillState kill;
  KillRecord record;
  std::unique_ptr<ControlPoster> poster;
  SessionControl s;

  void SetUp() override {
    writer.ring = &ring;
    poster = std::make_unique<ControlPoster>(writer, &wake_word, false);
    kill.latched = true;
    kill.reason = 2;
    kill.realized_raw = -500;
    record.engine_reason = 2;
    record.venue_seen = {1, 0, 1};
    s.poster = poster.get();
    s.stop_reason = &stop_reason;
    s.lock_descriptor = &lock_fd;
    s.kill = &kill;
    s.kill_record = &record;
    s.venue_names = {"bn", "okx", "BN2"};
    drain_log();
  }
};

TEST_F(Callbacks, HandoffNeedsTheLockAndTheFirstStopStays) {
  EXPECT_EQ(control_handoff(s),
            "this session holds no instance lock ([engine] instance_lock = true or --standby)");
  EXPECT_EQ(stop_reason.load(), 0u);
  lock_fd = 7;
  control_stop(s);
  EXPECT_EQ(control_handoff(s), "");
  EXPECT_EQ(stop_reason.load(), 8u);  // stop came first
  stop_reason = 0;
  EXPECT_EQ(control_handoff(s), "");
  EXPECT_EQ(stop_reason.load(), 10u);
  control_stop(s);
  EXPECT_EQ(stop_reason.load(), 10u);
}

TEST_F(Callbacks, VenueByExactName) {
  uint8_t id = 99;
  EXPECT_TRUE(find_venue_by_name(s.venue_names, "okx", id));
  EXPECT_EQ(id, 1);
  id = 99;
  EXPECT_FALSE(find_venue_by_name(s.venue_names, "BN", id));
  EXPECT_FALSE(find_venue_by_name(s.venue_names, "bn2", id));
  EXPECT_FALSE(find_venue_by_name(s.venue_names, "b", id));
  EXPECT_EQ(id, 99);
}

TEST_F(Callbacks, UnkillWritesClearKillAndResetsTheRecord) {
  wake_word = 1;
  stop_reason = 4;  // the kill switch's own stop is lifted
  ASSERT_TRUE(control_unkill(s));
  EXPECT_EQ(wake_word.load(), 0u);
  EXPECT_FALSE(kill.latched);
  EXPECT_EQ(kill.reason, 0);
  EXPECT_EQ(kill.realized_raw, -500);
  EXPECT_EQ(record.engine_reason, 0);
  EXPECT_EQ(record.venue_seen, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(stop_reason.load(), 0u);
  const uint8_t* m = ring.front();
  ASSERT_NE(m, nullptr);
  std::vector<uint8_t> want(128, 0);
  want[0] = 128;
  want[4] = 13;
  want[5] = 1;
  want[6] = 255;
  std::memset(&want[8], 0xff, 4);
  want[64] = 4;
  std::vector<uint8_t> got(m, m + 128);
  int64_t stamp = 0;
  std::memcpy(&stamp, &got[40], 8);
  EXPECT_GT(stamp, 1'600'000'000'000'000'000);  // wall-clock ns
  std::memset(&got[40], 0, 8);
  EXPECT_EQ(got, want);
  EXPECT_NE(drain_log().find("control socket: clearing the kill switch and resuming quoting"),
            std::string::npos);
}

TEST_F(Callbacks, UnkillOnAFullRingKeepsEverything) {
  ASSERT_TRUE(poster->post_message(1, 0, 0));
  ASSERT_TRUE(poster->post_message(1, 0, 0));
  stop_reason = 4;
  EXPECT_FALSE(control_unkill(s));
  EXPECT_TRUE(kill.latched);
  EXPECT_EQ(kill.reason, 2);
  EXPECT_EQ(record.engine_reason, 2);
  EXPECT_EQ(record.venue_seen, (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(stop_reason.load(), 4u);
  EXPECT_NE(drain_log().find("control socket: clearing the kill switch"), std::string::npos);
}

TEST_F(Callbacks, PushWakesOnlyASleepingEngine) {
  const ControlMessage m = build_control_message(3, 0, 4294967295u, 0);
  EXPECT_TRUE(poster->post(m));
  EXPECT_EQ(wake_word.load(), 0u);
  wake_word = 1;
  EXPECT_TRUE(poster->post(m));
  EXPECT_EQ(wake_word.load(), 0u);
  wake_word = 1;
  EXPECT_FALSE(poster->post(m));  // full: nothing written, no wake
  EXPECT_EQ(wake_word.load(), 1u);
}

TEST_F(Callbacks, PlaneReachesTheSession) {
  ControlPlane plane;
  s.control_status = [] { return std::string("st"); };
  install_control_callbacks(plane, s);
  uint8_t id = 0;
  EXPECT_TRUE(plane.venue_by_name("BN2", id));
  EXPECT_EQ(id, 2);
  EXPECT_EQ(plane.control_status(), "st");
  EXPECT_EQ(plane.params_text(0), "");
  plane.stop();
  EXPECT_EQ(stop_reason.load(), 8u);
  EXPECT_TRUE(plane.unkill());
  EXPECT_FALSE(kill.latched);
}

// `param` reaches the engine's control ring through the poster, woken, only with a publisher.
TEST(ControlParams, PublisherPostsThroughThePoster) {
  MsgRing ring(1024);  // two 448-byte updates
  RingWriter writer;
  writer.ring = &ring;
  std::atomic<uint32_t> word{1};
  ControlPoster poster(writer, &word, false);
  ParamDescriptor width;
  width.name = "width";
  width.offset = 0;
  width.has_min_int = true;
  width.min_int = 1;
  const ParamTable table({width}, 8);
  const std::vector<uint8_t> start = {4, 0, 0, 0, 0, 0, 0, 0};
  std::unique_ptr<ParamPublisher> publisher =
      make_param_publisher(table, start, 1, &ControlPoster::push_sink, &poster);

  SessionControl s;
  s.poster = &poster;
  ControlPlane without;
  install_control_callbacks(without, s);
  EXPECT_EQ(without.handle("param width=3"), "error this session takes no parameter updates\n");
  EXPECT_EQ(ring.front(), nullptr);

  s.params = publisher.get();
  ControlPlane plane;
  install_control_callbacks(plane, s);
  EXPECT_EQ(plane.handle("param width=0"), "error parameter 'width': value 0 outside [1, inf]\n");
  EXPECT_EQ(ring.front(), nullptr);
  EXPECT_EQ(plane.handle("param width=3"), "ok param queued seq=1 (every instrument)\n");
  EXPECT_EQ(word.load(), 0u);  // the engine was woken
  const uint8_t* m = ring.front();
  ASSERT_NE(m, nullptr);
  uint32_t length = 0;
  int64_t value = 0;
  std::memcpy(&length, m, 4);
  std::memcpy(&value, m + 192, 8);
  EXPECT_EQ(length, 448u);
  EXPECT_EQ(m[4], 26);
  EXPECT_EQ(m[68], 1);  // from the control socket
  EXPECT_EQ(value, 3);
  ring.pop();
  EXPECT_EQ(plane.handle("param width=5"), "ok param queued seq=2 (every instrument)\n");
  EXPECT_EQ(plane.handle("param width=6"), "ok param queued seq=3 (every instrument)\n");
  EXPECT_EQ(plane.handle("param width=7"), "error the control ring is full; try again\n");
  EXPECT_EQ(publisher->dropped, 1u);
  drain_log();
}

TEST(ControlPosterThreads, TwoProducersKeepEveryMessageWholeAndInOrder) {
  MsgRing ring(65536);
  RingWriter writer;
  writer.ring = &ring;
  std::atomic<uint32_t> word{0};
  ControlPoster poster(writer, &word, false);
  constexpr int64_t kEach = 100000;
  const auto produce = [&poster](uint8_t who) {
    for (int64_t i = 0; i < kEach; ++i) {
      ControlMessage m = build_control_message(1, who, 4294967295u, i);
      while (!poster.post(m)) std::this_thread::yield();
    }
  };
  std::thread a(produce, 0), b(produce, 1);
  int64_t next[2] = {0, 0};
  int64_t bad = 0;
  while (next[0] < kEach || next[1] < kEach) {
    const uint8_t* m = ring.front();
    if (m == nullptr) {
      std::this_thread::yield();
      continue;
    }
    uint32_t length = 0;
    int64_t arg = 0;
    std::memcpy(&length, m, 4);
    std::memcpy(&arg, m + control_layout::kArgumentAt, 8);
    const uint8_t who = m[control_layout::kVenueAt];
    if (length != 128 || m[4] != 13 || who > 1 || m[control_layout::kCommandAt] != 1 ||
        arg != next[who]) {
      ++bad;
      break;
    }
    ++next[who];
    ring.pop();
  }
  a.join();
  b.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(next[0], kEach);
  EXPECT_EQ(next[1], kEach);
  EXPECT_EQ(ring.front(), nullptr);
}

}  // namespace
}  // namespace quovix::live
