// Order entry's REST road: signed order requests (the fallback of the trade WebSocket and
// the whole road with ws_orders off), their replies, and the per-contract cancel-all of a
// lost trade link. A new order's, a cancel's and an amend's request are written into the
// venue's kept buffers; the reply's callback allocates, as do the cancel-all's requests and
// the body's padded copy of a reply; nothing here throws.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "gate_links.hpp"
#include "gate_order_side.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/gate/gate_md_feed.hpp"

namespace quovix::venues::gate {
namespace {

constexpr std::size_t kGrBodyLogMax = 120;
constexpr int32_t kGrServerError = 500;

uint64_t gr_tsc() noexcept { return order_stamp_tsc(); }

bool gr_ok_status(int32_t status) noexcept { return status >= 200 && status <= 299; }

}  // namespace

void GateUsdtVenue::send_command_rest(const OrderCommandView& cmd, const WorkingOrder* shadow,
                                      uint64_t engine_stamp) noexcept {
  const uint64_t start = gr_tsc();
  const bool cancel = cmd.kind == kGoKindCancel;
  const auto refuse = [&](RejectReason reason, std::string_view text) noexcept {
    OrderSide::reject_local(*this, cmd, reason, text);
    if (!cancel) erase_shadow_only(cmd.client_order_id);
    ++order_counters_.order_path_failures;
  };
  if (!has_rest_road() || (rest_hard_stop_ != 0 && !cancel) || md_ == nullptr) {
    refuse(RejectReason::VenueReject, "no order channel");
    return;
  }
  OrderShadow view;
  if (shadow != nullptr) view = wire_shadow(*shadow);
  const GateRestOrderSent sent{cmd.kind, cmd.instrument, cmd.client_order_id,
                               cmd.orig_client_order_id};
  bool built_ok = false;
  bool queued = false;
  uint64_t built = 0;
  try {
    OrderSide& side = order_side();
    // A new order's body, or a cancel's or amend's path and body, in one pass into the kept
    // buffer (the general builder's bytes); anything else the general way.
    RestRequest req;
    std::string_view method = "POST";
    std::string_view path = rest_orders_path_;
    std::string_view body;
    const OrderShadow* known = shadow != nullptr ? &view : nullptr;
    RefRequest ref;
    const std::size_t n = place_writer_.write_params(md_->names(), cmd, request_, sizeof request_);
    if (n != 0) {
      body = std::string_view(request_, n);
      built_ok = true;
    } else if (write_ref_request(rest_orders_path_, md_->names(), cmd, known, request_,
                                 sizeof request_, ref)) {
      method = ref.method;
      path = ref.path;
      body = ref.body;
      built_ok = true;
    } else if (build_order_request(config_.settle, md_->names(), cmd, known, req)) {
      method = req.method;
      path = req.path;
      body = req.body;
      built_ok = true;
    }
    built_ok = built_ok && sign_headers(credentials_, method, path, req.query, body,
                                        venue_now_ms() / 1000, side.headers);
    if (built_ok) {
      // One body means one size on both roads: the stream's upgrade carries the same header.
      side.headers.append(kSizeDecimalHeader);
      built = gr_tsc();
      // Only a request handed to the connection may leave the order working on a failure;
      // the test road takes the request as written (and may answer at once).
      const bool test_road = static_cast<bool>(rest_sender_);
      auto on_reply = [this, alive = std::weak_ptr<int>(alive_), sent,
                       test_road](const net::HttpResponse& r) {
        if (alive.expired()) return;
        OrderSide::on_rest_reply(*this, sent, test_road || r.written, r);
      };
      static_assert(RestChannel::Reply::fits_inline<decltype(on_reply)>);
      RestChannel::Reply reply = std::move(on_reply);
      queued = req.query.empty()
                   ? send_rest(method, path, side.headers, body, std::move(reply))
                   : send_rest(method, rest_target(req), side.headers, body, std::move(reply));
    }
  } catch (...) {
    // Out of memory for the request: the same answer as a full queue.
    built_ok = true;
    queued = false;
  }
  if (!built_ok) {
    refuse(RejectReason::VenueReject, "no order channel");
    return;
  }
  if (!queued) {
    refuse(RejectReason::TransportFull, "rest queue full");
    return;
  }
  latency_.note(engine_stamp, start, built, gr_tsc());
  if (!cancel) marks_.note_rest(cmd.client_order_id);
  rate_.record(1, monotonic_ns(), !cancel);
  OrderSide::count_sent(*this, cmd.kind, 1);
}

void GateUsdtVenue::OrderSide::on_rest_reply(GateUsdtVenue& v, const GateRestOrderSent& sent,
                                             bool written,
                                             const net::HttpResponse& response) noexcept {
  v.note_rest_reply(response);
  const char kind = letter(sent.kind);
  const bool is_cancel = sent.kind == kGoKindCancel;
  GateTradeReply reply;
  RestReplyRead read = RestReplyRead::unparseable;
  try {
    read = read_rest_order_reply(response, v.order_side().reply, reply);
  } catch (...) {
    // No memory for the body's copy: as unreadable as a broken body.
    reply = GateTradeReply{};
    reply.status = response.status;
    reply.label = kUnparseableLabel;
    reply.message = kUnparseableMessage;
  }
  if (read == RestReplyRead::transport) {
    ++v.rest_failures_;
    // A request that left may have been carried out: only a reconcile round can tell.
    if (written) {
      if (is_cancel) {
        v.cancel_outcome_unknown(sent.client_order_id, reply.message);
      } else {
        v.order_outcome_unknown(sent.client_order_id, reply.message);
      }
      return;
    }
    v.handle_order_reply(kind, sent.client_order_id, reply);
    v.ask_reconcile();
    return;
  }
  if (read == RestReplyRead::unparseable) {
    ++v.rest_failures_;
    const ErrorClass cls = unparseable_reply_class(response.status);
    // A gateway's error page, or an acceptance whose body does not read: the order (or its
    // amend) may be working, its cancel may have gone through.
    if (response.status >= kGrServerError || gr_ok_status(response.status)) {
      if (is_cancel) {
        v.cancel_outcome_unknown(sent.client_order_id, kUnparseableMessage);
      } else {
        v.order_outcome_unknown(sent.client_order_id, kUnparseableMessage);
      }
    } else {
      v.handle_order_reply(kind, sent.client_order_id, reply);
    }
    v.apply_error_class(cls, reply.label, reply.message, 0);
    return;
  }
  v.handle_order_reply(kind, sent.client_order_id, reply);
}

void GateUsdtVenue::cancel_all_async() noexcept {
  if (!has_rest_road() || !credentials_.complete() || md_ == nullptr) return;
  for (const uint32_t id : subscribed_) {
    const std::string_view contract = md_->names().name(id);
    // Without a contract the venue would cancel the whole account's orders.
    if (contract.empty()) continue;
    try {
      RestRequest req;
      if (!cancel_all_request(config_.settle, contract, req)) continue;
      const std::string headers = signed_headers(req);
      if (headers.empty()) continue;
      RestChannel::Reply reply =
          [this, alive = std::weak_ptr<int>(alive_),
           name = std::string(contract)](const net::HttpResponse& r) {
            if (alive.expired() || r.error == net::NetError::canceled) return;
            note_rest_reply(r);
            if (r.error == net::NetError::none && gr_ok_status(r.status)) return;
            ++rest_failures_;
            QUOVIX_LOG_ERROR("{}: cancel-all for {} failed: status={} {}", config_.name, name,
                             r.status, r.body.substr(0, kGrBodyLogMax));
          };
      if (!send_rest(req.method, rest_target(req), headers, {}, std::move(reply))) {
        QUOVIX_LOG_ERROR("{}: cancel-all for {} not queued", config_.name, contract);
      }
    } catch (const std::exception& e) {
      QUOVIX_LOG_ERROR("{}: cancel-all for {} not built: {}", config_.name, contract, e.what());
    }
  }
}

}  // namespace quovix::venues::gate
