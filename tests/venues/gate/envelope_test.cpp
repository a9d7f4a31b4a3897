/*
 * Checks how a Gate control frame is sorted by channel and event, what its error object puts into
 * the result, and how integer and double members are read. classify parses a frame with simdjson's
 * on-demand parser and runs classify_envelope on it with a counter set and a default result, which
 * the tests compare with what comes back. The member tests use the dom parser instead and expect
 * zero for a value that is missing or cannot be used.
 */
#include "venues/gate/envelope.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quovix::venues::gate {
namespace {

namespace od = simdjson::ondemand;

struct Classified {
  GateDecodeResult r;
  std::string message;  // copied while the document lives
};

Classified classify(GateFeedStats& stats, const std::string& json, std::string_view channel,
                    std::string_view event) {
  od::parser parser;
  // simdjson may read beyond the end of the text, so it needs this padded copy. The copy, the
  // parser and doc must all outlive frame.
  simdjson::padded_string padded(json);
  od::document doc;
  od::object frame;
  EXPECT_EQ(parser.iterate(padded).get(doc), simdjson::SUCCESS);
  EXPECT_EQ(doc.get_object().get(frame), simdjson::SUCCESS);
  GateDecodeResult dflt;
  // Marks the default, so a test can tell a code read from the frame from one left alone.
  dflt.error_code = -7;
  Classified c;
  c.r = classify_envelope(stats, frame, channel, event, dflt);
  // The parser and the padded text end with this function, so callers compare this copy and not
  // r.error_message.
  c.message = std::string(c.r.error_message);
  return c;
}

TEST(GateEnvelope, KindFromChannelThenEvent) {
  struct Case {
    const char* channel;
    const char* event;
    EnvelopeKind kind;
  };
  // Pong and system go by channel whatever the event, so futures.system with "api" is System and
  // not ApiReply. Words match by exact case: "Subscribe" gives Other.
  const Case cases[] = {
      {"futures.pong", "subscribe", EnvelopeKind::Pong},
      {"futures.pong", "", EnvelopeKind::Pong},
      {"futures.system", "api", EnvelopeKind::System},
      {"futures.trades", "subscribe", EnvelopeKind::Subscribed},
      {"futures.trades", "unsubscribe", EnvelopeKind::Unsubscribed},
      {"futures.order_place", "api", EnvelopeKind::ApiReply},
      {"futures.trades", "Subscribe", EnvelopeKind::Other},
      {"", "", EnvelopeKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + "/" + c.event);
    EXPECT_EQ(envelope_kind(c.channel, c.event), c.kind);
  }
}

TEST(GateEnvelope, ErrorObjectGivesStatusFive) {
  GateFeedStats stats;
  const Classified c = classify(
      stats,
      R"({"time":1,"channel":"futures.obu","event":"subscribe","error":{"code":2,"message":"unknown contract BTC_USDX"},"result":{"status":"fail"}})",
      "futures.obu", "subscribe");
  EXPECT_EQ(c.r.status, kDecodeVenueError);
  EXPECT_EQ(c.r.envelope, EnvelopeKind::Subscribed);
  EXPECT_EQ(c.r.no_error, 0);
  EXPECT_EQ(c.r.error_code, 2);
  EXPECT_EQ(c.message, "unknown contract BTC_USDX");
  EXPECT_EQ(c.r.channel, "futures.obu");
  EXPECT_EQ(stats.control, 1u);
}

TEST(GateEnvelope, WithoutAnErrorObjectNothingToPublish) {
  struct Case {
    const char* json;
    const char* channel;
    const char* event;
    EnvelopeKind kind;
  };
  // Only an object counts as an error: a missing error, a null and the plain string "bad" all
  // leave no_error at 1.
  const Case cases[] = {
      {R"({"time":1,"channel":"futures.pong","event":"","result":null})", "futures.pong", "",
       EnvelopeKind::Pong},
      {R"({"channel":"futures.trades","event":"subscribe","error":null,"result":{"status":"success"}})",
       "futures.trades", "subscribe", EnvelopeKind::Subscribed},
      {R"({"channel":"futures.trades","event":"subscribe","error":"bad"})", "futures.trades",
       "subscribe", EnvelopeKind::Subscribed},
      {R"({"channel":"futures.system","event":"update","result":{}})", "futures.system", "update",
       EnvelopeKind::System},
  };
  GateFeedStats stats;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Classified got = classify(stats, c.json, c.channel, c.event);
    EXPECT_EQ(got.r.status, kDecodeNothing);
    EXPECT_EQ(got.r.no_error, 1);
    EXPECT_EQ(got.r.envelope, c.kind);
    EXPECT_EQ(got.r.error_code, -7);  // the default
  }
  // One stats object serves all four cases, so each frame is counted once, error or not.
  EXPECT_EQ(stats.control, 4u);
}

