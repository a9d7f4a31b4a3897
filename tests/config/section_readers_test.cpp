// The checks and messages of each section reader, and the lookups over a loaded Config.

#include <gtest/gtest.h>

#include <string>

#include "quovix/config/config.hpp"
#include "quovix/config/log_level_text.hpp"
#include "support/config_test_support.hpp"

namespace quovix {
namespace {

using testing::load_error;

// One document and the exact result of loading it. The name becomes part of the test's name, so it
// must be unique within its array and use letters, digits and underscores alone, as GoogleTest
// demands of parameter names.
struct Case {
  const char* name;
  const char* toml;
  const char* error;  // "<loaded>" when the document must load
};

// Holds no state; it exists so that the arrays below can run through one test body. GoogleTest is
// written ::testing because plain testing means quovix::testing in this namespace.
class SectionCheck : public ::testing::TestWithParam<Case> {};

// Compares the whole text, including the closing "(line L:C)". A change of wording, of the order
// of checks or of the reported position therefore fails the case.
TEST_P(SectionCheck, MessageAndPosition) {
  EXPECT_EQ(load_error(GetParam().toml), GetParam().error);
}

// Names a case by its text instead of its number, so inserting a row does not rename the ones
// after it.
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

const Case kEngine[] = {
    {"spin_mode", "[engine]\nspin_mode = \"spin\"\n",
     "spin_mode must be busy|adaptive (line 2:13)"},
    {"spin_mode_case", "[engine]\nspin_mode = \"Busy\"\n",
     "spin_mode must be busy|adaptive (line 2:13)"},
    {"net_backend", "[engine]\nnet_backend = \"kqueue\"\n",
     "net_backend must be epoll|io_uring (line 2:15)"},
    {"threading", "[engine]\nthreading = \"multi\"\n",
     "threading must be split|single (line 2:13)"},
    {"first_check_in_read_order", "[engine]\nthreading = \"x\"\nspin_mode = \"x\"\n",
     "spin_mode must be busy|adaptive (line 3:13)"},
    {"journal_sync", "[engine]\njournal_sync = \"sync\"\n",
     "journal_sync must be async|fdatasync (line 2:16)"},
    {"journal_max_bytes_small", "[engine]\njournal_max_bytes = 1048575\n",
     "journal_max_bytes must be 0 or at least one block (1048576) (line 2:21)"},
    {"journal_max_bytes_one_block", "[engine]\njournal_max_bytes = 1048576\n", "<loaded>"},
    {"journal_retention_days", "[engine]\njournal_retention_days = -1\n",
     "journal_retention_days must be >= 0 (0 keeps) (line 2:26)"},
    {"handoff_timeout_ms", "[engine]\nhandoff_timeout_ms = 0\n",
     "handoff_timeout_ms must be > 0 (line 2:22)"},
    {"max_events_per_step", "[engine]\nmax_events_per_step = 0\n",
     "max_events_per_step must be >= 1 (line 2:23)"},
    {"feed_budget_per_ring", "[engine]\nfeed_budget_per_ring = 0\n",
     "feed_budget_per_ring must be >= 1 (line 2:24)"},
    {"ack_timeout_ms", "[engine]\nack_timeout_ms = -1\n",
     "ack_timeout_ms must be >= 0 (0 disables) (line 2:18)"},
    {"flatten_interval_ms", "[engine]\nflatten_interval_ms = 0\n",
     "flatten_interval_ms must be > 0 (line 2:23)"},
    {"flatten_timeout_ms", "[engine]\nflatten_timeout_ms = -1\n",
     "flatten_timeout_ms must be >= 0 (0 never gives up) (line 2:22)"},
    {"flatten_slippage_bps", "[engine]\nflatten_slippage_bps = -1\n",
     "flatten_slippage_bps must be >= 0 (line 2:24)"},
    {"queue_conservatism", "[engine]\nqueue_conservatism = 1.5\n",
     "queue_conservatism must be in [0, 1] (line 2:22)"},
    {"queue_conservatism_edge", "[engine]\nqueue_conservatism = 0\n", "<loaded>"},
    {"tsc_recalibrate_s", "[engine]\ntsc_recalibrate_s = -1\n",
     "tsc_recalibrate_s must be >= 0 (0 disables) (line 2:21)"},
    {"timer_slack_ns", "[engine]\ntimer_slack_ns = -1\n",
     "timer_slack_ns must be >= 0 (0 keeps the kernel's) (line 2:18)"},
    {"cpu_dma_latency_low", "[engine]\ncpu_dma_latency_us = -2\n",
     "cpu_dma_latency_us must be -1 (no request) or 0..2147483647 (line 2:22)"},
    {"cpu_dma_latency_high", "[engine]\ncpu_dma_latency_us = 2147483648\n",
     "cpu_dma_latency_us must be -1 (no request) or 0..2147483647 (line 2:22)"},
    {"rt_priority", "[engine]\nrt_priority = 100\n",
     "rt_priority must be 0 (off) or 1..99 (line 2:15)"},
    {"net_rt_priority", "[engine]\nnet_rt_priority = -1\n",
     "net_rt_priority must be 0 (off) or 1..99 (line 2:19)"},
    {"quote_token_reserve", "[engine]\nquote_token_reserve = -1\n",
     "quote_token_reserve must be >= 0 (line 2:23)"},
    {"on_kill", "[engine]\non_kill = \"die\"\n", "on_kill must be exit|stay (line 2:11)"},
    {"ring_not_power_of_two", "[engine]\nmd_ring_bytes = 1000\n",
     "engine ring sizes must be powers of two >= 64 (line 1:1)"},
    {"ring_too_small", "[engine]\njournal_ring_bytes = 32\n",
     "engine ring sizes must be powers of two >= 64 (line 1:1)"},
    {"ring_smallest", "[engine]\norder_ring_bytes = 64\n", "<loaded>"},
    {"name_empty", "[engine]\nname = \"\"\n",
     "engine.name '' must be 1 to 63 characters of A-Z a-z 0-9 . _ - and must not start with '.' "
     "(line 2:8)"},
    {"name_dot_first", "[engine]\nname = \".mm\"\n",
     "engine.name '.mm' must be 1 to 63 characters of A-Z a-z 0-9 . _ - and must not start with "
     "'.' (line 2:8)"},
    {"name_slash", "[engine]\nname = \"a/b\"\n",
     "engine.name 'a/b' must be 1 to 63 characters of A-Z a-z 0-9 . _ - and must not start with "
     "'.' (line 2:8)"},
    {"name_64",
     "[engine]\nname = \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"\n",
     "engine.name 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' must be 1 to "
     "63 "
     "characters of A-Z a-z 0-9 . _ - and must not start with '.' (line 2:8)"},
    {"name_63_and_every_allowed_character",
     "[engine]\nname = \"Az09._-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"\n",
     "<loaded>"},
};
// The first argument becomes the prefix of the test names, so a case can be run alone with a
// filter such as Engine/SectionCheck.MessageAndPosition/spin_mode.
INSTANTIATE_TEST_SUITE_P(Engine, SectionCheck, ::testing::ValuesIn(kEngine), case_name);

#define VENUE_A "[venues.a]\nkind = \"okx\"\n"

const Case kVenues[] = {
    {"not_a_table", "[venues]\na = 5\n", "[venues.a] must be a table (line 2:5)"},
    {"source_exclusive_before_address", VENUE_A "source_ip = \"x\"\nsource_interface = \"eth0\"\n",
     "venues.a: source_ip and source_interface are exclusive: name one (line 4:20)"},
    {"source_ip_octet", VENUE_A "source_ip = \"10.0.0.256\"\n",
     "venues.a.source_ip '10.0.0.256' is not an IPv4 or IPv6 address (line 3:13)"},
    {"source_ip_v4", VENUE_A "source_ip = \"10.1.2.3\"\n", "<loaded>"},
    {"source_ip_v6", VENUE_A "source_ip = \"fe80::1\"\n", "<loaded>"},
    {"source_interface_15", VENUE_A "source_interface = \"abcdefghijklmno\"\n", "<loaded>"},
    {"source_interface_16", VENUE_A "source_interface = \"abcdefghijklmnop\"\n",
     "venues.a.source_interface 'abcdefghijklmnop' is longer than an interface name (line 3:20)"},
    {"fill_audit_9", VENUE_A "fill_audit_interval_s = 9\n",
     "venues.a.fill_audit_interval_s must be 0 (off) or at least 10 (line 3:25)"},
    {"fill_audit_negative", VENUE_A "fill_audit_interval_s = -1\n",
     "venues.a.fill_audit_interval_s must be 0 (off) or at least 10 (line 3:25)"},
    {"fill_audit_10", VENUE_A "fill_audit_interval_s = 10\n", "<loaded>"},
    {"fill_audit_lag", VENUE_A "fill_audit_lag_s = -1\n",
     "venues.a.fill_audit_lag_s must be >= 0 (line 3:20)"},
    {"fill_audit_mode", VENUE_A "fill_audit_mode = \"fix\"\n",
     "venues.a.fill_audit_mode must be \"report\" or \"book\" (line 3:19)"},
    {"fees_unknown_key", VENUE_A "[venues.a.fees]\nrebate = 1\n",
     "unknown key 'venues.*.fees.rebate' (see docs/reference/configuration.md) (line 4:10)"},
    {"fees_wrong_type", VENUE_A "fees = 3\n",
     "'venues.*.fees' has the wrong type (expected table) (line 3:8)"},
    {"kind_own_key", VENUE_A "depth_levels = 20\n", "<loaded>"},
    // Pool membership, every error at the member's pool_of value.
    {"pool_ok", VENUE_A "[venues.b]\nkind = \"okx\"\npool_of = \"a\"\n", "<loaded>"},
    {"pool_unknown", VENUE_A "pool_of = \"zz\"\n",
     "venues.a.pool_of: unknown venue 'zz' (line 3:11)"},
    {"pool_self", VENUE_A "pool_of = \"a\"\n",
     "venues.a.pool_of: a venue cannot be its own primary (line 3:11)"},
    {"pool_chain",
     VENUE_A
     "pool_of = \"b\"\n[venues.b]\nkind = \"okx\"\npool_of = \"c\"\n[venues.c]\nkind = \"okx\"\n",
     "venues.a.pool_of: 'b' is itself a member of pool 'c'; name the primary (line 3:11)"},
    {"pool_kind", VENUE_A "[venues.b]\nkind = \"bybit\"\npool_of = \"a\"\n",
     "venues.b.pool_of: kind 'bybit' differs from the primary's 'okx' (line 5:11)"},
    {"pool_public_only",
     VENUE_A "[venues.b]\nkind = \"okx\"\npool_of = \"a\"\npublic_only = true\n",
     "venues.b: a pool member takes orders; public_only cannot be set (line 5:11)"},
    {"pool_member_instrument",
     VENUE_A "[venues.b]\nkind = \"okx\"\npool_of = \"a\"\n"
             "[[instruments]]\nvenue = \"b\"\nsymbol = \"XY\"\ntick = 1\nlot = 1\n",
     "venues.b: a pool member has no instruments of its own; put XY on the primary 'a' (line "
     "5:11)"},
};
// Adds the venue cases to the same test body under their own prefix, so case names need not differ
// from those of the other arrays.
INSTANTIATE_TEST_SUITE_P(Venues, SectionCheck, ::testing::ValuesIn(kVenues), case_name);

// A pool a + b so that a treasury on a passes the cross-checks.
#define POOL \
  "[venues.a]\nkind = \"okx\"\n[venues.b]\nkind = \"okx\"\npool_of = \"a\"\n[venues.a.treasury]\n"

const Case kTreasury[] = {
    {"threshold_zero", POOL "threshold = 0\n", "<loaded>"},
    {"threshold_one", POOL "threshold = 1\n", "<loaded>"},
    {"threshold_above", POOL "threshold = 1.01\n",
     "venues.a.treasury.threshold must be 0 to 1 (line 7:13)"},
    {"interval_zero", POOL "interval_s = 0\n",
     "venues.a.treasury.interval_s must be at least 1 (line 7:14)"},
    {"timeout_zero", POOL "timeout_s = 0\n",
     "venues.a.treasury.timeout_s must be at least 1 (line 7:13)"},
    {"max_per_hour_zero", POOL "max_per_hour = 0\n", "<loaded>"},
    {"cooldown_negative", POOL "cooldown_s = -1\n",
     "venues.a.treasury.cooldown_s must be at least 0 (line 7:14)"},
    {"seconds_beyond_nanoseconds", POOL "settle_s = 9223372037\n",
     "venues.a.treasury.settle_s must be at most 9223372036 (line 7:12)"},
    {"step_number", POOL "step = 0.01\n", "<loaded>"},
    {"step_exponent", POOL "step = 1e-3\n", "<loaded>"},
    {"step_ninth_decimal", POOL "step = \"0.000000001\"\n",
     "venues.a.treasury.step: '0.000000001' is not a non-negative decimal (line 7:8)"},
    {"min_amount_negative", POOL "min_amount = -1\n",
     "venues.a.treasury.min_amount: '-1' is not a non-negative decimal (line 7:14)"},
    {"weight_negative", POOL "weights = { a = -1 }\n",
     "venues.a.treasury.weights.a must be a non-negative number (line 7:17)"},
    {"weight_text", POOL "weights = { a = \"1\" }\n",
     "venues.a.treasury.weights.a must be a non-negative number (line 7:17)"},
    {"weight_nan", POOL "weights = { a = nan }\n",
     "venues.a.treasury.weights.a must be a non-negative number (line 7:17)"},
    {"min_free_text", POOL "min_free = { b = \"abc\" }\n",
     "venues.a.treasury.min_free.b: 'abc' is not a non-negative decimal (line 7:18)"},
    {"enabled_without_asset", POOL "enabled = true\n",
     "venues.a.treasury: enabled needs asset (line 6:1)"},
    {"asset_too_long", POOL "asset = \"ABCDEFGHI\"\n",
     "venues.a.treasury.asset: at most 8 characters (line 7:9)"},
    {"unknown_key", POOL "asset_name = \"x\"\n",
     "unknown key 'venues.*.treasury.asset_name' (see docs/reference/configuration.md) (line "
     "7:14)"},
};
// Each case here also passes through the pool cross-checks, which is why the base document has a
// member b.
INSTANTIATE_TEST_SUITE_P(Treasury, SectionCheck, ::testing::ValuesIn(kTreasury), case_name);

// The name is required once a [strategy] section exists; documents without the section load. A
// missing key has no position of its own, so the table's header is reported. Base assets are
// compared without regard to case, so btc after BTC is a repeat even though TOML sees two
// different keys. The error for max_feed_lag_ms carries no position. The last case shows that
// [gateway.underlying] applies the same need for max_net as [risk.underlying].
const Case kStrategyRisk[] = {
    {"strategy_name_required", "[strategy]\nstate_file = \"s\"\n",
     "missing required key 'strategy.name' (line 1:1)"},
    {"max_param_age", "[strategy]\nname = \"s\"\nmax_param_age_ms = -1\n",
     "max_param_age_ms must be >= 0 (0 disables) (line 3:20)"},
    {"state_interval", "[strategy]\nname = \"s\"\nstate_interval_s = 0\n",
     "state_interval_s must be > 0 (line 3:20)"},
    {"state_snapshot", "[strategy]\nname = \"s\"\nstate_snapshot_interval_s = -1\n",
     "state_snapshot_interval_s must be >= 0 (0 disables) (line 3:29)"},
    {"param_array", "[strategy]\nname = \"s\"\n[strategy.params]\nlevels = [1, 2]\n",
     "strategy.params.levels must be a scalar (line 4:10)"},
    {"param_table", "[strategy]\nname = \"s\"\n[strategy.params.x]\ny = 1\n",
     "strategy.params.x must be a scalar (line 3:1)"},
    {"feed_lag_has_no_position", "[risk]\nmax_feed_lag_ms = -1\n",
     "risk.max_feed_lag_ms must be >= 0"},
    {"underlying_base_not_table", "[risk.underlying]\nBTC = 1\n",
     "risk.underlying.BTC must be a table: [risk.underlying.BTC] max_net = ... (line 2:7)"},
    {"underlying_base_nine_bytes", "[risk.underlying.ABCDEFGHI]\nmax_net = 1\n",
     "[risk.underlying.ABCDEFGHI]: the base asset must be 1 to 8 characters (line 1:1)"},
    {"underlying_base_colon", "[risk.underlying.\"A:B\"]\nmax_net = 1\n",
     "[risk.underlying.A:B]: the base asset must be 1 to 8 characters (line 1:1)"},
    {"underlying_needs_max_net", "[risk.underlying.BTC]\n",
     "[risk.underlying.BTC] needs max_net (base units) (line 1:1)"},
    {"underlying_unknown_key", "[risk.underlying.BTC]\nmax_net = 1\nmin_net = 0\n",
     "unknown key 'risk.underlying.*.min_net' (see docs/reference/configuration.md) (line 3:11)"},
    {"underlying_negative", "[risk.underlying.BTC]\nmax_net = -1\n",
     "risk.underlying.BTC.max_net: '-1' is not a non-negative decimal (line 2:11)"},
    {"underlying_case_twice",
     "[risk.underlying.BTC]\nmax_net = 1\n[risk.underlying.btc]\nmax_net = 2\n",
     "[risk.underlying.btc]: BTC is named already (base assets ignore case) (line 3:1)"},
    {"underlying_nine",
     "[risk.underlying]\nA = { max_net = 1 }\nB = { max_net = 1 }\nC = { max_net = 1 }\n"
     "D = { max_net = 1 }\nE = { max_net = 1 }\nF = { max_net = 1 }\nG = { max_net = 1 }\n"
     "H = { max_net = 1 }\nI = { max_net = 1 }\n",
     "[risk.underlying]: at most 8 base assets (line 1:1)"},
    {"gateway_underlying", "[gateway.underlying.ETH]\n",
     "[gateway.underlying.ETH] needs max_net (base units) (line 1:1)"},
};
// These cases start from an empty document, so their line numbers count from the first line of the
// text in the row.
INSTANTIATE_TEST_SUITE_P(StrategyRisk, SectionCheck, ::testing::ValuesIn(kStrategyRisk), case_name);

#define ONE_INSTRUMENT \
  VENUE_A "[[instruments]]\nvenue = \"a\"\nsymbol = \"BTCUSDT\"\ntick = 1\nlot = 1\n"

// The "venue:symbol" form is checked first, then the venue, then the symbol, so a case fails at
// the first of these steps that it breaks. The cases without ONE_INSTRUMENT stop before the symbol
// is looked up. A shared entry reports its header at 8:1 even when the fault is in its primary
// value. Currency names may not contain a blank: "B C" has three characters and is still refused.
// The two log level errors end without a position, just as parse_log_level reports them.
const Case kGatewayAccounting[] = {
    {"shared_ok", ONE_INSTRUMENT "[gateway.shared.\"a:BTCUSDT\"]\nprimary = \"mm\"\n", "<loaded>"},
    {"shared_no_colon", ONE_INSTRUMENT "[gateway.shared.BTCUSDT]\n",
     "[gateway.shared.\"BTCUSDT\"]: expected \"venue:symbol\" (line 8:1)"},
    {"shared_empty_symbol", ONE_INSTRUMENT "[gateway.shared.\"a:\"]\n",
     "[gateway.shared.\"a:\"]: expected \"venue:symbol\" (line 8:1)"},
    {"shared_unknown_venue", ONE_INSTRUMENT "[gateway.shared.\"b:BTCUSDT\"]\n",
     "[gateway.shared.\"b:BTCUSDT\"]: unknown venue 'b' (line 8:1)"},
    {"shared_not_an_instrument", ONE_INSTRUMENT "[gateway.shared.\"a:ETHUSDT\"]\n",
     "[gateway.shared.\"a:ETHUSDT\"]: ETHUSDT is not in [[instruments]] (line 8:1)"},
    {"shared_primary_64",
     ONE_INSTRUMENT "[gateway.shared.\"a:BTCUSDT\"]\nprimary = "
                    "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"\n",
     "gateway.shared.\"a:BTCUSDT\".primary: an [engine] name is at most 63 characters (line 8:1)"},
    {"mark", "[accounting]\nmark = \"last\"\n",
     "accounting.mark must be \"venue\" or \"mid\" (line 2:8)"},
    {"stale_mark", "[accounting]\nstale_mark_ms = 0\n", "stale_mark_ms must be > 0 (line 2:17)"},
    {"stale_funding", "[accounting]\nstale_funding_ms = 0\n",
     "stale_funding_ms must be > 0 (line 2:20)"},
    {"stale_fx", "[accounting]\nstale_fx_ms = -1\n", "stale_fx_ms must be >= 0 (line 2:15)"},
    {"reporting_empty", "[accounting]\nreporting_currency = \"\"\n",
     "accounting.reporting_currency must be 1 to 8 characters (line 2:22)"},
    {"reporting_long", "[accounting]\nreporting_currency = \"ABCDEFGHI\"\n",
     "accounting.reporting_currency must be 1 to 8 characters (line 2:22)"},
    {"fx_without_reporting", "[accounting.fx]\nBTC = \"a:BTCUSDT\"\n",
     "[accounting.fx] needs [accounting] reporting_currency (line 1:1)"},
    {"fx_not_string", "[accounting]\nreporting_currency = \"USDT\"\n[accounting.fx]\nBTC = 1\n",
     "accounting.fx.BTC must be a string, \"venue:symbol\" (line 4:7)"},
    {"fx_bad_currency",
     "[accounting]\nreporting_currency = \"USDT\"\n[accounting.fx]\n\"B C\" = \"a:X\"\n",
     "accounting.fx: currency 'B C' must be 1 to 8 characters (line 4:9)"},
    {"fx_reporting_itself",
     "[accounting]\nreporting_currency = \"USDT\"\n[accounting.fx]\nUSDT = \"a:X\"\n",
     "accounting.fx.USDT: the reporting currency needs no source (line 4:8)"},
    {"fx_no_colon",
     "[accounting]\nreporting_currency = \"USDT\"\n[accounting.fx]\nBTC = \"BTCUSDT\"\n",
     "accounting.fx.BTC = \"BTCUSDT\": expected \"venue:symbol\" (line 4:7)"},
    {"fx_unknown_venue",
     "[accounting]\nreporting_currency = \"USDT\"\n[accounting.fx]\nBTC = \"b:BTCUSDT\"\n",
     "accounting.fx.BTC = \"b:BTCUSDT\": unknown venue 'b' (line 4:7)"},
    {"fx_not_instrument",
     ONE_INSTRUMENT
     "[accounting]\nreporting_currency = \"USDT\"\n[accounting.fx]\nBTC = \"a:XBTUSD\"\n",
     "accounting.fx.BTC = \"a:XBTUSD\": XBTUSD is not in [[instruments]]; the source must be an "
     "instrument the session subscribes to (enabled = false if it is not traded) (line 11:7)"},
    {"log_level_case", "[logging]\nlevel = \"Info\"\n", "unknown log level 'Info'"},
    {"mirror_level", "[logging]\nmirror_level = \"loud\"\n", "unknown log level 'loud'"},
    {"log_warning", "[logging]\nlevel = \"warning\"\n", "<loaded>"},
    {"status_interval", "[logging]\nstatus_interval_s = -1\n",
     "status_interval_s must be >= 0 (0 = none) (line 2:21)"},
};
// Covers the sections that refer to venues and instruments by name, plus logging.
INSTANTIATE_TEST_SUITE_P(GatewayAccounting, SectionCheck, ::testing::ValuesIn(kGatewayAccounting),
                         case_name);

// Makes a document that is valid apart from the number of sources. The currencies C0, C1 and so on
// must differ, as TOML refuses a repeated key, but they can all draw on the one instrument a:S.
std::string fx_sources(int count) {
  std::string text = VENUE_A
      "[[instruments]]\nvenue = \"a\"\nsymbol = \"S\"\ntick = 1\nlot = 1\n"
      "[accounting]\nreporting_currency = \"USD\"\n[accounting.fx]\n";
  for (int i = 0; i < count; ++i) text += "C" + std::to_string(i) + " = \"a:S\"\n";
  return text;
}

TEST(AccountingSection, AtMostSevenFxSources) {
  EXPECT_EQ(load_error(fx_sources(7)), "<loaded>");
  EXPECT_EQ(load_error(fx_sources(8)), "[accounting.fx]: at most 7 sources (line 8:1)");
}

// The parser puts venues in name order, so alpha gets 0 although zeta is written first. Adding a
// venue to a document can therefore renumber the others, and code should look numbers up instead
// of assuming them.
TEST(VenueSection, VenuesAreIndexedByName) {
  const Config c =
      parse_config("[venues.zeta]\nkind = \"okx\"\n[venues.alpha]\nkind = \"okx\"\n", {}, "");
  ASSERT_EQ(c.venues.size(), 2u);
  EXPECT_EQ(c.venue_index("alpha"), 0);
  EXPECT_EQ(c.venue_index("zeta"), 1);
  // Case counts in the lookup. An absent name gives -1 here and a null pointer from find_venue.
  EXPECT_EQ(c.venue_index("Zeta"), -1);
  // The result points into c.venues, so it is valid as long as that vector lives and does not
  // reallocate.
  EXPECT_EQ(c.find_venue("zeta"), &c.venues[1]);
  EXPECT_EQ(c.find_venue("none"), nullptr);
}

// Keys with a field of their own, such as testnet and the fees, are stored there. The remaining
// ones land in extra as text, with their lines beside them so that a later error can still name
// the place.
TEST(VenueSection, KindKeysAreKeptAsTextWithTheirLines) {
  const Config c = parse_config(R"([venues.a]
kind = "okx"
testnet = false
depth_levels = 20
ping_interval_ms = 5.0
streams = ["trade", "depth"]
[venues.a.fees]
maker_bps = -1
taker_bps = 3.5
)",
                                {}, "");
  const VenueConfig& v = c.venues.at(0);
  // The text is rewritten from the parsed value rather than copied: 5.0 becomes "5", and the
  // strings in the array lose their quotes.
  const ConfigTextMap extra = {
      {"depth_levels", "20"}, {"ping_interval_ms", "5"}, {"streams", "[trade, depth]"}};
  const ConfigLineMap lines = {{"depth_levels", 4}, {"ping_interval_ms", 5}, {"streams", 6}};
  EXPECT_EQ(v.extra, extra);
  EXPECT_EQ(v.extra_lines, lines);
  EXPECT_FALSE(v.testnet);
  // A negative fee is accepted and keeps its sign.
  EXPECT_EQ(v.maker_bps, -1.0);
  EXPECT_EQ(v.taker_bps, 3.5);
}

// A number and a string with the same digits must end as the same text, so code that uses the step
// does not depend on how it was written.
TEST(VenueSection, StepKeepsItsTextWhetherNumberOrString) {
  for (const char* step : {"0.01", "\"0.01\""}) {
    const Config c = parse_config(std::string(POOL "step = ") + step + "\n", {}, "");
    EXPECT_EQ(c.venues.at(0).treasury.step, "0.01") << step;
    // The configured flag tells a treasury table that is present from one that is absent. Venue 0
    // is a, which has the table; its member b has none.
    EXPECT_TRUE(c.venues.at(0).treasury.configured);
    EXPECT_FALSE(c.venues.at(1).treasury.configured);
  }
}

// Parameters of different TOML types all become text, and the strategy has to convert them itself.
TEST(StrategySection, ParametersAreKeptAsText) {
  const Config c = parse_config(R"([strategy]
name = "grid"
[strategy.params]
spread = 1.50
levels = 3
on = true
start = 2025-01-02
label = "x y"
)",
                                {}, "");
  // Floats lose closing zeros, so 1.50 is stored as "1.5"; the date keeps its written form and
  // strings come without quotes. Comparing whole maps also proves that no further entry was added.
  const ConfigTextMap expected = {{"label", "x y"},
                                  {"levels", "3"},
                                  {"on", "true"},
                                  {"spread", "1.5"},
                                  {"start", "2025-01-02"}};
  EXPECT_EQ(c.strategy.params, expected);
}

