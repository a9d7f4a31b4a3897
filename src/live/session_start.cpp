// The session's start-up: checks, the account-side preparation of an ordinary start,
// venues, rings, the engine runner and the threads, in the fixed order the shutdown
// reverses. Every failure returns its exit code at once; release_session frees what the
// frame holds.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "quovix/config/config_error.hpp"
#include "quovix/config/config_toml.hpp"
#include "quovix/config/treasury_settings.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/errno_text.hpp"
#include "quovix/core/fnv1a.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/param_table.hpp"
#include "quovix/core/text.hpp"
#include "quovix/core/treasury.hpp"
#include "quovix/live/control_message.hpp"
#include "quovix/live/fill_audit_setup.hpp"
#include "quovix/live/gateway_client.hpp"
#include "quovix/live/placement_startup.hpp"
#include "quovix/live/restored_positions.hpp"
#include "quovix/live/session_frame.hpp"
#include "quovix/live/session_kinds.hpp"
#include "quovix/live/session_signals.hpp"
#include "quovix/live/side_threads.hpp"
#include "quovix/live/status_text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/store/store_session.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::live {
namespace {

int64_t start_wall_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t start_mono_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Rates in bps as hundredths of a basis point, half away from zero.
int64_t hundredths_of_bps(double bps) noexcept { return std::llround(bps * 100.0); }

std::size_t ring_capacity_at_least(uint64_t configured) noexcept {
  const uint64_t least = configured < 65536 ? 65536 : configured;
  return static_cast<std::size_t>(std::bit_ceil(least));
}

std::string session_dir(const EngineConfig& engine) {
  return engine.journal_dir.empty() ? std::string(".") : engine.journal_dir;
}

const venues::VenueKind* kind_of(const SessionFrame& f, std::size_t venue) {
  if (venue >= f.effective.venues.size()) return nullptr;
  return venues::find_venue_kind(f.registry, f.effective.venues[venue].kind);
}

bool kind_replays(const SessionFrame& f, std::size_t venue) {
  const venues::VenueKind* row = kind_of(f, venue);
  return row != nullptr && row->has(venues::kCapStandbyHold);
}

// The venues that must reconcile their orders and executions before the engine sends any
// order: own private venues whose kind replays executions, outside a dry run.
uint32_t must_reconcile_mask(const SessionFrame& f) {
  if (f.dry_run || f.gateway) return 0;
  uint32_t mask = 0;
  for (std::size_t i = 0; i < f.slots.size() && i < 32 && i < f.effective.venues.size(); ++i) {
    if (!f.effective.venues[i].public_only && kind_replays(f, i)) mask |= uint32_t{1} << i;
  }
  return mask;
}

const ParamTable* host_param_table(const SessionFrame& f) noexcept {
  return f.options.host.has_value() ? f.options.host->strategy.param_table : nullptr;
}

// The block every instrument starts from: the binding's bytes, then each configured value
// through its parameter's set accessor, so a value the strategy would refuse from the
// control socket is refused here too, before anything is opened.
int start_parameters(SessionFrame& f) {
  const ParamTable* table = host_param_table(f);
  if (table == nullptr) return 0;
  std::vector<uint8_t>& block = f.deps.start_params;
  block = f.options.host->strategy.param_defaults;
  block.resize(static_cast<std::size_t>(table->param_bytes()), 0);
  const ParamAccess access = table->access(block.data());
  for (const auto& [key, text] : f.effective.strategy.params) {
    const int32_t i = table->find(key);
    if (i < 0) continue;  // refused above
    if (const std::optional<std::string> error =
            table->row(static_cast<uint32_t>(i)).set(access, text)) {
      std::fprintf(stderr, "%s: %s: parameter '%s': %s\n", f.program.c_str(),
                   f.strategy_name.c_str(), key.c_str(), error->c_str());
      return exit_code::kSetup;
    }
  }
  return 0;
}

// Step 2: the host's binding, or the registry entry of [strategy] name.
int resolve_strategy(SessionFrame& f) {
  const char* prog = f.program.c_str();
  if (f.options.host.has_value()) {
    const StrategyBinding& b = f.options.host->strategy;
    f.strategy_name = b.name;
    f.strategy_params = b.params;
    if (b.param_table != nullptr) {
      f.strategy_params.clear();
      for (uint32_t i = 0; i < b.param_table->row_count(); ++i) {
        const char* n = b.param_table->row(i).name;
        f.strategy_params.emplace_back(n != nullptr ? n : "");
      }
    }
    if (!b.factory) {
      std::fprintf(stderr, "%s: the strategy '%s' has no runner factory\n", prog, b.name.c_str());
      return exit_code::kSetup;
    }
    f.factory = b.factory;
  } else {
    const std::string& name = f.effective.strategy.name;
    const NativeStrategy* found = nullptr;
    for (const NativeStrategy& s : native_strategies()) {
      if (s.name == name && s.factory) {
        found = &s;
        break;
      }
    }
    if (found == nullptr) {
      std::string text = f.program + ": unknown strategy '" + name + "' (available:";
      for (const NativeStrategy& s : native_strategies()) {
        if (s.factory) text += " " + s.name;
      }
      text += ")\n";
      std::fputs(text.c_str(), stderr);
      return exit_code::kSetup;
    }
    f.strategy_name = found->name;
    f.strategy_params = found->params;
    f.factory = found->factory;
    f.param_source_factory = found->param_source;
  }
  for (const auto& [key, value] : f.effective.strategy.params) {
    (void)value;
    if (std::find(f.strategy_params.begin(), f.strategy_params.end(), key) ==
        f.strategy_params.end()) {
      std::fprintf(stderr, "%s: %s: unknown parameter '%s' (see --list-strategies)\n", prog,
                   f.strategy_name.c_str(), key.c_str());
      return exit_code::kSetup;
    }
  }
  return start_parameters(f);
}

LockWaitContext lock_wait_context(SessionFrame& f) {
  LockWaitContext c;
  c.lock = &f.lock;
  c.path = f.lock_path;
  c.program = f.program;
  c.standby = f.options.standby;
  c.takeover = f.options.takeover;
  c.control_path = f.control_path;
  c.handoff_timeout_ms = f.effective.engine.handoff_timeout_ms;
  return c;
}

// Takes the lock, waiting cold for a standby; kLockStopped when a stop signal ended the
// wait. A wait must end on SIGINT/SIGTERM, so the session's handlers go in first (step 24
// then keeps them).
int wait_for_lock(SessionFrame& f) {
  LockWaitContext c = lock_wait_context(f);
  c.install_signals = false;
  if ((c.standby || c.takeover) && !f.signals_installed) {
    install_signal_handlers();
    f.signals_installed = true;
  }
  return take_instance_lock(c);
}

// The file's and the keys' locks, once the instance lock is held. A take-over's holder lets
// go of them just before its instance lock, so a standby gives them a moment.
int take_held_locks(SessionFrame& f) {
  if (f.dry_run || f.lock.descriptor < 0) return 0;
  const bool handed = f.options.standby || f.options.takeover;
  return take_account_locks(f.lock, f.account_plan, f.program, handed ? 5000 : 0, stderr);
}

int read_kill(SessionFrame& f, bool apply_clear) {
  f.kill_read.dry_run = f.dry_run;
  f.kill_read.clear_kill = f.options.clear_kill;
  f.kill_read.path = f.kill_path;
  f.kill_read.program = f.program;
  f.kill_read.state = &f.kill;
  return read_kill_state(f.kill_read, apply_clear);
}

// Step 7: the account's fees against the configured ones.
int fetch_account_fees(SessionFrame& f) {
  for (auto& slot : f.slots) {
    venues::Venue& v = *slot->venue;
    auto got = v.fetch_fees(f.instruments);
    if (!got.ok) {
      std::fprintf(stderr, "%s: %s\n", f.program.c_str(), got.error.c_str());
      return exit_code::kVenue;
    }
    for (const venues::FeeRow& row : got.value) {
      if (row.instrument >= f.instruments.count || row.instrument >= f.fees.size()) continue;
      const Instrument& ins = f.instruments.instruments[row.instrument];
      FeeRates& have = f.fees[row.instrument];
      if (have.maker == row.maker && have.taker == row.taker) {
        QUOVIX_LOG_INFO("{}: {} account fees maker {} bps, taker {} bps, as configured", v.name(),
                        ins.symbol_view(), row.maker / 100.0, row.taker / 100.0);
        continue;
      }
      QUOVIX_LOG_WARN(
          "{}: {} account fees maker {} bps, taker {} bps; configured {} / {} bps: using the "
          "account's",
          v.name(), ins.symbol_view(), row.maker / 100.0, row.taker / 100.0, have.maker / 100.0,
          have.taker / 100.0);
      have.maker = row.maker;
      have.taker = row.taker;
      // The effective configuration carries the account's rates as the instrument's own.
      for (InstrumentConfig& ic : f.effective.instruments) {
        if (ic.symbol == ins.symbol_view() && ins.venue < f.effective.venues.size() &&
            ic.venue == f.effective.venues[ins.venue].name) {
          ic.maker_bps = row.maker / 100.0;
          ic.taker_bps = row.taker / 100.0;
        }
      }
    }
  }
  return 0;
}

// Step 8 without a gateway: warm standby, or a cold wait, or the lock at once.
int standby_start(SessionFrame& f) {
  std::string error;
  const uint8_t got = lock_file(f.lock, f.lock_path, error);
  if (got == 2) {
    std::fprintf(stderr, "%s: %s\n", f.program.c_str(), error.c_str());
    return exit_code::kSetup;
  }
  bool cold = got == 0;
  if (got == 1) {
    std::vector<StandbyVenue> venues;
    for (std::size_t i = 0; i < f.slots.size(); ++i) {
      venues.push_back(
          {f.slots[i]->venue.get(), f.effective.venues[i].public_only, kind_replays(f, i)});
    }
    // decide_warm_standby says why a standby goes cold; once is enough.
    if (decide_warm_standby(f.single, f.dry_run, venues)) {
      f.standby = true;
      f.active = false;
      return read_kill(f, false);
    }
    cold = true;
  }
  if (cold) {
    const int rc = got == 0 ? 0 : wait_for_lock(f);
    if (rc != 0) return rc;
    if (const int held = take_held_locks(f); held != 0) return held;
    const int k = read_kill(f, true);
    if (k != 0) return k;
    ++f.kill.sessions;
  }
  return 0;
}

// Step 9: risk limits, the settlement currencies and the underlying limits.
int resolve_accounting(SessionFrame& f) {
  const char* prog = f.program.c_str();
  f.limits = f.effective.risk_limits();
  const bool money_limits = !f.effective.risk.max_loss.empty() ||
                            !f.effective.risk.max_gross_notional.empty() ||
                            !f.effective.risk.max_net_notional.empty();
  const std::string& currency = f.effective.accounting.reporting_currency;
  if (!currency.empty()) {
    FxPlanResult fx =
        resolve_fx_sources(f.instruments, f.effective.accounting, f.venue_names, false);
    if (!fx.ok()) {
      if (money_limits) {
        std::fprintf(stderr,
                     "%s: [accounting]: %s. [risk] max_loss, max_gross_notional and "
                     "max_net_notional are in %s.\n",
                     prog, fx.error.c_str(), currency.c_str());
        return exit_code::kSetup;
      }
      QUOVIX_LOG_WARN("[accounting]: {}; the PnL totals are not converted", fx.error);
    } else {
      f.fx = fx.plan;
      for (uint8_t k = 1; k < f.fx.count; ++k) {
        const FxSource& s = f.fx.sources[k];
        if (s.instrument < 0 || static_cast<uint32_t>(s.instrument) >= f.instruments.count) {
          QUOVIX_LOG_WARN("accounting: {} has no source; its PnL is not in the {} totals",
                          f.fx.currencies[k].view(), currency);
          continue;
        }
        const Instrument& ins = f.instruments.instruments[s.instrument];
        const std::string_view venue =
            ins.venue < f.venue_names.size() ? std::string_view(f.venue_names[ins.venue]) : "?";
        QUOVIX_LOG_INFO("accounting: {} converts to {} at the mid of {}:{}{}",
                        f.fx.currencies[k].view(), currency, venue, ins.symbol_view(),
                        s.inverted ? " (inverted)" : "");
      }
    }
  } else {
    const Instrument* first = nullptr;
    for (uint32_t i = 0; i < f.instruments.count; ++i) {
      const Instrument& ins = f.instruments.instruments[i];
      if ((ins.flags & kInstrumentEnabled) == 0) continue;
      if (first == nullptr) {
        first = &ins;
        continue;
      }
      if (ins.settlement_currency() == first->settlement_currency()) continue;
      const std::string a(first->symbol_view());
      const std::string ac(first->settlement_currency().empty() ? "?"
                                                                : first->settlement_currency());
      const std::string b(ins.symbol_view());
      const std::string bc(ins.settlement_currency().empty() ? "?" : ins.settlement_currency());
      if (!f.effective.risk.max_loss.empty()) {
        std::fprintf(
            stderr,
            "%s: instruments settle in different currencies (%s in %s, %s in %s) and [risk] "
            "max_loss is one number in one currency. Add\n\n  [accounting]\n  "
            "reporting_currency = \"%s\"\n\n  [accounting.fx]\n  %s = \"<venue>:<symbol>\"\n\n"
            "where <symbol> is an [[instruments]] entry whose mid prices %s in %s (or %s in %s; "
            "enabled = false if it is not traded), one line per settlement currency other than "
            "%s; or run one session per settlement currency; or unset [risk] max_loss.\n",
            prog, a.c_str(), ac.c_str(), b.c_str(), bc.c_str(), ac.c_str(), bc.c_str(), bc.c_str(),
            ac.c_str(), ac.c_str(), bc.c_str(), ac.c_str());
        return exit_code::kSetup;
      }
      QUOVIX_LOG_WARN(
          "instruments settle in different currencies ({} in {}, {} in {}): the PnL totals in "
          "the logs and the status file add unrelated numbers ([accounting] converts them)",
          a, ac, b, bc);
      break;
    }
  }
  UnderlyingLimitsResult u =
      resolve_underlying_limits(f.instruments, f.effective.risk.underlying, "risk.underlying");
  if (!u.ok()) {
    std::fprintf(stderr, "%s: %s\n", prog, u.error.c_str());
    return exit_code::kSetup;
  }
  f.underlyings = u.limits;
  for (uint8_t k = 0; k < f.underlyings.count; ++k) {
    f.underlying_names.emplace_back(f.underlyings.names[k].view());
    std::string over;
    for (uint16_t j = f.underlyings.first[k]; j < f.underlyings.first[k + 1]; ++j) {
      const int32_t id = f.underlyings.instruments[j];
      if (id < 0 || static_cast<uint32_t>(id) >= f.instruments.count) continue;
      const Instrument& ins = f.instruments.instruments[id];
      if (!over.empty()) over += ' ';
      over += ins.symbol_view();
      if (ins.inverse()) over += " (inverse)";
    }
    QUOVIX_LOG_INFO("risk: underlying {} max_net={} over {}", f.underlyings.names[k].view(),
                    f.underlyings.max_net[k], over);
  }
  return 0;
}

// Step 11: with an invariant TSC the engine clock is calibrated and published; else it
// stays on clock_gettime.
void start_clock(SessionFrame& f) {
  const TscMode mode = TscClock::process_mode();
  f.constant_tsc = mode != TscMode::none;
  f.tsc_clock = false;
  if (mode != TscMode::invariant) return;
  TscCalibrator& cal = f.tsc_calibrator;
  cal.tick_source = &TscClock::tsc_serialising_source;
  cal.wall_source = &TscClock::realtime_source;
  cal.raw_source = &TscClock::raw_source;
  if (!TscClock::calibrate(cal, mode) || !cal.valid) return;
  f.tsc_mapping = cal.mapping();
  f.tsc_published.publish(f.tsc_mapping);
  f.tsc_clock = true;
}

int register_input(SessionFrame& f, MsgRing* ring) {
  if (f.input_rings.size() + f.input_views.size() >= kMaxInputRings) {
    std::fprintf(stderr, "%s: too many engine input rings\n", f.program.c_str());
    return exit_code::kSetup;
  }
  f.input_rings.push_back(ring);
  return 0;
}

int register_input_view(SessionFrame& f, RingView* view) {
  if (f.input_rings.size() + f.input_views.size() >= kMaxInputRings) {
    std::fprintf(stderr, "%s: too many engine input rings\n", f.program.c_str());
    return exit_code::kSetup;
  }
  f.input_views.push_back(view);
  return 0;
}

bool same_symbol(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// An enabled [[instruments]] entry names (venue, symbol): this strategy trades it.
bool claimed_here(const Config& config, std::string_view venue, std::string_view symbol) {
  for (const InstrumentConfig& ic : config.instruments) {
    if (ic.enabled && ic.venue == venue && same_symbol(ic.symbol, symbol)) return true;
  }
  return false;
}

// The claims of the attach request: what this strategy trades and what it resumes.
AttachClaims gateway_claims(const SessionFrame& f) {
  const Config& c = f.effective;
  AttachClaims claims;
  claims.engine = c.engine.name;
  for (const InstrumentConfig& ic : c.instruments) {
    if (ic.enabled) claims.instruments.push_back({ic.venue, ic.symbol});
  }
  claims.adaptive = c.spin_mode() == SpinMode::adaptive;
  if (!f.plan.has_value() || !f.plan->found) return claims;
  const ResumePlan& plan = *f.plan;
  if (c.engine.restore_position) {
    std::vector<std::string> traded;
    for (const auto& in : claims.instruments) {
      if (std::find(traded.begin(), traded.end(), in.venue) == traded.end()) {
        traded.push_back(in.venue);
      }
    }
    for (const std::string& name : traded) {
      uint8_t index = 255;
      for (std::size_t i = 0; i < c.venues.size() && i < 255; ++i) {
        if (c.venues[i].name == name) index = static_cast<uint8_t>(i);
      }
      ReplayStart w = replay_window(plan, name, index, nullptr);
      claims.venues.push_back({name, w.start_ms, std::move(w.exec_ids)});
    }
    for (const store::RestoredPosition& p : plan.restored_positions) {
      if (!claimed_here(c, p.venue_name, p.symbol)) continue;
      claims.positions.push_back({p.venue_name, p.symbol, p.qty, p.avg_px});
    }
  }
  claims.past_epochs = plan.epochs;
  for (const store::VenueOpenOrder& o : plan.venue_open_orders) {
    if (claims.past_orders.size() >= 256) break;
    if (o.venue_order_id.empty()) continue;
    const ParsedClientOrderId id = parse_client_order_id(o.cl_ord_id);
    if (!id.ok) continue;
    claims.past_orders.push_back({o.venue_name, o.symbol, o.venue_order_id, id.id.get()});
  }
  return claims;
}

// The instruments of the orders earlier sessions left open on a venue whose listing and
// replay take an instrument it does not trade, added to the table as not traded.
// Two engines on one key never trade one instrument, and an added one would book and cancel
// the other's orders on it: each takes its key's lock as a traded one does, and one that
// another engine holds is not added. The symbols refused, upper case.
std::vector<std::string> lock_settle_instruments(SessionFrame& f) {
  std::vector<std::string> refused;
  if (f.lock.descriptor < 0) return refused;
  const AccountLockPlan full = account_lock_plan(f.effective, f.instruments, true);
  std::FILE* quiet = std::fopen("/dev/null", "w");  // the WARN below says it in short
  for (const AccountKey& key : full.keys) {
    const AccountKey* had = nullptr;
    for (const AccountKey& k : f.account_plan.keys) {
      if (k.kind == key.kind && k.fingerprint == key.fingerprint) had = &k;
    }
    for (const std::string& symbol : key.symbols) {
      if (had != nullptr &&
          std::binary_search(had->symbols.begin(), had->symbols.end(), symbol)) {
        continue;
      }
      AccountLockPlan one;
      one.state_dir = full.state_dir;
      one.config_path = full.config_path;
      one.keys = {AccountKey{key.venue, key.kind, key.fingerprint, {symbol}}};
      if (take_account_locks(f.lock, one, f.program, 0, quiet != nullptr ? quiet : stderr) == 0) {
        continue;
      }
      const LockHolder holder =
          read_lock_holder(key_instrument_lock_path(full.state_dir, key, symbol));
      QUOVIX_LOG_WARN(
          "{}: {} is not added: process {} holds its lock on this key; the orders earlier "
          "sessions left open on it stay open",
          key.venue, symbol, holder.pid);
      refused.push_back(symbol);
    }
  }
  if (quiet != nullptr) std::fclose(quiet);
  return refused;
}

void add_settle_instruments(SessionFrame& f) {
  if (!f.plan.has_value()) return;
  // A pool's member trades its primary's instruments: not one of its own. A host's slow
  // channel holds a fixed number of instruments.
  const PoolPrimaries pools = f.effective.pool_primaries();
  const uint32_t limit = f.options.host.has_value() ? f.options.host->instrument_limit : 0;
  std::vector<InstrumentConfig> extra = settle_instruments(
      *f.plan, f.effective,
      [&f, &pools](std::size_t venue) {
        const venues::VenueKind* row = kind_of(f, venue);
        const bool member =
            venue < 8 && pools.primary[venue] != 255 && pools.primary[venue] != venue;
        return row != nullptr && row->has(venues::kCapSettlesUntraded) && !member;
      },
      limit != 0 ? limit : kMaxInstruments);
  if (extra.empty()) return;
  const std::size_t configured = f.effective.instruments.size();
  f.effective.instruments.insert(f.effective.instruments.end(), extra.begin(), extra.end());
  try {
    f.instruments = build_instrument_table(f.effective);
  } catch (const std::exception& e) {
    // What the store holds of them is not a table entry: their orders stay open, and the
    // session trades what it was given.
    QUOVIX_LOG_WARN("the instruments of orders earlier sessions left open are not added: {}",
                    e.what());
    f.effective.instruments.resize(configured);
    f.instruments = build_instrument_table(f.effective);
    return;
  }
  const std::vector<std::string> refused = lock_settle_instruments(f);
  if (!refused.empty()) {
    // By symbol on every venue: one another engine trades stays open wherever it is.
    std::erase_if(f.effective.instruments, [&refused](const InstrumentConfig& ic) {
      return ic.settle_only &&
             std::any_of(refused.begin(), refused.end(),
                         [&ic](const std::string& s) { return iequals(ic.symbol, s); });
    });
    f.instruments = build_instrument_table(f.effective);
  }
  for (std::size_t i = configured; i < f.effective.instruments.size(); ++i) {
    const InstrumentConfig& ic = f.effective.instruments[i];
    QUOVIX_LOG_INFO(
        "{}: {} is added, not traded, so that the orders earlier sessions left open on it are "
        "listed and replayed",
        ic.venue, ic.symbol);
  }
  f.account_plan = account_lock_plan(f.effective, f.instruments, true);
}

// Settle-only instruments their venue does not list are dropped before anything else is
// built from the table; their orders stay open, named by the store's close. They follow
// every configured instrument, so no configured one changes its index; each kept one
// keeps what its venue's reference data set.
void drop_unlisted_instruments(SessionFrame& f) {
  std::vector<std::pair<uint8_t, std::string>> gone;
  for (uint32_t i = 0; i < f.instruments.count; ++i) {
    const Instrument& ins = f.instruments.instruments[i];
    if ((ins.flags & kInstrumentUnlisted) == 0) continue;
    const std::string_view venue = ins.venue < f.effective.venues.size()
                                       ? std::string_view(f.effective.venues[ins.venue].name)
                                       : std::string_view("?");
    QUOVIX_LOG_WARN(
        "{}: {} could not be listed: the orders earlier sessions left open on it stay open",
        venue, ins.symbol_view());
    gone.emplace_back(ins.venue, std::string(ins.symbol_view()));
  }
  if (gone.empty()) return;
  std::erase_if(f.effective.instruments, [&](const InstrumentConfig& ic) {
    const int32_t v = f.effective.venue_index(ic.venue);
    return ic.settle_only &&
           std::any_of(gone.begin(), gone.end(), [&](const auto& g) {
             return int32_t{g.first} == v && g.second == ic.symbol;
           });
  });
  const auto old = std::make_unique<InstrumentTable>(f.instruments);
  // The entries left were each built once already.
  f.instruments = build_instrument_table(f.effective);
  for (uint32_t i = 0; i < f.instruments.count; ++i) {
    Instrument& ins = f.instruments.instruments[i];
    for (uint32_t j = 0; j < old->count; ++j) {
      const Instrument& was = old->instruments[j];
      if (was.venue == ins.venue && was.symbol_view() == ins.symbol_view()) {
        ins = was;
        ins.id = i;
        break;
      }
    }
  }
}

// Steps 5 and 6 with a gateway: the attach, the gateway's instruments and epoch.
int attach_to_gateway(SessionFrame& f) {
  const char* prog = f.program.c_str();
  if (f.single) {
    std::fprintf(stderr,
                 "%s: [engine] threading = \"single\" runs the venue in this process; it "
                 "cannot attach to a gateway\n",
                 prog);
    return exit_code::kSetup;
  }
  report_previous_session(f.effective, f.plan);
  const AttachClaims claims = gateway_claims(f);
  if (claims.instruments.empty()) {
    std::fprintf(stderr,
                 "%s: no enabled [[instruments]]: a strategy attached to a gateway names the "
                 "instruments it trades there\n",
                 prog);
    return exit_code::kSetup;
  }
  std::string error;
  f.gateway_attachment = attach_gateway(f.options.gateway_path, claims, error);
  if (f.gateway_attachment == nullptr) {
    std::fprintf(stderr, "%s: gateway %s: %s\n", prog, f.options.gateway_path.c_str(),
                 error.c_str());
    return exit_code::kVenue;
  }
  GatewayAttachment& a = *f.gateway_attachment;
  // The loop watches and closes the socket; the attachment keeps the rest.
  f.gateway_socket = a.socket;
  a.socket = -1;
  f.instruments = a.instruments;
  if (f.instruments.count == 0) {
    std::fprintf(stderr, "%s: the gateway has no instruments\n", prog);
    return exit_code::kSetup;
  }
  f.epoch = a.session_epoch;
  for (const GatewayVenue& v : a.venues) f.venue_names.push_back(v.name);
  uint32_t traded = 0;
  for (uint32_t i = 0; i < f.instruments.count; ++i) {
    const Instrument& ins = f.instruments.instruments[i];
    if (ins.venue < f.venue_names.size() &&
        claimed_here(f.effective, f.venue_names[ins.venue], ins.symbol_view())) {
      ++traded;
    }
  }
  QUOVIX_LOG_INFO(
      "gateway: attached to {} (attachment {}, session epoch {}): {} venue(s), {} of {} "
      "instrument(s) traded here, with the gateway's reference data",
      f.options.gateway_path, a.attachment_id, a.session_epoch, a.venues.size(), traded,
      f.instruments.count);
  return 0;
}

// Step 13 with a gateway: the positions and the pulls go through the control ring; one
// the ring cannot take ends the start.
int restore_gateway_road(SessionFrame& f) {
  const GatewayAttachment& a = *f.gateway_attachment;
  if (f.plan.has_value() && f.plan->found && f.effective.engine.restore_position) {
    std::vector<RestoreVenue> venues;
    for (const GatewayVenue& v : a.venues) venues.push_back({v.name, v.replays_executions});
    if (!restore_gateway_positions(*f.plan, f.instruments, venues, *f.poster)) {
      return exit_code::kSetup;
    }
  }
  for (uint32_t i = 0; i < f.instruments.count; ++i) {
    const Instrument& ins = f.instruments.instruments[i];
    if (ins.venue < f.venue_names.size() &&
        claimed_here(f.effective, f.venue_names[ins.venue], ins.symbol_view())) {
      continue;
    }
    const ControlMessage pull = build_control_message(static_cast<uint8_t>(ControlCommand::Pull),
                                                      ins.venue, ins.id, 0);
    if (!f.poster->post(pull)) {
      QUOVIX_LOG_ERROR("control ring full: an instrument of another strategy stays quotable");
      return exit_code::kSetup;
    }
  }
  return 0;
}

void wake_gateway_venue_fn(void* context, uint32_t venue) noexcept {
  wake_gateway_venue(*static_cast<GatewayAttachment*>(context), static_cast<uint8_t>(venue));
}

// Step 12: control ring, treasury ring, the host's rings, the venue slots' rings.
int build_rings(SessionFrame& f) {
  f.engine_wake.word = &f.wake_word;
  f.engine_wake.shared = false;
  if (f.gateway && f.effective.spin_mode() == SpinMode::adaptive) {
    // The first word of the gateway's engine page: the gateway wakes the engine with it.
    f.engine_wake.word =
        reinterpret_cast<std::atomic<uint32_t>*>(f.gateway_attachment->engine_wake_page);
    f.engine_wake.shared = true;
  }
  f.control_ring = make_msg_ring(kControlRingBytes);
  f.control_writer.ring = f.control_ring.get();
  f.poster =
      std::make_unique<ControlPoster>(f.control_writer, f.engine_wake.word, f.engine_wake.shared);
  if (const int rc = register_input(f, f.control_ring.get()); rc != 0) return rc;

  bool pools = false;
  for (const VenueConfig& v : f.effective.venues) pools = pools || v.treasury.enabled;
  if (pools && f.gateway) {
    QUOVIX_LOG_WARN("[venues.*.treasury]: not run {}", "by a strategy attached to a gateway");
  } else if (pools && f.dry_run) {
    QUOVIX_LOG_WARN("[venues.*.treasury]: not run {}",
                    "in a dry run (no private sessions, no balances)");
  } else if (pools) {
    f.treasury_ring = make_msg_ring(kTreasuryRingBytes);
    if (const int rc = register_input(f, f.treasury_ring.get()); rc != 0) return rc;
  }
  if (f.options.host.has_value()) {
    for (MsgRing* r : f.options.host->strategy.input_rings) {
      if (r == nullptr) continue;
      if (const int rc = register_input(f, r); rc != 0) return rc;
    }
  }
  if (f.gateway) {
    // Reported before the attach; per venue in id order, order events then market data.
    for (GatewayVenue& v : f.gateway_attachment->venues) {
      if (const int rc = register_input_view(f, &v.events); rc != 0) return rc;
      if (const int rc = register_input_view(f, &v.md); rc != 0) return rc;
    }
    return 0;
  }
  if (!f.plan_read) report_previous_session(f.effective, f.plan);
  const bool io_uring = reactor_uses_io_uring(f.effective);
  for (std::size_t i = 0; i < f.slots.size(); ++i) {
    VenueSlot& slot = *f.slots[i];
    make_slot_rings(slot, static_cast<uint8_t>(i), f.effective, io_uring, f.symbols.get(),
                    f.instruments, f.tsc_clock ? &f.tsc_published : nullptr);
    if (f.effective.spin_mode() != SpinMode::busy) slot.engine_wake = &f.engine_wake;
    if (const int rc = register_input(f, slot.order_event_ring.get()); rc != 0) return rc;
    if (const int rc = register_input(f, slot.md_ring.get()); rc != 0) return rc;
  }
  return 0;
}

// Step 13 with own venues.
void restore_own_positions(SessionFrame& f) {
  if (!f.plan.has_value() || !f.plan->found || !f.effective.engine.restore_position) return;
  if (f.slots.empty()) return;
  std::vector<RestoreVenue> venues;
  std::vector<RestoreSlot> slots;
  for (std::size_t i = 0; i < f.slots.size(); ++i) {
    venues.push_back({f.venue_names[i], kind_replays(f, i)});
    slots.push_back({f.slots[i]->venue.get(), &f.slots[i]->order_event_writer});
  }
  restore_positions(*f.plan, f.instruments, venues, slots);
}

// Step 15: the engine settings from the configuration.
void fill_deps(SessionFrame& f) {
  const EngineConfig& e = f.effective.engine;
  const StrategyConfig& s = f.effective.strategy;
  RunnerDeps& d = f.deps;
  constexpr int64_t kMs = 1'000'000;
  d.session_start_ns = f.start_ns;
  d.rng_seed = e.rng_seed;
  d.session_epoch = f.epoch;
  d.engine.cpu = e.cpu;
  d.engine.max_events_per_step = e.max_events_per_step;
  d.engine.publish_interval_ns = int64_t{e.latency_publish_ms} * kMs;
  d.engine.adaptive_idle = f.effective.spin_mode() == SpinMode::busy ? 0 : 1;
  d.engine.ack_timeout_ns = int64_t{e.ack_timeout_ms} * kMs;
  d.engine.max_param_age_ns = s.max_param_age_ms * kMs;
  d.engine.flatten_interval_ns = int64_t{e.flatten_interval_ms} * kMs;
  d.engine.flatten_timeout_ns = int64_t{e.flatten_timeout_ms} * kMs;
  d.engine.flatten_slippage_bps = e.flatten_slippage_bps;
  d.engine.crossed_grace_ns = int64_t{e.crossed_grace_ms} * kMs;
  d.engine.stale_fx_ns = int64_t{f.effective.accounting.stale_fx_ms} * kMs;
  d.engine.quotes.min_requote_ticks = e.min_requote_ticks;
  d.engine.quotes.min_requote_interval_ns = int64_t{e.min_requote_interval_ms} * kMs;
  d.engine.quotes.min_qty_bps = e.min_qty_bps;
  d.engine.quotes.supports_replace = e.supports_replace ? 1 : 0;
  d.engine.quotes.post_only = e.post_only ? 1 : 0;
  d.engine.quotes.reject_backoff_ns = int64_t{e.reject_backoff_ms} * kMs;
  d.engine.quotes.reject_backoff_max_ns = int64_t{e.reject_backoff_max_ms} * kMs;
  d.engine.quotes.quote_token_reserve = e.quote_token_reserve;
  d.engine.risk = f.limits;
  d.feed_budget_per_ring = e.feed_budget_per_ring < 1 ? 1 : e.feed_budget_per_ring;
  d.queue_conservatism = std::llround(e.queue_conservatism * 10000.0);
  d.state_interval_ns = s.state_interval_s * 1'000'000'000;
  d.state_snapshot_interval_ns = s.state_snapshot_interval_s * 1'000'000'000;
  d.spin_mode = f.effective.spin_mode();
  d.carried_pnl = f.kill.realized_raw - f.kill.fees_raw;
  d.state_file = s.state_file;
  d.instruments = &f.instruments;
  d.fees = f.fees;
  d.fx = &f.fx;
  d.underlyings = &f.underlyings;
  d.input_rings = f.input_rings;
  d.input_views = f.input_views;
  d.wake_word = f.engine_wake.word;
  d.wake_shared = f.engine_wake.shared;
  d.clock = &f.tsc_published;
  d.venues.clear();
  if (f.gateway) {
    GatewayAttachment& a = *f.gateway_attachment;
    for (std::size_t i = 0; i < a.venues.size() && i < f.gateway_orders.size(); ++i) {
      f.gateway_orders[i].view = &a.venues[i].orders;
      d.venues.push_back({&f.gateway_orders[i], a.venues[i].supports_replace});
    }
    return;
  }
  for (std::size_t i = 0; i < f.slots.size(); ++i) {
    d.venues.push_back({&f.slots[i]->order_writer, f.effective.venues[i].supports_replace});
  }
}

// Step 17: an auditor over the venues that ask for it.
int build_fill_audit(SessionFrame& f, const std::string& backend) {
  const char* prog = f.program.c_str();
  std::vector<FillAuditEntry> entries;
  for (std::size_t i = 0; i < f.effective.venues.size() && i < f.slots.size(); ++i) {
    const VenueConfig& v = f.effective.venues[i];
    if (v.fill_audit_interval_s < 1 || f.dry_run || v.public_only) continue;
    // An audit's venue queries would run on the one thread that runs the engine and the
    // venue inline.
    if (f.single) {
      QUOVIX_LOG_INFO("{}: no fill audit: [engine] threading = \"single\" runs no auditor",
                      v.name);
      continue;
    }
    if (backend == "none") {
      std::fprintf(stderr,
                   "%s: venues.%s.fill_audit_interval_s compares the venue's executions with the "
                   "store's: it needs [storage] (backend is \"none\")\n",
                   prog, v.name.c_str());
      return exit_code::kSetup;
    }
    venues::Venue& venue = *f.slots[i]->venue;
    if (!venue.supports_fill_audit()) {
      std::fprintf(stderr, "%s: venues.%s.fill_audit_interval_s: kind \"%s\" has no fill audit\n",
                   prog, v.name.c_str(), v.kind.c_str());
      return exit_code::kSetup;
    }
    if (backend != "sqlite") {
      std::fprintf(stderr, "%s: [storage] backend \"%s\" cannot be queried: no fill audit\n", prog,
                   backend.c_str());
      return exit_code::kSetup;
    }
    FillAuditEntry entry = make_fill_audit_entry(v, venue, *f.slots[i]->reactor);
    entry.post = venue_post_hook(f.slots, static_cast<uint32_t>(i));
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return 0;
  store::make_sqlite_reader(f.audit_reader);
  store::OpenOptions o;
  o.storage = &f.effective.storage.values;
  o.name = f.effective.engine.name;
  o.dir = f.effective.engine.journal_dir;
  o.read_only = true;
  const store::StoreResult opened = f.audit_reader->open(o);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s: fill audit: %s\n", prog, opened.error.c_str());
    return exit_code::kSetup;
  }
  f.auditor = std::make_unique<FillAuditor>(std::move(entries), *f.audit_reader,
                                            f.effective.engine.name, f.start_ns / 1'000'000);
  log_fill_audit_entries(*f.auditor);
  return 0;
}

// Steps 18 and 19.
// The journal header's venue sets. A: the venues that amend a working order in place (the
// venue says it can and its supports_replace setting lets it). B: the venues whose
// executions are replayed, outside a dry run and not public-only. For a gateway session
// both come from the gateway's entry of each venue.
void journal_venue_sets(const SessionFrame& f, JournalSessionInfo& info) {
  uint64_t a = 0;
  uint32_t b = 0;
  if (f.gateway && f.gateway_attachment != nullptr) {
    const auto& venues = f.gateway_attachment->venues;
    for (std::size_t i = 0; i < venues.size() && i < 64; ++i) {
      if (venues[i].supports_replace) a |= uint64_t{1} << i;
      if (i < 32 && !f.dry_run && venues[i].replays_executions) b |= uint32_t{1} << i;
    }
  } else {
    for (std::size_t i = 0; i < f.slots.size() && i < f.effective.venues.size() && i < 64; ++i) {
      const VenueConfig& v = f.effective.venues[i];
      const venues::Venue* venue = f.slots[i]->venue.get();
      if (venue != nullptr && venue->readiness().amends != 0 && v.supports_replace) {
        a |= uint64_t{1} << i;
      }
      if (i < 32 && !f.dry_run && !v.public_only && kind_replays(f, i)) b |= uint32_t{1} << i;
    }
  }
  info.venue_set_a = a;
  info.venue_set_b = b;
}

int open_journal(SessionFrame& f) {
  const EngineConfig& e = f.effective.engine;
  const bool wanted = !f.options.no_journal && (!f.options.journal.empty() || e.journal);
  if (!wanted) return 0;
  const std::string dir = session_dir(e);
  if (e.journal_retention_days > 0) {
    std::string message;
    const std::size_t removed = prune_journals(dir, e.journal_retention_days, &message);
    if (removed > 0) {
      QUOVIX_LOG_INFO("journal retention: {} file(s) older than {} day(s) removed from {}", removed,
                      e.journal_retention_days, dir);
    }
    if (!message.empty()) QUOVIX_LOG_WARN("journal retention: {}", message);
  }
  f.journal_path = !f.options.journal.empty()
                       ? f.options.journal
                       : dir + "/" + e.name + "-" + std::to_string(f.start_ns) + ".qvj";
  std::string error;
  const std::filesystem::path parent = std::filesystem::path(f.journal_path).parent_path();
  (void)make_directories(parent.string(), error);
  JournalSync sync = JournalSync::Async;
  (void)parse_journal_sync(e.journal_sync, sync);
  f.journal_ring = make_msg_ring(ring_capacity_at_least(e.journal_ring_bytes));
  f.config_text = config_to_toml(f.effective);
  JournalSessionInfo info;
  info.session_start_ns = f.start_ns;
  info.created_ns = start_wall_ns();
  info.config_hash = fnv1a64(f.config_text);  // of section 1: the rendered text, not the file
  if (f.tsc_clock) info.tsc = f.tsc_mapping;
  info.rng_seed = e.rng_seed;
  info.strategy_name = f.strategy_name;
  info.instruments = std::span<const Instrument>(f.instruments.instruments, f.instruments.count);
  info.live = true;
  info.session_epoch = f.epoch;
  info.orders_flag = f.dry_run && f.gateway ? 0 : 1;
  journal_venue_sets(f, info);
  info.config_text = f.config_text;
  info.params = host_param_table(f);
  if (f.options.host.has_value()) info.meta = f.options.host->strategy.meta;
  f.journal = std::make_unique<JournalFileWriter>(*f.journal_ring, f.journal_path, info, sync,
                                                  e.journal_max_bytes);
  if (f.journal->fd() < 0) {
    std::fprintf(stderr, "%s: cannot open journal %s\n", f.program.c_str(), f.journal_path.c_str());
    return exit_code::kFailed;
  }
  QUOVIX_LOG_INFO("journal: {} (sync {}, rotate at {} bytes, 0 = never)", f.journal_path,
                  sync == JournalSync::Fdatasync ? "fdatasync" : "async", e.journal_max_bytes);
  return 0;
}

// Step 21: the treasury of every enabled pool primary. load: read the ledgers now (a
// standby reads them at take-over).
int build_treasury_pools(SessionFrame& f, bool load) {
  if (f.treasury_ring == nullptr) return 0;
  for (std::size_t i = 0; i < f.effective.venues.size() && i < f.slots.size(); ++i) {
    const VenueConfig& v = f.effective.venues[i];
    if (!v.treasury.enabled) continue;
    auto treasury = std::make_unique<Treasury>(f.effective.treasury_settings(v.name));
    const auto key = v.extra.find("transfer_api_key_env");
    const auto secret = v.extra.find("transfer_api_secret_env");
    const bool credentials = key != v.extra.end() && !key->second.empty() &&
                             secret != v.extra.end() && !secret->second.empty();
    if (!credentials && !treasury->dry_run) {
      std::fprintf(stderr,
                   "%s: venues.%s.treasury: the connector has no transfer credentials "
                   "(transfer_api_key_env / transfer_api_secret_env); set them or dry_run = "
                   "true\n",
                   f.program.c_str(), v.name.c_str());
      return exit_code::kSetup;
    }
    if (load) {
      const LedgerLoad loaded = treasury->load_ledger();
      if (!loaded.ok) {
        std::fprintf(stderr, "%s: venues.%s.treasury: %s\n", f.program.c_str(), v.name.c_str(),
                     loaded.error.c_str());
        return exit_code::kSetup;
      }
    }
    QUOVIX_LOG_INFO(
        "[treasury {}] {} over {} accounts{}: threshold={} max_per_hour={} min_interval_s={} "
        "ledger {}",
        v.name, treasury->asset, treasury->accounts.count, treasury->dry_run ? " (dry run)" : "",
        treasury->threshold, treasury->max_per_hour, treasury->min_interval_ns / 1'000'000'000,
        treasury->state_file);
    auto port = std::make_unique<LiveTreasuryPort>();
    port->primary = VenueId{static_cast<uint8_t>(i)};
    SlotList* slots = &f.slots;
    port->venue_of = [slots](VenueId id) { return treasury_venue(*slots, id.get()); };
    port->balance_refresh = [slots](VenueId id) { treasury_refresh_balances(*slots, id.get()); };
    port->ring = f.treasury_ring.get();
    ControlPoster* poster = f.poster.get();
    port->notify = [poster] { poster->wake(); };
    f.treasury_pools.push_back({std::move(treasury), std::move(port)});
  }
  return 0;
}

// The "qv-treasury" thread object over the pools built (not started).
void build_treasury_thread(SessionFrame& f) {
  if (f.treasury_pools.empty()) return;
  IEngineRunner* runner = f.runner.get();
  f.treasury = std::make_unique<TreasuryThread>(
      std::move(f.treasury_pools),
      [runner](std::vector<TreasuryBalance>& out) { collect_treasury_balances(*runner, out); },
      TreasuryThread::Clock{});  // the thread's wall clock: venues and the ledger use it
  f.treasury_pools.clear();
  TreasuryThread* t = f.treasury.get();
  f.publication.treasury = [t] {
    const TreasuryStats s = t->read_stats();
    TreasuryFigures out;
    out.pools = s.pools;
    out.in_flight = s.in_flight;
    out.planned = static_cast<int64_t>(s.planned);
    out.dry_run_plans = static_cast<int64_t>(s.dry_run_plans);
    out.sent = static_cast<int64_t>(s.sent);
    out.done = static_cast<int64_t>(s.done);
    out.failed = static_cast<int64_t>(s.failed);
    out.timed_out = static_cast<int64_t>(s.timed_out);
    out.limited = static_cast<int64_t>(s.limited);
    out.errors = static_cast<int64_t>(s.errors);
    return out;
  };
}

// What begin_store_session records of this session.
store::StoreSessionStart store_session_start(const SessionFrame& f) {
  store::StoreSessionStart s;
  s.session_id = static_cast<uint64_t>(f.start_ns);
  s.session_epoch = f.epoch;
  s.config = &f.effective;
  s.strategy = f.strategy_name;
  s.journal_path = f.journal_path;
  s.dry_run = f.dry_run;
  s.pnl_carry_raw = f.kill.realized_raw - f.kill.fees_raw;
  s.venues = f.venue_names;
  s.program = f.program;
  s.instruments = &f.instruments;
  if (const ParamTable* table = host_param_table(f)) {
    // No other thread touches the starting block: the engine keeps copies of its own.
    s.param_list = store::param_list_of(*table);
    s.params = table;
    s.param_block = f.deps.start_params.data();
  }
  return s;
}

// Step 27: the threads, then their priorities.
void start_threads(SessionFrame& f) {
  const EngineConfig& e = f.effective.engine;
  IEngineRunner* runner = f.runner.get();
  if (f.single) {
    Inline* state = &f.inline_state;
    const int cpu = e.cpu;
    f.engine = std::thread([state, cpu] {
      block_stop_signals_in_this_thread();
      run_inline_thread(*state, cpu);
    });
    (void)apply_rt_priority(f.engine, "rt_priority", "qv-engine", e.rt_priority);
    return;
  }
  const SpinMode mode = f.effective.spin_mode();
  for (std::size_t i = 0; i < f.slots.size(); ++i) {
    const NetPlacement p = net_thread_placement(f.effective, i, f.slots.size());
    VenueSlot* slot = f.slots[i].get();
    f.slots[i]->thread = std::thread([slot, p, i, mode] {
      block_stop_signals_in_this_thread();
      run_venue_slot(*slot, p.cpu, i, mode, p.shared_cpu, p.spin_dedicated);
    });
  }
  f.engine = std::thread([runner] {
    block_stop_signals_in_this_thread();
    engine_thread(*runner);
  });
  for (std::size_t i = 0; i < f.slots.size(); ++i) {
    const std::string name = "qv-net-" + std::to_string(i);
    (void)apply_rt_priority(f.slots[i]->thread, "net_rt_priority", name, e.net_rt_priority);
  }
  (void)apply_rt_priority(f.engine, "rt_priority", "qv-engine", e.rt_priority);
}

// Step 30: the status record, the file and the first publication.
void start_status(SessionFrame& f) {
  StatusIdentity id;
  id.session = static_cast<uint64_t>(f.start_ns);
  id.started = f.start_ns;
  id.engine = f.effective.engine.name;
  id.strategy = f.strategy_name;
  id.dry_run = f.dry_run;
  id.venues = static_cast<uint32_t>(f.venue_names.size());
  prepare_status_record(f.status_record, id);
  if (f.active) {
    (void)create_status_file(f.status_path, f.options.no_status, f.effective.engine.name,
                             f.status_mapping);
  }
  StatusPublication& p = f.publication;
  p.record = &f.status_record;
  p.mapping = &f.status_mapping;
  IEngineRunner* runner = f.runner.get();
  p.engine_status = [runner](EngineStatus& out) { out = runner->read_status(); };
  if (f.auditor != nullptr) {
    const FillAuditor* auditor = f.auditor.get();
    const std::vector<std::string>* names = &f.venue_names;
    p.fill_audit = [auditor, names](std::size_t venue, FillAuditCounts& out) {
      if (venue >= names->size()) return false;
      for (std::size_t i = 0; i < auditor->entry_count(); ++i) {
        if (auditor->entry(i).name != (*names)[venue]) continue;
        const FillAuditStats& s = auditor->stats(i);
        out.audits = s.audits.load(std::memory_order_relaxed);
        out.failed = s.failed.load(std::memory_order_relaxed);
        out.missing = s.missing.load(std::memory_order_relaxed);
        out.phantom = s.phantom.load(std::memory_order_relaxed);
        out.differing = s.differing.load(std::memory_order_relaxed);
        out.twice = s.twice.load(std::memory_order_relaxed);
        return true;
      }
      return false;
    };
  }
  f.venue_views.clear();
  for (auto& slot : f.slots) f.venue_views.push_back(slot->venue.get());
  p.venues = f.venue_views;
  p.instruments = &f.instruments;
  p.underlyings = f.underlying_names;
  p.carried = f.kill_status.carried;
  f.kill_write.holds_account = f.active;
  f.kill_write.dry_run = f.dry_run;
  f.kill_write.state = &f.kill;
  f.kill_write.status = &f.kill_status;
  f.kill_write.path = f.kill_path;
  const EngineStatus status = f.runner->read_status();
  (void)write_kill_state(f.kill_write, status);
  publish_status(p, StatusState::running);
}

// Step 32: the control plane over the control ring and the session's callbacks.
void build_control(SessionFrame& f) {
  SessionControl& c = f.session_control;
  c.poster = f.poster.get();
  c.stop_reason = &f.stop_reason;
  c.lock_descriptor = &f.lock.descriptor;
  c.kill = &f.kill;
  c.kill_record = &f.kill_record;
  c.venue_names = f.venue_names;
  // The texts come from the record the loop publishes every 250 ms and the engine's block.
  SessionFrame* fp = &f;
  // The control counts are read now, as `params` reads them: a `param` just answered shows
  // in both at once.
  c.control_status = [fp] {
    const auto now = std::make_unique<StatusSnapshot>(fp->status_record);
    if (fp->param_publisher != nullptr) {
      std::lock_guard lock(fp->param_publisher->mutex);
      now->control_published = fp->param_publisher->seq;
    }
    const auto engine = std::make_unique<EngineStatus>(fp->runner->read_status());
    now->control_applied = engine->control_param_seq;
    return render_status(*now, fp->plane);
  };
  if (const ParamTable* table = host_param_table(f); table != nullptr && f.poster != nullptr) {
    f.param_publisher = make_param_publisher(*table, f.deps.start_params, f.instruments.count,
                                             &ControlPoster::push_sink, f.poster.get());
    c.params = f.param_publisher.get();
    // The published count of the status record (file and `status`).
    f.publication.params = f.param_publisher.get();
  }
  c.params_text = [fp](uint32_t instrument) {
    return render_params_status(*fp->runner, fp->param_publisher.get(), instrument);
  };
  f.kill_record.venue_seen.assign(f.venue_names.size(), 0);
  f.plane.instruments = &f.instruments;
  f.plane.limits = f.limits;
  for (uint8_t k = 0; k < f.underlyings.count; ++k) {
    f.plane.underlyings.push_back({f.underlying_names[k], f.underlyings.max_net[k]});
  }
  install_control_callbacks(f.plane, c);
  if (f.active) {
    f.control_socket_available =
        open_control_socket(f.control_socket, f.effective.engine.journal_dir,
                            f.effective.engine.name, f.options.control_path, false);
  }
}

}  // namespace

bool post_pnl_carry(SessionFrame& f) {
  if (f.poster == nullptr) return false;
  return f.poster->post_message(kPnlCarryCommand, 255, f.kill.realized_raw - f.kill.fees_raw);
}

int start_session(SessionFrame& f) {
  const EngineConfig& engine = f.effective.engine;
  const char* prog = f.program.c_str();
  f.dry_run = f.options.dry_run;
  f.single = engine.threading == "single";
  f.gateway = !f.options.gateway_path.empty();
  f.on_kill_stay = engine.on_kill == "stay";

  // 1. Instruments.
  if (!f.gateway) {
    try {
      f.instruments = build_instrument_table(f.effective);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", prog, e.what());
      return exit_code::kSetup;
    }
    if (f.instruments.count == 0) {
      std::fprintf(stderr, "%s: no [[instruments]] configured\n", prog);
      return exit_code::kSetup;
    }
  }
  // The [risk] amounts are read as limits at step 9, after the venues connected: a text
  // that is not a decimal is refused now, before anything is opened.
  try {
    (void)f.effective.risk_limits();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", prog, e.what());
    return exit_code::kSetup;
  }
  // 2. Strategy.
  if (const int rc = resolve_strategy(f); rc != 0) return rc;
  // 3. Paths.
  if (f.effective.base_dir.empty()) {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    QUOVIX_LOG_INFO(
        "configuration given as text: its relative paths (journal_dir, lock_file, kill_file, "
        "epoch_file, [storage] path, status) resolve against the working directory {}",
        cwd);
  }
  const std::string dir = session_dir(engine);
  f.lock_path = instance_lock_path(engine);
  f.control_path = control_socket_path(dir, engine.name, f.options.control_path);
  f.kill_path = kill_file_path(engine.kill_file, dir, engine.name);
  if (!f.dry_run) f.account_plan = account_lock_plan(f.effective, f.instruments, !f.gateway);
  const bool warm_candidate = (f.options.standby || f.options.takeover) && !f.gateway;
  // 4. Instance lock and kill state. A session that trades holds the lock for its whole
  // life whatever [engine] instance_lock says: a second start of the same engine is refused
  // here (8, naming the holder), before the kill file, the epoch, the store or a venue is
  // touched. A dry run (its own name, no store) takes it only when asked.
  if (!warm_candidate) {
    if (engine.instance_lock || f.options.standby || f.options.takeover || !f.dry_run) {
      const int rc = wait_for_lock(f);
      if (rc != 0) return rc;
    }
    if (const int rc = take_held_locks(f); rc != 0) return rc;
    if (const int rc = read_kill(f, true); rc != 0) return rc;
    ++f.kill.sessions;
  }
  // The previous sessions, read before the venues: the instruments of orders they left
  // open that this session does not trade are listed and replayed too.
  if (!f.gateway && !f.dry_run && !warm_candidate) {
    f.registry = venues::venue_kinds();
    register_session_venue_kinds(f.registry);
    report_previous_session(f.effective, f.plan);
    f.plan_read = true;
    add_settle_instruments(f);
  }
  // 5. and 6. Venues: the gateway's, or our own.
  if (f.gateway) {
    if (const int rc = attach_to_gateway(f); rc != 0) return rc;
  } else {
    if (!f.options.record_raw.empty()) {
      std::string error;
      if (!make_directories(f.options.record_raw, error)) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", prog, f.options.record_raw.c_str(),
                     error.c_str());
        return exit_code::kSetup;
      }
    }
    // The kinds this program registered for the process, then the linked connectors.
    if (f.registry.empty()) {
      f.registry = venues::venue_kinds();
      register_session_venue_kinds(f.registry);
    }
    venues::VenueOptions vo;
    vo.orders_off = f.dry_run ? 1 : 0;
    vo.record_dir = f.options.record_raw;
    vo.busy_spin = f.effective.spin_mode() == SpinMode::busy ? 1 : 0;
    // What a venue remembers against a key outlives the process, kept per key on the
    // machine (made here for the session's keys, else by a venue that needs it); a dry run,
    // which sends nothing, goes without when it cannot be kept.
    const std::string state = user_state_dir(engine);
    std::string error;
    if (state.empty()) {
      error = "no state directory for the keys' floors: set [engine] state_dir, XDG_STATE_HOME "
              "or HOME";
    } else if (!f.account_plan.keys.empty()) {
      error = make_private_directories(key_state_dir(state));
    }
    if (error.empty()) {
      vo.state_dir = key_state_dir(state);
    } else if (!f.dry_run) {
      std::fprintf(stderr, "%s: %s\n", prog, error.c_str());
      return exit_code::kSetup;
    }
    if (const int rc = configure_venue_slot(f.effective, vo, f.instruments, f.program, f.slots,
                                            f.dry_run, f.registry);
        rc != 0) {
      return rc;
    }
    drop_unlisted_instruments(f);
    for (auto& slot : f.slots) f.venue_names.emplace_back(slot->venue->name());
    // Checked here rather than after the runner: nothing else is built for a session that
    // cannot run.
    if (f.single && f.slots.size() != 1) {
      std::fprintf(stderr, "%s: [engine] threading = \"single\" needs exactly one venue\n", prog);
      return exit_code::kSetup;
    }
  }
  // Configured fees, then the account's.
  f.fees.assign(f.instruments.count, FeeRates{});
  for (uint32_t i = 0; i < f.instruments.count; ++i) {
    const Instrument& ins = f.instruments.instruments[i];
    const VenueConfig* v =
        ins.venue < f.effective.venues.size() ? &f.effective.venues[ins.venue] : nullptr;
    const InstrumentConfig* ic =
        i < f.effective.instruments.size() ? &f.effective.instruments[i] : nullptr;
    if (f.gateway) {
      // The gateway's table: our configured rates by venue name and symbol.
      const std::string_view venue =
          ins.venue < f.venue_names.size() ? std::string_view(f.venue_names[ins.venue]) : "";
      v = nullptr;
      ic = nullptr;
      for (const VenueConfig& vc : f.effective.venues) {
        if (vc.name == venue) v = &vc;
      }
      for (const InstrumentConfig& c : f.effective.instruments) {
        if (c.venue == venue && same_symbol(c.symbol, ins.symbol_view())) ic = &c;
      }
    }
    const double maker = ic != nullptr && ic->maker_bps ? *ic->maker_bps
                         : v != nullptr                 ? v->maker_bps
                                                        : 0.0;
    const double taker = ic != nullptr && ic->taker_bps ? *ic->taker_bps
                         : v != nullptr                 ? v->taker_bps
                                                        : 0.0;
    f.fees[i] = {hundredths_of_bps(maker), hundredths_of_bps(taker)};
  }
  // 7. Account fees.
  if (const int rc = fetch_account_fees(f); rc != 0) return rc;
  // 8. Standby.
  if (warm_candidate) {
    if (const int rc = standby_start(f); rc != 0) return rc;
  }
  // 9. Accounting and risk.
  if (const int rc = resolve_accounting(f); rc != 0) return rc;
  // 10. Symbols.
  f.symbols = std::make_unique<InstrumentIndex>();
  for (uint32_t i = 0; i < f.instruments.count; ++i) {
    const Instrument& ins = f.instruments.instruments[i];
    if (f.symbols->insert(ins.venue, ins.id, ins.symbol_view()) !=
        InstrumentIndex::InsertResult::Ok) {
      std::fprintf(stderr, "%s: duplicate or empty instrument symbols\n", prog);
      return exit_code::kSetup;
    }
  }
  // 11. Clock.
  start_clock(f);
  // 12. Rings.
  if (const int rc = build_rings(f); rc != 0) return rc;
  // 13. Restored positions (and, with a gateway, the pulls).
  if (f.gateway) {
    if (const int rc = restore_gateway_road(f); rc != 0) return rc;
  } else if (f.active) {
    restore_own_positions(f);
  }
  // 14. Session epoch (with a gateway, the reply's).
  if (!f.gateway) {
    const std::vector<uint16_t> none;
    const std::vector<uint16_t>& held =
        f.plan.has_value() && f.plan->found ? f.plan->epochs : none;
    if (const int rc = advance_session_epoch(session_epoch_path(engine), f.program, f.epoch,
                                             held, key_epoch_paths(f.account_plan));
        rc != 0) {
      return rc;
    }
  }
  // 15. Engine settings and the strategy state.
  f.start_ns = start_wall_ns();
  if (!f.effective.strategy.state_file.empty() && f.active) {
    const StateRead got =
        read_strategy_state(f.effective.strategy.state_file, f.strategy_state_text);
    if (!got.ok()) {
      std::fprintf(stderr, "%s: %s\n", prog, got.error.c_str());
      return exit_code::kSetup;
    }
    if (!got.existed) {
      QUOVIX_LOG_INFO("strategy state file {} does not exist yet", f.effective.strategy.state_file);
    }
  }
  f.margins = build_margin_table(f.effective, &f.instruments, f.venue_names);
  f.pools = f.effective.pool_primaries();
  for (std::size_t i = 0; i < f.effective.venues.size() && i < 8; ++i) {
    if (f.pools.primary[i] != 255 && f.pools.primary[i] != i) {
      QUOVIX_LOG_INFO("venue {} is an account of pool {}: orders, no market data of its own",
                      f.effective.venues[i].name, f.effective.venues[f.pools.primary[i]].name);
    }
  }
  // 16. Store.
  const std::string backend = store::storage_backend_name(f.effective);
  if (backend != "none") {
    uint64_t bytes = 0;
    if (const int rc = store::store_ring_bytes(f.effective, f.program, bytes); rc != 0) return rc;
    f.store_ring = make_msg_ring(static_cast<std::size_t>(bytes));
    if (f.active) {
      if (const int rc =
              store::open_storage(backend, f.program, f.effective, f.store, *f.store_ring);
          rc != 0) {
        return exit_code::kSetup;
      }
    }
  }
  // 17. Fill audit.
  if (f.gateway) {
    for (const VenueConfig& v : f.effective.venues) {
      if (v.fill_audit_interval_s >= 1) {
        QUOVIX_LOG_WARN("{}: fill_audit_interval_s is ignored: the venue runs in the gateway",
                        v.name);
      }
    }
  } else if (const int rc = build_fill_audit(f, backend); rc != 0) {
    return rc;
  }
  // 18. and 19. Journal.
  if (const int rc = open_journal(f); rc != 0) return rc;
  // 21, first part: the pools' settings, credentials and ledgers.
  if (const int rc = build_treasury_pools(f, f.active); rc != 0) return rc;
  // 20. Runner.
  fill_deps(f);
  f.deps.state_text = f.strategy_state_text;
  f.deps.margins = &f.margins;
  f.deps.pools = f.pools;
  f.deps.must_reconcile = must_reconcile_mask(f);
  // A standby opens its store at take-over: its engine writes to the ring from the start,
  // and the writer drains what it holds once the store is open.
  f.deps.store_ring = f.store_ring.get();
  f.deps.journal_ring = f.journal_ring.get();
  SessionFrame* fp = &f;
  f.deps.wire_transport = [fp](LiveTransport& transport) {
    fp->transport = &transport;
    if (fp->gateway) {
      GatewayAttachment& a = *fp->gateway_attachment;
      for (std::size_t i = 0; i < a.venues.size() && i < kTransportVenues; ++i) {
        transport.set_order_ring(static_cast<uint32_t>(i), &fp->gateway_orders[i]);
        transport.set_supports_replace(static_cast<uint32_t>(i), a.venues[i].supports_replace);
      }
      if (a.wake_venues != 0) transport.set_wake(&wake_gateway_venue_fn, &a);
      return;
    }
    for (std::size_t i = 0; i < fp->slots.size() && i < kTransportVenues; ++i) {
      transport.set_order_ring(static_cast<uint32_t>(i), &fp->slots[i]->order_writer);
      transport.set_supports_replace(static_cast<uint32_t>(i),
                                     fp->effective.venues[i].supports_replace);
    }
    transport.set_wake(&wake_venue_slot, &fp->slots);
  };
  // A factory's exception leaves run_session (after the frame is released there).
  f.runner = f.factory(f.deps);
  if (f.runner == nullptr) {
    std::fprintf(stderr, "%s: cannot build a live runner for '%s'\n", prog,
                 f.strategy_name.c_str());
    return exit_code::kSetup;
  }
  f.strategy_state.holds_account = f.active;
  f.strategy_state.config = &f.effective;
  f.strategy_state.runner = f.runner.get();
  // 21. Treasury thread over the pools (their settings and ledgers are checked before the
  // runner is built).
  if (f.active) build_treasury_thread(f);
  // 22. Single threading (its venue count was checked with the venues).
  if (f.single) {
    LiveTransport& transport = f.transport != nullptr ? *f.transport : f.fallback_transport;
    wire_inline(f.inline_state, *f.slots[0], *f.runner, transport);
    warn_single_threading_settings(engine);
  }
  // 23. Placement.
  start_up_placement(f.effective, f.options.move_other_threads, f.venue_names, f.latency_holder);
  // 24. Signals, watchdog, the parameter-update source.
  if (!f.signals_installed) {
    install_signal_handlers();
    f.signals_installed = true;
  }
  f.watchdog = std::make_unique<ShutdownWatchdog>(kShutdownBoundNs, nullptr, nullptr);
  register_shutdown_watchdog(f.watchdog.get());
  if (f.param_source_factory) {
    ControlPoster* poster = f.poster.get();
    try {
      f.param_source = f.param_source_factory(
          f.effective, [poster](const void* m) { return poster->push_control_event(m); });
    } catch (const std::exception& e) {
      QUOVIX_LOG_WARN("parameter updates are not available: {}", e.what());
      f.param_source.reset();
    }
  }
  // The earlier sessions' PnL reaches the engine before any venue event.
  if (f.active && !post_pnl_carry(f)) {
    QUOVIX_LOG_ERROR("control ring full: the carried PnL message was dropped");
    return exit_code::kFailed;
  }
  // 25. Store session.
  if (f.active && f.store != nullptr) {
    store::StoreSessionStart s = store_session_start(f);
    if (store::begin_store_session(f.store, s) != 0) return exit_code::kSetup;
    f.store_session_begun = true;
  }
  // 26. Journal writer.
  if (f.journal != nullptr && f.active) {
    f.journal->start();
    f.journal_started = true;
  }
  // 27. Threads.
  start_threads(f);
  // 28. Side threads.
  if (f.active) {
    if (f.treasury != nullptr) {
      f.treasury->start();
      f.treasury_started = true;
    }
    if (f.auditor != nullptr) f.auditor->start();
  }
  // 29. Banner.
  QUOVIX_LOG_INFO(
      "quovix-live: session {} strategy={} venues={} instruments={} dry_run={} epoch={} net={} "
      "threading={}",
      engine.name, f.strategy_name, f.venue_names.size(), f.instruments.count, f.dry_run, f.epoch,
      reactor_uses_io_uring(f.effective) ? "io_uring" : "epoll", engine.threading);
  // 30. Status; the run starts with the first publication.
  start_status(f);
  f.run_start_ns = start_mono_ns();
  // 31. Intervals.
  const int64_t si = f.effective.logging.status_interval_s;
  f.status_interval_s = si >= 0 ? si : (f.effective.logging.file.empty() ? 10 : 1);
  if (engine.tsc_recalibrate_s > 0 && !f.tsc_clock) {
    QUOVIX_LOG_INFO(
        "no invariant TSC: the clock uses clock_gettime; TSC recalibration is off; latency "
        "intervals {}",
        f.constant_tsc ? "use the TSC (constant_tsc)" : "use clock_gettime");
  }
  // 32. Control plane and socket, the standby's line.
  build_control(f);
  if (f.standby) {
    // start_warm_standby logs the standby's line.
    f.warm_context.lock = &f.lock;
    f.warm_context.path = f.lock_path;
    f.warm_context.control_path = f.control_path;
    f.warm_context.takeover = f.options.takeover;
    f.warm_context.handoff_timeout_ms = engine.handoff_timeout_ms;
    f.warm_context.prepare_session = [fp] { return prepare_session(*fp); };
    start_warm_standby(f.warm, f.warm_context, start_mono_ns());
  }
  return 0;
}

