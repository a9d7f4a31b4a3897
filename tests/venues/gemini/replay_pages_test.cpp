// The Gemini replay pages: account trades and funding payments as the replay scheduler
// takes them (time order, keys, the more flag of a full trades page and its latest
// time), a key named twice in one page, broken trades, debit and credit payments, the
// funding id and key cut from one text, and pages that fail whole.

#include "venues/gemini/replay_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quovix::venues::gemini::replay_test {
namespace {

// Scale of the fixed-point prices and amounts: 1.0 is stored as 100'000'000.
constexpr int64_t kRpE8 = 100'000'000;

// Ties references to the fields so that two rows compare as tuples. The row must outlive the
// result, and a field added to TradeRow is not compared until it is listed here.
auto rp_fields(const TradeRow& t) {
  return std::tie(t.tid, t.order_id, t.client_order_id, t.symbol, t.fee_currency, t.break_kind,
                  t.is_buy, t.aggressor, t.price, t.amount, t.fee_amount, t.timestamp_ms);
}
auto rp_fields(const FundingRow& f) {
  return std::tie(f.instrument_symbol, f.asset_code, f.amount, f.timestamp_ms, f.id);
}

// The tid is pasted in as raw JSON: "5" becomes a number, and a caller who wants a string has to
// pass the quotes too.
std::string rp_trade_json(std::string_view tid, int64_t ms) {
  return R"({"tid":)" + std::string(tid) + R"(,"price":"1","amount":"1","timestampms":)" +
         std::to_string(ms) + "}";
}

TEST(GeminiTradesPage, ReadsEachField) {
  // The entries vary the form of the same fields: numbers as strings or bare, and time as
  // milliseconds or as seconds. The first carries both times, and the milliseconds win, which
  // keeps the final 021.
  const std::string body =
      R"([{"price":"3648.09","amount":"0.0027343246","fee_currency":"USD","fee_amount":"0.0249423862",)"
      R"("tid":107317526,"order_id":"107317524","client_order_id":"qv0000000000ff",)"
      R"("symbol":"btcusd","type":"Buy","aggressor":true,"timestampms":1547232911021,)"
      R"("timestamp":1547232911,"exchange":"gemini","is_auction_fill":false},)"
      R"({"price":2,"amount":0.5,"tid":"x2","type":"buy","aggressor":"true","timestamp":"1547232912",)"
      R"("break":"partial"},)"
      R"({"price":"1","amount":"1","tid":"x3","type":"Sell","fee_amount":"","timestampms":"1547232913000"}])";
  TradePage page;
  ASSERT_EQ(read_trades_page(body, page), "");
  ASSERT_EQ(page.rows.size(), 3u);
  TradeRow a;
  a.tid = "107317526";
  a.order_id = "107317524";
  a.client_order_id = "qv0000000000ff";
  a.symbol = "btcusd";
  a.fee_currency = "USD";
  a.is_buy = true;
  a.aggressor = true;
  a.price = 364'809'000'000;
  a.amount = 273'432;      // ten decimals round at the eighth
  // 0.0249423862 is 2'494'238.62 units and rounds up; cutting it off would give 2'494'238.
  a.fee_amount = 2'494'239;
  a.timestamp_ms = 1'547'232'911'021;
  // is_buy and aggressor are left at their defaults on purpose: lower-case "buy" and the string
  // "true" are not expected to set them.
  TradeRow b;
  b.tid = "x2";
  b.break_kind = "partial";
  b.price = 2 * kRpE8;
  b.amount = kRpE8 / 2;
  // This entry has only seconds, given as a string, so 1547232912 is multiplied by 1000.
  b.timestamp_ms = 1'547'232'912'000;
  // An empty fee_amount is accepted and leaves the default fee, whereas an empty price or amount
  // is an error for the whole page.
  TradeRow c;
  c.tid = "x3";
  c.price = kRpE8;
  c.amount = kRpE8;
  c.timestamp_ms = 1'547'232'913'000;
  const TradeRow* want[] = {&a, &b, &c};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rp_fields(page.rows[i].row), rp_fields(*want[i]));
    EXPECT_EQ(page.rows[i].time, want[i]->timestamp_ms);
    EXPECT_EQ(page.rows[i].key, want[i]->tid);
    // Trades are identified by key, which is the tid as text; the numeric id stays 0.
    EXPECT_EQ(page.rows[i].id, 0);
  }
  EXPECT_FALSE(page.more);
  EXPECT_TRUE(page.cursor.empty());
  EXPECT_EQ(page.duplicates, 0u);
  EXPECT_EQ(page.latest_ms, 1'547'232'913'000);
}

