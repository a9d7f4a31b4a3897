/*
 * Parses complete replies for account summaries, positions and open orders, and checks the status,
 * the rows handed to the sink and the server time. Rows reach the sink one by one while the reply
 * is being read, so a reply that turns out unreadable may already have delivered some; only Ok
 * means that the set is complete. For each kind of reply one test checks the converted values, and
 * another goes through damaged or unusual shapes. The helpers clear the collected rows before each
 * parse, so the row counts belong to a single reply.
 */
#include "venues/deribit/reconcile_replies.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quovix::venues::deribit::reconcile_replies_test {
namespace {

namespace od = simdjson::ondemand;
// Prices and amounts are integers scaled by this factor, so 2.5 is expected as 250,000,000.
constexpr int64_t kE8 = 100'000'000;

// The private connection's parser, with a small ceiling so a test can pass it; texts are
// followed by 64 readable bytes that are not JSON. Rows are kept as the sink sees them
// (their views hold until the next parse).
class DeribitReconcileRepliesTest : public ::testing::Test {
 protected:
  // The pointer is good until the next call, which replaces the buffer. Callers pass the size of
  // the text and not of the buffer, so the added bytes are readable but not part of the reply.
  const char* frame(const std::string& text) {
    buffer = text;
    buffer.append(64, '}');
    return buffer.data();
  }
  ReconcileStatus summaries(const std::string& text) {
    portfolios.clear();
    // A value that no case expects, so a 0 afterwards shows that the parser wrote it and did not
    // merely leave the variable alone.
    us_out = -7;
    return parse_account_summaries(parser, text.size(), frame(text), us_out,
                                   [this](const PortfolioRecord& p) { portfolios.push_back(p); });
  }
  ReconcileStatus positions_of(const std::string& text) {
    positions.clear();
    return parse_positions(parser, text.size(), frame(text),
                           [this](const PositionRecord& p) { positions.push_back(p); });
  }
  ReconcileStatus orders_of(const std::string& text) {
    orders.clear();
    return parse_open_orders(parser, text.size(), frame(text),
                             [this](const OpenOrderRecord& o) { orders.push_back(o); });
  }

  // The limit is in bytes; the summaries test passes it with a padding string of 5000.
  od::parser parser{4096};
  std::string buffer;
  int64_t us_out = 0;
  std::vector<PortfolioRecord> portfolios;
  std::vector<PositionRecord> positions;
  std::vector<OpenOrderRecord> orders;
};

// The USD numbers are chosen so that each source can be told apart: 100000 less 20000 gives 80000
// available, and the equity is 110000 from its own member, not the margin balance.
constexpr const char* kBtc =
    R"({"currency":"BTC","balance":2,"equity":2.5,"available_funds":1.5,"initial_margin":0.5,
        "maintenance_margin":0.25,"margin_balance":2.4,"cross_collateral_enabled":true,
        "total_margin_balance_usd":100000,"total_initial_margin_usd":20000,
        "total_equity_usd":110000})";
// Has no cross-collateral members, which must read as off and not as an error.
constexpr const char* kEth =
    R"({"currency":"ETH","balance":10,"equity":10,"available_funds":10,"initial_margin":0,
        "maintenance_margin":0})";

