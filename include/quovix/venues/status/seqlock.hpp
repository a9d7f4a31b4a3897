#pragma once
// Single-writer sequence locks over plain records that other threads copy out: the
// writer makes the word odd, writes, makes it even, and never waits; a reader retries
// while the word is odd or moved during its copy. The record is copied in 8-byte atomic
// words, so a torn copy is a mix of whole words and never undefined behaviour. Each word
// is a release store and an acquire load (plain moves on x86) rather than fences, which
// ThreadSanitizer cannot follow: a reader that sees any word of a newer write also sees
// the odd sequence that preceded it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quovix::venues {

template <class T>
inline constexpr bool kSeqlockRecord = std::is_trivially_copyable_v<T> && sizeof(T) % 8 == 0 &&
                                       alignof(T) >= 8;

namespace seqlock_detail {
template <class T>
inline void store_words(T& dst, const T& src) noexcept {
  auto* d = reinterpret_cast<uint64_t*>(&dst);
  const auto* s = reinterpret_cast<const uint64_t*>(&src);
  for (std::size_t i = 0; i < sizeof(T) / 8; ++i) __atomic_store_n(d + i, s[i], __ATOMIC_RELEASE);
}
template <class T>
inline void load_words(T& dst, const T& src) noexcept {
  auto* d = reinterpret_cast<uint64_t*>(&dst);
  const auto* s = reinterpret_cast<const uint64_t*>(&src);
  for (std::size_t i = 0; i < sizeof(T) / 8; ++i) d[i] = __atomic_load_n(s + i, __ATOMIC_ACQUIRE);
}
inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}
}  // namespace seqlock_detail

// Writer side, split so a test can hold the word odd.
inline void seqlock_begin(std::atomic<uint32_t>& seq) noexcept {
  seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
inline void seqlock_end(std::atomic<uint32_t>& seq) noexcept {
  seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

template <class T>
inline void seqlock_write(std::atomic<uint32_t>& seq, T& published, const T& value) noexcept {
  static_assert(kSeqlockRecord<T>);
  seqlock_begin(seq);
  seqlock_detail::store_words(published, value);
  seqlock_end(seq);
}

// One copy attempt: true when it is stable. out holds whatever was copied.
template <class T>
inline bool seqlock_try_read(const std::atomic<uint32_t>& seq, const T& published,
                             T& out) noexcept {
  static_assert(kSeqlockRecord<T>);
  const uint32_t before = seq.load(std::memory_order_acquire);
  if ((before & 1u) != 0) return false;
  seqlock_detail::load_words(out, published);
  return seq.load(std::memory_order_relaxed) == before;
}

// Up to `attempts` tries, starting from a zeroed out: false leaves the last copy taken
// (possibly torn), or zeros when the word was odd every time. A failed try pauses before
// the next, longer each time (up to 64 pauses): back-to-back tries could all fall inside
// one slow write (a large block under a sanitizer) and return it torn.
template <class T>
inline bool seqlock_read(const std::atomic<uint32_t>& seq, const T& published, T& out,
                         int attempts = 100) noexcept {
  std::memset(static_cast<void*>(&out), 0, sizeof out);
  for (int i = 0; i < attempts; ++i) {
    const uint32_t before = seq.load(std::memory_order_acquire);
    if ((before & 1u) == 0) {
      seqlock_detail::load_words(out, published);
      if (seq.load(std::memory_order_relaxed) == before) return true;
    }
    for (int p = 0; p < (1 << (i < 6 ? i : 6)); ++p) seqlock_detail::cpu_pause();
  }
  return false;
}

// Retries, pausing between attempts, until the copy is stable (the writer never stalls
// mid-write for long: it is one copy on the venue thread).
template <class T>
inline void seqlock_read_stable(const std::atomic<uint32_t>& seq, const T& published,
                                T& out) noexcept {
  while (!seqlock_try_read(seq, published, out)) seqlock_detail::cpu_pause();
}

}  // namespace quovix::venues
