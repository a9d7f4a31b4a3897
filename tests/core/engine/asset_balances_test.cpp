/*
 * Builds small asset tables and checks how fills, order reservations and venue balance reports
 * move the free, locked, total and equity amounts. Each test puts instruments, fees, margins and
 * pools into a fixture before the build, because the table is made from them. Nothing moves until
 * tracking starts, either directly or with the first report. After that, changes newer than an
 * asset's last report are applied and also logged, and the next report for that asset applies them
 * again or drops them, depending on its time.
 */
#include "quovix/core/asset_balances.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "quovix/core/asset_table.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using test::kOne;

// The names are copied without a terminator and their lengths are stored beside them, so callers
// must pass names that fit the instrument's arrays. The default multiplier is one unit per
// contract; the inverse cases pass 100.
Instrument make(uint32_t id, uint8_t venue, AssetClass cls, std::string_view base,
                std::string_view quote, uint8_t flags = kInstrumentEnabled,
                int64_t multiplier = kOne) {
  Instrument i;
  i.id = id;
  i.venue = venue;
  i.asset_class = cls;
  i.flags = flags;
  i.contract_multiplier = multiplier;
  std::memcpy(i.base, base.data(), base.size());
  i.base_len = static_cast<uint8_t>(base.size());
  std::memcpy(i.quote, quote.data(), quote.size());
  i.quote_len = static_cast<uint8_t>(quote.size());
  return i;
}

// Side 0 is a buy and 1 a sell. By default the order carries a venue id, but that alone does not
// make it acknowledged: a PendingNew order stays unacknowledged even with an id.
OrderSlot order(uint32_t instrument, uint8_t venue, uint8_t side, int64_t price, int64_t qty,
                OrderState state, bool venue_id = true, OrderType type = OrderType::Limit,
                uint8_t flags = 0) {
  OrderSlot s{};
  s.client_id = 1;
  s.instrument = instrument;
  s.venue = venue;
  s.side = side;
  s.order_type = static_cast<uint8_t>(type);
  s.state = static_cast<uint8_t>(state);
  s.flags = flags;
  s.price = price;
  s.qty = qty;
  if (venue_id) {
    std::memcpy(s.venue_order_id, "X1", 2);
    s.venue_order_id_len = 2;
  }
  return s;
}

// One slot's reservation as the order table keeps it beside the slot.
struct Held {
  int64_t amount = 0;
  bool reserved = false;
};
// The hold starts empty and the call fills it in. While tracking is off the amount stays 0, which
// the first test relies on.
Held reserve(AssetTable& t, const Instrument& i, const OrderSlot& s, int64_t mid) {
  Held h;
  reserve_working_order(t, i, s, mid, h.amount, h.reserved);
  return h;
}
// The hold is taken by value and the changed copy is returned, so a caller has to assign the
// result back or go on with a stale amount.
Held update(AssetTable& t, const Instrument& i, const OrderSlot& s, bool closed, int64_t stamp,
            Held h) {
  update_reservation(t, i, s, closed, 0, stamp, h.amount, h.reserved);
  return h;
}

// Total and equity both start as free + locked, and a test that needs them to differ overwrites
// the field afterwards. The extra amount stays 0 here and counts only when the row carries its
// flag.
BalanceReportEvent row(uint8_t venue, std::string_view name, int64_t free, int64_t locked,
                       int64_t venue_ns, uint8_t flags = 0) {
  BalanceReportEvent e{};
  e.header.length = kEventBytes;
  e.header.type = EventType::BalanceReport;
  e.header.version = kEventVersion;
  e.header.venue = venue;
  e.header.instrument = kNoInstrumentIndex;
  e.venue_ns = venue_ns;
  e.free = free;
  e.locked = locked;
  e.total = free + locked;
  e.equity = free + locked;
  e.maintenance = 0;
  std::memcpy(e.name, name.data(), name.size());
  e.name_len = static_cast<uint8_t>(name.size());
  e.row_flags = flags;
  return e;
}

// Session-sized tables, on the heap.
struct Fixture {
  std::unique_ptr<InstrumentTable> instruments = std::make_unique<InstrumentTable>();
  std::unique_ptr<FeeTable> fees = std::make_unique<FeeTable>();
  std::unique_ptr<MarginTable> margins = std::make_unique<MarginTable>();
  std::unique_ptr<AssetTable> table = std::make_unique<AssetTable>();
  PoolPrimaries pools;

  // With all fees at 0 a spot buy of 1 at 100 reserves exactly 100, so most tests can use round
  // amounts; those that need a fee set the default pair before the build.
  Fixture() { std::memset(fees.get(), 0, sizeof(FeeTable)); }
  // Instruments are appended, and ins() looks them up by position, so each must be added in the
  // order of its id, starting at 0.
  void add(const Instrument& i) { instruments->instruments[instruments->count++] = i; }
  const Instrument& ins(uint32_t id) const { return instruments->instruments[id]; }
  void build() { build_asset_table(*table, *instruments, *fees, *margins, pools, 0); }
  // Margin account entries are skipped, since a report can rename them to any text and they could
  // then be mistaken for an asset. A miss records a failure and returns index 0, so the test
  // carries on with a valid entry instead of reading outside the table.
  uint16_t idx(uint8_t venue, std::string_view name) const {
    for (std::size_t k = 0; k < table->assets.size(); ++k) {
      const AssetEntry& e = table->assets[k];
      if (e.venue == venue && e.margin_account == 0 && std::string_view(e.name, e.length) == name) {
        return static_cast<uint16_t>(k);
      }
    }
    ADD_FAILURE() << "no asset " << name << " on venue " << int{venue};
    return 0;
  }
  AssetEntry& at(uint8_t venue, std::string_view name) { return table->assets[idx(venue, name)]; }
  // Usable only for a venue that has a margin entry. A venue with nothing but spot instruments has
  // none, as the account row test on such a venue shows.
  AssetEntry& margin_entry(uint8_t venue) {
    return table->assets[static_cast<std::size_t>(table->venues[venue].margin_account)];
  }
  // What the engine does with a type-28 event.
  uint16_t report(const BalanceReportEvent& e) {
    // Tracking has to be on before the row is applied, and it goes on even if the row then matches
    // no asset.
    if (table->tracking == 0) table->start_tracking();
    return apply_balance_report(*table, e);
  }
};

// BTCUSDT spot on venue 0.
Fixture spot() {
  Fixture f;
  f.add(make(0, 0, AssetClass::Spot, "BTC", "USDT"));
  f.build();
  return f;
}

