#include "quovix/config/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/config_test_support.hpp"

namespace quovix {
namespace {

using testing::load_error;

TEST(ConfigError, TextCarriesThePositionOnlyWithALine) {
  struct Case {
    int32_t line;
    int32_t column;
    const char* text;
  };
  const Case cases[] = {
      {0, 7, "x"},
      {-1, 3, "x"},
      {3, 7, "x (line 3:7)"},
      {1, 1, "x (line 1:1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ConfigError e("x", c.line, c.column);
    EXPECT_STREQ(e.what(), c.text);
    EXPECT_EQ(e.line(), c.line);
    EXPECT_EQ(e.column(), c.column);
  }
}

// The message and position each malformed document is refused with.
struct RefusalCase {
  const char* name;
  const char* toml;
  const char* error;
};

class LoaderRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LoaderRefusal, ExactMessageAndPosition) {
  EXPECT_EQ(load_error(GetParam().toml), GetParam().error);
}

const RefusalCase kRefusals[] = {
    {"unknown_section", "[metrics]\n", "unknown section [metrics] (line 1:1)"},
    {"section_names_are_case_sensitive", "[Engine]\nname = \"x\"\n",
     "unknown section [Engine] (line 1:1)"},
    {"unknown_key", "[engine]\nfoo = 1\n",
     "unknown key 'engine.foo' (see docs/reference/configuration.md) (line 2:7)"},
    {"first_unknown_key_in_key_order", "[engine]\nb_key = 1\na_key = 2\n",
     "unknown key 'engine.a_key' (see docs/reference/configuration.md) (line 3:9)"},
    {"wrong_type", "[engine]\ncpu = \"3\"\n",
     "'engine.cpu' has the wrong type (expected integer) (line 2:7)"},
    {"mixed_integer_array", "[engine]\nnet_cpus = [1, \"a\"]\n",
     "'engine.net_cpus' has the wrong type (expected integer array) (line 2:12)"},
    {"venue_without_kind", "[venues.a]\nws_url = \"x\"\n",
     "missing required key 'venues.*.kind' (line 1:1)"},
    {"instrument_without_venue_or_symbol",
     "[venues.a]\nkind = \"okx\"\n[[instruments]]\ntick = 1\n",
     "missing required key 'instruments[].venue' (line 3:1)"},
    {"misspelt_instrument_key",
     "[venues.a]\nkind = \"okx\"\n[[instruments]]\nvenue = \"a\"\nsymbol = \"X\"\ntik = 1\n",
     "unknown key 'instruments[].tik' (see docs/reference/configuration.md) (line 6:7)"},
    {"strategy_not_a_table", "strategy = 5\n", "[strategy] must be a table (line 1:12)"},
    {"accounting_not_a_table", "accounting = \"x\"\n", "[accounting] must be a table (line 1:14)"},
    {"int32_out_of_range", "[engine]\ncpu = 4294967297\n",
     "'cpu' is out of range (-2147483648 to 2147483647) (line 2:7)"},
    {"int32_below_range", "[venues.a]\nkind = \"okx\"\nrecv_window_ms = -2147483649\n",
     "'recv_window_ms' is out of range (-2147483648 to 2147483647) (line 3:18)"},
    {"uint32_out_of_range", "[engine]\nmax_events_per_step = 4294967296\n",
     "'max_events_per_step' is out of range (0 to 4294967295) (line 2:23)"},
    {"net_cpu_out_of_range", "[engine]\nnet_cpus = [1, 2147483648]\n",
     "'net_cpus' is out of range (-2147483648 to 2147483647) (line 2:16)"},
    {"unsigned_negative", "[engine]\njournal_max_bytes = -1\n",
     "'journal_max_bytes' must be non-negative (line 2:21)"},
    {"nan_number", "[engine]\nqueue_conservatism = nan\n",
     "'queue_conservatism' must be a finite number (line 2:22)"},
    {"infinite_fee", "[venues.a]\nkind = \"okx\"\n[venues.a.fees]\nmaker_bps = inf\n",
     "'maker_bps' must be a finite number (line 4:13)"},
    {"fee_beyond_exact_doubles",
     "[venues.a]\nkind = \"okx\"\n[venues.a.fees]\nmaker_bps = 9007199254740993\n",
     "'maker_bps' is out of range (-9007199254740992 to 9007199254740992) (line 4:13)"},
    {"infinite_decimal_text",
     "[venues.a]\nkind = \"okx\"\n[[instruments]]\nvenue = \"a\"\nsymbol = \"X\"\n"
     "tick = -inf\nlot = 1\n",
     "'tick' must be a finite number (line 6:8)"},
    {"single_threading_with_two_venues",
     "[engine]\nthreading = \"single\"\n[venues.a]\nkind = \"okx\"\n[venues.b]\nkind = \"okx\"\n",
     "[engine] threading = \"single\" runs one venue; this configuration has 2"},
    {"instrument_names_unknown_venue",
     "[venues.a]\nkind = \"okx\"\n[[instruments]]\nvenue = \"b\"\nsymbol = \"X\"\ntick = 1\nlot = "
     "1\n",
     "instrument 'X' references unknown venue 'b' (line 4:9)"},
    {"instrument_entry_not_a_table", "instruments = [1]\n",
     "[[instruments]] entries must be tables (line 1:16)"},
};

INSTANTIATE_TEST_SUITE_P(Documents, LoaderRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

std::string venues_text(int count, const char* ninth_extra) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "[venues.v" + std::to_string(i) + "]\nkind = \"okx\"\n";
    if (i == 9) text += ninth_extra;
  }
  return text;
}

TEST(Loader, VenueLimitComesAfterEveryVenueWasRead) {
  EXPECT_EQ(load_error(venues_text(8, "")), "<loaded>");
  EXPECT_EQ(load_error(venues_text(9, "")), "too many venues");
  // The ninth venue's own error is found first.
  EXPECT_EQ(load_error(venues_text(9, "fill_audit_interval_s = 5\n")),
            "venues.v9.fill_audit_interval_s must be 0 (off) or at least 10 (line 19:25)");
}

TEST(Loader, SyntaxErrorNamesTheParserAndPosition) {
  try {
    (void)parse_config("[engine]\nname = \"a\"\ncpu = = 3\n", {}, "s.toml");
    FAIL() << "loaded";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("TOML syntax error: ", 0), 0u) << e.what();
    EXPECT_EQ(e.line(), 3);
    EXPECT_GT(e.column(), 0);
  }
}

