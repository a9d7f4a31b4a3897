#pragma once
// USD-M REST replies about the account and the exchange's symbols as plain records: the
// positionRisk and balance lists, the account's money figures, and the exchangeInfo and
// fundingInfo records that the reference loader applies. Whole-document readers over a
// padded copy (they allocate; start-up and reconcile rounds only). They never throw for
// bad input: a failure is an error text or a false result, and the figures are 1e-8
// fixed point read from JSON strings.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace simdjson::dom {
class element;
}

namespace quovix::venues::binance_usdm {

// One symbol of /fapi/v1/exchangeInfo. A fresh one has empty texts, zero figures and
// accepts_gtx set.
struct ExchangeSymbol {
  std::string symbol;
  std::string status;
  std::string contract_type;
  std::string base_asset;
  std::string quote_asset;
  std::string margin_asset;
  int64_t tick_size = 0;
  int64_t step_size = 0;
  int64_t min_qty = 0;
  int64_t max_qty = 0;
  int64_t min_notional = 0;
  // False only when "timeInForce" is an array without "GTX".
  bool accepts_gtx = true;
};

// One rateLimits[] rule of exchangeInfo; intervalNum 1 and limit 0 when absent.
struct RateLimitRule {
  std::string type;
  std::string interval;
  int64_t interval_num = 1;
  int64_t limit = 0;
};

// One fundingInfo row of a symbol the venue trades.
struct FundingInfoRow {
  std::string symbol;
  int64_t interval_hours = 0;
};

struct PositionRiskRow {
  std::string symbol;
  std::string position_side;  // "BOTH" in one-way mode
  int64_t position_amt = 0;   // negative: short
  int64_t entry_price = 0;    // 0 when unreadable
};

struct BalanceRow {
  std::string asset;
  int64_t balance = 0;
  int64_t available_balance = 0;
};

// The string value of the object's first member named key, unescaped; empty when the
// element is no object, has no such member or the first one is not a string.
std::string string_field(const simdjson::dom::element& object, const char* key);

// /fapi/v1/exchangeInfo: every rate rule, and a row per symbols[] entry that one of names
// names (ASCII case folded). Empty on success, else "exchangeInfo: invalid JSON",
// "exchangeInfo: missing symbols[]", "exchangeInfo: symbol without name", or the first
// failure of a named symbol: "exchangeInfo: <S> without filters", "exchangeInfo: bad
// PRICE_FILTER for <S>" (also LOT_SIZE, MIN_NOTIONAL), "exchangeInfo: <S> lacks
// PRICE_FILTER/LOT_SIZE".
std::string parse_exchange_info(const char* body, std::size_t len,
                                std::span<const std::string_view> names,
                                std::vector<RateLimitRule>& rules,
                                std::vector<ExchangeSymbol>& rows);

// /fapi/v1/fundingInfo: a row per entry that one of names names. Empty on success, else
// "fundingInfo: expected an array", "fundingInfo: a row without a symbol" or
// "fundingInfo: <S> without a fundingIntervalHours" (a positive integer); rows before the
// failure stay.
std::string parse_funding_info(const char* body, std::size_t len,
                               std::span<const std::string_view> names,
                               std::vector<FundingInfoRow>& rows);

// /fapi/v3/positionRisk: one row per entry appended. Empty on success, else
// "positionRisk: expected an array" or "positionRisk: entry without symbol or
// positionAmt" (rows before the bad entry stay).
std::string parse_position_risk(const char* body, std::size_t len,
                                std::vector<PositionRiskRow>& rows);

// /fapi/v3/balance: one row per entry, none refused. Empty on success, else
// "balance: expected an array".
std::string parse_balances(const char* body, std::size_t len, std::vector<BalanceRow>& rows);

// The six figures of /fapi/v3/account (totals) or of one of its "assets" (not totals):
// available balance, max withdraw amount, initial margin, wallet balance, margin balance,
// maintenance margin. False at the first one missing or unreadable; those before stay.
bool parse_account_totals(const simdjson::dom::element& object, bool totals,
                          int64_t (&out)[6]) noexcept;

}  // namespace quovix::venues::binance_usdm
