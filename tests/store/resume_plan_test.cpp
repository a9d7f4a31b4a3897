// The resume plan over hand-made stores: the previous session's summary and lines, the
// restored positions, epochs, venue open orders and duplicate executions.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quovix/store/reader.hpp"
#include "store/reader_test_support.hpp"

namespace quovix::store {
namespace {

using test::Cells;
using test::Fixture;
using Texts = std::vector<std::string>;

using test::kSec;
using test::kT0;

using test::n;

// Apart from the unopened-reader case, the tests share one path: a Fixture in an inner block
// writes rows at a chosen schema version, the block ends, and plan() then reads the finished file.
// GoogleTest builds a new object for each test, so the file count starts again at 0.
class ResumePlan : public testing::Test {
 protected:
  // The count goes up before it is used, so the names run s1.db, s2.db and so on. Loops over
  // versions or cases need a new name on each pass, or one case's rows would show up in the next.
  std::string file() { return dir.file("s" + std::to_string(++files) + ".db"); }
  // Opens a new reader on each call. A failed result is reported here and replaced by a default
  // plan, whose found is false, so a caller's ASSERT_TRUE(p.found) stops the test before it looks
  // at other fields.
  StoreResumePlan plan(const std::string& path, const ReportFilter& filter = {}) {
    auto r = test::open_reader(path);
    const ResumePlanResult got = r->resume_plan(filter);
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? got.value() : StoreResumePlan{};
  }
  static ReportFilter engine(const std::string& name) {
    ReportFilter f;
    f.engine = name;
    return f;
  }
  test::TempDir dir;
  int files = 0;
};

// Finding no session is a success, so the plan must still hold its zero and empty defaults. An
// error would already have been reported in plan().
void expect_empty(const StoreResumePlan& p) {
  EXPECT_FALSE(p.found);
  EXPECT_EQ(p.session_id, 0u);
  EXPECT_TRUE(p.started.empty());
  EXPECT_TRUE(p.journals.empty());
  EXPECT_TRUE(p.position_lines.empty());
  EXPECT_TRUE(p.restored_positions.empty());
  EXPECT_TRUE(p.epochs.empty());
  EXPECT_TRUE(p.venue_open_orders.empty());
  EXPECT_TRUE(p.venue_marks.empty());
  EXPECT_TRUE(p.symbol_marks.empty());
  EXPECT_TRUE(p.clock_ids.empty());
  EXPECT_EQ(p.last_fill_ns, 0);
  EXPECT_EQ(p.history_replay_from_ms, 0);
  EXPECT_EQ(p.duplicate_count, 0);
}

TEST_F(ResumePlan, NoPreviousSessionIsASuccess) {
  struct Case {
    const char* name;
    uint32_t version;
    bool with_session;
    ReportFilter filter;
  };
  ReportFilter by_id;
  by_id.session_id = 99;
  // Two cases have no session at all, at the newest and the oldest schema. The other two hold one
  // that the filter must pass over, by engine name or by id.
  const Case cases[] = {
      {"empty store v9", 9, false, {}},
      {"empty store v1", 1, false, {}},
      {"other engine only", 9, true, engine("mm2")},
      {"no such session id", 5, true, by_id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file();
    {
      Fixture fx(path, c.version);
      if (c.with_session) {
        // The epoch 3 and the fill E1 belong to a session the filter rejects. If the plan read
        // them anyway, epochs or last_fill_ns would no longer be empty.
        fx.session(1, "mm1", kT0, {{"session_epoch", "3"}});
        fx.fill(1, 1, "E1", kT0 + kSec);
      }
    }
    expect_empty(plan(path, c.filter));
  }
}

TEST_F(ResumePlan, PreviousSessionSummary) {
  // Version 2 has no funding_raw column in sessions, version 4 is the first with it, and 9 is the
  // newest.
  for (uint32_t v : {2u, 4u, 9u}) {
    SCOPED_TRACE(v);
    const std::string path = file();
    {
      Fixture fx(path, v);
      fx.session(1, "mm1", kT0, {{"stopped_ns", n(kT0 + 60 * kSec)}, {"clean_shutdown", "1"}});
      // Raw amounts are integers scaled by 100,000,000: 150000000 reads back as 1.5 and -25000000
      // as -0.25. The row leaves out stopped_ns, exit_code and clean_shutdown, as for a session
      // that did not finish.
      Cells last = {{"strategy", "ladder"},
                    {"kill_reason", "max_loss"},
                    {"kill_latched", "1"},
                    {"realized_raw", "150000000"},
                    {"unrealized_raw", "-25000000"},
                    {"fees_raw", "10000000"},
                    {"fills", "7"},
                    {"records_dropped", "3"}};
      // The column must be left out of a version 2 insert, because SQLite refuses a statement that
      // names an unknown column.
      if (v >= 4) last.push_back({"funding_raw", "5000000"});
      fx.session(2, "mm1", kT0 + 3'600 * kSec, last);
      fx.session(3, "mm2", kT0 + 7'200 * kSec);  // newer, another engine
    }
    const StoreResumePlan p = plan(path, engine("mm1"));
    ASSERT_TRUE(p.found);
    EXPECT_EQ(p.session_id, 2u);
    EXPECT_EQ(p.started, "2024-03-01 02:00:00");
    EXPECT_EQ(p.stopped, "") << "stopped_ns NULL";
    EXPECT_EQ(p.strategy, "ladder");
    EXPECT_EQ(p.kill_reason, "max_loss");
    EXPECT_TRUE(p.kill_latched);
    EXPECT_FALSE(p.clean_shutdown);
    EXPECT_EQ(p.exit_code, 0) << "exit_code NULL";
    EXPECT_EQ(p.realized, "1.5");
    EXPECT_EQ(p.unrealized, "-0.25");
    EXPECT_EQ(p.fees, "0.1");
    // Net is 1.5 - 0.25 - 0.1 = 1.15 at every version tested. The funding of 0.05 is shown beside
    // it and not added again.
    EXPECT_EQ(p.net, "1.15");
    // A file older than the column reads as zero funding rather than failing.
    EXPECT_EQ(p.funding, v >= 4 ? "0.05" : "0");
    EXPECT_EQ(p.fills, 7);
    EXPECT_EQ(p.records_dropped, 3);

    // A session id picks that session even when it is not the newest.
    ReportFilter f;
    // No engine is set here, so the id alone makes the choice. Session 1 stored no totals, which
    // is why its net below is "0".
    f.session_id = 1;
    const StoreResumePlan first = plan(path, f);
    ASSERT_TRUE(first.found);
    EXPECT_EQ(first.session_id, 1u);
    EXPECT_EQ(first.stopped, "2024-03-01 01:01:00");
    EXPECT_TRUE(first.clean_shutdown);
    EXPECT_EQ(first.net, "0");

    // Without an engine the newest session of any engine is the previous one.
    EXPECT_EQ(plan(path).session_id, 3u);
  }
}

TEST_F(ResumePlan, JournalCompleteAndParts) {
  struct Case {
    const char* name;
    // nullopt stands for a session that never recorded its end, which is different from a recorded
    // "0".
    std::optional<std::string> journal_complete;
    int parts;
    bool complete;
  };
  // A recorded value decides by itself: "0" means incomplete even with no parts. Without one the
  // parts decide: no parts means there was no journal to lose, while any part means the journal
  // was still open when the session ended.
  const Case cases[] = {
      {"no end row, no journal", std::nullopt, 0, true},
      {"no end row, one part: crashed with the journal open", std::nullopt, 1, false},
      {"closed cleanly", "1", 2, true},
      {"journal failed", "0", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file();
    {
      Fixture fx(path, 9);
      fx.session(1, "mm1", kT0, {{"journal_complete", c.journal_complete}});
      // Parts stored out of order come back in part order.
      for (int part = c.parts - 1; part >= 0; --part) {
        // With two parts, part 1 is inserted before part 0, so a plan that returned rows in
        // insertion order would fail the comparison below.
        fx.put("session_journals",
               {{"session_id", "1"}, {"part", n(part)}, {"path", "/j/mm1." + n(part) + ".qvj"}});
      }
    }
    const StoreResumePlan p = plan(path);
    ASSERT_TRUE(p.found);
    EXPECT_EQ(p.journal_complete, c.complete);
    Texts want;
    for (int part = 0; part < c.parts; ++part) want.push_back("/j/mm1." + n(part) + ".qvj");
    EXPECT_EQ(p.journals, want);
  }
}

TEST_F(ResumePlan, PositionAndOpenOrderLines) {
  const std::string path = file();
  {
    Fixture fx(path, 9);
    fx.session(1, "mm1", kT0);
    fx.session(2, "mm1", kT0 + 3'600 * kSec);
    // Prices use the same scale as quantities: 6500000000000 prints as 65000, and the funding of
    // -2000000 as -0.02. Symbols starting with B get instrument 0, the others instrument 1.
    auto position = [&](int64_t session, int64_t seq, const char* symbol, const char* qty) {
      fx.put("positions", {{"session_id", n(session)},
                           {"seq", n(seq)},
                           {"ts_ns", n(kT0 + seq * kSec)},
                           {"symbol", symbol},
                           {"instrument_id", symbol[0] == 'B' ? "0" : "1"},
                           {"qty_raw", qty},
                           {"avg_px_raw", "6500000000000"},
                           {"realized_raw", "150000000"},
                           {"funding_raw", "-2000000"},
                           {"unrealized_raw", "1000000"},
                           {"fees_raw", "30000"},
                           {"fills", "4"}});
    };
    position(2, 1, "BTCUSDT", "100000000");
    // Seq 5 is inserted before the ETHUSDT row of seq 3, so neither insertion order nor the
    // session's highest seq alone gives the right lines. The last row has to be found for each
    // instrument.
    position(2, 5, "BTCUSDT", "-50000000");  // the last of BTCUSDT
    position(2, 3, "ETHUSDT", "200000000");
    position(1, 9, "SOLUSDT", "100000000");  // an older session's: not a line
    auto order = [&](int64_t session, const char* id, int terminal) {
      fx.put("orders", {{"session_id", n(session)},
                        {"cl_ord_id", id},
                        {"symbol", "BTCUSDT"},
                        {"side", "Sell"},
                        {"qty_raw", "50000000"},
                        {"cum_qty_raw", "10000000"},
                        {"price_raw", "6510050000000"},
                        {"state", "PartiallyFilled"},
                        {"terminal", n(terminal)}});
    };
    // q7 goes in before q3, yet the lines below come back with q3 first.
    order(2, "q7", 0);
    order(2, "q3", 0);
    order(2, "q5", 1);  // done
    order(1, "q1", 0);  // another session's
  }
  const StoreResumePlan p = plan(path);
  EXPECT_EQ(p.position_lines,
            (Texts{"BTCUSDT -0.5 @ 65000 realized=1.5 (funding -0.02) unrealized=0.01 "
                   "fees=0.0003 fills=4",
                   "ETHUSDT 2 @ 65000 realized=1.5 (funding -0.02) unrealized=0.01 "
                   "fees=0.0003 fills=4"}));
  // Only orders of session 2 with terminal 0 give lines. The quantity 50000000 prints as 0.5, the
  // filled 10000000 as 0.1 and the price 6510050000000 as 65100.5.
  EXPECT_EQ(p.open_order_lines,
            (Texts{"q3 BTCUSDT Sell 0.5 (filled 0.1) @ 65100.5 PartiallyFilled",
                   "q7 BTCUSDT Sell 0.5 (filled 0.1) @ 65100.5 PartiallyFilled"}));
}

// Each session: venue 0 "binance" from schema 3 on, instrument 0 BTCUSDT on venue 0.
void venue_session(Fixture& fx, uint32_t v, int64_t id, int64_t started, Cells more = {}) {
  fx.session(id, "mm1", started, std::move(more));
  // The session_venues table does not exist before schema 3, so older files have venue ids but no
  // names.
  if (v >= 3)
    fx.put("session_venues", {{"session_id", n(id)}, {"venue_id", "0"}, {"name", "binance"}});
  fx.put("instruments",
         {{"session_id", n(id)}, {"instrument_id", "0"}, {"venue_id", "0"}, {"symbol", "BTCUSDT"}});
}

// Positions are keyed by venue and symbol, and for each key the newest session that has a row for
// it decides. A flat result counts as a row: skipping it would bring back the 3 BTC that session 1
// held.
TEST_F(ResumePlan, RestoredPositionsNewestSessionWinsEvenFlat) {
  // Version 2 checks the key built from the bare venue id, version 9 the one built from the venue
  // name.
  for (uint32_t v : {2u, 9u}) {
    SCOPED_TRACE(v);
    const std::string path = file();
    {
      Fixture fx(path, v);
      venue_session(fx, v, 1, kT0);
      venue_session(fx, v, 2, kT0 + 3'600 * kSec);
      venue_session(fx, v, 3, kT0 + 7'200 * kSec);
      // Session 1 held 3 BTC and an ETH position on a second venue (id 1).
      fx.put(
          "instruments",
          {{"session_id", "1"}, {"instrument_id", "1"}, {"venue_id", "1"}, {"symbol", "BTCUSDT"}});
      if (v >= 3) {
        fx.put("session_venues", {{"session_id", "1"}, {"venue_id", "1"}, {"name", "okx"}});
      }
      fx.put("positions", {{"session_id", "1"},
                           {"seq", "4"},
                           {"instrument_id", "0"},
                           {"symbol", "BTCUSDT"},
                           {"qty_raw", "300000000"},
                           {"avg_px_raw", "100"}});
      fx.put("positions", {{"session_id", "1"},
                           {"seq", "5"},
                           {"instrument_id", "1"},
                           {"symbol", "BTCUSDT"},
                           {"qty_raw", "700000000"},
                           {"avg_px_raw", "200"}});
      // Session 2 ended flat on venue 0: a position row, then a fill of a higher seq that
      // carries the position after it.
      fx.put("positions", {{"session_id", "2"},
                           {"seq", "2"},
                           {"instrument_id", "0"},
                           {"symbol", "BTCUSDT"},
                           {"qty_raw", "100000000"},
                           {"avg_px_raw", "300"}});
      // The fill's seq 3 is above the position row's seq 2, so its quantity 0 replaces the
      // 100000000 of that row. Reading the positions table alone would restore 1 BTC.
      fx.fill(2, 3, "E9", kT0 + 3'700 * kSec,
              {{"instrument_id", "0"}, {"position_qty_raw", "0"}, {"position_avg_px_raw", "0"}});
      // Session 3 holds nothing: it does not hide the older rows.
    }
    const StoreResumePlan p = plan(path);
    // Four rows in two sessions come down to two keys: BTCUSDT on venue 0 and BTCUSDT on venue 1.
    ASSERT_EQ(p.restored_positions.size(), 2u);
    const RestoredPosition& flat = p.restored_positions[0];
    EXPECT_EQ(flat.venue_id, 0);
    EXPECT_EQ(flat.venue_name, v >= 3 ? "binance" : "");
    EXPECT_EQ(flat.symbol, "BTCUSDT");
    EXPECT_EQ(flat.qty, 0) << "the flat newer position beats the open older one";
    EXPECT_EQ(flat.avg_px, 0);
    // The second venue's BTCUSDT is a key of its own, by name or by "#1".
    const RestoredPosition& other = p.restored_positions[1];
    EXPECT_EQ(other.venue_id, 1);
    EXPECT_EQ(other.venue_name, v >= 3 ? "okx" : "");
    // Restored quantities and prices stay raw integers, unlike the text fields of the session
    // summary.
    EXPECT_EQ(other.qty, 700000000);
    EXPECT_EQ(other.avg_px, 200);
  }
}

TEST_F(ResumePlan, EpochsDistinctNonZeroAtMost64) {
  const std::string path = file();
  // Newest first: the previous session's 45, then 0, 7, 7, 1, 65545 (low 16 bits 9),
  // 3, 4, ... over 80 older sessions, so 45 and 9 come round again.
  std::vector<int64_t> epochs = {45};
  for (int i = 0; i < 80; ++i) {
    // This gives 0 for i = 0, 7 for i = 1 and 2, and i - 2 after that, so i = 3 gives 1 and i = 79
    // gives 77. The next line replaces the 2 of i = 4.
    int64_t epoch = i == 0 ? 0 : i <= 2 ? 7 : i - 2;
    if (i == 4) epoch = 65536 + 9;
    epochs.push_back(epoch);
  }
  // The expected list is worked out here by the same rules: keep the low 16 bits, drop zero, keep
  // the first of equal values and stop at 64. There are 76 distinct values, so the limit cuts off
  // the last twelve, 66 to 77.
  std::vector<uint16_t> want;
  for (int64_t e : epochs) {
    const auto low = static_cast<uint16_t>(e & 0xFFFF);
    bool held = false;
    for (uint16_t w : want) held = held || w == low;
    if (low != 0 && !held && want.size() < 64) want.push_back(low);
  }
  {
    Fixture fx(path, 9);
    // One transaction covers all the inserts. Without it SQLite would commit each statement on its
    // own, which is much slower.
    fx.db().exec("BEGIN");
    fx.session(501, "mm1", kT0 + kSec, {{"session_epoch", "45"}});
    for (int i = 0; i < 80; ++i) {
      // Each step back in the list is one second older and one id smaller. The index is i + 1
      // because epochs[0] belongs to session 501.
      fx.session(100 - i, "mm1", kT0 - i * kSec, {{"session_epoch", n(epochs[i + 1])}});
    }
    // This session started last of all, so only the engine filter keeps its epoch out of the first
    // place.
    fx.session(500, "mm2", kT0 + 2 * kSec, {{"session_epoch", "60000"}});  // another engine
    fx.db().exec("COMMIT");
  }
  const StoreResumePlan p = plan(path, engine("mm1"));
  EXPECT_EQ(p.epochs, want);
  ASSERT_EQ(p.epochs.size(), 64u);
  // The literal values check the loop above as well: 0 is gone, the second 7 is gone, and 65545
  // appears as 9.
  EXPECT_EQ((std::vector<uint16_t>(p.epochs.begin(), p.epochs.begin() + 5)),
            (std::vector<uint16_t>{45, 7, 1, 9, 3}));
  for (uint16_t e : p.epochs) EXPECT_NE(e, 60000) << "another engine's epoch";
}

TEST_F(ResumePlan, VenueOpenOrdersNewestBySessionThenUpdate) {
  const std::string path = file();
  {
    Fixture fx(path, 9);
    fx.db().exec("BEGIN");
    // Three sessions of 100 open orders make 300 candidates for 256 places. Sessions 3 and 2 fit
    // whole, and session 1 keeps its newest 56, from k = 99 down to k = 44.
    for (int s = 1; s <= 3; ++s) {
      venue_session(fx, 9, s, kT0 + s * 3'600 * kSec);
      for (int k = 0; k < 100; ++k) {
        const std::string id = "s" + n(s) + "o" + n(k);
        fx.put("orders", {{"session_id", n(s)},
                          {"cl_ord_id", id},
                          {"symbol", "BTCUSDT"},
                          {"venue_order_id", "V" + id},
                          {"state", "New"},
                          {"updated_ns", n(kT0 + s * 3'600 * kSec + k * kSec)}});
      }
      // Neither a finished order nor one the venue never acknowledged is held there.
      fx.put("orders", {{"session_id", n(s)},
                        {"cl_ord_id", "done" + n(s)},
                        {"venue_order_id", "Vdone"},
                        {"terminal", "1"},
                        {"updated_ns", n(kT0 + s * 3'600 * kSec + 500 * kSec)}});
      fx.put("orders", {{"session_id", n(s)},
                        {"cl_ord_id", "pending" + n(s)},
                        {"updated_ns", n(kT0 + s * 3'600 * kSec + 501 * kSec)}});
    }
    fx.db().exec("COMMIT");
  }
  const StoreResumePlan p = plan(path);
  ASSERT_EQ(p.venue_open_orders.size(), 256u);
  const auto id_at = [&](std::size_t i) { return p.venue_open_orders[i].cl_ord_id; };
  EXPECT_EQ(id_at(0), "s3o99");
  EXPECT_EQ(id_at(99), "s3o0");
  EXPECT_EQ(id_at(100), "s2o99");
  EXPECT_EQ(id_at(200), "s1o99");
  EXPECT_EQ(id_at(255), "s1o44");
  const VenueOpenOrder& o = p.venue_open_orders[0];
  EXPECT_EQ(o.venue_name, "binance");
  EXPECT_EQ(o.symbol, "BTCUSDT");
  EXPECT_EQ(o.venue_order_id, "Vs3o99");
}

TEST_F(ResumePlan, DuplicateExecutionsFirst32AndTheCount) {
  const std::string path = file();
  {
    Fixture fx(path, 9);
    fx.db().exec("BEGIN");
    venue_session(fx, 9, 1, kT0);
    venue_session(fx, 9, 2, kT0 + 3'600 * kSec);
    for (int k = 0; k < 40; ++k) {
      // Both sessions book the same execution id. The unique index on fills covers the session id
      // too, so a repeat like this can be stored only across sessions.
      for (int s = 1; s <= 2; ++s) {
        fx.fill(s, k + 1, "D" + n(k), kT0 + (s - 1) * 3'600 * kSec + k * kSec,
                {{"side", "Sell"}, {"qty_raw", "25000000"}});
      }
    }
    fx.fill(2, 100, "U1", kT0 + 3'700 * kSec);  // booked once
    fx.db().exec("COMMIT");
  }
  const StoreResumePlan p = plan(path);
  // The count covers all 40 repeated ids, while the list stops at 32. U1 was booked once and adds
  // to neither.
  EXPECT_EQ(p.duplicate_count, 40);
  ASSERT_EQ(p.duplicates.size(), 32u);
  const DuplicateExecution& d = p.duplicates[0];
  EXPECT_EQ(d.venue, "binance");
  EXPECT_EQ(d.symbol, "BTCUSDT");
  EXPECT_EQ(d.id, "D0");
  EXPECT_EQ(d.qty, "0.25");
  EXPECT_EQ(d.side, "Sell");
  EXPECT_EQ(d.sessions, "1 2");
  EXPECT_EQ(d.copies, 2u);
  EXPECT_FALSE(d.funding);
  // The order is that of booking, not of the id text: sorted as text, D37 would stand at this
  // index.
  EXPECT_EQ(p.duplicates[31].id, "D31");
}

// The plan runs before the writer migrates the file, so it meets every older version.
TEST_F(ResumePlan, EveryVersionGivesAPlan) {
  for (uint32_t v = 1; v <= 9; ++v) {
    SCOPED_TRACE(v);
    const std::string path = file();
    {
      Fixture fx(path, v);
      venue_session(fx, v, 1, kT0, {{"clean_shutdown", "1"}, {"session_epoch", "4"}});
      Cells more = {{"instrument_id", "0"}, {"position_qty_raw", "100000000"}};
      // Fills have an exchange time only from schema 3 on, and naming the column in an older file
      // would fail the insert.
      if (v >= 3) more.push_back({"exch_ns", n(kT0 + 2 * kSec)});
      // No positions row is written, so the restored quantity below must come from this fill
      // alone. The id is numeric so that it can also serve as the symbol's highest id, 17.
      fx.fill(1, 1, "17", kT0 + 3 * kSec, more);
      fx.put("orders", {{"session_id", "1"}, {"cl_ord_id", "c1"}, {"venue_order_id", "V1"}});
    }
    const StoreResumePlan p = plan(path);
    ASSERT_TRUE(p.found);
    EXPECT_EQ(p.funding, "0");
    ASSERT_EQ(p.restored_positions.size(), 1u);
    EXPECT_EQ(p.restored_positions[0].qty, 100000000);
    EXPECT_EQ(p.epochs, std::vector<uint16_t>{4});
    EXPECT_EQ(p.venue_open_orders.size(), 1u);
    ASSERT_EQ(p.symbol_marks.size(), 1u);
    EXPECT_EQ(p.symbol_marks[0].high_id, 17);
    // A venue mark needs the exchange time, so versions 1 and 2 give none, while the symbol mark
    // needs only the execution id.
    EXPECT_EQ(p.venue_marks.size(), v >= 3 ? 1u : 0u);
    EXPECT_EQ(p.clock_ids, Texts{"17"});
    // The last fill time is the local 3 seconds, not the exchange's 2 seconds.
    EXPECT_EQ(p.last_fill_ns, kT0 + 3 * kSec);
  }
}

// Sessions of one start time: the engine's list puts the greater id first, so a plan for
// the smaller id also counts the other one as its own time's session.
TEST_F(ResumePlan, SessionsSharingOneStartTime) {
  const std::string path = file();
  {
    Fixture fx(path, 9);
    fx.session(1, "mm1", kT0 - kSec, {{"session_epoch", "3"}});
    fx.session(2, "mm1", kT0, {{"session_epoch", "5"}});
    fx.session(3, "mm1", kT0, {{"session_epoch", "6"}});
    fx.session(4, "mm1", kT0 + kSec, {{"session_epoch", "7"}});  // started after: not listed
  }
  ReportFilter f;
  // Session 2 is asked for, but 3 has the same start and a greater id, so it is listed ahead: 6,
  // 5, then 3 from session 1. Session 4 started later and stays out.
  f.session_id = 2;
  const StoreResumePlan p = plan(path, f);
  ASSERT_TRUE(p.found);
  EXPECT_EQ(p.session_id, 2u);
  EXPECT_EQ(p.epochs, (std::vector<uint16_t>{6, 5, 3}));
}

TEST_F(ResumePlan, UnopenedReaderRefuses) {
  std::unique_ptr<Reader> r;
  // This creates the reader without opening a file, so the plan has no store to read.
  make_sqlite_reader(r);
  const ResumePlanResult got = r->resume_plan({});
  EXPECT_FALSE(got.ok());
  // The value can be read even after an error, and it is then a plan with nothing found.
  EXPECT_FALSE(got.value().found);
}

}  // namespace
}  // namespace quovix::store
