#pragma once
// Random sources the signer tests script: fixed nonces, counted draws, short reads and
// failures, in place of getrandom.

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quovix/venues/lighter/lighter_signer.hpp"
#include "quovix/venues/lighter/scalar.hpp"

namespace quovix::test::lighter {

using venues::lighter::RandomSource;
using venues::lighter::Scalar;

inline std::array<uint8_t, 40> limb_bytes(const Scalar& s) {
  return venues::lighter::scalar_to_bytes(s);
}

// Hands out a script of byte blocks, one 40-byte draw each, at most `chunk` bytes per call;
// after the script, or once `budget` bytes went out, `after` is what every call returns (0
// or -1: a failing source; a positive value after the script: repeat the last block).
struct ScriptedRandom {
  std::vector<std::array<uint8_t, 40>> draws;
  std::size_t chunk = 40;
  ssize_t after = -1;
  std::size_t budget = ~std::size_t{0};
  std::atomic<std::size_t> calls{0};
  std::size_t next = 0;
  std::size_t offset = 0;

  static ssize_t read(void* ctx, uint8_t* out, std::size_t length) noexcept {
    auto& self = *static_cast<ScriptedRandom*>(ctx);
    self.calls.fetch_add(1, std::memory_order_relaxed);
    if (self.budget == 0) return self.after <= 0 ? self.after : -1;
    if (self.next >= self.draws.size()) {
      if (self.after <= 0 || self.draws.empty()) return self.after;
      self.next = self.draws.size() - 1;
    }
    const auto& block = self.draws[self.next];
    const std::size_t n = std::min({length, self.chunk, block.size() - self.offset, self.budget});
    self.budget -= n;
    std::memcpy(out, block.data() + self.offset, n);
    self.offset += n;
    if (self.offset == block.size()) {
      self.offset = 0;
      ++self.next;
    }
    return static_cast<ssize_t>(n);
  }

  RandomSource source() { return RandomSource{&ScriptedRandom::read, this}; }
};

// Draw i is the scalar with limbs (i + 1, i * golden, i, 0, 1): distinct, below n, so a
// test can tell from a signature's nonce which draw made it. Safe on two threads.
struct CountingRandom {
  std::atomic<uint64_t> draws{0};

  static Scalar nonce(uint64_t i) { return Scalar{{i + 1, i * 0x9e37'79b9'7f4a'7c15ull, i, 0, 1}}; }

  static ssize_t read(void* ctx, uint8_t* out, std::size_t length) noexcept {
    auto& self = *static_cast<CountingRandom*>(ctx);
    if (length != 40) return -1;  // the signer asks 40 bytes at a time from this source
    const auto bytes = limb_bytes(nonce(self.draws.fetch_add(1, std::memory_order_relaxed)));
    std::memcpy(out, bytes.data(), 40);
    return 40;
  }

  RandomSource source() { return RandomSource{&CountingRandom::read, this}; }
};

}  // namespace quovix::test::lighter
