// Placement of the engine thread and its inline idle sleep.

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "quovix/core/engine.hpp"

namespace quovix {

void pin_engine_thread(int32_t cpu) noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A CPU beyond the set's 1,024 bits leaves it empty; the kernel then refuses it.
  if (cpu < CPU_SETSIZE) CPU_SET(static_cast<unsigned>(cpu), &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

void name_engine_thread() noexcept { (void)pthread_setname_np(pthread_self(), "qv-engine"); }

void sleep_engine_thread(int64_t ns) noexcept {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  (void)nanosleep(&ts, nullptr);
}

}  // namespace quovix
