/*
 * Sorts failed REST replies into reject classes and carries out what each class demands. A failed
 * GET enters at react_to_failed_get, which hands the reply to react_to_error_reply; that one picks
 * the class and passes it to the caller's on_error. apply_error_policy takes the same class, code,
 * text and hint, plus a target whose pointers reach the venue's limiter, latches and counter.
 * Nothing is kept here between calls.
 */
#include "venues/binance_common/error_policy.hpp"

#include <string>

#include "quovix/core/saturating.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "venues/binance_common/reject_class.hpp"
#include "venues/binance_common/small_replies.hpp"

namespace quovix::venues::binance {
namespace {

// Splits the two kinds of hint: as a duration, 10^12 ms would be over 31 years, so a larger value
// is read as a point in time.
constexpr int64_t kAbsoluteHintMs = 1'000'000'000'000;
constexpr int64_t kDefaultCooldownMs = 10'000;
constexpr std::size_t kErrorBodyChars = 120;

}  // namespace

void apply_error_policy(const ErrorPolicyTarget& t, uint8_t cls, int32_t code,
                        std::string_view msg, int64_t retry_ms) noexcept {
  const int64_t now = net::Reactor::monotonic_ns();
  switch (cls) {
    case kRejectClassThrottle:
    case kRejectClassUnknown:
      (void)t.rate->penalize(1'000'000'000, now);
      break;
    case kRejectClassRateLimited: {
      int64_t wait_ms = retry_ms;
      if (retry_ms > kAbsoluteHintMs) {
        // With a hint of 1'700'000'005'000 and a venue clock of 1'700'000'000'000 the wait is
        // 5'000 ms. A moment already past gives 0, not the default cooldown.
        wait_ms = saturating_add(retry_ms, -t.venue_now_ms);
        if (wait_ms < 0) wait_ms = 0;
      } else if (retry_ms <= 0) {
        // The -1 and -1000 that react_to_error_reply passes for a missing hint both land here, as
        // does a Retry-After of 0.
        wait_ms = kDefaultCooldownMs;
      }
      (void)t.rate->penalize(saturating_mul(wait_ms, 1'000'000), now);
      ++*t.rate_limited;
      QUOVIX_LOG_WARN("{}: rate limited ({} {}); cooling down {} ms", t.name, code, msg, wait_ms);
      break;
    }
    case kRejectClassClock:
      *t.clock_resync = true;
      t.request_server_time(t.context);
      break;
    case kRejectClassReconcile:
      t.request_reconcile(t.context);
      break;
    case kRejectClassFilter:
      QUOVIX_LOG_ERROR("{}: venue rejected a filter/precision rule ({} {}); check tick/lot config",
                       t.name, code, msg);
      break;
    case kRejectClassIpBan:
      t.rate->halt();
      *t.rest_stopped = true;
      QUOVIX_LOG_ERROR("{}: HTTP 418 IP ban: REST stopped until restart", t.name);
      (void)report_venue_fatal(*t.kill_latch, t.kill_ring, t.venue, t.name,
                               KillReason::VenueHardStop);
      break;
    case kRejectClassFatal:
      *t.venue_fatal = true;
      QUOVIX_LOG_ERROR("{}: fatal venue error ({} {}); order entry disabled", t.name, code, msg);
      (void)report_venue_fatal(*t.kill_latch, t.kill_ring, t.venue, t.name,
                               KillReason::VenueFatal);
      break;
    default:
      break;
  }
}

void react_to_error_reply(const net::HttpResponse& response, ClassifyFn classify,
                          OnErrorFn on_error, void* context) noexcept {
  if (response.error == net::NetError::none) {
    if (response.status == 429 || response.status == 418) {
      // Retry-After counts seconds, so 30 becomes 30'000 ms; the multiplication saturates, so a
      // huge header value cannot overflow. These two statuses are settled by the status alone: the
      // body is not parsed, and its head serves as the message.
      const int64_t retry_ms = saturating_mul(response.header_int("Retry-After"), 1000);
      on_error(context, response.status == 429 ? kRejectClassRateLimited : kRejectClassIpBan,
               response.status, response.body.substr(0, kErrorBodyChars), retry_ms);
    } else {
      int32_t code = 0;
      std::string msg;
      bool parsed = false;
      try {
        parsed = parse_error_reply(response.body, code, msg);
      } catch (...) {
        parsed = false;  // no memory for the message: the log line below still says it
      }
      if (parsed) {
        const uint8_t cls = reject_class_of(classify(code, msg));
        // The -1 says that the body carried no wait, so a rate-limited class found here cools down
        // for the default time.
        if (cls != kRejectClassReconcile) on_error(context, cls, code, msg, -1);
      }
    }
  }
}

void react_to_failed_get(std::string_view name, std::string_view path,
                         const net::HttpResponse& response, std::string_view note,
                         ClassifyFn classify, OnErrorFn on_error, void* context) noexcept {
  // The reaction comes first, so lines logged by on_error precede this one. The line is written
  // even when the reaction did nothing, as after a transport failure.
  react_to_error_reply(response, classify, on_error, context);
  QUOVIX_LOG_ERROR("{}: GET {} failed: status={} err={} {}; {}", name, path, response.status,
                   net::net_error_name(response.error), response.body, note);
}

}  // namespace quovix::venues::binance
