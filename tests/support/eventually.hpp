#pragma once
// Waiting on another thread's progress without sleeping for a guessed period.

#include <chrono>
#include <thread>

namespace quovix::test {

// Yields until done() holds or the limit passes; false on the limit.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(20'000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// One step of a busy wait on another thread (a ring's producer waiting for room, its
// consumer for a message): a pause at first, then yields, then short sleeps. Two shards
// of a two-thread test on a two-CPU machine under ThreadSanitizer are four spinning
// threads on two CPUs; a waiter that never gave its CPU up left the thread it waited for
// without one.
class SpinBackoff {
 public:
  void pause() {
    ++spins_;
    if (spins_ <= kPauses) {
      __builtin_ia32_pause();
    } else if (spins_ <= kYields) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  // After progress: the next wait starts with pauses again.
  void reset() { spins_ = 0; }

 private:
  static constexpr unsigned kPauses = 64;
  static constexpr unsigned kYields = 64 + 1024;
  unsigned spins_ = 0;
};

// Runs reactor (one poll of at most 1 ms at a time) until done() holds or the limit
// passes; false on the limit.
template <class Reactor, class F>
bool pump_until(Reactor& reactor, F done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
  return eventually(
      [&] {
        if (done()) return true;
        reactor.poll(1);
        return false;
      },
      limit);
}

}  // namespace quovix::test
