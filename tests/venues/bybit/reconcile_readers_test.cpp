#include "venues/bybit/reconcile_readers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <simdjson.h>

namespace quovix::venues::bybit {
namespace {

namespace dom = simdjson::dom;

// A linear page as the venue sends it: one order of this system, one placed elsewhere.
const std::string kLinearPage =
    R"({"retCode":0,"retMsg":"OK","result":{"nextPageCursor":)"
    R"("page_args%3Dfd4300ae-7847-404e-b947-b46980a4d140%26symbol%3D6%26","category":"linear",)"
    R"("list":[{"orderId":"fd4300ae-7847-404e-b947-b46980a4d140","orderLinkId":"qv00000000002a",)"
    R"("blockTradeId":"","symbol":"BTCUSDT","price":"42000.50","qty":"0.010","side":"Sell",)"
    R"("isLeverage":"","positionIdx":0,"orderStatus":"PartiallyFilled","avgPrice":"42000.5",)"
    R"("leavesQty":"0.006","cumExecQty":"0.004","cumExecValue":"168.002","timeInForce":"PostOnly",)"
    R"("orderType":"Limit","createdTime":"1684738540559","updatedTime":"1684738540561"},)"
    R"({"symbol":"ETHUSDT","orderStatus":"New","side":"Buy","qty":"1","price":"2200",)"
    R"("orderId":"1321003749386327552","orderLinkId":"","cumExecQty":"0"}]},)"
    R"("retExtInfo":{},"time":1684765770483})";

TEST(BybitOpenOrdersTest, ReadsAPageAndItsCursor) {
  dom::parser parser;
  std::vector<OpenOrderRecord> rows;
  std::string cursor;
  const PageVerdict v = read_open_orders_page(parser, kLinearPage, rows, cursor);
  ASSERT_TRUE(v.ok()) << v.text;
  EXPECT_EQ(v.text, "");
  EXPECT_EQ(cursor, "page_args%3Dfd4300ae-7847-404e-b947-b46980a4d140%26symbol%3D6%26");
  ASSERT_EQ(rows.size(), 2u);
  const OpenOrderRecord& a = rows[0];
  EXPECT_EQ(a.symbol, "BTCUSDT");
  EXPECT_EQ(a.order_id, "fd4300ae-7847-404e-b947-b46980a4d140");
  EXPECT_EQ(a.order_link_id, "qv00000000002a");
  EXPECT_EQ(a.price, "42000.50");
  EXPECT_EQ(a.qty, "0.010");
  EXPECT_EQ(a.cum_exec_qty, "0.004");
  EXPECT_EQ(a.side, "Sell");
  EXPECT_EQ(a.status, "PartiallyFilled");
  // Members come in any order.
  const OpenOrderRecord& b = rows[1];
  EXPECT_EQ(b.symbol, "ETHUSDT");
  EXPECT_EQ(b.order_id, "1321003749386327552");
  EXPECT_EQ(b.order_link_id, "");
  EXPECT_EQ(b.price, "2200");
  EXPECT_EQ(b.qty, "1");
  EXPECT_EQ(b.side, "Buy");
  EXPECT_EQ(b.status, "New");
}

TEST(BybitOpenOrdersTest, OptionalFieldsAndTheLastPage) {
  dom::parser parser;
  std::vector<OpenOrderRecord> rows;
  std::string cursor = "stale";
  // A foreign order without orderLinkId or cumExecQty is still a row; an empty
  // nextPageCursor, and one that is no string, end the pages.
  for (const char* next : {R"("nextPageCursor":"",)", R"("nextPageCursor":7,)", ""}) {
    SCOPED_TRACE(next);
    const std::string body =
        std::string(R"({"retCode":0,"result":{)") + next +
        R"("list":[{"orderId":"9","symbol":"BTCUSDT","price":"1","qty":"2","side":"Buy",)"
        R"("orderStatus":"New","orderLinkId":5}]}})";
    const PageVerdict v = read_open_orders_page(parser, body, rows, cursor);
    ASSERT_TRUE(v.ok()) << v.text;
    EXPECT_EQ(cursor, "");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].order_link_id, "");
    EXPECT_EQ(rows[0].cum_exec_qty, "");
  }
  const PageVerdict empty =
      read_open_orders_page(parser, R"({"retCode":0,"result":{"list":[]}})", rows, cursor);
  EXPECT_TRUE(empty.ok());
  EXPECT_TRUE(rows.empty());
}

