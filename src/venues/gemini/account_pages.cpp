/*
 * Turns the JSON bodies of the reconcile replies into rows, and those rows into the figures the
 * reconcile round uses. The list readers share one path: parse the body, find the array, read each
 * element into a local vector through ap_read_rows, and hand the rows over only when the last one
 * has read. The rows own their strings, so they stay usable after the parser is gone. A second
 * group of functions then works on rows alone, without JSON: fill_order_row, position_for,
 * balance_values, balances_time_ms and margin_values.
 */
#include "venues/gemini/account_pages.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/text.hpp"
#include "quovix/core/utc_time.hpp"
#include "venues/gemini/errors.hpp"
#include "venues/gemini/rest_replies.hpp"

namespace quovix::venues::gemini {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

constexpr int64_t kApNsPerMs = 1'000'000;

// Appends rows to out at once, so that out never holds part of a reply.
template <class Row>
void ap_append(std::vector<Row>& rows, std::vector<Row>& out) {
  // With nothing to keep, the whole vector is taken over. Otherwise the reserve comes first, so
  // the moves below cannot trigger a reallocation halfway.
  if (out.empty()) {
    out = std::move(rows);
    return;
  }
  out.reserve(out.size() + rows.size());
  for (Row& r : rows) out.push_back(std::move(r));
}

// Every element of list read by read(object, row) into out, or none of them: the first
// element that is no object (not_object says what it lacks) or does not read ends the page
// with its error.
template <class Row, class Read>
std::string ap_read_rows(const dom::array& list, std::string_view not_object, Read read,
                         std::vector<Row>& out) {
  // Rows gather here and not in out, so the early returns below leave out untouched.
  std::vector<Row> rows;
  rows.reserve(list.size());
  for (const dom::element e : list) {
    dom::object o;
    // A fresh row for each element, so an optional field missing from one entry cannot keep the
    // value of the entry before.
    Row r;
    if (e.get_object().get(o) != SUCCESS) return std::string(not_object);
    std::string error = read(o, r);
    if (!error.empty()) return error;
    rows.push_back(std::move(r));
  }
  ap_append(rows, out);
  return {};
}

// The symbol and quantity are required. The average cost is optional: when it is missing, not a
// string or empty, it stays 0, but a non-empty string that does not parse fails the entry and with
// it the page.
std::string ap_position(const dom::object& o, PositionRow& p) {
  p.symbol = json_text(o, "symbol");
  if (p.symbol.empty()) return "positions: entry without symbol";
  if (!json_decimal(o, "quantity", p.quantity.raw))
    return "positions: bad quantity for " + p.symbol;
  dom::element cost;
  std::string_view text;
  if (o.at_key("average_cost").get(cost) == SUCCESS && cost.get_string().get(text) == SUCCESS &&
      !text.empty()) {
    const ParsedValue v = Price::parse(text);
    if (!v.ok) return "positions: bad average_cost for " + p.symbol;
    p.average_cost.raw = v.value;
  }
  return {};
}

std::string ap_balance(const dom::object& o, BalanceRow& b) {
  b.currency = json_text(o, "currency");
  if (b.currency.empty()) return "balances: entry without currency";
  if (!json_amount_field(o, "amount", b.amount.raw))
    return "balances: bad amount for " + b.currency;
  if (!json_amount_field(o, "available", b.available.raw)) {
    return "balances: bad available for " + b.currency;
  }
  dom::element stamp;
  std::string_view text;
  // The time is optional and never fails the row. The division drops the part below a millisecond:
  // 1'700'000'000'123'456'789 ns becomes 1'700'000'000'123 ms.
  if (o.at_key("_timestamp").get(stamp) == SUCCESS && stamp.get_string().get(text) == SUCCESS) {
    const int64_t ns = parse_utc_timestamp_ns(text);
    if (ns > 0) b.time_ms = ns / kApNsPerMs;
  }
  return {};
}

}  // namespace

// Fills a local row and moves it into out at the end, so an error leaves out as it was. A missing
// client_order_id or side is accepted and stays empty.
std::string read_order_entry(const dom::object& o, OrderRow& out) {
  OrderRow r;
  r.order_id = json_text(o, "order_id");
  r.client_order_id = json_text(o, "client_order_id");
  r.symbol = json_text(o, "symbol");
  r.side = json_text(o, "side");
  if (r.order_id.empty() || r.symbol.empty()) return "orders: entry without order_id or symbol";
  if (!json_decimal(o, "price", r.price.raw)) return "orders: bad price for " + r.order_id;
  if (!json_decimal(o, "original_amount", r.original_amount.raw)) {
    return "orders: bad original_amount for " + r.order_id;
  }
  int64_t executed = 0;
  // An unreadable executed amount counts as 0 and does not fail the entry; fill_order_row then
  // reports the order as having no fill.
  r.executed_amount.raw = json_decimal(o, "executed_amount", executed) ? executed : 0;
  out = std::move(r);
  return {};
}

std::string read_orders(std::string_view body, std::vector<OrderRow>& out) {
  // simdjson elements point into the parser's memory, so the parser must live as long as list is
  // being read.
  dom::parser parser;
  dom::array list;
  std::string error = read_array_reply(body, "orders", parser, list);
  if (!error.empty()) return error;
  // An element that is no object has neither order_id nor symbol.
  return ap_read_rows(list, "orders: entry without order_id or symbol", &read_order_entry, out);
}

