// The quote manager against a fake engine that records the commands it is asked for and
// lets each test move orders through their states the way venue events would.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/core/quote_manager.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using ::quovix::test::kE8;
using ::quovix::test::kMs;
constexpr int64_t kQuoteT0 = 1'000'000'000'000;
constexpr int64_t kTick = kE8 / 100;  // 0.01
constexpr int64_t kPx = 100 * kE8;    // 100.00
constexpr uint8_t kBid = 0;
constexpr uint8_t kAsk = 1;

// For a replace the id is the new one awaiting acknowledgement, not the id the order rests under.
// A cancel carries the price and quantity the order has at that moment.
struct Command {
  char kind;  // 'N' new, 'R' replace, 'C' cancel
  uint32_t slot;
  uint64_t client_id;
  OrderRequest request;  // new orders only
  int64_t price;
  int64_t qty;
};

// The engine as the quote manager sees it: an order table, senders that record commands,
// the token bucket, positions and the token wait queue.
class FakeEngine {
 public:
  // The tables get their full size here and do not grow, so a reference from order_slot stays
  // valid while orders are added.
  FakeEngine() : slots_(kOrderSlots), live_(kOrderSlots, 0) {}

  // ---- What the quote manager calls.
  const OrderSlot& order_slot(uint32_t i) const noexcept { return slots_[i]; }
  // The range test comes first, so an index past the table, such as -1 turned unsigned, answers
  // false without a read.
  bool order_live(uint32_t i) const noexcept { return i < kOrderSlots && live_[i] != 0; }
  // Matches both ids, because an order with a replace in flight can be named by the id it rests
  // under or by the one it is about to take.
  uint32_t find_slot(uint64_t client_id) const noexcept {
    for (uint32_t i = 0; i < kOrderSlots; ++i) {
      const OrderSlot& s = slots_[i];
      if (live_[i] != 0 && (s.client_id == client_id || s.pending_id == client_id)) {
        return i;
      }
    }
    return kNoSlot;
  }
  OrderResult send_new(const OrderRequest& r, bool flatten) noexcept {
    flatten_seen = flatten_seen || flatten;
    // A refusal returns before a table slot is taken or a command recorded, so a test sees a
    // refused order through the manager's counters alone.
    if (refuse_new != RejectReason::None) return {false, refuse_new, 0};
    // An order for any account goes to the instrument's venue; a named account becomes the order's
    // venue.
    const uint32_t i = add_order(r.instrument, r.side, r.tag, r.price, r.qty,
                                 r.account == kAnyAccount ? venue : r.account);
    slots_[i].order_type = r.order_type;
    slots_[i].tif = r.tif;
    // Post-only is bit 0 and reduce-only bit 1, so an order with both has flags 3.
    slots_[i].flags = static_cast<uint8_t>(r.reduce_only << 1 | r.post_only);
    commands.push_back({'N', i, slots_[i].client_id, r, r.price, r.qty});
    return {true, RejectReason::None, slots_[i].client_id};
  }
  // Answers unknown order, wrong state and the refusal set by the test, in that order. On success
  // the resting price and quantity stay as they are, and the new ones wait in the pending fields
  // until ack or works_again.
  uint16_t send_replace(uint32_t i, int64_t price, int64_t qty) noexcept {
    if (!order_live(i)) return order_word(false, RejectReason::UnknownOrder);
    OrderSlot& s = slots_[i];
    if (!working(s)) return order_word(false, RejectReason::InvalidState);
    if (refuse_replace != RejectReason::None) return order_word(false, refuse_replace);
    s.state = static_cast<uint8_t>(OrderState::PendingReplace);
    s.pending_id = next_id_++;
    s.pending_price = price;
    s.pending_qty = qty;
    commands.push_back({'R', i, s.pending_id, {}, price, qty});
    return order_word(true, RejectReason::None);
  }
  // Accepts working orders only. A PendingNew order is refused with InvalidState, which is why the
  // manager has to wait for the acknowledgement before it can cancel.
  uint16_t cancel_order(uint32_t i) noexcept {
    if (!order_live(i)) return order_word(false, RejectReason::UnknownOrder);
    OrderSlot& s = slots_[i];
    if (!working(s)) return order_word(false, RejectReason::InvalidState);
    s.state = static_cast<uint8_t>(OrderState::PendingCancel);
    commands.push_back({'C', i, s.client_id, {}, s.price, s.qty});
    return order_word(true, RejectReason::None);
  }
  bool order_bucket_on() const noexcept { return bucket_on; }
  // Without a bucket the count is the largest value there is, so no reserve can hold a quote back.
  uint64_t order_tokens(int64_t /*now*/) const noexcept { return bucket_on ? tokens : UINT64_MAX; }
  int64_t position_qty(uint32_t /*instrument*/) const noexcept { return position; }
  // Adds the unfilled part of each live order on the side, including orders whose replace or
  // cancel is still out. extra_open adds quantity that has no entry in the table.
  int64_t open_qty(uint32_t instrument, uint8_t side) const noexcept {
    int64_t sum = extra_open[side];
    for (uint32_t i = 0; i < kOrderSlots; ++i) {
      if (live_[i] != 0 && slots_[i].instrument == instrument && slots_[i].side == side) {
        sum += slots_[i].qty - slots_[i].filled;
      }
    }
    return sum;
  }
  bool quote_waiting(uint32_t instrument) const noexcept { return waiting[instrument] != 0; }
  // Returns false for an instrument that already waits, so it stands in the queue at most once
  // between two drains.
  bool enqueue_quote_waiter(uint32_t instrument) noexcept {
    if (waiting[instrument] != 0) return false;
    waiting[instrument] = 1;
    queue.push_back(instrument);
    return true;
  }
  uint32_t private_down_mask() const noexcept { return private_down; }
  bool balance_check_active() const noexcept { return balance_active; }
  bool pools_configured() const noexcept { return pools; }
  uint8_t choose_account(const OrderRequest& /*r*/, const Instrument& /*inst*/) noexcept {
    ++choose_calls;
    return chosen_account;
  }
  // Gives the answer set by the test and keeps the arguments, so that a test can check what was
  // asked as well as what followed.
  bool check_balance(uint32_t instrument, uint8_t account, uint8_t side, bool market,
                     int64_t price, int64_t qty, int64_t reserved, bool reduce_only,
                     int64_t open) noexcept {
    ++balance_checks;
    last_check = {instrument, account, side, market, price, qty, reserved, reduce_only, open};
    return balance_ok;
  }

  // ---- The test's side: orders outside the manager and venue events.
  uint32_t add_order(uint32_t instrument, uint8_t side, uint32_t tag, int64_t price, int64_t qty,
                     uint8_t on_venue) {
    // Takes the lowest free index, so a closed order's slot is soon used again and an index alone
    // does not identify an order. At least one slot must be free.
    uint32_t i = 0;
    while (live_[i] != 0) ++i;
    OrderSlot& s = slots_[i];
    // Resets the whole entry, as a reused slot would otherwise keep the fills or pending fields of
    // the order before it.
    s = OrderSlot{};
    s.client_id = next_id_++;
    s.instrument = instrument;
    s.venue = on_venue;
    s.side = side;
    s.tag = tag;
    s.price = price;
    s.qty = qty;
    s.state = static_cast<uint8_t>(OrderState::PendingNew);
    live_[i] = 1;
    return i;
  }
  // Acknowledgement: a new order goes live; a pending replace takes its new id, price and
  // quantity.
  OrderView ack(uint32_t i) {
    OrderSlot& s = slots_[i];
    // The view has to be started before the state changes: begin saves the old state, which tells
    // the manager what the order was waiting for.
    OrderView v = begin(i);
    if (s.state == static_cast<uint8_t>(OrderState::PendingReplace)) {
      s.client_id = s.pending_id;
      s.price = s.pending_price;
      s.qty = s.pending_qty;
      s.pending_id = 0;
      s.pending_price = 0;
      s.pending_qty = 0;
    }
    // A replaced order keeps its fills, so it returns to PartiallyFilled and not to Live when
    // something has already traded.
    s.state = static_cast<uint8_t>(s.filled > 0 ? OrderState::PartiallyFilled : OrderState::Live);
    return finish(i, v);
  }
  // Ends in PartiallyFilled whatever the quantity. The tests fill at most 0.21 of an order of 1.0.
  OrderView fill(uint32_t i, int64_t qty) {
    OrderSlot& s = slots_[i];
    OrderView v = begin(i);
    s.filled += qty;
    s.state = static_cast<uint8_t>(OrderState::PartiallyFilled);
    return finish(i, v);
  }
  // A refused cancel or a refused replace: the order works on unchanged.
  OrderView works_again(uint32_t i) {
    OrderSlot& s = slots_[i];
    // The saved state is PendingCancel or PendingReplace here, and that is how the manager can
    // tell a refused cancel from a refused replace.
    OrderView v = begin(i);
    s.pending_id = 0;
    s.state = static_cast<uint8_t>(s.filled > 0 ? OrderState::PartiallyFilled : OrderState::Live);
    return finish(i, v);
  }
  // Frees the table entry before the view reaches the manager, so a quote placed in response can
  // take the same index. The view carries a copy of the order with its tag and id, since the table
  // no longer vouches for it, and its live slot is kNoSlot.
  OrderView close(uint32_t i, OrderState final_state,
                  RejectReason reason = RejectReason::None) {
    OrderSlot& s = slots_[i];
    OrderView v = begin(i);
    s.state = static_cast<uint8_t>(final_state);
    s.reject_reason = static_cast<uint8_t>(reason);
    live_[i] = 0;
    v.slot = s;
    v.live_slot = kNoSlot;
    v.closed = true;
    return v;
  }
  OrderSlot& slot(uint32_t i) { return slots_[i]; }
  // What the engine's drain does before it calls requote.
  void pop_waiters() {
    // Clears the engine's marks but not the manager's own queued flag, which the manager has to
    // cope with.
    for (uint32_t id : queue) waiting[id] = 0;
    queue.clear();
  }

