// The USD-M fills and funding replay: the queries it sends, each missed execution and
// funding payment booked once (also across a second replay and a refusing ring), an
// execution naming an unknown order posted with flag 2 and again once the order is
// known, unreadable pages asked again whole, the resume marks, the deferred funding step
// and the fill audit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quovix/venues/events/venue_events.hpp"
#include "venues/binance_usdm/usdm_replay_rig.hpp"

namespace quovix::venues::binance_usdm::test {
namespace {

constexpr uint8_t kReplayed = 1;  // fill flag bit 0
constexpr uint8_t kLookupPending = 2;
const std::string kT = std::to_string(kWallMs);

std::string query_of(const std::string& target) {
  const std::size_t q = target.find('?');
  const std::size_t sig = target.find("&signature=");
  if (q == std::string::npos || sig == std::string::npos) return "unsigned: " + target;
  return target.substr(q + 1, sig - q - 1);
}

std::vector<std::string> ids_of(const std::vector<BookedEvent>& events, uint8_t type) {
  std::vector<std::string> out;
  for (const BookedEvent& e : events) {
    if (e.type == type) out.push_back(e.id);
  }
  return out;
}

TEST(UsdmFillReplayTest, QueryShapes) {
  ReplayRig rig;
  rig.connect();
  ASSERT_TRUE(rig.venue->replay_fills(0));
  EXPECT_EQ(query_of(rig.last_target("/fapi/v1/userTrades")),
            "limit=1000&recvWindow=3000&startTime=" + kT + "&symbol=BTCUSDT&timestamp=" + kT);
  EXPECT_EQ(query_of(rig.last_target("/fapi/v1/income")),
            "incomeType=FUNDING_FEE&limit=1000&recvWindow=3000&startTime=" + kT +
                "&timestamp=" + kT);
  // The page's trade ids move the stream on by id; an unknown order is looked up.
  ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200, "[" + trade_json(500, 77, kWallMs + 5) + "]"));
  EXPECT_EQ(query_of(rig.last_target("/fapi/v1/order")),
            "orderId=77&recvWindow=3000&symbol=BTCUSDT&timestamp=" + kT);
  ASSERT_TRUE(rig.answer("/fapi/v1/order", 200, R"({"orderId":77,"clientOrderId":"web_x"})"));
  ASSERT_TRUE(rig.answer("/fapi/v1/income", 200, "[]"));
  EXPECT_FALSE(rig.venue->executions_replay().running());
  rig.wall_ms += 1000;
  ASSERT_TRUE(rig.venue->replay_fills(0));
  EXPECT_EQ(query_of(rig.last_target("/fapi/v1/userTrades")),
            "fromId=501&limit=1000&recvWindow=3000&symbol=BTCUSDT&timestamp=" +
                std::to_string(rig.wall_ms));
}

TEST(UsdmFillReplayTest, DryRunAndUnconnectedVenuesAskNothing) {
  AttachedVenue dry;  // dry run
  EXPECT_FALSE(dry.venue->replay_fills(0));
  EXPECT_TRUE(dry.sent.empty());
  ReplayRig rig;
  rig.connect();
  rig.venue->set_connected_for_test(false);
  EXPECT_FALSE(rig.venue->replay_fills(0));
  EXPECT_TRUE(rig.sent.empty());
}

