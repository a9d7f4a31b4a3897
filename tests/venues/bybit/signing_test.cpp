#include "venues/bybit/signing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quovix::venues::bybit {
namespace {

// Every expected signature below was computed outside this code, with python3's hmac
// module (hmac.new(secret, message, hashlib.sha256).hexdigest()) and checked again with
// `printf '<message>' | openssl dgst -sha256 -hmac bybit-test-secret`.
constexpr std::string_view kSigKey = "bybit-test-key";
constexpr std::string_view kSigSecret = "bybit-test-secret";
// A local clock of 1,700,000,000,000 ms and a venue 1,500 ms behind it.
constexpr int64_t kSigLocalMs = 1'700'000'000'000;
constexpr int64_t kSigOffsetMs = -1500;

std::size_t sig_line_count(const std::string& block) {
  std::size_t n = 0;
  for (std::size_t p = block.find("\r\n"); p != std::string::npos; p = block.find("\r\n", p + 2)) {
    ++n;
  }
  return n;
}

class SigningTest : public ::testing::Test {
 protected:
  KeyPair keys{std::string(kSigKey), std::string(kSigSecret)};
  RequestContext context{&keys, nullptr, 3000, BybitCategory::Linear};
};

TEST_F(SigningTest, SignedGetOfThePositionListHasTheGoldenFourHeaderLines) {
  const RestCall call{"GET", "/v5/position/list", "category=linear&symbol=BTCUSDT&limit=200", {}};
  const int64_t timestamp = kSigLocalMs + kSigOffsetMs;
  ASSERT_EQ(timestamp, 1'699'999'998'500);
  const std::string headers = sign_request(context, call, timestamp);
  EXPECT_EQ(headers,
            "X-BAPI-API-KEY: bybit-test-key\r\n"
            "X-BAPI-TIMESTAMP: 1699999998500\r\n"
            "X-BAPI-RECV-WINDOW: 3000\r\n"
            "X-BAPI-SIGN: ac1e71df27ae47f04be72e9d2a8a49c51e06a9e2ec3212cacbdffe55df72c7f0\r\n");
  EXPECT_EQ(sig_line_count(headers), 4u);
  EXPECT_EQ(rest_target(call), "/v5/position/list?category=linear&symbol=BTCUSDT&limit=200");
}

TEST_F(SigningTest, PostSignsTheBodyAsSentAndDeclaresJson) {
  const RestCall call{
      "POST", "/v5/order/cancel-all", {}, R"({"category":"linear","symbol":"BTCUSDT"})"};
  const std::string headers = sign_request(context, call, kSigLocalMs + kSigOffsetMs);
  EXPECT_EQ(headers,
            "X-BAPI-API-KEY: bybit-test-key\r\n"
            "X-BAPI-TIMESTAMP: 1699999998500\r\n"
            "X-BAPI-RECV-WINDOW: 3000\r\n"
            "X-BAPI-SIGN: 7be4e20f4745fd1a796015bba68a765640a63a9f0ffbe7244bd24ab44ddd3e24\r\n"
            "Content-Type: application/json\r\n");
  EXPECT_EQ(sig_line_count(headers), 5u);
  EXPECT_EQ(rest_target(call), "/v5/order/cancel-all");
}

TEST_F(SigningTest, PayloadAndContentTypeFollowTheMethod) {
  // Signature of "1699999998500bybit-test-key3000" alone: the empty GET query, and the
  // empty body of the other methods.
  constexpr std::string_view kEmptyPayload =
      "987a08068dd2a60ff675f137f7eaa2c6feac6fb03baab75cbc90042ce7f56d4e";
  constexpr std::string_view kCancelAllBody =
      "7be4e20f4745fd1a796015bba68a765640a63a9f0ffbe7244bd24ab44ddd3e24";
  const std::string body = R"({"category":"linear","symbol":"BTCUSDT"})";
  struct Case {
    const char* method;
    std::string query;
    std::string body;
    std::string_view sign;
    bool json;
  };
  const Case cases[] = {
      {"GET", "", "", kEmptyPayload, false},
      {"GET", "", body, kEmptyPayload, false},         // a GET never signs a body
      {"DELETE", "a=1", body, kCancelAllBody, false},  // nor another method its query
      {"PUT", "", "", kEmptyPayload, false},
      {"post", "", body, kCancelAllBody, false},  // the method is compared exactly
      {"POST", "ignored=1", body, kCancelAllBody, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " ?" + c.query + " " + c.body);
    const RestCall call{c.method, "/v5/x", c.query, c.body};
    const std::string headers = sign_request(context, call, kSigLocalMs + kSigOffsetMs);
    EXPECT_NE(headers.find("X-BAPI-SIGN: " + std::string(c.sign) + "\r\n"), std::string::npos);
    EXPECT_EQ(headers.find("Content-Type"), c.json ? headers.size() - 32 : std::string::npos);
    EXPECT_EQ(sig_line_count(headers), c.json ? 5u : 4u);
  }
}

TEST_F(SigningTest, TargetIsTheBarePathWithoutAQuery) {
  EXPECT_EQ(rest_target(RestCall{"GET", "/v5/account/info", {}, {}}), "/v5/account/info");
  EXPECT_EQ(rest_target(RestCall{"GET", "/v5/market/time", "a=b", {}}), "/v5/market/time?a=b");
}

TEST_F(SigningTest, TimestampAndWindowAreSignedAsPrinted) {
  // A negative timestamp keeps its sign; the window printed is the one signed (message
  // "-5bybit-test-key3000").
  const std::string headers = sign_headers(keys, -5, 3000, {}, false);
  EXPECT_NE(headers.find("X-BAPI-TIMESTAMP: -5\r\n"), std::string::npos);
  EXPECT_NE(headers.find("X-BAPI-RECV-WINDOW: 3000\r\n"), std::string::npos);
  EXPECT_NE(
      headers.find("X-BAPI-SIGN: 08ce18fda8461dbb3b979e743533f46e75f598792f5787e75a8b0541b5360700"),
      std::string::npos);
  // Another window changes the signature of the same request.
  EXPECT_EQ(sign_headers(keys, -5, 5000, {}, false).find("08ce18fd"), std::string::npos);
}

TEST_F(SigningTest, AuthSignatureAndRequestAreTheGoldenOnes) {
  const int64_t expires = kSigLocalMs + kSigOffsetMs + 10'000;
  ASSERT_EQ(expires, 1'700'000'008'500);
  EXPECT_EQ(std::string_view(auth_signature(keys, expires).data()),
            "74c80f40c0cdf0ea14fd042e19eb8c553fd04a99e339fab8bc8fb02696deb92c");
  char frame[1024];
  const std::size_t n = write_auth_request(keys, expires, frame, sizeof frame);
  EXPECT_EQ(std::string_view(frame, n),
            R"({"op":"auth","args":["bybit-test-key",1700000008500,)"
            R"("74c80f40c0cdf0ea14fd042e19eb8c553fd04a99e339fab8bc8fb02696deb92c"]})");
}

TEST_F(SigningTest, AuthRequestNeedsBothKeysAndRoom) {
  char frame[1024];
  const KeyPair no_secret{std::string(kSigKey), ""};
  const KeyPair no_key{"", std::string(kSigSecret)};
  EXPECT_EQ(write_auth_request(no_secret, 1, frame, sizeof frame), 0u);
  EXPECT_EQ(write_auth_request(no_key, 1, frame, sizeof frame), 0u);
  const std::size_t full = write_auth_request(keys, 1'700'000'008'500, frame, sizeof frame);
  ASSERT_GT(full, 0u);
  EXPECT_EQ(write_auth_request(keys, 1'700'000'008'500, frame, full - 1), 0u);
  EXPECT_EQ(write_auth_request(keys, 1'700'000'008'500, frame, full), full);
}

TEST(SigningKeyTest, QuoteInTheKeyIsEscapedInTheAuthRequestButSentRawInTheHeader) {
  const KeyPair keys{"ke\"y", std::string(kSigSecret)};
  char frame[1024];
  const std::size_t n = write_auth_request(keys, 7, frame, sizeof frame);
  EXPECT_NE(std::string_view(frame, n).find(R"(["ke\"y",7,)"), std::string_view::npos);
  EXPECT_EQ(sign_headers(keys, 7, 3000, {}, false).rfind("X-BAPI-API-KEY: ke\"y\r\n", 0), 0u);
}

TEST(SigningKeyTest, EmptyCredentialsStillGiveACompleteBlock) {
  const KeyPair keys{"", ""};
  const std::string headers = sign_headers(keys, 1, 3000, "a=b", false);
  EXPECT_EQ(sig_line_count(headers), 4u);
  EXPECT_EQ(headers.rfind("X-BAPI-API-KEY: \r\n", 0), 0u);
}

}  // namespace
}  // namespace quovix::venues::bybit
