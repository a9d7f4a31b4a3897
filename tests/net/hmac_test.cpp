/*
 * Checks keyed HMAC signing with SHA-256, SHA-384 and SHA-512, plus the plain SHA-512 and hex
 * helpers, against published vectors, OpenSSL and fixed values computed elsewhere. Keys enter
 * through a constructor of a reusable object or along with the message in a one-shot call, and the
 * tests require both routes to agree. Raw digests are turned into text by hex_lower, which is
 * itself checked against snprintf. A fault in hex_lower would therefore show up in several other
 * tests as well. Fixed-size results go through text_of so that they compare as strings.
 */
#include "quovix/net/hmac.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace quovix::net {
namespace {

// Parentheses matter here: braces would select the initializer-list constructor and try to make a
// two-character string from n and c.
std::string bytes(std::size_t n, char c) { return std::string(n, c); }

// Reads two digits per output byte, so "0102" gives the bytes 1 and 2. An odd last digit is
// ignored because the loop needs i + 1 to be inside the view.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    // stoi takes a std::string, hence the copy of the two digits. The cast keeps the low eight
    // bits, so values above 127 survive even where char is signed.
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 4231 section 4, test cases 1 to 7; case 5's MACs are truncated to 128 bits.
struct Rfc4231Case {
  // Used only to label failures.
  int number;
  std::string key;
  std::string data;
  // The length of each expected text decides how much of the computed MAC is compared, so a
  // truncated vector needs no flag of its own.
  const char* sha256;
  const char* sha384;
  const char* sha512;
};

// Cases 1 to 5 use keys of at most 25 bytes, shorter than any block. Cases 6 and 7 use 131 bytes,
// which exceeds both the 64-byte block of SHA-256 and the 128-byte block of SHA-384 and SHA-512,
// so each algorithm has to hash the key first.
std::vector<Rfc4231Case> rfc4231_cases() {
  return {
      {1, bytes(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {2, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {3, bytes(20, '\xaa'), bytes(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
      {4, from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), bytes(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
      {5, bytes(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b",
       "3abf34c3503b2a23a46efc619baef897", "415fad6271580a531d4179bc891d87a6"},
      {6, bytes(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {7, bytes(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
}

template <std::size_t N>
std::string text_of(const std::array<char, N>& a) {
  // Copies up to the first NUL, so the array must be terminated. A size check on the result
  // therefore also shows that no NUL came early.
  return std::string(a.data());
}

TEST(HmacTest, Rfc4231VectorsForSha256Sha384Sha512) {
  for (const Rfc4231Case& c : rfc4231_cases()) {
    SCOPED_TRACE("RFC 4231 case " + std::to_string(c.number));
    const Sha256Hex h256 = HmacSha256(c.key).hex(c.data);
    const Sha384Hex h384 = hmac_sha384_hex(c.key, c.data);
    const Sha512Hex h512 = hmac_sha512_hex(c.key, c.data);
    const Sha512Hex keyed512 = HmacSha512(c.key).hex(c.data);
    const Sha384Hex keyed384 = HmacSha384(c.key).hex(c.data);
    // Keyed object and one-shot call are compared over their full length, which for case 5 covers
    // the digits that the published prefix leaves out.
    EXPECT_EQ(text_of(keyed512), text_of(h512));
    EXPECT_EQ(text_of(keyed384), text_of(h384));
    // Cuts the result to the length of the expected text: 32 digits in case 5, all 96 otherwise.
    // Extra digits would go unnoticed here, which is why the sizes are checked separately below.
    EXPECT_EQ(text_of(keyed384).substr(0, std::strlen(c.sha384)), c.sha384);
    // Case 5 publishes only the first 128 bits.
    EXPECT_EQ(text_of(h256).substr(0, std::strlen(c.sha256)), c.sha256);
    EXPECT_EQ(text_of(h384).substr(0, std::strlen(c.sha384)), c.sha384);
    EXPECT_EQ(text_of(h512).substr(0, std::strlen(c.sha512)), c.sha512);
    // Always the full length, lowercase, NUL-terminated.
    EXPECT_EQ(text_of(h256).size(), 64u);
    EXPECT_EQ(text_of(h384).size(), 96u);
    EXPECT_EQ(text_of(h512).size(), 128u);
    // The terminator's index is twice the digest size: 32 bytes make 64 digits at 0 to 63, then
    // the NUL at 64.
    EXPECT_EQ(h256[64], '\0');
    EXPECT_EQ(h384[96], '\0');
    EXPECT_EQ(h512[128], '\0');
  }
}

TEST(HmacTest, DigestIsTheRawFormOfHex) {
  const HmacSha256 mac("Jefe");
  const Sha256Digest d = mac.digest("what do ya want for nothing?");
  // Exactly two characters per digest byte, with no room for a terminator, so the string below is
  // built with an explicit length.
  char hex[64];
  hex_lower(d.data(), d.size(), hex);
  EXPECT_EQ(std::string(hex, 64), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Every byte value, at every length around the 16-byte steps and at every offset into the
// input, against printf's %02x.
TEST(HmacTest, HexLowerOfEveryByteAtEveryLength) {
  uint8_t input[300];
  // The step 37 is odd, so any 256 consecutive elements hold every byte value once. The sequence
  // starts 11, 48, 85.
  for (std::size_t i = 0; i < sizeof input; ++i) input[i] = static_cast<uint8_t>(i * 37 + 11);
  // Offsets 0 to 16 cover every position relative to a 16-byte step. The largest pair, 16 + 283 =
  // 299, still fits in the 300-byte input.
  for (std::size_t at = 0; at < 17; ++at) {
    for (std::size_t n = 0; n + at <= sizeof input && n <= 283; ++n) {
      std::string want;
      for (std::size_t i = 0; i < n; ++i) {
        // Two digits plus the NUL that snprintf adds.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", input[at + i]);
        want += two;
      }
      // The one extra character is a guard. Since '#' is not a hex digit, it changes if hex_lower
      // writes a digit or a NUL past 2n; with n = 0 it is the whole string.
      std::string got(2 * n + 1, '#');
      hex_lower(input + at, n, got.data());
      // ASSERT ends the test at the first mismatch, instead of repeating one fault over thousands
      // of offset and length pairs.
      ASSERT_EQ(got.back(), '#') << "wrote past 2n, n " << n;
      got.pop_back();
      ASSERT_EQ(got, want) << "offset " << at << " n " << n;
    }
  }
}

// Independent reference for the SHA-256 tests: OpenSSL computes the MAC, and only the conversion
// to text is shared with the code under test.
std::string openssl_hmac_sha256_hex(std::string_view key, std::string_view msg) {
  uint8_t mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), mac, &len);
  char hex[64];
  hex_lower(mac, 32, hex);
  return std::string(hex, 64);
}

// Returns the 32 raw bytes, not hex, because the result serves as an HMAC key. The explicit length
// keeps any zero bytes inside the digest.
std::string sha256_of(std::string_view text) {
  uint8_t d[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(d), 32);
}

// A 64-byte key is used unhashed; a 65-byte key is replaced by its SHA-256 digest.
TEST(HmacTest, KeysAtAndPastTheBlockSize) {
  const std::string msg = "symbol=BTCUSDT&side=BUY&timestamp=1700000000000";
  std::string key64(64, '\0');
  // Gives 1, 8, 15 and so on, wrapping at 256. All 64 bytes differ, so a misplaced or dropped key
  // byte changes the MAC.
  for (std::size_t i = 0; i < key64.size(); ++i) key64[i] = static_cast<char>(i * 7 + 1);
  const std::string key65 = key64 + "x";

  EXPECT_EQ(text_of(HmacSha256(key64).hex(msg)), openssl_hmac_sha256_hex(key64, msg));
  // Guards the boundary itself: if a key of exactly 64 bytes were hashed too, these two MACs would
  // be equal.
  EXPECT_NE(text_of(HmacSha256(key64).hex(msg)), text_of(HmacSha256(sha256_of(key64)).hex(msg)));

  EXPECT_EQ(text_of(HmacSha256(key65).hex(msg)), openssl_hmac_sha256_hex(key65, msg));
  // The 32-byte digest is below the block size and is used as it stands, so it must give the same
  // MAC as the 65-byte key it came from.
  EXPECT_EQ(text_of(HmacSha256(key65).hex(msg)), text_of(HmacSha256(sha256_of(key65)).hex(msg)));
}

// One context signs many messages: no state carries over from one signature to the next.
TEST(HmacTest, ContextIsReusableAndCopyable) {
  const HmacSha256 mac("secret");
  const HmacSha256 copy = mac;
  // "a" comes first and last, so anything left over from the messages between, the empty one
  // included, would alter the second result.
  for (const char* m : {"a", "bb", "", "a"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(text_of(mac.hex(m)), openssl_hmac_sha256_hex("secret", m));
    // Calls to the copy alternate with calls to the original, so one disturbing the other would
    // show up here.
    EXPECT_EQ(text_of(copy.hex(m)), text_of(mac.hex(m)));
  }
}

// HMAC pads a short key with zeros to the block size, so an empty key is valid input and still
// gives a full-length MAC.
TEST(HmacTest, EmptyKeyAndEmptyMessage) {
  // HMAC-SHA256 with an empty key and an empty message, as published by common references.
  EXPECT_EQ(text_of(HmacSha256("").hex("")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(text_of(hmac_sha512_hex("", "")).size(), 128u);
}

// A 128-byte key is used unhashed; a 129-byte key is replaced by its SHA-512 digest.
// Expected values from python3: hmac.new(key, msg, hashlib.sha512).hexdigest().
TEST(HmacTest, Sha512KeysAtAndPastTheBlockSize) {
  const std::string msg = "GET\n/api/v4/futures/usdt/accounts\n\n";
  std::string key128(128, '\0');
  // Byte 73 is zero, since 73 * 7 + 1 = 512, so the key must be passed with its length and not as
  // a C string.
  for (std::size_t i = 0; i < key128.size(); ++i) key128[i] = static_cast<char>(i * 7 + 1);
  const std::string key129 = key128 + "x";
  EXPECT_EQ(text_of(HmacSha512(key128).hex(msg)), "59de4aed92ab9402c9a74e2069de428088b7229bb52f0abee02d346e4406358da8f0da5b1ac874f3626c347383741d351423f5a78e626dbf6187b51df1f30738");
  EXPECT_EQ(text_of(HmacSha512(key129).hex(msg)), "c43cb3e766ec7bc3745956f947375cf5ff4fd36f15df45eb5a9c0fb305261c2df396827f20626cd5bf29e4d3230e7063bcd1d2e0d9d79be10cb11488216701c2");
  uint8_t d[64];
  unsigned int len = 0;
  EVP_Digest(key129.data(), key129.size(), d, &len, EVP_sha512(), nullptr);
  const std::string hashed(reinterpret_cast<const char*>(d), 64);
  // Same expected text as for the 129-byte key, which shows that the long key was replaced by its
  // 64-byte digest.
  EXPECT_EQ(text_of(HmacSha512(hashed).hex(msg)), "c43cb3e766ec7bc3745956f947375cf5ff4fd36f15df45eb5a9c0fb305261c2df396827f20626cd5bf29e4d3230e7063bcd1d2e0d9d79be10cb11488216701c2");
  // Dropping the first key byte, which is 1, must change the MAC.
  EXPECT_NE(text_of(HmacSha512(key128).hex(msg)), text_of(HmacSha512(key128.substr(1)).hex(msg)));
}

TEST(HmacTest, Sha512ContextSignsManyMessages) {
  const HmacSha512 mac("gate-test-secret");
  ASSERT_TRUE(mac.ok());
  for (const char* m : {"a", "bb", "", "a"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(text_of(mac.hex(m)), text_of(hmac_sha512_hex("gate-test-secret", m)));
    Sha512Digest raw{};
    // Unlike the SHA-256 digest call, which returns its bytes, this one fills an output argument
    // and returns a value to test, so it is checked before raw is read.
    ASSERT_TRUE(mac.digest(m, raw));
    char hex[128];
    hex_lower(raw.data(), raw.size(), hex);
    EXPECT_EQ(std::string(hex, 128), text_of(mac.hex(m)));
  }
}

// A message given in parts signs as their concatenation, wherever the cuts fall against
// the 128-byte blocks (the key's pad block is already absorbed, so offsets count from the
// message's first byte).
TEST(HmacTest, Sha512PartsSignAsTheirConcatenation) {
  // 300 bytes make two full 128-byte blocks and a rest of 44, so the cuts can fall before, on and
  // after block edges.
  std::string msg(300, '\0');
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>((i * 31 + 7) & 0xff);
  struct Case {
    const char* name;
    std::size_t length;             // of msg's prefix signed
    // Must ascend and stay within length: the loop subtracts the previous cut from the next as
    // unsigned values.
    std::vector<std::size_t> cuts;  // ascending offsets where one part ends and the next begins
    bool empty_parts = false;       // an empty part before, between and after the others
  };
  // Cuts at 127, 128 and 129 surround the first block edge. Cuts at 255, 256 and 257 put
  // single-byte parts on both sides of the second.
  const std::vector<Case> cases = {
      {"no parts", 0, {}},
      {"one empty part", 0, {}, true},
      {"one part", 300, {}},
      {"one part of a block", 128, {}},
      {"cut at 1", 300, {1}},
      {"cut at 127", 300, {127}},
      {"cut at 128", 300, {128}},
      {"cut at 129", 300, {129}},
      {"cut at 255, 256, 257", 300, {255, 256, 257}},
      {"two whole blocks", 256, {128}},
      {"parts spanning a block", 300, {10, 250}},
      {"empty parts around the cuts", 300, {128, 200}, true},
  };
  const HmacSha512 mac("parts-secret");
  ASSERT_TRUE(mac.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view whole = std::string_view(msg).substr(0, c.length);
    // The parts are views into msg, so msg must stay alive and unchanged while they are signed.
    std::vector<std::string_view> parts;
    if (c.empty_parts) parts.emplace_back();
    std::size_t from = 0;
    // For cuts 128 and 200 with empty parts, the list becomes empty, 0 to 128, empty, 128 to 200,
    // empty, 200 to 300, empty: seven parts.
    for (const std::size_t cut : c.cuts) {
      parts.push_back(whole.substr(from, cut - from));
      if (c.empty_parts) parts.emplace_back();
      from = cut;
    }
    // Skipped at length 0, so that "no parts" really passes an empty list and "one empty part"
    // passes just one.
    if (c.length > 0) parts.push_back(whole.substr(from));
    if (c.empty_parts && c.length > 0) parts.emplace_back();

    const std::string expected = text_of(mac.hex(whole));
    // Fixes the length first, so the comparisons below cannot succeed on two equally short or
    // empty texts.
    ASSERT_EQ(expected.size(), 128u);
    EXPECT_EQ(expected, text_of(hmac_sha512_hex("parts-secret", whole)));
    EXPECT_EQ(text_of(mac.hex(parts)), expected);
    Sha512Digest raw{};
    ASSERT_TRUE(mac.digest(parts, raw));
    char hex[128];
    hex_lower(raw.data(), raw.size(), hex);
    EXPECT_EQ(std::string(hex, 128), expected);
  }

  // From python3: hmac.new(b"parts-secret", bytes((i * 31 + 7) & 0xff for i in range(300)),
  //   hashlib.sha512).hexdigest()
  const std::string_view split[] = {std::string_view(msg).substr(0, 128),
                                    std::string_view(msg).substr(128, 1),
                                    std::string_view(msg).substr(129)};
  // The parts hold 128, 1 and 171 bytes, with the single byte opening the second block. The fixed
  // value ties the result to an outside computation, not just to the other calls.
  EXPECT_EQ(text_of(mac.hex(split)),
            "e7fdc85dcc875b6cd55e89f9c12f358a40577be30a555fe8becf12c09dc0fbb6"
            "7b14045aeafd7472e7826d697e6bd0794460fbdb54967395feee83cf5bb807b3");
}

// A 128-byte key is used unhashed; a 129-byte key is replaced by its SHA-384 digest (not
// SHA-512's, whose first 48 bytes differ). Expected values from python3:
// hmac.new(key, msg, hashlib.sha384).hexdigest(); the second also from
// printf 'POST\n/v1/order/cancel\n' | openssl dgst -sha384 -mac HMAC -macopt hexkey:<key129>
TEST(HmacTest, Sha384KeysAtAndPastTheBlockSize) {
  const std::string msg = "POST\n/v1/order/cancel\n";
  std::string key128(128, '\0');
  for (std::size_t i = 0; i < key128.size(); ++i) key128[i] = static_cast<char>(i * 7 + 1);
  const std::string key129 = key128 + "x";
  const HmacSha384 at_block(key128);
  const HmacSha384 past_block(key129);
  ASSERT_TRUE(at_block.ok());
  ASSERT_TRUE(past_block.ok());
  EXPECT_EQ(text_of(at_block.hex(msg)), "442c2b1c4e4dfe599b77000ec95e8ce622c70ac148f39a3bb540fb8addff0e489d41222fb610f3916997c78e1f30e16d");
  EXPECT_EQ(text_of(past_block.hex(msg)), "912e5fead78414ffa85180c54a7e302b866b4c8097c0c00b508ef276c97ce84d43c09990fb2bcbef70a5eedd0a329ebd");
  uint8_t d[48];
  unsigned int len = 0;
  EVP_Digest(key129.data(), key129.size(), d, &len, EVP_sha384(), nullptr);
  // A SHA-384 digest has 48 bytes, though its block is 128 bytes like that of SHA-512, so the
  // hashed key is used without further hashing.
  const std::string hashed(reinterpret_cast<const char*>(d), 48);
  EXPECT_EQ(text_of(HmacSha384(hashed).hex(msg)), text_of(past_block.hex(msg)));
}

// One keyed state signs many messages, whole or in parts, as the one-shot HMAC does.
TEST(HmacTest, Sha384ContextSignsManyMessagesAndParts) {
  const HmacSha384 mac("parts-secret");
  ASSERT_TRUE(mac.ok());
  for (const char* m : {"a", "bb", "", "a", "eyJyZXF1ZXN0IjoiL3YxL2JhbGFuY2VzIiwibm9uY2UiOjQyfQ=="}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(text_of(mac.hex(m)), text_of(hmac_sha384_hex("parts-secret", m)));
    Sha384Digest raw{};
    ASSERT_TRUE(mac.digest(m, raw));
    char hex[96];
    hex_lower(raw.data(), raw.size(), hex);
    EXPECT_EQ(std::string(hex, 96), text_of(mac.hex(m)));
  }
  std::string msg(300, '\0');
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>((i * 31 + 7) & 0xff);
  // From python3: hmac.new(b"parts-secret", bytes((i * 31 + 7) & 0xff for i in range(300)),
  //   hashlib.sha384).hexdigest()
  const std::string expected =
      "27155a288df9b38b1c658bc83a35fc96959b2aa585a6fcae9c3b6759f2430e24b9db75ba74ff425d3c8b42f18337473f";
  EXPECT_EQ(text_of(mac.hex(msg)), expected);
  // Parts of 127, 0, 2 and 171 bytes: the two-byte part straddles the first block edge, right
  // after an empty part.
  const std::string_view split[] = {std::string_view(msg).substr(0, 127),
                                    std::string_view(msg).substr(127, 0),
                                    std::string_view(msg).substr(127, 2),
                                    std::string_view(msg).substr(129)};
  EXPECT_EQ(text_of(mac.hex(split)), expected);
}

// FIPS 180-2 appendix C: SHA-512 of "abc", and of the empty string.
TEST(HmacTest, Sha512Hex) {
  // Plain hash without a key, returned as NUL-terminated hex like the MACs.
  EXPECT_EQ(text_of(sha512_hex("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(text_of(sha512_hex("")),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
}

}  // namespace
}  // namespace quovix::net
