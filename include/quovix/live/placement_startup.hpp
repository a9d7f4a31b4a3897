#pragma once
// The session's start-up placement, run on its thread before the engine and network
// threads start: other threads off the pinned CPUs, the placement report, the process
// tuning, then the interrupt report when [engine] log_irq_affinity asks for it. Every
// problem is a log line; nothing here stops the session.

#include <span>
#include <string>

namespace quovix {
struct Config;
}  // namespace quovix

namespace quovix::live {

// venue_names: the session's venue slots in slot order. latency_holder receives a held
// /dev/cpu_dma_latency descriptor (release it at the session's end).
void start_up_placement(const Config& config, bool move_other_threads,
                        std::span<const std::string> venue_names, int& latency_holder);

}  // namespace quovix::live
