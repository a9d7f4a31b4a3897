// The Coinbase Exchange start-up against a loopback HTTP server: the venue clock measured
// first (epoch, or the iso text), each instrument's product rules overriding its
// configured tick, lot, minimums and currencies, products that may not trade kept but
// disabled, replies that stop the start-up whatever the offline setting says, the offline
// start that keeps the configured values, and a venue without instruments asking nothing;
// then the venue clock kept fresh over the REST channel of a connected venue, and the
// signed requests on that channel.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "support/ws_peer.hpp"
#include "venues/coinbase/coinbase_venue.hpp"
#include "venues/coinbase/coinbase_venue_checks.hpp"
#include "venues/coinbase/exchange_signing.hpp"

namespace quovix::venues::coinbase {
namespace {

using ::quovix::test::drain_log;
using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;

// Not 0, so that a row of venue 0 can stand for another venue's instrument in the same table.
constexpr uint8_t kCrtVenue = 1;
// The wall clock handed to the venues, in milliseconds. It stands still, so an offset can be
// compared exactly: epoch 1700000000.25 is 1,700,000,000,250 ms, 250 ahead.
constexpr int64_t kCrtWallMs = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// Appends one row with configured values that differ from what crt_product gives: tick 0.05 and
// base XXX, against 0.01 and the real name. A test can therefore tell from the row whether the
// reply was applied. The order of the calls fixes the ids.
void crt_add(InstrumentTable& t, const char* symbol, uint8_t venue = kCrtVenue) {
  coinbase_add_configured(t, symbol, venue);
}

// A product reply with one member replaced or added (value as raw JSON).
std::string crt_product(const std::string& id, const std::string& base,
                        const std::string& member = {}, const std::string& value = {}) {
  // Each value is JSON text already, so strings bring their own quotes and booleans have none.
  // That lets a case put in a value of the wrong type, such as the string "true" for cancel_only.
  std::vector<std::pair<std::string, std::string>> m = {
      {"id", "\"" + id + "\""},
      {"base_currency", "\"" + base + "\""},
      {"quote_currency", "\"USD\""},
      {"quote_increment", "\"0.01\""},
      {"base_increment", "\"0.00000001\""},
      {"base_min_size", "\"0.0001\""},
      {"min_market_funds", "\"1\""},
      {"status", "\"online\""},
      {"trading_disabled", "false"},
      {"cancel_only", "false"},
      {"limit_only", "false"},
      {"post_only", "false"},
  };
  bool found = false;
  for (auto& kv : m) {
    if (kv.first == member) {
      kv.second = value;
      found = true;
    }
  }
  // Without a member name the loop matches nothing and this adds nothing, which gives the plain
  // tradable product.
  if (!member.empty() && !found) m.emplace_back(member, value);
  std::string out = "{";
  for (const auto& kv : m) {
    // Past the opening brace means a member has been written, so a comma is due.
    if (out.size() > 1) out += ",";
    out += "\"" + kv.first + "\":" + kv.second;
  }
  return out + "}";
}

// A venue that is never connected: load() runs the start-up requests to their end without a
// reactor. The constructor registers good replies for the clock and both products, and a test then
// replaces just the one it is about.
struct CrtRig {
  explicit CrtRig(bool offline = false, std::string rest_url = {}) {
    CoinbaseVenueConfig c;
    c.name = "x";
    // A test may name its own URL to get a client that cannot be built; otherwise the loopback
    // server is used.
    c.rest_url = rest_url.empty() ? server.url() : std::move(rest_url);
    c.ws_url = "ws://127.0.0.1:9/";
    c.dry_run = true;
    c.allow_offline_reference_data = offline;
    venue = std::make_unique<CoinbaseExchangeVenue>(VenueId{kCrtVenue}, std::move(c));
    // The second clock, which stamps a measurement, is left empty here; the clock test passes one
    // that returns 77 to see the stamp.
    venue->set_clocks_for_test([] { return kCrtWallMs; }, {});
    table = std::make_unique<InstrumentTable>();
    time(R"({"iso":"2023-11-14T22:13:20.25Z","epoch":1700000000.25})");  // 250 ms ahead
    server.on("GET", "/products/BTC-USD", coinbase_fake_reply(200, crt_product("BTC-USD", "BTC")));
    server.on("GET", "/products/ETH-USD", coinbase_fake_reply(200, crt_product("ETH-USD", "ETH")));
    (void)drain_log();
  }
  // Registering /time again takes the place of the constructor's reply, so this has to come before
  // load().
  void time(std::string body) {
    server.on("GET", "/time", coinbase_fake_reply(200, std::move(body)));
  }
  void btc(int status, std::string body) {
    server.on("GET", "/products/BTC-USD", coinbase_fake_reply(status, std::move(body)));
  }
  // BTC-USD and ETH-USD of this venue, BTC-USD of venue 0 between them.
  void add_both() {
    // The ids become 0, 1 and 2. Row 1 has the same symbol as row 0 but another venue, so a load
    // that went by symbol alone would show up as a changed row 1 or a fourth request.
    crt_add(*table, "BTC-USD");
    crt_add(*table, "BTC-USD", 0);
    crt_add(*table, "ETH-USD");
  }
  VenueOutcome<Nothing> load() { return venue->load_reference_data(*table); }
  const Instrument& at(uint32_t id) const { return table->instruments[id]; }

