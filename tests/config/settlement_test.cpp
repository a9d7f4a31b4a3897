/*
 * Checks how accounting settings and per-underlying risk limits resolve against an instrument
 * table, down to the exact text of refusals. The helpers build a small Config in memory and turn
 * it into an InstrumentTable, which goes with the settings to resolve_fx_sources or
 * resolve_underlying_limits; the result carries a plan or an error. Expected values refer to
 * instruments by position, so the order of entries matters. The last test runs the same chain from
 * a configuration file.
 */
#include "quovix/config/settlement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quovix/config/risk_limits.hpp"
#include "support/config_test_support.hpp"

namespace quovix {
namespace {

struct Entry {
  const char* symbol;
  const char* base;
  const char* quote;
  bool enabled = true;
  const char* asset_class = "spot";
};

// One venue "v" (index 0) and a second "w" (index 1) with the given instruments on v.
InstrumentTable table_of(std::initializer_list<Entry> entries) {
  Config c;
  for (const char* n : {"v", "w"}) {
    VenueConfig venue;
    venue.name = n;
    venue.kind = "okx";
    c.venues.push_back(venue);
  }
  for (const Entry& s : entries) {
    InstrumentConfig i;
    i.venue = "v";
    i.symbol = s.symbol;
    i.base = s.base;
    i.quote = s.quote;
    i.enabled = s.enabled;
    i.asset_class = s.asset_class;
    i.tick = "1";
    i.lot = "1";
    c.instruments.push_back(i);
  }
  return build_instrument_table(c);
}

// Same names in the same order as the venues in table_of, because the resolver gets venue names
// apart from the table and must match a source such as v:BTCUSDT to a venue.
const std::vector<std::string> kVenueNames = {"v", "w"};

AccountingConfig accounting(const char* reporting, ConfigTextMap fx) {
  AccountingConfig a;
  a.reporting_currency = reporting;
  a.fx = std::move(fx);
  return a;
}

TEST(FxPlan, NoReportingCurrencyMeansNoConversion) {
  const InstrumentTable t = table_of({{"BTCUSDT", "BTC", "USDT"}});
  const FxPlanResult r =
      resolve_fx_sources(t, accounting("", {{"BTC", "v:BTCUSDT"}}), kVenueNames, false);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.plan.count, 0);
  for (const FxSource& s : r.plan.sources) EXPECT_EQ(s.instrument, -1);
  EXPECT_EQ(r.plan.stale_fx_ns, 0);
}

// Slot 0 belongs to the reporting currency, which needs no source, hence -1. BTCUSDT settles in
// its quote USDT, slot 0, while ETHBTC settles in BTC, slot 1, whose price comes from instrument
// 0.
TEST(FxPlan, SlotsSourcesAndWhoSettlesWhere) {
  const InstrumentTable t = table_of({{"BTCUSDT", "BTC", "USDT"}, {"ETHBTC", "ETH", "BTC"}});
  const FxPlanResult r =
      resolve_fx_sources(t, accounting("USDT", {{"BTC", "v:BTCUSDT"}}), kVenueNames, false);
  ASSERT_TRUE(r.ok()) << r.error;
  const FxPlan& p = r.plan;
  EXPECT_EQ(p.count, 2);
  EXPECT_EQ(p.currencies[0].view(), "USDT");
  EXPECT_EQ(p.currencies[1].view(), "BTC");
  EXPECT_EQ(p.sources[0].instrument, -1);
  EXPECT_EQ(p.sources[1].instrument, 0);
  EXPECT_FALSE(p.sources[1].inverted);
  EXPECT_EQ(p.currency_of[0], 0);
  EXPECT_EQ(p.currency_of[1], 1);
  // source_of runs the other way, from an instrument to what it prices. BTCUSDT prices slot 1 and
  // so has a nonzero entry; ETHBTC prices no settlement currency and has 0.
  EXPECT_EQ(p.source_of[0], 2);
  EXPECT_EQ(p.source_of[1], 0);
  EXPECT_EQ(p.stale_fx_ns, 60000LL * 1000000);
}

// USDT/BTC gives BTC per USDT, so converting BTC to USDT needs the reciprocal: at a price of
// 0.00002, 1 BTC is 50000 USDT.
TEST(FxPlan, SourceQuotedTheOtherWayIsInverted) {
  const InstrumentTable t = table_of({{"USDTBTC", "USDT", "BTC"}});
  const FxPlanResult r =
      resolve_fx_sources(t, accounting("USDT", {{"BTC", "v:USDTBTC"}}), kVenueNames, false);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.plan.count, 2);
  EXPECT_TRUE(r.plan.sources[1].inverted);
}

