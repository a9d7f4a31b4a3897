#pragma once
// Helpers of the reconcile and replay tests, kept apart from the engine's test support so
// these programs do not compile the engine: the log lines written since the last call, and
// the records a test's ring holds.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "support/log_capture.hpp"

namespace quovix::test {

// Every record on the ring (the test is its consumer), padding skipped.
inline std::vector<std::vector<uint8_t>> ring_records(MsgRing& ring) {
  std::vector<std::vector<uint8_t>> out;
  for (const uint8_t* p = ring.front(); p != nullptr; p = ring.front()) {
    uint32_t len;
    std::memcpy(&len, p, 4);
    if (p[4] != 0) out.emplace_back(p, p + len);
    ring.pop();
  }
  return out;
}

template <class T>
T load_at(const std::vector<uint8_t>& rec, std::size_t at) {
  T v{};
  std::memcpy(&v, rec.data() + at, sizeof v);
  return v;
}

}  // namespace quovix::test
