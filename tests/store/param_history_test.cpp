// Parameter history and the values in force, session lookup and configuration, the
// comparison of two sessions, and the history of one order.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quovix/store/param_values.hpp"
#include "quovix/store/reader.hpp"
#include "quovix/store/report_statements.hpp"
#include "store/reader_test_support.hpp"

namespace quovix::store {
namespace {

using test::column_of;
using test::Fixture;
using Texts = std::vector<std::string>;
using Rows = std::vector<Texts>;

using test::kSec;
using test::kT0;

using test::n;

// One update of a session: its values, for every instrument (symbol null) or one symbol.
void update(Fixture& fx, int64_t session, int64_t seq, int64_t ts,
            const std::optional<std::string>& symbol,
            const std::vector<std::pair<std::string, std::string>>& values,
            const char* origin = "control") {
  // The update row and its values are tied by the same (session, seq) pair, so a seq must be used
  // once per session. Seq 0 is stored with origin "initial" whatever the caller passes; the origin
  // argument counts from seq 1 on.
  fx.put("param_updates", {{"session_id", n(session)},
                           {"seq", n(seq)},
                           {"ts_ns", n(ts)},
                           {"day", Fixture::utc_day_of(ts)},
                           {"symbol", symbol},
                           {"origin", seq == 0 ? "initial" : origin},
                           {"source", "manual"}});
  for (const auto& [name, value] : values) {
    fx.put("param_values", {{"session_id", n(session)},
                            {"seq", n(seq)},
                            {"name", name},
                            {"value", value},
                            {"changed", "1"}});
  }
}

// Shared by the parameter tests and the order history tests. Each test gets its own temporary
// directory, and file() numbers its stores p1.db, p2.db and so on, so a test can hold several
// stores without a clash.
class Params : public testing::Test {
 protected:
  std::string file() { return dir.file("p" + std::to_string(++files) + ".db"); }
  ReportTable table(const TableResult& r) {
    // A failed result is reported here and turned into an empty table, so value() is never read
    // from an error. The error text is streamed when the check fails and not otherwise.
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : ReportTable{};
  }
  test::TempDir dir;
  int files = 0;
};

// seq 0 alpha=1 (all), seq 1 alpha=2 (X), seq 2 alpha=3 (all), in session 1; beta only
// for X and Y in seq 1.
void alpha_store(Fixture& fx) {
  fx.session(1, "mm1", kT0);
  // gamma is set here and in no later update, so it keeps the origin "initial" at every later
  // time. beta exists for X alone.
  update(fx, 1, 0, kT0, std::nullopt, {{"alpha", "1"}, {"gamma", "g"}});
  update(fx, 1, 1, kT0 + 10 * kSec, "X", {{"alpha", "2"}, {"beta", "b"}});
  // An update for every instrument also ends the earlier value of a single symbol: after this one
  // alpha is 3 everywhere and X's own 2 is gone. beta is not named here and so survives for X.
  update(fx, 1, 2, kT0 + 20 * kSec, std::nullopt, {{"alpha", "3"}});
}

TEST_F(Params, ValuesInForce) {
  const std::string path = file();
  Fixture fx(path, 8);
  alpha_store(fx);
  struct Case {
    const char* name;
    // Zero stands for the end of the session, not for the epoch. With initial_only set, the cases
    // also pass zero and expect the values of seq 0.
    int64_t at_ns;
    bool initial_only;
    Rows want;  // name, symbol, value, origin
  };
  // At 15 s, seq 0 (0 s) and seq 1 (10 s) have happened and seq 2 (20 s) has not, so alpha has two
  // entries: 1 for all and 2 for X. One nanosecond before seq 0 nothing is in force yet, which is
  // an empty success and not an error.
  const Case cases[] = {
      {"at the end",
       0,
       false,
       {{"alpha", "", "3", "control"},
        {"beta", "X", "b", "control"},
        {"gamma", "", "g", "initial"}}},
      {"between seq 1 and 2",
       kT0 + 15 * kSec,
       false,
       {{"alpha", "", "1", "initial"},
        {"alpha", "X", "2", "control"},
        {"beta", "X", "b", "control"},
        {"gamma", "", "g", "initial"}}},
      {"at the start", 0, true, {{"alpha", "", "1", "initial"}, {"gamma", "", "g", "initial"}}},
      {"before the first update", kT0 - 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParamValuesResult got =
        load_param_values(fx.db().get(), 8, path, 1, c.at_ns, c.initial_only);
    ASSERT_TRUE(got.ok()) << got.error();
    Rows rows;
    // The rows are compared in the order of iteration, by name and then symbol. The empty symbol,
    // meaning every instrument, comes before "X".
    for (const auto& [key, v] : got.value()) {
      EXPECT_EQ(key.second, v.symbol);
      rows.push_back({key.first, key.second, v.value, v.origin});
    }
    EXPECT_EQ(rows, c.want);
  }
  // Loaded again to check the fields that the rows above leave out. The time kept is that of the
  // update that set the value (10 s), not the time asked for (15 s).
  const ParamValuesResult at_seq1 =
      load_param_values(fx.db().get(), 8, path, 1, kT0 + 15 * kSec, false);
  ASSERT_TRUE(at_seq1.ok());
  const ParamValue& x = at_seq1.value().at({"alpha", "X"});
  EXPECT_EQ(x.ts_ns, kT0 + 10 * kSec);
  EXPECT_EQ(x.source, "manual");
}

TEST_F(Params, Schema7IsRefusedEverywhere) {
  const std::string path = file();
  {
    // The inner block ends the fixture before the reader opens the same file. The other tests that
    // go through a reader build their stores the same way.
    Fixture fx(path, 7);
    fx.session(1, "mm1", kT0);
    // Session 2 has an earlier session of the same engine, so compare_sessions(0, 2) could find
    // its predecessor. That leaves the schema as the one reason for the refusal.
    fx.session(2, "mm1", kT0 + kSec);
  }
  auto r = test::open_reader(path);
  const std::string want =
      path + " predates the parameter history (schema 8): its sessions recorded none";
  ReportFilter none;
  none.session_id = 12345;  // would match nothing
  SessionSelector selector;
  selector.session_id = 1;
  // The filter matches no session, yet the error is expected: an empty table would look like a
  // session without parameters. The store's version therefore has to be checked before the search.
  EXPECT_EQ(r->param_history(none).error(), want);
  EXPECT_EQ(r->params_at(selector).error(), want);
  // Both forms are refused alike: 0 asks for the predecessor to be looked up, 1 names it.
  EXPECT_EQ(r->compare_sessions(0, 2).error(), want);
  EXPECT_EQ(r->compare_sessions(1, 2).error(), want);
}

TEST_F(Params, HistoryRowsAndTheSymbolFilter) {
  const std::string path = file();
  {
    Fixture fx(path, 9);
    alpha_store(fx);
    // Must not show up under the filter for X, which takes X's own rows and those for every
    // instrument.
    update(fx, 1, 3, kT0 + 30 * kSec, "Y", {{"alpha", "9"}});
    fx.session(2, "mm2", kT0 + 3'600 * kSec);
    update(fx, 2, 0, kT0 + 3'600 * kSec, std::nullopt, {{"alpha", "5"}});
  }
  auto r = test::open_reader(path);
  ReportFilter f;
  // The two filters work together. The symbol drops Y's update, and the engine drops session 2,
  // whose value is for every instrument and would pass the symbol filter.
  f.symbol = "X";
  f.engine = "mm1";
  const ReportTable t = table(r->param_history(f));
  EXPECT_EQ(t.columns, (Texts{"ts", "session_id", "seq", "origin", "source", "instrument", "name",
                              "value", "changed"}));
  // Five rows remain: two from seq 0, two from seq 1 and one from seq 2, by update and then by
  // name. Unlike the values in force, the history keeps X's alpha after seq 2 has replaced it. An
  // update without a symbol is shown as "*".
  EXPECT_EQ(column_of(t, "instrument"), (Texts{"*", "*", "X", "X", "*"}));
  EXPECT_EQ(column_of(t, "name"), (Texts{"alpha", "gamma", "alpha", "beta", "alpha"}));
  EXPECT_EQ(column_of(t, "seq"), (Texts{"0", "0", "1", "1", "2"}));
  EXPECT_EQ(t.rows[0][0], "2024-03-01 01:00:00");
  ReportFilter all;
  // Without filters the store holds seven values, six in session 1 and one in session 2, so the
  // limit is what cuts the table to three.
  all.limit = 3;
  EXPECT_EQ(table(r->param_history(all)).rows.size(), 3u);
  ReportFilter other;
  other.session_id = 2;
  EXPECT_EQ(column_of(table(r->param_history(other)), "value"), Texts{"5"});
}

TEST_F(Params, ParamsAtInstrumentRules) {
  const std::string path = file();
  {
    Fixture fx(path, 8);
    fx.session(1, "mm1", kT0);
    // n is set for all and then for A, so it shows which of the two wins; only_all has no value of
    // a single symbol to compete with.
    update(fx, 1, 0, kT0, std::nullopt, {{"n", "all"}, {"only_all", "1"}});
    update(fx, 1, 1, kT0 + kSec, "A", {{"n", "a"}});
    update(fx, 1, 2, kT0 + 2 * kSec, "B", {{"only_b", "b"}});
  }
  auto r = test::open_reader(path);
  struct Case {
    const char* instrument;
    Rows want;  // name, instrument, value
  };
  // A's own n takes the place of the general one, so A gets one row for n. C has no values of its
  // own and falls back to the "*" rows. Without an instrument nothing is merged: both rows of n
  // are listed, and B's value too.
  const Case cases[] = {
      {"A", {{"n", "A", "a"}, {"only_all", "*", "1"}}},
      {"C", {{"n", "*", "all"}, {"only_all", "*", "1"}}},
      {"", {{"n", "*", "all"}, {"n", "A", "a"}, {"only_all", "*", "1"}, {"only_b", "B", "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instrument);
    SessionSelector s;
    s.session_id = 1;
    s.instrument = c.instrument;
    const ReportTable t = table(r->params_at(s));
    EXPECT_EQ(t.columns,
              (Texts{"name", "instrument", "value", "set", "origin", "source", "session_id"}));
    Rows rows;
    for (const auto& row : t.rows) {
      // The first three columns are enough to tell which value won; the session id is checked for
      // each row on its own.
      rows.push_back({row[0], row[1], row[2]});
      EXPECT_EQ(row[6], "1");
    }
    EXPECT_EQ(rows, c.want);
  }
  // The set time is the update's, as UTC text.
  SessionSelector a;
  a.session_id = 1;
  a.instrument = "A";
  // Row 0 is n with A's value from seq 1, set one second after the start. The session's start time
  // would end in :00.
  EXPECT_EQ(table(r->params_at(a)).rows[0][3], "2024-03-01 01:00:01");
}

TEST_F(Params, ParamsAtFindsTheSession) {
  const std::string path = file();
  {
    Fixture fx(path, 8);
    fx.session(1, "mm1", kT0);
    fx.session(2, "mm1", kT0 + 60 * kSec);
    fx.session(3, "mm2", kT0 + 120 * kSec);
    update(fx, 1, 0, kT0, std::nullopt, {{"p", "one"}});
    update(fx, 2, 0, kT0 + 60 * kSec, std::nullopt, {{"p", "two"}});
    // Lies between the 70 s asked for below and the end of session 2, so the same session gives
    // "two" at 70 s and "two-later" at its end.
    update(fx, 2, 1, kT0 + 90 * kSec, std::nullopt, {{"p", "two-later"}});
    update(fx, 3, 0, kT0 + 120 * kSec, std::nullopt, {{"p", "three"}});
  }
  auto r = test::open_reader(path);
  struct Case {
    const char* name;
    SessionSelector selector;
    Texts values;
    std::string session;
  };
  // The selector's fields are engine, session id, time and instrument. A time does two jobs: it
  // picks the latest session started by then and the values in force at that moment. At 70 s that
  // is session 2, as 3 starts at 120 s; at 30 s just session 1 has started.
  const Case cases[] = {
      {"latest of the engine", {"mm1", 0, 0, ""}, {"two-later"}, "2"},
      {"latest of any engine", {"", 0, 0, ""}, {"three"}, "3"},
      {"started by then, values at then", {"mm1", 0, kT0 + 70 * kSec, ""}, {"two"}, "2"},
      {"an earlier time picks an earlier session", {"", 0, kT0 + 30 * kSec, ""}, {"one"}, "1"},
      {"a session the store does not hold", {"", 77, 0, ""}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReportTable t = table(r->params_at(c.selector));
    // Holds for the unknown session 77 as well: a given id that matches nothing yields the header
    // with no rows, not an error.
    EXPECT_EQ(t.columns.size(), 7u);
    EXPECT_EQ(column_of(t, "value"), c.values);
    if (!c.session.empty()) {
      EXPECT_EQ(column_of(t, "session_id"), Texts{c.session});
    }
  }
  SessionSelector early;
  early.engine = "mm2";
  // mm2 has a session, but it starts 120 s later. A search by engine or time that finds no session
  // is an error, unlike an unknown id.
  early.at_ns = kT0;
  EXPECT_EQ(r->params_at(early).error(),
            "no session recorded for engine 'mm2' that started by then");
}

TEST_F(Params, FindSessionTextsAndConfig) {
  const std::string empty = file();
  { Fixture fx(empty, 9); }
  const std::string path = file();
  {
    Fixture fx(path, 9);
    fx.session(1, "mm1", kT0, {{"config_toml", "[engine]\nname = \"mm1\"\n"}});
    // Stored as SQL NULL, which has to read as an empty text and not as a failure.
    fx.session(2, "mm1", kT0 + 60 * kSec, {{"config_toml", std::nullopt}});
  }
  struct Case {
    const char* name;
    // A pointer, so that a case can choose between the two stores without copying the path.
    const std::string* file;
    SessionSelector selector;
    std::string error;  // empty: success with config
    std::string config;
  };
  // The error text grows with the selector: the engine and the "started by then" part appear just
  // when they were given. A given id skips the search, so id 42 succeeds with an empty config even
  // where no session exists. Kt0 plus one second leaves session 1 as the sole candidate; with no
  // time the latest, session 2, is taken and its NULL is read.
  const Case cases[] = {
      {"empty store", &empty, {}, "no session recorded", ""},
      {"engine without sessions",
       &path,
       {"mm2", 0, 0, ""},
       "no session recorded for engine 'mm2'",
       ""},
      {"before every session",
       &path,
       {"", 0, kT0 - 1, ""},
       "no session recorded that started by then",
       ""},
      {"engine and time",
       &path,
       {"mm1", 0, kT0 - 1, ""},
       "no session recorded for engine 'mm1' that started by then",
       ""},
      {"the stored text", &path, {"mm1", 0, kT0 + kSec, ""}, "", "[engine]\nname = \"mm1\"\n"},
      {"NULL reads as empty", &path, {"mm1", 0, 0, ""}, "", ""},
      {"an id is taken as given", &path, {"", 42, 0, ""}, "", ""},
      {"an id over the empty store", &empty, {"", 42, 0, ""}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = test::open_reader(*c.file);
    const TextResult got = r->session_config(c.selector);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), c.config);
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST_F(Params, CompareSessions) {
  const std::string path = file();
  {
    Fixture fx(path, 9);
    fx.session(1, "mm1", kT0);
    fx.session(2, "mm1", kT0 + 60 * kSec);
    fx.session(3, "mm2", kT0 + 90 * kSec);  // another engine in between
    fx.session(4, "mm1", kT0 + 120 * kSec);
    fx.session(5, "mm1", kT0 + 120 * kSec);  // same start as 4
    update(fx, 2, 0, kT0 + 60 * kSec, std::nullopt, {{"alpha", "1"}, {"same", "s"}});
    // The earlier session counts with its values at the end and the later one with its initial
    // values, so alpha enters as 2 when session 2 is the earlier side and as 1 when it is the
    // later.
    update(fx, 2, 1, kT0 + 70 * kSec, std::nullopt, {{"alpha", "2"}});  // ended with 2
    update(fx, 4, 0, kT0 + 120 * kSec, "X", {{"alpha", "2"}, {"same", "s"}});
    update(fx, 4, 1, kT0 + 130 * kSec, std::nullopt, {{"same", "t"}});  // after the start
    update(fx, 3, 0, kT0 + 90 * kSec, std::nullopt, {{"alpha", "9"}});
  }
  auto r = test::open_reader(path);
  // Zero looks for the latest session of the same engine that started strictly before session 4.
  // Session 3 is nearer but belongs to mm2, and session 5 started at the same moment, so 2 is
  // taken.
  const ReportTable t = table(r->compare_sessions(0, 4));
  EXPECT_EQ(t.columns, (Texts{"name", "instrument", "ended_2", "started_4"}));
  // A value for every instrument and one for X are different entries and are not matched with each
  // other. alpha is 2 on both sides, yet it gives two rows, each with "-" for the side that lacks
  // it.
  EXPECT_EQ(t.rows, (Rows{{"alpha", "*", "2", "-"},
                          {"alpha", "X", "-", "2"},
                          {"same", "*", "s", "-"},
                          {"same", "X", "-", "s"}}));
  // A given earlier session is used as it is, whatever its engine.
  EXPECT_EQ(table(r->compare_sessions(3, 2)).rows,
            (Rows{{"alpha", "*", "9", "1"}, {"same", "*", "-", "s"}}));
  // "same" is s at both ends and is left out: the table lists differences and not all values.
  EXPECT_EQ(table(r->compare_sessions(2, 2)).rows, (Rows{{"alpha", "*", "2", "1"}}))
      << "2 ended with alpha 2 and started with alpha 1";
  EXPECT_EQ(r->compare_sessions(0, 1).error(), "session 1 has no earlier session to compare");
  // Equal start times are not predecessors: 5's is 2, not 4.
  EXPECT_EQ(table(r->compare_sessions(0, 5)).columns[2], "ended_2");
  // An id the store does not hold gets the same message as a first session; the two cases are not
  // told apart.
  EXPECT_EQ(r->compare_sessions(0, 99).error(), "session 99 has no earlier session to compare");
}

// ---- Order history

TEST_F(Params, OrderHistoryBindsByVersion) {
  for (int32_t v : {8, 9}) {
    SCOPED_TRACE(v);
    ReportFilter f;
    f.order = "c1";
    f.session_id = 3;
    const ReportStatement s = order_history_statement(f, v);
    // The order text is bound once and the session id twice for each part of the statement, three
    // binds a part. Version 8 has three parts (9 binds) and version 9 four (12), the fourth for
    // the refusals.
    const std::size_t want = v >= 9 ? 12u : 9u;
    ASSERT_EQ(s.binds.kinds.size(), want);
    // The parentheses matter: they build want / 3 copies. For version 9 that is four texts and
    // eight integers, while braces around the integers would make a list of two numbers.
    EXPECT_EQ(s.binds.texts, Texts(want / 3, "c1"));
    EXPECT_EQ(s.binds.integers, std::vector<int64_t>(want / 3 * 2, 3));
    // The statement prepares on a store of that version and has as many placeholders.
    const std::string path = file();
    Fixture fx(path, static_cast<uint32_t>(v));
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(fx.db().get(), s.sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(fx.db().get());
    // A placeholder without a bind would read as NULL in SQLite and quietly match nothing, so the
    // count has to agree exactly.
    EXPECT_EQ(sqlite3_bind_parameter_count(st), static_cast<int>(want));
    // Must come before fx goes out of scope, since an open statement keeps its SQLite connection
    // from closing cleanly.
    sqlite3_finalize(st);
  }
}

void order_store(Fixture& fx, uint32_t v) {
  fx.session(1, "mm1", kT0);
  fx.session(2, "mm1", kT0 + 3'600 * kSec);
  // Both sessions use the client order id c1, so the history has to keep them apart by session.
  // The raw numbers carry eight decimals: 6500000000000 is 65000 and 10000000 is 0.1.
  auto order = [&](int64_t session, int64_t created, int64_t updated, const char* state,
                   const char* reason, const char* updates) {
    fx.put("orders", {{"session_id", n(session)},
                      {"cl_ord_id", "c1"},
                      {"symbol", "BTCUSDT"},
                      {"side", "Buy"},
                      {"type", "Limit"},
                      {"tif", "GTC"},
                      {"price_raw", "6500000000000"},
                      {"qty_raw", "20000000"},
                      {"cum_qty_raw", "10000000"},
                      {"state", state},
                      {"reject_reason", reason},
                      {"created_ns", n(created)},
                      {"updated_ns", n(updated)},
                      {"updates", updates}});
  };
  order(1, kT0 + kSec, kT0 + 50 * kSec, "Canceled", "None", "3");
  order(2, kT0 + 3'601 * kSec, kT0 + 3'602 * kSec, "Rejected", "PostOnly", "1");
  fx.fill(1, 1, "T1", kT0 + 2 * kSec,
          {{"cl_ord_id", "c1"},
           {"qty_raw", "10000000"},
           {"cum_qty_raw", "10000000"},
           {"price_raw", "6500000000000"}});
  // No cum_qty_raw is given here, and the history is expected to show 0 for it.
  fx.fill(1, 2, "T2", kT0 + 3 * kSec, {{"cl_ord_id", "c1"}, {"late", "1"}});
  // Belongs to another order at the same time as T2, so it shows whether fills are matched by
  // order id.
  fx.fill(1, 3, "T3", kT0 + 3 * kSec, {{"cl_ord_id", "other"}});
  if (v >= 9) {
    // An empty text leaves out the part after the colon, and a count of 1 leaves out the "(x3)"
    // kind of suffix; the two calls below cover both forms.
    auto reject = [&](int64_t seq, int64_t ts, const char* text, const char* count) {
      fx.put("rejects", {{"session_id", "1"},
                         {"seq", n(seq)},
                         {"ts_ns", n(ts)},
                         {"day", Fixture::utc_day_of(ts)},
                         {"cl_ord_id", "c1"},
                         {"symbol", "BTCUSDT"},
                         {"side", "Buy"},
                         {"reason", "risk"},
                         {"source", "engine"},
                         {"text", text},
                         {"count", count}});
    };
    reject(10, kT0 + 2 * kSec, "", "3");  // same time as the fill: before it
    reject(11, kT0 + 4 * kSec, "max position", "1");
  }
}

TEST_F(Params, OrderHistoryAcrossSessions) {
  for (uint32_t v : {8u, 9u}) {
    SCOPED_TRACE(v);
    const std::string path = file();
    {
      Fixture fx(path, v);
      order_store(fx, v);
    }
    auto r = test::open_reader(path);
    ReportFilter f;
    f.order = "c1";
    const ReportTable t = table(r->order_history(f));
    EXPECT_EQ(t.columns, (Texts{"ts", "event", "symbol", "side", "price", "qty", "cum_qty",
                                "detail", "session_id"}));
    // Each expected row is event, detail, session id and cum_qty, in that order and not in the
    // order of the table's columns.
    Rows want = {{"sent", "Limit GTC", "1", ""}};
    if (v >= 9) want.push_back({"refused", "risk by engine (x3)", "1", ""});
    want.push_back({"fill", "maker exec T1", "1", "0.1"});
    want.push_back({"fill (late)", "maker exec T2", "1", "0"});
    if (v >= 9) want.push_back({"refused", "risk by engine: max position", "1", ""});
    want.push_back({"sent", "Limit GTC", "2", ""});
    // The state rows come last, whatever their time: session 1 was canceled at 50 s, yet the row
    // follows session 2's "sent" at 3601 s.
    want.push_back({"state", "Canceled after 3 update(s)", "1", "0.1"});
    want.push_back({"state", "Rejected PostOnly after 1 update(s)", "2", "0.1"});
    Rows got;
    for (const auto& row : t.rows) got.push_back({row[1], row[7], row[8], row[6]});
    EXPECT_EQ(got, want);
    EXPECT_EQ(t.rows[0][0], "2024-03-01 01:00:01");
    EXPECT_EQ(t.rows[0][4], "65000");

    // One session, and a limit.
    f.session_id = 2;
    // Session 2 has neither fills nor refusals, so the order row alone supplies both events.
    EXPECT_EQ(column_of(table(r->order_history(f)), "event"), (Texts{"sent", "state"}));
    // The filter is reused, so zero has to clear the session again. Zero also means no limit
    // further down.
    f.session_id = 0;
    f.limit = 2;
    EXPECT_EQ(table(r->order_history(f)).rows.size(), 2u);
    f.order = "nobody";
    f.limit = 0;
    // An order nobody sent is an empty success; leaving the order out altogether is an error, as
    // the next test shows.
    EXPECT_TRUE(table(r->order_history(f)).rows.empty());
  }
}

TEST_F(Params, OrderHistoryNeedsAnOrder) {
  const std::string path = file();
  { Fixture fx(path, 9); }
  auto r = test::open_reader(path);
  EXPECT_EQ(r->order_history({}).error(), "which order? --order <client order id>");
}

}  // namespace
}  // namespace quovix::store
