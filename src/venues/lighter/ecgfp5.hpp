#pragma once
// The ECgFp5 group under the Lighter signer: the curve y^2 = x(x^2 + 2x + 263z) over
// GF(p^5), restricted to its subgroup of prime order n, handled through u = x/y. The
// neutral point is x = 0, u = 0, and the group law is complete in these coordinates: no
// input takes a special case, so the code has no branch on the points.
//
// Only what signing needs: fixed-base multiplication through a comb table, doubling,
// addition and the 40-byte encoding w = 1/u. Nothing allocates, locks or throws once the
// table exists (`generator_table` builds it on first use).

#include <array>
#include <cstdint>

#include "quovix/venues/lighter/goldilocks.hpp"
#include "quovix/venues/lighter/scalar.hpp"

namespace quovix::venues::lighter {

// x = X/Z, u = U/T; Z and T are never zero.
struct EcPoint {
  Fp5 X, Z, U, T;
};

// x and u themselves; the neutral point is (0, 0).
struct EcAffine {
  Fp5 x, u;
};
static_assert(sizeof(EcAffine) == 80);

inline constexpr EcPoint kEcNeutral{kFp5Zero, kFp5One, kFp5Zero, kFp5One};

// The conventional ECgFp5 generator: u = 1/4.
inline constexpr EcPoint kEcGenerator{
    Fp5{{Fp{0xb2ca'178e'cf44'53a1ull}, Fp{0x3c75'7788'836d'3ea4ull}, Fp{0x48d7'f28a'26da'fd0bull},
         Fp{0x1e0f'15c7'fd44'c28eull}, Fp{0x21fa'7ffc'c825'2211ull}}},
    kFp5One, kFp5One, Fp5{{Fp{4}, Fp{0}, Fp{0}, Fp{0}, Fp{0}}}};

EcPoint ec_add(const EcPoint& p, const EcPoint& q) noexcept;
EcPoint ec_add_affine(const EcPoint& p, const EcAffine& q) noexcept;
EcPoint ec_double(const EcPoint& p) noexcept;

// w = T/U with canonical coefficients, zero for the neutral point.
Fp5 ec_encode(const EcPoint& p) noexcept;
// Five words, each little-endian, c0 first.
std::array<uint8_t, 40> fp5_to_bytes(const Fp5& a) noexcept;

// Entry [i][j] is j * 16^i * G; [i][0] is the neutral (0, 0).
inline constexpr int kGeneratorRows = 80;
inline constexpr int kGeneratorCols = 16;
using GeneratorTable = std::array<std::array<EcAffine, kGeneratorCols>, kGeneratorRows>;
static_assert(sizeof(GeneratorTable) == 102'400);

// Built once per process on the first call (thread-safe), read-only afterwards.
const GeneratorTable& generator_table();

// k * G: one mixed addition per 4-bit digit of k, each table row read in full under masks so
// the access pattern does not depend on k.
EcPoint ec_mul_generator(const Scalar& k) noexcept;

}  // namespace quovix::venues::lighter
