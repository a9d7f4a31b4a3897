// The kill switch (a blocking per-contract cancel-all on the session thread), the countdown
// cancel-all the tick keeps refreshed (the venue cancels every order of the account once it
// runs out) and its blocking stop at disconnect.
//
// Only contracts this venue subscribed are cancelled: the account may carry other systems'
// orders too.

#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "gate_kill_steps.hpp"
#include "gate_links.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/orders/dead_man_guard.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "venues/gate/errors.hpp"

namespace quovix::venues::gate {
namespace {

constexpr std::string_view kKilCancelAll = "kill-switch cancel-all";
constexpr std::string_view kKilStop = "stopping countdown_cancel_all";
// Three retries of a throttled (418, 429) request, 400 ms without a Retry-After, 10 s for
// the whole sweep (or the stop).
constexpr BlockingLimits kKilLimits{3, 400, 10'000, nullptr};
constexpr std::size_t kKilBodyPreview = 120;
constexpr int64_t kKilNsPerMs = 1'000'000;

bool kil_status_ok(int32_t status) noexcept { return status >= 200 && status <= 299; }

// A request as the blocking control sends it, signed afresh for every attempt.
bool kil_fill(const GateUsdtVenue& v, const RestRequest& req, BlockingRequest& r) {
  r.headers = v.signed_headers(req);
  if (r.headers.empty()) return false;
  r.method = std::string(req.method);
  r.target = rest_target(req);
  r.body = req.body;
  return true;
}

}  // namespace

// ---- the kill switch (session thread, blocking) ----

bool GateUsdtVenue::cancel_all() {
  // A dry run trades on the paper venue; without keys or before attach no order of this
  // venue can rest at the venue.
  if (config_.dry_run || !credentials_.complete() || symbols_ == nullptr) return true;
  try {
    BlockingControl control(config_.name, config_.rest_url, gate_blocking_options(config_),
                            kKilLimits, kill_sleep_);
    const InstrumentIndex& symbols = *symbols_;
    const auto contract = [&symbols](uint32_t id) {
      return id < kGateInstruments ? symbols.upper(id) : std::string_view();
    };
    return control.per_target(
        kKilCancelAll, std::span<const uint32_t>(subscribed_),
        [&](uint32_t id) { return std::string(contract(id)); },
        [&](uint32_t id, BlockingRequest& r) {
          RestRequest req;
          // An empty contract would cancel the whole account's orders: not built.
          if (!cancel_all_request(config_.settle, contract(id), req)) return false;
          return kil_fill(*this, req, r);
        },
        [](const HttpReply& reply, std::string& detail) {
          if (reply.error.empty() && kil_status_ok(reply.status)) return true;
          std::string label;
          std::string message;
          if (parse_error_object(reply.body, label, message)) detail = label + " " + message;
          return false;
        });
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: {} could not run: {}", config_.name, kKilCancelAll, e.what());
    return false;
  }
}

// ---- the countdown's stop (any thread that may block) ----

void GateUsdtVenue::stop_countdown_blocking() {
  if (!credentials_.complete()) return;
  try {
    BlockingControl control(config_.name, config_.rest_url, gate_blocking_options(config_),
                            kKilLimits, kill_sleep_);
    const HttpReply reply = control.run(kKilStop, [this](BlockingRequest& r) {
      RestRequest req;
      return countdown_request(config_.settle, 0, req) && kil_fill(*this, req, r);
    });
    const bool ok = reply.error.empty() && kil_status_ok(reply.status);
    const std::string_view preview = std::string_view(reply.body).substr(0, kKilBodyPreview);
    control.log_result(kKilStop, reply, ok, preview);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: {} could not run: {}", config_.name, kKilStop, e.what());
  }
}

// ---- the countdown's refresh (venue thread, from the tick) ----

void GateUsdtVenue::send_countdown(int64_t now) noexcept {
  const int64_t window_ms = countdown_window_ms_;
  if (window_ms <= 0 || !trades_account_) return;
  Countdown& cd = countdown_;
  // Lost once a whole window passed without a confirmed refresh: from the latest one the
  // venue confirmed, else from the first send, else from the first try (never queued).
  if (lapse_dead_man_guard({fatal_latch_, event_writer_, venue_id_, config_.name},
                           "countdown_cancel_all", cd.expired, cd.first_try_ns, cd.first_send_ns,
                           cd.last_ack_ns, window_ms, now, venue_fatal_, [this, window_ms] {
                             QUOVIX_LOG_ERROR(
                                 "{}: countdown_cancel_all not refreshed within {} ms; the venue "
                                 "has cancelled the account's orders: killing this venue",
                                 config_.name, window_ms);
                           })) {
    return;
  }
  const bool due = cd.last_send_ns == 0 || now - cd.last_send_ns >= countdown_refresh_ns_;
  if (!due) return;
  if (cd.first_try_ns == 0) cd.first_try_ns = now != 0 ? now : 1;
  if (!has_rest_road()) return;
  try {
    RestRequest req;
    if (!countdown_request(config_.settle, window_ms / 1000, req)) return;
    const std::string headers = signed_headers(req);
    if (headers.empty()) return;
    int64_t send_ns = monotonic_ns();
    if (send_ns == 0) send_ns = 1;
    const uint32_t sequence = ++cd.sequence;
    cd.requests = 1;
    cd.acks = 0;
    cd.send_ns = send_ns;
    const bool queued =
        send_rest(req.method, rest_target(req), headers, req.body,
                  [this, alive = std::weak_ptr<int>(alive_), sequence](const net::HttpResponse& r) {
                    if (alive.expired()) return;
                    KillSteps::countdown_reply(*this, sequence, r);
                  });
    if (!queued) return;  // the next tick tries again
    cd.last_send_ns = send_ns;
    if (cd.first_send_ns == 0) cd.first_send_ns = send_ns;
    cd.armed = true;
  } catch (const std::exception&) {
    // no memory for the request: the next tick tries again
  }
}

void GateUsdtVenue::KillSteps::countdown_reply(GateUsdtVenue& v, uint32_t sequence,
                                               const net::HttpResponse& response) noexcept {
  if (response.error == net::NetError::canceled) return;  // dropped by the channel
  v.note_rest_reply(response);
  const bool delivered = response.error == net::NetError::none;
  bool ok = delivered && kil_status_ok(response.status);
  std::string label;
  std::string message;
  bool error_object = false;
  try {
    // A venue error object is no confirmation, whatever the status says.
    error_object = delivered && parse_error_object(response.body, label, message);
    if (error_object) ok = false;
  } catch (const std::exception&) {
    ok = false;
    error_object = false;
  }
  if (!ok) {
    ++v.rest_failures_;
    // A label of the venue's that is no rate limit, clock skew or failure of its own will
    // answer every refresh the same way: the account is unguarded from this answer on, not
    // a window from now.
    const ErrorClass cls = error_object ? classify_reject(label, message).cls : ErrorClass::Reject;
    if (error_object && response.status < 500 && cls != ErrorClass::ServerError &&
        cls != ErrorClass::RateLimited && cls != ErrorClass::ClockSkew &&
        cls != ErrorClass::OutcomeUnknown) {
      char refusal[192];
      const auto n = fmt::format_to_n(refusal, sizeof refusal, "status={} {} {}",
                                      response.status, label, message);
      refuse_dead_man_guard({v.fatal_latch_, v.event_writer_, v.venue_id_, v.config_.name},
                            "countdown_cancel_all", v.countdown_.expired,
                            std::string_view(refusal, n.size < sizeof refusal ? n.size
                                                                              : sizeof refusal),
                            v.venue_fatal_);
      return;
    }
    QUOVIX_LOG_ERROR("{}: countdown_cancel_all failed: status={} err={} {}", v.config_.name,
                     response.status, net_error_name(response.error),
                     response.body.substr(0, kKilBodyPreview));
    return;
  }
  Countdown& cd = v.countdown_;
  // A reply of an earlier refresh (or of one before a disconnect) proves nothing about the
  // latest one.
  if (sequence != cd.sequence || cd.expired || cd.acks >= cd.requests) return;
  if (++cd.acks < cd.requests) return;
  if (cd.last_ack_ns == 0) {
    QUOVIX_LOG_INFO("{}: countdown_cancel_all armed, {} s", v.config_.name,
                    v.countdown_window_ms_ / 1000);
  }
  cd.last_ack_ns = cd.send_ns != 0 ? cd.send_ns : 1;
}

}  // namespace quovix::venues::gate
