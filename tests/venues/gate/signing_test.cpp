// Gate REST signing: the header block of a signed request against signatures computed
// independently, the request target, and that the secret does not outlive the credentials'
// constructor.

#include "venues/gate/signing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quovix::venues::gate {
namespace {

constexpr std::string_view kOrderBody =
    R"({"contract":"BTC_USDT","size":1,"price":"50000","tif":"poc","text":"t-qv0000000000ff"})";

// Signatures from python3:
//   pre = "\n".join([method, path, query, hashlib.sha512(body).hexdigest(), str(ts)])
//   hmac.new(b"gate-test-secret", pre.encode(), hashlib.sha512).hexdigest()
// The first two also from
//   printf '%s' "$pre" | openssl dgst -sha512 -hmac gate-test-secret
TEST(GateSigning, HeaderBlocks) {
  struct Case {
    std::string_view method, path, query, body;
    int64_t ts;
    std::string_view sign;
  };
  const Case cases[] = {
      {"GET", "/api/v4/futures/usdt/accounts", "", "", 1700000000,
       "d50297b0890b6d8b5189920925929f25f9a6c8cbacc2965b509b41d4f5abcc5e"
       "21cca48c6e5324a8d4e403d2aae7810adf06a7254745e0424953436107d818ec"},
      {"GET", "/api/v4/futures/usdt/positions", "holding=true", "", 1700000000,
       "35db1bff30f5e51a60e9bf842ec450d813d55590d33bbc700d7591b98e377965"
       "2bea3354d97ed3398748f22f3c125f643f33ff3a76bbb543e0c3f3ec67baaf89"},
      {"POST", "/api/v4/futures/usdt/orders", "", kOrderBody, 1700000000,
       "6c609c8b97b59dff95c4e7afa5e3ce09e011bdc9121d1fd65f25adabd604ea7f"
       "aaede9aa419def1aa14b339d0aa8174f6a9330cbb977ddfaa22cf1a9cfcd208d"},
      {"DELETE", "/api/v4/futures/usdt/orders", "contract=BTC_USDT", "", 1699999999,
       "1d67a3ace4397be8b9c389de27b4e254f60ba7a37bb709e6d4ff9d14723ecf99"
       "13fccb0f3696bc3190b56086f34c873e54396548016f01a391ca855a392c9391"},
      {"GET", "/api/v4/futures/usdt/accounts", "", "", -5,
       "76fc9ea48934f827aef13c1f1e421b3c05ea2a1a74276b247c0126cb255dc80f"
       "a980e1ef0c31e8b882d817148635739e0f3c0943f4850c06de6be715af6b8a23"},
  };
  std::string secret = "gate-test-secret";
  const GateCredentials credentials("gate-key", secret);
  // The buffer form, into a fresh string and into one carried from case to case (starting
  // with text of its own, which must not survive).
  std::string carried = "left over from an earlier request\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path) + "?" + std::string(c.query));
    std::string expected = "KEY: gate-key\r\nTimestamp: " + std::to_string(c.ts) + "\r\nSIGN: " +
                           std::string(c.sign) + "\r\n";
    // The content type only with a body.
    if (!c.body.empty()) expected += "Content-Type: application/json\r\n";
    EXPECT_EQ(sign_headers(credentials, c.method, c.path, c.query, c.body, c.ts), expected);
    std::string fresh;
    EXPECT_TRUE(sign_headers(credentials, c.method, c.path, c.query, c.body, c.ts, fresh));
    EXPECT_EQ(fresh, expected);
    EXPECT_TRUE(sign_headers(credentials, c.method, c.path, c.query, c.body, c.ts, carried));
    EXPECT_EQ(carried, expected);
  }
}

