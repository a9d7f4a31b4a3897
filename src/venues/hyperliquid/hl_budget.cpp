// The account's request budget (userRateLimit read again while trading) and what each
// class of venue error does to the whole venue: pause the limiter, cool down and re-read
// the budget, reconcile, or stop order entry and ask the engine to kill the venue.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "hl_reply_side.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "venues/hyperliquid/info.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr int64_t kBuNonceWaitNs = 1'000'000'000;
constexpr int64_t kBuRateWaitNs = 10'000'000'000;
constexpr std::size_t kBuRateTextMax = 160;
constexpr std::size_t kBuFatalTextMax = 200;
constexpr std::string_view kBuJson = "Content-Type: application/json\r\n";

}  // namespace

void HyperliquidVenue::on_venue_error(uint8_t error_class, std::string_view text) noexcept {
  switch (static_cast<VenueErrorClass>(error_class)) {
    case VenueErrorClass::Nonce:
      (void)rate_.penalize(kBuNonceWaitNs, monotonic_ns());
      return;
    case VenueErrorClass::RateLimited:
      (void)rate_.penalize(kBuRateWaitNs, monotonic_ns());
      ++reply_side_->rate_limited;
      QUOVIX_LOG_WARN("{}: rate limited ({}); cooling down 10 s", config_.name,
                      text.substr(0, kBuRateTextMax));
      refresh_rate_limit();
      return;
    case VenueErrorClass::Reconcile:
      ask_reconcile();
      return;
    case VenueErrorClass::HardStop:
    case VenueErrorClass::Fatal:
      // Cancels still go out: the engine's kill needs them.
      fatal_ = 1;
      QUOVIX_LOG_ERROR("{}: fatal venue error ({}); order entry disabled", config_.name,
                       text.substr(0, kBuFatalTextMax));
      (void)report_venue_fatal(fatal_report_, event_writer_, venue_id_, config_.name,
                               KillReason::VenueFatal);
      return;
    case VenueErrorClass::OrderLevel:
    case VenueErrorClass::InvalidAsset:
      return;
  }
  // Class 3 and any class not known here: the reject events said it all.
}

void HyperliquidVenue::refresh_rate_limit() noexcept {
  ReplySide& side = *reply_side_;
  if (side.budget_in_flight || config_.api_key.empty() || config_.dry_run) return;
  side.budget_in_flight = true;
  last_budget_ns_ = monotonic_ns();
  bool queued = false;
  try {
    const std::string body = info_body("userRateLimit", config_.api_key, {});
    // As info() sends it, through the test road when there is one.
    queued = send_rest("POST", "/info", kBuJson, body,
                       [this, alive = std::weak_ptr<int>(alive_)](const net::HttpResponse& r) {
                         if (alive.expired()) return;
                         ++rest_replies_;
                         const bool ok = r.error == net::NetError::none && r.status >= 200 &&
                                         r.status <= 299;
                         if (!ok) ++rest_failures_;
                         ReplySide::on_budget_reply(*this, ok, r.body);
                       });
  } catch (const std::exception& e) {
    QUOVIX_LOG_WARN("{}: userRateLimit not sent: {}", config_.name, e.what());
  }
  if (!queued) side.budget_in_flight = false;
}

void HyperliquidVenue::ReplySide::on_budget_reply(HyperliquidVenue& v, bool ok,
                                                  std::string_view body) noexcept {
  v.reply_side_->budget_in_flight = false;
  // The previous budget stands until a later refresh reads one.
  if (!ok) return;
  UserRateLimit limit{};
  try {
    if (!parse_user_rate_limit(body, limit).empty()) return;
  } catch (const std::exception&) {
    return;
  }
  int64_t cap = 0;
  int64_t left = 0;
  // Figures no account has are as unreadable as a broken body.
  if (__builtin_add_overflow(limit.n_requests_cap, limit.n_requests_surplus, &cap) ||
      __builtin_sub_overflow(cap, limit.n_requests_used, &left)) {
    return;
  }
  const bool was_known = v.budget_.known;
  v.budget_ = AddressBudget{cap, limit.n_requests_used, true};
  // A comfortable budget is read again in silence.
  if (was_known && left > 2 * v.config_.address_reserve) return;
  QUOVIX_LOG_INFO("{}: request budget {} of {} used ({} left)", v.config_.name,
                  limit.n_requests_used, limit.n_requests_cap, left);
}

}  // namespace quovix::venues::hyperliquid
