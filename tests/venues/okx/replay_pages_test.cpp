/*
 * Checks the two parsers that turn a page of venue JSON into fill or bill records. Each test wraps
 * hand-written rows in a success envelope, passes it to a parser with an output vector, and
 * compares the returned string: empty means success, otherwise it is the exact error text. Decimal
 * strings are expected back as 64-bit integers in units of 1e-8, and times as integers. Record
 * contents are read only after the vector's size has been asserted, since indexing a short vector
 * would be undefined.
 */
#include "venues/okx/replay_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quovix::venues::okx {
namespace {

// Rows are spliced in as raw text, so a caller with several rows supplies the commas itself, and
// an empty string gives an empty data array.
std::string replay_page(const std::string& rows) {
  return R"({"code":"0","msg":"","data":[)" + rows + "]}";
}

// ---- fills ----

TEST(OkxReplayPagesTest, FillsReadARow) {
  // A spot fill as the venue sends it.
  const std::string row =
      R"({"side":"buy","fillSz":"0.00192834","fillPx":"51858","fillPxVol":"","fillFwdPx":"",)"
      R"("fee":"-0.00000192834","fillPnl":"0","ordId":"680800019749904384","feeRate":"-0.001",)"
      R"("instType":"SPOT","fillPxUsd":"","instId":"BTC-USDT","clOrdId":"q7","posSide":"net",)"
      R"("billId":"680800019754098688","subType":"1","fillMarkVol":"","tag":"",)"
      R"("fillTime":"1708587373361","execType":"T","fillIdxPx":"","tradeId":"744876980",)"
      R"("fillMarkPx":"","feeCcy":"BTC","ts":"1708587373362"})";
  // ASSERT rather than EXPECT on the next two checks: a failure leaves the test before rows[0] is
  // touched.
  std::vector<FillRecord> rows;
  ASSERT_EQ(parse_fills_page(replay_page(row), rows), "");
  ASSERT_EQ(rows.size(), 1u);
  const FillRecord& f = rows[0];
  EXPECT_EQ(f.inst_id, "BTC-USDT");
  EXPECT_EQ(f.trade_id, "744876980");
  EXPECT_EQ(f.ord_id, "680800019749904384");
  EXPECT_EQ(f.cl_ord_id, "q7");
  EXPECT_EQ(f.bill_id, "680800019754098688");
  EXPECT_EQ(f.side, "buy");
  EXPECT_EQ(f.exec_type, "T");
  EXPECT_EQ(f.fee_ccy, "BTC");
  // 51858 times 1e8 units.
  EXPECT_EQ(f.fill_px, 5'185'800'000'000);
  EXPECT_EQ(f.fill_sz, 192'834);
  EXPECT_EQ(f.fee, -193);  // -192.834 units, half away from zero (python3 Decimal)
  // ts and fillTime differ by one millisecond in the row, so swapping the two members would show
  // up here.
  EXPECT_EQ(f.ts, 1708587373362);
  EXPECT_EQ(f.fill_time, 1708587373361);
}

// Pins which fill members are optional. A fee that is empty, absent or not a string reads as 0,
// and a fillTime in the same state falls back to ts. Price, size and ts have no fallback and fail
// the page. A fee that is a string but not a usable number is also an error, not 0.
TEST(OkxReplayPagesTest, FillMembers) {
  struct Case {
    const char* name;
    const char* members;  // after the ids
    const char* error;
    // fee and fill_time are compared only when error is empty, so the failing cases just put 0
    // there.
    int64_t fee;
    int64_t fill_time;
  };
  // Price and size must fit eight decimals exactly, so 0.000000001 is refused, while a fee with
  // more digits is rounded. The fee -99999999999 becomes about -1.0e19 units, below the int64
  // minimum of about -9.22e18.
  const Case cases[] = {
      {"fee empty", R"("fillPx":"1","fillSz":"1","fee":"","ts":"5","fillTime":"4")", "", 0, 4},
      {"fee absent", R"("fillPx":"1","fillSz":"1","ts":"5","fillTime":"4")", "", 0, 4},
      {"fee a JSON number", R"("fillPx":"1","fillSz":"1","fee":-1,"ts":"5")", "", 0, 5},
      {"rebate", R"("fillPx":"1","fillSz":"1","fee":"0.5","ts":"5")", "", 50'000'000, 5},
      {"no fillTime", R"("fillPx":"1","fillSz":"1","ts":"5")", "", 0, 5},
      {"fillTime empty", R"("fillPx":"1","fillSz":"1","ts":"5","fillTime":"")", "", 0, 5},
      {"fillTime a JSON number", R"("fillPx":"1","fillSz":"1","ts":"5","fillTime":4)", "", 0, 5},
      {"fee not a decimal", R"("fillPx":"1","fillSz":"1","fee":"x","ts":"5")",
       "fills: bad fee for trade 9", 0, 0},
      {"fee out of range", R"("fillPx":"1","fillSz":"1","fee":"-99999999999","ts":"5")",
       "fills: bad fee for trade 9", 0, 0},
      {"fillSz of nine decimals", R"("fillPx":"1","fillSz":"0.000000001","ts":"5")",
       "fills: bad fillPx or fillSz for trade 9", 0, 0},
      {"fillPx of nine decimals", R"("fillPx":"1.000000001","fillSz":"1","ts":"5")",
       "fills: bad fillPx or fillSz for trade 9", 0, 0},
      {"fillPx empty", R"("fillPx":"","fillSz":"1","ts":"5")",
       "fills: bad fillPx or fillSz for trade 9", 0, 0},
      {"fillSz a JSON number", R"("fillPx":"1","fillSz":1,"ts":"5")",
       "fills: bad fillPx or fillSz for trade 9", 0, 0},
      {"no fillPx", R"("fillSz":"1","ts":"5")", "fills: bad fillPx or fillSz for trade 9", 0, 0},
      {"no ts", R"("fillPx":"1","fillSz":"1","fillTime":"4")", "fills: bad ts for trade 9", 0, 0},
      {"ts a JSON number", R"("fillPx":"1","fillSz":"1","ts":5)", "fills: bad ts for trade 9", 0,
       0},
      {"ts not an integer", R"("fillPx":"1","fillSz":"1","ts":"5.0")", "fills: bad ts for trade 9",
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FillRecord> rows;
    // The fixed tradeId 9 is what the expected messages name. The std::string wrapper is needed
    // because two char pointers cannot be added.
    const std::string row =
        std::string(R"({"instId":"A","tradeId":"9","billId":"8",)") + c.members + "}";
    EXPECT_EQ(parse_fills_page(replay_page(row), rows), c.error);
    if (*c.error != '\0') continue;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].fee, c.fee);
    EXPECT_EQ(rows[0].ts, 5);
    EXPECT_EQ(rows[0].fill_time, c.fill_time);
    // No case supplies ordId, so a missing one must read as empty and not fail the row.
    EXPECT_EQ(rows[0].ord_id, "");
  }
}

// Each row breaks one id by leaving it out, emptying it or sending it as a number; the last is not
// an object at all. All give the same message, and no partly filled record may reach the output.
TEST(OkxReplayPagesTest, FillsNeedTheirIds) {
  const char* const rows[] = {
      R"({"tradeId":"9","billId":"8","fillPx":"1","fillSz":"1","ts":"5"})",
      R"({"instId":"A","billId":"8","fillPx":"1","fillSz":"1","ts":"5"})",
      R"({"instId":"A","tradeId":"9","fillPx":"1","fillSz":"1","ts":"5"})",
      R"({"instId":"A","tradeId":9,"billId":"8","fillPx":"1","fillSz":"1","ts":"5"})",
      R"({"instId":"A","tradeId":"9","billId":"","fillPx":"1","fillSz":"1","ts":"5"})",
      R"([1])",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    std::vector<FillRecord> out;
    EXPECT_EQ(parse_fills_page(replay_page(row), out),
              "fills: entry without instId, tradeId or billId");
    EXPECT_TRUE(out.empty());
  }
}

// A full page (OKX's limit is 100) reads every row, in order.
TEST(OkxReplayPagesTest, FullFillsPage) {
  std::string body;
  for (int i = 0; i < 100; ++i) {
    if (i != 0) body += ",";
    body += R"({"instId":"BTC-USDT-SWAP","tradeId":"t)" + std::to_string(i) + R"(","billId":"b)" +
            std::to_string(i) + R"(","fillPx":")" + std::to_string(60000 + i) +
            R"(","fillSz":"0.01","fee":"-0.0001","ts":")" + std::to_string(1700000000000 + i) +
            R"("})";
  }
  std::vector<FillRecord> rows;
  ASSERT_EQ(parse_fills_page(replay_page(body), rows), "");
  ASSERT_EQ(rows.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].trade_id, "t" + std::to_string(i));
    EXPECT_EQ(rows[i].bill_id, "b" + std::to_string(i));
    // The int64_t factor widens the product: 60000 times 1e8 is 6e12, too large for a 32-bit int.
    EXPECT_EQ(rows[i].fill_px, (60000 + i) * int64_t{100'000'000});
    EXPECT_EQ(rows[i].fill_sz, 1'000'000);
    EXPECT_EQ(rows[i].fee, -10'000);
    // These rows carry no fillTime, so the expected value is ts.
    EXPECT_EQ(rows[i].fill_time, 1700000000000 + i);
  }
}