TEST(UsdmFillReplayTest, EachMissedFillIsBookedOnceAlsoAfterASecondReplay) {
  ReplayRig rig;
  rig.connect();
  rig.venue->order_ids().put(55, 0xabc);
  ASSERT_TRUE(rig.venue->replay_fills(0));
  // One trade id twice in the page: one fill.
  const std::string page = "[" + trade_json(101, 55, kWallMs + 10) + "," +
                           trade_json(102, 55, kWallMs + 20, "0.020", false) + "," +
                           trade_json(102, 55, kWallMs + 20, "0.020", false) + "]";
  ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200, page));
  ASSERT_TRUE(rig.answer("/fapi/v1/income", 200, "[]"));
  std::vector<BookedEvent> got = rig.booked();
  ASSERT_EQ(ids_of(got, 9), (std::vector<std::string>{"101", "102"}));
  EXPECT_EQ(got[0].client_order_id, 0xabcu);
  EXPECT_EQ(got[0].venue_order_id, "55");
  EXPECT_EQ(got[0].flags, kReplayed);
  EXPECT_EQ(got[0].price, 4'200'010'000'000);
  EXPECT_EQ(got[0].amount, 1'000'000);
  EXPECT_EQ(got[0].venue_ns, (kWallMs + 10) * 1'000'000);
  EXPECT_EQ(got[1].amount, 2'000'000);
  EXPECT_EQ(rig.venue->status_counts().replayed_fills, 2);

  // A second replay whose answer repeats the history books only the new trade.
  ASSERT_TRUE(rig.venue->replay_fills(0));
  ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200,
                         "[" + trade_json(101, 55, kWallMs + 10) + "," +
                             trade_json(102, 55, kWallMs + 20) + "," +
                             trade_json(103, 55, kWallMs + 30) + "]"));
  EXPECT_EQ(ids_of(rig.booked(), 9), (std::vector<std::string>{"103"}));

  // Rewound behind the trades, with the store's keys: nothing twice either.
  rig.venue->seed_replay(kWallMs - 1000, {"101", "102", "103"});
  ASSERT_TRUE(rig.venue->replay_fills(kWallMs - 1000));
  EXPECT_EQ(query_of(rig.last_target("/fapi/v1/userTrades")),
            "limit=1000&recvWindow=3000&startTime=" + std::to_string(kWallMs - 1000) +
                "&symbol=BTCUSDT&timestamp=" + kT);
  ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200,
                         "[" + trade_json(101, 55, kWallMs + 10) + "," +
                             trade_json(103, 55, kWallMs + 30) + "," +
                             trade_json(104, 55, kWallMs + 40) + "]"));
  EXPECT_EQ(ids_of(rig.booked(), 9), (std::vector<std::string>{"104"}));
}

// The order lookup fails first: the fill goes out at once naming no order (flag 2), is
// held, and goes out again with the order's id once the next run finds it ours.
TEST(UsdmFillReplayTest, UnknownOrderIsPostedWithFlag2LookedUpAndPostedAgain) {
  ReplayRig rig;
  rig.connect();
  ASSERT_TRUE(rig.venue->replay_fills(0));
  ASSERT_TRUE(rig.answer("/fapi/v1/income", 200, "[]"));
  ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200, "[" + trade_json(201, 88, kWallMs + 1) + "]"));
  ASSERT_EQ(rig.pending("/fapi/v1/order").size(), 1u);
  EXPECT_TRUE(rig.booked().empty()) << "the page waits for its lookup";
  ASSERT_TRUE(rig.answer("/fapi/v1/order", 504, ""));
  std::vector<BookedEvent> got = rig.booked();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "201");
  EXPECT_EQ(got[0].client_order_id, 0u);
  EXPECT_EQ(got[0].flags, kReplayed | kLookupPending);
  EXPECT_FALSE(rig.venue->executions_replay().running());

  ASSERT_TRUE(rig.venue->replay_fills(0));
  ASSERT_EQ(rig.pending("/fapi/v1/order").size(), 1u);
  EXPECT_EQ(query_of(rig.last_target("/fapi/v1/order")),
            "orderId=88&recvWindow=3000&symbol=BTCUSDT&timestamp=" + kT);
  ASSERT_TRUE(rig.answer("/fapi/v1/order", 200,
                         R"({"orderId":88,"symbol":"BTCUSDT","clientOrderId":"qv0000000000ab"})"));
  ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200, "[" + trade_json(201, 88, kWallMs + 1) + "]"));
  ASSERT_TRUE(rig.answer("/fapi/v1/income", 200, "[]"));
  got = rig.booked();
  ASSERT_EQ(got.size(), 1u) << "re-posted once, and the repeated page books nothing";
  EXPECT_EQ(got[0].id, "201");
  EXPECT_EQ(got[0].client_order_id, 0xabu);
  EXPECT_EQ(got[0].flags, kReplayed);
}

