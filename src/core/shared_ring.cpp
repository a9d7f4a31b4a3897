// Opening a shared ring file that another process created.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quovix/core/errno_text.hpp"
#include "quovix/core/msg_ring.hpp"

namespace quovix {
namespace {

bool fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

}  // namespace

// Maps the file at path and hands it to view once its header checks out. On failure view is
// untouched and error, if given, says why. opened receives the path even when the open fails.
bool open_shared_ring(const char* path, RingView& view, std::string* error,
                      std::vector<std::string>* opened) {
  // strnlen stops at kSharedRingPathMax, so a path that fills an array of that size needs no
  // terminator.
  const std::string p(path, ::strnlen(path, kSharedRingPathMax));
  if (opened != nullptr) opened->push_back(p);

  // Write access is needed because RingView stores the tail in the file.
  const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(error, errno_text("cannot open", p));

  struct stat st {};
  // Touching mapped pages past the end of a file raises SIGBUS, so the size is checked before the
  // header is read.
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kSharedRingHeaderBytes)) {
    ::close(fd);
    return fail(error, p + ": not a shared ring (too short)");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // close() may change errno, so it is saved first. The mapping stays valid without the
  // descriptor.
  const int map_errno = errno;
  ::close(fd);
  if (map == MAP_FAILED) {
    errno = map_errno;
    return fail(error, errno_text("mmap", p));
  }

  // The other process may write the page while we look: read every field once.
  auto* base = static_cast<uint8_t*>(map);
  SharedRingHeader h;
  // The checks below use this private copy, so capacity cannot change between its test and its use
  // for mask_.
  std::memcpy(&h, base, offsetof(SharedRingHeader, reserved1));
  auto* positions = reinterpret_cast<uint64_t*>(base + offsetof(SharedRingHeader, head));
  auto* tail_word = reinterpret_cast<uint64_t*>(base + offsetof(SharedRingHeader, tail));
  const uint64_t head = std::atomic_ref<uint64_t>(*positions).load(std::memory_order_acquire);
  const uint64_t tail = std::atomic_ref<uint64_t>(*tail_word).load(std::memory_order_acquire);

  // Below one granule no message fits and a record header could reach past the end.
  const bool ours = std::memcmp(h.magic, kSharedRingMagic, sizeof h.magic) == 0 &&
                    h.version == kSharedRingVersion && std::has_single_bit(h.capacity) &&
                    h.capacity >= kRingMsgGranule && size - kSharedRingHeaderBytes == h.capacity;
  if (!ours) {
    ::munmap(map, size);
    return fail(error, p + ": not a shared ring of this version");
  }
  // OR-ing the positions tests both for alignment at once. The difference is unsigned, so a tail
  // ahead of the head fails too.
  if (head - tail > h.capacity || ((head | tail) & (kRingMsgGranule - 1)) != 0) {
    ::munmap(map, size);
    return fail(error, p + ": shared ring positions are corrupt");
  }

  RingView fresh;
  fresh.map_ = map;
  fresh.map_len_ = size;
  fresh.positions_ = positions;
  fresh.data_ = base + kSharedRingHeaderBytes;
  // capacity is a power of two here, so position & mask_ gives the offset: with 4096 bytes, 4160 &
  // 4095 = 64.
  fresh.mask_ = h.capacity - 1;
  fresh.cached_tail_ = tail;
  fresh.cached_head_ = head;
  // Move assignment unmaps whatever view held before.
  view = std::move(fresh);
  return true;
}

}  // namespace quovix
