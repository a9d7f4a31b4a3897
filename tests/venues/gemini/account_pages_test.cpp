// The Gemini reconcile replies: open orders and the reconcile rows made of them,
// positions, balances and margin, each reader's failure texts, and the all-or-nothing
// rule (a failed reply leaves the caller's rows as they were).

#include "venues/gemini/account_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quovix::venues::gemini::account_test {
namespace {

// The value 1 in raw units: raw amounts have eight decimals, so 0.5 is kApE8 / 2.
constexpr int64_t kApE8 = 100'000'000;

// Ties the compared fields into a tuple of references, so rows can be compared without an
// operator== of their own. The row must outlive the tuple, and a field left out here goes
// unchecked in the tests that compare rows this way.
auto ap_fields(const OrderRow& r) {
  return std::tie(r.order_id, r.client_order_id, r.symbol, r.side, r.price.raw,
                  r.original_amount.raw, r.executed_amount.raw);
}
auto ap_fields(const PositionRow& p) {
  return std::tie(p.symbol, p.quantity.raw, p.average_cost.raw);
}
auto ap_fields(const BalanceRow& b) {
  return std::tie(b.currency, b.amount.raw, b.available.raw, b.time_ms);
}

// The size check comes first and leaves the helper on a mismatch, so the loop cannot index past
// the shorter vector. It does not end the calling test, which goes on after the helper returns.
template <class Row>
void ap_expect_rows(const std::vector<Row>& got, const std::vector<Row>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ap_fields(got[i]), ap_fields(want[i]));
  }
}

// Each failed reply returns its text and leaves the row the caller held.
template <class Row, class Read>
void ap_expect_failures(Read read, const std::vector<std::pair<std::string, std::string>>& cases,
                        const Row& kept) {
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body);
    // Starting from one held row shows both kinds of damage: a reader that clears the vector loses
    // the row, and one that appends before it fails adds another.
    std::vector<Row> out = {kept};
    EXPECT_EQ(read(body, out), text);
    ap_expect_rows(out, {kept});
  }
}

// Takes price and amounts as raw units, not as whole coins: an expected price of 1 is passed as
// kApE8.
OrderRow ap_order(std::string id, std::string cid, std::string symbol, std::string side,
                  int64_t price, int64_t original, int64_t executed) {
  OrderRow r;
  r.order_id = std::move(id);
  r.client_order_id = std::move(cid);
  r.symbol = std::move(symbol);
  r.side = std::move(side);
  r.price.raw = price;
  r.original_amount.raw = original;
  r.executed_amount.raw = executed;
  return r;
}

