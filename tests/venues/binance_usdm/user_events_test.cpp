/*
 * Checks how raw user data frames become fixed-layout binary events, result flags and counters.
 * Each test composes a JSON frame, passes it through the fixture's run into dispatch_user_event,
 * and then reads the output buffer at literal byte offsets, so these tests also pin the event
 * layout. The buffer is prefilled with 0xEE, which makes stray writes visible. The last three
 * tests compare two readers of order updates, a text reader for compact frames and a general
 * simdjson pass, and require that they agree wherever the text reader takes a frame.
 */
#include "venues/binance_usdm/user_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "venues/stream_fixtures.hpp"

namespace quovix::venues::binance_usdm {
namespace {

using venues::test::at;
using venues::test::Padded;
using venues::test::text_at;

// The own venue and the lookup venue differ on purpose for the checks: events must carry 3 in byte
// 6, and a parser that mixed up the two ids would show 1 there.
constexpr uint8_t kUeVenue = 3;
constexpr uint8_t kUeLookup = 1;
constexpr int64_t kUeRecvNs = 1'700'000'000'999'000'001;
constexpr uint64_t kUeRecvTsc = 91;
// Prices and quantities are expected as integers scaled by this factor, so 0.004 is 400'000.
constexpr int64_t kUeE8 = 100'000'000;

// Holds one parser and one output buffer for the whole test. Counters therefore add up over
// successive run calls, and bytes written by an earlier frame stay until the test fills the buffer
// again.
class UsdmUserEventsTest : public ::testing::Test {
 protected:
  UsdmUserEventsTest() {
    btc = inst.add(kUeVenue, "BTCUSDT", "BTC", "USDT", kUeLookup);
    eth = inst.add(kUeVenue, "ETHUSDT", "ETH", "USDT", kUeLookup);
    parser = std::make_unique<UserEventParser>(*inst.index, *inst.table, kUeVenue, kUeLookup, 4096);
    // 0xEE is neither zero nor a plausible field value here, so a byte that should have been
    // cleared and a byte that should not have been written can both be told apart from a correct
    // one.
    buffer.assign(kUserEventBufferBytes, 0xEE);
  }
  UserEventResult run(const std::string& text, std::size_t capacity = kUserEventBufferBytes) {
    // The padded copy of the text lives only until run returns, so tests look at the returned
    // result and the buffer, not at the frame. A smaller capacity limits what the parser may write
    // while the real buffer stays full size, which lets a test look past the limit.
    const Padded f(text);
    return dispatch_user_event(*parser, f.len, f.data(), kUeRecvNs, kUeRecvTsc, buffer.data(),
                               capacity);
  }
  const uint8_t* event(std::size_t offset) const { return buffer.data() + offset; }
  // The range is half open: zero(12, 32) covers bytes 12 to 31.
  bool zero(std::size_t from, std::size_t to) const {
    return std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(from),
                       buffer.begin() + static_cast<std::ptrdiff_t>(to),
                       [](uint8_t b) { return b == 0; });
  }
  bool untouched() const {
    // Looks at the first 512 bytes only, which is room for two fill events or four of the 128-byte
    // ones.
    return std::all_of(buffer.begin(), buffer.begin() + 512, [](uint8_t b) { return b == 0xEE; });
  }

  venues::test::Instruments inst;
  uint32_t btc = 0;
  uint32_t eth = 0;
  std::unique_ptr<UserEventParser> parser;
  std::vector<uint8_t> buffer;
};

// An ORDER_TRADE_UPDATE as the venue sends it, with the order object's members overridable.
std::string ue_order_update(const std::string& x, const std::string& extra = "",
                            const std::string& client = "qv00000000002a") {
  // The event's own T ends in 099 and the order object's T in 098, so a test can tell which one
  // was read. The extra text goes in raw behind the last member and must bring its leading comma.
  // The default client id ends in hexadecimal 2a, which is 42 in the events.
  return R"({"e":"ORDER_TRADE_UPDATE","E":1700000000100,"T":1700000000099,"o":{"s":"BTCUSDT","c":")" +
         client +
         R"(","S":"SELL","o":"LIMIT","f":"GTC","q":"0.010","p":"43000","ap":"43000.5","sp":"0","x":")" +
         x +
         R"(","X":"PARTIALLY_FILLED","i":8886774,"l":"0.004","z":"0.006","L":"43000.5","N":"USDT","n":"0.0172","T":1700000000098,"t":555,"b":"0","a":"0","m":true,"R":false,"wt":"CONTRACT_PRICE","ot":"LIMIT","ps":"BOTH","cp":false,"rp":"0","pP":false,"si":0,"ss":0,"V":"NONE","pm":"NONE","gtd":0)" +
         extra + "}}";
}

// The frame with the order object's member key set to value (raw JSON).
std::string ue_set(std::string f, const std::string& key, const std::string& value) {
  const std::string needle = "\"" + key + "\":";
  // The search starts just behind the opening of the order object, so a key such as T is not taken
  // from the outer event. The key must be present, since a failed find is not handled.
  const std::size_t k = f.find(needle, f.find("\"o\":{") + 5) + needle.size();
  // A string value ends at its next quote and any other value at the next comma or brace. Values
  // holding escaped quotes, arrays or objects are therefore outside what this can replace.
  const std::size_t stop = f[k] == '"' ? f.find('"', k + 1) + 1 : f.find_first_of(",}", k);
  return f.replace(k, stop - k, value);
}

