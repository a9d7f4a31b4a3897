// Hyperliquid action signing: the signing-key reader, the connection id, the EIP-712 digest,
// the signature and the exact body against values from independent tools, the key
// recovered from every body we write, the failure cases, and the nonce rule under a
// controlled clock.

#include "venues/hyperliquid/signing.hpp"

#include <secp256k1_recovery.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/net/hmac.hpp"

namespace quovix::venues::hyperliquid {
namespace {

std::string signing_hex(const uint8_t* bytes, std::size_t n) {
  std::string s(2 * n, '0');
  net::hex_lower(bytes, n, s.data());
  return s;
}
std::string signing_hex(const net::Keccak256Digest& d) { return signing_hex(d.data(), d.size()); }

constexpr std::string_view kKeyOne =
    "0000000000000000000000000000000000000000000000000000000000000001";
constexpr std::string_view kKeyTwo =
    "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// Addresses from node ethers v6: new ethers.Wallet(key).address.toLowerCase().
constexpr std::string_view kAddressOne = "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf";
constexpr std::string_view kAddressTwo = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23";

constexpr uint64_t kNonce = 1'700'000'000'000;

TEST(HlSigningKey, ParseTable) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view address;  // empty: refused with error
    std::string_view error;
  };
  const std::string upper_two =
      "0X4C0883A69102937D6231471B5DBB6204FE5129617082792AE468D01A3F362318";
  const Case cases[] = {
      {"key 1", std::string(kKeyOne), kAddressOne, ""},
      {"key 1 with 0x", "0x" + std::string(kKeyOne), kAddressOne, ""},
      {"key 2", std::string(kKeyTwo), kAddressTwo, ""},
      {"key 2 upper case with 0X", upper_two, kAddressTwo, ""},
      // n - 1, the largest key; address from node ethers v6 as above.
      {"n - 1", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
       "0x80c0dbf239224071c59dd8970ab9d542e3414ab2", ""},
      {"63 digits", std::string(kKeyTwo.substr(1)), "", "the private key is not 64 hex digits"},
      {"65 digits", std::string(kKeyTwo) + "0", "", "the private key is not 64 hex digits"},
      {"a g", "g" + std::string(kKeyTwo.substr(1)), "", "the private key is not 64 hex digits"},
      {"a g last", std::string(kKeyTwo.substr(0, 63)) + "g", "",
       "the private key is not 64 hex digits"},
      {"a colon", ":" + std::string(kKeyTwo.substr(1)), "", "the private key is not 64 hex digits"},
      {"empty", "", "", "the private key is not 64 hex digits"},
      {"one character", "1", "", "the private key is not 64 hex digits"},
      {"0x alone", "0x", "", "the private key is not 64 hex digits"},
      {"zero", std::string(64, '0'), "", "the private key is not a valid secp256k1 key"},
      {"n", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", "",
       "the private key is not a valid secp256k1 key"},
      {"n + 1", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364142", "",
       "the private key is not a valid secp256k1 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedSigningKey p = parse_signing_key(c.text);
    EXPECT_EQ(p.address, c.address);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.key != nullptr, !c.address.empty());
    if (p.key != nullptr) {
      EXPECT_NE(p.key->context, nullptr);
      EXPECT_EQ("0x" + signing_hex(p.address_bytes.data(), 20), p.address);
    }
  }
  const ParsedSigningKey one = parse_signing_key(kKeyOne);
  ASSERT_NE(one.key, nullptr);
  EXPECT_EQ(signing_hex(one.key->key, 32), kKeyOne);
}

