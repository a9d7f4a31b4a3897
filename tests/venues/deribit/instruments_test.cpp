/*
 * Feeds JSON texts to parse_instruments and checks the two things it gives back: a text, empty on
 * success, and the InstrumentRecord values appended to the caller's vector. Decimal members are
 * expected as int64 scaled by 1e8, commissions as doubles, and timestamps as the plain integers of
 * the reply. The tests move from a realistic reply to whole-reply errors, then to single members,
 * tick size steps and repeated calls on one vector. Members fall into two groups: the name,
 * tick_size, contract_size and min_trade_amount are required and fail the entry with a text, while
 * optional scalar members fall back to a default without one.
 */
#include "venues/deribit/instruments.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quovix::venues::deribit {
namespace {

// One unit in the fixed-point scale of the expected values: a JSON 0.0005 becomes 0.0005 x
// 100,000,000 = 50,000. As an int64_t it also widens products such as 5000 * kInsE8, which would
// not fit 32 bits.
constexpr int64_t kInsE8 = 100'000'000;

// Passes the exact byte length and leaves out as it is, so a test can put records in it beforehand
// and see whether they survive the call.
std::string ins_parse(const std::string& body, std::vector<InstrumentRecord>& out) {
  return parse_instruments(body.data(), body.size(), out);
}

// A put and the perpetual as the venue lists them, with members the reader skips.
const char* const kInsReply = R"({"jsonrpc":"2.0","id":2,"result":[
 {"tick_size":0.0005,"tick_size_steps":[{"above_price":0.005,"tick_size":0.001},
   {"above_price":0.001,"tick_size":0.0001}],"taker_commission":0.0003,"strike":5000,
  "settlement_period":"month","settlement_currency":"BTC","rfq":false,"quote_currency":"BTC",
  "price_index":"btc_usd","option_type":"put","min_trade_amount":0.1,"maker_commission":0.0003,
  "kind":"option","is_active":true,"instrument_name":"BTC-29SEP23-5000-P","instrument_id":124,
  "expiration_timestamp":1695974400000,"creation_timestamp":1664524802000,
  "counter_currency":"USD","contract_size":1.0,"block_trade_tick_size":0.0001,
  "block_trade_min_trade_amount":25,"block_trade_commission":0.0003,"base_currency":"BTC"},
 {"tick_size":0.5,"taker_commission":0.0005,"settlement_period":"perpetual",
  "settlement_currency":"BTC","quote_currency":"USD","min_trade_amount":10,
  "max_liquidation_commission":0.0075,"max_leverage":50,"maker_commission":0,"kind":"future",
  "is_active":true,"instrument_name":"BTC-PERPETUAL","instrument_id":210838,
  "instrument_type":"reversed","future_type":"reversed","expiration_timestamp":32503708800000,
  "creation_timestamp":1534242287000,"counter_currency":"USD","contract_size":10,
  "base_currency":"BTC","state":"open"}],
 "usIn":1695000000000000,"usOut":1695000000000900,"usDiff":900,"testnet":false})";

