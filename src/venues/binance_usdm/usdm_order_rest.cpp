// Orders over signed REST: the fallback of the WebSocket API and the whole road with
// order_api = "rest". The request's target is signed again each time the channel sends
// it; its reply is rewritten into the WebSocket API form and read like one. This road
// allocates (the reply's text).

#include <memory>
#include <string>

#include "quovix/core/clock.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance_common/signed_query.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "usdm_links.hpp"
#include "usdm_reply_state.hpp"
#include "venues/binance_common/order_reply_text.hpp"

namespace quovix::venues::binance_usdm {
namespace {

constexpr uint8_t kOrderRestCancel = 1;
constexpr uint8_t kOrderRestVenueReject = 64;
constexpr std::string_view kOrderRestPath = "/fapi/v1/order";

uint64_t order_rest_tsc() noexcept { return order_stamp_tsc(); }

}  // namespace

std::function<std::string()> BinanceUsdmVenue::signed_target(
    const binance::RestRequest& request) const {
  return binance::signed_rest_target(&signer_, this, request);
}

void BinanceUsdmVenue::send_command_rest(const OrderCommandView& cmd, const OrderShadow* shadow,
                                         uint64_t engine_stamp) noexcept {
  const uint64_t start = order_rest_tsc();
  const bool cancel = cmd.kind == kOrderRestCancel;
  RestChannel* rest = rest_channel();
  const bool road = order_rest_sender_ || rest != nullptr;
  const std::string_view symbol =
      symbols_ != nullptr && cmd.instrument < kUsdmPositions ? symbols_->upper(cmd.instrument)
                                                            : std::string_view{};
  auto refuse = [&](uint8_t reason, std::string_view text) noexcept {
    reject_command(cmd, reason, text);
    if (!cancel) {
      (void)orders_.erase(cmd.client_order_id);
      status_.shadows = static_cast<int64_t>(orders_.size());
    }
    ++status_.send_failures;
  };
  binance::RestRequest request{};
  request.query.reset();
  bool built = road && (!rest_stopped_ || cancel) && !symbol.empty();
  if (built) {
    QueryParams params;
    params.reset();
    built = order_params(params, cmd, shadow, symbol, order_venue_ms(),
                         static_cast<int32_t>(config_.recv_window_ms), signer_, false,
                         config_.post_only_rpi) &&
            params.ok && params.encode_signed(signer_, request.query);
  }
  if (!built) {
    refuse(kOrderRestVenueReject, "no order channel");
    return;
  }
  request.path = kOrderRestPath;
  const std::string_view method = cmd.kind == 0 ? "POST" : cancel ? "DELETE" : "PUT";
  uint64_t built_at = 0;
  bool queued = false;
  try {
    const RestOrderCapture capture{cmd.kind, cmd.instrument, cmd.client_order_id};
    auto reply = [this, alive = std::weak_ptr<int>(alive_),
                 capture](const net::HttpResponse& response) {
      if (alive.expired()) return;
      wrap_rest_reply(capture, response);
    };
    static_assert(RestChannel::Reply::fits_inline<decltype(reply)>);
    const std::string_view headers = order_key_header();
    built_at = order_rest_tsc();
    queued = order_rest_sender_
                 ? order_rest_sender_(method, signed_target(request), headers, std::move(reply))
                 : binance::request_signed(*rest, method, &signer_, this, request, headers,
                                           std::move(reply));
  } catch (...) {
    queued = false;  // out of memory for the request: the same answer as a full queue
  }
  if (!queued) {
    refuse(static_cast<uint8_t>(RejectReason::TransportFull), "rest queue full");
    return;
  }
  latency_.note(engine_stamp, start, built_at, order_rest_tsc());
  if (!cancel) marks_.note_rest(cmd.client_order_id);
  rate_.record(cancel ? 1 : 0, net::Reactor::monotonic_ns(), !cancel);
  if (cmd.kind == 0) {
    ++status_.orders;
  } else if (cancel) {
    ++status_.cancels;
  } else {
    ++status_.replaces;
  }
}

void BinanceUsdmVenue::wrap_rest_reply(const RestOrderCapture& capture,
                                       const net::HttpResponse& response) noexcept {
  ++status_.rest_replies;
  read_rate_headers(response);
  const uint64_t id = capture.client_order_id;
  const bool cancel = capture.kind == kOrderRestCancel;
  const char letter = capture.kind == 0 ? 'n' : cancel ? 'c' : 'r';
  auto refuse = [&](int32_t code, std::string_view text) noexcept {
    if (cancel) {
      post_cancel_reject(capture.instrument, id, kOrderRestVenueReject, code, text);
      return;
    }
    post_reject(capture.instrument, id, kOrderRestVenueReject, code, text);
    (void)orders_.erase(id);
    status_.shadows = static_cast<int64_t>(orders_.size());
  };

  if (response.error != net::NetError::none) {
    ++status_.rest_errors;
    const std::string_view why = net::net_error_name(response.error);
    // Written, the venue may have acted on it, whatever the kind: only the venue knows.
    // The shadows stay; a refusal would let the engine forget a working order.
    if (response.written) {
      if (cancel) {
        cancel_outcome_unknown(id, why);
      } else {
        order_outcome_unknown(id, why);
      }
      return;
    }
    refuse(0, why);
    order_reconcile();
    return;
  }
  OrderReplies* state = order_replies();
  binance::WsApiReply reply;
  const std::string_view body = response.body.empty() ? std::string_view("{}") : response.body;
  const bool parsed = state != nullptr &&
                      binance::read_rest_order_reply(*state->reader, state->rest_text, letter,
                                                     id, response.status, body, reply);
  if (!parsed) {
    const bool accepted = response.status >= 200 && response.status < 300;
    // A request the venue took, or one answered by a gateway's error page, may have been
    // carried out: a new order or a modify may work, a cancel may have gone through.
    if (accepted || response.status >= 500 || response.status == 408) {
      const std::string_view why = accepted ? std::string_view("unparseable REST reply")
                                            : std::string_view("HTTP error page");
      if (cancel) {
        cancel_outcome_unknown(id, why);
      } else {
        order_outcome_unknown(id, why);
      }
      return;
    }
    refuse(response.status, "unparseable REST reply");
    return;
  }
  if (response.status > 399) reply.is_error = true;
  on_order_reply(letter, id, reply);
}

}  // namespace quovix::venues::binance_usdm
