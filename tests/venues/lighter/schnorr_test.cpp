// Schnorr signatures, nonces and the pool. The three (key, message, k) -> (s, e) vectors are
// the venue signer library's (github.com/elliottech/poseidon_crypto,
// signature/schnorr/schnorr_test.go, TestComparativeSchnorrSignAndVerify), reproduced by
// tests/venues/lighter/vectors/schnorr_reference.py; every other signature here is checked
// by the affine reference verifier in tests/support/lighter_reference.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quovix/venues/lighter/lighter_signer.hpp"
#include "scripted_random.hpp"
#include "support/alloc_count.hpp"
#include "support/lighter_reference.hpp"
#include "venues/lighter/ecgfp5.hpp"

namespace {

using namespace quovix::venues::lighter;
using namespace quovix::test::lighter;

// Turns a scalar into the key text the signer's constructor takes: the bytes of scalar_to_bytes in
// order, two lowercase digits each, high nibble first. Limb 0 of the first published key is
// 0xa9cb765a1adf8049 and its bytes come lowest first, so the text starts with 4980df1a5a76cba9.
std::string key_text(const Scalar& k) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : scalar_to_bytes(k)) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Poseidon2Digest digest(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e) {
  return Poseidon2Digest{{a, b, c, d, e}};
}

// One vector: key sk, digest m and nonce k must give exactly s and e. The table below fills it by
// position, so the order of the fields matters.
struct Published {
  Scalar sk;
  Poseidon2Digest m;
  Scalar k, s, e;
};

// Other tests borrow keys, digests and nonces from here by index, so a changed or reordered row
// reaches beyond the vector test.
const Published kPublished[] = {
    {{{12235002942052073545ull, 1175977464658719998ull, 8536934969147463310ull,
       6524687619313720391ull, 2922072024880609112ull}},
     digest(8398652514106806347ull, 11069112711939986896ull, 9732488227085561369ull,
            18076754337204438535ull, 17155407358725346236ull),
     {{5245666847777449560ull, 15178169970799106939ull, 4403065012435293749ull,
       15306540389399388999ull, 8935555081913173844ull}},
     {{6950590877883398434ull, 17178336263794770543ull, 11012823478139181320ull,
       16445091359523510936ull, 5882925226143600273ull}},
     {{4544744459434870309ull, 4180764085957612004ull, 3024669018778978615ull,
       15433417688859446606ull, 6775027260348937828ull}}},
    {{{14609471659974493146ull, 15558617123161593410ull, 853367204868339037ull,
       17594253198278631904ull, 368396584122947478ull}},
     digest(14569490467507212064ull, 2707063505563578676ull, 7506743487465742335ull,
            12569771346154554175ull, 4305083698940175790ull),
     {{1980123857560067020ull, 10696795398834097509ull, 3211831869376171671ull,
       6194822139276031840ull, 3482023782412490864ull}},
     {{15189311883262425203ull, 16924634885527914505ull, 11098200095411565797ull,
       11441434601417451505ull, 2245797172600273048ull}},
     {{4905460437060282008ull, 9275377852059362729ull, 10383772785796962929ull,
       6858067464918579610ull, 7078247668913970626ull}}},
    {{{846395111423676945ull, 1354180063821346280ull, 5751371120309175011ull,
       4898038106472090654ull, 1076345918732914302ull}},
     digest(17529153479246803593ull, 1743712677205511695ull, 4834285972617397460ull,
            5486672566342530358ull, 7254989001695704129ull),
     {{10299597990997564957ull, 8547298489021408803ull, 12250978550108858722ull,
       5282281975236198197ull, 5328603554431393061ull}},
     {{1747989245728027396ull, 18083435619737379521ull, 18276259610811995786ull,
       15101757397705334408ull, 5007814817019340642ull}},
     {{4911725746357568132ull, 12205663641120664338ull, 16433506899074513700ull,
       14763562571101437023ull, 2547950465160283358ull}}},
};

