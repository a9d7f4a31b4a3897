#pragma once
// Raw capture of what one venue connection receives: one line per message, the receive
// stamp (CLOCK_MONOTONIC ns, decimal), a tab, the message, a newline, appended to
// <dir>/<venue>-<role>.jsonl through a buffered stdio stream. CR and LF inside a message
// are written as spaces (JSON whitespace), so every message stays one line. Venue thread
// only; write allocates nothing and flushes nothing.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace quovix::venues {

class WireRecorder {
 public:
  WireRecorder() = default;
  ~WireRecorder();
  WireRecorder(const WireRecorder&) = delete;
  WireRecorder& operator=(const WireRecorder&) = delete;

  // Closes any open file, then opens the capture file for appending; a failure logs one
  // WARN with the path and the cause and leaves the recorder closed. The directory is
  // not created.
  bool open(const std::string& directory, std::string_view venue, std::string_view role);
  // Nothing when closed. The first failed write of an open file logs one WARN.
  void write(int64_t stamp, std::string_view message) noexcept;
  void flush() noexcept;
  void close() noexcept;

  bool is_open() const noexcept { return file_ != nullptr; }
  const std::string& path() const noexcept { return path_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  bool write_failed_ = false;
};

}  // namespace quovix::venues
