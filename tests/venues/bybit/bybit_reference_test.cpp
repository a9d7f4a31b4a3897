// Start-up of the Bybit venue against a loopback REST server that answers as Bybit v5
// documents its replies.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "venues/bybit/bybit_venue.hpp"

namespace quovix::venues::bybit {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;
using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;
using ::quovix::test::FakeRequest;

// Prices and quantities in the table are integers in units of 1e-8, so the text "0.10" becomes
// 10'000'000 and "0.001" becomes 100'000. Expected values below are written as multiples or
// fractions of this scale.
constexpr int64_t kRefE8 = 100'000'000;
// The frozen local time handed to the venue. The expected timestamps and the golden signature in
// the signing test derive from it, so changing it means recomputing them.
constexpr int64_t kRefLocalMs = 1'700'000'000'000;

FakeReply ref_json(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Error";
  r.headers = {{"Content-Type", "application/ref_json"}};
  r.body = std::move(body);
  return r;
}

// result.timeNano of a venue clock offset ms away from the test's local clock.
FakeReply ref_time_reply(int64_t offset_ms) {
  // The venue's time is kept in milliseconds and the nanosecond text is made by appending six
  // zeros. With offset -1500 this is 1699999998500, so timeSecond is 1699999998 (the division
  // drops the half second) and timeNano is 1699999998500000000.
  const int64_t venue_ms = kRefLocalMs + offset_ms;
  return ref_json(R"({"retCode":0,"retMsg":"OK","result":{"timeSecond":")" +
                  std::to_string(venue_ms / 1000) + R"(","timeNano":")" + std::to_string(venue_ms) +
                  R"(000000"},"retExtInfo":{},"time":)" + std::to_string(venue_ms) + "}");
}

// The defaults describe an entry that loads without error, so a test changes just the field it is
// about. The arguments are positional: a test that needs another tick must also spell out
// contract, status and settle. The quoteCoin stays USDT even when settle differs.
std::string ref_linear_entry(const std::string& symbol,
                             const std::string& contract = "LinearPerpetual",
                             const std::string& status = "Trading",
                             const std::string& settle = "USDT", const std::string& tick = "0.10",
                             const std::string& base = "BTC") {
  // The limit for market orders (119) differs from the general maximum (100), so a test can tell
  // which of the two a field was read from. The funding interval is given in minutes.
  return R"({"symbol":")" + symbol + R"(","contractType":")" + contract + R"(","status":")" +
         status + R"(","baseCoin":")" + base + R"(","quoteCoin":"USDT","settleCoin":")" + settle +
         R"(","fundingInterval":480,"priceFilter":{"minPrice":"0.10","maxPrice":"199999.80",)"
         R"("tickSize":")" +
         tick +
         R"("},"lotSizeFilter":{"maxOrderQty":"100.000","minOrderQty":"0.001","qtyStep":"0.001",)"
         R"("minNotionalValue":"5","maxMktOrderQty":"119.000"}})";
}

// Unlike the linear entry, this one has no contractType, fundingInterval or market-order limit.
// The spot test relies on that when it expects 0 for the funding interval and for the market
// limit.
std::string ref_spot_entry(const std::string& symbol, const std::string& status = "Trading") {
  return R"({"symbol":")" + symbol + R"(","baseCoin":"BTC","quoteCoin":"USDT","status":")" +
         status +
         R"(","lotSizeFilter":{"basePrecision":"0.000001","quotePrecision":"0.00000001",)"
         R"("minOrderQty":"0.000048","maxOrderQty":"71.73956243","minOrderAmt":"1",)"
         R"("maxOrderAmt":"2000000"},"priceFilter":{"tickSize":"0.01"}})";
}

FakeReply ref_info_reply(const std::string& entries, const std::string& category = "linear") {
  return ref_json(R"({"retCode":0,"retMsg":"OK","result":{"category":")" + category +
                  R"(","list":[)" + entries +
                  R"(],"nextPageCursor":""},"retExtInfo":{},"time":1})");
}

FakeReply ref_positions_reply(const std::string& rows) {
  return ref_json(R"({"retCode":0,"retMsg":"OK","result":{"list":[)" + rows +
                  R"(],"nextPageCursor":"","category":"linear"},"retExtInfo":{},"time":1})");
}

