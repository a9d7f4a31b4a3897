#include "quovix/live/session_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "quovix/core/thread_signals.hpp"
#include "quovix/log/logger.hpp"
#include "strategies/slow_channel.hpp"

namespace quovix::live {
namespace {

std::atomic<int> g_stop_signal{0};
std::atomic<int64_t> g_first_stop_ns{0};
std::atomic<int> g_hangup{0};
std::atomic<int> g_terminal_hangup{0};
std::atomic<int64_t> g_gap_ns{kSecondSignalGapNs};
// Armed by the first stop signal; read by the registered watchdog only.
std::atomic<int64_t> g_signal_armed_ns{0};
std::atomic<ShutdownWatchdog*> g_registered{nullptr};
std::atomic<bool> g_installed{false};
struct sigaction g_previous[3];
constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

int64_t monotonic_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// What a stop or hang-up signal does. Runs on the signal thread, or as the handler in a
// thread that never blocked the signals (one the embedding process started before install).
void on_signal(int signo, siginfo_t* info, void* /*ucontext*/) {
  if (signo == SIGHUP) {
    // si_code <= 0: sent by a process; above 0 the kernel sent it (a terminal hang-up).
    if (info != nullptr && info->si_code > 0) {
      g_terminal_hangup.store(1, std::memory_order_relaxed);
    } else {
      g_hangup.store(1, std::memory_order_relaxed);
    }
    return;
  }
  const int64_t now = monotonic_ns();
  int64_t expected = 0;
  if (!g_first_stop_ns.compare_exchange_strong(expected, now, std::memory_order_acq_rel)) {
    if (g_stop_signal.load(std::memory_order_acquire) != 0 &&
        now - expected >= g_gap_ns.load(std::memory_order_relaxed)) {
      fatal("second stop signal while shutting down: exiting without waiting for cancel_all");
    }
  }
  int64_t unarmed = 0;
  g_signal_armed_ns.compare_exchange_strong(unarmed, now == 0 ? 1 : now, std::memory_order_acq_rel);
  g_stop_signal.store(signo, std::memory_order_release);
}

sigset_t stop_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kSignals) sigaddset(&set, sig);
  return set;
}

// The signal thread: the installing thread blocks the signals and every thread started
// after it inherits the block, so a process-directed signal waits for this thread's
// sigtimedwait, which takes it synchronously.
struct SignalThread {
  pthread_t thread{};
  pid_t pid = 0;  // a forked child has no copy of the thread
  pthread_t installer{};
  sigset_t installer_mask{};
  std::atomic<bool> stop{false};
  bool running = false;
};
SignalThread g_thread;

constexpr long kSignalPollNs = 50'000'000;  // how soon the thread sees its stop

// Takes the stop signals pending for the process or the calling thread, without waiting.
void take_pending() noexcept {
  const sigset_t set = stop_set();
  const timespec zero{0, 0};
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigtimedwait(&set, &info, &zero);
    if (sig <= 0) return;
    on_signal(sig, &info, nullptr);
  }
}

void* signal_thread_main(void* /*unused*/) {
  const sigset_t set = stop_set();
  const timespec poll{0, kSignalPollNs};
  while (!g_thread.stop.load(std::memory_order_acquire)) {
    siginfo_t info{};
    const int sig = ::sigtimedwait(&set, &info, &poll);
    if (sig > 0) on_signal(sig, &info, nullptr);
  }
  return nullptr;
}

void start_signal_thread() {
  if (g_thread.running && g_thread.pid == ::getpid()) return;
  const sigset_t set = stop_set();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &set, &before);
  g_thread.installer = ::pthread_self();
  g_thread.installer_mask = before;
  g_thread.stop.store(false, std::memory_order_release);
  g_thread.pid = ::getpid();
  g_thread.running = ::pthread_create(&g_thread.thread, nullptr, &signal_thread_main, nullptr) == 0;
  if (!g_thread.running) {
    // No thread to wait for them: the handler takes the signals on this thread, as before.
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    QUOVIX_LOG_WARN("signal thread not started: stop signals go to the handler");
  }
}

void stop_signal_thread() noexcept {
  if (!g_thread.running) return;
  g_thread.running = false;
  if (g_thread.pid != ::getpid()) {
    // A forked child: the thread is the parent's; put back the mask it was forked with.
    if (::pthread_equal(g_thread.installer, ::pthread_self()) != 0) {
      ::pthread_sigmask(SIG_SETMASK, &g_thread.installer_mask, nullptr);
    }
    return;
  }
  g_thread.stop.store(true, std::memory_order_release);
  ::pthread_join(g_thread.thread, nullptr);
  if (::pthread_equal(g_thread.installer, ::pthread_self()) != 0) {
    // A signal sent while the thread stopped is still the session's.
    take_pending();
    ::pthread_sigmask(SIG_SETMASK, &g_thread.installer_mask, nullptr);
  }
}

}  // namespace

