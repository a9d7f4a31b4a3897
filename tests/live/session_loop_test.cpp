// The session's main loop, stop reasons, shutdown order and exit codes. Whole sessions run
// as this program re-run (one disabled test), with a scripted venue kind and engine
// runner; what they did is appended to an event file the parent reads afterwards.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "live/session_test_support.hpp"
#include "quovix/config/config.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/live/control_message.hpp"
#include "quovix/live/control_socket.hpp"
#include "quovix/live/session_loop.hpp"
#include "quovix/live/session_runner.hpp"
#include "quovix/live/session_signals.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"
#include "support/subprocess.hpp"

namespace quovix::live {
namespace {

using test::child_env;
using test::read_text;
using test::SelfChild;
using test::TempDir;

// ---- The exit-code table and the small checks.

TEST(SessionLoopCodes, ExitCodeTable) {
  struct Case {
    StopReason reason;
    int takeover;
    bool cancel_ok;
    bool overflow;
    int code;
  };
  const Case cases[] = {
      {StopReason::DurationElapsed, 0, true, false, 0},
      {StopReason::Signal, 0, true, false, 0},
      {StopReason::ControlStop, 0, true, false, 0},
      {StopReason::ControlHandoff, 0, true, false, 0},
      {StopReason::OrderRingOverflow, 0, true, true, 5},
      {StopReason::InlineFailed, 0, true, false, 5},
      {StopReason::JournalFailed, 0, true, false, 5},
      {StopReason::GatewayLost, 0, true, false, 5},
      {StopReason::KillSwitch, 0, true, false, 6},
      {StopReason::SlowTierFailed, 0, true, false, 7},
      {StopReason::TakeoverFailed, 8, true, false, 8},
      {StopReason::TakeoverFailed, 3, true, false, 3},
      {StopReason::TakeoverFailed, 6, true, false, 6},
      // A failed cancel-all or an overflow seen at any time overrides every reason.
      {StopReason::Signal, 0, false, false, 5},
      {StopReason::KillSwitch, 0, false, false, 5},
      {StopReason::SlowTierFailed, 0, true, true, 5},
      {StopReason::Signal, 0, true, true, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_exit_code(c.reason, c.takeover, c.cancel_ok, c.overflow), c.code)
        << stop_reason_text(c.reason) << " takeover=" << c.takeover;
  }
  EXPECT_EQ(stop_reason_text(StopReason::TakeoverFailed), "the standby did not take over");
  EXPECT_EQ(stop_reason_text(static_cast<StopReason>(12)), "?");
}

TEST(SessionLoopCodes, GatewayAttachmentClosed) {
  EXPECT_TRUE(gateway_attachment_closed(-1));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  EXPECT_FALSE(gateway_attachment_closed(sv[0]));  // open and quiet
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  EXPECT_TRUE(gateway_attachment_closed(sv[0]));  // the gateway never writes: input is an end
  char c;
  ASSERT_EQ(::read(sv[0], &c, 1), 1);
  EXPECT_FALSE(gateway_attachment_closed(sv[0]));
  ::close(sv[1]);
  EXPECT_TRUE(gateway_attachment_closed(sv[0]));  // peer gone
  ::close(sv[0]);
}

// ---- The child's scripted session.

// One line per event, appended by any thread of the child.
void child_event(const std::string& line) {
  static const std::string path = child_env("QV_LOOP_EVENTS");
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

int64_t env_ms(const char* name, int64_t fallback) {
  const std::string v = child_env(name);
  return v.empty() ? fallback : std::stoll(v);
}

class LoopVenue final : public venues::Venue {
 public:
  LoopVenue(venues::VenueId id, std::string name) : id_(id), name_(std::move(name)) {}
  venues::VenueId id() const noexcept override { return id_; }
  std::string_view name() const noexcept override { return name_; }
  venues::VenueReadiness readiness() const noexcept override { return {}; }
  venues::VenueOutcome<venues::Nothing> load_reference_data(InstrumentTable&) override {
    return {};
  }
  void attach(const InstrumentIndex*, InstrumentTable*, RingWriter*, RingWriter* events,
              MsgRing*) override {
    events_ = events;
  }
  void connect(net::Reactor&) override {}
  void disconnect() override { child_event("disconnect " + name_); }
  bool request_private_channels() override { return true; }
  void open_private_channels() override { child_event("private " + name_); }
  void subscribe(const uint32_t*, std::size_t) override {}
  void tick(int64_t) override {
    if (!ticked_) child_event("tick " + name_);
    ticked_ = true;
  }
  void drain_commands() override {}
  void send_commands(const venues::OrderCommand* const*, uint32_t) override {}
  void poll() override {
    // Floods its order-event ring once a stop signal is recorded: the engine here never
    // reads it, so the ring overflows while the session shuts down.
    if (flooded_ || events_ == nullptr || child_env("QV_LOOP_FLOOD") != name_) return;
    if (stop_signal() == 0) return;
    flooded_ = true;
    alignas(8) uint8_t m[128] = {};
    const uint32_t len = 128;
    std::memcpy(m, &len, 4);
    m[4] = 10;
    m[5] = 1;
    for (int i = 0; i < 100000 && events_->push(m); ++i) {
    }
    child_event("flooded " + name_);
  }
  void resync_books() override {}
  void request_reconcile() override {}
  bool cancel_all() override {
    const bool ok = child_env("QV_LOOP_CANCEL_FAILS") != name_;
    child_event("cancel_all " + name_ + (ok ? " ok" : " failed"));
    return ok;
  }
  venues::VenueStatus read_status() const noexcept override {
    venues::VenueStatus s{};
    s.books_synced = 1;
    s.books_subscribed = 1;
    // QV_LOOP_SHADOWS names a venue that still holds order shadows at the stop.
    if (child_env("QV_LOOP_SHADOWS") == name_) s.shadows = 2;
    return s;
  }
  // Its round ends at the third look.
  uint64_t ask_settle_round() override {
    child_event("settle round " + name_);
    return 1;
  }
  uint64_t settle_rounds_ended() const noexcept override { return ++looks_ >= 3 ? 1 : 0; }
  // Owed from kOwedFrom (plus the venue's index): QV_LOOP_OWED_DONE names a venue whose
  // replay finishes once pressed, QV_LOOP_OWED_STUCK one whose replay the venue refuses.
  int64_t owed_replay_from() const noexcept override {
    const int64_t from = kOwedFrom + id_.get();
    if (child_env("QV_LOOP_OWED_STUCK") == name_) return from;
    if (child_env("QV_LOOP_OWED_DONE") == name_ && presses_ == 0) return from;
    return 0;
  }
  void press_owed_replay() override {
    if (presses_++ == 0) child_event("press " + name_);
  }
  static constexpr int64_t kOwedFrom = 1'767'000'000'000;

 private:
  venues::VenueId id_;
  std::string name_;
  RingWriter* events_ = nullptr;
  bool ticked_ = false;
  bool flooded_ = false;
  uint64_t presses_ = 0;  // venue thread
  mutable uint64_t looks_ = 0;  // venue thread
};

std::unique_ptr<venues::Venue> make_loop_venue(VenueId id, const VenueConfig& config,
                                               const venues::VenueFactoryContext&) {
  return std::make_unique<LoopVenue>(id, config.name);
}

// The engine: reads only the control ring and reports the scripted kill and PnL.
class LoopRunner final : public IEngineRunner {
 public:
  explicit LoopRunner(MsgRing* control) : control_(control), born_(mono_clock_ns()) {
    kill_after_ns_ = env_ms("QV_LOOP_KILL_MS", -1) * 1'000'000;
  }
  void run() override {
    child_event("run");
    while (stop_.load() == 0) {
      drain_control();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drain_control();
    child_event("engine stopped");
  }
  void request_stop() override { stop_.store(1); }
  uint64_t poll() override { return 0; }
  bool run_inline(InlinePollFn, void*) override { return false; }
  uint64_t drain() override { return 0; }
  EngineCounters counters() const override {
    EngineCounters c{};
    c.new_orders = 3;
    c.cancels = 2;
    c.replaces = 1;
    c.realized = realized();
    c.store_dropped = static_cast<uint64_t>(env_ms("QV_LOOP_STORE_DROPPED", 0));
    if (child_env("QV_LOOP_STORE") == "1") {
      c.unrealized = -12'345'678;
      c.fees = 2'500'000;
      c.funding = 700'000;
    }
    return c;
  }
  EngineStatus read_status() const override {
    // One scripted failure: the first status read once the parent made the "throw" file.
    if (child_env("QV_LOOP_THROW") == "status" &&
        ::unlink((child_env("QV_LOOP_DIR") + "/throw").c_str()) == 0) {
      child_event("status read threw");
      throw std::runtime_error("loop runner: status read failed");
    }
    EngineStatus s{};
    s.counters = counters();
    if (kill_after_ns_ >= 0 && cleared_.load() == 0 && mono_clock_ns() - born_ >= kill_after_ns_) {
      s.kill_flags = 1;
      s.kill_reason = static_cast<uint8_t>(KillReason::MaxLoss);
      s.kill_trips = 1;
    }
    return s;
  }
  std::string_view name() const override { return "loop"; }
  bool save_state(std::string&) override {
    if (child_env("QV_LOOP_THROW") == "state" && !state_threw_) {
      state_threw_ = true;
      child_event("save state threw");
      throw std::runtime_error("loop runner: state record too large");
    }
    return false;
  }
  void restore_state(std::string&&) override {}
  // QV_LOOP_UNSETTLED names a venue (by index) on which one order stays open to the end.
  uint32_t open_orders(OpenOrderRef* out, uint32_t room) const override {
    const std::string venue = child_env("QV_LOOP_UNSETTLED");
    if (venue.empty()) return 0;
    if (room > 0) {
      out[0] = OpenOrderRef{0x1234, static_cast<uint8_t>(std::stoi(venue)), 200'000'000,
                            50'000'000};
    }
    return 1;
  }

 private:
  // 1.00 at the start, 1.50 once the parent made the "bump" file, 2.50 once a stop signal
  // is recorded, 4.00 once the shutdown's kill message came: the kill file's writes show
  // which value each one saw.
  int64_t realized() const {
    if (kill_message_.load() != 0) return 400'000'000;
    if (stop_signal() != 0) return 250'000'000;
    if (::access((child_env("QV_LOOP_DIR") + "/bump").c_str(), F_OK) == 0) return 150'000'000;
    return 100'000'000;
  }
  void drain_control() {
    while (const uint8_t* m = static_cast<const uint8_t*>(control_->front())) {
      if (m[4] == control_layout::kType) {
        const uint8_t command = m[control_layout::kCommandAt];
        int64_t argument = 0;
        std::memcpy(&argument, m + control_layout::kArgumentAt, 8);
        child_event("control " + std::to_string(command) + " " +
                    std::to_string(m[control_layout::kVenueAt]) + " " + std::to_string(argument));
        if (command == static_cast<uint8_t>(ControlCommand::ClearKill)) cleared_.store(1);
        if (command == static_cast<uint8_t>(ControlCommand::Kill)) {
          const std::string path = child_env("QV_LOOP_KILL_FILE");
          if (!path.empty()) child_event("kill file at kill message: " + first_realized(path));
          kill_message_.store(1);
        }
      }
      control_->pop();
    }
  }
  static std::string first_realized(const std::string& path) {
    const std::string text = read_text(path);
    const auto at = text.find("realized_raw ");
    return at == std::string::npos ? "none" : text.substr(at + 13, text.find('\n', at) - at - 13);
  }

  MsgRing* control_;
  int64_t born_;
  int64_t kill_after_ns_ = -1;
  std::atomic<uint8_t> stop_{0};
  std::atomic<uint8_t> cleared_{0};
  std::atomic<uint8_t> kill_message_{0};
  bool state_threw_ = false;  // save_state runs on the loop thread only
};

constexpr std::string_view kLoopAliases[] = {"lv"};

Config child_config(const std::string& dir) {
  Config c;
  c.engine.name = "loop";
  c.engine.journal_dir = dir;
  c.engine.epoch_file = dir + "/session_epoch";
  c.engine.on_kill = child_env("QV_LOOP_ON_KILL").empty() ? "exit" : child_env("QV_LOOP_ON_KILL");
  c.engine.instance_lock = child_env("QV_LOOP_LOCK") == "1";
  if (child_env("QV_LOOP_STORE") == "1") {
    c.storage.values["path"] = dir + "/loop.db";
  } else {
    c.storage.values["backend"] = "none";
  }
  const int venues = static_cast<int>(env_ms("QV_LOOP_VENUES", 2));
  for (int i = 0; i < venues; ++i) {
    VenueConfig v;
    v.name = std::string(1, static_cast<char>('a' + i));
    v.kind = "loopvenue";
    c.venues.push_back(v);
    InstrumentConfig in;
    in.venue = v.name;
    in.symbol = "BTCUSDT";
    in.base = "BTC";
    in.quote = "USDT";
    in.tick = "0.01";
    in.lot = "0.001";
    c.instruments.push_back(in);
  }
  c.strategy.name = "loopfake";
  if (child_env("QV_LOOP_THROW") == "state") c.strategy.state_file = dir + "/loop.state";
  return c;
}

// The child: one session from the environment, its exit code as the process's.
TEST(SessionLoopChild, DISABLED_Session) {
  const std::string dir = child_env("QV_LOOP_DIR");
  ASSERT_FALSE(dir.empty());
  venues::VenueKind row;
  row.kind = "loopvenue";
  row.description = "loop tests";
  row.aliases = kLoopAliases;
  row.capabilities[venues::kCapStandbyHold] = 1;
  row.factory = &make_loop_venue;
  venues::add_venue_kind(venues::venue_kinds(), row);

  const Config config = child_config(dir);
  LiveOptions options;
  options.duration_ns = env_ms("QV_LOOP_DURATION_MS", 0) * 1'000'000;
  options.dry_run = child_env("QV_LOOP_DRY") == "1";
  options.no_status = true;
  options.takeover = child_env("QV_LOOP_TAKEOVER") == "1";
  options.standby = child_env("QV_LOOP_STANDBY") == "1";
  HostBinding host;
  host.strategy.name = "loopfake";
  host.strategy.factory = [](RunnerDeps& deps) -> std::unique_ptr<IEngineRunner> {
    return std::make_unique<LoopRunner>(deps.input_rings.empty() ? nullptr : deps.input_rings[0]);
  };
  host.strategy.on_result = [](IEngineRunner&) { child_event("hook result"); };
  const int64_t slow_ms = env_ms("QV_LOOP_SLOW_MS", -1);
  if (slow_ms >= 0) {
    const int64_t from = mono_clock_ns() + slow_ms * 1'000'000;
    host.slow_tier_check = [from]() -> std::string {
      return mono_clock_ns() >= from ? "slow tier: no heartbeat for 3 s" : "";
    };
  }
  const int64_t check_throw_ms = env_ms("QV_LOOP_CHECK_THROW_MS", -1);
  if (check_throw_ms >= 0) {
    const int64_t from = mono_clock_ns() + check_throw_ms * 1'000'000;
    auto threw = std::make_shared<bool>(false);
    host.slow_tier_check = [from, threw]() -> std::string {
      if (*threw || mono_clock_ns() < from) return "";
      *threw = true;
      child_event("slow tier check threw");
      throw std::runtime_error("slow tier check: interpreter gone");
    };
  }
  options.host = std::move(host);

  Logger::instance().start(stdout, LogLevel::OFF);
  const int64_t began = mono_clock_ns();
  const int code = run_session(config, options);
  child_event("ran " + std::to_string((mono_clock_ns() - began) / 1'000'000) + " ms");
  Logger::instance().stop();
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);  // exit, not _exit: the leak check runs at exit
}

// ---- The parent's side.

struct Session {
  std::string name;
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::unique_ptr<SelfChild> child;

  Session(std::string n, std::vector<std::string> env) : name(std::move(n)) { start(env); }
  // A session whose child starts later (start), once its directory is prepared.
  explicit Session(std::string n) : name(std::move(n)) {}
  void start(std::vector<std::string> env) {
    env.push_back("QV_LOOP_DIR=" + dir->path);
    env.push_back("QV_LOOP_EVENTS=" + events_path());
    env.push_back("QV_LOOP_KILL_FILE=" + dir->file("loop.kill"));
    child = std::make_unique<SelfChild>("DISABLED_Session", env, *dir);
  }
  std::string events_path() const { return dir->file("events.txt"); }
  std::string events() const { return read_text(events_path()); }
  std::string kill_file() const { return read_text(dir->file("loop.kill")); }
  std::string control_path() const { return dir->file("loop.ctl"); }
  bool wait_event(const std::string& what, int timeout_ms = 20000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (events().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool wait_kill_file(const std::string& what, int timeout_ms = 20000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (kill_file().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void signal(int signo) const { ::kill(child->pid(), signo); }
  int wait() { return child->wait(20000); }
  std::string log() const { return child->out() + child->err(); }
};

// The columns (comma-separated) of the only session row in the store at path, as text
// separated by spaces.
std::string stored_session_row(const std::string& path, const std::string& columns) {
  sqlite3* db = nullptr;
  std::string out = "no store";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    out = "no session row";
    const std::string sql = "SELECT " + columns + " FROM sessions";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      out.clear();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) out += ' ';
        const auto* t = sqlite3_column_text(st, i);
        out += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The closing totals.
std::string stored_session_totals(const std::string& path) {
  return stored_session_row(path,
                            "clean_shutdown, realized_raw, unrealized_raw, fees_raw, funding_raw");
}

// How the only session row in the store at path ended: clean_shutdown, exit_code,
// records_dropped.
std::string stored_session_end(const std::string& path) {
  return stored_session_row(path, "clean_shutdown, exit_code, records_dropped");
}

// Every line is in text, each after the one before.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& l : lines) {
    const auto found = text.find(l, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "'" << l << "' missing or out of order in:\n" << text;
    }
    at = found + l.size();
  }
  return ::testing::AssertionSuccess();
}

// Every scripted session starts at once; each is then driven and checked in turn.
TEST(SessionLoop, StopsShutdownsAndExitCodes) {
  Session dry("dry", {"QV_LOOP_DRY=1", "QV_LOOP_DURATION_MS=2000"});
  Session maxloss_exit("maxloss-exit", {"QV_LOOP_KILL_MS=100"});
  Session maxloss_stay("maxloss-stay", {"QV_LOOP_KILL_MS=100", "QV_LOOP_ON_KILL=stay"});
  Session slow("slow", {"QV_LOOP_SLOW_MS=100"});
  Session cancel_fails("cancel-fails", {"QV_LOOP_CANCEL_FAILS=b"});
  Session overflow("overflow", {"QV_LOOP_FLOOD=a"});
  Session stop("stop", {"QV_LOOP_STORE=1"});

  // One venue's cancel-all fails after SIGTERM: 5 and "FAILED"; the rest of the shutdown
  // still runs.
  {
    SCOPED_TRACE("cancel-all fails");
    ASSERT_TRUE(cancel_fails.wait_event("run"));
    // The kill file: written at the start, then on a change of the PnL.
    EXPECT_TRUE(cancel_fails.wait_kill_file("realized_raw 100000000")) << cancel_fails.kill_file();
    test::write_text(cancel_fails.dir->file("bump"), "");
    EXPECT_TRUE(cancel_fails.wait_kill_file("realized_raw 150000000")) << cancel_fails.kill_file();
    cancel_fails.signal(SIGTERM);
    EXPECT_EQ(cancel_fails.wait(), 5) << cancel_fails.log();
    const std::string log = cancel_fails.log();
    EXPECT_NE(log.find("quovix-live: shutting down (signal)"), std::string::npos);
    EXPECT_NE(log.find("(cancel_all FAILED)"), std::string::npos) << log;
    EXPECT_TRUE(in_order(cancel_fails.events(), {"cancel_all a ok", "cancel_all b failed",
                                                 "engine stopped", "disconnect", "disconnect"}));
    EXPECT_TRUE(in_order(cancel_fails.events(), {"cancel_all b failed", "cancel_all a ok",
                                                 "cancel_all b failed", "engine stopped"}))
        << cancel_fails.events();
    // Written when the shutdown began (the value once the signal was seen) and at its end.
    EXPECT_NE(cancel_fails.events().find("kill file at kill message: 250000000"), std::string::npos)
        << cancel_fails.events();
    EXPECT_NE(cancel_fails.kill_file().find("realized_raw 400000000"), std::string::npos)
        << cancel_fails.kill_file();
  }

  // An order-event ring that overflows after SIGTERM: the reason stays "signal", the
  // overflow is reported once, and the exit code is 5.
  {
    SCOPED_TRACE("overflow with SIGTERM");
    ASSERT_TRUE(overflow.wait_event("run"));
    overflow.signal(SIGTERM);
    EXPECT_EQ(overflow.wait(), 5) << overflow.log();
    const std::string log = overflow.log();
    EXPECT_NE(log.find("quovix-live: shutting down (signal)"), std::string::npos) << log;
    EXPECT_EQ(quovix::test::count_of(log, "order ring overflow on a: tripping the kill switch"), 1u)
        << log;
    EXPECT_EQ(log.find("order ring overflow on b"), std::string::npos);
    EXPECT_NE(overflow.events().find("flooded a"), std::string::npos) << overflow.events();
  }

  // MaxLoss with "stay": runs on; SIGHUP sends the clear-kill command and unlatches the
  // kill file; SIGTERM ends with 0.
  {
    SCOPED_TRACE("max loss, stay");
    ASSERT_TRUE(maxloss_stay.wait_kill_file("latched 1")) << maxloss_stay.log();
    maxloss_stay.signal(SIGHUP);
    EXPECT_TRUE(maxloss_stay.wait_event("control 4 255"));
    EXPECT_TRUE(maxloss_stay.wait_kill_file("latched 0")) << maxloss_stay.kill_file();
    maxloss_stay.signal(SIGTERM);
    EXPECT_EQ(maxloss_stay.wait(), 0) << maxloss_stay.log();
    const std::string log = maxloss_stay.log();
    EXPECT_GE(quovix::test::count_of(log, "[engine] on_kill = \"stay\": quoting is off"), 1u)
        << log;
    EXPECT_NE(log.find("SIGHUP: clearing the kill switch and resuming quoting"), std::string::npos);
    EXPECT_NE(log.find("quovix-live: shutting down (signal)"), std::string::npos);
    EXPECT_NE(maxloss_stay.kill_file().find("latched 0"), std::string::npos);
    EXPECT_TRUE(in_order(maxloss_stay.events(), {"control 4 255", "control 3 255 1"}));
  }

  // The control socket's stop.
  {
    SCOPED_TRACE("control stop");
    ASSERT_TRUE(stop.wait_event("run"));
    std::string reply;
    EXPECT_EQ(send_control_command(stop.control_path(), "stop", 5000, reply), 0) << reply;
    EXPECT_EQ(stop.wait(), 0) << stop.log();
    const std::string log = stop.log();
    EXPECT_NE(log.find("quovix-live: shutting down (control socket: stop)"), std::string::npos)
        << log;
    // Two cancel-all rounds before the engine stops, the second once the engine has taken
    // the kill message: it catches an order that reached the venue after the first.
    EXPECT_TRUE(in_order(stop.events(), {"cancel_all a ok", "cancel_all b ok", "cancel_all a ok",
                                         "cancel_all b ok", "engine stopped"}))
        << stop.events();
    const std::string ev = stop.events();
    const auto kill = ev.find("control 3 255 1");
    ASSERT_NE(kill, std::string::npos) << ev;
    EXPECT_TRUE(in_order(ev.substr(kill), {"cancel_all a ok", "cancel_all b ok", "engine stopped"}))
        << ev;
    EXPECT_EQ(quovix::test::count_of(stop.events(), "cancel_all a ok"), 2u) << stop.events();
    // The session row ends with the engine's closing PnL totals (realized once the kill
    // message came), not with empty columns.
    EXPECT_EQ(stored_session_totals(stop.dir->file("loop.db")), "1 400000000 -12345678 2500000 700000")
        << log;
  }

  // A dry run of 2 s: ends by itself at the first pass after 2 s.
  {
    SCOPED_TRACE("dry run");
    EXPECT_EQ(dry.wait(), 0) << dry.log();
    const std::string log = dry.log();
    const std::string ev = dry.events();
    EXPECT_NE(log.find("quovix-live: shutting down (duration elapsed)"), std::string::npos) << log;
    EXPECT_NE(log.find("quovix-live: dry run: would have sent 3 orders, 2 cancels, 1 replaces "
                       "(none was sent)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("quovix-live: shutdown took "), std::string::npos);
    EXPECT_NE(log.find("(cancel_all ok)"), std::string::npos);
    EXPECT_EQ(ev.find("cancel_all"), std::string::npos) << ev;
    EXPECT_TRUE(in_order(ev, {"run", "tick a", "control 3 255 1", "engine stopped", "hook result",
                              "disconnect", "disconnect", "ran "}));
    const auto ran = ev.find("ran ");
    ASSERT_NE(ran, std::string::npos);
    EXPECT_GE(std::stoll(ev.substr(ran + 4)), 2000) << ev;
    EXPECT_TRUE(in_order(log, {"quovix-live: events=0 book_updates=0 orders=3 cancels=2 replaces=1",
                               "quovix-live: realized_pnl=4 unrealized_pnl=0 fees=0",
                               "[a] final: books=1/1", "[b] final: books=1/1",
                               "quovix-live: tsc clock re-anchors=", "quovix-live: shutdown took ",
                               "quovix-live: exit code 0"}));
  }

  // MaxLoss with on_kill "exit": 6; the engine killed itself, so no kill message.
  {
    SCOPED_TRACE("max loss, exit");
    EXPECT_EQ(maxloss_exit.wait(), 6) << maxloss_exit.log();
    const std::string log = maxloss_exit.log();
    const std::string ev = maxloss_exit.events();
    EXPECT_NE(log.find("quovix-live: shutting down (kill switch: MaxLoss; [engine] on_kill = "
                       "\"exit\")"),
              std::string::npos)
        << log;
    EXPECT_EQ(ev.find("control 3"), std::string::npos) << ev;
    EXPECT_TRUE(in_order(ev, {"cancel_all a ok", "cancel_all b ok", "engine stopped",
                              "disconnect", "disconnect"}));
    EXPECT_NE(maxloss_exit.kill_file().find("latched 1"), std::string::npos)
        << maxloss_exit.kill_file();
    EXPECT_NE(log.find("quovix-live: kill switch flags=0x1 reason=MaxLoss kills=1"),
              std::string::npos)
        << log;
  }

  // A failing slow tier: 7.
  {
    SCOPED_TRACE("slow tier");
    EXPECT_EQ(slow.wait(), 7) << slow.log();
    const std::string log = slow.log();
    EXPECT_TRUE(in_order(log, {"quovix-live: slow tier: no heartbeat for 3 s",
                               "quovix-live: shutting down (slow tier failed)",
                               "quovix-live: exit code 7"}));
    EXPECT_TRUE(in_order(slow.events(), {"control 3 255 0", "engine stopped"}));
    EXPECT_TRUE(in_order(slow.events(), {"cancel_all a ok", "cancel_all b ok", "engine stopped"}));
  }
}


// An exception out of a pass still runs the whole shutdown: the engine's kill as an
// unplanned stop, both cancel-all rounds, the last kill-state write, the store's end row
// (not clean), the lock's release; then 5.
TEST(SessionLoop, AnExceptionInThePassesStillShutsDownInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool over_control;      // the failure comes from a `params` command's handler
    const char* exception;  // its text
    const char* trace;      // the child's event of the throw
  };
  const Case cases[] = {
      {"control handler", {"QV_LOOP_THROW=status"}, true, "loop runner: status read failed",
       "status read threw"},
      {"state write", {"QV_LOOP_THROW=state"}, false, "loop runner: state record too large",
       "save state threw"},
      {"host check", {"QV_LOOP_CHECK_THROW_MS=300"}, false, "slow tier check: interpreter gone",
       "slow tier check threw"},
  };
  std::vector<std::unique_ptr<Session>> sessions;
  for (const Case& c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back("QV_LOOP_STORE=1");
    env.push_back("QV_LOOP_LOCK=1");
    sessions.push_back(std::make_unique<Session>(c.name, env));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Session& s = *sessions[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s.wait_event("run")) << s.log();
    if (c.over_control) {
      ASSERT_TRUE(s.wait_event("tick a")) << s.log();  // the loop serves the socket by now
      test::write_text(s.dir->file("throw"), "");
      std::string reply;
      // The handler threw: the socket closes the client unanswered.
      EXPECT_NE(send_control_command(s.control_path(), "params", 5000, reply), 0) << reply;
    }
    EXPECT_EQ(s.wait(), 5) << s.log();
    const std::string log = s.log();
    const std::string ev = s.events();
    EXPECT_TRUE(in_order(log, {std::string("quovix-live: shutting down (the main loop failed: ") +
                                   c.exception + ")",
                               "quovix-live: shutdown took ", "(cancel_all ok)",
                               "instance lock ", " released", "quovix-live: exit code 5"}))
        << log;
    EXPECT_EQ(log.find("quovix-live: session failed"), std::string::npos) << log;
    EXPECT_TRUE(in_order(ev, {c.trace, "cancel_all a ok", "cancel_all b ok", "cancel_all a ok",
                              "cancel_all b ok", "engine stopped", "hook result", "disconnect",
                              "disconnect"}))
        << ev;
    // The engine takes its kill (0: not a planned stop) on its own thread, before it stops.
    EXPECT_TRUE(in_order(ev, {c.trace, "control 3 255 0", "engine stopped"})) << ev;
    EXPECT_EQ(quovix::test::count_of(ev, "cancel_all a ok"), 2u) << ev;
    EXPECT_EQ(quovix::test::count_of(ev, "cancel_all b ok"), 2u) << ev;
    // The kill file's last write saw the engine after its kill message.
    EXPECT_NE(s.kill_file().find("realized_raw 400000000"), std::string::npos) << s.kill_file();
    EXPECT_EQ(stored_session_end(s.dir->file("loop.db")), "0 5 0") << log;
  }
}

// Venues whose replay is owed at the stop (a private link was lost since their last
// complete replay): after the cancel-alls and before the engine stops, each is pressed;
// one that finishes leaves nothing behind, one the venue refuses for the whole bound
// makes the end row not clean and records its window's start in its venue row.
TEST(SessionLoop, OwedReplaysRunAtTheStopAndAnUnfinishedOneIsRecorded) {
  Session owed("owed", {"QV_LOOP_STORE=1", "QV_LOOP_OWED_DONE=a", "QV_LOOP_OWED_STUCK=b"});
  ASSERT_TRUE(owed.wait_event("tick a")) << owed.log();
  std::string reply;
  EXPECT_EQ(send_control_command(owed.control_path(), "stop", 5000, reply), 0) << reply;
  EXPECT_EQ(owed.wait(), 0) << owed.log();
  const std::string log = owed.log();
  const std::string ev = owed.events();
  for (const char* venue : {"a", "b"}) {
    SCOPED_TRACE(venue);
    EXPECT_TRUE(in_order(ev, {"control 3 255 1", "cancel_all a ok", "cancel_all b ok",
                              std::string("press ") + venue, "engine stopped", "disconnect"}))
        << ev;
    EXPECT_TRUE(in_order(ev, {"cancel_all a ok", "cancel_all b ok", "cancel_all a ok",
                              "cancel_all b ok", std::string("press ") + venue}))
        << ev;
  }
  const std::string b_from = std::to_string(LoopVenue::kOwedFrom + 1);
  EXPECT_TRUE(in_order(log, {"[b] shutdown: replaying the executions owed since venue time " + b_from,
                             "[b] shutdown: the owed execution replay did not finish in 10 s: "
                             "executions from venue time " +
                                 b_from + " ms on may be missing",
                             "quovix-live: exit code 0"}))
      << log;
  EXPECT_EQ(log.find("[a] shutdown: the owed execution replay did not finish"), std::string::npos)
      << log;
  const std::string path = owed.dir->file("loop.db");
  EXPECT_EQ(stored_session_end(path), "0 0 0") << log;
  EXPECT_EQ(stored_session_row(path, "(SELECT group_concat(name || '=' || replayed_seq, ' ') FROM "
                                     "(SELECT name, replayed_seq FROM session_venues ORDER BY "
                                     "venue_id))"),
            "a=0 b=-" + b_from);
  // The bound held the stop for its 10 s, not for the watchdog's 60.
  const auto ran = ev.find("ran ");
  ASSERT_NE(ran, std::string::npos) << ev;
  EXPECT_LT(std::stoll(ev.substr(ran + 4)), 40'000) << ev;
}

// Orders the venues still hold after the cancel-alls and the replay: the venue holding
// shadows runs an open-order round before the engine stops; an order the engine still holds
// once it stopped is named and makes the end row not clean, and without one it is clean.
TEST(SessionLoop, OrdersLeftAtTheStopAreSettledByARoundOrMakeTheEndUnclean) {
  struct Case {
    const char* name;
    const char* unsettled;
    const char* end;
  };
  const Case cases[] = {
      {"settled", "", "1 0 0"},
      {"one left on b", "1", "0 0 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = {"QV_LOOP_STORE=1", "QV_LOOP_SHADOWS=a"};
    if (*c.unsettled != 0) env.push_back(std::string("QV_LOOP_UNSETTLED=") + c.unsettled);
    Session s(c.name[0] == 's' ? "settled" : "unsettled", env);
    ASSERT_TRUE(s.wait_event("tick a")) << s.log();
    std::string reply;
    EXPECT_EQ(send_control_command(s.control_path(), "stop", 5000, reply), 0) << reply;
    EXPECT_EQ(s.wait(), 0) << s.log();
    const std::string log = s.log();
    const std::string ev = s.events();
    EXPECT_TRUE(in_order(ev, {"cancel_all a ok", "cancel_all a ok", "settle round a",
                              "engine stopped", "disconnect"}))
        << ev;
    EXPECT_EQ(ev.find("settle round b"), std::string::npos) << ev;
    EXPECT_NE(log.find("[a] shutdown: the venue still holds 2 order shadow(s): an open-order "
                       "round settles them"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("the open-order round did not end"), std::string::npos) << log;
    const std::string named = "[b] shutdown: order " +
                              std::string(format_client_order_id(ClientOrderId{0x1234}).view()) +
                              " (filled 0.5 of 2) is still open";
    EXPECT_EQ(log.find(named) != std::string::npos, *c.unsettled != 0) << log;
    EXPECT_EQ(stored_session_end(s.dir->file("loop.db")), c.end) << log;
  }
}

// Records the engine could not hand to the store leave a hole the next session must not
// trust: an otherwise clean stop keeps its exit code and is recorded as not clean.
TEST(SessionLoop, DroppedStoreRecordsMarkTheSessionUnclean) {
  Session dropped("dropped", {"QV_LOOP_STORE=1", "QV_LOOP_STORE_DROPPED=7"});
  ASSERT_TRUE(dropped.wait_event("tick a")) << dropped.log();
  std::string reply;
  EXPECT_EQ(send_control_command(dropped.control_path(), "stop", 5000, reply), 0) << reply;
  EXPECT_EQ(dropped.wait(), 0) << dropped.log();
  const std::string log = dropped.log();
  EXPECT_EQ(stored_session_end(dropped.dir->file("loop.db")), "0 0 7") << log;
  EXPECT_TRUE(in_order(log, {"store: the engine dropped 7 record(s) on a full store ring",
                             "quovix-live: exit code 0"}))
      << log;
}

// The session holding the lock: the fake holder serving the control socket as told.
struct Holder {
  std::unique_ptr<quovix::test::Child> child;
  Holder(const Session& s, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/usr/bin/python3", QUOVIX_FAKE_HOLDER, "--lock",
                                     s.dir->file("loop.lock"), "--ctl", s.control_path()};
    argv.insert(argv.end(), options.begin(), options.end());
    child = std::make_unique<quovix::test::Child>(argv);
    EXPECT_TRUE(child->wait_stdout(
        [](const std::string& out) { return out.find('\n') != std::string::npos; }, 5000))
        << child->err();
  }
  ~Holder() {
    child->signal(SIGKILL);
    child->wait(5000);
  }
};

TEST(SessionLoop, WarmTakeOver) {
  // Each session gets its own directory, the holder takes the lock there first.
  auto start = [](std::vector<std::string> env, std::vector<std::string> holder_options) {
    auto s = std::make_unique<Session>("takeover");
    auto h = std::make_unique<Holder>(*s, holder_options);
    s->start(std::move(env));
    return std::make_pair(std::move(s), std::move(h));
  };
  auto [taken, taken_holder] =
      start({"QV_LOOP_TAKEOVER=1"}, {"--reply", "ok", "--release-after-handoff-ms", "200"});
  auto [refused, refused_holder] = start({"QV_LOOP_TAKEOVER=1"}, {"--reply", "error busy"});
  // This holder never lets go; it is killed, which frees the lock.
  auto [latched, latched_holder] = start({"QV_LOOP_STANDBY=1"}, {});

  // Books synced: the handoff is asked for and accepted; the lock comes 200 ms later.
  {
    SCOPED_TRACE("taken over");
    ASSERT_TRUE(taken->wait_event("private a")) << taken->log();
    EXPECT_TRUE(taken->wait_event("control 13"));
    const std::string holder_pid = test::read_text(taken->dir->file("loop.lock"));
    EXPECT_EQ(holder_pid, std::to_string(taken->child->pid()) + "\n");
    taken->signal(SIGTERM);
    EXPECT_EQ(taken->wait(), 0) << taken->log();
    const std::string log = taken->log();
    EXPECT_TRUE(in_order(log, {"takeover: handoff accepted after ", "standby: instance lock ",
                               "standby: took over after ", "quovix-live: shutting down (signal)"}))
        << log;
    // Active now: its own orders are cancelled at the end.
    EXPECT_TRUE(in_order(taken->events(), {"run", "private a", "cancel_all a ok", "cancel_all b ok",
                                           "engine stopped"}));
  }

  // The holder refuses: 8, and no cancel-all for another session's orders.
  {
    SCOPED_TRACE("handoff refused");
    EXPECT_EQ(refused->wait(), 8) << refused->log();
    const std::string log = refused->log();
    EXPECT_NE(log.find("did not accept the handoff on " + refused->control_path() + ": error busy"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("quovix-live: shutting down (the standby did not take over)"),
              std::string::npos);
    EXPECT_NE(log.find("quovix-live: no venue cancel_all: this standby never took over, and the "
                       "orders on the account are another session's"),
              std::string::npos);
    EXPECT_EQ(refused->events().find("cancel_all"), std::string::npos) << refused->events();
    EXPECT_EQ(refused->events().find("control 13"), std::string::npos);
  }

  // The kill file latched while the standby waited: 6 at the take-over, no PnL carry.
  {
    SCOPED_TRACE("latched at take-over");
    ASSERT_TRUE(latched->wait_event("run")) << latched->log();
    test::write_text(latched->dir->file("loop.kill"),
                     "quovix-kill 1\nlatched 1\nreason 2\nrealized_raw -500000000\nfees_raw 0\n"
                     "sessions 1\nupdated_ns 1\n");
    latched_holder.reset();
    EXPECT_EQ(latched->wait(), 6) << latched->log();
    EXPECT_NE(latched->log().find("quovix-live: shutting down (the standby did not take over)"),
              std::string::npos)
        << latched->log();
    EXPECT_EQ(latched->events().find("control 13"), std::string::npos) << latched->events();
    EXPECT_EQ(latched->events().find("cancel_all"), std::string::npos);
  }
}

}  // namespace
}  // namespace quovix::live
