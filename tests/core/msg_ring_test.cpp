#include "quovix/core/msg_ring.hpp"

#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace quovix {
namespace {

uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Writes a message of len bytes: length, a non-zero type, then a marker in every byte.
void fill_message(uint8_t* p, uint32_t len, uint8_t type, uint8_t marker) {
  std::memset(p, marker, len);
  std::memcpy(p, &len, 4);
  p[4] = type;
}

// Pushes and pops until the ring's positions are both at pos (a multiple of 64).
void advance_to(MsgRing& r, uint64_t pos) {
  while (r.head() < pos) {
    uint8_t* p = r.reserve(kRingMsgGranule);
    ASSERT_NE(p, nullptr);
    fill_message(p, kRingMsgGranule, 1, 0);
    r.commit();
    ASSERT_NE(r.front(), nullptr);
    r.pop();
  }
  ASSERT_EQ(r.head(), pos);
  ASSERT_EQ(r.tail(), pos);
}

TEST(MsgRingDeathTest, CapacityMustBeAPowerOfTwoOfAtLeast64) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::size_t bad : {std::size_t{32}, std::size_t{96}, std::size_t{0}, std::size_t{192}}) {
    SCOPED_TRACE(bad);
    EXPECT_DEATH({ MsgRing r(bad); },
                 "QUOVIX_ASSERT failed: std::has_single_bit\\(capacity\\) && capacity >= "
                 "kRingMsgGranule \\(.*include/quovix/core/msg_ring\\.hpp:41\\)");
  }
  MsgRing ok(64);
  EXPECT_EQ(ok.capacity(), 64u);
  EXPECT_NE(ok.reserve(64), nullptr);
}

TEST(MsgRing, StartsEmptyAndZeroed) {
  MsgRing r(1024);
  EXPECT_EQ(r.head(), 0u);
  EXPECT_EQ(r.tail(), 0u);
  EXPECT_EQ(r.front(), nullptr);
  for (std::size_t i = 0; i < r.capacity(); ++i) ASSERT_EQ(r.data()[i], 0) << i;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&r) % 128, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r.data()) % 64, 0u);
  auto heap = make_msg_ring(256);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(heap.get()) % 128, 0u);
}

TEST(MsgRing, MessageThatWouldStraddleTheEndIsPaddedAndStartsAtZero) {
  MsgRing r(256);
  advance_to(r, 192);
  uint8_t* p = r.reserve(128);
  ASSERT_EQ(p, r.data());
  // The padding record: length = the 64 bytes left, type 0, nothing else written.
  EXPECT_EQ(u32_at(r.data() + 192), 64u);
  EXPECT_EQ(r.data()[196], 0);
  EXPECT_EQ(r.head(), 192u) << "reserve must not move the head";
  fill_message(p, 128, 7, 0xAB);
  r.commit();
  EXPECT_EQ(r.head(), 384u);

  const uint8_t* m = r.front();
  ASSERT_EQ(m, r.data()) << "the consumer skips the padding";
  EXPECT_EQ(m[4], 7);
  EXPECT_EQ(r.tail(), 256u) << "the padding is released as it is skipped";
  r.pop();
  EXPECT_EQ(r.tail(), 384u);
  EXPECT_EQ(r.front(), nullptr);
}

// How much fits, with and without a wrap, against the free space.
struct FitCase {
  const char* name;
  uint64_t start;   // head = tail = start before the test
  uint32_t queued;  // bytes pushed (not consumed) after start
  uint32_t length;  // reservation asked for
  int64_t offset;   // where the message goes, -1 when it does not fit
  uint64_t head;    // head after the commit
};

