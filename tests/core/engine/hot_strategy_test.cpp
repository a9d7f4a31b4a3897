/*
 * Drives HotStrategy without an engine: the tests load a HotSpec against a small instrument table,
 * write quotes into the context the way native strategy code would, and read back the converted
 * result. A successful load has to come first, since it fills the state records, parameter blocks
 * and per-instrument constants that the other calls work on. The strategy object owns one context
 * and one book view and reuses them from call to call, so stale contents are part of what is
 * checked. Prices and quantities appear both as doubles and as integers in units of 1e-8. The
 * ladder shift that keeps quotes behind the book is tested on WantedQuotes alone.
 */
#include "quovix/core/hot_strategy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/core/l2_book.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using ::quovix::test::kE8;

// Offsets as the strategy's native code sees them.
TEST(HotContextLayout, OffsetsMatchTheBinaryInterface) {
  // Native code reaches these fields by fixed offset, so a moved field would be misread without
  // any compile error. The array sizes follow from the gaps: slots run from 136 to 648, which is
  // 64 words of 8 bytes, and each depth array of the view spans 80 bytes, ten levels.
  struct Case { size_t got; size_t want; const char* name; };
  const Case cases[] = {
      {offsetof(HotContext, now), 0, "now"},
      {offsetof(HotContext, instrument), 8, "instrument"},
      {offsetof(HotContext, quoting_allowed), 12, "quoting"},
      {offsetof(HotContext, link_live), 13, "link"},
      {offsetof(HotContext, fill_side), 14, "fill side"},
      {offsetof(HotContext, fill_maker), 15, "maker"},
      {offsetof(HotContext, tick), 16, "tick"},
      {offsetof(HotContext, lot), 24, "lot"},
      {offsetof(HotContext, min_qty), 32, "min qty"},
      {offsetof(HotContext, position), 40, "position"},
      {offsetof(HotContext, tick_fixed), 48, "tick fixed"},
      {offsetof(HotContext, lot_fixed), 56, "lot fixed"},
      {offsetof(HotContext, min_qty_fixed), 64, "min qty fixed"},
      {offsetof(HotContext, position_fixed), 72, "position fixed"},
      {offsetof(HotContext, fill_price), 80, "fill px"},
      {offsetof(HotContext, fill_qty), 88, "fill qty"},
      {offsetof(HotContext, fill_price_fixed), 96, "fill px fixed"},
      {offsetof(HotContext, fill_qty_fixed), 104, "fill qty fixed"},
      {offsetof(HotContext, quote_action), 112, "action"},
      {offsetof(HotContext, quote_flags), 116, "flags"},
      {offsetof(HotContext, bid_levels), 120, "bid levels"},
      {offsetof(HotContext, ask_levels), 124, "ask levels"},
      {offsetof(HotContext, fail_code), 132, "fail code"},
      {offsetof(HotContext, slots), 136, "slots"},
      {offsetof(HotContext, selector), 648, "selector"},
      {sizeof(HotContext), 664, "size"},
      {offsetof(BookView, book_time), 0, "book time"},
      {offsetof(BookView, valid), 8, "valid"},
      {offsetof(BookView, bid_count), 12, "bid count"},
      {offsetof(BookView, ask_count), 16, "ask count"},
      {offsetof(BookView, mid), 24, "mid"},
      {offsetof(BookView, best_bid), 32, "bb"},
      {offsetof(BookView, best_ask), 40, "ba"},
      {offsetof(BookView, best_bid_qty), 48, "bbq"},
      {offsetof(BookView, best_ask_qty), 56, "baq"},
      {offsetof(BookView, mid_fixed), 64, "mid fixed"},
      {offsetof(BookView, best_bid_fixed), 72, "bb fixed"},
      {offsetof(BookView, best_ask_fixed), 80, "ba fixed"},
      {offsetof(BookView, best_bid_qty_fixed), 88, "bbq fixed"},
      {offsetof(BookView, best_ask_qty_fixed), 96, "baq fixed"},
      {offsetof(BookView, bid_px), 104, "bid px"},
      {offsetof(BookView, bid_qty), 184, "bid qty"},
      {offsetof(BookView, ask_px), 264, "ask px"},
      {offsetof(BookView, ask_qty), 344, "ask qty"},
      {offsetof(BookView, bid_px_fixed), 424, "bid px fixed"},
      {offsetof(BookView, bid_qty_fixed), 504, "bid qty fixed"},
      {offsetof(BookView, ask_px_fixed), 584, "ask px fixed"},
      {offsetof(BookView, ask_qty_fixed), 664, "ask qty fixed"},
      {sizeof(BookView), 744, "view size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Each instrument gets its own tick, 0.01 for id 0, 0.02 for id 1 and so on, so a mix-up between
// instruments shows in the values.
std::unique_ptr<InstrumentTable> make_table(uint32_t n) {
  auto t = std::make_unique<InstrumentTable>();
  t->count = n;
  for (uint32_t i = 0; i < n; ++i) {
    t->instruments[i].id = i;
    t->instruments[i].tick = kE8 / 100 * (i + 1);
    t->instruments[i].lot = kE8 / 1000;
    t->instruments[i].min_qty = kE8 / 10;
  }
  return t;
}

// The record is the parameter area followed by 16 bytes of the strategy's own state. Byte i holds
// i + 1, so a copy that is shifted or was never made differs from the template.
HotSpec make_spec(uint64_t param_bytes) {
  HotSpec s;
  s.record.assign(param_bytes + 16, 0);
  for (size_t i = 0; i < s.record.size(); ++i) s.record[i] = static_cast<uint8_t>(i + 1);
  s.param_bytes = param_bytes;
  return s;
}

TEST(HotStrategyLoad, RefusesWhatDoesNotFitAndChangesNothing) {
  auto table = make_table(2);
  struct Case {
    const char* name;
    void (*edit)(HotSpec&);
    bool ok;
  };
  // With 64 parameter bytes, a double at 57 would cover 57 to 64 and run one byte over, while one
  // at 56 ends at 63 and fits. A bool needs a single byte, so 63 is still allowed. A mirror offset
  // obeys the same limit as the field itself, and -1 stands for no mirror.
  const Case cases[] = {
      {"template shorter than param_bytes", [](HotSpec& s) { s.record.resize(s.param_bytes - 1); }, false},
      {"17 timers", [](HotSpec& s) { s.timer_count = 17; }, false},
      {"16 timers", [](HotSpec& s) { s.timer_count = 16; }, true},
      {"129 fields", [](HotSpec& s) { s.fields.assign(129, ParamField{0, -1, 0}); }, false},
      {"128 fields", [](HotSpec& s) { s.fields.assign(128, ParamField{0, -1, 0}); }, true},
      {"double at param_bytes - 7",
       [](HotSpec& s) { s.fields = {ParamField{static_cast<uint32_t>(s.param_bytes - 7), -1, 1}}; },
       false},
      {"mirror at param_bytes - 7",
       [](HotSpec& s) { s.fields = {ParamField{0, static_cast<int32_t>(s.param_bytes - 7), 1}}; },
       false},
      {"bool at param_bytes - 1",
       [](HotSpec& s) { s.fields = {ParamField{static_cast<uint32_t>(s.param_bytes - 1), -1, 2}}; },
       true},
      {"mirror at param_bytes - 8",
       [](HotSpec& s) { s.fields = {ParamField{0, static_cast<int32_t>(s.param_bytes - 8), 1}}; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HotSpec spec = make_spec(64);
    c.edit(spec);
    // A new object for each case, so a refused load must leave the count and record size at zero,
    // not at figures from an earlier success.
    auto hs = std::make_unique<HotStrategy>();
    EXPECT_EQ(hs->load(spec, *table), c.ok);
    EXPECT_EQ(hs->instrument_count(), c.ok ? 2u : 0u);
    EXPECT_EQ(hs->record_size(), c.ok ? spec.record.size() : 0u);
  }
}

TEST(HotStrategyLoad, FillsRecordsBlocksAndConstants) {
  auto table = make_table(3);
  // Table order need not be index order.
  std::swap(table->instruments[0], table->instruments[2]);
  HotSpec spec = make_spec(24);
  // Only compared as a number; no test here calls the address.
  spec.hooks[0] = 0x1234;
  spec.book_depth = 0;
  HotStrategy hs;
  ASSERT_TRUE(hs.load(spec, *table));
  EXPECT_EQ(hs.active_hook(HotHook::on_book), 0x1234u);
  EXPECT_EQ(hs.book_depth(), 0);
  // Lookups go by instrument id, not by place in the table: after the swap id 2 sits first, yet
  // info(2) must still give its tick of 0.03.
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(hs.state_record(i), spec.record.data(), spec.record.size()), 0);
    EXPECT_EQ(std::memcmp(hs.param_block(i), spec.record.data(), 24), 0);
    EXPECT_DOUBLE_EQ(hs.info(i).tick, 0.01 * (i + 1));
    EXPECT_DOUBLE_EQ(hs.info(i).lot, 0.001);
    EXPECT_DOUBLE_EQ(hs.info(i).min_qty, 0.1);
    EXPECT_EQ(hs.param_time(i), 0);
  }
  EXPECT_EQ(hs.failure().hook, -1);
  EXPECT_EQ(hs.failure().timer, -1);
}

// The parameter block is the master copy. prepare_state() writes it over the first param_bytes of
// the record before a hook runs, so whatever a hook did to its parameters is undone, while the
// bytes behind them are left alone.
TEST(HotStrategyLoad, PrepareStateRestoresTheParameterHeadOnly) {
  auto table = make_table(1);
  HotSpec spec = make_spec(8);
  HotStrategy hs;
  ASSERT_TRUE(hs.load(spec, *table));
  uint8_t* st = hs.state_record(0);
  std::memset(st, 0xEE, hs.record_size());  // the hook scribbles over all of it
  // Changed in the block and not in the record, so finding it in st[0] below proves where the head
  // is copied from.
  hs.param_block(0)[0] = 0x42;
  uint8_t* got = hs.prepare_state(0);
  EXPECT_EQ(got, st);
  EXPECT_EQ(st[0], 0x42);
  EXPECT_EQ(st[7], spec.record[7]);
  EXPECT_EQ(st[8], 0xEE);  // the strategy's own state persists
}

// A failure names its source by hook index or by timer index, with -1 in the other. The first call
// returns true and is stored; the second returns false and changes nothing, so the original cause
// is kept. Hooks and timers are both off afterwards.
TEST(HotStrategyFailure, FirstFailureWinsAndEveryHookIsRemoved) {
  auto table = make_table(1);
  HotSpec spec = make_spec(8);
  for (uint64_t& h : spec.hooks) h = 0x1000;
  spec.timers[3] = {0x2000, 1'000'000};
  spec.timer_count = 4;
  HotStrategy hs;
  ASSERT_TRUE(hs.load(spec, *table));
  EXPECT_TRUE(hs.timer_enabled(3));
  EXPECT_TRUE(hs.record_failure(7, 42, 0, -1, 111));
  EXPECT_FALSE(hs.record_failure(9, 1, -1, 3, 222));
  EXPECT_EQ(hs.failure().status, 7u);
  EXPECT_EQ(hs.failure().fail_code, 42u);
  EXPECT_EQ(hs.failure().hook, 0);
  EXPECT_EQ(hs.failure().timer, -1);
  EXPECT_EQ(hs.failure().now_ns, 111);
  for (int32_t h = 0; h < 5; ++h) EXPECT_EQ(hs.active_hook(static_cast<HotHook>(h)), 0u);
  EXPECT_FALSE(hs.timer_enabled(3));
  EXPECT_EQ(hs.program().hooks[0], 0x1000u);  // the program copy keeps its hooks
}

// Slots are 64-bit integers, so a double goes in as its bit pattern; a plain assignment would
// convert the value instead.
void set_double(HotContext& c, uint32_t slot, double v) { std::memcpy(&c.slots[slot], &v, 8); }

// The context is zeroed after the load. That leaves each selector at 0, which makes conversion
// read the double slots; the fixed-point test sets them to 1.
class ConvertQuotes : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = make_table(1);
    table_->instruments[0].tick = kE8 / 100;  // 0.01
    table_->instruments[0].lot = kE8 / 100;   // 0.01
    HotSpec spec = make_spec(0);
    ASSERT_TRUE(hs_.load(spec, *table_));
    std::memset(&hs_.context(), 0, sizeof(HotContext));
  }
  const Instrument& ins() const { return table_->instruments[0]; }
  std::unique_ptr<InstrumentTable> table_;
  HotStrategy hs_;
};

TEST_F(ConvertQuotes, RoundsPricesPerSideAndQuantitiesToTheLot) {
  struct Case {
    const char* name;
    double bid_px, bid_qty, ask_px, ask_qty;
    uint32_t bids, asks;
    int64_t want_bid_px, want_bid_qty, want_ask_px, want_ask_qty;
  };
  const Case cases[] = {
      {"off grid", 100.004, 0.0149, 100.004, 0.02, 1, 1, 10'000'000'000, 1'000'000,
       10'001'000'000, 2'000'000},
      {"on grid stays", 100.01, 1.0, 100.01, 1.0, 1, 1, 10'001'000'000, kE8, 10'001'000'000, kE8},
      {"quantity below the lot is dropped", 100.0, 0.009, 100.0, 0.009, 0, 0, 0, 0, 0, 0},
      {"zero price is dropped", 0.0, 1.0, 0.001, 1.0, 0, 1, 0, 0, 1'000'000, kE8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HotContext& ctx = hs_.context();
    ctx.bid_levels = 1;
    ctx.ask_levels = 1;
    // The double slots are four groups of eight: bid prices from 0, bid quantities from 8, ask
    // prices from 16, ask quantities from 24.
    set_double(ctx, 0, c.bid_px);
    set_double(ctx, 8, c.bid_qty);
    set_double(ctx, 16, c.ask_px);
    set_double(ctx, 24, c.ask_qty);
    ASSERT_TRUE(hs_.convert_quotes(ins()));
    const WantedQuotes& w = hs_.wanted();
    ASSERT_EQ(w.bid_count, c.bids);
    ASSERT_EQ(w.ask_count, c.asks);
    if (c.bids) {
      EXPECT_EQ(w.bids[0].price, c.want_bid_px);
      EXPECT_EQ(w.bids[0].qty, c.want_bid_qty);
    }
    if (c.asks) {
      EXPECT_EQ(w.asks[0].price, c.want_ask_px);
      EXPECT_EQ(w.asks[0].qty, c.want_ask_qty);
    }
    EXPECT_EQ(w.trailer[0], ~0ull);
    EXPECT_EQ(w.trailer[1], ~0ull);
  }
}

// Unlike a zero, which just drops its level, these values make the whole conversion return false.
// NaN needs its own cases because it compares false with every bound, so a check of the form "too
// small or too large" would let it through.
TEST_F(ConvertQuotes, OutOfRangeDoublesFailTheSet) {
  struct Case { const char* name; double px, qty; };
  const Case cases[] = {
      {"negative quantity", 100.0, -1.0},
      {"price 1e11", 1e11, 1.0},
      {"price -1e11", -1e11, 1.0},
      {"quantity 1e11", 100.0, 1e11},
      {"NaN price", std::numeric_limits<double>::quiet_NaN(), 1.0},
      {"NaN quantity", 100.0, std::numeric_limits<double>::quiet_NaN()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HotContext& ctx = hs_.context();
    ctx.bid_levels = 1;
    ctx.ask_levels = 0;
    set_double(ctx, 0, c.px);
    set_double(ctx, 8, c.qty);
    EXPECT_FALSE(hs_.convert_quotes(ins()));
  }
}

// Selector 1 takes a level from the fixed-point slots, bid prices from 32 and quantities from 40,
// with no rounding: 100.00000123 keeps its last digits and a quantity of 7 passes although it is
// below the lot. A count of 12 is cut to 8 and -3 becomes 0. Slot 2 is zero and skipped, so seven
// bids remain, packed without a gap: bids[2] comes from slot 3.
TEST_F(ConvertQuotes, FixedPointLevelsAreTakenAsGivenAndCountsAreClamped) {
  HotContext& ctx = hs_.context();
  for (uint32_t i = 0; i < 8; ++i) {
    ctx.slots[32 + i] = static_cast<uint64_t>(10'000'000'123 - static_cast<int64_t>(i));
    ctx.slots[40 + i] = 7;
    ctx.selector[i] = 1;
  }
  ctx.slots[32 + 2] = 0;  // skipped, not a failure
  ctx.bid_levels = 12;
  ctx.ask_levels = -3;
  ASSERT_TRUE(hs_.convert_quotes(ins()));
  const WantedQuotes& w = hs_.wanted();
  ASSERT_EQ(w.bid_count, 7u);
  EXPECT_EQ(w.ask_count, 0u);
  EXPECT_EQ(w.bids[0].price, 10'000'000'123);  // no rounding to the tick
  EXPECT_EQ(w.bids[2].price, 10'000'000'120);
  EXPECT_EQ(w.bids[6].qty, 7);
}

TEST(WantedQuotesKeepPassive, MovesLaddersBehindTheBook) {
  WantedQuotes w;
  w.reset();
  const int64_t t = kE8 / 100;
  w.bid_count = 2;
  w.bids[0] = {10'005'000'000, 1};
  w.bids[1] = {10'003'000'000, 1};
  w.ask_count = 2;
  w.asks[0] = {9'998'000'000, 1};
  w.asks[1] = {10'000'000'000, 1};
  w.keep_passive(10'000'000'000, 10'002'000'000, t);
  EXPECT_EQ(w.bids[0].price, 10'001'000'000);
  EXPECT_EQ(w.bids[1].price, 9'999'000'000);
  EXPECT_EQ(w.asks[0].price, 10'001'000'000);
  EXPECT_EQ(w.asks[1].price, 10'003'000'000);
}

TEST(WantedQuotesKeepPassive, DropsBidsPushedBelowOneAndIgnoresEmptySides) {
  WantedQuotes w;
  w.reset();
  w.bid_count = 2;
  w.bids[0] = {5, 1};
  w.bids[1] = {2, 1};
  w.ask_count = 1;
  w.asks[0] = {1, 1};
  // The best bid may be at most 4 - 1 = 3, so 5 moves to 3 and 2 moves to 0, which is no longer a
  // price and is dropped.
  w.keep_passive(0, 4, 1);  // bids shift down by 2; empty bid side leaves asks alone
  ASSERT_EQ(w.bid_count, 1u);
  EXPECT_EQ(w.bids[0].price, 3);
  EXPECT_EQ(w.asks[0].price, 1);
}

// The book keeps its best level last and the view puts it first, so the view is filled backwards
// from the end of the book's array. Of twelve bids from 100 to 111, the view takes the ten best,
// 111 down to 102.
TEST(HotStrategyView, FillsBestFirstAndZeroesWhatTheBookLost) {
  auto table = make_table(1);
  HotSpec spec = make_spec(0);
  auto hs = std::make_unique<HotStrategy>();
  ASSERT_TRUE(hs->load(spec, *table));
  auto book = std::make_unique<L2Book>();
  std::memset(book.get(), 0, sizeof(L2Book));
  book->bids.count = 12;
  for (uint32_t i = 0; i < 12; ++i) book->bids.levels[i] = {static_cast<int64_t>(100 + i) * kE8, kE8};
  book->asks.count = 1;
  // The odd unit makes the sum of the bests uneven, so the integer mid drops the half:
  // 22,400,000,001 / 2 gives 11,200,000,000.
  book->asks.levels[0] = {113 * kE8 + 1, 2 * kE8};
  book->valid = 1;
  book->book_time = 55;
  hs->fill_book_view(*book);
  // A reference to the strategy's own view, so the checks after the second fill see the new
  // contents through the same name.
  const BookView& v = hs->view();
  EXPECT_EQ(v.book_time, 55);
  EXPECT_EQ(v.valid, 1);
  EXPECT_EQ(v.bid_count, 10);
  EXPECT_EQ(v.ask_count, 1);
  EXPECT_EQ(v.best_bid_fixed, 111 * kE8);
  EXPECT_EQ(v.bid_px_fixed[0], 111 * kE8);
  EXPECT_EQ(v.bid_px_fixed[9], 102 * kE8);
  EXPECT_DOUBLE_EQ(v.bid_px[9], 102.0);
  EXPECT_EQ(v.mid_fixed, (111 * kE8 + 113 * kE8 + 1) / 2);
  EXPECT_EQ(v.ask_qty_fixed[0], 2 * kE8);
  // Entry 0 of each side is the best level, in both units.
  EXPECT_EQ(v.bid_qty_fixed[0], kE8);
  EXPECT_EQ(v.bid_px[0], 111.0);
  EXPECT_EQ(v.bid_qty[0], 1.0);
  EXPECT_EQ(v.bid_px_fixed[1], 110 * kE8);
  EXPECT_EQ(v.bid_px[1], 110.0);
  EXPECT_EQ(v.ask_px_fixed[0], 113 * kE8 + 1);
  EXPECT_EQ(v.ask_px[0], static_cast<double>(113 * kE8 + 1) / 1e8);
  EXPECT_EQ(v.ask_qty[0], 2.0);
  EXPECT_EQ(v.ask_px[0], v.best_ask);

  // Fewer levels, then an empty ask side: stale depth is cleared and the view invalid.
  book->bids.count = 3;
  // Only the counts change: the old levels still lie in the arrays and the book's valid flag is
  // still 1. The view must go by the counts, clear the entries beyond them and turn invalid
  // because a side is empty.
  book->asks.count = 0;
  hs->fill_book_view(*book);
  EXPECT_EQ(v.bid_count, 3);
  EXPECT_EQ(v.bid_px_fixed[3], 0);
  EXPECT_EQ(v.bid_px[9], 0.0);
  EXPECT_EQ(v.ask_px_fixed[0], 0);
  EXPECT_EQ(v.valid, 0);
  EXPECT_EQ(v.mid, 0.0);
  EXPECT_EQ(v.best_ask_fixed, 0);
}

// With book_depth 0 the per-level arrays are not written, so entry 0 stays zero even though the
// best bid is known to be 100. A strategy loaded this way can rely on the counts and the best
// prices, not on the depth arrays.
TEST(HotStrategyView, WithoutBookDepthOnlyCountsAndBestsChange) {
  auto table = make_table(1);
  HotSpec spec = make_spec(0);
  spec.book_depth = 0;
  auto hs = std::make_unique<HotStrategy>();
  ASSERT_TRUE(hs->load(spec, *table));
  auto book = std::make_unique<L2Book>();
  std::memset(book.get(), 0, sizeof(L2Book));
  book->bids.count = 2;
  book->bids.levels[0] = {99 * kE8, 1};
  book->bids.levels[1] = {100 * kE8, 1};
  hs->fill_book_view(*book);
  EXPECT_EQ(hs->view().bid_count, 2);
  EXPECT_EQ(hs->view().best_bid_fixed, 100 * kE8);
  EXPECT_EQ(hs->view().bid_px_fixed[0], 0);
  EXPECT_EQ(hs->view().valid, 0);  // one-sided
}

}  // namespace
}  // namespace quovix
