// The kill switch signs on its own thread while the venue thread signs from the pool: the
// two paths share the key and the generator table, never a nonce.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quovix/venues/lighter/lighter_signer.hpp"
#include "support/lighter_reference.hpp"

namespace {

using namespace quovix::venues::lighter;
using namespace quovix::test::lighter;

const std::string kKey =
    "4980df1a5a76cba9fef4d80446e951108e16a5b21f497976475c950bd2588c5a58771d5b06498d28";

TEST(LighterSignerThreads, PooledAndFreshSigningRunSideBySide) {
  LighterSigner signer(kKey);  // the kernel's random source
  ASSERT_TRUE(signer.has_key());
  constexpr int kEach = 150;
  std::vector<LighterSignature> pooled(kEach), fresh(kEach);
  std::vector<bool> pooled_ok(kEach), fresh_ok(kEach);
  std::thread venue([&] {
    // The pool is the venue thread's from its first refill on.
    signer.refill_nonce_pool(64);
    for (int i = 0; i < kEach; ++i) {
      if (i % 32 == 0) signer.refill_nonce_pool(signer.nonce_pool_size() + 16);
      pooled_ok[i] = signer.schnorr_sign(Poseidon2Digest{{uint64_t(i), 1, 0, 0, 0}}, pooled[i]);
    }
  });
  std::thread kill([&] {
    for (int i = 0; i < kEach; ++i)
      fresh_ok[i] = signer.schnorr_sign_fresh(Poseidon2Digest{{uint64_t(i), 2, 0, 0, 0}}, fresh[i]);
  });
  venue.join();
  kill.join();

  const Scalar sk{{0xa9cb'765a'1adf'8049ull, 0x1051'e946'04d8'f4feull, 0x7679'491f'b2a5'168eull,
                   0x5a8c'58d2'0b95'5c47ull, 0x288d'4906'5b1d'7758ull}};
  std::set<std::array<uint64_t, 5>> nonces;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(pooled_ok[i]);
    ASSERT_TRUE(fresh_ok[i]);
    nonces.insert(ref_recover_nonce(pooled[i], sk).limb);
    nonces.insert(ref_recover_nonce(fresh[i], sk).limb);
  }
  // Every signature had a k of its own, so every R differs.
  EXPECT_EQ(nonces.size(), 2u * kEach);
  const std::string pk = signer.public_key_text();
  for (int i = 0; i < kEach; i += 15) {
    EXPECT_TRUE(ref_verify(pk, Poseidon2Digest{{uint64_t(i), 1, 0, 0, 0}}, pooled[i])) << i;
    EXPECT_TRUE(ref_verify(pk, Poseidon2Digest{{uint64_t(i), 2, 0, 0, 0}}, fresh[i])) << i;
  }
}

}  // namespace