TEST(MsgRing, ReservationFitsExactlyTheFreeSpace) {
  const FitCase cases[] = {
      {"exact free space", 0, 128, 128, 128, 256},
      {"one byte more rounds to one more granule", 0, 128, 129, -1, 0},
      {"whole empty ring", 0, 0, 256, 0, 256},
      {"whole ring at an offset would need padding", 64, 0, 256, -1, 0},
      {"longer than the capacity", 0, 0, 320, -1, 0},
      {"zero length", 0, 0, 0, -1, 0},
      {"wrap: padding and message fill the free space", 128, 64, 128, 0, 384},
      {"wrap: one more granule does not fit", 128, 64, 129, -1, 0},
      {"full ring", 0, 256, 64, -1, 0},
      {"last granule before the end needs no padding", 128, 64, 64, 192, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgRing r(256);
    advance_to(r, c.start);
    for (uint32_t q = 0; q < c.queued; q += 64) {
      uint8_t* p = r.reserve(64);
      ASSERT_NE(p, nullptr);
      fill_message(p, 64, 1, 0);
      r.commit();
    }
    std::vector<uint8_t> before(r.data(), r.data() + 256);
    uint8_t* p = r.reserve(c.length);
    if (c.offset < 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(std::memcmp(before.data(), r.data(), 256), 0) << "a refusal writes nothing";
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p - r.data(), c.offset);
    r.commit();
    EXPECT_EQ(r.head(), c.head);
  }
}

TEST(MsgRing, ShortReservationOccupiesWholeGranules) {
  MsgRing r(512);
  uint8_t* p = r.reserve(100);
  ASSERT_NE(p, nullptr);
  fill_message(p, 128, 3, 0x11);  // the length field says the rounded size
  r.commit();
  EXPECT_EQ(r.head(), 128u);
  uint8_t* q = r.reserve(64);
  EXPECT_EQ(q, r.data() + 128);
}

TEST(MsgRing, FrontBeforePopReturnsTheSameMessageWithTheCallersBytes) {
  MsgRing r(256);
  alignas(8) uint8_t msg[128];
  fill_message(msg, 128, 5, 0x3C);
  ASSERT_TRUE(r.try_push(msg));
  ASSERT_TRUE(r.try_push(msg));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(r.front(), r.data());
    EXPECT_EQ(std::memcmp(r.front(), msg, 128), 0);
    EXPECT_EQ(r.tail(), 0u);
  }
  r.pop();
  ASSERT_EQ(r.front(), r.data() + 128);
  EXPECT_EQ(std::memcmp(r.front(), msg, 128), 0);
  r.pop();
  EXPECT_EQ(r.front(), nullptr);
  EXPECT_EQ(r.tail(), 256u);
}

// Bytes left in the ring by an earlier lap, where a record now starts but nothing has
// been committed there yet, must never read as a message: odd bytes inside a consumed
// message or inside a reservation given up.
// A reconcile snapshot is one reservation holding several records: none shows before the
// commit, then every one in order, also when the block follows padding at the wrap.
TEST(MsgRing, ABlockOfRecordsInOneReservationShowsWholeAtTheCommit) {
  for (const uint64_t start : {uint64_t{0}, uint64_t{768}}) {
    SCOPED_TRACE(start);
    MsgRing r(1024);
    advance_to(r, start);
    const uint32_t lens[] = {128, 64, 192};
    uint8_t* p = r.reserve(384);
    ASSERT_NE(p, nullptr);
    uint32_t at = 0;
    for (uint8_t i = 0; i < 3; ++i) {
      fill_message(p + at, lens[i], uint8_t(i + 1), uint8_t(0x40 + i));
      at += lens[i];
    }
    EXPECT_EQ(r.front(), nullptr);
    r.commit();
    for (uint8_t i = 0; i < 3; ++i) {
      const uint8_t* m = r.front();
      ASSERT_NE(m, nullptr) << int(i);
      EXPECT_EQ(u32_at(m), lens[i]);
      EXPECT_EQ(m[4], i + 1);
      EXPECT_EQ(m[lens[i] - 1], 0x40 + i);
      r.pop();
    }
    EXPECT_EQ(r.front(), nullptr);
    EXPECT_EQ(r.tail(), r.head());
  }
}

