#pragma once
// Signed Hyperliquid exchange requests. The action's MessagePack bytes, the nonce and the
// vault are hashed into a 32-byte connection id, which is signed as an EIP-712 `Agent`
// record {source "a" on mainnet or "b" on testnet, connectionId} in the "Exchange" domain
// (chain id 1337, zero verifying contract) with the account's secp256k1 signing key. The
// body posted is
//   {"action":...,"nonce":N,"signature":{"r":"0x..","s":"0x..","v":27|28},
//    "vaultAddress":"0x.."|null,"expiresAfter":null}
//
// Nonces are unique per signer address, not per venue: every venue on one key shares one
// last-nonce word of the process, advanced by compare-and-swap, so two venues (or the venue
// thread and the kill switch) never send one millisecond's nonce twice.
//
// sign_action keeps its state on the stack and only reads the key, so several threads may
// sign at once; it never allocates. The secret bytes and every copy of them are wiped.

#include <secp256k1.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quovix/net/keccak.hpp"
#include "venues/hyperliquid/actions.hpp"

namespace quovix::venues::hyperliquid {

using AddressBytes = std::array<uint8_t, 20>;

// A libsecp256k1 context made for signing and the 32-byte secret. Destruction zeroes the
// secret and destroys the context.
struct SigningKey {
  secp256k1_context* context = nullptr;
  uint8_t key[32] = {};

  SigningKey() noexcept = default;
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
};
using SigningKeyPtr = std::unique_ptr<SigningKey>;

struct ParsedSigningKey {
  SigningKeyPtr key;    // null when the text is not a usable key
  std::string address;  // "0x" + 40 lower-case hex digits; empty without a key
  AddressBytes address_bytes{};
  std::string error;  // why the key was refused; empty with a key
};

// The hex text of a secret key ("0x"/"0X" prefix optional, either case). The caller wipes
// its own copy of the text; everything made from it here is wiped before returning.
ParsedSigningKey parse_signing_key(std::string_view hex);

// The address of a public key: the last 20 bytes of Keccak-256 over its 64 coordinate bytes.
bool signer_address(const secp256k1_context* context, const secp256k1_pubkey& key,
                    AddressBytes& out) noexcept;
// "0x" and 40 lower-case hex digits.
std::string address_text(const AddressBytes& address);

// The process's last-nonce word of one signer address: the same address always gives the
// same word, which lives as long as the process. Locks a mutex: call it at construction,
// not per action.
std::atomic<uint64_t>& last_nonce_word(const AddressBytes& address);

struct ActionSigner {
  const SigningKey* key = nullptr;  // null: nothing can be signed
  uint8_t mainnet = 0;
  std::string vault_address;  // lower case, or empty for none
  AddressBytes vault_bytes{};
  std::atomic<uint64_t>* last_nonce = nullptr;
};

// The signer of a venue: the key (may be null) and its address's nonce word (the word of
// the zero address without a key), the network, and the vault text ("0x"/"0X" and 40 hex
// digits, either case; empty for none). False, with no vault set, when the vault text is
// not an address.
bool make_action_signer(const SigningKey* key, const AddressBytes& signer, bool mainnet,
                        std::string_view vault_address, ActionSigner& out);

// Unix milliseconds of wall_ns (0 when negative), or last + 1 when that is not above the
// last nonce; stored by compare-and-swap, so nonces of one word strictly increase across
// threads. Lock-free.
uint64_t next_nonce(std::atomic<uint64_t>& last, int64_t wall_ns) noexcept;
uint64_t next_nonce(const ActionSigner& signer, int64_t wall_ns) noexcept;
// Reads CLOCK_REALTIME.
uint64_t next_nonce(const ActionSigner& signer) noexcept;

// Keccak-256 of the MessagePack bytes, the nonce (8 bytes big-endian) and 0x00, or 0x01
// and the vault's 20 bytes.
net::Keccak256Digest connection_id(const ActionSigner& signer, const ActionBuffer& action,
                                   uint64_t nonce) noexcept;
// keccak256(0x19 0x01 || domain separator || keccak256(Agent type hash || keccak256(source)
// || connection id)).
net::Keccak256Digest agent_digest(bool mainnet, const net::Keccak256Digest& connection) noexcept;

// Writes the signed body into out and returns its length; 0, with no body, when the action
// has no JSON, the signer has no key, signing fails or the body does not fit capacity.
std::size_t sign_action(const ActionSigner& signer, const ActionBuffer& action, uint64_t nonce,
                        char* out, std::size_t capacity) noexcept;

}  // namespace quovix::venues::hyperliquid
