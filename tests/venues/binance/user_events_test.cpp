#include "venues/binance/user_events.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/ids.hpp"
#include "venues/stream_fixtures.hpp"

namespace quovix::venues::binance {
namespace {

using venues::test::at;
using venues::test::Padded;
using venues::test::text_at;

constexpr uint8_t kUserVenue = 2;
constexpr uint8_t kPrimary = 0;
constexpr int64_t kUserRecvNs = 1'700'000'000'999'000'001;
constexpr uint64_t kUserRecvTsc = 77;

class UserEventsTest : public ::testing::Test {
 protected:
  UserEventsTest() : json(std::make_unique<simdjson::ondemand::parser>()) {
    btc = inst.add(kUserVenue, "BTCUSDT", "BTC", "USDT");
    inst.add(kUserVenue, "ETHBTC", "ETH", "BTC");
    collect_assets(assets, *inst.table, kUserVenue);
    parser = make(kUserVenue, kUserVenue, &assets);
    buffer.assign(kUserEventBufferBytes, 0xEE);
  }
  std::unique_ptr<UserEventParser> make(uint8_t venue, uint8_t lookup, const AssetList* list) {
    return std::make_unique<UserEventParser>(*json, *inst.index, *inst.table, venue, lookup, list,
                                             "bn1");
  }
  UserEventResult run(const std::string& text, UserEventParser* p = nullptr) {
    const Padded f(text);
    return (p != nullptr ? p : parser.get())
        ->dispatch_user_event(f.data(), f.len, kUserRecvNs, kUserRecvTsc, buffer.data());
  }
  const uint8_t* event(std::size_t i) const { return buffer.data() + 128 * i; }

