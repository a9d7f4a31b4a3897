/*
 * Turns simdjson's error codes into plain bools and texts, and refusals into a FailureVerdict. A
 * body goes through parse_reply into the caller's parser; the rh_ member readers then look into
 * the document, and the string views they hand out point into that parser, so they must be copied
 * or converted while it lives. Amounts pass from json_amount_field through rh_amount_text to
 * Price::parse. Refusals take one of two paths: status and text through classify_reply_error, or a
 * reason name through kFailureNames. Calls share nothing but constants.
 */
#include "venues/coinbase/reply_helpers.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/core/text.hpp"

namespace quovix::venues::coinbase {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// simdjson may read past the end of the text it is given, so parse_reply must own readable bytes
// there; this is how many it adds.
constexpr std::size_t kReplyPadding = 64;
constexpr std::size_t kAmountDigits = 8;

// False covers both an element that is not an object and an object without the key, so callers
// need no type check of their own.
bool rh_member(const dom::element& element, const char* key, dom::element& out) noexcept {
  dom::object object;
  return element.get_object().get(object) == SUCCESS && object.at_key(key).get(out) == SUCCESS;
}

// No conversion is made: a number or null under key gives false. The view stays valid only as long
// as the parser's document.
bool rh_string_member(const dom::element& element, const char* key,
                      std::string_view& out) noexcept {
  dom::element value;
  return rh_member(element, key, value) && value.get_string().get(out) == SUCCESS;
}

// The amount rule: digits past the eighth fractional one are dropped, never rounded, so an
// account never reads more than it holds.
bool rh_amount_text(std::string_view text, int64_t& out) noexcept {
  if (text.empty()) return false;
  const std::size_t point = text.find('.');
  // Nine or more digits after the point need the cut: "1.234567891" has its point at 1 and 9
  // digits behind it, so cut is 10 and "1.23456789" is parsed. Shorter fractions, and texts
  // without a point, go to Price::parse unchanged.
  if (point != std::string_view::npos && text.size() - point - 1 > kAmountDigits) {
    const std::size_t cut = point + 1 + kAmountDigits;
    // Price::parse does not see the dropped tail, so it is checked here; without this
    // "1.12345678x" would pass as a valid amount.
    for (std::size_t i = cut; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    text = text.substr(0, cut);
  }
  const ParsedValue parsed = Price::parse(text);
  if (!parsed.ok) return false;
  out = parsed.value;
  return true;
}

// Returns 0 to 15, or -1 for a character that is no hex digit; 'b' and 'B' both give 11. Callers
// must test for -1 before using the value as bits.
int rh_hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = ascii_lower(c);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// Only the text's side is lowered in the comparison, so kWords must stay in lower case. The space
// has to match too: "Rate Limit exceeded" is a hit, "rate_limit" is not.
bool rh_mentions_rate_limit(std::string_view text) noexcept {
  constexpr std::string_view kWords = "rate limit";
  const auto hit = std::search(text.begin(), text.end(), kWords.begin(), kWords.end(),
                               [](char a, char b) { return ascii_lower(a) == b; });
  return hit != text.end();
}

// The defaults suit a refusal that is recognised and needs no further action; an unknown outcome
// has to pass known = 0 explicitly.
constexpr FailureVerdict rh_class(RejectReason reason, RestPolicy policy = RestPolicy::None,
                                  uint8_t known = 1) noexcept {
  return FailureVerdict{reason, policy, known};
}

struct FailureName {
  std::string_view name;
  FailureVerdict code;
};

// Searched from the top with exact comparison, so each spelling needs its own row. The PREVIEW_
// prefix cannot simply be stripped, as the verdicts may differ: INVALID_PRODUCT_ID gives
// InstrumentDisabled with Precision, PREVIEW_INVALID_PRODUCT_ID a plain VenueReject. A name left
// out is treated as unknown, not as a refusal.
constexpr FailureName kFailureNames[] = {
    {"INSUFFICIENT_FUND", rh_class(RejectReason::InsufficientBalance)},
    {"INSUFFICIENT_FUNDS", rh_class(RejectReason::InsufficientBalance)},
    {"PREVIEW_INSUFFICIENT_FUND", rh_class(RejectReason::InsufficientBalance)},
    {"INVALID_LEDGER_BALANCE", rh_class(RejectReason::InsufficientBalance)},
    {"INVALID_LIMIT_PRICE_POST_ONLY", rh_class(RejectReason::PostOnlyWouldCross)},
    {"PREVIEW_INVALID_LIMIT_PRICE_POST_ONLY", rh_class(RejectReason::PostOnlyWouldCross)},
    {"INVALID_PRICE_PRECISION", rh_class(RejectReason::InvalidTick, RestPolicy::Precision)},
    {"PREVIEW_INVALID_PRICE_PRECISION", rh_class(RejectReason::InvalidTick, RestPolicy::Precision)},
    {"INVALID_SIZE_PRECISION", rh_class(RejectReason::InvalidLot, RestPolicy::Precision)},
    {"PREVIEW_INVALID_SIZE_PRECISION", rh_class(RejectReason::InvalidLot, RestPolicy::Precision)},
    {"PREVIEW_INVALID_BASE_SIZE_TOO_SMALL", rh_class(RejectReason::InvalidLot, RestPolicy::Precision)},
    {"PREVIEW_INVALID_BASE_SIZE_TOO_LARGE", rh_class(RejectReason::InvalidLot, RestPolicy::Precision)},
    {"PREVIEW_INVALID_QUOTE_SIZE_TOO_SMALL", rh_class(RejectReason::BelowMinNotional)},
    {"DUPLICATE_CLIENT_ORDER_ID", rh_class(RejectReason::DuplicateId)},
    {"ORDER_ENTRY_DISABLED", rh_class(RejectReason::InstrumentDisabled, RestPolicy::Precision)},
    {"UNTRADABLE_PRODUCT", rh_class(RejectReason::InstrumentDisabled, RestPolicy::Precision)},
    {"INVALID_PRODUCT_ID", rh_class(RejectReason::InstrumentDisabled, RestPolicy::Precision)},
    {"TRADING_DISABLED", rh_class(RejectReason::InstrumentDisabled, RestPolicy::Precision)},
    {"PRODUCT_TRADING_HALTED", rh_class(RejectReason::InstrumentDisabled, RestPolicy::Precision)},
    {"INELIGIBLE_PAIR", rh_class(RejectReason::InstrumentDisabled, RestPolicy::Precision)},
    {"GEOFENCING_RESTRICTION", rh_class(RejectReason::VenueReject, RestPolicy::Fatal)},
    {"PREVIEW_GEOFENCING_RESTRICTION", rh_class(RejectReason::VenueReject, RestPolicy::Fatal)},
    {"RFQ_RATE_LIMITED", rh_class(RejectReason::VenueRateLimit, RestPolicy::RateLimited)},
    {"UNKNOWN_FAILURE_REASON", rh_class(RejectReason::VenueReject, RestPolicy::None, 0)},
    // The other documented refusals of a new order (failure_reason, preview_failure_reason)
    // and of a cancel: the request refused as it stands.
    {"UNSUPPORTED_ORDER_CONFIGURATION", rh_class(RejectReason::VenueReject)},
    {"INVALID_SIDE", rh_class(RejectReason::VenueReject)},
    {"INVALID_LIMIT_PRICE", rh_class(RejectReason::VenueReject)},
    {"INVALID_NO_LIQUIDITY", rh_class(RejectReason::VenueReject)},
    {"INVALID_REQUEST", rh_class(RejectReason::VenueReject)},
    {"COMMANDER_REJECTED_NEW_ORDER", rh_class(RejectReason::VenueReject)},
    {"IN_LIQUIDATION", rh_class(RejectReason::VenueReject)},
    {"INVALID_MARGIN_TYPE", rh_class(RejectReason::VenueReject)},
    {"INVALID_LEVERAGE", rh_class(RejectReason::VenueReject)},
    {"INVALID_FCM_TRADING_SESSION", rh_class(RejectReason::VenueReject)},
    {"QUOTE_SIZE_NOT_ALLOWED_FOR_BRACKET", rh_class(RejectReason::VenueReject)},
    {"INVALID_BRACKET_PRICES", rh_class(RejectReason::VenueReject)},
    {"MISSING_MARKET_TRADE_DATA", rh_class(RejectReason::VenueReject)},
    {"INVALID_BRACKET_LIMIT_PRICE", rh_class(RejectReason::VenueReject)},
    {"INVALID_BRACKET_STOP_TRIGGER_PRICE", rh_class(RejectReason::VenueReject)},
    {"BRACKET_LIMIT_PRICE_OUT_OF_BOUNDS", rh_class(RejectReason::VenueReject)},
    {"STOP_TRIGGER_PRICE_OUT_OF_BOUNDS", rh_class(RejectReason::VenueReject)},
    {"BRACKET_ORDER_NOT_SUPPORTED", rh_class(RejectReason::VenueReject)},
    {"FOK_DISABLED", rh_class(RejectReason::VenueReject)},
    {"FOK_ONLY_ALLOWED_ON_LIMIT_ORDERS", rh_class(RejectReason::VenueReject)},
    {"POST_ONLY_NOT_ALLOWED_WITH_FOK", rh_class(RejectReason::VenueReject)},
    {"UBO_HIGH_LEVERAGE_QUANTITY_BREACHED", rh_class(RejectReason::VenueReject)},
    {"END_TIME_TOO_FAR_IN_FUTURE", rh_class(RejectReason::VenueReject)},
    {"LIMIT_PRICE_TOO_FAR_FROM_MARKET", rh_class(RejectReason::VenueReject)},
    {"OPEN_BRACKET_ORDERS", rh_class(RejectReason::VenueReject)},
    {"FUTURES_AFTER_HOUR_INVALID_ORDER_TYPE", rh_class(RejectReason::VenueReject)},
    {"FUTURES_AFTER_HOUR_INVALID_TIME_IN_FORCE", rh_class(RejectReason::VenueReject)},
    {"INVALID_ATTACHED_TAKE_PROFIT_PRICE", rh_class(RejectReason::VenueReject)},
    {"INVALID_ATTACHED_STOP_LOSS_PRICE", rh_class(RejectReason::VenueReject)},
    {"INVALID_ATTACHED_TAKE_PROFIT_PRICE_PRECISION", rh_class(RejectReason::VenueReject)},
    {"INVALID_ATTACHED_STOP_LOSS_PRICE_PRECISION", rh_class(RejectReason::VenueReject)},
    {"INVALID_ATTACHED_TAKE_PROFIT_PRICE_OUT_OF_BOUNDS", rh_class(RejectReason::VenueReject)},
    {"INVALID_ATTACHED_STOP_LOSS_PRICE_OUT_OF_BOUNDS", rh_class(RejectReason::VenueReject)},
    {"PREVIEW_MISSING_COMMISSION_RATE", rh_class(RejectReason::VenueReject)},
    {"PREVIEW_INVALID_SIDE", rh_class(RejectReason::VenueReject)},
    {"PREVIEW_INVALID_ORDER_CONFIG", rh_class(RejectReason::VenueReject)},
    {"PREVIEW_INVALID_PRODUCT_ID", rh_class(RejectReason::VenueReject)},
    {"PREVIEW_MISSING_PRODUCT_PRICE_BOOK", rh_class(RejectReason::VenueReject)},
    {"PREVIEW_INVALID_LEDGER_BALANCE", rh_class(RejectReason::VenueReject)},
    {"PREVIEW_INSUFFICIENT_LEDGER_BALANCE", rh_class(RejectReason::VenueReject)},
    {"PREVIEW_INVALID_LIMIT_PRICE", rh_class(RejectReason::VenueReject)},
    {"PREVIEW_INVALID_NO_LIQUIDITY", rh_class(RejectReason::VenueReject)},
    {"PREVIEW_INVALID_COMMISSION_CONFIGURATION", rh_class(RejectReason::VenueReject)},
    {"PREVIEW_INVALID_STOP_PRICE", rh_class(RejectReason::VenueReject)},
    {"PREVIEW_INVALID_QUOTE_SIZE_PRECISION", rh_class(RejectReason::VenueReject)},
    {"PREVIEW_INVALID_QUOTE_SIZE_TOO_LARGE", rh_class(RejectReason::VenueReject)},
    {"INVALID_CANCEL_REQUEST", rh_class(RejectReason::VenueReject)},
    {"COMMANDER_REJECTED_CANCEL_ORDER", rh_class(RejectReason::VenueReject)},
    {"DUPLICATE_CANCEL_REQUEST", rh_class(RejectReason::VenueReject)},
    {"INVALID_CANCEL_PRODUCT_ID", rh_class(RejectReason::VenueReject)},
    {"INVALID_CANCEL_FCM_TRADING_SESSION", rh_class(RejectReason::VenueReject)},
    {"NOT_ALLOWED_TO_CANCEL", rh_class(RejectReason::VenueReject)},
    {"ORDER_IS_BEING_REPLACED", rh_class(RejectReason::VenueReject)},
    // Gone, filled or not, at the venue: its executions and a round decide.
    {"UNKNOWN_CANCEL_ORDER", rh_class(RejectReason::VenueUnknownOrder, RestPolicy::Reconcile)},
    {"ORDER_IS_FULLY_FILLED", rh_class(RejectReason::VenueUnknownOrder, RestPolicy::Reconcile)},
    // "Unknown": the venue does not say the request was not carried out.
    {"UNKNOWN_CANCEL_FAILURE_REASON", rh_class(RejectReason::VenueReject, RestPolicy::None, 0)},
    {"UNKNOWN_PREVIEW_FAILURE_REASON", rh_class(RejectReason::VenueReject, RestPolicy::None, 0)},
};

}  // namespace

bool parse_reply(dom::parser& parser, std::string_view body, dom::element& root) noexcept {
  // The parser copies what it keeps into its document, so the padded copy lives only for
  // the parse; a failed allocation parses nothing, which fails like a bad body.
  static constexpr char kNothing[kReplyPadding] = {};
  // The nothrow form matters because this function is noexcept: a bad_alloc thrown here would end
  // the process.
  std::unique_ptr<char[]> copy(new (std::nothrow) char[body.size() + kReplyPadding]);
  if (!copy) return parser.parse(kNothing, 0, false).get(root) == SUCCESS;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(copy.get(), body.data(), body.size());
  // new char[] leaves the memory uninitialised, so the tail is cleared by hand: the body "{}" gets
  // 66 bytes, of which 2 to 65 are zeroed.
  std::memset(copy.get() + body.size(), 0, kReplyPadding);
  // The false tells simdjson not to make its own padded copy, which is correct only because this
  // buffer has the padding. The length passed leaves the padding out.
  return parser.parse(copy.get(), body.size(), false).get(root) == SUCCESS;
}

// With what "accounts", a message "denied" gives "accounts: denied", while an array or an object
// without a message gives "accounts: unexpected reply".
std::string reply_error_text(const dom::element& element, std::string_view what) {
  std::string text(what);
  std::string_view message;
  if (rh_string_member(element, "message", message)) {
    text += ": ";
    text += message;
  } else {
    text += ": unexpected reply";
  }
  return text;
}

// The parser is local, so the text is copied into a std::string before the document goes away with
// it.
std::string reply_message_text(std::string_view body) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root) || !root.is_object()) return {};
  std::string_view text;
  // An empty message does not end the search: {"message":"","error":"denied"} gives "denied".
  if (rh_string_member(root, "message", text) && !text.empty()) return std::string(text);
  if (rh_string_member(root, "error", text)) return std::string(text);
  return {};
}

