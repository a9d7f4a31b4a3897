// The trade connection: its link states (the login on every upgrade, Live once the login
// reply lets the session go on, the loss with its answered marks and the cancel of the
// account's pending orders), its frames, and the booking of every order reply (trade ops
// and REST) as engine events.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "okx_links.hpp"
#include "okx_trade_side.hpp"
#include "quovix/core/events.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/order_link_loss.hpp"
#include "quovix/venues/orders/client_order_id.hpp"

namespace quovix::venues::okx {
namespace {

constexpr uint8_t kTrdUpgraded = static_cast<uint8_t>(net::ConnectionState::Upgraded);
constexpr int64_t kTrdMsNs = 1'000'000;

}  // namespace

// ---- the connection ----

void OkxVenue::open_trade_connection() {
  trade_link_ = kLinkDown;
  if (!config_.ws_orders || reactor_ == nullptr || config_.ws_trade_url.empty()) return;
  (void)trade_side();
  Links& l = links();
  trade_wire_ = nullptr;
  rebuild_link(l.trade, *reactor_, connection_options(config_.ws_trade_url, true, false),
               l.trade_handler);
  trade_wire_ = l.trade.order_wire();
  l.trade.start();
}

void OkxVenue::close_trade_connection() noexcept {
  if (links_) links_->trade.stop();
}

void OkxVenue::on_trade_state(uint8_t connection_state) noexcept {
  if (connection_state == kTrdUpgraded) {
    const bool sent =
        links_ && links_->trade.exists() &&
        okx_send_login(*this, links_->trade, frame_, sizeof frame_, links_->trade_send_failures);
    if (!sent) QUOVIX_LOG_ERROR("{}: could not send the login request", config_.name);
  }
  take_order_link_report(
      trade_link_, status_.order_state, trade_ever_live_, connection_state, event_writer_,
      venue_id_, config_.name, [this](uint8_t previous) { TradeSide::trade_lost(*this, previous); },
      [this] { drain_commands(); },
      [this] {
        if (!config_.dry_run) ask_reconcile();
      });
}

void OkxVenue::TradeSide::trade_lost(OkxVenue& v, uint8_t previous) noexcept {
  if (!note_order_link_lost(v.marks_, previous, v.event_writer_, v.venue_id_, v.config_.name)) {
    return;
  }
  // The venue's own stop (disconnect clears connected first) starts no cancel.
  if (v.config_.cancel_on_order_channel_loss && v.trades_account() && v.connected_ != 0 &&
      v.has_rest_road()) {
    try {
      v.cancel_pending_async("", 0);
    } catch (...) {
      QUOVIX_LOG_ERROR("{}: cancel of pending orders after the trade channel loss not sent",
                       v.config_.name);
    }
  }
}

// ---- frames ----

void OkxVenue::on_trade_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->recorders[kOkxRoleTrade].is_open()) {
    links_->recorders[kOkxRoleTrade].write(recv_ns, frame);
  }
  WsReply reply;
  uint8_t read = kWsMalformed;
  try {
    read = parse_ws_event(trade_side().frames, frame.data(), frame.size(), reply);
  } catch (...) {
    read = kWsMalformed;  // no memory for the parser
  }
  if (read == kWsPong) return;
  if (read != kWsParsed) {
    ++order_counters_.malformed_frames;
    ++status_.malformed;
    QUOVIX_LOG_WARN("{}: malformed trade frame", config_.name);
    return;
  }
  if (!reply.event.empty()) {
    TradeSide::on_event_frame(*this, reply);
    return;
  }
  const DecodedRequestId id = decode_client_order_id(reply.id);
  if (id.ok && (id.letter == 'n' || id.letter == 'c' || id.letter == 'r')) {
    apply_order_reply(id.letter, id.client_order_id, reply);
    return;
  }
  if (reply.s_code != 0 || reply.code != 0) {
    ++order_counters_.foreign_errors;
    QUOVIX_LOG_WARN("{}: trade error for '{}': {} {}", config_.name, reply.id,
                    reply.s_code > 0 ? reply.s_code : reply.code,
                    reply.s_msg.empty() ? reply.msg : reply.s_msg);
  }
}

