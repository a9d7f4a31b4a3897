// The executions replay of a trading venue: the page query, trade rows booked as fills
// under the engine's current client id, funding rows as funding events under the bare
// execId (the identity the live stream books), each row once; and the replies that book
// nothing: an HTML 502, retCode 0 under a 400, an unreadable entry, one execId with two
// different rows, an event the ring refuses.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quovix/core/ids.hpp"
#include "venues/bybit/bybit_account_rig.hpp"

namespace quovix::venues::bybit {
namespace {

using test::AccountRig;
using test::drain;
using test::log_lines;
using test::page_body;
using test::RingEvent;

constexpr int64_t kSince = test::kAccountWallMs - 3'600'000;
constexpr std::string_view kExecPath = "/v5/execution/list";

std::string cid_text(uint64_t id) {
  return std::string(format_client_order_id(ClientOrderId{id}).view());
}

std::string trade_row(const std::string& exec_id, const std::string& link, const char* side = "Buy",
                      const char* qty = "0.010", const char* fee = "0.42",
                      const char* fee_currency = "USDT", bool maker = true,
                      const char* symbol = "BTCUSDT", const char* fee_rate = "0.0001") {
  return R"({"symbol":")" + std::string(symbol) + R"(","orderId":"ord-1","orderLinkId":")" + link +
         R"(","side":")" + side + R"(","execPrice":"42000.5","execQty":")" + qty +
         R"(","execFee":")" + fee + R"(","feeCurrency":")" + fee_currency + R"(","feeRate":")" +
         fee_rate + R"(","execType":"Trade","execTime":"1699999000000","isMaker":)" +
         (maker ? "true" : "false") + R"(,"execId":")" + exec_id + R"("})";
}

std::string funding_row(const std::string& exec_id, const char* fee = "0.5") {
  return R"({"symbol":"BTCUSDT","execType":"Funding","execFee":")" + std::string(fee) +
         R"(","feeCurrency":"","execTime":"1699999100000","execId":")" + exec_id + R"("})";
}

struct Booked {
  std::vector<RingEvent> fills;
  std::vector<RingEvent> fundings;
};

Booked booked(MsgRing& ring) {
  Booked b;
  for (RingEvent& e : drain(ring)) {
    if (e.type() == 9) b.fills.push_back(e);
    if (e.type() == 27) b.fundings.push_back(e);
  }
  return b;
}

std::string text_at(const RingEvent& e, std::size_t at, std::size_t len_at) {
  return std::string(reinterpret_cast<const char*>(e.bytes.data() + at), e.bytes[len_at]);
}

class BybitReplay : public ::testing::Test {
 protected:
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
};

