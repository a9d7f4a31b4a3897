#include "venues/lighter/ws_messages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/alloc_count.hpp"
#include "venues/lighter/account_rows.hpp"
#include "venues/lighter/refusal_class.hpp"

namespace quovix::venues::lighter::ws_messages_test {
namespace {

namespace od = simdjson::ondemand;

constexpr int64_t kAccount = 12;
constexpr std::size_t kCapacity = std::size_t{64} << 10;

// The text with the receive buffer's zeroed padding behind it.
struct Padded {
  explicit Padded(std::string_view t) : bytes(t), size(t.size()) {
    bytes.append(kMessagePadding, '\0');
  }
  std::string bytes;
  std::size_t size;
};

// The message's views point into its text, which stays until the next parse (as a receive
// buffer does).
WsMessage parse(MessageReader& reader, std::string_view text) {
  static Padded last("");
  last = Padded(text);
  return parse_ws_message(reader, last.size, last.bytes.data());
}

class WsMessages : public ::testing::Test {
 protected:
  MessageReader reader{kAccount, kCapacity};
};

// ---- read_int_value -------------------------------------------------------------------

struct IntCase {
  const char* value;
  bool ok;
  int64_t want;
};

TEST(ReadIntValue, NumbersAndStrings) {
  const IntCase cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"7", true, 7},
      {"-7", true, -7},
      {"5 ", true, 5},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"12345678901234567890", false, 0},  // 20 digits
      {"01", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"-", false, 0},
      {"\"42\"", true, 42},
      {"\"-42\"", true, -42},
      {"\"9223372036854775807\"", true, INT64_MAX},
      {"\"9223372036854775808\"", false, 0},
      {"\"4x\"", false, 0},
      {"\"\"", false, 0},
      {"\" 1\"", false, 0},
      {"\"+1\"", false, 0},
      {"true", false, 0},
      {"null", false, 0},
      {"{}", false, 0},
      {"[1]", false, 0},
  };
  od::parser parser;
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.value);
    const Padded p(std::string("{\"v\":") + c.value + "}");
    od::document doc;
    ASSERT_EQ(parser.iterate(p.bytes.data(), p.size, p.bytes.size()).get(doc), simdjson::SUCCESS);
    od::value v;
    ASSERT_EQ(doc.find_field("v").get(v), simdjson::SUCCESS);
    int64_t out = 99;
    EXPECT_EQ(read_int_value(v, out), c.ok);
    EXPECT_EQ(out, c.ok ? c.want : 99);  // untouched on failure
  }
}

// ---- order rows ------------------------------------------------------------------------

constexpr std::string_view kOrdersUpdate =
    R"({"type":"update/account_all_orders","channel":"account_all_orders:12","orders":{)"
    R"("1":[{"order_index":281474976710657,"client_order_index":7,"order_id":"281474976710657",)"
    R"("market_index":1,"owner_account_index":12,"initial_base_amount":"0.5",)"
    R"("price":"3050.25","nonce":5,"remaining_base_amount":"0.2","is_ask":false,)"
    R"("base_size":5000,"filled_base_amount":"0.3","status":"open","trigger_price":"0",)"
    R"("transaction_time":1722000000123456,"extra":{"deep":[1,[2,{"x":null}]]}}],)"
    R"("3":[{"market_index":3,"order_index":9,"client_order_index":-4,"price":"0.000001",)"
    R"("initial_base_amount":"10.123456785","remaining_base_amount":"0",)"
    R"("filled_base_amount":"10.123456789","is_ask":true,"status":"can\u0063eled-post-only"}]}})";

