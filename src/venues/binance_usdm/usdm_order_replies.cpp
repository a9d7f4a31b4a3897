// The receiving half of the order path: WebSocket API frames of the order connection and
// REST order replies in the same form become ack, reject, canceled and cancel-rejected
// events while the order table follows the venue; the session logon with its retry and
// the venue's revocation. Venue thread only; the frame path allocates nothing.

#include <exception>
#include <memory>

#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance_common/ws_api_request.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/orders/client_order_id.hpp"
#include "usdm_reply_state.hpp"
#include "venues/binance_common/order_reply_text.hpp"
#include "venues/binance_usdm/reject_class.hpp"

namespace quovix::venues::binance_usdm {
namespace {

// The largest uint32_t: reply_instrument returns it when neither a shadow nor the symbol names an
// instrument, so events can carry it.
constexpr uint32_t kUsdmNoInstrument = 4294967295u;
// Nanoseconds, so two seconds between a failed logon and the next attempt.
constexpr int64_t kUsdmLogonRetryNs = 2'000'000'000;
constexpr uint8_t kUsdmPostOnly = 2;
// This and the next two are compared with, or stand in for, the class reject_class_of returns, and
// on_error_reply takes them as its first argument.
constexpr uint8_t kUsdmReplyRateLimited = 2;
constexpr uint8_t kUsdmReplyIpBan = 6;
constexpr uint8_t kUsdmReplyFatal = 7;

// executedQty as 1e-8, 0 when absent or unreadable.
int64_t usdm_executed(std::string_view text) noexcept {
  const ParsedValue v = parse_fixed8(text);
  return v.ok ? v.value : 0;
}

// The part of a cumulative fill not yet reported, in 1e-8 units: executed 500000000 after
// 200000000 gives 300000000. When the earlier figure is equal or larger the result is 0, never
// negative.
int64_t usdm_share(int64_t executed, int64_t earlier) noexcept {
  return executed > earlier ? executed - earlier : 0;
}

}  // namespace

// Defined here because deleting needs the complete OrderReplies type, which the internal header
// supplies.
void BinanceUsdmVenue::OrderRepliesDelete::operator()(OrderReplies* p) const noexcept { delete p; }

// Returns null when memory or the reader cannot be had. The member is set only once the state is
// complete, so a failed attempt leaves nothing behind and the next call tries again.
BinanceUsdmVenue::OrderReplies* BinanceUsdmVenue::order_replies() noexcept {
  if (order_replies_) return order_replies_.get();
  // Made once, on the first frame or REST reply.
  try {
    auto state = std::unique_ptr<OrderReplies, OrderRepliesDelete>(new OrderReplies);
    state->reader = binance::make_ws_api_reader();
    if (!state->reader) return nullptr;
    // May throw like the allocation above; the local unique_ptr then frees the half-made state.
    state->rest_text.reserve(4096);
    order_replies_ = std::move(state);
  } catch (const std::exception&) {
    return nullptr;
  }
  return order_replies_.get();
}

// ---- the session logon ----

bool BinanceUsdmVenue::send_logon() noexcept {
  if (symbols_ == nullptr) return false;
  const binance::WsApiContext ctx{signer_, *symbols_,
                                  static_cast<int32_t>(config_.recv_window_ms), false};
  // The id "logon" is what on_ws_api_reply matches to recognise the answer. A length of 0 means no
  // request was built, and nothing is sent.
  const std::size_t len = binance::build_ws_api_logon(ctx, "logon", order_venue_ms(),
                                                      order_request_, sizeof order_request_);
  if (len == 0) return false;
  if (order_session_ != nullptr && order_session_->send_text(order_request_, len)) return true;
  // Counts only frames that were built but had no session or were not taken by it; the earlier
  // returns leave it alone.
  ++order_counters_.unsent_frames;
  return false;
}

void BinanceUsdmVenue::order_on_open() noexcept {
  (void)order_replies();
  // An HMAC key signs every request itself: the session is live at the upgrade.
  if (config_.key_type != kKeyEd25519 || !signer_.holds_key()) return;
  if (!send_logon()) QUOVIX_LOG_ERROR("{}: could not send session.logon", config_.name);
}

void BinanceUsdmVenue::retry_logon() noexcept {
  // The timer is not cancelled when things change, so the conditions are checked again as it
  // fires: a lost connection, a fatal stop or a logon that succeeded meanwhile turns the retry
  // into nothing.
  if (!connected_ || venue_fatal_ || ws_logged_on_ || !config_.order_api) return;
  order_on_open();
}

void BinanceUsdmVenue::logon_failed(const binance::WsApiReply& reply) noexcept {
  QUOVIX_LOG_ERROR("{}: session.logon failed: {} {}", config_.name, reply.error_code,
                   reply.error_msg);
  // Class 0 means the code was not recognised; it is passed on below as fatal.
  const uint8_t cls = reject_class_of(classify_reject(reply.error_code, reply.error_msg));
  // A refusal nobody knows is not worth hammering the venue with.
  on_error_reply(cls == 0 ? kUsdmReplyFatal : cls, reply.error_code, reply.error_msg,
                 reply.retry_after);
  // Only recognised classes other than an IP ban or a fatal one get a retry. A rate limit, for
  // example, logs on again after the delay.
  if (cls == 0 || cls == kUsdmReplyIpBan || cls == kUsdmReplyFatal || reactor_ == nullptr) return;
  // Arming the timer may throw, and this function is noexcept: an escaping exception would end the
  // process.
  try {
    (void)reactor_->schedule_after(kUsdmLogonRetryNs, [this, alive = std::weak_ptr<int>(alive_)] {
      // The timer can outlive the venue. The weak pointer is tested before anything is reached
      // through this.
      if (alive.expired()) return;
      retry_logon();
    });
    // Reached only when the timer was armed, so a failed arming is not counted.
    ++order_counters_.logon_retries;
  } catch (const std::exception&) {
    QUOVIX_LOG_WARN("{}: session.logon retry not armed", config_.name);
  }
}

// ---- frames ----

void BinanceUsdmVenue::order_on_text(std::string_view frame, int64_t) noexcept {
  OrderReplies* state = order_replies();
  if (state == nullptr) return;
  binance::WsApiReply reply;
  const uint8_t result =
      binance::parse_ws_api_reply(*state->reader, frame.data(), frame.size(), reply);
  // Only unparseable frames count as malformed; other results that are not Ok are dropped silently
  // below.
  if (result == binance::kWsApiReplyUnparseable) {
    ++order_counters_.malformed;
    ++status_.malformed;
    QUOVIX_LOG_WARN("{}: malformed WS API frame", config_.name);
    return;
  }
  if (result != binance::kWsApiReplyOk) return;
  // A failure status without a readable error object is still a failure.
  if (reply.status < 200 || reply.status > 299) reply.is_error = true;
  const int64_t now = net::Reactor::monotonic_ns();
  // The reported usage is applied before the reply is dispatched, so errors update the rate
  // figures too and the handlers see current ones.
  rate_.apply_reported_usage(reply.weight_count, reply.orders_count, now);
  publish_rate_status(rate_.snapshot(now, orders_sent()));
  on_ws_api_reply(reply);
}

void BinanceUsdmVenue::on_ws_api_reply(const binance::WsApiReply& reply) noexcept {
  // Routes by the request id: an id that decodes to a letter and a client order id goes to
  // on_order_reply, then the logon's fixed id is tried, then the revocation, which has no id.
  const DecodedRequestId order = decode_client_order_id(reply.id);
  if (order.ok) {
    on_order_reply(order.letter, order.client_order_id, reply);
    return;
  }
  if (reply.id == "logon") {
    if (reply.is_error) {
      logon_failed(reply);
      return;
    }
    order_logged_on_ = true;
    ws_logged_on_ = true;
    if (order_session_ != nullptr) order_session_->mark_live();
    QUOVIX_LOG_INFO("{}: WS API session logged on", config_.name);
    return;
  }
  // A success under an id that is neither an order's nor the logon's needs no action.
  if (!reply.is_error) return;
  if (reply.id.empty() && reply.status == 401) {
    QUOVIX_LOG_ERROR("{}: WS API session revoked: {} {}", config_.name, reply.error_code,
                     reply.error_msg);
    // Both flags fall before the error is reported, so whatever runs from on_error_reply already
    // finds the session logged off.
    order_logged_on_ = false;
    ws_logged_on_ = false;
    const uint8_t cls = reject_class_of(classify_reject(reply.error_code, reply.error_msg));
    on_error_reply(cls == 0 ? kUsdmReplyFatal : cls, reply.error_code, reply.error_msg,
                   reply.retry_after);
    return;
  }
  QUOVIX_LOG_WARN("{}: WS API error for id '{}': {} {}", config_.name, reply.id,
                  reply.error_code, reply.error_msg);
}

// ---- events ----

uint32_t BinanceUsdmVenue::reply_instrument(uint64_t client_order_id,
                                            std::string_view symbol) const noexcept {
  // The shadow comes first because it holds the instrument the order was sent for; the symbol
  // serves only when no shadow is left. An unknown symbol gives a negative index.
  if (const OrderShadow* s = orders_.find(client_order_id)) return s->instrument;
  if (symbols_ != nullptr && !symbol.empty()) {
    const int32_t found = symbols_->find(instrument_venue_, symbol);
    if (found >= 0) return static_cast<uint32_t>(found);
  }
  return kUsdmNoInstrument;
}

void BinanceUsdmVenue::post_ack(uint32_t instrument, uint64_t client_order_id,
                                int64_t venue_order_id, int64_t venue_ms) noexcept {
  // Counted even when no event writer is attached, so the status counter can run ahead of the
  // events written.
  ++status_.order_events;
  if (event_writer_ == nullptr) return;
  // Room enough for the longest int64_t, 20 characters with its sign.
  char text[24];
  (void)emit_order_ack(*event_writer_, venue_id_, InstrumentId{instrument},
                       ClientOrderId{client_order_id},
                       binance::reply_order_id_text(venue_order_id, text), false,
                       binance::reply_ms_to_ns(venue_ms));
}

// qty is the fill in 1e-8 units that the engine has not been told of yet; callers work it out with
// usdm_share.
void BinanceUsdmVenue::post_canceled(uint32_t instrument, uint64_t client_order_id,
                                     int64_t venue_order_id, int64_t qty,
                                     int64_t venue_ms) noexcept {
  ++status_.order_events;
  if (event_writer_ == nullptr) return;
  char text[24];
  (void)emit_order_canceled(*event_writer_, venue_id_, InstrumentId{instrument},
                            ClientOrderId{client_order_id},
                            binance::reply_order_id_text(venue_order_id, text), qty,
                            binance::reply_ms_to_ns(venue_ms));
}

// ---- order replies ----

void BinanceUsdmVenue::on_order_reply(char letter, uint64_t client_order_id,
                                      const binance::WsApiReply& reply) noexcept {
  // A cancel answers no request of its own: its mark belongs to the order it cancels.
  if (letter != 'c') marks_.answer(client_order_id);
  // Looked up before any branch below drops or erases the shadow, since it is the first source for
  // the instrument.
  const uint32_t instrument = reply_instrument(client_order_id, reply.symbol);
  // The two throttling statuses are reported by status alone, whatever the letter and before the
  // error code is classified.
  if (reply.status == 429) {
    on_error_reply(kUsdmReplyRateLimited, reply.error_code, reply.error_msg, reply.retry_after);
  } else if (reply.status == 418) {
    on_error_reply(kUsdmReplyIpBan, reply.error_code, reply.error_msg, reply.retry_after);
  }
  // The status range is tested again because REST replies come here from wrap_rest_reply, which
  // sets is_error only above 399 and does not pass through order_on_text.
  const bool failed = reply.is_error || reply.status < 200 || reply.status > 299;
  const uint32_t verdict = failed ? classify_reject(reply.error_code, reply.error_msg) : 0;
  const int64_t executed = usdm_executed(reply.executed_qty);
  // An answer that leaves the request's fate open (5xx, 408, an execution-status-unknown
  // code): no event, every shadow stays, a round tells.
  char why_text[24];
  std::string_view why =
      failed ? binance::reply_unknown_why(reply, reply.error_code, verdict, why_text)
             : std::string_view{};
  // A timeout status leaves the outcome open even when the helper offers no reason, so one is
  // supplied; an empty why means the outcome is known.
  if (failed && why.empty() && reply.status == 408) why = "HTTP 408";
  // The venue's server in trouble: back off while the round asks.
  if (!why.empty() && reject_class_of(verdict) == binance::kRejectClassUnknown) {
    on_error_reply(binance::kRejectClassUnknown, reply.error_code, reply.error_msg,
                   reply.retry_after);
  }

  // The n and c cases finish inside the switch; r leaves it for the modify code below.
  switch (letter) {
    case 'n': {
      if (failed) {
        // The venue could not say what became of the order: it may work, a round tells.
        if (!why.empty()) {
          order_outcome_unknown(client_order_id, why);
          return;
        }
        post_reject(instrument, client_order_id, reject_reason_of(verdict), reply.error_code,
                    reply.error_msg);
        orders_.drop(client_order_id);
        status_.shadows = static_cast<int64_t>(orders_.size());
        on_error_reply(reject_class_of(verdict), reply.error_code, reply.error_msg,
                       reply.retry_after);
        return;
      }
      // Ties the venue's order id to the client id even when the ack is not emitted from the
      // response. Ids of 0 or less are not stored.
      if (reply.order_id > 0) order_ids_.put(static_cast<uint64_t>(reply.order_id), client_order_id);
      if (config_.emit_ack_from_response) {
        post_ack(instrument, client_order_id, reply.order_id, reply.transact_time);
      }
      return;
    }
    case 'c': {
      if (failed && !why.empty()) {
        cancel_outcome_unknown(client_order_id, why);
        return;
      }
      if (failed) {
        // The order is still live: its shadow stays.
        post_cancel_reject(instrument, client_order_id, reject_reason_of(verdict),
                           reply.error_code, reply.error_msg, true);
        on_error_reply(reject_class_of(verdict), reply.error_code, reply.error_msg,
                       reply.retry_after);
        return;
      }
      // The id is that of the order being cancelled. Read the shadow before the drop below;
      // without one the whole executed quantity is reported, with one filled to 100000000 out of
      // 300000000 only 200000000 is.
      const OrderShadow* s = orders_.find(client_order_id);
      const int64_t qty = usdm_share(executed, s != nullptr ? s->reported_filled : 0);
      post_canceled(instrument, client_order_id, reply.order_id, qty, reply.transact_time);
      orders_.drop(client_order_id);
      status_.shadows = static_cast<int64_t>(orders_.size());
      return;
    }
    case 'r':
      break;
    default:
      return;  // "a": nothing beyond the common part
  }

  // A modify answers under the new id; the send path copied the original's shadow to it.
  const OrderShadow* s = orders_.find(client_order_id);
  // Copied, because the erase and upsert calls below change the table s points into; afterwards s
  // is only tested for null.
  const OrderShadow now = s != nullptr ? *s : OrderShadow{};
  const uint64_t original = s != nullptr ? now.orig_client_id : 0;
  if (failed && !why.empty()) {
    order_outcome_unknown(client_order_id, why);
    return;
  }
  if (failed) {
    // Only the new id is rejected and erased. The original's shadow stays, as a refused modify
    // leaves that order in place.
    post_reject(instrument, client_order_id, reject_reason_of(verdict), reply.error_code,
                reply.error_msg);
    (void)orders_.erase(client_order_id);
    status_.shadows = static_cast<int64_t>(orders_.size());
    on_error_reply(reject_class_of(verdict), reply.error_code, reply.error_msg,
                   reply.retry_after);
    return;
  }
  // The request succeeded by status, yet the order is gone, so two ids must be closed: the
  // original gets a canceled event and the new id a reject.
  if (reply.order_status == "CANCELED" || reply.order_status == "EXPIRED") {
    // The venue cancelled the order instead of modifying it (a post-only price that
    // would have crossed, most often).
    const uint8_t reason = s != nullptr && ((now.attrs >> 8) & 0xff) == kUsdmPostOnly
                               ? static_cast<uint8_t>(RejectReason::PostOnlyWouldCross)
                               : static_cast<uint8_t>(RejectReason::VenueReject);
    if (original != 0) {
      // The fill is measured against the original's own shadow, and before that shadow is dropped.
      const OrderShadow* o = orders_.find(original);
      const int64_t qty = usdm_share(executed, o != nullptr ? o->reported_filled : 0);
      post_canceled(reply_instrument(original, reply.symbol), original, reply.order_id, qty,
                    reply.transact_time);
      orders_.drop(original);
    }
    post_reject(instrument, client_order_id, reason, 0, "modify cancelled the order");
    (void)orders_.erase(client_order_id);
    status_.shadows = static_cast<int64_t>(orders_.size());
    return;
  }
  if (s != nullptr) {
    OrderShadow next = now;
    next.orig_client_id = 0;
    // Both figures start from what had executed at the modify, so a later cancel reports only the
    // rest: 200000000 here and 500000000 at the cancel give 300000000.
    next.qty_base = executed;
    next.reported_filled = executed;
    (void)orders_.upsert(client_order_id, next);
    if (next.venue_client_id != 0 && next.venue_client_id != client_order_id) {
      (void)orders_.index(next.venue_client_id, client_order_id);
    }
  }
  // The original goes only after the new shadow is stored. If both ids were equal, erasing would
  // remove the shadow just written.
  if (original != 0 && original != client_order_id) (void)orders_.erase(original);
  status_.shadows = static_cast<int64_t>(orders_.size());
  // From here the venue's order id leads to the new client id; set before the ack goes out.
  if (reply.order_id > 0) order_ids_.put(static_cast<uint64_t>(reply.order_id), client_order_id);
  post_ack(instrument, client_order_id, reply.order_id, reply.transact_time);
}

}  // namespace quovix::venues::binance_usdm
