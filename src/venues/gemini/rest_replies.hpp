#pragma once
// The Gemini REST reply bodies of start-up and of the cancels: the symbol details of one
// instrument and what they change in its record, the judgement of the key check, the
// REST cancel reply, the bulk-cancel reply of cancel/session and the heartbeat reply, and
// the field readers the account and replay pages share (account_pages.hpp,
// replay_pages.hpp). Bodies are parsed whole with the document parser (parse_json).
//
// Every reader is all or nothing: on a failure it returns the text ("<reply>: <what>")
// and leaves its outputs as they were. Nothing here throws, logs or keeps state; the
// venue's handlers log the texts these return. Start-up, reconcile and cancel paths:
// these allocate.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/instrument.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/log/log_level.hpp"
#include "venues/gemini/errors.hpp"

namespace simdjson::dom {
class array;
class object;
class parser;
}  // namespace simdjson::dom

namespace quovix::venues::gemini {

// ---- field readers ----

// A JSON integer (signed, or unsigned within int64), or a string read by parse_int.
bool json_int(const simdjson::dom::object& obj, std::string_view key, int64_t& out) noexcept;
// 1e-8 units: a non-empty string through Price::parse (at most 8 fractional digits), a
// number times 1e8 rounded half away from zero, strictly inside the int64 range.
bool json_money(const simdjson::dom::object& obj, std::string_view key, int64_t& out) noexcept;
// As json_money, but a string with more than 8 fractional digits rounds half away from
// zero at the eighth.
bool json_amount_field(const simdjson::dom::object& obj, std::string_view key,
                       int64_t& out) noexcept;

// Parses body; empty when its root is an array (then in out, valid until the parser's
// next parse), else "<name>: invalid JSON" or "<name>: not an array".
std::string read_array_reply(std::string_view body, std::string_view name,
                             simdjson::dom::parser& parser, simdjson::dom::array& out);

// ---- symbol details ----

// GET /v1/symbols/details/<symbol>. Amounts in 1e-8 units.
struct SymbolDetails {
  std::string symbol;
  std::string base_currency;
  std::string quote_currency;
  std::string contract_price_currency;
  std::string product_type;
  std::string contract_type;
  std::string status;
  int64_t quote_increment = 0;  // the price tick
  int64_t tick_size = 0;        // the quantity step
  int64_t min_order_size = 0;   // tick_size when unreadable
};

// "symbol details: invalid JSON", "symbol details: <reason>: <message>" (an error reply),
// "symbol details: not an object", "symbol details: no symbol", "symbol details: bad
// quote_increment", "symbol details: bad tick_size".
std::string read_symbol_details(std::string_view body, SymbolDetails& out);

// One line for the venue's log, its text complete (the venue name included).
struct LogLine {
  LogLevel level = LogLevel::INFO;
  std::string text;
};

struct DetailsApplied {
  std::string error;  // non-empty: the start-up fails with it; the record is unchanged
  std::vector<LogLine> lines;
};

// The decision of the reference load for one record from its venue's details: the
// product check, the tick, lot and minimum quantity, the asset class, the currencies, the
// enabled bit. name is the venue's name, symbol the lowered symbol the details were asked
// for. The record changes only when error is empty.
DetailsApplied apply_symbol_details(std::string_view name, std::string_view symbol,
                                    const SymbolDetails& details, Instrument& record);

// ---- key check ----

struct KeyCheckVerdict {
  bool accepted = false;
  bool refused = false;  // what the start-up refusal latch becomes
  std::string error;     // empty when accepted
};

// One signed check reply judged under what (the API key, positions). transport_error is
// the blocking reply's error text (empty when a response arrived). Refused (latched) for
// a class-6 or -7 reason and for an account without derivatives; an outage or another
// reason is not.
KeyCheckVerdict judge_key_check(std::string_view name, std::string_view what, int32_t status,
                                std::string_view transport_error, std::string_view body);

// "HTTP <status> <first 200 bytes of the body>", or the transport error when there is one.
std::string blocking_error_text(int32_t status, std::string_view transport_error,
                                std::string_view body);

// ---- cancels ----

// A bulk-cancel reply (cancel/session, the kill switch): {"result":"ok","details":
// {"cancelledOrders":[..],"cancelRejects":[..]}}. The count is the cancelled orders'
// number; rejects take each string reject as it stands and each integer one in decimal.
// "cancel: invalid JSON", "cancel: result not ok".
std::string read_cancel_reply(std::string_view body, uint64_t& count,
                              std::vector<std::string>& rejects);

struct SessionCancelOutcome {
  bool ok = false;
  uint64_t cancelled = 0;
  std::string detail;  // failed: the error text or the first rejected cancel
};

// Judges a cancel/session reply: transport_error empty and a 2xx status, then the reply
// read and no rejected cancel.
SessionCancelOutcome judge_session_cancel(int32_t status, std::string_view transport_error,
                                          std::string_view body);

struct OrderCancelOutcome {
  bool cancelled = false;
  int64_t executed = 0;  // cancelled: the order's executed amount (0 when unreadable)
  RejectReason reason = RejectReason::VenueReject;  // refused
  // Refused: as the order socket classes the venue's reason; Unknown for a reason the
  // venue's list does not hold, which leaves the cancel's fate open.
  ErrorClass cls = ErrorClass::Reject;
  std::string text;  // refused: the venue reason or "cancel failed"
  bool report_failure = false;  // a transport error or a non-2xx status for the error policy
  bool unreadable = false;      // a 2xx reply whose body is no JSON object
};

// The reply of one order/cancel. Cancelled only for a 2xx reply whose object has
// "is_cancelled" true.
OrderCancelOutcome judge_order_cancel(int32_t status, bool transport_error,
                                      std::string_view body);

// A heartbeat is accepted when it came back 2xx with {"result":"ok"}.
bool heartbeat_accepted(int32_t status, bool transport_error, std::string_view body);

}  // namespace quovix::venues::gemini
