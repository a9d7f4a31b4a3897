#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quovix/log/logger.hpp"

namespace quovix {
namespace {

std::vector<unsigned char> area(const LogRecord& r) {
  return {r.args, r.args + r.arg_bytes};
}

std::vector<unsigned char> word(uint8_t tag, uint64_t v) {
  std::vector<unsigned char> out{tag};
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  return out;
}

enum class Small : int16_t { neg = -3 };
enum Plain : unsigned { seven = 7 };

TEST(LogPack, ScalarPayloadsAreEightLittleEndianBytes) {
  struct Case {
    const char* name;
    LogRecord rec;
    std::vector<unsigned char> expected;
  };
  auto pack = [](auto v) {
    LogRecord r{};
    log_pack(r, v);
    return r;
  };
  const Case cases[] = {
      {"int8 sign-extends", pack(int8_t{-1}), word(1, ~0ull)},
      {"int32", pack(int32_t{-2}), word(1, static_cast<uint64_t>(-2ll))},
      {"uint8 zero-extends", pack(uint8_t{255}), word(2, 255)},
      {"uint16", pack(uint16_t{0xbeef}), word(2, 0xbeef)},
      {"uint64", pack(uint64_t{0x0102030405060708}), word(2, 0x0102030405060708)},
      {"long long", pack(-9'000'000'000'000'000'000LL),
       word(1, static_cast<uint64_t>(-9'000'000'000'000'000'000LL))},
      {"double", pack(0.5), word(3, 0x3fe0000000000000ull)},
      {"float as double", pack(0.5f), word(3, 0x3fe0000000000000ull)},
      {"true", pack(true), word(4, 1)},
      {"false", pack(false), word(4, 0)},
      {"char", pack('A'), word(5, 0x41)},
      {"high char", pack(static_cast<char>(0xe9)), word(5, 0xe9)},
      {"price", pack(Price{-12}), word(6, static_cast<uint64_t>(-12ll))},
      {"qty", pack(Qty{34}), word(7, 34)},
      {"amount", pack(LogAmount{56}), word(8, 56)},
      {"scoped enum", pack(Small::neg), word(1, static_cast<uint64_t>(-3ll))},
      {"plain enum", pack(seven), word(2, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rec.argc, 1);
    EXPECT_EQ(area(c.rec), c.expected);
  }
}

TEST(LogPack, TextsOfEveryKindAreTagNine) {
  const std::string owned = "abc";
  const char* cstr = "de";
  const char* null_cstr = nullptr;
  char unterminated[4] = {'w', 'x', 'y', 'z'};
  LogRecord r{};
  log_pack(r, owned, std::string_view("f"), cstr, "lit", null_cstr, unterminated);
  const std::vector<unsigned char> expected = {
      9, 3, 'a', 'b', 'c', 9, 1, 'f', 9, 2, 'd', 'e', 9, 3, 'l', 'i', 't',
      9, 6, '(', 'n', 'u', 'l', 'l', ')', 9, 4, 'w', 'x', 'y', 'z'};
  EXPECT_EQ(r.argc, 6);
  EXPECT_EQ(area(r), expected);
}

TEST(LogPack, TextLengthLimit) {
  struct Case {
    std::size_t length;
    std::size_t stored;
    bool dots;
  };
  const Case cases[] = {{0, 0, false}, {1, 1, false}, {63, 63, false}, {64, 64, false},
                        {65, 64, true}, {100, 64, true}, {255, 64, true}, {1000, 64, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'a');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    LogRecord r{};
    log_pack(r, text);
    ASSERT_EQ(r.argc, 1);
    ASSERT_EQ(r.arg_bytes, 2 + c.stored);
    EXPECT_EQ(r.args[0], 9);
    ASSERT_EQ(r.args[1], c.stored);
    const std::string stored(reinterpret_cast<const char*>(r.args + 2), c.stored);
    const std::string want = c.dots ? text.substr(0, c.stored - 3) + "..." : text;
    EXPECT_EQ(stored, want);
  }
}

// Three 64-byte texts take 198 of the 232 bytes; a filler text leaves `free_after` bytes
// for the argument under test.
LogRecord packed_after_filler(std::size_t free_after, auto... tail) {
  const std::string big(64, 'b');
  const std::size_t filler = 232 - 198 - free_after - 2;
  LogRecord r{};
  log_pack(r, big, big, big, std::string(filler, 'f'), tail...);
  return r;
}

TEST(LogPack, WhatFitsAtTheEndOfTheArea) {
  struct Case {
    const char* name;
    std::size_t free_bytes;
    bool is_text;        // the argument under test: a 10-byte text, or an integer
    uint8_t argc;        // including the four fillers
    std::size_t stored;  // text bytes stored
    bool dots;
  };
  const Case cases[] = {
      {"text with 1 byte left is left out", 1, true, 4, 0, false},
      {"text with 2 bytes left stores empty", 2, true, 5, 0, false},
      {"text with 4 bytes left: two bytes, no dots", 4, true, 5, 2, false},
      {"text with 5 bytes left: three bytes, all dots", 5, true, 5, 3, true},
      {"text with 9 bytes left", 9, true, 5, 7, true},
      {"text that fits exactly", 12, true, 5, 10, false},
      {"integer with 8 bytes left is left out", 8, false, 4, 0, false},
      {"integer with 9 bytes left fits", 9, false, 5, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogRecord r = c.is_text ? packed_after_filler(c.free_bytes, std::string("0123456789"))
                                  : packed_after_filler(c.free_bytes, int64_t{5});
    ASSERT_EQ(r.argc, c.argc);
    const std::size_t at = 232 - c.free_bytes;
    if (c.argc == 4) {
      EXPECT_EQ(r.arg_bytes, at);
      continue;
    }
    if (!c.is_text) {
      EXPECT_EQ(r.arg_bytes, 232);
      EXPECT_EQ(r.args[at], 1);
      continue;
    }
    EXPECT_EQ(r.arg_bytes, at + 2 + c.stored);
    EXPECT_EQ(r.args[at], 9);
    ASSERT_EQ(r.args[at + 1], c.stored);
    const std::string stored(reinterpret_cast<const char*>(r.args + at + 2), c.stored);
    const std::string digits = "0123456789";
    EXPECT_EQ(stored, c.dots ? digits.substr(0, c.stored - 3) + "..." : digits.substr(0, c.stored));
  }
}

TEST(LogPack, OnceAnArgumentIsLeftOutSoAreAllAfterIt) {
  // 7 bytes left: the integer does not fit, and the short text after it is left out too
  // although it would fit.
  const LogRecord r = packed_after_filler(7, int64_t{1}, "x");
  EXPECT_EQ(r.argc, 4);
  EXPECT_EQ(r.arg_bytes, 225);
}

TEST(LogPack, FourFullTextsFillTheAreaAndAFifthIsLeftOut) {
  const std::string t(64, 'q');
  LogRecord r{};
  log_pack(r, t, t, t, t, t);
  EXPECT_EQ(r.argc, 4);
  EXPECT_EQ(r.arg_bytes, 232);
  EXPECT_EQ(r.args[198], 9);
  EXPECT_EQ(r.args[199], 32);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.args + 200), 32), std::string(29, 'q') + "...");

  static constexpr LogSite site{"{}{}{}{}{}", "f", 1, 2};
  r.site = &site;
  std::string line;
  r.format(line);
  EXPECT_NE(line.find(std::string(29, 'q') + "...<format error: "), std::string::npos);
  EXPECT_NE(line.find("fmt=\"{}{}{}{}{}\""), std::string::npos);
}

TEST(LogPack, ManyEmptyTextsAndScalarsStayInsideTheArea) {
  LogRecord r{};
  std::memset(&r, 0xcc, sizeof r);
  const std::string_view e;
  // 25 integers (225 bytes) then empty texts: exactly three more fit (2 bytes each would
  // need 231..233).
  log_pack(r, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
           23, 24, 25, e, e, e, e, e);
  EXPECT_EQ(r.argc, 28);
  EXPECT_EQ(r.arg_bytes, 231);
  EXPECT_EQ(r.args[231], 0xcc);  // untouched
}

}  // namespace
}  // namespace quovix