  // Members are destroyed in reverse order, so the server outlives the venue that talks to it.
  FakeHttpServer server;
  std::unique_ptr<CoinbaseExchangeVenue> venue;
  std::unique_ptr<InstrumentTable> table;
};

// The table is not empty, it just holds no row of this venue. The count of 0 covers /time as well:
// the clock is not measured when there is nothing to load.
TEST(CbxReference, AVenueWithoutInstrumentsAsksNothing) {
  CrtRig rig;
  crt_add(*rig.table, "BTC-USD", 0);
  const auto r = rig.load();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(rig.server.request_count(), 0u);
  // Prices and sizes are integers in units of 0.00000001, so 5,000,000 is the configured 0.05.
  EXPECT_EQ(rig.at(0).tick, 5'000'000);
  EXPECT_EQ(drain_log().find("reference data loaded"), std::string::npos);
}

// One full load checked from all sides: the requests sent, the rows written, the clock offset and
// the log. Row 2 starts out wrong in its asset class and row 1 must stay untouched.
TEST(CbxReference, TheProductRulesSetEachInstrumentsRecord) {
  CrtRig rig;
  rig.add_both();
  // A perpetual on purpose, so that the load has something to correct and to log; BTC-USD, left as
  // configured, must give no such line.
  rig.table->instruments[2].asset_class = AssetClass::Perpetual;
  // Takes the place of the constructor's ETH-USD reply, with a minimum size of zero.
  rig.server.on("GET", "/products/ETH-USD",
                coinbase_fake_reply(200, crt_product("ETH-USD", "ETH", "base_min_size", "\"0\"")));
  const auto r = rig.load();
  ASSERT_TRUE(r.ok) << r.error;
  // The clock first, then this venue's products in table order; all public.
  const auto reqs = rig.server.requests();
  // One for the clock and one for each of rows 0 and 2; row 1 belongs to venue 0 and costs no
  // request.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/time");
  EXPECT_EQ(reqs[1].target, "/products/BTC-USD");
  EXPECT_EQ(reqs[2].target, "/products/ETH-USD");
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(quovix::test::http_header_value(req.head, "User-Agent"), "quovix");
    EXPECT_TRUE(quovix::test::http_header_value(req.head, "CB-ACCESS-SIGN").empty());
  }

