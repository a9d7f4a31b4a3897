// The treasury as the session wires it: whole sessions of this program re-run (one
// disabled test) over a two-account pool whose venue and engine runner the test scripts.
// What the ledger file and the settle wait show must be wall-clock times, the clock the
// venue reports balances in and the one a ledger keeps across restarts.

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/quiet_venue.hpp"
#include "live/session_test_support.hpp"
#include "quovix/config/config.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/live/session_runner.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::live {
namespace {

using test::child_env;
using test::QuietVenue;
using test::read_text;
using test::SelfChild;
using test::TempDir;
using test::write_text;

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kUnit = 100'000'000;

int64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * kSec + ts.tv_nsec;
}

// The child appends what it saw to the notes file, one line each.
void child_note(const std::string& line) {
  static const std::string path = child_env("QV_TX_NOTES");
  if (path.empty()) return;
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool on_treasury_thread() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return std::strcmp(name, "qv-treasury") == 0;
}

// ---- The child's venue: answers every submit with QV_TX_ANSWER and every query pending.

TransferState answer_of(const std::string& word) {
  if (word == "done") return TransferState::done;
  if (word == "failed") return TransferState::failed;
  return TransferState::pending;
}

class TransferVenue final : public QuietVenue {
 public:
  using QuietVenue::QuietVenue;
  venues::VenueReadiness readiness() const noexcept override {
    venues::VenueReadiness r;
    r.transfers = 1;
    return r;
  }
  TransferResult submit_transfer(const TransferRequest& r) override {
    child_note("submit " + r.id);
    return {answer_of(child_env("QV_TX_ANSWER")), "T-" + r.id, ""};
  }
  TransferResult query_transfer(const TransferRequest&) override {
    return {TransferState::pending, "", ""};
  }
  std::string transfer_account() const override { return venue_name() + "-account"; }
  void refresh_balances() override {}
};

std::unique_ptr<venues::Venue> make_transfer_venue(VenueId id, const VenueConfig& config,
                                                   const venues::VenueFactoryContext&) {
  return std::make_unique<TransferVenue>(id, config.name);
}

constexpr venues::VenueKeySpec kTransferKeys[] = {
    {"transfer_api_key_env", venues::VenueKeyType::String, 0, "transfer key variable"},
    {"transfer_api_secret_env", venues::VenueKeyType::String, 0, "transfer secret variable"},
};

void register_transfer_kind() {
  static const bool done = [] {
    venues::VenueKind row;
    row.kind = "transfervenue";
    row.description = "treasury session tests";
    row.keys = kTransferKeys;
    row.factory = &make_transfer_venue;
    venues::add_venue_kind(venues::venue_kinds(), row);
    return true;
  }();
  (void)done;
}

// ---- The child's engine: drains its input rings and reports USDT 100 on v0 and 0 on v1.
// A row's report time is the runner's start (older than any transfer) unless the venue is
// listed in the file QV_TX_FRESH, which makes it the time of the read.

class BalanceRunner final : public IEngineRunner {
 public:
  explicit BalanceRunner(const RunnerDeps& deps)
      : rings_(deps.input_rings),
        stale_ns_(realtime_ns() - kSec),
        fresh_path_(child_env("QV_TX_FRESH")) {}

