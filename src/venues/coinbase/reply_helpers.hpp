#pragma once
// What both Coinbase venues read their REST replies with. A reply body is parsed whole
// with the document parser through a copy padded with 64 zero bytes, by a parser made for
// that one reply (parse_reply); a reader reports its outcome as a text that is empty on
// success. Also here: the product record of the reference loaders, the order key of a
// venue order id that is a UUID, and the error vocabulary the reply handlers share.
// Pure and stateless; off the hot path (replies allocate their copy and their texts).

#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/core/json_fields.hpp"
#include "quovix/core/reasons.hpp"

namespace simdjson::dom {
class element;
class parser;
}  // namespace simdjson::dom

namespace quovix::venues::coinbase {

// Parses body into parser's document: false when it does not parse, also when the padded
// copy cannot be allocated. The copy is freed before this returns; root stays valid while
// parser lives and parses nothing else. Use one parser per reply.
bool parse_reply(simdjson::dom::parser& parser, std::string_view body,
                 simdjson::dom::element& root) noexcept;

// what + ": " + the element's "message" when that is a string (an empty one included),
// else what + ": unexpected reply".
std::string reply_error_text(const simdjson::dom::element& element, std::string_view what);

// The venue's wording of a refusal: the root's "message" when it is a non-empty string,
// else its "error" when that is a string, else empty (also for a body that is not a JSON
// object).
std::string reply_message_text(std::string_view body);

// The member key is an object whose "value" is a decimal string: at most 8 fractional
// digits count, further digits are dropped (not rounded) and must all be digits. out is
// written only on true.
bool json_amount_field(const simdjson::dom::element& object, const char* key,
                       int64_t& out) noexcept;

// The four texts of one product reply that the reference loaders keep while they apply it.
struct ProductRecord {
  std::string product_id;
  std::string base_currency;
  std::string quote_currency;
  std::string status;
};

// The order key of a venue order id: for a 36-character UUID (dashes at 8, 13, 18 and
// 23) the value of its last 16 hexadecimal digits, either case; 0 for any other text
// (and for a UUID whose last 16 digits are zero), which is never a key.
uint64_t uuid_key(std::string_view venue_order_id) noexcept;

// What the venue does about a refusal.
enum class RestPolicy : uint8_t {
  None = 0,
  Backoff = 1,       // the venue is failing: back the limiter off
  RateLimited = 2,   // back off, count it and warn
  ClockRefresh = 3,  // measure the clock offset again
  Reconcile = 4,     // ask for a reconcile round
  Precision = 5,     // a tick or lot rule was broken: warn
  HardStop = 6,      // halt the limiter and ask the engine to kill the venue
  Fatal = 7,         // stop order entry and ask the engine to kill the venue
};

// The reject reason an event carries, the policy, and whether the input was one the
// tables know (a status class, a failure name); unknown inputs give VenueReject, None, 0.
struct FailureVerdict {
  RejectReason reason = RejectReason::VenueReject;
  RestPolicy policy = RestPolicy::None;
  uint8_t known = 0;

  friend constexpr bool operator==(FailureVerdict, FailureVerdict) = default;
};

// A reply's HTTP status and error text: 2xx (None, None, 1); 429 or "rate limit" in the
// text, any case (VenueRateLimit, RateLimited, 1); 401 and 403 (VenueReject, Fatal, 1);
// 404 (VenueUnknownOrder, None, 1); 500 and above (VenueReject, Backoff, 1); 400
// (VenueReject, None, 1); any other status (VenueReject, None, 0).
FailureVerdict classify_reply_error(int32_t status, std::string_view error_text) noexcept;

// A venue failure or reject reason name, compared exactly. An empty name, the venue's
// "unknown" reasons and a name the table does not list give (VenueReject, None, 0): a write
// so answered may have been carried out.
FailureVerdict map_failure_reason(std::string_view reason) noexcept;

}  // namespace quovix::venues::coinbase
