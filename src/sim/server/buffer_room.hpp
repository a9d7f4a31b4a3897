#pragma once
// Room in a server connection's buffer. Connections start with small buffers and grow
// them on demand up to their limit, so an idle connection holds a few KiB.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "quovix/net/byte_buffer.hpp"

namespace quovix::net {

// Room for need more bytes behind the unread ones: compacts, else grows (at least
// doubling) up to max. False when even max cannot hold them, or the allocation failed.
inline bool make_room(ByteBuffer& b, uint64_t need, uint64_t max, bool padded) noexcept {
  if (b.space() >= need) return true;
  const uint64_t unread = b.unread();
  if (b.capacity - unread >= need) {
    std::memmove(b.data, b.read_ptr(), unread);
    b.read = 0;
    b.write = unread;
    return true;
  }
  if (unread + need > max) return false;
  try {
    b.reallocate(std::min(max, std::max(b.capacity * 2, unread + need)), padded);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace quovix::net
