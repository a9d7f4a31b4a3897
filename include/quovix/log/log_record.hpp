#pragma once
// The binary form of a log statement: the static site, the 256-byte record a thread
// writes into its own ring, and that ring. Text is made from a record only by the
// writer thread (LogRecord::format).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quovix {

// One per statement, static and immutable.
struct LogSite {
  const char* fmt;   // {fmt} syntax
  const char* file;  // only the base name is printed
  uint32_t line;
  uint32_t level;    // a LogLevel in the low byte
};

enum class LogArgTag : uint8_t {
  none = 0,      // 8 bytes, printed as nothing
  int64 = 1,     // 8-byte signed
  uint64 = 2,    // 8-byte unsigned
  float64 = 3,   // 8-byte IEEE double
  boolean = 4,   // 8 bytes, 0 false
  character = 5, // 8 bytes, low byte used
  price = 6,     // 8-byte fixed point, 1e8 units
  qty = 7,
  amount = 8,
  text = 9,      // length byte n, then n bytes
  text_alt = 10, // read as tag 9, written by no statement
};

inline constexpr std::size_t kLogRecordBytes = 256;
inline constexpr std::size_t kLogArgBytes = 232;
inline constexpr std::size_t kLogMaxTextBytes = 64;

// Layout (bytes):
//   0  site       pointer to the LogSite
//   8  time_ns    wall clock at the statement
//  16  tid        kernel thread id
//  20  argc       packed arguments
//  21  arg_bytes  bytes of args in use
//  22  (unused)
//  24  args       232 bytes: tag, payload, tag, payload, ...
struct LogRecord {
  const LogSite* site;
  int64_t time_ns;
  int32_t tid;
  uint8_t argc;
  uint8_t arg_bytes;
  uint8_t reserved[2];
  unsigned char args[kLogArgBytes];

  // Appends the record's one text line, newline included, to line.
  void format(std::string& line) const;
};

static_assert(sizeof(LogRecord) == kLogRecordBytes);
static_assert(offsetof(LogRecord, site) == 0);
static_assert(offsetof(LogRecord, time_ns) == 8);
static_assert(offsetof(LogRecord, tid) == 16);
static_assert(offsetof(LogRecord, argc) == 20);
static_assert(offsetof(LogRecord, arg_bytes) == 21);
static_assert(offsetof(LogRecord, args) == 24);

inline constexpr uint64_t kLogRingRecords = 8192;
inline constexpr uint64_t kLogRingMask = kLogRingRecords - 1;

// One thread's ring: the producer's counts in the first 128 bytes, the writer's in the
// next 128, so the two sides share a cache line only when a cached count runs out.
//   0  head         records ever written (producer)
//   8  cached_tail  producer's copy of tail
// 128  tail         records ever consumed (writer)
// 136  cached_head  writer's copy of head
// 256  records      8192 x 256 bytes
struct alignas(128) LogRing {
  std::atomic<uint64_t> head;
  uint64_t cached_tail;
  unsigned char producer_pad[128 - 16];
  std::atomic<uint64_t> tail;
  uint64_t cached_head;
  unsigned char writer_pad[128 - 16];
  LogRecord records[kLogRingRecords];
};

static_assert(offsetof(LogRing, head) == 0);
static_assert(offsetof(LogRing, tail) == 128);
static_assert(offsetof(LogRing, records) == 256);
static_assert(sizeof(LogRing) == 2 * 1024 * 1024 + 256);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

}  // namespace quovix
