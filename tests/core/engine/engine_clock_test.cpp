/*
 * Drives EngineClock with a fake counter and a fake wall clock, and checks how it turns ticks into
 * nanoseconds and reacts to published calibrations. A test sets the counter, optionally installs a
 * mapping, publishes another through TscCalibration and polls, then compares now() and the
 * recorded figures. The fakes are globals that keep their values between tests, so the fixture
 * resets them in SetUp(). The last test also runs the default source against the real counter.
 */
#include "quovix/core/engine_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace quovix {
namespace {

// The clock receives its sources as plain function pointers, which cannot carry state, so the fake
// readings live in globals.
std::atomic<uint64_t> g_ticks{0};
std::atomic<int64_t> g_wall{0};
uint64_t fake_ticks() noexcept { return g_ticks.load(); }
int64_t fake_wall() noexcept { return g_wall.load(); }

constexpr int64_t kBaseNs = 1'700'000'000'000'000'000;
constexpr uint64_t kBaseTicks = 1'000'000;
// 10^10 in 32.32 fixed point (about 2.33 ns a tick) keeps the slew figures exact.
constexpr uint64_t kSlope = 10'000'000'000ull;

// Two results with the same slope differ by exactly their offsets at every counter value, so
// offset_ns is the error the clock should measure.
TscMapping mapping(int64_t offset_ns, uint64_t slope = kSlope, bool valid = true) {
  return {kBaseTicks, kBaseNs + offset_ns, slope, 2.5, valid};
}

class EngineClockTest : public testing::Test {
 protected:
  // The counter stands 4,000,000 ticks past the base, about 9.3 ms at kSlope. The wall value 42 is
  // far from any mapped time, so a reading shows which source was used.
  void SetUp() override {
    g_ticks = kBaseTicks + 4'000'000;
    g_wall = 42;
    clock.set_step_threshold_ns(1'000'000);
  }
  // A clock that already follows mapping(0).
  void follow_base() {
    // Bypasses pub, so the next publication is treated as a correction to a running clock and not
    // adopted as its first mapping.
    clock.set_mapping(static_cast<int64_t>(kBaseTicks), kBaseNs, kSlope, 2.5, true);
  }