TEST(UsdmFillReplayTest, AnOrderFoundAtOnceIsPostedOnceWithItsId) {
  ReplayRig rig;
  rig.connect();
  // A modified order: the venue knows it by its first id, the engine by the current one.
  rig.venue->order_table().index(0x10, 0x11);
  ASSERT_TRUE(rig.venue->replay_fills(0));
  ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200, "[" + trade_json(301, 99, kWallMs + 1) + "]"));
  ASSERT_TRUE(rig.answer("/fapi/v1/order", 200, R"({"orderId":99,"clientOrderId":"qv000000000010"})"));
  const std::vector<BookedEvent> got = rig.booked();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].client_order_id, 0x11u);
  EXPECT_EQ(got[0].flags, kReplayed);
  const auto known = rig.venue->order_ids().find(99);
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(*known, 0x10u);
}

// A page that cannot be read is asked again whole: nothing of it is booked.
TEST(UsdmFillReplayTest, UnreadablePagesBookNothingAndAreAskedAgain) {
  const std::string good = trade_json(401, 55, kWallMs + 1);
  const std::string cases[] = {
      "[" + good + "," + good.substr(0, 50),
      "[" + good + R"(,{"buyer":true,"id":402,"orderId":55,"price":42000,"qty":"1",)"
                   R"("symbol":"BTCUSDT","time":)" + std::to_string(kWallMs + 2) + "}]",
      "[" + good + R"(,{"buyer":true,"id":18446744073709551616,"orderId":55,"price":"1",)"
                   R"("qty":"1","symbol":"BTCUSDT","time":)" + std::to_string(kWallMs + 2) + "}]",
      "[" + good + "," + trade_json(402, 55, kWallMs + 2, "1.2.3") + "]",
  };
  for (const std::string& body : cases) {
    ReplayRig rig;
    rig.connect();
    rig.venue->order_ids().put(55, 0xabc);
    ASSERT_TRUE(rig.venue->replay_fills(0));
    ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200, body));
    EXPECT_TRUE(rig.booked().empty()) << body;
    EXPECT_EQ(rig.venue->status_counts().replay_failures, 1) << body;
    EXPECT_NE(log_lines().find("userTrades reply could not be parsed; asked again"),
              std::string::npos);
    EXPECT_FALSE(rig.venue->executions_replay().run_complete());
    // The next run asks for the same part of the history again.
    ASSERT_TRUE(rig.answer("/fapi/v1/income", 200, "[]"));
    ASSERT_TRUE(rig.venue->replay_fills(0));
    EXPECT_EQ(query_of(rig.last_target("/fapi/v1/userTrades")),
              "limit=1000&recvWindow=3000&startTime=" + kT + "&symbol=BTCUSDT&timestamp=" + kT);
    ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200, "[" + good + "]"));
    EXPECT_EQ(ids_of(rig.booked(), 9), (std::vector<std::string>{"401"}));
  }
}

// A fill the ring refuses is not booked: the page stops there and the rows from it on
// are read again, so every fill reaches the engine once.
TEST(UsdmFillReplayTest, AFillTheRingRefusesIsBookedByTheNextRun) {
  ReplayRig rig(512);
  rig.connect();
  rig.venue->order_ids().put(55, 0xabc);
  std::string page = "[";
  for (int k = 0; k < 4; ++k) {
    if (k != 0) page += ",";
    page += trade_json(600 + k, 55, kWallMs + 10 + k);
  }
  page += "]";
  std::vector<std::string> all;
  for (int run = 0; run < 6 && all.size() < 4; ++run) {
    ASSERT_TRUE(rig.venue->replay_fills(0));
    if (!rig.pending("/fapi/v1/income").empty()) rig.answer("/fapi/v1/income", 200, "[]");
    ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200, page));
    for (const std::string& id : ids_of(rig.booked(), 9)) all.push_back(id);
  }
  EXPECT_EQ(all, (std::vector<std::string>{"600", "601", "602", "603"}));
}

