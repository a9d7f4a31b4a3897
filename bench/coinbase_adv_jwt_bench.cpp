// The Coinbase Advanced Trade token of one REST request, beside a baseline in the same run:
// - make_jwt (one string reserved once, JSON texts in a stack buffer, base64url in place)
//   and adv_rest_headers (the whole header block, one string);
// - the baseline: the same header and claims texts built by std::string concatenation,
//   base64url through EVP_EncodeBlock, OpenSSL's one-shot EVP_DigestSign and the DER
//   signature decoded to r || s with d2i_ECDSA_SIG and BN_bn2binpad; the same random draw;
// - the signature alone: EcP256Key::sign_es256 against one-shot EVP_DigestSign to DER.
// Before timing, our token and the baseline's are made with one fixed nonce: their first
// two parts must be equal and both signatures must verify. A token allocates by design;
// allocs/op counts operator new calls, openssl_allocs OpenSSL's own mallocs (through its
// memory hooks), per call.

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "alloc_counter.hpp"
#include "venues/coinbase/advanced_jwt.hpp"

namespace {

using namespace quovix::venues::coinbase;

// Counts malloc and realloc calls, not frees. It runs for the whole process, so a benchmark reads
// it before and after its loop and reports the difference. Relaxed order is enough because only
// the total matters.
std::atomic<uint64_t> g_cbj_ossl_allocs{0};

// The two unnamed parameters are the source file and line that OpenSSL passes to its hooks. The
// three hooks must stay on one allocator, since a block from one is resized or released by
// another.
void* cbj_malloc(size_t n, const char*, int) {
  g_cbj_ossl_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* cbj_realloc(void* p, size_t n, const char*, int) {
  g_cbj_ossl_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void cbj_free(void* p, const char*, int) { std::free(p); }

// Must run before OpenSSL allocates anything.
const bool g_cbj_hooked = CRYPTO_set_mem_functions(cbj_malloc, cbj_realloc, cbj_free) == 1;

// A key name of the real form and length (two UUIDs).
constexpr std::string_view kCbjKeyName =
    "ortembwoytzmr/9s7y0g6f-0v0t-1v0r-3c0x-9s6z7v9g0y0u/lmmVftr/"
    "7a9b1c3d-5e7f-4a1b-8c2d-3e4f5a6b7c8d";
constexpr std::string_view kCbjHost = "api.coinbase.com";
constexpr std::string_view kCbjTarget = "/api/v3/brokerage/orders";
constexpr int64_t kCbjNow = 1'700'000'000;

// Called once after the loop with whole-run totals: 3,000 calls over 1,000 iterations show as 3.
// When openssl_hooked is 0 the hooks were refused, and an openssl_allocs of 0 then says nothing
// about OpenSSL.
void cbj_counters(benchmark::State& state, uint64_t news, uint64_t ossl) {
  const double it = static_cast<double>(state.iterations());
  state.counters["allocs/op"] = static_cast<double>(news) / it;
  state.counters["openssl_allocs"] = static_cast<double>(ossl) / it;
  state.counters["openssl_hooked"] = g_cbj_hooked ? 1 : 0;
}

// One private key in two forms: pkey for the baselines and for verification, and signer loaded
// from the PEM text of that same key. This is what lets cbj_verifies check both tokens against one
// key.
struct CbjKey {
  EVP_PKEY* pkey = nullptr;
  JwtSigner signer;

  CbjKey() {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so the text is copied into pem before the BIO is
    // freed.
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    signer = JwtSigner(std::string(kCbjKeyName), pem);
  }
  ~CbjKey() { EVP_PKEY_free(pkey); }
};

// The key is made on the first call and then shared by reference. Each benchmark here that uses it
// calls this before reading its starting counts, so key generation is never counted.
CbjKey& cbj_key() {
  static CbjKey key;
  return key;
}

// Stands in for make_jwt's random source during the comparison, filling the 16 bytes with 0xa0 to
// 0xaf. With random nonces the two headers could not be compared.
bool cbj_fixed_nonce(std::span<uint8_t, kJwtNonceBytes> out) noexcept {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xa0 + i);
  return true;
}

std::string cbj_base64url(const void* data, std::size_t n) {
  // Four characters for every started group of 3 bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. For a 64-byte signature that is 89: the call returns 88, and dropping two '=' leaves
  // 86.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                static_cast<const unsigned char*>(data), static_cast<int>(n));
  out.resize(static_cast<std::size_t>(w));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The baseline token: plain string building and OpenSSL's one-shot calls.
std::string cbj_baseline(EVP_PKEY* key, int64_t now, std::string_view line,
                         const uint8_t (&nonce)[16]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // High digit first, so 0xa3 becomes "a3" and the 16 bytes become 32 digits.
  for (uint8_t b : nonce) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  const std::string name(kCbjKeyName);
  // Member order and spacing must match make_jwt's byte for byte, because cbj_same_as_baseline
  // compares the encoded texts.
  const std::string header =
      R"({"alg":"ES256","kid":")" + name + R"(","nonce":")" + hex + R"(","typ":"JWT"})";
  const std::string claims = R"({"sub":")" + name + R"(","iss":"cdp","nbf":)" +
                             std::to_string(now) + R"(,"exp":)" + std::to_string(now + 120) +
                             R"(,"uri":")" + std::string(line) + "\"}";
  std::string token = cbj_base64url(header.data(), header.size()) + "." +
                      cbj_base64url(claims.data(), claims.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A P-256 signature in DER takes at most 72 bytes. der_len goes in as the buffer's capacity and
  // comes back as the length written.
  unsigned char der[80];
  std::size_t der_len = sizeof der;
  const bool ok =
      EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, der, &der_len, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  unsigned char rs[64];
  // The padding keeps r and s at fixed places: an r that needs only 31 bytes gets a leading zero
  // byte, and s still starts at byte 32.
  const bool fit = sig != nullptr && BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32) == 32 &&
                   BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!fit) return {};
  return token + "." + cbj_base64url(rs, sizeof rs);
}

// Undoes the token's last step: the part after the last dot is decoded to r and s and rebuilt as
// DER, the form EVP_DigestVerify takes. The signed message is everything before that dot.
bool cbj_verifies(EVP_PKEY* key, std::string_view token) {
  const std::size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string sig_b64(token.substr(dot + 1));
  for (char& c : sig_b64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // The 86 characters need two '=' to make whole groups of four. EVP_DecodeBlock counts the
  // padding as zero bytes, so 88 characters give 66 bytes, of which the first 64 are the
  // signature.
  sig_b64 += "==";
  unsigned char rs[66];
  if (EVP_DecodeBlock(rs, reinterpret_cast<const unsigned char*>(sig_b64.data()),
                      static_cast<int>(sig_b64.size())) != 66) {
    return false;
  }
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so freeing sig frees them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
  // A null pointer makes i2d_ECDSA_SIG allocate the output, which is released below with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = der_len > 0 &&
                  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_len),
                                   reinterpret_cast<const unsigned char*>(token.data()), dot) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// False, with the benchmark skipped, when ours and the baseline do not make the same texts
// or a signature does not verify.
bool cbj_same_as_baseline(benchmark::State& state) {
  CbjKey& k = cbj_key();
  if (!k.signer.usable()) {
    state.SkipWithError("the key did not load");
    return false;
  }
  const std::string line = "POST " + std::string(kCbjHost) + std::string(kCbjTarget);
  const std::string ours = make_jwt(k.signer, kCbjNow, line, cbj_fixed_nonce);
  uint8_t nonce[16];
  cbj_fixed_nonce(nonce);
  const std::string base = cbj_baseline(k.pkey, kCbjNow, line, nonce);
  // Only the text before the last dot is compared, as ECDSA normally draws a fresh random value
  // per signature and the third parts differ.
  const std::size_t ours_dot = ours.rfind('.');
  const std::size_t base_dot = base.rfind('.');
  // The empty checks are needed: two empty strings would compare as equal.
  if (ours.empty() || base.empty() || ours.substr(0, ours_dot) != base.substr(0, base_dot) ||
      !cbj_verifies(k.pkey, ours) || !cbj_verifies(k.pkey, base)) {
    state.SkipWithError("make_jwt differs from the baseline or does not verify");
    return false;
  }
  return true;
}

void BM_AdvJwt_MakeJwt(benchmark::State& state) {
  if (!cbj_same_as_baseline(state)) return;
  const JwtSigner& signer = cbj_key().signer;
  const std::string line = "POST " + std::string(kCbjHost) + std::string(kCbjTarget);
  // Read after the check and after line is built, so neither is counted.
  const uint64_t a0 = quovix::bench::allocations();
  const uint64_t o0 = g_cbj_ossl_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(make_jwt(signer, kCbjNow, line));
  cbj_counters(state, quovix::bench::allocations() - a0, g_cbj_ossl_allocs.load() - o0);
}
BENCHMARK(BM_AdvJwt_MakeJwt);

// Method, host and target go in separately, so any joining of them is timed here; the other two
// token benchmarks build their line before the loop.
void BM_AdvJwt_RestHeaders(benchmark::State& state) {
  if (!cbj_same_as_baseline(state)) return;
  const JwtSigner& signer = cbj_key().signer;
  const uint64_t a0 = quovix::bench::allocations();
  const uint64_t o0 = g_cbj_ossl_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(adv_rest_headers(signer, "POST", kCbjHost, kCbjTarget, kCbjNow, true));
  }
  cbj_counters(state, quovix::bench::allocations() - a0, g_cbj_ossl_allocs.load() - o0);
}
BENCHMARK(BM_AdvJwt_RestHeaders);

