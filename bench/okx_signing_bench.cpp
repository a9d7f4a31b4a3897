// The OKX REST signature, beside its baselines in one run: sign_headers (the HMAC key
// schedule kept from construction, the prehash and the header block each reserved once)
// against the usual alternative, std::string appends with EVP_EncodeBlock and OpenSSL's
// HMAC: an HMAC_CTX keyed once (the strong form) or the one-shot HMAC() (the key scheduled
// on every call). All sign the same GET of the orders-pending page and a POST order body;
// each baseline is checked once to give ours' bytes. allocs/op counts operator new calls
// after the warm-up. BM_PairedOkxSignGet times the GET's sign_headers and the keyed
// HMAC_CTX baseline in alternating blocks (paired_bench.hpp).

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include "alloc_counter.hpp"
#include "openssl_hmac_ctx.hpp"
#include "paired_bench.hpp"
#include "quovix/core/utc_time.hpp"
#include "venues/okx/okx_signing.hpp"

namespace {

using namespace quovix::venues::okx;

constexpr std::string_view kKey = "okx-bench-key";
constexpr std::string_view kSecret = "okx-bench-secret-0123456789abcdef";
constexpr std::string_view kPass = "okx-bench-pass";
constexpr int64_t kNowMs = 1'709'251'199'999;
constexpr std::string_view kGetTarget = "/api/v5/trade/orders-pending?instType=SWAP&limit=100";
constexpr std::string_view kPostTarget = "/api/v5/trade/order";
constexpr std::string_view kPostBody =
    R"({"instId":"BTC-USDT-SWAP","tdMode":"cross","clOrdId":"qv00000000002a","side":"buy",)"
    R"("ordType":"post_only","px":"50000.1","sz":"3"})";

void sig_allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      double(quovix::bench::allocations() - before) / double(state.iterations());
}

// The one-shot HMAC() with this bench's secret, the baselines' default.
struct OneShotHmac : quovix::bench::OneShotHmac {
  OneShotHmac() : quovix::bench::OneShotHmac{kSecret} {}
};
using quovix::bench::KeyedHmac;

template <class Mac = OneShotHmac>
std::string sig_baseline(int64_t ms, std::string_view method, std::string_view target,
                         std::string_view body, Mac hmac = {}) {
  const std::array<char, 24> stamp = quovix::format_utc_timestamp_ms(ms);
  const std::string ts(stamp.data(), stamp.size());
  const std::string prehash = ts + std::string(method) + std::string(target) + std::string(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  hmac(prehash, mac, &mac_len);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, mac, static_cast<int>(mac_len));
  std::string h = "OK-ACCESS-KEY: " + std::string(kKey) + "\r\nOK-ACCESS-SIGN: " +
                  std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) +
                  "\r\nOK-ACCESS-TIMESTAMP: " + ts +
                  "\r\nOK-ACCESS-PASSPHRASE: " + std::string(kPass) + "\r\n";
  if (!body.empty()) h += "Content-Type: application/json\r\n";
  h += "x-simulated-trading: 1\r\n";
  return h;
}

// The request one benchmark signs: the GET of the orders-pending page or the POST order.
struct Request {
  std::string_view method, target, body;
};
constexpr Request request(bool post) {
  return post ? Request{"POST", kPostTarget, kPostBody} : Request{"GET", kGetTarget, {}};
}

// One signature of the request at the next millisecond, by ours and by the baselines.
struct SignStep {
  const OkxCredentials& creds;
  Request r;
  int64_t ms = kNowMs;
  bool operator()() {
    const std::string h = sign_headers(creds, ++ms, r.method, true, r.target, r.body);
    benchmark::DoNotOptimize(h);
    return !h.empty();
  }
};
template <class Mac = OneShotHmac>
struct BaselineStep {
  Request r;
  Mac hmac = {};
  int64_t ms = kNowMs;
  bool operator()() {
    const std::string h = sig_baseline(++ms, r.method, r.target, r.body, hmac);
    benchmark::DoNotOptimize(h);
    return !h.empty();
  }
};

template <class Step>
void time_signatures(benchmark::State& state, Step& step) {
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(step());
  sig_allocs(state, a0);
}

template <bool Post>
void BM_OkxSign_SignHeaders(benchmark::State& state) {
  const OkxCredentials creds(kKey, kSecret, kPass);
  const Request r = request(Post);
  if (sign_headers(creds, kNowMs, r.method, true, r.target, r.body) !=
      sig_baseline(kNowMs, r.method, r.target, r.body)) {
    state.SkipWithError("the baseline's headers differ from the venue's");
    return;
  }
  SignStep step{creds, r};
  time_signatures(state, step);
}
BENCHMARK(BM_OkxSign_SignHeaders<false>)->Name("BM_OkxSignGet_SignHeaders");
BENCHMARK(BM_OkxSign_SignHeaders<true>)->Name("BM_OkxSignPost_SignHeaders");

template <bool Post>
void BM_OkxSign_HmacStdString(benchmark::State& state) {
  BaselineStep<> step{request(Post)};
  time_signatures(state, step);
}
BENCHMARK(BM_OkxSign_HmacStdString<false>)->Name("BM_OkxSignGet_HmacStdString");
BENCHMARK(BM_OkxSign_HmacStdString<true>)->Name("BM_OkxSignPost_HmacStdString");

// The keyed baseline checked once to give ours' headers.
bool keyed_matches(const OkxCredentials& creds, quovix::bench::OpenSslHmacCtx& ctx, Request r) {
  return ctx.ok() && sig_baseline(kNowMs, r.method, r.target, r.body, KeyedHmac{&ctx}) ==
                         sign_headers(creds, kNowMs, r.method, true, r.target, r.body);
}

template <bool Post>
void BM_OkxSign_HmacCtxStdString(benchmark::State& state) {
  const OkxCredentials creds(kKey, kSecret, kPass);
  quovix::bench::OpenSslHmacCtx ctx(kSecret);
  if (!keyed_matches(creds, ctx, request(Post))) {
    state.SkipWithError("the keyed baseline's headers differ from the venue's");
    return;
  }
  BaselineStep<KeyedHmac> step{request(Post), KeyedHmac{&ctx}};
  time_signatures(state, step);
}
BENCHMARK(BM_OkxSign_HmacCtxStdString<false>)->Name("BM_OkxSignGet_HmacCtxStdString");
BENCHMARK(BM_OkxSign_HmacCtxStdString<true>)->Name("BM_OkxSignPost_HmacCtxStdString");

// sign_headers paired with the keyed HMAC_CTX baseline.
void BM_PairedOkxSignGet(benchmark::State& state) {
  const OkxCredentials creds(kKey, kSecret, kPass);
  quovix::bench::OpenSslHmacCtx ctx(kSecret);
  if (!keyed_matches(creds, ctx, request(false))) {
    state.SkipWithError("the keyed baseline's headers differ from the venue's");
    return;
  }
  SignStep ours{creds, request(false)};
  BaselineStep<KeyedHmac> base{request(false), KeyedHmac{&ctx}};
  quovix::bench::run_paired_counted(state, ours, base);
}
BENCHMARK(BM_PairedOkxSignGet);

}  // namespace
