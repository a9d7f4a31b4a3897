#include "quovix/core/order_table.hpp"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "quovix/core/events.hpp"

namespace quovix {
namespace {

constexpr uint32_t kIndexMask = kClientIndexEntries - 1;

uint8_t side_index(uint8_t side) noexcept { return side != 0 ? 1 : 0; }

// A market order's price means nothing, and 0 means "none": neither sets a best price.
bool prices_book(const OrderSlot& s) noexcept {
  return s.order_type != static_cast<uint8_t>(OrderType::Market) && s.price > 0;
}

bool better(uint8_t side, int64_t price, int64_t than) noexcept {
  return side == 0 ? price > than : price < than;
}

// Free slots chain through the first 32 bits of the slot.
uint32_t chained_next(const OrderSlot& s) noexcept {
  uint32_t next;
  std::memcpy(&next, &s, sizeof next);
  return next;
}
void chain_next(OrderSlot& s, uint32_t next) noexcept { std::memcpy(&s, &next, sizeof next); }

}  // namespace

void OrderTable::reset(uint16_t id_prefix) noexcept {
  id_prefix_ = id_prefix;
  id_limit_ = kClientIdLimit;
  ids_issued_ = 0;
  open_orders_ = 0;
  orders_placed_ = 0;
  live_count_ = 0;
  live_list_count_ = 0;
  index_count_ = 0;
  retired_first_ = 0;
  retired_next_ = 0;
  estimate_count_ = 0;
  counters_ = OrderTableCounters{};
  std::memset(live_, 0, sizeof live_);
  std::memset(slots_, 0, sizeof slots_);
  std::memset(index_, 0, sizeof index_);
  std::memset(per_instrument_, 0, sizeof per_instrument_);
  std::memset(timing_, 0, sizeof timing_);
  std::memset(reservation_, 0, sizeof reservation_);
  std::memset(retired_, 0, sizeof retired_);
  std::memset(estimates_, 0, sizeof estimates_);
  std::memset(live_list_, 0, sizeof live_list_);
  for (uint32_t i = 0; i < kOrderSlots; ++i) {
    chain_next(slots_[i], i + 1 < kOrderSlots ? i + 1 : kNoSlot);
    live_pos_[i] = kNoSlot;
  }
  free_head_ = 0;
}

uint32_t OrderTable::warm_up() const noexcept {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kOrderSlots; ++i) {
    sum += *reinterpret_cast<const volatile uint32_t*>(&slots_[i]);
  }
  return sum;
}

uint64_t OrderTable::next_client_id() noexcept {
  if (ids_issued_ >= id_limit_) return 0;
  const uint64_t n = ids_issued_ + 1;
  const uint64_t id = (uint64_t{id_prefix_} << 32) | n;
  if (id == 0) return 0;
  ids_issued_ = n;
  return id;
}

uint32_t OrderTable::take_free_slot() noexcept {
  const uint32_t i = free_head_;
  if (i == kNoSlot) return kNoSlot;
  free_head_ = chained_next(slots_[i]);
  live_[i >> 6] |= uint64_t{1} << (i & 63);
  ++live_count_;
  return i;
}

void OrderTable::give_back_slot(uint32_t i) noexcept {
  live_[i >> 6] &= ~(uint64_t{1} << (i & 63));
  chain_next(slots_[i], free_head_);
  free_head_ = i;
  --live_count_;
}

void OrderTable::remove_from_live_list(uint32_t i) noexcept {
  const uint32_t pos = live_pos_[i];
  if (pos == kNoSlot || pos >= live_list_count_) return;
  const uint32_t last = live_list_[live_list_count_ - 1];
  live_list_[pos] = last;
  live_pos_[last] = pos;
  --live_list_count_;
  live_pos_[i] = kNoSlot;
}

void OrderTable::add_open(uint32_t instrument, uint8_t side, int64_t qty) noexcept {
  if (instrument < kAggregateInstruments) per_instrument_[instrument].open_qty[side] += qty;
}

