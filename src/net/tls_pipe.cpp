/*
 * Carries bytes between two endpoints in memory: what one PipeStream writes to its out pipe, the
 * other takes from its in pipe, in order.
 */
#include "quovix/net/tls_pipe.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace quovix::net {

namespace {
// Consumed bytes are moved out of the way only past this, so small reads stay cheap.
constexpr std::size_t kCompactAfter = 65536;
}  // namespace

std::size_t MemoryPipe::take(void* out, std::size_t size) noexcept {
  std::size_t n = std::min(size, unread());
  // A read_limit of zero means no limit; with a limit of 5, 12 unread bytes and size 8, the call
  // hands over 5.
  if (read_limit != 0) n = std::min(n, read_limit);
  if (n == 0) return 0;
  std::memcpy(out, bytes.data() + read_pos, n);
  read_pos += n;
  if (read_pos == bytes.size()) {
    bytes.clear();
    read_pos = 0;
  } else if (read_pos > kCompactAfter) {
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(read_pos));
    read_pos = 0;
  }
  return n;
}

IoResult PipeStream::read(void* buf, std::size_t size) noexcept {
  short_read = false;
  if (in == nullptr || disabled) return IoResult::fail(NetError::invalid_state);
  if (size == 0) return IoResult{};
  const std::size_t n = in->take(buf, size);
  // Bytes still in a closed pipe are delivered first; the close shows only once take() finds
  // nothing.
  if (n == 0) return in->closed ? IoResult::peer_closed() : IoResult::read_blocked();
  short_read = n < size;
  return IoResult::of(static_cast<int64_t>(n));
}

IoResult PipeStream::write(const void* data, std::size_t len) noexcept {
  if (out == nullptr || disabled) return IoResult::fail(NetError::invalid_state);
  if (out->closed) return IoResult::peer_closed();
  try {
    out->put(data, len);
  } catch (const std::bad_alloc&) {
    // The method is noexcept, so a failed allocation has to become a result here.
    return IoResult::sys_error(ENOMEM);
  }
  return IoResult::of(static_cast<int64_t>(len));
}

}  // namespace quovix::net