TEST_F(WsMessages, OrdersUpdateGivesEveryRowInOrder) {
  const WsMessage m = parse(reader, kOrdersUpdate);
  ASSERT_EQ(m.kind, WsKind::Orders);
  EXPECT_EQ(m.type, "update/account_all_orders");
  EXPECT_EQ(m.channel, "account_all_orders:12");
  EXPECT_TRUE(m.has_orders);
  EXPECT_FALSE(m.has_trades || m.subscribed || m.is_reply);
  ASSERT_EQ(reader.order_rows.size(), 2u);
  const OrderRow& a = reader.order_rows[0];
  EXPECT_EQ(a.market_index, 1);
  EXPECT_EQ(a.order_index, 281474976710657);
  EXPECT_EQ(a.client_order_index, 7);
  EXPECT_EQ(a.price, 305'025'000'000);
  EXPECT_EQ(a.initial_amount, 50'000'000);
  EXPECT_EQ(a.remaining_amount, 20'000'000);
  EXPECT_EQ(a.filled_amount, 30'000'000);
  EXPECT_EQ(a.is_ask, 0);
  EXPECT_EQ(a.status, "open");
  EXPECT_EQ(a.transaction_time, 1722000000123456);
  const OrderRow& b = reader.order_rows[1];
  EXPECT_EQ(b.market_index, 3);
  EXPECT_EQ(b.order_index, 9);
  EXPECT_EQ(b.client_order_index, -4);
  EXPECT_EQ(b.price, 100);
  EXPECT_EQ(b.initial_amount, 1'012'345'679);  // a ninth digit of 5 rounds away from zero
  EXPECT_EQ(b.remaining_amount, 0);
  EXPECT_EQ(b.filled_amount, 1'012'345'679);
  EXPECT_EQ(b.is_ask, 1);
  EXPECT_EQ(b.status, "canceled-post-only");  // unescaped
  EXPECT_EQ(b.transaction_time, 0);           // absent
  EXPECT_TRUE(reader.trade_rows.empty());
}

TEST_F(WsMessages, OrdersAsOneArray) {
  const WsMessage m =
      parse(reader,
            R"({"orders":[{"market_index":0,"status":"filled"},{"market_index":2,"status":"x"}]})");
  ASSERT_EQ(m.kind, WsKind::Orders);
  ASSERT_EQ(reader.order_rows.size(), 2u);
  EXPECT_EQ(reader.order_rows[0].market_index, 0);
  EXPECT_EQ(reader.order_rows[0].status, "filled");
  EXPECT_EQ(reader.order_rows[1].market_index, 2);
  // Absent members keep their defaults.
  EXPECT_EQ(reader.order_rows[0].order_index, 0);
  EXPECT_EQ(reader.order_rows[0].price, 0);
  EXPECT_EQ(reader.order_rows[0].is_ask, 0);
}

TEST_F(WsMessages, EmptyOrdersStillAnOrdersUpdate) {
  for (const char* text : {R"({"orders":{}})", R"({"orders":[]})", R"({"orders":{"1":[]}})"}) {
    SCOPED_TRACE(text);
    const WsMessage m = parse(reader, text);
    EXPECT_EQ(m.kind, WsKind::Orders);
    EXPECT_TRUE(reader.order_rows.empty());
  }
}

TEST_F(WsMessages, UnreadableTransactionTimeIsZeroNotAFault) {
  for (const char* t : {R"("abc")", "1.5", "null", R"({"a":1})", "12345678901234567890"}) {
    SCOPED_TRACE(t);
    const WsMessage m =
        parse(reader, std::string(R"({"orders":[{"market_index":1,"status":"open",)") +
                          R"("transaction_time":)" + t + "}]}");
    ASSERT_EQ(m.kind, WsKind::Orders);
    ASSERT_EQ(reader.order_rows.size(), 1u);
    EXPECT_EQ(reader.order_rows[0].transaction_time, 0);
  }
}

// Each order object inside {"orders":{"1":[GOOD, X]}}: the whole message is unreadable and
// leaves no row, also the good one before it.
TEST_F(WsMessages, BadOrderObjectMakesTheWholeMessageUnreadable) {
  const char* bad[] = {
      R"({"market_index":1})",                                        // no status
      R"({"market_index":1,"status":""})",                            // empty status
      R"({"market_index":-1,"status":"open"})",                       // negative market
      R"({"status":"open"})",                                         // no market
      R"({"market_index":1,"status":"open","price":3050.25})",        // decimal as a number
      R"({"market_index":1,"status":"open","price":"1.123456789"})",  // nine non-zero digits
      R"({"market_index":1,"status":"open","filled_base_amount":1})",
      R"({"market_index":1,"status":"open","is_ask":"true"})",
      R"({"market_index":1,"status":"open","is_ask":1})",
      R"({"market_index":1,"status":7})",
      R"({"market_index":1.5,"status":"open"})",
      R"({"market_index":1,"status":"open","order_index":"x"})",
      R"({"market_index":1,"status":"open","client_order_index":12345678901234567890})",
      R"({"market_index":1,"status":"open","price":"1","price":"2"})",  // given twice
      R"({"market_index":1,"status":"open","status":"filled"})",
      R"([])",
      R"("open")",
  };
  for (const char* o : bad) {
    SCOPED_TRACE(o);
    const WsMessage m = parse(
        reader, std::string(R"({"orders":{"1":[{"market_index":1,"status":"open"},)") + o + "]}}");
    EXPECT_EQ(m.kind, WsKind::Unreadable);
    EXPECT_TRUE(reader.order_rows.empty());
    EXPECT_TRUE(m.type.empty() && !m.has_orders);
  }
}

TEST_F(WsMessages, OrdersOfAnotherShapeAreUnreadable) {
  for (const char* v : {"null", "5", R"("x")", R"({"1":{}})", R"({"1":[1]})", R"({"1":null})"}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(parse(reader, std::string(R"({"orders":)") + v + "}").kind, WsKind::Unreadable);
    EXPECT_EQ(parse(reader, std::string(R"({"trades":)") + v + "}").kind, WsKind::Unreadable);
  }
}

// ---- trade rows ------------------------------------------------------------------------

std::string trade(std::string_view members) {
  return std::string(R"({"trade_id":9001,"market_id":1,"price":"3050.5","size":"0.3",)") +
         R"("usd_amount":"915.15","maker_fee":20,"taker_fee":50,"timestamp":1722000000123,)" +
         R"("ask_id":111,"bid_id":222,"ask_client_id":11,"bid_client_id":22)" +
         (members.empty() ? "" : ",") + std::string(members) + "}";
}

std::string trades_message(const std::vector<std::string>& objects) {
  std::string t = R"({"type":"update/account_all_trades","channel":"account_all_trades:12",)"
                  R"("trades":{"1":[)";
  for (std::size_t i = 0; i < objects.size(); ++i) t += (i ? "," : "") + objects[i];
  return t + "]}}";
}

struct TradeWant {
  uint8_t is_ask, is_maker;
  int64_t fee, order_index, client_order_index;
  uint8_t second_of_pair;
};

struct TradeCase {
  const char* name;
  std::string members;
  std::vector<TradeWant> rows;
};

TEST_F(WsMessages, TradeRowsPerSideOfTheAccount) {
  const TradeCase cases[] = {
      {"our ask, maker",
       R"("is_maker_ask":true,"ask_account_id":12,"bid_account_id":34)",
       {{1, 1, 20, 111, 11, 0}}},
      {"our ask, taker",
       R"("is_maker_ask":false,"ask_account_id":12,"bid_account_id":34)",
       {{1, 0, 50, 111, 11, 0}}},
      {"our bid while the ask made: taker fee",
       R"("is_maker_ask":true,"ask_account_id":34,"bid_account_id":12)",
       {{0, 0, 50, 222, 22, 0}}},
      {"our bid, maker",
       R"("is_maker_ask":false,"ask_account_id":34,"bid_account_id":12)",
       {{0, 1, 20, 222, 22, 0}}},
      {"self-trade: ask row first, bid row second of the pair",
       R"("is_maker_ask":true,"ask_account_id":12,"bid_account_id":12)",
       {{1, 1, 20, 111, 11, 0}, {0, 0, 50, 222, 22, 1}}},
      {"account ids as strings",
       R"("ask_account_id":"34","bid_account_id":"12")",
       {{0, 1, 20, 222, 22, 0}}},
      {"two other accounts", R"("is_maker_ask":true,"ask_account_id":34,"bid_account_id":56)", {}},
      {"no account ids", R"("is_maker_ask":true)", {}},
  };
  for (const TradeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const WsMessage m = parse(reader, trades_message({trade(c.members)}));
    ASSERT_EQ(m.kind, WsKind::Trades);
    EXPECT_EQ(m.channel, "account_all_trades:12");
    ASSERT_EQ(reader.trade_rows.size(), c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const AccountTradeRow& r = reader.trade_rows[i];
      const TradeWant& w = c.rows[i];
      EXPECT_EQ(r.market_id, 1);
      EXPECT_EQ(r.trade_id, 9001u);
      EXPECT_EQ(r.price, 305'050'000'000);
      EXPECT_EQ(r.size, 30'000'000);
      EXPECT_EQ(r.usd_amount, 91'515'000'000);
      EXPECT_EQ(r.timestamp_ms, 1722000000123);
      EXPECT_EQ(r.is_ask, w.is_ask);
      EXPECT_EQ(r.is_maker, w.is_maker);
      EXPECT_EQ(r.fee, w.fee);
      EXPECT_EQ(r.order_index, w.order_index);
      EXPECT_EQ(r.client_order_index, w.client_order_index);
      EXPECT_EQ(r.second_of_pair, w.second_of_pair);
    }
  }
}

TEST_F(WsMessages, TradeValuesAtTheirLimits) {
  struct Case {
    const char* name;
    std::string object;
    uint64_t trade_id;
    int64_t size;
  };
  const std::string ours = R"("ask_account_id":12)";
  const Case cases[] = {
      {"20-digit trade id", R"({"trade_id":18446744073709551615,"market_id":0,)" + ours + "}",
       UINT64_MAX, 0},
      {"trade id as a string", R"({"trade_id":"77","market_id":0,)" + ours + "}", 77, 0},
      {"size with nine digits rounds",
       R"({"trade_id":5,"market_id":0,"size":"0.000000015",)" + ours + "}", 5, 2},
      {"size rounds down", R"({"trade_id":5,"market_id":0,"size":"0.000000014",)" + ours + "}", 5,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WsMessage m = parse(reader, trades_message({c.object}));
    ASSERT_EQ(m.kind, WsKind::Trades);
    ASSERT_EQ(reader.trade_rows.size(), 1u);
    EXPECT_EQ(reader.trade_rows[0].trade_id, c.trade_id);
    EXPECT_EQ(reader.trade_rows[0].size, c.size);
    EXPECT_EQ(reader.trade_rows[0].market_id, 0);
  }
}

// A bad trade behind a good one of ours: unreadable, no row left.
TEST_F(WsMessages, BadTradeMakesTheWholeMessageUnreadable) {
  const std::string ours = R"("ask_account_id":12)";
  const std::string bad[] = {
      R"({"trade_id":0,"market_id":1,)" + ours + "}",
      R"({"market_id":1,)" + ours + "}",  // no trade id
      R"({"trade_id":5,)" + ours + "}",   // no market
      R"({"trade_id":5,"market_id":-1,)" + ours + "}",
      R"({"trade_id":18446744073709551616,"market_id":1,)" + ours + "}",
      R"({"trade_id":-5,"market_id":1,)" + ours + "}",
      R"({"trade_id":"5x","market_id":1,)" + ours + "}",
      R"({"trade_id":5.0,"market_id":1,)" + ours + "}",
      R"({"trade_id":5,"market_id":1,"price":"1.000000001",)" + ours + "}",
      R"({"trade_id":5,"market_id":1,"price":3050.5,)" + ours + "}",
      R"({"trade_id":5,"market_id":1,"size":0.3,)" + ours + "}",
      R"({"trade_id":5,"market_id":1,"usd_amount":"x",)" + ours + "}",
      R"({"trade_id":5,"market_id":1,"is_maker_ask":"true",)" + ours + "}",
      R"({"trade_id":5,"market_id":1,"maker_fee":0.5,)" + ours + "}",
      R"({"trade_id":5,"market_id":1,"timestamp":"soon",)" + ours + "}",
      R"({"trade_id":5,"trade_id":6,"market_id":1,)" + ours + "}",
      R"({"trade_id":5,"market_id":1,)" + ours + "," + ours + "}",
      "{}",
      "[]",
      "5",
  };
  for (const std::string& b : bad) {
    SCOPED_TRACE(b);
    const WsMessage m = parse(reader, trades_message({trade(ours), b}));
    EXPECT_EQ(m.kind, WsKind::Unreadable);
    EXPECT_TRUE(reader.trade_rows.empty());
  }
}

TEST(AccountRows, ArrayReadersAreAllOrNothing) {
  od::parser parser;
  const Padded orders(R"([{"market_index":1,"status":"open"},{"market_index":1}])");
  od::document doc;
  ASSERT_EQ(parser.iterate(orders.bytes.data(), orders.size, orders.bytes.size()).get(doc),
            simdjson::SUCCESS);
  od::value v;
  ASSERT_EQ(doc.get_value().get(v), simdjson::SUCCESS);
  std::vector<OrderRow> rows(1);
  rows[0].order_index = 42;
  EXPECT_FALSE(read_order_array(v, rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].order_index, 42);

  const Padded trades(
      R"([{"trade_id":1,"market_id":1,"ask_account_id":3,"bid_account_id":3},{"trade_id":0}])");
  ASSERT_EQ(parser.iterate(trades.bytes.data(), trades.size, trades.bytes.size()).get(doc),
            simdjson::SUCCESS);
  ASSERT_EQ(doc.get_value().get(v), simdjson::SUCCESS);
  std::vector<AccountTradeRow> trade_rows(1);
  EXPECT_FALSE(read_account_trades(v, 3, trade_rows));
  EXPECT_EQ(trade_rows.size(), 1u);
}

TEST(AccountRows, AbsentAccountIdIsNoAccount) {
  // An absent id reads as -1, the account of a reader without one: it still takes no side.
  MessageReader none(-1, kCapacity);
  EXPECT_EQ(parse(none, R"({"trades":[{"trade_id":1,"market_id":1}]})").kind, WsKind::Trades);
  EXPECT_TRUE(none.trade_rows.empty());
}

// ---- kinds -----------------------------------------------------------------------------

struct KindCase {
  const char* text;
  WsKind kind;
  std::size_t orders;
  std::size_t trades;
};

TEST_F(WsMessages, KindsAndTheRowsTheyKeep) {
  const std::string t = trade(R"("ask_account_id":12)");
  const std::string o = R"({"market_index":1,"status":"open"})";
  const std::string texts[] = {
      R"({"type":"connected","session_id":"abc"})",
      R"({"type":"pong"})",
      R"({"type":"subscribed/account_all_orders","channel":"account_all_orders:12","orders":{"1":[)" +
          o + "]}}",
      R"({"type":"subscribed/account_all_trades","channel":"account_all_trades:12","trades":{"1":[)" +
          t + "," + t + "]}}",
      R"({"type":"update/account_all_orders","orders":{"1":[)" + o + "]}}",
      R"({"type":"update/account_all","orders":{"1":[)" + o + R"(]},"trades":{"1":[)" + t + "]}}",
      R"({"type":"update/account_all_trades","trades":{"1":[)" + t + "]}}",
      R"({"type":"update/height","height":5})",
      R"({"foo":1})",
      R"({})",
      R"({"type":"pong","code":500,"orders":[]})",
  };
  const KindCase want[] = {
      {"connected", WsKind::Ignore, 0, 0},
      {"pong", WsKind::Ignore, 0, 0},
      {"subscribed orders: rows kept", WsKind::Ignore, 1, 0},
      {"subscribed trades: rows kept for replay", WsKind::Ignore, 0, 2},
      {"orders", WsKind::Orders, 1, 0},
      {"orders and trades: orders first, both rows kept", WsKind::Orders, 1, 1},
      {"trades", WsKind::Trades, 0, 1},
      {"another update", WsKind::Ignore, 0, 0},
      {"unknown member", WsKind::Ignore, 0, 0},
      {"empty object", WsKind::Ignore, 0, 0},
      {"the type decides before the rest", WsKind::Ignore, 0, 0},
  };
  static_assert(std::size(texts) == std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].text);
    const WsMessage m = parse(reader, texts[i]);
    EXPECT_EQ(m.kind, want[i].kind);
    EXPECT_EQ(reader.order_rows.size(), want[i].orders);
    EXPECT_EQ(reader.trade_rows.size(), want[i].trades);
  }
  EXPECT_TRUE(parse(reader, texts[2]).subscribed);
  EXPECT_EQ(parse(reader, texts[3]).type, "subscribed/account_all_trades");
  EXPECT_FALSE(parse(reader, texts[4]).subscribed);
}

struct ReplyCase {
  const char* text;
  WsKind kind;
  std::string_view id;
  int64_t code;
  std::string_view message;
  uint8_t error;
  int64_t quota;
  int64_t predicted;
};

TEST_F(WsMessages, Replies) {
  const ReplyCase cases[] = {
      {R"({"type":"jsonapi/sendtx","data":{"id":"5","code":200,"tx_hash":"0xab",)"
       R"("volume_quota_remaining":99,"predicted_execution_time_ms":1722000000100}})",
       WsKind::Reply, "5", 200, "", 0, 99, 1722000000100},
      {R"({"data":{"id":"6","error":{"code":21120,"message":"invalid nonce"}}})", WsKind::Reply,
       "6", 21120, "invalid nonce", 1, -1, -1},
      {R"({"id":"7","code":"21701","message":"not enough margin"})", WsKind::Reply, "7", 21701,
       "not enough margin", 1, -1, -1},
      {R"({"error":{"code":30003,"message":"Invalid Channel"}})", WsKind::ErrorWithoutId, "", 30003,
       "Invalid Channel", 1, -1, -1},
      {R"({"code":"429","message":"Too Many Requests"})", WsKind::ErrorWithoutId, "", 429,
       "Too Many Requests", 1, -1, -1},
      {R"({"message":"hello"})", WsKind::Reply, "", 0, "hello", 0, -1, -1},
      {R"({"tx_hash":"0x1"})", WsKind::Reply, "", 0, "", 0, -1, -1},
      {R"({"id":8 ,"code":0})", WsKind::Reply, "8", 0, "", 0, -1, -1},  // a number's own text
      {R"({"id":1e3})", WsKind::Reply, "1e3", 0, "", 0, -1, -1},
      {R"({"id":null,"error":"boom"})", WsKind::ErrorWithoutId, "", 0, "boom", 1, -1, -1},
      {R"({"id":"9","error":null})", WsKind::Reply, "9", 0, "", 0, -1, -1},
      {R"({"code":1.5,"id":"10"})", WsKind::Reply, "10", 0, "", 0, -1, -1},
      {R"({"code":12345678901234567890})", WsKind::Reply, "", 0, "", 0, -1, -1},
      {R"({"volume_quota_remaining":"12","predicted_execution_time_ms":-3})", WsKind::Reply, "", 0,
       "", 0, 12, -3},
      {R"({"volume_quota_remaining":true})", WsKind::Reply, "", 0, "", 0, -1, -1},
      // In "data", "message" and the numbers fill a reply but do not make one.
      {R"({"data":{"message":"x","volume_quota_remaining":4}})", WsKind::Ignore, "", 0, "x", 0, 4,
       -1},
      {R"({"data":{"code":500}})", WsKind::ErrorWithoutId, "", 500, "", 1, -1, -1},
      {R"({"data":"text","id":"3"})", WsKind::Reply, "3", 0, "", 0, -1, -1},
      {R"({"data":{"id":"4"},"error":{"code":1,"message":"m"}})", WsKind::Reply, "4", 1, "m", 1, -1,
       -1},
      {R"({"message":"esc\"aped\u00e9"})", WsKind::Reply, "", 0, "esc\"aped\xC3\xA9", 0, -1, -1},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.text);
    const WsMessage m = parse(reader, c.text);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.reply.id, c.id);
    EXPECT_EQ(m.reply.code, c.code);
    EXPECT_EQ(m.reply.message, c.message);
    EXPECT_EQ(m.reply.error, c.error);
    EXPECT_EQ(m.reply.volume_quota_remaining, c.quota);
    EXPECT_EQ(m.reply.predicted_execution_time_ms, c.predicted);
  }
}

