/*
 * Exercises the data paths between an engine and slow host code: snapshots, recent rows and fills
 * flow out of a SlowChannel, and parameter updates flow back through its byte ring. Tests play the
 * engine by writing to the channel directly, then often read through the host object from
 * make_slow_channel, whose raw bytes records() turns back into structs. Single-threaded tests pin
 * down sizes, error texts, counters and byte offsets with small rings that fill after a few
 * writes. The last three run writer threads against readers, with values that reveal a mixed or
 * repeated record and clock deadlines that bound a stalled run.
 */
#include "strategies/slow_channel.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quovix/core/clock.hpp"

namespace quovix {
namespace {

// The size check does not stop the test: a partial record at the end is reported, then cut off by
// the integer division. Copying into a vector gives properly aligned structs, which the string's
// buffer does not promise. The empty case skips memcpy because data() may be null there, and
// memcpy must not be given null even for zero bytes.
template <class T>
std::vector<T> records(const std::string& bytes) {
  EXPECT_EQ(bytes.size() % sizeof(T), 0u);
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Returns the exception's text so that a test can compare the whole message. When nothing is
// thrown the marker string comes back, so a missing error fails the comparison and is easy to
// recognise.
template <class F>
std::string what_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// Stops and joins a writer thread however the test leaves its scope.
struct StopAndJoin {
  // Both members are references, so the guard must be declared after the flag and the thread:
  // locals are destroyed in reverse order, and this one has to run while they still exist.
  std::atomic<bool>& stop;
  std::thread& t;
  // A failing ASSERT returns from the test body at once, and destroying a std::thread that is
  // still joinable ends the process. Setting the flag comes first, as join() would otherwise wait
  // on a loop that never ends.
  ~StopAndJoin() {
    stop = true;
    if (t.joinable()) t.join();
  }
};

// Spins for n x86 pause instructions, a delay far shorter than a sleep and without handing the CPU
// to the scheduler.
void pause_for(int n) {
  for (int k = 0; k < n; ++k) __builtin_ia32_pause();
}

// The fields set here follow from i, so a reader can tell which row it holds and whether its
// fields belong together: row 7 has ts_ns 7, bid_px 70 and kind 1.
SlowRecentRow row_numbered(uint64_t i) {
  SlowRecentRow r{};
  r.ts_ns = static_cast<int64_t>(i);
  r.bid_px = static_cast<int64_t>(i * 10);
  r.kind = static_cast<uint8_t>(i & 1);
  return r;
}

// Fills and rows are rounded up separately, with 2 as the smallest size: 1000 gives 1024, 3 gives
// 4, 4097 gives 8192, and 0 or 1 gives 2. A size that is already a power of two stays as it is. A
// negative interval becomes 0, as -5 does here.
TEST(SlowChannel, SizesAreRaisedToPowersOfTwo) {
  struct Case {
    uint64_t fills, rows;
    int64_t interval;
    uint64_t want_fills, want_rows;
    int64_t want_interval;
  } cases[] = {
      {0, 0, 0, 2, 2, 0},        {1, 1, 5, 2, 2, 5},
      {1000, 3, -5, 1024, 4, 0}, {4096, 4096, 10000000, 4096, 4096, 10000000},
      {4097, 2, 1, 8192, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fills);
    SlowChannel ch(3, c.fills, c.rows, c.interval);
    EXPECT_EQ(ch.instruments(), 3u);
    EXPECT_EQ(ch.fills_capacity(), c.want_fills);
    EXPECT_EQ(ch.recent_rows(), c.want_rows);
    EXPECT_EQ(ch.snapshot_interval_ns(), c.want_interval);
    EXPECT_EQ(ch.param_ring().capacity(), 65536u);
  }
  // make_shared usually places the object behind its control block in one allocation, so the
  // 128-byte alignment has to hold there too and not just for a plain local.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(std::make_shared<SlowChannel>(1, 2, 2, 0).get()) % 128, 0u);
}

// Oversized requests must fail on the size arithmetic: std::bad_array_new_length derives from
// std::bad_alloc, so a plain allocation failure would not satisfy these checks. 2^63 + 1 fills
// would round up to 2^64, which 64 bits cannot hold, and 2^60 instruments of 128 bytes each need
// 2^67 bytes.
TEST(SlowChannel, CreationErrors) {
  EXPECT_EQ(what_of([] { SlowChannel ch(0, 2, 2, 0); }), "slow channel: no instruments");
  EXPECT_THROW(SlowChannel(1, (uint64_t{1} << 63) + 1, 2, 0), std::bad_array_new_length);
  EXPECT_THROW(SlowChannel(uint64_t{1} << 60, 2, 2, 0), std::bad_array_new_length);
  EXPECT_THROW(SlowChannel(1, 2, uint64_t{1} << 63, 0), std::bad_array_new_length)
      << "a window of 2R rows must not wrap to nothing";
  // 2^62 + 1 rows are in range themselves, but rounding takes them to 2^63, and doubling that
  // wraps to 0.
  EXPECT_THROW(SlowChannel(1, 2, (uint64_t{1} << 62) + 1, 0), std::bad_array_new_length);
  // The factory refuses an empty symbol list with its own text, different from the constructor's.
  EXPECT_EQ(what_of([] { make_slow_channel({}, 2, 2, 0); }),
            "quovix: a slow channel needs at least one instrument");
  auto host = make_slow_channel({"BTCUSDT", "ETHUSDT"}, 1000, 3, -1);
  EXPECT_EQ(host->instruments(), 2u);
  EXPECT_EQ(host->symbols(), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(host->fills_capacity(), 1024u);
  EXPECT_EQ(host->recent_rows(), 4u);
  EXPECT_EQ(host->channel()->snapshot_interval_ns(), 0);
}

// Reading does not consume: a second read returns the same four rows. The dropped count covers
// rows that left the window unseen since the previous read, so 10 rows into a window of 4 lose 0
// to 5, giving 6. After the read that ended at row 11, 20 more rows bring 12 to 31; the window
// holds 28 to 31, and 12 to 27 make 16 dropped.
TEST(SlowChannel, RecentReturnsTheNewestRowsAndCountsTheDropped) {
  auto host = make_slow_channel({"A", "B"}, 2, 4, 0);
  SlowChannel& ch = *host->channel();
  for (uint64_t i = 0; i < 10; ++i) ch.append_recent(1, row_numbered(i));
  ch.append_recent(2, row_numbered(99));  // beyond the table: not written

  struct Step {
    const char* name;
    uint64_t write_more;
    std::vector<int64_t> rows;
    uint64_t dropped;
  } steps[] = {
      {"first read", 0, {6, 7, 8, 9}, 6},
      {"read again at once", 0, {6, 7, 8, 9}, 0},
      {"two more", 2, {8, 9, 10, 11}, 0},
      {"far more than the window", 20, {28, 29, 30, 31}, 16},
  };
  // Numbering goes on across the steps and starts after the ten rows written above, so ts_ns
  // equals a row's position in the instrument's whole sequence.
  uint64_t next = 10;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    for (uint64_t k = 0; k < s.write_more; ++k) ch.append_recent(1, row_numbered(next++));
    const auto r = host->recent(1);
    std::vector<int64_t> got;
    for (const auto& row : records<SlowRecentRow>(r.rows)) {
      got.push_back(row.ts_ns);
      EXPECT_EQ(row.bid_px, row.ts_ns * 10);
    }
    EXPECT_EQ(got, s.rows);
    EXPECT_EQ(r.dropped, s.dropped);
  }
  EXPECT_TRUE(host->recent(0).rows.empty());
  // 10 + 2 + 20 rows: the count covers the rows ever appended, not those still in the window.
  EXPECT_EQ(ch.recent_count(1), 32u);
  EXPECT_EQ(what_of([&] { host->recent(2); }), "instrument 2 is not in the instrument table");
  EXPECT_EQ(what_of([&] { host->recent(-1); }), "instrument -1 is not in the instrument table");
}

// A refused fill still uses up a sequence number, which is how a consumer can notice the loss.
// Sequences start at 1; with a capacity of 2 the third append is refused, recorded as
// FillsOverflow and counted in fills_offered, so the next accepted one is number 4. The failure
// does not close the ring: it can still be drained and, with room again, appended to.
TEST(SlowChannel, FullFillsRingRecordsOverflowAndLeavesAGap) {
  auto host = make_slow_channel({"A"}, 2, 2, 0);
  SlowChannel& ch = *host->channel();
  SlowFill f{};
  f.price = 100;
  f.instrument = 0;
  EXPECT_TRUE(ch.append_fill(f));
  EXPECT_TRUE(ch.append_fill(f));
  EXPECT_EQ(ch.failure(), 0);
  EXPECT_FALSE(ch.append_fill(f));
  EXPECT_EQ(ch.failure(), static_cast<uint8_t>(SlowFailure::FillsOverflow));
  EXPECT_EQ(ch.fills_offered(), 3u);
  EXPECT_EQ(ch.fills_pending(), 2u);

  auto fills = records<SlowFill>(host->drain_fills());
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].sequence, 1u);
  EXPECT_EQ(fills[1].sequence, 2u);
  EXPECT_EQ(fills[1].price, 100);
  EXPECT_TRUE(host->drain_fills().empty());
  EXPECT_TRUE(ch.append_fill(f));
  fills = records<SlowFill>(host->drain_fills());
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].sequence, 4u) << "the lost fill leaves a gap";
}

