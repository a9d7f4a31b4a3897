/*
 * Runs the venue's startup account checks against a local fake HTTP server and looks at the
 * outcome, the log and the requests received. For most tests, run() sets up the routes from an
 * Account, loads the reference data for two symbols and returns everything in a Checked. The
 * position mode is checked first, and an error there ends the checks before the margin mode is
 * asked for. The remaining tests cover a dry run, an exception during the checks and the wait for
 * room in the request-weight window.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "venues/binance_usdm/usdm_venue_test_support.hpp"

namespace quovix::venues::binance_usdm {
namespace {

using namespace test;
using quovix::test::count_of;
using quovix::test::FakeRequest;

// The wall clock given to the venue. With it fixed, the signed queries and their signatures come
// out the same on each run.
constexpr int64_t kWallMs = 1'700'000'000'000;

const std::string kHedgeText =
    "um: the account is in hedge mode (dualSidePosition=true); binance_usdm needs one-way mode. "
    "Switch it in the futures preferences (Position Mode: One-way), or set one_way_mode = true "
    "in [venues.um] to switch it at start";

// A server whose reference-data routes answer and whose account routes answer as given.
struct Account {
  std::string dual = R"({"dualSidePosition":false})";
  int dual_status = 200;
  std::string positions = "[]";
  std::string orders = "[]";
  std::string symbol_config = R"([{"symbol":"BTCUSDT","marginType":"CROSSED","leverage":20}])";
  int symbol_config_status = 200;
  int leverage_status = 200;
  std::string balance =
      R"([{"asset":"USDT","balance":"1000.5","availableBalance":"900.25"}])";
};

struct Checked {
  VenueOutcome<Nothing> result;
  // Tells a refusal from a failure. Hedge mode that is not switched and a rejected leverage set
  // it, while a 401 or an exception gives an error and leaves it false.
  bool refused = false;
  std::string log;
  std::vector<FakeRequest> requests;

  std::size_t count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const FakeRequest& r : requests) {
      // Comparing one character past the path, the "?", keeps a longer path with the same
      // beginning from matching. It also means that a request without a query is not counted.
      if (r.method == method && r.target.compare(0, path.size() + 1, path + "?") == 0) ++n;
    }
    return n;
  }
  // Returns the first match in the order of arrival. The pointer leads into requests, so it is
  // valid only as long as this object is.
  const FakeRequest* find(const std::string& method, const std::string& path) const {
    for (const FakeRequest& r : requests) {
      if (r.method == method && r.target.compare(0, path.size() + 1, path + "?") == 0) return &r;
    }
    return nullptr;
  }
};

Checked run(const Account& a, ConfigTextMap extra = {}, bool second_disabled = false) {
  FakeHttpServer server;
  // A second symbol that is not trading is loaded disabled.
  server.on("GET", "/fapi/v1/exchangeInfo",
            json_reply(info_json(symbol_json("BTCUSDT") + "," +
                                 symbol_json("ETHUSDT", "PERPETUAL",
                                             second_disabled ? "SETTLING" : "TRADING"))));
  server.on("GET", "/fapi/v1/positionSide/dual", json_reply(a.dual, a.dual_status));
  server.on("GET", "/fapi/v1/multiAssetsMargin", json_reply(R"({"multiAssetsMargin":true})"));
  // The same body answers for either symbol, so the reply does not depend on which one was asked
  // for.
  server.on("GET", "/fapi/v1/symbolConfig", json_reply(a.symbol_config, a.symbol_config_status));
  server.on("POST", "/fapi/v1/leverage",
            a.leverage_status == 200
                ? json_reply(R"({"leverage":10,"symbol":"BTCUSDT"})")
                : json_reply(R"({"code":-4028,"msg":"Leverage 10 is not valid"})", a.leverage_status));
  server.on("GET", "/fapi/v3/balance", json_reply(a.balance));
  server.on("GET", "/fapi/v3/positionRisk", json_reply(a.positions));
  server.on("GET", "/fapi/v1/openOrders", json_reply(a.orders));
  // The switch succeeds, but the GET route above keeps answering with the mode it was given. A
  // start that passes after a switch therefore does not depend on reading the mode again as
  // one-way.
  server.on("POST", "/fapi/v1/positionSide/dual", json_reply(R"({"code":200,"msg":"success"})"));
  auto venue = usdm_venue(server.url(), true, std::move(extra));
  // Only the wall clock is replaced here; the other two, the steady time and the sleep, are set by
  // the admission test.
  venue->set_startup_clocks_for_test({}, {}, [] { return kWallMs; });
  InstrumentTable table;
  add_instrument(table, "BTCUSDT");
  add_instrument(table, "ETHUSDT");
  // The result is dropped on purpose: the call comes before the load so that out.log is taken from
  // a separate, later one.
  log_lines();
  Checked out;
  out.result = venue->load_reference_data(table);
  out.refused = venue->start_refused();
  out.log = log_lines();
  // Copied out, because the server is gone when this function returns.
  out.requests = server.requests();
  return out;
}

TEST(UsdmAccountTest, PositionModeAsATable) {
  struct Case {
    const char* label;
    Account account;
    bool one_way_mode;
    std::string error;  // empty: the start goes on
    bool refused;
    const char* log;
  };
  Account hedge;
  hedge.dual = R"({"dualSidePosition":true})";
  Account positions = hedge;
  // The XRPUSDT entry has a zero amount and must not count as a position. The error lists only the
  // other two, with 0.500 printed as 0.5.
  positions.positions =
      R"([{"symbol":"BTCUSDT","positionSide":"BOTH","positionAmt":"0.500","entryPrice":"40000"},)"
      R"({"symbol":"XRPUSDT","positionSide":"BOTH","positionAmt":"0"},)"
      R"({"symbol":"ETHUSDT","positionSide":"BOTH","positionAmt":"-1.25"}])";
  Account orders = hedge;
  orders.orders = R"([{"orderId":1},{"orderId":2},{"orderId":3}])";
  Account unreadable_risk = hedge;
  // An error object under HTTP 200 is not a list of positions. The venue must treat it as unknown
  // and refuse to switch, not read it as an account without positions.
  unreadable_risk.positions = R"({"code":-1000,"msg":"busy"})";
  Account denied;
  denied.dual = R"({"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})";
  denied.dual_status = 401;
  Account broken;
  broken.dual = "upstream";
  broken.dual_status = 500;
  Account not_json;
  not_json.dual = "<html>";

  const std::string prefix = "um: the account is in hedge mode";
  // A clear denial (401) stops the start, while a 500 or a reply that is not JSON only warns and
  // goes on. Hedge mode is refused in each case but one: the switch happens only if it is
  // configured and both positions and open orders were read and are empty.
  const std::vector<Case> cases = {
      {"one-way", Account{}, false, "", false, "um: position mode one-way"},
      {"hedge refused", hedge, false, kHedgeText, true, ""},
      {"hedge with positions", positions, true,
       prefix + " with open positions (BTCUSDT BOTH 0.5, ETHUSDT BOTH -1.25); one_way_mode "
                "switches only an account with no position and no open order: close them first",
       true, ""},
      {"hedge with open orders", orders, true,
       prefix + " with 3 open order(s); one_way_mode switches only an account with no position "
                "and no open order: cancel them first",
       true, ""},
      {"hedge, positions unreadable", unreadable_risk, true,
       prefix + " and its positions could not be read (HTTP 200 code -1000 busy); not switched",
       true, ""},
      {"hedge switched", hedge, true, "", false,
       "um: switched the account from hedge mode to one-way mode (one_way_mode)"},
      {"401 fails", denied, false,
       "um: account check failed: HTTP 401 code -2015 Invalid API-key, IP, or permissions for "
       "action.",
       false, ""},
      {"500 warns", broken, false, "", false, "um: position mode unknown (HTTP 500 upstream)"},
      {"2xx not JSON warns", not_json, false, "", false, "um: position mode unknown (HTTP 200 <html>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Checked r = run(c.account, {{"one_way_mode", c.one_way_mode ? "true" : "false"}});
    EXPECT_EQ(r.result.ok, c.error.empty());
    EXPECT_EQ(r.result.error, c.error);
    EXPECT_EQ(r.refused, c.refused);
    EXPECT_NE(r.log.find(c.log), std::string::npos) << r.log;
    // The checks stop at the first refusal: no margin-mode request after one.
    EXPECT_EQ(r.count("GET", "/fapi/v1/multiAssetsMargin"), c.error.empty() ? 1u : 0u);
    const FakeRequest* dual = r.find("GET", "/fapi/v1/positionSide/dual");
    ASSERT_NE(dual, nullptr);
    // The key travels in a header, not in the query that is signed.
    EXPECT_NE(dual->head.find("X-MBX-APIKEY: key\r\n"), std::string::npos);
  }
}

TEST(UsdmAccountTest, OneWaySwitchSendsTheGoldenSignedPost) {
  Account hedge;
  hedge.dual = R"({"dualSidePosition":true})";
  const Checked r = run(hedge, {{"one_way_mode", "true"}});
  ASSERT_TRUE(r.result.ok) << r.result.error;
  const FakeRequest* post = r.find("POST", "/fapi/v1/positionSide/dual");
  ASSERT_NE(post, nullptr);
  // HMAC-SHA256 of the query with "usdm-test-secret", by python3 hmac:
  // hmac.new(b"usdm-test-secret", b"dualSidePosition=false&recvWindow=3000&timestamp=1700000000000",
  //          hashlib.sha256).hexdigest()
  EXPECT_EQ(post->target,
            "/fapi/v1/positionSide/dual?dualSidePosition=false&recvWindow=3000&timestamp="
            "1700000000000&signature=37f82a602f40890d3a2d8e1ffd4ff18f2079a459aba2bb165a4084f862cb0ea6");
  // The parameters of this POST are all in the URL, which is also the text that was signed. The
  // signature is the same one that the request parameter tests expect for this query.
  EXPECT_TRUE(post->body.empty());
  EXPECT_NE(post->head.find("X-MBX-APIKEY: key\r\n"), std::string::npos);
}

TEST(UsdmAccountTest, LeverageAsATable) {
  struct Case {
    const char* label;
    const char* leverage;
    int symbol_config_status;
    int leverage_status;
    std::size_t posts;
    std::string error;
    bool refused;
    const char* log;
  };
  // Two symbols are loaded, so a successful change sends two POSTs, and a rejected one stops after
  // the first. Leverage 0, or a value the account already has, sends none. An unreadable
  // symbolConfig does not block the change, but the old value is then unknown: the line break in
  // that row's log text makes sure that no "(was ...)" follows.
  const std::vector<Case> cases = {
      {"0 leaves the account's", "0", 200, 200, 0, "", false,
       "um: BTCUSDT leverage 20x, margin CROSSED (account settings, not changed)"},
      {"already at 20", "20", 200, 200, 0, "", false,
       "um: BTCUSDT leverage 20x, margin CROSSED (account settings, not changed)"},
      {"10 over 20", "10", 200, 200, 2, "", false, "um: BTCUSDT leverage set to 10x (was 20x)"},
      {"10 without symbolConfig", "10", 500, 200, 2, "", false, "um: BTCUSDT leverage set to 10x\n"},
      {"0 without symbolConfig", "0", 500, 200, 0, "", false,
       "um: BTCUSDT symbol configuration not available (HTTP 500)"},
      {"refused", "10", 200, 400, 1,
       "um: setting BTCUSDT leverage to 10x failed: HTTP 400 code -4028 Leverage 10 is not valid",
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Account a;
    a.symbol_config_status = c.symbol_config_status;
    if (c.symbol_config_status != 200) a.symbol_config = "down";
    a.leverage_status = c.leverage_status;
    const Checked r = run(a, {{"leverage", c.leverage}});
    EXPECT_EQ(r.result.error, c.error);
    EXPECT_EQ(r.refused, c.refused);
    EXPECT_EQ(r.count("POST", "/fapi/v1/leverage"), c.posts);
    EXPECT_NE(r.log.find(c.log), std::string::npos) << r.log;
    if (c.posts > 0) {
      // The first POST is for BTCUSDT, the first instrument added. Only the start of the target is
      // compared, so the signature must be present but its value is not checked here.
      const std::string& target = r.find("POST", "/fapi/v1/leverage")->target;
      EXPECT_EQ(target.rfind("/fapi/v1/leverage?leverage=10&recvWindow=3000&symbol=BTCUSDT&"
                             "timestamp=1700000000000&signature=", 0),
                0u)
          << target;
    }
  }
}

TEST(UsdmAccountTest, DisabledSymbolIsSkippedButItsBalanceIsChecked) {
  Account a;
  // The asset is in lower case and must still be found as the USDT margin balance. Nothing is
  // available, which leads to a warning and not to a failed start.
  a.balance = R"([{"asset":"usdt","balance":"10","availableBalance":"0"}])";
  const Checked r = run(a, {}, true);
  ASSERT_TRUE(r.result.ok) << r.result.error;
  EXPECT_EQ(r.count("GET", "/fapi/v1/symbolConfig"), 1u);
  EXPECT_NE(r.find("GET", "/fapi/v1/symbolConfig")->target.find("symbol=BTCUSDT"), std::string::npos);
  EXPECT_NE(r.log.find("um: multi-assets mode"), std::string::npos);
  // One line for each symbol, the disabled one included, although its symbolConfig was never
  // requested.
  EXPECT_EQ(count_of(r.log, "um: usdt balance 10, available 0"), 2u);
  EXPECT_NE(r.log.find("um: no available USDT margin balance: BTCUSDT orders will be rejected"),
            std::string::npos);
  EXPECT_NE(r.log.find("um: no available USDT margin balance: ETHUSDT orders will be rejected"),
            std::string::npos);
}

TEST(UsdmAccountTest, DryRunSkipsTheChecks) {
  FakeHttpServer server;
  server.on("GET", "/fapi/v1/exchangeInfo", json_reply(info_json(symbol_json("BTCUSDT"))));
  // The second argument is false here and true in run(). No account route is registered, and the
  // load must succeed without a single signed request.
  auto venue = usdm_venue(server.url(), false);
  InstrumentTable table;
  add_instrument(table, "BTCUSDT");
  ASSERT_TRUE(venue->load_reference_data(table).ok);
  for (const FakeRequest& r : server.requests()) {
    EXPECT_EQ(r.target.find("signature="), std::string::npos) << r.target;
  }
}

TEST(UsdmAccountTest, AnExceptionFailsTheStart) {
  BinanceUsdmVenueConfig c;
  c.name = "um";
  c.rest_url = "ftp://127.0.0.1:1";  // BlockingHttp refuses the scheme
  c.api_key = "key";
  c.api_secret = kSecret;
  BinanceUsdmVenue venue(VenueId{0}, c);
  InstrumentTable table;
  std::vector<Instrument*> own{&add_instrument(table, "BTCUSDT")};
  // The exception has to come back as the returned error text and not leave check_account. It is a
  // failure and no refusal, as the next check shows.
  EXPECT_EQ(venue.check_account(own),
            "um: account checks failed: BlockingHttp: scheme must be http(s): 'ftp://127.0.0.1:1'");
  EXPECT_FALSE(venue.start_refused());
}

TEST(UsdmAccountTest, AdmissionWaitsInStepsAndSendsAfter650) {
  struct Case {
    const char* label;
    uint32_t used;  // of a 1000-weight window of one hour
    int sleeps;
  };
  const Case cases[] = {{"room", 0, 0}, {"full", 1000, 650}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHttpServer server;
    server.on("GET", "/fapi/v1/openOrders", json_reply("[]"));
    auto venue = usdm_venue(server.url(), true);
    // Nanoseconds, like the window length below. The value never advances, not even in the sleep
    // function, so a full window stays full and only the limit on waiting can end the loop.
    int64_t now = 1'000'000'000'000;
    int sleeps = 0;
    venue->set_startup_clocks_for_test([&] { return now; },
                                       [&](int64_t ms) {
                                         EXPECT_EQ(ms, 100);
                                         ++sleeps;
                                       },
                                       {});
    SharedRate& rate = venue->rate();
    ASSERT_TRUE(rate.install_weight_window(1000, 3'600'000'000'000));
    rate.record(c.used, now, false);
    log_lines();
    const HttpReply reply = venue->signed_get("/fapi/v1/openOrders", {}, 40);
    const std::string log = log_lines();
    EXPECT_EQ(reply.status, 200);
    // A full window is waited on in 650 steps of 100 ms, 65 seconds in all, and then the request
    // is sent anyway with a warning. With room there is no sleep and no warning.
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(log.find("um: /fapi/v1/openOrders sent without room in the request-weight window") !=
                  std::string::npos,
              c.sleeps == 650)
        << log;
    // The weight is recorded in both cases, even past the limit: 0 + 40 gives 40 and 1000 + 40
    // gives 1040.
    EXPECT_EQ(rate.weight_windows[0].used, c.used + 40);
  }
}

}  // namespace
}  // namespace quovix::venues::binance_usdm