// The frame without the order object's member key.
std::string ue_drop(std::string f, const std::string& key) {
  // Setting the value to 0 first gives the member a known length, so it can be found and erased as
  // fixed text. With t this turns ,"t":555 into ,"t":0 before the erase.
  f = ue_set(std::move(f), key, "0");
  const std::string after = ",\"" + key + "\":0";
  const std::size_t at_after = f.find(after, f.find("\"o\":{"));
  if (at_after != std::string::npos) return f.erase(at_after, after.size());
  // Reached when no comma precedes the member, as with s at the head of the object. The comma
  // behind it goes instead, which keeps the JSON valid.
  const std::string first = "\"" + key + "\":0,";
  return f.erase(f.find(first, f.find("\"o\":{")), first.size());
}

std::string ue_with_member(const std::string& x, const std::string& key, const std::string& value) {
  // Builds on the default order update, so members not named here keep the values the fill test
  // spells out.
  return ue_set(ue_order_update(x), key, value);
}

std::string ue_without_member(const std::string& x, const std::string& key) {
  // Leaves the rest of the default frame intact, so the missing member is the only difference a
  // case shows.
  return ue_drop(ue_order_update(x), key);
}

// Walks the full 256-byte fill layout, including the gaps: padding must be written as zero, not
// left at 0xEE. Any change of the event layout has to be matched here.
TEST_F(UsdmUserEventsTest, TradeBecomesAWholeFillEvent) {
  const UserEventResult r = run(ue_order_update("TRADE"));
  ASSERT_EQ(r.status, kUserEvents);
  EXPECT_EQ(r.kind, kUserKindFill);
  EXPECT_EQ(r.bytes, 256u);
  EXPECT_EQ(r.count, 1u);
  const uint8_t* e = event(0);
  EXPECT_EQ(at<uint32_t>(e, 0), 256u);
  EXPECT_EQ(e[4], 9);
  EXPECT_EQ(e[5], 1);
  EXPECT_EQ(e[6], kUeVenue);
  EXPECT_EQ(e[7], 0);
  EXPECT_EQ(at<uint32_t>(e, 8), btc);
  EXPECT_TRUE(zero(12, 32));
  // The order object's T in milliseconds becomes nanoseconds: 1700000000098 times 1'000'000. The
  // outer T would have given 099.
  EXPECT_EQ(at<int64_t>(e, 32), 1'700'000'000'098'000'000);
  EXPECT_EQ(at<int64_t>(e, 40), kUeRecvNs);
  EXPECT_EQ(at<uint64_t>(e, 48), kUeRecvTsc);
  EXPECT_TRUE(zero(56, 64));
  // The digits behind the qv prefix are read as hexadecimal, so 2a gives 42.
  EXPECT_EQ(at<uint64_t>(e, 64), 42u);
  EXPECT_EQ(text_at(e, 72, 112), "8886774");
  EXPECT_EQ(text_at(e, 113, 153), "555");
  EXPECT_TRUE(zero(154, 160));
  // 43000.5 is written as 4'300'050 / 100 to keep the expectation in integers; the result is
  // 4'300'050'000'000.
  EXPECT_EQ(at<int64_t>(e, 160), 4'300'050 * kUeE8 / 100);
  EXPECT_EQ(at<int64_t>(e, 168), 400'000);
  EXPECT_EQ(at<int64_t>(e, 176), 600'000);
  // 0.010 ordered less 0.006 filled leaves 0.004. It equals the last quantity at offset 168 by
  // coincidence of the frame's numbers.
  EXPECT_EQ(at<int64_t>(e, 184), 400'000);  // q - z
  EXPECT_EQ(at<int64_t>(e, 192), 1'720'000);
  EXPECT_EQ(e[200], 1);  // sell
  EXPECT_EQ(e[201], 1);  // maker
  EXPECT_EQ(e[202], 0);  // quote
  EXPECT_EQ(e[203], 0);  // live, not replayed
  EXPECT_TRUE(zero(204, 256));
  EXPECT_EQ(parser->stats.order_updates, 1u);
}

// The outer stream wrapper must leave no trace in the event. The buffer is refilled between the
// two runs so that the second cannot pass on bytes left by the first.
TEST_F(UsdmUserEventsTest, CombinedStreamFormGivesTheSameBytes) {
  ASSERT_EQ(run(ue_order_update("TRADE")).status, kUserEvents);
  const std::vector<uint8_t> bare(buffer.begin(), buffer.begin() + 256);
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  ASSERT_EQ(run(R"({"stream":"key","data":)" + ue_order_update("TRADE") + "}").status, kUserEvents);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 256), bare);
}

// A fill without a usable trade id still needs a name, so it gets the order id, a dash and the
// scaled cumulative quantity. Order 42 with z 0.01 gives 42-1000000. As the cumulative quantity
// grows with each fill, the pair tells one fill of an order from the next.
TEST_F(UsdmUserEventsTest, ExecutionWithoutTradeIdIsNamedByOrderAndCumulative) {
  struct Case {
    const char* name;
    std::string frame;
  };
  // Only i and z are changed from the default frame, so each case then differs just in how its t
  // is unusable. The last one is 2 to the power 64, one more than an unsigned 64-bit integer
  // holds.
  const std::string named = ue_set(ue_set(ue_order_update("TRADE"), "i", "42"), "z", "\"0.01\"");
  const Case cases[] = {
      {"t 0", ue_set(named, "t", "0")},
      {"t absent", ue_drop(named, "t")},
      {"t not an integer", ue_set(named, "t", "\"555\"")},
      {"t past 64 bits", ue_set(named, "t", "18446744073709551616")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(c.frame).status, kUserEvents);
    EXPECT_EQ(text_at(event(0), 113, 153), "42-1000000");
    EXPECT_EQ(text_at(event(0), 72, 112), "42");
  }
}

// The execution type x alone picks the event here, since the frame's X stays PARTIALLY_FILLED
// throughout. Names are matched with their case, so a lower-case new is ignored like an unknown
// type. CALCULATED is reported as a fill, the same as TRADE.
TEST_F(UsdmUserEventsTest, ExecutionTypesPickTheEvent) {
  struct Case {
    const char* x;
    uint8_t status;
    uint8_t kind;
    uint8_t type;
  };
  const Case cases[] = {
      {"NEW", kUserEvents, kUserKindAck, 5},
      {"CANCELED", kUserEvents, kUserKindCanceled, 7},
      {"EXPIRED", kUserEvents, kUserKindExpired, 10},
      {"TRADE", kUserEvents, kUserKindFill, 9},
      {"CALCULATED", kUserEvents, kUserKindFill, 9},
      {"AMENDMENT", kUserIgnored, 0, 0},
      {"new", kUserIgnored, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    // Without the refill, the untouched check of an ignored type would see the event of an earlier
    // case.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    const UserEventResult r = run(ue_order_update(c.x));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.kind, c.kind);
    if (c.status != kUserEvents) {
      EXPECT_EQ(r.count, 0u);
      EXPECT_TRUE(untouched());
      continue;
    }
    const uint8_t* e = event(0);
    EXPECT_EQ(e[4], c.type);
    // Fills have the longer layout checked in the fill test; the offsets below hold only for the
    // 128-byte order events.
    if (c.type == 9) continue;
    EXPECT_EQ(r.bytes, 128u);
    EXPECT_EQ(at<uint32_t>(e, 0), 128u);
    EXPECT_EQ(at<uint32_t>(e, 8), btc);
    EXPECT_EQ(at<int64_t>(e, 32), 1'700'000'000'098'000'000);
    EXPECT_EQ(at<int64_t>(e, 40), kUeRecvNs);
    EXPECT_EQ(at<uint64_t>(e, 48), kUeRecvTsc);
    EXPECT_EQ(at<uint64_t>(e, 64), 42u);
    EXPECT_EQ(text_at(e, 72, 112), "8886774");
    EXPECT_EQ(e[113], 0);
    // An ack reports zero filled although the frame's z is 0.006; cancel and expiry carry that z
    // as 600'000.
    EXPECT_EQ(at<int64_t>(e, 120), c.type == 5 ? 0 : 600'000);
    EXPECT_TRUE(zero(12, 32));
    EXPECT_TRUE(zero(56, 64));
    EXPECT_TRUE(zero(114, 120));
  }
}

// An order whose client id is not of this system's form yields no ack, but its executions still
// change the position and so are reported. Such a fill carries order id 0 at offset 64, which is
// how a reader tells it from an own one.
TEST_F(UsdmUserEventsTest, ForeignOrdersGiveOnlyTheirFills) {
  const UserEventResult ack = run(ue_order_update("NEW", "", "web_AbCdEf"));
  EXPECT_EQ(ack.status, kUserIgnored);
  EXPECT_TRUE(untouched());
  const UserEventResult fill = run(ue_order_update("CALCULATED", "", "autoclose-1700000000"));
  ASSERT_EQ(fill.status, kUserEvents);
  EXPECT_EQ(fill.kind, kUserKindFill);
  EXPECT_EQ(at<uint64_t>(event(0), 64), 0u);
  EXPECT_EQ(at<int64_t>(event(0), 168), 400'000);
  // Both foreign frames count, the ignored ack as well as the reported fill.
  EXPECT_EQ(parser->stats.foreign_orders, 2u);
  // A zero id is not one of this system's either.
  EXPECT_EQ(run(ue_order_update("NEW", "", "qv000000000000")).status, kUserIgnored);
}

// The fee asset is coded against the instrument: 0 quote, 1 base, 2 any other. A zero or
// unreadable fee falls back to 0 with code 0 and does not refuse the fill, even when the asset
// named is BNB. Liquidity is maker (1) only for a real JSON true; an absent or quoted value counts
// as taker (2).
TEST_F(UsdmUserEventsTest, FeeCurrencySideAndLiquidity) {
  struct Case {
    const char* name;
    std::string frame;
    uint8_t fee_asset;
    uint8_t side;
    uint8_t liquidity;
    int64_t fee;
  };
  // Side and liquidity default to sell and maker, as in the base frame, so a case that changes one
  // member also shows that the other fields stay put. The fee 1e-3 is unreadable because of its
  // exponent form.
  const Case cases[] = {
      {"quote in lower case", ue_with_member("TRADE", "N", "\"usdt\""), 0, 1, 1, 1'720'000},
      {"base", ue_with_member("TRADE", "N", "\"BTC\""), 1, 1, 1, 1'720'000},
      {"third asset", ue_with_member("TRADE", "N", "\"BNB\""), 2, 1, 1, 1'720'000},
      {"no fee", ue_set(ue_with_member("TRADE", "N", "\"BNB\""), "n", "\"0\""), 0, 1, 1, 0},
      {"unreadable fee", ue_with_member("TRADE", "n", "\"1e-3\""), 0, 1, 1, 0},
      {"no commission", ue_drop(ue_without_member("TRADE", "n"), "N"), 0, 1, 1, 0},
      {"buy", ue_with_member("TRADE", "S", "\"BUY\""), 0, 0, 1, 1'720'000},
      {"taker", ue_with_member("TRADE", "m", "false"), 0, 1, 2, 1'720'000},
      {"maker absent", ue_without_member("TRADE", "m"), 0, 1, 2, 1'720'000},
      {"maker not a boolean", ue_with_member("TRADE", "m", "\"true\""), 0, 1, 2, 1'720'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(c.frame).status, kUserEvents);
    const uint8_t* e = event(0);
    EXPECT_EQ(e[202], c.fee_asset);
    EXPECT_EQ(e[200], c.side);
    EXPECT_EQ(e[201], c.liquidity);
    EXPECT_EQ(at<int64_t>(e, 192), c.fee);
  }
}

// Ordered and cumulative quantity are both 1, so the difference at offset 184 is exactly 0 while
// the filled amount is one whole unit, 100'000'000.
TEST_F(UsdmUserEventsTest, FilledOrderHasNothingRemaining) {
  ASSERT_EQ(run(ue_set(ue_with_member("TRADE", "q", "\"1\""), "z", "\"1\"")).status, kUserEvents);
  EXPECT_EQ(at<int64_t>(event(0), 184), 0);
  EXPECT_EQ(at<int64_t>(event(0), 176), kUeE8);
}

// Bad input is refused whole: nothing is reported and nothing written.
TEST_F(UsdmUserEventsTest, MalformedFramesWriteNothing) {
  // Most cases break one member of this frame, so the refusal can be put down to that member. They
  // cover NEW, CANCELED and CALCULATED too, because the required members are checked for those
  // types as well.
  const std::string trade = ue_order_update("TRADE");
  struct Case {
    const char* name;
    std::string frame;
  };
  // Decimals must be quoted and ids must be plain integers, so a bare 0.006 and a quoted 8886774
  // both fail. The order id is signed: 9223372036854775808 is one above the largest value it can
  // hold.
  const Case cases[] = {
      {"truncated", trade.substr(0, trade.size() - 9)},
      {"truncated inside", trade.substr(0, 120) + "}}"},
      {"z as a number", ue_with_member("TRADE", "z", "0.006")},
      {"z unreadable", ue_with_member("NEW", "z", "\"0.0.6\"")},
      {"i past 64 bits", ue_with_member("TRADE", "i", "9223372036854775808")},
      {"i as text", ue_with_member("NEW", "i", "\"8886774\"")},
      {"i with a fraction", ue_with_member("TRADE", "i", "8886774.0")},
      {"T missing", ue_without_member("TRADE", "T")},
      {"s missing", ue_without_member("CANCELED", "s")},
      {"l unreadable", ue_with_member("TRADE", "l", "\"abc\"")},
      {"L unreadable", ue_with_member("TRADE", "L", "\"\"")},
      {"q unreadable", ue_with_member("CALCULATED", "q", "\"-\"")},
      {"side neither BUY nor SELL", ue_with_member("TRADE", "S", "\"sell\"")},
      {"o not an object", R"({"e":"ORDER_TRADE_UPDATE","T":1,"o":[1]})"},
      {"o missing", R"({"e":"ORDER_TRADE_UPDATE","T":1})"},
      {"data not an object", R"({"stream":"k","data":[1]})"},
      {"array", "[]"},
      {"bare string", "\"ORDER_TRADE_UPDATE\""},
      {"empty", ""},
      {"a member inside an array",
       R"({"e":"ACCOUNT_UPDATE","T":1,"a":{"B":["a{":"USDT","bc"{"s":"B"}],"P":[]}})"},
      {"a value missing", R"({"e":"ORDER_TRADE_UPDATE","T":1,"o":{"s":,"c":"x"}})"},
  };
  // The counter must rise by exactly one per frame, so a frame counted twice or not at all fails
  // at its own case.
  uint64_t malformed = parser->stats.malformed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UserEventResult r = run(c.frame);
    EXPECT_EQ(r.status, kUserMalformed);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.bytes, 0u);
    // The buffer is not refilled in this loop, so one stray write fails this case and the ones
    // after it.
    EXPECT_TRUE(untouched());
    EXPECT_EQ(parser->stats.malformed, ++malformed);
  }
}

// A well-formed order update for an unlisted symbol has its own status, apart from both malformed
// and ignored. Events of other kinds are ignored, even when e is a number or missing, and must
// leave the margin mode unsaid so that no setting is read into them.
TEST_F(UsdmUserEventsTest, UnknownSymbolAndOtherEventsWriteNothing) {
  std::string other = ue_order_update("TRADE");
  other.replace(other.find("BTCUSDT"), 7, "SOLUSDT");
  EXPECT_EQ(run(other).status, kUserUnknownSymbol);
  EXPECT_EQ(parser->stats.unknown_symbols, 1u);
  // Registered under the lookup venue only: the own venue index finds nothing.
  for (const char* frame : {R"({"e":"TRADE_LITE","s":"BTCUSDT"})", R"({"e":5})", R"({"E":1})",
                            R"({"e":"STRATEGY_UPDATE","T":1})"}) {
    SCOPED_TRACE(frame);
    const UserEventResult r = run(frame);
    EXPECT_EQ(r.status, kUserIgnored);
    EXPECT_EQ(r.multi_assets, kMarginModeUnsaid);
  }
  // Covers all the frames above at once, since the buffer has not been refilled since the fixture
  // was built.
  EXPECT_TRUE(untouched());
}

std::string ue_account_update(const std::string& a) {
  // The argument is the raw JSON of the a member, so a case can pass an object of any shape. T is
  // 199 and E is 200, which shows that position events take their time from T.
  return R"({"e":"ACCOUNT_UPDATE","E":1700000000200,"T":1700000000199,"a":)" + a + "}";
}

std::string ue_position(const char* symbol, const char* amount, const char* entry,
                        const char* side = "BOTH") {
  // Amount and entry price are inserted inside quotes, so an unreadable number can be passed as
  // text. A case that needs an unquoted number has to write its position by hand.
  return std::string(R"({"s":")") + symbol + R"(","pa":")" + amount + R"(","ep":")" + entry +
         R"(","bep":"0","cr":"0","up":"0","mt":"cross","iw":"0","ps":")" + side + R"("})";
}

// Of four listed positions two become events, packed back to back at 0 and 128 in list order. The
// LONG row belongs to hedge mode and is counted as skipped; the SOLUSDT row has no instrument and
// is passed over without that count.
TEST_F(UsdmUserEventsTest, OneWayPositionsBecomePositionEvents) {
  const std::string a = R"({"m":"ORDER","B":[{"a":"USDT","wb":"100","cw":"100","bc":"0"}],"P":[)" +
                        ue_position("BTCUSDT", "-0.004", "43000.12345") + "," +
                        ue_position("BTCUSDT", "0.5", "1", "LONG") + "," +
                        ue_position("SOLUSDT", "1", "2") + "," +
                        ue_position("ETHUSDT", "2.5", "2000.123456789") + "]}";
  const UserEventResult r = run(ue_account_update(a));
  ASSERT_EQ(r.status, kUserEvents);
  EXPECT_EQ(r.kind, kUserKindPositions);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.bytes, 256u);
  EXPECT_EQ(r.funding_fee, 0);
  EXPECT_EQ(r.balances_changed, 1);
  struct Want {
    uint32_t instrument;
    int64_t qty;
    int64_t entry;
  };
  // The sign of the amount is kept, so a short of 0.004 is -400'000. An entry price with more than
  // eight decimals is rounded: 2000.123456789 scales to 200'012'345'678.9 and is stored as ...679,
  // not cut to ...678.
  const Want want[] = {{btc, -400'000, 4'300'012'345'000}, {eth, 250'000'000, 200'012'345'679}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const uint8_t* e = event(128 * i);
    EXPECT_EQ(at<uint32_t>(e, 0), 128u);
    EXPECT_EQ(e[4], 11);
    EXPECT_EQ(e[5], 1);
    EXPECT_EQ(e[6], kUeVenue);
    EXPECT_EQ(at<uint32_t>(e, 8), want[i].instrument);
    EXPECT_EQ(at<int64_t>(e, 32), 1'700'000'000'199'000'000);
    EXPECT_EQ(at<int64_t>(e, 40), kUeRecvNs);
    EXPECT_EQ(at<uint64_t>(e, 48), kUeRecvTsc);
    EXPECT_EQ(at<int64_t>(e, 64), want[i].qty);
    EXPECT_EQ(at<int64_t>(e, 72), want[i].entry);
    EXPECT_TRUE(zero(128 * i + 80, 128 * i + 128));
  }
  EXPECT_EQ(parser->stats.positions_skipped, 1u);
  EXPECT_EQ(parser->stats.position_events, 2u);
}

