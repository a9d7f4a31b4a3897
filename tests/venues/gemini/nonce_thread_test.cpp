// Nonces drawn by many threads from one venue's clock: never repeated, rising within each
// thread, also while another thread moves the clock offset up and down, and when the
// threads draw from two venues on one key; and within one second no more than the window
// holds, each once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/tls_test_util.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/signing.hpp"

namespace quovix::venues::gemini {
namespace {

constexpr int kNonceThreads = 8;
constexpr int kNoncesPerThread = 10'000;

// No bound: the compare-and-swap alone is under test.
constexpr int64_t kUnbounded = 1'000'000'000;

// Draws on kNonceThreads threads at once, the even ones from clock and the odd ones from
// other, and checks the combined result.
void nonce_draw_and_check(NonceClock& clock, NonceClock& other, std::atomic<bool>* drawing) {
  std::vector<std::vector<int64_t>> drawn(kNonceThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kNonceThreads; ++t) {
    threads.emplace_back([&, t] {
      NonceClock& from = t % 2 == 0 ? clock : other;
      std::vector<int64_t>& mine = drawn[t];
      mine.reserve(kNoncesPerThread);
      ready.fetch_add(1);
      while (ready.load() < kNonceThreads) std::this_thread::yield();
      for (int i = 0; i < kNoncesPerThread; ++i) {
        mine.push_back(from.next_nonce_at(from.wall_now_ms(), kUnbounded));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  if (drawing != nullptr) drawing->store(false);

  std::vector<int64_t> all;
  for (int t = 0; t < kNonceThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    ASSERT_EQ(drawn[t].size(), static_cast<std::size_t>(kNoncesPerThread));
    for (std::size_t i = 1; i < drawn[t].size(); ++i) {
      ASSERT_GT(drawn[t][i], drawn[t][i - 1]) << "at draw " << i;
    }
    all.insert(all.end(), drawn[t].begin(), drawn[t].end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end())
      << "a nonce was handed out twice";
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kNonceThreads * kNoncesPerThread));
}

TEST(GeminiNonceThreads, EightThreadsDrawDistinctRisingNonces) {
  NonceClock clock;
  nonce_draw_and_check(clock, clock, nullptr);
}

// Two venues of one process signing with one key: the venue holds one last nonce for the
// key, so their nonces come from one source and never meet.
TEST(GeminiNonceThreads, TwoVenuesOnOneKeyNeverTakeOneNonce) {
  const quovix::test::TempDir dir;
  const auto make = [&](uint8_t id) {
    GeminiVenueConfig c;
    c.name = "gm" + std::to_string(id);
    c.dry_run = false;
    c.api_key = "account-onekeytwovenues";
    c.api_secret = "secret";
    c.state_dir = dir.path().string();
    return std::make_unique<GeminiVenue>(VenueId{id}, std::move(c));
  };
  const std::unique_ptr<GeminiVenue> a = make(0);
  const std::unique_ptr<GeminiVenue> b = make(1);
  nonce_draw_and_check(a->nonce_clock(), b->nonce_clock(), nullptr);
}

TEST(GeminiNonceThreads, OffsetMovingUnderTheDrawers) {
  NonceClock clock;
  std::atomic<bool> drawing{true};
  std::thread mover([&] {
    int64_t offset = 5000;
    while (drawing.load()) {
      clock.set_clock_offset_ms(offset);
      offset = -offset;
      std::this_thread::yield();
    }
  });
  nonce_draw_and_check(clock, clock, &drawing);
  drawing.store(false);
  mover.join();
}

// Every thread draws at one wall-clock time: together they get the second's nonces up to
// the venue thread's bound, each exactly once, and then only refusals.
TEST(GeminiNonceThreads, EightThreadsShareOneSecondsWindow) {
  NonceClock clock;
  const int64_t t = 1'700'000'000'250;
  const int64_t s = 1'700'000'000;
  std::vector<std::vector<int64_t>> drawn(kNonceThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kNonceThreads; ++k) {
    threads.emplace_back([&, k] {
      ready.fetch_add(1);
      while (ready.load() < kNonceThreads) std::this_thread::yield();
      for (int i = 0; i < 1000; ++i) {
        const int64_t n = clock.next_nonce_at(t);
        if (n != 0) drawn[k].push_back(n);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<int64_t> all;
  for (const std::vector<int64_t>& mine : drawn) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(NonceClock::kVenueAheadS + 1));
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], s + static_cast<int64_t>(i));
}

}  // namespace
}  // namespace quovix::venues::gemini
