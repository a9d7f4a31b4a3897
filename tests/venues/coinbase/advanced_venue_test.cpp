// The Coinbase Advanced Trade venue object: the registry row and the factory (a dry run and
// a table that trades are built, what it cannot build refused), readiness, the
// order window, the product lookups and subscription texts, the REST error policy; and
// REST on a loopback reactor against the loopback exchange: the venue-time request and
// its reply, signed requests whose token names the host, path and venue clock, no request
// before connect or after a hard stop, and no reply after disconnect.

#include "venues/coinbase/advanced_venue.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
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
#include "quovix/net/reactor.hpp"
#include "quovix/venues/coinbase/advanced_md_feed.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "support/coinbase_advanced_fake.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "support/ws_peer.hpp"
#include "venues/coinbase/coinbase_venue_checks.hpp"

namespace quovix::venues::coinbase {
namespace {

using ::quovix::test::CoinbaseAdvancedFake;
using ::quovix::test::drain_log;

constexpr int64_t kAvtT0 = 5'000'000'000'000;
constexpr const char* kAvtKeyName = "organizations/org-1/apiKeys/key-1";
// Made with the openssl CLI: `openssl ecparam -name prime256v1 -genkey -noout`.
constexpr const char* kAvtP256Pem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIPOhIeSs1G1aiT2cuw11g/8ii0EM+qTQLOpjlykxko4QoAoGCCqGSM49\n"
    "AwEHoUQDQgAEXwQ6hwOebYLP2FACH3ZxDC2HSaGhPagreDYjcoFK9SsrO6zdGtJx\n"
    "DspDMBeOQZcnFUEfVyfSw7N5fTDDmp1FBQ==\n"
    "-----END EC PRIVATE KEY-----\n";

VenueConfig avt_table(bool keys) {
  VenueConfig t;
  t.name = "g";
  t.kind = "coinbase_advanced";
  t.ws_url = "ws://127.0.0.1:9/";
  t.rest_url = "http://127.0.0.1:9";
  t.testnet = true;
  if (keys) {
    t.api_key = kAvtKeyName;
    t.api_secret = kAvtP256Pem;
  }
  return t;
}

const VenueKind& avt_row() { return coinbase_kind_row("coinbase_advanced"); }

std::unique_ptr<CoinbaseAdvancedVenue> avt_build(const VenueConfig& table, bool dry_run) {
  return coinbase_build<CoinbaseAdvancedVenue>("coinbase_advanced", table, dry_run);
}

TEST(AdvancedVenueTest, TheRegistryRowIsBuiltAndADryRunTableBecomesAVenue) {
  const VenueKind& row = avt_row();
  EXPECT_EQ(row.kind, "coinbase_advanced");
  EXPECT_EQ(row.description, "Coinbase Advanced Trade spot (production, CDP API key)");
  EXPECT_TRUE(row.aliases.empty());
  EXPECT_EQ(row.factory, &make_coinbase_advanced_venue);
  EXPECT_TRUE(venue_kind_built(row));
  EXPECT_EQ(row.capabilities, (std::array<uint8_t, 8>{1, 1, 0, 0, 0, 1, 0, 1}));
  EXPECT_EQ(row.keys.size(), 8u);

  // The session's own road: a dry-run table with keys is built (as paper), not refused.
  const VenueConfig tables[] = {avt_table(true)};
  VenueSetup setup;
  setup.dry_run = true;
  InstrumentTable instruments;
  const VenueBuild built = build_venue(coinbase_session_kinds(), tables, 0, setup, instruments);
  EXPECT_TRUE(built) << built.message;
  EXPECT_EQ(built.message.find("not built yet"), std::string::npos) << built.message;

  // A table with its key and not a dry run becomes a venue that trades.
  const VenueConfig trading[] = {avt_table(true)};
  InstrumentTable trading_instruments;
  const VenueBuild live =
      build_venue(coinbase_session_kinds(), trading, 0, VenueSetup{}, trading_instruments);
  EXPECT_TRUE(live) << live.message;
  const auto v = avt_build(avt_table(true), false);
  EXPECT_TRUE(v->may_trade());
  EXPECT_TRUE(v->signer().usable());
  EXPECT_FALSE(v->config().dry_run);
}

TEST(AdvancedVenueTest, TheFactoryRefusesWhatItCannotBuild) {
  struct Case {
    const char* what;
    bool keys;
    bool dry_run;
    void (*edit)(VenueConfig&);
    std::string error;
  };
  const Case cases[] = {
      {"replace", false, true, [](VenueConfig& t) { t.supports_replace = true; },
       "venues.g.supports_replace: the connector does not edit orders; set it to false (cancel "
       "and new)"},
      {"testnet", true, false, [](VenueConfig& t) { t.rest_url = "https://api.coinbase.com"; },
       "venues.g.testnet: true (the default), but Coinbase Advanced Trade has no test network: "
       "set testnet = false to trade the real account (rest_url api.coinbase.com), or "
       "public_only = true or a dry run for market data only"},
      {"key name", true, false,
       [](VenueConfig& t) { t.api_key = "organizations/org-1/apikeys/key-1"; },
       "venues.g.api_key: expected the CDP key name, organizations/<org>/apiKeys/<id>"},
      {"secret", true, false, [](VenueConfig& t) { t.api_secret = "not a pem"; },
       "venues.g.api_secret: not an EC P-256 private key PEM (the CDP key's \"privateKey\"; "
       "Ed25519 keys are not accepted by Advanced Trade)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VenueConfig t = avt_table(c.keys);
    c.edit(t);
    try {
      (void)avt_build(t, c.dry_run);
      FAIL() << "built";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(std::string(e.what()).find("MHcCAQEE"), std::string::npos);
    }
  }
}

TEST(AdvancedVenueTest, WhatIsBuiltSaysWhetherItHasAUsableKey) {
  struct Case {
    const char* what;
    bool keys;
    bool dry_run;
    bool drop_secret;
    bool usable;
  };
  const Case cases[] = {
      {"dry run with keys", true, true, false, true},
      {"dry run without keys", false, true, false, false},
      {"market data only", false, false, false, false},
      {"a key name without its secret", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VenueConfig t = avt_table(c.keys);
    if (c.drop_secret) t.api_secret.clear();
    const auto v = avt_build(t, c.dry_run);
    // Bytes 0..3: no amends, ready, orders over REST, and never usable for orders here.
    EXPECT_EQ(v->readiness().packed(), uint64_t{0x00000100});
    EXPECT_FALSE(v->may_trade());
    EXPECT_EQ(v->signer().usable(), c.usable);
    // The secret was loaded and wiped: only the signer holds the key.
    EXPECT_TRUE(v->config().api_secret.empty());
    EXPECT_EQ(v->rest_host(), "127.0.0.1");
  }
  // Built directly (as the orders step will), a usable key outside a dry run says so.
  AdvancedVenueConfig c;
  c.name = "g";
  c.api_key = kAvtKeyName;
  c.api_secret = kAvtP256Pem;
  c.rest_url = "not a url";
  CoinbaseAdvancedVenue live(VenueId{0}, c);
  EXPECT_EQ(live.readiness().packed(), uint64_t{0x01000100});
  EXPECT_TRUE(live.may_trade());
  EXPECT_TRUE(live.rest_host().empty());
}

TEST(AdvancedVenueTest, TheOrderWindowFollowsOrdersPerSecond) {
  expect_order_window_follows_orders_per_second<CoinbaseAdvancedVenue, AdvancedVenueConfig>();
}

// A venue with rings and an index of three instruments: BTC-USD and ETH-USD of venue 0,
// SOL-USD of venue 1.
struct AvtRig {
  explicit AvtRig(AdvancedVenueConfig c = {}) {
    rings.add("BTC-USD");
    rings.add("ETH-USD");
    rings.add("SOL-USD", 1);
    if (c.name == "coinbase_advanced") c.name = "g";
    venue = std::make_unique<CoinbaseAdvancedVenue>(VenueId{0}, std::move(c));
    rings.attach(*venue);
    (void)drain_log();
  }
  ~AvtRig() {
    if (venue) venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)drain_log();
  }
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

  net::Reactor reactor{net::ReactorBackend::epoll};
  quovix::test::VenueRig rings;
  std::unique_ptr<CoinbaseAdvancedVenue> venue;
};

TEST(AdvancedVenueTest, AProductNamesOnlyThisVenuesSubscribedInstruments) {
  AvtRig rig;
  CoinbaseAdvancedVenue& v = *rig.venue;
  EXPECT_EQ(v.instrument_for_product("BTC-USD"), kAdvNoInstrument);  // nothing subscribed
  const uint32_t ids[] = {0, 2, 0, 300};
  v.subscribe(ids, 4);
  EXPECT_EQ(v.instrument_ids(), std::vector<uint32_t>{0});
  EXPECT_EQ(v.instrument_for_product("btc-usd"), 0u);
  EXPECT_EQ(v.instrument_for_product("BTC-USD"), 0u);
  EXPECT_EQ(v.instrument_for_product("ETH-USD"), kAdvNoInstrument);  // ours, not subscribed
  EXPECT_EQ(v.instrument_for_product("SOL-USD"), kAdvNoInstrument);  // another venue's
  EXPECT_EQ(v.instrument_for_product("DOGE-USD"), kAdvNoInstrument);
  const uint32_t eth = 1;
  v.subscribe(&eth, 1);
  EXPECT_EQ(v.product_ids(), (std::vector<std::string>{"BTC-USD", "ETH-USD"}));
  // One book per product, and the texts every open sends, in their order.
  ASSERT_NE(v.md_feed(), nullptr);
  EXPECT_EQ(v.md_feed()->books().size(), 2u);
  EXPECT_EQ(
      v.md_feed()->requests(),
      (std::vector<std::string>{
          R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],"channel":"level2"})",
          R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],"channel":"market_trades"})",
          R"({"type":"subscribe","channel":"heartbeats"})"}));
  v.publish_status();
  EXPECT_EQ(v.read_status().books_subscribed, 2u);
  // A second attach keeps the subscription set with books of its own.
  rig.rings.attach(v);
  EXPECT_EQ(v.md_feed()->books().size(), 2u);
  EXPECT_EQ(v.md_feed()->requests().size(), 3u);
}

