#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quovix/core/clock.hpp"
#include "quovix/log/logger.hpp"

namespace quovix {
namespace {

// A thread that runs the test's closures one at a time and stays alive in between, so
// it keeps its log ring across steps.
class LoggingThread {
 public:
  LoggingThread() : thread_([this] { loop(); }) {}
  ~LoggingThread() { finish(); }

  template <class F>
  auto run(F f) -> decltype(f()) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      post([&] { f(); });
    } else {
      R result{};
      post([&] { result = f(); });
      return result;
    }
  }

  // Ends the thread and waits for it: its exit hook has run when this returns.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (quit_) return;
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void post(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(m_);
    task_ = std::move(task);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !task_; });
  }
  void loop() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return quit_ || task_; });
      if (task_) {
        task_();
        task_ = nullptr;
        cv_.notify_all();
        continue;
      }
      if (quit_) return;
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> task_;
  bool quit_ = false;
  std::thread thread_;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// A file in the test's temporary directory, removed afterwards.
struct TempFile {
  std::string path;
  TempFile() {
    path = testing::TempDir() + "quovix_logger_XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd >= 0) ::close(fd);
  }
  ~TempFile() { std::remove(path.c_str()); }
};

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Logger::instance().running()) << "another test left the writer running";
    log_threshold.store(LogLevel::INFO);
  }
  void TearDown() override {
    Logger::instance().stop();
    log_threshold.store(LogLevel::INFO);
  }

  // Writes every waiting record into a temporary file and returns the file's text.
  std::string drain_to_file() {
    TempFile tmp;
    std::FILE* f = std::fopen(tmp.path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    Logger::instance().start(f, LogLevel::OFF);
    Logger::instance().stop();
    std::fclose(f);
    return read_all(tmp.path);
  }
};

TEST_F(LoggerTest, StatementFillsOneRecordOfTheThreadsRing) {
  LoggingThread t;
  struct Seen {
    uint64_t head_before = 0, head_after = 0;
    LogRecord rec{};
    int64_t before = 0, after = 0;
    int32_t tid = 0;
    uint32_t line = 0;
  };
  const Seen s = t.run([] {
    Seen out;
    LogRing* ring = Logger::instance().thread_ring();
    if (ring == nullptr) return out;
    out.tid = static_cast<int32_t>(::gettid());
    out.head_before = ring->head.load();
    out.before = wall_clock_ns();
    QUOVIX_LOG_WARN("stored {} {}", 5, "txt");
    out.line = __LINE__ - 1;
    out.after = wall_clock_ns();
    out.head_after = ring->head.load();
    out.rec = ring->records[out.head_before & kLogRingMask];
    return out;
  });
  ASSERT_EQ(s.head_after, s.head_before + 1);
  ASSERT_NE(s.rec.site, nullptr);
  EXPECT_STREQ(s.rec.site->fmt, "stored {} {}");
  EXPECT_EQ(s.rec.site->line, s.line);
  EXPECT_EQ(s.rec.site->level, 3u);
  EXPECT_NE(std::strstr(s.rec.site->file, "logger_test.cpp"), nullptr);
  EXPECT_EQ(s.rec.tid, s.tid);
  EXPECT_GE(s.rec.time_ns, s.before);
  EXPECT_LE(s.rec.time_ns, s.after);
  EXPECT_EQ(s.rec.argc, 2);
  EXPECT_EQ(s.rec.arg_bytes, 9 + 5);

  const std::string text = drain_to_file();
  EXPECT_EQ(count_of(text, "stored 5 txt\n"), 1u);
}

TEST_F(LoggerTest, ThresholdDecidesWhatIsRecorded) {
  static constexpr LogSite sites[] = {
      {"t", __FILE__, 1, 0}, {"d", __FILE__, 2, 1}, {"i", __FILE__, 3, 2},
      {"w", __FILE__, 4, 3}, {"e", __FILE__, 5, 4}};
  struct Case {
    LogLevel threshold;
    int level;
    bool recorded;
  };
  const Case cases[] = {
      {LogLevel::WARN, 2, false}, {LogLevel::WARN, 3, true},  {LogLevel::WARN, 4, true},
      {LogLevel::OFF, 4, false},  {LogLevel::OFF, 0, false},  {LogLevel::TRACE, 0, true},
      {LogLevel::INFO, 1, false}, {LogLevel::INFO, 2, true},
  };
  LoggingThread t;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "threshold " << int(c.threshold) << " level " << c.level);
    log_threshold.store(c.threshold);
    const uint64_t dropped = Logger::instance().dropped();
    const uint64_t grew = t.run([&] {
      LogRing* ring = Logger::instance().thread_ring();
      const uint64_t h = ring->head.load();
      log_write(sites[c.level]);
      return ring->head.load() - h;
    });
    EXPECT_EQ(grew, c.recorded ? 1u : 0u);
    EXPECT_EQ(Logger::instance().dropped(), dropped);
  }
  log_threshold.store(LogLevel::INFO);
  drain_to_file();
}