TEST(Loader, EmptyFileIsTheDefaultConfiguration) {
  const Config c = parse_config("", {}, "empty.toml");
  Config expected;
  expected.source_path = "empty.toml";
  expected.text_hash = 0xcbf29ce484222325ULL;  // FNV-1a of nothing: the offset basis
  EXPECT_TRUE(c == expected);
  EXPECT_EQ(c.text_hash, 0xcbf29ce484222325ULL);
}

TEST(Loader, DefaultsAreTheDocumentedOnes) {
  const Config c = parse_config("", {}, "");
  const EngineConfig& e = c.engine;
  EXPECT_EQ(e.name, "quovix");
  EXPECT_EQ(e.cpu, -1);
  EXPECT_EQ(e.spin_mode, "adaptive");
  EXPECT_EQ(e.net_backend, "epoll");
  EXPECT_EQ(e.threading, "split");
  EXPECT_EQ(e.journal_dir, "runs");
  EXPECT_EQ(e.journal_sync, "async");
  EXPECT_EQ(e.epoch_file, "");  // the session's <journal_dir>/session_epoch
  EXPECT_EQ(e.handoff_timeout_ms, 75000);
  EXPECT_EQ(e.rng_seed, 1u);
  EXPECT_EQ(e.md_ring_bytes, 4194304u);
  EXPECT_EQ(e.order_ring_bytes, 1048576u);
  EXPECT_EQ(e.journal_ring_bytes, 16777216u);
  EXPECT_EQ(e.max_events_per_step, 64u);
  EXPECT_EQ(e.feed_budget_per_ring, 64u);
  EXPECT_EQ(e.crossed_grace_ms, 100);
  EXPECT_EQ(e.flatten_interval_ms, 500);
  EXPECT_EQ(e.flatten_timeout_ms, 60000);
  EXPECT_EQ(e.flatten_slippage_bps, 25);
  EXPECT_EQ(e.queue_conservatism, 1.0);
  EXPECT_EQ(e.latency_publish_ms, 1000);
  EXPECT_EQ(e.tsc_recalibrate_s, 10);
  EXPECT_EQ(e.cpu_dma_latency_us, -1);
  EXPECT_EQ(e.min_requote_ticks, 1);
  EXPECT_EQ(e.min_requote_interval_ms, 50);
  EXPECT_EQ(e.min_qty_bps, 8000);
  EXPECT_EQ(e.reject_backoff_ms, 1000);
  EXPECT_EQ(e.reject_backoff_max_ms, 60000);
  EXPECT_EQ(e.on_kill, "exit");
  EXPECT_TRUE(e.journal && e.restore_position && e.post_only && e.supports_replace);
  EXPECT_FALSE(e.instance_lock || e.lock_memory || e.net_spin_dedicated || e.log_irq_affinity);
  EXPECT_EQ(c.spin_mode(), SpinMode::adaptive);

  EXPECT_EQ(c.strategy.state_interval_s, 300);
  EXPECT_TRUE(c.risk.stp && c.risk.check_balance && c.gateway.check_balance);
  EXPECT_EQ(c.accounting.mark, "venue");
  EXPECT_EQ(c.accounting.stale_mark_ms, 15000);
  EXPECT_EQ(c.accounting.stale_funding_ms, 180000);
  EXPECT_EQ(c.accounting.stale_fx_ms, 60000);
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.mirror_level, "warn");
  EXPECT_EQ(c.logging.status_interval_s, -1);

  const VenueConfig v;
  EXPECT_TRUE(v.testnet);
  EXPECT_EQ(v.recv_window_ms, 3000);
  EXPECT_EQ(v.fill_audit_lag_s, 180);
  EXPECT_EQ(v.fill_audit_mode, "report");
  EXPECT_EQ(v.treasury.threshold, 0.2);
  EXPECT_EQ(v.treasury.step, "0.01");
  EXPECT_EQ(v.treasury.interval_s, 10);
  EXPECT_EQ(v.treasury.min_interval_s, 60);
  EXPECT_EQ(v.treasury.max_per_hour, 12);
  EXPECT_EQ(v.treasury.cooldown_s, 300);
  EXPECT_EQ(v.treasury.timeout_s, 60);
  EXPECT_EQ(v.treasury.settle_s, 30);
  const InstrumentConfig i;
  EXPECT_EQ(i.asset_class, "spot");
  EXPECT_EQ(i.contract_multiplier, "1");
  EXPECT_EQ(i.price_decimals, 8);
  EXPECT_TRUE(i.enabled);
}

