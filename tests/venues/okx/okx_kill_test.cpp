// The tick's account part over captured REST on synthetic time: the cancel-all-after
// countdown refreshed every third of its window, armed on the first acknowledgement and
// killing the venue a full window after the last acknowledged request; the position
// correction from the positions channel once its figure has stood for a second; and the
// cancel sweep after the trade connection dropped (pages, batches of 20, the 40-page
// stop, the replies that fail or arrive after a reconnect).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/net/net_error.hpp"
#include "venues/okx/okx_order_rig.hpp"

namespace quovix::venues::okx {
namespace {

using ::quovix::test::count_of;
using test::kOrdSwap;
using test::OkxOrderRig;
using test::RigOrderEvent;

constexpr std::string_view kKilAfter = "/api/v5/trade/cancel-all-after";
constexpr std::string_view kKilPending = "/api/v5/trade/orders-pending";
constexpr std::string_view kKilBatch = "/api/v5/trade/cancel-batch-orders";
constexpr int64_t kKilSecond = 1'000'000'000;
constexpr const char* kKilAck = R"({"code":"0","msg":"","data":[{"triggerTime":"1","ts":"1"}]})";

std::string kil_rows(int count, int first, const char* inst = "BTC-USDT-SWAP") {
  std::string body;
  for (int i = 0; i < count; ++i) {
    if (!body.empty()) body += ',';
    body += std::string(R"({"instId":")") + inst + R"(","ordId":")" + std::to_string(first + i) +
            R"(","clOrdId":"","side":"buy","state":"live","px":"1","sz":"1"})";
  }
  return body;
}

std::string kil_page(const std::string& rows) {
  return R"({"code":"0","msg":"","data":[)" + rows + "]}";
}

std::size_t kil_entries(const std::string& body) { return count_of(body, "\"ordId\":"); }

class OkxKill : public OkxOrderRig {
 protected:
  void SetUp() override {
    OkxOrderRig::SetUp();
    venue->set_connected_for_test(true);
    t0 = mono_ns;
  }

  void tick_at(int64_t offset_ns) {
    mono_ns = t0 + offset_ns;
    venue->tick_account(mono_ns);
  }

  std::vector<std::size_t> requests(std::string_view prefix) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i].target.compare(0, prefix.size(), prefix) == 0) out.push_back(i);
    }
    return out;
  }

  // Answers request i (of the rig's captured list).
  void reply(std::size_t i, int status, std::string_view body,
             net::NetError error = net::NetError::none) {
    ASSERT_LT(i, rest.size());
    ASSERT_TRUE(rest[i].reply);
    auto r = std::move(rest[i].reply);
    rest[i].reply = nullptr;
    net::HttpResponse response = test::rig_http(status, body);
    response.error = error;
    r(response);
  }

  std::vector<RigOrderEvent> of_type(int type) {
    std::vector<RigOrderEvent> out;
    for (RigOrderEvent& e : events()) {
      if (e.type == type) out.push_back(std::move(e));
    }
    return out;
  }

  int64_t t0 = 0;
};

// ---- cancel-all-after ----

TEST_F(OkxKill, TheCountdownIsRefreshedEveryThirdOfItsWindow) {
  ASSERT_EQ(venue->cancel_after_countdown_ms(), 60'000);
  tick_at(0);
  ASSERT_EQ(requests(kKilAfter).size(), 1u);
  const test::RigRest& first = rest[requests(kKilAfter)[0]];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.body, R"({"timeOut":"60"})");
  EXPECT_EQ(test::rig_header(first.headers, "OK-ACCESS-KEY"), "k");
  EXPECT_TRUE(venue->cancel_after().armed);
  reply(requests(kKilAfter)[0], 200, kKilAck);
  EXPECT_EQ(venue->cancel_after().last_ack_ns, t0);
  EXPECT_EQ(count_of(log(), "okx1: cancel-all-after armed, 60 s"), 1u);

  struct Step {
    int64_t at_ns;
    std::size_t sent;  // requests in all after the tick
  } const steps[] = {
      {kKilSecond, 1},      {20 * kKilSecond - 1, 1}, {20 * kKilSecond, 2},
      {39 * kKilSecond, 2}, {40 * kKilSecond, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ns);
    tick_at(s.at_ns);
    EXPECT_EQ(requests(kKilAfter).size(), s.sent);
  }
  reply(requests(kKilAfter)[1], 200, kKilAck);
  reply(requests(kKilAfter)[2], 200, kKilAck);
  EXPECT_EQ(venue->cancel_after().last_ack_ns, t0 + 40 * kKilSecond);
  EXPECT_EQ(count_of(log(), "cancel-all-after armed"), 0u);  // once per connection
  EXPECT_FALSE(venue->venue_fatal());
}

