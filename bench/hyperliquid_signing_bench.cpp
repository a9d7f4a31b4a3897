// Hyperliquid signing, each beside its baseline in one run:
// - keccak256 at 64 bytes and 8 KiB against OpenSSL's SHA3-256 (EVP_Digest with
//   EVP_sha3_256): the same permutation and rate, only the padding byte differs, so the
//   ratio is our permutation against OpenSSL's assembly;
// - a 1-order and a 40-order `order` action encoded and signed (encode_order_action,
//   next_nonce, sign_action into a 16 KiB body) against secp256k1_ecdsa_sign_recoverable
//   alone, the floor: what the path adds over the signature itself is the encoding, the
//   five Keccak-256 hashes and the body.
// allocs/op counts operator new calls after the warm-up; the signing path must show 0.

#include <openssl/evp.h>
#include <secp256k1_recovery.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/net/keccak.hpp"
#include "venues/hyperliquid/actions.hpp"
#include "venues/hyperliquid/signing.hpp"

namespace {

using namespace quovix::venues::hyperliquid;

void hl_allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      double(quovix::bench::allocations() - before) / double(state.iterations());
}

std::vector<uint8_t> hl_message(std::size_t n) {
  std::vector<uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 131 + 7);
  return m;
}

void BM_Keccak256(benchmark::State& state) {
  const std::vector<uint8_t> m = hl_message(static_cast<std::size_t>(state.range(0)));
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(quovix::net::keccak256(m.data(), m.size()));
  hl_allocs(state, a0);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Keccak256)->Arg(64)->Arg(8192);

void BM_Sha3_256_OpenSsl(benchmark::State& state) {
  const std::vector<uint8_t> m = hl_message(static_cast<std::size_t>(state.range(0)));
  const EVP_MD* md = EVP_sha3_256();
  unsigned char out[32];
  unsigned int len = 0;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    EVP_Digest(m.data(), m.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  hl_allocs(state, a0);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha3_256_OpenSsl)->Arg(64)->Arg(8192);

struct HlSignRig {
  ParsedSigningKey parsed =
      parse_signing_key("0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
  ActionSigner signer;
  std::unique_ptr<ActionBuffer> action = std::make_unique<ActionBuffer>();
  std::vector<OrderWire> orders;
  std::vector<char> body = std::vector<char>(16384);

  explicit HlSignRig(std::size_t n) {
    make_action_signer(parsed.key.get(), parsed.address_bytes, true, "", signer);
    for (std::size_t i = 0; i < n; ++i) {
      OrderWire w;
      build_order_wire({static_cast<int32_t>(i % 7), 3, true}, static_cast<uint8_t>(i & 1), 2, 0,
                       false, 6'543'210'000'000 + int64_t(i) * 100'000'000, 12'345'678,
                       0x100000 + i, w);
      orders.push_back(w);
    }
  }

  std::size_t sign_once() noexcept {
    if (!encode_order_action(*action, orders)) return 0;
    return sign_action(signer, *action, next_nonce(signer), body.data(), body.size());
  }
};

void BM_HlOrderEncodeAndSign(benchmark::State& state) {
  HlSignRig rig(static_cast<std::size_t>(state.range(0)));
  if (rig.parsed.key == nullptr || rig.sign_once() == 0) {
    state.SkipWithError("the order action did not sign");
    return;
  }
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(rig.sign_once());
  hl_allocs(state, a0);
  state.counters["body_bytes"] = double(rig.sign_once());
}
BENCHMARK(BM_HlOrderEncodeAndSign)->Arg(1)->Arg(40);

// The encoding alone, to split the path's cost.
void BM_HlOrderEncode(benchmark::State& state) {
  HlSignRig rig(static_cast<std::size_t>(state.range(0)));
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(encode_order_action(*rig.action, rig.orders));
  hl_allocs(state, a0);
}
BENCHMARK(BM_HlOrderEncode)->Arg(1)->Arg(40);

// The floor: one recoverable signature over a 32-byte digest with the same context and key.
void BM_Secp256k1SignRecoverable(benchmark::State& state) {
  HlSignRig rig(0);
  if (rig.parsed.key == nullptr) {
    state.SkipWithError("no key");
    return;
  }
  quovix::net::Keccak256Digest digest = quovix::net::keccak256("floor");
  secp256k1_ecdsa_recoverable_signature sig;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    ++digest[0];
    benchmark::DoNotOptimize(secp256k1_ecdsa_sign_recoverable(
        rig.parsed.key->context, &sig, digest.data(), rig.parsed.key->key, nullptr, nullptr));
    benchmark::DoNotOptimize(sig);
  }
  hl_allocs(state, a0);
}
BENCHMARK(BM_Secp256k1SignRecoverable);

}  // namespace
