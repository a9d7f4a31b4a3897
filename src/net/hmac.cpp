#include "quovix/net/hmac.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The low-level SHA-256, SHA-384 and SHA-512 calls are deprecated in OpenSSL 3, but they are
// the only way to keep a midstate by value without a heap-allocated digest context per
// signature.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace quovix::net {
namespace {

constexpr std::size_t kBlock = 64;
constexpr std::size_t kBlock512 = 128;

void absorb_pad(SHA256_CTX& ctx, const uint8_t* key_block, uint8_t pad_byte) noexcept {
  uint8_t pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key_block[i] ^ pad_byte;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, kBlock);
  OPENSSL_cleanse(pad, sizeof pad);
}

// SHA-384 and SHA-512 share the context, the 128-byte block and the update; they differ in
// their initial state and in how much of the final state they output.
struct WideHash {
  int (*init)(SHA512_CTX*);
  int (*final)(unsigned char*, SHA512_CTX*);
  std::size_t digest_len;
};
constexpr WideHash kSha512{SHA512_Init, SHA512_Final, 64};
constexpr WideHash kSha384{SHA384_Init, SHA384_Final, 48};

bool absorb_pad512(const WideHash& h, SHA512_CTX& ctx, const uint8_t* key_block,
                   uint8_t pad_byte) noexcept {
  uint8_t pad[kBlock512];
  for (std::size_t i = 0; i < kBlock512; ++i) pad[i] = key_block[i] ^ pad_byte;
  const bool ok = h.init(&ctx) == 1 && SHA512_Update(&ctx, pad, kBlock512) == 1;
  OPENSSL_cleanse(pad, sizeof pad);
  return ok;
}

// Both midstates of key; false when a hash call failed.
bool key_wide(const WideHash& h, std::string_view key, SHA512_CTX& inner,
              SHA512_CTX& outer) noexcept {
  std::memset(&inner, 0, sizeof inner);
  std::memset(&outer, 0, sizeof outer);
  uint8_t key_block[kBlock512] = {};
  bool ok = true;
  if (key.size() > kBlock512) {
    SHA512_CTX tmp;
    ok = h.init(&tmp) == 1 && SHA512_Update(&tmp, key.data(), key.size()) == 1 &&
         h.final(key_block, &tmp) == 1;
    OPENSSL_cleanse(&tmp, sizeof tmp);
  } else if (!key.empty()) {
    std::memcpy(key_block, key.data(), key.size());
  }
  ok = ok && absorb_pad512(h, inner, key_block, 0x36) && absorb_pad512(h, outer, key_block, 0x5c);
  OPENSSL_cleanse(key_block, sizeof key_block);
  return ok;
}

// The MAC of the parts' concatenation into out (digest_len bytes, zeroed on failure).
bool sign_wide(const WideHash& h, bool keyed, const SHA512_CTX& inner, const SHA512_CTX& outer,
               std::span<const std::string_view> parts, uint8_t* out) noexcept {
  uint8_t inner_digest[64] = {};
  SHA512_CTX ctx = inner;
  bool ok = keyed;
  for (std::size_t i = 0; ok && i < parts.size(); ++i) {
    ok = SHA512_Update(&ctx, parts[i].data(), parts[i].size()) == 1;
  }
  ok = ok && h.final(inner_digest, &ctx) == 1;
  if (ok) {
    ctx = outer;
    ok = SHA512_Update(&ctx, inner_digest, h.digest_len) == 1 && h.final(out, &ctx) == 1;
  }
  OPENSSL_cleanse(&ctx, sizeof ctx);
  OPENSSL_cleanse(inner_digest, sizeof inner_digest);
  if (!ok) std::memset(out, 0, h.digest_len);
  return ok;
}

template <std::size_t N>
std::array<char, 2 * N + 1> hmac_hex(const EVP_MD* md, std::string_view key,
                                     std::string_view message) noexcept {
  std::array<char, 2 * N + 1> out{};
  if (key.size() > static_cast<std::size_t>(INT_MAX)) return out;
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A null key pointer means "no key" to some OpenSSL paths; an empty key is a valid key.
  static constexpr char kEmpty[1] = {};
  const char* k = key.empty() ? kEmpty : key.data();
  const char* m = message.empty() ? kEmpty : message.data();
  const uint8_t* r = HMAC(md, k, static_cast<int>(key.size()),
                          reinterpret_cast<const uint8_t*>(m), message.size(), mac, &len);
  if (r == nullptr || len != N) return out;
  hex_lower(mac, N, out.data());
  return out;
}

}  // namespace

