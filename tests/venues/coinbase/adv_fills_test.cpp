// The per-order fill fetch against a loopback HTTP server: the request a rise sends, the
// trades booked in trade-time order and once, the shadow retired when its size is booked,
// the retries of a short or failed read and the tenth that leaves the order to the
// replay, a trade the engine's ring refuses, and a fetch asked for while one is in flight.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "adv_user_rig.hpp"
#include "quovix/core/fill_event.hpp"
#include "support/fake_http_server.hpp"

namespace quovix::venues::coinbase::test {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;
using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;
using ::quovix::test::RigEvent;

constexpr const char* kAftFillsPath = "/api/v3/brokerage/orders/historical/fills";

struct AftTrade {
  std::string trade_id;
  std::string order_id;
  std::string size;
  std::string time;
  std::string liquidity = "TAKER";
  std::string price = "65000.5";
  std::string commission = "0.25";
};

FakeReply aft_page(const std::vector<AftTrade>& trades) {
  std::string body = R"({"fills":[)";
  for (std::size_t i = 0; i < trades.size(); ++i) {
    const AftTrade& t = trades[i];
    if (i != 0) body += ',';
    body += R"({"entry_id":"e","trade_id":")" + t.trade_id + R"(","order_id":")" + t.order_id +
            R"(","trade_time":")" + t.time + R"(","trade_type":"FILL","price":")" + t.price +
            R"(","size":")" + t.size + R"(","commission":")" + t.commission +
            R"(","product_id":"BTC-USD","sequence_timestamp":"x","liquidity_indicator":")" +
            t.liquidity + R"(","size_in_quote":false,"user_id":"u","side":"BUY"})";
  }
  FakeReply r;
  r.body = body + R"(],"cursor":"next"})";
  return r;
}

// A 40-byte text of a fill event, its length byte right behind it.
std::string aft_text(const RigEvent& e, std::size_t at) {
  return std::string(reinterpret_cast<const char*>(&e.bytes[at]), e.bytes[at + kFillTextBytes]);
}

// A dry run with the REST channel of connect: fills are fetched, nothing else is opened.
struct AftRig {
  AftRig() : rig(true, server.url()) {
    FakeReply time;
    time.body = R"({"epochMillis":")" + std::to_string(kAurWallMs) + R"("})";
    server.on("GET", "/api/v3/brokerage/time", time);
    rig.venue->connect(rig.reactor);
    (void)rig.pump([&] { return !rig.venue->time_request_pending(); });
    (void)rig.events();
    (void)drain_log();
  }
  std::size_t fetches() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target.rfind(kAftFillsPath, 0) == 0 ? 1 : 0;
    return n;
  }
  // Waits for the fetch in flight of order n to be answered.
  bool answered(uint64_t n) {
    return rig.pump([&] {
      const AdvShadow* s = rig.venue->shadows().find(n);
      return s == nullptr || s->fills_in_flight == 0;
    });
  }
  std::vector<RigEvent> fills() { return rig.fills(); }

  FakeHttpServer server;
  AdvUserRig rig;
};