// The funding and balance flags are independent of whether an event is written, so a caller must
// look at them even when the status is ignored. An empty B is not a balance change, and a P that
// is not an array counts as no positions instead of as malformed.
TEST_F(UsdmUserEventsTest, AccountUpdateFlagsWithoutPositions) {
  struct Case {
    const char* name;
    std::string a;
    uint8_t status;
    uint8_t funding;
    uint8_t balances;
    uint32_t count;
  };
  const Case cases[] = {
      {"funding fee with balances", R"({"m":"FUNDING_FEE","B":[{"a":"USDT","wb":"99.5"}]})",
       kUserIgnored, 1, 1, 0},
      {"funding fee with a position",
       R"({"m":"FUNDING_FEE","B":[],"P":[)" + ue_position("BTCUSDT", "1", "2") + "]}", kUserEvents,
       1, 0, 1},
      {"no reason, empty balances", R"({"B":[],"P":"none"})", kUserIgnored, 0, 0, 0},
      {"hedge mode",
       R"({"m":"ORDER","P":[)" + ue_position("BTCUSDT", "1", "2", "LONG") + "," +
           ue_position("BTCUSDT", "-1", "2", "SHORT") + "]}",
       kUserIgnored, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UserEventResult r = run(ue_account_update(c.a));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.funding_fee, c.funding);
    EXPECT_EQ(r.balances_changed, c.balances);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.multi_assets, kMarginModeUnsaid);
  }
  // Totals over all cases: two hedge rows skipped, two funding updates, and one update with a
  // balance in it.
  EXPECT_EQ(parser->stats.positions_skipped, 2u);
  EXPECT_EQ(parser->stats.funding_fees, 2u);
  EXPECT_EQ(parser->stats.balance_updates, 1u);
}