// ---- unreadable ------------------------------------------------------------------------

TEST_F(WsMessages, NotOneWholeObjectIsUnreadable) {
  const std::string texts[] = {
      "",
      " ",
      "[]",
      R"("pong")",
      "5",
      "{",
      R"({"type":"pong"} x)",
      R"({"type":"pong"}})",
      R"({}{})",
      R"({"type":"pong",})",
      R"({"type" "pong"})",
      R"({"type":"po)",
      "<html><head><title>502 Bad Gateway</title></head></html>",
      R"({"type":"pong","type":"connected"})",
      R"({"id":"1","id":"2"})",
      R"({"code":1,"code":2})",
      R"({"data":{"id":"1","id":"2"}})",
      R"({"error":{"code":1,"code":2}})",
      R"({"orders":[],"orders":[]})",
      std::string("{\"type\":\"pong\"\x01}"),
      std::string("{\"type\":\"p\xFF\"}"),  // not UTF-8
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    const WsMessage m = parse(reader, t);
    EXPECT_EQ(m.kind, WsKind::Unreadable);
    EXPECT_TRUE(m.type.empty() && m.channel.empty() && m.reply.id.empty());
    EXPECT_FALSE(m.is_reply || m.has_orders || m.has_trades);
  }
}

// Every cut of a message that reads, at any byte, is unreadable and leaves no row.
TEST_F(WsMessages, EveryTruncationIsUnreadable) {
  const std::string whole = R"({"type":"update/account_all","orders":{"1":[{"market_index":1,)"
                            R"("status":"open","price":"10"}]},"trades":{"1":[)" +
                            trade(R"("ask_account_id":12,"bid_account_id":12)") +
                            R"(]},"code":200,"id":"77"})";
  ASSERT_EQ(parse(reader, whole).kind, WsKind::Orders);
  ASSERT_EQ(reader.order_rows.size(), 1u);
  ASSERT_EQ(reader.trade_rows.size(), 2u);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    const WsMessage m = parse(reader, std::string_view(whole).substr(0, n));
    ASSERT_EQ(m.kind, WsKind::Unreadable);
    ASSERT_TRUE(reader.order_rows.empty() && reader.trade_rows.empty());
  }
}

