// The Coinbase reply helpers: the padded parse of a reply, the error and message texts, the
// amount rule, the order key of a UUID venue order id and the error vocabulary tables.

#include "venues/coinbase/reply_helpers.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quovix::venues::coinbase::reply_helpers_test {
namespace {

// A document that lives as long as the fixture, parsed by the plain simdjson API.
class CoinbaseReplyHelpers : public ::testing::Test {
 protected:
  // The returned element points into the document owned by parser_, so a second call on the same
  // fixture invalidates the first result. The tests therefore use each element within the
  // expression that parses it. Passing a pointer and a length lets simdjson make its own padded
  // copy where it needs one, so plain literals will do.
  simdjson::dom::element rh_parse(std::string_view json) {
    simdjson::dom::element root;
    EXPECT_EQ(parser_.parse(json.data(), json.size()).get(root), simdjson::SUCCESS) << json;
    return root;
  }

 private:
  simdjson::dom::parser parser_;
};

TEST(CoinbaseParseReply, ParsesOnlyTheBodyBytes) {
  // The body is a prefix of a buffer whose next byte would complete it: a reader that
  // looked past its length would accept it.
  const std::string buffer = R"({"a":"1"})";
  // The buffer holds nine bytes and the view covers eight, so the closing brace sits just past the
  // end of the view.
  const std::string_view truncated(buffer.data(), buffer.size() - 1);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  EXPECT_FALSE(parse_reply(parser, truncated, root));
  // The same parser is used again on purpose: a refused body must leave it able to take the next
  // one.
  ASSERT_TRUE(parse_reply(parser, buffer, root));
  EXPECT_EQ(json_string_field(root, "a"), "1");
}

TEST(CoinbaseParseReply, RefusesWhatIsNotJson) {
  // The first two bodies are both empty but differ in their pointer: a default view has a null
  // one, a view of "" does not. The last body is seven valid characters plus a NUL. Its length is
  // given explicitly because the plain constructor would stop at the NUL and leave a valid
  // document.
  for (const std::string_view body :
       {std::string_view(), std::string_view(""), std::string_view(" "), std::string_view("{"),
        std::string_view("{\"a\":1}x"), std::string_view("nul"),
        std::string_view("{\"a\":1}\0", 8)}) {
    SCOPED_TRACE(std::string(body));
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    EXPECT_FALSE(parse_reply(parser, body, root));
  }
}

TEST(CoinbaseParseReply, DocumentOutlivesTheCopy) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  {
    std::string body = R"({"message":"gone"})";
    ASSERT_TRUE(parse_reply(parser, body, root));
    // Overwrites the characters at the same length and then lets the string go out of scope. The
    // field read below can only be right if the parsed document keeps its own copy of the text.
    body.assign(body.size(), 'x');
  }
  EXPECT_EQ(json_string_field(root, "message"), "gone");
}

TEST_F(CoinbaseReplyHelpers, ErrorText) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // The text is the label, a colon and a blank, then the message, provided the root is an object
  // and the message is a string. An empty string still counts as a message, which gives "accounts:
  // ". The fixed wording stands in for everything else, even when an error code is present. Of two
  // message fields the first is used.
  const Case cases[] = {
      {R"({"error":"PERMISSION_DENIED","message":"no access"})", "accounts: no access"},
      {R"({"message":""})", "accounts: "},
      {R"({"message":"say \"no\"\n"})", "accounts: say \"no\"\n"},
      {R"({"message":7})", "accounts: unexpected reply"},
      {R"({"message":null})", "accounts: unexpected reply"},
      {R"({"message":["x"]})", "accounts: unexpected reply"},
      {R"({"error":"NOT_FOUND"})", "accounts: unexpected reply"},
      {R"({"message":"first","message":"second"})", "accounts: first"},
      {R"([{"message":"inside"}])", "accounts: unexpected reply"},
      {R"("message")", "accounts: unexpected reply"},
      {R"({})", "accounts: unexpected reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(reply_error_text(rh_parse(c.json), "accounts"), c.expected);
  }
  // An empty label does not remove the separator.
  EXPECT_EQ(reply_error_text(rh_parse(R"({"message":"m"})"), ""), ": m");
}

