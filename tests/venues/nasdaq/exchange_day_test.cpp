#include "venues/nasdaq/exchange_day.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "quovix/codecs/itch/exchange_day_base.hpp"
#include "quovix/core/utc_time.hpp"

namespace quovix::venues::nasdaq {
namespace {

// ITCH 5.0 and OUCH 5.0 times are nanoseconds since midnight of the trading day, and the
// day is New York's (the 09:30 open reads 34,200,000,000,000):
// TotalView-ITCH 5.0 (03/06/2015), its Timestamp field;
// https://coryan.github.io/jaybeams/message__header_8hpp.html
// https://corp-web.b2bits.com/OUCH/api-reference/timestamps.html
constexpr int64_t kOpenNs = 34'200'000'000'000;

bool have_tzdata() {
  return std::filesystem::exists(std::string(kZoneinfoDir) + "/" + kExchangeZone);
}

int64_t utc(const char* text) { return parse_utc_timestamp_ns(text); }

TEST(ExchangeDay, DayStartIsNewYorkMidnightOfTheNewYorkDate) {
  if (!have_tzdata()) GTEST_SKIP() << "no " << kZoneinfoDir << "/" << kExchangeZone;
  struct Case {
    const char* name;
    const char* wall;
    const char* start;
  };
  const Case cases[] = {
      {"winter afternoon", "2026-01-14T18:00:00Z", "2026-01-14T05:00:00Z"},
      {"winter 19:30 EST, UTC already the next day", "2026-01-15T00:30:00Z",
       "2026-01-14T05:00:00Z"},
      {"winter 23:59:59 EST", "2026-01-15T04:59:59Z", "2026-01-14T05:00:00Z"},
      {"winter 00:00 EST starts the next day", "2026-01-15T05:00:00Z", "2026-01-15T05:00:00Z"},
      {"summer 20:30 EDT, UTC already the next day", "2026-07-01T00:30:00Z",
       "2026-06-30T04:00:00Z"},
      {"summer morning", "2026-07-01T14:00:00Z", "2026-07-01T04:00:00Z"},
      // Second Sunday of March: the day began on EST, the evening is on EDT.
      {"spring forward, 19:30 EDT", "2026-03-08T23:30:00Z", "2026-03-08T05:00:00Z"},
      {"spring forward, 21:30 EDT, UTC the next day", "2026-03-09T01:30:00Z",
       "2026-03-08T05:00:00Z"},
      {"spring forward, 01:59 EST before the turn", "2026-03-08T06:59:00Z", "2026-03-08T05:00:00Z"},
      // First Sunday of November: the day began on EDT, the evening is on EST.
      {"fall back, 20:30 EST, UTC the next day", "2026-11-02T01:30:00Z", "2026-11-01T04:00:00Z"},
      {"fall back, the day after begins on EST", "2026-11-02T12:00:00Z", "2026-11-02T05:00:00Z"},
  };
  const ExchangeZone zone = ExchangeZone::load(utc("2026-07-01T00:00:00Z"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zone.day_start(utc(c.wall)), utc(c.start));
  }
}

TEST(ExchangeDay, TheOpenTimestampIsHalfPastNineInNewYork) {
  if (!have_tzdata()) GTEST_SKIP() << "no " << kZoneinfoDir << "/" << kExchangeZone;
  const ExchangeZone zone = ExchangeZone::load(utc("2026-07-01T00:00:00Z"));
  // A session started at 07:00 New York time, in summer and in winter.
  EXPECT_EQ(zone.day_start(utc("2026-07-01T11:00:00Z")) + kOpenNs, utc("2026-07-01T13:30:00Z"));
  EXPECT_EQ(zone.day_start(utc("2026-01-14T12:00:00Z")) + kOpenNs, utc("2026-01-14T14:30:00Z"));
}

// Each message is dated from the day of its own receipt, or the day before when its time of
// day lies hours past the receipt's, so neither a day taken again before the message is
// applied nor a host clock some hours off moves it by a day. New York midnights of
// 2026-01-13, -14 and -15 (EST, 05:00 UTC); the venue holds the 14th as today.
TEST(ExchangeDay, AMessageIsDatedFromItsOwnDayWhateverTheHostClock) {
  constexpr int64_t kMinute = 60'000'000'000;
  const itch::ExchangeDayBase day{utc("2026-01-13T05:00:00Z"), utc("2026-01-14T05:00:00Z"),
                                  utc("2026-01-15T05:00:00Z")};
  const auto since = [](const char* wall, const char* midnight) {
    return static_cast<uint64_t>(utc(wall) - utc(midnight));
  };
  struct Case {
    const char* what;
    uint64_t since_midnight;
    int64_t recv;
    const char* dated;
  };
  const Case cases[] = {
      {"the live feed at the open", static_cast<uint64_t>(kOpenNs),
       utc("2026-01-14T14:30:00.000100Z"), "2026-01-14T14:30:00Z"},
      {"received the evening before, applied after the day was taken again",
       since("2026-01-14T04:59:59.900Z", "2026-01-13T05:00:00Z"), utc("2026-01-14T04:59:59.950Z"),
       "2026-01-14T04:59:59.900Z"},
      {"sent before midnight, received after it",
       since("2026-01-14T04:59:59.999Z", "2026-01-13T05:00:00Z"), utc("2026-01-14T05:00:00.020Z"),
       "2026-01-14T04:59:59.999Z"},
      {"the previous day's 09:30 resent at 01:00", static_cast<uint64_t>(kOpenNs),
       utc("2026-01-14T06:00:00Z"), "2026-01-13T14:30:00Z"},
      {"the host clock 90 minutes behind", static_cast<uint64_t>(kOpenNs),
       utc("2026-01-14T14:30:00Z") - 90 * kMinute, "2026-01-14T14:30:00Z"},
      {"the host clock 5 hours behind (New York time read as UTC)",
       static_cast<uint64_t>(kOpenNs), utc("2026-01-14T14:30:00Z") - 300 * kMinute,
       "2026-01-14T14:30:00Z"},
      {"the host clock 5 hours ahead, its date already the next", 20 * 60 * kMinute,
       utc("2026-01-15T01:00:00Z") + 300 * kMinute, "2026-01-15T01:00:00Z"},
      {"the receipt not known", static_cast<uint64_t>(kOpenNs), 0, "2026-01-14T14:30:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t dated = day.date(c.since_midnight, c.recv);
    EXPECT_EQ(dated, utc(c.dated)) << "off by " << (dated - utc(c.dated)) / kMinute << " min";
  }
}

TEST(ExchangeDay, AMissingOrForeignZoneFileIsRefusedByName) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quovix_zone_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "America");
  try {
    (void)ExchangeZone::load(utc("2026-07-01T00:00:00Z"), dir.string());
    ADD_FAILURE() << "a missing file loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("America/New_York"), std::string::npos) << e.what();
  }
  std::ofstream(dir / "America" / "New_York") << "EST5EDT,M3.2.0,M11.1.0\n";
  try {
    (void)ExchangeZone::load(utc("2026-07-01T00:00:00Z"), dir.string());
    ADD_FAILURE() << "a text file loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not a TZif file"), std::string::npos) << e.what();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quovix::venues::nasdaq
