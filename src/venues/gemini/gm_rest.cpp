// Signed REST on the venue's network thread: the POST with its payload in headers, the
// reply guard (the venue alive, the same connect period), and what a failed reply does
// to the venue.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "quovix/core/reasons.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/orders/trading_stops.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/gemini/errors.hpp"
#include "venues/gemini/gemini_venue.hpp"

namespace quovix::venues::gemini {
namespace {

// The pause a busy or throttling venue gets before the limiter admits again; it doubles
// with consecutive penalties (SharedRate).
constexpr int64_t kGrCoolNs = 1'000'000'000;
constexpr int64_t kGrNsPerMs = 1'000'000;
constexpr std::string_view kGrStatusText = "HTTP status";

bool gr_has_status(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status != 0;
}

}  // namespace

bool GeminiVenue::send_rest_now(const RestRequest& request, RestReply on_reply) {
  // Signed with a fresh nonce when it is written: a request queued behind others must not
  // reach the venue after one signed later, which the venue would refuse as a stale nonce.
  // Counted before: a request that fails at once is answered inside the call.
  ++rest_open_;
  ++rest_unsigned_;
  // claim: the request still holds a claim on the nonce window (rest_post counted it);
  // open: signed and unanswered, which a blocking caller waits for; deferred: not signed
  // because a blocking caller holds the key, so held again rather than answered.
  struct SignState {
    uint8_t claim = 1;
    uint8_t open = 0;
    uint8_t deferred = 0;
  };
  auto state = std::make_shared<SignState>();
  const auto drop_claim = [this, state] {
    if (state->claim == 0) return;
    state->claim = 0;
    if (rest_unsigned_ > 0) --rest_unsigned_;
  };
  const bool queued = rest_->request(
      "POST", request.target,
      RestChannel::HeaderWriter([this, drop_claim, state, payload = request.payload](
                                    std::string& lines, const net::OutgoingHttpRequest&) {
        drop_claim();
        if (!nonces_.begin_venue_sign()) {
          state->deferred = 1;
          return false;
        }
        state->open = 1;
        const int64_t nonce = next_nonce();
        // Only when the kill switch took the room meanwhile: withdrawn, answered as canceled.
        if (nonce == 0) return false;
        lines.append(sign_headers(credentials_, restamp_payload(payload, nonce)));
        return true;
      }),
      {},
      [this, drop_claim, state, request, alive = std::weak_ptr<int>(alive_),
       generation = generation_, on_reply = std::move(on_reply)](const net::HttpResponse& r) {
        if (alive.expired()) return;
        if (state->open != 0) {
          state->open = 0;
          nonces_.end_venue_sign();
        }
        // A reply of an earlier connect period answers a request nobody waits for.
        if (generation != generation_) return;
        drop_claim();  // never written: its room is free again
        if (state->deferred != 0) {
          // Never written: it goes once the blocking caller's request is answered.
          rest_answered();
          rest_held_.push_back(HeldPost{request, on_reply});
          arm_nonce_timer();
          return;
        }
        ++rest_replies_;
        rest_answered();
        on_reply(r);
      });
  if (!queued) {
    if (rest_open_ > 0) --rest_open_;
    drop_claim();
  }
  return queued;
}

void GeminiVenue::report_rest_failure(const net::HttpResponse& response,
                                      std::string_view operation) noexcept {
  ++rest_errors_;
  try {
    if (gr_has_status(response)) {
      ErrorBody body;
      if (parse_error_body(response.body, body)) {
        const ErrorClass cls = packed_class(classify_reason(body.reason));
        QUOVIX_LOG_WARN("{}: {} failed: {} {}", config_.name, operation, body.reason, body.message);
        // An unknown order is the caller's to settle: the reply names which one.
        if (cls != ErrorClass::UnknownOrder) apply_error_class(cls, response.status, body.reason);
        return;
      }
    }
    QUOVIX_LOG_WARN("{}: {} failed: {}", config_.name, operation, describe_rest_error(response));
  } catch (...) {
    // A reply too odd to describe is still counted and classed by its status.
  }
  if (gr_has_status(response)) {
    apply_error_class(http_status_class(response.status), response.status, kGrStatusText);
  }
}

void GeminiVenue::apply_error_class(ErrorClass cls, int32_t code, std::string_view text) noexcept {
  switch (cls) {
    case ErrorClass::Reject:
    case ErrorClass::UnknownOrder:  // no open orders to reconcile without order entry
      return;
    case ErrorClass::Busy:
    case ErrorClass::Unknown:
      (void)rate_.penalize(kGrCoolNs, monotonic_ns());
      return;
    case ErrorClass::RateLimited: {
      const int64_t now = monotonic_ns();
      // The pause the limiter took, which grows with consecutive penalties.
      const int64_t until = rate_.penalize(kGrCoolNs, now);
      const int64_t wait_ms = until > now ? (until - now) / kGrNsPerMs : 0;
      QUOVIX_LOG_WARN("{}: rate limited ({} {}); cooling down {} ms", config_.name, code, text,
                      wait_ms);
      return;
    }
    case ErrorClass::Nonce:
      // The venue's clock moved away from ours: measure the offset again.
      clock_offset_at_ns_ = 0;
      request_server_time();
      return;
    case ErrorClass::Precision:
      QUOVIX_LOG_ERROR("{}: venue rejected a precision rule ({} {}); check tick/lot", config_.name,
                       code, text);
      return;
    case ErrorClass::HardStop: {
      stop_rest_hard({fatal_latch_, event_writer_, venue_id_, config_.name}, rate_, rest_hard_stop_,
                     code, text);
      return;
    }
    case ErrorClass::Fatal:
      stop_venue_fatal({fatal_latch_, event_writer_, venue_id_, config_.name}, fatal_, code, text);
      return;
  }
}

}  // namespace quovix::venues::gemini
