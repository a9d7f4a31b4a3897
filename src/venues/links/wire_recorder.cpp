#include "quovix/venues/links/wire_recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quovix/core/decimal.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::venues {

WireRecorder::~WireRecorder() { close(); }

bool WireRecorder::open(const std::string& directory, std::string_view venue,
                        std::string_view role) {
  close();
  path_.clear();
  path_.append(directory).append("/").append(venue).append("-").append(role).append(".jsonl");
  write_failed_ = false;
  // Order frames carry the API key: a new capture is readable by its owner only.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    file_ = ::fdopen(fd, "a");
    if (file_ == nullptr) {
      const int err = errno;
      ::close(fd);
      errno = err;
    }
  }
  if (file_ == nullptr) {
    const int err = errno;
    QUOVIX_LOG_WARN("cannot open wire capture {}: {}", path_, std::strerror(err));
    return false;
  }
  return true;
}

void WireRecorder::write(int64_t stamp, std::string_view message) noexcept {
  if (file_ == nullptr) return;
  char digits[24];
  const std::size_t n = format_int(stamp, digits);
  digits[n] = '\t';
  bool ok = ::fwrite_unlocked(digits, 1, n + 1, file_) == n + 1;
  // Runs between line breaks go out whole; each CR or LF becomes one space. Most
  // messages hold neither, which two vectorised scans tell.
  const char* p = message.data();
  const char* const end = p + message.size();
  if (ok && !message.empty() && std::memchr(p, '\n', message.size()) == nullptr &&
      std::memchr(p, '\r', message.size()) == nullptr) {
    ok = ::fwrite_unlocked(p, 1, message.size(), file_) == message.size();
    p = end;
  }
  while (ok && p != end) {
    const char* q = p;
    while (q != end && *q != '\n' && *q != '\r') ++q;
    if (q != p) ok = ::fwrite_unlocked(p, 1, static_cast<std::size_t>(q - p), file_) ==
                     static_cast<std::size_t>(q - p);
    if (q == end) break;
    ok = ok && ::putc_unlocked(' ', file_) != EOF;
    p = q + 1;
  }
  ok = ok && ::putc_unlocked('\n', file_) != EOF;
  if (!ok && !write_failed_) {
    write_failed_ = true;
    const int err = errno;
    QUOVIX_LOG_WARN("wire capture {}: write failed: {}", path_, std::strerror(err));
  }
}

void WireRecorder::flush() noexcept {
  if (file_ == nullptr) return;
  if (std::fflush(file_) != 0 && !write_failed_) {
    write_failed_ = true;
    const int err = errno;
    QUOVIX_LOG_WARN("wire capture {}: write failed: {}", path_, std::strerror(err));
  }
}

void WireRecorder::close() noexcept {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace quovix::venues
