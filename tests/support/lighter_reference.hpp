#pragma once
// An independent check of Lighter signatures for tests and the loopback Lighter exchange.
//
// The group is the curve y^2 = x(x^2 + 2x + 263z) over GF(p^5) in plain affine (x, y)
// coordinates with the textbook chord-and-tangent law, not the signer's (X, Z, U, T)
// formulas or its comb. The prime-order group of the signer is the coset of N = (0, 0): its
// law is A (+) B = A + B + N, so k (.) G is the curve multiple k G, plus N when k is even. A
// point encodes as w = y / x (zero for N) and decodes back by solving for x.
//
// Only the field arithmetic and Poseidon2 are shared with the signer; both are pinned by
// published vectors of their own. Branches on secrets freely: test code only.

#include <cstdint>
#include <span>
#include <string_view>

#include "quovix/venues/lighter/goldilocks.hpp"
#include "quovix/venues/lighter/lighter_signer.hpp"
#include "quovix/venues/lighter/poseidon2.hpp"
#include "quovix/venues/lighter/scalar.hpp"

namespace quovix::test::lighter {

using venues::lighter::Fp5;
using venues::lighter::Poseidon2Digest;
using venues::lighter::Scalar;

struct RefPoint {
  bool infinity = true;
  Fp5 x{}, y{};
};

RefPoint ref_generator();
// The group's neutral, (0, 0).
RefPoint ref_neutral();
RefPoint ref_curve_add(const RefPoint& a, const RefPoint& b);
// A (+) B = A + B + N.
RefPoint ref_group_add(const RefPoint& a, const RefPoint& b);
// k (.) P in the group, k taken modulo n.
RefPoint ref_group_mul(const Scalar& k, const RefPoint& p);

// w = y / x with canonical words; zero for N.
Fp5 ref_encode(const RefPoint& p);
// The group element encoded by w: false when w is not an encoding.
bool ref_decode(const Fp5& w, RefPoint& out);

// Whether a is a square in GF(p^5) (zero counts as one), and a root of it when it is.
bool ref_is_square(const Fp5& a);
bool ref_sqrt(const Fp5& a, Fp5& root);

// The encoding of k (.) G.
Fp5 ref_mul_generator(const Scalar& k);

// An 80-hex-digit public key text as the venue shows it; false when it is not one (a word
// at or above p counts as not one).
bool ref_parse_public_key(std::string_view text, Fp5& w);

// R = s (.) G (+) e (.) PK; accepted when the challenge of (w of R, m) modulo n equals e.
// s and e must be below n. The signature is s then e, 80 bytes of little-endian limbs.
bool ref_verify(std::string_view public_key_text, const Poseidon2Digest& message,
                std::span<const uint8_t, 80> signature);
bool ref_verify(std::string_view public_key_text, const Poseidon2Digest& message,
                const venues::lighter::LighterSignature& signature);

// s + e * sk mod n: the k a signature was made with, so a test can tell which nonce signed.
Scalar ref_recover_nonce(const venues::lighter::LighterSignature& signature, const Scalar& sk);

}  // namespace quovix::test::lighter
