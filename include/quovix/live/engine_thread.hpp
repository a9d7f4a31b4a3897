#pragma once
// The "qv-engine" thread: the runner alone in split threading, or with threading "single"
// the one venue's reactor, the engine and the sending of orders on one thread. Also the
// real-time priorities the session gives the hot threads once they run.

#include <atomic>
#include <cstdint>
#include <string_view>
#include <thread>

namespace quovix {
struct EngineConfig;
class IEngineRunner;
class LiveTransport;
namespace venues {
struct OrderCommand;
}
}  // namespace quovix

namespace quovix::live {

struct VenueSlot;

// Context of the single-threading thread; outlives it.
struct Inline {
  VenueSlot* slot = nullptr;
  IEngineRunner* runner = nullptr;
  std::atomic<uint8_t> draining{0};  // 1 while the inline loop runs
  int64_t drained = 0;               // messages the hooks drained since the last poll
  std::atomic<uint8_t> failed{0};    // the runner refused to run inline
};

// Split threading: the runner's run on the calling thread.
void engine_thread(IEngineRunner& runner);

// Wires the slot and the transport for threading "single" and resets the context: the md
// writer drains the engine on every commit, the order-event writer only on a full ring,
// orders go to the venue's send_commands. Before the thread starts.
void wire_inline(Inline& state, VenueSlot& slot, IEngineRunner& runner, LiveTransport& transport);

// WARN lines for the settings that threading "single" does not use (net_cpus,
// net_rt_priority).
void warn_single_threading_settings(const EngineConfig& engine);

void run_inline_thread(Inline& state, int cpu);
uint64_t inline_poll(void* state);
void inline_drain(void* state);

// The transport's batch hook in threading "single"; context is the slot.
uint32_t send_to_venue(void* slot, const venues::OrderCommand* const* commands, uint32_t count);

// SCHED_FIFO at priority for thread (named name); 0 leaves it alone and logs nothing.
// key names the setting in the log lines. True when the priority is in force.
bool apply_rt_priority(std::thread& thread, std::string_view key, std::string_view name,
                       int priority);

}  // namespace quovix::live
