// The sending half of the order path: the order ring drained in batches of 64, each
// command checked locally, mirrored in the order table and written on the corked trade
// session (or sent over REST); every local refusal an engine event. Venue thread only;
// the trade-API road allocates nothing.

#include <exception>
#include <string_view>

#include "bybit_links.hpp"
#include "bybit_trade_state.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/orders/client_order_id.hpp"
#include "quovix/venues/replay/reconcile_requests.hpp"
#include "venues/bybit/order_requests.hpp"
#include "venues/bybit/trade_frame.hpp"

namespace quovix::venues::bybit {
namespace {

constexpr uint8_t kOrdNew = 0;
constexpr uint8_t kOrdCancel = 1;
constexpr uint8_t kOrdMarket = 1;

uint64_t order_tsc() noexcept { return order_stamp_tsc(); }

}  // namespace

void BybitVenue::TradeStateDelete::operator()(TradeState* p) const noexcept { delete p; }

BybitVenue::TradeState& BybitVenue::trade_state() {
  if (!trade_) trade_.reset(new TradeState());
  return *trade_;
}

void BybitVenue::ask_reconcile() noexcept { ask_round(kReconcileOrdinary); }

void BybitVenue::ask_round(uint8_t reason) noexcept {
  request_reconcile_round(reconcile_, config_.name, reason);
}

// ---- draining ----

void BybitVenue::drain_commands() {
  drain_venue_orders(this, order_ring_, latency_.in_batch, name(), kOrderBatch, batch_steps());
}

void BybitVenue::send_commands(const OrderCommand* const* commands, uint32_t count) {
  send_venue_orders(this, commands, count, latency_.in_batch, kOrderBatch, batch_steps());
}

OrderBatchSteps<BybitVenue> BybitVenue::batch_steps() noexcept {
  return {&BybitVenue::begin_order_batch, &BybitVenue::order_message, &BybitVenue::end_order_batch};
}

void BybitVenue::order_message(const uint8_t* message) noexcept {
  prefetch_command_slot(message, orders_);
  take_ring_command_at(
      message, name(), marks_, order_counters_.skipped, batch_times_.mark_ns,
      [this] { ask_reconcile(); },
      [this](const OrderCommandView& cmd, const CommandHead& head, int64_t) {
        send_command(cmd, head.origin_stamp);
      });
}

void BybitVenue::begin_order_batch() noexcept {
  corked_count_ = 0;
  batch_send_broke_ = false;
  batch_times_.open([this] { return monotonic_ns(); });
  open_order_batch(trade_wire_, latency_);
}

void BybitVenue::end_order_batch() noexcept {
  const uint8_t outcome = close_order_batch(trade_wire_, batch_send_broke_, latency_, order_tsc);
  if (outcome != kBatchWritten) fail_corked_batch(outcome == kBatchCutInFlush);
  corked_count_ = 0;
}

// ---- one command ----

void BybitVenue::send_command(const OrderCommandView& cmd, uint64_t engine_stamp) noexcept {
  const int64_t now = latency_.in_batch ? batch_times_.now_ns : monotonic_ns();
  const bool cancel = cmd.kind == kOrdCancel;
  if (!cancel) count_order_sent();
  if (config_.dry_run) {
    refuse_command(cmd, RejectReason::VenueKilled, "dry-run: orders disabled");
    return;
  }
  if (venue_fatal() && !cancel) {
    refuse_command(cmd, RejectReason::VenueKilled, "venue fatal");
    return;
  }
  OrderShadow original{};
  const OrderShadow* shadow = nullptr;
  if (cancel) {
    shadow = orders_.find(cmd.client_order_id);
  } else {
    if (cmd.kind != kOrdNew) {
      const OrderShadow* old = orders_.find(cmd.orig_client_order_id);
      if (old == nullptr) {
        refuse_command(cmd, RejectReason::UnknownOrder, "amend: original unknown");
        return;
      }
      // A copy: the insert below may move the original's slot.
      original = *old;
      shadow = &original;
    }
    if (cmd.kind == kOrdNew && cmd.order_type == kOrdMarket && cmd.instrument < kBybitInstruments &&
        max_market_qty_[cmd.instrument] > 0 && cmd.qty > max_market_qty_[cmd.instrument]) {
      refuse_command(cmd, RejectReason::MaxOrderQty, "market order above maxMktOrderQty");
      return;
    }
    if (rate_.admit(1, now, true, 1.0).status != 0) {
      ++order_counters_.rate_refusals;
      refuse_command(cmd, RejectReason::VenueRateLimit, "local rate limit");
      return;
    }
    OrderShadow next{};
    if (cmd.kind == kOrdNew) {
      next.instrument = cmd.instrument;
      next.side = cmd.side;
      next.order_type = cmd.order_type;
      next.time_in_force = cmd.time_in_force;
      next.link_id = cmd.client_order_id;
    } else {
      next = original;
      next.prev_client_id = cmd.orig_client_order_id;
    }
    next.mark_seq = marks_.last_sequence;
    if (!orders_.upsert(cmd.client_order_id, next)) {
      refuse_table_full(cmd);
      return;
    }
    status_.shadows = static_cast<int64_t>(orders_.size());
  }
  const bool ws = config_.ws_orders && trade_wire_ != nullptr &&
                  (trade_link_ == kLinkLive || trade_link_ == kLinkStale);
  if (ws && send_trade_frame(cmd, shadow, engine_stamp, now)) return;
  send_command_rest(cmd, shadow, engine_stamp);
}

bool BybitVenue::send_trade_frame(const OrderCommandView& cmd, const OrderShadow* shadow,
                                  uint64_t engine_stamp, int64_t now) noexcept {
  const uint64_t start = order_tsc();
  // The batch's orders share its timestamp: one wall clock read for all of them.
  const int64_t now_ms = latency_.in_batch
                             ? batch_times_.wall([this] { return venue_now_ms().first; })
                             : venue_now_ms().first;
  // A new order in one pass over its kept text; anything else, or a new order the pieces
  // do not cover, by its body and the frame around it (the same bytes).
  const uint64_t attempt = next_trade_attempt();
  std::size_t len = create_writer_.write(request_, cmd, attempt, now_ms, config_.recv_window_ms,
                                         frame_, sizeof frame_);
  if (len == 0) {
    char body[kOrderArgsBytes];
    const std::size_t n = encode_order_args(request_, cmd, shadow, body, sizeof body);
    len = n == 0 ? 0
                 : write_trade_frame(cmd.kind, cmd.client_order_id, attempt, now_ms,
                                     config_.recv_window_ms, std::string_view(body, n), frame_,
                                     sizeof frame_);
  }
  const uint64_t built = order_tsc();
  const bool sent = len != 0 && trade_wire_->send_text(frame_, len);
  if (!sent) {
    ++status_.send_failures;
    ++order_counters_.ws_fallbacks;
    if (len != 0) {
      if (links_) ++links_->send_failures[kSlotTrade];
      // Behind frames already buffered in this batch, a refused send means the flush broke.
      if (latency_.in_batch && corked_count_ > 0) batch_send_broke_ = true;
    }
    return false;
  }
  // A batch keeps its orders' stamps and books them at its flush: no send stamp to read.
  latency_.note(engine_stamp, start, built, latency_.keeps_next() ? built : order_tsc());
  if (corked_count_ < kOrderBatch) {
    corked_[corked_count_++] = {cmd.kind, cmd.instrument, cmd.client_order_id,
                                cmd.orig_client_order_id};
  }
  rate_.record(1, now, cmd.kind != kOrdCancel);
  count_sent(cmd.kind, 1);
  return true;
}

void BybitVenue::count_sent(uint8_t kind, int delta) noexcept {
  if (kind == kOrdNew) {
    status_.orders += delta;
  } else if (kind == kOrdCancel) {
    status_.cancels += delta;
  } else {
    status_.replaces += delta;
  }
}

// ---- refusals ----

void BybitVenue::refuse_command(const OrderCommandView& cmd, RejectReason reason,
                                std::string_view text) noexcept {
  if (event_writer_ != nullptr) {
    if (cmd.kind == kOrdCancel) {
      (void)publish_order_failure(*event_writer_, venue_id_, InstrumentId{cmd.instrument},
                                  ClientOrderId{cmd.client_order_id}, reason, text);
    } else {
      (void)emit_order_reject(*event_writer_, venue_id_, InstrumentId{cmd.instrument},
                              ClientOrderId{cmd.client_order_id}, reason, 0, text);
    }
  }
  if (cmd.kind != kOrdCancel) marks_.answer(cmd.client_order_id);
  ++status_.order_events;
}

void BybitVenue::refuse_table_full(const OrderCommandView& cmd) noexcept {
  warn_order_table_full(table_latch_, name(), orders_.size());
  status_.refused = static_cast<int64_t>(table_latch_.refused);
  refuse_command(cmd, RejectReason::OrderTableFull, "order table full");
}

void BybitVenue::order_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept {
  marks_.answer(client_order_id);
  ++order_counters_.unknown_outcomes;
  const ClientOrderIdText id = format_client_order_id(ClientOrderId{client_order_id});
  QUOVIX_LOG_WARN("{}: order {} outcome unknown ({}); asking the venue to reconcile", name(),
                  id.view(), why);
  ask_reconcile();
}

void BybitVenue::write_outcome_unknown(char letter, uint64_t client_order_id,
                                       std::string_view why) noexcept {
  if (letter == 'n') {
    order_outcome_unknown(client_order_id, why);
    return;
  }
  // An amend's mark is its own; a cancel's is the order's and stays.
  if (letter == 'r') marks_.answer(client_order_id);
  const ClientOrderIdText id = format_client_order_id(ClientOrderId{client_order_id});
  QUOVIX_LOG_WARN("{}: {} of order {} outcome unknown ({}); asking the venue to reconcile", name(),
                  letter == 'c' ? "cancel" : "amend", id.view(), why);
  ask_reconcile();
}

// A batch whose frames did not leave: every command is answered, new orders and amends
// lose their shadows, cancels keep theirs. A new order of a batch cut in its flush may
// have reached the venue: it keeps its shadow and only a reconcile round can tell; so
// may an amend, whose refusal leaves the engine with the old price and quantity until
// that round.
void BybitVenue::fail_corked_batch(bool cut_in_flush) noexcept {
  bool amend_cut = false;
  for (uint32_t i = 0; i < corked_count_; ++i) {
    const CorkedEntry& b = corked_[i];
    count_sent(b.kind, -1);
    ++status_.send_failures;
    if (cut_in_flush && b.kind == kOrdNew) {
      order_outcome_unknown(b.client_order_id, "order batch cut in its flush");
      continue;
    }
    OrderCommandView cmd;
    cmd.kind = b.kind;
    cmd.instrument = b.instrument;
    cmd.client_order_id = b.client_order_id;
    refuse_command(cmd, RejectReason::TransportFull, "order batch not written");
    if (b.kind != kOrdCancel) (void)orders_.erase(b.client_order_id);
    if (cut_in_flush && b.kind != kOrdCancel) amend_cut = true;
  }
  status_.shadows = static_cast<int64_t>(orders_.size());
  corked_count_ = 0;
  if (amend_cut) ask_reconcile();
}

}  // namespace quovix::venues::bybit
