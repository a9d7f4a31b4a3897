// The Gemini error reasons and the shared JSON readers: every listed reason with its
// documented codes, reasons that only look listed, the HTTP fallback classes, error bodies
// that are not error objects, the member readers' types and ranges, and the failed-reply
// text.

#include "venues/gemini/errors.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"

namespace quovix::venues::gemini {
namespace {

// The root object of json, parsed through parse_json.
::testing::AssertionResult errors_object_of(simdjson::dom::parser& parser, std::string_view json,
                                            simdjson::dom::object& obj) {
  simdjson::dom::element root;
  const std::string err = parse_json(parser, json, root);
  if (!err.empty()) return ::testing::AssertionFailure() << err;
  if (root.get_object().get(obj) != simdjson::SUCCESS) {
    return ::testing::AssertionFailure() << "not an object";
  }
  return ::testing::AssertionSuccess();
}

// Codes as numbers, so a renumbered enumerator shows up here.
TEST(GeminiErrors, EveryListedReason) {
  struct Row {
    std::initializer_list<std::string_view> reasons;
    uint32_t reject;
    uint32_t cls;
  };
  const Row rows[] = {
      {{"RateLimit", "RateLimited", "Too Many Requests"}, 67, 2},
      {{"InvalidNonce"}, 64, 3},
      {{"OrderNotFound"}, 68, 4},
      {{"RemoteAddressForbidden", "ApiKeyIpFilteringFailure"}, 64, 6},
      {{"InvalidApiKey", "AmbiguousAuthentication", "MissingRole", "NotGroupApiCompatible",
        "MissingApikeyHeader", "AccountClosed", "MissingPayloadHeader", "EndpointMismatch",
        "InvalidSignature", "MissingSignatureHeader", "AccountNotOfTypeRequired", "NoSSL"},
       64,
       7},
      {{"Maintenance"}, 64, 1},
      {{"System"}, 64, 8},
      {{"InvalidPrice", "LimitPriceOffTick"}, 4, 0},
      {{"InvalidQuantity"}, 5, 0},
      {{"MarketNotOpen", "InvalidSymbol", "UnknownInstrument"}, 3, 0},
      {{"ExceedsPriceLimits"}, 8, 0},
      {{"MakerOrCancelWouldTake"}, 65, 0},
      {{"InsufficientFunds"}, 66, 0},
      {{"DuplicateOrder"}, 35, 0},
      {{"AuctionNotOpen", "ClientOrderIdTooLong", "ClientOrderIdMustBeString", "ConflictingOptions",
        "ConflictingAccountName", "GTSTradeIDMustBeString",
        "EndpointNotFound", "IneligibleTiming", "InvalidJson", "InvalidOrderType", "InvalidSide",
        "InvalidTimestampInPayload", "MissingOrderField", "OptionsMustBeArray",
        "UnsupportedOption"},
       64,
       0},
  };
  int listed = 0;
  for (const Row& row : rows) {
    for (const std::string_view reason : row.reasons) {
      SCOPED_TRACE(std::string(reason));
      const uint32_t packed = classify_reason(reason);
      EXPECT_EQ(packed, row.reject | (row.cls << 8) | (1u << 16));
      EXPECT_EQ(static_cast<uint32_t>(packed_reason(packed)), row.reject);
      EXPECT_EQ(static_cast<uint32_t>(packed_class(packed)), row.cls);
      EXPECT_TRUE(packed_recognised(packed));
      ++listed;
    }
  }
  EXPECT_EQ(listed, 46);
}

TEST(GeminiErrors, UnlistedReasons) {
  for (const std::string_view reason :
       {"ratelimit", "", "RATELIMIT", "InvalidNonce ", " InvalidNonce", "Rate Limit",
        "OrderNotFoundX", "Invalid", "System\n", "insufficientFunds", "InvalidPriceTick"}) {
    SCOPED_TRACE("[" + std::string(reason) + "]");
    const uint32_t packed = classify_reason(reason);
    EXPECT_EQ(packed, 64u);  // VenueReject, Reject, not recognised
    EXPECT_FALSE(packed_recognised(packed));
    EXPECT_EQ(packed_class(packed), ErrorClass::Reject);
  }
}

TEST(GeminiErrors, HttpStatusClasses) {
  struct Case {
    int32_t status;
    uint32_t cls;
  };
  const Case cases[] = {{401, 7}, {403, 7}, {429, 2}, {500, 1}, {503, 1}, {599, 1},
                        {400, 0}, {404, 0}, {406, 0}, {402, 0}, {499, 0}, {200, 0}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(static_cast<uint32_t>(http_status_class(c.status)), c.cls);
  }
}

TEST(GeminiErrors, ParseJsonReadsOnlyTheGivenText) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  EXPECT_EQ(parse_json(parser, R"({"result":"error","reason":"System"})", root), "");
  EXPECT_EQ(error_text(root), "System: ");
  // A view that stops short of the closing brace must not see the brace behind it.
  const std::string whole = R"({"a":1})";
  EXPECT_EQ(parse_json(parser, std::string_view(whole).substr(0, whole.size() - 1), root),
            "invalid JSON");
  // And a view cut before trailing bytes parses as the cut text alone.
  const std::string longer = R"({"a":1}{"b":2})";
  ASSERT_EQ(parse_json(parser, std::string_view(longer).substr(0, 7), root), "");
  simdjson::dom::object obj;
  ASSERT_EQ(root.get_object().get(obj), simdjson::SUCCESS);
  EXPECT_EQ(json_text(obj, "a"), "1");
  for (const std::string_view bad : {"", "<html>503</html>", R"({"result":)", "{} x"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_EQ(parse_json(parser, bad, root), "invalid JSON");
  }
}

TEST(GeminiErrors, ErrorBodies) {
  struct Case {
    std::string_view body;
    bool ok;
    std::string_view reason, message;
  };
  const Case cases[] = {
      {R"({"result":"error","reason":"InvalidNonce","message":"Nonce '5' not increased"})", true,
       "InvalidNonce", "Nonce '5' not increased"},
      {R"({"message":"m","reason":"System","result":"error"})", true, "System", "m"},
      {R"({"result":"error","message":"no reason here"})", true, "", "no reason here"},
      {R"({"result":"error","reason":42,"message":null})", true, "42", ""},
      {R"({"result":"error"})", true, "", ""},
      {"<html><body>503 Service Unavailable</body></html>", false, "", ""},
      {"", false, "", ""},
      {R"({"result":"error","reason":"System")", false, "", ""},
      {R"([{"result":"error","reason":"System"}])", false, "", ""},
      {R"({"result":"ok","reason":"System"})", false, "", ""},
      {R"({"result":"Error","reason":"System"})", false, "", ""},
      {R"({"result":["error"],"reason":"System"})", false, "", ""},
      {R"({"reason":"System","message":"no result"})", false, "", ""},
      {R"("error")", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    ErrorBody out{"earlier reason", "earlier message"};
    EXPECT_EQ(parse_error_body(c.body, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.reason, c.reason);
      EXPECT_EQ(out.message, c.message);
    } else {
      // Nothing half-read: a refused body leaves the output alone.
      EXPECT_EQ(out.reason, "earlier reason");
      EXPECT_EQ(out.message, "earlier message");
    }
  }
}

TEST(GeminiErrors, ErrorText) {
  struct Case {
    std::string_view json, text;
  };
  const Case cases[] = {
      {R"({"result":"error","reason":"InvalidSymbol","message":"Unknown symbol btcxyz"})",
       "InvalidSymbol: Unknown symbol btcxyz"},
      {R"({"result":"error","message":"Unknown symbol"})", "?: Unknown symbol"},
      {R"({"result":"error","reason":7,"message":"m"})", "?: m"},
      {R"({"result":"error","reason":"System"})", "System: "},
      {R"({"result":"error","reason":"System","message":5})", "System: "},
      {R"({"result":"ok","reason":"System","message":"m"})", ""},
      {R"({"symbol":"btcusd"})", ""},
      {R"([{"result":"error","reason":"System"}])", ""},
      {"17", ""},
  };
  simdjson::dom::parser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    simdjson::dom::element root;
    ASSERT_EQ(parse_json(parser, c.json, root), "");
    EXPECT_EQ(error_text(root), c.text);
  }
}

TEST(GeminiErrors, JsonText) {
  const std::string_view json =
      R"({"s":"btcusd","esc":"a\"b\u00e9","empty":"","neg":-42,"zero":0,)"
      R"("imax":9223372036854775807,"imin":-9223372036854775808,)"
      R"("u63":9223372036854775808,"umax":18446744073709551615,"f":1.5,"fint":2.0,)"
      R"("t":true,"n":null,"a":[1],"o":{"x":1},"dup":"first","dup":"second"})";
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  ASSERT_TRUE(errors_object_of(parser, json, obj));
  struct Case {
    std::string_view key, text;
  };
  const Case cases[] = {
      {"s", "btcusd"},
      {"esc", "a\"b\xc3\xa9"},
      {"empty", ""},
      {"neg", "-42"},
      {"zero", "0"},
      {"imax", "9223372036854775807"},
      {"imin", "-9223372036854775808"},
      {"u63", "9223372036854775808"},
      {"umax", "18446744073709551615"},
      {"f", ""},
      {"fint", ""},
      {"t", ""},
      {"n", ""},
      {"a", ""},
      {"o", ""},
      {"missing", ""},
      {"S", ""},
      {"dup", "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    EXPECT_EQ(json_text(obj, c.key), c.text);
  }
}

// Expected values of the numbers: python3, round-half-away of float(text) * 1e8 (e.g.
// 0.01 -> 1000000.0; 92233720368.54775807 -> 9.223372036854776e18, which is 2^63).
TEST(GeminiErrors, JsonDecimal) {
  const std::string_view json =
      R"({"s":"0.01","n":0.01,"empty":"","word":"abc","sexp":"1e-3","s9":"0.123456789",)"
      R"("s9z":"0.100000000","sneg":"-12.5","sbig":"92233720368","sover":"92233720369",)"
      R"("i":1,"ineg":-2,"ibig":92233720368,"iover":92233720369,"u":18446744073709551615,)"
      R"("e10":9.2e10,"e11":1e11,"e12":1e12,"top":92233720368.54775807,)"
      R"("bottom":-92233720368.54775807,"nhalf":-0.5e-8,"phalf":0.5e-8,"p25":2.5e-8,)"
      R"("n25":-2.5e-8,"p15":1.5e-8,"ninth":0.123456785,"odd52":45035996.27370497,)"
      R"("t":true,"null":null,"arr":[1],"obj":{"v":"1"}})";
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  ASSERT_TRUE(errors_object_of(parser, json, obj));
  struct Case {
    std::string_view key;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"s", true, 1'000'000},
      {"n", true, 1'000'000},
      {"empty", false, 0},
      {"word", false, 0},
      {"sexp", false, 0},
      {"s9", false, 0},
      {"s9z", true, 10'000'000},
      {"sneg", true, -1'250'000'000},
      {"sbig", true, 9'223'372'036'800'000'000},
      {"sover", false, 0},
      {"i", true, 100'000'000},
      {"ineg", true, -200'000'000},
      {"ibig", true, 9'223'372'036'800'000'000},
      {"iover", false, 0},
      {"u", false, 0},
      {"e10", true, 9'200'000'000'000'000'000},
      {"e11", false, 0},
      {"e12", false, 0},
      {"top", false, 0},
      {"bottom", false, 0},
      {"nhalf", true, -1},
      {"phalf", true, 1},
      {"p25", true, 3},
      {"n25", true, -3},
      {"p15", true, 1},  // 1.5e-8 * 1e8 is 1.4999999999999998 as a double
      {"ninth", true, 12'345'679},
      // 4503599627370497 (odd, past 2^52) exactly as the text reads; "+ 0.5, truncate" in
      // doubles gives ...498.
      {"odd52", true, 4'503'599'627'370'497},
      {"t", false, 0},
      {"null", false, 0},
      {"arr", false, 0},
      {"obj", false, 0},
      {"missing", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    int64_t out = 777;
    EXPECT_EQ(json_decimal(obj, c.key, out), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : 777);
  }
}

TEST(GeminiErrors, RateLimitedReplies) {
  struct Case {
    std::string_view body;
    bool limited;
  };
  const Case cases[] = {
      {R"({"result":"error","reason":"RateLimited","message":"Requests were made too frequently"})", true},
      {R"({"result":"error","reason":"RateLimit"})", true},
      {R"({"result":"error","reason":"Too Many Requests"})", true},
      {R"({"result":"error","reason":"ratelimit"})", false},
      {R"({"result":"error","reason":"Maintenance"})", false},
      {R"({"result":"error","reason":"InvalidNonce"})", false},
      {R"({"result":"ok","reason":"RateLimited"})", false},
      {R"([{"result":"error","reason":"RateLimited"}])", false},
      {"Too Many Requests", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    EXPECT_EQ(is_rate_limited_reply(c.body), c.limited);
  }
}

TEST(GeminiErrors, DescribeRestError) {
  std::string body300;
  for (int i = 0; i < 300; ++i) body300.push_back(static_cast<char>('a' + i % 26));
  net::HttpResponse r;
  r.status = 400;
  r.body = body300;
  EXPECT_EQ(describe_rest_error(r), "HTTP 400 " + body300.substr(0, 200));
  r.status = 503;
  r.body = "<html>down</html>";
  EXPECT_EQ(describe_rest_error(r), "HTTP 503 <html>down</html>");
  r.body = {};
  EXPECT_EQ(describe_rest_error(r), "HTTP 503 ");

  struct Case {
    net::NetError error;
    std::string_view text;
  };
  const Case cases[] = {
      {net::NetError::syscall, "syscall"},   {net::NetError::closed, "closed"},
      {net::NetError::tls, "tls"},           {net::NetError::protocol, "protocol"},
      {net::NetError::timeout, "timeout"},   {net::NetError::overflow, "overflow"},
      {net::NetError::resolve, "resolve"},   {net::NetError::invalid_state, "invalid_state"},
      {net::NetError::canceled, "canceled"}, {static_cast<net::NetError>(200), "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    net::HttpResponse failed;
    failed.error = c.error;
    failed.error_text = "connect timed out";
    EXPECT_EQ(describe_rest_error(failed), c.text);
  }
  // A transport error wins over a status the client may have read before failing.
  net::HttpResponse both;
  both.status = 200;
  both.error = net::NetError::timeout;
  EXPECT_EQ(describe_rest_error(both), "timeout");
  // Neither a status nor an error.
  EXPECT_EQ(describe_rest_error(net::HttpResponse{}), "?");
}

}  // namespace
}  // namespace quovix::venues::gemini
