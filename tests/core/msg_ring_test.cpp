#include "quovix/core/msg_ring.hpp"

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

TEST(MsgRing, TryPushCopiesWholeMessagesAndRefusesBadLengths) {
  MsgRing r(256);
  alignas(8) uint8_t msg[192];
  fill_message(msg, 192, 9, 0x5A);
  ASSERT_TRUE(r.try_push(msg));
  EXPECT_EQ(r.head(), 192u);
  EXPECT_EQ(std::memcmp(r.data(), msg, 192), 0);
  EXPECT_FALSE(r.try_push(msg)) << "only 64 bytes are free";
  EXPECT_EQ(r.head(), 192u);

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
  EXPECT_EQ(std::memcmp(ring.data() + 128, msg, 128), 0);

  // Full: false, counted once; bad lengths: false, not counted as full.
  EXPECT_FALSE(w.push(msg));
  EXPECT_EQ(w.fulls.load(), 1u);
  uint32_t bad = 100;
  std::memcpy(msg, &bad, 4);
  EXPECT_FALSE(w.push(msg));
  EXPECT_EQ(w.fulls.load(), 1u);
  EXPECT_EQ(w.commits.load(), 2u);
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
    for (uint64_t seq = 1; seq <= kMessages; ++seq) {
      const uint32_t len = 64u * static_cast<uint32_t>(1 + seq % 7);  // 64 .. 448
      uint8_t* p;
      while ((p = r.reserve(len)) == nullptr) {
        if (failed.load(std::memory_order_relaxed)) return;
      }
      std::memcpy(p, &len, 4);
      p[4] = 1;
      std::memcpy(p + 8, &seq, 8);
      std::memset(p + 16, static_cast<int>(seq & 0xFF), len - 16);
      r.commit();
    }
  });
  uint64_t expect = 1;
  std::vector<uint8_t> pattern(448);
  while (expect <= kMessages) {
    const uint8_t* m = r.front();
    if (m == nullptr) continue;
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
