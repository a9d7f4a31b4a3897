// Process tuning at session start. Each step is one system call; the caller logs.

#include "quovix/live/tuning.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "placement_files.hpp"
#include "quovix/config/config.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::live {

bool set_timer_slack(int64_t ns) noexcept {
  if (ns <= 0) return true;
  return ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(ns), 0UL, 0UL, 0UL) == 0;
}

int lock_memory() noexcept {
  // The system call itself: the sanitizers' mlockall wrapper locks nothing and answers
  // success, which would report memory locked that is not.
  return ::syscall(SYS_mlockall, MCL_CURRENT | MCL_FUTURE) == 0 ? 0 : errno;
}

void sleep_ns(int64_t ns) noexcept {
  if (ns <= 0) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ::nanosleep(&ts, nullptr);
}

int hold_cpu_dma_latency(int& holder, int32_t latency_us) noexcept {
  // The old request ends first, so two never stay in force together.
  release_cpu_dma_latency(holder);
  if (latency_us < 0) return EINVAL;
  const int fd = ::open(kCpuDmaLatencyDevice, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The device takes the value as a binary 32-bit integer in the machine's order.
  const ssize_t n = ::write(fd, &latency_us, sizeof latency_us);
  if (n == static_cast<ssize_t>(sizeof latency_us)) {
    holder = fd;
    return 0;
  }
  const int err = n < 0 ? errno : EIO;
  ::close(fd);
  return err;
}

void release_cpu_dma_latency(int& holder) noexcept {
  if (holder >= 0) ::close(holder);
  holder = -1;
}

void report_cpu_dma_latency(int32_t latency_us, std::string_view error_text) noexcept {
  QUOVIX_LOG_WARN("cpu_dma_latency: {} not held: {}: {} (needs write access to the device)",
                  latency_us, kCpuDmaLatencyDevice, error_text);
}

void apply_process_tuning(const EngineConfig& engine, int& latency_holder) {
  if (engine.timer_slack_ns >= 1) {
    if (set_timer_slack(engine.timer_slack_ns)) {
      QUOVIX_LOG_INFO("timer slack: {} ns", engine.timer_slack_ns);
    } else {
      QUOVIX_LOG_WARN("timer slack: prctl(PR_SET_TIMERSLACK) refused");
    }
  }
  if (engine.lock_memory) {
    const int err = lock_memory();
    if (err == 0) {
      QUOVIX_LOG_INFO("lock_memory: all memory locked");
    } else if (QUOVIX_LOG_ENABLED(LogLevel::WARN)) {
      QUOVIX_LOG_WARN("lock_memory: mlockall failed: {} (raise ulimit -l / LimitMEMLOCK)",
                      detail::os_error_text(err));
    }
  }
  if (engine.cpu_dma_latency_us >= 0) {
    const int err = hold_cpu_dma_latency(latency_holder, engine.cpu_dma_latency_us);
    if (err == 0) {
      QUOVIX_LOG_INFO("cpu_dma_latency: CPUs held at {} us exit latency or less",
                      engine.cpu_dma_latency_us);
    } else if (QUOVIX_LOG_ENABLED(LogLevel::WARN)) {
      report_cpu_dma_latency(engine.cpu_dma_latency_us, detail::os_error_text(err));
    }
  }
}

}  // namespace quovix::live
