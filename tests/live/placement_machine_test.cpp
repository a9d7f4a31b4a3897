// The placement steps against a fixture tree and against this machine's /sys.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "live/placement_test_support.hpp"
#include "quovix/config/config.hpp"
#include "quovix/live/placement.hpp"
#include "quovix/live/placement_startup.hpp"

namespace quovix::live {
namespace {

using test::LoggedLine;
using test::take_logged_lines;

const std::string kCpuFixture = std::string(QUOVIX_PLACEMENT_FIXTURES) + "/cpu";

// compare() clamps the count to the length of s, so a line shorter than the prefix just compares
// unequal and nothing is thrown.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(HotThreads, EngineThenOneNetworkThreadPerVenueSlot) {
  EngineConfig e;
  e.cpu = 2;
  e.net_cpus = {5};
  const std::vector<std::string> venues = {"spot", "perp"};
  // With false, entry i + 1 belongs to venues[i] and takes net_cpus[i] when that index exists,
  // else -1. The order matters because the names carry the index.
  const auto split = hot_threads(e, false, venues);
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[0].name, "engine");
  EXPECT_EQ(split[0].pinned_cpu, 2);
  EXPECT_EQ(split[1].name, "net 0 (spot)");
  EXPECT_EQ(split[1].pinned_cpu, 5);
  EXPECT_EQ(split[2].name, "net 1 (perp)");  // net_cpus is shorter: not pinned
  EXPECT_EQ(split[2].pinned_cpu, -1);

  // With true there are no network threads, so the venues and net_cpus add no entries.
  const auto single = hot_threads(e, true, venues);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].name, "engine");
}

TEST(CpuTopology, FixtureKeepsOnlyOnlineCpusWithBothFilesWhole) {
  // online " 0-4 ": cpu0 core " 4\t" (blanks stripped), cpu1 core -1, cpu2 core "abc",
  // cpu3 without a package file, cpu4 whole; cpu5 is whole but not online.
  const CpuTopology t = read_cpu_topology(kCpuFixture);
  // CoreKey holds the core id first and the package id second. Exact equality also proves that the
  // half-readable CPUs 1 to 3 are left out altogether, not stored with a placeholder.
  const CpuTopology want = {{0, CoreKey{4, 0}}, {4, CoreKey{7, 1}}};
  EXPECT_EQ(t, want);
}

TEST(CpuTopology, NoOnlineFileGivesAnEmptyTopology) {
  EXPECT_TRUE(read_cpu_topology(kCpuFixture + "/cpu0").empty());
  EXPECT_TRUE(read_cpu_topology("/nonexistent/cpu").empty());
}

TEST(CpuTopology, ThisMachineAgreesWithItsOnlineFile) {
  const auto online_text = test::first_line("/sys/devices/system/cpu/online");
  if (!online_text) GTEST_SKIP() << "no /sys/devices/system/cpu/online here";
  const auto online = parse_cpu_list(*online_text);
  ASSERT_TRUE(online.has_value()) << *online_text;
  const CpuTopology t = read_cpu_topology();
  if (t.empty()) GTEST_SKIP() << "this machine's /sys has no readable topology files";
  // binary_search needs ascending input, so this also relies on parse_cpu_list returning its CPUs
  // sorted.
  for (const auto& [cpu, key] : t) {
    EXPECT_TRUE(std::binary_search(online->begin(), online->end(), cpu)) << cpu;
  }
  // The keys are unique and each was found in the online list, so equal sizes mean equal sets. An
  // online CPU whose topology files can't be read makes this fail, since the reader drops such
  // CPUs.
  EXPECT_EQ(t.size(), online->size());
}

TEST(AllowedCpus, MatchesThisProcessStatus) {
  const auto status = test::status_field("/proc/self/status", "Cpus_allowed_list:");
  if (!status) GTEST_SKIP() << "no Cpus_allowed_list in /proc/self/status";
  // The kernel writes this field as ranges, such as 0-3,8, so format_cpu_list has to join
  // neighbouring CPUs in the same way for the texts to match.
  EXPECT_EQ(format_cpu_list(allowed_cpus()), *status);
}

