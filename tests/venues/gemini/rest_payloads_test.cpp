// The Gemini request payloads with more than a path and a nonce: the order cancel with
// its numeric id (a non-numeric id is refused, never sent as order 0), the session cancel,
// the heartbeat, the margin, trades and funding queries. Exact texts.

#include "venues/gemini/rest_payloads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quovix::venues::gemini::payloads_test {
namespace {

void pl_expect(const RestRequest& r, std::string_view request, std::string_view target,
               std::string_view payload) {
  EXPECT_EQ(r.request, request);
  EXPECT_EQ(r.target, target);
  EXPECT_EQ(r.payload, payload);
}

TEST(GeminiPayloads, CancelCarriesTheOrderIdAsAString) {
  const char* ids[] = {"1234567", "1", "73797746498585286", "12345678901234567890"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    RestRequest r;
    ASSERT_EQ(cancel_order_request(17, id, r), "");
    pl_expect(r, "/v1/order/cancel", "/v1/order/cancel",
              std::string(R"({"request":"/v1/order/cancel","nonce":17,"order_id":")") + id + "\"}");
    EXPECT_TRUE(is_cancel_order_id(id));
  }
}

TEST(GeminiPayloads, CancelRefusesAnIdThatIsNoOrderNumber) {
  const char* ids[] = {"", "12a4", "abc", "0", "007", "-5", " 12", "1.5", "123456789012345678901",
                       "qv0000000000ff"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    RestRequest r{"kept", "kept", "kept"};
    EXPECT_EQ(cancel_order_request(17, id, r), "cancel: bad order id");
    pl_expect(r, "kept", "kept", "kept");
    EXPECT_FALSE(is_cancel_order_id(id));
  }
}

TEST(GeminiPayloads, FixedRequests) {
  pl_expect(session_cancel_request(42), "/v1/order/cancel/session", "/v1/order/cancel/session",
            R"({"request":"/v1/order/cancel/session","nonce":42})");
  pl_expect(heartbeat_request(1700000000123), "/v1/heartbeat", "/v1/heartbeat",
            R"({"request":"/v1/heartbeat","nonce":1700000000123})");
}

TEST(GeminiPayloads, MarginAndTradeQueries) {
  pl_expect(margin_request(5, "btcgusdperp"), "/v1/margin", "/v1/margin",
            R"({"request":"/v1/margin","nonce":5,"symbol":"btcgusdperp"})");
  pl_expect(mytrades_request(6, "btcusd", 1700000000000), "/v1/mytrades", "/v1/mytrades",
            R"({"request":"/v1/mytrades","nonce":6,"symbol":"btcusd","timestamp":1700000000000,)"
            R"("limit_trades":500})");
  pl_expect(mytrades_request(7, "", -3), "/v1/mytrades", "/v1/mytrades",
            R"({"request":"/v1/mytrades","nonce":7,"symbol":"","timestamp":-3,"limit_trades":500})");
  // A symbol is escaped, never spliced.
  pl_expect(margin_request(8, "a\"b\\"), "/v1/margin", "/v1/margin",
            R"({"request":"/v1/margin","nonce":8,"symbol":"a\"b\\"})");
}

TEST(GeminiPayloads, FundingQueryCarriesItsWindowInTheTarget) {
  pl_expect(funding_request(9, 1700000000000, 0), "/v1/perpetuals/fundingPayment",
            "/v1/perpetuals/fundingPayment?since=1700000000000",
            R"({"request":"/v1/perpetuals/fundingPayment","nonce":9})");
  pl_expect(funding_request(10, 1, 1700000000999), "/v1/perpetuals/fundingPayment",
            "/v1/perpetuals/fundingPayment?since=1&to=1700000000999",
            R"({"request":"/v1/perpetuals/fundingPayment","nonce":10})");
  pl_expect(funding_request(11, 5, -1), "/v1/perpetuals/fundingPayment",
            "/v1/perpetuals/fundingPayment?since=5",
            R"({"request":"/v1/perpetuals/fundingPayment","nonce":11})");
}

}  // namespace
}  // namespace quovix::venues::gemini::payloads_test
