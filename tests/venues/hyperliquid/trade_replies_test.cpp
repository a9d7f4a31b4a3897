/*
 * Feeds hand-written JSON replies to two readers, parse_trade_frame for channel frames and
 * parse_rest_action_reply for bare REST bodies, and compares the ActionReply they fill with
 * expected values. String builders nest a status list inside a payload, an action response and a
 * post envelope, while case builders pair each finished frame with the result it should give.
 * Parser, text buffer and reply are reused from one input to the next, so anything left over from
 * an earlier reply shows up as a mismatch. A reply can hold views into the buffer it was read
 * from, so it is checked before the next input overwrites that buffer.
 */
#include "venues/hyperliquid/trade_replies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "venues/hyperliquid/md_messages.hpp"

namespace quovix::venues::hyperliquid::reply_test {
namespace {

using Outcome = TradeFrameOutcome;

// A status as it should read.
ReplyStatus want(StatusKind kind, uint64_t oid = 0, std::string_view cloid = {},
                 std::string_view text = {}, int64_t total = 0, int64_t avg = 0) {
  // The six fields set here are the same six that expect_reply compares, so a value the caller
  // leaves at its default is still checked as zero or empty.
  ReplyStatus w;
  w.kind = kind;
  w.venue_order_id = oid;
  w.cloid = cloid;
  w.text = text;
  w.total_size = total;
  w.average_price = avg;
  return w;
}
// An oid of 0 also stands for an order that rests without one, as the waitingForFill and
// waitingForTrigger strings do.
ReplyStatus resting(uint64_t oid, std::string_view cloid = {}) {
  return want(StatusKind::Resting, oid, cloid);
}
// Size and price are integers in units of 1e-8: "0.02" becomes 2'000'000 and "1891.4" becomes
// 189'140'000'000. A ninth decimal is rounded, so "1.000000005" is 100'000'000.5 units and is
// expected as 100'000'001.
ReplyStatus filled(uint64_t oid, std::string_view cloid, int64_t total, int64_t avg) {
  return want(StatusKind::Filled, oid, cloid, {}, total, avg);
}
ReplyStatus refusal(std::string_view text) { return want(StatusKind::Error, 0, {}, text); }
ReplyStatus success() { return want(StatusKind::Success); }
// The text is the bare string the venue sent when it is not a known one. It stays empty for an
// object that has none of the keys error, resting and filled.
ReplyStatus other(std::string_view text = {}) { return want(StatusKind::Other, 0, {}, text); }

// One frame and the reply it should give. The frame is owned, but the text fields are views, so
// they must be given literals or other storage that outlives the case, not a temporary string.
struct FrameCase {
  const char* name = "";
  std::string frame;
  Outcome outcome = Outcome::Unreadable;
  ReplyKind kind = ReplyKind::None;
  // Stays 0 where there is no post envelope to carry an id, as in error and pong frames; 0 is also
  // a valid id inside a post.
  uint64_t post_id = 0;
  // True for accepted action replies only; info replies, error replies and refused actions are all
  // expected to leave it false.
  bool ok = false;
  std::string_view error_text;
  std::string_view response_type;
  std::vector<ReplyStatus> statuses;
  std::string_view info_type;
  // Raw JSON text, not a decoded value: the number 17 is expected as the two characters "17", and
  // an object keeps its braces. Empty when the payload has no data.
  std::string_view info_data;
};

// Base of the other case builders. Fields it does not set keep their empty defaults, and
// expect_reply compares those too, so a parsed case also states what must be absent from the
// reply.
FrameCase frame_case(const char* name, std::string frame, Outcome outcome, ReplyKind kind,
                     uint64_t post_id) {
  FrameCase c;
  c.name = name;
  c.frame = std::move(frame);
  c.outcome = outcome;
  c.kind = kind;
  c.post_id = post_id;
  return c;
}
// An ok action reply.
FrameCase accepted(const char* name, std::string frame, uint64_t post_id, std::string_view type,
                   std::vector<ReplyStatus> statuses) {
  FrameCase c = frame_case(name, std::move(frame), Outcome::Parsed, ReplyKind::Action, post_id);
  c.ok = true;
  c.response_type = type;
  c.statuses = std::move(statuses);
  return c;
}
// A not-ok action reply, an error response or an error frame.
FrameCase refused(const char* name, std::string frame, ReplyKind kind, uint64_t post_id,
                  std::string_view text) {
  // Here ok, response_type and statuses keep their defaults, so a refusal must carry neither a
  // type nor statuses. Cases where the venue gives no string to quote pass kUnreadableError as the
  // text.
  FrameCase c = frame_case(name, std::move(frame), Outcome::Parsed, kind, post_id);
  c.error_text = text;
  return c;
}
FrameCase info(const char* name, std::string frame, uint64_t post_id, std::string_view type,
               std::string_view data) {
  FrameCase c = frame_case(name, std::move(frame), Outcome::Parsed, ReplyKind::Info, post_id);
  c.info_type = type;
  c.info_data = data;
  return c;
}
// Only the outcome of these cases is compared in GoldenFrames, since expect_reply runs for parsed
// frames alone. That an ignored frame also resets the reply is checked in
// AReplyReadOverAnEarlierOneKeepsNothingOfIt.
FrameCase ignored(const char* name, std::string frame) {
  return frame_case(name, std::move(frame), Outcome::Ignored, ReplyKind::None, 0);
}

// The frame in a buffer with the receive buffer's padding behind it.
struct Rig {
  // Replaces the text of the previous frame, so views taken from an earlier reply must not be used
  // after this call.
  Outcome feed(const std::string& frame) {
    text.assign(frame);
    // simdjson may load whole blocks past the end of the document, so these bytes have to be there
    // and readable.
    text.append(kFramePadding, '\0');
    // The length passed is that of the frame without the padding. With text.size() the zero bytes
    // would count as content behind the root, and the frames cut short would no longer end where
    // they were cut.
    return parse_trade_frame(parser, frame.size(), text.data(), reply);
  }
  // Kept across frames, as simdjson intends, so its internal buffers are reused and a failed parse
  // is followed by further ones on the same parser.
  simdjson::ondemand::parser parser;
  std::string text;
  ActionReply reply;
};

// The response is pasted in as raw JSON, so a string has to bring its own quotes. post(5, "{}")
// gives {"channel":"post","data":{"id":5,"response":{}}}. The unsigned 64-bit id lets a case reach
// 18446744073709551615.
std::string post(uint64_t id, const std::string& response) {
  return R"({"channel":"post","data":{"id":)" + std::to_string(id) + R"(,"response":)" +
         response + "}}";
}
// The payload is raw JSON as well, which lets a case pass a string or a number where an object
// belongs.
std::string action(const std::string& payload) {
  return R"({"type":"action","payload":)" + payload + "}";
}
// Takes the elements of the array without its brackets, separated by commas. The result is both a
// full REST body and the payload of a post action, so it serves the two readers.
std::string ok_order(const std::string& statuses) {
  return R"({"status":"ok","response":{"type":"order","data":{"statuses":[)" + statuses +
         "]}}}";
}
std::string action_post(uint64_t id, const std::string& statuses) {
  return post(id, action(ok_order(statuses)));
}
// Oids run from 1 to n, so position i must hold oid i + 1 and a lost or swapped entry is noticed.
// For n = 2 the result is {"resting":{"oid":1}},{"resting":{"oid":2}}, with no comma in front of
// the first.
std::string statuses_of(int n) {
  std::string s;
  // The explicit std::string is needed because the conditional yields a const char*, and two
  // character pointers cannot be added.
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"resting":{"oid":)") +
                                   std::to_string(i + 1) + "}}";
  return s;
}

// Compares every field of the case, including those that should be empty. The EXPECT checks carry
// on after a mismatch, so one run reports all the fields that differ.
void expect_reply(const ActionReply& r, const FrameCase& c) {
  EXPECT_EQ(r.kind, c.kind);
  EXPECT_EQ(r.post_id, c.post_id);
  EXPECT_EQ(r.ok, c.ok);
  EXPECT_EQ(r.error_text, c.error_text);
  EXPECT_EQ(r.response_type, c.response_type);
  EXPECT_EQ(r.info_type, c.info_type);
  EXPECT_EQ(r.info_data, c.info_data);
  // Must be fatal: the loop below indexes r.statuses by the expected count and would otherwise
  // read entries the reader did not fill. It returns from this helper only, so the calling test
  // goes on to its next frame.
  ASSERT_EQ(r.status_count, c.statuses.size());
  for (std::size_t i = 0; i < c.statuses.size(); ++i) {
    SCOPED_TRACE(i);
    const ReplyStatus& s = r.statuses[i];
    const ReplyStatus& w = c.statuses[i];
    EXPECT_EQ(s.kind, w.kind);
    EXPECT_EQ(s.venue_order_id, w.venue_order_id);
    EXPECT_EQ(s.cloid, w.cloid);
    EXPECT_EQ(s.text, w.text);
    EXPECT_EQ(s.total_size, w.total_size);
    EXPECT_EQ(s.average_price, w.average_price);
  }
}

// Being a literal, it outlives the cases and statuses that refer to it.
constexpr std::string_view kCloid = "0x7176000000000000000000000000002a";

// Cases run in this order through one Rig, so neighbours test each other: the 40-status reply is
// followed by replies with no statuses, which must then count 0. The expected texts are literals
// and stay valid after the vector is returned.
std::vector<FrameCase> parsed_frames() {
  constexpr ReplyKind kAction = ReplyKind::Action;
  constexpr ReplyKind kError = ReplyKind::Error;
  // Matches statuses_of(40), oids 1 to 40. Forty is the largest list expected to parse; 41 is
  // among the unreadable frames.
  std::vector<ReplyStatus> forty;
  for (uint64_t i = 1; i <= 40; ++i) forty.push_back(resting(i));
  return {
      accepted(
          "resting and error, as the venue sends them",
          R"({"channel":"post","data":{"id":5,"response":{"type":"action","payload":{"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":7}},{"error":"Order must have minimum value of $10."}]}}}}}})",
          5, "order", {resting(7), refusal("Order must have minimum value of $10.")}),
      accepted("filled with size, price, oid and cloid",
               action_post(12, R"({"filled":{"totalSz":"0.02","avgPx":"1891.4","oid":77738308,"cloid":")" +
                                   std::string(kCloid) + R"("}})"),
               12, "order", {filled(77738308, kCloid, 2'000'000, 189'140'000'000)}),
      accepted("a ninth decimal rounds half away from zero",
               action_post(13, R"({"filled":{"totalSz":"1.000000005","avgPx":"2.123456785","oid":1}})"),
               13, "order", {filled(1, "", 100'000'001, 212'345'679)}),
      accepted("resting with a cloid; a cloid that is no string is empty",
               action_post(14, R"({"resting":{"oid":8,"cloid":")" + std::string(kCloid) +
                                   R"("}},{"resting":{"cloid":5,"oid":9}})"),
               14, "order", {resting(8, kCloid), resting(9)}),
      accepted("cancel strings: success and any other",
               post(6, action(R"({"status":"ok","response":{"type":"cancel","data":{"statuses":["success","Order was never placed, already canceled, or filled."]}}})")),
               6, "cancel",
               {success(), other("Order was never placed, already canceled, or filled.")}),
      // Bare strings for trigger orders the venue holds without an oid yet:
      // https://docs.rs/hypercall-hyperliquid/0.3.0/hypercall_hyperliquid/type.HyperliquidOrderResponseStatus.html
      // https://nautilustrader.io/docs/rust-api-latest/nautilus_hyperliquid/http/models/enum.HyperliquidExchangeOrderStatusTag.html
      accepted("waitingForFill and waitingForTrigger rest without an oid",
               action_post(10, R"("waitingForFill","waitingForTrigger")"), 10, "order",
               {resting(0), resting(0)}),
      accepted("an object with none of the keys is other with no text",
               action_post(7, R"({"waitingForFill":{"oid":3}},{})"), 7, "order",
               {other(), other()}),
      accepted("the first of error, resting and filled decides",
               action_post(8, R"({"x":1,"resting":{"oid":4},"error":"late"})"), 8, "order",
               {resting(4)}),
      accepted("an escaped error text is decoded",
               action_post(9, R"({"error":"Price must be \"divisible\" by tick\u0021"})"), 9,
               "order", {refusal(R"(Price must be "divisible" by tick!)")}),
      accepted(
          "members in any order, blanks between them",
          R"( { "data" : { "response" : { "payload" : { "response" : { "data" : { "statuses" : [ "success" ] } , "type" : "order" } , "status" : "ok" } , "type" : "action" } , "id" : 31 } , "channel" : "post" } )",
          31, "order", {success()}),
      accepted("40 statuses", action_post(40, statuses_of(40)), 40, "order", forty),
      accepted("an ok reply without data has no statuses (scheduleCancel)",
               post(41, action(R"({"status":"ok","response":{"type":"default"}})")), 41, "default",
               {}),
      accepted("an ok reply with data but no statuses",
               post(42, action(R"({"status":"ok","response":{"type":"order","data":{}}})")), 42,
               "order", {}),
      accepted("an ok response without a string type",
               post(43, action(R"({"status":"ok","response":{"type":7,"data":{"statuses":["success"]}}})")),
               43, "", {success()}),
      accepted("largest id", action_post(18446744073709551615u, R"("success")"),
               18446744073709551615u, "order", {success()}),
      accepted("largest oid", action_post(1, R"({"resting":{"oid":18446744073709551615}})"), 1,
               "order", {resting(18446744073709551615u)}),
      accepted("id 0", action_post(0, R"("success")"), 0, "order", {success()}),
      refused("not ok: the response text",
              post(15, action(R"({"status":"err","response":"Insufficient margin to place order. asset=0"})")),
              kAction, 15, "Insufficient margin to place order. asset=0"),
      refused("not ok without a string response",
              post(16, action(R"({"status":"err","response":{"code":1}})")), kAction, 16,
              kUnreadableError),
      refused("not ok without response", post(17, action(R"({"status":"ko"})")), kAction, 17,
              kUnreadableError),
      refused("error response",
              post(18, R"({"type":"error","payload":"Signature mismatch: recovered signer 0x12"})"),
              kError, 18, "Signature mismatch: recovered signer 0x12"),
      refused("error response without a string payload",
              post(19, R"({"type":"error","payload":[1]})"), kError, 19, kUnreadableError),
      refused("error response without payload", post(22, R"({"type":"error"})"), kError, 22,
              kUnreadableError),
      refused(
          "venue error frame",
          R"({"channel":"error","data":"Error parsing JSON into valid websocket request: {\"x\":1}"})",
          kError, 0, R"(Error parsing JSON into valid websocket request: {"x":1})"),
      refused("venue error frame without data", R"({"channel":"error"})", kError, 0,
              kUnreadableError),
      refused("venue error frame with other data", R"({"channel":"error","data":{"a":1}})", kError,
              0, kUnreadableError),
      info("info response: its type and raw data",
           post(20, R"({"type":"info","payload":{"type":"l2Book","data":{"coin":"BTC","levels":[[],[]]} }})"),
           20, "l2Book", R"({"coin":"BTC","levels":[[],[]]})"),
      info("info response with a scalar data",
           post(21, R"({"type":"info","payload":{"data":17 ,"type":"x"}})"), 21, "x", "17"),
      info("info response with neither", post(23, R"({"type":"info","payload":{}})"), 23, "", ""),
      ignored("pong", R"({"channel":"pong"})"),
      ignored(
          "subscriptionResponse",
          R"({"channel":"subscriptionResponse","data":{"method":"subscribe","subscription":{"type":"orderUpdates","user":"0xabc"}}})"),
  };
}