  struct BalanceCheck {
    uint32_t instrument;
    uint8_t account;
    uint8_t side;
    bool market;
    int64_t price;
    int64_t qty;
    int64_t reserved;
    bool reduce_only;
    int64_t open;
  };

  std::vector<Command> commands;
  uint8_t venue = 0;  // the instrument's venue
  uint32_t private_down = 0;  // bit v: venue v has no private channel
  RejectReason refuse_new = RejectReason::None;
  RejectReason refuse_replace = RejectReason::None;
  bool flatten_seen = false;
  bool bucket_on = false;
  uint64_t tokens = 0;
  int64_t position = 0;
  // Indexed by side, 0 for bids and 1 for asks, as in open_qty.
  std::array<int64_t, 2> extra_open{};
  std::array<uint8_t, kQuoteInstruments> waiting{};
  std::vector<uint32_t> queue;
  bool balance_active = false;
  bool balance_ok = true;
  bool pools = false;
  uint8_t chosen_account = 0;
  uint32_t choose_calls = 0;
  uint32_t balance_checks = 0;
  BalanceCheck last_check{};

 private:
  // The two states in which the fake accepts a replace or a cancel.
  static bool working(const OrderSlot& s) {
    return s.state == static_cast<uint8_t>(OrderState::Live) ||
           s.state == static_cast<uint8_t>(OrderState::PartiallyFilled);
  }
  // Marks the update as known and changed in each case, because the tests report real transitions
  // and no repeats.
  OrderView begin(uint32_t i) const {
    OrderView v = empty_order_view();
    v.state_before = slots_[i].state;
    v.known = true;
    v.changed = true;
    v.slot_index = i;
    return v;
  }
  // Copies the order after the change. A test may then alter the view, for example its tag,
  // without touching the table.
  OrderView finish(uint32_t i, OrderView v) const {
    v.slot = slots_[i];
    v.live_slot = i;
    return v;
  }

  std::vector<OrderSlot> slots_;
  std::vector<uint8_t> live_;
  // The first id does not fit in 32 bits, so an id cut short on its way through the manager would
  // no longer match.
  uint64_t next_id_ = (uint64_t{7} << 32) | 1;
};

// Leaving the account out of a level means any account.
struct Lvl {
  int64_t price;
  int64_t qty;
  uint8_t account = kAnyAccount;
};

// Clearing first gives the unlisted levels their empty values and accounts. The count goes up in
// the second statement of each loop, so price and account land at the same level.
QuoteTargets quotes(std::initializer_list<Lvl> bids, std::initializer_list<Lvl> asks = {}) {
  QuoteTargets t;
  t.clear();
  for (const Lvl& l : bids) {
    t.bids[t.bid_count] = {l.price, l.qty};
    t.bid_accounts[t.bid_count++] = l.account;
  }
  for (const Lvl& l : asks) {
    t.asks[t.ask_count] = {l.price, l.qty};
    t.ask_accounts[t.ask_count++] = l.account;
  }
  return t;
}

using Manager = QuoteManager<FakeEngine>;

class QuoteManagerTest : public ::testing::Test {
 protected:
  // Rebuilds the manager and the instrument but not the engine; a test that loops over cases also
  // assigns a new FakeEngine, or old orders and commands would carry over.
  void SetUp() override { make(QuoteSettings{}); }
  void make(const QuoteSettings& s, bool venue_replace = true) {
    qm_ = std::make_unique<Manager>(s);
    inst_ = Instrument{};
    inst_.id = 0;
    inst_.venue = 0;
    inst_.flags = kInstrumentEnabled;
    inst_.tick = kTick;
    inst_.lot = kE8 / 100;
    // Has to follow the construction of the manager, since the permission is stored in its record
    // and combined there with the engine-wide setting.
    qm_->set_replace_allowed(inst_, venue_replace);
  }
  void apply(const QuoteTargets& t, int64_t now) { qm_->apply(e_, inst_, t, now); }
  void update(const OrderView& v, int64_t now) { qm_->on_order_update(e_, v, inst_, now); }
  const QuoteSlot& qslot(uint32_t side, uint32_t level) const {
    return qm_->instrument(inst_.id).slots[side][level];
  }
  const InstrumentQuotes& rec() const { return qm_->instrument(inst_.id); }
  QuoteCounters counts() const { return qm_->counters(); }
  // A resting bid at level 0, acknowledged at kQuoteT0; returns its table slot.
  uint32_t resting_bid(int64_t price, int64_t qty) {
    apply(quotes({{price, qty}}), kQuoteT0);
    // Expects an empty command list beforehand, so this helper has to come before other orders in
    // a test.
    EXPECT_EQ(e_.commands.size(), 1u);
    const uint32_t i = e_.commands.back().slot;
    update(e_.ack(i), kQuoteT0);
    // The placement is dropped from the list, and a test then counts only the commands it causes
    // itself.
    e_.commands.clear();
    return i;
  }

  FakeEngine e_;
  Instrument inst_;
  std::unique_ptr<Manager> qm_;
};

// ---- Records and helpers.

uint64_t read_le(const uint8_t* p, size_t width) {
  // Puts the lowest byte first: 04 03 02 01 reads as 0x01020304.
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Each checked field gets a different value, so two swapped fields cannot pass. Levels take 16
// bytes from offset 8, which puts bids[7] at 8 + 7 x 16 = 120, the ask count at 136 and the asks
// at 144. Byte 273 is an account nobody set and must hold the 255 left by clear.
TEST(QuoteTargetsLayout, FieldsSitAtTheirOffsets) {
  QuoteTargets t;
  t.clear();
  t.bid_count = 0x01020304;
  t.bids[0] = {0x1111111111111111, 0x2222222222222222};
  t.bids[7] = {0x3333333333333333, 0x4444444444444444};
  t.ask_count = 0x05060708;
  t.asks[0] = {0x5555555555555555, 0x6666666666666666};
  t.asks[7] = {0x7777777777777777, 0x0888888888888888};
  t.bid_accounts[0] = 7;
  t.bid_accounts[7] = 8;
  t.ask_accounts[0] = 9;
  t.ask_accounts[7] = 10;
  struct Case {
    size_t offset;
    size_t width;
    uint64_t value;
  };
  const Case cases[] = {
      {0, 4, 0x01020304},           {8, 8, 0x1111111111111111},   {16, 8, 0x2222222222222222},
      {120, 8, 0x3333333333333333}, {128, 8, 0x4444444444444444}, {136, 4, 0x05060708},
      {144, 8, 0x5555555555555555}, {152, 8, 0x6666666666666666}, {256, 8, 0x7777777777777777},
      {264, 8, 0x0888888888888888}, {272, 1, 7},                  {279, 1, 8},
      {280, 1, 9},                  {287, 1, 10},                 {273, 1, 255},
  };
  uint8_t bytes[sizeof(QuoteTargets)];
  std::memcpy(bytes, &t, sizeof bytes);
  EXPECT_EQ(sizeof bytes, 288u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(read_le(bytes + c.offset, c.width), c.value);
  }
}

// A count of 12 is cut to the 8 levels a side holds. Level contents stop at the count, but the
// account lists are copied in full: the asks have 2 levels and still all 8 accounts.
TEST(QuoteTargetsConversion, CopiesLevelsAndAccountsAndClampsCounts) {
  WantedQuotes w{};
  w.reset();
  w.bid_count = 12;  // more than a side holds
  w.ask_count = 2;
  for (uint32_t i = 0; i < kQuoteLevels; ++i) {
    w.bids[i] = {kPx - static_cast<int64_t>(i) * kTick, kE8 + i};
    w.asks[i] = {kPx + static_cast<int64_t>(i + 1) * kTick, 2 * kE8 + i};
  }
  const std::array<uint8_t, kQuoteLevels> bid_acc{0, 1, 2, 3, 4, 5, 6, 7};
  const std::array<uint8_t, kQuoteLevels> ask_acc{7, 6, 255, 4, 3, 2, 1, 0};
  const QuoteTargets t = to_quote_targets(w, bid_acc, ask_acc);
  EXPECT_EQ(t.bid_count, 8u);
  EXPECT_EQ(t.ask_count, 2u);
  for (uint32_t i = 0; i < kQuoteLevels; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.bids[i].price, w.bids[i].price);
    EXPECT_EQ(t.bids[i].qty, w.bids[i].qty);
    EXPECT_EQ(t.bid_accounts[i], bid_acc[i]);
    EXPECT_EQ(t.ask_accounts[i], ask_acc[i]);
    // Levels past the count are not carried over.
    EXPECT_EQ(t.asks[i].qty, i < 2 ? w.asks[i].qty : 0);
  }
  // Without account lists each level is open to any account.
  const QuoteTargets any = to_quote_targets(w);
  for (uint32_t i = 0; i < kQuoteLevels; ++i) {
    EXPECT_EQ(any.bid_accounts[i], kAnyAccount);
    EXPECT_EQ(any.ask_accounts[i], kAnyAccount);
  }
}

