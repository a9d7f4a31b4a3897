// Orders over signed REST: the fallback of the trade API and the whole road with
// order_api = "rest". POST /v5/order/create, /amend or /cancel with the order body,
// signed at the moment of the send; the reply is read into the trade API's record and
// booked the same way. Once warm a command costs no allocation: the body is written on
// the stack, signed into the venue's kept texts, and the reply's captures stay inside the
// channel's inline room; the channel copies the request into its kept slot.

#include <memory>
#include <string>
#include <string_view>

#include "bybit_trade_state.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/bybit/order_requests.hpp"
#include "venues/bybit/signing.hpp"
#include "venues/bybit/trade_frame.hpp"

namespace quovix::venues::bybit {
namespace {

constexpr uint8_t kRestCancel = 1;

uint64_t rest_tsc() noexcept { return order_stamp_tsc(); }

std::string_view order_path(uint8_t kind) noexcept {
  return kind == 0             ? "/v5/order/create"
         : kind == kRestCancel ? "/v5/order/cancel"
                               : "/v5/order/amend";
}

}  // namespace

void BybitVenue::send_command_rest(const OrderCommandView& cmd, const OrderShadow* shadow,
                                   uint64_t engine_stamp) noexcept {
  const uint64_t start = rest_tsc();
  const bool cancel = cmd.kind == kRestCancel;
  const auto refuse = [&](RejectReason reason, std::string_view text) noexcept {
    refuse_command(cmd, reason, text);
    if (!cancel) {
      (void)orders_.erase(cmd.client_order_id);
      status_.shadows = static_cast<int64_t>(orders_.size());
    }
    ++status_.send_failures;
  };
  const bool road = order_rest_ || rest_ != nullptr;
  char body[kOrderArgsBytes];
  const std::size_t n = road && (rest_paused_ == 0 || cancel)
                            ? encode_order_args(request_, cmd, shadow, body, sizeof body)
                            : 0;
  if (n == 0) {
    refuse(RejectReason::VenueReject, "no order channel");
    return;
  }
  const std::string_view path = order_path(cmd.kind);
  uint64_t built = 0;
  bool queued = false;
  try {
    const std::string_view payload(body, n);
    sign_headers_into(rest_sign_lines_, rest_sign_message_, *request_.keys, venue_now_ms().first,
                      request_.recv_window_ms, payload, true);
    const CorkedEntry sent{cmd.kind, cmd.instrument, cmd.client_order_id, cmd.orig_client_order_id};
    auto reply = [this, alive = std::weak_ptr<int>(alive_), sent](const net::HttpResponse& r) {
      if (alive.expired()) return;
      on_rest_order_reply(sent, r);
    };
    static_assert(sizeof reply <= 64, "a REST order's reply must fit RestChannel::Reply");
    built = rest_tsc();
    queued = order_rest_
                 ? order_rest_("POST", path, rest_sign_lines_, payload, std::move(reply))
                 : rest_->request("POST", path, std::move(reply), rest_sign_lines_, payload);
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
  count_sent(cmd.kind, 1);
}

void BybitVenue::on_rest_order_reply(const CorkedEntry& sent,
                                     const net::HttpResponse& response) noexcept {
  ++status_.rest_replies;
  apply_rate_headers(response, true);
  const char letter = trade_letter(sent.kind);
  OpReply reply;
  RestReplyRead read = RestReplyRead::unreadable;
  try {
    read = read_rest_order_reply(trade_state().rest, response, reply);
  } catch (...) {
    // No memory for the reply's copy: as good as no reply.
    reply = OpReply{};
    reply.ret_msg = "out of memory";
    read = RestReplyRead::transport;
  }
  if (read == RestReplyRead::transport) {
    ++status_.rest_errors;
    // The request may have reached the venue: a new order may be working, a cancel or an
    // amend may have been applied.
    write_outcome_unknown(letter, sent.client_order_id, reply.ret_msg);
    return;
  }
  // A gateway's error page, a body the venue sent with a success status, or any 5xx even
  // with the venue's own code in it: the request may have been carried out.
  const bool server_error = response.status > 499;
  if (read == RestReplyRead::unreadable || (server_error && reply.ok == 0)) {
    if (read == RestReplyRead::unreadable) ++status_.rest_errors;
    const bool taken = response.status >= 200 && response.status < 300;
    if (server_error || taken) {
      write_outcome_unknown(letter, sent.client_order_id,
                            read == RestReplyRead::unreadable ? "unreadable reply" : reply.ret_msg);
      // A 5xx still backs order entry off as a busy venue.
      apply_error_class(unparseable_reply_class(response.status), response.status,
                        read == RestReplyRead::unreadable ? kUnparseableRestReply : reply.ret_msg,
                        0);
      return;
    }
    RetCodeClass cls;
    cls.error_class = unparseable_reply_class(response.status);
    book_order_reply(letter, sent.client_order_id, sent.instrument, reply, cls);
    return;
  }
  // retCode 0 under another status carries the status as its code: the status's class.
  if (reply.ok == 0 && response.status != 200 && reply.ret_code == response.status) {
    if (response.status >= 200 && response.status < 300) {
      write_outcome_unknown(letter, sent.client_order_id, "retCode 0 under another success status");
      return;
    }
    RetCodeClass cls;
    cls.error_class = unparseable_reply_class(response.status);
    book_order_reply(letter, sent.client_order_id, sent.instrument, reply, cls);
    return;
  }
  book_order_reply(letter, sent.client_order_id, sent.instrument, reply,
                   classify_ret_code(reply.ret_code, reply.ret_msg));
}

}  // namespace quovix::venues::bybit
