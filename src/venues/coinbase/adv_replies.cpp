// The replies of the order requests: a POST orders reply becomes an acknowledgement, a
// reject, or (when the order may be working without the venue having said so) a
// reconcile; a batch_cancel reply becomes a cancel-refused or a canceled event. Refusals
// go through the venue's failure policy. Venue thread only; replies allocate their texts.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quovix/core/ids.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "venues/coinbase/advanced_rest.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr uint32_t kArNoInstrument = 0xFFFFFFFFu;
constexpr std::size_t kArBodyTextMax = 120;
constexpr uint8_t kArUserLive = 2;
constexpr uint8_t kArUserStale = 3;

bool ar_ok_status(int32_t status) noexcept { return status >= 200 && status <= 299; }

}  // namespace

void CoinbaseAdvancedVenue::on_order_reply(uint64_t client_order_id, const net::HttpResponse& r,
                                           bool written) noexcept {
  ++rest_replies_;
  marks_.answer(client_order_id);
  const AdvShadow* s = shadows_.find(client_order_id);
  const InstrumentId instrument{s != nullptr ? s->instrument : kArNoInstrument};
  const ClientOrderId id{client_order_id};
  try {
    if (r.error != net::NetError::none) {
      ++rest_errors_;
      const std::string why = fmt::format("POST orders: {}", net::net_error_name(r.error));
      if (written) {
        order_outcome_unknown(client_order_id, why);
        return;
      }
      // Never written: the venue cannot have it.
      (void)shadows_.erase(client_order_id);
      note_order_event(
          event_writer_ != nullptr && emit_order_reject(*event_writer_, venue_id_, instrument, id,
                                                        RejectReason::VenueReject, 0, why),
          client_order_id);
      return;
    }
    AdvCreateOrderReply reply;
    const std::string bad = parse_adv_create_order_reply(r.body, reply);
    if (ar_ok_status(r.status) && bad.empty()) {
      if (reply.success) {
        bool published = true;
        if (config_.emit_ack_from_response) {
          published =
              event_writer_ != nullptr &&
              emit_order_ack(*event_writer_, venue_id_, instrument, id, reply.order_id, false, 0);
        }
        note_order_event(published, client_order_id);
        note_venue_order_id(client_order_id, reply.order_id);
        return;
      }
      const FailureVerdict v = map_failure_reason(reply.failure_reason);
      if (v.known == 0 && !reply.failure_reason.empty()) {
        // A reason the venue does not document, or its "unknown": the order may be working.
        ++rest_errors_;
        order_outcome_unknown(client_order_id,
                              fmt::format("orders: {} {}", reply.failure_reason, reply.message));
        return;
      }
      std::string_view text =
          reply.failure_reason.empty() ? std::string_view(reply.message) : reply.failure_reason;
      if (text.empty()) text = "orders: refused without a reason";
      (void)shadows_.erase(client_order_id);
      note_order_event(
          event_writer_ != nullptr && emit_order_reject(*event_writer_, venue_id_, instrument, id,
                                                        v.reason, r.status, text),
          client_order_id);
      if (v.known == 0) {
        QUOVIX_LOG_WARN("{}: order refused: {} {}", config_.name, reply.failure_reason,
                        reply.message);
      }
      apply_failure_action(v.policy, r.status, reply.failure_reason);
      return;
    }
    ++rest_errors_;
    if (ar_ok_status(r.status)) {
      // A success the body does not spell out may still have placed the order.
      order_outcome_unknown(client_order_id, bad);
      return;
    }
    const std::string e = reply_message_text(r.body);
    const FailureVerdict v = classify_reply_error(r.status, e);
    if (r.status >= 500 || v.known == 0) {
      // A failing venue may have taken the order before it failed; a status the venue does
      // not document (a 408, a 409, a proxy's 499) says nothing of the order either.
      order_outcome_unknown(client_order_id, e.empty() ? fmt::format("status={}", r.status)
                                                       : fmt::format("status={} {}", r.status, e));
      apply_failure_action(v.policy, r.status, e);
      return;
    }
    const std::string_view text = e.empty() ? r.body.substr(0, kArBodyTextMax) : e;
    (void)shadows_.erase(client_order_id);
    note_order_event(
        event_writer_ != nullptr &&
            emit_order_reject(*event_writer_, venue_id_, instrument, id, v.reason, r.status, text),
        client_order_id);
    apply_failure_action(v.policy, r.status, e);
  } catch (const std::exception& ex) {
    // Nothing decided yet: the venue's own record tells.
    order_outcome_unknown(client_order_id, ex.what());
  }
}

