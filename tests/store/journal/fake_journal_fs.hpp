#pragma once
// The journal's system-call seam for tests: every call goes to the real system unless a
// failure is armed for it; calls are counted, idle waits recorded (time-out, the ring's
// read position, clock reads so far) and the clock can be held by the test.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "quovix/store/journal_fs.hpp"

namespace quovix {
class MsgRing;
}

namespace quovix::test {

enum class FsOp : uint8_t {
  open, close, fallocate, mmap, munmap, populate, msync, fdatasync, ftruncate, unlink, rename, count_
};

struct RecordedWait {
  int64_t timeout_ns = 0;
  uint64_t ring_tail = 0;
  uint64_t clock_reads = 0;
};

class FakeJournalFs : public JournalFs {
 public:
  // Calls number from..from+times-1 of op (1-based) fail with err.
  void fail(FsOp op, int err, uint64_t from = 1, uint64_t times = UINT64_MAX);
  uint64_t calls(FsOp op) const { return counts_[static_cast<int>(op)].load(); }
  uint64_t total_calls() const;
  int last_msync_flags() const { return last_msync_flags_.load(); }

  // Clock: real until hold() is called, then the held value.
  void hold(int64_t ns) {
    held_ns_.store(ns);
    holding_.store(true);
  }
  void advance(int64_t ns) { held_ns_.fetch_add(ns); }
  uint64_t clock_reads() const { return clock_reads_.load(); }

  void watch(const MsgRing* ring) { ring_ = ring; }
  std::vector<RecordedWait> waits() const;

  int open(const char* path, int flags, unsigned mode) noexcept override;
  int close(int fd) noexcept override;
  int fallocate(int fd, uint64_t offset, uint64_t len) noexcept override;
  void* mmap(int fd, std::size_t len) noexcept override;
  int munmap(void* addr, std::size_t len) noexcept override;
  void populate(void* addr, std::size_t len) noexcept override;
  int msync(void* addr, std::size_t len, int flags) noexcept override;
  int fdatasync(int fd) noexcept override;
  int ftruncate(int fd, uint64_t len) noexcept override;
  int unlink(const char* path) noexcept override;
  int rename(const char* from, const char* to) noexcept override;
  void futex_wait(std::atomic<uint32_t>* word, uint32_t expected,
                  int64_t timeout_ns) noexcept override;
  int64_t mono_ns() noexcept override;

 private:
  struct Rule {
    int err = 0;
    uint64_t from = 0;
    uint64_t times = 0;
  };
  // The errno to fail this call with, or 0 to let it through; counts the call.
  int take(FsOp op) noexcept;

  static constexpr int kOps = static_cast<int>(FsOp::count_);
  mutable std::mutex mutex_;
  Rule rules_[kOps];
  std::atomic<uint64_t> counts_[kOps] = {};
  std::atomic<int> last_msync_flags_{-1};
  std::atomic<bool> holding_{false};
  std::atomic<int64_t> held_ns_{0};
  std::atomic<uint64_t> clock_reads_{0};
  const MsgRing* ring_ = nullptr;
  std::vector<RecordedWait> waits_;
};

}  // namespace quovix::test
