// The sending half of the order path: the order ring drained in rounds of 64, each command
// checked locally, mirrored in the order table and written as an op on the corked trade
// session (or sent over signed REST); every local refusal an engine event. Venue thread
// only; the WebSocket road allocates nothing.

#include <cstring>
#include <exception>
#include <string_view>

#include "okx_links.hpp"
#include "okx_trade_side.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/orders/client_order_id.hpp"
#include "quovix/venues/replay/reconcile_requests.hpp"

namespace quovix::venues::okx {
namespace {

uint64_t ord_tsc() noexcept { return order_stamp_tsc(); }

std::string_view ord_op(uint8_t kind) noexcept {
  return kind == kOrdKindNew ? "order" : kind == kOrdKindCancel ? "cancel-order" : "amend-order";
}

char ord_letter(uint8_t kind) noexcept {
  return kind == kOrdKindNew ? 'n' : kind == kOrdKindCancel ? 'c' : 'r';
}

// {"id":"<id>","op":"<op>","args":[<args>]} into out, the arguments written in place
// behind the head; 0 when they are not usable or it does not fit.
std::size_t ord_frame(const OrderArgTables& tables, const OrderCommandView& cmd,
                      const OrderShadow* shadow, char* out, std::size_t capacity) noexcept {
  const RequestIdText id = encode_client_order_id(ord_letter(cmd.kind), cmd.client_order_id);
  const std::string_view op = ord_op(cmd.kind);
  const std::string_view head[] = {R"({"id":")", id.view(), R"(","op":")", op, R"(","args":[)"};
  constexpr std::string_view kTail = "]}";
  std::size_t len = 0;
  for (const std::string_view p : head) len += p.size();
  if (len + kTail.size() > capacity) return 0;
  char* at = out;
  for (const std::string_view p : head) {
    std::memcpy(at, p.data(), p.size());
    at += p.size();
  }
  const std::size_t n =
      write_order_args(tables, cmd, shadow, true, at, capacity - len - kTail.size());
  if (n == 0) return 0;
  std::memcpy(at + n, kTail.data(), kTail.size());
  return len + n + kTail.size();
}

}  // namespace

void OkxVenue::TradeSideDelete::operator()(TradeSide* p) const noexcept { delete p; }

OkxVenue::TradeSide& OkxVenue::trade_side() {
  if (!trade_) trade_.reset(new TradeSide());
  return *trade_;
}

void OkxVenue::ask_reconcile(uint8_t reason) noexcept {
  request_reconcile_round(reconcile_, config_.name, reason);
}

// ---- draining ----

void OkxVenue::drain_commands() {
  drain_venue_orders(this, order_ring_, latency_.in_batch, name(), kOrderBatch, batch_steps());
}

void OkxVenue::send_commands(const OrderCommand* const* commands, uint32_t count) {
  send_venue_orders(this, commands, count, latency_.in_batch, kOrderBatch, batch_steps());
}

OrderBatchSteps<OkxVenue> OkxVenue::batch_steps() noexcept {
  return {&OkxVenue::begin_order_batch, &OkxVenue::order_message, &OkxVenue::end_order_batch};
}

void OkxVenue::order_message(const uint8_t* message) noexcept {
  prefetch_command_slot(message, orders_);
  take_ring_command_at(
      message, name(), marks_, order_counters_.skipped, batch_times_.mark_ns,
      [this] { ask_reconcile(); },
      [this](const OrderCommandView& cmd, const CommandHead& head, int64_t) {
        send_command(cmd, head.origin_stamp);
      });
}

void OkxVenue::begin_order_batch() noexcept {
  corked_count_ = 0;
  batch_send_broke_ = false;
  batch_times_.open([this] { return monotonic_ns(); });
  open_order_batch(trade_wire_, latency_);
}

void OkxVenue::end_order_batch() noexcept {
  const uint8_t outcome = close_order_batch(trade_wire_, batch_send_broke_, latency_, ord_tsc);
  if (outcome != kBatchWritten) {
    TradeSide::reject_unwritten_batch(*this, outcome == kBatchCutInFlush);
  }
  corked_count_ = 0;
}

// ---- one command ----

void OkxVenue::send_command(const OrderCommandView& cmd, uint64_t engine_stamp) noexcept {
  const int64_t now = latency_.in_batch ? batch_times_.now_ns : monotonic_ns();
  const bool cancel = cmd.kind == kOrdKindCancel;
  if (!cancel) ++order_counters_.handled;
  if (config_.dry_run) {
    TradeSide::refuse(*this, cmd, RejectReason::VenueKilled, "dry-run: orders disabled");
    return;
  }
  if (venue_fatal_ != 0 && !cancel) {
    TradeSide::refuse(*this, cmd, RejectReason::VenueKilled, "venue fatal");
    return;
  }
  OrderShadow original{};
  const OrderShadow* shadow = nullptr;
  if (cancel) {
    shadow = orders_.find(cmd.client_order_id);
  } else {
    if (cmd.kind != kOrdKindNew) {
      const OrderShadow* old = orders_.find(cmd.orig_client_order_id);
      if (old == nullptr) {
        TradeSide::refuse(*this, cmd, RejectReason::UnknownOrder, "amend: original unknown");
        return;
      }
      // A copy: the insert below may move the original's slot.
      original = *old;
    }
    if (rate_.admit(1, now, true, 1.0).status != 0) {
      ++order_counters_.rate_refusals;
      TradeSide::refuse(*this, cmd, RejectReason::VenueRateLimit, "local rate limit");
      return;
    }
    OrderShadow next{};
    if (cmd.kind == kOrdKindNew) {
      next.instrument = cmd.instrument;
      next.side = cmd.side;
      next.order_type = cmd.order_type;
      next.time_in_force = cmd.time_in_force;
      next.origin_client_order_id = cmd.client_order_id;
    } else {
      next = original;
      next.replaced_client_order_id = cmd.orig_client_order_id;
    }
    next.mark_sequence = marks_.last_sequence;
    next.used = 1;
    if (!orders_.upsert(cmd.client_order_id, next)) {
      TradeSide::refuse_table_full(*this, cmd);
      return;
    }
    status_.shadows = static_cast<int64_t>(orders_.size());
    // The amend is written against the order it changes: its shadow says how the venue
    // knows that order. A new order's arguments name no other, so its own is not looked
    // up again.
    shadow = cmd.kind == kOrdKindNew ? nullptr : &original;
  }
  const bool ws = config_.ws_orders && trade_wire_ != nullptr && trade_up();
  if (ws && TradeSide::send_trade_frame(*this, cmd, shadow, engine_stamp, now)) return;
  send_command_rest(cmd, shadow, engine_stamp);
}

bool OkxVenue::TradeSide::send_trade_frame(OkxVenue& v, const OrderCommandView& cmd,
                                           const OrderShadow* shadow, uint64_t engine_stamp,
                                           int64_t now) noexcept {
  const uint64_t start = ord_tsc();
  // An instrument without instIdCode goes over REST, and so does a frame that does not fit.
  // A new order in one pass over its kept text; anything else the general way (the same
  // bytes).
  std::size_t len = v.frame_writer_.write(v.order_args_, cmd, v.frame_, sizeof v.frame_);
  if (len == 0) len = ord_frame(v.order_args_, cmd, shadow, v.frame_, sizeof v.frame_);
  if (len == 0) return false;
  const uint64_t built = ord_tsc();
  if (!v.trade_wire_->send_text(v.frame_, len)) {
    ++v.status_.send_failures;
    ++v.order_counters_.ws_fallbacks;
    if (v.links_) ++v.links_->trade_send_failures;
    // Behind frames already buffered in this round, a refused send means the flush broke.
    if (v.latency_.in_batch && v.corked_count_ > 0) v.batch_send_broke_ = true;
    return false;
  }
  // A batch keeps its orders' stamps and books them at its flush: no send stamp to read.
  v.latency_.note(engine_stamp, start, built, v.latency_.keeps_next() ? built : ord_tsc());
  if (v.corked_count_ < kOrderBatch) {
    v.corked_[v.corked_count_++] = {cmd.kind, cmd.instrument, cmd.client_order_id,
                                    cmd.orig_client_order_id};
  }
  v.rate_.record(1, now, cmd.kind != kOrdKindCancel);
  count_sent(v, cmd.kind, 1);
  return true;
}

void OkxVenue::TradeSide::count_sent(OkxVenue& v, uint8_t kind, int delta) noexcept {
  if (kind == kOrdKindNew) {
    v.status_.orders += delta;
  } else if (kind == kOrdKindCancel) {
    v.status_.cancels += delta;
  } else {
    v.status_.replaces += delta;
  }
}

void OkxVenue::TradeSide::count_answered(OkxVenue& v) noexcept {
  ++v.status_.order_events;
  ++v.order_counters_.answered;
}

// ---- shadows ----

void OkxVenue::erase_shadow(uint64_t client_order_id) noexcept {
  orders_.drop(client_order_id);
  status_.shadows = static_cast<int64_t>(orders_.size());
}

void OkxVenue::apply_amend_ack(uint64_t client_order_id) noexcept {
  const OrderShadow* s = orders_.find(client_order_id);
  if (s == nullptr) return;
  const uint64_t origin = s->origin_client_order_id;
  const uint64_t replaced = s->replaced_client_order_id;
  // A full origin map leaves the entry out: the orders channel then names the first id.
  if (origin != 0 && origin != client_order_id) (void)orders_.index(origin, client_order_id);
  if (replaced != 0 && replaced != client_order_id) (void)orders_.erase(replaced);
  status_.shadows = static_cast<int64_t>(orders_.size());
}

// ---- refusals ----

void OkxVenue::TradeSide::refuse(OkxVenue& v, const OrderCommandView& cmd, RejectReason reason,
                                 std::string_view text) noexcept {
  if (v.event_writer_ != nullptr) {
    if (cmd.kind == kOrdKindCancel) {
      (void)publish_order_failure(*v.event_writer_, v.venue_id_, InstrumentId{cmd.instrument},
                                  ClientOrderId{cmd.client_order_id}, reason, text);
    } else {
      (void)emit_order_reject(*v.event_writer_, v.venue_id_, InstrumentId{cmd.instrument},
                              ClientOrderId{cmd.client_order_id}, reason, 0, text);
    }
  }
  if (cmd.kind != kOrdKindCancel) v.marks_.answer(cmd.client_order_id);
  count_answered(v);
}

void OkxVenue::TradeSide::refuse_table_full(OkxVenue& v, const OrderCommandView& cmd) noexcept {
  warn_order_table_full(v.table_latch_, v.name(), v.orders_.size());
  v.status_.refused = static_cast<int64_t>(v.table_latch_.refused);
  refuse(v, cmd, RejectReason::OrderTableFull, "order table full");
}

void OkxVenue::order_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept {
  marks_.answer(client_order_id);
  ++order_counters_.unknown_outcomes;
  const ClientOrderIdText id = format_client_order_id(ClientOrderId{client_order_id});
  QUOVIX_LOG_WARN("{}: order {} outcome unknown ({}); asking the venue to reconcile", name(),
                  id.view(), why);
  ask_reconcile();
}

void OkxVenue::cancel_or_amend_unknown(bool cancel, uint64_t client_order_id,
                                       std::string_view why) noexcept {
  const ClientOrderIdText id = format_client_order_id(ClientOrderId{client_order_id});
  QUOVIX_LOG_WARN("{}: {} of order {} outcome unknown ({}); asking the venue to reconcile", name(),
                  cancel ? "cancel" : "amend", id.view(), why);
  ask_reconcile();
}

// A round whose frames did not leave: every command is answered, new orders and amends
// lose their shadows, cancels keep theirs. A round cut in its flush may have reached the
// venue: its new orders keep their shadows until a reconcile round tells, and its amends
// and cancels are answered as not written with that round asked as well.
void OkxVenue::TradeSide::reject_unwritten_batch(OkxVenue& v, bool cut_in_flush) noexcept {
  bool reconcile = false;
  for (uint32_t i = 0; i < v.corked_count_; ++i) {
    const CorkedEntry& b = v.corked_[i];
    count_sent(v, b.kind, -1);
    ++v.status_.send_failures;
    if (cut_in_flush && b.kind == kOrdKindNew) {
      v.order_outcome_unknown(b.client_order_id, "order batch cut in its flush");
      continue;
    }
    OrderCommandView cmd;
    cmd.kind = b.kind;
    cmd.instrument = b.instrument;
    cmd.client_order_id = b.client_order_id;
    refuse(v, cmd, RejectReason::TransportFull, "order batch not written");
    if (b.kind != kOrdKindCancel) (void)v.orders_.erase(b.client_order_id);
    reconcile = reconcile || cut_in_flush;
  }
  v.status_.shadows = static_cast<int64_t>(v.orders_.size());
  v.corked_count_ = 0;
  if (reconcile) v.ask_reconcile();
}

}  // namespace quovix::venues::okx
