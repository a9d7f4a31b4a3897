// The Coinbase Exchange start-up readers: the venue time of GET /time in either of its
// forms, and one product's trading rules with the failures that stop a start-up.

#include "venues/coinbase/exchange_products.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quovix::venues::coinbase {
namespace {

// Feeds literal JSON replies to the start-up parsers and checks the returned error text together
// with the output argument. Both parsers keep one contract: an empty text means success and a
// filled output, while any other text means failure and an untouched output, which is why the
// tests preset values before the call. A product reply must have a usable id and two positive
// increments, whereas its other amounts and flags fall back quietly. Amounts come out scaled by
// 1e8 and times in milliseconds.
TEST(ExchangeProductsTest, TheTimeReplyGivesTheVenueClockInMs) {
  struct Case {
    const char* body;
    const char* error;  // empty: success
    int64_t ms;
  };
  const Case cases[] = {
      {R"({"iso":"2024-01-02T03:04:05.678Z","epoch":1.5})", "", 1500},
      {R"({"epoch":1704164645.6786})", "", 1704164645679},  // rounded to the ms
      {R"({"epoch":1704164645})", "", 1704164645000},
      {R"({"epoch":0,"iso":"2024-01-02T03:04:05.678Z"})", "", 1704164645678},
      {R"({"epoch":-3,"iso":"2024-01-02T03:04:05.678912Z"})", "", 1704164645678},
      // Seconds that would overflow the ms are no clock.
      {R"({"epoch":18446744073709551615})", "time: unexpected reply", 0},
      {R"({"epoch":"12","iso":"1970-01-01T00:00:00Z"})", "time: unexpected reply", 0},
      // Under a millisecond past the epoch is no clock either.
      {R"({"iso":"1970-01-01T00:00:00.0005Z"})", "time: unexpected reply", 0},
      {R"({"iso":"1970-01-01T00:00:00.001Z"})", "", 1},
      {R"({"iso":"yesterday"})", "time: unexpected reply", 0},
      {R"({"message":"maintenance"})", "time: maintenance", 0},
      {R"([1,2])", "time: unexpected reply", 0},
      {R"({"epoch":)", "time: invalid JSON", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    int64_t ms = -7;
    EXPECT_EQ(parse_time_reply(c.body, ms), c.error);
    EXPECT_EQ(ms, *c.error == 0 ? c.ms : -7);  // written only on success
  }
}

constexpr const char* kEptBtc =
    R"({"id":"BTC-USD","base_currency":"BTC","quote_currency":"USD","quote_increment":"0.01",)"
    R"("base_increment":"0.00000001","base_min_size":"0.0001","min_market_funds":"1",)"
    R"("status":"online","trading_disabled":false,"cancel_only":false,"limit_only":true,)"
    R"("post_only":"true","fx_stablecoin":false})";

// Amounts arrive as decimal strings and are scaled by 1e8: "0.01" becomes 1'000'000 and "0.0001"
// becomes 10'000.
TEST(ExchangeProductsTest, AProductReplyGivesItsRulesAndFlags) {
  ExchangeProduct p;
  ASSERT_EQ(parse_exchange_product_reply(kEptBtc, p), "");
  EXPECT_EQ(p.record.product_id, "BTC-USD");
  EXPECT_EQ(p.record.base_currency, "BTC");
  EXPECT_EQ(p.record.quote_currency, "USD");
  EXPECT_EQ(p.record.status, "online");
  EXPECT_EQ(p.quote_increment, 1'000'000);
  EXPECT_EQ(p.base_increment, 1);
  EXPECT_EQ(p.base_min_size, 10'000);
  EXPECT_EQ(p.min_market_funds, 100'000'000);
  EXPECT_FALSE(p.trading_disabled);
  EXPECT_FALSE(p.cancel_only);
  EXPECT_TRUE(p.limit_only);
  EXPECT_FALSE(p.post_only);  // the text "true" is not the literal
  // The product is limit-only and still tradable: that flag narrows the order types but does not
  // stop trading.
  EXPECT_TRUE(p.tradable());

  // The optional amounts are 0 when absent or unreadable.
  ExchangeProduct q;
  // The minimum size is a JSON number rather than a string and the minimum funds have no digits,
  // so both read as 0. The missing currencies stay empty without failing the reply.
  ASSERT_EQ(parse_exchange_product_reply(
                R"({"id":"X-Y","quote_increment":"1","base_increment":"1","base_min_size":2,)"
                R"("min_market_funds":"-","status":"online","post_only":true})",
                q),
            "");
  EXPECT_EQ(q.base_min_size, 0);
  EXPECT_EQ(q.min_market_funds, 0);
  EXPECT_TRUE(q.record.base_currency.empty());
  EXPECT_TRUE(q.post_only);
  // A literal post_only does not stop trading either.
  EXPECT_TRUE(q.tradable());
}

TEST(ExchangeProductsTest, TradabilityNeedsOnlineAndNoStopFlag) {
  struct Case {
    const char* members;
    bool tradable;
  };
  // The status must match "online" exactly, case included. A flag counts only as the JSON literal,
  // so the last row, with "true" as text, stays tradable.
  const Case cases[] = {
      {R"("status":"online")", true},
      {R"("status":"delisted")", false},
      {R"("status":"ONLINE")", false},
      {R"("status":"online","cancel_only":true)", false},
      {R"("status":"online","trading_disabled":true)", false},
      {R"("status":"online","trading_disabled":"true","limit_only":true)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // The front holds just the members a reply must have, so the row's own members alone decide
    // the outcome.
    const std::string body =
        std::string(R"({"id":"X-Y","quote_increment":"1","base_increment":"1",)") + c.members + "}";
    ExchangeProduct p;
    ASSERT_EQ(parse_exchange_product_reply(body, p), "");
    EXPECT_EQ(p.tradable(), c.tradable);
  }
}

TEST(ExchangeProductsTest, AReplyThatDescribesNoUsableProductFailsAndWritesNothing) {
  struct Case {
    const char* body;
    const char* error;
  };
  // An object without a product but with a message passes that message on as the error. Once the
  // id is known, the error names the product and the increment at fault. An increment must be a
  // string above zero: a missing one, "0", the bare number 0.01 and "-0.01" all fail alike.
  const Case cases[] = {
      {"not json", "products: invalid JSON"},
      {R"({"message":"NotFound"})", "products: NotFound"},
      {R"({"id":"","quote_increment":"1","base_increment":"1"})", "products: unexpected reply"},
      {R"({"id":7,"quote_increment":"1","base_increment":"1"})", "products: unexpected reply"},
      {R"(["BTC-USD"])", "products: unexpected reply"},
      {R"({"id":"BTC-USD","base_increment":"1"})", "products: bad quote_increment for BTC-USD"},
      {R"({"id":"BTC-USD","quote_increment":"0","base_increment":"1"})",
       "products: bad quote_increment for BTC-USD"},
      {R"({"id":"BTC-USD","quote_increment":0.01,"base_increment":"1"})",
       "products: bad quote_increment for BTC-USD"},
      {R"({"id":"BTC-USD","quote_increment":"-0.01","base_increment":"1"})",
       "products: bad quote_increment for BTC-USD"},
      {R"({"id":"BTC-USD","quote_increment":"0.01"})", "products: bad base_increment for BTC-USD"},
      {R"({"id":"BTC-USD","quote_increment":"0.01","base_increment":"abc"})",
       "products: bad base_increment for BTC-USD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ExchangeProduct p;
    // Preset values show whether a failing parse wrote anything.
    p.record.product_id = "kept";
    p.quote_increment = 3;
    EXPECT_EQ(parse_exchange_product_reply(c.body, p), c.error);
    EXPECT_EQ(p.record.product_id, "kept");
    // The last two rows carry a good quote_increment and fail on base_increment. Storing the first
    // as soon as it was read would leave 1'000'000 here instead of 3, so nothing may be written
    // until all checks pass.
    EXPECT_EQ(p.quote_increment, 3);
  }
  EXPECT_EQ(exchange_product_target("BTC-USD"), "/products/BTC-USD");
}

}  // namespace
}  // namespace quovix::venues::coinbase
