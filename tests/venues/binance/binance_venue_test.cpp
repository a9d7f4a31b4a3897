#include "quovix/venues/binance/binance_venue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "support/scoped_env.hpp"
#include "venues/binance/venue_test_support.hpp"

namespace quovix::venues::binance {
namespace {

using test::venue_table;

std::unique_ptr<BinanceVenue> build(const VenueConfig& table, VenueFactoryContext context = {},
                                    uint8_t id = 0) {
  std::unique_ptr<Venue> v = make_binance_spot_venue(VenueId{id}, table, context);
  return std::unique_ptr<BinanceVenue>(static_cast<BinanceVenue*>(v.release()));
}

TEST(BinanceVenueTest, TradesItsOwnOrThePoolPrimarysInstruments) {
  const auto own = build(venue_table(), {}, 3);
  EXPECT_EQ(own->id(), VenueId{3});
  EXPECT_EQ(own->name(), "bn");
  EXPECT_EQ(own->instrument_venue(), 3);
  EXPECT_EQ(own->pool_limiter(), nullptr);
  EXPECT_DOUBLE_EQ(own->rate().weight_share, 0.9);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(own.get()) % 64, 0u);

  VenueFactoryContext member;
  member.pool_primary = 1;
  member.in_pool = 1;
  member.record_dir = "/tmp/rec";
  VenueConfig t = venue_table({{"order_rate_threshold", "0.5"}});
  t.source_ip = "127.0.0.1";
  const auto pooled = build(t, member, 4);
  EXPECT_EQ(pooled->instrument_venue(), 1);
  EXPECT_EQ(pooled->config().record_dir, "/tmp/rec");
  EXPECT_EQ(pooled->config().source_ip, "127.0.0.1");
  EXPECT_DOUBLE_EQ(pooled->rate().order_share, 0.5);
  EXPECT_NE(pooled->pool_limiter(), nullptr);
}

TEST(BinanceVenueTest, PoolVenuesShareOneLimiterPerOriginAndSource) {
  VenueFactoryContext pool;
  pool.in_pool = 1;
  VenueConfig a = venue_table();
  a.rest_url = "https://pool-share.local";
  VenueConfig b = a;
  b.name = "bn2";
  VenueConfig c = a;
  c.name = "bn3";
  c.source_ip = "127.0.0.1";
  const auto va = build(a, pool, 0);
  const auto vb = build(b, pool, 1);
  const auto vc = build(c, pool, 2);
  VenueConfig d = c;
  d.name = "bn4";
  const auto vd = build(d, pool, 3);
  ASSERT_NE(vc->pool_limiter(), nullptr);
  EXPECT_EQ(vc->pool_limiter(), vd->pool_limiter());
  EXPECT_EQ(pool_limiter_key(va->config()), "binance_spot https://pool-share.local");
  EXPECT_EQ(pool_limiter_key(vc->config()).rfind("binance_spot https://pool-share.local from ", 0),
            0u);
  ASSERT_NE(va->pool_limiter(), nullptr);
  EXPECT_EQ(va->pool_limiter(), vb->pool_limiter());
  EXPECT_NE(va->pool_limiter(), vc->pool_limiter());
  EXPECT_EQ(va->pool_limiter(), SharedRate::for_key("binance_spot https://pool-share.local"));
}

TEST(BinanceVenueTest, UserStreamSettlesFromKeysAndOrdersOff) {
  test::KeyDir keys;
  ::quovix::test::ScopedEnv pem("QV_BN_VENUE_PEM", keys.ed_pem());
  struct Case {
    const char* what;
    ConfigTextMap extra;
    const char* secret;
    bool orders_off;
    uint8_t settled;
  };
  const Case cases[] = {
      {"hmac keys", {}, "secret", false, kUserStreamWsApi},
      {"no secret", {}, "", false, kUserStreamNone},
      {"dry run", {{"user_stream", "listen_key"}}, "secret", true, kUserStreamNone},
      {"configured", {{"user_stream", "listen_key"}}, "secret", false, kUserStreamListenKey},
      {"ed25519", {{"key_type", "ed25519"}, {"private_key_env", "QV_BN_VENUE_PEM"}}, "", false,
       kUserStreamWsApi},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    VenueConfig t = venue_table(k.extra);
    t.api_secret = k.secret;
    VenueFactoryContext ctx;
    ctx.orders_off = k.orders_off ? 1 : 0;
    const auto v = build(t, ctx);
    EXPECT_EQ(v->config().user_stream, k.settled);
    EXPECT_EQ(v->api_key_header().empty(), k.settled == kUserStreamNone && !k.orders_off);
  }
  const auto signing = build(venue_table());
  EXPECT_EQ(signing->api_key_header(), "X-MBX-APIKEY: key\r\n");
}

TEST(BinanceVenueTest, DestroyingAnUnconnectedVenueExpiresItsCallbacks) {
  auto v = build(venue_table());
  ASSERT_NE(v->order_table(), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v->order_table()) % 64, 0u);
  std::size_t used = 0;
  for (std::size_t i = 0; i < BinanceVenue::kOrderTableEntries; ++i) {
    used += v->order_table()[i].used + (v->order_table()[i].key != 0 ? 1 : 0);
  }
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(v->order_count(), 0u);
  EXPECT_EQ(v->order_ids().live(), 0u);
  EXPECT_EQ(v->depth_limit_in_use(), 1000);
  // Both schedulers carry the venue's limits; neither may ask an unconnected venue.
  const ReplayLimits& limits = v->fills_replay().limits();
  EXPECT_EQ(limits.max_window_ms, 86'400'000);
  EXPECT_EQ(limits.page_rows, 1000);
  EXPECT_EQ(limits.max_pages, 10);
  EXPECT_EQ(limits.max_cursor_pages, 20);
  EXPECT_EQ(limits.interval_ns, 60'000'000'000);
  EXPECT_EQ(v->fills_replay().name(), "bn");
  EXPECT_EQ(v->execution_audit().scheduler.limits().interval_ns, 0);
  EXPECT_FALSE(v->replay_ready());
  const std::weak_ptr<int> token = v->alive_token();
  EXPECT_FALSE(token.expired());
  v.reset();
  EXPECT_TRUE(token.expired());
}

TEST(BinanceVenueTest, SignedTargetUsesTheVenueClock) {
  const auto v = build(venue_table());
  RestRequest request{"/api/v3/order", {}};
  QueryParams p;
  p.add("symbol", "BTCUSDT");
  p.add_int("timestamp", 1);
  ASSERT_TRUE(p.encode_signed(Signer(Credentials{"key", "secret", {}, false}), request.query));
  std::string target(RestTargetText(request).view());
  ASSERT_TRUE(v->signed_target()(target));
  EXPECT_EQ(target.rfind("/api/v3/order?symbol=BTCUSDT&timestamp=", 0), 0u);
  EXPECT_EQ(target.find("timestamp=1&"), std::string::npos);
  const auto ts = std::stoll(target.substr(target.find("timestamp=") + 10));
  EXPECT_LE(std::llabs(ts - v->venue_time()), 1000);
}

TEST(BinanceVenueTest, RegistryBuildsTheKindUnderItsAliases) {
  std::vector<VenueKind> registry;
  const VenueKind rows[] = {binance_spot_kind()};
  register_venue_kinds(registry, rows);
  auto instruments = std::make_unique<InstrumentTable>();
  for (const char* kind : {"binance_spot", "binance", "sim"}) {
    SCOPED_TRACE(kind);
    VenueConfig t = venue_table();
    t.kind = kind;
    const VenueConfig tables[] = {t};
    VenueBuild built = build_venue(registry, tables, 0, VenueSetup{}, *instruments);
    ASSERT_TRUE(built) << built.message;
    EXPECT_NE(dynamic_cast<BinanceVenue*>(built.venue.get()), nullptr);
  }
  VenueConfig bad = venue_table({{"depth_limt", "5"}});
  const VenueConfig tables[] = {bad};
  VenueBuild refused = build_venue(registry, tables, 0, VenueSetup{}, *instruments);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_NE(refused.message.find("depth_limt"), std::string::npos) << refused.message;
  VenueConfig wrong = venue_table({{"key_type", "dsa"}});
  const VenueConfig wrong_tables[] = {wrong};
  EXPECT_EQ(build_venue(registry, wrong_tables, 0, VenueSetup{}, *instruments).message,
            "venue 'bn': key_type must be hmac or ed25519");
}

TEST(BinanceVenueTest, TransfersNeedTheKeyAndOrdersOn) {
  ::quovix::test::ScopedEnv key("QV_BN_XK", "tkey");
  ::quovix::test::ScopedEnv secret("QV_BN_XS", "tsecret");
  TransferRequest request;
  request.id = "t1";
  request.asset = "USDT";
  request.amount = 100'000'000;
  struct Case {
    const char* what;
    ConfigTextMap extra;
    bool orders_off;
  };
  const Case cases[] = {
      {"no variables", {}, false},
      {"dry run", {{"transfer_api_key_env", "QV_BN_XK"}, {"transfer_api_secret_env", "QV_BN_XS"}}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    VenueFactoryContext ctx;
    ctx.orders_off = k.orders_off ? 1 : 0;
    const auto v = build(venue_table(k.extra), ctx);
    EXPECT_EQ(v->readiness().transfers, 0);
    const TransferResult sent = v->submit_transfer(request);
    EXPECT_EQ(sent.state, TransferState::failed);
    EXPECT_EQ(sent.detail, "this connector has no internal transfers");
    const TransferResult asked = v->query_transfer(request);
    EXPECT_EQ(asked.state, TransferState::unknown);
    EXPECT_EQ(asked.detail, "this connector has no internal transfers");
    EXPECT_EQ(v->transfer_account(), "");
  }
  // The test network has no transfer endpoint.
  const VenueConfig production =
      test::on_production(venue_table({{"transfer_api_key_env", "QV_BN_XK"},
                                       {"transfer_api_secret_env", "QV_BN_XS"},
                                       {"sub_account_email", "sub@pool.example"}}));
  const auto live = build(production);
  EXPECT_EQ(live->readiness().transfers, 1);
  EXPECT_EQ(live->transfer_account(), "sub@pool.example");
}

}  // namespace
}  // namespace quovix::venues::binance
