#pragma once
// Receive and send buffers of the HTTP and WebSocket clients.

#include <cstddef>
#include <cstdint>

namespace quovix::net {

// Bytes in [read, write) are unread; write never exceeds capacity. The buffer owns data.
struct ByteBuffer {
  uint64_t capacity = 0;
  char* data = nullptr;
  uint64_t read = 0;
  uint64_t write = 0;

  // Padding behind the capacity of a receive buffer: zeroed and never written, so parsers
  // may load a few bytes past the data without leaving the allocation.
  static constexpr uint64_t kPadding = 64;

  ByteBuffer() noexcept = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Receive buffers: capacity + 64 zeroed bytes, 64-byte aligned. Throws std::bad_alloc.
  // Zeroing touches every page up front, so a long-lived client takes no page fault on
  // its hot path.
  void init_padded(uint64_t cap);
  // Send buffers: exactly cap zeroed bytes. Throws std::bad_alloc.
  void init(uint64_t cap);
  // For a client that lives for one exchange: capacity + 64 bytes of which only the
  // padding is zeroed, so a 16 MiB ceiling costs the pages a reply fills, not a 16 MiB
  // fill. Throws std::bad_alloc.
  void init_padded_untouched(uint64_t cap);
  // Frees the storage; the buffer is then empty with capacity 0.
  void release() noexcept;
  // For buffers that start small and grow on demand (the simulator's connections): moves
  // the unread bytes to offset 0 of a new allocation of cap bytes (cap >= unread()). Only
  // the padding (when padded) is zeroed, so growing costs a copy, not a page-touching fill.
  // Throws std::bad_alloc, leaving the buffer as it was.
  void reallocate(uint64_t cap, bool padded);

  uint64_t unread() const noexcept { return write - read; }
  uint64_t space() const noexcept { return capacity - write; }
  char* read_ptr() noexcept { return data + read; }
  const char* read_ptr() const noexcept { return data + read; }
  char* write_ptr() noexcept { return data + write; }
};

}  // namespace quovix::net
