// A kind's key table read through VenueKeyReader: defaults, each range mode with its
// warning or refusal, flags, numbers, word choices, the stale/dead pair, a key without a
// row, and the defaults as the reference prints them.

#include "quovix/venues/keys/venue_keys.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace quovix::venues {
namespace {

using ::quovix::test::drain_log;

constexpr VenueKeySpec kRows[] = {
    int_key("plain", 7, as_read(), "taken as written (default 7)"),
    int_key("clamp", 50, clamped(1, 100), "1 to 100 (default 50)"),
    int_key("window", 60, off_or_clamped(10, 120), "0 off, else 10 to 120 (default 60)"),
    int_key("floor", 10, raised_to(10), "at least 10 (default 10)"),
    int_key("bounded", 20, refused_outside(1, 256), "1 to 256 (default 20)"),
    flag_key("on", true, "(default true)"),
    flag_key("off", false, "(default false)"),
    number_key("share", 0.9, "(default 0.9)"),
    text_key("mode", "a (default) | b", "a"),
    text_key("url", "a URL"),
};

struct KvkIntCase {
  const char* key;
  const char* value;  // nullptr: absent
  int64_t used;
  const char* warning;  // empty: none
};

TEST(VenueKeyReaderTest, IntegersTakeTheirDefaultAndTheirRowsRange) {
  const KvkIntCase cases[] = {
      {"plain", nullptr, 7, ""},
      {"plain", "-40", -40, ""},
      {"plain", "12x", 7, ""},  // not a number: the default, as extra_int reads it
      {"clamp", nullptr, 50, ""},
      {"clamp", "0", 1, "venue 'v': clamp 0 -> 1"},
      {"clamp", "101", 100, "venue 'v': clamp 101 -> 100"},
      {"clamp", "100", 100, ""},
      {"window", "0", 0, ""},
      {"window", "-5", 0, "venue 'v': window -5 -> 0"},
      {"window", "3", 10, "venue 'v': window 3 -> 10"},
      {"window", "500", 120, "venue 'v': window 500 -> 120"},
      {"window", "30", 30, ""},
      {"floor", "2", 10, ""},  // raised without a word
      {"floor", "99", 99, ""},
      {"bounded", nullptr, 20, ""},
      {"bounded", "", 20, ""},
      {"bounded", "256", 256, ""},
  };
  for (const KvkIntCase& k : cases) {
    SCOPED_TRACE(std::string(k.key) + "=" + (k.value != nullptr ? k.value : "(absent)"));
    ConfigTextMap map;
    if (k.value != nullptr) map[k.key] = k.value;
    (void)drain_log();
    const VenueKeyReader r("v", kRows, &map);
    EXPECT_EQ(r.integer(k.key), k.used);
    const std::string log = drain_log();
    if (std::string(k.warning).empty()) {
      EXPECT_EQ(log.find("->"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(k.warning), std::string::npos) << log;
    }
  }
}

TEST(VenueKeyReaderTest, ARefusedIntegerNamesTheVenueTheKeyAndTheRange) {
  for (const char* bad : {"0", "257", "-3", "+5", "1 0", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    const ConfigTextMap map{{"bounded", bad}};
    const VenueKeyReader r("v", kRows, &map);
    try {
      (void)r.integer("bounded");
      ADD_FAILURE() << "no refusal";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "venues.v.bounded: expected an integer from 1 to 256");
    }
  }
  const ConfigTextMap map{{"n", "18446744073709551615"}};
  EXPECT_EQ(read_bounded_key("v", &map, "n", 1, 0, UINT64_MAX), UINT64_MAX);
}

TEST(VenueKeyReaderTest, FlagsNumbersTextsAndChoicesFallBackToTheirRows) {
  const VenueKeyReader none("v", kRows, nullptr);
  EXPECT_TRUE(none.flag("on"));
  EXPECT_FALSE(none.flag("off"));
  EXPECT_DOUBLE_EQ(none.number("share"), 0.9);
  EXPECT_EQ(none.text("mode"), "a");
  EXPECT_EQ(none.text("url"), "");
  EXPECT_FALSE(none.given("url"));

  const ConfigTextMap map{
      {"on", "false"}, {"off", "true"}, {"share", "0.25"}, {"mode", "b"}, {"url", ""}};
  const VenueKeyReader r("v", kRows, &map);
  EXPECT_FALSE(r.flag("on"));
  EXPECT_TRUE(r.flag("off"));
  EXPECT_DOUBLE_EQ(r.number("share"), 0.25);
  EXPECT_TRUE(r.given("url"));
  constexpr std::string_view kWords[] = {"a", "b"};
  EXPECT_EQ(r.choice("mode", kWords), 1u);
  EXPECT_EQ(none.choice("mode", kWords), 0u);
  const ConfigTextMap typo{{"mode", "B"}, {"share", "0.5x"}};
  const VenueKeyReader t("v", kRows, &typo);
  EXPECT_EQ(t.choice("mode", kWords), 2u);
  EXPECT_DOUBLE_EQ(t.number("share"), 0.9);
}

TEST(VenueKeyReaderTest, StaleAndDeadAreHeldToTheirOrderAnd32Bits) {
  constexpr VenueKeySpec kTiming[] = {
      common_keys::stale_ms_2000(clamped(0, kKeyI64Max)),
      int_key("dead_ms", 10000, clamped(0, kKeyI64Max), "(default 10000)"),
  };
  const VenueKeyReader defaults("v", kTiming, nullptr);
  EXPECT_EQ(defaults.stale_dead_u32().stale_ms, 2000u);
  EXPECT_EQ(defaults.stale_dead_u32().dead_ms, 10000u);
  const ConfigTextMap late{{"stale_ms", "20000"}};
  EXPECT_THROW((void)VenueKeyReader("v", kTiming, &late).stale_dead_u32(), std::invalid_argument);
  const ConfigTextMap wide{{"dead_ms", "4294967296"}};
  try {
    (void)VenueKeyReader("v", kTiming, &wide).stale_dead_u32();
    ADD_FAILURE() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "venue 'v': dead_ms 4294967296 is above 4294967295");
  }
}

TEST(VenueKeyReaderTest, AKeyWithoutARowIsTheFactorysFault) {
  const VenueKeyReader r("v", kRows, nullptr);
  EXPECT_THROW((void)r.integer("missing"), std::logic_error);
  EXPECT_THROW((void)r.flag("missing"), std::logic_error);
}

TEST(VenueKeyReaderTest, DefaultsPrintAsTheReferenceShowsThem) {
  EXPECT_EQ(venue_key_default_text(kRows[0]), "7");
  EXPECT_EQ(venue_key_default_text(kRows[5]), "true");
  EXPECT_EQ(venue_key_default_text(kRows[6]), "false");
  EXPECT_EQ(venue_key_default_text(kRows[7]), "0.9");
  EXPECT_EQ(venue_key_default_text(kRows[8]), "a");
  EXPECT_EQ(venue_key_default_text(kRows[9]), "");
  EXPECT_EQ(venue_key_default_text(
                marked_int_key("depth", 0, as_read(), "default: chosen at subscription")),
            "");
}

}  // namespace
}  // namespace quovix::venues
