#include "venues/coinbase/advanced_jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::coinbase {
namespace {

// Made with the openssl CLI: `openssl ecparam -name prime256v1 -genkey -noout` and its
// public half with `openssl ec -pubout`.
constexpr std::string_view kJwtP256Pem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIDHx9W9sCgSl5mIDa6GPXCixe/ctKHIGrF8aTpz1J3w5oAoGCCqGSM49\n"
    "AwEHoUQDQgAE5ecMHbNBmdZ1DF3F5Gs5VDWnzaTafc/R10xAtxM8ZSPwXBYsQorP\n"
    "DfVZABqrA4KHfLwjPj5JvFVKOaemEBMpBg==\n"
    "-----END EC PRIVATE KEY-----\n";
constexpr std::string_view kJwtP256PublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE5ecMHbNBmdZ1DF3F5Gs5VDWnzaTa\n"
    "fc/R10xAtxM8ZSPwXBYsQorPDfVZABqrA4KHfLwjPj5JvFVKOaemEBMpBg==\n"
    "-----END PUBLIC KEY-----\n";
// `openssl ecparam -name secp384r1 -genkey -noout` and `openssl genpkey -algorithm ED25519`.
constexpr std::string_view kJwtP384Pem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MIGkAgEBBDCaK8Wp0iSxvu81qB0K27qcq8lQF94rUwmudoGNgE8pXmWYl4SwAT7/\n"
    "LnjYg5xs5ZCgBwYFK4EEACKhZANiAAS7/McKK3R1IUidbhAJwz0QGCrhsosjeeDW\n"
    "X+CmTECvrugrTDI5EBImYl+cBWjU20Zr+7eHAVa/rf7ioxItHh2RPb05IZMm02K9\n"
    "3P3iyjox6skyXAyxOKLJZ7wLaxhYoyI=\n"
    "-----END EC PRIVATE KEY-----\n";
constexpr std::string_view kJwtEd25519Pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIIpuTJUdFghvYRlkU+cGiM249aZImtlvnUKzL0+n8Z46\n"
    "-----END PRIVATE KEY-----\n";

constexpr std::string_view kJwtKeyName = "organizations/o1/apiKeys/k1";
constexpr int64_t kJwtNow = 1'700'000'000;

bool jwt_counting_nonce(std::span<uint8_t, kJwtNonceBytes> out) noexcept {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
  return true;
}
bool jwt_failing_nonce(std::span<uint8_t, kJwtNonceBytes>) noexcept { return false; }

JwtSigner jwt_signer(std::string_view key_name = kJwtKeyName, std::string_view pem = kJwtP256Pem) {
  std::string secret(pem);
  return JwtSigner(std::string(key_name), secret);
}

// base64url without padding back to bytes, through OpenSSL's base64 decoder; false on a
// text that is not base64url.
bool jwt_unbase64url(std::string_view in, std::string& out) {
  std::string b64(in);
  for (char& c : b64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    if (c == '+' || c == '/') continue;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  if (b64.size() % 4 == 1) return false;
  const std::size_t pad = (4 - b64.size() % 4) % 4;
  b64.append(pad, '=');
  std::vector<unsigned char> buf(b64.size());
  const int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return false;
  out.assign(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n) - pad);
  return true;
}

struct JwtParts {
  std::string header, claims, signature;  // decoded
  std::string signing_input;              // the first two parts as sent
  std::size_t signature_chars = 0;
};

bool jwt_split(std::string_view token, JwtParts& out) {
  const std::size_t a = token.find('.');
  if (a == std::string_view::npos) return false;
  const std::size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    return false;
  }
  out.signing_input = std::string(token.substr(0, b));
  out.signature_chars = token.size() - b - 1;
  return jwt_unbase64url(token.substr(0, a), out.header) &&
         jwt_unbase64url(token.substr(a + 1, b - a - 1), out.claims) &&
         jwt_unbase64url(token.substr(b + 1), out.signature);
}

std::string jwt_sha256_hex(std::string_view text) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kDigits[md[i] >> 4];
    hex += kDigits[md[i] & 15];
  }
  return hex;
}

