#include "quovix/config/config_keys.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/toml_readers.hpp"
#include "quovix/config/config.hpp"
#include "quovix/config/config_toml.hpp"

namespace quovix {
namespace {

TEST(ConfigKeys, SectionsRunInTableOrder) {
  // Runs of consecutive rows with the same section, as the key table lays them out.
  const std::vector<std::pair<std::string, int>> expected = {
      {"engine", 48},
      {"venues.*", 20},
      {"venues.*.fees", 2},
      {"venues.*", 1},
      {"venues.*.treasury", 16},
      {"instruments[]", 19},
      {"strategy", 6},
      {"strategy.params", 1},
      {"risk", 16},
      {"risk.underlying.*", 1},
      {"gateway", 8},
      {"gateway.underlying.*", 1},
      {"gateway", 1},
      {"gateway.shared.*", 1},
      {"accounting", 2},
      {"accounting.fx", 1},
      {"accounting", 4},
      {"logging", 4},
      {"sim", 1},
      {"sim.*", 1},
      {"backtest", 1},
      {"backtest.*", 1},
  };
  std::vector<std::pair<std::string, int>> runs;
  for (const ConfigKey& row : config_keys()) {
    if (runs.empty() || runs.back().first != row.section)
      runs.emplace_back(std::string(row.section), 0);
    ++runs.back().second;
  }
  EXPECT_EQ(runs, expected);
  EXPECT_EQ(config_keys().size(), 156u);
}

TEST(ConfigKeys, RowsAreUniqueAndOnlyTheDocumentedOnesRequired) {
  std::set<std::string> seen;
  std::set<std::string> required;
  for (const ConfigKey& row : config_keys()) {
    const std::string id = std::string(row.section) + "." + std::string(row.key);
    EXPECT_TRUE(seen.insert(id).second) << id;
    EXPECT_FALSE(row.help.empty()) << id;
    if (row.required != 0) required.insert(id);
  }
  const std::set<std::string> expected = {
      "venues.*.kind",
      "instruments[].venue",
      "instruments[].symbol",
      "instruments[].tick",
      "instruments[].lot",
      "strategy.name",
      "risk.underlying.*.max_net",
      "gateway.underlying.*.max_net",
  };
  EXPECT_EQ(required, expected);
}

TEST(ConfigKeys, FindIsExactWithTheWildcardAsFallback) {
  struct Case {
    const char* section;
    const char* key;
    const char* found_section;  // null: no row
    const char* found_key;
  };
  const Case cases[] = {
      {"engine", "cpu", "engine", "cpu"},
      {"engine", "CPU", nullptr, nullptr},
      {"engine", "cp", nullptr, nullptr},
      {"engin", "cpu", nullptr, nullptr},
      {"venues.*", "kind", "venues.*", "kind"},
      {"venues.*", "depth_levels", nullptr, nullptr},
      {"strategy.params", "anything", "strategy.params", "*"},
      {"accounting.fx", "BTC", "accounting.fx", "*"},
      {"accounting", "fx", "accounting", "fx"},
      {"sim", "port", "sim", "*"},
      {"gateway", "check_balance", "gateway", "check_balance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " / " + c.key);
    const ConfigKey* row = find_config_key(c.section, c.key);
    if (c.found_section == nullptr) {
      EXPECT_EQ(row, nullptr);
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->section, c.found_section);
    EXPECT_EQ(row->key, c.found_key);
  }
}

TEST(ConfigKeys, KindWords) {
  EXPECT_EQ(config_kind_word(ConfigKeyKind::String), "string");
  EXPECT_EQ(config_kind_word(ConfigKeyKind::Number), "number");
  EXPECT_EQ(config_kind_word(ConfigKeyKind::IntegerArray), "integer array");
  EXPECT_EQ(config_kind_word(ConfigKeyKind::StringArray), "string array");
  EXPECT_EQ(config_kind_word(static_cast<ConfigKeyKind>(9)), "");
}

TEST(ConfigKeys, KindMatchesValues) {
  const toml::table doc = toml::parse(std::string_view(R"(
s = "x"
i = 3
f = 1.5
b = true
e = []
ia = [1, 2]
sa = ["a", "b"]
mixed = [1, "a"]
t = { a = 1 }
d = 2025-01-02
)"),
                                      std::string_view("k.toml"));
  using K = ConfigKeyKind;
  struct Case {
    K kind;
    const char* value;
    bool matches;
  };
  const Case cases[] = {
      {K::String, "s", true},
      {K::String, "i", false},
      {K::Integer, "i", true},
      {K::Integer, "f", false},
      {K::Number, "i", true},
      {K::Number, "f", true},
      {K::Number, "s", false},
      {K::Boolean, "b", true},
      {K::Boolean, "i", false},
      {K::IntegerArray, "ia", true},
      {K::IntegerArray, "e", true},
      {K::IntegerArray, "sa", false},
      {K::IntegerArray, "mixed", false},
      {K::StringArray, "sa", true},
      {K::StringArray, "e", true},
      {K::StringArray, "mixed", false},
      {K::Table, "t", true},
      {K::Table, "ia", false},
      {K::Any, "d", true},
      {K::Any, "t", true},
      {static_cast<K>(8), "s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " as kind " + std::to_string(static_cast<int>(c.kind)));
    EXPECT_EQ(kind_matches(c.kind, *doc.get(c.value)), c.matches);
  }
}

TEST(ConfigKeys, VerbatimHelpTexts) {
  struct Case {
    const char* section;
    const char* key;
    const char* help;
  };
  const Case cases[] = {
      {"engine", "spin_mode",
       "busy (spin forever) | adaptive (spin briefly, then block until work arrives; use on WSL2 "
       "and laptops) (default adaptive)"},
      {"engine", "net_backend",
       "event loop of quovix-live and quovix-sim-exchange: epoll | io_uring (Linux 5.13 or newer; "
       "falls back to epoll with a warning) (default epoll)"},
      {"venues.*", "kind",
       "name of a registered connector; the keys it adds to this section are its own (see "
       "Connectors below)"},
      {"instruments[]", "tick", "price increment, decimal"},
      {"strategy.params", "*", "strategy parameters (validated by the schema)"},
      {"accounting.fx", "*", "FX source of one settlement currency"},
      {"sim", "*", "simulator settings"},
      {"sim.*", "*", "simulator sub-tables"},
      {"backtest", "*", "backtester settings"},
      {"backtest.*", "*", "backtester sub-tables"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "." + c.key);
    const ConfigKey* row = find_config_key(c.section, c.key);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->help, c.help);
  }
}

// The default a help text names must be the value the loader really defaults to: the
// effective configuration of a minimal document writes those defaults out.
TEST(ConfigKeys, HelpDefaultsAgreeWithTheLoadedDefaults) {
  // Each setting below that leaves its default is listed in `changed`; it brings the other
  // keys of its section into the document.
  const Config c = parse_config(R"(
[venues.a]
kind = "okx"
fill_audit_interval_s = 30
[venues.a.treasury]
[venues.b]
kind = "okx"
pool_of = "a"
[[instruments]]
venue = "a"
symbol = "X"
tick = 1
lot = 1
[gateway]
burst = 3
[accounting]
stale_fx_ms = 30000
)",
                                {}, "");
  const std::set<std::string> changed = {"venues.*.fill_audit_interval_s", "gateway.burst",
                                         "accounting.stale_fx_ms"};
  const toml::table doc = toml::parse(config_to_toml(c), std::string_view("effective"));
  const auto table_of = [&](std::string_view section) -> const toml::table* {
    if (section == "venues.*") return doc.at_path("venues.a").as_table();
    if (section == "venues.*.fees") return doc.at_path("venues.a.fees").as_table();
    if (section == "venues.*.treasury") return doc.at_path("venues.a.treasury").as_table();
    if (section == "instruments[]") return doc.at_path("instruments[0]").as_table();
    return doc.at_path(section).as_table();
  };
  // The default a help text names: its closing "(default V)".
  const auto named_default = [](std::string_view help, std::string& out) {
    const std::size_t at = help.rfind("(default ");
    if (at == std::string_view::npos || !help.ends_with(")")) return false;
    out = std::string(help.substr(at + 9, help.size() - at - 10));
    return true;
  };
  int checked = 0;
  for (const ConfigKey& row : config_keys()) {
    std::string named;
    if (!named_default(row.help, named)) continue;
    const toml::table* t = table_of(row.section);
    const toml::node* value = t == nullptr ? nullptr : t->get(row.key);
    if (value == nullptr) continue;  // written only when it differs from the default
    const std::string id = std::string(row.section) + "." + std::string(row.key);
    if (changed.count(id) != 0) continue;
    SCOPED_TRACE(id);
    const std::string text = format_toml_value(*value);
    if (named == "empty") {
      EXPECT_TRUE(text.empty() || text == "[]") << text;
    } else {
      EXPECT_EQ(text, named);
    }
    ++checked;
  }
  EXPECT_GE(checked, 105);
}

}  // namespace
}  // namespace quovix
