#pragma once
// The Gate REST requests of order entry, the kill switch, the countdown cancel-all, the fee
// query and the trade replay, and the readers of their replies: the order reply (new,
// cancel, amend) with its rate-limit headers, the account's fee table and one page of
// my_trades_timerange. Pure: no venue state, no log line, nothing thrown for bad input.
// The builders and the page and fee readers allocate (REST paths and start-up); the order
// reply reader reuses the caller's buffer and parser.
//
// The page and fee readers walk the whole body on demand over a padded copy, every value
// checked as JSON whether read or not (as the document parser of the other REST readers
// takes it: an integer past 64 bits is not JSON), so a body that is not JSON fails as such
// before any entry is judged; keys are looked up by exact name, the first occurrence wins.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "quovix/core/events.hpp"
#include "quovix/venues/orders/order_command_view.hpp"
#include "quovix/venues/replay_scheduler.hpp"
#include "quovix/venues/venue.hpp"
#include "venues/gate/errors.hpp"
#include "venues/gate/order_rows.hpp"
#include "venues/gate/row_values.hpp"
#include "venues/gate/signing.hpp"
#include "venues/gate/ws_requests.hpp"

namespace quovix {
class InstrumentIndex;
struct InstrumentTable;
}  // namespace quovix

namespace quovix::net {
struct HttpResponse;
}

