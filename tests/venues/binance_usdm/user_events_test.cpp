#include "quovix/venues/binance_usdm/user_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "venues/binance/stream_fixtures.hpp"

namespace quovix::venues::binance_usdm {
namespace {

using binance::test::at;
using binance::test::Padded;
using binance::test::text_at;

constexpr uint8_t kUeVenue = 3;
constexpr uint8_t kUeLookup = 1;
constexpr int64_t kUeRecvNs = 1'700'000'000'999'000'001;
constexpr uint64_t kUeRecvTsc = 91;
constexpr int64_t kUeE8 = 100'000'000;

class UsdmUserEventsTest : public ::testing::Test {
 protected:
  UsdmUserEventsTest() {
    btc = inst.add(kUeVenue, "BTCUSDT", "BTC", "USDT", kUeLookup);
    eth = inst.add(kUeVenue, "ETHUSDT", "ETH", "USDT", kUeLookup);
    parser = std::make_unique<UserEventParser>(*inst.index, *inst.table, kUeVenue, kUeLookup, 4096);
    buffer.assign(kUserEventBufferBytes, 0xEE);
  }
  UserEventResult run(const std::string& text, std::size_t capacity = kUserEventBufferBytes) {
    const Padded f(text);
    return dispatch_user_event(*parser, f.len, f.data(), kUeRecvNs, kUeRecvTsc, buffer.data(),
                               capacity);
  }
  const uint8_t* event(std::size_t offset) const { return buffer.data() + offset; }
  bool zero(std::size_t from, std::size_t to) const {
    return std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(from),
                       buffer.begin() + static_cast<std::ptrdiff_t>(to),
                       [](uint8_t b) { return b == 0; });
  }
  bool untouched() const {
    return std::all_of(buffer.begin(), buffer.begin() + 512, [](uint8_t b) { return b == 0xEE; });
  }

