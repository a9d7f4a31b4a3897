#include "quovix/core/json_fields.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quovix {
namespace {

// Parses one document; the elements stay valid while the fixture lives.
class JsonFields : public ::testing::Test {
 protected:
  simdjson::dom::element parse(std::string_view json) {
    simdjson::dom::element root;
    const auto error = parser_.parse(json.data(), json.size()).get(root);
    EXPECT_EQ(error, simdjson::SUCCESS) << json;
    return root;
  }

 private:
  simdjson::dom::parser parser_;
};

constexpr std::string_view kReply = R"({
  "symbol": "BTCUSDT",
  "empty": "",
  "escaped": "a\"b\\c\u00e9",
  "price": "65000.12",
  "qty": "0.00100000",
  "num": 1.5,
  "int": 3,
  "flag": true,
  "nothing": null,
  "obj": {"symbol": "inner"},
  "arr": ["symbol"],
  "dup": 7,
  "dup": "second",
  "twice": "first",
  "twice": "later",
  "k\u0065y": "unescaped key",
  "Case": "upper"
})";

TEST_F(JsonFields, StringMembers) {
  struct Case {
    const char* key;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"symbol", "BTCUSDT"},
      {"empty", ""},
      {"escaped", "a\"b\\c\xc3\xa9"},  // simdjson's unescaping, UTF-8 out
      {"twice", "first"},              // the first member with the key decides
      {"key", "unescaped key"},        // keys compare after simdjson unescapes them
      {"Case", "upper"},
      {"case", std::nullopt},          // no case folding
      {"dup", std::nullopt},           // first "dup" is a number; the later string is not seen
      {"num", std::nullopt},
      {"int", std::nullopt},
      {"flag", std::nullopt},
      {"nothing", std::nullopt},
      {"obj", std::nullopt},
      {"arr", std::nullopt},
      {"missing", std::nullopt},
      {"symbo", std::nullopt},         // prefix of a key
      {"symbols", std::nullopt},       // a key is a prefix of it
      {"", std::nullopt},
  };
  const simdjson::dom::element root = parse(kReply);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(json_string_view_field(root, c.key), c.expected);
    EXPECT_EQ(json_string_field(root, c.key), std::string(c.expected.value_or("")));
  }
}

TEST_F(JsonFields, EmptyKeyMatchesAnEmptyName) {
  const simdjson::dom::element root = parse(R"({"":"anonymous","x":"1"})");
  EXPECT_EQ(json_string_view_field(root, ""), "anonymous");
}

TEST_F(JsonFields, EmbeddedNulInValueIsKept) {
  const simdjson::dom::element root = parse(R"({"k":"a\u0000b"})");
  const auto v = json_string_view_field(root, "k");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::string_view("a\0b", 3));
}

TEST_F(JsonFields, NonObjectsHaveNoMembers) {
  for (const std::string_view json :
       {R"(["symbol","BTCUSDT"])", R"("symbol")", "42", "null", "true"}) {
    SCOPED_TRACE(json);
    const simdjson::dom::element root = parse(json);
    EXPECT_EQ(json_string_view_field(root, "symbol"), std::nullopt);
    EXPECT_EQ(json_string_field(root, "symbol"), "");
    int64_t out = 99;
    EXPECT_FALSE(json_qty_field(root, "symbol", out));
    EXPECT_FALSE(json_price_field(root, "symbol", out));
    EXPECT_EQ(out, 99);
  }
}

TEST_F(JsonFields, NullKeyFindsNothing) {
  const simdjson::dom::element root = parse(R"({"a":"1"})");
  int64_t out = 5;
  EXPECT_EQ(json_string_view_field(root, nullptr), std::nullopt);
  EXPECT_EQ(json_string_field(root, nullptr), "");
  EXPECT_FALSE(json_qty_field(root, nullptr, out));
  EXPECT_EQ(out, 5);
}

