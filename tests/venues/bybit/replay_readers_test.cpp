#include "venues/bybit/replay_readers.hpp"

#include <gtest/gtest.h>

#include <string>

#include <simdjson.h>

#include "quovix/core/instrument_index.hpp"

namespace quovix::venues::bybit {
namespace {

namespace dom = simdjson::dom;

constexpr uint8_t kVenue = 3;

class BybitExecutionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(symbols.insert(kVenue, 7, "BTCUSDT"), InstrumentIndex::InsertResult::Ok);
    // The same symbol on another venue is not this venue's.
    ASSERT_EQ(symbols.insert(1, 9, "ETHUSDT"), InstrumentIndex::InsertResult::Ok);
  }
  PageVerdict read(const std::string& body, BybitCategory category = BybitCategory::Linear) {
    return read_executions_page(parser, body, symbols, kVenue, category, page);
  }
  static std::string page_of(const std::string& entries, const std::string& cursor = "") {
    return R"({"retCode":0,"retMsg":"OK","result":{"nextPageCursor":")" + cursor +
           R"(","category":"linear","list":[)" + entries + R"(]},"retExtInfo":{},"time":1672283754510})";
  }

  InstrumentIndex symbols;
  dom::parser parser;
  ExecPage page;
};

// A trade of this system's order and a funding payment, as the venue sends them.
const std::string kTrade =
    R"({"symbol":"BTCUSDT","orderType":"Limit","underlyingPrice":"","orderLinkId":"qv00000000002a",)"
    R"("side":"Sell","indexPrice":"","orderId":"8c065341-7b52-4ca9-ac2c-37e31ac55c94",)"
    R"("stopOrderType":"UNKNOWN","leavesQty":"0","execTime":"1672221263862","feeCurrency":"USDT",)"
    R"("isMaker":true,"execFee":"-0.0042","feeRate":"-0.0001","execId":"e0cbe81d-0f18-5866-9415-cf319b5dab3b",)"
    R"("tradeIv":"","blockTradeId":"","markPrice":"42001.1","execPrice":"42000.5","markIv":"",)"
    R"("orderQty":"0.1","orderPrice":"42000.5","execValue":"42.0005","execType":"Trade","execQty":"0.001",)"
    R"("closedSize":"","seq":4688002127})";
const std::string kFunding =
    R"({"symbol":"BTCUSDT","orderLinkId":"","orderId":"","side":"","execTime":"1672214400000",)"
    R"("feeCurrency":"USDT","isMaker":false,"execFee":"0.0125","feeRate":"0.0001",)"
    R"("execId":"0b1fa4e2-3d6c-4a5b-8f00-1c2d3e4f5a6b","execPrice":"","execType":"Funding","execQty":""})";

TEST_F(BybitExecutionsTest, ReadsTradeAndFundingRows) {
  const PageVerdict v = read(page_of(kTrade + "," + kFunding, "132766%3A2%2C132766%3A2"));
  ASSERT_TRUE(v.ok()) << v.text;
  EXPECT_TRUE(page.more);
  EXPECT_EQ(page.cursor, "132766%3A2%2C132766%3A2");
  EXPECT_EQ(page.repeats, 0u);
  ASSERT_EQ(page.rows.size(), 2u);

  const ExecPageRow& t = page.rows[0];
  EXPECT_EQ(t.time, 1672221263862);
  EXPECT_EQ(t.id, 0);
  EXPECT_EQ(t.key, "e0cbe81d-0f18-5866-9415-cf319b5dab3b");
  EXPECT_EQ(t.row.instrument, 7);
  EXPECT_EQ(t.row.exec_id, "e0cbe81d-0f18-5866-9415-cf319b5dab3b");
  EXPECT_EQ(t.row.order_id, "8c065341-7b52-4ca9-ac2c-37e31ac55c94");
  EXPECT_EQ(t.row.order_link_id, "qv00000000002a");
  EXPECT_EQ(t.row.exec_price, "42000.5");
  EXPECT_EQ(t.row.exec_qty, "0.001");
  EXPECT_EQ(t.row.exec_fee, "-0.0042");
  EXPECT_EQ(t.row.fee_currency, "USDT");
  EXPECT_EQ(t.row.fee_rate, "-0.0001");
  EXPECT_EQ(t.row.exec_time_ms, 1672221263862);
  EXPECT_EQ(t.row.sell, 1);
  EXPECT_EQ(t.row.maker, 1);
  EXPECT_EQ(t.row.trade, 1);
  EXPECT_EQ(t.row.funding, 0);

  const ExecPageRow& f = page.rows[1];
  EXPECT_EQ(f.key, "funding:0b1fa4e2-3d6c-4a5b-8f00-1c2d3e4f5a6b");
  EXPECT_EQ(f.row.exec_id, "0b1fa4e2-3d6c-4a5b-8f00-1c2d3e4f5a6b");
  EXPECT_EQ(f.row.exec_fee, "0.0125");
  EXPECT_EQ(f.time, 1672214400000);
  EXPECT_EQ(f.row.funding, 1);
  EXPECT_EQ(f.row.trade, 0);
  EXPECT_EQ(f.row.sell, 0);
  EXPECT_EQ(f.row.maker, 0);
}