  const Instrument& btc = rig.at(0);
  EXPECT_EQ(btc.tick, 1'000'000);  // 0.01
  EXPECT_EQ(btc.lot, 1);           // 0.00000001
  EXPECT_EQ(btc.min_qty, 10'000);  // 0.0001
  // min_market_funds "1" at eight decimals: 1 x 100,000,000. The contract multiplier of one is
  // written the same way.
  EXPECT_EQ(btc.min_notional, 100'000'000);
  EXPECT_EQ(btc.contract_multiplier, 100'000'000);
  EXPECT_EQ(btc.expiry_ns, 0);
  EXPECT_EQ(btc.base_view(), "BTC");
  EXPECT_EQ(btc.quote_view(), "USD");
  EXPECT_EQ(btc.flags & kInstrumentEnabled, kInstrumentEnabled);
  EXPECT_NE(btc.flags & kInstrumentVenueRules, 0);
  // base_min_size 0 gives the lot.
  const Instrument& eth = rig.at(2);
  // The lot is 1 here, so a minimum of 0 in the reply becomes 1 and a quantity of zero never meets
  // the minimum.
  EXPECT_EQ(eth.min_qty, eth.lot);
  EXPECT_EQ(eth.asset_class, AssetClass::Spot);
  EXPECT_EQ(eth.base_view(), "ETH");
  // Another venue's instrument is left as configured.
  EXPECT_EQ(rig.at(1).tick, 5'000'000);
  EXPECT_EQ(rig.at(1).base_view(), "XXX");
  // The clock: epoch 1,700,000,000.25 s against a wall clock of 1,700,000,000,000 ms.
  EXPECT_EQ(rig.venue->clock_offset_ms(), 250);
  // The pair is the venue's time and the wall reading it was derived from, so a caller gets both
  // from one reading.
  EXPECT_EQ(rig.venue->venue_time_ms(),
            (std::pair<int64_t, int64_t>{kCrtWallMs + 250, kCrtWallMs}));
  EXPECT_EQ(rig.venue->read_status().clock_offset_ms, 250);

  const std::string log = drain_log();
  // Old values first, then the venue's: the 0.05 / 0.01 is what crt_add put in the row.
  EXPECT_NE(log.find("x: BTC-USD tick/lot from /products override config (0.05 / 0.01 -> 0.01 / "
                     "0.00000001)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("x: ETH-USD is a spot product; asset_class set to spot"), std::string::npos);
  EXPECT_EQ(log.find("x: BTC-USD is a spot product"), std::string::npos);
  EXPECT_NE(log.find("x: reference data loaded for 2 products"), std::string::npos);
  EXPECT_EQ(log.find("disabled"), std::string::npos);
  // 250 ms is within the second that goes without a warning.
  EXPECT_EQ(log.find("clock offset"), std::string::npos);

  // The same rules again: nothing to override.
  ASSERT_TRUE(rig.load().ok);
  // The first load left the rows equal to the replies, so the second has no difference to report.
  EXPECT_EQ(drain_log().find("override config"), std::string::npos);
}

// The offset is the venue's time minus the wall clock, in milliseconds. A fresh rig for each case
// makes the starting offset 0, which is what a case without a usable time has to leave behind.
TEST(CbxReference, TheVenueClockComesFromEpochOrIsoAndWarnsPastOneSecond) {
  struct Case {
    const char* body;
    int64_t wall_ms;
    int64_t offset;  // after the load
    // Whether the offset line is logged. The bound is strict and works in both directions: 1000
    // and -1000 are quiet, 1001 and -1001 warn.
    bool warns;
  };
  // For example, 1700000001.001 s is 1,700,000,001,001 ms, less the wall clock's 1,700,000,000,000
  // gives 1001. An epoch of 0 counts as missing, which sends the venue to the iso text: 20.75 s
  // against 20 s gives 750.
  const Case cases[] = {
      // Half a second past the epoch against a wall clock at the epoch.
      {R"({"epoch":1.5})", 0, 1500, true},
      {R"({"epoch":1700000001})", kCrtWallMs, 1000, false},
      {R"({"epoch":1700000001.001})", kCrtWallMs, 1001, true},
      {R"({"epoch":1699999999.0})", kCrtWallMs, -1000, false},
      {R"({"epoch":1699999998.999})", kCrtWallMs, -1001, true},
      {R"({"epoch":0,"iso":"2023-11-14T22:13:20.75Z"})", kCrtWallMs, 750, false},
      // Neither: the offset stays as it was (0), silently.
      {R"({"epoch":0})", kCrtWallMs, 0, false},
      {"not json", kCrtWallMs, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    CrtRig rig;
    // The wall time is copied into the clock function, and the fixed 77 shows whether a
    // measurement was stamped.
    rig.venue->set_clocks_for_test([w = c.wall_ms] { return w; }, [] { return int64_t{77}; });
    rig.time(c.body);
    crt_add(*rig.table, "BTC-USD");
    const auto r = rig.load();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(rig.venue->clock_offset_ms(), c.offset);
    EXPECT_EQ(rig.venue->read_status().clock_offset_ms, c.offset);
    // No case measures an offset of exactly 0, so an offset of 0 here means that nothing was
    // measured and the stamp must still be 0.
    EXPECT_EQ(rig.venue->clock_measured_ns(), c.offset != 0 ? 77 : 0);
    EXPECT_EQ(rig.venue->venue_time_ms().first, c.wall_ms + c.offset);
    const std::string log = drain_log();
    const std::string line = "x: clock offset to venue is " + std::to_string(c.offset) + " ms";
    // Compared as two booleans, so a warning that should not be there fails the case just as a
    // missing one does.
    EXPECT_EQ(log.find(line) != std::string::npos, c.warns) << log;
  }
  // A failed /time is no failure of the start-up either.
  CrtRig rig;
  // The products are still asked for after the refused clock request, hence the venue's tick at
  // the end.
  rig.server.on("GET", "/time", coinbase_fake_reply(503, "busy"));
  crt_add(*rig.table, "BTC-USD");
  EXPECT_TRUE(rig.load().ok);
  EXPECT_EQ(rig.venue->clock_offset_ms(), 0);
  EXPECT_EQ(rig.at(0).tick, 1'000'000);
}

// Two different outcomes are kept apart: the states that clear the enabled flag, and the
// limit-only and post-only modes that are logged but leave the instrument trading.
TEST(CbxReference, AProductThatMayNotTradeIsKeptButDisabled) {
  struct Case {
    const char* member;
    const char* value;
    const char* line;  // logged
    // Expected state of the enabled flag, and also whether the log is free of ": disabled".
    bool trades;
  };
  const Case cases[] = {
      {"status", R"("delisted")", "x: BTC-USD status delisted: disabled", false},
      {"cancel_only", "true", "x: BTC-USD status online, cancel only: disabled", false},
      {"trading_disabled", "true", "x: BTC-USD status online, trading disabled: disabled", false},
      {"limit_only", "true", "x: BTC-USD is in limit-only mode", true},
      {"post_only", "true", "x: BTC-USD is in post-only mode", true},
      // Only the literal true counts.
      {"cancel_only", R"("true")", "x: reference data loaded for 2 products", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + "=" + c.value);
    CrtRig rig;
    rig.add_both();
    // Only BTC-USD gets the odd member; ETH-USD keeps its good reply and shows that the load went
    // on.
    rig.btc(200, crt_product("BTC-USD", "BTC", c.member, c.value));
    const auto r = rig.load();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ((rig.at(0).flags & kInstrumentEnabled) != 0, c.trades);
    // The disabled product still carries the venue's rules, and the next one loads.
    EXPECT_EQ(rig.at(0).tick, 1'000'000);
    EXPECT_EQ(rig.at(2).tick, 1'000'000);
    EXPECT_NE(rig.at(2).flags & kInstrumentEnabled, 0);
    const std::string log = drain_log();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find(": disabled") == std::string::npos, c.trades) << log;
  }
  // Both stops at once are both named.
  CrtRig rig;
  crt_add(*rig.table, "BTC-USD");
  std::string body = crt_product("BTC-USD", "BTC", "cancel_only", "true");
  // crt_product changes one member at a time, so the second stop is put in by text. 24 is the
  // length of the piece replaced: 18 for the quoted name, 1 for the colon and 5 for false.
  body.replace(body.find(R"("trading_disabled":false)"), 24, R"("trading_disabled":true)");
  rig.btc(200, body);
  ASSERT_TRUE(rig.load().ok);
  EXPECT_NE(drain_log().find("x: BTC-USD status online, cancel only, trading disabled: disabled"),
            std::string::npos);
}

// The offline setting covers a product that could not be fetched, not one whose reply arrived and
// makes no sense. Each case therefore expects the same error with the setting off and on.
TEST(CbxReference, AReplyThatCannotBeUsedStopsTheStartUpEvenOffline) {
  struct Case {
    const char* member;  // null: the body as it is
    const char* value;
    const char* error;
  };
  // In the currency cases the names have nine characters. The last three cases replace the whole
  // body: the venue's own message is passed on if there is one, an object without a usable id is
  // unexpected, and text that does not parse is invalid JSON.
  const Case cases[] = {
      {"quote_increment", R"("0")", "x: products: bad quote_increment for BTC-USD"},
      {"base_increment", R"("abc")", "x: products: bad base_increment for BTC-USD"},
      {"base_currency", R"("ABCDEFGHI")", "x: BTC-USD currency names too long"},
      {"quote_currency", R"("USDUSDUSD")", "x: BTC-USD currency names too long"},
      {nullptr, R"({"message":"product is gone"})", "x: products: product is gone"},
      {nullptr, R"({"id":""})", "x: products: unexpected reply"},
      {nullptr, "not json", "x: products: invalid JSON"},
  };
  for (const bool offline : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.error) + (offline ? " offline" : ""));
      CrtRig rig(offline);
      rig.add_both();
      rig.btc(200, c.member != nullptr ? crt_product("BTC-USD", "BTC", c.member, c.value)
                                       : std::string(c.value));
      const auto r = rig.load();
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.error);
      // Nothing of the bad reply was written, and nothing after it was asked.
      EXPECT_EQ(rig.at(0).tick, 5'000'000);
      EXPECT_EQ(rig.at(0).base_view(), "XXX");
      // /time and BTC-USD; ETH-USD comes after the bad reply and is not reached.
      EXPECT_EQ(rig.server.request_count(), 2u);
      EXPECT_EQ(drain_log().find("reference data loaded"), std::string::npos);
    }
  }
}