TEST(GeminiTradesPage, RowsComeInTimeOrderStableAmongEqualTimes) {
  // Trades 4 and 2 share time 100 and must keep their order in the body, so sorting 300, 100, 200,
  // 100 gives 4, 2, 3, 5.
  const std::string body = "[" + rp_trade_json("5", 300) + "," + rp_trade_json("4", 100) + "," +
                           rp_trade_json("3", 200) + "," + rp_trade_json("2", 100) + "]";
  TradePage page;
  ASSERT_EQ(read_trades_page(body, page), "");
  std::vector<std::string> keys;
  for (const auto& r : page.rows) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"4", "2", "3", "5"}));
  EXPECT_EQ(page.latest_ms, 300);
}

TEST(GeminiTradesPage, ATidTwiceIsBookedOnce) {
  // The repeat of 7 is a string where the first was a number, and both must give the same key. It
  // is also the older one, so duplicates have to be dropped in body order: after sorting by time,
  // the copy at 100 with price 9 would come first and be kept.
  const std::string body = "[" + rp_trade_json("7", 200) + "," + rp_trade_json("8", 150) + "," +
                           R"({"tid":"7","price":"9","amount":"9","timestampms":100}])";
  TradePage page;
  ASSERT_EQ(read_trades_page(body, page), "");
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.duplicates, 1u);
  // The venue's first entry is kept.
  EXPECT_EQ(page.rows[0].key, "8");
  EXPECT_EQ(page.rows[1].key, "7");
  EXPECT_EQ(page.rows[1].row.price, kRpE8);
  EXPECT_EQ(page.rows[1].time, 200);
}

TEST(GeminiTradesPage, AFullPageAnnouncesMoreFromItsLatestTime) {
  struct Case {
    int entries;
    bool duplicate;
    bool more;
    std::size_t rows;
  };
  // A page counts as full from 500 entries, measured before duplicates are dropped: 500 entries
  // with one repeat leave 499 rows but still set more, while 499 distinct entries do not.
  const Case cases[] = {{500, false, true, 500}, {499, false, false, 499}, {500, true, true, 499},
                        {501, false, true, 501}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    std::string body = "[";
    for (int i = 0; i < c.entries; ++i) {
      if (i > 0) body += ",";
      // Newest first, as the venue lists them; the latest is entry 0.
      const int tid = c.duplicate && i == c.entries - 1 ? 0 : i;
      body += rp_trade_json(std::to_string(tid), 1'700'000'000'000 - i);
    }
    body += "]";
    TradePage page;
    ASSERT_EQ(read_trades_page(body, page), "");
    EXPECT_EQ(page.more, c.more);
    EXPECT_EQ(page.rows.size(), c.rows);
    EXPECT_EQ(page.latest_ms, 1'700'000'000'000);
    // The body runs from newest to oldest, so the latest time at the back shows that the rows were
    // turned into ascending order.
    EXPECT_EQ(page.rows.back().time, 1'700'000'000'000);
    EXPECT_EQ(page.duplicates, c.duplicate ? 1u : 0u);
  }
}

TEST(GeminiTradesPage, ABrokenTradeStaysOnThePageUnbooked) {
  const std::string body =
      R"([{"tid":"1","price":"1","amount":"1","timestampms":5,"break":"full"},)"
      R"({"tid":"2","price":"1","amount":"1","timestampms":6,"break":"Full"},)"
      R"({"tid":"3","price":"1","amount":"1","timestampms":7,"break":""}])";
  TradePage page;
  ASSERT_EQ(read_trades_page(body, page), "");
  ASSERT_EQ(page.rows.size(), 3u);
  // Only the exact text "full" makes a trade unbookable here; "Full" and an empty break do not.
  // All three rows stay on the page, so a caller has to ask trade_bookable before booking.
  EXPECT_FALSE(trade_bookable(page.rows[0].row));
  EXPECT_TRUE(trade_bookable(page.rows[1].row));
  EXPECT_TRUE(trade_bookable(page.rows[2].row));
}

