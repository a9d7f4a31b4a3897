#pragma once
// An expected event built byte by byte from the documented offsets, and its comparison
// with what a reader wrote, for the Hyperliquid frame readers' tests.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace quovix::venues::hyperliquid::test {

struct ExpectedEvent {
  explicit ExpectedEvent(std::size_t n) : b(n, 0) {}
  template <class T>
  ExpectedEvent& put(std::size_t offset, T v) {
    std::memcpy(b.data() + offset, &v, sizeof v);
    return *this;
  }
  // A text and its length byte.
  ExpectedEvent& text(std::size_t offset, std::size_t len_at, std::string_view t) {
    std::memcpy(b.data() + offset, t.data(), t.size());
    b[len_at] = static_cast<uint8_t>(t.size());
    return *this;
  }
  std::vector<uint8_t> b;
};

struct EventReceipt {
  uint8_t venue = 0;
  int64_t wall_ns = 0;
  uint64_t tsc = 0;
};

// The 64-byte head every event starts with; the dispatch stamp stays 0.
inline ExpectedEvent expected_head(const EventReceipt& at, std::size_t length, uint8_t type,
                                   uint8_t flags, uint32_t instrument, uint64_t sequence,
                                   int64_t venue_ns) {
  ExpectedEvent e(length);
  e.put<uint32_t>(0, static_cast<uint32_t>(length))
      .put<uint8_t>(4, type)
      .put<uint8_t>(5, 1)
      .put<uint8_t>(6, at.venue)
      .put<uint8_t>(7, flags)
      .put<uint32_t>(8, instrument)
      .put<uint64_t>(24, sequence)
      .put<int64_t>(32, venue_ns)
      .put<int64_t>(40, at.wall_ns)
      .put<uint64_t>(48, at.tsc);
  return e;
}

inline void expect_event_bytes(const uint8_t* out, const ExpectedEvent& want,
                               std::size_t from = 0) {
  for (std::size_t i = 0; i < want.b.size(); ++i) {
    EXPECT_EQ(out[from + i], want.b[i]) << "byte " << i;
  }
}

}  // namespace quovix::venues::hyperliquid::test
