#pragma once
// Everything one live session builds, owned by run_session's frame from the first check
// to the last release. The start-up fills it in a fixed order and records what it
// started; the main loop, the shutdown and the release read and tear it down in reverse.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/config/settlement.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/live_transport.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/live/control_callbacks.hpp"
#include "quovix/live/control_params.hpp"
#include "quovix/live/control_plane.hpp"
#include "quovix/live/control_socket.hpp"
#include "quovix/live/engine_thread.hpp"
#include "quovix/live/fill_auditor.hpp"
#include "quovix/live/gateway_client.hpp"
#include "quovix/live/account_locks.hpp"
#include "quovix/live/instance_lock.hpp"
#include "quovix/live/kill_state.hpp"
#include "quovix/live/session_files.hpp"
#include "quovix/live/session_loop.hpp"
#include "quovix/live/session_previous.hpp"
#include "quovix/live/session_runner.hpp"
#include "quovix/live/session_signals.hpp"
#include "quovix/live/status_file.hpp"
#include "quovix/live/treasury_thread.hpp"
#include "quovix/live/venue_slot.hpp"
#include "quovix/store/reader.hpp"
#include "quovix/store/store_thread.hpp"
#include "quovix/store/journal_writer.hpp"

namespace quovix::live {

// Control command 13: the earlier sessions' net PnL (value at byte 72).
inline constexpr uint8_t kPnlCarryCommand = 13;

struct SessionFrame {
  SessionFrame(const Config& config, const LiveOptions& options);
  ~SessionFrame();
  SessionFrame(const SessionFrame&) = delete;
  SessionFrame& operator=(const SessionFrame&) = delete;

  // ---- Inputs. effective is the configuration with the account's fees (what the journal
  // and the store session record) and its relative paths resolved against the
  // configuration file's directory; everything else reads it too.
  const LiveOptions& options;
  Config effective;
  std::string program;  // options.program, "quovix-live" when empty
  std::string status_path;  // options.status, resolved like the configuration's paths
  bool dry_run = false;
  bool single = false;    // [engine] threading = "single"
  bool gateway = false;   // attached to a gateway: no venue slots of its own
  bool standby = false;   // started as a warm standby; active turns true at take-over
  bool active = true;     // holds the account
  bool on_kill_stay = false;

  // ---- Identity and paths.
  int64_t start_ns = 0;  // CLOCK_REALTIME when the engine settings were assembled
  uint16_t epoch = 0;
  std::string lock_path;
  std::string control_path;
  std::string kill_path;
  std::string journal_path;  // empty: no journal
  std::vector<std::string> venue_names;  // by venue index
  std::string strategy_name;
  std::vector<std::string> strategy_params;

  // ---- Strategy.
  RunnerFactory factory;
  bool notifier_cleared = false;  // the host's strategy notifier was cleared
  ParamSourceFactory param_source_factory;  // registry strategies only
  std::unique_ptr<ParamUpdateSource> param_source;

  // ---- Instance lock and kill state.
  InstanceLock lock;
  AccountLockPlan account_plan;  // the file's and the keys' locks, taken with the lock
  KillState kill;
  KillStatusView kill_status;
  KillReadContext kill_read;
  KillWriteContext kill_write;
  KillRecord kill_record;

  // ---- Venues.
  InstrumentTable instruments{};
  std::unique_ptr<InstrumentIndex> symbols;  // case-insensitive, for the venue parsers
  std::vector<venues::VenueKind> registry;
  SlotList slots;
  std::vector<FeeRates> fees;  // by instrument index
  std::optional<ResumePlan> plan;
  bool plan_read = false;  // read before the venues, for the instruments it adds

  // ---- Accounting and risk.
  RiskLimits limits;
  FxPlan fx{};
  UnderlyingLimits underlyings{};
  std::vector<std::string> underlying_names;
  MarginTable margins{};
  PoolPrimaries pools;

  // ---- Rings. The engine wake word is the session's own (no gateway here).
  std::atomic<uint32_t> wake_word{0};
  EngineWake engine_wake;
  std::unique_ptr<MsgRing> control_ring;
  RingWriter control_writer;
  std::unique_ptr<ControlPoster> poster;
  std::unique_ptr<MsgRing> treasury_ring;
  std::unique_ptr<MsgRing> store_ring;
  std::unique_ptr<MsgRing> journal_ring;
  std::vector<MsgRing*> input_rings;