void CoinbaseAdvancedVenue::on_cancel_reply(uint64_t client_order_id,
                                            const net::HttpResponse& r) noexcept {
  ++rest_replies_;
  AdvShadow* s = shadows_.find(client_order_id);
  const InstrumentId instrument{s != nullptr ? s->instrument : kArNoInstrument};
  const ClientOrderId id{client_order_id};
  const auto refuse = [&](RejectReason reason, std::string_view text, RestPolicy policy,
                          uint8_t flags = 0) {
    ++rest_errors_;
    note_order_event(event_writer_ != nullptr &&
                         emit_cancel_reject(*event_writer_, venue_id_, instrument, id, reason,
                                            r.status, text, flags),
                     client_order_id);
    apply_failure_action(policy, r.status, text);
  };
  // The venue may have cancelled it (no answer, a server error, an acceptance that does not
  // read): no event, the shadow stays, a round tells.
  const auto unknown = [&](std::string_view why) {
    ++rest_errors_;
    QUOVIX_LOG_WARN("{}: cancel of order {} outcome unknown ({}); asking the venue to reconcile",
                    config_.name, format_client_order_id(id).view(), why);
    ask_order_reconcile();
  };
  try {
    if (r.error != net::NetError::none) {
      unknown(net::net_error_name(r.error));
      return;
    }
    if (r.status >= 500) {
      unknown(fmt::format("status={}", r.status));
      return;
    }
    if (!ar_ok_status(r.status)) {
      const std::string message = reply_message_text(r.body);
      const FailureVerdict v = classify_reply_error(r.status, message);
      // A status the venue does not document is no refusal of the cancel.
      if (v.known == 0) {
        unknown(message.empty() ? fmt::format("status={}", r.status)
                                : fmt::format("status={} {}", r.status, message));
        return;
      }
      refuse(v.reason, fmt::format("status={} {}", r.status, message), v.policy);
      return;
    }
    std::vector<AdvCancelResult> results;
    const std::string bad = parse_batch_cancel_reply(r.body, results);
    if (!bad.empty()) {
      unknown(bad);
      return;
    }
    if (results.empty()) {
      refuse(RejectReason::VenueReject, "no result", RestPolicy::None);
      return;
    }
    const AdvCancelResult& first = results.front();
    if (!first.success) {
      const FailureVerdict v = map_failure_reason(first.failure_reason);
      if (v.known == 0 && !first.failure_reason.empty()) {
        unknown(first.failure_reason);
        return;
      }
      // Filled, or not known to the venue (filled or cancelled before): the order stays open
      // in the engine until its fills or a round settle it.
      const bool gone = v.reason == RejectReason::VenueUnknownOrder;
      refuse(v.reason,
             first.failure_reason.empty() ? std::string_view("cancel refused")
                                          : std::string_view(first.failure_reason),
             v.policy, gone ? kRejectOutcomeOpen : uint8_t{0});
      if (gone) ask_order_reconcile();
      return;
    }
    // A live user channel books the cancellation with its own update.
    if (s == nullptr || user_link_ == kArUserLive || user_link_ == kArUserStale) return;
    note_order_event(
        event_writer_ != nullptr && emit_order_canceled(*event_writer_, venue_id_, instrument, id,
                                                        s->order_id_view(), 0, 0),
        client_order_id);
    // Looked up again: a reconcile asked for a refused event may have changed the table.
    if (AdvShadow* again = shadows_.find(client_order_id); again != nullptr) {
      again->ended = 1;
      drop_shadow_if_done(client_order_id);
    }
  } catch (const std::exception& ex) {
    QUOVIX_LOG_ERROR("{}: cancel reply of order {} not read: {}", config_.name,
                     format_client_order_id(id).view(), ex.what());
    ask_order_reconcile();
  }
}

}  // namespace quovix::venues::coinbase
