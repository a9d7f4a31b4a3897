// What an error class does to the whole venue: the one place a classified order or
// authentication error ends up.

#include "quovix/log/logger.hpp"
#include "venues/deribit/deribit_venue.hpp"

namespace quovix::venues::deribit {

void DeribitVenue::apply_error_class(ErrorClass cls, int32_t code,
                                     std::string_view message) noexcept {
  switch (cls) {
    case ErrorClass::rate_limited:
      ++rate_limited_;
      QUOVIX_LOG_WARN("{}: rate limited ({} {})", config_.name, code, message);
      [[fallthrough]];
    case ErrorClass::busy:
    case ErrorClass::unknown:
      // The next request waits for a whole request's refill.
      bucket_.refill(monotonic_ns());
      bucket_.tokens = 0;
      return;
    case ErrorClass::order_state:
      reconcile_.request(kReconcileOrdinary);
      return;
    case ErrorClass::instrument_rule:
      QUOVIX_LOG_ERROR("{}: venue rejected an instrument rule ({} {}); check the instrument",
                       config_.name, code, message);
      return;
    case ErrorClass::fatal:
      venue_fatal_ = 1;
      QUOVIX_LOG_ERROR("{}: fatal venue error ({} {}); order entry disabled", config_.name, code,
                       message);
      (void)report_venue_fatal(fatal_latch_, event_writer_, venue_id_, config_.name,
                               KillReason::VenueFatal);
      return;
    case ErrorClass::none:
      return;
  }
}

}  // namespace quovix::venues::deribit