TEST(GeminiTradesPage, OneBadEntryFailsThePageWhole) {
  const std::string good = rp_trade_json("1", 5);
  // Most bodies put a valid trade before the bad one, so the reader has already accepted a row
  // when it fails. 9223372036855 is the first millisecond count whose nanoseconds overflow int64,
  // and 9223372036854776 the first count of seconds whose milliseconds do.
  const std::pair<std::string, std::string> cases[] = {
      {"[" + good + R"(,{"tid":"2","price":"1","amo)", "mytrades: invalid JSON"},
      {"", "mytrades: invalid JSON"},
      {R"({"result":"error","reason":"InvalidNonce"})", "mytrades: not an array"},
      {"[" + good + R"(,{"price":"1","amount":"1","timestampms":6},)" + rp_trade_json("3", 7) + "]",
       "mytrades: entry without tid"},
      {"[" + good + R"(,{"tid":"","price":"1","amount":"1","timestampms":6}])",
       "mytrades: entry without tid"},
      {"[" + good + R"(,{"tid":1.5,"price":"1","amount":"1","timestampms":6}])",
       "mytrades: entry without tid"},
      {"[" + good + ",[]]", "mytrades: entry without tid"},
      {"[" + good + R"(,{"tid":"2","price":"","amount":"1","timestampms":6}])",
       "mytrades: bad price for 2"},
      {"[" + good + R"(,{"tid":"2","price":"1","timestampms":6}])", "mytrades: bad amount for 2"},
      {"[" + good + R"(,{"tid":"2","price":"1","amount":"1"}])", "mytrades: no timestamp for 2"},
      {"[" + good + R"(,{"tid":"2","price":"1","amount":"1","timestampms":"soon"}])",
       "mytrades: no timestamp for 2"},
      {"[" + good + R"(,{"tid":"2","price":"1","amount":"1","timestampms":1.5e12}])",
       "mytrades: no timestamp for 2"},
      {"[" + good + R"(,{"tid":"2","price":"1","amount":"1","timestampms":-1}])",
       "mytrades: timestamp out of range for 2"},
      {"[" + good + R"(,{"tid":"2","price":"1","amount":"1","timestampms":9223372036855}])",
       "mytrades: timestamp out of range for 2"},
      {"[" + good + R"(,{"tid":"2","price":"1","amount":"1","timestamp":9223372036854776}])",
       "mytrades: timestamp out of range for 2"},
  };
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body);
    TradePage page;
    // Fills the page first, so that a failed read can be seen to leave the earlier contents alone.
    // The inner quotes make the tid a JSON string.
    ASSERT_EQ(read_trades_page("[" + rp_trade_json("\"kept\"", 1) + "]", page), "");
    // A successful read of this body would leave 0 here, so 9 surviving shows that the counter was
    // not reset before the failure.
    page.duplicates = 9;
    EXPECT_EQ(read_trades_page(body, page), text);
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0].key, "kept");
    EXPECT_EQ(page.duplicates, 9u);
  }
}

// The transfer is pasted in as raw JSON, so a case can leave out fields or give them the wrong
// type.
std::string rp_funding_json(std::string_view transfer) {
  return R"({"eventType":"Hourly Funding Transfer","hourlyFundingTransfer":)" +
         std::string(transfer) + "}";
}

FundingRow rp_funding(std::string symbol, std::string asset, int64_t amount, int64_t ms) {
  FundingRow f;
  f.instrument_symbol = std::move(symbol);
  f.asset_code = std::move(asset);
  f.amount = amount;
  f.timestamp_ms = ms;
  // Builds the id without a length limit, so it matches the reader only while symbol, colon and
  // time stay within kFundingIdMax. The symbols used with it give 25 characters.
  f.id = f.instrument_symbol + ":" + std::to_string(ms);
  return f;
}

TEST(GeminiFundingPage, ReadsDebitsAndCredits) {
  // The payments arrive with times 3, 1 and 2 seconds past the same base, and the action is
  // matched in any letter case. Between them stand an entry with no transfer and one whose
  // transfer is a string.
  const std::string body =
      "[" +
      rp_funding_json(R"({"instrumentSymbol":"BTCGUSDPERP","assetCode":"GUSD","timestamp":)"
                      R"(1700000003000,"action":"Debit","quantity":{"currency":"GUSD","value":"1.5"}})") +
      "," +
      rp_funding_json(R"({"instrumentSymbol":"BTCGUSDPERP","assetCode":"","timestamp":"1700000001000",)"
                      R"("action":"debit","quantity":{"currency":"USD","value":1.5}})") +
      "," + R"({"eventType":"Other"})" + "," +
      rp_funding_json(R"({"instrumentSymbol":"ETHGUSDPERP","timestamp":1700000002000,)"
                      R"("action":"CREDIT","quantity":{"value":"0.25"}})") +
      "," + R"({"hourlyFundingTransfer":"not an object"})" + "]";
  FundingPage page;
  ASSERT_EQ(read_funding_page(body, page), "");
  ASSERT_EQ(page.rows.size(), 3u);
  // Expected in time order. A debit is negative: 1.5 becomes -150'000'000. An empty assetCode
  // falls back to the currency of the quantity, here USD, and with neither present the asset stays
  // empty.
  const FundingRow want[] = {
      rp_funding("BTCGUSDPERP", "USD", -150'000'000, 1'700'000'001'000),
      rp_funding("ETHGUSDPERP", "", 25'000'000, 1'700'000'002'000),
      rp_funding("BTCGUSDPERP", "GUSD", -150'000'000, 1'700'000'003'000),
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rp_fields(page.rows[i].row), rp_fields(want[i]));
    EXPECT_EQ(page.rows[i].time, want[i].timestamp_ms);
    EXPECT_EQ(page.rows[i].key, "funding:" + want[i].id);
  }
  // Entries without a transfer object are counted and passed over; they do not fail the page as a
  // malformed payment does.
  EXPECT_EQ(page.skipped, 2u);
  EXPECT_EQ(page.duplicates, 0u);
  EXPECT_FALSE(page.more);
}