// One bad position refuses the whole list: the readable BTCUSDT row before the broken ETHUSDT row
// is not reported either. The funding flag survives the refusal, so the funding payment is still
// noticed.
TEST_F(UsdmUserEventsTest, BrokenAccountUpdatesReportNoEventButKeepTheirFlags) {
  struct Case {
    const char* name;
    std::string frame;
    uint8_t funding;
  };
  const Case cases[] = {
      {"second amount unreadable",
       ue_account_update(R"({"m":"FUNDING_FEE","P":[)" + ue_position("BTCUSDT", "1", "2") + "," +
                         ue_position("ETHUSDT", "x", "2") + "]}"),
       1},
      {"entry price missing", ue_account_update(R"({"P":[{"s":"BTCUSDT","pa":"1","ps":"BOTH"}]})"),
       0},
      {"amount as a number",
       ue_account_update(R"({"P":[{"s":"BTCUSDT","pa":1,"ep":"2","ps":"BOTH"}]})"), 0},
      {"element not an object", ue_account_update(R"({"P":[1]})"), 0},
      {"T missing", R"({"e":"ACCOUNT_UPDATE","a":{"P":[]}})", 0},
      {"T as text", R"({"e":"ACCOUNT_UPDATE","T":"1","a":{"P":[]}})", 0},
      {"a not an object", R"({"e":"ACCOUNT_UPDATE","T":1,"a":[]})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UserEventResult r = run(c.frame);
    EXPECT_EQ(r.status, kUserMalformed);
    EXPECT_EQ(r.count, 0u);
    // Count and bytes are what say that nothing is to be read; this test makes no statement about
    // the buffer's content.
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.funding_fee, c.funding);
  }
  // The good first row of the opening case must not have been counted, so the counter follows
  // reported events and not parsed rows.
  EXPECT_EQ(parser->stats.position_events, 0u);
}

