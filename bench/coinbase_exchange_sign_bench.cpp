// The Coinbase Exchange REST signature of one order, beside a baseline in the same run:
// - sign_rest of POST /orders with a limit order's body: the prehash and the header block
//   in one reserved string each, the HMAC from the key's midstates, base64 in place;
// - the baseline: the same header text built with std::ostringstream and std::string, the
//   signature by OpenSSL's one-shot HMAC() over the decoded secret and EVP_EncodeBlock;
// - the signature alone: HmacSha256::digest against one-shot HMAC() on the same prehash.
// Before timing, ours and the baseline's headers must be equal. Headers allocate by design;
// allocs/op counts operator new calls, openssl_allocs OpenSSL's own mallocs (through its
// memory hooks), per call.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "alloc_counter.hpp"
#include "quovix/net/base64.hpp"
#include "venues/coinbase/exchange_signing.hpp"

namespace {

using namespace quovix::venues::coinbase;

std::atomic<uint64_t> g_cxs_openssl_mallocs{0};

void* cxs_malloc(size_t n, const char*, int) {
  g_cxs_openssl_mallocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* cxs_realloc(void* p, size_t n, const char*, int) {
  g_cxs_openssl_mallocs.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void cxs_free(void* p, const char*, int) { std::free(p); }

// Set before OpenSSL allocates anything.
const bool g_cxs_hooked = CRYPTO_set_mem_functions(cxs_malloc, cxs_realloc, cxs_free) == 1;

// A secret of the venue's form: 64 bytes as 88 base64 characters.
constexpr std::string_view kCxsSecret =
    "CzBVep/E6Q4zWH2ix+wRNluApcrvFDleg6jN8hc8YYar0PUaP2SJrtP4HUJnjLHW+yBFao+02f4jSG2St9wBJg==";
constexpr std::string_view kCxsKey = "f3b3c5a1d2e4f60718293a4b5c6d7e8f";
constexpr std::string_view kCxsPassphrase = "q7x2v9k4m1p8";
constexpr std::string_view kCxsTarget = "/orders";
constexpr std::string_view kCxsBody =
    R"({"client_oid":"71760000-0000-4000-8000-0123456789ab","product_id":"BTC-USD",)"
    R"("side":"buy","type":"limit","price":"100.5","size":"0.01","time_in_force":"GTC",)"
    R"("post_only":true,"stp":"dc"})";
constexpr int64_t kCxsVenueMs = 1'766'037'034'507;

struct CxsKeys {
  CxsKeys() {
    std::string secret(kCxsSecret);
    decoded_ok = quovix::net::base64_decode(secret, decoded);
    signer = std::make_unique<ExchangeSigner>(std::string(kCxsKey), secret,
                                              std::string(kCxsPassphrase));
  }
  std::string decoded;
  bool decoded_ok = false;
  std::unique_ptr<ExchangeSigner> signer;
};

CxsKeys& cxs_keys() {
  static CxsKeys keys;
  return keys;
}

std::string cxs_prehash(int64_t venue_ms, std::string_view method, std::string_view target,
                        std::string_view body) {
  std::ostringstream ts;
  ts << venue_ms / 1000 << '.' << std::setw(3) << std::setfill('0') << venue_ms % 1000;
  return ts.str() + std::string(method) + std::string(target) + std::string(body);
}

std::string cxs_hmac_base64(const std::string& key, const std::string& prehash) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(prehash.data()), prehash.size(), md, &md_len);
  std::string out(4 * ((md_len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md,
                                static_cast<int>(md_len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The baseline header block: plain string building and OpenSSL's one-shot HMAC.
std::string cxs_baseline(const std::string& key, int64_t venue_ms, std::string_view method,
                         std::string_view target, std::string_view body) {
  const std::string prehash = cxs_prehash(venue_ms, method, target, body);
  const std::string ts = prehash.substr(0, prehash.size() - method.size() - target.size() -
                                               body.size());
  std::ostringstream h;
  h << "User-Agent: quovix\r\n"
    << "CB-ACCESS-KEY: " << kCxsKey << "\r\n"
    << "CB-ACCESS-SIGN: " << cxs_hmac_base64(key, prehash) << "\r\n"
    << "CB-ACCESS-TIMESTAMP: " << ts << "\r\n"
    << "CB-ACCESS-PASSPHRASE: " << kCxsPassphrase << "\r\n";
  if (!body.empty()) h << "Content-Type: application/json\r\n";
  return h.str();
}

bool cxs_same_headers() {
  CxsKeys& k = cxs_keys();
  return k.decoded_ok && k.signer->ready() &&
         sign_rest(*k.signer, kCxsVenueMs, "POST", kCxsTarget, kCxsBody) ==
             cxs_baseline(k.decoded, kCxsVenueMs, "POST", kCxsTarget, kCxsBody);
}

template <class Sign>
void cxs_run(benchmark::State& state, Sign sign) {
  if (!g_cxs_hooked) state.SkipWithError("OpenSSL allocated before its hooks were set");
  if (!cxs_same_headers()) {
    state.SkipWithError("our headers and the baseline's differ");
    return;
  }
  for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(sign());
  const uint64_t news = quovix::bench::allocations();
  const uint64_t mallocs = g_cxs_openssl_mallocs.load(std::memory_order_relaxed);
  for (auto _ : state) benchmark::DoNotOptimize(sign());
  quovix::bench::count_allocs(state, news);
  state.counters["openssl_allocs"] =
      double(g_cxs_openssl_mallocs.load(std::memory_order_relaxed) - mallocs) /
      double(state.iterations());
}

void BM_CxSignRest_Ours(benchmark::State& state) {
  const ExchangeSigner& s = *cxs_keys().signer;
  cxs_run(state, [&] { return sign_rest(s, kCxsVenueMs, "POST", kCxsTarget, kCxsBody); });
}

void BM_CxSignRest_Baseline(benchmark::State& state) {
  const std::string& key = cxs_keys().decoded;
  cxs_run(state, [&] { return cxs_baseline(key, kCxsVenueMs, "POST", kCxsTarget, kCxsBody); });
}

// The signature alone over the same prehash.
const std::string kCxsPrehash = cxs_prehash(kCxsVenueMs, "POST", kCxsTarget, kCxsBody);

void BM_CxHmac_Ours(benchmark::State& state) {
  const ExchangeSigner& s = *cxs_keys().signer;
  cxs_run(state, [&] { return s.hmac().digest(kCxsPrehash); });
}

void BM_CxHmac_OpenSslOneShot(benchmark::State& state) {
  const std::string& key = cxs_keys().decoded;
  cxs_run(state, [&] {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(kCxsPrehash.data()), kCxsPrehash.size(), md,
         &md_len);
    return md[0] ^ md[31];
  });
}

BENCHMARK(BM_CxSignRest_Ours);
BENCHMARK(BM_CxSignRest_Baseline);
BENCHMARK(BM_CxHmac_Ours);
BENCHMARK(BM_CxHmac_OpenSslOneShot);

}  // namespace
