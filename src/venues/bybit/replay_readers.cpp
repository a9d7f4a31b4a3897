/*
 * Builds the query for one page of past executions and turns the reply into owned rows with a
 * cursor. Each entry is checked by exec_missing, converted by exec_page_row and given a key, and
 * exec_drop_repeats then removes duplicates across the page. A page is handed over whole or not at
 * all: a bad entry, or two differing rows under one key, empties it.
 */
#include "venues/bybit/replay_readers.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include <simdjson.h>

#include "page_fields.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/bybit/exec_types.hpp"

namespace quovix::venues::bybit {
namespace {

namespace dom = simdjson::dom;
using page_detail::read_optional_text;
using page_detail::read_required_text;

constexpr std::string_view kExecutionsLabel = "execution/list";
constexpr std::string_view kFundingPrefix = "funding:";

// What is wrong with the entry (a required member absent or no string, an execTime that is
// no integer), or null.
const char* exec_missing(const dom::object& o, ExecutionRecord& out) noexcept {
  if (!read_required_text(o, "symbol", out.symbol)) return "without a string symbol";
  // An empty execId is refused like a missing one, because it becomes the row's key and unrelated
  // executions would share it.
  if (!read_required_text(o, "execId", out.exec_id) || out.exec_id.empty()) {
    return "without a string execId";
  }
  if (!read_required_text(o, "execType", out.exec_type)) return "without a string execType";
  // Funding may lack order, side, price and quantity, so these are read as optional here, whereas
  // for any other type a missing one refuses the page.
  if (out.exec_type == "Funding") {
    out.order_id = read_optional_text(o, "orderId");
    out.side = read_optional_text(o, "side");
    out.exec_price = read_optional_text(o, "execPrice");
    out.exec_qty = read_optional_text(o, "execQty");
  } else {
    if (!read_required_text(o, "orderId", out.order_id)) return "without a string orderId";
    if (!read_required_text(o, "side", out.side)) return "without a string side";
    if (!read_required_text(o, "execPrice", out.exec_price)) return "without a string execPrice";
    if (!read_required_text(o, "execQty", out.exec_qty)) return "without a string execQty";
  }
  out.order_link_id = read_optional_text(o, "orderLinkId");
  out.exec_fee = read_optional_text(o, "execFee");
  out.fee_currency = read_optional_text(o, "feeCurrency");
  out.fee_rate = read_optional_text(o, "feeRate");
  std::string_view time;
  if (!read_required_text(o, "execTime", time)) return "without a string execTime";
  const DecimalResult ms = parse_int(time);
  if (!ms) return "has an unreadable execTime";
  out.exec_time_ms = ms.value();
  bool maker = false;
  // An absent isMaker, or one that is no boolean, reads as false.
  out.is_maker = o.at_key("isMaker").get_bool().get(maker) == simdjson::SUCCESS && maker;
  return nullptr;
}

ExecPageRow exec_page_row(const ExecutionRecord& r, const InstrumentIndex& symbols, uint8_t venue,
                          BybitCategory category) {
  ExecPageRow p;
  ExecRow& row = p.row;
  // Funding counts only on a linear venue; the same type elsewhere gets no funding mark and no key
  // prefix.
  row.funding = r.exec_type == "Funding" && category == BybitCategory::Linear ? 1 : 0;
  // The lookup gives a negative value for an unknown symbol. The row is kept with it, so users of
  // the row must test before indexing.
  row.instrument = symbols.find(venue, r.symbol);
  row.exec_id.assign(r.exec_id);
  row.order_id.assign(r.order_id);
  row.order_link_id.assign(r.order_link_id);
  row.exec_price.assign(r.exec_price);
  row.exec_qty.assign(r.exec_qty);
  row.exec_fee.assign(r.exec_fee);
  row.fee_currency.assign(r.fee_currency);
  row.fee_rate.assign(r.fee_rate);
  row.exec_time_ms = r.exec_time_ms;
  row.sell = r.side == "Sell" ? 1 : 0;
  row.maker = r.is_maker ? 1 : 0;
  row.trade = fill_exec_type(r.exec_type) ? 1 : 0;
  p.time = r.exec_time_ms;
  // The prefix keeps a funding row apart from a trade with the same execId: id "7" gives
  // "funding:7" for one and "7" for the other.
  if (row.funding != 0) p.key.assign(kFundingPrefix);
  p.key += row.exec_id;
  return p;
}

// Drops exact repeats of an identity (counted in page.repeats); the identity of two rows
// that differ, or empty.
std::string exec_drop_repeats(ExecPage& page) {
  const std::size_t n = page.rows.size();
  // Positions are sorted instead of rows, so the page keeps its reply order. For keys A, B, A the
  // order becomes 0, 2, 1; position 2 is compared with 0 and dropped, which leaves A, B and one
  // repeat.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // By identity, then reply position, so the first of a run is the one kept.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int c = page.rows[a].key.compare(page.rows[b].key);
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<bool> drop(n, false);
  bool any = false;
  for (std::size_t k = 1; k < n; ++k) {
    const ExecPageRow& first = page.rows[order[k - 1]];
    const ExecPageRow& again = page.rows[order[k]];
    if (again.key != first.key) continue;
    // Same key but different content cannot be settled here, so the key is returned and the caller
    // refuses the page. No row has been moved yet.
    if (!(again.row == first.row)) return again.key;
    // A run of three compares each with the one before: all equal to the first.
    drop[order[k]] = true;
    any = true;
  }
  if (!any) return {};
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (drop[i]) {
      ++page.repeats;
    } else {
      // Kept rows slide down over dropped ones. The test avoids moving a row onto itself, which
      // could empty its strings.
      if (out != i) page.rows[out] = std::move(page.rows[i]);
      ++out;
    }
  }
  page.rows.resize(out);
  return {};
}

void exec_clear(ExecPage& page) {
  page.rows.clear();
  page.more = false;
  page.cursor.clear();
  page.repeats = 0;
}

}  // namespace

