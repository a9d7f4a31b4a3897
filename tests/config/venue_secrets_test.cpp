#include "quovix/config/venue_secrets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quovix/config/config.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "support/config_test_support.hpp"

namespace quovix {
namespace {

using testing::ScopedEnv;

TEST(ExpandEnv, ReferencesAndErrors) {
  const ScopedEnv home("QVX_T_HOME", "/h");
  const ScopedEnv empty("QVX_T_EMPTY", "");
  const ScopedEnv nested("QVX_T_NESTED", "${QVX_T_HOME}");
  const ScopedEnv unset("QVX_T_UNSET", std::nullopt);
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  };
  const Case cases[] = {
      {"abc${QVX_T_HOME}def", true, "abc/hdef"},
      {"${QVX_T_HOME}${QVX_T_HOME}", true, "/h/h"},
      {"$QVX_T_HOME", true, "$QVX_T_HOME"},
      {"a$b", true, "a$b"},
      {"}{", true, "}{"},
      {"ends in $", true, "ends in $"},
      {"", true, ""},
      {"${QVX_T_EMPTY}", true, ""},
      {"${QVX_T_NESTED}", true, "${QVX_T_HOME}"},  // a value is never expanded again
      {"${QVX_T_UNSET}", false, "QVX_T_UNSET"},
      {"x${}y", false, ""},
      {"${ABC", false, "unterminated ${ in '${ABC'"},
      {"tail ${", false, "unterminated ${ in 'tail ${'"},
      {"${A${B}}", false, "A${B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const EnvExpansion e = expand_env(c.in);
    EXPECT_EQ(e.ok, c.ok);
    EXPECT_EQ(e.text, c.out);
  }
}

TEST(InlineSecrets, Rule) {
  const std::string k33(33, 'k');
  const std::string k32(32, 'k');
  const std::string ref40 = "${QUOVIX_BINANCE_API_KEY_FOR_ACCOUNT_1}";
  struct Case {
    const char* key;
    std::string value;
    bool inline_secret;
  };
  const Case cases[] = {
      // Credentials must be references whatever their length.
      {"api_key", "", false},
      {"api_key", "short", true},
      {"api_key", k33, true},
      {"api_secret", ref40, false},
      {"api_passphrase", "${A}${B}", false},
      {"api_key", "pre${A}", true},
      {"api_key", "${A}post", true},
      {"api_key", "${}", true},
      {"api_key", "${A", true},
      // Other keys that name a secret: the length rule.
      {"private_key", k33, true},
      {"session_token", k32, false},
      {"login_password", k33 + "${X}", false},
      {"ws_url", k33, false},
      {"kind", k33, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    EXPECT_EQ(looks_like_inline_secret(c.key, c.value), c.inline_secret);
  }
}

TEST(InlineSecrets, RefusedByTheLoaderUnlessAllowed) {
  const char* doc = "[venues.a]\nkind = \"okx\"\napi_secret = \"abc\"\n";
  EXPECT_EQ(testing::load_error(doc),
            "venues.a.api_secret looks like an inline secret; use ${ENV_VAR} or "
            "--allow-inline-secrets (line 3:14)");
  ConfigLoadOptions allow;
  allow.allow_inline_secrets = true;
  const Config c = parse_config(doc, allow, "");
  EXPECT_EQ(c.venues.at(0).api_secret, "abc");
  // References are kept as written.
  const Config refs = parse_config(
      "[venues.a]\nkind = \"okx\"\napi_key = \"${K}\"\nws_url = \"wss://${H}/ws\"\n", {}, "");
  EXPECT_EQ(refs.venues.at(0).api_key, "${K}");
  EXPECT_EQ(refs.venues.at(0).ws_url, "wss://${H}/ws");
}

// A reference left open is reported as such, without the value, rather than as a pasted
// secret.
TEST(InlineSecrets, UnterminatedReferenceNamedAsSuch) {
  struct Case {
    const char* value;
    const char* error;
  };
  const char* open = "venues.a.api_key has an unterminated ${ reference; write ${NAME} (line 3:11)";
  const char* pasted =
      "venues.a.api_key looks like an inline secret; use ${ENV_VAR} or --allow-inline-secrets "
      "(line 3:11)";
  const Case cases[] = {
      {"${BINANCE_KEY", open},
      {"${A}${B", open},
      {"pre${", open},
      {"${", open},
      {"pre${A}", pasted},
      {"abc}${", open},
      {"plain", pasted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string doc =
        std::string("[venues.a]\nkind = \"okx\"\napi_key = \"") + c.value + "\"\n";
    EXPECT_EQ(testing::load_error(doc), c.error);
  }
}

TEST(VenueKinds, RegistryStandIn) {
  std::vector<venues::VenueKind> table;
  EXPECT_EQ(venues::find_venue_kind(table, "okx"), nullptr);
  venues::register_venue_kinds(table);
  ASSERT_EQ(table.size(), 12u);
  venues::register_venue_kinds(table);
  EXPECT_EQ(table.size(), 12u);
  const char* names[] = {"binance_spot",      "binance_usdm", "bybit",       "coinbase_advanced",
                         "coinbase_exchange", "deribit",      "gate_usdt",   "gemini",
                         "hyperliquid",       "lighter",      "nasdaq_itch", "okx"};
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(table[i].kind, names[i]);
  struct Alias {
    const char* name;
    const char* kind;
  };
  const Alias aliases[] = {{"sim", "binance_spot"},       {"binance", "binance_spot"},
                           {"bybit_spot", "bybit"},       {"gate", "gate_usdt"},
                           {"gate_futures", "gate_usdt"}, {"hl", "hyperliquid"},
                           {"zklighter", "lighter"}};
  for (const Alias& a : aliases) {
    const venues::VenueKind* k = venues::find_venue_kind(table, a.name);
    ASSERT_NE(k, nullptr) << a.name;
    EXPECT_EQ(k->kind, a.kind);
  }
  EXPECT_EQ(venues::find_venue_kind(table, "Sim"), nullptr);
  EXPECT_EQ(venues::find_venue_kind(table, "okx "), nullptr);
  EXPECT_FALSE(venues::find_venue_kind(table, "nasdaq_itch")->needs_api_keys());
  EXPECT_TRUE(venues::find_venue_kind(table, "okx")->needs_api_keys());
}

// Resolution over a loaded document; the result, what standard error said and the venues.
struct Resolved {
  bool ok;
  std::string err;
  Config config;
};

Resolved resolve(const std::string& toml, bool dry_run) {
  ConfigLoadOptions options;
  options.allow_inline_secrets = true;
  Resolved r{false, "", parse_config(toml, options, "")};
  ::testing::internal::CaptureStderr();
  r.ok = r.config.resolve_venue_secrets(dry_run);
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

TEST(ResolveVenueSecrets, LiveRunWithTheEnvironmentSet) {
  const ScopedEnv key("QVX_T_KEY", "k-123");
  const ScopedEnv secret("QVX_T_SECRET", "s-456");
  const ScopedEnv host("QVX_T_HOST", "example.test");
  const Resolved r = resolve(R"([venues.a]
kind = "binance_spot"
ws_url = "wss://${QVX_T_HOST}/ws"
api_key = "${QVX_T_KEY}"
api_secret = "${QVX_T_SECRET}"
depth_host = "${QVX_T_HOST}"
)",
                             false);
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.err, "");
  const VenueConfig& v = r.config.venues.at(0);
  EXPECT_EQ(v.ws_url, "wss://example.test/ws");
  EXPECT_EQ(v.api_key, "k-123");
  EXPECT_EQ(v.api_secret, "s-456");
  EXPECT_EQ(v.extra.at("depth_host"), "example.test");
}

TEST(ResolveVenueSecrets, Failures) {
  const ScopedEnv unset("QVX_T_UNSET", std::nullopt);
  const ScopedEnv key("QVX_T_KEY", "k");
  const ScopedEnv empty("QVX_T_EMPTY", "");
  struct Case {
    const char* name;
    const char* toml;
    bool dry_run;
    bool ok;
    const char* err;
  };
  const Case cases[] = {
      {"unset secret, live", "[venues.a]\nkind = \"okx\"\napi_key = \"${QVX_T_UNSET}\"\n", false,
       false,
       "quovix: venue 'a' needs API keys: environment variable QVX_T_UNSET is not set "
       "(venues.a.api_key). "
       "Export it, or run with --dry-run for public market data only.\n"},
      {"unset secret, dry run", "[venues.a]\nkind = \"okx\"\napi_key = \"${QVX_T_UNSET}\"\n", true,
       true, ""},
      {"unset url, dry run too", "[venues.a]\nkind = \"okx\"\nrest_url = \"${QVX_T_UNSET}\"\n",
       true, false, "quovix: venues.a.rest_url: environment variable QVX_T_UNSET is not set\n"},
      {"unterminated ca_file", "[venues.a]\nkind = \"okx\"\nca_file = \"/etc/${CA\"\n", true, false,
       "quovix: venues.a.ca_file: unterminated ${ in '/etc/${CA'\n"},
      {"unterminated url", "[venues.a]\nkind = \"okx\"\nws_url = \"wss://${QV_HOST\"\n", true,
       false, "quovix: venues.a.ws_url: unterminated ${ in 'wss://${QV_HOST'\n"},
      {"empty reference", "[venues.a]\nkind = \"okx\"\nregion = \"x${}\"\n", true, false,
       "quovix: venues.a.region: an empty ${} names no environment variable\n"},
      {"unterminated secret, live", "[venues.a]\nkind = \"okx\"\napi_key = \"${K\"\n", false, false,
       "quovix: venue 'a' needs API keys: unterminated ${ in '${K' (venues.a.api_key). Export "
       "it, or run with --dry-run for public market data only.\n"},
      {"unset kind key, dry run too", "[venues.a]\nkind = \"okx\"\nregion = \"${QVX_T_UNSET}\"\n",
       true, false, "quovix: venues.a.region: environment variable QVX_T_UNSET is not set\n"},
      {"no secret, live", "[venues.a]\nkind = \"okx\"\napi_key = \"${QVX_T_KEY}\"\n", false, false,
       "quovix: venue 'a' has no api_key/api_secret. Set them via ${ENV} references, or run with "
       "--dry-run for public market data only.\n"},
      {"empty variable counts as no key",
       "[venues.a]\nkind = \"okx\"\napi_key = \"${QVX_T_EMPTY}\"\napi_secret = \"${QVX_T_KEY}\"\n",
       false, false,
       "quovix: venue 'a' has no api_key/api_secret. Set them via ${ENV} references, or run with "
       "--dry-run for public market data only.\n"},
      {"unknown kind needs keys", "[venues.a]\nkind = \"mystery\"\n", false, false,
       "quovix: venue 'a' has no api_key/api_secret. Set them via ${ENV} references, or run with "
       "--dry-run for public market data only.\n"},
      {"kind without keys", "[venues.a]\nkind = \"nasdaq_itch\"\n", false, true, ""},
      {"public only", "[venues.a]\nkind = \"okx\"\npublic_only = true\n", false, true, ""},
      {"ed25519 needs no secret",
       "[venues.a]\nkind = \"okx\"\napi_key = \"${QVX_T_KEY}\"\nkey_type = \"ed25519\"\n", false,
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Resolved r = resolve(c.toml, c.dry_run);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ResolveVenueSecrets, DryRunAndPublicOnlyDropCredentials) {
  const ScopedEnv key("QVX_T_KEY", "k");
  const ScopedEnv secret("QVX_T_SECRET", "s");
  const char* doc = R"([venues.a]
kind = "binance_spot"
api_key = "${QVX_T_KEY}"
api_secret = "${QVX_T_SECRET}"
api_passphrase = "${QVX_T_SECRET}"
[venues.b]
kind = "binance_spot"
md_format = "sbe"
api_key = "${QVX_T_KEY}"
api_secret = "${QVX_T_SECRET}"
[venues.c]
kind = "okx"
public_only = true
api_key = "${QVX_T_KEY}"
api_secret = "${QVX_T_SECRET}"
)";
  const Resolved dry = resolve(doc, true);
  ASSERT_TRUE(dry.ok) << dry.err;
  const auto& v = dry.config.venues;
  EXPECT_EQ(v[0].api_key, "");
  EXPECT_EQ(v[0].api_secret, "");
  EXPECT_EQ(v[0].api_passphrase, "");
  EXPECT_EQ(v[1].api_key, "k");  // binary market data still signs with the key
  EXPECT_EQ(v[1].api_secret, "");
  EXPECT_EQ(v[2].api_key, "");

  const Resolved live = resolve(doc, false);
  ASSERT_TRUE(live.ok) << live.err;
  EXPECT_EQ(live.config.venues[0].api_passphrase, "s");
  EXPECT_EQ(live.config.venues[2].api_key, "");  // public-only also outside a dry run
}

TEST(ResolveVenueSecrets, StopsAtTheFirstFailingVenue) {
  const ScopedEnv unset("QVX_T_UNSET", std::nullopt);
  const ScopedEnv host("QVX_T_HOST", "h");
  const Resolved r = resolve(R"([venues.a]
kind = "okx"
rest_url = "${QVX_T_UNSET}"
[venues.b]
kind = "okx"
rest_url = "${QVX_T_HOST}"
)",
                             true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.config.venues[1].rest_url, "${QVX_T_HOST}");
}

TEST(ExpandVenueKey, LeavesPlainValuesAlone) {
  std::string value = "plain";
  EXPECT_TRUE(expand_venue_key({"quovix", "a"}, "ws_url", value));
  EXPECT_EQ(value, "plain");
}

}  // namespace
}  // namespace quovix