// Signs each vector once with the nonce drawn inside schnorr_sign and once with the same nonce
// taken from the pool; both ways must give the same s and e.
TEST(Schnorr, PublishedSignaturesInlineAndPooled) {
  for (std::size_t i = 0; i < std::size(kPublished); ++i) {
    SCOPED_TRACE(i);
    const Published& v = kPublished[i];
    for (const bool pooled : {false, true}) {
      SCOPED_TRACE(pooled ? "pooled" : "inline");
      // The source keeps a pointer to rnd, so rnd is declared before the signer and outlives it.
      ScriptedRandom rnd;
      rnd.draws = {limb_bytes(v.k)};
      LighterSigner signer(key_text(v.sk), rnd.source());
      ASSERT_TRUE(signer.has_key());
      // The refill uses up the only scripted draw. A signer that ignored its pool would then find
      // the source failing and could not sign.
      if (pooled) {
        ASSERT_EQ(signer.refill_nonce_pool(1), 1u);
      }
      LighterSignature sig;
      ASSERT_TRUE(signer.schnorr_sign(v.m, sig));
      EXPECT_EQ(sig.s, v.s);
      EXPECT_EQ(sig.e, v.e);
      // Zero on both paths: a pooled entry leaves the pool when it signs, and an inline draw is
      // not put into it.
      EXPECT_EQ(signer.nonce_pool_size(), 0u);
      EXPECT_TRUE(ref_verify(signer.public_key_text(), v.m, sig));
    }
  }
}

// Limb i, byte b of s lands at 8 * i + b and that of e 40 bytes later: for i = 1 and b = 2 these
// are bytes 10 and 50 of the 80.
TEST(Schnorr, SignatureBytesAreSThenELittleEndian) {
  const Published& v = kPublished[0];
  const LighterSignature sig{v.s, v.e};
  const auto bytes = sig.to_bytes();
  for (int i = 0; i < 5; ++i)
    for (int b = 0; b < 8; ++b) {
      EXPECT_EQ(bytes[8 * i + b], uint8_t(v.s.limb[i] >> (8 * b)));
      EXPECT_EQ(bytes[40 + 8 * i + b], uint8_t(v.e.limb[i] >> (8 * b)));
    }
}

// The other tests lean on ref_verify returning true, which proves something only if it also
// returns false when the digest, s or the key is changed.
TEST(Schnorr, ReferenceVerifierRejectsWhatIsNotASignature) {
  const Published& v = kPublished[0];
  const std::string pk = LighterSigner(key_text(v.sk)).public_key_text();
  const LighterSignature good{v.s, v.e};
  ASSERT_TRUE(ref_verify(pk, v.m, good));
  Poseidon2Digest other = v.m;
  // The last word is even, so the flip adds one and the word stays below the field's modulus: a
  // different digest, not a malformed one.
  other.d[4] ^= 1;
  EXPECT_FALSE(ref_verify(pk, other, good));
  LighterSignature bad = good;
  bad.s.limb[0] ^= 1;
  EXPECT_FALSE(ref_verify(pk, v.m, bad));
  const std::string other_pk = LighterSigner(key_text(kPublished[1].sk)).public_key_text();
  EXPECT_FALSE(ref_verify(other_pk, v.m, good));
  // A key text two characters short must be refused as well.
  EXPECT_FALSE(ref_verify(pk.substr(2), v.m, good));
  // s + n (below 2^320) is the same residue but no longer a scalar.
  LighterSignature wide = good;
  // Each limb sum is formed in 128 bits, so its high half is the carry into the next limb. The
  // last carry is zero because the whole sum stays below 2^320.
  unsigned __int128 carry = 0;
  for (int i = 0; i < 5; ++i) {
    const unsigned __int128 t = (unsigned __int128)wide.s.limb[i] + kScalarN.limb[i] + carry;
    wide.s.limb[i] = static_cast<uint64_t>(t);
    carry = t >> 64;
  }
  EXPECT_FALSE(ref_verify(pk, v.m, wide));
}

