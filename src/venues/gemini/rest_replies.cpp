/*
 * Turns REST reply bodies into typed values and verdicts. The json_* helpers read one field in the
 * forms the venue uses, a number or a string, and report failure instead of a default. The read_*
 * functions build a result locally and hand it over once the whole body has passed, while the
 * judge_* functions weigh transport error, HTTP status and body together, in that order. Nothing
 * here sends or logs: errors and log lines go back to the caller as text.
 */
#include "venues/gemini/rest_replies.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "quovix/core/decimal.hpp"
#include "quovix/core/text.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "venues/gemini/account_pages.hpp"
#include "venues/gemini/errors.hpp"

namespace quovix::venues::gemini {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

constexpr std::size_t kRrBodyQuote = 200;  // bytes of a failed body quoted in a message

bool rr_member(const dom::object& obj, std::string_view key, dom::element& out) noexcept {
  return obj.at_key(key).get(out) == SUCCESS;
}

// Only a JSON true counts; a missing key, null or the string "true" gives false.
bool rr_is_true(const dom::object& obj, std::string_view key) noexcept {
  dom::element v;
  bool b = false;
  return rr_member(obj, key, v) && v.get_bool().get(b) == SUCCESS && b;
}

bool rr_string_is(const dom::object& obj, std::string_view key, std::string_view want) noexcept {
  dom::element v;
  std::string_view s;
  return rr_member(obj, key, v) && v.get_string().get(s) == SUCCESS && s == want;
}

bool rr_2xx(int32_t status) noexcept { return status >= 200 && status <= 299; }

// Fills a fixed, zero-padded text field of the instrument record; the caller checked the
// length.
template <std::size_t N>
void rr_set_text(char (&field)[N], uint8_t& len, std::string_view text) noexcept {
  std::size_t n = text.size() < N ? text.size() : N;
  // The loop runs over the whole field so that no byte of a longer earlier name survives: "USD"
  // over "USDT" leaves no trailing T.
  for (std::size_t i = 0; i < N; ++i) field[i] = i < n ? text[i] : '\0';
  len = static_cast<uint8_t>(n);
}

// The root as an object whose "result" is "ok"; false for anything else.
bool rr_ok_object(dom::parser& parser, std::string_view body, dom::object& out) {
  dom::element root;
  // The object points into the parser's document, so the caller's parser has to outlive it.
  if (!parse_json(parser, body, root).empty()) return false;
  return root.get_object().get(out) == SUCCESS && rr_string_is(out, "result", "ok");
}

}  // namespace

bool json_int(const dom::object& obj, std::string_view key, int64_t& out) noexcept {
  dom::element v;
  if (!rr_member(obj, key, v)) return false;
  int64_t n = 0;
  // A fraction, or a number above the int64 range, fails here and is no string either, so the
  // field reads as unreadable and out keeps its value.
  if (v.get_int64().get(n) == SUCCESS) {
    out = n;
    return true;
  }
  std::string_view s;
  if (v.get_string().get(s) != SUCCESS) return false;
  const DecimalResult r = parse_int(s);
  if (!r) return false;
  out = r.value();
  return true;
}

// Strict reader for money: a string goes through Price::parse, a number through json_decimal, and
// out changes only on success. Use json_amount_field where the venue may write more than eight
// decimals.
bool json_money(const dom::object& obj, std::string_view key, int64_t& out) noexcept {
  dom::element v;
  if (!rr_member(obj, key, v)) return false;
  std::string_view s;
  if (v.get_string().get(s) == SUCCESS) {
    // An empty string is an unreadable amount, not a zero.
    if (s.empty()) return false;
    const ParsedValue p = Price::parse(s);
    if (!p.ok) return false;
    out = p.value;
    return true;
  }
  // Numbers are read the one way every decimal field reads them.
  return v.is_number() && json_decimal(obj, key, out);
}

// Like json_money, but a string with more than eight decimals is rounded instead of refused:
// "0.1234567891" becomes 12345679 in 1e-8 units. Numbers take the same path as in json_money and
// get no such rounding here.
bool json_amount_field(const dom::object& obj, std::string_view key, int64_t& out) noexcept {
  dom::element v;
  if (!rr_member(obj, key, v)) return false;
  std::string_view s;
  if (v.get_string().get(s) == SUCCESS) {
    const DecimalResult r = parse_decimal_rounded(s);
    if (!r) return false;
    out = r.value();
    return true;
  }
  return v.is_number() && json_decimal(obj, key, out);
}