TEST(AdvFills, TradesAreBookedInTradeTimeOrderAndTheFilledOrderIsRetired) {
  AftRig t;
  CoinbaseAdvancedVenue& v = *t.rig.venue;
  t.rig.shadow(1).side = 1;
  const std::string id = aur_uuid(1);
  std::string other_case = id;
  other_case[1] = 'F';
  t.server.on("GET", kAftFillsPath,
              aft_page({{"t-2", id, "0.4", "2024-01-02T03:04:06.250Z", "MAKER", "65001", "-0.1"},
                        {"t-x", other_case, "0.5", "2024-01-02T03:04:04Z"},
                        {"t-1", id, "0.6", "2024-01-02T03:04:05.999999Z"}}));
  t.rig.frame(aur_frame({aur(1, "FILLED", "1.0")}, 1));
  ASSERT_TRUE(t.answered(1));
  const auto reqs = t.server.requests();
  ASSERT_EQ(t.fetches(), 1u);
  EXPECT_EQ(reqs.back().target, std::string(kAftFillsPath) + "?order_ids=" + id + "&limit=100");
  EXPECT_NE(reqs.back().head.find("Authorization: Bearer "), std::string::npos);

  const auto fills = t.fills();
  ASSERT_EQ(fills.size(), 2u);
  struct Want {
    const char* trade;
    int64_t qty;
    int64_t price;
    int64_t fee;
    uint8_t liquidity;
    int64_t venue_ns;
    int64_t cumulative;
    int64_t remaining;
  } const want[] = {{"t-1", 60'000'000, 6'500'050'000'000, 25'000'000, 2,
                     1'704'164'645'999'000'000, 60'000'000, 40'000'000},
                    {"t-2", 40'000'000, 6'500'100'000'000, -10'000'000, 1,
                     1'704'164'646'250'000'000, 100'000'000, 0}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const RigEvent& e = fills[i];
    EXPECT_EQ(e.at<uint64_t>(offsetof(FillEvent, client_order_id)), 1u);
    EXPECT_EQ(aft_text(e, offsetof(FillEvent, venue_order_id)), id);
    EXPECT_EQ(aft_text(e, offsetof(FillEvent, execution_id)), want[i].trade);
    // A fill of the live account view, not one read back by the replay.
    EXPECT_EQ(e.bytes[offsetof(FillEvent, fill_flags)], 0);
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, cumulative)), want[i].cumulative);
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, remaining)), want[i].remaining);
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, qty)), want[i].qty);
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, price)), want[i].price);
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, fee)), want[i].fee);
    EXPECT_EQ(e.bytes[offsetof(FillEvent, liquidity)], want[i].liquidity);
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, venue_ns)), want[i].venue_ns);
    EXPECT_EQ(e.bytes[offsetof(FillEvent, side)], 1);
  }
  // Its whole size is booked and the venue ended it: nothing is left to track.
  EXPECT_EQ(v.shadows().find(1), nullptr);
  EXPECT_TRUE(v.booked_trade_ids().contains("t-1") && v.booked_trade_ids().contains("t-2"));
  EXPECT_FALSE(v.booked_trade_ids().contains("t-x"));
  EXPECT_EQ(v.order_counters().order_events, 3u);  // the acknowledgement and the two fills
}

TEST(AdvFills, ATradeIsBookedOnceAcrossReadsAndWithinOne) {
  AftRig t;
  CoinbaseAdvancedVenue& v = *t.rig.venue;
  t.rig.shadow(1);
  const std::string id = aur_uuid(1);
  t.server.on("GET", kAftFillsPath,
              std::vector<FakeReply>{
                  aft_page({{"t-1", id, "0.3", "2024-01-02T03:04:05Z"},
                            {"t-1", id, "0.3", "2024-01-02T03:04:05Z"}}),
                  aft_page({{"t-1", id, "0.3", "2024-01-02T03:04:05Z"},
                            {"t-2", id, "0.2", "2024-01-02T03:04:06Z"}})});
  t.rig.frame(aur_frame({aur(1, "OPEN", "0.3")}, 1));
  ASSERT_TRUE(t.answered(1));
  EXPECT_EQ(t.fills().size(), 1u);
  EXPECT_EQ(v.shadows().find(1)->booked_filled, 30'000'000);
  EXPECT_EQ(v.shadows().find(1)->fills_failures, 0);
  t.rig.frame(aur_frame({aur(1, "OPEN", "0.5")}, 2));
  ASSERT_TRUE(t.answered(1));
  const auto fills = t.fills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(aft_text(fills[0], offsetof(FillEvent, execution_id)), "t-2");
  EXPECT_EQ(fills[0].at<int64_t>(offsetof(FillEvent, qty)), 20'000'000);
  EXPECT_EQ(v.shadows().find(1)->booked_filled, 50'000'000);
  // Booked up to what was reported: a report of no more asks nothing.
  t.rig.frame(aur_frame({aur(1, "OPEN", "0.5")}, 3));
  EXPECT_EQ(t.fetches(), 2u);
}

