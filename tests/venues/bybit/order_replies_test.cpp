/*
 * Pins how replies to order requests over REST are turned into one reply record and then into a
 * reject reason and an error class, and how a cancel-all request is built. The path under test
 * runs from an HTTP response to an outcome (read, unreadable or transport), and from the resulting
 * code and message to a classification; the code may be the venue's own, the HTTP status or -1.
 * The reply tests share a parser and a reply record between the reads of one test, so values left
 * from one read must not show in the next.
 */
#include "venues/bybit/order_replies.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/reasons.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"

namespace quovix::venues::bybit {
namespace {

using R = RejectReason;
using C = ErrorClass;

// ---- classification ----

TEST(BybitOrderRepliesTest, ErrorClassValues) {
  // The numbers are part of the contract: the next table spells classes as raw integers, so 5
  // there has to stay filter_rule and 4 order_state. Renumbering the enum fails here, by name.
  const std::pair<C, int> values[] = {{C::none, 0},        {C::busy, 1},        {C::rate_limited, 2},
                                      {C::clock, 3},       {C::order_state, 4}, {C::filter_rule, 5},
                                      {C::hard_stop, 6},   {C::fatal, 7}};
  for (const auto& [cls, value] : values) EXPECT_EQ(static_cast<int>(cls), value);
  static_assert(sizeof(ErrorClass) == 1);
}

TEST(BybitOrderRepliesTest, ClassifiesEveryListedCode) {
  struct Case {
    int32_t code;
    uint8_t reason;
    uint8_t cls;
  };
  // Reasons and classes by their documented numbers.
  static constexpr Case kCases[] = {
      {0, 0, 0},       {10001, 64, 0}, {10002, 64, 3},  {10003, 64, 7},  {10004, 64, 7},
      {10005, 64, 7},  {10006, 67, 2}, {10018, 67, 2},  {10016, 64, 1},  {110001, 68, 4},
      {170213, 68, 4}, {110003, 8, 0}, {170193, 8, 0},  {170194, 8, 0},  {110007, 66, 0},
      {170131, 66, 0}, {110017, 5, 5}, {170135, 5, 5},  {170136, 5, 5},  {170137, 5, 5},
      {110079, 64, 4}, {170121, 3, 5}, {170124, 10, 0}, {170341, 10, 0}, {170140, 6, 5},
      {170218, 65, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    // The message contains the word price, which none of these codes may react to: a classifier
    // that looked at the text for 170131 would give a tick reason instead of 66.
    const RetCodeClass got = classify_ret_code(c.code, "any message with price in it");
    EXPECT_EQ(static_cast<int>(got.reason), c.reason);
    EXPECT_EQ(static_cast<int>(got.error_class), c.cls);
    EXPECT_EQ(got.known, 1);
  }
}

// The venue's error list (https://bybit-exchange.github.io/docs/v5/error): 10010 "Unmatched
// IP, please check your API key's bound IP addresses.", 10429 "System level frequency
// protection" and 10403 beside it (both rate limits), 10016 "1. internal server error; 2. Service is restarting", 20006
// "reqId is duplicated", 110008 "The order has been completed or cancelled", 110094 "Order
// notional value below the lower limit", 170140 "Order value exceeded lower limit".
TEST(BybitOrderRepliesTest, ClassifiesTheVenueErrorListCorrections) {
  // This table adds outcome_unknown, which the table above leaves unchecked. 10016 is the one row
  // with outcome_unknown 1: an internal server error does not tell whether the order was acted on,
  // whereas the other rows are definite answers.
  struct Case {
    int32_t code;
    R reason;
    C cls;
    uint8_t outcome_unknown;
  };
  static constexpr Case kCases[] = {
      {10010, R::VenueReject, C::fatal, 0},
      {10403, R::VenueRateLimit, C::rate_limited, 0},
      {10429, R::VenueRateLimit, C::rate_limited, 0},
      {10016, R::VenueReject, C::busy, 1},
      {20006, R::DuplicateId, C::none, 0},
      {110008, R::VenueUnknownOrder, C::order_state, 0},
      {110094, R::BelowMinNotional, C::filter_rule, 0},
      {170140, R::BelowMinNotional, C::filter_rule, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    const RetCodeClass got = classify_ret_code(c.code, "");
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.error_class, c.cls);
    EXPECT_EQ(got.outcome_unknown, c.outcome_unknown);
    EXPECT_EQ(got.known, 1);
  }
  // "ws trade service is restarting, do not accept new request": the request was refused.
  const RetCodeClass restarting = classify_ret_code(10019, "");
  // 10019 shares the reason of 10016 but not its open outcome: a request that was never accepted
  // cannot have placed an order.
  EXPECT_EQ(restarting.reason, R::VenueReject);
  EXPECT_EQ(restarting.outcome_unknown, 0);
}

TEST(BybitOrderRepliesTest, PriceCodesReadTheMessageInAnyCase) {
  struct Case {
    int32_t code;
    std::string_view msg;
    R reason;
  };
  // The word has to appear as one run of letters in any mix of cases: 'the pRiCe precision' gives
  // InvalidTick, while 'pric e' and a text about qty fall back to VenueReject. The first row shows
  // a match inside quotes.
  static constexpr Case kCases[] = {
      {170130, "Data sent for paramter 'price' is not valid.", R::InvalidTick},
      {170130, "Order Price has too many decimals.", R::InvalidTick},
      {170210, "PRICE", R::InvalidTick},
      {170210, "the pRiCe precision", R::InvalidTick},
      {170130, "Data sent for paramter 'qty' is not valid.", R::VenueReject},
      {170210, "New order rejected.", R::VenueReject},
      {170210, "pric e", R::VenueReject},
      {170130, "", R::VenueReject},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.msg);
    const RetCodeClass got = classify_ret_code(c.code, c.msg);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.error_class, C::none);
    EXPECT_EQ(got.known, 1);
  }
  // Only the two parameter codes look at the text.
  EXPECT_EQ(classify_ret_code(10001, "bad price").reason, R::VenueReject);
  EXPECT_EQ(classify_ret_code(170131, "price").reason, R::InsufficientBalance);
}

// A code the venue's list (https://bybit-exchange.github.io/docs/v5/error) does not hold
// leaves open whether a write was carried out.
TEST(BybitOrderRepliesTest, UnlistedCodesAreUnknownOutcomes) {
  // Several of these are neighbours of listed codes, such as 170129 before 170130 and 170138 after
  // 170137, so a mapping by range would be caught. The two int32_t limits check the ends of the
  // code's type.
  for (const int32_t code :
       {1, 400, 110002, 170120, 170129, 170138, 170211, 170342, 999999, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(code);
    const RetCodeClass got = classify_ret_code(code, "price");
    EXPECT_EQ(got.reason, R::VenueReject);
    EXPECT_EQ(got.error_class, C::none);
    EXPECT_EQ(got.known, 0);
    EXPECT_EQ(got.outcome_unknown, 1);
  }
}

// ---- REST order replies ----

struct Response {
  net::HttpResponse r;
  // Headers are stored in list order, each at the current header_count, which then moves on by
  // one. A test for a transport failure sets the error on r afterwards.
  Response(int32_t status, std::string_view body,
           std::initializer_list<net::HttpHeader> headers = {}) {
    r.status = status;
    r.body = body;
    for (const net::HttpHeader& h : headers) r.headers[r.header_count++] = h;
  }
};

class BybitRestOrderReplyTest : public ::testing::Test {
 protected:
  // The same record and parser are passed in on later calls, so the reader itself has to clear
  // what an earlier response or a test left in the record, and a broken body must not spoil the
  // parser for the next one.
  RestReplyRead read(const net::HttpResponse& response) {
    return read_rest_order_reply(parser_, response, r_);
  }
  simdjson::dom::parser parser_;
  OpReply r_;
};

TEST_F(BybitRestOrderReplyTest, AcceptedCreateFillsEveryField) {
  const Response resp(
      200,
      R"({"retCode":0,"retMsg":"OK","result":{"orderId":"1321003749386327552",)"
      R"("orderLinkId":"qv000000000001"},"retExtInfo":{},"time":1672211918471})",
      {{"X-Bapi-Limit", "20"},
       {"X-Bapi-Limit-Status", "19"},
       {"X-Bapi-Limit-Reset-Timestamp", "1672211918480"},
       {"Traceid", "e2ad5d5bc9c3dbf4d77cba2e70a6fbe6"}});
  r_.req_id = "stale";
  ASSERT_EQ(read(resp.r), RestReplyRead::read);
  EXPECT_EQ(r_.req_id, "");
  EXPECT_EQ(r_.op, "");
  EXPECT_EQ(r_.ret_code, 0);
  EXPECT_EQ(r_.ret_msg, "OK");
  EXPECT_EQ(r_.order_id, "1321003749386327552");
  EXPECT_EQ(r_.order_link_id, "qv000000000001");
  EXPECT_EQ(r_.limit, 20);
  EXPECT_EQ(r_.limit_status, 19);
  // The reset time comes from a header and time_now_ms from the body. The two values differ by 9
  // ms here, 480 against 471 at the end, so swapping the sources fails.
  EXPECT_EQ(r_.limit_reset_ms, 1'672'211'918'480);
  EXPECT_EQ(r_.time_now_ms, 1'672'211'918'471);
  EXPECT_EQ(r_.no_ret_code, 0);
  EXPECT_EQ(r_.ok, 1);
}

TEST_F(BybitRestOrderReplyTest, RefusedCancelKeepsCodeAndMessage) {
  const Response resp(200,
                      R"({"retCode":110001,"retMsg":"Order does not exist.","result":{},)"
                      R"("retExtInfo":{},"time":1672211918471})",
                      {{"x-bapi-limit", "20"}, {"X-BAPI-LIMIT-STATUS", "18"}});
  ASSERT_EQ(read(resp.r), RestReplyRead::read);
  EXPECT_EQ(r_.ok, 0);
  EXPECT_EQ(r_.ret_code, 110001);
  EXPECT_EQ(r_.ret_msg, "Order does not exist.");
  EXPECT_EQ(r_.order_id, "");
  EXPECT_EQ(r_.limit, 20);
  EXPECT_EQ(r_.limit_status, 18);
  EXPECT_EQ(r_.limit_reset_ms, -1);
  const RetCodeClass c = classify_ret_code(r_.ret_code, r_.ret_msg);
  EXPECT_EQ(c.reason, R::VenueUnknownOrder);
  EXPECT_EQ(c.error_class, C::order_state);
}

TEST_F(BybitRestOrderReplyTest, RetCodeZeroUnderAnotherStatusIsARefusal) {
  // The refusal carries the status, never code 0 (a reject of reason None).
  for (const int32_t status : {400, 201, 204, 404, 500}) {
    SCOPED_TRACE(status);
    const Response resp(status, R"({"retCode":0,"retMsg":"OK","result":{"orderId":"1"}})");
    ASSERT_EQ(read(resp.r), RestReplyRead::read);
    EXPECT_EQ(r_.ok, 0);
    // Status 201 with retCode 0 gives ret_code 201 and ok 0, so 201 and 204 are refusals too,
    // while the message and order id are still taken from the body.
    EXPECT_EQ(r_.ret_code, status);
    EXPECT_EQ(r_.ret_msg, "OK");
    EXPECT_EQ(r_.order_id, "1");
    EXPECT_NE(classify_ret_code(r_.ret_code, r_.ret_msg).reason, R::None);
  }
  // A venue code under a non-200 status stays the venue's.
  const Response resp(400, R"({"retCode":10001,"retMsg":"params error"})");
  ASSERT_EQ(read(resp.r), RestReplyRead::read);
  EXPECT_EQ(r_.ok, 0);
  EXPECT_EQ(r_.ret_code, 10001);
}

TEST_F(BybitRestOrderReplyTest, HtmlErrorPageIsUnreadableAndBusy) {
  const Response resp(502,
                      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
                      "<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n",
                      {{"X-Bapi-Limit", "20"}, {"X-Bapi-Limit-Status", "19"}});
  // Planted so that the check below can tell a cleared field from an untouched one: the unreadable
  // path must reset the record as well.
  r_.order_id = "stale";
  ASSERT_EQ(read(resp.r), RestReplyRead::unreadable);
  // With no venue code to report, the record takes the HTTP status. unparseable_reply_class relies
  // on that: 502 goes in and busy comes out.
  EXPECT_EQ(r_.ret_code, 502);
  EXPECT_EQ(r_.ret_msg, "unparseable REST reply");
  EXPECT_EQ(r_.ok, 0);
  EXPECT_EQ(r_.order_id, "");
  // The headers are the venue's rate-header reader's business on this path.
  EXPECT_EQ(r_.limit, -1);
  EXPECT_EQ(r_.limit_status, -1);
  EXPECT_EQ(unparseable_reply_class(r_.ret_code), C::busy);
}

TEST_F(BybitRestOrderReplyTest, UnreadableBodies) {
  // The rows go from empty text, through valid JSON that is no object, to objects without an
  // integer retCode, and end with broken or trailing text. The large numbers guard against
  // narrowing: 4294967296 is 2 to the 32nd and would wrap to 0, a success, and -2147483649 would
  // wrap to 2147483647.
  static constexpr std::string_view kBodies[] = {
      "",
      " ",
      "[]",
      "null",
      "0",
      R"({"retMsg":"OK"})",
      R"({"retCode":"0","retMsg":"OK"})",
      R"({"retCode":0.0})",
      R"({"retCode":1e3})",
      R"({"retCode":null})",
      R"({"retCode":4294967296})",
      R"({"retCode":-2147483649})",
      R"({"retCode":18446744073709551615})",
      R"({"retCode":0,"retMsg":"OK")",
      R"({"retCode":0} {"retCode":1})",
      R"({"retCode":0,})",
  };
  for (const std::string_view body : kBodies) {
    SCOPED_TRACE(body);
    const Response resp(200, body);
    ASSERT_EQ(read(resp.r), RestReplyRead::unreadable);
    EXPECT_EQ(r_.ret_code, 200);
    EXPECT_EQ(r_.ret_msg, kUnparseableRestReply);
    EXPECT_EQ(r_.ok, 0);
  }
  // The widest codes that still fit are read as they are.
  const Response low(200, R"({"retCode":-2147483648})");
  ASSERT_EQ(read(low.r), RestReplyRead::read);
  EXPECT_EQ(r_.ret_code, INT32_MIN);
  const Response high(200, R"({"retCode":2147483647})");
  ASSERT_EQ(read(high.r), RestReplyRead::read);
  EXPECT_EQ(r_.ret_code, INT32_MAX);
}

TEST_F(BybitRestOrderReplyTest, UnreadableClassByStatus) {
  // The server-error range is tested at its edges: 499 is none, 500 and 599 are busy. Below it the
  // mapping goes by single status: 403 is grouped with 429 as a rate limit, 401 and 404 are fatal,
  // and 400 is none.
  const std::pair<int32_t, C> cases[] = {
      {401, C::fatal}, {403, C::rate_limited}, {500, C::busy}, {502, C::busy},
      {503, C::busy},  {599, C::busy},         {499, C::none}, {400, C::none},
      {404, C::fatal}, {429, C::rate_limited}, {200, C::none}, {0, C::none}};
  for (const auto& [status, cls] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(unparseable_reply_class(status), cls);
  }
}

TEST_F(BybitRestOrderReplyTest, OptionalMembersOfOtherTypesAreLeftOut) {
  struct Case {
    std::string_view body;
    std::string_view msg;
    std::string_view order_id;
    std::string_view link_id;
    int64_t time_ms;
  };
  // A member of another type is dropped and the reply still counts as read. The time limit is set
  // by the int64_t maximum of 9223372036854775807: 9223372036854 ms times 1000000 stays below it
  // and 9223372036855 ms goes above it, so that one becomes 0. One row puts time before retCode,
  // so the order of members must not matter.
  static constexpr Case kCases[] = {
      {R"({"retCode":0,"retMsg":7,"result":[],"time":"1672211918471"})", "", "", "", 0},
      {R"({"retCode":0,"result":{"orderId":123,"orderLinkId":null},"time":-5})", "", "", "", 0},
      {R"({"retCode":0,"result":null,"time":1.6e12})", "", "", "", 0},
      {R"({"time":9223372036854,"retCode":0,"result":{"orderLinkId":"qv00000000000a"}})", "", "",
       "qv00000000000a", 9'223'372'036'854},
      // Beyond what becomes event ns without overflow.
      {R"({"retCode":0,"time":9223372036855})", "", "", "", 0},
      {R"({"retCode":0,"retMsg":"a\"b\u00e9","result":{"orderId":"x\/y"}})", "a\"b\xc3\xa9", "x/y",
       "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    const Response resp(200, c.body);
    ASSERT_EQ(read(resp.r), RestReplyRead::read);
    EXPECT_EQ(r_.ok, 1);
    EXPECT_EQ(r_.ret_msg, c.msg);
    EXPECT_EQ(r_.order_id, c.order_id);
    EXPECT_EQ(r_.order_link_id, c.link_id);
    EXPECT_EQ(r_.time_now_ms, c.time_ms);
  }
}

TEST_F(BybitRestOrderReplyTest, TransportErrorNamesTheError) {
  // The body and the header would read as a success, but a transport error makes them void: the
  // reader has to look at the error before it uses either.
  Response resp(0, R"({"retCode":0,"retMsg":"OK"})", {{"X-Bapi-Limit", "20"}});
  resp.r.error = net::NetError::closed;
  resp.r.error_text = "connection closed";
  ASSERT_EQ(read(resp.r), RestReplyRead::transport);
  EXPECT_EQ(r_.ret_code, -1);
  // The message is the short name of the error, not error_text, which says 'connection closed'
  // here.
  EXPECT_EQ(r_.ret_msg, "closed");
  EXPECT_EQ(r_.ok, 0);
  EXPECT_EQ(r_.limit, -1);
  resp.r.error = net::NetError::timeout;
  ASSERT_EQ(read(resp.r), RestReplyRead::transport);
  EXPECT_EQ(r_.ret_msg, "timeout");
}

TEST(BybitRateLimitHeadersTest, ReadsIntegersInAnyCase) {
  // The names differ in case and arrive in another order than the result fields. A status of 0
  // must be read as 0 and not be taken for a missing header, which is -1.
  const Response full(200, "",
                      {{"x-bapi-limit-reset-timestamp", "1672211918480"},
                       {"X-Bapi-Limit", "20"},
                       {"X-BAPI-LIMIT-STATUS", "0"}});
  const RateLimitHeaders h = read_rate_limit_headers(full.r);
  EXPECT_EQ(h.limit, 20);
  EXPECT_EQ(h.limit_status, 0);
  EXPECT_EQ(h.reset_ms, 1'672'211'918'480);

  // Nothing is read in part: 20.5 does not become 20. X-Bapi-Limit-Reset is merely the start of
  // the real header name, so it must not match.
  const Response bad(200, "",
                     {{"X-Bapi-Limit", "20.5"}, {"X-Bapi-Limit-Status", ""},
                      {"X-Bapi-Limit-Reset", "5"}});
  const RateLimitHeaders b = read_rate_limit_headers(bad.r);
  EXPECT_EQ(b.limit, -1);
  EXPECT_EQ(b.limit_status, -1);
  EXPECT_EQ(b.reset_ms, -1);
}

// ---- cancel-all ----

TEST(BybitCancelAllTest, OneSymbolPerRequest) {
  // The call starts out as a filled-in GET, so the encoder has to replace the method, path and
  // query as well as the body.
  RestCall call{"GET", "/v5/order/realtime", "category=linear", ""};
  ASSERT_TRUE(encode_cancel_all(BybitCategory::Linear, "BTCUSDT", call));
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.path, "/v5/order/cancel-all");
  EXPECT_EQ(call.query, "");
  EXPECT_EQ(call.body, R"({"category":"linear","symbol":"BTCUSDT"})");
  EXPECT_EQ(rest_target(call), "/v5/order/cancel-all");

