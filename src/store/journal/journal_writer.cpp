/*
 * Takes records from a ring and writes them to a journal file through a memory mapping. Records
 * gather in one block buffer, which is sealed with a header and CRC when the next record does not
 * fit or when it has waited long enough; full parts are closed with an end block and a new part is
 * opened. A background thread does this between start and stop, and stop writes the final end
 * block after joining it. Failures do not throw but are left in an error code and a flag.
 */
#include "quovix/store/journal_writer.hpp"

#include <fcntl.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quovix/core/assert.hpp"
#include "quovix/core/buffer.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/crc32c.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/thread_signals.hpp"
#include "quovix/log/logger.hpp"

namespace quovix {
namespace {

using namespace journal_layout;

// O_EXCL makes the open fail on an existing file, so an earlier journal is never written over.
constexpr int kOpenFlags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr unsigned kFileMode = 0644;

bool path_exists(const std::string& path) noexcept {
  struct stat st;
  // lstat also sees a link that leads nowhere, on which an exclusive create would fail too.
  return ::lstat(path.c_str(), &st) == 0;
}

bool disk_full(int err) noexcept { return err == ENOSPC || err == EDQUOT; }

}  // namespace

std::string_view journal_error_name(uint8_t code) noexcept {
  static constexpr std::string_view kNames[] = {
      "Disabled", "RingFull", "OpenFailed", "MapFailed",     "IoError",
      "NoSpace",  "BadMagic", "BadVersion", "HeaderCorrupt", "TooShort"};
  // The code is the index into the table, so the names must keep the order of the error codes.
  return code < std::size(kNames) ? kNames[code] : std::string_view("?");
}

bool parse_journal_sync(std::string_view text, JournalSync& out) noexcept {
  if (text == "async") {
    out = JournalSync::Async;
    return true;
  }
  if (text == "fdatasync") {
    out = JournalSync::Fdatasync;
    return true;
  }
  // An unknown word leaves out as it was.
  return false;
}

JournalFileWriter::JournalFileWriter(MsgRing& ring, std::string base_path,
                                     const JournalSessionInfo& info, JournalSync sync,
                                     uint64_t part_limit, JournalFs* fs)
    : ring_(ring),
      base_path_(std::move(base_path)),
      sync_(sync),
      part_limit_(part_limit),
      fs_(fs != nullptr ? fs : &real_journal_fs()),
      header_(build_journal_header(info)) {
  // One buffer holds the block header and the payload behind it, so seal can append both in a
  // single copy.
  block_ = static_cast<uint8_t*>(alloc_buffer(kBlockHeaderBytes + kMaxBlockPayload, block_mapped_));
  last_sync_ns_ = last_seal_ns_ = fs_->mono_ns();
  open_part(base_path_);
}

JournalFileWriter::~JournalFileWriter() {
  // After start, stop must run before destruction. Closing here only cuts and syncs the file; the
  // end block comes from stop.
  QUOVIX_ASSERT(!thread_.joinable());
  if (!closed()) close_file();
  free_buffer(block_, block_mapped_);
}

void JournalFileWriter::set_error(JournalError code) noexcept {
  // The code is stored before the release store of the flag, so a thread that sees the flag with
  // an acquire load also sees the code.
  error_.store(code, std::memory_order_relaxed);
  failed_.store(1, std::memory_order_release);
}

// Moves part k of an earlier journal under the same base, and every later part of it, to
// "<path>.prev-<unix ms>": a part is never truncated.
void JournalFileWriter::move_aside(uint64_t k) noexcept {
  int64_t ms = wall_clock_ns() / 1'000'000;
  const std::string first = journal_part_path(base_path_, k);
  while (path_exists(first + ".prev-" + std::to_string(ms))) ++ms;
  // All parts share one suffix, so the old journal stays together. Later parts have to move too,
  // or journal_parts_on_disk would count them to the new journal.
  const std::string suffix = ".prev-" + std::to_string(ms);
  for (uint64_t i = k;; ++i) {
    const std::string from = journal_part_path(base_path_, i);
    if (!path_exists(from)) break;
    const std::string to = from + suffix;
    // If a rename fails the old file stays, and the exclusive open then reports OpenFailed.
    if (fs_->rename(from.c_str(), to.c_str()) != 0) break;
    QUOVIX_LOG_WARN("journal {}: an earlier journal was moved to {}", from, to);
  }
}

void JournalFileWriter::open_part(const std::string& path) noexcept {
  const uint64_t k = part_index_.load(std::memory_order_relaxed);
  if (path_exists(path)) move_aside(k);
  int fd = fs_->open(path.c_str(), kOpenFlags, kFileMode);
  if (fd < 0 && errno == EEXIST) {  // created between the look and the open
    move_aside(k);
    fd = fs_->open(path.c_str(), kOpenFlags, kFileMode);
  }
  if (fd < 0) {
    set_error(JournalError::OpenFailed);
    return;
  }
  fd_.store(fd, std::memory_order_relaxed);
  closed_.store(0, std::memory_order_relaxed);
  map_ = nullptr;
  map_len_ = 0;
  populated_ = 0;
  written_.store(0, std::memory_order_relaxed);
  path_ = path;
  {
    std::lock_guard<std::mutex> lock(parts_mutex_);
    parts_.push_back(path);
  }
  // The flag stays set if the header cannot be written, for instance on a full disk, and the next
  // append tries again.
  header_pending_ = true;
  append(nullptr, 0);
}

bool JournalFileWriter::grow(uint64_t need) noexcept {
  // Rounds the missing bytes up to whole steps. With a step of 1 MiB, a 4 MiB map and one byte
  // more needed, this is one step and 5 MiB.
  const uint64_t steps = std::max<uint64_t>(1, (need - map_len_ + kGrowStep - 1) / kGrowStep);
  const uint64_t len = map_len_ + steps * kGrowStep;
  // The map is dropped and its fields cleared before anything can fail, so a failed grow leaves no
  // stale pointer and the next one computes its length from 0.
  if (map_ != nullptr) fs_->munmap(map_, map_len_);
  map_ = nullptr;
  map_len_ = 0;
  populated_ = 0;
  const int fd = fd_.load(std::memory_order_relaxed);
  // Reserving the blocks first matters because a store into a mapping cannot return an error: on a
  // full disk it would raise SIGBUS.
  const int rc = fs_->fallocate(fd, 0, len);
  if (rc != 0) {
    set_error(disk_full(rc) ? JournalError::NoSpace : JournalError::IoError);
    return false;
  }
  void* p = fs_->mmap(fd, len);
  if (p == MAP_FAILED) {
    set_error(JournalError::MapFailed);
    return false;
  }
  map_ = static_cast<uint8_t*>(p);
  map_len_ = len;
  // Rounded down to the page start: 10000 written bytes give 8192, so the page in use is mapped in
  // again.
  populated_ = written_.load(std::memory_order_relaxed) & ~uint64_t{4095};  // touched before
  return true;
}

bool JournalFileWriter::append(const void* bytes, std::size_t n) noexcept {
  if (fd_.load(std::memory_order_relaxed) < 0) return false;
  // A part whose header could not be written gets it before anything else, so a block
  // never lands in a file without its header.
  if (header_pending_) {
    if (!append_raw(header_.data(), header_.size())) return false;
    header_pending_ = false;
  }
  return n == 0 || append_raw(bytes, n);
}

bool JournalFileWriter::append_raw(const void* bytes, std::size_t n) noexcept {
  const uint64_t at = written_.load(std::memory_order_relaxed);
  if (map_len_ < at + n && !grow(at + n)) return false;
  // Faults one page at a time cost more than the copy (above all in a virtual machine):
  // map the pages ahead of the write position in steps instead.
  while (populated_ < at + n) {
    // The map reaches at least to at + n here, so the step is never 0 and the loop ends.
    const uint64_t step = std::min<uint64_t>(kPopulateStep, map_len_ - populated_);
    fs_->populate(map_ + populated_, step);
    populated_ += step;
  }
  std::memcpy(map_ + at, bytes, n);
  written_.store(at + n, std::memory_order_relaxed);
  return true;
}

// Callers must have at least one record, since the reader refuses a data block without payload.
// The buffer is emptied whether or not the append worked.
void JournalFileWriter::seal() noexcept {
  JournalBlockHeader h;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.magic, kBlockMagic, sizeof h.magic);
  h.payload_bytes = payload_bytes_;
  h.first_stamp = first_stamp_;
  h.last_stamp = last_stamp_;
  h.records = records_;
  h.payload_crc = crc32c_fn(block_ + kBlockHeaderBytes, payload_bytes_, 0);
  std::memcpy(block_, &h, sizeof h);
  append(block_, kBlockHeaderBytes + payload_bytes_);
  payload_bytes_ = 0;
  records_ = 0;
  last_seal_ns_ = fs_->mono_ns();
}

