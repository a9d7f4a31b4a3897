/*
 * Holds one private key and makes Schnorr signatures over Poseidon2 digests, each from a random
 * scalar k and its encoded curve point w. The constructor parses the hex key and derives the
 * public key; if that fails it records an error and both signing calls return false.
 * refill_nonce_pool does the random draw and curve multiplication ahead of time: schnorr_sign
 * takes a pooled entry, or draws one when the pool is empty, while schnorr_sign_fresh leaves the
 * pool alone. The first thread to refill or to call schnorr_sign becomes the pool's owner, and
 * later calls assert that it is the same one.
 */
#include "quovix/venues/lighter/lighter_signer.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include "quovix/core/assert.hpp"
#include "venues/lighter/ecgfp5.hpp"

namespace quovix::venues::lighter {

namespace {

constexpr std::size_t kKeyDigits = 80;
constexpr int kRandomScalarTries = 64;

template <typename T>
void wipe(T& v) noexcept {
  // A plain memset on an object that is not read again may be removed by the compiler; this call
  // is not.
  OPENSSL_cleanse(&v, sizeof(v));
}

// One hex digit without a branch or table on the character: the value, and bit 0 of bad
// set when c is not a hex digit.
uint32_t hex_value(uint8_t c, uint32_t& bad) noexcept {
  // Traced for 'B' (66): d is 18 and 9 - d is negative, so is_d is zero; setting bit 0x20 gives
  // 'b', l is 1, is_l is all ones and the result is 11.
  const int32_t d = int32_t(c) - '0';
  const int32_t l = int32_t(c | 0x20) - 'a';
  // All-ones when 0 <= d <= 9 (resp. 0 <= l <= 5): both bounds non-negative.
  const uint32_t is_d = ~static_cast<uint32_t>((d | (9 - d)) >> 31);
  const uint32_t is_l = ~static_cast<uint32_t>((l | (5 - l)) >> 31);
  // A character in neither range yields the value 0 and sets the bit; bad is only ever or-ed, so
  // one bad digit marks the whole key.
  bad |= ~(is_d | is_l) & 1;
  return (static_cast<uint32_t>(d) & is_d) | (static_cast<uint32_t>(l + 10) & is_l);
}

}  // namespace

ssize_t RandomSource::system_read(void*, uint8_t* out, std::size_t length) noexcept {
  // May deliver fewer bytes than asked, or -1 on error; random_scalar loops over the first and
  // gives up on the second.
  return ::getrandom(out, length, 0);
}

// Draws until a value lies in 1 to n - 1. Reducing larger draws instead would make some scalars
// likelier than others, which a signature nonce must not be. out is written only on success.
bool random_scalar(const RandomSource& source, Scalar& out) noexcept {
  std::array<uint8_t, 40> bytes;
  bool ok = false;
  for (int attempt = 0; attempt < kRandomScalarTries && !ok; ++attempt) {
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = source.read(source.context, bytes.data() + got, bytes.size() - got);
      if (n <= 0) {
        wipe(bytes);
        return false;
      }
      // The step is capped at what was asked for, so a source reporting too large a count cannot
      // carry got past the array.
      got += static_cast<std::size_t>(n) < bytes.size() - got ? static_cast<std::size_t>(n)
                                                              : bytes.size() - got;
    }
    Scalar v;
    for (int i = 0; i < 5; ++i) {
      uint64_t w = 0;
      // Little-endian: byte 0 is the lowest byte of limb 0, and byte 39 the highest of limb 4.
      for (int b = 0; b < 8; ++b) w |= uint64_t(bytes[8 * i + b]) << (8 * b);
      v.limb[i] = w;
    }
    // Clears bit 319, the topmost of the 320 drawn, so fewer draws are rejected.
    v.limb[4] &= ~(uint64_t{1} << 63);
    // v < n exactly when reducing changes nothing; a rejected draw is discarded whole.
    const Scalar r = scalar_reduce(v);
    ok = r == v && scalar_is_zero_mask(v) == 0;
    if (ok) out = v;
    wipe(v);
  }
  wipe(bytes);
  return ok;
}

// s fills bytes 0 to 39 and e bytes 40 to 79; the base64 and hex forms of the signature both keep
// this order.
std::array<uint8_t, 80> LighterSignature::to_bytes() const noexcept {
  std::array<uint8_t, 80> out{};
  const auto sb = scalar_to_bytes(s);
  const auto eb = scalar_to_bytes(e);
  for (std::size_t i = 0; i < 40; ++i) {
    out[i] = sb[i];
    out[40 + i] = eb[i];
  }
  return out;
}

