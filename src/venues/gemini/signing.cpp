#include "venues/gemini/signing.hpp"

#include <openssl/crypto.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "quovix/core/decimal.hpp"
#include "quovix/net/base64.hpp"

namespace quovix::venues::gemini {

ApiCredentials::ApiCredentials() noexcept : mac_(std::string_view{}) {}

ApiCredentials::ApiCredentials(std::string api_key, std::string& secret) noexcept
    : api_key_(std::move(api_key)), mac_(secret) {
  has_secret_ = !secret.empty() && mac_.ok();
  // The midstates sign as well as the secret does; the text itself is no longer needed.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

bool ApiCredentials::has_key() const noexcept { return !api_key_.empty() && has_secret_; }

const net::HmacSha384* ApiCredentials::hmac() const noexcept {
  return has_secret_ ? &mac_ : nullptr;
}

namespace {

constexpr std::string_view kSignRequestOpen = R"({"request":")";
constexpr std::string_view kSignNonceKey = R"(","nonce":)";
constexpr std::string_view kSignCrlf = "\r\n";
constexpr std::string_view kSignRestLead =
    "Content-Type: text/plain\r\nCache-Control: no-cache\r\n";
constexpr std::string_view kSignApiKeyName = "X-GEMINI-APIKEY: ";
constexpr std::string_view kSignNonceName = "X-GEMINI-NONCE: ";
constexpr std::string_view kSignPayloadName = "X-GEMINI-PAYLOAD: ";
constexpr std::string_view kSignSignatureName = "X-GEMINI-SIGNATURE: ";
constexpr std::size_t kSignSignatureChars = 96;

std::string sign_payload_text(std::string_view path, int64_t nonce, bool close) {
  char digits[kIntMaxChars];
  const std::string_view n(digits, format_int(nonce, digits));
  std::string p;
  p.reserve(kSignRequestOpen.size() + path.size() + kSignNonceKey.size() + n.size() + 1);
  p.append(kSignRequestOpen).append(path).append(kSignNonceKey).append(n);
  if (close) p.push_back('}');
  return p;
}

// The payload and signature lines' length for a text of n bytes.
constexpr std::size_t sign_lines_size(std::size_t n) noexcept {
  return kSignPayloadName.size() + net::base64_length(n) + kSignSignatureName.size() +
         kSignSignatureChars + 2 * kSignCrlf.size();
}

// Appends the payload line holding the base64 of text, then the signature line over that
// base64. The base64 is written straight into out and signed where it lies: no second
// buffer. False when the digest fails (out then holds a partial block for the caller to cut).
bool sign_append_lines(const net::HmacSha384& mac, std::string_view text, std::string& out) {
  const std::size_t b64 = net::base64_length(text.size());
  out.append(kSignPayloadName);
  const std::size_t at = out.size();
  out.resize(at + b64);
  net::base64_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data() + at,
                     b64);
  const net::Sha384Hex sig = mac.hex(std::string_view(out.data() + at, b64));
  if (sig[0] == '\0') return false;
  out.append(kSignCrlf)
      .append(kSignSignatureName)
      .append(sig.data(), kSignSignatureChars)
      .append(kSignCrlf);
  return true;
}

}  // namespace

RestRequest make_rest_request(std::string_view path, int64_t nonce) {
  RestRequest r;
  r.request = path;
  r.target = path;
  r.payload = sign_payload_text(path, nonce, true);
  return r;
}

std::string payload_prefix(std::string_view path, int64_t nonce) {
  return sign_payload_text(path, nonce, false);
}

std::string restamp_payload(std::string_view payload, int64_t nonce) {
  if (payload.substr(0, kSignRequestOpen.size()) != kSignRequestOpen) return {};
  const std::size_t key = payload.find(kSignNonceKey, kSignRequestOpen.size());
  if (key == std::string_view::npos) return {};
  const std::size_t at = key + kSignNonceKey.size();
  std::size_t end = at;
  while (end < payload.size() && payload[end] >= '0' && payload[end] <= '9') ++end;
  if (end == at) return {};
  char digits[kIntMaxChars];
  const std::string_view n(digits, format_int(nonce, digits));
  std::string p;
  p.reserve(payload.size() - (end - at) + n.size());
  p.append(payload.substr(0, at)).append(n).append(payload.substr(end));
  return p;
}