TEST(FxPlan, InverseContractSettlesInItsBase) {
  InstrumentTable t = table_of({{"BTCUSD", "BTC", "USD", true, "perp"}});
  // Entry has no field for this flag, so it is set on the built table. It moves settlement from
  // the quote USD, which is the reporting currency and needs no source, to the base BTC, which
  // does.
  t.instruments[0].flags |= kInstrumentInverse;
  const FxPlanResult r = resolve_fx_sources(t, accounting("USD", {}), kVenueNames, false);
  EXPECT_EQ(
      r.error,
      "BTCUSD settles in BTC and [accounting.fx] has no source for BTC: add BTC = \"venue:symbol\" "
      "naming an instrument that prices BTC in USD");
}

// A currency used only by a disabled instrument may lack a source: ETHBTC still points to slot 1
// for BTC, but that slot's source stays -1. The last argument decides this; with true, the missing
// source is an error.
TEST(FxPlan, DisabledInstrumentWithoutSourceStillTakesASlot) {
  const InstrumentTable t = table_of({{"ETHBTC", "ETH", "BTC", false}});
  const FxPlanResult r = resolve_fx_sources(t, accounting("USDT", {}), kVenueNames, false);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.plan.count, 2);
  EXPECT_EQ(r.plan.sources[1].instrument, -1);
  EXPECT_EQ(r.plan.currency_of[0], 1);
  // Asked to convert every instrument, the same table fails.
  EXPECT_FALSE(resolve_fx_sources(t, accounting("USDT", {}), kVenueNames, true).ok());
}

// Each of the eight quotes is a settlement currency with its own source, and R takes a slot as the
// reporting currency. That makes nine against a limit of 8, so the refusal is about the count, not
// a missing price.
TEST(FxPlan, NinthCurrencyFailsEvenWithSources) {
  std::vector<std::string> quotes = {"Q1", "Q2", "Q3", "Q4", "Q5", "Q6", "Q7", "Q8"};
  Config c;
  VenueConfig v;
  v.name = "v";
  c.venues.push_back(v);
  ConfigTextMap fx;
  for (const std::string& q : quotes) {
    // A traded instrument in q and its source q/R.
    InstrumentConfig traded;
    traded.venue = "v";
    traded.symbol = "X" + q;
    traded.base = "X";
    traded.quote = q;
    traded.tick = traded.lot = "1";
    InstrumentConfig source = traded;
    source.symbol = q + "R";
    source.base = q;
    source.quote = "R";
    c.instruments.push_back(traded);
    c.instruments.push_back(source);
    fx[q] = "v:" + q + "R";
  }
  const InstrumentTable t = build_instrument_table(c);
  const std::vector<std::string> names = {"v"};
  const FxPlanResult r = resolve_fx_sources(t, accounting("R", fx), names, false);
  EXPECT_EQ(r.error, "[accounting]: more than 8 settlement currencies");
  // Q8 has to go from both places, since a source naming an instrument outside the table is
  // refused. Instruments were added in pairs, so keeping 14 leaves Q1 to Q7 with their sources:
  // seven currencies plus R fill the 8 slots exactly.
  fx.erase("Q8");
  c.instruments.resize(14);
  const FxPlanResult seven =
      resolve_fx_sources(build_instrument_table(c), accounting("R", fx), names, false);
  ASSERT_TRUE(seven.ok()) << seven.error;
  EXPECT_EQ(seven.plan.count, 8);
}

