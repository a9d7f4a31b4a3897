// Gemini signing, each beside its baseline in one run:
// - the REST header block of a 100-byte order-cancel payload: sign_headers (a new string per
//   call, reserved once) and append_sign_headers (into one buffer kept across iterations),
//   against OpenSSL's one-shot HMAC() with EVP_sha384() over the payload's base64
//   (EVP_EncodeBlock into a stack array), hex-encoded into a stack array: the same
//   cryptographic work with the key scheduled on every call and no header text;
// - the WebSocket upgrade block for one nonce: ws_auth_headers and append_ws_auth_headers,
//   against the same baseline over the nonce's base64.
// Each of ours is checked once against the baseline's base64 and signature. allocs/op
// counts operator new calls after the warm-up: the string-returning forms allocate once
// per call, the append forms must show 0.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "alloc_counter.hpp"
#include "venues/gemini/signing.hpp"

namespace {

using namespace quovix::venues::gemini;

constexpr std::string_view kGmKey = "account-bench-key-0123456789";
constexpr std::string_view kGmSecret = "bench-secret-0123456789abcdefghijklmn";
constexpr std::string_view kGmPayload =
    R"({"request":"/v1/order/cancel","nonce":1700000000123,"order_id":106817811,"account":"primary"})";
static_assert(kGmPayload.size() >= 90 && kGmPayload.size() <= 110);
constexpr int64_t kGmNonce = 1'700'000'000'000;

void gm_allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      double(quovix::bench::allocations() - before) / double(state.iterations());
}

// Base64 and hex signature of text, by OpenSSL alone.
struct GmBaseline {
  char b64[256];
  int b64_len = 0;
  char hex[97];
};

void gm_baseline(std::string_view text, GmBaseline& out) {
  out.b64_len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.b64),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha384(), kGmSecret.data(), static_cast<int>(kGmSecret.size()),
       reinterpret_cast<const unsigned char*>(out.b64), static_cast<std::size_t>(out.b64_len), mac,
       &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    out.hex[2 * i] = kDigits[mac[i] >> 4];
    out.hex[2 * i + 1] = kDigits[mac[i] & 15];
  }
  out.hex[2 * len] = '\0';
}

// False, with the benchmark skipped, when the block does not carry the baseline's base64
// and signature.
bool gm_same_as_baseline(benchmark::State& state, const std::string& block, std::string_view text) {
  GmBaseline b;
  gm_baseline(text, b);
  const std::string payload_line =
      "X-GEMINI-PAYLOAD: " + std::string(b.b64, static_cast<std::size_t>(b.b64_len)) + "\r\n";
  const std::string signature_line = "X-GEMINI-SIGNATURE: " + std::string(b.hex) + "\r\n";
  if (block.find(payload_line) == std::string::npos ||
      block.find(signature_line) == std::string::npos) {
    state.SkipWithError("the block differs from OpenSSL's base64 and HMAC-SHA384");
    return false;
  }
  return true;
}

void BM_GeminiRest_SignHeaders(benchmark::State& state) {
  std::string secret(kGmSecret);
  const ApiCredentials creds(std::string(kGmKey), secret);
  if (!gm_same_as_baseline(state, sign_headers(creds, kGmPayload), kGmPayload)) return;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(sign_headers(creds, kGmPayload));
  gm_allocs(state, a0);
}
BENCHMARK(BM_GeminiRest_SignHeaders);

void BM_GeminiRest_AppendSignHeaders(benchmark::State& state) {
  std::string secret(kGmSecret);
  const ApiCredentials creds(std::string(kGmKey), secret);
  std::string out;
  if (!append_sign_headers(creds, kGmPayload, out)) {
    state.SkipWithError("append_sign_headers failed");
    return;
  }
  if (!gm_same_as_baseline(state, out, kGmPayload)) return;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(append_sign_headers(creds, kGmPayload, out));
    benchmark::DoNotOptimize(out.data());
  }
  gm_allocs(state, a0);
}
BENCHMARK(BM_GeminiRest_AppendSignHeaders);

void BM_GeminiRest_OneShotHmacBaseline(benchmark::State& state) {
  GmBaseline b;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    gm_baseline(kGmPayload, b);
    benchmark::DoNotOptimize(b);
  }
  gm_allocs(state, a0);
}
BENCHMARK(BM_GeminiRest_OneShotHmacBaseline);

void BM_GeminiWs_AuthHeaders(benchmark::State& state) {
  std::string secret(kGmSecret);
  const ApiCredentials creds(std::string(kGmKey), secret);
  if (!gm_same_as_baseline(state, ws_auth_headers(creds, kGmNonce), "1700000000000")) return;
  int64_t nonce = kGmNonce;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(ws_auth_headers(creds, ++nonce));
  gm_allocs(state, a0);
}
BENCHMARK(BM_GeminiWs_AuthHeaders);

void BM_GeminiWs_AppendAuthHeaders(benchmark::State& state) {
  std::string secret(kGmSecret);
  const ApiCredentials creds(std::string(kGmKey), secret);
  std::string out;
  if (!append_ws_auth_headers(creds, kGmNonce, out)) {
    state.SkipWithError("append_ws_auth_headers failed");
    return;
  }
  if (!gm_same_as_baseline(state, out, "1700000000000")) return;
  int64_t nonce = kGmNonce;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(append_ws_auth_headers(creds, ++nonce, out));
    benchmark::DoNotOptimize(out.data());
  }
  gm_allocs(state, a0);
}
BENCHMARK(BM_GeminiWs_AppendAuthHeaders);

void BM_GeminiWs_OneShotHmacBaseline(benchmark::State& state) {
  GmBaseline b;
  char digits[24];
  int64_t nonce = kGmNonce;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    const int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(++nonce));
    gm_baseline(std::string_view(digits, static_cast<std::size_t>(n)), b);
    benchmark::DoNotOptimize(b);
  }
  gm_allocs(state, a0);
}
BENCHMARK(BM_GeminiWs_OneShotHmacBaseline);

// The nonce alone: one clock read and one compare-and-swap. Without the window's bound,
// which a loop fills within its first microseconds (25 nonces a second).
void BM_GeminiNonce_NextNonce(benchmark::State& state) {
  NonceClock clock;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(clock.next_nonce_at(clock.wall_now_ms(), INT32_MAX));
  }
  gm_allocs(state, a0);
}
BENCHMARK(BM_GeminiNonce_NextNonce);

}  // namespace
