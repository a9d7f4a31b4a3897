#include "venues/deribit/replies.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace quovix::venues::deribit::replies_test {
namespace {

namespace od = simdjson::ondemand;

// One private connection's parser; frames are followed by 64 readable bytes that are not
// JSON, as the receive buffer leaves them.
class DeribitRepliesTest : public ::testing::Test {
 protected:
  PrivateFrameResult parse(const std::string& text, PrivateFrameResult initial = private_frame()) {
    buffer = text;
    buffer.append(64, '}');
    od::object root;
    const simdjson::padded_string_view view(buffer.data(), text.size(), buffer.size());
    EXPECT_EQ(parser.iterate(view).get(doc), simdjson::SUCCESS);
    EXPECT_EQ(doc.get_object().get(root), simdjson::SUCCESS);
    return parse_rpc_reply(stats, root, initial);
  }

  od::parser parser;
  od::document doc;
  std::string buffer;
  RpcStats stats;
};

TEST(DeribitPrivateFrameTest, InitialValue) {
  const PrivateFrameResult r = private_frame();
  EXPECT_EQ(r.status, MdFrameKind::Handled);
  EXPECT_EQ(r.kind, MdMessageClass::Ignored);
  EXPECT_EQ(r.header.id, -1);
  EXPECT_EQ(r.result_value, -1);
  EXPECT_EQ(r.result_count, 0u);
  EXPECT_FALSE(r.header.has_error);
  EXPECT_FALSE(r.order.present);
  EXPECT_FALSE(r.auth.present);
  EXPECT_EQ(r.portfolio.valid, 0);
  // The counters' order.
  EXPECT_EQ(offsetof(RpcStats, frames), 0u);
  EXPECT_EQ(offsetof(RpcStats, replies), 24u);
  EXPECT_EQ(offsetof(RpcStats, ignored), 40u);
  EXPECT_EQ(offsetof(RpcStats, staging_full), 72u);
}

TEST_F(DeribitRepliesTest, Header) {
  struct Case {
    const char* text;
    MdFrameKind status;
    MdMessageClass kind;
    int64_t id;
    const char* id_text;
    int64_t us_out;
    uint32_t result_count;
    int64_t result_value;
    uint64_t replies;
    uint64_t ignored;
  };
  constexpr auto H = MdFrameKind::Handled;
  constexpr auto R = MdMessageClass::Reply;
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":42,"result":"ok","usIn":1,"usOut":1700000000000123})", H, R, 42, "",
       1'700'000'000'000'123, 0, -1, 1, 0},
      {R"({"result":"ok","id":"qv\u00300000000002a"})", H, R, -1, "qv00000000002a", 0, 0, -1, 1, 0},
      {R"({"id":1.0,"result":true})", H, R, -1, "", 0, 0, -1, 1, 0},
      {R"({"id":null,"result":null})", H, R, -1, "", 0, 0, -1, 1, 0},
      {R"({"id":12345678901234567890})", H, R, -1, "", 0, 0, -1, 1, 0},
      {R"({"id":1e3})", H, R, -1, "", 0, 0, -1, 1, 0},
      {R"({"id":-9223372036854775808})", H, R, INT64_MIN, "", 0, 0, -1, 1, 0},
      {R"({"id":9223372036854775807 })", H, R, INT64_MAX, "", 0, 0, -1, 1, 0},
      {R"({"id":9223372036854775808})", H, R, -1, "", 0, 0, -1, 1, 0},
      {R"({"id":{"n":1},"result":7})", H, R, -1, "", 0, 0, 7, 1, 0},
      {R"({"jsonrpc":"2.0","usOut":5})", H, MdMessageClass::Ignored, -1, "", 0, 0, -1, 0, 1},
      {R"({"id":3,"usOut":1.7e15})", H, R, 3, "", 0, 0, -1, 1, 0},
      {R"({"id":3,"usOut":"17"})", H, R, 3, "", 0, 0, -1, 1, 0},
      {R"({"id":4,"result":[]})", H, R, 4, "", 0, 0, -1, 1, 0},
      {R"({"id":4,"result":[1,"a",{"b":[2]}]})", H, R, 4, "", 0, 3, -1, 1, 0},
      {R"({"id":4,"result":-5})", H, R, 4, "", 0, 0, -5, 1, 0},
      {R"({"id":4,"result":0})", H, R, 4, "", 0, 0, 0, 1, 0},
      {R"({"id":4,"result":2.5})", H, R, 4, "", 0, 0, -1, 1, 0},
      {R"({"id":4,"result":"3"})", H, R, 4, "", 0, 0, -1, 1, 0},
      {R"({"error":null,"id":5,"result":3})", H, R, 5, "", 0, 0, 3, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    stats = RpcStats{};
    const PrivateFrameResult r = parse(c.text);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.header.id, c.id);
    EXPECT_EQ(r.header.id_text, c.id_text);
    EXPECT_EQ(r.header.us_out, c.us_out);
    EXPECT_FALSE(r.header.has_error);
    EXPECT_EQ(r.result_count, c.result_count);
    EXPECT_EQ(r.result_value, c.result_value);
    EXPECT_FALSE(r.order.present);
    EXPECT_FALSE(r.auth.present);
    EXPECT_EQ(stats.replies, c.replies);
    EXPECT_EQ(stats.ignored, c.ignored);
  }
}