bool json_amount_field(const dom::element& object, const char* key, int64_t& out) noexcept {
  if (key == nullptr) return false;
  dom::element amount;
  std::string_view text;
  // With key "available", {"available":{"value":"12.5"}} passes "12.5" on; a bare number in either
  // place is refused.
  if (!rh_member(object, key, amount) || !rh_string_member(amount, "value", text)) return false;
  return rh_amount_text(text, out);
}

uint64_t uuid_key(std::string_view id) noexcept {
  constexpr std::size_t kUuidChars = 36;
  // The length is tested first, which keeps the four dash lookups in range. The first three groups
  // are not checked for hex digits and do not enter the key.
  if (id.size() != kUuidChars || id[8] != '-' || id[13] != '-' || id[18] != '-' || id[23] != '-') {
    return 0;
  }
  // The last 16 digits: the fourth group (4) and the fifth (12).
  uint64_t key = 0;
  // Positions 19 to 35 are 17 characters, one of them a dash; the other 16 digits of 4 bits fill
  // the uint64_t exactly, so no shift loses a bit. An id ending in 0123-456789abcdef gives
  // 0x0123456789abcdef.
  for (std::size_t i = 19; i < kUuidChars; ++i) {
    // The dash is no hex digit, so without this skip every well-formed id would return 0 below.
    if (i == 23) continue;
    const int digit = rh_hex_digit(id[i]);
    if (digit < 0) return 0;
    key = (key << 4) | static_cast<uint64_t>(digit);
  }
  return key;
}