TEST(HlTradeFrame, GoldenFrames) {
  Rig rig;
  for (const FrameCase& c : parsed_frames()) {
    SCOPED_TRACE(c.name);
    // Fatal, because after a wrong outcome the reply would say nothing useful; it ends the whole
    // test at that frame, with its name in the trace.
    ASSERT_EQ(rig.feed(c.frame), c.outcome);
    if (c.outcome == Outcome::Parsed) expect_reply(rig.reply, c);
  }
}

// The raw data must point into the caller's buffer, so it lives only as long as that text is left
// unchanged.
TEST(HlTradeFrame, RawInfoDataIsAViewIntoTheFrame) {
  Rig rig;
  ASSERT_EQ(rig.feed(post(3, R"({"type":"info","payload":{"type":"t","data":[1,2]}})")),
            Outcome::Parsed);
  // Taken after feed, since assigning and appending there can move the string's storage.
  const char* begin = rig.text.data();
  EXPECT_EQ(rig.reply.info_data, "[1,2]");
  // Both ends are checked, so the whole view must lie inside the buffer and not just its first
  // byte.
  EXPECT_GE(rig.reply.info_data.data(), begin);
  EXPECT_LE(rig.reply.info_data.data() + rig.reply.info_data.size(), begin + rig.text.size());
}