// 0 and 5 lie just outside the named codes 1 to 4. The range has to be checked on the full 32-bit
// value, since 256 cut to eight bits would be 0, the code for no failure. Once a code is stored,
// later reports return false and leave it, so the first cause survives and check() goes on
// returning it.
TEST(SlowChannel, FailureCodesFirstOneWins) {
  SlowChannel ch(1, 2, 2, 0);
  for (int32_t bad : {0, 5, -1, 256}) {
    EXPECT_EQ(what_of([&] { ch.fail(bad); }), "bad slow failure code " + std::to_string(bad));
  }
  EXPECT_EQ(ch.failure(), 0);
  EXPECT_TRUE(ch.fail(1));
  EXPECT_FALSE(ch.fail(3));
  EXPECT_FALSE(ch.record_failure(SlowFailure::Timeout));
  EXPECT_EQ(ch.failure(), 1);
  EXPECT_EQ(ch.check(1000000), 1);
}

// begin_call stores begin + timeout as the deadline, and a call is late only when the time is
// greater: with 100 + 50, 150 passes and 151 gives code 2. A deadline of 0 means no call is
// running, which is why end_call resets it and why the first case stays at 0 at a large time.
// Times may be negative: -500 + 100 gives -400, which is past at -399.
TEST(SlowChannel, CheckRecordsTimeoutOnlyPastTheDeadline) {
  struct Case {
    const char* name;
    bool call;
    int64_t begin, timeout, end, at;
    uint8_t code;
  } cases[] = {
      {"no call running", false, 0, 0, 0, 1 << 30, 0},
      {"at the deadline", true, 100, 50, -1, 150, 0},
      {"one past the deadline", true, 100, 50, -1, 151, 2},
      {"call ended", true, 100, 50, 120, 1000, 0},
      {"negative times compare signed", true, -500, 100, -1, -399, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowChannel ch(1, 2, 2, 0);
    if (c.call) {
      ch.begin_call(c.begin, c.timeout);
      EXPECT_EQ(ch.last_heartbeat(), c.begin);
      EXPECT_EQ(ch.call_deadline(), c.begin + c.timeout);
      // A negative end marks a call that is still running when check() is made.
      if (c.end >= 0) {
        ch.end_call(c.end);
        EXPECT_EQ(ch.call_deadline(), 0);
        EXPECT_EQ(ch.last_heartbeat(), c.end);
      }
    }
    EXPECT_EQ(ch.check(c.at), c.code);
    EXPECT_EQ(ch.failure(), c.code);
  }
  SlowChannel ch(1, 2, 2, 0);
  ch.heartbeat(42);
  EXPECT_EQ(ch.last_heartbeat(), 42);
}

// The id handed to watch() must be the kernel's, taken with gettid, since a std::thread id means
// nothing to the kernel. An id of 0 turns the probe off.
TEST(SlowChannel, WatchProbesTheSlowThread) {
  SlowChannel ch(1, 2, 2, 0);
  const auto self = static_cast<int64_t>(::syscall(SYS_gettid));
  EXPECT_EQ(ch.watch(0, self), 0) << "a live thread";
  EXPECT_EQ(ch.watch(0, 0), 0) << "no thread to watch";
  std::atomic<int64_t> tid{0};
  std::thread t([&] { tid = static_cast<int64_t>(::syscall(SYS_gettid)); });
  t.join();
  // The kernel wakes the joiner before it unhashes the ended thread, so a probe right
  // after the join may still find it; the watchdog's next round must see it gone.
  uint8_t code = 0;
  const int64_t deadline = mono_clock_ns() + 5'000'000'000;
  // An answer of 0 must also leave no failure recorded, so each round checks both. The loop gives
  // up after five seconds, and the check behind it then reports the 0.
  while ((code = ch.watch(0, tid)) == 0 && mono_clock_ns() < deadline) {
    EXPECT_EQ(slow_failure_text(ch.failure()), "") << "nothing recorded while it answers";
    std::this_thread::yield();
  }
  EXPECT_EQ(code, 4);
  EXPECT_EQ(slow_failure_text(ch.failure()),
            "slow tier failed (ThreadExited): the slow thread ended");

  // A fresh channel is needed because the first one already holds code 4, which later causes
  // cannot replace. Here the deadline is 15 and the probe comes at 16, so 2 is returned although
  // the thread has also ended.
  SlowChannel timed(1, 2, 2, 0);
  timed.begin_call(10, 5);
  EXPECT_EQ(timed.watch(16, tid), 2) << "the deadline is checked first";
}

// Both 5, just past the last named code, and 255, the largest a byte can hold, fall back to the
// bare text. Code 0 gives an empty string, which the watch test uses to mean that nothing failed.
TEST(SlowChannel, FailureTexts) {
  struct Case {
    uint8_t code;
    const char* text;
  } cases[] = {
      {0, ""},
      {1, "slow tier failed (Exception): a slow method raised"},
      {2, "slow tier failed (Timeout): a slow method ran past its timeout"},
      {3, "slow tier failed (FillsOverflow): the fills ring was full"},
      {4, "slow tier failed (ThreadExited): the slow thread ended"},
      {5, "slow tier failed"},
      {255, "slow tier failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(slow_failure_text(c.code), c.text) << int(c.code);
}

// The parameter update as it lands on the ring, read back byte by byte.
struct ParamBytes {
  std::vector<uint8_t> b;
  // memcpy reads a value at any offset without alignment or aliasing trouble, in the machine's own
  // byte order. Offsets are not checked against the vector's size.
  uint32_t u32(std::size_t at) const {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  }
  uint64_t u64(std::size_t at) const {
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
  }
  uint16_t u16(std::size_t at) const {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
  }
};

// The bytes are copied before pop(), after which the ring is free to reuse their space. An empty
// ring gives a result with no bytes.
ParamBytes take_update(SlowChannel& ch) {
  const uint8_t* m = ch.param_ring().front();
  EXPECT_NE(m, nullptr);
  if (m == nullptr) return {};
  ParamBytes p{std::vector<uint8_t>(m, m + 448)};
  ch.param_ring().pop();
  return p;
}

// Reads by byte offset and not through ParamUpdateEvent, so a moved member cannot shift writer and
// test together. Both -1 and -7 land as 4294967295, the 32-bit form of -1. An update may carry no
// pairs, and 32 is the most: field numbers take bytes 80 to 143 (32 of 2 bytes) and values 192 to
// 447 (32 of 8 bytes).
TEST(SlowChannel, PublishWritesTheParameterUpdateLayout) {
  auto host = make_slow_channel({"A", "B", "C"}, 2, 2, 0);
  SlowChannel& ch = *host->channel();
  struct Case {
    int64_t inst;
    std::vector<uint16_t> fields;
    std::vector<int64_t> values;
    uint32_t instrument;
  } cases[] = {
      {1, {3, 65535}, {-7, 1234567890123}, 1},
      {-1, {0}, {42}, 4294967295u},
      {-7, {}, {}, 4294967295u},
      {2, std::vector<uint16_t>(32, 9), std::vector<int64_t>(32, -1), 2},
  };
  uint64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inst);
    // The send time cannot be predicted, so it is bracketed by clock readings taken on either side
    // of publish().
    const int64_t before = wall_clock_ns();
    ASSERT_TRUE(host->publish(c.inst, c.fields, c.values));
    const int64_t after = wall_clock_ns();
    const ParamBytes p = take_update(ch);
    ASSERT_EQ(p.b.size(), 448u);
    EXPECT_EQ(p.u32(0), 448u);
    EXPECT_EQ(p.b[4], 26);
    EXPECT_EQ(p.b[5], 1);
    EXPECT_EQ(p.b[6], 255);
    EXPECT_EQ(p.b[7], 1);
    EXPECT_EQ(p.u32(8), c.instrument);
    EXPECT_GE(static_cast<int64_t>(p.u64(40)), before);
    EXPECT_LE(static_cast<int64_t>(p.u64(40)), after);
    EXPECT_EQ(p.u32(64), c.fields.size());
    EXPECT_EQ(p.u64(72), ++seq);
    for (std::size_t i = 0; i < 32; ++i) {
      // Unused slots must be zero: with two pairs, slots 2 to 31 are compared with 0 in both
      // arrays.
      EXPECT_EQ(p.u16(80 + 2 * i), i < c.fields.size() ? c.fields[i] : 0) << i;
      EXPECT_EQ(static_cast<int64_t>(p.u64(192 + 8 * i)), i < c.values.size() ? c.values[i] : 0)
          << i;
    }
    // Everything else is zero: 12..39, 48..63, 68..71, 144..191.
    for (std::size_t i = 0; i < 448; ++i) {
      const bool used =
          i < 12 || (i >= 40 && i < 48) || (i >= 64 && i < 68) || (i >= 72 && i < 144) || i >= 192;
      if (!used) {
        EXPECT_EQ(p.b[i], 0) << "byte " << i;
      }
    }
  }
  EXPECT_EQ(ch.published(), 4u);
  EXPECT_EQ(ch.refused(), 0u);
}

// A bad request throws, whereas a full ring makes publish() return false, so it touches neither
// counter and puts nothing on the ring. The channel checks the pairs itself, so calling it without
// the host does not get round the rule.
TEST(SlowChannel, PublishRefusesBadPairsAndUnknownInstruments) {
  auto host = make_slow_channel({"A", "B"}, 2, 2, 0);
  const std::string pairs =
      "slow channel: at most 32 (field, value) pairs of equal count per update";
  const std::vector<uint16_t> f33(33, 1), f2(2, 1);
  const std::vector<int64_t> v33(33, 1), v3(3, 1);
  EXPECT_EQ(what_of([&] { host->publish(0, f33, v33); }), pairs);
  EXPECT_EQ(what_of([&] { host->publish(0, f2, v3); }), pairs);
  EXPECT_EQ(what_of([&] { host->channel()->publish(0, f2, v3); }), pairs);
  // Both the instrument and the pairs are wrong here; the instrument's message wins, so that check
  // comes first.
  EXPECT_EQ(what_of([&] { host->publish(2, f2, v3); }),
            "instrument 2 is not in the instrument table");
  EXPECT_EQ(host->channel()->published(), 0u);
  EXPECT_EQ(host->channel()->refused(), 0u);
  EXPECT_EQ(host->channel()->param_ring().front(), nullptr);
}

// 146 updates take 65,408 bytes and leave 128, too few for another 448. The refusal is counted and
// the notifier stays quiet, as it runs once per accepted update.
TEST(SlowChannel, FullRingRefusesAndCloseEndsPublishing) {
  SlowChannel ch(1, 2, 2, 0);
  int notified = 0;
  ch.set_notifier([&] { ++notified; });
  const uint16_t f[] = {1};
  const int64_t v[] = {2};
  // 65,536 bytes hold 146 updates of 448 bytes.
  for (int i = 0; i < 146; ++i) ASSERT_TRUE(ch.publish(0, f, v)) << i;
  EXPECT_FALSE(ch.publish(0, f, v));
  EXPECT_EQ(ch.published(), 146u);
  EXPECT_EQ(ch.refused(), 1u);
  EXPECT_EQ(notified, 146);

  ch.param_ring().front();
  ch.param_ring().pop();
  // The 145 updates left take 64,960 bytes, so 576 are free again.
  EXPECT_TRUE(ch.publish(0, f, v)) << "room again after the engine took one";
  // The pop above took update 1, so the oldest one left carries sequence 2.
  EXPECT_EQ(take_update(ch).u64(72), 2u);

  // Closing differs from a full ring: publish() also returns false, but refused stays at 1. The
  // update just taken left room, so the false can come from nothing but the closing.
  ch.close();
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.publish(0, f, v));
  EXPECT_EQ(ch.published(), 147u) << "a closed channel counts nothing";
  EXPECT_EQ(ch.refused(), 1u);
  EXPECT_EQ(notified, 147);
}