// The order of the tests decides: a 2xx is a success whatever its text says, and the rate limit
// test precedes the status classes, so a 403 that mentions a rate limit pauses the limiter instead
// of being Fatal.
FailureVerdict classify_reply_error(int32_t status, std::string_view error_text) noexcept {
  if (status >= 200 && status <= 299) return rh_class(RejectReason::None);
  if (status == 429 || rh_mentions_rate_limit(error_text)) {
    return rh_class(RejectReason::VenueRateLimit, RestPolicy::RateLimited);
  }
  if (status == 401 || status == 403) return rh_class(RejectReason::VenueReject, RestPolicy::Fatal);
  if (status == 404) return rh_class(RejectReason::VenueUnknownOrder);
  if (status >= 500) return rh_class(RejectReason::VenueReject, RestPolicy::Backoff);
  if (status == 400) return rh_class(RejectReason::VenueReject);
  // Reached by what no test above took, such as 0, a 3xx or a 409; known = 0 keeps the caller from
  // taking it as a proven refusal.
  return rh_class(RejectReason::VenueReject, RestPolicy::None, 0);
}

FailureVerdict map_failure_reason(std::string_view reason) noexcept {
  if (reason.empty()) return rh_class(RejectReason::VenueReject, RestPolicy::None, 0);
  for (const FailureName& entry : kFailureNames) {
    // Case counts: "invalid_side" does not match INVALID_SIDE and falls through to the unknown
    // verdict.
    if (entry.name == reason) return entry.code;
  }
  // Not the venue's own: no proof the request was refused.
  return rh_class(RejectReason::VenueReject, RestPolicy::None, 0);
}

}  // namespace quovix::venues::coinbase
