/*
 * Sleeps on a futex word for a bounded time and turns the kernel's answer into a result code.
 */
#include "quovix/core/engine_feed.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace quovix {

FutexWaitResult futex_wait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ns,
                           bool shared) noexcept {
  if (timeout_ns <= 0) return FutexWaitResult::timed_out;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(timeout_ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(timeout_ns % 1'000'000'000);
  // Waiter and waker must agree on the private flag, or the wake is missed.
  const int op = shared ? FUTEX_WAIT : (FUTEX_WAIT | FUTEX_PRIVATE_FLAG);
  const long rc =
      ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, expected, &ts, nullptr, 0);
  if (rc == 0) return FutexWaitResult::woken;
  switch (errno) {
    // The word no longer held expected, so the thread never slept.
    case EAGAIN:
      return FutexWaitResult::changed;
    case ETIMEDOUT:
      return FutexWaitResult::timed_out;
    default:
      return FutexWaitResult::interrupted;
  }
}

}  // namespace quovix
