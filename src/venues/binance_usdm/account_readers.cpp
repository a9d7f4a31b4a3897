/*
 * Reads USD-M REST replies into records with simdjson's DOM parser. Each list reader parses a
 * padded copy of the body, walks the array and appends a row per accepted entry, returning an
 * empty text on success or a message at the first entry it refuses. Rows own their strings because
 * the parser holding the text dies when the reader returns. Output vectors are appended to and
 * never cleared, so a caller that reuses one has to clear it, and after a failure they may hold
 * earlier rows.
 */
#include "venues/binance_usdm/account_readers.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "quovix/core/decimal.hpp"
#include "quovix/core/json_fields.hpp"
#include "quovix/venues/text/nocase_match.hpp"

namespace quovix::venues::binance_usdm {
namespace {

namespace dom = simdjson::dom;

// The body's root array; false for a body that is not valid JSON or not an array.
bool root_array(dom::parser& parser, const char* body, std::size_t len, dom::array& out) {
  // The copy can go at return: the DOM keeps strings and numbers in the parser's own buffers. out
  // therefore lives only as long as parser does and until its next parse.
  const simdjson::padded_string copy(body, len);
  dom::element root;
  return parser.parse(copy).get(root) == simdjson::SUCCESS &&
         root.get_array().get(out) == simdjson::SUCCESS;
}

// A string member that the strict 1e-8 reader accepts.
int64_t figure_or_zero(const dom::element& o, const char* key) noexcept {
  int64_t v = 0;
  // A missing or unreadable figure comes back as 0, the same as a real zero.
  return json_price_field(o, key, v) ? v : 0;
}

bool names_one_of(std::string_view symbol, std::span<const std::string_view> names) noexcept {
  for (const std::string_view n : names) {
    // Equal length plus containment makes a whole-name match: btcusdt matches BTCUSDT, while a
    // longer symbol that merely starts with it does not.
    if (n.size() == symbol.size() && contains_nocase(symbol, n)) return true;
  }
  return false;
}

// One symbols[] element the venue trades into row; empty, or the failure text.
std::string read_symbol(const dom::element& e, const std::string& name, ExchangeSymbol& row) {
  row.symbol = name;
  row.status = json_string_field(e, "status");
  row.contract_type = json_string_field(e, "contractType");
  dom::array tifs;
  if (e["timeInForce"].get_array().get(tifs) == simdjson::SUCCESS) {
    row.accepts_gtx = false;
    for (const dom::element t : tifs) {
      std::string_view v;
      if (t.get_string().get(v) == simdjson::SUCCESS && v == "GTX") row.accepts_gtx = true;
    }
  }
  dom::array filters;
  if (e["filters"].get_array().get(filters) != simdjson::SUCCESS) {
    return "exchangeInfo: " + name + " without filters";
  }
  // PRICE_FILTER and LOT_SIZE are both required, whatever their order in the array. MIN_NOTIONAL
  // is optional and leaves min_notional at 0 when absent; other filter types are passed over.
  bool price = false;
  bool lot = false;
  for (const dom::element f : filters) {
    const std::optional<std::string_view> type = json_string_view_field(f, "filterType");
    if (!type) continue;
    if (*type == "PRICE_FILTER") {
      if (!json_qty_field(f, "tickSize", row.tick_size)) {
        return "exchangeInfo: bad PRICE_FILTER for " + name;
      }
      price = true;
    } else if (*type == "LOT_SIZE") {
      if (!json_qty_field(f, "stepSize", row.step_size) ||
          !json_qty_field(f, "minQty", row.min_qty) || !json_qty_field(f, "maxQty", row.max_qty)) {
        return "exchangeInfo: bad LOT_SIZE for " + name;
      }
      lot = true;
    } else if (*type == "MIN_NOTIONAL") {
      if (!json_price_field(f, "notional", row.min_notional)) {
        return "exchangeInfo: bad MIN_NOTIONAL for " + name;
      }
    }
  }
  if (!price || !lot) return "exchangeInfo: " + name + " lacks PRICE_FILTER/LOT_SIZE";
  return {};
}

}  // namespace

std::string parse_exchange_info(const char* body, std::size_t len,
                                std::span<const std::string_view> names,
                                std::vector<RateLimitRule>& rules,
                                std::vector<ExchangeSymbol>& rows) {
  dom::parser parser;
  const simdjson::padded_string copy(body, len);
  dom::element root;
  if (parser.parse(copy).get(root) != simdjson::SUCCESS) return "exchangeInfo: invalid JSON";
  dom::array limits;
  // Rate limits are optional, and rules are appended before symbols[] is examined, so they stay in
  // the vector even when the call then fails.
  if (root["rateLimits"].get_array().get(limits) == simdjson::SUCCESS) {
    for (const dom::element e : limits) {
      RateLimitRule rule;
      rule.type = json_string_field(e, "rateLimitType");
      rule.interval = json_string_field(e, "interval");
      // v is shared by both reads but copied only after a successful one, so a bad limit cannot
      // pick up intervalNum's value.
      int64_t v = 0;
      if (e["intervalNum"].get_int64().get(v) == simdjson::SUCCESS) rule.interval_num = v;
      if (e["limit"].get_int64().get(v) == simdjson::SUCCESS) rule.limit = v;
      rules.push_back(std::move(rule));
    }
  }
  dom::array symbols;
  if (root["symbols"].get_array().get(symbols) != simdjson::SUCCESS) {
    return "exchangeInfo: missing symbols[]";
  }
  for (const dom::element e : symbols) {
    const std::optional<std::string_view> name = json_string_view_field(e, "symbol");
    // The name test runs before the filter, so one nameless entry fails the whole body even if no
    // wanted symbol is affected. A wanted name that never appears produces no error, only no row.
    if (!name) return "exchangeInfo: symbol without name";
    if (!names_one_of(*name, names)) continue;
    ExchangeSymbol row;
    std::string error = read_symbol(e, std::string(*name), row);
    if (!error.empty()) return error;
    rows.push_back(std::move(row));
  }
  return {};
}

std::string parse_funding_info(const char* body, std::size_t len,
                               std::span<const std::string_view> names,
                               std::vector<FundingInfoRow>& rows) {
  dom::parser parser;
  dom::array entries;
  if (!root_array(parser, body, len, entries)) return "fundingInfo: expected an array";
  for (const dom::element e : entries) {
    const std::optional<std::string_view> symbol = json_string_view_field(e, "symbol");
    if (!symbol) return "fundingInfo: a row without a symbol";
    if (!names_one_of(*symbol, names)) continue;
    int64_t hours = 0;
    // The interval has to be a bare JSON integer above 0: 8 gives a row, while "8" or 0 ends the
    // read.
    if (e["fundingIntervalHours"].get_int64().get(hours) != simdjson::SUCCESS || hours <= 0) {
      return "fundingInfo: " + std::string(*symbol) + " without a fundingIntervalHours";
    }
    rows.push_back(FundingInfoRow{std::string(*symbol), hours});
  }
  return {};
}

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
    // The amount is signed 1e-8 fixed point, so "-0.5" gives -50000000. A row with amount 0 is
    // appended like the others.
    if (row.symbol.empty() || !json_qty_field(e, "positionAmt", row.position_amt)) {
      return "positionRisk: entry without symbol or positionAmt";
    }
    // Entry prices are averages and may carry more digits than the 1e-8 grid.
    if (const std::optional<std::string_view> t = json_string_view_field(e, "entryPrice")) {
      // An average with nine decimals is rounded here instead of failing the entry; text that
      // still does not parse leaves entry_price at 0.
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
    // An entry without an asset name still gives a row, with an empty asset.
    rows.push_back(BalanceRow{string_field(e, "asset"), figure_or_zero(e, "balance"),
                              figure_or_zero(e, "availableBalance")});
  }
  return {};
}

bool parse_account_totals(const dom::element& object, bool totals, int64_t (&out)[6]) noexcept {
  // Both lists must keep the same order, because the index alone ties a name to its slot: i = 3
  // reads totalWalletBalance or walletBalance, and either lands in out[3].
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