bool append_sign_headers(const ApiCredentials& creds, std::string_view payload, std::string& out) {
  const net::HmacSha384* mac = creds.hmac();
  if (mac == nullptr) return false;
  const std::size_t start = out.size();
  out.reserve(start + kSignRestLead.size() + kSignApiKeyName.size() + creds.api_key().size() +
              kSignCrlf.size() + sign_lines_size(payload.size()));
  out.append(kSignRestLead).append(kSignApiKeyName).append(creds.api_key()).append(kSignCrlf);
  if (sign_append_lines(*mac, payload, out)) return true;
  out.resize(start);
  return false;
}

std::string sign_headers(const ApiCredentials& creds, std::string_view payload) {
  std::string h;
  h.reserve(2 * net::base64_length(payload.size()) + 256);
  append_sign_headers(creds, payload, h);
  return h;
}

bool append_ws_auth_headers(const ApiCredentials& creds, int64_t nonce, std::string& out) {
  const net::HmacSha384* mac = creds.hmac();
  if (mac == nullptr) return false;
  char digits[kIntMaxChars];
  const std::string_view n(digits, format_int(nonce, digits));
  const std::size_t start = out.size();
  out.reserve(start + kSignApiKeyName.size() + creds.api_key().size() + kSignNonceName.size() +
              n.size() + 2 * kSignCrlf.size() + sign_lines_size(n.size()));
  out.append(kSignApiKeyName).append(creds.api_key()).append(kSignCrlf);
  out.append(kSignNonceName).append(n).append(kSignCrlf);
  if (sign_append_lines(*mac, n, out)) return true;
  out.resize(start);
  return false;
}

std::string ws_auth_headers(const ApiCredentials& creds, int64_t nonce) {
  std::string h;
  h.reserve(256);
  append_ws_auth_headers(creds, nonce, h);
  return h;
}

