/*
 * Feeds literal JSON to the account, exchange and funding readers and checks the rows, totals and
 * error text that come back. The parse functions for whole bodies take a pointer and a length,
 * fill vectors supplied by the caller and return a string that is empty on success. Decimal text
 * becomes an integer in units of 1e-8, so "0.500" reads as 50,000,000. The refusal tests also pin
 * down how many rows remain after an error. The totals and single-field readers are given simdjson
 * elements that the test has parsed itself.
 */
#include "venues/binance_usdm/account_readers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

namespace quovix::venues::binance_usdm {
namespace {

// The length is passed explicitly, so an empty body arrives as size 0. The result is the parser's
// error text, and empty means success.
std::string positions(const std::string& body, std::vector<PositionRiskRow>& rows) {
  return parse_position_risk(body.data(), body.size(), rows);
}
std::string balances(const std::string& body, std::vector<BalanceRow>& rows) {
  return parse_balances(body.data(), body.size(), rows);
}

TEST(UsdmAccountReadersTest, PositionRiskRows) {
  std::vector<PositionRiskRow> rows;
  const std::string body =
      R"([{"symbol":"BTCUSDT","positionSide":"BOTH","positionAmt":"0.500","entryPrice":"43000.1"},)"
      R"({"symbol":"ETHUSDT","positionSide":"SHORT","positionAmt":"-2.25","extra":[1,{}]},)"
      R"({"symbol":"SOLUSDT","positionSide":"BOTH","positionAmt":"0","entryPrice":0},)"
      R"({"symbol":"XRPUSDT","positionAmt":"1","entryPrice":"0.123456785"},)"
      R"({"symbol":"ADAUSDT","positionAmt":"1","entryPrice":"-0.123456785"},)"
      R"({"symbol":"DOGEUSDT","positionAmt":"1","entryPrice":"0.123456784"}])";
  ASSERT_EQ(positions(body, rows), "");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].symbol, "BTCUSDT");
  EXPECT_EQ(rows[0].position_side, "BOTH");
  // 0.500 times 1e8 is 50,000,000. A short position keeps its sign, so -2.25 becomes -225,000,000.
  EXPECT_EQ(rows[0].position_amt, 50'000'000);
  EXPECT_EQ(rows[0].entry_price, 4'300'010'000'000);
  EXPECT_EQ(rows[1].position_side, "SHORT");
  EXPECT_EQ(rows[1].position_amt, -225'000'000);
  // This entry has no entryPrice, which reads as 0 and is not an error.
  EXPECT_EQ(rows[1].entry_price, 0);
  EXPECT_EQ(rows[2].position_amt, 0);
  EXPECT_EQ(rows[2].entry_price, 0);  // a number, not text
  EXPECT_EQ(rows[3].position_side, "");
  EXPECT_EQ(rows[3].entry_price, 12'345'679);   // the ninth digit rounds up
  EXPECT_EQ(rows[4].entry_price, -12'345'679);  // away from zero
  // 0.123456784 is 12,345,678.4 units, below the half, so the extra digit is dropped. Extra digits
  // are rounded in entryPrice but refused in positionAmt.
  EXPECT_EQ(rows[5].entry_price, 12'345'678);
}

TEST(UsdmAccountReadersTest, PositionRiskRefusals) {
  struct Case {
    const char* name;
    std::string body;
    // Rows left in the vector after the call. Good entries ahead of the refused one stay, so a
    // caller that gets an error may hold a partial list.
    std::size_t rows;
    const char* error;
  };
  constexpr const char* kShape = "positionRisk: expected an array";
  constexpr const char* kEntry = "positionRisk: entry without symbol or positionAmt";
  const std::string good = R"({"symbol":"BTCUSDT","positionAmt":"1"})";
  const Case cases[] = {
      {"empty array", "[]", 0, ""},
      {"object root", R"({"code":-1000,"msg":"x"})", 0, kShape},
      {"truncated", R"([{"symbol":"BTCUSDT","positionAmt":"1"})", 0, kShape},
      {"not JSON", "positionRisk", 0, kShape},
      {"empty body", "", 0, kShape},
      {"numeric positionAmt", R"([{"symbol":"BTCUSDT","positionAmt":0.5}])", 0, kEntry},
      {"ninth digit in positionAmt", R"([{"symbol":"BTCUSDT","positionAmt":"0.000000001"}])", 0,
       kEntry},
      {"no positionAmt", R"([{"symbol":"BTCUSDT"}])", 0, kEntry},
      {"second entry without symbol", "[" + good + R"(,{"positionAmt":"1"},)" + good + "]", 1,
       kEntry},
      {"numeric symbol first", R"([{"symbol":7,"symbol":"BTCUSDT","positionAmt":"1"}])", 0, kEntry},
      {"entry not an object", "[" + good + ",3]", 1, kEntry},
  };
  // The truncated body contains one complete entry yet yields no rows, so broken JSON is refused
  // as a whole. Where symbol appears twice, the first member, 7, decides and the later text is not
  // tried.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PositionRiskRow> rows;
    EXPECT_EQ(positions(c.body, rows), c.error);
    EXPECT_EQ(rows.size(), c.rows);
  }
}

