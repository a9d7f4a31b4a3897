#include "venues/okx/okx_signing.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "quovix/core/utc_time.hpp"
#include "quovix/net/base64.hpp"

namespace quovix::venues::okx {

std::string sign_headers(const OkxCredentials& credentials, int64_t timestamp_ms,
                         std::string_view method, bool demo, std::string_view target,
                         std::string_view body) {
  std::string prehash;
  std::string h;
  sign_headers(credentials, timestamp_ms, method, demo, target, body, prehash, h);
  return h;
}

void sign_headers(const OkxCredentials& credentials, int64_t timestamp_ms,
                  std::string_view method, bool demo, std::string_view target,
                  std::string_view body, std::string& prehash, std::string& h) {
  const std::array<char, 24> stamp = format_utc_timestamp_ms(std::max<int64_t>(timestamp_ms, 0));
  const std::string_view ts(stamp.data(), stamp.size());
  prehash.clear();
  prehash.reserve(ts.size() + method.size() + target.size() + body.size());
  prehash.append(ts).append(method).append(target).append(body);
  const net::Sha256Digest mac = credentials.mac().digest(prehash);
  std::array<char, 44> sign{};
  net::base64_encode_32(std::span<const uint8_t, 32>(mac), std::span<char, 44>(sign));

  h.clear();
  h.reserve(256);
  h.append("OK-ACCESS-KEY: ").append(credentials.api_key()).append("\r\n");
  h.append("OK-ACCESS-SIGN: ").append(sign.data(), sign.size()).append("\r\n");
  h.append("OK-ACCESS-TIMESTAMP: ").append(ts).append("\r\n");
  h.append("OK-ACCESS-PASSPHRASE: ").append(credentials.api_passphrase()).append("\r\n");
  if (!body.empty()) h.append("Content-Type: application/json\r\n");
  if (demo) h.append(kDemoHeader);
}

}  // namespace quovix::venues::okx
