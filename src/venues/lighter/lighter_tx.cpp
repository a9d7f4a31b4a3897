/*
 * Turns Lighter transactions into the hashes to be signed and the JSON that carries the signature.
 * Each tx_digest overload lays the header and its own fields out as a fixed row of 64-bit words
 * and hashes them; tx_message then mixes in the attributes, if there are some. write_tx_tail adds
 * the closing JSON fields and sorts the attributes with the same helper as the hash, so both use
 * one order. make_auth_token signs a short text instead. Word positions are part of what is
 * signed, so moving a field changes the digest.
 */
#include "venues/lighter/lighter_tx.hpp"

#include <cstring>
#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/net/base64.hpp"

namespace quovix::venues::lighter {

namespace {

// A signed field enters as its two's complement; unsigned fields are zero-extended as they
// are assigned.
constexpr uint64_t word(int64_t v) noexcept { return static_cast<uint64_t>(v); }

template <std::size_t N>
Poseidon2Digest hash_words(const std::array<uint64_t, N>& words) noexcept {
  return poseidon2_hash(words.data(), N);
}

// The six words every type starts with; the type's own fields follow from word 6.
template <std::size_t N>
std::array<uint64_t, N> head_words(uint32_t chain_id, uint8_t type, const TxHeader& h) noexcept {
  // Starts zeroed, so a word the caller forgets would be hashed as 0 without notice; each overload
  // must fill 6 to N - 1.
  std::array<uint64_t, N> w{};
  w[0] = chain_id;
  w[1] = type;
  w[2] = word(h.nonce);
  w[3] = word(h.expired_at);
  w[4] = word(h.account_index);
  w[5] = h.api_key_index;
  return w;
}

// Insertion sort: stable, at most four entries, no allocation.
std::size_t sorted_attributes(std::span<const TxAttribute> in,
                              std::array<TxAttribute, kMaxTxAttributes>& out) noexcept {
  // Entries past the capacity of out are left off.
  const std::size_t n = in.size() < kMaxTxAttributes ? in.size() : kMaxTxAttributes;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t j = i;
    // Strictly greater keeps equal keys in their given order: keys 5, 2, 2 become 2, 2, 5 with the
    // first 2 still ahead.
    while (j > 0 && out[j - 1].key > in[i].key) {
      out[j] = out[j - 1];
      --j;
    }
    out[j] = in[i];
  }
  return n;
}

}  // namespace

Poseidon2Digest tx_digest(uint32_t chain_id, const TxHeader& h, const CreateOrderTx& t) noexcept {
  auto w = head_words<16>(chain_id, kTxCreateOrder, h);
  w[6] = word(int64_t{t.market_index});
  w[7] = word(t.client_order_index);
  w[8] = word(t.base_amount);
  w[9] = t.price;
  w[10] = t.is_ask;
  w[11] = t.type;
  w[12] = t.time_in_force;
  w[13] = t.reduce_only;
  w[14] = t.trigger_price;
  // An expiry of -1 would enter as 2^64 - 1.
  w[15] = word(t.order_expiry);
  return hash_words(w);
}

Poseidon2Digest tx_digest(uint32_t chain_id, const TxHeader& h, const CancelOrderTx& t) noexcept {
  auto w = head_words<8>(chain_id, kTxCancelOrder, h);
  w[6] = word(int64_t{t.market_index});
  w[7] = word(t.index);
  return hash_words(w);
}

Poseidon2Digest tx_digest(uint32_t chain_id, const TxHeader& h,
                          const CancelAllOrdersTx& t) noexcept {
  auto w = head_words<8>(chain_id, kTxCancelAllOrders, h);
  // This type names no market, so time_in_force takes word 6, where the other three have the
  // market index.
  w[6] = t.time_in_force;
  w[7] = word(t.time);
  return hash_words(w);
}

Poseidon2Digest tx_digest(uint32_t chain_id, const TxHeader& h, const ModifyOrderTx& t) noexcept {
  auto w = head_words<11>(chain_id, kTxModifyOrder, h);
  w[6] = word(int64_t{t.market_index});
  w[7] = word(t.index);
  w[8] = word(t.base_amount);
  w[9] = t.price;
  // The trigger price directly follows the price here, while an order's creation has it at word
  // 14.
  w[10] = t.trigger_price;
  return hash_words(w);
}

