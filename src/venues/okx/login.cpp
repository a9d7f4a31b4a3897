#include <openssl/crypto.h>

#include <cstring>
#include <span>
#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/core/json_writer.hpp"
#include "quovix/net/base64.hpp"
#include "venues/okx/order_requests.hpp"

namespace quovix::venues::okx {
namespace {

constexpr std::string_view kLoginPath = "GET/users/self/verify";

// A std::string's characters, wherever they live (inline or on the heap).
void login_wipe(std::string& s) noexcept {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

OkxCredentials::OkxCredentials(std::string_view api_key, std::string_view api_secret,
                               std::string_view api_passphrase)
    : api_key_(api_key),
      api_passphrase_(api_passphrase),
      mac_(api_secret),
      secret_empty_(api_secret.empty()) {}

OkxCredentials::~OkxCredentials() {
  login_wipe(api_passphrase_);
  // The two midstates sign as well as the secret does.
  OPENSSL_cleanse(&mac_, sizeof mac_);
}

std::size_t write_login(const OkxCredentials& credentials, int64_t timestamp_s, char* out,
                        std::size_t capacity) noexcept {
  if (!credentials.complete() || out == nullptr) return 0;

  char ts[kIntMaxChars + 1];
  const std::size_t ts_len = format_int(timestamp_s, ts);
  char prehash[sizeof ts + kLoginPath.size()];
  std::memcpy(prehash, ts, ts_len);
  std::memcpy(prehash + ts_len, kLoginPath.data(), kLoginPath.size());
  net::Sha256Digest digest =
      credentials.mac().digest(std::string_view(prehash, ts_len + kLoginPath.size()));
  char sign[44];
  net::base64_encode_32(std::span<const uint8_t, 32>(digest), std::span<char, 44>(sign));
  OPENSSL_cleanse(prehash, sizeof prehash);
  OPENSSL_cleanse(digest.data(), digest.size());

  JsonWriter w(out, capacity < kLoginFrameBytes ? capacity : kLoginFrameBytes);
  w.begin_object().key("op").string_value("login").key("args").begin_array().begin_object();
  w.key("apiKey").string_value(credentials.api_key());
  w.key("passphrase").string_value(credentials.api_passphrase());
  w.key("timestamp").string_value(std::string_view(ts, ts_len));
  w.key("sign").string_value(std::string_view(sign, sizeof sign));
  w.end_object().end_array().end_object();
  if (w.ok()) return w.size();
  // A cut frame may already hold the passphrase: leave none of it to the caller.
  OPENSSL_cleanse(out, w.size());
  return 0;
}

}  // namespace quovix::venues::okx
