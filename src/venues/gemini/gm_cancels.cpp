// Cancels over signed REST: one order by its venue id (/v1/order/cancel) when the order
// channel cannot carry it, and every order of the key's session (/v1/order/cancel/session)
// once the order channel is lost.

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gm_account_side.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "venues/gemini/errors.hpp"
#include "venues/gemini/rest_payloads.hpp"
#include "venues/gemini/rest_replies.hpp"

namespace quovix::venues::gemini {
namespace {

constexpr std::string_view kGccNoChannel = "no order channel";

}  // namespace

bool GeminiVenue::send_cancel_rest(const OrderCommandView& cmd,
                                   std::string_view venue_order_id) noexcept {
  AccountSide& st = *account_side_;
  const uint32_t instrument = cmd.instrument;
  const uint64_t client = cmd.client_order_id;
  try {
    RestRequest request;
    const std::string error =
        cancel_order_request(kNonceStampedWhenWritten, venue_order_id, request);
    if (!error.empty()) {
      // Never sent as order 0: what the venue holds under this order is asked instead.
      ++st.counters.cancels_refused;
      AccountSide::cancel_refused(*this, instrument, client, RejectReason::VenueReject, 0, error);
      ask_reconcile(kReconcileOrdinary);
      return false;
    }
    const bool sent = AccountSide::post(
        *this, request,
        [this, instrument, client, id = std::string(venue_order_id)](const net::HttpResponse& r) {
          AccountSide::cancel_reply(*this, instrument, client, id, r);
        });
    if (sent) {
      ++st.counters.cancels_sent;
      return true;
    }
  } catch (const std::exception&) {
    // No memory for the request: as if the channel had refused it.
  }
  AccountSide::cancel_refused(*this, instrument, client, RejectReason::TransportFull, 0,
                              kGccNoChannel);
  return false;
}

void GeminiVenue::AccountSide::cancel_refused(GeminiVenue& v, uint32_t instrument,
                                              uint64_t client_order_id, RejectReason reason,
                                              int32_t code, std::string_view text,
                                              uint8_t flags) noexcept {
  ++v.account_side_->counters.cancel_failures;
  if (v.event_writer_ != nullptr &&
      emit_cancel_reject(*v.event_writer_, v.venue_id_, InstrumentId{instrument},
                         ClientOrderId{client_order_id}, reason, code, text, flags)) {
    ++v.account_side_->counters.events_pushed;
  }
}

void GeminiVenue::AccountSide::cancel_reply(GeminiVenue& v, uint32_t instrument,
                                            uint64_t client_order_id,
                                            std::string_view venue_order_id,
                                            const net::HttpResponse& r) noexcept {
  try {
    const OrderCancelOutcome out =
        judge_order_cancel(r.status, r.error != net::NetError::none, r.body);
    if (out.cancelled) {
      if (v.event_writer_ != nullptr &&
          emit_order_canceled(*v.event_writer_, v.venue_id_, InstrumentId{instrument},
                              ClientOrderId{client_order_id}, venue_order_id, out.executed, 0)) {
        ++v.account_side_->counters.events_pushed;
      }
      (void)v.shadows_.erase(client_order_id);
      return;
    }
    // No answer, a server error, an acceptance that does not read, or a reason the venue's
    // list does not hold: the venue may have cancelled it. No event, the shadow stays, the
    // round below tells.
    if (r.error != net::NetError::none || r.status >= 500 || out.unreadable ||
        out.cls == ErrorClass::Unknown) {
      std::string_view why = out.text;
      if (r.error != net::NetError::none) why = net::net_error_name(r.error);
      if (out.unreadable) why = "unreadable reply";
      v.cancel_outcome_unknown(client_order_id, why);
      if (out.report_failure) v.report_rest_failure(r, "order/cancel");
      v.ask_order_reconcile(kReconcileOrdinary);
      return;
    }
    // Not found: cancelled or filled, which only the order's executions tell; the round
    // below settles it, not the error policy.
    const uint8_t flags = out.reason == RejectReason::VenueUnknownOrder ? kRejectOutcomeOpen : 0;
    cancel_refused(v, instrument, client_order_id, out.reason, r.status, out.text, flags);
    if (out.report_failure) v.report_rest_failure(r, "order/cancel");
    v.ask_order_reconcile(kReconcileOrdinary);
    return;
  } catch (const std::exception&) {
    cancel_refused(v, instrument, client_order_id, RejectReason::VenueReject, r.status,
                   "cancel failed");
  }
  v.ask_reconcile(kReconcileOrdinary);
}

bool GeminiVenue::cancel_session_async() noexcept {
  bool sent = false;
  try {
    sent = AccountSide::post(*this, session_cancel_request(kNonceStampedWhenWritten),
                             [this](const net::HttpResponse& r) {
                               AccountSide::session_cancel_reply(*this, r);
                             });
  } catch (const std::exception&) {
    sent = false;
  }
  if (!sent) {
    ++account_side_->counters.session_cancel_failures;
    QUOVIX_LOG_ERROR("{}: cancel/session failed: not sent (no REST channel or queue full)",
                     config_.name);
  }
  return sent;
}

void GeminiVenue::AccountSide::session_cancel_reply(GeminiVenue& v,
                                                    const net::HttpResponse& r) noexcept {
  v.release_order_hold();
  try {
    SessionCancelOutcome out;
    if (http_ok(r)) {
      out = judge_session_cancel(r.status, {}, r.body);
    } else {
      out.detail = describe_rest_error(r);
    }
    if (out.ok) {
      QUOVIX_LOG_INFO("{}: cancel/session cancelled {} orders", v.config_.name, out.cancelled);
      v.settle_session_cancel(true);
      return;
    }
    ++v.account_side_->counters.session_cancel_failures;
    ++v.rest_errors_;
    QUOVIX_LOG_ERROR("{}: cancel/session failed: {}", v.config_.name, out.detail);
  } catch (const std::exception& e) {
    ++v.rest_errors_;
    QUOVIX_LOG_ERROR("{}: cancel/session failed: {}", v.config_.name, e.what());
  }
  v.settle_session_cancel(false);
}

bool GeminiVenue::wait_for_session_cancel(OrderShadow& s) noexcept {
  if (order_hold_ == 0 || order_up() || s.venue_order_id_len == 0) return false;
  s.session_cancel_wait = 1;
  return true;
}

// Answered, the key has no open order left: cancelOnDisconnect or the cancel/session took
// every one that had not filled, and a fill missed meanwhile comes with the replay. Told
// now, the engine stops counting these orders as working before the socket is back; their
// REST cancels would wait behind the nonce window, one a second, while quoting resumes
// against them.
void GeminiVenue::settle_session_cancel(bool cancelled) noexcept {
  bool reconcile = false;
  try {
    std::vector<OrderShadow> settle;
    shadows_.for_each([&settle, cancelled](const OrderShadow& s) {
      if (s.session_cancel_wait != 0 || (cancelled && s.venue_order_id_len != 0)) {
        settle.push_back(s);
      }
    });
    for (const OrderShadow& s : settle) {
      if (cancelled) {
        if (event_writer_ != nullptr &&
            emit_order_canceled(*event_writer_, venue_id_, InstrumentId{s.instrument},
                                ClientOrderId{s.key}, s.venue_id(), 0, 0)) {
          ++account_side_->counters.events_pushed;
          (void)shadows_.erase(s.key);
        } else {
          reconcile = true;  // the engine could not be told: the reconcile tells it
        }
        continue;
      }
      if (OrderShadow* live = shadows_.find(s.key)) live->session_cancel_wait = 0;
      OrderCommandView c;
      c.kind = 1;
      c.instrument = s.instrument;
      c.client_order_id = s.key;
      (void)send_cancel_rest(c, s.venue_id());
    }
  } catch (const std::exception&) {
    // No memory for the list: the reconcile settles what the reply would have.
    reconcile = true;
  }
  if (reconcile) ask_reconcile(kReconcileOrdinary);
}

}  // namespace quovix::venues::gemini