TEST_F(OkxKill, AWindowWithoutAcknowledgementKillsTheVenue) {
  tick_at(0);
  reply(requests(kKilAfter)[0], 200, kKilAck);
  tick_at(20 * kKilSecond);
  reply(requests(kKilAfter)[1], 500, "upstream gone");
  tick_at(40 * kKilSecond);
  reply(requests(kKilAfter)[2], 200, R"({"code":"50011","msg":"Too Many Requests"})");
  std::string lines = log();
  EXPECT_EQ(
      count_of(lines, "okx1: cancel-all-after (60 s) failed: status=500 code=-1 upstream gone"), 1u)
      << lines;
  EXPECT_EQ(count_of(lines,
                     "okx1: cancel-all-after (60 s) failed: status=200 code=50011 Too Many "
                     "Requests"),
            1u)
      << lines;
  EXPECT_EQ(venue->rate_limited(), 1u);
  EXPECT_EQ(venue->status_counts().rest_errors, 2);

  tick_at(60 * kKilSecond - 1);
  EXPECT_FALSE(venue->venue_fatal());
  EXPECT_TRUE(of_type(13).empty());
  tick_at(60 * kKilSecond);
  EXPECT_TRUE(venue->venue_fatal());
  EXPECT_TRUE(venue->cancel_after().expired);
  const std::vector<RigOrderEvent> kills = of_type(13);
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].bytes[kKillCommandAt], kControlKillVenue);
  EXPECT_EQ(at<uint64_t>(kills[0].bytes.data(), kKillReasonAt), 12u);  // DeadMansSwitchLost
  EXPECT_EQ(count_of(log(),
                     "okx1: cancel-all-after not refreshed within 60000 ms; the venue has "
                     "cancelled this account's orders"),
            1u);
  // Expired stays expired: no further request, no second kill.
  const std::size_t sent = rest.size();
  tick_at(90 * kKilSecond);
  EXPECT_EQ(rest.size(), sent);
  EXPECT_TRUE(of_type(13).empty());
}