TEST_F(BybitReplay, QueriesTheWindowThenBooksTradesAndFundingOnce) {
  // An amended order: the venue names it by its first id, the engine by the newest.
  rig.venue->order_table().index(0x111, 0x222);
  ASSERT_TRUE(rig.venue->replay_fills(kSince));
  const auto open = rig.pending(kExecPath);
  ASSERT_EQ(open.size(), 1u);
  const std::string& target = rig.sent[open[0]].target;
  EXPECT_EQ(
      target.rfind("/v5/execution/list?category=linear&startTime=" + std::to_string(kSince), 0), 0u)
      << target;
  EXPECT_NE(target.find("&limit=100"), std::string::npos);
  EXPECT_EQ(target.find("cursor"), std::string::npos);
  EXPECT_NE(rig.sent[open[0]].headers.find("X-BAPI-SIGN: "), std::string::npos);

  ASSERT_TRUE(rig.answer(kExecPath, 200,
                         page_body(trade_row("E1", cid_text(0x111)) + "," + funding_row("F1") +
                                   "," + trade_row("E1", cid_text(0x111)))));
  const Booked b = booked(*rig.ev_ring);
  ASSERT_EQ(b.fills.size(), 1u);
  const RingEvent& fill = b.fills[0];
  EXPECT_EQ(fill.at<uint64_t>(64), 0x222u);
  EXPECT_EQ(text_at(fill, 72, 112), "ord-1");
  EXPECT_EQ(text_at(fill, 113, 153), "E1");
  EXPECT_EQ(fill.at<int64_t>(160), 4'200'050'000'000);
  EXPECT_EQ(fill.at<int64_t>(168), 1'000'000);
  EXPECT_EQ(fill.at<int64_t>(192), 42'000'000);
  EXPECT_EQ(fill.bytes[200], 0);  // buy
  EXPECT_EQ(fill.bytes[201], 1);  // maker
  EXPECT_EQ(fill.bytes[202], 0);  // fee in the quote asset

  ASSERT_EQ(b.fundings.size(), 1u);
  const RingEvent& f = b.fundings[0];
  EXPECT_EQ(f.at<int64_t>(64), -50'000'000);  // a fee paid is a negative payment
  EXPECT_EQ(text_at(f, 72, 112), "F1");       // the bare execId, as the stream books it
  EXPECT_EQ(text_at(f, 113, 121), "USDT");
  EXPECT_EQ(f.bytes[122], 1);
  EXPECT_EQ(f.at<int64_t>(32), int64_t{1'699'999'100'000} * 1'000'000);
  EXPECT_EQ(rig.venue->status_counts().replayed_fills, 1);
  EXPECT_EQ(rig.venue->status_counts().funding_events, 1);

  // The next run starts where this one ended: the rows are not read again.
  rig.now += 120'000'000'000;
  rig.venue->tick_account_for_test(rig.now);
  (void)rig.venue->replay_fills(0);
  for (const std::size_t i : rig.pending(kExecPath)) {
    EXPECT_EQ(rig.sent[i].target.find("startTime=" + std::to_string(kSince)), std::string::npos);
  }
}

