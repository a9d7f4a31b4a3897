#include "host_session.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "quovix/config/config_error.hpp"
#include "quovix/config/log_level_text.hpp"
#include "quovix/core/asset_table.hpp"
#include "quovix/core/engine.hpp"
#include "quovix/core/engine_clock.hpp"
#include "quovix/core/live_transport.hpp"
#include "quovix/live/session_files.hpp"
#include "quovix/live/session_signals.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::py_live {

using HostEngine = Engine<HotStrategy, EngineClock, LiveTransport, RingFeed>;
using HostEngineRunner = EngineRunner<HostEngine, HotStrategy>;

// ---- Process flags: single bytes, one copy in the process.
namespace {
std::atomic<bool> g_session_running{false};
std::atomic<bool> g_forked_in_session{false};
}  // namespace

void check_can_run() {
  if (g_forked_in_session.load(std::memory_order_acquire)) {
    throw std::runtime_error(std::string(kForkedText));
  }
  if (g_session_running.load(std::memory_order_acquire)) {
    throw std::runtime_error(std::string(kRunningText));
  }
}

bool enter_session() noexcept {
  bool expected = false;
  return g_session_running.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void leave_session() noexcept { g_session_running.store(false, std::memory_order_release); }
bool session_running() noexcept { return g_session_running.load(std::memory_order_acquire); }
bool forked_in_session() noexcept { return g_forked_in_session.load(std::memory_order_acquire); }

void after_fork_in_child() noexcept {
  if (!g_session_running.load(std::memory_order_acquire)) return;
  g_forked_in_session.store(true, std::memory_order_release);
  // The parent's session handlers would act on a session this child does not have.
  live::restore_signal_handlers();
}

std::string_view hook_name(int32_t index) noexcept {
  static constexpr std::string_view kNames[kHotHooks] = {"on_book", "on_fill", "on_quoting",
                                                         "on_connection", "on_params"};
  if (index < 0) return "";
  if (index < static_cast<int32_t>(kHotHooks)) return kNames[index];
  return "?";
}

// ---- The runner factory.
namespace {

void install_fx(HostEngine& engine, const FxPlan& fx) noexcept {
  if (fx.count == 0) return;
  engine.portfolio().set_currencies(fx.count, std::span<const uint8_t>(fx.currency_of));
  for (uint8_t k = 0; k < fx.count && k < kMaxSettlementCurrencies; ++k) {
    const FxSource& s = fx.sources[k];
    if (s.instrument < 0) continue;
    engine.set_fx_source(static_cast<uint32_t>(s.instrument), static_cast<uint8_t>(k + 1),
                         s.inverted);
  }
}

FeeTable fee_table_of(const RunnerDeps& deps) {
  FeeTable fees{};
  if (!deps.fees.empty()) {
    fees.default_pair = {static_cast<int32_t>(deps.fees[0].maker),
                         static_cast<int32_t>(deps.fees[0].taker)};
  }
  for (std::size_t i = 0; i < deps.fees.size() && i < kAccountInstruments; ++i) {
    fees.set(static_cast<uint32_t>(i), {static_cast<int32_t>(deps.fees[i].maker),
                                        static_cast<int32_t>(deps.fees[i].taker)});
  }
  return fees;
}

}  // namespace

std::unique_ptr<IEngineRunner> build_runner(HostRunner& host, RunnerDeps& deps) {
  if (deps.instruments == nullptr || deps.wake_word == nullptr || host.program == nullptr) {
    return nullptr;
  }
  const InstrumentTable& table = *deps.instruments;
  auto strategy = std::make_unique<HotStrategy>();
  HotStrategy* s = strategy.get();
  auto engine =
      std::make_unique<HostEngine>(deps.engine, table, *s, EngineClock(deps.clock));
  HostEngine* e = engine.get();
  // From here the runner owns both; a throw below destroys them together.
  auto runner = std::make_unique<HostEngineRunner>(std::move(strategy), std::move(engine));
  // Client ids carry the session epoch, so no two sessions of one engine name reuse one.
  e->orders().reset(deps.session_epoch);

  RingFeed& feed = e->feed();
  for (MsgRing* ring : deps.input_rings) {
    if (ring == nullptr || !feed.add(*ring)) {
      throw std::invalid_argument("too many engine input rings");
    }
  }
  for (RingView* view : deps.input_views) {
    if (view == nullptr || !feed.add(*view)) {
      throw std::invalid_argument("too many engine input rings");
    }
  }
  feed.set_budget(deps.feed_budget_per_ring);
  feed.set_wake_word(deps.wake_word, deps.wake_shared);
  if (deps.wire_transport) deps.wire_transport(e->transport());
  e->refresh_replace_support();
  if (deps.journal_ring != nullptr) e->set_journal_ring(deps.journal_ring);
  if (deps.store_ring != nullptr) {
    e->set_store_ring(deps.store_ring, static_cast<uint64_t>(deps.session_start_ns));
  }
  e->set_pools(deps.pools);
  const MarginTable no_margins{};
  const FeeTable fees = fee_table_of(deps);
  const uint32_t unreconciled =
      build_asset_table(e->assets(), table, fees,
                        deps.margins != nullptr ? *deps.margins : no_margins, deps.pools,
                        deps.must_reconcile);
  // No order leaves before each venue's first reconcile of orders and executions.
  e->set_reconcile_masks(0, unreconciled);
  if (deps.underlyings != nullptr) e->set_underlyings(*deps.underlyings);
  if (deps.fx != nullptr) install_fx(*e, *deps.fx);

  if (!s->load(*host.program, table)) {
    throw std::invalid_argument(host.name + ": invalid hot program");
  }
  // The session's starting parameters replace the template's in every instrument's block;
  // each hook call copies its block over the head of the state record.
  if (!deps.start_params.empty()) {
    if (deps.start_params.size() != s->param_bytes()) {
      throw std::invalid_argument(host.name + ": the starting parameters are " +
                                  std::to_string(deps.start_params.size()) +
                                  " bytes, the hot program's parameter block " +
                                  std::to_string(s->param_bytes()));
    }
    for (uint32_t i = 0; i < s->instrument_count(); ++i) {
      std::memcpy(s->param_block(i), deps.start_params.data(), deps.start_params.size());
    }
  }
  if (host.slow) {
    if (host.channel == nullptr || host.channel->instruments() < s->instrument_count()) {
      throw std::invalid_argument("the slow channel is smaller than the instrument table");
    }
    s->set_slow_channel(host.channel.get());
  }
  // Last: nothing below can fail, so a notifier never outlives a runner that was dropped.
  if (host.channel != nullptr) {
    host.channel->set_notifier([&feed] { feed.wake(); });
  }
  host.strategy = s;
  return runner;
}

void collect_hook_result(HostRunner& host, HookResult& out) noexcept {
  if (host.channel != nullptr) {
    try {
      host.channel->set_notifier({});
    } catch (...) {
      // An empty callback does not allocate.
    }
  }
  if (host.strategy == nullptr) return;
  out.calls = host.strategy->hook_calls();
  out.error = host.strategy->failure();
  out.failed = out.error.status != 0;
}

void probe_hooks(HotStrategy& loaded, const InstrumentTable& table) {
  const uint64_t size = loaded.record_size();
  if (size == 0 || table.count == 0 || loaded.instrument_count() == 0) return;
  const Instrument& first = table.instruments[0];
  std::vector<uint8_t> scratch(size);
  auto view = std::make_unique<BookView>();
  std::memset(view.get(), 0, sizeof(BookView));
  auto ctx = std::make_unique<HotContext>();
  const HotSpec& p = loaded.program();
  auto call = [&](uint64_t entry) {
    std::memset(ctx.get(), 0, sizeof(HotContext));
    ctx->tick = static_cast<double>(first.tick) / 1e8;
    ctx->lot = static_cast<double>(first.lot) / 1e8;
    ctx->min_qty = static_cast<double>(first.min_qty) / 1e8;
    ctx->tick_fixed = first.tick;
    ctx->lot_fixed = first.lot;
    ctx->min_qty_fixed = first.min_qty;
    std::memcpy(scratch.data(), p.record.data(), size);
    (void)reinterpret_cast<HotHookFn>(entry)(scratch.data(), ctx.get(), view.get());
  };
  for (uint32_t h = 0; h < kHotHooks; ++h) {
    if (p.hooks[h] != 0) call(p.hooks[h]);
  }
  for (uint64_t t = 0; t < p.timer_count && t < kHotTimers; ++t) {
    if (p.timers[t].entry != 0) call(p.timers[t].entry);
  }
}

// ---- The session.
namespace {

// Steps before the session: the configuration, the checks against the strategy and the
// probe. 0 or the exit code.
int load_and_check(HostSessionRequest& r, Config& config, InstrumentTable& table) {
  bool loaded = true;
  try {
    ConfigLoadOptions o;
    o.allow_inline_secrets = r.allow_inline_secrets;
    config = load_config_file(r.path, o);
    table = build_instrument_table(config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quovix: %s\n", e.what());
    loaded = false;
  }
  config.strategy.name = r.name;
  config.strategy.params = r.params;
  if (r.max_param_age_ms >= 0) config.strategy.max_param_age_ms = r.max_param_age_ms;
  if (!loaded) return live::exit_code::kSetup;
  if (r.channel->instruments() < table.count) {
    std::fputs("quovix: the slow channel is smaller than the instrument table\n", stderr);
    return live::exit_code::kSetup;
  }
  if (!config.resolve_venue_secrets(r.options.dry_run)) return live::exit_code::kUsage;
  auto check = std::make_unique<HotStrategy>();
  if (!check->load(r.program, table)) {
    std::fprintf(stderr, "quovix: %s: invalid hot program\n", r.name.c_str());
    return live::exit_code::kSetup;
  }
  probe_hooks(*check, table);
  return 0;
}

// A missing directory right under an existing one is made, as the session makes its
// journal directory; a deeper missing tree is more likely a mistyped path, which the open
// then reports.
void make_log_directory(const std::string& log_path) {
  const std::filesystem::path dir = std::filesystem::path(log_path).parent_path();
  if (dir.empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(dir, ec) || ec) return;
  const std::filesystem::path above = dir.parent_path();
  if (!above.empty() && !std::filesystem::is_directory(above, ec)) return;
  std::string error;
  (void)live::make_directories(dir.string(), error);  // a failure shows in the open
}

int run_session_branch(HostSessionRequest& r, const Config& config) {
  if (!r.options.dry_run) return live::run_session(config, r.options);
  if (r.options.standby || r.options.takeover) {
    std::fprintf(stderr,
                 "%s: --standby and --takeover hand a keyed session over; not with --dry-run\n",
                 r.options.program.c_str());
    return live::exit_code::kUsage;
  }
  QUOVIX_LOG_INFO(
      "dry run: runs as engine {}-dryrun and starts flat; no store, kill ledger, strategy "
      "state file or instance lock",
      config.engine.name);
  Config copy = config;
  copy.engine.name += "-dryrun";
  copy.engine.restore_position = false;
  copy.engine.instance_lock = false;
  copy.engine.lock_file.clear();
  copy.strategy.state_file.clear();
  copy.storage.values["backend"] = "none";
  return live::run_session(copy, r.options);
}

}  // namespace

HostSessionOutcome run_host_session(HostSessionRequest& r) noexcept {
  HostSessionOutcome out;
  HostRunner host;
  std::FILE* log_file = nullptr;
  bool logger_started = false;
  try {
    Config config;
    InstrumentTable table;
    out.exit_code = load_and_check(r, config, table);
    if (out.exit_code == 0) {
      const std::string& log_path = !r.log.empty() ? r.log : config.logging.file;
      if (!log_path.empty()) {
        make_log_directory(log_path);
        log_file = std::fopen(log_path.c_str(), "a");
        if (log_file == nullptr) {
          std::fprintf(stderr, "quovix: cannot open log file %s\n", log_path.c_str());
          out.exit_code = live::exit_code::kUsage;
        }
      }
    }
    if (out.exit_code == 0) {
      log_threshold.store(parse_log_level(config.logging.level), std::memory_order_relaxed);
      Logger& logger = Logger::instance();
      if (!logger.running()) {
        logger.start(log_file, parse_log_level(config.logging.mirror_level));
        logger_started = true;
      }
      for (const std::string& w : config.warnings) QUOVIX_LOG_WARN("config: {}", w);

      host.program = &r.program;
      host.name = r.name;
      host.slow = r.slow;
      host.channel = r.channel;
      live::HostBinding binding;
      binding.strategy.name = r.name;
      if (r.table != nullptr) {
        for (const ParamDescriptor& d : r.table->descriptors()) {
          binding.strategy.params.push_back(d.name);
        }
        binding.strategy.param_table = r.table.get();
        // The template's head holds the strategy's own starting values (load checked that
        // the record covers the parameter bytes).
        const std::size_t head = static_cast<std::size_t>(
            std::min<uint64_t>(r.program.param_bytes, r.program.record.size()));
        binding.strategy.param_defaults.assign(r.program.record.begin(),
                                               r.program.record.begin() +
                                                   static_cast<std::ptrdiff_t>(head));
      }
      binding.strategy.meta = r.meta;
      binding.strategy.input_rings.push_back(&r.channel->param_ring());
      binding.strategy.factory = [&host](RunnerDeps& deps) { return build_runner(host, deps); };
      binding.strategy.on_result = [&host, &out](IEngineRunner&) {
        collect_hook_result(host, out.hooks);
      };
      std::shared_ptr<SlowChannel> channel = r.channel;
      binding.strategy.clear_notifier = [channel] { channel->set_notifier({}); };
      if (r.slow) {
        binding.slow_tier_check = live::slow_tier_watchdog(r.channel, r.slow_tid);
        binding.instrument_limit = static_cast<uint32_t>(r.channel->instruments());
      }
      r.options.program = "quovix";
      r.options.move_other_threads = true;
      r.options.host = std::move(binding);
      try {
        out.exit_code = run_session_branch(r, config);
      } catch (const std::exception& e) {
        QUOVIX_LOG_ERROR("quovix-live: fatal: {}", e.what());
        out.exit_code = live::exit_code::kFailed;
      }
    }
  } catch (const std::exception& e) {
    // Set-up of this function itself (allocation, the logger's thread).
    std::fprintf(stderr, "quovix: %s\n", e.what());
    if (out.exit_code == 0) out.exit_code = live::exit_code::kFailed;
  }
  if (logger_started) Logger::instance().stop();
  r.options.host.reset();
  if (log_file != nullptr) std::fclose(log_file);
  if (r.channel != nullptr) {
    // The engine is gone: no publish may reach its wake word, and none counts any more.
    r.channel->set_notifier({});
    r.channel->close();
  }
  return out;
}

}  // namespace quovix::py_live