// The size carries no sign; the side does, so "Sell" with 0.002 is reported as -0.002. An idx of 0
// stands for one-way mode, while 1 and 2 are the rows that the venue object treats as hedge mode.
std::string ref_position_row(const std::string& symbol, int idx, const std::string& side = "Buy",
                             const std::string& size = "0.002") {
  return R"({"positionIdx":)" + std::to_string(idx) + R"(,"symbol":")" + symbol + R"(","side":")" +
         side + R"(","size":")" + size + R"(","avgPrice":"60000"})";
}

FakeReply ref_account_reply(const std::string& mode) {
  return ref_json(R"({"retCode":0,"retMsg":"OK","result":{"marginMode":")" + mode +
                  R"(","unifiedMarginStatus":4,"isMasterTrader":false}})");
}

// Appends one enabled instrument. The caller must keep count below the table's capacity and the
// symbol within the fixed symbol array, since both are used here as given.
void ref_add_instrument(InstrumentTable& t, const std::string& symbol, uint8_t venue = 0) {
  Instrument& ins = t.instruments[t.count];
  // Resetting the slot first gives the fields not set below their default values, so a limit seen
  // after loading comes from the load and not from the helper.
  ins = Instrument{};
  ins.id = t.count;
  ins.venue = venue;
  ins.flags = kInstrumentEnabled;
  // The configured tick of 0.01 differs from the 0.10 in ref_linear_entry, which lets a test see
  // whether the venue's value replaced it. The lot is 0.001 in both.
  ins.tick = kRefE8 / 100;  // 0.01
  ins.lot = kRefE8 / 1000;  // 0.001
  std::memcpy(ins.symbol, symbol.data(), symbol.size());
  ins.symbol_len = static_cast<uint8_t>(symbol.size());
  std::memcpy(ins.base, "BTC", 3);
  ins.base_len = 3;
  // Lower case on purpose of comparison: after a linear load the field reads "USDT", so the
  // spelling shows whether the venue's coin name was written over the configured one.
  std::memcpy(ins.quote, "usdt", 4);
  ins.quote_len = 4;
  // The count is raised last because it serves as slot index and id above; the id therefore equals
  // the position in the table.
  ++t.count;
}

// A port nothing listens on: bound, then closed.
uint16_t ref_closed_port() {
  // The address is zeroed, so its port is 0 and the kernel picks a free one at bind. The socket
  // never listens and is closed before returning, so connecting to that port should be refused at
  // once instead of waiting for a timeout.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the buffer size and overwrites it with the size of the address, so
  // it must be set before the call.
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel stores the port in network byte order; the URL needs it in host order.
  return ntohs(a.sin_port);
}

// Tests fill this by position, as in {category, dry_run, offline, keys}. Three members are bool,
// so swapping them would still compile and quietly change what each test starts. The defaults give
// a linear trading start with keys, the one that runs the position and margin checks.
struct RefStart {
  BybitCategory category = BybitCategory::Linear;
  bool dry_run = false;
  bool offline = false;
  bool keys = true;
};

// Builds the venue with id 0, which matches the default venue of ref_add_instrument; instruments
// with another venue id are not its own.
std::unique_ptr<BybitVenue> ref_make_venue(const std::string& rest_url, const RefStart& s = {}) {
  BybitVenueConfig c;
  c.name = "by";
  c.category = s.category;
  c.rest_url = rest_url;
  c.ws_url = "ws://127.0.0.1:1/v5/public/linear";
  // Without keys, a linear start skips the signed account requests, as the "linear without keys"
  // case shows.
  if (s.keys) {
    c.api_key = "bybit-test-key";
    c.api_secret = "bybit-test-secret";
  }
  c.dry_run = s.dry_run;
  c.allow_offline_reference_data = s.offline;
  auto venue = std::make_unique<BybitVenue>(VenueId{0}, std::move(c));
  // The clock is fixed before any load, so the measured offset is exactly the one put into
  // ref_time_reply, with no allowance for elapsed time.
  venue->set_clocks_for_test([] { return kRefLocalMs; }, {});
  return venue;
}

// Symbols keep their order, so instruments[0] is the first one named. The tests depend on this
// order for the sequence of requests too.
std::unique_ptr<InstrumentTable> ref_table_of(std::initializer_list<const char*> symbols) {
  auto t = std::make_unique<InstrumentTable>();
  for (const char* s : symbols) ref_add_instrument(*t, s);
  return t;
}

