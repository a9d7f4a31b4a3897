#include "quovix/live/session_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "quovix/config/config.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/errno_text.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::live {
namespace {

std::string system_text(std::string_view what, std::string_view path, int err) {
  errno = err;
  return errno_text(what, path);
}

void sync_parent_dir(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  const int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename itself succeeded; durability is best-effort here
  (void)::fsync(fd);
  ::close(fd);
}

// Holds flock(LOCK_EX) on a lock file for the lifetime of the object.
class FileLock {
 public:
  FileLock(const std::string& path, int64_t wait_ms) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = errno_text("cannot lock session epoch file", path);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      const int err = errno;
      if ((err != EWOULDBLOCK && err != EINTR) || std::chrono::steady_clock::now() >= deadline) {
        error_ = system_text("cannot lock session epoch file", path, err);
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  const std::string& error() const noexcept { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace

bool make_directories(const std::string& path, std::string& error) {
  if (path.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  return true;
}

std::string write_file_atomically(const std::string& path, const void* data, std::size_t size) {
  // Per process: two writers of one file (a start racing a running session, a tool beside
  // it) never write into one temporary.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_text("cannot create", tmp);
  const auto* p = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = errno_text("cannot write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return error;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    std::string error = errno_text("cannot fsync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return error;
  }
  if (::close(fd) != 0) {
    std::string error = errno_text("cannot close", tmp);
    ::unlink(tmp.c_str());
    return error;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string error = errno_text("cannot rename onto", path);
    ::unlink(tmp.c_str());
    return error;
  }
  sync_parent_dir(path);
  return {};
}

std::string session_epoch_path(const EngineConfig& engine) {
  if (!engine.epoch_file.empty()) return engine.epoch_file;
  const std::string dir = engine.journal_dir.empty() ? std::string(".") : engine.journal_dir;
  return dir + "/session_epoch";
}

namespace {

uint16_t epoch_of_count(uint64_t n) noexcept { return static_cast<uint16_t>((n - 1) % 65535 + 1); }

}  // namespace

uint64_t next_session_count(uint64_t stored, const std::vector<uint16_t>& held) noexcept {
  uint64_t n = stored + 1;
  if (held.empty()) return n;
  // Above the newest, not the highest: after a wrap the newest is small again.
  const uint16_t newest = held.front();
  const uint16_t e = epoch_of_count(n);
  if (e <= newest) n += static_cast<uint64_t>(newest - e) + 1;
  // A store written by earlier starts that ignored it can hold epochs above the newest.
  for (std::size_t turns = 0; turns <= held.size(); ++turns) {
    bool taken = false;
    for (const uint16_t h : held) taken = taken || h == epoch_of_count(n);
    if (!taken) break;
    ++n;
  }
  return n;
}

namespace {

// The count at the start of an epoch file; 0 when the file does not exist.
bool read_session_count(const std::string& path, uint64_t& stored, std::string& error) {
  stored = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    error = errno_text("cannot stat session epoch file", path);
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) {
    error = errno_text("cannot read session epoch file", path);
    return false;
  }
  char line[256];
  const bool have_line = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* q = line;
  if (have_line) {
    while (*q == ' ' || *q == '\t' || *q == '\v' || *q == '\f' || *q == '\r') ++q;
  }
  // Digits only: strtoull would take a sign and wrap a negative number.
  if (!have_line || *q < '0' || *q > '9') {
    error = "session epoch file " + path + " does not start with a number";
    return false;
  }
  errno = 0;
  stored = std::strtoull(q, nullptr, 10);
  if (errno == ERANGE) {
    error = "session epoch file " + path + " does not start with a number";
    return false;
  }
  // Room for the step past the store's epochs too.
  if (stored >= UINT64_MAX - 2 * 65536) {
    error = "session epoch file " + path + " has no count left";
    return false;
  }
  return true;
}

}  // namespace

EpochRead read_epoch_file(const std::string& path, bool& wrapped, int64_t lock_wait_ms,
                          const std::vector<uint16_t>& held,
                          const std::vector<std::string>& shared) {
  wrapped = false;
  EpochRead out;
  // Every start advances the file, standbys included: without the lock two starts
  // could read the same count and share an epoch.
  const FileLock lock(path + ".lock", lock_wait_ms);
  if (!lock.error().empty()) {
    out.error = lock.error();
    return out;
  }
  // The keys' counts, locked in one order by every start so two never wait on each other.
  std::vector<std::string> keys = shared;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::unique_ptr<FileLock>> key_locks;
  for (const std::string& k : keys) {
    key_locks.push_back(std::make_unique<FileLock>(k + ".lock", lock_wait_ms));
    if (!key_locks.back()->error().empty()) {
      out.error = key_locks.back()->error();
      return out;
    }
  }
  uint64_t stored = 0;
  if (!read_session_count(path, stored, out.error)) return out;
  // Above every count any engine took with one of the keys.
  for (const std::string& k : keys) {
    uint64_t count = 0;
    if (!read_session_count(k, count, out.error)) return out;
    stored = std::max(stored, count);
  }
  const uint64_t n = next_session_count(stored, held);
  const std::string text = std::to_string(n) + "\n";
  if (std::string error = write_file_atomically(path, text.data(), text.size()); !error.empty()) {
    out.error = std::move(error);
    return out;
  }
  for (const std::string& k : keys) {
    if (std::string error = write_file_atomically(k, text.data(), text.size()); !error.empty()) {
      out.error = std::move(error);
      return out;
    }
  }
  wrapped = n > 65535;
  out.epoch = epoch_of_count(n);
  return out;
}

int advance_session_epoch(const std::string& path, std::string_view program, uint16_t& epoch,
                          const std::vector<uint16_t>& held,
                          const std::vector<std::string>& shared) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      QUOVIX_LOG_WARN("cannot create session epoch directory {}: {}", dir.string(), ec.message());
    }
  }
  bool wrapped = false;
  const EpochRead r = read_epoch_file(path, wrapped, kEpochLockWaitMs, held, shared);
  if (!r.ok()) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
                 r.error.c_str());
    return 3;
  }
  if (wrapped) {
    QUOVIX_LOG_WARN(
        "session epoch has cycled past 65535: client order ids of sessions that long ago can "
        "repeat");
  }
  epoch = r.epoch;
  return 0;
}

StateRead read_strategy_state(const std::string& path, std::string& content) {
  content.clear();
  StateRead out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) out.error = errno_text("cannot stat strategy state file", path);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = "strategy state file " + path + " is not a regular file";
    return out;
  }
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) {
    out.error = errno_text("cannot read strategy state file", path);
    return out;
  }
  char buf[8192];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    content.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f) != 0) {
    out.error = errno_text("cannot read strategy state file", path);
    content.clear();
    std::fclose(f);
    return out;
  }
  std::fclose(f);
  out.existed = true;
  return out;
}

void save_strategy_state(StrategyStateContext& ctx) {
  if (!ctx.holds_account || ctx.config == nullptr || ctx.runner == nullptr) return;
  const std::string& path = ctx.config->strategy.state_file;
  if (path.empty()) return;
  ctx.buffer.clear();
  if (!ctx.runner->save_state(ctx.buffer)) return;
  if (std::string error = write_file_atomically(path, ctx.buffer.data(), ctx.buffer.size());
      !error.empty()) {
    QUOVIX_LOG_ERROR("strategy state: {}", error);
  }
}

}  // namespace quovix::live
