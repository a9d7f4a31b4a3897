#include "venues/okx/account_pages.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "quovix/core/decimal.hpp"
#include "quovix/core/json_fields.hpp"
#include "reply_rows.hpp"
#include "venues/okx/envelope.hpp"

namespace quovix::venues::okx {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// An amount member of the balance reply. OKX sends "" for a figure that does not apply
// to the account's level, so absent, empty or not a string is "not given" (given false,
// value 0); a given text must read, rounded beyond 8 fractional digits.
bool balance_amount(const dom::element& e, const char* key, bool& given, int64_t& value) noexcept {
  given = false;
  value = 0;
  const std::optional<std::string_view> text = json_string_view_field(e, key);
  if (!text || text->empty()) return true;
  const DecimalResult r = parse_decimal_rounded(*text);
  if (!r) return false;
  given = true;
  value = r.value();
  return true;
}

bool balance_amount(const dom::element& e, const char* key, int64_t& value) noexcept {
  bool given = false;
  return balance_amount(e, key, given, value);
}

// The cross-currency account row of levels 3 and 4. False when a figure does not read
// or the available figure leaves 64 bits.
bool balance_account_row(const dom::element& account, BalanceRow& row) noexcept {
  bool given = false;
  int64_t total_eq = 0;
  int64_t adj_eq = 0;
  int64_t avail_eq = 0;
  int64_t imr = 0;
  int64_t mmr = 0;
  bool avail_given = false;
  if (!balance_amount(account, "totalEq", total_eq) || !balance_amount(account, "adjEq", adj_eq) ||
      !balance_amount(account, "availEq", avail_given, avail_eq) ||
      !balance_amount(account, "imr", given, imr) || !balance_amount(account, "mmr", given, mmr)) {
    return false;
  }
  const int64_t free_eq = avail_given ? avail_eq : adj_eq;
  if (__builtin_sub_overflow(free_eq, imr, &row.available)) return false;
  row.asset = "USD";
  row.frozen = imr;
  row.total = total_eq;
  row.equity = adj_eq;
  row.maintenance = mmr;
  return true;
}

// One "details" element; the text after "balance: " on failure, empty on success.
std::string balance_detail_row(const dom::element& e, uint8_t account_level, BalanceRow& row) {
  const std::optional<std::string_view> ccy = json_string_view_field(e, "ccy");
  if (!ccy || ccy->empty()) return "entry without ccy";
  row.asset.assign(*ccy);
  int64_t avail_bal = 0;
  int64_t frozen_bal = 0;
  int64_t cash_bal = 0;
  int64_t eq = 0;
  int64_t avail_eq = 0;
  int64_t mmr = 0;
  bool avail_eq_given = false;
  if (!balance_amount(e, "availBal", avail_bal) || !balance_amount(e, "frozenBal", frozen_bal) ||
      !balance_amount(e, "cashBal", cash_bal) || !balance_amount(e, "eq", eq) ||
      !balance_amount(e, "availEq", avail_eq_given, avail_eq) || !balance_amount(e, "mmr", mmr)) {
    return "bad amount for " + row.asset;
  }
  row.frozen = frozen_bal;
  if (account_level <= 1) {
    // Spot accounts carry no equity figures; what the asset holds is free plus on order.
    row.available = avail_bal;
    if (__builtin_add_overflow(avail_bal, frozen_bal, &row.total)) {
      return "bad amount for " + row.asset;
    }
    row.equity = row.total;
    row.maintenance = 0;
    return {};
  }
  // Only the futures level reports a per-currency availEq worth taking over availBal.
  row.available = account_level == 2 && avail_eq_given ? avail_eq : avail_bal;
  row.total = cash_bal;
  row.equity = eq;
  row.maintenance = mmr;
  return {};
}

std::string balance_parse(std::string_view body, uint8_t account_level, BalanceReply& out) {
  dom::parser parser;
  dom::array data;
  std::string err = parse_reply_envelope(parser, body, "balance", data);
  if (!err.empty()) return err;
  dom::element account;
  if (data.at(0).get(account) != SUCCESS) return "balance: empty data";
  if (!json_int_field(account, "uTime", out.u_time_ms)) return "balance: bad uTime";
  if (account_level == 3 || account_level == 4) {
    if (!balance_account_row(account, out.account_row)) return "balance: bad account-level amount";
    out.has_account_row = true;
  }
  dom::object o;
  dom::array details;
  if (account.get_object().get(o) != SUCCESS ||
      o.at_key("details").get_array().get(details) != SUCCESS) {
    return "balance: missing details";
  }
  for (const dom::element e : details) {
    BalanceRow row;
    std::string fault = balance_detail_row(e, account_level, row);
    if (!fault.empty()) return "balance: " + fault;
    out.rows.push_back(std::move(row));
  }
  return {};
}

}  // namespace

std::string parse_balance_reply(std::string_view body, uint8_t account_level, BalanceReply& out) {
  out = BalanceReply{};
  std::string err = balance_parse(body, account_level, out);
  // A reconcile must never act on half a balance list.
  if (!err.empty()) out.rows.clear();
  return err;
}

std::string parse_positions_reply(std::string_view body, std::vector<PositionRow>& rows) {
  return read_reply_rows(
      body, "positions", rows, [&](const dom::element& e, PositionRow& row) -> std::string {
        row.inst_id = json_string_field(e, "instId");
        if (row.inst_id.empty()) return "positions: entry without instId";
        row.pos_side = json_string_field(e, "posSide");
        // An empty pos is a flat position, not a fault.
        const std::optional<std::string_view> pos = json_string_view_field(e, "pos");
        if (pos && !pos->empty()) {
          const DecimalResult r = parse_decimal(*pos);
          if (!r) return "positions: bad pos for " + row.inst_id;
          row.pos = r.value();
        }
        (void)json_price_field(e, "avgPx", row.avg_px);
        return {};
      });
}

}  // namespace quovix::venues::okx