// Each frame breaks a single rule, and one bad part makes the whole frame unreadable: a bad oid is
// not reported as one bad status among good ones.
TEST(HlTradeFrame, UnreadableFrames) {
  // A payload without its envelope. Cases that damage the envelope or the id write that part by
  // hand around it, so the rest of the frame stays valid.
  const std::string ok = ok_order(R"("success")");
  // A complete frame that the cut and trailing-text cases are made from. Cutting at "oid" ends the
  // text inside the quotes of that key.
  const std::string whole = action_post(5, R"({"resting":{"oid":7}})");
  // Numeric cases sit just past a limit: 18446744073709551616 is 2^64, one more than a uint64_t
  // holds, and an avgPx of 92233720369 times 1e8 is 9'223'372'036'900'000'000, above the int64_t
  // maximum of 9'223'372'036'854'775'807. The ids 5.0 and 5e0 equal 5 but are refused for their
  // form.
  const struct {
    const char* name;
    std::string frame;
  } cases[] = {
      {"empty", ""},
      {"blanks", "  \n"},
      {"not JSON", "<html>502 Bad Gateway</html>"},
      {"an array", R"([{"channel":"post"}])"},
      {"a string", R"("post")"},
      {"no channel", R"({"data":{"id":5}})"},
      {"channel not a string", R"({"channel":5,"data":{}})"},
      {"post without data", R"({"channel":"post"})"},
      {"post with data not an object", R"({"channel":"post","data":"x"})"},
      {"post without id", R"({"channel":"post","data":{"response":)" + action(ok) + "}}"},
      {"post without response", R"({"channel":"post","data":{"id":5}})"},
      {"response not an object", R"({"channel":"post","data":{"id":5,"response":"x"}})"},
      {"response without type", R"({"channel":"post","data":{"id":5,"response":{"payload":)" +
                                    ok + "}}}"},
      {"response type not a string",
       R"({"channel":"post","data":{"id":5,"response":{"type":1,"payload":)" + ok + "}}}"},
      {"id with a leading zero",
       R"({"channel":"post","data":{"id":05,"response":)" + action(ok) + "}}"},
      {"id of 21 digits",
       R"({"channel":"post","data":{"id":100000000000000000000,"response":)" + action(ok) + "}}"},
      {"id past 2^64",
       R"({"channel":"post","data":{"id":18446744073709551616,"response":)" + action(ok) + "}}"},
      {"id as a string", R"({"channel":"post","data":{"id":"5","response":)" + action(ok) + "}}"},
      {"id with a fraction",
       R"({"channel":"post","data":{"id":5.0,"response":)" + action(ok) + "}}"},
      {"id with an exponent",
       R"({"channel":"post","data":{"id":5e0,"response":)" + action(ok) + "}}"},
      {"negative id", R"({"channel":"post","data":{"id":-5,"response":)" + action(ok) + "}}"},
      {"action payload missing", post(5, R"({"type":"action"})")},
      {"action payload not an object", post(5, R"({"type":"action","payload":"ok"})")},
      {"info payload not an object", post(5, R"({"type":"info","payload":"x"})")},
      {"no status", post(5, action(R"({"response":{"type":"order","data":{"statuses":[]}}})"))},
      {"status not a string", post(5, action(R"({"status":1,"response":"x"})"))},
      {"ok with a string response", post(5, action(R"({"status":"ok","response":"x"})"))},
      {"ok with data not an object",
       post(5, action(R"({"status":"ok","response":{"type":"order","data":[1]}})"))},
      {"statuses not an array",
       post(5, action(R"({"status":"ok","response":{"type":"order","data":{"statuses":{}}}})"))},
      {"41 statuses", action_post(5, statuses_of(41))},
      {"oid as a string", action_post(5, R"({"resting":{"oid":"7"}})")},
      {"oid negative", action_post(5, R"({"resting":{"oid":-7}})")},
      {"oid past 2^64", action_post(5, R"({"filled":{"oid":18446744073709551616}})")},
      {"status a number", action_post(5, "7")},
      {"status null", action_post(5, "null")},
      {"status an array", action_post(5, R"(["success"])")},
      {"error not a string", action_post(5, R"({"error":{"msg":"x"}})")},
      {"resting not an object", action_post(5, R"({"resting":7})")},
      {"filled not an object", action_post(5, R"({"filled":"yes"})")},
      {"totalSz not a decimal", action_post(5, R"({"filled":{"totalSz":"1.2.3","oid":1}})")},
      {"totalSz a number", action_post(5, R"({"filled":{"totalSz":1,"oid":1}})")},
      {"avgPx past the range", action_post(5, R"({"filled":{"avgPx":"92233720369","oid":1}})")},
      {"cut short", whole.substr(0, whole.size() - 1)},
      {"cut inside the statuses", whole.substr(0, whole.find("oid"))},
      {"text behind the root", whole + R"({"channel":"pong"})"},
      {"a stray byte behind the root", whole + " x"},
      {"pong cut short", R"({"channel":"pong")"},
  };
  // Shared by all the cases and by the good frame at the end, so that last parse also shows that a
  // run of failures leaves the parser usable.
  Rig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not fatal, so a single run lists every frame that was wrongly accepted.
    EXPECT_EQ(rig.feed(c.frame), Outcome::Unreadable);
  }
  // The whole frame, to show the cut ones above fail for the cut alone.
  EXPECT_EQ(rig.feed(whole), Outcome::Parsed);
}

