// The previous-session report (through a fake reader in the backend registry and through
// a real SQLite store) and the per-venue replay window.

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "live/session_test_support.hpp"
#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/store_backend_registry.hpp"
#include "quovix/live/session_previous.hpp"
#include "quovix/store/reader.hpp"
#include "store/reader_test_support.hpp"

namespace quovix::live {
namespace {

using test::count_of;
using test::drain_log;
using test::TempDir;

// What the fake reader answers, set by each test.
struct FakeAnswers {
  std::string open_error;
  std::string plan_error;
  ResumePlan plan;
  std::string asked_engine;
  int opened = 0;
};
FakeAnswers g_fake;

class FakeReader final : public store::Reader {
 public:
  store::StoreResult open(const store::OpenOptions&) override {
    ++g_fake.opened;
    return g_fake.open_error.empty() ? store::StoreResult::success()
                                     : store::StoreResult::failure(g_fake.open_error);
  }
  store::ResumePlanResult resume_plan(const store::ReportFilter& f) override {
    g_fake.asked_engine = f.engine;
    return g_fake.plan_error.empty() ? store::ResumePlanResult::success(g_fake.plan)
                                     : store::ResumePlanResult::failure(g_fake.plan_error);
  }
  store::TableResult list_sessions(const store::ReportFilter&) override { return none(); }
  store::TableResult list_fills(const store::ReportFilter&) override { return none(); }
  store::TableResult list_orders(const store::ReportFilter&) override { return none(); }
  store::TableResult pnl_by_day(const store::ReportFilter&) override { return none(); }
  store::TableResult list_funding(const store::ReportFilter&) override { return none(); }
  store::TableResult duplicate_executions(const store::ReportFilter&) override { return none(); }
  store::TableResult venue_fills(const store::ReportFilter&, bool) override { return none(); }
  store::TableResult order_history(const store::ReportFilter&) override { return none(); }
  store::AuditFillsResult audit_fills(const store::AuditQuery&) override {
    return store::AuditFillsResult::failure("fake");
  }
  store::TableResult latest_positions(const store::ReportFilter&) override { return none(); }
  store::TableResult params_at(const store::SessionSelector&) override { return none(); }
  store::TableResult param_history(const store::ReportFilter&) override { return none(); }
  store::TableResult compare_sessions(uint64_t, uint64_t) override { return none(); }
  store::TableResult list_rejects(const store::ReportFilter&) override { return none(); }
  store::TableResult reject_summary(const store::ReportFilter&) override { return none(); }
  store::TextResult session_config(const store::SessionSelector&) override {
    return store::TextResult::failure("fake");
  }

