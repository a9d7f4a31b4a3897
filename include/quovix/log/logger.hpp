#pragma once
// Log statements. A statement below log_threshold costs one byte load; otherwise the
// calling thread packs its arguments into one 256-byte record of its own ring and
// returns: no formatting, no lock, no allocation, no system call (after the thread's
// first record). The writer thread turns records into lines.
//
//   QUOVIX_LOG_INFO("order {} filled {} at {}", id, qty, price);
//
// Arguments: integers of every width, enums (as their integer), bool, char, float and
// double, Price, Qty, LogAmount, and texts (std::string, std::string_view, const char*).
// A statement with any other argument type does not compile.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "quovix/core/decimal.hpp"
#include "quovix/log/log_level.hpp"
#include "quovix/log/log_record.hpp"

namespace quovix {

// Statements of a level below this record nothing. Written when a session starts.
inline std::atomic<LogLevel> log_threshold{LogLevel::INFO};
static_assert(std::atomic<LogLevel>::is_always_lock_free);

// An asset or money amount in 1e8 units, printed as decimal text.
struct LogAmount {
  int64_t raw = 0;
};

class Logger {
 public:
  static Logger& instance() noexcept;

  // The calling thread's ring, or null when it cannot have one (64 rings in use, or
  // the thread is ending).
  LogRing* thread_ring() noexcept;
  // Thread-exit hook: gives the thread's table entry back.
  void detach_thread() noexcept;

  // Starts the writer once. out is an open FILE (null for standard error); lines at or
  // above mirror also go to standard error when out is a file.
  void start(std::FILE* out, LogLevel mirror);
  // Last drain, flush, join. Idempotent.
  void stop() noexcept;
  // One pass over every ring; the writer thread's work (or a test's, while stopped).
  std::size_t drain() noexcept;

  bool running() const noexcept { return running_.load(std::memory_order_acquire); }
  bool to_file() const noexcept { return to_file_.load(std::memory_order_relaxed); }
  LogLevel mirror_level() const noexcept { return mirror_level_.load(std::memory_order_relaxed); }
  uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  uint64_t written() const noexcept { return written_.load(std::memory_order_relaxed); }
  // Failed writes or flushes of the log FILE (a full disk, a closed pipe).
  uint64_t write_errors() const noexcept { return write_errors_.load(std::memory_order_relaxed); }
  // Rings created so far (at most 64); they are never freed while the process runs.
  std::size_t ring_count() const noexcept { return ring_count_.load(std::memory_order_acquire); }

  void count_drop() noexcept { dropped_.fetch_add(1, std::memory_order_relaxed); }

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  static constexpr std::size_t kMaxRings = 64;

 private:
  struct Writer;  // thread, mutex, futex word, FILE, line buffer
  Logger();
  void writer_loop() noexcept;
  bool write_line(std::FILE* f, const std::string& line) noexcept;

  Writer* w_;
  LogRing* rings_[kMaxRings] = {};
  std::atomic<std::size_t> ring_count_{0};
  std::atomic<bool> in_use_[kMaxRings] = {};
  std::atomic<LogLevel> mirror_level_{LogLevel::WARN};
  std::atomic<bool> running_{false};
  std::atomic<bool> to_file_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> write_errors_{0};
};

namespace log_detail {

template <class T>
using Bare = std::remove_cv_t<std::remove_reference_t<T>>;

template <class T>
inline constexpr bool is_text =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<Bare<T>, std::nullptr_t>;

template <class T>
inline constexpr bool is_supported =
    std::is_same_v<T, bool> || std::is_same_v<T, char> || std::is_integral_v<T> ||
    std::is_enum_v<T> || std::is_same_v<T, float> || std::is_same_v<T, double> ||
    std::is_same_v<T, Price> || std::is_same_v<T, Qty> || std::is_same_v<T, LogAmount> ||
    is_text<T>;

// Appends arguments to a record's area; once one does not fit, it and every later
// argument are left out.
struct Packer {
  LogRecord& rec;
  std::size_t used = 0;
  uint8_t count = 0;

  bool word(LogArgTag tag, const void* payload) noexcept {
    if (kLogArgBytes - used < 9) return false;
    rec.args[used] = static_cast<unsigned char>(tag);
    std::memcpy(rec.args + used + 1, payload, 8);
    used += 9;
    ++count;
    return true;
  }

  bool text(std::string_view s) noexcept {
    const std::size_t free_bytes = kLogArgBytes - used;
    if (free_bytes < 2) return false;
    std::size_t n = s.size();
    if (n > kLogMaxTextBytes) n = kLogMaxTextBytes;
    if (n > free_bytes - 2) n = free_bytes - 2;
    rec.args[used] = static_cast<unsigned char>(LogArgTag::text);
    rec.args[used + 1] = static_cast<unsigned char>(n);
    if (n != 0) std::memcpy(rec.args + used + 2, s.data(), n);  // data() may be null
    if (n < s.size() && n > 2) std::memcpy(rec.args + used + 2 + n - 3, "...", 3);
    used += 2 + n;
    ++count;
    return true;
  }

