/*
 * Feeds hand-built OKX JSON replies to parse_balance_reply and parse_positions_reply and checks
 * the error text they return and the rows they fill in. An empty return string means success. Most
 * tests are tables: small helpers wrap a case's fragment in the reply envelope, the parser runs,
 * and the figures are compared as 64-bit integers counting units of 1e-8. For balances, the
 * account level passed beside the body decides which JSON members feed a row and whether an extra
 * account-wide row exists. The two parsers treat failure differently: a failed balance parse
 * leaves no rows, while a failed positions parse keeps the rows before the bad one.
 */
#include "venues/okx/account_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quovix::venues::okx {
namespace {

// data[0] with the account-level members given and the details array's elements.
std::string balance_body(const std::string& account, const std::string& details) {
  // The account text is pasted directly before "details", so unless it is empty it must end with a
  // comma or the body is not valid JSON.
  return R"({"code":"0","msg":"","data":[{)" + account + R"("details":[)" + details + "]}]}";
}

// The case tables fill this by position, so reordering the members would silently shift the
// expected numbers.
struct BalanceFigures {
  int64_t available, frozen, total, equity, maintenance;
};

// Uses EXPECT throughout so that one wrong figure doesn't hide the others. The callers'
// SCOPED_TRACE tells which case failed, since a failure here is reported at these shared lines.
void balance_expect(const BalanceRow& row, const char* asset, const BalanceFigures& f) {
  EXPECT_EQ(row.asset, asset);
  EXPECT_EQ(row.available, f.available);
  EXPECT_EQ(row.frozen, f.frozen);
  EXPECT_EQ(row.total, f.total);
  EXPECT_EQ(row.equity, f.equity);
  EXPECT_EQ(row.maintenance, f.maintenance);
}

// 1.0 in the fixed-point form of the rows, with eight decimals: "1.5" becomes 150'000'000.
constexpr int64_t kOne = 100'000'000;

// Each figure of a detail has its own value, so a row that takes the wrong member shows.
const char* const kBalanceDetail =
    R"({"ccy":"BTC","availBal":"1.5","frozenBal":"0.5","cashBal":"3","eq":"4","availEq":"1.2",)"
    R"("mmr":"0.1","uTime":"1705474164160"})";

TEST(OkxAccountPagesTest, DetailRowPerAccountLevel) {
  struct Case {
    const char* name;
    uint8_t level;
    const char* detail;
    BalanceFigures want;
  };
  // At levels 0 and 1 total and equity are both availBal plus frozenBal, 1.5 + 0.5 = 2, so cashBal
  // 3, eq 4 and mmr 0.1 must not show up. From level 2 on, total is cashBal, equity is eq and
  // maintenance is mmr; only level 2 prefers availEq (1.2) and falls back to availBal (1.5) when
  // it is empty. In the rounding case 0.000000015 is 1.5 units and gives 2, its negative gives -2,
  // and 0.0000000149 is 1.49 units and gives 1.
  const Case cases[] = {
      {"spot: free plus frozen",
       1,
       kBalanceDetail,
       {150'000'000, 50'000'000, 2 * kOne, 2 * kOne, 0}},
      {"level 0 reads as spot",
       0,
       kBalanceDetail,
       {150'000'000, 50'000'000, 2 * kOne, 2 * kOne, 0}},
      {"futures takes availEq",
       2,
       kBalanceDetail,
       {120'000'000, 50'000'000, 3 * kOne, 4 * kOne, 10'000'000}},
      {"futures without availEq",
       2,
       R"({"ccy":"BTC","availBal":"1.5","frozenBal":"0.5","cashBal":"3","eq":"4","availEq":""})",
       {150'000'000, 50'000'000, 3 * kOne, 4 * kOne, 0}},
      {"multi-currency keeps availBal",
       3,
       kBalanceDetail,
       {150'000'000, 50'000'000, 3 * kOne, 4 * kOne, 10'000'000}},
      {"portfolio keeps availBal",
       4,
       kBalanceDetail,
       {150'000'000, 50'000'000, 3 * kOne, 4 * kOne, 10'000'000}},
      {"absent and empty figures are 0",
       2,
       R"({"ccy":"BTC","availBal":"","eq":"4"})",
       {0, 0, 0, 4 * kOne, 0}},
      {"a JSON number counts as absent",
       1,
       R"({"ccy":"BTC","availBal":7,"frozenBal":"1"})",
       {0, kOne, kOne, kOne, 0}},
      // OKX sends up to 18 fractional digits: half away from zero at the ninth.
      {"long fractions round",
       2,
       R"({"ccy":"BTC","availBal":"0.000000015","cashBal":"-0.000000015","eq":"0.0000000149"})",
       {2, 0, -2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BalanceReply out;
    // ASSERT rather than EXPECT, because rows[0] is indexed below and must exist. A failure here
    // ends the whole test, so later cases don't run.
    ASSERT_EQ(
        parse_balance_reply(balance_body(R"("uTime":"1705474164160",)", c.detail), c.level, out),
        "");
    ASSERT_EQ(out.rows.size(), 1u);
    balance_expect(out.rows[0], "BTC", c.want);
    EXPECT_EQ(out.u_time_ms, 1705474164160);
  }
}

TEST(OkxAccountPagesTest, AccountRowForCrossCurrencyLevels) {
  struct Case {
    const char* name;
    uint8_t level;
    const char* account;
    bool has_row;
    BalanceFigures want;
  };
  // Available is availEq, or adjEq when that is absent or empty, minus imr: 1000 - 200 = 800
  // without availEq, 900 - 200 = 700 with it. The result isn't clamped, so 100 - 150 gives -50. In
  // the rounding case adjEq is 100'000'000.5 units and goes up to 100'000'001, while imr is 0.4
  // units and goes to 0. The "x" at level 2 would be an error if it were parsed, so success there
  // proves the member is skipped.
  const Case cases[] = {
      {"portfolio without availEq takes adjEq",
       4,
       R"("totalEq":"1200","adjEq":"1000","imr":"200","mmr":"50",)",
       true,
       {800 * kOne, 200 * kOne, 1200 * kOne, 1000 * kOne, 50 * kOne}},
      {"multi-currency with availEq",
       3,
       R"("totalEq":"1200","adjEq":"1000","availEq":"900","imr":"200",)",
       true,
       {700 * kOne, 200 * kOne, 1200 * kOne, 1000 * kOne, 0}},
      {"empty texts are not given",
       4,
       R"("totalEq":"","adjEq":"1000","availEq":"","imr":"","mmr":"",)",
       true,
       {1000 * kOne, 0, 0, 1000 * kOne, 0}},
      {"margin above equity goes negative",
       3,
       R"("adjEq":"100","imr":"150",)",
       true,
       {-50 * kOne, 150 * kOne, 0, 100 * kOne, 0}},
      {"rounded beyond 8 digits",
       4,
       R"("adjEq":"1.000000005","imr":"0.000000004",)",
       true,
       {100'000'001, 0, 0, 100'000'001, 0}},
      {"futures has none",
       2,
       R"("totalEq":"1200","adjEq":"1000","imr":"200",)",
       false,
       {0, 0, 0, 0, 0}},
      {"futures does not read them", 2, R"("adjEq":"x",)", false, {0, 0, 0, 0, 0}},
      {"spot has none", 1, R"("adjEq":"1000",)", false, {0, 0, 0, 0, 0}},
      {"level 5 has none", 5, R"("adjEq":"1000",)", false, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BalanceReply out;
    const std::string account = std::string(c.account) + R"("uTime":"1",)";
    ASSERT_EQ(parse_balance_reply(balance_body(account, kBalanceDetail), c.level, out), "");
    // The account row is kept apart from the per-currency rows, so the count stays 1 whether or
    // not it exists.
    EXPECT_EQ(out.rows.size(), 1u);
    ASSERT_EQ(out.has_account_row, c.has_row);
    if (c.has_row) balance_expect(out.account_row, "USD", c.want);
  }
}

TEST(OkxAccountPagesTest, EmptyDetailsKeepTheAccountRow) {
  BalanceReply out;
  ASSERT_EQ(parse_balance_reply(balance_body(R"("adjEq":"10","uTime":"0",)", ""), 3, out), "");
  EXPECT_TRUE(out.rows.empty());
  ASSERT_TRUE(out.has_account_row);
  EXPECT_EQ(out.account_row.available, 10 * kOne);
  // "0" is read as it is; the caller puts its own clock in its place.
  EXPECT_EQ(out.u_time_ms, 0);
}

TEST(OkxAccountPagesTest, BalanceFaults) {
  struct Case {
    const char* name;
    // Owns its text because balance_body returns a temporary; a pointer into it would dangle once
    // the table is built.
    std::string body;
    uint8_t level;
    const char* error;
  };
  const std::string good = R"({"ccy":"USDT","availBal":"5"})";
  // Many bodies put a good row before the faulty one, so the parser has something to discard. The
  // overflow cases use amounts that fit alone: 92233720368 is 9'223'372'036'800'000'000 units,
  // about 0.55 below the int64 limit, so adding 1 goes past it, and subtracting 1 from its
  // negative does the same at the other end. The refused reply also has empty data, yet the code
  // and msg must be what is reported.
  const Case cases[] = {
      {"a bad amount after good rows",
       balance_body(R"("uTime":"1",)", good + R"(,{"ccy":"BTC","cashBal":"x"})"), 2,
       "balance: bad amount for BTC"},
      {"a long fraction with a stray letter",
       balance_body(R"("uTime":"1",)", good + R"(,{"ccy":"ETH","eq":"1.0000000001x"})"), 2,
       "balance: bad amount for ETH"},
      {"a spot row whose sum leaves 64 bits",
       balance_body(R"("uTime":"1",)",
                    good + R"(,{"ccy":"BTC","availBal":"92233720368","frozenBal":"1"})"),
       1, "balance: bad amount for BTC"},
      {"entry without ccy", balance_body(R"("uTime":"1",)", good + R"(,{"availBal":"1"})"), 2,
       "balance: entry without ccy"},
      {"ccy empty", balance_body(R"("uTime":"1",)", good + R"(,{"ccy":""})"), 2,
       "balance: entry without ccy"},
      {"ccy a number", balance_body(R"("uTime":"1",)", good + R"(,{"ccy":1})"), 2,
       "balance: entry without ccy"},
      {"details an object", R"({"code":"0","data":[{"uTime":"1","details":{}}]})", 2,
       "balance: missing details"},
      {"no details", R"({"code":"0","data":[{"uTime":"1"}]})", 4, "balance: missing details"},
      {"uTime absent", balance_body("", good), 2, "balance: bad uTime"},
      {"uTime a JSON number", balance_body(R"("uTime":1705474164160,)", good), 2,
       "balance: bad uTime"},
      {"uTime not an integer", balance_body(R"("uTime":"1705474164.1",)", good), 2,
       "balance: bad uTime"},
      {"uTime empty", balance_body(R"("uTime":"",)", good), 2, "balance: bad uTime"},
      {"account-level text", balance_body(R"("uTime":"1","imr":"abc",)", good), 3,
       "balance: bad account-level amount"},
      {"account-level out of range", balance_body(R"("uTime":"1","totalEq":"99999999999",)", good),
       4, "balance: bad account-level amount"},
      {"available leaves 64 bits",
       balance_body(R"("uTime":"1","availEq":"-92233720368","imr":"1",)", good), 4,
       "balance: bad account-level amount"},
      {"empty data", R"({"code":"0","msg":"","data":[]})", 2, "balance: empty data"},
      {"refused", R"({"code":"50113","msg":"Invalid sign","data":[]})", 2,
       "balance: code 50113 Invalid sign"},
      {"not JSON", "{", 2, "balance: invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows left from an earlier call must not survive a failure either.
    BalanceReply out;
    out.rows.push_back(BalanceRow{"OLD", 1, 1, 1, 1, 1});
    EXPECT_EQ(parse_balance_reply(c.body, c.level, out), c.error);
    EXPECT_TRUE(out.rows.empty());
  }
}

// Only the trading account (data[0]) is read.
TEST(OkxAccountPagesTest, OnlyTheFirstAccountIsRead) {
  // The second account holds an amount that would fail the parse if it were read, so success shows
  // it is ignored and not merely left out of the rows.
  const std::string body =
      R"({"code":"0","data":[{"uTime":"5","details":[{"ccy":"BTC","availBal":"1"}]},)"
      R"({"details":[{"ccy":"ETH","availBal":"x"}]}]})";
  BalanceReply out;
  // Set beforehand to show that a level 1 parse resets the flag instead of leaving an old value in
  // a reused reply.
  out.has_account_row = true;
  ASSERT_EQ(parse_balance_reply(body, 1, out), "");
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(out.rows[0].asset, "BTC");
  EXPECT_FALSE(out.has_account_row);
  EXPECT_EQ(out.u_time_ms, 5);
}

// ---- positions ----

std::string positions_body(const std::string& rows) {
  // Takes comma-separated row objects. An empty string gives an empty data array, which is a valid
  // reply here although the balance parser rejects one.
  return R"({"code":"0","msg":"","data":[)" + rows + "]}";
}

TEST(OkxAccountPagesTest, PositionRows) {
  struct Case {
    const char* name;
    std::string row;
    const char* error;
    const char* pos_side;
    int64_t pos;
    int64_t avg_px;
  };
  // pos is strict: text that isn't a decimal, or has more than eight decimals, fails the reply
  // rather than being rounded as balances are. An absent, empty or non-string pos reads as 0.
  // avgPx is lenient, so "n/a" gives 0 without an error, and a posSide that isn't a string gives
  // an empty side.
  const Case cases[] = {
      {"a long position",
       R"({"adl":"1","avgPx":"61234.5","instId":"BTC-USDT-SWAP","instType":"SWAP",)"
       R"("mgnMode":"cross","pos":"2.5","posSide":"long","upl":"1.2"})",
       "", "long", 250'000'000, 6'123'450'000'000},
      {"net short", R"({"instId":"A","posSide":"net","pos":"-3","avgPx":"10"})", "", "net",
       -300'000'000, 1'000'000'000},
      {"flat with pos empty", R"({"instId":"A","pos":"","avgPx":""})", "", "", 0, 0},
      {"no pos", R"({"instId":"A"})", "", "", 0, 0},
      {"pos a JSON number", R"({"instId":"A","pos":3})", "", "", 0, 0},
      {"avgPx not a decimal", R"({"instId":"A","pos":"1","avgPx":"n/a"})", "", "", kOne, 0},
      {"posSide a number", R"({"instId":"A","posSide":1,"pos":"1"})", "", "", kOne, 0},
      {"pos not a decimal", R"({"instId":"A","pos":"x"})", "positions: bad pos for A", "", 0, 0},
      {"pos of nine decimals", R"({"instId":"A","pos":"0.000000001"})", "positions: bad pos for A",
       "", 0, 0},
      {"instId empty", R"({"instId":"","pos":"1"})", "positions: entry without instId", "", 0, 0},
      {"no instId", R"({"pos":"1"})", "positions: entry without instId", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PositionRow> rows;
    EXPECT_EQ(parse_positions_reply(positions_body(c.row), rows), c.error);
    // Failing cases end here; their remaining expected values only fill the table and are not
    // compared.
    if (*c.error != '\0') continue;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].pos_side, c.pos_side);
    EXPECT_EQ(rows[0].pos, c.pos);
    EXPECT_EQ(rows[0].avg_px, c.avg_px);
  }
}

TEST(OkxAccountPagesTest, PositionsStopAtTheFirstBadRow) {
  std::vector<PositionRow> rows;
  EXPECT_EQ(parse_positions_reply(
                positions_body(R"({"instId":"A","pos":"1"},{"instId":"B","pos":"1.2.3"},)"
                               R"({"instId":"C","pos":"1"})"),
                rows),
            "positions: bad pos for B");
  // Row A stays and the valid row C after the bad one is not reached, so a caller must check the
  // error before taking these rows as the full list.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].inst_id, "A");
  // Emptied by hand, so the last check shows that the two replies below add no rows, not that the
  // parser clears old ones.
  rows.clear();
  EXPECT_EQ(parse_positions_reply(R"({"code":"0","msg":""})", rows), "positions: missing data");
  EXPECT_EQ(parse_positions_reply(positions_body(""), rows), "");
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace quovix::venues::okx
