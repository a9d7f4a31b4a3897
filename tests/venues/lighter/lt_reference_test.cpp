// The Lighter start-up against a scripted HTTP server: each instrument bound to its perp
// market with tick, lot and minimums from the market's decimals; the unlisted market, the
// precision Quovix cannot hold, the inactive market and the offline start; the API key slot
// check that latches start_refused, and the next nonce; what a dry run leaves out.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "quovix/config/instrument_table.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "venues/lighter/lighter_venue.hpp"

namespace quovix::venues::lighter {
namespace {

using ::quovix::test::drain_log;
using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;

constexpr uint8_t kLrtVenue = 3;
constexpr int64_t kLrtE8 = 100'000'000;
const std::string kLrtKey =
    "4980df1a5a76cba9fef4d80446e951108e16a5b21f497976475c950bd2588c5a58771d5b06498d28";
const std::string kLrtPub =
    "2db191eb16d3314974f8708363909aeee607d06fb743156b18d3b353a5d40fef70ae377dd68d06fe";

// ETH spot listed before the ETH perp; BTC perp without a market_type; DOGE inactive.
const std::string kLrtMarkets = R"({"code":200,"order_book_details":[
 {"market_id":9,"symbol":"ETH","market_type":"spot","status":"active","supported_size_decimals":2,
  "supported_price_decimals":2},
 {"market_id":0,"symbol":"ETH","market_type":"perp","status":"active","supported_size_decimals":4,
  "supported_price_decimals":2,"min_base_amount":"0.0050","min_quote_amount":"10.000000"},
 {"market_id":1,"symbol":"BTC","status":"active","supported_size_decimals":"5",
  "supported_price_decimals":1,"min_base_amount":0.001},
 {"market_id":70,"symbol":"DOGE","market_type":"perp","status":"inactive",
  "supported_size_decimals":0,"supported_price_decimals":6}]})";

void lrt_add(InstrumentTable& t, const char* symbol, uint8_t venue = kLrtVenue) {
  const uint32_t id = t.count++;
  Instrument& in = t.instruments[id];
  in.id = id;
  in.venue = venue;
  in.flags = kInstrumentEnabled | kInstrumentInverse;
  in.asset_class = AssetClass::Spot;
  in.tick = 1'000'000;
  in.lot = kLrtE8;
  in.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
  std::memcpy(in.symbol, symbol, in.symbol_len);
}

std::string lrt_keys(const std::string& pub, int slot = 4) {
  return R"({"code":200,"api_keys":[{"api_key_index":)" + std::to_string(slot) +
         R"(,"public_key":")" + pub + R"("}]})";
}

class LighterReferenceTest : public ::testing::Test {
 protected:
  std::unique_ptr<LighterVenue> make(bool keyed, bool dry_run = false, bool offline = false) {
    LighterVenueConfig c;
    c.name = "lt";
    c.rest_url = server_.url();
    c.ws_url = "ws://127.0.0.1:1/stream";
    c.dry_run = dry_run;
    c.allow_offline_reference_data = offline;
    c.rest_timeout_ms = 2000;
    if (keyed) {
      c.private_key = kLrtKey;
      c.account_index = 5;
      c.api_key_index = 4;
    }
    auto v = std::make_unique<LighterVenue>(VenueId{kLrtVenue}, std::move(c));
    (void)drain_log();
    return v;
  }
  std::size_t calls(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target.rfind(path, 0) == 0 ? 1 : 0;
    return n;
  }

  FakeHttpServer server_;
  InstrumentTable table_;
};

