#include "quovix/core/json_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace quovix {
namespace {

using namespace std::string_literals;

// A buffer with guard bytes after the writer's capacity, to catch writes past it.
template <std::size_t Capacity>
struct Guarded {
  static constexpr std::size_t kGuard = 32;
  static constexpr char kFill = '\x5A';
  std::array<char, Capacity + kGuard> bytes;

  Guarded() { bytes.fill(kFill); }
  JsonWriter writer(std::size_t capacity = Capacity) { return JsonWriter(bytes.data(), capacity); }
  bool guard_intact(std::size_t capacity = Capacity) const {
    for (std::size_t i = capacity; i < bytes.size(); ++i) {
      if (bytes[i] != kFill) return false;
    }
    return true;
  }
};

std::string escaped(std::string_view text) {
  Guarded<512> buf;
  JsonWriter w = buf.writer();
  w.write_escaped(text);
  EXPECT_TRUE(w.ok());
  return std::string(w.view());
}

TEST(JsonWriter, ObjectWithIntAndBool) {
  Guarded<64> buf;
  JsonWriter w = buf.writer();
  w.begin_object().key("x").int_value(-5).key("y").bool_value(false).end_object();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.view(), R"({"x":-5,"y":false})");
  EXPECT_EQ(w.size(), 18u);
  EXPECT_EQ(w.data(), buf.bytes.data());
  EXPECT_EQ(w.depth(), 0);
  EXPECT_TRUE(buf.guard_intact(18));  // no terminating NUL either
}

TEST(JsonWriter, NestedContainersGetOneCommaBetweenSiblings) {
  Guarded<128> buf;
  JsonWriter w = buf.writer();
  w.begin_object()
      .key("method").string_value("SUBSCRIBE")
      .key("params").begin_array()
          .string_value("btcusdt@trade").string_value("ethusdt@depth")
          .begin_object().end_object()
          .begin_array().end_array()
          .int_value(7)
      .end_array()
      .key("nested").begin_object().key("ok").bool_value(true).end_object()
      .key("id").int_value(1)
      .end_object();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.view(),
            R"({"method":"SUBSCRIBE","params":["btcusdt@trade","ethusdt@depth",{},[],7],)"
            R"("nested":{"ok":true},"id":1})");
  EXPECT_EQ(w.depth(), 0);
}

TEST(JsonWriter, DepthFollowsContainersAndStopsAtZero) {
  Guarded<32> buf;
  JsonWriter w = buf.writer();
  w.begin_array().begin_object();
  EXPECT_EQ(w.depth(), 2);
  w.end_object();
  EXPECT_EQ(w.depth(), 1);
  w.end_array().end_array();
  EXPECT_EQ(w.depth(), 0);
  EXPECT_EQ(w.view(), "[{}]]");  // the extra close is still written
}

TEST(JsonWriter, CommaRules) {
  struct Case {
    const char* name;
    void (*build)(JsonWriter&);
    const char* expected;
  };
  const Case cases[] = {
      {"two strings in an array",
       [](JsonWriter& w) { w.begin_array().string_value("a").string_value("b").end_array(); },
       R"(["a","b"])"},
      {"comma right after begin_array writes nothing",
       [](JsonWriter& w) { w.begin_array().comma().write_escaped("a"); }, R"(["a")"},
      {"comma counts as the first element's separator",
       [](JsonWriter& w) { w.begin_array().comma().string_value("a"); }, R"([,"a")"},
      {"comma right after key writes a comma",
       [](JsonWriter& w) { w.begin_object().key("k").comma(); }, R"({"k":,)"},
      {"value after key and comma still takes the key's place",
       [](JsonWriter& w) { w.begin_object().key("k").comma().int_value(1); }, R"({"k":,1)"},
      {"comma then write_escaped appends a caller's element",
       [](JsonWriter& w) { w.begin_array().string_value("a").comma().write_escaped("b"); },
       R"(["a","b")"},
      {"write_escaped alone writes no separator",
       [](JsonWriter& w) { w.begin_array().string_value("a").write_escaped("b"); },
       R"(["a""b")"},
      {"a closed container is followed by a comma",
       [](JsonWriter& w) { w.begin_array().begin_object().end_object().begin_object().end_object(); },
       "[{},{}"},
      {"first value of a fresh writer has no comma",
       [](JsonWriter& w) { w.int_value(1).int_value(2); }, "1,2"},
      {"on a fresh writer only the second comma is written",
       [](JsonWriter& w) { w.comma().comma(); }, ","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded<64> buf;
    JsonWriter w = buf.writer();
    c.build(w);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.view(), c.expected);
  }
}

