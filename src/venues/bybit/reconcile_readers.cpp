/*
 * Builds the query for one page of open orders and reads the reply into records. oo_missing checks
 * a single entry for both read_open_order and read_open_orders_page, so the two accept the same
 * entries. The records are views into the parser's document, while the cursor is copied out and
 * outlives it.
 */
#include "venues/bybit/reconcile_readers.hpp"

#include <string>

#include <simdjson.h>

#include "page_fields.hpp"

namespace quovix::venues::bybit {
namespace {

namespace dom = simdjson::dom;
using page_detail::read_optional_text;
using page_detail::read_required_text;

constexpr std::string_view kOpenOrdersLabel = "order/realtime";

// What is wrong with the entry (its first required member absent or no string), or null.
const char* oo_missing(const dom::object& o, OpenOrderRecord& out) noexcept {
  // out is filled member by member, so after a fault it holds whatever was read before the faulty
  // one and must not be used.
  if (!read_required_text(o, "orderId", out.order_id)) return "without a string orderId";
  out.order_link_id = read_optional_text(o, "orderLinkId");
  if (!read_required_text(o, "symbol", out.symbol)) return "without a string symbol";
  if (!read_required_text(o, "price", out.price)) return "without a string price";
  if (!read_required_text(o, "qty", out.qty)) return "without a string qty";
  if (!read_required_text(o, "side", out.side)) return "without a string side";
  if (!read_required_text(o, "orderStatus", out.status)) return "without a string orderStatus";
  out.cum_exec_qty = read_optional_text(o, "cumExecQty");
  return nullptr;
}

}  // namespace

std::string open_orders_query(BybitCategory category, std::string_view settle_coin,
                              std::string_view cursor) {
  // The empty string is the signal to send nothing, so callers must test for it.
  if (category == BybitCategory::Linear && settle_coin.empty()) return {};
  std::string q = "category=";
  q += category_text(category);
  if (!settle_coin.empty()) {
    q += "&settleCoin=";
    page_detail::append_query_value(q, settle_coin);
  }
  page_detail::append_page_tail(q, kOpenOrdersPageRows, cursor);
  return q;
}

bool read_open_order(const dom::element& entry, OpenOrderRecord& out) noexcept {
  dom::object o;
  return entry.get_object().get(o) == simdjson::SUCCESS && oo_missing(o, out) == nullptr;
}

PageVerdict read_open_orders_page(dom::parser& parser, std::string_view body,
                                  std::vector<OpenOrderRecord>& rows, std::string& cursor) {
  rows.clear();
  cursor.clear();
  dom::element result;
  PageVerdict v = page_detail::read_page_list(parser, body, kOpenOrdersLabel, result,
                                              [&rows](const dom::object& o) -> const char* {
                                                OpenOrderRecord rec;
                                                const char* fault = oo_missing(o, rec);
                                                if (fault == nullptr) rows.push_back(rec);
                                                return fault;
                                              });
  // Entries are pushed as they are read: if the third lacks a qty, two rows are already in place
  // and have to go.
  if (!v.ok()) {
    rows.clear();
    return v;
  }
  // result is used only after the verdict is ok, when the list reader has found it.
  cursor.assign(page_detail::page_cursor(result));
  return v;
}

}  // namespace quovix::venues::bybit
