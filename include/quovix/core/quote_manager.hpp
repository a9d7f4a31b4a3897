#pragma once
// Quote management: turns the quotes a strategy wants for an instrument (up to 8 levels a
// side) into the fewest order commands. A resting quote that is close enough is kept, one
// changed too recently is held, a price change is replaced in place where the venue can,
// otherwise the old order is cancelled and the new quote placed once it is gone; quotes
// short of order tokens wait in the engine's token queue, and rejected new quotes back off.
// Engine thread only; nothing here allocates, locks or throws.
//
// QuoteManager<E> reaches the engine through E, which must provide (all noexcept):
//   const OrderSlot& order_slot(uint32_t index) const   the order table's slot, index < 4096
//   bool order_live(uint32_t index) const               slot holds a working order (false
//                                                       for index >= 4096)
//   uint32_t find_slot(uint64_t client_id) const        table slot of a client id in the
//                                                       client-id index, kNoSlot if none
//   OrderResult send_new(const OrderRequest&, bool flatten)
//   uint16_t send_replace(uint32_t slot, int64_t price, int64_t qty)     order_word
//   uint16_t cancel_order(uint32_t slot)                                 order_word
//   bool order_bucket_on() const                        [risk] orders_per_sec is set
//   uint64_t order_tokens(int64_t now) const            whole tokens as of now, bucket
//                                                       unchanged
//   int64_t position_qty(uint32_t instrument) const     signed position, 1e-8
//   int64_t open_qty(uint32_t instrument, uint8_t side) const   working quantity of a side
//   bool quote_waiting(uint32_t instrument) const       stands in the token wait queue
//   bool enqueue_quote_waiter(uint32_t instrument)      appends to it (false when there)
//   bool balance_check_active() const                   check_balance switch on and
//                                                       balance tracking started
//   bool pools_configured() const                       at least one venue pool exists
//   uint8_t choose_account(const OrderRequest&, const Instrument&)   255: outside the pool
//   bool check_balance(uint32_t instrument, uint8_t account, uint8_t side, bool market,
//                      int64_t price, int64_t qty, int64_t reserved, bool reduce_only,
//                      int64_t same_side_open_qty)
// The token queue's drain calls requote(); the caller flushes the outbound batch after
// apply(), cancel_all() and on_order_update().
//
// QuoteTargets (288 bytes), the wanted quotes of one instrument:
//     0 u32 bid count (at most 8)      8 bids[8] {price i64, qty i64} (1e-8)
//   136 u32 ask count                144 asks[8]
//   272 u8 bid accounts[8]           280 u8 ask accounts[8] (venue index, 255 = any)
// A level is wanted when its index is below its side's count and its quantity is above 0.

#include <array>
#include <cstddef>
#include <cstdint>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/engine_settings.hpp"
#include "quovix/core/engine_status.hpp"
#include "quovix/core/hot_context.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/core/order_types.hpp"
#include "quovix/core/reasons.hpp"

namespace quovix {

struct EngineConfig;

inline constexpr uint32_t kQuoteInstruments = 256;  // instrument ids with quote records
inline constexpr uint32_t kQuoteSides = 2;          // 0 bid, 1 ask
inline constexpr uint32_t kQuoteVenues = 8;         // venue indexes that may replace

struct QuoteTargets {
  uint32_t bid_count;
  uint32_t zero0;
  WantedLevel bids[kQuoteLevels];
  uint32_t ask_count;
  uint32_t zero1;
  WantedLevel asks[kQuoteLevels];
  uint8_t bid_accounts[kQuoteLevels];
  uint8_t ask_accounts[kQuoteLevels];