  std::unique_ptr<simdjson::ondemand::parser> json;
  venues::test::Instruments inst;
  uint32_t btc = 0;
  AssetList assets;
  std::unique_ptr<UserEventParser> parser;
  std::vector<uint8_t> buffer;
};

const char* kBalance =
    R"({"e":"outboundAccountPosition","E":1700000000001,"u":1700000000000,"B":[{"a":"btc","f":"1.5","l":"0.5"}]})";

TEST_F(UserEventsTest, AccountPositionGivesBalanceThenPositionInEveryForm) {
  const std::string forms[] = {
      kBalance,
      std::string(R"({"subscriptionId":0,"event":)") + kBalance + "}",
      std::string(R"({"stream":"x","data":)") + kBalance + "}",
  };
  std::vector<uint8_t> first;
  for (const std::string& f : forms) {
    SCOPED_TRACE(f);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    const UserEventResult r = run(f);
    ASSERT_EQ(r.status, UserEventStatus::Events);
    ASSERT_EQ(r.count, 2u);
    if (first.empty()) {
      first.assign(buffer.begin(), buffer.begin() + 256);
    } else {
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 256), first);
    }
  }
  const uint8_t* b = event(0);
  EXPECT_EQ(at<uint32_t>(b, 0), 128u);
  EXPECT_EQ(b[4], 28);
  EXPECT_EQ(b[5], 1);
  EXPECT_EQ(b[6], kUserVenue);
  EXPECT_EQ(b[7], 0);
  EXPECT_EQ(at<uint32_t>(b, 8), 4294967295u);
  EXPECT_EQ(at<int64_t>(b, 32), 1'700'000'000'000'000'000);  // "u"
  EXPECT_EQ(at<int64_t>(b, 40), kUserRecvNs);
  EXPECT_EQ(at<uint64_t>(b, 48), kUserRecvTsc);
  EXPECT_EQ(at<int64_t>(b, 64), 150'000'000);
  EXPECT_EQ(at<int64_t>(b, 72), 50'000'000);
  EXPECT_EQ(at<int64_t>(b, 80), 200'000'000);
  EXPECT_EQ(at<int64_t>(b, 88), 200'000'000);
  EXPECT_EQ(at<int64_t>(b, 96), 0);
  EXPECT_EQ(text_at(b, 104, 112), "BTC");  // as the asset list spells it
  EXPECT_EQ(b[113], 0);
  const uint8_t* p = event(1);
  EXPECT_EQ(at<uint32_t>(p, 0), 128u);
  EXPECT_EQ(p[4], 11);
  EXPECT_EQ(p[6], kUserVenue);
  EXPECT_EQ(at<uint32_t>(p, 8), btc);
  EXPECT_EQ(at<int64_t>(p, 32), 1'700'000'000'001'000'000);  // "E"
  EXPECT_EQ(at<int64_t>(p, 40), kUserRecvNs);
  EXPECT_EQ(at<uint64_t>(p, 48), kUserRecvTsc);
  EXPECT_EQ(at<int64_t>(p, 64), 200'000'000);
  EXPECT_EQ(at<int64_t>(p, 72), 0);
  for (std::size_t i = 80; i < 128; ++i) ASSERT_EQ(p[i], 0) << i;
  for (std::size_t i = 12; i < 32; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(parser->stats().asset_balances, 3u);
  EXPECT_EQ(parser->stats().position_updates, 3u);
  EXPECT_EQ(parser->stats().frames, 3u);
}

TEST_F(UserEventsTest, UpdateTimeOnlyWhenAnInteger) {
  const std::string texts[] = {
      R"({"e":"outboundAccountPosition","E":5,"B":[{"a":"USDT","f":"1","l":"0"}]})",
      R"({"e":"outboundAccountPosition","E":5,"u":"9","B":[{"a":"USDT","f":"1","l":"0"}]})",
  };
  for (const std::string& t : texts) {
    const UserEventResult r = run(t);
    ASSERT_EQ(r.status, UserEventStatus::Events);
    ASSERT_EQ(r.count, 1u);  // USDT is no instrument's base
    EXPECT_EQ(at<int64_t>(event(0), 32), 5'000'000);
  }
}

TEST_F(UserEventsTest, PoolMemberGetsBalancesOnly) {
  // Symbols registered under the primary; the member's own index carries no instrument.
  venues::test::Instruments pool;
  pool.add(kPrimary, "BTCUSDT", "BTC", "USDT");
  AssetList primary_assets;
  collect_assets(primary_assets, *pool.table, kPrimary);
  UserEventParser member(*json, *pool.index, *pool.table, 5, kPrimary, &primary_assets, "bn2");
  const UserEventResult r = run(kBalance, &member);
  ASSERT_EQ(r.status, UserEventStatus::Events);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(event(0)[4], 28);
  EXPECT_EQ(event(0)[6], 5);
  EXPECT_EQ(member.stats().position_updates, 0u);
}

TEST_F(UserEventsTest, FullInstrumentTablePublishesEveryEvent) {
  venues::test::Instruments big;
  for (int i = 0; i < 200; ++i) big.add(kUserVenue, "B" + std::to_string(i), "BTC", "USDT");
  for (int i = 0; i < 56; ++i) big.add(kUserVenue, "E" + std::to_string(i), "ETH", "USDT");
  AssetList list;
  collect_assets(list, *big.table, kUserVenue);
  ASSERT_EQ(list.size(), 3u);
  UserEventParser p(*json, *big.index, *big.table, kUserVenue, kUserVenue, &list, "bn1");
  const std::string two =
      R"({"e":"outboundAccountPosition","E":1,"B":[{"a":"BTC","f":"1","l":"0"},{"a":"ETH","f":"2","l":"0"}]})";
  const UserEventResult r = run(two, &p);
  ASSERT_EQ(r.status, UserEventStatus::Events);
  EXPECT_EQ(r.count, 258u);
  EXPECT_EQ(event(201)[4], 28);  // ETH's balance row after BTC's 200 positions
  EXPECT_EQ(at<int64_t>(event(257), 64), 200'000'000);
  // An asset named three times would pass the buffer: refused whole, not cut.
  const std::string thrice =
      R"({"e":"outboundAccountPosition","E":1,"B":[{"a":"BTC","f":"1","l":"0"},{"a":"BTC","f":"1","l":"0"},{"a":"BTC","f":"1","l":"0"},{"a":"BTC","f":"1","l":"0"}]})";
  EXPECT_EQ(run(thrice, &p).status, UserEventStatus::Malformed);
  EXPECT_EQ(p.stats().malformed, 1u);
}

TEST_F(UserEventsTest, FrameClassification) {
  struct Case {
    const char* name;
    std::string text;
    UserEventStatus status;
    uint64_t ignored;
    uint64_t malformed;
  };
  const Case cases[] = {
      {"ws api reply", R"({"id":"x","status":200,"result":{}})", UserEventStatus::NotHandled, 1, 0},
      {"listenKeyExpired", R"({"e":"listenKeyExpired","E":1})", UserEventStatus::NotHandled, 1, 0},
      {"e a number", R"({"e":5})", UserEventStatus::NotHandled, 1, 0},
      {"balanceUpdate", R"({"e":"balanceUpdate","E":1})", UserEventStatus::NotHandled, 1, 0},
      {"empty B", R"({"e":"outboundAccountPosition","E":1,"B":[]})", UserEventStatus::NotHandled, 0,
       0},
      {"unknown assets only",
       R"({"e":"outboundAccountPosition","E":1,"B":[{"a":"DOGE","f":"1","l":"0"}]})",
       UserEventStatus::NotHandled, 0, 0},
      {"event a number", R"({"subscriptionId":1,"event":5})", UserEventStatus::Malformed, 0, 1},
      {"data a string", R"({"stream":"s","data":"x"})", UserEventStatus::Malformed, 0, 1},
      {"array root", std::string("[") + kBalance + "]", UserEventStatus::Malformed, 0, 1},
      {"blank", "  \n", UserEventStatus::Malformed, 0, 1},
      {"truncated", R"({"e":"outboundAccountPosition","E":1,"B":[)", UserEventStatus::Malformed, 0,
       1},
      {"E quoted", R"({"e":"outboundAccountPosition","E":"1","B":[]})", UserEventStatus::Malformed,
       0, 1},
      {"B missing", R"({"e":"outboundAccountPosition","E":1})", UserEventStatus::Malformed, 0, 1},
      {"B an object", R"({"e":"outboundAccountPosition","E":1,"B":{}})", UserEventStatus::Malformed,
       0, 1},
      {"ninth decimal after a good row",
       R"({"e":"outboundAccountPosition","E":1,"B":[{"a":"BTC","f":"1","l":"0"},{"a":"USDT","f":"1.000000001","l":"0"}]})",
       UserEventStatus::Malformed, 0, 1},
      {"locked missing", R"({"e":"outboundAccountPosition","E":1,"B":[{"a":"BTC","f":"1"}]})",
       UserEventStatus::Malformed, 0, 1},
      {"free a number", R"({"e":"outboundAccountPosition","E":1,"B":[{"a":"BTC","f":1,"l":"0"}]})",
       UserEventStatus::Malformed, 0, 1},
      {"element not an object", R"({"e":"outboundAccountPosition","E":1,"B":[5]})",
       UserEventStatus::Malformed, 0, 1},
  };
  uint64_t ignored = 0;
  uint64_t malformed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.text).status, c.status);
    ignored += c.ignored;
    malformed += c.malformed;
    EXPECT_EQ(parser->stats().ignored, ignored);
    EXPECT_EQ(parser->stats().malformed, malformed);
  }
}

TEST_F(UserEventsTest, NoAssetListWritesNoBalanceRows) {
  auto p = make(kUserVenue, kUserVenue, nullptr);
  const UserEventResult r = run(kBalance, p.get());
  ASSERT_EQ(r.status, UserEventStatus::Events);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(event(0)[4], 11);
}

TEST(CollectAssetsTest, DistinctIgnoringCaseInTableOrder) {
  venues::test::Instruments inst;
  inst.add(1, "A", "BTC", "USDT");
  inst.add(1, "B", "eth", "btc");
  inst.add(2, "C", "SOL", "USDT");
  inst.add(1, "D", "TOOLONGNAME", "USDT");
  AssetList list;
  collect_assets(list, *inst.table, 1);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(std::string_view(list[0].code, list[0].len), "BTC");
  EXPECT_EQ(std::string_view(list[1].code, list[1].len), "USDT");
  EXPECT_EQ(std::string_view(list[2].code, list[2].len), "eth");
}

}  // namespace
}  // namespace quovix::venues::binance
