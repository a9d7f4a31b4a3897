// The Coinbase Exchange signatures against values computed independently, the REST header
// block's lines and order, the timestamps of the venue clock, the signed subscription
// members, and the signer's handling of its secret.

#include "venues/coinbase/exchange_signing.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace quovix::venues::coinbase {
namespace {

// Bytes 0..31 in base64.
constexpr std::string_view kXsSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kXsKey = "k1";
constexpr std::string_view kXsPass = "p1";
// 1,700,000,000.005 s on the venue clock.
constexpr int64_t kXsVenueMs = 1'700'000'000'005;
constexpr std::string_view kXsOrderBody =
    R"({"client_oid":"71760000-0000-4000-8000-0123456789ab","product_id":"BTC-USD",)"
    R"("side":"buy","type":"limit","price":"100.5","size":"0.01","time_in_force":"GTC",)"
    R"("post_only":true,"stp":"dc"})";

// Signatures below were computed with /usr/bin/python3:
//   base64.b64encode(hmac.new(base64.b64decode(secret), prehash.encode(),
//                             hashlib.sha256).digest())
// over the prehash named beside each one (the empty key for the unkeyed signer).

std::string xs_header(std::string_view sign, std::string_view ts, bool json) {
  std::string h = "User-Agent: quovix\r\nCB-ACCESS-KEY: k1\r\nCB-ACCESS-SIGN: ";
  h.append(sign).append("\r\nCB-ACCESS-TIMESTAMP: ").append(ts);
  h.append("\r\nCB-ACCESS-PASSPHRASE: p1\r\n");
  if (json) h.append("Content-Type: application/json\r\n");
  return h;
}

ExchangeSigner xs_signer(std::string_view secret = kXsSecret) {
  std::string s(secret);
  return ExchangeSigner(std::string(kXsKey), s, std::string(kXsPass));
}

TEST(ExchangeSigningTest, RestHeadersMatchIndependentSignatures) {
  const ExchangeSigner signer = xs_signer();
  ASSERT_TRUE(signer.ready());
  const struct {
    const char* label;
    int64_t venue_ms;
    std::string_view method, target, body;
    std::string_view ts;
    std::string_view sign;
  } cases[] = {
      // prehash "1700000000.005GET/orders?product_id=BTC-USD": the query is signed.
      {"get with query", kXsVenueMs, "GET", "/orders?product_id=BTC-USD", "", "1700000000.005",
       "5CtC6AFV3ywac8w/BppqYrH8jZyJjgfU8gsl2yDjb2Y="},
      // prehash "1700000000.005POST/orders" + the body.
      {"post with body", kXsVenueMs, "POST", "/orders", kXsOrderBody, "1700000000.005",
       "BRqgWZh4pnIn48jbUfNH/YriR6Y00xWRfooxuYYzRQM="},
      // prehash "0.000DELETE/orders/abc": a venue clock below 0 is stamped 0.
      {"delete before the epoch", -42, "DELETE", "/orders/abc", "", "0.000",
       "3+DlKYEO3QgXyOILZ17HsCYCQr3UX8HleJSm6F4OMRU="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sign_rest(signer, c.venue_ms, c.method, c.target, c.body),
              xs_header(c.sign, c.ts, !c.body.empty()));
  }
}

// The stamp is seconds, a point and exactly three digits of milliseconds.
// A prehash signed where it was written: sign_rest's header block for each method, target,
// body and time, into one kept string reused from request to request; and a head that does
// not fit the room before the body, or a body past its room, leaves the string as it was.
TEST(ExchangeSigningTest, InPlaceSigningIsSignRest) {
  const ExchangeSigner signer = xs_signer();
  struct Case {
    std::string_view method, target, body;
    int64_t venue_ms;
  };
  const Case cases[] = {
      {"POST", "/orders", kXsOrderBody, kXsVenueMs},
      {"POST", "/orders", R"({"a":1})", 0},
      {"DELETE", "/orders/client:71760000-0000-4000-8000-0123456789ab?product_id=BTC-USD", "",
       kXsVenueMs + 994},
      {"GET", "/accounts", "", -5},
  };
  ExchangeRestText text;
  std::string headers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::memcpy(text.body(), c.body.data(), c.body.size());
    ASSERT_TRUE(text.sign(signer, c.venue_ms, c.method, c.target, c.body.size(), headers));
    EXPECT_EQ(headers, sign_rest(signer, c.venue_ms, c.method, c.target, c.body));
    EXPECT_EQ(text.body(c.body.size()), c.body);
  }
  const std::string kept = headers;
  const std::string long_target(ExchangeRestText::kHeadRoom, '/');
  EXPECT_FALSE(text.sign(signer, kXsVenueMs, "POST", long_target, 0, headers));
  EXPECT_FALSE(
      text.sign(signer, kXsVenueMs, "POST", "/orders", ExchangeRestText::kBodyRoom + 1, headers));
  EXPECT_EQ(headers, kept);
}

