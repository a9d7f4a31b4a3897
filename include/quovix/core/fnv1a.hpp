#pragma once
// FNV-1a 64: the one text hash of stored and journaled fingerprints (configuration text,
// session fields). Not for tables under attack: it is a fingerprint, not a keyed hash.

#include <cstdint>
#include <string_view>

namespace quovix {

inline constexpr uint64_t kFnv1a64Offset = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001b3ULL;

// Continues a hash over more bytes; start from kFnv1a64Offset.
constexpr uint64_t fnv1a64_update(uint64_t h, std::string_view bytes) noexcept {
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnv1a64Prime;
  }
  return h;
}

constexpr uint64_t fnv1a64(std::string_view bytes) noexcept {
  return fnv1a64_update(kFnv1a64Offset, bytes);
}

static_assert(fnv1a64("") == 0xcbf29ce484222325ULL);
static_assert(fnv1a64("a") == 0xaf63dc4c8601ec8cULL);

}  // namespace quovix
