// The readers of the USD-M replays and balance rounds: income pages (funding payments in
// (time, tranId) order, a page taken whole or refused whole), the account's figures, the
// trade pages both Binance venues read, and the replay query shapes.
#include "venues/binance_usdm/replay_readers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "venues/binance_common/list_replies.hpp"
#include "venues/binance_common/trade_replay.hpp"
#include "venues/binance_usdm/request_params.hpp"

namespace quovix::venues::binance_usdm {
namespace {

constexpr int64_t kE8 = 100'000'000;

std::string income_row(const std::string& tran, int64_t time, const std::string& income = "\"-0.5\"",
                       const std::string& type = "FUNDING_FEE") {
  return R"({"symbol":"BTCUSDT","incomeType":")" + type + R"(","income":)" + income +
         R"(,"asset":"USDT","time":)" + std::to_string(time) + R"(,"tranId":)" + tran + "}";
}

std::string income(const std::string& body, std::vector<IncomeRecord>& rows) {
  return parse_income(body.data(), body.size(), rows);
}

TEST(ParseIncomeTest, OrdersRowsByTimeThenTranIdStably) {
  const std::string body = "[" + income_row("9", 2000) + "," + income_row("8", 1000) + "," +
                           income_row("\"7\"", 1000) + "," +
                           income_row("7", 1000, "\"0.25\"", "REALIZED_PNL") + "]";
  std::vector<IncomeRecord> rows;
  ASSERT_EQ(income(body, rows), "");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].tran_id, 7);
  EXPECT_EQ(rows[0].income_type, "FUNDING_FEE") << "equal keys keep their reply order";
  EXPECT_EQ(rows[1].tran_id, 7);
  EXPECT_EQ(rows[1].income_type, "REALIZED_PNL");
  EXPECT_EQ(rows[1].income, kE8 / 4);
  EXPECT_EQ(rows[2].tran_id, 8);
  EXPECT_EQ(rows[3].tran_id, 9);
  EXPECT_EQ(rows[3].time, 2000);
  EXPECT_EQ(rows[3].income, -kE8 / 2);
  EXPECT_EQ(rows[3].symbol, "BTCUSDT");
  EXPECT_EQ(rows[3].asset, "USDT");
  EXPECT_EQ(funding_key(rows[3].tran_id), "funding:9");
}

TEST(ParseIncomeTest, RefusesTheWholePageAtTheFirstBadRow) {
  const std::string good = income_row("1", 1000);
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"an empty array", "[]", ""},
      {"truncated JSON", "[" + good + "," + good.substr(0, 30), "income: expected an array"},
      {"an object", R"({"code":-1021,"msg":"late"})", "income: expected an array"},
      {"tranId \"12a\"", "[" + good + "," + income_row("\"12a\"", 1000) + "]",
       "income: an unreadable tranId"},
      {"tranId past 64 bits", "[" + good + "," + income_row("18446744073709551616", 1000) + "]",
       "income: an unreadable number"},
      {"tranId past 63 bits", "[" + good + "," + income_row("9223372036854775808", 1000) + "]",
       "income: an unreadable tranId"},
      {"tranId text past 64 bits", "[" + income_row("\"9223372036854775808\"", 1000) + "]",
       "income: an unreadable tranId"},
      {"tranId a fraction", "[" + income_row("1.5", 1000) + "]", "income: an unreadable tranId"},
      {"tranId null", "[" + income_row("null", 1000) + "]", "income: a row without a tranId"},
      {"no tranId", R"([{"incomeType":"FUNDING_FEE","income":"1","time":1}])",
       "income: a row without a tranId"},
      {"income a number", "[" + income_row("1", 1000, "-0.5") + "]",
       "income: a row without a readable income"},
      {"income unreadable", "[" + income_row("1", 1000, "\"1e-3\"") + "]",
       "income: a row without a readable income"},
      {"no time", R"([{"incomeType":"FUNDING_FEE","income":"1","tranId":1}])",
       "income: a row without a time"},
      {"time a text", R"([{"income":"1","time":"5","tranId":1}])", "income: a row without a time"},
      {"a row that is no object", "[" + good + ",7]", "income: a row without a readable income"},
  };
  for (const Case& c : cases) {
    std::vector<IncomeRecord> rows(3);
    EXPECT_EQ(income(c.body, rows), c.error) << c.what;
    EXPECT_TRUE(rows.empty()) << c.what << ": nothing of a refused page is kept";
  }
}