// The integer rule against a plain reference, over random texts near its edges: signs,
// leading zeros, 1 to 21 digits, fractions, exponents and blanks behind the number.
TEST_F(DeribitRepliesTest, IntegerRuleAgainstReference) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const char* const suffixes[] = {"", " ", "\n", ".5", ".0", "e3", "E-1"};
  for (int i = 0; i < 4000; ++i) {
    std::string digits;
    const int n = 1 + static_cast<int>(rng() % 21);
    for (int d = 0; d < n; ++d) {
      // Mostly nines and zeros near the int64 bounds; digit strings start with 9 or 1 often.
      const uint32_t pick = rng() % 4;
      digits += pick == 0 ? '9' : pick == 1 ? '0' : static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 8 == 0) digits = "9223372036854775" + std::to_string(800 + rng() % 16);
    const bool neg = rng() % 2 == 0;
    const std::string suffix = suffixes[rng() % std::size(suffixes)];
    const std::string number = (neg ? "-" : "") + digits;

    int64_t expected = -1;
    const bool shape = digits.size() <= 19 && (digits.size() == 1 || digits[0] != '0') &&
                       (suffix.empty() || suffix == " " || suffix == "\n");
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (shape && ec == std::errc() && end == number.data() + number.size()) expected = v;

    const std::string text = "{\"id\":" + number + suffix + ",\"result\":1}";
    SCOPED_TRACE(text);
    const PrivateFrameResult r = parse(text);
    EXPECT_EQ(r.header.id, expected);
    EXPECT_EQ(r.result_value, 1);
    if (testing::Test::HasFailure()) break;
  }
}

TEST_F(DeribitRepliesTest, ErrorObjects) {
  struct Case {
    const char* text;
    int64_t code;
    const char* message;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"id":"qv0000000000ff","error":{}})", 0, "", ""},
      {R"({"jsonrpc":"2.0","id":7,"error":{"message":"not_enough_funds","code":10009,
          "data":{"reason":"margin","param":"amount"}},"usOut":99})",
       10009, "not_enough_funds", "margin"},
      {R"({"id":7,"error":{"code":-32602,"message":"Invalid params","data":"amount"}})", -32602,
       "Invalid params", ""},
      {R"({"id":7,"error":{"code":"10009","message":7,"data":{"reason":null}}})", 0, "", ""},
      {R"({"id":7,"error":{"code":1.5e4,"message":"x\"y"}})", 0, "x\"y", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    stats = RpcStats{};
    const PrivateFrameResult r = parse(c.text);
    EXPECT_EQ(r.status, MdFrameKind::ErrorReply);
    EXPECT_EQ(r.kind, MdMessageClass::Reply);
    EXPECT_TRUE(r.header.has_error);
    EXPECT_EQ(r.header.error_code, c.code);
    EXPECT_EQ(r.header.error_message, c.message);
    EXPECT_EQ(r.header.error_reason, c.reason);
    EXPECT_EQ(stats.replies, 1u);
  }
}