  template <class T>
  bool put(const T& v) noexcept {
    if constexpr (std::is_same_v<T, bool>) {
      const uint64_t x = v ? 1 : 0;
      return word(LogArgTag::boolean, &x);
    } else if constexpr (std::is_same_v<T, char>) {
      const uint64_t x = static_cast<unsigned char>(v);
      return word(LogArgTag::character, &x);
    } else if constexpr (std::is_enum_v<T>) {
      return put(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      const int64_t x = v;
      return word(LogArgTag::int64, &x);
    } else if constexpr (std::is_integral_v<T>) {
      const uint64_t x = v;
      return word(LogArgTag::uint64, &x);
    } else if constexpr (std::is_floating_point_v<T>) {
      const double x = v;
      return word(LogArgTag::float64, &x);
    } else if constexpr (std::is_same_v<T, Price>) {
      return word(LogArgTag::price, &v.raw);
    } else if constexpr (std::is_same_v<T, Qty>) {
      return word(LogArgTag::qty, &v.raw);
    } else if constexpr (std::is_same_v<T, LogAmount>) {
      return word(LogArgTag::amount, &v.raw);
    } else if constexpr (std::is_array_v<T>) {
      // A char buffer need not be terminated: never read past its end.
      return text(std::string_view(v, ::strnlen(v, std::extent_v<T>)));
    } else if constexpr (std::is_pointer_v<T>) {
      // A null C string would be undefined behaviour as a string_view.
      return v == nullptr ? text("(null)") : text(std::string_view(v));
    } else {
      return text(std::string_view(v));
    }
  }
};

// The statement's record slot, or null (nothing to write: the record was dropped and
// counted). Writes site, time and thread id.
LogRecord* begin_record(const LogSite& site, LogRing*& ring) noexcept;

inline void commit_record(LogRing* ring) noexcept {
  const uint64_t h = ring->head.load(std::memory_order_relaxed);
  ring->head.store(h + 1, std::memory_order_release);
}

}  // namespace log_detail

// Packs args into rec's argument area and sets argc and arg_bytes.
template <class... Args>
void log_pack(LogRecord& rec, const Args&... args) noexcept {
  log_detail::Packer p{rec};
  (void)(p.put(args) && ...);
  rec.argc = p.count;
  rec.arg_bytes = static_cast<uint8_t>(p.used);
}

inline bool log_enabled(LogLevel level) noexcept {
  return log_threshold.load(std::memory_order_relaxed) <= level;
}

template <class... Args>
void log_write(const LogSite& site, const Args&... args) noexcept {
  static_assert((log_detail::is_supported<log_detail::Bare<Args>> && ...),
                "log argument type not supported: use an integer, enum, bool, char, "
                "double, Price, Qty, LogAmount or a text");
  if (!log_enabled(static_cast<LogLevel>(site.level & 0xff))) return;
  LogRing* ring = nullptr;
  LogRecord* rec = log_detail::begin_record(site, ring);
  if (rec == nullptr) return;
  log_pack(*rec, args...);
  log_detail::commit_record(ring);
}

}  // namespace quovix

#define QUOVIX_LOG_ENABLED(level) (::quovix::log_enabled(level))

// The site is static and constant: one per statement, never freed. Arguments are not
// evaluated below the threshold.
#define QUOVIX_LOG_AT(level, fmt_text, ...)                                              \
  do {                                                                                   \
    if (QUOVIX_LOG_ENABLED(level)) {                                                     \
      static constexpr ::quovix::LogSite quovix_log_site_{                               \
          fmt_text, __FILE__, static_cast<uint32_t>(__LINE__),                           \
          static_cast<uint32_t>(level)};                                                 \
      ::quovix::log_write(quovix_log_site_ __VA_OPT__(, ) __VA_ARGS__);                  \
    }                                                                                    \
  } while (0)

#define QUOVIX_LOG_TRACE(fmt_text, ...) \
  QUOVIX_LOG_AT(::quovix::LogLevel::TRACE, fmt_text __VA_OPT__(, ) __VA_ARGS__)
#define QUOVIX_LOG_DEBUG(fmt_text, ...) \
  QUOVIX_LOG_AT(::quovix::LogLevel::DEBUG, fmt_text __VA_OPT__(, ) __VA_ARGS__)
#define QUOVIX_LOG_INFO(fmt_text, ...) \
  QUOVIX_LOG_AT(::quovix::LogLevel::INFO, fmt_text __VA_OPT__(, ) __VA_ARGS__)
#define QUOVIX_LOG_WARN(fmt_text, ...) \
  QUOVIX_LOG_AT(::quovix::LogLevel::WARN, fmt_text __VA_OPT__(, ) __VA_ARGS__)
#define QUOVIX_LOG_ERROR(fmt_text, ...) \
  QUOVIX_LOG_AT(::quovix::LogLevel::ERROR, fmt_text __VA_OPT__(, ) __VA_ARGS__)