// Balances are lenient where positions are strict: a field that cannot be read becomes 0 or empty
// and its row is kept. An error is reported for the shape of the whole document.
TEST(UsdmAccountReadersTest, BalanceRowsNeverRefuseAnEntry) {
  std::vector<BalanceRow> rows;
  ASSERT_EQ(balances(R"([{"asset":"USDT","balance":"100.5","availableBalance":"90"},)"
                     R"({"asset":"BNB","balance":"1.000000001","availableBalance":2},)"
                     R"({"asset":"BTC","balance":"0.1"},"x",{}])",
                     rows),
            "");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].asset, "USDT");
  EXPECT_EQ(rows[0].balance, 10'050'000'000);
  EXPECT_EQ(rows[0].available_balance, 9'000'000'000);
  EXPECT_EQ(rows[1].balance, 0);  // nine fraction digits
  // availableBalance is the JSON number 2 and not text, so it reads as 0.
  EXPECT_EQ(rows[1].available_balance, 0);
  EXPECT_EQ(rows[2].balance, 10'000'000);
  EXPECT_EQ(rows[2].available_balance, 0);
  // The entries "x" and {} still give rows, blank ones, so the row count matches the array length
  // of five.
  for (std::size_t i : {3u, 4u}) {
    EXPECT_EQ(rows[i].asset, "");
    EXPECT_EQ(rows[i].balance, 0);
  }
  for (const char* bad : {"{}", "[", R"([{"asset":"USDT")", ""}) {
    SCOPED_TRACE(bad);
    std::vector<BalanceRow> none;
    EXPECT_EQ(balances(bad, none), "balance: expected an array");
    EXPECT_TRUE(none.empty());
  }
  std::vector<BalanceRow> none;
  EXPECT_EQ(balances("[]", none), "");
  EXPECT_TRUE(none.empty());
}

TEST(UsdmAccountReadersTest, AccountTotalsAndAssets) {
  simdjson::dom::parser parser;
  // simdjson may read past the end of its input in wide blocks, so the text has to sit in a
  // padded_string.
  const simdjson::padded_string account(std::string(
      R"({"availableBalance":"1","maxWithdrawAmount":"2","totalInitialMargin":"3",)"
      R"("totalWalletBalance":"4","totalMarginBalance":"5","totalMaintMargin":"6",)"
      R"("assets":[{"availableBalance":"0.1","maxWithdrawAmount":"0.2","initialMargin":"0.3",)"
      R"("walletBalance":"0.4","marginBalance":"0.5","maintMargin":"0.6"}]})"));
  simdjson::dom::element root = parser.parse(account);
  // The slots have a fixed order: available balance, maximum withdrawal, initial margin, wallet
  // balance, margin balance, maintenance margin. The inputs count up in that order, so a swapped
  // slot shows.
  int64_t v[6] = {};
  ASSERT_TRUE(parse_account_totals(root, true, v));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v[i], (i + 1) * 100'000'000) << i;
  simdjson::dom::element asset = root["assets"].at(0);
  // Passing false selects the per-asset key names, such as initialMargin for totalInitialMargin.
  // The first value, 0.1, gives 10,000,000.
  ASSERT_TRUE(parse_account_totals(asset, false, v));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v[i], (i + 1) * 10'000'000) << i;
  EXPECT_FALSE(parse_account_totals(asset, true, v));  // asset keys are not the totals'

  const simdjson::padded_string short_one(
      std::string(R"({"availableBalance":"1","maxWithdrawAmount":"2","totalInitialMargin":"3",)"
                  R"("totalWalletBalance":"4","totalMarginBalance":"5","totalMaintMargin":6})"));
  // A simdjson element stays valid until its parser parses again, so a second parser leaves root
  // and asset usable.
  simdjson::dom::parser p2;
  // The last total is the number 6 and not text, so its slot must keep the -1. The five slots
  // before it are filled even though the call returns false, so callers must not take the array as
  // untouched.
  int64_t w[6] = {0, 0, 0, 0, 0, -1};
  EXPECT_FALSE(parse_account_totals(p2.parse(short_one).value(), true, w));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w[i], (i + 1) * 100'000'000) << i;
  EXPECT_EQ(w[5], -1);
}

