// The Hyperliquid start-up against the loopback exchange: each instrument's coin, asset id,
// szDecimals, tick and lot from its dex's universe; builder dexes through perpDexs; the
// delisted and unlisted coins; the offline start; the agent check that latches
// start_refused; the address budget; and what a dry run or a refused key leaves out.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "support/hyperliquid_fake.hpp"
#include "support/log_capture.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"

namespace quovix::venues::hyperliquid {
namespace {

using ::quovix::test::drain_log;
using ::quovix::test::HyperliquidFake;
using ::quovix::test::HyperliquidFakeAgent;
using ::quovix::test::HyperliquidFakeCoin;
using ::quovix::test::HyperliquidFakeDex;
using ::quovix::test::HyperliquidFakeOptions;

constexpr uint8_t kHrtVenue = 1;
constexpr int64_t kHrtE8 = 100'000'000;
// Secret 1 and its address (ethers v6 Wallet, computed once).
constexpr const char* kHrtKeyOne =
    "0000000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kHrtKeyOneAddress = "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf";
constexpr const char* kHrtAccount = "0x5e9ee1089755c3435139848e47e6635505d5a13a";

HyperliquidFakeCoin hrt_coin(const char* name, int sz_decimals, const char* mark) {
  HyperliquidFakeCoin c;
  c.name = name;
  c.sz_decimals = sz_decimals;
  c.mark = mark;
  return c;
}

void hrt_add(InstrumentTable& t, const char* symbol, uint8_t venue = kHrtVenue) {
  const uint32_t id = t.count++;
  Instrument& in = t.instruments[id];
  in.id = id;
  in.venue = venue;
  in.flags = kInstrumentEnabled;
  in.asset_class = AssetClass::Spot;
  in.tick = 1'000'000;  // 0.01
  in.lot = kHrtE8;
  in.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
  std::memcpy(in.symbol, symbol, in.symbol_len);
}

struct HrtVenue {
  bool keyed = false;
  bool dry_run = true;
  bool offline = false;
  std::string dex;
  std::string secret = kHrtKeyOne;
  std::string account = kHrtAccount;
};

HrtVenue hrt_dry(std::string dex = "", bool offline = false) {
  HrtVenue v;
  v.dex = std::move(dex);
  v.offline = offline;
  return v;
}

HrtVenue hrt_keyed(bool dry_run, std::string account = kHrtAccount,
                   std::string secret = kHrtKeyOne) {
  HrtVenue v;
  v.keyed = true;
  v.dry_run = dry_run;
  v.account = std::move(account);
  v.secret = std::move(secret);
  return v;
}

class HyperliquidReferenceTest : public ::testing::Test {
 protected:
  void start(HyperliquidFakeOptions options = {}) {
    fake_ = std::make_unique<HyperliquidFake>(std::move(options));
  }
  std::unique_ptr<HyperliquidVenue> make(const HrtVenue& s) {
    if (!fake_) start();
    HyperliquidVenueConfig c;
    c.name = "h";
    c.ws_url = fake_->ws_url();
    c.rest_url = fake_->rest_url();
    c.dry_run = s.dry_run;
    c.dex = s.dex;
    c.allow_offline_reference_data = s.offline;
    c.request_timeout_ms = 2000;
    if (s.keyed) {
      c.api_secret = s.secret;
      c.api_key = s.account;
    }
    auto v = std::make_unique<HyperliquidVenue>(VenueId{kHrtVenue}, std::move(c));
    (void)drain_log();
    return v;
  }

