/*
 * Verifies Schnorr-style signatures and does the curve arithmetic behind them with affine textbook
 * formulas, taking field operations, scalar subtraction and the Poseidon2 hash from
 * venues::lighter. Group elements are stored as curve points P + N, where P has odd order and N =
 * (0, 0), so N acts as the neutral element and the point at infinity appears only inside
 * calculations. Verification parses the key text to w = y / x, decodes w to a point, combines it
 * with the generator, encodes the result and hashes it with the message. Nothing is shared between
 * calls except constants.
 */
#include "support/lighter_reference.hpp"

#include <array>

namespace quovix::test::lighter {

namespace {

using namespace venues::lighter;

Fp5 F(uint64_t c0, uint64_t c1 = 0, uint64_t c2 = 0, uint64_t c3 = 0, uint64_t c4 = 0) {
  return Fp5{{Fp{c0}, Fp{c1}, Fp{c2}, Fp{c3}, Fp{c4}}};
}

// Coefficients of the curve y^2 = x^3 + a x^2 + b x. The constant term is zero, which is what puts
// N = (0, 0) on the curve.
const Fp5 kA = F(2);
const Fp5 kB = F(0, 263);

bool is_zero(const Fp5& a) { return fp5_equal(a, kFp5Zero); }

Fp5 div(const Fp5& a, const Fp5& b) { return fp5_mul(a, fp5_inverse(b)); }

// Square and multiply from the lowest bit: e = 5 (binary 101) multiplies r by a and then by a^4.
// An exponent of 0 gives 1.
Fp fp_pow(Fp a, uint64_t e) {
  Fp r{1};
  while (e != 0) {
    if (e & 1) r = fp_mul(r, a);
    a = fp_square(a);
    e >>= 1;
  }
  return r;
}

Fp5 fp5_pow(Fp5 a, uint64_t e) {
  Fp5 r = kFp5One;
  while (e != 0) {
    if (e & 1) r = fp5_mul(r, a);
    a = fp5_square(a);
    e >>= 1;
  }
  return r;
}

// The norm a^(1 + p + p^2 + p^3 + p^4), an element of GF(p).
Fp norm(const Fp5& a) {
  Fp5 r = a, f = a;
  for (int i = 0; i < 4; ++i) {
    f = fp5_frobenius(f);
    r = fp5_mul(r, f);
  }
  // Frobenius only permutes the five conjugates, so their product is fixed by it and coefficients
  // 1 to 4 are zero.
  return Fp{fp_canonical(r.c[0])};
}

// Euler's criterion. Zero gives l = 0 and so counts as a square.
bool fp_is_square(Fp a) {
  const uint64_t l = fp_canonical(fp_pow(a, (kGoldilocksP - 1) / 2));
  return l != kGoldilocksP - 1;
}

// Tonelli-Shanks: p - 1 = 2^32 (2^32 - 1), and 7 generates the multiplicative group.
bool fp_sqrt(Fp a, Fp& root) {
  if (fp_canonical(a) == 0) {
    root = Fp{0};
    return true;
  }
  if (!fp_is_square(a)) return false;
  const uint64_t q = (kGoldilocksP - 1) >> 32;
  int m = 32;
  Fp c = fp_pow(Fp{7}, q);
  Fp t = fp_pow(a, q);
  Fp r = fp_pow(a, (q + 1) / 2);
  // Each pass keeps r^2 = a t, so r is the root once t is 1. The order of t is 2^i with i < m,
  // because a is a square; i shrinks every pass, so the loop ends.
  while (fp_canonical(t) != 1) {
    int i = 0;
    Fp t2 = t;
    while (fp_canonical(t2) != 1) {
      t2 = fp_square(t2);
      ++i;
    }
    Fp b = c;
    for (int j = 0; j < m - i - 1; ++j) b = fp_square(b);
    m = i;
    c = fp_square(b);
    t = fp_mul(t, c);
    r = fp_mul(r, b);
  }
  root = r;
  return true;
}

using Wide = std::array<uint64_t, 5>;

// Compares from the top limb down. Equality returns true, so mod_n maps n to 0 and below_n rejects
// n itself.
bool wide_ge(const Wide& a, const Wide& b) {
  for (int i = 4; i >= 0; --i)
    if (a[i] != b[i]) return a[i] > b[i];
  return true;
}

// Needs a >= b, since the final borrow is dropped. A negative limb difference wraps in 128 bits
// and sets bit 64, which becomes the next borrow.
Wide wide_sub(const Wide& a, const Wide& b) {
  Wide r{};
  unsigned __int128 borrow = 0;
  for (int i = 0; i < 5; ++i) {
    const unsigned __int128 t = (unsigned __int128)a[i] - b[i] - borrow;
    r[i] = static_cast<uint64_t>(t);
    borrow = (t >> 64) & 1;
  }
  return r;
}

Wide mod_n(Wide v) {
  while (wide_ge(v, kScalarN.limb)) v = wide_sub(v, kScalarN.limb);
  return v;
}

bool below_n(const Wide& v) { return !wide_ge(v, kScalarN.limb); }

// Reads 40 bytes as five little-endian limbs, lowest limb first.
Wide read_limbs(const uint8_t* bytes) {
  Wide w{};
  for (int i = 0; i < 5; ++i)
    for (int b = 0; b < 8; ++b) w[i] |= uint64_t(bytes[8 * i + b]) << (8 * b);
  return w;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

RefPoint ref_generator() {
  const Fp5 x = F(0xb2ca'178e'cf44'53a1ull, 0x3c75'7788'836d'3ea4ull, 0x48d7'f28a'26da'fd0bull,
                  0x1e0f'15c7'fd44'c28eull, 0x21fa'7ffc'c825'2211ull);
  // u = x / y = 1/4.
  return RefPoint{false, x, fp5_mul_fp(x, Fp{4})};
}

RefPoint ref_neutral() { return RefPoint{false, kFp5Zero, kFp5Zero}; }

RefPoint ref_curve_add(const RefPoint& a, const RefPoint& b) {
  if (a.infinity) return b;
  if (b.infinity) return a;
  Fp5 lambda;
  if (fp5_equal(a.x, b.x)) {
    // Opposite points sum to infinity. This also catches doubling N, where y = 0, so the division
    // by 2y below never sees zero.
    if (is_zero(fp5_add(a.y, b.y))) return RefPoint{};
    // (3x^2 + 2ax + b) / 2y
    const Fp5 xx = fp5_square(a.x);
    const Fp5 num =
        fp5_add(fp5_add(fp5_mul_fp(xx, Fp{3}), fp5_mul(fp5_mul_fp(kA, Fp{2}), a.x)), kB);
    lambda = div(num, fp5_mul_fp(a.y, Fp{2}));
  } else {
    lambda = div(fp5_sub(b.y, a.y), fp5_sub(b.x, a.x));
  }
  RefPoint r{false, {}, {}};
  r.x = fp5_sub(fp5_sub(fp5_sub(fp5_square(lambda), kA), a.x), b.x);
  r.y = fp5_sub(fp5_mul(lambda, fp5_sub(a.x, r.x)), a.y);
  return r;
}

// (P + N) + (Q + N) = P + Q because N has order 2; adding N once more brings the sum back to the
// stored form P + Q + N.
RefPoint ref_group_add(const RefPoint& a, const RefPoint& b) {
  return ref_curve_add(ref_curve_add(a, b), ref_neutral());
}

RefPoint ref_group_mul(const Scalar& k, const RefPoint& p) {
  const Wide e = mod_n(k.limb);
  RefPoint r;
  for (int bit = 319; bit >= 0; --bit) {
    r = ref_curve_add(r, r);
    if ((e[bit / 64] >> (bit % 64)) & 1) r = ref_curve_add(r, p);
  }
  // Doubling and adding yields kP + kN. For odd k that already contains N; for even k the N terms
  // cancel and one is added back. With k = 0, r is still infinity and the result is the neutral
  // element.
  return (e[0] & 1) == 0 ? ref_curve_add(r, ref_neutral()) : r;
}

Fp5 ref_encode(const RefPoint& p) {
  if (p.infinity || is_zero(p.x)) return kFp5Zero;
  return fp5_canonical(div(p.y, p.x));
}

// Since (p^5 - 1) / 2 = (p - 1) / 2 times the norm exponent, a is a square in GF(p^5) exactly when
// its norm is one in GF(p).
bool ref_is_square(const Fp5& a) { return is_zero(a) || fp_is_square(norm(a)); }

bool ref_sqrt(const Fp5& a, Fp5& root) {
  if (is_zero(a)) {
    root = kFp5Zero;
    return true;
  }
  // d = a^((r - 1) / 2) with r = 1 + p + ... + p^4, written as a^(p (p + 1) / 2 (1 + p^2));
  // then d^2 a = a^r is the norm, and sqrt(norm) / d is a root of a.
  const Fp5 t = fp5_frobenius(fp5_pow(a, (kGoldilocksP + 1) / 2));
  const Fp5 d = fp5_mul(t, fp5_frobenius2(t));
  const Fp5 nm = fp5_mul(fp5_square(d), a);
  for (int i = 1; i < 5; ++i)
    if (fp_canonical(nm.c[i]) != 0) return false;
  Fp s;
  if (!fp_sqrt(nm.c[0], s)) return false;
  root = fp5_mul_fp(fp5_inverse(d), s);
  return fp5_equal(fp5_square(root), a);
}

// Inverse of ref_encode. It returns false when no group element has this w, leaving out untouched.
bool ref_decode(const Fp5& w, RefPoint& out) {
  if (is_zero(w)) {
    out = ref_neutral();
    return true;
  }
  // y = w x on the curve: x^2 - (w^2 - a) x + b = 0.
  const Fp5 e = fp5_sub(fp5_square(w), kA);
  Fp5 r;
  // Either sign of the root will do, since it only swaps x1 and x2.
  if (!ref_sqrt(fp5_sub(fp5_square(e), fp5_mul_fp(kB, Fp{4})), r)) return false;
  const Fp5 half = fp5_inverse(F(2));
  const Fp5 x1 = fp5_mul(fp5_add(e, r), half);
  const Fp5 x2 = fp5_mul(fp5_sub(e, r), half);
  // Points of odd order have a square x; the group's elements are those plus N, whose x
  // is not a square.
  const Fp5 x = ref_is_square(x1) ? x2 : x1;
  // The roots multiply to b, so a non-square b makes exactly one of them a square. This test
  // rejects w if both are squares.
  if (ref_is_square(x)) return false;
  out = RefPoint{false, x, fp5_mul(x, w)};
  return true;
}

Fp5 ref_mul_generator(const Scalar& k) { return ref_encode(ref_group_mul(k, ref_generator())); }

// Expects exactly 80 hex digits in either case, with no prefix; "2a" becomes byte 42. A limb of p
// or more is refused, so each field element has one accepted value. On failure w may be partly
// written.
bool ref_parse_public_key(std::string_view text, Fp5& w) {
  if (text.size() != 80) return false;
  std::array<uint8_t, 40> bytes{};
  for (std::size_t i = 0; i < 40; ++i) {
    const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  const Wide limbs = read_limbs(bytes.data());
  for (int i = 0; i < 5; ++i) {
    if (limbs[i] >= kGoldilocksP) return false;
    w.c[i] = Fp{limbs[i]};
  }
  return true;
}

bool ref_verify(std::string_view public_key_text, const Poseidon2Digest& m,
                std::span<const uint8_t, 80> signature) {
  Fp5 w;
  RefPoint pk;
  if (!ref_parse_public_key(public_key_text, w) || !ref_decode(w, pk)) return false;
  const Wide s = read_limbs(signature.data());
  const Wide e = read_limbs(signature.data() + 40);
  // Out-of-range values are refused rather than reduced, otherwise s and s + n would verify alike.
  // The comparison at the end also relies on e being below n.
  if (!below_n(s) || !below_n(e)) return false;
  const RefPoint r =
      ref_group_add(ref_group_mul(Scalar{s}, ref_generator()), ref_group_mul(Scalar{e}, pk));
  const Fp5 rw = ref_encode(r);
  std::array<uint64_t, 10> words{};
  for (int i = 0; i < 5; ++i) {
    // The hash input is the canonical encoding of R followed by the five message words, and this
    // order determines the challenge.
    words[i] = fp_canonical(rw.c[i]);
    words[5 + i] = m.d[i];
  }
  const Poseidon2Digest c = poseidon2_hash(words.data(), words.size());
  return mod_n(c.d) == e;
}

bool ref_verify(std::string_view public_key_text, const Poseidon2Digest& m,
                const LighterSignature& signature) {
  const std::array<uint8_t, 80> bytes = signature.to_bytes();
  return ref_verify(public_key_text, m, std::span<const uint8_t, 80>(bytes));
}

// With s = k - e sk, this returns k, provided sk is the key that made the signature.
Scalar ref_recover_nonce(const LighterSignature& sig, const Scalar& sk) {
  // s + e sk = s - (0 - e sk)
  return scalar_sub(sig.s, scalar_sub(Scalar{}, scalar_mul(sig.e, sk)));
}

}  // namespace quovix::test::lighter