void fatal(std::string_view text) noexcept {
  const char prefix[] = "quovix-live: ";
  const struct {
    const char* p;
    std::size_t n;
  } parts[3] = {{prefix, sizeof prefix - 1}, {text.data(), text.size()}, {"\n", 1}};
  for (const auto& part : parts) {
    std::size_t done = 0;
    bool failed = false;
    while (done < part.n) {
      const ssize_t w = ::write(2, part.p + done, part.n - done);
      if (w <= 0) {
        failed = true;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (failed) break;
  }
  ::_exit(5);
}

void install_signal_handlers(int64_t gap_ns) {
  g_stop_signal.store(0);
  g_hangup.store(0);
  g_terminal_hangup.store(0);
  g_first_stop_ns.store(0);
  g_signal_armed_ns.store(0);
  g_gap_ns.store(gap_ns);
  struct sigaction sa {};
  sa.sa_sigaction = &on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;  // no SA_RESTART: a blocking call returns to the main loop
  const bool was_installed = g_installed.exchange(true);
  for (int i = 0; i < 3; ++i) {
    // Installing twice keeps the actions saved the first time.
    ::sigaction(kSignals[i], &sa, was_installed ? nullptr : &g_previous[i]);
  }
  start_signal_thread();
}

void restore_signal_handlers() {
  if (!g_installed.exchange(false)) return;
  stop_signal_thread();
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

void block_stop_signals_in_this_thread() noexcept { block_stop_signals_here(); }

int stop_signal() noexcept { return g_stop_signal.load(std::memory_order_acquire); }

int64_t first_stop_signal_ns() noexcept { return g_first_stop_ns.load(std::memory_order_acquire); }

bool take_hangup() noexcept { return g_hangup.exchange(0, std::memory_order_acq_rel) != 0; }

bool take_terminal_hangup() noexcept {
  if (g_terminal_hangup.exchange(0, std::memory_order_acq_rel) == 0) return false;
  QUOVIX_LOG_WARN("SIGHUP from a terminal hang-up ignored: the kill switch is unchanged");
  return true;
}

void register_shutdown_watchdog(ShutdownWatchdog* watchdog) noexcept {
  g_registered.store(watchdog, std::memory_order_release);
}

ShutdownWatchdog::ShutdownWatchdog(int64_t bound_ns, Callback callback, void* context,
                                   int64_t period_ns)
    : bound_ns_(bound_ns), callback_(callback), context_(context), period_ns_(period_ns) {
  thread_ = std::thread([this] {
    block_stop_signals_in_this_thread();
    loop();
  });
}

ShutdownWatchdog::~ShutdownWatchdog() {
  if (g_registered.load(std::memory_order_acquire) == this) register_shutdown_watchdog(nullptr);
  stop();
}

void ShutdownWatchdog::arm(int64_t now_ns) noexcept {
  int64_t expected = 0;
  armed_.compare_exchange_strong(expected, now_ns == 0 ? 1 : now_ns, std::memory_order_acq_rel);
}

int64_t ShutdownWatchdog::armed_ns() const noexcept {
  const int64_t own = armed_.load(std::memory_order_acquire);
  if (g_registered.load(std::memory_order_acquire) != this) return own;
  const int64_t by_signal = g_signal_armed_ns.load(std::memory_order_acquire);
  if (own == 0) return by_signal;
  if (by_signal == 0) return own;
  return own < by_signal ? own : by_signal;
}

void ShutdownWatchdog::stop() noexcept {
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

void ShutdownWatchdog::loop() noexcept {
  timespec period{};
  period.tv_sec = static_cast<time_t>(period_ns_ / 1'000'000'000);
  period.tv_nsec = static_cast<long>(period_ns_ % 1'000'000'000);
  while (!stop_.load(std::memory_order_acquire)) {
    ::nanosleep(&period, nullptr);
    if (stop_.load(std::memory_order_acquire)) break;
    const int64_t armed = armed_ns();
    if (armed == 0) continue;
    if (monotonic_ns() - armed < bound_ns_) continue;
    fired_.store(true, std::memory_order_release);
    if (callback_ == nullptr) {
      fatal(
          "shutdown did not finish within its bound (threads starved or a venue call stuck): "
          "exiting without waiting for cancel_all");
    }
    callback_(context_);
    break;
  }
}

std::function<std::string()> slow_tier_watchdog(std::shared_ptr<SlowChannel> channel,
                                                int64_t slow_tid) {
  return [channel = std::move(channel), slow_tid]() -> std::string {
    if (channel == nullptr) return {};
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    return std::string(slow_failure_text(channel->watch(now, slow_tid)));
  };
}

}  // namespace quovix::live