NewAdmission OrderTable::admit_new(const OrderRequest& request, uint8_t account,
                                   int64_t now_ns) noexcept {
  NewAdmission out;
  const uint64_t id = next_client_id();
  if (id == 0) {
    out.reason = RejectReason::PoolExhausted;
    out.ids_exhausted = true;
    return out;
  }
  if (request.instrument >= kAggregateInstruments) {
    out.reason = RejectReason::InstrumentDisabled;
    return out;
  }
  // One probe serves the duplicate test and the insert: the walk from the id's home that
  // did not find it ends at the empty entry an insert would take.
  const uint32_t at = insert_position(id);
  if (at == kNoSlot) {
    out.reason = RejectReason::DuplicateId;
    return out;
  }
  const uint32_t i = take_free_slot();
  if (i == kNoSlot) {
    out.reason = RejectReason::PoolExhausted;
    return out;
  }
  if (index_count_ >= kClientIndexMaxEntries) {
    // The index is full: the slot goes back exactly as it was taken.
    give_back_slot(i);
    out.reason = RejectReason::PoolExhausted;
    return out;
  }
  index_[at] = ClientIndexEntry{id, i, 1};
  ++index_count_;
  // An id's home is a random line of the index, out of cache between bursts, and one
  // order's work is too short to hide its load: the line of the id four orders on starts
  // loading now, so a burst's successor (and the next burst's first orders) find theirs
  // in cache.
  prefetch_id_ahead(4);
  if (live_list_count_ < kOrderSlots) {
    live_pos_[i] = live_list_count_;
    live_list_[live_list_count_++] = i;
  } else {
    live_pos_[i] = kNoSlot;
  }

  OrderSlot& s = slots_[i];
  zero_object(s);
  s.client_id = id;
  s.instrument = request.instrument;
  s.venue = account;
  s.side = side_index(request.side);
  s.order_type = request.order_type;
  s.tif = request.tif;
  s.state = static_cast<uint8_t>(OrderState::PendingNew);
  s.flags = static_cast<uint8_t>((request.reduce_only != 0 ? kSlotReduceOnly : 0) |
                                 (request.post_only != 0 ? kSlotPostOnly : 0));
  s.tag = request.tag;
  s.price = request.price;
  s.qty = request.qty;
  s.send_ns = now_ns;
  timing_[i] = OrderTiming{now_ns, 0, 0, 0};
  reservation_[i] = SlotReservation{0, false};

  ++open_orders_;
  ++orders_placed_;
  InstrumentOrders& agg = per_instrument_[s.instrument];
  ++agg.working;
  agg.open_qty[s.side] += s.qty;
  if (prices_book(s) &&
      (agg.best_price[s.side] == 0 || better(s.side, s.price, agg.best_price[s.side]))) {
    agg.best_price[s.side] = s.price;
  }

  out.client_id = id;
  out.slot = i;
  return out;
}

RejectReason OrderTable::check_replace(uint32_t i,
                                       std::span<const uint8_t, 8> supports_replace) const
    noexcept {
  if (!is_live(i)) return RejectReason::UnknownOrder;
  const OrderSlot& s = slots_[i];
  if (s.state != static_cast<uint8_t>(OrderState::Live) &&
      s.state != static_cast<uint8_t>(OrderState::PartiallyFilled)) {
    return RejectReason::InvalidState;
  }
  if (s.venue > 7 || supports_replace[s.venue] == 0) return RejectReason::VenueReject;
  return RejectReason::None;
}

ReplaceAdmission OrderTable::begin_replace(uint32_t i, int64_t new_price, int64_t new_qty,
                                           int64_t now_ns) noexcept {
  ReplaceAdmission out;
  const uint64_t id = next_client_id();
  if (id == 0) {
    out.reason = RejectReason::PoolExhausted;
    out.ids_exhausted = true;
    return out;
  }
  if (!is_live(i)) {
    out.reason = RejectReason::UnknownOrder;
    return out;
  }
  OrderSlot& s = slots_[i];
  if (s.state != static_cast<uint8_t>(OrderState::Live) &&
      s.state != static_cast<uint8_t>(OrderState::PartiallyFilled)) {
    out.reason = RejectReason::InvalidState;
    return out;
  }
  if (id != s.client_id) {
    if (contains_id(id)) {
      out.reason = RejectReason::DuplicateId;
      return out;
    }
    if (!insert_id(id, i)) {
      out.reason = RejectReason::PoolExhausted;
      return out;
    }
  }
  s.state = static_cast<uint8_t>(OrderState::PendingReplace);
  s.pending_id = id;
  s.pending_price = new_price;
  s.pending_qty = new_qty;
  timing_[i].replace_sent_ns = now_ns;
  out.new_client_id = id;
  return out;
}

RejectReason OrderTable::begin_cancel(uint32_t i) noexcept {
  if (!is_live(i)) return RejectReason::UnknownOrder;
  OrderSlot& s = slots_[i];
  if (s.state != static_cast<uint8_t>(OrderState::Live) &&
      s.state != static_cast<uint8_t>(OrderState::PartiallyFilled)) {
    return RejectReason::InvalidState;
  }
  s.state = static_cast<uint8_t>(OrderState::PendingCancel);
  return RejectReason::None;
}

