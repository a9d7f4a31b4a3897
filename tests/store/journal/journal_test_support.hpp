#pragma once
// Small helpers of the journal tests: a scratch directory, journal-ring records with a
// rising stamp at offset 16, and the log lines written so far.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace quovix::test {

// A fresh directory under the test temp directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = ::testing::TempDir() + "qv_journal_XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One ring message of len bytes (a multiple of 64): type 1, the stamp at 16, the rest a
// pattern of the stamp so a misplaced byte shows.
inline std::vector<uint8_t> make_record(uint32_t len, uint64_t stamp) {
  std::vector<uint8_t> m(len);
  for (uint32_t i = 0; i < len; ++i) m[i] = static_cast<uint8_t>(stamp * 31 + i);
  std::memcpy(m.data(), &len, 4);
  m[4] = 1;
  std::memcpy(m.data() + 16, &stamp, 8);
  return m;
}

// Pushes count records of len bytes with stamps first, first + 1, ...; returns how many fit.
inline uint64_t push_records(MsgRing& ring, uint64_t count, uint32_t len, uint64_t first = 1) {
  std::vector<uint8_t> m = make_record(len, first);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t stamp = first + i;
    std::memcpy(m.data() + 16, &stamp, 8);
    if (!ring.try_push(m.data())) return i;
  }
  return count;
}


inline bool eventually_empty(const MsgRing& ring) {
  return eventually([&] { return ring.head() == ring.tail(); });
}

inline uint64_t file_size(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

}  // namespace quovix::test
