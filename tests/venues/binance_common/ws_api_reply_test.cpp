/*
 * Feeds literal JSON replies to parse_ws_api_reply and checks the code it returns and the
 * WsApiReply it fills. Code 0 means the envelope was read, 1 an object whose id or status is
 * missing or whose status is not a 32-bit integer, and 2 text that is not one structurally sound
 * object. Tests go through parse(), or through parse_rest(), which builds the envelope first, and
 * then inspect r_. Reader, input buffer and reply are reused within a test, so a reply has to be
 * checked before the next parse. A member of the wrong type costs that member, not the reply.
 */
#include "venues/binance_common/ws_api_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quovix::venues::binance {
namespace {

// googletest builds a new fixture for each TEST_F, so nothing carries over between tests; within
// one test the three members below are shared by successive parses.
class WsApiReplyTest : public ::testing::Test {
 protected:
  // The text followed by 64 zero bytes, as the callers hand it over.
  uint8_t parse(std::string_view text) {
    // Copying into the fixture's own buffer lets callers pass temporaries, and gives the parser
    // writable room after the text that a string_view cannot promise.
    buf_.assign(text);
    // simdjson may read past the end of the text, so the padding must really exist in memory. It
    // is appended before data() is taken because the append can reallocate, and the length passed
    // on stays that of the text alone.
    buf_.append(kWsApiReplyPadding, '\0');
    return parse_ws_api_reply(*reader_, buf_.data(), text.size(), r_);
  }
  // A REST order reply as the adapter wraps it.
  uint8_t parse_rest(int status, std::string_view body) {
    // The status picks the member: 200 to 299 puts the body under "result", anything else under
    // "error". Status 400 with body {"code":-1013} becomes
    // {"id":"nqv000000001a2b","status":400,"error":{"code":-1013}}.
    const char* member = status >= 200 && status <= 299 ? "result" : "error";
    // The body is pasted in unquoted, so it must be JSON itself. An empty one leaves "error":} and
    // makes the whole reply malformed.
    return parse(std::string(R"({"id":"nqv000000001a2b","status":)") + std::to_string(status) +
                 ",\"" + member + "\":" + std::string(body) + "}");
  }

  // Has to outlive the use of the views in r_, since unescaped strings are held in its buffer and
  // the next parse reuses that buffer.
  std::unique_ptr<simdjson::ondemand::parser> reader_ = make_ws_api_reader();
  std::string buf_;
  // Each parse starts it from defaults: 0 for ids, times and codes, -1 for rate-limit counts and
  // subscription_id, empty for strings. Tests rely on this when they expect a default right after
  // a reply that had set the field.
  WsApiReply r_;
};

// Separates a bad envelope from bad structure. A missing id gives 1 but a null or numeric id is
// accepted, while status must be a plain integer: quoted, fractional and exponent forms all give
// 1.
TEST_F(WsApiReplyTest, EnvelopeCodes) {
  struct Case {
    const char* text;
    uint8_t code;
  };
  // The status bounds are those of int32: -2147483648 passes, 2147483648 is one too many and gives
  // 1. Brackets, commas and colons are checked over the whole text, so a fault after a good id and
  // status still gives 2.
  const Case cases[] = {
      {R"({"id":"x","status":200})", 0},
      {"\xEF\xBB\xBF{\"id\":\"x\",\"status\":200}", 0},
      {R"(  {"status":200,"id":"x"}  )", 0},
      {R"({"id":null,"status":200})", 0},
      {R"({"id":5,"status":200})", 0},
      {R"({"status":200})", 1},
      {R"({"id":"x"})", 1},
      {R"({"id":"x","status":"200"})", 1},
      {R"({"id":"x","status":200.5})", 1},
      {R"({"id":"x","status":2e2})", 1},
      {R"({"id":"x","status":null})", 1},
      {R"({"id":"x","status":12345678901234567890})", 1},
      {R"({"id":"x","status":9223372036854775807})", 1},  // beyond 32 bits
      {R"({"id":"x","status":2147483648})", 1},
      {R"({"id":"x","status":-2147483648})", 0},
      {R"({"id":"x","status":0200})", 1},
      {R"({})", 1},
      {"", 2},
      {"   \n\t", 2},
      {"\xEF\xBB\xBF", 2},
      {R"([{"id":"x","status":200}])", 2},
      {R"("text")", 2},
      {R"({"id":"x","status":200)", 2},
      {R"({"id":"x","status":200,"result":{"orderId":1})", 2},
      // Escapes inside strings: an escaped quote does not end the string, an escaped
      // backslash before the quote does.
      {R"({"id":"x\"}","status":200})", 0},
      {R"({"id":"x\\","status":200})", 0},
      {R"({"id":"x\\\"","status":200})", 0},
      {R"({"id":"x\\"}","status":200})", 2},
      {R"({"id":"x\","status":200})", 2},
      {R"({"id":"x","status":200,"m":"\)", 2},
      {R"({"id":"x","status":200,"result":[}})", 2},
      {R"({"id":"x","status":200}})", 2},
      {R"({"id":"x","status":200} {})", 2},
      {R"({"id":"x,"status":200})", 2},
      {R"({"id":"x\"}","status":200})", 0},  // the escaped quote stays in the string
      {R"({"id":"x","status":200,"error":})", 2},
      {R"({"id":"x","status":200,"error"})", 2},
      {R"({"id":"x","status":200,,"error":1})", 2},
      {R"({"id":"x","status":200,})", 2},
      {R"({"id":"x","status":200,"r":[1,]})", 2},
      {R"({"id":"x","status":200,"r":[1 2]})", 2},
      {R"({"id":"x","status":200,"r":{"a":1]})", 2},
      {R"({"id":"x","status":200,"r":["a":1]})", 2},
      {R"({"id":"x","status":200,5:1})", 2},
      {R"({"id":"x","status":200,"r":[[],{},[{}]]})", 0},
      {"nonsense", 2},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the trace names
  // the text that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), c.code);
  }
  // The loop ended on another text, so the lowest status is parsed again to check the stored value
  // as well as the code.
  EXPECT_EQ(parse(R"({"id":"x","status":-2147483648})"), 0);
  EXPECT_EQ(r_.status, INT32_MIN);
}

