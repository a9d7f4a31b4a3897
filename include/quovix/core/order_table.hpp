#pragma once
// The engine's table of working orders: the client order id allocator, 4,096 slots with a
// free list, a live bitmap and a dense live list, the client-id index, per-instrument
// aggregates, per-slot timing and balance reservations, the ring of retired orders, the
// fill estimates and the lifecycle counters.
//
// Only what the table itself can decide lives here. The engine calls these operations
// around its own steps (risk checks, kill switch, command building, store records, the
// quote manager); each operation says which step it is. Engine thread only; nothing here
// allocates, locks or throws. The object is large (about 1.3 MB): the engine holds it
// inline in its own block, tests put it on the heap.

#include <cstddef>
#include <cstdint>
#include <span>

#include "quovix/core/order_types.hpp"
#include "quovix/core/reasons.hpp"

namespace quovix {

inline constexpr uint32_t kLiveWords = kOrderSlots / 64;
inline constexpr uint32_t kClientIndexEntries = 16384;
inline constexpr uint32_t kClientIndexMaxEntries = 14336;
inline constexpr uint32_t kRetiredOrders = 4096;
inline constexpr uint32_t kFillEstimates = 64;
inline constexpr uint32_t kAggregateInstruments = 256;
inline constexpr uint32_t kRejectReasonCells = 69;
inline constexpr uint64_t kClientIdLimit = 4294967295ull;

// Home position of a client id in the index: the top 14 bits of the golden-ratio product.
constexpr uint32_t client_index_home(uint64_t id) noexcept {
  return static_cast<uint32_t>((id * 0x9e3779b97f4a7c15ull) >> 50);
}

struct ClientIndexEntry {
  uint64_t client_id;
  uint32_t slot;  // kNoSlot when the order left the table
  uint8_t used;
};

// Per instrument id 0..255; index 0 is the buy side, 1 the sell side.
struct InstrumentOrders {
  int64_t best_price[2];  // highest working buy, lowest working sell; 0 none
  int64_t open_qty[2];    // quantity still working
  int32_t working;        // working orders
};

// The balance held back for one slot's order while balance tracking is on.
struct SlotReservation {
  int64_t amount;
  bool reserved;
};

// Lifecycle counters, engine thread only, read word by word by the publication.
struct OrderTableCounters {
  uint64_t acks;
  uint64_t new_rejects;
  uint64_t canceled_closes;
  uint64_t filled_closes;
  uint64_t expired_closes;
  uint64_t unknown_acks;  // also unknown fills and reconcile rows
  uint64_t venue_cancels;
  uint64_t status_executions;
  uint64_t estimates_dropped;
  uint64_t ack_timeouts;
  uint64_t rejects_reported;
  uint64_t rejects_by_reason[kRejectReasonCells];  // a code above 68 counts in cell 64
  uint64_t unlisted_closes;   // closed because a venue snapshot no longer listed them
  uint64_t unlisted_working;  // ... of which with quantity still working
};

// The table half of send_new: the client id and slot it took, or why it refused.
struct NewAdmission {
  RejectReason reason = RejectReason::None;  // None when admitted
  bool ids_exhausted = false;  // the engine trips OrderIdsExhausted (and returns 32)
  uint64_t client_id = 0;
  uint32_t slot = kNoSlot;
};

// The table half of send_replace (steps 3 to 5).
struct ReplaceAdmission {
  RejectReason reason = RejectReason::None;
  bool ids_exhausted = false;
  uint64_t new_client_id = 0;
};

enum class AckExpiry : uint8_t { gone = 0, kept = 1, cancel = 2 };

class alignas(64) OrderTable {
 public:
  explicit OrderTable(uint16_t id_prefix = 0) noexcept { reset(id_prefix); }
  OrderTable(const OrderTable&) = delete;
  OrderTable& operator=(const OrderTable&) = delete;

  // Empties the table; every slot free, ids counted from 1 again under the prefix.
  void reset(uint16_t id_prefix) noexcept;

  // Reads the first word of every slot so the table's pages are mapped and cached
  // before the first order; returns their sum so the reads are not optimised away.
  uint32_t warm_up() const noexcept;