  uint32_t count(uint32_t side) const noexcept { return side == 0 ? bid_count : ask_count; }
  const WantedLevel& level(uint32_t side, uint32_t i) const noexcept {
    return side == 0 ? bids[i] : asks[i];
  }
  uint8_t account(uint32_t side, uint32_t i) const noexcept {
    return side == 0 ? bid_accounts[i] : ask_accounts[i];
  }
  bool wanted(uint32_t side, uint32_t i) const noexcept {
    return i < count(side) && level(side, i).qty > 0;
  }
  // No levels, every account "any" (the state a pull leaves).
  void clear() noexcept;
};
static_assert(sizeof(QuoteTargets) == 288);
static_assert(offsetof(QuoteTargets, bid_count) == 0);
static_assert(offsetof(QuoteTargets, bids) == 8);
static_assert(offsetof(QuoteTargets, ask_count) == 136);
static_assert(offsetof(QuoteTargets, asks) == 144);
static_assert(offsetof(QuoteTargets, bid_accounts) == 272);
static_assert(offsetof(QuoteTargets, ask_accounts) == 280);

// The wanted set of a hook's decision with every level on any account, or with the
// accounts given per level; counts above 8 are taken as 8.
QuoteTargets to_quote_targets(const WantedQuotes& wanted) noexcept;
// The same set written over out.
void to_quote_targets(QuoteTargets& out, const WantedQuotes& wanted) noexcept;
QuoteTargets to_quote_targets(const WantedQuotes& wanted,
                              const std::array<uint8_t, kQuoteLevels>& bid_accounts,
                              const std::array<uint8_t, kQuoteLevels>& ask_accounts) noexcept;

// [engine] quoting keys, times held in ns; 0 backoff = off, 0 cap = none.
QuoteSettings quote_settings(const EngineConfig& engine) noexcept;

// Published counters; written by the engine thread only, read word by word by others.
struct QuoteCounters {
  uint64_t placed;
  uint64_t cancels;
  uint64_t replaces;
  uint64_t kept;
  uint64_t held;              // changes held by min_requote_interval_ms
  uint64_t parked;            // wishes parked on a busy order
  uint64_t refused;           // sends refused
  uint64_t backoffs;          // reject backoffs started
  uint64_t backoff_held;      // quotes held by a backoff
  uint64_t balance_refused;   // quotes refused by the balance pre-check
  uint64_t token_deferred;    // quotes deferred for order tokens
  uint64_t requotes;          // requotes from the token wait queue
};
static_assert(sizeof(QuoteCounters) == 12 * 8);

struct QuoteSlot {
  int32_t order_index = -1;  // order-table slot, -1 none
  uint64_t client_id = 0;
  int64_t last_change_ns = 0;
  int64_t parked_price = 0;
  int64_t parked_qty = 0;
  uint8_t parked_account = kAnyAccount;
  uint8_t parked = 0;
  uint8_t cancel_sent = 0;
};

struct InstrumentQuotes {
  QuoteSlot slots[kQuoteSides][kQuoteLevels];
  QuoteTargets last;                    // the last wish applied
  uint8_t pulled = 0;                   // set by cancel_all, cleared by apply
  uint8_t requote_after_reconcile = 0;  // quotes pulled by a reconcile start
  uint8_t replace_allowed = 0;
  int64_t backoff_ns[kQuoteSides] = {};
  int64_t backoff_end_ns[kQuoteSides] = {};
  uint8_t queued = 0;                   // stands in the token wait queue

  InstrumentQuotes() noexcept { last.clear(); }
  bool backoff_active(uint32_t side, int64_t now) const noexcept {
    return backoff_ns[side] > 0 && now < backoff_end_ns[side];
  }
};

// The quote keep rule: less than min_ticks ticks away and at least min_qty_bps of the
// wanted quantity still resting. A tick below 1 counts as 1 unit.
bool quote_keeps(int64_t wanted_price, int64_t wanted_qty, int64_t order_price,
                 int64_t order_remaining, int64_t tick, int64_t min_ticks,
                 int64_t min_qty_bps) noexcept;
// Backoff after a rejected new quote: base at first, then doubled, capped when cap > 0;
// saturates instead of overflowing.
int64_t next_reject_backoff(int64_t current, int64_t base, int64_t cap) noexcept;
// Whether a quote on side (0 buy, 1 sell) reduces a position: it runs against it and the
// position covers `needed` (the quote's quantity plus what is already open on that side).
bool quote_reduces(int64_t position, uint32_t side, __int128 needed) noexcept;

template <class E>
class QuoteManager {
 public:
  explicit QuoteManager(const QuoteSettings& settings = QuoteSettings{}) noexcept
      : settings_(settings) {}
  QuoteManager(const QuoteManager&) = delete;
  QuoteManager& operator=(const QuoteManager&) = delete;