// The entries vary in form on purpose. The order id may be a string or a whole number, and prices
// and amounts may be strings or numbers. A missing side or client id reads as empty, and an
// executed amount that is missing or unreadable reads as 0 without failing the reply.
TEST(GeminiOpenOrders, ReadsEveryEntryAfterWhatWasHeld) {
  const std::string body =
      R"([{"order_id":"73797746498585286","client_order_id":"qv0000000000ff","symbol":"btcusd",)"
      R"("side":"buy","price":"3633.00","original_amount":"0.5","executed_amount":"0.25"},)"
      R"({"order_id":12345,"symbol":"ethusd","side":"sell","price":2000,"original_amount":1.5,)"
      R"("executed_amount":"x","is_live":true},)"
      R"({"order_id":"9","symbol":"solusd","price":"1","original_amount":"2"}])";
  // The row already in the vector must stay in front, since the reader appends and does not
  // replace.
  const OrderRow held = ap_order("1", "", "x", "", 0, 0, 0);
  std::vector<OrderRow> out = {held};
  ASSERT_EQ(read_orders(body, out), "");
  ap_expect_rows(out, {held,
                       ap_order("73797746498585286", "qv0000000000ff", "btcusd", "buy",
                                363'300'000'000, kApE8 / 2, kApE8 / 4),
                       ap_order("12345", "", "ethusd", "sell", 2000 * kApE8, 3 * kApE8 / 2, 0),
                       ap_order("9", "", "solusd", "", kApE8, 2 * kApE8, 0)});
  // An empty array is a success without rows, not a failure.
  std::vector<OrderRow> none;
  ASSERT_EQ(read_orders("[]", none), "");
  EXPECT_TRUE(none.empty());
}

// The bad entry mostly follows a good one, so a reader that stored rows as it went would be caught
// with the good row left behind.
TEST(GeminiOpenOrders, AnyBadEntryFailsTheWholeReply) {
  // Also the smallest entry that passes: neither a side nor an executed amount is required, unlike
  // the id, symbol, price and original amount.
  const std::string good =
      R"({"order_id":"1","symbol":"btcusd","price":"1","original_amount":"1"})";
  ap_expect_failures<OrderRow>(
      [](std::string_view b, std::vector<OrderRow>& o) { return read_orders(b, o); },
      {
          {"[" + good + R"(,{"order_id":"1","symbol":"btcusd","price":"1","origin)",
           "orders: invalid JSON"},
          {"", "orders: invalid JSON"},
          {R"({"result":"error","reason":"x"})", "orders: not an array"},
          {"[" + good + R"(,{"order_id":"2","price":"1","original_amount":"1"}])",
           "orders: entry without order_id or symbol"},
          {"[" + good + R"(,{"symbol":"btcusd","price":"1","original_amount":"1"}])",
           "orders: entry without order_id or symbol"},
          {"[" + good + R"(,{"order_id":1.5,"symbol":"btcusd"}])",
           "orders: entry without order_id or symbol"},
          {"[" + good + ",7]", "orders: entry without order_id or symbol"},
          {"[" + good + R"(,{"order_id":"2","symbol":"btcusd","price":"","original_amount":"1"}])",
           "orders: bad price for 2"},
          {"[" + good + R"(,{"order_id":"2","symbol":"btcusd","price":"1"}])",
           "orders: bad original_amount for 2"},
      },
      ap_order("kept", "", "x", "", 1, 2, 3));
}

// The status is 2 once something has been executed and 1 otherwise, so an executed amount of -1
// still gives 1. The client id is taken only from "qv" and 12 lower-case hex digits: 0000000000ff
// gives 0xff, while upper-case digits or a foreign text give 0.
TEST(GeminiOpenOrders, FillsTheReconcileRow) {
  struct Case {
    OrderRow row;
    uint8_t side;
    uint8_t status;
    uint64_t client_order_id;
    std::string venue_id;
  };
  // At 45 characters this is longer than the 40 bytes the record keeps, so the expected id is its
  // first 40.
  const std::string long_id(45, '7');
  const Case cases[] = {
      {ap_order("123", "qv0000000000ff", "btcusd", "sell", 5, 6, 0), 1, 1, 0xff, "123"},
      {ap_order("124", "qv0000000000FF", "btcusd", "buy", 5, 6, 1), 0, 2, 0, "124"},
      // Only the exact text "sell" sells.
      {ap_order("125", "qv000000000000", "btcusd", "SELL", 5, 6, -1), 0, 1, 0, "125"},
      {ap_order(long_id, "someone-else", "btcusd", "sell", 5, 6, 3), 1, 2, 0, long_id.substr(0, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.order_id);
    ReconcileRecord rec;
    // Fills the record with a non-zero pattern first, so a field or tail byte that fill_order_row
    // leaves unwritten shows up in the checks below.
    std::memset(&rec, 0xAB, sizeof rec);
    fill_order_row(c.row, rec);
    EXPECT_EQ(rec.side, c.side);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.client_order_id, c.client_order_id);
    EXPECT_EQ(std::string_view(rec.venue_order_id, rec.venue_order_id_len), c.venue_id);
    // Bytes past the stored length have to be zero, or remains of the earlier contents would stay
    // in the record.
    for (std::size_t i = rec.venue_order_id_len; i < sizeof rec.venue_order_id; ++i) {
      EXPECT_EQ(rec.venue_order_id[i], 0) << i;
    }
    EXPECT_EQ(rec.price, c.row.price.raw);
    EXPECT_EQ(rec.qty, c.row.original_amount.raw);
    EXPECT_EQ(rec.filled, c.row.executed_amount.raw);
  }
}

