#pragma once
// Background threads leave the process's stop and hang-up signals to the one thread that
// waits for them: a thread picked for a signal that it does not wait for may run the handler
// late (a sanitizer defers it to the thread's next intercepted call, which a spinning or idle
// thread may never make).

#include <pthread.h>
#include <signal.h>

namespace quovix {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread.
inline void block_stop_signals_here() noexcept {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

}  // namespace quovix
