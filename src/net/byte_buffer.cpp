#include "quovix/net/byte_buffer.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace quovix::net {

namespace {

constexpr std::align_val_t kAlign{64};

// One allocation form for every buffer, so release needs no record of which it was.
char* allocate(uint64_t bytes) { return static_cast<char*>(::operator new(bytes == 0 ? 1 : bytes, kAlign)); }

char* allocate_zeroed(uint64_t bytes) {
  char* p = allocate(bytes);
  std::memset(p, 0, bytes);
  return p;
}

}  // namespace

ByteBuffer::~ByteBuffer() { release(); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : capacity(std::exchange(other.capacity, 0)),
      data(std::exchange(other.data, nullptr)),
      read(std::exchange(other.read, 0)),
      write(std::exchange(other.write, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    capacity = std::exchange(other.capacity, 0);
    data = std::exchange(other.data, nullptr);
    read = std::exchange(other.read, 0);
    write = std::exchange(other.write, 0);
  }
  return *this;
}

void ByteBuffer::init_padded(uint64_t cap) {
  char* p = allocate_zeroed(cap + kPadding);
  release();
  data = p;
  capacity = cap;
}

void ByteBuffer::init_padded_untouched(uint64_t cap) {
  char* p = allocate(cap + kPadding);
  std::memset(p + cap, 0, kPadding);
  release();
  data = p;
  capacity = cap;
}

void ByteBuffer::init(uint64_t cap) {
  char* p = allocate_zeroed(cap);
  release();
  data = p;
  capacity = cap;
}

void ByteBuffer::reallocate(uint64_t cap, bool padded) {
  const uint64_t n = unread();
  char* p = allocate(cap + (padded ? kPadding : 0));
  if (n != 0) std::memcpy(p, read_ptr(), n);
  if (padded) std::memset(p + cap, 0, kPadding);
  release();
  data = p;
  capacity = cap;
  write = n;
}

void ByteBuffer::release() noexcept {
  if (data != nullptr) ::operator delete(data, kAlign);
  data = nullptr;
  capacity = 0;
  read = 0;
  write = 0;
}

}  // namespace quovix::net