std::string avt_snapshot(const char* product, uint64_t sequence) {
  return std::string(
             R"({"channel":"l2_data","client_id":"","timestamp":"2024-01-02T03:04:05.1Z",)") +
         R"("sequence_num":)" + std::to_string(sequence) +
         R"(,"events":[{"type":"snapshot","product_id":")" + product +
         R"(","updates":[{"side":"bid","event_time":"2024-01-02T03:04:05.1Z","price_level":"100",)"
         R"("new_quantity":"1"},{"side":"offer","event_time":"2024-01-02T03:04:05.1Z",)"
         R"("price_level":"101","new_quantity":"2"}]}]})";
}

// The channel's link states (type 14) on the md ring.
std::vector<int> avt_links(AvtRig& rig) {
  std::vector<int> out;
  for (const auto& e : quovix::test::rig_drain(*rig.rings.md_ring)) {
    if (e.type() != static_cast<uint8_t>(EventType::LinkState)) continue;
    const auto state = e.at<LinkState>(offsetof(LinkStateEvent, state));
    // A book's own resync (state 4) is not the channel's.
    if (state != LinkState::Resyncing) out.push_back(static_cast<int>(state));
  }
  return out;
}

TEST(AdvancedVenueTest, TheLinkStatesMoveTheBooksAsTheChannelDoes) {
  AvtRig rig;
  CoinbaseAdvancedVenue& v = *rig.venue;
  std::vector<std::string> sent;
  v.record_md_sends_for_test(&sent);
  const uint32_t ids[] = {0, 1};
  v.subscribe(ids, 2);
  v.on_md_state(1);
  v.on_md_state(7);
  v.on_md_open();
  // No connection to send on: each text is tried and its failure logged.
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(quovix::test::count_of(drain_log(), "g: could not send a subscription"), 3u);
  quovix::test::rig_feed(v, avt_snapshot("BTC-USD", 1), 1000);
  AdvancedMdFeed& feed = *v.md_feed();
  ASSERT_TRUE(feed.book(0)->sync.synced());
  ASSERT_FALSE(feed.book(1)->sync.synced());
  EXPECT_EQ(avt_links(rig), std::vector<int>{2});
  // Quiet: only the synced book starts again; a resubscription needs a live connection.
  sent.clear();
  v.on_md_state(8);
  EXPECT_EQ(v.md_link(), 3);
  EXPECT_EQ(feed.book(0)->sync.resyncs(), 1);
  EXPECT_EQ(feed.book(1)->sync.resyncs(), 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(drain_log().find("resubscribing"), std::string::npos);
  // Lost: every book stops, told once.
  v.on_md_state(10);
  v.on_md_state(1);
  EXPECT_EQ(v.md_link(), 1);
  EXPECT_FALSE(feed.book(0)->sync.active());
  EXPECT_FALSE(feed.book(1)->sync.active());
  EXPECT_EQ(v.md_backoffs(), 1u);
  EXPECT_EQ(avt_links(rig), (std::vector<int>{3, 0}));
  EXPECT_EQ(quovix::test::count_of(drain_log(), "g: md channel lost"), 1u);
  // An explicit resync needs the channel live.
  v.resync_books();
  EXPECT_EQ(feed.book(0)->sync.resyncs(), 1);
  v.on_md_state(7);
  v.on_md_open();
  v.resync_books();
  EXPECT_EQ(feed.book(0)->sync.resyncs(), 2);
  EXPECT_EQ(feed.book(1)->sync.resyncs(), 1);
  v.publish_status();
  const VenueStatus s = v.read_status();
  EXPECT_EQ(s.md_state, 2);
  EXPECT_EQ(s.md_msgs, 1);
  EXPECT_EQ(s.reconnects, 1);
  EXPECT_EQ(s.resyncs, 3);
  EXPECT_EQ(s.last_md_ns, 1000);
}

TEST(AdvancedVenueTest, ARefusalDoesWhatItsPolicySaysOnce) {
  enum Latch { None, Fatal, HardStop };
  struct Case {
    RestPolicy policy;
    uint64_t penalties;
    uint64_t rate_limited;
    Latch latch;
    int kill;         // the one kill reason asked for; -1 none
    const char* log;  // empty: nothing logged
  };
  const Case cases[] = {
      {RestPolicy::None, 0, 0, None, -1, ""},
      {RestPolicy::Backoff, 2, 0, None, -1, ""},
      {RestPolicy::RateLimited, 2, 2, None, -1, "g: rate limited (429 m); cooling down 1000 ms"},
      {RestPolicy::ClockRefresh, 0, 0, None, -1, ""},
      {RestPolicy::Reconcile, 0, 0, None, -1, ""},
      {RestPolicy::Precision, 0, 0, None, -1,
       "g: venue rejected a precision/filter rule (429 m); check tick/lot config"},
      {RestPolicy::HardStop, 0, 0, HardStop, 7, "g: REST hard stop (429 m)"},
      {RestPolicy::Fatal, 0, 0, Fatal, 6, "g: fatal venue error (429 m); order entry disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    AvtRig rig;
    rig.venue->set_clocks_for_test({}, [] { return kAvtT0; });
    for (int i = 0; i < 2; ++i) rig.venue->apply_failure_action(c.policy, 429, "m");
    EXPECT_EQ(rig.venue->rate().penalties, c.penalties);
    EXPECT_EQ(rig.venue->rate_limited(), c.rate_limited);
    EXPECT_EQ(rig.venue->order_entry_disabled(), c.latch == Fatal);
    EXPECT_EQ(rig.venue->rest_hard_stop(), c.latch == HardStop);
    EXPECT_EQ(rig.venue->rate().halted != 0, c.latch == HardStop);
    EXPECT_EQ(rig.venue->time_sync_wanted(), c.policy == RestPolicy::ClockRefresh);
    EXPECT_EQ(rig.kills(), c.kill < 0 ? std::vector<int>{} : std::vector<int>{c.kill});
    const std::string log = drain_log();
    if (*c.log != 0) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("g: "), std::string::npos) << log;
    }
  }
}

