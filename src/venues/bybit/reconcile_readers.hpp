#pragma once
// The open-order half of a Bybit reconcile snapshot: the query of one GET /v5/order/realtime
// page and the page's reader into OpenOrderRecord rows and the next page's cursor.
//
// The reader sees the body only: the caller refuses a transport error or an HTTP status
// outside 200..299 before it (a 400 whose body says retCode 0 is a failed page, not a
// page). Which page of the chain this is, and the 40-page limit per settle coin (on spot,
// in all), are the caller's: a 40th page that still names a cursor fails the round.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/venues/bybit/bybit_config.hpp"
#include "venues/bybit/page_reads.hpp"

namespace simdjson::dom {
class parser;
class element;
}  // namespace simdjson::dom

namespace quovix::venues::bybit {

inline constexpr int kOpenOrdersPageRows = 50;
// Pages read per settle coin (on spot, in all) before the round gives up.
inline constexpr uint64_t kOpenOrdersMaxPages = 40;

// One entry of result.list: views into the parser's document, valid until it parses again.
struct OpenOrderRecord {
  std::string_view symbol;
  std::string_view order_id;       // "orderId"
  std::string_view order_link_id;  // "orderLinkId"; empty when absent (a foreign order)
  std::string_view price;
  std::string_view qty;
  std::string_view cum_exec_qty;  // "cumExecQty"; empty when absent
  std::string_view side;
  std::string_view status;  // "orderStatus"
};

// "category=linear|spot", "&settleCoin=" when settle_coin is not empty, "&limit=50", and
// "&cursor=" with the cursor as the venue returned it when it is not empty. Empty for a
// linear venue without a settle coin: nothing is to be sent.
std::string open_orders_query(BybitCategory category, std::string_view settle_coin,
                              std::string_view cursor);

// One element of "list"; false when it is no object or "orderId", "symbol", "price",
// "qty", "side" or "orderStatus" is absent or not a string (a JSON number price is no
// price). The record is expected cleared.
bool read_open_order(const simdjson::dom::element& entry, OpenOrderRecord& out) noexcept;

// A whole page: rows and cursor are emptied, then filled only when every entry reads, so
// a refused page hands over nothing. The cursor is result.nextPageCursor when a string.
// Refusals: "order/realtime: invalid JSON", "... missing retCode", "... retCode <code>
// <retMsg>", "... missing result", "... missing result.list", "... entry <i> is not an
// object", "order/realtime: entry <i> without a string <key>".
PageVerdict read_open_orders_page(simdjson::dom::parser& parser, std::string_view body,
                                  std::vector<OpenOrderRecord>& rows, std::string& cursor);

}  // namespace quovix::venues::bybit
