// Order entry: the order ring (or the engine's batch) taken in batches of 64, each command
// checked locally and sent as a signed REST request (POST orders for a new order, a
// one-order batch_cancel for a cancel), every order mirrored in the shadow table first. A
// cancel of an order whose venue id is not known yet waits for it. Every local refusal is
// one engine event. Venue thread only; once the kept texts have grown, a new order's and
// a cancel's request allocate nothing on either road.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "order_shadow_put.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/json_writer.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "quovix/venues/rest/rest_order_batch.hpp"
#include "quovix/venues/rest/rest_reply_guard.hpp"
#include "venues/coinbase/advanced_rest.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr uint8_t kAoCancel = 1;
constexpr uint8_t kAoReplace = 2;
constexpr uint8_t kAoMarket = 1;
// The largest order body: client id, a 20-byte product, two 21-digit decimals, the longest
// configuration name and post_only come to well under this.
constexpr std::size_t kAoBodyBytes = AdvOrderBodyWriter::kBodyBound;
constexpr std::string_view kAoOrdersTarget = "/api/v3/brokerage/orders";
constexpr std::string_view kAoCancelTarget = "/api/v3/brokerage/orders/batch_cancel";

uint64_t ao_tsc() noexcept { return order_stamp_tsc(); }

}  // namespace

// ---- batches ----

void CoinbaseAdvancedVenue::drain_commands() {
  RestOrderBatch<CoinbaseAdvancedVenue>::drain(*this);
}

void CoinbaseAdvancedVenue::send_commands(const OrderCommand* const* commands, uint32_t count) {
  RestOrderBatch<CoinbaseAdvancedVenue>::send(*this, commands, count);
}

// ---- one command ----

void CoinbaseAdvancedVenue::send_command(const OrderCommandView& cmd, uint64_t stamp) noexcept {
  const bool cancel = cmd.kind == kAoCancel;
  if (!cancel) ++orders_.orders_seen;
  const int64_t now = monotonic_ns();
  if (config_.dry_run) {
    reject_command(cmd, RejectReason::VenueKilled, "dry-run: orders disabled");
    return;
  }
  if (order_entry_disabled_ != 0 && !cancel) {
    reject_command(cmd, RejectReason::VenueKilled, "venue fatal");
    return;
  }
  if (cmd.kind == kAoReplace) {
    reject_command(cmd, RejectReason::VenueReject, "replace: not supported (cancel and new)");
    return;
  }
  // The venue sizes a market buy in the quote currency ("To buy a product, provide a
  // quote_size; to sell, provide a base_size"); the command's size is in the base one.
  if (!cancel && cmd.order_type == kAoMarket && cmd.side == 0) {
    reject_command(cmd, RejectReason::VenueReject, "market buy: sized in quote only");
    return;
  }
  // A hard stop ends the venue's REST as a missing channel does.
  const bool channel =
      rest_sender_ || (rest_ != nullptr && rest_hard_stop_ == 0 && signer_.usable());
  if (!channel) {
    reject_command(cmd, RejectReason::VenueReject, "no order channel");
    return;
  }
  if (cancel) {
    send_cancel_command(cmd);
    return;
  }
  send_new_order(cmd, stamp, now);
}

void CoinbaseAdvancedVenue::send_new_order(const OrderCommandView& cmd, uint64_t stamp,
                                           int64_t now) noexcept {
  if (rate_.admit(1, now, true, 1.0).status != 0) {
    reject_command(cmd, RejectReason::VenueRateLimit, "local rate limit");
    return;
  }
  const uint64_t t0 = ao_tsc();
  const std::string_view product = symbols_ != nullptr && cmd.instrument < kAdvInstruments
                                       ? symbols_->upper(cmd.instrument)
                                       : std::string_view{};
  // One pass over the kept text where it covers the order, else the general way (the same
  // bytes).
  char text[kAoBodyBytes];
  std::size_t length = 0;
  if (!product.empty()) {
    length = body_writer_.write(cmd, product, text, sizeof text);
    if (length == 0) length = write_adv_order_body(cmd, product, text, sizeof text);
  }
  if (length == 0) {
    reject_command(cmd, RejectReason::VenueReject, "order could not be encoded");
    return;
  }
  const uint64_t k = cmd.client_order_id;
  if (put_order_shadow(shadows_, cmd, marks_.last_sequence, table_latch_, name()) == nullptr) {
    reject_command(cmd, RejectReason::OrderTableFull, "order table full");
    return;
  }
  const uint64_t t1 = ao_tsc();
  const bool queued =
      queue_request([&] { return post_new_order(k, std::string_view(text, length)); });
  if (!queued) {
    ++orders_.order_queue_full;
    (void)shadows_.erase(k);
    reject_command(cmd, RejectReason::TransportFull, "rest queue full");
    return;
  }
  latency_.note(stamp, t0, t1, ao_tsc());
  rate_.record(1, now, true);
  // Not lost with the user link: only the reply answers it.
  marks_.note_rest(k);
  ++orders_.orders_posted;
}

void CoinbaseAdvancedVenue::send_cancel_command(const OrderCommandView& cmd) noexcept {
  AdvShadow* s = shadows_.find(cmd.client_order_id);
  if (s == nullptr) {
    reject_command(cmd, RejectReason::UnknownOrder, "cancel: order unknown");
    return;
  }
  if (s->ended != 0) {
    reject_command(cmd, RejectReason::VenueUnknownOrder, "cancel: order ended");
    return;
  }
  if (s->order_id_len != 0) {
    send_cancel(cmd.client_order_id, *s);
    return;
  }
  // Not named by the venue yet: the cancel goes once the reply or the user channel does.
  s->cancel_pending = 1;
}