// The weak_ptr shows the lifetime: once token is reset, the copy captured by the callback is the
// only owner, so the pointer expires exactly when the channel lets that callback go. It has to be
// gone when set_notifier returns. A null notifier is allowed and leaves publishing to work without
// a callback.
TEST(SlowChannel, SetNotifierDestroysTheOldCallback) {
  SlowChannel ch(1, 2, 2, 0);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  ch.set_notifier([token] { ++*token; });
  token.reset();
  const uint16_t f[] = {1};
  const int64_t v[] = {2};
  ASSERT_TRUE(ch.publish(-1, f, v));
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(*watch.lock(), 1);
  int second = 0;
  ch.set_notifier([&] { ++second; });
  EXPECT_TRUE(watch.expired());
  ASSERT_TRUE(ch.publish(-1, f, v));
  EXPECT_EQ(second, 1);
  ch.set_notifier(nullptr);
  ASSERT_TRUE(ch.publish(-1, f, v));
  EXPECT_EQ(second, 1);
}

// Calls to begin, store and end form one snapshot, and each completed one raises the version by 1
// from 0. An instrument without a stored state reads as zero, as row 0 does here, and the states
// hold a row for each instrument even before the first snapshot.
TEST(SlowChannel, SnapshotCopiesHeaderAndRows) {
  auto host = make_slow_channel({"A", "B"}, 2, 2, 0);
  SlowChannel& ch = *host->channel();
  auto s = host->snapshot();
  EXPECT_EQ(s.header.version, 0u);
  EXPECT_EQ(records<SlowInstrumentState>(s.states).size(), 2u);

  ch.begin_snapshot(777, true, false);
  SlowInstrumentState st{};
  st.bid_px = 5;
  st.book_usable = 1;
  ch.store_state(1, st);
  ch.store_state(2, st);  // beyond the table: ignored
  ch.end_snapshot();
  s = host->snapshot();
  EXPECT_EQ(s.header.ts_ns, 777);
  EXPECT_EQ(s.header.version, 1u);
  EXPECT_EQ(s.header.instruments, 2u);
  EXPECT_TRUE(s.header.quoting_enabled);
  EXPECT_FALSE(s.header.killed);
  const auto rows = records<SlowInstrumentState>(s.states);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].bid_px, 0);
  EXPECT_EQ(rows[1].bid_px, 5);
  EXPECT_EQ(rows[1].book_usable, 1);

  // The buffer has room for one row while the table has two, so the row limit is what keeps the
  // copy inside it.
  SlowInstrumentState one[1];
  ch.begin_snapshot(888, false, true);
  ch.end_snapshot();
  const SlowSnapshot h = ch.read_snapshot(one, 1);
  EXPECT_EQ(h.version, 2u);
  EXPECT_TRUE(h.killed);
  EXPECT_EQ(one[0].bid_px, 0) << "only max_rows rows are copied";
}

