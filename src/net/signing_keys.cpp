/*
 * Loads private keys from PEM text and signs messages with them, giving Base64 text for Ed25519
 * and raw r and s bytes for P-256. from_pem checks the key's algorithm before a PrivateKeyHandle
 * takes ownership and loaded_ is set. The signing methods return the number of bytes written, or 0
 * when no key is loaded or a step fails.
 */
#include "quovix/net/signing_keys.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>

#include "quovix/net/base64.hpp"

namespace quovix::net {
namespace {

// Refuses every passphrase request: an encrypted key stays unloaded instead of prompting
// on the terminal of a running session.
int no_password(char*, int, int, void*) { return 0; }

// The private key of a PEM text, or null. Clears the thread's OpenSSL error queue on
// failure so a later, unrelated failure does not report this one's cause.
EVP_PKEY* read_private_key(std::string_view pem) noexcept {
  // BIO_new_mem_buf takes an int length and treats a negative one as a request to measure a C
  // string, so a size beyond INT_MAX must not reach the cast.
  if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, no_password, nullptr);
  BIO_free(bio);
  if (key == nullptr) ERR_clear_error();
  return key;
}

}  // namespace

PrivateKeyHandle& PrivateKeyHandle::operator=(PrivateKeyHandle&& other) noexcept {
  // A self-move must skip the body, or the key would be freed and the handle left null. Clearing
  // other.key_ keeps two handles from freeing the same key.
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

PrivateKeyHandle::~PrivateKeyHandle() { EVP_PKEY_free(key_); }

Ed25519Key Ed25519Key::from_pem(std::string_view pem) noexcept {
  Ed25519Key out;
  EVP_PKEY* key = read_private_key(pem);
  if (key == nullptr) return out;
  // The handle does not own the key yet, so a key of another type has to be freed by hand on this
  // path.
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return out;
  }
  out.key_ = PrivateKeyHandle(key);
  out.loaded_ = true;
  return out;
}

std::size_t Ed25519Key::sign_base64(std::string_view message,
                                    std::span<char, kEd25519SignatureBase64> out) const noexcept {
  if (!loaded_) return 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return 0;
  uint8_t sig[64];
  std::size_t sig_len = sizeof sig;
  // An empty view may hold a null data pointer; kEmpty supplies a real address to go with the
  // length of 0.
  static constexpr char kEmpty[1] = {};
  const char* m = message.empty() ? kEmpty : message.data();
  // Ed25519 does its own hashing, so the digest argument stays null and the whole message goes
  // through the one-shot EVP_DigestSign.
  const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
                  EVP_DigestSign(ctx, sig, &sig_len, reinterpret_cast<const uint8_t*>(m),
                                 message.size()) == 1 &&
                  sig_len == sizeof sig;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return 0;
  }
  return base64_encode(sig, sizeof sig, out.data(), out.size());
}

EcP256Key EcP256Key::from_pem(std::string_view pem) noexcept {
  EcP256Key out;
  EVP_PKEY* key = read_private_key(pem);
  if (key == nullptr) return out;
  char group[64] = {};
  std::size_t group_len = 0;
  // EVP_PKEY_EC covers many curves, so the group name decides. Checking the length of 10 as well
  // as the bytes refuses a longer name that merely starts with prime256v1.
  const bool p256 = EVP_PKEY_get_id(key) == EVP_PKEY_EC &&
                    EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group,
                                                   sizeof group, &group_len) == 1 &&
                    group_len == 10 && std::memcmp(group, "prime256v1", 10) == 0;
  if (!p256) {
    ERR_clear_error();
    EVP_PKEY_free(key);
    return out;
  }
  out.key_ = PrivateKeyHandle(key);
  out.loaded_ = true;
  return out;
}

std::size_t EcP256Key::sign_es256(std::string_view message,
                                  std::span<uint8_t, kEs256SignatureBytes> out) const noexcept {
  if (!loaded_) return 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return 0;
  // A P-256 DER signature is at most 72 bytes; the rest is slack for the length check.
  uint8_t der[80];
  // der_len goes in as the buffer's capacity and comes back as the signature's actual length,
  // which varies between signatures.
  std::size_t der_len = sizeof der;
  static constexpr char kEmpty[1] = {};
  const char* m = message.empty() ? kEmpty : message.data();
  const bool signed_ok =
      EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
      EVP_DigestSign(ctx, der, &der_len, reinterpret_cast<const uint8_t*>(m), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!signed_ok) {
    ERR_clear_error();
    return 0;
  }
  const uint8_t* p = der;
  // d2i_ECDSA_SIG moves p past what it parsed, so p must end at der + der_len for the output to be
  // exactly one signature. DER integers drop leading zeros, while the result needs fixed halves: a
  // 31-byte r is written as one zero byte and then its 31 bytes, and s always starts at offset 32.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  uint8_t rs[kEs256SignatureBytes];
  // BN_bn2binpad refuses a half that needs more than 32 bytes.
  const bool ok = sig != nullptr && p == der + der_len &&
                  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32) == 32 &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32) == 32;
  // ECDSA_SIG_get0_r and ECDSA_SIG_get0_s return pointers owned by sig, so it is freed only after
  // both halves are written to rs.
  ECDSA_SIG_free(sig);
  if (!ok) {
    ERR_clear_error();
    return 0;
  }
  // Copying from rs at the end means a failed call leaves the caller's buffer untouched.
  std::memcpy(out.data(), rs, sizeof rs);
  return sizeof rs;
}

}  // namespace quovix::net
