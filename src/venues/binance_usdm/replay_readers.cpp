/*
 * Turns the income and account reply bodies into plain rows with a simdjson DOM parse over a
 * padded copy. The income page goes row by row through a reader that hands back a literal failure
 * text; the first such text empties the output and is returned, and a page read whole is then
 * sorted. The account reply uses parse_account_totals for the root and again for each asset, so
 * both yield six figures in the same order. Parser and copy live only for the call, so the output
 * has to own its text.
 */
#include "venues/binance_usdm/replay_readers.hpp"

#include <algorithm>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/decimal.hpp"
#include "venues/binance_usdm/account_readers.hpp"

namespace quovix::venues::binance_usdm {
namespace {

namespace dom = simdjson::dom;

// A JSON string member, unescaped; empty when absent or of another type.
std::string income_text(const dom::object& o, std::string_view key) {
  std::string_view v;
  if (o[key].get_string().get(v) != simdjson::SUCCESS) return {};
  // The view points into the parser's storage, which is gone once parse_income returns, so the
  // text is copied out.
  return std::string(v);
}

// "": read; else the row's failure.
const char* income_row(const dom::element& e, IncomeRecord& row) {
  dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return "income: a row without a readable income";
  row.symbol = income_text(o, "symbol");
  row.income_type = income_text(o, "incomeType");
  row.asset = income_text(o, "asset");
  std::string_view income;
  if (o["income"].get_string().get(income) != simdjson::SUCCESS) {
    return "income: a row without a readable income";
  }
  const DecimalResult amount = parse_decimal(income);
  if (!amount) return "income: a row without a readable income";
  row.income = amount.value();
  dom::element time;
  // Unlike the text members above, which may be absent, a row without an integer time fails: the
  // sort in parse_income depends on it.
  if (o["time"].get(time) != simdjson::SUCCESS || time.get_int64().get(row.time) != simdjson::SUCCESS) {
    return "income: a row without a time";
  }
  dom::element tran;
  if (o["tranId"].get(tran) != simdjson::SUCCESS) return "income: a row without a tranId";
  if (tran.is_string()) {
    // value_unsafe skips the type check that is_string has just made.
    const DecimalResult id = parse_int(tran.get_string().value_unsafe());
    if (!id) return "income: an unreadable tranId";
    row.tran_id = id.value();
    return "";
  }
  if (!tran.is_number()) return "income: a row without a tranId";
  // A number beyond 64 bits or with a fraction names no payment.
  if (tran.get_int64().get(row.tran_id) != simdjson::SUCCESS) return "income: an unreadable tranId";
  return "";
}

}  // namespace

std::string parse_income(const char* body, std::size_t len, std::vector<IncomeRecord>& rows) {
  rows.clear();
  dom::parser parser;
  const simdjson::padded_string copy(body, len);
  dom::element root;
  dom::array list;
  const simdjson::error_code parsed = parser.parse(copy).get(root);
  // The parser refuses the whole document at a number it cannot hold (a tranId past 64
  // bits).
  if (parsed == simdjson::NUMBER_ERROR) return "income: an unreadable number";
  if (parsed != simdjson::SUCCESS || root.get_array().get(list) != simdjson::SUCCESS) {
    return "income: expected an array";
  }
  rows.reserve(list.size());
  for (const dom::element e : list) {
    IncomeRecord row;
    const char* failed = income_row(e, row);
    // Each path of income_row returns a literal and never null, so the first character alone tells
    // success from failure.
    if (*failed != '\0') {
      rows.clear();
      return failed;
    }
    rows.push_back(std::move(row));
  }
  // Rows (time 5, id 9), (5, 2), (4, 7) come out as (4, 7), (5, 2), (5, 9). Rows equal in both
  // keep their reply order, and duplicates are kept.
  std::stable_sort(rows.begin(), rows.end(), [](const IncomeRecord& a, const IncomeRecord& b) {
    return a.time != b.time ? a.time < b.time : a.tran_id < b.tran_id;
  });
  return {};
}

std::string funding_key(int64_t tran_id) {
  char digits[kIntMaxChars];
  std::string key = "funding:";
  // format_int returns the number of characters it wrote, which bounds the append; 42 gives
  // "funding:42".
  key.append(digits, format_int(tran_id, digits));
  return key;
}

std::string parse_account(const char* body, std::size_t len, AccountTotals& totals,
                          std::vector<AccountAssetRow>& rows) {
  rows.clear();
  dom::parser parser;
  const simdjson::padded_string copy(body, len);
  dom::element root;
  if (parser.parse(copy).get(root) != simdjson::SUCCESS || !root.is_object()) {
    return "account: invalid JSON";
  }
  int64_t t[6] = {};
  if (!parse_account_totals(root, true, t)) return "account: unreadable account totals";
  dom::array assets;
  if (root["assets"].get_array().get(assets) != simdjson::SUCCESS) return "account: missing assets[]";
  for (const dom::element e : assets) {
    AccountAssetRow row;
    row.asset = string_field(e, "asset");
    int64_t f[6] = {};
    if (row.asset.empty() || !parse_account_totals(e, false, f)) {
      const std::string text = "account: unreadable assets[] entry " + row.asset;
      rows.clear();
      return text;
    }
    // The indexes follow the order in which parse_account_totals fills its array; the initialiser
    // of AccountTotals below relies on the same order.
    row.available = f[0];
    row.max_withdraw = f[1];
    row.initial_margin = f[2];
    row.wallet = f[3];
    row.margin_balance = f[4];
    row.maint_margin = f[5];
    int64_t updated = 0;
    // updateTime is optional: without a readable one the row is kept and its time stays 0.
    if (e["updateTime"].get_int64().get(updated) == simdjson::SUCCESS) row.update_time = updated;
    rows.push_back(std::move(row));
  }
  // Written last, so a failure in any asset leaves the caller's earlier totals untouched. An empty
  // assets array still succeeds, with no rows.
  totals = AccountTotals{t[0], t[1], t[2], t[3], t[4], t[5]};
  return {};
}

}  // namespace quovix::venues::binance_usdm
