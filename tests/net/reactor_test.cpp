#include "quovix/net/reactor.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_peer.hpp"
#include "support/reactor_backends.hpp"

namespace quovix::net {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct SocketPair {
  Fd a;
  Fd b;
  SocketPair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0) {
      a.fd = sv[0];
      b.fd = sv[1];
    }
  }
};

void send_byte(int fd) { ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1); }

// Records every callback it gets; the hooks let a test act from inside a callback.
struct Recorder : IoHandler {
  Reactor* reactor = nullptr;
  int fd = -1;
  int readable = 0;
  int writable = 0;
  int errors = 0;
  int last_error = -1;
  bool hangup_in_callback = false;
  std::string calls;
  std::function<void()> after_read;
  std::function<void()> after_error;

  void on_readable() override {
    ++readable;
    calls += 'r';
    hangup_in_callback = hangup_in_callback || reactor->event_has_hangup();
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    if (after_read) after_read();
  }
  void on_writable() override {
    ++writable;
    calls += 'w';
  }
  void on_error(int err) override {
    ++errors;
    last_error = err;
    calls += 'e';
    if (after_error) after_error();
  }
};

// Polls until cond holds; bounded so that a lost event fails instead of hanging.
bool poll_until(Reactor& r, const std::function<bool()>& cond, int limit_ms = 5000) {
  const int64_t deadline = Reactor::monotonic_ns() + int64_t{limit_ms} * 1'000'000;
  while (!cond()) {
    if (Reactor::monotonic_ns() > deadline) return false;
    if (r.poll(10) < 0) return false;
  }
  return true;
}

// A thread that has torn down an io_uring ring may still get that ring's task work, which
// interrupts its next wait (EINTR: the poll returns early with nothing). Tests that need one
// uninterrupted wait run it on a thread that never owned a ring.
template <class F>
void on_fresh_thread(F&& fn) {
  std::thread t(std::forward<F>(fn));
  t.join();
}

void poll_a_few(Reactor& r) {
  for (int i = 0; i < 5; ++i) r.poll(0);
}

class ReactorTest : public ::testing::TestWithParam<ReactorBackend> {
 protected:
  void SetUp() override {
    const std::string reason = test::backend_skip_reason(GetParam());
    if (!reason.empty()) GTEST_SKIP() << reason;
  }
  std::unique_ptr<Reactor> make(uint32_t max_timers = Reactor::kMaxTimers) {
    return std::make_unique<Reactor>(GetParam(), max_timers);
  }
  Recorder recorder(Reactor& r, int fd) {
    Recorder rec;
    rec.reactor = &r;
    rec.fd = fd;
    return rec;
  }
};

// ---- timers ---------------------------------------------------------------------------

TEST_P(ReactorTest, DueTimersRunByDeadlineThenInOrderAdded) {
  auto r = make();
  std::string order;
  const int64_t now = Reactor::monotonic_ns();
  struct Case {
    int64_t offset;
    char tag;
  };
  const Case cases[] = {{-300, 'a'}, {-100, 'b'}, {-100, 'c'}, {-200, 'd'}, {-100, 'e'}};
  for (const Case& c : cases) {
    r->add_timer(now + c.offset, [&order, tag = c.tag] { order += tag; });
  }
  r->poll(0);
  EXPECT_EQ(order, "adbce");
  EXPECT_EQ(r->live_timers(), 0u);
}

TEST_P(ReactorTest, TimerCancelledByEarlierTimerOfSameDeadlineDoesNotRun) {
  auto r = make();
  const int64_t deadline = Reactor::monotonic_ns() - 1;
  TimerId second = kNoTimer;
  bool cancelled = false;
  bool second_ran = false;
  r->add_timer(deadline, [&] { cancelled = r->cancel_timer(second); });
  second = r->add_timer(deadline, [&] { second_ran = true; });
  r->poll(0);
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(second_ran);
}