uint32_t OrderTable::collect_ack_timeouts(int64_t now_ns, int64_t timeout_ns,
                                          uint32_t* out) const noexcept {
  if (timeout_ns < 1) return 0;
  return collect_live(out, [now_ns, timeout_ns](uint32_t, const OrderSlot& s) {
    return s.state == static_cast<uint8_t>(OrderState::PendingNew) && s.send_ns != 0 &&
           now_ns - s.send_ns >= timeout_ns;
  });
}

AckExpiry OrderTable::expire_unacked(uint32_t i) noexcept {
  if (!is_live(i)) return AckExpiry::gone;
  ++counters_.ack_timeouts;
  OrderSlot& s = slots_[i];
  if (s.state != static_cast<uint8_t>(OrderState::PendingNew)) return AckExpiry::kept;
  s.state = static_cast<uint8_t>(OrderState::PendingCancel);
  return AckExpiry::cancel;
}

uint32_t OrderTable::index_position(uint64_t client_id) const noexcept {
  uint32_t pos = client_index_home(client_id);
  for (uint32_t n = 0; n < kClientIndexEntries; ++n) {
    const ClientIndexEntry& e = index_[pos];
    if (e.used == 0) return kNoSlot;
    if (e.client_id == client_id) return pos;
    pos = (pos + 1) & kIndexMask;
  }
  return kNoSlot;
}

uint32_t OrderTable::find_id(uint64_t client_id) const noexcept {
  const uint32_t pos = index_position(client_id);
  if (pos == kNoSlot) return kNoSlot;
  const uint32_t i = index_[pos].slot;
  return is_live(i) ? i : kNoSlot;
}

uint32_t OrderTable::insert_position(uint64_t client_id) const noexcept {
  uint32_t pos = client_index_home(client_id);
  for (uint32_t n = 0; n < kClientIndexEntries; ++n) {
    const ClientIndexEntry& e = index_[pos];
    if (e.used == 0) return pos;
    if (e.client_id == client_id) return kNoSlot;
    pos = (pos + 1) & kIndexMask;
  }
  return kNoSlot;
}

bool OrderTable::contains_id(uint64_t client_id) const noexcept {
  return index_position(client_id) != kNoSlot;
}

bool OrderTable::insert_id(uint64_t client_id, uint32_t slot) noexcept {
  if (client_id == 0 || index_count_ >= kClientIndexMaxEntries) return false;
  uint32_t pos = client_index_home(client_id);
  for (;;) {
    ClientIndexEntry& e = index_[pos];
    if (e.used == 0) {
      e.client_id = client_id;
      e.slot = slot;
      e.used = 1;
      ++index_count_;
      return true;
    }
    if (e.client_id == client_id) return false;
    pos = (pos + 1) & kIndexMask;
  }
}

bool OrderTable::erase_id(uint64_t client_id) noexcept {
  uint32_t hole = index_position(client_id);
  if (hole == kNoSlot) return false;
  // Backward shift: an entry moves into the hole unless its home lies cyclically in
  // (hole, its own position], so every remaining id stays reachable from its home.
  for (uint32_t j = (hole + 1) & kIndexMask; index_[j].used != 0; j = (j + 1) & kIndexMask) {
    const uint32_t h = client_index_home(index_[j].client_id);
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (!stays) {
      index_[hole] = index_[j];
      hole = j;
    }
  }
  index_[hole] = ClientIndexEntry{};
  --index_count_;
  return true;
}

uint32_t OrderTable::find_order(uint64_t client_id, OrderView& view) const noexcept {
  const uint32_t i = find_id(client_id);
  if (i != kNoSlot) {
    view.known = true;
    view.live_slot = i;
    return i;
  }
  if (client_id == 0) return kNoSlot;
  for (uint64_t n = retired_next_; n > retired_first_; --n) {
    const RetiredOrder& r = retired_[(n - 1) & (kRetiredOrders - 1)];
    if (r.client_id != client_id) continue;
    view.known = true;
    view.slot.client_id = r.client_id;
    view.slot.instrument = r.instrument;
    view.slot.venue = r.venue;
    view.slot.side = r.side;
    view.slot.state = r.final_state;
    view.slot.price = r.price;
    view.slot.qty = r.qty;
    view.slot.filled = r.filled;
    if (r.reconcile_mark != 0) view.slot.flags |= kSlotReconciled;
    return kNoSlot;
  }
  return kNoSlot;
}

