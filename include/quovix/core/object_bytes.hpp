#pragma once
// Zeroing and copying a fixed number of bytes, or a plain object, in pieces. At -O2 GCC
// makes one memset or memcpy of more than 64 bytes a rep stos / rep movs, whose start-up
// alone costs more than the 88- to 288-byte objects of the hot paths; 64-byte copies stay
// vector moves. Zeroing is written as 16-byte stores: in a block GCC guesses cold it
// turns even a 64-byte memset into a rep stos.

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quovix {

namespace object_detail {
template <std::size_t... K>
[[gnu::always_inline]] inline void zero_pieces(unsigned char* d,
                                               std::index_sequence<K...>) noexcept {
#if defined(__SSE2__)
  [[maybe_unused]] const __m128i z = _mm_setzero_si128();
  (_mm_storeu_si128(reinterpret_cast<__m128i*>(d + K * 16), z), ...);
#else
  (std::memset(d + K * 16, 0, 16), ...);
#endif
}
template <std::size_t... K>
inline void copy_pieces(unsigned char* d, const unsigned char* s,
                        std::index_sequence<K...>) noexcept {
  (std::memcpy(d + K * 64, s + K * 64, 64), ...);
}
}  // namespace object_detail

template <std::size_t N>
[[gnu::always_inline]] inline void zero_bytes(void* p) noexcept {
  auto* d = static_cast<unsigned char*>(p);
  object_detail::zero_pieces(d, std::make_index_sequence<N / 16>{});
  if constexpr (N % 16 != 0) std::memset(d + N / 16 * 16, 0, N % 16);
}
template <std::size_t N>
inline void copy_bytes(void* dst, const void* src) noexcept {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  object_detail::copy_pieces(d, s, std::make_index_sequence<N / 64>{});
  if constexpr (N % 64 != 0) std::memcpy(d + N / 64 * 64, s + N / 64 * 64, N % 64);
}

template <class T>
[[gnu::always_inline]] inline void zero_object(T& obj) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  zero_bytes<sizeof(T)>(&obj);
}
template <class T>
inline void copy_object(T& dst, const T& src) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  copy_bytes<sizeof(T)>(&dst, &src);
}

}  // namespace quovix