// Consumers that only drop messages pop without asking front() first.
TEST(MsgRing, PopWithoutFrontReleasesTheNextMessage) {
  MsgRing r(128);
  EXPECT_EQ(r.front(), nullptr);
  r.pop();  // empty: nothing to release
  EXPECT_EQ(r.tail(), 0u);
  for (int lap = 0; lap < 6; ++lap) {  // three laps: the next message starts at offset 0
    uint8_t* p = r.reserve(kRingMsgGranule);
    ASSERT_NE(p, nullptr);
    fill_message(p, kRingMsgGranule, 2, uint8_t(lap));
    r.commit();
    r.pop();
    EXPECT_EQ(r.tail(), r.head());
    EXPECT_EQ(r.front(), nullptr);
  }
  uint8_t* p = r.reserve(128);
  ASSERT_NE(p, nullptr);
  fill_message(p, 128, 3, 9);
  r.commit();
  r.pop();
  EXPECT_EQ(r.tail(), r.head());
}

TEST(MsgRing, OldBytesWhereTheNextRecordStartsAreNeverTakenForOne) {
  struct Case {
    const char* name;
    uint32_t first;      // length of the message consumed first (0: none)
    uint32_t abandoned;  // length of a reservation written, then given up (0: none)
    uint32_t second;     // length of the message committed after it
  } cases[] = {
      {"inside a consumed message", 256, 0, 64},
      {"inside a consumed message, next one of two granules", 192, 0, 128},
      {"inside a reservation given up", 0, 256, 64},
      {"a reservation given up over a consumed message", 128, 192, 64},
      {"a given-up reservation longer than what follows it", 64, 128, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgRing r(256);
    if (c.first != 0) {
      uint8_t* p = r.reserve(c.first);
      ASSERT_NE(p, nullptr);
      fill_message(p, c.first, 1, 0xFF);  // every granule's first byte odd
      r.commit();
      ASSERT_NE(r.front(), nullptr);
      r.pop();
      advance_to(r, 256);  // one lap: the next records start where the old ones did
    }
    if (c.abandoned != 0) {
      uint8_t* p = r.reserve(c.abandoned);
      ASSERT_NE(p, nullptr);
      std::memset(p, 0xFF, c.abandoned);
      fill_message(p, c.abandoned, 2, 0xFF);
    }
    const uint64_t start = r.head();
    uint8_t* p = r.reserve(c.second);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(r.front(), nullptr) << "reserved, not committed";
    fill_message(p, c.second, 3, 0xFF);
    EXPECT_EQ(r.front(), nullptr) << "written, not committed";
    r.commit();
    const uint8_t* m = r.front();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m[4], 3);
    EXPECT_EQ(u32_at(m), c.second);
    r.pop();
    EXPECT_EQ(r.tail(), start + c.second);
    // Every granule of the ring may now be where the consumer looks next.
    const uint64_t lap = r.tail() + r.capacity();
    for (uint64_t at = r.tail(); at < lap; at += kRingMsgGranule) {
      advance_to(r, at);
      ASSERT_EQ(r.front(), nullptr) << "at " << at;
    }
  }
}

TEST(MsgRing, TryPushCopiesWholeMessagesAndRefusesBadLengths) {
  MsgRing r(256);
  alignas(8) uint8_t msg[192];
  fill_message(msg, 192, 9, 0x5A);
  ASSERT_TRUE(r.try_push(msg));
  EXPECT_EQ(r.head(), 192u);
  EXPECT_FALSE(r.try_push(msg)) << "only 64 bytes are free";
  EXPECT_EQ(r.head(), 192u);
  const uint8_t* m = r.front();
  ASSERT_EQ(m, r.data());
  EXPECT_EQ(std::memcmp(m, msg, 192), 0);

  struct Bad {
    uint32_t len;
  } bad[] = {{0}, {100}, {65}};
  MsgRing e(256);
  for (const auto& b : bad) {
    SCOPED_TRACE(b.len);
    alignas(8) uint8_t m[128] = {};
    std::memcpy(m, &b.len, 4);
    m[4] = 1;
    EXPECT_FALSE(e.try_push(m));
    EXPECT_EQ(e.head(), 0u);
  }
}

struct WriterFixture : ::testing::Test {
  MsgRing ring{256};
  RingWriter w;
  int handler_calls = 0;
  RingWriter* handler_writer = nullptr;
  int wakes = 0;
  bool drain_on_wake = false;

