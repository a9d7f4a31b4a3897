#pragma once
// Requests to the kernel for steadier latency, made once at session start: timer
// slack, locked memory and a CPU exit-latency hold on /dev/cpu_dma_latency. A refusal
// is reported and survived.

#include <cstdint>
#include <string_view>

namespace quovix {
struct EngineConfig;
}  // namespace quovix

namespace quovix::live {

inline constexpr const char* kCpuDmaLatencyDevice = "/dev/cpu_dma_latency";

// The calling thread's slack (inherited by threads it starts later). A value of 0 or
// less asks nothing and returns true; false when the kernel refused.
bool set_timer_slack(int64_t ns) noexcept;

// mlockall of current and future pages: 0, or the error number.
int lock_memory() noexcept;

// One nanosleep, not resumed after a signal; 0 or less returns at once.
void sleep_ns(int64_t ns) noexcept;

// Closes what holder holds (it becomes -1), then, for a latency of 0 or more, opens the
// device and writes the latency; on success holder keeps the descriptor, which holds the
// request until it is closed. 0, EINVAL for a negative latency, or the error number.
int hold_cpu_dma_latency(int& holder, int32_t latency_us) noexcept;

// Ends a held request; holder becomes -1.
void release_cpu_dma_latency(int& holder) noexcept;

// The warning of a failed hold.
void report_cpu_dma_latency(int32_t latency_us, std::string_view error_text) noexcept;

// timer_slack_ns, lock_memory and cpu_dma_latency_us of [engine], in that order, each
// outcome logged; the hold goes into holder.
void apply_process_tuning(const EngineConfig& engine, int& latency_holder);

}  // namespace quovix::live