TEST(JsonWriter, ContinuesAfterCallerPrefix) {
  Guarded<64> buf;
  const std::string_view prefix = R"({"op":"subscribe","args":[)";
  prefix.copy(buf.bytes.data(), prefix.size());
  JsonWriter w(buf.bytes.data(), 64, prefix.size(), 2);
  EXPECT_EQ(w.depth(), 2);
  w.string_value("trades").string_value("books").end_array().end_object();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.view(), R"({"op":"subscribe","args":["trades","books"]})");
  EXPECT_EQ(w.depth(), 0);
}

TEST(JsonWriter, PrefixLongerThanCapacityWritesNothing) {
  Guarded<8> buf;
  JsonWriter w(buf.bytes.data(), 8, 9);
  EXPECT_FALSE(w.ok());
  w.int_value(1);
  EXPECT_LE(w.size(), 8u);
  EXPECT_TRUE(buf.guard_intact(0));
}

TEST(JsonWriter, IntegerText) {
  struct Case {
    int64_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {-5, "-5"},
      {1'234'567'890, "1234567890"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Guarded<32> buf;
    JsonWriter w = buf.writer();
    w.int_value(c.value);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.view(), c.text);
  }
}

TEST(JsonWriter, Escaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"tab, form feed, DEL", "\t\f\x7f", "\"\\t\\u000c\x7f\""},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"newline and carriage return", "\r\n", R"("\r\n")"},
      {"backspace has no short form", "\b", R"("\u0008")"},
      {"NUL", "a\0b"s, R"("a\u0000b")"},
      {"0x1f and 0x10", "\x1f\x10", R"("\u001f\u0010")"},
      {"space and slash are not escaped", " /", R"(" /")"},
      {"high bytes are copied, no UTF-8 check", "\xc3\xa9\xff\x80", "\"\xc3\xa9\xff\x80\""},
      {"high bytes next to a control byte", "\xff\x01\x80", "\"\xff\\u0001\x80\""},
      {"long clean text", std::string(100, 'q'), "\"" + std::string(100, 'q') + "\""},
      {"escapes at both ends of a long text", "\n" + std::string(40, 'x') + "\"",
       "\"\\n" + std::string(40, 'x') + "\\\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped(c.in), c.out);
  }
}

// Each position of a text longer than two 16-byte blocks, so every lane of the
// block scan and the byte-by-byte tail sees the special byte.
TEST(JsonWriter, EscapeFoundAtEveryPosition) {
  constexpr std::size_t kLength = 37;
  for (const char special : {'"', '\\', '\x01', '\x1f'}) {
    for (std::size_t at = 0; at < kLength; ++at) {
      SCOPED_TRACE(::testing::Message() << "byte " << int(special) << " at " << at);
      std::string in(kLength, '\x80');  // a high byte must not look like a control byte
      in[at] = special;
      std::string escape = special == '"'    ? "\\\""
                           : special == '\\' ? "\\\\"
                           : special == '\x01' ? "\\u0001"
                                               : "\\u001f";
      const std::string expected =
          "\"" + in.substr(0, at) + escape + in.substr(at + 1) + "\"";
      EXPECT_EQ(escaped(in), expected);
    }
  }
}

TEST(JsonWriter, BytesThatNeedNoEscapeAreCopiedInBlocks) {
  std::string in;
  for (int c = 0x20; c <= 0xFF; ++c) {
    if (c != '"' && c != '\\') in.push_back(static_cast<char>(c));
  }
  ASSERT_EQ(in.size(), 222u);
  EXPECT_EQ(escaped(in), "\"" + in + "\"");
}

