// Every open order of the subscribed products cancelled: the kill switch (blocking, on the
// thread that trips it while the venue thread may still run) and the cancel-all the user
// channel's loss starts (venue thread, over the REST channel, not waiting for the answers).
// Both list with the open-orders target and cancel with batch_cancel.
//
// Only the orders of products this venue trades are cancelled: the account may carry other
// systems' orders too.
//
// The kill switch signs its requests on its own thread: the key is read-only after
// construction and the venue clock's offset is an atomic, so it shares nothing else with
// the venue thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/coinbase/advanced_md_frames.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/rest/rest_reply_guard.hpp"
#include "venues/coinbase/advanced_rest.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr std::string_view kAkCancelTarget = "/api/v3/brokerage/orders/batch_cancel";
constexpr std::string_view kAkListWhat = "kill-switch open orders";
constexpr std::string_view kAkCancelWhat = "kill-switch batch_cancel";
constexpr int kAkRounds = 3;
// Pages one listing reads; what lies beyond waits for the next round.
constexpr uint64_t kAkMaxPages = 20;
constexpr uint32_t kAkMaxBatch = 100;

// Coinbase throttles with 429, which the control retries by itself, and with error texts
// that say so under another status.
bool ak_throttled(const HttpReply& reply) {
  try {
    return classify_reply_error(reply.status, reply_message_text(reply.body)).policy ==
           RestPolicy::RateLimited;
  } catch (const std::exception&) {
    return false;  // no memory for the text: not known to be throttled
  }
}

// Three retries of a throttled request, 400 ms without a Retry-After, 10 s for the whole run.
constexpr BlockingLimits kAkLimits{3, 400, 10'000, &ak_throttled};

bool ak_ok_status(int32_t status) noexcept { return status >= 200 && status <= 299; }

bool ak_ok(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && ak_ok_status(r.status);
}

// Empty for a 2xx reply, else its transport error or "HTTP <status> <first bytes>".
std::string ak_http_error(const HttpReply& reply) {
  if (reply.error.empty() && ak_ok_status(reply.status)) return {};
  return describe_http_error(reply);
}

// The venue no longer holds the order: nothing is left to cancel.
bool ak_gone(std::string_view failure_reason) noexcept {
  return failure_reason == "UNKNOWN_CANCEL_ORDER" || failure_reason == "ORDER_IS_FULLY_FILLED";
}

// The configuration keeps it within 1 to 100; a slice never names more or fewer.
std::size_t ak_batch(uint32_t cancel_batch) noexcept {
  return std::clamp<uint32_t>(cancel_batch, 1, kAkMaxBatch);
}

// The product ids of the subscribed instruments that have one.
std::vector<std::string> ak_products(const CoinbaseAdvancedVenue& v) {
  std::vector<std::string> out = v.product_ids();
  std::erase_if(out, [](const std::string& p) { return p.empty(); });
  return out;
}

// Appends the order ids of the rows whose product this venue trades, in listing order.
void ak_take_ours(const CoinbaseAdvancedVenue& v, std::vector<AdvOrderRow>& rows,
                  std::vector<std::string>& ids) {
  for (AdvOrderRow& row : rows) {
    if (v.instrument_for_product(row.product_id) != kAdvNoInstrument) {
      ids.push_back(std::move(row.order_id));
    }
  }
}

// One listing of at most 20 pages into ids; empty, or what failed.
std::string ak_list(BlockingControl& control, const CoinbaseAdvancedVenue& v,
                    const std::vector<std::string>& products, std::vector<std::string>& ids) {
  std::string cursor;
  std::vector<AdvOrderRow> rows;
  bool has_next = true;
  for (uint64_t page = 0; has_next && page < kAkMaxPages; ++page) {
    const std::string target = adv_open_orders_target(products.data(), products.size(), cursor);
    // A fresh token for every attempt: a retried one may have run out.
    const HttpReply reply = control.run(kAkListWhat, [&](BlockingRequest& r) {
      r.method = "GET";
      r.target = target;
      r.headers = v.rest_headers("GET", target, false);
      r.body.clear();
      return true;
    });
    std::string error = ak_http_error(reply);
    if (!error.empty()) return error;
    rows.clear();
    std::string next;
    error = parse_adv_orders_page(reply.body, rows, next, has_next);
    if (!error.empty()) return error;
    ak_take_ours(v, rows, ids);
    cursor = std::move(next);
    if (cursor.empty()) has_next = false;
  }
  return {};
}

// One batch_cancel of count ids; empty, or what failed as a whole. Each order the venue
// cancelled counts; one it refused for another reason than being gone is logged.
std::string ak_cancel(BlockingControl& control, const CoinbaseAdvancedVenue& v,
                      const std::string* ids, std::size_t count, uint64_t& cancelled) {
  const std::string body = batch_cancel_body(ids, count);
  const HttpReply reply = control.run(kAkCancelWhat, [&](BlockingRequest& r) {
    r.method = "POST";
    r.target = std::string(kAkCancelTarget);
    r.headers = v.rest_headers("POST", kAkCancelTarget, true);
    r.body = body;
    return true;
  });
  std::string error = ak_http_error(reply);
  if (!error.empty()) return error;
  std::vector<AdvCancelResult> results;
  error = parse_batch_cancel_reply(reply.body, results);
  if (!error.empty()) return error;
  for (const AdvCancelResult& res : results) {
    if (res.success) {
      ++cancelled;
    } else if (!ak_gone(res.failure_reason)) {
      // Still open: the next listing shows it again.
      QUOVIX_LOG_ERROR("{}: kill-switch cancel of {} refused: {}", v.name(), res.order_id,
                       res.failure_reason);
    }
  }
  return {};
}

}  // namespace