// These records leave the host object as raw bytes, so the offsets matter to whoever decodes them.
// Checking sizes alone would miss two members of equal size changing places.
TEST(SlowRecordLayout, FieldsSitAtTheDocumentedOffsets) {
  struct Offset {
    const char* field;
    std::size_t actual, documented;
  } cases[] = {
      {"state size", sizeof(SlowInstrumentState), 128},
      {"state.bid_px", offsetof(SlowInstrumentState, bid_px), 8},
      {"state.ask_qty", offsetof(SlowInstrumentState, ask_qty), 32},
      {"state.mid", offsetof(SlowInstrumentState, mid), 40},
      {"state.position", offsetof(SlowInstrumentState, position), 48},
      {"state.engine_fields", offsetof(SlowInstrumentState, engine_fields), 88},
      {"state.host_fields", offsetof(SlowInstrumentState, host_fields), 104},
      {"state.position_word", offsetof(SlowInstrumentState, position_word), 120},
      {"state.book_usable", offsetof(SlowInstrumentState, book_usable), 124},
      {"state.quoting_enabled", offsetof(SlowInstrumentState, quoting_enabled), 125},
      {"row size", sizeof(SlowRecentRow), 64},
      {"row.trade_px", offsetof(SlowRecentRow, trade_px), 40},
      {"row.trade_qty", offsetof(SlowRecentRow, trade_qty), 48},
      {"row.kind", offsetof(SlowRecentRow, kind), 56},
      {"row.trade_side", offsetof(SlowRecentRow, trade_side), 57},
      {"fill size", sizeof(SlowFill), 64},
      {"fill.ts_ns", offsetof(SlowFill, ts_ns), 8},
      {"fill.fee", offsetof(SlowFill, fee), 32},
      {"fill.position", offsetof(SlowFill, position), 40},
      {"fill.instrument", offsetof(SlowFill, instrument), 48},
      {"fill.side", offsetof(SlowFill, side), 52},
      {"fill.maker", offsetof(SlowFill, maker), 53},
      {"update size", sizeof(ParamUpdateEvent), 448},
      {"update.wall_ns", offsetof(ParamUpdateEvent, wall_ns), 40},
      {"update.count", offsetof(ParamUpdateEvent, count), 64},
      {"update.sequence", offsetof(ParamUpdateEvent, sequence), 72},
      {"update.fields", offsetof(ParamUpdateEvent, fields), 80},
      {"update.values", offsetof(ParamUpdateEvent, values), 192},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.documented) << c.field;
}