// The parser belongs to the caller because the array only points into its document: it must stay
// alive, and parse nothing else, while the array is in use. The name prefixes each error, as in
// "mytrades: not an array".
std::string read_array_reply(std::string_view body, std::string_view name, dom::parser& parser,
                             dom::array& out) {
  dom::element root;
  std::string error = parse_json(parser, body, root);
  if (!error.empty()) return std::string(name) + ": " + error;
  if (root.get_array().get(out) != SUCCESS) return std::string(name) + ": not an array";
  return {};
}

std::string read_symbol_details(std::string_view body, SymbolDetails& out) {
  constexpr std::string_view kWhat = "symbol details: ";
  dom::parser parser;
  dom::element root;
  std::string error = parse_json(parser, body, root);
  if (!error.empty()) return std::string(kWhat) + error;
  // Checked before the fields, so that a venue error is reported in its own words and not as a
  // missing symbol.
  error = error_text(root);
  if (!error.empty()) return std::string(kWhat) + error;
  dom::object o;
  if (root.get_object().get(o) != SUCCESS) return std::string(kWhat) + "not an object";
  SymbolDetails d;
  d.symbol = json_text(o, "symbol");
  if (d.symbol.empty()) return std::string(kWhat) + "no symbol";
  d.base_currency = json_text(o, "base_currency");
  d.quote_currency = json_text(o, "quote_currency");
  d.contract_price_currency = json_text(o, "contract_price_currency");
  d.product_type = json_text(o, "product_type");
  d.contract_type = json_text(o, "contract_type");
  d.status = json_text(o, "status");
  if (!json_decimal(o, "quote_increment", d.quote_increment)) {
    return std::string(kWhat) + "bad quote_increment";
  }
  if (!json_decimal(o, "tick_size", d.tick_size)) return std::string(kWhat) + "bad tick_size";
  int64_t min_size = 0;
  // An absent or unreadable minimum is no error: the quantity step stands in, the smallest size
  // that can be stepped to.
  d.min_order_size = json_decimal(o, "min_order_size", min_size) ? min_size : d.tick_size;
  out = std::move(d);
  return {};
}

// Works in two stages. First come the checks that can refuse the details, each returning with
// r.error set and the record untouched; then a copy is changed, with a log line for each notable
// difference, and written back at the end. A venue status other than open is not an error: the
// record is still updated, only disabled.
DetailsApplied apply_symbol_details(std::string_view name, std::string_view symbol,
                                    const SymbolDetails& d, Instrument& record) {
  DetailsApplied r;
  const std::string head = std::string(name) + ": " + std::string(symbol);
  const bool perpetual = d.product_type == "swap";
  if (perpetual) {
    if (d.contract_type != "linear") {
      r.error = head + " is a " + (d.contract_type.empty() ? "?" : d.contract_type) +
                " perpetual; only linear perpetuals are supported";
      return r;
    }
  } else if (d.product_type != "spot") {
    r.error = head + " has product_type " + d.product_type;
    return r;
  }
  if (d.quote_increment <= 0 || d.tick_size <= 0) {
    r.error = head + " has an invalid quote_increment or tick_size";
    return r;
  }
  // Checked before anything changes: a failed load leaves the configured record whole.
  if (d.quote_currency.size() > sizeof record.quote ||
      d.base_currency.size() > sizeof record.base) {
    r.error = head + " currency names too long";
    return r;
  }

  Instrument next = record;
  // The venue's names cross over here: quote_increment is the price step and goes to tick,
  // tick_size is the quantity step and goes to lot. Swapping them would put prices and sizes on
  // each other's grid. A quote_increment of 0.01 is a tick of 1000000 in 1e-8 units.
  if (d.quote_increment != next.tick || d.tick_size != next.lot) {
    r.lines.push_back({LogLevel::WARN, head + " tick/lot from symbols/details override config (" +
                                           decimal8_text(next.tick) + " / " +
                                           decimal8_text(next.lot) + " -> " +
                                           decimal8_text(d.quote_increment) + " / " +
                                           decimal8_text(d.tick_size) + ")"});
  }
  next.tick = d.quote_increment;
  next.lot = d.tick_size;
  // A zero or negative minimum falls back to the quantity step as well.
  next.min_qty = d.min_order_size > 0 ? d.min_order_size : d.tick_size;
  // Only spot and linear perpetuals get this far, so an inverse flag from the configuration cannot
  // stand.
  next.flags = static_cast<uint8_t>(next.flags & ~(kInstrumentInverse | kInstrumentVenueRules));

  const AssetClass wanted = perpetual ? AssetClass::Perpetual : AssetClass::Spot;
  if (next.asset_class != wanted) {
    r.lines.push_back({LogLevel::WARN, head + " is " + (perpetual ? "a perpetual" : "spot") +
                                           "; asset_class set accordingly"});
    next.asset_class = wanted;
  }

  // No warning when the configuration names no quote or differs only in letter case; the venue's
  // spelling is stored either way.
  if (next.quote_len > 0 && !iequals(next.quote_view(), d.quote_currency)) {
    r.lines.push_back(
        {LogLevel::WARN, head + " is quoted in " + d.quote_currency + ", not the configured " +
                             std::string(next.quote_view()) + "; using " + d.quote_currency});
  }
  rr_set_text(next.quote, next.quote_len, d.quote_currency);
  rr_set_text(next.base, next.base_len, d.base_currency);

  if (perpetual && !d.contract_price_currency.empty() &&
      !iequals(d.contract_price_currency, d.quote_currency)) {
    r.lines.push_back({LogLevel::INFO, head + " collateral (contract_price_currency) is " +
                                           d.contract_price_currency + "; PnL is booked in " +
                                           d.quote_currency});
  }

  // These two states only warn and leave the enabled flag as it was. Any other text but "open", an
  // empty one included, clears it. The flag is never set here, so an instrument the configuration
  // disabled stays disabled.
  if (d.status == "post_only" || d.status == "limit_only") {
    r.lines.push_back({LogLevel::WARN, head + " status is " + d.status});
  } else if (d.status != "open") {
    r.lines.push_back({LogLevel::ERROR, head + " status is " + d.status + " (not open): disabled"});
    next.flags = static_cast<uint8_t>(next.flags & ~kInstrumentEnabled);
  }
  record = next;
  return r;
}