TEST(GeminiFundingPage, IdAndKeyShareOneCutText) {
  EXPECT_EQ(funding_id("BTCGUSDPERP", 1'700'000'000'000), "BTCGUSDPERP:1700000000000");
  EXPECT_EQ(funding_key("BTCGUSDPERP:1700000000000"), "funding:BTCGUSDPERP:1700000000000");
  // Thirty characters and the colon leave room for nine of the thirteen time digits, so
  // 1700000000000 is cut to 170000000.
  const std::string symbol(30, 'S');
  const std::string id = funding_id(symbol, 1'700'000'000'000);
  EXPECT_EQ(id, symbol + ":170000000");
  EXPECT_EQ(id.size(), kFundingIdMax);

  // The times differ only in the last digit, which the cut removes. With this symbol, all times
  // from 1700000000000 to 1700000009999 would share one id.
  const std::string body =
      "[" +
      rp_funding_json(R"({"instrumentSymbol":")" + symbol +
                      R"(","timestamp":1700000000000,"action":"Credit","quantity":{"value":"1"}})") +
      "," +
      rp_funding_json(R"({"instrumentSymbol":")" + symbol +
                      R"(","timestamp":1700000000001,"action":"Credit","quantity":{"value":"2"}})") +
      "]";
  FundingPage page;
  ASSERT_EQ(read_funding_page(body, page), "");
  // The two ids differ only past the cut: one payment as the engine would see it.
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.duplicates, 1u);
  EXPECT_EQ(page.rows[0].row.id, id);
  EXPECT_EQ(page.rows[0].key, "funding:" + id);
  // The amount 1 belongs to the first payment; the second, with 2, was dropped as a duplicate and
  // not added on.
  EXPECT_EQ(page.rows[0].row.amount, kRpE8);
}

TEST(GeminiFundingPage, OneBadPaymentFailsThePageWhole) {
  const std::string good = rp_funding_json(
      R"({"instrumentSymbol":"A","timestamp":1,"action":"Credit","quantity":{"value":"1"}})");
  // A quantity has to be an object with a usable value, so a bare "1" is refused. The text of an
  // unknown action is appended to the error, which therefore ends in a space when the action is
  // missing.
  const std::pair<std::string, std::string> cases[] = {
      {"[" + good + ",{", "fundingPayment: invalid JSON"},
      {"{}", "fundingPayment: not an array"},
      {"[" + good + "," +
           rp_funding_json(R"({"instrumentSymbol":"A","action":"Credit","quantity":{"value":"1"}})") +
           "]",
       "fundingPayment: entry without timestamp"},
      {"[" + good + "," +
           rp_funding_json(R"({"timestamp":-5,"action":"Credit","quantity":{"value":"1"}})") + "]",
       "fundingPayment: timestamp out of range"},
      {"[" + good + "," + rp_funding_json(R"({"timestamp":2,"action":"Credit"})") + "]",
       "fundingPayment: bad quantity"},
      {"[" + good + "," +
           rp_funding_json(R"({"timestamp":2,"action":"Credit","quantity":{"value":""}})") + "]",
       "fundingPayment: bad quantity"},
      {"[" + good + "," +
           rp_funding_json(R"({"timestamp":2,"action":"Credit","quantity":"1"})") + "]",
       "fundingPayment: bad quantity"},
      {"[" + good + "," +
           rp_funding_json(R"({"timestamp":2,"action":"Refund","quantity":{"value":"1"}})") + "]",
       "fundingPayment: unknown action Refund"},
      {"[" + good + "," + rp_funding_json(R"({"timestamp":2,"quantity":{"value":"1"}})") + "]",
       "fundingPayment: unknown action "},
  };
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body);
    FundingPage page;
    ASSERT_EQ(read_funding_page("[" + good + "]", page), "");
    EXPECT_EQ(read_funding_page(body, page), text);
    // A read that cleared the page before failing would leave no row here, and one that appended
    // as it went would leave two.
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0].key, "funding:A:1");
  }
}

}  // namespace
}  // namespace quovix::venues::gemini::replay_test