// A non-zero code is reported together with its msg. The code must be a string, so a numeric 0
// counts as missing. An empty data array is a success with no rows, and the failures before it
// must leave the shared vector empty too.
TEST(OkxReplayPagesTest, FillsEnvelope) {
  std::vector<FillRecord> rows;
  EXPECT_EQ(parse_fills_page(R"({"code":"50011","msg":"Too Many Requests","data":[]})", rows),
            "fills: code 50011 Too Many Requests");
  EXPECT_EQ(parse_fills_page(R"({"code":0,"data":[]})", rows), "fills: missing code");
  EXPECT_EQ(parse_fills_page("", rows), "fills: invalid JSON");
  EXPECT_EQ(parse_fills_page(replay_page(""), rows), "");
  EXPECT_TRUE(rows.empty());
}

// ---- bills ----

TEST(OkxReplayPagesTest, BillsReadRows) {
  // A trade bill and a funding bill as the venue sends them, trimmed.
  const std::string trade =
      R"({"bal":"8694.2179403378290202","balChg":"0.0219338232210000",)"
      R"("billId":"623950854533513219","ccy":"USDT","execType":"T","fee":"-0.000021955779",)"
      R"("instId":"BTC-USDT","instType":"SPOT","mgnMode":"isolated","ordId":"623950854525124608",)"
      R"("subType":"1","ts":"1695033476167","type":"2"})";
  const std::string funding =
      R"({"balChg":"-0.00123456789","billId":"623950854533513220","ccy":"USDT",)"
      R"("instId":"BTC-USDT-SWAP","subType":"173","ts":"1695033600000","type":"8"})";
  std::vector<BillRecord> rows;
  ASSERT_EQ(parse_bills_page(replay_page(trade + "," + funding), rows), "");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].bill_id, "623950854533513219");
  EXPECT_EQ(rows[0].inst_id, "BTC-USDT");
  EXPECT_EQ(rows[0].ccy, "USDT");
  EXPECT_EQ(rows[0].type, "2");
  EXPECT_EQ(rows[0].sub_type, "1");
  EXPECT_EQ(rows[0].bal_chg, 2'193'382);  // python3 Decimal, ROUND_HALF_UP at 1e-8
  EXPECT_EQ(rows[0].ts, 1695033476167);
  EXPECT_EQ(rows[1].inst_id, "BTC-USDT-SWAP");
  EXPECT_EQ(rows[1].type, "8");
  EXPECT_EQ(rows[1].sub_type, "173");
  EXPECT_EQ(rows[1].bal_chg, -123'457);  // half away from zero at the ninth digit
  EXPECT_EQ(rows[1].ts, 1695033600000);
}