// ---- the kill switch (any thread, blocking) ----

bool CoinbaseAdvancedVenue::cancel_all() {
  // A dry run trades on the paper venue; without a key or before attach no order of this
  // venue can rest at the venue.
  if (config_.dry_run || config_.api_key.empty() || !signer_.usable() || symbols_ == nullptr) {
    return true;
  }
  try {
    BlockingControl control(config_.name, config_.rest_url, advanced_blocking_options(config_),
                            kAkLimits);
    const std::vector<std::string> products = ak_products(*this);
    const std::size_t batch = ak_batch(config_.cancel_batch);
    uint64_t cancelled = 0;
    std::vector<std::string> ids;
    for (int round = 0; round < kAkRounds; ++round) {
      ids.clear();
      std::string error = ak_list(control, *this, products, ids);
      if (!error.empty()) {
        QUOVIX_LOG_ERROR("{}: kill-switch cancel-all: open orders failed: {}", config_.name, error);
        return false;
      }
      if (ids.empty()) {
        QUOVIX_LOG_INFO("{}: kill-switch cancel-all ok ({} orders)", config_.name, cancelled);
        return true;
      }
      for (std::size_t at = 0; at < ids.size(); at += batch) {
        const std::size_t n = std::min(batch, ids.size() - at);
        error = ak_cancel(control, *this, ids.data() + at, n, cancelled);
        if (!error.empty()) {
          QUOVIX_LOG_ERROR("{}: kill-switch batch_cancel failed: {}", config_.name, error);
          return false;
        }
      }
    }
    // The last round's cancels are not listed again: orders were still there to cancel.
    QUOVIX_LOG_ERROR("{}: kill-switch cancel-all: orders still open after {} rounds", config_.name,
                     kAkRounds);
    return false;
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: kill-switch cancel-all failed: {}", config_.name, e.what());
    return false;
  }
}

// ---- the user channel's loss (venue thread) ----

void CoinbaseAdvancedVenue::cancel_all_async() noexcept {
  if (config_.dry_run || connected_ == 0 || rest_hard_stop_ != 0 || config_.api_key.empty() ||
      !signer_.usable() || symbols_ == nullptr) {
    return;
  }
  bool queued = false;
  try {
    const std::vector<std::string> products = ak_products(*this);
    const std::string target = adv_open_orders_target(products.data(), products.size(), {});
    queued =
        cancel_all_get(target, [this](const net::HttpResponse& r) { on_cancel_all_orders(r); });
  } catch (const std::exception&) {
    queued = false;
  }
  if (!queued) QUOVIX_LOG_ERROR("{}: cancel-all: open orders request not sent", config_.name);
}

bool CoinbaseAdvancedVenue::cancel_all_get(const std::string& target, RestReply on_reply) {
  if (!rest_sender_) return rest_request("GET", target, {}, true, std::move(on_reply));
  // Tests: the guard and the count rest_request's replies have.
  return rest_sender_("GET", target, rest_headers("GET", target, false), {},
                      guard_rest_reply(alive_, generation_, &rest_replies_, std::move(on_reply)));
}

void CoinbaseAdvancedVenue::on_cancel_all_orders(const net::HttpResponse& r) noexcept {
  try {
    std::vector<AdvOrderRow> rows;
    std::string cursor;
    bool has_next = false;
    if (!ak_ok(r) || !parse_adv_orders_page(r.body, rows, cursor, has_next).empty()) {
      ++rest_errors_;
      QUOVIX_LOG_ERROR("{}: cancel-all: open orders failed: status={}", config_.name, r.status);
      return;
    }
    // The first page only: what it leaves is the kill switch's or the reconcile's.
    std::vector<std::string> ids;
    ak_take_ours(*this, rows, ids);
    const std::size_t batch = ak_batch(config_.cancel_batch);
    std::size_t unsent = 0;
    for (std::size_t at = 0; at < ids.size(); at += batch) {
      const std::size_t n = std::min(batch, ids.size() - at);
      // The batch replies only report: they count also after a disconnect.
      RestReply reply = [this, alive = std::weak_ptr<int>(alive_)](const net::HttpResponse& b) {
        if (alive.expired() || b.error == net::NetError::canceled) return;
        on_cancel_all_batch(b);
      };
      if (!post_order_request(kAkCancelTarget, batch_cancel_body(ids.data() + at, n),
                              std::move(reply))) {
        unsent += n;
      }
    }
    QUOVIX_LOG_INFO("{}: cancel-all: {} open orders", config_.name, ids.size());
    if (unsent != 0) {
      QUOVIX_LOG_ERROR("{}: cancel-all: the cancel of {} of {} orders not sent", config_.name,
                       unsent, ids.size());
    }
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: cancel-all failed: {}", config_.name, e.what());
  }
}

void CoinbaseAdvancedVenue::on_cancel_all_batch(const net::HttpResponse& r) noexcept {
  ++rest_replies_;
  // The per-order results are not read: the user channel and the reconcile tell.
  if (ak_ok(r)) return;
  ++rest_errors_;
  QUOVIX_LOG_ERROR("{}: cancel-all: batch_cancel failed: status={}", config_.name, r.status);
}

}  // namespace quovix::venues::coinbase
