#include "venues/deribit/requests.hpp"

#include <openssl/rand.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/net/hmac.hpp"

namespace quovix::venues::deribit {
namespace {

using rq_i128 = __int128;

// The tick of the band p lies in: the base, or the last listed band at or below p (a
// band tick below 1 unit is no band).
int64_t rq_band_tick(const TickSteps& s, int64_t p) noexcept {
  int64_t t = s.base_tick;
  const uint32_t n = s.count < kTickStepsMax ? s.count : static_cast<uint32_t>(kTickStepsMax);
  for (uint32_t i = 0; i < n; ++i) {
    if (s.bands[i].above_price <= p && s.bands[i].tick >= 1) t = s.bands[i].tick;
  }
  return t;
}

// p floored to a multiple of t (towards minus infinity), plus t when up and p was off the
// grid. Worked in 128 bits; a grid point beyond 64 bits gives way to its neighbour inside.
int64_t rq_snap(int64_t p, int64_t t, bool up) noexcept {
  const rq_i128 wide = p;
  rq_i128 r = wide % t;
  if (r < 0) r += t;
  rq_i128 q = wide - r;
  if (up && r != 0) q += t;
  if (q > INT64_MAX) q -= t;
  if (q < INT64_MIN) q += t;
  return static_cast<int64_t>(q);
}

bool rq_unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

void begin_request(JsonWriter& w, int64_t id, std::string_view method) noexcept {
  w.reset();
  w.begin_object();
  w.key("jsonrpc").string_value("2.0");
  w.key("id").int_value(id);
  w.key("method").string_value(method);
  w.key("params").begin_object();
}

void begin_order_request(JsonWriter& w, std::string_view id, std::string_view method) noexcept {
  w.reset();
  w.begin_object();
  w.key("jsonrpc").string_value("2.0");
  w.key("id").string_value(id);
  w.key("method").string_value(method);
  w.key("params").begin_object();
}

void write_fixed8_field(JsonWriter& w, std::string_view key, int64_t value) noexcept {
  // format_decimal8 is this wire's number text: no exponent, trailing zeros dropped.
  char text[kDecimal8MaxChars];
  const std::size_t n = format_decimal8(value, text);
  w.key(key).raw_value(std::string_view(text, n));
}

std::size_t write_access_token(JsonWriter& w, std::string_view token) noexcept {
  if (!token.empty()) w.key("access_token").string_value(token);
  w.end_object();
  w.end_object();
  return w.ok() ? w.size() : 0;
}

std::size_t write_set_heartbeat(int64_t interval_s, char* buffer) noexcept {
  JsonWriter w(buffer, kRequestBufferBytes);
  begin_request(w, kIdSetHeartbeat, "public/set_heartbeat");
  // Deribit takes 10 s at the least; anything shorter (0 and negatives too) asks for that.
  w.key("interval").int_value(interval_s < 10 ? 10 : interval_s);
  return write_access_token(w, {});
}

std::size_t write_public_test(char* buffer) noexcept {
  JsonWriter w(buffer, kRequestBufferBytes);
  begin_request(w, kIdPublicTest, "public/test");
  return write_access_token(w, {});
}

int64_t round_to_tick(const TickSteps* steps, std::size_t step_count,
                      const InstrumentTable* instruments, uint32_t instrument, int64_t price,
                      bool up) noexcept {
  if (steps != nullptr && instrument < step_count && steps[instrument].base_tick > 0) {
    const TickSteps& s = steps[instrument];
    const int64_t t1 = rq_band_tick(s, price);
    const int64_t q = rq_snap(price, t1, up);
    // Rounding can carry the price over a band edge, so once more on that band's grid; and
    // once only, so a price at an edge cannot swing between two grids.
    const int64_t t2 = rq_band_tick(s, q);
    return t2 == t1 ? q : rq_snap(q, t2, up);
  }
  if (instruments != nullptr && instrument < instruments->count && instrument < kMaxInstruments) {
    const int64_t tick = instruments->instruments[instrument].tick;
    if (tick > 0) return rq_snap(price, tick, up);
  }
  return price;
}

std::string cancel_all_by_instrument_target(std::string_view instrument_name) {
  static constexpr std::string_view kPrefix = "/private/cancel_all_by_instrument?instrument_name=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(kPrefix.size() + instrument_name.size() * 3);
  out.append(kPrefix);
  for (const char ch : instrument_name) {
    const auto c = static_cast<unsigned char>(ch);
    if (rq_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string client_signature(std::string_view client_secret, int64_t timestamp_ms,
                             std::string_view nonce, std::string_view data) {
  const std::string ts = std::to_string(timestamp_ms);
  std::string text;
  text.reserve(ts.size() + nonce.size() + data.size() + 2);
  text.append(ts).push_back('\n');
  text.append(nonce).push_back('\n');
  text.append(data);
  const net::HmacSha256 mac(client_secret);
  const net::Sha256Hex sig = mac.hex(text);
  if (sig[0] == '\0') return {};
  return std::string(sig.data(), sig.size() - 1);
}

std::string hmac_auth_header(std::string_view client_id, std::string_view client_secret,
                             int64_t timestamp_ms, std::string_view nonce,
                             std::string_view method, std::string_view uri,
                             std::string_view body) {
  std::string data;
  data.reserve(method.size() + uri.size() + body.size() + 3);
  data.append(method).push_back('\n');
  data.append(uri).push_back('\n');
  data.append(body).push_back('\n');
  const std::string sig = client_signature(client_secret, timestamp_ms, nonce, data);
  if (sig.empty()) return {};
  std::string out = "Authorization: deri-hmac-sha256 id=";
  out.append(client_id)
      .append(",ts=")
      .append(std::to_string(timestamp_ms))
      .append(",sig=")
      .append(sig)
      .append(",nonce=")
      .append(nonce)
      .append("\r\n");
  return out;
}

std::string signature_nonce() {
  uint8_t bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  char hex[2 * sizeof bytes];
  net::hex_lower(bytes, sizeof bytes, hex);
  return std::string(hex, sizeof hex);
}

}  // namespace quovix::venues::deribit
