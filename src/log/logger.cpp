#include "quovix/log/logger.hpp"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "quovix/core/clock.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/thread_signals.hpp"

namespace quovix {
namespace {

// Per-thread registration. Trivial, so reading it costs no initialisation check.
struct ThreadLogState {
  LogRing* ring;
  int32_t tid;
  uint32_t index;
  bool registered;
  bool exit_hook;
  bool detached;
};
thread_local ThreadLogState t_log{};

// Its destructor is the thread-exit hook; it is constructed on the thread's first
// registration only.
struct ThreadExitHook {
  bool armed = false;
  ~ThreadExitHook();
};
thread_local ThreadExitHook t_exit_hook;

// 0 not created, 1 alive, 2 destroyed at process exit.
std::atomic<int> g_state{0};
Logger* g_logger = nullptr;

constexpr uint32_t kIdleSpins = 100;
constexpr long kFirstSleepNs = 50'000;
constexpr long kMaxSleepNs = 10'000'000;
constexpr std::size_t kRingMapBytes = (sizeof(LogRing) + 4095) & ~std::size_t{4095};

LogRing* create_ring() noexcept {
  // Untouched anonymous pages are zero and cost nothing until a thread logs into them.
  void* p = ::mmap(nullptr, kRingMapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return new (p) LogRing;
}

void futex_wait_for(std::atomic<uint32_t>* word, uint32_t expected, long ns,
                    bool shared) noexcept {
  timespec ts{ns / 1'000'000'000, ns % 1'000'000'000};
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word),
            shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

Logger* live_logger() noexcept {
  const int s = g_state.load(std::memory_order_acquire);
  if (s == 2) return nullptr;
  return &Logger::instance();
}

ThreadExitHook::~ThreadExitHook() {
  if (Logger* l = live_logger()) {
    l->detach_thread();
  } else {
    t_log.ring = nullptr;
    t_log.detached = true;
  }
}

}  // namespace

struct Logger::Writer {
  std::mutex registry;
  std::FILE* out = stderr;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> futex_word{0};
  std::atomic<uint32_t>* futex = &futex_word;
  bool shared_futex = false;
  std::string line;
};

Logger::Logger() : w_(new Writer) { w_->line.reserve(512); }

Logger::~Logger() {
  const std::size_t n = ring_count_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    rings_[i]->~LogRing();
    ::munmap(rings_[i], kRingMapBytes);
  }
  delete w_;
}

Logger& Logger::instance() noexcept {
  static Logger* const logger = [] {
    g_logger = new Logger();
    g_state.store(1, std::memory_order_release);
    // Exit handlers run in reverse: the final stop (drain and flush) before the free.
    std::atexit([] {
      g_state.store(2, std::memory_order_release);
      delete g_logger;
    });
    std::atexit([] { g_logger->stop(); });
    return g_logger;
  }();
  return *logger;
}

LogRing* Logger::thread_ring() noexcept {
  ThreadLogState& ts = t_log;
  if (ts.ring != nullptr) return ts.ring;
  if (ts.detached) return nullptr;
  std::lock_guard<std::mutex> lock(w_->registry);
  const std::size_t n = ring_count_.load(std::memory_order_relaxed);
  std::size_t index = n;
  for (std::size_t i = 0; i < n; ++i) {
    // A released ring is lent out only once the writer has emptied it.
    if (!in_use_[i].load(std::memory_order_acquire) &&
        rings_[i]->head.load(std::memory_order_acquire) ==
            rings_[i]->tail.load(std::memory_order_acquire)) {
      index = i;
      break;
    }
  }
  if (index == n) {
    if (n >= kMaxRings) return nullptr;
    LogRing* ring = create_ring();
    if (ring == nullptr) return nullptr;
    rings_[n] = ring;
    ring_count_.store(n + 1, std::memory_order_release);
  }
  in_use_[index].store(true, std::memory_order_relaxed);
  if (!ts.exit_hook) {
    t_exit_hook.armed = true;  // first use constructs it and registers its destructor
    ts.exit_hook = true;
  }
  ts.registered = true;
  ts.index = static_cast<uint32_t>(index);
  if (ts.tid == 0) ts.tid = static_cast<int32_t>(::gettid());
  ts.ring = rings_[index];
  return ts.ring;
}

void Logger::detach_thread() noexcept {
  ThreadLogState& ts = t_log;
  if (ts.registered && ts.ring != nullptr) {
    ts.ring = nullptr;
    in_use_[ts.index].store(false, std::memory_order_release);
  }
  ts.detached = true;
}

void Logger::start(std::FILE* out, LogLevel mirror) {
  if (running_.load(std::memory_order_acquire)) return;
  w_->out = out != nullptr ? out : stderr;
  mirror_level_.store(mirror, std::memory_order_relaxed);
  to_file_.store(out != nullptr && out != stderr, std::memory_order_relaxed);
  w_->stop.store(false, std::memory_order_seq_cst);
  w_->futex->store(0, std::memory_order_relaxed);
  running_.store(true, std::memory_order_release);
  try {
    w_->thread = std::thread([this] {
      block_stop_signals_here();
      writer_loop();
    });
  } catch (...) {
    running_.store(false, std::memory_order_release);
    throw;
  }
}

void Logger::stop() noexcept {
  if (!running_.load(std::memory_order_acquire)) return;
  w_->stop.store(true, std::memory_order_seq_cst);
  if (w_->futex->exchange(0, std::memory_order_seq_cst) == 1) {
    futex_wake(w_->futex, w_->shared_futex);
  }
  if (w_->thread.joinable()) w_->thread.join();
  running_.store(false, std::memory_order_release);
}

bool Logger::write_line(std::FILE* f, const std::string& line) noexcept {
  return std::fwrite(line.data(), 1, line.size(), f) == line.size();
}

std::size_t Logger::drain() noexcept {
  std::FILE* const out = w_->out;
  const bool mirror = out != stderr;
  const auto mirror_level = static_cast<uint32_t>(mirror_level_.load(std::memory_order_relaxed));
  std::string& line = w_->line;
  std::size_t pass = 0;
  const std::size_t n = ring_count_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    LogRing* ring = rings_[i];
    uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    for (;;) {
      if (tail == ring->cached_head) {
        ring->cached_head = ring->head.load(std::memory_order_acquire);
        if (tail == ring->cached_head) break;
      }
      const LogRecord& rec = ring->records[tail & kLogRingMask];
      const uint32_t level = rec.site != nullptr ? rec.site->level & 0xff : 0;
      bool formatted = true;
      line.clear();
      try {
        rec.format(line);
      } catch (...) {
        formatted = false;  // out of memory for the line: it is lost, the ring moves on
      }
      ring->tail.store(++tail, std::memory_order_release);
      if (formatted) {
        if (!write_line(out, line)) write_errors_.fetch_add(1, std::memory_order_relaxed);
        if (mirror && level >= mirror_level) write_line(stderr, line);
        written_.fetch_add(1, std::memory_order_relaxed);
      }
      ++pass;
    }
  }
  return pass;
}

