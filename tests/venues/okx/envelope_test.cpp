/*
 * Pins down how OKX replies are read: the code, the message, the data array, and integers sent as
 * text. The two plain text readers are compared with simple reference versions on random input and
 * also run through tables; the functions that take a body or a JSON element get tables of small
 * documents. Outputs are often preset to a known value, so that a failed call can be seen to leave
 * them alone. Arrays and elements live in the memory of the simdjson parser that made them, so
 * each parser must outlive what was read through it.
 */
#include "venues/okx/envelope.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace quovix::venues::okx {
namespace {

namespace dom = simdjson::dom;

// Independent readings of the two text rules, for the random comparison below: the
// whole prefix is accumulated in 128 bits and judged at the end.
bool reference_int_text(std::string_view t, int64_t& out) {
  // The size test comes first because t[0] may not be read on an empty view.
  const bool neg = !t.empty() && t[0] == '-';
  const std::string_view digits = neg ? t.substr(1) : t;
  // An empty digits covers both "" and a lone "-"; a second sign, as in "--5", is caught as a
  // character that is not a digit.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  __int128 v = 0;
  for (const char c : digits) {
    v = v * 10 + (c - '0');
    // Checked after each digit, so v stays below about ten times INT64_MAX and cannot overflow 128
    // bits. The same limit holds for both signs: -9223372036854775808 is refused, and negating v
    // below cannot overflow.
    if (v > INT64_MAX) return false;
  }
  out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

int32_t reference_code_text(std::string_view t) {
  // find_first_not_of gives npos when every character is a digit; the minimum turns that into the
  // full length, and an empty text into 0.
  const std::size_t n = std::min(t.find_first_not_of("0123456789"), t.size());
  if (n == 0) return -1;
  __int128 v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v = v * 10 + (t[i] - '0');
    // 1000000 itself still passes. Leaving at the first value above it keeps v small however many
    // digits follow.
    if (v > 1'000'000) return -1;
  }
  // "0" alone is success. "00" or "0x" also reach the value 0 here and become -1, while leading
  // zeros before a real code, as in "0051000", do no harm.
  if (v == 0 && t != "0") return -1;
  return static_cast<int32_t>(v);
}

TEST(OkxEnvelopeTest, TextRulesAgreeWithAReference) {
  // A new seed for each run; the trace prints it on a failure, so the same texts can be made again
  // by putting that number here.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  // Repeated characters are drawn more often: 9 four times, 0 twice. The rest are signs, a blank,
  // a letter and a dot that should end or spoil a number.
  const std::string_view alphabet = "00123456789999-+ x.";
  // INT64_MAX has 19 digits, so lengths up to 22 fall on both sides of the limit.
  std::uniform_int_distribution<std::size_t> length(0, 22);
  // The range includes both ends, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  // Zero comes up one time in four.
  std::uniform_int_distribution<int> coin(0, 3);
  for (int round = 0; round < 20000; ++round) {
    std::string t;
    const std::size_t n = length(rng);
    for (std::size_t i = 0; i < n; ++i) {
      // Mostly digits, so that long numbers near the limits come up often.
      t.push_back(coin(rng) == 0 ? alphabet[pick(rng)] : static_cast<char>('0' + rng() % 10));
    }
    if (coin(rng) == 0) t.insert(t.begin(), '-');
    SCOPED_TRACE(t);
    // Both outputs start equal and the reference writes nothing when it refuses, so comparing them
    // afterwards also shows that parse_int_text leaves its output alone on failure.
    int64_t got = 5;
    int64_t want = 5;
    ASSERT_EQ(parse_int_text(t, got), reference_int_text(t, want));
    ASSERT_EQ(got, want);
    ASSERT_EQ(parse_code_text(t), reference_code_text(t));
  }
}

// ---- parse_reply_envelope ----

TEST(OkxEnvelopeTest, SuccessHandsBackTheRows) {
  dom::parser parser;
  dom::array data;
  const std::string body =
      R"({"code":"0","msg":"","data":[{"instId":"BTC-USDT","ts":"1597026383085"},{"x":1}]})";
  // The label is used in error texts only, so it leaves no trace on success.
  ASSERT_EQ(parse_reply_envelope(parser, body, "fills", data), "");
  ASSERT_EQ(data.size(), 2u);
  std::string_view inst;
  ASSERT_EQ(data.at(0)["instId"].get_string().get(inst), simdjson::SUCCESS);
  EXPECT_EQ(inst, "BTC-USDT");
  int64_t one = 0;
  ASSERT_EQ(data.at(1)["x"].get_int64().get(one), simdjson::SUCCESS);
  EXPECT_EQ(one, 1);
}

TEST(OkxEnvelopeTest, Texts) {
  struct Case {
    const char* name;
    std::string body;
    const char* label;
    const char* error;
    std::size_t rows;  // rows handed back on success
  };
  // The cases fix the order of the checks: valid JSON, then a code that is a string, then a code
  // of exactly "0", then data as an array. A refused reply without data therefore reports its code
  // and not the missing data, as the last case shows. The code goes into the text as received, so
  // "0 " gives two blanks before an empty msg.
  const Case cases[] = {
      {"empty data is a success", R"({"code":"0","msg":"","data":[]})", "fills", "", 0},
      {"members in any order", R"({"data":[{}],"msg":"","code":"0"})", "fills", "", 1},
      {"no msg on success", R"({"code":"0","data":[1,2,3]})", "fills", "", 3},
      {"rate limited", R"({"code":"50011","msg":"Too Many Requests","data":[]})", "bills",
       "bills: code 50011 Too Many Requests", 0},
      {"refused without msg", R"({"code":"50011","data":[]})", "bills", "bills: code 50011 ", 0},
      {"refused with a numeric msg", R"({"code":"51000","msg":7,"data":[]})", "balance",
       "balance: code 51000 ", 0},
      {"code kept as received", R"({"code":"00","msg":"odd","data":[]})", "balance",
       "balance: code 00 odd", 0},
      {"empty code text", R"({"code":"","msg":"m","data":[]})", "balance", "balance: code  m", 0},
      {"code 0 with a blank", R"({"code":"0 ","msg":"","data":[]})", "balance", "balance: code 0  ",
       0},
      {"numeric code 0", R"({"code":0,"msg":"","data":[]})", "positions", "positions: missing code",
       0},
      {"numeric code", R"({"code":50011,"msg":"x","data":[]})", "positions",
       "positions: missing code", 0},
      {"null code", R"({"code":null,"data":[]})", "positions", "positions: missing code", 0},
      {"no code", R"({"msg":"","data":[]})", "positions", "positions: missing code", 0},
      {"array root", R"([{"code":"0","data":[]}])", "positions", "positions: missing code", 0},
      {"string root", R"("0")", "positions", "positions: missing code", 0},
      {"data an object", R"({"code":"0","msg":"","data":{}})", "instruments",
       "instruments: missing data", 0},
      {"data null", R"({"code":"0","msg":"","data":null})", "instruments",
       "instruments: missing data", 0},
      {"data a string", R"({"code":"0","data":"[]"})", "instruments", "instruments: missing data",
       0},
      {"no data", R"({"code":"0","msg":""})", "instruments", "instruments: missing data", 0},
      {"empty body", "", "orders-pending", "orders-pending: invalid JSON", 0},
      {"not JSON", "<html>502 Bad Gateway</html>", "orders-pending", "orders-pending: invalid JSON",
       0},
      {"truncated", R"({"code":"0","msg":"","data":[{"a":)", "orders-pending",
       "orders-pending: invalid JSON", 0},
      {"trailing garbage", R"({"code":"0","data":[]}x)", "orders-pending",
       "orders-pending: invalid JSON", 0},
      {"empty label", R"({"code":"1","msg":"m"})", "", ": code 1 m", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dom::parser parser;
    dom::array data;
    EXPECT_EQ(parse_reply_envelope(parser, c.body, c.label, data), c.error);
    // data is looked at on success only; after an error its content means nothing.
    if (*c.error == '\0') {
      EXPECT_EQ(data.size(), c.rows);
    }
  }
}

// The label is a view with a length, not a C string: a label cut from a longer text.
TEST(OkxEnvelopeTest, LabelIsTakenByLength) {
  dom::parser parser;
  dom::array data;
  // The characters "-history" still follow in memory, so code that looked for a terminator would
  // print the longer label.
  const std::string_view label = std::string_view("fills-history").substr(0, 5);
  EXPECT_EQ(parse_reply_envelope(parser, "nope", label, data), "fills: invalid JSON");
}

// The body is copied before parsing: the bytes behind it are never read as JSON.
TEST(OkxEnvelopeTest, BodyIsTakenByLength) {
  const std::string text = R"({"code":"0","data":[]}garbage)";
  dom::parser parser;
  dom::array data;
  // 22 bytes end just at the closing brace, before "garbage".
  EXPECT_EQ(parse_reply_envelope(parser, std::string_view(text).substr(0, 22), "x", data), "");
  EXPECT_EQ(data.size(), 0u);
}

// ---- parse_code_text and parse_code_msg ----

TEST(OkxEnvelopeTest, CodeTexts) {
  struct Case {
    const char* text;
    int32_t code;
  };
  // -1 stands for a text with no usable code. Leading digits are enough, so "51000x" is 51000, but
  // a sign or blank in front leaves no leading digit.
  const Case cases[] = {
      {"0", 0},
      {"50011", 50011},
      {"1000000", 1000000},
      {"1000001", -1},
      {"9999999999999999999999", -1},  // stops at the cap long before 32 bits overflow
      {"", -1},
      {"-1", -1},
      {"+1", -1},
      {" 1", -1},
      {"x1", -1},
      {"51000x", 51000},
      {"51000 ", 51000},
      {"000051000", 51000},
      // Only the text "0" is success; anything else that would read as 0 is unusable.
      {"00", -1},
      {"0 ", -1},
      {"0x10", -1},
      {"0051000", 51000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_code_text(c.text), c.code);
  }
}

TEST(OkxEnvelopeTest, CodeMsgReadsTheOutcome) {
  struct Case {
    const char* name;
    std::string body;
    int32_t code;
    const char* msg;
  };
  // msg is taken whether or not the code is usable: a code above the cap gives -1 and still hands
  // over its text.
  const Case cases[] = {
      {"success", R"({"code":"0","msg":"","data":[]})", 0, ""},
      {"throttled", R"({"code":"50011","msg":"Too Many Requests"})", 50011, "Too Many Requests"},
      {"at the cap", R"({"code":"1000000","msg":"a"})", 1000000, "a"},
      {"above the cap", R"({"code":"1000001","msg":"b"})", -1, "b"},
      {"empty code", R"({"code":"","msg":"c"})", -1, "c"},
      {"signed code", R"({"code":"-1","msg":"d"})", -1, "d"},
      {"digits then a letter", R"({"code":"51000x","msg":"e"})", 51000, "e"},
      {"zero with a suffix", R"({"code":"0 ","msg":"g"})", -1, "g"},
      {"twenty digits", R"({"code":"99999999999999999999","msg":"f"})", -1, "f"},
      // msg absent or not a string: the caller's text stays.
      {"no msg", R"({"code":"51008"})", 51008, "preset"},
      {"numeric msg", R"({"code":"51008","msg":51008})", 51008, "preset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither preset is a result in the table except where msg is expected to stay, so a missing
    // write cannot pass unnoticed.
    int32_t code = 12345;
    std::string msg = "preset";
    // True says only that a code string was there, not that it was usable: the cases with -1
    // return true as well.
    ASSERT_TRUE(parse_code_msg(c.body, code, msg));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(msg, c.msg);
  }
}

TEST(OkxEnvelopeTest, CodeMsgWithoutACodeWritesNothing) {
  // In the truncated body both members stand before the cut, yet nothing is taken from it: the
  // whole text must parse first.
  const char* const bodies[] = {
      R"({"msg":"x","data":[]})",    // no code
      R"({"code":0,"msg":"x"})",     // numeric code
      R"({"code":null,"msg":"x"})",  //
      R"([{"code":"0"}])",           // array root
      R"({"code":"0","msg":"x")",    // truncated
      "",                            // empty body
      "Too Many Requests",           // not JSON
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    int32_t code = -1;
    std::string msg;
    EXPECT_FALSE(parse_code_msg(body, code, msg));
    EXPECT_EQ(code, -1);
    EXPECT_EQ(msg, "");
  }
}

// ---- parse_int_text and json_int_field ----

struct IntCase {
  const char* json;  // the member's value as JSON
  bool ok;
  int64_t value;
};

// The range is the same on both sides of zero, so -INT64_MAX is the least value accepted. Leading
// zeros and "-0" are fine; a plus sign, blanks, fractions and exponents are not. A JSON number is
// refused even when the same digits would pass as a string.
const IntCase kIntCases[] = {
    {R"("1597026383085")", true, 1597026383085},
    {R"("-5")", true, -5},
    {R"("0")", true, 0},
    {R"("-0")", true, 0},
    {R"("007")", true, 7},
    {R"("9223372036854775807")", true, INT64_MAX},
    {R"("-9223372036854775807")", true, -INT64_MAX},
    {R"("9223372036854775808")", false, 0},
    {R"("-9223372036854775808")", false, 0},
    {R"("99999999999999999999")", false, 0},
    {R"("")", false, 0},
    {R"("-")", false, 0},
    {R"("--5")", false, 0},
    {R"("12a")", false, 0},
    {R"(" 12")", false, 0},
    {R"("12 ")", false, 0},
    {R"("+12")", false, 0},
    {R"("1.0")", false, 0},
    {R"("1e3")", false, 0},
    {"1597026383085", false, 0},  // the same value as a JSON number
    {"-5", false, 0},
    {"null", false, 0},
    {"true", false, 0},
    {R"(["1"])", false, 0},
    {R"({"ts":"1"})", false, 0},
};

TEST(OkxEnvelopeTest, JsonIntField) {
  constexpr int64_t kPreset = 424242;
  for (const IntCase& c : kIntCases) {
    SCOPED_TRACE(c.json);
    // The value goes in unquoted, so c.json decides its type; a member before "ts" makes the
    // lookup pass over another name first.
    const std::string body = std::string(R"({"other":"1","ts":)") + c.json + "}";
    dom::parser parser;
    dom::element root;
    // The padded copy may go away after this statement, because the parsed document is kept in the
    // parser's own memory.
    ASSERT_EQ(parser.parse(simdjson::padded_string(body)).get(root), simdjson::SUCCESS);
    int64_t v = kPreset;
    EXPECT_EQ(json_int_field(root, "ts", v), c.ok);
    // kPreset is not a value in the table, so a write on failure would show.
    EXPECT_EQ(v, c.ok ? c.value : kPreset);
  }
}

TEST(OkxEnvelopeTest, IntTextMatchesTheFieldRule) {
  for (const IntCase& c : kIntCases) {
    const std::string_view json = c.json;
    if (json.size() < 2 || json.front() != '"') continue;  // strings only
    SCOPED_TRACE(c.json);
    int64_t v = 77;
    // Cutting off the two quotes gives the text itself only because no case contains a backslash
    // escape; a case with one would need decoding here.
    EXPECT_EQ(parse_int_text(json.substr(1, json.size() - 2), v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 77);
  }
}

TEST(OkxEnvelopeTest, JsonIntFieldNeedsAnObjectAndTheMember) {
  // An object without the member, then an array, a string and a number as the root: each must give
  // false rather than an error from the JSON library.
  const char* const docs[] = {R"({"uTime":"1"})", R"(["ts","1"])", R"("1")", "1"};
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    dom::parser parser;
    dom::element root;
    ASSERT_EQ(parser.parse(simdjson::padded_string(std::string_view(doc))).get(root),
              simdjson::SUCCESS);
    int64_t v = 9;
    EXPECT_FALSE(json_int_field(root, "ts", v));
    EXPECT_EQ(v, 9);
  }
  dom::parser parser;
  dom::element root;
  ASSERT_EQ(parser.parse(simdjson::padded_string(std::string_view(R"({"ts":"1"})"))).get(root),
            simdjson::SUCCESS);
  int64_t v = 9;
  // A null name is refused even though the document has a usable "ts".
  EXPECT_FALSE(json_int_field(root, nullptr, v));
  EXPECT_EQ(v, 9);
}

// The first "ts" decides; a later valid duplicate does not rescue a bad first one.
TEST(OkxEnvelopeTest, JsonIntFieldTakesTheFirstMember) {
  struct Case {
    const char* doc;
    bool ok;
    int64_t value;
  };
  // The expected 0 in the second case is the value v starts with, so it also checks that the bad
  // first member wrote nothing.
  const Case cases[] = {
      {R"({"ts":"1","ts":"2"})", true, 1},
      {R"({"ts":1,"ts":"2"})", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    dom::parser parser;
    dom::element root;
    ASSERT_EQ(parser.parse(simdjson::padded_string(std::string_view(c.doc))).get(root),
              simdjson::SUCCESS);
    int64_t v = 0;
    EXPECT_EQ(json_int_field(root, "ts", v), c.ok);
    EXPECT_EQ(v, c.value);
  }
}

// ---- parse_time_reply ----

TEST(OkxEnvelopeTest, TimeReply) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
    int64_t ts;  // expected when the error is empty
  };
  // The search has two levels. Within a row only the first "ts" counts, so {"ts":1,"ts":"9"} is
  // unusable; across rows the search goes on, so the "3" in the next row is taken. Envelope errors
  // come back with the label "time", and rows without a usable value give "missing ts". An integer
  // too large for 64 bits makes the whole body invalid JSON, even in a member nobody reads.
  const Case cases[] = {
      {"venue reply", R"({"code":"0","msg":"","data":[{"ts":"1597026383085"}]})", "",
       1597026383085},
      {"first usable row wins",
       R"({"code":"0","data":[{"ts":"soon"},{"ts":"1700000000123"},{"ts":"1"}]})", "",
       1700000000123},
      {"rows that are not objects are skipped", R"({"code":"0","data":[7,"ts",null,{"ts":"5"}]})",
       "", 5},
      {"only the first ts of a row counts", R"({"code":"0","data":[{"ts":1,"ts":"9"},{"ts":"3"}]})",
       "", 3},
      {"numeric ts everywhere", R"({"code":"0","data":[{"ts":1597026383085},{"ts":2}]})",
       "time: missing ts", 0},
      {"empty data", R"({"code":"0","msg":"","data":[]})", "time: missing ts", 0},
      {"rows without ts", R"({"code":"0","data":[{},{"t":"1"}]})", "time: missing ts", 0},
      {"overflowing ts", R"({"code":"0","data":[{"ts":"9223372036854775808"}]})",
       "time: missing ts", 0},
      {"lone minus", R"({"code":"0","data":[{"ts":"-"}]})", "time: missing ts", 0},
      {"refused", R"({"code":"50001","msg":"Service temporarily unavailable","data":[]})",
       "time: code 50001 Service temporarily unavailable", 0},
      {"data an object", R"({"code":"0","data":{"ts":"1"}})", "time: missing data", 0},
      {"numeric code", R"({"code":0,"data":[{"ts":"1"}]})", "time: missing code", 0},
      {"not JSON", "", "time: invalid JSON", 0},
      {"integer beyond 64 bits", R"({"code":"0","data":[{"ts":"1","n":99999999999999999999}]})",
       "time: invalid JSON", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Negative, unlike any ts expected in the table, so an output left alone cannot be mistaken
    // for a result.
    constexpr int64_t kPreset = -77;
    int64_t ts = kPreset;
    EXPECT_EQ(parse_time_reply(c.body, ts), c.error);
    EXPECT_EQ(ts, *c.error == '\0' ? c.ts : kPreset);
  }
}

}  // namespace
}  // namespace quovix::venues::okx
