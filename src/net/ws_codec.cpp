#include "quovix/net/ws_codec.hpp"

#include <openssl/rand.h>
#include <simdjson.h>
#include <time.h>

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quovix::net {

namespace {

uint64_t load64(const char* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store64(char* p, uint64_t v) noexcept { std::memcpy(p, &v, sizeof v); }

// splitmix64 finaliser: spreads a weak fallback seed over all 64 bits.
uint64_t mix64(uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// dst[i] = src[i] ^ the mask byte of position offset + i, eight bytes at a time; dst may be
// src (masking in place). The payload is masked on its way into the send buffer this way:
// one pass over it, not a copy and a second pass in place.
void xor_mask(char* dst, const char* src, uint64_t len, WsMaskKey mask, uint64_t offset) noexcept {
  // The mask rotated so that its first byte lines up with src[0], repeated over 8 bytes.
  unsigned char rotated[8];
  for (unsigned i = 0; i < 8; ++i) rotated[i] = mask[(offset + i) & 3];
  uint64_t m;
  std::memcpy(&m, rotated, sizeof m);
  uint64_t i = 0;
#if defined(__x86_64__)
  // Sixteen bytes a step (an order frame of 400 bytes is 25 steps).
  const __m128i m16 = _mm_set1_epi64x(static_cast<long long>(m));
  for (; i + 16 <= len; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(v, m16));
  }
#else
  for (; i + 16 <= len; i += 16) {
    store64(dst + i, load64(src + i) ^ m);
    store64(dst + i + 8, load64(src + i + 8) ^ m);
  }
#endif
  if (i + 8 <= len) {
    store64(dst + i, load64(src + i) ^ m);
    i += 8;
  }
  for (; i < len; ++i) dst[i] = static_cast<char>(src[i] ^ mask[(offset + i) & 3]);
}

void copy_masked(char* dst, const char* src, uint64_t len, WsMaskKey mask) noexcept {
  xor_mask(dst, src, len, mask, 0);
}

bool valid_close_code(uint16_t code) noexcept {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

void apply_ws_mask(char* data, uint64_t len, WsMaskKey mask, uint64_t offset) noexcept {
  xor_mask(data, data, len, mask, offset);
}

bool write_ws_frame(ByteBuffer& tx, uint8_t opcode, const void* payload, uint64_t len,
                    WsMaskKey mask) noexcept {
  if (len > tx.capacity) return false;
  const uint64_t h = ws_client_header_size(len);
  const uint64_t need = h + len;
  if (tx.space() < need) {
    if (tx.space() + tx.read < need) return false;
    const uint64_t unread = tx.unread();
    if (unread != 0) std::memmove(tx.data, tx.data + tx.read, unread);
    tx.read = 0;
    tx.write = unread;
  }
  auto* p = reinterpret_cast<unsigned char*>(tx.write_ptr());
  p[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0F));
  std::size_t at = 2;
  if (len <= 125) {
    p[1] = static_cast<unsigned char>(0x80 | len);
  } else if (len <= 65535) {
    p[1] = 0x80 | 126;
    p[2] = static_cast<unsigned char>(len >> 8);
    p[3] = static_cast<unsigned char>(len);
    at = 4;
  } else {
    p[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<unsigned char>(len >> (56 - 8 * i));
    at = 10;
  }
  std::memcpy(p + at, mask.data(), 4);
  char* body = tx.write_ptr() + h;
  if (len != 0) copy_masked(body, static_cast<const char*>(payload), len, mask);
  tx.write += need;
  return true;
}

void seed_mask_rng_with(uint64_t& state, uint64_t seed) noexcept {
  state = seed != 0 ? seed : kWsZeroSeedReplacement;
}

bool seed_mask_rng(uint64_t& state) noexcept {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) == 1) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    seed_mask_rng_with(state, word);
    return true;
  }
  // Never run on bytes the random source did not set.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t clock = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  seed_mask_rng_with(state, mix64(clock ^ reinterpret_cast<uintptr_t>(&state)));
  return false;
}

std::size_t make_close_payload(std::span<char, kWsMaxControlPayload> out, uint16_t code,
                               std::string_view reason) noexcept {
  std::size_t n = reason.size();
  if (n > kWsMaxControlPayload - 2) {
    n = kWsMaxControlPayload - 2;
    // Back off to the start of the character that would be cut.
    while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  }
  out[0] = static_cast<char>(code >> 8);
  out[1] = static_cast<char>(code & 0xFF);
  if (n != 0) std::memcpy(out.data() + 2, reason.data(), n);
  return 2 + n;
}

CloseCheck check_close_payload(const void* data, uint64_t len) noexcept {
  if (len == 0) return {};
  if (len == 1) return {kWsCloseProtocolError, "1-byte close payload"};
  const auto* p = static_cast<const unsigned char*>(data);
  const auto code = static_cast<uint16_t>((p[0] << 8) | p[1]);
  if (!valid_close_code(code)) return {kWsCloseProtocolError, "invalid close code"};
  if (!valid_utf8(reinterpret_cast<const char*>(p) + 2, len - 2)) {
    return {kWsCloseInvalidPayload, "close reason is not UTF-8"};
  }
  return {};
}

namespace {

// The implementation simdjson picks for this processor, looked up once: its free
// validate_utf8 fetches it through two calls on every message. Threads that race to set it
// store the same pointer.
std::atomic<const simdjson::implementation*> utf8_impl{nullptr};

[[gnu::noinline, gnu::cold]] const simdjson::implementation* choose_utf8_impl() noexcept {
  // Until the first call the active implementation is a stand-in that detects the best.
  [[maybe_unused]] const bool primed = simdjson::validate_utf8("", 0);
  const simdjson::implementation* chosen = simdjson::get_active_implementation();
  utf8_impl.store(chosen, std::memory_order_release);
  return chosen;
}

#if defined(__x86_64__)
// Market data is almost all ASCII, and ASCII is UTF-8: one OR over the bytes settles it
// without simdjson's per-call set-up and its copy of the last partial block. Returns n when
// every byte is ASCII, else the start of the 128-byte block holding the first that is not:
// the bytes before it are ASCII and end on a character boundary, so only the rest needs the
// full check. Loads overlap at the ends instead of running past them.
[[gnu::target("avx2")]] std::size_t ascii_prefix_avx2(const char* p, std::size_t n) noexcept {
  if (n >= 32) {
    std::size_t i = 0;
    for (; i + 128 <= n; i += 128) {
      const __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
      const __m256i b = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
      if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) != 0) return i;
    }
    const std::size_t block = i;
    __m256i any = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n - 32));
    for (; i + 32 <= n; i += 32) {
      any = _mm256_or_si256(any, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    }
    return _mm256_movemask_epi8(any) == 0 ? n : block;
  }
  if (n >= 16) {
    const __m128i any = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
    return _mm_movemask_epi8(any) == 0 ? n : 0;
  }
  uint64_t any = 0;
  if (n >= 8) {
    any = load64(p) | load64(p + n - 8);
  } else if (n >= 4) {
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, p + n - 4, sizeof b);
    any = a | b;
  } else {
    for (std::size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  }
  return (any & 0x8080808080808080ull) == 0 ? n : 0;
}

// Set once during load; false (simdjson alone) for anything that runs before that.
const bool kAsciiAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

bool valid_utf8(const char* data, std::size_t len) noexcept {
  if (len == 0) return true;
#if defined(__x86_64__)
  if (kAsciiAvx2) {
    const std::size_t ascii = ascii_prefix_avx2(data, len);
    if (ascii == len) return true;
    data += ascii;
    len -= ascii;
  }
#endif
  // What is not known to be ASCII goes to simdjson, so the verdict is its own.
  const simdjson::implementation* impl = utf8_impl.load(std::memory_order_acquire);
  if (impl == nullptr) [[unlikely]] impl = choose_utf8_impl();
  return impl->validate_utf8(data, len);
}

}  // namespace quovix::net
