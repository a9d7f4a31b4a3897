/*
 * Feeds hand-written trade frames to parse_trade_frame and checks the returned result together
 * with what is left in the OpReply. The fixture's parse copies a frame into a padded buffer; that
 * buffer, the parser and the reply are shared by the parse calls of one test. Single order replies
 * come first, then tables over which frames count as replies and over the optional data and header
 * members. The last two tests drive simdjson directly, so they pad the buffer themselves.
 */
#include "venues/bybit/op_replies.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace quovix::venues::bybit {
namespace {

// GoogleTest builds a new fixture for each TEST_F, so a test starts with fresh members, but the
// rows of a table inside one test reuse them. A row can see what the row before left in r_ unless
// the parse resets it.
class BybitOpRepliesTest : public ::testing::Test {
 protected:
  // The frame followed by the zero bytes a receive buffer keeps behind it.
  uint8_t parse(std::string_view frame) {
    // The copy lets ReplyExtras pass a temporary string: the bytes stay in buf_ until the next
    // call overwrites them.
    buf_.assign(frame);
    buf_.append(kTradeFramePadding, '\0');
    // The length is that of the frame alone. simdjson may read past the end of the JSON and needs
    // the padding to be there, but zero bytes counted as content would be a JSON error.
    return parse_trade_frame(parser_, buf_.data(), frame.size(), r_);
  }