  void SetUp() override { w.ring = &ring; }

  void fill_ring() {
    for (int i = 0; i < 4; ++i) {
      uint8_t* p = ring.reserve(64);
      ASSERT_NE(p, nullptr);
      fill_message(p, 64, 1, static_cast<uint8_t>(i));
      ring.commit();
    }
  }
  void install_handler() {
    w.on_full = [](void* ctx, RingWriter* writer) {
      auto* f = static_cast<WriterFixture*>(ctx);
      ++f->handler_calls;
      f->handler_writer = writer;
    };
    w.on_full_context = this;
  }
  void install_wake() {
    w.wake = [](void* ctx) {
      auto* f = static_cast<WriterFixture*>(ctx);
      ++f->wakes;
      if (f->drain_on_wake && f->ring.front() != nullptr) f->ring.pop();
    };
    w.wake_context = this;
  }
};

TEST_F(WriterFixture, FullRingWithoutWakeCountsOneFullAndCallsTheHandlerOnce) {
  struct Policy {
    uint8_t spin;
    uint32_t count;
  } policies[] = {{0, 0}, {0, 5}, {1, 0}, {1, 3}};
  fill_ring();
  install_handler();
  uint64_t fulls = 0;
  for (const auto& pol : policies) {
    SCOPED_TRACE(testing::Message() << "spin " << int(pol.spin) << " count " << pol.count);
    w.spin_on_full = pol.spin;
    w.spin_count = pol.count;
    const int calls = handler_calls;
    EXPECT_EQ(w.reserve(64), nullptr);
    EXPECT_EQ(w.fulls.load(), ++fulls);
    EXPECT_EQ(handler_calls, calls + 1);
    EXPECT_EQ(handler_writer, &w);
    EXPECT_EQ(w.commits.load(), 0u);
  }
}

TEST_F(WriterFixture, SpinningRetriesUntilTheConsumerMakesRoom) {
  fill_ring();
  install_handler();
  w.spin_on_full = 1;
  w.spin_count = 1u << 30;  // bounded by the consumer below, not by the count
  std::atomic<bool> go{false};
  std::thread consumer([&] {
    while (!go.load()) {
    }
    ring.front();
    ring.pop();
  });
  go = true;
  EXPECT_NE(w.reserve(64), nullptr);
  consumer.join();
  EXPECT_EQ(w.fulls.load(), 0u);
  EXPECT_EQ(handler_calls, 0);
}

