/*
 * Tests two readers of OKX messages: parse_ws_event, which reads an op reply, an event or a REST
 * body into a WsReply, and parse_private_event, which takes over a private frame at its "event"
 * member. Tables pair message texts with the expected result. Each text is copied in front of 64
 * zero bytes, since simdjson needs readable padding behind its input. In the parse_ws_event tests
 * one parser serves many texts, so a refused text must not spoil the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "venues/okx/order_replies.hpp"

namespace quovix::venues::okx {
namespace {

namespace od = simdjson::ondemand;

// The text with the 64 readable bytes the readers may look at behind it.
struct OrText {
  std::string buf;
  std::size_t len;
  // The length is taken from the text as given, so the zero bytes are readable but not part of the
  // message.
  explicit OrText(std::string_view s)
      : buf(std::string(s) + std::string(64, '\0')), len(s.size()) {}
};

uint8_t or_parse(od::parser& parser, std::string_view text, WsReply& out) {
  // The copy ends with this call while the tests read the reply's strings afterwards, so those
  // strings must not point into it.
  const OrText t(text);
  return parse_ws_event(parser, t.buf.data(), t.len, out);
}

// code and s_code are compared just for texts that parse; in a malformed row they have no effect
// on the test.
struct OrCase {
  const char* name;
  std::string_view text;
  uint8_t result;
  int32_t code;
  int32_t s_code;
};

TEST(OkxWsEvent, ResultsAndCodes) {
  // The code must be a string that starts with digits and gives at most 1000000; reading stops at
  // the first other character, so "51000x" is 51000. sCode comes from the first row of data. When
  // there is no row, or its sCode is absent, empty or too long, s_code takes the value of code. In
  // "second row never read" the number 5 as sCode would be malformed in a first row, yet passes in
  // the second.
  const OrCase cases[] = {
      {"pong", "pong", kWsPong, -1, -1},
      {"blank before pong", " pong", kWsMalformed, -1, -1},
      {"PONG", "PONG", kWsMalformed, -1, -1},
      {"pong and a newline", "pong\n", kWsMalformed, -1, -1},
      {"login", R"({"event":"login","code":"0","msg":"","connId":"a4d3ae55"})", kWsParsed, 0, 0},
      {"login without code", R"({"event":"login","msg":"","connId":"a4d3ae55"})", kWsMalformed, -1,
       -1},
      {"error event", R"({"event":"error","code":"60012","msg":"Invalid request"})", kWsParsed,
       60012, 60012},
      {"op failed in its row",
       R"({"id":"nqv00000000002a","op":"order","data":[{"clOrdId":"qv00000000002a","ordId":"","tag":"","ts":"1695190491421","sCode":"51008","sMsg":"Order failed"}],"code":"1","msg":"","inTime":"1695190491421339","outTime":"1695190491423240"})",
       kWsParsed, 1, 51008},
      {"row code 0", R"({"code":"0","data":[{"sCode":"0","ordId":"1"}]})", kWsParsed, 0, 0},
      {"code 0 with row error", R"({"code":"0","data":[{"sCode":"51000"}]})", kWsParsed, 0, 51000},
      {"empty data takes code", R"({"code":"0","data":[]})", kWsParsed, 0, 0},
      {"empty sCode takes code", R"({"code":"2","data":[{"sCode":""}]})", kWsParsed, 2, 2},
      {"row without sCode", R"({"data":[{"ordId":"5"}],"code":"3"})", kWsParsed, 3, 3},
      {"second row never read", R"({"code":"1","data":[{"sCode":"0"},{"sCode":5}]})", kWsParsed, 1,
       0},
      {"code at the cap", R"({"code":"1000000"})", kWsParsed, 1000000, 1000000},
      {"code over the cap", R"({"code":"1000001"})", kWsMalformed, -1, -1},
      {"20-digit code", R"({"code":"12345678901234567890"})", kWsMalformed, -1, -1},
      {"20-digit sCode", R"({"code":"0","data":[{"sCode":"12345678901234567890"}]})", kWsParsed, 0,
       0},
      {"digits then a letter", R"({"code":"51000x"})", kWsParsed, 51000, 51000},
      {"negative code", R"({"code":"-1"})", kWsMalformed, -1, -1},
      {"empty code", R"({"code":""})", kWsMalformed, -1, -1},
      {"numeric code", R"({"code":0,"msg":""})", kWsMalformed, -1, -1},
      {"numeric sCode", R"({"code":"0","data":[{"sCode":0}]})", kWsMalformed, 0, -1},
      {"numeric ts", R"({"code":"0","data":[{"ts":1695190491421}]})", kWsMalformed, 0, -1},
      {"numeric id", R"({"id":7,"code":"0"})", kWsMalformed, -1, -1},
      {"msg not a string", R"({"code":"0","msg":null})", kWsMalformed, 0, -1},
      {"data an object", R"({"code":"0","data":{"sCode":"0"}})", kWsMalformed, 0, -1},
      {"row not an object", R"({"code":"0","data":["x"]})", kWsMalformed, 0, -1},
      {"root array", R"([{"code":"0"}])", kWsMalformed, -1, -1},
      {"empty object", "{}", kWsMalformed, -1, -1},
      {"truncated", R"({"code":"0","data":[{"sCode":"0"})", kWsMalformed, 0, -1},
      {"truncated row", R"({"code":"0","data":[{"sCode":"0")", kWsMalformed, 0, -1},
      {"not JSON", "hello", kWsMalformed, -1, -1},
      {"empty", "", kWsMalformed, -1, -1},
  };
  od::parser parser;
  for (const OrCase& c : cases) {
    SCOPED_TRACE(c.name);
    WsReply r;
    // No row expects 77, so a parse that left the code unwritten would fail the comparison.
    r.code = 77;
    EXPECT_EQ(or_parse(parser, c.text, r), c.result);
    if (c.result == kWsParsed) {
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.s_code, c.s_code);
    }
  }
}

TEST(OkxWsEvent, FieldsOfAnOpReply) {
  od::parser parser;
  WsReply r;
  ASSERT_EQ(
      or_parse(
          parser,
          R"({"id":"rqv00000000002b","op":"amend-order","code":"0","msg":"ok \"fine\"",)"
          R"("data":[{"clOrdId":"qv00000000002a","ordId":"612345678","reqId":"qv00000000002b",)"
          R"("ts":"1695190491421","sCode":"0","sMsg":"","extra":{"a":[1,2]}}]})",
          r),
      kWsParsed);
  EXPECT_EQ(r.id, "rqv00000000002b");
  EXPECT_EQ(r.op, "amend-order");
  // The reply has no event member, and an absent text reads as empty.
  EXPECT_EQ(r.event, "");
  // The text is compared with its escapes resolved: the quotes are there and the backslashes are
  // gone.
  EXPECT_EQ(r.msg, "ok \"fine\"");
  EXPECT_EQ(r.cl_ord_id, "qv00000000002a");
  EXPECT_EQ(r.ord_id, "612345678");
  EXPECT_EQ(r.req_id, "qv00000000002b");
  EXPECT_EQ(r.s_msg, "");
  EXPECT_EQ(r.ts, 1695190491421);

  // A ts that is no integer in 64 bits reads 0; the rest of the reply stands.
  for (const std::string_view ts :
       {"12345678901234567890", "9223372036854775808", "1.5", "", "x"}) {
    SCOPED_TRACE(ts);
    const std::string text =
        R"({"code":"0","data":[{"ordId":"1","ts":")" + std::string(ts) + R"("}]})";
    // On the first pass r still holds 1695190491421, so the 0 below shows that ts is written and
    // not just left out. 9223372036854775808 is one above the largest signed 64-bit value.
    ASSERT_EQ(or_parse(parser, text, r), kWsParsed);
    EXPECT_EQ(r.ts, 0);
    EXPECT_EQ(r.ord_id, "1");
  }
  // The largest signed 64-bit value itself is still read in full.
  ASSERT_EQ(or_parse(parser, R"({"code":"0","data":[{"ts":"9223372036854775807"}]})", r),
            kWsParsed);
  EXPECT_EQ(r.ts, 9223372036854775807);

  // Everything is reset first.
  ASSERT_EQ(or_parse(parser, "pong", r), kWsPong);
  // Before this call code was 0 and ts at its maximum, so -1, the empty text and 0 are the values
  // a parse starts from.
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.ord_id, "");
  EXPECT_EQ(r.ts, 0);
}

TEST(OkxWsEvent, RestBodyCopyAndSizeCap) {
  od::parser parser;
  WsReply r;
  // A REST body with blanks and line breaks reads the same.
  ASSERT_EQ(
      or_parse(parser,
               "{\n  \"code\": \"51400\",\n  \"msg\": \"cancel failed\",\n  \"data\": []\n}\n", r),
      kWsParsed);
  EXPECT_EQ(r.code, 51400);
  // With no row in data, s_code takes 51400 from code here too.
  EXPECT_EQ(r.s_code, 51400);
  EXPECT_EQ(r.msg, "cancel failed");

  // Above the 4 MiB parser maximum: refused without being read.
  std::string big = R"({"code":"0","msg":")";
  // The letters alone reach kMdParserMaxBytes, and the JSON around them takes the text above it.
  big.append(kMdParserMaxBytes, 'a');
  big += "\"}";
  EXPECT_EQ(or_parse(parser, big, r), kWsMalformed);
  // The same parser must still read a small reply after the refusal.
  EXPECT_EQ(or_parse(parser, R"({"code":"0"})", r), kWsParsed);
}

TEST(OkxWsEvent, EveryCutOfAReplyIsMalformed) {
  const std::string full =
      R"({"id":"nqv00000000002a","op":"order","code":"0","msg":"",)"
      R"("data":[{"clOrdId":"qv00000000002a","ordId":"612345678","tag":"","ts":"1695190491421",)"
      R"("sCode":"0","sMsg":"","nested":{"a":[1,{"b":"\u00e9"}]}},{"sCode":"1"}],"inTime":"1"})";
  od::parser parser;
  WsReply r;
  ASSERT_EQ(or_parse(parser, full, r), kWsParsed);
  // n stops one short of the full length, since the whole text is the one that parses; n = 0 gives
  // the empty text.
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(or_parse(parser, std::string_view(full).substr(0, n), r), kWsMalformed);
    // Closed early, as a buggy peer might: never read as a reply that looks whole.
    const std::string closed = full.substr(0, n) + "}";
    const uint8_t result = or_parse(parser, closed, r);
    // With the brace some cuts become valid JSON, for example right after "code":"0", and may then
    // be read. The code must be the one that was sent; a cut ahead of it leaves no code and is
    // malformed.
    EXPECT_TRUE(result == kWsMalformed || (result == kWsParsed && r.code == 0)) << closed;
  }
}

// Walks the frame as the private handler does, up to "event", and hands it over.
struct OrEvent {
  // The parser and the text are members, so that strings in the result that refer to them stay
  // readable until the next run.
  od::parser parser;
  PrivateFeedStats stats;
  PrivateParseResult run(std::string_view text, PrivateParseResult in = {}) {
    storage = OrText(text);
    od::document doc;
    od::object root;
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(parser
                  .iterate(simdjson::padded_string_view(storage.buf.data(), storage.len,
                                                        storage.buf.size()))
                  .get(doc),
              simdjson::SUCCESS);
    EXPECT_EQ(doc.get_object().get(root), simdjson::SUCCESS);
    for (auto member : root) {
      od::field f;
      std::string_view key;
      if (std::move(member).get(f) != simdjson::SUCCESS ||
          f.unescaped_key().get(key) != simdjson::SUCCESS) {
        // A broken member ends the walk, and the failure below then reports that "event" was not
        // reached.
        break;
      }
      if (key != "event") continue;
      std::string_view word;
      EXPECT_EQ(f.value().get_string().get(word), simdjson::SUCCESS);
      // The walk has already passed the members in front of "event", so parse_private_event must
      // go back for them itself: the row "subscribe, arg first" expects its channel although arg
      // comes first.
      return parse_private_event(stats, root, word, in);
    }
    ADD_FAILURE() << "no event member";
    return in;
  }
  OrText storage{""};
};

// An absent code is expected as 0, and a code string that gives no usable number, such as letters
// or 20 digits, as -1.
struct OrEventCase {
  const char* name;
  std::string_view text;
  uint8_t status;
  WsEventKind event;
  int32_t code;
  std::string_view channel;
  std::string_view msg;
};

TEST(OkxPrivateEvent, Table) {
  using K = WsEventKind;
  // A login passes with code "0" and is refused without it. The error and channel-conn-count-error
  // rows are refused with or without a code, and subscribe passes even when arg has the wrong
  // type. channel-conn-count and its error share one kind, so the status is what tells them apart.
  // The words are matched by case, which makes "Login" Other. The channel is taken from arg; the
  // one beside "event" in the count rows is not reported.
  const OrEventCase cases[] = {
      {"login", R"({"event":"login","code":"0","msg":"","connId":"a4d3ae55"})", kPrivateNothing,
       K::Login, 0, "", ""},
      {"login without code", R"({"event":"login","msg":"","connId":"a4d3ae55"})", kPrivateRefused,
       K::Login, 0, "", ""},
      {"login with a numeric code", R"({"event":"login","code":0})", kPrivateRefused, K::Login, 0,
       "", ""},
      {"login refused", R"({"event":"login","code":"60009","msg":"Login failed."})",
       kPrivateRefused, K::Login, 60009, "", "Login failed."},
      {"login code of letters", R"({"code":"abc","event":"login"})", kPrivateRefused, K::Login, -1,
       "", ""},
      // A second code may not turn a refusal into a login; the first one is reported.
      {"login with a code twice",
       R"({"event":"login","code":"60009","msg":"Login failed","code":"0","msg":"ok"})",
       kPrivateRefused, K::Login, 60009, "", "Login failed"},
      {"error",
       R"({"event":"error","code":"60012","msg":"Invalid request: {\"op\": \"subscribe\"}"})",
       kPrivateRefused, K::Error, 60012, "", "Invalid request: {\"op\": \"subscribe\"}"},
      {"error without code", R"({"event":"error","msg":"x"})", kPrivateRefused, K::Error, 0, "",
       "x"},
      {"conn count",
       R"({"event":"channel-conn-count","channel":"orders","connCount":"2","connId":"a"})",
       kPrivateNothing, K::ChannelConnCount, 0, "", ""},
      {"conn count error",
       R"({"event":"channel-conn-count-error","channel":"orders","connCount":"20","connId":"a"})",
       kPrivateRefused, K::ChannelConnCount, 0, "", ""},
      {"subscribe, arg first",
       R"({"arg":{"instType":"ANY","channel":"orders"},"event":"subscribe","connId":"a"})",
       kPrivateNothing, K::Subscribe, 0, "orders", ""},
      {"unsubscribe", R"({"event":"unsubscribe","arg":{"channel":"account"}})", kPrivateNothing,
       K::Unsubscribe, 0, "account", ""},
      {"channel not a string", R"({"event":"subscribe","arg":{"channel":5}})", kPrivateNothing,
       K::Subscribe, 0, "", ""},
      {"arg not an object", R"({"event":"subscribe","arg":"orders","msg":"m"})", kPrivateNothing,
       K::Subscribe, 0, "", "m"},
      {"notice", R"({"event":"notice","code":"64008","msg":"The connection will soon be closed"})",
       kPrivateNothing, K::Notice, 64008, "", "The connection will soon be closed"},
      {"20-digit code", R"({"event":"notice","code":"12345678901234567890"})", kPrivateNothing,
       K::Notice, -1, "", ""},
      {"other word", R"({"event":"Login","code":"0"})", kPrivateNothing, K::Other, 0, "", ""},
      {"broken after code", R"({"event":"error","code":"60012","msg":"m","arg":{"channel"}})",
       kPrivateRefused, K::Error, 60012, "", "m"},
  };
  for (const OrEventCase& c : cases) {
    SCOPED_TRACE(c.name);
    OrEvent e;
    const PrivateParseResult r = e.run(c.text);
    EXPECT_EQ(r.status, c.status);
    // accepted is 0 for a refusal alone; an event with nothing to act on still counts as accepted.
    EXPECT_EQ(r.accepted, c.status == kPrivateRefused ? 0 : 1);
    EXPECT_EQ(r.event, c.event);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.channel, c.channel);
    EXPECT_EQ(r.msg, c.msg);
    // control counts refused events and unknown words as well.
    EXPECT_EQ(e.stats.control, 1u);
  }
}

TEST(OkxPrivateEvent, CarriesTheRestThrough) {
  OrEvent e;
  PrivateParseResult in;
  in.kind = 9;
  in.bytes = 128;
  in.events = 1;
  in.has_checksum = 1;
  in.checksum = -5;
  in.refresh_balances = 1;
  in.snapshot = 1;
  in.code = 42;
  in.msg = "kept";
  // The event brings neither code nor msg, so 42 and "kept" from in must survive along with the
  // members that an event does not concern.
  const PrivateParseResult r = e.run(R"({"event":"subscribe"})", in);
  EXPECT_EQ(r.kind, 9);
  EXPECT_EQ(r.bytes, 128u);
  EXPECT_EQ(r.events, 1u);
  EXPECT_EQ(r.has_checksum, 1);
  EXPECT_EQ(r.checksum, -5);
  EXPECT_EQ(r.refresh_balances, 1);
  EXPECT_EQ(r.snapshot, 1);
  EXPECT_EQ(r.code, 42);
  EXPECT_EQ(r.msg, "kept");
  e.run(R"({"event":"notice"})");
  // Both runs went through the same stats, so the counter adds up.
  EXPECT_EQ(e.stats.control, 2u);
}

}  // namespace
}  // namespace quovix::venues::okx
