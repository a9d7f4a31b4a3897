// The trade connection: its link states (auth on every upgrade, Live once the auth reply
// succeeds, the loss with its settlement and cancel-all), its frames, the booking of every
// order reply (trade API and REST), the rate-limit figures and the error classes.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "bybit_links.hpp"
#include "bybit_trade_state.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/orders/client_order_id.hpp"
#include "quovix/venues/orders/order_command_view.hpp"
#include "venues/bybit/trade_frame.hpp"

namespace quovix::venues::bybit {
namespace {

constexpr int64_t kTradeSecondNs = 1'000'000'000;
constexpr int64_t kIpBanNs = 600 * kTradeSecondNs;
constexpr int64_t kRateCoolDownMs = 10'000;
constexpr int64_t kRateCoolDownCapMs = 600'000;
constexpr uint8_t kConnUpgraded = 5;
constexpr int32_t kRetReqIdDuplicated = 20006;

}  // namespace

// ---- the connection ----

void BybitVenue::open_trade_connection() {
  trade_link_ = kLinkDown;
  if (private_channels_ == 0 || !config_.ws_orders || reactor_ == nullptr ||
      config_.ws_api_url.empty()) {
    return;
  }
  (void)trade_state();
  Links& l = links();
  trade_wire_ = nullptr;
  l.trade.destroy();
  net::ConnectionOptions options = connection_options(config_.ws_api_url, true, false);
  const bool secure = tls_url(options.url);
  l.trade.build(*reactor_, std::move(options), l.trade_handler, secure);
  trade_wire_ = l.trade.order_wire();
  l.trade.start();
}

void BybitVenue::close_trade_connection() noexcept {
  if (!links_ || !links_->trade.exists()) return;
  // The venue's own stop must not start a cancel-all.
  closing_trade_ = 1;
  links_->trade.stop();
  closing_trade_ = 0;
}

void BybitVenue::on_trade_state(uint8_t connection_state) noexcept {
  const uint8_t previous = trade_link_;
  if (connection_state == kConnUpgraded) {
    if (links_ && links_->trade.exists()) (void)send_auth(links_->trade);
    status_.order_state = kLinkConnecting;
    if (previous == kLinkConnecting) return;
    trade_link_ = kLinkConnecting;
    trade_channel_lost(previous);
    return;
  }
  const uint8_t link = link_of_connection(connection_state);
  if (link == kLinkStale) {
    status_.order_state = kLinkLive;
    trade_link_ = kLinkStale;
    return;
  }
  status_.order_state = link;
  if (link == previous) return;
  trade_link_ = link;
  if (link != kLinkLive) {
    trade_channel_lost(previous);
    return;
  }
  if (previous == kLinkStale) {
    drain_commands();
    return;
  }
  if (event_writer_ != nullptr) {
    (void)publish_link_state_for(*event_writer_, venue_id_, LinkClass::Private, LinkState::Live);
  }
  QUOVIX_LOG_INFO("{}: trade channel -> Live", config_.name);
  drain_commands();
  if (trade_ever_live_ != 0 && !config_.dry_run) ask_reconcile();
  trade_ever_live_ = 1;
}

void BybitVenue::trade_channel_lost(uint8_t previous) noexcept {
  // Frames sent on the lost connection get no answer there; REST requests still may.
  marks_.answer_all_but_rest();
  if (previous != kLinkLive && previous != kLinkStale) return;
  if (event_writer_ != nullptr) {
    (void)publish_link_state_for(*event_writer_, venue_id_, LinkClass::Private,
                                 LinkState::Disconnected);
  }
  QUOVIX_LOG_WARN("{}: trade channel lost", config_.name);
  if (config_.cancel_on_order_channel_loss && !config_.dry_run && connected_ != 0 &&
      closing_trade_ == 0 && (rest_ != nullptr || rest_sender_) && keys_.complete()) {
    try {
      cancel_all_async();
    } catch (...) {
      QUOVIX_LOG_ERROR("{}: cancel-all after the trade channel loss not sent", config_.name);
    }
  }
}

void BybitVenue::send_trade_ping() noexcept {
  if (trade_wire_ == nullptr || (trade_link_ != kLinkLive && trade_link_ != kLinkStale)) return;
  constexpr std::string_view kPing = R"({"req_id":"ping","op":"ping"})";
  std::memcpy(frame_, kPing.data(), kPing.size());
  if (trade_wire_->send_text(frame_, kPing.size())) return;
  ++status_.send_failures;
  if (links_) ++links_->send_failures[kSlotTrade];
}

void BybitVenue::tick_orders() noexcept {
  note_order_table_room(table_latch_, name(), orders_.size());
}

// ---- frames ----

void BybitVenue::on_trade_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->recorders[kSlotTrade].is_open()) {
    links_->recorders[kSlotTrade].write(recv_ns, frame);
  }
  OpReply reply;
  uint8_t read = kTradeFrameMalformed;
  try {
    read = parse_trade_frame(trade_state().frames, frame.data(), frame.size(), reply);
  } catch (...) {
    read = kTradeFrameMalformed;  // no memory for the parser
  }
  if (read == kTradeFrameMalformed) {
    ++order_counters_.malformed_frames;
    ++status_.malformed;
    QUOVIX_LOG_WARN("{}: malformed trade frame", config_.name);
    return;
  }
  if (read != kTradeFrameReply) return;
  if (reply.op == "auth") {
    on_trade_auth(reply);
    return;
  }
  if (reply.no_ret_code != 0 || reply.op == "ping" || reply.op == "pong") return;
  const DecodedRequestId id = decode_trade_request_id(reply.req_id);
  if (id.ok && (id.letter == 'n' || id.letter == 'c' || id.letter == 'r')) {
    on_trade_reply(id.letter, id.client_order_id, reply);
    return;
  }
  if (reply.ok == 0) {
    ++order_counters_.foreign_errors;
    QUOVIX_LOG_WARN("{}: trade error for '{}': {} {}", config_.name, reply.req_id, reply.ret_code,
                    reply.ret_msg);
  }
}

