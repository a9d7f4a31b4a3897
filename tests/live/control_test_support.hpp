#pragma once
// Fixtures of the control tests: a small instrument table on two venues, a plane that
// records what it posts, temporary socket directories and the log's text.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/live/control_plane.hpp"
#include "quovix/log/logger.hpp"
#include "support/log_capture.hpp"

namespace quovix::live::test {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

inline void set_symbol(Instrument& ins, std::string_view symbol) {
  std::memcpy(ins.symbol, symbol.data(), symbol.size());
  ins.symbol_len = static_cast<uint8_t>(symbol.size());
}

// BTCUSDT and ETHUSDT on "bn" (venue 0), BTCUSDT and SOLUSDT on "okx" (venue 1).
inline InstrumentTable two_venue_table() {
  InstrumentTable t;
  const struct {
    const char* symbol;
    uint8_t venue;
  } rows[] = {{"BTCUSDT", 0}, {"ETHUSDT", 0}, {"BTCUSDT", 1}, {"SOLUSDT", 1}};
  t.count = 4;
  for (uint32_t i = 0; i < t.count; ++i) {
    t.instruments[i].id = i;
    t.instruments[i].venue = rows[i].venue;
    set_symbol(t.instruments[i], rows[i].symbol);
  }
  return t;
}

inline bool venue_named(std::string_view name, uint8_t& venue) {
  if (name == "bn") {
    venue = 0;
    return true;
  }
  if (name == "okx") {
    venue = 1;
    return true;
  }
  return false;
}

// A plane whose post records every message; ring_full makes post refuse.
struct RecordingPlane {
  InstrumentTable table = two_venue_table();
  ControlPlane plane;
  std::vector<ControlMessage> posted;
  bool ring_full = false;
  int refuse_after = -1;  // >= 0: posts beyond this many are refused

  RecordingPlane() {
    plane.instruments = &table;
    plane.venue_by_name = venue_named;
    plane.post = [this](const ControlMessage& m) {
      if (ring_full) return false;
      if (refuse_after >= 0 && static_cast<int>(posted.size()) >= refuse_after) return false;
      posted.push_back(m);
      return true;
    };
  }
};

inline uint32_t u32_at(const uint8_t* p, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}
inline uint64_t u64_at(const uint8_t* p, std::size_t at) {
  uint64_t v;
  std::memcpy(&v, p + at, 8);
  return v;
}
inline uint16_t u16_at(const uint8_t* p, std::size_t at) {
  uint16_t v;
  std::memcpy(&v, p + at, 2);
  return v;
}

// A fresh directory under the test temp dir, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = "/tmp/qvctl_XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// A client socket connected to path (blocking), or -1.
inline int connect_client(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

}  // namespace quovix::live::test
