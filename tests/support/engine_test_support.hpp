#pragma once
// Test doubles for the engine: a clock the test sets, a strategy and a transport that
// record what the engine asks of them, message builders, a reader of the journal ring,
// and a capture of the log lines written on the test's thread.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/engine.hpp"
#include "quovix/log/logger.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace quovix::test {

// Time is whatever the test stored last.
struct ManualClock {
  std::atomic<int64_t>* source = nullptr;

  int64_t now() const noexcept { return source->load(std::memory_order_relaxed); }
  CalibrationOutcome poll_calibration() noexcept { return CalibrationOutcome::none; }
  int64_t step_threshold_ns() const noexcept { return 0; }
  int64_t last_offset_ns() const noexcept { return 0; }
};

// The live transport, counting the engine's flushes.
struct CountingTransport : LiveTransport {
  uint64_t flushes = 0;
  FlushResult flush() noexcept {
    ++flushes;
    return LiveTransport::flush();
  }
};

// Records the engine's calls; the optional actions run inside them.
struct RecordingStrategy {
  struct TimerEntry {
    int64_t period_ns;
    bool enabled;
  };
  std::vector<TimerEntry> timer_list;
  std::vector<uint64_t> timer_calls;  // payloads, in call order
  uint64_t quoting_cycles = 0;
  std::function<void(uint64_t payload)> on_timer_action;
  std::function<void()> on_cycle_action;

  RecordingStrategy() { timer_calls.reserve(4096); }

  template <class E>
  void run_quoting_cycle(E&) noexcept {
    ++quoting_cycles;
    if (on_cycle_action) on_cycle_action();
  }
  template <class E>
  void on_timer(E&, uint64_t payload) noexcept {
    timer_calls.push_back(payload);
    if (on_timer_action) on_timer_action(payload);
  }
  uint32_t timer_count() const noexcept { return static_cast<uint32_t>(timer_list.size()); }
  int64_t timer_period_ns(uint32_t i) const noexcept { return timer_list[i].period_ns; }
  bool timer_enabled(uint32_t i) const noexcept { return timer_list[i].enabled; }
};

using TestEngine = Engine<RecordingStrategy, ManualClock, CountingTransport>;

// Settings for tests: no pinning, no periodic publication unless asked for.
inline EngineSettings test_settings() {
  EngineSettings s;
  s.publish_interval_ns = INT64_MAX / 4;
  return s;
}

// A table of n instruments, instrument i on venue venues[i % venues.size()].
inline InstrumentTable instrument_table(uint32_t n, std::vector<uint8_t> venues = {0}) {
  InstrumentTable t;
  t.count = n;
  for (uint32_t i = 0; i < n; ++i) {
    t.instruments[i].id = i;
    t.instruments[i].venue = venues[i % venues.size()];
  }
  return t;
}

// Writes a message of the given type and length (a multiple of 64) into ring: version 1,
// no venue, no instrument, tag as the first payload word. False when the ring is full.
inline bool push_message(MsgRing& ring, uint8_t type, uint64_t tag = 0, uint32_t length = 128,
                         uint8_t flags = 0) {
  uint8_t* p = ring.reserve(length);
  if (p == nullptr) return false;
  std::memset(p, 0, length);
  std::memcpy(p, &length, 4);
  p[4] = type;
  p[5] = 1;
  p[6] = 255;
  p[7] = flags;
  const uint32_t none = 4294967295u;
  std::memcpy(p + 8, &none, 4);
  if (length >= 72) std::memcpy(p + 64, &tag, 8);
  ring.commit();
  return true;
}

inline std::vector<uint8_t> message(uint8_t type, uint64_t tag = 0, uint32_t length = 128) {
  std::vector<uint8_t> m(length, 0);
  std::memcpy(m.data(), &length, 4);
  m[4] = type;
  m[5] = 1;
  m[6] = 255;
  const uint32_t none = 4294967295u;
  std::memcpy(m.data() + 8, &none, 4);
  if (length >= 72) std::memcpy(m.data() + 64, &tag, 8);
  return m;
}

// A control message (type 13) of one kind: scope venue and instrument, argument at 72.
inline std::vector<uint8_t> control_message(uint8_t kind, uint8_t venue = 255,
                                            uint32_t instrument = 0xFFFFFFFFu,
                                            int64_t argument = 0, uint32_t length = 128) {
  std::vector<uint8_t> m(length, 0);
  std::memcpy(m.data(), &length, 4);
  m[4] = 13;
  m[5] = 1;
  m[6] = venue;
  std::memcpy(m.data() + 8, &instrument, 4);
  m[64] = kind;
  std::memcpy(m.data() + 72, &argument, 8);
  return m;
}

template <class T>
T field(const std::vector<uint8_t>& rec, std::size_t at) {
  T v;
  std::memcpy(&v, rec.data() + at, sizeof v);
  return v;
}

// Takes every record off a ring (the test is its consumer), padding skipped.
inline std::vector<std::vector<uint8_t>> take_records(MsgRing& ring) {
  std::vector<std::vector<uint8_t>> out;
  for (const uint8_t* p = ring.front(); p != nullptr; p = ring.front()) {
    uint32_t len;
    std::memcpy(&len, p, 4);
    out.emplace_back(p, p + len);
    ring.pop();
  }
  return out;
}

}  // namespace quovix::test
