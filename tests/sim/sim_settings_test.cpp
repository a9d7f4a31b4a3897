// Settings from a configuration text: what each key gives, and the refusal of each
// value the exchange cannot run with.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <stdexcept>
#include <string>

#include "quovix/config/config.hpp"
#include "quovix/core/decimal.hpp"
#include "sim/sim_settings.hpp"
#include "support/scoped_env.hpp"
#include "support/tls_test_util.hpp"

namespace quovix::sim {
namespace {

using test::ScopedEnv;

constexpr const char* kBtc =
    "[[instruments]]\nvenue = \"sim\"\nsymbol = \"BTCUSDT\"\nbase = \"BTC\"\nquote = \"USDT\"\n"
    "tick = \"0.01\"\nlot = \"0.00001\"\n";

class SimSettingsTest : public ::testing::Test {
 protected:
  // The host's own values must not leak into these cases.
  ScopedEnv key_{"QUOVIX_SIM_API_KEY", std::nullopt};
  ScopedEnv secret_{"QUOVIX_SIM_API_SECRET", std::nullopt};

  static server::SimConfig load(const std::string& toml) {
    // Instruments must name a configured venue; the simulator reads none of its keys.
    return load_sim_config(
        parse_config("[venues.sim]\nkind = \"sim\"\n[venues.other]\nkind = \"sim\"\n" + toml, {}, "sim.toml"));
  }
};

TEST_F(SimSettingsTest, InstrumentsWithoutSimTableKeepEveryOtherDefault) {
  const server::SimConfig c = load(std::string(kBtc) +
                                   "[[instruments]]\nvenue = \"sim\"\nsymbol = \"ETHUSDT\"\nbase = \"ETH\"\n"
                                   "quote = \"USDT\"\ntick = \"0.01\"\nlot = \"0.0001\"\nmin_qty = \"0.001\"\n"
                                   "max_qty = \"9000\"\nmin_notional = \"10\"\n");
  ASSERT_EQ(c.instruments.size(), 2u);
  const server::SimInstrument& btc = c.instruments[0];
  EXPECT_EQ(btc.symbol, "BTCUSDT");
  EXPECT_EQ(btc.tick, 1'000'000);
  EXPECT_EQ(btc.lot, 1'000);
  EXPECT_EQ(btc.min_qty, btc.lot);  // no min_qty: the lot
  EXPECT_EQ(btc.max_qty, 0);
  EXPECT_EQ(btc.min_notional, 0);
  EXPECT_EQ(btc.start_mid, 60'000 * kFixedScale);
  const server::SimInstrument& eth = c.instruments[1];
  EXPECT_EQ(eth.min_qty, 100'000);
  EXPECT_EQ(eth.max_qty, 9000 * kFixedScale);
  EXPECT_EQ(eth.min_notional, 10 * kFixedScale);

  server::SimConfig expected = default_instruments();
  expected.instruments = c.instruments;
  EXPECT_EQ(c, expected);
  EXPECT_EQ(c.api_key, "lab-uid");
  EXPECT_EQ(c.api_secret, "lab-hidden");
}

TEST_F(SimSettingsTest, VenueFilterDisabledInstrumentsAndStartMids) {
  const server::SimConfig c = load(
      std::string(kBtc) +
      "[[instruments]]\nvenue = \"sim\"\nsymbol = \"ETHUSDT\"\nbase = \"ETH\"\nquote = \"USDT\"\n"
      "tick = \"0.01\"\nlot = \"0.0001\"\n"
      "[[instruments]]\nvenue = \"sim\"\nsymbol = \"OFFUSDT\"\nbase = \"OFF\"\nquote = \"USDT\"\n"
      "tick = \"0.01\"\nlot = \"1\"\nenabled = false\n"
      "[[instruments]]\nvenue = \"other\"\nsymbol = \"XRPUSDT\"\nbase = \"XRP\"\nquote = \"USDT\"\n"
      "tick = \"0.0001\"\nlot = \"1\"\n"
      "[sim]\nvenue = \"sim\"\nstart_mid = 100\n"
      "[sim.symbols.ETHUSDT]\nstart_mid = \"3000.5\"\nmax_notional = 250000\n"
      "[sim.symbols.OFFUSDT]\nstart_mid = 1\n[sim.symbols.XRPUSDT]\nmax_notional = 1\n");
  ASSERT_EQ(c.instruments.size(), 2u);
  EXPECT_EQ(c.instruments[0].symbol, "BTCUSDT");
  EXPECT_EQ(c.instruments[0].start_mid, 100 * kFixedScale);
  EXPECT_EQ(c.instruments[1].symbol, "ETHUSDT");
  EXPECT_EQ(c.instruments[1].start_mid, 300'050'000'000);
  EXPECT_EQ(c.instruments[1].max_notional, 250'000 * kFixedScale);
}

TEST_F(SimSettingsTest, KeysReadAsTheirReadersSay) {
  const server::SimConfig c = load(std::string("[engine]\nnet_backend = \"io_uring\"\n") + kBtc +
                                   "[sim]\nbind = \"0.0.0.0\"\nport = 0\ntls_port = -1\nseed = \"11\"\n"
                                   "depth_snapshot = \"flushed\"\nping_interval_ms = 0\n"
                                   "[sim.generator]\nenabled = \"false\"\nregimes = true\noffset_p = 1\n"
                                   "max_resting = 65536\nseed_levels = \"12\"\n"
                                   "[sim.faults]\ndrop_md_after_s = 1.5\nrest_unresponsive_for_s = 0.0005\n"
                                   "reject_next_orders = 3\n"
                                   "[sim.fees]\nmaker_bps = 0.125\n"
                                   "[sim.account.balances]\nUSDT = \"1000\"\nBTC = 2\nADA = \"0.5\"\n");
  EXPECT_EQ(c.backend, net::ReactorBackend::io_uring);
  EXPECT_EQ(c.bind, "0.0.0.0");
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.tls_port, -1);
  EXPECT_EQ(c.seed, 11u);  // a whole number may come as a string
  EXPECT_TRUE(c.depth_snapshot_flushed);
  EXPECT_EQ(c.ping_interval_ms, 0u);
  EXPECT_FALSE(c.generator.enabled);  // "false" as text reads as the boolean
  EXPECT_TRUE(c.generator.regimes);
  EXPECT_EQ(c.generator.offset_p, 1.0);
  EXPECT_EQ(c.generator.max_resting, 65'536u);
  EXPECT_EQ(c.generator.seed_levels, 12);
  EXPECT_EQ(c.faults.drop_md_after_ms, 1500u);
  EXPECT_EQ(c.faults.rest_unresponsive_for_ms, 1u);  // 0.5 ms rounds away from zero
  EXPECT_EQ(c.faults.reject_next_orders, 3u);
  EXPECT_EQ(c.maker_bps, 0.125);
  ASSERT_EQ(c.balances.size(), 3u);  // in the byte order of the asset names
  EXPECT_EQ(c.balances[0], (server::SimBalance{"ADA", 50'000'000}));
  EXPECT_EQ(c.balances[1], (server::SimBalance{"BTC", 2 * kFixedScale}));
  EXPECT_EQ(c.balances[2], (server::SimBalance{"USDT", 1000 * kFixedScale}));
}

TEST_F(SimSettingsTest, CredentialsPrecedence) {
  {
    ScopedEnv ref("QUOVIX_TEST_SIM_SECRET", std::string("from-reference"));
    const server::SimConfig c =
        load(std::string(kBtc) + "[sim.account]\napi_key = \"k1\"\napi_secret = \"${QUOVIX_TEST_SIM_SECRET}\"\n");
    EXPECT_EQ(c.api_key, "k1");
    EXPECT_EQ(c.api_secret, "from-reference");
  }
  {
    ScopedEnv k("QUOVIX_SIM_API_KEY", std::string("env-key"));
    ScopedEnv s("QUOVIX_SIM_API_SECRET", std::string("env-secret"));
    const server::SimConfig c = load(std::string(kBtc) + "[sim.account]\napi_key = \"k1\"\n");
    EXPECT_EQ(c.api_key, "env-key");
    EXPECT_EQ(c.api_secret, "env-secret");
    // The environment also replaces the built-in pair of a run without a file.
    server::SimConfig d = default_instruments();
    apply_api_env(d);
    EXPECT_EQ(d.api_key, "env-key");
    EXPECT_EQ(d.api_secret, "env-secret");
  }
  {
    ScopedEnv empty("QUOVIX_SIM_API_SECRET", std::string(""));
    server::SimConfig d = default_instruments();
    apply_api_env(d);
    EXPECT_EQ(d.api_secret, "lab-hidden");  // an empty variable does not count
  }
  test::TempDir dir;
  const std::string pem = dir.write("ed.pem", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n");
  const server::SimConfig c =
      load(std::string(kBtc) + "[sim.account]\napi_secret = \"\"\ned25519_public_key_file = \"" + pem + "\"\n");
  EXPECT_EQ(c.api_secret, "");
  EXPECT_NE(c.ed25519_public_key.find("BEGIN PUBLIC KEY"), std::string::npos);
}

TEST_F(SimSettingsTest, RefusedValuesNameWhatWasWrong) {
  const std::string instrument_head = "[[instruments]]\nvenue = \"sim\"\nsymbol = \"BTCUSDT\"\nbase = \"BTC\"\n";
  struct Case {
    std::string toml;
    std::string message;
  } const cases[] = {
      {"[sim]\nport = 1\n", "sim config: no [[instruments]] to simulate"},
      {"[[instruments]]\nvenue = \"sim\"\nsymbol = \"X\"\nbase = \"X\"\ntick = \"1\"\nlot = \"1\"\n",
       "sim config: instrument X needs base/quote"},
      {instrument_head + "quote = \"USDT\"\ntick = \"0\"\nlot = \"1\"\n",
       "sim config: BTCUSDT needs tick, lot, start_mid > 0"},
      {instrument_head + "quote = \"USDT\"\ntick = \"0.010000000001\"\nlot = \"1\"\n",
       "sim config: bad decimal for BTCUSDT.tick: '0.010000000001'"},
      {instrument_head + "quote = \"USDT\"\ntick = \"0.01\"\nlot = \"1\"\nmax_qty = \"1.5.5\"\n",
       "sim config: bad decimal for BTCUSDT.max_qty: '1.5.5'"},
      {std::string(kBtc) + "[sim]\nstart_mid = \"-\"\n", "sim config: bad decimal for start_mid: '-'"},
      {std::string(kBtc) + "[sim.symbols.BTCUSDT]\nstart_mid = \"0\"\n",
       "sim config: BTCUSDT needs tick, lot, start_mid > 0"},
      {std::string(kBtc) + "[sim]\nport = 70000\n", "sim config: port out of range"},
      {std::string(kBtc) + "[sim]\nport = \"9O80\"\n", "sim config: port out of range"},
      {std::string(kBtc) + "[sim]\ntls_port = 1.5\n", "sim config: tls_port out of range"},
      {std::string(kBtc) + "[sim.account]\napi_key = \"${QUOVIX_TEST_UNSET_VARIABLE}\"\n",
       "sim config: [sim.account] api_key/api_secret are empty"},
      {std::string(kBtc) + "[sim.account]\ned25519_public_key_file = \"/nonexistent/ed.pem\"\n",
       "sim config: cannot read /nonexistent/ed.pem"},
      {std::string(kBtc) + "[sim.account.balances]\nBTC = \"lots\"\n",
       "sim config: bad decimal for account.balances.BTC: 'lots'"},
      {std::string(kBtc) + "[sim]\ndepth_snapshot = \"Live\"\n",
       "sim config: depth_snapshot must be \"live\" or \"flushed\""},
      {std::string(kBtc) + "[sim]\ndepth_update_ms = -1\n", "sim config: depth_update_ms out of range"},
      {std::string(kBtc) + "[sim]\ndriver_tick_ms = 0\n",
       "sim config: depth_update_ms and driver_tick_ms must be > 0"},
      {std::string(kBtc) + "[sim.limits]\norders_per_day = -1\n", "sim config: limits.orders_per_day out of range"},
      {std::string(kBtc) + "[sim.limits]\nweight_per_minute = 4294967296\n",
       "sim config: limits.weight_per_minute out of range"},
      {std::string(kBtc) + "[sim.generator]\noffset_p = 0\n", "sim config: generator.offset_p must be in (0, 1]"},
      {std::string(kBtc) + "[sim.generator]\nmax_resting = -1\n", "sim config: generator.max_resting out of range"},
      {std::string(kBtc) + "[sim.generator]\nmax_resting = 65537\n",
       "sim config: generator.max_resting out of range"},
      {std::string(kBtc) + "[sim.faults]\ndrop_md_after_s = -0.5\n",
       "sim config: faults.drop_md_after_s must be >= 0"},
      {std::string(kBtc) + "[sim.faults]\ndrop_ws_api_after_s = 4294968\n",
       "sim config: faults.drop_ws_api_after_s out of range"},
      {std::string(kBtc) + "[sim.faults]\nskip_depth_update_after_s = nan\n",
       "sim config: faults.skip_depth_update_after_s out of range"},
      {std::string(kBtc) + "[sim.faults]\ntimestamp_error_after_s = inf\n",
       "sim config: faults.timestamp_error_after_s out of range"},
      // Numbers parse whole: no text read as 0, no fraction cut to its integer part.
      {std::string(kBtc) + "[sim]\nseed = \"abc\"\n", "sim config: seed must be a whole number, not 'abc'"},
      {std::string(kBtc) + "[sim]\nseed = 1.5\n", "sim config: seed must be a whole number, not '1.5'"},
      {std::string(kBtc) + "[sim]\nseed = \"7 \"\n", "sim config: seed must be a whole number, not '7 '"},
      {std::string(kBtc) + "[sim]\nseed = \"99999999999999999999\"\n", "sim config: seed out of range"},
      {std::string(kBtc) + "[sim]\ndepth_update_ms = \"100ms\"\n",
       "sim config: depth_update_ms must be a whole number, not '100ms'"},
      {std::string(kBtc) + "[sim.generator]\nseed_levels = 2.5\n",
       "sim config: generator.seed_levels must be a whole number, not '2.5'"},
      {std::string(kBtc) + "[sim.fees]\nmaker_bps = \"abc\"\n", "sim config: fees.maker_bps must be a number, not 'abc'"},
      // A misspelt key would leave its setting at the default.
      {std::string(kBtc) + "[sim]\nws_queue_budget_byte = 16777216\n",
       "sim config: unknown key 'sim.ws_queue_budget_byte' (see docs/reference/sim-exchange.md)"},
      {std::string(kBtc) + "[sim]\nbogus_key = 5\n",
       "sim config: unknown key 'sim.bogus_key' (see docs/reference/sim-exchange.md)"},
      {std::string(kBtc) + "[sim.generator]\nenabeld = true\n",
       "sim config: unknown key 'sim.generator.enabeld' (see docs/reference/sim-exchange.md)"},
      {std::string(kBtc) + "[sim.symbols.BTCUSDT]\nstart_midd = 1\n",
       "sim config: unknown key 'sim.symbols.BTCUSDT.start_midd' (see docs/reference/sim-exchange.md)"},
      {std::string(kBtc) + "[sim.symbols.ETHUSDT]\nstart_mid = 1\n",
       "sim config: unknown key 'sim.symbols.ETHUSDT.start_mid' (see docs/reference/sim-exchange.md)"},
      {std::string(kBtc) + "[sim.fees]\ntaker_bps = \"4bps\"\n", "sim config: fees.taker_bps must be a number, not '4bps'"},
      {std::string(kBtc) + "[sim]\nidle_timeout_s = \"\"\n", "sim config: idle_timeout_s must be a number, not ''"},
      // A positive duration that rounds to 0 ms would mean "never".
      {std::string(kBtc) + "[sim]\nidle_timeout_s = 0.0001\n",
       "sim config: idle_timeout_s rounds to 0 ms; give 0 (never) or at least 0.001"},
      {std::string(kBtc) + "[sim.faults]\ndrop_md_after_s = 0.0004\n",
       "sim config: faults.drop_md_after_s rounds to 0 ms; give 0 (never) or at least 0.001"},
      // Rates beyond what one driver tick's budget of events carries.
      {std::string(kBtc) + "[sim.generator]\nlimit_rate_per_s = 1e12\n",
       "sim config: generator.limit_rate_per_s must be from 0 to 50000000 events per second (what a 2 ms tick "
       "carries)"},
      {std::string(kBtc) + "[sim.generator]\nlimit_rate_per_s = inf\n",
       "sim config: generator.limit_rate_per_s must be from 0 to 50000000 events per second (what a 2 ms tick "
       "carries)"},
      {std::string(kBtc) + "[sim.generator]\nlimit_rate_per_s = nan\n",
       "sim config: generator.limit_rate_per_s must be from 0 to 50000000 events per second (what a 2 ms tick "
       "carries)"},
      {std::string(kBtc) + "[sim]\ndriver_tick_ms = 10\n[sim.generator]\nmarket_rate_per_s = 3e6\n",
       "sim config: generator.market_rate_per_s must be from 0 to 10000000 events per second (what a 10 ms tick "
       "carries)"},  // times the volatile factor 4
      {std::string(kBtc) + "[sim.generator]\ncancel_rate_per_order_s = 20000\n",
       "sim config: generator.cancel_rate_per_order_s times generator.max_resting must be from 0 to 50000000 events "
       "per second (what a 2 ms tick carries)"},
      {std::string(kBtc) + "[sim.generator]\nregime_switch_rate_per_s = -1\n",
       "sim config: generator.regime_switch_rate_per_s must be from 0 to 50000000 events per second (what a 2 ms "
       "tick carries)"},
      {std::string(kBtc) + "[sim.generator]\nvolatile_mult = inf\n",
       "sim config: generator.volatile_mult must be a number >= 0"},
      // A flag is a TOML boolean or its word as text; nothing is read as false.
      {std::string(kBtc) + "[sim.generator]\nenabled = \"yes\"\n",
       "sim config: generator.enabled must be true or false, not 'yes'"},
      {std::string(kBtc) + "[sim.generator]\nenabled = \"True\"\n",
       "sim config: generator.enabled must be true or false, not 'True'"},
      {std::string(kBtc) + "[sim.generator]\nregimes = 1\n",
       "sim config: generator.regimes must be true or false, not '1'"},
      {std::string(kBtc) + "[sim.generator]\nregimes = \"\"\n",
       "sim config: generator.regimes must be true or false, not ''"},
      {std::string(kBtc) + "[sim]\nlisten_backlog = 0\n", "sim config: listen_backlog must be from 1 to 2147483647"},
      {std::string(kBtc) + "[sim]\nlisten_backlog = 2147483648\n",
       "sim config: listen_backlog must be from 1 to 2147483647"},
      {std::string(kBtc) + "[sim]\nlisten_backlog = -1\n", "sim config: listen_backlog out of range"},
      {std::string(kBtc) + "[sim]\nmax_connections = 0\n", "sim config: max_connections must be >= 1"},
      {std::string(kBtc) + "[sim]\nmax_connections = \"lots\"\n",
       "sim config: max_connections must be a whole number, not 'lots'"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.toml);
    try {
      load(k.toml);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
}

// A tick of 1,000,000 and a lot of 100: spreads and draws reach 64 bits within a few keys.
constexpr const char* kBig =
    "[[instruments]]\nvenue = \"sim\"\nsymbol = \"BIGUSDT\"\nbase = \"BIG\"\nquote = \"USDT\"\n"
    "tick = \"1000000\"\nlot = \"100\"\n";

TEST_F(SimSettingsTest, ValuesBeyondTheExchangeArithmeticAreRefused) {
  struct Case {
    std::string toml;
    std::string message;
  } const cases[] = {
      {"[sim.fees]\ntaker_bps = 15000\n", "sim config: fees.taker_bps must be a number from -10000 to 10000"},
      {"[sim.fees]\nmaker_bps = -10000.5\n", "sim config: fees.maker_bps must be a number from -10000 to 10000"},
      {"[sim.fees]\nmaker_bps = nan\n", "sim config: fees.maker_bps must be a number from -10000 to 10000"},
      {"[sim.fees]\ntaker_bps = -inf\n", "sim config: fees.taker_bps must be a number from -10000 to 10000"},
      {"[sim]\nseed = -1\n", "sim config: seed must be >= 0"},
      {"[sim]\nstart_time_ms = 9223372036854\n", "sim config: start_time_ms must be from 0 to 4611686018427"},
      {"[sim]\nstart_time_ms = 4611686018428\n", "sim config: start_time_ms must be from 0 to 4611686018427"},
      {"[sim]\nstart_time_ms = -1\n", "sim config: start_time_ms must be from 0 to 4611686018427"},
      {"[sim]\nclock_offset_ms = -9223372036854775808\n",
       "sim config: clock_offset_ms must be from -4611686018427 to 4611686018427"},
      {"[sim.generator]\nbase_spread_ticks = 4294967296\n", "sim config: generator.base_spread_ticks out of range"},
      {"[sim.generator]\nseed_levels = -2147483649\n", "sim config: generator.seed_levels out of range"},
      {"[sim.generator]\nbase_spread_ticks = 92033\n",
       "sim config: generator.base_spread_ticks overflows the prices of BIGUSDT"},
      {"[sim.generator]\nbase_spread_ticks = -92033\n",
       "sim config: generator.base_spread_ticks overflows the prices of BIGUSDT"},
      {"[sim.generator]\nseed_levels = 89243\n", "sim config: generator.seed_levels overflows the prices of BIGUSDT"},
      {"[sim.generator]\nlimit_qty_median_lots = 1e9\n",
       "sim config: generator.limit_qty_median_lots overflows the quantities of BIGUSDT"},
      // The median alone fits; the draws around it do not.
      {"[sim.generator]\nlimit_qty_median_lots = 1e6\nlimit_qty_sigma = 3\n",
       "sim config: generator.limit_qty_median_lots overflows the quantities of BIGUSDT"},
      {"[sim.generator]\nmarket_qty_median_lots = inf\n",
       "sim config: generator.market_qty_median_lots overflows the quantities of BIGUSDT"},
      {"[sim]\nidle_timeout_s = -1\n", "sim config: idle_timeout_s must be >= 0"},
      {"[sim]\ntls_handshake_timeout_s = 4294968\n", "sim config: tls_handshake_timeout_s out of range"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.toml);
    try {
      load(std::string(kBig) + k.toml);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
}

TEST_F(SimSettingsTest, EdgesThatStillFitAndTheTimeoutKeys) {
  const server::SimConfig defaults = load(kBig);
  EXPECT_EQ(defaults.idle_timeout_ms, 30'000u);
  EXPECT_EQ(defaults.tls_handshake_timeout_ms, 10'000u);
  EXPECT_EQ(defaults.listen_backlog, 0u);  // the kernel's somaxconn
  EXPECT_EQ(load(std::string(kBig) + "[sim]\nlisten_backlog = 8192\n").listen_backlog, 8'192u);
  EXPECT_TRUE(load(std::string(kBig) + "[sim.generator]\nenabled = true\n").generator.enabled);
  const server::SimConfig c = load(std::string(kBig) +
                                   "[sim]\nseed = 0\nstart_time_ms = 4611686018427\n"
                                   "clock_offset_ms = -4611686018427\nidle_timeout_s = 2.5\n"
                                   "tls_handshake_timeout_s = 0\n"
                                   "[sim.fees]\nmaker_bps = -10000\ntaker_bps = 10000\n"
                                   "[sim.generator]\nbase_spread_ticks = -92032\nseed_levels = 0\n"
                                   "limit_qty_median_lots = 1e6\nlimit_qty_sigma = 0\n");
  EXPECT_EQ(c.seed, 0u);
  EXPECT_EQ(c.start_time_ms, 4'611'686'018'427);
  EXPECT_EQ(c.clock_offset_ms, -4'611'686'018'427);
  EXPECT_EQ(c.idle_timeout_ms, 2'500u);
  EXPECT_EQ(c.tls_handshake_timeout_ms, 0u);
  EXPECT_EQ(c.maker_bps, -10'000.0);
  EXPECT_EQ(c.taker_bps, 10'000.0);
  EXPECT_EQ(c.generator.base_spread_ticks, -92'032);
  EXPECT_EQ(load(std::string(kBig) + "[sim.generator]\nseed_levels = 89242\n").generator.seed_levels, 89'242);
  // The smallest duration that is not "never", a rate at the tick's budget, and a cap.
  const server::SimConfig d = load(std::string(kBig) +
                                   "[sim]\nidle_timeout_s = 0.001\nmax_connections = 100\n"
                                   "[sim.generator]\nlimit_rate_per_s = 5e7\nregimes = false\n"
                                   "market_rate_per_s = 5e7\nvolatile_mult = 100\n");
  EXPECT_EQ(d.idle_timeout_ms, 1u);
  EXPECT_EQ(d.max_connections, 100u);
  EXPECT_EQ(d.generator.limit_rate_per_s, 5e7);
}

TEST_F(SimSettingsTest, TheConnectionCapMustFitTheOpenFileLimit) {
  rlimit l{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &l), 0);
  if (l.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "RLIMIT_NOFILE has no hard limit here";
  const uint64_t hard = l.rlim_max;
  // Four descriptors a connection (two listeners, each with its draining sockets) and 256 more.
  const uint64_t fits = (hard - 256) / 4;
  if (fits >= 1) {
    EXPECT_EQ(load(std::string(kBtc) + "[sim]\nmax_connections = " + std::to_string(fits) + "\n").max_connections,
              fits);
  }
  const uint64_t beyond = fits + 1;
  try {
    load(std::string(kBtc) + "[sim]\nmax_connections = " + std::to_string(beyond) + "\n");
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "sim config: max_connections " + std::to_string(beyond) + " needs " +
                                         std::to_string(4 * beyond + 256) + " open files; RLIMIT_NOFILE allows " +
                                         std::to_string(hard));
  }
  // Without the key the built-in 4,096 holds where the host allows it.
  EXPECT_EQ(load(kBtc).max_connections, hard >= 4 * 4096 + 256 ? 4096u : fits);
}

TEST(SimDecimal, Grammar) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } const cases[] = {
      {"1", 100'000'000},
      {"+1.5", 150'000'000},
      {"-0.00000001", -1},
      {"5.", 500'000'000},
      {".5", 50'000'000},
      {"0.01000000000", 1'000'000},
      {"92233720368", 9'223'372'036'800'000'000},
      {"92233720368.54775807", 9'223'372'036'854'775'807},
      {"-92233720368.54775808", INT64_MIN},
      {"92233720368.54775808", std::nullopt},
      {"92233720369", std::nullopt},
      {"0.000000001", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(parse_sim_decimal(k.text), k.value);
  }
}

}  // namespace
}  // namespace quovix::sim