// Only the exact text "sell" gives side 1. The status is 1 while nothing has executed and 2 once
// something has, so an executed amount of 25'000'000 gives 2. A client order id that does not
// parse as one of our own becomes 0.
void fill_order_row(const OrderRow& row, ReconcileRecord& out) noexcept {
  out.side = row.side == "sell" ? 1 : 0;
  out.status = row.executed_amount.raw <= 0 ? 1 : 2;
  const ParsedClientOrderId id = parse_client_order_id(row.client_order_id);
  out.client_order_id = id.ok ? id.id.get() : 0;
  const std::size_t n = row.order_id.size() < sizeof out.venue_order_id ? row.order_id.size()
                                                                        : sizeof out.venue_order_id;
  // Cleared first so that a shorter id leaves no bytes of an earlier one when the record is
  // reused.
  std::memset(out.venue_order_id, 0, sizeof out.venue_order_id);
  std::memcpy(out.venue_order_id, row.order_id.data(), n);
  out.venue_order_id_len = static_cast<uint8_t>(n);
  out.price = row.price.raw;
  out.qty = row.original_amount.raw;
  out.filled = row.executed_amount.raw;
}

std::string read_positions(std::string_view body, std::vector<PositionRow>& out) {
  dom::parser parser;
  dom::element root;
  std::string error = parse_json(parser, body, root);
  if (!error.empty()) return "positions: " + error;
  dom::array list;
  dom::object top;
  // An object root must hold the array itself: without "openPositions" it fails here and is not
  // tried as a list.
  if (root.get_object().get(top) == SUCCESS) {
    dom::element member;
    if (top.at_key("openPositions").get(member) != SUCCESS ||
        member.get_array().get(list) != SUCCESS) {
      return "positions: no openPositions";
    }
  } else if (root.get_array().get(list) != SUCCESS) {
    return "positions: not an array";
  }
  return ap_read_rows(list, "positions: entry without symbol", &ap_position, out);
}

// Searches from the back because the readers append, so the row read last wins over an earlier one
// for the same symbol. A match keeps the row's own spelling of the symbol; the flat result carries
// the caller's.
PositionRow position_for(const std::vector<PositionRow>& rows, std::string_view symbol) {
  PositionRow flat;
  flat.symbol = std::string(symbol);
  if (symbol.empty()) return flat;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (iequals(it->symbol, symbol)) return *it;
  }
  return flat;
}

std::string read_balances(std::string_view body, std::vector<BalanceRow>& out) {
  dom::parser parser;
  dom::array list;
  std::string error = read_array_reply(body, "balances", parser, list);
  if (!error.empty()) return error;
  return ap_read_rows(list, "balances: entry without currency", &ap_balance, out);
}

// An amount of 10 with 7 available gives locked 3 and total 10. With amount 5 and 7 available,
// locked is 0 and the total is 7, the available figure. The maintenance field is left at its
// default.
BalanceValues balance_values(const BalanceRow& row) noexcept {
  BalanceValues v;
  v.free = row.available.raw;
  int64_t locked = 0;
  // On overflow the builtin stores a wrapped value, so locked is set to 0 explicitly.
  if (__builtin_sub_overflow(row.amount.raw, row.available.raw, &locked) || locked < 0) locked = 0;
  v.locked = locked;
  // locked is never negative here, so the sum can only overflow upwards and the maximum is the
  // right end to stop at.
  int64_t total = 0;
  // Both parts come from 63-bit decimals; a sum past the range saturates.
  if (__builtin_add_overflow(v.free, v.locked, &total)) total = INT64_MAX;
  v.total = total;
  v.equity = total;
  return v;
}

int64_t balances_time_ms(const std::vector<BalanceRow>& rows) noexcept {
  int64_t latest = 0;
  for (const BalanceRow& b : rows) {
    if (b.time_ms > latest) latest = b.time_ms;
  }
  return latest;
}

std::string read_margin(std::string_view body, MarginRow& out) {
  dom::parser parser;
  dom::element root;
  std::string error = parse_json(parser, body, root);
  if (!error.empty()) return "margin: " + error;
  dom::object o;
  if (root.get_object().get(o) != SUCCESS) return "margin: not an object";
  MarginRow m;
  dom::element present;
  // A null limit is an absent one.
  const bool has_limit =
      o.at_key("margin_maintenance_limit").get(present) == SUCCESS && !present.is_null();
  // The limit is read only when it is present and not null, otherwise it keeps its 0. The other
  // three fields are required, and one unreadable field rejects the reply before out is assigned.
  if (!json_amount_field(o, "margin_assets_value", m.margin_assets_value) ||
      !json_amount_field(o, "initial_margin", m.initial_margin) ||
      !json_amount_field(o, "available_margin", m.available_margin) ||
      (has_limit &&
       !json_amount_field(o, "margin_maintenance_limit", m.margin_maintenance_limit))) {
    return "margin: bad margin_assets_value, initial_margin or available_margin";
  }
  out = m;
  return {};
}

// The figures are taken as the venue reports them, so free plus locked need not equal total,
// unlike in balance_values.
BalanceValues margin_values(const MarginRow& row) noexcept {
  BalanceValues v;
  v.free = row.available_margin;
  v.locked = row.initial_margin;
  v.total = row.margin_assets_value;
  v.equity = row.margin_assets_value;
  v.maintenance = row.margin_maintenance_limit;
  return v;
}

bool is_no_derivatives_reply(int32_t status, bool transport_error, std::string_view body,
                             std::string& reason, std::string& message) {
  // A transport error or a 2xx status is ruled out before the body is parsed. reason and message
  // are written only when the result is true.
  if (transport_error || (status >= 200 && status <= 299)) return false;
  ErrorBody e;
  if (!parse_error_body(body, e) || e.reason != "AccountNotOfTypeRequired") return false;
  reason = std::move(e.reason);
  message = std::move(e.message);
  return true;
}

}  // namespace quovix::venues::gemini
