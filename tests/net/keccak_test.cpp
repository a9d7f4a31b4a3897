// Keccak-256: published digests and ones from an independent implementation, the same
// permutation checked against OpenSSL's SHA3-256 at every length around the 136-byte rate,
// and streaming in any split against the one-shot digest.

#include "quovix/net/keccak.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/net/hmac.hpp"

namespace quovix::net {
namespace {

std::string keccak_hex(const Keccak256Digest& d) {
  std::string s(64, '0');
  hex_lower(d.data(), d.size(), s.data());
  return s;
}

// Byte i of the test messages.
std::vector<uint8_t> keccak_message(std::size_t n) {
  std::vector<uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 7 + 3);
  return m;
}

// The empty and "abc" digests are the published Keccak-256 values; all of them also from
// python3 Cryptodome: keccak.new(digest_bits=256, data=m).hexdigest().
TEST(Keccak256, KnownDigests) {
  struct Case {
    std::string_view name;
    std::vector<uint8_t> message;
    std::string_view hex;
  };
  const std::string_view abc = "abc";
  const Case cases[] = {
      {"empty", {}, "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc",
       {abc.begin(), abc.end()},
       "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {"200 x a3", std::vector<uint8_t>(200, 0xa3),
       "3a57666b048777f2c953dc4456f45a2588e1cb6f2da760122d530ac2ce607d4a"},
      // Both padding bytes in the last byte of the block.
      {"135", keccak_message(135),
       "00ef96af9cf4b24c7f269d922294444a197d0a33638c2e56634c57e892103a8f"},
      // A full block, padding alone in a second one.
      {"136", keccak_message(136),
       "742061bcad767ed4c4f5883b1dcb1aad11afdcc140dc469d953759b127b9f9ed"},
      {"137", keccak_message(137),
       "e3371f61e770abf254c34239c3b0099ad90594507415bc81dd0a10b9692bbf2a"},
      {"272", keccak_message(272),
       "ac141fd7b0a0ffcd2e967254d508da3ec616596493c36fa304425647d90e6de5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keccak_hex(keccak256(c.message.data(), c.message.size())), c.hex);
  }
  EXPECT_EQ(keccak_hex(keccak256(abc)), cases[1].hex);
}

// With the SHA3 domain byte the sponge is FIPS 202 SHA3-256, which OpenSSL has.
TEST(Keccak256, Sha3DomainMatchesOpenSslAtEveryLength) {
  const std::vector<uint8_t> message = keccak_message(600);
  for (std::size_t n = 0; n <= message.size(); ++n) {
    SCOPED_TRACE(n);
    std::array<uint8_t, 32> expected{};
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(message.data(), n, expected.data(), &len, EVP_sha3_256(), nullptr), 1);
    ASSERT_EQ(len, 32u);
    const Keccak256Digest ours = Keccak256(kSha3Domain).update(message.data(), n).finish();
    ASSERT_EQ(keccak_hex(ours), keccak_hex(expected));
  }
}

TEST(Keccak256, StreamingInAnySplitEqualsOneShot) {
  const std::vector<uint8_t> message = keccak_message(420);
  const std::string whole = keccak_hex(keccak256(message.data(), message.size()));
  // Every two-part split, then parts of a fixed size (one byte, less than a lane, a lane,
  // less than the rate, the rate, more than the rate).
  for (std::size_t cut = 0; cut <= message.size(); ++cut) {
    SCOPED_TRACE(cut);
    Keccak256 k;
    k.update(message.data(), cut).update(message.data() + cut, message.size() - cut);
    ASSERT_EQ(keccak_hex(k.finish()), whole);
  }
  for (std::size_t part : {1u, 5u, 8u, 13u, 135u, 136u, 137u, 300u}) {
    SCOPED_TRACE(part);
    Keccak256 k;
    for (std::size_t at = 0; at < message.size(); at += part) {
      k.update(message.data() + at, std::min(part, message.size() - at));
    }
    EXPECT_EQ(keccak_hex(k.finish()), whole);
  }
}

}  // namespace
}  // namespace quovix::net
