// The resume plan's execution marks: venue-time replay starts and booked ids, numeric id
// highs per symbol, reference sessions by schema version, and the engine-clock walk.

#include <gtest/gtest.h>

#include <algorithm>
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
using Ids = std::vector<int64_t>;

using test::kSec;
constexpr int64_t kMs = 1'000'000;
using test::kT0;
constexpr int64_t kT0Ms = kT0 / kMs;

using test::n;

class ResumeMarks : public testing::Test {
 protected:
  std::string file() { return dir.file("m" + std::to_string(++files) + ".db"); }
  static StoreResumePlan plan(const std::string& path) {
    auto r = test::open_reader(path);
    ReportFilter f;
    f.engine = "mm1";
    const ResumePlanResult got = r->resume_plan(f);
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? got.value() : StoreResumePlan{};
  }
  test::TempDir dir;
  int files = 0;
};

// A session of mm1 with its venue names (schema 3 on) by venue id.
void session(Fixture& fx, uint32_t v, int64_t id, int64_t started, bool clean,
             const Texts& venues = {"binance"}) {
  fx.session(id, "mm1", started, {{"clean_shutdown", clean ? "1" : "0"}});
  if (v < 3) return;
  for (std::size_t i = 0; i < venues.size(); ++i) {
    fx.put("session_venues",
           {{"session_id", n(id)}, {"venue_id", n(static_cast<int64_t>(i))}, {"name", venues[i]}});
  }
}

// A fill of venue 0 at venue time exch_ms (schema 3 on).
void venue_fill(Fixture& fx, uint32_t v, int64_t session, int64_t seq, const std::string& id,
                int64_t exch_ms, Cells more = {}) {
  if (v >= 3) more.push_back({"exch_ns", n(exch_ms * kMs)});
  fx.fill(session, seq, id, exch_ms * kMs + 5 * kMs, more);
}