// Both texts carry the same order, once with id first and once with id after the rate limits, and
// must fill the same fields. For ORDERS the 10-second window (7 of 100) wins over the day window
// (500 of 160000), first or last in the list. In the second text the later one-second
// REQUEST_WEIGHT entry does not displace the minute entry's 3 of 6000.
TEST_F(WsApiReplyTest, OrderAckWithRateLimitsInAnyMemberOrder) {
  const char* texts[] = {
      R"({"id":"nqv000000001a2b","status":200,"result":{"symbol":"BTCUSDT","orderId":28,"orderListId":-1,"clientOrderId":"qv000000001a2b","transactTime":1507725176595},"rateLimits":[{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":6000,"count":3},{"rateLimitType":"ORDERS","interval":"DAY","intervalNum":1,"limit":160000,"count":500},{"rateLimitType":"ORDERS","interval":"SECOND","intervalNum":10,"limit":100,"count":7}]})",
      R"({"status":200,"rateLimits":[{"count":7,"limit":100,"intervalNum":10,"interval":"SECOND","rateLimitType":"ORDERS"},{"rateLimitType":"ORDERS","interval":"DAY","intervalNum":1,"limit":160000,"count":500},{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":6000,"count":3},{"rateLimitType":"REQUEST_WEIGHT","interval":"SECOND","intervalNum":1,"limit":1,"count":99}],"id":"nqv000000001a2b","result":{"transactTime":1507725176595,"clientOrderId":"qv000000001a2b","orderId":28,"symbol":"BTCUSDT"}})",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    // ASSERT stops the test here, because the fields below mean nothing when the parse failed.
    ASSERT_EQ(parse(t), 0);
    EXPECT_EQ(r_.id, "nqv000000001a2b");
    EXPECT_EQ(r_.status, 200);
    EXPECT_FALSE(r_.is_error);
    EXPECT_EQ(r_.symbol, "BTCUSDT");
    EXPECT_EQ(r_.order_id, 28);
    EXPECT_EQ(r_.client_order_id, "qv000000001a2b");
    EXPECT_EQ(r_.transact_time, 1507725176595);
    EXPECT_EQ(r_.weight_count, 3);
    EXPECT_EQ(r_.weight_limit, 6000);
    EXPECT_EQ(r_.orders_count, 7);
    EXPECT_EQ(r_.orders_limit, 100);
    EXPECT_EQ(r_.subscription_id, -1);
  }
}

