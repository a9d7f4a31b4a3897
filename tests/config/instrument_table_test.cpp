/*
 * Builds small configurations in memory and checks the fixed-size instrument table and the margin
 * table made from them, field by field or by the exact text of the ConfigError. The helpers supply
 * a valid base: with_venues gives the venues, spot gives one entry, and a test then changes the
 * fields it is about. build_error turns a refusal into a string so that rows of cases can be
 * compared with it. Prices and quantities are expected as integers in units of 1e-8, so 0.01 reads
 * as 1000000. Venue and instrument ids follow the order in which the config lists them.
 */
#include "quovix/config/instrument_table.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "quovix/config/config.hpp"

namespace quovix {
namespace {

// The order of the names sets the venue numbers the tests expect: with_venues({"a", "b"}) makes a
// venue 0 and b venue 1. A parsed document orders its venues by name instead.
Config with_venues(std::initializer_list<const char*> names) {
  Config c;
  for (const char* n : names) {
    VenueConfig v;
    v.name = n;
    v.kind = "okx";
    c.venues.push_back(v);
  }
  return c;
}

// With a listed venue and a valid symbol this entry builds without error, so in a refused case the
// edited field is the cause. In units of 1e-8 its tick is 1000000 and its lot 100000.
InstrumentConfig spot(const char* venue, const char* symbol) {
  InstrumentConfig i;
  i.venue = venue;
  i.symbol = symbol;
  i.base = "BTC";
  i.quote = "USDT";
  i.tick = "0.01";
  i.lot = "0.001";
  return i;
}

// Gives the message of the refusal, or "<built>" when the table is made. Errors from the table
// builder carry no position in a text, so their line must be 0. An exception of another type
// passes through and fails the test.
std::string build_error(const Config& c) {
  try {
    (void)build_instrument_table(c);
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.line(), 0);
    return e.what();
  }
  return "<built>";
}

// Pins the byte layout, so a moved or resized field fails here. The numbers add up: instruments
// run from 64 to 32832, which is 256 slots of 128 bytes, and keys run from 32840 to 40008, which
// is 256 keys of 28 bytes.
TEST(InstrumentTableLayout, DocumentedOffsets) {
  EXPECT_EQ(offsetof(InstrumentTable, count), 0u);
  EXPECT_EQ(offsetof(InstrumentTable, instruments), 64u);
  EXPECT_EQ(offsetof(InstrumentTable, key_count), 32832u);
  EXPECT_EQ(offsetof(InstrumentTable, keys), 32840u);
  EXPECT_EQ(offsetof(InstrumentTable, keys) + sizeof(InstrumentTable::keys), 40008u);
  // The symbol takes the 20 bytes from 1 to 20 and its length follows at 21. The gap up to 24
  // keeps the four-byte instrument id aligned.
  EXPECT_EQ(sizeof(InstrumentTable::SymbolKey), 28u);
  EXPECT_EQ(offsetof(InstrumentTable::SymbolKey, venue), 0u);
  EXPECT_EQ(offsetof(InstrumentTable::SymbolKey, symbol), 1u);
  EXPECT_EQ(offsetof(InstrumentTable::SymbolKey, symbol_len), 21u);
  EXPECT_EQ(offsetof(InstrumentTable::SymbolKey, instrument), 24u);
}

// Slots without an entry are filled with markers: id 4294967295, the largest 32-bit number, and
// venue 255. The contract multiplier starts at 1, stored as 100000000, and the tick at 0.
TEST(InstrumentTable, EmptyConfigGivesUnusedSlots) {
  const InstrumentTable t = build_instrument_table(with_venues({"a"}));
  EXPECT_EQ(t.count, 0u);
  EXPECT_EQ(t.key_count, 0u);
  for (const Instrument& i : t.instruments) {
    EXPECT_EQ(i.id, 4294967295u);
    EXPECT_EQ(i.venue, 255);
    EXPECT_EQ(i.price_decimals, 8);
    EXPECT_EQ(i.contract_multiplier, 100000000);
    EXPECT_EQ(i.tick, 0);
  }
  EXPECT_EQ(t.keys[0].venue, 255);
  EXPECT_EQ(t.keys[255].instrument, 4294967295u);
  EXPECT_TRUE(t.find(0, "BTCUSDT").is_none());
}

// The values differ from the defaults, so a field that was not filled shows up. A base over 8
// bytes is cut without an error, whereas a symbol over 20 bytes is refused in RefusedEntries,
// because a cut symbol could no longer be looked up by its full text.
TEST(InstrumentTable, FieldsFromTheEntry) {
  Config c = with_venues({"a", "b"});
  InstrumentConfig i = spot("b", "ABCDEFGHIJKLMNOPQRST");  // 20 bytes: kept whole
  i.base = "ABCDEFGHI";                                    // 9 bytes: cut to 8
  i.asset_class = "perpetual";
  i.max_qty = "100";
  i.min_notional = "5.5";
  i.contract_multiplier = "0.01";
  i.price_decimals = 258;  // the low byte
  i.strike = "80000";
  i.option_type = "put";
  i.enabled = false;
  c.instruments.push_back(i);
  const InstrumentTable t = build_instrument_table(c);
  ASSERT_EQ(t.count, 1u);
  const Instrument& r = t.instruments[0];
  EXPECT_EQ(r.id, 0u);
  EXPECT_EQ(r.venue, 1);
  EXPECT_EQ(r.symbol_view(), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(r.base_view(), "ABCDEFGH");
  EXPECT_EQ(r.quote_view(), "USDT");
  EXPECT_EQ(r.asset_class, AssetClass::Perpetual);
  // No enabled bit, since the entry sets enabled = false. It still takes a slot and counts.
  EXPECT_EQ(r.flags, 0);
  // 258 is 256 + 2, so one byte keeps 2.
  EXPECT_EQ(r.price_decimals, 2);
  EXPECT_EQ(r.tick, 1000000);
  EXPECT_EQ(r.lot, 100000);
  EXPECT_EQ(r.min_qty, 100000);  // the lot when not given
  EXPECT_EQ(r.max_qty, 10000000000);
  EXPECT_EQ(r.min_notional, 550000000);
  EXPECT_EQ(r.contract_multiplier, 1000000);
  // 80000 * 1e8, which needs a 64-bit field.
  EXPECT_EQ(r.strike, 8000000000000);
  EXPECT_EQ(r.option_type, OptionType::Put);
  EXPECT_EQ(r.expiry_ns, 0);
}

TEST(InstrumentTable, EnabledFlagAndDefaults) {
  Config c = with_venues({"a"});
  c.instruments.push_back(spot("a", "X"));
  const InstrumentTable t = build_instrument_table(c);
  EXPECT_EQ(t.instruments[0].flags, kInstrumentEnabled);
  EXPECT_EQ(t.instruments[0].contract_multiplier, 100000000);
  EXPECT_EQ(t.instruments[0].option_type, OptionType::None);
  EXPECT_EQ(t.instruments[0].asset_class, AssetClass::Spot);
}

// TOML floats below 1e-4 keep an exponent in their text; they still read exactly.
TEST(InstrumentTable, SmallDecimalsWrittenAsFloats) {
  // This one goes through the parser because the exponent appears when a TOML float is turned into
  // text. 0.00001 becomes "1e-05", which must read as 0.00001 * 1e8 = 1000 units. The tick is the
  // smallest value that can be stored, one unit.
  const Config c = parse_config(R"([venues.a]
kind = "okx"
[[instruments]]
venue = "a"
symbol = "X"
tick = 0.00000001
lot = 0.00001
min_qty = 0.0002
)",
                                {}, "");
  EXPECT_EQ(c.instruments.at(0).lot, "1e-05");
  const InstrumentTable t = build_instrument_table(c);
  EXPECT_EQ(t.instruments[0].tick, 1);
  EXPECT_EQ(t.instruments[0].lot, 1000);
  EXPECT_EQ(t.instruments[0].min_qty, 20000);
}

// Perpetuals and futures each have two accepted words. The words are matched by exact case:
// RefusedEntries expects an error for "Spot".
TEST(InstrumentTable, AssetClassWords) {
  struct Row {
    const char* text;
    AssetClass cls;
  };
  const Row rows[] = {{"spot", AssetClass::Spot},
                      {"perp", AssetClass::Perpetual},
                      {"perpetual", AssetClass::Perpetual},
                      {"future", AssetClass::Future},
                      {"futures", AssetClass::Future},
                      {"option", AssetClass::Option},
                      {"fx", AssetClass::Fx},
                      {"equity", AssetClass::Equity}};
  for (const Row& r : rows) {
    Config c = with_venues({"a"});
    c.instruments.push_back(spot("a", "X"));
    c.instruments[0].asset_class = r.text;
    EXPECT_EQ(build_instrument_table(c).instruments[0].asset_class, r.cls) << r.text;
  }
}

// The text is taken as UTC with or without a closing Z, so the machine's time zone must not shift
// it. 2025-03-28 is 1743120000 seconds after 1970; eight hours add 28800 and give 1743148800,
// which times 1e9 is the stored value.
TEST(InstrumentTable, ExpiryIsUtc) {
  struct Row {
    const char* text;
    int64_t ns;
  };
  const Row rows[] = {
      {"2025-03-28", 1743120000LL * 1000000000LL},
      {"2025-03-28T08:00:00", 1743148800LL * 1000000000LL},
      {"2025-03-28T08", 1743148800LL * 1000000000LL},  // missing fields count as 0
      {"2025-03-28T08:00:00.000Z", 1743148800LL * 1000000000LL},
      {"2025-03-28T08:00:00Z", 1743148800LL * 1000000000LL},
      {"2025-03-28Z", 1743120000LL * 1000000000LL},
      {"1970-01-01", 0},
  };
  for (const Row& r : rows) {
    Config c = with_venues({"a"});
    c.instruments.push_back(spot("a", "X"));
    c.instruments[0].expiry = r.text;
    EXPECT_EQ(build_instrument_table(c).instruments[0].expiry_ns, r.ns) << r.text;
  }
}

TEST(InstrumentTable, RefusedEntries) {
  struct Row {
    const char* name;
    // The lambdas capture nothing, so they convert to a plain function pointer. The edit runs
    // before the entry joins the config.
    void (*edit)(InstrumentConfig&);
    const char* error;
  };
  // Several rows sit one step past a limit: 21 symbol bytes against 20, a ninth decimal against
  // eight, hour 24 against 23. Signed 64-bit nanoseconds since 1970 run out in the year 2262, so
  // 2300 is refused rather than wrapped. An offset such as +02:00 is refused, not converted. With
  // an empty symbol the message falls back to naming the venue, "@a".
  const Row rows[] = {
      {"unknown venue", [](InstrumentConfig& i) { i.venue = "zz"; },
       "instrument X: unknown venue 'zz'"},
      {"symbol of 21 bytes", [](InstrumentConfig& i) { i.symbol = "ABCDEFGHIJKLMNOPQRSTU"; },
       "instrument symbol 'ABCDEFGHIJKLMNOPQRSTU' is too long"},
      {"asset class case", [](InstrumentConfig& i) { i.asset_class = "Spot"; },
       "instrument X: unknown asset_class 'Spot'"},
      {"zero tick", [](InstrumentConfig& i) { i.tick = "0"; }, "instrument X: tick must be > 0"},
      {"ninth decimal", [](InstrumentConfig& i) { i.tick = "0.000000001"; },
       "instrument X: tick '0.000000001' is not a valid decimal"},
      {"no lot", [](InstrumentConfig& i) { i.lot = ""; }, "instrument X: lot must be > 0"},
      {"lot below 1e-8", [](InstrumentConfig& i) { i.lot = "1e-9"; },
       "instrument X: lot '1e-9' is not a valid decimal"},
      {"lot with a bad exponent", [](InstrumentConfig& i) { i.lot = "1e"; },
       "instrument X: lot '1e' is not a valid decimal"},
      {"zero multiplier", [](InstrumentConfig& i) { i.contract_multiplier = "0"; },
       "instrument X: contract_multiplier must be > 0"},
      {"bad min_notional", [](InstrumentConfig& i) { i.min_notional = "abc"; },
       "instrument X: min_notional 'abc' is not a valid decimal"},
      {"expiry words", [](InstrumentConfig& i) { i.expiry = "March 28"; },
       "instrument X: bad expiry 'March 28'"},
      {"expiry with a blank before the time",
       [](InstrumentConfig& i) { i.expiry = "2025-03-28 08:00:00"; },
       "instrument X: bad expiry '2025-03-28 08:00:00'"},
      {"expiry with trailing text",
       [](InstrumentConfig& i) { i.expiry = "2025-03-28T08:00+02:00"; },
       "instrument X: bad expiry '2025-03-28T08:00+02:00'"},
      {"expiry with a bare T", [](InstrumentConfig& i) { i.expiry = "2025-03-28T"; },
       "instrument X: bad expiry '2025-03-28T'"},
      {"expiry two fields", [](InstrumentConfig& i) { i.expiry = "2025-03"; },
       "instrument X: bad expiry '2025-03'"},
      {"expiry month 13", [](InstrumentConfig& i) { i.expiry = "2025-13-01"; },
       "instrument X: bad expiry '2025-13-01'"},
      {"expiry hour 24", [](InstrumentConfig& i) { i.expiry = "2025-01-01T24:00:00"; },
       "instrument X: bad expiry '2025-01-01T24:00:00'"},
      {"expiry huge number", [](InstrumentConfig& i) { i.expiry = "99999999999999999999-01-01"; },
       "instrument X: bad expiry '99999999999999999999-01-01'"},
      {"expiry before 1970", [](InstrumentConfig& i) { i.expiry = "1969-12-31"; },
       "instrument X: bad expiry '1969-12-31'"},
      {"expiry past nanoseconds", [](InstrumentConfig& i) { i.expiry = "2300-01-01"; },
       "instrument X: bad expiry '2300-01-01'"},
      {"option type case", [](InstrumentConfig& i) { i.option_type = "Call"; },
       "instrument X: option_type must be call|put"},
      {"empty symbol", [](InstrumentConfig& i) { i.symbol = ""; },
       "instrument @a: invalid instrument"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Config c = with_venues({"a"});
    InstrumentConfig i = spot("a", "X");
    r.edit(i);
    c.instruments.push_back(i);
    EXPECT_EQ(build_error(c), r.error);
  }
}

// The lookup key is the venue number plus the symbol's exact bytes. BTCUSDT can therefore stand on
// both venues, btcusdt is a third instrument, and the prefix BTCUSD finds nothing. A venue number
// without entries gives none, not an error.
TEST(InstrumentTable, SymbolsAreUniquePerVenueAndCaseSensitive) {
  Config c = with_venues({"a", "b"});
  c.instruments = {spot("a", "BTCUSDT"), spot("b", "BTCUSDT"), spot("a", "btcusdt")};
  const InstrumentTable t = build_instrument_table(c);
  EXPECT_EQ(t.count, 3u);
  EXPECT_EQ(t.find(0, "BTCUSDT").get(), 0u);
  EXPECT_EQ(t.find(1, "BTCUSDT").get(), 1u);
  EXPECT_EQ(t.find(0, "btcusdt").get(), 2u);
  EXPECT_TRUE(t.find(1, "btcusdt").is_none());
  EXPECT_TRUE(t.find(0, "BTCUSD").is_none());
  EXPECT_TRUE(t.find(2, "BTCUSDT").is_none());

  c.instruments.push_back(spot("b", "BTCUSDT"));
  EXPECT_EQ(build_error(c), "instrument BTCUSDT@b: duplicate symbol");
}

// Instruments keep the config's order, while the keys are sorted for lookup and point back by id.
// BTCUSDT is listed first and gets id 0, yet its key is the fourth: venue a's ZZZ leads, then A,
// then BTC, which precedes BTCUSDT as its prefix.
TEST(InstrumentTable, IndexIsSortedByVenueThenBytesThenLength) {
  Config c = with_venues({"a", "b"});
  for (const char* s : {"BTCUSDT", "ETH", "BTC", "A", "ETHBTC"})
    c.instruments.push_back(spot("b", s));
  c.instruments.push_back(spot("a", "ZZZ"));
  const InstrumentTable t = build_instrument_table(c);
  ASSERT_EQ(t.key_count, 6u);
  const char* order[] = {"ZZZ", "A", "BTC", "BTCUSDT", "ETH", "ETHBTC"};
  const uint32_t ids[] = {5, 3, 2, 0, 1, 4};
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(t.keys[k].symbol_view(), order[k]) << k;
    EXPECT_EQ(t.keys[k].instrument, ids[k]) << k;
    EXPECT_EQ(t.find(t.keys[k].venue, order[k]).get(), ids[k]);
  }
  // The marker 255 in unused keys is above the venue numbers in use, so the array stays in order
  // past the last real key.
  EXPECT_EQ(t.keys[6].venue, 255);
}

// The 256 entries take ids 0 to 255. One more refuses the whole table instead of being dropped.
TEST(InstrumentTable, AtMost256Instruments) {
  Config c = with_venues({"a"});
  for (int k = 0; k < 256; ++k)
    c.instruments.push_back(spot("a", ("S" + std::to_string(k)).c_str()));
  const InstrumentTable full = build_instrument_table(c);
  EXPECT_EQ(full.count, 256u);
  EXPECT_EQ(full.find(0, "S255").get(), 255u);
  EXPECT_EQ(full.instruments[255].id, 255u);
  c.instruments.push_back(spot("a", "S256"));
  EXPECT_EQ(build_error(c), "instrument S256@a: too many instruments");
}

// Empty text gives the fallback, here 77. Digits past the eighth decimal are accepted while they
// are zero, so 0.10000000000 reads as 10000000 but 0.100000001 is refused. The field name passed
// in is used for the message.
TEST(InstrumentReaders, DecimalTextOfAnEntry) {
  const InstrumentConfig i = spot("a", "X");
  EXPECT_EQ(read_instrument_price("", i, "tick", 77), 77);
  EXPECT_EQ(read_instrument_price("0.10000000000", i, "tick", 0), 10000000);
  EXPECT_EQ(read_instrument_qty("2", i, "lot", 0), 200000000);
  try {
    (void)read_instrument_price("0.100000001", i, "strike", 0);
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "instrument X: strike '0.100000001' is not a valid decimal");
  }
}

