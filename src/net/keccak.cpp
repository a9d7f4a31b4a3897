#include "quovix/net/keccak.hpp"

#include <bit>
#include <cstring>

namespace quovix::net {
namespace {

static_assert(kKeccak256Rate % 8 == 0, "the rate is whole lanes");
constexpr std::size_t kKeccakRateLanes = kKeccak256Rate / 8;

constexpr uint64_t kKeccakRoundConstants[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808aull, 0x8000000080008000ull,
    0x000000000000808bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000aull,
    0x000000008000808bull, 0x800000000000008bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800aull, 0x800000008000000aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull,
};

// Rotation of lane x + 5y (rho).
constexpr int kKeccakRho[25] = {
    0,  1,  62, 28, 27,  //
    36, 44, 6,  55, 20,  //
    3,  10, 43, 25, 39,  //
    41, 45, 15, 21, 8,   //
    18, 2,  61, 56, 14,
};

// Where lane x + 5y lands (pi): lane y + 5((2x + 3y) mod 5).
constexpr int keccak_pi_target(int i) { return i / 5 + 5 * ((2 * (i % 5) + 3 * (i / 5)) % 5); }

inline uint64_t keccak_load_le(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void keccak_store_le(uint64_t v, uint8_t* p) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

}  // namespace

// Written with constant-bound loops over the standard tables and unrolled by the compiler,
// so every index is a constant and the state lives in registers.
void keccak_f1600(uint64_t state[25]) noexcept {
  uint64_t a[25];
  std::memcpy(a, state, sizeof a);
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    uint64_t d[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
    uint64_t b[25];
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) b[keccak_pi_target(i)] = std::rotl(a[i] ^ d[i % 5], kKeccakRho[i]);
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const int row = i - i % 5;
      a[i] = b[i] ^ (~b[row + (i + 1) % 5] & b[row + (i + 2) % 5]);
    }
    a[0] ^= kKeccakRoundConstants[round];
  }
  std::memcpy(state, a, sizeof a);
}

Keccak256& Keccak256::update(const void* data, std::size_t n) noexcept {
  const auto* p = static_cast<const uint8_t*>(data);
  // Bytes up to the next lane boundary.
  while (n != 0 && (position_ & 7) != 0) {
    lanes_[position_ >> 3] ^= uint64_t{*p++} << ((position_ & 7) * 8);
    ++position_;
    --n;
  }
  if (position_ == kKeccak256Rate) {
    keccak_f1600(lanes_);
    position_ = 0;
  }
  // Whole blocks straight from the input.
  if (position_ == 0) {
    for (; n >= kKeccak256Rate; n -= kKeccak256Rate, p += kKeccak256Rate) {
      for (std::size_t i = 0; i < kKeccakRateLanes; ++i) lanes_[i] ^= keccak_load_le(p + 8 * i);
      keccak_f1600(lanes_);
    }
  }
  // Whole lanes.
  while (n >= 8) {
    lanes_[position_ >> 3] ^= keccak_load_le(p);
    p += 8;
    n -= 8;
    position_ += 8;
    if (position_ == kKeccak256Rate) {
      keccak_f1600(lanes_);
      position_ = 0;
    }
  }
  // The last few bytes; fewer than a lane, so the block cannot fill here.
  while (n != 0) {
    lanes_[position_ >> 3] ^= uint64_t{*p++} << ((position_ & 7) * 8);
    ++position_;
    --n;
  }
  return *this;
}

Keccak256Digest Keccak256::finish() noexcept {
  lanes_[position_ >> 3] ^= uint64_t{domain_} << ((position_ & 7) * 8);
  lanes_[kKeccakRateLanes - 1] ^= uint64_t{0x80} << 56;
  keccak_f1600(lanes_);
  Keccak256Digest out;
  for (std::size_t i = 0; i < 4; ++i) keccak_store_le(lanes_[i], out.data() + 8 * i);
  return out;
}

Keccak256Digest keccak256(const void* data, std::size_t n) noexcept {
  return Keccak256().update(data, n).finish();
}

}  // namespace quovix::net