TEST(JsonWriter, CapacityTenKeepsOnlyWholeValueText) {
  Guarded<10> buf;
  JsonWriter w = buf.writer();
  w.begin_object().key("a").string_value("bcdef");
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.view(), R"({"a":")");
  EXPECT_EQ(w.size(), 6u);
  EXPECT_TRUE(buf.guard_intact());
}

// What a single write_escaped leaves in a buffer of each small capacity.
TEST(JsonWriter, EscapingUnderOverflow) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t capacity;
    std::string written;
    bool ok;
  };
  const Case cases[] = {
      {"no room for the opening quote", "ab", 0, "", false},
      {"clean text only whole", "hello", 5, "\"", false},
      {"clean text without its closing quote", "hello", 6, "\"hello", false},
      {"clean text exactly fits", "hello", 7, "\"hello\"", true},
      {"plain bytes before an escape go in one by one", "abc\n", 3, "\"ab", false},
      {"two-char escape needs both", "a\"", 3, "\"a", false},
      {"two-char escape with room", "a\"", 4, "\"a\\\"", false},
      {"two-char escape and closing quote", "a\"", 5, "\"a\\\"\"", true},
      {"\\u00 prefix needs all four", "\x01", 4, "\"", false},
      {"\\u00 prefix alone", "\x01", 5, "\"\\u00", false},
      {"first hex digit alone", "\x01", 6, "\"\\u000", false},
      {"both hex digits, no closing quote", "\x01", 7, "\"\\u0001", false},
      {"control byte exactly fits", "\x01", 8, "\"\\u0001\"", true},
      {"nothing after the first shortfall", "\t" + std::string(20, 'z'), 10,
       "\"\\t" + std::string(7, 'z'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded<16> buf;
    JsonWriter w = buf.writer(c.capacity);
    w.write_escaped(c.in);
    EXPECT_EQ(w.ok(), c.ok);
    EXPECT_EQ(w.view(), c.written);
    EXPECT_TRUE(buf.guard_intact(c.capacity));
  }
}

TEST(JsonWriter, NumbersAndBooleansOnlyWhole) {
  struct Case {
    const char* name;
    void (*build)(JsonWriter&);
    std::size_t capacity;
    const char* written;
  };
  const Case cases[] = {
      {"int longer than the room", [](JsonWriter& w) { w.int_value(-12345); }, 5, ""},
      {"false needs five", [](JsonWriter& w) { w.bool_value(false); }, 4, ""},
      {"true needs four", [](JsonWriter& w) { w.bool_value(true); }, 3, ""},
      {"separator fits, value does not", [](JsonWriter& w) { w.int_value(1).int_value(22); }, 3,
       "1,"},
      {"brace that does not fit", [](JsonWriter& w) { w.int_value(1).begin_object(); }, 2, "1,"},
      {"key without room for its colon", [](JsonWriter& w) { w.begin_object().key("k"); }, 4,
       "{\"k\""},
      {"comma that does not fit", [](JsonWriter& w) { w.int_value(1).comma(); }, 1, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded<16> buf;
    JsonWriter w = buf.writer(c.capacity);
    c.build(w);
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.view(), c.written);
    EXPECT_TRUE(buf.guard_intact(c.capacity));
  }
}

TEST(JsonWriter, NothingWrittenOnceOkIsClear) {
  Guarded<8> buf;
  JsonWriter w = buf.writer();
  w.begin_array().string_value("this will not fit");
  ASSERT_FALSE(w.ok());
  const std::size_t after_failure = w.size();
  ASSERT_EQ(after_failure, 2u);  // '[' and the opening quote
  // Each of these would fit in the 6 bytes left.
  w.int_value(1).bool_value(true).string_value("").comma().begin_object().end_object();
  w.key("k").write_escaped("\n").end_array();
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.size(), after_failure);
  EXPECT_TRUE(buf.guard_intact(after_failure));
}

}  // namespace
}  // namespace quovix
