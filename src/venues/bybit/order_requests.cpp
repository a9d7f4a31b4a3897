/*
 * Formats one order command as the JSON object Bybit takes to create, cancel or amend an order.
 * encode_order_args turns away commands whose instrument has no symbol, writes category and
 * symbol, then picks the helpers by the command's kind. The helpers append to the same JsonWriter,
 * so the order of calls is the order of members. Nothing is kept between calls, and a result of 0
 * means the buffer holds nothing to send.
 */
#include "venues/bybit/order_requests.hpp"

#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/json_writer.hpp"

namespace quovix::venues::bybit {
namespace {

void order_decimal(JsonWriter& w, std::string_view name, int64_t v) noexcept {
  char text[kDecimal8MaxChars];
  w.key(name).string_value(std::string_view(text, format_decimal8(v, text)));
}

void order_link_id(JsonWriter& w, uint64_t id) noexcept {
  w.key("orderLinkId").string_value(format_client_order_id(ClientOrderId{id}).view());
}

// A cancel or amend names the order by the venue's id when the engine has it, else by the
// id the venue knows it under: the first id of an amended order, not the newest.
void order_name(JsonWriter& w, const OrderCommandView& cmd, const OrderShadow* shadow,
                uint64_t fallback) noexcept {
  if (!cmd.venue_order_id.empty()) {
    w.key("orderId").string_value(cmd.venue_order_id);
    return;
  }
  // An order created as 7 and amended to 8 has link_id 7, so its next amend names 7 where the
  // fallback would say 8.
  order_link_id(w, shadow != nullptr && shadow->link_id != 0 ? shadow->link_id : fallback);
}

std::string_view order_tif(const OrderCommandView& cmd) noexcept {
  // Post-only is an order type in the command but a time in force at Bybit, so it is tested first
  // and cmd.time_in_force is then ignored.
  if (cmd.order_type == 2) return "PostOnly";
  return cmd.time_in_force == 1 ? "IOC" : cmd.time_in_force == 2 ? "FOK" : "GTC";
}

void order_new(JsonWriter& w, const OrderCommandView& cmd, bool linear) noexcept {
  const bool market = cmd.order_type == 1;
  w.key("side").string_value(cmd.side != 0 ? "Sell" : "Buy");
  w.key("orderType").string_value(market ? "Market" : "Limit");
  order_decimal(w, "qty", cmd.qty);
  if (market && !linear) {
    // The quantity counts the base asset (the venue's default for a market buy is quote).
    w.key("marketUnit").string_value("baseCoin");
    order_link_id(w, cmd.client_order_id);
    return;
  }
  if (!market) {
    order_decimal(w, "price", cmd.price);
    w.key("timeInForce").string_value(order_tif(cmd));
  }
  order_link_id(w, cmd.client_order_id);
  if (!linear) return;
  w.key("positionIdx").int_value(0);
  if (cmd.reduce_only != 0) w.key("reduceOnly").bool_value(true);
}

}  // namespace

std::size_t encode_order_args(const RequestContext& context, const OrderCommandView& cmd,
                              const OrderShadow* shadow, char* out,
                              std::size_t capacity) noexcept {
  if (context.symbols == nullptr || cmd.instrument >= InstrumentIndex::kMaxInstruments) return 0;
  const std::string_view symbol = context.symbols->upper(cmd.instrument);
  if (symbol.empty()) return 0;
  // A cancel can go out on the fallback id alone; an amend is refused without its shadow.
  if (cmd.kind == 2 && shadow == nullptr) return 0;
  const bool linear = context.category == BybitCategory::Linear;
  JsonWriter w(out, capacity < kOrderArgsBytes ? capacity : kOrderArgsBytes);
  w.begin_object();
  w.key("category").string_value(category_text(context.category));
  w.key("symbol").string_value(symbol);
  switch (cmd.kind) {
    case 0:
      order_new(w, cmd, linear);
      break;
    case 1:
      order_name(w, cmd, shadow, cmd.client_order_id);
      break;
    case 2:
      order_name(w, cmd, shadow, cmd.orig_client_order_id);
      order_decimal(w, "qty", cmd.qty);
      order_decimal(w, "price", cmd.price);
      break;
    default:
      break;
  }
  w.end_object();
  // The writer is checked once, here: the helpers append without looking, so a body that ran out
  // of room is dropped whole.
  return w.ok() ? w.size() : 0;
}

}  // namespace quovix::venues::bybit