void CoinbaseAdvancedVenue::send_cancel(uint64_t client_order_id, AdvShadow& shadow) noexcept {
  const uint32_t instrument = shadow.instrument;
  // The one-id batch in one pass on the stack (batch_cancel_body's bytes).
  static_assert(kAdvShadowIdMax <= kAdvCancelIdMax);
  char body[kAdvCancelBodyBytes];
  const std::size_t length = write_cancel_body(shadow.order_id_view(), body, sizeof body);
  const auto post = [&] {
    auto on_reply = guard_rest_reply(alive_, generation_, nullptr,
                                     [this, client_order_id](const net::HttpResponse& r) {
                                       on_cancel_reply(client_order_id, r);
                                     });
    static_assert(RestReply::fits_inline<decltype(on_reply)>);
    return post_order_request(kAoCancelTarget, std::string_view(body, length), std::move(on_reply));
  };
  const bool queued = length != 0 && queue_request(post);
  if (queued) {
    ++orders_.cancels_posted;
    return;
  }
  const bool published = event_writer_ != nullptr &&
                         emit_cancel_reject(*event_writer_, venue_id_, InstrumentId{instrument},
                                            ClientOrderId{client_order_id},
                                            RejectReason::TransportFull, 0, "rest queue full");
  note_order_event(published, client_order_id);
}

bool CoinbaseAdvancedVenue::post_new_order(uint64_t client_order_id, std::string_view body) {
  const uint64_t k = client_order_id;
  if (rest_sender_) {
    // The test road takes the request as written: nothing copied, no flag to share.
    adv_rest_headers(signer_, "POST", rest_host_, kAoOrdersTarget, venue_now_s(), true,
                     rest_headers_);
    return rest_sender_("POST", kAoOrdersTarget, rest_headers_, body,
                        guard_rest_reply(alive_, generation_, nullptr,
                                         [this, k](const net::HttpResponse& r) {
                                           on_order_reply(k, r, true);
                                         }));
  }
  // Only a request handed to the connection may leave the order working on a failure.
  auto on_reply = guard_rest_reply(alive_, generation_, nullptr,
                                   [this, k](const net::HttpResponse& r) {
                                     on_order_reply(k, r, r.written);
                                   });
  static_assert(RestReply::fits_inline<decltype(on_reply)>);
  return post_order_request(kAoOrdersTarget, body, std::move(on_reply));
}

bool CoinbaseAdvancedVenue::post_order_request(std::string_view target, std::string_view body,
                                               RestReply reply) {
  if (rest_sender_) {
    adv_rest_headers(signer_, "POST", rest_host_, target, venue_now_s(), true, rest_headers_);
    return rest_sender_("POST", target, rest_headers_, body, std::move(reply));
  }
  if (rest_ == nullptr) return false;
  // Signed as it is written, so the token's time is that of the wire. The token names
  // the path without the channel's base path.
  return rest_->request(
      "POST", target,
      RestChannel::HeaderWriter([this, target](std::string& lines, const net::OutgoingHttpRequest&) {
        adv_rest_headers(signer_, "POST", rest_host_, target, venue_now_s(), true, lines);
        return true;
      }),
      body, std::move(reply));
}

// ---- refusals ----

void CoinbaseAdvancedVenue::reject_command(const OrderCommandView& cmd, RejectReason code,
                                           std::string_view text) noexcept {
  const bool published = emit_command_refusal(event_writer_, venue_id_, marks_, cmd,
                                              cmd.kind == kAoCancel, code, text);
  note_order_event(published, cmd.client_order_id);
}

void CoinbaseAdvancedVenue::note_order_event(bool published, uint64_t client_order_id) noexcept {
  if (published) {
    ++orders_.order_events;
    return;
  }
  // The engine would wait for an answer that never comes: a snapshot tells it instead.
  ++orders_.events_refused;
  QUOVIX_LOG_ERROR("{}: event of order {} not published; asking a reconcile", config_.name,
                   format_client_order_id(ClientOrderId{client_order_id}).view());
  ask_order_reconcile();
}

void CoinbaseAdvancedVenue::ask_order_reconcile() noexcept {
  try {
    reconcile_.request(kReconcileOrdinary);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: reconcile not asked: {}", config_.name, e.what());
  }
}

void CoinbaseAdvancedVenue::order_outcome_unknown(uint64_t client_order_id,
                                                  std::string_view why) noexcept {
  ++orders_.unknown_outcomes;
  QUOVIX_LOG_WARN("{}: order {} outcome unknown ({}); asking the venue to reconcile", config_.name,
                  format_client_order_id(ClientOrderId{client_order_id}).view(), why);
  ask_order_reconcile();
}

// ---- the venue's name for an order ----

void CoinbaseAdvancedVenue::note_venue_order_id(uint64_t client_order_id,
                                                std::string_view order_id) noexcept {
  if (order_id.empty()) return;
  remember_order_id(order_id, client_order_id);
  AdvShadow* s = shadows_.find(client_order_id);
  if (s == nullptr) return;
  // The first name the venue gave is kept.
  if (s->order_id_len == 0) s->set_order_id(order_id);
  if (s->cancel_pending != 0) {
    s->cancel_pending = 0;
    send_cancel(client_order_id, *s);
  }
}

}  // namespace quovix::venues::coinbase
