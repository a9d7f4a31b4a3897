/*
 * Drives a Portfolio through fills, valuations, position reports, currency rates and a loss check,
 * and compares the results exactly, as integers scaled by kOne. Amounts accumulate from call to
 * call, so the tests build their own Portfolio and the case tables build a new one per case. The
 * usual path is a fill that moves position, average, realized PnL and fees, then a revaluation
 * that moves unrealized PnL and exposure, then a read of the position and the totals. The last two
 * tests pin the byte layout of PositionRecord and what a Portfolio writes into it.
 */
#include "quovix/core/portfolio.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>
#include "support/test_units.hpp"

namespace quovix {
namespace {

using test::kOne;

// Instrument 0 on venue 0, where PnL is quantity times price difference. The multiplier carries
// the kOne scale, so kOne / 2 means half a unit per contract; tests needing a second instrument
// change the id afterwards.
Instrument linear(int64_t multiplier = kOne) {
  Instrument i;
  i.id = 0;
  i.venue = 0;
  i.asset_class = AssetClass::Spot;
  i.contract_multiplier = multiplier;
  return i;
}

// Assigns the flags instead of adding to them, so the inverse flag is the one flag set. Such a
// contract realizes quantity x (1/entry - 1/exit), in the base asset.
Instrument inverse_perp() {
  Instrument i = linear();
  i.asset_class = AssetClass::Perpetual;
  i.flags = kInstrumentInverse;
  return i;
}

// The fee is signed: a positive one is a cost, a negative one a rebate that lowers the fee sum.
struct Fill {
  uint8_t side;  // 0 buy, 1 sell
  int64_t price;
  int64_t qty;
  int64_t fee;
};

// The amounts after the fills are the state expected once the whole sequence has run; nothing is
// checked between fills. The length of the list also serves as the expected fill count.
struct FillCase {
  const char* name;
  Instrument instrument;
  std::vector<Fill> fills;
  int64_t position;
  int64_t avg;
  int64_t realized;
  int64_t fees;
  int64_t gross_traded;
};

// In the first case the sell of 3 closes the 2 held, realizing 2 x (110 - 100) = 20, and the
// remaining 1 opens a short whose average is the fill price 110. Gross traded adds both sides
// without sign, 2 + 3 = 5. In the weighted case the average is (1 x 100 + 3 x 120) / 4 = 115.
TEST(PortfolioFills, RealizedAndAverageThroughAddsReducesAndFlips) {
  const FillCase cases[] = {
      {"buy 2 at 100, sell 3 at 110 flips short at 110",
       linear(),
       {{0, 100 * kOne, 2 * kOne, 0}, {1, 110 * kOne, 3 * kOne, 0}},
       -1 * kOne, 110 * kOne, 20 * kOne, 0, 5 * kOne},
      {"selling exactly the position leaves average 0",
       linear(),
       {{0, 100 * kOne, 2 * kOne, 0}, {1, 105 * kOne, 2 * kOne, 0}},
       0, 0, 10 * kOne, 0, 4 * kOne},
      {"adding long weights the average",
       linear(),
       {{0, 100 * kOne, 1 * kOne, 0}, {0, 120 * kOne, 3 * kOne, 0}},
       4 * kOne, 115 * kOne, 0, 0, 4 * kOne},
      {"adding short weights the average",
       linear(),
       {{1, 100 * kOne, 1 * kOne, 0}, {1, 110 * kOne, 1 * kOne, 0}},
       -2 * kOne, 105 * kOne, 0, 0, 2 * kOne},
      {"a partial reduce keeps the average",
       linear(),
       {{1, 100 * kOne, 3 * kOne, 0}, {0, 90 * kOne, 1 * kOne, 0}},
       -2 * kOne, 100 * kOne, 10 * kOne, 0, 4 * kOne},
      {"contract multiplier 0.5 halves the realized PnL",
       linear(kOne / 2),
       {{0, 100 * kOne, 2 * kOne, 0}, {1, 110 * kOne, 2 * kOne, 0}},
       0, 0, 10 * kOne, 0, 4 * kOne},
      {"fees add up, rebates subtract",
       linear(),
       {{0, 100 * kOne, 1 * kOne, 3 * kOne}, {1, 100 * kOne, 1 * kOne, -kOne}},
       0, 0, 0, 2 * kOne, 2 * kOne},
      // 2 / (1/50,000 + 1/40,000) = 44,444.44444444(4)
      {"inverse adds average harmonically",
       inverse_perp(),
       {{0, 50000 * kOne, 1000 * kOne, 0}, {0, 40000 * kOne, 1000 * kOne, 0}},
       2000 * kOne, 4444444444444, 0, 0, 2000 * kOne},
      // 1,000 x (1/40,000 - 1/50,000) = 0.005 in the base asset
      {"inverse reduce realizes in the base asset",
       inverse_perp(),
       {{0, 40000 * kOne, 1000 * kOne, 0}, {1, 50000 * kOne, 1000 * kOne, 0}},
       0, 0, 500000, 0, 2000 * kOne},
      {"inverse short loses when the price rises",
       inverse_perp(),
       {{1, 40000 * kOne, 1000 * kOne, 0}, {0, 50000 * kOne, 1000 * kOne, 0}},
       0, 0, -500000, 0, 2000 * kOne},
      {"inverse reduce at a non-positive price realizes 0",
       inverse_perp(),
       {{0, 40000 * kOne, 1000 * kOne, 0}, {1, 0, 400 * kOne, 0}},
       600 * kOne, 40000 * kOne, 0, 0, 1400 * kOne},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new portfolio per case keeps earlier cases out of the totals, which are compared with the
    // same numbers as the position.
    auto p = std::make_unique<Portfolio>();
    for (const auto& f : c.fills) p->apply_fill(0, f.side, f.price, f.qty, f.fee, c.instrument);
    const Position& pos = p->position(0);
    EXPECT_EQ(pos.position, c.position);
    EXPECT_EQ(pos.avg_price, c.avg);
    EXPECT_EQ(pos.realized, c.realized);
    // With one instrument traded, the portfolio total has to match the position's own figure; a
    // difference means the two were not updated together.
    EXPECT_EQ(p->realized_total(), c.realized);
    EXPECT_EQ(pos.fees, c.fees);
    EXPECT_EQ(p->fees_total(), c.fees);
    EXPECT_EQ(pos.gross_traded, c.gross_traded);
    // Every fill counts, including the one at price 0 that realizes nothing.
    EXPECT_EQ(pos.fills, c.fills.size());
  }
}

// An inverse contract divides by its average price, so an average of 0 has no usable reciprocal.
// Both valuation and realization have to answer 0 here while the position and the valuation price
// still update.
TEST(PortfolioFills, InversePositionWithoutAverageRealizesAndValuesAtZero) {
  auto p = std::make_unique<Portfolio>();
  const Instrument ins = inverse_perp();
  p->set_position(0, 500 * kOne, 0, ins);  // no entry, no valuation price: average 0
  ASSERT_EQ(p->position(0).avg_price, 0);
  p->revalue_at_mid(0, 49999 * kOne, 50001 * kOne, ins);
  EXPECT_EQ(p->position(0).unrealized, 0);
  EXPECT_EQ(p->position(0).valuation_price, 50000 * kOne);
  // Selling 100 of the 500 held moves the quantity to 400, although no profit can be measured
  // without an entry price.
  p->apply_fill(0, 1, 50000 * kOne, 100 * kOne, 0, ins);
  EXPECT_EQ(p->position(0).realized, 0);
  EXPECT_EQ(p->position(0).position, 400 * kOne);
}

// Until a market price arrives the fill price serves as the valuation price, so 2 bought at 100
// give an exposure of 200 and no unrealized PnL.
TEST(PortfolioValuation, FillBeforeAnyPriceEntersExposureAtTheFillPrice) {
  auto p = std::make_unique<Portfolio>();
  const Instrument ins = linear();
  p->apply_fill(0, 0, 100 * kOne, 2 * kOne, 0, ins);
  EXPECT_EQ(p->position(0).unrealized, 0);
  EXPECT_EQ(p->signed_notional(0), 200 * kOne);
  EXPECT_EQ(p->gross_exposure(), 200 * kOne);
  EXPECT_EQ(p->net_exposure(), 200 * kOne);

  // The mid of 109 and 111 is 110: unrealized becomes 2 x (110 - 100) = 20 and exposure 2 x 110 =
  // 220.
  p->revalue_at_mid(0, 109 * kOne, 111 * kOne, ins);
  EXPECT_EQ(p->position(0).unrealized, 20 * kOne);
  EXPECT_EQ(p->unrealized_total(), 20 * kOne);
  EXPECT_EQ(p->gross_exposure(), 220 * kOne);

  // Going short through zero: the exposure's absolute value counts in gross, the sign in net.
  p->apply_fill(0, 1, 110 * kOne, 3 * kOne, 0, ins);
  EXPECT_EQ(p->position(0).unrealized, 0);  // the new short is at the mid
  EXPECT_EQ(p->signed_notional(0), -110 * kOne);
  EXPECT_EQ(p->gross_exposure(), 110 * kOne);
  EXPECT_EQ(p->net_exposure(), -110 * kOne);
  // The 20 that was unrealized has to leave this total when the long is closed, or it would be
  // counted as realized and unrealized at once.
  EXPECT_EQ(p->unrealized_total(), 0);

  // Buying back the 1 short ends flat. Both exposure totals must come back to exactly 0, with
  // nothing left over from the earlier long or short.
  p->apply_fill(0, 0, 110 * kOne, 1 * kOne, 0, ins);
  EXPECT_EQ(p->position(0).position, 0);
  EXPECT_EQ(p->signed_notional(0), 0);
  EXPECT_EQ(p->gross_exposure(), 0);
  EXPECT_EQ(p->net_exposure(), 0);
}

// Bid 0 and ask 1 are raw units, so their mid is at most 1 however it is rounded. That counts as
// no price, and the position is valued at nothing instead of showing a loss of nearly its full
// cost.
TEST(PortfolioValuation, MidOfOneOrLessValuesAtNothing) {
  auto p = std::make_unique<Portfolio>();
  const Instrument ins = linear();
  p->apply_fill(0, 0, 100 * kOne, 1 * kOne, 0, ins);
  p->revalue_at_mid(0, 90 * kOne, 92 * kOne, ins);
  // The mid is 91, so the long from 100 shows 1 x (91 - 100) = -9. The nonzero start proves that
  // the next valuation clears the old amounts.
  ASSERT_EQ(p->position(0).unrealized, -9 * kOne);
  p->revalue_at_mid(0, 0, 1, ins);
  EXPECT_EQ(p->position(0).unrealized, 0);
  EXPECT_EQ(p->unrealized_total(), 0);
  EXPECT_EQ(p->gross_exposure(), 0);
}

// The quantity is in quote currency and the results are in the base asset: 1,000 x (1/40,000 -
// 1/50,000) = 0.005, which is 500000 at the kOne scale.
TEST(PortfolioValuation, InverseUnrealizedAndNotional) {
  auto p = std::make_unique<Portfolio>();
  const Instrument ins = inverse_perp();
  p->apply_fill(0, 0, 40000 * kOne, 1000 * kOne, 0, ins);
  p->revalue(0, 50000 * kOne, ins);
  EXPECT_EQ(p->position(0).unrealized, 500000);         // 0.005 base
  EXPECT_EQ(p->signed_notional(0), 2000000);            // 1,000 / 50,000 = 0.02 base
}

// Covers which average a reported position ends up with. An entry of 0 and a negative entry both
// mean that none was given; the average is then kept if the side stays the same and taken from the
// valuation price otherwise.
TEST(PortfolioReports, SetPositionKeepsOrTakesAnAverage) {
  struct Case {
    const char* name;
    int64_t start_qty;  // bought at 100, valued at 120
    int64_t qty;
    int64_t entry;
    int64_t avg;
  } cases[] = {
      {"a given entry is taken", 2 * kOne, 3 * kOne, 90 * kOne, 90 * kOne},
      {"no entry on the same side keeps the average", 2 * kOne, 5 * kOne, 0, 100 * kOne},
      {"no entry on the other side takes the valuation price", 2 * kOne, -kOne, -1, 120 * kOne},
      {"no entry from flat takes the valuation price", 0, kOne, 0, 120 * kOne},
      {"a report of 0 clears the average", 2 * kOne, 0, 95 * kOne, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_unique<Portfolio>();
    const Instrument ins = linear();
    if (c.start_qty != 0) p->apply_fill(0, 0, 100 * kOne, c.start_qty, 0, ins);
    // The valuation comes before the report, as the cases without an entry fall back on this price
    // of 120, also when nothing was held before.
    p->revalue(0, 120 * kOne, ins);
    p->set_position(0, c.qty, c.entry, ins);
    EXPECT_EQ(p->position(0).position, c.qty);
    EXPECT_EQ(p->position(0).avg_price, c.avg);
    // Both factors carry the kOne scale, so the product is divided by it once, in 128 bits to
    // leave headroom. Five held at an average of 100 and valued at 120 give 5 x 20 = 100.
    const int64_t u = static_cast<int64_t>(static_cast<__int128>(c.qty) * (120 * kOne - c.avg) /
                                           kOne);
    EXPECT_EQ(p->position(0).unrealized, u);
    EXPECT_EQ(p->unrealized_total(), u);
    // The plain 120 is right here: the quantity already carries the scale the exposure is expected
    // in.
    EXPECT_EQ(p->net_exposure(), c.qty * 120);
  }
}

// The steps run on one portfolio and build on each other. A report replaces what its own venue
// said before, then the pool's position is the signed sum and its average is weighted by absolute
// quantities. After the third step that is 1 + 3 - 1 = 3 at (100 + 600 + 300) / 5 = 200.
TEST(PortfolioReports, PoolOfAPrimaryAndTwoMembersSumsTheirReports) {
  // Venue 0 is the primary, 2 and 5 its members; 3 is outside the pool.
  const std::array<uint8_t, 8> primaries = {255, 255, 0, 255, 255, 0, 255, 255};
  auto p = std::make_unique<Portfolio>();
  const Instrument ins = linear();  // trades on venue 0
  struct Step {
    uint8_t venue;
    int64_t qty;
    int64_t entry;
    int64_t position;
    int64_t avg;
  } steps[] = {
      {0, 1 * kOne, 100 * kOne, 1 * kOne, 100 * kOne},
      {2, 3 * kOne, 200 * kOne, 4 * kOne, 175 * kOne},
      {5, -1 * kOne, 300 * kOne, 3 * kOne, 200 * kOne},  // weighted by |position|
      {2, 0, 0, 0, 0},                                   // 1 - 1: flat
      {2, 2 * kOne, 150 * kOne, 2 * kOne, 175 * kOne},   // (100 + 300 + 300) / 4
      {3, 7 * kOne, 50 * kOne, 7 * kOne, 50 * kOne},     // outside: replaces
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.venue);
    p->on_position_report(0, s.venue, s.qty, s.entry, ins, primaries, true);
    EXPECT_EQ(p->position(0).position, s.position);
    EXPECT_EQ(p->position(0).avg_price, s.avg);
  }
  EXPECT_TRUE(p->pool_created());
  // Slot 0 belongs to the primary and the members follow in venue order, so slot 1 is venue 2 and
  // slot 2 is venue 5. The report from venue 3 replaced the position but left these slots as they
  // were.
  EXPECT_EQ(p->pool_slot(0, 1).position, 2 * kOne);
  EXPECT_EQ(p->pool_slot(0, 2).position, -1 * kOne);
}

// The second report gives 3, not 2 + 3 = 5. Asking for pooling is not enough: the venue must also
// be a primary or a member in the map.
TEST(PortfolioReports, WithoutAPoolAReportReplacesThePosition) {
  const std::array<uint8_t, 8> none = {255, 255, 255, 255, 255, 255, 255, 255};
  // A pool of primary 1 with member 2 leaves venue 0 out.
  const std::array<uint8_t, 8> other = {255, 255, 1, 255, 255, 255, 255, 255};
  auto p = std::make_unique<Portfolio>();
  const Instrument ins = linear();
  p->on_position_report(0, 0, 2 * kOne, 10 * kOne, ins, none, false);
  p->on_position_report(0, 0, 3 * kOne, 20 * kOne, ins, none, true);
  EXPECT_EQ(p->position(0).position, 3 * kOne);
  p->on_position_report(0, 0, 4 * kOne, 30 * kOne, ins, other, true);  // venue 0 not pooled
  EXPECT_EQ(p->position(0).position, 4 * kOne);
  EXPECT_EQ(p->position(0).avg_price, 30 * kOne);
  // Holds even after a call whose map contains a pool, because venue 0 has no part in it.
  EXPECT_FALSE(p->pool_created());
}

// Amounts are kept per settlement currency and converted when read, so a rate that arrives late
// also covers PnL booked before it. Until then a currency adds nothing to the reporting totals.
TEST(PortfolioCurrencies, ReportingTotalsConvertOnceTheRateArrives) {
  auto p = std::make_unique<Portfolio>();
  std::array<uint8_t, 2> ccy = {0, 1};  // instrument 1 settles in currency 1
  // Set before the first fill, so that each amount is booked under its instrument's currency.
  p->set_currencies(2, ccy);
  ASSERT_TRUE(p->multi_currency());
  Instrument a = linear();
  Instrument b = linear();
  b.id = 1;
  p->apply_fill(0, 0, 100 * kOne, kOne, kOne, a);
  p->apply_fill(0, 1, 110 * kOne, kOne, 0, a);  // +10 realized, fee 1 in currency 0
  p->apply_fill(1, 0, 50 * kOne, 2 * kOne, 0, b);
  p->apply_fill(1, 1, 60 * kOne, 2 * kOne, 2 * kOne, b);  // +20 realized, fee 2 in currency 1
  // This total adds the native amounts without converting them: 10 in currency 0 plus 20 in
  // currency 1.
  EXPECT_EQ(p->realized_total(), 30 * kOne);
  EXPECT_EQ(p->native(1, PnlTerm::Realized), 20 * kOne);
  EXPECT_EQ(p->reporting(PnlTerm::Realized), 10 * kOne) << "currency 1 has no rate yet";
  EXPECT_EQ(p->reporting(PnlTerm::Fees), kOne);
  EXPECT_EQ(p->net_pnl(), 9 * kOne);

  // Realized becomes 10 + 20 x 3 = 70 and fees 1 + 2 x 3 = 7, so the net is 63; both instruments
  // are flat and add nothing unrealized.
  p->set_fx_rate(1, fx_rate_from_mid(3 * kOne, false));  // 1 unit = 3 reporting units
  EXPECT_EQ(p->reporting(PnlTerm::Realized), 70 * kOne);
  EXPECT_EQ(p->reporting(PnlTerm::Fees), 7 * kOne);
  EXPECT_EQ(p->net_pnl(), 63 * kOne);

  p->apply_fill(1, 0, 50 * kOne, kOne, kOne, b);  // one more fee in currency 1
  EXPECT_EQ(p->reporting(PnlTerm::Fees), 10 * kOne);
  EXPECT_EQ(p->reporting(PnlTerm::Gross), 150 * kOne) << "exposure 50 x 3 from currency 1";

  // A mid of 4 quoted the other way round makes one unit worth 1/4: realized is 10 + 20 / 4 = 15,
  // and the 3 units of fees count as 0.75.
  p->set_fx_rate(1, fx_rate_from_mid(4 * kOne, true));  // inverted: 1 unit = 0.25
  EXPECT_EQ(p->reporting(PnlTerm::Realized), 15 * kOne);
  EXPECT_EQ(p->reporting(PnlTerm::Fees), 1 * kOne + 3 * kOne / 4);
  // A mid of 0 cannot be inverted or used; a numerator of 0 is the result.
  EXPECT_EQ(fx_rate_from_mid(0, false).num, 0);
}

// The limit is a positive amount and the check trips once the net PnL is at or below its negative.
// The net here is -60 realized - 5 fees - 35 unrealized = -100, so a limit of 101 holds and 100
// trips.
TEST(PortfolioLossLimit, TripsOnceAtTheLimit) {
  auto p = std::make_unique<Portfolio>();
  const Instrument a = linear();
  Instrument b = linear();
  b.id = 1;
  p->apply_fill(0, 0, 100 * kOne, kOne, 5 * kOne, a);
  p->apply_fill(0, 1, 40 * kOne, kOne, 0, a);  // realized -60, fees 5
  p->apply_fill(1, 0, 100 * kOne, kOne, 0, b);
  p->revalue_at_mid(1, 65 * kOne, 65 * kOne, b);  // unrealized -35
  ASSERT_EQ(p->net_pnl(), -100 * kOne);

  // The calls share this word and depend on their order: the first two must leave it clear, or the
  // third could not trip.
  std::atomic<uint32_t> kill{0};
  EXPECT_FALSE(check_max_loss(p->net_pnl(), 0, kill)) << "0 is off";
  EXPECT_FALSE(check_max_loss(p->net_pnl(), 101 * kOne, kill));
  EXPECT_TRUE(check_max_loss(p->net_pnl(), 100 * kOne, kill));
  EXPECT_EQ(kill.load(), 1u);
  EXPECT_FALSE(check_max_loss(p->net_pnl() - kOne, 100 * kOne, kill)) << "trips once";

  // The check looks at its own bit alone and adds it to the others: 4 | 1 = 5.
  std::atomic<uint32_t> other{4};  // another kill bit set, the engine-wide bit clear
  EXPECT_TRUE(check_max_loss(-200 * kOne, 100 * kOne, other));
  EXPECT_EQ(other.load(), 5u);

  p->set_carried_pnl(2 * kOne);
  EXPECT_EQ(p->net_pnl(), -98 * kOne);
}

struct Offset {
  const char* field;
  std::size_t actual;
  std::size_t documented;
};

// The record is read by byte offset, so moving a field breaks its readers even if the code still
// compiles. The offset of a nested field is the sum of its place in Position and the place of
// Position in the record.
TEST(PositionRecordLayout, FieldsSitAtTheDocumentedOffsets) {
  const Offset cases[] = {
      {"length", offsetof(PositionRecord, length), 0},
      {"kind", offsetof(PositionRecord, kind), 4},
      {"version", offsetof(PositionRecord, version), 5},
      {"venue", offsetof(PositionRecord, venue), 6},
      {"instrument", offsetof(PositionRecord, instrument), 8},
      {"sequence", offsetof(PositionRecord, sequence), 16},
      {"engine time", offsetof(PositionRecord, engine_ns), 24},
      {"engine time again", offsetof(PositionRecord, engine_ns_copy), 32},
      {"session id", offsetof(PositionRecord, session_id), 40},
      {"qty", offsetof(PositionRecord, position) + offsetof(Position, position), 64},
      {"avg price", offsetof(PositionRecord, position) + offsetof(Position, avg_price), 72},
      {"realized", offsetof(PositionRecord, position) + offsetof(Position, realized), 80},
      {"unrealized", offsetof(PositionRecord, position) + offsetof(Position, unrealized), 88},
      {"fees", offsetof(PositionRecord, position) + offsetof(Position, fees), 96},
      {"valuation", offsetof(PositionRecord, position) + offsetof(Position, valuation_price), 104},
      {"gross traded", offsetof(PositionRecord, position) + offsetof(Position, gross_traded), 112},
      {"fills", offsetof(PositionRecord, position) + offsetof(Position, fills), 120},
      {"total realized", offsetof(PositionRecord, realized_total), 128},
      {"total unrealized", offsetof(PositionRecord, unrealized_total), 136},
      {"total fees", offsetof(PositionRecord, fees_total), 144},
      {"pnl carry", offsetof(PositionRecord, carried_pnl), 152},
      {"funding", offsetof(PositionRecord, funding), 160},
      {"total funding", offsetof(PositionRecord, funding_total), 168},
      {"size", sizeof(PositionRecord), 192},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.documented) << c.field;
}

// Reads the record back mostly as raw bytes, so a value written to the wrong place shows up even
// when the struct member looks right.
TEST(PositionRecordLayout, RecordCarriesThePositionAndTotals) {
  auto p = std::make_unique<Portfolio>();
  Instrument ins = linear();
  ins.id = 7;
  p->apply_fill(7, 0, 100 * kOne, 2 * kOne, kOne, ins);
  p->revalue(7, 101 * kOne, ins);
  p->add_funding(7, -3);
  p->set_carried_pnl(-9);
  PositionRecord r;
  // Filling with a nonzero pattern first exposes bytes the writer leaves alone; the checks for 0
  // further down rely on it.
  std::memset(&r, 0xAB, sizeof r);
  p->fill_position_record(7, 4, 123456789, r);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
  // Copying the eight bytes out avoids alignment and aliasing trouble when reading at an arbitrary
  // offset.
  auto i64_at = [&](std::size_t off) {
    int64_t v;
    std::memcpy(&v, bytes + off, 8);
    return v;
  };
  EXPECT_EQ(bytes[4], 3);
  EXPECT_EQ(bytes[5], 1);
  EXPECT_EQ(bytes[6], 4);
  EXPECT_EQ(bytes[7], 0);
  EXPECT_EQ(r.length, 192u);
  EXPECT_EQ(r.instrument, 7u);
  EXPECT_EQ(i64_at(16), 0) << "stamped by the store commit";
  EXPECT_EQ(i64_at(24), 123456789);
  EXPECT_EQ(i64_at(32), 123456789);
  EXPECT_EQ(i64_at(64), 2 * kOne);
  EXPECT_EQ(i64_at(88), 2 * kOne);  // unrealized 2 x 1
  EXPECT_EQ(i64_at(96), kOne);
  EXPECT_EQ(i64_at(104), 101 * kOne);
  EXPECT_EQ(i64_at(120), 1) << "fills, then 4 zero bytes";
  EXPECT_EQ(i64_at(136), 2 * kOne);
  EXPECT_EQ(i64_at(152), -9);
  EXPECT_EQ(i64_at(160), -3);
  EXPECT_EQ(i64_at(168), -3);
  // These four ranges hold no listed field, yet they have to be written as zero.
  for (std::size_t off : {48, 56, 176, 184}) EXPECT_EQ(i64_at(off), 0) << off;
}

}  // namespace
}  // namespace quovix