std::string asset(const std::string& name, bool with_maint = true) {
  return R"({"asset":")" + name +
         R"(","walletBalance":"100.5","unrealizedProfit":"0","marginBalance":"101.25",)"
         R"("initialMargin":"10","positionInitialMargin":"10","openOrderInitialMargin":"0",)"
         R"("crossWalletBalance":"100.5","crossUnPnl":"0","availableBalance":"90.5",)"
         R"("maxWithdrawAmount":"90.25",)" +
         (with_maint ? std::string(R"("maintMargin":"1.5",)") : std::string()) +
         R"("updateTime":1700000000000})";
}

std::string account_body(const std::string& assets) {
  return R"({"totalInitialMargin":"10","totalMaintMargin":"1.5","totalWalletBalance":"200",)"
         R"("totalUnrealizedProfit":"0","totalMarginBalance":"201","availableBalance":"180",)"
         R"("maxWithdrawAmount":"179","assets":[)" +
         assets + R"(],"positions":[]})";
}

TEST(ParseAccountTest, ReadsTheTotalsAndEveryAsset) {
  const std::string body = account_body(asset("USDT") + "," + asset("BNB"));
  AccountTotals totals;
  std::vector<AccountAssetRow> rows;
  ASSERT_EQ(parse_account(body.data(), body.size(), totals, rows), "");
  EXPECT_EQ(totals.available, 180 * kE8);
  EXPECT_EQ(totals.max_withdraw, 179 * kE8);
  EXPECT_EQ(totals.initial_margin, 10 * kE8);
  EXPECT_EQ(totals.wallet, 200 * kE8);
  EXPECT_EQ(totals.margin_balance, 201 * kE8);
  EXPECT_EQ(totals.maint_margin, 150'000'000);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].asset, "USDT");
  EXPECT_EQ(rows[0].available, 9'050'000'000);
  EXPECT_EQ(rows[0].max_withdraw, 9'025'000'000);
  EXPECT_EQ(rows[0].initial_margin, 10 * kE8);
  EXPECT_EQ(rows[0].wallet, 10'050'000'000);
  EXPECT_EQ(rows[0].margin_balance, 10'125'000'000);
  EXPECT_EQ(rows[0].maint_margin, 150'000'000);
  EXPECT_EQ(rows[0].update_time, 1'700'000'000'000);
  EXPECT_EQ(rows[1].asset, "BNB");
}

TEST(ParseAccountTest, FailuresNameWhatWasWrongAndKeepNoRow) {
  const std::string good = asset("USDT");
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"truncated JSON", account_body(good).substr(0, 80), "account: invalid JSON"},
      {"an array", "[]", "account: invalid JSON"},
      {"totals without totalMaintMargin", R"({"totalInitialMargin":"1","totalWalletBalance":"1",)"
                                          R"("totalMarginBalance":"1","availableBalance":"1",)"
                                          R"("maxWithdrawAmount":"1","assets":[]})",
       "account: unreadable account totals"},
      {"no assets", R"({"totalInitialMargin":"1","totalMaintMargin":"1","totalWalletBalance":"1",)"
                    R"("totalMarginBalance":"1","availableBalance":"1","maxWithdrawAmount":"1"})",
       "account: missing assets[]"},
      {"an asset without maintMargin", account_body(good + "," + asset("BNB", false)),
       "account: unreadable assets[] entry BNB"},
      {"an asset without a name", account_body(good + "," + asset("")),
       "account: unreadable assets[] entry "},
  };
  for (const Case& c : cases) {
    AccountTotals totals;
    std::vector<AccountAssetRow> rows(2);
    EXPECT_EQ(parse_account(c.body.data(), c.body.size(), totals, rows), c.error) << c.what;
    EXPECT_TRUE(rows.empty()) << c.what;
  }
}

// The trade pages of /fapi/v1/userTrades through the reader Spot shares.
struct Page {
  simdjson::ondemand::parser parser;
  binance::MyTradePage page;
  std::vector<binance::UnreadableRow> unreadable;
  uint8_t read(const std::string& body) {
    std::string padded = body;
    padded.append(64, '\0');
    return binance::read_trade_page(parser, body.size(), padded.data(), true, page, unreadable);
  }
};

std::string trade(const std::string& id, const std::string& price = "\"42000.1\"",
                  const std::string& qty = "\"0.010\"") {
  return R"({"buyer":false,"commission":"0.0012","commissionAsset":"USDT","id":)" + id +
         R"(,"maker":true,"orderId":77,"price":)" + price + R"(,"qty":)" + qty +
         R"(,"symbol":"BTCUSDT","time":1700000001000})";
}

TEST(TradePageTest, ReadsUsdmRows) {
  Page p;
  ASSERT_EQ(p.read("[" + trade("101") + "," + trade("102", "\"42000.2\"", "\"bad\"") + "]"),
            binance::kListReplyOk);
  ASSERT_EQ(p.page.rows.size(), 2u);
  const binance::MyTradePageRow& r = p.page.rows[0];
  EXPECT_EQ(r.id, 101);
  EXPECT_EQ(r.key, "101");
  EXPECT_EQ(r.time, 1'700'000'001'000);
  EXPECT_EQ(r.row.order_id, 77);
  EXPECT_FALSE(r.row.is_buyer);
  EXPECT_TRUE(r.row.is_maker);
  EXPECT_EQ(r.row.price, "42000.1");
  EXPECT_EQ(r.row.commission_asset, "USDT");
  ASSERT_EQ(p.unreadable.size(), 1u) << "the row stays in the page, listed";
  EXPECT_EQ(p.unreadable[0].id, 102);
  EXPECT_TRUE(p.unreadable[0].qty);
  EXPECT_EQ(p.unreadable[0].text, "bad");
}

TEST(TradePageTest, AnUnsoundBodyGivesNoRows) {
  const std::string good = trade("101");
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"truncated JSON", "[" + good + "," + good.substr(0, 40)},
      {"trailing garbage", "[" + good + "]]"},
      {"price a number", "[" + good + "," + trade("102", "42000.1") + "]"},
      {"qty a number", "[" + trade("102", "\"1\"", "0.5") + "]"},
      {"id past 64 bits", "[" + good + "," + trade("18446744073709551616") + "]"},
      {"id a text", "[" + trade("\"103\"") + "]"},
      {"an error object", R"({"code":-1003,"msg":"too many"})"},
  };
  for (const Case& c : cases) {
    Page p;
    EXPECT_EQ(p.read(c.body), binance::kListReplyUnreadable) << c.what;
    EXPECT_TRUE(p.page.rows.empty()) << c.what;
    EXPECT_TRUE(p.unreadable.empty()) << c.what;
  }
}

