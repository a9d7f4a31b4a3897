#include "quovix/venues/venue_registry.hpp"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/config/config_error.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/venues/paper_venue.hpp"
#include "support/log_capture.hpp"
#include "support/test_certs.hpp"
#include "venues/fake_venue.hpp"

namespace quovix::venues {
namespace {

// The last factory call of the fake kinds.
struct FactoryCall {
  int calls = 0;
  VenueFactoryContext context;
  std::string load_error;
  bool refused = false;
  bool throw_bad = false;
};
FactoryCall g_call;

std::unique_ptr<Venue> fake_factory(VenueId id, const VenueConfig& cfg,
                                    const VenueFactoryContext& ctx) {
  ++g_call.calls;
  g_call.context = ctx;
  if (g_call.throw_bad) throw std::invalid_argument("venue '" + cfg.name + "': bad stale_ms");
  auto v = std::make_unique<test::FakeVenue>(id, cfg.name);
  v->load_error = g_call.load_error;
  v->refused = g_call.refused;
  v->readiness_.amends = 0;
  return v;
}

constexpr VenueKeySpec kFakeKeys[] = {
    {"depth", VenueKeyType::Integer, 0, "book depth (20)"},
    {"ratio", VenueKeyType::Number, 0, "a ratio (0.5)"},
    {"spot", VenueKeyType::Boolean, 0, "spot only (false)"},
    {"levels", VenueKeyType::IntegerArray, 0, "levels ([])"},
    {"label", VenueKeyType::String, 0, "a label ()"},
};
constexpr VenueKeySpec kStrictKeys[] = {
    {"account", VenueKeyType::String, 1, "the account (required)"},
};
constexpr std::string_view kFakeAliases[] = {"fk"};

// Capability bytes: 0 credentials, 1 paper in dry run, 2 paper amends, 7 source binding.
const VenueKind kFakeKind{"fake", "a test kind", kFakeAliases, kFakeKeys,
                          {1, 1, 1, 0, 0, 0, 0, 1}, &fake_factory};
const VenueKind kStrictKind{"strict", "a kind with a required key", {}, kStrictKeys,
                            {1, 0, 0, 0, 0, 0, 0, 0}, &fake_factory};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_call = FactoryCall{};
    ASSERT_TRUE(add_venue_kind(registry, kFakeKind));
    ASSERT_TRUE(add_venue_kind(registry, kStrictKind));
    tables.resize(1);
    tables[0].name = "v0";
    tables[0].kind = "fake";
  }
  VenueBuild build(const VenueSetup& setup = {}, std::size_t index = 0) {
    return build_venue(registry, tables, index, setup, *instruments);
  }

  std::vector<VenueKind> registry;
  std::vector<VenueConfig> tables;
  std::unique_ptr<InstrumentTable> instruments = std::make_unique<InstrumentTable>();
};

TEST(VenueKinds, TwelveRowsAfterTwoRegistrationsAndFakeKinds) {
  std::vector<VenueKind> table;
  ASSERT_TRUE(add_venue_kind(table, kFakeKind));
  register_venue_kinds(table);
  register_venue_kinds(table);
  EXPECT_EQ(table.size(), 13u);
  EXPECT_EQ(find_venue_kind(table, "sim")->kind, "binance_spot");
  EXPECT_EQ(find_venue_kind(table, "binance")->kind, "binance_spot");
  EXPECT_EQ(find_venue_kind(table, "Sim"), nullptr);
  EXPECT_EQ(find_venue_kind(table, "fk")->kind, "fake");
  EXPECT_FALSE(venue_kind_built(*find_venue_kind(table, "okx")));
  EXPECT_TRUE(venue_kind_built(*find_venue_kind(table, "fake")));
}

TEST(VenueKinds, AddStepSkipsBadRows) {
  std::vector<VenueKind> table;
  ASSERT_TRUE(add_venue_kind(table, kFakeKind));
  constexpr std::string_view same[] = {"other"};
  constexpr std::string_view self[] = {"x"};
  constexpr std::string_view empty[] = {""};
  const VenueKind rows[] = {
      {"", "", {}, {}, {}, &fake_factory},         // no kind
      {"x", "", {}, {}, {}, nullptr},              // no factory
      {"x", "", self, {}, {}, &fake_factory},      // alias equals kind
      {"x", "", empty, {}, {}, &fake_factory},     // empty alias
      {"fk", "", same, {}, {}, &fake_factory},     // kind taken as an alias
      {"y", "", kFakeAliases, {}, {}, &fake_factory},  // alias taken
  };
  for (const VenueKind& r : rows) EXPECT_FALSE(add_venue_kind(table, r)) << r.kind;
  EXPECT_EQ(table.size(), 1u);
}