TEST_F(WsMessages, UnreadableClearsTheRowsOfTheMessageBefore) {
  ASSERT_EQ(parse(reader, kOrdersUpdate).kind, WsKind::Orders);
  ASSERT_FALSE(reader.order_rows.empty());
  EXPECT_EQ(parse(reader, "{").kind, WsKind::Unreadable);
  EXPECT_TRUE(reader.order_rows.empty());
  // And the reader goes on.
  EXPECT_EQ(parse(reader, kOrdersUpdate).kind, WsKind::Orders);
  EXPECT_EQ(reader.order_rows.size(), 2u);
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The On-Demand parser steps over what it does not read without a stack and without
// counting depth: deep nesting in a skipped member costs nothing and is no fault, deep
// nesting where rows belong is.
TEST_F(WsMessages, DeepNesting) {
  EXPECT_EQ(parse(reader, R"({"type":"pong","x":)" + nested(5000) + "}").kind, WsKind::Ignore);
  EXPECT_EQ(parse(reader, R"({"x":)" + nested(1025) + R"(,"orders":[]})").kind, WsKind::Orders);
  EXPECT_EQ(parse(reader, R"({"orders":)" + nested(1025) + "}").kind, WsKind::Unreadable);
  EXPECT_EQ(parse(reader, R"({"trades":{"1":)" + nested(1025) + "}}").kind, WsKind::Unreadable);
  // Unbalanced nesting is still found.
  EXPECT_EQ(parse(reader, R"({"x":)" + std::string(1025, '[') + "}").kind, WsKind::Unreadable);
}

TEST(MessageReaderLimits, CapacityIsAHardLimit) {
  MessageReader small(kAccount, 256);
  EXPECT_EQ(small.parser->capacity(), 256u);
  EXPECT_EQ(small.parser->max_depth(), kReaderDepth);
  EXPECT_GE(small.order_rows.capacity(), kReservedRows);
  EXPECT_GE(small.trade_rows.capacity(), kReservedRows);
  const std::string fits = R"({"type":"pong","pad":")" + std::string(256 - 24, 'a') + "\"}";
  ASSERT_EQ(fits.size(), 256u);
  EXPECT_EQ(parse(small, fits).kind, WsKind::Ignore);
  const std::string over = R"({"type":"pong","pad":")" + std::string(256 - 23, 'a') + "\"}";
  EXPECT_EQ(parse(small, over).kind, WsKind::Unreadable);
  EXPECT_EQ(small.parser->capacity(), 256u);  // not grown
}