void JournalFileWriter::write_end_block() noexcept {
  if (fd_.load(std::memory_order_relaxed) < 0) return;
  JournalBlockHeader h;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.magic, kBlockMagic, sizeof h.magic);
  // last_stamp_ lives on across parts, which is what the reader expects of a part without records.
  h.first_stamp = last_stamp_;
  h.last_stamp = last_stamp_;
  h.block_flags = kBlockFlagEnd;
  append(&h, sizeof h);
}

std::size_t JournalFileWriter::drain() noexcept {
  std::size_t copied = 0;
  for (const uint8_t* m = ring_.front(); m != nullptr; m = ring_.front()) {
    uint32_t len;
    std::memcpy(&len, m, sizeof len);
    if (len > kMaxBlockPayload) {
      // Cannot go into any block: the journal would silently miss it.
      set_error(JournalError::IoError);
      ring_.pop();
      continue;
    }
    // With a limit of 1024, 960 bytes held and a record of 128, 1088 is too much, so the block is
    // sealed first. A part is changed only here or with an empty buffer, so no block is split
    // between parts.
    if (payload_bytes_ + len > kMaxBlockPayload) {
      if (records_ != 0) seal();
      if (part_full()) roll();
    }
    uint64_t stamp;
    std::memcpy(&stamp, m + kRecordStampAt, sizeof stamp);
    if (records_ == 0) first_stamp_ = stamp;
    last_stamp_ = stamp;
    // Copied before the pop, after which the ring may reuse the space.
    std::memcpy(block_ + kBlockHeaderBytes + payload_bytes_, m, len);
    payload_bytes_ += len;
    ++records_;
    ring_.pop();
    ++copied;
  }
  return copied;
}