// The server time stands behind the result in this reply and is still found. It is passed on in
// microseconds, unscaled.
TEST_F(DeribitReconcileRepliesTest, AccountSummaries) {
  ASSERT_EQ(summaries(std::string(R"({"jsonrpc":"2.0","id":8,"result":{"id":1,"summaries":[)") +
                      kBtc + "," + kEth + R"(]},"usIn":1,"usOut":1700000000000999,"usDiff":5})"),
            ReconcileStatus::Ok);
  EXPECT_EQ(us_out, 1'700'000'000'000'999);
  ASSERT_EQ(portfolios.size(), 2u);
  const PortfolioRecord& btc = portfolios[0];
  EXPECT_EQ(btc.valid, 1);
  EXPECT_EQ(btc.currency, "BTC");
  EXPECT_EQ(btc.balance, 2 * kE8);
  EXPECT_EQ(btc.equity, 250'000'000);
  EXPECT_EQ(btc.available_funds, 150'000'000);
  EXPECT_EQ(btc.initial_margin, 50'000'000);
  EXPECT_EQ(btc.maintenance_margin, 25'000'000);
  EXPECT_EQ(btc.cross_collateral, 1);
  EXPECT_EQ(btc.usd_available, 80'000 * kE8);
  EXPECT_EQ(btc.usd_equity, 110'000 * kE8);
  EXPECT_EQ(portfolios[1].currency, "ETH");
  EXPECT_EQ(portfolios[1].cross_collateral, 0);
  EXPECT_EQ(portfolios[1].balance, 10 * kE8);
}

// Checks what is left in the rows and in the server time when a reply is not a plain success.
TEST_F(DeribitReconcileRepliesTest, AccountSummaryShapes) {
  struct Case {
    std::string text;
    ReconcileStatus status;
    std::size_t rows;
    int64_t us_out;
  };
  // Lacks the balance and other required amounts, so the row is refused although its currency is
  // good.
  const std::string bad = R"({"currency":"BTC","equity":1})";
  // An error member decides the reply even when it is null or a result is there too, and the
  // server time is then 0. An unreadable result still reports its time, as the row with 12 shows.
  // A time that is missing or written as 1.7e15 gives 0 without spoiling the reply. With a bad row
  // in the middle only the row before it is delivered; reading does not resume behind it.
  const Case cases[] = {
      {std::string(R"({"id":8,"result":{"summaries":[)") + kEth + "]}}", ReconcileStatus::Ok, 1, 0},
      {R"({"id":8,"usOut":1.7e15,"result":{"summaries":[]}})", ReconcileStatus::Ok, 0, 0},
      {R"({"id":8,"usOut":12,"result":{"summaries":[]},"error":{"code":1}})",
       ReconcileStatus::ErrorReply, 0, 0},
      {R"({"id":8,"error":null})", ReconcileStatus::ErrorReply, 0, 0},
      {R"({"id":8,"usOut":12,"result":[]})", ReconcileStatus::Unreadable, 0, 12},
      {R"({"id":8,"result":{"summaries":{}}})", ReconcileStatus::Unreadable, 0, 0},
      {R"({"id":8,"result":{}})", ReconcileStatus::Unreadable, 0, 0},
      {std::string(R"({"id":8,"result":{"summaries":[)") + kEth + "," + bad + "," + kEth + "]}}",
       ReconcileStatus::Unreadable, 1, 0},
      {std::string(R"({"id":8,"result":{"summaries":[)") + kEth + ",7]}}",
       ReconcileStatus::Unreadable, 1, 0},
      {"{}", ReconcileStatus::Unreadable, 0, 0},
      {" { } ", ReconcileStatus::Unreadable, 0, 0},
      {"[]", ReconcileStatus::Unreadable, 0, 0},
      {"", ReconcileStatus::Unreadable, 0, 0},
      {"not json", ReconcileStatus::Unreadable, 0, 0},
      // Beyond the parser's ceiling.
      {R"({"id":8,"pad":")" + std::string(5000, 'x') + R"(","result":{"summaries":[]}})",
       ReconcileStatus::Unreadable, 0, 0},
  };
  for (const Case& c : cases) {
    // Cut to 120 characters because one of the texts is over 5000 long.
    SCOPED_TRACE(c.text.substr(0, 120));
    EXPECT_EQ(summaries(c.text), c.status);
    EXPECT_EQ(portfolios.size(), c.rows);
    EXPECT_EQ(us_out, c.us_out);
  }
}

// The sign of the size carries the side, so the short position comes out as -500. A null or
// missing average price becomes 0, and a position of size 0 is still handed on, which leaves it to
// the sink to drop it.
TEST_F(DeribitReconcileRepliesTest, Positions) {
  ASSERT_EQ(positions_of(R"({"jsonrpc":"2.0","id":100,"result":[
      {"total_profit_loss":0.1,"size_currency":-0.01,"size":-500,"settlement_price":50000,
       "kind":"future","instrument_name":"BTC-PERPETUAL","average_price":50123.5,"direction":"sell"},
      {"size":3,"instrument_name":"ETH-PERPETUAL","average_price":null},
      {"size":0,"instrument_name":"SOL_USDC"}]})"),
            ReconcileStatus::Ok);
  ASSERT_EQ(positions.size(), 3u);
  EXPECT_EQ(positions[0].instrument_name, "BTC-PERPETUAL");
  EXPECT_EQ(positions[0].size, -500 * kE8);
  // 50123.5 times 100,000,000.
  EXPECT_EQ(positions[0].average_price, 5'012'350'000'000);
  EXPECT_EQ(positions[1].instrument_name, "ETH-PERPETUAL");
  EXPECT_EQ(positions[1].size, 3 * kE8);
  EXPECT_EQ(positions[1].average_price, 0);
  EXPECT_EQ(positions[2].size, 0);
  EXPECT_EQ(positions[2].average_price, 0);
}

// Size and instrument name are required for each row, and a size in quotes does not count as a
// number.
TEST_F(DeribitReconcileRepliesTest, PositionShapes) {
  struct Case {
    const char* text;
    ReconcileStatus status;
    std::size_t rows;
  };
  // How many rows get out depends on where the fault is. An error behind the result, or a reply
  // cut short, delivers none, even though the row itself is whole. A second value behind the root
  // is noticed only after the row has gone out, so the count is 1 and the status alone tells that
  // the reply is bad. A trailing blank does no harm.
  const Case cases[] = {
      {R"({"id":100,"result":[]})", ReconcileStatus::Ok, 0},
      {R"({"id":100,"result":[{"size":1,"instrument_name":"A"},{"instrument_name":"B"}]})",
       ReconcileStatus::Unreadable, 1},
      {R"({"id":100,"result":[{"size":"1","instrument_name":"A"}]})", ReconcileStatus::Unreadable,
       0},
      {R"({"id":100,"result":[{"size":1}]})", ReconcileStatus::Unreadable, 0},
      {R"({"id":100,"result":[1]})", ReconcileStatus::Unreadable, 0},
      {R"({"id":100,"result":{}})", ReconcileStatus::Unreadable, 0},
      {R"({"id":100})", ReconcileStatus::Unreadable, 0},
      {R"({"id":100,"result":[{"size":1,"instrument_name":"A"}],"error":{}})",
       ReconcileStatus::ErrorReply, 0},
      // Cut short, or with more behind the root: the reply is not complete.
      {R"({"id":100,"result":[{"size":1,"instrument_name":"A"}])", ReconcileStatus::Unreadable, 0},
      {R"({"id":100,"result":[{"size":1,"instrument_name":"A"}],"usOut":)",
       ReconcileStatus::Unreadable, 0},
      {R"({"id":100,"result":[{"size":1,"instrument_name":"A"}]} {})", ReconcileStatus::Unreadable,
       1},
      {R"({"id":100,"result":[{"size":1,"instrument_name":"A"}],"usOut":5} )", ReconcileStatus::Ok,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(positions_of(c.text), c.status);
    EXPECT_EQ(positions.size(), c.rows);
  }
}

// Strings are handed on as the venue wrote them: the label is not decoded, and the instrument is
// not looked up.
TEST_F(DeribitReconcileRepliesTest, OpenOrders) {
  ASSERT_EQ(orders_of(R"({"jsonrpc":"2.0","id":200,"result":[
      {"time_in_force":"good_til_cancelled","reduce_only":false,"price":0.0028,
       "post_only":false,"order_type":"limit","order_state":"open","order_id":"146062",
       "max_show":10,"last_update_timestamp":1550050594882,"label":"qv000000000abc",
       "is_liquidation":false,"instrument_name":"BTC-15FEB19-3250-P","filled_amount":2.5,
       "direction":"buy","creation_timestamp":1550050594882,"amount":10},
      {"order_id":"146063","instrument_name":"ETH-PERPETUAL","direction":"sell","amount":1,
       "label":null,"price":"market_price"}]})"),
            ReconcileStatus::Ok);
  ASSERT_EQ(orders.size(), 2u);
  const OpenOrderRecord& o = orders[0];
  EXPECT_EQ(o.instrument_name, "BTC-15FEB19-3250-P");
  EXPECT_EQ(o.order_id, "146062");
  EXPECT_EQ(o.label, "qv000000000abc");
  EXPECT_EQ(o.direction, "buy");
  EXPECT_EQ(o.order_state, "open");
  // 0.0028 times 100,000,000.
  EXPECT_EQ(o.price, 280'000);
  EXPECT_EQ(o.amount, 10 * kE8);
  EXPECT_EQ(o.filled_amount, 250'000'000);
  // The second order has only the four required members in usable form. A null label and a missing
  // state become empty strings, and a price given as text becomes 0, so a price of 0 does not
  // prove that the venue sent a number.
  const OpenOrderRecord& bare = orders[1];
  EXPECT_EQ(bare.direction, "sell");
  EXPECT_EQ(bare.label, "");
  EXPECT_EQ(bare.order_state, "");
  EXPECT_EQ(bare.price, 0);
  EXPECT_EQ(bare.amount, kE8);
  EXPECT_EQ(bare.filled_amount, 0);
}

// Order id, instrument name, direction and amount must each be present and of the right kind.
TEST_F(DeribitReconcileRepliesTest, OpenOrderShapes) {
  struct Case {
    const char* text;
    ReconcileStatus status;
    std::size_t rows;
  };
  // The first order of the second reply is good and is delivered before the missing direction of
  // the next one is met, hence one row with Unreadable. An order id written as a number is
  // refused, not converted. In the last row the error stands before the id, so the order of
  // members does not matter.
  const Case cases[] = {
      {R"({"id":200,"result":[]})", ReconcileStatus::Ok, 0},
      {R"({"id":200,"result":[{"order_id":"1","instrument_name":"A","direction":"buy","amount":1},
          {"order_id":"2","instrument_name":"A","amount":1}]})",
       ReconcileStatus::Unreadable, 1},
      {R"({"id":200,"result":[{"order_id":"1","instrument_name":"A","direction":"buy",
          "amount":"1"}]})",
       ReconcileStatus::Unreadable, 0},
      {R"({"id":200,"result":[{"order_id":1,"instrument_name":"A","direction":"buy","amount":1}]})",
       ReconcileStatus::Unreadable, 0},
      {R"({"id":200,"result":[{"order_id":"1","direction":"buy","amount":1}]})",
       ReconcileStatus::Unreadable, 0},
      {R"({"id":200,"result":["x"]})", ReconcileStatus::Unreadable, 0},
      {R"({"error":{"code":13009},"id":200})", ReconcileStatus::ErrorReply, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(orders_of(c.text), c.status);
    EXPECT_EQ(orders.size(), c.rows);
  }
}

}  // namespace
}  // namespace quovix::venues::deribit::reconcile_replies_test