TEST_F(DeribitRepliesTest, AnErrorReplyLeavesItsResultUnread) {
  const PrivateFrameResult r =
      parse(R"({"id":"qv000000000001","result":{"order":{"order_id":"ETH-1"},
                "access_token":"t"},"error":{"code":11044}})");
  EXPECT_EQ(r.status, MdFrameKind::ErrorReply);
  EXPECT_EQ(r.header.id_text, "qv000000000001");
  EXPECT_EQ(r.header.error_code, 11044);
  EXPECT_FALSE(r.order.present);
  EXPECT_FALSE(r.auth.present);
}

TEST_F(DeribitRepliesTest, KeepsWhatTheReadersDoNotSet) {
  PrivateFrameResult initial = private_frame();
  initial.channel = 3;
  initial.event_bytes = 128;
  initial.portfolio.valid = 1;
  const PrivateFrameResult r = parse(R"({"id":9,"result":[1]})", initial);
  EXPECT_EQ(r.channel, 3);
  EXPECT_EQ(r.event_bytes, 128u);
  EXPECT_EQ(r.portfolio.valid, 1);
  EXPECT_EQ(r.result_count, 1u);
}

// The private/buy reply as the venue sends it, with the trades beside the order.
TEST_F(DeribitRepliesTest, BuyReplyOrder) {
  const PrivateFrameResult r = parse(R"({"jsonrpc":"2.0","id":"qv00000000abcd","result":{
      "trades":[{"trade_id":"ETH-1","amount":4,"order_id":"ETH-349249"}],
      "order":{"web":false,"time_in_force":"good_til_cancelled","replaced":false,
        "price":3000.5,"post_only":true,"order_type":"limit","order_state":"open",
        "order_id":"ETH-349249","max_show":10,"last_update_timestamp":1550657341322,
        "label":"qv00000000abcd","instrument_name":"ETH-PERPETUAL","filled_amount":0.25,
        "direction":"buy","creation_timestamp":1550657341322,"amount":10}},
      "usIn":1550657341321000,"usOut":1550657341322815,"usDiff":1815,"testnet":false})");
  EXPECT_EQ(r.status, MdFrameKind::Handled);
  EXPECT_EQ(r.header.id_text, "qv00000000abcd");
  EXPECT_EQ(r.header.us_out, 1'550'657'341'322'815);
  ASSERT_TRUE(r.order.present);
  EXPECT_EQ(r.order.order_id, "ETH-349249");
  EXPECT_EQ(r.order.order_state, "open");
  EXPECT_EQ(r.order.label, "qv00000000abcd");
  EXPECT_EQ(r.order.instrument_name, "ETH-PERPETUAL");
  EXPECT_EQ(r.order.amount, 1'000'000'000);
  EXPECT_EQ(r.order.filled_amount, 25'000'000);
  EXPECT_FALSE(r.auth.present);
}

TEST_F(DeribitRepliesTest, ResultShapes) {
  struct Case {
    const char* result;
    bool order;
    const char* order_id;
    const char* label;
    int64_t amount;
    int64_t filled;
    bool auth;
  };
  const Case cases[] = {
      // A cancel: the result is the order.
      {R"({"order_state":"cancelled","order_id":"BTC-7","label":"qv000000000007",
          "instrument_name":"BTC-PERPETUAL","amount":20,"filled_amount":0})",
       true, "BTC-7", "qv000000000007", 2'000'000'000, 0, false},
      {R"({"order_id":7,"order_state":"open"})", false, "", "", 0, 0, false},
      {R"({"order":null,"order_id":"BTC-8","amount":1})", true, "BTC-8", "", 100'000'000, 0, false},
      {R"({"access_token":"t","order":{"order_id":"BTC-9"}})", true, "BTC-9", "", 0, 0, false},
      {R"({"order":{"order_id":"BTC-10","filled_amount":3}})", true, "BTC-10", "", 0, 300'000'000,
       false},
      {R"({"order":{"order_id":"BTC-11","amount":"10","filled_amount":2,"label":null}})", true,
       "BTC-11", "", 0, 200'000'000, false},
      {R"({"order":{}})", true, "", "", 0, 0, false},
      {R"({"order":[{"order_id":"BTC-12"}]})", false, "", "", 0, 0, false},
      {R"({"access_token":7,"refresh_token":"r"})", false, "", "", 0, 0, false},
      {R"({"access_token":"a"})", false, "", "", 0, 0, true},
      {R"({"state":"x"})", false, "", "", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const PrivateFrameResult r =
        parse(std::string(R"({"id":"qv000000000001","result":)") + c.result + "}");
    EXPECT_EQ(r.status, MdFrameKind::Handled);
    EXPECT_EQ(r.order.present, c.order);
    EXPECT_EQ(r.order.order_id, c.order_id);
    EXPECT_EQ(r.order.label, c.label);
    EXPECT_EQ(r.order.amount, c.amount);
    EXPECT_EQ(r.order.filled_amount, c.filled);
    EXPECT_EQ(r.auth.present, c.auth);
    EXPECT_EQ(r.result_value, -1);
  }
}

TEST_F(DeribitRepliesTest, AuthTokens) {
  PrivateFrameResult r = parse(R"({"jsonrpc":"2.0","id":2,"result":{"token_type":"bearer",
      "scope":"session:x trade:read_write","refresh_token":"r-token","expires_in":900,
      "access_token":"a-token"},"usOut":10})");
  ASSERT_TRUE(r.auth.present);
  EXPECT_EQ(r.auth.access_token, "a-token");
  EXPECT_EQ(r.auth.refresh_token, "r-token");
  EXPECT_EQ(r.auth.expires_in, 900);
  EXPECT_FALSE(r.order.present);

  r = parse(R"({"id":2,"result":{"access_token":"a","refresh_token":null,"expires_in":9.5}})");
  ASSERT_TRUE(r.auth.present);
  EXPECT_EQ(r.auth.access_token, "a");
  EXPECT_EQ(r.auth.refresh_token, "");
  EXPECT_EQ(r.auth.expires_in, 0);
}