void JournalFileWriter::sync_part() noexcept {
  const uint64_t written = written_.load(std::memory_order_relaxed);
  // Async only starts the write-back; the other mode waits for it and then syncs the file as well.
  if (map_ != nullptr && written != 0 &&
      fs_->msync(map_, written, sync_ == JournalSync::Fdatasync ? MS_SYNC : MS_ASYNC) != 0) {
    set_error(JournalError::IoError);
  }
  const int fd = fd_.load(std::memory_order_relaxed);
  if (sync_ == JournalSync::Fdatasync && fd >= 0 && fs_->fdatasync(fd) != 0) {
    set_error(disk_full(errno) ? JournalError::NoSpace : JournalError::IoError);
  }
}

void JournalFileWriter::roll() noexcept {
  if (!closed()) {
    write_end_block();
    close_file();
  }
  const uint64_t k = part_index_.load(std::memory_order_relaxed) + 1;
  part_index_.store(k, std::memory_order_relaxed);
  // The closed part's bytes move over whether or not the next part opens, so closed plus
  // current stays the size of what is on disk.
  const uint64_t written = written_.load(std::memory_order_relaxed);
  written_.store(0, std::memory_order_relaxed);
  closed_bytes_.store(closed_bytes_.load(std::memory_order_relaxed) + written,
                      std::memory_order_relaxed);
  open_part(journal_part_path(base_path_, k));
}

