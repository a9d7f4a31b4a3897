#pragma once
// The journal writer: the only consumer of the engine's journal ring. A thread of its own
// copies every message into a block buffer (one memcpy each), seals a block when the next
// message would not fit or the block is 100 ms old, and appends blocks to a shared mapping
// of the current part that grows in 64 MiB steps preallocated with posix_fallocate, so the
// steady state makes no system call and no allocation per record. Every 100 ms the mapped
// bytes are pushed towards the disk (msync, plus fdatasync in that mode).
//
// Failures never block the engine: the writer sets an error code, then the failed flag
// (never cleared), and goes on draining the ring. The session polls the flag.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quovix/store/journal_format.hpp"
#include "quovix/store/journal_fs.hpp"

namespace quovix {

class MsgRing;

enum class JournalError : uint8_t {
  Disabled = 0,
  RingFull = 1,
  OpenFailed = 2,
  MapFailed = 3,
  IoError = 4,
  NoSpace = 5,
  BadMagic = 6,
  BadVersion = 7,
  HeaderCorrupt = 8,
  TooShort = 9,
};
// "Disabled", "RingFull", ..., "TooShort"; "?" for any other value.
std::string_view journal_error_name(uint8_t code) noexcept;
inline std::string_view journal_error_name(JournalError code) noexcept {
  return journal_error_name(static_cast<uint8_t>(code));
}

enum class JournalSync : uint8_t { Async = 0, Fdatasync = 1 };
// Exactly "async" or "fdatasync"; any other text returns false and leaves out unchanged.
bool parse_journal_sync(std::string_view text, JournalSync& out) noexcept;

class JournalFileWriter {
 public:
  static constexpr uint64_t kGrowStep = uint64_t{64} << 20;
  static constexpr uint64_t kPopulateStep = uint64_t{2} << 20;
  static constexpr int64_t kSealAgeNs = 100'000'000;
  static constexpr int64_t kSyncPeriodNs = 100'000'000;
  static constexpr uint32_t kSpinRounds = 200;
  static constexpr int64_t kFirstBackoffNs = 50'000;
  static constexpr int64_t kMaxBackoffNs = 1'000'000;

  // Builds the header, opens part 0 at base_path and writes the header. File errors do
  // not throw: the code becomes OpenFailed and the failed flag is set (fd() is -1). An
  // earlier journal under the same names is moved aside first (".prev-<unix ms>").
  // part_limit 0: one part. fs defaults to the real system calls and must outlive this.
  JournalFileWriter(MsgRing& ring, std::string base_path, const JournalSessionInfo& info,
                    JournalSync sync, uint64_t part_limit, JournalFs* fs = nullptr);
  ~JournalFileWriter();
  JournalFileWriter(const JournalFileWriter&) = delete;
  JournalFileWriter& operator=(const JournalFileWriter&) = delete;

  // Starts the writer thread; nothing when part 0 is not open or a thread runs.
  void start();
  // Ends the thread (or drains on the caller's thread when none runs), writes the end
  // block and closes the part. A second call returns at once.
  void stop();
  // Closes the current part: msync, unmap, ftruncate to the written bytes, fdatasync.
  void close_file();
  std::vector<std::string> parts() const;

  // Read by the session while the writer runs.
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire) != 0; }
  JournalError error() const noexcept { return error_.load(std::memory_order_relaxed); }
  int fd() const noexcept { return fd_.load(std::memory_order_relaxed); }
  bool closed() const noexcept { return closed_.load(std::memory_order_relaxed) != 0; }
  uint64_t closed_bytes() const noexcept { return closed_bytes_.load(std::memory_order_relaxed); }
  uint64_t current_bytes() const noexcept { return written_.load(std::memory_order_relaxed); }
  uint64_t part_index() const noexcept { return part_index_.load(std::memory_order_relaxed); }

  const std::string& base_path() const noexcept { return base_path_; }
  JournalSync sync_mode() const noexcept { return sync_; }
  uint64_t part_limit() const noexcept { return part_limit_; }
  const std::vector<uint8_t>& header_bytes() const noexcept { return header_; }

 private:
  void run() noexcept;
  std::size_t drain() noexcept;
  void seal() noexcept;
  void write_end_block() noexcept;
  bool append(const void* bytes, std::size_t n) noexcept;
  bool append_raw(const void* bytes, std::size_t n) noexcept;
  bool grow(uint64_t need) noexcept;
  void roll() noexcept;
  void open_part(const std::string& path) noexcept;
  void move_aside(uint64_t k) noexcept;
  void sync_part() noexcept;
  void idle_wait(int64_t backoff_ns) noexcept;
  void set_error(JournalError code) noexcept;
  bool part_full() const noexcept {
    return part_limit_ != 0 && written_.load(std::memory_order_relaxed) >= part_limit_;
  }

  MsgRing& ring_;
  std::string base_path_;
  JournalSync sync_;
  uint64_t part_limit_;
  JournalFs* fs_;
  std::vector<uint8_t> header_;

  mutable std::mutex parts_mutex_;
  std::vector<std::string> parts_;

  std::atomic<uint64_t> part_index_{0};
  std::atomic<uint64_t> closed_bytes_{0};
  std::atomic<uint8_t> failed_{0};
  std::atomic<JournalError> error_{JournalError::Disabled};

  std::string path_;
  std::atomic<int> fd_{-1};
  uint8_t* map_ = nullptr;
  uint64_t map_len_ = 0;
  uint64_t populated_ = 0;  // bytes of the mapping whose pages are mapped in
  std::atomic<uint64_t> written_{0};
  bool header_pending_ = false;  // this part's header is not written yet

  uint8_t* block_ = nullptr;  // 64-byte header, then up to 1 MiB of payload
  std::size_t block_mapped_ = 0;
  uint32_t payload_bytes_ = 0;
  uint32_t records_ = 0;
  uint64_t first_stamp_ = 0;
  uint64_t last_stamp_ = 0;

  int64_t last_sync_ns_ = 0;
  int64_t last_seal_ns_ = 0;

  std::thread thread_;
  std::atomic<uint8_t> stop_{0};
  std::atomic<uint32_t> wait_word_{0};
  std::atomic<uint8_t> closed_{0};
};

// Removes the regular files (or links to them) named "*.qvj" in directory, not recursing,
// last written more than days x 86,400 s ago. Returns how many were removed; message,
// when given and empty, receives the first failure ("cannot remove <path>: <reason>").
// A missing directory removes nothing.
std::size_t prune_journals(const std::string& directory, int days, std::string* message,
                           JournalFs* fs = nullptr);

}  // namespace quovix