// Executions the venue makes for the account move the position as trades do: fill rows.
// The execType values of https://bybit-exchange.github.io/docs/v5/enum#exectype.
TEST_F(BybitExecutionsTest, EveryPositionChangingExecTypeIsAFillRow) {
  const struct {
    const char* type;
    uint8_t trade;
  } cases[] = {{"Trade", 1},      {"AdlTrade", 1},     {"BustTrade", 1}, {"Delivery", 1},
               {"BlockTrade", 1}, {"MovePosition", 1}, {"Settle", 0},    {"adltrade", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::string row = kTrade;
    const std::string trade = R"("execType":"Trade")";
    row.replace(row.find(trade), trade.size(), std::string(R"("execType":")") + c.type + "\"");
    ASSERT_TRUE(read(page_of(row)).ok());
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0].row.trade, c.trade);
    EXPECT_EQ(page.rows[0].row.funding, 0);
    EXPECT_EQ(page.rows[0].key, "e0cbe81d-0f18-5866-9415-cf319b5dab3b");
  }
}

// A spot venue has no funding: the row keeps its plain identity and is no funding row.
TEST_F(BybitExecutionsTest, FundingOnSpotIsAPlainRow) {
  ASSERT_TRUE(read(page_of(kFunding), BybitCategory::Spot).ok());
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0].key, "0b1fa4e2-3d6c-4a5b-8f00-1c2d3e4f5a6b");
  EXPECT_EQ(page.rows[0].row.funding, 0);
  EXPECT_EQ(page.rows[0].row.trade, 0);
  EXPECT_FALSE(page.more);
  EXPECT_EQ(page.cursor, "");
}

// Optional members, absent or of another type, read as empty; the funding row needs none of
// the order's; a symbol the venue does not trade is kept at instrument -1.
TEST_F(BybitExecutionsTest, OptionalMembers) {
  const std::string bare_funding =
      R"({"symbol":"ETHUSDT","execId":"f1","execType":"Funding","execTime":"5","execFee":1})";
  const std::string bare_trade =
      R"({"symbol":"BTCUSDT","execId":"t1","execType":"Trade","execTime":"6","orderId":"o",)"
      R"("side":"Buy","execPrice":"1","execQty":"2","isMaker":"true","orderLinkId":null})";
  ASSERT_TRUE(read(R"({"retCode":0,"result":{"list":[)" + bare_funding + "," + bare_trade + "]}}").ok());
  ASSERT_EQ(page.rows.size(), 2u);
  const ExecRow& f = page.rows[0].row;
  EXPECT_EQ(f.instrument, -1);
  EXPECT_EQ(page.rows[0].key, "funding:f1");
  EXPECT_EQ(f.order_id, "");
  EXPECT_EQ(f.exec_price, "");
  EXPECT_EQ(f.exec_fee, "");
  const ExecRow& t = page.rows[1].row;
  EXPECT_EQ(t.instrument, 7);
  EXPECT_EQ(t.maker, 0);  // the string "true" is no boolean
  EXPECT_EQ(t.order_link_id, "");
  EXPECT_EQ(t.sell, 0);
  EXPECT_FALSE(page.more);  // no nextPageCursor at all
}

