// Request signing on the order path. HmacSha256::hex (key schedule done once) beside
// OpenSSL's HMAC_CTX keyed once and re-armed per message (the strong baseline) and its
// one-shot HMAC(), which redoes the key schedule on every call, on the query sizes of real
// signed requests; base64_encode_32 beside EVP_EncodeBlock; Ed25519
// sign_base64 beside the same OpenSSL calls encoded with EVP_EncodeBlock. Allocations are
// counted twice: operator new (our code) and OpenSSL's own mallocs, through its memory
// hooks.

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>

#include "alloc_counter.hpp"
#include "openssl_hmac_ctx.hpp"
#include "paired_bench.hpp"
#include "quovix/net/base64.hpp"
#include "quovix/net/hmac.hpp"
#include "quovix/net/signing_keys.hpp"

namespace {

using namespace quovix::net;

std::atomic<uint64_t> g_ossl_allocs{0};

void* count_malloc(size_t n, const char*, int) {
  g_ossl_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* count_realloc(void* p, size_t n, const char*, int) {
  g_ossl_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void count_free(void* p, const char*, int) { std::free(p); }

// Must run before OpenSSL allocates anything.
const bool g_hooked = CRYPTO_set_mem_functions(count_malloc, count_realloc, count_free) == 1;

const std::string kSecret = "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";

std::string query(std::size_t n) {
  std::string q =
      "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.00100000&price=65000.12"
      "&newClientOrderId=nqv00000000a1b2&recvWindow=5000&timestamp=1700000000123";
  while (q.size() < n) q += "&x=" + std::to_string(q.size());
  q.resize(n);
  return q;
}

void counters(benchmark::State& state, uint64_t news, uint64_t ossl) {
  const double it = static_cast<double>(state.iterations());
  state.counters["allocs"] = static_cast<double>(news) / it;
  state.counters["openssl_allocs"] = static_cast<double>(ossl) / it;
  state.counters["openssl_hooked"] = g_hooked ? 1 : 0;
}

// One signed query a call; the separate benchmarks and the paired ones time the same steps.
struct HmacHexStep {
  std::string q;
  HmacSha256 mac{kSecret};

  explicit HmacHexStep(std::size_t n) : q(query(n)) {}
  bool operator()() const {
    Sha256Hex h = mac.hex(q);
    benchmark::DoNotOptimize(h);
    return true;
  }
};

// An HMAC_CTX keyed once, re-armed per message, and the same hex formatting.
struct KeyedCtxHexStep {
  std::string q;
  quovix::bench::OpenSslHmacCtx ctx{kSecret};

  explicit KeyedCtxHexStep(std::size_t n) : q(query(n)) {}
  bool sign(Sha256Hex& h) {
    uint8_t md[32];
    unsigned int len = 0;
    h = Sha256Hex{};
    if (!ctx.sign(q, md, &len) || len != 32) return false;
    hex_lower(md, 32, h.data());
    return true;
  }
  // Whether the context's hex is HmacSha256's.
  bool agrees() {
    Sha256Hex h;
    return ctx.ok() && sign(h) && h == HmacSha256(kSecret).hex(q);
  }
  bool operator()() {
    Sha256Hex h;
    const bool ok = sign(h);
    benchmark::DoNotOptimize(h);
    return ok;
  }
};

void BM_HmacSha256Hex(benchmark::State& state) {
  HmacHexStep step(static_cast<std::size_t>(state.range(0)));
  const uint64_t a0 = quovix::bench::allocations();
  const uint64_t o0 = g_ossl_allocs.load();
  quovix::bench::run_alone(state, step);
  counters(state, quovix::bench::allocations() - a0, g_ossl_allocs.load() - o0);
}
BENCHMARK(BM_HmacSha256Hex)->Arg(150)->Arg(300)->Arg(600);

// Baseline: one-shot HMAC() and the same hex formatting.
void BM_OpenSslHmacOneShotHex(benchmark::State& state) {
  const std::string q = query(static_cast<std::size_t>(state.range(0)));
  const uint64_t a0 = quovix::bench::allocations();
  const uint64_t o0 = g_ossl_allocs.load();
  for (auto _ : state) {
    uint8_t md[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
         reinterpret_cast<const uint8_t*>(q.data()), q.size(), md, &len);
    Sha256Hex h{};
    hex_lower(md, 32, h.data());
    benchmark::DoNotOptimize(h);
  }
  counters(state, quovix::bench::allocations() - a0, g_ossl_allocs.load() - o0);
}
BENCHMARK(BM_OpenSslHmacOneShotHex)->Arg(150)->Arg(300)->Arg(600);

// Baseline: an HMAC_CTX keyed once, re-armed per message, and the same hex formatting.
void BM_OpenSslHmacCtxKeyedOnceHex(benchmark::State& state) {
  KeyedCtxHexStep step(static_cast<std::size_t>(state.range(0)));
  if (!step.agrees()) {
    state.SkipWithError("HMAC_CTX's hex differs from HmacSha256's");
    return;
  }
  const uint64_t a0 = quovix::bench::allocations();
  const uint64_t o0 = g_ossl_allocs.load();
  quovix::bench::run_alone(state, step);
  counters(state, quovix::bench::allocations() - a0, g_ossl_allocs.load() - o0);
}
BENCHMARK(BM_OpenSslHmacCtxKeyedOnceHex)->Arg(150)->Arg(300)->Arg(600);

void BM_PairedHmacSha256Hex(benchmark::State& state) {
  HmacHexStep ours(static_cast<std::size_t>(state.range(0)));
  KeyedCtxHexStep base(static_cast<std::size_t>(state.range(0)));
  if (!base.agrees()) {
    state.SkipWithError("HMAC_CTX's hex differs from HmacSha256's");
    return;
  }
  quovix::bench::run_paired(state, ours, base);
}
BENCHMARK(BM_PairedHmacSha256Hex)->Arg(150)->Arg(300)->Arg(600);

void BM_Base64Encode32(benchmark::State& state) {
  std::array<uint8_t, 32> d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 29 + 3);
  std::array<char, 44> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d);
    base64_encode_32(d, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Base64Encode32);

void BM_EvpEncodeBlock32(benchmark::State& state) {
  std::array<uint8_t, 32> d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 29 + 3);
  unsigned char out[45];
  for (auto _ : state) {
    benchmark::DoNotOptimize(d);
    EVP_EncodeBlock(out, d.data(), 32);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EvpEncodeBlock32);

std::string ed25519_pem() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(k);
  return pem;
}

void BM_Ed25519SignBase64(benchmark::State& state) {
  const Ed25519Key key = Ed25519Key::from_pem(ed25519_pem());
  const std::string q = query(300);
  std::array<char, 88> out;
  const uint64_t a0 = quovix::bench::allocations();
  const uint64_t o0 = g_ossl_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(key.sign_base64(q, out));
  }
  counters(state, quovix::bench::allocations() - a0, g_ossl_allocs.load() - o0);
}
BENCHMARK(BM_Ed25519SignBase64);

// Baseline: the same OpenSSL calls, encoded with EVP_EncodeBlock.
void BM_OpenSslEd25519SignEncodeBlock(benchmark::State& state) {
  const Ed25519Key key = Ed25519Key::from_pem(ed25519_pem());
  const std::string q = query(300);
  const uint64_t a0 = quovix::bench::allocations();
  const uint64_t o0 = g_ossl_allocs.load();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8_t sig[64];
    std::size_t n = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.native());
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const uint8_t*>(q.data()), q.size());
    EVP_MD_CTX_free(ctx);
    unsigned char out[89];
    EVP_EncodeBlock(out, sig, 64);
    benchmark::DoNotOptimize(out);
  }
  counters(state, quovix::bench::allocations() - a0, g_ossl_allocs.load() - o0);
}
BENCHMARK(BM_OpenSslEd25519SignEncodeBlock);

}  // namespace