std::string blocking_error_text(int32_t status, std::string_view transport_error,
                                std::string_view body) {
  // A transport error wins over status and body, as there may be no reply to quote. Otherwise the
  // text reads like "HTTP 503 " and the start of the body.
  if (!transport_error.empty()) return std::string(transport_error);
  return "HTTP " + std::to_string(status) + " " + std::string(body.substr(0, kRrBodyQuote));
}

// The verdict has three outcomes: accepted, refused, or neither with only the error set. The last
// covers transport failures, a failed status without an error object, and venue errors whose class
// is neither HardStop nor Fatal, so callers must not read "not accepted" as "refused".
KeyCheckVerdict judge_key_check(std::string_view name, std::string_view what, int32_t status,
                                std::string_view transport_error, std::string_view body) {
  KeyCheckVerdict v;
  const bool responded = transport_error.empty();
  ErrorBody e;
  const bool error_reply = responded && parse_error_body(body, e);
  // A 2xx that still carries an error object is no acceptance.
  if (responded && rr_2xx(status) && !error_reply) {
    v.accepted = true;
    return v;
  }
  if (error_reply) {
    // Tested ahead of the general classes so that the message can say which kind of account the
    // key needs.
    if (e.reason == "AccountNotOfTypeRequired") {
      v.refused = true;
      v.error = std::string(name) + ": the API key's account is not a derivatives account (" +
                e.reason + ": " + e.message +
                "); perpetuals trade in a derivatives account, with a key scoped to it";
      return v;
    }
    const ErrorClass c = packed_class(classify_reason(e.reason));
    v.refused = c == ErrorClass::HardStop || c == ErrorClass::Fatal;
    v.error =
        std::string(name) + ": " + std::string(what) + " refused: " + e.reason + " " + e.message;
    return v;
  }
  v.error = std::string(name) + ": " + std::string(what) +
            " failed: " + blocking_error_text(status, transport_error, body);
  return v;
}

