#pragma once
// Log lines of the calling thread and a bounded forked child, for the placement tests.
// No logger writer runs in these programs, so each thread's ring is the test's to read.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quovix/log/logger.hpp"

namespace quovix::test {

inline std::optional<std::string> first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in.is_open() || !std::getline(in, line)) return std::nullopt;
  return line;
}

// The value after "<key>" on its line of a /proc status file, blanks stripped.
inline std::optional<std::string> status_field(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string v = line.substr(key.size());
    const auto a = v.find_first_not_of(" \t");
    const auto b = v.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
  }
  return std::nullopt;
}

struct LoggedLine {
  std::string level;  // "INFO", "WARN", ...
  std::string text;   // the message, without time, thread and source
};

// The lines this thread logged since the last call, formatted as the writer would.
inline std::vector<LoggedLine> take_logged_lines() {
  std::vector<LoggedLine> out;
  LogRing* ring = Logger::instance().thread_ring();
  if (ring == nullptr) return out;
  const uint64_t head = ring->head.load(std::memory_order_acquire);
  uint64_t tail = ring->tail.load(std::memory_order_relaxed);
  for (; tail < head; ++tail) {
    std::string line;
    ring->records[tail & kLogRingMask].format(line);
    // "<time>Z <level> [<tid>] <file>:<line> <text>\n"
    LoggedLine l;
    const auto z = line.find("Z ");
    const auto bracket = line.find("] ", z);
    const auto text_at = line.find(' ', bracket + 2);
    if (z == std::string::npos || bracket == std::string::npos || text_at == std::string::npos) {
      l.text = line;
    } else {
      l.level = line.substr(z + 2, line.find(' ', z + 2) - (z + 2));
      l.text = line.substr(text_at + 1);
    }
    if (!l.text.empty() && l.text.back() == '\n') l.text.pop_back();
    out.push_back(std::move(l));
  }
  ring->tail.store(head, std::memory_order_release);
  return out;
}

inline std::string join_lines(const std::vector<LoggedLine>& lines) {
  std::string s;
  for (const auto& l : lines) s += l.level + " " + l.text + "\n";
  return s;
}

struct ChildOutcome {
  int exit_code = -1;  // -1: killed at the time limit
  std::string text;    // what the child wrote
};

// Runs body in a forked child that writes body's text back and exits with body's code;
// the child is killed when it takes longer than timeout_ms.
inline ChildOutcome run_in_child(const std::function<int(std::string&)>& body,
                                 int timeout_ms = 10000) {
  ChildOutcome r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return r;
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    const int code = body(text);
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) continue;
    if (ready == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the child closed its end: it is exiting
    r.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

// The exit code by which a child says its test cannot run here (its text says why).
inline constexpr int kChildSkip = 77;

}  // namespace quovix::test