void BybitVenue::on_trade_auth(const OpReply& reply) noexcept {
  if (reply.ok != 0) {
    QUOVIX_LOG_INFO("{}: trade stream authenticated", config_.name);
    // The session waiting for its auth runs its open step and, declared live by the
    // connection itself, goes live.
    if (links_) {
      if (links_->trade.plain) links_->trade.plain->begin_subscribe();
      if (links_->trade.tls) links_->trade.tls->begin_subscribe();
    }
    return;
  }
  QUOVIX_LOG_ERROR("{}: trade auth failed: {} {}", config_.name, reply.ret_code, reply.ret_msg);
  ErrorClass cls = classify_ret_code(reply.ret_code, reply.ret_msg).error_class;
  if (cls == ErrorClass::none) cls = ErrorClass::fatal;
  apply_error_class(cls, reply.ret_code, reply.ret_msg, reply.limit_reset_ms);
}

// ---- replies ----

void BybitVenue::on_trade_reply(char letter, uint64_t client_order_id,
                                const OpReply& reply) noexcept {
  // The refused cancel never ran: REST takes no reqId to repeat.
  if (letter == 'c' && reply.ok == 0 && reply.ret_code == kRetReqIdDuplicated &&
      resend_cancel_rest(client_order_id)) {
    return;
  }
  book_order_reply(letter, client_order_id, UINT32_MAX, reply,
                   classify_ret_code(reply.ret_code, reply.ret_msg));
}

bool BybitVenue::resend_cancel_rest(uint64_t client_order_id) noexcept {
  const OrderShadow* shadow = orders_.find(client_order_id);
  if (shadow == nullptr) return false;
  ++order_counters_.ws_fallbacks;
  QUOVIX_LOG_WARN("{}: cancel {} refused as a repeated reqId; sent again over REST", config_.name,
                  format_client_order_id(ClientOrderId{client_order_id}).view());
  OrderCommandView cmd;
  cmd.kind = 1;
  cmd.instrument = shadow->instrument;
  cmd.client_order_id = client_order_id;
  send_command_rest(cmd, shadow, 0);
  return true;
}

void BybitVenue::book_order_reply(char letter, uint64_t id, uint32_t instrument,
                                  const OpReply& reply, const RetCodeClass& cls) noexcept {
  if (reply.limit >= 0 && reply.limit_status >= 0)
    apply_rate_limit(reply.limit, reply.limit_status);
  if (reply.ok == 0 && cls.outcome_unknown != 0) {
    // The venue may have acted on the request: the shadows stay for the reconcile round.
    write_outcome_unknown(letter, id, reply.ret_msg);
    apply_error_class(cls.error_class, reply.ret_code, reply.ret_msg, reply.limit_reset_ms);
    return;
  }
  if (letter != 'c') marks_.answer(id);
  const OrderShadow* shadow = orders_.find(id);
  if (shadow != nullptr) instrument = shadow->instrument;
  const InstrumentId ins{instrument};
  const int64_t venue_ns = reply.time_now_ms * 1'000'000;
  RingWriter* w = event_writer_;
  const bool ok = reply.ok != 0;
  if (letter == 'c') {
    if (ok) {
      // The private stream reports the cancel itself while it runs.
      if (status_.user_state == kLinkLive) return;
      if (w != nullptr) {
        (void)emit_order_canceled(*w, venue_id_, ins, ClientOrderId{id}, reply.order_id, 0,
                                  venue_ns);
      }
      orders_.drop(id);
    } else if (w != nullptr) {
      // An order already gone is held open by the engine until its fills or a snapshot
      // close it: cancelling it again would be refused again.
      (void)emit_cancel_reject(
          *w, venue_id_, ins, ClientOrderId{id}, cls.reason, reply.ret_code, reply.ret_msg,
          cls.reason == RejectReason::VenueUnknownOrder ? kRejectOutcomeOpen : 0);
    }
  } else if (ok) {
    const bool amend = letter == 'r';
    if (amend && shadow != nullptr) {
      const uint64_t link = shadow->link_id;
      const uint64_t prev = shadow->prev_client_id;
      // A full alias table leaves the alias out: the stream then names the first id.
      if (link != 0 && link != id) (void)orders_.index(link, id);
      if (prev != 0 && prev != id) (void)orders_.erase(prev);
    }
    if ((amend || config_.emit_ack_from_response) && w != nullptr) {
      (void)emit_order_ack(*w, venue_id_, ins, ClientOrderId{id}, reply.order_id, amend, venue_ns);
    }
  } else {
    if (w != nullptr) {
      (void)emit_order_reject(*w, venue_id_, ins, ClientOrderId{id}, cls.reason, reply.ret_code,
                              reply.ret_msg);
    }
    (void)orders_.erase(id);
  }
  status_.shadows = static_cast<int64_t>(orders_.size());
  ++status_.order_events;
  if (!ok) apply_error_class(cls.error_class, reply.ret_code, reply.ret_msg, reply.limit_reset_ms);
}