// The same 404 twice. Without the offline setting it ends the load at the first product; with it
// the row keeps its configuration and the load moves on.
TEST(CbxReference, AProductThatCannotBeFetchedFailsUnlessOfflineIsAllowed) {
  {
    CrtRig rig;
    rig.add_both();
    rig.btc(404, R"({"message":"NotFound"})");
    const auto r = rig.load();
    EXPECT_FALSE(r.ok);
    // rfind with position 0 asks whether the error begins with this text; what follows the status
    // is left open apart from the venue's message.
    EXPECT_EQ(r.error.rfind("x: GET /products/BTC-USD failed: HTTP 404", 0), 0u) << r.error;
    EXPECT_NE(r.error.find("NotFound"), std::string::npos) << r.error;
    EXPECT_EQ(rig.server.request_count(), 2u);
  }
  CrtRig rig(true);
  rig.add_both();
  rig.btc(404, R"({"message":"NotFound"})");
  const auto r = rig.load();
  ASSERT_TRUE(r.ok) << r.error;
  // The configured values stay; the next product still loads.
  EXPECT_EQ(rig.at(0).tick, 5'000'000);
  EXPECT_EQ(rig.at(0).base_view(), "XXX");
  EXPECT_EQ(rig.at(2).tick, 1'000'000);
  const std::string log = drain_log();
  EXPECT_NE(log.find("x: GET /products/BTC-USD failed (HTTP 404"), std::string::npos) << log;
  EXPECT_NE(log.find("keeping configured tick/lot"), std::string::npos) << log;
  // The count is of this venue's products, the one that kept its configured values included.
  EXPECT_NE(log.find("x: reference data loaded for 2 products"), std::string::npos) << log;
}