void Logger::writer_loop() noexcept {
  Writer& w = *w_;
  uint32_t idle = 0;
  long sleep_ns = 0;
  bool wrote_since_flush = false;
  for (;;) {
    if (w.stop.load(std::memory_order_seq_cst)) {
      drain();
      if (std::fflush(w.out) != 0) write_errors_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (drain() > 0) {
      sleep_ns = 0;
      idle = 0;
      wrote_since_flush = true;
      continue;
    }
    if (++idle <= kIdleSpins) {
      __builtin_ia32_pause();
      continue;
    }
    if (wrote_since_flush && std::fflush(w.out) != 0) {
      write_errors_.fetch_add(1, std::memory_order_relaxed);
    }
    sleep_ns = sleep_ns == 0 ? kFirstSleepNs : (sleep_ns * 2 > kMaxSleepNs ? kMaxSleepNs : sleep_ns * 2);
    // Announce the sleep before looking at the stop flag, so a stop either is seen here
    // or finds the word at 1 and wakes us.
    w.futex->exchange(1, std::memory_order_seq_cst);
    if (!w.stop.load(std::memory_order_seq_cst)) {
      futex_wait_for(w.futex, 1, sleep_ns, w.shared_futex);
    }
    w.futex->store(0, std::memory_order_seq_cst);
    wrote_since_flush = false;
  }
}

namespace log_detail {

LogRecord* begin_record(const LogSite& site, LogRing*& ring_out) noexcept {
  ThreadLogState& ts = t_log;
  LogRing* ring = ts.ring;
  if (ring == nullptr) {
    Logger* logger = live_logger();
    if (logger == nullptr) return nullptr;
    ring = logger->thread_ring();
    if (ring == nullptr) {
      logger->count_drop();
      return nullptr;
    }
  }
  const uint64_t head = ring->head.load(std::memory_order_relaxed);
  if (head - ring->cached_tail > kLogRingMask) {
    ring->cached_tail = ring->tail.load(std::memory_order_acquire);
    if (head - ring->cached_tail > kLogRingMask) {
      if (Logger* logger = live_logger()) logger->count_drop();
      return nullptr;
    }
  }
  LogRecord* rec = &ring->records[head & kLogRingMask];
  // The writer last read the slots ahead; ask for them back before we need them.
  __builtin_prefetch(&ring->records[(head + 8) & kLogRingMask], 1);
  rec->site = &site;
  rec->time_ns = wall_clock_ns();
  rec->tid = ts.tid;
  ring_out = ring;
  return rec;
}

}  // namespace log_detail
}  // namespace quovix
