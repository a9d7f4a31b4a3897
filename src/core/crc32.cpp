/*
 * Computes the reflected CRC-32 in one of two ways that give the same result. crc32_update sends
 * inputs of 64 bytes or more to carry-less multiplication where the CPU has it, and the rest to a
 * byte table. The folded path also ends in the table, for the bytes that do not fill a 16-byte
 * block.
 */
#include "quovix/core/crc32.hpp"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quovix {
namespace {

constexpr uint32_t kCrc32Poly = 0xEDB88320u;  // reflected IEEE 802.3 polynomial

// Each entry is the effect of shifting one byte out: 0x80 reaches 1 after seven rounds, and the
// eighth makes it 0xEDB88320.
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

// Inverting on entry undoes the inversion on exit, so a result can be passed back in to continue;
// length 0 returns crc.
uint32_t crc32_table(const uint8_t* p, std::size_t len, uint32_t crc) noexcept {
  uint32_t c = ~crc;
  for (std::size_t i = 0; i < len; ++i) c = kCrc32Table[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return ~c;
}

#if defined(__x86_64__)
// x^e mod P (P the CRC-32 polynomial 0x104C11DB7), bit-reflected into 32 bits and shifted
// left once: a folding constant of the reflected CRC. The steps below use e = 4 * 128 +-
// 32 (four lanes, 64 bytes on), 128 +- 32 (one lane, 16 bytes on) and 64 (128 bits to 64).
constexpr uint64_t fold_constant(unsigned e) noexcept {
  // For e = 32 the last shift reaches bit 32 and the reduction leaves 0x04C11DB7, which reflects
  // to 0xEDB88320 and is returned as 0x1DB710640.
  uint64_t r = 1;
  for (unsigned i = 0; i < e; ++i) {
    r <<= 1;
    if (((r >> 32) & 1) != 0) r ^= 0x104C11DB7u;
  }
  uint64_t out = 0;
  for (unsigned i = 0; i < 32; ++i) out |= ((r >> i) & 1) << (31 - i);
  return out << 1;
}

// floor(x^64 / P) bit-reflected into 33 bits: Barrett's constant for the last step.
constexpr uint64_t barrett_mu() noexcept {
  unsigned __int128 r = static_cast<unsigned __int128>(1) << 64;
  uint64_t q = 0;
  // Long division without carries: each set bit gives a quotient bit and is cancelled by P shifted
  // up to it.
  for (int i = 64; i >= 32; --i) {
    if (((r >> i) & 1) != 0) {
      q |= uint64_t{1} << (i - 32);
      r ^= static_cast<unsigned __int128>(0x104C11DB7u) << (i - 32);
    }
  }
  uint64_t out = 0;
  for (unsigned i = 0; i < 33; ++i) out |= ((q >> i) & 1) << (32 - i);
  return out;
}

constexpr uint64_t kFold4Lo = fold_constant(4 * 128 + 32);
constexpr uint64_t kFold4Hi = fold_constant(4 * 128 - 32);
constexpr uint64_t kFold1Lo = fold_constant(128 + 32);
constexpr uint64_t kFold1Hi = fold_constant(128 - 32);
constexpr uint64_t kFold64 = fold_constant(64);
constexpr uint64_t kPolyReflected = 0x1DB710641u;
constexpr uint64_t kBarrettMu = barrett_mu();

// In reflected order the low half holds the higher powers, so it takes the constant with the
// larger exponent.
[[gnu::target("pclmul,sse4.1")]] inline __m128i fold(__m128i x, __m128i k) noexcept {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

[[gnu::target("pclmul,sse4.1")]] inline __m128i load(const uint8_t* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// crc32_table's result for n >= 64 bytes: four lanes folded 64 bytes a step, then into
// one, then reduced to 32 bits; the last n % 16 bytes go through the table.
[[gnu::target("pclmul,sse4.1")]] uint32_t crc32_folded(const uint8_t* p, std::size_t n,
                                                           uint32_t crc) noexcept {
  const auto k4 = _mm_set_epi64x(static_cast<long long>(kFold4Hi),
                                 static_cast<long long>(kFold4Lo));
  const auto k1 = _mm_set_epi64x(static_cast<long long>(kFold1Hi),
                                 static_cast<long long>(kFold1Lo));
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  n -= 64;
  // Of 150 bytes, 64 are already loaded, one pass here takes 64, one 16-byte fold below follows,
  // and 6 go to the table.
  for (; n >= 64; p += 64, n -= 64) {
    x0 = _mm_xor_si128(fold(x0, k4), load(p));
    x1 = _mm_xor_si128(fold(x1, k4), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, k4), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, k4), load(p + 48));
  }
  // x0 holds the earliest bytes, so it is carried 16 bytes on into each later lane in turn.
  __m128i x = _mm_xor_si128(fold(x0, k1), x1);
  x = _mm_xor_si128(fold(x, k1), x2);
  x = _mm_xor_si128(fold(x, k1), x3);
  for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(fold(x, k1), load(p));
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i t = _mm_clmulepi64_si128(x, k1, 0x10);
  x = _mm_xor_si128(_mm_srli_si128(x, 8), t);
  t = _mm_srli_si128(x, 4);
  x = _mm_clmulepi64_si128(_mm_and_si128(x, low32),
                           _mm_cvtsi64_si128(static_cast<long long>(kFold64)), 0x00);
  x = _mm_xor_si128(x, t);
  const auto pm = _mm_set_epi64x(static_cast<long long>(kBarrettMu),
                                 static_cast<long long>(kPolyReflected));
  // The first product gives the quotient, the second the multiple of P to remove; the remainder
  // lands in the second 32-bit lane.
  t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), pm, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), pm, 0x00);
  x = _mm_xor_si128(x, t);
  // Inverted because crc32_table inverts again on entry; even with no bytes left, its exit
  // inversion completes the result.
  return crc32_table(p, n, ~static_cast<uint32_t>(_mm_extract_epi32(x, 1)));
}

bool has_clmul() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

// Reads as false until initialised, so an earlier call takes the table path and gets the same
// answer.
const bool kClmul = has_clmul();
#endif


}  // namespace

uint32_t crc32_update(const void* data, std::size_t len, uint32_t crc) noexcept {
  const auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (len >= 64 && kClmul) return crc32_folded(p, len, crc);
#endif
  return crc32_table(p, len, crc);
}

}  // namespace quovix
