// The ECgFp5 group. Sums and doublings are checked against the published ECgFp5 test vectors
// (pornin/ecgfp5, curve.rs tests: encodings w1..w7 and the mul vector); the (x, u) of the
// points behind those encodings, and the k * G encodings below, come from
// tests/venues/lighter/vectors/ecgfp5_reference.py (big integers, affine chord-and-tangent
// law on y^2 = x^3 + 2x^2 + bx, nothing shared with the library). The comb is compared with
// a plain double-and-add written here.

#include "venues/lighter/ecgfp5.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "support/alloc_count.hpp"

namespace {

using namespace quovix::venues::lighter;

Fp5 F(uint64_t c0, uint64_t c1, uint64_t c2, uint64_t c3, uint64_t c4) {
  return Fp5{{Fp{c0}, Fp{c1}, Fp{c2}, Fp{c3}, Fp{c4}}};
}

const Fp5 kB = F(0, 263, 0, 0, 0);

// x = u^2 (x^2 + a x + b) is y^2 = x(x^2 + a x + b) with y = x/u, over Z and T.
bool on_curve(const EcPoint& p) {
  const Fp5 lhs = fp5_mul(fp5_mul(p.X, p.Z), fp5_square(p.T));
  const Fp5 xz = fp5_mul(p.X, p.Z);
  const Fp5 inner =
      fp5_add(fp5_add(fp5_square(p.X), fp5_add(xz, xz)), fp5_mul(kB, fp5_square(p.Z)));
  return fp5_equal(lhs, fp5_mul(fp5_square(p.U), inner));
}

EcPoint lift(const EcAffine& a) { return EcPoint{a.x, kFp5One, a.u, kFp5One}; }

// Most significant bit first; branches on k, which only a test may do.
EcPoint ref_mul(const Scalar& k, const EcPoint& p) {
  EcPoint r = kEcNeutral;
  for (int bit = 319; bit >= 0; --bit) {
    r = ec_double(r);
    if ((k.limb[bit / 64] >> (bit % 64)) & 1) r = ec_add(r, p);
  }
  return r;
}

bool encodes_as(const EcPoint& p, const Fp5& w) { return fp5_equal(ec_encode(p), w); }

// Published encodings (curve.rs, ecgfp5_ops): P2 = e P1 for some e, P3 = P1 + P2,
// P4 = 2 P1, P5 = 2 P2, P6 = 2 P1 + P2, P7 = P1 + 2 P2.
const Fp5 w1 = F(12539254003028696409ull, 15524144070600887654ull, 15092036948424041984ull,
                 11398871370327264211ull, 10958391180505708567ull);
const Fp5 w2 = F(11001943240060308920ull, 17075173755187928434ull, 3940989555384655766ull,
                 15017795574860011099ull, 5548543797011402287ull);
const Fp5 w3 = F(246872606398642312ull, 4900963247917836450ull, 7327006728177203977ull,
                 13945036888436667069ull, 3062018119121328861ull);
const Fp5 w4 = F(8058035104653144162ull, 16041715455419993830ull, 7448530016070824199ull,
                 11253639182222911208ull, 6228757819849640866ull);
const Fp5 w5 = F(10523134687509281194ull, 11148711503117769087ull, 9056499921957594891ull,
                 13016664454465495026ull, 16494247923890248266ull);
const Fp5 w6 = F(12173306542237620ull, 6587231965341539782ull, 17027985748515888117ull,
                 17194831817613584995ull, 10056734072351459010ull);
const Fp5 w7 = F(9420857400785992333ull, 4695934009314206363ull, 14471922162341187302ull,
                 13395190104221781928ull, 16359223219913018041ull);

// The points behind w1 and w2, decoded by the reference script.
const EcAffine kP1{F(0x5c2ce82719e4924bull, 0x405ad3efb38851e8ull, 0x865708e7e92ddc38ull,
                     0x62e0afb4342c8c25ull, 0x3348dd5ed846ebf6ull),
                   F(0x4add303fa8a88df4ull, 0xa687abb0bf8a0e33ull, 0xcfdae32329df60cbull,
                     0xb5d3549e86fed72dull, 0xb01b199ced403dd0ull)};
const EcAffine kP2{F(0xff29e5dfbe1d4e12ull, 0xde62f887592217f6ull, 0x57f1a64908ac0cb3ull,
                     0xa70f5982b88fd100ull, 0x04f966dd5e18339bull),
                   F(0xc8d0d4d3e1da8098ull, 0x40de4cb0c93373a6ull, 0x83e19d1d6652c6fdull,
                     0x87f9cc3c5d8e3d1dull, 0x26d1207acc6c3fe2ull)};

// Scales every coordinate by a different non-zero factor: the same point, other words.
EcPoint rescale(const EcPoint& p, uint64_t s) {
  const Fp5 a = F(s, 1, 2, 3, 4), c = F(s + 7, 5, 0, 9, 1);
  return EcPoint{fp5_mul(p.X, a), fp5_mul(p.Z, a), fp5_mul(p.U, c), fp5_mul(p.T, c)};
}

TEST(EcGfp5, GeneratorAndNeutral) {
  EXPECT_TRUE(on_curve(kEcGenerator));
  EXPECT_TRUE(on_curve(kEcNeutral));
  EXPECT_TRUE(encodes_as(kEcGenerator, F(4, 0, 0, 0, 0)));
  EXPECT_TRUE(encodes_as(kEcNeutral, kFp5Zero));
  EXPECT_TRUE(encodes_as(ec_double(kEcNeutral), kFp5Zero));
  EXPECT_TRUE(encodes_as(ec_add(kEcNeutral, kEcNeutral), kFp5Zero));
  EXPECT_TRUE(encodes_as(ec_add_affine(kEcNeutral, EcAffine{}), kFp5Zero));
  EXPECT_TRUE(encodes_as(ec_add_affine(kEcGenerator, EcAffine{}), F(4, 0, 0, 0, 0)));
  // n G is the neutral; (n - 1) G = -G encodes as -4.
  const Scalar n_minus_1{{kScalarN.limb[0] - 1, kScalarN.limb[1], kScalarN.limb[2],
                          kScalarN.limb[3], kScalarN.limb[4]}};
  const EcPoint m = ref_mul(n_minus_1, kEcGenerator);
  EXPECT_TRUE(encodes_as(m, F(kGoldilocksP - 4, 0, 0, 0, 0)));
  EXPECT_TRUE(encodes_as(ec_add(m, kEcGenerator), kFp5Zero));
}

TEST(EcGfp5, PublishedSumsAndDoublings) {
  const EcPoint p0 = kEcNeutral, p1 = lift(kP1), p2 = lift(kP2);
  ASSERT_TRUE(on_curve(p1));
  ASSERT_TRUE(on_curve(p2));
  ASSERT_TRUE(encodes_as(p1, w1));
  ASSERT_TRUE(encodes_as(p2, w2));
  struct Case {
    const char* name;
    EcPoint got;
    const Fp5& want;
  } cases[] = {
      {"P1 + P2", ec_add(p1, p2), w3},
      {"P1 + P2 mixed", ec_add_affine(p1, kP2), w3},
      {"P2 + P1 rescaled", ec_add(rescale(p2, 11), rescale(p1, 5)), w3},
      {"P1 + P1", ec_add(p1, p1), w4},
      {"P1 + P1 mixed", ec_add_affine(p1, kP1), w4},
      {"2 P1", ec_double(p1), w4},
      {"2 P2", ec_double(rescale(p2, 3)), w5},
      {"2 P1 + P2", ec_add(ec_double(p1), p2), w6},
      {"2 P1 + P2 mixed", ec_add_affine(ec_double(p1), kP2), w6},
      {"P1 + P2 + P2", ec_add(ec_add(p1, p2), p2), w7},
      {"P1 + 2 P2", ec_add_affine(ec_double(p2), kP1), w7},
      {"P0 + P1", ec_add(p0, p1), w1},
      {"P1 + P0", ec_add(p1, p0), w1},
      {"P0 + P1 mixed", ec_add_affine(p0, kP1), w1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(on_curve(c.got));
    EXPECT_TRUE(encodes_as(c.got, c.want));
  }
}

TEST(EcGfp5, PublishedScalarMultiple) {
  // curve.rs ecgfp5_mul: w2 = e * P1; P1 as decoded by the reference script.
  const EcAffine p1{F(0xe965cde8dbfbfd06ull, 0x50e9503cb872319full, 0x2fdd9ad1e55e5847ull,
                      0x11995b734e2b2a39ull, 0xaf10d47791b2f39dull),
                    F(0x2ca29566a1b682acull, 0xc2fe0a4a2001978full, 0x5f3887ca42609bf0ull,
                      0x355534e38e1d7a36ull, 0x54f8a26c5c31a6bbull)};
  const Fp5 w1m = F(7534507442095725921ull, 16658460051907528927ull, 12417574136563175256ull,
                    2750788641759288856ull, 620002843272906439ull);
  const Fp5 w2m = F(9486104512504676657ull, 14312981644741144668ull, 5159846406177847664ull,
                    15978863787033795628ull, 3249948839313771192ull);
  const std::array<uint8_t, 40> ebuf = {
      0x1B, 0x18, 0x51, 0xC8, 0x1D, 0x22, 0xD4, 0x0D, 0x6D, 0x36, 0xEC, 0xCE, 0x54, 0x27,
      0x41, 0x66, 0x08, 0x14, 0x2F, 0x8F, 0xFF, 0x64, 0xB4, 0x76, 0x28, 0xCD, 0x3F, 0xF8,
      0xAA, 0x25, 0x16, 0xD4, 0xBA, 0xD0, 0xCC, 0x02, 0x1A, 0x44, 0x7C, 0x03,
  };
  ASSERT_TRUE(encodes_as(lift(p1), w1m));
  EXPECT_TRUE(encodes_as(ref_mul(scalar_from_bytes(ebuf), lift(p1)), w2m));
}

TEST(EcGfp5, GeneratorMultiplesMatchReferenceScript) {
  struct Case {
    Scalar k;
    Fp5 w;
  } cases[] = {
      {{{2, 0, 0, 0, 0}},
       F(0x7f191312fe874c38ull, 0x8f54439d7e451b4eull, 0xd8c1e50ec06700c0ull, 0xe53b10ab085e8972ull,
         0x8cbcd5b9d4d33643ull)},
      {{{3, 0, 0, 0, 0}},
       F(0x53fe3871858cc981ull, 0xc7583070ef9a1120ull, 0x5e29193e1e05f2c7ull, 0x2b23e99ccbc7a9dbull,
         0xb465736327d72a4cull)},
      {{{16, 0, 0, 0, 0}},
       F(0xd51f3aa6d06c3f56ull, 0x8b408d975efb30ecull, 0x49ed98c161f97e17ull, 0x57b9c84922ed5dcbull,
         0x0077533b000b714eull)},
      {{{5, 1, 0, 0, 0}},
       F(0xeb4eda47781417eeull, 0xe6000a04391d7992ull, 0x00ddf51f6686205full, 0x2b4d7699656c7c65ull,
         0x34d887528d4cb23dull)},
      {{{0x1122334455667788ull, 0x8796a5b4c3d2e1f0ull, 0x0f1e2d3c4b5a6978ull, 0xfedcba9876543210ull,
         0x0123456789abcdefull}},
       F(0xf0648a5732cf1c6dull, 0x7bffe8643d247cb3ull, 0x04748aff138e8a67ull, 0xace75878c7d5f177ull,
         0xab04095d23761027ull)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k.limb[0]);
    EXPECT_TRUE(encodes_as(ec_mul_generator(c.k), c.w));
    EXPECT_TRUE(encodes_as(ref_mul(c.k, kEcGenerator), c.w));
  }
}

TEST(EcGfp5, TableEntriesAreMultiplesOfG) {
  const GeneratorTable& t = generator_table();
  EXPECT_EQ(&t, &generator_table());
  EXPECT_TRUE(fp5_equal(t[0][1].x, kEcGenerator.X));
  EXPECT_TRUE(fp5_equal(fp5_mul(t[0][1].u, F(4, 0, 0, 0, 0)), kFp5One));
  for (int i = 0; i < kGeneratorRows; ++i) {
    EXPECT_TRUE(fp5_equal(t[i][0].x, kFp5Zero) && fp5_equal(t[i][0].u, kFp5Zero)) << i;
    for (int j = 1; j < kGeneratorCols; ++j) ASSERT_TRUE(on_curve(lift(t[i][j]))) << i << "," << j;
  }
  // [i][j] = j 16^i G, spot-checked against the double-and-add.
  for (const auto& [i, j] :
       {std::pair{0, 15}, std::pair{1, 1}, std::pair{7, 9}, std::pair{79, 15}}) {
    Scalar k{};
    k.limb[(4 * i) / 64] = uint64_t(j) << ((4 * i) % 64);
    EXPECT_TRUE(encodes_as(lift(t[i][j]), ec_encode(ref_mul(k, kEcGenerator)))) << i << "," << j;
  }
}

TEST(EcGfp5, CombMatchesDoubleAndAdd) {
  const uint64_t seed = 0xec6f'0005;
  std::mt19937_64 rng(seed);
  std::vector<Scalar> ks = {
      Scalar{}, Scalar{{1, 0, 0, 0, 0}},
      Scalar{{~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, kScalarN.limb[4] >> 1}}};
  while (ks.size() < 200) {
    Scalar k{{rng(), rng(), rng(), rng(), rng() >> 1}};
    ks.push_back(scalar_reduce(k));
  }
  for (std::size_t i = 0; i < ks.size(); ++i) {
    const EcPoint a = ec_mul_generator(ks[i]);
    ASSERT_TRUE(on_curve(a)) << "seed " << seed << " case " << i;
    ASSERT_TRUE(fp5_equal(ec_encode(a), ec_encode(ref_mul(ks[i], kEcGenerator))))
        << "seed " << seed << " case " << i;
  }
}

TEST(EcGfp5, MultiplicationDoesNotAllocate) {
  (void)generator_table();
  const Scalar k{{0x0123'4567'89ab'cdefull, 42, 0, 7, 1}};
  const uint64_t before = quovix::test::allocations();
  const EcPoint p = ec_mul_generator(k);
  const Fp5 w = ec_encode(p);
  EXPECT_EQ(quovix::test::allocations(), before);
  EXPECT_TRUE(fp5_equal(w, ec_encode(ref_mul(k, kEcGenerator))));
}

}  // namespace