// ---- allocation ------------------------------------------------------------------------

TEST_F(WsMessages, ReadingAllocatesNothingAfterWarmUp) {
  const std::string texts[] = {
      std::string(kOrdersUpdate),
      trades_message(
          {trade(R"("ask_account_id":12,"bid_account_id":12)"), trade(R"("bid_account_id":12)")}),
      R"({"type":"jsonapi/sendtx","data":{"id":"5","code":200,"tx_hash":"0xab"}})",
      R"({"error":{"code":30003,"message":"Invalid Channel"}})",
      "{",
  };
  std::vector<Padded> padded;
  for (const std::string& t : texts) padded.emplace_back(t);
  for (const Padded& p : padded) (void)parse_ws_message(reader, p.size, p.bytes.data());
  const uint64_t before = test::allocations();
  std::size_t rows = 0;
  for (int round = 0; round < 3; ++round) {
    for (const Padded& p : padded) {
      (void)parse_ws_message(reader, p.size, p.bytes.data());
      rows += reader.order_rows.size() + reader.trade_rows.size();
    }
  }
  EXPECT_EQ(test::allocations(), before);
  EXPECT_EQ(rows, 3u * (2 + 3));
}

TEST_F(WsMessages, MoreRowsThanReservedAreReadAndTheCapacityKept) {
  std::string t = R"({"orders":{"1":[)";
  for (int i = 0; i < 1025; ++i) {
    t += (i ? "," : "") + std::string(R"({"market_index":1,"order_index":)") + std::to_string(i) +
         R"(,"status":"open"})";
  }
  t += "]}}";
  const Padded p(t);
  ASSERT_EQ(parse_ws_message(reader, p.size, p.bytes.data()).kind, WsKind::Orders);
  ASSERT_EQ(reader.order_rows.size(), 1025u);
  EXPECT_EQ(reader.order_rows[1024].order_index, 1024);
  const uint64_t before = test::allocations();
  ASSERT_EQ(parse_ws_message(reader, p.size, p.bytes.data()).kind, WsKind::Orders);
  EXPECT_EQ(test::allocations(), before);
  EXPECT_EQ(reader.order_rows.size(), 1025u);
}