  // Set-up: replace is allowed for an instrument when [engine] supports_replace is on and
  // its venue (index 0..7) supports it.
  void set_replace_allowed(const Instrument& inst, bool venue_supports_replace) noexcept {
    if (inst.id >= kQuoteInstruments) return;
    records_[inst.id].replace_allowed =
        settings_.supports_replace != 0 && inst.venue < kQuoteVenues && venue_supports_replace
            ? 1
            : 0;
  }
  void set_replace_allowed(const InstrumentTable& table,
                           const std::array<uint8_t, kQuoteVenues>& venue_replace) noexcept {
    const uint32_t n = table.count < kMaxInstruments ? table.count : kMaxInstruments;
    for (uint32_t i = 0; i < n; ++i) {
      const Instrument& inst = table.instruments[i];
      set_replace_allowed(inst, inst.venue < kQuoteVenues && venue_replace[inst.venue] != 0);
    }
  }

  // A new wish for the instrument.
  void apply(E& e, const Instrument& inst, const QuoteTargets& wanted, int64_t now) noexcept {
    const uint32_t id = inst.id;
    if (id >= kQuoteInstruments) return;
    InstrumentQuotes& rec = records_[id];
    rec.pulled = 0;
    rec.requote_after_reconcile = 0;
    if (&wanted != &rec.last) copy_object(rec.last, wanted);
    for (uint32_t side = 0; side < kQuoteSides; ++side) {
      for (uint32_t level = 0; level < kQuoteLevels; ++level) {
        const bool want = rec.last.wanted(side, level);
        QuoteSlot& qs = rec.slots[side][level];
        if (!want && qs.order_index < 0) {
          // Most of the 16 levels: nothing wanted, no order; apply_level would only
          // clear the flags.
          qs.parked = 0;
          qs.cancel_sent = 0;
          continue;
        }
        const int64_t price = want ? rec.last.level(side, level).price : 0;
        const int64_t qty = want ? rec.last.level(side, level).qty : 0;
        apply_level(e, inst, rec, side, level, price, qty, rec.last.account(side, level), now);
      }
    }
  }

  // apply of to_quote_targets(wanted), the set written straight over the last wish: a set
  // built aside and then copied in cost every decision its copy, whose wide loads of the
  // just-written fields could not be forwarded from the stores.
  void apply_wanted(E& e, const Instrument& inst, const WantedQuotes& wanted,
                    int64_t now) noexcept {
    if (inst.id >= kQuoteInstruments) return;
    InstrumentQuotes& rec = records_[inst.id];
    to_quote_targets(rec.last, wanted);
    apply(e, inst, rec.last, now);
  }

  // Pulls the instrument's quotes: working quotes are cancelled, pending ones are
  // cancelled once they go live, and nothing is placed again until the next apply.
  void cancel_all(E& e, const Instrument& inst) noexcept {
    const uint32_t id = inst.id;
    if (id >= kQuoteInstruments) return;
    InstrumentQuotes& rec = records_[id];
    rec.last.clear();
    rec.requote_after_reconcile = 0;
    cancel_quotes(e, rec, id);
  }

  // A reconcile start: the instrument's quotes are pulled like cancel_all's, but the wish
  // stays, and it is marked to be put back when every reconcile has ended (unless it was
  // pulled already or wanted nothing).
  void pull_for_reconcile(E& e, const Instrument& inst) noexcept {
    const uint32_t id = inst.id;
    if (id >= kQuoteInstruments) return;
    InstrumentQuotes& rec = records_[id];
    if (rec.pulled == 0 && (rec.last.bid_count != 0 || rec.last.ask_count != 0)) {
      rec.requote_after_reconcile = 1;
    }
    cancel_quotes(e, rec, id);
  }

  // Re-applies the last wish (the token queue's drain), unless the instrument is pulled.
  void requote(E& e, const Instrument& inst, int64_t now) noexcept {
    const uint32_t id = inst.id;
    if (id >= kQuoteInstruments) return;
    InstrumentQuotes& rec = records_[id];
    rec.queued = e.quote_waiting(id) ? 1 : 0;
    if (rec.pulled != 0) return;
    counter_add(counters_.requotes);
    const QuoteTargets wish = rec.last;
    apply(e, inst, wish, now);
  }

