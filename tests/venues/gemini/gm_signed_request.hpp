#pragma once
// A signed Gemini REST request as a loopback server received it: the payload header
// decoded and the signature recomputed, both with OpenSSL itself rather than our code.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "support/ws_peer.hpp"

namespace quovix::venues::gemini::test {

// The X-GEMINI-PAYLOAD header of a request head, base64-decoded; empty when it does not
// decode.
inline std::string signed_payload(const std::string& head) {
  const std::string b64 = quovix::test::http_header_value(head, "X-GEMINI-PAYLOAD");
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();  // the padding's zero bytes
  return out;
}

// HMAC-SHA384 of text under key, in lower-case hex.
inline std::string hmac384_hex(const std::string& key, const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha384(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &len);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

// The number after "nonce": in a payload; -1 when there is none.
inline int64_t payload_nonce(const std::string& payload) {
  const std::string key = R"("nonce":)";
  const std::size_t at = payload.find(key);
  if (at == std::string::npos) return -1;
  std::size_t end = at + key.size();
  while (end < payload.size() && payload[end] >= '0' && payload[end] <= '9') ++end;
  if (end == at + key.size()) return -1;
  return std::stoll(payload.substr(at + key.size(), end - at - key.size()));
}

}  // namespace quovix::venues::gemini::test