// ---- rate figures and error classes ----

void BybitVenue::apply_rate_limit(int64_t limit, int64_t remaining) noexcept {
  RateWindow& win = rate_.order_windows[0];
  if (win.active == 0) return;
  const int64_t now = monotonic_ns();
  if (win.interval > 0 && now - win.start >= win.interval) {
    win.pending = 0;
    win.start = now - ((now + win.offset) % win.interval + win.interval) % win.interval;
  }
  const int64_t cap = std::min<int64_t>(limit, UINT32_MAX);
  win.limit = static_cast<uint32_t>(cap);
  win.used = static_cast<uint32_t>(std::clamp<int64_t>(cap - remaining, 0, cap));
}

void BybitVenue::apply_rate_headers(const net::HttpResponse& response,
                                    bool order_endpoint) noexcept {
  if (order_endpoint) {
    const RateLimitHeaders h = read_rate_limit_headers(response);
    if (h.limit >= 0 && h.limit_status >= 0) apply_rate_limit(h.limit, h.limit_status);
  }
  if (response.status != 403) return;
  (void)rate_.penalize(kIpBanNs, monotonic_ns());
  ++order_counters_.rate_refusals;
  QUOVIX_LOG_ERROR("{}: HTTP 403 (IP rate limit): REST paused for 10 minutes", config_.name);
}

void BybitVenue::apply_error_class(ErrorClass cls, int32_t ret_code, std::string_view message,
                                   int64_t reset_ms) noexcept {
  const int64_t now = monotonic_ns();
  switch (cls) {
    case ErrorClass::none:
      return;
    case ErrorClass::busy:
      (void)rate_.penalize(kTradeSecondNs, now);
      return;
    case ErrorClass::rate_limited: {
      // Until the venue's window resets; a reset time further out than a ban is not
      // believed.
      const int64_t venue_ms = venue_now_ms().first;
      const int64_t wait_ms = reset_ms > 0
                                  ? std::clamp<int64_t>(reset_ms - venue_ms, 0, kRateCoolDownCapMs)
                                  : kRateCoolDownMs;
      ++order_counters_.rate_limited;
      QUOVIX_LOG_WARN("{}: rate limited ({} {}); cooling down {} ms", config_.name, ret_code,
                      message, wait_ms);
      (void)rate_.penalize(wait_ms * 1'000'000, now);
      return;
    }
    case ErrorClass::clock:
      want_clock_resync();
      request_server_time();
      return;
    case ErrorClass::order_state:
      ask_reconcile();
      return;
    case ErrorClass::filter_rule:
      QUOVIX_LOG_ERROR("{}: venue rejected a precision/filter rule ({} {}); check tick/lot config",
                       config_.name, ret_code, message);
      return;
    case ErrorClass::hard_stop:
      // Every occurrence is logged; the engine is asked to kill the venue once.
      rate_.halted = 1;
      QUOVIX_LOG_ERROR("{}: REST hard stop ({} {})", config_.name, ret_code, message);
      if (rest_paused_ != 0) return;
      rest_paused_ = 1;
      if (event_writer_ != nullptr) {
        (void)emit_venue_halt(*event_writer_, venue_id_, KillReason::VenueHardStop);
      }
      return;
    case ErrorClass::fatal:
      QUOVIX_LOG_ERROR("{}: fatal venue error ({} {}); order entry disabled", config_.name,
                       ret_code, message);
      if (venue_fatal_ != 0) return;
      venue_fatal_ = 1;
      if (event_writer_ != nullptr) {
        (void)emit_venue_halt(*event_writer_, venue_id_, KillReason::VenueFatal);
      }
      return;
  }
}

}  // namespace quovix::venues::bybit
