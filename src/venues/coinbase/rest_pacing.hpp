#pragma once
// What both Coinbase venues do about the refusals that touch only their limiter and log.
// Private to the venues' REST files.

#include <cstdint>
#include <string_view>

#include "quovix/log/logger.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "venues/coinbase/reply_helpers.hpp"

namespace quovix::venues::coinbase {

// The pause a busy or throttling venue gets before the limiter admits again; it doubles
// with consecutive penalties (SharedRate).
inline constexpr int64_t kRestCoolNs = 1'000'000'000;

// Backoff and RateLimited pause the limiter (a 429 is counted and warned with the pause it
// got), Precision is logged; now() is read only for a pause. False for any other policy,
// which the venue answers itself.
template <class Now>
bool apply_pacing_policy(RestPolicy policy, SharedRate& rate, uint64_t& rate_limited,
                         std::string_view venue, int32_t status, std::string_view text,
                         Now&& now) noexcept {
  switch (policy) {
    case RestPolicy::Backoff:
      (void)rate.penalize(kRestCoolNs, now());
      return true;
    case RestPolicy::RateLimited: {
      const int64_t at = now();
      // The pause the limiter took, which grows with consecutive penalties.
      const int64_t until = rate.penalize(kRestCoolNs, at);
      const int64_t wait_ms = until > at ? (until - at) / 1'000'000 : 0;
      ++rate_limited;
      QUOVIX_LOG_WARN("{}: rate limited ({} {}); cooling down {} ms", venue, status, text, wait_ms);
      return true;
    }
    case RestPolicy::Precision:
      QUOVIX_LOG_ERROR("{}: venue rejected a precision/filter rule ({} {}); check tick/lot config",
                       venue, status, text);
      return true;
    default:
      return false;
  }
}

}  // namespace quovix::venues::coinbase
