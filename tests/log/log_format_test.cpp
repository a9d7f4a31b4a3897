#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quovix/log/logger.hpp"

namespace quovix {
namespace {

template <class... Args>
LogRecord make_record(const LogSite& site, int64_t time_ns, int32_t tid, const Args&... args) {
  LogRecord r{};
  r.site = &site;
  r.time_ns = time_ns;
  r.tid = tid;
  log_pack(r, args...);
  return r;
}

std::string line_of(const LogRecord& r) {
  std::string line;
  r.format(line);
  return line;
}

constexpr int64_t kExampleNs = 1'740'830'400LL * 1'000'000'000 + 42;  // 2025-03-01T12:00:00Z + 42 ns

TEST(LogFormat, DocumentedExampleLine) {
  static constexpr LogSite site{"venue {} is {}", "src/live/name.ext", 559,
                                static_cast<uint32_t>(LogLevel::WARN)};
  const LogRecord r = make_record(site, kExampleNs, 4242, "okx", "stale");
  EXPECT_EQ(line_of(r), "2025-03-01T12:00:00.000000042Z WARN  [4242] name.ext:559 venue okx is stale\n");
}

TEST(LogFormat, HeaderFields) {
  struct Case {
    const char* name;
    int64_t time_ns;
    int32_t tid;
    uint32_t level;
    const char* file;
    uint32_t line;
    const char* expected;
  };
  const Case cases[] = {
      {"nanoseconds", 1'700'000'000'123'456'789LL, 7, 2, "a.cpp", 1,
       "2023-11-14T22:13:20.123456789Z INFO  [7] a.cpp:1 m\n"},
      {"epoch", 0, 1, 0, "x/y.cpp", 10, "1970-01-01T00:00:00.000000000Z TRACE [1] y.cpp:10 m\n"},
      {"before epoch", -1, 1, 1, "y.cpp", 2, "1969-12-31T23:59:59.999999999Z DEBUG [1] y.cpp:2 m\n"},
      {"error level", 0, 1, 4, "y.cpp", 2, "1970-01-01T00:00:00.000000000Z ERROR [1] y.cpp:2 m\n"},
      {"off level", 0, 1, 5, "y.cpp", 2, "1970-01-01T00:00:00.000000000Z OFF   [1] y.cpp:2 m\n"},
      {"unknown level", 0, 1, 9, "y.cpp", 2, "1970-01-01T00:00:00.000000000Z ?     [1] y.cpp:2 m\n"},
      {"only the low byte is the level", 0, 1, 0x103, "y.cpp", 2,
       "1970-01-01T00:00:00.000000000Z WARN  [1] y.cpp:2 m\n"},
      {"nested path", 0, 1, 3, "dir/sub/name.ext", 3,
       "1970-01-01T00:00:00.000000000Z WARN  [1] name.ext:3 m\n"},
      {"path without slash", 0, 1, 3, "plain.cpp", 3,
       "1970-01-01T00:00:00.000000000Z WARN  [1] plain.cpp:3 m\n"},
      {"trailing slash", 0, 1, 3, "dir/", 3, "1970-01-01T00:00:00.000000000Z WARN  [1] :3 m\n"},
      {"tid printed unsigned", 0, -1, 3, "a", 3,
       "1970-01-01T00:00:00.000000000Z WARN  [4294967295] a:3 m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogSite site{"m", c.file, c.line, c.level};
    EXPECT_EQ(line_of(make_record(site, c.time_ns, c.tid)), c.expected);
  }
}

enum class Side : int8_t { sell = -1, buy = 1 };

TEST(LogFormat, EveryArgumentKind) {
  static constexpr LogSite site{"{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", "f.cpp", 1, 2};
  const std::string text = "owned";
  const LogRecord r =
      make_record(site, 0, 1, int8_t{-5}, UINT64_MAX, 1.5, true, false, 'x', Price{123456789},
                  Qty{100000000}, LogAmount{-50000000}, text, Side::sell, std::string_view("v"));
  EXPECT_EQ(line_of(r),
            "1970-01-01T00:00:00.000000000Z INFO  [1] f.cpp:1 "
            "-5|18446744073709551615|1.5|true|false|x|1.23456789|1|-0.5|owned|-1|v\n");
}

TEST(LogFormat, FormatSpecsApplyToUnpackedValues) {
  static constexpr LogSite site{"{:.1f} s {:>6} {:04} {:x}", "f.cpp", 1, 2};
  const LogRecord r = make_record(site, 0, 1, 2.26, Price{150000000}, 7, 255u);
  EXPECT_EQ(line_of(r), "1970-01-01T00:00:00.000000000Z INFO  [1] f.cpp:1 2.3 s    1.5 0007 ff\n");
}

TEST(LogFormat, MissingArgumentKeepsPartialMessageAndNamesTheFormat) {
  static constexpr LogSite site{"a {} b {}", "f.cpp", 1, 2};
  const std::string line = line_of(make_record(site, 0, 1, 1));
  const std::string head = "1970-01-01T00:00:00.000000000Z INFO  [1] f.cpp:1 a 1 b <format error: ";
  const std::string tail = "> fmt=\"a {} b {}\"\n";
  ASSERT_GT(line.size(), head.size() + tail.size());
  EXPECT_EQ(line.substr(0, head.size()), head);
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(LogFormat, BadFormatSpecIsReportedNotThrown) {
  static constexpr LogSite site{"x {:q}", "f.cpp", 1, 2};
  const std::string line = line_of(make_record(site, 0, 1, 3));
  EXPECT_NE(line.find("<format error: "), std::string::npos);
  EXPECT_NE(line.find("fmt=\"x {:q}\""), std::string::npos);
}

// Records written by hand: tags no statement writes, and lengths that lie.
struct RawArgs {
  unsigned char bytes[kLogArgBytes] = {};
  std::size_t used = 0;
  uint8_t count = 0;
  void word(uint8_t tag, uint64_t v) {
    bytes[used] = tag;
    std::memcpy(bytes + used + 1, &v, 8);
    used += 9;
    ++count;
  }
  void text(uint8_t tag, std::string_view s) {
    bytes[used] = tag;
    bytes[used + 1] = static_cast<unsigned char>(s.size());
    std::memcpy(bytes + used + 2, s.data(), s.size());
    used += 2 + s.size();
    ++count;
  }
};

std::string message_of(const char* fmt, const RawArgs& a, std::size_t argc, std::size_t bytes) {
  const LogSite site{fmt, "f", 1, 2};
  LogRecord r{};
  r.site = &site;
  std::memcpy(r.args, a.bytes, sizeof a.bytes);
  r.argc = static_cast<uint8_t>(argc);
  r.arg_bytes = static_cast<uint8_t>(bytes);
  const std::string line = line_of(r);
  const std::string prefix = "1970-01-01T00:00:00.000000000Z INFO  [0] f:1 ";
  EXPECT_EQ(line.substr(0, prefix.size()), prefix);
  return line.substr(prefix.size());
}

TEST(LogFormat, NoneAndUnknownTagsAreSkippedAndTagTenIsText) {
  RawArgs a;
  a.word(0, 99);   // none
  a.word(11, 98);  // unknown
  a.word(1, 7);
  a.word(200, 97);
  a.text(10, "alt");
  EXPECT_EQ(message_of("{} {}", a, a.count, a.used), "7 alt\n");
}

TEST(LogFormat, ReaderStopsAtArgcAndArgBytes) {
  RawArgs a;
  a.word(1, 1);
  a.word(1, 2);
  a.text(9, "three");
  EXPECT_EQ(message_of("{}", a, 1, a.used), "1\n");               // argc limits
  EXPECT_EQ(message_of("{} {}", a, 3, 18), "1 2\n");              // arg_bytes limits
  EXPECT_NE(message_of("{} {} {}", a, 3, 20).find("<format error: "),  // text runs past the end
            std::string::npos);
  EXPECT_EQ(message_of("{}{}{}", a, 3, 255), "12three\n");         // bytes beyond 232 clamp
}

}  // namespace
}  // namespace quovix
