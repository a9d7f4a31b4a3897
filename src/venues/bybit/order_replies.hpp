#pragma once
// Bybit v5 REST order replies and error classes: the class and reject reason of a retCode,
// the reply of POST /v5/order/create, /amend and /cancel read into the OpReply the trade
// connection fills too, the rate-limit headers of any REST reply, and the per-symbol
// cancel-all request. Pure: nothing logs, throws or acts on the venue; the caller does.

#include <cstdint>
#include <string_view>

#include "quovix/core/reasons.hpp"
#include "quovix/venues/bybit/bybit_config.hpp"
#include "venues/bybit/op_replies.hpp"
#include "venues/bybit/signing.hpp"

namespace simdjson::dom {
class parser;
}

namespace quovix::net {
struct HttpResponse;
}

namespace quovix::venues::bybit {

// ---- error classes ----

// What the venue does about a refused request (values above 7 are no class).
enum class ErrorClass : uint8_t {
  none = 0,
  busy = 1,          // back off for 1 s
  rate_limited = 2,  // cool down until the window resets (10 s when unknown)
  clock = 3,         // resynchronise the venue clock
  order_state = 4,   // reconcile the venue's orders
  filter_rule = 5,   // a precision or filter rule was broken: configuration
  hard_stop = 6,     // no more REST, kill the venue
  fatal = 7,         // no more order entry, kill the venue
};

struct RetCodeClass {
  // VenueUnknownOrder: the order is no longer working (filled or cancelled); a cancel of it
  // closes by the order's real state, not as a refused cancel.
  RejectReason reason = RejectReason::VenueReject;
  ErrorClass error_class = ErrorClass::none;
  uint8_t known = 0;  // 1: the venue documents the code
  // 1: the venue may still have acted on the write (a server error, a time-out, a request
  // still in progress, an id already taken): not a refusal, whatever the kind.
  uint8_t outcome_unknown = 0;
};

// The reject reason and class of a retCode. 170130 and 170210 are InvalidTick only when
// message names "price" (ASCII letters in any case), else as 10001. A code the venue does
// not document: VenueReject, none, known 0, outcome_unknown 1.
RetCodeClass classify_ret_code(int32_t ret_code, std::string_view message) noexcept;

// ---- REST order replies ----

// The rate-limit figures of a REST reply's headers (any letter case); -1 when absent or
// not a decimal integer.
struct RateLimitHeaders {
  int64_t limit = -1;         // X-Bapi-Limit
  int64_t limit_status = -1;  // X-Bapi-Limit-Status: requests left in the window
  int64_t reset_ms = -1;      // X-Bapi-Limit-Reset-Timestamp, venue ms
};

RateLimitHeaders read_rate_limit_headers(const net::HttpResponse& response) noexcept;

// The reply text given for a body that cannot be read.
inline constexpr std::string_view kUnparseableRestReply = "unparseable REST reply";

// The body of an order reply into out (reset first), read from a padded private copy with
// parser; the text fields view parser's document. True when the body is a JSON object
// with an integer "retCode" within 32 bits: ret_code, ret_msg ("retMsg"), order_id and
// order_link_id ("result".orderId/orderLinkId), time_now_ms (top-level "time"; 0 when
// absent, negative or too large for ns), ok = 1 only for retCode 0 with status 200. A
// refusal never carries code 0: retCode 0 under another status gives ret_code = status.
// False otherwise (an HTML error page, an empty body, a code beyond 32 bits): ret_code =
// status, ret_msg kUnparseableRestReply, ok 0. The rate-limit figures are left unset.
// Allocates the copy (and the parser's growth).
bool read_order_reply_body(simdjson::dom::parser& parser, std::string_view body,
                           int32_t http_status, OpReply& out);

// The class of a reply whose body cannot be read: 401 and 404 fatal, 403 (the IP limit)
// and 429 rate_limited, above 499 busy, every other status none.
ErrorClass unparseable_reply_class(int32_t http_status) noexcept;

// How read_rest_order_reply ended.
enum class RestReplyRead : uint8_t {
  read = 0,        // the body was read; ok tells whether the venue took the request
  unreadable = 1,  // no readable body: refused, class unparseable_reply_class(status)
  transport = 2,   // no reply at all: the venue may still have acted on the request
};

// The whole OpReply of a REST order response (out reset first). A transport error gives
// ret_code -1 and the error's name as ret_msg; otherwise read_order_reply_body, and when
// the body was read, the rate-limit headers. ok is 1 only for read replies the venue took.
// A transport failure, and an unreadable reply with status above 499, leave the outcome
// unknown: the caller keeps the order and asks for a reconcile rather than trust a reject.
RestReplyRead read_rest_order_reply(simdjson::dom::parser& parser,
                                    const net::HttpResponse& response, OpReply& out);

// ---- cancel-all ----

// POST /v5/order/cancel-all with {"category":..,"symbol":..} for one symbol into call.
// False, call untouched, for an empty symbol (the venue would cancel the whole category)
// and for a body that does not fit 128 bytes.
bool encode_cancel_all(BybitCategory category, std::string_view symbol, RestCall& call);

}  // namespace quovix::venues::bybit