  // ---- Client order ids.
  // (prefix << 32) | n with n the new count of ids issued; 0 when the ids are exhausted
  // (issued at the limit), in which case nothing changes.
  uint64_t next_client_id() noexcept;
  uint16_t id_prefix() const noexcept { return id_prefix_; }
  uint64_t id_limit() const noexcept { return id_limit_; }
  uint64_t ids_issued() const noexcept { return ids_issued_; }
  // Starts loading the index lines of the next n ids (each its own random line), so that
  // a burst of orders after a market event does not wait on them one by one.
  void prefetch_next_ids(uint32_t n) const noexcept {
    for (uint32_t k = 1; k <= n; ++k) {
      const uint64_t id = (uint64_t{id_prefix_} << 32) | (ids_issued_ + k);
      __builtin_prefetch(&index_[client_index_home(id)], 1);
    }
  }
  // Starts loading the index line of the id issued `ahead` ids after the last one.
  void prefetch_id_ahead(uint32_t ahead) const noexcept {
    const uint64_t id = (uint64_t{id_prefix_} << 32) | (ids_issued_ + ahead);
    __builtin_prefetch(&index_[client_index_home(id)], 1);
  }
  // A resumed session's count, or a test's.
  void set_ids_issued(uint64_t n) noexcept { ids_issued_ = n; }

  // ---- send_new, steps 5 to 11, after the engine's risk checks. The account is the
  // venue the order goes to. On a refusal the table is as before, except that an id
  // allocated in step 5 stays spent.
  NewAdmission admit_new(const OrderRequest& request, uint8_t account, int64_t now_ns) noexcept;

  // ---- send_replace. Step 1: 33 / 34 / 64 (supports_replace by venue index 0..7).
  RejectReason check_replace(uint32_t slot, std::span<const uint8_t, 8> supports_replace) const
      noexcept;
  // Steps 3 to 5, after the replace risk checks: a new id, the slot checked again, the id
  // indexed, the slot PendingReplace with the pending id, price and quantity.
  ReplaceAdmission begin_replace(uint32_t slot, int64_t new_price, int64_t new_qty,
                                 int64_t now_ns) noexcept;

  // ---- cancel_order's state checks: 33 / 34, else the slot goes PendingCancel.
  RejectReason begin_cancel(uint32_t slot) noexcept;

  // ---- Ack timeouts: the live PendingNew slots sent at least timeout ago, in bitmap
  // order, into out (room for 4,096); the count. A timeout below 1 finds none.
  uint32_t collect_ack_timeouts(int64_t now_ns, int64_t timeout_ns, uint32_t* out) const noexcept;
  // The sweep's per-slot step: gone (no longer live: nothing counted), kept (live but no
  // longer PendingNew: the timeout counted) or cancel (counted, and the slot now
  // PendingCancel: the engine logs and queues the cancel).
  AckExpiry expire_unacked(uint32_t slot) noexcept;

  // Live slots in bitmap order (slot 0 first) for which pred(slot index, const OrderSlot&)
  // holds, into out (room for 4,096); the count.
  template <class Pred>
  uint32_t collect_live(uint32_t* out, Pred&& pred) const noexcept {
    uint32_t n = 0;
    for (uint32_t w = 0; w < kLiveWords; ++w) {
      for (uint64_t bits = live_[w]; bits != 0; bits &= bits - 1) {
        const uint32_t i = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
        if (pred(i, slots_[i])) out[n++] = i;
      }
    }
    return n;
  }

  // ---- Client-id index.
  // The slot of a live id, or kNoSlot.
  uint32_t find_id(uint64_t client_id) const noexcept;
  bool contains_id(uint64_t client_id) const noexcept;
  // False when the id is 0 or already present, or the index holds 14,336 entries.
  bool insert_id(uint64_t client_id, uint32_t slot) noexcept;
  // Removes the id's entry (backward-shift deletion); false when it was not there.
  bool erase_id(uint64_t client_id) noexcept;
  uint64_t index_count() const noexcept { return index_count_; }
  const ClientIndexEntry& index_entry(uint32_t position) const noexcept {
    return index_[position & (kClientIndexEntries - 1)];
  }