  simdjson::ondemand::parser parser_;
  std::string buf_;
  OpReply r_;
};

TEST_F(BybitOpRepliesTest, OrderReplyFillsEveryField) {
  ASSERT_EQ(parse(R"({"reqId":"nqv000000000001","retCode":0,"retMsg":"OK","op":"order.create",)"
                  R"("data":{"orderId":"1321003749386327552","orderLinkId":"qv000000000001"},)"
                  R"("header":{"X-Bapi-Limit":"10","X-Bapi-Limit-Status":"9",)"
                  R"("X-Bapi-Limit-Reset-Timestamp":"1711001595207",)"
                  R"("Traceid":"77b57b5e2fa7f1bcd1f8b8c4e83a3c7d","Timenow":"1711001595209"},)"
                  R"("connId":"cnj7ithg4n8rn6d6ksb0-4f"})"),
            kTradeFrameReply);
  EXPECT_EQ(r_.req_id, "nqv000000000001");
  EXPECT_EQ(r_.op, "order.create");
  EXPECT_EQ(r_.ret_code, 0);
  EXPECT_EQ(r_.ret_msg, "OK");
  EXPECT_EQ(r_.order_id, "1321003749386327552");
  EXPECT_EQ(r_.order_link_id, "qv000000000001");
  EXPECT_EQ(r_.limit, 10);
  EXPECT_EQ(r_.limit_status, 9);
  EXPECT_EQ(r_.limit_reset_ms, 1'711'001'595'207);
  EXPECT_EQ(r_.time_now_ms, 1'711'001'595'209);
  EXPECT_EQ(r_.no_ret_code, 0);
  EXPECT_EQ(r_.ok, 1);
}

TEST_F(BybitOpRepliesTest, RefusedOrderAndMemberOrder) {
  // Header and data stand before op, retCode and reqId here, the reverse of the first test, so the
  // lookups may not rely on member order.
  ASSERT_EQ(parse(R"({"header":{"Timenow":"1711001595210","X-Bapi-Limit":"10"},"data":{},)"
                  R"("op":"order.amend","retMsg":"Illegal category","retCode":10001,)"
                  R"("reqId":"rqv00000000002a"})"),
            kTradeFrameReply);
  EXPECT_EQ(r_.req_id, "rqv00000000002a");
  EXPECT_EQ(r_.op, "order.amend");
  EXPECT_EQ(r_.ret_code, 10001);
  EXPECT_EQ(r_.ret_msg, "Illegal category");
  // An empty data object is no error: both ids stay empty while the code and message are still
  // reported.
  EXPECT_EQ(r_.order_id, "");
  EXPECT_EQ(r_.order_link_id, "");
  EXPECT_EQ(r_.limit, 10);
  EXPECT_EQ(r_.limit_status, -1);
  EXPECT_EQ(r_.limit_reset_ms, -1);
  EXPECT_EQ(r_.time_now_ms, 1'711'001'595'210);
  EXPECT_EQ(r_.ok, 0);
}

// The fields that tell the cases apart; every other field is checked at its unset value
// unless the case names it.
struct FrameCase {
  const char* name;
  std::string frame;
  // 0 is a reply: it has a string op, an integer retCode or a boolean success, and no topic. 1 is
  // a well-formed object that lacks all three or has a topic, even a null one. 2 is input that is
  // not exactly one complete JSON object.
  uint8_t result;
  int32_t ret_code;
  uint8_t ok;
  // Set only for replies without a usable retCode. It tells a real retCode of -1, which leaves
  // this at 0, from the -1 of an unset field.
  uint8_t no_ret_code;
  const char* req_id;
  const char* op;
  const char* ret_msg;
};

TEST_F(BybitOpRepliesTest, FrameTable) {
  // 4294967297 is 2^32 + 1, so its low 32 bits give ret_code 1 and ok stays 0;
  // 18446744073709551615 does not fit a signed 64-bit integer and counts as no code. Without a
  // code, success true gives ret_code 0 and false leaves -1. The message is kept only next to a
  // usable retCode or success, so the row with a string retCode and just an op expects an empty
  // ret_msg. Malformed rows expect unset fields even where retCode or op stood intact before the
  // break.
  const FrameCase cases[] = {
      {"topic push", R"({"topic":"order","reqId":"x","retCode":0,"op":"auth"})", 1, -1, 0, 0, "",
       "", ""},
      {"topic null", R"({"retCode":0,"topic":null})", 1, -1, 0, 0, "", "", ""},
      {"private style auth",
       R"({"success":false,"ret_msg":"Params Error","op":"auth","conn_id":"c1","req_id":"a1"})", 0,
       -1, 0, 1, "a1", "auth", "Params Error"},
      {"private style ok", R"({"success":true,"ret_msg":"","op":"auth","conn_id":"c1"})", 0, 0, 1,
       1, "", "auth", ""},
      {"req_id replaces reqId", R"({"reqId":"r1","req_id":"r2","success":true})", 0, 0, 1, 1,
       "r2", "", ""},
      {"retMsg replaces ret_msg", R"({"success":false,"retMsg":"b","ret_msg":"a"})", 0, -1, 0, 1,
       "", "", "b"},
      {"pong alone", R"({"op":"pong"})", 0, -1, 1, 1, "", "pong", ""},
      {"ping alone", R"({"op":"ping"})", 0, -1, 0, 1, "", "ping", ""},
      {"Pong is not pong", R"({"op":"Pong"})", 0, -1, 0, 1, "", "Pong", ""},
      {"trade pong",
       R"({"reqId":"p1","retCode":0,"op":"pong","data":["1711001595207"],"connId":"c"})", 0, 0, 1,
       0, "p1", "pong", ""},
      {"retCode as a string goes to success", R"({"retCode":"0","success":true,"op":"auth"})", 0,
       0, 1, 1, "", "auth", ""},
      {"retCode as a string goes to op", R"({"retCode":"0","op":"auth","retMsg":"x"})", 0, -1, 0,
       1, "", "auth", ""},
      {"fractional retCode", R"({"retCode":0.0,"op":"auth"})", 0, -1, 0, 1, "", "auth", ""},
      {"success as a string", R"({"success":"true","op":"auth"})", 0, -1, 0, 1, "", "auth", ""},
      {"low 32 bits of retCode", R"({"retCode":4294967297,"op":"auth"})", 0, 1, 0, 0, "", "auth",
       ""},
      {"retCode beyond 64 bits", R"({"retCode":18446744073709551615,"op":"auth"})", 0, -1, 0, 1,
       "", "auth", ""},
      {"negative retCode", R"({"retCode":-1})", 0, -1, 0, 0, "", "", ""},
      {"escaped text", R"({"retCode":170130,"retMsg":"price \"too\" high\u0021"})", 0, 170130, 0,
       0, "", "", "price \"too\" high!"},
      {"numeric reqId", R"({"reqId":5,"retCode":0})", 0, 0, 1, 0, "", "", ""},
      {"no op, retCode or success", R"({"reqId":"x","retMsg":"OK"})", 1, -1, 0, 0, "x", "", ""},
      {"numeric op", R"({"op":3})", 1, -1, 0, 0, "", "", ""},
      {"empty object", "{}", 1, -1, 0, 0, "", "", ""},
      {"empty frame", "", 2, -1, 0, 0, "", "", ""},
      {"blanks", " \r\n\t ", 2, -1, 0, 0, "", "", ""},
      {"array", R"([{"op":"pong"}])", 2, -1, 0, 0, "", "", ""},
      {"string", R"("pong")", 2, -1, 0, 0, "", "", ""},
      {"cut short", R"({"op":"pong")", 2, -1, 0, 0, "", "", ""},
      {"cut inside a value", R"({"retCode":0,"op":"po)", 2, -1, 0, 0, "", "", ""},
      {"broken behind the members read", R"({"retCode":0,"op":"auth","data":{"x":}})", 2, -1, 0,
       0, "", "", ""},
      {"trailing comma", R"({"op":"pong",})", 2, -1, 0, 0, "", "", ""},
      {"two documents", R"({"op":"pong"}{"op":"pong"})", 2, -1, 0, 0, "", "", ""},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects 99, so a value carried over from before the parse cannot pass for a correct
    // one.
    r_.ret_code = 99;  // shows the reset
    r_.limit = 99;
    EXPECT_EQ(parse(c.frame), c.result);
    EXPECT_EQ(r_.ret_code, c.ret_code);
    EXPECT_EQ(r_.ok, c.ok);
    EXPECT_EQ(r_.no_ret_code, c.no_ret_code);
    EXPECT_EQ(r_.req_id, c.req_id);
    EXPECT_EQ(r_.op, c.op);
    EXPECT_EQ(r_.ret_msg, c.ret_msg);
    EXPECT_EQ(r_.order_id, "");
    EXPECT_EQ(r_.limit, -1);
    EXPECT_EQ(r_.limit_status, -1);
    EXPECT_EQ(r_.limit_reset_ms, -1);
    EXPECT_EQ(r_.time_now_ms, 0);
  }
}

