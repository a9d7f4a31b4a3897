#include "quovix/venues/gate/signing.hpp"

#include <openssl/crypto.h>

#include "quovix/core/decimal.hpp"

namespace quovix::venues::gate {

GateCredentials::GateCredentials(std::string_view api_key, std::string& api_secret) noexcept
    : api_key_(api_key), mac_(api_secret), secret_empty_(api_secret.empty()) {
  // The midstates sign as well as the secret does; the text itself is no longer needed.
  if (!api_secret.empty()) OPENSSL_cleanse(api_secret.data(), api_secret.size());
  api_secret.clear();
}

std::string rest_target(const RestRequest& request) {
  if (request.query.empty()) return request.path;
  std::string target;
  target.reserve(request.path.size() + 1 + request.query.size());
  target.append(request.path).append(1, '?').append(request.query);
  return target;
}

std::string sign_headers(const GateCredentials& credentials, std::string_view method,
                         std::string_view path, std::string_view query, std::string_view body,
                         int64_t timestamp_s) {
  const net::Sha512Hex body_hex = net::sha512_hex(body);
  if (body_hex[0] == '\0') return {};
  char ts[kIntMaxChars + 1];
  const std::string_view stamp(ts, format_int(timestamp_s, ts));

  std::string prehash;
  prehash.reserve(method.size() + path.size() + query.size() + 160);
  prehash.append(method).append(1, '\n');
  prehash.append(path).append(1, '\n');
  prehash.append(query).append(1, '\n');
  prehash.append(body_hex.data(), body_hex.size() - 1).append(1, '\n');
  prehash.append(stamp);
  const net::Sha512Hex sign = credentials.mac().hex(prehash);
  if (sign[0] == '\0') return {};

  std::string h;
  h.reserve(256);
  h.append("KEY: ").append(credentials.api_key()).append("\r\n");
  h.append("Timestamp: ").append(stamp).append("\r\n");
  h.append("SIGN: ").append(sign.data(), sign.size() - 1).append("\r\n");
  if (!body.empty()) h.append("Content-Type: application/json\r\n");
  return h;
}

}  // namespace quovix::venues::gate
