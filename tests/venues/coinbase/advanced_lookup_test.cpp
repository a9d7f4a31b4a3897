// The fill replay's page target (products, window bounds as sequence timestamps, the cursor
// last and encoded), the one-order target, and the reader of a one-order reply.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "venues/coinbase/advanced_rest.hpp"

namespace quovix::venues::coinbase::advanced_lookup_test {
namespace {

constexpr int64_t kAlE8 = 100'000'000;
constexpr std::string_view kAlFills = "/api/v3/brokerage/orders/historical/fills";

TEST(CoinbaseAdvFillsTarget, ProductsBoundsAndCursor) {
  const std::vector<std::string> two = {"BTC-USD", "ETH-USD"};
  struct Case {
    const char* name;
    std::size_t products;
    int64_t start;
    int64_t end;
    const char* cursor;
    const char* query;
  } const cases[] = {
      {"plain", 2, 0, 0, "", "?product_ids=BTC-USD&product_ids=ETH-USD&limit=100"},
      {"no product", 0, 0, 0, "", "?limit=100"},
      {"start", 1, 1'704'067'200'123, 0, "",
       "?product_ids=BTC-USD&limit=100&start_sequence_timestamp=2024-01-01T00:00:00.123Z"},
      {"both bounds", 0, 1'704'067'200'000, 1'704'153'599'999, "",
       "?limit=100&start_sequence_timestamp=2024-01-01T00:00:00.000Z"
       "&end_sequence_timestamp=2024-01-01T23:59:59.999Z"},
      {"bounds of 0 or below add nothing", 2, -5, -1, "",
       "?product_ids=BTC-USD&product_ids=ETH-USD&limit=100"},
      {"cursor after the bounds", 1, 1'704'067'200'123, 1'704'067'260'000, "789100",
       "?product_ids=BTC-USD&limit=100&start_sequence_timestamp=2024-01-01T00:00:00.123Z"
       "&end_sequence_timestamp=2024-01-01T00:01:00.000Z&cursor=789100"},
      // A cursor is the venue's text: what would split the query or the request line is
      // encoded, so the venue reads back exactly what it sent.
      {"cursor encoded", 0, 0, 0, "a&b=c d/\r\n", "?limit=100&cursor=a%26b%3Dc%20d%2F%0D%0A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adv_fills_target(two.data(), c.products, c.start, c.end, c.cursor),
              std::string(kAlFills) + c.query);
  }
}

TEST(CoinbaseAdvOrderTarget, AUuidGoesAsItIsAnythingElseIsEncoded) {
  EXPECT_EQ(adv_order_target("0000a1b2-c3d4-e5f6-0718-293a4b5c6d7e"),
            "/api/v3/brokerage/orders/historical/0000a1b2-c3d4-e5f6-0718-293a4b5c6d7e");
  // An id from a reply must not reach another resource or a query.
  EXPECT_EQ(adv_order_target("../batch?x=1"),
            "/api/v3/brokerage/orders/historical/..%2Fbatch%3Fx%3D1");
}

TEST(CoinbaseAdvOrderReply, ReadsTheOrderUnderItsMember) {
  AdvOrderRow row;
  ASSERT_EQ(parse_adv_order_reply(
                R"({"order":{"order_id":"11111111-2222-3333-4444-555566667777",)"
                R"("client_order_id":"qv00000000002a","product_id":"ETH-USD","side":"SELL",)"
                R"("status":"FILLED","filled_size":"0.5","order_configuration":)"
                R"({"limit_limit_gtc":{"base_size":"0.5","limit_price":"2500.25"}}}})",
                row),
            "");
  EXPECT_EQ(row.order_id, "11111111-2222-3333-4444-555566667777");
  EXPECT_EQ(row.client_order_id, "qv00000000002a");
  EXPECT_EQ(row.product_id, "ETH-USD");
  EXPECT_EQ(row.side, "SELL");
  EXPECT_EQ(row.status, "FILLED");
  EXPECT_EQ(row.filled_size, kAlE8 / 2);
  EXPECT_EQ(row.base_size, kAlE8 / 2);
  EXPECT_EQ(row.limit_price, 250'025'000'000);
}

TEST(CoinbaseAdvOrderReply, Failures) {
  struct Case {
    const char* body;
    const char* error;
  } const cases[] = {
      {R"({"order":{"order_id":"x")", "order: invalid JSON"},
      {"<html>502 Bad Gateway</html>", "order: invalid JSON"},
      {R"({"error":"NOT_FOUND","message":"order not found"})", "order: order not found"},
      {R"({"success":true})", "order: unexpected reply"},
      {R"([{"order":{"order_id":"x"}}])", "order: unexpected reply"},
      {R"({"order":{"client_order_id":"qv00000000002a"}})", "order: order without order_id"},
      {R"({"order":{"order_id":""}})", "order: order without order_id"},
      {R"({"order":"x"})", "order: order without order_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    AdvOrderRow row;
    EXPECT_EQ(parse_adv_order_reply(c.body, row), c.error);
  }
}

}  // namespace
}  // namespace quovix::venues::coinbase::advanced_lookup_test
