// The Advanced Trade accounts page: its target, the accounts that count, the amounts of
// each, the cursor and has_next, and the texts of the pages it refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "venues/coinbase/advanced_rest.hpp"

namespace quovix::venues::coinbase::advanced_accounts_test {
namespace {

constexpr int64_t kAaE8 = 100'000'000;

// Shaped as the venue documents a page: every member of an account present.
constexpr const char* kAaPage = R"({
  "accounts": [
    {"uuid": "8bfc20d7-f7c6-4422-bf07-8243ca4169fe", "name": "BTC Wallet", "currency": "BTC",
     "available_balance": {"value": "1.23456789", "currency": "BTC"}, "default": true,
     "active": true, "created_at": "2021-05-31T09:59:59Z", "updated_at": "2021-05-31T09:59:59Z",
     "deleted_at": null, "type": "ACCOUNT_TYPE_CRYPTO", "ready": true,
     "hold": {"value": "0.5", "currency": "BTC"}, "retail_portfolio_id": "b87a2d3f",
     "platform": "ACCOUNT_PLATFORM_CONSUMER"},
    {"uuid": "1", "currency": "USD", "available_balance": {"value": "100.000000001999"},
     "type": "ACCOUNT_TYPE_FIAT"},
    {"uuid": "2", "currency": "BTC", "available_balance": {"value": "7"},
     "hold": {"value": "1"}, "type": "ACCOUNT_TYPE_VAULT"},
    {"uuid": "3", "currency": "USDC", "available_balance": {"value": "9"},
     "platform": "ACCOUNT_PLATFORM_INTX"},
    {"uuid": "4", "currency": "USD", "available_balance": {"value": "9"},
     "platform": "ACCOUNT_PLATFORM_CFM_CONSUMER"},
    {"uuid": "5", "currency": "BTC", "available_balance": {"value": "9"},
     "type": "ACCOUNT_TYPE_PERP_FUTURES"},
    {"uuid": "6", "currency": "ETH", "available_balance": {"value": "-0.25"},
     "hold": {"value": "0"}, "type": "account_type_vault", "platform": ""}
  ],
  "has_next": true,
  "cursor": "789100",
  "size": 7
})";

TEST(CoinbaseAdvAccounts, TargetCarriesTheLimitAndTheEncodedCursor) {
  EXPECT_EQ(adv_accounts_target(""), "/api/v3/brokerage/accounts?limit=250");
  EXPECT_EQ(adv_accounts_target("789100"), "/api/v3/brokerage/accounts?limit=250&cursor=789100");
  EXPECT_EQ(adv_accounts_target("a b&c=d/e"),
            "/api/v3/brokerage/accounts?limit=250&cursor=a%20b%26c%3Dd%2Fe");
}

TEST(CoinbaseAdvAccounts, SpotAccountsAreReadAndTheOthersSkipped) {
  std::vector<AdvAccountRow> rows;
  rows.push_back({"KEEP", 1, 2});  // appended to, never cleared
  std::string cursor;
  bool has_next = false;
  ASSERT_EQ(parse_adv_accounts_page(kAaPage, rows, cursor, has_next), "");
  EXPECT_TRUE(has_next);
  EXPECT_EQ(cursor, "789100");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].currency, "KEEP");
  EXPECT_EQ(rows[1].currency, "BTC");
  EXPECT_EQ(rows[1].available, 123'456'789);
  EXPECT_EQ(rows[1].hold, kAaE8 / 2);
  // No hold counts as 0; digits past the eighth are cut, not rounded.
  EXPECT_EQ(rows[2].currency, "USD");
  EXPECT_EQ(rows[2].available, 100 * kAaE8);
  EXPECT_EQ(rows[2].hold, 0);
  // The skipped texts are compared exactly: another case or an empty platform counts.
  EXPECT_EQ(rows[3].currency, "ETH");
  EXPECT_EQ(rows[3].available, -kAaE8 / 4);
}

TEST(CoinbaseAdvAccounts, PageEndsAndRefusals) {
  struct Case {
    const char* body;
    const char* error;
    std::size_t rows;
    const char* cursor;  // "-": left as it was
    bool has_next;
  };
  const Case cases[] = {
      {R"({"accounts":[],"has_next":false,"cursor":""})", "", 0, "", false},
      // Only the literal true announces a next page.
      {R"({"accounts":[],"has_next":"true","cursor":"c1"})", "", 0, "c1", false},
      {R"({"accounts":[],"has_next":1})", "", 0, "", false},
      {R"({"accounts":[]})", "", 0, "", false},
      {"<html>502 Bad Gateway</html>", "accounts: invalid JSON", 0, "-", false},
      {R"({"message":"Unauthorized"})", "accounts: Unauthorized", 0, "-", false},
      {R"({"accounts":{}})", "accounts: unexpected reply", 0, "-", false},
      {"[]", "accounts: unexpected reply", 0, "-", false},
      {R"({"accounts":[{"available_balance":{"value":"1"}}]})",
       "accounts: account without currency", 0, "-", false},
      {R"({"accounts":[{"currency":"","available_balance":{"value":"1"}}]})",
       "accounts: account without currency", 0, "-", false},
      // A skipped account needs nothing else.
      {R"({"accounts":[{"type":"ACCOUNT_TYPE_VAULT"}],"has_next":true,"cursor":"n"})", "", 0,
       "n", true},
      {R"({"accounts":[{"currency":"BTC","available_balance":{"value":"1"},"hold":0}]})",
       "accounts: bad available_balance or hold for BTC", 0, "-", false},
      {R"({"accounts":[{"currency":"BTC","available_balance":{"value":"1"},"hold":null}]})",
       "accounts: bad available_balance or hold for BTC", 0, "-", false},
      {R"({"accounts":[{"currency":"BTC","available_balance":"1"}]})",
       "accounts: bad available_balance or hold for BTC", 0, "-", false},
      {R"({"accounts":[{"currency":"BTC"}]})", "accounts: bad available_balance or hold for BTC",
       0, "-", false},
      {R"({"accounts":[{"currency":"BTC","available_balance":{"value":"1.000000001x"}}]})",
       "accounts: bad available_balance or hold for BTC", 0, "-", false},
      // The rows before the refused account stay appended; the text says to drop them.
      {R"({"accounts":[{"currency":"BTC","available_balance":{"value":"1"}},
                       {"currency":"ETH","available_balance":{"value":""}}],"has_next":true})",
       "accounts: bad available_balance or hold for ETH", 1, "-", false},
  };
  for (const Case& c : cases) {
    std::vector<AdvAccountRow> rows;
    std::string cursor = "-";
    bool has_next = false;
    EXPECT_EQ(parse_adv_accounts_page(c.body, rows, cursor, has_next), c.error) << c.body;
    EXPECT_EQ(rows.size(), c.rows) << c.body;
    EXPECT_EQ(cursor, c.cursor) << c.body;
    EXPECT_EQ(has_next, c.has_next) << c.body;
  }
}

}  // namespace
}  // namespace quovix::venues::coinbase::advanced_accounts_test