RetiredOrder* OrderTable::find_retired(uint64_t client_id) noexcept {
  if (client_id == 0) return nullptr;
  for (uint64_t n = retired_next_; n > retired_first_; --n) {
    RetiredOrder& r = retired_[(n - 1) & (kRetiredOrders - 1)];
    if (r.client_id == client_id) return &r;
  }
  return nullptr;
}

void OrderTable::push_retired(const RetiredOrder& r) noexcept {
  if (retired_next_ - retired_first_ >= kRetiredOrders) ++retired_first_;
  retired_[retired_next_ & (kRetiredOrders - 1)] = r;
  ++retired_next_;
}

void OrderTable::close_order(OrderView& view, uint32_t i, OrderState final_state,
                             uint8_t reconcile_mark) noexcept {
  // Closing a free slot twice would chain it into the free list twice.
  if (!is_live(i)) return;
  OrderSlot& s = slots_[i];
  s.state = static_cast<uint8_t>(final_state);
  if (final_state == OrderState::Canceled) ++counters_.canceled_closes;
  if (open_orders_ > 0) --open_orders_;
  const uint8_t side = side_index(s.side);
  if (s.instrument < kAggregateInstruments) --per_instrument_[s.instrument].working;
  const int64_t remaining = s.qty - s.filled;
  if (remaining > 0) add_open(s.instrument, side, -remaining);

  (void)erase_id(s.client_id);
  if (s.pending_id != 0 && s.pending_id != s.client_id) (void)erase_id(s.pending_id);

  const std::size_t venue_id_len =
      s.venue_order_id_len < kVenueOrderIdBytes ? s.venue_order_id_len : kVenueOrderIdBytes;
  push_retired(RetiredOrder{s.client_id, s.price, s.qty, s.filled, s.instrument, s.venue,
                            s.state, s.side, reconcile_mark,
                            venue_order_key(std::string_view(s.venue_order_id, venue_id_len))});

  view.slot = s;
  view.live_slot = kNoSlot;
  view.timing[0] = timing_[i].sent_ns;
  view.timing[1] = timing_[i].venue_ack_ns;
  view.timing[2] = timing_[i].local_ack_ns;
  view.slot_index = i;
  view.changed = true;
  view.closed = true;

  const int64_t price = s.price;
  const uint32_t instrument = s.instrument;
  remove_from_live_list(i);
  give_back_slot(i);
  if (instrument < kAggregateInstruments && price != 0 &&
      per_instrument_[instrument].best_price[side] == price) {
    per_instrument_[instrument].best_price[side] = recompute_best(instrument, side);
  }
}

void OrderTable::clear_listed(uint8_t venue) noexcept {
  for (uint32_t k = 0; k < live_list_count_; ++k) {
    OrderSlot& s = slots_[live_list_[k]];
    if (venue == kNoVenueIndex || s.venue == venue) s.flags &= static_cast<uint8_t>(~kSlotListed);
  }
}

uint32_t OrderTable::collect_unlisted(uint8_t venue, bool cutoff_valid, uint64_t cutoff,
                                      uint32_t* out) const noexcept {
  return collect_live(out, [&](uint32_t, const OrderSlot& s) {
    return (s.flags & kSlotListed) == 0 && (venue == kNoVenueIndex || s.venue == venue) &&
           (!cutoff_valid || s.client_id <= cutoff);
  });
}

void OrderTable::close_unlisted(uint32_t i, OrderView& view) noexcept {
  if (!is_live(i)) return;
  OrderSlot& s = slots_[i];
  s.flags |= kSlotReconciled;
  view.state_before = s.state;
  view.known = true;
  const int64_t working = s.qty - s.filled;
  ++counters_.unlisted_closes;
  // An order whose cancel met "unknown order" is explained once its executions are in.
  if (working > 0 && (s.flags & kSlotOutcomeOpen) == 0) {
    ++counters_.unlisted_working;
    view.still_working = working;
  }
  close_order(view, i, OrderState::Canceled, 1);
}

void OrderTable::apply_executed(uint32_t i, int64_t executed, OrderView& view) noexcept {
  if (!is_live(i)) return;
  OrderSlot& s = slots_[i];
  const int64_t target = executed < s.qty ? executed : s.qty;
  if (s.filled >= target) return;
  const int64_t delta = target - s.filled;
  add_open(s.instrument, side_index(s.side), -delta);
  s.filled = target;
  view.changed = true;
  view.executed_from_status += delta;
  ++counters_.status_executions;
  add_estimate(s.client_id, delta, s.price);
}