  // ---- Store, journal, audit.
  std::unique_ptr<store::StoreThread> store;
  bool store_session_begun = false;
  std::string config_text;  // the effective configuration as TOML
  std::unique_ptr<JournalFileWriter> journal;
  bool journal_started = false;
  std::unique_ptr<store::Reader> audit_reader;
  std::unique_ptr<FillAuditor> auditor;

  // ---- Engine.
  RunnerDeps deps;
  std::unique_ptr<IEngineRunner> runner;
  LiveTransport* transport = nullptr;  // the engine's, when the factory wired it
  LiveTransport fallback_transport;    // single threading with a factory that did not
  Inline inline_state;
  std::thread engine;
  std::string strategy_state_text;
  StrategyStateContext strategy_state;

  // ---- Treasury.
  std::vector<TreasuryThread::Pool> treasury_pools;  // moved into treasury once built
  std::unique_ptr<TreasuryThread> treasury;
  bool treasury_started = false;

  // ---- Process.
  int latency_holder = -1;
  bool signals_installed = false;
  std::unique_ptr<ShutdownWatchdog> watchdog;

  // ---- Status file and control plane.
  StatusSnapshot status_record{};
  StatusMapping status_mapping;
  StatusPublication publication;
  std::vector<const venues::Venue*> venue_views;  // the publication's venue list
  std::atomic<uint32_t> stop_reason{0};
  // Over the host's parameter table; the plane's `param` and `params` use it.
  std::unique_ptr<ParamPublisher> param_publisher;
  SessionControl session_control;
  ControlPlane plane;
  ControlSocket control_socket;
  bool control_socket_available = false;  // false: WARN once, stop by signal only

  // ---- Main loop.
  WarmStandby warm;
  WarmContext warm_context;
  int64_t status_interval_s = 0;  // 0: never
  bool tsc_clock = false;         // the engine clock runs on the invariant TSC
  TscCalibrator tsc_calibrator;   // the main loop's, for TscClock::recalibrate
  TscCalibration tsc_published;   // what the engine clock and the venues read
  TscMapping tsc_mapping;         // the session's copy of the last mapping
  bool constant_tsc = false;
  int64_t run_start_ns = 0;       // CLOCK_MONOTONIC after the first publication
  LoopTiming loop_timing;         // pass and pause lengths
  int takeover_code = 0;          // the code chosen when a take-over failed
  int gateway_socket = -1;        // the attachment's socket; -1 without a gateway

  // ---- Gateway. The attachment's socket is handed to gateway_socket (the loop closes
  // it); the attachment keeps the rings, wake pages and eventfds until the release.
  std::unique_ptr<GatewayAttachment> gateway_attachment;
  std::array<RingWriter, kGatewayMaxVenues> gateway_orders;  // the engine's order writers
  std::vector<RingView*> input_views;  // the attachment's rings, after input_rings
};

// Start-up, steps 1 to 32. 0: the frame is ready for the main loop. Otherwise the exit
// code; what was built stays in the frame for release_session. kLockStopped: a stop
// signal ended the wait for the lock (the session ends with 0, nothing touched).
int start_session(SessionFrame& frame);

// The warm standby's take-over, run by the main loop once the lock is taken: 0 when the
// session now trades, else its exit code (3, 5, 6 or 8).
int prepare_session(SessionFrame& frame);

// The command 13 message: the earlier sessions' net PnL for the engine's max-loss base.
// False when the control ring is full.
bool post_pnl_carry(SessionFrame& frame);

// Clears the host strategy's notifier once; call it before the runner is destroyed.
void clear_strategy_notifier(SessionFrame& frame) noexcept;

// The main loop and the shutdown; the exit code. Releases the frame's resources. An
// exception out of the loop still gets the whole shutdown, and the code 5.
int run_main_loop(SessionFrame& frame);

// Everything the frame holds, released in reverse order of construction (threads told to
// stop and joined, files closed, the lock released), without the shutdown's log lines.
// Safe on a partly built frame and a second time.
void release_session(SessionFrame& frame) noexcept;

}  // namespace quovix::live