// Every refusal hands nothing over, even when entries before the bad one read.
TEST(BybitOpenOrdersTest, RefusedPagesHandOverNothing) {
  const std::string good =
      R"({"orderId":"1","symbol":"BTCUSDT","price":"1","qty":"1","side":"Buy","orderStatus":"New"})";
  struct Case {
    const char* name;
    std::string body;
    PageRefusal refusal;
    const char* text;
  };
  const Case cases[] = {
      {"HTML 502", "<html><head><title>502 Bad Gateway</title></head><body></body></html>",
       PageRefusal::Malformed, "order/realtime: invalid JSON"},
      {"empty body", "", PageRefusal::Malformed, "order/realtime: invalid JSON"},
      {"root array", "[1,2]", PageRefusal::Malformed, "order/realtime: missing retCode"},
      {"no retCode", R"({"retMsg":"OK","result":{"list":[]}})", PageRefusal::RetCode,
       "order/realtime: missing retCode"},
      {"string retCode", R"({"retCode":"0","result":{"list":[]}})", PageRefusal::RetCode,
       "order/realtime: missing retCode"},
      {"refused", R"({"retCode":10002,"retMsg":"invalid request, please check your server timestamp","result":{}})",
       PageRefusal::RetCode,
       "order/realtime: retCode 10002 invalid request, please check your server timestamp"},
      {"no result", R"({"retCode":0,"retMsg":"OK"})", PageRefusal::Malformed,
       "order/realtime: missing result"},
      {"no list", R"({"retCode":0,"result":{"nextPageCursor":"x"}})", PageRefusal::Malformed,
       "order/realtime: missing result.list"},
      {"list object", R"({"retCode":0,"result":{"list":{}}})", PageRefusal::Malformed,
       "order/realtime: missing result.list"},
      {"entry not object", R"({"retCode":0,"result":{"list":[)" + good + R"(,"x"]}})",
       PageRefusal::Malformed, "order/realtime: entry 1 is not an object"},
      {"numeric price",
       R"({"retCode":0,"result":{"nextPageCursor":"c","list":[)" + good +
           R"(,{"orderId":"2","symbol":"BTCUSDT","price":42000.5,"qty":"1","side":"Buy","orderStatus":"New"}]}})",
       PageRefusal::Malformed, "order/realtime: entry 1 without a string price"},
      {"no orderId", R"({"retCode":0,"result":{"list":[{"symbol":"BTCUSDT","price":"1","qty":"1","side":"Buy","orderStatus":"New"}]}})",
       PageRefusal::Malformed, "order/realtime: entry 0 without a string orderId"},
      {"null status", R"({"retCode":0,"result":{"list":[{"orderId":"1","symbol":"BTCUSDT","price":"1","qty":"1","side":"Buy","orderStatus":null}]}})",
       PageRefusal::Malformed, "order/realtime: entry 0 without a string orderStatus"},
  };
  dom::parser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OpenOrderRecord> rows(3);
    std::string cursor = "old";
    const PageVerdict v = read_open_orders_page(parser, c.body, rows, cursor);
    EXPECT_EQ(v.refusal, c.refusal);
    EXPECT_EQ(v.text, c.text);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(cursor, "");
  }
  EXPECT_EQ(page_refusal_reason(PageRefusal::RetCode), "retCode != 0");
  EXPECT_EQ(page_refusal_reason(PageRefusal::Malformed), "malformed");
}

TEST(BybitOpenOrdersTest, RecordReader) {
  dom::parser parser;
  dom::element e;
  OpenOrderRecord r;
  ASSERT_EQ(parser.parse(std::string(R"({"orderId":"1","symbol":"S","price":"1","qty":"2",)"
                                     R"("side":"Buy","orderStatus":"New","cumExecQty":"0.5"})"))
                .get(e),
            simdjson::SUCCESS);
  ASSERT_TRUE(read_open_order(e, r));
  EXPECT_EQ(r.cum_exec_qty, "0.5");
  ASSERT_EQ(parser.parse(std::string(R"({"orderId":"1","symbol":"S","price":"1","side":"Buy",)"
                                     R"("orderStatus":"New"})"))
                .get(e),
            simdjson::SUCCESS);
  EXPECT_FALSE(read_open_order(e, r));
  ASSERT_EQ(parser.parse(std::string("[]")).get(e), simdjson::SUCCESS);
  EXPECT_FALSE(read_open_order(e, r));
}

TEST(BybitOpenOrdersTest, Queries) {
  struct Case {
    BybitCategory category;
    const char* coin;
    const char* cursor;
    const char* query;
  };
  const Case cases[] = {
      {BybitCategory::Spot, "", "", "category=spot&limit=50"},
      {BybitCategory::Spot, "", "page_args%3D1%26", "category=spot&limit=50&cursor=page_args%3D1%26"},
      {BybitCategory::Linear, "USDT", "", "category=linear&settleCoin=USDT&limit=50"},
      {BybitCategory::Linear, "USDC", "a%3Ab", "category=linear&settleCoin=USDC&limit=50&cursor=a%3Ab"},
      // Nothing is sent for a linear venue without its settle coin.
      {BybitCategory::Linear, "", "", ""},
      {BybitCategory::Linear, "", "abc", ""},
      // A cursor byte that would split the query or end the request line goes encoded.
      {BybitCategory::Spot, "", "x&category=linear y\r\n", "category=spot&limit=50&cursor=x%26category%3Dlinear%20y%0D%0A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(open_orders_query(c.category, c.coin, c.cursor), c.query);
  }
}

}  // namespace
}  // namespace quovix::venues::bybit