// The ORDERS entry with the shortest window is kept, its length being intervalNum times the
// interval's unit. Elements that are not objects, unknown rateLimitType values and a rateLimits
// that is not an array leave the counts at -1 without failing the reply.
TEST_F(WsApiReplyTest, RateLimitEntries) {
  struct Case {
    const char* limits;
    int64_t weight_count, orders_count, orders_limit;
  };
  // In seconds: 60 against 10 picks the second entry; 60 SECOND and 1 MINUTE tie at 60, so the
  // first stays; 1 HOUR is 3600 against 3660 for 61 MINUTE, so the hour stays. In the last case a
  // wrapped 64-bit product of 86400 and the largest int64 would be -86400, which would look
  // shorter than 10.
  const Case cases[] = {
      // A 10-second window beats a 1-minute one whatever their order; equal keeps the first.
      {R"([{"rateLimitType":"ORDERS","interval":"MINUTE","intervalNum":1,"limit":1,"count":1},{"rateLimitType":"ORDERS","interval":"SECOND","intervalNum":10,"limit":2,"count":2}])",
       -1, 2, 2},
      {R"([{"rateLimitType":"ORDERS","interval":"SECOND","intervalNum":60,"limit":1,"count":1},{"rateLimitType":"ORDERS","interval":"MINUTE","intervalNum":1,"limit":2,"count":2}])",
       -1, 1, 1},
      {R"([{"rateLimitType":"ORDERS","interval":"HOUR","intervalNum":1,"limit":1,"count":1},{"rateLimitType":"ORDERS","interval":"MINUTE","intervalNum":61,"limit":2,"count":2}])",
       -1, 1, 1},
      // An entry without "count", or with a quoted one, is skipped; the rest are read.
      {R"([{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":6000},{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":6000,"count":"4"},{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":6000,"count":5}])",
       5, -1, -1},
      {R"([1,null,"x",[],{"rateLimitType":"RAW_REQUESTS","interval":"MINUTE","intervalNum":1,"limit":9,"count":9}])",
       -1, -1, -1},
      {R"({"rateLimitType":"ORDERS"})", -1, -1, -1},
      // A huge intervalNum does not overflow into a short window.
      {R"([{"rateLimitType":"ORDERS","interval":"SECOND","intervalNum":10,"limit":1,"count":1},{"rateLimitType":"ORDERS","interval":"DAY","intervalNum":9223372036854775807,"limit":2,"count":2}])",
       -1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits);
    // The list is spliced in as the last member of an otherwise minimal valid envelope, so code 0
    // is expected even for useless entries.
    ASSERT_EQ(parse(std::string(R"({"id":"x","status":200,"rateLimits":)") + c.limits + "}"), 0);
    EXPECT_EQ(r_.weight_count, c.weight_count);
    EXPECT_EQ(r_.orders_count, c.orders_count);
    EXPECT_EQ(r_.orders_limit, c.orders_limit);
  }
}