  ASSERT_TRUE(encode_cancel_all(BybitCategory::Spot, "ETHUSDC", call));
  EXPECT_EQ(call.body, R"({"category":"spot","symbol":"ETHUSDC"})");
}

TEST(BybitCancelAllTest, RefusesWhatWouldCancelTheCategoryOrNotFit) {
  // A refused encode must leave the caller's request exactly as it was. All four members hold text
  // beforehand, so a cleared field shows as well as a changed one.
  const RestCall before{"GET", "/v5/order/realtime", "category=spot", "keep"};
  const auto untouched = [&](const RestCall& c) {
    return c.method == before.method && c.path == before.path && c.query == before.query &&
           c.body == before.body;
  };
  RestCall call = before;
  EXPECT_FALSE(encode_cancel_all(BybitCategory::Linear, "", call));
  EXPECT_TRUE(untouched(call));
  // {"category":"linear","symbol":"<S>"} is 33 bytes and the symbol: 128 hold 95 of it.
  EXPECT_FALSE(encode_cancel_all(BybitCategory::Linear, std::string(96, 'A'), call));
  EXPECT_TRUE(untouched(call));
  ASSERT_TRUE(encode_cancel_all(BybitCategory::Linear, std::string(95, 'A'), call));
  EXPECT_EQ(call.body.size(), 128u);
}

}  // namespace
}  // namespace quovix::venues::bybit