// Unlike a fill's fee, balChg is required. Absent or non-string gives "no balChg", while a string
// that cannot be converted gives "bad balChg"; exponent form such as 1e-3 is among those.
TEST(OkxReplayPagesTest, BillMembers) {
  struct Case {
    const char* name;
    const char* row;
    const char* error;
    int64_t bal_chg;
  };
  // Rounding is on the ninth digit: 0.000000005 is 0.5 units and becomes 1, while -0.0000000049 is
  // -0.49 units and becomes 0. The range case is just past the limit: 92233720368.55 is
  // 9223372036855000000 units, against an int64 maximum of 9223372036854775807.
  const Case cases[] = {
      {"other members not strings", R"({"billId":"7","instId":1,"ccy":null,"balChg":"1","ts":"2"})",
       "", 100'000'000},
      {"exactly at half rounds away", R"({"billId":"7","balChg":"0.000000005","ts":"2"})", "", 1},
      {"below half rounds toward zero", R"({"billId":"7","balChg":"-0.0000000049","ts":"2"})", "",
       0},
      {"balChg a JSON number", R"({"billId":"7","balChg":-0.5,"ts":"2"})",
       "bills: no balChg for bill 7", 0},
      {"no balChg", R"({"billId":"7","ts":"2"})", "bills: no balChg for bill 7", 0},
      {"balChg empty", R"({"billId":"7","balChg":"","ts":"2"})", "bills: bad balChg for bill 7", 0},
      {"balChg not a decimal", R"({"billId":"7","balChg":"1e-3","ts":"2"})",
       "bills: bad balChg for bill 7", 0},
      {"balChg out of range", R"({"billId":"7","balChg":"92233720368.55","ts":"2"})",
       "bills: bad balChg for bill 7", 0},
      {"ts a JSON number", R"({"billId":"7","balChg":"1","ts":2})", "bills: bad ts for bill 7", 0},
      {"no ts", R"({"billId":"7","balChg":"1"})", "bills: bad ts for bill 7", 0},
      {"billId empty", R"({"billId":"","balChg":"1","ts":"2"})", "bills: entry without billId", 0},
      {"billId a JSON number", R"({"billId":7,"balChg":"1","ts":"2"})",
       "bills: entry without billId", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BillRecord> rows;
    EXPECT_EQ(parse_bills_page(replay_page(c.row), rows), c.error);
    if (*c.error != '\0') continue;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].bal_chg, c.bal_chg);
    // Holds both when instId and ccy are absent and when they have the wrong JSON type, as in the
    // first case.
    EXPECT_EQ(rows[0].inst_id, "");
    EXPECT_EQ(rows[0].ccy, "");
    EXPECT_EQ(rows[0].ts, 2);
  }
}

// Parsing stops at the first bad row: bill 4 is valid but is never added. A caller must therefore
// check the returned string before using the rows, because a non-empty vector does not mean the
// page was good.
TEST(OkxReplayPagesTest, BadThirdBillFailsThePage) {
  std::vector<BillRecord> rows;
  const std::string body =
      replay_page(R"({"billId":"1","balChg":"1","ts":"1"},{"billId":"2","balChg":"2","ts":"2"},)"
                  R"({"billId":"3","balChg":"3","ts":"x"},{"billId":"4","balChg":"4","ts":"4"})");
  EXPECT_EQ(parse_bills_page(body, rows), "bills: bad ts for bill 3");
  // The rows before it are left for the caller to drop.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].bill_id, "2");
  // data must be an array; an object is reported as if it were missing.
  EXPECT_EQ(parse_bills_page(R"({"code":"0","msg":"","data":{}})", rows), "bills: missing data");
}

}  // namespace
}  // namespace quovix::venues::okx
