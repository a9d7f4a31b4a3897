#pragma once
// Signed Binance queries: the parameter list every signed request is built from, the
// fixed-capacity query text it encodes into, and the signer that appends the signature.
// Nothing here allocates on the request path, throws or logs: failure is a cleared ok
// flag or a false result that the caller turns into its own outcome.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quovix/net/hmac.hpp"
#include "quovix/net/signing_keys.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace quovix::venues::binance {

class Signer;

// The query text of one signed request: whole "name=value" pairs joined by "&", values
// percent-encoded (RFC 3986 unreserved bytes kept). Once a pair did not fit, ok stays
// clear and appends do nothing.
struct QueryBuffer {
  static constexpr std::size_t kCapacity = 1536;

  char text[kCapacity];
  std::size_t len = 0;
  bool ok = true;

  void reset() noexcept {
    len = 0;
    ok = true;
  }
  std::string_view view() const noexcept { return {text, len}; }
  // Writes the pair whole or not at all.
  void append(const char* name, std::size_t name_len, const char* value,
              std::size_t value_len) noexcept;
  void append(std::string_view name, std::string_view value) noexcept {
    append(name.data(), name.size(), value.data(), value.size());
  }
  // The pair as given, nothing encoded: the WebSocket API signs the raw texts.
  void append_raw(std::string_view name, std::string_view value) noexcept;
};

struct QueryText {
  const char* ptr = nullptr;
  std::size_t len = 0;
  std::string_view view() const noexcept { return {ptr, len}; }
};
struct QueryEntry {
  QueryText name;
  QueryText value;
  bool numeric = false;  // written unquoted into WebSocket API JSON
};

// Parameters of one request in the order added, which must be ascending byte order
// (nothing sorts; the encoders refuse an unsorted list). Names are referenced, not
// copied: they must outlive the list (string literals). Values are copied into the arena.
// The capacity is the venue's: 20 parameters on Spot, 16 on USD-M.
template <std::size_t MaxEntries>
struct BasicQueryParams {
  static constexpr std::size_t kMaxEntries = MaxEntries;
  static constexpr std::size_t kArenaBytes = 512;

  using Text = QueryText;
  using Entry = QueryEntry;

  Entry entries[kMaxEntries] = {};
  std::size_t count = 0;
  char arena[kArenaBytes];
  std::size_t arena_used = 0;
  bool ok = true;

  void reset() noexcept;
  void add(const char* name, std::size_t name_len, const char* value,
           std::size_t value_len) noexcept;
  void add(std::string_view name, std::string_view value) noexcept {
    add(name.data(), name.size(), value.data(), value.size());
  }
  // Decimal text of value, marked numeric.
  void add_int(const char* name, std::size_t name_len, int64_t value) noexcept;
  void add_int(std::string_view name, int64_t value) noexcept {
    add_int(name.data(), name.size(), value);
  }
  // A text the caller knows to be a bare JSON token (an integer, true), marked numeric.
  void add_numeric(std::string_view name, std::string_view value) noexcept;
  // Makes "apiKey" the only parameter when the signer has a key and can sign.
  void set_api_key(const Signer& signer) noexcept;
  // The pairs, then "signature"; false (out untouched unless step 3 was reached) on
  // an overflowed or unsorted list, a pair that does not fit or a failed signature.
  bool encode_signed(const Signer& signer, QueryBuffer& out) const noexcept;
  // Names strictly ascending, byte order, shorter first on a common prefix.
  bool names_ascending() const noexcept;
};

extern template struct BasicQueryParams<20>;
extern template struct BasicQueryParams<16>;
using QueryParams = BasicQueryParams<20>;

struct Credentials {
  std::string api_key;
  std::string api_secret;
  std::string private_key_pem;
  bool use_ed25519 = false;
};

// HMAC-SHA256 (hex) or Ed25519 (base64) request signer. Immutable after construction,
// so one signer may be used from any thread.
class Signer {
 public:
  static constexpr std::size_t kMaxSignatureChars = net::kEd25519SignatureBase64;

  explicit Signer(Credentials credentials);

  // Appends "signature=" over the buffer's current text; false, nothing appended, when
  // the buffer is already failed or no signature can be made.
  bool sign(QueryBuffer& buffer) const noexcept;
  // The raw signature text of message into out: 64 hex or 88 base64 characters; 0 when
  // no signature can be made.
  std::size_t signature(std::string_view message, char (&out)[kMaxSignatureChars]) const noexcept;

