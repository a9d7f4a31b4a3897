#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "venues/binance_usdm/usdm_venue_test_support.hpp"

namespace quovix::venues::binance_usdm {
namespace {

using namespace test;

int64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

struct RuleCase {
  const char* label;
  std::string symbols;  // the symbols[] elements
  std::string error;    // empty: loads
  int64_t tick = 0;
  int64_t lot = 0;
  int64_t min_qty = 0;
  int64_t min_notional = 0;
  bool enabled = true;
  const char* log = "";  // a line the load writes
};

std::string filters(const std::string& tick, const std::string& min_qty = "\"0.001\"",
                    bool notional = true) {
  return R"({"filterType":"PRICE_FILTER","tickSize":)" + tick + "}," +
         R"({"filterType":"LOT_SIZE","stepSize":"0.001","minQty":)" + min_qty +
         R"(,"maxQty":"1000"})" +
         (notional ? R"(,{"filterType":"MIN_NOTIONAL","notional":"5.5"})" : "");
}

TEST(UsdmReferenceTest, ExchangeInfoRulesAsATable) {
  const std::vector<RuleCase> cases = {
      {"rules applied", symbol_json("BTCUSDT"), "", 10'000'000, 100'000, 100'000, 100 * kE8},
      {"minQty 0 gives the lot", symbol_json("BTCUSDT", "PERPETUAL", "TRADING", filters("\"0.10\"", "\"0\"")),
       "", 10'000'000, 100'000, 100'000, 550'000'000},
      {"nine fraction digits, last zero", symbol_json("BTCUSDT", "PERPETUAL", "TRADING", filters("\"0.100000000\"")),
       "", 10'000'000, 100'000, 100'000, 550'000'000},
      {"no MIN_NOTIONAL", symbol_json("BTCUSDT", "PERPETUAL", "TRADING", filters("\"0.10\"", "\"0.001\"", false)),
       "", 10'000'000, 100'000, 100'000, 0},
      {"TRADIFI_PERPETUAL kept", symbol_json("BTCUSDT", "TRADIFI_PERPETUAL"), "", 10'000'000, 100'000,
       100'000, 100 * kE8},
      {"SETTLING disabled", symbol_json("BTCUSDT", "PERPETUAL", "SETTLING"), "", 10'000'000, 100'000,
       100'000, 100 * kE8, false, "um: BTCUSDT status is SETTLING (not TRADING): disabled"},
      {"CURRENT_QUARTER refused", symbol_json("BTCUSDT", "CURRENT_QUARTER"),
       "um: BTCUSDT is a CURRENT_QUARTER contract; only PERPETUAL is supported"},
      {"tickSize as a number", symbol_json("BTCUSDT", "PERPETUAL", "TRADING", filters("0.1")),
       "um: exchangeInfo: bad PRICE_FILTER for BTCUSDT"},
      {"nine significant fraction digits", symbol_json("BTCUSDT", "PERPETUAL", "TRADING", filters("\"0.123456789\"")),
       "um: exchangeInfo: bad PRICE_FILTER for BTCUSDT"},
      {"tickSize 0", symbol_json("BTCUSDT", "PERPETUAL", "TRADING", filters("\"0\"")),
       "um: BTCUSDT has invalid tick/step"},
      {"an untraded row without a name", R"({"status":"TRADING"},)" + symbol_json("BTCUSDT"),
       "um: exchangeInfo: symbol without name"},
      {"symbol not listed", symbol_json("ETHUSDT"), "um: symbol BTCUSDT not in exchangeInfo"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHttpServer server;
    server.on("GET", "/fapi/v1/exchangeInfo", json_reply(info_json(c.symbols)));
    auto venue = usdm_venue(server.url(), false);
    InstrumentTable table;
    add_instrument(table, "BTCUSDT");
    log_lines();
    const VenueOutcome<Nothing> r = venue->load_reference_data(table);
    const std::string log = log_lines();
    const Instrument& ins = table.instruments[0];
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(server.request_count(), 1u);  // nothing after a refused exchangeInfo
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(ins.tick, c.tick);
    EXPECT_EQ(ins.lot, c.lot);
    EXPECT_EQ(ins.min_qty, c.min_qty);
    EXPECT_EQ(ins.max_qty, 1000 * kE8);
    EXPECT_EQ(ins.min_notional, c.min_notional);
    EXPECT_EQ(ins.max_notional, 0);
    EXPECT_EQ(ins.asset_class, AssetClass::Perpetual);
    EXPECT_NE(ins.flags & kInstrumentVenueRules, 0);
    EXPECT_EQ((ins.flags & kInstrumentEnabled) != 0, c.enabled);
    EXPECT_NE(log.find("um: BTCUSDT tick/lot from exchangeInfo override config (0.00000001 / "
                       "0.00000001 -> 0.1 / 0.001)"),
              std::string::npos);
    EXPECT_NE(log.find("um: BTCUSDT is a perpetual; asset_class set to perpetual"), std::string::npos);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_NE(log.find("um: reference data loaded for 1 symbols"), std::string::npos);
  }
}

TEST(UsdmReferenceTest, ExchangeInfoUnavailableWithAndWithoutOfflineData) {
  const std::string body(300, 'x');
  for (const bool offline : {false, true}) {
    SCOPED_TRACE(offline ? "offline data allowed" : "offline data refused");
    FakeHttpServer server;
    FakeReply down = json_reply(body, 503);
    down.reason = "Service Unavailable";
    server.on("GET", "/fapi/v1/exchangeInfo", down);
    auto venue = usdm_venue(server.url(), false,
                            {{"allow_offline_reference_data", offline ? "true" : "false"}});
    InstrumentTable table;
    add_instrument(table, "BTCUSDT");
    log_lines();
    const VenueOutcome<Nothing> r = venue->load_reference_data(table);
    const std::string log = log_lines();
    const std::string reason = "HTTP 503 " + body.substr(0, 200);
    if (!offline) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, "um: exchangeInfo failed: " + reason);
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(table.instruments[0].tick, 1);
    EXPECT_EQ(table.instruments[0].lot, 1);
    EXPECT_EQ(table.instruments[0].flags & kInstrumentVenueRules, 0);
    // The logger cuts long arguments short; the failure text is checked above.
    EXPECT_NE(log.find("um: exchangeInfo failed (HTTP 503 xxx"), std::string::npos) << log;
    EXPECT_NE(log.find("); keeping configured tick/lot"), std::string::npos) << log;
    EXPECT_NE(log.find("um: reference data loaded for 1 symbols"), std::string::npos);
  }
}

TEST(UsdmReferenceTest, NoInstrumentSendsNothing) {
  FakeHttpServer server;
  auto venue = usdm_venue(server.url(), true);
  InstrumentTable table;
  add_instrument(table, "BTCUSDT", 3);  // another venue's
  EXPECT_TRUE(venue->load_reference_data(table).ok);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(UsdmReferenceTest, RateLimitsAndReportedWeight) {
  const std::string limits =
      R"([{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":2400},)"
      R"({"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":2400},)"
      R"({"rateLimitType":"ORDERS","interval":"SECOND","intervalNum":10,"limit":300},)"
      R"({"rateLimitType":"RAW_REQUESTS","interval":"MINUTE","intervalNum":5,"limit":61000}])";
  for (const char* used : {"120", "12a"}) {
    SCOPED_TRACE(used);
    FakeHttpServer server;
    FakeReply info = json_reply(info_json(symbol_json("BTCUSDT"), limits));
    info.headers.emplace_back("X-MBX-USED-WEIGHT-1m", used);
    server.on("GET", "/fapi/v1/exchangeInfo", info);
    auto venue = usdm_venue(server.url(), false);
    InstrumentTable table;
    add_instrument(table, "btcusdt");
    // The windows lie on whole minutes of venue time (here the wall clock), and a report in
    // the first 2 s of one is not believed: start well inside a minute.
    while (now_ms() % 60'000 < 3'000 || now_ms() % 60'000 > 55'000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(venue->load_reference_data(table).ok);
    const SharedRate& rate = venue->rate();
    // Without a parent each rule takes a window, duplicates included.
    EXPECT_EQ(rate.weight_windows[0].limit, 2400u);
    EXPECT_EQ(rate.weight_windows[0].interval, 60'000'000'000);
    EXPECT_EQ(rate.weight_windows[1].active, 1);
    EXPECT_EQ(rate.weight_windows[2].active, 0);
    EXPECT_EQ(rate.order_windows[0].limit, 300u);
    EXPECT_EQ(rate.order_windows[0].interval, 10'000'000'000);
    EXPECT_EQ(rate.order_windows[1].active, 0);
    EXPECT_EQ(rate.weight_windows[0].used, std::string(used) == "120" ? 120u : 0u);
  }
}

TEST(UsdmReferenceTest, PoolMembersShareOneWeightWindowPerRule) {
  const std::string limits =
      R"([{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":2400},)"
      R"({"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":2400}])";
  FakeHttpServer server;
  server.on("GET", "/fapi/v1/exchangeInfo", json_reply(info_json(symbol_json("BTCUSDT"), limits)));
  VenueFactoryContext context;
  context.orders_off = 1;
  context.in_pool = 1;
  auto venue = std::make_unique<BinanceUsdmVenue>(
      VenueId{0}, parse_venue_config(loopback_table(server.url()), context));
  InstrumentTable table;
  add_instrument(table, "BTCUSDT");
  ASSERT_TRUE(venue->load_reference_data(table).ok);
  ASSERT_NE(venue->pool_limiter(), nullptr);
  EXPECT_EQ(venue->pool_limiter()->weight_windows[0].limit, 2400u);
  EXPECT_EQ(venue->pool_limiter()->weight_windows[1].active, 0);
  EXPECT_EQ(venue->rate().weight_windows[0].active, 0);
}

struct FundingCase {
  const char* label;
  std::string body;
  int status;
  int64_t hours;        // 0: no interval kept
  const char* log;      // a line written, or "" for none of the fallback
};

TEST(UsdmReferenceTest, FundingIntervalsAsATable) {
  const std::vector<FundingCase> cases = {
      {"traded symbols kept", R"([{"symbol":"BTCUSDT","fundingIntervalHours":4},{"symbol":"ETHUSDT","fundingIntervalHours":8}])",
       200, 4, "um: btcusdt funding every 4 h"},
      {"only untraded symbols", R"([{"symbol":"ETHUSDT","fundingIntervalHours":8}])", 200, 0, ""},
      {"traded symbol with 0 hours", R"([{"symbol":"BTCUSDT","fundingIntervalHours":0}])", 200, 0,
       "um: fundingInfo failed (fundingInfo: BTCUSDT without a fundingIntervalHours); funding "
       "interval 8 h for every symbol"},
      {"a row without a symbol", R"([{"fundingIntervalHours":8}])", 200, 0,
       "um: fundingInfo failed (fundingInfo: a row without a symbol)"},
      {"not an array", R"({"code":0})", 200, 0, "um: fundingInfo failed (fundingInfo: expected an array)"},
      {"not found", R"(nope)", 404, 0, "um: fundingInfo failed (HTTP 404 nope)"},
  };
  for (const FundingCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHttpServer server;
    server.on("GET", "/fapi/v1/exchangeInfo", json_reply(info_json(symbol_json("BTCUSDT"))));
    server.on("GET", "/fapi/v1/fundingInfo", json_reply(c.body, c.status));
    auto venue = usdm_venue(server.url(), false);
    InstrumentTable table;
    add_instrument(table, "btcusdt");
    log_lines();
    ASSERT_TRUE(venue->load_reference_data(table).ok);
    const std::string log = log_lines();
    if (c.hours == 0) {
      EXPECT_TRUE(venue->funding_intervals().empty());
    } else {
      ASSERT_EQ(venue->funding_intervals().size(), 1u);
      EXPECT_EQ(venue->funding_intervals()[0].instrument, 0u);
      EXPECT_EQ(venue->funding_intervals()[0].interval_ns, c.hours * kHourNs);
    }
    if (*c.log != '\0') {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("fundingInfo failed"), std::string::npos) << log;
    }
  }
}

TEST(UsdmReferenceTest, ServerTimeSetsTheOffsetAgainstTheRoundTrip) {
  struct TimeCase {
    const char* label;
    int64_t ahead_ms;
    int delay_ms;
    bool taken;
    bool warns;
  };
  const TimeCase cases[] = {
      // The reply's time is read when it is answered, and a reply is taken only within a
      // second: the offset read lies within half a second of ahead_ms.
      {"a minute ahead warns", 60'000, 0, true, true},
      {"400 ms ahead does not warn", 400, 0, true, false},
      {"a reply after more than a second is not taken", 5000, 1100, false, false},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHttpServer server;
    server.on("GET", "/fapi/v1/exchangeInfo", json_reply(info_json(symbol_json("BTCUSDT"))));
    server.on_request("GET", "/fapi/v1/time", [&c](const quovix::test::FakeRequest&) {
      // The delay comes first: the text is written as the reply leaves.
      if (c.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
      return json_reply(R"({"serverTime":)" + std::to_string(now_ms() + c.ahead_ms) + "}");
    });
    auto venue = usdm_venue(server.url(), false);
    InstrumentTable table;
    add_instrument(table, "BTCUSDT");
    log_lines();
    ASSERT_TRUE(venue->load_reference_data(table).ok);
    const std::string log = log_lines();
    if (c.taken) {
      EXPECT_LE(venue->clock_offset_ms(), c.ahead_ms + 500);
      EXPECT_GE(venue->clock_offset_ms(), c.ahead_ms - 500);
      EXPECT_NE(venue->clock_offset_at_ns(), 0);
    } else {
      EXPECT_EQ(venue->clock_offset_ms(), 0);
      EXPECT_NE(log.find("um: server time reply took "), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("um: clock offset to venue is ") != std::string::npos, c.warns) << log;
  }
}

}  // namespace
}  // namespace quovix::venues::binance_usdm
