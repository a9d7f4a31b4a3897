/*
 * Turns REST reply bodies into plain structs, texts and times. Each public reader builds its own
 * parser, passes the body through rr_parse, checks the shape of the root and pulls members out
 * with the rr_ helpers, so no state is shared between calls. Numbers are first turned into text
 * and then into 1e-8 integers, which lets a quoted and a bare number take the same path. The order
 * and account readers fill a local and hand it over at the end, while the contract and position
 * readers write to the caller's object as they go.
 */
#include "venues/gate/rest_replies.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "quovix/core/decimal.hpp"
#include "venues/gate/envelope.hpp"

namespace quovix::venues::gate {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// A REST body may be larger than any frame, but not without bound.
constexpr std::size_t kRrMaxBodyBytes = std::size_t{16} << 20;

// The parser keeps its own padded copy of the body.
bool rr_parse(dom::parser& parser, std::string_view body, dom::element& root) {
  // Tested before parsing, so an oversized body is never copied. A body of exactly 16 MiB still
  // passes.
  if (body.size() > kRrMaxBodyBytes) return false;
  // The root refers to memory held by the parser, so the parser must outlive every element taken
  // from it.
  return parser.parse(body.data(), body.size(), true).get(root) == SUCCESS;
}

// The first member named key; false when absent (also for a root that is not an object).
bool rr_member(dom::object object, std::string_view key, dom::element& out) {
  for (const dom::key_value_pair field : object) {
    if (field.key == key) {
      out = field.value;
      return true;
    }
  }
  return false;
}

// Copies the text out, because the view dies with the parser. On failure out keeps its old value,
// which callers use to treat a member as optional.
bool rr_string(dom::object object, std::string_view key, std::string& out) {
  dom::element e;
  std::string_view s;
  if (!rr_member(object, key, e) || e.get_string().get(s) != SUCCESS) return false;
  out.assign(s);
  return true;
}

// An absent member, the number 1 and the string "true" all give false.
bool rr_true(dom::object object, std::string_view key) {
  dom::element e;
  bool b = false;
  return rr_member(object, key, e) && e.get_bool().get(b) == SUCCESS && b;
}

// Fixed notation, 8 decimals, then trailing zeros and a trailing point removed.
std::string rr_double_text(double d) {
  if (!std::isfinite(d)) return {};
  // The largest double has 309 digits before the point; with a sign, the point and 8 decimals that
  // still fits.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.8f", d);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  std::string_view s(buf, static_cast<std::size_t>(n));
  while (!s.empty() && s.back() == '0') s.remove_suffix(1);
  // The point stops the loop above, so zeros of the whole part survive: 100 prints as
  // "100.00000000", shrinks to "100." and ends as "100".
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

// Null, booleans, arrays and objects give an empty text, which callers can't tell from an absent
// member.
std::string rr_text(dom::element e) {
  switch (e.type()) {
    case dom::element_type::STRING:
      return std::string(std::string_view(e));
    case dom::element_type::INT64:
      return std::to_string(int64_t(e));
    case dom::element_type::UINT64:
      // Below 2^63 it would have been INT64: only the double form is left.
      return rr_double_text(static_cast<double>(uint64_t(e)));
    case dom::element_type::DOUBLE:
      return rr_double_text(double(e));
    default:
      return {};
  }
}

std::string rr_field_text(dom::object object, std::string_view key) {
  dom::element e;
  return rr_member(object, key, e) ? rr_text(e) : std::string{};
}

// Field text through parse (rounded or exact); out written only on success.
template <DecimalResult (*Parse)(std::string_view)>
bool rr_decimal(dom::object object, std::string_view key, int64_t& out) {
  // A bare number was already cut to 8 decimals by rr_double_text, so only a quoted one can bring
  // more digits to Parse.
  const std::string text = rr_field_text(object, key);
  if (text.empty()) return false;
  const DecimalResult r = Parse(text);
  if (!r) return false;
  out = r.value();
  return true;
}
// Amounts, sizes and the multiplier are read with rr_rounded; prices and the price step with
// rr_exact.
constexpr auto rr_rounded = rr_decimal<parse_decimal_rounded>;
constexpr auto rr_exact = rr_decimal<parse_decimal>;

// A leading "-" clears non_negative; the magnitude through the rounded reader.
bool rr_signed(dom::object object, std::string_view key, SignedAmount& out) {
  // Holds the characters that s views, so it must live until the parse is done. "-3" gives
  // magnitude 300000000 with non_negative false.
  const std::string text = rr_field_text(object, key);
  std::string_view s = text;
  if (s.empty()) return false;
  SignedAmount v;
  if (s.front() == '-') {
    v.non_negative = false;
    s.remove_prefix(1);
  }
  const DecimalResult r = parse_decimal_rounded(s);
  // The sign is the flag: a second one in the text is malformed.
  if (!r || r.value() < 0 || (!s.empty() && s.front() == '-')) return false;
  v.magnitude = r.value();
  out = v;
  return true;
}

// seconds x 1000 rounded to nearest; false past 64 bits.
bool rr_seconds_to_ms(double seconds, int64_t& ms) {
  const double v = std::round(seconds * 1000.0);
  // Written as a negated range so that NaN, which fails every comparison, is refused too. The
  // bounds lie just inside the 64-bit limits, which keeps the cast defined.
  if (!(v > -9.2e18 && v < 9.2e18)) return false;
  ms = static_cast<int64_t>(v);
  return true;
}

// Zero stands for every failure, so a caller can't tell an unreadable time from a true zero. Both
// 1.5 and "1.5" give 1500.
int64_t rr_create_time(dom::object object) {
  dom::element e;
  if (!rr_member(object, "create_time", e)) return 0;
  double seconds = 0.0;
  if (e.is_number()) {
    seconds = e.get_double().value_unsafe();
  } else if (e.is_string()) {
    const std::string_view s(e);
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
    // The whole string must be used up: "1.5s" gives 0. from_chars also accepts "inf" and "nan",
    // and rr_seconds_to_ms turns those away.
    if (ec != std::errc{} || p != s.data() + s.size()) return 0;
  } else {
    return 0;
  }
  int64_t ms = 0;
  return rr_seconds_to_ms(seconds, ms) ? ms : 0;
}

// A string label alone marks an error object. The message is cleared when it is missing or not a
// string, so no older text is left in it.
bool rr_error_object(dom::element root, std::string& label, std::string& message) {
  dom::object object;
  if (root.get_object().get(object) != SUCCESS) return false;
  if (!rr_string(object, "label", label)) return false;
  if (!rr_string(object, "message", message)) message.clear();
  return true;
}

// "<what>: <label> <message>" for an error object, else "<what>: <otherwise>".
std::string rr_refusal(dom::element root, std::string_view what, std::string_view otherwise) {
  // Called once the root has proved not to be an array: an error object then explains itself, and
  // any other shape gets the fallback wording.
  std::string label;
  std::string message;
  std::string s(what);
  s.append(": ");
  if (rr_error_object(root, label, message)) {
    s.append(label).append(1, ' ').append(message);
  } else {
    s.append(otherwise);
  }
  return s;
}

std::string rr_invalid(std::string_view what) { return std::string(what) + ": invalid JSON"; }

}  // namespace

bool parse_error_object(std::string_view body, std::string& label, std::string& message) {
  dom::parser parser;
  dom::element root;
  // Read into locals so that the caller's strings stay as they were when this returns false.
  std::string l;
  std::string m;
  if (!rr_parse(parser, body, root) || !rr_error_object(root, l, m)) return false;
  label = std::move(l);
  message = std::move(m);
  return true;
}

std::string parse_server_time(std::string_view body, int64_t& server_ms) {
  dom::parser parser;
  dom::element root;
  if (!rr_parse(parser, body, root)) return rr_invalid("time");
  dom::object object;
  if (root.get_object().get(object) == SUCCESS) {
    dom::element e;
    int64_t ms = 0;
    // A quoted, fractional or negative server_time is not an error here; control falls through to
    // "current".
    if (rr_member(object, "server_time", e) && e.get_int64().get(ms) == SUCCESS && ms >= 0) {
      server_ms = ms;
      return {};
    }
    double seconds = 0.0;
    // A "current" of 1.5 becomes 1500 ms. Zero is refused here, although server_time may be zero.
    if (rr_member(object, "current", e) && e.is_number() &&
        e.get_double().get(seconds) == SUCCESS && seconds > 0.0 &&
        rr_seconds_to_ms(seconds, ms)) {
      server_ms = ms;
      return {};
    }
  }
  return "time: missing current/server_time";
}

std::string parse_contract(std::string_view body, ContractInfo& out) {
  dom::parser parser;
  dom::element root;
  if (!rr_parse(parser, body, root)) return rr_invalid("contract");
  dom::object object;
  dom::element label;
  std::string l;
  std::string m;
  // Checked ahead of the name, or a venue refusal would be reported as an entry without a name.
  if (root.get_object().get(object) == SUCCESS && rr_member(object, "label", label) &&
      rr_error_object(root, l, m)) {
    return "contract: " + l + " " + m;
  }
  if (root.get_object().get(object) != SUCCESS || !rr_string(object, "name", out.name) ||
      out.name.empty()) {
    return "contracts: entry without name";
  }
  // Optional: when absent or not a string, the caller's value stays.
  rr_string(object, "type", out.type);
  rr_string(object, "status", out.status);
  int64_t multiplier = 0;
  // Goes through a local so that a refused value never reaches out.multiplier. A multiplier of
  // "0.0001" is stored as 10000.
  if (!rr_rounded(object, "quanto_multiplier", multiplier) || multiplier <= 0) {
    return "contracts: bad quanto_multiplier for " + out.name;
  }
  out.multiplier = multiplier;
  int64_t tick = 0;
  if (!rr_exact(object, "order_price_round", tick) || tick <= 0) {
    return "contracts: bad order_price_round for " + out.name;
  }
  out.tick = tick;
  // The results are ignored on purpose of being optional: a size limit that can't be read leaves
  // the field as the caller set it.
  rr_rounded(object, "order_size_min", out.min_size);
  rr_rounded(object, "order_size_max", out.max_size);
  out.funding_interval_s = read_int_member(object, "funding_interval");
  out.funding_next_apply_s = read_int_member(object, "funding_next_apply");
  out.maker_fee_rate = read_double_member(object, "maker_fee_rate");
  out.taker_fee_rate = read_double_member(object, "taker_fee_rate");
  // Unlike the optional texts above, both flags are overwritten on every success, with false when
  // the member is absent.
  out.in_delisting = rr_true(object, "in_delisting");
  out.enable_decimal = rr_true(object, "enable_decimal");
  return {};
}

std::string parse_account(std::string_view body, AccountInfo& out) {
  dom::parser parser;
  dom::element root;
  if (!rr_parse(parser, body, root)) return rr_invalid("accounts");
  std::string l;
  std::string m;
  if (rr_error_object(root, l, m)) return "accounts: " + l + " " + m;
  dom::object object;
  // Filled apart from out, so any failure below leaves the caller's account whole, and success
  // replaces all of it, including fields the reply lacks.
  AccountInfo a;
  if (root.get_object().get(object) != SUCCESS || !rr_rounded(object, "total", a.wallet) ||
      !rr_rounded(object, "available", a.free)) {
    return "accounts: missing total/available";
  }
  // Read as text in either form, since the id may be a number or a string.
  a.user = rr_field_text(object, "user");
  rr_string(object, "currency", a.currency);
  // These start at zero and are written only on a successful read, so a missing margin or profit
  // adds nothing to the sums.
  int64_t order_margin = 0;
  int64_t position_margin = 0;
  int64_t unrealised = 0;
  rr_rounded(object, "order_margin", order_margin);
  rr_rounded(object, "position_margin", position_margin);
  rr_rounded(object, "unrealised_pnl", unrealised);
  rr_rounded(object, "maintenance_margin", a.maintenance_margin);
  if (__builtin_add_overflow(order_margin, position_margin, &a.locked)) {
    return "accounts: order_margin + position_margin out of range";
  }
  // unrealised may be negative: a total of 100 with -5.5 gives 94.5, stored as 9450000000. The
  // builtin reports overflow, where a plain signed addition would be undefined.
  if (__builtin_add_overflow(a.wallet, unrealised, &a.equity)) {
    return "accounts: total + unrealised_pnl out of range";
  }
  a.dual_mode = rr_true(object, "in_dual_mode");
  out = std::move(a);
  return {};
}

std::string parse_open_orders(std::string_view body, std::vector<OpenOrderEntry>& out) {
  dom::parser parser;
  dom::element root;
  if (!rr_parse(parser, body, root)) return rr_invalid("orders");
  dom::array list;
  // An error reply is an object, so it fails the array test and rr_refusal picks up its label.
  if (root.get_array().get(list) != SUCCESS) return rr_refusal(root, "orders", "not an array");
  // One bad element rejects the page: nothing is appended until all have read.
  std::vector<OpenOrderEntry> page;
  page.reserve(list.size());
  for (const dom::element element : list) {
    dom::object object;
    OpenOrderEntry e;
    if (element.get_object().get(object) != SUCCESS || !rr_string(object, "contract", e.contract)) {
      return "orders: entry without contract";
    }
    // A numeric id within 64 signed bits keeps all its digits, because rr_text formats it as an
    // integer.
    e.id = rr_field_text(object, "id");
    if (e.id.empty()) return "orders: " + e.contract + " entry without id";
    rr_string(object, "text", e.text);
    // Size, left and price are all required, while a missing text just stays empty.
    if (!rr_signed(object, "size", e.size)) return "orders: bad size";
    if (!rr_signed(object, "left", e.left)) return "orders: bad left";
    if (!rr_exact(object, "price", e.price)) return "orders: bad price";
    page.push_back(std::move(e));
  }
  // Reached only after the last element has read; orders already in out are kept and these follow
  // them.
  for (OpenOrderEntry& e : page) out.push_back(std::move(e));
  return {};
}

std::string parse_positions(std::string_view body, std::vector<PositionEntry>& out) {
  dom::parser parser;
  dom::element root;
  if (!rr_parse(parser, body, root)) return rr_invalid("positions");
  dom::array list;
  if (root.get_array().get(list) != SUCCESS) {
    return rr_refusal(root, "positions", "not an array");
  }
  for (const dom::element element : list) {
    dom::object object;
    PositionEntry e;
    if (element.get_object().get(object) != SUCCESS || !rr_string(object, "contract", e.contract)) {
      return "positions: entry without contract";
    }
    rr_string(object, "mode", e.mode);
    if (!rr_signed(object, "size", e.size)) return "positions: bad size for " + e.contract;
    // An unreadable entry price does not cost the position, whereas an unreadable size ends the
    // read.
    if (!rr_exact(object, "entry_price", e.entry_price)) e.entry_price = 0;
    out.push_back(std::move(e));
  }
  return {};
}

// Returns an owned string, since the parser and its copy of the body end with this call. An
// unparsable body and an absent member both give an empty text.
std::string member_text(std::string_view body, std::string_view key) {
  dom::parser parser;
  dom::element root;
  dom::object object;
  if (!rr_parse(parser, body, root) || root.get_object().get(object) != SUCCESS) return {};
  return rr_field_text(object, key);
}

// Takes the object itself as the root; an array of orders gives 0.
int64_t create_time_ms(std::string_view body) {
  dom::parser parser;
  dom::element root;
  dom::object object;
  if (!rr_parse(parser, body, root) || root.get_object().get(object) != SUCCESS) return 0;
  return rr_create_time(object);
}

}  // namespace quovix::venues::gate