// Never answered from its first send, or never queued at all (REST down while the order
// stream is up): the account stands unguarded, and a window later the venue is lost, once,
// and new orders stop.
TEST_F(OkxKill, ACountdownNeverAcknowledgedOrNeverQueuedKillsTheVenue) {
  struct Case {
    const char* what;
    bool queued;
    const char* line;
  } const cases[] = {
      {"never acknowledged", true,
       "okx1: cancel-all-after never acknowledged within 60000 ms of its first send; orders "
       "would stand unguarded: killing this venue"},
      {"never queued", false,
       "okx1: cancel-all-after never queued within 60000 ms (no connection, or a full queue); "
       "orders would stand unguarded: killing this venue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    rest_accepts = c.queued;
    for (int64_t s = 0; s < 60; s += 20) tick_at(s * kKilSecond);
    EXPECT_EQ(requests(kKilAfter).size(), c.queued ? 3u : 0u);
    tick_at(60 * kKilSecond - 1);
    EXPECT_FALSE(venue->venue_fatal());
    EXPECT_TRUE(of_type(13).empty());
    tick_at(60 * kKilSecond);
    EXPECT_TRUE(venue->venue_fatal());
    const std::vector<RigOrderEvent> kills = of_type(13);
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(at<uint64_t>(kills[0].bytes.data(), kKillReasonAt), 12u);  // DeadMansSwitchLost
    EXPECT_EQ(count_of(log(), c.line), 1u);
    rest_accepts = true;
    const std::size_t sent = rest.size();
    tick_at(90 * kKilSecond);
    EXPECT_EQ(rest.size(), sent);
    EXPECT_TRUE(of_type(13).empty());
  }
}

// A timestamp the venue finds expired is no refusal of the countdown: the clock's next
// measure lets the next refresh through, and the window keeps running.
TEST_F(OkxKill, AClockSkewKeepsTheWindow) {
  tick_at(0);
  ASSERT_EQ(requests(kKilAfter).size(), 1u);
  (void)log();
  // 50102 with its HTTP status, as "Error Code" of API v5 (www.okx.com/docs-v5) lists it.
  reply(requests(kKilAfter)[0], 401, R"({"code":"50102","msg":"Timestamp request expired"})");
  const std::string lines = log();
  EXPECT_EQ(count_of(lines,
                     "okx1: cancel-all-after (60 s) failed: status=401 code=50102 Timestamp "
                     "request expired"),
            1u)
      << lines;
  EXPECT_EQ(count_of(lines, "refused"), 0u) << lines;
  EXPECT_FALSE(venue->venue_fatal());
  EXPECT_FALSE(venue->cancel_after().expired);
  EXPECT_TRUE(of_type(13).empty());
}

// A countdown the venue refuses leaves the account unguarded from that answer on: the venue
// is lost at once with a line naming the refusal, not a window later, and nothing more is
// sent or asked for. Its rate limit and its own failures keep the window (above).
TEST_F(OkxKill, ACountdownTheVenueRefusesKillsTheVenueAtOnce) {
  struct Case {
    int status;
    const char* body;
    const char* line;
  } const cases[] = {
      {200, R"({"code":"51000","msg":"Parameter timeOut error","data":[]})",
       "okx1: cancel-all-after refused (60 s: status=200 code=51000 Parameter timeOut error); "
       "orders would stand unguarded: killing this venue"},
      {401, R"({"code":"50113","msg":"Invalid Sign"})",
       "okx1: cancel-all-after refused (60 s: status=401 code=50113 Invalid Sign); orders "
       "would stand unguarded: killing this venue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    SetUp();
    tick_at(0);
    ASSERT_EQ(requests(kKilAfter).size(), 1u);
    (void)log();
    reply(requests(kKilAfter)[0], c.status, c.body);
    std::string lines = log();
    EXPECT_EQ(count_of(lines, c.line), 1u) << lines;
    EXPECT_EQ(count_of(lines, "cancel-all-after (60 s) failed"), 0u) << lines;
    EXPECT_TRUE(venue->venue_fatal());
    EXPECT_TRUE(venue->cancel_after().expired);
    const std::vector<RigOrderEvent> kills = of_type(13);
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(at<uint64_t>(kills[0].bytes.data(), kKillReasonAt), 12u);  // DeadMansSwitchLost
    const std::size_t sent = rest.size();
    tick_at(20 * kKilSecond);
    tick_at(60 * kKilSecond);
    EXPECT_EQ(rest.size(), sent);
    EXPECT_TRUE(of_type(13).empty());
    lines = log();
    EXPECT_EQ(count_of(lines, "cancel-all-after"), 0u) << lines;
  }
}

TEST_F(OkxKill, OnlyTheLatestRequestsAcknowledgementMovesTheCountdown) {
  tick_at(0);
  tick_at(20 * kKilSecond);  // sent before the first was answered
  ASSERT_EQ(requests(kKilAfter).size(), 2u);
  reply(requests(kKilAfter)[0], 200, kKilAck);
  EXPECT_EQ(venue->cancel_after().last_ack_ns, 0);
  reply(requests(kKilAfter)[1], 200, kKilAck);
  EXPECT_EQ(venue->cancel_after().last_ack_ns, t0 + 20 * kKilSecond);
  // Nothing answered from now on: the window runs from the second request's send.
  tick_at(40 * kKilSecond);
  tick_at(60 * kKilSecond);
  EXPECT_FALSE(venue->venue_fatal());
  tick_at(80 * kKilSecond);
  EXPECT_TRUE(venue->venue_fatal());
}

TEST_F(OkxKill, NoCountdownWithoutAWindow) {
  struct Case {
    const char* what;
    int32_t seconds;
    bool dry_run;
  } const cases[] = {{"switched off", 0, false}, {"a dry run", 60, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OkxVenueConfig config = test::rig_order_config();
    config.dead_mans_switch_s = c.seconds;
    config.dry_run = c.dry_run;
    make(config);
    venue->set_connected_for_test(true);
    EXPECT_EQ(venue->cancel_after_countdown_ms(), 0);
    for (int64_t s = 0; s <= 200; s += 10) tick_at(s * kKilSecond);
    EXPECT_TRUE(requests(kKilAfter).empty());
    EXPECT_FALSE(venue->venue_fatal());
  }
}

TEST_F(OkxKill, ACancelledReplyIsNotCounted) {
  tick_at(0);
  const int64_t replies = venue->status_counts().rest_replies;
  reply(requests(kKilAfter)[0], 0, "", net::NetError::canceled);
  EXPECT_EQ(venue->status_counts().rest_replies, replies);
  EXPECT_EQ(venue->status_counts().rest_errors, 0);
  EXPECT_EQ(venue->cancel_after().last_ack_ns, 0);
}

// ---- the position correction ----

class OkxPositions : public OkxKill {
 protected:
  void SetUp() override {
    OkxKill::SetUp();
    watch = venue->position_watch(kOrdSwap);
    ASSERT_NE(watch, nullptr);
  }
  // The positions channel reported channel at t0 while the fills made fills.
  void report(int64_t channel, int64_t fills) {
    watch->fills_position = fills;
    watch->channel_position = channel;
    watch->channel_price = 5'000'050'000'000;
    watch->changed_ns = t0;
    watch->pending = 1;
  }
  OkxVenue::PositionWatch* watch = nullptr;
};

TEST_F(OkxPositions, AChannelFigureThatStoodASecondCorrectsTheEngine) {
  report(250'000'000, 100'000'000);
  tick_at(kKilSecond - 1);
  EXPECT_TRUE(of_type(11).empty());
  EXPECT_EQ(watch->pending, 1);
  const int64_t posted = venue->status_counts().order_events;
  tick_at(kKilSecond);
  const std::vector<RigOrderEvent> ev = of_type(11);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].instrument, kOrdSwap);
  EXPECT_EQ(at<int64_t>(ev[0].bytes.data(), kPositionReportQtyAt), 250'000'000);
  EXPECT_EQ(at<int64_t>(ev[0].bytes.data(), kPositionReportPriceAt), 5'000'050'000'000);
  EXPECT_EQ(venue->status_counts().order_events, posted + 1);
  EXPECT_EQ(watch->fills_position, 250'000'000);
  EXPECT_EQ(watch->pending, 0);
  EXPECT_EQ(count_of(log(),
                     "okx1: BTC-USDT-SWAP position 2.5 from the positions channel differs "
                     "from the fills (1); correcting the engine"),
            1u);
  tick_at(3 * kKilSecond);
  EXPECT_TRUE(of_type(11).empty());

  // A figure equal to the fills is only cleared.
  report(100'000'000, 100'000'000);
  tick_at(5 * kKilSecond);
  EXPECT_TRUE(of_type(11).empty());
  EXPECT_EQ(watch->pending, 0);
}

TEST_F(OkxPositions, NoCorrectionWhileARoundOrTheFillReplayRuns) {
  struct Case {
    const char* what;
    bool round;  // else the fill replay
  } const cases[] = {{"a snapshot round", true}, {"the fill replay", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    venue->set_connected_for_test(true);
    t0 = mono_ns;
    watch = venue->position_watch(kOrdSwap);
    ReconcileDriver& driver = venue->reconcile_driver();
    driver.set_enabled(true);
    if (c.round) {
      driver.request(kReconcileOrdinary);
      ASSERT_TRUE(driver.in_flight());
    } else {
      venue->fill_replay().set_armed(true);
      ASSERT_TRUE(venue->replay_fills(test::kOrdWallMs - 60'000));
      ASSERT_TRUE(venue->fill_replay().running());
    }
    report(-100'000'000, 0);
    tick_at(2 * kKilSecond);
    EXPECT_TRUE(of_type(11).empty());
    EXPECT_EQ(watch->pending, 1);
    if (c.round) {
      driver.on_snapshot_reply(driver.round(), false);
    } else {
      venue->fill_replay().restart();
    }
    tick_at(3 * kKilSecond);
    EXPECT_EQ(of_type(11).size(), 1u);
    EXPECT_EQ(watch->fills_position, -100'000'000);
  }
}

TEST_F(OkxPositions, AnEventTheRingRefusedIsPostedByALaterTick) {
  std::unique_ptr<MsgRing> full = make_msg_ring(128);
  RingWriter stuffer;
  stuffer.ring = full.get();
  ASSERT_TRUE(emit_position(stuffer, VenueId{0}, InstrumentId{kOrdSwap}, 1, 1));
  writer.ring = full.get();
  report(300'000'000, 100'000'000);
  tick_at(2 * kKilSecond);
  EXPECT_EQ(watch->pending, 1);
  EXPECT_EQ(watch->fills_position, 100'000'000);  // the engine was not told yet
  EXPECT_EQ(count_of(log(), "differs from the fills"), 0u);
  full->pop();
  tick_at(3 * kKilSecond);
  EXPECT_EQ(watch->pending, 0);
  EXPECT_EQ(watch->fills_position, 300'000'000);
  EXPECT_NE(full->front(), nullptr);
  writer.ring = events_ring.get();
}

// ---- the cancel sweep after the trade connection dropped ----

TEST_F(OkxKill, TheSweepCancelsTheVenuesOrdersInBatchesOfTwenty) {
  venue->cancel_pending_async("", 0);
  ASSERT_EQ(requests(kKilPending).size(), 1u);
  EXPECT_EQ(rest[0].target, "/api/v5/trade/orders-pending?limit=100");
  reply(
      0, 200,
      kil_page(kil_rows(20, 1) + "," + kil_rows(3, 900, "SOL-USDT-SWAP") + "," + kil_rows(25, 21)));
  const std::vector<std::size_t> batches = requests(kKilBatch);
  ASSERT_EQ(batches.size(), 3u);
  const std::size_t sizes[] = {20, 20, 5};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const test::RigRest& b = rest[batches[i]];
    EXPECT_EQ(b.method, "POST");
    EXPECT_EQ(kil_entries(b.body), sizes[i]);
    EXPECT_EQ(b.body.find("SOL-USDT-SWAP"), std::string::npos);
    EXPECT_EQ(test::rig_header(b.headers, "Content-Type"), "application/json");
  }
  EXPECT_EQ(rest[batches[0]].body.rfind(R"([{"instId":"BTC-USDT-SWAP","ordId":"1"},)", 0), 0u);
  EXPECT_TRUE(requests(kKilPending).size() == 1u);  // a short page ends the sweep

  // One order refused: logged and counted; 51400 (already gone) is as good as cancelled.
  reply(batches[0], 200,
        R"({"code":"1","msg":"","data":[{"ordId":"3","sCode":"51000","sMsg":"Parameter error"},)"
        R"({"ordId":"4","sCode":"51400","sMsg":"gone"}]})");
  reply(batches[1], 200, R"({"code":"0","msg":"","data":[{"ordId":"5","sCode":"51400"}]})");
  reply(batches[2], 503, "");
  const std::string lines = log();
  EXPECT_EQ(
      count_of(lines, "okx1: cancel-all: cancel-batch-orders failed: 3: 51000 Parameter error"), 1u)
      << lines;
  EXPECT_EQ(count_of(lines, "okx1: cancel-all: cancel-batch-orders failed: status=503"), 1u);
  EXPECT_EQ(count_of(lines, "cancel-batch-orders failed"), 2u);
  EXPECT_EQ(venue->status_counts().rest_errors, 2);
}

TEST_F(OkxKill, TheSweepFollowsFullPagesUpToForty) {
  venue->cancel_pending_async("", 0);
  for (int page = 0; page < 40; ++page) {
    SCOPED_TRACE(page);
    const std::vector<std::size_t> pages = requests(kKilPending);
    ASSERT_EQ(pages.size(), static_cast<std::size_t>(page + 1));
    if (page != 0) {
      EXPECT_EQ(rest[pages.back()].target,
                "/api/v5/trade/orders-pending?limit=100&after=" + std::to_string(page * 100));
    }
    // Orders of another system's instrument only: no batch, just the paging.
    reply(pages.back(), 200, kil_page(kil_rows(100, page * 100 + 1, "SOL-USDT-SWAP")));
  }
  EXPECT_EQ(requests(kKilPending).size(), 40u);
  EXPECT_TRUE(requests(kKilBatch).empty());
  EXPECT_EQ(count_of(log(), "okx1: cancel-all: still a full page after 40 pages of pending orders"),
            1u);
  EXPECT_EQ(venue->status_counts().rest_errors, 1);
}

TEST_F(OkxKill, ASweepThatCannotGoOnSaysSo) {
  struct Case {
    const char* what;
    int status;
    const char* body;
    const char* line;
  } const cases[] = {
      {"HTTP 401 unreadable", 401, "<html>401</html>",
       "okx1: cancel-all: orders-pending failed (status=401)"},
      {"a refused envelope", 200, R"({"code":"50113","msg":"Invalid sign"})",
       "okx1: cancel-all: orders-pending failed (orders-pending: code 50113 Invalid sign)"},
      {"an entry without ids", 200, R"({"code":"0","data":[{"instId":"BTC-USDT-SWAP"}]})",
       "okx1: cancel-all: orders-pending failed (orders-pending: entry without ids)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    venue->set_connected_for_test(true);
    venue->cancel_pending_async("", 0);
    reply(0, c.status, c.body);
    EXPECT_EQ(count_of(log(), c.line), 1u);
    EXPECT_EQ(rest.size(), 1u);  // nothing follows
    EXPECT_EQ(venue->status_counts().rest_errors, 1);
  }
  // The channel refuses the page: logged and counted, the sweep ends.
  make(test::rig_order_config());
  venue->set_connected_for_test(true);
  rest_accepts = false;
  venue->cancel_pending_async("", 0);
  EXPECT_EQ(count_of(log(), "okx1: cancel-all: no room to ask for page 1 of the pending orders"),
            1u);
  EXPECT_EQ(venue->status_counts().rest_errors, 1);
  // And a batch the channel refuses.
  rest_accepts = true;
  venue->cancel_pending_async("", 0);
  rest_accepts = false;
  reply(0, 200, kil_page(kil_rows(2, 1)));
  EXPECT_EQ(count_of(log(), "okx1: cancel-all: cancel-batch-orders of 2 orders found no room"), 1u);
  EXPECT_EQ(venue->status_counts().rest_errors, 2);
}

TEST_F(OkxKill, APageAfterAReconnectIsIgnored) {
  venue->cancel_pending_async("", 0);
  ASSERT_EQ(rest.size(), 1u);
  auto late = std::move(rest[0].reply);
  rest.clear();
  venue->disconnect();
  const int64_t replies = venue->status_counts().rest_replies;
  const std::string body = kil_page(kil_rows(5, 1));
  late(test::rig_http(200, body));
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(venue->status_counts().rest_replies, replies);
}

TEST_F(OkxKill, NoSweepWithoutKeysOrInADryRun) {
  struct Case {
    const char* what;
    bool dry_run;
    const char* key;
  } const cases[] = {{"dry run", true, "k"}, {"no key", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OkxVenueConfig config = test::rig_order_config();
    config.dry_run = c.dry_run;
    make(config, false, c.key);
    venue->set_connected_for_test(true);
    venue->cancel_pending_async("", 0);
    EXPECT_TRUE(rest.empty());
  }
}

}  // namespace
}  // namespace quovix::venues::okx
