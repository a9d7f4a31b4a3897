/*
 * Signs REST requests and the websocket subscription with an HMAC-SHA256 keyed once, when the
 * signer is constructed. Each signing path makes the timestamp text, joins it with what is being
 * authenticated, and puts the base64 signature beside that same timestamp text. The two REST paths
 * differ in where the signed bytes live: sign_rest joins them in a string, while
 * ExchangeRestText::sign completes them in its own buffer around a body already there. Callers
 * supply the venue time, which exchange_clock_ms derives from the wall clock and an offset.
 */
#include "venues/coinbase/exchange_signing.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "quovix/net/base64.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr std::string_view kSignUserAgent = "User-Agent: quovix\r\n";
constexpr std::string_view kSignKeyName = "CB-ACCESS-KEY: ";
constexpr std::string_view kSignSignName = "CB-ACCESS-SIGN: ";
constexpr std::string_view kSignTimestampName = "CB-ACCESS-TIMESTAMP: ";
constexpr std::string_view kSignPassphraseName = "CB-ACCESS-PASSPHRASE: ";
constexpr std::string_view kSignContentType = "Content-Type: application/json\r\n";
constexpr std::string_view kSignCrlf = "\r\n";
// Method and path in one literal: the websocket signature covers this fixed request and not the
// subscription text.
constexpr std::string_view kSignVerifyPath = "GET/users/self/verify";
constexpr std::size_t kSignHeaderReserve = 256;

using SignatureText = std::array<char, 44>;
// Seconds of an int64 ms value, a point and three digits.
using TimestampText = std::array<char, 24>;

// The key is made in a temporary that is wiped before it is freed; the HMAC keeps only its
// midstates.
net::HmacSha256 keyed_hmac(std::string& secret, bool& ok) {
  // The caller's secret is emptied whether or not it decodes, so a second attempt needs a new
  // copy. ok is false for an empty secret or one that is not base64.
  std::string decoded;
  ok = !secret.empty() && net::base64_decode(secret, decoded);
  // Has to come before the wipe below, as the key bytes are read here.
  net::HmacSha256 mac(ok ? std::string_view(decoded) : std::string_view{});
  if (!decoded.empty()) OPENSSL_cleanse(decoded.data(), decoded.size());
  // Wiped before clear(), which only resets the length and would leave the characters in memory.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
  return mac;
}

SignatureText sign_text(const ExchangeSigner& signer, std::string_view prehash) noexcept {
  const net::Sha256Digest d = signer.hmac().digest(prehash);
  SignatureText out;
  net::base64_encode_32(std::span<const uint8_t, 32>(d), std::span<char, 44>(out));
  return out;
}

// "<seconds>.<ms as three digits>" or "<seconds>" alone; venue_ms is never negative.
std::string_view timestamp_text(int64_t venue_ms, bool with_ms, TimestampText& buf) noexcept {
  // The returned view points into buf, so buf has to outlive it. 16 digits of seconds are the most
  // an int64 of ms can give, which with the fraction makes 20 of the 24 characters.
  char* end = std::to_chars(buf.data(), buf.data() + buf.size(), venue_ms / 1000).ptr;
  if (with_ms) {
    // The three digits are written one by one to keep leading zeros: 1700000000042 becomes
    // 1700000000.042, not 1700000000.42.
    const int64_t ms = venue_ms % 1000;
    *end++ = '.';
    *end++ = static_cast<char>('0' + ms / 100);
    *end++ = static_cast<char>('0' + ms / 10 % 10);
    *end++ = static_cast<char>('0' + ms % 10);
  }
  return {buf.data(), static_cast<std::size_t>(end - buf.data())};
}

// The header lines around a signature, into out (cleared, its capacity kept): the one
// exact reserve makes it grow at most once for a length.
void sign_header_block(const ExchangeSigner& signer, const SignatureText& sig, std::string_view ts,
                       bool json_body, std::string& out) {
  // Four line ends are counted because the user agent and content type texts carry their own. The
  // content type is counted even when it is not written, so the sum is an upper bound.
  const std::size_t need = kSignUserAgent.size() + kSignKeyName.size() +
                           signer.api_key().size() + kSignSignName.size() + sig.size() +
                           kSignTimestampName.size() + ts.size() + kSignPassphraseName.size() +
                           signer.api_passphrase().size() + 4 * kSignCrlf.size() +
                           kSignContentType.size();
  out.clear();
  out.reserve(std::max(kSignHeaderReserve, need));
  out.append(kSignUserAgent);
  out.append(kSignKeyName).append(signer.api_key()).append(kSignCrlf);
  out.append(kSignSignName).append(sig.data(), sig.size()).append(kSignCrlf);
  out.append(kSignTimestampName).append(ts).append(kSignCrlf);
  out.append(kSignPassphraseName).append(signer.api_passphrase()).append(kSignCrlf);
  if (json_body) out.append(kSignContentType);
}

}  // namespace