  // Declared before clock, which holds its address, so that it is built first and destroyed last.
  TscCalibration pub;
  EngineClock clock{&pub, &fake_ticks, &fake_wall};
};

TEST_F(EngineClockTest, NowByMapping) {
  EXPECT_EQ(clock.now(), 42) << "no mapping: the wall clock";
  follow_base();
  const int64_t expected =
      kBaseNs + static_cast<int64_t>((4'000'000 * static_cast<__int128>(kSlope)) >> 32);
  EXPECT_EQ(clock.now(), expected);
  // The shift rounds down for negative products too: -1000 ticks are -2328.3 ns, which becomes
  // -2329.
  g_ticks = kBaseTicks - 1000;  // before the base: the difference is signed
  EXPECT_EQ(clock.now(),
            kBaseNs + static_cast<int64_t>((-1000 * static_cast<__int128>(kSlope)) >> 32));
  // A direct set_mapping() accepts slope 0, whereas a published slope of 0 is ignored once the
  // clock is mapped.
  clock.set_mapping(0, 0, 0, 0.0, true);
  EXPECT_EQ(clock.now(), static_cast<int64_t>(kBaseTicks - 1000)) << "slope 0: the raw counter";
}

TEST_F(EngineClockTest, PublicationBeingWrittenIsRetriedLater) {
  pub.publish(mapping(0));
  // Overwrites the sequence that publish() left, as if a second write had begun. Polling must
  // neither take the data nor record a generation, so the initial 0xFFFFFFFF stays.
  pub.sequence.store(3);  // odd: a write in progress
  EXPECT_TRUE(clock.calibration_pending());
  EXPECT_EQ(clock.poll_calibration(), CalibrationOutcome::none);
  EXPECT_EQ(clock.last_generation(), 0xFFFFFFFFu);
  // An even value ends the write. The generation is half the sequence, hence 2.
  pub.sequence.store(4);
  EXPECT_EQ(clock.poll_calibration(), CalibrationOutcome::adopted);
  EXPECT_EQ(clock.last_generation(), 2u);
  EXPECT_FALSE(clock.calibration_pending());
  EXPECT_EQ(clock.poll_calibration(), CalibrationOutcome::none) << "same generation";
}

// Each row: the clock's state before, the publication, and what applying it does.
TEST_F(EngineClockTest, CalibrationOutcomes) {
  struct Case {
    const char* what;
    bool clock_has_mapping;
    TscMapping published;
    int64_t slew_period_ns;
    CalibrationOutcome outcome;
    int64_t jump_ns;  // change of now() at the same counter value
    uint64_t slope_after;
    int64_t slew_ppb;
    uint64_t steps;
    uint64_t reanchors;
  };
  // The slope correction is offset / period * slope: 200,000 ns over 10 s is 20,000 ppb, which
  // adds 200,000 to a slope of 10^10. 900,000 ns over 1 s would be 900,000 ppb, so it is cut to
  // 1/2000, or 500,000 ppb. Offsets above 1 ms step and 1 ms itself slews. With no period the
  // clock is re-anchored but its slope stays.
  const Case cases[] = {
      {"first mapping", false, mapping(123), 0, CalibrationOutcome::adopted, 0, kSlope, 0, 0, 0},
      {"no counter, no mapping yet", false, mapping(0, 0, false), 0, CalibrationOutcome::adopted, 0,
       0, 0, 0, 0},
      {"no counter while mapped", true, mapping(0, 0, false), 0, CalibrationOutcome::ignored, 0,
       kSlope, 0, 0, 0},
      {"slope 0 while mapped", true, mapping(0, 0, true), 0, CalibrationOutcome::ignored, 0, kSlope,
       0, 0, 0},
      {"2 ms steps", true, mapping(2'000'000), 10'000'000'000, CalibrationOutcome::stepped,
       2'000'000, kSlope, 0, 1, 0},
      {"-2 ms steps", true, mapping(-2'000'000), 10'000'000'000, CalibrationOutcome::stepped,
       -2'000'000, kSlope, 0, 1, 0},
      {"exactly the threshold slews", true, mapping(1'000'000), 0, CalibrationOutcome::slewed, 0,
       kSlope, 0, 0, 1},
      {"0.2 ms over 10 s: 20 ppm", true, mapping(200'000), 10'000'000'000,
       CalibrationOutcome::slewed, 0, kSlope + 200'000, 20'000, 0, 1},
      {"-0.2 ms over 10 s", true, mapping(-200'000), 10'000'000'000, CalibrationOutcome::slewed, 0,
       kSlope - 200'000, -20'000, 0, 1},
      {"0.9 ms over 1 s is limited to 1/2000", true, mapping(900'000), 1'000'000'000,
       CalibrationOutcome::slewed, 0, kSlope + kSlope / 2000, 500'000, 0, 1},
      {"-0.9 ms over 1 s", true, mapping(-900'000), 1'000'000'000, CalibrationOutcome::slewed, 0,
       kSlope - kSlope / 2000, -500'000, 0, 1},
      {"no slew period", true, mapping(200'000), 0, CalibrationOutcome::slewed, 0, kSlope, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TscCalibration p;
    EngineClock k(&p, &fake_ticks, &fake_wall);
    k.set_step_threshold_ns(1'000'000);
    k.set_slew_period_ns(c.slew_period_ns);
    if (c.clock_has_mapping)
      k.set_mapping(static_cast<int64_t>(kBaseTicks), kBaseNs, kSlope, 2.5, true);
    // The fake counter does not move within a row, so any change in now() comes from the
    // calibration alone.
    const int64_t before = k.now();
    p.publish(c.published);
    EXPECT_EQ(k.poll_calibration(), c.outcome);
    const int64_t after = k.now();
    // A first mapping replaces wall time, so there is no meaningful jump to compare. If it is not
    // valid, now() goes on returning the wall clock.
    if (c.outcome == CalibrationOutcome::adopted) {
      EXPECT_EQ(after, c.published.valid ? tsc_to_wall_ns(c.published, g_ticks) : g_wall.load());
    } else {
      EXPECT_EQ(after - before, c.jump_ns);
    }
    EXPECT_EQ(k.slope_q32(), c.slope_after);
    EXPECT_EQ(k.last_slew_ppb(), c.slew_ppb);
    EXPECT_EQ(k.steps(), c.steps);
    EXPECT_EQ(k.reanchors(), c.reanchors);
    if (c.outcome == CalibrationOutcome::stepped || c.outcome == CalibrationOutcome::slewed) {
      // Both mappings share base ticks and slope, so the measured offset is just the difference of
      // their wall bases, sign included.
      EXPECT_EQ(k.last_offset_ns(), c.published.base_wall_ns - kBaseNs);
      EXPECT_EQ(k.tsc_rate(), 2.5);
    }
  }
}

// After a slew the clock runs at the corrected slope from the re-anchor point, so the
// offset is gone one slew period later.
TEST_F(EngineClockTest, SlewAbsorbsTheOffsetOverThePeriod) {
  follow_base();
  clock.set_slew_period_ns(10'000'000'000);
  pub.publish(mapping(200'000));
  ASSERT_EQ(clock.poll_calibration(), CalibrationOutcome::slewed);
  // Anchoring at the current counter value lets the slope change without a jump in now().
  EXPECT_EQ(clock.base_tsc(), static_cast<int64_t>(g_ticks.load()));
  // Ticks for 10 s at the published slope.
  const uint64_t ticks_10s =
      static_cast<uint64_t>((static_cast<__int128>(10'000'000'000) << 32) / kSlope);
  const uint64_t start = g_ticks;
  g_ticks = start + ticks_10s;
  const int64_t published_then = tsc_to_wall_ns(mapping(200'000), g_ticks);
  EXPECT_LE(std::abs(clock.now() - published_then), 10) << "within rounding of the 32.32 slope";
}

// Without an injected source the clock reads the time-stamp counter itself: each reading
// lies between two counter reads taken around it, raw and through the mapping.
TEST(EngineClockCounter, DefaultSourceReadsTheCounter) {
  // The fences keep the processor from moving the counter read past its neighbours; without them
  // the ordering asserted below could fail.
  const auto fenced = [] {
    asm volatile("lfence" ::: "memory");
    const uint64_t t = TscClock::tsc_source();
    asm volatile("lfence" ::: "memory");
    return t;
  };
  EngineClock raw;
  raw.set_mapping(0, 0, 0, 0.0, true);  // a counter and no slope: now() is the ticks
  EngineClock mapped;
  // Read before the loop, so that t - base in the unsigned subtraction below does not wrap.
  const uint64_t base = fenced();
  mapped.set_mapping(static_cast<int64_t>(base), kBaseNs, kSlope, 2.5, true);
  // Uses the same formula and rounding as the clock, so the bounds need no tolerance.
  const auto at = [&](uint64_t t) {
    return kBaseNs + static_cast<int64_t>(
                         (static_cast<__int128>(t - base) * static_cast<__int128>(kSlope)) >> 32);
  };
  for (int k = 0; k < 100; ++k) {
    const uint64_t a = fenced();
    asm volatile("lfence" ::: "memory");
    const uint64_t r = raw.raw_now();
    asm volatile("lfence" ::: "memory");
    const int64_t n = raw.now();
    asm volatile("lfence" ::: "memory");
    const int64_t m = mapped.now();
    const uint64_t b = fenced();
    ASSERT_LE(a, r);
    ASSERT_LE(r, static_cast<uint64_t>(n));
    ASSERT_LE(static_cast<uint64_t>(n), b);
    ASSERT_LE(at(a), m);
    ASSERT_LE(m, at(b));
  }
  // An injected source is still the one read.
  g_ticks = 77;
  // No calibration is needed here, because the mapping is set directly and the clock is never
  // polled.
  EngineClock injected{nullptr, &fake_ticks, &fake_wall};
  injected.set_mapping(0, 0, 0, 0.0, true);
  EXPECT_EQ(injected.raw_now(), 77u);
  EXPECT_EQ(injected.now(), 77);
}

}  // namespace
}  // namespace quovix