int prepare_session(SessionFrame& f) {
  if (f.active) return 0;
  // 1. A session that answers on our socket without the lock: not ours to take over.
  std::string reply;
  if (send_control_command(f.control_path, "", 1000, reply) == 0) {
    QUOVIX_LOG_ERROR(
        "standby: a session answers on {} without holding the instance lock {}; not taking "
        "over",
        f.control_path, f.lock_path);
    return exit_code::kLocked;
  }
  if (const int rc = take_held_locks(f); rc != 0) return rc;
  // 2. and 3. The kill state, now with the operator's clear.
  if (const int rc = read_kill(f, true); rc != 0) return rc;
  ++f.kill.sessions;
  f.kill_status.carried = f.kill.realized_raw - f.kill.fees_raw;
  f.publication.carried = f.kill_status.carried;
  // 4. Strategy state.
  if (!f.effective.strategy.state_file.empty()) {
    std::string text;
    const StateRead got = read_strategy_state(f.effective.strategy.state_file, text);
    if (!got.ok()) {
      QUOVIX_LOG_ERROR("standby: {}", got.error);
      return exit_code::kSetup;
    }
    f.runner->restore_state(std::move(text));
  }
  // 5. The earlier sessions' PnL (post_message wakes the engine).
  if (!post_pnl_carry(f)) {
    QUOVIX_LOG_ERROR("standby: control ring full; not taking over");
    return exit_code::kFailed;
  }
  // 6. and 7. The previous session, its positions and the replay windows.
  report_previous_session(f.effective, f.plan);
  if (f.plan.has_value() && f.plan->found && f.effective.engine.restore_position &&
      !f.slots.empty()) {
    std::vector<RestoreVenue> venues;
    std::vector<RestoreSlot> slots;
    for (std::size_t i = 0; i < f.slots.size(); ++i) {
      venues.push_back({f.venue_names[i], kind_replays(f, i)});
      slots.push_back({f.slots[i]->venue.get(), &f.slots[i]->order_event_writer});
    }
    SlotList* list = &f.slots;
    restore_standby_positions(*f.plan, f.instruments, venues, slots,
                              [list](uint8_t venue, std::function<void()> work) {
                                post_to_venue(*list, venue, std::move(work));
                              });
  }
  // 8. Store (backend "none": nothing to open).
  const std::string backend = store::storage_backend_name(f.effective);
  if (backend != "none" && f.store_ring != nullptr) {
    if (store::open_storage(backend, f.program, f.effective, f.store, *f.store_ring) != 0) {
      return exit_code::kSetup;
    }
    if (f.store != nullptr) {
      store::StoreSessionStart s = store_session_start(f);
      if (store::begin_store_session(f.store, s) != 0) return exit_code::kSetup;
      f.store_session_begun = true;
    }
  }
  f.active = true;
  f.kill_write.holds_account = true;
  f.strategy_state.holds_account = true;
  if (f.journal != nullptr && !f.journal_started) {
    f.journal->start();
    f.journal_started = true;
  }
  // 9. Status file and control socket; their failures are logged and survived.
  (void)create_status_file(f.status_path, f.options.no_status, f.effective.engine.name,
                           f.status_mapping);
  f.control_socket_available =
      open_control_socket(f.control_socket, f.effective.engine.journal_dir, f.effective.engine.name,
                          f.options.control_path, false);
  // 10. Private channels, on each venue's own thread.
  for (std::size_t i = 0; i < f.slots.size(); ++i) {
    venues::Venue* venue = f.slots[i]->venue.get();
    post_to_venue(f.slots, static_cast<uint32_t>(i), [venue] { venue->open_private_channels(); });
    f.slots[i]->wake_reactor();
  }
  // 11. Treasury: every ledger, or no transfers this session.
  if (!f.treasury_pools.empty()) {
    std::string error;
    for (TreasuryThread::Pool& pool : f.treasury_pools) {
      const LedgerLoad loaded = pool.treasury->load_ledger();
      if (!loaded.ok) {
        error = loaded.error;
        break;
      }
    }
    if (!error.empty()) {
      QUOVIX_LOG_ERROR("standby: treasury: {}; no transfers this session", error);
      f.treasury_pools.clear();
    } else {
      build_treasury_thread(f);
      f.treasury->start();
      f.treasury_started = true;
    }
  }
  // 12. Fill audit.
  if (f.auditor != nullptr) f.auditor->start();
  // 13.
  QUOVIX_LOG_WARN("standby: took over after {} ms warm; opening the private channels",
                  (start_mono_ns() - f.warm.warm_start_ns) / 1'000'000);
  return 0;
}

}  // namespace quovix::live