TEST(BalanceTracking, NothingMovesBeforeTheFirstReportWhichStartsTracking) {
  Fixture f = spot();
  AssetTable& t = *f.table;
  EXPECT_FALSE(t.balance_check_applies());
  // After the instrument come side, price, quantity, fee, fee kind, position before, position
  // after, venue time and the venue that filled. The price is 30,000 × 10^8.
  t.apply_fill(0, f.ins(0), 0, 3'000'000'000'000, kOne, 0, 0, 0, kOne, 0, kNoVenue);
  t.apply_working(0, 0, 0, 500, 0, true, kNoVenue);
  const Held r =
      reserve(t, f.ins(0), order(0, 0, 0, 100 * kOne, kOne, OrderState::PendingNew), 0);
  EXPECT_EQ(r.amount, 0);
  for (const AssetEntry& e : t.assets) {
    EXPECT_EQ(e.free, 0);
    EXPECT_EQ(e.total, 0);
    EXPECT_EQ(e.locked, 0);
  }
  EXPECT_EQ(t.accounts[0].open_amount_buy, 0);
  // A report of an asset the table does not know still turns tracking on.
  EXPECT_EQ(f.report(row(0, "DOGE", 5, 0, 10)), kNoAsset);
  EXPECT_EQ(t.tracking, 1);
  EXPECT_TRUE(t.balance_check_applies());
  // The check needs both conditions: tracking on and check_balance not 0.
  t.check_balance = 0;
  EXPECT_FALSE(t.balance_check_applies());
}

