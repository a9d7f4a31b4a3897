// The reply of a POST orders: an accepted order and its id, a refusal and the reason it
// names (the order failure, else the error, else the preview, past their "unknown" names),
// and the bodies that do not say what happened.

#include <gtest/gtest.h>

#include <string>

#include "venues/coinbase/advanced_rest.hpp"

namespace quovix::venues::coinbase::advanced_orders_reply_test {
namespace {

// Feeds literal reply bodies to parse_adv_create_order_reply and checks the returned error text
// together with the four fields it fills. The error text and the success flag answer different
// questions: a clear refusal has an empty error and success false, while an acceptance whose id
// cannot be read has an error and success true. The rows of the table run through one loop, which
// gives the parser a reply object full of old values, so a field the parser forgets to reset fails
// the row.
struct AoCase {
  const char* name;
  const char* body;
  // Empty when the reply gives a clear answer, and a well-formed refusal counts as one. Otherwise
  // it starts with "orders: " and ends with the venue's message if there is one, as in "orders:
  // odd", or with a fixed text.
  const char* error;
  // True wherever the venue said a JSON true, even if the id is then missing. In that case an
  // order may be standing that the caller cannot name, so the flag must not be lowered to false
  // along with the error.
  bool success;
  // Filled from success_response, not from an order_id at the top level:
  // {"success":true,"order_id":"abc"} leaves it empty and gives an error.
  const char* order_id;
  // The first name that is neither empty nor unknown, tried in the order new_order_failure_reason,
  // error, preview_failure_reason. With "", "UNKNOWN_FAILURE_REASON" and
  // "PREVIEW_INVALID_BASE_SIZE_TOO_SMALL" the third is taken. If none qualifies, the order
  // failure's own text stays, which is empty when that member is absent.
  const char* failure_reason;
  // error_details wins over message when it is a text with something in it. An empty, absent or
  // non-text error_details falls back to message, as the "would cross" and "price" rows show.
  const char* message;
};

// A new reply shape needs just a row here, with all four outputs spelled out, since the loop
// compares them even when an error is expected.
TEST(CoinbaseAdvCreateOrderReply, Table) {
  const AoCase cases[] = {
      {"accepted, as the venue shapes it",
       R"({"success":true,"success_response":{"order_id":"11111111-2222-3333-4444-555566667777",)"
       R"("product_id":"BTC-USD","side":"BUY","client_order_id":"qv00000000002a"},)"
       R"("order_configuration":{"limit_limit_gtc":{"base_size":"0.001","limit_price":"10000"}}})",
       "", true, "11111111-2222-3333-4444-555566667777", "", ""},
      {"accepted without success_response", R"({"success":true,"order_id":"abc"})",
       "orders: success without success_response", true, "", "", ""},
      {"success_response that is not an object", R"({"success":true,"success_response":"abc"})",
       "orders: success without success_response", true, "", "", ""},
      {"accepted without an order id",
       R"({"success":true,"success_response":{"order_id":"","product_id":"BTC-USD"}})",
       "orders: success without order_id", true, "", "", ""},
      {"order id that is not a text", R"({"success":true,"success_response":{"order_id":12345}})",
       "orders: success without order_id", true, "", "", ""},
      // A quoted or numeric success is no answer: the order may or may not stand.
      {"success as a string", R"({"success":"true","success_response":{"order_id":"abc"}})",
       "orders: unexpected reply", false, "", "", ""},
      {"success as a number", R"({"success":1,"message":"odd"})", "orders: odd", false, "", "", ""},
      {"no success, with the venue's message",
       R"({"error":"unauthorized","message":"Unauthorized","error_details":""})",
       "orders: Unauthorized", false, "", "", ""},
      {"refused, the order failure named",
       R"({"success":false,"failure_reason":"UNKNOWN_FAILURE_REASON","order_id":"",)"
       R"("error_response":{"error":"INSUFFICIENT_FUND","message":"Insufficient balance",)"
       R"("error_details":"Insufficient balance in source account",)"
       R"("preview_failure_reason":"PREVIEW_INSUFFICIENT_FUND",)"
       R"("new_order_failure_reason":"INSUFFICIENT_FUND"}})",
       "", false, "", "INSUFFICIENT_FUND", "Insufficient balance in source account"},
      {"refused, unknown order failure: the error",
       R"({"success":false,"error_response":{"new_order_failure_reason":"UNKNOWN_FAILURE_REASON",)"
       R"("error":"INVALID_LIMIT_PRICE_POST_ONLY","preview_failure_reason":"PREVIEW_X",)"
       R"("message":"would cross","error_details":""}})",
       "", false, "", "INVALID_LIMIT_PRICE_POST_ONLY", "would cross"},
      {"refused, no order failure: the error",
       R"({"success":false,"error_response":{"error":"UNSUPPORTED_ORDER_CONFIGURATION"}})", "",
       false, "", "UNSUPPORTED_ORDER_CONFIGURATION", ""},
      {"refused, order failure and error unknown: the preview",
       R"({"success":false,"error_response":{"new_order_failure_reason":"",)"
       R"("error":"UNKNOWN_FAILURE_REASON",)"
       R"("preview_failure_reason":"PREVIEW_INVALID_BASE_SIZE_TOO_SMALL",)"
       R"("message":"size too small"}})",
       "", false, "", "PREVIEW_INVALID_BASE_SIZE_TOO_SMALL", "size too small"},
      {"refused, the preview unknown too: the order failure's unknown name stays",
       R"({"success":false,"error_response":{"new_order_failure_reason":"UNKNOWN_FAILURE_REASON",)"
       R"("error":"UNKNOWN_FAILURE_REASON",)"
       R"("preview_failure_reason":"UNKNOWN_PREVIEW_FAILURE_REASON"}})",
       "", false, "", "UNKNOWN_FAILURE_REASON", ""},
      {"refused, every name unknown or absent",
       R"({"success":false,"error_response":{"error":"UNKNOWN_FAILURE_REASON",)"
       R"("preview_failure_reason":"UNKNOWN_PREVIEW_FAILURE_REASON","message":"m"}})",
       "", false, "", "", "m"},
      {"refused, names that are not texts",
       R"({"success":false,"error_response":{"new_order_failure_reason":7,"error":null,)"
       R"("preview_failure_reason":"PREVIEW_INVALID_LIMIT_PRICE","error_details":false,)"
       R"("message":"price"}})",
       "", false, "", "PREVIEW_INVALID_LIMIT_PRICE", "price"},
      {"refused without error_response", R"({"success":false})", "", false, "", "", ""},
      {"refused, error_response not an object",
       R"({"success":false,"error_response":"INSUFFICIENT_FUND"})", "", false, "", "", ""},
      // A refusal carries no order, whatever success_response says.
      {"refused with a success_response",
       R"({"success":false,"success_response":{"order_id":"abc"},)"
       R"("error_response":{"error":"INSUFFICIENT_FUND"}})",
       "", false, "", "INSUFFICIENT_FUND", ""},
      {"accepted with an error_response too",
       R"({"success":true,"success_response":{"order_id":"abc"},)"
       R"("error_response":{"error":"INSUFFICIENT_FUND","message":"m"}})",
       "", true, "abc", "INSUFFICIENT_FUND", "m"},
      {"first success decides", R"({"success":false,"success":true})", "", false, "", "", ""},
      {"truncated", R"({"success":true,"success_response":{"order_id":"abc")",
       "orders: invalid JSON", false, "", "", ""},
      {"HTML 502", "<html><body><h1>502 Bad Gateway</h1></body></html>", "orders: invalid JSON",
       false, "", "", ""},
      {"empty", "", "orders: invalid JSON", false, "", "", ""},
      {"array", R"([{"success":true,"success_response":{"order_id":"abc"}}])",
       "orders: unexpected reply", false, "", "", ""},
  };
  // The reply object is built anew for each row, so one row's result cannot hide a fault in the
  // next.
  for (const AoCase& c : cases) {
    // Names the row in a failure message; the line number alone would be the same for the whole
    // table.
    SCOPED_TRACE(c.name);
    // Left over from an earlier reply: nothing of it may show through.
    AdvCreateOrderReply out{true, "stale", "STALE_REASON", "stale message"};
    // The parse must come first, as the checks below read what it left in out. They are EXPECTs,
    // so one wrong field does not hide the others.
    EXPECT_EQ(parse_adv_create_order_reply(c.body, out), c.error);
    EXPECT_EQ(out.success, c.success);
    EXPECT_EQ(out.order_id, c.order_id);
    EXPECT_EQ(out.failure_reason, c.failure_reason);
    EXPECT_EQ(out.message, c.message);
  }
}

}  // namespace
}  // namespace quovix::venues::coinbase::advanced_orders_reply_test
