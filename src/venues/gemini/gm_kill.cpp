// The kill switch: one blocking, signed POST /v1/order/cancel/session that cancels every
// order of the key's session. It runs on the thread that trips it while the venue thread
// may still run: it reads only the configuration and the credentials, and takes its nonce
// from the venue's nonce clock, whose compare-and-swap keeps both threads' nonces rising.
// Rising is not enough: its request travels on a connection of its own, so it holds the key
// (the venue thread's requests wait) and first waits for the venue thread's signed requests
// to be answered, lest one signed later reach the venue first. It may wait at most a second
// for those and a second for a nonce inside the venue's window.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "quovix/log/logger.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "venues/gemini/errors.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/rest_payloads.hpp"
#include "venues/gemini/rest_replies.hpp"
#include "venues/gemini/signing.hpp"

namespace quovix::venues::gemini {
namespace {

constexpr std::string_view kGkWhat = "kill-switch cancel/session";
constexpr std::string_view kGkPost = "POST";

// Gemini throttles with 429 (which the control retries by itself) and, on some paths, an
// error reply of a rate-limit reason under another status. A refused nonce is retried too:
// the venue thread may have signed a later one that arrived first, and the refused request
// did nothing, so a fresh nonce is the remedy.
bool gk_retry(const HttpReply& reply) {
  if (is_rate_limited_reply(reply.body)) return true;
  ErrorBody body;
  return parse_error_body(reply.body, body) &&
         packed_class(classify_reason(body.reason)) == ErrorClass::Nonce;
}

// Three retries of a throttled or nonce-refused request, 400 ms without a Retry-After, 10 s in all.
constexpr BlockingLimits kGkLimits{3, 400, 10'000, &gk_retry};
// A venue request unanswered this long must not hold the kill back: it goes, and a refused
// nonce is retried.
constexpr int64_t kGkVenueWaitMs = 1000;

// The key held for the kill switch's attempts, released however it ends.
struct GkHold {
  explicit GkHold(NonceClock& c) noexcept : clock(c) { clock.hold_for_blocking(); }
  ~GkHold() { clock.release_blocking(); }
  GkHold(const GkHold&) = delete;
  GkHold& operator=(const GkHold&) = delete;
  NonceClock& clock;
};

}  // namespace

bool GeminiVenue::cancel_all() {
  // A dry run trades on the paper venue: nothing of it rests at Gemini.
  if (config_.dry_run) return true;
  // Outside a dry run a venue without keys cannot say that nothing rests under the
  // account: the kill is not done.
  if (!credentials_.has_key()) {
    QUOVIX_LOG_ERROR("{}: {} impossible: no API key and secret", config_.name, kGkWhat);
    return false;
  }
  try {
    const GkHold hold(nonces_);
    if (!wait_venue_signs_answered(nonces_, kGkVenueWaitMs, kill_sleep_)) {
      QUOVIX_LOG_WARN(
          "{}: {}: the venue thread's signed request is unanswered after {} ms; "
          "sending anyway",
          config_.name, kGkWhat, kGkVenueWaitMs);
    }
    BlockingControl control(config_.name, config_.rest_url, gemini_blocking_options(config_),
                            kGkLimits, kill_sleep_);
    // Each attempt is signed afresh: a retried payload with a used nonce would be refused.
    const HttpReply reply = control.run(kGkWhat, [this](BlockingRequest& r) {
      // The kill switch's one wait: for the next second when the window is full, never
      // longer (the venue thread leaves it a second of room).
      const int64_t nonce = next_nonce_waiting(nonces_, NonceClock::kAheadS, 1000, kill_sleep_);
      const RestRequest req = session_cancel_request(nonce);
      r.headers = sign_headers(credentials_, req.payload);
      if (r.headers.empty()) return false;
      r.method = std::string(kGkPost);
      r.target = req.target;
      r.body.clear();
      return true;
    });
    const SessionCancelOutcome outcome =
        judge_session_cancel(reply.status, reply.error, reply.body);
    control.log_result(kGkWhat, reply, outcome.ok, outcome.detail);
    if (outcome.ok) {
      QUOVIX_LOG_INFO("{}: kill-switch cancel-all ok ({} orders)", config_.name, outcome.cancelled);
    }
    return outcome.ok;
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: {} could not run: {}", config_.name, kGkWhat, e.what());
    return false;
  }
}

}  // namespace quovix::venues::gemini
