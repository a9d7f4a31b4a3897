// The receiving half of the order path: WebSocket API replies of the order and user
// connections, REST order replies rewritten into the same form, and the session logons.
// Replies become acknowledgement, canceled, cancel-rejected and reject events; errors go to
// the error policy. Venue thread only; the frame path allocates nothing and throws nothing.

#include <charconv>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "quovix/core/clock.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/binance_common/ws_api_request.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/session_wire.hpp"
#include "quovix/venues/orders/client_order_id.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "recon_state.hpp"
#include "reply_state.hpp"
#include "venues/binance/reject_class.hpp"
#include "venues/binance_common/link_state_report.hpp"
#include "venues/binance_common/order_reply_text.hpp"

namespace quovix::venues::binance {
namespace {

constexpr uint32_t kReplyNoInstrument = 4294967295u;
constexpr int64_t kReplyLogonRetryNs = 2'000'000'000;
constexpr uint8_t kReplyVenueReject = 64;

// The first five, then every hundredth.
bool reply_worth_logging(uint64_t count) noexcept { return count <= 5 || count % 100 == 0; }

// A venue-side client order id of this system ("qv" and 12 hex digits), else 0.
uint64_t reply_own_id(std::string_view text) noexcept {
  const ParsedClientOrderId p = parse_client_order_id(text);
  return p.ok ? p.id.get() : 0;
}

// A reconcile request id "<prefix><round>"; 0 when the rest is not a round number.
uint64_t reply_round_of(std::string_view id, std::string_view prefix) noexcept {
  const std::string_view digits = id.substr(prefix.size());
  const char* end = digits.data() + digits.size();
  uint64_t round = 0;
  const auto [at, ec] = std::from_chars(digits.data(), end, round);
  return ec == std::errc() && at == end ? round : 0;
}

}  // namespace

void BinanceVenue::ReplyStateDelete::operator()(ReplyState* p) const noexcept { delete p; }

BinanceVenue::ReplyState* BinanceVenue::reply_state() noexcept {
  if (reply_state_) return reply_state_.get();
  // Made once, on the first session open or frame: the readers' buffers are the only
  // allocations of the reply path.
  try {
    auto state = std::unique_ptr<ReplyState, ReplyStateDelete>(new ReplyState);
    state->reader = make_ws_api_reader();
    if (!state->reader) return nullptr;
    state->rest_text.reserve(4096);
    reply_state_ = std::move(state);
  } catch (const std::exception&) {
    return nullptr;
  }
  return reply_state_.get();
}

// ---- sessions ----------------------------------------------------------------------------

bool BinanceVenue::send_logon(uint8_t role) noexcept {
  if (symbols_ == nullptr) return false;
  const WsApiContext ctx{signer_, *symbols_, config_.recv_window_ms, false};
  const std::size_t len = build_ws_api_logon(ctx, role == kRoleOrder ? "logon-o" : "logon-u",
                                             venue_time(), request_text_, sizeof request_text_);
  if (len == 0) return false;
  return role == kRoleOrder ? send_on_order_channel(request_text_, len) : send_user_request(len);
}

bool BinanceVenue::send_user_request(std::size_t len) noexcept {
  if (len == 0) return false;
  if (user_wire_ != nullptr && user_wire_->send_text(request_text_, len)) return true;
  ++user_unsent_frames_;
  return false;
}

void BinanceVenue::order_on_open() noexcept {
  (void)reply_state();
  // An HMAC key signs every request itself: the session is live at the upgrade.
  if (config_.key_type != kKeyEd25519) return;
  if (!send_logon(kRoleOrder)) QUOVIX_LOG_ERROR("{}: could not send session.logon", config_.name);
}

void BinanceVenue::order_on_text(std::string_view frame, int64_t) noexcept {
  ReplyState* state = reply_state();
  if (state == nullptr) return;
  WsApiReply reply;
  const uint8_t result = parse_ws_api_reply(*state->reader, frame.data(), frame.size(), reply);
  if (result == kWsApiReplyOk) {
    on_ws_api_reply(reply, frame);
  } else if (result == kWsApiReplyUnparseable) {
    ++status_.malformed;
    if (reply_worth_logging(++malformed_replies_)) {
      QUOVIX_LOG_WARN("{}: malformed WS API frame ({} so far)", config_.name, malformed_replies_);
    }
  }
}

void BinanceVenue::retry_logon(uint8_t role) noexcept {
  if (!connected_ || venue_halted()) return;
  if (role == kRoleOrder && order_logged_on_) return;
  if (symbols_ == nullptr) return;
  const WsApiContext ctx{signer_, *symbols_, config_.recv_window_ms, false};
  const std::size_t len = build_ws_api_logon(ctx, role == kRoleOrder ? "logon-o" : "logon-u",
                                             venue_time(), request_text_, sizeof request_text_);
  if (len == 0) return;
  const bool sent = role == kRoleOrder ? send_on_order_channel(request_text_, len)
                                       : send_user_request(len);
  if (!sent) QUOVIX_LOG_WARN("{}: session.logon retry not sent", config_.name);
}

void BinanceVenue::on_logon_failed(uint8_t role, const WsApiReply& reply) noexcept {
  QUOVIX_LOG_ERROR("{}: session.logon failed: {} {}", config_.name, reply.error_code,
                   reply.error_msg);
  const uint8_t cls = reject_class_of(classify_reject(reply.error_code, reply.error_msg));
  // An error nobody knows is not worth hammering the venue with.
  if (cls == kRejectClassNone) {
    on_error_reply(kRejectClassFatal, reply.error_code, reply.error_msg, reply.retry_after);
    return;
  }
  on_error_reply(cls, reply.error_code, reply.error_msg, reply.retry_after);
  if (cls == kRejectClassIpBan || cls == kRejectClassFatal) return;
  net::Reactor* loop = reactor();
  if (loop == nullptr) return;
  try {
    const std::weak_ptr<int> alive = alive_;
    (void)loop->schedule_after(kReplyLogonRetryNs, [this, alive, role] {
      if (alive.expired()) return;
      retry_logon(role);
    });
    ++logon_retries_armed_;
  } catch (const std::exception&) {
    QUOVIX_LOG_WARN("{}: session.logon retry not sent", config_.name);
  }
}

// ---- reply dispatch ----------------------------------------------------------------------

void BinanceVenue::on_ws_api_reply(WsApiReply& reply, std::string_view frame) noexcept {
  // A failure status without a readable error object is still a failure.
  if (reply.status < 200 || reply.status > 299) reply.is_error = true;
  const int64_t now = mono_clock_ns();
  rate_.apply_reported_usage(reply.weight_count, reply.orders_count, now);
  publish_rate_status(rate_.snapshot(now, orders_sent()));

  const DecodedRequestId order = decode_client_order_id(reply.id);
  if (order.ok) {
    on_order_reply(order.letter, order.client_order_id, reply);
    return;
  }
  const std::string_view id = reply.id;
  if (id == "logon-o") {
    if (reply.is_error) {
      on_logon_failed(kRoleOrder, reply);
      return;
    }
    order_logged_on_ = true;
    ws_api_logged_on_ = true;
    if (order_session_wire_ != nullptr) order_session_wire_->mark_live();
    return;
  }
  if (id == "logon-u") {
    if (reply.is_error) {
      on_logon_failed(kRoleUser, reply);
      return;
    }
    std::size_t len = 0;
    if (symbols_ != nullptr) {
      const WsApiContext ctx{signer_, *symbols_, config_.recv_window_ms, true};
      len = build_user_stream_subscribe(ctx, "uds", venue_time(), false, request_text_,
                                        sizeof request_text_);
    }
    if (!send_user_request(len)) {
      QUOVIX_LOG_ERROR("{}: could not send userDataStream.subscribe", config_.name);
    }
    return;
  }
  if (id == "uds") {
    if (reply.is_error) {
      QUOVIX_LOG_ERROR("{}: userDataStream.subscribe failed: {} {}", config_.name,
                       reply.error_code, reply.error_msg);
      const uint8_t cls = reject_class_of(classify_reject(reply.error_code, reply.error_msg));
      on_error_reply(cls, reply.error_code, reply.error_msg, reply.retry_after);
      return;
    }
    user_subscribed_ = true;
    if (user_wire_ != nullptr) user_wire_->mark_live();
    QUOVIX_LOG_INFO("{}: user data stream subscribed (subscriptionId={})", config_.name,
                    reply.subscription_id);
    return;
  }
  const bool open_orders = id.starts_with(kReconOpenOrdersId);
  if (open_orders || id.starts_with(kReconBalancesId)) {
    // A late answer to a round already given up must not pass for the pending round's.
    const uint64_t named = reply_round_of(id, open_orders ? kReconOpenOrdersId : kReconBalancesId);
    const uint64_t pending = open_orders ? pending_oo_round_ : pending_bal_round_;
    if (named == 0 || named != pending) {
      QUOVIX_LOG_INFO("{}: dropped reply '{}' of a round no longer pending (pending: {})",
                      config_.name, id, pending);
      return;
    }
    const uint64_t round = open_orders ? take_pending_open_orders() : take_pending_balances();
    try {
      if (reply.is_error) {
        if (open_orders) {
          QUOVIX_LOG_WARN("{}: openOrders.status failed: {} {}", config_.name, reply.error_code,
                          reply.error_msg);
        } else {
          QUOVIX_LOG_WARN("{}: account.status failed: {} {}", config_.name, reply.error_code,
                          reply.error_msg);
        }
        if (round == 0) return;
        if (open_orders) {
          reconcile_.on_snapshot_reply(round, false);
        } else {
          reconcile_.on_balances_reply(round, false, 0);
        }
        return;
      }
      if (round == 0) return;
      if (open_orders) {
        on_open_orders(round, frame, false);
      } else {
        parse_account(round, frame);
      }
    } catch (const std::exception& e) {
      QUOVIX_LOG_ERROR("{}: reconcile reply '{}' failed: {}", config_.name, id, e.what());
    }
    return;
  }
  if (!reply.is_error) return;
  if (id.empty() && reply.status == 401) {
    QUOVIX_LOG_ERROR("{}: WS API session revoked: {} {}", config_.name, reply.error_code,
                     reply.error_msg);
    order_logged_on_ = false;
    ws_api_logged_on_ = false;
    uint8_t cls = reject_class_of(classify_reject(reply.error_code, reply.error_msg));
    if (cls == kRejectClassNone) cls = kRejectClassFatal;
    on_error_reply(cls, reply.error_code, reply.error_msg, reply.retry_after);
    return;
  }
  QUOVIX_LOG_WARN("{}: WS API error for id '{}': {} {}", config_.name, id, reply.error_code,
                  reply.error_msg);
}

// ---- order replies -----------------------------------------------------------------------

bool BinanceVenue::ack_order(uint32_t instrument, uint64_t client_order_id,
                             int64_t venue_order_id, int64_t transact_ms, bool amend) noexcept {
  if (venue_order_id >= 1) order_ids_.put(static_cast<uint64_t>(venue_order_id), client_order_id);
  ++status_.order_events;
  if (event_writer_ == nullptr) return false;
  char text[24];
  return emit_order_ack(*event_writer_, venue_id_, InstrumentId{instrument},
                        ClientOrderId{client_order_id}, reply_order_id_text(venue_order_id, text),
                        amend, reply_ms_to_ns(transact_ms));
}

bool BinanceVenue::confirm_cancel(uint32_t instrument, uint64_t client_order_id,
                                  int64_t venue_order_id, std::string_view executed_qty,
                                  int64_t transact_ms) noexcept {
  ++status_.order_events;
  if (event_writer_ == nullptr) return false;
  const ParsedValue qty = parse_fixed8(executed_qty);
  char text[24];
  return emit_order_canceled(*event_writer_, venue_id_, InstrumentId{instrument},
                             ClientOrderId{client_order_id},
                             reply_order_id_text(venue_order_id, text), qty.ok ? qty.value : 0,
                             reply_ms_to_ns(transact_ms));
}

void BinanceVenue::on_order_reply(char letter, uint64_t client_order_id,
                                  const WsApiReply& reply) noexcept {
  // A cancel answers no new request: its mark belongs to the order it cancels.
  if (letter != 'c') mark_order_answered(client_order_id);
  auto instrument_of = [this, &reply](uint64_t id) noexcept {
    if (const OrderShadow* s = find_shadow(id)) return s->instrument;
    if (symbols_ != nullptr && !reply.symbol.empty()) {
      const int32_t found = symbols_->find(instrument_venue_, reply.symbol);
      if (found >= 0) return static_cast<uint32_t>(found);
    }
    return kReplyNoInstrument;
  };
  const uint32_t instrument = instrument_of(client_order_id);

  if (reply.status == 429) {
    on_error_reply(kRejectClassRateLimited, reply.error_code, reply.error_msg, reply.retry_after);
  } else if (reply.status == 418) {
    on_error_reply(kRejectClassIpBan, reply.error_code, reply.error_msg, reply.retry_after);
  }
  const bool ack = config_.emit_ack_from_response != 0;
  const bool failed = reply.is_error || reply.status < 200 || reply.status > 299;

  // A rejected new, amend or cancelReplace request: the event, the shadow of this id, the
  // class's policy.
  // A replace's own answer is the new order's, when the venue gives one.
  const bool has_new = reply.new_order_code != 0 || !reply.new_order_msg.empty();
  const int32_t code = letter == 'r' && has_new ? reply.new_order_code : reply.error_code;
  const std::string_view msg = letter == 'r' && has_new ? reply.new_order_msg : reply.error_msg;
  const uint32_t verdict = failed ? classify_reject(code, msg) : 0;
  auto reject = [&]() noexcept {
    const uint32_t c = verdict;
    reject_order(instrument, client_order_id, reject_reason_of(c), code, msg);
    erase_shadow(client_order_id);
    on_error_reply(reject_class_of(c), code, msg, reply.retry_after);
  };
  auto cancel_of = [&](uint64_t id, int64_t venue_id, std::string_view qty, int64_t ms) noexcept {
    (void)confirm_cancel(instrument_of(id), id, venue_id, qty, ms);
    erase_shadow(id);
  };
  // The venue could not say what became of the request: no event, every shadow stays and a
  // reconcile round tells. A reject here would let the engine forget an order that works.
  char why_text[24];
  const std::string_view unknown_why =
      failed ? reply_unknown_why(reply, code, verdict, why_text) : std::string_view{};
  // The venue's server in trouble: back off while the round asks.
  if (!unknown_why.empty() && reject_class_of(verdict) == kRejectClassUnknown) {
    on_error_reply(kRejectClassUnknown, code, msg, reply.retry_after);
  }

  switch (letter) {
    case 'n':
      if (!failed) {
        if (ack) (void)ack_order(instrument, client_order_id, reply.order_id, reply.transact_time, false);
        return;
      }
      if (!unknown_why.empty()) {
        order_outcome_unknown(instrument, client_order_id, unknown_why);
        return;
      }
      reject();
      return;
    case 'a':
      if (!failed) {
        const uint64_t older = reply_own_id(reply.orig_client_order_id);
        if (older != 0 && older != client_order_id) erase_shadow(older);
        if (ack) (void)ack_order(instrument, client_order_id, reply.order_id, reply.transact_time, true);
        return;
      }
      if (!unknown_why.empty()) {
        order_outcome_unknown(instrument, client_order_id, unknown_why);
        return;
      }
      reject();
      return;
    case 'c': {
      if (!failed) {
        const uint64_t named = reply_own_id(reply.orig_client_order_id);
        cancel_of(named != 0 ? named : client_order_id, reply.order_id, reply.executed_qty,
                  reply.transact_time);
        return;
      }
      if (!unknown_why.empty()) {
        cancel_outcome_unknown(client_order_id, unknown_why);
        return;
      }
      const uint32_t c = verdict;
      const auto reason = static_cast<RejectReason>(reject_reason_of(c));
      // "Unknown order sent." and "Order does not exist." answer the cancel of an order that
      // has just filled as well as of one that never was: which of them it is, only the
      // executions tell. An archived order was canceled with nothing executed.
      const bool open = reason == RejectReason::VenueUnknownOrder && reply.error_code != -2026;
      ++status_.order_events;
      if (event_writer_ != nullptr) {
        (void)emit_cancel_reject(*event_writer_, venue_id_, InstrumentId{instrument},
                                 ClientOrderId{client_order_id}, reason, reply.error_code,
                                 reply.error_msg, open ? kRejectOutcomeOpen : uint8_t{0});
      }
      on_error_reply(reject_class_of(c), reply.error_code, reply.error_msg, reply.retry_after);
      return;
    }
    case 'r': {
      const uint64_t old = reply_own_id(reply.cancel_orig_client_order_id);
      if (!failed) {
        if (old != 0) {
          cancel_of(old, reply.cancel_order_id, reply.cancel_executed_qty,
                    reply.cancel_transact_time);
        }
        if (ack) (void)ack_order(instrument, client_order_id, reply.order_id, reply.transact_time, false);
        return;
      }
      if (reply.cancel_result == "SUCCESS" && old != 0) {
        cancel_of(old, reply.cancel_order_id, reply.cancel_executed_qty, reply.cancel_transact_time);
      }
      if (!unknown_why.empty()) {
        order_outcome_unknown(instrument, client_order_id, unknown_why);
        return;
      }
      reject();
      return;
    }
    default:
      return;
  }
}

// A cancel has no mark of its own: the order's mark belongs to its own request.
void BinanceVenue::cancel_outcome_unknown(uint64_t client_order_id,
                                          std::string_view why) noexcept {
  const ClientOrderIdText text = format_client_order_id(ClientOrderId{client_order_id});
  QUOVIX_LOG_WARN("{}: cancel of order {} outcome unknown ({}); asking the venue to reconcile",
                  config_.name, text.view(), why);
  order_reconcile();
}

// ---- REST order replies ------------------------------------------------------------------

void BinanceVenue::wrap_rest_reply(const RestOrderCapture& capture,
                                   const net::HttpResponse& response) noexcept {
  ++status_.rest_replies;
  read_rate_headers(response);
  const uint64_t id = capture.client_order_id;
  const char letter = capture.kind == 0 ? 'n' : capture.kind == 1 ? 'c' : capture.amend ? 'a' : 'r';

  if (response.error != net::NetError::none) {
    ++status_.rest_errors;
    const std::string_view why = net::net_error_name(response.error);
    const bool written = response.written;
    // Written, then no answer: the venue may have acted on it, whatever the kind. The
    // shadows stay and a round tells; a reject would let the engine forget a working order.
    if (written) {
      if (capture.kind == 1) {
        cancel_outcome_unknown(id, why);
      } else {
        order_outcome_unknown(capture.instrument, id, why);
      }
      return;
    }
    if (capture.kind == 1) {
      cancel_failure(capture.instrument, id, kReplyVenueReject, why);
    } else {
      reject_order(capture.instrument, id, kReplyVenueReject, 0, why);
      erase_shadow(id);
    }
    // Whether the request reached the venue is unknown: let a round tell.
    reconcile_.request(2);
    return;
  }
  if (capture.kind == 0 && response.status >= 500) {
    char why[24];
    const auto r = fmt::format_to_n(why, sizeof why, "HTTP {}", response.status);
    order_outcome_unknown(capture.instrument, id,
                          std::string_view(why, r.size < sizeof why ? r.size : sizeof why));
    return;
  }

  ReplyState* state = reply_state();
  WsApiReply reply;
  const bool parsed = state != nullptr &&
                      read_rest_order_reply(*state->reader, state->rest_text, letter, id,
                                            response.status, response.body, reply);
  if (!parsed) {
    const bool accepted = response.status >= 200 && response.status < 300;
    // The venue took the request and its answer cannot be read: a new order or a replace
    // may be working, a cancel may have gone through.
    if (accepted) {
      if (capture.kind == 1) {
        cancel_outcome_unknown(id, "unparseable REST reply");
      } else {
        order_outcome_unknown(capture.instrument, id, "unparseable REST reply");
      }
      return;
    }
    // A 5xx page in place of the venue's answer: its outcome is unknown, as over the socket.
    if (response.status >= 500) {
      WsApiReply bare;
      bare.status = response.status;
      bare.is_error = true;
      on_order_reply(letter, id, bare);
      return;
    }
    if (capture.kind == 1) {
      ++status_.order_events;
      if (event_writer_ != nullptr) {
        (void)emit_cancel_reject(*event_writer_, venue_id_, InstrumentId{capture.instrument},
                                 ClientOrderId{id}, RejectReason::VenueReject, response.status,
                                 "unparseable REST reply");
      }
    } else {
      reject_order(capture.instrument, id, kReplyVenueReject, response.status,
                   "unparseable REST reply");
      erase_shadow(id);
    }
    return;
  }
  if (response.status > 399) reply.is_error = true;
  on_order_reply(letter, id, reply);
}

}  // namespace quovix::venues::binance
