#pragma once
// The system calls of the journal writer and of journal pruning, behind one seam so tests
// can inject a full disk, an I/O error or a failing mapping, and read the idle waits and
// the clock. None of them runs per record.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quovix {

class JournalFs {
 public:
  virtual ~JournalFs() = default;
  // As the system calls: -1 with errno on failure, unless said otherwise.
  virtual int open(const char* path, int flags, unsigned mode) noexcept;
  virtual int close(int fd) noexcept;
  // posix_fallocate: 0, or the error number (errno is not used).
  virtual int fallocate(int fd, uint64_t offset, uint64_t len) noexcept;
  // A read-write shared mapping of [0, len); MAP_FAILED with errno on failure.
  virtual void* mmap(int fd, std::size_t len) noexcept;
  virtual int munmap(void* addr, std::size_t len) noexcept;
  // Maps the pages of [addr, addr + len) in one call (MADV_POPULATE_WRITE), so the copies
  // into them take no page fault each; only a speed-up, a failure is ignored.
  virtual void populate(void* addr, std::size_t len) noexcept;
  virtual int msync(void* addr, std::size_t len, int flags) noexcept;
  virtual int fdatasync(int fd) noexcept;
  virtual int ftruncate(int fd, uint64_t len) noexcept;
  virtual int unlink(const char* path) noexcept;
  virtual int rename(const char* from, const char* to) noexcept;
  // Process-private futex wait while *word == expected, at most timeout_ns.
  virtual void futex_wait(std::atomic<uint32_t>* word, uint32_t expected,
                          int64_t timeout_ns) noexcept;
  // CLOCK_MONOTONIC nanoseconds.
  virtual int64_t mono_ns() noexcept;
};

// The real calls; one process-wide instance.
JournalFs& real_journal_fs() noexcept;

}  // namespace quovix