int64_t OrderTable::set_filled(uint32_t i, int64_t new_filled) noexcept {
  if (!is_live(i)) return 0;
  OrderSlot& s = slots_[i];
  const int64_t target = new_filled < s.qty ? new_filled : s.qty;
  if (target <= s.filled) return 0;
  const int64_t delta = target - s.filled;
  add_open(s.instrument, side_index(s.side), -delta);
  s.filled = target;
  return delta;
}

uint64_t OrderTable::apply_replace_ack(uint32_t i, bool keep_filled) noexcept {
  if (!is_live(i)) return 0;
  OrderSlot& s = slots_[i];
  const uint8_t side = side_index(s.side);
  const int64_t old_remaining = s.qty - s.filled;
  if (old_remaining > 0) add_open(s.instrument, side, -old_remaining);
  uint64_t old_id = 0;
  if (s.pending_id != 0 && s.pending_id != s.client_id) {
    (void)erase_id(s.client_id);
    old_id = s.client_id;
    s.client_id = s.pending_id;
    if (!keep_filled) s.filled = 0;
  }
  const int64_t old_price = s.price;
  s.price = s.pending_price;
  s.qty = s.pending_qty;
  if (s.filled > s.qty) s.filled = s.qty;
  const int64_t new_remaining = s.qty - s.filled;
  if (new_remaining > 0) add_open(s.instrument, side, new_remaining);
  s.flags = static_cast<uint8_t>(s.flags & ~kSlotCanceledInReplace);
  s.pending_id = 0;
  s.pending_price = 0;
  s.pending_qty = 0;
  s.state = static_cast<uint8_t>(s.filled > 0 ? OrderState::PartiallyFilled : OrderState::Live);

  if (s.instrument < kAggregateInstruments) {
    int64_t& best = per_instrument_[s.instrument].best_price[side];
    if (prices_book(s) && (best == 0 || better(side, s.price, best))) {
      best = s.price;
    } else if (old_price == best) {
      best = recompute_best(s.instrument, side);
    }
  }
  return old_id;
}

void OrderTable::restore_after_replace_reject(uint32_t i) noexcept {
  if (!is_live(i)) return;
  OrderSlot& s = slots_[i];
  s.flags = static_cast<uint8_t>(s.flags & ~kSlotCanceledInReplace);
  s.pending_id = 0;
  s.pending_price = 0;
  s.pending_qty = 0;
  s.state = static_cast<uint8_t>(s.filled > 0 ? OrderState::PartiallyFilled : OrderState::Live);
}

int64_t OrderTable::recompute_best(uint32_t instrument, uint8_t side) const noexcept {
  const uint8_t sd = side_index(side);
  int64_t best = 0;
  for (uint32_t k = 0; k < live_list_count_; ++k) {
    const OrderSlot& s = slots_[live_list_[k]];
    if (s.instrument != instrument || s.side != sd || !prices_book(s)) continue;
    if (best == 0 || better(sd, s.price, best)) best = s.price;
  }
  return best;
}

void OrderTable::add_estimate(uint64_t client_id, int64_t delta, int64_t price) noexcept {
  for (uint32_t k = 0; k < estimate_count_; ++k) {
    if (estimates_[k].client_id == client_id) {
      estimates_[k].qty += delta;
      estimates_[k].price = price;
      return;
    }
  }
  if (estimate_count_ == kFillEstimates) {
    std::memmove(estimates_, estimates_ + 1, (kFillEstimates - 1) * sizeof(FillEstimate));
    --estimate_count_;
    ++counters_.estimates_dropped;
  }
  estimates_[estimate_count_++] = FillEstimate{client_id, delta, price};
}

void OrderTable::take_estimate(uint64_t client_id, int64_t qty, OrderView& view) noexcept {
  if (qty < 1) return;
  for (uint32_t k = 0; k < estimate_count_; ++k) {
    FillEstimate& e = estimates_[k];
    if (e.client_id != client_id) continue;
    const int64_t r = qty < e.qty ? qty : e.qty;
    view.estimate_qty = r;
    view.estimate_price = e.price;
    e.qty -= r;
    if (e.qty <= 0) {
      std::memmove(estimates_ + k, estimates_ + k + 1,
                   (estimate_count_ - k - 1) * sizeof(FillEstimate));
      --estimate_count_;
    }
    return;
  }
}

void OrderTable::count_reject_reported(RejectReason reason) noexcept {
  ++counters_.rejects_reported;
  const uint8_t code = static_cast<uint8_t>(reason);
  ++counters_.rejects_by_reason[code < kRejectReasonCells ? code : 64];
}

}  // namespace quovix