// The engine rewrites every snapshot with one value in every word; a reader must
// never see two values in one snapshot.
TEST(SlowChannel, SnapshotReaderNeverSeesATornSnapshot) {
  constexpr uint64_t kInstruments = 8;
  SlowChannel ch(kInstruments, 2, 2, 0);
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    // The counter starts at 1 and rises by one per snapshot, so it must equal the version the
    // channel counts. The two flags are its lowest bits: 5 gives quoting on and killed off, 6 the
    // reverse. Relaxed loads are enough for stop, which guards no other data.
    for (int64_t v = 1; !stop.load(std::memory_order_relaxed); ++v) {
      ch.begin_snapshot(v, (v & 1) != 0, (v & 2) != 0);
      SlowInstrumentState st;
      // 16 words of 8 bytes fill the 128-byte state exactly.
      std::vector<int64_t> words(16, v);
      std::memcpy(&st, words.data(), sizeof st);
      for (uint64_t i = 0; i < kInstruments; ++i) {
        ch.store_state(i, st);
        pause_for(4);  // a slow writer widens the window a reader can fall into
      }
      ch.end_snapshot();
      pause_for(static_cast<int>(v * 37 % 200));  // gaps both shorter and longer than a read
    }
  });
  StopAndJoin guard{stop, engine};
  SlowInstrumentState rows[kInstruments];
  uint64_t last_version = 0;
  const int64_t deadline = mono_clock_ns() + 20'000'000'000;
  // The loop runs until the reader has reached version 5000, so it measures progress, and the 20
  // seconds only bound a stuck run. Versions may skip between reads, but must not go back.
  for (int reads = 0; last_version < 5000 && mono_clock_ns() < deadline; ++reads) {
    const SlowSnapshot h = ch.read_snapshot(rows, kInstruments);
    ASSERT_GE(h.version, last_version);
    last_version = h.version;
    // Version 0 means that no snapshot has been finished yet, so there is nothing to compare.
    if (h.version == 0) continue;
    ASSERT_EQ(static_cast<uint64_t>(h.ts_ns), h.version);
    ASSERT_EQ(h.quoting_enabled, (h.ts_ns & 1) != 0);
    ASSERT_EQ(h.killed, (h.ts_ns & 2) != 0);
    for (const auto& r : rows) {
      int64_t words[16];
      std::memcpy(words, &r, sizeof r);
      for (int64_t w : words) ASSERT_EQ(w, h.ts_ns) << "torn snapshot at read " << reads;
    }
  }
  EXPECT_GE(last_version, 5000u) << "the reader made no progress";
}

