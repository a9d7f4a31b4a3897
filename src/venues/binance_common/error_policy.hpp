#pragma once
// The error policy both Binance venues share: what a classified venue error does to the
// local rate limiter, the venue's latches and the engine, and how a failed GET is read
// into a class. Venue thread; nothing here throws.

#include <cstdint>
#include <string_view>

#include "quovix/core/ids.hpp"
#include "quovix/venues/events/venue_events.hpp"

namespace quovix {
struct RingWriter;
}

namespace quovix::net {
struct HttpResponse;
}

namespace quovix::venues {
class SharedRate;
}

namespace quovix::venues::binance {

// The venue state the policy acts on, filled by the venue for each call.
struct ErrorPolicyTarget {
  std::string_view name;
  VenueId venue{};
  SharedRate* rate = nullptr;
  RingWriter* kill_ring = nullptr;  // where the kill request goes
  VenueFatalLatch* kill_latch = nullptr;
  bool* rest_stopped = nullptr;
  bool* venue_fatal = nullptr;
  bool* clock_resync = nullptr;
  uint64_t* rate_limited = nullptr;
  int64_t venue_now_ms = 0;  // the venue clock, against which an absolute hint is read
  void* context = nullptr;
  void (*request_server_time)(void* context) noexcept = nullptr;
  void (*request_reconcile)(void* context) noexcept = nullptr;
};

// Class 1 backs the limiter off for 1 s; 2 for retry_ms (above 10^12 a venue time in
// ms, below 1 none: 10 s); 3 wants the clock and asks for the server time; 4 asks for a
// reconcile round; 5 logs a configuration problem; 6 bans the limiter (the pool's),
// stops REST and asks the engine to kill the venue (VenueHardStop); 7 latches the venue
// fatal and asks for the kill (VenueFatal); anything else does nothing.
void apply_error_policy(const ErrorPolicyTarget& target, uint8_t cls, int32_t code,
                        std::string_view msg, int64_t retry_ms) noexcept;

// The error reaction of a failed GET.
using ClassifyFn = uint32_t (*)(int32_t code, std::string_view msg) noexcept;
using OnErrorFn = void (*)(void* context, uint8_t cls, int32_t code, std::string_view msg,
                           int64_t retry_ms) noexcept;

// A refused REST reply without a log line: 429 and 418 go to on_error as classes 2 and
// 6 with the Retry-After hint (ms, -1000 when absent); another status's {"code","msg"}
// body as its class, except 4. A transport failure changes nothing.
void react_to_error_reply(const net::HttpResponse& response, ClassifyFn classify,
                          OnErrorFn on_error, void* context) noexcept;

// A GET failed: 429 and 418 go to on_error as classes 2 and 6 with the Retry-After hint
// (ms, -1000 when absent); another status's {"code","msg"} body as its class, except 4
// (a failed GET starts no reconcile round). Then the ERROR line "{}: GET {} failed:
// status={} err={} {}; {}".
void react_to_failed_get(std::string_view name, std::string_view path,
                         const net::HttpResponse& response, std::string_view note,
                         ClassifyFn classify, OnErrorFn on_error, void* context) noexcept;

}  // namespace quovix::venues::binance
