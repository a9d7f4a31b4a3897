/*
 * Turns an exchange action into a signed request body. A key text is parsed once into a SigningKey
 * and its address, and make_action_signer binds the key, the network, an optional vault and the
 * address's nonce word into an ActionSigner. For a request the caller takes a value from
 * next_nonce and gives it to sign_action, which hashes through connection_id and agent_digest,
 * signs the digest and writes the JSON. The nonce table is the state that signers share: its mutex
 * guards look-up and insertion, while the nonces themselves are taken by atomic operations on the
 * word.
 */
#include "venues/hyperliquid/signing.hpp"

#include <openssl/crypto.h>
#include <secp256k1_recovery.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "quovix/core/clock.hpp"
#include "quovix/net/hmac.hpp"
#include "quovix/venues/orders/order_text.hpp"
#include "venues/hyperliquid/info.hpp"

namespace quovix::venues::hyperliquid {

using net::Keccak256;
using net::Keccak256Digest;

// A plain memset of a dying object may be dropped by the optimiser, which OPENSSL_cleanse
// prevents. The context is still null when parse_signing_key refuses the digits before creating
// one.
SigningKey::~SigningKey() {
  OPENSSL_cleanse(key, sizeof key);
  if (context != nullptr) secp256k1_context_destroy(context);
}

namespace {

constexpr std::string_view kKeyNotHex = "the private key is not 64 hex digits";
constexpr std::string_view kKeyNoContext = "secp256k1 context allocation failed";
constexpr std::string_view kKeyInvalid = "the private key is not a valid secp256k1 key";
constexpr std::string_view kKeyNoPublic = "could not derive the public key";

// The digit's value, or a value above 15; without branches or tables, as the digits are
// the secret.
unsigned secret_nibble(unsigned char c) noexcept {
  // The subtraction is unsigned, so a character below '0' wraps to a huge value and one comparison
  // checks both ends of the range. For 'F', lower is 5 and the result 15.
  const unsigned digit = c - unsigned{'0'};
  const unsigned lower = (c | 0x20u) - unsigned{'a'};  // either case
  // Masks are all ones when the range test holds.
  const unsigned is_digit = 0u - static_cast<unsigned>(digit < 10);
  const unsigned is_letter = 0u - static_cast<unsigned>(lower < 6);
  // A character in neither range yields 0x100, a bit no nibble has, which decode_secret picks out
  // with ~0xf.
  return (digit & is_digit) | ((lower + 10) & is_letter) | (0x100u & ~(is_digit | is_letter));
}

// 64 digits into 32 bytes; false when any is not a hex digit (out is then unspecified).
bool decode_secret(std::string_view digits, uint8_t* out) noexcept {
  unsigned bad = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned hi = secret_nibble(static_cast<unsigned char>(digits[2 * i]));
    const unsigned lo = secret_nibble(static_cast<unsigned char>(digits[2 * i + 1]));
    // Faults are gathered rather than returned at once, so the loop runs all 32 rounds and its
    // time does not tell where a bad digit stands. The pair "a7" gives hi 10 and lo 7, stored as
    // 0xa7.
    bad |= (hi | lo) & ~0xfu;
    out[i] = static_cast<uint8_t>((hi << 4) | (lo & 0xf));
  }
  return bad == 0;
}

ParsedSigningKey refused(std::string_view why) {
  ParsedSigningKey p;
  p.error = why;
  return p;
}

// Fills a context's blinding from the kernel; a short read leaves it as created.
bool randomise(secp256k1_context* context) noexcept {
  uint8_t seed[32];
  ssize_t got;
  do {
    got = getrandom(seed, sizeof seed, 0);
  } while (got < 0 && errno == EINTR);
  // A missing seed still counts as success, because blinding hardens the computation without
  // changing a signature. False comes from a failed randomize call alone.
  bool ok = true;
  if (got == static_cast<ssize_t>(sizeof seed))
    ok = secp256k1_context_randomize(context, seed) == 1;
  OPENSSL_cleanse(seed, sizeof seed);
  return ok;
}

}  // namespace

bool signer_address(const secp256k1_context* context, const secp256k1_pubkey& key,
                    AddressBytes& out) noexcept {
  uint8_t point[65];
  std::size_t length = sizeof point;
  // The uncompressed form is a one-byte tag followed by the 32-byte X and Y, 65 bytes in all. The
  // hash starts at point + 1 because the tag is not part of an address.
  if (secp256k1_ec_pubkey_serialize(context, point, &length, &key, SECP256K1_EC_UNCOMPRESSED) !=
          1 ||
      length != sizeof point) {
    return false;
  }
  const Keccak256Digest d = net::keccak256(point + 1, 64);
  std::memcpy(out.data(), d.data() + 12, out.size());
  return true;
}

