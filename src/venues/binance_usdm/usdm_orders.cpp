// The sending half of the order path: the order ring drained in batches of 64, each
// command admitted locally, mirrored in the order table and written on the corked order
// session (or sent over REST); the order connection and its link states. Venue thread
// only. The WebSocket path allocates nothing.

#include <optional>
#include <string>

#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/url.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/orders/client_order_id.hpp"
#include "quovix/venues/orders/order_drain.hpp"
#include "usdm_links.hpp"

namespace quovix::venues::binance_usdm {
namespace {

constexpr uint8_t kUsdmNew = 0;
constexpr uint8_t kUsdmCancel = 1;

uint64_t usdm_order_tsc() noexcept { return order_stamp_tsc(); }

uint32_t usdm_attrs(const OrderCommandView& c) noexcept {
  return uint32_t{c.side} | uint32_t{c.order_type} << 8 | uint32_t{c.time_in_force} << 16 |
         uint32_t{c.reduce_only} << 24;
}

std::string_view usdm_method(uint8_t kind) noexcept {
  return kind == kUsdmNew ? "order.place" : kind == kUsdmCancel ? "order.cancel" : "order.modify";
}

char usdm_letter(uint8_t kind) noexcept { return kind == kUsdmNew ? 'n' : kind == kUsdmCancel ? 'c' : 'r'; }

}  // namespace

// ---- the order connection ----

void BinanceUsdmVenue::order_frame(std::string_view frame, int64_t receive_ns) noexcept {
  recorder(kRoleOrder).write(receive_ns, frame);
  order_on_text(frame, receive_ns);
}

void BinanceUsdmVenue::connect_orders() {
  order_link_ = kLinkDown;
  order_logged_on_ = false;
  ws_logged_on_ = false;
  if (!config_.order_api || reactor_ == nullptr) return;
  Links& l = links();
  net::ConnectionOptions options =
      private_connection_options(config_, config_.ws_api_url);
  // With an Ed25519 key the channel is Live only once session.logon is answered.
  options.defer_live = config_.key_type == kKeyEd25519 && signer_.holds_key();
  const bool secure = tls_url(config_.ws_api_url);
  set_order_wire(nullptr);
  set_order_session(nullptr);
  l.order.destroy();
  l.order.build(*reactor_, std::move(options), l.order_handler, secure);
  set_order_wire(l.order.order_wire());
  set_order_session(l.order.session_wire());
  l.order.start();
}

void BinanceUsdmVenue::disconnect_orders() {
  if (!links_ || !links_->order.exists()) return;
  // The venue is still connected here: its own stop must not start a cancel-all.
  orders_closing_ = true;
  links_->order.stop();
  orders_closing_ = false;
}

bool BinanceUsdmVenue::ws_order_link_up() const noexcept {
  return order_link_ == kLinkLive || order_link_ == kLinkStale;
}

void BinanceUsdmVenue::on_order_state(uint8_t connection_state) noexcept {
  const uint8_t previous = order_link_;
  const uint8_t link = link_of_connection(connection_state);
  status_.order_state = link == kLinkStale ? kLinkLive : link;
  if (link == kLinkStale) {
    order_link_ = kLinkStale;
    return;
  }
  if (link == previous) return;
  order_link_ = link;
  if (link == kLinkLive) {
    const bool first = !order_ever_live_;
    order_ever_live_ = true;
    if (previous != kLinkStale) set_link_state(kRoleOrder, kLinkLive);
    drain_commands();
    if (!first && previous != kLinkStale) trades_replay_.link_back();
    if (!first && previous != kLinkStale && !config_.no_orders) order_reconcile();
    return;
  }
  order_channel_lost(previous);
}

void BinanceUsdmVenue::order_channel_lost(uint8_t previous) noexcept {
  // Requests sent on this connection get no answer on it; REST ones still may.
  marks_.answer_all_but_rest();
  if (previous != kLinkLive && previous != kLinkStale) return;
  order_logged_on_ = false;
  ws_logged_on_ = false;
  set_link_state(kRoleOrder, kLinkDown);
  trades_replay_.owe();
  if (config_.cancel_on_order_channel_loss && !config_.no_orders && config_.order_api &&
      connected_ && !orders_closing_) {
    cancel_all_async();
  }
}

// ---- draining ----

void BinanceUsdmVenue::drain_commands() {
  drain_venue_orders(this, order_ring_, latency_.in_batch, name(), kOrderBatch, batch_steps());
}

void BinanceUsdmVenue::send_commands(const OrderCommand* const* commands, uint32_t count) {
  send_venue_orders(this, commands, count, latency_.in_batch, kOrderBatch, batch_steps());
}

OrderBatchSteps<BinanceUsdmVenue> BinanceUsdmVenue::batch_steps() noexcept {
  return {&BinanceUsdmVenue::begin_order_batch, &BinanceUsdmVenue::order_message, &BinanceUsdmVenue::end_order_batch};
}

void BinanceUsdmVenue::order_message(const uint8_t* message) noexcept {
  prefetch_command_slot(message, orders_);
  take_ring_command_at(
      message, name(), marks_, order_counters_.skipped, batch_times_.mark_ns,
      [this] { order_reconcile(); },
      [this](const OrderCommandView& cmd, const CommandHead& head, int64_t) {
        send_command(cmd, head);
      });
}

void BinanceUsdmVenue::begin_order_batch() noexcept {
  batch_count_ = 0;
  batch_send_broke_ = false;
  batch_times_.open();
  open_order_batch(order_wire_, latency_);
}

void BinanceUsdmVenue::end_order_batch() noexcept {
  const uint8_t outcome =
      close_order_batch(order_wire_, batch_send_broke_, latency_, usdm_order_tsc);
  if (outcome != kBatchWritten) fail_batch(outcome == kBatchCutInFlush);
  batch_count_ = 0;
}

// ---- admission ----

void BinanceUsdmVenue::send_command(const OrderCommandView& cmd, const CommandHead& head) noexcept {
  const int64_t now = latency_.in_batch ? batch_times_.now_ns : net::Reactor::monotonic_ns();
  if (cmd.kind != kUsdmCancel) ++order_counters_.commands;
  if (cmd.instrument < last_activity_ns_.size()) last_activity_ns_[cmd.instrument] = now;
  last_command_ns_.store(now, std::memory_order_relaxed);
  if (config_.no_orders) {
    reject_command(cmd, static_cast<uint8_t>(RejectReason::VenueKilled), "dry-run: orders disabled");
    return;
  }
  if (venue_fatal_ && cmd.kind != kUsdmCancel) {
    reject_command(cmd, static_cast<uint8_t>(RejectReason::VenueKilled), "venue fatal");
    return;
  }
  const bool ws_path = config_.order_api && ws_order_link_up();
  if (!ws_path && cmd.kind != kUsdmCancel &&
      (rest_stopped_ || (!order_rest_sender_ && rest_channel() == nullptr))) {
    // No way to the venue: refused before the limiter books it (after an IP ban the
    // banned limiter would answer "paused" for what is a closed road).
    ++status_.send_failures;
    reject_command(cmd, static_cast<uint8_t>(RejectReason::VenueReject), "no order channel");
    return;
  }
  OrderShadow original{};
  const OrderShadow* shadow = nullptr;
  if (cmd.kind == kUsdmCancel) {
    shadow = orders_.find(cmd.client_order_id);
  } else {
    OrderShadow next{};
    if (cmd.kind == kUsdmNew) {
      next.instrument = cmd.instrument;
      next.attrs = usdm_attrs(cmd);
      next.venue_client_id = cmd.client_order_id;
    } else {
      const OrderShadow* old = orders_.find(cmd.orig_client_order_id);
      if (old == nullptr) {
        reject_command(cmd, static_cast<uint8_t>(RejectReason::UnknownOrder),
                       "modify: original unknown");
        return;
      }
      // A copy: the insert below may not move it, a later erase may.
      original = *old;
      shadow = &original;
      next = original;
      next.orig_client_id = cmd.orig_client_order_id;
    }
    const RateAdmission a = rate_.admit(0, now, true, 1.0);
    if (a.status != 0) {
      rate_refusals_.add(a.status, a.interval);
      rate_refusals_.copy_to(status_);
      const char* text = rate_refusal_text(a.status, a.interval);
      reject_command(cmd, static_cast<uint8_t>(RejectReason::VenueRateLimit),
                     text != nullptr && text[0] != '\0' ? text : "local rate limit");
      return;
    }
    next.mark_seq = marks_.last_sequence;
    if (!orders_.upsert(cmd.client_order_id, next)) {
      reject_table_full(cmd);
      return;
    }
    status_.shadows = static_cast<int64_t>(orders_.size());
    count_order_sent();
  }
  if (ws_path) {
    send_order_ws(cmd, shadow, head.origin_stamp, now);
  } else {
    send_command_rest(cmd, shadow, head.origin_stamp);
  }
}

// ---- the WebSocket API ----

void BinanceUsdmVenue::send_order_ws(const OrderCommandView& cmd, const OrderShadow* shadow,
                                     uint64_t engine_stamp, int64_t now) noexcept {
  const uint64_t build_start = usdm_order_tsc();
  std::size_t len = 0;
  const std::string_view symbol =
      symbols_ != nullptr && cmd.instrument < kUsdmPositions ? symbols_->upper(cmd.instrument)
                                                            : std::string_view{};
  if (!symbol.empty()) {
    // The batch's requests share its timestamp: one wall clock read for all of them.
    const int64_t now_ms =
        latency_.in_batch ? batch_times_.wall([this] { return order_venue_ms(); }) : order_venue_ms();
    const auto recv_window = static_cast<int32_t>(config_.recv_window_ms);
    if (cmd.kind == kUsdmNew) {
      // One pass for a plain new order; the parameter list for every other request.
      const binance::WsApiContext ctx{signer_, *symbols_, recv_window, ws_logged_on_};
      len = order_writer_.write_plain_new(ctx, cmd, now_ms, order_request_, sizeof order_request_);
    }
    if (len == 0) {
      QueryParams params;
      params.reset();
      if (order_params(params, cmd, shadow, symbol, now_ms, recv_window, signer_, !ws_logged_on_,
                       config_.post_only_rpi) &&
          params.ok) {
        const RequestIdText id = encode_client_order_id(usdm_letter(cmd.kind), cmd.client_order_id);
        len = build_ws_api_request(params, signer_, ws_logged_on_, usdm_method(cmd.kind), id.view(),
                                   order_request_, sizeof order_request_);
      }
    }
  }
  const uint64_t build_end = usdm_order_tsc();
  bool sent = false;
  if (len != 0 && order_wire_ != nullptr) {
    sent = order_wire_->send_text(order_request_, len);
    if (!sent) {
      ++order_counters_.unsent_frames;
      // Behind frames already buffered in this batch, a failed send means its flush broke.
      if (latency_.in_batch && batch_count_ > 0) batch_send_broke_ = true;
    }
  }
  if (!sent) {
    ++order_counters_.ws_fallbacks;
    send_command_rest(cmd, shadow, engine_stamp);
    return;
  }
  // A batch keeps its orders' stamps and books them at its flush: no send stamp to read.
  latency_.note(engine_stamp, build_start, build_end,
                latency_.keeps_next() ? build_end : usdm_order_tsc());
  if (batch_count_ < kOrderBatch) {
    batch_[batch_count_++] = {cmd.kind, cmd.instrument, cmd.client_order_id,
                              cmd.orig_client_order_id};
  }
  const bool cancel = cmd.kind == kUsdmCancel;
  rate_.record(cancel ? 1 : 0, now, !cancel);
  if (cmd.kind == kUsdmNew) {
    ++order_counters_.ws_new;
    ++status_.orders;
  } else if (cancel) {
    ++order_counters_.ws_cancel;
    ++status_.cancels;
  } else {
    ++order_counters_.ws_modify;
    ++status_.replaces;
  }
}

int64_t BinanceUsdmVenue::order_venue_ms() const noexcept {
  return (order_wall_clock_ ? order_wall_clock_() : wall_now_ms()) + clock_offset_ms();
}

// ---- refusals ----

void BinanceUsdmVenue::post_reject(uint32_t instrument, uint64_t client_order_id, uint8_t reason,
                                   int32_t venue_code, std::string_view text) noexcept {
  marks_.answer(client_order_id);
  if (event_writer_ != nullptr) {
    (void)emit_order_reject(*event_writer_, venue_id_, InstrumentId{instrument},
                            ClientOrderId{client_order_id}, static_cast<RejectReason>(reason),
                            venue_code, text);
  }
  ++status_.order_events;
}

void BinanceUsdmVenue::post_cancel_reject(uint32_t instrument, uint64_t client_order_id,
                                          uint8_t reason, int32_t venue_code,
                                          std::string_view text, bool venue_answer) noexcept {
  if (event_writer_ != nullptr) {
    if (!venue_answer) {
      (void)publish_order_failure(*event_writer_, venue_id_, InstrumentId{instrument},
                                  ClientOrderId{client_order_id},
                                  static_cast<RejectReason>(reason), text);
    } else {
      // -2011 and -2013 answer the cancel of an order that has just filled as well as of
      // one that never was: which of them it is, only the executions tell.
      const bool open = venue_code != 0 &&
                        reason == static_cast<uint8_t>(RejectReason::VenueUnknownOrder);
      (void)emit_cancel_reject(*event_writer_, venue_id_, InstrumentId{instrument},
                               ClientOrderId{client_order_id}, static_cast<RejectReason>(reason),
                               venue_code, text, open ? kRejectOutcomeOpen : uint8_t{0});
    }
  }
  ++status_.order_events;
}

void BinanceUsdmVenue::reject_command(const OrderCommandView& cmd, uint8_t reason,
                                      std::string_view text) noexcept {
  if (cmd.kind == kUsdmCancel) {
    post_cancel_reject(cmd.instrument, cmd.client_order_id, reason, 0, text);
  } else {
    post_reject(cmd.instrument, cmd.client_order_id, reason, 0, text);
  }
}

void BinanceUsdmVenue::reject_table_full(const OrderCommandView& cmd) noexcept {
  warn_order_table_full(order_latch_, name(), orders_.size());
  status_.refused = static_cast<int64_t>(order_latch_.refused);
  reject_command(cmd, static_cast<uint8_t>(RejectReason::OrderTableFull), "order table full");
}

void BinanceUsdmVenue::order_reconcile() noexcept {
  ++order_counters_.reconcile_requests;
  try {
    reconcile_.request(2);
  } catch (...) {
    // Out of memory for the round: the driver's next tick asks again.
  }
}

void BinanceUsdmVenue::order_outcome_unknown(uint64_t client_order_id,
                                             std::string_view why) noexcept {
  marks_.answer(client_order_id);
  const ClientOrderIdText id = format_client_order_id(ClientOrderId{client_order_id});
  QUOVIX_LOG_WARN("{}: order {} outcome unknown ({}); asking the venue to reconcile", name(),
                  id.view(), why);
  ++status_.send_failures;
  order_reconcile();
}

// A cancel has no mark of its own: the order's mark belongs to its own request.
void BinanceUsdmVenue::cancel_outcome_unknown(uint64_t client_order_id,
                                              std::string_view why) noexcept {
  const ClientOrderIdText id = format_client_order_id(ClientOrderId{client_order_id});
  QUOVIX_LOG_WARN("{}: cancel of order {} outcome unknown ({}); asking the venue to reconcile",
                  name(), id.view(), why);
  order_reconcile();
}

// A batch whose frames did not leave: every request is answered, new orders and modifies
// lose their shadows. A batch cut in its flush may have reached the venue in part, so none
// of its requests is refused: a new order keeps its shadow, a modify keeps the original's
// (the venue may now hold the new price under it), a cancel keeps the order's; marks are
// settled and one reconcile round tells what the venue holds.
void BinanceUsdmVenue::fail_batch(bool cut_in_flush) noexcept {
  bool ask_round = false;
  for (uint32_t i = 0; i < batch_count_; ++i) {
    const BatchEntry& b = batch_[i];
    ++order_counters_.ws_fallbacks;
    if (b.kind == kUsdmNew) {
      --order_counters_.ws_new;
      --status_.orders;
    } else if (b.kind == kUsdmCancel) {
      --order_counters_.ws_cancel;
      --status_.cancels;
    } else {
      --order_counters_.ws_modify;
      --status_.replaces;
    }
    ++status_.send_failures;
    if (cut_in_flush) {
      const ClientOrderIdText id = format_client_order_id(ClientOrderId{b.client_order_id});
      QUOVIX_LOG_WARN("{}: {} {} outcome unknown (order batch cut in its flush)", name(),
                      usdm_method(b.kind), id.view());
      if (b.kind != kUsdmCancel) marks_.answer(b.client_order_id);
      if (b.kind != kUsdmNew && b.kind != kUsdmCancel) (void)orders_.erase(b.client_order_id);
      ask_round = true;
      continue;
    }
    if (b.kind == kUsdmCancel) {
      post_cancel_reject(b.instrument, b.client_order_id,
                         static_cast<uint8_t>(RejectReason::TransportFull), 0,
                         "order batch not written");
    } else {
      post_reject(b.instrument, b.client_order_id, static_cast<uint8_t>(RejectReason::TransportFull),
                  0, "order batch not written");
      (void)orders_.erase(b.client_order_id);
    }
  }
  status_.shadows = static_cast<int64_t>(orders_.size());
  batch_count_ = 0;
  if (ask_round) order_reconcile();
}

}  // namespace quovix::venues::binance_usdm
