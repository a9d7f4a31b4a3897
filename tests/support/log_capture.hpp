#pragma once
// What the logger has taken from the calling threads, read back as text: the writer is
// started into a temporary file and stopped, which drains every thread's ring.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "quovix/log/logger.hpp"

namespace quovix::test {

// Every line logged since the last call.
inline std::string drain_log() {
  std::string path = ::testing::TempDir() + "qv_log_XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return {};
  ::close(fd);
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "w")) {
    Logger::instance().start(f, LogLevel::OFF);
    Logger::instance().stop();
    std::fclose(f);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  std::remove(path.c_str());
  return text;
}

// How often needle stands in hay, overlaps counted.
inline std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace quovix::test
