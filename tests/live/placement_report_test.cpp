/*
 * Feeds hand-built thread lists, CPU topologies and spin settings to placement_report and compares
 * the lines it returns with the expected ones, including their order and level. The CPUs are
 * invented, so the expectations don't depend on the machine that runs them. One loop runs a table
 * of cases, and a separate test covers cores that share an id in different packages. Each case
 * carries its whole input, so cases can be added or moved freely.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quovix/live/placement.hpp"

namespace quovix::live {
namespace {

using Lines = std::vector<ReportLine>;

ReportLine info(std::string text) { return {false, std::move(text)}; }
ReportLine warn(std::string text) { return {true, std::move(text)}; }

// CPUs 0..n-1, each on a core of its own in package 0.
CpuTopology own_cores(int32_t n) {
  CpuTopology t;
  // The core id equals the CPU number, so no two CPUs here can be taken for hyperthreads of one
  // core.
  for (int32_t c = 0; c < n; ++c) t[c] = CoreKey{c, 0};
  return t;
}

// 2 x cores CPUs where CPU c and c + cores are hyperthreads of core c.
CpuTopology siblings(int32_t cores) {
  CpuTopology t;
  // With cores = 4, CPUs 2 and 6 both get core 2, so a thread on one is a sibling of a thread on
  // the other.
  for (int32_t c = 0; c < 2 * cores; ++c) t[c] = CoreKey{c % cores, 0};
  return t;
}

// Used for failure messages: it puts the level in front of each text, so a line that differs only
// in its level can be told apart.
std::string dump(const Lines& lines) {
  std::string s;
  for (const auto& l : lines) s += (l.warn ? "W " : "I ") + l.text + "\n";
  return s;
}

// The table fills in by position: the hot threads with their CPUs, the topology, the CPUs open to
// the other threads, busy spin, and dedicated network spinning. The last two are both bools, so
// swapping them still compiles and quietly tests something else.
struct Case {
  const char* what;
  PlacementInput in;
  Lines want;
};

// In the first case the engine is on CPU 2 and net 0 on CPU 3. Under siblings(4) their siblings
// are 6 and 7, which the other threads may also use, hence the warning. Taking 6-7 out of 0-1,4-7
// leaves 0-1,4-5 for the taskset advice. In the second case the only other CPU is 1, the engine's
// sibling, so nothing is left and the advice is dropped.
TEST(PlacementReport, Goldens) {
  // The summary comes first, then offline or sharing warnings, then the warning about too few
  // cores, then the spin mode, and the "not pinned" notes last. The busy warning needs a pair that
  // shares a core. The adaptive advice names pinned threads with a core to themselves, leaving out
  // network threads when they have dedicated spinning. With three threads under siblings(2), CPUs
  // 0 and 2 are both core 0, which gives the pair warning, and 3 threads against 2 cores gives the
  // next. An empty topology marks no CPU offline, yet equal CPU numbers still count as shared.
  const Case cases[] = {
      {"summary and other threads on hot cores with the taskset tail",
       {{{"engine", 2}, {"net 0 (spot)", 3}}, siblings(4), {0, 1, 4, 5, 6, 7}, true, false},
       {info("2 hot thread(s): engine CPU 2, net 0 (spot) CPU 3; 4 physical core(s), 8 logical "
             "CPU(s) online; other threads on CPUs 0-1,4-7"),
        warn("the journal, store, log and control threads may run on CPU(s) 6-7, on the hot "
             "threads' cores; start the process under taskset -c 0-1,4-5")}},
      {"other threads on the engine's sibling, no CPU left for taskset",
       {{{"engine", 0}}, siblings(1), {1}, true, false},
       {info("1 hot thread(s): engine CPU 0; 1 physical core(s), 2 logical CPU(s) online; "
             "other threads on CPUs 1"),
        warn("the journal, store, log and control threads may run on CPU(s) 1, on the hot "
             "threads' cores")}},
      {"shared CPU with busy spin",
       {{{"engine", 3}, {"net 0 (spot)", 3}}, own_cores(4), {0, 1, 2}, true, false},
       {info("2 hot thread(s): engine CPU 3, net 0 (spot) CPU 3; 4 physical core(s), 4 logical "
             "CPU(s) online; other threads on CPUs 0-2"),
        warn("engine and net 0 (spot) share CPU 3"),
        warn("spin_mode = \"busy\": threads that share a core take its time from each other")}},
      {"shared CPU with adaptive spin names neither thread",
       {{{"engine", 3}, {"net 0 (spot)", 3}}, own_cores(4), {0, 1, 2}, false, false},
       {info("2 hot thread(s): engine CPU 3, net 0 (spot) CPU 3; 4 physical core(s), 4 logical "
             "CPU(s) online; other threads on CPUs 0-2"),
        warn("engine and net 0 (spot) share CPU 3")}},
      {"hyperthreads of one core",
       {{{"engine", 2}, {"net 0 (spot)", 6}}, siblings(4), {0, 1, 4, 5}, true, false},
       {info("2 hot thread(s): engine CPU 2, net 0 (spot) CPU 6; 4 physical core(s), 8 logical "
             "CPU(s) online; other threads on CPUs 0-1,4-5"),
        warn("engine (CPU 2) and net 0 (spot) (CPU 6) are hyperthreads of one core"),
        warn("spin_mode = \"busy\": threads that share a core take its time from each other")}},
      {"offline CPU starts no pair",
       {{{"engine", 9}, {"net 0 (spot)", 9}}, own_cores(4), {}, true, false},
       {info("2 hot thread(s): engine CPU 9, net 0 (spot) CPU 9; 4 physical core(s), 4 logical "
             "CPU(s) online"),
        warn("engine: CPU 9 is not online"), warn("net 0 (spot): CPU 9 is not online")}},
      {"empty topology: nobody offline, a shared CPU still found",
       {{{"engine", 9}, {"net 0 (spot)", 9}}, {}, {0, 1}, true, false},
       {info("2 hot thread(s): engine CPU 9, net 0 (spot) CPU 9; 0 physical core(s), 0 logical "
             "CPU(s) online; other threads on CPUs 0-1"),
        warn("engine and net 0 (spot) share CPU 9"),
        warn("spin_mode = \"busy\": threads that share a core take its time from each other")}},
      {"three hot threads take turns on two cores",
       {{{"engine", 0}, {"net 0 (a)", 1}, {"net 1 (b)", 2}}, siblings(2), {}, true, false},
       {info("3 hot thread(s): engine CPU 0, net 0 (a) CPU 1, net 1 (b) CPU 2; 2 physical "
             "core(s), 4 logical CPU(s) online"),
        warn("engine (CPU 0) and net 1 (b) (CPU 2) are hyperthreads of one core"),
        warn("3 hot threads and 2 physical cores: some of them take turns on one"),
        warn("spin_mode = \"busy\": threads that share a core take its time from each other")}},
      {"adaptive advice names every thread on a core of its own",
       {{{"engine", 1}, {"net 0 (a)", 2}}, own_cores(4), {0, 3}, false, false},
       {info("2 hot thread(s): engine CPU 1, net 0 (a) CPU 2; 4 physical core(s), 4 logical "
             "CPU(s) online; other threads on CPUs 0,3"),
        warn("spin_mode = \"adaptive\": idle threads on cores of their own sleep and pay a "
             "wake-up on the next event (engine, net 0 (a)); set spin_mode = \"busy\"")}},
      {"adaptive advice with dedicated network spinning names the engine only",
       {{{"engine", 1}, {"net 0 (a)", 2}}, own_cores(4), {0, 3}, false, true},
       {info("2 hot thread(s): engine CPU 1, net 0 (a) CPU 2; 4 physical core(s), 4 logical "
             "CPU(s) online; other threads on CPUs 0,3"),
        warn("spin_mode = \"adaptive\": idle threads on cores of their own sleep and pay a "
             "wake-up on the next event (engine); set spin_mode = \"busy\"")}},
      {"adaptive advice skips the threads that share a core",
       {{{"engine", 1}, {"net 0 (a)", 1}, {"net 1 (b)", 2}}, own_cores(4), {0, 3}, false, false},
       {info("3 hot thread(s): engine CPU 1, net 0 (a) CPU 1, net 1 (b) CPU 2; 4 physical "
             "core(s), 4 logical CPU(s) online; other threads on CPUs 0,3"),
        warn("engine and net 0 (a) share CPU 1"),
        warn("spin_mode = \"adaptive\": idle threads on cores of their own sleep and pay a "
             "wake-up on the next event (net 1 (b)); set spin_mode = \"busy\"")}},
      {"all unpinned (any negative CPU)",
       {{{"engine", -1}, {"net 0 (a)", -1}, {"net 1 (b)", -5}}, own_cores(2), {0, 1}, false, false},
       {info("3 hot thread(s): engine unpinned, net 0 (a) unpinned, net 1 (b) unpinned; 2 "
             "physical core(s), 2 logical CPU(s) online; other threads on CPUs 0-1"),
        warn("3 hot threads and 2 physical cores: some of them take turns on one"),
        info("engine is not pinned ([engine] cpu, net_cpus)"),
        info("net 0 (a) is not pinned ([engine] cpu, net_cpus)"),
        info("net 1 (b) is not pinned ([engine] cpu, net_cpus)")}},
      {"one unpinned network thread among pinned ones",
       {{{"engine", 0}, {"net 0 (a)", -1}}, own_cores(2), {1}, true, false},
       {info("2 hot thread(s): engine CPU 0, net 0 (a) unpinned; 2 physical core(s), 2 logical "
             "CPU(s) online; other threads on CPUs 1"),
        info("net 0 (a) is not pinned ([engine] cpu, net_cpus)")}},
      {"no topology and no other CPUs: the summary alone and the advice",
       {{{"engine", 2}}, {}, {}, false, false},
       {info("1 hot thread(s): engine CPU 2; 0 physical core(s), 0 logical CPU(s) online"),
        warn("spin_mode = \"adaptive\": idle threads on cores of their own sleep and pay a "
             "wake-up on the next event (engine); set spin_mode = \"busy\"")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Lines got = placement_report(c.in);
    // Compares whole vectors, so an extra, missing or reordered line fails too. EXPECT lets the
    // remaining cases run after a mismatch.
    EXPECT_EQ(got, c.want) << dump(got);
  }
}

TEST(PlacementReport, PhysicalCoresCountDistinctPackageAndCore) {
  // Core 0 of package 0 and core 0 of package 1 are two cores, not one.
  PlacementInput in;
  in.threads = {{"engine", 0}, {"net 0 (a)", 1}};
  // If only the core id were compared, both CPUs would look like hyperthreads of core 0: the
  // summary would count 1 core and a pair warning would follow.
  in.topology = {{0, CoreKey{0, 0}}, {1, CoreKey{0, 1}}};
  // Adaptive spinning would add its advice for these two pinned threads and break the single-line
  // check below.
  in.busy_spin = true;
  const Lines got = placement_report(in);
  // Has to stop the test on a wrong size, since got[0] is read next.
  ASSERT_EQ(got.size(), 1u) << dump(got);
  EXPECT_EQ(got[0].text,
            "2 hot thread(s): engine CPU 0, net 0 (a) CPU 1; 2 physical core(s), 2 logical "
            "CPU(s) online");
}

}  // namespace
}  // namespace quovix::live
