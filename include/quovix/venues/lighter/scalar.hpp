#pragma once
// Integers modulo n, the prime order of the ECgFp5 group, as the Lighter signer uses them
// for keys, nonces and challenges. Five 64-bit limbs, least significant first; every
// function keeps its result below n and runs in constant time (borrows become masks), since
// private keys and nonces pass through here. Nothing allocates or throws.

#include <array>
#include <cstdint>
#include <span>

#include "quovix/venues/lighter/poseidon2.hpp"

namespace quovix::venues::lighter {

struct Scalar {
  std::array<uint64_t, 5> limb{};

  friend bool operator==(const Scalar&, const Scalar&) = default;
};
static_assert(sizeof(Scalar) == 40);

// n, a 319-bit prime.
inline constexpr Scalar kScalarN{{0xe80f'd996'948b'ffe1ull, 0xe888'5c39'd724'a09cull,
                                  0x7fff'ffe6'cfb8'0639ull, 0x7fff'fff1'0000'0016ull,
                                  0x7fff'fffd'8000'0007ull}};
// -n^-1 mod 2^64, for Montgomery products with R = 2^320.
inline constexpr uint64_t kScalarN0Inv = 0xd78b'ef72'057b'7bdfull;
// R^2 mod n: one Montgomery product with it undoes the R^-1 of another.
inline constexpr Scalar kScalarR2{{0xa010'01dc'e33d'c739ull, 0x6c32'28d3'3f62'accfull,
                                   0xd1d7'96cc'91cf'8525ull, 0xaadf'ff5d'1574'c1d8ull,
                                   0x4aca'13b2'8ca2'51f5ull}};

// Any 320-bit value; 3n > 2^320, so two conditional subtractions of n reach [0, n).
Scalar scalar_reduce(const Scalar& v) noexcept;

// 40 bytes, each limb little-endian, limb 0 first, reduced modulo n.
Scalar scalar_from_bytes(std::span<const uint8_t, 40> bytes) noexcept;
std::array<uint8_t, 40> scalar_to_bytes(const Scalar& s) noexcept;

// A digest read as a 320-bit integer, word 0 least significant, reduced modulo n.
Scalar scalar_from_digest(const Poseidon2Digest& d) noexcept;

// a - b mod n, for a and b below n.
Scalar scalar_sub(const Scalar& a, const Scalar& b) noexcept;

// a * b * 2^-320 mod n, for a and b below n.
Scalar scalar_montmul(const Scalar& a, const Scalar& b) noexcept;
// a * b mod n.
Scalar scalar_mul(const Scalar& a, const Scalar& b) noexcept;

// All-ones when s is zero, else zero; no branch on s.
uint64_t scalar_is_zero_mask(const Scalar& s) noexcept;

}  // namespace quovix::venues::lighter
