// REST on the venue's network thread: the request guard (the venue alive, the same
// connect period), requests signed at the venue clock of the moment they are written, the
// description of a failed reply, and what a refusal does to the venue.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quovix/core/reasons.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "quovix/venues/rest/rest_reply_guard.hpp"
#include "rest_pacing.hpp"
#include "venues/coinbase/coinbase_venue.hpp"
#include "venues/coinbase/exchange_replies.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr std::string_view kCrsUserAgent = "User-Agent: quovix\r\n";

}  // namespace

bool CoinbaseExchangeVenue::rest_request(std::string_view method, std::string_view target,
                                         std::string_view body, bool sign, RestReply on_reply) {
  if (rest_ == nullptr || rest_fatal_ != 0 || !on_reply) return false;
  if (sign && !keys_usable()) return false;
  auto guarded = guard_rest_reply(alive_, generation_, &rest_replies_, std::move(on_reply));
  if (!sign) {
    return rest_->request(method, target, std::move(guarded), kCrsUserAgent, body);
  }
  // Signed as the request is written: the timestamp is the venue clock of that moment,
  // over the path as the venue receives it (the base URL's path included).
  return rest_->request(
      method, target,
      RestChannel::HeaderWriter([this](std::string& lines, const net::OutgoingHttpRequest& q) {
        sign_rest(signer_, venue_time_ms().first, q.method, q.target, q.body, rest_prehash_,
                  lines);
        return true;
      }),
      body, std::move(guarded));
}

std::string CoinbaseExchangeVenue::rest_failure_text(const net::HttpResponse& response) {
  return fmt::format("status={} err={} {}", response.status, net::net_error_name(response.error),
                     reply_message(response.body));
}

void CoinbaseExchangeVenue::on_error_reply(uint8_t error_class, int32_t status,
                                           std::string_view message) noexcept {
  const auto policy = static_cast<RestPolicy>(error_class);
  if (apply_pacing_policy(policy, rate_, rate_limited_, config_.name, status, message,
                          [this] { return monotonic_ns(); })) {
    return;
  }
  switch (policy) {
    case RestPolicy::ClockRefresh:
      // The request's timestamp was refused: measure the venue clock again.
      clock_refresh_wanted_ = 1;
      request_server_time();
      return;
    case RestPolicy::Fatal:
      auth_refused_.store(1, std::memory_order_release);
      QUOVIX_LOG_ERROR("{}: fatal venue error ({} {}); order entry disabled", config_.name, status,
                       message);
      (void)report_venue_fatal(fatal_latch_, event_writer_, venue_id_, config_.name,
                               KillReason::VenueFatal);
      return;
    default:
      // Nothing to do, and the classes this venue's classifier never yields.
      return;
  }
}

}  // namespace quovix::venues::coinbase
