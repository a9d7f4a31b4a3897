#include "venues/lighter/ecgfp5.hpp"

#include <mutex>

namespace quovix::venues::lighter {

namespace {

// b = 263 z: multiplying by z shifts the coefficients, the top one wrapping as 3 c4.
Fp5 mul_b(const Fp5& a) noexcept {
  const Fp k{263};
  return Fp5{{fp_mul(a.c[4], Fp{3 * 263}), fp_mul(a.c[0], k), fp_mul(a.c[1], k), fp_mul(a.c[2], k),
              fp_mul(a.c[3], k)}};
}

Fp5 dbl(const Fp5& a) noexcept { return fp5_add(a, a); }

// The shared tail of the group law, the complete affine sum with a = 2,
//   x3 = b((x1 + x2)(1 + a u1u2) + 2 u1u2 (x1x2 + b))
//        / ((x1x2 + b)(1 - a u1u2) - 2b u1u2 (x1 + x2))
//   u3 = (u1 + u2)(b - x1x2) / ((x1x2 + b)(1 + a u1u2) + 2b u1u2 (x1 + x2)),
// over the common denominator Z1 Z2 T1 T2. Inputs: xx = X1X2, zz = Z1Z2, uu = U1U2,
// tt = T1T2, xz = X1Z2 + X2Z1, ut = U1T2 + U2T1.
EcPoint finish(const Fp5& xx, const Fp5& zz, const Fp5& uu, const Fp5& tt, const Fp5& xz,
               const Fp5& ut) noexcept {
  const Fp5 bzz = mul_b(zz);
  const Fp5 s = fp5_add(xx, bzz);  // x1x2 + b
  const Fp5 uu2 = dbl(uu);
  const Fp5 plus = fp5_add(tt, uu2);          // 1 + a u1u2
  const Fp5 minus = fp5_sub(tt, uu2);         // 1 - a u1u2
  const Fp5 w = dbl(mul_b(fp5_mul(uu, xz)));  // 2b u1u2 (x1 + x2)
  EcPoint r;
  r.X = mul_b(fp5_add(fp5_mul(xz, plus), dbl(fp5_mul(uu, s))));
  r.Z = fp5_sub(fp5_mul(s, minus), w);
  r.U = fp5_mul(ut, fp5_sub(bzz, xx));
  r.T = fp5_add(fp5_mul(s, plus), w);
  return r;
}

// Compiler barrier: keeps a mask from being turned back into a branch or an index.
inline uint64_t opaque(uint64_t v) noexcept {
  asm("" : "+r"(v));
  return v;
}

GeneratorTable g_table;
std::once_flag g_table_once;

void build_generator_table() {
  EcPoint base = kEcGenerator;
  for (int i = 0; i < kGeneratorRows; ++i) {
    EcPoint pts[kGeneratorCols - 1];
    pts[0] = base;
    for (int j = 1; j < kGeneratorCols - 1; ++j) pts[j] = ec_add(pts[j - 1], base);

    // One inversion for the row: invert the product of all Z and T, then peel each off.
    constexpr int kN = 2 * (kGeneratorCols - 1);
    Fp5 vals[kN];
    Fp5 prefix[kN];
    for (int j = 0; j < kGeneratorCols - 1; ++j) {
      vals[2 * j] = pts[j].Z;
      vals[2 * j + 1] = pts[j].T;
    }
    prefix[0] = vals[0];
    for (int k = 1; k < kN; ++k) prefix[k] = fp5_mul(prefix[k - 1], vals[k]);
    Fp5 inv = fp5_inverse(prefix[kN - 1]);
    Fp5 invs[kN];
    for (int k = kN - 1; k > 0; --k) {
      invs[k] = fp5_mul(inv, prefix[k - 1]);
      inv = fp5_mul(inv, vals[k]);
    }
    invs[0] = inv;

    auto& row = g_table[i];
    row[0] = EcAffine{kFp5Zero, kFp5Zero};
    for (int j = 0; j < kGeneratorCols - 1; ++j) {
      row[j + 1].x = fp5_canonical(fp5_mul(pts[j].X, invs[2 * j]));
      row[j + 1].u = fp5_canonical(fp5_mul(pts[j].U, invs[2 * j + 1]));
    }
    for (int d = 0; d < 4; ++d) base = ec_double(base);
  }
}

}  // namespace

EcPoint ec_add(const EcPoint& p, const EcPoint& q) noexcept {
  const Fp5 xx = fp5_mul(p.X, q.X);
  const Fp5 zz = fp5_mul(p.Z, q.Z);
  const Fp5 uu = fp5_mul(p.U, q.U);
  const Fp5 tt = fp5_mul(p.T, q.T);
  const Fp5 xz = fp5_sub(fp5_sub(fp5_mul(fp5_add(p.X, p.Z), fp5_add(q.X, q.Z)), xx), zz);
  const Fp5 ut = fp5_sub(fp5_sub(fp5_mul(fp5_add(p.U, p.T), fp5_add(q.U, q.T)), uu), tt);
  return finish(xx, zz, uu, tt, xz, ut);
}

EcPoint ec_add_affine(const EcPoint& p, const EcAffine& q) noexcept {
  const Fp5 xx = fp5_mul(p.X, q.x);
  const Fp5 uu = fp5_mul(p.U, q.u);
  const Fp5 xz = fp5_add(p.X, fp5_mul(q.x, p.Z));
  const Fp5 ut = fp5_add(p.U, fp5_mul(q.u, p.T));
  return finish(xx, p.Z, uu, p.T, xz, ut);
}

EcPoint ec_double(const EcPoint& p) noexcept {
  // The complete sum with both operands equal; squares replace the products. Doubling only
  // runs while the table is built, so the dedicated cheaper formula is not worth a second
  // law to test.
  const Fp5 xx = fp5_square(p.X);
  const Fp5 zz = fp5_square(p.Z);
  const Fp5 uu = fp5_square(p.U);
  const Fp5 tt = fp5_square(p.T);
  const Fp5 xz = fp5_sub(fp5_sub(fp5_square(fp5_add(p.X, p.Z)), xx), zz);
  const Fp5 ut = fp5_sub(fp5_sub(fp5_square(fp5_add(p.U, p.T)), uu), tt);
  return finish(xx, zz, uu, tt, xz, ut);
}

Fp5 ec_encode(const EcPoint& p) noexcept {
  // The inverse of zero is zero, so the neutral point (U = 0) encodes as zero unbranched.
  return fp5_canonical(fp5_mul(p.T, fp5_inverse(p.U)));
}

std::array<uint8_t, 40> fp5_to_bytes(const Fp5& a) noexcept {
  std::array<uint8_t, 40> out{};
  for (int i = 0; i < 5; ++i) {
    const uint64_t w = fp_canonical(a.c[i]);
    for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<uint8_t>(w >> (8 * b));
  }
  return out;
}

const GeneratorTable& generator_table() {
  std::call_once(g_table_once, build_generator_table);
  return g_table;
}

EcPoint ec_mul_generator(const Scalar& k) noexcept {
  const GeneratorTable& table = generator_table();
  EcPoint acc = kEcNeutral;
  for (int i = 0; i < kGeneratorRows; ++i) {
    const uint64_t digit = (k.limb[i / 16] >> (4 * (i % 16))) & 15;
    EcAffine sel{};
    for (int j = 0; j < kGeneratorCols; ++j) {
      // (j ^ digit) - 1 wraps to the top bit set exactly when j == digit.
      const uint64_t mask = opaque(0 - ((((uint64_t(j) ^ digit) - 1)) >> 63));
      const EcAffine& e = table[i][j];
      for (int c = 0; c < 5; ++c) {
        sel.x.c[c].v |= e.x.c[c].v & mask;
        sel.u.c[c].v |= e.u.c[c].v & mask;
      }
    }
    acc = ec_add_affine(acc, sel);
  }
  return acc;
}

}  // namespace quovix::venues::lighter