  void run() override {
    while (stop_.load() == 0) {
      if (drain_all() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drain_all();
  }
  void request_stop() override { stop_.store(1); }
  uint64_t poll() override { return 0; }
  bool run_inline(InlinePollFn, void*) override { return false; }
  uint64_t drain() override { return 0; }
  EngineCounters counters() const override { return {}; }
  EngineStatus read_status() const override {
    EngineStatus s{};
    const bool treasury = on_treasury_thread();
    std::string fresh;
    if (treasury && !fresh_path_.empty()) {
      for (const std::string& line : lines_of(read_text(fresh_path_))) fresh += line;
    }
    s.balance_count = 2;
    for (uint8_t v = 0; v < 2; ++v) {
      StatusBalance& row = s.balances[v];
      std::memcpy(row.name, "USDT", 4);
      row.venue = v;
      row.balance_known = 1;
      row.amounts[0] = v == 0 ? 100 * kUnit : 0;
      row.available = -1;
      const bool is_fresh = fresh.find(static_cast<char>('0' + v)) != std::string::npos;
      row.report_ns = is_fresh ? realtime_ns() : stale_ns_;
    }
    if (treasury) child_note("pass " + (fresh.empty() ? std::string("-") : fresh));
    return s;
  }
  std::string_view name() const override { return "balances"; }
  bool save_state(std::string&) override { return false; }
  void restore_state(std::string&&) override {}

 private:
  uint64_t drain_all() {
    uint64_t n = 0;
    for (MsgRing* ring : rings_) {
      while (ring->front() != nullptr) {
        ring->pop();
        ++n;
      }
    }
    return n;
  }

  std::vector<MsgRing*> rings_;
  int64_t stale_ns_;
  std::string fresh_path_;
  std::atomic<uint8_t> stop_{0};
};

// v0 is the pool primary with the treasury, v1 its member; USDT spread 1:1, looked at
// every second, nothing limited but min_interval_s (QV_TX_MIN_INTERVAL).
Config pool_config(const std::string& dir) {
  Config c;
  c.engine.name = "st";
  c.engine.journal_dir = dir;
  c.engine.epoch_file = dir + "/epoch";
  c.engine.journal = false;
  c.storage.values["backend"] = "none";
  c.strategy.name = "balances";
  for (int i = 0; i < 2; ++i) {
    VenueConfig v;
    v.name = "v" + std::to_string(i);
    v.kind = "transfervenue";
    if (i == 1) v.pool_of = "v0";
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
  VenueConfig& p = c.venues[0];
  p.extra["transfer_api_key_env"] = "QV_TX_KEY";
  p.extra["transfer_api_secret_env"] = "QV_TX_SECRET";
  VenueTreasuryConfig& t = p.treasury;
  t.configured = true;
  t.enabled = true;
  t.asset = "USDT";
  t.interval_s = 1;
  const std::string min_interval = child_env("QV_TX_MIN_INTERVAL");
  t.min_interval_s = min_interval.empty() ? 0 : std::stoll(min_interval);
  t.max_per_hour = 12;
  t.cooldown_s = 300;
  t.settle_s = 30;
  return c;
}

TEST(TreasurySessionChild, DISABLED_Session) {
  const std::string dir = child_env("QV_TX_DIR");
  ASSERT_FALSE(dir.empty());
  register_transfer_kind();
  const Config config = pool_config(dir);
  LiveOptions options;
  options.no_status = true;
  HostBinding host;
  host.strategy.name = "balances";
  host.strategy.factory = [](RunnerDeps& d) -> std::unique_ptr<IEngineRunner> {
    return std::make_unique<BalanceRunner>(d);
  };
  options.host = std::move(host);
  Logger::instance().start(stdout, LogLevel::INFO);
  const int code = run_session(config, options);
  Logger::instance().stop();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// ---- The parent's side.

bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct PoolSession {
  TempDir output;
  std::string notes_path;
  std::string fresh_path;
  std::unique_ptr<SelfChild> child;
  PoolSession(const TempDir& dir, std::vector<std::string> env) {
    notes_path = dir.file("notes");
    fresh_path = dir.file("fresh");
    env.push_back("QV_TX_DIR=" + dir.path);
    env.push_back("QV_TX_NOTES=" + notes_path);
    env.push_back("QV_TX_FRESH=" + fresh_path);
    child = std::make_unique<SelfChild>("DISABLED_Session", env, output);
  }
  std::vector<std::string> notes() const { return lines_of(read_text(notes_path)); }
  std::string log() const { return child->out() + child->err(); }
  // Venues whose balance rows the runner reports as just read; renamed into place so the
  // child never reads half a file.
  void set_fresh(const std::string& venues) const {
    write_text(fresh_path + ".tmp", venues + "\n");
    std::rename((fresh_path + ".tmp").c_str(), fresh_path.c_str());
  }
  int stop() {
    ::kill(child->pid(), SIGTERM);
    return child->wait(20000);
  }
};

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// The ledger's record lines by keyword, each as its words after the keyword.
std::multimap<std::string, std::vector<std::string>> ledger_records(const std::string& text) {
  std::multimap<std::string, std::vector<std::string>> out;
  for (const std::string& line : lines_of(text)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.size() < 2) continue;
    const std::string key = words[0];
    words.erase(words.begin());
    out.emplace(key, std::move(words));
  }
  return out;
}

int64_t only_value(const std::multimap<std::string, std::vector<std::string>>& r,
                   const std::string& key) {
  EXPECT_EQ(r.count(key), 1u) << key;
  const auto it = r.find(key);
  return it == r.end() ? -1 : std::stoll(it->second[0]);
}

// One planned transfer: its send time, the limiter's times and the in-flight record in the
// ledger file are wall-clock times of this run, whatever the venue answered.
TEST(TreasurySession, LedgerTimesAreWallClock) {
  struct Case {
    const char* what;
    const char* answer;
    const char* min_interval_s;
    bool earlier_ledger;  // an hour-old send of an earlier session is in the ledger
    bool in_flight;       // pending: the transfer stays; failed: the cooldown starts
    uint64_t seq;
  };
  const Case cases[] = {
      {"pending", "pending", "0", false, true, 1},
      {"failed", "failed", "0", false, false, 1},
      {"after an earlier session", "pending", "60", true, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string ledger = dir.file("st.v0.treasury");
    const int64_t before = realtime_ns();
    const int64_t earlier = before - 2 * 3600 * kSec;
    if (c.earlier_ledger) {
      write_text(ledger, "quovix-treasury 1\nseq 7\nlast_sent " + std::to_string(earlier) +
                             "\ncooldown_until 0\nsent " + std::to_string(earlier) + "\n");
    }
    PoolSession run(dir, {std::string("QV_TX_ANSWER=") + c.answer,
                          std::string("QV_TX_MIN_INTERVAL=") + c.min_interval_s});
    ASSERT_TRUE(wait_until([&] { return count_lines(run.notes(), "submit ") == 1; })) << run.log();
    // The submit's answer is saved after it.
    ASSERT_TRUE(wait_until([&] {
      const std::string text = read_text(ledger);
      if (c.in_flight) return text.find(" submitted v0 v1 ") != std::string::npos;
      return text.find("cooldown_until ") != std::string::npos &&
             text.find("cooldown_until 0\n") == std::string::npos;
    })) << read_text(ledger);
    const int64_t after = realtime_ns();
    EXPECT_EQ(run.stop(), 0) << run.log();

    const auto r = ledger_records(read_text(ledger));
    EXPECT_EQ(only_value(r, "seq"), static_cast<int64_t>(c.seq));
    const int64_t sent = only_value(r, "last_sent");
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);
    // The earlier session's send is more than an hour old and leaves the window.
    EXPECT_EQ(only_value(r, "sent"), sent);
    const int64_t cooldown = only_value(r, "cooldown_until");
    if (c.in_flight) {
      EXPECT_EQ(cooldown, 0);
      ASSERT_EQ(r.count("transfer"), 1u);
      const std::vector<std::string>& t = r.find("transfer")->second;
      ASSERT_EQ(t.size(), 8u);
      EXPECT_EQ(t[1], "submitted");
      EXPECT_EQ(t[5], "50");
      EXPECT_EQ(std::stoll(t[6]), sent);              // created_ns
      EXPECT_EQ(std::stoll(t[7]), sent / 1'000'000);  // requested_ms
    } else {
      EXPECT_EQ(r.count("transfer"), 0u);
      EXPECT_EQ(cooldown, sent + 300 * kSec);
    }
  }
}

// After a done transfer the next plan waits for both accounts to report balances newer
// than the transfer: rows older than it, or fresh for one account only, plan nothing
// (the stale 100/0 split would move the same 50 again).
TEST(TreasurySession, SettleWaitHoldsUntilBothAccountsReportAfterTheTransfer) {
  TempDir dir;
  PoolSession run(dir, {"QV_TX_ANSWER=done"});
  ASSERT_TRUE(wait_until([&] { return count_lines(run.notes(), "submit ") == 1; })) << run.log();
  // Two passes after the done transfer: the first has been decided when the second reads.
  const auto passes_after_submit = [&](const std::string& pass) {
    const std::vector<std::string> notes = run.notes();
    std::size_t n = 0;
    bool seen = false;
    for (const std::string& l : notes) {
      seen = seen || l.rfind("submit ", 0) == 0;
      n += seen && l == pass ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return passes_after_submit("pass -") >= 2; })) << run.log();
  EXPECT_EQ(count_lines(run.notes(), "submit "), 1u) << "balances older than the transfer";

  run.set_fresh("0");
  ASSERT_TRUE(wait_until([&] { return passes_after_submit("pass 0") >= 2; })) << run.log();
  EXPECT_EQ(count_lines(run.notes(), "submit "), 1u) << "only the giver reported";

  run.set_fresh("01");
  EXPECT_TRUE(wait_until([&] { return count_lines(run.notes(), "submit ") >= 2; }, 10000))
      << run.log();
  EXPECT_EQ(run.stop(), 0) << run.log();
  const std::string log = run.log();
  EXPECT_NE(log.find("done: 50 USDT v0 -> v1 venue id T-qv"), std::string::npos) << log;
}

}  // namespace
}  // namespace quovix::live