TEST(VenueKinds, BuiltRowKeepsItsPlace) {
  std::vector<VenueKind> table;
  VenueKind okx = kFakeKind;
  okx.kind = "okx";
  okx.aliases = {};
  register_venue_kinds(table, std::span<const VenueKind>(&okx, 1));
  ASSERT_EQ(table.size(), 12u);
  EXPECT_EQ(table[11].kind, "okx");
  EXPECT_TRUE(venue_kind_built(table[11]));
  EXPECT_FALSE(venue_kind_built(table[0]));

  // The loader registered the stand-ins first; the session's call still installs okx.
  std::vector<VenueKind> later;
  register_venue_kinds(later);
  const VenueKind* slot = find_venue_kind(later, "okx");
  register_venue_kinds(later, std::span<const VenueKind>(&okx, 1));
  ASSERT_EQ(later.size(), 12u);
  EXPECT_EQ(find_venue_kind(later, "okx"), slot);
  EXPECT_TRUE(venue_kind_built(*slot));
  EXPECT_EQ(slot->keys.size(), std::size(kFakeKeys));
}

TEST(VenueKeyTypes, ValueChecks) {
  struct Case {
    VenueKeyType type;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {VenueKeyType::Integer, "+5", true},  {VenueKeyType::Integer, "-12", true},
      {VenueKeyType::Integer, "-", false},  {VenueKeyType::Integer, "", false},
      {VenueKeyType::Integer, "1.5", false}, {VenueKeyType::Integer, "12a", false},
      {VenueKeyType::Number, "1e3", true},  {VenueKeyType::Number, "0.25", true},
      {VenueKeyType::Number, "", false},    {VenueKeyType::Number, "3abc", false},
      {VenueKeyType::Number, "1e999", false},
      {VenueKeyType::Boolean, "true", true}, {VenueKeyType::Boolean, "True", false},
      {VenueKeyType::Boolean, "1", false},
      {VenueKeyType::IntegerArray, "[]", true}, {VenueKeyType::IntegerArray, "[1, 2]", true},
      {VenueKeyType::IntegerArray, "[", false}, {VenueKeyType::StringArray, "a]", false},
      {VenueKeyType::String, "", true},     {VenueKeyType::Any, "[x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(venue_key_type_name(c.type)) + " '" + c.text + "'");
    EXPECT_EQ(venue_key_value_ok(c.type, c.text), c.ok);
  }
  EXPECT_EQ(venue_key_type_name(VenueKeyType::IntegerArray), "integer array");
  EXPECT_EQ(venue_key_type_name(static_cast<VenueKeyType>(9)), "");
}

TEST(VenueKeyReaders, ExtraIntAndString) {
  const ConfigTextMap keys = {{"plus", "+5"},          {"neg", "-42"},   {"dash", "-"},
                              {"empty", ""},           {"big", "9223372036854775808"},
                              {"min", "-9223372036854775808"},           {"word", "12x"},
                              {"ok", "7"}};
  EXPECT_EQ(extra_int(&keys, "plus", 9), 9);
  EXPECT_EQ(extra_int(&keys, "neg", 9), -42);
  EXPECT_EQ(extra_int(&keys, "dash", 9), 9);
  EXPECT_EQ(extra_int(&keys, "empty", 9), 9);
  EXPECT_EQ(extra_int(&keys, "big", 9), 9);
  EXPECT_EQ(extra_int(&keys, "min", 9), INT64_MIN);
  EXPECT_EQ(extra_int(&keys, "word", 9), 9);
  EXPECT_EQ(extra_int(&keys, "ok", 9), 7);
  EXPECT_EQ(extra_int(&keys, "absent", 9), 9);
  EXPECT_EQ(extra_int(nullptr, "ok", 9), 9);
  EXPECT_EQ(extra_string(&keys, "neg"), "-42");
  EXPECT_EQ(extra_string(&keys, "absent"), "");
  EXPECT_EQ(extra_string(nullptr, "neg"), "");
}

TEST(VenueKeyReaders, StaleDead) {
  EXPECT_NO_THROW(check_stale_dead("a", 100, 100));
  try {
    check_stale_dead("a", 0, 100);
    FAIL() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "venue 'a': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 100)");
  }
  EXPECT_THROW(check_stale_dead("a", 200, 100), std::invalid_argument);
}