TEST_F(BybitOpRepliesTest, ReplyExtras) {
  struct Case {
    const char* name;
    const char* tail;  // members after retCode
    int64_t limit;
    int64_t status;
    int64_t reset;
    int64_t now;
    const char* order_id;
  };
  // A data or header member of the wrong type does not cost the other: with data an array, the
  // header behind it still gives limit 3. A status of "-2" comes through as -2, but a Timenow of
  // "-5" ends as 0, the unset time. Text has to be an integer from end to end, so "10a" leaves
  // limit at -1.
  const Case cases[] = {
      {"header values as numbers",
       R"("header":{"X-Bapi-Limit":10,"X-Bapi-Limit-Status":9,)"
       R"("X-Bapi-Limit-Reset-Timestamp":1711001595207,"Timenow":1711001595209})",
       -1, -1, -1, 0, ""},
      {"header not an object", R"("header":"X-Bapi-Limit: 10","data":{"orderId":"7"})", -1, -1,
       -1, 0, "7"},
      {"negative Timenow", R"("header":{"Timenow":"-5","X-Bapi-Limit-Status":"-2"})", -1, -2, -1,
       0, ""},
      {"unreadable texts",
       R"("header":{"X-Bapi-Limit":"10a","X-Bapi-Limit-Status":"","Timenow":"+1"})", -1, -1, -1,
       0, ""},
      {"beyond 64 bits", R"("header":{"X-Bapi-Limit":"9223372036854775808"})", -1, -1, -1, 0, ""},
      {"data an array", R"("data":[{"orderId":"7"}],"header":{"X-Bapi-Limit":"3"})", 3, -1, -1,
       0, ""},
      {"numeric orderId", R"("data":{"orderId":7,"orderLinkId":"qv000000000001"})", -1, -1, -1, 0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(parse(std::string(R"({"reqId":"c1","retCode":0,)") + c.tail + "}"),
              kTradeFrameReply);
    EXPECT_EQ(r_.limit, c.limit);
    EXPECT_EQ(r_.limit_status, c.status);
    EXPECT_EQ(r_.limit_reset_ms, c.reset);
    EXPECT_EQ(r_.time_now_ms, c.now);
    EXPECT_EQ(r_.order_id, c.order_id);
  }
}

TEST_F(BybitOpRepliesTest, ReadIntField) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // Only quoted decimal text is read; the bare number 123 gives -1, the same answer as for a
  // missing member. The largest signed 64-bit value still passes, and one more gives -1 instead of
  // wrapping.
  const Case cases[] = {
      {R"("123")", 123},
      {R"("-5")", -5},
      {R"("0")", 0},
      {R"("9223372036854775807")", 9'223'372'036'854'775'807},
      {R"("9223372036854775808")", -1},
      {R"("12a")", -1},
      {R"("")", -1},
      {R"("1.5")", -1},
      {R"(" 1")", -1},
      {"123", -1},
      {"null", -1},
      {R"({"v":"1"})", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    buf_ = std::string(R"({"a":1,"v":)") + c.value + "}";
    buf_.append(kTradeFramePadding, '\0');
    simdjson::ondemand::document doc;
    simdjson::ondemand::object o;
    // iterate takes the JSON length and then the allocated size; the difference tells simdjson how
    // much padding it may read.
    ASSERT_EQ(parser_.iterate(buf_.data(), buf_.size() - kTradeFramePadding, buf_.size())
                  .get(doc),
              simdjson::SUCCESS);
    ASSERT_EQ(doc.get_object().get(o), simdjson::SUCCESS);
    EXPECT_EQ(read_int_field(o, "v"), c.want);
    EXPECT_EQ(read_int_field(o, "absent"), -1);
  }
}

TEST_F(BybitOpRepliesTest, FrameBeyondParserCapacity) {
  // The argument is the largest document this parser may allocate for. The frame is 10 + 80 + 14 =
  // 104 bytes, over the 64 allowed, and the capacity error comes back as a malformed frame
  // although the JSON is valid.
  simdjson::ondemand::parser small(64);
  const std::string frame = R"({"reqId":")" + std::string(80, 'x') + R"(","retCode":0})";
  buf_ = frame;
  buf_.append(kTradeFramePadding, '\0');
  EXPECT_EQ(parse_trade_frame(small, buf_.data(), frame.size(), r_), kTradeFrameMalformed);
  // The venue's parser grows to it.
  EXPECT_EQ(parse(frame), kTradeFrameReply);
  EXPECT_EQ(r_.req_id.size(), 80u);
  EXPECT_EQ(r_.ok, 1);
}

}  // namespace
}  // namespace quovix::venues::bybit
