// The signal handler, the shutdown watchdog and the slow-tier check. Fatal ends and
// hang-ups run in a child: this program re-run for one disabled test.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "live/session_test_support.hpp"
#include "quovix/live/session_signals.hpp"
#include "strategies/slow_channel.hpp"

namespace quovix::live {
namespace {

using namespace std::chrono_literals;
using test::SelfChild;
using test::TempDir;

constexpr int64_t kTestGapNs = 300'000'000;
constexpr int64_t kTestBoundNs = 300'000'000;
constexpr int64_t kTestPeriodNs = 10'000'000;

int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

void ready() { (void)!::write(1, "READY\n", 6); }

void on_fire(void* ctx) noexcept { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); }

TEST(ShutdownWatchdog, FiresOnceArmedAndPastItsBound) {
  std::atomic<int> fired{0};
  ShutdownWatchdog dog(kTestBoundNs, &on_fire, &fired, kTestPeriodNs);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.load(), 0);  // not armed: never fires
  const int64_t armed_at = mono_ns();
  dog.arm(armed_at);
  dog.arm(armed_at + 1'000'000'000);  // keeps its first time
  EXPECT_EQ(dog.armed_ns(), armed_at);
  ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
  EXPECT_GE(mono_ns() - armed_at, kTestBoundNs);
  EXPECT_TRUE(dog.fired());
  dog.stop();
  EXPECT_EQ(fired.load(), 1);
}

TEST(ShutdownWatchdog, StopJoinsWithinAPeriod) {
  std::atomic<int> fired{0};
  ShutdownWatchdog dog(kShutdownBoundNs, &on_fire, &fired, kShutdownPollNs);
  dog.arm(mono_ns());
  const auto t0 = std::chrono::steady_clock::now();
  dog.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // one 100 ms period, with slack
  EXPECT_EQ(fired.load(), 0);
  EXPECT_FALSE(dog.fired());
}

TEST(SignalHandler, StopSignalArmsTheRegisteredWatchdogAndHangupOnlySetsItsFlag) {
  std::atomic<int> fired{0};
  ShutdownWatchdog dog(kShutdownBoundNs, &on_fire, &fired, kTestPeriodNs);
  install_signal_handlers(kTestGapNs);
  register_shutdown_watchdog(&dog);
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_TRUE(eventually([] { return take_hangup(); }));
  EXPECT_FALSE(take_hangup());
  EXPECT_FALSE(take_terminal_hangup());
  EXPECT_EQ(stop_signal(), 0);
  EXPECT_EQ(first_stop_signal_ns(), 0);
  EXPECT_EQ(dog.armed_ns(), 0);

  const int64_t before = mono_ns();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(eventually([] { return stop_signal() == SIGTERM; }));
  EXPECT_GE(first_stop_signal_ns(), before);
  EXPECT_EQ(dog.armed_ns(), first_stop_signal_ns());
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);  // within the gap: only repeats the request
  EXPECT_TRUE(eventually([] { return stop_signal() == SIGINT; }));
  EXPECT_EQ(dog.armed_ns(), first_stop_signal_ns());

  register_shutdown_watchdog(nullptr);
  EXPECT_EQ(dog.armed_ns(), 0);  // unregistered: the signal word is not its own
  dog.stop();
  restore_signal_handlers();
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  install_signal_handlers();  // a fresh install forgets the earlier signals
  EXPECT_EQ(stop_signal(), 0);
  EXPECT_EQ(first_stop_signal_ns(), 0);
  restore_signal_handlers();
}

