/*
 * Turns the reply bodies of a reconcile round into rows, reporting failure as a returned text and
 * success as an empty one. Both readers check that the root is an array before walking it, and
 * both stop at the first bad element. They undo a partial read differently: orders go straight
 * into the caller's vector and are cut back, accounts gather in a local one.
 */
#include "venues/coinbase/exchange_accounts.hpp"

#include <simdjson.h>

#include <optional>
#include <utility>

#include "quovix/core/json_fields.hpp"
#include "venues/coinbase/exchange_user_frames.hpp"
#include "venues/coinbase/reply_helpers.hpp"

namespace quovix::venues::coinbase {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// A JSON string read by the amount rule; a number is refused: its text is not kept as
// sent, so its digits past the eighth could not be checked.
bool xa_amount(const dom::element& account, const char* key, int64_t& out) noexcept {
  const std::optional<std::string_view> text = json_string_view_field(account, key);
  if (!text) return false;
  // With nine fraction digits, "1.234567891" gives 123456789: the last digit is dropped, not
  // rounded.
  const TruncatedDecimal v = parse_decimal_truncated(*text);
  if (!v.ok) return false;
  out = v.value;
  return true;
}

}  // namespace

std::string parse_open_orders_page(std::string_view body, std::vector<OrderRecord>& out) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "orders: invalid JSON";
  dom::array orders;
  if (root.get_array().get(orders) != SUCCESS) return reply_error_text(root, "orders");
  // Rows already in out must survive a bad page: with 100 there and the third order bad, out has
  // grown to 103 and shrinks back to 100.
  const std::size_t before = out.size();
  for (const dom::element order : orders) {
    std::string error = parse_order_record(order, out.emplace_back());
    if (!error.empty()) {
      out.resize(before);
      return "orders: " + error;
    }
  }
  return {};
}

std::string parse_accounts_reply(std::string_view body, std::vector<AccountRow>& out) {
  // The elements point into the parser's memory, so it must outlive the loop.
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "accounts: invalid JSON";
  dom::array accounts;
  if (root.get_array().get(accounts) != SUCCESS) return reply_error_text(root, "accounts");
  std::vector<AccountRow> rows;
  for (const dom::element account : accounts) {
    AccountRow row;
    row.id = json_string_field(account, "id");
    row.currency = json_string_field(account, "currency");
    if (row.id.empty() || row.currency.empty()) return "accounts: account without id or currency";
    if (!xa_amount(account, "available", row.available) || !xa_amount(account, "hold", row.hold)) {
      return "accounts: bad available or hold for " + row.currency;
    }
    rows.push_back(std::move(row));
  }
  // Reached only once every account has passed; an empty array appends nothing and still succeeds.
  out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  return {};
}

}  // namespace quovix::venues::coinbase