// The venue thread keeps one buffer: once it has held the longest block, signing into it
// again gives the same text in the same storage, and a shorter block leaves no tail behind.
TEST(GateSigning, ReusedBufferKeepsItsStorage) {
  constexpr std::string_view kOrders = "/api/v4/futures/usdt/orders";
  constexpr std::string_view kAccounts = "/api/v4/futures/usdt/accounts";
  constexpr int64_t kTs = 1700000000;
  std::string secret = "gate-test-secret";
  const GateCredentials credentials("gate-key", secret);
  const std::string post = sign_headers(credentials, "POST", kOrders, "", kOrderBody, kTs);
  const std::string get = sign_headers(credentials, "GET", kAccounts, "", "", kTs);
  ASSERT_FALSE(post.empty());
  ASSERT_FALSE(get.empty());

  std::string out;
  ASSERT_TRUE(sign_headers(credentials, "POST", kOrders, "", kOrderBody, kTs, out));
  EXPECT_EQ(out, post);
  const char* storage = out.data();
  const std::size_t capacity = out.capacity();
  ASSERT_TRUE(sign_headers(credentials, "POST", kOrders, "", kOrderBody, kTs, out));
  EXPECT_EQ(out, post);
  ASSERT_TRUE(sign_headers(credentials, "GET", kAccounts, "", "", kTs, out));
  EXPECT_EQ(out, get);
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out.capacity(), capacity);
}

// The query is its own line: moving it into the path changes the signature.
TEST(GateSigning, QueryIsNotPartOfThePathLine) {
  std::string secret = "gate-test-secret";
  const GateCredentials credentials("k", secret);
  const std::string apart =
      sign_headers(credentials, "GET", "/api/v4/futures/usdt/positions", "holding=true", "", 1);
  const std::string joined =
      sign_headers(credentials, "GET", "/api/v4/futures/usdt/positions?holding=true", "", "", 1);
  ASSERT_FALSE(apart.empty());
  ASSERT_FALSE(joined.empty());
  EXPECT_NE(apart, joined);
}

// Signed texts at, just past and far past the room they are joined in on the stack: each
// signature python3's (as above, over GET .../orders with a query of n characters).
TEST(GateSigning, LongSignedTextsSignAlike) {
  std::string secret = "gate-test-secret";
  const GateCredentials credentials("k", secret);
  struct Case {
    std::size_t query_chars;
    std::string_view sign;
  };
  const Case cases[] = {
      {340,
       "b81e2b446a95d8420f324a055fc00e9f6759237f375540ac328d2cd38cccf6fa0dd1b5d5a4e7df6048ed54effc"
       "04df5db036c12de9e83fbab74c64404f712863"},
      {341,
       "ce9604b86eb8cce3d86a2aa4e5c4dea99f9320d8a59fdcb424c4519004a0393dd2dac3e6ec4b208695fa3a7b4c"
       "9f2936c883e245d567d79904b5236a80b71034"},
      {700,
       "c86546ff30ad94630ce3fb15e9a95ae7a575f6eeb3c0e7f390fdaedf216a76786ba6b36cd3559287e690858dcb"
       "0ba4b689f4f1f39238ca1d91df8e77ef1017a9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query_chars);
    const std::string query = "contract=" + std::string(c.query_chars - 9, 'A');
    const std::string h =
        sign_headers(credentials, "GET", "/api/v4/futures/usdt/orders", query, "", 1700000000);
    EXPECT_EQ(h, "KEY: k\r\nTimestamp: 1700000000\r\nSIGN: " + std::string(c.sign) + "\r\n");
  }
}

TEST(GateSigning, SecretIsWipedOnceKeyed) {
  std::string secret = "gate-test-secret";
  const GateCredentials credentials("gate-key", secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_TRUE(credentials.complete());
  EXPECT_FALSE(credentials.secret_empty());
  const std::string h =
      sign_headers(credentials, "GET", "/api/v4/futures/usdt/accounts", "", "", 1700000000);
  EXPECT_EQ(h.find("gate-test-secret"), std::string::npos);
  EXPECT_NE(h.find("d50297b0890b6d8b"), std::string::npos);

  // Missing credentials are not refused here: the lines are built with what there is.
  std::string none;
  const GateCredentials empty("", none);
  EXPECT_FALSE(empty.complete());
  EXPECT_TRUE(empty.secret_empty());
  EXPECT_EQ(sign_headers(empty, "GET", "/p", "", "", 0).rfind("KEY: \r\nTimestamp: 0\r\nSIGN: ", 0),
            0u);
}

TEST(GateSigning, RestTarget) {
  RestRequest get{"GET", "/api/v4/futures/usdt/accounts", "", ""};
  EXPECT_EQ(rest_target(get), "/api/v4/futures/usdt/accounts");
  RestRequest positions{"GET", "/api/v4/futures/usdt/positions", "holding=true", ""};
  EXPECT_EQ(rest_target(positions), "/api/v4/futures/usdt/positions?holding=true");
}

}  // namespace
}  // namespace quovix::venues::gate