// Without an instrument table, an entry's margin goes to the slot of its position in the config.
// An entry that names no margin leaves 0.
TEST(MarginTable, ByIndexWithoutATable) {
  Config c = with_venues({"a"});
  c.risk.check_balance = false;
  c.instruments = {spot("a", "X"), spot("a", "Y"), spot("a", "Z")};
  c.instruments[0].initial_margin = "0.1";
  c.instruments[2].initial_margin = "1";
  const MarginTable m = build_margin_table(c);
  EXPECT_FALSE(m.check_balance);
  EXPECT_EQ(m.initial_margin[0], 10000000);
  EXPECT_EQ(m.initial_margin[1], 0);
  EXPECT_EQ(m.initial_margin[2], 100000000);
}

// 1.00000001 is one unit above the limit: 100000001 against 100000000. Bad text and a value out of
// range share one message.
TEST(MarginTable, OutsideZeroToOneIsRefused) {
  for (const char* text : {"1.00000001", "-0.1", "abc", "0.000000001"}) {
    Config c = with_venues({"a"});
    c.instruments = {spot("a", "X")};
    c.instruments[0].initial_margin = text;
    try {
      (void)build_margin_table(c);
      ADD_FAILURE() << text;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("instrument X@a: initial_margin '") + text +
                                           "' must be a decimal in [0, 1]");
    }
  }
}

// Given a table, the margins follow its rows, and each row is matched to a config entry by venue
// name and symbol rather than by position. After the swap row 0 is b's X with 0.5 and row 1 is a's
// X with 0.2.
TEST(MarginTable, MatchedThroughTheTableByVenueNameAndSymbol) {
  Config c = with_venues({"a", "b"});
  c.instruments = {spot("a", "X"), spot("b", "X")};
  c.instruments[0].initial_margin = "0.2";
  c.instruments[1].initial_margin = "0.5";
  InstrumentTable t = build_instrument_table(c);
  // A session table that lists b's instrument first.
  std::swap(t.instruments[0], t.instruments[1]);
  MarginTable m = build_margin_table(c, &t);
  EXPECT_EQ(m.initial_margin[0], 50000000);
  EXPECT_EQ(m.initial_margin[1], 20000000);

  // Venue names given by the caller take over; an unmatched name leaves 0.
  const std::vector<std::string> names = {"b", "other"};
  m = build_margin_table(c, &t, names);
  EXPECT_EQ(m.initial_margin[0], 0);         // venue 1 -> "other": no entry
  EXPECT_EQ(m.initial_margin[1], 50000000);  // venue 0 -> "b"
}

}  // namespace
}  // namespace quovix