LighterSigner::LighterSigner(std::string_view text, RandomSource source) : source_(source) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  // Exactly 80 digits must remain after one optional 0x, so a short key is refused, not padded.
  if (text.size() != kKeyDigits) {
    key_error_ = kKeyNotHex;
    return;
  }
  // Parse from a local copy so the only key material outside the signer is wiped here.
  std::array<char, kKeyDigits> digits;
  text.copy(digits.data(), kKeyDigits);
  std::array<uint8_t, 40> bytes;
  uint32_t bad = 0;
  // The first digit of a pair is the high half: "a3" gives (10 << 4) | 3 = 163. The loop runs
  // through all 40 pairs even after a bad digit.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const uint32_t hi = hex_value(static_cast<uint8_t>(digits[2 * i]), bad);
    const uint32_t lo = hex_value(static_cast<uint8_t>(digits[2 * i + 1]), bad);
    bytes[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  Scalar key = scalar_from_bytes(bytes);
  const uint64_t zero = scalar_is_zero_mask(key);
  OPENSSL_cleanse(digits.data(), digits.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // Only the outcome is branched on, never the digits.
  if (bad != 0) {
    // Tested before zero because bad digits parse as 0: eighty 'g' characters would also look like
    // a zero key.
    key_error_ = kKeyNotHex;
  } else if (zero != 0) {
    key_error_ = kKeyZero;
  } else {
    private_key_ = key;
    public_key_ = ec_encode(ec_mul_generator(private_key_));
    has_key_ = true;
  }
  OPENSSL_cleanse(&key, sizeof(key));
}

LighterSigner::~LighterSigner() {
  wipe(private_key_);
  // Covers the live entries only; schnorr_sign has already overwritten each slot it popped.
  if (!pool_.empty()) OPENSSL_cleanse(pool_.data(), pool_.size() * sizeof(NonceEntry));
}

void LighterSigner::check_owner() noexcept {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id owner{};
  // The first caller swaps its id into the empty owner_. For later callers the exchange fails and
  // loads the stored id into owner, which the assertion compares. Relaxed order is enough as no
  // other data is published through it.
  if (owner_.compare_exchange_strong(owner, self, std::memory_order_relaxed)) return;
  QUOVIX_ASSERT(owner == self);
}

bool LighterSigner::draw_nonce(NonceEntry& out) const noexcept {
  if (!random_scalar(source_, out.k)) return false;
  // w depends on k alone and not on a message, which is what lets nonces be prepared in advance.
  out.w = ec_encode(ec_mul_generator(out.k));
  return true;
}

// Returns the size reached, which is below target when the random source fails; entries drawn up
// to then stay usable. A pool already at target is not shrunk.
std::size_t LighterSigner::refill_nonce_pool(std::size_t target) {
  check_owner();
  if (pool_.size() >= target) return pool_.size();
  if (pool_.capacity() < target) {
    // Grown by hand: a plain reserve would free the old block with nonces still in it.
    NoncePool bigger;
    bigger.reserve(target);
    bigger.assign(pool_.begin(), pool_.end());
    if (!pool_.empty()) OPENSSL_cleanse(pool_.data(), pool_.size() * sizeof(NonceEntry));
    pool_.swap(bigger);
  }
  // Capacity is at least target by now, so push_back cannot reallocate and free a block that still
  // holds nonces.
  while (pool_.size() < target) {
    NonceEntry entry;
    const bool drawn = draw_nonce(entry);
    if (drawn) pool_.push_back(entry);
    wipe(entry);
    if (!drawn) break;
  }
  return pool_.size();
}

// Computes e = H(w, m) and s = k - e * key, so that s * G + e * public key gives back k * G. A
// nonce must serve one message only: two signatures sharing k are two equations from which the key
// can be solved.
bool LighterSigner::sign_with(const NonceEntry& nonce, const Poseidon2Digest& m,
                              LighterSignature& out) const noexcept {
  const std::array<uint64_t, 10> words = {fp_canonical(nonce.w.c[0]),
                                          fp_canonical(nonce.w.c[1]),
                                          fp_canonical(nonce.w.c[2]),
                                          fp_canonical(nonce.w.c[3]),
                                          fp_canonical(nonce.w.c[4]),
                                          m.d[0],
                                          m.d[1],
                                          m.d[2],
                                          m.d[3],
                                          m.d[4]};
  const Scalar e = scalar_from_digest(poseidon2_hash(words.data(), words.size()));
  Scalar e_sk = scalar_mul(e, private_key_);
  out.s = scalar_sub(nonce.k, e_sk);
  out.e = e;
  wipe(e_sk);
  return true;
}

bool LighterSigner::schnorr_sign(const Poseidon2Digest& message, LighterSignature& out) noexcept {
  check_owner();
  if (!has_key_) return false;
  NonceEntry nonce;
  bool ok;
  if (!pool_.empty()) {
    // Out of the pool before it is used, so no path can offer it a second time.
    nonce = pool_.back();
    // pop_back leaves the bytes in place, so the slot is overwritten while it still belongs to the
    // vector.
    OPENSSL_cleanse(&pool_.back(), sizeof(NonceEntry));
    pool_.pop_back();
    ok = true;
  } else {
    ok = draw_nonce(nonce);
  }
  if (ok) ok = sign_with(nonce, message, out);
  wipe(nonce);
  return ok;
}

// Has no owner check because it does not touch the pool; the price is a random draw and a curve
// multiplication on every call.
bool LighterSigner::schnorr_sign_fresh(const Poseidon2Digest& message,
                                       LighterSignature& out) const noexcept {
  if (!has_key_) return false;
  NonceEntry nonce;
  bool ok = draw_nonce(nonce);
  if (ok) ok = sign_with(nonce, message, out);
  wipe(nonce);
  return ok;
}

std::string LighterSigner::public_key_text() const {
  if (!has_key_) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  const auto bytes = fp5_to_bytes(public_key_);
  std::string out(2 * bytes.size(), '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace quovix::venues::lighter
