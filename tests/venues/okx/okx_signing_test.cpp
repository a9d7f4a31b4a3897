#include "venues/okx/okx_signing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "venues/okx/okx_venue.hpp"

namespace quovix::venues::okx {
namespace {

// Every expected signature below was computed outside this code with python3:
//   base64.b64encode(hmac.new(b"okx-test-secret", message, hashlib.sha256).digest())
// and checked again with
//   printf '%s' '<message>' | openssl dgst -sha256 -hmac okx-test-secret -binary | base64
constexpr std::string_view kSigKey = "okx-test-key";
constexpr std::string_view kSigSecret = "okx-test-secret";
constexpr std::string_view kSigPass = "okx-test-pass";
// 2024-02-29T23:59:59.999Z: a leap day, the last millisecond.
constexpr int64_t kSigMs = 1'709'251'199'999;
constexpr std::string_view kSigPending = "/api/v5/trade/orders-pending?instType=SWAP&limit=100";
// Of "2024-02-29T23:59:59.999ZGET/api/v5/trade/orders-pending?instType=SWAP&limit=100".
constexpr std::string_view kSigPendingSign = "8ZcN5+64vGEyT8aU0hY/4ZlZsr/l5XnZVQ56dWlt2qQ=";
constexpr std::string_view kSigOrderBody =
    R"({"instId":"BTC-USDT-SWAP","tdMode":"cross","side":"buy","ordType":"limit","px":"60000","sz":"1"})";
// Of "2024-02-29T23:59:59.999ZPOST/api/v5/trade/order" + kSigOrderBody.
constexpr std::string_view kSigOrderSign = "Z3I6qVGDV0oAXctlNT7wNDgMm6ffbUYIcN6yVP5NFWY=";

std::string sig_block(std::string_view sign, std::string_view stamp) {
  return "OK-ACCESS-KEY: okx-test-key\r\nOK-ACCESS-SIGN: " + std::string(sign) +
         "\r\nOK-ACCESS-TIMESTAMP: " + std::string(stamp) +
         "\r\nOK-ACCESS-PASSPHRASE: okx-test-pass\r\n";
}

class OkxSigningTest : public ::testing::Test {
 protected:
  OkxCredentials creds{kSigKey, kSigSecret, kSigPass};
};

TEST_F(OkxSigningTest, SignedGetIsTheGoldenFourLineBlock) {
  const std::string h = sign_headers(creds, kSigMs, "GET", false, kSigPending, "");
  EXPECT_EQ(h, sig_block(kSigPendingSign, "2024-02-29T23:59:59.999Z"));
  EXPECT_EQ(h.find("Content-Type"), std::string::npos);
  EXPECT_EQ(h.find("x-simulated-trading"), std::string::npos);
}

TEST_F(OkxSigningTest, DemoLineComesLastAndTheContentTypeOnlyWithABody) {
  EXPECT_EQ(sign_headers(creds, kSigMs, "GET", true, kSigPending, ""),
            sig_block(kSigPendingSign, "2024-02-29T23:59:59.999Z") + "x-simulated-trading: 1\r\n");
  EXPECT_EQ(
      sign_headers(creds, kSigMs, "POST", false, "/api/v5/trade/order", kSigOrderBody),
      sig_block(kSigOrderSign, "2024-02-29T23:59:59.999Z") + "Content-Type: application/json\r\n");
  EXPECT_EQ(sign_headers(creds, kSigMs, "POST", true, "/api/v5/trade/order", kSigOrderBody),
            sig_block(kSigOrderSign, "2024-02-29T23:59:59.999Z") +
                "Content-Type: application/json\r\nx-simulated-trading: 1\r\n");
  EXPECT_EQ(kDemoHeader, "x-simulated-trading: 1\r\n");
}

TEST_F(OkxSigningTest, TimestampIsIsoMillisecondsAndNeverBeforeTheEpoch) {
  // Signatures of "<stamp>GET/api/v5/account/config".
  constexpr std::string_view kEpochSign = "erwoR1bCeR54YuQiEi8BO9pHivoKlSYiQddIFz9n7WY=";
  struct Case {
    int64_t ms;
    std::string_view stamp;
    std::string_view sign;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z", kEpochSign},
      {951'782'400'000, "2000-02-29T00:00:00.000Z", "IC2EdPb+jtFygT7ihf/p46UbizzTpUfAWPxEtwwazWY="},
      {-1, "1970-01-01T00:00:00.000Z", kEpochSign},
      {-1'709'251'199'999, "1970-01-01T00:00:00.000Z", kEpochSign},
      {std::numeric_limits<int64_t>::min(), "1970-01-01T00:00:00.000Z", kEpochSign},
      // The text keeps four year digits: the last millisecond of 9999 at most.
      {std::numeric_limits<int64_t>::max(), "9999-12-31T23:59:59.999Z",
       "oDlBQEsu7VNYolB9NEpBDw1H/hTPY2TwVjKoXZ02Ldc="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(sign_headers(creds, c.ms, "GET", false, "/api/v5/account/config", ""),
              sig_block(c.sign, c.stamp));
  }
  const std::string leap = sign_headers(creds, kSigMs, "GET", false, "/x", "");
  EXPECT_NE(leap.find("\r\nOK-ACCESS-TIMESTAMP: 2024-02-29T23:59:59.999Z\r\n"), std::string::npos);
}

TEST_F(OkxSigningTest, TargetIsSignedExactlyAsSent) {
  // The same parameters in the other order: of
  // "2024-02-29T23:59:59.999ZGET/api/v5/trade/orders-pending?limit=100&instType=SWAP".
  const std::string swapped = sign_headers(
      creds, kSigMs, "GET", false, "/api/v5/trade/orders-pending?limit=100&instType=SWAP", "");
  EXPECT_EQ(swapped,
            sig_block("Hr6zfp11G5+WTpKLR7X/XKLz3KHnQFBcOOj9NJfTMkI=", "2024-02-29T23:59:59.999Z"));
  EXPECT_EQ(swapped.find(kSigPendingSign), std::string::npos);
  // The method and the body are in the message too.
  EXPECT_EQ(sign_headers(creds, kSigMs, "get", false, kSigPending, "").find(kSigPendingSign),
            std::string::npos);
  EXPECT_EQ(sign_headers(creds, kSigMs, "POST", false, "/api/v5/trade/order", R"({"a":1})")
                .find(kSigOrderSign),
            std::string::npos);
}

TEST(OkxSigningKeys, OtherCredentialsGoInRawAndSignDifferently) {
  const OkxCredentials other{"k\"1", "another-secret", "p a:ss"};
  const std::string h = sign_headers(other, kSigMs, "GET", false, kSigPending, "");
  EXPECT_EQ(h.rfind("OK-ACCESS-KEY: k\"1\r\nOK-ACCESS-SIGN: ", 0), 0u);
  EXPECT_NE(h.find("\r\nOK-ACCESS-PASSPHRASE: p a:ss\r\n"), std::string::npos);
  EXPECT_EQ(h.find(kSigPendingSign), std::string::npos);
  // The signature line holds 44 base64 characters whatever the key.
  const std::size_t at = h.find("OK-ACCESS-SIGN: ") + 16;
  EXPECT_EQ(h.find("\r\n", at) - at, 44u);
}

TEST(OkxSigningVenue, VenueSignsWithItsClockAndItsDemoSetting) {
  for (const bool testnet : {true, false}) {
    SCOPED_TRACE(testnet);
    OkxVenueConfig c;
    c.name = "okx1";
    c.testnet = testnet;
    OkxVenue v(VenueId{0}, std::move(c), kSigKey, kSigSecret, kSigPass);
    v.set_clocks_for_test([] { return kSigMs; }, [] { return int64_t{1'000'000'000}; });
    EXPECT_EQ(v.venue_now_ms(), kSigMs);
    EXPECT_EQ(v.signed_headers("GET", kSigPending, ""),
              sig_block(kSigPendingSign, "2024-02-29T23:59:59.999Z") +
                  (testnet ? "x-simulated-trading: 1\r\n" : ""));
  }
}

}  // namespace
}  // namespace quovix::venues::okx
