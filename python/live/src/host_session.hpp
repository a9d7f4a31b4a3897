#pragma once
// The host's live session without the interpreter: the process flags that admit one
// session per process, the runner factory for the host's hot strategy, the hook probe,
// and the session from the configuration load to the closed channel. The module's `run`
// converts its arguments into a HostSessionRequest, releases the interpreter lock and
// calls run_host_session.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/hot_strategy.hpp"
#include "quovix/core/param_table.hpp"
#include "quovix/live/session_runner.hpp"
#include "strategies/slow_channel.hpp"

namespace quovix::py_live {

using live::RunnerDeps;

// ---- Process flags.
// Throws std::runtime_error with the forked or the already-running text; changes nothing.
void check_can_run();
// Sets the running flag; false when a session already runs (then nothing changed).
bool enter_session() noexcept;
void leave_session() noexcept;
bool session_running() noexcept;
bool forked_in_session() noexcept;
// The child side of a fork: a child of a running session can never run one and gets the
// previous signal actions back.
void after_fork_in_child() noexcept;

inline constexpr std::string_view kForkedText =
    "quovix: this process was forked while a live session was running and cannot run one; "
    "start processes with the spawn or forkserver method";
inline constexpr std::string_view kRunningText =
    "quovix: a live session is already running in this process; run one session per process";

// ---- Hook results.
struct HookResult {
  uint64_t calls = 0;
  bool failed = false;
  HookError error{};
};

// "on_book" .. "on_params" for 0..4, "?" for any other index >= 0, "" for a negative one.
std::string_view hook_name(int32_t index) noexcept;

// ---- The runner factory and what it refers to.
struct HostRunner {
  const HotSpec* program = nullptr;
  std::string name;
  bool slow = false;
  std::shared_ptr<SlowChannel> channel;
  HotStrategy* strategy = nullptr;  // set once the factory succeeded
};

// No runner when deps carries no instrument table or wake word. Throws
// std::invalid_argument "<name>: invalid hot program" or "the slow channel is smaller than
// the instrument table". deps.start_params, when given, becomes every instrument's
// parameter block. Installs the channel's notifier (a wake of the engine's feed).
std::unique_ptr<IEngineRunner> build_runner(HostRunner& host, RunnerDeps& deps);
// Installs an empty notifier first (the engine's wake word goes with the runner), then
// copies the strategy's counters when the factory succeeded.
void collect_hook_result(HostRunner& host, HookResult& out) noexcept;

// Calls every set hook and then every timer once, with a copy of the first instrument's
// initial record, a zeroed context holding that instrument's sizes and a view zeroed
// once. Nothing when the record is empty or the table has no instrument. The strategy
// must have loaded the program.
void probe_hooks(HotStrategy& loaded, const InstrumentTable& table);

// ---- The session.
struct HostSessionRequest {
  std::string path;
  live::LiveOptions options;
  std::string name;
  ConfigTextMap params;
  HotSpec program;
  std::unique_ptr<ParamTable> table;
  std::string meta;
  std::shared_ptr<SlowChannel> channel;
  bool slow = false;
  int64_t slow_tid = 0;
  std::string log;
  bool allow_inline_secrets = false;
  int64_t max_param_age_ms = -1;
};

struct HostSessionOutcome {
  int exit_code = 0;
  HookResult hooks;
};

// From the configuration load to the closed channel; failures are exit codes with their
// standard-error lines. Never throws.
HostSessionOutcome run_host_session(HostSessionRequest& request) noexcept;

}  // namespace quovix::py_live
