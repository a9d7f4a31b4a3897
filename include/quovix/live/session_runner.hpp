#pragma once
// The live session as the host drives it: the options `run` hands over, the strategy
// binding it fills, the engine settings and wiring a runner factory receives, the registry
// of strategies built into this binary, and run_session itself.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/config/risk_limits.hpp"
#include "quovix/config/settlement.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/engine_settings.hpp"
#include "quovix/core/msg_ring.hpp"

namespace quovix {
struct Config;
class LiveTransport;
class ParamTable;
}  // namespace quovix

namespace quovix::live {

// The session's exit codes.
namespace exit_code {
inline constexpr int kOk = 0;
inline constexpr int kUsage = 2;
inline constexpr int kSetup = 3;
inline constexpr int kVenue = 4;
inline constexpr int kFailed = 5;
inline constexpr int kKilled = 6;
inline constexpr int kSlowTier = 7;
inline constexpr int kLocked = 8;
}  // namespace exit_code

inline constexpr std::size_t kControlRingBytes = 65536;
inline constexpr std::size_t kTreasuryRingBytes = 65536;
inline constexpr std::size_t kMaxInputRings = 16;

// Maker and taker rates of one instrument in hundredths of a basis point.
struct FeeRates {
  int64_t maker = 0;
  int64_t taker = 0;
};

// One venue slot as the engine's transport sees it.
struct RunnerVenue {
  RingWriter* orders = nullptr;  // the engine's producer handle of the slot's order ring
  bool supports_replace = false;
};

// What the runner factory receives; complete and immutable once the factory is called.
struct RunnerDeps {
  int64_t session_start_ns = 0;  // CLOCK_REALTIME; identifies the session
  uint64_t rng_seed = 1;
  uint16_t session_epoch = 0;
  // The engine's settings with every duration in ns, the risk limits included.
  EngineSettings engine;
  uint32_t feed_budget_per_ring = 64;  // at least 1
  int64_t queue_conservatism = 10000;  // units of 1/10,000
  int64_t state_interval_ns = 0;
  int64_t state_snapshot_interval_ns = 0;
  SpinMode spin_mode = SpinMode::adaptive;
  // Net PnL of the earlier sessions (realized - fees, 1e-8); also posted as command 13.
  int64_t carried_pnl = 0;
  std::string state_file;  // [strategy] state_file
  std::string state_text;  // what it held; empty when it does not exist yet
  const InstrumentTable* instruments = nullptr;
  std::vector<FeeRates> fees;  // by instrument index
  const MarginTable* margins = nullptr;
  PoolPrimaries pools;
  // The venue indexes whose first reconcile must end before the engine sends any order.
  uint32_t must_reconcile = 0;
  const FxPlan* fx = nullptr;
  const UnderlyingLimits* underlyings = nullptr;
  // The engine's input rings in registration order (control first) and its wake word.
  std::vector<MsgRing*> input_rings;
  // Shared ring files registered after input_rings (a gateway's venues, in id order).
  std::vector<RingView*> input_views;
  std::atomic<uint32_t>* wake_word = nullptr;
  bool wake_shared = false;
  std::vector<RunnerVenue> venues;  // by venue index
  MsgRing* store_ring = nullptr;    // null: no store
  MsgRing* journal_ring = nullptr;  // null: no journal
  // The session's TSC mapping; never valid without an invariant TSC (then the clock is
  // clock_gettime).
  const TscCalibration* clock = nullptr;
  // The factory calls it once with the engine's transport before it returns: venue wake,
  // order rings, and with threading "single" the direct hand-off to the venue.
  std::function<void(LiveTransport&)> wire_transport;
  // The parameter block every instrument starts from: the binding's starting bytes with
  // the [strategy.params] values applied. Empty when the binding has no parameter table.
  std::vector<uint8_t> start_params;
};

using RunnerFactory = std::function<std::unique_ptr<IEngineRunner>(RunnerDeps&)>;

// The strategy as the host binds it.
struct StrategyBinding {
  std::string name;
  std::vector<std::string> params;  // declared parameter names, used without a param_table
  // The host's live parameter table (outlives the session); when set its rows are the
  // declared parameters, the [strategy.params] texts are checked and applied through its
  // accessors, and its parameter list goes into the journal header and the store.
  const ParamTable* param_table = nullptr;
  // The parameter block before any configured value: param_table's param_bytes long
  // (shorter is zero-filled), normally the head of the strategy's state record.
  std::vector<uint8_t> param_defaults;
  std::string meta;  // written unchanged into the journal header
  std::vector<MsgRing*> input_rings;
  RunnerFactory factory;
  // Called with the runner after the engine stopped.
  std::function<void(IEngineRunner&)> on_result;
  // Cleared by the host before the runner goes; the session calls it on every way out.
  std::function<void()> clear_notifier;
};

struct HostBinding {
  StrategyBinding strategy;
  std::function<std::string()> slow_tier_check;  // empty text: healthy
  // The instruments the strategy's slow channel holds; 0: no bound. The start adds no
  // instrument past it.
  uint32_t instrument_limit = 0;
};

struct LiveOptions {
  int64_t duration_ns = 0;  // 0 or less: until stopped
  bool dry_run = false;
  std::string record_raw;
  std::string journal;
  bool no_journal = false;
  std::string status;
  bool no_status = false;
  bool standby = false;
  bool takeover = false;
  bool clear_kill = false;
  std::string program = "quovix-live";
  std::string control_path;
  std::optional<HostBinding> host;
  // Move the process's other threads off the CPUs in [engine] cpu and net_cpus before the
  // session's own threads start (a host process shares the machine with the session).
  bool move_other_threads = false;
  std::string gateway_path;
};

// A source of parameter updates that posts into the engine's control ring. post copies
// one message (length in its first word) and wakes the engine; false when the ring is
// full.
class ParamUpdateSource {
 public:
  using Post = std::function<bool(const void* message)>;
  virtual ~ParamUpdateSource() = default;
  // Marked closed at shutdown, under the source's own mutex.
  virtual void close() = 0;
};
using ParamSourceFactory =
    std::function<std::unique_ptr<ParamUpdateSource>(const Config&, ParamUpdateSource::Post)>;

struct NativeStrategy {
  std::string name;
  std::vector<std::string> params;
  RunnerFactory factory;  // may be empty
  ParamSourceFactory param_source;
};

// The process-wide registry of strategies built into this binary; empty unless a build
// registers its own.
std::vector<NativeStrategy>& native_strategies();
void register_native_strategy(NativeStrategy entry);

// One live session from the first check to the last log line; its exit code.
int run_session(const Config& config, const LiveOptions& options);

}  // namespace quovix::live
