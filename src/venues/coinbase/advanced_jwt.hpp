#pragma once
// Coinbase Advanced Trade authentication: the CDP key (its name and its EC P-256 private
// key), the short-lived ES256 token every private request and user subscription carries,
// and the header block of a signed REST request. A new token, with a new nonce, is made
// for every request; none is cached.
//
// Nothing here throws on the request path: a signer without a key, a failed random draw or
// a failed signature gives an empty token, and the header block then has no Authorization
// line. The signer is read-only after construction, so any thread may sign with it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quovix/net/signing_keys.hpp"

namespace quovix::venues::coinbase {

// A token is accepted for this long after its "nbf".
inline constexpr int64_t kJwtLifetimeS = 120;
inline constexpr std::size_t kJwtNonceBytes = 16;

// Fills the nonce's bytes; false when the random source failed. Tests pass a fixed one.
using JwtNonceSource = bool (*)(std::span<uint8_t, kJwtNonceBytes> out) noexcept;
// RAND_bytes, drawn for many nonces at once per thread.
bool random_jwt_nonce(std::span<uint8_t, kJwtNonceBytes> out) noexcept;

// The venue's credentials: the key name and the loaded key. The PEM text is not kept.
class JwtSigner {
 public:
  JwtSigner() noexcept = default;
  // Loads secret as written in a config: the whole text may be wrapped in one pair of
  // quotes (" or ') and its line breaks may be literal backslash-n pairs. Both the working
  // copy and secret itself are wiped (OPENSSL_cleanse) and secret is left empty. A text
  // that is not an EC P-256 private key leaves the signer unusable; nothing throws.
  JwtSigner(std::string key_name, std::string& secret);

  JwtSigner(JwtSigner&&) noexcept = default;
  JwtSigner& operator=(JwtSigner&&) noexcept = default;

  // A key name and a loaded key: tokens can be made.
  bool usable() const noexcept { return !key_name_.empty() && key_.loaded(); }
  const std::string& key_name() const noexcept { return key_name_; }
  const net::EcP256Key& key() const noexcept { return key_; }

 private:
  std::string key_name_;
  net::EcP256Key key_;
};

// header.claims.signature, each part base64url without padding: header {"alg":"ES256",
// "kid":<key name>,"nonce":<32 hex digits>,"typ":"JWT"}, claims {"sub":<key name>,
// "iss":"cdp","nbf":now_s,"exp":now_s+120} with "uri":<request_line> last when the line is
// not empty (the user channel's token has none), signature ES256 as r || s. Empty on any
// failure (unusable signer, failed nonce, failed signature, now_s too large).
std::string make_jwt(const JwtSigner& signer, int64_t now_s, std::string_view request_line,
                     JwtNonceSource nonce = random_jwt_nonce);

// The header block of one private REST request, each line ending in CR LF:
// "User-Agent: quovix", then "Authorization: Bearer <token>" when a token could be made,
// whose "uri" is method, one space, rest_host and target up to its first '?', then
// "Content-Type: application/json" when json_body is set.
std::string adv_rest_headers(const JwtSigner& signer, std::string_view method,
                             std::string_view rest_host, std::string_view target, int64_t now_s,
                             bool json_body, JwtNonceSource nonce = random_jwt_nonce);
// The same block into out (cleared first, its capacity kept: once it has grown to a block's
// size, nothing allocates for a request line of up to 512 bytes). Throws only for want of
// memory.
void adv_rest_headers(const JwtSigner& signer, std::string_view method,
                      std::string_view rest_host, std::string_view target, int64_t now_s,
                      bool json_body, std::string& out, JwtNonceSource nonce = random_jwt_nonce);

// The token's "now": the venue clock in whole seconds, (wall-clock ms + offset ms) / 1000,
// both divisions truncating toward zero; saturated instead of overflowing.
int64_t jwt_now_s(int64_t wall_ns, int64_t clock_offset_ms) noexcept;

}  // namespace quovix::venues::coinbase
