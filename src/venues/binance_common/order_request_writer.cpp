#include "quovix/venues/binance_common/order_request_writer.hpp"

#include <cstring>

#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/json_writer.hpp"
#include "quovix/venues/orders/order_text.hpp"

namespace quovix::venues::binance {
namespace {

// Longer keys take the general builder, whose arena and query buffer then decide.
constexpr std::size_t kMaxKeyChars = 128;
// Room for everything after the head: ids, decimals, numbers, names and the signature.
constexpr std::size_t kTailBound = 512;
constexpr std::size_t kQueryBytes = 1024;

constexpr std::size_t kBlock = OrderRequestWriter::kBlock;
static_assert(InstrumentIndex::kMaxSymbolLen <= 24);
// The shared cursor copies pieces in 32-byte blocks: the padding of every piece here.
static_assert(kBlock == 32);

using Cursor = OrderTextCursor;
using order_text_detail::digit_count;
using order_text_detail::kDigitPairs;

uint64_t magnitude(int64_t v) noexcept {
  return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// The decimal digits of v ending at a and at b, both: each pair is stored twice and nothing
// is read back (a copy of just-written digits waits for its stores to land).
void digits_back(uint64_t v, char* a, char* b) noexcept {
  while (v >= 100) {
    const uint64_t q = v / 100;
    const uint64_t r = v - q * 100;
    a -= 2;
    b -= 2;
    std::memcpy(a, kDigitPairs + r * 2, 2);
    std::memcpy(b, kDigitPairs + r * 2, 2);
    v = q;
  }
  if (v >= 10) {
    std::memcpy(a - 2, kDigitPairs + v * 2, 2);
    std::memcpy(b - 2, kDigitPairs + v * 2, 2);
  } else {
    a[-1] = static_cast<char>('0' + v);
    b[-1] = static_cast<char>('0' + v);
  }
}

// format_decimal8's text of value at both cursors.
void put_decimal8(Cursor& j, Cursor& q, int64_t value) noexcept {
  const uint64_t mag = magnitude(value);
  const uint64_t whole = mag / 100'000'000;
  uint64_t frac = mag % 100'000'000;
  std::size_t width = 0;
  if (frac != 0) {
    width = 8;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
  }
  const std::size_t whole_len = digit_count(whole);
  const std::size_t sign = value < 0 ? 1 : 0;
  const std::size_t len = sign + whole_len + (width != 0 ? width + 1 : 0);
  if (width != 0) {
    // Leading zeros of the fraction first, then its digits over them.
    char* const fa = j.p + sign + whole_len + 1;
    char* const fb = q.p + sign + whole_len + 1;
    std::memset(fa, '0', 8);
    std::memset(fb, '0', 8);
    digits_back(frac, fa + width, fb + width);
    fa[-1] = '.';
    fb[-1] = '.';
  }
  digits_back(whole, j.p + sign + whole_len, q.p + sign + whole_len);
  if (sign != 0) {
    *j.p = '-';
    *q.p = '-';
  }
  j.p += len;
  q.p += len;
}

// The client order id's 14 characters at p: "qv" and the high four digits, then the low
// eight over the last two of the first store.
void put_id(char* p, uint64_t head, uint64_t low) noexcept {
  std::memcpy(p, &head, 8);
  std::memcpy(p + 6, &low, 8);
}

std::string_view template_tif(uint8_t tif) noexcept {
  return tif == 1 ? "IOC" : tif == 2 ? "FOK" : "GTC";
}

std::string_view template_type(uint8_t type) noexcept {
  return type == 1 ? "MARKET" : type == 2 ? "LIMIT_MAKER" : "LIMIT";
}

}  // namespace

OrderRequestWriter::OrderRequestWriter(const Signer& signer) : signer_(&signer) {
  const std::string& key = signer.api_key();
  usable_ = key.size() <= kMaxKeyChars;
  if (!usable_) return;
  char buf[8 * kMaxKeyChars];
  JsonWriter w(buf, sizeof buf);
  w.write_escaped(key);
  const std::string id(kClientOrderIdTextLen, '0');
  for (std::size_t h = 0; h < 2; ++h) {
    std::string head = "{\"id\":\"n" + id + "\",\"method\":\"order.place\",\"params\":{";
    if (h == 0) head.append("\"apiKey\":").append(w.view()).append(",");
    head.append("\"newClientOrderId\":\"");
    json_id_at_[h] = head.size();
    head.append(id).append("\",\"newOrderRespType\":\"ACK\",");
    json_head_len_[h] = head.size();
    head.append(kBlock, '\0');
    json_head_[h] = std::move(head);
  }
  // The WebSocket API signs the raw name=value pairs, as the general builder does.
  QueryBuffer q;
  q.append_raw("apiKey", key);
  query_head_.assign(q.view()).append("&newClientOrderId=");
  query_id_at_ = query_head_.size();
  query_head_.append(id).append("&newOrderRespType=ACK");
  query_head_len_ = query_head_.size();
  query_head_.append(kBlock, '\0');
  usable_ = w.ok() && q.ok;
}

const OrderRequestWriter::Template* OrderRequestWriter::covered(const WsApiContext& ctx,
                                                                const OrderCommandView& cmd,
                                                                std::size_t capacity) noexcept {
  if (cmd.kind != 0 || !usable_ || &ctx.signer != signer_ ||
      cmd.instrument >= InstrumentIndex::kMaxInstruments ||
      capacity < json_head_len_[0] + kTailBound) {
    return nullptr;
  }
  const std::string_view symbol = ctx.symbols.upper(cmd.instrument);
  const uint64_t key = (uint64_t{cmd.instrument} + 1) | uint64_t{cmd.side} << 40 |
                       uint64_t{cmd.order_type} << 48 | uint64_t{cmd.time_in_force} << 56;
  static_assert(kTemplates == 16);
  Template& t = templates_[(key * 0x9E3779B97F4A7C15ull) >> 60];
  // The symbol is compared too: the index may be refilled between two sessions.
  if (t.key == key && t.recv_window == ctx.recv_window && t.symbols == &ctx.symbols &&
      t.symbol_len == symbol.size() && std::memcmp(t.symbol, symbol.data(), symbol.size()) == 0) {
    return &t;
  }
  if (symbol.empty() || !plain_order_text(symbol)) return nullptr;

  t.key = key;
  t.recv_window = ctx.recv_window;
  t.symbols = &ctx.symbols;
  t.symbol_len = static_cast<uint8_t>(symbol.size());
  std::memcpy(t.symbol, symbol.data(), symbol.size());
  char number[24];
  const std::size_t n = format_int(ctx.recv_window, number);
  Cursor j{t.json_mid};
  Cursor q{t.query_mid};
  j.lit("\",\"recvWindow\":");
  j.put(number, n);
  q.lit("&recvWindow=");
  q.put(number, n);
  if (cmd.side == 0) {
    j.lit(",\"side\":\"BUY\",\"symbol\":\"");
    q.lit("&side=BUY&symbol=");
  } else {
    j.lit(",\"side\":\"SELL\",\"symbol\":\"");
    q.lit("&side=SELL&symbol=");
  }
  j.put(symbol);
  q.put(symbol);
  j.lit("\",");
  if (cmd.order_type == 0) {
    j.lit("\"timeInForce\":\"");
    j.put(template_tif(cmd.time_in_force));
    j.lit("\",");
    q.lit("&timeInForce=");
    q.put(template_tif(cmd.time_in_force));
  }
  j.lit("\"timestamp\":");
  q.lit("&timestamp=");
  t.json_mid_len = static_cast<uint8_t>(j.p - t.json_mid);
  t.query_mid_len = static_cast<uint8_t>(q.p - t.query_mid);
  Cursor jt{t.json_tail};
  Cursor qt{t.query_tail};
  jt.lit(",\"type\":\"");
  jt.put(template_type(cmd.order_type));
  jt.lit("\"");
  qt.lit("&type=");
  qt.put(template_type(cmd.order_type));
  t.json_tail_len = static_cast<uint8_t>(jt.p - t.json_tail);
  t.query_tail_len = static_cast<uint8_t>(qt.p - t.query_tail);
  return &t;
}

std::size_t OrderRequestWriter::write(const WsApiContext& ctx, const OrderCommandView& cmd,
                                      const OrderShadow* shadow, int64_t now_ms, char* out,
                                      std::size_t capacity, bool amend) noexcept {
  const Template* t = covered(ctx, cmd, capacity);
  if (t != nullptr) return write_new(ctx, cmd, *t, now_ms, out);
  return build_order_request(ctx, cmd, shadow, now_ms, out, capacity, amend);
}

std::size_t OrderRequestWriter::write_plain_new(const WsApiContext& ctx,
                                                const OrderCommandView& cmd, int64_t now_ms,
                                                char* out, std::size_t capacity) noexcept {
  if (cmd.order_type > 1 || cmd.reduce_only != 0) return 0;
  const Template* t = covered(ctx, cmd, capacity);
  return t == nullptr ? 0 : write_new(ctx, cmd, *t, now_ms, out);
}

// The frame and the signed query side by side, in the parameters' (ascending) order: the
// heads with the id patched in, the two decimals, the template, the timestamp, the type.
std::size_t OrderRequestWriter::write_new(const WsApiContext& ctx, const OrderCommandView& cmd,
                                          const Template& t, int64_t now_ms,
                                          char* out) noexcept {
  const bool signed_request = !ctx.logged_on && signer_->holds_key();
  const std::size_t h = signed_request ? 0 : 1;
  // format_client_order_id's text, kept in two registers and stored where it goes.
  static_assert(kClientOrderIdTextLen == 14);
  const uint64_t id_high = to_hex8(static_cast<uint32_t>((cmd.client_order_id >> 32) & 0xffff));
  const uint64_t id_low = to_hex8(static_cast<uint32_t>(cmd.client_order_id));
  const uint64_t id_head = uint64_t{'q'} | uint64_t{'v'} << 8 | (id_high >> 32) << 16;

  char query[kQueryBytes];
  Cursor j{out};
  Cursor q{query};
  j.block(json_head_[h].data(), json_head_len_[h]);
  put_id(out + 8, id_head, id_low);
  put_id(out + json_id_at_[h], id_head, id_low);
  q.block(query_head_.data(), query_head_len_);
  put_id(query + query_id_at_, id_head, id_low);
  if (cmd.order_type != 1) {
    j.lit("\"price\":\"");
    q.lit("&price=");
    put_decimal8(j, q, cmd.price);
    j.lit("\",");
  }
  j.lit("\"quantity\":\"");
  q.lit("&quantity=");
  put_decimal8(j, q, cmd.qty);
  j.block(t.json_mid, t.json_mid_len);
  q.block(t.query_mid, t.query_mid_len);
  static_assert(kIntMaxChars <= sizeof last_ms_text_);
  if (!has_last_ms_ || now_ms != last_ms_) {
    last_ms_len_ = static_cast<uint8_t>(format_int(now_ms, last_ms_text_));
    last_ms_ = now_ms;
    has_last_ms_ = true;
  }
  j.put24(last_ms_text_, last_ms_len_);
  q.put24(last_ms_text_, last_ms_len_);
  j.block(t.json_tail, t.json_tail_len);
  q.block(t.query_tail, t.query_tail_len);
  if (signed_request) {
    char sig[Signer::kMaxSignatureChars];
    const std::size_t sig_len =
        signer_->signature(std::string_view(query, static_cast<std::size_t>(q.p - query)), sig);
    if (sig_len == 0) return 0;
    j.lit(",\"signature\":\"");
    j.put(sig, sig_len);
    j.lit("\"");
  }
  j.lit("}}");
  return static_cast<std::size_t>(j.p - out);
}

}  // namespace quovix::venues::binance
