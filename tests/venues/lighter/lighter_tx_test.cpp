// Transaction digests, the attribute hash, the tx_info tail and the auth token. Every digest,
// signature and token below was computed by tests/venues/lighter/vectors/schnorr_reference.py
// (plain-integer Poseidon2 and affine ECgFp5, nothing shared with the library); signatures
// use the venue signer library's first published key and nonce (schnorr_test.cpp), handed
// to the signer by a scripted random source.

#include "venues/lighter/lighter_tx.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "scripted_random.hpp"
#include "support/alloc_count.hpp"
#include "support/lighter_reference.hpp"

namespace {

using namespace quovix::venues::lighter;
using namespace quovix::test::lighter;
using quovix::JsonWriter;

const std::string kKey =
    "4980df1a5a76cba9fef4d80446e951108e16a5b21f497976475c950bd2588c5a58771d5b06498d28";
const Scalar kNonce{{5245666847777449560ull, 15178169970799106939ull, 4403065012435293749ull,
                     15306540389399388999ull, 8935555081913173844ull}};

Poseidon2Digest D(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e) {
  return Poseidon2Digest{{a, b, c, d, e}};
}

TxHeader header(int64_t account, uint8_t key, int64_t nonce, bool skip_nonce) {
  TxHeader h;
  h.account_index = account;
  h.api_key_index = key;
  h.expired_at = 1'700'000'599'000;
  h.nonce = nonce;
  if (skip_nonce) {
    h.attribute_count = 1;
    h.attributes[0] = TxAttribute{kAttrSkipNonce, 1};
  }
  return h;
}

// One signature with the scripted nonce.
struct FixedNonceSigner {
  ScriptedRandom rnd;
  LighterSigner signer;
  FixedNonceSigner() : rnd(), signer(kKey, source()) {}
  RandomSource source() {
    rnd.draws = {limb_bytes(kNonce)};
    return rnd.source();
  }
};

std::string sig_base64(const LighterSignature& sig) {
  char buf[256];
  JsonWriter w(buf, sizeof buf);
  w.begin_object();
  write_tx_tail(w, TxHeader{}, sig);
  const std::string text(w.view());
  const auto at = text.find("\"Sig\":\"") + 7;
  return text.substr(at, text.find('"', at) - at);
}

const CancelOrderTx kCancel{1, 42};
const Poseidon2Digest kCancelD =
    D(0xcfad273c381d56d1ull, 0x14d6a21a4f6d23cfull, 0xc0081ba8bff114c6ull, 0x2e20b1e5fef1795dull,
      0xe8f7fbd29c1b239dull);

TEST(LighterTx, CancelDigestAndItsSignatures) {
  const TxHeader plain = header(5, 3, 7, false);
  const Poseidon2Digest d = tx_digest(kChainIdMainnet, plain, kCancel);
  EXPECT_EQ(d, kCancelD);
  // Without attributes the digest itself is signed.
  EXPECT_EQ(tx_message(d, plain), d);
  {
    FixedNonceSigner f;
    LighterSignature sig;
    ASSERT_TRUE(f.signer.schnorr_sign(tx_message(d, plain), sig));
    EXPECT_EQ(sig_base64(sig),
              "UJGZew6MCv7xinHOyBvD/5fgMPYTLv8h2zcJ7EI8i029cWZU4aYmR51+zkLIBxthacecktHlepYHBoQFxh/"
              "EsClJIYFlWyarYsntvD9u8Do=");
  }
  // skip_nonce: the attributes do not enter D, only the signed message.
  const TxHeader skip = header(5, 3, 7, true);
  EXPECT_EQ(tx_digest(kChainIdMainnet, skip, kCancel), kCancelD);
  const Poseidon2Digest m = tx_message(d, skip);
  EXPECT_EQ(m, D(0x60c2fbb88ceb25ccull, 0xbf8fff0b2f796a2full, 0xaf755bd27ee4bf68ull,
                 0x654c8766ee6379b7ull, 0x4e11b7e46f216a1eull));
  const std::array<uint64_t, 8> attr_words = {4, 1, 0, 0, 0, 0, 0, 0};
  const Poseidon2Digest a = poseidon2_hash(attr_words);
  const std::array<uint64_t, 10> joined = {d.d[0], d.d[1], d.d[2], d.d[3], d.d[4],
                                           a.d[0], a.d[1], a.d[2], a.d[3], a.d[4]};
  EXPECT_EQ(m, poseidon2_hash(joined));
  FixedNonceSigner f;
  LighterSignature sig;
  ASSERT_TRUE(f.signer.schnorr_sign(m, sig));
  EXPECT_EQ(sig_base64(sig),
            "NDa1JfOnMj1gZCZ1kaizR1FJHIg0nVvldttHlyUHMiWmbaA6G6OVOZOSGlc7gDleAmdB+jZqSAyBn+"
            "ukikMr/mhP21GC28y8wsVI3uTxjic=");
  EXPECT_TRUE(ref_verify(f.signer.public_key_text(), m, sig));
}

TEST(LighterTx, CreateOrderSignature) {
  const TxHeader h = header(5, 4, 7, true);
  CreateOrderTx t;
  t.market_index = 0;
  t.client_order_index = 42;
  t.base_amount = 1000;
  t.price = 10000;
  t.time_in_force = 2;
  t.order_expiry = 1'702'419'200'000;
  FixedNonceSigner f;
  LighterSignature sig;
  const Poseidon2Digest m = tx_message(tx_digest(kChainIdMainnet, h, t), h);
  ASSERT_TRUE(f.signer.schnorr_sign(m, sig));
  EXPECT_EQ(
      sig_base64(sig),
      "NX7Gxjmk8K28S/djtcRlWY0PAY25Z2IeoNzA3Dc5TXE1CQk91TdJFeXLHn4xlUwHxOwn7GASBEdTmMJglfLWzIeg"
      "I9ZZCpaa3xZltjQciD8=");
}

TEST(LighterTx, DigestsOfEveryTypeInTheVenuesWordOrder) {
  CreateOrderTx create;
  create.market_index = 0;
  create.client_order_index = -3;  // two's complement, then taken modulo p
  create.base_amount = 1000;
  create.price = 0xffff'ffff;  // zero-extended from 32 bits
  create.is_ask = 1;
  create.time_in_force = 2;
  create.trigger_price = 0xffff'fff0;
  create.order_expiry = -1;
  CancelAllOrdersTx all{2, 1'700'000'300'000};
  ModifyOrderTx modify{1, 42, 2000, 10100, 0};
  struct Case {
    const char* name;
    Poseidon2Digest got, want;
  } cases[] = {
      {"create, negative client index and expiry", tx_digest(304, header(5, 4, 7, false), create),
       D(0x2c5994ed0728229eull, 0xbc54ba97f433d7feull, 0x33e53e6b72175e9full, 0x863a61dfa973d919ull,
         0x5688d34be3e2d5b5ull)},
      {"cancel all", tx_digest(304, header(5, 3, 8, false), all),
       D(0xa66205c62db3c308ull, 0x4e096d1994d7a738ull, 0x7a77ba39f526c7adull, 0xac0c7a06d03dcc37ull,
         0xd0ffbe9e036b86dfull)},
      {"modify", tx_digest(304, header(5, 3, 9, false), modify),
       D(0x6579951b95b2039full, 0xe2dbd0eb80c21f45ull, 0xaf2c3c95ee217029ull, 0xe1e702d4f0a28accull,
         0x21bd952c21e5c117ull)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // The chain id is hashed: testnet and mainnet digests differ.
  EXPECT_NE(tx_digest(kChainIdTestnet, header(5, 3, 7, false), kCancel), kCancelD);
}

TEST(LighterTx, AttributesAreSortedByKeyStably) {
  const Poseidon2Digest want =
      D(0x3b9e8e50b17c750full, 0x0af23168852f3ac9ull, 0x8ddfe4b937ffa271ull, 0xc2eb742f04f4abc6ull,
        0x4d9f829f0555627aull);
  const TxAttribute seven_then_two[] = {{7, -9}, {2, 5}};
  const TxAttribute two_then_seven[] = {{2, 5}, {7, -9}};
  EXPECT_EQ(hash_with_attributes(kCancelD, seven_then_two), want);
  EXPECT_EQ(hash_with_attributes(kCancelD, two_then_seven), want);

  auto direct = [](const Poseidon2Digest& d, std::array<uint64_t, 8> words) {
    const Poseidon2Digest a = poseidon2_hash(words);
    const std::array<uint64_t, 10> joined = {d.d[0], d.d[1], d.d[2], d.d[3], d.d[4],
                                             a.d[0], a.d[1], a.d[2], a.d[3], a.d[4]};
    return poseidon2_hash(joined);
  };
  // Equal keys keep their order.
  const TxAttribute equal_keys[] = {{3, 1}, {1, 9}, {3, 2}};
  EXPECT_EQ(hash_with_attributes(kCancelD, equal_keys), direct(kCancelD, {1, 9, 3, 1, 3, 2, 0, 0}));
  // A key-0 attribute counts value 0: the same as none in its slot.
  const TxAttribute zero_key[] = {{0, 55}};
  EXPECT_EQ(hash_with_attributes(kCancelD, zero_key), direct(kCancelD, {0, 0, 0, 0, 0, 0, 0, 0}));
  const TxAttribute four[] = {{9, 1}, {8, 2}, {7, 3}, {6, -4}};
  EXPECT_EQ(hash_with_attributes(kCancelD, four),
            direct(kCancelD, {6, static_cast<uint64_t>(-4), 7, 3, 8, 2, 9, 1}));
}

std::string tail(const TxHeader& h, const LighterSignature& sig, std::size_t capacity = 512) {
  std::string buf(capacity, '\0');
  JsonWriter w(buf.data(), buf.size());
  w.begin_object().key("MarketIndex").int_value(1).key("Index").int_value(42);
  write_tx_tail(w, h, sig);
  if (!w.ok()) return "<short>";
  return std::string(w.view());
}

TEST(LighterTx, TailOfTxInfo) {
  FixedNonceSigner f;
  LighterSignature sig;
  ASSERT_TRUE(f.signer.schnorr_sign(kCancelD, sig));
  const std::string b64 = sig_base64(sig);
  ASSERT_EQ(b64.size(), 108u);
  EXPECT_EQ(b64.back(), '=');

  EXPECT_EQ(tail(header(5, 3, 7, false), sig),
            "{\"MarketIndex\":1,\"Index\":42,\"ExpiredAt\":1700000599000,\"Nonce\":7,\"Sig\":\"" +
                b64 + "\",\"L2TxAttributes\":null}");
  EXPECT_EQ(tail(header(5, 3, 7, true), sig),
            "{\"MarketIndex\":1,\"Index\":42,\"ExpiredAt\":1700000599000,\"Nonce\":7,\"Sig\":\"" +
                b64 + "\",\"L2TxAttributes\":{\"4\":1}}");
  TxHeader two = header(5, 3, 7, false);
  two.attribute_count = 2;
  two.attributes[0] = {7, -9};
  two.attributes[1] = {2, 5};
  EXPECT_EQ(tail(two, sig),
            "{\"MarketIndex\":1,\"Index\":42,\"ExpiredAt\":1700000599000,\"Nonce\":7,\"Sig\":\"" +
                b64 + "\",\"L2TxAttributes\":{\"2\":5,\"7\":-9}}");
}

TEST(LighterTx, ShortBufferFailsWithoutWritingPastIt) {
  const LighterSignature sig{};
  const std::string full = tail(header(5, 3, 7, true), sig);
  for (const std::size_t cap : {std::size_t{30}, std::size_t{90}, full.size() - 1}) {
    SCOPED_TRACE(cap);
    std::string buf(cap + 8, '#');
    JsonWriter w(buf.data(), cap);
    w.begin_object().key("MarketIndex").int_value(1).key("Index").int_value(42);
    write_tx_tail(w, header(5, 3, 7, true), sig);
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(buf.substr(cap), std::string(8, '#'));
  }
  EXPECT_NE(tail(header(5, 3, 7, true), sig, full.size()), "<short>");
}

TEST(LighterTx, AuthToken) {
  FixedNonceSigner f;
  const std::string token = make_auth_token(f.signer, 1'700'000'000, 5, 3);
  EXPECT_EQ(
      token,
      "1700000000:5:3:be71c3b74028ae5520c71f2ac629f804fc8da16ddb1cf6e58737bfba65f74200b53dfd06"
      "91a0f7548088af5b1e42d60a24f36f3309b6476cc01d7ff3d77f0b23a8a6fb6f4e8534a971636c4570d49e"
      "24");
  // The text part hashes as two words: its first eight bytes, then the last six and two
  // zero bytes.
  const std::array<uint64_t, 2> words = {0x3030303030303731ull, 0x0000333a353a3030ull};
  std::array<uint8_t, 80> sig{};
  for (std::size_t i = 0; i < 80; ++i)
    sig[i] = static_cast<uint8_t>(std::stoul(token.substr(15 + 2 * i, 2), nullptr, 16));
  EXPECT_TRUE(ref_verify(f.signer.public_key_text(), poseidon2_hash(words),
                         std::span<const uint8_t, 80>(sig)));

  // Negative and longest values format as signed decimals; each token verifies.
  CountingRandom rnd;
  LighterSigner signer(kKey, rnd.source());
  const std::string longest = make_auth_token(signer, INT64_MIN, INT64_MAX, 255);
  const std::string text = "-9223372036854775808:9223372036854775807:255";
  ASSERT_EQ(longest.substr(0, text.size() + 1), text + ":");
  ASSERT_EQ(longest.size(), text.size() + 1 + 160);
  std::array<uint64_t, 6> lw{};
  std::memcpy(lw.data(), text.data(), text.size());
  for (std::size_t i = 0; i < 80; ++i)
    sig[i] =
        static_cast<uint8_t>(std::stoul(longest.substr(text.size() + 1 + 2 * i, 2), nullptr, 16));
  EXPECT_TRUE(ref_verify(signer.public_key_text(), poseidon2_hash(lw.data(), 6),
                         std::span<const uint8_t, 80>(sig)));
}

TEST(LighterTx, AuthTokenIsEmptyWhenSigningFails) {
  ScriptedRandom failing;
  LighterSigner signer(kKey, failing.source());
  EXPECT_EQ(make_auth_token(signer, 1'700'000'000, 5, 3), "");
  LighterSigner none("");
  EXPECT_EQ(make_auth_token(none, 1'700'000'000, 5, 3), "");
}

TEST(LighterTx, SignedCreateOrderDoesNotAllocate) {
  CountingRandom rnd;
  LighterSigner signer(kKey, rnd.source());
  ASSERT_EQ(signer.refill_nonce_pool(4), 4u);
  const TxHeader h = header(5, 4, 7, true);
  CreateOrderTx t;
  t.client_order_index = 42;
  t.base_amount = 1000;
  t.price = 10000;
  char buf[768];
  const uint64_t before = quovix::test::allocations();
  for (int i = 0; i < 4; ++i) {
    JsonWriter w(buf, sizeof buf);
    w.begin_object().key("MarketIndex").int_value(0);
    LighterSignature sig;
    ASSERT_TRUE(signer.schnorr_sign(tx_message(tx_digest(kChainIdMainnet, h, t), h), sig));
    write_tx_tail(w, h, sig);
    ASSERT_TRUE(w.ok());
  }
  EXPECT_EQ(quovix::test::allocations(), before);
}

}  // namespace
