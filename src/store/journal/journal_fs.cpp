#include "quovix/store/journal_fs.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "quovix/core/clock.hpp"

namespace quovix {

int JournalFs::open(const char* path, int flags, unsigned mode) noexcept {
  return ::open(path, flags, static_cast<mode_t>(mode));
}

int JournalFs::close(int fd) noexcept { return ::close(fd); }

int JournalFs::fallocate(int fd, uint64_t offset, uint64_t len) noexcept {
  return ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(len));
}

void* JournalFs::mmap(int fd, std::size_t len) noexcept {
  return ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

int JournalFs::munmap(void* addr, std::size_t len) noexcept { return ::munmap(addr, len); }

void JournalFs::populate(void* addr, std::size_t len) noexcept {
#ifdef MADV_POPULATE_WRITE
  ::madvise(addr, len, MADV_POPULATE_WRITE);
#else
  (void)addr;
  (void)len;
#endif
}

int JournalFs::msync(void* addr, std::size_t len, int flags) noexcept {
  return ::msync(addr, len, flags);
}

int JournalFs::fdatasync(int fd) noexcept { return ::fdatasync(fd); }

int JournalFs::ftruncate(int fd, uint64_t len) noexcept {
  return ::ftruncate(fd, static_cast<off_t>(len));
}

int JournalFs::unlink(const char* path) noexcept { return ::unlink(path); }

int JournalFs::rename(const char* from, const char* to) noexcept {
  return std::rename(from, to);
}

void JournalFs::futex_wait(std::atomic<uint32_t>* word, uint32_t expected,
                           int64_t timeout_ns) noexcept {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(timeout_ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(timeout_ns % 1'000'000'000);
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &ts,
            nullptr, 0);
}

int64_t JournalFs::mono_ns() noexcept { return mono_clock_ns(); }

JournalFs& real_journal_fs() noexcept {
  static JournalFs fs;
  return fs;
}

}  // namespace quovix