TEST_F(LoggerTest, ArgumentsAreNotEvaluatedBelowTheThreshold) {
  int calls = 0;
  auto costly = [&] { return ++calls; };
  log_threshold.store(LogLevel::ERROR);
  QUOVIX_LOG_WARN("{}", costly());
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(QUOVIX_LOG_ENABLED(LogLevel::WARN));
  EXPECT_TRUE(QUOVIX_LOG_ENABLED(LogLevel::ERROR));
}

TEST_F(LoggerTest, FullRingDropsAndCountsThenRecordsAgainAfterTheWriterCatchesUp) {
  LoggingThread t;
  const uint64_t dropped = Logger::instance().dropped();
  const uint64_t recorded = t.run([] {
    LogRing* ring = Logger::instance().thread_ring();
    const uint64_t h = ring->head.load();
    for (uint64_t i = 0; i < kLogRingRecords + 1; ++i) QUOVIX_LOG_INFO("fill {}", i);
    return ring->head.load() - h;
  });
  EXPECT_EQ(recorded, kLogRingRecords);
  EXPECT_EQ(Logger::instance().dropped(), dropped + 1);

  const uint64_t written = Logger::instance().written();
  const std::string text = drain_to_file();
  EXPECT_GE(Logger::instance().written(), written + kLogRingRecords);
  // Oldest first, and the dropped 8193rd record is nowhere.
  const std::size_t first = text.find("fill 0\n");
  const std::size_t last = text.find("fill 8191\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(first, last);
  EXPECT_EQ(text.find("fill 8192\n"), std::string::npos);
  EXPECT_EQ(count_of(text, " fill "), kLogRingRecords);

  const uint64_t again = t.run([] {
    LogRing* ring = Logger::instance().thread_ring();
    const uint64_t h = ring->head.load();
    QUOVIX_LOG_INFO("fill again");
    return ring->head.load() - h;
  });
  EXPECT_EQ(again, 1u);
  EXPECT_EQ(Logger::instance().dropped(), dropped + 1);
  drain_to_file();
}

TEST_F(LoggerTest, SixtyFifthThreadIsDroppedUntilAnEndedThreadsRingIsDrained) {
  Logger& logger = Logger::instance();
  std::vector<std::unique_ptr<LoggingThread>> holders;
  std::vector<LogRing*> rings;
  std::unique_ptr<LoggingThread> extra;
  for (std::size_t i = 0; i <= Logger::kMaxRings; ++i) {
    auto t = std::make_unique<LoggingThread>();
    LogRing* ring = t->run([] { return Logger::instance().thread_ring(); });
    if (ring == nullptr) {
      extra = std::move(t);
      break;
    }
    holders.push_back(std::move(t));
    rings.push_back(ring);
  }
  ASSERT_NE(extra, nullptr) << "more than 64 threads got a ring";
  EXPECT_EQ(logger.ring_count(), Logger::kMaxRings);

  // The thread without a ring loses its statements, and each one is counted.
  uint64_t dropped = logger.dropped();
  extra->run([] {
    QUOVIX_LOG_ERROR("no ring 1");
    QUOVIX_LOG_ERROR("no ring 2");
  });
  EXPECT_EQ(logger.dropped(), dropped + 2);

  // A thread ends with a record still in its ring: the ring is not lent out yet.
  holders.front()->run([] { QUOVIX_LOG_INFO("last words"); });
  holders.front()->finish();
  LoggingThread early;
  EXPECT_EQ(early.run([] { return Logger::instance().thread_ring(); }), nullptr);

  // Once drained, the next thread to log takes exactly that ring.
  const std::string text = drain_to_file();
  EXPECT_EQ(count_of(text, "last words\n"), 1u);
  EXPECT_EQ(text.find("no ring"), std::string::npos);
  LoggingThread late;
  EXPECT_EQ(late.run([] { return Logger::instance().thread_ring(); }), rings.front());
  dropped = logger.dropped();
  late.run([] { QUOVIX_LOG_INFO("took over"); });
  EXPECT_EQ(logger.dropped(), dropped);
  EXPECT_EQ(count_of(drain_to_file(), "took over\n"), 1u);
}

// Logs from its destructor, which runs during the thread's teardown.
struct TeardownLogger {
  bool armed = false;
  ~TeardownLogger() {
    if (armed) QUOVIX_LOG_ERROR("from teardown");
  }
};
thread_local TeardownLogger t_teardown;

TEST_F(LoggerTest, StatementDuringThreadTeardownIsDroppedAndCounted) {
  const uint64_t dropped = Logger::instance().dropped();
  std::thread([] {
    t_teardown.armed = true;  // constructed before the ring, so destroyed after its release
    QUOVIX_LOG_INFO("alive");
  }).join();
  EXPECT_EQ(Logger::instance().dropped(), dropped + 1);
  const std::string text = drain_to_file();
  EXPECT_EQ(count_of(text, "alive\n"), 1u);
  EXPECT_EQ(text.find("from teardown"), std::string::npos);
}

TEST_F(LoggerTest, SecondStartKeepsTheFirstFileAndStopIsIdempotent) {
  Logger& logger = Logger::instance();
  logger.stop();  // without start: nothing
  EXPECT_FALSE(logger.running());

  TempFile first, second;
  std::FILE* f1 = std::fopen(first.path.c_str(), "w");
  std::FILE* f2 = std::fopen(second.path.c_str(), "w");
  ASSERT_NE(f1, nullptr);
  ASSERT_NE(f2, nullptr);
  logger.start(f1, LogLevel::OFF);
  logger.start(f2, LogLevel::TRACE);
  EXPECT_TRUE(logger.running());
  EXPECT_TRUE(logger.to_file());
  EXPECT_EQ(logger.mirror_level(), LogLevel::OFF);
  LoggingThread t;
  t.run([] { QUOVIX_LOG_INFO("which file"); });
  logger.stop();
  logger.stop();
  EXPECT_FALSE(logger.running());
  std::fclose(f1);
  std::fclose(f2);
  EXPECT_EQ(count_of(read_all(first.path), "which file\n"), 1u);
  EXPECT_EQ(read_all(second.path), "");
}

TEST_F(LoggerTest, FailedWritesOfTheFileAreCounted) {
  struct Case {
    const char* name;
    bool unbuffered;
  };
  const Case cases[] = {{"flush fails", false}, {"write fails", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr) GTEST_SKIP() << "/dev/full is not available";
    if (c.unbuffered) std::setvbuf(full, nullptr, _IONBF, 0);
    const uint64_t errors = Logger::instance().write_errors();
    Logger::instance().start(full, LogLevel::OFF);
    LoggingThread t;
    t.run([] { QUOVIX_LOG_INFO("into a full disk"); });
    Logger::instance().stop();
    std::fclose(full);
    EXPECT_GE(Logger::instance().write_errors(), errors + 1);
  }
}

// Runs body in a child process whose standard error goes to err_path; the child's exit
// status is returned. The child is killed after 20 s so a hang cannot stall the suite.
int run_child(const std::string& err_path, void (*body)(const char*), const char* arg) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    std::FILE* err = std::freopen(err_path.c_str(), "w", stderr);
    if (err == nullptr) ::_exit(3);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    body(arg);
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void log_to_file_with_mirror(const char* path) {
  std::FILE* f = path != nullptr ? std::fopen(path, "w") : nullptr;
  if (path != nullptr && f == nullptr) ::_exit(4);
  Logger::instance().start(f, LogLevel::WARN);
  std::thread([] {
    QUOVIX_LOG_INFO("mirror-case info");
    QUOVIX_LOG_WARN("mirror-case warn");
    QUOVIX_LOG_ERROR("mirror-case error");
  }).join();
  Logger::instance().stop();
  if (f != nullptr) std::fclose(f);
}

TEST_F(LoggerTest, MirrorToStandardError) {
  struct Case {
    const char* name;
    bool to_file;
    std::size_t file_info, file_warn, err_info, err_warn, err_error;
  };
  const Case cases[] = {
      {"file with mirror WARN", true, 1, 1, 0, 1, 1},
      {"standard error only: each line once", false, 0, 0, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile log, err;
    ASSERT_EQ(run_child(err.path, log_to_file_with_mirror, c.to_file ? log.path.c_str() : nullptr), 0);
    const std::string file = c.to_file ? read_all(log.path) : "";
    const std::string errs = read_all(err.path);
    EXPECT_EQ(count_of(file, "mirror-case info\n"), c.file_info) << file;
    EXPECT_EQ(count_of(file, "mirror-case warn\n"), c.file_warn);
    EXPECT_EQ(count_of(errs, "mirror-case info\n"), c.err_info) << errs;
    EXPECT_EQ(count_of(errs, "mirror-case warn\n"), c.err_warn) << errs;
    EXPECT_EQ(count_of(errs, "mirror-case error\n"), c.err_error) << errs;
  }
}

}  // namespace
}  // namespace quovix
