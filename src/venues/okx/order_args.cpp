#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/json_writer.hpp"
#include "quovix/venues/okx/order_requests.hpp"

namespace quovix::venues::okx {
namespace {

// OKX takes sizes and prices as strings, to keep them exact.
void args_decimal(JsonWriter& w, std::string_view name, int64_t v) noexcept {
  char text[kDecimal8MaxChars];
  w.key(name).string_value(std::string_view(text, format_decimal8(v, text)));
}

void args_cl_ord_id(JsonWriter& w, std::string_view name, uint64_t id) noexcept {
  w.key(name).string_value(format_client_order_id(ClientOrderId{id}).view());
}

// A cancel or amend names the order by the venue's id when the engine has it, else by the
// clOrdId it was entered with: after amends that is still the first one, not the newest.
void args_order_name(JsonWriter& w, const OrderCommandView& cmd, const OrderShadow* shadow,
                     uint64_t fallback) noexcept {
  if (!cmd.venue_order_id.empty()) {
    w.key("ordId").string_value(cmd.venue_order_id);
    return;
  }
  const bool known = shadow != nullptr && shadow->origin_client_order_id != 0;
  args_cl_ord_id(w, "clOrdId", known ? shadow->origin_client_order_id : fallback);
}

std::string_view args_ord_type(const OrderCommandView& cmd) noexcept {
  if (cmd.order_type == 1) return "market";
  if (cmd.order_type == 2) return "post_only";
  return cmd.time_in_force == 1 ? "ioc" : cmd.time_in_force == 2 ? "fok" : "limit";
}

void args_new(JsonWriter& w, const OrderArgTables& tables, const OrderCommandView& cmd) noexcept {
  const bool spot = tables.spot[cmd.instrument] != 0;
  const bool market = cmd.order_type == 1;
  w.key("tdMode").string_value(spot ? "cash" : tables.td_mode == 1 ? "isolated" : "cross");
  args_cl_ord_id(w, "clOrdId", cmd.client_order_id);
  w.key("side").string_value(cmd.side != 0 ? "sell" : "buy");
  w.key("ordType").string_value(args_ord_type(cmd));
  if (!market) args_decimal(w, "px", cmd.price);
  args_decimal(w, "sz", cmd.qty);
  if (spot) {
    // A spot market order's size would otherwise count in the quote currency on a buy.
    if (market) w.key("tgtCcy").string_value("base_ccy");
  } else if (cmd.reduce_only != 0) {
    w.key("reduceOnly").bool_value(true);
  }
}

}  // namespace

std::size_t write_order_args(const OrderArgTables& tables, const OrderCommandView& cmd,
                             const OrderShadow* shadow, bool use_code, char* out,
                             std::size_t capacity) noexcept {
  if (out == nullptr || cmd.instrument >= kOrderArgInstruments || cmd.kind > 2) return 0;
  if (cmd.kind == 2 && shadow == nullptr) return 0;
  JsonWriter w(out, capacity < kOrderArgsBytes ? capacity : kOrderArgsBytes);
  w.begin_object();
  if (use_code) {
    const int64_t code = tables.inst_id_code[cmd.instrument];
    if (code < 0) return 0;
    w.key("instIdCode").int_value(code);
  } else {
    const std::string_view symbol =
        tables.symbols != nullptr ? tables.symbols->upper(cmd.instrument) : std::string_view();
    if (symbol.empty()) return 0;
    w.key("instId").string_value(symbol);
  }
  switch (cmd.kind) {
    case 0:
      args_new(w, tables, cmd);
      break;
    case 1:
      args_order_name(w, cmd, shadow, cmd.client_order_id);
      break;
    default:
      args_order_name(w, cmd, shadow, cmd.orig_client_order_id);
      args_cl_ord_id(w, "reqId", cmd.client_order_id);
      args_decimal(w, "newSz", cmd.qty);
      args_decimal(w, "newPx", cmd.price);
      break;
  }
  w.end_object();
  return w.ok() ? w.size() : 0;
}

}  // namespace quovix::venues::okx
