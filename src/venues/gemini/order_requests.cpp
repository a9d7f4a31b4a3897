/*
 * Builds the JSON text of order, cancel, subscribe and plain method requests in the caller's
 * buffer. Each encoder returns the length written, or 0 when it refuses the request or the text
 * does not fit; the buffer may hold a partial text then. encode_order_request assembles its text
 * with ReqText, which remembers a failure until done() reports it, while the two simpler requests
 * go through JsonWriter.
 */
#include "venues/gemini/order_requests.hpp"

#include <algorithm>
#include <cstring>

#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/json_writer.hpp"
#include "quovix/core/order_types.hpp"
#include "quovix/venues/orders/client_order_id.hpp"

namespace quovix::venues::gemini {
namespace {

constexpr uint8_t kReqNew = 0;
constexpr uint8_t kReqCancel = 1;

std::size_t req_capacity(std::size_t capacity) noexcept {
  return std::min(capacity, kRequestBytes);
}

std::size_t req_done(const JsonWriter& w) noexcept { return w.ok() ? w.size() : 0; }

// Post-only is an order type in the command but a time in force in the request, so it is tested
// first and overrides cmd.time_in_force. A value other than IOC or FOK becomes GTC.
std::string_view req_time_in_force(const OrderCommandView& cmd) noexcept {
  if (cmd.order_type == static_cast<uint8_t>(OrderType::LimitPostOnly)) return "MOC";
  switch (cmd.time_in_force) {
    case static_cast<uint8_t>(TimeInForce::IOC):
      return "IOC";
    case static_cast<uint8_t>(TimeInForce::FOK):
      return "FOK";
    default:
      return "GTC";
  }
}

// The id goes into the text without escaping, so only digits may pass; a quote in it would end the
// JSON string early.
bool req_cancel_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > kCancelOrderIdMax) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The request text in place: constant pieces copied whole, values checked or escaped.
// A JsonWriter call per key costs twice the time of the whole text on the order path.
struct ReqText {
  char* p;
  std::size_t cap;
  // put relies on n not exceeding cap, because cap - n is unsigned and would wrap.
  std::size_t n = 0;
  bool ok = true;

  void put(const char* s, std::size_t k) noexcept {
    // A piece is copied whole or not at all, and after one failure nothing more is written, so a
    // later short piece cannot land behind a gap.
    if (!ok || cap - n < k) {
      ok = false;
      return;
    }
    std::memcpy(p + n, s, k);
    n += k;
  }
  template <std::size_t N>
  void lit(const char (&s)[N]) noexcept {
    // N counts the literal's closing zero byte, which must not go into the request.
    put(s, N - 1);
  }
  void text(std::string_view s) noexcept { put(s.data(), s.size()); }
  // A text that may need escapes, quotes included.
  void escaped(std::string_view s) noexcept {
    if (!ok) return;
    // The writer continues in the same buffer at n and its new length is taken back, so put can go
    // on from there.
    JsonWriter w(p, cap, n);
    w.write_escaped(s);
    n = w.size();
    ok = w.ok();
  }
  void decimal(int64_t v) noexcept {
    char digits[kDecimal8MaxChars];
    put(digits, format_decimal8(v, digits));
  }
  std::size_t done() const noexcept { return ok ? n : 0; }
};

}  // namespace

std::size_t encode_order_request(const InstrumentIndex& symbols, const OrderCommandView& cmd,
                                 std::string_view venue_order_id, char* out,
                                 std::size_t capacity) noexcept {
  ReqText t{out, req_capacity(capacity)};
  if (cmd.kind == kReqCancel) {
    if (!req_cancel_id(venue_order_id)) return 0;
    t.lit(R"({"id":")");
    t.text(encode_client_order_id('c', cmd.client_order_id).view());
    t.lit(R"(","method":"order.cancel","params":{"orderId":")");
    t.text(venue_order_id);  // digits only
    t.lit(R"("}})");
    return t.done();
  }
  // Tested before symbols.lower is called, so that only gets an index below kMaxInstruments.
  if (cmd.kind != kReqNew || cmd.instrument >= InstrumentIndex::kMaxInstruments) return 0;
  const std::string_view symbol = symbols.lower(cmd.instrument);
  if (symbol.empty()) return 0;

  const bool market = cmd.order_type == static_cast<uint8_t>(OrderType::Market);
  const ClientOrderIdText client = format_client_order_id(ClientOrderId{cmd.client_order_id});
  t.lit(R"({"id":"n)");
  t.text(client.view());  // the request id is the letter and the client order id text
  t.lit(R"(","method":"order.place","params":{"symbol":)");
  t.escaped(symbol);
  if (cmd.side == 0) {
    t.lit(R"(,"side":"BUY","type":)");
  } else {
    t.lit(R"(,"side":"SELL","type":)");
  }
  if (market) {
    t.lit(R"("MARKET","timeInForce":")");
  } else {
    t.lit(R"("LIMIT","timeInForce":")");
  }
  t.text(req_time_in_force(cmd));
  // A market order carries no price. Each piece from here on starts with the quote that closes the
  // value before it, so the quantity can follow either the time in force or the price.
  if (!market) {
    t.lit(R"(","price":")");
    t.decimal(cmd.price);
  }
  t.lit(R"(","quantity":")");
  t.decimal(cmd.qty);
  t.lit(R"(","clientOrderId":")");
  t.text(client.view());
  t.lit(R"("}})");
  return t.done();
}

std::size_t write_method_request(std::string_view id, std::string_view method, char* out,
                                 std::size_t capacity) noexcept {
  JsonWriter w(out, req_capacity(capacity));
  w.begin_object().key("id").string_value(id).key("method").string_value(method).end_object();
  return req_done(w);
}

std::size_t write_subscribe_request(std::string_view id, std::string_view stream, char* out,
                                    std::size_t capacity) noexcept {
  JsonWriter w(out, req_capacity(capacity));
  w.begin_object().key("id").string_value(id).key("method").string_value("subscribe");
  w.key("params").begin_array().string_value(stream).end_array().end_object();
  return req_done(w);
}

}  // namespace quovix::venues::gemini
