#include "quovix/net/connection_options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace quovix::net {
namespace {

ConnectionOptions with_url(std::string url) {
  ConnectionOptions o;
  o.url = std::move(url);
  return o;
}

TEST(ConnectionOptions, DefaultsAreTheDocumentedOnes) {
  const ConnectionOptions o;
  EXPECT_EQ(o.stale_ms, 2000u);
  EXPECT_EQ(o.dead_ms, 10000u);
  EXPECT_EQ(o.backoff_start_ms, 250u);
  EXPECT_EQ(o.backoff_max_ms, 30000u);
  EXPECT_EQ(o.backoff_jitter, 1.0);
  EXPECT_EQ(o.rotate_after_ms, 0u);
  EXPECT_EQ(o.ping_interval_ms, 0u);
  EXPECT_EQ(o.connect_timeout_ms, 10000u);
  EXPECT_EQ(o.recv_buffer_bytes, 4194304u);
  EXPECT_EQ(o.send_buffer_bytes, 1048576u);
  EXPECT_EQ(o.max_message_bytes, 0u);
  EXPECT_FALSE(o.insecure_tls || o.defer_open || o.defer_live || o.check_utf8);
  EXPECT_TRUE(o.source.empty());
}

TEST(ConnectionOptions, ValidateTable) {
  struct Case {
    const char* name;
    std::string url;
    uint32_t stale_ms;
    uint32_t dead_ms;
    uint32_t connect_timeout_ms;
    const char* error;  // null when the record passes
  };
  const Case cases[] = {
      {"wss with host and path", "wss://stream.binance.com:9443/ws/btcusdt@trade", 2000, 10000, 10000, nullptr},
      {"plain ws", "ws://127.0.0.1/x", 2000, 10000, 10000, nullptr},
      {"scheme in capitals", "WSS://stream.binance.com/ws", 2000, 10000, 10000,
       "Connection: url scheme must be ws or wss: WSS://stream.binance.com/ws"},
      {"another scheme", "https://api.binance.com/api", 2000, 10000, 10000,
       "Connection: url scheme must be ws or wss: https://api.binance.com/api"},
      {"not a url", "stream.binance.com", 2000, 10000, 10000, "Connection: invalid url: stream.binance.com"},
      {"empty url", "", 2000, 10000, 10000, "Connection: invalid url: "},
      {"stale equal to dead", "ws://h/x", 5000, 5000, 10000, nullptr},
      {"stale zero", "ws://h/x", 0, 5000, 10000, "Connection: require 0 < stale_ms <= dead_ms"},
      {"stale and dead zero", "ws://h/x", 0, 0, 10000, "Connection: require 0 < stale_ms <= dead_ms"},
      {"stale above dead", "ws://h/x", 6000, 5000, 10000, "Connection: require 0 < stale_ms <= dead_ms"},
      {"no connect time-out", "ws://h/x", 2000, 10000, 0, "Connection: connect_timeout_ms must be > 0"},
      {"url checked before timings", "ftp://h/x", 0, 0, 0, "Connection: url scheme must be ws or wss: ftp://h/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOptions o = with_url(c.url);
    o.stale_ms = c.stale_ms;
    o.dead_ms = c.dead_ms;
    o.connect_timeout_ms = c.connect_timeout_ms;
    if (c.error == nullptr) {
      const Url u = o.validate();
      EXPECT_GE(u.host.data(), o.url.data()) << "the views point into the record's url";
      EXPECT_LE(u.host.data() + u.host.size(), o.url.data() + o.url.size());
      continue;
    }
    try {
      (void)o.validate();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(ConnectionOptions, MovedFromRecordIsLeftEmpty) {
  ConnectionOptions o = with_url("wss://h/x");
  o.ca_file = "/etc/ca.pem";
  o.extra_headers = "X-Key: k\r\n";
  o.make_headers = [] { return std::string("X: 1\r\n"); };
  o.may_upgrade = [] { return true; };
  o.source.source_ip = "10.0.0.1";
  o.stale_ms = 123;
  ConnectionOptions moved(std::move(o));
  EXPECT_EQ(moved.url, "wss://h/x");
  EXPECT_EQ(moved.ca_file, "/etc/ca.pem");
  EXPECT_EQ(moved.source.source_ip, "10.0.0.1");
  EXPECT_EQ(moved.stale_ms, 123u);
  ASSERT_TRUE(moved.make_headers);
  EXPECT_EQ(moved.make_headers(), "X: 1\r\n");
  EXPECT_TRUE(o.url.empty() && o.ca_file.empty() && o.extra_headers.empty() && o.source.empty());
  EXPECT_FALSE(o.make_headers);
  ASSERT_TRUE(moved.may_upgrade);
  EXPECT_FALSE(o.may_upgrade);
  EXPECT_EQ(o.stale_ms, 123u) << "numbers are copied";

  ConnectionOptions assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.extra_headers, "X-Key: k\r\n");
  EXPECT_TRUE(moved.url.empty() && moved.extra_headers.empty());
  EXPECT_FALSE(moved.make_headers);
}

std::vector<uint32_t> draws(Backoff& b, int n) {
  std::vector<uint32_t> v;
  for (int i = 0; i < n; ++i) v.push_back(b.next_ms());
  return v;
}

TEST(Backoff, WithoutJitterTheDelaysDoubleUpToTheCap) {
  struct Case {
    const char* name;
    uint32_t start;
    uint32_t max;
    double jitter;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"defaults", 250, 30000, 0.0, {250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}},
      {"cap below start", 500, 100, 0.0, {500, 500, 500, 500}},
      {"start zero", 0, 30000, 0.0, {0, 0, 0, 0}},
      {"negative jitter is none", 100, 1000, -0.5, {100, 200, 400, 800, 1000}},
      {"start at the top of 32 bits", 0xFFFFFFFFu, 0xFFFFFFFFu, 0.0, {0xFFFFFFFFu, 0xFFFFFFFFu}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOptions o;
    o.backoff_start_ms = c.start;
    o.backoff_max_ms = c.max;
    o.backoff_jitter = c.jitter;
    Backoff b(o, 1);
    EXPECT_EQ(draws(b, static_cast<int>(c.expected.size())), c.expected);
  }
}

TEST(Backoff, FullJitterStaysUnderEachBoundAndReachesNearIt) {
  const uint32_t bounds[] = {250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  std::vector<uint32_t> highest(std::size(bounds), 0);
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    Backoff b(ConnectionOptions{}, seed);
    for (std::size_t i = 0; i < std::size(bounds); ++i) {
      const uint32_t d = b.next_ms();
      ASSERT_LE(d, bounds[i]) << "attempt " << i << " seed " << seed;
      highest[i] = std::max(highest[i], d);
    }
  }
  for (std::size_t i = 0; i < std::size(bounds); ++i) EXPECT_GE(highest[i], bounds[i] * 9 / 10) << i;
}

TEST(Backoff, JitterSeriesComesFromMt19937Of64Bits) {
  // The first output of MT19937-64 seeded with 5489 is 14514284786278117030, so
  // u = 0.78682095...; with jitter 1 a 1000 ms delay becomes 787 and with jitter 0.5, 893.
  struct Case {
    double jitter;
    uint32_t expected;
  };
  for (const Case c : {Case{1.0, 787}, Case{0.5, 893}, Case{2.5, 787}}) {
    SCOPED_TRACE(c.jitter);
    ConnectionOptions o;
    o.backoff_start_ms = 1000;
    o.backoff_jitter = c.jitter;
    Backoff b(o, 5489);
    EXPECT_EQ(b.next_ms(), c.expected);
  }
}

TEST(Backoff, OutOfRangeJitterIsClamped) {
  struct Case {
    double given;
    double used;
  };
  const Case cases[] = {{2.5, 1.0}, {-0.5, 0.0}, {0.25, 0.25}, {std::numeric_limits<double>::quiet_NaN(), 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ConnectionOptions o;
    o.backoff_jitter = c.given;
    EXPECT_EQ(Backoff(o, 1).jitter(), c.used);
  }
}

TEST(Backoff, AttemptStopsAt31AndResetStartsOver) {
  ConnectionOptions o;
  o.backoff_start_ms = 1;
  o.backoff_max_ms = 0xFFFFFFFFu;
  o.backoff_jitter = 0;
  Backoff b(o, 1);
  uint32_t last = 0;
  for (int i = 0; i < 40; ++i) last = b.next_ms();
  EXPECT_EQ(b.attempt(), 31u);
  EXPECT_EQ(last, 1u << 31) << "start shifted by 31 at most";
  b.reset();
  EXPECT_EQ(b.attempt(), 0u);
  EXPECT_EQ(b.next_ms(), 1u);
}

TEST(Backoff, SeedsDifferPerInstanceUnlessFixed) {
  Backoff a{ConnectionOptions{}};
  Backoff b{ConnectionOptions{}};
  EXPECT_NE(draws(a, 10), draws(b, 10)) << "two feeds must not retry in lockstep";
  Backoff c(ConnectionOptions{}, 42);
  Backoff d(ConnectionOptions{}, 42);
  EXPECT_EQ(draws(c, 10), draws(d, 10));
  a.reset();
  a.seed(42);
  Backoff e(ConnectionOptions{}, 42);
  EXPECT_EQ(draws(a, 10), draws(e, 10));
}

}  // namespace
}  // namespace quovix::net
