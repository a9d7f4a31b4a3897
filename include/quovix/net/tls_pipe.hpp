#pragma once
// In-memory transport for TLS endpoints that talk to each other without sockets (the TLS
// self test): two pipes, one per direction, each read through a PipeStream.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quovix/net/io_result.hpp"

namespace quovix::net {

// Bytes written at the back, read from the front; an empty pipe would block unless it is
// closed, which reads as end of stream.
struct MemoryPipe {
  std::vector<uint8_t> bytes;
  std::size_t read_pos = 0;
  bool closed = false;
  std::size_t read_limit = 0;  // most bytes one read may move; 0 for no limit

  std::size_t unread() const noexcept { return bytes.size() - read_pos; }
  // Bytes moved into out; 0 when empty (see closed).
  std::size_t take(void* out, std::size_t size) noexcept;
  void put(const void* data, std::size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + len);
  }
};

// The lower stream of an in-memory TLS endpoint, with the results of a socket stream:
// would block, end of stream, or invalid_state without a pipe or when disabled.
struct PipeStream {
  MemoryPipe* in = nullptr;
  MemoryPipe* out = nullptr;
  bool disabled = false;
  bool short_read = false;

  IoResult read(void* buf, std::size_t size) noexcept;
  // A closed outgoing pipe is a closed peer.
  IoResult write(const void* data, std::size_t len) noexcept;
  void close() noexcept { disabled = true; }
};

}  // namespace quovix::net
