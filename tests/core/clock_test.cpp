/*
 * Tests the clock readers, the conversion from counter ticks to wall time, calibration and the
 * sequence-locked publication of the mapping. Most of it runs on scripted or simulated sources
 * plugged into TscCalibrator, so expected values are exact and no real time has to pass. Those
 * sources keep their state in namespace-level variables, which a test must reset or set before
 * use. Control follows the production order: calibrate, recalibrate and publish, then read through
 * TscClock, which falls back to the wall clock while no valid mapping is published.
 */
#include "quovix/core/clock.hpp"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

namespace quovix {
namespace {

TEST(Clock, ReadsMatchTheSystemClocks) {
  struct Case {
    const char* name;
    int64_t (*read)() noexcept;
    clockid_t id;
  };
  const Case cases[] = {{"wall", wall_clock_ns, CLOCK_REALTIME},
                        {"mono", mono_clock_ns, CLOCK_MONOTONIC},
                        {"raw", raw_clock_ns, CLOCK_MONOTONIC_RAW},
                        {"realtime source", TscClock::realtime_source, CLOCK_REALTIME},
                        {"raw source", TscClock::raw_source, CLOCK_MONOTONIC_RAW}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same system clock is read before and after ours, so our value must lie between the two.
    // The bounds are inclusive because neighbouring reads can return the same nanosecond.
    timespec a, b;
    clock_gettime(c.id, &a);
    const int64_t ours = c.read();
    clock_gettime(c.id, &b);
    EXPECT_GE(ours, a.tv_sec * 1'000'000'000LL + a.tv_nsec);
    EXPECT_LE(ours, b.tv_sec * 1'000'000'000LL + b.tv_nsec);
  }
}

TEST(Clock, CounterReadsAdvance) {
  const uint64_t a = TscClock::tsc_source();
  const uint64_t b = TscClock::tsc_serialising_source();
  const uint64_t c = TscClock::tsc_source();
  EXPECT_LE(a, b);
  EXPECT_LE(b, c);
  EXPECT_LT(a, c);
}

TEST(Clock, TicksToWallNanoseconds) {
  struct Case {
    const char* name;
    uint64_t ticks;
    int64_t expected;
  };
  // 0.5 ns per tick from (1000 ticks, 5 s).
  const TscMapping m{1000, 5'000'000'000, uint64_t{1} << 31, 2.0, true};
  // The slope is a fixed-point number with 32 fraction bits, so 2^31 means 0.5. At 3000 ticks,
  // (3000 - 1000) * 0.5 adds 1000 ns; at 0 ticks the difference is -1000 and must be taken as
  // signed, giving -500 ns. In the last case 2e18 ticks times 2^31 exceeds 64 bits, so the product
  // needs a wider intermediate.
  const Case cases[] = {{"at base", 1000, 5'000'000'000},
                        {"after base", 3000, 5'000'001'000},
                        {"before base", 0, 4'999'999'500},
                        {"far after", 1000 + 2'000'000'000'000'000'000ull, 1'000'000'005'000'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tsc_to_wall_ns(m, c.ticks), c.expected);
  }
  // A 3 GHz slope: floor(2^32 / 3) loses under a nanosecond per second.
  const TscMapping g3{0, 0, 1431655765, 3.0, true};
  EXPECT_NEAR(static_cast<double>(tsc_to_wall_ns(g3, 3'000'000'000ull)), 1e9, 1.0);
}

struct CpuinfoCase {
  const char* name;
  std::string content;
  TscMode expected;
};

TEST(Clock, ModeFromCpuinfo) {
  // There is no newline before "flags" here, so these flags sit inside one line of over 5000
  // characters. A reader that takes a long line in pieces must not treat a later piece as a new
  // line; the real flags line that follows has only fpu.
  const std::string long_line = "model name\t: " + std::string(5000, 'x') +
                                "flags\t: fpu constant_tsc nonstop_tsc\n";
  const CpuinfoCase cases[] = {
      {"both flags", "processor\t: 0\nflags\t\t: fpu tsc constant_tsc nonstop_tsc rdtscp\n",
       TscMode::invariant},
      {"constant only", "processor\t: 0\nflags\t\t: fpu tsc constant_tsc rdtscp\n", TscMode::constant},
      {"neither", "flags\t\t: fpu tsc\n", TscMode::none},
      {"no flags line", "processor\t: 0\nvendor_id\t: x\n", TscMode::none},
      {"nonstop without constant", "flags\t\t: fpu nonstop_tsc\n", TscMode::none},
      {"only the first flags line counts", "flags\t: fpu\nflags\t: constant_tsc nonstop_tsc\n",
       TscMode::none},
      {"flag name needs the leading blank", "flags\t:xconstant_tsc nonstop_tsc\n", TscMode::none},
      {"tail of an over-long line is not a line", long_line + "flags\t: fpu\n", TscMode::none},
  };
  for (const CpuinfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The process id keeps test processes running at the same time from overwriting each other's
    // file. Opening with "w" truncates it, so no case sees the content of the one before.
    const std::string path = testing::TempDir() + "quovix_cpuinfo_" + std::to_string(::getpid());
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(c.content.data(), 1, c.content.size(), f);
    std::fclose(f);
    EXPECT_EQ(TscClock::detect_mode(path.c_str()), c.expected);
    std::remove(path.c_str());
  }
  // A file that cannot be opened counts as no usable counter, not as an error.
  EXPECT_EQ(TscClock::detect_mode("/nonexistent/cpuinfo"), TscMode::none);
  EXPECT_EQ(TscClock::process_mode(), TscClock::detect_mode("/proc/cpuinfo"));
}

// Scripted sources: pair i of the burst has width widths[i].
namespace scripted {
// The sources derive their results from these call counts, so a test must zero all three before
// sampling.
int tick_calls = 0, wall_calls = 0, raw_calls = 0;
const uint64_t widths[] = {9, 4, 6, 4, 8};
// Even calls open a pair and odd calls close it: calls 2 and 3 return 1000 and 1004, which is pair
// 1 with width 4. Pairs after the fifth are 10 wide, so they cannot beat the listed ones.
uint64_t ticks() noexcept {
  const int i = tick_calls / 2;
  const bool second = tick_calls % 2 == 1;
  ++tick_calls;
  const uint64_t w = i < 5 ? widths[i] : 10;
  return 1000u * static_cast<uint64_t>(i) + (second ? w : 0);
}
// The value counts the earlier calls, so with one read per pair it tells which pair a sample came
// from.
int64_t wall() noexcept { return 100 + wall_calls++; }
int64_t raw() noexcept { return 200 + raw_calls++; }
}  // namespace scripted

TEST(Clock, BurstKeepsTheFirstTightestPair) {
  scripted::tick_calls = scripted::wall_calls = scripted::raw_calls = 0;
  TscCalibrator cal;
  cal.tick_source = scripted::ticks;
  cal.wall_source = scripted::wall;
  cal.raw_source = scripted::raw;
  // The 64 counter reads make 32 pairs. Pairs 1 and 3 are both 4 wide, and the earlier one must
  // win; pair 3 would have given 3002, 103 and 203.
  const TscSample s = TscClock::sample_burst(cal);
  EXPECT_EQ(scripted::tick_calls, 64);
  EXPECT_EQ(s.ticks, 1002u);  // pair 1: 1000 + 4 / 2
  EXPECT_EQ(s.wall_ns, 101);
  EXPECT_EQ(s.raw_ns, 201);
}

// A simulated machine: a true time that advances on every counter read, a counter at
// `ghz` ticks per nanosecond, a raw clock and a wall clock with an offset.
namespace fake {
int64_t now = 0;
// Ticks are accumulated rather than computed as now * ghz, so a change of ghz affects only the
// time that follows and the counter does not jump.
double tick_acc = 0;
double ghz = 3.0;
// Simulated nanoseconds that pass on each source read. Zero freezes time, so that a whole burst
// sees one instant.
int64_t per_call = 0;
// Added to the wall clock alone; changing it simulates a step of the wall time that the raw clock
// and the counter do not see.
int64_t wall_offset = 0;
uint64_t tick_base = 0;
void advance(int64_t ns) {
  now += ns;
  tick_acc += static_cast<double>(ns) * ghz;
}
// Also puts ghz and per_call back to their defaults, so a test has to set its own values after
// this call.
void reset() {
  now = 1'000'000'000;
  tick_acc = 0;
  ghz = 3.0;
  per_call = 0;
  wall_offset = 1'700'000'000'000'000'000;
  tick_base = 5'000'000;
}
uint64_t ticks() noexcept {
  advance(per_call);
  return tick_base + static_cast<uint64_t>(tick_acc);
}
int64_t wall() noexcept {
  advance(per_call);
  return now + wall_offset;
}
int64_t raw() noexcept {
  advance(per_call);
  return now;
}
}  // namespace fake

TscCalibrator fake_calibrator() {
  TscCalibrator cal;
  cal.tick_source = fake::ticks;
  cal.wall_source = fake::wall;
  cal.raw_source = fake::raw;
  return cal;
}

// The doubles are compared exactly, which works because both sides hold copies of one value or
// results of the same exact arithmetic.
bool same_mapping(const TscMapping& a, const TscMapping& b) {
  return a.base_ticks == b.base_ticks && a.base_wall_ns == b.base_wall_ns &&
         a.ns_per_tick_q32 == b.ns_per_tick_q32 && a.ticks_per_ns == b.ticks_per_ns &&
         a.valid == b.valid;
}

TEST(TscCalibrate, MeasuresTheRateOverFiftyMillisecondsOfRawTime) {
  struct Case {
    const char* name;
    TscMode mode;
    double ghz;
    bool measured;
    bool valid;
  };
  const Case cases[] = {{"invariant", TscMode::invariant, 3.0, true, true},
                        {"constant only: measured, not trusted", TscMode::constant, 3.0, true, false},
                        {"no mode", TscMode::none, 3.0, false, false},
                        {"counter stands still", TscMode::invariant, 0.0, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    fake::ghz = c.ghz;
    // Nothing but source reads moves the simulated time during calibration, so this must not be
    // zero: 50 ms at 1000 ns per read takes 50'000 reads.
    fake::per_call = 1000;
    TscCalibrator cal = fake_calibrator();
    const int64_t start = fake::now;
    EXPECT_EQ(TscClock::calibrate(cal, c.mode), c.measured);
    EXPECT_EQ(cal.valid, c.valid);
    // With no usable mode, or with a counter that does not move, calibration reports failure and
    // leaves the slope and the last reading at zero.
    if (!c.measured) {
      EXPECT_EQ(cal.ns_per_tick_q32, 0u);
      EXPECT_EQ(cal.last_ticks, 0u);
      continue;
    }
    EXPECT_GE(fake::now - start, 50'000'000);
    // The extra millisecond leaves room for 1000 reads beyond the interval itself, such as those
    // of the sampling bursts.
    EXPECT_LT(fake::now - start, 51'000'000);
    EXPECT_EQ(cal.ns_per_tick_q32, 1431655765u);  // floor(2^32 / 3)
    EXPECT_DOUBLE_EQ(cal.ticks_per_ns, 3.0);
    EXPECT_EQ(cal.base_ticks, cal.last_ticks);
    EXPECT_EQ(cal.base_wall_ns, cal.last_wall_ns);
    // One reading: the wall read comes one simulated call before the raw read.
    EXPECT_EQ(cal.last_wall_ns, cal.last_raw_ns - 1000 + fake::wall_offset);
    // The mapping reads the simulated wall clock within the half-read bracketing offset.
    fake::per_call = 0;
    // With time frozen, the ticks and the wall clock below describe the same instant. The
    // remaining error comes from calibration: for reads at T, T+1000, T+2000 and T+3000 the tick
    // midpoint is T+1500 but the wall was read at T+1000, so the mapping lags by 500 ns.
    fake::advance(7'000'000);
    const uint64_t t = fake::ticks();
    EXPECT_NEAR(static_cast<double>(tsc_to_wall_ns(cal.mapping(), t)),
                static_cast<double>(fake::wall()), 1000.0);
  }
}

// Calibrated on the simulated machine, then two exact re-measurements (no time passes
// between reads), so the base and slope carry no bracketing bias.
void settle(TscCalibrator& cal, TscCalibration& published, TscMapping& copy) {
  fake::reset();
  fake::per_call = 1000;
  cal = fake_calibrator();
  ASSERT_TRUE(TscClock::calibrate(cal, TscMode::invariant));
  fake::per_call = 0;
  // The first round still measures from the calibration reading with its bracketing offset; the
  // second runs from one exact reading to another. One second per round is above the half-second
  // minimum, so both must update.
  for (int i = 0; i < 2; ++i) {
    fake::advance(1'000'000'000);
    ASSERT_TRUE(TscClock::recalibrate(cal, published, copy).updated);
  }
  ASSERT_EQ(cal.ns_per_tick_q32, 1431655765u);
}

TEST(TscRecalibrate, Outcomes) {
  struct Case {
    const char* name;
    int64_t advance_ns;
    // Applied to the wall clock only. It must come back unchanged as step_ns, whatever the counter
    // does.
    int64_t wall_jump_ns;
    double ghz;
    bool updated;
    // Set for a jump of 2 ms in either direction but not for 0.9 ms, which is still reported
    // through step_ns and drift_ns.
    bool wall_step;
    int64_t drift_ns;  // expected, within 3 ns (the slope is floor(2^32 / 3))
  };
  // The drift is the wall time minus what the old mapping predicts. For the last case, 1 s gives
  // 3'000'003'000 ticks, which the old 3 ticks per ns turn into 1'000'001'000 ns; the wall is 1000
  // ns behind that, hence -1000, while step_ns stays 0 because wall and raw clocks agree.
  const Case cases[] = {
      {"0.4 s is too short a baseline", 400'000'000, 0, 3.0, false, false, 0},
      {"just under half a second", 499'999'999, 0, 3.0, false, false, 0},
      {"half a second", 500'000'000, 0, 3.0, true, false, 0},
      {"steady clock", 10'000'000'000, 0, 3.0, true, false, 0},
      {"wall steps 2 ms", 1'000'000'000, 2'000'000, 3.0, true, true, 2'000'000},
      {"wall steps back 2 ms", 1'000'000'000, -2'000'000, 3.0, true, true, -2'000'000},
      {"wall steps 0.9 ms", 1'000'000'000, 900'000, 3.0, true, false, 900'000},
      {"counter 1 ppm fast", 1'000'000'000, 0, 3.000003, true, false, -1'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TscCalibrator cal;
    TscCalibration published;
    TscMapping copy;
    settle(cal, published, copy);
    // A failed ASSERT inside settle returns from settle alone, so the caller has to stop here
    // itself or it would go on with a half-prepared calibrator.
    if (HasFatalFailure()) return;
    const TscCalibrator before = cal;
    const TscMapping copy_before = copy;
    const uint32_t seq_before = published.sequence.load();
    ASSERT_EQ(seq_before % 2, 0u);
    fake::ghz = c.ghz;
    fake::advance(c.advance_ns);
    fake::wall_offset += c.wall_jump_ns;
    const TscRecalibration r = TscClock::recalibrate(cal, published, copy);
    EXPECT_EQ(r.updated, c.updated);
    // A refused attempt must change nothing, including the last raw reading. The next attempt then
    // measures from the same old reading, so the baseline can still grow long enough.
    if (!c.updated) {
      EXPECT_TRUE(same_mapping(cal.mapping(), before.mapping()));
      EXPECT_EQ(cal.last_raw_ns, before.last_raw_ns);
      EXPECT_EQ(published.sequence.load(), seq_before);
      EXPECT_TRUE(same_mapping(copy, copy_before));
      continue;
    }
    EXPECT_EQ(r.elapsed_ns, c.advance_ns);
    EXPECT_EQ(r.step_ns, c.wall_jump_ns);
    EXPECT_EQ(r.wall_step, c.wall_step);
    EXPECT_NEAR(static_cast<double>(r.drift_ns), static_cast<double>(c.drift_ns), 3.0);
    // The new slope is the rate of this interval alone, not an average with the old one; the
    // tolerance is far below the 0.000003 change of the fast counter.
    EXPECT_NEAR(cal.ticks_per_ns, c.ghz, 1e-9);
    EXPECT_EQ(cal.last_raw_ns, fake::now);
    // The base moves to the new reading, so a wall step is taken over at once instead of being
    // spread out.
    EXPECT_EQ(cal.base_wall_ns, fake::now + fake::wall_offset);
    EXPECT_TRUE(cal.valid);
    // Published whole under the sequence lock, and the session copy matches.
    EXPECT_EQ(published.sequence.load(), seq_before + 2);
    // An independent reader must get the complete new mapping. The sequence has risen by two, once
    // when the write began and once when it ended, and is even again.
    TscMapping seen;
    uint32_t seq = 0;
    ASSERT_TRUE(published.try_read(seen, seq));
    EXPECT_EQ(seq, seq_before + 2);
    EXPECT_TRUE(same_mapping(seen, cal.mapping()));
    EXPECT_TRUE(same_mapping(copy, cal.mapping()));
  }
}

TEST(TscRecalibrateWithoutMapping, OnlyWarns) {
  struct Case {
    const char* name;
    TscMode mode;
  };
  const Case cases[] = {{"constant mode", TscMode::constant}, {"no mode", TscMode::none}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    fake::per_call = 1000;
    TscCalibrator cal = fake_calibrator();
    TscClock::calibrate(cal, c.mode);
    const TscCalibrator before = cal;
    // Five seconds is well over the minimum baseline, so the refusal below is due to the missing
    // valid mapping and not to a short interval.
    fake::advance(5'000'000'000);
    TscCalibration published;
    TscMapping copy;
    EXPECT_FALSE(TscClock::recalibrate(cal, published, copy).updated);
    EXPECT_TRUE(same_mapping(cal.mapping(), before.mapping()));
    // A sequence of 0 means that nothing was ever published, so readers stay on the wall clock.
    EXPECT_EQ(published.sequence.load(), 0u);
    EXPECT_FALSE(copy.valid);
  }
}

namespace fixed {
// The counter returns whatever the test stored here last, which makes each conversion a fixed sum.
uint64_t value = 0;
uint64_t ticks() noexcept { return value; }
}  // namespace fixed

TEST(TscClockNow, FollowsThePublication) {
  TscCalibration published;
  TscClock clock(&published, fixed::ticks);

  // Nothing published yet: the wall clock.
  int64_t before = wall_clock_ns();
  int64_t t = clock.now();
  EXPECT_GE(t, before);
  EXPECT_LE(t, wall_clock_ns());
  EXPECT_FALSE(clock.using_tsc());

  // The slope 2^32 is 1 ns per tick, so 1500 ticks lie 500 ns after the base.
  published.publish({1000, 2'000'000'000'000'000'000, uint64_t{1} << 32, 1.0, true});
  fixed::value = 1500;
  EXPECT_EQ(clock.now(), 2'000'000'000'000'000'500);
  EXPECT_TRUE(clock.using_tsc());

  // The same clock object must pick up a later publication by itself: (2600 - 2000) * 0.5 gives
  // 300 ns on the new base.
  published.publish({2000, 3'000'000'000'000'000'000, uint64_t{1} << 31, 2.0, true});
  fixed::value = 2600;
  EXPECT_EQ(clock.now(), 3'000'000'000'000'000'300);

  // A mapping that is not to be trusted sends the clock back to clock_gettime.
  published.publish({2000, 3'000'000'000'000'000'000, uint64_t{1} << 31, 2.0, false});
  before = wall_clock_ns();
  t = clock.now();
  EXPECT_GE(t, before);
  EXPECT_LE(t, wall_clock_ns());
  EXPECT_FALSE(clock.using_tsc());

  // A clock built without a publication must work too and read the wall clock.
  TscClock unpublished;
  before = wall_clock_ns();
  t = unpublished.now();
  EXPECT_GE(t, before);
  EXPECT_LE(t, wall_clock_ns());
}

// wall_at maps the caller's ticks, not a reading of its own, through the same publication.
TEST(TscClockWallAt, MapsTheGivenTicksThroughThePublication) {
  TscCalibration published;
  TscClock clock(&published, fixed::ticks);
  fixed::value = 999'999;  // never read
  // Without a published mapping the given ticks cannot be converted, so the result is the current
  // wall time.
  int64_t before = wall_clock_ns();
  int64_t t = clock.wall_at(1500);
  EXPECT_GE(t, before);
  EXPECT_LE(t, wall_clock_ns());

  published.publish({1000, 2'000'000'000'000'000'000, uint64_t{1} << 32, 1.0, true});
  // If the clock used its own source instead of the argument, 999'999 ticks would add 998'999 ns
  // here, not 500.
  EXPECT_EQ(clock.wall_at(1500), 2'000'000'000'000'000'500);
  EXPECT_EQ(clock.wall_at(900), 1'999'999'999'999'999'900);  // a stamp before the base
  published.publish({2000, 3'000'000'000'000'000'000, uint64_t{1} << 31, 2.0, true});
  EXPECT_EQ(clock.wall_at(2600), 3'000'000'000'000'000'300);

  published.publish({2000, 3'000'000'000'000'000'000, uint64_t{1} << 31, 2.0, false});
  before = wall_clock_ns();
  t = clock.wall_at(2600);
  EXPECT_GE(t, before);
  EXPECT_LE(t, wall_clock_ns());
}

TEST(TscClockNow, KeepsTheOldMappingWhileAWriteIsInProgress) {
  TscCalibration published;
  published.publish({0, 1'000, uint64_t{1} << 32, 1.0, true});
  TscClock clock(&published, fixed::ticks);
  fixed::value = 10;
  // This call has to come before the interrupted write: it gives the clock the mapping that it
  // falls back on below.
  EXPECT_EQ(clock.now(), 1'010);
  // The sequence goes from 2 to 3, and an odd value marks a write in progress. The base changed
  // next must stay invisible until the sequence is even again at 4; only then does the result
  // become 99'000 + 10.
  published.sequence.fetch_add(1);  // a writer stopped half-way
  published.base_wall_ns.store(99'000);
  EXPECT_EQ(clock.now(), 1'010);
  published.sequence.fetch_add(1);
  EXPECT_EQ(clock.now(), 99'010);
}

// Every field is derived from one counter k, so a torn read shows as a mismatch.
TscMapping mapping_for(uint64_t k) {
  // For k = 3 this gives 3, 21, 39, 1.5 and true. Since base_ticks is k itself, a reader can
  // rebuild the whole expected mapping from that field, and halving such small integers is exact
  // in a double.
  return {k, static_cast<int64_t>(k * 7), k * 13, static_cast<double>(k) * 0.5, (k & 1) != 0};
}

TEST(TscCalibrationSeqlock, ReaderNeverSeesATornMapping) {
  constexpr uint64_t kPublications = 200'000;
  TscCalibration published;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t k = 1; k <= kPublications; ++k) published.publish(mapping_for(k));
    done.store(true);
  });
  uint64_t reads = 0, torn = 0, last_k = 0, backwards = 0;
  for (;;) {
    // The flag must be read before the mapping. If it is already set, the read below happens after
    // the last publication, which guarantees at least one successful read and the final last_k.
    // Checking it afterwards could end the loop on an older mapping.
    const bool finished = done.load();
    TscMapping m;
    uint32_t seq = 0;
    if (published.try_read(m, seq)) {
      ++reads;
      if ((seq & 1u) != 0) ++torn;
      const TscMapping want = mapping_for(m.base_ticks);
      // The writer starts at k = 1, so base_ticks 0 means the state before the first publication
      // and is not compared.
      if (!same_mapping(m, want) && m.base_ticks != 0) ++torn;
      // Equal values are fine, because the reader can see one publication several times; only a
      // step back to an older one counts.
      if (m.base_ticks < last_k) ++backwards;
      last_k = m.base_ticks;
    }
    if (finished) break;
  }
  writer.join();
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(backwards, 0u);
  EXPECT_EQ(last_k, kPublications);
  EXPECT_EQ(published.sequence.load(), 2 * kPublications);
}

}  // namespace
}  // namespace quovix