void BM_AdvJwt_StringOneShotBaseline(benchmark::State& state) {
  if (!cbj_same_as_baseline(state)) return;
  EVP_PKEY* key = cbj_key().pkey;
  const std::string line = "POST " + std::string(kCbjHost) + std::string(kCbjTarget);
  uint8_t nonce[16];
  const uint64_t a0 = quovix::bench::allocations();
  const uint64_t o0 = g_cbj_ossl_allocs.load();
  for (auto _ : state) {
    // cbj_baseline takes its nonce as an argument, so the draw has to sit inside the loop to be
    // timed.
    RAND_bytes(nonce, sizeof nonce);
    benchmark::DoNotOptimize(cbj_baseline(key, kCbjNow, line, nonce));
  }
  cbj_counters(state, quovix::bench::allocations() - a0, g_cbj_ossl_allocs.load() - o0);
}
BENCHMARK(BM_AdvJwt_StringOneShotBaseline);

// Both signature benchmarks sign this same text, so they hash the same number of bytes.
constexpr std::string_view kCbjSigningInput =
    "eyJhbGciOiJFUzI1NiIsImtpZCI6Im9yZ2FuaXphdGlvbnMvbzEvYXBpS2V5cy9rMSIsIm5vbmNlIjoiMDAwMTAy"
    "MDMwNDA1MDYwNzA4MDkwYTBiMGMwZDBlMGYiLCJ0eXAiOiJKV1QifQ.eyJzdWIiOiJvcmdhbml6YXRpb25zL28x"
    "L2FwaUtleXMvazEiLCJpc3MiOiJjZHAiLCJuYmYiOjE3MDAwMDAwMDAsImV4cCI6MTcwMDAwMDEyMH0";

