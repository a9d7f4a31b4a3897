// Order entry: the order ring drained in corked batches of 64, each command checked
// locally, mirrored in the order table and written as a futures.order_* request on the
// trade WebSocket (or sent over signed REST); every local refusal an engine event. Venue
// thread only; the WebSocket road allocates nothing.

#include <cstring>
#include <exception>
#include <string_view>

#include "gate_links.hpp"
#include "gate_order_side.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/orders/client_order_id.hpp"
#include "venues/gate/gate_md_feed.hpp"

namespace quovix::venues::gate {
namespace {

constexpr int64_t kGoContract = 100'000'000;  // one contract, 1e-8

uint64_t go_tsc() noexcept { return order_stamp_tsc(); }

std::string_view go_channel(uint8_t kind) noexcept {
  return kind == kGoKindNew      ? "futures.order_place"
         : kind == kGoKindCancel ? "futures.order_cancel"
                                 : "futures.order_amend";
}

// A reject (6) or cancel reject (8) of the venue's own, stamped as the event writers do.
void go_reject_event(RejectEvent& e, EventType type, uint8_t venue, uint32_t instrument,
                     uint64_t client_order_id, RejectReason reason,
                     std::string_view text) noexcept {
  std::memset(&e, 0, sizeof e);
  e.header = EventHeader{kEventBytes, type, kEventVersion, venue, 0, instrument};
  e.client_order_id = client_order_id;
  e.reason = reason;
  const std::size_t n = text.size() < kRejectTextMax ? text.size() : kRejectTextMax;
  if (n != 0) std::memcpy(e.text, text.data(), n);
  e.text_len = static_cast<uint8_t>(n);
  e.wall_ns = wall_clock_ns();
  e.tsc = go_tsc();
}

}  // namespace

OrderShadow wire_shadow(const WorkingOrder& order) noexcept {
  OrderShadow w;
  w.side = order.side;
  w.client_order_id = order.venue_client_id;
  std::memcpy(w.venue_order_id, order.venue_order_id, sizeof w.venue_order_id);
  w.venue_order_id_len = order.venue_order_id_len;
  return w;
}

void GateUsdtVenue::OrderSideDelete::operator()(OrderSide* p) const noexcept { delete p; }

GateUsdtVenue::OrderSide& GateUsdtVenue::order_side() {
  if (!order_) order_.reset(new OrderSide());
  return *order_;
}

void GateUsdtVenue::ask_reconcile(uint8_t reason) noexcept {
  ++order_counters_.reconcile_asks;
  try {
    reconcile_.request(reason);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: reconcile round not asked: {}", config_.name, e.what());
  }
}

bool GateUsdtVenue::post_event(const uint8_t* event, std::size_t length) noexcept {
  marks_.settle(event);
  uint32_t stated = 0;
  if (length >= sizeof stated) std::memcpy(&stated, event, sizeof stated);
  if (event_writer_ != nullptr && stated == length && event_writer_->push(event)) {
    ++order_counters_.events_emitted;
    return true;
  }
  ++order_counters_.refused_events;
  QUOVIX_LOG_ERROR("{}: order event of type {} not published; asking a reconcile", config_.name,
                   length > 4 ? event[4] : 0);
  ask_reconcile();
  return false;
}

void GateUsdtVenue::order_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept {
  marks_.answer(client_order_id);
  ++order_counters_.unknown_outcomes;
  const ClientOrderIdText id = format_client_order_id(ClientOrderId{client_order_id});
  QUOVIX_LOG_WARN("{}: order {} outcome unknown ({}); asking the venue to reconcile", config_.name,
                  id.view(), why);
  ask_reconcile();
}

// A cancel has no mark of its own: the order's mark belongs to its own request.
void GateUsdtVenue::cancel_outcome_unknown(uint64_t client_order_id,
                                           std::string_view why) noexcept {
  const ClientOrderIdText id = format_client_order_id(ClientOrderId{client_order_id});
  QUOVIX_LOG_WARN("{}: cancel of order {} outcome unknown ({}); asking the venue to reconcile",
                  config_.name, id.view(), why);
  ask_reconcile();
}

// ---- batches ----

void GateUsdtVenue::drain_commands() {
  drain_venue_orders(this, order_ring_, in_batch_, name(), kOrderBatch, batch_steps());
}

void GateUsdtVenue::send_commands(const OrderCommand* const* commands, uint32_t count) {
  send_venue_orders(this, commands, count, in_batch_, kOrderBatch, batch_steps());
}

OrderBatchSteps<GateUsdtVenue> GateUsdtVenue::batch_steps() noexcept {
  return {&GateUsdtVenue::begin_order_batch, &GateUsdtVenue::order_message,
          &GateUsdtVenue::end_order_batch};
}

void GateUsdtVenue::begin_order_batch() noexcept {
  OrderSide& side = order_side();
  side.in_batch_count = 0;
  side.send_broke = false;
  in_batch_ = true;
  batch_times_.open([this] { return monotonic_ns(); });
  open_order_batch(trade_wire_, latency_);
}

void GateUsdtVenue::order_message(const uint8_t* message) noexcept {
  prefetch_command_slot(message, orders_);
  take_ring_command_at(
      message, name(), marks_, order_counters_.skipped, batch_times_.mark_ns,
      [this] { ask_reconcile(); },
      [this](const OrderCommandView& cmd, const CommandHead& head, int64_t) {
        send_command(cmd, head.origin_stamp);
      });
}

void GateUsdtVenue::end_order_batch() noexcept {
  OrderSide& side = order_side();
  const uint8_t outcome =
      close_order_batch(trade_wire_, side.send_broke, latency_, go_tsc);
  in_batch_ = false;
  if (outcome != kBatchWritten) {
    OrderSide::reject_unsent_batch(*this, outcome == kBatchCutInFlush);
  }
  side.in_batch_count = 0;
}

// ---- one command ----

void GateUsdtVenue::send_command(const OrderCommandView& cmd, uint64_t engine_stamp) noexcept {
  const bool cancel = cmd.kind == kGoKindCancel;
  if (!cancel) ++order_counters_.order_commands;
  const int64_t now = in_batch_ ? batch_times_.now_ns : monotonic_ns();
  if (config_.dry_run) {
    OrderSide::reject_local(*this, cmd, RejectReason::VenueKilled, "dry-run: orders disabled");
    return;
  }
  if (venue_fatal_ != 0 && !cancel) {
    OrderSide::reject_local(*this, cmd, RejectReason::VenueKilled, "venue fatal");
    return;
  }
  // A whole-contract market would take a fractional size for a different order.
  if (!cancel && cmd.qty % kGoContract != 0 &&
      (md_ == nullptr || !md_->names().decimal(cmd.instrument))) {
    OrderSide::reject_local(*this, cmd, RejectReason::InvalidLot, "size must be whole contracts");
    return;
  }
  const WorkingOrder* shadow = nullptr;
  if (cancel) {
    shadow = orders_.find(cmd.client_order_id);
  } else {
    WorkingOrder next{};
    if (cmd.kind == kGoKindAmend) {
      const WorkingOrder* old = orders_.find(cmd.orig_client_order_id);
      if (old == nullptr) {
        OrderSide::reject_local(*this, cmd, RejectReason::UnknownOrder, "amend: original unknown");
        return;
      }
      // A copy: the insert below may move the original's slot. The amended order stays
      // until the venue confirms the amend.
      next = *old;
      next.replaced_id = cmd.orig_client_order_id;
      next.ack_emitted = 0;
    } else {
      next.instrument = cmd.instrument;
      next.side = cmd.side;
      next.order_type = cmd.order_type;
      next.time_in_force = cmd.time_in_force;
      next.venue_client_id = cmd.client_order_id;
    }
    if (rate_.admit(1, now, true, 1.0).status != 0) {
      ++order_counters_.rate_limited;
      OrderSide::reject_local(*this, cmd, RejectReason::VenueRateLimit, "local rate limit");
      return;
    }
    next.mark_seq = marks_.last_sequence;
    next.quantity = cmd.qty;
    if (!orders_.upsert(cmd.client_order_id, next)) {
      OrderSide::reject_table_full(*this, cmd);
      return;
    }
    shadow = orders_.find(cmd.client_order_id);
  }
  if (config_.ws_orders && trade_wire_ != nullptr && trade_road_open()) {
    if (OrderSide::send_ws(*this, cmd, shadow, engine_stamp, now)) return;
    ++order_counters_.order_path_failures;
  }
  send_command_rest(cmd, shadow, engine_stamp);
}

bool GateUsdtVenue::OrderSide::send_ws(GateUsdtVenue& v, const OrderCommandView& cmd,
                                       const WorkingOrder* shadow, uint64_t engine_stamp,
                                       int64_t now) noexcept {
  const uint64_t start = go_tsc();
  if (v.md_ == nullptr) return false;
  const int64_t time_s = v.batch_venue_ms() / 1000;
  // A new order in one pass over its kept text; anything else the general way (the same
  // bytes).
  std::size_t len = v.place_writer_.write(v.md_->names(), cmd, time_s, v.request_,
                                          sizeof v.request_);
  if (len == 0) {
    OrderShadow view;
    if (shadow != nullptr) view = wire_shadow(*shadow);
    char params[kOrderParamsBytes];
    const std::size_t n = write_order_params(
        v.md_->names(), cmd, shadow != nullptr ? &view : nullptr, params, sizeof params);
    if (n == 0) return false;
    const RequestIdText id = encode_client_order_id(letter(cmd.kind), cmd.client_order_id);
    len = write_api_request(go_channel(cmd.kind), id.view(), std::string_view(params, n), time_s,
                            v.request_, sizeof v.request_);
  }
  if (len == 0) return false;
  const uint64_t built = go_tsc();
  if (!v.trade_wire_->send_text(v.request_, len)) {
    if (v.links_) ++v.links_->trade_send_failures;
    OrderSide& side = v.order_side();
    // Behind frames already corked, a refused send means the session broke under them.
    if (v.in_batch_ && side.in_batch_count > 0) side.send_broke = true;
    return false;
  }
  // A batch keeps its orders' stamps and books them at its flush: no send stamp to read.
  v.latency_.note(engine_stamp, start, built, v.latency_.keeps_next() ? built : go_tsc());
  OrderSide& side = v.order_side();
  if (side.in_batch_count < kOrderBatch) {
    side.in_batch[side.in_batch_count++] = {cmd.kind, cmd.instrument, cmd.client_order_id,
                                            cmd.orig_client_order_id};
  }
  v.rate_.record(1, now, cmd.kind != kGoKindCancel);
  count_sent(v, cmd.kind, 1);
  return true;
}

void GateUsdtVenue::OrderSide::count_sent(GateUsdtVenue& v, uint8_t kind, int delta) noexcept {
  OrderCounters& c = v.order_counters_;
  uint64_t& n = kind == kGoKindNew      ? c.orders_sent
                : kind == kGoKindCancel ? c.cancels_sent
                                        : c.amends_sent;
  if (delta > 0) {
    n += static_cast<uint64_t>(delta);
  } else if (n >= static_cast<uint64_t>(-delta)) {
    n -= static_cast<uint64_t>(-delta);
  }
}

// ---- refusals ----

void GateUsdtVenue::OrderSide::reject_local(GateUsdtVenue& v, const OrderCommandView& cmd,
                                            RejectReason reason, std::string_view text) noexcept {
  RejectEvent e;
  go_reject_event(e, cmd.kind == kGoKindCancel ? EventType::CancelReject : EventType::OrderReject,
                  v.venue_id_.get(), cmd.instrument, cmd.client_order_id, reason, text);
  (void)v.post_event(reinterpret_cast<const uint8_t*>(&e), sizeof e);
}

void GateUsdtVenue::OrderSide::reject_table_full(GateUsdtVenue& v,
                                                 const OrderCommandView& cmd) noexcept {
  warn_order_table_full(v.table_latch_, v.name(), v.orders_.size());
  reject_local(v, cmd, RejectReason::OrderTableFull, "order table full");
}

// A batch whose frames did not leave: every command is answered, new orders and amends
// lose their shadows, cancels keep theirs. A batch cut in its flush may have reached the
// venue: its new orders keep their shadows until a reconcile round tells, its amends and
// cancels are answered as not written with that round asked as well.
void GateUsdtVenue::OrderSide::reject_unsent_batch(GateUsdtVenue& v, bool cut_in_flush) noexcept {
  OrderSide& side = v.order_side();
  bool reconcile = false;
  for (uint32_t i = 0; i < side.in_batch_count; ++i) {
    const BatchEntry b = side.in_batch[i];
    ++v.order_counters_.order_path_failures;
    if (cut_in_flush && b.kind == kGoKindNew) {
      v.order_outcome_unknown(b.client_order_id, "order batch cut in its flush");
      continue;
    }
    count_sent(v, b.kind, -1);
    OrderCommandView cmd;
    cmd.kind = b.kind;
    cmd.instrument = b.instrument;
    cmd.client_order_id = b.client_order_id;
    reject_local(v, cmd, RejectReason::TransportFull, "order batch not written");
    if (b.kind != kGoKindCancel) v.erase_shadow_only(b.client_order_id);
    reconcile = reconcile || cut_in_flush;
  }
  side.in_batch_count = 0;
  if (reconcile) v.ask_reconcile();
}

}  // namespace quovix::venues::gate
