// The REST heartbeat a key with "Requires Heartbeat" needs: POST /v1/heartbeat every
// interval from the tick; once no heartbeat was accepted for the venue's timeout, the
// venue has cancelled the key's orders, and this one asks the engine to kill it. The
// deadline runs from the send of the last accepted heartbeat, so a late reply to an old
// request proves nothing about the newest. Venue thread only.

#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "gm_account_side.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/orders/dead_man_guard.hpp"
#include "venues/gemini/errors.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/rest_payloads.hpp"
#include "venues/gemini/rest_replies.hpp"

namespace quovix::venues::gemini {
namespace {

constexpr std::string_view kGhOperation = "heartbeat";

}  // namespace

void GeminiVenue::reset_heartbeat() noexcept {
  HeartbeatState& hb = heartbeat_state_;
  // A new sequence: a reply to a heartbeat of the period that ended never counts.
  const uint32_t seq = hb.seq + 1;
  hb = HeartbeatState{};
  hb.seq = seq;
  hb.generation = generation_;
}

void GeminiVenue::tick_heartbeat(int64_t now) noexcept {
  if (heartbeat_.timeout_ms <= 0) return;
  HeartbeatState& hb = heartbeat_state_;
  // A connect since the last tick starts afresh: no deadline before the first acceptance.
  if (hb.generation != generation_) reset_heartbeat();
  const bool due = hb.sent_ns == 0 || now - hb.sent_ns >= heartbeat_.interval_ns;
  if (due && hb.first_try_ns == 0) hb.first_try_ns = now != 0 ? now : 1;
  // From the last accepted one, else from the first queued, else from the first due: a key
  // whose heartbeat never gets through has its orders cancelled as surely. A kill request
  // the full ring refused is asked again; one that went out is not.
  if (lapse_dead_man_guard({fatal_latch_, event_writer_, venue_id_, config_.name}, "heartbeat",
                           hb.lost, hb.first_try_ns, hb.first_sent_ns, hb.ok_ns,
                           heartbeat_.timeout_ms, now, rest_hard_stop_, [this] {
                             QUOVIX_LOG_ERROR(
                                 "{}: no heartbeat accepted within {} ms; the venue has "
                                 "cancelled this key's orders",
                                 config_.name, heartbeat_.timeout_ms);
                           })) {
    return;
  }
  if (due) send_heartbeat();
}

void GeminiVenue::send_heartbeat() noexcept {
  HeartbeatState& hb = heartbeat_state_;
  const int64_t t = monotonic_ns();
  const uint32_t seq = ++hb.seq;
  hb.expected = 1;
  hb.acked = 0;
  hb.request_ns = t != 0 ? t : 1;
  bool queued = false;
  try {
    queued =
        AccountSide::post(*this, heartbeat_request(kNonceStampedWhenWritten),
                          [this, seq](const net::HttpResponse& r) { on_heartbeat_reply(seq, r); });
  } catch (const std::exception&) {
    queued = false;  // no memory for the request: the next tick tries again
  }
  if (!queued) return;
  hb.active = true;
  hb.sent_ns = hb.request_ns;
  if (hb.first_sent_ns == 0) hb.first_sent_ns = hb.sent_ns;
}

void GeminiVenue::on_heartbeat_reply(uint32_t seq, const net::HttpResponse& r) noexcept {
  bool accepted = false;
  try {
    accepted = heartbeat_accepted(r.status, r.error != net::NetError::none, r.body);
  } catch (const std::exception&) {
    accepted = false;  // a reply that cannot be read accepts nothing
  }
  if (!accepted) {
    report_rest_failure(r, kGhOperation);
    // A reason of the venue's that is no rate limit, nonce or failure of its own will answer
    // every heartbeat the same way: the key's orders are unguarded from this answer on, not
    // a window from now.
    ErrorBody body;
    bool coded = false;
    try {
      coded = r.error == net::NetError::none && r.status < 500 && parse_error_body(r.body, body);
    } catch (const std::exception&) {
      coded = false;
    }
    const uint32_t verdict = coded ? classify_reason(body.reason) : 0;
    const ErrorClass cls = packed_class(verdict);
    if (coded && packed_recognised(verdict) && cls != ErrorClass::Busy &&
        cls != ErrorClass::RateLimited && cls != ErrorClass::Nonce && cls != ErrorClass::Unknown) {
      char refusal[192];
      const auto n = fmt::format_to_n(refusal, sizeof refusal, "{} {}", body.reason, body.message);
      refuse_dead_man_guard({fatal_latch_, event_writer_, venue_id_, config_.name}, "heartbeat",
                            heartbeat_state_.lost,
                            std::string_view(refusal, n.size < sizeof refusal ? n.size
                                                                              : sizeof refusal),
                            rest_hard_stop_);
    }
    return;
  }
  HeartbeatState& hb = heartbeat_state_;
  if (seq != hb.seq || hb.lost || hb.acked >= hb.expected) return;
  if (++hb.acked < hb.expected) return;
  if (hb.ok_ns == 0) QUOVIX_LOG_INFO("{}: heartbeat accepted", config_.name);
  hb.ok_ns = hb.request_ns != 0 ? hb.request_ns : 1;
}

}  // namespace quovix::venues::gemini
