// What cancels or guards the account's resting orders: the blocking kill switch (the
// pending orders page by page, cancelled in batches of 20, on the session thread), the
// same over the REST channel after the trade connection dropped, the cancel-all-after
// countdown the tick keeps refreshed (the venue cancels everything once it runs out) and
// its blocking disarm at disconnect; and the tick's account part.
//
// Only orders of instruments this venue subscribed are cancelled: the account may carry
// other systems' orders too.

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "okx_account_side.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/orders/dead_man_guard.hpp"
#include "quovix/venues/replay/channel_positions.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "venues/okx/envelope.hpp"
#include "venues/okx/errors.hpp"

namespace quovix::venues::okx {
namespace {

constexpr std::size_t kKilPageRows = 100;
// Pages one sweep reads; 40 full pages leave the rest to the venue's own countdown.
constexpr uint64_t kKilMaxPages = 40;
constexpr int32_t kKilThrottled = 50011;
constexpr std::size_t kKilBodyPreview = 160;
constexpr int64_t kKilSettleNs = 1'000'000'000;

bool kil_throttled(const HttpReply& reply) {
  int32_t code = kUnreadableCode;
  std::string msg;
  try {
    return parse_code_msg(reply.body, code, msg) && code == kKilThrottled;
  } catch (const std::exception&) {
    return false;  // no memory for the message: not known to be throttled
  }
}

// Three retries of a throttled request, 400 ms without a Retry-After, 10 s for the whole
// sweep (or disarm).
constexpr BlockingLimits kKilLimits{3, 400, 10'000, &kil_throttled};

bool kil_status_ok(int32_t status) noexcept { return status >= 200 && status <= 299; }

// Empty for a 2xx reply, else its transport error or "HTTP <status> <first bytes>".
std::string kil_http_error(const HttpReply& reply) {
  if (reply.error.empty() && kil_status_ok(reply.status)) return {};
  return describe_http_error(reply);
}

bool kil_reply_ok(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && kil_status_ok(r.status);
}

std::string kil_first(const std::vector<std::string>& failures) {
  return failures.empty() ? std::string() : failures.front();
}

}  // namespace

// ---- the kill switch (session thread, blocking) ----

bool OkxVenue::cancel_all() {
  // A dry run trades on the paper venue; without keys or before attach no order of this
  // venue can rest at the venue.
  if (config_.dry_run || !credentials_.complete() || symbols_ == nullptr) return true;
  BlockingHttpOptions options;
  try {
    options = rest_http().options();
  } catch (const std::exception&) {
    // A base URL the client refuses: the control reports it on the first request.
  }
  BlockingControl control(config_.name, config_.rest_url, std::move(options), kKilLimits,
                          kill_sleep_);
  bool ok = true;
  uint64_t cancelled = 0;
  std::string cursor;
  std::vector<PendingOrderRow> rows;
  std::vector<CancelEntry> batch;
  std::vector<std::string> failures;
  batch.reserve(kCancelBatchMax);
  const auto send_batch = [&] {
    if (batch.empty()) return;
    const HttpReply reply = control.run("kill-switch cancel-batch-orders", [&](BlockingRequest& r) {
      RestRequest req;
      if (!cancel_batch_request(batch.data(), batch.size(), req)) return false;
      r.method = req.method;
      r.target = std::move(req.target);
      r.body = std::move(req.body);
      // A fresh timestamp for every attempt, on the venue's clock.
      r.headers = signed_headers(r.method, r.target, r.body);
      return true;
    });
    const std::size_t size = batch.size();
    batch.clear();
    failures.clear();
    std::string error = kil_http_error(reply);
    if (error.empty()) error = parse_cancel_batch_reply(reply.body, failures);
    if (!error.empty() || !failures.empty()) {
      ok = false;
      QUOVIX_LOG_ERROR("{}: kill-switch cancel-batch-orders failed: {}{}", config_.name, error,
                       kil_first(failures));
      return;
    }
    cancelled += size;
  };
  for (uint64_t page = 1;; ++page) {
    const HttpReply reply = control.run("kill-switch orders-pending", [&](BlockingRequest& r) {
      RestRequest req;
      orders_pending_target(pending_inst_type(), cursor, req);
      r.method = req.method;
      r.target = std::move(req.target);
      r.headers = signed_headers(r.method, r.target, {});
      return true;
    });
    rows.clear();
    std::string error = kil_http_error(reply);
    if (error.empty()) error = parse_orders_pending(reply.body, rows);
    if (!error.empty()) {
      QUOVIX_LOG_ERROR("{}: kill-switch cancel-all: orders-pending failed: {}", config_.name,
                       error);
      return false;
    }
    for (const PendingOrderRow& row : rows) {
      if (find_instrument(row.inst_id) == kNoInstrument) continue;
      batch.push_back(CancelEntry{row.inst_id, row.ord_id});
      if (batch.size() == kCancelBatchMax) send_batch();
    }
    send_batch();
    if (rows.size() < kKilPageRows) break;
    if (page >= kKilMaxPages) {
      // The last page was full: more may rest than the sweep could see.
      ok = false;
      QUOVIX_LOG_ERROR(
          "{}: kill-switch cancel-all: still a full page after {} pages of pending orders; "
          "stopped after {} orders",
          config_.name, kKilMaxPages, cancelled);
      break;
    }
    cursor = rows.back().ord_id;
  }
  if (ok) QUOVIX_LOG_INFO("{}: kill-switch cancel-all ok ({} orders)", config_.name, cancelled);
  return ok;
}

// ---- after the trade connection dropped (venue thread) ----

void OkxVenue::cancel_pending_async(const std::string& after, uint64_t page) {
  const bool road = has_rest_road();
  if (config_.dry_run || !credentials_.complete() || !road) return;
  bool queued = false;
  try {
    RestRequest req;
    orders_pending_target(pending_inst_type(), after, req);
    const std::string headers = signed_headers("GET", req.target, {});
    queued = send_rest_request("GET", req.target, headers, {},
                               [this, alive = std::weak_ptr<int>(alive_),
                                generation = rest_generation_, page](const net::HttpResponse& r) {
                                 if (alive.expired()) return;
                                 AccountSide::pending_page_reply(*this, generation, page, r);
                               });
  } catch (const std::exception&) {
    queued = false;
  }
  if (!queued) {
    ++status_.rest_errors;
    QUOVIX_LOG_ERROR("{}: cancel-all: no room to ask for page {} of the pending orders",
                     config_.name, page + 1);
  }
}

void OkxVenue::AccountSide::pending_page_reply(OkxVenue& v, uint64_t generation, uint64_t page,
                                               const net::HttpResponse& response) noexcept {
  // A reconnect starts over: its own loss (or reconcile) covers what is open then.
  if (generation != v.rest_generation_) return;
  ++v.status_.rest_replies;
  try {
    std::vector<PendingOrderRow> rows;
    std::string error;
    if (!kil_reply_ok(response)) {
      error = "status=" + std::to_string(response.status);
    } else {
      error = parse_orders_pending(response.body, rows);
    }
    if (!error.empty()) {
      ++v.status_.rest_errors;
      QUOVIX_LOG_ERROR("{}: cancel-all: orders-pending failed ({})", v.config_.name, error);
      return;
    }
    std::vector<CancelEntry> batch;
    batch.reserve(kCancelBatchMax);
    for (const PendingOrderRow& row : rows) {
      if (v.find_instrument(row.inst_id) == kNoInstrument) continue;
      batch.push_back(CancelEntry{row.inst_id, row.ord_id});
      if (batch.size() == kCancelBatchMax) send_async_batch(v, batch);
    }
    send_async_batch(v, batch);
    if (rows.size() < kKilPageRows) return;
    if (page + 1 < kKilMaxPages) {
      v.cancel_pending_async(rows.back().ord_id, page + 1);
      return;
    }
    ++v.status_.rest_errors;
    QUOVIX_LOG_ERROR(
        "{}: cancel-all: still a full page after {} pages of pending orders; the rest is left "
        "to cancel-all-after and the next reconcile",
        v.config_.name, kKilMaxPages);
  } catch (const std::exception&) {
    ++v.status_.rest_errors;
    QUOVIX_LOG_ERROR("{}: cancel-all: no memory for page {} of the pending orders", v.config_.name,
                     page + 1);
  }
}

void OkxVenue::AccountSide::send_async_batch(OkxVenue& v,
                                             std::vector<CancelEntry>& batch) noexcept {
  if (batch.empty()) return;
  const std::size_t size = batch.size();
  bool queued = false;
  bool built = false;
  try {
    RestRequest req;
    built = cancel_batch_request(batch.data(), batch.size(), req);
    batch.clear();
    if (built) {
      const std::string headers = v.signed_headers(req.method, req.target, req.body);
      queued = v.send_rest_request(
          req.method, req.target, headers, req.body,
          [&v, alive = std::weak_ptr<int>(v.alive_)](const net::HttpResponse& r) {
            if (alive.expired()) return;
            batch_reply(v, r);
          });
    }
  } catch (const std::exception&) {
    queued = false;
  }
  batch.clear();
  if (queued) return;
  ++v.status_.rest_errors;
  QUOVIX_LOG_ERROR("{}: cancel-all: cancel-batch-orders of {} orders {}", v.config_.name, size,
                   built ? "found no room" : "could not be built");
}

void OkxVenue::AccountSide::batch_reply(OkxVenue& v, const net::HttpResponse& response) noexcept {
  if (response.error == net::NetError::canceled) return;
  ++v.status_.rest_replies;
  try {
    std::vector<std::string> failures;
    std::string error;
    if (!kil_reply_ok(response)) {
      error = "status=" + std::to_string(response.status);
    } else {
      error = parse_cancel_batch_reply(response.body, failures);
    }
    if (error.empty() && failures.empty()) return;
    ++v.status_.rest_errors;
    QUOVIX_LOG_ERROR("{}: cancel-all: cancel-batch-orders failed: {}{}", v.config_.name, error,
                     kil_first(failures));
  } catch (const std::exception&) {
    ++v.status_.rest_errors;
  }
}

// ---- cancel-all-after ----

void OkxVenue::send_cancel_all_after(uint32_t seconds) {
  RestRequest req;
  if (!cancel_all_after_request(seconds, req)) return;
  int64_t send_ns = monotonic_ns();
  if (send_ns == 0) send_ns = 1;
  const uint32_t sequence = ++cancel_after_.sequence;
  cancel_after_.requests = 1;
  cancel_after_.acks = 0;
  cancel_after_.send_ns = send_ns;
  const std::string headers = signed_headers(req.method, req.target, req.body);
  const bool queued = send_rest_request(
      req.method, req.target, headers, req.body,
      [this, alive = std::weak_ptr<int>(alive_), seconds, sequence](const net::HttpResponse& r) {
        if (alive.expired()) return;
        AccountSide::cancel_after_reply(*this, seconds, sequence, r);
      });
  if (!queued) return;  // the next tick tries again
  cancel_after_.last_send_ns = send_ns;
  if (cancel_after_.first_send_ns == 0) cancel_after_.first_send_ns = send_ns;
  cancel_after_.armed = true;
}

void OkxVenue::AccountSide::cancel_after_reply(OkxVenue& v, uint32_t seconds, uint32_t sequence,
                                               const net::HttpResponse& response) noexcept {
  if (response.error == net::NetError::canceled) return;
  ++v.status_.rest_replies;
  int32_t code = kUnreadableCode;
  std::string msg;
  bool read = false;
  try {
    read = response.error == net::NetError::none && parse_code_msg(response.body, code, msg);
  } catch (const std::exception&) {
    read = false;
  }
  if (!read) code = kUnreadableCode;
  CancelAfter& ca = v.cancel_after_;
  if (read && code == 0 && kil_status_ok(response.status)) {
    if (ca.last_ack_ns == 0) {
      QUOVIX_LOG_INFO("{}: cancel-all-after armed, {} s", v.config_.name, seconds);
    }
    // The countdown runs from the send of the request the venue confirmed; a reply of an
    // earlier request proves nothing about the latest one.
    if (sequence == ca.sequence && !ca.expired && ca.acks < ca.requests) {
      if (++ca.acks >= ca.requests) ca.last_ack_ns = ca.send_ns != 0 ? ca.send_ns : 1;
    }
    return;
  }
  ++v.status_.rest_errors;
  const std::string_view why =
      !msg.empty() ? std::string_view(msg)
                   : response.body.substr(0, std::min(response.body.size(), kKilBodyPreview));
  // A code of the venue's that is no rate limit, clock skew or failure of its own will answer
  // every refresh the same way: the account is unguarded now, not a window from now. An
  // answer that does not read, or a code the table does not know, keeps the window.
  const uint32_t verdict = classify_error(code, msg);
  const ErrorClass cls = error_class(verdict);
  if (read && code != 0 && error_known(verdict) && cls != ErrorClass::busy &&
      cls != ErrorClass::rate_limited && cls != ErrorClass::clock && cls != ErrorClass::unknown) {
    char refusal[192];
    const auto n = fmt::format_to_n(refusal, sizeof refusal, "{} s: status={} code={} {}",
                                    seconds, response.status, code, why);
    refuse_dead_man_guard({v.fatal_latch_, v.event_writer_, v.venue_id_, v.config_.name},
                          "cancel-all-after", ca.expired,
                          std::string_view(refusal, std::min(n.size, sizeof refusal)),
                          v.venue_fatal_);
    return;
  }
  QUOVIX_LOG_ERROR("{}: cancel-all-after ({} s) failed: status={} code={} {}", v.config_.name,
                   seconds, response.status, code, why);
  if (code == kKilThrottled) v.apply_error_class(ErrorClass::rate_limited, code, msg);
}

void OkxVenue::stop_cancel_all_after() {
  BlockingHttpOptions options;
  try {
    options = rest_http().options();
  } catch (const std::exception&) {
    // A base URL the client refuses: the control reports it.
  }
  BlockingControl control(config_.name, config_.rest_url, std::move(options), kKilLimits,
                          kill_sleep_);
  const HttpReply reply = control.run("stopping cancel-all-after", [this](BlockingRequest& r) {
    RestRequest req;
    (void)cancel_all_after_request(0, req);
    r.method = req.method;
    r.target = std::move(req.target);
    r.body = std::move(req.body);
    r.headers = signed_headers(r.method, r.target, r.body);
    return true;
  });
  std::string why = kil_http_error(reply);
  if (why.empty()) {
    int32_t code = kUnreadableCode;
    std::string msg;
    if (!parse_code_msg(reply.body, code, msg)) code = kUnreadableCode;
    if (code == 0) {
      QUOVIX_LOG_INFO("{}: cancel-all-after stopped", config_.name);
      return;
    }
    why = "code " + std::to_string(code) + " " + msg;
  }
  QUOVIX_LOG_ERROR(
      "{}: cancel-all-after could not be stopped ({}); it cancels the account's pending orders "
      "when it runs out",
      config_.name, why);
}

// ---- the tick's account part ----

void OkxVenue::AccountSide::tick_cancel_after(OkxVenue& v, int64_t now) noexcept {
  CancelAfter& ca = v.cancel_after_;
  const int64_t window_ms = v.cancel_after_ms_;
  if (window_ms <= 0) return;
  if (lapse_dead_man_guard({v.fatal_latch_, v.event_writer_, v.venue_id_, v.config_.name},
                           "cancel-all-after", ca.expired, ca.first_try_ns, ca.first_send_ns,
                           ca.last_ack_ns, window_ms, now, v.venue_fatal_, [&v, window_ms] {
                             QUOVIX_LOG_ERROR(
                                 "{}: cancel-all-after not refreshed within {} ms; the venue "
                                 "has cancelled this account's orders",
                                 v.config_.name, window_ms);
                           })) {
    return;
  }
  const bool due = ca.last_send_ns == 0 || now - ca.last_send_ns >= v.cancel_after_refresh_ns_;
  if (!due || !v.credentials_.complete()) return;
  if (ca.first_try_ns == 0) ca.first_try_ns = now != 0 ? now : 1;
  if (!v.has_rest_road()) return;
  try {
    v.send_cancel_all_after(static_cast<uint32_t>(window_ms / 1000));
  } catch (const std::exception&) {
    // no memory for the request: the next tick tries again
  }
}

// The positions channel is the venue's word; the engine is told once the figure has
// stood for a second, and never while a reconcile round brings the positions itself.
void OkxVenue::AccountSide::correct_positions(OkxVenue& v, int64_t now) noexcept {
  if (v.event_writer_ == nullptr || v.reconcile_.in_flight() || v.reconcile_.replaying() ||
      v.fill_replay_.running()) {
    return;
  }
  v.status_.order_events +=
      static_cast<int64_t>(correct_channel_positions<&PositionWatch::channel_price>(
          v.positions_, v.subscribed_, *v.event_writer_, v.venue_id_, v.config_.name, v.symbols_,
          now, kKilSettleNs));
}

void OkxVenue::tick_account(int64_t now) noexcept {
  try {
    reconcile_.tick(now);
    fill_replay_.check_timeouts(now);
    bill_replay_.check_timeouts(now);
  } catch (const std::exception&) {
    // no memory for a round's or a replay's request: the next tick asks again
  }
  AccountSide::tick_cancel_after(*this, now);
  AccountSide::correct_positions(*this, now);
  note_order_table_room(table_latch_, config_.name, orders_.size());
  status_.replay_runs = static_cast<int64_t>(fill_replay_.runs() + bill_replay_.runs());
}

}  // namespace quovix::venues::okx