void OkxVenue::TradeSide::on_event_frame(OkxVenue& v, const WsReply& reply) noexcept {
  if (reply.event == "login" && reply.code == 0) {
    QUOVIX_LOG_INFO("{}: trade connection logged in", v.config_.name);
    // The session held after its upgrade goes on and, confirming nothing, goes Live.
    if (v.links_) {
      if (v.links_->trade.plain) v.links_->trade.plain->begin_subscribe();
      if (v.links_->trade.tls) v.links_->trade.tls->begin_subscribe();
    }
    return;
  }
  QUOVIX_LOG_ERROR("{}: trade connection {}: {} {}", v.config_.name, reply.event, reply.code,
                   reply.msg);
  if (v.trade_link_ == kLinkLive) return;
  // A refused login stops order entry unless the table knows better (a rate limit, the
  // clock).
  ErrorClass cls = error_class(classify_error(reply.code, reply.msg));
  if (cls == ErrorClass::none) cls = ErrorClass::fatal;
  v.apply_error_class(cls, reply.code, reply.msg);
}

// ---- replies ----

void OkxVenue::apply_order_reply(char letter, uint64_t client_order_id,
                                 const WsReply& reply) noexcept {
  if (letter != 'n' && letter != 'c' && letter != 'r') return;
  if (letter != 'c') marks_.answer(client_order_id);
  const OrderShadow* shadow = orders_.find(client_order_id);
  const InstrumentId ins{shadow != nullptr ? shadow->instrument : kNoInstrument};
  const ClientOrderId id{client_order_id};
  const int32_t code = reply.s_code > 0 ? reply.s_code : reply.code;
  const std::string_view text = reply.s_msg.empty() ? reply.msg : reply.s_msg;
  const uint32_t packed = classify_error(code, text);
  const RejectReason reason = error_reason(packed);
  const ErrorClass cls = error_class(packed);
  const bool ok = reply.s_code == 0 && reply.code == 0;
  const int64_t venue_ns = reply.ts * kTrdMsNs;
  RingWriter* w = event_writer_;
  // The venue's server in trouble, or a code the table does not know (an HTTP status read
  // as one is the gateway's, not the venue's): the request may have been carried out.
  const bool http_status = code >= 100 && code <= 599;
  if (!ok && (cls == ErrorClass::unknown || (!error_known(packed) && code > 0 && !http_status) ||
              (http_status && code >= 500))) {
    char why[24];
    const auto r = fmt::format_to_n(why, sizeof why, "code {}", code);
    const std::string_view because(why, r.size < sizeof why ? r.size : sizeof why);
    if (letter == 'c') {
      cancel_or_amend_unknown(true, client_order_id, because);
    } else {
      // A new order may be working; an amend may have moved the order: both shadows stay.
      order_outcome_unknown(client_order_id, because);
    }
    apply_error_class(cls, code, text);
    TradeSide::count_answered(*this);
    return;
  }
  if (letter == 'n') {
    if (ok) {
      if (config_.emit_ack_from_response && w != nullptr) {
        (void)emit_order_ack(*w, venue_id_, ins, id, reply.ord_id, false, venue_ns);
      }
    } else {
      if (w != nullptr) (void)emit_order_reject(*w, venue_id_, ins, id, reason, code, text);
      erase_shadow(client_order_id);
      apply_error_class(cls, code, text);
    }
  } else if (letter == 'r') {
    if (ok) {
      // The orders channel reports the amend itself while it runs.
      if (private_up()) return;
      apply_amend_ack(client_order_id);
      if (w != nullptr) (void)emit_order_ack(*w, venue_id_, ins, id, reply.ord_id, true, venue_ns);
    } else {
      if (w != nullptr) (void)emit_order_reject(*w, venue_id_, ins, id, reason, code, text);
      // The amended order stays as it was: only the new id's shadow goes.
      (void)orders_.erase(client_order_id);
      status_.shadows = static_cast<int64_t>(orders_.size());
      apply_error_class(cls, code, text);
    }
  } else if (ok) {
    if (private_up()) return;
    if (w != nullptr) (void)emit_order_canceled(*w, venue_id_, ins, id, reply.ord_id, 0, venue_ns);
    erase_shadow(client_order_id);
  } else {
    // Filled, canceled or never there, the venue does not say which: the order's own
    // executions and the round decide.
    const uint8_t flags = reason == RejectReason::VenueUnknownOrder ? kRejectOutcomeOpen : 0;
    if (w != nullptr) (void)emit_cancel_reject(*w, venue_id_, ins, id, reason, code, text, flags);
    apply_error_class(cls, code, text);
  }
  TradeSide::count_answered(*this);
}

}  // namespace quovix::venues::okx
