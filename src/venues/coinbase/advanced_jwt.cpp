// The CDP key and its ES256 tokens. A token is built in one allocation: both JSON texts go
// to a stack buffer, their base64url straight into the output, which is sized once (the
// header block's lines around the token included).

#include "venues/coinbase/advanced_jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "quovix/core/json_writer.hpp"
#include "quovix/net/base64.hpp"
#include "quovix/venues/orders/order_text.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr std::string_view kJwtUserAgentLine = "User-Agent: quovix\r\n";
constexpr std::string_view kJwtAuthorizedPrefix = "User-Agent: quovix\r\nAuthorization: Bearer ";
static_assert(kJwtAuthorizedPrefix.starts_with(kJwtUserAgentLine));
constexpr std::string_view kJwtContentType = "Content-Type: application/json\r\n";

// The config's text as PEM: one pair of enclosing quotes dropped, literal "\n" turned into
// line breaks, a final line break added. The output never outgrows secret.size() + 1, so
// reserving that keeps the key in one buffer, which the caller wipes.
void jwt_normalise_pem(std::string_view secret, std::string& out) {
  out.reserve(secret.size() + 1);
  if (secret.size() > 1 && (secret.front() == '"' || secret.front() == '\'') &&
      secret.back() == secret.front()) {
    secret = secret.substr(1, secret.size() - 2);
  }
  for (std::size_t i = 0; i < secret.size(); ++i) {
    if (secret[i] == '\\' && i + 1 < secret.size() && secret[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(secret[i]);
    }
  }
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
}

void jwt_wipe(std::string& s) noexcept {
  if (s.capacity() != 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

// Unpadded base64url of in[0, n) at out, in one pass; the number of characters. capacity
// must hold the padded form (net::base64_length(n)).
std::size_t jwt_base64url(const uint8_t* in, std::size_t n, char* out,
                          std::size_t capacity) noexcept {
  static constexpr char kUrl[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  if (capacity < net::base64_length(n)) return 0;
  char* w = out;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    w[0] = kUrl[v >> 18];
    w[1] = kUrl[(v >> 12) & 63];
    w[2] = kUrl[(v >> 6) & 63];
    w[3] = kUrl[v & 63];
    w += 4;
  }
  if (i + 1 == n) {
    const uint32_t v = uint32_t{in[i]} << 16;
    *w++ = kUrl[v >> 18];
    *w++ = kUrl[(v >> 12) & 63];
  } else if (i + 2 == n) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
    *w++ = kUrl[v >> 18];
    *w++ = kUrl[(v >> 12) & 63];
    *w++ = kUrl[(v >> 6) & 63];
  }
  return static_cast<std::size_t>(w - out);
}

// Room for both JSON texts when every character of the key name (written twice) and the
// request line is escaped as \u00XX: the fallback when the stack buffer is too small.
std::size_t jwt_json_capacity(std::size_t key_name, std::size_t request_line) noexcept {
  return 192 + 6 * (2 * key_name + request_line);
}

// The room of the whole token for JSON texts of json bytes: each part is written padded
// before its '=' are dropped, and two parts padded apart take at most 4 more characters
// than one, plus the two dots.
std::size_t jwt_token_capacity(std::size_t json) noexcept {
  return net::base64_length(json) + 6 + net::base64_length(net::kEs256SignatureBytes);
}

// The header and the claims, one after the other in buf; sizes 0 when they do not fit.
struct JwtTexts {
  std::size_t header = 0;
  std::size_t claims = 0;
};

// Text a JSON string carries as it is: nothing JsonWriter would escape.
bool jwt_json_plain(std::string_view text) noexcept {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

JwtTexts jwt_texts(char* buf, std::size_t capacity, std::string_view key_name,
                   std::string_view nonce_hex, int64_t now_s, std::string_view request_line) {
  // The usual token in one pass: JsonWriter's bytes where nothing needs escaping and the
  // times are not negative; the fixed text comes to under 192 bytes.
  if (now_s >= 0 && 2 * key_name.size() + request_line.size() + 192 <= capacity &&
      jwt_json_plain(key_name) && jwt_json_plain(request_line)) {
    OrderTextCursor c{buf};
    c.lit(R"({"alg":"ES256","kid":")");
    c.put(key_name);
    c.lit(R"(","nonce":")");
    c.put(nonce_hex);
    c.lit(R"(","typ":"JWT"})");
    const auto header = static_cast<std::size_t>(c.p - buf);
    c.lit(R"({"sub":")");
    c.put(key_name);
    c.lit(R"(","iss":"cdp","nbf":)");
    c.uint(static_cast<uint64_t>(now_s));
    c.lit(R"(,"exp":)");
    c.uint(static_cast<uint64_t>(now_s + kJwtLifetimeS));
    if (!request_line.empty()) {
      c.lit(R"(,"uri":")");
      c.put(request_line);
      c.lit("\"");
    }
    c.lit("}");
    return {header, static_cast<std::size_t>(c.p - buf) - header};
  }
  JsonWriter header(buf, capacity);
  header.begin_object()
      .key("alg")
      .string_value("ES256")
      .key("kid")
      .string_value(key_name)
      .key("nonce")
      .string_value(nonce_hex)
      .key("typ")
      .string_value("JWT")
      .end_object();
  if (!header.ok()) return {};
  JsonWriter claims(buf + header.size(), capacity - header.size());
  claims.begin_object()
      .key("sub")
      .string_value(key_name)
      .key("iss")
      .string_value("cdp")
      .key("nbf")
      .int_value(now_s)
      .key("exp")
      .int_value(now_s + kJwtLifetimeS);
  if (!request_line.empty()) claims.key("uri").string_value(request_line);
  claims.end_object();
  if (!claims.ok()) return {};
  return {header.size(), claims.size()};
}

// Appends prefix and the token to out, reserving tail more bytes for what the caller adds
// next, so that out is allocated once; on failure out is left as it was.
bool jwt_append(std::string& out, std::string_view prefix, std::size_t tail,
                const JwtSigner& signer, int64_t now_s, std::string_view request_line,
                JwtNonceSource nonce) {
  if (!signer.usable() || nonce == nullptr) return false;
  if (now_s > std::numeric_limits<int64_t>::max() - kJwtLifetimeS) return false;
  std::array<uint8_t, kJwtNonceBytes> raw{};
  if (!nonce(raw)) return false;
  static constexpr char kHexDigits[] = "0123456789abcdef";
  char hex[2 * kJwtNonceBytes];
  for (std::size_t i = 0; i < raw.size(); ++i) {
    hex[2 * i] = kHexDigits[raw[i] >> 4];
    hex[2 * i + 1] = kHexDigits[raw[i] & 15];
  }
  const std::string_view nonce_hex(hex, sizeof hex);

  // A real key name fits the stack buffer; only an oversized one takes the heap.
  const std::string_view key_name = signer.key_name();
  char stack[1024];
  char* json = stack;
  JwtTexts texts = jwt_texts(stack, sizeof stack, key_name, nonce_hex, now_s, request_line);
  std::unique_ptr<char[]> heap;
  if (texts.header == 0) {
    const std::size_t capacity = jwt_json_capacity(key_name.size(), request_line.size());
    heap = std::make_unique<char[]>(capacity);
    json = heap.get();
    texts = jwt_texts(json, capacity, key_name, nonce_hex, now_s, request_line);
    if (texts.header == 0) return false;
  }

  const std::size_t start = out.size();
  const std::size_t room = jwt_token_capacity(texts.header + texts.claims);
  out.reserve(start + prefix.size() + room + tail);
  out += prefix;
  const std::size_t token_at = out.size();
  out.resize(token_at + room);
  char* p = out.data() + token_at;
  std::size_t n = jwt_base64url(reinterpret_cast<const uint8_t*>(json), texts.header, p, room);
  p[n++] = '.';
  n += jwt_base64url(reinterpret_cast<const uint8_t*>(json + texts.header), texts.claims, p + n,
                     room - n);
  std::array<uint8_t, net::kEs256SignatureBytes> sig;
  if (signer.key().sign_es256(std::string_view(p, n), sig) != sig.size()) {
    out.resize(start);
    return false;
  }
  p[n++] = '.';
  n += jwt_base64url(sig.data(), sig.size(), p + n, room - n);
  out.resize(token_at + n);
  return true;
}

}  // namespace

namespace {

// Bumped in a forked child: a pool filled before the fork holds nonces the parent will
// still hand out, so the child draws its own.
std::atomic<uint32_t> jwt_nonce_generation{0};
void jwt_nonce_after_fork() noexcept {
  jwt_nonce_generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

bool random_jwt_nonce(std::span<uint8_t, kJwtNonceBytes> out) noexcept {
  static const bool fork_safe = ::pthread_atfork(nullptr, nullptr, &jwt_nonce_after_fork) == 0;
  if (!fork_safe) return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
  // One draw serves many tokens: the random source's cost is mostly per call. Each thread
  // hands out its own bytes, each nonce once.
  constexpr std::size_t kPoolNonces = 64;
  thread_local std::array<uint8_t, kPoolNonces * kJwtNonceBytes> pool;
  thread_local std::size_t next = kPoolNonces;
  thread_local uint32_t filled_in = 0;
  const uint32_t generation = jwt_nonce_generation.load(std::memory_order_relaxed);
  if (next == kPoolNonces || filled_in != generation) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) return false;
    next = 0;
    filled_in = generation;
  }
  uint8_t* at = pool.data() + next * kJwtNonceBytes;
  std::memcpy(out.data(), at, kJwtNonceBytes);
  // A nonce handed out leaves no copy behind.
  OPENSSL_cleanse(at, kJwtNonceBytes);
  ++next;
  return true;
}

JwtSigner::JwtSigner(std::string key_name, std::string& secret) : key_name_(std::move(key_name)) {
  if (!secret.empty()) {
    std::string pem;
    jwt_normalise_pem(secret, pem);
    key_ = net::EcP256Key::from_pem(pem);
    jwt_wipe(pem);
  }
  jwt_wipe(secret);
}

std::string make_jwt(const JwtSigner& signer, int64_t now_s, std::string_view request_line,
                     JwtNonceSource nonce) {
  std::string token;
  (void)jwt_append(token, {}, 0, signer, now_s, request_line, nonce);
  return token;
}

std::string adv_rest_headers(const JwtSigner& signer, std::string_view method,
                             std::string_view rest_host, std::string_view target, int64_t now_s,
                             bool json_body, JwtNonceSource nonce) {
  std::string out;
  adv_rest_headers(signer, method, rest_host, target, now_s, json_body, out, nonce);
  return out;
}

void adv_rest_headers(const JwtSigner& signer, std::string_view method,
                      std::string_view rest_host, std::string_view target, int64_t now_s,
                      bool json_body, std::string& out, JwtNonceSource nonce) {
  out.clear();
  const std::string_view path = target.substr(0, target.find('?'));
  const std::size_t line_size = method.size() + 1 + rest_host.size() + path.size();
  char stack[512];
  std::string heap;
  char* line = stack;
  if (line_size > sizeof stack) {
    heap.resize(line_size);
    line = heap.data();
  }
  char* w = line;
  w = std::copy(method.begin(), method.end(), w);
  *w++ = ' ';
  w = std::copy(rest_host.begin(), rest_host.end(), w);
  std::copy(path.begin(), path.end(), w);
  const std::string_view request_line(line, line_size);

  if (jwt_append(out, kJwtAuthorizedPrefix, 2 + kJwtContentType.size(), signer, now_s, request_line,
                 nonce)) {
    out += "\r\n";
  } else {
    out.reserve(kJwtUserAgentLine.size() + kJwtContentType.size());
    out += kJwtUserAgentLine;
  }
  if (json_body) out += kJwtContentType;
}

int64_t jwt_now_s(int64_t wall_ns, int64_t clock_offset_ms) noexcept {
  int64_t ms = 0;
  if (__builtin_add_overflow(wall_ns / 1'000'000, clock_offset_ms, &ms)) {
    ms = clock_offset_ms < 0 ? std::numeric_limits<int64_t>::min()
                             : std::numeric_limits<int64_t>::max();
  }
  return ms / 1000;
}

}  // namespace quovix::venues::coinbase
