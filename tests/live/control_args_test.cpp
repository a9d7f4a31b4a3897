// Command arguments: every flag's errors, scopes across two venues, pairs, and the
// whole-number readers of the limits command.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "control_test_support.hpp"
#include "quovix/live/control_args.hpp"

namespace quovix::live {
namespace {

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> w;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) w.push_back(text.substr(start, i - start));
  }
  return w;
}

const ControlFlags kAll{true, true, true, true};

struct ArgCase {
  const char* words;
  ControlFlags flags;
  const char* error;
  uint32_t instrument;
  uint8_t venue;
};

TEST(ControlArgs, Table) {
  const std::string source39(39, 's');
  const std::string source40(40, 's');
  const std::string with39 = "--source " + source39;
  const std::string with40 = "--source " + source40;
  const ArgCase cases[] = {
      {"-i ETHUSDT", {}, "", 1, 255},
      {"--instrument okx:BTCUSDT", {}, "", 2, 255},
      {"-i bn:BTCUSDT", {}, "", 0, 255},
      {"-i :ETHUSDT", {}, "", 1, 255},
      {"-i BTCUSDT", {},
       "'BTCUSDT' is on more than one venue; use --instrument <venue>:<symbol>", 4294967295u,
       255},
      {"-i :BTCUSDT", {},
       "':BTCUSDT' is on more than one venue; use --instrument <venue>:<symbol>", 4294967295u,
       255},
      {"-i kraken:BTCUSDT", {}, "no venue named 'kraken'", 4294967295u, 255},
      {"-i bn:SOLUSDT", {}, "no instrument named 'bn:SOLUSDT'", 4294967295u, 255},
      {"-i btcusdt", {}, "no instrument named 'btcusdt'", 4294967295u, 255},
      {"-i", {}, "-i needs a symbol", 4294967295u, 255},
      {"--instrument", {}, "--instrument needs a symbol", 4294967295u, 255},
      {"-i ETHUSDT -i SOLUSDT", {}, "", 3, 255},
      {"--venue okx", kAll, "", 4294967295u, 1},
      {"--venue okx --venue bn", kAll, "", 4294967295u, 0},
      {"--venue", kAll, "--venue needs a name", 4294967295u, 255},
      {"--venue kraken", kAll, "no venue named 'kraken'", 4294967295u, 255},
      {"--venue bn", {}, "--venue is not a flag of this command", 4294967295u, 255},
      {"--Venue bn", kAll, "unexpected argument '--Venue'", 4294967295u, 255},
      {"-i ETHUSDT --venue", kAll, "--venue needs a name", 1, 255},
      {"--source", kAll, "--source needs a name, e.g. manual or scheduled:drain", 4294967295u,
       255},
      {"--source manual", {}, "--source is not a flag of this command", 4294967295u, 255},
      {with39.c_str(), kAll, "", 4294967295u, 255},
      {with40.c_str(), kAll, "--source is at most 39 bytes", 4294967295u, 255},
      {"--max-slippage-bps", kAll, "--max-slippage-bps needs a number", 4294967295u, 255},
      {"--max-slippage-bps 5", {}, "--max-slippage-bps is not a flag of this command",
       4294967295u, 255},
      {"--max-slippage-bps 0", kAll, "--max-slippage-bps needs whole basis points > 0",
       4294967295u, 255},
      {"--max-slippage-bps -5", kAll, "--max-slippage-bps needs whole basis points > 0",
       4294967295u, 255},
      {"--max-slippage-bps 1.5", kAll, "--max-slippage-bps needs whole basis points > 0",
       4294967295u, 255},
      {"--max-slippage-bps 5x", kAll, "--max-slippage-bps needs whole basis points > 0",
       4294967295u, 255},
      {"=x", kAll, "'=x' is not name=value", 4294967295u, 255},
      {"x=", kAll, "'x=' is not name=value", 4294967295u, 255},
      {"=", kAll, "'=' is not name=value", 4294967295u, 255},
      {"stray", kAll, "unexpected argument 'stray'", 4294967295u, 255},
      {"a=1", {}, "unexpected argument 'a=1'", 4294967295u, 255},
  };
  test::RecordingPlane r;
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.words);
    const std::vector<std::string_view> w = words_of(c.words);
    ControlArgs args;
    EXPECT_EQ(parse_control_args(r.plane, w, c.flags, args), c.error);
    EXPECT_EQ(args.instrument, c.instrument);
    EXPECT_EQ(args.venue, c.venue);
  }
}

