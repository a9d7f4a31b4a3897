// The engine thread of split threading, the single-threading thread that runs the one
// venue and the engine together, and the hot threads' real-time priorities.

#include "quovix/live/engine_thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstring>

#include "quovix/config/config.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/live_transport.hpp"
#include "quovix/live/venue_slot.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::live {
namespace {

constexpr int kEngineStopSteps = 20;
constexpr int kEngineStopStepMs = 5;

void clear_hooks(VenueSlot& slot) noexcept {
  for (RingWriter* w : {&slot.md_writer, &slot.order_event_writer}) {
    w->wake = nullptr;
    w->wake_context = nullptr;
    w->wake_on_commit = 0;
  }
}

}  // namespace

void engine_thread(IEngineRunner& runner) { runner.run(); }

uint32_t send_to_venue(void* slot, const venues::OrderCommand* const* commands, uint32_t count) {
  static_cast<VenueSlot*>(slot)->venue->send_commands(commands, count);
  return count;
}

void wire_inline(Inline& state, VenueSlot& slot, IEngineRunner& runner, LiveTransport& transport) {
  slot.md_writer.wake = &inline_drain;
  slot.md_writer.wake_context = &state;
  slot.md_writer.wake_on_commit = 1;
  // Only a full ring drains the engine, then the writer tries once more.
  slot.order_event_writer.wake = &inline_drain;
  slot.order_event_writer.wake_context = &state;
  slot.order_event_writer.wake_on_commit = 0;
  transport.set_batch_hook(&send_to_venue, &slot);
  state.slot = &slot;
  state.runner = &runner;
  state.draining.store(0);
  state.drained = 0;
  state.failed.store(0);
}

void warn_single_threading_settings(const EngineConfig& engine) {
  if (!engine.net_cpus.empty()) {
    QUOVIX_SETUP_WARN(
        "[engine] threading = \"single\": net_cpus is ignored (the engine thread, cpu, runs the "
        "network loop)");
  }
  if (engine.net_rt_priority != 0) {
    QUOVIX_SETUP_WARN(
        "[engine] threading = \"single\": net_rt_priority is ignored (rt_priority applies to "
        "the engine thread, which runs the network loop)");
  }
}

void inline_drain(void* context) {
  auto* state = static_cast<Inline*>(context);
  if (state->draining.load(std::memory_order_relaxed) == 1) {
    state->drained += static_cast<int64_t>(state->runner->drain());
  }
}

uint64_t inline_poll(void* context) {
  auto* state = static_cast<Inline*>(context);
  state->draining.store(1, std::memory_order_relaxed);
  state->drained = 0;
  const int n = state->slot->reactor->poll(0);
  state->slot->venue->poll();
  return static_cast<uint64_t>(state->drained) + (n > 0 ? static_cast<uint64_t>(n) : 0);
}

void run_inline_thread(Inline& state, int cpu) {
  name_and_pin_thread("qv-engine", cpu);
  VenueSlot& slot = *state.slot;
  slot.venue->connect(*slot.reactor);
  if (!state.runner->run_inline(&inline_poll, &state)) {
    QUOVIX_LOG_ERROR("the strategy's runner cannot run inline ([engine] threading = \"single\")");
    state.failed.exchange(1);
  }
  state.draining.store(0);
  clear_hooks(slot);
  for (int i = 0; i < kEngineStopSteps; ++i) slot.reactor->poll(kEngineStopStepMs);
  slot.venue->disconnect();
  slot.reactor->poll(0);
}

bool apply_rt_priority(std::thread& thread, std::string_view key, std::string_view name,
                       int priority) {
  if (priority == 0 || !thread.joinable()) return false;
  sched_param param{};
  param.sched_priority = priority;
  const int rc = ::pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &param);
  if (rc == 0) {
    QUOVIX_LOG_INFO("{}: {} runs SCHED_FIFO at priority {}", key, name, priority);
    return true;
  }
  char buf[128];
  const char* text = ::strerror_r(rc, buf, sizeof buf);
  QUOVIX_LOG_WARN("{}: SCHED_FIFO {} for {} refused: {} (needs CAP_SYS_NICE or LimitRTPRIO)", key,
                  priority, name, std::string_view(text));
  return false;
}

}  // namespace quovix::live