// The scheme is refused when the client is built, before a request exists. So there is no single
// product to skip: offline, the whole table keeps its configured values.
TEST(CbxReference, AClientThatCannotBeBuiltFailsUnlessOfflineIsAllowed) {
  {
    CrtRig rig(false, "ftp://127.0.0.1:9");
    rig.add_both();
    const auto r = rig.load();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("x: reference data failed: BlockingHttp: scheme must be http(s)", 0),
              0u)
        << r.error;
  }
  CrtRig rig(true, "ftp://127.0.0.1:9");
  rig.add_both();
  const auto r = rig.load();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(rig.at(0).tick, 5'000'000);
  const std::string log = drain_log();
  EXPECT_NE(log.find("x: reference data failed (BlockingHttp: scheme must be http(s)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("keeping the configured values"), std::string::npos) << log;
  EXPECT_EQ(rig.server.request_count(), 0u);
}

// A keyed dry-run venue, attached and connected on a loopback reactor; its REST base URL
// carries a path so that the signed path is the one the server receives. The md
// connection goes nowhere (port 9) and only retries.
struct CrtLive {
  CrtLive() {
    CoinbaseVenueConfig c;
    c.name = "x";
    // With this base, "/time" arrives at the server as "/api/time", and the replies have to be
    // registered under the longer path.
    c.rest_url = server.url() + "/api";
    c.ws_url = "ws://127.0.0.1:9/";
    c.dry_run = true;
    // The credentials make signing possible; the last test compares the headers sent with those
    // that sign_rest makes from the venue's signer.
    c.api_key = "key-1";
    c.api_secret = "c2WhjzY5MLS8yYWjDL9mGBEmVE1mJAz=";
    c.api_passphrase = "pass-1";
    c.backoff_start_ms = 1000;
    venue = std::make_unique<CoinbaseExchangeVenue>(VenueId{0}, std::move(c));
    // The wall clock is fixed but the stamping clock is not, so tests read clock_measured_ns() and
    // count from there instead of expecting a number.
    venue->set_clocks_for_test([] { return kCrtWallMs; }, {});
    rings.add("BTC-USD");
    // Attached here but not connected: connect() asks for the time at once, so each test registers
    // its /api/time reply before it connects.
    rings.attach(*venue);
    (void)drain_log();
  }
  // The venue lets go of its connections while the reactor and the rings still exist. After it is
  // destroyed the reactor is polled once more, and the log is emptied for the next test.
  ~CrtLive() {
    venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)drain_log();
  }
  // The delay holds the reply back at the server, which leaves time to disconnect while the
  // request is unanswered.
  void time(std::string body, int delay_ms = 0) {
    FakeReply r = coinbase_fake_reply(200, std::move(body));
    r.delay_ms = delay_ms;
    server.on("GET", "/api/time", r);
  }
  std::size_t time_calls() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == "/api/time" ? 1 : 0;
    return n;
  }
  // Replies reach the venue through reactor.poll on the test's own thread, so a plain sleep would
  // not move anything. The condition is tested before each poll, and false means that the time ran
  // out.
  template <class F>
  bool pump(F done, int ms = 10000) {
    return quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::milliseconds(ms));
  }
  // Also true at once when nothing was asked, so the tests check time_in_flight() first where the
  // request itself matters.
  bool settle() {
    return pump([&] { return !venue->time_in_flight(); });
  }

  FakeHttpServer server;
  net::Reactor reactor{net::ReactorBackend::epoll};
  quovix::test::VenueRig rings;
  std::unique_ptr<CoinbaseExchangeVenue> venue;
};

