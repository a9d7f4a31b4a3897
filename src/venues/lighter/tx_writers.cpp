/*
 * Scales engine prices and quantities to a market's integers, writes signed transactions as JSON
 * and wraps them for the WebSocket or the REST form. Each write_tx_info opens with txw_head, adds
 * its type's members and ends in txw_finish. The text then goes unchanged into write_sendtx_frame
 * or percent-encoded into sendtx_form_body. The views returned lie in the caller's buffer, which
 * must outlive them, and a caller has to catch an empty one before the next step.
 */
#include "venues/lighter/tx_writers.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/core/json_writer.hpp"

namespace quovix::venues::lighter {
namespace {

// Every tx_info opens the same way and ends with the shared tail.
JsonWriter& txw_head(JsonWriter& w, const TxHeader& h) noexcept {
  // The object is left open for the type's own members; closing it falls to write_tx_tail.
  return w.begin_object()
      .key("AccountIndex")
      .int_value(h.account_index)
      .key("ApiKeyIndex")
      .int_value(h.api_key_index);
}

std::string_view txw_finish(JsonWriter& w, const TxHeader& h,
                            const LighterSignature& sig) noexcept {
  write_tx_tail(w, h, sig);
  // This single ok() test stands for the whole chain of writes, none of which is checked by
  // itself.
  return w.ok() ? w.view() : std::string_view{};
}

// Keeps market_step between 1 and 10^8: -1 counts as 0 and 9 as 8.
constexpr int32_t txw_clamp_decimals(int32_t d) noexcept { return d < 0 ? 0 : d > 8 ? 8 : d; }

}  // namespace

// Values are written as given, with no scaling or range test. A signature holds only for the
// fields it was made over, so h and t must not change after signing.
std::string_view write_tx_info(std::span<char> out, const TxHeader& h, const CreateOrderTx& t,
                               const LighterSignature& sig) noexcept {
  JsonWriter w(out.data(), out.size());
  txw_head(w, h)
      .key("MarketIndex")
      .int_value(t.market_index)
      .key("ClientOrderIndex")
      .int_value(t.client_order_index)
      .key("BaseAmount")
      .int_value(t.base_amount)
      .key("Price")
      .int_value(t.price)
      .key("IsAsk")
      .int_value(t.is_ask)
      .key("Type")
      .int_value(t.type)
      .key("TimeInForce")
      .int_value(t.time_in_force)
      .key("ReduceOnly")
      .int_value(t.reduce_only)
      .key("TriggerPrice")
      .int_value(t.trigger_price)
      .key("OrderExpiry")
      .int_value(t.order_expiry);
  return txw_finish(w, h, sig);
}

std::string_view write_tx_info(std::span<char> out, const TxHeader& h, const CancelOrderTx& t,
                               const LighterSignature& sig) noexcept {
  JsonWriter w(out.data(), out.size());
  txw_head(w, h).key("MarketIndex").int_value(t.market_index).key("Index").int_value(t.index);
  return txw_finish(w, h, sig);
}

std::string_view write_tx_info(std::span<char> out, const TxHeader& h, const CancelAllOrdersTx& t,
                               const LighterSignature& sig) noexcept {
  JsonWriter w(out.data(), out.size());
  txw_head(w, h).key("TimeInForce").int_value(t.time_in_force).key("Time").int_value(t.time);
  return txw_finish(w, h, sig);
}

// No side is written, so the price must already have been rounded for the order's side.
std::string_view write_tx_info(std::span<char> out, const TxHeader& h, const ModifyOrderTx& t,
                               const LighterSignature& sig) noexcept {
  JsonWriter w(out.data(), out.size());
  txw_head(w, h)
      .key("MarketIndex")
      .int_value(t.market_index)
      .key("Index")
      .int_value(t.index)
      .key("BaseAmount")
      .int_value(t.base_amount)
      .key("Price")
      .int_value(t.price)
      .key("TriggerPrice")
      .int_value(t.trigger_price);
  return txw_finish(w, h, sig);
}

std::string_view write_sendtx_frame(std::span<char> out, uint64_t request_id, uint8_t tx_type,
                                    std::string_view tx_info) noexcept {
  // The id is a string of digits: formatted here, as the writer's numbers are signed.
  char id[kIntMaxChars];
  // to_chars adds no terminator, so the length comes from the pointer it returns. The largest id
  // takes 20 digits.
  const std::size_t n =
      static_cast<std::size_t>(std::to_chars(id, id + sizeof id, request_id).ptr - id);
  // out must not overlap tx_info, which is still being read while the frame is written.
  JsonWriter w(out.data(), out.size());
  w.begin_object()
      .key("type")
      .string_value("jsonapi/sendtx")
      .key("data")
      .begin_object()
      .key("id")
      .string_value(std::string_view(id, n))
      .key("tx_type")
      .int_value(tx_type)
      .key("tx_info")
      .raw_value(tx_info)
      .end_object()
      .end_object();
  return w.ok() ? w.view() : std::string_view{};
}

std::string sendtx_form_body(uint8_t tx_type, std::string_view tx_info) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // to_string widens the uint8_t to int, so type 14 gives the digits "14" and not a character.
  std::string body = "tx_type=" + std::to_string(tx_type) + "&tx_info=";
  // Three bytes per input byte is the worst case, so the loop never has to reallocate.
  body.reserve(body.size() + 3 * tx_info.size());
  for (const char ch : tx_info) {
    // A plain char may be negative from 0x80 up, which would make c >> 4 a negative index. As an
    // example, "{" is 0x7B and becomes "%7B".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      body += ch;
    } else {
      body += '%';
      body += kHex[c >> 4];
      body += kHex[c & 15];
    }
  }
  return body;
}

int64_t market_step(int32_t decimals) noexcept {
  int64_t step = 1;
  // Two decimals multiply six times, giving 1000000; eight do not multiply at all and give 1.
  for (int32_t i = txw_clamp_decimals(decimals); i < 8; ++i) step *= 10;
  return step;
}

int64_t to_base_amount(int64_t quantity, int32_t size_decimals) noexcept {
  // The step is at least 1, so the division is always defined. With 3 decimals, 12345000 / 100000
  // gives 123.
  return quantity > 0 ? quantity / market_step(size_decimals) : 0;
}

int64_t to_venue_price(int64_t price, int32_t price_decimals, bool is_ask) noexcept {
  if (price <= 0) return 0;
  const int64_t step = market_step(price_decimals);
  const int64_t whole = price / step;
  // A price of 10005000000 with 1 decimal is 1000.5 steps: 1001 for an ask, 1000 for a bid. Below
  // one step an ask becomes 1 and a bid 0.
  return is_ask && price % step != 0 ? whole + 1 : whole;
}

bool to_market_amounts(int64_t price, int64_t quantity, bool is_ask, int32_t size_decimals,
                       int32_t price_decimals, MarketAmounts& out) noexcept {
  const int64_t venue_price = to_venue_price(price, price_decimals, is_ask);
  const int64_t base = to_base_amount(quantity, size_decimals);
  // The upper bound keeps the uint32_t cast from cutting off bits. out is untouched on false.
  if (venue_price < 1 || venue_price > 4'294'967'295 || base < 1) return false;
  out.base_amount = base;
  out.price = static_cast<uint32_t>(venue_price);
  // The product cannot exceed the original quantity, so it cannot overflow: 12345000 at 3 decimals
  // comes back as 12300000.
  out.quantity = base * market_step(size_decimals);
  return true;
}

}  // namespace quovix::venues::lighter