// Every refusal leaves the page empty, even when entries before the bad one read.
TEST_F(BybitExecutionsTest, RefusedPagesHandOverNothing) {
  const auto trade_without = [](const std::string& key) {
    std::string e = R"({"symbol":"BTCUSDT","execId":"x1","execType":"Trade","orderId":"o","side":"Buy",)"
                    R"("execPrice":"1","execQty":"1","execTime":"1"})";
    const std::size_t at = e.find("\"" + key + "\"");
    const std::size_t end = e.find(',', at);
    e.erase(at, (end == std::string::npos ? e.size() - 1 : end + 1) - at);
    if (e[e.size() - 2] == ',') e.erase(e.size() - 2, 1);
    return e;
  };
  struct Case {
    const char* name;
    std::string body;
    PageRefusal refusal;
    std::string text;
  };
  const Case cases[] = {
      {"HTML 502", "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n</html>\r\n",
       PageRefusal::Malformed, "execution/list: invalid JSON"},
      {"root string", R"("retCode")", PageRefusal::Malformed, "execution/list: missing retCode"},
      {"no retCode", R"({"result":{"list":[]}})", PageRefusal::RetCode, "execution/list: missing retCode"},
      {"string retCode", R"({"retCode":"0","result":{"list":[]}})", PageRefusal::RetCode,
       "execution/list: missing retCode"},
      {"refused", R"({"retCode":10001,"retMsg":"params error","result":{}})", PageRefusal::RetCode,
       "execution/list: retCode 10001 params error"},
      {"no result", R"({"retCode":0})", PageRefusal::Malformed, "execution/list: missing result"},
      {"list not array", R"({"retCode":0,"result":{"list":"[]"}})", PageRefusal::Malformed,
       "execution/list: missing result.list"},
      {"entry not object", page_of(kTrade + ",null"), PageRefusal::Malformed,
       "execution/list: entry 1 is not an object"},
      {"trade without execPrice", page_of(kTrade + "," + trade_without("execPrice")),
       PageRefusal::Malformed, "execution/list: entry 1 without a string execPrice"},
      {"trade without orderId", page_of(trade_without("orderId")), PageRefusal::Malformed,
       "execution/list: entry 0 without a string orderId"},
      {"trade without side", page_of(trade_without("side")), PageRefusal::Malformed,
       "execution/list: entry 0 without a string side"},
      {"trade without execQty", page_of(trade_without("execQty")), PageRefusal::Malformed,
       "execution/list: entry 0 without a string execQty"},
      {"no symbol", page_of(trade_without("symbol")), PageRefusal::Malformed,
       "execution/list: entry 0 without a string symbol"},
      {"no execType", page_of(trade_without("execType")), PageRefusal::Malformed,
       "execution/list: entry 0 without a string execType"},
      {"no execTime", page_of(trade_without("execTime")), PageRefusal::Malformed,
       "execution/list: entry 0 without a string execTime"},
      {"empty execId", page_of(R"({"symbol":"BTCUSDT","execId":"","execType":"Funding","execTime":"1"})"),
       PageRefusal::Malformed, "execution/list: entry 0 without a string execId"},
      {"numeric execTime",
       page_of(R"({"symbol":"BTCUSDT","execId":"f","execType":"Funding","execTime":1672214400000})"),
       PageRefusal::Malformed, "execution/list: entry 0 without a string execTime"},
      {"fractional execTime",
       page_of(R"({"symbol":"BTCUSDT","execId":"f","execType":"Funding","execTime":"1.5"})"),
       PageRefusal::Malformed, "execution/list: entry 0 has an unreadable execTime"},
      {"numeric price",
       page_of(R"({"symbol":"BTCUSDT","execId":"x","execType":"Trade","orderId":"o","side":"Buy",)"
               R"("execPrice":42000.5,"execQty":"1","execTime":"1"})"),
       PageRefusal::Malformed, "execution/list: entry 0 without a string execPrice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page.rows.resize(2);
    page.more = true;
    page.cursor = "old";
    page.repeats = 4;
    const PageVerdict v = read(c.body);
    EXPECT_EQ(v.refusal, c.refusal);
    EXPECT_EQ(v.text, c.text);
    EXPECT_TRUE(page.rows.empty());
    EXPECT_FALSE(page.more);
    EXPECT_EQ(page.cursor, "");
    EXPECT_EQ(page.repeats, 0u);
  }
}

// One execId twice in a page: an exact repeat is booked once and counted; two different
// executions under one identity refuse the page.
TEST_F(BybitExecutionsTest, OneExecIdTwice) {
  const std::string other = R"({"symbol":"BTCUSDT","execId":"b","execType":"Trade","orderId":"o",)"
                            R"("side":"Buy","execPrice":"1","execQty":"1","execTime":"2"})";
  ASSERT_TRUE(read(page_of(kTrade + "," + other + "," + kTrade + "," + kTrade, "next")).ok());
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.repeats, 2u);
  EXPECT_EQ(page.rows[0].key, "e0cbe81d-0f18-5866-9415-cf319b5dab3b");
  EXPECT_EQ(page.rows[1].key, "b");
  EXPECT_TRUE(page.more);

  std::string changed = kTrade;
  changed.replace(changed.find(R"("execQty":"0.001")"), 17, R"("execQty":"0.002")");
  const PageVerdict v = read(page_of(kTrade + "," + other + "," + changed, "next"));
  EXPECT_EQ(v.refusal, PageRefusal::Malformed);
  EXPECT_EQ(v.text, "execution/list: e0cbe81d-0f18-5866-9415-cf319b5dab3b twice with different fields");
  EXPECT_TRUE(page.rows.empty());
  EXPECT_FALSE(page.more);

  // A trade and a funding payment may share an execId: their identities differ.
  const std::string trade_f = R"({"symbol":"BTCUSDT","execId":"same","execType":"Trade","orderId":"o",)"
                              R"("side":"Buy","execPrice":"1","execQty":"1","execTime":"2"})";
  const std::string funding_f = R"({"symbol":"BTCUSDT","execId":"same","execType":"Funding","execTime":"2"})";
  ASSERT_TRUE(read(page_of(trade_f + "," + funding_f)).ok());
  EXPECT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.repeats, 0u);
}

