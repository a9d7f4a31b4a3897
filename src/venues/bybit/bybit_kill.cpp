// What cancels the venue's resting orders: the blocking kill switch (one POST
// /v5/order/cancel-all per instrument, on the session thread) and the same requests over
// the REST channel after the trade connection dropped, with retries. Every request names
// one symbol: without one the venue would cancel the whole category, other systems'
// orders included, so an instrument without a symbol gets no request.

#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/bybit/bybit_venue.hpp"
#include "venues/bybit/order_replies.hpp"
#include "venues/bybit/replies.hpp"

namespace quovix::venues::bybit {
namespace {

constexpr std::string_view kKillLabel = "kill-switch cancel-all";
constexpr int32_t kKillThrottled = 10006;
// The kill switch: three retries of a throttled request, 400 ms without a Retry-After,
// 10 s for the whole sweep.
constexpr BlockingLimits kKillLimits{3, 400, 10'000, [](const HttpReply& reply) {
                                       return BybitVenue::cancel_all_throttled(reply.body);
                                     }};
// A failed request of the asynchronous sweep is asked again a second later.
constexpr int64_t kKillRetryNs = 1'000'000'000;
constexpr uint8_t kKillTradeLive = 2;
constexpr uint8_t kKillTradeStale = 3;

bool kill_ok(int32_t status) noexcept { return status >= 200 && status <= 299; }

}  // namespace

std::string_view BybitVenue::kill_symbol(uint32_t instrument) const noexcept {
  return symbols_ != nullptr && instrument < kBybitInstruments ? symbols_->upper(instrument)
                                                               : std::string_view();
}

bool BybitVenue::cancel_all_throttled(std::string_view body) {
  int32_t code = 0;
  std::string message;
  try {
    return read_ret_code(body, code, message) && code == kKillThrottled;
  } catch (const std::exception&) {
    return false;  // no memory for the message: not known to be throttled
  }
}

// ---- the kill switch (session thread) ----

bool BybitVenue::cancel_all() {
  // A dry run trades on the paper venue; without keys (public_only) or before attach no
  // order can have been sent.
  if (config_.dry_run || !keys_.complete() || symbols_ == nullptr || request_.keys == nullptr) {
    return true;
  }
  BlockingHttpOptions options;
  try {
    options = rest_http().options();
  } catch (const std::exception&) {
    // A base URL the client refuses: the control reports it for every instrument.
  }
  BlockingControl control(config_.name, config_.rest_url, std::move(options), kKillLimits,
                          kill_sleep_);
  return control.per_target(
      kKillLabel, std::span<const uint32_t>(subscribed_),
      [this](uint32_t id) {
        const std::string_view symbol = kill_symbol(id);
        return symbol.empty() ? "instrument " + std::to_string(id) + " without a symbol"
                              : std::string(symbol);
      },
      [this](uint32_t id, BlockingRequest& r) {
        RestCall call;
        if (!encode_cancel_all(config_.category, kill_symbol(id), call)) return false;
        r.method = call.method;
        r.target = rest_target(call);
        // A fresh timestamp for every attempt, on the venue's clock.
        r.headers = sign_request(request_, call, venue_now_ms().first);
        r.body = std::move(call.body);
        return true;
      },
      [](const HttpReply& reply, std::string& detail) {
        if (!reply.error.empty() || !kill_ok(reply.status)) return false;
        int32_t code = 0;
        std::string message;
        if (!read_ret_code(reply.body, code, message)) return false;
        if (code == 0) return true;
        detail = "retCode=" + std::to_string(code) + " " + message;
        return false;
      });
}

// ---- after the trade connection dropped (venue thread) ----

