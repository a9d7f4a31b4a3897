#pragma once
// Coinbase Exchange request signing: the account's key, passphrase and HMAC-SHA256 key made
// from the base64 API secret. A REST request carries its signature in four CB-ACCESS-
// headers over timestamp + method + target + body; a signed WebSocket subscription carries
// it in four extra members over timestamp + "GET/users/self/verify". Timestamps are the
// venue clock: seconds with three digits of milliseconds for REST, whole seconds for the
// subscriptions.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/net/hmac.hpp"

namespace quovix::venues::coinbase {

// The credentials and the keyed HMAC. Neither the secret text nor its decoded bytes are
// kept: the midstates sign as well as the key does. Not copyable; immutable after
// construction.
class ExchangeSigner {
 public:
  // Decodes api_secret (strict base64) and keys the HMAC with the bytes, then wipes the
  // decoded bytes and api_secret (the caller's text: zeroed, then cleared). An empty secret
  // or one that is not base64 leaves the HMAC keyed with the empty key and ready() false.
  ExchangeSigner(std::string api_key, std::string& api_secret, std::string api_passphrase);
  ExchangeSigner(const ExchangeSigner&) = delete;
  ExchangeSigner& operator=(const ExchangeSigner&) = delete;

  // The secret decoded and the key prepared.
  bool ready() const noexcept { return ready_.load(std::memory_order_relaxed); }
  std::string_view api_key() const noexcept { return api_key_; }
  std::string_view api_passphrase() const noexcept { return api_passphrase_; }
  const net::HmacSha256& hmac() const noexcept { return hmac_; }

 private:
  std::string api_key_;
  std::string api_passphrase_;
  std::atomic<bool> ready_{false};
  net::HmacSha256 hmac_;
};

// The venue clock in ms: wall_ns (CLOCK_REALTIME ns) truncated to ms plus the measured
// offset (venue minus local); 0 when that falls below 0.
int64_t exchange_clock_ms(int64_t wall_ns, int64_t offset_ms) noexcept;

// The header text of one REST request at venue time venue_ms: User-Agent, CB-ACCESS-KEY,
// -SIGN, -TIMESTAMP, -PASSPHRASE, and Content-Type only when body is not empty; each line
// ends in CRLF. target is the path with its query exactly as sent, body the exact body
// (empty for GET and DELETE). Never fails: an unready signer signs under the empty key and
// the venue refuses the request.
std::string sign_rest(const ExchangeSigner& signer, int64_t venue_ms, std::string_view method,
                      std::string_view target, std::string_view body);
// The same block into headers, the prehash put together in prehash; both are cleared first
// and keep their room, so once they have grown to a request's size nothing allocates.
// Throws only for want of memory.
void sign_rest(const ExchangeSigner& signer, int64_t venue_ms, std::string_view method,
               std::string_view target, std::string_view body, std::string& prehash,
               std::string& headers);

// A request's prehash kept where it is signed: the body is written at body(), then sign()
// puts the timestamp, method and target just before it and signs the whole text in place,
// with no copy. The header block is sign_rest's, byte for byte, into a kept string: once it
// has grown to a block's size nothing allocates. One thread writes.
class ExchangeRestText {
 public:
  // Timestamp, method and target: room for a cancel's target beside the timestamp.
  static constexpr std::size_t kHeadRoom = 192;
  static constexpr std::size_t kBodyRoom = 384;  // the body and a writer's overrun

  char* body() noexcept { return text_ + kHeadRoom; }
  std::string_view body(std::size_t length) const noexcept { return {text_ + kHeadRoom, length}; }

  // sign_rest(signer, venue_ms, method, target, body(length)) into headers (cleared first,
  // its capacity kept). False, headers untouched, when the timestamp, method and target do
  // not fit kHeadRoom or length is past kBodyRoom. Throws only for want of memory.
  bool sign(const ExchangeSigner& signer, int64_t venue_ms, std::string_view method,
            std::string_view target, std::size_t length, std::string& headers);

 private:
  alignas(64) char text_[kHeadRoom + kBodyRoom] = {};
};

// subscription (a JSON object text) with the members signature, key, passphrase and
// timestamp appended as strings, in that order, signed at venue time venue_ms. A closing
// "}" is replaced; a text not ending in one keeps its last character.
std::string ws_auth_fields(const ExchangeSigner& signer, int64_t venue_ms,
                           std::string_view subscription);

}  // namespace quovix::venues::coinbase
