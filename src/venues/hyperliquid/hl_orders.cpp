// Order entry: the order ring (or the engine's batch) taken in corked batches of 64, each
// command checked locally, mirrored in the shadow table and sorted into the batch's four
// lists, which the flush sends as signed actions of at most 40 entries (cancels first, then
// modifies, then new orders); every local refusal an engine event. Venue thread only;
// nothing here allocates.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "hl_order_side.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/order_types.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/orders/order_batch_steps.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "quovix/venues/orders/order_drain.hpp"
#include "venues/hyperliquid/order_action_writer.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr int64_t kOrNsPerMs = 1'000'000;
// Every action the flush cuts is one the one-pass writer takes.
static_assert(kMaxActionEntries <= kMaxWrittenOrders);

uint64_t order_tsc() noexcept { return order_stamp_tsc(); }

// The quantity as build_order_wire sends it: rounded down to szDecimals.
int64_t sent_quantity(int64_t qty, int32_t sz_decimals) noexcept {
  const int32_t d = std::clamp(sz_decimals, 0, 8);
  int64_t lot = 1;
  for (int32_t i = d; i < 8; ++i) lot *= 10;
  return qty - qty % lot;
}

}  // namespace

void HyperliquidVenue::OrderSide::on_construct(HyperliquidVenue&) {}

// ---- batches ----

void HyperliquidVenue::drain_commands() {
  drain_side_orders(*this, order_side(), order_ring_, name(), kOrderBatch);
}

void HyperliquidVenue::send_commands(const OrderCommand* const* commands, uint32_t count) {
  send_side_orders(*this, order_side(), commands, count, kOrderBatch);
}

void HyperliquidVenue::OrderSide::begin_batch(HyperliquidVenue& v) noexcept {
  OrderSide& side = v.order_side();
  v.cork_trade();
  side.cancels.count = 0;
  side.cancels_by_cloid.count = 0;
  side.modifies.count = 0;
  side.orders.count = 0;
  side.written_count = 0;
  side.post_count = 0;
  side.send_broke = false;
  side.in_batch = true;
  side.times.open_single([&v] { return v.monotonic_ns(); });
  v.latency_.batch_count = 0;
  v.latency_.in_batch = true;
}

void HyperliquidVenue::OrderSide::take_message(HyperliquidVenue& v,
                                               const uint8_t* message) noexcept {
  prefetch_command_slot(message, v.shadows_);
  OrderCommandView cmd;
  switch (read_ring_command(message, v.name(), cmd)) {
    case RingCommand::Reconcile:
      v.ask_reconcile();
      return;
    case RingCommand::Skip:
      ++v.order_side().counters.skipped;
      return;
    case RingCommand::Order:
      break;
  }
  if (cmd.kind == kEntryOrder) {
    // The engine takes its client order ids from one counter, so the batch's next new
    // orders most likely carry the ids after this one: their shadow slots, which the
    // caches rarely still hold, start loading an order or two before they are written.
    v.shadows_.prefetch(cmd.client_order_id + 1);
    v.shadows_.prefetch(cmd.client_order_id + 2);
  }
  if (cmd.kind != kEntryCancel) {
    const OrderSide& side = v.order_side();
    v.marks_.note_sent(cmd.client_order_id, side.in_batch ? side.times.mark_ns : v.monotonic_ns());
  }
  check_command(v, cmd);
}

void HyperliquidVenue::OrderSide::end_batch(HyperliquidVenue& v) noexcept {
  const bool written = flush_actions(v);
  const uint64_t end = order_tsc();
  v.order_side().in_batch = false;
  if (written) {
    v.latency_.book_batch(end);
  } else {
    v.latency_.in_batch = false;
    v.latency_.batch_count = 0;
  }
}

// ---- one command ----