 private:
  static store::TableResult none() { return store::TableResult::failure("fake"); }
};

void make_fake_reader(std::unique_ptr<store::Reader>& out) { out = std::make_unique<FakeReader>(); }

Config fake_config(const TempDir& dir) {
  store::BackendRegistry::add_if_absent(store::BackendRegistry::instance(),
                                        {"fake", nullptr, &make_fake_reader});
  Config config;
  config.engine.name = "mm";
  config.engine.journal_dir = dir.path;
  config.storage.values["backend"] = "fake";
  config.storage.values["path"] = dir.file("mm.db");
  return config;
}

ResumePlan full_plan() {
  ResumePlan p;
  p.found = true;
  p.session_id = 41;
  p.started = "2026-03-01 10:00:00";
  p.strategy = "grid";
  p.kill_reason = "None";
  p.kill_latched = true;
  p.realized = "-12.5";
  p.unrealized = "1";
  p.fees = "0.031";
  p.net = "-11.531";
  p.fills = 7;
  p.records_dropped = 3;
  p.journal_complete = false;
  p.position_lines = {"BTCUSDT 0.5 @ 100 realized=1 (funding 0) fills=2"};
  p.open_order_lines = {"77 BTCUSDT Buy 1 (filled 0) @ 99 New"};
  store::DuplicateExecution d;
  d.venue = "bn";
  d.symbol = "BTCUSDT";
  d.id = "9001";
  d.qty = "0.1";
  d.side = "Buy";
  d.sessions = "40 41";
  d.copies = 2;
  p.duplicates = {d};
  p.duplicate_count = 1;
  return p;
}

TEST(PreviousSession, ReportsTheFakeReadersPlanInOrder) {
  TempDir dir;
  const Config config = fake_config(dir);
  g_fake = {};
  g_fake.plan = full_plan();
  std::optional<ResumePlan> plan;
  drain_log();
  report_previous_session(config, plan);
  const std::string log = drain_log();
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->session_id, 41u);
  EXPECT_EQ(g_fake.asked_engine, "mm");
  const char* lines[] = {
      "previous session 41 (grid) started 2026-03-01 10:00:00 and never recorded a shutdown: "
      "realized -12.5 unrealized 1 fees 0.031 net -11.531 over 7 fill(s)",
      "previous session kill switch: None (latched)",
      "the previous session's journal was not closed: its tail is missing and a replay of it "
      "will refuse to run",
      "the previous session dropped 3 store record(s): its rows are incomplete",
      "previous position: BTCUSDT 0.5 @ 100 realized=1 (funding 0) fills=2",
      "the previous session still had order 77 BTCUSDT Buy 1 (filled 0) @ 99 New open at its "
      "last record; the venue may still hold it",
      "the store holds execution 9001 of bn BTCUSDT (Buy 0.1) 2 times, in sessions 40 41: it "
      "was booked more than once",
      "the store holds 1 execution(s) more than once: the stored positions and PnL of those "
      "sessions count them twice, and a position restored from them is wrong until the venue "
      "reports its own (quovix-pnl duplicates --engine mm)",
      "previous session: quovix-pnl recover --engine mm",
  };
  std::size_t at = 0;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const std::size_t p = log.find(line, at);
    ASSERT_NE(p, std::string::npos) << log;
    at = p;
  }
}

TEST(PreviousSession, KillLineOnlyForAMeaningfulReason) {
  struct Case {
    const char* reason;
    bool latched;
    bool line;
  };
  const Case cases[] = {{"Requested", false, false},
                        {"None", false, false},
                        {"", false, false},
                        {"MaxLoss", false, true},
                        {"Requested", true, true}};
  TempDir dir;
  const Config config = fake_config(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    g_fake = {};
    g_fake.plan.found = true;
    g_fake.plan.journal_complete = true;
    g_fake.plan.stopped = "2026-03-01 11:00:00";
    g_fake.plan.kill_reason = c.reason;
    g_fake.plan.kill_latched = c.latched;
    std::optional<ResumePlan> plan;
    drain_log();
    report_previous_session(config, plan);
    const std::string log = drain_log();
    EXPECT_EQ(log.find("previous session kill switch:") != std::string::npos, c.line) << log;
    EXPECT_NE(log.find("and stopped 2026-03-01 11:00:00:"), std::string::npos) << log;
    EXPECT_EQ(log.find("journal was not closed"), std::string::npos);
  }
}

