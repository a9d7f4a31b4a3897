// The fill audit's booked fills: window edges in milliseconds, the venue join and the
// field conversions into AuditFill.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quovix/store/reader.hpp"
#include "store/reader_test_support.hpp"

namespace quovix::store {
namespace {

using test::Fixture;

// The ends of the window, 400 ms apart. They are in milliseconds while the fills store
// nanoseconds, so the fills below sit on the exact edges.
constexpr int64_t kToMs = 1'700'000'000'500;
constexpr int64_t kFromMs = 1'700'000'000'100;

using test::n;

class AuditFills : public testing::Test {
 protected:
  void SetUp() override {
    Fixture fx(path, 9);
    fx.session(1, "mm1", test::kMarch1);
    fx.session(2, "mm1", test::kMarch1 + 1);
    fx.session(3, "mm2", test::kMarch1 + 2);
    fx.session(4, "mm1", test::kMarch1 + 3);  // recorded no venue names
    // A venue's name is recorded per session, and fills carry just the id. Without these rows a
    // fill cannot be joined to a name.
    for (const char* s : {"1", "2", "3"}) {
      fx.put("session_venues", {{"session_id", s}, {"venue_id", "0"}, {"name", "binance"}});
      fx.put("session_venues", {{"session_id", s}, {"venue_id", "1"}, {"name", "okx"}});
    }
    auto fill = [&](int64_t session, int64_t seq, const char* exec, int64_t exch_ns,
                    test::Cells more = {}) {
      // The venue's time is set apart from the local time, which is only kMarch1 plus seq. A
      // window applied to the wrong column would miss every fill.
      more.push_back({"exch_ns", n(exch_ns)});
      fx.fill(session, seq, exec, test::kMarch1 + seq, more);
    };
    // The last nanosecond of the closing millisecond, still inside. The next fill is one
    // nanosecond later and outside.
    fill(1, 1, "A-last", kToMs * 1'000'000 + 999'999, {{"side", "Sell"}});
    fill(1, 2, "A-after", (kToMs + 1) * 1'000'000);
    // fee_amount_raw and fee_raw differ on purpose of the check, so reading the wrong column shows
    // up as 99 instead of -1234.
    fill(1, 3, "A-first", kFromMs * 1'000'000,
         {{"venue_order_id", "VO"}, {"cl_ord_id", "C1"}, {"price_raw", "250000000"},
          {"qty_raw", "30000000"}, {"fee_amount_raw", "-1234"}, {"fee_raw", "99"},
          {"fee_asset", "BNB"}});
    fill(1, 4, "A-before", kFromMs * 1'000'000 - 1);
    fill(1, 5, "A-unknown", 0);
    fill(1, 6, "", kFromMs * 1'000'000 + 5);  // synthetic: no execution id
    fill(1, 7, "A-okx", kFromMs * 1'000'000 + 6, {{"venue_id", "1"}});
    fill(1, 8, "A-lower", kFromMs * 1'000'000 + 7, {{"side", "sell"}});
    // The same execution booked again by session 2, by the other engine, and by a
    // session that recorded no venue names.
    fill(2, 1, "A-first", kFromMs * 1'000'000);
    fill(3, 1, "A-first", kFromMs * 1'000'000);
    fill(4, 1, "A-first", kFromMs * 1'000'000);
    // Cut down to whole milliseconds this is 1'700'000'000'123, inside the window.
    fill(1, 9, "B-time", 1'700'000'000'123'456'789);
  }

  std::vector<AuditFill> run(AuditQuery q) {
    auto r = test::open_reader(path);
    const AuditFillsResult got = r->audit_fills(q);
    EXPECT_TRUE(got.ok()) << got.error();
    return got.value();
  }
  // The session is part of the id because one execution may be booked by several sessions, and
  // each booking is returned.
  static std::vector<std::string> ids(const std::vector<AuditFill>& v) {
    std::vector<std::string> out;
    for (const AuditFill& f : v) out.push_back(f.exec_id + "/" + std::to_string(f.session_id));
    return out;
  }

  // Has to be declared before path, whose initializer calls it; members are built in the order of
  // declaration.
  test::TempDir dir;
  std::string path = dir.file("store.db");
};

TEST_F(AuditFills, WindowIsClosedAtBothEndsInMilliseconds) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    AuditQuery q;
    Ids want;
  };
  // The query's fields are engine, venue, symbol, from and to; an empty text or a zero leaves that
  // side open. Rows come by venue time, with equal times by session. A-before lies in millisecond
  // kFromMs - 1, so that upper bound still includes it. The synthetic fill and session 4's booking
  // appear in no case, even with engine and venue left open.
  const Case cases[] = {
      {"window",
       {"mm1", "binance", "", kFromMs, kToMs},
       {"A-first/1", "A-first/2", "A-lower/1", "B-time/1", "A-last/1"}},
      {"no bounds: venue time 0 too",
       {"mm1", "binance", "", 0, 0},
       {"A-unknown/1", "A-before/1", "A-first/1", "A-first/2", "A-lower/1", "B-time/1",
        "A-last/1", "A-after/1"}},
      {"upper bound only keeps venue time 0",
       {"mm1", "binance", "", 0, kFromMs - 1},
       {"A-unknown/1", "A-before/1"}},
      {"lower bound only drops venue time 0",
       {"mm1", "binance", "", kToMs + 1, 0},
       {"A-after/1"}},
      {"other venue", {"mm1", "okx", "", 0, 0}, {"A-okx/1"}},
      {"every engine and venue",
       {"", "", "", kFromMs, kFromMs},
       {"A-first/1", "A-first/2", "A-first/3", "A-okx/1", "A-lower/1"}},
      {"symbol", {"mm1", "binance", "ETHUSDT", 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(run(c.q)), c.want);
  }
}

TEST_F(AuditFills, FieldsOfTheRecord) {
  const std::vector<AuditFill> got = run({"mm1", "binance", "BTCUSDT", kFromMs, kToMs});
  // Stops the test here, as the checks below index up to got[4].
  ASSERT_EQ(got.size(), 5u);
  const AuditFill& f = got[0];
  EXPECT_EQ(f.venue, "binance");
  EXPECT_EQ(f.symbol, "BTCUSDT");
  EXPECT_EQ(f.exec_id, "A-first");
  EXPECT_EQ(f.venue_order_id, "VO");
  EXPECT_EQ(f.cl_ord_id, "C1");
  EXPECT_FALSE(f.sell);
  // Price, quantity and fee stay raw integers; nothing is scaled.
  EXPECT_EQ(f.price, 250000000);
  EXPECT_EQ(f.qty, 30000000);
  EXPECT_EQ(f.fee, -1234);  // the fee amount, not the fee in quote terms
  EXPECT_TRUE(f.fee_known);
  EXPECT_EQ(f.fee_asset, "BNB");
  EXPECT_EQ(f.exch_ms, kFromMs);
  EXPECT_EQ(f.session_id, 1);
  EXPECT_FALSE(got[2].sell);  // "sell" is not "Sell"
  EXPECT_EQ(got[3].exch_ms, 1'700'000'000'123);
  EXPECT_TRUE(got[4].sell);
  // The 999'999 ns beyond the millisecond are dropped, not rounded up, which keeps the fill within
  // the window.
  EXPECT_EQ(got[4].exch_ms, kToMs);
}

TEST_F(AuditFills, OldStoresAreRefused) {
  const std::string old = dir.file("v2.db");
  {
    Fixture fx(old, 2);
    fx.session(1, "mm1", test::kMarch1);
    // The store holds a fill, so an empty result would hide it; the audit has to refuse instead.
    fx.fill(1, 1, "E1", test::kMarch1);
  }
  auto r = test::open_reader(old);
  const AuditFillsResult got = r->audit_fills({});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), old + " predates the venues' names and times (schema 3): no fill audit");
  const std::string three = dir.file("v3.db");
  // A temporary that is gone at the end of this statement, so the store is complete before the
  // reader opens it. Version 3 is the first accepted, and without fills it gives an empty success.
  Fixture(three, 3);
  EXPECT_TRUE(test::open_reader(three)->audit_fills({}).ok());
}

}  // namespace
}  // namespace quovix::store
