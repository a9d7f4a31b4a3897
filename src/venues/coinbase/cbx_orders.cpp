// Order entry: the order ring (or the engine's batch) taken in batches of 64, each command
// checked locally in a fixed order and sent as a signed REST request (POST /orders for a
// new order, DELETE /orders/client:<client_oid> for a cancel), every order mirrored in the
// shadow table before its request is queued. Every local refusal is one engine event.
// Venue thread only. A new order's body and prehash are written in the venue's kept buffer
// and signed there; on the REST channel the request goes into the channel's kept slot and
// is signed as it is written, so a new order allocates nothing once warm.

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "order_shadow_put.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "quovix/venues/rest/rest_order_batch.hpp"
#include "quovix/venues/rest/rest_reply_guard.hpp"
#include "venues/coinbase/coinbase_venue.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr uint8_t kCoCancel = 1;
constexpr uint8_t kCoReplace = 2;
constexpr std::string_view kCoOrdersTarget = "/orders";

uint64_t co_tsc() noexcept { return order_stamp_tsc(); }

}  // namespace

void CoinbaseExchangeVenue::build_order_encoder() {
  auto encoder = std::make_unique<ExOrderEncoder>();
  encoder->symbols = symbols_;
  encoder->stp = config_.stp;
  order_encoder_ = std::move(encoder);
}

// ---- batches ----

void CoinbaseExchangeVenue::drain_commands() {
  RestOrderBatch<CoinbaseExchangeVenue>::drain(*this);
}

void CoinbaseExchangeVenue::send_commands(const OrderCommand* const* commands, uint32_t count) {
  RestOrderBatch<CoinbaseExchangeVenue>::send(*this, commands, count);
}

void CoinbaseExchangeVenue::request_reconcile() { ask_order_reconcile(); }

// ---- one command ----

void CoinbaseExchangeVenue::send_command(const OrderCommandView& cmd, uint64_t stamp) noexcept {
  const bool cancel = cmd.kind == kCoCancel;
  if (!cancel) ++orders_.commands;
  const int64_t now = monotonic_ns();
  if (config_.dry_run) {
    refuse_command(cmd, RejectReason::VenueKilled, "dry-run: orders disabled");
    return;
  }
  // Signing needs the keys: without them every request would be refused as unauthorised.
  const bool channel = rest_sender_ || (rest_ != nullptr && may_trade());
  if (auth_refused() || rest_fatal()) {
    if (!cancel) {
      refuse_command(cmd, RejectReason::VenueKilled, "venue fatal");
      return;
    }
    // The orders still working must stay cancellable.
    if (!channel) {
      refuse_command(cmd, RejectReason::VenueReject, "no order channel");
      return;
    }
    send_cancel(cmd, stamp, now, co_tsc());
    return;
  }
  if (cmd.kind == kCoReplace) {
    refuse_command(cmd, RejectReason::VenueReject, "replace: not supported (cancel and new)");
    return;
  }
  if (!channel) {
    refuse_command(cmd, RejectReason::VenueReject, "no order channel");
    return;
  }
  const uint64_t start = co_tsc();
  if (cancel) {
    send_cancel(cmd, stamp, now, start);
    return;
  }
  if (rate_.admit(1, now, true, 1.0).status != 0) {
    ++orders_.rate_refused;
    refuse_command(cmd, RejectReason::VenueRateLimit, "local rate limit");
    return;
  }
  send_new_order(cmd, stamp, now, start);
}

void CoinbaseExchangeVenue::send_new_order(const OrderCommandView& cmd, uint64_t stamp, int64_t now,
                                           uint64_t start) noexcept {
  ExNewOrder order;
  order.instrument = cmd.instrument;
  order.client_order_id = cmd.client_order_id;
  order.side = cmd.side;
  order.order_type = cmd.order_type;
  order.time_in_force = cmd.time_in_force;
  order.price = cmd.price;
  order.quantity = cmd.qty;
  // One pass over the kept text where it covers the order, else the general way (the same
  // bytes), straight into the prehash's buffer.
  static_assert(kOrderBodyBytes <= ExchangeRestText::kBodyRoom);
  const std::span<char, kOrderBodyBytes> body(rest_text_.body(), kOrderBodyBytes);
  std::size_t length = 0;
  if (order_encoder_ != nullptr) {
    length = body_writer_.write(*order_encoder_, order, body);
    if (length == 0) length = write_order_body(*order_encoder_, order, body);
  }
  if (length == 0) {
    refuse_command(cmd, RejectReason::VenueReject, "order could not be encoded");
    return;
  }
  const uint64_t k = cmd.client_order_id;
  if (put_order_shadow(shadows_, cmd, marks_.last_sequence, table_latch_, name()) == nullptr) {
    refuse_command(cmd, RejectReason::OrderTableFull, "order table full");
    return;
  }
  const uint64_t signed_at = co_tsc();
  const bool queued = queue_request([&] { return post_new_order(k, length); });
  if (!queued) {
    ++orders_.queue_refused;
    (void)erase_shadow(k);
    refuse_command(cmd, RejectReason::TransportFull, "rest queue full");
    return;
  }
  latency_.note(stamp, start, signed_at, co_tsc());
  rate_.record(1, now, true);
  // Not lost with the user link: only the reply answers it.
  marks_.note_rest(k);
  ++orders_.orders_posted;
}

