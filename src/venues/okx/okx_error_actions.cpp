// What an error class does to the whole venue: the one place every reply reader's error
// code ends up after classify_error.

#include "quovix/log/logger.hpp"
#include "quovix/venues/orders/trading_stops.hpp"
#include "venues/okx/okx_venue.hpp"

namespace quovix::venues::okx {
namespace {

constexpr int64_t kActBusyCoolNs = 1'000'000'000;
constexpr int64_t kActRateCoolNs = 2'000'000'000;
constexpr int64_t kActRateCoolMs = 2000;

}  // namespace

void OkxVenue::apply_error_class(ErrorClass cls, int32_t code, std::string_view message) noexcept {
  const int64_t now = monotonic_ns();
  switch (cls) {
    case ErrorClass::none:
      return;
    case ErrorClass::busy:
    case ErrorClass::unknown:
      (void)rate_.penalize(kActBusyCoolNs, now);
      return;
    case ErrorClass::rate_limited:
      // The cool-down printed is the hint; the limiter's doubling may make it longer.
      QUOVIX_LOG_WARN("{}: rate limited ({} {}); cooling down {} ms", config_.name, code, message,
                      kActRateCoolMs);
      (void)rate_.penalize(kActRateCoolNs, now);
      ++rate_limited_;
      return;
    case ErrorClass::clock:
      clock_suspect_ = 1;
      request_server_time();
      return;
    case ErrorClass::order_state:
      // The venue's view of an order differs from ours: its own lists settle it.
      request_reconcile();
      return;
    case ErrorClass::filter_rule:
      QUOVIX_LOG_ERROR("{}: venue rejected a precision/filter rule ({} {}); check tick/lot config",
                       config_.name, code, message);
      return;
    case ErrorClass::hard_stop:
      stop_rest_hard({fatal_latch_, event_writer_, venue_id_, config_.name}, rate_, rest_hard_stop_,
                     code, message);
      return;
    case ErrorClass::fatal:
      stop_venue_fatal({fatal_latch_, event_writer_, venue_id_, config_.name}, venue_fatal_, code,
                       message);
      return;
  }
}

}  // namespace quovix::venues::okx