TEST_F(LighterReferenceTest, BindsEachInstrumentToItsPerpMarket) {
  server_.on("GET", "/api/v1/orderBookDetails", FakeReply{200, "OK", {}, kLrtMarkets});
  lrt_add(table_, "eth");
  lrt_add(table_, "BTC");
  lrt_add(table_, "SOL", 7);  // another venue's
  lrt_add(table_, "DOGE");
  auto v = make(false);
  const auto r = v->load_reference_data(table_);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string log = drain_log();

  // "eth" binds the ETH perp, past the spot market listed first.
  EXPECT_TRUE(v->market(0).known);
  EXPECT_EQ(v->market(0).market_index, 0u);
  EXPECT_EQ(v->market(0).size_decimals, 4);
  EXPECT_EQ(v->market(0).price_decimals, 2);
  EXPECT_EQ(v->market_symbol(0), "ETH");
  const Instrument& eth = table_.instruments[0];
  EXPECT_EQ(eth.tick, 1'000'000);
  EXPECT_EQ(eth.lot, 10'000);
  EXPECT_EQ(eth.min_qty, 500'000);
  EXPECT_EQ(eth.min_notional, 10 * kLrtE8);
  EXPECT_EQ(eth.asset_class, AssetClass::Perpetual);
  EXPECT_EQ(eth.contract_multiplier, kLrtE8);
  EXPECT_EQ(eth.flags, kInstrumentEnabled | kInstrumentVenueRules);
  EXPECT_EQ(std::string(eth.quote, eth.quote_len), "USDC");
  EXPECT_EQ(std::string(eth.base, eth.base_len), "ETH");
  // Decimals as a string of digits read like the number; a minimum as a JSON number is
  // not read, so min_qty is the lot.
  const Instrument& btc = table_.instruments[1];
  EXPECT_EQ(v->market(1).size_decimals, 5);
  EXPECT_EQ(btc.tick, 10'000'000);
  EXPECT_EQ(btc.lot, 1000);
  EXPECT_EQ(btc.min_qty, 1000);
  EXPECT_EQ(table_.instruments[2].asset_class, AssetClass::Spot);  // untouched
  EXPECT_FALSE(v->market(2).known);
  // An inactive market stays bound but its instrument is disabled.
  EXPECT_TRUE(v->market(3).known);
  EXPECT_EQ(table_.instruments[3].flags & kInstrumentEnabled, 0);
  EXPECT_NE(log.find("lt: DOGE is not active: disabled"), std::string::npos) << log;
  EXPECT_NE(log.find("lt: ETH (market 0) tick/lot from the venue: 0.01 / 0.0001"),
            std::string::npos)
      << log;
  // Market 70 grows the map to 71 cells, -1 but the bound ones.
  ASSERT_EQ(v->market_instruments().size(), 71u);
  EXPECT_EQ(v->market_instruments()[0], 0);
  EXPECT_EQ(v->market_instruments()[1], 1);
  EXPECT_EQ(v->market_instruments()[70], 3);
  EXPECT_EQ(v->market_instruments()[9], -1);
  EXPECT_NE(log.find("lt: reference data loaded for 3 market(s)"), std::string::npos) << log;
  // No key: no key check and no nonce.
  EXPECT_EQ(calls("/api/v1/apikeys"), 0u);
  EXPECT_EQ(v->next_nonce(), -1);
}

TEST_F(LighterReferenceTest, StartFailures) {
  struct Case {
    const char* name;
    std::string symbol;
    FakeReply reply;
    bool offline;
    bool ok;
    std::string text;
  } cases[] = {
      {"unlisted", "XRP", FakeReply{200, "OK", {}, kLrtMarkets}, false, false,
       "lt: XRP is not a listed perp market"},
      {"nine price decimals", "ETH",
       FakeReply{200,
                 "OK",
                 {},
                 R"({"order_book_details":[{"market_id":0,"symbol":"ETH",)"
                 R"("supported_size_decimals":4,"supported_price_decimals":9}]})"},
       false, false, "lt: ETH has more decimals than Quovix's fixed point"},
      {"venue code", "ETH",
       FakeReply{200, "OK", {}, R"({"code":29500,"message":"internal error"})"}, false, false,
       "lt: orderBookDetails failed: code 29500: internal error"},
      {"HTML 502", "ETH", FakeReply{502, "Bad Gateway", {}, "<html>bad gateway</html>"}, false,
       false, "lt: orderBookDetails failed: unreadable reply: <html>bad gateway</html>"},
      {"HTML 502 offline", "ETH", FakeReply{502, "Bad Gateway", {}, "<html>x</html>"}, true, true,
       ""},
      {"empty list", "ETH", FakeReply{200, "OK", {}, R"({"code":200,"order_book_details":[]})"},
       false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("GET", "/api/v1/orderBookDetails", c.reply);
    InstrumentTable table;
    lrt_add(table, c.symbol.c_str());
    auto v = make(false, false, c.offline);
    const auto r = v->load_reference_data(table);
    EXPECT_EQ(r.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error, c.text);
    }
    if (c.ok) {
      // Unbound, with the configured rules kept.
      EXPECT_FALSE(v->market(0).known);
      EXPECT_EQ(table.instruments[0].tick, 1'000'000);
    }
    EXPECT_FALSE(v->start_refused());
  }
}

TEST_F(LighterReferenceTest, KeySlotCheckAndNextNonce) {
  server_.on("GET", "/api/v1/orderBookDetails", FakeReply{200, "OK", {}, kLrtMarkets});
  struct Case {
    const char* name;
    std::string keys;
    bool ok;
    std::string text;
  } cases[] = {
      {"own key", lrt_keys(kLrtPub), true, ""},
      {"own key, upper case with 0X",
       lrt_keys("0X" +
                [] {
                  std::string s = kLrtPub;
                  for (char& ch : s)
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                  return s;
                }()),
       true, ""},
      {"another key", lrt_keys("ab" + kLrtPub.substr(2)), false,
       "lt: account 5 holds a different public key in API key slot 4 (ab" + kLrtPub.substr(2) +
           "); register this key (" + kLrtPub +
           ") in that slot first (a change of API key signed with the account's Ethereum key, "
           "through Lighter's Python or Go SDK)"},
      {"slot empty", lrt_keys(kLrtPub, 7), false,
       "lt: account 5 holds a different public key in API key slot 4 (empty); register this key "
       "(" +
           kLrtPub + ") in that slot first (a change of API key signed with the account's "
           "Ethereum key, through Lighter's Python or Go SDK)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("GET", "/api/v1/apikeys", FakeReply{200, "OK", {}, c.keys});
    server_.on("GET", "/api/v1/nextNonce", FakeReply{200, "OK", {}, R"({"code":200,"nonce":41})"});
    InstrumentTable table;
    lrt_add(table, "ETH");
    auto v = make(true);
    const auto r = v->load_reference_data(table);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.text);
    EXPECT_EQ(v->start_refused(), !c.ok);
    EXPECT_EQ(v->next_nonce(), c.ok ? 41 : -1);
    if (c.ok) {
      EXPECT_NE(drain_log().find("lt: account 5 API key 4 (2db191eb16d3...): next nonce 41"),
                std::string::npos);
    }
  }
  bool asked = false;
  for (const auto& r : server_.requests()) {
    asked = asked || r.target == "/api/v1/apikeys?account_index=5&api_key_index=4";
  }
  EXPECT_TRUE(asked);
}

TEST_F(LighterReferenceTest, KeyCheckIsNeverOfflineAndDryRunAsksNoKey) {
  server_.on("GET", "/api/v1/orderBookDetails", FakeReply{200, "OK", {}, kLrtMarkets});
  server_.on("GET", "/api/v1/apikeys", FakeReply{200, "OK", {}, lrt_keys(kLrtPub)});
  server_.on("GET", "/api/v1/nextNonce",
             FakeReply{200, "OK", {}, R"({"code":21100,"message":"x"})"});
  {
    InstrumentTable table;
    lrt_add(table, "ETH");
    auto v = make(true, false, true);
    const auto r = v->load_reference_data(table);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "lt: nextNonce failed: code 21100: x");
  }
  const std::size_t asked = calls("/api/v1/apikeys");
  {
    InstrumentTable table;
    lrt_add(table, "ETH");
    auto v = make(true, true);
    ASSERT_TRUE(v->load_reference_data(table).ok);
    EXPECT_EQ(calls("/api/v1/apikeys"), asked);
    EXPECT_EQ(calls("/api/v1/nextNonce"), 1u);
  }
  // No instrument of this venue: no request at all.
  const std::size_t before = server_.request_count();
  InstrumentTable other;
  lrt_add(other, "ETH", 9);
  auto v = make(true);
  EXPECT_TRUE(v->load_reference_data(other).ok);
  EXPECT_EQ(server_.request_count(), before);
}

}  // namespace
}  // namespace quovix::venues::lighter