TEST_F(WsApiReplyTest, ResultShapes) {
  ASSERT_EQ(parse(R"({"id":"oo","status":200,"result":[]})"), 0);
  EXPECT_TRUE(r_.result_is_array);

  // Follows the array reply on purpose: result_is_array must drop back to false rather than keep
  // the previous value.
  ASSERT_EQ(parse(R"({"id":"x","status":200,"result":{}})"), 0);
  EXPECT_FALSE(r_.result_is_array);
  EXPECT_EQ(r_.order_id, 0);
  EXPECT_TRUE(r_.symbol.empty());

  ASSERT_EQ(parse(R"({"id":"uds","status":200,"result":{"subscriptionId":3}})"), 0);
  EXPECT_EQ(r_.subscription_id, 3);

  // A result that is neither object nor array is tolerated and leaves the order fields at their
  // defaults.
  ASSERT_EQ(parse(R"({"id":"x","status":200,"result":"fine"})"), 0);
  EXPECT_EQ(r_.order_id, 0);

  // Cancel: the order object itself, with updateTime when transactTime is missing.
  ASSERT_EQ(
      parse(
          R"({"id":"c1","status":200,"result":{"symbol":"BTCUSDT","origClientOrderId":"qv000000001a2b","orderId":9,"status":"CANCELED","executedQty":"0.00100000","updateTime":77}})"),
      0);
  EXPECT_EQ(r_.orig_client_order_id, "qv000000001a2b");
  EXPECT_EQ(r_.order_status, "CANCELED");
  EXPECT_EQ(r_.executed_qty, "0.00100000");
  EXPECT_EQ(r_.transact_time, 77);
  // transactTime wins although updateTime comes first in the text, so the choice does not depend
  // on member order.
  ASSERT_EQ(parse(R"({"id":"c1","status":200,"result":{"updateTime":77,"transactTime":88}})"), 0);
  EXPECT_EQ(r_.transact_time, 88);

  // Amendment: the amended order's fields, then the result's own time.
  ASSERT_EQ(
      parse(
          R"({"id":"a1","status":200,"result":{"transactTime":555,"executionId":1,"amendedOrder":{"symbol":"BTCUSDT","orderId":9,"clientOrderId":"qv00000000002c","origClientOrderId":"qv000000001a2b","executedQty":"0","transactTime":444}}})"),
      0);
  // The order fields come from inside amendedOrder, but the time is the outer 555 and not the
  // inner 444, even though the inner one appears later.
  EXPECT_TRUE(r_.amended);
  EXPECT_EQ(r_.order_id, 9);
  EXPECT_EQ(r_.orig_client_order_id, "qv000000001a2b");
  EXPECT_EQ(r_.transact_time, 555);

  // Cancel-replace success.
  ASSERT_EQ(
      parse(
          R"({"id":"r1","status":200,"result":{"cancelResult":"SUCCESS","newOrderResult":"SUCCESS","cancelResponse":{"symbol":"BTCUSDT","origClientOrderId":"qv000000001a2b","orderId":9,"transactTime":100,"executedQty":"0.5","status":"CANCELED"},"newOrderResponse":{"symbol":"BTCUSDT","orderId":10,"clientOrderId":"qv00000000002c","transactTime":101}}})"),
      0);
  // The two legs must not mix: the cancel leg fills the cancel_ fields (order 9, time 100), while
  // the new order fills the plain ones (order 10, time 101).
  EXPECT_EQ(r_.cancel_result, "SUCCESS");
  EXPECT_EQ(r_.new_order_result, "SUCCESS");
  EXPECT_EQ(r_.cancel_orig_client_order_id, "qv000000001a2b");
  EXPECT_EQ(r_.cancel_order_id, 9);
  EXPECT_EQ(r_.cancel_transact_time, 100);
  EXPECT_EQ(r_.cancel_executed_qty, "0.5");
  EXPECT_EQ(r_.order_id, 10);
  EXPECT_EQ(r_.client_order_id, "qv00000000002c");
  EXPECT_EQ(r_.transact_time, 101);
  EXPECT_TRUE(r_.order_status.empty());  // the cancel leg's status is not read
}