void CoinbaseExchangeVenue::send_cancel(const OrderCommandView& cmd, uint64_t stamp, int64_t now,
                                        uint64_t start) noexcept {
  char target[kCancelTargetBytes];
  const std::size_t length =
      order_encoder_ != nullptr
          ? write_cancel_target(*order_encoder_, cmd.instrument, cmd.client_order_id, target)
          : 0;
  if (length == 0) {
    refuse_command(cmd, RejectReason::UnknownOrder, "cancel could not be encoded");
    return;
  }
  const uint64_t k = cmd.client_order_id;
  const uint64_t signed_at = co_tsc();
  const bool queued = queue_request([&] {
    return post_order_request(
        "DELETE", std::string_view(target, length), {},
        guard_rest_reply(alive_, generation_, nullptr,
                         [this, k](const net::HttpResponse& r) { on_cancel_reply(k, r); }));
  });
  if (!queued) {
    ++orders_.queue_refused;
    refuse_command(cmd, RejectReason::TransportFull, "rest queue full");
    return;
  }
  latency_.note(stamp, start, signed_at, co_tsc());
  rate_.record(1, now, false);
  ++orders_.cancels_posted;
}

bool CoinbaseExchangeVenue::post_new_order(uint64_t client_order_id, std::size_t length) {
  const uint64_t k = client_order_id;
  if (rest_sender_) {
    // The test road takes the request as written: signed in place, nothing copied.
    if (!rest_text_.sign(signer_, venue_time_ms().first, "POST", kCoOrdersTarget, length,
                         rest_headers_)) {
      return false;
    }
    return rest_sender_("POST", kCoOrdersTarget, rest_headers_, rest_text_.body(length),
                        guard_rest_reply(alive_, generation_, nullptr,
                                         [this, k](const net::HttpResponse& r) {
                                           on_order_reply(k, r, true);
                                         }));
  }
  // Only a request handed to the connection may leave the order working on a failure.
  return post_order_request("POST", kCoOrdersTarget, rest_text_.body(length),
                            guard_rest_reply(alive_, generation_, nullptr,
                                             [this, k](const net::HttpResponse& r) {
                                               on_order_reply(k, r, r.written);
                                             }));
}

bool CoinbaseExchangeVenue::post_order_request(std::string_view method, std::string_view target,
                                               std::string_view body, RestReply reply) {
  if (rest_sender_) {
    const std::string headers = sign_rest(signer_, venue_time_ms().first, method, target, body);
    return rest_sender_(method, target, headers, body, std::move(reply));
  }
  if (rest_ == nullptr) return false;
  // Signed as it is written, so the timestamp is that of the wire (the venue refuses one
  // too far from its clock). The signature covers the request as sent, base path included.
  return rest_->request(
      method, target,
      RestChannel::HeaderWriter([this](std::string& lines, const net::OutgoingHttpRequest& q) {
        sign_rest(signer_, venue_time_ms().first, q.method, q.target, q.body, rest_prehash_,
                  lines);
        return true;
      }),
      body, std::move(reply));
}

// ---- refusals ----

void CoinbaseExchangeVenue::refuse_command(const OrderCommandView& cmd, RejectReason code,
                                           std::string_view text) noexcept {
  const bool published = emit_command_refusal(event_writer_, venue_id_, marks_, cmd,
                                              cmd.kind == kCoCancel, code, text);
  note_order_event(published);
}

bool CoinbaseExchangeVenue::erase_shadow(uint64_t client_order_id) noexcept {
  return shadows_.erase(client_order_id);
}

void CoinbaseExchangeVenue::ask_order_reconcile() noexcept {
  try {
    reconcile_.request(kReconcileOrdinary);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: reconcile not asked: {}", config_.name, e.what());
  }
}

}  // namespace quovix::venues::coinbase