void BybitVenue::cancel_all_async() {
  cancels_.clear();
  const bool road = rest_sender_ || rest_ != nullptr;
  if (config_.dry_run || !road || !keys_.complete() || symbols_ == nullptr ||
      request_.keys == nullptr) {
    return;
  }
  uint64_t sweep = 0;
  try {
    sweep = cancels_.start(subscribed_.size());
  } catch (const std::exception&) {
    QUOVIX_LOG_ERROR("{}: no memory for the cancel-all after the trade channel was lost",
                     config_.name);
    return;
  }
  for (std::size_t i = 0; i < subscribed_.size(); ++i) (void)queue_cancel_all(i, sweep);
}

bool BybitVenue::queue_cancel_all(std::size_t position, uint64_t sweep) {
  if (position >= subscribed_.size()) return false;
  const std::string_view symbol = kill_symbol(subscribed_[position]);
  bool queued = false;
  try {
    RestCall call;
    if (!encode_cancel_all(config_.category, symbol, call)) {
      cancels_.skip(position);
      return false;
    }
    if (!cancels_.begin(position)) return false;
    const std::string headers = sign_request(request_, call, venue_now_ms().first);
    std::function<void(const net::HttpResponse&)> reply =
        [this, alive = std::weak_ptr<int>(alive_), position,
         sweep](const net::HttpResponse& response) {
          if (alive.expired()) return;
          on_cancel_all_reply(position, sweep, response);
        };
    const std::string target = rest_target(call);
    if (rest_sender_) {
      queued = rest_sender_("POST", target, headers, std::move(reply));
    } else {
      queued =
          rest_ != nullptr && rest_->request("POST", target, std::move(reply), headers, call.body);
    }
  } catch (const std::exception&) {
    queued = false;  // no memory for the request: it counts as not queued
  }
  if (queued) return true;
  cancels_.failed(position, sweep, false, config_.name, symbol, reconcile_);
  arm_venue_timer(reactor_, cancel_retry_timer_, alive_, config_.name, kKillRetryNs,
                  [this](int64_t) { run_cancel_all_retries(); });
  return false;
}

void BybitVenue::on_cancel_all_reply(std::size_t position, uint64_t sweep,
                                     const net::HttpResponse& response) {
  // After disconnect the session's blocking cancel-all covers what is left.
  const bool canceled = response.error == net::NetError::canceled;
  if (canceled && connected_ == 0) return;
  int32_t code = -1;
  std::string message;
  if (!canceled) {
    ++status_.rest_replies;
    apply_rate_headers(response, true);
    bool read = false;
    if (response.error == net::NetError::none) {
      // Also under an error status: its retCode and retMsg say why.
      try {
        read = read_ret_code(response.body, code, message);
      } catch (const std::exception&) {
        read = false;
      }
    }
    if (!read) code = -1;
    if (read && code == 0 && kill_ok(response.status)) {
      cancels_.succeeded(position, sweep);
      return;
    }
  }
  ++status_.rest_errors;
  const std::string_view symbol =
      position < subscribed_.size() ? kill_symbol(subscribed_[position]) : std::string_view();
  const std::string_view why = response.error != net::NetError::none
                                   ? net::net_error_name(response.error)
                                   : std::string_view(message);
  QUOVIX_LOG_ERROR("{}: cancel-all for {} failed: status={} retCode={} {}", config_.name, symbol,
                   response.status, code, why);
  cancels_.failed(position, sweep, true, config_.name, symbol, reconcile_);
  arm_venue_timer(reactor_, cancel_retry_timer_, alive_, config_.name, kKillRetryNs,
                  [this](int64_t) { run_cancel_all_retries(); });
}

void BybitVenue::run_cancel_all_retries() {
  // Once the trade connection is back (Live or Stale) its reconcile round shows what is
  // still open.
  const bool trade_up = trade_link() == kKillTradeLive || trade_link() == kKillTradeStale;
  cancels_.retry_due(connected_ != 0 && !trade_up,
                     [this](std::size_t i, uint64_t sweep) { (void)queue_cancel_all(i, sweep); });
}

}  // namespace quovix::venues::bybit