namespace {

// Whole seconds, rounded down also before 1970 (tests move the clock freely).
constexpr int64_t nonce_seconds(int64_t ms) noexcept {
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

}  // namespace

int64_t NonceClock::wall_ms() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

int64_t NonceClock::next_nonce() noexcept { return next_nonce_at(wall_now_ms()); }

int64_t NonceClock::next_nonce_at(int64_t wall_ms, int64_t ahead_s) noexcept {
  const int64_t now = nonce_seconds(wall_ms + clock_offset_ms_.load(std::memory_order_relaxed));
  // One atomic word: its modification order alone makes the values unique and rising, so
  // no ordering with other memory is needed.
  const std::atomic_ref<int64_t> word = last_word();
  int64_t last = word.load(std::memory_order_relaxed);
  int64_t candidate;
  do {
    // A word at the ceiling (a cut floor page, or a value no clock gives) yields nothing.
    if (last >= kLastCeiling) return 0;
    candidate = last + 1 > now ? last + 1 : now;
    if (candidate - now > ahead_s) return 0;
  } while (!word.compare_exchange_weak(last, candidate, std::memory_order_relaxed,
                                       std::memory_order_relaxed));
  return candidate;
}

int64_t NonceClock::room_at(int64_t wall_ms, int64_t ahead_s) const noexcept {
  const int64_t now = nonce_seconds(wall_ms + clock_offset_ms_.load(std::memory_order_relaxed));
  const int64_t last = last_nonce();
  const int64_t from = last >= now ? last : now - 1;
  return now + ahead_s > from ? now + ahead_s - from : 0;
}

int64_t NonceClock::wait_ms_at(int64_t wall_ms, int64_t ahead_s) const noexcept {
  if (room_at(wall_ms, ahead_s) > 0) return 0;
  const int64_t venue_ms = wall_ms + clock_offset_ms_.load(std::memory_order_relaxed);
  const int64_t last = last_nonce();
  if (last >= kLastCeiling) return 1000;  // never free: look again in a second
  // last + 1 is free once the venue clock reaches the second last + 1 - ahead_s.
  const int64_t free_at_ms = (last + 1 - ahead_s) * 1000;
  return free_at_ms > venue_ms ? free_at_ms - venue_ms : 1;
}

int64_t next_nonce_waiting(NonceClock& clock, int64_t ahead_s, int64_t max_wait_ms,
                           const std::function<void(int64_t ms)>& sleep) {
  int64_t waited = 0;
  for (;;) {
    const int64_t wall = clock.wall_now_ms();
    const int64_t nonce = clock.next_nonce_at(wall, ahead_s);
    if (nonce != 0) return nonce;
    const int64_t wait = clock.wait_ms_at(wall, ahead_s);
    if (wait == 0) continue;  // freed between the two reads
    if (waited >= max_wait_ms) break;
    const int64_t step = wait < max_wait_ms - waited ? wait : max_wait_ms - waited;
    if (sleep) {
      sleep(step);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
    }
    waited += step;
  }
  // Waited as long as the caller may: the venue's own window still has a few seconds.
  return clock.next_nonce_at(clock.wall_now_ms(), INT32_MAX);
}

bool wait_venue_signs_answered(const NonceClock& clock, int64_t max_wait_ms,
                               const std::function<void(int64_t ms)>& sleep) {
  // A reply on loopback or from the venue takes a few ms: poll at that pace.
  constexpr int64_t kStepMs = 5;
  int64_t waited = 0;
  while (clock.venue_signs_open() > 0) {
    if (waited >= max_wait_ms) return false;
    const int64_t step = kStepMs < max_wait_ms - waited ? kStepMs : max_wait_ms - waited;
    if (sleep) {
      sleep(step);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
    }
    waited += step;
  }
  return true;
}

bool NonceClock::begin_venue_sign() noexcept {
  // Opened before the holder is read, as the holder is raised before the open count is:
  // at least one side sees the other.
  venue_open_.fetch_add(1, std::memory_order_seq_cst);
  if (blocking_.load(std::memory_order_seq_cst) == 0) return true;
  venue_open_.fetch_sub(1, std::memory_order_seq_cst);
  return false;
}

void NonceClock::end_venue_sign() noexcept {
  int32_t open = venue_open_.load(std::memory_order_seq_cst);
  while (open > 0 && !venue_open_.compare_exchange_weak(open, open - 1)) {
  }
}

void NonceClock::hold_for_blocking() noexcept { blocking_.fetch_add(1, std::memory_order_seq_cst); }

void NonceClock::release_blocking() noexcept {
  int32_t held = blocking_.load(std::memory_order_seq_cst);
  while (held > 0 && !blocking_.compare_exchange_weak(held, held - 1)) {
  }
}

void NonceClock::share_last_nonce(int64_t* word) noexcept {
  const std::atomic_ref<int64_t> shared(*word);
  const int64_t mine = last_nonce();
  int64_t seen = shared.load(std::memory_order_relaxed);
  while (seen < mine && !shared.compare_exchange_weak(seen, mine, std::memory_order_relaxed)) {
  }
  last_ = word;
}

NonceClock::Now NonceClock::venue_now_ms() const noexcept {
  const int64_t wall = wall_now_ms();
  return {wall + clock_offset_ms_.load(std::memory_order_relaxed), wall};
}

int64_t NonceClock::set_clock_offset_ms(int64_t offset_ms) noexcept {
  return clock_offset_ms_.exchange(offset_ms, std::memory_order_relaxed);
}

int64_t NonceClock::clock_offset_ms() const noexcept {
  return clock_offset_ms_.load(std::memory_order_relaxed);
}

}  // namespace quovix::venues::gemini
