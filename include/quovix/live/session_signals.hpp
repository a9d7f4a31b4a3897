#pragma once
// What keeps a session stoppable: the SIGINT/SIGTERM/SIGHUP handler (a second stop
// signal long after the first ends the process), the shutdown watchdog (a shutdown past
// its bound ends the process) and the slow-tier check. Fatal ends go through fatal(),
// which is safe in a signal handler.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace quovix {
class SlowChannel;
}

namespace quovix::live {

inline constexpr int64_t kSecondSignalGapNs = 5'000'000'000;
inline constexpr int64_t kShutdownBoundNs = 60'000'000'000;
inline constexpr int64_t kShutdownPollNs = 100'000'000;

// Writes "quovix-live: ", text and "\n" to descriptor 2 and ends with _exit(5).
[[noreturn]] void fatal(std::string_view text) noexcept;

// Resets the signal state, blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so
// in every thread it starts later) and starts the signal thread, which takes them with
// sigtimedwait. The handler (SA_SIGINFO, no SA_RESTART, empty mask) is installed too, for a
// thread that never blocked them; the previous actions are kept. A second stop signal at
// least gap_ns after the first is fatal. Installing again only resets the state.
void install_signal_handlers(int64_t gap_ns = kSecondSignalGapNs);
// Stops the signal thread, takes the signals still pending, puts the calling thread's mask
// back (when it installed) and the saved actions. In a forked child it only puts them back.
void restore_signal_handlers();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, for a thread started before the
// install: a stop signal must reach the signal thread, not a spinning hot thread (a
// sanitizer defers a handler until its thread makes a call, and one may never come).
void block_stop_signals_in_this_thread() noexcept;

// The latest stop signal (SIGINT or SIGTERM), 0 before one.
int stop_signal() noexcept;
// CLOCK_MONOTONIC ns of the first stop signal, 0 before one.
int64_t first_stop_signal_ns() noexcept;
// True once per SIGHUP sent by a process (kill, sigqueue): clear the latched kill.
bool take_hangup() noexcept;
// True once per SIGHUP of a terminal hang-up; logs WARN that the kill switch stays as it
// is. A hang-up of the operator's terminal must not resume quoting.
bool take_terminal_hangup() noexcept;

class ShutdownWatchdog {
 public:
  using Callback = void (*)(void*) noexcept;

  // Starts the thread. callback null: fire ends the process through fatal().
  ShutdownWatchdog(int64_t bound_ns, Callback callback, void* context,
                   int64_t period_ns = kShutdownPollNs);
  ~ShutdownWatchdog();
  ShutdownWatchdog(const ShutdownWatchdog&) = delete;
  ShutdownWatchdog& operator=(const ShutdownWatchdog&) = delete;

  // Starts the bound at now_ns (CLOCK_MONOTONIC); an armed watchdog keeps its first time.
  void arm(int64_t now_ns) noexcept;
  // Sets the stop flag and joins the thread.
  void stop() noexcept;
  // When the bound started: its own arming or, while registered, the first stop signal.
  int64_t armed_ns() const noexcept;
  bool fired() const noexcept { return fired_.load(std::memory_order_acquire); }

 private:
  void loop() noexcept;

  int64_t bound_ns_;
  Callback callback_;
  void* context_;
  int64_t period_ns_;
  std::atomic<int64_t> armed_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// Registers the watchdog that the first stop signal arms (null unregisters). The handler
// touches only a static word, which the registered watchdog reads, so a signal can never
// reach a watchdog that is being destroyed.
void register_shutdown_watchdog(ShutdownWatchdog* watchdog) noexcept;

// The session's slow-tier check: empty while the slow tier is healthy, else the failure
// text. A passed call deadline is reported as Timeout before the thread probe;
// slow_tid <= 0 is never probed. Holds the channel by shared ownership.
std::function<std::string()> slow_tier_watchdog(std::shared_ptr<SlowChannel> channel,
                                                int64_t slow_tid);

}  // namespace quovix::live