TEST_P(ReactorTest, CancelReportsOnlyLiveTimersAndSlotsGetNewGenerations) {
  auto r = make();
  bool ran = false;
  const TimerId fired = r->add_timer(Reactor::monotonic_ns() - 1, [&] { ran = true; });
  r->poll(0);
  ASSERT_TRUE(ran);
  EXPECT_FALSE(r->cancel_timer(fired));
  EXPECT_FALSE(r->cancel_timer(kNoTimer));
  EXPECT_FALSE(r->cancel_timer(fired + 12345));  // a slot that never existed

  // The freed slot is reused under a new generation, so the old id cannot touch it.
  const TimerId next = r->schedule_after(1'000'000'000, [] {});
  EXPECT_EQ(next & 0xFFFFFF, fired & 0xFFFFFF);
  EXPECT_NE(next, fired);
  EXPECT_FALSE(r->cancel_timer(fired));
  EXPECT_EQ(r->live_timers(), 1u);
  EXPECT_TRUE(r->cancel_timer(next));
  EXPECT_FALSE(r->cancel_timer(next));
  EXPECT_EQ(r->live_timers(), 0u);
}

TEST_P(ReactorTest, CancelledTimerNeverRuns) {
  auto r = make();
  bool ran = false;
  const TimerId id = r->add_timer(Reactor::monotonic_ns() - 1, [&] { ran = true; });
  EXPECT_TRUE(r->cancel_timer(id));
  r->poll(0);
  EXPECT_FALSE(ran);
}

TEST_P(ReactorTest, DueTimerAddedByTimerCallbackRunsInNextPoll) {
  auto r = make();
  int first = 0;
  int second = 0;
  r->add_timer(Reactor::monotonic_ns() - 1, [&] {
    ++first;
    r->add_timer(Reactor::monotonic_ns() - 1'000'000, [&] { ++second; });
  });
  r->poll(0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  r->poll(0);
  EXPECT_EQ(second, 1);
}

TEST_P(ReactorTest, CallbackCancellingOwnIdGetsFalse) {
  auto r = make();
  TimerId self = kNoTimer;
  bool result = true;
  self = r->add_timer(Reactor::monotonic_ns() - 1, [&] { result = r->cancel_timer(self); });
  r->poll(0);
  EXPECT_FALSE(result);
}

TEST_P(ReactorTest, TimerLimitThrowsAndFreedSlotsAreReused) {
  auto r = make(4);
  std::vector<TimerId> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(r->schedule_after(1'000'000'000, [] {}));
  try {
    r->schedule_after(1'000'000'000, [] {});
    FAIL() << "a fifth live timer was accepted";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "too many reactor timers");
  }
  EXPECT_EQ(r->live_timers(), 4u);
  ASSERT_TRUE(r->cancel_timer(ids[2]));
  bool ran = false;
  r->add_timer(Reactor::monotonic_ns() - 1, [&] { ran = true; });
  r->poll(0);
  EXPECT_TRUE(ran);
  // The four remaining timers are untouched by the failed add.
  EXPECT_EQ(r->live_timers(), 3u);
  EXPECT_TRUE(r->cancel_timer(ids[0]));
  EXPECT_TRUE(r->cancel_timer(ids[3]));
}

TEST_P(ReactorTest, HeapFullOfCancelledEntriesStillRunsLiveTimersInOrder) {
  auto r = make();
  const int64_t base = Reactor::monotonic_ns() - 10'000'000;
  std::vector<int> fired;
  std::vector<TimerId> ids;
  // Enough churn that the heap fills with stale entries and is compacted on a later add.
  for (int i = 0; i < 1024; ++i) {
    ids.push_back(r->add_timer(base + (1024 - i), [&fired, i] { fired.push_back(i); }));
  }
  std::vector<int> expected;
  for (int i = 0; i < 1024; ++i) {
    if (i % 41 == 0) {
      expected.push_back(i);
    } else {
      ASSERT_TRUE(r->cancel_timer(ids[static_cast<std::size_t>(i)]));
    }
  }
  for (int j = 0; j < 8; ++j) {
    const int tag = 2000 + j;
    r->add_timer(base - 100 + j, [&fired, tag] { fired.push_back(tag); });
  }
  r->poll(0);
  // Latest deadline first among the original ones: descending i.
  std::vector<int> want;
  for (int j = 0; j < 8; ++j) want.push_back(2000 + j);
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) want.push_back(*it);
  EXPECT_EQ(fired, want);
  EXPECT_EQ(r->live_timers(), 0u);
}

TEST_P(ReactorTest, WaitEndsWhenNearTimerIsDueNotAtTimeout) {
  on_fresh_thread([&] {
    auto r = make();
    bool ran = false;
    r->schedule_after(2'500'000, [&] { ran = true; });
    const int64_t start = Reactor::monotonic_ns();
    r->poll(1000);
    const int64_t waited = Reactor::monotonic_ns() - start;
    // One poll both waits long enough for the timer to be due (a wait rounded down would
    // return too early) and returns long before the timeout.
    EXPECT_TRUE(ran);
    EXPECT_LT(waited, 500'000'000);
  });
}

TEST_P(ReactorTest, PastDeadlineTimerMakesPollReturnWithoutWaiting) {
  auto r = make();
  bool ran = false;
  r->add_timer(Reactor::monotonic_ns() - 5'000'000, [&] { ran = true; });
  const int64_t start = Reactor::monotonic_ns();
  r->poll(1000);
  EXPECT_TRUE(ran);
  EXPECT_LT(Reactor::monotonic_ns() - start, 500'000'000);
}

TEST_P(ReactorTest, SpinPollNeverBlocks) {
  auto r = make();
  r->set_spin(true);
  const int64_t start = Reactor::monotonic_ns();
  EXPECT_EQ(r->poll(1000), 0);
  EXPECT_LT(Reactor::monotonic_ns() - start, 500'000'000);
}

TEST_P(ReactorTest, PostedWorkRunsBeforeDueTimersInOnePoll) {
  auto r = make();
  std::string order;
  r->add_timer(Reactor::monotonic_ns() - 1, [&] { order += 't'; });
  r->post([&] { order += 'p'; });
  r->poll(0);
  EXPECT_EQ(order, "pt");
}

TEST_P(ReactorTest, DestructionDropsTimersAndPostedWorkUncalled) {
  auto r = make();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  bool called = false;
  r->schedule_after(1'000'000'000, [&called, t = token] { called = true; });
  r->post([&called, t = token] { called = true; });
  token.reset();
  EXPECT_FALSE(watch.expired());
  r.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(called);
}

// ---- posted work ----------------------------------------------------------------------

TEST_P(ReactorTest, PostFromAnotherThreadWakesWaitingPoll) {
  on_fresh_thread([&] {
    auto r = make();
    std::atomic<bool> ran{false};
    std::thread::id ran_on;
    std::thread poster([&] {
      r->post([&] {
        ran_on = std::this_thread::get_id();
        ran = true;
      });
    });
    const int64_t start = Reactor::monotonic_ns();
    r->poll(1000);
    const int64_t waited = Reactor::monotonic_ns() - start;
    poster.join();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_LT(waited, 900'000'000);
  });
}

TEST_P(ReactorTest, WorkPostedByPostedWorkRunsInNextPoll) {
  auto r = make();
  int first = 0;
  int second = 0;
  r->post([&] {
    ++first;
    r->post([&] { ++second; });
  });
  r->poll(0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  // The second post's wake-up keeps this poll from blocking.
  const int64_t start = Reactor::monotonic_ns();
  r->poll(1000);
  EXPECT_EQ(second, 1);
  EXPECT_LT(Reactor::monotonic_ns() - start, 900'000'000);
}

TEST_P(ReactorTest, PostsFromManyThreadsAllRunInEachThreadsOrder) {
  auto r = make();
  constexpr int kThreads = 4;
  constexpr int kPosts = 500;
  std::array<int, kThreads> next{};
  int total = 0;
  bool in_order = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        r->post([&, t, i] {
          in_order = in_order && next[static_cast<std::size_t>(t)] == i;
          next[static_cast<std::size_t>(t)] = i + 1;
          ++total;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(poll_until(*r, [&] { return total == kThreads * kPosts; }));
  EXPECT_TRUE(in_order);
}

// A post made while the loop is busy (not waiting) must still keep the loop's next wait
// from blocking: a post that finds the loop awake writes no wake-up of its own. The post
// lands from another thread while the loop runs posted work (after the queue was taken)
// or a timer (after the wake-up counter was emptied).
TEST_P(ReactorTest, PostWhileLoopIsBusyKeepsNextWaitFromBlocking) {
  for (const bool from_timer : {false, true}) {
    SCOPED_TRACE(from_timer ? "post lands during a timer" : "post lands during posted work");
    on_fresh_thread([&] {
      auto r = make();
      std::atomic<bool> go{false};
      std::atomic<bool> posted{false};
      int second = 0;
      std::thread poster([&] {
        while (!go.load()) std::this_thread::yield();
        r->post([&] { ++second; });
        posted = true;
      });
      auto busy = [&] {
        go = true;
        while (!posted.load()) std::this_thread::yield();
      };
      if (from_timer) {
        r->add_timer(Reactor::monotonic_ns() - 1, busy);
      } else {
        r->post(busy);
      }
      r->poll(0);
      poster.join();
      if (!from_timer) {
        EXPECT_EQ(second, 0);  // the queue was taken before it was posted
      }
      const int64_t start = Reactor::monotonic_ns();
      r->poll(5000);
      EXPECT_EQ(second, 1);
      EXPECT_LT(Reactor::monotonic_ns() - start, 2'500'000'000);
    });
  }
}

// One post at a time, each made as soon as the previous one ran, so that posts keep landing
// while the loop is on its way back into the kernel. A lost wake-up shows as a poll that
// waits out its whole timeout (the work then runs after the wait, so only the wait tells).
TEST_P(ReactorTest, PostsRacingTheLoopIntoItsWaitAreNeverLost) {
  on_fresh_thread([&] {
    auto r = make();
    constexpr uint64_t kRounds = 2000;
    std::atomic<uint64_t> ran{0};
    std::atomic<bool> quit{false};
    std::thread poster([&] {
      for (uint64_t i = 0; i < kRounds && !quit.load(); ++i) {
        r->post([&] { ran.fetch_add(1); });
        // Spin first so that the next post lands while the loop is still returning.
        for (int spins = 0; ran.load() == i && !quit.load(); ++spins) {
          if (spins > 20'000) std::this_thread::yield();
        }
      }
    });
    uint64_t stalls = 0;
    while (ran.load() < kRounds && stalls == 0) {
      const int64_t start = Reactor::monotonic_ns();
      r->poll(4000);
      if (Reactor::monotonic_ns() - start >= 3'900'000'000) ++stalls;
    }
    quit = true;
    poster.join();
    EXPECT_EQ(stalls, 0u);
    EXPECT_EQ(ran.load(), kRounds);
  });
}

// Each poster's posts, checked on the loop thread as they run: every poster's next value
// is the one it posted next.
struct PostOrder {
  std::vector<int> next;
  int ran = 0;
  int out_of_order = 0;
  explicit PostOrder(int posters) : next(static_cast<std::size_t>(posters), 0) {}
  void saw(int poster, int value) {
    if (next[static_cast<std::size_t>(poster)] != value) ++out_of_order;
    next[static_cast<std::size_t>(poster)] = value + 1;
    ++ran;
  }
};

// Polls with a long timeout until done() holds; returns the polls that waited it out, which
// with work queued means a lost wake-up (the work itself would then run after the wait).
int polls_until_stalled_or(Reactor& r, const std::function<bool()>& done) {
  int stalls = 0;
  const int64_t limit = Reactor::monotonic_ns() + 30'000'000'000;
  while (!done() && stalls == 0 && Reactor::monotonic_ns() < limit) {
    const int64_t start = Reactor::monotonic_ns();
    r.poll(2000);
    if (Reactor::monotonic_ns() - start >= 1'900'000'000) ++stalls;
  }
  return stalls;
}

constexpr int kSlots = static_cast<int>(Reactor::kPostSlots);

// Posts from the loop's own thread that fill the ring and spill over, with polls between
// batches: those of a later batch queue behind the spilled ones, and all run in order.
TEST_P(ReactorTest, PostsBeyondTheRingRunInOrderAcrossPolls) {
  struct Case {
    int first;
    int polls_between;
    int second;
  };
  const Case cases[] = {
      {kSlots - 1, 0, 2},       {kSlots, 1, kSlots + 5}, {kSlots + 100, 1, 50},
      {10, 1, 2 * kSlots},      {3 * kSlots, 2, 10},     {2 * kSlots + 7, 3, kSlots},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " posts, " + std::to_string(c.polls_between) +
                 " polls, " + std::to_string(c.second) + " posts");
    on_fresh_thread([&] {
      auto r = make();
      PostOrder order(1);
      int value = 0;
      auto post_n = [&](int n) {
        for (int i = 0; i < n; ++i) r->post([&order, v = value++] { order.saw(0, v); });
      };
      post_n(c.first);
      for (int i = 0; i < c.polls_between; ++i) r->poll(0);
      EXPECT_LE(order.ran, c.first);
      post_n(c.second);
      const int total = c.first + c.second;
      EXPECT_EQ(polls_until_stalled_or(*r, [&] { return order.ran >= total; }), 0);
      EXPECT_EQ(order.ran, total);
      EXPECT_EQ(order.out_of_order, 0);
      // Nothing runs twice and the ring takes posts again once drained.
      r->post([&order, v = value++] { order.saw(0, v); });
      r->poll(0);
      EXPECT_EQ(order.ran, total + 1);
      EXPECT_EQ(order.out_of_order, 0);
    });
  }
}

// Many posters at once while the loop runs. With stall_every, every so many callbacks the
// loop holds its pass until the posters have posted more than the ring holds, so posts
// keep spilling into the overflow list and the ring keeps reopening under them.
TEST_P(ReactorTest, ManyPostersKeepEachPostersOrderThroughTheOverflow) {
  struct Case {
    int posters;
    int posts;
    int stall_every;
  };
  const Case cases[] = {{1, 20'000, 0}, {8, 4'000, 0}, {1, 6'000, 1'500}, {6, 2'000, 700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.posters) + " posters x " + std::to_string(c.posts) +
                 ", stall every " + std::to_string(c.stall_every));
    on_fresh_thread([&] {
      auto r = make();
      const int total = c.posters * c.posts;
      PostOrder order(c.posters);
      std::atomic<int> posted{0};
      auto stall = [&] {
        if (c.stall_every == 0 || order.ran % c.stall_every != 0) return;
        const int want = std::min(total, posted.load() + kSlots + 64);
        while (posted.load() < want) std::this_thread::yield();
      };
      std::vector<std::thread> posters;
      for (int t = 0; t < c.posters; ++t) {
        posters.emplace_back([&, t] {
          for (int i = 0; i < c.posts; ++i) {
            r->post([&, t, i] {
              order.saw(t, i);
              stall();
            });
            posted.fetch_add(1);
          }
        });
      }
      const int stalls = polls_until_stalled_or(*r, [&] { return order.ran >= total; });
      for (auto& th : posters) th.join();
      EXPECT_EQ(stalls, 0);
      EXPECT_EQ(order.ran, total);
      EXPECT_EQ(order.out_of_order, 0);
    });
  }
}

// A callback that posts more than the ring holds: none of it runs in the same poll, and all
// of it runs afterwards, in order, without a poll waiting out its timeout.
TEST_P(ReactorTest, CallbackPostingBeyondTheRingRunsItAllInLaterPolls) {
  on_fresh_thread([&] {
    auto r = make();
    constexpr int kInner = kSlots + 40;
    PostOrder order(1);
    r->post([&] {
      for (int i = 0; i < kInner; ++i) r->post([&order, i] { order.saw(0, i); });
    });
    r->poll(0);
    EXPECT_EQ(order.ran, 0);
    EXPECT_EQ(polls_until_stalled_or(*r, [&] { return order.ran >= kInner; }), 0);
    EXPECT_EQ(order.ran, kInner);
    EXPECT_EQ(order.out_of_order, 0);
  });
}

// Queued work of every kind (ring, ring past a wrap, overflow list) dies with the reactor:
// its captures are released and nothing is called.
TEST_P(ReactorTest, DestructionDropsQueuedWorkInRingAndOverflowUncalled) {
  struct Case {
    int run_first;  // posted and run before, so that the ring's head has moved on
    int queued;
  };
  const Case cases[] = {{0, 1}, {0, kSlots}, {0, kSlots + 10}, {kSlots - 3, 8}, {kSlots + 5, 2 * kSlots}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.run_first) + " run, " + std::to_string(c.queued) + " queued");
    auto r = make();
    int ran = 0;
    for (int i = 0; i < c.run_first; ++i) r->post([&] { ++ran; });
    EXPECT_EQ(polls_until_stalled_or(*r, [&] { return ran >= c.run_first; }), 0);
    ASSERT_EQ(ran, c.run_first);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    int called = 0;
    for (int i = 0; i < c.queued; ++i) r->post([&called, t = token] { ++called; });
    token.reset();
    EXPECT_EQ(watch.use_count(), c.queued);
    r.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(called, 0);
  }
}

// One post at a time from another thread, each made once the loop is on its way into (or
// in) a long wait, which it must end, with the ring's head at every offset of a lap.
TEST_P(ReactorTest, PostsOneAtATimeWakeTheWaitingLoopAtEveryRingOffset) {
  on_fresh_thread([&] {
    auto r = make();
    constexpr int kRounds = kSlots + 20;
    std::atomic<int> asleep_round{-1};
    int ran = 0;
    int stalls = 0;
    std::thread poster([&] {
      for (int i = 0; i < kRounds; ++i) {
        while (asleep_round.load() != i) std::this_thread::yield();
        r->post([&] { ++ran; });
      }
    });
    for (int i = 0; i < kRounds && stalls == 0; ++i) {
      asleep_round = i;
      const int64_t start = Reactor::monotonic_ns();
      while (ran == i && Reactor::monotonic_ns() - start < 1'900'000'000) r->poll(2000);
      if (ran == i) ++stalls;
    }
    asleep_round = kRounds;
    poster.join();
    EXPECT_EQ(stalls, 0);
    EXPECT_EQ(ran, kRounds);
  });
}

// Poster threads that each wake several loops, one post at a time: every wake-up reaches
// the loop it was posted to, whichever loop the same thread woke before.
TEST_P(ReactorTest, PostersWakeEveryLoopTheyPostTo) {
  constexpr int kLoops = 2;
  constexpr int kPosters = 2;
  constexpr int kRounds = 200;
  static_assert(kLoops == 2, "the posters read both stall counts");
  std::array<std::unique_ptr<Reactor>, kLoops> loops;
  for (auto& l : loops) l = make();
  std::array<std::atomic<int>, kLoops> ran{};
  std::array<std::atomic<int>, kLoops> stalls{};
  std::atomic<bool> quit{false};
  std::vector<std::thread> threads;
  for (int l = 0; l < kLoops; ++l) {
    threads.emplace_back([&, l] {
      Reactor& r = *loops[static_cast<std::size_t>(l)];
      while (!quit.load()) {
        const int64_t start = Reactor::monotonic_ns();
        r.poll(2000);
        if (!quit.load() && Reactor::monotonic_ns() - start >= 1'900'000'000) {
          stalls[static_cast<std::size_t>(l)].fetch_add(1);
        }
      }
    });
  }
  std::vector<std::atomic<bool>> done(kPosters * kRounds);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      // A wake-up gone astray is still run at the end of the loop's wait: stop at the first.
      for (int i = 0; i < kRounds && stalls[0].load() + stalls[1].load() == 0; ++i) {
        const auto l = static_cast<std::size_t>((i + p) % kLoops);
        std::atomic<bool>& mine = done[static_cast<std::size_t>(p * kRounds + i)];
        loops[l]->post([&ran, &mine, l] {
          ran[l].fetch_add(1);
          mine = true;
        });
        const int64_t start = Reactor::monotonic_ns();
        while (!mine.load() && Reactor::monotonic_ns() - start < 5'000'000'000) {
          std::this_thread::yield();
        }
        if (!mine.load()) return;
      }
    });
  }
  for (auto& t : posters) t.join();
  quit = true;
  for (auto& l : loops) l->post([] {});
  for (auto& t : threads) t.join();
  for (int l = 0; l < kLoops; ++l) {
    SCOPED_TRACE("loop " + std::to_string(l));
    EXPECT_EQ(stalls[static_cast<std::size_t>(l)].load(), 0);
    EXPECT_EQ(ran[static_cast<std::size_t>(l)].load(), kPosters * kRounds / kLoops);
  }
}

// A wait's end follows its own timeout, whatever the wait before it asked for: one cut
// short by an event and asking for longer must not leave the next wait ending late, nor
// one asking for less leave it ending early. Each wait may end up to 1/64 of its bound
// early, never late beyond scheduling.
TEST_P(ReactorTest, WaitEndsByItsOwnTimeoutAfterAnEarlierWaitWasCutShort) {
  struct Case {
    int first_ms;
    int then_ms;
  };
  const Case cases[] = {{3000, 100}, {100, 400}, {400, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first_ms) + " ms cut short, then " +
                 std::to_string(c.then_ms) + " ms");
    on_fresh_thread([&] {
      auto r = make();
      SocketPair sp;
      Recorder rec = recorder(*r, sp.a.fd);
      ASSERT_TRUE(r->add(sp.a.fd, &rec, Interest::read));
      send_byte(sp.b.fd);
      const int64_t first = Reactor::monotonic_ns();
      while (rec.readable == 0 && Reactor::monotonic_ns() - first < 1'000'000'000) {
        r->poll(c.first_ms);
      }
      ASSERT_EQ(rec.readable, 1);
      const int64_t start = Reactor::monotonic_ns();
      // The wait's own end is no event of the caller's.
      EXPECT_EQ(r->poll(c.then_ms), 0);
      const int64_t waited = Reactor::monotonic_ns() - start;
      const int64_t bound = int64_t{c.then_ms} * 1'000'000;
      EXPECT_GE(waited, bound - bound / 64 - 1'000'000);
      EXPECT_LT(waited, bound + 500'000'000);
    });
  }
}

// ---- descriptors and dispatch ---------------------------------------------------------

TEST_P(ReactorTest, ReadableDescriptorReachesItsHandlerAndTheHook) {
  auto r = make();
  SocketPair sp;
  Recorder rec = recorder(*r, sp.a.fd);
  int hook_calls = 0;
  r->set_after_event_hook([](void* ctx) { ++*static_cast<int*>(ctx); }, &hook_calls);
  ASSERT_TRUE(r->add(sp.a.fd, &rec, Interest::read));
  // The wake eventfd alone calls neither a handler nor the hook.
  r->post([] {});
  poll_a_few(*r);
  EXPECT_EQ(hook_calls, 0);
  EXPECT_EQ(rec.calls, "");
  send_byte(sp.b.fd);
  ASSERT_TRUE(poll_until(*r, [&] { return rec.readable == 1; }));
  EXPECT_EQ(rec.writable, 0);
  EXPECT_EQ(hook_calls, 1);
  r->remove(sp.a.fd);
}

TEST_P(ReactorTest, ReadAndWriteInOneEventUnlessReadRemovedTheHandler) {
  struct Case {
    const char* name;
    bool remove_in_read;
    const char* want;
  };
  const Case cases[] = {{"keeps registration", false, "rw"}, {"removes itself", true, "r"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = make();
    SocketPair sp;
    Recorder rec = recorder(*r, sp.a.fd);
    if (c.remove_in_read) rec.after_read = [&] { r->remove(sp.a.fd); };
    send_byte(sp.b.fd);  // readable and writable before registration: one event with both
    ASSERT_TRUE(r->add(sp.a.fd, &rec, Interest::read_write));
    ASSERT_TRUE(poll_until(*r, [&] { return rec.readable == 1; }));
    poll_a_few(*r);
    EXPECT_EQ(rec.calls, c.want);
    r->remove(sp.a.fd);
  }
}

TEST_P(ReactorTest, RefusedConnectDeliversOnlyOnErrorWithPendingError) {
  auto r = make();
  const uint16_t port = test::refused_loopback_port(AF_INET);
  ASSERT_NE(port, 0);
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (rc != 0 && errno == ECONNREFUSED) GTEST_SKIP() << "the refusal arrived inside connect()";
  ASSERT_TRUE(rc != 0 && errno == EINPROGRESS);
  Recorder rec = recorder(*r, s.fd);
  rec.after_error = [&] { r->remove(s.fd); };
  ASSERT_TRUE(r->add(s.fd, &rec, Interest::read_write));
  ASSERT_TRUE(poll_until(*r, [&] { return rec.errors == 1; }));
  poll_a_few(*r);
  EXPECT_EQ(rec.calls, "e");
  EXPECT_EQ(rec.last_error, ECONNREFUSED);
}

TEST_P(ReactorTest, HangupFlagIsSetOnlyDuringAHangupEvent) {
  auto r = make();
  SocketPair sp;
  Recorder rec = recorder(*r, sp.a.fd);
  ASSERT_TRUE(r->add(sp.a.fd, &rec, Interest::read));
  send_byte(sp.b.fd);
  ASSERT_TRUE(poll_until(*r, [&] { return rec.readable == 1; }));
  EXPECT_FALSE(rec.hangup_in_callback);
  sp.b.reset();
  ASSERT_TRUE(poll_until(*r, [&] { return rec.readable == 2; }));
  EXPECT_TRUE(rec.hangup_in_callback);
  EXPECT_FALSE(r->event_has_hangup());
  r->remove(sp.a.fd);
}

TEST_P(ReactorTest, DescriptorRemovedByEarlierCallbackOfBatchIsSkipped) {
  auto r = make();
  SocketPair one;
  SocketPair two;
  Recorder rec1 = recorder(*r, one.a.fd);
  Recorder rec2 = recorder(*r, two.a.fd);
  rec1.after_read = [&] { r->remove(two.a.fd); };
  rec2.after_read = [&] { r->remove(one.a.fd); };
  send_byte(one.b.fd);
  send_byte(two.b.fd);
  ASSERT_TRUE(r->add(one.a.fd, &rec1, Interest::read));
  ASSERT_TRUE(r->add(two.a.fd, &rec2, Interest::read));
  ASSERT_TRUE(poll_until(*r, [&] { return rec1.readable + rec2.readable > 0; }));
  poll_a_few(*r);
  // Whichever ran first removed the other: the removed one never hears of its data.
  send_byte(one.b.fd);
  send_byte(two.b.fd);
  poll_a_few(*r);
  EXPECT_TRUE((rec1.readable == 0) != (rec2.readable == 0))
      << "one: " << rec1.readable << ", two: " << rec2.readable;
  r->remove(one.a.fd);
  r->remove(two.a.fd);
}

TEST_P(ReactorTest, ModifySwitchesWriteInterestAndHandler) {
  auto r = make();
  SocketPair sp;
  Recorder first = recorder(*r, sp.a.fd);
  Recorder second = recorder(*r, sp.a.fd);
  ASSERT_TRUE(r->add(sp.a.fd, &first, Interest::read));
  poll_a_few(*r);
  EXPECT_EQ(first.writable, 0);  // writable all along, but not asked for

  r->modify(sp.a.fd, &first, true);
  ASSERT_TRUE(poll_until(*r, [&] { return first.writable >= 1; }));

  r->modify(sp.a.fd, &second, false);
  const int writes_before = first.writable;
  send_byte(sp.b.fd);
  // A kernel may report one arrival twice around an interest change; it goes to second.
  ASSERT_TRUE(poll_until(*r, [&] { return second.readable >= 1; }));
  poll_a_few(*r);
  EXPECT_EQ(first.readable, 0);
  EXPECT_EQ(first.writable, writes_before);
  EXPECT_EQ(second.writable, 0);
  r->remove(sp.a.fd);
}

TEST_P(ReactorTest, ModifyAndRemoveIgnoreUnregisteredDescriptors) {
  auto r = make();
  SocketPair sp;
  Recorder rec = recorder(*r, sp.a.fd);
  r->modify(-1, &rec, true);
  r->modify(sp.a.fd, &rec, true);  // not registered: stays unregistered
  r->remove(-1);
  r->remove(sp.a.fd);
  r->remove(100000);
  send_byte(sp.b.fd);
  poll_a_few(*r);
  EXPECT_EQ(rec.calls, "");
  // And the descriptor can still be registered normally afterwards.
  ASSERT_TRUE(r->add(sp.a.fd, &rec, Interest::read));
  ASSERT_TRUE(poll_until(*r, [&] { return rec.readable == 1; }));
  r->remove(sp.a.fd);
}

TEST_P(ReactorTest, AddRefusesWhatCannotBePolled) {
  auto r = make();
  Recorder rec = recorder(*r, -1);
  SocketPair sp;
  Fd file(::memfd_create("quovix-reactor-test", MFD_CLOEXEC));
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(file.fd, 0);
  ASSERT_GE(dir.fd, 0);
  ASSERT_TRUE(r->add(sp.a.fd, &rec, Interest::read));
  struct Case {
    const char* name;
    int fd;
  };
  const Case cases[] = {
      {"negative descriptor", -1},
      {"already registered", sp.a.fd},
      {"regular file", file.fd},
      {"directory", dir.fd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(r->add(c.fd, &rec, Interest::read_write));
  }
  // The refused second add left the first registration working.
  rec.fd = sp.a.fd;
  send_byte(sp.b.fd);
  ASSERT_TRUE(poll_until(*r, [&] { return rec.readable == 1; }));
  r->remove(sp.a.fd);
}

TEST_P(ReactorTest, NumberReusedAfterCloseWithoutRemoveGetsOnlyItsOwnEvents) {
  auto r = make();
  auto old_pair = std::make_unique<SocketPair>();
  Recorder old_rec = recorder(*r, old_pair->a.fd);
  const int number = old_pair->a.fd;
  ASSERT_TRUE(r->add(number, &old_rec, Interest::read));
  poll_a_few(*r);  // the old registration is armed in the kernel
  // The old socket becomes readable, then its number is closed without remove and reused.
  send_byte(old_pair->b.fd);
  old_pair->a.reset();
  SocketPair fresh;
  ASSERT_EQ(fresh.a.fd, number) << "the descriptor number was not reused";
  Recorder fresh_rec = recorder(*r, fresh.a.fd);
  ASSERT_TRUE(r->add(fresh.a.fd, &fresh_rec, Interest::read));
  poll_a_few(*r);
  // Whatever the old socket's registration produced is stale now.
  EXPECT_EQ(old_rec.calls, "");
  EXPECT_EQ(fresh_rec.calls, "");
  send_byte(fresh.b.fd);
  ASSERT_TRUE(poll_until(*r, [&] { return fresh_rec.readable == 1; }));
  poll_a_few(*r);
  EXPECT_EQ(old_rec.calls, "");
  EXPECT_EQ(fresh_rec.readable, 1);
  r->remove(fresh.a.fd);
}

TEST_P(ReactorTest, HandlerReplacedByReRegistrationInsideCallbackGetsLaterEvents) {
  auto r = make();
  SocketPair sp;
  Recorder first = recorder(*r, sp.a.fd);
  Recorder second = recorder(*r, sp.a.fd);
  first.after_read = [&] {
    r->remove(sp.a.fd);
    ASSERT_TRUE(r->add(sp.a.fd, &second, Interest::read_write));
  };
  send_byte(sp.b.fd);
  ASSERT_TRUE(r->add(sp.a.fd, &first, Interest::read_write));
  ASSERT_TRUE(poll_until(*r, [&] { return first.readable == 1; }));
  // The replaced handler gets no on_writable of the event it was removed in.
  EXPECT_EQ(first.calls, "r");
  ASSERT_TRUE(poll_until(*r, [&] { return second.writable >= 1; }));
  send_byte(sp.b.fd);
  ASSERT_TRUE(poll_until(*r, [&] { return second.readable >= 1; }));
  EXPECT_EQ(first.readable, 1);
  r->remove(sp.a.fd);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReactorTest,
                         ::testing::Values(ReactorBackend::epoll, ReactorBackend::io_uring),
                         [](const ::testing::TestParamInfo<ReactorBackend>& info) {
                           return std::string(info.param == ReactorBackend::io_uring ? "io_uring"
                                                                                     : "epoll");
                         });

// ---- values without a reactor ---------------------------------------------------------

TEST(ReactorBackendName, NamesEveryValue) {
  struct Case {
    uint8_t value;
    const char* name;
  };
  const Case cases[] = {{0, "epoll"}, {1, "io_uring"}, {2, "epoll"}, {255, "epoll"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.value});
    EXPECT_EQ(backend_name(static_cast<ReactorBackend>(c.value)), c.name);
  }
}

struct CountingTarget {
  int* calls;
  int* destroyed;
  std::array<char, 40> payload{};  // with the pointers: a target of 56 bytes, stored inline
  CountingTarget(int* c, int* d) : calls(c), destroyed(d) {}
  CountingTarget(CountingTarget&& o) noexcept : calls(o.calls), destroyed(o.destroyed), payload(o.payload) {
    o.destroyed = nullptr;
  }
  ~CountingTarget() {
    if (destroyed != nullptr) ++*destroyed;
  }
  void operator()() { ++*calls; }
};

TEST(TimerCallbackTest, MovesLeaveSourceEmptyAndDestroyTargetOnce) {
  int calls = 0;
  int destroyed = 0;
  {
    TimerCallback a{CountingTarget(&calls, &destroyed)};
    EXPECT_TRUE(static_cast<bool>(a));
    TimerCallback b = std::move(a);
    EXPECT_FALSE(static_cast<bool>(a));
    ASSERT_TRUE(static_cast<bool>(b));
    b();
    TimerCallback c;
    c = std::move(b);
    c();
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(destroyed, 1);
}

TEST(TimerCallbackTest, AssigningOverALiveTargetDestroysIt) {
  int calls = 0;
  int destroyed = 0;
  TimerCallback a{CountingTarget(&calls, &destroyed)};
  a = TimerCallback{[] {}};
  EXPECT_EQ(destroyed, 1);
  a.reset();
  EXPECT_FALSE(static_cast<bool>(a));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quovix::net