TEST(UsdmAccountReadersTest, StringFieldTakesTheFirstMemberOnly) {
  simdjson::dom::parser parser;
  const simdjson::padded_string doc(
      std::string(R"({"symbol":7,"symbol":"BTCUSDT","status":"TRA\u0044ING","list":[]})"));
  simdjson::dom::element root = parser.parse(doc);
  // The first symbol member is a number, and the lookup stops there instead of going on to the
  // text "BTCUSDT".
  EXPECT_EQ(string_field(root, "symbol"), "");
  EXPECT_EQ(string_field(root, "status"), "TRADING");
  EXPECT_EQ(string_field(root, "Status"), "");
  EXPECT_EQ(string_field(root, "list"), "");
  // An element that is not an object has no members and gives an empty string.
  EXPECT_EQ(string_field(root["list"], "symbol"), "");
}

TEST(UsdmAccountReadersTest, ExchangeSymbolStartsEmptyAndMoves) {
  ExchangeSymbol s;
  EXPECT_TRUE(s.symbol.empty() && s.margin_asset.empty());
  EXPECT_EQ(s.tick_size, 0);
  // Acceptance of GTX is assumed until a timeInForce list says otherwise.
  EXPECT_TRUE(s.accepts_gtx);
  s.symbol = "BTCUSDT";
  s.margin_asset = "USDT";
  s.tick_size = 10'000'000;
  s.accepts_gtx = false;
  const ExchangeSymbol moved = std::move(s);
  EXPECT_EQ(moved.symbol, "BTCUSDT");
  EXPECT_EQ(moved.margin_asset, "USDT");
  EXPECT_EQ(moved.tick_size, 10'000'000);
  EXPECT_FALSE(moved.accepts_gtx);
}

// One name is in lower case on purpose: names must match the venue's upper-case symbols whatever
// their case.
constexpr std::string_view kNamed[] = {"BTCUSDT", "ethusdt"};

// Returns a bare member, key and array without outer braces, to be spliced into a symbol object. A
// non-empty extra must begin with a comma.
std::string filters(const std::string& extra = "") {
  return R"("filters":[{"filterType":"PRICE_FILTER","tickSize":"0.10"},)"
         R"({"filterType":"LOT_SIZE","stepSize":"0.001","minQty":"0.001","maxQty":"1000"})" +
         extra + "]";
}

