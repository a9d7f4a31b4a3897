// Orders over signed REST: the fallback of the trade connection and the whole road with
// order_api = "rest". POST /api/v5/trade/order, cancel-order or amend-order with the args
// object as the body, signed at the send; the reply is read with the trade frames' reader
// and booked the same way. This road allocates (headers, the reply's callback, the copy).

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "okx_trade_side.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace quovix::venues::okx {
namespace {

constexpr std::size_t kRestPadding = 64;
constexpr int32_t kRestUnauthorized = 401;
constexpr int32_t kRestTooMany = 429;
constexpr int32_t kRestServerError = 500;
constexpr std::string_view kRestUnparseable = "unparseable REST reply";

uint64_t rest_tsc() noexcept { return order_stamp_tsc(); }

std::string_view rest_order_path(uint8_t kind) noexcept {
  return kind == kOrdKindNew      ? "/api/v5/trade/order"
         : kind == kOrdKindCancel ? "/api/v5/trade/cancel-order"
                                  : "/api/v5/trade/amend-order";
}

char rest_letter(uint8_t kind) noexcept {
  return kind == kOrdKindNew ? 'n' : kind == kOrdKindCancel ? 'c' : 'r';
}

ErrorClass rest_unparseable_class(int32_t status) noexcept {
  if (status == kRestUnauthorized) return ErrorClass::fatal;
  if (status == kRestTooMany) return ErrorClass::rate_limited;
  if (status >= kRestServerError) return ErrorClass::busy;
  return ErrorClass::none;
}

}  // namespace

void OkxVenue::send_command_rest(const OrderCommandView& cmd, const OrderShadow* shadow,
                                 uint64_t engine_stamp) noexcept {
  const uint64_t start = rest_tsc();
  const bool cancel = cmd.kind == kOrdKindCancel;
  const auto refuse = [&](RejectReason reason, std::string_view text) noexcept {
    TradeSide::refuse(*this, cmd, reason, text);
    if (!cancel) erase_shadow(cmd.client_order_id);
    ++status_.send_failures;
  };
  const bool road = rest_body_sender_ || rest_ != nullptr;
  char body[kOrderArgsBytes];
  const std::size_t n = road && (rest_hard_stop_ == 0 || cancel)
                            ? write_order_args(order_args_, cmd, shadow, false, body, sizeof body)
                            : 0;
  if (n == 0) {
    refuse(RejectReason::VenueReject, "no order channel");
    return;
  }
  const std::string_view path = rest_order_path(cmd.kind);
  const std::string_view text(body, n);
  uint64_t built = 0;
  bool queued = false;
  try {
    const std::string_view headers = signed_order_headers("POST", path, text);
    const RestOrderSent sent{cmd.kind, cmd.instrument, cmd.client_order_id,
                             cmd.orig_client_order_id, rest_generation_};
    // Only a request handed to the connection may leave the order working on a failure;
    // the test sender takes the request as written (and may answer at once).
    const bool test_road = static_cast<bool>(rest_body_sender_);
    auto on_reply = [this, alive = std::weak_ptr<int>(alive_), sent,
                     test_road](const net::HttpResponse& r) {
      if (alive.expired()) return;
      TradeSide::on_rest_reply(*this, sent, test_road || r.written, r);
    };
    built = rest_tsc();
    if (test_road) {
      queued = send_rest_request("POST", path, headers, text, std::move(on_reply));
    } else {
      static_assert(RestChannel::Reply::fits_inline<decltype(on_reply)>);
      queued = rest_->request("POST", path, RestChannel::Reply(std::move(on_reply)), headers, text);
    }
  } catch (...) {
    queued = false;  // out of memory for the request: the same answer as a full queue
  }
  if (!queued) {
    refuse(RejectReason::TransportFull, "rest queue full");
    return;
  }
  latency_.note(engine_stamp, start, built, rest_tsc());
  if (!cancel) marks_.note_rest(cmd.client_order_id);
  rate_.record(1, monotonic_ns(), !cancel);
  TradeSide::count_sent(*this, cmd.kind, 1);
}

void OkxVenue::TradeSide::on_rest_reply(OkxVenue& v, const RestOrderSent& sent, bool written,
                                        const net::HttpResponse& response) noexcept {
  if (sent.generation != v.rest_generation_) return;
  ++v.status_.rest_replies;
  const char letter = rest_letter(sent.kind);
  const bool fresh = sent.kind == kOrdKindNew;
  const bool cancel = sent.kind == kOrdKindCancel;
  if (response.error != net::NetError::none || response.status == 0) {
    ++v.status_.rest_errors;
    const std::string_view why = net::net_error_name(response.error);
    // A request that left may have been carried out: only a reconcile round can tell.
    if (written) {
      if (fresh) {
        v.order_outcome_unknown(sent.client_order_id, why);
      } else {
        v.cancel_or_amend_unknown(cancel, sent.client_order_id, why);
      }
      return;
    }
    WsReply failed;
    failed.msg = why;
    v.apply_order_reply(letter, sent.client_order_id, failed);
    v.ask_reconcile();
    return;
  }
  WsReply reply;
  uint8_t read = kWsMalformed;
  try {
    TradeSide& side = v.trade_side();
    side.body.assign(response.body);
    side.body.append(kRestPadding, '\0');
    read = parse_ws_event(side.rest, side.body.data(), response.body.size(), reply);
  } catch (...) {
    read = kWsMalformed;  // no memory for the copy: as unreadable as a broken body
  }
  if (read != kWsParsed) {
    ++v.status_.rest_errors;
    const int32_t status = response.status;
    const ErrorClass cls = rest_unparseable_class(status);
    // A gateway's error page: the order may be working.
    if (fresh && status >= kRestServerError) {
      v.order_outcome_unknown(sent.client_order_id, kRestUnparseable);
      v.apply_error_class(cls, status, kRestUnparseable);
      return;
    }
    // The server may have applied the amend or cancel before its error page, or accepted
    // it with a body that does not read: a round tells.
    if (status >= kRestServerError || (status >= 200 && status < 300)) {
      v.cancel_or_amend_unknown(cancel, sent.client_order_id, kRestUnparseable);
      v.apply_error_class(cls, status, kRestUnparseable);
      return;
    }
    WsReply unread;
    unread.code = status;
    unread.msg = kRestUnparseable;
    v.apply_order_reply(letter, sent.client_order_id, unread);
    v.apply_error_class(cls, status, kRestUnparseable);
    return;
  }
  if (response.status != 200 && reply.code == 0) reply.code = response.status;
  v.apply_order_reply(letter, sent.client_order_id, reply);
}

}  // namespace quovix::venues::okx
