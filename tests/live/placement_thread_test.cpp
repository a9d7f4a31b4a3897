// Moving the other threads of a process off the pinned CPUs (in a forked child that
// starts threads of its own), and the timer slack of one thread.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "live/placement_test_support.hpp"
#include "quovix/config/config.hpp"
#include "quovix/live/placement.hpp"
#include "quovix/live/tuning.hpp"

namespace quovix::live {
namespace {

using test::kChildSkip;
using test::run_in_child;

// Cpus_allowed_list of every thread of this process.
std::vector<std::string> task_cpu_lists() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/status";
    out.push_back(test::status_field(path, "Cpus_allowed_list:").value_or("?"));
  }
  ::closedir(d);
  return out;
}

std::string describe(const ThreadAffinityResult& r) {
  return "moved " + std::to_string(r.moved) + " cpus [" + format_cpu_list(r.cpus) + "] message '" +
         r.message + "'";
}

// The child's body: two CPUs a and b, three threads; returns the failures as text.
int restrict_in_child(std::string& out) {
  const auto allowed = allowed_cpus();
  if (allowed.size() < 2) {
    out = "needs two CPUs, this process may use " + format_cpu_list(allowed);
    return kChildSkip;
  }
  const int32_t a = allowed[0];
  const int32_t b = allowed[1];
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(a, &two);
  CPU_SET(b, &two);
  if (::sched_setaffinity(0, sizeof two, &two) != 0) {
    out = "cannot narrow the child to two CPUs";
    return kChildSkip;
  }
  int gate[2];
  if (::pipe(gate) != 0) return 1;
  // Two threads that wait for the gate to close; they inherit the two-CPU mask.
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([fd = gate[0]] {
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
    });
  }
  // A sanitizer's runtime may run threads of its own: count from what is there.
  const auto before = task_cpu_lists();
  const std::size_t tasks = before.size();
  if (tasks < 3) {
    out = "sees " + std::to_string(tasks) + " threads of its three";
    return 1;
  }
  const std::string only_b = std::to_string(b);
  auto check_tasks = [&](const std::vector<std::string>& want, const char* step) {
    const auto lists = task_cpu_lists();
    if (lists != want) {
      out += std::string(step) + ": threads on";
      for (const auto& l : lists) out += " [" + l + "]";
      out += "\n";
    }
  };

  // Not pinned, or out of the mask's range: nothing changes, nothing is said.
  const std::vector<int32_t> none = {-1, 1024, 5000};
  const auto r0 = restrict_thread_affinity(none);
  if (r0.moved != 0 || !r0.cpus.empty() || !r0.message.empty())
    out += "unpinned: " + describe(r0) + "\n";
  check_tasks(before, "unpinned");

  // Both CPUs pinned: nothing is left to the other threads.
  const std::vector<int32_t> both = {a, b};
  const auto r1 = restrict_thread_affinity(both);
  if (r1.moved != 0 || r1.message !=
                           "thread affinity unchanged: every CPU this process may use "
                           "is pinned in [engine] cpu or net_cpus") {
    out += "both pinned: " + describe(r1) + "\n";
  }
  check_tasks(before, "both pinned");

  // One pinned: every thread, this one too, moves to the other CPU.
  const std::vector<int32_t> one = {a, -1};
  const auto r2 = restrict_thread_affinity(one);
  if (r2.moved != tasks || r2.cpus != std::vector<int32_t>{b} || !r2.message.empty()) {
    out += "one pinned: " + describe(r2) + "\n";
  }
  check_tasks(std::vector<std::string>(tasks, only_b), "one pinned");
  // A thread started now inherits the narrowed set.
  std::string late;
  std::thread([&] { late = format_cpu_list(allowed_cpus()); }).join();
  if (late != only_b) out += "a later thread runs on " + late + "\n";

  ::close(gate[1]);
  for (auto& t : threads) t.join();
  ::close(gate[0]);
  return out.empty() ? 0 : 1;
}

TEST(RestrictThreadAffinity, MovesEveryThreadOffThePinnedCpus) {
  const auto r = run_in_child(restrict_in_child);
  if (r.exit_code == kChildSkip) GTEST_SKIP() << r.text;
  EXPECT_EQ(r.exit_code, 0) << r.text;
}

TEST(RestrictThreadAffinity, LogLines) {
  std::thread([] {
    (void)test::take_logged_lines();
    ThreadAffinityResult moved;
    moved.moved = 4;
    moved.cpus = {0, 1, 4, 5, 6, 7};
    log_thread_affinity(moved);
    log_thread_affinity(ThreadAffinityResult{});  // nothing pinned: nothing logged
    ThreadAffinityResult refused;
    refused.message =
        "thread affinity unchanged: every CPU this process may use is pinned in "
        "[engine] cpu or net_cpus";
    log_thread_affinity(refused);
    const auto got = test::take_logged_lines();
    ASSERT_EQ(got.size(), 2u) << test::join_lines(got);
    EXPECT_EQ(got[0].level, "INFO");
    EXPECT_EQ(got[0].text, "thread affinity: 4 thread(s) of this process moved to CPUs 0-1,4-7");
    EXPECT_EQ(got[1].level, "WARN");
    EXPECT_EQ(got[1].text, refused.message);  // whole, past one 64-byte argument
  }).join();
}

TEST(SetTimerSlack, ChangesOnlyTheCallingThread) {
  const int main_before = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  std::string failures;
  std::vector<test::LoggedLine> lines;
  std::thread([&] {
    const int before = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (!set_timer_slack(0)) failures += "0 refused\n";
    if (!set_timer_slack(-5)) failures += "-5 refused\n";
    if (::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) != before) failures += "0 or -5 changed the slack\n";
    if (!set_timer_slack(100000)) failures += "100000 refused\n";
    const int after = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (after != 100000) failures += "slack reads " + std::to_string(after) + "\n";
    EngineConfig e;
    e.timer_slack_ns = 70000;
    int holder = -1;
    (void)test::take_logged_lines();
    apply_process_tuning(e, holder);
    lines = test::take_logged_lines();
    if (::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) != 70000) failures += "tuning left the slack\n";
  }).join();
  EXPECT_EQ(failures, "");
  ASSERT_EQ(lines.size(), 1u) << test::join_lines(lines);
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_EQ(lines[0].text, "timer slack: 70000 ns");
  EXPECT_EQ(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), main_before);
}

}  // namespace
}  // namespace quovix::live