// The sign of the raw quantity gives the direction: a short of 2 is -2 * kApE8.
PositionRow ap_position(std::string symbol, int64_t qty, int64_t cost) {
  PositionRow p;
  p.symbol = std::move(symbol);
  p.quantity.raw = qty;
  p.average_cost.raw = cost;
  return p;
}

// The list may be the root itself or stand under openPositions, and an empty list succeeds in both
// forms. Symbols keep the case they came in. A quantity may be a string or a number, while the
// average cost is expected as 0 both for an empty string and for the bare number 1234.
TEST(GeminiPositions, ReadsBothRootForms) {
  struct Case {
    const char* body;
    std::vector<PositionRow> rows;
  };
  const Case cases[] = {
      {R"([{"symbol":"btcgusdperp","quantity":"0.5","average_cost":"30000.5"},)"
       R"({"symbol":"ethgusdperp","quantity":-2,"average_cost":1234}])",
       {ap_position("btcgusdperp", kApE8 / 2, 3'000'050'000'000), ap_position("ethgusdperp", -2 * kApE8, 0)}},
      {R"({"openPositions":[{"symbol":"BTCGUSDPERP","quantity":"-0.1","average_cost":""}]})",
       {ap_position("BTCGUSDPERP", -kApE8 / 10, 0)}},
      {R"({"openPositions":[]})", {}},
      {"[]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<PositionRow> out;
    ASSERT_EQ(read_positions(c.body, out), "");
    ap_expect_rows(out, c.rows);
  }
}

// The text depends on the root. An object whose openPositions is missing or not an array gives one
// message, and a root that is neither object nor array gives another. An average cost may be
// empty, but a string such as "1e5" fails the reply.
TEST(GeminiPositions, FailuresLeaveTheRows) {
  ap_expect_failures<PositionRow>(
      [](std::string_view b, std::vector<PositionRow>& o) { return read_positions(b, o); },
      {
          {R"([{"symbol":"btcgusdperp","quantity":"0.5"})", "positions: invalid JSON"},
          {R"({"positions":[]})", "positions: no openPositions"},
          {R"({"openPositions":{}})", "positions: no openPositions"},
          {R"("x")", "positions: not an array"},
          {R"([{"symbol":"a","quantity":"1"},{"quantity":"1"}])", "positions: entry without symbol"},
          {R"([{"symbol":"a","quantity":"1"},3])", "positions: entry without symbol"},
          {R"([{"symbol":"a","quantity":"1"},{"symbol":"b"}])", "positions: bad quantity for b"},
          {R"([{"symbol":"b","quantity":"1","average_cost":"1e5"}])",
           "positions: bad average_cost for b"},
      },
      ap_position("kept", 1, 2));
}

// Symbols match without regard to case but only in full, so "btcgusdper" does not find the longer
// name. The later of two matches wins, here quantity 3 over 1, and the result carries the spelling
// of that row. Without a match the answer is a flat position under the symbol asked for.
TEST(GeminiPositions, TheLastRowOfASymbolIsItsPosition) {
  const std::vector<PositionRow> rows = {ap_position("btcgusdperp", 1, 10),
                                         ap_position("ethgusdperp", 2, 20),
                                         ap_position("BTCGUSDPERP", 3, 30)};
  ap_expect_rows<PositionRow>({position_for(rows, "BtcGusdPerp")}, {ap_position("BTCGUSDPERP", 3, 30)});
  ap_expect_rows<PositionRow>({position_for(rows, "ethgusdperp")}, {ap_position("ethgusdperp", 2, 20)});
  ap_expect_rows<PositionRow>({position_for(rows, "solgusdperp")}, {ap_position("solgusdperp", 0, 0)});
  ap_expect_rows<PositionRow>({position_for(rows, "btcgusdper")}, {ap_position("btcgusdper", 0, 0)});
  ap_expect_rows<PositionRow>({position_for(rows, "")}, {ap_position("", 0, 0)});
}

// A time of 0 stands for an entry whose timestamp could not be read.
BalanceRow ap_balance(std::string currency, int64_t amount, int64_t available, int64_t ms) {
  BalanceRow b;
  b.currency = std::move(currency);
  b.amount.raw = amount;
  b.available.raw = available;
  b.time_ms = ms;
  return b;
}

// The ninth decimal is rounded, not cut: 1.000000015 is 100'000'001.5 units and becomes kApE8 + 2.
// A timestamp that is not a valid time text, or is a number, reads as 0 and does not fail the
// entry.
TEST(GeminiBalances, ReadsEntriesAndTheirFigures) {
  const char* body =
      R"([{"type":"exchange","currency":"BTC","amount":"1.000000015","available":"0.5",)"
      R"("availableForWithdrawal":"0.5","_timestamp":"2024-01-02T03:04:05.678Z"},)"
      R"({"currency":"USD","amount":10,"available":12,"_timestamp":"not a time"},)"
      R"({"currency":"LONGASSET9","amount":"0","available":"0","_timestamp":17}])";
  std::vector<BalanceRow> out;
  ASSERT_EQ(read_balances(body, out), "");
  ap_expect_rows(out, {ap_balance("BTC", kApE8 + 2, kApE8 / 2, 1'704'164'645'678),
                       ap_balance("USD", 10 * kApE8, 12 * kApE8, 0),
                       ap_balance("LONGASSET9", 0, 0, 0)});
  // The rows with time 0 do not hide the one real time, and when no row has a time the answer is
  // 0.
  EXPECT_EQ(balances_time_ms(out), 1'704'164'645'678);
  EXPECT_EQ(balances_time_ms({ap_balance("USD", 1, 1, 0)}), 0);

  // Locked is the amount less what is available: 100'000'002 - 50'000'000 = 50'000'002. Free and
  // locked then add up to the total.
  const BalanceValues btc = balance_values(out[0]);
  EXPECT_EQ(btc.free, kApE8 / 2);
  EXPECT_EQ(btc.locked, kApE8 / 2 + 2);
  EXPECT_EQ(btc.total, kApE8 + 2);
  EXPECT_EQ(btc.equity, kApE8 + 2);
  EXPECT_EQ(btc.maintenance, 0);
  // More available than the amount: nothing is locked.
  const BalanceValues usd = balance_values(out[1]);
  EXPECT_EQ(usd.free, 12 * kApE8);
  EXPECT_EQ(usd.locked, 0);
  // The total follows free plus locked, so here it is the 12 available and not the reported amount
  // of 10.
  EXPECT_EQ(usd.total, 12 * kApE8);
  EXPECT_EQ(usd.equity, 12 * kApE8);
}

// Guards against a fixed limit on the number of entries: the row at index 32 must be there with
// its own currency and amount, not dropped without an error.
TEST(GeminiBalances, ThirtyThreeEntriesAreAllRead) {
  std::string body = "[";
  for (int i = 0; i < 33; ++i) {
    if (i > 0) body += ",";
    body += R"({"currency":"A)" + std::to_string(i) + R"(","amount":")" + std::to_string(i) +
            R"(","available":"0"})";
  }
  body += "]";
  std::vector<BalanceRow> out;
  ASSERT_EQ(read_balances(body, out), "");
  ASSERT_EQ(out.size(), 33u);
  EXPECT_EQ(out[32].currency, "A32");
  EXPECT_EQ(out[32].amount.raw, 32 * kApE8);
}

