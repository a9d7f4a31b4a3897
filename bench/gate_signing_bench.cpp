// The Gate REST signature, beside its baseline in one run: sign_headers (HMAC-SHA512 keyed
// once at construction, the signed text fed to it field by field, the body digest and the
// signature into stack arrays), in its venue-thread form writing into one std::string kept
// across iterations and in its start-up form returning a new one, against the usual
// alternative, std::string concatenation of the same signed text with OpenSSL's one-shot
// SHA512() for the body digest and HMAC() for the signature (the key scheduled on every
// call), each hex-encoded into a std::string. All sign the same GET of the account and a
// POST of a 100-byte order body; each of ours is checked once to give the baseline's SIGN
// value and header block. allocs/op counts operator new calls after the warm-up.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "alloc_counter.hpp"
#include "venues/gate/signing.hpp"

namespace {

using namespace quovix::venues::gate;

constexpr std::string_view kKey = "gate-bench-key-0123456789abcdef";
constexpr std::string_view kSecret = "gate-bench-secret-0123456789abcdef0123456789abcdef0123456789ab";
constexpr int64_t kNowS = 1'709'251'199;
constexpr std::string_view kGetPath = "/api/v4/futures/usdt/accounts";
constexpr std::string_view kPostPath = "/api/v4/futures/usdt/orders";
constexpr std::string_view kPostBody =
    R"({"contract":"BTC_USDT","size":3,"price":"50000.1","tif":"poc","text":"t-qv00000000002a",)"
    R"("iceberg":0})";
static_assert(kPostBody.size() == 100);

void sig_allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      double(quovix::bench::allocations() - before) / double(state.iterations());
}

std::string hex_string(const unsigned char* bytes, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 0xf];
  }
  return s;
}

std::string sig_baseline(std::string_view method, std::string_view path, std::string_view query,
                         std::string_view body, int64_t ts_s) {
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  const std::string ts = std::to_string(ts_s);
  const std::string prehash = std::string(method) + "\n" + std::string(path) + "\n" +
                              std::string(query) + "\n" +
                              hex_string(digest, SHA512_DIGEST_LENGTH) + "\n" + ts;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha512(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(prehash.data()), prehash.size(), mac, &mac_len);
  std::string h = "KEY: " + std::string(kKey) + "\r\nTimestamp: " + ts +
                  "\r\nSIGN: " + hex_string(mac, mac_len) + "\r\n";
  if (!body.empty()) h += "Content-Type: application/json\r\n";
  return h;
}

// The value of the SIGN line, or empty when there is none.
std::string_view sign_value(std::string_view headers) {
  constexpr std::string_view kName = "SIGN: ";
  const std::size_t at = headers.find(kName);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + kName.size();
  const std::size_t end = headers.find("\r\n", from);
  return headers.substr(from, end == std::string_view::npos ? end : end - from);
}

struct Request {
  std::string_view method, path, body;
};

Request request(bool post) {
  if (post) return {"POST", kPostPath, kPostBody};
  return {"GET", kGetPath, {}};
}

// False, with the benchmark skipped, when ours differs from the baseline.
bool same_as_baseline(benchmark::State& state, const std::string& ours, const Request& r) {
  const std::string theirs = sig_baseline(r.method, r.path, {}, r.body, kNowS);
  if (sign_value(ours).size() != 128 || sign_value(ours) != sign_value(theirs)) {
    state.SkipWithError("the baseline's SIGN value differs from the venue's");
    return false;
  }
  if (ours != theirs) {
    state.SkipWithError("the baseline's header block differs from the venue's");
    return false;
  }
  return true;
}

// The venue thread's form: one buffer, grown by the check before the loop, then reused.
template <bool Post>
void BM_GateSign_SignHeadersInto(benchmark::State& state) {
  std::string secret(kSecret);
  const GateCredentials creds(kKey, secret);
  const Request r = request(Post);
  std::string out;
  if (!sign_headers(creds, r.method, r.path, {}, r.body, kNowS, out)) {
    state.SkipWithError("sign_headers into a buffer failed");
    return;
  }
  if (!same_as_baseline(state, out, r)) return;
  int64_t ts = kNowS;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sign_headers(creds, r.method, r.path, {}, r.body, ++ts, out));
    benchmark::DoNotOptimize(out.data());
  }
  sig_allocs(state, a0);
}
BENCHMARK(BM_GateSign_SignHeadersInto<false>)->Name("BM_GateSignGet_SignHeadersInto");
BENCHMARK(BM_GateSign_SignHeadersInto<true>)->Name("BM_GateSignPost_SignHeadersInto");

template <bool Post>
void BM_GateSign_SignHeaders(benchmark::State& state) {
  std::string secret(kSecret);
  const GateCredentials creds(kKey, secret);
  const Request r = request(Post);
  if (!same_as_baseline(state, sign_headers(creds, r.method, r.path, {}, r.body, kNowS), r)) {
    return;
  }
  int64_t ts = kNowS;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sign_headers(creds, r.method, r.path, {}, r.body, ++ts));
  }
  sig_allocs(state, a0);
}
BENCHMARK(BM_GateSign_SignHeaders<false>)->Name("BM_GateSignGet_SignHeaders");
BENCHMARK(BM_GateSign_SignHeaders<true>)->Name("BM_GateSignPost_SignHeaders");

template <bool Post>
void BM_GateSign_OneShotStdString(benchmark::State& state) {
  const Request r = request(Post);
  int64_t ts = kNowS;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(sig_baseline(r.method, r.path, {}, r.body, ++ts));
  sig_allocs(state, a0);
}
BENCHMARK(BM_GateSign_OneShotStdString<false>)->Name("BM_GateSignGet_OneShotStdString");
BENCHMARK(BM_GateSign_OneShotStdString<true>)->Name("BM_GateSignPost_OneShotStdString");

}  // namespace
