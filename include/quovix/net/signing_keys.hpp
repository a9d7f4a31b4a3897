#pragma once
// Private keys read from PEM text for the venue signers: Ed25519 (base64 signatures of
// request payloads) and EC P-256 (ES256 tokens). A key that cannot be read, has the wrong
// type or is encrypted is "not loaded"; nothing here throws, callers test loaded().
//
// A loaded key never changes; its const operations may run on several threads at once
// (each signature makes and frees its own OpenSSL context). Venues sharing one key share
// it through std::shared_ptr<const Ed25519Key>.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace quovix::net {

inline constexpr std::size_t kEd25519SignatureBase64 = 88;
// r then s, each 32 big-endian bytes: the JWS form of an ES256 signature.
inline constexpr std::size_t kEs256SignatureBytes = 64;

// Owner of one EVP_PKEY handle; movable, not copyable.
class PrivateKeyHandle {
 public:
  PrivateKeyHandle() noexcept = default;
  explicit PrivateKeyHandle(EVP_PKEY* key) noexcept : key_(key) {}
  PrivateKeyHandle(PrivateKeyHandle&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  PrivateKeyHandle& operator=(PrivateKeyHandle&& other) noexcept;
  PrivateKeyHandle(const PrivateKeyHandle&) = delete;
  PrivateKeyHandle& operator=(const PrivateKeyHandle&) = delete;
  ~PrivateKeyHandle();

  EVP_PKEY* get() const noexcept { return key_; }

 private:
  EVP_PKEY* key_ = nullptr;
};

class Ed25519Key {
 public:
  Ed25519Key() noexcept = default;
  // An unencrypted PKCS#8 Ed25519 private key; anything else gives an unloaded key.
  static Ed25519Key from_pem(std::string_view pem) noexcept;

  bool loaded() const noexcept { return loaded_; }
  // Pure Ed25519 over the whole message, as 88 base64 characters (no terminator) in out.
  // Returns 88, or 0 with out untouched when no key is loaded or signing failed.
  std::size_t sign_base64(std::string_view message,
                          std::span<char, kEd25519SignatureBase64> out) const noexcept;
  EVP_PKEY* native() const noexcept { return key_.get(); }

 private:
  PrivateKeyHandle key_;
  bool loaded_ = false;
};

class EcP256Key {
 public:
  EcP256Key() noexcept = default;
  // An unencrypted EC private key on prime256v1; anything else gives an unloaded key.
  static EcP256Key from_pem(std::string_view pem) noexcept;

  bool loaded() const noexcept { return loaded_; }
  // ECDSA with SHA-256 over the whole message, as the fixed 64 bytes r || s in out (the
  // DER signature decoded, each half left-padded with zeros). Returns 64, or 0 with out
  // untouched when no key is loaded or signing failed. A new random k every call.
  std::size_t sign_es256(std::string_view message,
                         std::span<uint8_t, kEs256SignatureBytes> out) const noexcept;
  EVP_PKEY* native() const noexcept { return key_.get(); }

 private:
  PrivateKeyHandle key_;
  bool loaded_ = false;
};

}  // namespace quovix::net