  binance::test::Instruments inst;
  uint32_t btc = 0;
  uint32_t eth = 0;
  std::unique_ptr<UserEventParser> parser;
  std::vector<uint8_t> buffer;
};

// An ORDER_TRADE_UPDATE as the venue sends it, with the order object's members overridable.
std::string ue_order_update(const std::string& x, const std::string& extra = "",
                            const std::string& client = "qv00000000002a") {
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
  const std::size_t k = f.find(needle, f.find("\"o\":{") + 5) + needle.size();
  const std::size_t stop = f[k] == '"' ? f.find('"', k + 1) + 1 : f.find_first_of(",}", k);
  return f.replace(k, stop - k, value);
}

// The frame without the order object's member key.
std::string ue_drop(std::string f, const std::string& key) {
  f = ue_set(std::move(f), key, "0");
  const std::string after = ",\"" + key + "\":0";
  const std::size_t at_after = f.find(after, f.find("\"o\":{"));
  if (at_after != std::string::npos) return f.erase(at_after, after.size());
  const std::string first = "\"" + key + "\":0,";
  return f.erase(f.find(first, f.find("\"o\":{")), first.size());
}

std::string ue_with_member(const std::string& x, const std::string& key, const std::string& value) {
  return ue_set(ue_order_update(x), key, value);
}

std::string ue_without_member(const std::string& x, const std::string& key) {
  return ue_drop(ue_order_update(x), key);
}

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
  EXPECT_EQ(at<int64_t>(e, 32), 1'700'000'000'098'000'000);
  EXPECT_EQ(at<int64_t>(e, 40), kUeRecvNs);
  EXPECT_EQ(at<uint64_t>(e, 48), kUeRecvTsc);
  EXPECT_TRUE(zero(56, 64));
  EXPECT_EQ(at<uint64_t>(e, 64), 42u);
  EXPECT_EQ(text_at(e, 72, 112), "8886774");
  EXPECT_EQ(text_at(e, 113, 153), "555");
  EXPECT_TRUE(zero(154, 160));
  EXPECT_EQ(at<int64_t>(e, 160), 4'300'050 * kUeE8 / 100);
  EXPECT_EQ(at<int64_t>(e, 168), 400'000);
  EXPECT_EQ(at<int64_t>(e, 176), 600'000);
  EXPECT_EQ(at<int64_t>(e, 184), 400'000);  // q - z
  EXPECT_EQ(at<int64_t>(e, 192), 1'720'000);
  EXPECT_EQ(e[200], 1);  // sell
  EXPECT_EQ(e[201], 1);  // maker
  EXPECT_EQ(e[202], 0);  // quote
  EXPECT_EQ(e[203], 0);  // live, not replayed
  EXPECT_TRUE(zero(204, 256));
  EXPECT_EQ(parser->stats.order_updates, 1u);
}

TEST_F(UsdmUserEventsTest, CombinedStreamFormGivesTheSameBytes) {
  ASSERT_EQ(run(ue_order_update("TRADE")).status, kUserEvents);
  const std::vector<uint8_t> bare(buffer.begin(), buffer.begin() + 256);
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  ASSERT_EQ(run(R"({"stream":"key","data":)" + ue_order_update("TRADE") + "}").status, kUserEvents);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 256), bare);
}

TEST_F(UsdmUserEventsTest, ExecutionWithoutTradeIdIsNamedByOrderAndCumulative) {
  struct Case {
    const char* name;
    std::string frame;
  };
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
    EXPECT_EQ(at<int64_t>(e, 120), c.type == 5 ? 0 : 600'000);
    EXPECT_TRUE(zero(12, 32));
    EXPECT_TRUE(zero(56, 64));
    EXPECT_TRUE(zero(114, 120));
  }
}

TEST_F(UsdmUserEventsTest, ForeignOrdersGiveOnlyTheirFills) {
  const UserEventResult ack = run(ue_order_update("NEW", "", "web_AbCdEf"));
  EXPECT_EQ(ack.status, kUserIgnored);
  EXPECT_TRUE(untouched());
  const UserEventResult fill = run(ue_order_update("CALCULATED", "", "autoclose-1700000000"));
  ASSERT_EQ(fill.status, kUserEvents);
  EXPECT_EQ(fill.kind, kUserKindFill);
  EXPECT_EQ(at<uint64_t>(event(0), 64), 0u);
  EXPECT_EQ(at<int64_t>(event(0), 168), 400'000);
  EXPECT_EQ(parser->stats.foreign_orders, 2u);
  // A zero id is not one of this system's either.
  EXPECT_EQ(run(ue_order_update("NEW", "", "qv000000000000")).status, kUserIgnored);
}

TEST_F(UsdmUserEventsTest, FeeCurrencySideAndLiquidity) {
  struct Case {
    const char* name;
    std::string frame;
    uint8_t fee_asset;
    uint8_t side;
    uint8_t liquidity;
    int64_t fee;
  };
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

TEST_F(UsdmUserEventsTest, FilledOrderHasNothingRemaining) {
  ASSERT_EQ(run(ue_set(ue_with_member("TRADE", "q", "\"1\""), "z", "\"1\"")).status, kUserEvents);
  EXPECT_EQ(at<int64_t>(event(0), 184), 0);
  EXPECT_EQ(at<int64_t>(event(0), 176), kUeE8);
}

// Bad input is refused whole: nothing is reported and nothing written.
TEST_F(UsdmUserEventsTest, MalformedFramesWriteNothing) {
  const std::string trade = ue_order_update("TRADE");
  struct Case {
    const char* name;
    std::string frame;
  };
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
  uint64_t malformed = parser->stats.malformed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UserEventResult r = run(c.frame);
    EXPECT_EQ(r.status, kUserMalformed);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(parser->stats.malformed, ++malformed);
  }
}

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
  EXPECT_TRUE(untouched());
}

std::string ue_account_update(const std::string& a) {
  return R"({"e":"ACCOUNT_UPDATE","E":1700000000200,"T":1700000000199,"a":)" + a + "}";
}

std::string ue_position(const char* symbol, const char* amount, const char* entry,
                        const char* side = "BOTH") {
  return std::string(R"({"s":")") + symbol + R"(","pa":")" + amount + R"(","ep":")" + entry +
         R"(","bep":"0","cr":"0","up":"0","mt":"cross","iw":"0","ps":")" + side + R"("})";
}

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
  EXPECT_EQ(parser->stats.positions_skipped, 2u);
  EXPECT_EQ(parser->stats.funding_fees, 2u);
  EXPECT_EQ(parser->stats.balance_updates, 1u);
}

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
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.funding_fee, c.funding);
  }
  EXPECT_EQ(parser->stats.position_events, 0u);
}

TEST_F(UsdmUserEventsTest, PositionsStopAtTheBufferEnd) {
  std::string list;
  for (int i = 0; i < 3; ++i) list += (i ? "," : "") + ue_position("BTCUSDT", "1", "2");
  const UserEventResult r = run(ue_account_update(R"({"P":[)" + list + "]}"), 256);
  ASSERT_EQ(r.status, kUserEvents);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(buffer[256], 0xEE);
}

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

TEST_F(UsdmUserEventsTest, ListenKeyExpiredIsAFlag) {
  const UserEventResult r = run(
      R"({"stream":"key","data":{"e":"listenKeyExpired","E":"1700000000300","listenKey":"key"}})");
  EXPECT_EQ(r.status, kUserIgnored);
  EXPECT_EQ(r.listen_key_expired, 1);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(parser->stats.listen_key_expired, 1u);
  EXPECT_EQ(run(ue_order_update("NEW")).listen_key_expired, 0);
  EXPECT_EQ(parser->stats.messages, 2u);
}

}  // namespace
}  // namespace quovix::venues::binance_usdm