TEST(LogReportLines, LevelsPrefixAndLinesLongerThanOneRecord) {
  (void)take_logged_lines();
  // 216 bytes is the longest text that stays whole after the prefix. The 300-byte line below is
  // cut to 213 bytes plus three dots, which is 216 again.
  const std::string exact(216, 'a');
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "0123456789";  // 300 bytes
  const std::vector<ReportLine> lines = {
      {false, "short info"}, {true, "a warning"}, {false, exact}, {true, long_text}, {false, ""}};
  log_report_lines(lines);
  const auto got = take_logged_lines();
  ASSERT_EQ(got.size(), 5u) << test::join_lines(got);
  EXPECT_EQ(got[0].level, "INFO");
  EXPECT_EQ(got[0].text, "topology: short info");
  EXPECT_EQ(got[1].level, "WARN");
  EXPECT_EQ(got[1].text, "topology: a warning");
  EXPECT_EQ(got[2].text, "topology: " + exact);  // as much as one record holds
  EXPECT_EQ(got[3].level, "WARN");
  EXPECT_EQ(got[3].text, "topology: " + long_text.substr(0, 213) + "...");
  EXPECT_EQ(got[4].text, "topology: ");
}

TEST(ReportCpuPlacement, LogsTheReportOfThisMachine) {
  Config config;
  config.engine.cpu = -1;
  const std::vector<std::string> venues = {"spot", "perp"};
  (void)take_logged_lines();
  report_cpu_placement(config, false, venues);
  const auto got = take_logged_lines();
  // The least possible is the summary and one "not pinned" line for each of the three threads.
  // Warnings that depend on the machine, such as more hot threads than cores, may stand between
  // them, so the checks below count from both ends.
  ASSERT_GE(got.size(), 4u) << test::join_lines(got);
  for (const LoggedLine& l : got) {
    EXPECT_TRUE(starts_with(l.text, "topology: ")) << l.text;
    EXPECT_EQ(l.text.find("<format error"), std::string::npos) << l.text;
  }
  // The count comes from the topology and not from the online file, so it is 0 where the topology
  // can't be read, and the summary must then say 0 as well.
  const std::size_t online = read_cpu_topology().size();
  EXPECT_TRUE(starts_with(got[0].text,
                          "topology: 3 hot thread(s): engine unpinned, net 0 (spot) "
                          "unpinned, net 1 (perp) unpinned; "))
      << got[0].text;
  EXPECT_NE(got[0].text.find(" " + std::to_string(online) + " logical CPU(s) online"),
            std::string::npos)
      << got[0].text;
  EXPECT_EQ(got[0].level, "INFO");
  const auto n = got.size();
  EXPECT_EQ(got[n - 3].text, "topology: engine is not pinned ([engine] cpu, net_cpus)");
  EXPECT_EQ(got[n - 2].text, "topology: net 0 (spot) is not pinned ([engine] cpu, net_cpus)");
  EXPECT_EQ(got[n - 1].text, "topology: net 1 (perp) is not pinned ([engine] cpu, net_cpus)");
}

TEST(ReportCpuPlacement, ManyVenuesCutTheSummaryAtOneRecord) {
  Config config;
  std::vector<std::string> venues;
  // Each venue adds about 43 bytes to the summary, so twelve need over 500 and run well past the
  // 216 that fit.
  for (int i = 0; i < 12; ++i) venues.push_back("venue-with-a-long-name-" + std::to_string(i));
  (void)take_logged_lines();
  report_cpu_placement(config, false, venues);
  const auto got = take_logged_lines();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].text.size(), std::string("topology: ").size() + 216) << got[0].text;
  EXPECT_EQ(got[0].text.substr(got[0].text.size() - 3), "...");
  // One summary, the engine and twelve network threads make 14 lines. Only the summary is cut; the
  // last 13 must arrive whole.
  ASSERT_GE(got.size(), 14u) << test::join_lines(got);
  for (std::size_t i = 0; i < 13; ++i) {
    const std::string name =
        i == 0 ? "engine" : "net " + std::to_string(i - 1) + " (" + venues[i - 1] + ")";
    // i = 0 is the engine and i = 12 is net 11, the last line logged.
    EXPECT_EQ(got[got.size() - 13 + i].text,
              "topology: " + name + " is not pinned ([engine] cpu, net_cpus)");
  }
}

