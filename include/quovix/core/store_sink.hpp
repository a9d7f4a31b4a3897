#pragma once
// The engine's side of the store ring: every store record the engine writes goes through
// one StoreSink, which owns the record sequence, stamps the session id and counts what a
// full ring drops. Engine thread only; nothing here allocates, locks or throws.
//
// Every store record carries, besides its own fields:
//     0  4  length (a multiple of 64)    4  1  record kind
//    16  8  store sequence, stamped here (the previous sequence + 1)
//    40  8  session id, stamped here

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quovix/core/msg_ring.hpp"

namespace quovix {

inline constexpr std::size_t kStoreSequenceAt = 16;
inline constexpr std::size_t kStoreSessionAt = 40;

struct StoreSink {
  MsgRing* ring = nullptr;  // none when the session records no store
  uint64_t sequence = 0;    // sequence of the last record published
  uint64_t session_id = 0;
  uint64_t written = 0;
  uint64_t dropped = 0;     // refused by a full ring

  bool present() const noexcept { return ring != nullptr; }

  // Publishes a copy of the record's len bytes with the next sequence and the session id.
  // False when there is no ring (nothing counted) or the ring is full (counted as a drop).
  // A length that is not a whole number of granules could never be consumed past, so it
  // is dropped too.
  bool write(const void* record, uint32_t len) noexcept {
    if (ring == nullptr) return false;
    if (len < kStoreSessionAt + 8 || len % kRingMsgGranule != 0) {
      ++dropped;
      return false;
    }
    uint8_t* p = ring->reserve(len);
    if (p == nullptr) {
      ++dropped;
      return false;
    }
    std::memcpy(p, record, len);
    const uint64_t seq = sequence + 1;
    std::memcpy(p + kStoreSequenceAt, &seq, sizeof seq);
    std::memcpy(p + kStoreSessionAt, &session_id, sizeof session_id);
    ring->commit();
    sequence = seq;
    ++written;
    return true;
  }
};

}  // namespace quovix