// The signal thread takes a process-directed stop signal while the installing thread and a
// hot thread that never makes a call both block it; restoring puts the installing thread's
// mask back, and a signal that came while the thread stopped is still taken.
TEST(SignalHandler, SignalThreadTakesStopsThatEveryOtherThreadBlocks) {
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &before);
  ASSERT_EQ(sigismember(&before, SIGTERM), 0);
  install_signal_handlers(kTestGapNs);
  std::atomic<bool> ready{false};
  std::atomic<bool> done{false};
  std::atomic<int> blocked{0};
  std::thread hot([&] {  // started after the install: inherits the block
    sigset_t now;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
    blocked.store((sigismember(&now, SIGINT) == 1 ? 1 : 0) + (sigismember(&now, SIGTERM) == 1 ? 1 : 0) +
                  (sigismember(&now, SIGHUP) == 1 ? 1 : 0));
    ready.store(true);
    while (!done.load(std::memory_order_relaxed)) {
    }
  });
  while (!ready.load()) std::this_thread::yield();
  EXPECT_EQ(blocked.load(), 3);
  sigset_t main_now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &main_now);
  EXPECT_EQ(sigismember(&main_now, SIGTERM), 1);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(eventually([] { return stop_signal() == SIGTERM; }));
  done.store(true);
  hot.join();
  restore_signal_handlers();
  ::pthread_sigmask(SIG_BLOCK, nullptr, &main_now);
  EXPECT_EQ(sigismember(&main_now, SIGTERM), 0);  // the installing thread's mask is back

  // Sent to this thread alone, a signal waits in its mask until the restore takes it.
  install_signal_handlers(kTestGapNs);
  ASSERT_EQ(::raise(SIGINT), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stop_signal(), 0);
  restore_signal_handlers();
  EXPECT_EQ(stop_signal(), SIGINT);
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// ---- Children.

TEST(SignalChild, DISABLED_TwoStops) {
  const int64_t pause_ms = std::stoll(test::child_env("QV_PAUSE_MS"));
  install_signal_handlers(kTestGapNs);
  ::kill(::getpid(), SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  ::kill(::getpid(), SIGINT);
  std::this_thread::sleep_for(500ms);  // a fatal second signal ends the process first
  ::_exit(stop_signal() == SIGINT ? 0 : 1);
}

TEST(SignalChild, DISABLED_WatchdogFires) {
  ShutdownWatchdog dog(kTestBoundNs, nullptr, nullptr, kTestPeriodNs);
  install_signal_handlers(kTestGapNs);
  register_shutdown_watchdog(&dog);
  ::kill(::getpid(), SIGTERM);  // arms it
  std::this_thread::sleep_for(5s);
  ::_exit(0);  // not reached when the watchdog works
}

TEST(SignalChild, DISABLED_SentHangup) {
  std::atomic<int> fired{0};
  ShutdownWatchdog dog(kTestBoundNs, &on_fire, &fired, kTestPeriodNs);
  install_signal_handlers(kTestGapNs);
  register_shutdown_watchdog(&dog);
  ready();
  const bool got = eventually([] { return take_hangup(); });
  const bool ok = got && stop_signal() == 0 && dog.armed_ns() == 0 && !take_terminal_hangup();
  register_shutdown_watchdog(nullptr);
  dog.stop();
  ::_exit(ok ? 0 : 1);
}

TEST(SignalChild, DISABLED_TerminalHangup) {
  // A session leader opening a terminal makes it its controlling terminal.
  const int fd = ::open(test::child_env("QV_PTY").c_str(), O_RDWR);
  if (fd < 0) ::_exit(2);
  install_signal_handlers(kTestGapNs);
  ready();
  // The kernel hangs the terminal up from a work queue: late on a loaded machine.
  const bool got = eventually([] { return take_terminal_hangup(); }, 15000ms);
  // Distinct codes say which part failed: 1 no terminal hang-up seen, 3 one taken as a
  // process's SIGHUP, 4 a stop signal.
  if (take_hangup()) ::_exit(3);
  if (stop_signal() != 0) ::_exit(4);
  ::_exit(got ? 0 : 1);
}

struct TwoStopsCase {
  const char* name;
  int pause_ms;
  int code;
  bool fatal_line;
};

TEST(SignalHandler, SecondStopSignalIsFatalOnlyPastTheGap) {
  const TwoStopsCase cases[] = {
      {"inside the gap", 50, 0, false},
      {"past the gap", 450, 5, true},
  };
  for (const TwoStopsCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SelfChild child("DISABLED_TwoStops", {"QV_PAUSE_MS=" + std::to_string(c.pause_ms)}, dir);
    EXPECT_EQ(child.wait(), c.code) << child.err();
    const std::string line =
        "quovix-live: second stop signal while shutting down: exiting without waiting for "
        "cancel_all\n";
    EXPECT_EQ(child.err().find(line) != std::string::npos, c.fatal_line) << child.err();
  }
}

TEST(ShutdownWatchdog, ProcessEndsWith5PastItsBound) {
  TempDir dir;
  SelfChild child("DISABLED_WatchdogFires", {}, dir);
  EXPECT_EQ(child.wait(), 5);
  EXPECT_NE(child.err().find("quovix-live: shutdown did not finish within its bound (threads "
                             "starved or a venue call stuck): exiting without waiting for "
                             "cancel_all\n"),
            std::string::npos)
      << child.err();
}

TEST(SignalHandler, KillHupClearsTheKillAndNeverStops) {
  TempDir dir;
  SelfChild child("DISABLED_SentHangup", {}, dir);
  ASSERT_TRUE(child.wait_for_output("READY"));
  ASSERT_EQ(::kill(child.pid(), SIGHUP), 0);
  EXPECT_EQ(child.wait(), 0) << child.err();
}

TEST(SignalHandler, TerminalHangupIsIgnored) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal here";
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  TempDir dir;
  SelfChild child("DISABLED_TerminalHangup", {"QV_PTY=" + slave}, dir, /*new_session=*/true);
  if (!child.wait_for_output("READY")) {
    ::close(master);
    FAIL() << "child not ready: " << child.err();
  }
  ::close(master);  // the terminal hangs up
  EXPECT_EQ(child.wait(20000), 0) << "1: no terminal hang-up, 3: taken as a process's SIGHUP, "
                                "4: a stop signal\n"
                             << child.err();
}