std::string executions_query(BybitCategory category, int64_t window_start, int64_t window_end,
                             std::string_view cursor) {
  // Nothing is to be sent without a start time of at least 1, so callers must test for the empty
  // string.
  if (window_start < 1) return {};
  std::string q = "category=";
  q += category_text(category);
  q += "&startTime=";
  q += std::to_string(window_start);
  // An end of zero or less leaves the window open, and endTime is omitted.
  if (window_end > 0) {
    q += "&endTime=";
    q += std::to_string(window_end);
  }
  page_detail::append_page_tail(q, kExecutionsPageRows, cursor);
  return q;
}

bool read_execution_record(const dom::element& entry, ExecutionRecord& out) noexcept {
  dom::object o;
  return entry.get_object().get(o) == simdjson::SUCCESS && exec_missing(o, out) == nullptr;
}

PageVerdict read_executions_page(dom::parser& parser, std::string_view body,
                                 const InstrumentIndex& symbols, uint8_t venue,
                                 BybitCategory category, ExecPage& page) {
  exec_clear(page);
  dom::element result;
  PageVerdict v = page_detail::read_page_list(
      parser, body, kExecutionsLabel, result, [&](const dom::object& o) -> const char* {
        ExecutionRecord rec;
        const char* fault = exec_missing(o, rec);
        // The record's views end with the parser's document, so exec_page_row copies the texts
        // into strings the row owns.
        if (fault == nullptr) page.rows.push_back(exec_page_row(rec, symbols, venue, category));
        return fault;
      });
  if (v.ok()) {
    // Repeats can be judged only once the whole list has been read, as two equal keys need not be
    // neighbours in the reply.
    const std::string twice = exec_drop_repeats(page);
    if (!twice.empty()) {
      std::string s(kExecutionsLabel);
      s += ": ";
      s += twice;
      s += " twice with different fields";
      v = {PageRefusal::Malformed, std::move(s)};
    }
  }
  // Covers both a refusal by the list reader and the one made just above, so rows, cursor and
  // repeat count are reset in either case.
  if (!v.ok()) {
    exec_clear(page);
    return v;
  }
  page.cursor.assign(page_detail::page_cursor(result));
  // more follows from the cursor alone: a page without rows that still names a cursor asks for
  // another.
  page.more = !page.cursor.empty();
  return v;
}

}  // namespace quovix::venues::bybit