// Reads the cancelled count and the rejects of a cancel reply whose "result" is "ok". Missing
// "details" or lists are no error and give a count of 0 and no rejects. On an error, count and
// rejects keep their old values.
std::string read_cancel_reply(std::string_view body, uint64_t& count,
                              std::vector<std::string>& rejects) {
  dom::parser parser;
  dom::element root;
  std::string error = parse_json(parser, body, root);
  if (!error.empty()) return "cancel: " + error;
  dom::object o;
  if (root.get_object().get(o) != SUCCESS || !rr_string_is(o, "result", "ok")) {
    return "cancel: result not ok";
  }
  uint64_t cancelled = 0;
  std::vector<std::string> texts;
  dom::element details_e;
  dom::object details;
  if (rr_member(o, "details", details_e) && details_e.get_object().get(details) == SUCCESS) {
    dom::element list_e;
    dom::array list;
    if (rr_member(details, "cancelledOrders", list_e) && list_e.get_array().get(list) == SUCCESS) {
      cancelled = list.size();
    }
    if (rr_member(details, "cancelRejects", list_e) && list_e.get_array().get(list) == SUCCESS) {
      for (const dom::element item : list) {
        std::string_view s;
        int64_t i = 0;
        uint64_t u = 0;
        if (item.get_string().get(s) == SUCCESS) {
          texts.emplace_back(s);
        } else if (item.get_int64().get(i) == SUCCESS) {
          texts.push_back(std::to_string(i));
        } else if (item.get_uint64().get(u) == SUCCESS) {
          texts.push_back(std::to_string(u));
        }
      }
    }
  }
  count = cancelled;
  rejects = std::move(texts);
  return {};
}

SessionCancelOutcome judge_session_cancel(int32_t status, std::string_view transport_error,
                                          std::string_view body) {
  SessionCancelOutcome out;
  if (!transport_error.empty() || !rr_2xx(status)) {
    out.detail = blocking_error_text(status, transport_error, body);
    return out;
  }
  std::vector<std::string> rejects;
  // The count is filled even when rejects follow, so out.cancelled can be above 0 while ok is
  // false.
  std::string error = read_cancel_reply(body, out.cancelled, rejects);
  if (!error.empty()) {
    out.detail = std::move(error);
  } else if (!rejects.empty()) {
    // One reject is enough to fail the outcome; the detail carries the first of them.
    out.detail = std::move(rejects.front());
  } else {
    out.ok = true;
  }
  return out;
}

// A 2xx alone does not prove a cancel: "is_cancelled" must be true in the body. Without it the
// outcome carries a text, and report_failure tells a failed call (true) from a 2xx that did not
// confirm the cancel (false). The HTTP status picks the reason only when the body holds no error
// object.
OrderCancelOutcome judge_order_cancel(int32_t status, bool transport_error, std::string_view body) {
  OrderCancelOutcome out;
  const bool http_ok = !transport_error && rr_2xx(status);
  if (http_ok) {
    // Parsed rather than searched: an error message may quote the very text.
    dom::parser parser;
    dom::element root;
    dom::object o;
    const bool object =
        parse_json(parser, body, root).empty() && root.get_object().get(o) == SUCCESS;
    if (object && rr_is_true(o, "is_cancelled")) {
      out.cancelled = true;
      OrderRow row;
      // An unreadable row does not undo the cancel; executed then keeps its default.
      if (read_order_entry(o, row).empty()) out.executed = row.executed_amount.raw;
      return out;
    }
    // Set for a 2xx only: the body was no JSON object, so it says nothing about the order.
    out.unreadable = !object;
  }
  out.report_failure = !http_ok;
  ErrorBody e;
  if (parse_error_body(body, e)) {
    out.text = e.reason.empty() ? std::string("cancel failed") : e.reason;
    // The venue's reason is classified only for a failed call; after a 2xx just the text is passed
    // on.
    if (!http_ok) {
      const uint32_t packed = classify_reason(e.reason);
      if (packed_recognised(packed)) {
        out.reason = packed_reason(packed);
        out.cls = packed_class(packed);
      } else {
        out.cls = ErrorClass::Unknown;
      }
    }
    return out;
  }
  out.text = "cancel failed";
  out.reason = status == 406   ? RejectReason::InsufficientBalance
               : status == 429 ? RejectReason::VenueRateLimit
                               : RejectReason::VenueReject;
  // Only 429 sets a class here; for other statuses cls keeps its default.
  if (status == 429) out.cls = ErrorClass::RateLimited;
  return out;
}

bool heartbeat_accepted(int32_t status, bool transport_error, std::string_view body) {
  if (transport_error || !rr_2xx(status)) return false;
  dom::parser parser;
  dom::object o;
  // A 2xx is not enough: the body must also be an object with "result" equal to "ok".
  return rr_ok_object(parser, body, o);
}

}  // namespace quovix::venues::gemini
