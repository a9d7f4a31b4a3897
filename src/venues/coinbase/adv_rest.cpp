// REST on the venue's network thread: the signed header block, the reply guard (the venue
// alive, the same connect period), the venue-time request and its reply, and what a
// refusal does to the venue.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quovix/core/reasons.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/orders/trading_stops.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "quovix/venues/rest/rest_reply_guard.hpp"
#include "rest_pacing.hpp"
#include "venues/coinbase/advanced_rest.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr int64_t kArOffsetWarnMs = 1000;
constexpr std::string_view kArUserAgent = "User-Agent: quovix\r\n";

}  // namespace

std::string CoinbaseAdvancedVenue::rest_headers(std::string_view method, std::string_view target,
                                                bool json_body) const {
  return adv_rest_headers(signer_, method, rest_host_, target, venue_now_s(), json_body);
}

bool CoinbaseAdvancedVenue::rest_request(std::string_view method, std::string_view target,
                                         std::string_view body, bool sign, RestReply on_reply) {
  if (rest_ == nullptr || rest_hard_stop_ != 0 || !on_reply) return false;
  if (sign && !signer_.usable()) return false;
  auto guarded = guard_rest_reply(alive_, generation_, &rest_replies_, std::move(on_reply));
  if (!sign) {
    return rest_->request(method, target, std::move(guarded), kArUserAgent, body);
  }
  // Signed as the request is written: the token's time is the venue clock of that moment.
  // The token names the target without the channel's base path.
  return rest_->request(
      method, target,
      RestChannel::HeaderWriter([this](std::string& lines, const net::OutgoingHttpRequest& q) {
        adv_rest_headers(signer_, q.method, rest_host_, q.target.substr(rest_->prefix().size()),
                         venue_now_s(), !q.body.empty(), lines);
        return true;
      }),
      body, std::move(guarded));
}

std::string CoinbaseAdvancedVenue::rest_failure_text(const net::HttpResponse& response) {
  return fmt::format("status={} err={} {}", response.status, net::net_error_name(response.error),
                     reply_message_text(response.body));
}

void CoinbaseAdvancedVenue::apply_failure_action(RestPolicy policy, int32_t status,
                                                 std::string_view text) noexcept {
  if (apply_pacing_policy(policy, rate_, rate_limited_, config_.name, status, text,
                          [this] { return monotonic_ns(); })) {
    return;
  }
  switch (policy) {
    case RestPolicy::None:
    case RestPolicy::Backoff:
    case RestPolicy::RateLimited:
    case RestPolicy::Precision:
      return;
    case RestPolicy::ClockRefresh:
      // The token's times were refused: measure the venue clock again.
      time_sync_wanted_ = 1;
      request_server_time();
      return;
    case RestPolicy::Reconcile:
      // Without order entry there are no open orders to reconcile.
      return;
    case RestPolicy::HardStop:
      stop_rest_hard({fatal_latch_, event_writer_, venue_id_, config_.name}, rate_, rest_hard_stop_,
                     status, text);
      return;
    case RestPolicy::Fatal:
      stop_venue_fatal({fatal_latch_, event_writer_, venue_id_, config_.name},
                       order_entry_disabled_, status, text);
      return;
  }
}

void CoinbaseAdvancedVenue::request_server_time() noexcept {
  if (rest_ == nullptr || time_request_pending_ != 0 || rest_hard_stop_ != 0) return;
  send_single_request(time_request_pending_, [this] {
    return rest_request("GET", kAdvTimeTarget, {}, false,
                        [this](const net::HttpResponse& r) { take_time_reply(r); });
  });
}

void CoinbaseAdvancedVenue::take_time_reply(const net::HttpResponse& r) noexcept {
  time_request_pending_ = 0;
  int64_t epoch_ms = 0;
  if (!read_ok_reply(r,
                     [&](std::string_view body) { return parse_adv_time_reply(body, epoch_ms); })) {
    // The offset keeps its last value; the next attempt is the half-hour rule's or a wish's.
    ++rest_errors_;
    return;
  }
  const int64_t offset = epoch_ms - wall_ms();
  set_clock_offset(offset);
  time_sync_wanted_ = 0;
  if (offset < -kArOffsetWarnMs || offset > kArOffsetWarnMs) {
    QUOVIX_LOG_WARN("{}: clock offset to venue is {} ms", config_.name, offset);
  }
}

}  // namespace quovix::venues::coinbase