// The in-place form over a set that held a larger earlier wish: nothing of it survives.
TEST(QuoteTargetsConversion, InPlaceFormOverwritesAnEarlierSet) {
  struct Case {
    uint32_t bids, asks;  // counts as the hook left them
  };
  const Case cases[] = {{0, 0}, {2, 2}, {12, 3}, {8, 0}, {1, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bids << "x" << c.asks);
    WantedQuotes w{};
    w.reset();
    w.bid_count = c.bids;
    w.ask_count = c.asks;
    for (uint32_t i = 0; i < kQuoteLevels; ++i) {
      w.bids[i] = {kPx - static_cast<int64_t>(i + 1) * kTick, kE8 + i};
      w.asks[i] = {kPx + static_cast<int64_t>(i + 1) * kTick, 3 * kE8 + i};
    }
    QuoteTargets t;
    // The old content is a nonzero pattern, so a level, account or padding word that the
    // conversion fails to write stays visible.
    std::memset(&t, 0x5A, sizeof t);
    to_quote_targets(t, w);
    // The expected counts are clamped too: 12 bids or 9 asks become 8, and from that level on
    // price and quantity must be 0.
    const uint32_t nb = c.bids < kQuoteLevels ? c.bids : kQuoteLevels;
    const uint32_t na = c.asks < kQuoteLevels ? c.asks : kQuoteLevels;
    EXPECT_EQ(t.bid_count, nb);
    EXPECT_EQ(t.ask_count, na);
    EXPECT_EQ(t.zero0, 0u);
    EXPECT_EQ(t.zero1, 0u);
    for (uint32_t i = 0; i < kQuoteLevels; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(t.bids[i].price, i < nb ? kPx - static_cast<int64_t>(i + 1) * kTick : 0);
      EXPECT_EQ(t.bids[i].qty, i < nb ? static_cast<int64_t>(kE8 + i) : 0);
      EXPECT_EQ(t.asks[i].price, i < na ? kPx + static_cast<int64_t>(i + 1) * kTick : 0);
      EXPECT_EQ(t.asks[i].qty, i < na ? static_cast<int64_t>(3 * kE8 + i) : 0);
      EXPECT_EQ(t.bid_accounts[i], kAnyAccount);
      EXPECT_EQ(t.ask_accounts[i], kAnyAccount);
    }
    const QuoteTargets by_value = to_quote_targets(w);
    // Compares raw bytes including the padding, so both forms have to write the whole struct and
    // not just its named levels.
    EXPECT_EQ(std::memcmp(&t, &by_value, sizeof t), 0);
  }
}