TEST(UsdmFillReplayTest, FundingPaymentsBookedOnceInTimeAndTranIdOrder) {
  ReplayRig rig;
  rig.connect();
  ASSERT_TRUE(rig.venue->replay_fills(0));
  ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200, "[]"));
  const std::string page = "[" + income_json(9, kWallMs + 20) + "," +
                           income_json(8, kWallMs + 10) + "," + income_json(7, kWallMs + 10) +
                           "," + income_json(6, kWallMs + 5, "BTCUSDT", "REALIZED_PNL") + "," +
                           income_json(5, kWallMs + 5, "ETHUSDT") + "," +
                           income_json(7, kWallMs + 10) + "]";
  ASSERT_TRUE(rig.answer("/fapi/v1/income", 200, page));
  std::vector<BookedEvent> got = rig.booked();
  ASSERT_EQ(ids_of(got, 27), (std::vector<std::string>{"7", "8", "9"}));
  EXPECT_EQ(got[0].amount, -50'000'000);
  EXPECT_EQ(got[0].asset, "USDT");
  EXPECT_EQ(got[0].flags, 1);
  EXPECT_EQ(got[0].instrument, 0u);
  EXPECT_EQ(got[0].venue_ns, (kWallMs + 10) * 1'000'000);
  EXPECT_EQ(rig.venue->status_counts().funding_events, 3);

  // Again with the store's key of a later payment: only the new one.
  rig.venue->seed_replay(kWallMs - 1000, {"funding:7", "funding:8", "funding:9", "funding:11"});
  ASSERT_TRUE(rig.venue->replay_fills(0));
  ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200, "[]"));
  ASSERT_TRUE(rig.answer("/fapi/v1/income", 200,
                         "[" + income_json(9, kWallMs + 20) + "," + income_json(10, kWallMs + 30) +
                             "," + income_json(11, kWallMs + 40) + "]"));
  EXPECT_EQ(ids_of(rig.booked(), 27), (std::vector<std::string>{"10"}));
}

TEST(UsdmFillReplayTest, AnUnreadableIncomePageIsAskedAgainWhole) {
  ReplayRig rig;
  rig.connect();
  ASSERT_TRUE(rig.venue->replay_fills(0));
  ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200, "[]"));
  const std::string bad = "[" + income_json(7, kWallMs + 10) + R"(,{"symbol":"BTCUSDT",)"
                          R"("incomeType":"FUNDING_FEE","income":"-1","asset":"USDT","time":)" +
                          std::to_string(kWallMs + 11) + R"(,"tranId":"12a"}])";
  ASSERT_TRUE(rig.answer("/fapi/v1/income", 200, bad));
  EXPECT_TRUE(rig.booked().empty());
  EXPECT_NE(log_lines().find("um: income: an unreadable tranId; funding is asked again"),
            std::string::npos);
  ASSERT_TRUE(rig.venue->replay_fills(0));
  ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200, "[]"));
  ASSERT_TRUE(rig.answer("/fapi/v1/income", 200,
                         "[" + income_json(7, kWallMs + 10) + "," + income_json(12, kWallMs + 11) +
                             "]"));
  EXPECT_EQ(ids_of(rig.booked(), 27), (std::vector<std::string>{"7", "12"}));
}

TEST(UsdmFillReplayTest, AFundingEventTheRingRefusesIsBookedByTheNextRun) {
  ReplayRig rig(256);
  rig.connect();
  std::string page = "[";
  for (int k = 0; k < 5; ++k) {
    if (k != 0) page += ",";
    page += income_json(70 + k, kWallMs + 10 + k);
  }
  page += "]";
  std::vector<std::string> all;
  for (int run = 0; run < 8 && all.size() < 5; ++run) {
    ASSERT_TRUE(rig.venue->replay_fills(0));
    if (!rig.pending("/fapi/v1/userTrades").empty()) rig.answer("/fapi/v1/userTrades", 200, "[]");
    ASSERT_TRUE(rig.answer("/fapi/v1/income", 200, page));
    for (const std::string& id : ids_of(rig.booked(), 27)) all.push_back(id);
  }
  EXPECT_EQ(all, (std::vector<std::string>{"70", "71", "72", "73", "74"}));
}