// ---- Slow tier.

int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t ended_thread_id() {
  std::atomic<int64_t> tid{0};
  std::thread t([&] { tid = static_cast<int64_t>(::syscall(SYS_gettid)); });
  t.join();
  return tid.load();
}

TEST(SlowTierWatchdog, TimeoutBeatsThreadExitedAndIdZeroIsNeverProbed) {
  const int64_t gone = ended_thread_id();
  {
    auto channel = std::make_shared<SlowChannel>(1, 64, 4, 0);
    auto check = slow_tier_watchdog(channel, gone);
    channel->begin_call(steady_now() - 2'000'000'000, 1'000'000'000);  // deadline passed
    EXPECT_EQ(check(), "slow tier failed (Timeout): a slow method ran past its timeout");
    channel.reset();  // the check keeps the channel alive
    EXPECT_EQ(check(), "slow tier failed (Timeout): a slow method ran past its timeout");
  }
  for (int64_t tid : {int64_t{0}, int64_t{-5}}) {
    auto channel = std::make_shared<SlowChannel>(1, 64, 4, 0);
    auto check = slow_tier_watchdog(channel, tid);
    EXPECT_EQ(check(), "");
    EXPECT_EQ(channel->failure(), 0);
  }
  {
    auto channel = std::make_shared<SlowChannel>(1, 64, 4, 0);
    auto check = slow_tier_watchdog(channel, static_cast<int64_t>(::syscall(SYS_gettid)));
    EXPECT_EQ(check(), "");  // the thread is alive
    auto gone_check = slow_tier_watchdog(channel, gone);
    ASSERT_TRUE(eventually([&] { return !gone_check().empty(); }));
    EXPECT_EQ(gone_check(), "slow tier failed (ThreadExited): the slow thread ended");
    channel->begin_call(steady_now() - 2'000'000'000, 1);
    EXPECT_EQ(check(), "slow tier failed (ThreadExited): the slow thread ended");  // first stays
  }
}

}  // namespace
}  // namespace quovix::live