// Returns the value of one header, or "(none)" when it is absent, so an unsigned request can be
// checked with a plain comparison. The match is case-sensitive.
std::string ref_header_line(const FakeRequest& r, const std::string& name) {
  // The leading line break ties the match to the start of a header line, and the ": " keeps a
  // longer header name with the same beginning from matching.
  const std::size_t at = r.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  // The 4 counts the line break (2) and the colon with its space (2). For X-BAPI-SIGN, 11
  // characters long, the value starts 15 characters after the match.
  const std::size_t from = at + 4 + name.size();
  return r.head.substr(from, r.head.find("\r\n", from) - from);
}

// The only instrument belongs to venue 3 while the venue under test is 0. The load succeeds
// without a single request, so even the server time is not asked for.
TEST(BybitReferenceTest, NoInstrumentOfTheVenueAsksNothing) {
  FakeHttpServer server;
  auto venue = ref_make_venue(server.url());
  auto table = std::make_unique<InstrumentTable>();
  ref_add_instrument(*table, "BTCUSDT", /*venue=*/3);
  EXPECT_TRUE(venue->load_reference_data(*table).ok);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(venue->start_refused());
}

// Pins the order of the whole start: server time, instrument rules, position mode, margin mode.
// Time has to come first because the signed requests are stamped with the local clock plus the
// measured offset.
TEST(BybitReferenceTest, LinearTradingStartSignsItsChecksWithTheVenueClock) {
  FakeHttpServer server;
  server.on("GET", "/v5/market/time", ref_time_reply(-1500));
  server.on("GET", "/v5/market/instruments-info", ref_info_reply(ref_linear_entry("BTCUSDT")));
  server.on("GET", "/v5/position/list",
            ref_positions_reply(ref_position_row("BTCUSDT", 0, "Sell")));
  server.on("GET", "/v5/account/info", ref_account_reply("ISOLATED_MARGIN"));
  auto venue = ref_make_venue(server.url());
  auto table = ref_table_of({"BTCUSDT"});
  // Starts from the wrong class so that the load has something to correct; this is what brings out
  // the "asset_class set to perpetual" line checked below.
  table->instruments[0].asset_class = AssetClass::Spot;
  // Empties the captured log first, so the text drained after the load holds no lines from set-up
  // or from an earlier test.
  drain_log();
  const VenueOutcome<Nothing> r = venue->load_reference_data(*table);
  const std::string log = drain_log();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(venue->start_refused());
  EXPECT_EQ(venue->server_offset_ms(), -1500);
  EXPECT_EQ(venue->read_status().clock_offset_ms, -1500);
  // 0 means isolated margin and 1 cross margin.
  EXPECT_EQ(venue->margin_mode(), 0);

  const std::vector<FakeRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/v5/market/time");
  EXPECT_EQ(reqs[1].target, "/v5/market/instruments-info?category=linear&symbol=BTCUSDT");
  // Instrument rules are public data, so that request goes out unsigned even though keys are
  // configured.
  EXPECT_EQ(ref_header_line(reqs[1], "X-BAPI-SIGN"), "(none)");
  // The position check on the wire: the golden signature of this query at the venue
  // time 1,699,999,998,500 (python3 hmac and openssl dgst gave it; see signing_test.cpp).
  EXPECT_EQ(reqs[2].target, "/v5/position/list?category=linear&symbol=BTCUSDT&limit=200");
  EXPECT_EQ(ref_header_line(reqs[2], "X-BAPI-API-KEY"), "bybit-test-key");
  // 1'700'000'000'000 - 1500: the timestamp is in the venue's time, not the local one.
  EXPECT_EQ(ref_header_line(reqs[2], "X-BAPI-TIMESTAMP"), "1699999998500");
  EXPECT_EQ(ref_header_line(reqs[2], "X-BAPI-RECV-WINDOW"), "3000");
  // The signature covers the timestamp, key, receive window and query string. Changing any of
  // them, the secret or even the order of the query parameters changes this value.
  EXPECT_EQ(ref_header_line(reqs[2], "X-BAPI-SIGN"),
            "ac1e71df27ae47f04be72e9d2a8a49c51e06a9e2ec3212cacbdffe55df72c7f0");
  EXPECT_EQ(reqs[3].target, "/v5/account/info");
  EXPECT_EQ(ref_header_line(reqs[3], "X-BAPI-TIMESTAMP"), "1699999998500");
  EXPECT_NE(ref_header_line(reqs[3], "X-BAPI-SIGN"), "(none)");

  const Instrument& ins = table->instruments[0];
  // "0.10" at the 1e-8 scale is 10'000'000, replacing the configured 1'000'000.
  EXPECT_EQ(ins.tick, kRefE8 / 10);
  EXPECT_EQ(ins.lot, kRefE8 / 1000);
  EXPECT_EQ(ins.min_qty, kRefE8 / 1000);
  EXPECT_EQ(ins.max_qty, 100 * kRefE8);
  EXPECT_EQ(ins.min_notional, 5 * kRefE8);
  EXPECT_EQ(ins.contract_multiplier, kRefE8);
  EXPECT_EQ(ins.asset_class, AssetClass::Perpetual);
  // A linear load adds the venue-rules flag to the enabled flag; the spot test below expects the
  // enabled flag alone.
  EXPECT_EQ(ins.flags, kInstrumentEnabled | kInstrumentVenueRules);
  EXPECT_EQ(ins.quote_view(), "USDT");  // the venue's spelling, without a warning
  EXPECT_EQ(ins.base_view(), "BTC");
  // 480 minutes times 60'000'000'000 ns per minute, which is eight hours.
  EXPECT_EQ(venue->funding_interval_ns(0), 480 * 60'000'000'000);
  EXPECT_EQ(venue->max_market_qty(0), 119 * kRefE8);  // lotSizeFilter.maxMktOrderQty

  // Both the old and the new values are printed without trailing zeros, so the venue's "0.10"
  // appears as 0.1.
  EXPECT_EQ(count_of(log,
                     "by: BTCUSDT tick/lot from instruments-info override config "
                     "(0.01 / 0.001 -> 0.1 / 0.001)"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "by: BTCUSDT is a perpetual; asset_class set to perpetual"), 1u);
  // The configured "usdt" and the venue's "USDT" count as the same coin: the comparison ignores
  // case, and only a truly different coin is reported.
  EXPECT_EQ(count_of(log, "settles in"), 0u);
  EXPECT_EQ(count_of(log, "by: BTCUSDT position mode one-way, position -0.002 @ 60000"), 1u) << log;
  EXPECT_EQ(count_of(log, "by: margin mode ISOLATED_MARGIN"), 1u);
  EXPECT_EQ(count_of(log, "by: reference data loaded for 1 symbols (linear)"), 1u);
  EXPECT_EQ(count_of(log, "by: clock offset to venue is -1500 ms"), 1u);
}

// Position and margin checks need a linear, non-dry start with keys. Each case breaks one of these
// conditions and must stop after the two public requests.
TEST(BybitReferenceTest, SpotAndDryRunsSkipTheAccountChecks) {
  struct Case {
    const char* label;
    RefStart setup;
    std::string entry;
    std::string category;
  };
  const Case cases[] = {
      {"spot with keys",
       {BybitCategory::Spot, false, false, true},
       ref_spot_entry("BTCUSDT"),
       "spot"},
      {"linear dry run",
       {BybitCategory::Linear, true, false, true},
       ref_linear_entry("BTCUSDT"),
       "linear"},
      {"linear without keys",
       {BybitCategory::Linear, false, false, false},
       ref_linear_entry("BTCUSDT"),
       "linear"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHttpServer server;
    server.on("GET", "/v5/market/time", ref_time_reply(0));
    server.on("GET", "/v5/market/instruments-info", ref_info_reply(c.entry, c.category));
    auto venue = ref_make_venue(server.url(), c.setup);
    auto table = ref_table_of({"BTCUSDT"});
    const VenueOutcome<Nothing> r = venue->load_reference_data(*table);
    ASSERT_TRUE(r.ok) << r.error;
    const std::vector<FakeRequest> reqs = server.requests();
    // Server time and instrument rules. An exact count is needed, as a position or account request
    // would be the third.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target,
              "/v5/market/instruments-info?category=" + c.category + "&symbol=BTCUSDT");
    // No account request was made, so this is the initial value: cross margin until isolated has
    // been read.
    EXPECT_EQ(venue->margin_mode(), 1);
  }
  // Spot rules: basePrecision as the lot, minOrderAmt and maxOrderAmt as the notionals; the
  // coins stay as configured.
  FakeHttpServer server;
  // The server has no reply for the time request here, and the load still succeeds: failing to
  // read the clock does not stop a start. The lower-case symbol also shows that entries are
  // matched to the table without regard to case.
  server.on("GET", "/v5/market/instruments-info",
            ref_info_reply(ref_spot_entry("btcusdt"), "spot"));
  auto venue = ref_make_venue(server.url(), {BybitCategory::Spot, false, false, true});
  auto table = ref_table_of({"BTCUSDT"});
  ASSERT_TRUE(venue->load_reference_data(*table).ok);
  const Instrument& ins = table->instruments[0];
  EXPECT_EQ(ins.tick, kRefE8 / 100);
  // 0.000001 at the 1e-8 scale is 100 units; the minimum of 0.000048 is 4800.
  EXPECT_EQ(ins.lot, 100);
  EXPECT_EQ(ins.min_qty, 4800);
  // 71.73956243 uses all eight decimals and must arrive exactly, which a detour through rounding
  // would endanger.
  EXPECT_EQ(ins.max_qty, 7'173'956'243);
  EXPECT_EQ(ins.min_notional, kRefE8);
  EXPECT_EQ(ins.max_notional, 2'000'000 * kRefE8);
  EXPECT_EQ(ins.contract_multiplier, kRefE8);
  EXPECT_EQ(ins.asset_class, AssetClass::Spot);
  // The venue-rules flag is not set for spot.
  EXPECT_EQ(ins.flags, kInstrumentEnabled);
  EXPECT_EQ(ins.quote_view(), "usdt");
  EXPECT_EQ(venue->funding_interval_ns(0), 0);
  EXPECT_EQ(venue->max_market_qty(0), 0);
}

// A spot symbol's market-order limit is lotSizeFilter.maxMarketOrderQty ("maxOrderQty
// deprecated, refer to maxLimitOrderQty, maxMarketOrderQty"); the entry is the spot example
// of https://bybit-exchange.github.io/docs/v5/market/instrument, verbatim. It lands where
// admission reads linear's maxMktOrderQty (bybit_orders_test: a larger market order is
// refused).
TEST(BybitReferenceTest, SpotReadsMaxMarketOrderQty) {
  const std::string entry = R"({
                "symbolId": 9,
                "symbol": "BTCUSDT",
                "baseCoin": "BTC",
                "quoteCoin": "USDT",
                "innovation": "0",
                "status": "Trading",
                "marginTrading": "utaOnly",
                "stTag": "0",
                "lotSizeFilter": {
                    "basePrecision": "0.000001",
                    "quotePrecision": "0.0000001",
                    "minOrderQty": "0.000011",
                    "maxOrderQty": "83",
                    "minOrderAmt": "5",
                    "maxOrderAmt": "8000000",
                    "maxLimitOrderQty": "83",
                    "maxMarketOrderQty": "41.5",
                    "postOnlyMaxLimitOrderSize":"60000"

                },
                "priceFilter": {
                    "tickSize": "0.1"
                },
                "riskParameters": {
                    "priceLimitRatioX": "0.005",
                    "priceLimitRatioY": "0.01"
                },
                "symbolType": ""
            })";
  FakeHttpServer server;
  server.on("GET", "/v5/market/instruments-info", ref_info_reply(entry, "spot"));
  auto venue = ref_make_venue(server.url(), {BybitCategory::Spot, false, false, true});
  auto table = ref_table_of({"BTCUSDT"});
  ASSERT_TRUE(venue->load_reference_data(*table).ok);
  // 41.5 written as 415 / 10 to stay in integers: 4'150'000'000 units. It differs from the 83 of
  // the other two limits, so reading the wrong field would fail here.
  EXPECT_EQ(venue->max_market_qty(0), 415 * kRefE8 / 10);
  EXPECT_EQ(table->instruments[0].max_qty, 83 * kRefE8);
}

