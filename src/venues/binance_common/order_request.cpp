/*
 * Turns an order command into a Binance WebSocket API request, written to the caller's buffer.
 * build_order_request looks up the symbol, has order_params check the command and fill the
 * parameter list for its kind (0 new, 1 cancel, 2 change), then hands the list to
 * build_ws_api_request with a method and a request id. Each filler adds its names in ascending
 * order, so a new parameter must go in at its sorted place. A refused command yields 0.
 */
#include "quovix/venues/binance_common/order_request.hpp"

#include <cstddef>
#include <cstring>

#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"

namespace quovix::venues::binance {
namespace {

// Any side but 0 reads as SELL.
std::string_view side_text(uint8_t side) noexcept { return side == 0 ? "BUY" : "SELL"; }
std::string_view type_text(uint8_t type) noexcept {
  return type == 1 ? "MARKET" : type == 2 ? "LIMIT_MAKER" : "LIMIT";
}
std::string_view tif_text(uint8_t tif) noexcept {
  return tif == 1 ? "IOC" : tif == 2 ? "FOK" : "GTC";
}

void add_client_id(QueryParams& p, std::string_view name, uint64_t id) noexcept {
  const ClientOrderIdText t = format_client_order_id(ClientOrderId{id});
  p.add(name, t.view());
}
// format_decimal8 fills buf and returns the length while the arguments are evaluated, so the text
// is there before add runs. A v of 150000000 is written as 1.5.
void add_decimal(QueryParams& p, std::string_view name, int64_t v) noexcept {
  char buf[kDecimal8MaxChars];
  p.add(name.data(), name.size(), buf, format_decimal8(v, buf));
}

// OrderRequestWriter::write_new lays out these same parameters by hand for its fast path, so a
// change here has to be made there too.
void new_order(QueryParams& p, const OrderCommandView& c, std::string_view symbol, int64_t now_ms,
               int32_t recv_window) noexcept {
  add_client_id(p, "newClientOrderId", c.client_order_id);
  p.add("newOrderRespType", "ACK");
  // A market order carries no price, and only a plain LIMIT (type 0) carries a time in force.
  if (c.order_type != 1) add_decimal(p, "price", c.price);
  add_decimal(p, "quantity", c.qty);
  p.add_int("recvWindow", recv_window);
  p.add("side", side_text(c.side));
  p.add("symbol", symbol);
  if (c.order_type == 0) p.add("timeInForce", tif_text(c.time_in_force));
  p.add_int("timestamp", now_ms);
  p.add("type", type_text(c.order_type));
}

void cancel(QueryParams& p, const OrderCommandView& c, std::string_view symbol, int64_t now_ms,
            int32_t recv_window) noexcept {
  if (is_numeric_order_id(c.venue_order_id)) {
    p.add_numeric("orderId", c.venue_order_id);
  } else {
    // A cancel names its target by the command's own client id; replace and amend use
    // orig_client_order_id, as there client_order_id is the new one.
    add_client_id(p, "origClientOrderId", c.client_order_id);
  }
  p.add_int("recvWindow", recv_window);
  p.add("symbol", symbol);
  p.add_int("timestamp", now_ms);
}

void cancel_replace(QueryParams& p, const OrderCommandView& c, const OrderShadow& s,
                    std::string_view symbol, int64_t now_ms, int32_t recv_window) noexcept {
  if (is_numeric_order_id(c.venue_order_id)) {
    p.add_numeric("cancelOrderId", c.venue_order_id);
  } else {
    add_client_id(p, "cancelOrigClientOrderId", c.orig_client_order_id);
  }
  // If the cancel fails, the venue does not place the new order, so the two are not both left
  // working.
  p.add("cancelReplaceMode", "STOP_ON_FAILURE");
  add_client_id(p, "newClientOrderId", c.client_order_id);
  p.add("newOrderRespType", "ACK");
  add_decimal(p, "price", c.price);
  add_decimal(p, "quantity", c.qty);
  p.add_int("recvWindow", recv_window);
  // Side, type and time in force come from the shadow of the resting order; only price and
  // quantity come from the command.
  p.add("side", side_text(s.side));
  p.add("symbol", symbol);
  if (s.order_type == 0) p.add("timeInForce", tif_text(s.time_in_force));
  p.add_int("timestamp", now_ms);
  p.add("type", type_text(s.order_type));
}

void amend_order(QueryParams& p, const OrderCommandView& c, std::string_view symbol, int64_t now_ms,
                 int32_t recv_window) noexcept {
  add_client_id(p, "newClientOrderId", c.client_order_id);
  add_decimal(p, "newQty", c.qty);
  if (is_numeric_order_id(c.venue_order_id)) {
    p.add_numeric("orderId", c.venue_order_id);
  } else {
    add_client_id(p, "origClientOrderId", c.orig_client_order_id);
  }
  p.add_int("recvWindow", recv_window);
  p.add("symbol", symbol);
  p.add_int("timestamp", now_ms);
}

}  // namespace

bool is_numeric_order_id(std::string_view text) noexcept {
  if (text.empty() || text.size() > 19) return false;
  // "0" alone passes, but "007" does not.
  if (text[0] == '0' && text.size() > 1) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // 19 digits may pass 9223372036854775807; byte order equals numeric order at equal length.
  return text.size() < 19 || text <= std::string_view("9223372036854775807");
}

bool order_params(QueryParams& params, const OrderCommandView& cmd, const OrderShadow* shadow,
                  std::string_view symbol, int64_t now_ms, int32_t recv_window,
                  const Signer& signer, bool leave_out_api_key, bool amend) noexcept {
  if (cmd.kind > 2) return false;
  if (cmd.kind == 2) {
    if (shadow == nullptr) return false;
    // An amend can only shrink the order at an unchanged price: with a shadow quantity of 500, 499
    // passes while 500 and 0 are refused. Without amend, these limits do not apply.
    if (amend &&
        !(cmd.price == shadow->price && shadow->qty >= 1 && cmd.qty > 0 && cmd.qty < shadow->qty)) {
      return false;
    }
  }
  // The checks above come first, so a refused command leaves params untouched. apiKey sorts before
  // every other name used here.
  if (!leave_out_api_key && signer.holds_key()) params.add("apiKey", signer.api_key());
  switch (cmd.kind) {
    case 0:
      new_order(params, cmd, symbol, now_ms, recv_window);
      break;
    case 1:
      cancel(params, cmd, symbol, now_ms, recv_window);
      break;
    default:
      if (amend) {
        amend_order(params, cmd, symbol, now_ms, recv_window);
      } else {
        cancel_replace(params, cmd, *shadow, symbol, now_ms, recv_window);
      }
      break;
  }
  return true;
}

std::size_t build_order_request(const WsApiContext& ctx, const OrderCommandView& cmd,
                                const OrderShadow* shadow, int64_t now_ms, char* out,
                                std::size_t capacity, bool amend) noexcept {
  // The bound is tested before the index is used for the symbol lookup.
  if (cmd.instrument >= InstrumentIndex::kMaxInstruments) return 0;
  const std::string_view symbol = ctx.symbols.upper(cmd.instrument);
  if (symbol.empty()) return 0;

  QueryParams params;
  params.reset();
  if (!order_params(params, cmd, shadow, symbol, now_ms, ctx.recv_window, ctx.signer, ctx.logged_on,
                    amend)) {
    return 0;
  }
  std::string_view method;
  char prefix;
  switch (cmd.kind) {
    case 0:
      method = "order.place";
      prefix = 'n';
      break;
    case 1:
      method = "order.cancel";
      prefix = 'c';
      break;
    // Only kind 2 gets here, as order_params has refused anything higher.
    default:
      method = amend ? "order.amend.keepPriority" : "order.cancelReplace";
      prefix = amend ? 'a' : 'r';
      break;
  }
  const ClientOrderIdText t = format_client_order_id(ClientOrderId{cmd.client_order_id});
  // The letter tells apart requests about one order: placing and cancelling it share the same 14
  // id characters but start with n and c. There is no terminating zero, so the length is passed
  // along.
  char id[1 + kClientOrderIdTextLen];
  id[0] = prefix;
  std::memcpy(id + 1, t.data, kClientOrderIdTextLen);
  return build_ws_api_request(params, ctx.signer, ctx.logged_on, method,
                              std::string_view(id, sizeof id), out, capacity);
}

}  // namespace quovix::venues::binance