TEST_F(WriterFixture, WakeLetsTheConsumerDrainThenTriesOnceMore) {
  fill_ring();
  install_handler();
  install_wake();
  drain_on_wake = true;
  uint8_t* p = w.reserve(64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(w.fulls.load(), 0u);
  fill_message(p, 64, 2, 0x22);
  w.commit();

  // A wake that does not help: one full, one handler call.
  drain_on_wake = false;
  const int before = wakes;
  EXPECT_EQ(w.reserve(64), nullptr);
  EXPECT_EQ(wakes, before + 1);
  EXPECT_EQ(w.fulls.load(), 1u);
  EXPECT_EQ(handler_calls, 1);
}

TEST_F(WriterFixture, CommitCountsAndWakesOnlyWhenAsked) {
  install_wake();
  alignas(8) uint8_t msg[128];
  fill_message(msg, 128, 4, 0x77);
  ASSERT_TRUE(w.push(msg));
  EXPECT_EQ(w.commits.load(), 1u);
  EXPECT_EQ(wakes, 0);
  w.wake_on_commit = 1;
  ASSERT_TRUE(w.push(msg));
  EXPECT_EQ(w.commits.load(), 2u);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(ring.head(), 256u);

  // Full: false, counted once; bad lengths: false, not counted as full.
  EXPECT_FALSE(w.push(msg));
  EXPECT_EQ(w.fulls.load(), 1u);
  uint32_t bad = 100;
  std::memcpy(msg, &bad, 4);
  EXPECT_FALSE(w.push(msg));
  EXPECT_EQ(w.fulls.load(), 1u);
  EXPECT_EQ(w.commits.load(), 2u);

  // The second message's bytes, as the consumer sees them.
  fill_message(msg, 128, 4, 0x77);
  ASSERT_NE(ring.front(), nullptr);
  ring.pop();
  ASSERT_EQ(ring.front(), ring.data() + 128);
  EXPECT_EQ(std::memcmp(ring.data() + 128, msg, 128), 0);
}

TEST(RingWriter, WithoutARingEveryReservationIsAFull) {
  RingWriter w;
  EXPECT_EQ(w.reserve(64), nullptr);
  EXPECT_EQ(w.fulls.load(), 1u);
}

// One producer, one consumer, a small ring so that it wraps and fills constantly:
// every message arrives once, in order, intact.
TEST(MsgRing, TwoThreadsSeeEverySequenceNumberInOrder) {
  constexpr uint64_t kMessages = 200000;
  MsgRing r(1024);
  std::atomic<bool> failed{false};
  std::thread producer([&] {
    test::SpinBackoff wait;
    for (uint64_t seq = 1; seq <= kMessages; ++seq) {
      const uint32_t len = 64u * static_cast<uint32_t>(1 + seq % 7);  // 64 .. 448
      uint8_t* p;
      while ((p = r.reserve(len)) == nullptr) {
        if (failed.load(std::memory_order_relaxed)) return;
        wait.pause();
      }
      wait.reset();
      std::memcpy(p, &len, 4);
      p[4] = 1;
      std::memcpy(p + 8, &seq, 8);
      std::memset(p + 16, static_cast<int>(seq & 0xFF), len - 16);
      r.commit();
    }
  });
  uint64_t expect = 1;
  std::vector<uint8_t> pattern(448);
  test::SpinBackoff wait;
  while (expect <= kMessages) {
    const uint8_t* m = r.front();
    if (m == nullptr) {
      wait.pause();
      continue;
    }
    wait.reset();
    const uint32_t len = u32_at(m);
    uint64_t seq;
    std::memcpy(&seq, m + 8, 8);
    if (seq != expect || len != 64u * (1 + seq % 7)) {
      failed = true;
      ADD_FAILURE() << "expected " << expect << " got " << seq << " len " << len;
      break;
    }
    std::memset(pattern.data(), static_cast<int>(seq & 0xFF), len - 16);
    if (std::memcmp(m + 16, pattern.data(), len - 16) != 0) {
      failed = true;
      ADD_FAILURE() << "message " << seq << " is torn";
      break;
    }
    r.pop();
    ++expect;
  }
  producer.join();
  EXPECT_EQ(r.front(), nullptr);
  EXPECT_EQ(r.head(), r.tail());
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// Checksum of a streamed message: every word but the checksum field at 16. A word at a
// time, each step a bijection of the running sum (so one changed word always shows), and
// eight times fewer loads than a byte-wise sum: under ThreadSanitizer each load of the
// -O0 test code is a runtime call, and a byte-wise sum was most of this test's CPU time.
uint64_t message_sum(const uint8_t* m, uint32_t len) {
  uint64_t h = 0x6a09e667f3bcc908ULL;
  for (uint32_t at = 0; at < len; at += 8) {
    if (at == 16) continue;
    uint64_t w;
    std::memcpy(&w, m + at, 8);
    h = mix(h ^ w) + at;
  }
  return h;
}

// The plain build runs this program too, at full speed, and there the full counts give
// the interleavings. Under a sanitizer the same counts cost ten times the CPU and find
// nothing more: ThreadSanitizer reports a write and a read the ring leaves unordered on
// the first lap that makes them, whatever the timing, and AddressSanitizer an access past
// the ring on the first message that makes one. An eighth of the messages still laps each
// ring tens of thousands of times with every length.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kStreamScale = 8;
#else
constexpr uint64_t kStreamScale = 1;
#endif

// Random lengths across the wrap and random bytes, so odd bytes land on every granule of
// every lap; now and then a reservation is written and given up, or front() is asked
// twice. Every message arrives once, in order, and whole (a checksum over its bytes).
TEST(MsgRing, TwoThreadsStreamRandomMessagesIntact) {
  struct Case {
    std::size_t capacity;
    uint32_t max_granules;
    uint64_t messages;
  } cases[] = {
      // at most half the ring, so padding never blocks for good
      {1024, 8, 2'000'000 / kStreamScale},
      {64, 1, 500'000 / kStreamScale},
      {4096, 32, 300'000 / kStreamScale},
  };
  const uint64_t seed = 0x5eed0000u + static_cast<uint64_t>(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " seed " << seed);
    MsgRing r(c.capacity);
    auto length_of = [&](uint64_t seq) {
      return kRingMsgGranule * static_cast<uint32_t>(1 + mix(seed ^ seq) % c.max_granules);
    };
    std::atomic<bool> failed{false};
    // A loaded machine streams fewer messages rather than running into the time-out: the
    // producer stops at the deadline, and every message up to its last one is checked.
    std::atomic<uint64_t> last{c.messages};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::thread producer([&] {
      test::SpinBackoff wait;
      for (uint64_t seq = 1; seq <= c.messages; ++seq) {
        const uint64_t h = mix(seq * 0x9e3779b97f4a7c15ULL + seed);
        if (h % 16 == 0) {
          const uint32_t len = length_of(seq + c.messages);
          // Odd bytes in every granule but the length word, as a caller may leave them.
          if (uint8_t* p = r.reserve(len)) {
            std::memcpy(p, &len, 4);
            std::memset(p + 4, 0xFF, len - 4);
          }
        }
        const uint32_t len = length_of(seq);
        uint8_t* p;
        while ((p = r.reserve(len)) == nullptr) {
          if (failed.load(std::memory_order_relaxed)) return;
          wait.pause();
        }
        wait.reset();
        std::memcpy(p, &len, 4);
        p[4] = static_cast<uint8_t>(1 + seq % 255);
        std::memset(p + 5, 0, 3);
        std::memcpy(p + 8, &seq, 8);
        for (uint32_t at = 24; at < len; at += 8) {
          const uint64_t v = mix(h + at);
          std::memcpy(p + at, &v, 8);
        }
        const uint64_t sum = message_sum(p, len);
        std::memcpy(p + 16, &sum, 8);
        r.commit();
        if (seq % 256 == 0 && std::chrono::steady_clock::now() > deadline) {
          last.store(seq, std::memory_order_release);
          return;
        }
      }
    });
    uint64_t expect = 1;
    test::SpinBackoff wait;
    while (expect <= last.load(std::memory_order_acquire)) {
      const uint8_t* m = r.front();
      if (m == nullptr) {
        wait.pause();
        continue;
      }
      wait.reset();
      const uint32_t len = u32_at(m);
      uint64_t seq;
      uint64_t sum;
      std::memcpy(&seq, m + 8, 8);
      std::memcpy(&sum, m + 16, 8);
      if (seq != expect || len != length_of(seq) || m[4] != 1 + seq % 255 ||
          sum != message_sum(m, len)) {
        failed = true;
        ADD_FAILURE() << "expected " << expect << " got " << seq << " len " << len;
        break;
      }
      if (mix(seq) % 8 == 0 && r.front() != m) {
        failed = true;
        ADD_FAILURE() << "a second front() moved off message " << seq;
        break;
      }
      r.pop();
      ++expect;
    }
    producer.join();
    EXPECT_EQ(r.front(), nullptr);
    EXPECT_EQ(r.head(), r.tail());
  }
}

long futex_wait(std::atomic<uint32_t>* word, uint32_t expected, bool shared) {
  timespec ts{5, 0};
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word),
                   shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

TEST(FutexWake, WakesOneWaiterPrivateOrShared) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "private");
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                        (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto* word = new (page) std::atomic<uint32_t>(0);
    EXPECT_EQ(futex_wake(word, shared), 0) << "nobody waits yet";
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      futex_wait(word, 0, shared);
      returned = true;
    });
    int woken = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (woken == 0 && !returned && std::chrono::steady_clock::now() < deadline) {
      woken = futex_wake(word, shared);
      std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(woken, 1);
    ::munmap(page, 4096);
  }
}

}  // namespace
}  // namespace quovix
