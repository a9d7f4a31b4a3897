/*
 * Reads two kinds of reference reply: the instrument list and the venue's clock. Each instrument
 * entry passes through ref_read_instrument, which insists on symbol, tick size and lot size and
 * treats the remaining limits as optional. Errors come back as text, and an empty string means
 * success.
 */
#include "venues/bybit/replies.hpp"

#include <optional>
#include <string>
#include <utility>

#include <simdjson.h>

#include "quovix/core/decimal.hpp"
#include "quovix/core/json_fields.hpp"
#include "reply_body.hpp"

namespace quovix::venues::bybit {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// A filter member counts only as a string its decimal reader accepts; the caller's out
// is left alone otherwise.
bool ref_filter_decimal(const dom::element& filter, const char* key, int64_t& out) noexcept {
  // The untouched out is what lets callers try a second key after a failed first one, and lets an
  // optional limit keep the record's default.
  const std::optional<std::string_view> t = json_string_view_field(filter, key);
  if (!t) return false;
  const DecimalResult r = parse_decimal(*t);
  if (!r) return false;
  out = r.value();
  return true;
}

bool ref_filter_price(const dom::element& filter, const char* key, int64_t& out) noexcept {
  const std::optional<std::string_view> t = json_string_view_field(filter, key);
  if (!t) return false;
  const ParsedValue p = Price::parse(*t);
  if (!p.ok) return false;
  out = p.value;
  return true;
}

// One result.list entry; empty, or the failure text.
std::string ref_read_instrument(const dom::element& e, InstrumentRecord& rec) {
  const std::optional<std::string_view> symbol = json_string_view_field(e, "symbol");
  if (!symbol) return "instruments-info: entry without symbol";
  // Assigned first because the error texts below name the instrument by rec.symbol.
  rec.symbol.assign(*symbol);
  rec.base_coin = json_string_field(e, "baseCoin");
  rec.quote_coin = json_string_field(e, "quoteCoin");
  rec.status = json_string_field(e, "status");
  rec.settle_coin = json_string_field(e, "settleCoin");
  rec.contract_type = json_string_field(e, "contractType");
  int64_t minutes = 0;
  // A funding interval that is absent or no integer leaves the record's default and does not
  // refuse the entry.
  if (e["fundingInterval"].get_int64().get(minutes) == SUCCESS) rec.funding_interval_min = minutes;
  dom::element lot;
  dom::element price;
  if (e["lotSizeFilter"].get(lot) != SUCCESS || e["priceFilter"].get(price) != SUCCESS) {
    return "instruments-info: " + rec.symbol + " lacks lotSizeFilter/priceFilter";
  }
  if (!ref_filter_decimal(price, "tickSize", rec.tick_size)) {
    return "instruments-info: bad tickSize for " + rec.symbol;
  }
  // The second key is tried only when the first is absent or unreadable. With no basePrecision and
  // a qtyStep of "0.001", lot_size comes from qtyStep; with neither readable the entry is refused.
  if (!ref_filter_decimal(lot, "basePrecision", rec.lot_size) &&
      !ref_filter_decimal(lot, "qtyStep", rec.lot_size)) {
    return "instruments-info: bad basePrecision/qtyStep for " + rec.symbol;
  }
  (void)ref_filter_decimal(lot, "minOrderQty", rec.min_qty);
  (void)ref_filter_decimal(lot, "maxOrderQty", rec.max_qty);
  // Linear names its market-order limit maxMktOrderQty, spot maxMarketOrderQty.
  if (!ref_filter_decimal(lot, "maxMktOrderQty", rec.max_market_qty)) {
    (void)ref_filter_decimal(lot, "maxMarketOrderQty", rec.max_market_qty);
  }
  if (!ref_filter_price(lot, "minOrderAmt", rec.min_notional)) {
    (void)ref_filter_price(lot, "minNotionalValue", rec.min_notional);
  }
  (void)ref_filter_price(lot, "maxOrderAmt", rec.max_notional);
  return {};
}

}  // namespace

// Records are appended to out, which is not cleared here. The first bad entry stops the reading
// and leaves those before it in out, so a caller must look at the returned text before using the
// list.
std::string parse_instruments_info(std::string_view body, std::vector<InstrumentRecord>& out) {
  dom::parser parser;
  dom::element result;
  dom::array list;
  std::string err = parse_list_reply(parser, body, "instruments-info", result, list);
  if (!err.empty()) return err;
  for (const dom::element e : list) {
    InstrumentRecord rec;
    err = ref_read_instrument(e, rec);
    if (!err.empty()) return err;
    out.push_back(std::move(rec));
  }
  return {};
}

std::string parse_server_time(std::string_view body, int64_t& venue_ms) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply_body(parser, body, root)) return "time: invalid JSON";
  dom::element result;
  if (root["result"].get(result) == SUCCESS) {
    if (const std::optional<std::string_view> nano = json_string_view_field(result, "timeNano")) {
      const DecimalResult ns = parse_int(*nano);
      if (ns) {
        // Nanoseconds are cut down to whole milliseconds, not rounded: 1700000000123999999 gives
        // 1700000000123.
        venue_ms = ns.value() / 1'000'000;
        return {};
      }
    }
  }
  // Reached when result, timeNano or its number cannot be read. The top-level time is taken as
  // milliseconds without conversion.
  int64_t ms = 0;
  if (root["time"].get_int64().get(ms) == SUCCESS) {
    venue_ms = ms;
    return {};
  }
  return "time: missing result.timeNano/time";
}

}  // namespace quovix::venues::bybit
