#include "quovix/net/signing_keys.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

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
                                  static_cast<int>(std::string(password).size()), nullptr,
                                  nullptr);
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
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig, 64, reinterpret_cast<const unsigned char*>(
                                                     message.data()),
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
  const uint8_t expected[64] = {
      0xe5, 0x56, 0x43, 0x00, 0xc3, 0x60, 0xac, 0x72, 0x90, 0x86, 0xe2, 0xcc, 0x80,
      0x6e, 0x82, 0x8a, 0x84, 0x87, 0x7f, 0x1e, 0xb8, 0xe5, 0xd9, 0x74, 0xd8, 0x73,
      0xe0, 0x65, 0x22, 0x49, 0x01, 0x55, 0x5f, 0xb8, 0x82, 0x15, 0x90, 0xa3, 0x3b,
      0xac, 0xc6, 0x1e, 0x39, 0x70, 0x1c, 0xf9, 0xb4, 0x6b, 0xd2, 0x5b, 0xf5, 0xf0,
      0x59, 0x5b, 0xbe, 0x24, 0x65, 0x51, 0x41, 0x43, 0x8e, 0x7a, 0x10, 0x0b};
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
