#include "venues/coinbase/exchange_fills.hpp"

#include <simdjson.h>

#include <optional>
#include <utility>

#include "quovix/core/decimal.hpp"
#include "quovix/core/json_fields.hpp"
#include "quovix/core/utc_time.hpp"
#include "venues/coinbase/reply_helpers.hpp"

namespace quovix::venues::coinbase {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// One element of the page into row; the error text, empty when it reads.
std::string xf_read_row(const dom::element& fill, FillRow& row) {
  dom::object object;
  int64_t trade_id = 0;
  // A trade id must be exact: a string, a float or a number beyond int64 could name two
  // different fills alike once the seen set compares their texts.
  if (fill.get_object().get(object) != SUCCESS ||
      object["trade_id"].get_int64().get(trade_id) != SUCCESS) {
    return "fills: row without trade_id";
  }
  row.trade_id = trade_id;
  row.order_id = json_string_field(fill, "order_id");
  row.product_id = json_string_field(fill, "product_id");
  row.side = json_string_field(fill, "side");
  row.liquidity = json_string_field(fill, "liquidity");
  // A trade of nothing, or at no price, would book a fill that never happened.
  if (!json_price_field(fill, "price", row.price) || !json_qty_field(fill, "size", row.size) ||
      row.price <= 0 || row.size <= 0) {
    return "fills: bad price or size in trade " + std::to_string(trade_id);
  }
  const std::optional<std::string_view> fee = json_string_view_field(fill, "fee");
  if (fee && !fee->empty()) {
    const DecimalResult value = parse_decimal(*fee);
    if (!value) return "fills: bad fee in trade " + std::to_string(trade_id);
    row.fee = value.value();
  }
  const std::optional<std::string_view> created = json_string_view_field(fill, "created_at");
  const int64_t ns = created ? parse_utc_timestamp_ns(*created) : 0;
  row.created_ms = ns > 0 ? ns / 1'000'000 : 0;
  return {};
}

}  // namespace

std::string parse_fills_page(std::string_view body, std::vector<FillRow>& out) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "fills: invalid JSON";
  dom::array fills;
  if (root.get_array().get(fills) != SUCCESS) return reply_error_text(root, "fills");
  // Read aside first: a bad row drops the whole page, the rows before it included.
  std::vector<FillRow> rows;
  rows.reserve(fills.size());
  for (const dom::element fill : fills) {
    FillRow row;
    std::string error = xf_read_row(fill, row);
    if (!error.empty()) return error;
    rows.push_back(std::move(row));
  }
  if (out.empty()) {
    out = std::move(rows);
  } else {
    out.insert(out.end(), std::make_move_iterator(rows.begin()),
               std::make_move_iterator(rows.end()));
  }
  return {};
}

}  // namespace quovix::venues::coinbase