// Reads four frames into one reply: three statuses, an error, one status, then an ignored frame.
// Each step checks the fields that the earlier ones had filled and this one does not set.
TEST(HlTradeFrame, AReplyReadOverAnEarlierOneKeepsNothingOfIt) {
  Rig rig;
  ASSERT_EQ(rig.feed(action_post(1, R"({"error":"a"},{"error":"b"},{"error":"c"})")),
            Outcome::Parsed);
  ASSERT_EQ(rig.feed(post(2, R"({"type":"error","payload":"refused"})")), Outcome::Parsed);
  // The first frame left three statuses and the type "order"; an error response has neither.
  EXPECT_EQ(rig.reply.status_count, 0u);
  EXPECT_EQ(rig.reply.response_type, "");
  ASSERT_EQ(rig.feed(action_post(3, R"({"resting":{"oid":9}})")), Outcome::Parsed);
  EXPECT_EQ(rig.reply.error_text, "");
  ASSERT_EQ(rig.reply.status_count, 1u);
  // Slot 0 held the error text "a" from the first frame. Resetting the count alone would leave
  // that text behind in the reused slot.
  EXPECT_EQ(rig.reply.statuses[0].text, "");
  EXPECT_EQ(rig.reply.statuses[0].venue_order_id, 9u);
  ASSERT_EQ(rig.feed(R"({"channel":"pong"})"), Outcome::Ignored);
  // An ignored frame clears the reply too, so a caller does not find the previous id 3 in it.
  EXPECT_EQ(rig.reply.kind, ReplyKind::None);
  EXPECT_EQ(rig.reply.post_id, 0u);
  EXPECT_EQ(rig.reply.status_count, 0u);
}