TEST(GateEnvelope, MissingOrMistypedErrorMembersKeepTheDefaults) {
  GateFeedStats stats;
  // Both members have the wrong type, a string code and a number message. The object alone still
  // makes this a venue error.
  const Classified c = classify(stats, R"({"event":"subscribe","error":{"code":"2","message":7}})",
                                "futures.obu", "subscribe");
  EXPECT_EQ(c.r.status, kDecodeVenueError);
  EXPECT_EQ(c.r.error_code, -7);
  EXPECT_EQ(c.message, "");
  // The code comes after the message here, and is the lowest int64, which must survive unchanged.
  const Classified big = classify(stats, R"({"error":{"message":"m","code":-9223372036854775808}})",
                                  "futures.obu", "api");
  EXPECT_EQ(big.r.error_code, INT64_MIN);
  EXPECT_EQ(big.message, "m");
}

// The object refers to memory held by the parser, so the parser must outlive it and parse nothing
// else meanwhile.
simdjson::dom::object dom_object(simdjson::dom::parser& parser, const char* json) {
  simdjson::dom::object o;
  EXPECT_EQ(parser.parse(json, std::strlen(json)).get(o), simdjson::SUCCESS);
  return o;
}

TEST(GateMembers, IntegerMember) {
  simdjson::dom::parser parser;
  const simdjson::dom::object o = dom_object(
      parser,
      R"({"i":28800,"s":"28800","d":28800.9,"n":-28800.9,"h":"8h","u":9223372036854775808,"neg":-5,"b":true,"e":""})");
  struct Case {
    const char* key;
    int64_t want;
  };
  // Fractions are cut toward zero, -28800.9 to -28800, and digits in a string are accepted. "8h"
  // gives 0, not 8, and so does 9223372036854775808, one above the largest int64.
  const Case cases[] = {{"i", 28800}, {"s", 28800}, {"d", 28800}, {"n", -28800}, {"h", 0},
                        {"u", 0},     {"neg", -5},  {"b", 0},     {"e", 0},      {"missing", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(read_int_member(o, c.key), c.want);
  }
}

TEST(GateMembers, DoubleMember) {
  simdjson::dom::parser parser;
  const simdjson::dom::object o = dom_object(
      parser,
      R"({"s":"0.0002","neg":"-0.00015","n":0.00075,"i":3,"bad":"0.1x","e":"","huge":"1e400","b":false})");
  EXPECT_DOUBLE_EQ(read_double_member(o, "s"), 0.0002);
  EXPECT_DOUBLE_EQ(read_double_member(o, "neg"), -0.00015);
  EXPECT_DOUBLE_EQ(read_double_member(o, "n"), 0.00075);
  EXPECT_DOUBLE_EQ(read_double_member(o, "i"), 3.0);
  // The whole string must be a number: "0.1x" does not give 0.1.
  EXPECT_EQ(read_double_member(o, "bad"), 0.0);
  EXPECT_EQ(read_double_member(o, "e"), 0.0);
  // 1e400 is beyond the range of a double and gives zero, not infinity.
  EXPECT_EQ(read_double_member(o, "huge"), 0.0);
  EXPECT_EQ(read_double_member(o, "b"), 0.0);
  EXPECT_EQ(read_double_member(o, "missing"), 0.0);
}

}  // namespace
}  // namespace quovix::venues::gate
