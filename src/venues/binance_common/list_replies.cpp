/*
 * Reads a JSON list reply in one forward pass with simdjson's on-demand parser and pushes each row
 * out as soon as it is decoded. The two parse functions find the array, then share one walker,
 * which they give a row reader for their record type. The walker stops at the first row it can't
 * read, and that becomes the function's result. The lazy pass looks only at what it visits, so a
 * reply that is itself the whole document gets a second, full check after its rows have gone out.
 */
#include "venues/binance_common/list_replies.hpp"

#include "quovix/venues/text/json_read.hpp"
#include "quovix/venues/text/json_shape.hpp"

namespace quovix::venues::binance {
namespace {

using json::Got;
namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// The third argument is a promise about the buffer, not something simdjson can verify: it reads in
// blocks past len, so kPadding bytes after the text must be readable. Nothing is copied here, so
// text and parser must both outlive doc, and iterating the parser again invalidates it.
inline bool padded_iterate(od::parser& parser, std::size_t len, const char* text,
                           od::document& doc) noexcept {
  return parser.iterate(simdjson::padded_string_view(text, len, len + json::kPadding)).get(doc) ==
         SUCCESS;
}

template <class Row, class Read>
uint8_t walk_rows(od::array& rows, Read&& read, RowSink<Row>& on_row) noexcept {
  for (auto element : rows) {
    od::value v;
    // Errors met while stepping through the array arrive on the element, so a broken separator or
    // a list cut short ends the walk here.
    if (element.get(v) != SUCCESS) return kListReplyUnreadable;
    od::object o;
    if (v.get_object().get(o) != SUCCESS) return kListReplyUnreadable;
    // A new record for each row keeps a value from the previous row out of the next one.
    Row row{};
    if (!read(o, row)) return kListReplyUnreadable;
    on_row(row);
  }
  // An empty array also ends here, with no callback made.
  return kListReplyOk;
}

}  // namespace

// Stops at the first field that fails, so out may be partly filled when this returns false;
// walk_rows drops such a row.
bool read_open_order_row(od::object& row, OpenOrderRecord& out) noexcept {
  if (json::text(row, "symbol", out.symbol) != Got::Yes) return false;
  if (json::int64(row, "orderId", out.order_id) != Got::Yes) return false;
  if (json::text(row, "clientOrderId", out.client_order_id) != Got::Yes) return false;
  if (json::text(row, "price", out.price) != Got::Yes) return false;
  if (json::text(row, "origQty", out.orig_qty) != Got::Yes) return false;
  if (json::text(row, "executedQty", out.executed_qty) != Got::Yes) return false;
  if (json::text(row, "status", out.status) != Got::Yes) return false;
  // The view is emptied on any outcome but Yes, before json::optional decides whether that outcome
  // is tolerable or fails the row.
  const Got tif = json::text(row, "timeInForce", out.time_in_force);
  if (tif != Got::Yes) out.time_in_force = {};
  if (!json::optional(tif)) return false;
  if (json::text(row, "type", out.type) != Got::Yes) return false;
  return json::text(row, "side", out.side) == Got::Yes;
}

bool read_my_trade_row(od::object& row, MyTradeRecord& out, bool futures_keys) noexcept {
  if (json::text(row, "symbol", out.symbol) != Got::Yes) return false;
  if (json::int64(row, "id", out.id) != Got::Yes) return false;
  if (json::int64(row, "orderId", out.order_id) != Got::Yes) return false;
  if (json::text(row, "price", out.price) != Got::Yes) return false;
  if (json::text(row, "qty", out.qty) != Got::Yes) return false;
  const Got fee = json::text(row, "commission", out.commission);
  if (fee != Got::Yes) out.commission = {};
  if (!json::optional(fee)) return false;
  const Got asset = json::text(row, "commissionAsset", out.commission_asset);
  if (asset != Got::Yes) out.commission_asset = {};
  if (!json::optional(asset)) return false;
  if (json::int64(row, "time", out.time) != Got::Yes) return false;
  // With futures_keys set the look-up is for "buyer", otherwise for "isBuyer". This flag is
  // required, while the maker flag below goes through json::optional.
  if (json::boolean(row, futures_keys ? "buyer" : "isBuyer", out.is_buyer) != Got::Yes) {
    return false;
  }
  const Got maker = json::boolean(row, futures_keys ? "maker" : "isMaker", out.is_maker);
  if (maker != Got::Yes) out.is_maker = false;
  return json::optional(maker);
}

uint8_t parse_open_orders(od::parser& parser, std::size_t len, const char* text, bool array_form,
                          RowSink<OpenOrderRecord> on_row) noexcept {
  od::document doc;
  if (!padded_iterate(parser, len, text, doc)) return kListReplyUnreadable;
  od::array rows;
  if (array_form) {
    if (doc.get_array().get(rows) != SUCCESS) return kListReplyUnreadable;
  } else {
    od::object root;
    if (doc.get_object().get(root) != SUCCESS) return kListReplyUnreadable;
    // Members in order up to "result"; what follows it is not read.
    od::value result;
    if (root.find_field("result").get(result) != SUCCESS) return kListReplyUnreadable;
    if (result.get_array().get(rows) != SUCCESS) return kListReplyUnreadable;
  }
  const uint8_t rc = walk_rows<OpenOrderRecord>(
      rows, [](od::object& o, OpenOrderRecord& r) { return read_open_order_row(o, r); }, on_row);
  // A REST body must be sound to its end, which the lazy parser does not look at; the
  // rows go out as they are read all the same. A WebSocket API frame was checked by its
  // envelope reader, and what follows its "result" is not read.
  if (rc == kListReplyOk && array_form && !well_formed_json(text, len, true)) {
    return kListReplyUnreadable;
  }
  return rc;
}

uint8_t parse_my_trades(od::parser& parser, std::size_t len, const char* text, bool futures_keys,
                        RowSink<MyTradeRecord> on_row) noexcept {
  od::document doc;
  if (!padded_iterate(parser, len, text, doc)) return kListReplyUnreadable;
  od::array rows;
  if (doc.get_array().get(rows) != SUCCESS) return kListReplyUnreadable;
  const uint8_t rc = walk_rows<MyTradeRecord>(
      rows,
      [futures_keys](od::object& o, MyTradeRecord& r) {
        return read_my_trade_row(o, r, futures_keys);
      },
      on_row);
  // Needed only after a good walk, since a failed one already returns the same code. Text after
  // the closing bracket, for example, goes unnoticed by the walk and is left to this check.
  if (rc == kListReplyOk && !well_formed_json(text, len, true)) return kListReplyUnreadable;
  return rc;
}

}  // namespace quovix::venues::binance