  RejectReason cancel_slot(E& e, QuoteSlot& qs) noexcept {
    const uint16_t w = qs.order_index < 0 ? order_word(false, RejectReason::UnknownOrder)
                                          : e.cancel_order(static_cast<uint32_t>(qs.order_index));
    if (word_accepted(w)) {
      qs.cancel_sent = 1;
      counter_add(counters_.cancels);
      return RejectReason::None;
    }
    counter_add(counters_.refused);
    return word_reason(w);
  }

  // An order with a quote tag changed: it has closed, or it still has a table slot.
  void on_order_update(E& e, const OrderView& v, const Instrument& inst, int64_t now) noexcept {
    const uint32_t tag = v.slot.tag;
    // Only tags this manager issues: any other bit set would alias a real slot.
    if ((tag & 0xFFFFFE00u) != kQuoteTagBase || (tag & 0xFFu) >= kQuoteLevels) return;
    const uint32_t id = inst.id;
    if (v.slot.instrument != id || id >= kQuoteInstruments) return;
    const uint32_t side = (tag >> 8) & 1u;
    const uint32_t level = tag & 0xFFu;
    InstrumentQuotes& rec = records_[id];
    QuoteSlot& qs = rec.slots[side][level];
    const uint8_t state = v.slot.state;
    const uint8_t before = v.state_before;

    if (v.closed) {
      if (state == static_cast<uint8_t>(OrderState::Rejected) &&
          before == static_cast<uint8_t>(OrderState::PendingNew) &&
          v.slot.reject_reason != static_cast<uint8_t>(RejectReason::PostOnlyWouldCross) &&
          settings_.reject_backoff_ns > 0) {
        const int64_t b = next_reject_backoff(rec.backoff_ns[side], settings_.reject_backoff_ns,
                                              settings_.reject_backoff_max_ns);
        rec.backoff_ns[side] = b;
        rec.backoff_end_ns[side] = now > INT64_MAX - b ? INT64_MAX : now + b;
        counter_add(counters_.backoffs);
      }
      if (qs.order_index >= 0 && static_cast<uint32_t>(qs.order_index) != v.slot_index &&
          holds_order(e, id, tag, qs)) {
        return;  // the slot's order is another one, its replacement
      }
      qs.cancel_sent = 0;
      qs.order_index = -1;
      qs.client_id = 0;
      if (rec.pulled != 0 || qs.parked == 0) return;
      qs.parked = 0;
      if (qs.parked_qty < 1) return;
      if (rec.backoff_active(side, now)) {
        counter_add(counters_.backoff_held);
        return;
      }
      place(e, inst, rec, side, level, qs.parked_account, qs.parked_price, qs.parked_qty, now,
            true);
      return;
    }

    const bool working = state == static_cast<uint8_t>(OrderState::Live) ||
                         state == static_cast<uint8_t>(OrderState::PartiallyFilled);
    if (before == static_cast<uint8_t>(OrderState::PendingNew) && working) {
      rec.backoff_ns[side] = 0;
      rec.backoff_end_ns[side] = 0;
    }
    if (!working || v.live_slot == kNoSlot || qs.order_index < 0 ||
        static_cast<uint32_t>(qs.order_index) != v.live_slot || !holds_order(e, id, tag, qs)) {
      return;
    }
    qs.client_id = v.slot.client_id;  // a replace acknowledged under a new id
    if (rec.pulled != 0) {
      // A cancel refused while the venue has no private channel would only bounce back at
      // once, round after round; its loss handling and the reconcile on return settle it.
      const bool refused = before == static_cast<uint8_t>(OrderState::PendingCancel);
      const uint8_t venue = v.slot.venue;
      if (refused && venue < 32 && ((e.private_down_mask() >> venue) & 1u) != 0) return;
      (void)cancel_slot(e, qs);
      return;
    }
    if (qs.parked == 0 || (before != static_cast<uint8_t>(OrderState::PendingNew) &&
                           before != static_cast<uint8_t>(OrderState::PendingReplace))) {
      return;
    }
    qs.parked = 0;
    decide_working(e, inst, rec, side, level, qs.parked_price, qs.parked_qty, qs.parked_account,
                   now);
  }


