#include "quovix/venues/lighter/scalar.hpp"

namespace quovix::venues::lighter {

namespace {

using u128 = unsigned __int128;

// v - n when v >= n (no borrow out), else v; the borrow picks through a mask.
Scalar subtract_n_if_ge(const Scalar& v, uint64_t carry_in) noexcept {
  Scalar d;
  uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) {
    const u128 t = u128(v.limb[i]) - kScalarN.limb[i] - borrow;
    d.limb[i] = static_cast<uint64_t>(t);
    borrow = static_cast<uint64_t>(t >> 64) & 1;
  }
  // A carry above 2^320 means the value is certainly at least n.
  const uint64_t keep_v = (0 - (borrow & (carry_in ^ 1)));
  Scalar r;
  for (int i = 0; i < 5; ++i) r.limb[i] = (v.limb[i] & keep_v) | (d.limb[i] & ~keep_v);
  return r;
}

}  // namespace

Scalar scalar_reduce(const Scalar& v) noexcept {
  return subtract_n_if_ge(subtract_n_if_ge(v, 0), 0);
}

Scalar scalar_from_bytes(std::span<const uint8_t, 40> bytes) noexcept {
  Scalar v;
  for (int i = 0; i < 5; ++i) {
    uint64_t w = 0;
    for (int b = 0; b < 8; ++b) w |= uint64_t(bytes[8 * i + b]) << (8 * b);
    v.limb[i] = w;
  }
  return scalar_reduce(v);
}

std::array<uint8_t, 40> scalar_to_bytes(const Scalar& s) noexcept {
  std::array<uint8_t, 40> out{};
  for (int i = 0; i < 5; ++i)
    for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<uint8_t>(s.limb[i] >> (8 * b));
  return out;
}

Scalar scalar_from_digest(const Poseidon2Digest& d) noexcept {
  return scalar_reduce(Scalar{{d.d[0], d.d[1], d.d[2], d.d[3], d.d[4]}});
}

Scalar scalar_sub(const Scalar& a, const Scalar& b) noexcept {
  Scalar d;
  uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) {
    const u128 t = u128(a.limb[i]) - b.limb[i] - borrow;
    d.limb[i] = static_cast<uint64_t>(t);
    borrow = static_cast<uint64_t>(t >> 64) & 1;
  }
  // On a borrow the difference wrapped by 2^320; adding n back wraps it home.
  const uint64_t add = 0 - borrow;
  uint64_t carry = 0;
  for (int i = 0; i < 5; ++i) {
    const u128 t = u128(d.limb[i]) + (kScalarN.limb[i] & add) + carry;
    d.limb[i] = static_cast<uint64_t>(t);
    carry = static_cast<uint64_t>(t >> 64);
  }
  return d;
}

Scalar scalar_montmul(const Scalar& a, const Scalar& b) noexcept {
  // Word-serial Montgomery (CIOS): t stays below 2n < 2^320 plus a carry word.
  uint64_t t[7] = {};
  for (int i = 0; i < 5; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 5; ++j) {
      const u128 s = u128(a.limb[j]) * b.limb[i] + t[j] + carry;
      t[j] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    u128 s = u128(t[5]) + carry;
    t[5] = static_cast<uint64_t>(s);
    t[6] = static_cast<uint64_t>(s >> 64);

    const uint64_t m = t[0] * kScalarN0Inv;
    s = u128(m) * kScalarN.limb[0] + t[0];
    carry = static_cast<uint64_t>(s >> 64);
    for (int j = 1; j < 5; ++j) {
      s = u128(m) * kScalarN.limb[j] + t[j] + carry;
      t[j - 1] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    s = u128(t[5]) + carry;
    t[4] = static_cast<uint64_t>(s);
    t[5] = t[6] + static_cast<uint64_t>(s >> 64);
  }
  return subtract_n_if_ge(Scalar{{t[0], t[1], t[2], t[3], t[4]}}, t[5]);
}

Scalar scalar_mul(const Scalar& a, const Scalar& b) noexcept {
  return scalar_montmul(scalar_montmul(a, kScalarR2), b);
}

uint64_t scalar_is_zero_mask(const Scalar& s) noexcept {
  const uint64_t any = s.limb[0] | s.limb[1] | s.limb[2] | s.limb[3] | s.limb[4];
  // (any | -any) has its top bit set exactly when any is non-zero.
  return ((any | (0 - any)) >> 63) - 1;
}

}  // namespace quovix::venues::lighter