  // A key to sign with: an Ed25519 key loaded, or an HMAC secret that is not empty.
  bool can_sign() const noexcept {
    return use_ed25519_ != 0 ? ed25519_key_ != nullptr : !api_secret_.empty();
  }
  // An API key and a key to sign with.
  bool holds_key() const noexcept { return !api_key_.empty() && can_sign(); }
  bool uses_ed25519() const noexcept { return use_ed25519_ != 0; }
  const std::string& api_key() const noexcept { return api_key_; }

 private:
  std::string api_key_;
  std::string api_secret_;
  std::string private_key_pem_;
  uint8_t use_ed25519_ = 0;
  net::HmacSha256 hmac_state_;
  std::shared_ptr<const net::Ed25519Key> ed25519_key_;
};

// One signed REST call, kept until it is sent.
struct RestRequest {
  std::string_view path;
  QueryBuffer query;
};

// A copy of a signed query with its "timestamp" value replaced by now_ms and a fresh
// signature. False when the text has no "&signature=", no timestamp pair, or the new
// text does not fit; out is then empty with ok set.
bool restamp_target(const Signer& signer, std::string_view signed_query, int64_t now_ms,
                    QueryBuffer& out) noexcept;

// "X-MBX-APIKEY: " key CRLF.
std::string api_key_header(std::string_view api_key);
// The same line into out (cleared first, its room kept: an order path writes it into the
// same string each time, which allocates once).
void write_api_key_header(std::string_view api_key, std::string& out);

// path, "?" and the query of a signed call, the target signed_target_writer rewrites;
// length 0 when it does not fit.
struct RestTargetText {
  static constexpr std::size_t kCapacity = 256 + 1 + QueryBuffer::kCapacity;
  char text[kCapacity];
  std::size_t length = 0;

  explicit RestTargetText(const RestRequest& request) noexcept {
    const std::string_view query = request.query.view();
    if (request.path.size() + 1 + query.size() > kCapacity) return;
    std::memcpy(text, request.path.data(), request.path.size());
    text[request.path.size()] = '?';
    std::memcpy(text + request.path.size() + 1, query.data(), query.size());
    length = request.path.size() + 1 + query.size();
  }
  std::string_view view() const noexcept { return {text, length}; }
};

// The query behind target's first "?" re-stamped with the wall clock plus
// venue.clock_offset_ms() and signed again, in place; left as it is when re-stamping fails
// (an unsigned query). Allocates only when target must grow.
template <class VenueT>
void restamp_rest_target(const Signer& signer, const VenueT& venue, std::string& target) {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t now_ms =
      (static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec) / 1'000'000 +
      venue.clock_offset_ms();
  QueryBuffer fresh;
  if (!restamp_target(signer, std::string_view(target).substr(q + 1), now_ms, fresh)) return;
  target.resize(q + 1);
  target.append(fresh.view());
}

// The REST channel's writer of a signed call's target: restamp_rest_target as the request
// is written, so the timestamp is that of the wire. signer and venue must outlive it.
template <class VenueT>
net::HttpTargetWriter signed_target_writer(const Signer* signer, const VenueT* venue) {
  return [signer, venue](std::string& target) {
    restamp_rest_target(*signer, *venue, target);
    return true;
  };
}

// request on channel, its target signed again as it is written; false when refused.
template <class VenueT>
bool request_signed(RestChannel& channel, std::string_view method, const Signer* signer,
                    const VenueT* venue, const RestRequest& request, std::string_view headers,
                    RestChannel::Reply reply) {
  const RestTargetText text(request);
  if (text.length == 0) return false;
  return channel.request(method, text.view(), signed_target_writer(signer, venue), headers, {},
                         std::move(reply));
}

// The same target as a text producer, for test senders: path, "?" and the query
// re-stamped when it is called. Copies the path and query; signer and venue must outlive it.
template <class VenueT>
std::function<std::string()> signed_rest_target(const Signer* signer, const VenueT* venue,
                                                const RestRequest& request) {
  return [signer, venue, target = std::string(RestTargetText(request).view())]() {
    std::string t = target;
    restamp_rest_target(*signer, *venue, t);
    return t;
  };
}

}  // namespace quovix::venues::binance
