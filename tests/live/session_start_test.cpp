// The session's start-up: the failure table with its messages and exit codes, what the
// runner factory receives (rings, sizes, fees, carried PnL), the venue kinds a session
// builds from, and restarts on one journal directory (PnL carry, positions, epoch), the
// latter as whole sessions of this program re-run.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/quiet_venue.hpp"
#include "live/session_test_support.hpp"
#include "quovix/config/config.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/param_table.hpp"
#include "quovix/core/portfolio.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/core/store_records.hpp"
#include "quovix/live/control_message.hpp"
#include "quovix/live/control_socket.hpp"
#include "quovix/live/instance_lock.hpp"
#include "quovix/live/session_kinds.hpp"
#include "quovix/live/session_runner.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/store/journal_reader.hpp"
#include "quovix/store/reader.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::live {
namespace {

using test::child_env;
using test::read_text;
using test::SelfChild;
using test::TempDir;
using test::write_text;

// ---- A venue kind whose fees and replays the test scripts.

struct StartScript {
  std::string fees_error;
  std::vector<std::string> amending;  // the venues whose readiness says they amend
  std::vector<venues::FeeRow> fee_rows;
  std::atomic<int> built{0};
  std::atomic<int> seeds{0};
};

StartScript& script() {
  static StartScript s;
  return s;
}

void child_note(const std::string& line) {
  static const std::string path = child_env("QV_START_NOTES");
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

class StartVenue final : public test::QuietVenue {
 public:
  StartVenue(venues::VenueId id, std::string name) : QuietVenue(id, std::move(name)) {
    script().built.fetch_add(1);
  }
  venues::VenueReadiness readiness() const noexcept override {
    venues::VenueReadiness r;
    const std::vector<std::string>& a = script().amending;
    r.amends = std::find(a.begin(), a.end(), venue_name()) != a.end() ? 1 : 0;
    return r;
  }
  venues::VenueOutcome<std::vector<venues::FeeRow>> fetch_fees(InstrumentTable&) override {
    if (!script().fees_error.empty()) {
      return venues::VenueOutcome<std::vector<venues::FeeRow>>::failure(script().fees_error);
    }
    venues::VenueOutcome<std::vector<venues::FeeRow>> out;
    out.value = script().fee_rows;
    return out;
  }
  void connect(net::Reactor&) override { venue_thread_ = std::this_thread::get_id(); }
  bool request_private_channels() override { return true; }
  void open_private_channels() override {
    child_note(
        std::string("private ") + venue_name() +
        (std::this_thread::get_id() == venue_thread_ ? " on the venue thread" : " elsewhere"));
  }
  void seed_replay(int64_t start, std::vector<std::string>) override {
    script().seeds.fetch_add(1);
    child_note("seed " + std::to_string(start));
  }

 private:
  std::thread::id venue_thread_;
};

std::unique_ptr<venues::Venue> make_start_venue(VenueId id, const VenueConfig& config,
                                                const venues::VenueFactoryContext&) {
  return std::make_unique<StartVenue>(id, config.name);
}

constexpr std::string_view kReplayAliases[] = {"sv"};

// "startvenue" replays executions; "flatvenue" cannot.
void register_start_kinds() {
  static const bool done = [] {
    venues::VenueKind row;
    row.kind = "startvenue";
    row.description = "start-up tests";
    row.aliases = kReplayAliases;
    row.capabilities[venues::kCapStandbyHold] = 1;
    row.factory = &make_start_venue;
    venues::add_venue_kind(venues::venue_kinds(), row);
    row.kind = "flatvenue";
    row.aliases = {};
    row.capabilities[venues::kCapStandbyHold] = 0;
    venues::add_venue_kind(venues::venue_kinds(), row);
    return true;
  }();
  (void)done;
}

// ---- The engine runner: records what reached it, reports the scripted PnL.

struct RunnerReport {
  bool pnl_seen = false;
  int64_t pnl_value = 0;
  int64_t pnl_seq = -1;
  int64_t first_venue_seq = -1;
  std::vector<std::pair<int64_t, int64_t>> restored;  // qty, price of kind-2 messages
};

class RecordingRunner final : public IEngineRunner {
 public:
  RecordingRunner(const RunnerDeps& deps, int64_t realized, int64_t fees, bool kill,
                  int64_t position_qty, int64_t position_price, std::string kill_trigger = {},
                  bool with_fill = false)
      : rings_(deps.input_rings),
        venue_rings_from_(deps.input_rings.size() - 2 * deps.venues.size()),
        store_ring_(deps.store_ring),
        session_(static_cast<uint64_t>(deps.session_start_ns)),
        realized_(realized),
        fees_(fees),
        kill_(kill),
        qty_(position_qty),
        price_(position_price),
        kill_trigger_(std::move(kill_trigger)),
        with_fill_(with_fill) {}

  void run() override {
    write_position();
    while (stop_.load() == 0) {
      if (drain_all() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drain_all();
  }
  void request_stop() override { stop_.store(1); }
  uint64_t poll() override { return 0; }
  bool run_inline(InlinePollFn, void*) override { return false; }
  uint64_t drain() override { return 0; }
  EngineCounters counters() const override {
    EngineCounters c{};
    c.realized = realized_;
    c.fees = fees_;
    return c;
  }
  EngineStatus read_status() const override {
    EngineStatus s{};
    s.counters = counters();
    if (kill_ || (!kill_trigger_.empty() && ::access(kill_trigger_.c_str(), F_OK) == 0)) {
      s.kill_flags = 1;
      s.kill_reason = static_cast<uint8_t>(KillReason::MaxLoss);
      s.kill_trips = 1;
    }
    return s;
  }
  std::string_view name() const override { return "recording"; }
  bool save_state(std::string&) override { return false; }
  void restore_state(std::string&&) override {}

  const RunnerReport& report() const { return report_; }

 private:
  uint64_t drain_all() {
    uint64_t n = 0;
    for (std::size_t i = 0; i < rings_.size(); ++i) {
      while (const auto* m = static_cast<const uint8_t*>(rings_[i]->front())) {
        record(i, m);
        rings_[i]->pop();
        ++n;
      }
    }
    return n;
  }
  void record(std::size_t ring, const uint8_t* m) {
    if (m[4] == 0) return;  // wrap padding
    const int64_t seq = seq_++;
    if (ring == 0 && m[4] == control_layout::kType && m[control_layout::kCommandAt] == 13) {
      report_.pnl_seen = true;
      std::memcpy(&report_.pnl_value, m + control_layout::kArgumentAt, 8);
      report_.pnl_seq = seq;
      return;
    }
    if (ring < venue_rings_from_) return;
    if (report_.first_venue_seq < 0) report_.first_venue_seq = seq;
    if (m[4] == 15 && m[64] == 2) {
      int64_t qty = 0;
      int64_t price = 0;
      std::memcpy(&qty, m + 152, 8);
      std::memcpy(&price, m + 160, 8);
      report_.restored.emplace_back(qty, price);
    }
  }
  // The session's one stored position, as the engine's store writer would send it, and
  // with_fill the fill that made it.
  void write_position() {
    if (store_ring_ == nullptr || qty_ == 0) return;
    RingWriter w;
    w.ring = store_ring_;
    if (with_fill_) {
      FillRecord f{};
      f.length = kFillRecordBytes;
      f.kind = kFillRecordKind;
      f.version = kStoreRecordVersion;
      f.venue = 0;
      f.instrument = 0;
      f.sequence = 1;
      f.engine_ns = mono_clock_ns();
      f.engine_ns_copy = f.engine_ns;
      f.session_id = session_;
      f.venue_ns = wall_clock_ns();
      f.client_order_id = (uint64_t{7} << 32) | 1;
      f.price = price_;
      f.qty = qty_;
      f.qty_booked = qty_;
      f.cumulative = qty_;
      f.position = qty_;
      f.avg_price = price_;
      f.fee_booked = fees_;
      f.fees = fees_;
      f.realized = realized_;
      std::memcpy(f.execution_id, "rec-1", 5);
      f.execution_id_len = 5;
      std::memcpy(f.venue_order_id, "901", 3);
      f.venue_order_id_len = 3;
      if (!w.push(&f)) child_note("fill record dropped");
    }
    PositionRecord r{};
    r.length = kPositionRecordBytes;
    r.kind = kPositionRecordKind;
    r.version = 1;
    r.venue = 0;
    r.instrument = 0;
    r.sequence = 2;
    r.engine_ns = mono_clock_ns();
    r.engine_ns_copy = r.engine_ns;
    r.session_id = session_;
    r.position.position = qty_;
    r.position.avg_price = price_;
    r.position.realized = realized_;
    r.position.fees = fees_;
    r.position.fills = 1;
    r.realized_total = realized_;
    r.fees_total = fees_;
    if (!w.push(&r)) child_note("position record dropped");
  }

  std::vector<MsgRing*> rings_;
  std::size_t venue_rings_from_;
  MsgRing* store_ring_;
  uint64_t session_;
  int64_t realized_;
  int64_t fees_;
  bool kill_;
  int64_t qty_;
  int64_t price_;
  std::string kill_trigger_;  // the engine trips max-loss once this file exists
  bool with_fill_;
  std::atomic<uint8_t> stop_{0};
  int64_t seq_ = 0;
  RunnerReport report_;
};

// ---- Configurations and options.

InstrumentConfig instrument(const std::string& venue, const std::string& symbol) {
  InstrumentConfig in;
  in.venue = venue;
  in.symbol = symbol;
  in.base = "BTC";
  in.quote = "USDT";
  in.tick = "0.01";
  in.lot = "0.001";
  return in;
}

Config start_config(const std::string& dir, int venues = 1,
                    const std::string& kind = "startvenue") {
  Config c;
  c.engine.name = "st";
  c.engine.journal_dir = dir;
  c.engine.epoch_file = dir + "/epoch";
  c.engine.journal = false;
  c.storage.values["backend"] = "none";
  c.strategy.name = "recorder";
  for (int i = 0; i < venues; ++i) {
    VenueConfig v;
    v.name = "v" + std::to_string(i);
    v.kind = kind;
    c.venues.push_back(v);
    c.instruments.push_back(instrument(v.name, "BTCUSDT"));
  }
  return c;
}

// What the factory saw; the factory answers no runner unless asked for one.
struct SeenDeps {
  bool called = false;
  std::size_t input_rings = 0;
  std::vector<std::size_t> capacities;  // of the input rings
  std::size_t store_ring = 0;
  std::size_t journal_ring = 0;
  int64_t carried = 0;
  uint16_t epoch = 0;
  std::vector<FeeRates> fees;
  uint32_t budget = 0;
  int64_t conservatism = 0;
  std::vector<uint8_t> start_params;
  uint32_t must_reconcile = 0;
};

LiveOptions host_options(SeenDeps* seen, std::vector<MsgRing*> extra = {}) {
  LiveOptions o;
  o.no_status = true;
  HostBinding host;
  host.strategy.name = "recorder";
  host.strategy.params = {"spread"};
  host.strategy.input_rings = std::move(extra);
  host.strategy.factory = [seen](RunnerDeps& d) -> std::unique_ptr<IEngineRunner> {
    seen->called = true;
    seen->input_rings = d.input_rings.size();
    for (MsgRing* r : d.input_rings) seen->capacities.push_back(r->capacity());
    seen->store_ring = d.store_ring != nullptr ? d.store_ring->capacity() : 0;
    seen->journal_ring = d.journal_ring != nullptr ? d.journal_ring->capacity() : 0;
    seen->carried = d.carried_pnl;
    seen->epoch = d.session_epoch;
    seen->fees = d.fees;
    seen->budget = d.feed_budget_per_ring;
    seen->conservatism = d.queue_conservatism;
    seen->start_params = d.start_params;
    seen->must_reconcile = d.must_reconcile;
    return nullptr;
  };
  o.host = std::move(host);
  return o;
}

// ---- A host parameter table: spread (double with a mirror, >= 0), levels (int <= 10),
// on (bool), in a 32-byte block.

constexpr std::string_view kStartMeta = "grid v2: two-sided, 3 levels";

std::unique_ptr<ParamTable> make_start_table() {
  std::vector<ParamDescriptor> d(3);
  d[0].name = "spread";
  d[0].kind = 1;
  d[0].offset = 0;
  d[0].raw_offset = 8;
  d[0].has_min_double = true;
  d[0].min_double = 0.0;
  d[1].name = "levels";
  d[1].kind = 0;
  d[1].offset = 16;
  d[1].has_max_int = true;
  d[1].max_int = 10;
  d[2].name = "on";
  d[2].kind = 2;
  d[2].offset = 24;
  return std::make_unique<ParamTable>(std::move(d), 32);
}

uint64_t bits_of(double x) {
  uint64_t b = 0;
  std::memcpy(&b, &x, 8);
  return b;
}

// spread 1.0 (mirror 1e8), levels 2, on true.
std::vector<uint8_t> start_defaults() {
  std::vector<uint8_t> block(32, 0);
  const uint64_t spread = bits_of(1.0);
  const int64_t mirror = 100'000'000;
  const int64_t levels = 2;
  std::memcpy(block.data(), &spread, 8);
  std::memcpy(block.data() + 8, &mirror, 8);
  std::memcpy(block.data() + 16, &levels, 8);
  block[24] = 1;
  return block;
}

struct StartBlock {
  uint64_t spread_bits = 0;
  int64_t mirror = 0;
  int64_t levels = 0;
  int on = -1;
};

StartBlock read_start_block(const std::vector<uint8_t>& block) {
  StartBlock b;
  if (block.size() != 32) return b;
  std::memcpy(&b.spread_bits, block.data(), 8);
  std::memcpy(&b.mirror, block.data() + 8, 8);
  std::memcpy(&b.levels, block.data() + 16, 8);
  b.on = block[24];
  return b;
}

// Standard error of one in-process start, and its exit code.
struct StartRun {
  int code = -1;
  std::string err;
  std::string log;
};

StartRun run_start(const Config& config, const LiveOptions& options) {
  register_start_kinds();
  std::fflush(stderr);
  std::string path = ::testing::TempDir() + "qv_start_err_XXXXXX";
  const int fd = ::mkstemp(path.data());
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  StartRun r;
  r.code = run_session(config, options);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  r.err = read_text(path);
  std::remove(path.c_str());
  r.log = test::drain_log();
  return r;
}

// ---- Start-up failures: code and message, nothing started.

TEST(SessionStart, FailureTable) {
  TempDir dir;
  write_text(dir.file("plain"), "x");
  struct Case {
    const char* what;
    std::function<void(Config&, LiveOptions&)> edit;
    int code;
    std::string message;
  };
  const std::string journal_bad = dir.file("plain") + "/j.qvj";
  const Case cases[] = {
      {"no instruments", [](Config& c, LiveOptions&) { c.instruments.clear(); }, 3,
       "quovix-live: no [[instruments]] configured\n"},
      {"unknown strategy",
       [](Config& c, LiveOptions& o) {
         o.host.reset();
         c.strategy.name = "nope";
       },
       3, "quovix-live: unknown strategy 'nope' (available:)\n"},
      {"no runner factory", [](Config&, LiveOptions& o) { o.host->strategy.factory = nullptr; }, 3,
       "quovix-live: the strategy 'recorder' has no runner factory\n"},
      {"undeclared parameter",
       [](Config& c, LiveOptions&) {
         c.strategy.params["spread"] = "1";
         c.strategy.params["bogus"] = "2";
       },
       3, "quovix-live: recorder: unknown parameter 'bogus' (see --list-strategies)\n"},
      {"single with two venues",
       [&](Config& c, LiveOptions&) {
         c = start_config(dir.path, 2);
         c.engine.threading = "single";
       },
       3, "quovix-live: [engine] threading = \"single\" needs exactly one venue\n"},
      {"single with a gateway",
       [](Config& c, LiveOptions& o) {
         c.engine.threading = "single";
         o.gateway_path = "/tmp/none.sock";
       },
       3,
       "quovix-live: [engine] threading = \"single\" runs the venue in this process; it cannot "
       "attach to a gateway\n"},
      {"fees", [](Config&, LiveOptions&) { script().fees_error = "v0: fee request refused"; }, 4,
       "quovix-live: v0: fee request refused\n"},
      {"journal", [&](Config&, LiveOptions& o) { o.journal = journal_bad; }, 5,
       "quovix-live: cannot open journal " + journal_bad + "\n"},
      {"epoch", [&](Config& c, LiveOptions&) { c.engine.epoch_file = dir.file("plain") + "/e"; }, 3,
       "quovix-live: cannot lock session epoch file " + dir.file("plain") + "/e"},
      {"duplicate symbols",
       [](Config& c, LiveOptions&) { c.instruments.push_back(instrument("v0", "btcusdt")); }, 3,
       "quovix-live: duplicate or empty instrument symbols\n"},
      {"audit without a store",
       [](Config& c, LiveOptions&) { c.venues[0].fill_audit_interval_s = 5; }, 3,
       "quovix-live: venues.v0.fill_audit_interval_s compares the venue's executions with the "
       "store's: it needs [storage] (backend is \"none\")\n"},
      {"audit on a kind without one",
       [](Config& c, LiveOptions&) {
         c.venues[0].fill_audit_interval_s = 5;
         c.storage.values["backend"] = "sqlite";
       },
       3, "quovix-live: venues.v0.fill_audit_interval_s: kind \"startvenue\" has no fill audit\n"},
      {"treasury without transfer credentials",
       [](Config& c, LiveOptions&) {
         c.venues[0].treasury.configured = true;
         c.venues[0].treasury.enabled = true;
         c.venues[0].treasury.asset = "USDT";
       },
       3,
       "quovix-live: venues.v0.treasury: the connector has no transfer credentials "
       "(transfer_api_key_env / transfer_api_secret_env); set them or dry_run = true\n"},
      {"no runner", [](Config&, LiveOptions&) {}, 3,
       "quovix-live: cannot build a live runner for 'recorder'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script().fees_error.clear();
    SeenDeps seen;
    Config config = start_config(dir.path);
    LiveOptions options = host_options(&seen);
    c.edit(config, options);
    const StartRun r = run_start(config, options);
    EXPECT_EQ(r.code, c.code) << r.err << r.log;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Only the last case gets as far as the factory.
    EXPECT_EQ(seen.called, c.code == 3 && std::string(c.what) == "no runner");
  }
  script().fees_error.clear();
}

// The registry lists the strategies that have a factory, in order.
TEST(SessionStart, UnknownStrategyListsTheRegistered) {
  TempDir dir;
  auto& registry = native_strategies();
  const std::size_t before = registry.size();
  register_native_strategy({"alpha", {}, [](RunnerDeps&) { return nullptr; }, {}});
  register_native_strategy({"beta", {}, {}, {}});
  register_native_strategy({"gamma", {"k"}, [](RunnerDeps&) { return nullptr; }, {}});
  Config config = start_config(dir.path);
  config.strategy.name = "beta";  // registered, but without a factory
  LiveOptions options;
  options.no_status = true;
  const StartRun r = run_start(config, options);
  registry.resize(before);
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("quovix-live: unknown strategy 'beta' (available: alpha gamma)\n"),
            std::string::npos)
      << r.err;
}

// With the host's parameter table the configured values go through its accessors onto
// the binding's starting block, which the factory receives; a value the table refuses
// ends the start before anything is opened.
TEST(SessionStart, HostParameterTableChecksAndAppliesTheConfiguredValues) {
  TempDir dir;
  const std::unique_ptr<ParamTable> table = make_start_table();
  struct Case {
    const char* what;
    ConfigTextMap params;
    std::string message;
    StartBlock block;  // what the factory saw, when it was called
  };
  const Case cases[] = {
      {"defaults", {}, "quovix-live: cannot build a live runner for 'recorder'\n",
       {bits_of(1.0), 100'000'000, 2, 1}},
      // levels is a row of the table though the binding's name list holds only spread.
      {"configured", {{"spread", "2.5"}, {"levels", "3"}, {"on", "false"}},
       "quovix-live: cannot build a live runner for 'recorder'\n",
       {bits_of(2.5), 250'000'000, 3, 0}},
      {"undeclared", {{"Spread", "2"}},
       "quovix-live: recorder: unknown parameter 'Spread' (see --list-strategies)\n", {}},
      {"not a number", {{"spread", "2"}, {"levels", "many"}},
       "quovix-live: recorder: parameter 'levels': cannot parse 'many' as int (a whole "
       "number)\n",
       {}},
      {"out of range", {{"levels", "11"}},
       "quovix-live: recorder: parameter 'levels': value 11 outside [-inf, 10]\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeenDeps seen;
    Config config = start_config(dir.path);
    config.strategy.params = c.params;
    LiveOptions options = host_options(&seen);
    options.host->strategy.param_table = table.get();
    options.host->strategy.param_defaults = start_defaults();
    const StartRun r = run_start(config, options);
    EXPECT_EQ(r.code, 3) << r.err << r.log;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    const bool reaches_factory = c.block.on >= 0;
    ASSERT_EQ(seen.called, reaches_factory) << r.err;
    if (!reaches_factory) continue;
    const StartBlock b = read_start_block(seen.start_params);
    EXPECT_EQ(b.spread_bits, c.block.spread_bits);
    EXPECT_EQ(b.mirror, c.block.mirror);
    EXPECT_EQ(b.levels, c.block.levels);
    EXPECT_EQ(b.on, c.block.on);
  }
  // Without a table the factory gets no starting block.
  SeenDeps seen;
  const StartRun r = run_start(start_config(dir.path), host_options(&seen));
  ASSERT_TRUE(seen.called) << r.err;
  EXPECT_TRUE(seen.start_params.empty());
}

// A factory that throws: the exception leaves run_session after what the start built is
// released (the instance lock and the host's notifier among it).
TEST(SessionStart, FactoryExceptionLeavesRunSession) {
  TempDir dir;
  register_start_kinds();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Config config = start_config(dir.path);
    config.engine.instance_lock = true;
    config.storage.values["backend"] = "sqlite";
    LiveOptions options;
    options.no_status = true;
    options.journal = dir.file("thrown.qvj");
    HostBinding host;
    host.strategy.name = "recorder";
    host.strategy.factory = [](RunnerDeps&) -> std::unique_ptr<IEngineRunner> {
      throw std::runtime_error("recorder: no engine today");
    };
    int cleared = 0;
    host.strategy.clear_notifier = [&cleared] { ++cleared; };
    options.host = std::move(host);
    std::string what;
    try {
      (void)run_session(config, options);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    (void)test::drain_log();
    EXPECT_EQ(what, "recorder: no engine today");
    EXPECT_EQ(cleared, 1);
    // The lock went with the frame: another descriptor takes it at once.
    const int fd = ::open(dir.file("st.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    ::close(fd);
  }
}

// The engine takes at most 16 input rings: control, the host's, two per venue.
TEST(SessionStart, SeventeenthInputRingIsRefused) {
  TempDir dir;
  std::vector<std::unique_ptr<MsgRing>> owned;
  std::vector<MsgRing*> extra;
  for (int i = 0; i < 14; ++i) {
    owned.push_back(make_msg_ring(65536));
    extra.push_back(owned.back().get());
  }
  {
    SeenDeps seen;
    const StartRun r = run_start(start_config(dir.path), host_options(&seen, extra));
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("quovix-live: too many engine input rings\n"), std::string::npos) << r.err;
    EXPECT_FALSE(seen.called);
  }
  extra.pop_back();
  SeenDeps seen;
  const StartRun r = run_start(start_config(dir.path), host_options(&seen, extra));
  EXPECT_EQ(r.code, 3) << r.err;  // no runner
  ASSERT_TRUE(seen.called) << r.err;
  EXPECT_EQ(seen.input_rings, 16u);
  // The control ring first, at 64 KiB.
  ASSERT_FALSE(seen.capacities.empty());
  EXPECT_EQ(seen.capacities[0], 65536u);
}

// [storage] ring_bytes: at least 64 KiB, a power of two, 4 MiB when absent; the journal
// ring likewise from [engine] journal_ring_bytes.
TEST(SessionStart, StoreAndJournalRingSizes) {
  struct Case {
    const char* ring_bytes;
    std::size_t store;
  };
  const Case cases[] = {{"1000", 65536}, {"100000", 131072}, {nullptr, 4194304}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ring_bytes != nullptr ? c.ring_bytes : "absent");
    TempDir dir;
    Config config = start_config(dir.path);
    config.storage.values["backend"] = "sqlite";
    if (c.ring_bytes != nullptr) config.storage.values["ring_bytes"] = c.ring_bytes;
    // One journal is enough for its ring (opening one preallocates its file).
    config.engine.journal = c.ring_bytes == nullptr;
    config.engine.journal_ring_bytes = 70000;
    SeenDeps seen;
    const StartRun r = run_start(config, host_options(&seen));
    ASSERT_TRUE(seen.called) << r.err;
    EXPECT_EQ(seen.store_ring, c.store);
    EXPECT_EQ(seen.journal_ring, config.engine.journal ? 131072u : 0u);
  }
}

// The journal files a session left in a directory.
std::vector<std::string> journals_in(const std::string& dir) {
  std::vector<std::string> journals;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".qvj") journals.push_back(entry.path().string());
  }
  return journals;
}

// The journal a session sets up carries a header a reader accepts: above all a
// config_hash of the configuration text stored in it.
TEST(SessionStart, JournalHeaderMatchesItsSections) {
  TempDir dir;
  Config config = start_config(dir.path);
  config.engine.journal = true;
  SeenDeps seen;
  const StartRun r = run_start(config, host_options(&seen));
  ASSERT_TRUE(seen.called) << r.err;
  const std::vector<std::string> journals = journals_in(dir.path);
  ASSERT_EQ(journals.size(), 1u);
  JournalReader reader;
  ASSERT_TRUE(reader.open_file(journals[0])) << reader.problem().message;
  EXPECT_NE(reader.config_text().find("[engine]"), std::string_view::npos);
  EXPECT_EQ(std::string_view(reader.header().strategy_name), "recorder");
  const JournalSummary whole = verify_journal(journals[0]);
  EXPECT_TRUE(whole.ok) << whole.problem.message;
}

// The header's live-session block: venue set A holds the venues that amend in place (the
// venue can and its setting lets it), set B those whose executions are replayed (private,
// of a kind that replays, none in a dry run); a dry run outside a gateway still sends.
TEST(SessionStart, JournalHeaderVenueSets) {
  struct Case {
    bool dry_run;
    uint64_t set_a;
    uint32_t set_b;
  };
  for (const Case c : {Case{false, 1u | 2u, 1u | 8u}, Case{true, 1u | 2u, 0u}}) {
    SCOPED_TRACE(c.dry_run ? "dry run" : "live");
    TempDir dir;
    Config config = start_config(dir.path, 4);
    config.engine.journal = true;
    for (VenueConfig& v : config.venues) v.supports_replace = true;
    config.venues[1].kind = "flatvenue";  // amends; replays nothing
    config.venues[2].public_only = true;
    config.venues[2].supports_replace = false;  // amends, but its setting says no
    script().amending = {"v0", "v1", "v2"};     // v3 cannot
    SeenDeps seen;
    LiveOptions options = host_options(&seen);
    options.dry_run = c.dry_run;
    const StartRun r = run_start(config, options);
    script().amending.clear();
    ASSERT_TRUE(seen.called) << r.err;
    const std::vector<std::string> journals = journals_in(dir.path);
    ASSERT_EQ(journals.size(), 1u);
    JournalReader reader;
    ASSERT_TRUE(reader.open_file(journals[0])) << reader.problem().message;
    EXPECT_EQ(reader.header().venue_set_a, c.set_a);
    EXPECT_EQ(reader.header().venue_set_b, c.set_b);
    EXPECT_EQ(reader.header().orders_flag, 1);
    EXPECT_EQ(reader.header().flags & 3, 3);
  }
}

// The engine holds its orders until these venues have reconciled: the private ones whose
// kind replays executions, none in a dry run.
TEST(SessionStart, VenuesThatMustReconcileBeforeTrading) {
  TempDir dir;
  Config config = start_config(dir.path, 4);
  config.venues[1].kind = "flatvenue";
  config.venues[2].public_only = true;
  SeenDeps seen;
  StartRun r = run_start(config, host_options(&seen));
  ASSERT_TRUE(seen.called) << r.err;
  EXPECT_EQ(seen.must_reconcile, 1u | 8u);

  LiveOptions dry = host_options(&seen);
  dry.dry_run = true;
  seen = SeenDeps{};
  r = run_start(config, dry);
  ASSERT_TRUE(seen.called) << r.err;
  EXPECT_EQ(seen.must_reconcile, 0u);
}

// Fees: the instrument's own rates over the venue's; the account's replace both with a
// WARN; the settings the engine gets in its units.
TEST(SessionStart, FeesAndEngineSettings) {
  TempDir dir;
  Config config = start_config(dir.path, 2);
  config.venues[0].maker_bps = 1.0;
  config.venues[0].taker_bps = 2.5;
  config.venues[1].maker_bps = -0.25;
  config.venues[1].taker_bps = 4.0;
  config.instruments[1].maker_bps = 0.125;
  config.engine.queue_conservatism = 0.55555;
  config.engine.feed_budget_per_ring = 0;
  script().fee_rows = {{0, 100, 250}};  // v0's account: as configured
  SeenDeps seen;
  StartRun r = run_start(config, host_options(&seen));
  script().fee_rows.clear();
  ASSERT_TRUE(seen.called) << r.err;
  ASSERT_EQ(seen.fees.size(), 2u);
  EXPECT_EQ(seen.fees[0].maker, 100);
  EXPECT_EQ(seen.fees[0].taker, 250);
  EXPECT_EQ(seen.fees[1].maker, 13);  // 0.125 bps, half away from zero
  EXPECT_EQ(seen.fees[1].taker, 400);
  EXPECT_EQ(seen.budget, 1u);
  EXPECT_EQ(seen.conservatism, 5556);
  EXPECT_NE(r.log.find("v0: BTCUSDT account fees maker 1 bps, taker 2.5 bps, as configured"),
            std::string::npos)
      << r.log;

  // The account's differ: they win.
  script().fee_rows = {{1, 20, 300}};
  SeenDeps seen2;
  r = run_start(config, host_options(&seen2));
  script().fee_rows.clear();
  ASSERT_TRUE(seen2.called) << r.err;
  EXPECT_EQ(seen2.fees[1].maker, 20);
  EXPECT_EQ(seen2.fees[1].taker, 300);
  EXPECT_NE(r.log.find("using the account's"), std::string::npos) << r.log;
}

// A configuration from a file keeps its lock, kill state and epoch file under its own
// directory whatever the working directory is; one given as text says once that the working
// directory decides.
TEST(SessionStart, RelativePathsBelongToTheConfigurationsDirectory) {
  TempDir dir;
  Config config = start_config(dir.path);
  config.base_dir = dir.path;
  config.engine.journal_dir = "runs";
  config.engine.epoch_file.clear();
  SeenDeps seen;
  StartRun r = run_start(config, host_options(&seen));
  ASSERT_TRUE(seen.called) << r.err;
  EXPECT_EQ(seen.epoch, 1);
  EXPECT_EQ(read_text(dir.file("runs/session_epoch")), "1\n");
  struct stat st {};
  EXPECT_EQ(::stat(dir.file("runs/st.lock").c_str(), &st), 0);
  EXPECT_EQ(r.log.find("configuration given as text"), std::string::npos) << r.log;

  config.base_dir.clear();
  config.engine.journal_dir = dir.file("runs");
  SeenDeps again;
  r = run_start(config, host_options(&again));
  ASSERT_TRUE(again.called) << r.err;
  EXPECT_EQ(again.epoch, 2);
  EXPECT_EQ(test::count_of(r.log, "configuration given as text: its relative paths (journal_dir, "
                                  "lock_file, kill_file, epoch_file, [storage] path, status) "
                                  "resolve against the working directory "),
            1u)
      << r.log;
}

// A latched kill switch refuses the start before any venue is built; a clear starts with
// the whole budget.
TEST(SessionStart, LatchedKillRefusesBeforeVenues) {
  TempDir dir;
  write_text(dir.file("st.kill"),
             "quovix-kill 1\nlatched 1\nreason 2\nrealized_raw -500000000\nfees_raw 1000000\n"
             "sessions 3\nupdated_ns 1\n");
  const int built = script().built.load();
  SeenDeps seen;
  StartRun r = run_start(start_config(dir.path), host_options(&seen));
  EXPECT_EQ(r.code, 6) << r.err;
  EXPECT_EQ(script().built.load(), built);
  EXPECT_FALSE(seen.called);

  LiveOptions cleared = host_options(&seen);
  cleared.clear_kill = true;
  r = run_start(start_config(dir.path), cleared);
  EXPECT_EQ(r.code, 3) << r.err;  // no runner, but past the kill state
  ASSERT_TRUE(seen.called);
  EXPECT_EQ(seen.carried, 0);

  // Unlatched: the earlier sessions' net PnL is carried.
  write_text(dir.file("st.kill"),
             "quovix-kill 1\nlatched 0\nreason 0\nrealized_raw -500000000\nfees_raw 1000000\n"
             "sessions 3\nupdated_ns 1\n");
  SeenDeps again;
  r = run_start(start_config(dir.path), host_options(&again));
  ASSERT_TRUE(again.called) << r.err;
  EXPECT_EQ(again.carried, -501000000);
}

// The session's registry builds binance_spot (and its aliases) with the connector's own
// factory, also over stand-ins the configuration loader registered first.
TEST(SessionStart, BinanceSpotUsesTheRealFactory) {
  std::vector<venues::VenueKind> table;
  venues::register_venue_kinds(table);  // the loader's stand-ins
  const venues::VenueKind* before = venues::find_venue_kind(table, "binance_spot");
  ASSERT_NE(before, nullptr);
  EXPECT_FALSE(venues::venue_kind_built(*before));
  register_session_venue_kinds(table);
  register_session_venue_kinds(table);
  for (const char* name : {"binance_spot", "binance", "sim"}) {
    SCOPED_TRACE(name);
    const venues::VenueKind* row = venues::find_venue_kind(table, name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->kind, "binance_spot");
    EXPECT_EQ(row->factory, venues::binance::binance_spot_kind().factory);
    EXPECT_TRUE(venues::venue_kind_built(*row));
  }
  std::size_t rows = 0;
  for (const venues::VenueKind& r : table) rows += r.kind == "binance_spot" ? 1 : 0;
  EXPECT_EQ(rows, 1u);
  // A binance_spot table is built by that factory: a Binance venue of that name.
  VenueConfig v;
  v.name = "bn";
  v.kind = "binance_spot";
  v.ws_url = "wss://127.0.0.1:1/ws";
  v.rest_url = "https://127.0.0.1:1";
  venues::VenueFactoryContext context;
  context.orders_off = 1;
  const venues::VenueKind* row = venues::find_venue_kind(table, "sim");
  std::unique_ptr<venues::Venue> venue = row->factory(VenueId{0}, v, context);
  ASSERT_NE(venue, nullptr);
  EXPECT_EQ(venue->name(), "bn");
  EXPECT_NE(dynamic_cast<venues::binance::BinanceVenue*>(venue.get()), nullptr);
}

// ---- Whole sessions: restarts on one journal directory.

int64_t env_int(const char* name, int64_t fallback) {
  const std::string v = child_env(name);
  return v.empty() ? fallback : std::stoll(v);
}

// A child's session, its exit code the process's.
[[noreturn]] void run_child_session(const Config& config, const LiveOptions& options) {
  Logger::instance().start(stdout, LogLevel::OFF);
  const int code = run_session(config, options);
  Logger::instance().stop();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

TEST(SessionStartChild, DISABLED_Session) {
  const std::string dir = child_env("QV_START_DIR");
  ASSERT_FALSE(dir.empty());
  register_start_kinds();
  const std::string kind =
      child_env("QV_START_KIND").empty() ? "startvenue" : child_env("QV_START_KIND");
  Config config = start_config(dir, 1, kind);
  config.storage.values["backend"] = "sqlite";
  LiveOptions options;
  options.no_status = true;
  options.duration_ns = env_int("QV_START_DURATION_MS", 0) * 1'000'000;
  options.clear_kill = child_env("QV_START_CLEAR") == "1";
  options.takeover = child_env("QV_START_TAKEOVER") == "1";
  options.standby = child_env("QV_START_STANDBY") == "1";
  config.engine.instance_lock = child_env("QV_START_LOCK") == "1";
  const std::string trigger = child_env("QV_START_KILL_TRIGGER");
  const int64_t realized = env_int("QV_START_REALIZED", 0);
  const int64_t fees = env_int("QV_START_FEES", 0);
  const bool kill = child_env("QV_START_KILL") == "1";
  const int64_t qty = env_int("QV_START_QTY", 0);
  const int64_t price = env_int("QV_START_PRICE", 0);
  HostBinding host;
  host.strategy.name = "recorder";
  // The host's parameter table with configured values, its meta text and a journal.
  std::unique_ptr<ParamTable> table;
  if (child_env("QV_START_PARAMS") == "1") {
    table = make_start_table();
    host.strategy.param_table = table.get();
    host.strategy.param_defaults = start_defaults();
    host.strategy.meta = std::string(kStartMeta);
    config.strategy.params = {{"spread", "2.5"}, {"levels", "3"}};
    options.journal = dir + "/params.qvj";
  }
  options.move_other_threads = child_env("QV_START_MOVE") == "1";
  config.engine.cpu = static_cast<int32_t>(env_int("QV_START_CPU", -1));
  host.strategy.factory = [=](RunnerDeps& d) -> std::unique_ptr<IEngineRunner> {
    child_note("epoch " + std::to_string(d.session_epoch));
    if (!d.start_params.empty()) {
      const StartBlock b = read_start_block(d.start_params);
      child_note("start spread " + std::to_string(b.spread_bits) + " mirror " +
                 std::to_string(b.mirror) + " levels " + std::to_string(b.levels) + " on " +
                 std::to_string(b.on));
    }
    return std::make_unique<RecordingRunner>(d, realized, fees, kill, qty, price, trigger,
                                             child_env("QV_START_FILL") == "1");
  };
  host.strategy.on_result = [](IEngineRunner& r) {
    const RunnerReport& rep = static_cast<RecordingRunner&>(r).report();
    child_note("pnl " + std::to_string(rep.pnl_seen ? 1 : 0) + " " + std::to_string(rep.pnl_value) +
               " at " + std::to_string(rep.pnl_seq) + " first venue event at " +
               std::to_string(rep.first_venue_seq));
    for (const auto& [q, p] : rep.restored) {
      child_note("restored " + std::to_string(q) + " @ " + std::to_string(p));
    }
    child_note("restored count " + std::to_string(rep.restored.size()));
  };
  options.host = std::move(host);
  run_child_session(config, options);
}

bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// One session on the journal directory dir; its output in a directory of its own, so
// that two sessions at once keep their logs apart.
struct SessionRun {
  TempDir output;
  std::unique_ptr<SelfChild> child;
  std::string notes_path;
  SessionRun(const TempDir& dir, const std::string& tag, std::vector<std::string> env) {
    notes_path = dir.file(tag + ".notes");
    env.push_back("QV_START_DIR=" + dir.path);
    env.push_back("QV_START_NOTES=" + notes_path);
    child = std::make_unique<SelfChild>("DISABLED_Session", env, output);
  }
  int wait() { return child->wait(20000); }
  std::string notes() const { return read_text(notes_path); }
  bool wait_log(const std::string& what) const {
    return wait_until([&] { return log().find(what) != std::string::npos; });
  }
  std::string log() const { return child->out() + child->err(); }
};

// The number after key in text, or -1.
int64_t number_after(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + key.size()));
}

const std::vector<std::string> kFirstRun = {"QV_START_REALIZED=-1250000000",
                                            "QV_START_FEES=3100000", "QV_START_QTY=50000000",
                                            "QV_START_PRICE=10000000000"};

// What the second run of a journal directory must see of the first.
void expect_second_run(const TempDir& dir, SessionRun& second, int64_t first_epoch) {
  ASSERT_EQ(second.wait(), 0) << second.log();
  const std::string notes = second.notes();
  EXPECT_NE(notes.find("pnl 1 -1253100000 at 0 "), std::string::npos) << notes;
  // Command 13 came before any venue event.
  const int64_t first_venue = number_after(notes, "first venue event at ");
  EXPECT_TRUE(first_venue == -1 || first_venue > 0) << notes;
  EXPECT_NE(notes.find("restored 50000000 @ 10000000000"), std::string::npos) << notes;
  EXPECT_EQ(number_after(notes, "epoch "), first_epoch + 1) << notes;
  const std::string kill = read_text(dir.file("st.kill"));
  EXPECT_NE(kill.find("sessions 2\n"), std::string::npos) << kill;
}

TEST(SessionStartRestart, CarriesPnlPositionsAndEpoch) {
  TempDir dir;
  std::vector<std::string> env = kFirstRun;
  env.push_back("QV_START_DURATION_MS=100");
  SessionRun first(dir, "first", env);
  ASSERT_EQ(first.wait(), 0) << first.log();
  const std::string notes1 = first.notes();
  EXPECT_NE(notes1.find("pnl 1 0 at 0 "), std::string::npos) << notes1;
  EXPECT_NE(notes1.find("restored count 0"), std::string::npos) << notes1;
  const int64_t epoch1 = number_after(notes1, "epoch ");
  EXPECT_GT(epoch1, 0);
  const std::string kill1 = read_text(dir.file("st.kill"));
  EXPECT_NE(kill1.find("realized_raw -1250000000\nfees_raw 3100000\nsessions 1\n"),
            std::string::npos)
      << kill1;

  SessionRun second(dir, "second", {"QV_START_DURATION_MS=100"});
  expect_second_run(dir, second, epoch1);
}

// The same after the first run was SIGKILLed: what it had persisted is carried.
TEST(SessionStartRestart, CarriesAfterSigkill) {
  TempDir dir;
  SessionRun first(dir, "first", kFirstRun);
  // The kill file holds the session's PnL and the store its position row.
  ASSERT_TRUE(wait_until([&] {
    return read_text(dir.file("st.kill")).find("realized_raw -1250000000") != std::string::npos;
  })) << first.log();
  ASSERT_TRUE(wait_until([&] {
    std::unique_ptr<store::Reader> reader;
    store::make_sqlite_reader(reader);
    store::OpenOptions o;
    o.name = "st";
    o.dir = dir.path;
    o.read_only = true;
    if (!reader->open(o).ok()) return false;
    store::ReportFilter filter;
    filter.engine = "st";
    const store::ResumePlanResult plan = reader->resume_plan(filter);
    return plan.ok() && !plan.value().restored_positions.empty();
  })) << first.log();
  const int64_t epoch1 = number_after(first.notes(), "epoch ");
  ::kill(first.child->pid(), SIGKILL);
  EXPECT_EQ(first.wait(), 128 + SIGKILL);

  SessionRun second(dir, "second", {"QV_START_DURATION_MS=100"});
  expect_second_run(dir, second, epoch1);
}

// A venue whose kind cannot replay executions starts flat: no position message, no seed.
TEST(SessionStartRestart, VenueThatCannotReplayStartsFlat) {
  TempDir dir;
  std::vector<std::string> env = kFirstRun;
  env.push_back("QV_START_DURATION_MS=100");
  SessionRun first(dir, "first", env);
  ASSERT_EQ(first.wait(), 0) << first.log();
  SessionRun second(dir, "second", {"QV_START_DURATION_MS=100", "QV_START_KIND=flatvenue"});
  ASSERT_EQ(second.wait(), 0) << second.log();
  const std::string notes = second.notes();
  EXPECT_NE(notes.find("pnl 1 -1253100000 at 0 "), std::string::npos) << notes;
  EXPECT_NE(notes.find("restored count 0"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("seed "), std::string::npos) << notes;
}

// A max-loss kill ends with 6 and latches; the next start refuses with 6 building nothing;
// a clear starts again with the whole budget.
TEST(SessionStartRestart, MaxLossLatchesUntilCleared) {
  TempDir dir;
  SessionRun first(dir, "first", {"QV_START_KILL=1", "QV_START_REALIZED=-900000000"});
  ASSERT_EQ(first.wait(), 6) << first.log();
  const std::string kill = read_text(dir.file("st.kill"));
  EXPECT_NE(kill.find("latched 1\n"), std::string::npos) << kill;

  SessionRun refused(dir, "refused", {"QV_START_DURATION_MS=100"});
  EXPECT_EQ(refused.wait(), 6) << refused.log();
  EXPECT_EQ(refused.notes().find("epoch "), std::string::npos) << refused.notes();

  SessionRun cleared(dir, "cleared", {"QV_START_DURATION_MS=100", "QV_START_CLEAR=1"});
  ASSERT_EQ(cleared.wait(), 0) << cleared.log();
  EXPECT_NE(cleared.notes().find("pnl 1 0 at 0 "), std::string::npos) << cleared.notes();
}

// ---- The host's parameters through a whole session.

uint32_t u32_at(const std::string& bytes, std::size_t at) {
  uint32_t v = 0;
  if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

struct StoredParam {
  std::string name;
  std::string value;
  int64_t raw = 0;
  bool raw_null = true;
};

// The starting parameter rows (seq 0) of the only session in the store at path.
std::vector<StoredParam> stored_start_params(const std::string& path, std::string& origin,
                                             int64_t& complete) {
  std::vector<StoredParam> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name, value, raw FROM param_values WHERE seq = 0 ORDER BY name",
                         -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      StoredParam p;
      p.name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      p.value = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      p.raw_null = sqlite3_column_type(st, 2) == SQLITE_NULL;
      p.raw = sqlite3_column_int64(st, 2);
      out.push_back(p);
    }
  }
  sqlite3_finalize(st);
  if (sqlite3_prepare_v2(db, "SELECT origin, complete FROM param_updates WHERE seq = 0", -1, &st,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    origin = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    complete = sqlite3_column_int64(st, 1);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// [strategy.params] over the table's starting block reach the factory; the journal header
// lists the table's parameters and carries the meta text; the store's starting rows are
// the applied values with their raw words.
TEST(SessionStartParams, ReachTheEngineTheJournalAndTheStore) {
  TempDir dir;
  SessionRun run(dir, "params", {"QV_START_DURATION_MS=100", "QV_START_PARAMS=1"});
  ASSERT_EQ(run.wait(), 0) << run.log();
  const std::string notes = run.notes();
  EXPECT_NE(notes.find("start spread " + std::to_string(bits_of(2.5)) +
                       " mirror 250000000 levels 3 on 1"),
            std::string::npos)
      << notes;

  const std::string journal = read_text(dir.file("params.qvj"));
  ASSERT_GE(journal.size(), 256u);
  ASSERT_EQ(journal.compare(0, 4, "QVJ1"), 0);
  const uint32_t instruments = u32_at(journal, 12);
  const uint32_t config_bytes = u32_at(journal, 116);
  EXPECT_EQ(u32_at(journal, 132), 3u);             // param_count
  const uint32_t params_bytes = u32_at(journal, 136);
  const uint32_t meta_bytes = u32_at(journal, 144);
  const std::string expected_params =
      std::string("\x01\x06spread\x00\x06levels\x02\x02on", 20);
  EXPECT_EQ(params_bytes, expected_params.size());
  EXPECT_EQ(meta_bytes, kStartMeta.size());
  const auto padded = [](std::size_t n) { return (n + 63) / 64 * 64; };
  const std::size_t params_at = 256 + 128 * std::size_t{instruments} + padded(config_bytes);
  const std::size_t meta_at = params_at + padded(params_bytes);
  ASSERT_GE(journal.size(), meta_at + meta_bytes);
  EXPECT_EQ(journal.substr(params_at, params_bytes), expected_params);
  EXPECT_EQ(journal.substr(meta_at, meta_bytes), kStartMeta);
  EXPECT_EQ(u32_at(journal, 8), meta_at + padded(meta_bytes));  // header_bytes

  std::string origin;
  int64_t complete = -1;
  const std::vector<StoredParam> rows = stored_start_params(dir.file("st.db"), origin, complete);
  ASSERT_EQ(rows.size(), 3u) << run.log();
  EXPECT_EQ(origin, "initial");
  EXPECT_EQ(complete, 1);
  const struct {
    const char* name;
    const char* value;
    int64_t raw;
  } expected[] = {{"levels", "3", 3},
                  {"on", "true", 1},
                  {"spread", "2.5", static_cast<int64_t>(bits_of(2.5))}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(rows[i].name, expected[i].name);
    EXPECT_EQ(rows[i].value, expected[i].value);
    EXPECT_FALSE(rows[i].raw_null);
    EXPECT_EQ(rows[i].raw, expected[i].raw);
  }
}

// The process's other threads leave the pinned CPUs only when the options ask for it.
TEST(SessionStartParams, OtherThreadsMoveOnlyWhenAsked) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) last = c;
  }
  ASSERT_GE(last, 0);
  const std::string cpu = "QV_START_CPU=" + std::to_string(last);
  for (const bool move : {true, false}) {
    SCOPED_TRACE(move);
    TempDir dir;
    SessionRun run(dir, "placement",
                   {"QV_START_DURATION_MS=50", cpu, move ? "QV_START_MOVE=1" : "QV_START_MOVE=0"});
    ASSERT_EQ(run.wait(), 0) << run.log();
    // With one CPU the step still runs and says that every CPU is pinned.
    const bool moved = run.log().find("thread affinity") != std::string::npos;
    EXPECT_EQ(moved, move) << run.log();
    if (move && CPU_COUNT(&set) > 1) {
      EXPECT_NE(run.log().find("thread(s) of this process moved to CPUs "), std::string::npos)
          << run.log();
    }
  }
}

// ---- Take-over of a running session's account.

std::size_t stored_sessions(const std::string& dir) {
  std::unique_ptr<store::Reader> reader;
  store::make_sqlite_reader(reader);
  store::OpenOptions o;
  o.name = "st";
  o.dir = dir;
  o.read_only = true;
  if (!reader->open(o).ok()) return 0;
  store::ReportFilter filter;
  filter.engine = "st";
  const store::TableResult t = reader->list_sessions(filter);
  return t.ok() ? t.value().rows.size() : 0;
}

// The fill and position rows of the newest session, straight from the database.
struct StoredRows {
  int64_t sessions = -1;
  int64_t fills = -1;
  int64_t position_qty = -1;
};

StoredRows rows_of_last_session(const std::string& path) {
  StoredRows out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  auto one = [db](const char* sql) {
    int64_t v = -1;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return v;
  };
  out.sessions = one("SELECT COUNT(*) FROM sessions");
  out.fills = one(
      "SELECT COUNT(*) FROM fills WHERE session_id = (SELECT MAX(session_id) FROM sessions)");
  out.position_qty = one(
      "SELECT qty_raw FROM positions WHERE session_id = (SELECT MAX(session_id) FROM sessions) "
      "ORDER BY seq DESC LIMIT 1");
  sqlite3_close(db);
  return out;
}

// A warm standby asks the holder to hand over once its books are synced, takes the lock
// when the holder lets go and prepares the account: private channels on the venue thread,
// the carried PnL, its own store session, its pid in the lock file.
TEST(SessionStartTakeover, TakesTheAccountOver) {
  TempDir dir;
  SessionRun holder(dir, "holder", {"QV_START_LOCK=1", "QV_START_REALIZED=-100000000"});
  ASSERT_TRUE(wait_until([&] {
    return read_lock_holder_pid(dir.file("st.lock")) ==
               static_cast<uint32_t>(holder.child->pid()) &&
           std::filesystem::exists(dir.file("st.ctl"));
  })) << holder.log();
  SessionRun standby(dir, "standby",
                     {"QV_START_TAKEOVER=1", "QV_START_QTY=30000000",
                      "QV_START_PRICE=20000000000", "QV_START_FILL=1"});
  ASSERT_TRUE(standby.wait_log("standby: took over after ")) << standby.log() << holder.log();
  EXPECT_EQ(holder.wait(), 0) << holder.log();
  EXPECT_NE(holder.log().find("shutting down (control socket: handoff)"), std::string::npos)
      << holder.log();
  const std::string log = standby.log();
  EXPECT_NE(log.find("ms warm; opening the private channels"), std::string::npos) << log;
  EXPECT_NE(log.find("takeover: handoff accepted after "), std::string::npos) << log;
  EXPECT_EQ(read_lock_holder_pid(dir.file("st.lock")), static_cast<uint32_t>(standby.child->pid()));
  ASSERT_TRUE(wait_until([&] {
    return standby.notes().find("private v0 on the venue thread") != std::string::npos;
  })) << standby.notes();
  EXPECT_TRUE(wait_until([&] { return stored_sessions(dir.path) == 2; }));
  // The new holder answers on the control socket with its own status.
  std::string reply;
  ASSERT_EQ(send_control_command(dir.file("st.ctl"), "status", 5000, reply), 0) << reply;
  EXPECT_NE(reply.find("events="), std::string::npos) << reply;
  ::kill(standby.child->pid(), SIGTERM);
  EXPECT_EQ(standby.wait(), 0) << standby.log();
  // The holder's PnL reached the engine after the take-over.
  EXPECT_NE(standby.notes().find("pnl 1 -100000000 at "), std::string::npos) << standby.notes();
  EXPECT_EQ(standby.notes().find("elsewhere"), std::string::npos) << standby.notes();
  // What the new holder's engine wrote, before and after the take-over, is in its store.
  const StoredRows rows = rows_of_last_session(dir.file("st.db"));
  EXPECT_EQ(rows.fills, 1) << standby.log();
  EXPECT_EQ(rows.position_qty, 30000000) << standby.log();
  EXPECT_EQ(rows.sessions, 2);
}

// A holder that does not answer the handoff: the take-over fails with 8, and the standby
// cancels nothing of the account it never held.
TEST(SessionStartTakeover, RefusedHandoffEndsWithEight) {
  TempDir dir;
  InstanceLock lock;
  std::string error;
  ASSERT_EQ(lock_file(lock, dir.file("st.lock"), error), 0) << error;
  SessionRun standby(dir, "standby", {"QV_START_TAKEOVER=1"});
  EXPECT_EQ(standby.wait(), 8) << standby.log();
  const std::string log = standby.log();
  EXPECT_NE(log.find("did not accept the handoff"), std::string::npos) << log;
  EXPECT_NE(log.find("no venue cancel_all: this standby never took over"), std::string::npos)
      << log;
  EXPECT_NE(standby.notes().find("pnl 0 "), std::string::npos) << standby.notes();
  release_instance_lock(lock);
}

// A kill switch latched while the standby waited refuses the take-over with 6; the engine
// never gets the carried PnL.
TEST(SessionStartTakeover, LatchedKillRefusesTheTakeover) {
  TempDir dir;
  const std::string trigger = dir.file("trip");
  SessionRun holder(
      dir, "holder",
      {"QV_START_LOCK=1", "QV_START_REALIZED=-900000000", "QV_START_KILL_TRIGGER=" + trigger});
  ASSERT_TRUE(wait_until([&] {
    return read_lock_holder_pid(dir.file("st.lock")) == static_cast<uint32_t>(holder.child->pid());
  })) << holder.log();
  SessionRun standby(dir, "standby", {"QV_START_STANDBY=1"});
  ASSERT_TRUE(standby.wait_log("connected to market data only")) << standby.log();
  write_text(trigger, "1");
  EXPECT_EQ(holder.wait(), 6) << holder.log();
  EXPECT_EQ(standby.wait(), 6) << standby.log();
  EXPECT_NE(standby.notes().find("pnl 0 "), std::string::npos) << standby.notes();
  EXPECT_EQ(standby.notes().find("private v0"), std::string::npos) << standby.notes();
}

// ---- One engine, one session: a second start beside a running one is refused.

// Child: a session as DISABLED_Session runs it, but with a status file (QV_PAIR_STATUS),
// optionally a dry run (QV_PAIR_DRY: its own engine name, no store) and the lock flag left
// at its default.
TEST(SessionPairChild, DISABLED_LockedPair) {
  const std::string dir = child_env("QV_START_DIR");
  ASSERT_FALSE(dir.empty());
  register_start_kinds();
  const bool dry = child_env("QV_PAIR_DRY") == "1";
  Config config = start_config(dir, 1, "startvenue");
  config.storage.values["backend"] = dry ? "none" : "sqlite";
  if (dry) config.engine.name = "st-dryrun";
  LiveOptions options;
  options.status = child_env("QV_PAIR_STATUS");
  options.no_status = options.status.empty();
  options.dry_run = dry;
  options.duration_ns = env_int("QV_START_DURATION_MS", 0) * 1'000'000;
  HostBinding host;
  host.strategy.name = "recorder";
  host.strategy.factory = [](RunnerDeps& d) -> std::unique_ptr<IEngineRunner> {
    child_note("epoch " + std::to_string(d.session_epoch));
    return std::make_unique<RecordingRunner>(d, -1250000000, 3100000, false, 50000000,
                                             10000000000);
  };
  options.host = std::move(host);
  run_child_session(config, options);
}

struct FileSeen {
  std::string bytes;
  int64_t mtime_ns = 0;
  bool operator==(const FileSeen&) const = default;
};

// Every file of dir: its bytes and modification time.
std::map<std::string, FileSeen> files_of(const std::string& dir) {
  std::map<std::string, FileSeen> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0) continue;
    FileSeen f;
    if (S_ISREG(st.st_mode)) f.bytes = read_text(e.path().string());
    f.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    out[e.path().filename().string()] = std::move(f);
  }
  return out;
}

