#pragma once
// The Bybit executions replay: the query of one GET /v5/execution/list page and the page's
// reader into the replay scheduler's rows (ExecRow) and the next page's cursor.
//
// The reader sees the body only: the caller refuses a transport error or an HTTP status
// outside 200..299 before it (a 400 whose body says retCode 0 is a failed query, not a
// page). A refused page hands over nothing: the scheduler is told the query failed.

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

namespace quovix {
class InstrumentIndex;
}

namespace quovix::venues::bybit {

inline constexpr int kExecutionsPageRows = 100;

// One element of result.list: views into the parser's document, valid until it parses
// again; empty when an optional key is absent or not a string.
struct ExecutionRecord {
  std::string_view symbol;
  std::string_view exec_id;
  std::string_view exec_type;
  std::string_view order_id;  // these four are optional for a "Funding" execution only
  std::string_view side;
  std::string_view exec_price;
  std::string_view exec_qty;
  std::string_view order_link_id;
  std::string_view exec_fee;
  std::string_view fee_currency;
  std::string_view fee_rate;
  int64_t exec_time_ms = 0;  // "execTime", a string of decimal ms
  bool is_maker = false;     // JSON true only
};

// One replay row; prices, quantities and fees stay text until the row is booked.
struct ExecRow {
  int32_t instrument = -1;  // the venue's instrument of the symbol, -1 when it has none
  std::string exec_id;
  std::string order_id;
  std::string order_link_id;
  std::string exec_price;
  std::string exec_qty;
  std::string exec_fee;
  std::string fee_currency;
  std::string fee_rate;
  int64_t exec_time_ms = 0;
  uint8_t sell = 0;     // side "Sell"
  uint8_t maker = 0;    // isMaker
  uint8_t trade = 0;    // execType "Trade"
  uint8_t funding = 0;  // execType "Funding" on a linear venue
  bool operator==(const ExecRow&) const = default;
};

// What one accepted entry adds to the page: the scheduler's time key, a second key that is
// always 0, the identity ("funding:" + execId for a funding row, else execId) and the row.
struct ExecPageRow {
  int64_t time = 0;
  int64_t id = 0;
  std::string key;
  ExecRow row;
};

struct ExecPage {
  std::vector<ExecPageRow> rows;  // reply order
  bool more = false;              // cursor not empty
  std::string cursor;
  // Entries dropped for repeating an earlier entry of the page exactly (same identity,
  // same fields): the venue sent one execution twice and it is booked once.
  uint32_t repeats = 0;
};

// "category=linear|spot&startTime=<start>", "&endTime=<end>" when end is above 0,
// "&limit=100", "&cursor=" with the cursor as the venue returned it when it is not empty.
// Empty for a window start below 1: nothing is to be sent.
std::string executions_query(BybitCategory category, int64_t window_start, int64_t window_end,
                             std::string_view cursor);

// One element of "list"; false when it is no object, "symbol", "execId" (empty counts as
// absent: a row without identity cannot be told from another) or "execType" is absent
// or not a string, "orderId", "side", "execPrice" or "execQty" is so on an execution that
// is not exactly "Funding", or "execTime" is not a string of a decimal integer. The
// record is expected cleared.
bool read_execution_record(const simdjson::dom::element& entry, ExecutionRecord& out) noexcept;

// A whole page for a venue (its index in symbols) of category: page is emptied, then
// filled only when every entry reads. Two entries of one identity: an exact repeat is
// dropped and counted; two that differ refuse the page, since which one the venue booked
// cannot be told. Refusals: "execution/list: invalid JSON", "... missing retCode",
// "... retCode <code> <retMsg>", "... missing result", "... missing result.list",
// "execution/list: entry <i> is not an object", "... entry <i> without a string <key>",
// "... entry <i> has an unreadable execTime", "execution/list: <identity> twice with
// different fields".
PageVerdict read_executions_page(simdjson::dom::parser& parser, std::string_view body,
                                 const InstrumentIndex& symbols, uint8_t venue,
                                 BybitCategory category, ExecPage& page);

}  // namespace quovix::venues::bybit
