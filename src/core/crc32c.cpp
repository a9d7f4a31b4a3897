#include "quovix/core/crc32c.hpp"

#include <nmmintrin.h>

#include <array>
#include <cstring>

namespace quovix {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli polynomial

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

uint32_t crc32c_update(const void* data, std::size_t len, uint32_t crc) noexcept {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t c = ~crc;
  for (std::size_t i = 0; i < len; ++i) c = kTable[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return ~c;
}

__attribute__((target("sse4.2"))) uint32_t crc32c_update_hw(const void* data, std::size_t len,
                                                            uint32_t crc) noexcept {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t c = ~crc;
  while (len >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
    p += 8;
    len -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (len > 0) {
    c32 = _mm_crc32_u8(c32, *p++);
    --len;
  }
  return ~c32;
}

bool crc32c_hw_available() noexcept {
  // May run from a static initialiser, before libgcc has probed the processor.
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}

// Starts as the portable routine (constant-initialised, so usable by any static
// initialiser) and is upgraded once during load.
Crc32cFn crc32c_fn = &crc32c_update;

namespace {
const bool kCrcChosen = [] {
  if (crc32c_hw_available()) crc32c_fn = &crc32c_update_hw;
  return true;
}();
}  // namespace

}  // namespace quovix
