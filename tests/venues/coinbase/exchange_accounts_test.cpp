#include "venues/coinbase/exchange_accounts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::coinbase {
namespace {

constexpr int64_t kXatE8 = 100'000'000;

TEST(ExchangeAccounts, OpenOrdersPageReadsEveryRecordFromAFreshOne) {
  std::vector<OrderRecord> out;
  const std::string body =
      R"([{"id":"o-1","client_oid":"c-1","product_id":"BTC-USD","side":"sell","price":"100.5",)"
      R"("size":"2","filled_size":"0.25","status":"open","type":"limit"},)"
      R"({"id":"o-2","product_id":"ETH-USD","side":"buy","size":"1"}])";
  ASSERT_EQ(parse_open_orders_page(body, out), "");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "o-1");
  EXPECT_EQ(out[0].client_oid, "c-1");
  EXPECT_EQ(out[0].product_id, "BTC-USD");
  EXPECT_EQ(out[0].side, "sell");
  EXPECT_EQ(out[0].price, 10050 * kXatE8 / 100);
  EXPECT_EQ(out[0].size, 2 * kXatE8);
  EXPECT_EQ(out[0].filled_size, kXatE8 / 4);
  // Nothing of the first record leaks into the second.
  EXPECT_EQ(out[1].id, "o-2");
  EXPECT_EQ(out[1].client_oid, "");
  EXPECT_EQ(out[1].price, 0);
  EXPECT_EQ(out[1].filled_size, 0);

  std::vector<OrderRecord> none;
  EXPECT_EQ(parse_open_orders_page("[]", none), "");
  EXPECT_TRUE(none.empty());
}

TEST(ExchangeAccounts, OpenOrdersPageFailuresAppendNothing) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "orders: invalid JSON"},
      {"[{\"id\":\"a\"", "orders: invalid JSON"},
      {R"({"message":"Unauthorized."})", "orders: Unauthorized."},
      {R"({"orders":[]})", "orders: unexpected reply"},
      {R"("o-1")", "orders: unexpected reply"},
      {R"([{"id":"a","size":"1"},{"size":"1"}])", "orders: order without id"},
      {R"([{"id":"a"},{"id":""}])", "orders: order without id"},
      {R"([{"id":"a"},7])", "orders: order without id"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    std::vector<OrderRecord> out(1);
    out[0].id = "kept";
    EXPECT_EQ(parse_open_orders_page(k.body, out), k.error);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, "kept");
  }
}

TEST(ExchangeAccounts, AccountsReadTheAmountsAsTheirTextSays) {
  std::vector<AccountRow> out;
  const std::string body =
      R"([{"id":"acc-btc","currency":"BTC","balance":"12.5","available":"12.3456789012",)"
      R"("hold":"0.123456789","trading_enabled":true},)"
      R"({"id":"acc-usd","currency":"usd","balance":7,"available":"100","hold":"-0.5"},)"
      R"({"id":"acc-eth","currency":"ETH","available":"0.00000001","hold":"0"}])";
  ASSERT_EQ(parse_accounts_reply(body, out), "");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, "acc-btc");
  EXPECT_EQ(out[0].currency, "BTC");
  EXPECT_EQ(out[0].available, 1'234'567'890);  // 12.34567890: the rest dropped, not rounded
  EXPECT_EQ(out[0].hold, 12'345'678);
  // The balance is not read: a number there is no error.
  EXPECT_EQ(out[1].currency, "usd");
  EXPECT_EQ(out[1].available, 100 * kXatE8);
  EXPECT_EQ(out[1].hold, -kXatE8 / 2);
  EXPECT_EQ(out[2].available, 1);

  std::vector<AccountRow> none;
  EXPECT_EQ(parse_accounts_reply("[]", none), "");
  EXPECT_TRUE(none.empty());
}

TEST(ExchangeAccounts, AccountsFailuresNameWhatWasWrongAndAppendNothing) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {"nope", "accounts: invalid JSON"},
      {R"({"message":"invalid signature"})", "accounts: invalid signature"},
      {R"({"accounts":[]})", "accounts: unexpected reply"},
      {R"([{"currency":"BTC","available":"1","hold":"0"}])",
       "accounts: account without id or currency"},
      {R"([{"id":"a","currency":"","available":"1","hold":"0"}])",
       "accounts: account without id or currency"},
      {R"([{"id":7,"currency":"BTC","available":"1","hold":"0"}])",
       "accounts: account without id or currency"},
      {R"(["acc"])", "accounts: account without id or currency"},
      {R"([{"id":"a","currency":"BTC","available":1.5,"hold":"0"}])",
       "accounts: bad available or hold for BTC"},
      {R"([{"id":"a","currency":"BTC","available":"1.00000000x","hold":"0"}])",
       "accounts: bad available or hold for BTC"},
      {R"([{"id":"a","currency":"BTC","available":"","hold":"0"}])",
       "accounts: bad available or hold for BTC"},
      {R"([{"id":"a","currency":"BTC","available":"1e3","hold":"0"}])",
       "accounts: bad available or hold for BTC"},
      {R"([{"id":"a","currency":"BTC","available":"1"}])",
       "accounts: bad available or hold for BTC"},
      {R"([{"id":"a","currency":"ETH","available":"1","hold":"0.1.2"}])",
       "accounts: bad available or hold for ETH"},
      // One bad account fails the reply, also after good ones.
      {R"([{"id":"a","currency":"BTC","available":"1","hold":"0"},)"
       R"({"id":"b","currency":"ETH","available":"1","hold":5}])",
       "accounts: bad available or hold for ETH"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    std::vector<AccountRow> out(1);
    out[0].id = "kept";
    EXPECT_EQ(parse_accounts_reply(k.body, out), k.error);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, "kept");
  }
}

}  // namespace
}  // namespace quovix::venues::coinbase
