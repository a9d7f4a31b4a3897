// The placement steps that touch the machine: this thread's affinity mask, the other
// threads of the process, the CPU topology under /sys, and the report's log lines.

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <cctype>

#include "placement_files.hpp"
#include "quovix/config/config.hpp"
#include "quovix/live/placement.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::live {
namespace {

// sched_{get,set}affinity with a 128-byte mask: CPUs 0..1023.
constexpr int32_t kMaskCpus = 1024;
static_assert(sizeof(cpu_set_t) * 8 == kMaskCpus);

bool in_mask_range(int32_t cpu) noexcept { return cpu >= 0 && cpu < kMaskCpus; }

std::vector<int32_t> mask_cpus(const cpu_set_t& mask) {
  std::vector<int32_t> out;
  for (int32_t c = 0; c < kMaskCpus; ++c) {
    if (CPU_ISSET(c, &mask)) out.push_back(c);
  }
  return out;
}

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<int32_t> read_whole_number_file(const std::string& path) {
  const auto line = detail::read_first_line(path);
  if (!line) return std::nullopt;
  return parse_nonnegative_int(trim_blanks(*line));
}

bool all_digits(const char* s) noexcept {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<HotThread> hot_threads(const EngineConfig& engine, bool single_threading,
                                   std::span<const std::string> venue_names) {
  std::vector<HotThread> out;
  out.push_back({"engine", engine.cpu});
  if (single_threading) return out;  // the engine thread runs the network loop too
  for (std::size_t i = 0; i < venue_names.size(); ++i) {
    const int32_t cpu = i < engine.net_cpus.size() ? engine.net_cpus[i] : -1;
    out.push_back({"net " + std::to_string(i) + " (" + venue_names[i] + ")", cpu});
  }
  return out;
}

CpuTopology read_cpu_topology(const std::string& cpu_dir) {
  CpuTopology topo;
  const auto online_line = detail::read_first_line(cpu_dir + "/online");
  if (!online_line) return topo;
  const auto online = parse_cpu_list(*online_line);
  if (!online) return topo;
  for (const int32_t cpu : *online) {
    const std::string dir = cpu_dir + "/cpu" + std::to_string(cpu) + "/topology/";
    const auto package = read_whole_number_file(dir + "physical_package_id");
    if (!package) continue;
    const auto core = read_whole_number_file(dir + "core_id");
    if (!core) continue;
    topo.emplace(cpu, CoreKey{*core, *package});
  }
  return topo;
}

std::vector<int32_t> allowed_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return {};
  return mask_cpus(mask);
}

void log_report_lines(std::span<const ReportLine> lines) {
  std::string buf;
  for (const ReportLine& line : lines) {
    if (line.warn) {
      if (!QUOVIX_LOG_ENABLED(LogLevel::WARN)) continue;
      const auto p = detail::log_pieces<8>(line.text, buf);
      QUOVIX_LOG_WARN("topology: {}{}{}{}{}{}{}{}", p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
    } else {
      if (!QUOVIX_LOG_ENABLED(LogLevel::INFO)) continue;
      const auto p = detail::log_pieces<8>(line.text, buf);
      QUOVIX_LOG_INFO("topology: {}{}{}{}{}{}{}{}", p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
    }
  }
}

std::vector<ReportLine> cpu_placement_report(const Config& config, bool single_threading,
                                             std::span<const std::string> venue_names) {
  PlacementInput in;
  in.threads = hot_threads(config.engine, single_threading, venue_names);
  in.topology = read_cpu_topology();
  in.other_cpus = allowed_cpus();
  in.busy_spin = config.engine.spin_mode == "busy";
  in.net_spin_dedicated = config.engine.net_spin_dedicated;
  return placement_report(in);
}

void report_cpu_placement(const Config& config, bool single_threading,
                          std::span<const std::string> venue_names) {
  log_report_lines(cpu_placement_report(config, single_threading, venue_names));
}

ThreadAffinityResult restrict_thread_affinity(std::span<const int32_t> pinned) {
  ThreadAffinityResult r;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) {
    r.message =
        "thread affinity unchanged: sched_getaffinity failed: " + detail::os_error_text(errno);
    return r;
  }
  bool any = false;
  for (const int32_t cpu : pinned) {
    if (!in_mask_range(cpu)) continue;
    CPU_CLR(cpu, &mask);
    any = true;
  }
  if (!any) return r;
  r.cpus = mask_cpus(mask);
  if (r.cpus.empty()) {
    r.message =
        "thread affinity unchanged: every CPU this process may use is pinned in "
        "[engine] cpu or net_cpus";
    return r;
  }
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) {
    r.message = "thread affinity: cannot list /proc/self/task: " + detail::os_error_text(errno);
    r.cpus.clear();
    return r;
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        r.message = "thread affinity: cannot list /proc/self/task: " + detail::os_error_text(errno);
        r.cpus.clear();
      }
      break;
    }
    if (!all_digits(e->d_name)) continue;
    const auto tid = parse_nonnegative_int(e->d_name);
    if (!tid) continue;
    // A thread that ended meanwhile fails here and is simply not counted.
    if (::sched_setaffinity(static_cast<pid_t>(*tid), sizeof mask, &mask) == 0) ++r.moved;
  }
  ::closedir(dir);
  return r;
}

void log_thread_affinity(const ThreadAffinityResult& result) {
  if (!result.message.empty()) {
    // The messages run past one 64-byte text argument.
    std::string buf;
    const auto p = detail::log_pieces<4>(result.message, buf);
    QUOVIX_LOG_WARN("{}{}{}{}", p[0], p[1], p[2], p[3]);
  } else if (!result.cpus.empty()) {
    QUOVIX_LOG_INFO("thread affinity: {} thread(s) of this process moved to CPUs {}", result.moved,
                    format_cpu_list(result.cpus));
  }
}

}  // namespace quovix::live
