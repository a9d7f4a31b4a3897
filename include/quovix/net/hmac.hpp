#pragma once
// Keyed digests the venue signers share: HMAC-SHA256, HMAC-SHA384 and HMAC-SHA512 with
// their key schedule done once per key, one-shot HMAC-SHA384 / HMAC-SHA512 and SHA-512 as lowercase
// hex.
//
// HmacSha256 keeps the two SHA-256 midstates (after the inner and the outer pad block)
// by value, so a signature costs the message's blocks plus one block per state, and
// digest/hex allocate nothing. It keeps no copy of the key and never changes after
// construction: copy it freely, share it across threads.

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quovix::net {

// Lowercase hex digits and a terminating NUL; all NUL when the digest failed.
using Sha256Hex = std::array<char, 65>;
using Sha384Hex = std::array<char, 97>;
using Sha512Hex = std::array<char, 129>;
using Sha256Digest = std::array<uint8_t, 32>;
using Sha384Digest = std::array<uint8_t, 48>;
using Sha512Digest = std::array<uint8_t, 64>;

class HmacSha256 {
 public:
  // Any key length; a key longer than 64 bytes is replaced by its SHA-256 digest.
  explicit HmacSha256(std::string_view key) noexcept;

  Sha256Digest digest(std::string_view message) const noexcept;
  Sha256Hex hex(std::string_view message) const noexcept;

 private:
  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

// The same shape over SHA-512 (128-byte blocks). Its midstates sign as well as the key
// does, so it is not copyable and wipes them when destroyed. A failed key schedule leaves
// ok() false and every digest failing. A message may also be given in parts, signed as
// their concatenation, so a signer need not join its fields into a buffer first.
class HmacSha512 {
 public:
  // Any key length; a key longer than 128 bytes is replaced by its SHA-512 digest.
  explicit HmacSha512(std::string_view key) noexcept;
  ~HmacSha512();
  HmacSha512(const HmacSha512&) = delete;
  HmacSha512& operator=(const HmacSha512&) = delete;

  bool ok() const noexcept { return ok_; }
  // False, with out zeroed, when the digest could not be computed.
  bool digest(std::string_view message, Sha512Digest& out) const noexcept;
  bool digest(std::span<const std::string_view> parts, Sha512Digest& out) const noexcept;
  // All NUL when the digest failed.
  Sha512Hex hex(std::string_view message) const noexcept;
  Sha512Hex hex(std::span<const std::string_view> parts) const noexcept;

 private:
  SHA512_CTX inner_;
  SHA512_CTX outer_;
  bool ok_ = false;
};

// HmacSha512's shape over SHA-384 (the same 128-byte blocks, a 48-byte digest).
class HmacSha384 {
 public:
  // Any key length; a key longer than 128 bytes is replaced by its SHA-384 digest.
  explicit HmacSha384(std::string_view key) noexcept;
  ~HmacSha384();
  HmacSha384(const HmacSha384&) = delete;
  HmacSha384& operator=(const HmacSha384&) = delete;

  bool ok() const noexcept { return ok_; }
  // False, with out zeroed, when the digest could not be computed.
  bool digest(std::string_view message, Sha384Digest& out) const noexcept;
  bool digest(std::span<const std::string_view> parts, Sha384Digest& out) const noexcept;
  // All NUL when the digest failed.
  Sha384Hex hex(std::string_view message) const noexcept;
  Sha384Hex hex(std::span<const std::string_view> parts) const noexcept;

 private:
  SHA512_CTX inner_;
  SHA512_CTX outer_;
  bool ok_ = false;
};

// SHA-512 of text as lowercase hex; all NUL when the digest failed.
Sha512Hex sha512_hex(std::string_view text) noexcept;

Sha384Hex hmac_sha384_hex(std::string_view key, std::string_view message) noexcept;
Sha512Hex hmac_sha512_hex(std::string_view key, std::string_view message) noexcept;

// Lowercase hex of n bytes into out (2n characters); no terminator.
void hex_lower(const uint8_t* bytes, std::size_t n, char* out) noexcept;

}  // namespace quovix::net