// The three shapes of a trade query: a cursor sends fromId alone, an end goes only with a
// start, and no start sends no time bound.
TEST(TradeQueryTest, Shapes) {
  struct Case {
    int64_t start, end, from_id;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, 0, "limit=1000&recvWindow=3000&symbol=BTCUSDT&timestamp=5"},
      {0, 2000, 0, "limit=1000&recvWindow=3000&symbol=BTCUSDT&timestamp=5"},
      {1000, 0, 0, "limit=1000&recvWindow=3000&startTime=1000&symbol=BTCUSDT&timestamp=5"},
      {1000, 2000, 0,
       "endTime=2000&limit=1000&recvWindow=3000&startTime=1000&symbol=BTCUSDT&timestamp=5"},
      {1000, 2000, 77, "fromId=77&limit=1000&recvWindow=3000&symbol=BTCUSDT&timestamp=5"},
  };
  const binance::Signer signer(binance::Credentials{"k", "s", "", false});
  for (const Case& c : cases) {
    ReplayQuery q;
    q.window_start = c.start;
    q.window_end = c.end;
    q.from_id = c.from_id;
    QueryParams params;
    binance::trade_query_params(params, q, 3000, "BTCUSDT", 5);
    binance::QueryBuffer out;
    ASSERT_TRUE(params.encode_signed(signer, out));
    const std::string text(out.view());
    EXPECT_EQ(text.substr(0, text.find("&signature=")), c.want);
  }
}

}  // namespace
}  // namespace quovix::venues::binance_usdm