namespace quovix::venues::gate {

// Every request path is this, the settle code as configured (lower case) and the endpoint.
inline constexpr std::string_view kFuturesPathPrefix = "/api/v4/futures/";
// An amend's {"size":..,"price":".."}.
inline constexpr std::size_t kAmendBodyBytes = 160;
inline constexpr std::size_t kCountdownBodyBytes = 128;

// ---- requests ----

// The REST request of an order command: new POST .../orders with the order's parameters as
// body; cancel DELETE .../orders/<ref> without body; amend PUT .../orders/<ref> with
// {"size":<signed by the shadow's side>,"price":"<price>"}. False, out untouched, when the
// parameters cannot be written (write_order_params), the reference cannot be made or holds a
// character a path cannot carry as it is, or an amend has no shadow.
bool build_order_request(std::string_view settle, const ContractNames& names,
                         const OrderCommandView& cmd, const OrderShadow* shadow, RestRequest& out);

// A cancel's or amend's request of build_order_request, byte for byte, written without
// allocating: the path (orders_path, which is kFuturesPathPrefix, the settle code and
// "/orders", then "/" and the reference) and after it the amend's body, into out; the views
// point into out. False, req untouched, where build_order_request refuses the
// command, or when out's capacity is too small.
struct RefRequest {
  std::string_view method;
  std::string_view path;
  std::string_view body;  // empty for a cancel
};
bool write_ref_request(std::string_view orders_path, const ContractNames& names,
                       const OrderCommandView& cmd, const OrderShadow* shadow, char* out,
                       std::size_t capacity, RefRequest& req) noexcept;

// DELETE .../orders?contract=<contract>, every open order of one contract. False, out
// untouched, for an empty contract: without it the venue cancels the whole account's.
bool cancel_all_request(std::string_view settle, std::string_view contract, RestRequest& out);

// POST .../countdown_cancel_all with {"timeout":<timeout_s>}; 0 switches the countdown off.
// False, out untouched, only when the body does not fit kCountdownBodyBytes.
bool countdown_request(std::string_view settle, int64_t timeout_s, RestRequest& out);

// GET .../fee: the rates of every contract of the account.
RestRequest fee_request(std::string_view settle);

// The page of a window this query asks for: its cursor as a decimal offset, 0 when empty or
// not a non-negative integer.
int64_t my_trades_offset(const ReplayQuery& query) noexcept;

// GET .../my_trades_timerange?from=<start s, truncated>[&to=<end s, rounded up>]&limit=1000
// [&offset=<offset>] ("&to" only for an end above 0, "&offset" only above 0). False, out
// untouched, for a window start of 0 or below.
bool my_trades_request(std::string_view settle, const ReplayQuery& query, RestRequest& out);

// ---- order replies ----

inline constexpr std::string_view kTransportLabel = "TRANSPORT";
inline constexpr std::string_view kUnparseableLabel = "UNPARSEABLE";
inline constexpr std::string_view kUnparseableMessage = "unparseable REST reply";
inline constexpr std::string_view kHttpLabel = "HTTP";

// What an order reply's views point into, kept by the caller and reused from reply to reply:
// the body's padded copy, its parser and the text of an integer order id.
struct RestReplyBuffer {
  std::string padded;
  simdjson::ondemand::parser parser;
  char id_text[kIdTextBytes] = {};
};

// How read_rest_order_reply ended.
enum class RestReplyRead : uint8_t {
  read = 0,         // an error or order body; ok tells whether the venue took the request
  unparseable = 1,  // no body to read: refused, class unparseable_reply_class(status)
  transport = 2,    // no reply at all: the venue may still have acted on the request
};

// One REST order response into out (reset first; its views hold until buffer's next use):
// - a transport error: label "TRANSPORT", message the error's name;
// - an object with a non-empty string "label" (the first; keys matched as written): that
//   label and the string "message" (else empty), whatever the HTTP status;
// - a body that is not a JSON object, an object whose "label" is not such a string (an
//   error we cannot read, never a success), or one the order reader finds malformed: label
//   "UNPARSEABLE", message "unparseable REST reply";
// - otherwise the order's fields; ok for a 2xx status, else label "HTTP" and no message.
// status is the HTTP status, ok false in all but the last case. Error and order bodies also
// take the rate-limit headers (any letter case; -1 when absent or not an integer):
// X-Gate-RateLimit-Limit, -Requests-Remain and -Reset-Timestamp, the reset as venue ms (0
// below 1, seconds up to 99,999,999,999 times 1000, above that already ms).
RestReplyRead read_rest_order_reply(const net::HttpResponse& response, RestReplyBuffer& buffer,
                                    GateTradeReply& out);

// The class a reply without a readable body gets from its status alone: 401 and 403 Fatal,
// 429 RateLimited, 500 and above ServerError, any other Reject.
ErrorClass unparseable_reply_class(int32_t http_status) noexcept;

// ---- fee rates ----

// The fee table of the account (one member per contract, {"maker_fee":..,"taker_fee":..}),
// a row per instrument of venue in table order whose symbol names a contract (ASCII case
// ignored, the first such contract), appended to out only when the body reads. A rate is a
// string or number whose text begins with a number, in millionths rounded half away from
// zero. A contract without both rates readable, or with one past 32 bits, gets no row: the
// instrument keeps its configured fees. Failures: "fee: invalid JSON", "fee: not an object",
// "fee: <label> <message>".
std::string parse_fee_rates(std::string_view body, const InstrumentTable& instruments,
                            uint8_t venue, std::vector<FeeRow>& out);

// ---- trade replay ----

// One of the account's trades. Amounts in 1e-8 units: size in contracts (a sell negative),
// fee as the venue signs it (a rebate negative; 0 when absent or unreadable).
struct GateTradeRow {
  uint32_t instrument = kNoInstrumentIndex;  // a contract the session does not trade
  std::string trade_id;
  std::string order_id;
  std::string text;  // the order's text, which carries our client order id
  int64_t size = 0;
  int64_t price = 0;
  int64_t fee = 0;
  bool maker = false;
  int64_t create_time_ms = 0;  // 0 when unreadable
};

// A page as ReplayScheduler::take_page takes it: keyed by trade id, no row id.
struct GateTradePage {
  struct Entry {
    int64_t time = 0;  // create_time_ms
    int64_t id = 0;
    std::string key;  // the trade id
    GateTradeRow row;
  };
  std::vector<Entry> rows;
  bool more = false;
  std::string cursor;  // the next page's offset; empty when the window ends here
};

inline constexpr int64_t kMyTradesPageLimit = 1000;

// One page of my_trades_timerange asked at offset into page (cleared first, its capacity
// kept), in reply order; a page of kMyTradesPageLimit rows or more is full and announces the
// next at offset + kMyTradesPageLimit. instrument is the index's entry of venue for the
// contract (ASCII case ignored). Any bad entry fails the page, which is then left empty:
// "my_trades: invalid JSON", "my_trades: <label> <message>", "my_trades: not an array",
// "my_trades: entry without contract", "my_trades: entry without id/order_id", "my_trades: bad
// size", "my_trades: bad price". The fill id is "trade_id", else "id". An id, size or price
// is a string or a number; a number whose text does not fit the fixed buffers of row_values,
// or an integer from 2^63 on, does not read. "create_time" is seconds: an integer x 1000,
// another number rounded to the ms (half away from zero), a string by its leading number; 0
// when it does not read.
std::string parse_my_trades(std::string_view body, const InstrumentIndex* index, uint8_t venue,
                            int64_t offset, GateTradePage& page);

}  // namespace quovix::venues::gate