TEST(UsdmFillReplayTest, ResumeMarksAndBookedTradesApplyToSubscribedInstrumentsOnce) {
  ReplayRig rig;
  rig.venue->set_resume_marks({ResumeMark{1, 900}, ResumeMark{0, 500}});
  rig.venue->set_booked_trades({BookedTrades{0, {502, 501}}, BookedTrades{1, {500}}});
  rig.connect();
  rig.venue->order_ids().put(55, 0xabc);
  ASSERT_TRUE(rig.venue->replay_fills(0));
  EXPECT_EQ(query_of(rig.last_target("/fapi/v1/userTrades")),
            "fromId=500&limit=1000&recvWindow=3000&symbol=BTCUSDT&timestamp=" + kT);
  std::string page = "[";
  for (int id = 499; id <= 503; ++id) {
    if (id != 499) page += ",";
    page += trade_json(id, 55, kWallMs - 100'000 + id);
  }
  page += "]";
  ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200, page));
  EXPECT_EQ(ids_of(rig.booked(), 9), (std::vector<std::string>{"500", "503"}));
}

TEST(UsdmFillReplayTest, DeferredFundingStepKeepsTheEarliestAndQueriesWhenDue) {
  ReplayRig rig;
  rig.connect();
  ASSERT_TRUE(rig.venue->replay_fills(0));
  ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200, "[]"));
  ASSERT_TRUE(rig.answer("/fapi/v1/income", 200, "[]"));
  // Within the replays' own period after that run: only the deferred step asks.
  const int64_t t0 = net::Reactor::monotonic_ns();
  rig.venue->defer_funding_step(t0 + 1'000'000'000);
  rig.venue->defer_funding_step(t0 + 1'500'000'000);
  EXPECT_EQ(rig.venue->funding_step_at(), t0 + 1'000'000'000);
  rig.venue->tick_replays_for_test(t0 + 999'999'999);
  EXPECT_TRUE(rig.pending("/fapi/v1/income").empty());
  rig.venue->tick_replays_for_test(t0 + 1'000'000'000);
  EXPECT_EQ(rig.pending("/fapi/v1/income").size(), 1u);
  EXPECT_TRUE(rig.pending("/fapi/v1/userTrades").empty()) << "only the funding replay";
  EXPECT_EQ(rig.venue->funding_step_at(), 0);
}

TEST(UsdmFillReplayTest, FillAuditCollectsTheWindowOnceAndDisconnectAnswersAPendingOne) {
  ReplayRig rig;
  rig.connect();
  int calls = 0;
  bool ok = false;
  std::vector<AuditFill> fills;
  auto done = [&](bool success, std::vector<AuditFill> f) {
    ++calls;
    ok = success;
    fills = std::move(f);
  };
  ASSERT_TRUE(rig.venue->request_fill_audit(kWallMs - 5000, kWallMs + 15, done));
  EXPECT_FALSE(rig.venue->request_fill_audit(kWallMs, 0, done)) << "one audit at a time";
  EXPECT_EQ(query_of(rig.last_target("/fapi/v1/userTrades")),
            "limit=1000&recvWindow=3000&startTime=" + std::to_string(kWallMs - 5000) +
                "&symbol=BTCUSDT&timestamp=" + kT);
  ASSERT_TRUE(rig.answer("/fapi/v1/userTrades", 200,
                         "[" + trade_json(701, 77, kWallMs + 10, "0.010", false) + "," +
                             trade_json(702, 0, kWallMs + 20) + "]"));
  EXPECT_TRUE(rig.booked().empty()) << "the audit books nothing";
  EXPECT_TRUE(rig.pending("/fapi/v1/order").empty()) << "and looks nothing up";
  ASSERT_EQ(calls, 1);
  EXPECT_TRUE(ok);
  ASSERT_EQ(fills.size(), 1u) << "the window ends at its to";
  EXPECT_EQ(fills[0].venue, "um");
  EXPECT_EQ(fills[0].symbol, "BTCUSDT");
  EXPECT_EQ(fills[0].exec_id, "701");
  EXPECT_EQ(fills[0].venue_order_id, "77");
  EXPECT_TRUE(fills[0].sell);
  EXPECT_EQ(fills[0].qty, 1'000'000);
  EXPECT_EQ(fills[0].fee, 120'000);
  EXPECT_TRUE(fills[0].fee_known);
  EXPECT_EQ(fills[0].fee_asset, "USDT");
  EXPECT_TRUE(fills[0].cl_ord_id.empty());

  ASSERT_TRUE(rig.venue->request_fill_audit(kWallMs - 5000, 0, done));
  rig.venue->disconnect_replays_for_test();
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace quovix::venues::binance_usdm::test
