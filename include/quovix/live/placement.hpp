#pragma once
// Start-up placement of a live session: the kernel's CPU list text, the report of how
// the hot threads (engine, network threads) sit on the machine's cores, and the step
// that moves every other thread of the process off the CPUs the hot threads are pinned
// to. Everything here runs once at start, on the session's thread; nothing throws for
// a file or system error: problems become report lines or a message.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quovix {
struct Config;
struct EngineConfig;
}  // namespace quovix

namespace quovix::live {

// The whole text is an optional "-" and decimal digits, fits int32, and is 0 or more
// ("-0" reads as 0). No blanks, no "+".
std::optional<int32_t> parse_nonnegative_int(std::string_view text) noexcept;

// The kernel's CPU list ("0-3,8,10-11"): ascending, without repeats; nothing when the
// text is malformed. Blank or empty text is the empty list. A list naming more than
// kMaxCpuListEntries CPUs is refused rather than expanded.
inline constexpr std::size_t kMaxCpuListEntries = 65536;
std::optional<std::vector<int32_t>> parse_cpu_list(std::string_view text);

// Runs of consecutive numbers as a-b, joined by ","; the given order is kept.
std::string format_cpu_list(std::span<const int32_t> cpus);

struct HotThread {
  std::string name;
  int32_t pinned_cpu = -1;  // negative: not pinned
};

// The physical core of one CPU; equal keys are hyperthreads of one core.
struct CoreKey {
  int32_t core_id = 0;
  int32_t physical_package_id = 0;
  friend auto operator<=>(const CoreKey&, const CoreKey&) = default;
};

using CpuTopology = std::map<int32_t, CoreKey>;  // online CPU -> core

struct PlacementInput {
  std::vector<HotThread> threads;  // engine first
  CpuTopology topology;
  std::vector<int32_t> other_cpus;  // ascending: where every other thread may run
  bool busy_spin = false;
  bool net_spin_dedicated = false;
};

struct ReportLine {
  bool warn = false;
  std::string text;
  bool operator==(const ReportLine&) const = default;
};

// Summary first, then the findings; reads only its input.
std::vector<ReportLine> placement_report(const PlacementInput& in);

// "engine" with [engine] cpu, then (unless threading is single) "net <i> (<venue>)"
// with net_cpus[i] or -1 when the list is shorter.
std::vector<HotThread> hot_threads(const EngineConfig& engine, bool single_threading,
                                   std::span<const std::string> venue_names);

// Online CPUs (dir/online) whose topology/physical_package_id and topology/core_id
// both read as whole numbers. Missing or malformed files shrink the map.
CpuTopology read_cpu_topology(const std::string& cpu_dir = "/sys/devices/system/cpu");

// CPUs 0..1023 of the calling thread's affinity mask, ascending; empty on failure.
std::vector<int32_t> allowed_cpus();

// Logs each line as "topology: " and the text, warnings at WARN, the rest at INFO; a
// text longer than one log record carries is cut, ending in "...".
void log_report_lines(std::span<const ReportLine> lines);

// The report of the input built from the configuration and this machine; nothing is pinned.
std::vector<ReportLine> cpu_placement_report(const Config& config, bool single_threading,
                                             std::span<const std::string> venue_names);

// Builds the input from the configuration and this machine and logs the report.
void report_cpu_placement(const Config& config, bool single_threading,
                          std::span<const std::string> venue_names);

struct ThreadAffinityResult {
  uint64_t moved = 0;
  std::vector<int32_t> cpus;  // the CPUs left to the moved threads
  std::string message;        // empty when all went well
};

// The pinned list: [engine] cpu then every net_cpus entry; entries outside 0..1023 are
// ignored. Narrows every thread of /proc/self/task to the CPUs not pinned.
ThreadAffinityResult restrict_thread_affinity(std::span<const int32_t> pinned);

// The session's log line for the result: the message at WARN, else the move at INFO.
void log_thread_affinity(const ThreadAffinityResult& result);

}  // namespace quovix::live
