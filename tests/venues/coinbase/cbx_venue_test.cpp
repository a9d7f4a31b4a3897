// The Coinbase Exchange venue object: the registry row and the factory (a dry run is
// built, a table that could trade is refused until order entry exists, what it cannot
// build is refused naming the key), readiness and the signing tests, the order window,
// attach and its feed, the product lookup, the REST error policy with its log lines and
// limiter penalties, and REST refused before connect.

#include "venues/coinbase/coinbase_venue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/live/session_kinds.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/coinbase/coinbase_venue_checks.hpp"
#include "venues/coinbase/exchange_md_feed.hpp"
#include "venues/coinbase/exchange_replies.hpp"

namespace quovix::venues::coinbase {
namespace {

using ::quovix::test::drain_log;

constexpr int64_t kCvtT0 = 5'000'000'000'000;
constexpr const char* kCvtKey = "key-1";
constexpr const char* kCvtSecret = "c2VjcmV0LWJ5dGVzLW9mLXRoZS1rZXk=";  // base64 of 24 bytes
constexpr const char* kCvtPassphrase = "pass-1";

VenueConfig cvt_table(bool keys) {
  VenueConfig t;
  t.name = "x";
  t.kind = "coinbase_exchange";
  t.ws_url = "ws://127.0.0.1:9/";
  t.rest_url = "http://127.0.0.1:9";
  t.testnet = true;
  if (keys) {
    t.api_key = kCvtKey;
    t.api_secret = kCvtSecret;
    t.api_passphrase = kCvtPassphrase;
  }
  return t;
}

const VenueKind& cvt_row() { return coinbase_kind_row("coinbase_exchange"); }

std::unique_ptr<CoinbaseExchangeVenue> cvt_build(const VenueConfig& table, bool dry_run) {
  return coinbase_build<CoinbaseExchangeVenue>("coinbase_exchange", table, dry_run);
}

CoinbaseVenueConfig cvt_keyed_config(bool dry_run) {
  CoinbaseVenueConfig c;
  c.name = "x";
  c.api_key = kCvtKey;
  c.api_secret = kCvtSecret;
  c.api_passphrase = kCvtPassphrase;
  c.dry_run = dry_run;
  return c;
}

TEST(CbxVenueTest, TheRegistryRowBuildsADryRunAndRefusesATableThatCouldTrade) {
  const VenueKind& row = cvt_row();
  EXPECT_EQ(row.kind, "coinbase_exchange");
  EXPECT_EQ(row.description, "Coinbase Exchange spot (sandbox)");
  EXPECT_TRUE(row.aliases.empty());
  EXPECT_EQ(row.factory, &make_coinbase_exchange_venue);
  EXPECT_TRUE(venue_kind_built(row));
  EXPECT_EQ(row.capabilities, (std::array<uint8_t, 8>{1, 1, 0, 0, 1, 1, 0, 1}));
  EXPECT_TRUE(row.has(kCapNeedsPassphrase));  // a keyed start refuses an empty api_passphrase
  EXPECT_EQ(row.keys.size(), 10u);

  // The session's own road: a dry-run table with keys is built.
  const VenueConfig tables[] = {cvt_table(true)};
  VenueSetup setup;
  setup.dry_run = true;
  InstrumentTable instruments;
  const VenueBuild built = build_venue(coinbase_session_kinds(), tables, 0, setup, instruments);
  EXPECT_TRUE(built) << built.message;
  const auto dry = cvt_build(cvt_table(true), true);
  EXPECT_EQ(dry->name(), "x");
  EXPECT_TRUE(dry->config().dry_run);
  EXPECT_TRUE(dry->signer().ready());
  // The secret was decoded and wiped: only the signer holds the key.
  EXPECT_TRUE(dry->config().api_secret.empty());

  // Keys outside a dry run make a venue that trades.
  const VenueConfig trading[] = {cvt_table(true)};
  InstrumentTable trading_instruments;
  const VenueBuild live =
      build_venue(coinbase_session_kinds(), trading, 0, VenueSetup{}, trading_instruments);
  EXPECT_TRUE(live) << live.message;
  const auto v = cvt_build(cvt_table(true), false);
  EXPECT_TRUE(v->may_trade());
  EXPECT_FALSE(v->config().dry_run);
  // Without a key nothing can trade: market data only is built.
  const auto md_only = cvt_build(cvt_table(false), false);
  EXPECT_FALSE(md_only->may_trade());
  EXPECT_FALSE(md_only->config().dry_run);
}

TEST(CbxVenueTest, TheFactoryRefusesWhatItCannotBuildNamingTheKey) {
  struct Case {
    const char* what;
    bool keys;
    bool dry_run;
    void (*edit)(VenueConfig&);
    const char* error;
  };
  const Case cases[] = {
      {"depth channel in capitals", false, true,
       [](VenueConfig& t) { t.extra["depth_channel"] = "LEVEL2"; },
       R"(venues.x.depth_channel: expected "level2_batch" or "level2" ("LEVEL2"))"},
      {"stp in capitals", false, true, [](VenueConfig& t) { t.extra["stp"] = "CO"; },
       R"(venues.x.stp: expected "dc", "co", "cn" or "cb" ("CO"))"},
      {"replace", false, true, [](VenueConfig& t) { t.supports_replace = true; },
       "venues.x.supports_replace: the Coinbase Exchange has no replace for REST orders; set it "
       "to false (cancel and new)"},
      // Checked before the trading refusal: the table's own fault is named first.
      {"no passphrase", true, false, [](VenueConfig& t) { t.api_passphrase.clear(); },
       "venues.x.api_passphrase: required with api_key (the passphrase set when the API key was "
       "created, written as \"${VARIABLE}\")"},
      {"secret", true, false, [](VenueConfig& t) { t.api_secret = "not*base64"; },
       "venues.x.api_secret: not base64 (the secret is shown once, when the key is created)"},
      {"level2 without keys", false, false,
       [](VenueConfig& t) { t.extra["depth_channel"] = "level2"; },
       R"(venues.x.depth_channel: level2 needs api_key, api_secret, api_passphrase ("level2"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VenueConfig t = cvt_table(c.keys);
    c.edit(t);
    try {
      (void)cvt_build(t, c.dry_run);
      FAIL() << "built";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
      EXPECT_EQ(std::string(e.what()).find(kCvtSecret), std::string::npos);
    }
  }
  (void)drain_log();
}

TEST(CbxVenueTest, ReadinessAndTheSigningTestsFollowTheKeys) {
  struct Case {
    const char* what;
    bool dry_run;
    void (*edit)(CoinbaseVenueConfig&);
    uint64_t readiness;
    bool trades;
    bool keys;  // signs_subscriptions of a level2 venue
  };
  const Case cases[] = {
      {"dry run with keys", true, [](CoinbaseVenueConfig&) {}, 0x00000100, false, true},
      {"keys, not a dry run", false, [](CoinbaseVenueConfig&) {}, 0x01000100, true, true},
      {"no passphrase", false, [](CoinbaseVenueConfig& c) { c.api_passphrase.clear(); }, 0x00000100,
       false, false},
      {"no key", false, [](CoinbaseVenueConfig& c) { c.api_key.clear(); }, 0x00000100, false,
       false},
      {"no secret", false, [](CoinbaseVenueConfig& c) { c.api_secret.clear(); }, 0x00000100, false,
       false},
      {"secret not base64", false, [](CoinbaseVenueConfig& c) { c.api_secret = "abc"; }, 0x00000100,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoinbaseVenueConfig cfg = cvt_keyed_config(c.dry_run);
    c.edit(cfg);
    CoinbaseVenueConfig level2 = cfg;
    level2.depth_channel = kExchangeDepthLevel2;
    const CoinbaseExchangeVenue v(VenueId{0}, cfg);
    const CoinbaseExchangeVenue l2(VenueId{0}, level2);
    EXPECT_EQ(v.readiness().packed(), c.readiness);
    EXPECT_EQ(v.may_trade(), c.trades);
    EXPECT_FALSE(v.signs_subscriptions());  // level2_batch is never signed
    EXPECT_EQ(l2.signs_subscriptions(), c.keys);
    EXPECT_TRUE(v.config().api_secret.empty());
  }
}

TEST(CbxVenueTest, TheOrderWindowFollowsOrdersPerSecond) {
  expect_order_window_follows_orders_per_second<CoinbaseExchangeVenue, CoinbaseVenueConfig>();
}

// A venue with rings and an index of three instruments: BTC-USD and ETH-USD of venue 0,
// BTC-USD of venue 1.
struct CvtRig {
  explicit CvtRig(CoinbaseVenueConfig c = {}) {
    rings.add("BTC-USD");
    rings.add("ETH-USD");
    rings.add("BTC-USD", 1);
    if (c.name == "coinbase") c.name = "x";
    venue = std::make_unique<CoinbaseExchangeVenue>(VenueId{0}, std::move(c));
    rings.attach(*venue);
    (void)drain_log();
  }
  ~CvtRig() { (void)drain_log(); }
  // The kill reasons of the type-13 events on the order-event ring.
  std::vector<int> kills() {
    std::vector<int> out;
    for (const auto& e : quovix::test::rig_drain(*rings.ev_ring)) {
      if (e.type() == static_cast<uint8_t>(EventType::Control)) {
        out.push_back(e.bytes[kKillReasonAt]);
      }
    }
    return out;
  }

  quovix::test::VenueRig rings;
  std::unique_ptr<CoinbaseExchangeVenue> venue;
};

TEST(CbxVenueTest, AttachBuildsTheFeedWithTheConfiguredChannel) {
  CoinbaseVenueConfig c = cvt_keyed_config(true);
  c.depth_channel = kExchangeDepthLevel2;
  CvtRig rig(c);
  CoinbaseMdFeed* feed = rig.venue->md_feed();
  ASSERT_NE(feed, nullptr);
  EXPECT_EQ(feed->depth_channel(), kExchangeDepthLevel2);
  EXPECT_EQ(feed->venue(), 0);
  EXPECT_EQ(feed->label(), "x");
  EXPECT_TRUE(rig.venue->signs_subscriptions());
  // Not subscribed yet: no product is the venue's.
  EXPECT_EQ(rig.venue->find_product("BTC-USD"), kExNoInstrument);

  CvtRig batch;
  ASSERT_NE(batch.venue->md_feed(), nullptr);
  EXPECT_EQ(batch.venue->md_feed()->depth_channel(), kExchangeDepthLevel2Batch);
  // No attach, no feed and no product.
  CoinbaseExchangeVenue bare(VenueId{0}, CoinbaseVenueConfig{});
  EXPECT_EQ(bare.md_feed(), nullptr);
  EXPECT_EQ(bare.find_product("BTC-USD"), kExNoInstrument);
}

TEST(CbxVenueTest, AProductNamesOnlyThisVenuesSubscribedInstruments) {
  CvtRig rig;
  CoinbaseExchangeVenue& v = *rig.venue;
  const uint32_t ids[] = {0};
  v.subscribe(ids, 1);
  ASSERT_EQ(v.instrument_ids(), std::vector<uint32_t>{0});
  EXPECT_EQ(v.find_product("BTC-USD"), 0u);
  EXPECT_EQ(v.find_product("btc-usd"), 0u);
  EXPECT_EQ(v.find_product("Btc-Usd"), 0u);
  EXPECT_EQ(v.find_product("ETH-USD"), kExNoInstrument);  // ours, not subscribed
  EXPECT_EQ(v.find_product("DOGE-USD"), kExNoInstrument);
  EXPECT_EQ(v.find_product(""), kExNoInstrument);
  // Another venue's instrument of the same symbol is never this venue's.
  CoinbaseVenueConfig other;
  other.name = "y";
  CoinbaseExchangeVenue second(VenueId{1}, other);
  rig.rings.attach(second);
  EXPECT_EQ(second.find_product("BTC-USD"), kExNoInstrument);
  const uint32_t theirs[] = {2};
  second.subscribe(theirs, 1);
  EXPECT_EQ(second.find_product("btc-usd"), 2u);
  EXPECT_EQ(v.find_product("BTC-USD"), 0u);
}

TEST(CbxVenueTest, ARefusalDoesWhatItsClassSays) {
  struct Case {
    uint8_t error_class;
    uint64_t penalties;  // after two refusals
    uint64_t rate_limited;
    bool auth_refused;
    bool clock_wanted;
    int kill;            // the one kill reason asked for; -1 none
    const char* log;     // empty: nothing logged
    const char* second;  // the second refusal's line, when it differs
  };
  const Case cases[] = {
      {0, 0, 0, false, false, -1, "", ""},
      {1, 2, 0, false, false, -1, "", ""},
      // The second pause of a row doubles: the line says the limiter's pause.
      {2, 2, 2, false, false, -1, "x: rate limited (429 slow down); cooling down 1000 ms",
       "x: rate limited (429 slow down); cooling down 2000 ms"},
      {3, 0, 0, false, true, -1, "", ""},
      {4, 0, 0, false, false, -1, "", ""},
      {5, 0, 0, false, false, -1,
       "x: venue rejected a precision/filter rule (429 slow down); check tick/lot config", ""},
      {6, 0, 0, false, false, -1, "", ""},
      {7, 0, 0, true, false, 6, "x: fatal venue error (429 slow down); order entry disabled",
       "x: asking the engine to kill this venue (VenueFatal)"},
      {9, 0, 0, false, false, -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.error_class));
    CvtRig rig;
    CoinbaseExchangeVenue& v = *rig.venue;
    int64_t now = kCvtT0;
    v.set_clocks_for_test({}, [&] { return now; });
    // The second comes soon after the first pause ended.
    v.on_error_reply(c.error_class, 429, "slow down");
    now += 1'500'000'000;
    v.on_error_reply(c.error_class, 429, "slow down");
    EXPECT_EQ(v.rate().penalties, c.penalties);
    EXPECT_EQ(v.rate_limited(), c.rate_limited);
    EXPECT_EQ(v.auth_refused(), c.auth_refused);
    EXPECT_EQ(v.clock_refresh_wanted(), c.clock_wanted);
    EXPECT_FALSE(v.time_in_flight());  // no REST channel before connect
    EXPECT_FALSE(v.rest_fatal());      // no class stops REST
    EXPECT_EQ(rig.kills(), c.kill < 0 ? std::vector<int>{} : std::vector<int>{c.kill});
    const std::string log = drain_log();
    if (*c.log != 0) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      if (*c.second != 0) {
        EXPECT_NE(log.find(c.second), std::string::npos) << log;
      }
      if (c.error_class == 7) {
        EXPECT_EQ(quovix::test::count_of(log, "asking the engine to kill"), 1u) << log;
      }
    } else {
      EXPECT_EQ(log.find("x: "), std::string::npos) << log;
    }
  }
}

uint8_t cvt_class(int32_t status, std::string_view message) {
  return static_cast<uint8_t>(classify_exchange_error(status, message).error_class());
}

TEST(CbxVenueTest, AClassifiedRefusalReachesThePolicy) {
  CvtRig rig;
  CoinbaseExchangeVenue& v = *rig.venue;
  int64_t now = kCvtT0;
  v.set_clocks_for_test({}, [&] { return now; });
  // A 401 that speaks of the rate limit is throttling, not the credentials.
  v.on_error_reply(cvt_class(401, "Rate limit exceeded"), 401, "Rate limit exceeded");
  EXPECT_EQ(v.rate_limited(), 1u);
  EXPECT_EQ(v.rate().paused_until, now + 1'000'000'000);
  EXPECT_FALSE(v.auth_refused());
  v.on_error_reply(cvt_class(400, "request timestamp expired"), 400, "request timestamp expired");
  EXPECT_TRUE(v.clock_refresh_wanted());
  v.on_error_reply(cvt_class(403, "Forbidden"), 403, "Forbidden");
  EXPECT_TRUE(v.auth_refused());
  EXPECT_EQ(rig.kills(), std::vector<int>{6});
}

TEST(CbxVenueTest, NoRestGoesBeforeConnectAndAFailedReplyIsDescribed) {
  CoinbaseExchangeVenue v(VenueId{0}, cvt_keyed_config(true));
  int calls = 0;
  const auto count = [&](const net::HttpResponse&) { ++calls; };
  EXPECT_FALSE(v.rest_request("GET", "/accounts", {}, true, count));
  EXPECT_FALSE(v.rest_request("GET", "/time", {}, false, count));
  v.request_server_time();
  EXPECT_FALSE(v.time_in_flight());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(v.rest_channel(), nullptr);
  // Nothing runs before connect, the status included.
  v.tick(kCvtT0);
  EXPECT_EQ(v.tick_timer(), 0u);

  net::HttpResponse failed;
  failed.status = 400;
  failed.body = R"({"message":"Invalid price"})";
  EXPECT_EQ(CoinbaseExchangeVenue::rest_failure_text(failed), "status=400 err=none Invalid price");
  failed.status = 0;
  failed.error = net::NetError::timeout;
  failed.body = "not json";
  EXPECT_EQ(CoinbaseExchangeVenue::rest_failure_text(failed).rfind("status=0 err=", 0), 0u);
  EXPECT_EQ(CoinbaseExchangeVenue::rest_failure_text(failed).back(), ' ');
}

TEST(CbxVenueTest, TheVenueClockIsTheWallClockPlusTheOffset) {
  CoinbaseExchangeVenue v(VenueId{0}, CoinbaseVenueConfig{});
  v.set_clocks_for_test([] { return int64_t{1'700'000'000'123}; }, [] { return kCvtT0; });
  EXPECT_EQ(v.clock_offset_ms(), 0);
  EXPECT_EQ(v.venue_time_ms(), (std::pair<int64_t, int64_t>{1'700'000'000'123, 1'700'000'000'123}));
  v.publish_status();
  const VenueStatus s = v.read_status();
  EXPECT_EQ(s.clock_offset_ms, 0);
  EXPECT_EQ(s.books_synced, 0u);  // no feed: the md figures are zero
  EXPECT_EQ(s.resyncs, 0);
}

}  // namespace
}  // namespace quovix::venues::coinbase
