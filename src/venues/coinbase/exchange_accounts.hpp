#pragma once
// The Coinbase Exchange replies a reconcile round reads: a GET /orders page of open orders
// and the GET /accounts list. Both follow the Coinbase reply convention (reply_helpers.hpp)
// and are all or nothing: on an error text nothing is appended. Off the hot path (they
// allocate their copy of the body and the rows' texts); they never throw on a bad body.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "venues/coinbase/exchange_replies.hpp"

namespace quovix::venues::coinbase {

// An array of order objects appended to out in reply order, each read by
// parse_order_record from a fresh record: "orders: invalid JSON", the reply error text of
// "orders" for a root that is no array, or "orders: " and the first bad record's text.
std::string parse_open_orders_page(std::string_view body, std::vector<OrderRecord>& out);

// One account of the profile; amounts in 1e-8 units.
struct AccountRow {
  std::string id;
  std::string currency;
  int64_t available = 0;
  int64_t hold = 0;
};

// An array of accounts appended to out in reply order: "accounts: invalid JSON", the reply
// error text of "accounts" for a root that is no array, "accounts: account without id or
// currency", or "accounts: bad available or hold for <currency>". An amount must be a
// decimal string; fraction digits past the eighth are dropped and must all be digits.
std::string parse_accounts_reply(std::string_view body, std::vector<AccountRow>& out);

}  // namespace quovix::venues::coinbase
