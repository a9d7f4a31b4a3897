#pragma once
// Bybit v5 request signing: the four X-BAPI- headers of a private REST request (HMAC-SHA256
// of timestamp, key, receive window and payload), the request target, and the WebSocket
// "auth" operation (HMAC-SHA256 of "GET/realtime" and the expiry). Pure functions over a
// key pair whose HMAC state is computed once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quovix/net/hmac.hpp"
#include "quovix/venues/bybit/bybit_config.hpp"

namespace quovix {
class InstrumentIndex;
}

namespace quovix::venues::bybit {

// The venue's copies of its credentials and the HMAC keyed once with the secret.
struct KeyPair {
  KeyPair(std::string key, std::string secret)
      : api_key(std::move(key)), api_secret(std::move(secret)), hmac(api_secret) {}
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  bool complete() const noexcept { return !api_key.empty() && !api_secret.empty(); }

  std::string api_key;
  std::string api_secret;
  net::HmacSha256 hmac;
};

// What the request writers sign and encode with.
struct RequestContext {
  const KeyPair* keys = nullptr;
  const InstrumentIndex* symbols = nullptr;
  int32_t recv_window_ms = 3000;
  BybitCategory category = BybitCategory::Spot;
};

// One REST request under construction; query without the leading '?'.
struct RestCall {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
};

// The header block, each line ending in CRLF: X-BAPI-API-KEY, X-BAPI-TIMESTAMP,
// X-BAPI-RECV-WINDOW, X-BAPI-SIGN and, with json_body, "Content-Type: application/json".
// Inputs are not checked: an empty key still gives a complete block.
std::string sign_headers(const KeyPair& keys, int64_t timestamp_ms, int32_t recv_window_ms,
                         std::string_view payload, bool json_body);

// sign_headers's block into lines, the signed message built in message (both cleared
// first): texts the caller keeps, so that a signature allocates nothing once they have
// grown. Throws only std::bad_alloc.
void sign_headers_into(std::string& lines, std::string& message, const KeyPair& keys,
                       int64_t timestamp_ms, int32_t recv_window_ms, std::string_view payload,
                       bool json_body);

// GET signs the query, any other method the body; only POST declares a JSON body.
std::string sign_request(const RequestContext& context, const RestCall& call, int64_t timestamp_ms);

// The path, then '?' and the query when there is one: the query exactly as signed.
std::string rest_target(const RestCall& call);

// The auth signature: 64 lower-case hex digits of HMAC-SHA256("GET/realtime<expires>").
net::Sha256Hex auth_signature(const KeyPair& keys, int64_t expires_ms) noexcept;

// {"op":"auth","args":[<key>,<expires>,<signature>]} into out; its length, 0 when it does
// not fit or the key pair is incomplete.
std::size_t write_auth_request(const KeyPair& keys, int64_t expires_ms, char* out,
                               std::size_t capacity) noexcept;

}  // namespace quovix::venues::bybit