// Permission to run offline excuses a failed HTTP request, not an answer that was received and is
// unusable. A venue error code or a missing symbol therefore fails the load even where offline is
// true.
TEST(BybitReferenceTest, InstrumentsInfoOutcomesAsATable) {
  struct Case {
    const char* label;
    FakeReply reply;
    bool offline;
    std::string error;  // empty: loads
    // Left empty when a case has no log line to check.
    const char* log = "";
  };
  const Case cases[] = {
      {"HTTP error", ref_json(R"({"retCode":10006})", 503), false,
       R"(by: instruments-info failed: HTTP 503 {"retCode":10006})"},
      {"HTTP error, offline allowed", ref_json("busy", 503), true, "",
       "by: instruments-info failed (HTTP 503 busy); keeping configured tick/lot"},
      {"venue error", ref_json(R"({"retCode":10001,"retMsg":"params error","result":{}})"), true,
       "by: instruments-info: retCode 10001 params error"},
      {"symbol missing, even offline", ref_info_reply(ref_linear_entry("ETHUSDT")), true,
       "by: symbol BTCUSDT not in instruments-info"},
      {"tick 0",
       ref_info_reply(ref_linear_entry("BTCUSDT", "LinearPerpetual", "Trading", "USDT", "0")),
       false, "by: BTCUSDT has invalid tickSize/basePrecision"},
      {"futures", ref_info_reply(ref_linear_entry("BTCUSDT", "LinearFutures")), false,
       "by: BTCUSDT is a LinearFutures contract; only LinearPerpetual is supported"},
      {"no contract type", ref_info_reply(ref_linear_entry("BTCUSDT", "")), false,
       "by: BTCUSDT is a ? contract; only LinearPerpetual is supported"},
      {"long coin",
       ref_info_reply(ref_linear_entry("BTCUSDT", "LinearPerpetual", "Trading", "USDTUSDTX")),
       false, "by: BTCUSDT coin names too long"},
      {"other settle coin",
       ref_info_reply(ref_linear_entry("BTCUSDT", "LinearPerpetual", "Trading", "USDC")), false, "",
       "by: BTCUSDT settles in USDC, not the configured quote usdt; using USDC"},
      {"pre-launch", ref_info_reply(ref_linear_entry("BTCUSDT", "LinearPerpetual", "PreLaunch")),
       false, "", "by: BTCUSDT status is PreLaunch (not Trading): disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHttpServer server;
    server.on("GET", "/v5/market/time", ref_time_reply(0));
    server.on("GET", "/v5/market/instruments-info", c.reply);
    // A dry run skips the position and margin checks, so the error compared below can only come
    // from the reference data.
    auto venue = ref_make_venue(server.url(), {BybitCategory::Linear, true, c.offline, true});
    auto table = ref_table_of({"BTCUSDT"});
    drain_log();
    const VenueOutcome<Nothing> r = venue->load_reference_data(*table);
    const std::string log = drain_log();
    EXPECT_EQ(r.ok, c.error.empty());
    EXPECT_EQ(r.error, c.error);
    // A failed load is not a refused start; the position check is what sets that state in these
    // tests.
    EXPECT_FALSE(venue->start_refused());
    if (*c.log != '\0') {
      EXPECT_EQ(count_of(log, c.log), 1u) << log;
    }
  }
}

// The fallback works per symbol: a failed request for one instrument keeps its configured values,
// while the next one still takes the venue's.
TEST(BybitReferenceTest, ConfiguredValuesStayWhenOfflineIsAllowed) {
  FakeHttpServer server;
  server.on("GET", "/v5/market/time", ref_time_reply(0));
  // Replies are given in order, one per request. The first symbol in the table gets the 500 and
  // the second gets its entry, so the order in ref_table_of matters.
  server.on(
      "GET", "/v5/market/instruments-info",
      std::vector<FakeReply>{ref_json("down", 500), ref_info_reply(ref_linear_entry("ETHUSDT"))});
  auto venue = ref_make_venue(server.url(), {BybitCategory::Linear, true, true, true});
  auto table = ref_table_of({"BTCUSDT", "ETHUSDT"});
  ASSERT_TRUE(venue->load_reference_data(*table).ok);
  EXPECT_EQ(table->instruments[0].tick, kRefE8 / 100);
  EXPECT_EQ(table->instruments[0].quote_view(), "usdt");
  EXPECT_EQ(table->instruments[1].tick, kRefE8 / 10);
  EXPECT_EQ(table->instruments[1].quote_view(), "USDT");
}

// The offline permission covers the instrument rules but not the position mode. Trading without
// knowing the mode is refused even when offline data is allowed.
TEST(BybitReferenceTest, UnreachableHostFailsUnlessOfflineThenThePositionCheckRefuses) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ref_closed_port());
  auto strict = ref_make_venue(url, {BybitCategory::Linear, false, false, true});
  auto table = ref_table_of({"BTCUSDT"});
  const VenueOutcome<Nothing> r = strict->load_reference_data(*table);
  EXPECT_FALSE(r.ok);
  // rfind with position 0 tests for a prefix. The rest of the message is the transport's own text,
  // which can differ between systems.
  EXPECT_EQ(r.error.rfind("by: instruments-info failed: ", 0), 0u) << r.error;
  EXPECT_FALSE(strict->start_refused());

  auto offline = ref_make_venue(url, {BybitCategory::Linear, false, true, true});
  drain_log();
  const VenueOutcome<Nothing> o = offline->load_reference_data(*table);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "keeping configured tick/lot"), 1u) << log;
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error.rfind("by: position mode of BTCUSDT unknown: ", 0), 0u) << o.error;
  // Unlike the strict start above, this one got past the reference data and failed at the position
  // check, so it counts as refused.
  EXPECT_TRUE(offline->start_refused());
  EXPECT_EQ(table->instruments[0].tick, kRefE8 / 100);
}

