#pragma once
// The Lighter venue's API key and its Schnorr signatures over ECgFp5 with Poseidon2
// challenges. The key is parsed once from the configured private-key text and kept with its
// public key for the venue's lifetime; an unusable text never throws: the signer keeps no
// key and the reason, and the venue decides what that means.
//
// Nonces: a k signs once. The pool of precomputed (k, k*G) belongs to one thread (the venue
// thread, the first to touch it); `schnorr_sign` takes its newest entry out before signing
// and wipes it after, success or not, and nothing goes back. Any other thread (the kill
// switch) signs through `schnorr_sign_fresh`, which draws its own k and never touches the
// pool. Key, pooled nonces and every temporary that holds k or e*sk are wiped.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quovix/venues/lighter/goldilocks.hpp"
#include "quovix/venues/lighter/poseidon2.hpp"
#include "quovix/venues/lighter/scalar.hpp"

namespace quovix::venues::lighter {

inline constexpr std::string_view kKeyNotHex = "the private key is not 80 hex digits";
inline constexpr std::string_view kKeyZero = "the private key is zero";

// Where nonces come from. `read` behaves as getrandom(2) with flags 0: the bytes written
// (possibly fewer than asked), or 0 or a negative value on failure. Called from whichever
// thread signs, so a source must be safe to call from two threads at once.
struct RandomSource {
  using ReadFn = ssize_t (*)(void* context, uint8_t* out, std::size_t length) noexcept;
  ReadFn read = &system_read;
  void* context = nullptr;

  static ssize_t system_read(void* context, uint8_t* out, std::size_t length) noexcept;
};

// A uniform scalar in [1, n-1]: 40 bytes read (short reads continued), the top bit cleared,
// taken when non-zero and below n; up to 64 tries. False when the source fails or every try
// was rejected. The bytes read are wiped.
bool random_scalar(const RandomSource& source, Scalar& out) noexcept;

// A nonce ready to sign with: k and the encoding of k*G.
struct NonceEntry {
  Scalar k;
  Fp5 w;
};
static_assert(sizeof(NonceEntry) == 80);

// The precomputed nonces of the owner thread, newest last.
using NoncePool = std::vector<NonceEntry>;

// s then e, each a scalar below n. As bytes: s's five limbs, then e's, each little-endian.
struct LighterSignature {
  Scalar s;
  Scalar e;

  std::array<uint8_t, 80> to_bytes() const noexcept;
};
static_assert(sizeof(LighterSignature) == 80);

class LighterSigner {
 public:
  // text: an optional "0x" or "0X", then 80 hex digits, the 40 bytes of a little-endian
  // integer that is taken modulo n.
  explicit LighterSigner(std::string_view private_key_text, RandomSource source = {});
  ~LighterSigner();

  LighterSigner(const LighterSigner&) = delete;
  LighterSigner& operator=(const LighterSigner&) = delete;

  bool has_key() const noexcept { return has_key_; }
  // Empty with a key, else why there is none.
  const std::string& key_error() const noexcept { return key_error_; }
  // The encoding of key * G, canonical words; zero without a key.
  const Fp5& public_key() const noexcept { return public_key_; }
  // 80 lowercase hex digits of the public key's 40 bytes; empty without a key.
  std::string public_key_text() const;

  // Owner thread only. Grows the pool to `target` entries (room reserved first, so the
  // signing path never allocates); stops early when the random source fails. Returns the
  // pool's size.
  std::size_t refill_nonce_pool(std::size_t target);
  std::size_t nonce_pool_size() const noexcept { return pool_.size(); }

  // Owner thread only. Signs the 40-byte digest with the newest pooled nonce, or with one
  // drawn now when the pool is empty. False without a key or when no nonce could be drawn.
  bool schnorr_sign(const Poseidon2Digest& message, LighterSignature& out) noexcept;

  // Any thread, concurrently with the owner: a nonce drawn now, k*G on the shared table.
  bool schnorr_sign_fresh(const Poseidon2Digest& message, LighterSignature& out) const noexcept;

 private:
  // Takes the pool for the calling thread on first use; aborts on any other thread after.
  void check_owner() noexcept;
  bool draw_nonce(NonceEntry& out) const noexcept;
  bool sign_with(const NonceEntry& nonce, const Poseidon2Digest& message,
                 LighterSignature& out) const noexcept;

  Scalar private_key_{};
  Fp5 public_key_{};
  NoncePool pool_;
  bool has_key_ = false;
  std::string key_error_;
  RandomSource source_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace quovix::venues::lighter
