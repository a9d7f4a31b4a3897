// The placement report: plain sentences on where the hot threads run and what competes
// with them. A pure function of its input so every finding can be checked on a made-up
// machine.

#include <algorithm>
#include <set>

#include "quovix/live/placement.hpp"

namespace quovix::live {
namespace {

bool pinned(const HotThread& t) noexcept { return t.pinned_cpu >= 0; }

std::string num(int64_t v) { return std::to_string(v); }

}  // namespace

std::vector<ReportLine> placement_report(const PlacementInput& in) {
  const auto& threads = in.threads;
  const auto& topo = in.topology;
  const std::size_t n = threads.size();
  std::set<CoreKey> cores;
  for (const auto& [cpu, key] : topo) cores.insert(key);
  const std::size_t p = cores.size();

  std::vector<ReportLine> out;

  std::string summary = num(static_cast<int64_t>(n)) + " hot thread(s):";
  for (const auto& t : threads) {
    summary += ' ';
    summary += t.name;
    summary += pinned(t) ? " CPU " + num(t.pinned_cpu) : std::string(" unpinned");
    summary += ',';
  }
  if (!threads.empty()) summary.back() = ';';
  summary += ' ' + num(static_cast<int64_t>(p)) + " physical core(s), " +
             num(static_cast<int64_t>(topo.size())) + " logical CPU(s) online";
  if (!in.other_cpus.empty())
    summary += "; other threads on CPUs " + format_cpu_list(in.other_cpus);
  out.push_back({false, std::move(summary)});

  // Offline and pairing findings; a thread on an offline CPU is paired with nothing.
  std::vector<bool> sharing(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const HotThread& t = threads[i];
    if (!pinned(t)) continue;
    const int32_t c = t.pinned_cpu;
    const auto tc = topo.find(c);
    if (!topo.empty() && tc == topo.end()) {
      out.push_back({true, t.name + ": CPU " + num(c) + " is not online"});
      continue;
    }
    for (std::size_t j = i + 1; j < n; ++j) {
      const HotThread& u = threads[j];
      if (!pinned(u)) continue;
      const int32_t d = u.pinned_cpu;
      if (d == c) {
        sharing[i] = sharing[j] = true;
        out.push_back({true, t.name + " and " + u.name + " share CPU " + num(c)});
        continue;
      }
      const auto ud = topo.find(d);
      if (tc != topo.end() && ud != topo.end() && tc->second == ud->second) {
        sharing[i] = sharing[j] = true;
        out.push_back({true, t.name + " (CPU " + num(c) + ") and " + u.name + " (CPU " + num(d) +
                                 ") are hyperthreads of one core"});
      }
    }
  }

  if (p > 0 && p < n) {
    out.push_back({true, num(static_cast<int64_t>(n)) + " hot threads and " +
                             num(static_cast<int64_t>(p)) +
                             " physical cores: some of them take turns on one"});
  }

  const bool any_sharing = std::find(sharing.begin(), sharing.end(), true) != sharing.end();
  if (in.busy_spin && any_sharing) {
    out.push_back({true,
                   "spin_mode = \"busy\": threads that share a core take its time from "
                   "each other"});
  }

  const bool any_pinned = std::any_of(threads.begin(), threads.end(), pinned);
  if (any_pinned && !in.other_cpus.empty() && !topo.empty()) {
    std::set<CoreKey> hot;
    for (const auto& t : threads) {
      if (!pinned(t)) continue;
      const auto at = topo.find(t.pinned_cpu);
      if (at != topo.end()) hot.insert(at->second);
    }
    std::vector<int32_t> exposed;
    std::vector<int32_t> free_cpus;
    for (const auto& [cpu, key] : topo) {
      if (hot.count(key) != 0) {
        if (std::binary_search(in.other_cpus.begin(), in.other_cpus.end(), cpu)) {
          exposed.push_back(cpu);
        }
      } else {
        free_cpus.push_back(cpu);
      }
    }
    if (!exposed.empty()) {
      std::string text = "the journal, store, log and control threads may run on CPU(s) " +
                         format_cpu_list(exposed) + ", on the hot threads' cores";
      if (!free_cpus.empty())
        text += "; start the process under taskset -c " + format_cpu_list(free_cpus);
      out.push_back({true, std::move(text)});
    }
  }

  if (!in.busy_spin) {
    std::string names;
    for (std::size_t i = 0; i < n; ++i) {
      const HotThread& t = threads[i];
      if (!pinned(t) || sharing[i]) continue;
      // A dedicated network thread never blocks, so only the engine would sleep.
      if (i != 0 && in.net_spin_dedicated) continue;
      if (!names.empty()) names += ", ";
      names += t.name;
    }
    if (!names.empty()) {
      out.push_back({true,
                     "spin_mode = \"adaptive\": idle threads on cores of their own sleep "
                     "and pay a wake-up on the next event (" +
                         names + "); set spin_mode = \"busy\""});
    }
  }

  for (const auto& t : threads) {
    if (!pinned(t)) out.push_back({false, t.name + " is not pinned ([engine] cpu, net_cpus)"});
  }
  return out;
}

}  // namespace quovix::live