// Both figures are required here, unlike the executed amount of an order: an empty amount or a
// boolean available fails the reply and names the currency.
TEST(GeminiBalances, FailuresLeaveTheRows) {
  ap_expect_failures<BalanceRow>(
      [](std::string_view b, std::vector<BalanceRow>& o) { return read_balances(b, o); },
      {
          {R"([{"currency":"BTC","amount":"1","available":"1"},{"curr)", "balances: invalid JSON"},
          {R"({"currency":"BTC"})", "balances: not an array"},
          {R"([{"currency":"BTC","amount":"1","available":"1"},{"amount":"1","available":"1"}])",
           "balances: entry without currency"},
          {R"([null])", "balances: entry without currency"},
          {R"([{"currency":"BTC","amount":"","available":"1"}])", "balances: bad amount for BTC"},
          {R"([{"currency":"BTC","amount":"1","available":true}])",
           "balances: bad available for BTC"},
      },
      ap_balance("kept", 1, 2, 3));
}

TEST(GeminiMargin, ReadsTheMarginFigures) {
  MarginRow m;
  ASSERT_EQ(read_margin(R"({"margin_assets_value":"1000.5","initial_margin":"200",)"
                        R"("available_margin":800.5,"margin_maintenance_limit":"100"})",
                        m),
            "");
  // Available margin becomes free (800.5 is 80'050'000'000), initial margin becomes locked, and
  // the assets value serves as both total and equity. The maintenance figure is the limit from the
  // reply.
  const BalanceValues v = margin_values(m);
  EXPECT_EQ(v.free, 80'050'000'000);
  EXPECT_EQ(v.locked, 20'000'000'000);
  EXPECT_EQ(v.total, 100'050'000'000);
  EXPECT_EQ(v.equity, 100'050'000'000);
  EXPECT_EQ(v.maintenance, 10'000'000'000);
  EXPECT_FALSE(v.has_extra);

  MarginRow no_limit;
  // Set to a non-zero value beforehand, so the check proves that a reply without the limit resets
  // it to 0 and does not keep the figure of an earlier reply.
  no_limit.margin_maintenance_limit = 5;
  ASSERT_EQ(read_margin(R"({"margin_assets_value":1,"initial_margin":0,"available_margin":1})",
                        no_limit),
            "");
  EXPECT_EQ(no_limit.margin_maintenance_limit, 0);
}

// The maintenance limit may be missing, but when present it must be readable; a bad one gives the
// same text as the three required figures, although that text does not name it.
TEST(GeminiMargin, FailuresLeaveTheRow) {
  const std::string bad = "margin: bad margin_assets_value, initial_margin or available_margin";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"margin_assets_value":"1","initial)", "margin: invalid JSON"},
      {"[]", "margin: not an object"},
      {R"({"initial_margin":"1","available_margin":"1"})", bad},
      {R"({"margin_assets_value":"1","initial_margin":"x","available_margin":"1"})", bad},
      {R"({"margin_assets_value":"1","initial_margin":"1"})", bad},
      {R"({"margin_assets_value":"1","initial_margin":"1","available_margin":"1",)"
       R"("margin_maintenance_limit":"bad"})",
       bad},
  };
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body);
    MarginRow m;
    // Marks two figures with values that none of the replies contain, so a partly written row is
    // noticed.
    m.margin_assets_value = 11;
    m.available_margin = 12;
    EXPECT_EQ(read_margin(body, m), text);
    EXPECT_EQ(m.margin_assets_value, 11);
    EXPECT_EQ(m.available_margin, 12);
  }
}

// Status 400, no transport failure, a complete JSON body and this exact reason must all come
// together. The same body with status 200 does not count, nor does one cut off inside the reason.
TEST(GeminiMargin, TellsTheNoDerivativesRefusal) {
  const char* refusal =
      R"({"result":"error","reason":"AccountNotOfTypeRequired","message":"spot only"})";
  struct Case {
    int32_t status;
    bool transport;
    const char* body;
    bool refused;
  };
  const Case cases[] = {
      {400, false, refusal, true},
      {200, false, refusal, false},
      {0, true, refusal, false},
      {400, false, R"({"result":"error","reason":"InvalidSignature","message":"x"})", false},
      {400, false, R"({"result":"error","reason":"AccountNotOfTypeRequi)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The starting values show that both outputs are written only when the refusal is recognized.
    // Otherwise the caller's texts stay as they were, even if the body held another reason.
    std::string reason = "r";
    std::string message = "m";
    EXPECT_EQ(is_no_derivatives_reply(c.status, c.transport, c.body, reason, message), c.refused);
    EXPECT_EQ(reason, c.refused ? "AccountNotOfTypeRequired" : "r");
    EXPECT_EQ(message, c.refused ? "spot only" : "m");
  }
}

}  // namespace
}  // namespace quovix::venues::gemini::account_test
