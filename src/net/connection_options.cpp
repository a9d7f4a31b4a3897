#include "quovix/net/connection_options.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "quovix/net/reactor.hpp"

namespace quovix::net {

namespace {

template <class T>
T take(T& v) noexcept {
  T out = std::move(v);
  v = T();
  return out;
}

// splitmix64 finaliser: spreads a weak seed (clock, address) over all 64 bits.
uint64_t mix(uint64_t x) noexcept {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

double clamp_jitter(double j) noexcept {
  if (std::isnan(j)) return 1.0;  // the default, rather than a NaN in every delay
  return std::clamp(j, 0.0, 1.0);
}

}  // namespace

ConnectionOptions::ConnectionOptions(ConnectionOptions&& other) noexcept
    : url(take(other.url)),
      ca_file(take(other.ca_file)),
      insecure_tls(other.insecure_tls),
      stale_ms(other.stale_ms),
      dead_ms(other.dead_ms),
      backoff_start_ms(other.backoff_start_ms),
      backoff_max_ms(other.backoff_max_ms),
      backoff_jitter(other.backoff_jitter),
      rotate_after_ms(other.rotate_after_ms),
      ping_interval_ms(other.ping_interval_ms),
      connect_timeout_ms(other.connect_timeout_ms),
      source{take(other.source.source_ip), take(other.source.source_interface)},
      defer_open(other.defer_open),
      defer_live(other.defer_live),
      extra_headers(take(other.extra_headers)),
      make_headers(take(other.make_headers)),
      may_upgrade(take(other.may_upgrade)),
      recv_buffer_bytes(other.recv_buffer_bytes),
      send_buffer_bytes(other.send_buffer_bytes),
      max_message_bytes(other.max_message_bytes),
      check_utf8(other.check_utf8) {}

ConnectionOptions& ConnectionOptions::operator=(ConnectionOptions&& other) noexcept {
  if (this != &other) {
    ConnectionOptions moved(std::move(other));
    url = std::move(moved.url);
    ca_file = std::move(moved.ca_file);
    insecure_tls = moved.insecure_tls;
    stale_ms = moved.stale_ms;
    dead_ms = moved.dead_ms;
    backoff_start_ms = moved.backoff_start_ms;
    backoff_max_ms = moved.backoff_max_ms;
    backoff_jitter = moved.backoff_jitter;
    rotate_after_ms = moved.rotate_after_ms;
    ping_interval_ms = moved.ping_interval_ms;
    connect_timeout_ms = moved.connect_timeout_ms;
    source = std::move(moved.source);
    defer_open = moved.defer_open;
    defer_live = moved.defer_live;
    extra_headers = std::move(moved.extra_headers);
    make_headers = std::move(moved.make_headers);
    may_upgrade = std::move(moved.may_upgrade);
    recv_buffer_bytes = moved.recv_buffer_bytes;
    send_buffer_bytes = moved.send_buffer_bytes;
    max_message_bytes = moved.max_message_bytes;
    check_utf8 = moved.check_utf8;
  }
  return *this;
}

Url ConnectionOptions::validate() const {
  const std::optional<Url> parsed = parse_url(url);
  if (!parsed) throw std::invalid_argument("Connection: invalid url: " + url);
  if (parsed->scheme != "ws" && parsed->scheme != "wss") {
    throw std::invalid_argument("Connection: url scheme must be ws or wss: " + url);
  }
  if (stale_ms == 0 || dead_ms < stale_ms) {
    throw std::invalid_argument("Connection: require 0 < stale_ms <= dead_ms");
  }
  if (connect_timeout_ms == 0) throw std::invalid_argument("Connection: connect_timeout_ms must be > 0");
  return *parsed;
}

uint64_t random_backoff_seed() noexcept {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) == 1) {
    uint64_t seed = 0;
    std::memcpy(&seed, bytes, sizeof seed);
    return seed;
  }
  static int anchor = 0;  // its address differs between processes under ASLR
  static std::atomic<uint64_t> counter{0};
  return mix(static_cast<uint64_t>(Reactor::monotonic_ns()) ^ reinterpret_cast<uintptr_t>(&anchor) ^
             mix(counter.fetch_add(1, std::memory_order_relaxed) + 1));
}

Backoff::Backoff(const ConnectionOptions& options) : Backoff(options, random_backoff_seed()) {}

Backoff::Backoff(const ConnectionOptions& options, uint64_t seed)
    : start_ms_(options.backoff_start_ms),
      max_ms_(std::max(options.backoff_max_ms, options.backoff_start_ms)),
      jitter_(clamp_jitter(options.backoff_jitter)),
      rng_(seed) {}

uint32_t Backoff::next_ms() noexcept {
  const uint32_t n = std::min<uint32_t>(attempt_, 31);
  const uint64_t base = uint64_t{start_ms_} << n;
  const uint64_t delay = std::min<uint64_t>(base, max_ms_);
  if (attempt_ <= 30) ++attempt_;
  double u = static_cast<double>(rng_()) * 0x1p-64;
  if (u >= 1.0) u = std::nextafter(1.0, 0.0);
  const double d = static_cast<double>(delay);
  const double value = d * jitter_ * u + (1.0 - jitter_) * d;
  return static_cast<uint32_t>(std::min<long long>(std::llround(value), static_cast<long long>(delay)));
}

}  // namespace quovix::net