void hex_lower(const uint8_t* bytes, std::size_t n, char* out) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step: every signature's 32 bytes are two, instead of 64 table loads.
  const __m128i low_nibble = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i letters = _mm_set1_epi8('a' - '0' - 10);
  const auto digits = [&](__m128i d) {
    return _mm_add_epi8(_mm_add_epi8(d, zero), _mm_and_si128(_mm_cmpgt_epi8(d, nine), letters));
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i hi = digits(_mm_and_si128(_mm_srli_epi16(v, 4), low_nibble));
    const __m128i lo = digits(_mm_and_si128(v, low_nibble));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(hi, lo));
  }
#endif
  for (; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

HmacSha256::HmacSha256(std::string_view key) noexcept {
  std::memset(&inner_, 0, sizeof inner_);
  std::memset(&outer_, 0, sizeof outer_);
  uint8_t key_block[kBlock] = {};
  if (key.size() > kBlock) {
    SHA256_CTX tmp;
    SHA256_Init(&tmp);
    SHA256_Update(&tmp, key.data(), key.size());
    SHA256_Final(key_block, &tmp);
    OPENSSL_cleanse(&tmp, sizeof tmp);
  } else if (!key.empty()) {
    std::memcpy(key_block, key.data(), key.size());
  }
  absorb_pad(inner_, key_block, 0x36);
  absorb_pad(outer_, key_block, 0x5c);
  OPENSSL_cleanse(key_block, sizeof key_block);
}

Sha256Digest HmacSha256::digest(std::string_view message) const noexcept {
  Sha256Digest inner_digest;
  SHA256_CTX ctx = inner_;
  SHA256_Update(&ctx, message.data(), message.size());
  SHA256_Final(inner_digest.data(), &ctx);
  Sha256Digest mac;
  ctx = outer_;
  SHA256_Update(&ctx, inner_digest.data(), inner_digest.size());
  SHA256_Final(mac.data(), &ctx);
  return mac;
}

Sha256Hex HmacSha256::hex(std::string_view message) const noexcept {
  Sha256Hex out{};
  const Sha256Digest mac = digest(message);
  hex_lower(mac.data(), mac.size(), out.data());
  return out;
}

HmacSha512::HmacSha512(std::string_view key) noexcept
    : ok_(key_wide(kSha512, key, inner_, outer_)) {}

HmacSha512::~HmacSha512() {
  OPENSSL_cleanse(&inner_, sizeof inner_);
  OPENSSL_cleanse(&outer_, sizeof outer_);
}

bool HmacSha512::digest(std::string_view message, Sha512Digest& out) const noexcept {
  return digest(std::span<const std::string_view>(&message, 1), out);
}

bool HmacSha512::digest(std::span<const std::string_view> parts, Sha512Digest& out) const noexcept {
  return sign_wide(kSha512, ok_, inner_, outer_, parts, out.data());
}

Sha512Hex HmacSha512::hex(std::string_view message) const noexcept {
  return hex(std::span<const std::string_view>(&message, 1));
}

Sha512Hex HmacSha512::hex(std::span<const std::string_view> parts) const noexcept {
  Sha512Hex out{};
  Sha512Digest mac{};
  if (digest(parts, mac)) hex_lower(mac.data(), mac.size(), out.data());
  return out;
}

HmacSha384::HmacSha384(std::string_view key) noexcept
    : ok_(key_wide(kSha384, key, inner_, outer_)) {}

HmacSha384::~HmacSha384() {
  OPENSSL_cleanse(&inner_, sizeof inner_);
  OPENSSL_cleanse(&outer_, sizeof outer_);
}

bool HmacSha384::digest(std::string_view message, Sha384Digest& out) const noexcept {
  return digest(std::span<const std::string_view>(&message, 1), out);
}

bool HmacSha384::digest(std::span<const std::string_view> parts, Sha384Digest& out) const noexcept {
  return sign_wide(kSha384, ok_, inner_, outer_, parts, out.data());
}

Sha384Hex HmacSha384::hex(std::string_view message) const noexcept {
  return hex(std::span<const std::string_view>(&message, 1));
}

Sha384Hex HmacSha384::hex(std::span<const std::string_view> parts) const noexcept {
  Sha384Hex out{};
  Sha384Digest mac{};
  if (digest(parts, mac)) hex_lower(mac.data(), mac.size(), out.data());
  return out;
}

Sha512Hex sha512_hex(std::string_view text) noexcept {
  Sha512Hex out{};
  Sha512Digest d{};
  SHA512_CTX ctx;
  if (SHA512_Init(&ctx) == 1 && SHA512_Update(&ctx, text.data(), text.size()) == 1 &&
      SHA512_Final(d.data(), &ctx) == 1) {
    hex_lower(d.data(), d.size(), out.data());
  }
  return out;
}

Sha384Hex hmac_sha384_hex(std::string_view key, std::string_view message) noexcept {
  return hmac_hex<48>(EVP_sha384(), key, message);
}

Sha512Hex hmac_sha512_hex(std::string_view key, std::string_view message) noexcept {
  return hmac_hex<64>(EVP_sha512(), key, message);
}

}  // namespace quovix::net
