// The replies of the order requests: a POST /orders reply becomes an acknowledgement, a
// reject, or (when the order may be working without the venue having said so) a
// reconcile; a DELETE reply becomes a cancel-refused event, or a canceled one when the
// user channel is not there to report it. Refusals go through the venue's error policy.
// Venue thread only; replies allocate their texts.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "venues/coinbase/coinbase_venue.hpp"
#include "venues/coinbase/exchange_user_frames.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr std::size_t kCrBodyTextMax = 120;

bool cr_ok_status(int32_t status) noexcept { return status >= 200 && status <= 299; }

// The error statuses the venue documents for its REST API; any other leaves a write's fate
// open.
bool cr_documented_error(int32_t status) noexcept {
  return status == 400 || status == 401 || status == 403 || status == 404 || status == 429;
}

}  // namespace

void CoinbaseExchangeVenue::on_order_reply(uint64_t client_order_id, const net::HttpResponse& r,
                                           bool written) noexcept {
  ++orders_.replies;
  ++rest_replies_;
  marks_.answer(client_order_id);
  const ExShadow* s = shadows_.find(client_order_id);
  const InstrumentId instrument{s != nullptr ? s->instrument : kExNoInstrument};
  const ClientOrderId id{client_order_id};
  const auto reject = [&](RejectReason reason, int32_t status, std::string_view text) {
    (void)erase_shadow(client_order_id);
    note_order_event(
        event_writer_ != nullptr &&
        emit_order_reject(*event_writer_, venue_id_, instrument, id, reason, status, text));
  };
  try {
    if (r.error != net::NetError::none) {
      ++orders_.failed_replies;
      ++rest_errors_;
      const std::string why = fmt::format("POST /orders: {}", net::net_error_name(r.error));
      if (written) {
        order_outcome_unknown(client_order_id, why);
        return;
      }
      // Never written: the venue cannot have it.
      reject(RejectReason::VenueReject, 0, why);
      return;
    }
    if (cr_ok_status(r.status)) {
      OrderRecord order;
      const std::string bad = parse_order_reply(r.body, order);
      if (!bad.empty()) {
        // A success the body does not spell out may still have placed the order.
        ++orders_.failed_replies;
        ++rest_errors_;
        order_outcome_unknown(client_order_id, bad);
        return;
      }
      if (order.status == "rejected") {
        reject(rejected_order_reason(order.reject_reason), r.status,
               order.reject_reason.empty() ? std::string_view("rejected")
                                           : std::string_view(order.reject_reason));
        return;
      }
      if (s != nullptr && user_decoder_ != nullptr) {
        (void)user_decoder_->remember(order.id, client_order_id,
                                      static_cast<int32_t>(s->instrument), s->side, s->quantity,
                                      order.filled_size);
      }
      remember_venue_order_id(order.id, client_order_id);
      if (config_.emit_ack_from_response) {
        note_order_event(event_writer_ != nullptr &&
                         emit_order_ack(*event_writer_, venue_id_, instrument, id, order.id, false,
                                        order.created_at));
      }
      return;
    }
    ++orders_.failed_replies;
    ++rest_errors_;
    const std::string message = reply_message(r.body);
    const RejectVerdict verdict = classify_exchange_error(r.status, message);
    const auto error_class = static_cast<uint8_t>(verdict.error_class());
    if (r.status >= 500 || !cr_documented_error(r.status)) {
      // A failing venue may have taken the order before it failed.
      order_outcome_unknown(client_order_id, message.empty()
                                                 ? fmt::format("status={}", r.status)
                                                 : fmt::format("status={} {}", r.status, message));
      on_error_reply(error_class, r.status, message);
      return;
    }
    reject(verdict.reason(), r.status,
           message.empty() ? std::string_view(r.body).substr(0, kCrBodyTextMax)
                           : std::string_view(message));
    on_error_reply(error_class, r.status, message);
  } catch (const std::exception& ex) {
    // Nothing decided yet: the venue's own record tells.
    order_outcome_unknown(client_order_id, ex.what());
  }
}