// ---- sendTx REST replies ---------------------------------------------------------------

struct BodyCase {
  const char* name;
  std::string body;
  bool ok;
  int64_t code;
  std::string_view message;
  uint8_t error;
  int64_t quota;
  int64_t predicted;
};

TEST_F(WsMessages, SendTxBodies) {
  const BodyCase cases[] = {
      {"accepted",
       R"({"code":200,"message":"{\"ratelimit\": \"didn't use volume quota\"}",)"
       R"("tx_hash":"0xab","predicted_execution_time_ms":1722000000100,)"
       R"("volume_quota_remaining":12})",
       true, 200, R"({"ratelimit": "didn't use volume quota"})", 0, 12, 1722000000100},
      {"byte-order mark", "\xEF\xBB\xBF{\"code\":200}", true, 200, "", 0, -1, -1},
      {"code as a string", R"( {"code":"200"} )", true, 200, "", 0, -1, -1},
      {"refused", R"({"code":21120,"message":"invalid nonce"})", true, 21120, "invalid nonce", 1,
       -1, -1},
      {"code 0 is a refusal here", R"({"code":0})", true, 0, "", 1, -1, -1},
      {"no code", R"({"message":"?"})", true, 0, "?", 1, -1, -1},
      {"code that does not read", R"({"code":200.0})", true, 0, "", 1, -1, -1},
      {"an error object is not read", R"({"code":200,"error":{"code":5}})", true, 200, "", 0, -1,
       -1},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    SendTxReply r;
    ReplyErrorText e;
    ASSERT_EQ(parse_sendtx_reply(reader, c.body, r, e), c.ok);
    EXPECT_EQ(e.size, 0);
    EXPECT_TRUE(r.id.empty());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.volume_quota_remaining, c.quota);
    EXPECT_EQ(r.predicted_execution_time_ms, c.predicted);
  }
}

