#pragma once
// Helpers of the REST channel and blocking HTTP tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "quovix/net/reactor.hpp"

namespace quovix::venues::test {

// Polls until done() holds or limit_ms pass; false on the limit.
template <class F>
bool pump(net::Reactor& reactor, F done, int limit_ms = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    reactor.poll(5);
  }
  return true;
}

// A file holding text, removed with the object.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& text) {
    path = ::testing::TempDir() + "qv_http_XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd >= 0) {
      (void)::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  ~TempFile() { std::remove(path.c_str()); }
};

}  // namespace quovix::venues::test
