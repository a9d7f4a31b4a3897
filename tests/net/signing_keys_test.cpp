#include "quovix/net/signing_keys.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "quovix/net/base64.hpp"

namespace quovix::net {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Keys are made here through the OpenSSL API, never read from files.
Pkey make_key(const char* type, const char* param = nullptr) {
  if (param != nullptr) return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, type, param));
  if (std::string(type) == "RSA") {
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(1024)));
  }
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

std::string to_pem(EVP_PKEY* key, const char* password = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (password == nullptr) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), password,
                                  static_cast<int>(std::string(password).size()), nullptr, nullptr);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

bool verifies(EVP_PKEY* key, std::string_view message, const std::array<char, 88>& sig_b64) {
  unsigned char sig[66];
  const int n = EVP_DecodeBlock(sig, reinterpret_cast<const unsigned char*>(sig_b64.data()), 88);
  if (n != 66) return false;  // 64 bytes and two padding zeros
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

TEST(Ed25519KeyTest, SignaturesVerifyAndAreDeterministic) {
  const Pkey gen = make_key("ED25519");
  ASSERT_NE(gen, nullptr);
  const Ed25519Key key = Ed25519Key::from_pem(to_pem(gen.get()));
  ASSERT_TRUE(key.loaded());
  for (std::string_view msg : {std::string_view("apiKey=abc&symbol=BTCUSDT&timestamp=1"),
                               std::string_view(""), std::string_view("x")}) {
    SCOPED_TRACE(std::string(msg));
    std::array<char, 88> a;
    std::array<char, 88> b;
    ASSERT_EQ(key.sign_base64(msg, a), 88u);
    ASSERT_EQ(key.sign_base64(msg, b), 88u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[86], '=');
    EXPECT_EQ(a[87], '=');
    EXPECT_TRUE(verifies(gen.get(), msg, a));
    EXPECT_FALSE(verifies(gen.get(), std::string(msg) + "!", a));
  }
}

// RFC 8032 section 7.1, test 1: the empty message under its published secret key.
TEST(Ed25519KeyTest, Rfc8032TestOne) {
  const std::string pem =
      "-----BEGIN PRIVATE KEY-----\n"
      "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
      "-----END PRIVATE KEY-----\n";
  const Ed25519Key key = Ed25519Key::from_pem(pem);
  ASSERT_TRUE(key.loaded());
  std::array<char, 88> sig;
  ASSERT_EQ(key.sign_base64("", sig), 88u);
  const uint8_t expected[64] = {0xe5, 0x56, 0x43, 0x00, 0xc3, 0x60, 0xac, 0x72, 0x90, 0x86, 0xe2,
                                0xcc, 0x80, 0x6e, 0x82, 0x8a, 0x84, 0x87, 0x7f, 0x1e, 0xb8, 0xe5,
                                0xd9, 0x74, 0xd8, 0x73, 0xe0, 0x65, 0x22, 0x49, 0x01, 0x55, 0x5f,
                                0xb8, 0x82, 0x15, 0x90, 0xa3, 0x3b, 0xac, 0xc6, 0x1e, 0x39, 0x70,
                                0x1c, 0xf9, 0xb4, 0x6b, 0xd2, 0x5b, 0xf5, 0xf0, 0x59, 0x5b, 0xbe,
                                0x24, 0x65, 0x51, 0x41, 0x43, 0x8e, 0x7a, 0x10, 0x0b};
  char want[88];
  ASSERT_EQ(base64_encode(expected, 64, want, sizeof want), 88u);
  EXPECT_EQ(std::string(sig.data(), 88), std::string(want, 88));
}

TEST(Ed25519KeyTest, UnloadedKeySignsNothing) {
  const Ed25519Key key;
  std::array<char, 88> sig;
  sig.fill('#');
  EXPECT_EQ(key.sign_base64("x", sig), 0u);
  EXPECT_EQ(sig[0], '#');
}

// Texts that are not an unencrypted key of the right type all leave the key unloaded.
TEST(SigningKeyTest, WrongTypesGarbageAndEncryptedPemsAreRefused) {
  const Pkey ed = make_key("ED25519");
  const Pkey rsa = make_key("RSA");
  const Pkey p256 = make_key("EC", "P-256");
  const Pkey p384 = make_key("EC", "P-384");
  ASSERT_TRUE(ed && rsa && p256 && p384);
  const std::string ed_pem = to_pem(ed.get());
  const std::string p256_pem = to_pem(p256.get());
  std::string cut = ed_pem;
  cut.resize(cut.size() / 2);

  const struct {
    const char* what;
    std::string pem;
    bool ed25519;
    bool ec_p256;
  } cases[] = {
      {"Ed25519", ed_pem, true, false},
      {"P-256", p256_pem, false, true},
      {"RSA", to_pem(rsa.get()), false, false},
      {"P-384", to_pem(p384.get()), false, false},
      {"encrypted Ed25519", to_pem(ed.get(), "secret"), false, false},
      {"encrypted P-256", to_pem(p256.get(), "secret"), false, false},
      {"empty", "", false, false},
      {"garbage", "not a key at all", false, false},
      {"cut PEM", cut, false, false},
      {"garbage base64",
       "-----BEGIN PRIVATE KEY-----\nAAAAAAAAAAAAAAAAAAAA\n-----END PRIVATE KEY-----\n", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ed25519Key::from_pem(c.pem).loaded(), c.ed25519);
    EXPECT_EQ(EcP256Key::from_pem(c.pem).loaded(), c.ec_p256);
  }
}

// The public half alone, through its PEM, so that the check cannot lean on the private key.
Pkey es_public_half(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return Pkey(pub);
}

// r || s back to DER (BN_bin2bn drops the zero padding), then OpenSSL's own ECDSA verify.
bool es_verifies(EVP_PKEY* pub, std::string_view message, const std::array<uint8_t, 64>& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (der_len <= 0) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
      EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_len),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(EcP256KeyTest, SignaturesVerifyWithThePublicHalf) {
  const Pkey gen = make_key("EC", "P-256");
  ASSERT_NE(gen, nullptr);
  const Pkey pub = es_public_half(gen.get());
  ASSERT_NE(pub, nullptr);
  const EcP256Key key = EcP256Key::from_pem(to_pem(gen.get()));
  ASSERT_TRUE(key.loaded());
  for (std::string_view msg : {std::string_view("eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJrIn0"),
                               std::string_view(""), std::string_view("x")}) {
    SCOPED_TRACE(std::string(msg));
    std::array<uint8_t, 64> a;
    std::array<uint8_t, 64> b;
    ASSERT_EQ(key.sign_es256(msg, a), 64u);
    ASSERT_EQ(key.sign_es256(msg, b), 64u);
    EXPECT_NE(a, b);  // a fresh k each time
    EXPECT_TRUE(es_verifies(pub.get(), msg, a));
    EXPECT_TRUE(es_verifies(pub.get(), msg, b));
    EXPECT_FALSE(es_verifies(pub.get(), std::string(msg) + "!", a));
    std::array<uint8_t, 64> swapped;
    std::copy(a.begin() + 32, a.end(), swapped.begin());
    std::copy(a.begin(), a.begin() + 32, swapped.begin() + 32);
    EXPECT_FALSE(es_verifies(pub.get(), msg, swapped));
  }
  // Another key's public half refuses the signature.
  const Pkey other = make_key("EC", "P-256");
  std::array<uint8_t, 64> sig;
  ASSERT_EQ(key.sign_es256("m", sig), 64u);
  EXPECT_FALSE(es_verifies(es_public_half(other.get()).get(), "m", sig));
}

// About one signature in 128 has an r or s below 2^248, whose DER integer is shorter than
// 32 bytes: those must come out zero-padded in place, not shifted.
TEST(EcP256KeyTest, ShortHalvesAreLeftPadded) {
  const Pkey gen = make_key("EC", "P-256");
  const Pkey pub = es_public_half(gen.get());
  const EcP256Key key = EcP256Key::from_pem(to_pem(gen.get()));
  ASSERT_TRUE(key.loaded());
  int short_halves = 0;
  for (int i = 0; i < 1500; ++i) {
    const std::string msg = "message " + std::to_string(i);
    std::array<uint8_t, 64> sig;
    ASSERT_EQ(key.sign_es256(msg, sig), 64u);
    // Every one is checked: a half written unpadded shows as a bad signature, not as a
    // leading zero.
    ASSERT_TRUE(es_verifies(pub.get(), msg, sig)) << msg;
    if (sig[0] == 0 || sig[32] == 0) ++short_halves;
  }
  EXPECT_GT(short_halves, 0);
}

TEST(EcP256KeyTest, UnloadedKeySignsNothing) {
  const EcP256Key key;
  std::array<uint8_t, 64> sig;
  sig.fill(0xee);
  EXPECT_EQ(key.sign_es256("x", sig), 0u);
  EXPECT_EQ(sig[0], 0xee);
  EXPECT_EQ(sig[63], 0xee);
}

TEST(SigningKeyTest, MovedKeyKeepsItsHandle) {
  const Pkey gen = make_key("ED25519");
  Ed25519Key a = Ed25519Key::from_pem(to_pem(gen.get()));
  Ed25519Key b = std::move(a);
  ASSERT_TRUE(b.loaded());
  std::array<char, 88> sig;
  EXPECT_EQ(b.sign_base64("m", sig), 88u);
  EXPECT_TRUE(verifies(gen.get(), "m", sig));
}

}  // namespace
}  // namespace quovix::net