void JournalFileWriter::close_file() {
  closed_.store(1, std::memory_order_relaxed);
  const uint64_t written = written_.load(std::memory_order_relaxed);
  if (map_ != nullptr) {
    // Waits for the data in either sync mode, since a closed part gets no later sync.
    if (written != 0 && fs_->msync(map_, written, MS_SYNC) != 0) set_error(JournalError::IoError);
    fs_->munmap(map_, map_len_);
    map_ = nullptr;
    map_len_ = 0;
    populated_ = 0;
  }
  const int fd = fd_.load(std::memory_order_relaxed);
  if (fd >= 0) {
    // Cuts off the space reserved by grow, which the reader would report as bytes after the end
    // block. The map is gone by now, and the fdatasync below covers the new size.
    if (fs_->ftruncate(fd, written) != 0) set_error(JournalError::IoError);
    if (fs_->fdatasync(fd) != 0) set_error(JournalError::IoError);
    fs_->close(fd);
    fd_.store(-1, std::memory_order_relaxed);
  }
}

void JournalFileWriter::idle_wait(int64_t backoff_ns) noexcept {
  // The word is set before the ring and stop_ are looked at again. If stop comes after that look,
  // its exchange to 0 makes the futex wait return at once instead of sleeping through it.
  wait_word_.exchange(1);
  if (ring_.front() == nullptr && stop_.load() == 0 && backoff_ns > 0) {
    fs_->futex_wait(&wait_word_, 1, backoff_ns);
  }
  wait_word_.store(0);
}

void JournalFileWriter::run() noexcept {
  uint32_t empty_rounds = 0;
  int64_t backoff_ns = 0;
  for (;;) {
    // One last drain takes what was in the ring when stop was seen. The end block is left to stop,
    // which writes it after the join.
    if (stop_.load() != 0) {
      drain();
      if (records_ != 0) seal();
      return;
    }
    const std::size_t copied = drain();
    const int64_t now = fs_->mono_ns();
    // A slow stream would otherwise keep its records in memory until the block fills up.
    if (records_ != 0 && now - last_seal_ns_ >= kSealAgeNs) seal();
    if (part_full() && records_ == 0) roll();
    if (now - last_sync_ns_ >= kSyncPeriodNs) {
      sync_part();
      last_sync_ns_ = now;
    }
    if (copied != 0) {
      empty_rounds = 0;
      backoff_ns = 0;
      continue;
    }
    if (empty_rounds < kSpinRounds) {
      ++empty_rounds;
      _mm_pause();
      continue;
    }
    // The wait doubles each idle round up to the limit, and any copied record resets it to
    // spinning.
    backoff_ns = backoff_ns == 0 ? kFirstBackoffNs : std::min(backoff_ns * 2, kMaxBackoffNs);
    idle_wait(backoff_ns);
  }
}

void JournalFileWriter::start() {
  // Does nothing if no file is open or the thread is already running.
  if (fd() < 0 || thread_.joinable()) return;
  thread_ = std::thread([this] {
    block_stop_signals_here();
    run();
  });
}

void JournalFileWriter::stop() {
  if (thread_.joinable()) {
    stop_.store(1);
    // stop_ is set before this wake-up, so the woken thread finds it.
    if (wait_word_.exchange(0) != 0) futex_wake(&wait_word_, false);
    thread_.join();
  } else if (!closed()) {
    drain();
    if (records_ != 0) seal();
  }
  if (!closed()) {
    write_end_block();
    if (!closed()) close_file();
  }
}

std::vector<std::string> JournalFileWriter::parts() const {
  // The writer thread may add a part meanwhile, so the list is copied under the lock.
  std::lock_guard<std::mutex> lock(parts_mutex_);
  return parts_;
}

}  // namespace quovix
