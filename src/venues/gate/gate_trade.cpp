// The trade connection: its login, its link states (Live drains the queued commands, a
// loss answers what was sent on it and cancels the account's orders), its frames, and the
// booking of every order reply (WebSocket and REST) as engine events and shadows.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "gate_links.hpp"
#include "gate_trade_side.hpp"
#include "quovix/core/events.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/order_link_loss.hpp"
#include "quovix/venues/orders/client_order_id.hpp"

namespace quovix::venues::gate {
namespace {

constexpr uint8_t kTrdUpgraded = static_cast<uint8_t>(net::ConnectionState::Upgraded);
constexpr std::string_view kTrdLoginId = "login-t";
constexpr int64_t kTrdMsNs = 1'000'000;
// Above this a reset time is already in ms.
constexpr int64_t kTrdResetSecondsMax = 99'999'999'999;
constexpr int32_t kTrdServerError = 500;

}  // namespace

void GateUsdtVenue::TradeSideDelete::operator()(TradeSide* p) const noexcept { delete p; }

GateUsdtVenue::TradeSide& GateUsdtVenue::trade_side() {
  if (!trade_) trade_.reset(new TradeSide());
  return *trade_;
}

// ---- link states ----

void GateUsdtVenue::on_trade_state(uint8_t connection_state) noexcept {
  if (connection_state == kTrdUpgraded) {
    // A fresh session logs in from its upgrade.
    trade_relogin_ = 0;
    send_login(true);
  }
  take_order_link_report(
      trade_link_, status_.order_state, trade_ever_live_, connection_state, event_writer_,
      venue_id_, config_.name, [this](uint8_t previous) { TradeSide::trade_lost(*this, previous); },
      [this] { drain_commands(); },
      [this] {
        if (!config_.dry_run) ask_reconcile();
      });
}

void GateUsdtVenue::TradeSide::trade_lost(GateUsdtVenue& v, uint8_t previous) noexcept {
  if (!note_order_link_lost(v.marks_, previous, v.event_writer_, v.venue_id_, v.config_.name)) {
    return;
  }
  // The venue's own stop (disconnect clears connected first) cancels nothing.
  if (v.config_.cancel_on_order_channel_loss && !v.config_.dry_run && v.connected_ != 0) {
    v.cancel_all_async();
  }
}

// ---- frames ----

void GateUsdtVenue::on_trade_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->trade_recorder.is_open()) links_->trade_recorder.write(recv_ns, frame);
  TradeSide* side = trade_.get();
  if (side == nullptr) {
    try {
      side = &trade_side();
    } catch (...) {
      ++order_counters_.malformed_frames;  // no memory for the parser
      QUOVIX_LOG_WARN("{}: malformed trade frame", config_.name);
      return;
    }
  }
  GateTradeChannelReply& reply = side->reply;
  reply.rate_limit = -1;
  reply.rate_remaining = -1;
  reply.rate_reset_ms = -1;
  reply.size_positive = true;
  const int read = parse_trade_reply(side->frames, frame.size(), frame.data(), reply);
  if (read == kTradeReplyMalformed) {
    ++order_counters_.malformed_frames;
    QUOVIX_LOG_WARN("{}: malformed trade frame", config_.name);
    return;
  }
  if (read != kTradeReplyDecoded) return;
  // The venue's receipt comes before the result; only the result is applied.
  if (reply.ack) return;
  if (reply.request_id == kTrdLoginId) {
    TradeSide::on_login_reply(*this, reply);
    return;
  }
  const DecodedRequestId id = decode_client_order_id(reply.request_id);
  if (id.ok && (id.letter == 'n' || id.letter == 'c' || id.letter == 'r')) {
    handle_order_reply(id.letter, id.client_order_id, reply);
    return;
  }
  if (!reply.ok) {
    ++order_counters_.foreign_errors;
    QUOVIX_LOG_WARN("{}: trade error for '{}': {} {}", config_.name, reply.request_id, reply.label,
                    reply.message);
  }
}

void GateUsdtVenue::TradeSide::on_login_reply(GateUsdtVenue& v,
                                              const GateTradeChannelReply& reply) noexcept {
  if (reply.ok) {
    QUOVIX_LOG_INFO("{}: trade stream logged in", v.config_.name);
    if (v.trade_relogin_ != 0) {
      // Logged in again on a session already open: orders take the stream again.
      v.trade_relogin_ = 0;
      return;
    }
    // The session held after its upgrade runs its open step now, which makes it Live.
    if (v.links_) {
      if (v.links_->trade.tls) v.links_->trade.tls->begin_subscribe();
      if (v.links_->trade.plain) v.links_->trade.plain->begin_subscribe();
    }
    return;
  }
  QUOVIX_LOG_ERROR("{}: trade login failed: {} {}", v.config_.name, reply.label, reply.message);
  v.apply_error_class(ErrorClass::Fatal, reply.label, reply.message, 0);
}

// ---- replies ----

void GateUsdtVenue::TradeSide::pushed(GateUsdtVenue& v, bool committed) noexcept {
  if (committed || v.event_writer_ == nullptr) return;
  ++v.order_counters_.refused_events;
  QUOVIX_LOG_ERROR("{}: order event refused by the event ring; asking a reconcile", v.config_.name);
  v.ask_reconcile();
}