TEST(ExchangeSigningTest, RestTimestampKeepsThreeMillisecondDigits) {
  const ExchangeSigner signer = xs_signer();
  const struct {
    int64_t venue_ms;
    const char* ts;
  } cases[] = {{0, "0.000"},           {5, "0.005"},
               {999, "0.999"},         {1000, "1.000"},
               {1'700'000'000'050, "1700000000.050"},
               {1'700'000'000'500, "1700000000.500"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts);
    const std::string h = sign_rest(signer, c.venue_ms, "GET", "/time", "");
    EXPECT_NE(h.find(std::string("\r\nCB-ACCESS-TIMESTAMP: ") + c.ts + "\r\n"), std::string::npos)
        << h;
  }
}

TEST(ExchangeSigningTest, VenueClockAddsTheOffsetAndStopsAtZero) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* label;
    int64_t wall_ns, offset_ms, want;
  } cases[] = {
      {"truncated to ms", 1'700'000'000'005'999'999, 0, 1'700'000'000'005},
      {"local clock far behind", 1'000'000'000'000'000'000, 700'000'000'005, 1'700'000'000'005},
      {"local clock ahead", 1'700'000'000'010'000'000, -5, 1'700'000'000'005},
      {"below zero", 1'000'000, -2, 0},
      {"offset wraps up", kMax, kMax, kMax},
      {"offset wraps down", kMin, kMin, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(exchange_clock_ms(c.wall_ns, c.offset_ms), c.want);
  }
}

TEST(ExchangeSigningTest, SubscriptionGetsTheFourMembersInOrder) {
  const ExchangeSigner signer = xs_signer();
  const std::string sub = R"({"type":"subscribe","product_ids":["BTC-USD"],"channels":["user"]})";
  // prehash "1700000000GET/users/self/verify": whole seconds only.
  const std::string want =
      R"({"type":"subscribe","product_ids":["BTC-USD"],"channels":["user"],)"
      R"("signature":"1xJKiuDjW7GsP/4bkRXSnMtsrcUHXfoNLuHLIUaWp2U=","key":"k1",)"
      R"("passphrase":"p1","timestamp":"1700000000"})";
  const std::string got = ws_auth_fields(signer, kXsVenueMs, sub);
  EXPECT_EQ(got, want);

  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  ASSERT_EQ(parser.parse(got).get(obj), simdjson::SUCCESS);
  std::string keys;
  for (const auto field : obj) keys.append(field.key).push_back(' ');
  EXPECT_EQ(keys, "type product_ids channels signature key passphrase timestamp ");
  EXPECT_EQ(std::string_view(obj["timestamp"]), "1700000000");
}

TEST(ExchangeSigningTest, SubscriptionTextWithoutClosingBraceKeepsItsLastCharacter) {
  const ExchangeSigner signer = xs_signer();
  // prehash "0GET/users/self/verify".
  EXPECT_EQ(ws_auth_fields(signer, -1, R"({"a":1 )"),
            R"({"a":1 ,"signature":"Es79ZhHLj5vkz5IC1CnS6lg+5YLw8IHPJKhNRFooHz4=","key":"k1",)"
            R"("passphrase":"p1","timestamp":"0"})");
}

// A secret that is not base64 leaves the signer unready; it still signs, under the empty key.
TEST(ExchangeSigningTest, BadOrEmptySecretSignsUnderTheEmptyKey) {
  const struct {
    const char* label;
    std::string_view secret;
  } cases[] = {{"empty", ""},
               {"43 characters", kXsSecret.substr(0, 43)},
               {"url alphabet", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-h8="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ExchangeSigner signer = xs_signer(c.secret);
    EXPECT_FALSE(signer.ready());
    // prehash "1700000000.005GET/time" under the empty key.
    EXPECT_EQ(sign_rest(signer, kXsVenueMs, "GET", "/time", ""),
              xs_header("QWXgSbwwlwGTQPWHJHhucdlL26klUAdC+emN7jgu6mg=", "1700000000.005", false));
  }
}

TEST(ExchangeSigningTest, SignerWipesTheCallersSecretAndKeepsKeyAndPassphrase) {
  std::string secret(kXsSecret);
  const ExchangeSigner signer(std::string(kXsKey), secret, std::string(kXsPass));
  EXPECT_TRUE(secret.empty());
  EXPECT_TRUE(signer.ready());
  EXPECT_EQ(signer.api_key(), kXsKey);
  EXPECT_EQ(signer.api_passphrase(), kXsPass);
}

}  // namespace
}  // namespace quovix::venues::coinbase