TEST(AdvancedVenueTest, AThrottleCoolsDownForThePauseTheLimiterTook) {
  AvtRig rig;
  int64_t now = kAvtT0;
  rig.venue->set_clocks_for_test({}, [&] { return now; });
  const FailureVerdict first = classify_reply_error(429, "");
  rig.venue->apply_failure_action(first.policy, 429, "slow");
  EXPECT_NE(drain_log().find("g: rate limited (429 slow); cooling down 1000 ms"),
            std::string::npos);
  // A second throttle soon after the first pause doubles it.
  now += 1'500'000'000;
  rig.venue->apply_failure_action(classify_reply_error(400, "Rate Limit exceeded").policy, 400,
                                  "x");
  EXPECT_NE(drain_log().find("g: rate limited (400 x); cooling down 2000 ms"), std::string::npos);
  EXPECT_EQ(rig.venue->rate().paused_until, now + 2'000'000'000);
  rig.venue->apply_failure_action(classify_reply_error(401, "").policy, 401, "unauthorized");
  EXPECT_TRUE(rig.venue->order_entry_disabled());
  EXPECT_EQ(rig.kills(), std::vector<int>{6});
}

// A keyed dry-run venue against the loopback exchange.
struct AvtLoopback {
  explicit AvtLoopback(bool keys = true, int64_t venue_ahead_ms = 0)
      : fake(options(venue_ahead_ms)) {
    AdvancedVenueConfig c;
    c.name = "g";
    if (keys) {
      // The key the loopback exchange trusts, so that its tokens are taken.
      c.api_key = quovix::test::kCoinbaseAdvFakeKeyName;
      c.api_secret = quovix::test::coinbase_adv_fake_private_pem();
    }
    c.dry_run = true;
    c.ws_url = fake.ws_url();
    c.rest_url = fake.rest_url();
    c.backoff_start_ms = 20;
    c.backoff_max_ms = 100;
    rig = std::make_unique<AvtRig>(std::move(c));
  }
  static quovix::test::CoinbaseAdvFakeOptions options(int64_t ahead_ms) {
    quovix::test::CoinbaseAdvFakeOptions o;
    o.clock_offset_ms = ahead_ms;
    o.heartbeat_interval_ms = 0;
    return o;
  }
  void connect() {
    rig->venue->connect(rig->reactor);
    ASSERT_TRUE(rig->venue->connected());
  }
  std::size_t time_calls() const {
    return fake.count_calls("GET", CoinbaseAdvancedFake::kTimePath);
  }

  CoinbaseAdvancedFake fake;
  std::unique_ptr<AvtRig> rig;
};

TEST(AdvancedVenueTest, ConnectAsksTheVenueClockOnceAndItsReplySetsTheOffset) {
  AvtLoopback lb(true, 5000);
  lb.connect();
  CoinbaseAdvancedVenue& v = *lb.rig->venue;
  EXPECT_TRUE(v.time_request_pending());
  // Asked again while the first is unanswered: nothing more goes out.
  v.request_server_time();
  ASSERT_TRUE(lb.rig->pump([&] { return !v.time_request_pending(); }));
  EXPECT_EQ(lb.time_calls(), 1u);
  EXPECT_EQ(lb.fake.count_calls("GET", CoinbaseAdvancedFake::kTimePath, {"auth=0"}), 1u);
  // The reply took a moment on the way: the offset is a little short of the fake's.
  EXPECT_LE(v.clock_offset_ms(), 5000);
  EXPECT_GT(v.clock_offset_ms(), 4000);
  EXPECT_GT(v.clock_offset_at_ns(), 0);
  EXPECT_EQ(v.rest_replies(), 1u);
  EXPECT_EQ(v.rest_errors(), 0u);
  EXPECT_NE(drain_log().find("g: clock offset to venue is"), std::string::npos);
  v.publish_status();
  EXPECT_EQ(v.read_status().clock_offset_ms, v.clock_offset_ms());
  EXPECT_EQ(v.read_status().rest_replies, 1);

  // A refused token asks again; a failed or unreadable reply keeps the offset.
  const int64_t offset = v.clock_offset_ms();
  lb.fake.fail_next("GET", CoinbaseAdvancedFake::kTimePath, 1,
                    CoinbaseAdvancedFake::error_reply(503, "UNAVAILABLE", "busy"));
  v.apply_failure_action(RestPolicy::ClockRefresh, 401, "expired");
  ASSERT_TRUE(lb.rig->pump([&] { return !v.time_request_pending(); }));
  EXPECT_EQ(lb.time_calls(), 2u);
  EXPECT_EQ(v.rest_errors(), 1u);
  EXPECT_EQ(v.clock_offset_ms(), offset);
  EXPECT_TRUE(v.time_sync_wanted());
  quovix::test::FakeReply junk;
  junk.body = R"({"epochMillis":12})";
  lb.fake.fail_next("GET", CoinbaseAdvancedFake::kTimePath, 1, junk);
  v.request_server_time();
  ASSERT_TRUE(lb.rig->pump([&] { return !v.time_request_pending(); }));
  EXPECT_EQ(v.rest_errors(), 2u);
  EXPECT_EQ(v.clock_offset_ms(), offset);
  // The tick asks while a sync is wanted, and a good reply ends the wish.
  v.tick(net::Reactor::monotonic_ns());
  ASSERT_TRUE(lb.rig->pump([&] { return lb.time_calls() == 4 && !v.time_request_pending(); }));
  EXPECT_FALSE(v.time_sync_wanted());
  EXPECT_GT(v.clock_offset_ms(), 4000);
}

TEST(AdvancedVenueTest, TheTickRefreshesTheClockAfterHalfAnHourAndNothingBeforeConnect) {
  AvtLoopback lb;
  CoinbaseAdvancedVenue& v = *lb.rig->venue;
  v.tick(net::Reactor::monotonic_ns());
  EXPECT_EQ(v.tick_timer(), 0u);
  lb.connect();
  EXPECT_NE(v.tick_timer(), 0u);
  ASSERT_TRUE(lb.rig->pump([&] { return v.clock_offset_at_ns() != 0; }));
  const int64_t at = v.clock_offset_at_ns();
  v.tick(at + 1'799'999'999'999);
  EXPECT_FALSE(v.time_request_pending());
  v.tick(at + 1'800'000'000'000);
  EXPECT_TRUE(v.time_request_pending());
  ASSERT_TRUE(lb.rig->pump([&] { return lb.time_calls() == 2 && !v.time_request_pending(); }));
}

// The claims of the bearer token in a request head.
std::string avt_claims(const std::string& head) {
  const std::string auth = quovix::test::http_header_value(head, "Authorization");
  if (auth.rfind("Bearer ", 0) != 0) return {};
  const std::string token = auth.substr(7);
  const std::size_t a = token.find('.');
  const std::size_t b = token.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos) return {};
  std::string part = token.substr(a + 1, b - a - 1);
  for (char& ch : part) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  while (part.size() % 4 != 0) part.push_back('=');
  std::string out(part.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(part.data()),
                                static_cast<int>(part.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();  // the padding's zero bytes
  return out;
}

TEST(AdvancedVenueTest, ASignedRequestNamesTheHostPathAndVenueClock) {
  AvtLoopback lb;
  CoinbaseAdvancedVenue& v = *lb.rig->venue;
  int calls = 0;
  const auto count = [&](const net::HttpResponse&) { ++calls; };
  // Nothing goes before connect.
  EXPECT_FALSE(v.rest_request("GET", "/api/v3/brokerage/accounts", {}, true, count));
  lb.connect();
  ASSERT_TRUE(lb.rig->pump([&] { return !v.time_request_pending(); }));
  // A venue clock an hour ahead of the wall clock dates the token.
  const int64_t wall = v.wall_ms();
  v.set_clocks_for_test([wall] { return wall; }, {});
  lb.fake.set_clock_offset(3'600'000);
  v.request_server_time();
  ASSERT_TRUE(lb.rig->pump([&] { return !v.time_request_pending(); }));
  ASSERT_GT(v.clock_offset_ms(), 3'599'000);
  int32_t status = 0;
  ASSERT_TRUE(v.rest_request("GET", "/api/v3/brokerage/accounts?limit=250", {}, true,
                             [&](const net::HttpResponse& r) {
                               ++calls;
                               status = r.status;
                             }));
  ASSERT_TRUE(lb.rig->pump([&] { return calls == 1; }));
  EXPECT_EQ(status, 200);  // the exchange took the token
  const auto reqs = lb.fake.requests();
  ASSERT_FALSE(reqs.empty());
  const auto& signed_req = reqs.back();
  EXPECT_EQ(signed_req.target, "/api/v3/brokerage/accounts?limit=250");
  EXPECT_EQ(quovix::test::http_header_value(signed_req.head, "User-Agent"), "quovix");
  const std::string claims = avt_claims(signed_req.head);
  EXPECT_NE(claims.find(R"("uri":"GET 127.0.0.1/api/v3/brokerage/accounts")"), std::string::npos)
      << claims;
  EXPECT_NE(claims.find(std::string(R"("sub":")") + quovix::test::kCoinbaseAdvFakeKeyName + "\""),
            std::string::npos);
  const std::string nbf = "\"nbf\":" + std::to_string((wall + v.clock_offset_ms()) / 1000) + ",";
  EXPECT_NE(claims.find(nbf), std::string::npos) << claims << " " << nbf;
  // The time requests went without a token.
  for (const auto& r : reqs) {
    if (r.target == CoinbaseAdvancedFake::kTimePath) {
      EXPECT_TRUE(quovix::test::http_header_value(r.head, "Authorization").empty());
    }
  }
  // The failed reply's description.
  net::HttpResponse failed;
  failed.status = 404;
  failed.body = R"({"error":"NOT_FOUND","message":"no such path"})";
  EXPECT_EQ(CoinbaseAdvancedVenue::rest_failure_text(failed), "status=404 err=none no such path");
  failed.status = 0;
  failed.error = net::NetError::timeout;
  failed.body = {};
  EXPECT_EQ(CoinbaseAdvancedVenue::rest_failure_text(failed).rfind("status=0 err=", 0), 0u);

  // A hard stop ends the venue's REST, the clock's included.
  v.apply_failure_action(RestPolicy::HardStop, 403, "blocked");
  EXPECT_FALSE(v.rest_request("GET", "/api/v3/brokerage/accounts", {}, true, count));
  v.apply_failure_action(RestPolicy::ClockRefresh, 401, "expired");
  EXPECT_FALSE(v.time_request_pending());
}

TEST(AdvancedVenueTest, ASignedRequestNeedsAUsableKey) {
  AvtLoopback lb(false);
  lb.connect();
  CoinbaseAdvancedVenue& v = *lb.rig->venue;
  int calls = 0;
  EXPECT_FALSE(v.rest_request("GET", "/api/v3/brokerage/accounts", {}, true,
                              [&](const net::HttpResponse&) { ++calls; }));
  ASSERT_TRUE(lb.rig->pump([&] { return !v.time_request_pending(); }));
  EXPECT_EQ(lb.fake.count_requests("GET", "/api/v3/brokerage/accounts"), 0u);
  EXPECT_EQ(calls, 0);
}

TEST(AdvancedVenueTest, AReplyAfterDisconnectIsDropped) {
  AvtLoopback lb;
  lb.fake.delay_next("GET", CoinbaseAdvancedFake::kTimePath, 1, 300);
  lb.connect();
  CoinbaseAdvancedVenue& v = *lb.rig->venue;
  EXPECT_TRUE(v.time_request_pending());
  const uint64_t generation = v.generation();
  v.disconnect();
  EXPECT_EQ(v.generation(), generation + 1);
  EXPECT_FALSE(v.time_request_pending());
  EXPECT_EQ(v.rest_channel(), nullptr);
  (void)lb.rig->pump([] { return false; }, 600);
  EXPECT_EQ(v.rest_replies(), 0u);
  EXPECT_EQ(v.clock_offset_at_ns(), 0);
  // A second disconnect does nothing.
  v.disconnect();
  EXPECT_EQ(v.generation(), generation + 1);
}

TEST(AdvancedVenueTest, ConnectBeforeAttachIsRefused) {
  AdvancedVenueConfig c;
  c.ws_url = "ws://127.0.0.1:9/";
  c.rest_url = "http://127.0.0.1:9";
  CoinbaseAdvancedVenue v(VenueId{0}, c);
  net::Reactor reactor{net::ReactorBackend::epoll};
  try {
    v.connect(reactor);
    FAIL() << "connected";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "CoinbaseAdvancedVenue::connect before attach");
  }
  EXPECT_FALSE(v.connected());
  v.disconnect();  // before any connect: nothing
  EXPECT_EQ(v.generation(), 0u);
}

}  // namespace
}  // namespace quovix::venues::coinbase