int64_t GateUsdtVenue::TradeSide::reset_ms(int64_t raw) noexcept {
  if (raw <= 0) return 0;
  return raw <= kTrdResetSecondsMax ? raw * 1000 : raw;
}

void GateUsdtVenue::handle_order_reply(char kind, uint64_t client_order_id,
                                       const GateTradeReply& reply) noexcept {
  if (kind != 'n' && kind != 'c' && kind != 'r') return;
  if (kind != 'c') marks_.answer(client_order_id);
  if (reply.rate_limit >= 0 && reply.rate_remaining >= 0) {
    TradeSide::note_window(*this, reply.rate_limit, reply.rate_remaining);
  }
  WorkingOrder* shadow = orders_.find(client_order_id);
  const InstrumentId ins{shadow != nullptr ? shadow->instrument : kNoInstrumentIndex};
  const ClientOrderId id{client_order_id};
  RingWriter* w = event_writer_;
  if (reply.ok) {
    const int64_t venue_ns = reply.response_time_ms * kTrdMsNs;
    const std::string_view venue_order_id =
        reply.order_id.substr(0, std::min<std::size_t>(reply.order_id.size(), kVenueOrderIdBytes));
    const auto keep_venue_id = [&](WorkingOrder& s) {
      if (venue_order_id.empty()) return;
      std::memset(s.venue_order_id, 0, sizeof s.venue_order_id);
      std::memcpy(s.venue_order_id, venue_order_id.data(), venue_order_id.size());
      s.venue_order_id_len = static_cast<uint8_t>(venue_order_id.size());
    };
    if (kind == 'n') {
      bool ack = config_.emit_ack_from_response;
      if (shadow != nullptr) {
        keep_venue_id(*shadow);
        // The private channel's acknowledgement of the same order is then dropped.
        ack = ack && shadow->ack_emitted == 0;
        if (ack) shadow->ack_emitted = 1;
      }
      if (ack && w != nullptr) {
        TradeSide::pushed(*this,
                          emit_order_ack(*w, venue_id_, ins, id, venue_order_id, false, venue_ns));
      }
    } else if (kind == 'r') {
      if (shadow != nullptr) {
        const uint64_t known = shadow->venue_client_id;
        const uint64_t replaced = shadow->replaced_id;
        // The venue names the order by the id it was placed with.
        if (known != 0 && known != client_order_id) (void)orders_.index(known, client_order_id);
        if (replaced != 0 && replaced != client_order_id) erase_shadow_only(replaced);
        // The erase may have moved it.
        shadow = orders_.find(client_order_id);
        if (shadow != nullptr) {
          shadow->ack_emitted = 1;
          shadow->replaced_id = 0;
          keep_venue_id(*shadow);
        }
      }
      if (w != nullptr) {
        TradeSide::pushed(*this,
                          emit_order_ack(*w, venue_id_, ins, id, venue_order_id, true, venue_ns));
      }
    } else {
      // The orders channel reports the cancel itself while it runs.
      if (private_up()) return;
      if (w != nullptr) {
        TradeSide::pushed(*this, emit_order_canceled(*w, venue_id_, ins, id, venue_order_id,
                                                     reply.size - reply.left, venue_ns));
      }
      erase_shadow(client_order_id);
    }
  } else {
    const RejectVerdict verdict = classify_reject(reply.label, reply.message);
    // The venue failed inside, timed out or answered what it does not list: the order, its
    // amend or its cancel may have been carried out, so nothing is booked and a reconcile
    // round tells.
    const bool server_error =
        verdict.cls == ErrorClass::ServerError || reply.status >= kTrdServerError;
    if (server_error || verdict.cls == ErrorClass::OutcomeUnknown) {
      if (kind == 'c') {
        cancel_outcome_unknown(client_order_id, reply.label);
      } else {
        order_outcome_unknown(client_order_id, reply.label);
      }
      if (server_error) apply_error_class(ErrorClass::ServerError, reply.label, reply.message, 0);
      return;
    }
    if (kind == 'c') {
      // An order already gone is held open by the engine until its fills or a snapshot
      // close it: cancelling it again would be refused again.
      const uint8_t flags = verdict.cls == ErrorClass::UnknownOrder ? kRejectOutcomeOpen : 0;
      if (w != nullptr) {
        TradeSide::pushed(*this, emit_cancel_reject(*w, venue_id_, ins, id, verdict.reason,
                                                    reply.status, reply.message, flags));
      }
    } else {
      if (w != nullptr) {
        TradeSide::pushed(*this, emit_order_reject(*w, venue_id_, ins, id, verdict.reason,
                                                   reply.status, reply.message));
      }
      // A refused amend leaves the amended order, its shadow and its alias as they were.
      if (kind == 'n') {
        erase_shadow(client_order_id);
      } else {
        erase_shadow_only(client_order_id);
      }
    }
    apply_error_class(verdict.cls, reply.label, reply.message,
                      TradeSide::reset_ms(reply.rate_reset_ms));
  }
  ++order_counters_.events_emitted;
}

}  // namespace quovix::venues::gate
