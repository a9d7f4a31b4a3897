#pragma once
// Keccak-256 as Ethereum uses it: the Keccak submission's padding (domain byte 0x01), not
// FIPS 202 SHA3-256's (0x06), which is all OpenSSL 3.0 offers. Rate 136 bytes, 32-byte
// digest, state bytes mapped little-endian into the 25 lanes.
//
// Nothing here branches on or indexes by the data: the work depends only on the lengths,
// so hashing a secret leaks nothing through timing. The sponge is a plain value on the
// caller's stack; no allocation, no shared state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quovix::net {

using Keccak256Digest = std::array<uint8_t, 32>;

inline constexpr std::size_t kKeccak256Rate = 136;
// The first padding byte: 0x01 for Keccak, 0x06 for SHA3 (tests compare with OpenSSL).
inline constexpr uint8_t kKeccakDomain = 0x01;
inline constexpr uint8_t kSha3Domain = 0x06;

// Keccak-f[1600], 24 rounds, in place.
void keccak_f1600(uint64_t state[25]) noexcept;

// A running sponge: update with the message in any number of parts, then finish once.
class Keccak256 {
 public:
  explicit Keccak256(uint8_t domain = kKeccakDomain) noexcept : domain_(domain) {}

  Keccak256& update(const void* data, std::size_t n) noexcept;
  Keccak256& update(std::string_view text) noexcept { return update(text.data(), text.size()); }
  Keccak256& update(const Keccak256Digest& d) noexcept { return update(d.data(), d.size()); }
  // Pads and squeezes; the sponge is spent afterwards.
  Keccak256Digest finish() noexcept;

 private:
  uint64_t lanes_[25] = {};
  std::size_t position_ = 0;  // bytes of the current block absorbed
  uint8_t domain_;
};

Keccak256Digest keccak256(const void* data, std::size_t n) noexcept;
inline Keccak256Digest keccak256(std::string_view text) noexcept {
  return keccak256(text.data(), text.size());
}

}  // namespace quovix::net
