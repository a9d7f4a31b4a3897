/*
 * Hands out zeroed memory, from the heap for small sizes and from a huge-page-aligned mapping for
 * large ones, and keeps bytes in a buffer with zeroed padding behind them. free_buffer tells the
 * two kinds apart by mapped_len, so that value must stay with its pointer. The heap path does not
 * write mapped_len; callers pass it in as 0.
 */
#include "quovix/core/buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace quovix {
namespace {

constexpr std::align_val_t kHeapAlign{64};

}  // namespace

void* alloc_buffer(std::size_t bytes, std::size_t& mapped_len) {
  if (bytes >= kHugeBufferThreshold) return alloc_huge_buffer(bytes, mapped_len);
  if (bytes == 0) bytes = 1;
  void* p = ::operator new(bytes, kHeapAlign);
  std::memset(p, 0, bytes);
  return p;
}

void* alloc_huge_buffer(std::size_t bytes, std::size_t& mapped_len) {
  if (bytes == 0) bytes = 1;
  // Leaves room for rounding up and for the extra page, so neither sum wraps.
  if (bytes > SIZE_MAX - 2 * kHugePageBytes) throw std::bad_alloc();
  const std::size_t size = (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  // The spare page makes an aligned start possible wherever the mapping lands. With H as the huge
  // page size, 1.5H rounds to 2H and maps 3H; a base 0.25H past a boundary leaves 0.75H to unmap
  // in front and 0.25H behind.
  const std::size_t span = size + kHugePageBytes;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (base + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::size_t head = start - base;
  const std::size_t tail = span - head - size;
  if (head != 0) ::munmap(raw, head);
  if (tail != 0) ::munmap(reinterpret_cast<void*>(start + size), tail);
  void* p = reinterpret_cast<void*>(start);
  // Advice only: a kernel without transparent huge pages still gives a usable mapping.
  (void)::madvise(p, size, MADV_HUGEPAGE);
  // Fresh anonymous pages read as zero already; writing them faults every page in now
  // rather than on the hot path.
  std::memset(p, 0, size);
  mapped_len = size;
  return p;
}

void free_buffer(void* p, std::size_t mapped_len) noexcept {
  if (p == nullptr) return;
  if (mapped_len != 0) {
    ::munmap(p, mapped_len);
  } else {
    ::operator delete(p, kHeapAlign);
  }
}

PaddedBuffer::PaddedBuffer(PaddedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PaddedBuffer& PaddedBuffer::operator=(PaddedBuffer&& other) noexcept {
  if (this != &other) {
    delete[] data_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PaddedBuffer::~PaddedBuffer() { delete[] data_; }

// Copies before deleting, so bytes may point into the current buffer and a failed new leaves it
// intact.
void PaddedBuffer::assign(const char* bytes, std::size_t length) {
  char* fresh = new char[length + kPadding];
  if (length != 0) std::memcpy(fresh, bytes, length);
  std::memset(fresh + length, 0, kPadding);
  delete[] data_;
  data_ = fresh;
  size_ = length;
}

}  // namespace quovix