// A value of the wrong type is skipped without conversion: "28" does not become 28 and 1.5 is not
// cut to 1.
TEST_F(WsApiReplyTest, WrongTypesLeaveFieldsAtTheirDefaults) {
  ASSERT_EQ(
      parse(
          R"({"id":"x","status":200,"result":{"symbol":5,"orderId":"28","clientOrderId":null,"origClientOrderId":[],"status":{},"executedQty":1.5,"transactTime":1.5,"updateTime":"9"}})"),
      0);
  EXPECT_TRUE(r_.symbol.empty());
  EXPECT_EQ(r_.order_id, 0);
  EXPECT_TRUE(r_.client_order_id.empty());
  EXPECT_TRUE(r_.orig_client_order_id.empty());
  EXPECT_TRUE(r_.order_status.empty());
  EXPECT_TRUE(r_.executed_qty.empty());
  EXPECT_EQ(r_.transact_time, 0);

  struct Case {
    const char* order_id;
    int64_t expected;
  };
  // order_id takes the full signed 64-bit range, negatives included. 12345678901234567890 exceeds
  // INT64_MAX and leaves 0, as do exponent and decimal forms of whole numbers.
  const Case ids[] = {{"9223372036854775807", INT64_MAX},
                      {"12345678901234567890", 0},
                      {"-5", -5},
                      {"1e3", 0},
                      {"1.0", 0},
                      {"true", 0}};
  for (const auto& c : ids) {
    SCOPED_TRACE(c.order_id);
    ASSERT_EQ(parse(std::string(R"({"id":"x","status":200,"result":{"orderId":)") + c.order_id +
                    R"(,"symbol":"S"}})"),
              0);
    EXPECT_EQ(r_.order_id, c.expected);
    EXPECT_EQ(r_.symbol, "S");  // later members still read
  }

  // is_error follows the shape of "error", not the status: a string under status 400 leaves it
  // false, while the object below sets it even though none of its members is usable.
  ASSERT_EQ(parse(R"({"id":"x","status":400,"error":"bad"})"), 0);
  EXPECT_FALSE(r_.is_error);
  ASSERT_EQ(parse(R"({"id":"x","status":400,"error":{"code":"-1013","msg":7,"data":null}})"), 0);
  EXPECT_TRUE(r_.is_error);
  EXPECT_EQ(r_.error_code, 0);
  EXPECT_TRUE(r_.error_msg.empty());
  // 4294967297 is 2^32 + 1. Narrowing it to 32 bits would give a plausible code of 1, so an
  // out-of-range code must leave 0.
  ASSERT_EQ(parse(R"({"id":"x","status":400,"error":{"code":4294967297}})"), 0);
  EXPECT_EQ(r_.error_code, 0);
  ASSERT_EQ(parse(R"({"id":"x","status":200,"rateLimits":{"count":1}})"), 0);
  EXPECT_EQ(r_.weight_count, -1);
  EXPECT_EQ(r_.orders_count, -1);
  // Null or string legs and a quoted retryAfter are ignored, and the outer code is still read.
  ASSERT_EQ(
      parse(
          R"({"id":"x","status":409,"error":{"code":-2022,"data":{"cancelResponse":null,"newOrderResponse":"x","retryAfter":"5"}}})"),
      0);
  EXPECT_EQ(r_.error_code, -2022);
  EXPECT_EQ(r_.retry_after, 0);
  EXPECT_EQ(r_.cancel_order_id, 0);
}

TEST_F(WsApiReplyTest, ErrorsAndRestWrapped) {
  ASSERT_EQ(parse_rest(400, R"({"code":-1013,"msg":"Filter failure: LOT_SIZE"})"), 0);
  EXPECT_EQ(r_.id, "nqv000000001a2b");
  EXPECT_EQ(r_.status, 400);
  EXPECT_TRUE(r_.is_error);
  EXPECT_EQ(r_.error_code, -1013);
  EXPECT_EQ(r_.error_msg, "Filter failure: LOT_SIZE");
  // With no body the envelope reads "error":} and fails as a whole.
  EXPECT_EQ(parse_rest(400, ""), 2);

  ASSERT_EQ(
      parse_rest(
          200,
          R"({"symbol":"BTCUSDT","orderId":5,"clientOrderId":"qv000000001a2b","transactTime":9})"),
      0);
  EXPECT_EQ(r_.order_id, 5);

  // A cancel-replace whose new order failed.
  ASSERT_EQ(
      parse_rest(
          409,
          R"({"code":-2022,"msg":"Order cancel-replace partially failed.","data":{"cancelResult":"SUCCESS","newOrderResult":"FAILURE","cancelResponse":{"symbol":"BTCUSDT","origClientOrderId":"qv000000001a2b","orderId":9,"transactTime":100,"executedQty":"0.1"},"newOrderResponse":{"code":-2010,"msg":"Account has insufficient balance for requested action."}}})"),
      0);
  // The outer error and the failed leg keep separate codes, -2022 and -2010. order_id stays 0
  // because no new order was placed; the cancelled order's 9 appears only in cancel_order_id.
  EXPECT_EQ(r_.status, 409);
  EXPECT_TRUE(r_.is_error);
  EXPECT_EQ(r_.error_code, -2022);
  EXPECT_EQ(r_.error_msg, "Order cancel-replace partially failed.");
  EXPECT_EQ(r_.cancel_result, "SUCCESS");
  EXPECT_EQ(r_.new_order_result, "FAILURE");
  EXPECT_EQ(r_.cancel_orig_client_order_id, "qv000000001a2b");
  EXPECT_EQ(r_.cancel_order_id, 9);
  EXPECT_EQ(r_.cancel_transact_time, 100);
  EXPECT_EQ(r_.cancel_executed_qty, "0.1");
  EXPECT_EQ(r_.new_order_code, -2010);
  EXPECT_EQ(r_.new_order_msg, "Account has insufficient balance for requested action.");
  EXPECT_EQ(r_.order_id, 0);
  EXPECT_TRUE(r_.client_order_id.empty());

  // A placed new leg yields its order fields; a retry hint its wait.
  ASSERT_EQ(
      parse(
          R"({"id":"r1","status":409,"error":{"code":-2021,"data":{"cancelResult":"FAILURE","newOrderResult":"SUCCESS","newOrderResponse":{"orderId":11,"clientOrderId":"qv00000000002c","transactTime":5}}}})"),
      0);
  // The reply is an error, yet the new order exists, so its id must come through here just as it
  // does from a successful result.
  EXPECT_EQ(r_.order_id, 11);
  EXPECT_EQ(r_.new_order_code, 0);
  ASSERT_EQ(
      parse(
          R"({"id":"x","status":429,"error":{"code":-1003,"msg":"Too many requests","data":{"serverTime":1,"retryAfter":1700000060000}}})"),
      0);
  // The hint sits inside error.data and needs 64 bits, since 1700000060000 is far beyond the int32
  // range.
  EXPECT_EQ(r_.retry_after, 1700000060000);
  EXPECT_EQ(r_.error_code, -1003);
}

