/*
 * Checks how a store reader behaves around opening: which files it accepts, what error text it
 * gives for the rest, and what its queries answer after a failed open or none at all. Most cases
 * build a database file in a temporary directory, close it, keep a copy of its bytes, and compare
 * them again after the reader is destroyed, so that writes made during opening, querying or
 * closing would show. The last test sends SQL fragments through the report filters and the audit
 * query, and compares the row counts with those of a plain filter.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "quovix/core/store_backend_registry.hpp"
#include "quovix/store/reader.hpp"
#include "store/reader_test_support.hpp"

namespace quovix::store {
namespace {

using test::Fixture;
using test::TempDir;

// The config map lives only until open returns, while the tests go on querying the reader after
// that.
StoreResult open_at(Reader& r, const std::string& path) {
  ConfigTextMap storage;
  return r.open(test::options_for(path, storage));
}

// Hands back a reader that has not been opened, so a test can check an open that fails;
// test::open_reader expects its open to succeed.
std::unique_ptr<Reader> fresh() {
  std::unique_ptr<Reader> r;
  make_sqlite_reader(r);
  EXPECT_NE(r, nullptr);
  return r;
}

// The text after the path is SQLite's own message for a file it cannot open, so the expected error
// is "open ", the path and that message.
TEST(ReaderOpen, MissingFileIsNotCreated) {
  TempDir dir;
  const std::string path = dir.file("absent.db");
  auto r = fresh();
  const StoreResult res = open_at(*r, path);
  EXPECT_EQ(res.error, "open " + path + ": unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(path));
  // A reader whose open failed refuses queries instead of answering with nothing.
  const TableResult t = r->list_funding({});
  EXPECT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "the store reader is not open (" + path + ")");
  // Zero directory entries also rules out a side file under another name, such as a journal.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                          std::filesystem::directory_iterator()),
            0);
}

// Four different faults must end in the same message: bytes that are no database, a database
// without schema_version, that table without a row, and a row holding version 0.
TEST(ReaderOpen, FilesThatAreNotStores) {
  TempDir dir;
  const std::string random = dir.file("random.db");
  {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 gen(7);
    std::ofstream out(random, std::ios::binary);
    for (int i = 0; i < 8192; ++i) out.put(static_cast<char>(gen()));
  }
  const std::string plain = dir.file("plain.db");
  // The unnamed Db ends with this statement, before the file's bytes are read for the comparison.
  test::Db(plain).exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)");
  const std::string empty_table = dir.file("empty_table.db");
  test::Db(empty_table).exec("CREATE TABLE schema_version (version INTEGER)");
  const std::string zero = dir.file("zero.db");
  test::Db(zero).exec("CREATE TABLE schema_version (version INTEGER); INSERT INTO schema_version "
                      "VALUES (0)");
  for (const std::string& path : {random, plain, empty_table, zero}) {
    SCOPED_TRACE(path);
    const std::string before = test::file_bytes(path);
    auto r = fresh();
    EXPECT_EQ(open_at(*r, path).error, path + " is not a Quovix store (no schema_version table)");
    EXPECT_FALSE(r->list_sessions({}).ok());
    // The reader is destroyed before the comparison so that anything written while closing would
    // count too.
    r.reset();
    EXPECT_EQ(test::file_bytes(path), before);
  }
}

TEST(ReaderOpen, NewerSchemaIsRefused) {
  TempDir dir;
  const std::string path = dir.file("newer.db");
  // The tables stay those of version 9 and just the number is raised, so the refusal can come from
  // nothing but the version row.
  Fixture(path, 9).db().exec("UPDATE schema_version SET version = 10");
  const std::string before = test::file_bytes(path);
  auto r = fresh();
  EXPECT_EQ(open_at(*r, path).error, path + " has schema version 10; this build knows 9");
  EXPECT_FALSE(r->audit_fills({}).ok());
  r.reset();
  EXPECT_EQ(test::file_bytes(path), before);
}

// The stores hold no fills, so this checks that the fills query fits the columns of each schema
// from 1 to 9, not what it returns.
TEST(ReaderOpen, EveryKnownVersionOpens) {
  TempDir dir;
  for (uint32_t v = 1; v <= 9; ++v) {
    SCOPED_TRACE(v);
    const std::string path = dir.file(std::to_string(v) + ".db");
    Fixture(path, v);
    auto r = test::open_reader(path);
    const TableResult t = r->list_fills({});
    EXPECT_TRUE(t.ok()) << t.error();
  }
}

// The first query proves that the reader worked on the good store. After the failed reopen it must
// refuse, and name the new path rather than the old one.
TEST(ReaderOpen, ReopenOnABadFileForgetsTheEarlierStore) {
  TempDir dir;
  const std::string good = dir.file("good.db");
  Fixture(good, 9);
  const std::string plain = dir.file("plain.db");
  test::Db(plain).exec("CREATE TABLE t (x INTEGER)");
  auto r = test::open_reader(good);
  ASSERT_TRUE(r->list_rejects({}).ok());
  EXPECT_FALSE(open_at(*r, plain).ok());
  const TableResult t = r->list_rejects({});
  EXPECT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "the store reader is not open (" + plain + ")");
}

// Without any attempt to open there is no path to report, so the message lacks the part in
// brackets that a failed open adds.
TEST(ReaderOpen, UnopenedReaderRefusesAndDestroysQuietly) {
  auto r = fresh();
  EXPECT_EQ(r->venue_fills({}, true).error(), "the store reader is not open");
  EXPECT_EQ(r->reject_summary({}).error(), "the store reader is not open");
  r.reset();
}

// The test registers the back ends itself before asking for "sqlite" by name, then opens a real
// store to show that the reader made this way works.
TEST(ReaderOpen, RegistryRowMakesTheReader) {
  register_store_backends();
  auto r = BackendRegistry::make_reader(BackendRegistry::instance(), "sqlite");
  ASSERT_NE(r, nullptr);
  TempDir dir;
  const std::string path = dir.file("reg.db");
  Fixture(path, 9);
  EXPECT_TRUE(open_at(*r, path).ok());
}

// Outside text only ever travels as a bind: hostile filter values find nothing and change
// nothing, whatever report they reach.
TEST(ReaderBinds, HostileFilterValuesFindNothingAndChangeNothing) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  {
    // The inner block ends the fixture before the bytes are copied, so its connection cannot
    // change the file later.
    Fixture fx(path, 9);
    fx.session(1, "mm1", test::kMarch1);
    fx.session(2, "mm1", test::kMarch1 + 1);
    fx.put("session_venues", {{"session_id", "1"}, {"venue_id", "0"}, {"name", "binance"}});
    fx.put("session_venues", {{"session_id", "2"}, {"venue_id", "0"}, {"name", "binance"}});
    // Both sessions of mm1 book E1 at the same venue, which gives duplicate_executions a row to
    // find under the plain filter.
    fx.fill(1, 1, "E1", test::kMarch1 + 10, {{"exch_ns", std::to_string(test::kMarch1 + 5)}});
    fx.fill(2, 2, "E1", test::kMarch1 + 20, {{"exch_ns", std::to_string(test::kMarch1 + 5)}});
    fx.put("orders", {{"session_id", "1"}, {"cl_ord_id", "c1"}, {"symbol", "BTCUSDT"},
                      {"day", "2024-03-01"}});
    fx.put("positions", {{"session_id", "1"}, {"seq", "3"}, {"symbol", "BTCUSDT"}});
    fx.put("pnl_daily", {{"session_id", "1"}, {"day", "2024-03-01"}, {"symbol", "BTCUSDT"}});
    fx.put("funding", {{"session_id", "1"}, {"seq", "4"}, {"day", "2024-03-01"},
                       {"symbol", "BTCUSDT"}, {"funding_id", "F1"}});
    fx.put("rejects", {{"session_id", "1"}, {"seq", "5"}, {"day", "2024-03-01"},
                       {"symbol", "BTCUSDT"}, {"count", "1"}});
  }
  const std::string before = test::file_bytes(path);
  const std::string hostile[] = {
      "' OR '1'='1",
      "BTCUSDT' OR '1'='1",
      "mm1' OR 1=1 --",
      "x'; DROP TABLE fills; --",
      "\"; DELETE FROM sessions; --",
      "2024-03-01' OR day <> '",
      "mm1') OR (1=1",
  };
  auto r = test::open_reader(path);
  // With a plain filter every report finds its row, so an empty answer below means the
  // hostile text matched nothing rather than that the report is broken.
  for (const char* field : {"engine", "symbol", "since", "until", "order"}) {
    for (const std::string& text : hostile) {
      SCOPED_TRACE(std::string(field) + " = " + text);
      ReportFilter f;
      // The filter starts out plain and one field is replaced, so a difference in the result comes
      // from that field alone. Five fields, seven texts and ten reports make 350 comparisons.
      f.engine = "mm1";
      f.symbol = "BTCUSDT";
      if (std::string(field) == "engine") f.engine = text;
      if (std::string(field) == "symbol") f.symbol = text;
      if (std::string(field) == "since") f.since = text;
      if (std::string(field) == "until") f.until = text;
      if (std::string(field) == "order") f.order = text;
      // since, until and order narrow only the reports that read them, and a hostile
      // order never widens anything: count the rows against the plain filter's.
      ReportFilter plain;
      plain.engine = "mm1";
      plain.symbol = "BTCUSDT";
      const bool narrows = std::string(field) == "engine" || std::string(field) == "symbol";
      using Report = TableResult (*)(Reader&, const ReportFilter&);
      struct Named {
        const char* name;
        Report run;
        // Just list_sessions sets this to false: a hostile symbol leaves its rows in place.
        bool reads_symbol = true;
      };
      const Named reports[] = {
          {"list_sessions", [](Reader& x, const ReportFilter& y) { return x.list_sessions(y); },
           false},
          {"list_fills", [](Reader& x, const ReportFilter& y) { return x.list_fills(y); }},
          {"list_orders", [](Reader& x, const ReportFilter& y) { return x.list_orders(y); }},
          {"pnl_by_day", [](Reader& x, const ReportFilter& y) { return x.pnl_by_day(y); }},
          {"list_funding", [](Reader& x, const ReportFilter& y) { return x.list_funding(y); }},
          {"duplicate_executions",
           [](Reader& x, const ReportFilter& y) { return x.duplicate_executions(y); }},
          {"venue_fills", [](Reader& x, const ReportFilter& y) { return x.venue_fills(y, true); }},
          {"latest_positions",
           [](Reader& x, const ReportFilter& y) { return x.latest_positions(y); }},
          {"list_rejects", [](Reader& x, const ReportFilter& y) { return x.list_rejects(y); }},
          {"reject_summary", [](Reader& x, const ReportFilter& y) { return x.reject_summary(y); }},
      };
      for (const Named& report : reports) {
        SCOPED_TRACE(report.name);
        const Report run = report.run;
        const TableResult base = run(*r, plain);
        ASSERT_TRUE(base.ok()) << base.error();
        EXPECT_FALSE(base.value().rows.empty());
        const TableResult got = run(*r, f);
        ASSERT_TRUE(got.ok()) << got.error();
        // A hostile engine must empty each report, a hostile symbol each one but list_sessions.
        if (std::string(field) == "engine" || (report.reads_symbol && narrows)) {
          EXPECT_TRUE(got.value().rows.empty());
        } else {
          // Only an upper limit holds here, since a report may ignore the field. With two fills
          // under the plain filter, list_fills passes with zero, one or two rows.
          EXPECT_LE(got.value().rows.size(), base.value().rows.size());
        }
      }
      AuditQuery q{f.engine, "binance", f.symbol, 0, 0};
      // The audit query has a venue, so the pass for "order" is used to try the hostile text
      // there. For "since" and "until" the query stays plain and just has to succeed.
      if (std::string(field) == "order") q.venue = text;
      const AuditFillsResult a = r->audit_fills(q);
      ASSERT_TRUE(a.ok()) << a.error();
      if (narrows || std::string(field) == "order") {
        EXPECT_TRUE(a.value().empty());
      }
    }
  }
  r.reset();
  EXPECT_EQ(test::file_bytes(path), before);
  // These are the two tables that the DROP and DELETE texts aim at.
  test::Db check(path, true);
  EXPECT_EQ(check.count("fills"), 2);
  EXPECT_EQ(check.count("sessions"), 2);
}

}  // namespace
}  // namespace quovix::store
