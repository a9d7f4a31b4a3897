#include "fake_journal_fs.hpp"

#include <sys/mman.h>

#include <cerrno>

#include "quovix/core/msg_ring.hpp"

namespace quovix::test {

void FakeJournalFs::fail(FsOp op, int err, uint64_t from, uint64_t times) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_[static_cast<int>(op)] = {err, from, times};
}

uint64_t FakeJournalFs::total_calls() const {
  uint64_t n = 0;
  for (const auto& c : counts_) n += c.load();
  return n;
}

int FakeJournalFs::take(FsOp op) noexcept {
  const int i = static_cast<int>(op);
  const uint64_t call = counts_[i].fetch_add(1) + 1;
  std::lock_guard<std::mutex> lock(mutex_);
  const Rule& r = rules_[i];
  if (r.err != 0 && call >= r.from && call - r.from < r.times) return r.err;
  return 0;
}

std::vector<RecordedWait> FakeJournalFs::waits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waits_;
}

int FakeJournalFs::open(const char* path, int flags, unsigned mode) noexcept {
  if (const int err = take(FsOp::open)) return errno = err, -1;
  return JournalFs::open(path, flags, mode);
}

int FakeJournalFs::close(int fd) noexcept {
  take(FsOp::close);
  return JournalFs::close(fd);  // a descriptor is never leaked, even when "failing"
}

int FakeJournalFs::fallocate(int fd, uint64_t offset, uint64_t len) noexcept {
  if (const int err = take(FsOp::fallocate)) return err;
  return JournalFs::fallocate(fd, offset, len);
}

void* FakeJournalFs::mmap(int fd, std::size_t len) noexcept {
  if (const int err = take(FsOp::mmap)) return errno = err, MAP_FAILED;
  return JournalFs::mmap(fd, len);
}

int FakeJournalFs::munmap(void* addr, std::size_t len) noexcept {
  take(FsOp::munmap);
  return JournalFs::munmap(addr, len);
}

void FakeJournalFs::populate(void* addr, std::size_t len) noexcept {
  if (take(FsOp::populate) == 0) JournalFs::populate(addr, len);
}

int FakeJournalFs::msync(void* addr, std::size_t len, int flags) noexcept {
  last_msync_flags_.store(flags);
  if (const int err = take(FsOp::msync)) return errno = err, -1;
  return JournalFs::msync(addr, len, flags);
}

int FakeJournalFs::fdatasync(int fd) noexcept {
  if (const int err = take(FsOp::fdatasync)) return errno = err, -1;
  return JournalFs::fdatasync(fd);
}

int FakeJournalFs::ftruncate(int fd, uint64_t len) noexcept {
  if (const int err = take(FsOp::ftruncate)) return errno = err, -1;
  return JournalFs::ftruncate(fd, len);
}

int FakeJournalFs::unlink(const char* path) noexcept {
  if (const int err = take(FsOp::unlink)) return errno = err, -1;
  return JournalFs::unlink(path);
}

int FakeJournalFs::rename(const char* from, const char* to) noexcept {
  if (const int err = take(FsOp::rename)) return errno = err, -1;
  return JournalFs::rename(from, to);
}

void FakeJournalFs::futex_wait(std::atomic<uint32_t>* word, uint32_t expected,
                               int64_t timeout_ns) noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waits_.push_back({timeout_ns, ring_ != nullptr ? ring_->tail() : 0, clock_reads_.load()});
  }
  JournalFs::futex_wait(word, expected, timeout_ns);
}

int64_t FakeJournalFs::mono_ns() noexcept {
  clock_reads_.fetch_add(1);
  return holding_.load() ? held_ns_.load() : JournalFs::mono_ns();
}

}  // namespace quovix::test