const AssetEntry* HyperliquidVenue::OrderSide::asset_of(const HyperliquidVenue& v,
                                                        uint32_t instrument) noexcept {
  // asset() wraps at 256: an id past the table must not read another instrument's entry.
  if (instrument >= kHlInstruments) return nullptr;
  const AssetEntry& a = v.asset(instrument);
  return a.known ? &a : nullptr;
}

void HyperliquidVenue::OrderSide::reject_command(HyperliquidVenue& v, const OrderCommandView& cmd,
                                                 RejectReason reason,
                                                 std::string_view text) noexcept {
  v.publish_refusal(cmd.kind == kEntryCancel, cmd.instrument, cmd.client_order_id, reason, text);
}

void HyperliquidVenue::OrderSide::check_command(HyperliquidVenue& v,
                                                const OrderCommandView& cmd) noexcept {
  OrderSide& side = v.order_side();
  const bool is_cancel = cmd.kind == kEntryCancel;
  if (!is_cancel) ++side.counters.commands;
  const int64_t now = side.in_batch ? side.times.now_ns : v.monotonic_ns();
  if (v.config_.dry_run) {
    reject_command(v, cmd, RejectReason::VenueKilled, "dry-run: orders disabled");
    return;
  }
  if (v.fatal_ != 0 && !is_cancel) {
    reject_command(v, cmd, RejectReason::VenueKilled, "venue fatal");
    return;
  }
  if (v.key_ == nullptr) {
    reject_command(v, cmd, RejectReason::VenueReject, "no signing key");
    return;
  }
  if (is_cancel) {
    cancel(v, cmd);
    return;
  }
  if (cmd.kind == kEntryOrder && cmd.time_in_force == static_cast<uint8_t>(TimeInForce::FOK)) {
    reject_command(v, cmd, RejectReason::VenueReject, "FOK is not supported (use IOC)");
    return;
  }
  if (cmd.kind == kEntryModify && !v.config_.supports_replace) {
    reject_command(v, cmd, RejectReason::VenueReject, "replace not enabled (supports_replace)");
    return;
  }
  const RateAdmission admitted = v.rate_.admit(0, now, true, 1.0);
  if (admitted.status != 0) {
    side.counters.rate_refused.add(admitted.status, admitted.interval);
    const std::string_view text = rate_refusal_text(admitted.status, admitted.interval);
    reject_command(v, cmd, RejectReason::VenueRateLimit, text.empty() ? "local rate limit" : text);
    return;
  }
  const AddressBudget& budget = v.budget_;
  if (budget.known && budget.limit - budget.used <= v.config_.address_reserve) {
    ++side.counters.budget_refused;
    reject_command(v, cmd, RejectReason::VenueRateLimit, "local rate limit: address budget");
    return;
  }
  if (cmd.kind == kEntryModify) {
    modify(v, cmd, now);
  } else {
    new_order(v, cmd, now);
  }
}

bool HyperliquidVenue::OrderSide::book_shadow(HyperliquidVenue& v, const OrderCommandView& cmd,
                                              int64_t quantity, OrderShadow& s,
                                              int64_t now) noexcept {
  s.marks_seq = v.marks_.last_sequence;
  OrderSide& side = v.order_side();
  // The batch's orders share its wall time: one read for all of them.
  s.sent_ns = (side.in_batch ? side.times.wall([&v] { return v.wall_ms(); }) : v.wall_ms()) *
              kOrNsPerMs;
  s.quantity = quantity;
  if (v.shadows_.put(s) == nullptr) {
    warn_order_table_full(v.order_side().table_latch, v.name(), v.shadows_.size());
    reject_command(v, cmd, RejectReason::OrderTableFull, "order table full");
    return false;
  }
  v.rate_.record(0, now, true);
  return true;
}