// The two entries complement each other: the put has a strike, an option type and steps but no
// state or instrument_type, and the perpetual has it the other way round. Between them both the
// filled value and the default of those members are checked.
TEST(DeribitInstrumentsTest, ReadsAnOptionAndThePerpetual) {
  std::vector<InstrumentRecord> out;
  ASSERT_EQ(ins_parse(kInsReply, out), "");
  // Has to stop the test on failure, since out[0] and out[1] are read below without another check.
  ASSERT_EQ(out.size(), 2u);

  const InstrumentRecord& put = out[0];
  EXPECT_EQ(put.instrument_name, "BTC-29SEP23-5000-P");
  EXPECT_EQ(put.kind, "option");
  EXPECT_EQ(put.option_type, "put");
  // The entry has no instrument_type, and a missing text member gives an empty string rather than
  // an error. The same holds for state below.
  EXPECT_EQ(put.instrument_type, "");
  EXPECT_EQ(put.settlement_period, "month");
  EXPECT_EQ(put.base_currency, "BTC");
  EXPECT_EQ(put.quote_currency, "BTC");
  EXPECT_EQ(put.counter_currency, "USD");
  EXPECT_EQ(put.settlement_currency, "BTC");
  EXPECT_EQ(put.state, "");
  EXPECT_TRUE(put.is_active);
  EXPECT_EQ(put.tick_size, 50'000);
  ASSERT_EQ(put.tick_size_steps.size(), 2u);  // as listed, not sorted
  // Above 0.005 the step is 0.001, which at the 1e8 scale gives 500,000 and 100,000. The second
  // step is 0.001 and 0.0001, so the list runs downwards by price, as in the reply.
  EXPECT_EQ(put.tick_size_steps[0].above_price, 500'000);
  EXPECT_EQ(put.tick_size_steps[0].tick_size, 100'000);
  EXPECT_EQ(put.tick_size_steps[1].above_price, 100'000);
  EXPECT_EQ(put.tick_size_steps[1].tick_size, 10'000);
  EXPECT_EQ(put.contract_size, kInsE8);
  EXPECT_EQ(put.min_trade_amount, kInsE8 / 10);
  EXPECT_EQ(put.strike, 5000 * kInsE8);
  // Timestamps are not multiplied by 1e8; the integer comes through as sent.
  EXPECT_EQ(put.expiration_timestamp, 1'695'974'400'000);
  // Commissions stay binary doubles, so the comparison allows a few units in the last place, while
  // the scaled integers above must match exactly.
  EXPECT_DOUBLE_EQ(put.maker_commission, 0.0003);
  EXPECT_DOUBLE_EQ(put.taker_commission, 0.0003);

  const InstrumentRecord& perp = out[1];
  EXPECT_EQ(perp.instrument_name, "BTC-PERPETUAL");
  EXPECT_EQ(perp.kind, "future");
  EXPECT_EQ(perp.option_type, "");
  EXPECT_EQ(perp.instrument_type, "reversed");
  EXPECT_EQ(perp.settlement_period, "perpetual");
  EXPECT_EQ(perp.state, "open");
  EXPECT_EQ(perp.tick_size, kInsE8 / 2);
  EXPECT_TRUE(perp.tick_size_steps.empty());
  EXPECT_EQ(perp.contract_size, 10 * kInsE8);
  EXPECT_EQ(perp.min_trade_amount, 10 * kInsE8);
  // A missing strike reads as 0, the same as a strike of 0 would, so the value alone does not tell
  // whether the reply had one.
  EXPECT_EQ(perp.strike, 0);
  EXPECT_EQ(perp.expiration_timestamp, 32'503'708'800'000);
  EXPECT_DOUBLE_EQ(perp.maker_commission, 0.0);
  EXPECT_DOUBLE_EQ(perp.taker_commission, 0.0005);
}

// Whole replies: the text returned and how many records were appended.
TEST(DeribitInstrumentsTest, Replies) {
  // The smallest entry the reader accepts: the name and the three required decimals. The cases
  // splice it into larger bodies to show which entries survive a failure elsewhere.
  const std::string ok = R"({"instrument_name":"A","tick_size":1,"contract_size":1,)"
                         R"("min_trade_amount":1})";
  // Here records counts what this one call appended, which can be above 0 even when error is not
  // empty.
  struct Case {
    const char* name;
    std::string body;
    const char* error;
    std::size_t records;
  };
  // An error object wins over a result wherever it stands in the reply, while an error that is
  // null or a string is passed over. A code that is missing or no integer reads as 0 and a missing
  // message as nothing, which leaves the trailing space in "error 13 ". Entries read before a bad
  // one stay: with the third failing, two records remain. A body cut short yields none, even if
  // whole entries precede the cut, but a comma missing inside the second entry still leaves the
  // first.
  const Case cases[] = {
      {"empty body", "", "get_instruments: invalid JSON", 0},
      {"not JSON", "<html>502</html>", "get_instruments: invalid JSON", 0},
      {"top level an array", "[" + ok + "]", "get_instruments: invalid JSON", 0},
      {"top level a string", R"("result")", "get_instruments: invalid JSON", 0},
      {"error beside a result",
       R"({"error":{"code":10009,"message":"not_enough_funds"},"result":[)" + ok + "]}",
       "get_instruments: error 10009 not_enough_funds", 0},
      {"error after the result",
       R"({"result":[)" + ok + R"(],"error":{"message":"Invalid params","code":-32602}})",
       "get_instruments: error -32602 Invalid params", 0},
      {"error without code", R"({"error":{"message":"m"}})", "get_instruments: error 0 m", 0},
      {"error without message", R"({"error":{"code":13}})", "get_instruments: error 13 ", 0},
      {"error code not an integer", R"({"error":{"code":"13","message":7}})",
       "get_instruments: error 0 ", 0},
      {"error null is no error", R"({"error":null,"result":[)" + ok + "]}", "", 1},
      {"error a string is no error", R"({"error":"x","result":[)" + ok + "]}", "", 1},
      {"empty result", R"({"result":[]})", "", 0},
      {"result an object", R"({"result":{}})", "get_instruments: missing result", 0},
      {"result null", R"({"result":null})", "get_instruments: missing result", 0},
      {"no result", R"({"jsonrpc":"2.0","id":2})", "get_instruments: missing result", 0},
      {"entry a number", R"({"result":[)" + ok + ",7]}", "get_instruments: entry is not an object",
       1},
      {"entry an array", R"({"result":[[]]})", "get_instruments: entry is not an object", 0},
      {"the third entry fails", R"({"result":[)" + ok + "," + ok + R"(,{"tick_size":1}]})",
       "get_instruments: entry without instrument_name", 2},
      // A cut body is no document: none of its entries is taken.
      {"cut inside an entry", R"({"result":[)" + ok + R"(,{"instrument_name":"B","tick_size":1,)",
       "get_instruments: invalid JSON", 0},
      {"cut after the last entry", R"({"result":[)" + ok + "]", "get_instruments: invalid JSON", 0},
      // Breaks the parser meets only when it reads there.
      {"a comma missing inside an entry",
       R"({"result":[)" + ok + R"(,{"instrument_name":"B" "tick_size":1}]})",
       "get_instruments: entry is not an object", 1},
      {"a colon missing at the top", R"({"id" 2,"result":[)" + ok + "]}",
       "get_instruments: invalid JSON", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector starts with one record, so the loop also shows that a call neither clears nor
    // overwrites earlier content, whether it succeeds or fails.
    std::vector<InstrumentRecord> out(1);
    out[0].instrument_name = "EARLIER-CALL";
    EXPECT_EQ(ins_parse(c.body, out), c.error);
    // When the third entry fails this is 1 + 2 = 3 although a text was returned. A caller that
    // wants all or nothing has to drop the appended records itself.
    ASSERT_EQ(out.size(), 1 + c.records);
    EXPECT_EQ(out[0].instrument_name, "EARLIER-CALL");
  }
}

// One entry, the minimal members plus or instead of one; the figure a case looks at.
TEST(DeribitInstrumentsTest, EntryMembers) {
  // Left without braces so that a case can add one optional member, as in "{" + base +
  // R"(,"strike":null})". Cases that change a required member write out the whole entry instead,
  // because adding to base would give the same key twice.
  const std::string base = R"("instrument_name":"X","tick_size":1,"contract_size":1,)"
                           R"("min_trade_amount":1)";
  struct Case {
    const char* name;
    std::string entry;
    const char* error;
    // A pointer to member lets one table check five different int64 fields. A null pointer marks
    // the cases that must fail and leave no record.
    int64_t InstrumentRecord::*field;
    int64_t want;
  };
  using R = InstrumentRecord;
  // The required decimals must be JSON numbers that fit int64 after scaling: 1e20 becomes 1e28,
  // far above about 9.2e18, and is refused, while 0 and -0.5 pass because only the form is judged.
  // Digits past 1e-8 are rounded: 0.000000015 is 1.5 units and becomes 2. A strike or expiry of
  // the wrong type leaves 0 without an error. The expiry takes plain integers only, so 1e12 and
  // 1695974400000.0 both read as 0, as does 9223372036854775808, one above INT64_MAX.
  const Case cases[] = {
      {"tick_size 0 is kept",
       R"({"instrument_name":"X","tick_size":0,"contract_size":1,)"
       R"("min_trade_amount":1})",
       "", &R::tick_size, 0},
      {"tick_size in exponent form",
       R"({"instrument_name":"X","tick_size":5e-4,)"
       R"("contract_size":1,"min_trade_amount":1})",
       "", &R::tick_size, 50'000},
      {"tick_size negative is kept",
       R"({"instrument_name":"X","tick_size":-0.5,)"
       R"("contract_size":1,"min_trade_amount":1})",
       "", &R::tick_size, -kInsE8 / 2},
      {"tick_size as a string",
       R"({"instrument_name":"X","tick_size":"0.5","contract_size":1,)"
       R"("min_trade_amount":1})",
       "get_instruments: bad tick_size for X", nullptr, 0},
      {"tick_size null",
       R"({"instrument_name":"X","tick_size":null,"contract_size":1,)"
       R"("min_trade_amount":1})",
       "get_instruments: bad tick_size for X", nullptr, 0},
      {"tick_size 1e20",
       R"({"instrument_name":"X","tick_size":1e20,"contract_size":1,)"
       R"("min_trade_amount":1})",
       "get_instruments: bad tick_size for X", nullptr, 0},
      {"no tick_size", R"({"instrument_name":"X","contract_size":1,"min_trade_amount":1})",
       "get_instruments: bad tick_size for X", nullptr, 0},
      {"contract_size 1E1",
       R"({"instrument_name":"X","tick_size":1,"contract_size":1E1,)"
       R"("min_trade_amount":1})",
       "", &R::contract_size, 10 * kInsE8},
      {"contract_size an object",
       R"({"instrument_name":"X","tick_size":1,"contract_size":{},)"
       R"("min_trade_amount":1})",
       "get_instruments: bad contract_size for X", nullptr, 0},
      {"no contract_size", R"({"instrument_name":"X","tick_size":1,"min_trade_amount":1})",
       "get_instruments: bad contract_size for X", nullptr, 0},
      {"min_trade_amount true",
       R"({"instrument_name":"X","tick_size":1,"contract_size":1,)"
       R"("min_trade_amount":true})",
       "get_instruments: bad min_trade_amount for X", nullptr, 0},
      {"min_trade_amount of 20 digits",
       R"({"instrument_name":"X","tick_size":1,"contract_size":1,)"
       R"("min_trade_amount":12345678901234567890})",
       "get_instruments: bad min_trade_amount for X", nullptr, 0},
      {"min_trade_amount rounded at 1e-8",
       R"({"instrument_name":"X","tick_size":1,"contract_size":1,)"
       R"("min_trade_amount":0.000000015})",
       "", &R::min_trade_amount, 2},
      {"strike null stays 0", "{" + base + R"(,"strike":null})", "", &R::strike, 0},
      {"strike as a string stays 0", "{" + base + R"(,"strike":"5000"})", "", &R::strike, 0},
      {"strike", "{" + base + R"(,"strike":72500.5})", "", &R::strike, 7'250'050'000'000},
      {"expiry at INT64_MAX", "{" + base + R"(,"expiration_timestamp":9223372036854775807})", "",
       &R::expiration_timestamp, INT64_MAX},
      {"expiry negative", "{" + base + R"(,"expiration_timestamp":-5})", "",
       &R::expiration_timestamp, -5},
      {"expiry past 64 bits", "{" + base + R"(,"expiration_timestamp":9223372036854775808})", "",
       &R::expiration_timestamp, 0},
      {"expiry with a fraction", "{" + base + R"(,"expiration_timestamp":1695974400000.0})", "",
       &R::expiration_timestamp, 0},
      {"expiry in exponent form", "{" + base + R"(,"expiration_timestamp":1e12})", "",
       &R::expiration_timestamp, 0},
      {"expiry as a string", "{" + base + R"(,"expiration_timestamp":"1695974400000"})", "",
       &R::expiration_timestamp, 0},
      {"name empty",
       R"({"instrument_name":"","tick_size":1,"contract_size":1,)"
       R"("min_trade_amount":1})",
       "get_instruments: entry without instrument_name", nullptr, 0},
      {"name a number",
       R"({"instrument_name":5,"tick_size":1,"contract_size":1,)"
       R"("min_trade_amount":1})",
       "get_instruments: entry without instrument_name", nullptr, 0},
      {"members in another order",
       R"({"min_trade_amount":3,"contract_size":2,"strike":4,)"
       R"("tick_size":1,"instrument_name":"X"})",
       "", &R::strike, 4 * kInsE8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InstrumentRecord> out;
    // The envelope holds nothing but result, which is enough: jsonrpc and id are not required.
    const std::string body = R"({"result":[)" + c.entry + "]}";
    EXPECT_EQ(ins_parse(body, out), c.error);
    // A refused entry must not leave a half-filled record behind. The continue also keeps the null
    // member pointer from being applied below.
    if (c.field == nullptr) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].*c.field, c.want);
  }
}

// Covers the optional flag, number and text members, whose wrong types fall back to false, 0.0 and
// an empty string while the entry is still accepted.
TEST(DeribitInstrumentsTest, ActiveFlagCommissionsAndTexts) {
  // All three expected values are compared in each case, so a case about one member also shows
  // that the other two keep their defaults.
  struct Case {
    const char* name;
    const char* members;
    bool active;
    double maker;
    const char* kind;
  };
  const Case cases[] = {
      {"active true", R"("is_active":true)", true, 0.0, ""},
      {"active false", R"("is_active":false)", false, 0.0, ""},
      {"active as a string", R"("is_active":"true")", false, 0.0, ""},
      {"active as a number", R"("is_active":1)", false, 0.0, ""},
      {"maker commission an integer", R"("maker_commission":1)", false, 1.0, ""},
      {"maker commission negative", R"("maker_commission":-0.0001)", false, -0.0001, ""},
      {"maker commission a string", R"("maker_commission":"0.1")", false, 0.0, ""},
      {"maker commission out of range", R"("maker_commission":1e400)", false, 0.0, ""},
      // 110 significant digits: simdjson's own On-Demand reader gives 4.1e-89 for this one.
      {"maker commission of many digits",
       R"("maker_commission":0.55555555555555555555555555555555555555555555555555555555555555555)"
       R"(555555555555555555555555555555555555555550005)",
       false, 0.5555555555555556, ""},
      {"text unescaped", R"("kind":"\u0041b\"c")", false, 0.0, "Ab\"c"},
      {"text of another type", R"("kind":["future"])", false, 0.0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first piece is made a std::string because the + operator cannot join two C strings.
    const std::string body = std::string(R"({"result":[{"instrument_name":"X","tick_size":1,)") +
                             R"("contract_size":1,"min_trade_amount":1,)" + c.members + "}]}";
    std::vector<InstrumentRecord> out;
    ASSERT_EQ(ins_parse(body, out), "");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].is_active, c.active);
    EXPECT_DOUBLE_EQ(out[0].maker_commission, c.maker);
    EXPECT_EQ(out[0].kind, c.kind);
  }
}

// The list as a whole is optional, but its elements are strict: null, an object or an empty array
// give no steps, whereas one bad element inside an array refuses the entire entry.
TEST(DeribitInstrumentsTest, TickSizeSteps) {
  struct Case {
    const char* name;
    const char* steps;
    bool ok;
    std::vector<TickSizeStep> want;
  };
  // Expected pairs are above_price first, then tick_size, whatever the member order in the JSON:
  // {"tick_size":0.5,"above_price":10} becomes {10 * kInsE8, kInsE8 / 2}.
  const Case cases[] = {
      {"empty list", "[]", true, {}},
      {"null", "null", true, {}},
      {"an object", R"({"above_price":1,"tick_size":1})", true, {}},
      {"out of order, kept as listed",
       R"([{"above_price":1000,"tick_size":3},{"tick_size":0.5,"above_price":10}])",
       true,
       {{1000 * kInsE8, 3 * kInsE8}, {10 * kInsE8, kInsE8 / 2}}},
      {"more than four, all kept",
       R"([{"above_price":1,"tick_size":1},{"above_price":2,"tick_size":1},)"
       R"({"above_price":3,"tick_size":1},{"above_price":4,"tick_size":1},)"
       R"({"above_price":5,"tick_size":1}])",
       true,
       {{kInsE8, kInsE8},
        {2 * kInsE8, kInsE8},
        {3 * kInsE8, kInsE8},
        {4 * kInsE8, kInsE8},
        {5 * kInsE8, kInsE8}}},
      {"a step without tick_size", R"([{"above_price":1000}])", false, {}},
      {"a step with a string", R"([{"above_price":"1000","tick_size":1}])", false, {}},
      {"a step that is a number", "[5]", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = std::string(R"({"result":[{"instrument_name":"X","tick_size":1,)") +
                             R"("contract_size":1,"min_trade_amount":1,"tick_size_steps":)" +
                             c.steps + "}]}";
    std::vector<InstrumentRecord> out;
    const std::string err = ins_parse(body, out);
    // The text names the instrument but not the step, and the entry is not appended without its
    // steps. The want column plays no part in these cases.
    if (!c.ok) {
      EXPECT_EQ(err, "get_instruments: bad tick_size_steps for X");
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(err, "");
    ASSERT_EQ(out.size(), 1u);
    // Equal sizes must be certain before the loop indexes both lists.
    ASSERT_EQ(out[0].tick_size_steps.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(out[0].tick_size_steps[i].above_price, c.want[i].above_price);
      EXPECT_EQ(out[0].tick_size_steps[i].tick_size, c.want[i].tick_size);
    }
  }
}

// One vector across the calls of a load: every call appends behind the earlier ones.
TEST(DeribitInstrumentsTest, CallsAppend) {
  std::vector<InstrumentRecord> out;
  ASSERT_EQ(ins_parse(kInsReply, out), "");
  ASSERT_EQ(ins_parse(R"({"result":[{"instrument_name":"ETH-PERPETUAL","tick_size":0.05,)"
                      R"("contract_size":1,"min_trade_amount":1}]})",
                      out),
            "");
  // Two records from the first reply and one from the second. The new one sits at index 2, and
  // index 0 still holds the put.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].instrument_name, "BTC-29SEP23-5000-P");
  EXPECT_EQ(out[2].instrument_name, "ETH-PERPETUAL");
  EXPECT_EQ(out[2].tick_size, 5'000'000);
}

}  // namespace
}  // namespace quovix::venues::deribit
