#pragma once
// The Gate REST reply bodies: the venue error object, the server time (from the one-level
// order book probe), the contract description, the futures account, and the elements of
// the open-orders and positions pages of a reconcile round. Each body is parsed whole with
// the document parser over a padded copy (the parser reads 64 bytes past its input); keys
// are looked up by exact name, the first occurrence wins, unknown keys are ignored. Every
// reader returns its failure as text ("<reply>: <what>"), empty on success, and never
// throws or logs. Start-up and reconcile paths: these allocate.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::gate {

// A venue error object: a string "label" and an optional string "message". True, with
// both set, only when body is such an object.
bool parse_error_object(std::string_view body, std::string& label, std::string& message);

// "server_time" (a non-negative integer, ms) or else "current" (seconds > 0, fractions
// allowed, rounded to the nearest ms). Failures: "time: invalid JSON", "time: missing
// current/server_time".
std::string parse_server_time(std::string_view body, int64_t& server_ms);

// The caller initialises it; the reader overwrites what it finds. Amounts in 1e-8 units.
struct ContractInfo {
  std::string name;
  std::string type;
  std::string status;
  int64_t multiplier = 0;  // "quanto_multiplier": the contract's size in its base asset
  int64_t tick = 0;        // "order_price_round"
  int64_t min_size = 0;    // contracts
  int64_t max_size = 0;
  int64_t funding_interval_s = 0;
  int64_t funding_next_apply_s = 0;
  double maker_fee_rate = 0.0;
  double taker_fee_rate = 0.0;
  bool in_delisting = false;
  bool enable_decimal = false;  // sizes may carry a fraction (only the literal true)
};

// "contract: invalid JSON", "contract: <label> <message>", "contracts: entry without
// name", "contracts: bad quanto_multiplier for <name>", "contracts: bad order_price_round
// for <name>". A multiplier or tick of zero or below is refused as bad: the venue's
// quantities and prices are divided by them.
std::string parse_contract(std::string_view body, ContractInfo& out);

// The futures account of the settle currency, amounts in 1e-8 units.
struct AccountInfo {
  std::string user;
  std::string currency;
  int64_t free = 0;    // "available"
  int64_t locked = 0;  // "order_margin" + "position_margin"
  int64_t wallet = 0;  // "total"
  int64_t equity = 0;  // "total" + "unrealised_pnl"
  int64_t maintenance_margin = 0;
  bool dual_mode = false;
};

// "accounts: invalid JSON", "accounts: <label> <message>", "accounts: missing
// total/available", "accounts: <what> out of range" for a sum past 64 bits.
std::string parse_account(std::string_view body, AccountInfo& out);

// A decimal as magnitude and sign: the venue writes a sell as a negative size.
struct SignedAmount {
  int64_t magnitude = 0;  // 1e-8
  bool non_negative = true;
};

struct OpenOrderEntry {
  std::string contract;
  std::string id;
  std::string text;  // carries the client order id of an order this system placed
  SignedAmount size;
  SignedAmount left;
  int64_t price = 0;  // 1e-8
};

// Appends a page's elements to out only when every one of them reads: "orders: invalid
// JSON", "orders: <label> <message>", "orders: not an array", "orders: entry without
// contract", "orders: <contract> entry without id", "orders: bad size", "orders: bad
// left", "orders: bad price".
std::string parse_open_orders(std::string_view body, std::vector<OpenOrderEntry>& out);

struct PositionEntry {
  std::string contract;
  std::string mode;    // "single", or a dual-mode side
  SignedAmount size;   // contracts, 1e-8
  int64_t entry_price = 0;  // 1e-8; 0 when absent or unreadable
};

// Appends elements to out as they are read (a failure leaves the earlier ones): "positions:
// invalid JSON", "positions: <label> <message>", "positions: not an array", "positions:
// entry without contract", "positions: bad size for <contract>".
std::string parse_positions(std::string_view body, std::vector<PositionEntry>& out);

// A member as text: a string as is; an integer in decimal; a floating-point number in
// fixed notation with 8 decimals, trailing zeros and point removed; else empty.
// Empty as well when body is not an object.
std::string member_text(std::string_view body, std::string_view key);

// "create_time" seconds (a number, or a string holding one) as ms, rounded to nearest;
// 0 when absent or unreadable. body is the order object.
int64_t create_time_ms(std::string_view body);

}  // namespace quovix::venues::gate