TEST(StartUpPlacement, DefaultsReportOnlyAndChangeNothing) {
  Config config;  // cpu -1, no tuning, no interrupt report
  const std::vector<std::string> venues = {"spot"};
  const auto before = allowed_cpus();
  int holder = -1;
  (void)take_logged_lines();
  start_up_placement(config, true, venues, holder);
  const auto got = take_logged_lines();
  ASSERT_FALSE(got.empty());
  // The other steps log under prefixes of their own, such as "timer slack: ", so this check also
  // shows that none of them logged anything.
  for (const LoggedLine& l : got) EXPECT_TRUE(starts_with(l.text, "topology: ")) << l.text;
  EXPECT_EQ(holder, -1);
  EXPECT_EQ(allowed_cpus(), before);
}

TEST(StartUpPlacement, StepsInOrderInAChild) {
  // The steps change the affinity of the process, which would leak into later tests, so they run
  // in a fork. Expectations that fail in the child would not reach the parent's results; the body
  // therefore returns 0 for a pass, 1 for a failure or kChildSkip, and explains itself through
  // out.
  const auto r = test::run_in_child([](std::string& out) {
    const auto allowed = allowed_cpus();
    if (allowed.size() < 2) {
      out = "needs two CPUs, this process may use " + format_cpu_list(allowed);
      return test::kChildSkip;
    }
    Config config;
    config.engine.cpu = allowed.back();
    config.engine.timer_slack_ns = 100000;
    config.engine.log_irq_affinity = true;
    // The engine takes the last allowed CPU and the rest go to the other threads: with 0-3
    // allowed, the engine gets 3 and rest is 0-2. Two CPUs are the minimum because rest must not
    // be empty.
    const std::vector<int32_t> rest(allowed.begin(), allowed.end() - 1);
    const std::vector<std::string> venues = {"spot"};
    int holder = -1;
    (void)take_logged_lines();
    start_up_placement(config, true, venues, holder);
    const auto got = take_logged_lines();
    // Filled before the checks, so that every failing return below still shows the parent the
    // whole log.
    out = test::join_lines(got);
    // Rank of each line's step; the ranks must never go down.
    int last = 0;
    bool seen[5] = {};
    for (const LoggedLine& l : got) {
      int rank = 0;
      if (starts_with(l.text, "thread affinity: ")) rank = 1;
      if (starts_with(l.text, "topology: ")) rank = 2;
      if (starts_with(l.text, "timer slack: ")) rank = 3;
      if (starts_with(l.text, "irq affinity: ")) rank = 4;
      // Equal ranks pass because one step may log several lines: 1, 2, 2, 3, 4 is fine, while 1,
      // 3, 2 fails. Rank 0 is a line with an unknown prefix.
      if (rank == 0 || rank < last) return 1;
      seen[rank] = true;
      last = rank;
    }
    // Ranks that never fall would also fit a log with a step left out, so each step must have been
    // seen.
    if (!seen[1] || !seen[2] || !seen[3] || !seen[4]) return 1;
    // The count is 1 because fork copies only the calling thread into the child.
    const std::string moved =
        "thread affinity: 1 thread(s) of this process moved to CPUs " + format_cpu_list(rest);
    if (got[0].text != moved) return 1;
    // The report sees the narrowed mask.
    if (got[1].text.find("; other threads on CPUs " + format_cpu_list(rest)) == std::string::npos) {
      return 1;
    }
    // The calling thread must end on the remaining CPUs, not on the engine's.
    return allowed_cpus() == rest ? 0 : 1;
  });
  if (r.exit_code == test::kChildSkip) GTEST_SKIP() << r.text;
  EXPECT_EQ(r.exit_code, 0) << r.text;
}

}  // namespace
}  // namespace quovix::live