TEST(PreviousSession, NoPlanCases) {
  TempDir dir;
  Config config = fake_config(dir);
  const std::string flat =
      "previous session: the store cannot be read ({}): no position is restored and the session "
      "starts flat";
  auto flat_line = [&](const std::string& why) {
    std::string s = flat;
    return s.replace(s.find("{}"), 2, why);
  };
  struct Case {
    const char* name;
    const char* backend;
    bool file;
    const char* open_error;
    const char* plan_error;
    bool found;
    const char* error_line;  // why, or null for silence
  };
  const Case cases[] = {
      {"backend none", "none", true, "", "", true, nullptr},
      {"unknown backend", "nosuch", true, "", "", true, nullptr},
      {"no store file yet", "fake", false, "unable to open database file", "", true, nullptr},
      {"file that does not open", "fake", true, "file is not a database", "", true,
       "file is not a database"},
      {"plan fails", "fake", true, "", "no such table: sessions", true, "no such table: sessions"},
      {"no previous session", "fake", true, "", "", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.storage.values["backend"] = c.backend;
    std::remove(dir.file("mm.db").c_str());
    if (c.file) test::write_text(dir.file("mm.db"), "not sqlite");
    g_fake = {};
    g_fake.open_error = c.open_error;
    g_fake.plan_error = c.plan_error;
    g_fake.plan = full_plan();
    g_fake.plan.found = c.found;
    std::optional<ResumePlan> plan = full_plan();  // an older plan is replaced
    drain_log();
    report_previous_session(config, plan);
    const std::string log = drain_log();
    EXPECT_FALSE(plan.has_value());
    if (c.error_line != nullptr) {
      EXPECT_EQ(count_of(log, flat_line(c.error_line)), 1u) << log;
    } else {
      EXPECT_EQ(log.find("previous session"), std::string::npos) << log;
    }
  }
}

TEST(PreviousSession, ReadsARealStore) {
  TempDir dir;
  const std::string db = dir.file("mm.db");
  {
    store::test::Fixture f(db, store::kSchemaVersion);
    const int64_t t0 = store::test::kMarch1;
    f.session(40, "mm", t0, {{"stopped_ns", std::to_string(t0 + 1000)}, {"clean_shutdown", "1"}});
    f.session(41, "mm", t0 + 5'000'000'000,
              {{"realized_raw", "-1250000000"}, {"fees_raw", "3100000"}});
    f.session(50, "other", t0 + 9'000'000'000);
    f.fill(40, 1, "9001", t0 + 100);
    f.fill(41, 1, "9001", t0 + 5'000'000'100);
  }
  Config config;
  config.engine.name = "mm";
  config.engine.journal_dir = dir.path;
  config.storage.values["path"] = db;  // backend "sqlite" by default
  std::optional<ResumePlan> plan;
  drain_log();
  report_previous_session(config, plan);
  const std::string log = drain_log();
  ASSERT_TRUE(plan.has_value()) << log;
  EXPECT_EQ(plan->session_id, 41u);
  EXPECT_NE(log.find("previous session 41 (grid) started "), std::string::npos) << log;
  // Its row was never finished: the figures are its one fill's, not the row's.
  EXPECT_NE(log.find("never recorded a shutdown: it ended without closing (crash or kill), "
                     "figures from its fills: realized 0 unrealized 0 fees 0 net 0 over 1 "
                     "fill(s)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("the store holds execution 9001 of "), std::string::npos) << log;
  EXPECT_NE(log.find("(quovix-pnl duplicates --engine mm)"), std::string::npos) << log;
  EXPECT_NE(log.find("previous session: quovix-pnl recover --engine mm"), std::string::npos);
}

TEST(PreviousSession, FiguresOfAnUnfinishedSessionComeFromItsFills) {
  struct Case {
    const char* name;
    bool finished;
    const char* line;
  };
  const Case cases[] = {
      {"clean end", true,
       "previous session 41 (grid) started 2024-03-01 00:00:05 and stopped 2024-03-01 00:01:00: "
       "realized 9 unrealized 0.5 fees 0.25 net 9.25 over 210 fill(s)"},
      // Instrument 0: its fill at seq 3 is newer than its position row; instrument 1: only
      // a position row (which alone knows unrealized). Session 40's fill is not its own.
      {"killed", false,
       "previous session 41 (grid) started 2024-03-01 00:00:05 and never recorded a shutdown: "
       "it ended without closing (crash or kill), figures from its fills: realized 1.75 "
       "unrealized 0.5 fees 0.03 net 2.22 over 3 fill(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir.file("mm.db");
    {
      store::test::Fixture f(db, store::kSchemaVersion);
      const int64_t t0 = store::test::kMarch1;
      const int64_t t1 = t0 + 5'000'000'000;
      f.session(40, "mm", t0, {{"stopped_ns", std::to_string(t0 + 1000)}, {"clean_shutdown", "1"}});
      store::test::Cells row;
      if (c.finished) {
        row = {{"stopped_ns", std::to_string(t0 + 60'000'000'000)},
               {"clean_shutdown", "1"},
               {"realized_raw", "900000000"},
               {"unrealized_raw", "50000000"},
               {"fees_raw", "25000000"},
               {"fills", "210"}};
      }
      f.session(41, "mm", t1, row);
      f.fill(40, 1, "E0", t0 + 100, {{"position_realized_raw", "700000000"}});
      f.fill(41, 1, "E1", t1 + 100,
             {{"position_realized_raw", "50000000"}, {"position_fees_raw", "1000000"}});
      f.put("positions", {{"session_id", "41"}, {"seq", "2"}, {"instrument_id", "0"},
                          {"symbol", "BTCUSDT"}, {"realized_raw", "60000000"},
                          {"fees_raw", "1500000"}, {"unrealized_raw", "20000000"}});
      f.fill(41, 3, "E2", t1 + 300,
             {{"position_realized_raw", "75000000"}, {"position_fees_raw", "2000000"}});
      f.put("positions", {{"session_id", "41"}, {"seq", "4"}, {"instrument_id", "1"},
                          {"symbol", "ETHUSDT"}, {"realized_raw", "100000000"},
                          {"fees_raw", "1000000"}, {"unrealized_raw", "30000000"}});
      f.fill(41, 5, "E3", t1 + 500,
             {{"instrument_id", "2"}, {"symbol", "SOLUSDT"}, {"position_realized_raw", "0"}});
    }
    Config config;
    config.engine.name = "mm";
    config.engine.journal_dir = dir.path;
    config.storage.values["path"] = db;
    std::optional<ResumePlan> plan;
    drain_log();
    report_previous_session(config, plan);
    const std::string log = drain_log();
    ASSERT_TRUE(plan.has_value()) << log;
    EXPECT_EQ(count_of(log, c.line), 1u) << log;
    EXPECT_EQ(log.find("ended without closing") != std::string::npos, !c.finished) << log;
  }
}

// ---- Replay window.

store::VenueExecutionMarks venue_row(uint8_t id, const char* name, int64_t from, int64_t last,
                                     bool truncated, std::vector<std::string> ids,
                                     int64_t ids_from = 0) {
  store::VenueExecutionMarks m;
  m.ids_from_ms = ids_from != 0 ? ids_from : from;
  m.venue_id = id;
  m.venue_name = name;
  m.replay_from_ms = from;
  m.last_venue_ms = last;
  m.truncated = truncated;
  m.ids = std::move(ids);
  return m;
}

TEST(ReplayWindow, PicksTheVenuesRowOrFallsBack) {
  ResumePlan base;
  base.found = true;
  base.clock_replay_from_ms = 5000;
  base.clock_ids = {"c1", "c2"};
  base.history_replay_from_ms = 3000;
  struct Case {
    const char* name;
    std::vector<store::VenueExecutionMarks> rows;
    int64_t history;
    const char* venue;
    uint8_t index;
    int64_t start;
    std::vector<std::string> ids;
    const char* line;  // a log line the case writes, or null for none
  };
  const Case cases[] = {
      {"no rows: engine clock",
       {},
       3000,
       "bn",
       0,
       5000,
       {"c1", "c2"},
       "bn: no stored fill of this venue carries the venue's time; its execution replay starts "
       "from the engine clock"},
      {"by name, last match wins",
       {venue_row(0, "bn", 100, 1100, false, {"a"}), venue_row(9, "bn", 200, 1200, false, {"b"})},
       3000,
       "bn",
       0,
       200,
       {"b"},
       nullptr},
      {"empty name by index",
       {venue_row(2, "", 700, 1700, false, {"x"})},
       3000,
       "okx",
       2,
       700,
       {"x"},
       nullptr},
      {"named row never by index",
       {venue_row(2, "other", 700, 1700, false, {"x"})},
       3000,
       "okx",
       2,
       3000,
       {"c1", "c2"},
       "okx: no stored fill of this venue; its execution replay starts 10 s before the previous "
       "sessions began, engine clock"},
      {"capped ids",
       {venue_row(0, "bn", 800, 1800, true, {"z"}, 1500)},
       3000,
       "bn",
       0,
       800,
       {"z"},
       "bn: more stored executions since its replay start (800 ms) than a start keeps; those "
       "stored before 1500 ms may be booked again (quovix-pnl duplicates names them)"},
      {"fallback 0 is silent",
       {venue_row(1, "x", 1, 2, false, {})},
       0,
       "bn",
       0,
       0,
       {"c1", "c2"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumePlan plan = base;
    plan.venue_marks = c.rows;
    plan.history_replay_from_ms = c.history;
    drain_log();
    const ReplayStart r = replay_window(plan, c.venue, c.index, nullptr);
    const std::string log = drain_log();
    EXPECT_EQ(r.start_ms, c.start);
    EXPECT_EQ(r.exec_ids, c.ids);
    EXPECT_TRUE(r.next_exec_ids.empty());
    if (c.line != nullptr) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find(c.venue), std::string::npos) << log;
    }
  }
}

void add_instrument(InstrumentTable& t, uint32_t id, uint8_t venue, const std::string& symbol) {
  Instrument& ins = t.instruments[t.count++];
  ins.id = id;
  ins.venue = venue;
  std::memcpy(ins.symbol, symbol.data(), symbol.size());
  ins.symbol_len = static_cast<uint8_t>(symbol.size());
}

TEST(ReplayWindow, ExecMarksPerInstrumentOfTheVenue) {
  auto table = std::make_unique<InstrumentTable>();
  add_instrument(*table, 0, 0, "BTCUSDT");
  add_instrument(*table, 1, 1, "BTCUSDT");  // another venue
  add_instrument(*table, 2, 0, "ETHUSDT");
  add_instrument(*table, 3, 0, "BTCUSDTX");
  ResumePlan plan;
  store::SymbolExecIdMarks btc{0, "bn", "BTCUSDT", 900, {905, 907}};
  store::SymbolExecIdMarks eth{7, "", "ETHUSDT", 40, {}};  // by index: not venue 0
  store::SymbolExecIdMarks eth0{0, "", "ETHUSDT", 41, {}};
  store::SymbolExecIdMarks named_other{0, "okx", "ETHUSDT", 99, {100}};
  plan.symbol_marks = {btc, eth, eth0, named_other};
  const ReplayStart r = replay_window(plan, "bn", 0, table.get());
  ASSERT_EQ(r.next_exec_ids.size(), 2u);
  EXPECT_EQ(r.next_exec_ids[0].instrument, 0u);
  EXPECT_EQ(r.next_exec_ids[0].exec_id, 901);
  EXPECT_EQ(r.next_exec_ids[1].instrument, 2u);
  EXPECT_EQ(r.next_exec_ids[1].exec_id, 42);
  ASSERT_EQ(r.booked_exec_ids.size(), 1u);
  EXPECT_EQ(r.booked_exec_ids[0].instrument, 0u);
  EXPECT_EQ(r.booked_exec_ids[0].ids, (std::vector<int64_t>{905, 907}));
  drain_log();
}

// Orders earlier sessions left unfinished move the start back to the oldest one's hold,
// of the symbols the venue trades here (of every symbol without a table), never later.
TEST(ReplayWindow, UnfinishedOrdersHoldTheStartBack) {
  auto table = std::make_unique<InstrumentTable>();
  add_instrument(*table, 0, 0, "BTCUSDT");
  add_instrument(*table, 1, 1, "ETHUSDT");  // another venue
  ResumePlan base;
  base.found = true;
  base.venue_marks = {venue_row(0, "bn", 9'000, 10'000, false, {"a"}, 2'000)};
  struct Case {
    const char* name;
    std::vector<store::OrderReplayHold> holds;
    bool table;
    int64_t start;
  };
  const Case cases[] = {
      {"a traded symbol", {{0, "bn", "BTCUSDT", 4'000}}, true, 4'000},
      {"the oldest of them",
       {{0, "bn", "BTCUSDT", 4'000}, {0, "bn", "BTCUSDT", 3'000}},
       true,
       3'000},
      {"a symbol not traded here", {{0, "bn", "ETHUSDT", 2'000}}, true, 9'000},
      {"without a table", {{0, "bn", "ETHUSDT", 2'000}}, false, 2'000},
      {"another venue's", {{1, "okx", "BTCUSDT", 2'000}}, true, 9'000},
      {"by index", {{0, "", "BTCUSDT", 5'000}}, true, 5'000},
      {"never later", {{0, "bn", "BTCUSDT", 9'500}}, true, 9'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumePlan plan = base;
    plan.order_holds = c.holds;
    drain_log();
    const ReplayStart r = replay_window(plan, "bn", 0, c.table ? table.get() : nullptr);
    const std::string log = drain_log();
    EXPECT_EQ(r.start_ms, c.start);
    EXPECT_EQ(r.exec_ids, (std::vector<std::string>{"a"}));
    EXPECT_EQ(log.find("may be booked again"), std::string::npos) << log;
    EXPECT_EQ(log.find("before the oldest order") != std::string::npos, c.start != 9'000) << log;
  }
  // No stored fill at all: the hold alone places the start.
  ResumePlan empty;
  empty.found = true;
  empty.order_holds = {{0, "bn", "BTCUSDT", 4'000}};
  EXPECT_EQ(replay_window(empty, "bn", 0, table.get()).start_ms, 4'000);
  drain_log();
}

// The road of a restart that trades a symbol again: the earlier session traded BTC and
// ETH and crashed with an ETH order open; the one after traded BTC only and ended clean.
// The replay of a start that trades ETH begins before that order was sent, and skips the
// BTC trades booked since; one that trades BTC only starts after the last fill.
TEST(ReplayWindow, AnOrderLeftOpenHoldsTheReplayOfItsSymbolBack) {
  TempDir dir;
  const std::string db = dir.file("mm.db");
  const int64_t t0 = store::test::kMarch1;
  const int64_t t0_ms = t0 / 1'000'000;
  const int64_t s = 1'000'000'000;
  {
    store::test::Fixture f(db, store::kSchemaVersion);
    const auto venue = [&](int64_t session) {
      f.put("session_venues", {{"session_id", std::to_string(session)},
                               {"venue_id", "0"},
                               {"name", "gate"},
                               {"replayed_seq", "1"}});
    };
    const auto fill = [&](int64_t session, int64_t seq, const char* id, int64_t at) {
      f.fill(session, seq, id, t0 + at, {{"exch_ns", std::to_string(t0 + at)}});
    };
    f.session(40, "mm", t0, {{"clean_shutdown", "0"}});
    venue(40);
    f.put("orders", {{"session_id", "40"},
                     {"cl_ord_id", "qv0001000000e1"},
                     {"instrument_id", "1"},
                     {"symbol", "ETH_USDT"},
                     {"venue_order_id", "77"},
                     {"state", "Live"},
                     {"created_ns", std::to_string(t0 + 20 * s)}});
    fill(40, 1, "T1", 25 * s);
    f.session(41, "mm", t0 + 100 * s,
              {{"stopped_ns", std::to_string(t0 + 300 * s)}, {"clean_shutdown", "1"}});
    venue(41);
    fill(41, 1, "T2", 150 * s);
    fill(41, 2, "T3", 250 * s);
  }
  Config config;
  config.engine.name = "mm";
  config.engine.journal_dir = dir.path;
  config.storage.values["path"] = db;
  std::optional<ResumePlan> plan;
  drain_log();
  report_previous_session(config, plan);
  ASSERT_TRUE(plan.has_value()) << drain_log();
  struct Case {
    const char* symbol;
    int64_t start_ms;
  };
  for (const Case c : {Case{"ETH_USDT", t0_ms + 10'000}, Case{"BTC_USDT", t0_ms + 249'000}}) {
    SCOPED_TRACE(c.symbol);
    auto table = std::make_unique<InstrumentTable>();
    add_instrument(*table, 0, 0, c.symbol);
    const ReplayStart r = replay_window(*plan, "gate", 0, table.get());
    EXPECT_EQ(r.start_ms, c.start_ms);
    EXPECT_EQ(r.exec_ids, (std::vector<std::string>{"T3", "T2", "T1"}));
  }
  drain_log();
}

// The road from a store whose newest session stopped with the venue's replay owed to the
// venue's replay start: from the window, with the trades booked in it skipped by id; and
// without any id before the window, by time alone.
TEST(ReplayWindow, AnUnreplayedWindowOfThePreviousSessionIsReplayedFromItsStart) {
  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "a trade booked before the window" : "none before it");
    TempDir dir;
    const std::string db = dir.file("mm.db");
    const int64_t t0 = store::test::kMarch1;
    const int64_t t0_ms = t0 / 1'000'000;
    {
      store::test::Fixture f(db, store::kSchemaVersion);
      f.session(40, "mm", t0,
                {{"stopped_ns", std::to_string(t0 + 90'000'000'000)}, {"clean_shutdown", "0"}});
      f.put("session_venues", {{"session_id", "40"},
                               {"venue_id", "0"},
                               {"name", "bn"},
                               {"replayed_seq", std::to_string(-(t0_ms + 60'000))}});
      const auto fill = [&](int64_t seq, const char* id, int64_t at_ms) {
        f.fill(40, seq, id, (t0_ms + at_ms) * 1'000'000,
               {{"exch_ns", std::to_string((t0_ms + at_ms) * 1'000'000)}});
      };
      if (older) fill(1, "150", 50'000);
      fill(2, "160", 65'000);
      fill(3, "170", 80'000);
    }
    Config config;
    config.engine.name = "mm";
    config.engine.journal_dir = dir.path;
    config.storage.values["path"] = db;
    std::optional<ResumePlan> plan;
    drain_log();
    report_previous_session(config, plan);
    ASSERT_TRUE(plan.has_value()) << drain_log();
    auto table = std::make_unique<InstrumentTable>();
    add_instrument(*table, 0, 0, "BTCUSDT");
    const ReplayStart r = replay_window(*plan, "bn", 0, table.get());
    EXPECT_EQ(r.start_ms, t0_ms + 59'000);
    EXPECT_EQ(r.exec_ids, (std::vector<std::string>{"170", "160"}));
    if (older) {
      ASSERT_EQ(r.next_exec_ids.size(), 1u);
      EXPECT_EQ(r.next_exec_ids[0].exec_id, 151);
    } else {
      EXPECT_TRUE(r.next_exec_ids.empty()) << "id 1 would replay the account's whole history";
    }
    ASSERT_EQ(r.booked_exec_ids.size(), 1u);
    EXPECT_EQ(r.booked_exec_ids[0].ids, (std::vector<int64_t>{160, 170}));
    EXPECT_EQ(count_of(drain_log(), "bn: the previous session stopped with this venue's executions "
                                    "from venue time " +
                                        std::to_string(t0_ms + 60'000) +
                                        " ms unreplayed; its execution replay starts there"),
              1u);
  }
}

// The instruments a start adds, not traded, for the orders earlier sessions left open: only
// on a named venue of this session whose kind lists an instrument it does not trade, not
// public_only, not already configured, and with what the store holds of it.
TEST(SettleInstruments, WhatTheStartAddsForOrdersLeftOpen) {
  Config config;
  config.venues.resize(3);
  config.venues[0].name = "bn";
  config.venues[1].name = "okx";
  config.venues[2].name = "feed";
  config.venues[2].public_only = true;
  config.venues.resize(4);
  config.venues[3].name = "nokey";
  for (std::size_t v = 0; v < 3; ++v) config.venues[v].api_key = "${KEY}";
  InstrumentConfig btc;
  btc.venue = "bn";
  btc.symbol = "BTCUSDT";
  btc.tick = "0.01";
  btc.lot = "0.00001";
  config.instruments = {btc};
  const auto held = [](const char* venue, const char* symbol) {
    store::HeldInstrument h;
    h.venue_name = venue;
    h.symbol = symbol;
    h.stored = true;
    h.base = "ETH";
    h.quote = "USDT";
    h.asset_class = "Spot";
    h.tick_raw = 1'000'000;
    h.lot_raw = 100'000;
    h.multiplier_raw = 100'000'000;
    return h;
  };
  const auto lists = [](std::size_t venue) { return venue != 1; };  // okx's kind does not
  struct Case {
    const char* name;
    store::HeldInstrument h;
    bool added;
  };
  store::HeldInstrument unstored = held("bn", "XRPUSDT");
  unstored.stored = false;
  store::HeldInstrument option = held("bn", "BTC-OPT");
  option.asset_class = "Option";
  store::HeldInstrument unnamed = held("", "ETHUSDT");
  store::HeldInstrument no_tick = held("bn", "ETHUSDT");
  no_tick.tick_raw = 0;
  const Case cases[] = {
      {"not traded here", held("bn", "ETHUSDT"), true},
      {"traded here, whatever its case", held("bn", "btcusdt"), false},
      {"a kind that lists only what it trades", held("okx", "ETHUSDT"), false},
      {"a public_only venue", held("feed", "ETHUSDT"), false},
      {"a venue without a key", held("nokey", "ETHUSDT"), false},
      {"a venue this session does not configure", held("gate", "ETHUSDT"), false},
      {"a venue known only by its index", unnamed, false},
      {"nothing stored of it", unstored, false},
      {"an option", option, false},
      {"no tick", no_tick, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumePlan plan;
    plan.found = true;
    plan.held_instruments = {c.h};
    const std::vector<InstrumentConfig> got =
        settle_instruments(plan, config, lists, kMaxInstruments);
    ASSERT_EQ(got.size(), c.added ? 1u : 0u);
    if (!c.added) continue;
    const InstrumentConfig& ic = got[0];
    EXPECT_EQ(ic.venue, "bn");
    EXPECT_EQ(ic.symbol, "ETHUSDT");
    EXPECT_EQ(ic.base, "ETH");
    EXPECT_EQ(ic.quote, "USDT");
    EXPECT_EQ(ic.asset_class, "spot");
    EXPECT_EQ(ic.tick, "0.01");
    EXPECT_EQ(ic.lot, "0.001");
    EXPECT_EQ(ic.contract_multiplier, "1");
    EXPECT_FALSE(ic.enabled);
    EXPECT_TRUE(ic.settle_only);
    // The table takes it as the start does: not traded, settle-only.
    Config with = config;
    with.instruments.push_back(ic);
    const InstrumentTable table = build_instrument_table(with);
    ASSERT_EQ(table.count, 2u);
    EXPECT_EQ(table.instruments[1].flags & (kInstrumentEnabled | kInstrumentSettleOnly),
              kInstrumentSettleOnly);
    EXPECT_EQ(table.instruments[1].tick, 1'000'000);
  }
  // Each instrument once, and no more than the table holds.
  ResumePlan plan;
  plan.held_instruments = {held("bn", "ETHUSDT"), held("bn", "ETHUSDT"), held("bn", "SOLUSDT")};
  EXPECT_EQ(settle_instruments(plan, config, lists, kMaxInstruments).size(), 2u);
  EXPECT_EQ(settle_instruments(plan, config, lists, 2).size(), 1u) << "a slow channel's bound";
  EXPECT_EQ(settle_instruments(plan, config, lists, 1).size(), 0u);
  config.instruments.assign(kMaxInstruments - 1, btc);
  EXPECT_EQ(settle_instruments(plan, config, lists, kMaxInstruments).size(), 1u);
  EXPECT_EQ(settle_instruments(plan, config, lists, 1'000).size(), 1u) << "the table's room";
}

}  // namespace
}  // namespace quovix::live
