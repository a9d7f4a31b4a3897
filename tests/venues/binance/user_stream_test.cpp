// User-stream frames to order, fill and balance events on the order-event ring, with what
// each does to the order's shadow, its OrderMarks entry and its instrument's activity time.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quovix/core/fill_event.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"
#include "venues/binance/reply_test_support.hpp"

namespace quovix::venues::binance {
namespace {

using venues::test::at;
using test::cid;
using test::Ev;

// An executionReport of order 2 on ETHUSDT; fields override the defaults.
std::string report(std::map<std::string, std::string> fields) {
  std::map<std::string, std::string> f = {
      {"e", "\"executionReport\""}, {"E", "1700000000000"}, {"s", "\"ETHUSDT\""},
      {"c", "\"" + cid(2) + "\""},  {"S", "\"BUY\""},       {"o", "\"LIMIT\""},
      {"q", "\"2\""},               {"p", "\"100\""},       {"C", "\"\""},
      {"x", "\"NEW\""},             {"X", "\"NEW\""},       {"r", "\"NONE\""},
      {"i", "555"},                 {"l", "\"0\""},         {"z", "\"0\""},
      {"L", "\"0\""},               {"n", "\"0\""},         {"N", "null"},
      {"T", "1700000000001"},       {"t", "-1"},            {"m", "false"},
  };
  for (auto& [k, v] : fields) f[k] = v;
  std::string s = "{";
  for (const auto& [k, v] : f) {
    if (s.size() > 1) s += ',';
    s += "\"" + k + "\":" + v;
  }
  return s + "}";
}

// The WebSocket API subscription's form.
std::string wrapped(const std::string& event) { return R"({"subscriptionId":0,"event":)" + event + "}"; }

std::string trade(const char* last, const char* cumulative) {
  return report({{"x", "\"TRADE\""}, {"X", "\"PARTIALLY_FILLED\""}, {"l", std::string("\"") + last + "\""},
                 {"z", std::string("\"") + cumulative + "\""}, {"L", "\"100\""}, {"t", "31"}});
}

class UserStreamTest : public test::RepliesTest {
 protected:
  void SetUp() override { start(test::venue_table()); }
  void start(VenueConfig table) {
    make(std::move(table));
    const uint32_t ids[2] = {0, 1};
    venue->subscribe(ids, 2);  // XRPUSDT (2) is not among the venue's instruments
    shadow(2, 1);
    venue->order_marks().note_sent(2, 1);
  }
  std::vector<int> types(const std::vector<Ev>& evs) {
    std::vector<int> out;
    for (const Ev& e : evs) out.push_back(e.type);
    return out;
  }
};

TEST_F(UserStreamTest, ExecutionReportsSettleAndDropShadows) {
  struct Case {
    const char* name;
    std::string frame;
    int type;
    bool shadow_after;
  };
  const Case cases[] = {
      {"new", report({}), 5, true},
      {"new, subscription form", wrapped(report({})), 5, true},
      {"partial fill", trade("1", "1"), 9, true},
      {"full fill", trade("1", "2"), 9, false},
      {"canceled", report({{"x", "\"CANCELED\""}, {"X", "\"CANCELED\""}}), 7, false},
      {"rejected", report({{"x", "\"REJECTED\""}, {"X", "\"REJECTED\""}, {"r", "\"INSUFFICIENT_BALANCES\""}}), 6, false},
      {"expired", report({{"x", "\"EXPIRED\""}, {"X", "\"EXPIRED\""}}), 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_EQ(venue->last_command_times().size(), 2u);
    ASSERT_EQ(venue->last_command_times()[1], 0);
    user_frame(c.frame);
    const std::vector<Ev> got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, c.type);
    EXPECT_EQ(got[0].client, 2u);
    EXPECT_EQ(got[0].instrument, 1u);
    EXPECT_EQ(has_shadow(2), c.shadow_after);
    EXPECT_EQ(venue->order_marks().at(0).answered, 1);
    EXPECT_GT(venue->last_command_times()[1], 0);
    EXPECT_EQ(venue->user_events_published(), 1u);
    // The decode time, in counter ticks, is stamped at 56.
    EXPECT_GT(at<uint32_t>(got[0].bytes.data(), 56), 0u);
    if (c.type == 9) {
      EXPECT_EQ(got[0].bytes.size(), kFillEventBytes);
      EXPECT_EQ(at<int64_t>(got[0].bytes.data(), offsetof(FillEvent, qty)), 100'000'000);
    }
  }
}

// A second attach hands new tables: the next frame is decoded against them, not against
// the tables of the attach that first built the decoder.
TEST_F(UserStreamTest, SecondAttachDecodesAgainstTheNewTables) {
  user_frame(report({{"c", "\"" + cid(7) + "\""}}));
  std::vector<Ev> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].instrument, 1u);

