// The order of one key's nonces across the venue's two signed connections. The venue
// refuses a nonce below the last it saw, and a REST request and the order socket's upgrade
// travel on different sockets, so neither is signed while the other is unanswered: the
// upgrade parks until the REST requests out are answered, and REST posts made meanwhile
// wait until the upgrade is answered. The kill switch, signing on the session thread on a
// connection of its own, holds the key the same way while its request is out: REST posts
// and the upgrade wait for its answer.
//
// The venue thread's one place of waiting for the nonce window: a nonce may run at most
// NonceClock::kVenueAheadS seconds ahead of the venue clock, so a burst that would need one
// further ahead is held here (REST posts in rest_held_, the upgrade parked) and sent by the
// nonce timer once the venue clock reaches the next second. Nothing blocks the thread.

#include <memory>
#include <utility>

#include "gm_links.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/connection.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/signing.hpp"

namespace quovix::venues::gemini {
namespace {

constexpr uint8_t kGateOpen = 0;
constexpr uint8_t kGateDraining = 1;
constexpr uint8_t kGateSigned = 2;
constexpr int64_t kGateHeldPollMs = 20;

}  // namespace

bool GeminiVenue::rest_post(const RestRequest& request, RestReply on_reply) {
  if (rest_ == nullptr || !credentials_.has_key() || !on_reply) return false;
  if (restamp_payload(request.payload, 0).empty()) return false;
  if (upgrade_gate_ != kGateOpen || !rest_held_.empty() || !nonce_room() ||
      nonces_.blocking_held()) {
    // Signed and sent once the upgrade is answered and a nonce is free, in the order posted;
    // the caller's reply comes then.
    rest_held_.push_back(HeldPost{request, std::move(on_reply)});
    if (upgrade_gate_ == kGateOpen) arm_nonce_timer();
    return true;
  }
  return send_rest_now(request, std::move(on_reply));
}

bool GeminiVenue::nonce_room() const noexcept {
  // Requests already queued take their nonces when written: they have a claim on the room.
  return nonces_.room_at(nonces_.wall_now_ms()) > static_cast<int64_t>(rest_unsigned_);
}

void GeminiVenue::arm_nonce_timer() noexcept {
  const int64_t wait_ms = nonces_.wait_ms_at(nonces_.wall_now_ms());
  // Queued requests may hold the room the clock shows: try again within a second; the
  // kill switch holds the key for one request's round trip.
  const int64_t idle_ms = nonces_.blocking_held() ? kGateHeldPollMs : 1000;
  const int64_t delay_ms = wait_ms > 0 ? wait_ms : idle_ms;
  arm_venue_timer(reactor_, nonce_timer_, alive_, config_.name, delay_ms * 1'000'000,
                  [this](int64_t) { on_nonce_timer(); });
}

void GeminiVenue::on_nonce_timer() noexcept {
  if (upgrade_gate_ == kGateDraining && rest_open_ == 0) {
    // The upgrade waited for a nonce, not for REST: let it try again.
    if (links_ && links_->order.upgrade_parked()) {
      links_->order.resume_upgrade();
    } else {
      upgrade_answered();
    }
    return;
  }
  if (upgrade_gate_ == kGateOpen) release_held_posts();
}

bool GeminiVenue::order_upgrade_parked() const noexcept {
  return links_ && links_->order.upgrade_parked();
}

bool GeminiVenue::may_sign_upgrade() noexcept {
  const bool no_nonce = rest_open_ == 0 && !nonce_room();
  if (rest_open_ != 0 || no_nonce) {
    if (upgrade_gate_ != kGateDraining) upgrade_gate_since_ns_ = monotonic_ns();
    upgrade_gate_ = kGateDraining;
    if (no_nonce) arm_nonce_timer();
    return false;
  }
  if (!nonces_.begin_venue_sign()) {
    // The kill switch holds the key: the upgrade waits for its answer.
    if (upgrade_gate_ != kGateDraining) upgrade_gate_since_ns_ = monotonic_ns();
    upgrade_gate_ = kGateDraining;
    arm_nonce_timer();
    return false;
  }
  upgrade_gate_ = kGateSigned;
  return true;
}

void GeminiVenue::rest_answered() noexcept {
  if (rest_open_ > 0) --rest_open_;
  if (rest_open_ != 0 || upgrade_gate_ != kGateDraining || reactor_ == nullptr) return;
  // Outside the reply: the upgrade's write may report states that post more.
  reactor_->post([this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.expired() || !links_ || upgrade_gate_ != kGateDraining) return;
    if (links_->order.upgrade_parked()) {
      links_->order.resume_upgrade();
    } else {
      upgrade_answered();  // the attempt is gone; nothing waits any more
    }
  });
}

void GeminiVenue::upgrade_answered() noexcept {
  if (upgrade_gate_ == kGateOpen) return;
  if (upgrade_gate_ == kGateSigned) nonces_.end_venue_sign();
  upgrade_gate_ = kGateOpen;
  if (rest_held_.empty() || reactor_ == nullptr) return;
  reactor_->post([this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.expired()) return;
    release_held_posts();
  });
}

void GeminiVenue::release_held_posts() noexcept {
  // A held post's reply may post again, or a new upgrade may close the gate: stop then.
  while (upgrade_gate_ == kGateOpen && !rest_held_.empty()) {
    if (!nonce_room() || nonces_.blocking_held()) {
      arm_nonce_timer();
      return;
    }
    HeldPost p = std::move(rest_held_.front());
    rest_held_.pop_front();
    bool sent = false;
    try {
      sent = send_rest_now(p.request, p.reply);
    } catch (...) {
      sent = false;
    }
    if (!sent) {
      net::HttpResponse refused;
      refused.error = net::NetError::overflow;
      refused.error_text = "REST queue refused the request";
      ++rest_replies_;
      p.reply(refused);
    }
  }
}

// Every REST request is answered within the HTTP time-out; an upgrade parked far longer
// means a reply was lost to the count, and the socket must not stay down for it.
void GeminiVenue::tick_nonce_gate(int64_t now) noexcept {
  if (upgrade_gate_ == kGateOpen && !rest_held_.empty()) arm_nonce_timer();
  if (upgrade_gate_ != kGateDraining) return;
  const int64_t limit = (static_cast<int64_t>(config_.http_timeout_ms) + 1000) * 1'000'000;
  if (now - upgrade_gate_since_ns_ < limit) return;
  QUOVIX_LOG_WARN("{}: {} REST requests unanswered after {} ms; upgrading the order channel",
                  config_.name, rest_open_, (now - upgrade_gate_since_ns_) / 1'000'000);
  rest_open_ = 1;
  rest_answered();
}

void GeminiVenue::reset_nonce_gate() noexcept {
  rest_open_ = 0;
  rest_unsigned_ = 0;
  if (upgrade_gate_ == kGateSigned) nonces_.end_venue_sign();
  upgrade_gate_ = kGateOpen;
  rest_held_.clear();  // their period ended: nobody waits for their replies
}

}  // namespace quovix::venues::gemini