template <typename F>
std::string setting_error_of(F&& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(VenueKeyReaders, StaleDeadWithinThirtyTwoBits) {
  struct Case {
    int64_t stale, dead;
    const char* error;
  };
  const Case cases[] = {
      {100, 4'294'967'295, "(no error)"},
      {4'294'967'295, 4'294'967'295, "(no error)"},
      {100, 4'294'967'296, "venue 'a': dead_ms 4294967296 is above 4294967295"},
      {4'294'967'296, 4'294'967'296, "venue 'a': stale_ms 4294967296 is above 4294967295"},
      {0, 100, "venue 'a': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 100)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(setting_error_of([&] { check_stale_dead_u32("a", c.stale, c.dead); }), c.error);
  }
}

TEST(VenueKeyReaders, ClampedIntegersAreMovedIntoRangeAndSaidSo) {
  const ConfigTextMap keys = {{"low", "-5"}, {"high", "900"}, {"in", "42"}, {"bad", "4x"}};
  struct Case {
    const char* key;
    int64_t fallback;
    int64_t used;
    const char* warning;  // empty: none
  };
  const Case cases[] = {
      {"low", 7, 0, "venue 'v': low -5 -> 0"},
      {"high", 7, 100, "venue 'v': high 900 -> 100"},
      {"in", 7, 42, ""},
      {"bad", 7, 7, ""},  // the fallback, inside the range
      {"absent", 500, 100, "venue 'v': absent 500 -> 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    (void)::quovix::test::drain_log();
    SetupWarningCapture kept;
    EXPECT_EQ(extra_int_clamped(&keys, "v", c.key, c.fallback, 0, 100), c.used);
    const std::string log = ::quovix::test::drain_log();
    if (*c.warning == '\0') {
      EXPECT_EQ(log.find("venue 'v'"), std::string::npos) << log;
      EXPECT_TRUE(kept.lines.empty());
    } else {
      EXPECT_EQ(::quovix::test::count_of(log, c.warning), 1u) << log;
      // A check keeps the line the log got, word for word.
      EXPECT_EQ(kept.lines, std::vector<std::string>{c.warning});
    }
  }
  // Nested: the inner capture keeps what is said while it lives, the outer the rest.
  SetupWarningCapture outer;
  {
    SetupWarningCapture inner;
    warn_clamp("v", "k", 1, 2);
    EXPECT_EQ(inner.lines.size(), 1u);
  }
  warn_clamp("v", "k", 3, 4);
  EXPECT_EQ(outer.lines, std::vector<std::string>{"venue 'v': k 3 -> 4"});
  EXPECT_EQ(extra_int_clamped(nullptr, "v", "in", 3, 0, 100), 3);
}

TEST(VenueKeyReaders, SettingErrorsNameTheVenue) {
  EXPECT_EQ(setting_error_of([] { fail_venue_setting("drb", "ws_url is required"); }),
            "venue 'drb': ws_url is required");
}

TEST_F(RegistryTest, UnsupportedKindListsEveryRegisteredName) {
  tables[0].kind = "Sim";
  const VenueBuild b = build();
  EXPECT_FALSE(b);
  EXPECT_EQ(b.exit_code, 3);
  EXPECT_EQ(b.message.rfind("venue 'v0': unsupported kind 'Sim' (registered: fake, fk, strict, "
                            "binance_spot, binance, sim, binance_usdm, bybit, bybit_spot, ",
                            0),
            0u)
      << b.message;
  EXPECT_NE(b.message.find("nasdaq_itch, okx)"), std::string::npos) << b.message;
}

TEST_F(RegistryTest, UnbuiltKindIsReportedBeforeItsKeys) {
  tables[0].kind = "sim";
  tables[0].extra = {{"anything", "1"}};
  const VenueBuild b = build();
  EXPECT_EQ(b.exit_code, 3);
  EXPECT_EQ(b.message, "venue 'v0': kind 'sim' is not built yet");
}

TEST_F(RegistryTest, KeyErrorsCarryLineAndColumn) {
  struct Case {
    const char* kind;
    ConfigTextMap extra;
    std::string message;
  };
  const Case cases[] = {
      {"fake", {{"nope", "1"}},
       "unknown key 'venues.v0.nope' (the fake connector does not have it) (line 7:1)"},
      {"fk", {{"depth", "-"}}, "'venues.v0.depth' has the wrong type (expected integer) (line 7:1)"},
      {"fake", {{"levels", "3"}},
       "'venues.v0.levels' has the wrong type (expected integer array) (line 7:1)"},
      {"strict", {}, "missing required key 'venues.v0.account'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    tables[0].kind = c.kind;
    tables[0].extra = c.extra;
    tables[0].extra_lines.clear();
    for (const auto& [k, v] : c.extra) tables[0].extra_lines[k] = 7;
    const VenueBuild b = build();
    EXPECT_EQ(b.exit_code, 3);
    EXPECT_EQ(b.message, c.message);
  }
  EXPECT_EQ(g_call.calls, 0);
  // Unknown line: no position.
  tables[0].kind = "fake";
  tables[0].extra = {{"nope", "1"}};
  tables[0].extra_lines.clear();
  EXPECT_EQ(build().message, "unknown key 'venues.v0.nope' (the fake connector does not have it)");
}

TEST_F(RegistryTest, GoodKeysReachTheFactory) {
  tables[0].extra = {{"depth", "+5"}, {"ratio", "1e3"}, {"spot", "true"}, {"levels", "[1]"}};
  const VenueBuild b = build();
  ASSERT_TRUE(b) << b.message;
  EXPECT_EQ(b.venue->id().get(), 0);
  EXPECT_EQ(g_call.calls, 1);
  EXPECT_EQ(static_cast<test::FakeVenue&>(*b.venue).loads, 1);
  // "+5" passes the check, but the reader gives the fallback.
  EXPECT_EQ(extra_int(&tables[0].extra, "depth", 20), 20);
}

TEST_F(RegistryTest, FactoryAndReferenceDataFailures) {
  g_call.throw_bad = true;
  VenueBuild b = build();
  EXPECT_EQ(b.exit_code, 3);
  EXPECT_EQ(b.message, "venue 'v0': bad stale_ms");
  g_call.throw_bad = false;
  g_call.load_error = "BTCUSDT is not listed";
  b = build();
  EXPECT_EQ(b.exit_code, 4);
  EXPECT_EQ(b.message, "BTCUSDT is not listed");
  g_call.refused = true;
  b = build();
  EXPECT_EQ(b.exit_code, 3);
  EXPECT_FALSE(b.venue);
}

// A CA file the connections could not load is a setting's error before the venue is built,
// not an exception on the venue's thread once it connects.
TEST_F(RegistryTest, CaFileMustHoldCertificates) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("quovix-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  const std::string good = write("ca.pem", ::quovix::test::test_certs().ca);
  struct Case {
    std::string file;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {good, true},
      {(dir / "missing.pem").string(), false},
      {write("junk.pem", "not a certificate\n"), false},
      {write("empty.pem", ""), false},
      {dir.string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    tables[0].ca_file = c.file;
    const VenueBuild b = build();
    if (c.ok) {
      EXPECT_TRUE(b) << b.message;
      continue;
    }
    EXPECT_FALSE(b.venue);
    EXPECT_EQ(b.exit_code, 3);
    EXPECT_EQ(b.message.rfind("venues.v0.ca_file: cannot load '" + c.file + "' as PEM certificates (", 0),
              0u)
        << b.message;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(RegistryTest, FactoryContextAndPools) {
  tables.resize(3);
  tables[1].name = "v1";
  tables[1].kind = "fake";
  tables[1].pool_of = "v0";
  tables[2].name = "v2";
  tables[2].kind = "fake";
  tables[2].pool_of = "gone";
  tables[2].public_only = true;
  const VenueSetup setup{false, "/tmp/rec", true, "/tmp/state"};
  const VenueFactoryContext c0 = make_factory_context(tables, 0, setup);
  EXPECT_EQ(c0.pool_primary, 255);
  EXPECT_EQ(c0.in_pool, 1);  // v1 names it
  EXPECT_EQ(c0.orders_off, 0);
  EXPECT_EQ(c0.record_dir, "/tmp/rec");
  EXPECT_EQ(c0.busy_spin, 1);
  EXPECT_EQ(c0.state_dir, "/tmp/state");
  const VenueFactoryContext c1 = make_factory_context(tables, 1, setup);
  EXPECT_EQ(c1.pool_primary, 0);
  EXPECT_EQ(c1.in_pool, 1);
  const VenueFactoryContext c2 = make_factory_context(tables, 2, setup);
  EXPECT_EQ(c2.pool_primary, 255);
  EXPECT_EQ(c2.in_pool, 1);
  EXPECT_EQ(c2.orders_off, 1);
  EXPECT_EQ(make_factory_context(tables, 0, VenueSetup{true, "", false, ""}).orders_off, 1);
}

TEST_F(RegistryTest, DryRunWrapsUnlessPublicOnly) {
  VenueBuild b = build(VenueSetup{true, "", false, ""});
  ASSERT_TRUE(b) << b.message;
  auto* paper = dynamic_cast<live::PaperVenue*>(b.venue.get());
  ASSERT_NE(paper, nullptr);
  EXPECT_EQ(paper->readiness().amends, 1);  // the kind's byte, not the venue's 0
  EXPECT_EQ(paper->name(), "v0");

  tables[0].public_only = true;
  b = build(VenueSetup{true, "", false, ""});
  ASSERT_TRUE(b);
  EXPECT_EQ(dynamic_cast<live::PaperVenue*>(b.venue.get()), nullptr);

  tables[0].public_only = false;
  tables[0].kind = "strict";
  tables[0].extra = {{"account", "a"}};
  b = build(VenueSetup{true, "", false, ""});  // no paper_in_dry_run
  ASSERT_TRUE(b);
  EXPECT_EQ(dynamic_cast<live::PaperVenue*>(b.venue.get()), nullptr);
  b = build(VenueSetup{false, "", false, ""});
  EXPECT_EQ(dynamic_cast<live::PaperVenue*>(b.venue.get()), nullptr);
}

bool has_ipv6_loopback() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET6 &&
        std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, &in6addr_loopback,
                    16) == 0) {
      found = true;
    }
  }
  ::freeifaddrs(list);
  return found;
}

TEST(SourceAddress, Checks) {
  struct Case {
    const char* ip;
    const char* iface;
    const char* error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"127.0.0.1", "", ""},
      {"127.0.0.2", "", ""},  // covered by lo's 255.0.0.0
      {"", "lo", ""},
      {"127.0.0.1", "lo", "source_ip and source_interface are exclusive: name one"},
      {"localhost", "", "source_ip 'localhost' is not an IPv4 or IPv6 address"},
      {"192.0.2.77", "", "source_ip 192.0.2.77 is not an address of this host"},
      {"2001:db8::7", "", "source_ip 2001:db8::7 is not an address of this host"},
      {"", "qvnosuchif0", "source_interface qvnosuchif0 does not exist on this host"},
      {"", "a-name-of-16-chr", "source_interface 'a-name-of-16-chr' is longer than an interface "
                               "name can be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + "/" + c.iface);
    EXPECT_EQ(check_source_address(c.ip, c.iface), c.error);
  }
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no ::1 on this host";
  EXPECT_EQ(check_source_address("::1", ""), "");
}

TEST_F(RegistryTest, SourceErrorsAndBinding) {
  tables[0].source_ip = "192.0.2.77";
  VenueBuild b = build();
  EXPECT_EQ(b.exit_code, 3);
  EXPECT_EQ(b.message, "venues.v0: source_ip 192.0.2.77 is not an address of this host");
  EXPECT_EQ(g_call.calls, 0);

  tables[0].source_ip.clear();
  tables[0].source_interface = "lo";
  EXPECT_TRUE(build());  // fake binds to a source
  tables[0].kind = "strict";
  tables[0].extra = {{"account", "a"}};
  b = build();
  EXPECT_EQ(b.message, "venues.v0: connector 'strict' cannot bind its connections to a source address");
}

}  // namespace
}  // namespace quovix::venues