// Follows the wish for a new measurement through its life: a refused timestamp raises it, a failed
// reply leaves it standing, and the next good reply ends it.
TEST(CbxReference, ConnectAsksTheVenueClockOnceAndItsRepliesKeepItFresh) {
  CrtLive live;
  CoinbaseExchangeVenue& v = *live.venue;
  // The iso text cannot be read, which does no harm as long as the epoch can.
  live.time(R"({"iso":"x","epoch":1700000005.0})");  // 5 s ahead
  v.connect(live.reactor);
  EXPECT_TRUE(v.time_in_flight());
  // Asked again while the first is unanswered: nothing more goes out.
  v.request_server_time();
  ASSERT_TRUE(live.settle());
  EXPECT_EQ(live.time_calls(), 1u);
  EXPECT_EQ(v.clock_offset_ms(), 5000);
  EXPECT_GT(v.clock_measured_ns(), 0);
  EXPECT_EQ(v.rest_replies(), 1u);
  EXPECT_EQ(v.rest_errors(), 0u);
  EXPECT_NE(drain_log().find("x: clock offset to venue is 5000 ms (the venue allows 30 s)"),
            std::string::npos);
  // The time request goes unsigned.
  const auto reqs = live.server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_TRUE(quovix::test::http_header_value(reqs[0].head, "CB-ACCESS-SIGN").empty());
  EXPECT_EQ(quovix::test::http_header_value(reqs[0].head, "User-Agent"), "quovix");

  // A refused timestamp asks at once; a failed reply keeps the offset and the wish.
  live.server.on("GET", "/api/time", coinbase_fake_reply(503, R"({"message":"busy"})"));
  // The text of the refusal is what marks it as a clock problem; the venue then sends a time
  // request without waiting for the next tick.
  v.on_error_reply(3, 400, "request timestamp expired");
  EXPECT_TRUE(v.clock_refresh_wanted());
  EXPECT_TRUE(v.time_in_flight());
  ASSERT_TRUE(live.settle());
  EXPECT_EQ(live.time_calls(), 2u);
  EXPECT_EQ(v.rest_errors(), 1u);
  EXPECT_EQ(v.clock_offset_ms(), 5000);
  EXPECT_TRUE(v.clock_refresh_wanted());
  // An unreadable one too.
  live.time(R"({"epoch":"soon"})");
  v.request_server_time();
  ASSERT_TRUE(live.settle());
  EXPECT_EQ(v.rest_errors(), 2u);
  EXPECT_EQ(v.clock_offset_ms(), 5000);
  // The tick asks while a refresh is wanted, however recent the last measurement; a good
  // reply ends the wish, and an offset of one second is no warning.
  live.time(R"({"epoch":1700000001})");
  (void)drain_log();
  // One nanosecond after the last good measurement the half-hour interval cannot be the reason, so
  // it is the standing wish that sends this request.
  v.tick(v.clock_measured_ns() + 1);
  EXPECT_TRUE(v.time_in_flight());
  ASSERT_TRUE(live.settle());
  // On connect, after the refused timestamp, by the direct call and by the tick; the call made
  // while the first was in flight added none.
  EXPECT_EQ(live.time_calls(), 4u);
  EXPECT_FALSE(v.clock_refresh_wanted());
  EXPECT_EQ(v.clock_offset_ms(), 1000);
  // Failed replies are counted here too: four replies, two of them errors.
  EXPECT_EQ(v.rest_replies(), 4u);
  EXPECT_EQ(drain_log().find("clock offset"), std::string::npos);
  const VenueStatus s = v.read_status();
  EXPECT_EQ(s.rest_replies, 3);  // published by the tick, before the fourth reply
  EXPECT_EQ(s.rest_errors, 2);
}

