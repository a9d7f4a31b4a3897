// The Lighter signer beside libsecp256k1's ECDSA signature of a 32-byte digest (what the
// other venues' order paths sign with), in one run:
// - ec_mul_generator: k * G on the 80-row comb, the cost a pooled nonce saves;
// - schnorr_sign pooled (two Poseidon2 permutations and two Montgomery products) and inline
//   (a nonce drawn from getrandom and k * G computed on the spot);
// - refill_nonce_pool(16): what one tick adds to the pool;
// - a create order's digest, attribute hash, pooled signature and tx_info tail;
// - the baseline: secp256k1_ecdsa_sign.
// allocs/op must show 0 for the pooled signature and the transaction.

#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <memory>

#include "alloc_counter.hpp"
#include "quovix/core/json_writer.hpp"
#include "quovix/venues/lighter/lighter_signer.hpp"
#include "venues/lighter/ecgfp5.hpp"
#include "venues/lighter/lighter_tx.hpp"

namespace {

using namespace quovix::venues::lighter;

constexpr const char* kKey =
    "4980df1a5a76cba9fef4d80446e951108e16a5b21f497976475c950bd2588c5a58771d5b06498d28";
constexpr std::size_t kPool = 256;

const Poseidon2Digest kMessage{{0x0123'4567'89ab'cdefull, 2, 3, 4, 5}};

// Tops the pool up outside the timed region whenever it runs dry.
void keep_pool(benchmark::State& state, LighterSigner& signer) {
  if (signer.nonce_pool_size() != 0) return;
  state.PauseTiming();
  signer.refill_nonce_pool(kPool);
  state.ResumeTiming();
}

void BM_LighterEcMulGenerator(benchmark::State& state) {
  (void)generator_table();
  Scalar k{{0x9e37'79b9'7f4a'7c15ull, 0xbf58'476d'1ce4'e5b9ull, 0x94d0'49bb'1331'11ebull,
            0x2545'f491'4f6c'dd1dull, 0x1234'5678'9abc'def0ull}};
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ec_mul_generator(k));
    k.limb[0] += 0x9e37'79b9ull;
  }
  quovix::bench::count_allocs(state, a0);
}
BENCHMARK(BM_LighterEcMulGenerator);

void BM_LighterSchnorrSign_Pooled(benchmark::State& state) {
  LighterSigner signer(kKey);
  signer.refill_nonce_pool(kPool);
  LighterSignature sig;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    keep_pool(state, signer);
    benchmark::DoNotOptimize(signer.schnorr_sign(kMessage, sig));
    benchmark::DoNotOptimize(sig);
  }
  quovix::bench::count_allocs(state, a0);
}
BENCHMARK(BM_LighterSchnorrSign_Pooled);

void BM_LighterSchnorrSign_Inline(benchmark::State& state) {
  LighterSigner signer(kKey);
  LighterSignature sig;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(signer.schnorr_sign(kMessage, sig));
    benchmark::DoNotOptimize(sig);
  }
  quovix::bench::count_allocs(state, a0);
}
BENCHMARK(BM_LighterSchnorrSign_Inline);

void BM_LighterRefillNoncePool16(benchmark::State& state) {
  auto signer = std::make_unique<LighterSigner>(kKey);
  for (auto _ : state) {
    if (signer->nonce_pool_size() + 16 > 4096) {
      state.PauseTiming();
      signer = std::make_unique<LighterSigner>(kKey);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(signer->refill_nonce_pool(signer->nonce_pool_size() + 16));
  }
}
BENCHMARK(BM_LighterRefillNoncePool16)->Unit(benchmark::kMicrosecond);

void BM_LighterCreateOrderTx(benchmark::State& state) {
  LighterSigner signer(kKey);
  signer.refill_nonce_pool(kPool);
  TxHeader h;
  h.account_index = 5;
  h.api_key_index = 4;
  h.expired_at = 1'700'000'599'000;
  h.nonce = 7;
  h.attribute_count = 1;
  h.attributes[0] = TxAttribute{kAttrSkipNonce, 1};
  CreateOrderTx t;
  t.client_order_index = 42;
  t.base_amount = 1000;
  t.price = 10000;
  t.time_in_force = 2;
  t.order_expiry = 1'702'419'200'000;
  char buf[768];
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    keep_pool(state, signer);
    ++h.nonce;
    quovix::JsonWriter w(buf, sizeof buf);
    w.begin_object().key("MarketIndex").int_value(t.market_index);
    LighterSignature sig;
    const bool ok = signer.schnorr_sign(tx_message(tx_digest(kChainIdMainnet, h, t), h), sig);
    write_tx_tail(w, h, sig);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(w.size());
  }
  quovix::bench::count_allocs(state, a0);
}
BENCHMARK(BM_LighterCreateOrderTx);

void BM_Secp256k1EcdsaSign_Baseline(benchmark::State& state) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  uint8_t key[32] = {};
  key[31] = 1;
  std::array<uint8_t, 32> digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 7 + 1);
  secp256k1_ecdsa_signature sig;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(secp256k1_ecdsa_sign(ctx, &sig, digest.data(), key, nullptr, nullptr));
    benchmark::DoNotOptimize(sig);
    ++digest[0];
  }
  quovix::bench::count_allocs(state, a0);
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_Secp256k1EcdsaSign_Baseline);

}  // namespace