void HyperliquidVenue::OrderSide::new_order(HyperliquidVenue& v, const OrderCommandView& cmd,
                                            int64_t now) noexcept {
  OrderSide& side = v.order_side();
  List<OrderFigures>& list = side.orders;
  OrderFigures& figures = list.items[list.count];
  const AssetEntry* asset = asset_of(v, cmd.instrument);
  if (asset == nullptr ||
      !round_order(*asset, cmd.side, cmd.order_type, cmd.time_in_force, cmd.reduce_only != 0,
                   cmd.price, cmd.qty, cmd.client_order_id, figures)) {
    reject_command(v, cmd, RejectReason::InvalidLot, "no asset, price or size for the venue");
    return;
  }
  OrderShadow s;
  s.key = cmd.client_order_id;
  s.instrument = cmd.instrument;
  s.side = cmd.side;
  s.order_type = cmd.order_type;
  s.time_in_force = cmd.time_in_force;
  s.reduce_only = cmd.reduce_only != 0 ? 1 : 0;
  if (!book_shadow(v, cmd, figures.size, s, now)) return;
  list.entries[list.count++] = Entry{kEntryOrder, cmd.instrument, cmd.client_order_id, 0};
}

void HyperliquidVenue::OrderSide::modify(HyperliquidVenue& v, const OrderCommandView& cmd,
                                         int64_t now) noexcept {
  OrderSide& side = v.order_side();
  const OrderShadow* found = v.shadows_.find(cmd.orig_client_order_id);
  if (found == nullptr) {
    reject_command(v, cmd, RejectReason::UnknownOrder, "modify: original unknown");
    return;
  }
  // A copy: the insert below may move the original's slot.
  const OrderShadow old = *found;
  List<ModifyWire>& list = side.modifies;
  ModifyWire& m = list.items[list.count];
  const AssetEntry* asset = asset_of(v, old.instrument);
  // The replacing order keeps the replaced one's reduce-only flag.
  if (asset == nullptr ||
      !build_order_wire(*asset, old.side, old.order_type, old.time_in_force, old.reduce_only != 0,
                        cmd.price, cmd.qty, cmd.client_order_id, m.order)) {
    reject_command(v, cmd, RejectReason::InvalidLot, "no asset, price or size for the venue");
    return;
  }
  // The venue names the order by its oid once it has said it; until then by our cloid. The
  // command's own venue order id text is the engine's and not used.
  m.venue_order_id = old.venue_order_id;
  m.cloid = format_cloid(cmd.orig_client_order_id);
  OrderShadow s;
  s.key = cmd.client_order_id;
  s.instrument = old.instrument;
  s.side = old.side;
  s.order_type = old.order_type;
  s.time_in_force = old.time_in_force;
  s.reduce_only = old.reduce_only;
  s.replaces = cmd.orig_client_order_id;
  if (!book_shadow(v, cmd, sent_quantity(cmd.qty, asset->sz_decimals), s, now)) return;
  list.entries[list.count++] =
      Entry{kEntryModify, old.instrument, cmd.client_order_id, cmd.orig_client_order_id};
}

void HyperliquidVenue::OrderSide::cancel(HyperliquidVenue& v, const OrderCommandView& cmd) noexcept {
  OrderSide& side = v.order_side();
  const OrderShadow* shadow = v.shadows_.find(cmd.client_order_id);
  const uint32_t instrument = shadow != nullptr ? shadow->instrument : cmd.instrument;
  const AssetEntry* asset = asset_of(v, instrument);
  if (asset == nullptr) {
    reject_command(v, cmd, RejectReason::UnknownOrder, "cancel: no asset for the instrument");
    return;
  }
  uint64_t oid = shadow != nullptr ? shadow->venue_order_id : 0;
  if (oid == 0 && !cmd.venue_order_id.empty()) {
    // The venue's oids are positive; anything else in the text names no order of its.
    const DecimalResult parsed = parse_int(cmd.venue_order_id);
    if (parsed && parsed.value() > 0) oid = static_cast<uint64_t>(parsed.value());
  }
  const Entry entry{kEntryCancel, instrument, cmd.client_order_id, 0};
  if (oid != 0) {
    List<CancelById>& list = side.cancels;
    list.items[list.count] = CancelById{asset->asset_id, oid};
    list.entries[list.count++] = entry;
  } else {
    List<CancelByCloid>& list = side.cancels_by_cloid;
    list.items[list.count] = CancelByCloid{asset->asset_id, format_cloid(cmd.client_order_id)};
    list.entries[list.count++] = entry;
  }
}