TEST_F(WsMessages, UnreadableSendTxBodies) {
  const std::string html =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
      "Gateway</h1></center>\r\n<hr><center>cloudflare</center>\r\n</body>\r\n</html>\r\n<!-- a "
      "padding to disable MSIE and Chrome friendly error page -->\r\n";
  ASSERT_GT(html.size(), 160u);
  const std::string texts[] = {
      html,
      "",
      "\xEF\xBB\xBF",
      R"({"code":200)",
      R"([{"code":200}])",
      R"({"code":200} {"code":200})",
      R"({"code":200,"code":21120})",
      R"("ok")",
      std::string(kCapacity, ' ') + "{}",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.substr(0, 40));
    SendTxReply r;
    r.code = 5;
    ReplyErrorText e;
    EXPECT_FALSE(parse_sendtx_reply(reader, t, r, e));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.volume_quota_remaining, -1);
    EXPECT_EQ(e.view(), "unreadable reply: " + t.substr(0, 160));
  }
}

TEST_F(WsMessages, SendTxBodyNeedsNoPaddingOfItsOwn) {
  // The body is copied: a view whose end is the end of its allocation reads as well.
  const std::string body = R"({"code":200,"volume_quota_remaining":7})";
  std::vector<char> exact(body.begin(), body.end());
  SendTxReply r;
  ReplyErrorText e;
  ASSERT_TRUE(parse_sendtx_reply(reader, std::string_view(exact.data(), exact.size()), r, e));
  EXPECT_EQ(r.volume_quota_remaining, 7);
}

TEST_F(WsMessages, SendTxBodiesAllocateNothingAfterWarmUp) {
  const std::string ok = R"({"code":200,"message":"ok","volume_quota_remaining":3})";
  const std::string bad = "<html>502 Bad Gateway</html>";
  SendTxReply r;
  ReplyErrorText e;
  ASSERT_TRUE(parse_sendtx_reply(reader, ok, r, e));
  const uint64_t before = test::allocations();
  EXPECT_TRUE(parse_sendtx_reply(reader, ok, r, e));
  EXPECT_FALSE(parse_sendtx_reply(reader, bad, r, e));
  EXPECT_TRUE(parse_sendtx_reply(reader, ok, r, e));
  EXPECT_EQ(test::allocations(), before);
  EXPECT_EQ(r.volume_quota_remaining, 3);
}

TEST_F(WsMessages, SendTxBodyLeavesNoRowBehind) {
  ASSERT_EQ(parse(reader, kOrdersUpdate).kind, WsKind::Orders);
  SendTxReply r;
  ReplyErrorText e;
  ASSERT_TRUE(parse_sendtx_reply(reader, R"({"code":200})", r, e));
  EXPECT_TRUE(reader.order_rows.empty() && reader.trade_rows.empty());
}