TEST(CbxReference, TheTickMeasuresTheClockAgainAfterHalfAnHour) {
  CrtLive live;
  CoinbaseExchangeVenue& v = *live.venue;
  live.time(R"({"epoch":1700000000.2})");
  v.connect(live.reactor);
  ASSERT_TRUE(live.settle());
  // Kept before the ticks, because the second measurement will move the stamp.
  const int64_t at = v.clock_measured_ns();
  ASSERT_GT(at, 0);
  // Half an hour is 1,800 s, or 1,800,000,000,000 ns. One nanosecond short asks nothing, and the
  // full interval asks.
  v.tick(at + 1'799'999'999'999);
  EXPECT_FALSE(v.time_in_flight());
  v.tick(at + 1'800'000'000'000);
  EXPECT_TRUE(v.time_in_flight());
  ASSERT_TRUE(live.settle());
  EXPECT_EQ(live.time_calls(), 2u);
  EXPECT_EQ(v.clock_offset_ms(), 200);
  EXPECT_EQ(v.read_status().clock_offset_ms, 200);
}

TEST(CbxReference, AReplyAfterDisconnectChangesNothing) {
  CrtLive live;
  CoinbaseExchangeVenue& v = *live.venue;
  live.time(R"({"epoch":1700000009})", 300);
  v.connect(live.reactor);
  // Makes sure that the request has arrived at the server, so that the disconnect meets one that
  // is really under way.
  ASSERT_TRUE(live.server.wait_requests(1));
  // Disconnecting moves the generation on by one, so work begun before it can be told from work
  // begun after it.
  const uint64_t generation = v.generation();
  v.disconnect();
  EXPECT_EQ(v.generation(), generation + 1);
  EXPECT_FALSE(v.time_in_flight());
  // Long enough for the delayed reply to have come back, had anything waited for it.
  (void)live.pump([] { return false; }, 600);
  EXPECT_EQ(v.clock_offset_ms(), 0);
  EXPECT_EQ(v.clock_measured_ns(), 0);
  EXPECT_EQ(v.rest_replies(), 0u);
  EXPECT_EQ(v.rest_errors(), 0u);
  EXPECT_EQ(drain_log().find("clock offset"), std::string::npos);
  // And a disconnected venue asks nothing.
  v.request_server_time();
  EXPECT_FALSE(v.time_in_flight());
}

