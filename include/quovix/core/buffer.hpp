#pragma once
// Zeroed, aligned memory for large hot-path arrays, and the padded copy the JSON parser
// reads (it needs 64 readable bytes past the end of its input).

#include <cstddef>

namespace quovix {

// Below this size buffers come from the heap, from it on from 2 MiB-aligned mappings.
inline constexpr std::size_t kHugeBufferThreshold = std::size_t{1} << 20;
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Zeroed memory, at least 64-byte aligned. Heap blocks leave mapped_len untouched, so
// callers set it to 0 first and hand the same value to free_buffer. A request of 0
// bytes gets a 1-byte block. Throws std::bad_alloc.
void* alloc_buffer(std::size_t bytes, std::size_t& mapped_len);

// Zeroed, 2 MiB-aligned private mapping of bytes rounded up to 2 MiB, advised for
// transparent huge pages and pre-faulted; mapped_len receives the mapped length.
// Throws std::bad_alloc when the mapping fails.
void* alloc_huge_buffer(std::size_t bytes, std::size_t& mapped_len);

// Unmaps when mapped_len is not 0, else frees the aligned heap block. Null is ignored.
void free_buffer(void* p, std::size_t mapped_len) noexcept;

// An owned copy of some bytes followed by 64 zero bytes.
class PaddedBuffer {
 public:
  static constexpr std::size_t kPadding = 64;

  PaddedBuffer() = default;
  PaddedBuffer(const PaddedBuffer&) = delete;
  PaddedBuffer& operator=(const PaddedBuffer&) = delete;
  PaddedBuffer(PaddedBuffer&& other) noexcept;
  PaddedBuffer& operator=(PaddedBuffer&& other) noexcept;
  ~PaddedBuffer();

  // Replaces the contents with a copy of length bytes. Throws std::bad_alloc, in which
  // case the previous contents are kept.
  void assign(const char* bytes, std::size_t length);

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quovix