// The previous session crashed after the clean one's last fill at kT0Ms + 1000 and booked
// many executions from 5 s later on: what it missed in between may only be replayed if the
// start stays at the clean session's last fill, however many ids the window holds.
TEST_F(ResumeMarks, ManyExecutionsKeepTheStartAndTheNewestIds) {
  constexpr int kCap = 16'384;
  struct Case {
    bool named;
    int count;
  };
  for (const Case c : {Case{true, 200}, Case{false, kCap + 16}}) {
    SCOPED_TRACE(std::string(c.named ? "named venue, " : "venue known by id, ") + n(c.count));
    const std::string path = file();
    {
      Fixture fx(path, 9);
      fx.db().exec("BEGIN");
      const Texts names = c.named ? Texts{"binance"} : Texts{};
      session(fx, 9, 1, kT0, true, names);
      venue_fill(fx, 9, 1, 1, "A0", kT0Ms + 1'000);
      session(fx, 9, 2, kT0 + 2 * kSec, false, names);
      // Twenty a millisecond, 50 µs apart, newest E<count - 1>.
      for (int k = 0; k < c.count; ++k) {
        const int64_t ns = (kT0Ms + 6'000) * kMs + k * 50'000;
        fx.fill(2, k + 1, "E" + n(k), ns + 5 * kMs, {{"exch_ns", n(ns)}});
      }
      fx.db().exec("COMMIT");
    }
    const StoreResumePlan p = plan(path);
    ASSERT_EQ(p.venue_marks.size(), 1u);
    const VenueExecutionMarks& m = p.venue_marks[0];
    EXPECT_EQ(m.venue_name, c.named ? "binance" : "");
    EXPECT_EQ(m.last_venue_ms, kT0Ms + 1'000);
    EXPECT_EQ(m.replay_from_ms, kT0Ms) << "never after the clean session's last fill";
    ASSERT_FALSE(m.ids.empty());
    EXPECT_EQ(m.ids.front(), "E" + n(c.count - 1));
    if (c.count <= kCap) {
      EXPECT_FALSE(m.truncated);
      EXPECT_EQ(m.ids.size(), static_cast<std::size_t>(c.count) + 1);
      EXPECT_EQ(m.ids.back(), "A0");
      EXPECT_EQ(m.ids_from_ms, m.replay_from_ms);
    } else {
      // The 16385th newest is E15 (ms 6000): every id of that millisecond goes.
      EXPECT_TRUE(m.truncated);
      EXPECT_EQ(m.ids.size(), static_cast<std::size_t>(c.count) - 20);
      EXPECT_EQ(m.ids.back(), "E20");
      EXPECT_EQ(m.ids_from_ms, kT0Ms + 6'001);
    }
  }
}

TEST_F(ResumeMarks, FundingIdsAndTheWindow) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "named venue" : "venue known by id");
    const std::string path = file();
    {
      Fixture fx(path, 9);
      session(fx, 9, 1, kT0, true, named ? Texts{"binance"} : Texts{});
      venue_fill(fx, 9, 1, 1, "E1", kT0Ms + 5'000);
      venue_fill(fx, 9, 1, 2, "E0", kT0Ms + 3'000);  // before the window: not listed
      fx.put("funding", {{"session_id", "1"},
                         {"seq", "3"},
                         {"ts_ns", n(kT0 + 9 * kSec)},
                         {"exch_ns", n((kT0Ms + 5'500) * kMs)},
                         {"symbol", "BTCUSDT"},
                         {"funding_id", "9"},
                         {"venue_id", "0"}});
    }
    const StoreResumePlan p = plan(path);
    ASSERT_EQ(p.venue_marks.size(), 1u);
    const VenueExecutionMarks& m = p.venue_marks[0];
    EXPECT_EQ(m.last_venue_ms, kT0Ms + 5'500) << "funding carries venue time too";
    EXPECT_EQ(m.replay_from_ms, kT0Ms + 4'500);
    EXPECT_EQ(m.ids, (Texts{"funding:9", "E1"}));
    EXPECT_FALSE(m.truncated);
  }
}

TEST_F(ResumeMarks, NamedVenueFindsIdsUnderAnotherVenueIdInOlderSessions) {
  const std::string path = file();
  {
    Fixture fx(path, 9);
    session(fx, 9, 1, kT0, true, {"okx", "binance"});  // binance was venue 1 then
    session(fx, 9, 2, kT0 + 60 * kSec, false, {"binance"});
    venue_fill(fx, 9, 1, 1, "B1", kT0Ms + 10'000, {{"venue_id", "1"}});
    venue_fill(fx, 9, 1, 2, "O1", kT0Ms + 10'100, {{"venue_id", "0"}});  // okx's
    venue_fill(fx, 9, 2, 1, "B2", kT0Ms + 70'000);
    // The same execution booked again by session 2 is listed once.
    venue_fill(fx, 9, 2, 2, "B1", kT0Ms + 10'000);
    // A session of another engine is not searched.
    fx.session(9, "mm2", kT0 + 30 * kSec);
    fx.put("session_venues", {{"session_id", "9"}, {"venue_id", "0"}, {"name", "binance"}});
    venue_fill(fx, 9, 9, 1, "X1", kT0Ms + 69'000);
  }
  const StoreResumePlan p = plan(path);
  ASSERT_EQ(p.venue_marks.size(), 2u);
  const VenueExecutionMarks& b = p.venue_marks[0];
  EXPECT_EQ(b.venue_name, "binance");
  EXPECT_EQ(b.venue_id, 0) << "its id in the newest session with a venue time";
  // Session 2 crashed without orders; session 1 ended cleanly and is the reference: the
  // anchor is the smaller of session 1's newest and session 2's newest venue time.
  EXPECT_EQ(b.last_venue_ms, kT0Ms + 10'000);
  EXPECT_EQ(b.replay_from_ms, kT0Ms + 9'000);
  EXPECT_EQ(b.ids, (Texts{"B2", "B1"}));
  EXPECT_EQ(p.venue_marks[1].venue_name, "okx");
  EXPECT_EQ(p.venue_marks[1].ids, (Texts{"O1"}));
}

// A venue without a name in a session that names its venues is a "#" key, which only
// sessions without names can be the reference of.
TEST_F(ResumeMarks, UnnamedVenueReferenceOnlyInSessionsWithoutNames) {
  const std::string path = file();
  {
    Fixture fx(path, 9);
    session(fx, 9, 1, kT0, true, {});                       // no names
    session(fx, 9, 2, kT0 + 60 * kSec, true, {"binance"});  // venue 1 unnamed
    venue_fill(fx, 9, 1, 1, "100", kT0Ms + 20'000, {{"venue_id", "1"}});
    venue_fill(fx, 9, 2, 1, "150", kT0Ms + 80'000, {{"venue_id", "1"}});
  }
  const StoreResumePlan p = plan(path);
  ASSERT_EQ(p.venue_marks.size(), 1u);
  const VenueExecutionMarks& m = p.venue_marks[0];
  EXPECT_EQ(m.venue_name, "");
  EXPECT_EQ(m.venue_id, 1);
  EXPECT_EQ(m.last_venue_ms, kT0Ms + 20'000) << "session 1 is the reference";
  EXPECT_EQ(m.ids, (Texts{"150", "100"}));
  ASSERT_EQ(p.symbol_marks.size(), 1u);
  EXPECT_EQ(p.symbol_marks[0].high_id, 100);
  EXPECT_EQ(p.symbol_marks[0].later_ids, Ids{150});
}

TEST_F(ResumeMarks, Schema2HasSymbolMarksButNoVenueMarks) {
  const std::string path = file();
  {
    Fixture fx(path, 2);
    session(fx, 2, 1, kT0, true);
    session(fx, 2, 2, kT0 + 60 * kSec, false);  // crashed, no orders: not the reference
    int64_t seq = 0;
    for (const char* id : {"5", "0012", "A77", "99x", ""}) {
      ++seq;
      venue_fill(fx, 2, 1, seq, id, kT0Ms + seq);
    }
    for (const char* id : {"15", "11", "20", "007"}) {
      ++seq;
      venue_fill(fx, 2, 2, seq, id, kT0Ms + seq);
    }
    venue_fill(fx, 2, 2, seq + 1, "30", kT0Ms, {{"symbol", "ETHUSDT"}});
  }
  const StoreResumePlan p = plan(path);
  EXPECT_TRUE(p.venue_marks.empty()) << "venue times need schema 3";
  ASSERT_EQ(p.symbol_marks.size(), 1u) << "ETHUSDT has no entry at or before the reference";
  const SymbolExecIdMarks& m = p.symbol_marks[0];
  EXPECT_EQ(m.venue_name, "");
  EXPECT_EQ(m.venue_id, 0);
  EXPECT_EQ(m.symbol, "BTCUSDT");
  EXPECT_EQ(m.high_id, 12) << "0012 counts by its value; A77 and 99x never count";
  EXPECT_EQ(m.later_ids, (Ids{15, 20}));
}

// Schema 5: no replay marks, so a clean end or an order on the venue makes the reference.
TEST_F(ResumeMarks, Schema5ReferenceByCleanEndOrOrders) {
  struct Case {
    const char* name;
    const char* order_state;  // an order of the crashed session on the venue; null: none
    const char* venue_order_id;
    bool crashed_is_reference;
  };
  const Case cases[] = {
      {"crashed without orders", nullptr, "", false},
      {"crashed with an acknowledged order", "Canceled", "V1", true},
      {"crashed with an order refused before the venue knew it", "Rejected", "", false},
      {"crashed with a rejected order the venue had acknowledged", "Rejected", "V2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file();
    {
      Fixture fx(path, 5);
      session(fx, 5, 1, kT0, true);
      session(fx, 5, 2, kT0 + 60 * kSec, false);
      venue_fill(fx, 5, 1, 1, "100", kT0Ms + 20'000);
      venue_fill(fx, 5, 2, 1, "150", kT0Ms + 80'000);
      if (c.order_state != nullptr) {
        fx.put("orders", {{"session_id", "2"},
                          {"cl_ord_id", "c1"},
                          {"venue_id", "0"},
                          {"state", c.order_state},
                          {"venue_order_id", c.venue_order_id}});
      }
    }
    const StoreResumePlan p = plan(path);
    ASSERT_EQ(p.venue_marks.size(), 1u);
    const int64_t anchor = c.crashed_is_reference ? kT0Ms + 80'000 : kT0Ms + 20'000;
    EXPECT_EQ(p.venue_marks[0].last_venue_ms, anchor);
    EXPECT_EQ(p.venue_marks[0].replay_from_ms, anchor - 1'000);
    ASSERT_EQ(p.symbol_marks.size(), 1u);
    EXPECT_EQ(p.symbol_marks[0].high_id, c.crashed_is_reference ? 150 : 100);
    EXPECT_EQ(p.symbol_marks[0].later_ids, c.crashed_is_reference ? Ids{} : Ids{150});
  }
}

// Schema 6 on: the replay mark decides where it is recorded; NULL or no row falls back.
TEST_F(ResumeMarks, Schema6ReplayedSeqDecides) {
  struct Case {
    const char* name;
    std::optional<std::string> newer_seq;  // session 2, ended cleanly
    std::optional<std::string> older_seq;  // session 1, ended cleanly
    int reference;                         // 0 none, else the session id
  };
  const Case cases[] = {
      {"never replayed anywhere", "0", "0", 0},
      {"replayed in the older session", "0", "3", 1},
      {"no mark: the clean end counts", std::nullopt, "0", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file();
    {
      Fixture fx(path, 6);
      fx.session(1, "mm1", kT0, {{"clean_shutdown", "1"}});
      fx.session(2, "mm1", kT0 + 60 * kSec, {{"clean_shutdown", "1"}});
      fx.put("session_venues", {{"session_id", "1"},
                                {"venue_id", "0"},
                                {"name", "binance"},
                                {"replayed_seq", c.older_seq}});
      fx.put("session_venues", {{"session_id", "2"},
                                {"venue_id", "0"},
                                {"name", "binance"},
                                {"replayed_seq", c.newer_seq}});
      venue_fill(fx, 6, 1, 1, "100", kT0Ms + 120'000);
      venue_fill(fx, 6, 2, 1, "150", kT0Ms + 150'000);
      // The newest session holds an order on the venue: with a mark of 0 it still is not
      // the reference.
      fx.put("orders", {{"session_id", "2"}, {"cl_ord_id", "c1"}, {"venue_order_id", "V1"}});
    }
    const StoreResumePlan p = plan(path);
    // The history starts 10 s before the newest cleanly ended session.
    EXPECT_EQ(p.history_replay_from_ms, kT0Ms + 60'000 - 10'000);
    ASSERT_EQ(p.venue_marks.size(), 1u);
    const VenueExecutionMarks& m = p.venue_marks[0];
    if (c.reference == 0) {
      // The smallest newest venue time, and with a complete history the replay reaches
      // back to the history start.
      EXPECT_EQ(m.last_venue_ms, kT0Ms + 120'000);
      EXPECT_EQ(m.replay_from_ms, p.history_replay_from_ms);
      EXPECT_TRUE(p.symbol_marks.empty());
    } else {
      const int64_t anchor = c.reference == 1 ? kT0Ms + 120'000 : kT0Ms + 150'000;
      EXPECT_EQ(m.last_venue_ms, anchor);
      EXPECT_EQ(m.replay_from_ms, anchor - 1'000);
      ASSERT_EQ(p.symbol_marks.size(), 1u);
      EXPECT_EQ(p.symbol_marks[0].high_id, c.reference == 1 ? 100 : 150);
    }
  }
}

// The newest session ended with the venue's replay owed from a venue time (its venue row's
// replayed_seq is that time, negated): the marks start at that time, not after what the
// session booked later, and what it booked from there on counts as booked only.
TEST_F(ResumeMarks, AnUnreplayedWindowStartsTheMarksAtTheWindow) {
  struct Case {
    const char* name;
    bool older;          // session 1 (ended cleanly, replayed) is in the store
    std::string newer_seq;  // session 2's replayed_seq
    int64_t anchor_ms;   // from kT0Ms
    int64_t high;
    Ids later;
    Texts ids;
    int64_t owed_ms;  // from kT0Ms; -1 none
  };
  const std::string w60 = n(-(kT0Ms + 60'000));
  const std::string w40 = n(-(kT0Ms + 40'000));
  const Case cases[] = {
      // Booked after the window: 160 came with an order reply, 170 once the link was back.
      {"window after 150", true, w60, 60'000, 150, {160, 170}, {"170", "160"}, 60'000},
      {"window before any of its fills", true, w40, 40'000, 100, {150, 160, 170},
       {"170", "160", "150"}, 40'000},
      {"no id before the window anywhere", false, w40, 40'000, 0, {150, 160, 170},
       {"170", "160", "150"}, 40'000},
      // Its replay completed and nothing was owed: the newest session's last fill anchors.
      {"replayed, nothing owed", true, "3", 80'000, 170, {}, {"170"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file();
    {
      Fixture fx(path, 9);
      if (c.older) {
        fx.session(1, "mm1", kT0, {{"clean_shutdown", "1"}});
        fx.put("session_venues",
               {{"session_id", "1"}, {"venue_id", "0"}, {"name", "binance"}, {"replayed_seq", "3"}});
        venue_fill(fx, 9, 1, 1, "100", kT0Ms + 10'000);
      }
      fx.session(2, "mm1", kT0 + 30 * kSec, {{"clean_shutdown", c.owed_ms < 0 ? "1" : "0"}});
      fx.put("session_venues", {{"session_id", "2"},
                                {"venue_id", "0"},
                                {"name", "binance"},
                                {"replayed_seq", c.newer_seq}});
      venue_fill(fx, 9, 2, 1, "150", kT0Ms + 50'000);
      venue_fill(fx, 9, 2, 2, "160", kT0Ms + 65'000);
      venue_fill(fx, 9, 2, 3, "170", kT0Ms + 80'000);
    }
    const StoreResumePlan p = plan(path);
    ASSERT_EQ(p.venue_marks.size(), 1u);
    const VenueExecutionMarks& m = p.venue_marks[0];
    EXPECT_EQ(m.last_venue_ms, kT0Ms + c.anchor_ms);
    EXPECT_EQ(m.replay_from_ms, kT0Ms + c.anchor_ms - 1'000);
    EXPECT_EQ(m.owed_from_ms, c.owed_ms < 0 ? 0 : kT0Ms + c.owed_ms);
    EXPECT_EQ(m.ids, c.ids);
    ASSERT_EQ(p.symbol_marks.size(), 1u);
    EXPECT_EQ(p.symbol_marks[0].high_id, c.high);
    EXPECT_EQ(p.symbol_marks[0].later_ids, c.later);
  }
}

TEST_F(ResumeMarks, HistoryStartFallsBackToTheOldestSession) {
  const std::string path = file();
  {
    Fixture fx(path, 9);
    session(fx, 9, 1, kT0, false);
    session(fx, 9, 2, kT0 + 60 * kSec, false);
  }
  EXPECT_EQ(plan(path).history_replay_from_ms, kT0Ms - 10'000);
}

// The newest fill 30 s after the previous session started: older sessions are searched
// for fills of the last 20 s before it while each session read started within 80 s.
TEST_F(ResumeMarks, EngineClockWalk) {
  const std::string path = file();
  const int64_t last = kT0 + 1'000 * kSec;
  {
    Fixture fx(path, 2);  // no venue times at all
    session(fx, 2, 1, last - 200 * kSec, true);
    session(fx, 2, 2, last - 100 * kSec, true);  // started more than 80 s before: the end
    session(fx, 2, 3, last - 50 * kSec, false);
    session(fx, 2, 4, last - 30 * kSec, false);  // the previous session
    fx.fill(4, 1, "D1", last);
    fx.fill(4, 2, "D0", last - 21 * kSec);  // outside the 20 s
    fx.fill(4, 3, "", last - kSec);         // no id
    fx.fill(3, 1, "C1", last - 2 * kSec);
    fx.fill(3, 2, "D1", last - 3 * kSec);  // seen newer already
    fx.fill(2, 1, "B1", last - 19 * kSec);
    fx.fill(1, 1, "A1", last - 4 * kSec);  // never reached
  }
  const StoreResumePlan p = plan(path);
  EXPECT_EQ(p.last_fill_ns, last);
  EXPECT_EQ(p.clock_ids, (Texts{"D1", "C1", "B1"}));
  EXPECT_EQ(p.clock_replay_from_ms, (last - 10 * kSec) / kMs);
}

TEST_F(ResumeMarks, EngineClockIdsAreCappedAndTheStartStays) {
  for (const int count : {200, 16'384 + 16}) {
    SCOPED_TRACE(count);
    const std::string path = file();
    const int64_t last = kT0 + 1'000 * kSec;
    {
      Fixture fx(path, 9);
      fx.db().exec("BEGIN");
      session(fx, 9, 1, kT0, true);
      // 100 µs apart ending at last; the newest fill session is the previous one.
      for (int k = 0; k < count; ++k) {
        fx.fill(1, k + 1, "K" + n(k), last - (count - 1 - k) * 100'000);
      }
      fx.db().exec("COMMIT");
    }
    const StoreResumePlan p = plan(path);
    EXPECT_EQ(p.clock_replay_from_ms, (last - 10 * kSec) / kMs);
    ASSERT_EQ(p.clock_ids.size(), std::min<std::size_t>(count, 16'384));
    EXPECT_EQ(p.clock_ids.front(), "K" + n(count - 1));
    if (count == 200) {
      EXPECT_EQ(p.clock_ids.back(), "K0");
      EXPECT_EQ(p.clock_ids_from_ms, (last - 20 * kSec) / kMs);
    } else {
      // The 16385th newest is K15, 1.6384 s before the last fill.
      EXPECT_EQ(p.clock_ids.back(), "K16");
      EXPECT_EQ(p.clock_ids_from_ms, (last - 1'638'400'000 + 1) / kMs + 1);
    }
  }
}

// Orders that sessions without a clean end left unfinished hold their venue's ids back to
// their send time less 10 s: per symbol, the oldest one, one the venue never acknowledged
// too (a start settles it all the same). Terminal orders and those of a clean session hold
// nothing: no start settles those.
TEST_F(ResumeMarks, UnfinishedOrdersHoldTheIdsBack) {
  const std::string path = file();
  const auto order = [](Fixture& fx, int64_t session, const char* cl, const char* symbol,
                        int64_t created_ms, bool terminal, bool named = true) {
    fx.put("orders", {{"session_id", n(session)},
                      {"cl_ord_id", cl},
                      {"symbol", symbol},
                      {"venue_order_id", named ? std::string("v") + cl : std::string()},
                      {"state", terminal ? "Canceled" : "Live"},
                      {"terminal", terminal ? "1" : "0"},
                      {"created_ns", n(created_ms * kMs)}});
  };
  {
    Fixture fx(path, 9);
    session(fx, 9, 1, kT0, false);  // traded both, crashed
    order(fx, 1, "e1", "ETHUSDT", kT0Ms + 20'000, false);
    order(fx, 1, "e0", "ETHUSDT", kT0Ms + 15'000, true);
    order(fx, 1, "e9", "ETHUSDT", kT0Ms + 5'000, false, false);  // sent, never acknowledged
    order(fx, 1, "b1", "BTCUSDT", kT0Ms + 30'000, false);
    venue_fill(fx, 9, 1, 1, "B1", kT0Ms + 25'000);
    session(fx, 9, 2, kT0 + 60 * kSec, true);  // BTC only, clean
    order(fx, 2, "e2", "ETHUSDT", kT0Ms + 12'000, false);
    venue_fill(fx, 9, 2, 1, "B2", kT0Ms + 90'000);
    venue_fill(fx, 9, 2, 2, "B0", kT0Ms + 8'000);  // after the unacknowledged order only
    venue_fill(fx, 9, 2, 3, "B9", kT0Ms - 6'000);  // before every hold
  }
  const StoreResumePlan p = plan(path);
  ASSERT_EQ(p.venue_marks.size(), 1u);
  const VenueExecutionMarks& m = p.venue_marks[0];
  EXPECT_EQ(m.replay_from_ms, kT0Ms + 89'000);
  EXPECT_EQ(m.ids, (Texts{"B2", "B1", "B0"})) << "back to the oldest hold";
  EXPECT_EQ(m.ids_from_ms, kT0Ms - 5'000);
  ASSERT_EQ(p.order_holds.size(), 2u);
  EXPECT_EQ(p.order_holds[0].venue_name, "binance");
  EXPECT_EQ(p.order_holds[0].symbol, "BTCUSDT");
  EXPECT_EQ(p.order_holds[0].from_ms, kT0Ms + 20'000);
  EXPECT_EQ(p.order_holds[1].symbol, "ETHUSDT");
  EXPECT_EQ(p.order_holds[1].from_ms, kT0Ms - 5'000);
  EXPECT_EQ(p.clock_ids_from_ms, kT0Ms - 5'000) << "engine-clock ids too";
  EXPECT_EQ(p.clock_ids, (Texts{"B2", "B1", "B0"}));
}

// A send time inside a millisecond: the held start is given in whole milliseconds, and the
// engine-clock ids reach back to that millisecond's first nanosecond, so a fill booked in
// it is skipped rather than booked again (and no ERROR says the ids fall short).
TEST_F(ResumeMarks, AHeldStartsEngineClockIdsCoverItsFirstMillisecond) {
  const std::string path = file();
  const int64_t sent = (kT0Ms + 20'000) * kMs + 500'000;
  {
    Fixture fx(path, 9);
    session(fx, 9, 1, kT0, false);
    fx.put("orders", {{"session_id", "1"},
                      {"cl_ord_id", "e1"},
                      {"symbol", "ETHUSDT"},
                      {"venue_order_id", "ve1"},
                      {"state", "Live"},
                      {"terminal", "0"},
                      {"created_ns", n(sent)}});
    // No venue time: 100 µs into the held start's millisecond, and the last fill later.
    fx.fill(1, 1, "K0", (kT0Ms + 10'000) * kMs + 100'000);
    fx.fill(1, 2, "K1", (kT0Ms + 40'000) * kMs);
  }
  const StoreResumePlan p = plan(path);
  EXPECT_TRUE(p.venue_marks.empty());
  ASSERT_EQ(p.order_holds.size(), 1u);
  EXPECT_EQ(p.order_holds[0].from_ms, kT0Ms + 10'000);
  EXPECT_EQ(p.clock_ids_from_ms, kT0Ms + 10'000);
  EXPECT_EQ(p.clock_ids, (Texts{"K1", "K0"}));
}

// Every venue and symbol with an unfinished order of a session that did not end clean, send
// time or not, carries the instrument as the newest such session stored it, so that a start
// that does not trade it can list it.
TEST_F(ResumeMarks, UnfinishedOrdersNameTheirInstrumentsAsStored) {
  const std::string path = file();
  const auto order = [](Fixture& fx, int64_t session, const char* cl, const char* symbol,
                        int64_t created_ns, bool terminal = false) {
    fx.put("orders", {{"session_id", n(session)},
                      {"cl_ord_id", cl},
                      {"symbol", symbol},
                      {"venue_order_id", std::string("v") + cl},
                      {"state", terminal ? "Canceled" : "Live"},
                      {"terminal", terminal ? "1" : "0"},
                      {"created_ns", n(created_ns)}});
  };
  const auto instrument = [](Fixture& fx, int64_t session, int64_t id, const char* symbol,
                             int64_t tick) {
    fx.put("instruments", {{"session_id", n(session)},
                           {"instrument_id", n(id)},
                           {"venue_id", "0"},
                           {"symbol", symbol},
                           {"base", "ETH"},
                           {"quote", "USDT"},
                           {"settlement_ccy", "USDT"},
                           {"asset_class", "Spot"},
                           {"inverse", "0"},
                           {"tick_raw", n(tick)},
                           {"lot_raw", "100000"},
                           {"multiplier_raw", "100000000"}});
  };
  {
    Fixture fx(path, 9);
    session(fx, 9, 1, kT0, false);
    instrument(fx, 1, 1, "ETHUSDT", 1'000'000);
    order(fx, 1, "e1", "ETHUSDT", (kT0Ms + 1'000) * kMs);
    order(fx, 1, "x1", "XRPUSDT", 0);  // no send time, no stored row
    session(fx, 9, 2, kT0 + 60 * kSec, false);
    instrument(fx, 2, 0, "ETHUSDT", 2'000'000);
    order(fx, 2, "e2", "ETHUSDT", (kT0Ms + 61'000) * kMs);
    order(fx, 2, "s2", "SOLUSDT", (kT0Ms + 62'000) * kMs, true);  // closed: nothing held
    session(fx, 9, 3, kT0 + 120 * kSec, true);
    order(fx, 3, "b3", "BTCUSDT", (kT0Ms + 121'000) * kMs);  // a clean end settled it
  }
  const StoreResumePlan p = plan(path);
  ASSERT_EQ(p.held_instruments.size(), 2u);
  const HeldInstrument& eth = p.held_instruments[0];
  EXPECT_EQ(eth.venue_name, "binance");
  EXPECT_EQ(eth.symbol, "ETHUSDT");
  ASSERT_TRUE(eth.stored);
  EXPECT_EQ(eth.tick_raw, 2'000'000) << "the newest session's row";
  EXPECT_EQ(eth.lot_raw, 100'000);
  EXPECT_EQ(eth.multiplier_raw, 100'000'000);
  EXPECT_EQ(eth.base, "ETH");
  EXPECT_EQ(eth.quote, "USDT");
  EXPECT_EQ(eth.asset_class, "Spot");
  EXPECT_FALSE(eth.inverse);
  const HeldInstrument& xrp = p.held_instruments[1];
  EXPECT_EQ(xrp.symbol, "XRPUSDT");
  EXPECT_FALSE(xrp.stored);
  ASSERT_EQ(p.order_holds.size(), 1u) << "an order without a send time holds no replay start";
}

TEST_F(ResumeMarks, NoFillsLeaveTheClockMarksEmpty) {
  const std::string path = file();
  {
    Fixture fx(path, 9);
    session(fx, 9, 1, kT0, true);
    fx.fill(1, 1, "E1", 0);  // engine clock 0 counts as none
  }
  const StoreResumePlan p = plan(path);
  EXPECT_EQ(p.last_fill_ns, 0);
  EXPECT_EQ(p.clock_replay_from_ms, 0);
  EXPECT_TRUE(p.clock_ids.empty());
  EXPECT_TRUE(p.venue_marks.empty()) << "a fill without venue time gives no venue mark";
}

}  // namespace
}  // namespace quovix::store