TEST(BybitExecutionsQueryTest, Queries) {
  struct Case {
    BybitCategory category;
    int64_t start;
    int64_t end;
    const char* cursor;
    const char* query;
  };
  const Case cases[] = {
      {BybitCategory::Linear, 1700000000000, 1700604800000, "",
       "category=linear&startTime=1700000000000&endTime=1700604800000&limit=100"},
      {BybitCategory::Spot, 1700000000000, 0, "", "category=spot&startTime=1700000000000&limit=100"},
      {BybitCategory::Linear, 1700000000000, 1700604800000, "132766%3A2%2C132766%3A2",
       "category=linear&startTime=1700000000000&endTime=1700604800000&limit=100"
       "&cursor=132766%3A2%2C132766%3A2"},
      {BybitCategory::Linear, 5, -1, "a b", "category=linear&startTime=5&limit=100&cursor=a%20b"},
      // No window start: nothing is sent.
      {BybitCategory::Linear, 0, 1700604800000, "", ""},
      {BybitCategory::Spot, -5, 0, "c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(executions_query(c.category, c.start, c.end, c.cursor), c.query);
  }
}

TEST(BybitExecutionRecordTest, Reader) {
  dom::parser parser;
  dom::element e;
  ASSERT_EQ(parser.parse(std::string(R"({"symbol":"S","execId":"i","execType":"Funding",)"
                                     R"("execTime":"-12","isMaker":true,"feeRate":"0.1"})"))
                .get(e),
            simdjson::SUCCESS);
  ExecutionRecord r;
  ASSERT_TRUE(read_execution_record(e, r));
  EXPECT_EQ(r.exec_time_ms, -12);
  EXPECT_TRUE(r.is_maker);
  EXPECT_EQ(r.fee_rate, "0.1");
  // "funding" is not "Funding": the order's fields are required.
  ASSERT_EQ(parser.parse(std::string(R"({"symbol":"S","execId":"i","execType":"funding","execTime":"1"})"))
                .get(e),
            simdjson::SUCCESS);
  ExecutionRecord r2;
  EXPECT_FALSE(read_execution_record(e, r2));
}

}  // namespace
}  // namespace quovix::venues::bybit