TEST_F(WsApiReplyTest, EscapesAreUnescapedAndViewsLiveUntilTheNextParse) {
  ASSERT_EQ(parse(R"({"id":"x","status":400,"error":{"code":-1,"msg":"a \"quoted\" \u00e9"}})"), 0);
  EXPECT_EQ(r_.error_msg, "a \"quoted\" \xC3\xA9");
  const std::string copy(r_.error_msg);
  // Keeping the same size overwrites the bytes in place, so a view into the input would now show Z
  // characters and fail the comparison below.
  buf_.assign(buf_.size(), 'Z');  // the input is gone; the view is in the parser's buffer
  EXPECT_EQ(r_.error_msg, copy);
}

// The outer brace closes on the last byte, so every shorter prefix, the empty one included, is
// incomplete and must give 2. Many prefixes already contain "status":409 in full, so a status of 0
// shows that structure is checked before fields are stored.
TEST_F(WsApiReplyTest, TruncatedPrefixesOfAReplyNeverReadFields) {
  const std::string full =
      R"({"id":"r1","status":409,"error":{"code":-2022,"msg":"m","data":{"cancelResult":"SUCCESS","cancelResponse":{"orderId":9,"executedQty":"0.1"},"newOrderResponse":{"code":-2010,"msg":"x"}}},"rateLimits":[{"rateLimitType":"ORDERS","interval":"SECOND","intervalNum":10,"limit":100,"count":7}]})";
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(parse(std::string_view(full).substr(0, n)), 2);
    EXPECT_EQ(r_.status, 0);
    EXPECT_EQ(r_.cancel_order_id, 0);
  }
  // The whole text must parse, which shows that the failures above came from the cut and not from
  // the text itself.
  EXPECT_EQ(parse(full), 0);
  EXPECT_EQ(r_.orders_count, 7);
}

// The misspelt literal tru sits where a value belongs, so brackets and commas still balance and
// the code stays 0, unlike "error":} where the value is absent.
TEST_F(WsApiReplyTest, MalformedValueAfterTheEnvelopeKeepsCodeZero) {
  ASSERT_EQ(parse(R"({"id":"x","status":200,"junk":tru,"result":{"orderId":5}})"), 0);
  EXPECT_EQ(r_.status, 200);
}

TEST_F(WsApiReplyTest, ALongReplyGrowsTheReader) {
  std::string pad(2u << 20, ' ');
  // 2u << 20 is 2097152, so the pad value alone takes 2 MiB. The reader must make room for the
  // document and still deliver the orderId in front of the pad.
  ASSERT_EQ(parse(R"({"id":"x","status":200,"result":{"orderId":5,"pad":")" +
                  std::string(2u << 20, 'p') + "\"}}"),
            0);
  EXPECT_EQ(r_.order_id, 5);
}

}  // namespace
}  // namespace quovix::venues::binance