// Rows overwritten while they are read must be left out, never returned torn.
TEST(SlowChannel, RecentReaderNeverReturnsAnOverwrittenRow) {
  auto host = make_slow_channel({"A"}, 2, 4, 0);
  SlowChannel& ch = *host->channel();
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    // Row i carries i in its eight words, so the words give both the row's identity and a check
    // that it is whole.
    for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      SlowRecentRow r;
      std::vector<uint64_t> words(8, i);
      std::memcpy(&r, words.data(), sizeof r);
      ch.append_recent(0, r);
      pause_for(8);
    }
  });
  StopAndJoin guard{stop, engine};
  uint64_t seen_end = 0;
  const int64_t deadline = mono_clock_ns() + 20'000'000'000;
  // Paced by the writer's progress, not by a count of reads: a thread can take
  // milliseconds to be scheduled, and reads of an empty window prove nothing.
  while (ch.recent_count(0) < 8 && mono_clock_ns() < deadline) std::this_thread::yield();
  // With a window of 4, 200,000 more rows turn it over 50,000 times while the reads go on.
  const uint64_t wraps_until = ch.recent_count(0) + 200'000;
  int reads = 0;
  for (; (reads < 20000 || ch.recent_count(0) < wraps_until) && mono_clock_ns() < deadline;
       ++reads) {
    const auto got = host->recent(0);
    const auto rows = records<SlowRecentRow>(got.rows);
    // A read may return fewer than four rows, or none, when the writer overtakes it; those that
    // remain must still be consecutive.
    ASSERT_LE(rows.size(), 4u);
    uint64_t prev = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      uint64_t words[8];
      std::memcpy(words, &rows[k], sizeof words);
      for (uint64_t w : words) ASSERT_EQ(w, words[0]) << "torn row";
      if (k > 0) {
        ASSERT_EQ(words[0], prev + 1) << "rows are consecutive";
      }
      prev = words[0];
    }
    if (!rows.empty()) {
      // The newest row of a read may be the same as in the read before, but must not be an older
      // one.
      ASSERT_GE(prev + 1, seen_end);
      seen_end = prev + 1;
    }
  }
  EXPECT_GE(ch.recent_count(0), wraps_until) << "the writer stalled";
  EXPECT_GT(seen_end, 8u) << "no read returned rows while the window wrapped";
}