// "warn" and "warning" both give WARN; the other levels have one name each.
TEST(LogLevels, ExactLowerCaseNames) {
  struct Row {
    const char* text;
    LogLevel level;
  };
  const Row rows[] = {{"trace", LogLevel::TRACE},  {"debug", LogLevel::DEBUG},
                      {"info", LogLevel::INFO},    {"warn", LogLevel::WARN},
                      {"warning", LogLevel::WARN}, {"error", LogLevel::ERROR},
                      {"off", LogLevel::OFF}};
  for (const Row& r : rows) EXPECT_EQ(parse_log_level(r.text), r.level) << r.text;
  // Nothing is trimmed or folded: a blank after "info" or a capital letter is enough to be
  // refused, and so is empty text.
  for (const char* bad : {"Info", "WARN", "", "fatal", "info "}) {
    try {
      (void)parse_log_level(bad);
      ADD_FAILURE() << bad;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown log level '") + bad + "'");
      // The function sees just the word, so it has no line to report.
      EXPECT_EQ(e.line(), 0);
    }
  }
}

// A flag is on for exactly "yes", "1" and "true". The two functions differ just where there is no
// value: an absent key or an empty text gives the default in the function's name. Other text
// counts as off, even with a default of true, so "True" turns a flag off.
TEST(ConfigFlags, ExactTruthyTexts) {
  const ConfigTextMap map = {{"yes", "yes"}, {"one", "1"},  {"true", "true"},
                             {"no", "no"},   {"empty", ""}, {"True", "True"}};
  struct Row {
    const char* key;
    bool or_true;
    bool or_false;
  };
  const Row rows[] = {{"yes", true, true},    {"one", true, true},    {"true", true, true},
                      {"no", false, false},   {"empty", true, false}, {"True", false, false},
                      {"absent", true, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(config_flag_or_true(&map, r.key), r.or_true);
    EXPECT_EQ(config_flag_or_false(&map, r.key), r.or_false);
  }
  // A null map is allowed and acts like a map without the key.
  EXPECT_TRUE(config_flag_or_true(nullptr, "x"));
  EXPECT_FALSE(config_flag_or_false(nullptr, "x"));
}

// A copy must own its maps and its venue list, so that changing one Config leaves the other alone.
// The fixture has to contain a venue with depth_levels "20" and at least one strategy parameter,
// or the checks below prove nothing.
TEST(ConfigRecords, CopiesAreDeepAndEqual) {
  const Config source = load_config_file(std::string(testing::fixture_dir()) + "/full.toml");
  Config copy = source;
  EXPECT_TRUE(copy == source);
  // Changes a map inside a venue, the deepest level reached here, and then a map of the strategy
  // section.
  copy.venues[0].extra["depth_levels"] = "50";
  copy.strategy.params.clear();
  EXPECT_EQ(source.venues[0].extra.at("depth_levels"), "20");
  EXPECT_FALSE(source.strategy.params.empty());
  // Equality has to look into the nested maps to notice these edits.
  EXPECT_FALSE(copy == source);
}

// The section keeps the mode as text, and spin_mode() gives it as an enum value. An empty document
// gives adaptive, the default.
TEST(ConfigRecords, SpinMode) {
  EXPECT_EQ(parse_config("[engine]\nspin_mode = \"busy\"\n", {}, "").spin_mode(), SpinMode::busy);
  EXPECT_EQ(parse_config("", {}, "").spin_mode(), SpinMode::adaptive);
}

}  // namespace
}  // namespace quovix