TEST(CoinbaseReplyMessage, VenueWording) {
  struct Case {
    std::string_view body;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"error":"INVALID_ARGUMENT","message":"bad size"})", "bad size"},
      {R"({"message":"","error":"UNKNOWN"})", "UNKNOWN"},
      {R"({"message":5,"error":"UNKNOWN"})", "UNKNOWN"},
      {R"({"error":"UNKNOWN"})", "UNKNOWN"},
      {R"({"error":""})", ""},
      {R"({"error":404})", ""},
      {R"({"message":""})", ""},
      {R"({"message":"a\u00e9"})", "a\xc3\xa9"},
      {R"([{"message":"x"}])", ""},
      {R"("message")", ""},
      {"<html>502 Bad Gateway</html>", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    EXPECT_EQ(reply_message_text(c.body), c.expected);
  }
}

TEST_F(CoinbaseReplyHelpers, AmountRule) {
  // A value that no successful row expects. Finding it in the output after a refusal proves that
  // the helper wrote nothing, not even a partly read number.
  constexpr int64_t kUntouched = -31337;
  struct Case {
    const char* json;
    bool ok;
    int64_t value;
  };
  // Amounts are integers in units of 1e-8, so "1.5" becomes 150,000,000. Dropping digits cuts
  // toward zero: "-1.000000009" gives -100,000,000, not -100,000,001. The largest accepted value
  // is the int64 maximum, 92233720368.54775807. One more unit in the eighth digit is refused,
  // while a ninth digit behind the maximum is dropped and does not count as overflow. When "b"
  // appears twice the first one is read.
  const Case cases[] = {
      {R"({"b":{"value":"1.5","currency":"BTC"}})", true, 150'000'000},
      {R"({"b":{"value":"12"}})", true, 1'200'000'000},
      {R"({"b":{"value":"0"}})", true, 0},
      {R"({"b":{"value":"-0.25"}})", true, -25'000'000},
      {R"({"b":{"value":"0.12345678"}})", true, 12'345'678},
      // Past the eighth fractional digit the rest is dropped, not rounded.
      {R"({"b":{"value":"0.123456789"}})", true, 12'345'678},
      {R"({"b":{"value":"2.000000019999"}})", true, 200'000'001},
      {R"({"b":{"value":"-1.000000009"}})", true, -100'000'000},
      {R"({"b":{"value":"1.12345678a"}})", false, kUntouched},
      {R"({"b":{"value":"1.12345678e5"}})", false, kUntouched},
      {R"({"b":{"value":"1.123456789."}})", false, kUntouched},
      {R"({"b":{"value":"1.1234567a9"}})", false, kUntouched},  // the cut part is still checked
      {R"({"b":{"value":"1e5"}})", false, kUntouched},
      {R"({"b":{"value":""}})", false, kUntouched},
      {R"({"b":{"value":"abc"}})", false, kUntouched},
      {R"({"b":{"value":1.5}})", false, kUntouched},
      {R"({"b":{"value":null}})", false, kUntouched},
      {R"({"b":{"currency":"BTC"}})", false, kUntouched},
      {R"({"b":"1.5"})", false, kUntouched},
      {R"({"b":["1.5"]})", false, kUntouched},
      {R"({"c":{"value":"1"}})", false, kUntouched},
      {R"({"b":{"value":"92233720368.54775807"}})", true, 9'223'372'036'854'775'807},
      {R"({"b":{"value":"92233720368.547758079"}})", true, 9'223'372'036'854'775'807},
      {R"({"b":{"value":"92233720368.54775808"}})", false, kUntouched},
      {R"({"b":{"value":"2"},"b":{"value":"3"}})", true, 200'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Reset for each row, so that a value from an earlier success cannot hide a missing write.
    int64_t out = kUntouched;
    EXPECT_EQ(json_amount_field(rh_parse(c.json), "b", out), c.ok);
    EXPECT_EQ(out, c.value);
  }
  int64_t out = kUntouched;
  // A null key and a root that is an array are refused in the same way. Both calls share one
  // output, which must still hold the initial value after the second.
  EXPECT_FALSE(json_amount_field(rh_parse(R"({"b":{"value":"1"}})"), nullptr, out));
  EXPECT_FALSE(json_amount_field(rh_parse(R"([{"value":"1"}])"), "b", out));
  EXPECT_EQ(out, kUntouched);
}

// The key joins the fourth group and the fifth, skipping the hyphen between them: "a1b2" and
// "c3d4e5f60718" are read as 0xa1b2c3d4e5f60718. Upper and lower case digits give the same key.
// The leading sixteen digits do not enter it, so two ids that differ only there share a key. Zero
// means that there is no key, which makes a well-formed id ending in sixteen zeros look the same
// as a malformed one.
TEST(CoinbaseUuidKey, LastSixteenHexDigits) {
  struct Case {
    std::string_view id;
    uint64_t key;
  };
  // Keys: python3 int("a1b2c3d4e5f60718", 16) and friends.
  const Case cases[] = {
      {"5c4a1d3e-9f0b-4e2c-a1b2-c3d4e5f60718", 11651590505119483672ull},
      {"5C4A1D3E-9F0B-4E2C-A1B2-C3D4E5F60718", 11651590505119483672ull},
      {"00000000-0000-0000-89ab-0123456789AB", 9920023855213545899ull},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", 18446744073709551615ull},
      {"12345678-1234-1234-0000-000000000001", 1},
      {"12345678-1234-1234-0000-000000000000", 0},   // zero is never a key
      {"12345678-1234-1234-a1b2-c3d4e5f6071", 0},    // 35 characters
      {"12345678-1234-1234-a1b2-c3d4e5f607189", 0},  // 37 characters
      {"12345678-1234-1234-a1b2_c3d4e5f60718", 0},
      {"12345678_1234-1234-a1b2-c3d4e5f60718", 0},
      {"12345678-1234_1234-a1b2-c3d4e5f60718", 0},
      {"12345678-1234-1234_a1b2-c3d4e5f60718", 0},
      {"12345678-1234-1234-a1g2-c3d4e5f60718", 0},
      {"12345678-1234-1234-a1b2-c3d4e5f6071z", 0},
      {"12345678-1234-1234-a1b2-c3d4e5f6071 ", 0},
      {"12345678-1234-1234-a1b2-c3d4-5f60718", 0},
      {"123456789", 0},
      {"", 0},
  };
  // The malformed rows cover the length, each of the four hyphen positions, and a character that
  // is not a hex digit inside the last two groups. One of them has the right length of 36 but
  // carries a hyphen where a digit belongs.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    EXPECT_EQ(uuid_key(c.id), c.key);
  }
}

TEST(CoinbaseRestErrors, ClassifyStatusAndText) {
  using R = RejectReason;
  using P = RestPolicy;
  struct Case {
    int32_t status;
    std::string_view text;
    FailureVerdict expected;
  };
  // The order of the rules matters. A 2xx status wins over any text, then the rate limit wording
  // wins over the remaining statuses, and only then does the status decide. So 403 with "you hit
  // the rate limit" is RateLimited, whereas 403 with "forbidden" is Fatal. The wording matches in
  // any case and anywhere in the text. Status 0 is known only when that wording is present.
  const Case cases[] = {
      {200, "", {R::None, P::None, 1}},
      {201, "rate limit exceeded", {R::None, P::None, 1}},  // a success is never refused
      {299, "", {R::None, P::None, 1}},
      {429, "", {R::VenueRateLimit, P::RateLimited, 1}},
      {400, "Rate Limit exceeded", {R::VenueRateLimit, P::RateLimited, 1}},
      {503, "RATE LIMIT", {R::VenueRateLimit, P::RateLimited, 1}},
      {403, "you hit the rate limit", {R::VenueRateLimit, P::RateLimited, 1}},
      {0, "rate limit", {R::VenueRateLimit, P::RateLimited, 1}},
      {400, "rate  limit", {R::VenueReject, P::None, 1}},  // one blank only
      {400, "ratelimit", {R::VenueReject, P::None, 1}},
      {400, "rate-limit", {R::VenueReject, P::None, 1}},
      {400, "RATE\tLIMIT", {R::VenueReject, P::None, 1}},
      {400, "rate limi", {R::VenueReject, P::None, 1}},
      {401, "", {R::VenueReject, P::Fatal, 1}},
      {403, "forbidden", {R::VenueReject, P::Fatal, 1}},
      {404, "", {R::VenueUnknownOrder, P::None, 1}},
      {500, "", {R::VenueReject, P::Backoff, 1}},
      {502, "", {R::VenueReject, P::Backoff, 1}},
      {599, "", {R::VenueReject, P::Backoff, 1}},
      {400, "INVALID_ARGUMENT", {R::VenueReject, P::None, 1}},
      {0, "", {R::VenueReject, P::None, 0}},
      {199, "", {R::VenueReject, P::None, 0}},
      {300, "", {R::VenueReject, P::None, 0}},
      {402, "", {R::VenueReject, P::None, 0}},
      {418, "", {R::VenueReject, P::None, 0}},
      {-1, "", {R::VenueReject, P::None, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.text);
    const FailureVerdict got = classify_reply_error(c.status, c.text);
    EXPECT_EQ(static_cast<int>(got.reason), static_cast<int>(c.expected.reason));
    EXPECT_EQ(static_cast<int>(got.policy), static_cast<int>(c.expected.policy));
    // The known flag needs its own check: 400 and 418 give the same reason and policy here, and
    // only this flag tells them apart.
    EXPECT_EQ(got.known, c.expected.known);
  }
}

TEST(CoinbaseRestErrors, FailureReasonCodes) {
  struct Case {
    std::string_view name;
    int reason;
    // The expected policy as a number; it is compared with got.policy below.
    int second;
    // Reason 64 is shared by known and unknown names, so the reason alone cannot show whether a
    // name was recognised. COMMANDER_REJECTED_NEW_ORDER gives 64 with known 1, SOMETHING_NEW gives
    // 64 with known 0.
    int known;
  };
  // The reject reason codes as numbers: they are stored and exchanged, never renumbered.
  const Case cases[] = {
      {"INSUFFICIENT_FUND", 66, 0, 1},
      {"INSUFFICIENT_FUNDS", 66, 0, 1},
      {"PREVIEW_INSUFFICIENT_FUND", 66, 0, 1},
      {"INVALID_LEDGER_BALANCE", 66, 0, 1},
      {"INVALID_LIMIT_PRICE_POST_ONLY", 65, 0, 1},
      {"PREVIEW_INVALID_LIMIT_PRICE_POST_ONLY", 65, 0, 1},
      {"INVALID_PRICE_PRECISION", 4, 5, 1},
      {"PREVIEW_INVALID_PRICE_PRECISION", 4, 5, 1},
      {"INVALID_SIZE_PRECISION", 5, 5, 1},
      {"PREVIEW_INVALID_SIZE_PRECISION", 5, 5, 1},
      {"PREVIEW_INVALID_BASE_SIZE_TOO_SMALL", 5, 5, 1},
      {"PREVIEW_INVALID_BASE_SIZE_TOO_LARGE", 5, 5, 1},
      {"PREVIEW_INVALID_QUOTE_SIZE_TOO_SMALL", 6, 0, 1},
      {"DUPLICATE_CLIENT_ORDER_ID", 35, 0, 1},
      {"ORDER_ENTRY_DISABLED", 3, 5, 1},
      {"UNTRADABLE_PRODUCT", 3, 5, 1},
      {"INVALID_PRODUCT_ID", 3, 5, 1},
      {"TRADING_DISABLED", 3, 5, 1},
      {"PRODUCT_TRADING_HALTED", 3, 5, 1},
      {"INELIGIBLE_PAIR", 3, 5, 1},
      {"GEOFENCING_RESTRICTION", 64, 7, 1},
      {"PREVIEW_GEOFENCING_RESTRICTION", 64, 7, 1},
      {"RFQ_RATE_LIMITED", 67, 2, 1},
      {"UNKNOWN_FAILURE_REASON", 64, 0, 0},
      {"", 64, 0, 0},
      // A name the venue does not document: not known, so no proof of a refusal.
      {"SOMETHING_NEW", 64, 0, 0},
      {"insufficient_fund", 64, 0, 0},  // names compare exactly
      {"INSUFFICIENT_FUND ", 64, 0, 0},
      {"INSUFFICIENT", 64, 0, 0},
      {"COMMANDER_REJECTED_NEW_ORDER", 64, 0, 1},
      {"UNKNOWN_CANCEL_ORDER", 68, 4, 1},
      {"ORDER_IS_FULLY_FILLED", 68, 4, 1},
      {"UNKNOWN_CANCEL_FAILURE_REASON", 64, 0, 0},
  };
  // The name is passed exactly as listed, so a changed case, a trailing blank or a shortened name
  // must end as unknown and not fall to the nearest entry.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const FailureVerdict got = map_failure_reason(c.name);
    EXPECT_EQ(static_cast<int>(got.reason), c.reason);
    EXPECT_EQ(static_cast<int>(got.policy), c.second);
    EXPECT_EQ(got.known, c.known);
  }
}

}  // namespace
}  // namespace quovix::venues::coinbase::reply_helpers_test
