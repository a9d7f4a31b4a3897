#include "quovix/venues/binance_common/order_request_writer.hpp"

#include <cstring>

#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/json_writer.hpp"

namespace quovix::venues::binance {
namespace {

// Longer keys take the general builder, whose arena and query buffer then decide.
constexpr std::size_t kMaxKeyChars = 128;
// Room for everything after the head: ids, decimals, numbers, names and the signature.
constexpr std::size_t kTailBound = 512;
constexpr std::size_t kQueryBytes = 1024;

// Bytes that go unchanged into both the query (RFC 3986 unreserved) and a JSON string.
bool plain(std::string_view text) noexcept {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (!keep) return false;
  }
  return true;
}

// Appends with no bound check: the caller sized the buffer for the longest request.
struct Cursor {
  char* p;
  template <std::size_t N>
  void lit(const char (&s)[N]) noexcept {
    std::memcpy(p, s, N - 1);
    p += N - 1;
  }
  void put(const char* s, std::size_t n) noexcept {
    std::memcpy(p, s, n);
    p += n;
  }
  void put(std::string_view s) noexcept { put(s.data(), s.size()); }
  // n (at most 24) bytes of a 24-byte source, copied whole: a fixed-size copy is a few
  // moves, a variable one a call. The bytes past n are overwritten by what follows.
  void put24(const char* s, std::size_t n) noexcept {
    std::memcpy(p, s, 24);
    p += n;
  }
};

}  // namespace

OrderRequestWriter::OrderRequestWriter(const Signer& signer) : signer_(&signer) {
  const std::string& key = signer.api_key();
  usable_ = key.size() <= kMaxKeyChars;
  if (!usable_) return;
  char buf[8 * kMaxKeyChars];
  JsonWriter w(buf, sizeof buf);
  w.write_escaped(key);
  json_head_signed_ = "\",\"method\":\"order.place\",\"params\":{\"apiKey\":";
  json_head_signed_.append(w.view()).append(",\"newClientOrderId\":\"");
  json_head_unsigned_ = "\",\"method\":\"order.place\",\"params\":{\"newClientOrderId\":\"";
  // The WebSocket API signs the raw name=value pairs, as the general builder does.
  QueryBuffer q;
  q.append_raw("apiKey", key);
  query_head_.assign(q.view()).append("&newClientOrderId=");
  usable_ = w.ok() && q.ok;
}

std::string_view OrderRequestWriter::covered_symbol(const WsApiContext& ctx,
                                                    const OrderCommandView& cmd,
                                                    std::size_t capacity) const noexcept {
  if (cmd.kind != 0 || !usable_ || &ctx.signer != signer_ ||
      cmd.instrument >= InstrumentIndex::kMaxInstruments ||
      capacity < json_head_signed_.size() + kTailBound) {
    return {};
  }
  const std::string_view symbol = ctx.symbols.upper(cmd.instrument);
  return plain(symbol) ? symbol : std::string_view{};
}

std::size_t OrderRequestWriter::write(const WsApiContext& ctx, const OrderCommandView& cmd,
                                      const OrderShadow* shadow, int64_t now_ms, char* out,
                                      std::size_t capacity, bool amend) const noexcept {
  const std::string_view symbol = covered_symbol(ctx, cmd, capacity);
  if (!symbol.empty()) return write_new(ctx, cmd, symbol, now_ms, out);
  return build_order_request(ctx, cmd, shadow, now_ms, out, capacity, amend);
}

std::size_t OrderRequestWriter::write_plain_new(const WsApiContext& ctx,
                                                const OrderCommandView& cmd, int64_t now_ms,
                                                char* out, std::size_t capacity) const noexcept {
  if (cmd.order_type > 1 || cmd.reduce_only != 0) return 0;
  const std::string_view symbol = covered_symbol(ctx, cmd, capacity);
  return symbol.empty() ? 0 : write_new(ctx, cmd, symbol, now_ms, out);
}

// The frame and the signed query side by side, in the parameters' (ascending) order.
std::size_t OrderRequestWriter::write_new(const WsApiContext& ctx, const OrderCommandView& cmd,
                                          std::string_view symbol, int64_t now_ms,
                                          char* out) const noexcept {
  const bool signed_request = !ctx.logged_on && signer_->holds_key();
  const ClientOrderIdText id = format_client_order_id(ClientOrderId{cmd.client_order_id});

  char query[kQueryBytes];
  Cursor j{out};
  Cursor q{query};
  j.lit("{\"id\":\"n");
  j.put(id.data, kClientOrderIdTextLen);
  if (signed_request) {
    j.put(json_head_signed_);
    q.put(query_head_);
  } else {
    j.put(json_head_unsigned_);
  }
  j.put(id.data, kClientOrderIdTextLen);
  q.put(id.data, kClientOrderIdTextLen);
  j.lit("\",\"newOrderRespType\":\"ACK\",");
  q.lit("&newOrderRespType=ACK");
  char digits[24];
  static_assert(kDecimal8MaxChars <= 24 && kIntMaxChars <= 24);
  if (cmd.order_type != 1) {
    const std::size_t n = format_decimal8(cmd.price, digits);
    j.lit("\"price\":\"");
    j.put24(digits, n);
    j.lit("\",");
    q.lit("&price=");
    q.put24(digits, n);
  }
  std::size_t n = format_decimal8(cmd.qty, digits);
  j.lit("\"quantity\":\"");
  j.put24(digits, n);
  q.lit("&quantity=");
  q.put24(digits, n);
  char number[24];
  n = format_int(ctx.recv_window, number);
  j.lit("\",\"recvWindow\":");
  j.put24(number, n);
  q.lit("&recvWindow=");
  q.put24(number, n);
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
    const std::string_view tif =
        cmd.time_in_force == 1 ? "IOC" : cmd.time_in_force == 2 ? "FOK" : "GTC";
    j.lit("\"timeInForce\":\"");
    j.put(tif);
    j.lit("\",");
    q.lit("&timeInForce=");
    q.put(tif);
  }
  n = format_int(now_ms, number);
  j.lit("\"timestamp\":");
  j.put24(number, n);
  q.lit("&timestamp=");
  q.put24(number, n);
  const std::string_view type =
      cmd.order_type == 1 ? "MARKET" : cmd.order_type == 2 ? "LIMIT_MAKER" : "LIMIT";
  j.lit(",\"type\":\"");
  j.put(type);
  q.lit("&type=");
  q.put(type);
  j.lit("\"");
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