TEST(AdvFills, ShortReadsAreTriedAgainAndTheTenthLeavesTheOrderToTheReplay) {
  AftRig t;
  CoinbaseAdvancedVenue& v = *t.rig.venue;
  t.rig.shadow(1, 2 * kAurOne);  // still working once its report is given up on
  FakeReply html;
  html.status = 502;
  html.reason = "Bad Gateway";
  html.body = "<html><body>502 Bad Gateway</body></html>";
  // Reads that leave the order short: empty pages, a failed one, then one trade of 0.1
  // again and again.
  std::vector<FakeReply> replies(3, aft_page({}));
  replies.push_back(html);
  replies.push_back(aft_page({{"t-1", aur_uuid(1), "0.1", "2024-01-02T03:04:05Z"}}));
  t.server.on("GET", kAftFillsPath, replies);
  t.rig.frame(aur_frame({aur(1, "OPEN", "1")}, 1));
  for (int read = 1; read <= 10; ++read) {
    SCOPED_TRACE(read);
    ASSERT_TRUE(t.answered(1));
    AdvShadow* s = v.shadows().find(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->fills_failures, read);
    if (read < 10) {
      EXPECT_EQ(s->fills_retry_at, t.rig.mono + 500'000'000);
      EXPECT_LT(s->booked_filled, s->reported_filled);
      EXPECT_EQ(v.fills_replay().rerun_at(), 0);
      t.rig.mono += 500'000'000;
      v.fetch_fills(1);  // what the tick does once the retry is due
    }
  }
  std::string log = drain_log();
  EXPECT_EQ(count_of(log, "g: executions of order " + aur_uuid(1) +
                              " failed (status=502 err=none )"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "g: order " + aur_uuid(1) +
                              " executions short of 1 after 10 reads; left to the replay"),
            1u)
      << log;
  EXPECT_EQ(v.rest_errors(), 1u);
  EXPECT_EQ(t.fills().size(), 1u);
  AdvShadow* s = v.shadows().find(1);
  EXPECT_EQ(s->booked_filled, s->reported_filled);
  EXPECT_EQ(v.fills_replay().rerun_at(), t.rig.mono + 500'000'000);
  EXPECT_EQ(t.fetches(), 10u);
  // The next rise that stays short gives up at once.
  t.rig.frame(aur_frame({aur(1, "OPEN", "1.5")}, 2));
  ASSERT_TRUE(t.answered(1));
  EXPECT_EQ(count_of(drain_log(), "executions short of 1.5 after 10 reads"), 1u);
}

TEST(AdvFills, ATradeTheRingRefusesIsNotBookedAndIsFetchedAgain) {
  AftRig t;
  CoinbaseAdvancedVenue& v = *t.rig.venue;
  t.rig.shadow(1);
  t.server.on("GET", kAftFillsPath,
              aft_page({{"t-1", aur_uuid(1), "0.5", "2024-01-02T03:04:05Z"},
                        {"t-2", aur_uuid(1), "0.5", "2024-01-02T03:04:06Z"}}));
  t.rig.frame(aur_frame({aur(1, "OPEN", "1")}, 1));
  (void)t.rig.events();
  t.rig.fill_ring();
  ASSERT_TRUE(t.answered(1));
  AdvShadow* s = v.shadows().find(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->booked_filled, 0);
  EXPECT_FALSE(v.booked_trade_ids().contains("t-1"));
  EXPECT_EQ(s->fills_retry_at, t.rig.mono + 500'000'000);
  EXPECT_EQ(s->fills_failures, 0);  // the venue was not short
  EXPECT_TRUE(t.fills().empty());
  v.fetch_fills(1);
  ASSERT_TRUE(t.answered(1));
  const auto fills = t.fills();
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].at<int64_t>(offsetof(FillEvent, qty)), 50'000'000);
  EXPECT_EQ(aft_text(fills[0], offsetof(FillEvent, execution_id)), "t-1");
  EXPECT_EQ(aft_text(fills[1], offsetof(FillEvent, execution_id)), "t-2");
  // Booked whole, the order's size: retired.
  EXPECT_EQ(v.shadows().find(1), nullptr);
}

TEST(AdvFills, ARiseWhileAFetchIsInFlightFetchesAgainAfterIt) {
  AftRig t;
  CoinbaseAdvancedVenue& v = *t.rig.venue;
  t.rig.shadow(1);
  FakeReply slow = aft_page({{"t-1", aur_uuid(1), "0.4", "2024-01-02T03:04:05Z"}});
  slow.delay_ms = 200;
  t.server.on("GET", kAftFillsPath,
              std::vector<FakeReply>{
                  slow, aft_page({{"t-1", aur_uuid(1), "0.4", "2024-01-02T03:04:05Z"},
                                  {"t-2", aur_uuid(1), "0.3", "2024-01-02T03:04:06Z"}})});
  t.rig.frame(aur_frame({aur(1, "OPEN", "0.4")}, 1));
  t.rig.frame(aur_frame({aur(1, "OPEN", "0.7")}, 2));
  EXPECT_EQ(v.shadows().find(1)->fills_again, 1);
  ASSERT_TRUE(t.rig.pump([&] { return t.fetches() == 2; }));
  ASSERT_TRUE(t.answered(1));
  EXPECT_EQ(t.fills().size(), 2u);
  EXPECT_EQ(v.shadows().find(1)->booked_filled, 70'000'000);
  EXPECT_EQ(v.shadows().find(1)->fills_failures, 0);
}

}  // namespace
}  // namespace quovix::venues::coinbase::test
