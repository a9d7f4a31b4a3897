// What guards the venue's resting orders: the countdownCancelAll refresh of every
// subscribed symbol (the venue cancels a symbol's orders once its countdown lapses), its
// blocking disarm at disconnect, the blocking kill switch (DELETE allOpenOrders per
// symbol), the REST cancel-all after the order connection drops, with retries, and the
// tick's correction of positions from ACCOUNT_UPDATE.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance_common/signed_query.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/orders/dead_man_guard.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "venues/binance_common/reject_class.hpp"
#include "venues/binance_common/small_replies.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"
#include "venues/binance_usdm/reject_class.hpp"

namespace quovix::venues::binance_usdm {
namespace {

constexpr std::string_view kKillAllOpenOrdersPath = "/fapi/v1/allOpenOrders";
constexpr int64_t kKillNsPerMs = 1'000'000;
constexpr std::size_t kKillBodyPreview = 160;
// An order command taken this close before a sweep may still be on its way to the venue
// on the order connection while the sweep's cancels go over REST.
constexpr int64_t kKillInFlightNs = 2'000'000'000;

bool kill_ok(int32_t status) noexcept { return status >= 200 && status <= 299; }

}  // namespace

bool BinanceUsdmVenue::can_sign() const noexcept {
  return signer_.holds_key() && !config_.api_key.empty();
}

std::string_view BinanceUsdmVenue::guard_symbol(uint32_t instrument) const noexcept {
  return symbols_ != nullptr && instrument < kUsdmPositions ? symbols_->upper(instrument)
                                                            : std::string_view();
}

bool BinanceUsdmVenue::send_guard(const RestRequest& request,
                                  std::function<void(const net::HttpResponse&)> reply) {
  try {
    if (guard_rest_sender_) {
      return guard_rest_sender_(request.method, signed_target(request), api_key_header(),
                                std::move(reply));
    }
    RestChannel* rest = rest_channel();
    return rest != nullptr &&
           binance::request_signed(*rest, request.method, &signer_, this, request,
                                   api_key_header(), std::move(reply));
  } catch (const std::exception&) {
    return false;  // no memory for the request: it counts as not queued
  }
}

// ---- countdownCancelAll ----

void BinanceUsdmVenue::send_countdown_cancel_all(int64_t countdown_ms, int64_t now) {
  const bool road = guard_rest_sender_ || rest_channel() != nullptr;
  if (!road || !can_sign() || subscribed_.empty() || symbols_ == nullptr) return;
  const uint32_t round = ++countdown_round_;
  const int64_t venue_ms = venue_time_ms().first;
  bool queued_any = false;
  for (const uint32_t id : subscribed_) {
    const std::string_view symbol = guard_symbol(id);
    if (symbol.empty()) continue;
    RestRequest request;
    if (!countdown_params(signer_, static_cast<int32_t>(config_.recv_window_ms), symbol,
                          static_cast<uint64_t>(countdown_ms), venue_ms, request)) {
      continue;
    }
    const bool queued = send_guard(
        request, [this, alive = std::weak_ptr<int>(alive_), id, round,
                  now](const net::HttpResponse& response) {
          if (alive.expired()) return;
          on_countdown_reply(id, round, now, response);
        });
    if (!queued) continue;
    rate_.record(static_cast<uint32_t>(request.weight), now, false);
    CountdownSymbol& s = countdown_symbols_[id];
    if (s.first_send_ns == 0) s.first_send_ns = now;
    queued_any = true;
  }
  if (!queued_any) return;
  countdown_armed_ = true;
  countdown_last_send_ns_ = now;
}

void BinanceUsdmVenue::on_countdown_reply(uint32_t instrument, uint32_t round, int64_t sent_ns,
                                          const net::HttpResponse& response) noexcept {
  if (response.error == net::NetError::canceled) return;
  ++status_.rest_replies;
  read_rate_headers(response);
  if (response.error != net::NetError::none || !kill_ok(response.status)) {
    ++status_.rest_errors;
    // A code of the venue's that is no rate limit, ban, clock skew or failure of its own
    // will answer every refresh the same way: the account is unguarded from this answer on,
    // not a window from now. A timestamp outside recvWindow passes with the clock's next
    // measure.
    int32_t code = 0;
    std::string msg;
    bool coded = false;
    try {
      coded = response.error == net::NetError::none && response.status < 500 &&
              binance::parse_error_reply(response.body, code, msg);
    } catch (const std::exception&) {
      coded = false;
    }
    const uint32_t verdict = coded ? classify_reject(code, msg) : 0;
    const uint8_t cls = binance::reject_class_of(verdict);
    if (coded && binance::reject_known(verdict) && cls != binance::kRejectClassThrottle &&
        cls != binance::kRejectClassRateLimited && cls != binance::kRejectClassIpBan &&
        cls != binance::kRejectClassClock && cls != binance::kRejectClassUnknown) {
      char refusal[192];
      const auto n = fmt::format_to_n(refusal, sizeof refusal, "{}: status={} code={} {}",
                                      guard_symbol(instrument), response.status, code, msg);
      refuse_dead_man_guard({fatal_latch_, event_writer_, venue_id_, config_.name},
                            "countdownCancelAll", countdown_lost_,
                            std::string_view(refusal, n.size < sizeof refusal ? n.size
                                                                              : sizeof refusal),
                            venue_fatal_);
      return;
    }
    QUOVIX_LOG_ERROR("{}: countdownCancelAll for {} failed: status={} err={} body={}",
                     config_.name, guard_symbol(instrument), response.status,
                     net::net_error_name(response.error),
                     response.body.substr(0, std::min(response.body.size(), kKillBodyPreview)));
    return;
  }
  // A reply of an earlier round (or of the session before a reconnect) proves nothing now.
  if (round != countdown_round_ || countdown_lost_ || instrument >= kUsdmPositions) return;
  CountdownSymbol& s = countdown_symbols_[instrument];
  s.last_ok_ns = std::max(s.last_ok_ns, sent_ns);
}

// A symbol's countdown runs from its latest refresh the venue confirmed, or, before any,
// from its first refresh, or from its first round due: one that keeps failing, or never
// leaves, is lost as surely as one that stops.
GuardLapse BinanceUsdmVenue::countdown_overdue(int64_t now) const noexcept {
  for (const uint32_t id : subscribed_) {
    if (id >= kUsdmPositions) continue;
    const CountdownSymbol& s = countdown_symbols_[id];
    const GuardLapse lapse =
        guard_lapse(s.first_try_ns, s.first_send_ns, s.last_ok_ns, countdown_window_ms_, now);
    if (lapse != GuardLapse::None) return lapse;
  }
  return GuardLapse::None;
}

void BinanceUsdmVenue::declare_countdown_lost(GuardLapse lapse) noexcept {
  countdown_lost_ = true;
  if (lapse == GuardLapse::NotRefreshed) {
    QUOVIX_LOG_ERROR(
        "{}: countdownCancelAll not refreshed within {} ms; the venue has cancelled this "
        "account's orders",
        config_.name, countdown_window_ms_);
  } else {
    log_unarmed_guard(config_.name, "countdownCancelAll", lapse, countdown_window_ms_);
  }
  venue_fatal_ = true;
  (void)report_venue_fatal(fatal_latch_, event_writer_, venue_id_, config_.name,
                           KillReason::DeadMansSwitchLost);
}

void BinanceUsdmVenue::tick_countdown(int64_t now) {
  if (!can_sign()) return;
  run_cancel_all_retries();
  if (countdown_window_ms_ > 0) {
    if (countdown_lost_) {
      // A kill request the full ring refused is asked again.
      if (!fatal_latch_.reported) {
        (void)report_venue_fatal(fatal_latch_, event_writer_, venue_id_, config_.name,
                                 KillReason::DeadMansSwitchLost);
      }
    } else if (const GuardLapse lapse = countdown_overdue(now); lapse != GuardLapse::None) {
      declare_countdown_lost(lapse);
    } else if (countdown_last_send_ns_ == 0 ||
               now - countdown_last_send_ns_ >= countdown_refresh_ns_) {
      for (const uint32_t id : subscribed_) {
        if (id < kUsdmPositions && countdown_symbols_[id].first_try_ns == 0) {
          countdown_symbols_[id].first_try_ns = now != 0 ? now : 1;
        }
      }
      send_countdown_cancel_all(countdown_window_ms_, now);
    }
  }
  check_positions(now);
}

void BinanceUsdmVenue::disconnect_countdown() {
  if (countdown_window_ms_ > 0 && countdown_armed_) stop_countdown_blocking();
  // Replies still under way belong to the old round.
  ++countdown_round_;
  countdown_armed_ = false;
  countdown_lost_ = false;
  countdown_last_send_ns_ = 0;
  countdown_symbols_.fill(CountdownSymbol{});
  cancels_.clear();
}

// ---- blocking: the kill switch and the countdown's disarm ----

bool BinanceUsdmVenue::blocking_sweep(bool countdown) {
  // The start-up requests' HTTP settings; three retries of a throttled request, 400 ms
  // without a Retry-After, 10 s in all.
  BlockingHttpOptions options;
  try {
    options = rest_http().options();
  } catch (const std::exception&) {
    // A base URL the client refuses: the control reports it on every request.
  }
  BlockingControl control(config_.name, config_.rest_url, std::move(options),
                          BlockingLimits{3, 400, 10'000, nullptr});
  return control.per_target(
      countdown ? "stopping countdownCancelAll" : "kill-switch cancel-all",
      std::span<const uint32_t>(subscribed_),
      [this](uint32_t id) { return std::string(guard_symbol(id)); },
      [this, countdown](uint32_t id, BlockingRequest& r) {
        const std::string_view symbol = guard_symbol(id);
        if (symbol.empty()) return false;
        const int64_t venue_ms = venue_time_ms().first;
        const auto recv_window = static_cast<int32_t>(config_.recv_window_ms);
        RestRequest request;
        const bool built =
            countdown ? countdown_params(signer_, recv_window, symbol, 0, venue_ms, request)
                      : signed_symbol_query(signer_, recv_window, kKillAllOpenOrdersPath, symbol,
                                            venue_ms, 0, request);
        if (!built) return false;
        r.method = countdown ? request.method : std::string_view("DELETE");
        r.target.assign(request.path).push_back('?');
        r.target.append(request.query.view());
        r.headers = api_key_header();
        return true;
      },
      [](const HttpReply& reply, std::string&) {
        return reply.error.empty() && kill_ok(reply.status);
      });
}

void BinanceUsdmVenue::stop_countdown_blocking() {
  if (!can_sign() || subscribed_.empty() || symbols_ == nullptr) return;
  (void)blocking_sweep(true);
}

bool BinanceUsdmVenue::cancel_all() {
  if (config_.no_orders) return true;
  // Without a key or a symbol table no order can have been sent.
  if (!can_sign() || symbols_ == nullptr) return true;
  // The stop calls this twice; a second sweep with no command taken since well before
  // the first one succeeded would only cancel every symbol again.
  const int64_t now = net::Reactor::monotonic_ns();
  if (kill_sweep_ok_ &&
      last_command_ns_.load(std::memory_order_relaxed) < kill_sweep_ns_ - kKillInFlightNs) {
    QUOVIX_LOG_INFO("{}: kill-switch cancel-all: no order since the last one; not repeated",
                    config_.name);
    return true;
  }
  kill_sweep_ns_ = now;
  kill_sweep_ok_ = blocking_sweep(false);
  return kill_sweep_ok_;
}

// ---- cancel-all over REST after the order connection dropped ----

void BinanceUsdmVenue::cancel_all_async() {
  cancels_.clear();
  const bool road = guard_rest_sender_ || rest_channel() != nullptr;
  if (!road || !can_sign()) return;
  const uint64_t sweep = cancels_.start(subscribed_.size());
  for (std::size_t i = 0; i < subscribed_.size(); ++i) queue_cancel_all(i, sweep);
}

bool BinanceUsdmVenue::queue_cancel_all(std::size_t position, uint64_t sweep) {
  if (position >= subscribed_.size()) return false;
  const std::string_view symbol = guard_symbol(subscribed_[position]);
  RestRequest request;
  if (symbol.empty() ||
      !signed_symbol_query(signer_, static_cast<int32_t>(config_.recv_window_ms),
                           kKillAllOpenOrdersPath, symbol, venue_time_ms().first, 0, request)) {
    cancels_.skip(position);
    return false;
  }
  request.method = "DELETE";
  if (!cancels_.begin(position)) return false;
  const bool queued = send_guard(
      request, [this, alive = std::weak_ptr<int>(alive_), position,
                sweep](const net::HttpResponse& response) {
        if (alive.expired()) return;
        on_cancel_all_reply(position, sweep, response);
      });
  if (queued) return true;
  cancels_.failed(position, sweep, false, config_.name, symbol, reconcile_);
  return false;
}

void BinanceUsdmVenue::on_cancel_all_reply(std::size_t position, uint64_t sweep,
                                           const net::HttpResponse& response) {
  // After disconnect the session's blocking cancel-all covers what is left.
  const bool canceled = response.error == net::NetError::canceled;
  if (canceled && !connected_) return;
  if (!canceled) {
    ++status_.rest_replies;
    read_rate_headers(response);
    if (response.error == net::NetError::none && kill_ok(response.status)) {
      cancels_.succeeded(position, sweep);
      return;
    }
  }
  ++status_.rest_errors;
  const std::string_view symbol =
      position < subscribed_.size() ? guard_symbol(subscribed_[position]) : std::string_view();
  QUOVIX_LOG_ERROR("{}: cancel-all for {} failed: status={} err={}", config_.name, symbol,
                   response.status, net::net_error_name(response.error));
  cancels_.failed(position, sweep, true, config_.name, symbol, reconcile_);
}

void BinanceUsdmVenue::run_cancel_all_retries() {
  cancels_.retry_due(connected_ && !ws_order_link_up(),
                     [this](std::size_t i, uint64_t sweep) { queue_cancel_all(i, sweep); });
}

// ---- positions from ACCOUNT_UPDATE ----

void BinanceUsdmVenue::check_positions(int64_t now) noexcept {
  // A reconcile round brings the venue's positions itself.
  if (event_writer_ == nullptr || reconcile_.in_flight() || reconcile_.replaying() ||
      reconcile_.retry_at() != 0) {
    return;
  }
  const int64_t settle_ns = config_.position_settle_ms * kKillNsPerMs;
  for (const uint32_t id : subscribed_) {
    UsdmPosition* p = position(id);
    if (p == nullptr || p->check_pending == 0 || now - p->changed_ns < settle_ns) continue;
    if (p->venue == p->fills) {
      p->check_pending = 0;
      continue;
    }
    // Adopted only once the engine has the event: a full ring leaves it for the next tick.
    if (!emit_position(*event_writer_, venue_id_, InstrumentId{id}, p->venue, p->entry_price)) {
      continue;
    }
    ++status_.order_events;
    try {
      QUOVIX_LOG_WARN(
          "{}: {} position {} from ACCOUNT_UPDATE differs from the fills ({}); correcting the "
          "engine",
          config_.name, guard_symbol(id), decimal8_text(p->venue), decimal8_text(p->fills));
    } catch (const std::exception&) {
      // no memory for the log line; the correction stands
    }
    p->check_pending = 0;
    p->fills = p->venue;
  }
}

}  // namespace quovix::venues::binance_usdm