// The status file's identity: magic, version, pid, session and start time (the record
// sits at offset 8); a session creating the file would reset them.
std::string status_identity(const std::string& path) {
  const std::string bytes = read_text(path);
  return bytes.size() >= 40 ? bytes.substr(8, 32) : std::string();
}

uint32_t status_pid(const std::string& path) {
  const std::string id = status_identity(path);
  uint32_t pid = 0;
  if (id.size() == 32) std::memcpy(&pid, id.data() + 12, 4);
  return pid;
}

// With [engine] instance_lock at its default (off), a second session of the same
// configuration refuses with 8 and names the first, before it reads or writes any of the
// first's files; the first runs on and stops cleanly. A dry run of the same engine still
// starts beside it.
TEST(SessionStartSecond, RefusedWhileTheFirstRunsTouchingNothing) {
  TempDir dir;
  const std::string status = dir.file("st.status");
  struct PairRun {
    TempDir output;
    std::unique_ptr<SelfChild> child;
    PairRun(const TempDir& dir, const std::string& tag, std::vector<std::string> env) {
      env.push_back("QV_START_DIR=" + dir.path);
      env.push_back("QV_START_NOTES=" + dir.file(tag + ".notes"));
      child = std::make_unique<SelfChild>("DISABLED_LockedPair", env, output);
    }
    std::string log() const { return child->out() + child->err(); }
  };
  PairRun first(dir, "first", {"QV_PAIR_STATUS=" + status});
  const uint32_t first_pid = static_cast<uint32_t>(first.child->pid());
  ASSERT_TRUE(wait_until([&] {
    return std::filesystem::exists(dir.file("st.ctl")) && status_pid(status) == first_pid &&
           read_text(dir.file("st.kill")).find("realized_raw -1250000000\n") != std::string::npos;
  })) << first.log();
  // Held for the session's whole life, though [engine] instance_lock is off.
  EXPECT_EQ(read_lock_holder_pid(dir.file("st.lock")), first_pid);
  // What the first changes by itself (its status record, its store) is told apart from
  // what nobody but a second session would touch.
  const auto before = files_of(dir.path);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto settled = files_of(dir.path);
  ASSERT_EQ(before.size(), settled.size());
  for (const char* name : {"st.kill", "epoch", "first.notes"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(before.contains(name));
    EXPECT_TRUE(before.at(name) == settled.at(name));
  }
  const std::string identity = status_identity(status);

  // Bounded: without the refusal it would run 500 ms and end with 0.
  PairRun second(dir, "second", {"QV_PAIR_STATUS=" + status, "QV_START_DURATION_MS=500"});
  EXPECT_EQ(second.child->wait(20000), 8) << second.log();
  const std::string err = second.child->err();
  EXPECT_NE(err.find("quovix-live: process " + std::to_string(first_pid) +
                     " holds the instance lock " + dir.file("st.lock")),
            std::string::npos)
      << second.log();
  const auto after = files_of(dir.path);
  std::vector<std::string> names_before, names_after;
  for (const auto& [name, seen] : before) names_before.push_back(name);
  for (const auto& [name, seen] : after) names_after.push_back(name);
  EXPECT_EQ(names_after, names_before);
  for (const auto& [name, seen] : settled) {
    SCOPED_TRACE(name);
    if (!(before.at(name) == seen) || !after.contains(name)) continue;  // the first's own
    EXPECT_TRUE(after.at(name) == seen);
  }
  EXPECT_EQ(status_identity(status), identity);
  EXPECT_EQ(status_pid(status), first_pid);
  EXPECT_EQ(stored_sessions(dir.path), 1u);

  // A dry run of the same engine takes no lock and runs beside it.
  PairRun dry(dir, "dry", {"QV_PAIR_DRY=1", "QV_START_DURATION_MS=200"});
  EXPECT_EQ(dry.child->wait(20000), 0) << dry.log();
  EXPECT_EQ(read_lock_holder_pid(dir.file("st.lock")), first_pid);

  // The first still answers and stops cleanly, leaving the lock free and empty.
  std::string reply;
  ASSERT_EQ(send_control_command(dir.file("st.ctl"), "status", 5000, reply), 0) << reply;
  EXPECT_NE(reply.find("events="), std::string::npos) << reply;
  ::kill(first.child->pid(), SIGTERM);
  EXPECT_EQ(first.child->wait(20000), 0) << first.log();
  EXPECT_EQ(read_text(dir.file("st.lock")), "");
  EXPECT_NE(read_text(dir.file("st.kill")).find("sessions 1\n"), std::string::npos);
}

// A standby whose venue cannot hold its private channels back waits cold, and says why
// once.
TEST(SessionStartSecond, ColdStandbySaysWhyOnce) {
  TempDir dir;
  InstanceLock lock;
  std::string error;
  ASSERT_EQ(lock_file(lock, dir.file("st.lock"), error), 0) << error;
  SessionRun standby(dir, "standby",
                     {"QV_START_STANDBY=1", "QV_START_KIND=flatvenue", "QV_START_DURATION_MS=100"});
  ASSERT_TRUE(standby.wait_log("taking over when it exits")) << standby.log();
  release_instance_lock(lock);
  (void)test::drain_log();
  EXPECT_EQ(standby.wait(), 0) << standby.log();
  const std::string log = standby.log();
  const std::string why =
      "standby: a venue cannot hold its private channels back; waiting for the lock before "
      "connecting";
  EXPECT_EQ(test::count_of(log, why), 1u) << log;
  EXPECT_NE(log.find("standby: instance lock " + dir.file("st.lock") + " taken over"),
            std::string::npos)
      << log;
}

// Under threading "single" no auditor runs: a venue that asks for one is told so, and the
// audit's own requirements (a store, a kind that audits) are not checked.
TEST(SessionStartSecond, SingleThreadingBuildsNoFillAudit) {
  TempDir dir;
  Config config = start_config(dir.path);
  config.engine.threading = "single";
  config.venues[0].fill_audit_interval_s = 5;
  SeenDeps seen;
  const StartRun r = run_start(config, host_options(&seen));
  EXPECT_EQ(r.code, 3) << r.err;  // the factory answers no runner
  EXPECT_TRUE(seen.called) << r.err;
  EXPECT_EQ(r.err.find("fill_audit_interval_s"), std::string::npos) << r.err;
  const std::string said = "v0: no fill audit: [engine] threading = \"single\" runs no auditor";
  EXPECT_EQ(test::count_of(r.log, said), 1u) << r.log;
}

}  // namespace
}  // namespace quovix::live
