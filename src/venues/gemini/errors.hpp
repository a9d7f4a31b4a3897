#pragma once
// The Gemini error reasons and the small JSON readers every reply handler shares. A failed
// request's "reason" becomes the reject reason the engine is told and the error class that
// decides what the venue does about it; a reply without a readable reason falls back to
// its HTTP status. Pure: no state, no log line. Replies are parsed whole with the document
// parser; these run on start-up, reconcile and replay paths and may allocate.

#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/core/reasons.hpp"

namespace simdjson::dom {
class element;
class object;
class parser;
}  // namespace simdjson::dom

namespace quovix::net {
struct HttpResponse;
}

namespace quovix::venues::gemini {

enum class ErrorClass : uint8_t {
  Reject = 0,
  Busy = 1,          // maintenance or a failing venue: cool the limiter down
  RateLimited = 2,   // the key is throttled: cool the limiter down
  Nonce = 3,         // measure the clock offset again
  UnknownOrder = 4,  // ask an open-order reconcile
  Precision = 5,     // a tick or lot rule was broken
  HardStop = 6,      // the venue refuses our address
  Fatal = 7,         // the key or account cannot trade
  Unknown = 8,       // the venue may have carried the request out: a round tells; as Busy
};

// classify_reason's packed result: bits 0-7 the RejectReason, 8-15 the ErrorClass, bit 16
// set when the reason was one the table lists.
inline constexpr uint32_t kReasonRecognised = 1u << 16;
constexpr RejectReason packed_reason(uint32_t packed) noexcept {
  return static_cast<RejectReason>(packed & 0xffu);
}
constexpr ErrorClass packed_class(uint32_t packed) noexcept {
  return static_cast<ErrorClass>((packed >> 8) & 0xffu);
}
constexpr bool packed_recognised(uint32_t packed) noexcept {
  return (packed & kReasonRecognised) != 0;
}

// Reasons compare exactly and case-sensitively; an empty or unknown reason is
// (VenueReject, Reject) without the recognised bit.
uint32_t classify_reason(std::string_view reason) noexcept;

// The class of a failed reply that carries no readable reason: 401 and 403 Fatal, 429
// RateLimited, 500 and above Busy, anything else Reject.
ErrorClass http_status_class(int32_t status) noexcept;

// The error reply {"result":"error","reason":...,"message":...} of a body.
struct ErrorBody {
  std::string reason;
  std::string message;
};

// Parses text through a copy padded with 64 zero bytes: empty on success, else "invalid
// JSON" (also when the copy cannot be allocated). root is valid until the parser's next
// parse.
std::string parse_json(simdjson::dom::parser& parser, std::string_view text,
                       simdjson::dom::element& root);

// True only when body is an object whose "result" is the string "error"; reason and
// message are then json_text of "reason" and "message".
bool parse_error_body(std::string_view body, ErrorBody& out);

// For an error object: its "reason" ("?" when absent or not a string), ": " and its
// "message" (empty when absent); for any other value the empty text.
std::string error_text(const simdjson::dom::element& e);

// A string member as it stands, a 64-bit integer member in decimal; any other value, or
// no member, the empty text.
std::string json_text(const simdjson::dom::object& obj, std::string_view key);

// A decimal member in 1e-8 fixed point: a non-empty string through parse_decimal, a number
// times 1e8 rounded half away from zero (strictly inside the int64 range). False for any
// other value, no member, or a text that does not read.
bool json_decimal(const simdjson::dom::object& obj, std::string_view key, int64_t& out) noexcept;

// Whether a blocking reply's body is an error reply whose reason classifies as
// RateLimited: the kill switch's throttle test.
bool is_rate_limited_reply(std::string_view body);

// "HTTP <status> <first 200 bytes of the body>" for a reply with a status, the transport
// error's name for a failed request, "?" otherwise.
std::string describe_rest_error(const net::HttpResponse& r);

}  // namespace quovix::venues::gemini