  // ---- Lookups and closing (the order lifecycle).
  // Live: known, live slot and the slot index. Otherwise the newest retired entry with the
  // id, copied into the view's slot (reconcile mark as flag bit 3), and kNoSlot.
  uint32_t find_order(uint64_t client_id, OrderView& view) const noexcept;
  // The newest retired entry with the id, for late fills to update; null when none.
  RetiredOrder* find_retired(uint64_t client_id) noexcept;
  // The order leaves the table in its final state: counters and aggregates, index entries
  // (its id, and a different pending replacement id), a retired entry, the view filled
  // (changed, closed, no live slot), the slot freed, the best price recomputed. Counts a
  // Canceled close; Filled and Expired closes are counted by the caller.
  void close_order(OrderView& view, uint32_t slot, OrderState final_state,
                   uint8_t reconcile_mark) noexcept;
  // The venue's cumulative executed quantity (order status, cancel): raises the filled
  // quantity up to it (capped at the order quantity) and notes the rise as a fill estimate.
  void apply_executed(uint32_t slot, int64_t executed, OrderView& view) noexcept;
  // A fill: the filled quantity becomes new_filled (at most the quantity, never lower),
  // the open quantity drops by the rise. Returns the rise.
  int64_t set_filled(uint32_t slot, int64_t new_filled) noexcept;
  // An acknowledged replace (the slot PendingReplace, acked under its pending id): the
  // new id, price and quantity take effect with their aggregates; the filled quantity
  // restarts at 0 under a new id unless keep_filled. Returns the retired old id, or 0
  // when the id did not change. Leaves the venue order id and timing to the caller.
  uint64_t apply_replace_ack(uint32_t slot, bool keep_filled) noexcept;
  // A rejected replace whose order works on: pending fields and bit 6 cleared, state
  // Live or PartiallyFilled. The caller erases a different pending id first.
  void restore_after_replace_reject(uint32_t slot) noexcept;

  // ---- Venue snapshots (reconcile).
  // A snapshot starts: the listed bit cleared on every live slot of the venue (of every
  // venue for kNoVenueIndex).
  void clear_listed(uint8_t venue) noexcept;
  // The live slots of the venue (any venue for kNoVenueIndex) the running snapshot did not
  // list and that it judges: no valid cutoff, or a client id at most the cutoff. Bitmap
  // order, into out (room for 4,096); the count.
  uint32_t collect_unlisted(uint8_t venue, bool cutoff_valid, uint64_t cutoff,
                            uint32_t* out) const noexcept;
  // A slot the snapshot no longer lists closes as Canceled with the reconcile mark; the
  // view keeps the quantity it still had working.
  void close_unlisted(uint32_t slot, OrderView& view) noexcept;
  // Closes every unlisted order the snapshot judges and hands each view to the engine's
  // after_order_update with the end record. Candidates are collected first, so what the
  // engine does with one close cannot disturb the walk. Returns the orders closed.
  template <class E>
  uint32_t drop_unlisted(uint8_t venue, bool cutoff_valid, uint64_t cutoff, uint32_t* scratch,
                         const uint8_t* end_record, E& engine,
                         bool executions_replayed = true) noexcept {
    const uint32_t n = collect_unlisted(venue, cutoff_valid, cutoff, scratch);
    uint32_t closed = 0;
    for (uint32_t k = 0; k < n; ++k) {
      if (!is_live(scratch[k])) continue;
      // Filled or canceled is still open: only a snapshot after the replay may say canceled.
      if (!executions_replayed && (slot(scratch[k]).flags & kSlotOutcomeOpen) != 0) continue;
      OrderView v = empty_order_view();
      close_unlisted(scratch[k], v);
      engine.after_order_update(v, end_record, false);
      ++closed;
    }
    return closed;
  }

  // ---- Fill estimates.
  // Adds delta at price to the id's estimate, or appends one (dropping the oldest when 64
  // are held).
  void add_estimate(uint64_t client_id, int64_t delta, int64_t price) noexcept;
  // Takes up to qty of the id's first estimate into the view (estimate quantity and
  // price); an emptied estimate is removed. Nothing when none or qty < 1.
  void take_estimate(uint64_t client_id, int64_t qty, OrderView& view) noexcept;
  std::span<const FillEstimate> estimates() const noexcept { return {estimates_, estimate_count_}; }

  // ---- Retired ring: entries first..next-1, entry n at n mod 4,096.
  void push_retired(const RetiredOrder& r) noexcept;
  uint64_t retired_first() const noexcept { return retired_first_; }
  uint64_t retired_next() const noexcept { return retired_next_; }
  const RetiredOrder& retired(uint64_t n) const noexcept {
    return retired_[n & (kRetiredOrders - 1)];
  }

  // ---- Aggregates.
  // Highest working buy / lowest working sell of the instrument over the live list.
  int64_t recompute_best(uint32_t instrument, uint8_t side) const noexcept;
  const InstrumentOrders& instrument(uint32_t id) const noexcept {
    return per_instrument_[id & (kAggregateInstruments - 1)];
  }
  int64_t best_price(uint32_t id, uint8_t side) const noexcept {
    return id < kAggregateInstruments ? per_instrument_[id].best_price[side & 1] : 0;
  }
  int64_t open_qty(uint32_t id, uint8_t side) const noexcept {
    return id < kAggregateInstruments ? per_instrument_[id].open_qty[side & 1] : 0;
  }
  int32_t working(uint32_t id) const noexcept {
    return id < kAggregateInstruments ? per_instrument_[id].working : 0;
  }

