// The Coinbase Exchange order texts: client_oid, the POST /orders body and the DELETE
// target, written into the caller's fixed buffers.

#include "venues/coinbase/exchange_orders.hpp"

#include <cstring>

#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/json_writer.hpp"
#include "quovix/venues/coinbase/exchange_config.hpp"
#include "quovix/venues/orders/order_text.hpp"

namespace quovix::venues::coinbase {
namespace {

// An instrument id at or above this is treated as having no symbol before the index is asked, so
// an order or cancel for it yields length 0.
constexpr uint32_t kEoInstruments = 256;
// These two are order_type values. The next two repeat the numbers 1 and 2 but belong to
// time_in_force, so the pairs are not interchangeable.
constexpr uint8_t kEoMarket = 1;
constexpr uint8_t kEoPostOnly = 2;
constexpr uint8_t kEoIoc = 1;
constexpr uint8_t kEoFok = 2;
constexpr int kEoOidDigits = 12;
constexpr std::string_view kEoCancelPrefix = "/orders/client:";
constexpr std::string_view kEoCancelProduct = "?product_id=";

// The empty view is the one signal for "no symbol"; the callers test it before they write
// anything.
std::string_view eo_symbol(const ExOrderEncoder& encoder, uint32_t instrument) noexcept {
  if (encoder.symbols == nullptr || instrument >= kEoInstruments) return {};
  return encoder.symbols->upper(instrument);
}

// Post-only is tested first, so a post-only order carrying the IOC code still goes out as GTC. An
// unknown code also falls to GTC. Market orders never get here.
std::string_view eo_time_in_force(const ExNewOrder& order) noexcept {
  if (order.order_type == kEoPostOnly) return "GTC";
  if (order.time_in_force == kEoIoc) return "IOC";
  if (order.time_in_force == kEoFok) return "FOK";
  return "GTC";
}

}  // namespace

// Fills all 36 characters, 24 of prefix and 12 of digits, with no terminator. Bits 48 and up are
// dropped, so two ids that differ only there give the same text.
void write_client_oid(uint64_t client_order_id, std::span<char, kClientOidChars> out) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::memcpy(out.data(), kClientOidPrefix.data(), kClientOidPrefix.size());
  char* digits = out.data() + kClientOidPrefix.size();
  // The lowest four bits go into the last digit and the loop moves left, which zero-pads small
  // ids: 0x1a2b ends as 000000001a2b.
  for (int i = kEoOidDigits - 1; i >= 0; --i) {
    digits[i] = kDigits[client_order_id & 0xF];
    client_order_id >>= 4;
  }
}

std::size_t write_order_body(const ExOrderEncoder& encoder, const ExNewOrder& order,
                             std::span<char, kOrderBodyBytes> out) noexcept {
  const std::string_view product = eo_symbol(encoder, order.instrument);
  // The stp test guards the table read further down, which has no check of its own.
  if (product.empty() || encoder.stp >= kExchangeStpTexts.size()) return 0;
  char oid[kClientOidChars];
  write_client_oid(order.client_order_id, oid);
  char number[kDecimal8MaxChars];
  const bool limit = order.order_type != kEoMarket;
  JsonWriter w(out.data(), out.size());
  w.begin_object();
  w.key("client_oid").string_value({oid, kClientOidChars});
  w.key("product_id").string_value(product);
  w.key("side").string_value(order.side == 0 ? "buy" : "sell");
  w.key("type").string_value(limit ? "limit" : "market");
  // A market order carries neither price nor time_in_force. The view pairs the buffer with the
  // length format_decimal8 returns, and the same buffer then serves the size.
  if (limit) w.key("price").string_value({number, format_decimal8(order.price, number)});
  w.key("size").string_value({number, format_decimal8(order.quantity, number)});
  if (limit) w.key("time_in_force").string_value(eo_time_in_force(order));
  if (order.order_type == kEoPostOnly) w.key("post_only").bool_value(true);
  w.key("stp").string_value(kExchangeStpTexts[encoder.stp]);
  w.end_object();
  // A writer that ran out of room reports it here, so a 0 means out must not be sent.
  return w.ok() ? w.size() : 0;
}

