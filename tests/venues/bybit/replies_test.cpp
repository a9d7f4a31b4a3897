#include "venues/bybit/replies.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <simdjson.h>

namespace quovix::venues::bybit {
namespace {

namespace dom = simdjson::dom;

// ---- envelopes ----

TEST(BybitRepliesTest, EnvelopeSuccessKeepsResult) {
  dom::parser parser;
  dom::element root;
  dom::element result;
  const std::string body =
      R"({"retCode":0,"retMsg":"OK","result":{"marginMode":"REGULAR_MARGIN","dcpStatus":"OFF"},)"
      R"("retExtInfo":{},"time":1697078946000})";
  ASSERT_EQ(parse_reply_envelope(parser, body, "account info", root, result), "");
  EXPECT_TRUE(root.is_object());
  std::string_view mode;
  ASSERT_EQ(result["marginMode"].get_string().get(mode), simdjson::SUCCESS);
  EXPECT_EQ(mode, "REGULAR_MARGIN");
}

TEST(BybitRepliesTest, EnvelopeTexts) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
    bool root_set;
  };
  const Case cases[] = {
      {"result null", R"({"retCode":0,"retMsg":"OK","result":null})", "", true},
      {"members in any order",
       R"({"time":1,"result":[],"retExtInfo":{},"retMsg":"OK","retCode":0})", "", true},
      {"refused", R"({"retCode":10001,"retMsg":"params error: symbol invalid","result":{}})",
       "wallet-balance: retCode 10001 params error: symbol invalid", true},
      {"refused without retMsg", R"({"retCode":10002,"result":{}})",
       "wallet-balance: retCode 10002 ", true},
      {"refused with a numeric retMsg", R"({"retCode":10002,"retMsg":7})",
       "wallet-balance: retCode 10002 ", true},
      {"negative code", R"({"retCode":-1,"retMsg":"x"})", "wallet-balance: retCode -1 x", true},
      {"code beyond 32 bits", R"({"retCode":9223372036854775807,"retMsg":"x"})",
       "wallet-balance: retCode 9223372036854775807 x", true},
      {"no result", R"({"retCode":0,"retMsg":"OK"})", "wallet-balance: missing result", true},
      {"retCode as a string", R"({"retCode":"0","retMsg":"OK","result":{}})",
       "wallet-balance: missing retCode", true},
      {"fractional retCode", R"({"retCode":0.0,"result":{}})", "wallet-balance: missing retCode",
       true},
      {"retCode with an exponent", R"({"retCode":0e0,"result":{}})",
       "wallet-balance: missing retCode", true},
      {"unsigned-only retCode", R"({"retCode":9223372036854775808,"result":{}})",
       "wallet-balance: missing retCode", true},
      {"no retCode", R"({"retMsg":"OK","result":{}})", "wallet-balance: missing retCode", true},
      {"array root", R"([{"retCode":0,"result":{}}])", "wallet-balance: missing retCode", true},
      {"empty body", "", "wallet-balance: invalid JSON", false},
      {"cut short", R"({"retCode":0,"result":{)", "wallet-balance: invalid JSON", false},
      {"trailing garbage", R"({"retCode":0,"result":{}} x)", "wallet-balance: invalid JSON",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sentinels from another document show what the call wrote.
    dom::parser sentinel_parser;
    dom::element sentinel;
    ASSERT_EQ(sentinel_parser.parse(simdjson::padded_string(std::string_view("\"s\""))).get(sentinel),
              simdjson::SUCCESS);
    dom::parser parser;
    dom::element root = sentinel;
    dom::element result = sentinel;
    EXPECT_EQ(parse_reply_envelope(parser, c.body, "wallet-balance", root, result), c.error);
    EXPECT_EQ(!root.is_string(), c.root_set);
    if (*c.error == '\0') {
      EXPECT_FALSE(result.is_string());
    } else {
      EXPECT_TRUE(result.is_string());  // left unwritten
    }
  }
  dom::parser parser;
  dom::element root;
  dom::element result;
  ASSERT_EQ(parse_reply_envelope(parser, R"({"retCode":0,"result":null})", "x", root, result), "");
  EXPECT_TRUE(result.is_null());
}

TEST(BybitRepliesTest, ReadRetCode) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"ok without result", R"({"retCode":0,"retMsg":"OK"})", true, 0, "OK"},
      {"refused", R"({"retMsg":"Too many visits!","retCode":10006,"result":{}})", true, 10006,
       "Too many visits!"},
      {"no retMsg", R"({"retCode":110001})", true, 110001, ""},
      {"numeric retMsg", R"({"retCode":1,"retMsg":2})", true, 1, ""},
      {"negative", R"({"retCode":-3})", true, -3, ""},
      {"beyond 32 bits", R"({"retCode":4294967296})", false, 77, "keep"},
      {"below 32 bits", R"({"retCode":-2147483649})", false, 77, "keep"},
      {"the 32-bit edge", R"({"retCode":2147483647})", true, 2147483647, ""},
      {"retCode as a string", R"({"retCode":"0","retMsg":"OK"})", false, 77, "keep"},
      {"fractional", R"({"retCode":1.5})", false, 77, "keep"},
      {"array", R"([{"retCode":0}])", false, 77, "keep"},
      {"empty", "", false, 77, "keep"},
      {"cut short", R"({"retCode":0,"retMsg":"O)", false, 77, "keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t code = 77;
    std::string message = "keep";
    EXPECT_EQ(read_ret_code(c.body, code, message), c.ok);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
  }
}

