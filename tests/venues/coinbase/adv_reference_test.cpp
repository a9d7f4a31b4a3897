// The Coinbase Advanced Trade start-up against the loopback exchange: the venue clock
// measured first, each instrument's product rules overriding its configured tick, lot,
// minimums and currencies, products that may not trade kept but disabled, replies that
// stop the start-up whatever the offline setting says, the offline start that keeps the
// configured values, and a venue without instruments asking nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "support/coinbase_advanced_fake.hpp"
#include "support/log_capture.hpp"
#include "support/ws_peer.hpp"
#include "venues/coinbase/advanced_venue.hpp"
#include "venues/coinbase/coinbase_venue_checks.hpp"

namespace quovix::venues::coinbase {
namespace {

using ::quovix::test::CoinbaseAdvancedFake;
using ::quovix::test::drain_log;
using ::quovix::test::FakeReply;

// The table rows under test carry this venue id. Rows added with venue 0 belong to someone else
// and must come through a load untouched.
constexpr uint8_t kArtVenue = 1;
// A fixed local wall clock in milliseconds. The clock test adds its offset to this number to build
// the venue's time, so the measured difference is exact instead of depending on the real time.
constexpr int64_t kArtWallMs = 1'700'000'000'000;
constexpr const char* kArtBtcPath = "/api/v3/brokerage/market/products/BTC-USD";

// Adds one configured row. The configured tick of 0.05, lot of 0.01 and base name XXX differ on
// purpose from what the fake exchange serves, so a check can tell a row the venue has overridden
// from one left alone.
void art_add(InstrumentTable& t, const char* symbol, uint8_t venue = kArtVenue) {
  coinbase_add_configured(t, symbol, venue);
}

// One loopback exchange, one venue pointed at it and one empty table. The member order matters:
// destruction runs in reverse, so the venue goes before the fake server it talks to.
struct ArtRig {
  // An empty rest_url selects the fake's own address; a test passes its own only to make the
  // client unusable. The log is drained last, so a test sees only lines written after the rig was
  // built.
  explicit ArtRig(bool offline = false, std::string rest_url = {}) {
    AdvancedVenueConfig c;
    c.name = "g";
    c.rest_url = rest_url.empty() ? fake.rest_url() : std::move(rest_url);
    c.ws_url = "ws://127.0.0.1:9/";
    c.dry_run = true;
    c.allow_offline_reference_data = offline;
    venue = std::make_unique<CoinbaseAdvancedVenue>(VenueId{kArtVenue}, std::move(c));
    table = std::make_unique<InstrumentTable>();
    (void)drain_log();
  }
  // BTC-USD and ETH-USD of this venue, BTC-USD of venue 0 between them.
  void add_both() {
    // The rows get ids 0, 1 and 2 in this order, and the tests index by them. With the foreign row
    // in the middle, this venue's second product sits at id 2, so code that numbered only its own
    // products would write to the wrong row.
    art_add(*table, "BTC-USD");
    art_add(*table, "BTC-USD", 0);
    art_add(*table, "ETH-USD");
  }
  VenueOutcome<Nothing> load() { return venue->load_reference_data(*table); }
  const Instrument& at(uint32_t id) const { return table->instruments[id]; }

