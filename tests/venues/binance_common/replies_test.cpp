#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "venues/binance_common/list_replies.hpp"
#include "venues/binance_common/small_replies.hpp"
#include "venues/stream_fixtures.hpp"

namespace quovix::venues::binance {
namespace {

using venues::test::Padded;

const char* kOrder =
    R"({"symbol":"BTCUSDT","orderId":11,"clientOrderId":"qv000000000001","price":"100.5","origQty":"2","executedQty":"0.5","status":"PARTIALLY_FILLED","timeInForce":"GTC","type":"LIMIT","side":"SELL","extra":[1,{"x":2}]})";
const char* kTradeSpot =
    R"({"symbol":"BTCUSDT","id":7,"orderId":11,"price":"100","qty":"0.1","commission":"0.01","commissionAsset":"USDT","time":1700000000000,"isBuyer":true,"isMaker":true})";

struct Rows {
  std::vector<std::string> symbols;
  std::vector<std::string> tifs;
  std::vector<MyTradeRecord> trades;  // views valid only in the callback: scalars read
  std::vector<std::string> commissions;
};

class ListRepliesTest : public ::testing::Test {
 protected:
  uint8_t orders(const std::string& text, bool array_form, Rows& rows) {
    const Padded f(text);
    return parse_open_orders(*parser, f.len, f.data(), array_form, [&](const OpenOrderRecord& r) {
      rows.symbols.emplace_back(r.symbol);
      rows.tifs.emplace_back(r.time_in_force);
      last_order = r.order_id;
      last_side = std::string(r.side);
      last_type = std::string(r.type);
      last_exec = std::string(r.executed_qty);
    });
  }
  uint8_t trades(const std::string& text, bool futures, Rows& rows) {
    const Padded f(text);
    return parse_my_trades(*parser, f.len, f.data(), futures, [&](const MyTradeRecord& r) {
      rows.trades.push_back(r);
      rows.commissions.emplace_back(std::string(r.commission) + "/" +
                                    std::string(r.commission_asset));
    });
  }
  std::unique_ptr<simdjson::ondemand::parser> parser =
      std::make_unique<simdjson::ondemand::parser>();
  int64_t last_order = 0;
  std::string last_side, last_type, last_exec;
};

std::string without(std::string row, const std::string& key) {
  const std::size_t at = row.find("\"" + key + "\":");
  const std::size_t end = row.find_first_of(",}", row.find(':', at) + 1);
  const std::size_t from = row[at - 1] == ',' ? at - 1 : at;
  const std::size_t to = row[at - 1] == ',' ? end : end + 1;
  row.erase(from, to - from);
  return row;
}

TEST_F(ListRepliesTest, OpenOrdersArrayAndResultForms) {
  Rows a;
  ASSERT_EQ(orders(std::string("[") + kOrder + "," + without(kOrder, "timeInForce") + "]", true, a),
            0);
  EXPECT_EQ(a.symbols, (std::vector<std::string>{"BTCUSDT", "BTCUSDT"}));
  EXPECT_EQ(a.tifs, (std::vector<std::string>{"GTC", ""}));
  EXPECT_EQ(last_order, 11);
  EXPECT_EQ(last_side, "SELL");
  EXPECT_EQ(last_type, "LIMIT");
  EXPECT_EQ(last_exec, "0.5");

  Rows b;
  const std::string reply = std::string(R"({"id":"oo","status":200,"result":[)") + kOrder +
                            R"(],"rateLimits":[}})";  // what follows "result" is not read
  EXPECT_EQ(orders(reply, false, b), 0);
  EXPECT_EQ(b.symbols.size(), 1u);
  Rows c;
  EXPECT_EQ(orders(R"({"id":"oo","status":200,"result":[]})", false, c), 0);
  EXPECT_EQ(orders("[]", true, c), 0);
  EXPECT_TRUE(c.symbols.empty());
}

constexpr std::size_t kAnyCount = 99;

TEST_F(ListRepliesTest, OpenOrderFailures) {
  const std::string ok = kOrder;
  struct Case {
    const char* name;
    std::string text;
    bool array_form;
    std::size_t delivered;
  };
  const Case cases[] = {
      {"no type", "[" + without(ok, "type") + "]", true, 0},
      {"orderId quoted",
       "[" + ok.substr(0, ok.find("11")) + "\"11\"" + ok.substr(ok.find("11") + 2) + "]", true, 0},
      {"second lacks price", "[" + ok + "," + without(ok, "price") + "," + ok + "]", true, 1},
      {"element not an object", "[" + ok + ",5]", true, 1},
      {"structural error between rows", "[" + ok + " " + ok + "]", true, 1},
      {"object root", ok, true, 0},
      {"array with result form", "[" + ok + "]", false, 0},
      {"no result", R"({"id":"oo","status":200})", false, 0},
      {"empty object", "{}", false, 0},
      {"result not an array", R"({"result":{}})", false, 0},
      {"not JSON", "[{", true, 0},
      // Whether the parser's first pass already refuses these depends on its kernel.
      {"trailing bracket", "[" + ok + "]]", true, kAnyCount},
      {"comma before a close", "[" + ok.substr(0, ok.size() - 1) + ",}]", true, kAnyCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows r;
    EXPECT_EQ(orders(c.text, c.array_form, r), 2);
    if (c.delivered != kAnyCount) {
      EXPECT_EQ(r.symbols.size(), c.delivered);
    }
  }
}

TEST_F(ListRepliesTest, TradesSpotAndFuturesKeys) {
  const std::string spot = kTradeSpot;
  std::string futures = spot;
  futures.replace(futures.find("isBuyer"), 7, "buyer");
  futures.replace(futures.find("isMaker"), 7, "maker");
  struct Case {
    const char* name;
    std::string row;
    bool futures;
    uint8_t rc;
    bool maker;
    std::string commission;
  };
  const Case cases[] = {
      {"spot", spot, false, 0, true, "0.01/USDT"},
      {"futures", futures, true, 0, true, "0.01/USDT"},
      {"futures row read as spot", futures, false, 2, false, ""},
      {"no isMaker", without(spot, "isMaker"), false, 0, false, "0.01/USDT"},
      {"isMaker a string", spot.substr(0, spot.rfind("true")) + "\"true\"}", false, 0, false,
       "0.01/USDT"},
      {"no isBuyer", without(spot, "isBuyer"), false, 2, false, ""},
      {"no commission", without(without(spot, "commission"), "commissionAsset"), false, 0, true,
       "/"},
      {"time quoted",
       spot.substr(0, spot.find("1700000000000")) + "\"1\"" + spot.substr(spot.find(",\"isBuyer")),
       false, 2, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows r;
    EXPECT_EQ(trades("[" + c.row + "]", c.futures, r), c.rc);
    if (c.rc != 0) {
      EXPECT_TRUE(r.trades.empty());
      continue;
    }
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].id, 7);
    EXPECT_EQ(r.trades[0].order_id, 11);
    EXPECT_EQ(r.trades[0].time, 1700000000000);
    EXPECT_TRUE(r.trades[0].is_buyer);
    EXPECT_EQ(r.trades[0].is_maker, c.maker);
    EXPECT_EQ(r.commissions[0], c.commission);
  }
  Rows two;
  EXPECT_EQ(trades("[" + spot + "," + spot + "," + without(spot, "qty") + "]", false, two), 2);
  EXPECT_EQ(two.trades.size(), 2u);        // delivered before the failure
  EXPECT_EQ(trades(spot, false, two), 2);  // not an array
  EXPECT_EQ(trades("[" + spot + "] x", false, two), 2);
  EXPECT_EQ(trades("[" + spot + "] x", false, two), 2);
}

TEST(SmallRepliesTest, ListenKeyAndServerTime) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case keys[] = {{R"({"listenKey":"abc"})", ""},
                       {R"({"listenKey":5})", "listenKey: missing field"},
                       {R"({"listenKey":""})", "listenKey: missing field"},
                       {R"(["listenKey"])", "listenKey: missing field"},
                       {"not json", "listenKey: invalid JSON"},
                       {"", "listenKey: invalid JSON"}};
  for (const Case& c : keys) {
    SCOPED_TRACE(c.body);
    std::string key = "old";
    EXPECT_EQ(parse_listen_key(c.body, key), c.error);
    EXPECT_EQ(key, *c.error == '\0' ? "abc" : "old");
  }
  const Case times[] = {{R"({"serverTime":1700000000000})", ""},
                        {R"({"serverTime":1.5})", "time: missing serverTime"},
                        {R"({"serverTime":18446744073709551615})", "time: missing serverTime"},
                        {R"({"serverTime":"1"})", "time: missing serverTime"},
                        {"{", "time: invalid JSON"}};
  for (const Case& c : times) {
    SCOPED_TRACE(c.body);
    int64_t t = -1;
    EXPECT_EQ(parse_server_time(c.body, t), c.error);
    EXPECT_EQ(t, *c.error == '\0' ? 1700000000000 : -1);
  }
}

TEST(SmallRepliesTest, ErrorBodiesAndHttpErrorText) {
  int32_t code = 9;
  std::string msg = "m";
  EXPECT_FALSE(parse_error_reply(R"({"msg":"x"})", code, msg));
  EXPECT_EQ(code, 9);
  EXPECT_EQ(msg, "m");
  EXPECT_TRUE(parse_error_reply(R"({"code":-2010})", code, msg));
  EXPECT_EQ(code, -2010);
  EXPECT_EQ(msg, "");
  EXPECT_TRUE(parse_error_reply(R"({"code":4294967297,"msg":"wide"})", code, msg));
  EXPECT_EQ(code, 1);  // low 32 bits
  EXPECT_EQ(msg, "wide");

  HttpReply html;
  html.status = 503;
  html.body = "<html>busy</html>";
  EXPECT_EQ(format_http_error(html), "HTTP 503 code 0 ");
  HttpReply coded;
  coded.status = 400;
  coded.body = R"({"code":-1102,"msg":"Mandatory parameter"})";
  EXPECT_EQ(format_http_error(coded), "HTTP 400 code -1102 Mandatory parameter");
  HttpReply transport;
  transport.error = "connect: refused";
  EXPECT_EQ(format_http_error(transport), "connect: refused");
}

TEST(SmallRepliesTest, OrderStatusIds) {
  simdjson::ondemand::parser parser;
  struct Case {
    const char* body;
    uint8_t rc;
  };
  const Case cases[] = {{R"({"status":"NEW","clientOrderId":"qv000000000002","orderId":77})", 0},
                        {R"({"orderId":77,"clientOrderId":"qv000000000002"})", 0},
                        {R"({"orderId":"77","clientOrderId":"qv000000000002"})", 2},
                        {R"({"orderId":77})", 2},
                        {R"({"orderId":77,"clientOrderId":5})", 2},
                        {"{}", 2},
                        {"[]", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Padded f(c.body);
    int64_t id = 0;
    std::string_view cid;
    EXPECT_EQ(parse_order_status(parser, f.len, f.data(), id, cid), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(id, 77);
      EXPECT_EQ(cid, "qv000000000002");
    }
  }
}

TEST(SmallRepliesTest, TransferClockIsTheWallClockInMs) {
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  const int64_t ms = transfer_clock_ms();
  timespec after{};
  ::clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_GE(ms, int64_t(before.tv_sec) * 1000 + before.tv_nsec / 1'000'000);
  EXPECT_LE(ms, int64_t(after.tv_sec) * 1000 + after.tv_nsec / 1'000'000);
}

}  // namespace
}  // namespace quovix::venues::binance