TEST(BybitRepliesTest, ClassifyOp) {
  struct Case {
    const char* op;
    OpKind kind;
  };
  const Case cases[] = {
      {"subscribe", OpKind::Subscribe},  {"unsubscribe", OpKind::Unsubscribe},
      {"ping", OpKind::Ping},            {"pong", OpKind::Ping},
      {"auth", OpKind::Auth},            {"", OpKind::Other},
      {"Subscribe", OpKind::Other},      {"subscribe ", OpKind::Other},
      {"subscrib", OpKind::Other},       {"order.create", OpKind::Other},
      {"PONG", OpKind::Other},           {"authx", OpKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(static_cast<int>(classify_op(c.op)), static_cast<int>(c.kind));
  }
  EXPECT_EQ(static_cast<int>(OpKind::Ping), 3);
  EXPECT_EQ(static_cast<int>(OpKind::Other), 5);
}

// ---- instruments-info ----

// One entry as the venue lists a linear perpetual.
const char kLinearEntry[] =
    R"({"symbol":"BTCUSDT","contractType":"LinearPerpetual","status":"Trading","baseCoin":"BTC",)"
    R"("quoteCoin":"USDT","launchTime":"1585526400000","deliveryTime":"0","deliveryFeeRate":"",)"
    R"("priceScale":"2","leverageFilter":{"minLeverage":"1","maxLeverage":"100.00",)"
    R"("leverageStep":"0.01"},"priceFilter":{"minPrice":"0.10","maxPrice":"1999999.80",)"
    R"("tickSize":"0.10"},"lotSizeFilter":{"maxOrderQty":"1190.000","minOrderQty":"0.001",)"
    R"("qtyStep":"0.001","postOnlyMaxOrderQty":"1190.000","maxMktOrderQty":"500.000",)"
    R"("minNotionalValue":"5"},"unifiedMarginTrade":true,"fundingInterval":480,)"
    R"("settleCoin":"USDT","copyTrading":"both","upperFundingRate":"0.00375",)"
    R"("lowerFundingRate":"-0.00375","isPreListing":false,"preListingInfo":null})";

std::string instruments_body(const std::string& entries) {
  return R"({"retCode":0,"retMsg":"OK","result":{"category":"linear","list":[)" + entries +
         R"(],"nextPageCursor":""},"retExtInfo":{},"time":1735809771618})";
}

TEST(BybitRepliesTest, InstrumentsInfoLinear) {
  std::vector<InstrumentRecord> out;
  ASSERT_EQ(parse_instruments_info(instruments_body(kLinearEntry), out), "");
  ASSERT_EQ(out.size(), 1u);
  const InstrumentRecord& r = out[0];
  EXPECT_EQ(r.symbol, "BTCUSDT");
  EXPECT_EQ(r.base_coin, "BTC");
  EXPECT_EQ(r.quote_coin, "USDT");
  EXPECT_EQ(r.status, "Trading");
  EXPECT_EQ(r.settle_coin, "USDT");
  EXPECT_EQ(r.contract_type, "LinearPerpetual");
  EXPECT_EQ(r.tick_size, 10'000'000);
  EXPECT_EQ(r.lot_size, 100'000);
  EXPECT_EQ(r.min_qty, 100'000);
  EXPECT_EQ(r.max_qty, 119'000'000'000);
  EXPECT_EQ(r.max_market_qty, 50'000'000'000);  // maxMktOrderQty, below maxOrderQty
  EXPECT_EQ(r.min_notional, 500'000'000);  // minNotionalValue stands in for minOrderAmt
  EXPECT_EQ(r.max_notional, 0);
  EXPECT_EQ(r.funding_interval_min, 480);
}

TEST(BybitRepliesTest, InstrumentsInfoSpot) {
  const std::string body =
      R"({"retCode":0,"retMsg":"OK","result":{"category":"spot","list":[{"symbol":"BTCUSDT",)"
      R"("baseCoin":"BTC","quoteCoin":"USDT","innovation":"0","status":"Trading",)"
      R"("marginTrading":"utaOnly","lotSizeFilter":{"basePrecision":"0.000001",)"
      R"("quotePrecision":"0.00000001","minOrderQty":"0.000048","maxOrderQty":"71.73956243",)"
      R"("minOrderAmt":"1","maxOrderAmt":"2000000","qtyStep":"0.1"},"priceFilter":)"
      R"({"tickSize":"0.01"},"riskParameters":{"priceLimitRatioX":"0.005"}}]},)"
      R"("retExtInfo":{},"time":1735810114435})";
  std::vector<InstrumentRecord> out;
  ASSERT_EQ(parse_instruments_info(body, out), "");
  ASSERT_EQ(out.size(), 1u);
  const InstrumentRecord& r = out[0];
  EXPECT_EQ(r.settle_coin, "");
  EXPECT_EQ(r.contract_type, "");
  EXPECT_EQ(r.tick_size, 1'000'000);
  EXPECT_EQ(r.lot_size, 100);  // basePrecision wins over qtyStep
  EXPECT_EQ(r.min_qty, 4'800);
  EXPECT_EQ(r.max_qty, 7'173'956'243);
  EXPECT_EQ(r.max_market_qty, 0);  // spot has none
  EXPECT_EQ(r.min_notional, 100'000'000);
  EXPECT_EQ(r.max_notional, 200'000'000'000'000);
  EXPECT_EQ(r.funding_interval_min, 0);
}

TEST(BybitRepliesTest, InstrumentsInfoFields) {
  struct Case {
    const char* name;
    std::string entry;
    int64_t InstrumentRecord::*field;
    int64_t want;
  };
  auto e = [](const char* price, const char* lot, const char* extra = "") {
    return std::string(R"({"symbol":"ETHUSDT",)") + extra + R"("priceFilter":)" + price +
           R"(,"lotSizeFilter":)" + lot + "}";
  };
  const char* tick = R"({"tickSize":"0.01"})";
  const Case cases[] = {
      {"qtyStep alone", e(tick, R"({"qtyStep":"0.001"})"), &InstrumentRecord::lot_size, 100'000},
      {"unreadable basePrecision falls to qtyStep",
       e(tick, R"({"basePrecision":"x","qtyStep":"0.01"})"), &InstrumentRecord::lot_size,
       1'000'000},
      {"numeric basePrecision is absent", e(tick, R"({"basePrecision":0.1,"qtyStep":"1"})"),
       &InstrumentRecord::lot_size, 100'000'000},
      {"ninth digit zero", e(R"({"tickSize":"0.000000010"})", R"({"qtyStep":"1"})"),
       &InstrumentRecord::tick_size, 1},
      {"minOrderAmt before minNotionalValue",
       e(tick, R"({"qtyStep":"1","minOrderAmt":"2","minNotionalValue":"5"})"),
       &InstrumentRecord::min_notional, 200'000'000},
      {"unreadable minOrderAmt falls to minNotionalValue",
       e(tick, R"({"qtyStep":"1","minOrderAmt":"","minNotionalValue":"5"})"),
       &InstrumentRecord::min_notional, 500'000'000},
      {"unreadable limits are 0",
       e(tick, R"({"qtyStep":"1","minOrderQty":"0.000000001","maxOrderQty":7,"maxOrderAmt":"x"})"),
       &InstrumentRecord::min_qty, 0},
      {"fundingInterval as a string", e(tick, R"({"qtyStep":"1"})", R"("fundingInterval":"480",)"),
       &InstrumentRecord::funding_interval_min, 0},
      {"fractional fundingInterval", e(tick, R"({"qtyStep":"1"})", R"("fundingInterval":60.5,)"),
       &InstrumentRecord::funding_interval_min, 0},
      {"fundingInterval 60", e(tick, R"({"qtyStep":"1"})", R"("fundingInterval":60,)"),
       &InstrumentRecord::funding_interval_min, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InstrumentRecord> out;
    ASSERT_EQ(parse_instruments_info(instruments_body(c.entry), out), "");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].*c.field, c.want);
  }
}

TEST(BybitRepliesTest, InstrumentsInfoRefusals) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t kept;
    std::string error;
  };
  const std::string good = kLinearEntry;
  auto entry = [](const char* price, const char* lot) {
    std::string s = R"({"symbol":"ETHUSDT")";
    if (price != nullptr) s += std::string(R"(,"priceFilter":)") + price;
    if (lot != nullptr) s += std::string(R"(,"lotSizeFilter":)") + lot;
    return s + "}";
  };
  const char* tick = R"({"tickSize":"0.01"})";
  const char* lot = R"({"qtyStep":"0.01"})";
  const Case cases[] = {
      {"empty list", instruments_body(""), 0, ""},
      {"not JSON", "<html>502</html>", 0, "instruments-info: invalid JSON"},
      {"empty body", "", 0, "instruments-info: invalid JSON"},
      {"retCode as a string", R"({"retCode":"0","result":{"list":[]}})", 0,
       "instruments-info: missing retCode"},
      {"refused", R"({"retCode":10001,"retMsg":"params error: symbol invalid","result":{}})", 0,
       "instruments-info: retCode 10001 params error: symbol invalid"},
      {"no result", R"({"retCode":0,"retMsg":"OK"})", 0, "instruments-info: missing result.list"},
      {"result without list", R"({"retCode":0,"result":{}})", 0,
       "instruments-info: missing result.list"},
      {"list an object", R"({"retCode":0,"result":{"list":{}}})", 0,
       "instruments-info: missing result.list"},
      {"second entry without symbol", instruments_body(good + R"(,{"symbol":5})"), 1,
       "instruments-info: entry without symbol"},
      {"entry not an object", instruments_body(good + ",[]"), 1,
       "instruments-info: entry without symbol"},
      {"no lotSizeFilter", instruments_body(entry(tick, nullptr)), 0,
       "instruments-info: ETHUSDT lacks lotSizeFilter/priceFilter"},
      {"no priceFilter", instruments_body(entry(nullptr, lot)), 0,
       "instruments-info: ETHUSDT lacks lotSizeFilter/priceFilter"},
      {"empty priceFilter", instruments_body(entry("{}", lot)), 0,
       "instruments-info: bad tickSize for ETHUSDT"},
      {"priceFilter a string", instruments_body(entry(R"("0.01")", lot)), 0,
       "instruments-info: bad tickSize for ETHUSDT"},
      {"numeric tickSize", instruments_body(entry(R"({"tickSize":0.01})", lot)), 0,
       "instruments-info: bad tickSize for ETHUSDT"},
      {"nine fractional digits", instruments_body(entry(R"({"tickSize":"0.000000001"})", lot)), 0,
       "instruments-info: bad tickSize for ETHUSDT"},
      {"ten fractional digits", instruments_body(entry(R"({"tickSize":"0.0000000001"})", lot)), 0,
       "instruments-info: bad tickSize for ETHUSDT"},
      {"no lot step", instruments_body(entry(tick, R"({"minOrderQty":"1"})")), 0,
       "instruments-info: bad basePrecision/qtyStep for ETHUSDT"},
      {"empty lot steps", instruments_body(entry(tick, R"({"basePrecision":"","qtyStep":""})")),
       0, "instruments-info: bad basePrecision/qtyStep for ETHUSDT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InstrumentRecord> out;
    EXPECT_EQ(parse_instruments_info(c.body, out), c.error);
    EXPECT_EQ(out.size(), c.kept);
  }
}

// ---- market time ----

TEST(BybitRepliesTest, ServerTime) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
    int64_t ms;
  };
  const Case cases[] = {
      {"as the venue sends it",
       R"({"retCode":0,"retMsg":"OK","result":{"timeSecond":"1700000000",)"
       R"("timeNano":"1700000000123456789"},"retExtInfo":{},"time":1700000000124})",
       "", 1'700'000'000'123},
      {"time alone", R"({"retCode":0,"result":{},"time":1700000000124})", "", 1'700'000'000'124},
      {"unreadable timeNano falls to time",
       R"({"result":{"timeNano":"1700000000123456789x"},"time":1700000000124})", "",
       1'700'000'000'124},
      {"numeric timeNano falls to time",
       R"({"result":{"timeNano":1700000000123456789},"time":1700000000124})", "",
       1'700'000'000'124},
      {"refused but readable",
       R"({"retCode":10002,"retMsg":"x","result":{"timeNano":"1700000000123456789"}})", "",
       1'700'000'000'123},
      {"time at top level only", R"({"result":{"time":1700000000124}})",
       "time: missing result.timeNano/time", -7},
      {"time as a string", R"({"time":"1700000000124"})", "time: missing result.timeNano/time",
       -7},
      {"fractional time", R"({"time":1700000000124.5})", "time: missing result.timeNano/time", -7},
      {"neither", R"({"retCode":0,"result":{}})", "time: missing result.timeNano/time", -7},
      {"array", "[1700000000124]", "time: missing result.timeNano/time", -7},
      {"not JSON", "", "time: invalid JSON", -7},
      {"cut short", R"({"result":{"timeNano":"1700000000123456789")", "time: invalid JSON", -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t ms = -7;
    EXPECT_EQ(parse_server_time(c.body, ms), c.error);
    EXPECT_EQ(ms, c.ms);
  }
}

// ---- position/list ----

std::string position_body(const std::string& rows, const std::string& tail) {
  return R"({"retCode":0,"retMsg":"OK","result":{"list":[)" + rows + "]" + tail +
         R"(,"category":"linear"},"retExtInfo":{},"time":1657711949945})";
}

TEST(BybitRepliesTest, PositionListRows) {
  const std::string rows =
      R"({"positionIdx":0,"riskId":1,"riskLimitValue":"2000000","symbol":"BTCUSDT","side":"Sell",)"
      R"("size":"0.5","avgPrice":"27464.50441675","positionValue":"13732.25","tradeMode":0,)"
      R"("leverage":"10","markPrice":"28184.5","liqPrice":"","positionStatus":"Normal"},)"
      R"({"positionIdx":0,"symbol":"ETHUSDT","side":"Buy","size":"0.5","avgPrice":""},)"
      R"({"positionIdx":2,"symbol":"SOLUSDT","size":"1","avgPrice":"0.123456789"},)"
      R"({"positionIdx":0,"symbol":"XRPUSDT","side":"sell","size":"2","avgPrice":12})";
  std::vector<PositionListRow> out;
  std::string cursor = "old";
  ASSERT_EQ(parse_position_list(
                position_body(rows, R"(,"nextPageCursor":"BTCUSDT%3A1657711949945")"), out,
                cursor),
            "");
  EXPECT_EQ(cursor, "BTCUSDT%3A1657711949945");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].symbol, "BTCUSDT");
  EXPECT_EQ(out[0].position_idx, 0);
  EXPECT_EQ(out[0].size, -50'000'000);
  EXPECT_EQ(out[0].avg_price, 2'746'450'441'675);
  EXPECT_EQ(out[1].size, 50'000'000);
  EXPECT_EQ(out[1].avg_price, 0);  // empty text
  EXPECT_EQ(out[2].position_idx, 2);
  EXPECT_EQ(out[2].size, 100'000'000);  // no side
  EXPECT_EQ(out[2].avg_price, 0);       // nine fractional digits
  EXPECT_EQ(out[3].size, 200'000'000);  // "sell" is not "Sell"
  EXPECT_EQ(out[3].avg_price, 0);       // a number

  // A later page appends; a page without a cursor empties it.
  ASSERT_EQ(parse_position_list(position_body(R"({"positionIdx":0,"symbol":"A","size":"1"})",
                                              ""),
                                out, cursor),
            "");
  EXPECT_EQ(cursor, "");
  EXPECT_EQ(out.size(), 5u);
  cursor = "old";
  ASSERT_EQ(parse_position_list(position_body("", R"(,"nextPageCursor":7)"), out, cursor), "");
  EXPECT_EQ(cursor, "");
}

TEST(BybitRepliesTest, PositionListRefusals) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t kept;
    const char* error;
  };
  const std::string good = R"({"positionIdx":0,"symbol":"BTCUSDT","side":"Buy","size":"1"})";
  auto one = [&](const std::string& row) { return position_body(good + "," + row, ""); };
  const Case cases[] = {
      {"not JSON", "", 0, "position/list: invalid JSON"},
      {"retCode as a string", R"({"retCode":"0","result":{"list":[]}})", 0,
       "position/list: missing retCode"},
      {"refused", R"({"retCode":10003,"retMsg":"API key is invalid.","result":{}})", 0,
       "position/list: retCode 10003 API key is invalid."},
      {"no result", R"({"retCode":0})", 0, "position/list: missing result.list"},
      {"no list", R"({"retCode":0,"result":{"nextPageCursor":"x"}})", 0,
       "position/list: missing result.list"},
      {"no symbol", one(R"({"positionIdx":0,"size":"1"})"), 1,
       "position/list: entry without symbol"},
      {"row not an object", one("0"), 1, "position/list: entry without symbol"},
      {"positionIdx as a string", one(R"({"positionIdx":"0","symbol":"ETHUSDT","size":"1"})"), 1,
       "position/list: ETHUSDT without positionIdx"},
      {"no positionIdx", one(R"({"symbol":"ETHUSDT","size":"1"})"), 1,
       "position/list: ETHUSDT without positionIdx"},
      {"positionIdx beyond 32 bits",
       one(R"({"positionIdx":4294967296,"symbol":"ETHUSDT","size":"1"})"), 1,
       "position/list: ETHUSDT without positionIdx"},
      {"numeric size", one(R"({"positionIdx":0,"symbol":"ETHUSDT","size":1})"), 1,
       "position/list: bad size for ETHUSDT"},
      {"empty size", one(R"({"positionIdx":0,"symbol":"ETHUSDT","size":""})"), 1,
       "position/list: bad size for ETHUSDT"},
      {"nine fractional digits", one(R"({"positionIdx":0,"symbol":"ETHUSDT","size":"0.000000001"})"),
       1, "position/list: bad size for ETHUSDT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PositionListRow> out;
    std::string cursor = "old";
    EXPECT_EQ(parse_position_list(c.body, out, cursor), c.error);
    EXPECT_EQ(out.size(), c.kept);
    EXPECT_EQ(cursor, "");
  }
}

// ---- account info ----

TEST(BybitRepliesTest, AccountInfo) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
    const char* mode;
  };
  const Case cases[] = {
      {"isolated",
       R"({"retCode":0,"retMsg":"OK","result":{"marginMode":"ISOLATED_MARGIN",)"
       R"("updatedTime":"1697078946000","unifiedMarginStatus":4,"dcpStatus":"OFF",)"
       R"("timeWindow":10,"smpGroup":0,"isMasterTrader":false,"spotHedgingStatus":"OFF"}})",
       "", "ISOLATED_MARGIN"},
      {"regular", R"({"retCode":0,"result":{"marginMode":"REGULAR_MARGIN"}})", "",
       "REGULAR_MARGIN"},
      {"no marginMode", R"({"retCode":0,"result":{"dcpStatus":"OFF"}})",
       "account info: missing marginMode", "keep"},
      {"numeric marginMode", R"({"retCode":0,"result":{"marginMode":1}})",
       "account info: missing marginMode", "keep"},
      {"result null", R"({"retCode":0,"result":null})", "account info: missing marginMode",
       "keep"},
      {"no result", R"({"retCode":0})", "account info: missing result", "keep"},
      {"refused", R"({"retCode":10005,"retMsg":"Permission denied","result":{}})",
       "account info: retCode 10005 Permission denied", "keep"},
      {"retCode as a string", R"({"retCode":"0","result":{"marginMode":"REGULAR_MARGIN"}})",
       "account info: missing retCode", "keep"},
      {"not JSON", "{", "account info: invalid JSON", "keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string mode = "keep";
    EXPECT_EQ(parse_account_info(c.body, mode), c.error);
    EXPECT_EQ(mode, c.mode);
  }
}

}  // namespace
}  // namespace quovix::venues::bybit