TEST(DeribitErrorReasonTest, RestBodies) {
  struct Case {
    const char* body;
    bool result;
    bool ok;
    int64_t code;
    const char* message;
    const char* reason;
  };
  const Case cases[] = {
      {"", false, false, 0, "", ""},
      {" \n\t", false, false, 0, "", ""},
      {"[]", false, false, 0, "", ""},
      {"{", false, false, 0, "", ""},
      {R"({"jsonrpc":"2.0","id":1})", false, false, 0, "", ""},
      {R"({"jsonrpc":"2.0","result":[]})", true, true, 0, "", ""},
      {R"({"result":null})", true, true, 0, "", ""},
      {R"({"error":null,"result":3})", true, true, 0, "", ""},
      {R"({"error":{"code":13009,"message":"unauthorized","data":{"reason":"invalid_token"}}})",
       true, false, 13009, "unauthorized", "invalid_token"},
      {R"({"error":{"code":-32601,"message":7,"data":"x"},"result":1})", true, false, -32601, "",
       ""},
      {R"({"error":{"message":"no code"},"result":1})", false, false, 0, "", ""},
      {R"({"error":{"code":"10009","message":"quoted"}})", false, false, 0, "", ""},
      {R"({"error":{"code":10009.0}})", false, false, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A status reused from an earlier success: nothing of it may survive.
    RpcReplyStatus status{true, 5, "old", "old"};
    const std::string body = c.body;
    EXPECT_EQ(parse_error_reason(body.size(), body.data(), status), c.result);
    EXPECT_EQ(status.ok, c.ok);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.reason, c.reason);
  }
}

}  // namespace
}  // namespace quovix::venues::deribit::replies_test