// An ADL or a liquidation of the account is a fill in the replay as on the stream: of no
// order of this system (client id 0), booked once by its execId.
TEST_F(BybitReplay, ExecutionsTheVenueMadeAreReplayedAsFills) {
  ASSERT_TRUE(rig.venue->replay_fills(kSince));
  std::string adl = trade_row("A1", "", "Sell", "0.004", "0.02", "USDT", false);
  std::string bust = trade_row("B1", "", "Buy", "0.002", "0.01", "USDT", false);
  std::string settle = trade_row("S1", "", "Buy", "0.002", "0.01", "USDT", false);
  const std::string trade = R"("execType":"Trade")";
  adl.replace(adl.find(trade), trade.size(), R"("execType":"AdlTrade")");
  bust.replace(bust.find(trade), trade.size(), R"("execType":"BustTrade")");
  settle.replace(settle.find(trade), trade.size(), R"("execType":"Settle")");
  ASSERT_TRUE(rig.answer(kExecPath, 200, page_body(adl + "," + bust + "," + settle + "," + adl)));
  const Booked b = booked(*rig.ev_ring);
  ASSERT_EQ(b.fills.size(), 2u);
  // Oldest first: the page lists the newest first.
  const RingEvent& a = b.fills[1];
  EXPECT_EQ(a.at<uint64_t>(64), 0u);
  EXPECT_EQ(text_at(a, 113, 153), "A1");
  EXPECT_EQ(a.at<int64_t>(168), 400'000);
  EXPECT_EQ(a.at<int64_t>(192), 2'000'000);  // its fee
  EXPECT_EQ(a.bytes[200], 1);                // sell
  EXPECT_EQ(text_at(b.fills[0], 113, 153), "B1");
  EXPECT_EQ(rig.venue->status_counts().replayed_fills, 2);
}

TEST_F(BybitReplay, APaymentTheStoreKnowsIsNotBookedAgain) {
  rig.venue->seed_replay(kSince, {"funding:F7", "E7"});
  ASSERT_TRUE(rig.venue->replay_fills(kSince));
  ASSERT_TRUE(rig.answer(
      kExecPath, 200,
      page_body(funding_row("F7") + "," + trade_row("E7", "") + "," + funding_row("F8"))));
  const Booked b = booked(*rig.ev_ring);
  EXPECT_TRUE(b.fills.empty());
  ASSERT_EQ(b.fundings.size(), 1u);
  EXPECT_EQ(text_at(b.fundings[0], 72, 112), "F8");
}

TEST_F(BybitReplay, CursorPagesAreFollowed) {
  ASSERT_TRUE(rig.venue->replay_fills(kSince));
  ASSERT_TRUE(rig.answer(kExecPath, 200, page_body(trade_row("E2", ""), "c%3D1&x")));
  const auto open = rig.pending(kExecPath);
  ASSERT_EQ(open.size(), 1u);
  const std::string& target = rig.sent[open[0]].target;
  // The venue's cursor as it came ('%' kept), what would split the query encoded.
  EXPECT_NE(target.find("&cursor=c%3D1%26x"), std::string::npos) << target;
  ASSERT_TRUE(rig.answer(kExecPath, 200, page_body(trade_row("E1", ""))));
  const Booked b = booked(*rig.ev_ring);
  ASSERT_EQ(b.fills.size(), 2u);
  // Newest first within the window: booked oldest first.
  EXPECT_EQ(text_at(b.fills[0], 113, 153), "E1");
  EXPECT_EQ(text_at(b.fills[1], 113, 153), "E2");
}

TEST_F(BybitReplay, ALivePaymentAndItsReplayCarryOneIdentity) {
  rig.frame(R"({"topic":"execution","creationTime":1700000000999,"data":[{"category":"linear",)"
            R"("symbol":"BTCUSDT","execFee":"0.5","execId":"F9","execType":"Funding",)"
            R"("feeCurrency":"USDT","execTime":"1699999100000"}]})");
  ASSERT_TRUE(rig.venue->replay_fills(kSince));
  ASSERT_TRUE(rig.answer(kExecPath, 200, page_body(funding_row("F9"))));
  const Booked b = booked(*rig.ev_ring);
  ASSERT_EQ(b.fundings.size(), 2u);
  // The engine books a payment once by its id: both must name it the same.
  EXPECT_EQ(text_at(b.fundings[0], 72, 112), "F9");
  EXPECT_EQ(b.fundings[0].bytes[122], 0);
  EXPECT_EQ(text_at(b.fundings[1], 72, 112), "F9");
  EXPECT_EQ(b.fundings[1].bytes[122], 1);
  EXPECT_EQ(b.fundings[0].at<int64_t>(64), b.fundings[1].at<int64_t>(64));
}

struct BadPage {
  const char* name;
  int status;
  std::string body;
};

// A failed run is asked again by the next kick (the tick's or the driver's).
void ask_again(AccountRig& rig) {
  rig.now += 120'000'000'000;
  rig.venue->tick_account_for_test(rig.now);
  if (rig.pending(kExecPath).empty()) (void)rig.venue->replay_fills(0);
}

TEST(BybitReplayPages, ARefusedPageBooksNothingAndIsAskedAgain) {
  const std::string good = trade_row("E1", "");
  const std::vector<BadPage> cases = {
      {"html 502", 502, "<html><body>502 Bad Gateway</body></html>"},
      {"retCode 0 under 400", 400, page_body(good)},
      {"numeric price", 200,
       page_body(good +
                 R"(,{"symbol":"BTCUSDT","orderId":"o","side":"Buy","execPrice":42000,)"
                 R"("execQty":"1","execType":"Trade","execTime":"1699999000001","execId":"E2"})")},
      {"one execId, two rows", 200, page_body(good + "," + trade_row("E1", "", "Buy", "0.020"))},
      {"retCode != 0", 200, R"({"retCode":10002,"retMsg":"timestamp","result":{}})"},
  };
  for (const BadPage& c : cases) {
    SCOPED_TRACE(c.name);
    AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
    ASSERT_TRUE(rig.venue->replay_fills(kSince));
    ASSERT_TRUE(rig.answer(kExecPath, c.status, c.body));
    EXPECT_TRUE(drain(*rig.ev_ring).empty());
    EXPECT_EQ(rig.venue->status_counts().replay_failures, 1);
    const std::string log = log_lines();
    EXPECT_NE(
        log.find(c.status == 200 ? "execution/list reply rejected" : "GET execution/list failed"),
        std::string::npos)
        << log;
    ask_again(rig);
    ASSERT_TRUE(rig.answer(kExecPath, 200, page_body(good)));
    const Booked b = booked(*rig.ev_ring);
    ASSERT_EQ(b.fills.size(), 1u);
    EXPECT_EQ(b.fills[0].at<int64_t>(168), 1'000'000);
  }
}

TEST_F(BybitReplay, AnEventTheRingRefusesIsReadAgainNotLost) {
  // Fill the event ring so that the fill does not fit.
  while (uint8_t* slot = rig.ev_ring->reserve(128)) {
    std::memset(slot, 0, 128);
    slot[0] = 128;
    slot[4] = 99;
    rig.ev_ring->commit();
  }
  ASSERT_TRUE(rig.venue->replay_fills(kSince));
  ASSERT_TRUE(rig.answer(kExecPath, 200, page_body(funding_row("F1"))));
  EXPECT_EQ(rig.venue->status_counts().funding_events, 0);
  (void)drain(*rig.ev_ring);
  // The retry reads the page again and books the payment.
  ask_again(rig);
  ASSERT_TRUE(rig.answer(kExecPath, 200, page_body(funding_row("F1"))));
  const Booked b = booked(*rig.ev_ring);
  ASSERT_EQ(b.fundings.size(), 1u);
  EXPECT_EQ(text_at(b.fundings[0], 72, 112), "F1");
}

TEST(BybitReplayRows, UnbookableRowsAndSpotFeeAssets) {
  AccountRig rig{BybitCategory::Spot, {{"BTCUSDT", "BTC", "USDT"}}};
  ASSERT_TRUE(rig.venue->replay_fills(kSince));
  ASSERT_TRUE(rig.answer(
      kExecPath, 200,
      page_body(trade_row("S1", "qv0000000000zz", "Buy", "1", "0.001", "", false) + "," +
                trade_row("S2", "", "Buy", "1", "0.001", "", true, "BTCUSDT", "-0.0001") + "," +
                trade_row("S3", "", "Sell", "1", "0.5", "", false) + "," +
                trade_row("S4", "", "Buy", "1", "0.5", "", false, "ETHUSDT") + "," +
                funding_row("S5"))));
  const Booked b = booked(*rig.ev_ring);
  // ETHUSDT is not the venue's; a spot venue has no funding.
  ASSERT_EQ(b.fills.size(), 3u);
  EXPECT_TRUE(b.fundings.empty());
  std::map<std::string, const RingEvent*> by_id;
  for (const RingEvent& e : b.fills) by_id[text_at(e, 113, 153)] = &e;
  ASSERT_EQ(by_id.size(), 3u);
  const RingEvent& s1 = *by_id.at("S1");
  EXPECT_EQ(s1.at<uint64_t>(64), 0u);        // not this system's id form
  EXPECT_EQ(s1.bytes[202], 1);               // a buy pays in the base asset
  EXPECT_EQ(s1.bytes[201], 2);               // taker
  EXPECT_EQ(by_id.at("S2")->bytes[202], 0);  // a maker rebate the other way
  const RingEvent& s3 = *by_id.at("S3");
  EXPECT_EQ(s3.bytes[202], 0);  // a sell pays in the quote asset
  EXPECT_EQ(s3.bytes[200], 1);
}

// A trade of the outage: after the last run's window, before the stop.
std::string outage_trade(const std::string& exec_id) {
  std::string row = trade_row(exec_id, "");
  const std::string at = R"("execTime":"1699999000000")";
  row.replace(row.find(at), at.size(), R"("execTime":"1699999990000")");
  return row;
}

// The reruns an owed replay asks at its end (a round's kick during the run), answered with
// body, as the shutdown's presses and the venue's ticks send them.
void answer_owed_runs(AccountRig& rig, const std::string& body) {
  for (int k = 0; k < 4 && rig.venue->executions_replay().owed(); ++k) {
    rig.now += 1'000'000'000;
    rig.venue->tick_account_for_test(rig.now);
    rig.venue->press_owed_replay();
    (void)rig.answer(kExecPath, 200, body);
  }
}

// A stop while the private stream is down: the replay is owed from the moment it was lost,
// a pressed run the venue refuses leaves the shutdown that window to record, and the next
// start, seeded with what the store booked, replays it and books each execution once.
TEST(BybitOwedReplay, AStopWhileThePrivateStreamIsDownLeavesItsWindowToTheNextStart) {
  int64_t window = 0;
  {
    AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
    rig.venue->seed_replay(kSince, {});  // the start's marks
    rig.venue->on_private_state(7);      // Live
    ReplayScheduler<ExecRow>& replay = rig.venue->executions_replay();
    answer_owed_runs(rig, page_body(""));  // the start-up round's replay
    ASSERT_FALSE(replay.owed());
    EXPECT_EQ(rig.venue->owed_replay_from(), 0);

    rig.venue->on_private_state(10);  // lost, and not back before the stop
    EXPECT_TRUE(replay.owed());
    window = rig.venue->owed_replay_from();
    // From where the last run left off, never after the loss.
    EXPECT_GT(window, kSince);
    EXPECT_LE(window, test::kAccountWallMs);

    rig.venue->press_owed_replay();
    ASSERT_EQ(rig.pending(kExecPath).size(), 1u);
    EXPECT_NE(rig.sent[rig.pending(kExecPath)[0]].target.find("startTime=" +
                                                              std::to_string(window)),
              std::string::npos);
    ASSERT_TRUE(rig.answer(kExecPath, 503, "<html><body>503</body></html>"));
    EXPECT_TRUE(replay.owed());
    EXPECT_EQ(rig.venue->owed_replay_from(), window);
    EXPECT_TRUE(booked(*rig.ev_ring).fills.empty());
  }
  AccountRig next{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
  next.venue->seed_replay(window, {"E1"});  // booked live before the loss
  ASSERT_TRUE(next.venue->replay_fills(window));
  ASSERT_EQ(next.pending(kExecPath).size(), 1u);
  EXPECT_NE(next.sent[next.pending(kExecPath)[0]].target.find("startTime=" +
                                                              std::to_string(window)),
            std::string::npos);
  ASSERT_TRUE(next.answer(kExecPath, 200,
                          page_body(outage_trade("E3") + "," + outage_trade("E2") + "," +
                                    outage_trade("E1"))));
  answer_owed_runs(next, page_body(outage_trade("E3") + "," + outage_trade("E2")));
  const Booked b = booked(*next.ev_ring);
  ASSERT_EQ(b.fills.size(), 2u);
  EXPECT_EQ(text_at(b.fills[0], 113, 153), "E2");
  EXPECT_EQ(text_at(b.fills[1], 113, 153), "E3");
  EXPECT_EQ(next.venue->owed_replay_from(), 0);
}

// Back before the stop: a run from after the return clears what the loss owed.
TEST(BybitOwedReplay, ARunAfterThePrivateStreamsReturnClearsTheOwedReplay) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
  rig.venue->seed_replay(kSince, {});
  rig.venue->on_private_state(7);
  answer_owed_runs(rig, page_body(""));
  rig.venue->on_private_state(10);
  ReplayScheduler<ExecRow>& replay = rig.venue->executions_replay();
  ASSERT_TRUE(replay.owed());
  rig.venue->on_private_state(7);
  EXPECT_TRUE(replay.owed());
  rig.venue->press_owed_replay();
  ASSERT_TRUE(rig.answer(kExecPath, 200, page_body(outage_trade("E5"))));
  answer_owed_runs(rig, page_body(outage_trade("E5")));
  EXPECT_FALSE(replay.owed());
  EXPECT_EQ(rig.venue->owed_replay_from(), 0);
  EXPECT_EQ(booked(*rig.ev_ring).fills.size(), 1u);
}

TEST(BybitReplayReady, ADryRunOrAPausedVenueNeverQueries) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
  EXPECT_TRUE(rig.venue->replay_ready());
  rig.venue->set_connected_for_test(false);
  EXPECT_FALSE(rig.venue->replay_ready());
  EXPECT_FALSE(rig.venue->replay_fills(kSince));
  EXPECT_TRUE(rig.pending(kExecPath).empty());
}

}  // namespace
}  // namespace quovix::venues::bybit
