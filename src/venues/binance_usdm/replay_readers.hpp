#pragma once
// USD-M replies of the funding replay and the balance round: the funding payments of
// /fapi/v1/income and the money figures of /fapi/v3/account. Whole-document readers over
// a padded copy (they allocate; replay and reconcile replies only). A page or an account
// is read whole or not at all: a failure leaves no rows and names what was wrong. The
// trade pages, order lookups and open orders are the Binance readers USD-M shares
// (trade_replay.hpp, small_replies.hpp, list_replies.hpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quovix::venues::binance_usdm {

// One row of an income reply.
struct IncomeRecord {
  std::string symbol;       // empty when absent
  std::string income_type;  // "incomeType"
  int64_t income = 0;       // 1e-8
  std::string asset;
  int64_t time = 0;  // ms
  int64_t tran_id = 0;
};

// /fapi/v1/income: rows replaced by the page's, ordered stably by (time, tranId). Empty
// on success, else "income: expected an array", "income: a row without a readable
// income" (a decimal string), "income: a row without a time" (an integer), "income: a
// row without a tranId", "income: an unreadable tranId" (an integer, or a string of
// one, within 64 bits) or "income: an unreadable number" (one past 64 bits), and no rows.
std::string parse_income(const char* body, std::size_t len, std::vector<IncomeRecord>& rows);

// The replay's key of a funding payment, as the store seeds it: "funding:" + tranId.
std::string funding_key(int64_t tran_id);

// One element of the account's "assets", figures as parse_account_totals reads them.
struct AccountAssetRow {
  std::string asset;
  int64_t available = 0;
  int64_t max_withdraw = 0;
  int64_t initial_margin = 0;
  int64_t wallet = 0;
  int64_t margin_balance = 0;
  int64_t maint_margin = 0;
  int64_t update_time = 0;  // ms; 0 when absent or not an integer
};

// The account's own figures, in the same order.
struct AccountTotals {
  int64_t available = 0;
  int64_t max_withdraw = 0;
  int64_t initial_margin = 0;
  int64_t wallet = 0;
  int64_t margin_balance = 0;
  int64_t maint_margin = 0;
};

// /fapi/v3/account: rows replaced by the assets in reply order. Empty on success, else
// "account: invalid JSON", "account: unreadable account totals", "account: missing
// assets[]" or "account: unreadable assets[] entry <asset>", and no rows.
std::string parse_account(const char* body, std::size_t len, AccountTotals& totals,
                          std::vector<AccountAssetRow>& rows);

}  // namespace quovix::venues::binance_usdm