// Each row scripts the bytes a source hands out and states whether random_scalar takes a value
// from them, and which one.
TEST(Schnorr, RandomScalarRules) {
  const Scalar k = kPublished[0].k;
  Scalar top_set = k;
  // Bit 63 of limb 4 is the highest of the 320 bits drawn. The row expects plain k back, so the
  // bit has to be cleared before the comparison with n; otherwise the draw would be rejected and
  // the script would run out.
  top_set.limb[4] |= uint64_t{1} << 63;
  Scalar n_top_set = kScalarN;
  // With the top bit cleared this is exactly n, which is out of range, so the rejection has to
  // look at the cleared value.
  n_top_set.limb[4] |= uint64_t{1} << 63;
  Scalar n_minus_1 = kScalarN;
  // The largest value that may be taken. n is odd, so the subtraction does not borrow from limb 1.
  n_minus_1.limb[0] -= 1;
  // The largest size_t, a byte budget that these short scripts cannot use up.
  constexpr std::size_t kAll = ~std::size_t{0};
  struct Case {
    const char* name;
    std::vector<Scalar> draws;
    // Most bytes per read. With 7, a 40-byte draw arrives as five reads of 7 and one of 5, which
    // must be joined into one scalar.
    std::size_t chunk;
    ssize_t after;
    // Bytes handed out before the source starts to fail. With chunk and budget both 20, the first
    // read gives half a scalar and the second returns `after`. With 40, a whole rejected n goes
    // out and the redraw fails.
    std::size_t budget;
    bool ok;
    Scalar expect;
  } cases[] = {
      {"first draw", {k}, 40, -1, kAll, true, k},
      {"top bit cleared", {top_set}, 40, -1, kAll, true, k},
      {"short reads continue", {k}, 7, -1, kAll, true, k},
      {"one byte at a time", {k}, 1, -1, kAll, true, k},
      {"zero is drawn again", {Scalar{}, k}, 40, -1, kAll, true, k},
      {"n is drawn again", {kScalarN, k}, 40, -1, kAll, true, k},
      {"n with the top bit is drawn again", {n_top_set, k}, 40, -1, kAll, true, k},
      {"n - 1 is taken", {n_minus_1}, 40, -1, kAll, true, n_minus_1},
      {"one is taken", {Scalar{{1, 0, 0, 0, 0}}}, 40, -1, kAll, true, Scalar{{1, 0, 0, 0, 0}}},
      {"source fails", {}, 40, -1, kAll, false, {}},
      {"source returns zero", {}, 40, 0, kAll, false, {}},
      {"fails in the middle of a draw", {k}, 20, -1, 20, false, {}},
      {"returns zero in the middle of a draw", {k}, 20, 0, 20, false, {}},
      {"fails after a rejected draw", {kScalarN, k}, 40, -1, 40, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom rnd;
    for (const Scalar& d : c.draws) rnd.draws.push_back(limb_bytes(d));
    rnd.chunk = c.chunk;
    rnd.after = c.after;
    rnd.budget = c.budget;
    Scalar out{};
    EXPECT_EQ(random_scalar(rnd.source(), out), c.ok);
    // Failing rows have no expected value: the test makes no claim about what out holds after a
    // failure.
    if (c.ok) {
      EXPECT_EQ(out, c.expect);
    }
  }
}

TEST(Schnorr, RandomScalarGivesUpAfterSixtyFourRejectedDraws) {
  ScriptedRandom rnd;
  rnd.draws.assign(64, limb_bytes(Scalar{}));
  // A positive value makes the source repeat its last block, so the count of 64 below comes from
  // random_scalar's own limit and not from the script ending. One draw is one call here, as a
  // chunk is 40 bytes.
  rnd.after = 40;  // would hand out zeros for ever
  Scalar out{};
  EXPECT_FALSE(random_scalar(rnd.source(), out));
  EXPECT_EQ(rnd.calls.load(), 64u);

  // The limit counts attempts: after 63 rejected draws the 64th may still succeed.
  ScriptedRandom last;
  last.draws.assign(63, limb_bytes(kScalarN));
  last.draws.push_back(limb_bytes(kPublished[1].k));
  EXPECT_TRUE(random_scalar(last.source(), out));
  EXPECT_EQ(out, kPublished[1].k);
}

TEST(Schnorr, SystemSourceDrawsScalarsBelowN) {
  std::set<std::array<uint64_t, 5>> seen;
  for (int i = 0; i < 32; ++i) {
    Scalar k{};
    ASSERT_TRUE(random_scalar(RandomSource{}, k));
    // Reduction leaves a scalar unchanged only when it is already below n.
    EXPECT_EQ(scalar_reduce(k), k);
    EXPECT_EQ(scalar_is_zero_mask(k), 0u);
    seen.insert(k.limb);
  }
  // A repeat among 32 draws from a range of about 2^319 values is too unlikely to happen by
  // chance.
  EXPECT_EQ(seen.size(), 32u);
}

// The pool works as a stack: the last nonce drawn signs first, and an empty pool falls back to
// drawing inline. Each signature's nonce is recovered with the key to see which draw made it.
TEST(Schnorr, FullPoolSignsNewestFirstThenInline) {
  CountingRandom rnd;
  const Scalar sk = kPublished[0].sk;
  LighterSigner signer(key_text(sk), rnd.source());
  ASSERT_EQ(signer.refill_nonce_pool(256), 256u);
  ASSERT_EQ(rnd.draws.load(), 256u);
  const std::string pk = signer.public_key_text();
  for (uint64_t j = 0; j < 300; ++j) {
    SCOPED_TRACE(j);
    const Poseidon2Digest m = digest(j, 2 * j + 1, 7, 0, kGoldilocksP - 1);
    LighterSignature sig;
    ASSERT_TRUE(signer.schnorr_sign(m, sig));
    // Draws 0 to 255 fill the pool, so message 0 uses draw 255 and message 255 uses draw 0. From
    // message 256 on the pool is empty, and draw j is made inline for message j.
    const uint64_t draw = j < 256 ? 255 - j : j;
    EXPECT_EQ(ref_recover_nonce(sig, sk), CountingRandom::nonce(draw));
    EXPECT_EQ(signer.nonce_pool_size(), j < 256 ? 255 - j : 0);
    ASSERT_TRUE(ref_verify(pk, m, sig));
  }
  // 256 pooled draws and 44 inline ones: no draw is wasted and none signs twice.
  EXPECT_EQ(rnd.draws.load(), 300u);
}

TEST(Schnorr, RefillReservesGrowsAndStopsOnAFailingSource) {
  ScriptedRandom rnd;
  for (uint64_t i = 0; i < 3; ++i) rnd.draws.push_back(limb_bytes(CountingRandom::nonce(i)));
  LighterSigner signer(key_text(kPublished[0].sk), rnd.source());
  // The argument is the size to reach and the result is the size held. Three draws succeed, the
  // fourth fails, and the three already drawn are kept.
  EXPECT_EQ(signer.refill_nonce_pool(10), 3u);
  EXPECT_EQ(signer.refill_nonce_pool(2), 3u);  // already holds more: nothing drawn
  // Three good reads and the failed one; the second refill added none.
  EXPECT_EQ(rnd.calls.load(), 4u);

  CountingRandom counting;
  LighterSigner grows(key_text(kPublished[0].sk), counting.source());
  EXPECT_EQ(grows.refill_nonce_pool(16), 16u);
  EXPECT_EQ(grows.refill_nonce_pool(32), 32u);
  // Draws 0 to 15, 16 to 31 and 32 to 255 fill the pool in three steps, so the newest entry is
  // draw 255.
  EXPECT_EQ(grows.refill_nonce_pool(256), 256u);
  // Growing kept the entries in order: the newest signs first.
  LighterSignature sig;
  ASSERT_TRUE(grows.schnorr_sign(digest(1, 2, 3, 4, 5), sig));
  EXPECT_EQ(ref_recover_nonce(sig, kPublished[0].sk), CountingRandom::nonce(255));
}

TEST(Schnorr, FailuresSignNothing) {
  const Poseidon2Digest m = kPublished[0].m;
  LighterSignature sig{};
  {
    // Text that is not a key leaves the signer without one, and both ways of signing must then
    // return false.
    LighterSigner none("not a key");
    EXPECT_FALSE(none.schnorr_sign(m, sig));
    EXPECT_FALSE(none.schnorr_sign_fresh(m, sig));
  }
  {
    ScriptedRandom failing;  // empty script: every call fails
    LighterSigner signer(key_text(kPublished[0].sk), failing.source());
    EXPECT_EQ(signer.refill_nonce_pool(4), 0u);
    // The pool is still empty, so this falls through to an inline draw, which fails too.
    EXPECT_FALSE(signer.schnorr_sign(m, sig));
    EXPECT_FALSE(signer.schnorr_sign_fresh(m, sig));
  }
  {
    // A pooled entry signs even when the source has failed since; then signing fails.
    ScriptedRandom once;
    once.draws = {limb_bytes(kPublished[0].k)};
    LighterSigner signer(key_text(kPublished[0].sk), once.source());
    ASSERT_EQ(signer.refill_nonce_pool(1), 1u);
    ASSERT_TRUE(signer.schnorr_sign(m, sig));
    EXPECT_EQ(sig.s, kPublished[0].s);
    // The used nonce must not come back, even for the same message: in Schnorr signatures one
    // nonce under two different challenges reveals the key.
    EXPECT_FALSE(signer.schnorr_sign(m, sig));
  }
}

TEST(Schnorr, FreshPathLeavesThePoolAlone) {
  CountingRandom rnd;
  const Scalar sk = kPublished[2].sk;
  LighterSigner signer(key_text(sk), rnd.source());
  // Draws 0 to 3 go to the pool, so the fresh signature takes draw 4 and the next pooled one takes
  // draw 3.
  ASSERT_EQ(signer.refill_nonce_pool(4), 4u);
  const Poseidon2Digest m = kPublished[2].m;
  LighterSignature sig;
  ASSERT_TRUE(signer.schnorr_sign_fresh(m, sig));
  EXPECT_EQ(signer.nonce_pool_size(), 4u);
  EXPECT_EQ(ref_recover_nonce(sig, sk), CountingRandom::nonce(4));
  EXPECT_TRUE(ref_verify(signer.public_key_text(), m, sig));
  // The pool still signs with its own newest entry, never the fresh one.
  ASSERT_TRUE(signer.schnorr_sign(m, sig));
  EXPECT_EQ(ref_recover_nonce(sig, sk), CountingRandom::nonce(3));
}

TEST(Schnorr, ChallengeIsReducedModuloN) {
  // Whatever the digest, e is below n and is the reduced challenge: the reference
  // recomputes the challenge from R and compares it after its own reduction.
  CountingRandom rnd;
  LighterSigner signer(key_text(kPublished[1].sk), rnd.source());
  for (uint64_t i = 0; i < 20; ++i) {
    // Words at the top of the field, p - 1 being the largest; i lowers only the first, which keeps
    // the 20 digests distinct.
    const Poseidon2Digest m = digest(kGoldilocksP - 1 - i, kGoldilocksP - 1, kGoldilocksP - 1,
                                     kGoldilocksP - 1, kGoldilocksP - 1);
    LighterSignature sig;
    ASSERT_TRUE(signer.schnorr_sign(m, sig));
    EXPECT_EQ(scalar_reduce(sig.e), sig.e);
    EXPECT_EQ(scalar_reduce(sig.s), sig.s);
    EXPECT_TRUE(ref_verify(signer.public_key_text(), m, sig));
  }
}

TEST(Schnorr, CombMatchesTheAffineReference) {
  // A fixed seed, printed with the index on failure, so a failing scalar can be produced again.
  const uint64_t seed = 0x5c40'0200;
  std::mt19937_64 rng(seed);
  // The edges come first: 0 gives the neutral element, 1 the generator, 2 a doubling, and n - 1
  // the generator's negative.
  std::vector<Scalar> ks = {Scalar{}, Scalar{{1, 0, 0, 0, 0}}, Scalar{{2, 0, 0, 0, 0}}};
  Scalar n_minus_1 = kScalarN;
  n_minus_1.limb[0] -= 1;
  ks.push_back(n_minus_1);
  // Adds 196 random scalars to the four edges. The shift keeps the raw value below 2^319 before it
  // is reduced, and limbs in braces are drawn left to right, so a seed gives the same list each
  // time.
  while (ks.size() < 200)
    ks.push_back(scalar_reduce(Scalar{{rng(), rng(), rng(), rng(), rng() >> 1}}));
  // The reference returns an encoded point, so the library's result is encoded before the two are
  // compared.
  for (std::size_t i = 0; i < ks.size(); ++i)
    ASSERT_TRUE(fp5_equal(ec_encode(ec_mul_generator(ks[i])), ref_mul_generator(ks[i])))
        << "seed " << seed << " case " << i;
}

TEST(Schnorr, ReferenceDecodeInvertsEncode) {
  CountingRandom rnd;
  for (uint64_t i = 0; i < 8; ++i) {
    const Fp5 w = ref_mul_generator(CountingRandom::nonce(i));
    RefPoint p;
    ASSERT_TRUE(ref_decode(w, p));
    EXPECT_TRUE(fp5_equal(ref_encode(p), w));
  }
  // Zero encodes the neutral element, so it must decode and encode back to zero instead of being
  // refused.
  RefPoint p;
  ASSERT_TRUE(ref_decode(kFp5Zero, p));
  EXPECT_TRUE(fp5_equal(ref_encode(p), kFp5Zero));
  // The encoding of G is 4.
  EXPECT_TRUE(fp5_equal(ref_mul_generator(Scalar{{1, 0, 0, 0, 0}}),
                        Fp5{{Fp{4}, Fp{0}, Fp{0}, Fp{0}, Fp{0}}}));
}

TEST(Schnorr, PooledSigningDoesNotAllocate) {
  CountingRandom rnd;
  LighterSigner signer(key_text(kPublished[0].sk), rnd.source());
  ASSERT_EQ(signer.refill_nonce_pool(8), 8u);
  LighterSignature sig;
  // Read after the key, the pool and the signature exist, so only signing is measured.
  const uint64_t before = quovix::test::allocations();
  // Eight signatures empty the pool, which sends the next schnorr_sign down the inline path.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(signer.schnorr_sign(kPublished[0].m, sig));
  // The inline path too, once the table exists.
  ASSERT_TRUE(signer.schnorr_sign(kPublished[0].m, sig));
  ASSERT_TRUE(signer.schnorr_sign_fresh(kPublished[0].m, sig));
  EXPECT_EQ(quovix::test::allocations(), before);
}

TEST(SchnorrDeathTest, PoolBelongsToTheThreadThatFirstUsedIt) {
  // In this style the child process runs the test binary anew instead of going on from a fork,
  // which suits a statement that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CountingRandom rnd;
        LighterSigner signer(key_text(kPublished[0].sk), rnd.source());
        signer.refill_nonce_pool(2);
        std::thread other([&] {
          // The refill above made the calling thread the pool's owner, so signing from this second
          // thread must end the process with the assertion's message.
          LighterSignature sig;
          signer.schnorr_sign(kPublished[0].m, sig);
        });
        other.join();
      },
      "QUOVIX_ASSERT failed");
}

}  // namespace