// Several host threads drain while the engine appends: each fill reaches exactly one.
TEST(SlowChannel, ConcurrentDrainersTakeEveryFillOnce) {
  constexpr uint64_t kFills = 50000;
  auto host = make_slow_channel({"A"}, 64, 2, 0);
  SlowChannel& ch = *host->channel();
  std::atomic<bool> engine_done{false};
  const int64_t deadline = mono_clock_ns() + 20'000'000'000;
  auto late = [&] { return mono_clock_ns() > deadline; };
  std::thread engine([&] {
    SlowFill f{};
    for (uint64_t i = 0; i < kFills && !late(); ++i) {
      // The engine is the only producer, so room once seen can only grow as the drainers work, and
      // the append after it must succeed.
      while (ch.fills_pending() >= ch.fills_capacity() && !late()) {
      }
      f.price = static_cast<int64_t>(i + 1);
      if (!ch.append_fill(f)) {
        ADD_FAILURE() << "the fills ring overflowed with room checked";
        break;
      }
    }
    engine_done = true;
  });
  // Sized before the threads start and not resized afterwards, as each drainer keeps a reference
  // to its own element and fills it without a lock.
  std::vector<std::vector<uint64_t>> taken(3);
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> drainers;
  for (auto& mine : taken) {
    drainers.emplace_back([&] {
      // engine_done has to be read before fills_pending: once the engine is done, an empty ring
      // stays empty, while an empty ring seen first could still get more fills.
      while (total.load() < kFills && !(engine_done.load() && ch.fills_pending() == 0) && !late()) {
        for (const auto& fill : records<SlowFill>(host->drain_fills())) {
          mine.push_back(fill.sequence);
          EXPECT_EQ(static_cast<uint64_t>(fill.price), fill.sequence) << "torn fill";
          ++total;
        }
      }
    });
  }
  engine.join();
  for (auto& t : drainers) t.join();
  std::vector<bool> got(kFills + 1, false);
  for (const auto& mine : taken) {
    for (uint64_t s : mine) {
      ASSERT_TRUE(s >= 1 && s <= kFills);
      ASSERT_FALSE(got[s]) << "fill " << s << " taken twice";
      got[s] = true;
    }
  }
  EXPECT_EQ(total.load(), kFills);
  EXPECT_EQ(ch.failure(), 0);
}

}  // namespace
}  // namespace quovix
