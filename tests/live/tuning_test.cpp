// Process tuning on this machine: the latency device, the memory lock in a child that
// cannot lock, and the plain sleep.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "live/placement_test_support.hpp"
#include "quovix/config/config.hpp"
#include "quovix/live/tuning.hpp"

namespace quovix::live {
namespace {

using test::kChildSkip;
using test::run_in_child;
using test::take_logged_lines;

constexpr uid_t kNobody = 65534;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The child gives up root and its memory-lock allowance, as an unprivileged session.
bool drop_privileges(std::string& why) {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0) {
    why = std::string("setrlimit: ") + std::strerror(errno);
    return false;
  }
  if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
    why = std::string("setuid 65534: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The request the kernel is honouring now (the smallest one held), or -1.
int64_t current_latency_request() {
  const int fd = ::open(kCpuDmaLatencyDevice, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int32_t v = -1;
  const ssize_t n = ::read(fd, &v, sizeof v);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof v) ? v : -1;
}

TEST(SleepNs, NothingForZeroOrLess) {
  const auto t0 = std::chrono::steady_clock::now();
  sleep_ns(0);
  sleep_ns(-1);
  sleep_ns(INT64_MIN);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(SleepNs, SecondsAndNanosecondsBothCount) {
  const auto t0 = std::chrono::steady_clock::now();
  sleep_ns(1'000'000'001);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::nanoseconds(1'000'000'001));
}

TEST(HoldCpuDmaLatency, NegativeLatencyReleasesTheHeldOneAndHoldsNothing) {
  int holder = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  const int held = holder;
  EXPECT_EQ(hold_cpu_dma_latency(holder, -1), EINVAL);
  EXPECT_EQ(holder, -1);
  EXPECT_FALSE(fd_open(held)) << "the earlier descriptor stays open";
  EXPECT_EQ(hold_cpu_dma_latency(holder, -1), 22);  // nothing held: still -1
  EXPECT_EQ(holder, -1);
}

TEST(HoldCpuDmaLatency, WithoutWriteAccessTheOpenErrorAndTheWarning) {
  const auto r = run_in_child([](std::string& out) {
    if (!drop_privileges(out)) return kChildSkip;
    const int probe = ::open(kCpuDmaLatencyDevice, O_WRONLY | O_CLOEXEC);
    if (probe >= 0) {
      out = "the device is writable without privileges here";
      return kChildSkip;
    }
    const int want = errno;
    int holder = -1;
    const int got = hold_cpu_dma_latency(holder, 5);
    if (got != want || holder != -1) {
      out = "hold gave " + std::to_string(got) + " holder " + std::to_string(holder) +
            ", open gave " + std::to_string(want);
      return 1;
    }
    EngineConfig e;
    e.cpu_dma_latency_us = 5;
    (void)take_logged_lines();
    apply_process_tuning(e, holder);
    const auto lines = take_logged_lines();
    const std::string expected =
        std::string("cpu_dma_latency: 5 not held: /dev/cpu_dma_latency: ") + std::strerror(want) +
        " (needs write access to the device)";
    if (lines.size() != 1 || lines[0].level != "WARN" || lines[0].text != expected ||
        holder != -1) {
      out = "logged:\n" + test::join_lines(lines) + "expected WARN " + expected;
      return 1;
    }
    return 0;
  });
  if (r.exit_code == kChildSkip) GTEST_SKIP() << r.text;
  EXPECT_EQ(r.exit_code, 0) << r.text;
}

TEST(HoldCpuDmaLatency, HoldsThenASecondCallReplacesTheRequest) {
  if (::access(kCpuDmaLatencyDevice, W_OK) != 0) {
    GTEST_SKIP() << "needs write access to " << kCpuDmaLatencyDevice << ": "
                 << std::strerror(errno);
  }
  // Latencies near the kernel's default (2000 s), so holding them changes nothing here.
  constexpr int32_t kFirst = 1'999'999'990;
  constexpr int32_t kSecond = 1'999'999'995;
  const int64_t baseline = current_latency_request();
  int holder = -1;
  ASSERT_EQ(hold_cpu_dma_latency(holder, kFirst), 0);
  ASSERT_GE(holder, 0);
  const bool readable = baseline > kSecond;  // no other holder asks for less
  if (readable) {
    EXPECT_EQ(current_latency_request(), kFirst);
  }
  ASSERT_EQ(hold_cpu_dma_latency(holder, kSecond), 0);
  ASSERT_GE(holder, 0);
  // Were the first descriptor still open, the kernel would keep honouring kFirst.
  if (readable) {
    EXPECT_EQ(current_latency_request(), kSecond);
  }
  release_cpu_dma_latency(holder);
  EXPECT_EQ(holder, -1);
  if (readable) {
    EXPECT_EQ(current_latency_request(), baseline);
  }
}

TEST(ApplyProcessTuning, LogsAHeldLatency) {
  if (::access(kCpuDmaLatencyDevice, W_OK) != 0) {
    GTEST_SKIP() << "needs write access to " << kCpuDmaLatencyDevice << ": "
                 << std::strerror(errno);
  }
  EngineConfig e;
  e.cpu_dma_latency_us = 1'999'999'990;
  int holder = -1;
  (void)take_logged_lines();
  apply_process_tuning(e, holder);
  const auto lines = take_logged_lines();
  EXPECT_GE(holder, 0);
  release_cpu_dma_latency(holder);
  ASSERT_EQ(lines.size(), 1u) << test::join_lines(lines);
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_EQ(lines[0].text, "cpu_dma_latency: CPUs held at 1999999990 us exit latency or less");
}

TEST(ApplyProcessTuning, DefaultsAskNothing) {
  int holder = -1;
  (void)take_logged_lines();
  apply_process_tuning(EngineConfig{}, holder);
  EXPECT_TRUE(take_logged_lines().empty());
  EXPECT_EQ(holder, -1);
}

TEST(LockMemory, RefusedWithoutTheRightToLock) {
  const auto r = run_in_child([](std::string& out) {
    if (!drop_privileges(out)) return kChildSkip;
    const int err = lock_memory();
    if (err != EPERM && err != ENOMEM) {
      out = "lock_memory gave " + std::to_string(err);
      return 1;
    }
    EngineConfig e;
    e.lock_memory = true;
    int holder = -1;
    (void)take_logged_lines();
    apply_process_tuning(e, holder);
    const auto lines = take_logged_lines();
    const std::string expected = std::string("lock_memory: mlockall failed: ") +
                                 std::strerror(err) + " (raise ulimit -l / LimitMEMLOCK)";
    if (lines.size() != 1 || lines[0].level != "WARN" || lines[0].text != expected) {
      out = "logged:\n" + test::join_lines(lines) + "expected WARN " + expected;
      return 1;
    }
    return 0;
  });
  if (r.exit_code == kChildSkip) GTEST_SKIP() << r.text;
  EXPECT_EQ(r.exit_code, 0) << r.text;
}

TEST(LockMemory, LocksEveryPageInAChild) {
  if (kSanitized) {
    GTEST_SKIP() << "mlockall(MCL_CURRENT) would lock the sanitizer's shadow mappings";
  }
  const auto r = run_in_child([](std::string& out) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_MEMLOCK, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        ::geteuid() != 0) {
      out = "needs root or an unlimited RLIMIT_MEMLOCK";
      return kChildSkip;
    }
    const int err = lock_memory();
    if (err != 0) {
      out = std::string("lock_memory: ") + std::strerror(err);
      return 1;
    }
    const auto locked = test::status_field("/proc/self/status", "VmLck:");
    if (!locked || locked->rfind("0 kB", 0) == 0) {
      out = "VmLck: " + locked.value_or("(none)");
      return 1;
    }
    return 0;
  });
  if (r.exit_code == kChildSkip) GTEST_SKIP() << r.text;
  EXPECT_EQ(r.exit_code, 0) << r.text;
}

}  // namespace
}  // namespace quovix::live