Poseidon2Digest hash_with_attributes(const Poseidon2Digest& d,
                                     std::span<const TxAttribute> attributes) noexcept {
  std::array<TxAttribute, kMaxTxAttributes> sorted{};
  const std::size_t n = sorted_attributes(attributes, sorted);
  // Unused slots stay zero and are hashed too, so the length is fixed: a single attribute with key
  // 3 and value 7 gives 3, 7 and then zeros.
  std::array<uint64_t, 2 * kMaxTxAttributes> words{};
  for (std::size_t i = 0; i < n; ++i) {
    words[2 * i] = sorted[i].key;
    // Key 0 marks an empty slot, so its value is hashed as 0 whatever it holds.
    words[2 * i + 1] = sorted[i].key == 0 ? 0 : word(sorted[i].value);
  }
  const Poseidon2Digest a = hash_words(words);
  return hash_words(std::array<uint64_t, 10>{d.d[0], d.d[1], d.d[2], d.d[3], d.d[4], a.d[0], a.d[1],
                                             a.d[2], a.d[3], a.d[4]});
}

Poseidon2Digest tx_message(const Poseidon2Digest& d, const TxHeader& h) noexcept {
  // Without attributes the digest is used as it is, which differs from hashing it with an all-zero
  // list.
  return h.attribute_count == 0 ? d : hash_with_attributes(d, h.attribute_list());
}

// Expects the caller to have opened the transaction's object and written the type's own fields;
// the last call here closes that object.
void write_tx_tail(JsonWriter& w, const TxHeader& h, const LighterSignature& sig) noexcept {
  w.key("ExpiredAt").int_value(h.expired_at);
  w.key("Nonce").int_value(h.nonce);
  const std::array<uint8_t, 80> bytes = sig.to_bytes();
  char b64[net::base64_length(80)];
  const std::size_t len = net::base64_encode(bytes.data(), bytes.size(), b64, sizeof b64);
  w.key("Sig").string_value(std::string_view(b64, len));
  w.key("L2TxAttributes");
  const std::span<const TxAttribute> attrs = h.attribute_list();
  if (attrs.empty()) {
    w.raw_value("null");
  } else {
    std::array<TxAttribute, kMaxTxAttributes> sorted{};
    const std::size_t n = sorted_attributes(attrs, sorted);
    w.begin_object();
    for (std::size_t i = 0; i < n; ++i) {
      char name[kIntMaxChars];
      // The number becomes the JSON key as text: key 5 with value 9 is written "5":9.
      w.key(std::string_view(name, format_int(sorted[i].key, name))).int_value(sorted[i].value);
    }
    w.end_object();
  }
  w.end_object();
}

// The token is deadline:account:key index:signature in hex, and the signature covers the text
// before the last colon. Signing goes through schnorr_sign, so this uses up a pooled nonce and
// must run on the signer's owner thread.
std::string make_auth_token(LighterSigner& signer, int64_t deadline, int64_t account_index,
                            uint8_t api_key_index) {
  // Three decimals and two colons: at most 20 + 1 + 20 + 1 + 3 bytes, six words.
  char text[48] = {};
  std::size_t len = format_int(deadline, text);
  text[len++] = ':';
  len += format_int(account_index, text + len);
  text[len++] = ':';
  len += format_int(api_key_index, text + len);

  std::array<uint64_t, 6> words{};
  // Rounds up to whole words: "1700000000:42:3" has 15 bytes and gives (15 + 7) / 8 = 2. The last
  // word's spare byte is zero because text was cleared at the start.
  const std::size_t count = (len + 7) / 8;
  for (std::size_t i = 0; i < count; ++i) {
    uint64_t v = 0;
    for (std::size_t b = 0; b < 8; ++b)
      v |= uint64_t(static_cast<uint8_t>(text[8 * i + b])) << (8 * b);
    words[i] = v;
  }
  LighterSignature sig;
  // An empty token means that the signer has no key or could not draw a nonce.
  if (!signer.schnorr_sign(poseidon2_hash(words.data(), count), sig)) return {};

  static constexpr char kHex[] = "0123456789abcdef";
  const std::array<uint8_t, 80> bytes = sig.to_bytes();
  std::string token(text, len);
  token.reserve(len + 1 + 2 * bytes.size());
  token.push_back(':');
  for (const uint8_t b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

}  // namespace quovix::venues::lighter