TEST(Loader, HashCoversEveryByteOfTheText) {
  const Config a = parse_config("[engine]\nname = \"a\" # x\n", {}, "");
  const Config b = parse_config("[engine]\nname = \"a\" # y\n", {}, "");
  EXPECT_NE(a.text_hash, b.text_hash);
  Config b_same_hash = b;
  b_same_hash.text_hash = a.text_hash;
  EXPECT_TRUE(a == b_same_hash);
}

TEST(Loader, RootValuesThatAreNotTablesKeepTheDefaults) {
  const Config c = parse_config("engine = 5\nrisk = \"x\"\ninstruments = 3\n", {}, "");
  EXPECT_TRUE(c.engine == EngineConfig{});
  EXPECT_TRUE(c.risk == RiskConfig{});
  EXPECT_TRUE(c.instruments.empty());
}

TEST(Loader, IntegerIsANumber) {
  const Config c = parse_config("[engine]\nqueue_conservatism = 1\nnet_cpus = []\n", {}, "");
  EXPECT_EQ(c.engine.queue_conservatism, 1.0);
  EXPECT_TRUE(c.engine.net_cpus.empty());
}

TEST(LoadConfigFile, FixtureLoadsUnderItsPath) {
  const std::string path = std::string(testing::fixture_dir()) + "/full.toml";
  const Config c = load_config_file(path);
  EXPECT_EQ(c.source_path, path);
  EXPECT_EQ(c.base_dir, std::filesystem::canonical(testing::fixture_dir()).string());
  EXPECT_EQ(parse_config("").base_dir, "");  // a text: the working directory
  EXPECT_EQ(c.engine.name, "mm1");
  ASSERT_EQ(c.venues.size(), 3u);
  EXPECT_EQ(c.venues[0].name, "binance_a");
  EXPECT_EQ(c.instruments.size(), 4u);
  EXPECT_EQ(c.storage.values.at("backend"), "sqlite");
}

}  // namespace
}  // namespace quovix