// Pins the boundary from both sides: a capacity one byte below the frame length fails and one
// equal to it is enough.
TEST(HlTradeFrame, AFrameLargerThanTheParserMayGrowToIsUnreadable) {
  const std::string frame = action_post(5, R"("success")");
  // The constructor argument is the largest document the parser may allocate for. It is measured
  // against the frame length alone, not the padding.
  simdjson::ondemand::parser small(frame.size() - 1);
  std::string text = frame + std::string(kFramePadding, '\0');
  ActionReply reply;
  EXPECT_EQ(parse_trade_frame(small, frame.size(), text.data(), reply), Outcome::Unreadable);
  simdjson::ondemand::parser enough(frame.size());
  EXPECT_EQ(parse_trade_frame(enough, frame.size(), text.data(), reply), Outcome::Parsed);
  // A null pointer is allowed with length 0, so the length has to be checked before the data is
  // touched.
  EXPECT_EQ(parse_trade_frame(enough, 0, nullptr, reply), Outcome::Unreadable);
}

// ---- REST bodies ----

TEST(HlRestReply, BodiesAsTheVenueSendsThem) {
  // Buffer and reply serve all three bodies in turn, so each parse replaces what the one before
  // left in them.
  ReplyBodyBuffer buffer;
  ActionReply r;
  ASSERT_TRUE(parse_rest_action_reply(
      R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":77738308}},{"filled":{"totalSz":"0.02","avgPx":"1891.4","oid":77747314}},{"error":"Post only order would have immediately matched, bbo was 1.0. asset=0"}]}}})",
      buffer, r));
  EXPECT_EQ(r.kind, ReplyKind::Action);
  EXPECT_TRUE(r.ok);
  // A REST body has no post envelope and so no id.
  EXPECT_EQ(r.post_id, 0u);
  EXPECT_EQ(r.response_type, "order");
  ASSERT_EQ(r.status_count, 3u);
  EXPECT_EQ(r.statuses[0].kind, StatusKind::Resting);
  EXPECT_EQ(r.statuses[0].venue_order_id, 77738308u);
  EXPECT_EQ(r.statuses[1].kind, StatusKind::Filled);
  EXPECT_EQ(r.statuses[1].venue_order_id, 77747314u);
  EXPECT_EQ(r.statuses[1].total_size, 2'000'000);
  EXPECT_EQ(r.statuses[1].average_price, 189'140'000'000);
  EXPECT_EQ(r.statuses[2].kind, StatusKind::Error);
  EXPECT_EQ(r.statuses[2].text,
            "Post only order would have immediately matched, bbo was 1.0. asset=0");

  ASSERT_TRUE(parse_rest_action_reply(
      R"({"status":"err","response":"User or API Wallet 0x0123 does not exist."})", buffer, r));
  EXPECT_FALSE(r.ok);
  // The three statuses and the "order" type of the previous body must be gone, as a refusal
  // carries only its text.
  EXPECT_EQ(r.status_count, 0u);
  EXPECT_EQ(r.error_text, "User or API Wallet 0x0123 does not exist.");
  EXPECT_EQ(r.response_type, "");

  // Two statuses for however many orders the action had: the reader gives what it got.
  ASSERT_TRUE(parse_rest_action_reply(
      R"({"status":"ok","response":{"type":"cancel","data":{"statuses":["success","success"]}}})",
      buffer, r));
  EXPECT_EQ(r.status_count, 2u);
  EXPECT_EQ(r.statuses[1].kind, StatusKind::Success);
}

// Bodies that must be refused as a whole, from a proxy's HTML page to valid JSON of the wrong
// shape. A post envelope is refused as well, because this reader expects status at the root.
TEST(HlRestReply, UnreadableBodies) {
  const std::string html =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
      "Gateway</h1></center>\r\n</body>\r\n</html>\r\n";
  // The smallest good body here. With its last brace removed, or one more added, it must fail, so
  // the reader has to check both that the root is closed and that nothing follows it.
  const std::string ok = R"({"status":"ok","response":{"type":"default"}})";
  const std::string cases[] = {
      html,
      "",
      "null",
      R"(["success"])",
      R"({"response":"x"})",  // no status
      R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":"7"}}]}}})",
      R"({"channel":"post","data":{"id":5,"response":)" + ok + "}}",  // the envelope is not a body
      ok.substr(0, ok.size() - 1),
      ok + "}",
  };
  ReplyBodyBuffer buffer;
  ActionReply r;
  for (const std::string& body : cases) {
    // These cases have no names, so the body itself labels a failure.
    SCOPED_TRACE(body);
    EXPECT_FALSE(parse_rest_action_reply(body, buffer, r));
  }
  // The good body passes with the same buffer and reply after all the failures, so the cut and
  // extended forms fail for the brace alone.
  EXPECT_TRUE(parse_rest_action_reply(ok, buffer, r));
}

TEST(HlRestReply, TheBodyNeedsNoPaddingAndItsViewsLiveInTheBuffer) {
  ReplyBodyBuffer buffer;
  ActionReply r;
  // A body that ends where its allocation does: the reader reads its own copy.
  const std::string source = R"({"status":"err","response":"Too many cumulative requests sent"})";
  // Unlike a std::string, the vector has no terminating zero behind its last character, so the
  // reader gets no spare byte to rely on.
  std::vector<char> exact(source.begin(), source.end());
  ASSERT_TRUE(parse_rest_action_reply(std::string_view(exact.data(), exact.size()), buffer, r));
  // Overwrites the source in place at the same size. If error_text still pointed into it, the next
  // check would read a run of x.
  exact.assign(exact.size(), 'x');
  EXPECT_EQ(r.error_text, "Too many cumulative requests sent");
  // A large body, then a small one: the buffer is reused.
  std::string large = R"({"status":"ok","response":{"type":"order","data":{"statuses":[)" +
                      statuses_of(40) + "]}}}";
  // Blanks behind the root are valid JSON, so they make the body longer without changing the
  // result.
  large.append(4096, ' ');
  ASSERT_TRUE(parse_rest_action_reply(large, buffer, r));
  EXPECT_EQ(r.status_count, 40u);
  EXPECT_EQ(r.statuses[39].venue_order_id, 40u);
  // Much shorter than the body before it, so bytes of that one may still lie further on in the
  // buffer and must not be read as part of this one. Without data there are no statuses.
  ASSERT_TRUE(parse_rest_action_reply(R"({"status":"ok","response":{"type":"order"}})", buffer, r));
  EXPECT_EQ(r.status_count, 0u);
}

// The limit is inclusive: a body of exactly kReplyBodyMaxBytes is read and one byte more is
// refused.
TEST(HlRestReply, BodiesBeyondTheLimitAreRefused) {
  ReplyBodyBuffer buffer;
  ActionReply r;
  const std::string ok = R"({"status":"err","response":"x"})";
  // Filling up with blanks keeps the JSON valid, so length is the only thing that differs between
  // the two calls. The limit must be at least ok.size(), or the unsigned subtraction would wrap to
  // a huge count.
  std::string at_limit = ok + std::string(kReplyBodyMaxBytes - ok.size(), ' ');
  EXPECT_TRUE(parse_rest_action_reply(at_limit, buffer, r));
  at_limit.push_back(' ');
  EXPECT_FALSE(parse_rest_action_reply(at_limit, buffer, r));
}

}  // namespace
}  // namespace quovix::venues::hyperliquid::reply_test