  CoinbaseAdvancedFake fake;
  std::unique_ptr<CoinbaseAdvancedVenue> venue;
  std::unique_ptr<InstrumentTable> table;
};

TEST(AdvReference, TheProductRulesSetEachInstrumentsRecord) {
  ArtRig rig;
  rig.add_both();
  // Set to a wrong class so that the correction to spot shows both in the record and in the log.
  // BTC-USD is not altered, and its log line must be absent below.
  rig.table->instruments[2].asset_class = AssetClass::Perpetual;
  ASSERT_TRUE(rig.fake.set_product_field("ETH-USD", "base_min_size", "0"));
  ASSERT_TRUE(rig.fake.set_product_field("ETH-USD", "quote_min_size", "-"));
  const auto r = rig.load();
  ASSERT_TRUE(r.ok) << r.error;
  // The clock first, then this venue's products in table order; all public.
  const auto calls = rig.fake.calls();
  // Stops the test on a wrong count, since the next lines index all three entries.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].path, CoinbaseAdvancedFake::kTimePath);
  EXPECT_EQ(calls[1].path, kArtBtcPath);
  EXPECT_EQ(calls[2].path, "/api/v3/brokerage/market/products/ETH-USD");
  for (const auto& c : calls) EXPECT_NE(c.params.find("auth=0"), std::string::npos) << c.params;
  for (const auto& req : rig.fake.requests()) {
    EXPECT_EQ(quovix::test::http_header_value(req.head, "User-Agent"), "quovix");
  }

  const Instrument& btc = rig.at(0);
  // Prices and quantities are integers scaled by 100'000'000: 0.01 becomes 1'000'000, a lot of
  // 0.00000001 becomes 1, and a minimum notional of 100'000'000 is one whole quote unit.
  EXPECT_EQ(btc.tick, 1'000'000);  // 0.01
  EXPECT_EQ(btc.lot, 1);           // 0.00000001
  EXPECT_EQ(btc.min_qty, 1);
  EXPECT_EQ(btc.min_notional, 100'000'000);
  EXPECT_EQ(btc.contract_multiplier, 100'000'000);
  EXPECT_EQ(btc.base_view(), "BTC");
  EXPECT_EQ(btc.quote_view(), "USD");
  EXPECT_EQ(btc.flags & kInstrumentEnabled, kInstrumentEnabled);
  // base_min_size 0 gives the lot, no quote_min_size gives 0.
  const Instrument& eth = rig.at(2);
  EXPECT_EQ(eth.min_qty, eth.lot);
  EXPECT_EQ(eth.min_notional, 0);
  EXPECT_EQ(eth.asset_class, AssetClass::Spot);
  EXPECT_EQ(eth.base_view(), "ETH");
  // Another venue's instrument is left as configured.
  EXPECT_EQ(rig.at(1).tick, 5'000'000);
  EXPECT_EQ(rig.at(1).base_view(), "XXX");

  const std::string log = drain_log();
  // The override is logged as old values, then new: the configured tick 5'000'000 prints as 0.05
  // and the configured lot 1'000'000 as 0.01.
  EXPECT_NE(log.find("g: BTC-USD tick/lot from the venue override config (0.05 / 0.01 -> 0.01 / "
                     "0.00000001)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("g: ETH-USD is a spot product; asset_class set to spot"), std::string::npos);
  EXPECT_EQ(log.find("g: BTC-USD is a spot product"), std::string::npos);
  EXPECT_NE(log.find("g: reference data loaded for 2 products"), std::string::npos);
  EXPECT_EQ(log.find("disabled"), std::string::npos);
}

// Covers both outcomes: a status or flag that bars normal trading clears the enabled bit, while
// post-only and limit-only modes are just logged. A missing status counts as not tradable and
// prints as an empty word. Either way the load succeeds.
TEST(AdvReference, AProductThatMayNotTradeIsKeptButDisabled) {
  struct Case {
    const char* field;
    const char* value;
    const char* line;  // logged; empty: none and the product trades
  };
  const Case cases[] = {
      {"status", "delisted", "g: BTC-USD status delisted: disabled"},
      {"status", "-", "g: BTC-USD status : disabled"},
      {"trading_disabled", "true", "g: BTC-USD status online, trading disabled: disabled"},
      {"is_disabled", "true", "g: BTC-USD status online, trading disabled: disabled"},
      {"view_only", "true", "g: BTC-USD status online, trading disabled: disabled"},
      {"cancel_only", "true", "g: BTC-USD status online, cancel only: disabled"},
      {"post_only", "true", "g: BTC-USD is in post-only mode"},
      {"limit_only", "true", "g: BTC-USD is in limit-only mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    // A fresh rig for each case, because a product field set on the fake would otherwise carry
    // over into the next one.
    ArtRig rig;
    rig.add_both();
    ASSERT_TRUE(rig.fake.set_product_field("BTC-USD", c.field, c.value));
    // Both modes at once are told as post-only.
    if (std::string(c.field) == "post_only") {
      ASSERT_TRUE(rig.fake.set_product_field("BTC-USD", "limit_only", "true"));
    }
    const auto r = rig.load();
    ASSERT_TRUE(r.ok) << r.error;
    // The expected outcome is read from the log text. The colon matters: "trading disabled:
    // disabled" matches through its ending, and "is in post-only mode" has no match, so that
    // product must still trade.
    const bool trades = std::string(c.line).find(": disabled") == std::string::npos;
    EXPECT_EQ((rig.at(0).flags & kInstrumentEnabled) != 0, trades);
    // The start-up went on: the next product is loaded and trades.
    EXPECT_EQ(rig.at(2).tick, 1'000'000);
    EXPECT_NE(rig.at(2).flags & kInstrumentEnabled, 0);
    // The disabled product still carries the venue's rules.
    EXPECT_EQ(rig.at(0).tick, 1'000'000);
    const std::string log = drain_log();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    if (std::string(c.field) == "post_only") {
      EXPECT_EQ(log.find("limit-only"), std::string::npos);
    }
  }
}

// The offline setting forgives a request that fails, not an answer that arrived and makes no
// sense. Each case therefore runs with the setting off and on and must give the same error.
TEST(AdvReference, AReplyThatCannotBeUsedStopsTheStartUpEvenOffline) {
  struct Case {
    const char* field;  // null: the scripted body instead
    const char* value;
    const char* error;
  };
  // The first rows spoil one field of an otherwise valid product; the last three replace the whole
  // body. A body with a message has that text passed on, one without it is an unexpected reply,
  // and unparsable text is invalid JSON.
  const Case cases[] = {
      {"quote_increment", "0", "g: products: bad quote_increment for BTC-USD"},
      {"quote_increment", "abc", "g: products: bad quote_increment for BTC-USD"},
      {"base_increment", "0", "g: products: bad base_increment for BTC-USD"},
      {"product_type", "FUTURE",
       "g: products: BTC-USD is a FUTURE product; only SPOT is supported"},
      {"base_currency_id", "ABCDEFGHI", "g: BTC-USD currency names too long"},
      {nullptr, R"({"message":"product is gone"})", "g: products: product is gone"},
      {nullptr, R"({"error":"x"})", "g: products: unexpected reply"},
      {nullptr, "not json", "g: products: invalid JSON"},
  };
  for (const bool offline : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.error) + (offline ? " offline" : ""));
      ArtRig rig(offline);
      rig.add_both();
      if (c.field != nullptr) {
        ASSERT_TRUE(rig.fake.set_product_field("BTC-USD", c.field, c.value));
      } else {
        // Despite the name of the call, the scripted reply has status 200, so the load gets past
        // the HTTP check and has to reject the body itself.
        rig.fake.fail_next("GET", kArtBtcPath, 1, coinbase_fake_reply(200, c.value));
      }
      const auto r = rig.load();
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.error);
      // Nothing of the refused product was written, and nothing after it was asked for.
      EXPECT_EQ(rig.at(0).tick, 5'000'000);
      EXPECT_EQ(rig.at(0).base_view(), "XXX");
      // BTC-USD comes first in the table, so a load that stops there never reaches ETH-USD.
      EXPECT_EQ(rig.fake.count_requests("GET", "/api/v3/brokerage/market/products/ETH-USD"), 0u);
    }
  }
}

// The same 404 under both settings: without offline it ends the load with the venue's message in
// the error, with offline it becomes a log line and the load moves on.
TEST(AdvReference, AFailedProductRequestFailsOrKeepsTheConfigOffline) {
  {
    ArtRig rig;
    rig.add_both();
    rig.fake.fail_next("GET", kArtBtcPath, 1,
                       CoinbaseAdvancedFake::error_reply(404, "NOT_FOUND", "no such product"));
    const auto r = rig.load();
    EXPECT_FALSE(r.ok);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; the rest of the text is checked separately.
    EXPECT_EQ(r.error.rfind("g: product BTC-USD failed: HTTP 404 ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find("no such product"), std::string::npos) << r.error;
  }
  ArtRig rig(true);
  rig.add_both();
  rig.fake.fail_next("GET", kArtBtcPath, 1,
                     CoinbaseAdvancedFake::error_reply(404, "NOT_FOUND", "no such product"));
  const auto r = rig.load();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(rig.at(0).tick, 5'000'000);  // as configured
  EXPECT_EQ(rig.at(0).lot, 1'000'000);
  // Offline fallback works per product: BTC-USD keeps its configured values while ETH-USD,
  // requested after the failure, still takes the venue's.
  EXPECT_EQ(rig.at(2).tick, 1'000'000);  // from the venue
  const std::string log = drain_log();
  EXPECT_NE(log.find("g: product BTC-USD failed (HTTP 404 "), std::string::npos) << log;
  EXPECT_NE(log.find("); keeping configured tick/lot"), std::string::npos) << log;
  // The count is of the instruments asked for, whatever became of each.
  EXPECT_NE(log.find("g: reference data loaded for 2 products"), std::string::npos) << log;
}

// The offset is venue time minus local time, and the limit is strict and the same in both
// directions: 1000 ms ahead or behind is silent, 1001 ms is warned about.
TEST(AdvReference, TheVenueClockIsMeasuredAndWarnedAboutPastOneSecond) {
  struct Case {
    int64_t ahead_ms;
    bool warn;
  };
  for (const Case c :
       {Case{1000, false}, Case{1001, true}, Case{-1001, true}, Case{-1000, false}}) {
    SCOPED_TRACE(c.ahead_ms);
    ArtRig rig;
    // Only the wall clock is replaced. With it fixed, a reply of 1'700'000'001'001 gives an offset
    // of exactly 1001, whatever the request took.
    rig.venue->set_clocks_for_test([] { return kArtWallMs; }, {});
    rig.add_both();
    rig.fake.fail_next(
        "GET", CoinbaseAdvancedFake::kTimePath, 1,
        coinbase_fake_reply(
            200, R"({"epochMillis":")" + std::to_string(kArtWallMs + c.ahead_ms) + R"("})"));
    ASSERT_TRUE(rig.load().ok);
    EXPECT_EQ(rig.venue->clock_offset_ms(), c.ahead_ms);
    EXPECT_GT(rig.venue->clock_offset_at_ns(), 0);
    // The status snapshot must report the same offset as the direct accessor.
    EXPECT_EQ(rig.venue->read_status().clock_offset_ms, c.ahead_ms);
    const std::string line = "g: clock offset to venue is " + std::to_string(c.ahead_ms) + " ms";
    EXPECT_EQ(drain_log().find(line) != std::string::npos, c.warn);
  }
  // A failed time request leaves the offset alone, silently, and the products still load.
  ArtRig rig;
  rig.add_both();
  rig.fake.fail_next("GET", CoinbaseAdvancedFake::kTimePath, 1,
                     CoinbaseAdvancedFake::error_reply(500, "INTERNAL", "down"));
  ASSERT_TRUE(rig.load().ok);
  EXPECT_EQ(rig.venue->clock_offset_ms(), 0);
  // A zero time stamp goes with an offset that was never measured, which tells it apart from a
  // measured offset of 0.
  EXPECT_EQ(rig.venue->clock_offset_at_ns(), 0);
  EXPECT_EQ(rig.at(0).tick, 1'000'000);
  EXPECT_EQ(drain_log().find("clock offset"), std::string::npos);
}

TEST(AdvReference, AClientThatCannotBeBuiltFailsOrKeepsTheConfigOffline) {
  for (const bool offline : {false, true}) {
    SCOPED_TRACE(offline);
    // The ftp scheme is refused when the HTTP client is built, so this fails before any product
    // can be asked for.
    ArtRig rig(offline, "ftp://127.0.0.1:9");
    rig.add_both();
    const auto r = rig.load();
    // Success follows the setting exactly: the load fails without offline and succeeds with it,
    // and the record stays as configured in both runs.
    EXPECT_EQ(r.ok, offline);
    EXPECT_EQ(rig.at(0).tick, 5'000'000);
    const std::string log = drain_log();
    if (!offline) {
      EXPECT_EQ(r.error.rfind("g: reference data failed: BlockingHttp: ", 0), 0u) << r.error;
    } else {
      EXPECT_NE(log.find("g: reference data failed (BlockingHttp: "), std::string::npos) << log;
      EXPECT_NE(log.find("); keeping the configured values"), std::string::npos) << log;
      // The count is still 2 although no product was fetched, because it counts this venue's
      // instruments and not the replies.
      EXPECT_NE(log.find("g: reference data loaded for 2 products"), std::string::npos) << log;
    }
  }
}

TEST(AdvReference, AVenueWithoutInstrumentsAsksNothing) {
  ArtRig rig;
  // The table is not empty, but its only row belongs to venue 0. This venue must find nothing of
  // its own and skip even the clock request and the closing count line.
  art_add(*rig.table, "BTC-USD", 0);
  const auto r = rig.load();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(rig.fake.calls().empty());
  EXPECT_TRUE(rig.fake.requests().empty());
  EXPECT_EQ(drain_log().find("reference data"), std::string::npos);
}

}  // namespace
}  // namespace quovix::venues::coinbase
