/*
 * Builds the client side of a WebSocket opening handshake and checks the server's answer. A caller
 * draws a random key, writes the GET request carrying it into a send buffer, derives from the same
 * key the accept value the server has to return, and compares that with the parsed response head.
 * Nothing is kept between calls, so the caller holds the accept value until the response arrives.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "quovix/core/text.hpp"
#include "quovix/net/http_request.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/ws_codec.hpp"

namespace quovix::net {

namespace {

// Both ends append this fixed protocol constant to the key, so a single changed character makes
// the accept values differ.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

constexpr std::string_view kRequestHead = "GET ";
constexpr std::string_view kRequestHost = " HTTP/1.1\r\nHost: ";
constexpr std::string_view kRequestUpgrade =
    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
constexpr std::string_view kRequestVersion = "\r\nSec-WebSocket-Version: 13\r\n";
constexpr std::string_view kRequestEnd = "\r\n";

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first header of that name, or null.
const HttpHeader* first_header(const HttpResponseHead& head, std::string_view name) noexcept {
  for (uint64_t i = 0; i < head.header_count && i < kMaxHttpHeaders; ++i) {
    if (iequals(head.headers[i].name, name)) return &head.headers[i];
  }
  return nullptr;
}

// The header is a comma-separated list, so the token may stand anywhere in it. For "keep-alive,
// Upgrade" the first piece fails, then " Upgrade" loses its blank and matches regardless of case.
bool has_upgrade_token(std::string_view list) noexcept {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view piece = trim_blanks(list.substr(0, comma));
    if (!piece.empty() && iequals(piece, "upgrade")) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

char* put(char* p, std::string_view s) noexcept {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

// Sixteen random bytes encode to 24 base64 characters. The terminator stays behind in text, so key
// is not a C string, and key is left unwritten when RAND_bytes fails.
bool make_ws_key(std::span<char, kWsKeyLength> key) noexcept {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return false;
  unsigned char text[kWsKeyLength + 1];  // EVP_EncodeBlock adds a terminator
  EVP_EncodeBlock(text, raw, sizeof raw);
  std::memcpy(key.data(), text, kWsKeyLength);
  return true;
}

void ws_accept_key(std::span<const char, kWsKeyLength> key,
                   std::span<char, kWsAcceptLength> accept) noexcept {
  unsigned char input[kWsKeyLength + kGuid.size()];
  std::memcpy(input, key.data(), kWsKeyLength);
  std::memcpy(input + kWsKeyLength, kGuid.data(), kGuid.size());

  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int digest_len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, input, sizeof input) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &digest_len) == 1 && digest_len == 20;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::memset(digest, 0, 20);

  unsigned char text[kWsAcceptLength + 1];
  EVP_EncodeBlock(text, digest, 20);
  std::memcpy(accept.data(), text, kWsAcceptLength);
}

// Every refusal comes before the first change to tx, so false leaves the buffer as it was.
// extra_headers may be empty; otherwise it has to hold whole lines with their line ends, as
// kRequestEnd adds just the blank line that closes the head.
bool write_upgrade_request(ByteBuffer& tx, std::string_view host, uint16_t port, bool secure,
                           std::string_view target, std::string_view key,
                           std::string_view extra_headers) noexcept {
  if (key.size() != kWsKeyLength || !http_text_safe(host) || !http_text_safe(target) ||
      !http_text_safe(key) || !http_header_lines_safe(extra_headers)) {
    return false;
  }
  const uint64_t total = kRequestHead.size() + target.size() + kRequestHost.size() +
                         http_host_length(host, port, secure) + kRequestUpgrade.size() +
                         key.size() + kRequestVersion.size() + extra_headers.size() +
                         kRequestEnd.size();
  if (tx.space() < total) {
    // Moving the unread bytes to the front regains the tx.read bytes already consumed. With space
    // 100 and read 200, a total of 250 fits after the move, while 301 is refused.
    if (tx.space() + tx.read < total) return false;
    const uint64_t unread = tx.unread();
    if (unread != 0) std::memmove(tx.data, tx.data + tx.read, unread);
    tx.read = 0;
    tx.write = unread;
  }
  char* p = tx.write_ptr();
  p = put(p, kRequestHead);
  p = put(p, target);
  p = put(p, kRequestHost);
  p += write_http_host(p, host, port, secure);
  p = put(p, kRequestUpgrade);
  p = put(p, key);
  p = put(p, kRequestVersion);
  p = put(p, extra_headers);
  put(p, kRequestEnd);
  // total has to equal what was copied, which requires http_host_length and write_http_host to
  // agree for the same host, port and secure.
  tx.write += total;
  return true;
}

// Returns null for an acceptable response, otherwise a string literal naming the first check that
// failed.
const char* check_upgrade_response(const HttpResponseHead& head,
                                   std::string_view expected_accept) noexcept {
  if (head.status != 101) return "upgrade rejected (non-101 status)";

  const HttpHeader* upgrade = first_header(head, "Upgrade");
  if (upgrade == nullptr || !iequals(upgrade->value, "websocket")) {
    return "missing Upgrade: websocket";
  }
  const HttpHeader* connection = first_header(head, "Connection");
  if (connection == nullptr || !has_upgrade_token(connection->value)) {
    return "missing Connection: Upgrade";
  }
  const HttpHeader* accept = first_header(head, "Sec-WebSocket-Accept");
  if (accept == nullptr || accept->value.size() != kWsAcceptLength ||
      accept->value != expected_accept) {
    return "Sec-WebSocket-Accept mismatch";
  }
  if (first_header(head, "Sec-WebSocket-Extensions") != nullptr) {
    return "unsolicited extension (permessage-deflate not supported)";
  }
  return nullptr;
}

}  // namespace quovix::net