void BM_EcP256_SignEs256(benchmark::State& state) {
  const quovix::net::EcP256Key& key = cbj_key().signer.key();
  std::array<uint8_t, quovix::net::kEs256SignatureBytes> sig;
  // One call outside the timing confirms that a full-size signature comes back.
  if (key.sign_es256(kCbjSigningInput, sig) != sig.size()) {
    state.SkipWithError("sign_es256 failed");
    return;
  }
  const uint64_t a0 = quovix::bench::allocations();
  const uint64_t o0 = g_cbj_ossl_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(key.sign_es256(kCbjSigningInput, sig));
    benchmark::DoNotOptimize(sig.data());
  }
  cbj_counters(state, quovix::bench::allocations() - a0, g_cbj_ossl_allocs.load() - o0);
}
BENCHMARK(BM_EcP256_SignEs256);

// Stops at the DER form, without the decoding to r and s that cbj_baseline adds. Creating and
// freeing the context is part of the measured cost.
void BM_EcP256_OneShotDerBaseline(benchmark::State& state) {
  EVP_PKEY* key = cbj_key().pkey;
  unsigned char der[80];
  const uint64_t a0 = quovix::bench::allocations();
  const uint64_t o0 = g_cbj_ossl_allocs.load();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Reset on each pass because EVP_DigestSign overwrites it with the actual length. After a
    // 70-byte signature, a 72-byte one would otherwise be offered too little room.
    std::size_t der_len = sizeof der;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, der, &der_len,
                   reinterpret_cast<const unsigned char*>(kCbjSigningInput.data()),
                   kCbjSigningInput.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(der);
  }
  cbj_counters(state, quovix::bench::allocations() - a0, g_cbj_ossl_allocs.load() - o0);
}
BENCHMARK(BM_EcP256_OneShotDerBaseline);

}  // namespace
