#include "quovix/venues/binance_usdm/account_readers.hpp"

#include <optional>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/decimal.hpp"
#include "quovix/core/json_fields.hpp"

namespace quovix::venues::binance_usdm {
namespace {

namespace dom = simdjson::dom;

// The body's root array; false for a body that is not valid JSON or not an array.
bool root_array(dom::parser& parser, const char* body, std::size_t len, dom::array& out) {
  const simdjson::padded_string copy(body, len);
  dom::element root;
  return parser.parse(copy).get(root) == simdjson::SUCCESS &&
         root.get_array().get(out) == simdjson::SUCCESS;
}

// A string member that the strict 1e-8 reader accepts.
int64_t figure_or_zero(const dom::element& o, const char* key) noexcept {
  int64_t v = 0;
  return json_price_field(o, key, v) ? v : 0;
}

}  // namespace

std::string string_field(const dom::element& object, const char* key) {
  return json_string_field(object, key);
}

std::string parse_position_risk(const char* body, std::size_t len,
                                std::vector<PositionRiskRow>& rows) {
  dom::parser parser;
  dom::array entries;
  if (!root_array(parser, body, len, entries)) return "positionRisk: expected an array";
  for (const dom::element e : entries) {
    PositionRiskRow row;
    row.symbol = string_field(e, "symbol");
    row.position_side = string_field(e, "positionSide");
    if (row.symbol.empty() || !json_qty_field(e, "positionAmt", row.position_amt)) {
      return "positionRisk: entry without symbol or positionAmt";
    }
    // Entry prices are averages and may carry more digits than the 1e-8 grid.
    if (const std::optional<std::string_view> t = json_string_view_field(e, "entryPrice")) {
      const DecimalResult r = parse_decimal_rounded(*t);
      if (r) row.entry_price = r.value();
    }
    rows.push_back(std::move(row));
  }
  return {};
}

std::string parse_balances(const char* body, std::size_t len, std::vector<BalanceRow>& rows) {
  dom::parser parser;
  dom::array entries;
  if (!root_array(parser, body, len, entries)) return "balance: expected an array";
  for (const dom::element e : entries) {
    rows.push_back(BalanceRow{string_field(e, "asset"), figure_or_zero(e, "balance"),
                              figure_or_zero(e, "availableBalance")});
  }
  return {};
}

bool parse_account_totals(const dom::element& object, bool totals, int64_t (&out)[6]) noexcept {
  static constexpr const char* kTotals[6] = {"availableBalance",   "maxWithdrawAmount",
                                             "totalInitialMargin", "totalWalletBalance",
                                             "totalMarginBalance", "totalMaintMargin"};
  static constexpr const char* kAsset[6] = {"availableBalance", "maxWithdrawAmount",
                                            "initialMargin",    "walletBalance",
                                            "marginBalance",    "maintMargin"};
  const char* const* keys = totals ? kTotals : kAsset;
  for (std::size_t i = 0; i < 6; ++i) {
    if (!json_price_field(object, keys[i], out[i])) return false;
  }
  return true;
}

}  // namespace quovix::venues::binance_usdm