TEST(CbxReference, ASignedRequestCarriesTheVenueClockOverThePathAsSent) {
  CrtLive live;
  CoinbaseExchangeVenue& v = *live.venue;
  live.time(R"({"epoch":1700000002.5})");
  live.server.on("GET", "/api/accounts", coinbase_fake_reply(200, "[]"));
  live.server.on("POST", "/api/orders", coinbase_fake_reply(200, "{}"));
  v.connect(live.reactor);
  ASSERT_TRUE(live.settle());
  ASSERT_EQ(v.clock_offset_ms(), 2500);
  int replies = 0;
  const auto count = [&](const net::HttpResponse&) { ++replies; };
  // The path goes in without the base's /api, and the flag asks for a signature. The signature has
  // to cover the path with /api and the query, as the server receives it.
  ASSERT_TRUE(v.rest_request("GET", "/accounts?limit=5", {}, true, count));
  ASSERT_TRUE(v.rest_request("POST", "/orders", R"({"size":"1"})", true, count));
  // Waiting for both replies also keeps the callbacks, which count into a local variable, from
  // running after it is gone.
  ASSERT_TRUE(live.pump([&] { return replies == 2; }));
  const auto reqs = live.server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const int64_t venue_ms = kCrtWallMs + 2500;
  const struct {
    const char* method;
    const char* target;
    const char* body;
  } expected[] = {{"GET", "/api/accounts?limit=5", ""}, {"POST", "/api/orders", R"({"size":"1"})"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].method);
    // The first request is the time request from connect(), so the signed ones start at index 1.
    const auto& r = reqs[i + 1];
    EXPECT_EQ(r.target, expected[i].target);
    EXPECT_EQ(r.body, expected[i].body);
    // sign_rest returns header lines. With a made-up request line in front they can be read by the
    // same header function as the received head, and the two compared name by name.
    const std::string want =
        "X / HTTP/1.1\r\n" +
        sign_rest(v.signer(), venue_ms, expected[i].method, expected[i].target, expected[i].body);
    for (const char* h : {"CB-ACCESS-KEY", "CB-ACCESS-SIGN", "CB-ACCESS-TIMESTAMP",
                          "CB-ACCESS-PASSPHRASE", "Content-Type", "User-Agent"}) {
      EXPECT_EQ(quovix::test::http_header_value(r.head, h),
                quovix::test::http_header_value(want, h))
          << h;
    }
    // The wall clock's 1,700,000,000,000 ms plus 2500, written in seconds with three decimals.
    EXPECT_EQ(quovix::test::http_header_value(r.head, "CB-ACCESS-TIMESTAMP"), "1700000002.500");
  }
  EXPECT_EQ(quovix::test::http_header_value(reqs[2].head, "Content-Type"), "application/json");
  EXPECT_EQ(v.rest_replies(), 3u);
}

}  // namespace
}  // namespace quovix::venues::coinbase