TEST(BalanceTracking, StartReservesEveryWorkingOrderAndTheReportKeepsTheUnacknowledged) {
  Fixture f;
  f.add(make(0, 0, AssetClass::Spot, "BTC", "USDT"));
  f.fees->default_pair = FeePair{0, 1000};  // 10 bps taker
  f.build();
  AssetTable& t = *f.table;
  t.start_tracking();
  // An unacknowledged buy of 1 at 30,000 and an acknowledged sell of 0.5.
  const Held buy = reserve(
      t, f.ins(0), order(0, 0, 0, 30'000 * kOne, kOne, OrderState::PendingNew, false), 0);
  const Held sell = reserve(
      t, f.ins(0), order(0, 0, 1, 31'000 * kOne, kOne / 2, OrderState::Live), 0);
  // 1 at 30,000 is 3,000,000,000,000 units and 10 bps of that is 3,000,000,000, so the buy holds
  // 30,030 USDT in all.
  const int64_t buy_amount = 3'000'000'000'000 + 3'000'000'000;  // notional + ceil(fee)
  EXPECT_EQ(buy.amount, buy_amount);
  EXPECT_TRUE(buy.reserved);
  EXPECT_EQ(sell.amount, kOne / 2);
  EXPECT_FALSE(sell.reserved);
  EXPECT_EQ(t.accounts[0].open_amount_buy, buy_amount);
  EXPECT_EQ(t.accounts[0].open_amount_sell, 0) << "acknowledged: the venue holds it";
  EXPECT_EQ(f.at(0, "USDT").free, -buy_amount);
  EXPECT_EQ(f.at(0, "USDT").locked, buy_amount);
  // Before any report there is no venue figure that could contain the acknowledged sell, so its
  // 0.5 is taken off here as well.
  EXPECT_EQ(f.at(0, "BTC").free, -kOne / 2);
  EXPECT_TRUE(t.pending.empty()) << "tracking start logs nothing";

  f.report(row(0, "USDT", 50'000 * kOne, 0, 100));
  f.report(row(0, "BTC", 2 * kOne, kOne / 2, 100));
  // The report replaces the old figures, then the unacknowledged buy is held again: 50,000 -
  // 30,030 = 19,970 USDT free.
  EXPECT_EQ(f.at(0, "USDT").free, 50'000 * kOne - buy_amount);
  EXPECT_EQ(f.at(0, "USDT").locked, buy_amount);
  EXPECT_EQ(f.at(0, "BTC").free, 2 * kOne) << "the report already holds the acknowledged sell";
  EXPECT_EQ(f.at(0, "BTC").locked, kOne / 2);
}

TEST(BalanceFill, SpotBuyMovesBaseAndQuoteWithTheQuoteFee) {
  Fixture f = spot();
  f.table->start_tracking();
  f.table->apply_fill(0, f.ins(0), 0, 3'000'000'000'000, kOne, 3'000'000'000, 0, 0, kOne, 0,
                      kNoVenue);
  const AssetEntry& btc = f.at(0, "BTC");
  const AssetEntry& usdt = f.at(0, "USDT");
  EXPECT_EQ(btc.free, kOne);
  EXPECT_EQ(btc.total, kOne);
  EXPECT_EQ(btc.equity, kOne);
  // The balances start at 0 and are not clamped, so the quote goes to -(30,000 + 30) USDT.
  EXPECT_EQ(usdt.free, -3'003'000'000'000);
  EXPECT_EQ(usdt.total, -3'003'000'000'000);
  EXPECT_EQ(usdt.equity, -3'003'000'000'000);
  EXPECT_EQ(btc.locked, 0);
  EXPECT_EQ(usdt.locked, 0);
  EXPECT_TRUE(f.table->pending.empty());
}

TEST(BalanceFill, SpotFeeComesOutOfTheAssetItsKindNames) {
  const int64_t px = 30'000 * kOne;
  const int64_t n = 3'000'000'000'000;
  struct Case {
    const char* name;
    uint8_t side;
    int64_t fee;
    // Kind 0 takes the fee from the quote, 1 from the base and 2 from neither; an unknown kind
    // such as 9 is booked like 0.
    uint8_t kind;
    int64_t base;
    int64_t quote;
  } cases[] = {
      {"sell, base fee", 1, 100'000, 1, -(kOne + 100'000), n},
      {"sell, quote fee", 1, 3'000'000'000, 0, -kOne, n - 3'000'000'000},
      {"sell, fee in another asset", 1, 777, 2, -kOne, n},
      {"sell, invalid kind booked as quote", 1, 777, 9, -kOne, n - 777},
      {"buy, base fee", 0, 100'000, 1, kOne - 100'000, -n},
      {"buy of nothing but the fee", 0, kOne, 1, 0, -n},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f = spot();
    f.table->start_tracking();
    // The position before and after are both 0, yet the assets move: for spot the side and
    // quantity decide, not the position.
    f.table->apply_fill(0, f.ins(0), c.side, px, kOne, c.fee, c.kind, 0, 0, 0, kNoVenue);
    EXPECT_EQ(f.at(0, "BTC").free, c.base);
    EXPECT_EQ(f.at(0, "BTC").total, c.base);
    EXPECT_EQ(f.at(0, "USDT").free, c.quote);
    EXPECT_EQ(f.at(0, "USDT").equity, c.quote);
  }
}

TEST(BalanceFill, DerivativeMovesMarginAndFeeOnTheMarginAsset) {
  const int64_t im = 10'000'000;  // 0.1
  // Margin moves between free and locked, and only a fee changes the total. In the first case
  // 502,500,000,000 leaves free, 500,000,000,000 of it goes to locked, and the total drops by the
  // fee of 2,500,000,000. The fee is taken only if it is in the margin asset's currency: the quote
  // for linear, the base for inverse. Margin follows the size of the position, so a flip from 1 to
  // -1 moves none.
  struct Case {
    const char* name;
    bool inverse;
    int64_t margin;  // initial margin fraction
    int64_t before;
    int64_t after;
    int64_t fee;
    uint8_t kind;
    int64_t free;
    int64_t locked;
    int64_t total;
  } cases[] = {
      // Linear: notional of 1 at 50,000 = 5,000,000,000,000; its margin 500,000,000,000.
      {"linear open, quote fee", false, im, 0, kOne, 2'500'000'000, 0,
       -(500'000'000'000 + 2'500'000'000), 500'000'000'000, -2'500'000'000},
      {"linear open, base fee not taken", false, im, 0, kOne, 2'500'000'000, 1, -500'000'000'000,
       500'000'000'000, 0},
      {"linear close releases the margin", false, im, kOne, 0, 2'500'000'000, 0,
       500'000'000'000 - 2'500'000'000, -500'000'000'000, -2'500'000'000},
      {"linear flip keeps the same margin", false, im, kOne, -kOne, 0, 0, 0, 0, 0},
      {"no initial margin: the fee only", false, 0, 0, kOne, 700, 0, -700, 0, -700},
      // Inverse, 100 USD a contract: 1 contract at 50,000 is 0.002 BTC, margin 20,000.
      {"inverse open, base fee", true, im, 0, kOne, 10, 1, -(20'000 + 10), 20'000, -10},
      {"inverse open, quote fee not taken", true, im, 0, kOne, 10, 0, -20'000, 20'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.inverse) {
      f.add(make(0, 0, AssetClass::Perpetual, "BTC", "USD", kInstrumentInverse, 100 * kOne));
    } else {
      f.add(make(0, 0, AssetClass::Perpetual, "BTC", "USDT"));
    }
    f.margins->initial_margin[0] = c.margin;
    f.build();
    f.table->start_tracking();
    // The side follows from the direction in which the position moves, so the cases need not state
    // it.
    f.table->apply_fill(0, f.ins(0), c.after > c.before ? 0 : 1, 50'000 * kOne, kOne, c.fee,
                        c.kind, c.before, c.after, 0, kNoVenue);
    const AssetEntry& e = f.at(0, c.inverse ? "BTC" : "USDT");
    EXPECT_EQ(e.free, c.free);
    EXPECT_EQ(e.locked, c.locked);
    EXPECT_EQ(e.total, c.total);
    EXPECT_EQ(e.equity, c.total);
    EXPECT_EQ(f.margin_entry(0).free, 0) << "not named by the venue yet: not the margin asset";
  }
}

TEST(BalanceFill, DerivativeWithoutMarginAssetAndIdsAbove255MoveNothing) {
  Fixture f;
  f.add(make(0, 0, AssetClass::Perpetual, "", ""));
  f.margins->initial_margin[0] = 10'000'000;
  f.build();
  AssetTable& t = *f.table;
  t.start_tracking();
  t.apply_fill(0, f.ins(0), 0, 50'000 * kOne, kOne, 100, 0, 0, kOne, 0, kNoVenue);
  t.apply_fill(300, f.ins(0), 0, 50'000 * kOne, kOne, 100, 0, 0, kOne, 0, kNoVenue);
  // Neither fill may leave a trace: the contract has no asset that could hold margin or pay the
  // fee, and the second call also uses an instrument id above 255.
  for (const AssetEntry& e : t.assets) {
    EXPECT_EQ(e.free, 0);
    EXPECT_EQ(e.locked, 0);
  }
  EXPECT_TRUE(t.pending.empty());
}

TEST(BalanceFill, PoolMemberFillsMoveTheLegsAssets) {
  struct Case {
    const char* name;
    uint8_t venue;
    uint8_t moved;
  } cases[] = {
      {"own account", kNoVenue, 0},
      {"the primary named", 0, 0},
      {"the member's leg", 2, 2},
      {"a venue outside the pool", 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Venue 2 becomes a member of the pool led by venue 0. The build then gives it BTC and USDT
    // entries of its own, which the lookups below need although no instrument was added there.
    f.pools.primary[2] = 0;
    f.pools.any = true;
    f.add(make(0, 0, AssetClass::Spot, "BTC", "USDT"));
    f.build();
    f.table->start_tracking();
    f.table->apply_fill(0, f.ins(0), 0, 100 * kOne, kOne, 0, 0, 0, kOne, 0, c.venue);
    // Whichever of the two venues should not move; it has to stay at 0, so a fill booked on both
    // would be noticed.
    const uint8_t other = c.moved == 0 ? 2 : 0;
    EXPECT_EQ(f.at(c.moved, "BTC").free, kOne);
    EXPECT_EQ(f.at(c.moved, "USDT").free, -100 * kOne);
    EXPECT_EQ(f.at(other, "BTC").free, 0);
    EXPECT_EQ(f.at(other, "USDT").free, 0);
  }
}

TEST(PendingAdjustments, ReportsKeepOrDropTheChangesNewerThanThemselves) {
  const int64_t px = 30'000 * kOne;
  const int64_t n = 3'000'000'000'000;
  struct Case {
    const char* name;
    int64_t second_report_ns;
    int64_t free;
    bool kept;
  } cases[] = {
      {"an older report holds the fill again", 105, 10'000 * kOne - n, true},
      {"a newer report already holds it", 120, 10'000 * kOne, false},
      {"a report at the fill's own time holds it", 110, 10'000 * kOne, false},
      {"a report without a time holds it", 0, 10'000 * kOne, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f = spot();
    f.report(row(0, "USDT", 10'000 * kOne, 0, 100));
    AssetTable& t = *f.table;
    // A change is skipped for an asset whose last report is as new or newer, since that report
    // already contains it. Each asset is judged alone, so one fill can move BTC and leave USDT as
    // it is.
    t.apply_fill(0, f.ins(0), 0, px, kOne, 0, 0, 0, kOne, 90, kNoVenue);
    EXPECT_EQ(f.at(0, "USDT").free, 10'000 * kOne) << "the report at 100 holds a fill of 90";
    t.apply_fill(0, f.ins(0), 0, px, kOne, 0, 0, 0, kOne, 100, kNoVenue);
    EXPECT_EQ(f.at(0, "USDT").free, 10'000 * kOne) << "... and one of its own time";
    EXPECT_EQ(f.at(0, "BTC").free, 2 * kOne) << "BTC has no report: applied at once";
    EXPECT_TRUE(t.pending.empty());
    // At 110 the fill is newer than the report at 100, so USDT moves at once, to 10,000 - 30,000 =
    // -20,000, and a record is logged in case an older report arrives later.
    t.apply_fill(0, f.ins(0), 0, px, kOne, 0, 0, 0, kOne, 110, kNoVenue);
    EXPECT_EQ(f.at(0, "USDT").free, 10'000 * kOne - n);
    ASSERT_EQ(t.pending.size(), 1u);
    EXPECT_EQ(t.pending[0].stamp_ns, 110);
    EXPECT_EQ(t.pending[0].free_delta, -n);
    EXPECT_EQ(t.pending[0].locked_delta, 0);
    EXPECT_EQ(t.pending[0].total_delta, -n);
    EXPECT_EQ(t.pending[0].asset, f.idx(0, "USDT"));

    // The reported 10,000 overwrites the -20,000 first. With a report time of 105 the record of
    // 110 is applied again and kept; with 110, 120 or 0 it is dropped and 10,000 stands.
    f.report(row(0, "USDT", 10'000 * kOne, 0, c.second_report_ns));
    EXPECT_EQ(f.at(0, "USDT").free, c.free);
    EXPECT_EQ(f.at(0, "USDT").total, c.free);
    EXPECT_EQ(t.pending.size(), c.kept ? 1u : 0u);
    // A report of another asset leaves the record alone.
    f.report(row(0, "BTC", kOne, 0, 500));
    EXPECT_EQ(t.pending.size(), c.kept ? 1u : 0u);
  }
}

TEST(PendingAdjustments, TheLogKeepsTheNewest1024InOrder) {
  Fixture f = spot();
  f.report(row(0, "USDT", 0, 0, 1));
  AssetTable& t = *f.table;
  const uint16_t usdt = f.idx(0, "USDT");
  for (int64_t k = 1; k <= 1025; ++k) {
    // The arguments are the asset, the venue time and the changes to free, locked and total. The
    // times run from 2 to 1026, one record more than the log can hold.
    EXPECT_TRUE(t.apply_change(usdt, 1 + k, -1, 0, -1));
  }
  ASSERT_EQ(t.pending.size(), 1024u);
  EXPECT_EQ(t.pending.dropped(), 1u);
  EXPECT_EQ(t.pending[0].stamp_ns, 3) << "the first record went";
  EXPECT_EQ(t.pending[1023].stamp_ns, 1026);
  // A report between the stamps keeps the newer half, applied again, in order.
  f.report(row(0, "USDT", 0, 0, 514));
  // Times 515 to 1026 are newer than the report at 514, which makes 512 records. Each takes 1 off
  // the reported 0, so free ends at -512.
  ASSERT_EQ(t.pending.size(), 512u);
  EXPECT_EQ(t.pending[0].stamp_ns, 515);
  EXPECT_EQ(t.pending[511].stamp_ns, 1026);
  EXPECT_EQ(f.at(0, "USDT").free, -512);
}

// BTCUSDT and ETHUSDT spot and a BTCUSDT perpetual on venue 0 (its margin entry is there).
Fixture venue_with_margin_entry() {
  Fixture f;
  f.add(make(0, 0, AssetClass::Spot, "BTC", "USDT"));
  f.add(make(1, 0, AssetClass::Spot, "ETH", "USDT"));
  f.add(make(2, 0, AssetClass::Perpetual, "BTC", "USDT"));
  f.build();
  return f;
}

TEST(BalanceSnapshot, AssetsTheSnapshotDoesNotListAreEmptied) {
  Fixture f = venue_with_margin_entry();
  AssetTable& t = *f.table;
  // The flag makes this row set the extra amount to 7. An asset that has had no such row keeps -1,
  // so the two outcomes at the end can be told apart.
  BalanceReportEvent eth = row(0, "ETH", 3 * kOne, 0, 50, kBalanceRowExtra);
  eth.extra = 7;
  f.report(eth);
  f.report(row(0, "USDT", 100 * kOne, 0, 50));
  // Written straight into the entry without a report, so the entry still counts as unknown; a
  // snapshot has no word on the venue's margin account and must not wipe it.
  f.margin_entry(0).free = 123;  // never reported: the snapshot leaves it alone
  EXPECT_EQ(t.venues[0].generation, 0u);

  // This one row both opens and closes the snapshot. ETH and USDT were reported at 50 but are not
  // in it, so they are set to 0 and take the snapshot's time of 200.
  EXPECT_EQ(f.report(row(0, "BTC", kOne, 0, 200, kBalanceRowSnapshot | kBalanceRowLast)),
            f.idx(0, "BTC"));
  EXPECT_EQ(t.venues[0].generation, 1u);
  EXPECT_EQ(t.venues[0].snapshot_open, 0);
  EXPECT_EQ(f.at(0, "BTC").free, kOne);
  for (const char* name : {"ETH", "USDT"}) {
    SCOPED_TRACE(name);
    const AssetEntry& e = f.at(0, name);
    EXPECT_EQ(e.free, 0);
    EXPECT_EQ(e.total, 0);
    EXPECT_EQ(e.equity, 0);
    EXPECT_EQ(e.balance_known, 1);
    EXPECT_EQ(e.report_ns, 200);
    EXPECT_EQ(e.generation, 1u);
  }
  EXPECT_EQ(f.at(0, "ETH").reported_extra, 0) << "a reported extra amount goes to 0";
  EXPECT_EQ(f.at(0, "USDT").reported_extra, -1) << "-1 stays";
  EXPECT_EQ(f.margin_entry(0).free, 123);
  EXPECT_EQ(f.margin_entry(0).balance_known, 0);
}

TEST(BalanceSnapshot, ASnapshotOverSeveralRowsOpensOnceAndClosesAtItsLastRow) {
  Fixture f = venue_with_margin_entry();
  AssetTable& t = *f.table;
  f.report(row(0, "ETH", 3 * kOne, 0, 50));
  // The first row marked as part of a snapshot opens it and raises the venue's generation; later
  // rows join the open one. Emptying waits for the last row, since ETH could still be listed until
  // then.
  f.report(row(0, "BTC", kOne, 0, 300, kBalanceRowSnapshot));
  EXPECT_EQ(t.venues[0].snapshot_open, 1);
  EXPECT_EQ(t.venues[0].generation, 1u);
  f.report(row(0, "USDT", 9 * kOne, 0, 300, kBalanceRowSnapshot));
  EXPECT_EQ(t.venues[0].generation, 1u) << "one snapshot, one generation";
  EXPECT_EQ(f.at(0, "ETH").free, 3 * kOne) << "nothing is emptied before the last row";
  // The last row names an asset this venue does not hold: its marks still act.
  EXPECT_EQ(f.report(row(0, "SOL", kOne, 0, 300, kBalanceRowSnapshot | kBalanceRowLast)),
            kNoAsset);
  EXPECT_EQ(t.venues[0].snapshot_open, 0);
  EXPECT_EQ(f.at(0, "ETH").free, 0);
  EXPECT_EQ(f.at(0, "BTC").free, kOne);
  EXPECT_EQ(f.at(0, "USDT").free, 9 * kOne);
}

TEST(BalanceSnapshot, AnEmptyRoundEmptiesEveryReportedAsset) {
  Fixture f = venue_with_margin_entry();
  AssetTable& t = *f.table;
  f.report(row(0, "BTC", kOne, 0, 10));
  f.report(row(0, "USDT", 100 * kOne, 5, 10));
  BalanceReportEvent account = row(0, "UNIFIED", 40 * kOne, 0, 10, kBalanceRowAccount);
  f.report(account);
  // A row without a name that opens and closes a snapshot says that the venue holds nothing.
  EXPECT_EQ(f.report(row(0, "", 0, 0, 20, kBalanceRowSnapshot | kBalanceRowLast)), kNoAsset);
  // ETH had no row at all, yet it too becomes known, at 0 and with time 20. The margin entry is
  // emptied as well, because the account row at 10 had made it known; an unreported one would be
  // left alone.
  for (const AssetEntry& e : t.assets) {
    SCOPED_TRACE(std::string(e.name, e.length));
    EXPECT_EQ(e.free, 0);
    EXPECT_EQ(e.locked, 0);
    EXPECT_EQ(e.balance_known, 1);
    EXPECT_EQ(e.report_ns, 20);
  }
  EXPECT_EQ(t.venues[0].generation, 1u);
}

TEST(BalanceReport, NamesMatchIgnoringCaseAndTheEntryKeepsItsOwn) {
  Fixture f = spot();
  BalanceReportEvent e = row(0, "usdt", 42 * kOne, 3 * kOne, 77);
  e.maintenance = 11;
  // Set apart from the total of 42 + 3 = 45, so the check shows that equity is read from its own
  // field and not worked out from the others.
  e.equity = 44 * kOne;
  EXPECT_EQ(f.report(e), f.idx(0, "USDT"));
  const AssetEntry& usdt = f.at(0, "USDT");
  EXPECT_EQ(std::string(usdt.name, usdt.length), "USDT");
  EXPECT_EQ(usdt.free, 42 * kOne);
  EXPECT_EQ(usdt.locked, 3 * kOne);
  EXPECT_EQ(usdt.total, 45 * kOne);
  EXPECT_EQ(usdt.equity, 44 * kOne);
  EXPECT_EQ(usdt.maintenance, 11);
  EXPECT_EQ(usdt.report_ns, 77);
  EXPECT_EQ(usdt.balance_known, 1);
  EXPECT_EQ(usdt.reported_extra, -1);
  // Other venues' rows do not reach it; the extra amount moves only when present.
  EXPECT_EQ(f.report(row(1, "USDT", 1, 0, 78)), kNoAsset);
  BalanceReportEvent extra = row(0, "USDT", 5, 0, 79, kBalanceRowExtra);
  extra.extra = 900;
  f.report(extra);
  EXPECT_EQ(f.at(0, "USDT").reported_extra, 900);
  // This row lacks the extra flag, so its 0 is ignored and 900 stays, while free is still
  // replaced.
  f.report(row(0, "USDT", 6, 0, 80));
  EXPECT_EQ(f.at(0, "USDT").reported_extra, 900);
  EXPECT_EQ(f.at(0, "USDT").free, 6);
}

TEST(BalanceReport, TheFirstAccountRowBecomesTheMarginAssetOfTheVenuesDerivatives) {
  Fixture f;
  f.pools.primary[2] = 0;
  f.pools.any = true;
  f.add(make(0, 0, AssetClass::Perpetual, "BTC", "USDT"));
  f.add(make(1, 0, AssetClass::Spot, "BTC", "USDT"));
  f.add(make(2, 1, AssetClass::Perpetual, "ETH", "USDT"));
  f.build();
  AssetTable& t = *f.table;
  // Until the venue names its account, a derivative's margin sits on its settlement asset. These
  // indexes are saved now to tell the margin entries of venues 0 and 2 from that asset after the
  // switch.
  const uint16_t settle = t.accounts[0].settle_asset;
  const uint16_t entry0 = static_cast<uint16_t>(t.venues[0].margin_account);
  const uint16_t entry2 = static_cast<uint16_t>(t.venues[2].margin_account);
  ASSERT_EQ(t.accounts[0].margin_asset, settle);
  ASSERT_EQ(t.accounts[0].leg_count, 1);
  // A reference and not a copy, so the checks after later reports see the leg's current margin
  // asset.
  const InstrumentAccount& leg = t.legs[t.accounts[0].first_leg];
  const uint16_t leg_settle = leg.settle_asset;

  EXPECT_EQ(f.report(row(0, "UNIFIED", 40 * kOne, 0, 10, kBalanceRowAccount)), entry0);
  EXPECT_EQ(t.accounts[0].margin_asset, entry0);
  EXPECT_EQ(t.accounts[1].margin_asset, kNoAsset) << "spot accounts keep none";
  EXPECT_EQ(t.accounts[2].margin_asset, t.accounts[2].settle_asset) << "another venue";
  EXPECT_EQ(leg.margin_asset, leg_settle) << "the member venue has not reported yet";
  const AssetEntry& e0 = t.assets[entry0];
  EXPECT_EQ(std::string(e0.name, e0.length), "UNIFIED");
  EXPECT_EQ(e0.free, 40 * kOne);
  EXPECT_EQ(t.venues[0].account_named, 1);

  // Later rows rename and update but switch nothing again.
  t.accounts[0].margin_asset = settle;
  // The margin asset was just set back by hand, so if this second account row switched it again,
  // the next check would find entry0 instead of the settlement asset.
  f.report(row(0, "MARGIN", 41 * kOne, 0, 20, kBalanceRowAccount));
  EXPECT_EQ(t.accounts[0].margin_asset, settle);
  EXPECT_EQ(std::string(e0.name, e0.length), "MARGIN");
  EXPECT_EQ(e0.free, 41 * kOne);
  EXPECT_EQ(f.idx(0, "USDT"), settle) << "the named asset is not touched";

  f.report(row(2, "CROSS", kOne, 0, 30, kBalanceRowAccount));
  EXPECT_EQ(leg.margin_asset, entry2) << "the member's leg follows its own venue";
}

TEST(BalanceReport, AnAccountRowWithoutAMarginEntryChangesNoEntryButItsMarksAct) {
  Fixture f = spot();
  AssetTable& t = *f.table;
  f.report(row(0, "BTC", kOne, 0, 10));
  // The row is marked last without a snapshot being open, so it opens and closes one by itself. It
  // lists no asset, which is why the BTC reported at 10 is emptied.
  EXPECT_EQ(f.report(row(0, "ACCT", 5, 0, 20, kBalanceRowAccount | kBalanceRowLast)), kNoAsset);
  EXPECT_EQ(t.venues[0].generation, 1u);
  EXPECT_EQ(f.at(0, "BTC").free, 0) << "the snapshot it closed listed nothing";
  EXPECT_EQ(f.at(0, "USDT").balance_known, 1);
}

TEST(Reservations, AReportHoldsTheUnacknowledgedOrdersAgain) {
  Fixture f;
  f.add(make(0, 0, AssetClass::Spot, "BTC", "USDT"));
  f.add(make(1, 0, AssetClass::Perpetual, "ETH", "USDT"));
  f.build();
  AssetTable& t = *f.table;
  f.report(row(0, "USDT", 1000 * kOne, 0, 10));
  // Spot: an unacknowledged buy of 100 USDT and an acknowledged one of 40.
  t.apply_working(0, 0, 0, 100 * kOne, 0, true, kNoVenue);
  t.apply_working(0, 0, 0, 40 * kOne, 0, false, kNoVenue);
  // Derivative: unacknowledged buy margin 100 and acknowledged sell margin 80 hold max = 100,
  // of which the venue's reports hold 80.
  t.apply_working(1, 0, 0, 100, 0, true, kNoVenue);
  t.apply_working(1, 1, 0, 80, 0, false, kNoVenue);
  EXPECT_EQ(t.accounts[1].working_margin_buy, 100);
  EXPECT_EQ(t.accounts[1].working_margin_sell, 80);
  // Spot amounts add up to 100 + 40 = 140 USDT, but the two sides of a derivative share one hold
  // of max(100, 80) = 100 units.
  EXPECT_EQ(f.at(0, "USDT").free, 1000 * kOne - 140 * kOne - 100);

  f.report(row(0, "USDT", 500 * kOne, 60 * kOne, 20));
  // The reported 500 already leaves out the acknowledged 40 USDT and the 80 units of margin. Only
  // the unacknowledged 100 USDT and the missing 100 - 80 = 20 units come off again.
  EXPECT_EQ(f.at(0, "USDT").free, 500 * kOne - 100 * kOne - 20);
  EXPECT_EQ(f.at(0, "USDT").locked, 60 * kOne + 100 * kOne + 20);
}

struct AckCase {
  const char* name;
  // Compared with the balance report at 100; a 0 means that the acknowledgement carried no venue
  // time.
  int64_t ack_ns;
  int64_t free_after_ack;
  std::size_t pending;
};

TEST(Reservations, AnAcknowledgedOrderIsReleasedWhenTheReportHoldsIt) {
  const int64_t amount = 100 * kOne;
  const int64_t f0 = 1000 * kOne;
  const AckCase cases[] = {
      {"the last report is after the ack", 90, f0, 0},
      {"the last report is at the ack", 100, f0, 0},
      {"the ack is newer: still ours, logged", 150, f0 - amount, 1},
      {"an ack without venue time moves nothing", 0, f0 - amount, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f = spot();
    AssetTable& t = *f.table;
    f.report(row(0, "USDT", f0, 0, 100));
    // The sender's reservation of a new buy of 1 at 100.
    OrderSlot s = order(0, 0, 0, 100 * kOne, kOne, OrderState::PendingNew, false);
    // A buy of 1 at 100 without fees reserves 100 USDT. It starts as reserved, meaning that the
    // venue's reports do not contain it yet.
    Held r{reservation_amount(t.accounts[0], f.ins(0), 0, 0, s.price, s.qty, false), true};
    ASSERT_EQ(r.amount, amount);
    t.apply_working(0, 0, 0, r.amount, 0, true, s.venue);
    EXPECT_EQ(f.at(0, "USDT").free, f0 - amount);

    // An update that is not an ack keeps it unacknowledged.
    r = update(t, f.ins(0), s, false, 95, r);
    EXPECT_TRUE(r.reserved);
    EXPECT_EQ(t.accounts[0].open_amount_buy, amount);

    s.state = static_cast<uint8_t>(OrderState::Live);
    std::memcpy(s.venue_order_id, "V", 1);
    s.venue_order_id_len = 1;
    // With an ack at 90 or 100 the report at 100 already has the order in it, so our hold ends and
    // free goes from 900 back to 1,000. With an ack at 150 the hold stays and is logged at that
    // time. Without a time it stays too, but there is nothing to compare a later report with, so
    // no record is made.
    r = update(t, f.ins(0), s, false, c.ack_ns, r);
    EXPECT_EQ(r.amount, amount);
    EXPECT_FALSE(r.reserved);
    EXPECT_EQ(t.accounts[0].open_amount_buy, 0);
    EXPECT_EQ(f.at(0, "USDT").free, c.free_after_ack);
    EXPECT_EQ(f.at(0, "USDT").free + f.at(0, "USDT").locked, f0);
    ASSERT_EQ(t.pending.size(), c.pending);
    if (c.pending == 1) {
      EXPECT_EQ(t.pending[0].stamp_ns, c.ack_ns);
      EXPECT_EQ(t.pending[0].free_delta, -amount);
      EXPECT_EQ(t.pending[0].locked_delta, amount);
      EXPECT_EQ(t.pending[0].total_delta, 0);
      // A report older than the ack does not hold the order: the record holds it again.
      f.report(row(0, "USDT", f0, 0, 120));
      // The report at 120 says 1,000 free, and the record of 150 takes the 100 off again. The
      // report at 160 is newer than the record, so the record goes and the reported 900 is used as
      // it is.
      EXPECT_EQ(f.at(0, "USDT").free, f0 - amount);
      f.report(row(0, "USDT", f0 - amount, amount, 160));
      EXPECT_EQ(f.at(0, "USDT").free, f0 - amount);
      EXPECT_TRUE(t.pending.empty());
    }
  }
}

TEST(Reservations, ClosingAnOrderGivesItsReservationBack) {
  struct Case {
    const char* name;
    OrderState state;
    bool venue_id;
    int64_t close_ns;
  } cases[] = {
      {"rejected before the ack", OrderState::Rejected, false, 0},
      {"cancelled after the ack", OrderState::Canceled, true, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f = spot();
    AssetTable& t = *f.table;
    f.report(row(0, "BTC", 5 * kOne, 0, 10));
    OrderSlot s = order(0, 0, 1, 100 * kOne, 2 * kOne, OrderState::PendingNew, false);
    // A sell reserves the quantity in the base asset, here 2 BTC out of the reported 5, which
    // leaves 3.
    Held r{2 * kOne, true};
    t.apply_working(0, 1, 0, r.amount, 0, true, s.venue);
    EXPECT_EQ(f.at(0, "BTC").free, 3 * kOne);
    s.state = static_cast<uint8_t>(c.state);
    if (c.venue_id) s.venue_order_id_len = 2;
    // Either way the order goes from unacknowledged to closed in a single update, with no separate
    // ack before it. The whole hold has to come back, whether or not the venue ever named the
    // order.
    r = update(t, f.ins(0), s, true, c.close_ns, r);
    EXPECT_EQ(r.amount, 0);
    EXPECT_FALSE(r.reserved);
    EXPECT_EQ(t.accounts[0].open_amount_sell, 0);
    EXPECT_EQ(f.at(0, "BTC").free, 5 * kOne);
    EXPECT_EQ(f.at(0, "BTC").locked, 0);
  }
}

TEST(Reservations, ADerivativeOrdersMarginIsCountedOnceOverItsLife) {
  Fixture f;
  f.add(make(0, 0, AssetClass::Perpetual, "BTC", "USDT"));
  f.margins->initial_margin[0] = 10'000'000;
  f.build();
  AssetTable& t = *f.table;
  const int64_t f0 = 10'000 * kOne;
  const int64_t margin = 500'000'000'000;  // 0.1 of 50,000
  f.report(row(0, "USDT", f0, 0, 100));
  const InstrumentAccount& a = t.accounts[0];

  // The second round starts from the state the first one left, so margin that was not given back,
  // or was given back twice, would make its first check fail.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Shifts all times of the second round by 1000, which keeps them newer than the first round's
    // last report at 500.
    const int64_t base = 1000 * round;
    OrderSlot s = order(0, 0, 0, 50'000 * kOne, kOne, OrderState::PendingNew, false);
    Held r{reservation_amount(a, f.ins(0), 0, 0, s.price, s.qty, false), true};
    ASSERT_EQ(r.amount, margin);
    t.apply_working(0, 0, 0, r.amount, 0, true, s.venue);
    EXPECT_EQ(f.at(0, "USDT").free, f0 - margin) << "every new order reserves its margin";

    // Acknowledged at a venue time newer than the report: logged to hold it again.
    s.state = static_cast<uint8_t>(OrderState::Live);
    s.venue_order_id_len = 2;
    r = update(t, f.ins(0), s, false, base + 150, r);
    // Two counters are kept: the open amount covers unacknowledged orders only and falls to 0 with
    // the ack, while the working margin covers the order until it closes.
    EXPECT_EQ(a.open_amount_buy, 0);
    EXPECT_EQ(a.working_margin_buy, margin) << "still working";
    EXPECT_EQ(f.at(0, "USDT").free, f0 - margin);
    ASSERT_EQ(t.pending.size(), 1u);

    // The venue reports the order's margin held.
    f.report(row(0, "USDT", f0 - margin, margin, base + 200));
    EXPECT_EQ(f.at(0, "USDT").free, f0 - margin);
    EXPECT_TRUE(t.pending.empty());

    // Filled: the order's margin becomes the position's, then the position closes.
    s.filled = kOne;
    // The fill comes first and takes 5,000 USDT of margin for the position; the closing update
    // then gives back the order's 5,000. After both steps free is where it was, at 10,000 - 5,000.
    t.apply_fill(0, f.ins(0), 0, 50'000 * kOne, kOne, 0, 0, 0, kOne, base + 300, s.venue);
    r = update(t, f.ins(0), s, true, base + 300, r);
    EXPECT_EQ(r.amount, 0);
    EXPECT_EQ(a.working_margin_buy, 0);
    EXPECT_EQ(f.at(0, "USDT").free, f0 - margin) << "the position holds the margin now";
    EXPECT_EQ(f.at(0, "USDT").locked, margin);
    // Closing the position from 1 to 0 frees its margin. The report that follows is newer,
    // confirms the full 10,000 and leaves the account ready for the next round.
    t.apply_fill(0, f.ins(0), 1, 50'000 * kOne, kOne, 0, 0, kOne, 0, base + 400, s.venue);
    f.report(row(0, "USDT", f0, 0, base + 500));
    EXPECT_EQ(f.at(0, "USDT").free, f0);
  }
}

TEST(Reservations, AcknowledgingOneOfTwoUnacknowledgedSidesMovesWhatTheReportNowHolds) {
  Fixture f;
  f.add(make(0, 0, AssetClass::Perpetual, "BTC", "USDT"));
  f.margins->initial_margin[0] = kOne;  // the whole notional, to keep the numbers small
  f.build();
  AssetTable& t = *f.table;
  f.report(row(0, "USDT", 1000, 0, 100));
  OrderSlot buy = order(0, 0, 0, kOne, 100, OrderState::PendingNew, false);
  Held rb{100, true};
  // The buy asks for 100 and the sell for 80, but they share one hold of max(100, 80) = 100, so
  // 900 of the reported 1,000 stays free.
  t.apply_working(0, 0, 0, 100, 0, true, 0);
  t.apply_working(0, 1, 0, 80, 0, true, 0);
  EXPECT_EQ(t.assets[t.accounts[0].margin_asset].free, 900) << "the larger side only";
  buy.state = static_cast<uint8_t>(OrderState::Live);
  buy.venue_order_id_len = 2;
  // The ack at 90 is older than the report at 100, so that report contains the buy's 100. What is
  // left for us is max(100, 80) - 100 = 0, as the sell's 80 fits inside the margin the venue
  // already holds.
  rb = update(t, f.ins(0), buy, false, 90, rb);
  EXPECT_FALSE(rb.reserved);
  EXPECT_EQ(t.assets[t.accounts[0].margin_asset].free, 1000)
      << "the report at 100 holds the whole buy margin";
  EXPECT_EQ(rb.amount, 100) << "its reservation stays while it works";
}

TEST(Reservations, AmountsByKindOfAccount) {
  Fixture f;
  f.add(make(0, 0, AssetClass::Spot, "BTC", "USDT"));
  f.add(make(1, 0, AssetClass::Perpetual, "BTC", "USDT"));
  f.add(make(2, 0, AssetClass::Spot, "BTC", "USD", kInstrumentInverse, 100 * kOne));
  // For the first case the notional is 3 × 1,000,001 = 3,000,003 and the fee 45.000045, which
  // rounds up to 46. In the inverse case 100 / 50 = 2 base units, and the fee on 200,000,000 is
  // exactly 3,000.
  f.fees->default_pair = FeePair{0, 15};  // 0.15 bps
  // 5 percent, for instrument 1 only. It gives 3,000,003 × 0.05 = 150,000.15, rounded up to
  // 150,001, so a reservation is not short by a fraction.
  f.margins->initial_margin[1] = 5'000'000;
  f.build();
  const AssetTable& t = *f.table;
  struct Case {
    const char* name;
    uint32_t id;
    uint8_t side;
    int64_t price;
    int64_t remaining;
    bool reduce_only;
    int64_t want;
  } cases[] = {
      {"spot buy: notional and the taker fee rounded up", 0, 0, 3 * kOne, 1'000'001, false,
       3'000'003 + 46},
      {"spot sell: the quantity", 0, 1, 3 * kOne, 1'000'001, false, 1'000'001},
      {"spot buy at price 0", 0, 0, 0, kOne, false, 0},
      {"nothing remaining", 0, 1, 3 * kOne, 0, false, 0},
      {"derivative: initial margin rounded up", 1, 0, 3 * kOne, 1'000'001, false, 150'001},
      {"derivative reduce-only", 1, 1, 3 * kOne, kOne, true, 0},
      {"derivative of no notional", 1, 0, 0, kOne, false, 0},
      {"inverse spot buy", 2, 0, 50 * kOne, kOne, false, 2 * kOne + 3'000},
      {"inverse spot buy at price 0", 2, 0, 0, kOne, false, 0},
      {"instrument above 255", 300, 1, kOne, kOne, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Id 300 has no account or instrument here, so entry 0 is borrowed to keep the lookup in
    // range. The id itself is still passed as 300, and that alone must make the result 0.
    const InstrumentAccount& a = t.accounts[c.id < 256 ? c.id : 0];
    EXPECT_EQ(reservation_amount(a, f.ins(c.id < 256 ? c.id : 0), c.id, c.side, c.price,
                                 c.remaining, c.reduce_only),
              c.want);
  }
  // Without initial margin a derivative reserves nothing.
  InstrumentAccount none = t.accounts[1];
  // A copy of the account, so the table stays as it was built.
  none.initial_margin = 0;
  EXPECT_EQ(reservation_amount(none, f.ins(1), 1, 0, 3 * kOne, kOne, false), 0);
}

TEST(Reservations, AMarketOrderIsReservedAtAUsableMidOnly) {
  struct Case {
    const char* name;
    uint8_t valid;
    int64_t bid;  // 0 = empty side
    int64_t ask;
    int64_t mid;
  } cases[] = {
      {"valid and uncrossed", 1, 99 * kOne, 101 * kOne, 100 * kOne},
      {"crossed", 1, 101 * kOne, 99 * kOne, 0},
      {"locked", 1, 100 * kOne, 100 * kOne, 0},
      {"one-sided", 1, 99 * kOne, 0, 0},
      {"not valid", 0, 99 * kOne, 101 * kOne, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto book = std::make_unique<L2Book>();
    // Zeroing the book sets both level counts to 0, so a side whose price is 0 in the case stays
    // empty.
    std::memset(book.get(), 0, sizeof(L2Book));
    book->valid = c.valid;
    if (c.bid != 0) book->bids.levels[book->bids.count++] = BookLevel{c.bid, kOne};
    if (c.ask != 0) book->asks.levels[book->asks.count++] = BookLevel{c.ask, kOne};
    // The mid is (99 + 101) / 2 = 100 only for a valid book with both sides and the bid below the
    // ask. Otherwise it is 0, which means that there is no usable price.
    const int64_t mid = reservation_mid(*book);
    EXPECT_EQ(mid, c.mid);

    Fixture f = spot();
    f.table->start_tracking();
    // The order's own price of 5 must not count, as it is a market order: 1 unit at the mid of 100
    // reserves 100. With a mid of 0 the amount is 0, yet the order is still marked as reserved.
    const Held r = reserve(
        *f.table, f.ins(0),
        order(0, 0, 0, 5 * kOne, kOne, OrderState::PendingNew, false, OrderType::Market), mid);
    EXPECT_EQ(r.amount, c.mid);
    EXPECT_TRUE(r.reserved);
    EXPECT_EQ(f.at(0, "USDT").free, -c.mid);
    EXPECT_EQ(f.table->accounts[0].open_amount_buy, c.mid);
  }
}

TEST(Reservations, APendingCancelWithoutAVenueIdIsStillUnacknowledged) {
  // The second argument is the length of the venue order id. It matters for a pending cancel,
  // which may have been sent before the venue answered; a new order stays unacknowledged even with
  // an id, and a live one or a pending replace counts as acknowledged without one.
  EXPECT_FALSE(order_acknowledged(static_cast<uint8_t>(OrderState::PendingNew), 5));
  EXPECT_FALSE(order_acknowledged(static_cast<uint8_t>(OrderState::PendingCancel), 0));
  EXPECT_TRUE(order_acknowledged(static_cast<uint8_t>(OrderState::PendingCancel), 3));
  EXPECT_TRUE(order_acknowledged(static_cast<uint8_t>(OrderState::Live), 0));
  EXPECT_TRUE(order_acknowledged(static_cast<uint8_t>(OrderState::PendingReplace), 0));
}

TEST(EstimateCorrection, TheQuoteAssetTakesThePriceDifference) {
  struct Case {
    const char* name;
    uint8_t side;
    int64_t price;
    int64_t usdt;
  } cases[] = {
      {"buy cheaper than estimated", 0, 29'900 * kOne, 100 * kOne},
      {"sell dearer than estimated", 1, 30'100 * kOne, 100 * kOne},
      {"sell cheaper than estimated", 1, 29'900 * kOne, -100 * kOne},
      {"same price", 0, 30'000 * kOne, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f = spot();
    f.table->start_tracking();
    // No fill is booked first, so the balances show the correction alone. A buy at 29,900 that was
    // estimated at 30,000 gives back (30,000 - 29,900) × 1 = 100 USDT, and for a sell the sign
    // turns round. The base stays at 0 because only the price was estimated, not the quantity.
    apply_estimate_correction(*f.table, f.ins(0), 0, c.side, c.price, 30'000 * kOne, kOne, 0,
                              kNoVenue);
    EXPECT_EQ(f.at(0, "USDT").free, c.usdt);
    EXPECT_EQ(f.at(0, "USDT").total, c.usdt);
    EXPECT_EQ(f.at(0, "BTC").free, 0);
  }
}

}  // namespace
}  // namespace quovix