// ODD is in the table for every case, though only the last expects the error about its settlement
// currency. The reporting currency and the fx entries must therefore be checked before the
// instruments.
TEST(FxPlan, Refusals) {
  const InstrumentTable t =
      table_of({{"BTCUSDT", "BTC", "USDT"}, {"ETHUSDT", "ETH", "USDT"}, {"ODD", "", ""}});
  struct Case {
    const char* name;
    AccountingConfig accounting;
    const char* error;
  };
  const Case cases[] = {
      {"long reporting currency", accounting("ABCDEFGHI", {}),
       "[accounting] reporting_currency 'ABCDEFGHI' is longer than 8 characters"},
      {"source without a colon", accounting("USD", {{"BTC", "BTCUSDT"}}),
       "[accounting.fx] BTC = \"BTCUSDT\": expected \"venue:symbol\""},
      {"source on an unknown venue", accounting("USD", {{"BTC", "zz:BTCUSDT"}}),
       "[accounting.fx] BTC = \"zz:BTCUSDT\": BTCUSDT is not an instrument of venue zz in this "
       "session; "
       "the source must be one the session subscribes to (list it in [[instruments]], with enabled "
       "= "
       "false if it is not traded)"},
      {"source on the other venue", accounting("USD", {{"BTC", "w:BTCUSDT"}}),
       "[accounting.fx] BTC = \"w:BTCUSDT\": BTCUSDT is not an instrument of venue w in this "
       "session; "
       "the source must be one the session subscribes to (list it in [[instruments]], with enabled "
       "= "
       "false if it is not traded)"},
      {"source of another pair", accounting("USDT", {{"BTC", "v:ETHUSDT"}}),
       "[accounting.fx] BTC = \"v:ETHUSDT\": ETHUSDT is ETH/USDT; a source prices BTC in USDT "
       "(BTC/USDT, "
       "or USDT/BTC)"},
      {"source without assets", accounting("USDT", {{"BTC", "v:ODD"}}),
       "[accounting.fx] BTC = \"v:ODD\": ODD is ?/?; a source prices BTC in USDT (BTC/USDT, or "
       "USDT/BTC)"},
      {"instrument without a currency", accounting("USDT", {}),
       "ODD names no settlement currency (its quote is empty), so [accounting] cannot convert it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_fx_sources(t, c.accounting, kVenueNames, false).error, c.error);
  }
}

UnderlyingLimitMap limits(std::initializer_list<std::pair<const char*, const char*>> entries) {
  UnderlyingLimitMap m;
  for (const auto& [name, max_net] : entries) m[name] = UnderlyingLimitConfig{max_net};
  return m;
}

// Grouping ignores case, so btc joins BTC. BTC-C is left out as an option by asset class, BTC-V by
// the flag set below although its class is spot, and XRP because it has no limit.
TEST(UnderlyingLimits, InstrumentsGroupedByBase) {
  InstrumentTable t = table_of({{"BTCUSDT", "BTC", "USDT"},
                                {"ETHUSDT", "ETH", "USDT"},
                                {"BTC-PERP", "btc", "USD", true, "perp"},
                                {"BTC-C", "BTC", "USD", true, "option"},
                                {"XRPUSDT", "XRP", "USDT"},
                                {"BTC-V", "BTC", "USD"}});
  t.instruments[5].flags |= kInstrumentVenueOption;
  const UnderlyingLimitsResult r =
      resolve_underlying_limits(t, limits({{"BTC", "0.5"}, {"ETH", ""}}), "risk");
  ASSERT_TRUE(r.ok()) << r.error;
  const UnderlyingLimits& u = r.limits;
  EXPECT_EQ(u.count, 2);
  EXPECT_EQ(u.names[0].view(), "BTC");
  EXPECT_EQ(u.names[1].view(), "ETH");
  // Limits are integers in units of 1e-8: 0.5 x 100000000 = 50000000.
  EXPECT_EQ(u.max_net[0], 50000000);
  EXPECT_EQ(u.max_net[1], 0);
  // slot_of is one-based so that 0 can mean no limit applies; value 1 refers to names[0] and
  // max_net[0].
  const uint8_t slot_of[] = {1, 2, 1, 0, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(u.slot_of[i], slot_of[i]) << i;
  // first holds offsets into instruments: underlying k owns the entries from first[k] up to, not
  // including, first[k + 1]. BTC has entries 0 and 1, which are instruments 0 and 2; ETH has entry
  // 2, instrument 1. The entry after the last group holds -1.
  EXPECT_EQ(u.first[0], 0);
  EXPECT_EQ(u.first[1], 2);
  EXPECT_EQ(u.first[2], 3);
  EXPECT_EQ(u.instruments[0], 0);
  EXPECT_EQ(u.instruments[1], 2);
  EXPECT_EQ(u.instruments[2], 1);
  EXPECT_EQ(u.instruments[3], -1);
}

TEST(UnderlyingLimits, Refusals) {
  const InstrumentTable t =
      table_of({{"BTCUSDT", "BTC", "USDT"}, {"ETH-C", "ETH", "USD", true, "option"}});
  struct Case {
    const char* name;
    UnderlyingLimitMap map;
    const char* error;
  };
  const Case cases[] = {
      {"named twice", limits({{"BTC", "1"}, {"btc", "1"}}),
       "[risk.underlying.btc]: named twice (names ignore case)"},
      {"only options", limits({{"ETH", "1"}}),
       "[risk.underlying.ETH]: no instrument of this session has base ETH other than options, "
       "which do not "
       "count"},
      {"no instrument", limits({{"XRP", "1"}}),
       "[risk.underlying.XRP]: no instrument of this session has base XRP"},
      {"negative", limits({{"BTC", "-1"}}),
       "[risk.underlying.BTC] max_net: '-1' is not a non-negative decimal"},
      {"long name", limits({{"ABCDEFGHI", "1"}}),
       "[risk.underlying.ABCDEFGHI]: the name must be 1 to 8 characters"},
      {"nine",
       limits({{"A", ""},
               {"B", ""},
               {"C", ""},
               {"D", ""},
               {"E", ""},
               {"F", ""},
               {"G", ""},
               {"H", ""},
               {"I", ""}}),
       "[risk.underlying]: at most 8 underlyings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_underlying_limits(t, c.map, "risk").error, c.error);
  }
}

// The full example configuration derives every table a session starts with.
TEST(DerivedTables, FromTheFullConfiguration) {
  const Config c = load_config_file(std::string(testing::fixture_dir()) + "/full.toml");
  const InstrumentTable t = build_instrument_table(c);
  ASSERT_EQ(t.count, 4u);
  EXPECT_EQ(t.instruments[0].lot, 1000);  // lot = 0.00001 written as a float
  EXPECT_EQ(t.instruments[2].contract_multiplier, 1000000);
  EXPECT_EQ(t.instruments[3].expiry_ns, 1743148800LL * 1000000000LL);
  const MarginTable m = build_margin_table(c, &t);
  EXPECT_EQ(m.initial_margin[2], 10000000);
  EXPECT_FALSE(m.check_balance);
  EXPECT_EQ(c.risk_limits().max_loss, 150050000000);

  std::vector<std::string> names;
  // Names follow the order of c.venues, so that position i here is venue i of the configuration.
  for (const VenueConfig& v : c.venues) names.push_back(v.name);
  const FxPlanResult fx = resolve_fx_sources(t, c.accounting, names, false);
  ASSERT_TRUE(fx.ok()) << fx.error;
  EXPECT_EQ(fx.plan.count, 3);  // USDT, BTC and the disabled option's USD
  // 30000 ms differs from the 60000 that the tests above get by default, so this shows that the
  // file's setting reaches the plan.
  EXPECT_EQ(fx.plan.stale_fx_ns, 30000LL * 1000000);
  const UnderlyingLimitsResult u = resolve_underlying_limits(t, c.risk.underlying, "risk");
  ASSERT_TRUE(u.ok()) << u.error;
  EXPECT_EQ(u.limits.count, 2);
  EXPECT_EQ(u.limits.max_net[1], 2500000000);  // ETH = 25
}

}  // namespace
}  // namespace quovix
