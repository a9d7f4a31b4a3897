// The Gate start-up against a loopback REST server: the clock probe, each contract's rules
// written over the configured ones, the contracts refused or disabled, the offline start,
// and the futures account check with the refusals that latch start_refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "support/fake_http_server.hpp"
#include "support/gate_fake.hpp"
#include "support/log_capture.hpp"
#include "venues/gate/gate_md_feed.hpp"
#include "venues/gate/gate_usdt_venue.hpp"

namespace quovix::venues::gate {
namespace {

using ::quovix::test::drain_log;
using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;

constexpr uint8_t kGrtVenue = 1;
constexpr int64_t kGrtE8 = 100'000'000;
constexpr int64_t kGrtWallMs = 1'700'000'000'000;

FakeReply grt_json(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Error";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

std::string grt_contract(const std::string& name, const std::string& extra = "",
                         const std::string& size_min = "1") {
  return R"({"name":")" + name +
         R"(","type":"direct","status":"trading","quanto_multiplier":"0.0001",)"
         R"("order_price_round":"0.1","order_size_min":)" + size_min +
         R"(,"order_size_max":1000000,"funding_interval":28800,"funding_next_apply":1700003600)" +
         extra + "}";
}

void grt_add(InstrumentTable& t, const char* symbol, uint8_t venue = kGrtVenue) {
  const uint32_t id = t.count++;
  Instrument& in = t.instruments[id];
  in.id = id;
  in.venue = venue;
  in.flags = kInstrumentEnabled;
  in.asset_class = AssetClass::Perpetual;
  in.tick = 1'000'000;  // 0.01
  in.lot = kGrtE8;
  in.contract_multiplier = kGrtE8;
  in.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
  std::memcpy(in.symbol, symbol, in.symbol_len);
}

class GateReferenceTest : public ::testing::Test {
 protected:
  std::unique_ptr<GateUsdtVenue> make(bool keyed, bool offline = false) {
    GateUsdtVenueConfig c;
    c.name = "g";
    c.ws_url = "ws://127.0.0.1:1/v4/ws/usdt";
    c.rest_url = server_.url();
    c.allow_offline_reference_data = offline;
    c.rest_timeout_ms = 2000;
    if (keyed) {
      c.api_key = "key-1";
      c.api_secret = "secret-1";
    }
    auto v = std::make_unique<GateUsdtVenue>(VenueId{kGrtVenue}, std::move(c));
    v->set_clocks_for_test([] { return kGrtWallMs; }, [] { return int64_t{42}; });
    (void)drain_log();
    return v;
  }