// ---- the flush ----

namespace {

// One list cut into actions of at most 40 entries, each encoded and sent; an action that
// does not encode is refused entry by entry.
template <class T, class Encode, class Send>
void send_list(HyperliquidVenue& v, const T* items, const HyperliquidVenue::Entry* entries,
               uint32_t count, ActionBuffer& buffer, Encode encode, Send send) noexcept {
  for (uint32_t at = 0; at < count; at += kMaxActionEntries) {
    const uint32_t n = std::min(count - at, kMaxActionEntries);
    const std::span<const HyperliquidVenue::Entry> slice(entries + at, n);
    if (!encode(buffer, std::span<const T>(items + at, n))) {
      v.reject_entries(slice, RejectReason::VenueReject, "action not encodable");
      continue;
    }
    send(slice);
  }
}

}  // namespace

bool HyperliquidVenue::OrderSide::flush_actions(HyperliquidVenue& v) noexcept {
  OrderSide& side = v.order_side();
  const auto send = [&v](ActionKind kind) {
    return [&v, kind](std::span<const Entry> slice) { send_action(v, kind, slice); };
  };
  send_list(v, side.cancels.items, side.cancels.entries, side.cancels.count, side.action,
            encode_cancel_action, send(ActionKind::Cancel));
  send_list(v, side.cancels_by_cloid.items, side.cancels_by_cloid.entries,
            side.cancels_by_cloid.count, side.action, encode_cancel_by_cloid_action,
            send(ActionKind::CancelByCloid));
  send_list(v, side.modifies.items, side.modifies.entries, side.modifies.count, side.action,
            encode_batch_modify_action, send(ActionKind::BatchModify));
  send_list(v, side.orders.items, side.orders.entries, side.orders.count, side.action,
            write_order_action, send(ActionKind::Order));
  side.cancels.count = 0;
  side.cancels_by_cloid.count = 0;
  side.modifies.count = 0;
  side.orders.count = 0;

  uint8_t outcome = v.uncork_trade();
  // A post refused behind corked frames: the session broke while holding them, and what it
  // held may have been partly written.
  if (outcome == kBatchNotWritten && side.send_broke) outcome = kBatchCutInFlush;
  // Nothing posted on the trade connection: nothing of the batch was lost with it.
  if (outcome == kBatchWritten || side.written_count == 0) {
    side.written_count = 0;
    side.post_count = 0;
    return true;
  }
  for (uint32_t i = 0; i < side.post_count; ++i) {
    Pending& slot = v.post_slot(side.post_ids[i]);
    if (slot.post_id == side.post_ids[i]) slot = Pending{};
  }
  ++side.counters.failed_batches;
  const std::span<const Entry> written(side.written, side.written_count);
  if (outcome == kBatchCutInFlush) {
    // The venue may hold these orders, or have cancelled them: their shadows stay until a
    // reconcile round tells.
    for (const Entry& e : written) {
      if (e.kind == kEntryCancel) {
        v.cancel_outcome_unknown(e.client_order_id, "order batch cut in its flush");
      } else {
        v.order_outcome_unknown(e.client_order_id, "order batch cut in its flush");
      }
    }
  } else {
    count_sent(v, written, -1);
    v.reject_entries(written, RejectReason::TransportFull, "order batch not written");
  }
  side.written_count = 0;
  side.post_count = 0;
  return false;
}

}  // namespace quovix::venues::hyperliquid