std::string address_text(const AddressBytes& address) {
  // The '0' fill already supplies the first character of the prefix, so just index 1 is set before
  // the 40 digits go in from index 2.
  std::string s(2 + 2 * address.size(), '0');
  s[1] = 'x';
  net::hex_lower(address.data(), address.size(), s.data() + 2);
  return s;
}

ParsedSigningKey parse_signing_key(std::string_view hex) {
  // The length is tested before the prefix is indexed. A bare "0x" passes here, becomes empty and
  // is refused by the 64-digit test.
  if (hex.size() < 2) return refused(kKeyNotHex);
  if (hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
  if (hex.size() != 64) return refused(kKeyNotHex);
  // Every exit below destroys key, which zeroes the secret bytes.
  auto key = std::make_unique<SigningKey>();
  if (!decode_secret(hex, key->key)) return refused(kKeyNotHex);
  key->context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  if (key->context == nullptr || !randomise(key->context)) return refused(kKeyNoContext);
  // The check rejects zero and values not below the curve's group order, which 64 well-formed
  // digits can still spell.
  if (secp256k1_ec_seckey_verify(key->context, key->key) != 1) return refused(kKeyInvalid);
  secp256k1_pubkey pub;
  ParsedSigningKey p;
  if (secp256k1_ec_pubkey_create(key->context, &pub, key->key) != 1 ||
      !signer_address(key->context, pub, p.address_bytes)) {
    return refused(kKeyNoPublic);
  }
  p.address = address_text(p.address_bytes);
  // The key moves into the result last, so a non-null key means that the address fields are filled
  // as well.
  p.key = std::move(key);
  return p;
}

// ---- nonces ----

namespace {

struct NonceSlot {
  AddressBytes address;
  // The alignment gives each word its own cache line, so threads advancing one account's nonce do
  // not slow those of another.
  alignas(64) std::atomic<uint64_t> last{0};
};

struct NonceTable {
  std::mutex mutex;
  // Slots are held by pointer because last_nonce_word hands out references into them, and those
  // must survive the vector moving its elements as it grows.
  std::vector<std::unique_ptr<NonceSlot>> slots;
};

NonceTable& nonce_table() {
  // Never destroyed: a venue torn down during static destruction may still take a nonce.
  static NonceTable* table = new NonceTable;
  return *table;
}

// The word of a signer made without make_action_signer; nothing signs with it.
std::atomic<uint64_t>& unbound_nonce_word() {
  // The static reference keeps the result of the first look-up, so later calls do not search the
  // table again.
  static std::atomic<uint64_t>& word = last_nonce_word(AddressBytes{});
  return word;
}

}  // namespace

std::atomic<uint64_t>& last_nonce_word(const AddressBytes& address) {
  NonceTable& t = nonce_table();
  const std::lock_guard<std::mutex> lock(t.mutex);
  for (const auto& slot : t.slots) {
    if (slot->address == address) return slot->last;
  }
  t.slots.push_back(std::make_unique<NonceSlot>());
  // The new slot briefly carries a zero address, which no other thread can see because the lock is
  // still held. The returned reference is used after the lock is released, which works because
  // slots are not removed.
  t.slots.back()->address = address;
  return t.slots.back()->last;
}

bool make_action_signer(const SigningKey* key, const AddressBytes& signer, bool mainnet,
                        std::string_view vault_address, ActionSigner& out) {
  // The signer borrows the key, so the SigningKey must outlive each signer made from it.
  out.key = key;
  out.mainnet = mainnet ? 1 : 0;
  // Without a key the given address is ignored, so a signer that cannot sign does not advance a
  // real account's nonces.
  out.last_nonce = &last_nonce_word(key != nullptr ? signer : AddressBytes{});
  out.vault_address.clear();
  out.vault_bytes = {};
  if (vault_address.empty()) return true;
  if (!parse_address(vault_address, out.vault_bytes)) {
    // A failed parse may have written some bytes, so they are cleared to agree with the empty
    // text. The key, network and nonce word stay set even though the result is false.
    out.vault_bytes = {};
    return false;
  }
  // The text is rebuilt from the bytes, so the vault sent in the body is the one that is hashed,
  // whatever case the caller used.
  out.vault_address = address_text(out.vault_bytes);
  return true;
}

uint64_t next_nonce(std::atomic<uint64_t>& last, int64_t wall_ns) noexcept {
  const uint64_t now_ms = wall_ns < 0 ? 0 : static_cast<uint64_t>(wall_ns) / 1'000'000;
  // One word's read-modify-writes are totally ordered, so each winner's value is unique.
  uint64_t seen = last.load(std::memory_order_relaxed);
  for (;;) {
    // With last at 1000 and a wall clock of 1'000'500'000 ns, now_ms is 1000 and the nonce is
    // 1001; at 1'005'000'000 ns it is 1005. A clock stepped backwards therefore goes on counting
    // from the last nonce.
    const uint64_t next = seen >= now_ms ? seen + 1 : now_ms;
    // A failed exchange, spurious or real, reloads seen, so next is worked out again from the
    // current value. Relaxed order suffices because the word publishes no other data.
    if (last.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return next;
  }
}

uint64_t next_nonce(const ActionSigner& signer, int64_t wall_ns) noexcept {
  return next_nonce(signer.last_nonce != nullptr ? *signer.last_nonce : unbound_nonce_word(),
                    wall_ns);
}

uint64_t next_nonce(const ActionSigner& signer) noexcept {
  return next_nonce(signer, wall_clock_ns());
}

// ---- EIP-712 ----

namespace {

struct Eip712Constants {
  Keccak256Digest domain_separator;
  Keccak256Digest agent_type;
  Keccak256Digest source_mainnet;  // keccak256("a")
  Keccak256Digest source_testnet;  // keccak256("b")
};

Eip712Constants make_eip712_constants() noexcept {
  Eip712Constants c{};
  uint8_t chain_id[32] = {};
  // A uint256 is encoded as 32 big-endian bytes: 1337 is 0x0539, so byte 30 is 0x05 and byte 31 is
  // 0x39.
  chain_id[30] = 1337 >> 8;
  chain_id[31] = 1337 & 0xff;
  const uint8_t verifying_contract[32] = {};
  // The updates must follow the field order of the type string. Strings enter as their hashes, the
  // number and the address as 32-byte words.
  c.domain_separator =
      Keccak256()
          .update(net::keccak256(
              "EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)"))
          .update(net::keccak256("Exchange"))
          .update(net::keccak256("1"))
          .update(chain_id, sizeof chain_id)
          .update(verifying_contract, sizeof verifying_contract)
          .finish();
  c.agent_type = net::keccak256("Agent(string source,bytes32 connectionId)");
  c.source_mainnet = net::keccak256("a");
  c.source_testnet = net::keccak256("b");
  return c;
}

const Eip712Constants& eip712() noexcept {
  static const Eip712Constants constants = make_eip712_constants();
  return constants;
}

// "0x" and the value's hex digits without leading zeros ("0x0" for zero).
std::string_view quantity_hex(const uint8_t* bytes32, char (&out)[66]) noexcept {
  out[0] = '0';
  out[1] = 'x';
  net::hex_lower(bytes32, 32, out + 2);
  // The search stops at index 65 so that a zero value keeps one digit. With two leading zeros
  // first is 4, the prefix is rewritten at 2 and 3, and the view is 64 characters long. The view
  // points into out, which must outlive it.
  std::size_t first = 2;
  while (first < 65 && out[first] == '0') ++first;
  out[first - 1] = 'x';
  out[first - 2] = '0';
  return {out + first - 2, 66 - (first - 2)};
}

}  // namespace

Keccak256Digest connection_id(const ActionSigner& signer, const ActionBuffer& action,
                              uint64_t nonce) noexcept {
  Keccak256 k;
  const std::span<const uint8_t> packed = action.msgpack_bytes();
  k.update(packed.data(), packed.size());
  uint8_t be[8];
  // The top byte goes first: a nonce of 0x0102 puts 0x01 in be[6] and 0x02 in be[7].
  for (std::size_t i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
  k.update(be, sizeof be);
  // The flag follows the vault text while the hash takes the vault bytes, so both must be set
  // together, as make_action_signer does.
  const uint8_t has_vault = signer.vault_address.empty() ? 0 : 1;
  k.update(&has_vault, 1);
  if (has_vault != 0) k.update(signer.vault_bytes.data(), signer.vault_bytes.size());
  return k.finish();
}

Keccak256Digest agent_digest(bool mainnet, const Keccak256Digest& connection) noexcept {
  const Eip712Constants& c = eip712();
  const Keccak256Digest record = Keccak256()
                                     .update(c.agent_type)
                                     .update(mainnet ? c.source_mainnet : c.source_testnet)
                                     .update(connection)
                                     .finish();
  const uint8_t prefix[2] = {0x19, 0x01};
  return Keccak256().update(prefix, 2).update(c.domain_separator).update(record).finish();
}

std::size_t sign_action(const ActionSigner& signer, const ActionBuffer& action, uint64_t nonce,
                        char* out, std::size_t capacity) noexcept {
  if (action.json_length == 0 || signer.key == nullptr || signer.key->context == nullptr) return 0;
  // The signature covers the MessagePack form while the body carries the JSON form, so both must
  // describe the same action, and the nonce written below must be the one hashed here.
  const Keccak256Digest digest =
      agent_digest(signer.mainnet != 0, connection_id(signer, action, nonce));
  // Deterministic (RFC 6979) and with s already in the lower half, the recovery id to match.
  secp256k1_ecdsa_recoverable_signature sig;
  if (secp256k1_ecdsa_sign_recoverable(signer.key->context, &sig, digest.data(), signer.key->key,
                                       nullptr, nullptr) != 1) {
    return 0;
  }
  uint8_t rs[64];
  int recovery_id = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(signer.key->context, rs, &recovery_id,
                                                          &sig);
  char r_hex[66];
  char s_hex[66];
  // The compact form holds r in the first 32 bytes and s in the last 32, both big-endian.
  const std::string_view r = quantity_hex(rs, r_hex);
  const std::string_view s = quantity_hex(rs + 32, s_hex);
  const std::string_view vault = signer.vault_address;
  const std::string_view json = action.json_text();

  // Every piece but the action is fixed text, digits or hex: the body goes in as pieces
  // (the same bytes as the writer below), unless a vault text would need escaping.
  if (vault.empty() || plain_order_text(vault)) {
    constexpr std::string_view kNonceKey = R"(,"nonce":)";
    constexpr std::string_view kRKey = R"(,"signature":{"r":")";
    constexpr std::string_view kSKey = R"(","s":")";
    constexpr std::string_view kVKey = R"(","v":)";
    constexpr std::string_view kVaultKey = R"(},"vaultAddress":)";
    constexpr std::string_view kTail = R"(,"expiresAfter":null})";
    const std::size_t vault_len = vault.empty() ? 4 : vault.size() + 2;
    // The 10 is the length of the opening {"action": text, and the 2 is the digits of v. A vault
    // of 42 characters adds 44 with its quotes, null adds 4.
    const std::size_t length = 10 + json.size() + kNonceKey.size() +
                               order_text_detail::digit_count(nonce) + kRKey.size() + r.size() +
                               kSKey.size() + s.size() + kVKey.size() + 2 + kVaultKey.size() +
                               vault_len + kTail.size();
    // The cursor is given no capacity, so this test is what keeps the writes inside out. A piece
    // added below must be counted in length too.
    if (length > capacity) return 0;
    OrderTextCursor c{out};
    c.lit(R"({"action":)");
    c.put(json);
    c.put(kNonceKey);
    c.uint(nonce);
    c.put(kRKey);
    c.put(r);
    c.put(kSKey);
    c.put(s);
    c.put(kVKey);
    c.uint(static_cast<uint64_t>(27 + recovery_id));
    c.put(kVaultKey);
    if (vault.empty()) {
      c.lit("null");
    } else {
      c.lit("\"");
      c.put(vault);
      c.lit("\"");
    }
    c.put(kTail);
    return static_cast<std::size_t>(c.p - out);
  }

  JsonWriter w(out, capacity);
  w.begin_object().key("action").raw_value(action.json_text()).key("nonce");
  json_uint_value(w, nonce);
  w.key("signature").begin_object();
  w.key("r").string_value(r).key("s").string_value(s);
  w.key("v").int_value(27 + recovery_id).end_object();
  w.key("vaultAddress");
  if (signer.vault_address.empty()) {
    w.raw_value("null");
  } else {
    w.string_value(vault);
  }
  w.key("expiresAfter").raw_value("null").end_object();
  // A writer that is not ok yields 0, so a partly written body is not reported as a length to
  // send.
  return w.ok() ? w.size() : 0;
}

}  // namespace quovix::venues::hyperliquid
