#pragma once
// The Gemini reconcile replies: POST /v1/orders (open orders), /v1/positions,
// /v1/balances and /v1/margin, and the rows and figures the reconcile driver takes from
// them. All or nothing: a reader appends to its vector (or fills its record) only when the
// whole reply reads; on a failure it returns the text ("<reply>: <what>") and leaves its
// output as it was, so a round never books half a reply. Nothing here throws or logs.
// Reconcile paths: these allocate.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/decimal.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"

namespace simdjson::dom {
class object;
}

namespace quovix::venues::gemini {

// One open order (or one cancelled order's reply). Amounts in 1e-8 units.
struct OrderRow {
  std::string order_id;
  std::string client_order_id;
  std::string symbol;
  std::string side;
  Price price;
  Qty original_amount;
  Qty executed_amount;  // 0 when unreadable
};

// One order object; empty or "orders: entry without order_id or symbol", "orders: bad
// price for <id>", "orders: bad original_amount for <id>".
std::string read_order_entry(const simdjson::dom::object& entry, OrderRow& out);

// "orders: invalid JSON", "orders: not an array" and the entry texts above.
std::string read_orders(std::string_view body, std::vector<OrderRow>& out);

// The open-order fields of a reconcile row (side, state, client order id when it is one
// of this system's, venue order id cut to 40 bytes, price, quantities); the driver has
// set the rest (add_order_row).
void fill_order_row(const OrderRow& row, ReconcileRecord& out) noexcept;

struct PositionRow {
  std::string symbol;
  Qty quantity;
  Price average_cost;  // 0 unless a decimal string
};

// The root an array of entries or an object with the array "openPositions":
// "positions: invalid JSON", "positions: no openPositions", "positions: not an array",
// "positions: entry without symbol", "positions: bad quantity for <symbol>", "positions:
// bad average_cost for <symbol>".
std::string read_positions(std::string_view body, std::vector<PositionRow>& out);

// The position of one instrument: the last row whose symbol equals it ignoring ASCII
// case; flat (0, 0) when none does or symbol is empty.
PositionRow position_for(const std::vector<PositionRow>& rows, std::string_view symbol);

struct BalanceRow {
  std::string currency;
  Qty amount;
  Qty available;
  int64_t time_ms = 0;  // "_timestamp"; 0 when absent or unreadable
};

// Every entry is read (the driver keeps those of the venue's assets): "balances: invalid
// JSON", "balances: not an array", "balances: entry without currency", "balances: bad
// amount for <currency>", "balances: bad available for <currency>".
std::string read_balances(std::string_view body, std::vector<BalanceRow>& out);

// free = available, locked = amount - available (0 below), total = equity = free + locked.
BalanceValues balance_values(const BalanceRow& row) noexcept;
// The largest row time; 0 when no row has one (the caller then takes the venue clock).
int64_t balances_time_ms(const std::vector<BalanceRow>& rows) noexcept;

struct MarginRow {
  int64_t margin_assets_value = 0;
  int64_t initial_margin = 0;
  int64_t available_margin = 0;
  int64_t margin_maintenance_limit = 0;  // 0 when absent
};

// "margin: invalid JSON", "margin: not an object", "margin: bad margin_assets_value,
// initial_margin or available_margin" (also for a present but unreadable
// margin_maintenance_limit).
std::string read_margin(std::string_view body, MarginRow& out);

// The account's USD margin row: free = available, locked = initial, total = equity =
// assets value, maintenance = the maintenance limit.
BalanceValues margin_values(const MarginRow& row) noexcept;

// A refusal of /v1/margin because the account has no derivatives: a non-2xx reply with
// the reason "AccountNotOfTypeRequired". reason and message are set when it is one.
bool is_no_derivatives_reply(int32_t status, bool transport_error, std::string_view body,
                             std::string& reason, std::string& message);

}  // namespace quovix::venues::gemini