ExchangeSigner::ExchangeSigner(std::string api_key, std::string& api_secret,
                               std::string api_passphrase)
    : api_key_(std::move(api_key)),
      api_passphrase_(std::move(api_passphrase)),
      hmac_(std::string_view{}) {
  // hmac_ starts with a placeholder key because keyed_hmac also has to report through ok. ready_
  // records whether the real key was accepted.
  bool ok = false;
  hmac_ = keyed_hmac(api_secret, ok);
  ready_.store(ok, std::memory_order_relaxed);
}

int64_t exchange_clock_ms(int64_t wall_ns, int64_t offset_ms) noexcept {
  int64_t ms = 0;
  // A wild offset saturates instead of wrapping into a plausible time.
  if (__builtin_add_overflow(wall_ns / 1'000'000, offset_ms, &ms)) {
    ms = offset_ms < 0 ? 0 : std::numeric_limits<int64_t>::max();
  }
  return std::max<int64_t>(ms, 0);
}

// Convenience form with new strings for each call; the overload below does the work and lets a
// caller keep both buffers' capacity between requests.
std::string sign_rest(const ExchangeSigner& signer, int64_t venue_ms, std::string_view method,
                      std::string_view target, std::string_view body) {
  std::string prehash;
  std::string h;
  sign_rest(signer, venue_ms, method, target, body, prehash, h);
  return h;
}

void sign_rest(const ExchangeSigner& signer, int64_t venue_ms, std::string_view method,
               std::string_view target, std::string_view body, std::string& prehash,
               std::string& headers) {
  TimestampText ts_buf;
  const std::string_view ts = timestamp_text(std::max<int64_t>(venue_ms, 0), true, ts_buf);
  prehash.clear();
  prehash.reserve(ts.size() + method.size() + target.size() + body.size());
  // Timestamp, method, target and body are joined with no separators. The target and body must be
  // byte for byte what is sent, and the header must carry this same ts, or the signature will not
  // match.
  prehash.append(ts).append(method).append(target).append(body);
  const SignatureText sig = sign_text(signer, prehash);
  sign_header_block(signer, sig, ts, !body.empty(), headers);
}

// Expects the body's length bytes to be at body() already. The head is placed so that it ends
// where the body begins, which makes one contiguous prehash without copying the body:
// "1700000000.042", "POST" and "/orders" take the 25 bytes before it.
bool ExchangeRestText::sign(const ExchangeSigner& signer, int64_t venue_ms,
                            std::string_view method, std::string_view target, std::size_t length,
                            std::string& headers) {
  TimestampText ts_buf;
  const std::string_view ts = timestamp_text(std::max<int64_t>(venue_ms, 0), true, ts_buf);
  const std::size_t head = ts.size() + method.size() + target.size();
  // Tested before the pointer is moved back, which would otherwise leave the buffer. On false,
  // headers is unchanged.
  if (head > kHeadRoom || length > kBodyRoom) return false;
  char* p = body() - head;
  std::memcpy(p, ts.data(), ts.size());
  std::memcpy(p + ts.size(), method.data(), method.size());
  std::memcpy(p + ts.size() + method.size(), target.data(), target.size());
  const SignatureText sig = sign_text(signer, std::string_view(p, head + length));
  sign_header_block(signer, sig, ts, length != 0, headers);
  return true;
}

// Returns the subscription with four members added. The signature and the timestamp member use
// whole seconds here, without the fraction REST has.
std::string ws_auth_fields(const ExchangeSigner& signer, int64_t venue_ms,
                           std::string_view subscription) {
  TimestampText ts_buf;
  const std::string_view ts = timestamp_text(std::max<int64_t>(venue_ms, 0), false, ts_buf);

  std::string prehash;
  prehash.reserve(ts.size() + kSignVerifyPath.size());
  prehash.append(ts).append(kSignVerifyPath);
  const SignatureText sig = sign_text(signer, prehash);

  // The object is reopened by dropping its closing brace, and kEnd closes it again. The first
  // added text starts with a comma, so the subscription needs at least one member and no space
  // after the brace: {"type":"subscribe"} continues as {"type":"subscribe","signature":"...
  if (subscription.ends_with('}')) subscription.remove_suffix(1);
  constexpr std::string_view kSig = R"(,"signature":")";
  constexpr std::string_view kKey = R"(","key":")";
  constexpr std::string_view kPass = R"(","passphrase":")";
  constexpr std::string_view kTs = R"(","timestamp":")";
  constexpr std::string_view kEnd = R"("})";
  std::string out;
  out.reserve(subscription.size() + kSig.size() + sig.size() + kKey.size() +
              signer.api_key().size() + kPass.size() + signer.api_passphrase().size() +
              kTs.size() + ts.size() + kEnd.size());
  out.append(subscription).append(kSig).append(sig.data(), sig.size());
  out.append(kKey).append(signer.api_key());
  out.append(kPass).append(signer.api_passphrase());
  out.append(kTs).append(ts).append(kEnd);
  return out;
}

}  // namespace quovix::venues::coinbase
