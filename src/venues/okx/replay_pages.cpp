/*
 * Turns a fills or bills reply body into fixed-point rows for replay. Both parsers hand
 * read_reply_rows a lambda that fills one fresh row from one element and returns an error text. An
 * empty text lets the row be appended; the first non-empty one ends the page and becomes the
 * parser's result. Identifiers are checked before figures, because the later error texts quote
 * them.
 */
#include "venues/okx/replay_pages.hpp"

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

// A missing or empty fee is no fee, but one that is sent must read. A fee is money, not a
// quantity, so digits beyond 8 round instead of failing the page.
bool replay_fee(const dom::element& e, int64_t& fee) noexcept {
  const std::optional<std::string_view> text = json_string_view_field(e, "fee");
  // Leaves fee untouched, so the row keeps the 0 it was constructed with.
  if (!text || text->empty()) return true;
  // Works in 1e-8 units: "-0.000000015" is -1.5 units and becomes -2.
  const DecimalResult r = parse_decimal_rounded(*text);
  if (!r) return false;
  fee = r.value();
  return true;
}

}  // namespace

std::string parse_fills_page(std::string_view body, std::vector<FillRecord>& rows) {
  return read_reply_rows(body, "fills", rows,
                         [&](const dom::element& e, FillRecord& row) -> std::string {
                           row.inst_id = json_string_field(e, "instId");
                           row.trade_id = json_string_field(e, "tradeId");
                           row.ord_id = json_string_field(e, "ordId");
                           row.cl_ord_id = json_string_field(e, "clOrdId");
                           row.bill_id = json_string_field(e, "billId");
                           row.side = json_string_field(e, "side");
                           row.exec_type = json_string_field(e, "execType");
                           row.fee_ccy = json_string_field(e, "feeCcy");
                           // Only these three are required; ordId, clOrdId, side, execType and
                           // feeCcy may come back empty and the row still passes.
                           if (row.inst_id.empty() || row.trade_id.empty() || row.bill_id.empty()) {
                             return "fills: entry without instId, tradeId or billId";
                           }
                           // Price and size get no rounding, unlike the fee: a ninth fractional
                           // digit fails the page rather than altering a traded quantity.
                           if (!json_price_field(e, "fillPx", row.fill_px) ||
                               !json_qty_field(e, "fillSz", row.fill_sz)) {
                             return "fills: bad fillPx or fillSz for trade " + row.trade_id;
                           }
                           if (!replay_fee(e, row.fee))
                             return "fills: bad fee for trade " + row.trade_id;
                           if (!json_int_field(e, "ts", row.ts))
                             return "fills: bad ts for trade " + row.trade_id;
                           // fillTime is the match time; a row without it has only ts to go by.
                           if (!json_int_field(e, "fillTime", row.fill_time))
                             row.fill_time = row.ts;
                           return {};
                         });
}

std::string parse_bills_page(std::string_view body, std::vector<BillRecord>& rows) {
  return read_reply_rows(
      body, "bills", rows, [&](const dom::element& e, BillRecord& row) -> std::string {
        row.bill_id = json_string_field(e, "billId");
        if (row.bill_id.empty()) return "bills: entry without billId";
        row.inst_id = json_string_field(e, "instId");
        row.ccy = json_string_field(e, "ccy");
        row.type = json_string_field(e, "type");
        row.sub_type = json_string_field(e, "subType");
        const std::optional<std::string_view> bal_chg = json_string_view_field(e, "balChg");
        // Unlike a fill's fee, a missing amount is an error here: taken as 0, it would pass for a
        // bill that moved no money.
        if (!bal_chg) return "bills: no balChg for bill " + row.bill_id;
        // Funding amounts can run past 8 fractional digits; they round to 1e-8.
        const DecimalResult r = parse_decimal_rounded(*bal_chg);
        // An empty balChg passes the check above and is refused here.
        if (!r) return "bills: bad balChg for bill " + row.bill_id;
        row.bal_chg = r.value();
        if (!json_int_field(e, "ts", row.ts)) return "bills: bad ts for bill " + row.bill_id;
        return {};
      });
}

}  // namespace quovix::venues::okx
