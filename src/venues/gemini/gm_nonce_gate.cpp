// The order of one key's nonces across the venue's two signed connections. The venue
// refuses a nonce below the last it saw, and a REST request and the order socket's upgrade
// travel on different sockets, so neither is signed while the other is unanswered: the
// upgrade parks until the REST requests out are answered, and REST posts made meanwhile
// wait until the upgrade is answered.

#include <memory>
#include <utility>

#include "gm_links.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/connection.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/gemini/gemini_venue.hpp"

namespace quovix::venues::gemini {
namespace {

constexpr uint8_t kGateOpen = 0;
constexpr uint8_t kGateDraining = 1;
constexpr uint8_t kGateSigned = 2;

}  // namespace

bool GeminiVenue::rest_post(const RestRequest& request, RestReply on_reply) {
  if (rest_ == nullptr || !credentials_.has_key() || !on_reply) return false;
  if (restamp_payload(request.payload, 0).empty()) return false;
  if (upgrade_gate_ != kGateOpen) {
    // Signed and sent once the upgrade is answered; the caller's reply comes then.
    rest_held_.push_back(HeldPost{request, std::move(on_reply)});
    return true;
  }
  return send_rest_now(request, std::move(on_reply));
}

bool GeminiVenue::order_upgrade_parked() const noexcept {
  return links_ && links_->order.upgrade_parked();
}

bool GeminiVenue::may_sign_upgrade() noexcept {
  if (rest_open_ != 0) {
    if (upgrade_gate_ != kGateDraining) upgrade_gate_since_ns_ = monotonic_ns();
    upgrade_gate_ = kGateDraining;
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
  upgrade_gate_ = kGateOpen;
  rest_held_.clear();  // their period ended: nobody waits for their replies
}

}  // namespace quovix::venues::gemini
