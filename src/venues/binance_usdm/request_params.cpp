/*
 * Builds the parameter lists of the USD-M signed requests. order_params picks the new-order,
 * cancel or modify list by the command's kind and leaves signing to its caller, while the symbol
 * query and the countdown also sign and complete a RestRequest. Each builder adds its parameters
 * in ascending order of name, the order the WebSocket API signs them in, so one order list serves
 * both transports. A failure inside a list is kept in its ok flag and surfaces when the list is
 * encoded.
 */
#include "venues/binance_usdm/request_params.hpp"

#include <charconv>

#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"

namespace quovix::venues::binance_usdm {
namespace {

// 0 is a buy; any other value goes out as SELL.
std::string_view side_text(uint8_t side) noexcept { return side == 0 ? "BUY" : "SELL"; }

// Post-only goes out as a LIMIT order whose time in force keeps it off the taker side.
std::string_view time_in_force(const OrderCommandView& c, bool post_only_rpi) noexcept {
  // Order type 2 decides alone: the command's own time_in_force is not looked at for it. For other
  // types a value besides 1 and 2 falls back to GTC.
  if (c.order_type == 2) return post_only_rpi ? "RPI" : "GTX";
  return c.time_in_force == 1 ? "IOC" : c.time_in_force == 2 ? "FOK" : "GTC";
}

void add_client_id(QueryParams& p, std::string_view name, uint64_t id) noexcept {
  p.add(name, format_client_order_id(ClientOrderId{id}).view());
}

void add_decimal(QueryParams& p, std::string_view name, int64_t v) noexcept {
  // The buffer ends with this function while the list is encoded later, so this relies on add
  // keeping its own copy of the digits.
  char buf[kDecimal8MaxChars];
  p.add(name.data(), name.size(), buf, format_decimal8(v, buf));
}

void new_order(QueryParams& p, const OrderCommandView& c, std::string_view symbol, int64_t now_ms,
               int32_t recv_window, bool post_only_rpi) noexcept {
  // A market order carries neither price nor timeInForce, so both are left out below rather than
  // sent as zero.
  const bool market = c.order_type == 1;
  // A parameter added to this list has to go in at its alphabetical place: recvWindow before
  // reduceOnly, timeInForce before timestamp.
  add_client_id(p, "newClientOrderId", c.client_order_id);
  p.add("newOrderRespType", "ACK");
  if (!market) add_decimal(p, "price", c.price);
  add_decimal(p, "quantity", c.qty);
  p.add_int("recvWindow", recv_window);
  if (c.reduce_only != 0) p.add("reduceOnly", "true");
  p.add("side", side_text(c.side));
  p.add("symbol", symbol);
  if (!market) p.add("timeInForce", time_in_force(c, post_only_rpi));
  p.add_int("timestamp", now_ms);
  p.add("type", market ? "MARKET" : "LIMIT");
}

void cancel(QueryParams& p, const OrderCommandView& c, const OrderShadow* s,
            std::string_view symbol, int64_t now_ms, int32_t recv_window) noexcept {
  // The venue's order id wins when known. Otherwise a nonzero venue_client_id of the shadow is
  // used, and last the command's own id; the shadow may be null here.
  if (!c.venue_order_id.empty()) {
    p.add_numeric("orderId", c.venue_order_id);
  } else {
    const bool by_venue_id = s != nullptr && s->venue_client_id != 0;
    add_client_id(p, "origClientOrderId", by_venue_id ? s->venue_client_id : c.client_order_id);
  }
  p.add_int("recvWindow", recv_window);
  p.add("symbol", symbol);
  p.add_int("timestamp", now_ms);
}

// The venue takes a modify's quantity as the order's whole size, so what it has
// already executed is added back.
void modify(QueryParams& p, const OrderCommandView& c, const OrderShadow& s,
            std::string_view symbol, int64_t now_ms, int32_t recv_window) noexcept {
  if (!c.venue_order_id.empty()) {
    p.add_numeric("orderId", c.venue_order_id);
  } else {
    // The fallback is orig_client_order_id, where a cancel falls back to client_order_id.
    add_client_id(p, "origClientOrderId",
                  s.venue_client_id != 0 ? s.venue_client_id : c.orig_client_order_id);
  }
  add_decimal(p, "price", c.price);
  int64_t qty = 0;
  // With 2 units executed and 3 wanted open, the venue is sent 5. On overflow qty holds a wrapped
  // number, and clearing ok keeps it from being encoded.
  if (__builtin_add_overflow(c.qty, s.qty_base, &qty)) p.ok = false;
  add_decimal(p, "quantity", qty);
  p.add_int("recvWindow", recv_window);
  // The side comes from the shadow, not from the command.
  p.add("side", side_text(s.side()));
  p.add("symbol", symbol);
  p.add_int("timestamp", now_ms);
}

// A request that is not an order: admitted by weight alone.
bool signed_request(const QueryParams& p, const Signer& signer, std::string_view method,
                    std::string_view path, int32_t weight, RestRequest& out) noexcept {
  out.method = method;
  out.path = path;
  out.weight = weight;
  out.counts_order = false;
  return p.encode_signed(signer, out.query);
}

}  // namespace

bool order_params(QueryParams& params, const OrderCommandView& cmd, const OrderShadow* shadow,
                  std::string_view symbol, int64_t now_ms, int32_t recv_window,
                  const Signer& signer, bool with_api_key, bool post_only_rpi) noexcept {
  // Checked before anything is added, so a refused command leaves params as they were. It also
  // lets the default case dereference shadow.
  if (cmd.kind > 2 || (cmd.kind == 2 && shadow == nullptr)) return false;
  if (with_api_key && signer.holds_key()) params.add("apiKey", signer.api_key());
  switch (cmd.kind) {
    case 0:
      new_order(params, cmd, symbol, now_ms, recv_window, post_only_rpi);
      break;
    case 1:
      cancel(params, cmd, shadow, symbol, now_ms, recv_window);
      break;
    default:
      modify(params, cmd, *shadow, symbol, now_ms, recv_window);
      break;
  }
  return true;
}

bool signed_symbol_query(const Signer& signer, int32_t recv_window, std::string_view path,
                         std::string_view symbol, int64_t now_ms, int32_t weight,
                         RestRequest& out) noexcept {
  QueryParams p;
  p.add_int("recvWindow", recv_window);
  // Leaving symbol out makes the venue answer for the whole account, which the start-up checks use
  // for positions and open orders.
  if (!symbol.empty()) p.add("symbol", symbol);
  p.add_int("timestamp", now_ms);
  return signed_request(p, signer, "GET", path, weight, out);
}

bool countdown_params(const Signer& signer, int32_t recv_window, std::string_view symbol,
                      uint64_t countdown_ms, int64_t now_ms, RestRequest& out) noexcept {
  char digits[kIntMaxChars];
  // The countdown is an unsigned 64-bit number, so it is formatted directly. to_chars writes no
  // terminator; written.ptr marks the end of the digits.
  const auto written = std::to_chars(digits, digits + sizeof digits, countdown_ms);
  QueryParams p;
  p.add_numeric("countdownTime",
                std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
  p.add_int("recvWindow", recv_window);
  p.add("symbol", symbol);
  p.add_int("timestamp", now_ms);
  return signed_request(p, signer, "POST", kCountdownPath, kCountdownWeight, out);
}

}  // namespace quovix::venues::binance_usdm
