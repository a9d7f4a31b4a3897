// Order entry: the engine's commands drained in batches of 64, each checked locally,
// entered in the order table and written as one JSON-RPC request on the corked private
// connection; every local refusal an engine event. Venue thread only; nothing here
// allocates, locks or throws.

#include <cstring>
#include <exception>
#include <string_view>

#include "deribit_order_side.hpp"
#include "deribit_private_side.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/orders/client_order_id.hpp"
#include "quovix/venues/orders/order_drain.hpp"

namespace quovix::venues::deribit {
namespace {

constexpr uint8_t kOrdNew = 0;
constexpr uint8_t kOrdCancel = 1;
constexpr uint8_t kOrdEdit = 2;
constexpr uint8_t kOrdPostOnly = 2;
constexpr uint8_t kOrdMarket = 1;

uint64_t ord_tsc() noexcept { return order_stamp_tsc(); }

char ord_letter(uint8_t kind) noexcept {
  return kind == kOrdNew ? 'n' : kind == kOrdCancel ? 'c' : 'r';
}

std::string_view ord_tif(uint8_t order_type, uint8_t tif) noexcept {
  if (order_type == kOrdPostOnly) return "good_til_cancelled";
  switch (tif) {
    case 1:
      return "immediate_or_cancel";
    case 2:
      return "fill_or_kill";
    case 3:
      return "good_til_day";
    default:
      return "good_til_cancelled";
  }
}

void ord_label(JsonWriter& w, uint64_t label_id) noexcept {
  const ClientOrderIdText label = format_client_order_id(ClientOrderId{label_id});
  w.key("label").string_value(label.view());
}

void ord_begin(JsonWriter& w, uint8_t kind, uint64_t client_order_id,
               std::string_view method) noexcept {
  const RequestIdText id = encode_client_order_id(ord_letter(kind), client_order_id);
  begin_order_request(w, id.view(), method);
}

}  // namespace

// ---- draining ----

void DeribitVenue::drain_commands() {
  if (order_ring_ == nullptr || latency_.in_batch) return;
  drain_order_ring(
      *order_ring_, config_.name, kOrderBatch, [this] { OrderSide::begin_batch(*this); },
      [this](const uint8_t* p) { OrderSide::take_message(*this, p); },
      [this] { OrderSide::end_batch(*this); });
}

void DeribitVenue::send_commands(const OrderCommand* const* commands, uint32_t count) {
  if (commands == nullptr || latency_.in_batch) return;
  send_command_batches(
      commands, count, kOrderBatch, [this] { OrderSide::begin_batch(*this); },
      [this](const uint8_t* p) { OrderSide::take_message(*this, p); },
      [this] { OrderSide::end_batch(*this); });
}

const DeribitVenue::OrderCounters& DeribitVenue::order_counters() const noexcept {
  return order_side_->counters;
}

OrderWire* DeribitVenue::OrderSide::wire(DeribitVenue& v) noexcept {
  const PrivateSide& p = v.private_side();
  return p.test_wire != nullptr ? p.test_wire : p.wire;
}

void DeribitVenue::OrderSide::begin_batch(DeribitVenue& v) noexcept {
  OrderSide& s = *v.order_side_;
  s.written_count = 0;
  s.send_broke = false;
  open_order_batch(wire(v), v.latency_);
}

void DeribitVenue::OrderSide::end_batch(DeribitVenue& v) noexcept {
  OrderSide& s = *v.order_side_;
  const uint8_t outcome = close_order_batch(wire(v), s.send_broke, v.latency_, ord_tsc);
  if (outcome != kBatchWritten)
    fail_unwritten_batch(v, outcome == kBatchCutInFlush);
  s.written_count = 0;
}

void DeribitVenue::OrderSide::take_message(DeribitVenue& v, const uint8_t* message) noexcept {
  OrderCommandView cmd;
  switch (read_ring_command(message, v.config_.name, cmd)) {
    case RingCommand::Reconcile:
      ask_reconcile(v);
      return;
    case RingCommand::Skip:
      ++v.order_side_->counters.skipped;
      return;
    case RingCommand::Order:
      break;
  }
  // Made whatever the command's fate: the entry's mark sequence is this one.
  if (cmd.kind != kOrdCancel) v.marks_.note_sent(cmd.client_order_id, v.monotonic_ns());
  v.send_command(cmd, reinterpret_cast<const CommandHead*>(message)->origin_stamp);
}

void DeribitVenue::OrderSide::ask_reconcile(DeribitVenue& v) noexcept {
  ++v.order_side_->counters.reconcile_asks;
  try {
    v.request_reconcile();
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: reconcile round not asked: {}", v.config_.name, e.what());
  }
}

// ---- one command ----

void DeribitVenue::send_command(const OrderCommandView& cmd, uint64_t engine_stamp) noexcept {
  OrderSide& s = *order_side_;
  const bool cancel = cmd.kind == kOrdCancel;
  if (!cancel) ++s.counters.attempts;
  const int64_t now = monotonic_ns();
  const auto refuse = [&](RejectReason reason, std::string_view text) {
    OrderSide::refuse(*this, cmd.kind, cmd.instrument, cmd.client_order_id, reason, text);
  };
  if (config_.dry_run) {
    refuse(RejectReason::VenueKilled, "dry-run: orders disabled");
    return;
  }
  if (venue_fatal_ != 0 && !cancel) {
    refuse(RejectReason::VenueKilled, "venue fatal");
    return;
  }
  if (!private_ready()) {
    refuse(RejectReason::VenueReject, "private channel down");
    return;
  }

  if (cancel) {
    // A cancel always goes: it may take the bucket below zero.
    if (bucket_.enabled()) {
      bucket_.refill(now);
      bucket_.tokens -= kOrderRequestCost;
    }
  } else {
    OrderShadow next{};
    if (cmd.kind == kOrdEdit) {
      const OrderShadow* old = orders_.find(cmd.orig_client_order_id);
      if (old == nullptr) {
        refuse(RejectReason::UnknownOrder, "edit: original unknown");
        return;
      }
      if (cmd.venue_order_id.empty() && old->venue_order_id_len == 0) {
        refuse(RejectReason::VenueReject, "edit before the order was acknowledged");
        return;
      }
      next = *old;
      next.replaced_id = cmd.orig_client_order_id;
      next.quantity = cmd.qty;
      next.edit_pending = 0;
    } else {
      next.instrument = cmd.instrument;
      next.side = cmd.side;
      next.order_type = cmd.order_type;
      next.time_in_force = cmd.time_in_force;
      next.label_id = cmd.client_order_id;
      next.quantity = cmd.qty;
    }
    if (bucket_.enabled()) {
      bucket_.refill(now);
      if (bucket_.tokens < kOrderRequestCost) {
        ++s.counters.rate_refusals;
        refuse(RejectReason::VenueRateLimit, "local rate limit");
        return;
      }
      bucket_.tokens -= kOrderRequestCost;
    }
    next.key = cmd.client_order_id;
    next.filled = 0;
    next.mark_sequence = marks_.last_sequence;
    next.used = 1;
    if (orders_.insert(next) == nullptr) {
      OrderSide::refuse_table_full(*this, cmd);
      return;
    }
    if (cmd.kind == kOrdEdit) {
      if (OrderShadow* old = orders_.find(cmd.orig_client_order_id)) old->edit_pending = 1;
    }
  }

  const uint64_t start = ord_tsc();
  JsonWriter w(request_, sizeof request_);
  const bool written = cmd.kind == kOrdNew    ? OrderSide::write_new(*this, cmd, w)
                       : cmd.kind == kOrdEdit ? OrderSide::write_edit(*this, cmd, w)
                                              : OrderSide::write_cancel(*this, cmd, w);
  const std::size_t len = written ? write_access_token(w, access_token()) : 0;
  if (len == 0) {
    OrderSide::roll_back(*this, cmd.kind, cmd.client_order_id, cmd.orig_client_order_id);
    ++s.counters.failed;
    refuse(RejectReason::VenueReject, "request could not be encoded");
    return;
  }
  const uint64_t built = ord_tsc();
  if (!send_private(request_, len)) {
    // Behind frames already buffered in this batch, a refused send means its flush broke.
    if (latency_.in_batch && s.written_count > 0) s.send_broke = true;
    OrderSide::roll_back(*this, cmd.kind, cmd.client_order_id, cmd.orig_client_order_id);
    ++s.counters.failed;
    refuse(RejectReason::TransportFull, "send failed");
    return;
  }
  latency_.note(engine_stamp, start, built, ord_tsc());
  if (latency_.in_batch && s.written_count < kOrderBatch) {
    s.written[s.written_count++] = {cmd.kind, cmd.instrument, cmd.client_order_id,
                                    cmd.orig_client_order_id};
  }
  OrderSide::count_sent(*this, cmd.kind, 1);
}

// ---- requests ----

bool DeribitVenue::OrderSide::write_new(DeribitVenue& v, const OrderCommandView& cmd,
                                        JsonWriter& w) noexcept {
  if (cmd.instrument >= kDeribitInstruments || v.symbols_ == nullptr || cmd.qty <= 0) return false;
  const std::string_view symbol = v.symbols_->upper(cmd.instrument);
  if (symbol.empty()) return false;
  const bool sell = cmd.side != 0;
  const bool post_only = cmd.order_type == kOrdPostOnly;
  ord_begin(w, kOrdNew, cmd.client_order_id, sell ? "private/sell" : "private/buy");
  w.key("instrument_name").string_value(symbol);
  write_fixed8_field(w, "contracts", cmd.qty);
  if (cmd.order_type == kOrdMarket) {
    w.key("type").string_value("market");
  } else {
    w.key("type").string_value("limit");
    write_fixed8_field(w, "price",
                       round_to_tick(v.tick_steps_.data(), v.tick_steps_.size(), v.instruments_,
                                     cmd.instrument, cmd.price, sell));
    w.key("time_in_force").string_value(ord_tif(cmd.order_type, cmd.time_in_force));
  }
  w.key("post_only").bool_value(post_only);
  if (post_only && v.config_.reject_post_only != 0) w.key("reject_post_only").bool_value(true);
  ord_label(w, cmd.client_order_id);
  if (cmd.reduce_only != 0) w.key("reduce_only").bool_value(true);
  return true;
}

bool DeribitVenue::OrderSide::write_edit(DeribitVenue& v, const OrderCommandView& cmd,
                                         JsonWriter& w) noexcept {
  const OrderShadow* e = v.orders_.find(cmd.client_order_id);
  if (e == nullptr || cmd.qty <= 0) return false;
  const std::string_view order_id =
      !cmd.venue_order_id.empty() ? cmd.venue_order_id
                                  : std::string_view(e->venue_order_id, e->venue_order_id_len);
  if (order_id.empty()) return false;
  const bool post_only = e->order_type == kOrdPostOnly;
  ord_begin(w, kOrdEdit, cmd.client_order_id, "private/edit");
  w.key("order_id").string_value(order_id);
  write_fixed8_field(w, "contracts", cmd.qty);
  write_fixed8_field(w, "price",
                     round_to_tick(v.tick_steps_.data(), v.tick_steps_.size(), v.instruments_,
                                   e->instrument, cmd.price, e->side != 0));
  w.key("post_only").bool_value(post_only);
  if (post_only && v.config_.reject_post_only != 0) w.key("reject_post_only").bool_value(true);
  return true;
}

bool DeribitVenue::OrderSide::write_cancel(DeribitVenue& v, const OrderCommandView& cmd,
                                           JsonWriter& w) noexcept {
  const OrderShadow* e = v.orders_.find(cmd.client_order_id);
  const std::string_view order_id = !cmd.venue_order_id.empty() ? cmd.venue_order_id
                                    : e != nullptr
                                        ? std::string_view(e->venue_order_id, e->venue_order_id_len)
                                        : std::string_view();
  if (!order_id.empty()) {
    ord_begin(w, kOrdCancel, cmd.client_order_id, "private/cancel");
    w.key("order_id").string_value(order_id);
    return true;
  }
  // Without the venue's id the order is known by its label, the first id of an edit chain.
  ord_begin(w, kOrdCancel, cmd.client_order_id, "private/cancel_by_label");
  ord_label(w, e != nullptr && e->label_id != 0 ? e->label_id : cmd.client_order_id);
  const uint32_t instrument = e != nullptr ? e->instrument : cmd.instrument;
  const InstrumentTable* t = v.instruments_;
  if (t != nullptr && instrument < t->count && instrument < kMaxInstruments) {
    const std::string_view base = t->instruments[instrument].base_view();
    if (!base.empty()) w.key("currency").string_value(base);
  }
  return true;
}

// ---- refusals and failed batches ----

void DeribitVenue::OrderSide::refuse(DeribitVenue& v, uint8_t kind, uint32_t instrument,
                                     uint64_t client_order_id, RejectReason reason,
                                     std::string_view text) noexcept {
  if (v.event_writer_ != nullptr) {
    if (kind == kOrdCancel) {
      (void)emit_cancel_reject(*v.event_writer_, v.venue_id_, InstrumentId{instrument},
                               ClientOrderId{client_order_id}, reason, 0, text);
    } else {
      (void)emit_order_reject(*v.event_writer_, v.venue_id_, InstrumentId{instrument},
                              ClientOrderId{client_order_id}, reason, 0, text);
    }
  }
  // Refused here, the request never reached the venue: nothing to wait for.
  if (kind != kOrdCancel) v.marks_.answer(client_order_id);
  ++v.order_side_->counters.local_events;
}

void DeribitVenue::OrderSide::refuse_table_full(DeribitVenue& v,
                                                const OrderCommandView& cmd) noexcept {
  warn_order_table_full(v.table_latch_, v.config_.name, v.orders_.count());
  v.refused_ = v.table_latch_.refused;
  refuse(v, cmd.kind, cmd.instrument, cmd.client_order_id, RejectReason::OrderTableFull,
         "order table full");
}

void DeribitVenue::OrderSide::roll_back(DeribitVenue& v, uint8_t kind, uint64_t client_order_id,
                                        uint64_t replaced_id) noexcept {
  if (kind == kOrdCancel) return;
  v.erase_order(client_order_id);
  if (kind == kOrdEdit) {
    if (OrderShadow* old = v.orders_.find(replaced_id)) old->edit_pending = 0;
  }
}

void DeribitVenue::OrderSide::count_sent(DeribitVenue& v, uint8_t kind, int delta) noexcept {
  OrderCounters& c = v.order_side_->counters;
  const auto add = [delta](uint64_t& n) {
    n += static_cast<uint64_t>(static_cast<int64_t>(delta));
  };
  if (kind == kOrdNew) {
    add(c.new_sent);
    v.status_.orders += delta;
  } else if (kind == kOrdCancel) {
    add(c.cancels_sent);
    v.status_.cancels += delta;
  } else {
    add(c.edits_sent);
    v.status_.replaces += delta;
  }
}

void DeribitVenue::OrderSide::outcome_unknown(DeribitVenue& v, uint8_t kind,
                                              uint64_t client_order_id, std::string_view why,
                                              int32_t code) noexcept {
  ++v.order_side_->counters.unknown_outcomes;
  const ClientOrderIdText id = format_client_order_id(ClientOrderId{client_order_id});
  const std::string_view what = kind == kOrdCancel ? "cancel of order"
                                : kind == kOrdEdit ? "edit of order"
                                                   : "order";
  if (code != 0) {
    QUOVIX_LOG_WARN("{}: {} {} outcome unknown ({} {}); asking the venue to reconcile",
                    v.config_.name, what, id.view(), code, why);
  } else {
    QUOVIX_LOG_WARN("{}: {} {} outcome unknown ({}); asking the venue to reconcile", v.config_.name,
                    what, id.view(), why);
  }
}

// Frames that never left are answered as not written: new orders and edits lose their
// entries. A batch cut in its flush may have reached the venue, every request of it: the
// entries stay (an edit's and the order it edits), no event, and a round tells.
void DeribitVenue::OrderSide::fail_unwritten_batch(DeribitVenue& v, bool cut_in_flush) noexcept {
  OrderSide& s = *v.order_side_;
  for (uint32_t i = 0; i < s.written_count; ++i) {
    const Written& b = s.written[i];
    if (cut_in_flush) {
      if (b.kind != kOrdCancel) v.marks_.answer(b.client_order_id);
      // The edit's reply will not come on this connection.
      if (b.kind == kOrdEdit) {
        if (OrderShadow* old = v.orders_.find(b.replaced_id)) old->edit_pending = 0;
      }
      outcome_unknown(v, b.kind, b.client_order_id, "order batch cut in its flush");
      continue;
    }
    ++s.counters.failed;
    count_sent(v, b.kind, -1);
    roll_back(v, b.kind, b.client_order_id, b.replaced_id);
    refuse(v, b.kind, b.instrument, b.client_order_id, RejectReason::TransportFull,
           "order batch not written");
  }
  const bool reconcile = cut_in_flush && s.written_count > 0;
  s.written_count = 0;
  if (reconcile) ask_reconcile(v);
}

}  // namespace quovix::venues::deribit
