#pragma once
// Settings of one WebSocket feed and the delays between its reconnect attempts.

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "quovix/net/endpoint.hpp"
#include "quovix/net/url.hpp"

namespace quovix::net {

// Every venue starts from these defaults and overrides what its configuration sets, then
// moves the record into its Connection.
struct ConnectionOptions {
  std::string url;  // scheme "ws" or "wss"
  std::string ca_file;  // extra CA file for the TLS form; empty = none
  bool insecure_tls = false;
  uint32_t stale_ms = 2000;  // silence after which a Live feed is reported Stale
  uint32_t dead_ms = 10000;  // silence after which the live session is killed
  uint32_t backoff_start_ms = 250;
  uint32_t backoff_max_ms = 30000;
  double backoff_jitter = 1.0;  // fraction of the delay that is randomised
  uint64_t rotate_after_ms = 0;  // live time before a make-before-break rotation; 0 = never
  uint32_t ping_interval_ms = 0;  // 0 = no client pings
  uint32_t connect_timeout_ms = 10000;  // from the TCP connect to going live
  SourceAddress source;
  bool defer_open = false;  // wait for begin_subscribe before the handler's on_open
  bool defer_live = false;  // wait for mark_live after the handler's on_open
  std::string extra_headers;  // upgrade header lines, each ending in CR LF
  std::function<std::string()> make_headers;  // when set, replaces extra_headers per attempt
  // When set, asked before each upgrade is written; false holds it until resume_upgrade.
  std::function<bool()> may_upgrade;
  uint64_t recv_buffer_bytes = 4 * 1024 * 1024;
  uint64_t send_buffer_bytes = 1024 * 1024;
  uint64_t max_message_bytes = 0;  // 0: the receive capacity minus 14
  bool check_utf8 = false;

  ConnectionOptions() = default;
  ConnectionOptions(const ConnectionOptions&) = default;
  ConnectionOptions& operator=(const ConnectionOptions&) = default;
  // A record moved from is left with empty strings and no callable.
  ConnectionOptions(ConnectionOptions&& other) noexcept;
  ConnectionOptions& operator=(ConnectionOptions&& other) noexcept;

  // The parsed url, whose views point into this record's url. Throws std::invalid_argument:
  // "Connection: invalid url: <url>", "Connection: url scheme must be ws or wss: <url>",
  // "Connection: require 0 < stale_ms <= dead_ms", "Connection: connect_timeout_ms must be > 0".
  Url validate() const;
};

// 8 bytes from RAND_bytes; when the random source fails, a mix of the clock and an address
// instead, so that feeds never share one sequence.
uint64_t random_backoff_seed() noexcept;

// Jittered exponential delays: start_ms doubled per attempt up to max_ms, then a fraction
// jitter of it drawn uniformly.
class Backoff {
 public:
  // Seeded from random_backoff_seed, so feeds that failed together spread their retries.
  explicit Backoff(const ConnectionOptions& options);
  Backoff(const ConnectionOptions& options, uint64_t seed);

  // Milliseconds; advances the attempt count (which stops at 31).
  uint32_t next_ms() noexcept;
  // Back to the shortest delay: at start and whenever a session goes live.
  void reset() noexcept { attempt_ = 0; }
  // Restarts the jitter sequence from a fixed seed (tests, reproducible runs).
  void seed(uint64_t value) { rng_.seed(value); }

  uint32_t start_ms() const noexcept { return start_ms_; }
  uint32_t max_ms() const noexcept { return max_ms_; }
  double jitter() const noexcept { return jitter_; }
  uint32_t attempt() const noexcept { return attempt_; }

 private:
  uint32_t start_ms_;
  uint32_t max_ms_;
  double jitter_;
  std::mt19937_64 rng_;
  uint32_t attempt_ = 0;
};

}  // namespace quovix::net