TEST(BybitReferenceTest, BadBaseUrlIsAReferenceDataFailure) {
  // Spot has no position check, so the outcome depends on the URL alone. That is why the offline
  // variant below can succeed where the linear one in the previous test could not.
  auto strict = ref_make_venue("ftp://127.0.0.1:1", {BybitCategory::Spot, false, false, true});
  auto table = ref_table_of({"BTCUSDT"});
  const VenueOutcome<Nothing> r = strict->load_reference_data(*table);
  EXPECT_EQ(r.error,
            "by: reference data failed: BlockingHttp: scheme must be http(s): "
            "'ftp://127.0.0.1:1'");
  auto offline = ref_make_venue("ftp://127.0.0.1:1", {BybitCategory::Spot, false, true, true});
  drain_log();
  EXPECT_TRUE(offline->load_reference_data(*table).ok);
  EXPECT_NE(drain_log().find("by: reference data failed (BlockingHttp: scheme must be http(s): "
                             "'ftp://127.0.0.1:1'); keeping the configured values"),
            std::string::npos);
}

// Symbols are checked one after another in table order and the first failure ends the check. The
// request count shows how far it got: 1 when BTCUSDT fails, 2 when it passes and ETHUSDT is asked
// for.
TEST(BybitReferenceTest, PositionModeOutcomes) {
  struct Case {
    const char* label;
    FakeReply positions;
    std::string error;  // empty: starts
    std::size_t position_requests;
  };
  // In this case ETHUSDT has a row with index 0 followed by one with index 2. The later row
  // decides, so the check must read all rows of the symbol and not stop at the first.
  const std::string hedge =
      "by: ETHUSDT is in hedge mode (positionIdx 2); the bybit connector trades one-way mode "
      "only: switch the symbol with POST /v5/position/switch-mode (mode 0)";
  const Case cases[] = {
      {"one-way",
       ref_positions_reply(ref_position_row("BTCUSDT", 0) + "," + ref_position_row("ETHUSDT", 0)),
       "", 2},
      {"only another symbol's rows: the mode is unknown",
       ref_positions_reply(ref_position_row("SOLUSDT", 1)),
       "by: position mode of BTCUSDT unknown: no position row", 1},
      {"no row at all", ref_positions_reply(""), "by: position mode of BTCUSDT unknown: no position row",
       1},
      {"hedge",
       ref_positions_reply(ref_position_row("BTCUSDT", 0) + "," + ref_position_row("ETHUSDT", 0) +
                           "," + ref_position_row("ETHUSDT", 2)),
       hedge, 2},
      {"hedge on the first symbol", ref_positions_reply(ref_position_row("btcusdt", 1)),
       "by: BTCUSDT is in hedge mode (positionIdx 1); the bybit connector trades one-way mode "
       "only: switch the symbol with POST /v5/position/switch-mode (mode 0)",
       1},
      {"HTTP error", ref_json("no", 401), "by: position mode of BTCUSDT unknown: HTTP 401 no", 1},
      {"venue error", ref_json(R"({"retCode":10003,"retMsg":"API key is invalid.","result":{}})"),
       "by: position mode of BTCUSDT unknown: position/list: retCode 10003 API key is invalid.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHttpServer server;
    server.on("GET", "/v5/market/time", ref_time_reply(0));
    server.on(
        "GET", "/v5/market/instruments-info",
        std::vector<FakeReply>{ref_info_reply(ref_linear_entry("BTCUSDT")),
                               ref_info_reply(ref_linear_entry("ETHUSDT", "LinearPerpetual",
                                                               "Trading", "USDT", "0.01", "ETH"))});
    // The same reply answers the request for either symbol, so rows of the other symbol arrive as
    // well and have to be filtered out by name.
    server.on("GET", "/v5/position/list", c.positions);
    server.on("GET", "/v5/account/info", ref_account_reply("REGULAR_MARGIN"));
    auto venue = ref_make_venue(server.url());
    auto table = ref_table_of({"BTCUSDT", "ETHUSDT"});
    const VenueOutcome<Nothing> r = venue->load_reference_data(*table);
    EXPECT_EQ(r.error, c.error);
    // Every error in this table comes from the position check, so here an error and a refused
    // start go together.
    EXPECT_EQ(venue->start_refused(), !c.error.empty());
    // A refused start makes no further request: no margin mode is read.
    const std::vector<FakeRequest> reqs = server.requests();
    std::size_t positions = 0;
    // Each comparison adds 0 or 1, which counts the requests whose target begins with this path.
    for (const FakeRequest& q : reqs) positions += q.target.rfind("/v5/position/list", 0) == 0;
    EXPECT_EQ(positions, c.position_requests);
    // The margin mode is read last, and only after every symbol has passed.
    EXPECT_EQ(reqs.back().target.rfind("/v5/account/info", 0) == 0, c.error.empty());
  }
}

// The comparison is exact, including case. Other spellings, a missing field and a failed request
// all end as cross margin, and none of them is an error.
TEST(BybitReferenceTest, MarginModeIsIsolatedOnlyWhenSpelledSo) {
  struct Case {
    FakeReply reply;
    uint8_t mode;
    const char* log;
  };
  const Case cases[] = {
      {ref_account_reply("ISOLATED_MARGIN"), 0, "by: margin mode ISOLATED_MARGIN"},
      {ref_account_reply("isolated_margin"), 1, "by: margin mode isolated_margin"},
      {ref_account_reply("PORTFOLIO_MARGIN"), 1, "by: margin mode PORTFOLIO_MARGIN"},
      {ref_json(R"({"retCode":0,"retMsg":"OK","result":{}})"), 1,
       "by: margin mode unknown (account info: missing marginMode); taken as cross margin"},
      {ref_json("gone", 404), 1, "by: margin mode unknown (HTTP 404 gone); taken as cross margin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    FakeHttpServer server;
    server.on("GET", "/v5/account/info", c.reply);
    auto venue = ref_make_venue(server.url());
    drain_log();
    // Called directly, without a load, so the server needs just the account reply and no
    // instrument table.
    venue->check_margin_mode();
    EXPECT_EQ(venue->margin_mode(), c.mode);
    EXPECT_EQ(count_of(drain_log(), c.log), 1u);
  }
}

// The limit is exclusive and applies in both directions: 1000 ms is silent, 1001 ms warns.
TEST(BybitReferenceTest, ClockOffsetWarnsOnlyBeyondASecond) {
  const struct {
    int64_t offset;
    bool warns;
  } cases[] = {{1000, false}, {-1000, false}, {1001, true}, {-1001, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    FakeHttpServer server;
    server.on("GET", "/v5/market/time", ref_time_reply(c.offset));
    server.on("GET", "/v5/market/instruments-info", ref_info_reply(ref_linear_entry("BTCUSDT")));
    auto venue = ref_make_venue(server.url(), {BybitCategory::Linear, true, false, true});
    auto table = ref_table_of({"BTCUSDT"});
    drain_log();
    ASSERT_TRUE(venue->load_reference_data(*table).ok);
    // The offset is taken over whether or not it warns; the limit affects the log alone.
    EXPECT_EQ(venue->server_offset_ms(), c.offset);
    const std::string line = "by: clock offset to venue is " + std::to_string(c.offset) + " ms";
    EXPECT_EQ(count_of(drain_log(), line), c.warns ? 1u : 0u);
  }
}

// The reply reports success but carries no time. The load goes on, the offset stays 0, and the
// measurement time of 0 shows that no reading was recorded, which sets it apart from a measured
// offset of 0.
TEST(BybitReferenceTest, UnreadableServerTimeLeavesTheOffset) {
  FakeHttpServer server;
  server.on("GET", "/v5/market/time", ref_json(R"({"retCode":0,"result":{}})"));
  server.on("GET", "/v5/market/instruments-info", ref_info_reply(ref_linear_entry("BTCUSDT")));
  auto venue = ref_make_venue(server.url(), {BybitCategory::Linear, true, false, true});
  auto table = ref_table_of({"BTCUSDT"});
  ASSERT_TRUE(venue->load_reference_data(*table).ok);
  EXPECT_EQ(venue->server_offset_ms(), 0);
  EXPECT_EQ(venue->clock_measured_ns(), 0);
}

}  // namespace
}  // namespace quovix::venues::bybit
