// The order of the start-up placement steps.

#include "quovix/live/placement_startup.hpp"

#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/live/irq_affinity.hpp"
#include "quovix/live/placement.hpp"
#include "quovix/live/tuning.hpp"

namespace quovix::live {

void start_up_placement(const Config& config, bool move_other_threads,
                        std::span<const std::string> venue_names, int& latency_holder) {
  const bool single = config.engine.threading == "single";
  if (move_other_threads) {
    // The network CPUs stay free of other threads even when one thread runs everything.
    std::vector<int32_t> pinned;
    pinned.push_back(config.engine.cpu);
    pinned.insert(pinned.end(), config.engine.net_cpus.begin(), config.engine.net_cpus.end());
    log_thread_affinity(restrict_thread_affinity(pinned));
  }
  report_cpu_placement(config, single, venue_names);
  apply_process_tuning(config.engine, latency_holder);
  if (config.engine.log_irq_affinity) log_irq_affinity(config, single);
}

}  // namespace quovix::live