// Finds the kept text for this kind of order or builds it in place. Each key has exactly one slot,
// so two keys that land on it evict each other; that costs a rebuild but never gives wrong text,
// because the full key is compared. The pointer holds only until the next call that rebuilds the
// slot.
const ExOrderBodyWriter::Template* ExOrderBodyWriter::covered(const ExOrderEncoder& encoder,
                                                              const ExNewOrder& order) noexcept {
  const std::string_view product = eo_symbol(encoder, order.instrument);
  if (product.empty() || encoder.stp >= kExchangeStpTexts.size()) return nullptr;
  // The instrument is stored plus one so that no real key equals 0, the mark of an unused slot.
  // Instrument 5, sell, post-only, GTC gives 6, 1 << 32 and 2 << 40, together 0x20100000006.
  const uint64_t key = (uint64_t{order.instrument} + 1) | uint64_t{order.side != 0} << 32 |
                       uint64_t{order.order_type} << 40 | uint64_t{order.time_in_force} << 48;
  static_assert(kTemplates == 16);
  // The shift keeps the top 4 bits of the product, an index of 0 to 15; the assert above ties it
  // to the number of slots.
  Template& t = templates_[(key * 0x9E3779B97F4A7C15ull) >> 60];
  // The symbol is compared too: the index may be refilled between two sessions.
  if (t.key == key && t.stp == encoder.stp && t.name_len == product.size() &&
      std::memcmp(t.name, product.data(), product.size()) == 0) {
    return &t;
  }
  // Refused before the slot is touched, so the entry already there stays usable. The name must fit
  // Template::name, and the pieces take it unescaped.
  if (product.size() > kSymbolMax || !plain_order_text(product)) return nullptr;

  t.key = key;
  t.stp = encoder.stp;
  t.name_len = static_cast<uint8_t>(product.size());
  std::memcpy(t.name, product.data(), product.size());
  t.priced = order.order_type != kEoMarket;

  // This piece opens with the quote that closes client_oid and ends inside an open string: the
  // price for a priced order, the size for a market order.
  OrderTextCursor a{t.after_oid};
  a.lit(R"(","product_id":")");
  a.put(product);
  a.lit(R"(","side":")");
  a.put(order.side == 0 ? std::string_view("buy") : std::string_view("sell"));
  if (t.priced) {
    a.lit(R"(","type":"limit","price":")");
  } else {
    a.lit(R"(","type":"market","size":")");
  }
  t.after_oid_len = static_cast<uint8_t>(a.p - t.after_oid);

  // Built for market orders as well, but write() uses it only when the entry is priced.
  OrderTextCursor s{t.after_price};
  s.lit(R"(","size":")");
  t.after_price_len = static_cast<uint8_t>(s.p - t.after_price);

  // Starts with the quote that closes the size. The member order must stay that of
  // write_order_body, as the two promise equal bytes.
  OrderTextCursor e{t.tail};
  e.lit("\"");
  if (t.priced) {
    e.lit(R"(,"time_in_force":")");
    e.put(eo_time_in_force(order));
    e.lit("\"");
  }
  if (order.order_type == kEoPostOnly) e.lit(R"(,"post_only":true)");
  e.lit(R"(,"stp":")");
  e.put(kExchangeStpTexts[encoder.stp]);
  e.lit("\"}");
  t.tail_len = static_cast<uint8_t>(e.p - t.tail);
  return &t;
}

std::size_t ExOrderBodyWriter::write(const ExOrderEncoder& encoder, const ExNewOrder& order,
                                     std::span<char, kOrderBodyBytes> out) noexcept {
  const Template* t = covered(encoder, order);
  // Nothing has been written to out yet, so the caller can pass the same buffer to
  // write_order_body.
  if (t == nullptr) return 0;
  // The longest body and the last block's overrun: the opening and the client_oid, the
  // pieces at their bounds, two decimals of 21 characters.
  static_assert(16 + kClientOidChars + Template::kPieceBytes + 21 + 32 + 21 +
                    Template::kTailBytes + 32 <=
                kOrderBodyBytes);
  // The head repeats the client_oid prefix after the 15 characters that open the body. The assert
  // below stops the build if kClientOidPrefix changes and this text does not.
  static constexpr char kHead[] = R"({"client_oid":"71760000-0000-4000-8000-)";
  static_assert(std::string_view(kHead).substr(15) == kClientOidPrefix);
  OrderTextCursor c{out.data()};
  c.lit(kHead);
  c.hex48(order.client_order_id);
  // A block copy may run past the piece's length. Writing strictly front to back lets the next
  // write cover that excess, and the returned length leaves out whatever trails the last piece.
  c.block(t->after_oid, t->after_oid_len);
  if (t->priced) {
    c.decimal8(order.price);
    c.block(t->after_price, t->after_price_len);
  }
  c.decimal8(order.quantity);
  c.block(t->tail, t->tail_len);
  return static_cast<std::size_t>(c.p - out.data());
}

std::size_t write_cancel_target(const ExOrderEncoder& encoder, uint32_t instrument,
                                uint64_t client_order_id,
                                std::span<char, kCancelTargetBytes> out) noexcept {
  const std::string_view product = eo_symbol(encoder, instrument);
  // The whole length is known before the first copy, so a 0 leaves out untouched. BTC-USD needs 15
  // + 36 + 12 + 7 = 70 characters, and the longest symbol that fits has 97.
  const std::size_t length =
      kEoCancelPrefix.size() + kClientOidChars + kEoCancelProduct.size() + product.size();
  if (product.empty() || length > out.size()) return 0;
  char* p = out.data();
  std::memcpy(p, kEoCancelPrefix.data(), kEoCancelPrefix.size());
  p += kEoCancelPrefix.size();
  write_client_oid(client_order_id, std::span<char, kClientOidChars>(p, kClientOidChars));
  p += kClientOidChars;
  std::memcpy(p, kEoCancelProduct.data(), kEoCancelProduct.size());
  p += kEoCancelProduct.size();
  std::memcpy(p, product.data(), product.size());
  return length;
}

}  // namespace quovix::venues::coinbase