TEST(UsdmAccountReadersTest, ExchangeInfoRowsOfTheNamedSymbols) {
  const std::string body =
      R"({"rateLimits":[{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,)"
      R"("limit":2400},{"rateLimitType":"ORDERS","interval":"SECOND"}],"symbols":[)"
      R"({"symbol":"BTCUSDT","status":"TRADING","contractType":"PERPETUAL",)"
      R"("timeInForce":["GTC","IOC"],)" +
      filters(R"(,{"filterType":"MIN_NOTIONAL","notional":"100"})") +
      R"(},{"symbol":"SOLUSDT","filters":7},)"
      R"({"symbol":"ETHUSDT","status":"SETTLING",)" + filters() + "}]}";
  std::vector<RateLimitRule> rules;
  std::vector<ExchangeSymbol> rows;
  ASSERT_EQ(parse_exchange_info(body.data(), body.size(), kNamed, rules, rows), "");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].type, "REQUEST_WEIGHT");
  EXPECT_EQ(rules[0].limit, 2400);
  EXPECT_EQ(rules[1].interval, "SECOND");
  EXPECT_EQ(rules[1].interval_num, 1);  // absent
  EXPECT_EQ(rules[1].limit, 0);
  ASSERT_EQ(rows.size(), 2u);  // SOLUSDT is not named, its bad filters are not read
  EXPECT_EQ(rows[0].symbol, "BTCUSDT");
  // In units of 1e-8 the tick 0.10 is 10,000,000, the step 0.001 is 100,000 and the largest
  // quantity 1000 is 100,000,000,000.
  EXPECT_EQ(rows[0].tick_size, 10'000'000);
  EXPECT_EQ(rows[0].step_size, 100'000);
  EXPECT_EQ(rows[0].max_qty, 100'000'000'000);
  EXPECT_EQ(rows[0].min_notional, 10'000'000'000);
  // The timeInForce list holds GTC and IOC but not GTX. ETHUSDT below has no list and keeps the
  // default of true.
  EXPECT_FALSE(rows[0].accepts_gtx);
  EXPECT_EQ(rows[1].symbol, "ETHUSDT");  // named in lower case
  EXPECT_EQ(rows[1].status, "SETTLING");
  EXPECT_TRUE(rows[1].accepts_gtx);
}

TEST(UsdmAccountReadersTest, ExchangeInfoRefusals) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // Wraps one symbol object in the smallest document that has a symbols array.
  const auto one = [](const std::string& symbol) { return R"({"symbols":[)" + symbol + "]}"; };
  const Case cases[] = {
      {"truncated", R"({"symbols":[)", "exchangeInfo: invalid JSON"},
      {"no symbols", R"({"rateLimits":[]})", "exchangeInfo: missing symbols[]"},
      {"array root", "[]", "exchangeInfo: missing symbols[]"},
      {"numeric name", one(R"({"symbol":1})"), "exchangeInfo: symbol without name"},
      {"no filters", one(R"({"symbol":"BTCUSDT"})"), "exchangeInfo: BTCUSDT without filters"},
      {"numeric tickSize",
       one(R"({"symbol":"BTCUSDT","filters":[{"filterType":"PRICE_FILTER","tickSize":0.1}]})"),
       "exchangeInfo: bad PRICE_FILTER for BTCUSDT"},
      {"no maxQty",
       one(R"({"symbol":"BTCUSDT","filters":[{"filterType":"LOT_SIZE","stepSize":"1",)"
           R"("minQty":"0"}]})"),
       "exchangeInfo: bad LOT_SIZE for BTCUSDT"},
      {"numeric notional",
       one(R"({"symbol":"BTCUSDT",)" + filters(R"(,{"filterType":"MIN_NOTIONAL","notional":5})") +
           "}"),
       "exchangeInfo: bad MIN_NOTIONAL for BTCUSDT"},
      {"no LOT_SIZE",
       one(R"({"symbol":"BTCUSDT","filters":[{"filterType":"PRICE_FILTER","tickSize":"1"}]})"),
       "exchangeInfo: BTCUSDT lacks PRICE_FILTER/LOT_SIZE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RateLimitRule> rules;
    std::vector<ExchangeSymbol> rows;
    // A symbol without a text name is an error by itself, since it cannot be compared with the
    // wanted names. Both PRICE_FILTER and LOT_SIZE must be present, while MIN_NOTIONAL is checked
    // when it appears.
    EXPECT_EQ(parse_exchange_info(c.body.data(), c.body.size(), kNamed, rules, rows), c.error);
    EXPECT_TRUE(rows.empty());
  }
}

TEST(UsdmAccountReadersTest, FundingInfoRows) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t rows;
    const char* error;
  };
  const std::string btc = R"({"symbol":"BTCUSDT","fundingIntervalHours":8})";
  // XRPUSDT has no hours but is not a wanted name, so its row is skipped without an error. For a
  // wanted name the hours must be a number, and 0 is refused.
  const Case cases[] = {
      {"named rows", "[" + btc + R"(,{"symbol":"XRPUSDT"},{"symbol":"ETHUSDT",)"
                                 R"("fundingIntervalHours":4}])",
       2, ""},
      {"object root", R"({"symbol":"BTCUSDT"})", 0, "fundingInfo: expected an array"},
      {"truncated", "[" + btc, 0, "fundingInfo: expected an array"},
      {"row without a symbol", "[" + btc + R"(,{"fundingIntervalHours":8}])", 1,
       "fundingInfo: a row without a symbol"},
      {"zero hours", "[" + btc + R"(,{"symbol":"ETHUSDT","fundingIntervalHours":0}])", 1,
       "fundingInfo: ETHUSDT without a fundingIntervalHours"},
      {"hours as text", R"([{"symbol":"BTCUSDT","fundingIntervalHours":"8"}])", 0,
       "fundingInfo: BTCUSDT without a fundingIntervalHours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FundingInfoRow> rows;
    EXPECT_EQ(parse_funding_info(c.body.data(), c.body.size(), kNamed, rows), c.error);
    // The count is asserted, not just expected, because the lines below index into rows.
    ASSERT_EQ(rows.size(), c.rows);
    if (c.rows != 0) {
      EXPECT_EQ(rows[0].symbol, "BTCUSDT");
      EXPECT_EQ(rows[0].interval_hours, 8);
    }
    if (c.rows == 2) {
      EXPECT_EQ(rows[1].interval_hours, 4);
    }
  }
}

}  // namespace
}  // namespace quovix::venues::binance_usdm
