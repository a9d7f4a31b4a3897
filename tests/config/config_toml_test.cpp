// The effective configuration written back as TOML, and the resolved treasury settings.

#include "quovix/config/config_toml.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/config_toml_writer.hpp"
#include "quovix/config/config.hpp"
#include "quovix/config/treasury_settings.hpp"
#include "support/config_test_support.hpp"

namespace quovix {
namespace {

using testing::ScopedEnv;

toml::table effective(std::string_view text) {
  const Config c = parse_config(text, {}, "in.toml");
  return toml::parse(config_to_toml(c), std::string_view("out.toml"));
}

std::set<std::string> keys_of(const toml::table* t) {
  std::set<std::string> keys;
  if (t != nullptr) {
    for (const auto& [k, v] : *t) keys.insert(std::string(k.str()));
  }
  return keys;
}

TEST(EffectiveToml, EngineOnlyDocument) {
  const toml::table doc = effective("[engine]\nname = \"mm\"\n");
  EXPECT_EQ(keys_of(&doc), (std::set<std::string>{"engine", "logging", "risk", "strategy"}));
  EXPECT_EQ(doc.at_path("engine").as_table()->size(), 48u);
  EXPECT_EQ(doc.at_path("engine.name").value<std::string>(), "mm");
  EXPECT_EQ(doc.at_path("engine.queue_conservatism").type(), toml::node_type::floating_point);
  EXPECT_EQ(doc.at_path("engine.net_cpus").type(), toml::node_type::array);
  const toml::table* params = doc.at_path("strategy.params").as_table();
  ASSERT_NE(params, nullptr);
  EXPECT_TRUE(params->empty());
  EXPECT_EQ(keys_of(doc.at_path("logging").as_table()),
            (std::set<std::string>{"file", "level", "mirror_level"}));
  EXPECT_EQ(keys_of(doc.at_path("risk").as_table()),
            (std::set<std::string>{"burst", "fat_finger_bps", "max_loss", "max_open_orders",
                                   "max_order_notional", "max_order_qty", "max_position",
                                   "orders_per_sec", "price_collar_bps", "stale_md_ms", "stp"}));
}

TEST(EffectiveToml, VenueKeysAndCredentials) {
  ConfigLoadOptions allow;
  allow.allow_inline_secrets = true;
  const Config c = parse_config(R"([venues.a]
kind = "okx"
api_key = "k"
api_secret = "s"
api_passphrase = "p"
fill_audit_lag_s = 100
login_user = "desk"
login_password = "pw"
private_key_env = "PK"
session_token = "t"
signing_key = "sk"
key_type = "ed25519"
region = "eu"
)",
                                allow, "");
  const toml::table doc = toml::parse(config_to_toml(c), std::string_view(""));
  EXPECT_EQ(
      keys_of(doc.at_path("venues.a").as_table()),
      (std::set<std::string>{"ca_file", "fees", "insecure_tls", "key_type", "kind", "login_user",
                             "public_only", "recv_window_ms", "region", "rest_url",
                             "supports_replace", "testnet", "ws_api_url", "ws_url"}));
  EXPECT_EQ(keys_of(doc.at_path("venues.a.fees").as_table()),
            (std::set<std::string>{"maker_bps", "taker_bps"}));
}

TEST(EffectiveToml, KindKeysKeepTheTypeTheirTextReadsBackAs) {
  const toml::table doc = effective(R"([venues.a]
kind = "okx"
as_float = 5.0
as_text = "5"
word = "sbe"
list = [1, 2]
url = "wss://h:9/x?y=1"
day = 2025-01-02
flag = true
)");
  const toml::table& v = *doc.at_path("venues.a").as_table();
  EXPECT_EQ(v["as_float"].value<int64_t>(), 5);
  EXPECT_EQ(v["as_float"].type(), toml::node_type::integer);
  EXPECT_EQ(v["as_text"].type(), toml::node_type::integer);
  EXPECT_EQ(v["word"].value<std::string>(), "sbe");
  EXPECT_EQ(v["list"].type(), toml::node_type::array);
  EXPECT_EQ(v["list"].as_array()->size(), 2u);
  EXPECT_EQ(v["url"].value<std::string>(), "wss://h:9/x?y=1");
  EXPECT_EQ(v["day"].type(), toml::node_type::date);
  EXPECT_EQ(v["flag"].type(), toml::node_type::boolean);
}

TEST(EffectiveToml, ConditionalKeys) {
  struct Case {
    const char* name;
    const char* toml;
    const char* path;
    const char* text;  // null: the key must be absent
  };
  const Case cases[] = {
      {"decimal float becomes string",
       "[venues.a]\nkind=\"okx\"\n[[instruments]]\nvenue=\"a\"\nsymbol=\"X\"\ntick=0.5\nlot=\"0."
       "5\"\n",
       "instruments[0].tick", "0.5"},
      {"decimal string stays string",
       "[venues.a]\nkind=\"okx\"\n[[instruments]]\nvenue=\"a\"\nsymbol=\"X\"\ntick=0.5\nlot=\"0."
       "5\"\n",
       "instruments[0].lot", "0.5"},
      {"no fee overrides",
       "[venues.a]\nkind=\"okx\"\n[[instruments]]\nvenue=\"a\"\nsymbol=\"X\"\ntick=1\nlot=1\n",
       "instruments[0].maker_bps", nullptr},
      {"fill audit off", "[venues.a]\nkind=\"okx\"\nfill_audit_lag_s=100\n",
       "venues.a.fill_audit_lag_s", nullptr},
      {"fill audit on", "[venues.a]\nkind=\"okx\"\nfill_audit_interval_s=30\n",
       "venues.a.fill_audit_mode", "report"},
      {"check_balance true", "[risk]\ncheck_balance = true\n", "risk.check_balance", nullptr},
      {"check_balance false", "[risk]\ncheck_balance = false\n", "risk.check_balance", "false"},
      {"status interval absent", "", "logging.status_interval_s", nullptr},
      {"status interval zero", "[logging]\nstatus_interval_s = 0\n", "logging.status_interval_s",
       "0"},
      {"gateway at defaults", "[gateway]\ncheck_balance = true\n", "gateway", nullptr},
      {"gateway limit", "[gateway]\nburst = 3\n", "gateway.max_loss", ""},
      {"accounting mark setting", "[accounting]\nstale_fx_ms = 30000\n", "accounting.stale_mark_ms",
       "15000"},
      {"accounting without currency", "[accounting]\nstale_fx_ms = 30000\n",
       "accounting.reporting_currency", nullptr},
      {"accounting at defaults", "[accounting]\nmark = \"venue\"\n", "accounting", nullptr},
      {"strategy interval at default", "[strategy]\nname=\"s\"\nstate_interval_s = 300\n",
       "strategy.state_interval_s", nullptr},
      {"strategy interval", "[strategy]\nname=\"s\"\nstate_interval_s = 30\n",
       "strategy.state_interval_s", "30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const toml::table doc = effective(c.toml);
    const toml::node_view<const toml::node> node = doc.at_path(c.path);
    if (c.text == nullptr) {
      EXPECT_FALSE(node) << config_to_toml(parse_config(c.toml, {}, ""));
    } else {
      ASSERT_TRUE(node);
      EXPECT_EQ(format_toml_value(*node.node()), c.text);
    }
  }
  EXPECT_EQ(
      effective("[accounting]\nstale_fx_ms = 30000\n").at_path("accounting").as_table()->size(),
      4u);
}

TEST(EffectiveToml, SimulatedAccountCredentialsStayOut) {
  const toml::table doc = effective(R"([sim.account]
api_key = "k"
api_secret = "s"
[sim.account.balances]
BTC = "1"
USDT = 5
)");
  EXPECT_EQ(keys_of(doc.at_path("sim").as_table()),
            (std::set<std::string>{"account.balances.BTC", "account.balances.USDT"}));
  EXPECT_EQ(doc.at_path("sim").as_table()->get("account.balances.USDT")->value<std::string>(), "5");
}

TEST(EffectiveToml, OneTrailingNewlineAndStableText) {
  const Config c = load_config_file(std::string(testing::fixture_dir()) + "/full.toml");
  const std::string a = config_to_toml(c);
  const Config copy = c;
  EXPECT_EQ(config_to_toml(copy), a);
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a.back(), '\n');
  EXPECT_NE(a[a.size() - 2], '\n');
  // Sections come in key order, the instruments last.
  EXPECT_EQ(a.rfind("[accounting]", 0), 0u) << a.substr(0, 40);
  EXPECT_LT(a.find("[venues.binance_a]"), a.find("[[instruments]]"));
}

TEST(EffectiveToml, TextsOfEveryShapeReadBack) {
  Config c;
  c.strategy.name = "s";
  c.strategy.params = {{"lead", "\nstarts with a newline"},
                       {"quotes", "it's \"quoted\" '''"},
                       {"back", "C:\\path\\"},
                       {"ctl", std::string("a\x01z")},
                       {"unicode", "é ≥"}};
  const Config back = parse_config(config_to_toml(c), {}, "");
  EXPECT_EQ(back.strategy.params, c.strategy.params);
}

// The fields loading can compare: credentials, positions and the document's identity
// are not part of what the effective text carries.
Config comparable(Config c) {
  c.source_path.clear();
  c.base_dir.clear();
  c.text_hash = 0;
  c.source_device = 0;
  c.source_inode = 0;
  c.warnings.clear();
  for (VenueConfig& v : c.venues) {
    v.api_key.clear();
    v.api_secret.clear();
    v.api_passphrase.clear();
    v.extra_lines.clear();
    std::erase_if(v.extra, [](const auto& kv) { return is_secret_key_name(kv.first); });
  }
  c.sim.values.erase("account.api_key");
  c.sim.values.erase("account.api_secret");
  c.sim.lines.clear();
  c.backtest.lines.clear();
  c.storage.lines.clear();
  return c;
}

TEST(EffectiveToml, RoundTripGivesTheSameConfiguration) {
  const ScopedEnv host("QUOVIX_TEST_HOST", "stream.test");
  const ScopedEnv key("QUOVIX_TEST_KEY", "KEYA-7731");
  const ScopedEnv secret("QUOVIX_TEST_SECRET", "SECRETA-7732");
  const ScopedEnv key_b("QUOVIX_TEST_KEY_B", "kb");
  const ScopedEnv secret_b("QUOVIX_TEST_SECRET_B", "sb");
  Config loaded = load_config_file(std::string(testing::fixture_dir()) + "/full.toml");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(loaded.resolve_venue_secrets(false)) << ::testing::internal::GetCapturedStderr();
  (void)::testing::internal::GetCapturedStderr();

  const std::string text = config_to_toml(loaded);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("sim-secret"), std::string::npos);
  EXPECT_EQ(text.find("KEYA-7731"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRETA-7732"), std::string::npos) << text;

  const Config reloaded = parse_config(text, {}, "effective.toml");
  const Config a = comparable(loaded);
  const Config b = comparable(reloaded);
  EXPECT_TRUE(a.engine == b.engine);
  EXPECT_TRUE(a.venues == b.venues);
  EXPECT_TRUE(a.instruments == b.instruments);
  EXPECT_TRUE(a.strategy == b.strategy);
  EXPECT_TRUE(a.risk == b.risk);
  EXPECT_TRUE(a.gateway == b.gateway);
  EXPECT_TRUE(a.accounting == b.accounting);
  EXPECT_TRUE(a.logging == b.logging);
  EXPECT_TRUE(a.sim == b.sim && a.backtest == b.backtest && a.storage == b.storage);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(config_to_toml(reloaded), text);
  EXPECT_EQ(reloaded.venues.at(0).ws_url, "wss://stream.test/stream");
}

Config pool_of_six() {
  Config c;
  c.engine.name = "mm";
  for (const char* n : {"p0", "x1", "x2", "m3", "x4", "m5"}) {
    VenueConfig v;
    v.name = n;
    v.kind = "okx";
    if (n[0] == 'm') v.pool_of = "p0";
    c.venues.push_back(v);
  }
  VenueTreasuryConfig& t = c.venues[0].treasury;
  t.configured = true;
  t.enabled = true;
  t.asset = "USDT";
  t.weights = {{"p0", 2.0}, {"m5", 0.5}};
  t.min_free = {{"m3", "12.5"}, {"m5", "junk"}};
  t.step = "abc";
  t.max_amount = "1000";
  t.interval_s = 15;
  return c;
}

TEST(TreasurySettings, ResolvedForOnePool) {
  const Config c = pool_of_six();
  const TreasurySettings s = c.treasury_settings("p0");
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.dry_run);
  EXPECT_EQ(s.asset, "USDT");
  ASSERT_EQ(s.accounts.count, 3);
  EXPECT_EQ(s.accounts.venue[0], 0);
  EXPECT_EQ(s.accounts.venue[1], 3);
  EXPECT_EQ(s.accounts.venue[2], 5);
  EXPECT_EQ(s.accounts.venue[3], 255);
  EXPECT_EQ(s.account_names[1], "m3");
  EXPECT_EQ(s.weights[0], 2.0);
  EXPECT_EQ(s.weights[1], 1.0);
  EXPECT_EQ(s.weights[2], 0.5);
  EXPECT_EQ(s.min_free[0], 0);
  EXPECT_EQ(s.min_free[1], 1250000000);
  EXPECT_EQ(s.min_free[2], 0);
  EXPECT_EQ(s.step, 0);
  EXPECT_EQ(s.max_amount, 100000000000);
  EXPECT_EQ(s.min_amount, 0);
  EXPECT_EQ(s.threshold, 0.2);
  EXPECT_EQ(s.interval_ns, 15000000000);
  EXPECT_EQ(s.min_interval_ns, 60000000000);
  EXPECT_EQ(s.cooldown_ns, 300000000000);
  EXPECT_EQ(s.timeout_ns, 60000000000);
  EXPECT_EQ(s.settle_ns, 30000000000);
  EXPECT_EQ(s.max_per_hour, 12);
  EXPECT_EQ(s.state_file, "runs/mm.p0.treasury");
}

TEST(TreasurySettings, DefaultsForANameWithoutATreasury) {
  const Config c = pool_of_six();
  for (const char* name : {"m3", "nope", ""}) {
    const TreasurySettings s = c.treasury_settings(name);
    EXPECT_FALSE(s.enabled) << name;
    EXPECT_EQ(s.accounts.count, 0) << name;
    EXPECT_EQ(s.step, 1000000) << name;
    EXPECT_EQ(s.interval_ns, 10000000000) << name;
    EXPECT_EQ(s.state_file, "") << name;
  }
}

TEST(TreasurySettings, StateFilePath) {
  Config c = pool_of_six();
  c.venues[0].name = "acct1";
  for (VenueConfig& v : c.venues) {
    if (!v.pool_of.empty()) v.pool_of = "acct1";
  }
  EXPECT_EQ(c.treasury_settings("acct1").state_file, "runs/mm.acct1.treasury");
  c.venues[0].treasury.state_file = "/var/lib/t.ledger";
  EXPECT_EQ(c.treasury_settings("acct1").state_file, "/var/lib/t.ledger");
}

}  // namespace
}  // namespace quovix
