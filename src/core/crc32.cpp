#include "quovix/core/crc32.hpp"

#include <array>

namespace quovix {
namespace {

constexpr uint32_t kCrc32Poly = 0xEDB88320u;  // reflected IEEE 802.3 polynomial

constexpr std::array<uint32_t, 256> crc32_make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrc32Poly : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kCrc32Table = crc32_make_table();

}  // namespace

uint32_t crc32_update(const void* data, std::size_t len, uint32_t crc) noexcept {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t c = ~crc;
  for (std::size_t i = 0; i < len; ++i) c = kCrc32Table[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return ~c;
}

}  // namespace quovix
