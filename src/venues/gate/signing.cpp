#include "venues/gate/signing.hpp"

#include <openssl/crypto.h>

#include <cstring>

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

namespace {
constexpr std::string_view kKeyName = "KEY: ";
constexpr std::string_view kTimestampName = "Timestamp: ";
constexpr std::string_view kSignName = "SIGN: ";
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kJsonLine = "Content-Type: application/json\r\n";
// The signed text of an order request: a path and query of a few hundred bytes at most.
constexpr std::size_t kSignedTextBytes = 512;
}  // namespace

bool sign_headers(const GateCredentials& credentials, std::string_view method,
                  std::string_view path, std::string_view query, std::string_view body,
                  int64_t timestamp_s, std::string& out) {
  out.clear();
  const net::Sha512Hex body_hex = net::sha512_hex(body);
  if (body_hex[0] == '\0') return false;
  char ts[kIntMaxChars + 1];
  const std::string_view stamp(ts, format_int(timestamp_s, ts));

  // The signed text joined on the stack when it fits (one update of the HMAC, not nine),
  // else given to it field by field.
  const std::string_view nl = "\n";
  const std::string_view body_digest(body_hex.data(), body_hex.size() - 1);
  const std::string_view signed_text[] = {method, nl, path, nl, query, nl, body_digest, nl, stamp};
  char joined[kSignedTextBytes];
  std::size_t joined_len = 0;
  for (const std::string_view part : signed_text) joined_len += part.size();
  net::Sha512Hex sign;
  if (joined_len <= sizeof joined) {
    char* w = joined;
    for (const std::string_view part : signed_text) {
      if (part.empty()) continue;  // an empty query may have no bytes to point at
      std::memcpy(w, part.data(), part.size());
      w += part.size();
    }
    sign = credentials.mac().hex(std::string_view(joined, joined_len));
  } else {
    sign = credentials.mac().hex(signed_text);
  }
  if (sign[0] == '\0') return false;
  const std::string_view sign_text(sign.data(), sign.size() - 1);

  // One exact reserve, so the buffer grows at most once per length; it never shrinks, so a
  // buffer that has held a block this long is reused as it is.
  out.reserve(kKeyName.size() + credentials.api_key().size() + kTimestampName.size() +
              stamp.size() + kSignName.size() + sign_text.size() + 3 * kCrlf.size() +
              (body.empty() ? 0 : kJsonLine.size()));
  out.append(kKeyName).append(credentials.api_key()).append(kCrlf);
  out.append(kTimestampName).append(stamp).append(kCrlf);
  out.append(kSignName).append(sign_text).append(kCrlf);
  if (!body.empty()) out.append(kJsonLine);
  return true;
}

std::string sign_headers(const GateCredentials& credentials, std::string_view method,
                         std::string_view path, std::string_view query, std::string_view body,
                         int64_t timestamp_s) {
  std::string h;
  sign_headers(credentials, method, path, query, body, timestamp_s, h);
  return h;
}

}  // namespace quovix::venues::gate
