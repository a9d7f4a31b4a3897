#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "venues/okx/order_requests.hpp"

namespace quovix::venues::okx {
namespace {

constexpr std::string_view kLgSecret = "okx-test-secret";

// Signs from python3:
//   base64.b64encode(hmac.new(b"okx-test-secret", b"<ts>GET/users/self/verify",
//                             hashlib.sha256).digest())
// and `printf '1700000000GET/users/self/verify' | openssl dgst -sha256 -hmac okx-test-secret
// -binary | base64` gives the first one too.
struct LgGolden {
  int64_t timestamp;
  std::string_view ts_text;
  std::string_view sign;
};
constexpr LgGolden kLgGoldens[] = {
    {1700000000, "1700000000", "bV0xw+ao/1QPg480Qj9C+hDjnFyqtOvU8ZhILTs1gHw="},
    {0, "0", "Fo1KyML+MmGP3zw4IVWmkHoDHWEJIwGwfTsI4F7sYco="},
    {-5, "-5", "Rg0RautCF3o7DFuHhyaEUBre/nbS/Pp70OpssiOal/U="},
};

std::string lg_frame(std::string_view key, std::string_view pass, std::string_view ts,
                     std::string_view sign) {
  return std::string(R"({"op":"login","args":[{"apiKey":")") + std::string(key) +
         R"(","passphrase":")" + std::string(pass) + R"(","timestamp":")" + std::string(ts) +
         R"(","sign":")" + std::string(sign) + R"("}]})";
}

TEST(OkxLogin, GoldenFrames) {
  const OkxCredentials creds("my-api-key", kLgSecret, "my-passphrase");
  for (const LgGolden& g : kLgGoldens) {
    SCOPED_TRACE(g.ts_text);
    char out[kLoginFrameBytes];
    const std::size_t n = write_login(creds, g.timestamp, out, sizeof out);
    EXPECT_EQ(std::string_view(out, n), lg_frame("my-api-key", "my-passphrase", g.ts_text, g.sign));
    EXPECT_EQ(g.sign.size(), 44u);
    EXPECT_EQ(g.sign.back(), '=');
  }
}

TEST(OkxLogin, TextsAreEscaped) {
  const OkxCredentials creds("k\"1", kLgSecret, "p\\2");
  char out[kLoginFrameBytes];
  const std::size_t n = write_login(creds, 1700000000, out, sizeof out);
  EXPECT_EQ(std::string_view(out, n), lg_frame("k\\\"1", "p\\\\2", "1700000000",
                                               "bV0xw+ao/1QPg480Qj9C+hDjnFyqtOvU8ZhILTs1gHw="));
}

TEST(OkxLogin, MissingCredentialsWriteNothing) {
  struct Case {
    std::string_view key, secret, pass;
  };
  const Case cases[] = {{"", kLgSecret, "pass"}, {"key", "", "pass"}, {"key", kLgSecret, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "/" + std::string(c.secret) + "/" + std::string(c.pass));
    const OkxCredentials creds(c.key, c.secret, c.pass);
    EXPECT_EQ(creds.secret_empty(), c.secret.empty());
    EXPECT_FALSE(creds.complete());
    char out[kLoginFrameBytes];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(write_login(creds, 1700000000, out, sizeof out), 0u);
    EXPECT_TRUE(std::all_of(out, out + sizeof out, [](char ch) { return ch == 'x'; }));
  }
}

TEST(OkxLogin, FrameThatDoesNotFitLeavesNoPassphrase) {
  const std::string pass(40, 'P');
  const OkxCredentials creds("key", kLgSecret, pass);
  char out[kLoginFrameBytes];
  const std::size_t full = write_login(creds, 1700000000, out, sizeof out);
  ASSERT_GT(full, 0u);
  for (const std::size_t cap : {full - 1, full - 40, std::size_t{60}}) {
    SCOPED_TRACE(cap);
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(write_login(creds, 1700000000, out, cap), 0u);
    EXPECT_EQ(std::string_view(out, sizeof out).find('P'), std::string_view::npos);
  }
  EXPECT_EQ(write_login(creds, 1700000000, out, full), full);
  // The 1,024-byte cap holds whatever the caller offers.
  const std::string long_key(1000, 'K');
  const OkxCredentials big("key" + long_key, kLgSecret, "p");
  std::string room(4096, '\0');
  EXPECT_EQ(write_login(big, 1, room.data(), room.size()), 0u);
}

TEST(OkxLogin, CredentialsKeepNoSecretTextAndWipeThePassphrase) {
  // Short texts live inside the object, where the test can look after destruction.
  alignas(OkxCredentials) unsigned char storage[sizeof(OkxCredentials)];
  auto* creds = new (storage) OkxCredentials("kk", kLgSecret, "pp-secret");
  const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof storage);
  EXPECT_EQ(bytes.find(kLgSecret), std::string_view::npos);
  EXPECT_NE(bytes.find("pp-secret"), std::string_view::npos);
  char out[kLoginFrameBytes];
  EXPECT_GT(write_login(*creds, 1700000000, out, sizeof out), 0u);
  creds->~OkxCredentials();
  EXPECT_EQ(bytes.find("pp-secret"), std::string_view::npos);
}

}  // namespace
}  // namespace quovix::venues::okx