TEST(ControlArgs, PairsSourceAndSlippageAreKept) {
  test::RecordingPlane r;
  const std::vector<std::string_view> w =
      words_of("a=b=c x=1 --source --venue --max-slippage-bps 12 x=2");
  ControlArgs args;
  ASSERT_EQ(parse_control_args(r.plane, w, kAll, args), "");
  ASSERT_EQ(args.pairs.size(), 3u);
  EXPECT_EQ(args.pairs[0].first, "a");
  EXPECT_EQ(args.pairs[0].second, "b=c");
  EXPECT_EQ(args.pairs[1].second, "1");
  EXPECT_EQ(args.pairs[2].second, "2");  // pairs are kept as typed; checks come later
  EXPECT_EQ(args.source, "--venue");     // a flag's value is the next word, whatever it is
  EXPECT_EQ(args.max_slippage_bps, 12);
}

TEST(ControlArgs, WithoutTablesOrLookup) {
  ControlPlane plane;
  ControlArgs args;
  const std::vector<std::string_view> instrument = {"-i", "BTCUSDT"};
  EXPECT_EQ(parse_control_args(plane, instrument, kAll, args),
            "this session has no instrument table");
  test::RecordingPlane r;
  r.plane.venue_by_name = nullptr;
  const std::vector<std::string_view> venue_part = {"-i", "bn:BTCUSDT"};
  EXPECT_EQ(parse_control_args(r.plane, venue_part, kAll, args), "no venue named 'bn'");
  const std::vector<std::string_view> venue = {"--venue", "bn"};
  EXPECT_EQ(parse_control_args(r.plane, venue, kAll, args), "no venue named 'bn'");
}

TEST(ControlArgs, ScopeText) {
  const InstrumentTable table = test::two_venue_table();
  EXPECT_EQ(scope_text(&table, 1, 255), " (instrument ETHUSDT)");
  EXPECT_EQ(scope_text(&table, 4294967295u, 255), " (every instrument)");
  EXPECT_EQ(scope_text(&table, 4294967295u, 2), " (venue 2)");
  EXPECT_EQ(scope_text(nullptr, 1, 255), " (every instrument)");
  EXPECT_EQ(scope_text(nullptr, 1, 0), " (venue 0)");
}

TEST(ControlArgs, WholeNumbers) {
  struct Case {
    const char* text;
    const char* error32;  // "" = accepted
    const char* error64;
    int64_t value;
  };
  const Case cases[] = {
      {"0", "", "", 0},
      {"-0", "", "", 0},
      {"42", "", "", 42},
      {"2147483647", "", "", 2147483647},
      {"2147483648", "'2147483648' is not a whole number from 0 to 2147483647", "",
       2147483648},
      {"9223372036854775807", "'9223372036854775807' is not a whole number from 0 to 2147483647",
       "", INT64_MAX},
      {"9223372036854775808", "'9223372036854775808' is not a whole number >= 0",
       "'9223372036854775808' is not a whole number >= 0", 0},
      {"-1", "'-1' is not a whole number >= 0", "'-1' is not a whole number >= 0", 0},
      {"", "'' is not a whole number >= 0", "'' is not a whole number >= 0", 0},
      {"+5", "'+5' is not a whole number >= 0", "'+5' is not a whole number >= 0", 0},
      {"1.5", "'1.5' is not a whole number >= 0", "'1.5' is not a whole number >= 0", 0},
      {"12a", "'12a' is not a whole number >= 0", "'12a' is not a whole number >= 0", 0},
      {" 7", "' 7' is not a whole number >= 0", "' 7' is not a whole number >= 0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t v32 = -99;
    EXPECT_EQ(read_whole_number32(c.text, v32), c.error32);
    EXPECT_EQ(v32, *c.error32 == '\0' ? static_cast<int32_t>(c.value) : -99);
    int64_t v64 = -99;
    EXPECT_EQ(read_whole_number64(c.text, v64), c.error64);
    EXPECT_EQ(v64, *c.error64 == '\0' ? c.value : -99);
  }
}

}  // namespace
}  // namespace quovix::live