  std::unique_ptr<HyperliquidFake> fake_;
  InstrumentTable table_;
};

TEST_F(HyperliquidReferenceTest, MainDexCoinsTakeTheirUniversePositionAndRules) {
  hrt_add(table_, "btc");
  hrt_add(table_, "ETH");
  hrt_add(table_, "SOL", 7);  // another venue's
  auto v = make(hrt_dry());
  const auto r = v->load_reference_data(table_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(fake_->info_calls("perpDexs"), 0u);
  EXPECT_EQ(fake_->info_calls("metaAndAssetCtxs"), 1u);
  // BTC: szDecimals 5 at 65000 (five figures, no decimals); ETH: 4 at 3200 (one decimal).
  EXPECT_EQ(v->coin(0), "BTC");
  EXPECT_EQ(v->asset(0).asset_id, 0);
  EXPECT_EQ(v->asset(0).sz_decimals, 5);
  EXPECT_TRUE(v->asset(0).known);
  EXPECT_EQ(v->asset(1).asset_id, 1);
  const Instrument& btc = table_.instruments[0];
  EXPECT_EQ(btc.tick, kHrtE8);
  EXPECT_EQ(btc.lot, 1000);
  EXPECT_EQ(btc.min_qty, 1000);
  EXPECT_EQ(btc.min_notional, 10 * kHrtE8);
  EXPECT_EQ(btc.contract_multiplier, kHrtE8);
  EXPECT_EQ(btc.asset_class, AssetClass::Perpetual);
  EXPECT_EQ(btc.flags & (kInstrumentVenueRules | kInstrumentInverse), kInstrumentVenueRules);
  EXPECT_EQ(std::string(btc.quote, btc.quote_len), "USDC");
  EXPECT_EQ(std::string(btc.base, btc.base_len), "BTC");
  EXPECT_EQ(table_.instruments[1].tick, 10'000'000);
  EXPECT_EQ(table_.instruments[1].lot, 10'000);
  EXPECT_EQ(table_.instruments[2].asset_class, AssetClass::Spot);  // untouched
  EXPECT_NE(drain_log().find("h: reference data loaded for 2 coins (1 dex(es))"),
            std::string::npos);
}

TEST_F(HyperliquidReferenceTest, BuilderDexCoinsCountFromTheirDexsPlaceInPerpDexs) {
  HyperliquidFakeOptions o;
  o.dexes = ::quovix::test::hyperliquid_fake_dexes();
  for (HyperliquidFakeDex& d : o.dexes) {
    if (d.name == "xyz") d.coins.push_back(hrt_coin("xyz:AAPL", 2, "230.5"));
  }
  start(o);
  hrt_add(table_, "NVDA");
  hrt_add(table_, "xyz:TSLA");
  hrt_add(table_, "AAPL");
  auto v = make(hrt_dry("xyz"));
  const auto r = v->load_reference_data(table_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(fake_->info_calls("perpDexs"), 1u);
  EXPECT_EQ(fake_->info_calls("metaAndAssetCtxs"), 1u);  // xyz alone
  EXPECT_EQ(v->coin(0), "xyz:NVDA");
  EXPECT_EQ(v->asset(0).asset_id, 120'000);
  EXPECT_EQ(v->asset(1).asset_id, 120'001);
  EXPECT_EQ(v->asset(2).asset_id, 120'002);
  EXPECT_EQ(std::string(table_.instruments[0].base, table_.instruments[0].base_len), "NVDA");
  // 230.5 with szDecimals 2: five figures allow two decimals, szDecimals four; two it is.
  EXPECT_EQ(table_.instruments[2].tick, 1'000'000);
  EXPECT_EQ(table_.instruments[2].lot, 1'000'000);
}

TEST_F(HyperliquidReferenceTest, SizeDecimalsGiveTheLotAndAMissingMarkCountsAsOne) {
  start();
  // ZERO's mark is 0 and LATE's a number the reader does not take: both count as 1.0.
  fake_->fail_info("metaAndAssetCtxs", 1,
                   HyperliquidFake::text_reply(
                       200, R"([{"universe":[{"name":"ZERO","szDecimals":0},)"
                            R"({"name":"FIVE","szDecimals":5},{"name":"NINE","szDecimals":9},)"
                            R"({"name":"LATE","szDecimals":0}]},)"
                            R"([{"markPx":"0"},{"markPx":"1.5"},{"markPx":"0.25"},{"markPx":3.5}]])"));
  for (const char* s : {"ZERO", "FIVE", "NINE", "LATE"}) hrt_add(table_, s);
  auto v = make(hrt_dry());
  const auto r = v->load_reference_data(table_);
  ASSERT_TRUE(r.ok) << r.error;
  struct Case {
    int64_t lot, tick;
  };
  // 1.0 with szDecimals 0 carries four decimals; 1.5 with 5 one; 0.25 with 9 none.
  const Case want[] = {{kHrtE8, 10'000}, {1000, 10'000'000}, {1, kHrtE8}, {kHrtE8, 10'000}};
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table_.instruments[i].lot, want[i].lot);
    EXPECT_EQ(table_.instruments[i].tick, want[i].tick);
    EXPECT_EQ(v->asset(i).asset_id, static_cast<int32_t>(i));
  }
}

TEST_F(HyperliquidReferenceTest, ADelistedCoinIsMappedButDisabled) {
  hrt_add(table_, "MATIC");
  auto v = make(hrt_dry());
  ASSERT_TRUE(v->load_reference_data(table_).ok);
  EXPECT_TRUE(v->asset(0).known);
  EXPECT_EQ(table_.instruments[0].flags & kInstrumentEnabled, 0);
  EXPECT_NE(drain_log().find("h: MATIC is delisted: disabled"), std::string::npos);
}

TEST_F(HyperliquidReferenceTest, WhatStopsTheStartNamesTheVenueAndTheCause) {
  struct Case {
    const char* name;
    std::vector<const char*> symbols;
    std::string dex;
    std::string want;
  };
  const Case cases[] = {
      {"an unlisted coin", {"BTC", "NOPE"}, "", "h: NOPE is not listed on dex ''"},
      {"an unlisted dex", {"qqq:X"}, "", "h: perp dex 'qqq' is not listed (perpDexs)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    InstrumentTable table;
    for (const char* s : k.symbols) hrt_add(table, s);
    auto v = make(hrt_dry(k.dex));
    const auto r = v->load_reference_data(table);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, k.want);
    EXPECT_FALSE(v->start_refused());
  }
  // The venue's refusals of its start-up requests.
  hrt_add(table_, "xyz:NVDA");
  fake_->fail_info("perpDexs", 1, HyperliquidFake::text_reply(500, "null"));
  auto v = make(hrt_dry());
  auto r = v->load_reference_data(table_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("h: perpDexs failed: HTTP 500", 0), 0u) << r.error;
  fake_->fail_info("metaAndAssetCtxs", 1, HyperliquidFake::text_reply(500, "null"));
  r = v->load_reference_data(table_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("h: metaAndAssetCtxs for dex 'xyz' failed: HTTP 500", 0), 0u) << r.error;
  fake_->fail_info("metaAndAssetCtxs", 1, HyperliquidFake::text_reply(200, R"([{"universe":[{"name":"x"}]},[]])"));
  r = v->load_reference_data(table_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "h: meta: an asset without name or szDecimals");
}

TEST_F(HyperliquidReferenceTest, AnOfflineStartKeepsTheConfiguredRules) {
  hrt_add(table_, "BTC");
  start();
  fake_->fail_info("metaAndAssetCtxs", 1, HyperliquidFake::text_reply(502, "null"));
  auto v = make(hrt_dry("", true));
  const auto r = v->load_reference_data(table_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(v->asset(0).known);
  EXPECT_EQ(table_.instruments[0].tick, 1'000'000);
  EXPECT_NE(drain_log().find("h: metaAndAssetCtxs for dex '' failed (HTTP 502); keeping the "
                             "configured tick and lot"),
            std::string::npos);
  // A builder dex still needs perpDexs.
  InstrumentTable builder;
  hrt_add(builder, "xyz:NVDA");
  fake_->fail_info("perpDexs", 1, HyperliquidFake::text_reply(502, "null"));
  EXPECT_FALSE(v->load_reference_data(builder).ok);
  // An unreachable venue: the client's error, a warning, a start.
  HyperliquidVenueConfig c;
  c.name = "h";
  c.ws_url = "ws://127.0.0.1:1/ws";
  c.rest_url = "http://127.0.0.1:1";
  c.dry_run = true;
  c.allow_offline_reference_data = true;
  c.request_timeout_ms = 500;
  HyperliquidVenue gone(VenueId{kHrtVenue}, std::move(c));
  EXPECT_TRUE(gone.load_reference_data(table_).ok);
}

TEST_F(HyperliquidReferenceTest, TheSigningKeyMustBeAnAgentOfTheAccount) {
  hrt_add(table_, "BTC");
  start();
  // The fake's agents do not hold key one's address.
  auto v = make(hrt_keyed(false));
  auto r = v->load_reference_data(table_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, std::string("h: the signing key ") + kHrtKeyOneAddress +
                         " is not an agent of account " + kHrtAccount +
                         " (extraAgents); approve it first");
  EXPECT_TRUE(v->start_refused());

  // Listed in upper case, it passes; the budget is read after.
  std::string upper = kHrtKeyOneAddress;
  for (std::size_t i = 2; i < upper.size(); ++i) {
    if (upper[i] >= 'a' && upper[i] <= 'f') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
  }
  fake_->set_agents({HyperliquidFakeAgent{upper, "quovix", 1893456000000}});
  fake_->set_rate_limit("1234.5", 10, 10'000, 50);
  auto ok = make(hrt_keyed(false));
  r = ok->load_reference_data(table_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(ok->start_refused());
  EXPECT_TRUE(ok->address_budget().known);
  EXPECT_EQ(ok->address_budget().limit, 10'050);
  EXPECT_EQ(ok->address_budget().used, 10);
  EXPECT_NE(drain_log().find(std::string("h: account ") + kHrtAccount + " (signer " +
                             kHrtKeyOneAddress + "): request budget 10 of 10000 used, volume "
                                                 "1234.50"),
            std::string::npos);

  // A failed extraAgents skips the check, said so.
  fake_->set_agents({});
  fake_->fail_info("extraAgents", 1, HyperliquidFake::text_reply(500, "null"));
  auto unchecked = make(hrt_keyed(false));
  EXPECT_TRUE(unchecked->load_reference_data(table_).ok);
  EXPECT_NE(drain_log().find("h: extraAgents failed (HTTP 500); the agent is not checked"),
            std::string::npos);
}

TEST_F(HyperliquidReferenceTest, AccountChecksRunOnlyForAKeyThatTrades) {
  hrt_add(table_, "BTC");
  start();
  // The key is the account: nothing to approve.
  auto own = make(hrt_keyed(false, kHrtKeyOneAddress));
  ASSERT_TRUE(own->load_reference_data(table_).ok);
  EXPECT_EQ(fake_->info_calls("extraAgents"), 0u);
  EXPECT_EQ(fake_->info_calls("userRateLimit"), 1u);
  // A dry run asks neither.
  auto dry = make(hrt_keyed(true));
  ASSERT_TRUE(dry->load_reference_data(table_).ok);
  EXPECT_EQ(fake_->info_calls("extraAgents"), 0u);
  EXPECT_EQ(fake_->info_calls("userRateLimit"), 1u);
  // An unreadable budget is a warning, the budget unknown.
  fake_->fail_info("userRateLimit", 1, HyperliquidFake::text_reply(200, R"({"nRequestsUsed":1})"));
  auto unread = make(hrt_keyed(false, kHrtKeyOneAddress));
  ASSERT_TRUE(unread->load_reference_data(table_).ok);
  EXPECT_FALSE(unread->address_budget().known);
  EXPECT_NE(drain_log().find("h: userRateLimit failed (HTTP 200): the address budget is unknown "
                             "until the first refresh"),
            std::string::npos);
}

TEST_F(HyperliquidReferenceTest, ARefusedKeyStopsAStartThatWouldTrade) {
  hrt_add(table_, "BTC");
  auto v = make(hrt_keyed(false, kHrtAccount, std::string(64, '0')));
  const auto r = v->load_reference_data(table_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "h: api_secret: the private key is not a valid secp256k1 key");
  auto dry = make(hrt_keyed(true, kHrtAccount, "zz"));
  EXPECT_TRUE(dry->load_reference_data(table_).ok);
}

}  // namespace
}  // namespace quovix::venues::hyperliquid