  // ---- Slots and lists.
  bool is_live(uint32_t slot) const noexcept {
    return slot < kOrderSlots && (live_[slot >> 6] >> (slot & 63) & 1u) != 0;
  }
  OrderSlot& slot(uint32_t i) noexcept { return slots_[i & (kOrderSlots - 1)]; }
  const OrderSlot& slot(uint32_t i) const noexcept { return slots_[i & (kOrderSlots - 1)]; }
  OrderTiming& timing(uint32_t i) noexcept { return timing_[i & (kOrderSlots - 1)]; }
  const OrderTiming& timing(uint32_t i) const noexcept { return timing_[i & (kOrderSlots - 1)]; }
  SlotReservation& reservation(uint32_t i) noexcept { return reservation_[i & (kOrderSlots - 1)]; }
  const SlotReservation& reservation(uint32_t i) const noexcept {
    return reservation_[i & (kOrderSlots - 1)];
  }
  std::span<const uint32_t> live_list() const noexcept { return {live_list_, live_list_count_}; }
  uint32_t live_position(uint32_t slot) const noexcept { return live_pos_[slot & (kOrderSlots - 1)]; }
  uint64_t live_count() const noexcept { return live_count_; }
  uint32_t free_head() const noexcept { return free_head_; }
  uint64_t live_word(uint32_t w) const noexcept { return live_[w % kLiveWords]; }

  // Orders placed: the 32-bit count goes down again when an order closes.
  uint32_t open_orders() const noexcept { return open_orders_; }
  uint64_t orders_placed() const noexcept { return orders_placed_; }

  // Counters; the engine counts the events whose handling is its own.
  OrderTableCounters& counters() noexcept { return counters_; }
  const OrderTableCounters& counters() const noexcept { return counters_; }
  void count_reject_reported(RejectReason reason) noexcept;

 private:
  uint32_t take_free_slot() noexcept;
  void give_back_slot(uint32_t i) noexcept;
  void remove_from_live_list(uint32_t i) noexcept;
  void add_open(uint32_t instrument, uint8_t side, int64_t qty) noexcept;
  void offer_best(uint32_t instrument, uint8_t side, int64_t price) noexcept;
  uint32_t index_position(uint64_t client_id) const noexcept;  // kNoSlot when absent
  // The empty entry an insert of the id takes; kNoSlot when the id is present.
  uint32_t insert_position(uint64_t client_id) const noexcept;

  uint16_t id_prefix_ = 0;
  uint64_t id_limit_ = kClientIdLimit;
  uint64_t ids_issued_ = 0;
  uint32_t open_orders_ = 0;
  uint64_t orders_placed_ = 0;
  uint32_t free_head_ = kNoSlot;
  uint64_t live_count_ = 0;
  uint32_t live_list_count_ = 0;
  uint64_t index_count_ = 0;
  uint64_t retired_first_ = 0;
  uint64_t retired_next_ = 0;
  uint32_t estimate_count_ = 0;
  OrderTableCounters counters_{};
  alignas(64) uint64_t live_[kLiveWords];
  alignas(64) OrderSlot slots_[kOrderSlots];
  uint32_t live_list_[kOrderSlots];
  uint32_t live_pos_[kOrderSlots];
  alignas(64) ClientIndexEntry index_[kClientIndexEntries];
  InstrumentOrders per_instrument_[kAggregateInstruments];
  OrderTiming timing_[kOrderSlots];
  SlotReservation reservation_[kOrderSlots];
  RetiredOrder retired_[kRetiredOrders];
  FillEstimate estimates_[kFillEstimates];
};

// The view of a live slot as it stands now: slot copy, indexes and timing.
inline void copy_live_view(const OrderTable& table, OrderView& view, uint32_t slot) noexcept {
  view.slot = table.slot(slot);
  view.live_slot = slot;
  view.slot_index = slot;
  const OrderTiming& t = table.timing(slot);
  view.timing[0] = t.sent_ns;
  view.timing[1] = t.venue_ack_ns;
  view.timing[2] = t.local_ack_ns;
}

}  // namespace quovix