// Each position event takes 128 bytes, so a capacity of 256 holds two of the three. The rest is
// dropped without an error status, which means a caller has to offer enough room to get every
// position.
TEST_F(UsdmUserEventsTest, PositionsStopAtTheBufferEnd) {
  std::string list;
  for (int i = 0; i < 3; ++i) list += (i ? "," : "") + ue_position("BTCUSDT", "1", "2");
  const UserEventResult r = run(ue_account_update(R"({"P":[)" + list + "]}"), 256);
  ASSERT_EQ(r.status, kUserEvents);
  EXPECT_EQ(r.count, 2u);
  // The first byte past the given capacity still has its fill value, so the third event was not
  // even begun.
  EXPECT_EQ(buffer[256], 0xEE);
}

// Only a boolean j inside ai states the margin mode. A leverage change has no ai, and a quoted
// true is no boolean; both report the mode as unsaid, which must be kept distinct from 0, the
// value for false.
TEST_F(UsdmUserEventsTest, ConfigUpdateCarriesTheMarginMode) {
  struct Case {
    const char* frame;
    uint8_t mode;
  };
  const Case cases[] = {
      {R"({"e":"ACCOUNT_CONFIG_UPDATE","E":1,"T":1,"ai":{"j":true}})", 1},
      {R"({"e":"ACCOUNT_CONFIG_UPDATE","E":1,"T":1,"ai":{"j":false}})", 0},
      {R"({"e":"ACCOUNT_CONFIG_UPDATE","E":1,"T":1,"ac":{"s":"BTCUSDT","l":25}})",
       kMarginModeUnsaid},
      {R"({"e":"ACCOUNT_CONFIG_UPDATE","E":1,"T":1,"ai":{"j":"true"}})", kMarginModeUnsaid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    const UserEventResult r = run(c.frame);
    EXPECT_EQ(r.status, kUserIgnored);
    EXPECT_EQ(r.multi_assets, c.mode);
    EXPECT_EQ(r.count, 0u);
  }
  EXPECT_TRUE(untouched());
}

// Expiry arrives as a flag on an otherwise ignored result. The event time is a quoted number in
// this frame, and that must not make it malformed.
TEST_F(UsdmUserEventsTest, ListenKeyExpiredIsAFlag) {
  const UserEventResult r = run(
      R"({"stream":"key","data":{"e":"listenKeyExpired","E":"1700000000300","listenKey":"key"}})");
  EXPECT_EQ(r.status, kUserIgnored);
  EXPECT_EQ(r.listen_key_expired, 1);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(parser->stats.listen_key_expired, 1u);
  // The flag belongs to one result only: the next frame starts from 0 again, while the counters
  // keep running and the message count reaches 2.
  EXPECT_EQ(run(ue_order_update("NEW")).listen_key_expired, 0);
  EXPECT_EQ(parser->stats.messages, 2u);
}


// The frame with a blank after every colon and comma outside its strings: the same JSON,
// but not of the compact shape, so read by the general on-demand pass.
std::string ue_spread(const std::string& f) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    out += c;
    if (in_string) {
      // An escape is copied as a pair, so an escaped quote does not end the string. Otherwise
      // blanks would land inside text values and change what the frame says.
      if (c == '\\' && i + 1 < f.size()) {
        out += f[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ':' || c == ',') {
      out += ' ';
    }
  }
  return out;
}

// What the general reader takes of the frame's "o" object (ok false when it refuses it);
// the texts view its parser's buffers, kept here.
struct UeGeneralRead {
  // The string views in u point into these two members. The object must therefore outlive every
  // use of u, which is why the tests keep it in a named pointer for the whole comparison.
  simdjson::ondemand::parser json;
  simdjson::padded_string padded;
  OrderTradeUpdate u;
  bool ok = false;

  explicit UeGeneralRead(const std::string& text) : padded(text) {
    simdjson::ondemand::document doc;
    simdjson::ondemand::object root, o;
    if (json.iterate(padded).get(doc) != simdjson::SUCCESS ||
        doc.get_object().get(root) != simdjson::SUCCESS) {
      return;
    }
    // Points at the root for a bare frame and moves to the inner object when data is one, so the
    // code below serves both forms.
    simdjson::ondemand::object* event = &root;
    simdjson::ondemand::object inner;
    if (root.find_field_unordered("data").get_object().get(inner) == simdjson::SUCCESS) {
      event = &inner;
    }
    std::string_view name;
    // The unordered lookup finds e and o whichever comes first, which the case with o ahead of e
    // relies on. The checks run left to right, so name is compared only after it was read.
    if (event->find_field_unordered("e").get_string().get(name) != simdjson::SUCCESS ||
        name != "ORDER_TRADE_UPDATE" ||
        event->find_field_unordered("o").get_object().get(o) != simdjson::SUCCESS) {
      return;
    }
    ok = read_order_trade_update(o, u);
  }
};

void ue_expect_same(const OrderTradeUpdate& a, const OrderTradeUpdate& b) {
  // Compares member by member and carries on after a mismatch, so one failure lists every member
  // that differs. A member added to OrderTradeUpdate needs a line here, or the readers could
  // disagree on it unseen.
  EXPECT_EQ(a.symbol, b.symbol);
  EXPECT_EQ(a.client_order_id, b.client_order_id);
  EXPECT_EQ(a.side, b.side);
  EXPECT_EQ(a.order_qty, b.order_qty);
  EXPECT_EQ(a.execution_type, b.execution_type);
  EXPECT_EQ(a.order_id, b.order_id);
  EXPECT_EQ(a.last_qty, b.last_qty);
  EXPECT_EQ(a.cumulative_qty, b.cumulative_qty);
  EXPECT_EQ(a.last_price, b.last_price);
  EXPECT_EQ(a.commission_asset, b.commission_asset);
  EXPECT_EQ(a.commission, b.commission);
  EXPECT_EQ(a.trade_ms, b.trade_ms);
  EXPECT_EQ(a.trade_id, b.trade_id);
  EXPECT_EQ(a.maker, b.maker);
}

// Frames of the compact shape: the text reader takes each, and the events, result and
// counters are those of the same frame read by the general pass.
TEST_F(UsdmUserEventsTest, CompactFramesReadStraightMatchTheGeneralPass) {
  std::string other_symbol = ue_order_update("TRADE");
  other_symbol.replace(other_symbol.find("BTCUSDT"), 7, "SOLUSDT");
  const std::string trade = ue_order_update("TRADE");
  struct Case {
    const char* name;
    std::string frame;
  };
  // Taking a frame concerns its shape, not its values. The cases with side sell and last quantity
  // abc must be taken by the text reader, although dispatch then refuses both as malformed.
  const Case cases[] = {
      {"trade", trade},
      {"liquidation of a foreign order", ue_order_update("CALCULATED", "", "autoclose-17")},
      {"ack", ue_order_update("NEW")},
      {"canceled", ue_order_update("CANCELED")},
      {"expired", ue_order_update("EXPIRED")},
      {"amendment ignored", ue_order_update("AMENDMENT")},
      {"foreign ack ignored", ue_order_update("NEW", "", "web_abc")},
      {"combined stream", R"({"stream":"key","data":)" + trade + "}"},
      {"members in another order",
       R"({"o":{"T":1700000000098,"x":"TRADE","z":"0.006","L":"43000.5","l":"0.004","i":8886774,)"
       R"("q":"0.010","S":"BUY","c":"qv00000000002a","s":"ETHUSDT","m":false},"E":5,)"
       R"("e":"ORDER_TRADE_UPDATE"})"},
      {"no trade id, fee or maker", ue_drop(ue_drop(ue_drop(ue_drop(trade, "t"), "n"), "N"), "m")},
      {"fee in the base asset", ue_set(trade, "N", "\"BTC\"")},
      {"fee unreadable", ue_set(trade, "n", "\"x\"")},
      {"18-digit order id", ue_set(trade, "i", "999999999999999999")},
      {"order id 0", ue_set(trade, "i", "0")},
      {"filled", ue_set(trade, "z", "\"0.010\"")},
      {"overfilled", ue_set(trade, "z", "\"0.011\"")},
      {"buy", ue_set(trade, "S", "\"BUY\"")},
      {"side unreadable", ue_set(trade, "S", "\"sell\"")},
      {"last quantity unreadable", ue_set(trade, "l", "\"abc\"")},
      {"cumulative unreadable", ue_set(ue_order_update("NEW"), "z", "\"0.0.6\"")},
      {"unknown symbol", other_symbol},
      {"a skipped member of every kind",
       ue_order_update("TRADE", R"(,"xa":-1.5e-3,"xb":null,"xc":true,"xd":"","xe":0.25)")},
      {"a long key skipped", ue_order_update("TRADE", R"(,"somethingQuiteLong":"v")")},
      {"an empty key skipped", ue_order_update("TRADE", R"(,"":1)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Padded f(c.frame);
    OrderTradeUpdate fast;
    // Called directly, since dispatch gives the same result by either route and would not show
    // that the text reader had declined.
    ASSERT_TRUE(read_order_trade_frame(f.data(), f.len, fast));
    const auto general = std::make_unique<UeGeneralRead>(c.frame);
    ASSERT_TRUE(general->ok);
    ue_expect_same(fast, general->u);

    const std::string spread = ue_spread(c.frame);
    const Padded g(spread);
    OrderTradeUpdate none;
    // Proves that the blanks are enough to turn the text reader away, so the second run below
    // really goes through the general pass.
    ASSERT_FALSE(read_order_trade_frame(g.data(), g.len, none));

    std::fill(buffer.begin(), buffer.end(), 0xEE);
    const UserEventStats before = parser->stats;
    const UserEventResult a = run(c.frame);
    const std::vector<uint8_t> a_bytes(buffer.begin(), buffer.begin() + 512);
    const UserEventStats a_stats = parser->stats;
    // Puts the counters back to where the first run found them. Both runs then start equal, and
    // their totals can be compared as whole structs.
    parser->stats = before;
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    const UserEventResult b = run(spread);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(std::memcmp(&a_stats, &parser->stats, sizeof a_stats), 0);
    // 512 bytes are compared, twice the size of a fill, so a write beyond the event on either
    // route also shows up as a difference.
    EXPECT_EQ(a_bytes, std::vector<uint8_t>(buffer.begin(), buffer.begin() + 512));
  }
}

// Texts the text reader leaves to the general pass, which still reads them as before.
TEST_F(UsdmUserEventsTest, OtherShapesAreLeftToTheGeneralPass) {
  const std::string trade = ue_order_update("TRADE");
  struct Case {
    const char* name;
    std::string frame;
    uint8_t status;  // what the general pass makes of it
  };
  // The text reader stops at 18 digits for an order id, which cannot overflow a signed 64-bit
  // integer. 1000000000000000000 has 19 and does fit, so the general pass still makes an event of
  // it.
  const Case cases[] = {
      {"a blank", ue_spread(trade), kUserEvents},
      {"an escape in a read text", ue_set(trade, "c", R"("qv00000000002\u0061")"), kUserEvents},
      {"an escape in a skipped text", ue_set(trade, "wt", R"("CONTRACT\/PRICE")"), kUserEvents},
      {"a byte past ASCII", ue_set(trade, "V", "\"N\xC3\xA9\""), kUserEvents},
      {"a read member twice", ue_order_update("TRADE", R"(,"l":"0.001")"), kUserEvents},
      // The general pass takes the copy after "e", the text reader neither.
      {"o twice", R"({"o":{},)" + trade.substr(1), kUserEvents},
      {"a nested skipped value", ue_order_update("TRADE", R"(,"xa":[1])"), kUserEvents},
      {"an order id of 19 digits", ue_set(trade, "i", "1000000000000000000"), kUserEvents},
      {"a negative order id", ue_set(trade, "i", "-5"), kUserEvents},
      {"a leading zero", ue_set(trade, "t", "0555"), kUserEvents},
      {"trade id as text", ue_set(trade, "t", "\"555\""), kUserEvents},
      {"maker as text", ue_set(trade, "m", "\"true\""), kUserEvents},
      {"fee asset null", ue_set(trade, "N", "null"), kUserEvents},
      {"a required member missing", ue_drop(trade, "x"), kUserMalformed},
      {"another event", R"({"e":"ACCOUNT_UPDATE","T":1,"a":{"m":"ORDER","B":[],"P":[]}})",
       kUserIgnored},
      {"data in a bare frame", ue_order_update("TRADE").insert(1, R"("data":1,)"), kUserMalformed},
      {"stream without data", R"({"stream":"key","e":"ORDER_TRADE_UPDATE"})", kUserMalformed},
      {"trailing bytes", trade + "x", kUserMalformed},
      {"truncated", trade.substr(0, trade.size() - 1), kUserMalformed},
      {"a value cut short", ue_set(trade, "si", "-"), kUserEvents},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Padded f(c.frame);
    OrderTradeUpdate u;
    EXPECT_FALSE(read_order_trade_frame(f.data(), f.len, u));
    EXPECT_EQ(run(c.frame).status, c.status);
  }
}

// Random edits of a fill frame: whatever the text reader takes, the general reader takes
// the same way.
TEST_F(UsdmUserEventsTest, EditedFramesTheTextReaderTakesReadTheSameGenerally) {
  const std::string base = ue_order_update("TRADE");
  // Weighted towards the characters that shape JSON and numbers, so that edits hit quotes, braces,
  // signs and digits, where two readers are likeliest to differ.
  const char alphabet[] = "\"{}[],:0123456789.-etrufalsnxT\\ ";
  // A fixed seed makes every run produce the same frames, so a failure can be repeated.
  const uint32_t seed = 0x5eed0u;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  uint32_t state = seed;
  auto next = [&state]() {
    // Unsigned arithmetic wraps at 32 bits, which the generator depends on. The low bits of such a
    // generator repeat after short periods, so the lowest eight are dropped before the callers
    // take remainders.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string f = base;
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      // The remainder needs a frame that is not empty, which the reset at the end of each edit
      // guarantees.
      const std::size_t at = next() % f.size();
      switch (next() % 3) {
        case 0:
          // One less than the array size leaves out the terminating zero byte of the literal.
          f[at] = alphabet[next() % (sizeof alphabet - 1)];
          break;
        case 1:
          // Removes one to four bytes; near the end erase stops at the last byte.
          f.erase(at, 1 + next() % 4);
          break;
        default:
          f.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]);
          break;
      }
      if (f.empty()) f = "{";
    }
    const Padded p(f);
    OrderTradeUpdate fast;
    // Only one direction is checked. A frame the text reader declines goes to the general pass
    // anyway, so declining too much costs no correctness, while taking a frame the general reader
    // refuses or reads otherwise would.
    if (!read_order_trade_frame(p.data(), p.len, fast)) continue;
    ++taken;
    SCOPED_TRACE(f);
    const auto general = std::make_unique<UeGeneralRead>(f);
    ASSERT_TRUE(general->ok);
    ue_expect_same(fast, general->u);
  }
  // Guards against a test that passes by comparing nothing: more than 100 of the 20000 edited
  // frames must have been taken.
  EXPECT_GT(taken, 100);
}

}  // namespace
}  // namespace quovix::venues::binance_usdm