// Config times are in milliseconds and the settings are in nanoseconds. The defaults are checked
// as numbers as well, so that a changed default on either side is noticed.
TEST(QuoteSettingsFromConfig, ConvertsMillisecondsAndKeepsDefaults) {
  const QuoteSettings d = quote_settings(EngineConfig{});
  const QuoteSettings ref{};
  EXPECT_EQ(d.min_requote_ticks, ref.min_requote_ticks);
  EXPECT_EQ(d.min_requote_interval_ns, 50 * kMs);
  EXPECT_EQ(d.min_qty_bps, 8000);
  EXPECT_EQ(d.supports_replace, 1);
  EXPECT_EQ(d.post_only, 1);
  EXPECT_EQ(d.reject_backoff_ns, 1000 * kMs);
  EXPECT_EQ(d.reject_backoff_max_ns, 60'000 * kMs);
  EXPECT_EQ(d.quote_token_reserve, 0);

  EngineConfig c;
  c.min_requote_ticks = 3;
  c.min_requote_interval_ms = 7;
  c.min_qty_bps = 5000;
  c.supports_replace = false;
  c.post_only = false;
  c.reject_backoff_ms = 0;
  c.reject_backoff_max_ms = 2'000'000;  // past 32-bit nanoseconds
  c.quote_token_reserve = 4;
  const QuoteSettings s = quote_settings(c);
  EXPECT_EQ(s.min_requote_ticks, 3);
  EXPECT_EQ(s.min_requote_interval_ns, 7 * kMs);
  EXPECT_EQ(s.min_qty_bps, 5000);
  EXPECT_EQ(s.supports_replace, 0);
  EXPECT_EQ(s.post_only, 0);
  EXPECT_EQ(s.reject_backoff_ns, 0);
  // 2,000,000 ms are 2 x 10^12 ns, far beyond 32 bits, so the multiplication must be done in 64
  // bits.
  EXPECT_EQ(s.reject_backoff_max_ns, int64_t{2'000'000} * kMs);
  EXPECT_EQ(s.quote_token_reserve, 4);
}

// A current value of 0 or less starts at the base; otherwise the value doubles up to the cap, so
// 2000 becomes 4000 and is cut to 2500. A cap of 0 means none, a base above the cap is cut as
// well, and a doubling that would overflow stops at INT64_MAX.
TEST(QuoteRules, NextRejectBackoff) {
  struct Case {
    int64_t current, base, cap, expect;
  };
  const Case cases[] = {
      {0, 1000, 2500, 1000},          {1000, 1000, 2500, 2000},
      {2000, 1000, 2500, 2500},       {2500, 1000, 2500, 2500},
      {4000, 1000, 0, 8000},          {-5, 1000, 0, 1000},
      {0, 3000, 2500, 2500},          {INT64_MAX / 2 + 1, 1000, 0, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_EQ(next_reject_backoff(c.current, c.base, c.cap), c.expect);
  }
}

// A quote reduces only if it trades against the position and needs no more than its size: a buy of
// 5 against -5 does, a buy of 6 would flip it. The magnitude of INT64_MIN does not fit in int64_t,
// so the test has to work without plainly negating it.
TEST(QuoteRules, ReduceTest) {
  struct Case {
    int64_t position;
    uint32_t side;
    int64_t needed;
    bool reduces;
  };
  const Case cases[] = {
      {0, 0, 1, false},  {-5, 0, 5, true},  {-5, 0, 6, false}, {5, 0, 1, false},
      {5, 1, 5, true},   {5, 1, 6, false},  {-5, 1, 1, false}, {INT64_MIN, 0, INT64_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    SCOPED_TRACE(c.side);
    EXPECT_EQ(quote_reduces(c.position, c.side, c.needed), c.reduces);
  }
}

TEST(QuoteRules, KeepRuleSurvivesAZeroTickAndHugeValues) {
  // A zero tick counts as one unit: only the same price is within one tick.
  EXPECT_TRUE(quote_keeps(kPx, kE8, kPx, kE8, 0, 1, 8000));
  EXPECT_FALSE(quote_keeps(kPx + 1, kE8, kPx, kE8, 0, 1, 8000));
  // Differences and products beyond 64 bits.
  EXPECT_FALSE(quote_keeps(INT64_MAX, kE8, INT64_MIN, kE8, kTick, 1, 8000));
  // The distance is 2^64 - 1 units, about 1.8 x 10^13 ticks. That is below the threshold of
  // INT64_MAX ticks, so the quote is kept, provided the subtraction does not wrap.
  EXPECT_TRUE(quote_keeps(INT64_MAX, kE8, INT64_MIN, kE8, kTick, INT64_MAX, 8000));
  EXPECT_TRUE(quote_keeps(kPx, INT64_MAX, kPx, INT64_MAX, kTick, 1, 10'000));
  // At 10,000 bps the full wanted quantity must rest, so being a single unit short is enough to
  // fail; the products have to be exact beyond 64 bits to see it.
  EXPECT_FALSE(quote_keeps(kPx, INT64_MAX, kPx, INT64_MAX - 1, kTick, 1, 10'000));
}

// ---- Placing.

TEST_F(QuoteManagerTest, PlacesWantedLevelsWithTheirTagsAndAccounts) {
  // The setting changes both the post-only flag and the order type, so the two cases check them
  // together.
  struct Case {
    const char* name;
    uint8_t post_only;
    uint8_t order_type;
  };
  const Case cases[] = {{"post-only", 1, 2}, {"plain limit", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuoteSettings s;
    s.post_only = c.post_only;
    make(s);
    e_ = FakeEngine{};
    // The second bid has quantity 0 and must not be sent although the count includes it. The ask
    // names account 3, which has to reach the request.
    QuoteTargets t = quotes({{kPx, kE8}, {kPx - kTick, 0}}, {{kPx + kTick, 2 * kE8, 3}});
    t.bids[2] = {kPx - 2 * kTick, kE8};  // beyond the count: not wanted
    apply(t, kQuoteT0);
    ASSERT_EQ(e_.commands.size(), 2u);
    const OrderRequest& b = e_.commands[0].request;
    EXPECT_EQ(e_.commands[0].kind, 'N');
    EXPECT_EQ(b.instrument, 0u);
    EXPECT_EQ(b.account, kAnyAccount);
    EXPECT_EQ(b.side, kBid);
    // The tag holds the side in bit 8 and the level in the low bits under a fixed prefix, so the
    // ask at level 0 has 0x51000100. Later updates find their slot through it.
    EXPECT_EQ(b.tag, 0x51000000u);
    EXPECT_EQ(b.order_type, c.order_type);
    EXPECT_EQ(b.post_only, c.post_only);
    EXPECT_EQ(b.tif, 0);
    EXPECT_EQ(b.reduce_only, 0);
    EXPECT_EQ(b.price, kPx);
    EXPECT_EQ(b.qty, kE8);
    const OrderRequest& a = e_.commands[1].request;
    EXPECT_EQ(a.side, kAsk);
    EXPECT_EQ(a.account, 3);
    EXPECT_EQ(a.tag, 0x51000100u);
    EXPECT_EQ(a.price, kPx + kTick);
    EXPECT_FALSE(e_.flatten_seen);
    EXPECT_EQ(counts().placed, 2u);
    EXPECT_EQ(qslot(kBid, 0).order_index, static_cast<int32_t>(e_.commands[0].slot));
    EXPECT_EQ(qslot(kBid, 0).client_id, e_.commands[0].client_id);
    EXPECT_EQ(qslot(kBid, 0).last_change_ns, kQuoteT0);
    EXPECT_EQ(qslot(kAsk, 0).order_index, static_cast<int32_t>(e_.commands[1].slot));
    // An index of -1 marks an empty slot; neither the zero-quantity level nor the one beyond the
    // count may claim an order.
    EXPECT_EQ(qslot(kBid, 1).order_index, -1);
    EXPECT_EQ(qslot(kBid, 2).order_index, -1);
  }
}

// A hook's wish applied in place: the same commands and record as apply of its set, also
// when the new wish is smaller than the one before (the record's stale levels must go).
TEST_F(QuoteManagerTest, WantedQuotesApplyAsTheirSet) {
  struct Case {
    const char* name;
    uint32_t bids, asks;
  };
  const Case cases[] = {{"two by two", 2, 2}, {"bids only", 3, 0}, {"nothing", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(QuoteSettings{});
    e_ = FakeEngine{};
    // An earlier wish of four levels a side, pulled again so that nothing rests.
    WantedQuotes big{};
    big.reset();
    big.bid_count = 4;
    big.ask_count = 4;
    for (uint32_t i = 0; i < 4; ++i) {
      big.bids[i] = {kPx - static_cast<int64_t>(i + 1) * kTick, kE8};
      big.asks[i] = {kPx + static_cast<int64_t>(i + 1) * kTick, kE8};
    }
    qm_->apply_wanted(e_, inst_, big, kQuoteT0);
    ASSERT_EQ(e_.commands.size(), 8u);
    // Both loops walk the command list itself, so they rely on the updates sending nothing: an
    // appended command could move the vector's storage under the iterator. All orders are
    // acknowledged before the first one closes.
    for (const Command& cmd : e_.commands) update(e_.ack(cmd.slot), kQuoteT0);
    for (const Command& cmd : e_.commands) {
      update(e_.close(cmd.slot, OrderState::Canceled), kQuoteT0);
    }
    e_.commands.clear();
    WantedQuotes w{};
    w.reset();
    w.bid_count = c.bids;
    w.ask_count = c.asks;
    for (uint32_t i = 0; i < kQuoteLevels; ++i) {
      // Fills all eight levels on both sides whatever the counts say, so a level taken from beyond
      // its count would show up as an extra order.
      w.bids[i] = {kPx - static_cast<int64_t>(i + 2) * kTick, 2 * kE8};
      w.asks[i] = {kPx + static_cast<int64_t>(i + 2) * kTick, 2 * kE8};
    }
    // Just 1 ms has passed, yet nothing is held: the slots are empty, and the interval limits
    // changes to a quote that exists.
    qm_->apply_wanted(e_, inst_, w, kQuoteT0 + kMs);
    const QuoteTargets set = to_quote_targets(w);
    EXPECT_EQ(std::memcmp(&rec().last, &set, sizeof set), 0);
    ASSERT_EQ(e_.commands.size(), c.bids + c.asks);
    for (uint32_t k = 0; k < e_.commands.size(); ++k) {
      SCOPED_TRACE(k);
      // Commands come as all bids by level, then all asks. With two of each, command 2 is the ask
      // at level 0.
      const bool bid = k < c.bids;
      const uint32_t level = bid ? k : k - c.bids;
      const OrderRequest& r = e_.commands[k].request;
      EXPECT_EQ(e_.commands[k].kind, 'N');
      EXPECT_EQ(r.side, bid ? kBid : kAsk);
      EXPECT_EQ(r.price, bid ? kPx - static_cast<int64_t>(level + 2) * kTick
                             : kPx + static_cast<int64_t>(level + 2) * kTick);
      EXPECT_EQ(r.qty, 2 * kE8);
    }
    for (uint32_t level = 0; level < kQuoteLevels; ++level) {
      EXPECT_EQ(qslot(kBid, level).order_index >= 0, level < c.bids);
      EXPECT_EQ(qslot(kAsk, level).order_index >= 0, level < c.asks);
    }
  }
}

// A refusal by the engine itself leaves no order, no backoff and no interval behind, so the same
// wish goes out 1 ns later.
TEST_F(QuoteManagerTest, RefusedNewLeavesTheSlotEmptyForTheNextWish) {
  e_.refuse_new = RejectReason::RateLimit;
  apply(quotes({{kPx, kE8}}), kQuoteT0);
  EXPECT_TRUE(e_.commands.empty());
  EXPECT_EQ(counts().refused, 1u);
  EXPECT_EQ(counts().placed, 0u);
  EXPECT_EQ(qslot(kBid, 0).order_index, -1);
  e_.refuse_new = RejectReason::None;
  apply(quotes({{kPx, kE8}}), kQuoteT0 + 1);
  ASSERT_EQ(e_.commands.size(), 1u);
  EXPECT_EQ(counts().placed, 1u);
}

// ---- Keep, hold, replace.

TEST_F(QuoteManagerTest, KeepRuleByTicksAndRemainingQuantity) {
  // A quote is kept if it is fewer whole ticks away than the threshold and at least 80% of the
  // wanted quantity still rests. For 1.0 wanted the limit is 0.80 left; for 2.0 wanted it is 1.6,
  // and the 1.0 resting is too little. With a threshold of 0 even a distance of 0 is not below it.
  struct Case {
    const char* name;
    int64_t min_ticks;
    int64_t filled;  // of the resting 1.0
    int64_t wanted_price;
    int64_t wanted_qty;
    bool kept;
  };
  const Case cases[] = {
      {"one tick away is requoted", 1, 0, kPx + kTick, kE8, false},
      {"same price, 0.85 left of 1.0 wanted, kept", 1, 15 * kE8 / 100, kPx, kE8, true},
      {"same price, exactly 0.80 left, kept", 1, 20 * kE8 / 100, kPx, kE8, true},
      {"same price, 0.79 left, requoted", 1, 21 * kE8 / 100, kPx, kE8, false},
      {"half a tick off rounds down, kept", 1, 0, kPx + kTick / 2, kE8, true},
      {"two ticks under a threshold of three, kept", 3, 0, kPx - 2 * kTick, kE8, true},
      {"three ticks at a threshold of three, requoted", 3, 0, kPx + 3 * kTick, kE8, false},
      {"a threshold of zero always requotes", 0, 0, kPx, kE8, false},
      {"more wanted than 0.8 of it rests, requoted", 1, 0, kPx, 2 * kE8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuoteSettings s;
    s.min_requote_ticks = c.min_ticks;
    make(s);
    e_ = FakeEngine{};
    const uint32_t i = resting_bid(kPx, kE8);
    if (c.filled > 0) {
      // The fill moves the remaining quantity, which the keep rule compares, and not the order's
      // total.
      update(e_.fill(i, c.filled), kQuoteT0);
      e_.commands.clear();
    }
    // 100 ms is past the default interval of 50 ms, so a requote cannot be held and the result
    // depends on the keep rule alone.
    apply(quotes({{c.wanted_price, c.wanted_qty}}), kQuoteT0 + 100 * kMs);
    EXPECT_EQ(counts().kept, c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_TRUE(e_.commands.empty());
    } else {
      ASSERT_EQ(e_.commands.size(), 1u);
      EXPECT_EQ(e_.commands[0].kind, 'R');
      EXPECT_EQ(e_.commands[0].slot, i);
      EXPECT_EQ(e_.commands[0].price, c.wanted_price);
      // The replace carries the wanted quantity as it stands, also when part of the order has
      // already traded.
      EXPECT_EQ(e_.commands[0].qty, c.wanted_qty);
      EXPECT_EQ(counts().replaces, 1u);
      EXPECT_EQ(qslot(kBid, 0).last_change_ns, kQuoteT0 + 100 * kMs);
    }
  }
}

// The interval ends at exactly 50 ms: one nanosecond earlier the change is still held. The price
// moves by 5 ticks so that the keep rule does not hide the result.
TEST_F(QuoteManagerTest, ChangesWithinTheIntervalAreHeld) {
  struct Case {
    int64_t after;
    bool held;
  };
  const Case cases[] = {{10 * kMs, true}, {50 * kMs - 1, true}, {50 * kMs, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    make(QuoteSettings{});
    e_ = FakeEngine{};
    (void)resting_bid(kPx, kE8);
    apply(quotes({{kPx + 5 * kTick, kE8}}), kQuoteT0 + c.after);
    EXPECT_EQ(counts().held, c.held ? 1u : 0u);
    EXPECT_EQ(e_.commands.size(), c.held ? 0u : 1u);
  }
}

TEST_F(QuoteManagerTest, AReplaceRestartsTheInterval) {
  const uint32_t i = resting_bid(kPx, kE8);
  const int64_t t1 = kQuoteT0 + 60 * kMs;
  apply(quotes({{kPx + kTick, kE8}}), t1);
  ASSERT_EQ(e_.commands.size(), 1u);
  update(e_.ack(i), t1 + kMs);
  EXPECT_EQ(qslot(kBid, 0).client_id, e_.slot(i).client_id);  // the replacement's id
  apply(quotes({{kPx + 2 * kTick, kE8}}), t1 + 20 * kMs);
  EXPECT_EQ(counts().held, 1u);
  EXPECT_EQ(e_.commands.size(), 1u);
  // The interval runs from the time the replace was sent. Measured from its acknowledgement 1 ms
  // later, just 49 ms would have passed and this wish would be held.
  apply(quotes({{kPx + 2 * kTick, kE8}}), t1 + 50 * kMs);
  ASSERT_EQ(e_.commands.size(), 2u);
  EXPECT_EQ(e_.commands[1].kind, 'R');
  EXPECT_EQ(e_.commands[1].price, kPx + 2 * kTick);
}

// A refused replace changed nothing at the venue, so it must not restart the interval. The retry 1
// ms later would be held if the refused attempt had moved last_change_ns.
TEST_F(QuoteManagerTest, RefusedReplaceKeepsTheLastChange) {
  (void)resting_bid(kPx, kE8);
  e_.refuse_replace = RejectReason::PriceCollar;
  apply(quotes({{kPx + kTick, kE8}}), kQuoteT0 + 60 * kMs);
  EXPECT_EQ(counts().refused, 1u);
  EXPECT_EQ(counts().replaces, 0u);
  EXPECT_EQ(qslot(kBid, 0).last_change_ns, kQuoteT0);
  e_.refuse_replace = RejectReason::None;
  apply(quotes({{kPx + kTick, kE8}}), kQuoteT0 + 61 * kMs);  // not held: nothing changed
  ASSERT_EQ(e_.commands.size(), 1u);
  EXPECT_EQ(e_.commands[0].kind, 'R');
}

// Replacing takes both the engine setting and the venue's support. Without one of them the manager
// cancels, parks the wish in the slot and places it when the close arrives.
TEST_F(QuoteManagerTest, ReplaceOrCancelAndPlaceBySupportsReplace) {
  struct Case {
    const char* name;
    bool engine_replace;
    bool venue_replace;
    bool replaces;
  };
  const Case cases[] = {
      {"both support replace", true, true, true},
      {"venue does not", true, false, false},
      {"engine key off", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuoteSettings s;
    s.supports_replace = c.engine_replace ? 1 : 0;
    make(s, c.venue_replace);
    e_ = FakeEngine{};
    EXPECT_EQ(rec().replace_allowed, c.replaces ? 1 : 0);
    const uint32_t i = resting_bid(kPx, kE8);
    const int64_t t1 = kQuoteT0 + 100 * kMs;
    apply(quotes({{kPx + 3 * kTick, 2 * kE8}}), t1);
    ASSERT_EQ(e_.commands.size(), 1u);
    if (c.replaces) {
      EXPECT_EQ(e_.commands[0].kind, 'R');
      EXPECT_EQ(e_.commands[0].price, kPx + 3 * kTick);
      EXPECT_EQ(e_.commands[0].qty, 2 * kE8);
      EXPECT_EQ(counts().replaces, 1u);
      EXPECT_EQ(counts().cancels, 0u);
      continue;
    }
    EXPECT_EQ(e_.commands[0].kind, 'C');
    EXPECT_EQ(counts().cancels, 1u);
    EXPECT_EQ(qslot(kBid, 0).cancel_sent, 1);
    EXPECT_EQ(qslot(kBid, 0).parked, 1);
    // The close alone triggers the new order; no further apply is needed.
    update(e_.close(i, OrderState::Canceled), t1 + 5 * kMs);
    ASSERT_EQ(e_.commands.size(), 2u);
    EXPECT_EQ(e_.commands[1].kind, 'N');
    EXPECT_EQ(e_.commands[1].price, kPx + 3 * kTick);
    EXPECT_EQ(e_.commands[1].qty, 2 * kE8);
    // The new order may well have the same table index as the old one, since close freed it first,
    // so the flags below show that the slot was started afresh.
    EXPECT_EQ(qslot(kBid, 0).order_index, static_cast<int32_t>(e_.commands[1].slot));
    EXPECT_EQ(qslot(kBid, 0).cancel_sent, 0);
    EXPECT_EQ(qslot(kBid, 0).parked, 0);
    // The interval of the new quote starts at the close that placed it, not at the earlier wish.
    EXPECT_EQ(qslot(kBid, 0).last_change_ns, t1 + 5 * kMs);
  }
}

// The venue list has eight entries. Venue 9 lies outside it and has to come out as not allowed,
// without a read past the end.
TEST_F(QuoteManagerTest, ReplaceAllowedOnlyForVenuesZeroToSeven) {
  InstrumentTable table{};
  table.count = 3;
  table.instruments[0].id = 0;
  table.instruments[0].venue = 1;
  table.instruments[1].id = 1;
  table.instruments[1].venue = 2;
  table.instruments[2].id = 2;
  table.instruments[2].venue = 9;
  qm_->set_replace_allowed(table, {0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(qm_->instrument(0).replace_allowed, 1);
  EXPECT_EQ(qm_->instrument(1).replace_allowed, 0);
  EXPECT_EQ(qm_->instrument(2).replace_allowed, 0);
}

// ---- Accounts and parked wishes.

TEST_F(QuoteManagerTest, AnotherAccountParksCancelsAndPlacesOnClose) {
  const uint32_t i = resting_bid(kPx, kE8);  // on venue 0
  // The order's own venue named explicitly is the same account: the quote is kept.
  apply(quotes({{kPx, kE8, 0}}), kQuoteT0 + 100 * kMs);
  EXPECT_EQ(counts().kept, 1u);
  EXPECT_TRUE(e_.commands.empty());

  // Price and quantity are the same and only the account differs. An order cannot move to another
  // account by a replace, so it is cancelled and the wish parked.
  apply(quotes({{kPx, kE8, 1}}), kQuoteT0 + 101 * kMs);
  ASSERT_EQ(e_.commands.size(), 1u);
  EXPECT_EQ(e_.commands[0].kind, 'C');
  EXPECT_EQ(qslot(kBid, 0).parked_account, 1);
  // While the cancel is out, the newest wish replaces the parked one.
  apply(quotes({{kPx - kTick, 3 * kE8, 2}}), kQuoteT0 + 102 * kMs);
  // Counts the second wish only. The first was parked as part of sending the cancel, which this
  // counter leaves out.
  EXPECT_EQ(counts().parked, 1u);
  EXPECT_EQ(e_.commands.size(), 1u);
  // The close places the newest wish, at account 2, and the one for account 1 is never sent.
  update(e_.close(i, OrderState::Canceled), kQuoteT0 + 110 * kMs);
  ASSERT_EQ(e_.commands.size(), 2u);
  const Command& n = e_.commands[1];
  EXPECT_EQ(n.kind, 'N');
  EXPECT_EQ(n.request.account, 2);
  EXPECT_EQ(n.request.price, kPx - kTick);
  EXPECT_EQ(n.request.qty, 3 * kE8);
  EXPECT_EQ(n.request.tag, quote_tag(0, 0));
  EXPECT_EQ(e_.slot(n.slot).venue, 2);
  EXPECT_EQ(counts().placed, 2u);
}

// A PendingNew order can be neither replaced nor cancelled, so the wish waits in the slot. The
// acknowledgement comes 70 ms after placement, past the interval, and sends the replace.
TEST_F(QuoteManagerTest, ParkedWishIsPlacedWhenAPendingNewGoesLive) {
  apply(quotes({{kPx, kE8}}), kQuoteT0);
  const uint32_t i = e_.commands[0].slot;
  apply(quotes({{kPx + 4 * kTick, kE8}}), kQuoteT0 + 60 * kMs);
  EXPECT_EQ(counts().parked, 1u);
  EXPECT_EQ(e_.commands.size(), 1u);
  update(e_.ack(i), kQuoteT0 + 70 * kMs);
  ASSERT_EQ(e_.commands.size(), 2u);
  EXPECT_EQ(e_.commands[1].kind, 'R');
  EXPECT_EQ(e_.commands[1].price, kPx + 4 * kTick);
  EXPECT_EQ(qslot(kBid, 0).parked, 0);
}

// Only one request per order can be out, so a wish that arrives during a replace is parked. It is
// compared with the order as it stands after the answer, whether the replace was accepted or
// refused.
TEST_F(QuoteManagerTest, ParkedWishIsPlacedWhenAPendingReplaceGoesLive) {
  const uint32_t i = resting_bid(kPx, kE8);
  const int64_t t1 = kQuoteT0 + 100 * kMs;
  apply(quotes({{kPx + kTick, kE8}}), t1);
  apply(quotes({{kPx + 2 * kTick, kE8}}), t1 + 10 * kMs);
  EXPECT_EQ(counts().parked, 1u);
  ASSERT_EQ(e_.commands.size(), 1u);
  update(e_.ack(i), t1 + 60 * kMs);
  ASSERT_EQ(e_.commands.size(), 2u);
  EXPECT_EQ(e_.commands[1].kind, 'R');
  EXPECT_EQ(e_.commands[1].price, kPx + 2 * kTick);
  // A refused replace works on unchanged and takes the parked wish the same way.
  apply(quotes({{kPx + 3 * kTick, kE8}}), t1 + 61 * kMs);
  // The order is back at one tick above kPx after the refusal, so the parked wish for three ticks
  // still calls for a replace.
  update(e_.works_again(i), t1 + 120 * kMs);
  ASSERT_EQ(e_.commands.size(), 3u);
  EXPECT_EQ(e_.commands[2].price, kPx + 3 * kTick);
}

// Wanting nothing is parked like any other wish, with quantity 0. The cancel follows 2 ms after
// placement, so the interval does not delay it.
TEST_F(QuoteManagerTest, ParkedZeroQuantityCancelsWhenLive) {
  apply(quotes({{kPx, kE8}}), kQuoteT0);
  const uint32_t i = e_.commands[0].slot;
  apply(quotes({}), kQuoteT0 + kMs);
  EXPECT_EQ(qslot(kBid, 0).parked, 1);
  update(e_.ack(i), kQuoteT0 + 2 * kMs);
  ASSERT_EQ(e_.commands.size(), 2u);
  EXPECT_EQ(e_.commands[1].kind, 'C');
  EXPECT_EQ(qslot(kBid, 0).cancel_sent, 1);
}

// The empty wish replaces the one parked for the other account. The close must then leave the slot
// empty, and the refused count of 0 shows that no order of quantity 0 was tried.
TEST_F(QuoteManagerTest, ParkedZeroQuantityPlacesNothingOnClose) {
  const uint32_t i = resting_bid(kPx, kE8);
  apply(quotes({{kPx, kE8, 1}}), kQuoteT0 + 100 * kMs);  // cancel for the other account
  apply(quotes({}), kQuoteT0 + 101 * kMs);               // then nothing wanted at all
  EXPECT_EQ(qslot(kBid, 0).parked, 1);
  update(e_.close(i, OrderState::Canceled), kQuoteT0 + 110 * kMs);
  EXPECT_EQ(e_.commands.size(), 1u);
  EXPECT_EQ(counts().refused, 0u);
  EXPECT_EQ(qslot(kBid, 0).order_index, -1);
  EXPECT_EQ(qslot(kBid, 0).parked, 0);
}

// After a refused cancel the manager does not retry by itself, unlike after a refused replace,
// where the parked wish is acted on at once. An immediate retry could be refused again in a loop,
// so the next apply has to send it.
TEST_F(QuoteManagerTest, RefusedCancelLeavesTheParkedWishForTheNextApply) {
  const uint32_t i = resting_bid(kPx, kE8);
  apply(quotes({{kPx, kE8, 1}}), kQuoteT0 + 100 * kMs);
  ASSERT_EQ(e_.commands.size(), 1u);
  update(e_.works_again(i), kQuoteT0 + 101 * kMs);  // was PendingCancel
  EXPECT_EQ(e_.commands.size(), 1u);
  EXPECT_EQ(qslot(kBid, 0).parked, 1);
  apply(quotes({{kPx, kE8, 1}}), kQuoteT0 + 102 * kMs);  // cancels again
  ASSERT_EQ(e_.commands.size(), 2u);
  EXPECT_EQ(e_.commands[1].kind, 'C');
}

// A parked wish is placed in response to an update, and there the manager checks the balance
// itself first. With pools it asks for the chosen account, here 5; without them it checks the
// instrument's venue.
TEST_F(QuoteManagerTest, BalancePreCheckGuardsParkedPlacement) {
  struct Case {
    const char* name;
    bool pools;
    bool ok;
    uint8_t checked_account;
  };
  const Case cases[] = {
      {"no pools: the instrument's venue, short", false, false, 0},
      {"no pools: enough", false, true, 0},
      {"pools: the chosen account, short", true, false, 5},
      {"pools: enough", true, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(QuoteSettings{});
    e_ = FakeEngine{};
    e_.balance_active = true;
    e_.pools = c.pools;
    e_.chosen_account = 5;
    e_.balance_ok = c.ok;
    const uint32_t i = resting_bid(kPx, kE8);
    EXPECT_EQ(e_.balance_checks, 0u);  // plain placement leaves the check to send_new
    apply(quotes({{kPx, 2 * kE8, 1}}), kQuoteT0 + 100 * kMs);
    ASSERT_EQ(e_.commands.size(), 1u);
    // Set after the cancel and read at the close. The closed order no longer counts as open, so
    // the check must see exactly this 7.
    e_.extra_open[kBid] = 7;
    update(e_.close(i, OrderState::Canceled), kQuoteT0 + 110 * kMs);
    ASSERT_EQ(e_.balance_checks, 1u);
    EXPECT_EQ(e_.choose_calls, c.pools ? 1u : 0u);
    EXPECT_EQ(e_.last_check.account, c.checked_account);
    EXPECT_EQ(e_.last_check.side, kBid);
    EXPECT_FALSE(e_.last_check.market);
    EXPECT_EQ(e_.last_check.price, kPx);
    EXPECT_EQ(e_.last_check.qty, 2 * kE8);
    EXPECT_EQ(e_.last_check.reserved, 0);
    EXPECT_FALSE(e_.last_check.reduce_only);
    EXPECT_EQ(e_.last_check.open, 7);
    EXPECT_EQ(counts().balance_refused, c.ok ? 0u : 1u);
    // When the balance is short the cancel stays the only command, and the wish is counted as
    // refused for balance.
    EXPECT_EQ(e_.commands.size(), c.ok ? 2u : 1u);
  }
}

// ---- Reject backoff.

TEST_F(QuoteManagerTest, RejectBackoffDoublesUpToItsCapAndResetsOnLive) {
  // The waits are 1000, 2000, then 4000 cut to the cap of 2500, and 2500 again. Each side has a
  // backoff of its own.
  QuoteSettings s;
  s.reject_backoff_ns = 1000 * kMs;
  s.reject_backoff_max_ns = 2500 * kMs;
  make(s);
  const int64_t expect[] = {1000 * kMs, 2000 * kMs, 2500 * kMs, 2500 * kMs};
  int64_t t = kQuoteT0;
  for (int64_t b : expect) {
    SCOPED_TRACE(b);
    e_.commands.clear();
    apply(quotes({{kPx, kE8}}), t);
    ASSERT_EQ(e_.commands.size(), 1u);
    update(e_.close(e_.commands[0].slot, OrderState::Rejected, RejectReason::VenueReject), t);
    EXPECT_EQ(rec().backoff_ns[kBid], b);
    EXPECT_EQ(rec().backoff_end_ns[kBid], t + b);
    EXPECT_EQ(qslot(kBid, 0).order_index, -1);
    // Held until the end, the ask side unaffected.
    const uint64_t held = counts().backoff_held;
    // One nanosecond before the end the bid is still held; the next round applies at exactly t + b
    // and is placed, so the end itself is no longer part of the wait.
    apply(quotes({{kPx, kE8}}, {{kPx + kTick, kE8}}), t + b - 1);
    EXPECT_EQ(counts().backoff_held, held + 1);
    ASSERT_EQ(e_.commands.size(), 2u);
    EXPECT_EQ(e_.commands[1].request.side, kAsk);
    // Empties the ask slot for the next round. A cancel starts no backoff, so the ask side can
    // quote again each time.
    update(e_.close(e_.commands[1].slot, OrderState::Canceled), t + b - 1);
    t += b;
  }
  EXPECT_EQ(counts().backoffs, 4u);
  e_.commands.clear();
  apply(quotes({{kPx, kE8}}), t);
  ASSERT_EQ(e_.commands.size(), 1u);
  // The acknowledgement proves that the venue accepts quotes again and sets the backoff to 0, so a
  // later reject starts at the base.
  update(e_.ack(e_.commands[0].slot), t + kMs);
  EXPECT_EQ(rec().backoff_ns[kBid], 0);
}

// A backoff needs a rejected order and a base above 0. A post-only order that would have crossed
// is exempt, since that reject concerns its price at the moment and the next wish may already be
// passive.
TEST_F(QuoteManagerTest, RejectBackoffStartsOnlyForRefusedNewQuotes) {
  struct Case {
    const char* name;
    int64_t backoff_ns;
    OrderState final_state;
    RejectReason reason;
    bool backoff;
  };
  const Case cases[] = {
      {"venue reject", 1000 * kMs, OrderState::Rejected, RejectReason::VenueReject, true},
      {"insufficient balance", 1000 * kMs, OrderState::Rejected,
       RejectReason::InsufficientBalance, true},
      {"post-only would cross", 1000 * kMs, OrderState::Rejected,
       RejectReason::PostOnlyWouldCross, false},
      {"backoff off", 0, OrderState::Rejected, RejectReason::VenueReject, false},
      {"canceled, not rejected", 1000 * kMs, OrderState::Canceled, RejectReason::None, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuoteSettings s;
    s.reject_backoff_ns = c.backoff_ns;
    make(s);
    e_ = FakeEngine{};
    apply(quotes({{kPx, kE8}}), kQuoteT0);
    ASSERT_EQ(e_.commands.size(), 1u);
    update(e_.close(e_.commands[0].slot, c.final_state, c.reason), kQuoteT0);
    EXPECT_EQ(counts().backoffs, c.backoff ? 1u : 0u);
    EXPECT_EQ(rec().backoff_ns[kBid], c.backoff ? c.backoff_ns : 0);
    // 1 ms later lies well inside a backoff of 1000 ms, so a second command appears only in the
    // cases that started none.
    apply(quotes({{kPx, kE8}}), kQuoteT0 + kMs);
    EXPECT_EQ(e_.commands.size(), c.backoff ? 1u : 2u);
  }
}

// The reject starts the backoff before the parked wish is looked at, so the wish is held and also
// dropped from the slot. It takes a later wish to quote again.
TEST_F(QuoteManagerTest, ParkedWishWaitsOutTheBackoff) {
  QuoteSettings s;
  s.reject_backoff_ns = 1000 * kMs;
  make(s);
  apply(quotes({{kPx, kE8}}), kQuoteT0);
  const uint32_t i = e_.commands[0].slot;
  apply(quotes({{kPx + kTick, kE8}}), kQuoteT0 + kMs);  // parked on the PendingNew
  update(e_.close(i, OrderState::Rejected, RejectReason::VenueReject), kQuoteT0 + 2 * kMs);
  EXPECT_EQ(counts().backoff_held, 1u);
  EXPECT_EQ(e_.commands.size(), 1u);
  EXPECT_EQ(qslot(kBid, 0).parked, 0);
}

// Adding 1000 ms to a time 10 ns below the maximum would overflow to a negative end, which would
// lie in the past and lift the backoff at once.
TEST_F(QuoteManagerTest, BackoffEndSaturates) {
  QuoteSettings s;
  s.reject_backoff_ns = 1000 * kMs;
  make(s);
  const int64_t late = INT64_MAX - 10;
  apply(quotes({{kPx, kE8}}), late);
  update(e_.close(e_.commands[0].slot, OrderState::Rejected, RejectReason::VenueReject), late);
  EXPECT_EQ(rec().backoff_end_ns[kBid], INT64_MAX);
}

// ---- Pull and requote.

TEST_F(QuoteManagerTest, CancelAllThenRequoteSendsNothingUntilTheNextApply) {
  apply(quotes({{kPx, kE8}, {kPx - kTick, kE8}}, {{kPx + kTick, kE8}}), kQuoteT0);
  ASSERT_EQ(e_.commands.size(), 3u);
  const uint32_t b0 = e_.commands[0].slot;
  const uint32_t b1 = e_.commands[1].slot;
  const uint32_t a0 = e_.commands[2].slot;
  update(e_.ack(b0), kQuoteT0);
  update(e_.ack(b1), kQuoteT0);
  // Leaves the bids as they are and moves the ask, which is still PendingNew, so one wish is
  // parked when the pull comes.
  apply(quotes({{kPx, kE8}, {kPx - kTick, kE8}}, {{kPx + 2 * kTick, kE8}}), kQuoteT0 + kMs);
  EXPECT_EQ(qslot(kAsk, 0).parked, 1);  // on the PendingNew ask
  e_.commands.clear();

  // Clears the stored wish and the parked ones together; either of them would otherwise bring
  // quotes back when the orders close.
  qm_->cancel_all(e_, inst_);
  ASSERT_EQ(e_.commands.size(), 2u);  // the PendingNew ask cannot be cancelled yet
  EXPECT_EQ(e_.commands[0].slot, b0);
  EXPECT_EQ(e_.commands[1].slot, b1);
  EXPECT_EQ(counts().refused, 0u);  // not even tried on the PendingNew
  EXPECT_EQ(rec().pulled, 1);
  EXPECT_EQ(rec().requote_after_reconcile, 0);
  EXPECT_EQ(rec().last.bid_count, 0u);
  EXPECT_EQ(rec().last.ask_count, 0u);
  for (uint32_t l = 0; l < kQuoteLevels; ++l) {
    EXPECT_EQ(rec().last.bid_accounts[l], kAnyAccount);
    EXPECT_EQ(rec().last.ask_accounts[l], kAnyAccount);
  }
  EXPECT_EQ(qslot(kAsk, 0).parked, 0);

  // A pulled instrument without a reconcile mark ignores requote, and the attempt is not counted
  // either.
  qm_->requote(e_, inst_, kQuoteT0 + 100 * kMs);
  EXPECT_EQ(counts().requotes, 0u);
  EXPECT_EQ(e_.commands.size(), 2u);
  // The pending ask is cancelled as soon as it goes live; the closes place nothing.
  update(e_.ack(a0), kQuoteT0 + 101 * kMs);
  ASSERT_EQ(e_.commands.size(), 3u);
  EXPECT_EQ(e_.commands[2].kind, 'C');
  EXPECT_EQ(e_.commands[2].slot, a0);
  update(e_.close(b0, OrderState::Canceled), kQuoteT0 + 102 * kMs);
  update(e_.close(b1, OrderState::Canceled), kQuoteT0 + 102 * kMs);
  update(e_.close(a0, OrderState::Canceled), kQuoteT0 + 102 * kMs);
  EXPECT_EQ(e_.commands.size(), 3u);
  EXPECT_EQ(counts().cancels, 3u);

  // A new wish is what lifts the pull. All slots are empty by now, so both sides go out as new
  // orders.
  apply(quotes({{kPx, kE8}}, {{kPx + kTick, kE8}}), kQuoteT0 + 200 * kMs);
  EXPECT_EQ(rec().pulled, 0);
  ASSERT_EQ(e_.commands.size(), 5u);
  EXPECT_EQ(e_.commands[3].kind, 'N');
  EXPECT_EQ(e_.commands[4].kind, 'N');
}

// A pulled quote whose cancel comes back refused is cancelled again, unless its venue has no
// private channel: there the refusal would come back at once, round after round. A quote that
// goes live while pulled is cancelled whatever the channel.
TEST_F(QuoteManagerTest, RefusedCancelOfAPulledQuoteWaitsWhileThePrivateChannelIsDown) {
  struct Case {
    const char* name;
    // One bit per venue. The instrument is on venue 0, so bit 3 concerns another venue and must
    // make no difference.
    uint32_t down;
    bool cancelled_again;
  } cases[] = {
      {"private channel up", 0u, true},
      {"another venue's channel down", 1u << 3, true},
      {"its venue's channel down", 1u << 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e_ = FakeEngine{};
    // SetUp gives a new manager but keeps the engine, so both are replaced for each case.
    SetUp();
    apply(quotes({{kPx, kE8}}, {{kPx + kTick, kE8}}), kQuoteT0);
    ASSERT_EQ(e_.commands.size(), 2u);
    const uint32_t bid = e_.commands[0].slot;
    const uint32_t ask = e_.commands[1].slot;
    update(e_.ack(bid), kQuoteT0);
    e_.private_down = c.down;
    qm_->cancel_all(e_, inst_);  // the ask is still PendingNew
    ASSERT_EQ(e_.commands.size(), 3u);
    EXPECT_EQ(e_.commands[2].kind, 'C');
    EXPECT_EQ(e_.commands[2].slot, bid);

    update(e_.works_again(bid), kQuoteT0 + kMs);  // the cancel refused
    ASSERT_EQ(e_.commands.size(), c.cancelled_again ? 4u : 3u);
    if (c.cancelled_again) {
      EXPECT_EQ(e_.commands[3].kind, 'C');
      EXPECT_EQ(e_.commands[3].slot, bid);
    }
    // The order still rests after the refusal, so the slot must go on pointing to it in all three
    // cases, or it could not be cancelled later.
    EXPECT_EQ(qslot(kBid, 0).order_index, static_cast<int32_t>(bid));

    // The number of commands so far depends on the case, so the next check counts from here.
    const std::size_t before = e_.commands.size();
    update(e_.ack(ask), kQuoteT0 + 2 * kMs);
    ASSERT_EQ(e_.commands.size(), before + 1);
    EXPECT_EQ(e_.commands.back().kind, 'C');
    EXPECT_EQ(e_.commands.back().slot, ask);
  }
}

// This pull is meant to be temporary: unlike cancel_all it keeps the last wish and sets a mark, so
// that the quotes can return afterwards.
TEST_F(QuoteManagerTest, ReconcilePullKeepsTheWishAndMarksItForRequote) {
  apply(quotes({{kPx, kE8}}, {{kPx + kTick, kE8}}), kQuoteT0);
  ASSERT_EQ(e_.commands.size(), 2u);
  const uint32_t b0 = e_.commands[0].slot;
  const uint32_t a0 = e_.commands[1].slot;
  update(e_.ack(b0), kQuoteT0);
  update(e_.ack(a0), kQuoteT0);
  e_.commands.clear();

  qm_->pull_for_reconcile(e_, inst_);
  ASSERT_EQ(e_.commands.size(), 2u);
  EXPECT_EQ(e_.commands[0].kind, 'C');
  EXPECT_EQ(e_.commands[1].kind, 'C');
  EXPECT_EQ(rec().pulled, 1);
  EXPECT_EQ(rec().requote_after_reconcile, 1);
  EXPECT_EQ(rec().last.bid_count, 1u);  // the wish stays for the requote
  EXPECT_EQ(rec().last.ask_count, 1u);
  EXPECT_EQ(rec().last.bids[0].price, kPx);
  // A second pull while pulled keeps the mark it has.
  qm_->pull_for_reconcile(e_, inst_);
  EXPECT_EQ(rec().requote_after_reconcile, 1);

  // A copy is passed, because the wish comes from the very record that apply updates.
  const QuoteTargets wish = rec().last;
  apply(wish, kQuoteT0 + kMs);
  // Applying a wish settles the pending requote. If the mark stayed, the same wish would be put
  // out a second time.
  EXPECT_EQ(rec().requote_after_reconcile, 0);
  EXPECT_EQ(rec().pulled, 0);
}

// The mark is for quotes this pull took down. With no wish there is nothing to restore, and after
// cancel_all the quotes were withdrawn on purpose and must stay away. The instrument counts as
// pulled in both cases.
TEST_F(QuoteManagerTest, ReconcilePullMarksNothingWhenPulledOrUnwanted) {
  struct Case {
    const char* name;
    bool wish;
    bool pulled_first;
  };
  const Case cases[] = {{"no wish", false, false}, {"already pulled", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.wish) apply(quotes({{kPx, kE8}}), kQuoteT0);
    if (c.pulled_first) qm_->cancel_all(e_, inst_);
    qm_->pull_for_reconcile(e_, inst_);
    EXPECT_EQ(rec().requote_after_reconcile, 0);
    EXPECT_EQ(rec().pulled, 1);
  }
}

// A full cancel overrules an earlier reconcile pull; with the mark left in place the end of the
// reconcile would bring the quotes back.
TEST_F(QuoteManagerTest, CancelAllDropsTheReconcileMarkAndTheWish) {
  apply(quotes({{kPx, kE8}}), kQuoteT0);
  qm_->pull_for_reconcile(e_, inst_);
  ASSERT_EQ(rec().requote_after_reconcile, 1);
  qm_->cancel_all(e_, inst_);
  EXPECT_EQ(rec().requote_after_reconcile, 0);
  EXPECT_EQ(rec().pulled, 1);
  EXPECT_EQ(rec().last.bid_count, 0u);
}

// A slot without an order has nothing to cancel. cancel_sent must stay 0, since it is cleared by
// the close of an order and none would come.
TEST_F(QuoteManagerTest, CancelSlotOfAnEmptySlotIsRefused) {
  QuoteSlot empty;
  EXPECT_EQ(qm_->cancel_slot(e_, empty), RejectReason::UnknownOrder);
  EXPECT_EQ(counts().refused, 1u);
  EXPECT_EQ(empty.cancel_sent, 0);
  EXPECT_TRUE(e_.commands.empty());
}

// ---- Order tokens.

TEST_F(QuoteManagerTest, TokenReserveTest) {
  // Above the reserve a quote goes out; at or below it only a reducing one does, and that still
  // needs one whole token. Open orders on the same side count against the reduction: with a short
  // of 5, a buy of 3 next to 3 already open needs 6 and waits.
  struct Case {
    const char* name;
    bool bucket;
    int64_t reserve;
    uint64_t tokens;
    int64_t position;
    uint8_t side;
    int64_t qty;
    int64_t other_open;  // already working on the quote's side
    bool waits;
  };
  const Case cases[] = {
      {"no bucket", false, 0, 0, 0, kBid, kE8, 0, false},
      {"reserve 0, bucket empty", true, 0, 0, 0, kBid, kE8, 0, true},
      {"reserve 0, one token", true, 0, 1, 0, kBid, kE8, 0, false},
      {"at the reserve, not reducing", true, 2, 2, 0, kBid, kE8, 0, true},
      {"at the reserve, buy reduces a short", true, 2, 2, -5 * kE8, kBid, kE8, 0, false},
      {"at the reserve, buy adds to a long", true, 2, 2, 5 * kE8, kBid, kE8, 0, true},
      {"at the reserve, sell reduces a long exactly", true, 2, 2, 5 * kE8, kAsk, 5 * kE8, 0,
       false},
      {"reducing, but no whole token left", true, 2, 0, -5 * kE8, kBid, kE8, 0, true},
      {"short smaller than the quote", true, 2, 2, -kE8, kBid, 2 * kE8, 0, true},
      {"open quantity counts against the reduction", true, 2, 2, -5 * kE8, kBid, 3 * kE8,
       3 * kE8, true},
      {"above the reserve", true, 2, 3, 0, kBid, kE8, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuoteSettings s;
    s.quote_token_reserve = c.reserve;
    make(s);
    e_ = FakeEngine{};
    e_.bucket_on = c.bucket;
    e_.tokens = c.tokens;
    e_.position = c.position;
    // Sets the quantity on the quote's own side, as orders on the other side would not use up the
    // reduction.
    e_.extra_open[c.side] = c.other_open;
    const QuoteTargets t = c.side == kBid ? quotes({{kPx, c.qty}}) : quotes({}, {{kPx, c.qty}});
    apply(t, kQuoteT0);
    EXPECT_EQ(e_.commands.size(), c.waits ? 0u : 1u);
    EXPECT_EQ(counts().token_deferred, c.waits ? 1u : 0u);
    EXPECT_EQ(e_.queue.size(), c.waits ? 1u : 0u);
    // The manager's own flag has to agree with the engine's queue after a wish has been deferred.
    EXPECT_EQ(rec().queued, c.waits ? 1 : 0);
  }
}

TEST_F(QuoteManagerTest, WaitingIsCountedPerWishAndQueuesTheInstrumentOnce) {
  e_.bucket_on = true;
  e_.tokens = 0;
  apply(quotes({{kPx, kE8}}), kQuoteT0);
  apply(quotes({{kPx, kE8}}), kQuoteT0 + kMs);
  EXPECT_EQ(counts().token_deferred, 2u);
  ASSERT_EQ(e_.queue.size(), 1u);
  EXPECT_EQ(e_.queue[0], inst_.id);
  // Two quotes of one wish both wait; the instrument still stands in the queue once.
  apply(quotes({{kPx, kE8}}, {{kPx + kTick, kE8}}), kQuoteT0 + 2 * kMs);
  // Each deferred quote counts each time it is wanted: 1 + 1 + 2 = 4, against a single entry in
  // the queue.
  EXPECT_EQ(counts().token_deferred, 4u);
  EXPECT_EQ(e_.queue.size(), 1u);
  EXPECT_TRUE(e_.commands.empty());

  // The drain takes the instrument off the queue and requotes the last wish.
  e_.pop_waiters();
  e_.tokens = 10;
  // No new targets are passed; the bid and the ask both come from the last stored wish.
  qm_->requote(e_, inst_, kQuoteT0 + 3 * kMs);
  EXPECT_EQ(counts().requotes, 1u);
  EXPECT_EQ(rec().queued, 0);
  ASSERT_EQ(e_.commands.size(), 2u);
  EXPECT_EQ(e_.commands[0].request.side, kBid);
  EXPECT_EQ(e_.commands[1].request.side, kAsk);
}

// After this drain the manager's queued flag still says 1 while the engine no longer has the
// instrument in its queue. The next deferral must ask the engine, or the instrument would never be
// queued again.
TEST_F(QuoteManagerTest, DrainedWithoutRequoteTheInstrumentQueuesAgain) {
  e_.bucket_on = true;
  e_.tokens = 0;
  apply(quotes({{kPx, kE8}}), kQuoteT0);
  ASSERT_EQ(e_.queue.size(), 1u);
  e_.pop_waiters();  // the drain found the instrument gated and skipped its requote
  apply(quotes({{kPx, kE8}}), kQuoteT0 + kMs);
  EXPECT_EQ(e_.queue.size(), 1u);
  EXPECT_EQ(rec().queued, 1);
}

TEST_F(QuoteManagerTest, ReplaceReduceTestCountsTheOrdersOwnQuantityOnce) {
  struct Case {
    int64_t position;
    bool waits;
  };
  // Resting bid 1.0 replaced by 1.0: needed = 1.0 + open 1.0 + filled 0 - 1.0 = 1.0.
  const Case cases[] = {{-15 * kE8 / 10, false}, {-kE8, false}, {-kE8 / 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    QuoteSettings s;
    s.quote_token_reserve = 2;
    make(s);
    e_ = FakeEngine{};
    (void)resting_bid(kPx, kE8);
    // The bucket goes on after the bid rests, so the deferral can only come from the replace.
    e_.bucket_on = true;
    e_.tokens = 2;
    e_.position = c.position;
    apply(quotes({{kPx + 5 * kTick, kE8}}), kQuoteT0 + 100 * kMs);
    EXPECT_EQ(e_.commands.size(), c.waits ? 0u : 1u);
    EXPECT_EQ(counts().token_deferred, c.waits ? 1u : 0u);
  }
}

// ---- Updates that are not this manager's.

TEST_F(QuoteManagerTest, IgnoresUpdatesOfOtherTagsAndInstruments) {
  // Levels run from 0 to 7 and the side is the single bit above the level byte, so each of these
  // tags fails in another part of the test. The last case has a valid tag but belongs to another
  // instrument.
  struct Case {
    const char* name;
    uint32_t tag;
    uint32_t instrument;
  };
  const Case cases[] = {
      {"flatten order", 0, 0},
      {"level 8", 0x51000008u, 0},
      {"stray bit above the side", 0x51000200u, 0},
      {"other prefix", 0x52000000u, 0},
      {"other instrument", 0x51000000u, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(QuoteSettings{});
    e_ = FakeEngine{};
    apply(quotes({{kPx, kE8}}), kQuoteT0);
    const uint32_t i = e_.commands[0].slot;
    // Makes a wrongly accepted close easy to see: it would empty the slot and send the parked wish
    // as a second command.
    apply(quotes({{kPx + kTick, kE8}}), kQuoteT0 + kMs);  // parked
    OrderView v = e_.close(i, OrderState::Canceled);
    // Changes the copy inside the view; the order in the fake's table keeps its tag and
    // instrument.
    v.slot.tag = c.tag;
    v.slot.instrument = c.instrument;
    update(v, kQuoteT0 + 2 * kMs);
    EXPECT_EQ(qslot(kBid, 0).order_index, static_cast<int32_t>(i));
    EXPECT_EQ(qslot(kBid, 0).parked, 1);
    EXPECT_EQ(e_.commands.size(), 1u);
  }
}

// Both orders have the same tag and instrument, so the tag alone is not proof. The slot must also
// check which order it holds, or the close of the stray would make the manager forget a quote that
// still rests.
TEST_F(QuoteManagerTest, AClosingOrderDoesNotClearASlotHoldingAnother) {
  const uint32_t mine = resting_bid(kPx, kE8);
  const uint32_t stray = e_.add_order(inst_.id, kBid, quote_tag(0, 0), kPx - kTick, kE8, 0);
  update(e_.close(stray, OrderState::Canceled), kQuoteT0 + kMs);
  EXPECT_EQ(qslot(kBid, 0).order_index, static_cast<int32_t>(mine));
  EXPECT_NE(qslot(kBid, 0).client_id, 0u);
}

}  // namespace
}  // namespace quovix