  // ---- Observation.
  const QuoteSettings& settings() const noexcept { return settings_; }
  QuoteCounters counters() const noexcept {
    QuoteCounters out;
    copy_words_out(&out, reinterpret_cast<const uint64_t*>(&counters_), sizeof out / 8);
    return out;
  }
  const InstrumentQuotes& instrument(uint32_t id) const noexcept {
    return records_[id < kQuoteInstruments ? id : 0];
  }

 private:
  // Pulled; every working quote order of the instrument cancelled, parked wishes dropped.
  void cancel_quotes(E& e, InstrumentQuotes& rec, uint32_t id) noexcept {
    rec.pulled = 1;
    for (uint32_t side = 0; side < kQuoteSides; ++side) {
      for (uint32_t level = 0; level < kQuoteLevels; ++level) {
        QuoteSlot& qs = rec.slots[side][level];
        qs.parked = 0;
        if (!holds_order(e, id, quote_tag(side, level), qs)) continue;
        const uint8_t st = e.order_slot(static_cast<uint32_t>(qs.order_index)).state;
        if (st == static_cast<uint8_t>(OrderState::Live) ||
            st == static_cast<uint8_t>(OrderState::PartiallyFilled)) {
          (void)cancel_slot(e, qs);
        }
      }
    }
  }

  static bool is_working(uint8_t state) noexcept {
    return state == static_cast<uint8_t>(OrderState::Live) ||
           state == static_cast<uint8_t>(OrderState::PartiallyFilled);
  }

  // The slot's order index names a working table slot of this instrument and tag.
  static bool holds_order(const E& e, uint32_t id, uint32_t tag, const QuoteSlot& qs) noexcept {
    if (qs.order_index < 0) return false;
    const auto idx = static_cast<uint32_t>(qs.order_index);
    if (idx >= kOrderSlots || !e.order_live(idx)) return false;
    const OrderSlot& o = e.order_slot(idx);
    return o.instrument == id && o.tag == tag;
  }

  static void park(QuoteSlot& qs, int64_t price, int64_t qty, uint8_t account) noexcept {
    qs.parked_price = price;
    qs.parked_qty = qty;
    qs.parked_account = account;
    qs.parked = 1;
  }

  void apply_level(E& e, const Instrument& inst, InstrumentQuotes& rec, uint32_t side,
                   uint32_t level, int64_t price, int64_t qty, uint8_t account,
                   int64_t now) noexcept {
    QuoteSlot& qs = rec.slots[side][level];
    if (holds_order(e, inst.id, quote_tag(side, level), qs)) {
      const uint8_t st = e.order_slot(static_cast<uint32_t>(qs.order_index)).state;
      if (!is_working(st)) {  // PendingNew, PendingCancel, PendingReplace
        park(qs, price, qty, account);
        counter_add(counters_.parked);
        return;
      }
      qs.parked = 0;
      decide_working(e, inst, rec, side, level, price, qty, account, now);
      return;
    }
    qs.order_index = -1;
    qs.parked = 0;
    qs.cancel_sent = 0;
    if (qty < 1) return;
    if (rec.backoff_active(side, now)) {
      counter_add(counters_.backoff_held);
      return;
    }
    place(e, inst, rec, side, level, account, price, qty, now, false);
  }