  venues::test::Instruments other;
  other.add(4, "ETHUSDT", "ETH", "USDT");
  other.add(4, "SOLUSDT", "SOL", "USDT");
  venue->attach(other.index.get(), other.table.get(), &md_writer, &writer, nullptr);
  user_frame(report({{"c", "\"" + cid(8) + "\""}}));
  got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].instrument, 0u);
  EXPECT_EQ(got[0].client, 8u);
  user_frame(report({{"s", "\"SOLUSDT\""}, {"c", "\"" + cid(9) + "\""}}));
  got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].instrument, 1u);
  // The decoder's asset list is the new table's: SOL is kept, BTC is not.
  user_frame(
      R"({"e":"outboundAccountPosition","E":1700000000001,"u":1700000000000,"B":[{"a":"BTC","f":"1","l":"0"},{"a":"SOL","f":"2","l":"0"}]})");
  got = events();
  ASSERT_EQ(got.size(), 1u);
  BalanceRecord row;
  std::memcpy(&row, got[0].bytes.data(), sizeof row);
  EXPECT_EQ(std::string(row.name, row.name_len), "SOL");
}

TEST_F(UserStreamTest, ForeignInstrumentIsPublishedWithoutActivityTime) {
  user_frame(report({{"s", "\"XRPUSDT\""}, {"c", "\"" + cid(5) + "\""}}));
  const std::vector<Ev> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].instrument, 2u);
  EXPECT_EQ(venue->last_command_times().size(), 2u);
  EXPECT_EQ(venue->last_command_times()[0], 0);
  EXPECT_EQ(venue->last_command_times()[1], 0);
  // No change to an OrderMarks entry of another order.
  EXPECT_EQ(venue->order_marks().at(0).answered, 0);
}

TEST_F(UserStreamTest, BalancesAlwaysPositionsOnlyWhenAsked) {
  const std::string frame =
      R"({"e":"outboundAccountPosition","E":1700000000001,"u":1700000000000,"B":[{"a":"ETH","f":"1.5","l":"0.5"},{"a":"USDT","f":"10","l":"0"}]})";
  user_frame(frame);
  std::vector<Ev> got = events();
  EXPECT_EQ(types(got), (std::vector<int>{28, 28}));
  ASSERT_EQ(got.size(), 2u);
  BalanceRecord row;
  std::memcpy(&row, got[0].bytes.data(), sizeof row);
  EXPECT_EQ(std::string(row.name, row.name_len), "ETH");
  EXPECT_EQ(venue->last_command_times()[1], 0);
  EXPECT_TRUE(has_shadow(2));
  EXPECT_EQ(venue->order_marks().at(0).answered, 0);

  start(test::venue_table({{"position_from_balance", "true"}}));
  user_frame(frame);
  got = events();
  EXPECT_EQ(types(got), (std::vector<int>{28, 11, 28}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].instrument, 1u);
  EXPECT_EQ(at<int64_t>(got[1].bytes.data(), 64), 200'000'000);
}

TEST_F(UserStreamTest, FramesThatAreNotEvents) {
  user_frame("{\"e\":");
  user_frame("[1,2]");
  EXPECT_EQ(::quovix::test::count_of(test::log_lines(), "bn: malformed user-stream frame"), 2u);
  user_frame(R"({"e":"listStatus","E":1})");
  user_frame(R"({"result":null,"id":3})");
  user_frame(report({{"z", "12"}}));  // a mistyped cumulative quantity
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(has_shadow(2));
  EXPECT_EQ(venue->user_events_published(), 0u);
  // A WebSocket API reply on this connection goes to the reply handling.
  user_frame(R"({"id":"uds","status":200,"result":{"subscriptionId":4}})");
  EXPECT_TRUE(venue->user_subscribed());
  EXPECT_EQ(user_wire.lives, 1);
}

}  // namespace
}  // namespace quovix::venues::binance