  FakeHttpServer server_;
  InstrumentTable table_;
};

TEST_F(GateReferenceTest, AVenueWithoutInstrumentsAsksNothing) {
  grt_add(table_, "BTC_USDT", 7);
  auto v = make(true);
  EXPECT_TRUE(v->load_reference_data(table_).ok);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(drain_log(), "");
}

TEST_F(GateReferenceTest, TheContractRulesOverrideTheConfiguredOnes) {
  grt_add(table_, "BTC_USDT");
  grt_add(table_, "DOGEVERYLONG_USDT");
  table_.instruments[1].asset_class = AssetClass::Spot;
  std::memcpy(table_.instruments[1].quote, "usdt", 4);
  table_.instruments[1].quote_len = 4;
  server_.on("GET", "/api/v4/futures/usdt/order_book",
             grt_json(R"({"current":1700000001.5,"asks":[],"bids":[]})"));
  server_.on("GET", "/api/v4/futures/usdt/contracts/BTC_USDT",
             grt_json(grt_contract("BTC_USDT", "", "0")));
  server_.on("GET", "/api/v4/futures/usdt/contracts/DOGEVERYLONG_USDT",
             grt_json(grt_contract("DOGEVERYLONG_USDT")));
  auto v = make(false);
  const auto r = v->load_reference_data(table_);
  ASSERT_TRUE(r.ok) << r.error;

  const Instrument& btc = table_.instruments[0];
  EXPECT_EQ(btc.tick, 10'000'000);
  EXPECT_EQ(btc.lot, kGrtE8);
  EXPECT_EQ(btc.min_qty, kGrtE8);  // a size minimum of 0 is one contract
  EXPECT_EQ(btc.max_qty, 1'000'000 * kGrtE8);
  EXPECT_EQ(btc.contract_multiplier, 10'000);
  EXPECT_EQ(btc.flags, kInstrumentEnabled | kInstrumentVenueRules);
  EXPECT_EQ(btc.base_view(), "BTC");
  EXPECT_EQ(btc.quote_view(), "USDT");
  EXPECT_EQ(v->funding_interval_ns(0), 28'800'000'000'000);
  EXPECT_EQ(v->funding_next_ms(0), 1'700'003'600'000);
  const Instrument& doge = table_.instruments[1];
  EXPECT_EQ(doge.asset_class, AssetClass::Perpetual);
  EXPECT_EQ(doge.base_view(), "DOGEVERY");
  EXPECT_EQ(doge.quote_view(), "USDT");
  // 1,700,000,001,500 ms at the venue against 1,700,000,000,000 here.
  EXPECT_EQ(v->clock_offset_ms(), 1500);
  EXPECT_EQ(v->read_status().clock_offset_ms, 1500);
  EXPECT_EQ(v->clock_measured_ns(), 42);

  const std::string log = drain_log();
  EXPECT_NE(log.find("g: BTC_USDT tick/lot/multiplier from the contract table override config "
                     "(0.01 / 1 / 1 -> 0.1 / 1 / 0.0001)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("g: DOGEVERYLONG_USDT is a perpetual; asset_class set to perpetual"),
            std::string::npos);
  EXPECT_EQ(log.find("settles in"), std::string::npos);  // usdt and USDT are one code
  EXPECT_NE(log.find("g: DOGEVERYLONG_USDT base coin label shortened to DOGEVERY"),
            std::string::npos);
  EXPECT_NE(log.find("g: clock offset to venue is 1500 ms"), std::string::npos);
  EXPECT_NE(log.find("g: reference data loaded for 2 contracts (usdt settled)"),
            std::string::npos);
  const std::vector<test::FakeRequest> reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/v4/futures/usdt/order_book?contract=BTC_USDT&limit=1");
  EXPECT_EQ(reqs[0].head.find("SIGN"), std::string::npos);
}

// A contract the venue lists with "enable_decimal" takes a fraction of a contract, its step
// the smallest order as "X-Gate-Size-Decimal: 1" writes it; the others stay whole.
TEST_F(GateReferenceTest, DecimalSizesComeFromTheContractTable) {
  grt_add(table_, "ETH_USDT");
  grt_add(table_, "BTC_USDT");
  server_.on("GET", "/api/v4/futures/usdt/order_book", grt_json(R"({"asks":[],"bids":[]})"));
  server_.on("GET", "/api/v4/futures/usdt/contracts/ETH_USDT",
             grt_json(grt_contract("ETH_USDT", R"(,"enable_decimal":true)", R"("0.1")")));
  server_.on("GET", "/api/v4/futures/usdt/contracts/BTC_USDT",
             grt_json(grt_contract("BTC_USDT", R"(,"enable_decimal":false)")));
  auto v = make(false);
  const auto r = v->load_reference_data(table_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(v->size_decimal(0));
  EXPECT_EQ(table_.instruments[0].lot, kGrtE8 / 10);
  EXPECT_EQ(table_.instruments[0].min_qty, kGrtE8 / 10);
  EXPECT_FALSE(v->size_decimal(1));
  EXPECT_EQ(table_.instruments[1].lot, kGrtE8);
  for (const test::FakeRequest& q : server_.requests()) {
    if (q.target.find("/contracts/") == std::string::npos) continue;
    EXPECT_NE(q.head.find("X-Gate-Size-Decimal: 1"), std::string::npos) << q.head;
  }
}

TEST_F(GateReferenceTest, ContractsSubscribedBeforeTheTableTakeItsFundingFigures) {
  grt_add(table_, "BTC_USDT");
  server_.on("GET", "/api/v4/futures/usdt/contracts/BTC_USDT", grt_json(grt_contract("BTC_USDT")));
  InstrumentIndex index;
  ASSERT_EQ(index.insert(kGrtVenue, 0, "BTC_USDT"), InstrumentIndex::InsertResult::Ok);
  const std::unique_ptr<MsgRing> ring = make_msg_ring(1 << 16);
  RingWriter writer;
  writer.ring = ring.get();
  auto v = make(false);
  v->attach(&index, &table_, &writer, &writer, nullptr);
  const uint32_t ids[] = {0};
  v->subscribe(ids, 1);
  EXPECT_EQ(v->md_feed()->funding().interval_ns[0], 0);
  ASSERT_TRUE(v->load_reference_data(table_).ok);
  EXPECT_EQ(v->md_feed()->funding().interval_ns[0], 28'800'000'000'000);
  EXPECT_EQ(v->md_feed()->funding().next_ms[0], 1'700'003'600'000);
}

TEST_F(GateReferenceTest, RefusedAndDisabledContracts) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;      // empty: the start goes on
    bool enabled = true;
    std::string log;        // a line that must be there
  };
  const std::string btc = "BTC_USDT";
  const std::vector<Case> cases = {
      {"delisting", grt_contract(btc, R"(,"in_delisting":true)"), "", false,
       "g: BTC_USDT status is trading (delisting): disabled"},
      {"not trading",
       R"({"name":"BTC_USDT","type":"direct","status":"settling","quanto_multiplier":"0.0001","order_price_round":"0.1"})",
       "", false, "g: BTC_USDT status is settling: disabled"},
      {"inverse",
       R"({"name":"BTC_USDT","type":"inverse","status":"trading","quanto_multiplier":"1","order_price_round":"0.1"})",
       "g: BTC_USDT is an inverse contract; only direct (linear) is supported", true, ""},
      {"no type",
       R"({"name":"BTC_USDT","status":"trading","quanto_multiplier":"1","order_price_round":"0.1"})",
       "g: BTC_USDT is an unknown contract; only direct (linear) is supported", true, ""},
      {"another contract", grt_contract("ETH_USDT"), "g: contract BTC_USDT not listed", true, ""},
      {"unreadable", R"({"type":"direct"})", "g: contracts: entry without name", true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    table_ = InstrumentTable{};
    grt_add(table_, "BTC_USDT");
    server_.on("GET", "/api/v4/futures/usdt/contracts/BTC_USDT", grt_json(k.body));
    auto v = make(false);
    const auto r = v->load_reference_data(table_);
    EXPECT_EQ(r.ok, k.error.empty());
    EXPECT_EQ(r.error, k.error);
    EXPECT_FALSE(v->start_refused());
    if (k.error.empty()) {
      EXPECT_EQ((table_.instruments[0].flags & kInstrumentEnabled) != 0, k.enabled);
      const std::string log = drain_log();
      EXPECT_NE(log.find(k.log), std::string::npos) << log;
    }
  }
}

TEST_F(GateReferenceTest, OfflineStartKeepsTheConfiguredValuesOnlyWithoutTheWholeTable) {
  grt_add(table_, "BTC_USDT");
  grt_add(table_, "ETH_USDT");
  FakeReply down = grt_json("<html>bad gateway</html>", 502);
  server_.on("GET", "/api/v4/futures/usdt/contracts/BTC_USDT", down);
  server_.on("GET", "/api/v4/futures/usdt/contracts/ETH_USDT", down);
  {
    auto v = make(false, true);
    const auto r = v->load_reference_data(table_);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(table_.instruments[0].tick, 1'000'000);
    EXPECT_EQ(table_.instruments[1].contract_multiplier, kGrtE8);
    EXPECT_EQ(table_.instruments[0].flags, kInstrumentEnabled);
    const std::string log = drain_log();
    EXPECT_NE(log.find("g: contract BTC_USDT failed (HTTP 502 <html>bad gateway</html>); keeping "
                       "configured tick/lot"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("g: contract ETH_USDT failed"), std::string::npos);
    EXPECT_NE(log.find("g: reference data loaded for 2 contracts"), std::string::npos);
  }
  // One read and one failed: the start needs the failed one.
  server_.on("GET", "/api/v4/futures/usdt/contracts/BTC_USDT", grt_json(grt_contract("BTC_USDT")));
  {
    auto v = make(false, true);
    const auto r = v->load_reference_data(table_);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "g: contract ETH_USDT not listed");
  }
  // Without the offline start the first failure ends it.
  {
    auto v = make(false, false);
    server_.on("GET", "/api/v4/futures/usdt/contracts/BTC_USDT", down);
    const auto r = v->load_reference_data(table_);
    EXPECT_EQ(r.error, "g: contract BTC_USDT failed: HTTP 502 <html>bad gateway</html>");
  }
}

TEST_F(GateReferenceTest, TheAccountCheckRefusesAndLatchesAsTheVenueAnswers) {
  struct Case {
    const char* what;
    FakeReply reply;
    std::string error;  // empty: passed
    bool latched;
  };
  const std::vector<Case> cases = {
      {"single mode",
       grt_json(R"({"user":12345,"currency":"USDT","total":"100.5","available":"90",)"
                R"("in_dual_mode":false})"),
       "", false},
      {"dual mode",
       grt_json(R"({"user":12345,"currency":"USDT","total":"1","available":"1","in_dual_mode":true})"),
       "g: the futures account is in dual position mode; the gate_usdt connector trades single "
       "mode only: switch it with POST /futures/usdt/dual_mode {\"dual_mode\":false}",
       true},
      {"invalid key", grt_json(R"({"label":"INVALID_KEY","message":"Invalid key provided"})", 401),
       "g: GET accounts refused: INVALID_KEY Invalid key provided", true},
      {"a refusal that is not fatal",
       grt_json(R"({"label":"TOO_MANY_REQUESTS","message":"slow down"})", 429),
       "g: GET accounts refused: TOO_MANY_REQUESTS slow down", false},
      {"html from a proxy", grt_json("<html><body>502 Bad Gateway</body></html>", 502),
       "g: GET accounts failed: HTTP 502 <html><body>502 Bad Gateway</body></html>", false},
      {"unreadable", grt_json(R"({"user":1})"), "g: accounts: missing total/available", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    table_ = InstrumentTable{};
    grt_add(table_, "BTC_USDT");
    server_.on("GET", "/api/v4/futures/usdt/contracts/BTC_USDT", grt_json(grt_contract("BTC_USDT")));
    server_.on("GET", "/api/v4/futures/usdt/accounts", k.reply);
    auto v = make(true);
    const std::size_t before = server_.request_count();
    const auto r = v->load_reference_data(table_);
    EXPECT_EQ(r.error, k.error);
    EXPECT_EQ(r.ok, k.error.empty());
    EXPECT_EQ(v->start_refused(), k.latched);
    const std::vector<test::FakeRequest> reqs = server_.requests();
    ASSERT_GT(reqs.size(), before);
    const test::FakeRequest& account = reqs.back();
    EXPECT_EQ(account.target, "/api/v4/futures/usdt/accounts");
    EXPECT_NE(account.head.find("KEY: key-1\r\n"), std::string::npos);
    EXPECT_NE(account.head.find("Timestamp: 1700000000\r\n"), std::string::npos);
    EXPECT_NE(account.head.find("SIGN: "), std::string::npos);
    EXPECT_EQ(account.head.find("secret-1"), std::string::npos);
    if (k.error.empty()) {
      EXPECT_EQ(v->account_user(), "12345");
      const std::string log = drain_log();
      EXPECT_NE(log.find("g: account user 12345 (USDT), total 100.5 available 90"),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(GateReferenceTest, ADryRunSkipsTheAccount) {
  grt_add(table_, "BTC_USDT");
  server_.on("GET", "/api/v4/futures/usdt/contracts/BTC_USDT", grt_json(grt_contract("BTC_USDT")));
  GateUsdtVenueConfig c;
  c.name = "g";
  c.rest_url = server_.url();
  c.api_key = "key-1";
  c.api_secret = "secret-1";
  c.dry_run = true;
  GateUsdtVenue v(VenueId{kGrtVenue}, std::move(c));
  EXPECT_TRUE(v.load_reference_data(table_).ok);
  for (const test::FakeRequest& r : server_.requests()) {
    EXPECT_EQ(r.target.find("accounts"), std::string::npos);
  }
}

}  // namespace
}  // namespace quovix::venues::gate

namespace quovix::venues::gate {
namespace {

// Against the loopback exchange, whose signature check is its own: the start-up of a keyed
// venue passes only when the signed account request is right.
class GateReferenceFakeTest : public ::testing::Test {
 protected:
  std::unique_ptr<GateUsdtVenue> make(test::GateFake& fake, std::string key) {
    GateUsdtVenueConfig c;
    c.name = "g";
    c.ws_url = fake.ws_url();
    c.rest_url = fake.rest_url();
    c.api_key = std::move(key);
    c.api_secret = "gt-test-secret";
    auto v = std::make_unique<GateUsdtVenue>(VenueId{kGrtVenue}, std::move(c));
    (void)drain_log();
    return v;
  }
  InstrumentTable table_;
};

TEST_F(GateReferenceFakeTest, TheExchangesRulesClockAndSignedAccount) {
  test::GateFakeOptions o;
  o.clock_offset_ms = 2500;
  test::GateFake fake(o);
  grt_add(table_, "BTC_USDT");
  grt_add(table_, "ETH_USDT");
  auto v = make(fake, "gt-test-key");
  const auto r = v->load_reference_data(table_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(table_.instruments[0].tick, 10'000'000);
  EXPECT_EQ(table_.instruments[0].contract_multiplier, 10'000);
  EXPECT_EQ(table_.instruments[1].tick, 1'000'000);
  EXPECT_EQ(table_.instruments[1].contract_multiplier, 1'000'000);
  EXPECT_EQ(v->account_user(), "1666");
  EXPECT_NEAR(static_cast<double>(v->clock_offset_ms()), 2500.0, 200.0);
  EXPECT_FALSE(v->start_refused());
  const std::vector<test::FakeRequest> reqs = fake.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().target, "/api/v4/futures/usdt/order_book?contract=BTC_USDT&limit=1");
}

TEST_F(GateReferenceFakeTest, AWrongKeyOrADualModeAccountRefusesAndLatches) {
  test::GateFake fake;
  grt_add(table_, "BTC_USDT");
  {
    auto v = make(fake, "another-key");
    const auto r = v->load_reference_data(table_);
    EXPECT_EQ(r.error.rfind("g: GET accounts refused: INVALID_KEY", 0), 0u) << r.error;
    EXPECT_TRUE(v->start_refused());
  }
  fake.set_dual_mode(true);
  auto v = make(fake, "gt-test-key");
  const auto r = v->load_reference_data(table_);
  EXPECT_EQ(r.error.rfind("g: the futures account is in dual position mode", 0), 0u) << r.error;
  EXPECT_TRUE(v->start_refused());
}

}  // namespace
}  // namespace quovix::venues::gate
