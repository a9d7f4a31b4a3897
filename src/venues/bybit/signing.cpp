#include "venues/bybit/signing.hpp"

#include <charconv>

#include "quovix/core/json_writer.hpp"

namespace quovix::venues::bybit {
namespace {

// Decimal text of v into out (at least 20 bytes); its length.
std::size_t sign_decimal(int64_t v, char* out) noexcept {
  const std::to_chars_result r = std::to_chars(out, out + 24, v);
  return static_cast<std::size_t>(r.ptr - out);
}

constexpr std::string_view kAuthPrefix = "GET/realtime";

}  // namespace

void sign_headers_into(std::string& lines, std::string& message, const KeyPair& keys,
                       int64_t timestamp_ms, int32_t recv_window_ms, std::string_view payload,
                       bool json_body) {
  char ts[24];
  char recv[24];
  const std::string_view ts_text(ts, sign_decimal(timestamp_ms, ts));
  const std::string_view recv_text(recv, sign_decimal(recv_window_ms, recv));

  message.clear();
  message.append(ts_text).append(keys.api_key).append(recv_text).append(payload);
  const net::Sha256Hex sign = keys.hmac.hex(message);

  lines.clear();
  lines.append("X-BAPI-API-KEY: ").append(keys.api_key).append("\r\n");
  lines.append("X-BAPI-TIMESTAMP: ").append(ts_text).append("\r\n");
  lines.append("X-BAPI-RECV-WINDOW: ").append(recv_text).append("\r\n");
  lines.append("X-BAPI-SIGN: ").append(sign.data(), 64).append("\r\n");
  if (json_body) lines.append("Content-Type: application/json\r\n");
}

std::string sign_headers(const KeyPair& keys, int64_t timestamp_ms, int32_t recv_window_ms,
                         std::string_view payload, bool json_body) {
  std::string message;
  message.reserve(keys.api_key.size() + payload.size() + 64);
  std::string headers;
  headers.reserve(256);
  sign_headers_into(headers, message, keys, timestamp_ms, recv_window_ms, payload, json_body);
  return headers;
}

std::string sign_request(const RequestContext& context, const RestCall& call,
                         int64_t timestamp_ms) {
  const bool get = call.method == "GET";
  return sign_headers(*context.keys, timestamp_ms, context.recv_window_ms,
                      get ? std::string_view(call.query) : std::string_view(call.body),
                      call.method == "POST");
}

std::string rest_target(const RestCall& call) {
  if (call.query.empty()) return call.path;
  std::string target;
  target.reserve(call.path.size() + 1 + call.query.size());
  target.append(call.path).append("?").append(call.query);
  return target;
}

net::Sha256Hex auth_signature(const KeyPair& keys, int64_t expires_ms) noexcept {
  char message[kAuthPrefix.size() + 24];
  kAuthPrefix.copy(message, kAuthPrefix.size());
  const std::size_t n = kAuthPrefix.size() + sign_decimal(expires_ms, message + kAuthPrefix.size());
  return keys.hmac.hex(std::string_view(message, n));
}

std::size_t write_auth_request(const KeyPair& keys, int64_t expires_ms, char* out,
                               std::size_t capacity) noexcept {
  if (!keys.complete()) return 0;
  const net::Sha256Hex sign = auth_signature(keys, expires_ms);
  JsonWriter w(out, capacity);
  w.begin_object().key("op").string_value("auth").key("args").begin_array();
  w.string_value(keys.api_key)
      .int_value(expires_ms)
      .string_value(std::string_view(sign.data(), 64));
  w.end_array().end_object();
  return w.ok() ? w.size() : 0;
}

}  // namespace quovix::venues::bybit
