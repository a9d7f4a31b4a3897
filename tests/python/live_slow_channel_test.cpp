// The host's slow channel object without an interpreter: the parameter update bytes it
// puts on the ring, its sizes and its refusals.

#include "live_slow_channel.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/core/clock.hpp"

namespace quovix::py_live {
namespace {

// Copies the bytes out because a field in a byte vector need not be aligned for T. The offset is
// not checked against the size, so the message must be long enough.
template <typename T>
T at(const std::vector<uint8_t>& m, std::size_t offset) {
  T v;
  std::memcpy(&v, m.data() + offset, sizeof v);
  return v;
}

// Every message waiting on the channel's parameter ring, as the engine would take them.
std::vector<std::vector<uint8_t>> take_updates(LiveSlowChannel& ch) {
  MsgRing& ring = ch.channel()->param_ring();
  std::vector<std::vector<uint8_t>> out;
  // The oldest message comes first, and a null front means the ring is empty. Each message begins
  // with its own length in four bytes.
  for (const uint8_t* p = ring.front(); p != nullptr; p = ring.front()) {
    uint32_t len;
    std::memcpy(&len, p, 4);
    // The copy has to be made before the pop, which gives the bytes back to the ring for reuse.
    out.emplace_back(p, p + len);
    ring.pop();
  }
  return out;
}

// Instruments are numbered by their place in the list, so 0 and 1 are valid here and 2 is the
// first refused. The braces build the channel directly in the caller's object, with no copy or
// move.
LiveSlowChannel two_symbols(uint64_t fills = 16) { return {{"BTCUSDT", "ETHUSDT"}, fills, 4, 0}; }

TEST(LiveSlowChannel, SizesAndInterval) {
  struct Case {
    uint64_t fills, rows;
    int64_t interval;
    uint64_t want_fills, want_rows;
    int64_t want_interval;
  };
  // Sizes are rounded up to a power of two and are at least 2: 1000 becomes 1024, 5 becomes 8, 0
  // becomes 2. A negative interval is stored as 0.
  const Case cases[] = {
      {1000, 4096, 10000000, 1024, 4096, 10000000},
      {0, 0, 0, 2, 2, 0},
      {1, 1, -1, 2, 2, 0},
      {1024, 5, -10000000, 1024, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fills);
    LiveSlowChannel ch({"A"}, c.fills, c.rows, c.interval);
    EXPECT_EQ(ch.fills_capacity(), c.want_fills);
    EXPECT_EQ(ch.recent_rows(), c.want_rows);
    EXPECT_EQ(ch.channel()->snapshot_interval_ns(), c.want_interval);
  }
  try {
    LiveSlowChannel empty({}, 16, 16, 0);
    FAIL() << "an empty symbol list was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "quovix: a slow channel needs at least one instrument");
  }
}

TEST(LiveSlowChannel, PublishWritesTheUpdateAtItsDocumentedOffsets) {
  LiveSlowChannel ch = two_symbols();
  // The extremes of both types show that field numbers and values travel unchanged, without a
  // range check or a sign error.
  const uint16_t fields[] = {3, 65535, 0};
  const int64_t values[] = {-5, INT64_MAX, INT64_MIN};
  // The message carries a wall clock time that can't be predicted, so it is bracketed by readings
  // taken before and after the publishes.
  const int64_t before = wall_clock_ns();
  ASSERT_TRUE(ch.publish(1, fields, values));
  // Any negative instrument addresses the whole table: -7 and -1 both arrive as 4294967295.
  ASSERT_TRUE(ch.publish(-7, {}, {}));
  ASSERT_TRUE(ch.publish(-1, std::span(fields, 1), std::span(values, 1)));
  const int64_t after = wall_clock_ns();

  const auto updates = take_updates(ch);
  ASSERT_EQ(updates.size(), 3u);
  const uint32_t want_inst[] = {1, 4294967295u, 4294967295u};
  const uint32_t want_count[] = {3, 0, 1};
  for (std::size_t i = 0; i < updates.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t>& m = updates[i];
    ASSERT_EQ(m.size(), 448u);
    EXPECT_EQ(at<uint32_t>(m, 0), 448u);
    EXPECT_EQ(m[4], 26);
    EXPECT_EQ(m[5], 1);
    EXPECT_EQ(m[6], 255);
    EXPECT_EQ(m[7], 1);
    EXPECT_EQ(at<uint32_t>(m, 8), want_inst[i]);
    const int64_t wall = at<int64_t>(m, 40);
    EXPECT_GE(wall, before);
    EXPECT_LE(wall, after);
    EXPECT_EQ(at<uint32_t>(m, 64), want_count[i]);
    EXPECT_EQ(m[68], 0);  // origin: the strategy
    // Accepted updates are numbered from 1 across all instruments, not per instrument.
    EXPECT_EQ(at<uint64_t>(m, 72), i + 1);
    for (std::size_t k = 0; k < 32; ++k) {
      const bool used = k < want_count[i];
      // The 32 two-byte fields fill bytes 80 to 144 and the 32 eight-byte values fill 192 to 448,
      // the end of the message. Slots beyond the count must be zero.
      EXPECT_EQ(at<uint16_t>(m, 80 + 2 * k), used ? fields[k] : 0) << k;
      EXPECT_EQ(at<int64_t>(m, 192 + 8 * k), used ? values[k] : 0) << k;
    }
    // Everything else is zero: reserved bytes and the empty source text.
    for (const auto& [from, to] :
         {std::pair<std::size_t, std::size_t>{12, 40}, {48, 64}, {69, 72}, {144, 192}}) {
      for (std::size_t b = from; b < to; ++b) EXPECT_EQ(m[b], 0) << "byte " << b;
    }
  }
  EXPECT_EQ(ch.published(), 3u);
  EXPECT_EQ(ch.refused(), 0u);
}

TEST(LiveSlowChannel, RefusalsLeaveCountsAndNumbersAlone) {
  LiveSlowChannel ch = two_symbols();
  // One entry more than an update may hold, so the case of 33 stays within the arrays.
  const uint16_t fields[33] = {};
  const int64_t values[33] = {};
  struct Case {
    int64_t inst;
    std::size_t fields, values;
    const char* error;
  };
  const Case cases[] = {
      {2, 1, 1, "instrument 2 is not in the instrument table"},
      {INT64_MAX, 0, 0, "instrument 9223372036854775807 is not in the instrument table"},
      {0, 33, 33, "slow channel: at most 32 (field, value) pairs of equal count per update"},
      {0, 2, 1, "slow channel: at most 32 (field, value) pairs of equal count per update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      // Bad arguments throw and are not counted as refused; a full ring or a closed channel
      // returns false instead.
      ch.publish(c.inst, std::span(fields, c.fields), std::span(values, c.values));
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_EQ(ch.published(), 0u);
  EXPECT_EQ(ch.refused(), 0u);

  // A full ring refuses without using up a number; the next accepted update takes it.
  uint64_t accepted = 0;
  while (ch.publish(0, std::span(fields, 32), std::span(values, 32))) ++accepted;
  // 65536 / 448 gives 146 messages, with 128 bytes left over, too few for another.
  EXPECT_EQ(accepted, 65536u / 448u);
  EXPECT_FALSE(ch.publish(0, {}, {}));
  // One refusal ended the loop above and the second came from the empty update, which takes a full
  // message as well.
  EXPECT_EQ(ch.refused(), 2u);
  EXPECT_EQ(ch.published(), accepted);
  const auto drained = take_updates(ch);
  ASSERT_EQ(drained.size(), accepted);
  EXPECT_EQ(at<uint64_t>(drained.back(), 72), accepted);
  ASSERT_TRUE(ch.publish(1, {}, {}));
  const auto next = take_updates(ch);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(at<uint64_t>(next[0], 72), accepted + 1);

  ch.close();
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.publish(0, {}, {}));
  EXPECT_EQ(ch.published(), accepted + 1);
  // A publish on a closed channel returns false but is not added to the refusals.
  EXPECT_EQ(ch.refused(), 2u);
  EXPECT_TRUE(take_updates(ch).empty());
}

TEST(LiveSlowChannel, DrainFillsTakesWaitingFillsOnce) {
  LiveSlowChannel ch = two_symbols(4);
  EXPECT_EQ(ch.drain_fills(), "");
  for (int i = 0; i < 3; ++i) {
    SlowFill f{};
    f.price = 100 + i;
    f.instrument = static_cast<uint32_t>(i % 2);
    ASSERT_TRUE(ch.channel()->append_fill(f));
  }
  const std::string first = ch.drain_fills();
  ASSERT_EQ(first.size(), 3 * sizeof(SlowFill));
  for (int i = 0; i < 3; ++i) {
    SlowFill f;
    std::memcpy(&f, first.data() + i * sizeof f, sizeof f);
    // The fills were appended with sequence 0; the channel numbers them itself, starting at 1.
    EXPECT_EQ(f.sequence, static_cast<uint64_t>(i + 1));
    EXPECT_EQ(f.price, 100 + i);
  }
  EXPECT_EQ(ch.drain_fills(), "");
  // The ring's room came back: four more fit, the fifth overflows.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ch.channel()->append_fill(SlowFill{}));
  EXPECT_FALSE(ch.channel()->append_fill(SlowFill{}));
  // The overflow is recorded as failure code 3, yet the four fills already in the ring can still
  // be drained.
  EXPECT_EQ(ch.failure(), 3);
  EXPECT_EQ(ch.drain_fills().size(), 4 * sizeof(SlowFill));
}

TEST(LiveSlowChannel, WatchdogCallsAndFailureCodes) {
  LiveSlowChannel ch = two_symbols();
  EXPECT_EQ(ch.check(INT64_MAX), 0);
  ch.begin_call(-5, 5);  // wraps to a deadline of 0: no call running
  EXPECT_EQ(ch.check(INT64_MAX), 0);
  // The deadline is 100 + 50 = 150 and the start time becomes the heartbeat. A check at exactly
  // 150 still passes; 151 is late and sets code 2.
  ch.begin_call(100, 50);
  EXPECT_EQ(ch.last_heartbeat(), 100);
  EXPECT_EQ(ch.check(150), 0);
  EXPECT_EQ(ch.check(151), 2);
  // The first code stays: a later fail returns false and changes nothing.
  EXPECT_FALSE(ch.fail(1));
  EXPECT_EQ(ch.failure(), 2);
  // Ending the call moves the heartbeat to 300 and sets the deadline back to 0, which means that
  // no call is running.
  ch.end_call(300);
  EXPECT_EQ(ch.last_heartbeat(), 300);
  EXPECT_EQ(ch.channel()->call_deadline(), 0);

  // Codes outside 1 to 4 throw even though this channel already holds a failure, so the range is
  // checked regardless of the recorded code.
  for (int32_t bad : {0, 5, -1}) {
    try {
      ch.fail(bad);
      FAIL() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "bad slow failure code " + std::to_string(bad));
    }
  }
  // A new channel is needed because the one above already holds code 2 and would turn down 4.
  LiveSlowChannel fresh = two_symbols();
  EXPECT_TRUE(fresh.fail(4));
  EXPECT_FALSE(fresh.fail(1));
  EXPECT_EQ(fresh.failure(), 4);
}

}  // namespace
}  // namespace quovix::py_live