  // A wish for a slot whose order is Live or PartiallyFilled.
  void decide_working(E& e, const Instrument& inst, InstrumentQuotes& rec, uint32_t side,
                      uint32_t level, int64_t price, int64_t qty, uint8_t account,
                      int64_t now) noexcept {
    QuoteSlot& qs = rec.slots[side][level];
    if (qty < 1) {
      (void)cancel_slot(e, qs);
      return;
    }
    const auto idx = static_cast<uint32_t>(qs.order_index);
    const OrderSlot& o = e.order_slot(idx);
    if (account != kAnyAccount && account != o.venue) {
      park(qs, price, qty, account);
      (void)cancel_slot(e, qs);
      return;
    }
    if (quote_keeps(price, qty, o.price, o.qty - o.filled, inst.tick, settings_.min_requote_ticks,
                    settings_.min_qty_bps)) {
      counter_add(counters_.kept);
      return;
    }
    if (now - qs.last_change_ns < settings_.min_requote_interval_ns) {
      counter_add(counters_.held);
      return;
    }
    if (rec.replace_allowed == 0) {
      park(qs, price, qty, account);
      (void)cancel_slot(e, qs);
      return;
    }
    if (!e.order_live(idx)) {
      counter_add(counters_.refused);
      return;
    }
    // The order's own remaining quantity is already in the side's open quantity.
    const __int128 needed = static_cast<__int128>(qty) +
                            e.open_qty(inst.id, static_cast<uint8_t>(side)) + o.filled - o.qty;
    if (must_wait_for_tokens(e, rec, inst.id, side, needed, now)) return;
    const uint16_t w = e.send_replace(idx, price, qty);
    if (word_accepted(w)) {
      counter_add(counters_.replaces);
      qs.last_change_ns = now;
    } else {
      counter_add(counters_.refused);
    }
  }

  // A new quote for an empty slot; `precheck` runs the balance pre-check first.
  void place(E& e, const Instrument& inst, InstrumentQuotes& rec, uint32_t side, uint32_t level,
             uint8_t account, int64_t price, int64_t qty, int64_t now, bool precheck) noexcept {
    OrderRequest req;
    req.instrument = inst.id;
    req.venue = inst.venue;
    req.account = account;
    req.side = static_cast<uint8_t>(side);
    req.order_type = static_cast<uint8_t>(settings_.post_only != 0 ? OrderType::LimitPostOnly
                                                                   : OrderType::Limit);
    req.tif = static_cast<uint8_t>(TimeInForce::GTC);
    req.post_only = settings_.post_only != 0 ? 1 : 0;
    req.reduce_only = 0;
    req.price = price;
    req.qty = qty;
    req.tag = quote_tag(side, level);
    const int64_t open = e.open_qty(inst.id, static_cast<uint8_t>(side));
    if (precheck && e.balance_check_active()) {
      const uint8_t acct = e.pools_configured() ? e.choose_account(req, inst) : inst.venue;
      // An account outside the pool is left to send_new, which refuses it.
      if (acct != kAnyAccount && !e.check_balance(inst.id, acct, req.side, false, price, qty, 0,
                                                  false, open)) {
        counter_add(counters_.balance_refused);
        return;
      }
    }
    if (must_wait_for_tokens(e, rec, inst.id, side, static_cast<__int128>(qty) + open, now)) {
      return;
    }
    const OrderResult r = e.send_new(req, false);
    if (!r.accepted) {
      counter_add(counters_.refused);
      return;
    }
    // The slot the engine names holds the id while it is live there; the index is asked
    // only otherwise.
    const uint32_t idx = r.slot < kOrderSlots && e.order_live(r.slot) &&
                                 e.order_slot(r.slot).client_id == r.client_id
                             ? r.slot
                             : e.find_slot(r.client_id);
    if (idx == kNoSlot || idx >= kOrderSlots) return;
    QuoteSlot& qs = rec.slots[side][level];
    qs.order_index = static_cast<int32_t>(idx);
    qs.client_id = r.client_id;
    qs.last_change_ns = now;
    qs.cancel_sent = 0;
    counter_add(counters_.placed);
  }

  // The token reserve test; a quote that must wait is counted and its instrument queued.
  bool must_wait_for_tokens(E& e, InstrumentQuotes& rec, uint32_t id, uint32_t side,
                            __int128 needed, int64_t now) noexcept {
    if (!e.order_bucket_on()) return false;
    const uint64_t tokens = e.order_tokens(now);
    const int64_t reserve = settings_.quote_token_reserve;
    if (reserve < 0 || static_cast<uint64_t>(reserve) < tokens) return false;
    if (tokens >= 1 && quote_reduces(e.position_qty(id), side, needed)) return false;
    counter_add(counters_.token_deferred);
    if (!e.quote_waiting(id)) (void)e.enqueue_quote_waiter(id);
    rec.queued = e.quote_waiting(id) ? 1 : 0;
    return true;
  }

  QuoteSettings settings_;
  QuoteCounters counters_{};
  std::array<InstrumentQuotes, kQuoteInstruments> records_{};
};

}  // namespace quovix