void CoinbaseExchangeVenue::on_cancel_reply(uint64_t client_order_id,
                                            const net::HttpResponse& r) noexcept {
  ++orders_.replies;
  ++rest_replies_;
  const ExShadow* s = shadows_.find(client_order_id);
  const InstrumentId instrument{s != nullptr ? s->instrument : kExNoInstrument};
  const ClientOrderId id{client_order_id};
  // The venue may have cancelled it (no answer, a server error, an acceptance that does
  // not read): no event, the shadow stays, a round tells.
  const auto unknown = [&](std::string_view why) {
    ++orders_.unknown_outcomes;
    ++rest_errors_;
    QUOVIX_LOG_WARN("{}: cancel of order {} outcome unknown ({}); asking the venue to reconcile",
                    config_.name, format_client_order_id(id).view(), why);
    ask_order_reconcile();
  };
  try {
    std::string text;
    if (r.error != net::NetError::none) {
      unknown(net::net_error_name(r.error));
      return;
    }
    if (r.status >= 500 || (!cr_ok_status(r.status) && !cr_documented_error(r.status))) {
      unknown("status=" + std::to_string(r.status));
      return;
    }
    if (cr_ok_status(r.status)) {
      // A live user channel books the cancellation with its own done message.
      if (user_channel_up()) return;
      std::vector<std::string> ids;
      const std::string bad = parse_cancelled_ids(r.body, ids);
      if (!bad.empty()) {
        unknown(bad);
        return;
      }
      const std::string_view venue_order_id =
          ids.empty() ? std::string_view{} : std::string_view(ids.front());
      // What filled before the cancel, as the user channel last told it.
      int64_t filled = 0;
      if (user_decoder_ != nullptr && !venue_order_id.empty()) {
        if (const KnownOrder* known = user_decoder_->find(venue_order_id); known != nullptr) {
          filled = known->filled;
        }
      }
      (void)erase_shadow(client_order_id);
      note_order_event(event_writer_ != nullptr &&
                       emit_order_canceled(*event_writer_, venue_id_, instrument, id,
                                           venue_order_id, filled, 0));
      return;
    } else {
      text = reply_message(r.body);
    }
    ++orders_.failed_replies;
    ++rest_errors_;
    const RejectVerdict verdict = classify_exchange_error(r.status, text);
    // Not found or already done: canceled or filled, which the order's executions tell.
    const bool gone = verdict.reason() == RejectReason::VenueUnknownOrder;
    note_order_event(event_writer_ != nullptr &&
                     emit_cancel_reject(*event_writer_, venue_id_, instrument, id, verdict.reason(),
                                        r.status, text, gone ? kRejectOutcomeOpen : uint8_t{0}));
    on_error_reply(static_cast<uint8_t>(verdict.error_class()), r.status, text);
    if (gone) ask_order_reconcile();
  } catch (const std::exception& ex) {
    QUOVIX_LOG_ERROR("{}: cancel reply of order {} not read: {}", config_.name,
                     format_client_order_id(id).view(), ex.what());
    ask_order_reconcile();
  }
}

void CoinbaseExchangeVenue::order_outcome_unknown(uint64_t client_order_id,
                                                  std::string_view why) noexcept {
  ++orders_.unknown_outcomes;
  QUOVIX_LOG_WARN("{}: order {} outcome unknown ({}); asking the venue to reconcile", config_.name,
                  format_client_order_id(ClientOrderId{client_order_id}).view(), why);
  ask_order_reconcile();
}

void CoinbaseExchangeVenue::note_order_event(bool published) noexcept {
  ++orders_.order_events;
  if (published) return;
  // The engine would wait for an answer that never comes: a snapshot tells it instead.
  ++orders_.events_refused;
  QUOVIX_LOG_ERROR("{}: order event not published; asking a reconcile", config_.name);
  ask_order_reconcile();
}

}  // namespace quovix::venues::coinbase