TEST_F(JsonFields, FixedPointMembers) {
  constexpr int64_t kUntouched = -777;
  struct Case {
    const char* json;
    bool ok;
    int64_t value;  // in 1e-8 units; kUntouched when the output must not change
  };
  const Case cases[] = {
      {R"({"v":"65000.12"})", true, 6'500'012'000'000},
      {R"({"v":"0.00100000"})", true, 100'000},
      {R"({"v":"-1.5"})", true, -150'000'000},
      {R"({"v":"0"})", true, 0},
      {R"({"v":".5"})", true, 50'000'000},
      {R"({"v":"92233720368.54775807"})", true, 9'223'372'036'854'775'807},
      {R"({"v":"92233720368.54775808"})", false, kUntouched},  // out of range
      {R"({"v":"1.123456781"})", false, kUntouched},           // ninth digit not zero
      {R"({"v":"1e5"})", false, kUntouched},
      {R"({"v":" 1"})", false, kUntouched},
      {R"({"v":""})", false, kUntouched},
      {R"({"v":1.5})", false, kUntouched},  // unquoted numbers are refused
      {R"({"v":2})", false, kUntouched},
      {R"({"v":null})", false, kUntouched},
      {R"({"v":["1"]})", false, kUntouched},
      {R"({"w":"1"})", false, kUntouched},
      {R"({"v":"2","v":"3"})", true, 200'000'000},
      {R"({"v":2,"v":"3"})", false, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const simdjson::dom::element root = parse(c.json);
    int64_t qty = kUntouched;
    int64_t price = kUntouched;
    EXPECT_EQ(json_qty_field(root, "v", qty), c.ok);
    EXPECT_EQ(json_price_field(root, "v", price), c.ok);
    EXPECT_EQ(qty, c.value);
    EXPECT_EQ(price, c.value);
  }
}

TEST_F(JsonFields, TrueFlags) {
  struct Case {
    const char* json;
    bool expected;
  };
  const Case cases[] = {
      {R"({"has_next":true})", true},
      {R"({"has_next":false})", false},
      {R"({"has_next":"true"})", false},
      {R"({"has_next":1})", false},
      {R"({"has_next":null})", false},
      {R"({"has_next":{"v":true}})", false},
      {R"({"other":true})", false},
      {R"({"has_next":true,"has_next":false})", true},  // the first member wins
      {R"({"has_next":false,"has_next":true})", false},
      {R"({"Has_next":true})", false},
      {R"({"has_n\u0065xt":true})", true},
      {R"([true])", false},
      {R"(true)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_field_is_true(parse(c.json), "has_next"), c.expected);
  }
  EXPECT_FALSE(json_field_is_true(parse(R"({"a":true})"), nullptr));
}

TEST_F(JsonFields, OptionalDecimalMember) {
  constexpr int64_t kDefault = -4242;
  struct Case {
    const char* json;
    int64_t value;
  };
  const Case cases[] = {
      {R"({"v":"1"})", 100'000'000},
      {R"({"v":"0.01"})", 1'000'000},
      {R"({"v":"-2.5"})", -250'000'000},
      {R"({"v":"0"})", 0},
      {R"({"v":"1.1234567800"})", 112'345'678},  // zeros past the eighth digit are exact
      {R"({"v":"1.123456789"})", kDefault},
      {R"({"v":""})", kDefault},
      {R"({"v":"1a"})", kDefault},
      {R"({"v":"abc"})", kDefault},
      {R"({"v":"1e2"})", kDefault},
      {R"({"v":10})", kDefault},
      {R"({"v":1.5})", kDefault},
      {R"({"v":null})", kDefault},
      {R"({"v":true})", kDefault},
      {R"({"w":"1"})", kDefault},
      {R"({"v":5,"v":"1"})", kDefault},
      {R"(["1"])", kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    int64_t out = kDefault;
    json_decimal_field(parse(c.json), "v", out);
    EXPECT_EQ(out, c.value);
  }
  int64_t out = kDefault;
  json_decimal_field(parse(R"({"v":"1"})"), nullptr, out);
  EXPECT_EQ(out, kDefault);
}

TEST(JsonKeyEquals, SameLengthAndSameBytes) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"price", "price", true},
      {"", "", true},
      {"price", "Price", false},
      {"price", "pric", false},
      {"pric", "price", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
      {std::string_view("a\0", 2), "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
    EXPECT_EQ(key_equals(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace quovix
