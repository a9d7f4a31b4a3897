// What the venue's error classes and rate-limit figures do to the whole venue: the one
// place every refused request ends up after classify_reject, and the rate-limit headers
// of every REST reply.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "gate_links.hpp"
#include "gate_trade_side.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/orders/trading_stops.hpp"

namespace quovix::venues::gate {
namespace {

constexpr int64_t kActMsNs = 1'000'000;
constexpr int64_t kActServerCoolNs = 1'000'000'000;
// The pause when the venue names no reset time.
constexpr int64_t kActRateWaitMs = 10'000;
// Below this a reset header is in seconds.
constexpr int64_t kActResetSecondsBelow = 100'000'000'000;
constexpr int64_t kActUint32Max = 4'294'967'295;
constexpr int kActTooMany = 429;

int64_t act_floor_mod(int64_t a, int64_t b) noexcept {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// A venue may name any reset time: the hint saturates instead of overflowing.
int64_t act_wait_ns(int64_t wait_ms) noexcept {
  return std::min<int64_t>(wait_ms, INT64_MAX / kActMsNs) * kActMsNs;
}

uint32_t act_count(int64_t v) noexcept {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, kActUint32Max));
}

}  // namespace

void GateUsdtVenue::TradeSide::note_window(GateUsdtVenue& v, int64_t limit,
                                           int64_t remaining) noexcept {
  // The weight windows admit reads: the account's limiter when there is one.
  SharedRate* root = v.rate_.parent.get();
  SharedRate& r = root != nullptr ? *root : v.rate_;
  if (root != nullptr) root->lock();
  RateWindow& w = r.weight_windows[0];
  if (w.active != 0) {
    const int64_t now = v.monotonic_ns();
    if (w.interval > 0 && now - w.start >= w.interval) {
      w.pending = 0;
      w.start = now - act_floor_mod(now + w.offset, w.interval);
    }
    w.limit = act_count(limit);
    w.used = act_count(limit - remaining);
  }
  if (root != nullptr) root->unlock();
}

void GateUsdtVenue::apply_error_class(ErrorClass cls, std::string_view label,
                                      std::string_view message, int64_t reset_ms) noexcept {
  switch (cls) {
    case ErrorClass::Reject:
      return;
    case ErrorClass::ServerError:
      (void)rate_.penalize(kActServerCoolNs, monotonic_ns());
      return;
    case ErrorClass::RateLimited: {
      const int64_t wait =
          reset_ms != 0 ? std::max<int64_t>(0, reset_ms - venue_now_ms()) : kActRateWaitMs;
      (void)rate_.penalize(act_wait_ns(wait), monotonic_ns());
      ++order_counters_.rate_limited;
      QUOVIX_LOG_WARN("{}: rate limited ({} {}); cooling down {} ms", config_.name, label, message,
                      wait);
      return;
    }
    case ErrorClass::ClockSkew:
      want_clock_resync();
      try {
        request_server_time();
      } catch (...) {
        // Not queued: the tick asks again while the resync is wanted.
      }
      return;
    case ErrorClass::UnknownOrder:
      // The venue's view of an order differs from ours: its own lists settle it.
      ask_reconcile();
      return;
    case ErrorClass::OutcomeUnknown:
      // The reply's booking asked the round already.
      return;
    case ErrorClass::ContractRule:
      QUOVIX_LOG_ERROR("{}: venue rejected a contract rule ({} {}); check the configuration",
                       config_.name, label, message);
      return;
    case ErrorClass::HardStop: {
      stop_rest_hard({fatal_latch_, event_writer_, venue_id_, config_.name}, rate_, rest_hard_stop_,
                     label, message);
      return;
    }
    case ErrorClass::Fatal:
      stop_venue_fatal({fatal_latch_, event_writer_, venue_id_, config_.name}, venue_fatal_, label,
                       message);
      return;
    case ErrorClass::TradeLogin:
      // One login in flight at a time; its reply opens the stream's road again.
      if (trade_relogin_ != 0) return;
      trade_relogin_ = 1;
      QUOVIX_LOG_WARN(
          "{}: trade stream not logged in ({} {}); logging in again, orders over "
          "REST meanwhile",
          config_.name, label, message);
      send_login(true);
      return;
  }
}

void GateUsdtVenue::apply_rate_headers(const net::HttpResponse& response) noexcept {
  const int64_t remaining = response.header_int("X-Gate-RateLimit-Requests-Remain");
  const int64_t limit = response.header_int("X-Gate-RateLimit-Limit");
  if (remaining >= 0 && limit >= 0) TradeSide::note_window(*this, limit, remaining);
  if (response.status != kActTooMany) return;
  int64_t reset = response.header_int("X-Gate-RateLimit-Reset-Timestamp");
  int64_t wait = kActRateWaitMs;
  if (reset > 0) {
    if (reset < kActResetSecondsBelow) reset *= 1000;
    wait = std::max<int64_t>(0, reset - venue_now_ms());
  }
  (void)rate_.penalize(act_wait_ns(wait), monotonic_ns());
  ++order_counters_.rate_limited;
  QUOVIX_LOG_WARN("{}: HTTP 429: REST paused for {} ms", config_.name, wait);
}

void GateUsdtVenue::note_rest_reply(const net::HttpResponse& response) noexcept {
  ++rest_replies_;
  apply_rate_headers(response);
}

}  // namespace quovix::venues::gate