// ---- refusal classes -------------------------------------------------------------------

struct RefusalCase {
  int64_t code;
  const char* message;
  RejectReason reason;
  uint8_t penalize, refresh_nonce, fatal, unknown_order;
};

TEST(ClassifyRefusal, RulesInOrder) {
  using R = RejectReason;
  const RefusalCase cases[] = {
      {429, "", R::VenueRateLimit, 1, 0, 0, 0},
      {23000, "invalid nonce", R::VenueRateLimit, 1, 0, 0, 0},  // the code comes first
      {21717, "", R::VenueRateLimit, 1, 0, 0, 0},
      {21600, "", R::VenueUnknownOrder, 0, 0, 0, 1},
      {21739, "", R::InsufficientBalance, 0, 0, 0, 0},
      {1, "Too Many Requests", R::VenueRateLimit, 1, 0, 0, 0},
      {1, "RATE LIMIT exceeded", R::VenueRateLimit, 1, 0, 0, 0},
      {1, "volume Quota used up", R::VenueRateLimit, 1, 0, 0, 0},
      {21100, "invalid NONCE", R::VenueReject, 0, 0, 1, 0},  // a listed code, whatever the text
      {21999, "invalid NONCE", R::VenueReject, 0, 1, 0, 0},
      {21100, "", R::VenueReject, 0, 0, 1, 0},
      {20013, "whatever", R::VenueReject, 0, 0, 1, 0},
      {21700, "post-only order would cross", R::VenueReject, 0, 0, 0, 0},  // invalid order index
      {1, "Account not found", R::VenueReject, 0, 0, 1, 0},  // before "not found"
      {1, "invalid signature", R::VenueReject, 0, 0, 1, 0},
      {1, "API key mismatch", R::VenueReject, 0, 0, 1, 0},
      {1, "wrong PubKey", R::VenueReject, 0, 0, 1, 0},
      {1, "Invalid Auth token", R::VenueReject, 0, 0, 1, 0},
      {1, "Post Only order would cross", R::PostOnlyWouldCross, 0, 0, 0, 0},
      {1, "post-only", R::PostOnlyWouldCross, 0, 0, 0, 0},
      {1, "not enough MARGIN", R::InsufficientBalance, 0, 0, 0, 0},
      {1, "insufficient balance", R::InsufficientBalance, 0, 0, 0, 0},
      {1, "collateral too low", R::InsufficientBalance, 0, 0, 0, 0},
      {1, "order not found", R::VenueUnknownOrder, 0, 0, 0, 1},
      {1, "Order does not exist", R::VenueUnknownOrder, 0, 0, 0, 1},
      {1, "order is not active", R::VenueUnknownOrder, 0, 0, 0, 1},
      {1, "no order to cancel", R::VenueUnknownOrder, 0, 0, 0, 1},
      {1, "order amount below MIN", R::BelowMinNotional, 0, 0, 0, 0},
      {1, "quote under the minimum", R::BelowMinNotional, 0, 0, 0, 0},
      {1, "min", R::VenueReject, 0, 0, 0, 0},
      {1, "amount", R::VenueReject, 0, 0, 0, 0},
      {0, "", R::VenueReject, 0, 0, 0, 0},
      {500, "internal error", R::VenueReject, 0, 0, 0, 0},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.message);
    const RefusalClass r = classify_refusal(c.code, c.message);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.penalize, c.penalize);
    EXPECT_EQ(r.refresh_nonce, c.refresh_nonce);
    EXPECT_EQ(r.fatal, c.fatal);
    EXPECT_EQ(r.unknown_order, c.unknown_order);
  }
}

// ---- layouts ---------------------------------------------------------------------------

TEST(AccountRows, LayoutsAsDocumented) {
  EXPECT_EQ(sizeof(OrderRow), 88u);
  EXPECT_EQ(offsetof(OrderRow, market_index), 0u);
  EXPECT_EQ(offsetof(OrderRow, client_order_index), 16u);
  EXPECT_EQ(offsetof(OrderRow, filled_amount), 48u);
  EXPECT_EQ(offsetof(OrderRow, is_ask), 56u);
  EXPECT_EQ(offsetof(OrderRow, status), 64u);
  EXPECT_EQ(offsetof(OrderRow, transaction_time), 80u);
  EXPECT_EQ(sizeof(AccountTradeRow), 88u);
  EXPECT_EQ(offsetof(AccountTradeRow, is_ask), 40u);
  EXPECT_EQ(offsetof(AccountTradeRow, is_maker), 41u);
  EXPECT_EQ(offsetof(AccountTradeRow, fee), 48u);
  EXPECT_EQ(offsetof(AccountTradeRow, timestamp_ms), 72u);
  EXPECT_EQ(offsetof(AccountTradeRow, second_of_pair), 80u);
  EXPECT_EQ(OrderRow{}.market_index, -1);
}

}  // namespace
}  // namespace quovix::venues::lighter::ws_messages_test