// r || s turned into DER and checked with the public key from the CLI.
bool jwt_verifies(std::string_view signing_input, std::string_view rs) {
  if (rs.size() != 64) return false;
  BIO* bio = BIO_new_mem_buf(kJwtP256PublicPem.data(), static_cast<int>(kJwtP256PublicPem.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  const auto* bytes = reinterpret_cast<const unsigned char*>(rs.data());
  ECDSA_SIG_set0(sig, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = pub != nullptr && der_len > 0 &&
                  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_len),
                                   reinterpret_cast<const unsigned char*>(signing_input.data()),
                                   signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  EVP_PKEY_free(pub);
  return ok;
}

// The token of an "Authorization: Bearer" line, or empty.
std::string jwt_bearer(std::string_view block) {
  constexpr std::string_view kLine = "Authorization: Bearer ";
  const std::size_t at = block.find(kLine);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + kLine.size();
  const std::size_t end = block.find("\r\n", from);
  return std::string(block.substr(from, end - from));
}

TEST(AdvJwtTest, AccountsRequestGivesTheExactTokenTexts) {
  const JwtSigner signer = jwt_signer();
  ASSERT_TRUE(signer.usable());
  const std::string block = adv_rest_headers(
      signer, "GET", "127.0.0.1", "/api/v3/brokerage/accounts", kJwtNow, false, jwt_counting_nonce);
  const std::string token = jwt_bearer(block);
  EXPECT_EQ(block, "User-Agent: quovix\r\nAuthorization: Bearer " + token + "\r\n");
  JwtParts parts;
  ASSERT_TRUE(jwt_split(token, parts)) << token;
  EXPECT_EQ(parts.header, R"({"alg":"ES256","kid":"organizations/o1/apiKeys/k1",)"
                          R"("nonce":"000102030405060708090a0b0c0d0e0f","typ":"JWT"})");
  EXPECT_EQ(parts.claims, R"({"sub":"organizations/o1/apiKeys/k1","iss":"cdp","nbf":1700000000,)"
                          R"("exp":1700000120,"uri":"GET 127.0.0.1/api/v3/brokerage/accounts"})");
  // Length and digest of the signing input by python3 hashlib over the two texts above,
  // base64url-encoded without padding (base64.urlsafe_b64encode, '=' stripped).
  EXPECT_EQ(parts.signing_input.size(), 318u);
  EXPECT_EQ(jwt_sha256_hex(parts.signing_input),
            "995816647e1f57ef3d91f9af10690cf1d2b3657f95361183266a7309bd94386b");
  EXPECT_EQ(parts.signature_chars, 86u);
  EXPECT_TRUE(jwt_verifies(parts.signing_input, parts.signature));
  EXPECT_FALSE(jwt_verifies(parts.signing_input + "x", parts.signature));
}

// The header block into a kept string is the new string's block: the same lines and the
// same signed text (ES256 draws its own k, so the signatures differ and each must verify),
// a shorter block after a longer one keeping nothing of it.
TEST(AdvJwtTest, KeptBlockIsTheNewBlock) {
  const JwtSigner signer = jwt_signer();
  struct Case {
    std::string_view method, target;
    bool json;
  };
  const Case cases[] = {
      {"POST", "/api/v3/brokerage/orders/batch_cancel", true},
      {"GET", "/api/v3/brokerage/accounts?limit=250", false},
      {"POST", "/api/v3/brokerage/orders", true},
  };
  std::string kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    adv_rest_headers(signer, c.method, "127.0.0.1", c.target, kJwtNow, c.json, kept,
                     jwt_counting_nonce);
    const std::string fresh = adv_rest_headers(signer, c.method, "127.0.0.1", c.target, kJwtNow,
                                               c.json, jwt_counting_nonce);
    const std::string a = jwt_bearer(kept);
    const std::string b = jwt_bearer(fresh);
    JwtParts pa;
    JwtParts pb;
    ASSERT_TRUE(jwt_split(a, pa));
    ASSERT_TRUE(jwt_split(b, pb));
    EXPECT_EQ(pa.signing_input, pb.signing_input);
    EXPECT_EQ(pa.signature_chars, pb.signature_chars);
    EXPECT_TRUE(jwt_verifies(pa.signing_input, pa.signature));
    std::string want = fresh;
    want.replace(want.find(b), b.size(), a);
    EXPECT_EQ(kept, want);
  }
}

// The random nonces come from draws shared by many tokens: across several draws' worth,
// none repeats and none is the zeros a used slot is wiped to.
TEST(AdvJwtTest, RandomNoncesNeverRepeat) {
  std::vector<std::array<uint8_t, kJwtNonceBytes>> seen;
  const std::array<uint8_t, kJwtNonceBytes> zeros{};
  for (int i = 0; i < 300; ++i) {
    std::array<uint8_t, kJwtNonceBytes> n{};
    ASSERT_TRUE(random_jwt_nonce(n));
    EXPECT_NE(n, zeros);
    seen.push_back(n);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// A child forked while this thread's pool holds unused nonces must not hand out the one
// its parent hands out next. Twice, at two pool positions, so that neither fork can land
// where both sides would draw afresh anyway.
TEST(AdvJwtTest, AForkedChildDrawsNoNonceItsParentHolds) {
  for (int round = 0; round < 2; ++round) {
    std::array<uint8_t, kJwtNonceBytes> first{};
    ASSERT_TRUE(random_jwt_nonce(first));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(20);  // a child stuck on a lock held at the fork ends, and the test fails
      std::array<uint8_t, kJwtNonceBytes> n{};
      const bool ok = random_jwt_nonce(n);
      const bool written =
          ok && ::write(fds[1], n.data(), n.size()) == static_cast<ssize_t>(n.size());
      ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::array<uint8_t, kJwtNonceBytes> child{};
    std::size_t got = 0;
    while (got < child.size()) {
      const ssize_t r = ::read(fds[0], child.data() + got, child.size() - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_EQ(got, child.size());
    std::array<uint8_t, kJwtNonceBytes> parent_next{};
    ASSERT_TRUE(random_jwt_nonce(parent_next));
    EXPECT_NE(child, parent_next) << "round " << round;
  }
}

TEST(AdvJwtTest, SocketTokenEndsAtExp) {
  const JwtSigner signer = jwt_signer();
  const std::string token = make_jwt(signer, kJwtNow, "", jwt_counting_nonce);
  JwtParts parts;
  ASSERT_TRUE(jwt_split(token, parts)) << token;
  EXPECT_EQ(parts.header, R"({"alg":"ES256","kid":"organizations/o1/apiKeys/k1",)"
                          R"("nonce":"000102030405060708090a0b0c0d0e0f","typ":"JWT"})");
  EXPECT_EQ(parts.claims, R"({"sub":"organizations/o1/apiKeys/k1","iss":"cdp","nbf":1700000000,)"
                          R"("exp":1700000120})");
  EXPECT_EQ(parts.signature_chars, 86u);
  EXPECT_TRUE(jwt_verifies(parts.signing_input, parts.signature));
}

// The "uri" names the path only: the query is cut at its first '?'.
TEST(AdvJwtTest, RequestLineDropsTheQuery) {
  const JwtSigner signer = jwt_signer();
  const struct {
    std::string_view method, host, target, uri;
  } cases[] = {
      {"GET", "api.example.test",
       "/api/v3/brokerage/orders/historical/batch?order_status=OPEN&product_ids=BTC-USD&limit=100",
       "GET api.example.test/api/v3/brokerage/orders/historical/batch"},
      {"GET", "127.0.0.1", "/api/v3/brokerage/orders/historical/fills?order_ids=a?b",
       "GET 127.0.0.1/api/v3/brokerage/orders/historical/fills"},
      {"POST", "127.0.0.1:8443", "/api/v3/brokerage/orders",
       "POST 127.0.0.1:8443/api/v3/brokerage/orders"},
      {"GET", "127.0.0.1", "/api/v3/brokerage/accounts?",
       "GET 127.0.0.1/api/v3/brokerage/accounts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    JwtParts parts;
    ASSERT_TRUE(jwt_split(jwt_bearer(adv_rest_headers(signer, c.method, c.host, c.target, kJwtNow,
                                                      false, jwt_counting_nonce)),
                          parts));
    const std::string tail = R"(,"uri":")" + std::string(c.uri) + "\"}";
    EXPECT_TRUE(parts.claims.ends_with(tail)) << parts.claims;
    EXPECT_TRUE(jwt_verifies(parts.signing_input, parts.signature));
  }
}

TEST(AdvJwtTest, HeaderBlockLines) {
  const JwtSigner usable = jwt_signer();
  const JwtSigner no_key = jwt_signer(kJwtKeyName, "");
  const JwtSigner no_name = jwt_signer("", kJwtP256Pem);
  const struct {
    const char* what;
    const JwtSigner* signer;
    JwtNonceSource nonce;
    bool json;
    bool authorized;
  } cases[] = {
      {"signed, no body", &usable, jwt_counting_nonce, false, true},
      {"signed, JSON body", &usable, jwt_counting_nonce, true, true},
      {"no key", &no_key, jwt_counting_nonce, true, false},
      {"no key name", &no_name, jwt_counting_nonce, false, false},
      {"random source failed", &usable, jwt_failing_nonce, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string block = adv_rest_headers(
        *c.signer, "POST", "127.0.0.1", "/api/v3/brokerage/orders", kJwtNow, c.json, c.nonce);
    std::string want = "User-Agent: quovix\r\n";
    const std::string token = jwt_bearer(block);
    EXPECT_EQ(token.empty(), !c.authorized);
    if (c.authorized) want += "Authorization: Bearer " + token + "\r\n";
    if (c.json) want += "Content-Type: application/json\r\n";
    EXPECT_EQ(block, want);
    EXPECT_EQ(make_jwt(*c.signer, kJwtNow, "POST 127.0.0.1/x", c.nonce).empty(), !c.authorized);
  }
}

TEST(AdvJwtTest, TokensOfOneSecondDifferAndAllVerify) {
  const JwtSigner signer = jwt_signer();
  const std::string a = make_jwt(signer, kJwtNow, "GET h/p");
  const std::string b = make_jwt(signer, kJwtNow, "GET h/p");
  JwtParts pa;
  JwtParts pb;
  ASSERT_TRUE(jwt_split(a, pa));
  ASSERT_TRUE(jwt_split(b, pb));
  EXPECT_NE(pa.header, pb.header);  // the nonce
  EXPECT_NE(pa.signature, pb.signature);
  EXPECT_EQ(pa.claims, pb.claims);
  EXPECT_TRUE(jwt_verifies(pa.signing_input, pa.signature));
  EXPECT_TRUE(jwt_verifies(pb.signing_input, pb.signature));
}

// "exp" is nbf + 120 down to the extremes; a time whose exp would overflow gives no token.
TEST(AdvJwtTest, ClaimTimes) {
  const JwtSigner signer = jwt_signer();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t now;
    const char* claims;  // null: no token
  } cases[] = {
      {0, R"({"sub":"organizations/o1/apiKeys/k1","iss":"cdp","nbf":0,"exp":120})"},
      {-5, R"({"sub":"organizations/o1/apiKeys/k1","iss":"cdp","nbf":-5,"exp":115})"},
      {kMax - 120, R"({"sub":"organizations/o1/apiKeys/k1","iss":"cdp","nbf":9223372036854775687,)"
                   R"("exp":9223372036854775807})"},
      {kMax - 119, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    const std::string token = make_jwt(signer, c.now, "", jwt_counting_nonce);
    if (c.claims == nullptr) {
      EXPECT_EQ(token, "");
      continue;
    }
    JwtParts parts;
    ASSERT_TRUE(jwt_split(token, parts));
    EXPECT_EQ(parts.claims, c.claims);
  }
}

// The key name goes through the JSON writer: a quote or backslash in it cannot end the
// string early.
TEST(AdvJwtTest, KeyNameIsEscaped) {
  const JwtSigner signer = jwt_signer("organizations/o\"1/apiKeys/k\\1");
  ASSERT_TRUE(signer.usable());
  JwtParts parts;
  ASSERT_TRUE(jwt_split(make_jwt(signer, kJwtNow, "", jwt_counting_nonce), parts));
  EXPECT_EQ(parts.header, R"({"alg":"ES256","kid":"organizations/o\"1/apiKeys/k\\1",)"
                          R"("nonce":"000102030405060708090a0b0c0d0e0f","typ":"JWT"})");
  EXPECT_TRUE(parts.claims.starts_with(R"({"sub":"organizations/o\"1/apiKeys/k\\1","iss")"));
}

// A long key name and request line take the heap road and give the same kind of token.
TEST(AdvJwtTest, LongKeyNameAndPath) {
  const std::string name = "organizations/" + std::string(700, 'o') + "/apiKeys/k1";
  const std::string path = "/api/v3/brokerage/" + std::string(900, 'p');
  const JwtSigner signer = jwt_signer(name);
  JwtParts parts;
  ASSERT_TRUE(jwt_split(jwt_bearer(adv_rest_headers(signer, "GET", "127.0.0.1", path + "?q=1",
                                                    kJwtNow, false, jwt_counting_nonce)),
                        parts));
  EXPECT_EQ(parts.claims, R"({"sub":")" + name +
                              R"(","iss":"cdp","nbf":1700000000,"exp":1700000120,"uri":"GET )"
                              "127.0.0.1" +
                              path + "\"}");
  EXPECT_TRUE(jwt_verifies(parts.signing_input, parts.signature));
}

// How the secret may be written in a config file; only EC P-256 loads.
TEST(AdvJwtTest, SecretFormsAndKeyTypes) {
  std::string one_line;
  for (char c : kJwtP256Pem) {
    if (c == '\n') {
      one_line += "\\n";
    } else {
      one_line += c;
    }
  }
  std::string unterminated(kJwtP256Pem);
  unterminated.pop_back();
  const struct {
    const char* what;
    std::string secret;
    bool usable;
  } cases[] = {
      {"multi-line", std::string(kJwtP256Pem), true},
      {"one line with literal \\n", one_line, true},
      {"double-quoted one line", "\"" + one_line + "\"", true},
      {"single-quoted multi-line", "'" + std::string(kJwtP256Pem) + "'", true},
      {"no final line break", unterminated, true},
      {"P-384", std::string(kJwtP384Pem), false},
      {"Ed25519", std::string(kJwtEd25519Pem), false},
      {"quoted twice is one pair only", "\"\"" + one_line + "\"\"", false},
      {"empty", "", false},
      {"one quote", "\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jwt_signer(kJwtKeyName, c.secret).usable(), c.usable);
  }
}

// The configured text is wiped in its own buffer, not only cleared.
TEST(AdvJwtTest, SecretIsWipedAndNotKept) {
  std::string secret(kJwtP256Pem);
  const char* buffer = secret.data();
  const std::size_t capacity = secret.capacity();
  const JwtSigner signer(std::string(kJwtKeyName), secret);
  EXPECT_TRUE(signer.usable());
  EXPECT_EQ(signer.key_name(), kJwtKeyName);
  EXPECT_TRUE(secret.empty());
  ASSERT_EQ(secret.data(), buffer);
  ASSERT_EQ(secret.capacity(), capacity);
  std::size_t nonzero = 0;
  for (std::size_t i = 0; i < capacity; ++i) nonzero += buffer[i] != 0 ? 1 : 0;
  EXPECT_EQ(nonzero, 0u);
}

TEST(AdvJwtTest, VenueClockSeconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t wall_ns, offset_ms, now_s;
  } cases[] = {
      {10'000'999'000'000, -1500, 9999},  // 9,999,499 ms
      {10'000'999'999'999, 0, 10'000},
      {1'700'000'000'000'000'000, 250, 1'700'000'000},
      {0, -999, 0},  // toward zero, not down
      {0, -1000, -1},
      {-1'999'999, 0, 0},
      {kMax, kMax, kMax / 1000},
      {kMin, kMin, kMin / 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wall_ns) + " " + std::to_string(c.offset_ms));
    EXPECT_EQ(jwt_now_s(c.wall_ns, c.offset_ms), c.now_s);
  }
}

}  // namespace
}  // namespace quovix::venues::coinbase
