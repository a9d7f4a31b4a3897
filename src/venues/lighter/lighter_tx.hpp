#pragma once
// What the Lighter venue signs: the Poseidon2 digest of each transaction type's fields in the
// venue's word order, the digest combined with the transaction's attributes, the end of the
// `tx_info` object ("ExpiredAt", "Nonce", "Sig", "L2TxAttributes") and the auth token of the
// private stream. The venue recomputes each digest from the JSON it receives, so the word
// order here is the venue's, not the JSON's: Nonce is hashed before ExpiredAt.
//
// Digests, messages and the tail allocate nothing; the auth token is made off the order path.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "quovix/core/json_writer.hpp"
#include "quovix/venues/lighter/lighter_signer.hpp"
#include "quovix/venues/lighter/poseidon2.hpp"

namespace quovix::venues::lighter {

inline constexpr uint32_t kChainIdMainnet = 304;
inline constexpr uint32_t kChainIdTestnet = 300;

inline constexpr uint8_t kTxCreateOrder = 14;
inline constexpr uint8_t kTxCancelOrder = 15;
inline constexpr uint8_t kTxCancelAllOrders = 16;
inline constexpr uint8_t kTxModifyOrder = 17;

// Lets the venue refuse one transaction without failing the ones after it.
inline constexpr uint8_t kAttrSkipNonce = 4;
inline constexpr std::size_t kMaxTxAttributes = 4;

struct TxAttribute {
  uint8_t key = 0;
  int64_t value = 0;
};

// The fields every transaction carries; ExpiredAt in Unix ms.
struct TxHeader {
  int64_t account_index = 0;
  uint8_t api_key_index = 0;
  int64_t expired_at = 0;
  int64_t nonce = 0;
  uint8_t attribute_count = 0;
  std::array<TxAttribute, kMaxTxAttributes> attributes{};

  std::span<const TxAttribute> attribute_list() const noexcept {
    return {attributes.data(),
            attribute_count < kMaxTxAttributes ? attribute_count : kMaxTxAttributes};
  }
};

struct CreateOrderTx {
  int16_t market_index = 0;
  int64_t client_order_index = 0;
  int64_t base_amount = 0;
  uint32_t price = 0;
  uint8_t is_ask = 0;
  uint8_t type = 0;
  uint8_t time_in_force = 0;
  uint8_t reduce_only = 0;
  uint32_t trigger_price = 0;
  int64_t order_expiry = 0;
};

struct CancelOrderTx {
  int16_t market_index = 0;
  int64_t index = 0;
};

struct CancelAllOrdersTx {
  uint8_t time_in_force = 0;
  int64_t time = 0;
};

struct ModifyOrderTx {
  int16_t market_index = 0;
  int64_t index = 0;
  int64_t base_amount = 0;
  uint32_t price = 0;
  uint32_t trigger_price = 0;
};

// The transaction's own digest D: chain id, type, Nonce, ExpiredAt, AccountIndex,
// ApiKeyIndex, then the type's fields. Signed values enter as their two's-complement words.
Poseidon2Digest tx_digest(uint32_t chain_id, const TxHeader& h, const CreateOrderTx& t) noexcept;
Poseidon2Digest tx_digest(uint32_t chain_id, const TxHeader& h, const CancelOrderTx& t) noexcept;
Poseidon2Digest tx_digest(uint32_t chain_id, const TxHeader& h,
                          const CancelAllOrdersTx& t) noexcept;
Poseidon2Digest tx_digest(uint32_t chain_id, const TxHeader& h, const ModifyOrderTx& t) noexcept;

// The hash of D and the attributes' digest: attributes sorted by key (stable), as key, value
// pairs over eight words, zeros for the missing ones (a key-0 attribute counts value 0).
Poseidon2Digest hash_with_attributes(const Poseidon2Digest& d,
                                     std::span<const TxAttribute> attributes) noexcept;

// What is signed: D itself without attributes, else hash_with_attributes.
Poseidon2Digest tx_message(const Poseidon2Digest& d, const TxHeader& h) noexcept;

// Appends "ExpiredAt", "Nonce", "Sig" (the signature's 80 bytes in padded base64: 108
// characters) and "L2TxAttributes" (null, or the attributes by ascending key, each named by
// its key in decimal) to the open tx_info object, and closes it. A short buffer shows as
// !w.ok().
void write_tx_tail(JsonWriter& w, const TxHeader& h, const LighterSignature& sig) noexcept;

// "deadline:account:key" then ":" and the 160 hex digits of a signature over the text's
// bytes, eight to a word. Signs on the calling thread's pool (the signer's owner); empty when
// signing fails.
std::string make_auth_token(LighterSigner& signer, int64_t deadline, int64_t account_index,
                            uint8_t api_key_index);

}  // namespace quovix::venues::lighter