TEST(HlSigningKey, DestructionWipesTheSecret) {
  // A key placed in storage we keep, so its bytes can be read after the destructor ran.
  alignas(SigningKey) unsigned char storage[sizeof(SigningKey)];
  auto* key = new (storage) SigningKey;
  for (uint8_t& b : key->key) b = 0xa5;
  key->context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  key->~SigningKey();
  const uint8_t* bytes = storage + offsetof(SigningKey, key);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

struct SignedCase {
  std::string_view name;
  std::string_view key;
  bool mainnet;
  std::string_view vault;  // as configured
  uint64_t nonce;
  std::string_view connection;
  std::string_view digest;
  std::string_view r, s;
  int v;
  std::string_view body;
};

// The cancel {"a":0,"o":7}: msgpack.packb({"type":"cancel","cancels":[{"a":0,"o":7}]}) in
// python3. Connection ids: ethers.keccak256(packed || nonce as 8 bytes || 00, or 01 and the
// vault); digests: ethers.TypedDataEncoder.hash({name:"Exchange", version:"1", chainId:1337,
// verifyingContract:0x0}, {Agent:[{name:"source",type:"string"},{name:"connectionId",
// type:"bytes32"}]}, {source, connectionId}); signatures: new ethers.SigningKey(key).sign(
// digest) (node ethers v6). The zero-r case was found by searching nonces upward from
// 1,700,000,000,000 with the same script, and checked with python3 Cryptodome keccak and
// ecdsa's sign_digest_deterministic (canonical s).
const SignedCase kSignedCases[] = {
    {"mainnet", kKeyOne, true, "", kNonce,
     "01b061d119ceec2a90445ed8b680da4f39d7b4e5ed525194e92969291d570110",
     "32658c5f280e86e4e3539aa9a1f4ad697b56ddb07722ee97f737d68f55583258",
     "0x6e301a2398e4a2277f9d0aff8499941e692568f3643dd7444028e35c32b83c63",
     "0x6733372765e0ecd190034581a541fc824b12f2ecedd8d790c68b86d1cc2d4e4e", 28,
     R"({"action":{"type":"cancel","cancels":[{"a":0,"o":7}]},"nonce":1700000000000,)"
     R"("signature":{"r":"0x6e301a2398e4a2277f9d0aff8499941e692568f3643dd7444028e35c32b83c63",)"
     R"("s":"0x6733372765e0ecd190034581a541fc824b12f2ecedd8d790c68b86d1cc2d4e4e","v":28},)"
     R"("vaultAddress":null,"expiresAfter":null})"},
    // The same connection id, source "b".
    {"testnet", kKeyOne, false, "", kNonce,
     "01b061d119ceec2a90445ed8b680da4f39d7b4e5ed525194e92969291d570110",
     "1b04c3af3fa27db5756a43c4ae584dcbf6a33951944deaa62f6a0712c6db1a8f",
     "0x1e2c0d43124c5153296758a8c0b9c94f44b206cffc0ad456b3ae0f48c5035688",
     "0x29f2806c82f98d1e2b5c96ae4c45bd9f343bef88414f33d8c9acc9018a820ede", 28,
     R"({"action":{"type":"cancel","cancels":[{"a":0,"o":7}]},"nonce":1700000000000,)"
     R"("signature":{"r":"0x1e2c0d43124c5153296758a8c0b9c94f44b206cffc0ad456b3ae0f48c5035688",)"
     R"("s":"0x29f2806c82f98d1e2b5c96ae4c45bd9f343bef88414f33d8c9acc9018a820ede","v":28},)"
     R"("vaultAddress":null,"expiresAfter":null})"},
    // Hashes 01 and the 20 bytes; the body carries the address in lower case.
    {"vault", kKeyTwo, true, "0xABCDEF0123456789abcdef0123456789ABCDEF01", kNonce,
     "be656e7c6dfed0c7c7783c8ab6f69010dbd5dc5001677e91467d7bc40991ea37",
     "e5c0e7b265694bb3f6a7a8b482fd1413872b1f6e5fda6445a13c7812986a7108",
     "0xb090aa39ec7b95f90be2ed17340e6014e1ddff321911760a2459681a3483662f",
     "0x412440ff4137f55e51b18a398610f3a8e33ba1fc967c89cee133bb108c4287d8", 28,
     R"({"action":{"type":"cancel","cancels":[{"a":0,"o":7}]},"nonce":1700000000000,)"
     R"("signature":{"r":"0xb090aa39ec7b95f90be2ed17340e6014e1ddff321911760a2459681a3483662f",)"
     R"("s":"0x412440ff4137f55e51b18a398610f3a8e33ba1fc967c89cee133bb108c4287d8","v":28},)"
     R"("vaultAddress":"0xabcdef0123456789abcdef0123456789abcdef01","expiresAfter":null})"},
    // r = 0x00ed83..: written without its zero byte, 62 digits.
    {"zero r byte", kKeyOne, true, "", 1'700'000'000'343,
     "cc4d4373bcf18992298c57886fd7fb0a6e3f7455cac321c7c76349cae681f1e9",
     "9d77180a3b5d3f1ffa246c41f6f3a39cdb94cc272b23727d7e32aff23174a61d",
     "0xed8365096bfab8073d0f2b79086691085e9dc02c91366f87895566ed3b7e72",
     "0x0c844ee919519ac9cd6ba24f153fd24c3172b003d75e72872cd21da0bc493b04", 28,
     R"({"action":{"type":"cancel","cancels":[{"a":0,"o":7}]},"nonce":1700000000343,)"
     R"("signature":{"r":"0xed8365096bfab8073d0f2b79086691085e9dc02c91366f87895566ed3b7e72",)"
     R"("s":"0xc844ee919519ac9cd6ba24f153fd24c3172b003d75e72872cd21da0bc493b04","v":28},)"
     R"("vaultAddress":null,"expiresAfter":null})"},
    // s = 0x0009d8..: three digits shorter; v 27.
    {"zero s digits", kKeyOne, true, "", 1'700'000'000'285,
     "142594b46b30751efe252cb800532a124e809540ca5fad3028ac7fb5028b681b",
     "b77991170b6535cb18e75f4399a09417c545da693fae95bbfefacf670227cef9",
     "0x88e8e8d680aff13f79cfd3ff2f62a7986248beb8f35af427b156627babc43200",
     "0x0009d8aed8e23bb513fc7d0e496af018e77a768f036a3ba8a2530c57fa068a67", 27,
     R"({"action":{"type":"cancel","cancels":[{"a":0,"o":7}]},"nonce":1700000000285,)"
     R"("signature":{"r":"0x88e8e8d680aff13f79cfd3ff2f62a7986248beb8f35af427b156627babc43200",)"
     R"("s":"0x9d8aed8e23bb513fc7d0e496af018e77a768f036a3ba8a2530c57fa068a67","v":27},)"
     R"("vaultAddress":null,"expiresAfter":null})"},
};

struct SigningRig {
  ParsedSigningKey parsed;
  ActionSigner signer;
  std::unique_ptr<ActionBuffer> action = std::make_unique<ActionBuffer>();

  SigningRig(std::string_view key, bool mainnet, std::string_view vault)
      : parsed(parse_signing_key(key)) {
    EXPECT_TRUE(make_action_signer(parsed.key.get(), parsed.address_bytes, mainnet, vault, signer));
    const CancelById cancel[] = {{0, 7}};
    EXPECT_TRUE(encode_cancel_action(*action, cancel));
  }
};

TEST(HlSigning, CancelGoldenStages) {
  for (const SignedCase& c : kSignedCases) {
    SCOPED_TRACE(c.name);
    SigningRig rig(c.key, c.mainnet, c.vault);
    ASSERT_NE(rig.parsed.key, nullptr);
    // python3 msgpack, as above.
    EXPECT_EQ(signing_hex(rig.action->msgpack, rig.action->msgpack_length),
              "82a474797065a663616e63656ca763616e63656c739182a16100a16f07");
    const net::Keccak256Digest connection = connection_id(rig.signer, *rig.action, c.nonce);
    EXPECT_EQ(signing_hex(connection), c.connection);
    EXPECT_EQ(signing_hex(agent_digest(c.mainnet, connection)), c.digest);

    char body[1024];
    const std::size_t n = sign_action(rig.signer, *rig.action, c.nonce, body, sizeof body);
    EXPECT_EQ(std::string_view(body, n), c.body);
    EXPECT_EQ(rig.signer.vault_address.empty(), c.vault.empty());
  }
}

// The 64 hex digits of a quantity text ("0x" and up to 64 digits), left-padded.
bool signing_quantity(std::string_view body, std::string_view key, uint8_t* out32) {
  const std::size_t at = body.find(key);
  if (at == std::string_view::npos) return false;
  const std::size_t from = at + key.size();
  const std::size_t end = body.find('"', from);
  const std::string_view digits = body.substr(from, end - from);
  if (digits.size() > 64 || digits.empty()) return false;
  const std::string padded = std::string(64 - digits.size(), '0') + std::string(digits);
  for (std::size_t i = 0; i < 32; ++i)
    out32[i] = static_cast<uint8_t>(std::stoi(padded.substr(2 * i, 2), nullptr, 16));
  return true;
}

// Whatever we write recovers to the signer: r, s and v read back from the body, the key
// recovered from the digest with libsecp256k1, its address compared.
TEST(HlSigning, RecoveredKeyIsTheSigner) {
  secp256k1_context* verify = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  ASSERT_NE(verify, nullptr);
  int shortened = 0;
  for (std::string_view key : {kKeyOne, kKeyTwo}) {
    for (bool mainnet : {true, false}) {
      SigningRig rig(key, mainnet, mainnet ? "" : "0x2222222222222222222222222222222222222222");
      for (uint64_t nonce = kNonce; nonce < kNonce + 300; ++nonce) {
        SCOPED_TRACE(nonce);
        char body[1024];
        const std::size_t n = sign_action(rig.signer, *rig.action, nonce, body, sizeof body);
        ASSERT_GT(n, 0u);
        const std::string_view text(body, n);
        uint8_t rs[64];
        ASSERT_TRUE(signing_quantity(text, R"("r":"0x)", rs));
        ASSERT_TRUE(signing_quantity(text, R"("s":"0x)", rs + 32));
        const std::size_t v_at = text.find(R"("v":)");
        ASSERT_NE(v_at, std::string_view::npos);
        const int v = std::stoi(std::string(text.substr(v_at + 4, 2)));
        ASSERT_TRUE(v == 27 || v == 28);
        ASSERT_EQ(text.find(R"("r":"0x0)"), std::string_view::npos) << "r with a leading zero";
        ASSERT_EQ(text.find(R"("s":"0x0)"), std::string_view::npos) << "s with a leading zero";
        if (rs[0] == 0 || rs[32] == 0) ++shortened;

        secp256k1_ecdsa_recoverable_signature sig;
        ASSERT_EQ(secp256k1_ecdsa_recoverable_signature_parse_compact(verify, &sig, rs, v - 27), 1);
        const net::Keccak256Digest digest =
            agent_digest(mainnet, connection_id(rig.signer, *rig.action, nonce));
        secp256k1_pubkey pub;
        ASSERT_EQ(secp256k1_ecdsa_recover(verify, &pub, &sig, digest.data()), 1);
        AddressBytes recovered{};
        ASSERT_TRUE(signer_address(verify, pub, recovered));
        ASSERT_EQ(address_text(recovered), rig.parsed.address);
        // Low s, as the venue requires.
        ASSERT_LT(rs[32], 0x80);
      }
    }
  }
  secp256k1_context_destroy(verify);
  // 1,200 signatures: a short r or s turns up about 9 times in 1,200.
  EXPECT_GT(shortened, 0);
}

TEST(HlSigning, NoBodyCases) {
  SigningRig rig(kKeyOne, true, "");
  char body[1024];
  // Every capacity short of the body gives nothing; the exact size gives the body. With a
  // vault too, and with a hand-made vault text that needs escaping.
  for (const std::string_view vault :
       {std::string_view(), std::string_view("0xabcdef0123456789abcdef0123456789abcdef01"),
        std::string_view("0x\"ab")}) {
    SCOPED_TRACE(vault);
    rig.signer.vault_address = std::string(vault);
    const std::size_t full = sign_action(rig.signer, *rig.action, kNonce, body, sizeof body);
    ASSERT_GT(full, 0u);
    for (std::size_t capacity = 0; capacity < full; ++capacity) {
      SCOPED_TRACE(capacity);
      ASSERT_EQ(sign_action(rig.signer, *rig.action, kNonce, body, capacity), 0u);
    }
    EXPECT_EQ(sign_action(rig.signer, *rig.action, kNonce, body, full), full);
  }
  rig.signer.vault_address.clear();

  ActionSigner keyless;
  ASSERT_TRUE(make_action_signer(nullptr, {}, true, "", keyless));
  EXPECT_EQ(sign_action(keyless, *rig.action, kNonce, body, sizeof body), 0u);

  // An action that did not encode has no JSON.
  const CancelById negative[] = {{-1, 7}};
  ASSERT_FALSE(encode_cancel_action(*rig.action, negative));
  EXPECT_EQ(sign_action(rig.signer, *rig.action, kNonce, body, sizeof body), 0u);
}

// A vault text that needs escaping (only a hand-made signer has one) is written escaped.
TEST(HlSigning, AHandMadeVaultTextIsEscaped) {
  SigningRig rig(kKeyOne, true, "");
  rig.signer.vault_address = "0x\"ab";
  char body[1024];
  const std::size_t n = sign_action(rig.signer, *rig.action, kNonce, body, sizeof body);
  const std::string_view text(body, n);
  EXPECT_NE(text.find(R"(},"vaultAddress":"0x\"ab","expiresAfter":null})"), std::string_view::npos)
      << text;
}

TEST(HlSigning, SignerVaultAndNonceWord) {
  const ParsedSigningKey one = parse_signing_key(kKeyOne);
  const ParsedSigningKey two = parse_signing_key(kKeyTwo);
  ActionSigner a, b, c;
  ASSERT_TRUE(make_action_signer(one.key.get(), one.address_bytes, true,
                                 "0XABCDEF0123456789ABCDEF0123456789ABCDEF01", a));
  EXPECT_EQ(a.vault_address, "0xabcdef0123456789abcdef0123456789abcdef01");
  EXPECT_EQ(a.vault_bytes[0], 0xab);
  EXPECT_EQ(a.vault_bytes[19], 0x01);
  ASSERT_TRUE(make_action_signer(one.key.get(), one.address_bytes, false, "", b));
  EXPECT_EQ(b.mainnet, 0);
  ASSERT_TRUE(make_action_signer(two.key.get(), two.address_bytes, true, "", c));
  // One word per address, whatever the venue's other settings.
  EXPECT_EQ(a.last_nonce, b.last_nonce);
  EXPECT_NE(a.last_nonce, c.last_nonce);
  EXPECT_EQ(a.last_nonce, &last_nonce_word(one.address_bytes));

  ActionSigner bad;
  EXPECT_FALSE(make_action_signer(one.key.get(), one.address_bytes, true, "0x1234", bad));
  EXPECT_TRUE(bad.vault_address.empty());
}

// The official Python SDK's published vectors (hyperliquid-dex/hyperliquid-python-sdk,
// tests/signing_test.py: test_l1_action_signing_order_matches,
// test_l1_action_signing_order_with_cloid_matches, test_phantom_agent_creation_matches_production).
// Key 0x0123..23, nonce 0, no vault; r and s as that file writes them (no leading zeros).
constexpr std::string_view kSdkKey =
    "0x0123456789012345678901234567890123456789012345678901234567890123";

std::string sdk_signature(const ActionSigner& signer, const ActionBuffer& action, uint64_t nonce) {
  char body[2048];
  const std::size_t n = sign_action(signer, action, nonce, body, sizeof body);
  const std::string_view text(body, n);
  const std::size_t at = text.find(R"("signature":)");
  if (at == std::string_view::npos) return {};
  const std::size_t end = text.find('}', at);
  return std::string(text.substr(at + 12, end + 1 - at - 12));
}

TEST(HlSigning, OfficialSdkOrderVectors) {
  struct Case {
    std::string_view name;
    bool mainnet;
    std::string_view cloid;  // empty: none
    std::string_view signature;
  } const cases[] = {
      {"order, mainnet", true, "",
       R"({"r":"0xd65369825a9df5d80099e513cce430311d7d26ddf477f5b3a33d2806b100d78e",)"
       R"("s":"0x2b54116ff64054968aa237c20ca9ff68000f977c93289157748a3162b6ea940e","v":28})"},
      {"order, testnet", false, "",
       R"({"r":"0x82b2ba28e76b3d761093aaded1b1cdad4960b3af30212b343fb2e6cdfa4e3d54",)"
       R"("s":"0x6b53878fc99d26047f4d7e8c90eb98955a109f44209163f52d8dc4278cbbd9f5","v":27})"},
      // r has 63 digits here.
      {"order with cloid, mainnet", true, "0x00000000000000000000000000000001",
       R"({"r":"0x41ae18e8239a56cacbc5dad94d45d0b747e5da11ad564077fcac71277a946e3",)"
       R"("s":"0x3c61f667e747404fe7eea8f90ab0e76cc12ce60270438b2058324681a00116da","v":27})"},
      {"order with cloid, testnet", false, "0x00000000000000000000000000000001",
       R"({"r":"0xeba0664bed2676fc4e5a743bf89e5c7501aa6d870bdb9446e122c9466c5cd16d",)"
       R"("s":"0x7f3e74825c9114bc59086f1eebea2928c190fdfbfde144827cb02b85bbe90988","v":28})"},
  };
  const ParsedSigningKey key = parse_signing_key(kSdkKey);
  ASSERT_NE(key.key, nullptr);
  auto action = std::make_unique<ActionBuffer>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionSigner signer;
    ASSERT_TRUE(make_action_signer(key.key.get(), key.address_bytes, c.mainnet, "", signer));
    // The SDK's order: ETH (asset 1), buy 100 at 100, Gtc, not reduce-only.
    OrderWire order;
    order.asset = 1;
    order.is_buy = 1;
    order.price = format_wire_decimal(100'00000000);
    order.size = format_wire_decimal(100'00000000);
    order.tif = "Gtc";
    std::copy(c.cloid.begin(), c.cloid.end(), order.cloid.text);
    order.cloid.length = static_cast<uint8_t>(c.cloid.size());
    const OrderWire orders[] = {order};
    ASSERT_TRUE(encode_order_action(*action, orders));
    EXPECT_EQ(sdk_signature(signer, *action, 0), c.signature);
  }
}

TEST(HlSigning, OfficialSdkConnectionId) {
  // ETH as asset 4, buy 0.0147 at 1670.1 Ioc, nonce 1677777606040, no vault.
  OrderWire order;
  order.asset = 4;
  order.is_buy = 1;
  order.price = format_wire_decimal(1670'10000000);
  order.size = format_wire_decimal(1470000);
  order.tif = "Ioc";
  const OrderWire orders[] = {order};
  auto action = std::make_unique<ActionBuffer>();
  ASSERT_TRUE(encode_order_action(*action, orders));
  const ParsedSigningKey key = parse_signing_key(kSdkKey);
  ActionSigner signer;
  ASSERT_TRUE(make_action_signer(key.key.get(), key.address_bytes, true, "", signer));
  EXPECT_EQ(signing_hex(connection_id(signer, *action, 1677777606040)),
            "0fcbeda5ae3c4950a548021552a4fea2226858c4453571bf3f24ba017eac2908");
}

TEST(HlSigning, NonceRule) {
  constexpr int64_t kMs = 1'000'000;
  const int64_t t = 1'700'000'000'123;
  std::atomic<uint64_t> word{0};
  // Three in one millisecond, then the next millisecond right after them.
  EXPECT_EQ(next_nonce(word, t * kMs), uint64_t(t));
  EXPECT_EQ(next_nonce(word, t * kMs + 999'999), uint64_t(t + 1));
  EXPECT_EQ(next_nonce(word, t * kMs + 500'000), uint64_t(t + 2));
  EXPECT_EQ(next_nonce(word, (t + 1) * kMs), uint64_t(t + 3));
  // The clock a second back: last + 1 until it catches up.
  EXPECT_EQ(next_nonce(word, (t - 1000) * kMs), uint64_t(t + 4));
  EXPECT_EQ(next_nonce(word, (t - 999) * kMs), uint64_t(t + 5));
  // The clock well ahead again.
  EXPECT_EQ(next_nonce(word, (t + 50) * kMs), uint64_t(t + 50));

  // A negative clock counts as 0.
  std::atomic<uint64_t> fresh{0};
  EXPECT_EQ(next_nonce(fresh, -5 * kMs), 1u);
  EXPECT_EQ(next_nonce(fresh, -5 * kMs), 2u);

  // The signer's forms use its word; the clock form reads the real clock.
  const ParsedSigningKey k = parse_signing_key("0x" + std::string(62, '0') + "42");
  ActionSigner s;
  ASSERT_TRUE(make_action_signer(k.key.get(), k.address_bytes, true, "", s));
  const uint64_t first = next_nonce(s);
  EXPECT_GT(first, uint64_t(t));
  EXPECT_EQ(next_nonce(s, 0), first + 1);
  EXPECT_EQ(s.last_nonce->load(), first + 1);
}

}  // namespace
}  // namespace quovix::venues::hyperliquid
