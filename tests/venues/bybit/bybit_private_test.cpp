// The private connection of a trading venue without a network: the subscription frame and
// the disconnect cancel-all request, the link states and the rounds they ask for, and the
// topic frames: events under the engine's newest client id, shadows dropped on a final
// event, fills and the position topic kept apart per instrument, a hedge-mode row that
// stops the venue, and frames that go wrong part-way (events before a bad item kept, a
// reconcile asked) or hold more events than one batch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/ids.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "venues/bybit/bybit_account_rig.hpp"

namespace quovix::venues::bybit {
namespace {

using test::AccountRig;
using test::drain;
using test::link_states;
using test::log_lines;
using test::of_type;
using test::RingEvent;

constexpr std::string_view kDcpPath = "/v5/order/disconnected-cancel-all";

std::string link_of(uint64_t id) {
  return std::string(format_client_order_id(ClientOrderId{id}).view());
}

std::string order_item(uint64_t link, const char* status, const char* order_id = "1001") {
  return R"({"category":"linear","symbol":"BTCUSDT","orderId":")" + std::string(order_id) +
         R"(","orderLinkId":")" + link_of(link) + R"(","side":"Buy","orderStatus":")" + status +
         R"(","cumExecQty":"0","rejectReason":"EC_NoError","updatedTime":"1700000000123"})";
}

std::string exec_item(uint64_t link, const std::string& exec_id, const char* side, const char* qty,
                      const char* leaves) {
  return R"({"category":"linear","symbol":"BTCUSDT","execFee":"0.01","execId":")" + exec_id +
         R"(","execPrice":"60000","execQty":")" + qty +
         R"(","execType":"Trade","feeRate":"0.0001","feeCurrency":"USDT","isMaker":false,)"
         R"("orderId":"1001","orderLinkId":")" +
         link_of(link) + R"(","orderQty":"1","leavesQty":")" + leaves + R"(","side":")" + side +
         R"(","execTime":"1700000000456"})";
}

std::string position_item(const char* size, int idx = 0) {
  return R"({"positionIdx":)" + std::to_string(idx) +
         R"(,"symbol":"BTCUSDT","side":"Sell","size":")" + size +
         R"(","entryPrice":"60123.45","updatedTime":"1700000000321","category":"linear"})";
}

std::string topic_frame(const char* topic, const std::vector<std::string>& items) {
  std::string data;
  for (const std::string& i : items) data += (data.empty() ? "" : ",") + i;
  return R"({"id":"x","topic":")" + std::string(topic) +
         R"(","creationTime":1700000000999,"data":[)" + data + "]}";
}

OrderShadow shadow_of(uint64_t link) {
  OrderShadow s;
  s.link_id = link;
  return s;
}

bool round_asked(AccountRig& rig) {
  return rig.venue->reconcile_driver().replaying() || rig.venue->reconcile_driver().in_flight();
}

// ---- frames the venue sends ----

struct SubscriptionCase {
  BybitCategory category;
  int32_t dcp;
  std::string frame;
};

TEST(BybitPrivateFrames, TheSubscriptionNamesTheCategoryTopics) {
  const std::vector<SubscriptionCase> cases = {
      {BybitCategory::Linear, 10,
       R"({"req_id":"private","op":"subscribe","args":["order","execution","position","wallet","dcp.future"]})"},
      {BybitCategory::Linear, 0,
       R"({"req_id":"private","op":"subscribe","args":["order","execution","position","wallet"]})"},
      {BybitCategory::Spot, 3,
       R"({"req_id":"private","op":"subscribe","args":["order","execution","wallet","dcp.spot"]})"},
      {BybitCategory::Spot, 0,
       R"({"req_id":"private","op":"subscribe","args":["order","execution","wallet"]})"},
  };
  for (const SubscriptionCase& c : cases) {
    BybitVenueConfig config = test::rig_config(c.category);
    config.dead_mans_switch_s = c.dcp;
    BybitVenue venue(VenueId{0}, config);
    char out[1024];
    EXPECT_EQ(std::string(out, venue.write_private_subscription(out, sizeof out)), c.frame);
    // A buffer one byte short writes nothing.
    EXPECT_EQ(venue.write_private_subscription(out, c.frame.size() - 1), 0u);
  }
}

TEST(BybitPrivateFrames, DisconnectCancelAllIsArmedAfterEverySubscription) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}, [](BybitVenueConfig& c) {
                   c.dead_mans_switch_s = 10;
                 }};
  rig.venue->on_private_open();
  EXPECT_NE(log_lines().find("could not subscribe the private topics"), std::string::npos);
  ASSERT_EQ(rig.pending(kDcpPath).size(), 1u);
  const test::SentRest& sent = rig.sent[rig.pending(kDcpPath)[0]];
  EXPECT_EQ(sent.method, "POST");
  const std::string body = sent.headers.substr(sent.headers.rfind('\n') + 1);
  EXPECT_EQ(body, R"({"product":"DERIVATIVES","timeWindow":10})");
  EXPECT_NE(sent.headers.find("X-BAPI-SIGN: "), std::string::npos);
  ASSERT_TRUE(rig.answer(kDcpPath, 200, R"({"retCode":0,"retMsg":"OK","result":{}})"));
  EXPECT_NE(log_lines().find("disconnect-cancel-all armed, window 10 s (DERIVATIVES)"),
            std::string::npos);

  // Again on the next subscription; a refusal by the venue is an error, trading goes on.
  rig.venue->on_private_open();
  ASSERT_TRUE(rig.answer(kDcpPath, 200, R"({"retCode":10001,"retMsg":"not allowed","result":{}})"));
  EXPECT_NE(log_lines().find("disconnect-cancel-all refused: status=200 retCode=10001 not allowed"),
            std::string::npos);
  EXPECT_EQ(rig.venue->status_counts().rest_errors, 1);

  // A request the channel refuses is no silent loss either.
  rig.accept = false;
  rig.venue->on_private_open();
  EXPECT_NE(log_lines().find("disconnect-cancel-all not armed"), std::string::npos);
}

// A disconnect-cancel-all the venue never confirms (unanswered, answered by a rate limit, a
// clock skew or a failure of its own, or never queued) leaves the account unguarded: its window after the
// first try the venue is lost, once, and new orders stop.
TEST(BybitPrivateFrames, DisconnectCancelAllNeverConfirmedIsLostAfterItsWindow) {
  struct Case {
    const char* what;
    bool queued;
    const char* answer;  // null: never answered
    const char* line;
  } const cases[] = {
      {"rate limited", true, R"({"retCode":10006,"retMsg":"Too many visits","result":{}})",
       "by: disconnect-cancel-all never acknowledged within 10000 ms of its first send; orders "
       "would stand unguarded: killing this venue"},
      {"the venue's own failure", true, R"({"retCode":10016,"retMsg":"Server error.","result":{}})",
       "by: disconnect-cancel-all never acknowledged within 10000 ms of its first send; orders "
       "would stand unguarded: killing this venue"},
      // 10002 as "Error Codes" of V5 (bybit-exchange.github.io/docs/v5/error) spells it.
      {"clock skew", true,
       R"({"retCode":10002,"retMsg":"The request time exceeds the time window range.","result":{}})",
       "by: disconnect-cancel-all never acknowledged within 10000 ms of its first send; orders "
       "would stand unguarded: killing this venue"},
      {"unanswered", true, nullptr,
       "by: disconnect-cancel-all never acknowledged within 10000 ms of its first send; orders "
       "would stand unguarded: killing this venue"},
      {"never queued", false, nullptr,
       "by: disconnect-cancel-all never queued within 10000 ms (no connection, or a full "
       "queue); orders would stand unguarded: killing this venue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}, [](BybitVenueConfig& cf) {
                     cf.dead_mans_switch_s = 10;
                   }};
    rig.accept = c.queued;
    const int64_t t0 = rig.now;
    rig.venue->on_private_open();
    if (c.answer != nullptr) {
      ASSERT_TRUE(rig.answer(kDcpPath, 200, c.answer));
    }
    (void)drain(*rig.ev_ring);
    rig.now = t0 + 10'000'000'000 - 1;
    rig.venue->tick_account_for_test(rig.now);
    EXPECT_FALSE(rig.venue->venue_fatal());
    rig.now = t0 + 10'000'000'000;
    rig.venue->tick_account_for_test(rig.now);
    EXPECT_TRUE(rig.venue->venue_fatal());
    rig.now += 5'000'000'000;
    rig.venue->tick_account_for_test(rig.now);
    std::size_t kills = 0;
    for (const RingEvent& e : drain(*rig.ev_ring)) {
      if (e.type() != 13) continue;
      ++kills;
      EXPECT_EQ(e.at<uint64_t>(kKillReasonAt),
                static_cast<uint64_t>(KillReason::DeadMansSwitchLost));
    }
    EXPECT_EQ(kills, 1u);
    EXPECT_EQ(test::count_of(log_lines(), c.line), 1u);
  }
  // Confirmed once, it stays: no window to run out.
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}, [](BybitVenueConfig& cf) {
                   cf.dead_mans_switch_s = 10;
                 }};
  rig.venue->on_private_open();
  ASSERT_TRUE(rig.answer(kDcpPath, 200, R"({"retCode":0,"retMsg":"OK","result":{}})"));
  rig.now += 60'000'000'000;
  rig.venue->tick_account_for_test(rig.now);
  EXPECT_FALSE(rig.venue->venue_fatal());
}

// Refused before it was ever confirmed, the guard is lost at that answer, not a window later:
// order entry stops with a line naming the refusal and the engine is asked once to kill the
// venue.
TEST(BybitPrivateFrames, DisconnectCancelAllRefusedBeforeAnyConfirmationIsLostAtOnce) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}, [](BybitVenueConfig& cf) {
                   cf.dead_mans_switch_s = 10;
                 }};
  const int64_t t0 = rig.now;
  rig.venue->on_private_open();
  (void)log_lines();
  ASSERT_TRUE(rig.answer(kDcpPath, 200, R"({"retCode":10001,"retMsg":"not allowed","result":{}})"));
  EXPECT_TRUE(rig.venue->venue_fatal());
  std::string lines = log_lines();
  EXPECT_EQ(test::count_of(lines, "by: disconnect-cancel-all refused (status=200 retCode=10001 "
                                  "not allowed); orders would stand unguarded: killing this venue"),
            1u)
      << lines;
  rig.now = t0 + 20'000'000'000;
  rig.venue->tick_account_for_test(rig.now);
  std::size_t kills = 0;
  for (const RingEvent& e : drain(*rig.ev_ring)) {
    if (e.type() != 13) continue;
    ++kills;
    EXPECT_EQ(e.at<uint64_t>(kKillReasonAt), static_cast<uint64_t>(KillReason::DeadMansSwitchLost));
  }
  EXPECT_EQ(kills, 1u);
  lines = log_lines();
  EXPECT_EQ(test::count_of(lines, "never acknowledged"), 0u) << lines;
}

TEST(BybitPrivateFrames, NoWindowNoKeysOrADryRunArmsNothing) {
  void (*const configs[])(BybitVenueConfig&) = {
      [](BybitVenueConfig& c) { c.dead_mans_switch_s = 0; },
      [](BybitVenueConfig& c) {
        c.dead_mans_switch_s = 10;
        c.api_secret.clear();
      },
      [](BybitVenueConfig& c) {
        c.dead_mans_switch_s = 10;
        c.dry_run = true;
      },
  };
  for (auto* configure : configs) {
    AccountRig rig{BybitCategory::Spot, {{"BTCUSDT", "BTC", "USDT"}}, configure};
    rig.venue->on_private_open();
    EXPECT_TRUE(rig.pending(kDcpPath).empty());
    EXPECT_EQ(log_lines().find("disconnect-cancel-all not armed"), std::string::npos);
  }
}

// ---- link states ----

TEST(BybitPrivateLink, LiveStartsTheFirstRoundAndALaterLiveAsksAgain) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
  BybitVenue& v = *rig.venue;
  v.on_private_state(1);
  v.on_private_state(5);  // upgraded: auth sent (no connection here: logged)
  EXPECT_EQ(v.private_link(), kLinkConnecting);
  EXPECT_EQ(v.read_status().user_state, 0);  // not published before the tick
  v.on_private_state(6);
  EXPECT_FALSE(round_asked(rig));
  v.on_private_state(7);
  EXPECT_EQ(v.private_link(), kLinkLive);
  EXPECT_TRUE(v.private_once_live());
  EXPECT_TRUE(round_asked(rig));
  // Stale and back: nothing published, no round asked.
  v.reconcile_driver().reset();
  v.reconcile_driver().set_enabled(true);
  v.on_private_state(8);
  v.on_private_state(7);
  EXPECT_FALSE(round_asked(rig));
  // Lost, then Live again: a round.
  v.on_private_state(10);
  v.on_private_state(1);
  v.on_private_state(7);
  EXPECT_TRUE(round_asked(rig));
  EXPECT_EQ(link_states(of_type(drain(*rig.ev_ring), 14)), (std::vector<int>{2, 0, 2}));
  const std::string log = log_lines();
  EXPECT_EQ(test::count_of(log, "private channel -> Live"), 2u);
  EXPECT_EQ(test::count_of(log, "private channel lost"), 1u);
}

TEST(BybitPrivateLink, AFailedSubscribeLeavesTheChannelShortOfLive) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
  rig.frame(
      R"({"success":false,"ret_msg":"topic not found","conn_id":"c1","req_id":"private","op":"subscribe"})");
  EXPECT_NE(log_lines().find("private subscribe failed: topic not found"), std::string::npos);
  EXPECT_FALSE(round_asked(rig));
  EXPECT_FALSE(rig.venue->venue_fatal());
  rig.frame(R"({"success":false,"ret_msg":"invalid key","conn_id":"c1","op":"auth"})");
  EXPECT_NE(log_lines().find("private auth failed: invalid key"), std::string::npos);
  EXPECT_TRUE(rig.venue->venue_fatal());
  EXPECT_FALSE(rig.venue->account_fatal());
}

// ---- topic frames ----

TEST(BybitPrivateTopics, EventsGoOutUnderTheNewestIdAndFinalOnesDropTheShadow) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
  BybitOrderTable& orders = rig.venue->order_table();
  // 0x10 was amended to 0x11: the venue still names it 0x10.
  ASSERT_TRUE(orders.upsert(0x11, shadow_of(0x10)));
  ASSERT_TRUE(orders.index(0x10, 0x11));
  ASSERT_TRUE(orders.upsert(0x20, shadow_of(0x20)));

  rig.frame(topic_frame("order", {order_item(0x10, "New")}));
  rig.frame(topic_frame("execution", {exec_item(0x10, "e1", "Buy", "0.4", "0.6")}));
  EXPECT_NE(orders.find(0x11), nullptr);  // partly filled: still working
  rig.frame(topic_frame("execution", {exec_item(0x10, "e2", "Buy", "0.6", "0")}));
  EXPECT_EQ(orders.find(0x11), nullptr);
  rig.frame(topic_frame("order", {order_item(0x20, "Cancelled", "1002")}));
  EXPECT_EQ(orders.find(0x20), nullptr);

  const std::vector<RingEvent> events = drain(*rig.ev_ring);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].type(), 5);
  EXPECT_EQ(events[0].at<uint64_t>(64), 0x11u);
  EXPECT_EQ(events[1].type(), 9);
  EXPECT_EQ(events[1].at<uint64_t>(64), 0x11u);
  EXPECT_EQ(events[2].at<uint64_t>(64), 0x11u);
  EXPECT_EQ(events[3].type(), 7);
  EXPECT_EQ(events[3].at<uint64_t>(64), 0x20u);
  EXPECT_EQ(rig.venue->status_counts().order_events, 4);
  EXPECT_EQ(rig.venue->position_watch(0)->fills_position, 100'000'000);
  EXPECT_FALSE(round_asked(rig));
}

TEST(BybitPrivateTopics, PositionUpdatesFeedTheWatchNotTheEngine) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
  rig.frame(topic_frame("execution", {exec_item(0, "e1", "Sell", "0.5", "0")}));
  rig.frame(topic_frame("position", {position_item("0.5")}));
  const BybitVenue::PositionWatch* w = rig.venue->position_watch(0);
  EXPECT_EQ(w->fills_position, -50'000'000);
  EXPECT_EQ(w->stream_position, -50'000'000);
  EXPECT_EQ(w->stream_entry_price, 6'012'345'000'000);
  EXPECT_EQ(w->stream_seen, 1);
  EXPECT_EQ(w->changed_ns, rig.now);
  const std::vector<RingEvent> events = drain(*rig.ev_ring);
  ASSERT_EQ(events.size(), 1u);  // the fill; the position stays with the venue
  EXPECT_EQ(events[0].type(), 9);
  EXPECT_FALSE(rig.venue->account_fatal());

  // A hedge-mode row: no event, the venue stops once.
  rig.frame(topic_frame("position", {position_item("1", 1)}));
  rig.frame(topic_frame("position", {position_item("1", 2)}));
  EXPECT_TRUE(rig.venue->account_fatal());
  EXPECT_EQ(test::count_of(log_lines(), "the position topic reports a hedge-mode position"), 1u);
  const std::vector<RingEvent> halt = drain(*rig.ev_ring);
  ASSERT_EQ(halt.size(), 1u);
  EXPECT_EQ(halt[0].type(), 13);
  EXPECT_EQ(halt[0].at<uint64_t>(kKillReasonAt), static_cast<uint64_t>(KillReason::VenueFatal));
}

TEST(BybitPrivateTopics, ABadItemKeepsTheEventsBeforeItAndAsksAReconcile) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
  std::string bad = exec_item(0, "e2", "Buy", "0.5", "0");
  const std::string text_price = R"("execPrice":"60000")";
  bad.replace(bad.find(text_price), text_price.size(), R"("execPrice":60000)");
  rig.frame(topic_frame("execution", {exec_item(0, "e1", "Buy", "0.5", "0"), bad,
                                      exec_item(0, "e3", "Buy", "0.5", "0")}));
  const std::vector<RingEvent> events = drain(*rig.ev_ring);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(events[0].bytes.data() + 113),
                        events[0].bytes[153]),
            "e1");
  EXPECT_EQ(rig.venue->private_counters().malformed_frames, 1u);
  EXPECT_NE(log_lines().find("malformed private frame"), std::string::npos);
  EXPECT_TRUE(round_asked(rig));
}

TEST(BybitPrivateTopics, AFrameBeyondOneBatchIsPublishedWhole) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}, nullptr, 1 << 20};
  // 300 fills of 256 bytes: more than twice what one batch holds.
  std::vector<std::string> items;
  for (int i = 0; i < 300; ++i)
    items.push_back(exec_item(0, "x" + std::to_string(i), "Buy", "0.01", "1"));
  rig.frame(topic_frame("execution", items));
  const std::vector<RingEvent> events = drain(*rig.ev_ring);
  ASSERT_EQ(events.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    const RingEvent& e = events[static_cast<std::size_t>(i)];
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(e.bytes.data() + 113), e.bytes[153]),
              "x" + std::to_string(i));
  }
  EXPECT_EQ(rig.venue->position_watch(0)->fills_position, 300'000'000);
  EXPECT_FALSE(round_asked(rig));
}

TEST(BybitPrivateTopics, ARingThatRefusesAnEventAsksAReconcile) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}, nullptr, 1024};
  std::vector<std::string> items;
  for (int i = 0; i < 8; ++i)
    items.push_back(exec_item(0, "y" + std::to_string(i), "Buy", "0.01", "1"));
  rig.frame(topic_frame("execution", items));
  EXPECT_LT(drain(*rig.ev_ring).size(), 8u);
  EXPECT_TRUE(round_asked(rig));
}

TEST(BybitPrivateTopics, MalformedFramesAndOtherTopics) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
  rig.frame("not json");
  rig.frame(R"({"topic":"order","data":{"not":"an array"}})");
  EXPECT_EQ(rig.venue->private_counters().malformed_frames, 2u);
  rig.venue->reconcile_driver().reset();
  rig.venue->reconcile_driver().set_enabled(true);
  rig.frame(R"({"topic":"greeks","data":[{}]})");
  rig.frame(R"({"op":"pong","args":["1"],"conn_id":"c"})");
  EXPECT_EQ(rig.venue->private_counters().malformed_frames, 2u);
  EXPECT_EQ(rig.venue->private_counters().ignored, 1u);
  EXPECT_TRUE(drain(*rig.ev_ring).empty());
  EXPECT_FALSE(round_asked(rig));
}

// The frame with a blank after every colon and comma outside its strings: the same JSON,
// read by the general pass instead of straight from the text.
std::string spread(const std::string& f) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    out += c;
    if (in_string) {
      if (c == '\\' && i + 1 < f.size()) {
        out += f[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ':' || c == ',') {
      out += ' ';
    }
  }
  return out;
}

TEST(BybitPrivateTopics, ExecutionFramesReadEitherWayGiveTheSameEvents) {
  const std::string funding =
      R"({"category":"linear","symbol":"BTCUSDT","execFee":"0.5","execId":"f1",)"
      R"("execType":"Funding","feeCurrency":"USDT","execTime":"1700000000789"})";
  std::string spot = exec_item(0x10, "s1", "Buy", "0.1", "0.9");
  spot.replace(spot.find("linear"), 6, "spot");
  std::vector<std::string> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(exec_item(0x10, "y" + std::to_string(i), "Buy", "0.01", "1"));
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::size_t ring_bytes = 1 << 16;
  };
  const Case cases[] = {
      {"fills of an amended order",
       {topic_frame("execution", {exec_item(0x10, "e1", "Buy", "0.4", "0.6")}),
        topic_frame("execution", {exec_item(0x10, "e2", "Sell", "0.6", "0")})}},
      {"a bad item part-way",
       {topic_frame("execution", {exec_item(0x10, "e1", "Buy", "0.4", "0.6"),
                                  exec_item(0x10, "e2", "Buy", "abc", "0.6"),
                                  exec_item(0x10, "e3", "Buy", "0.6", "0")})}},
      {"a funding, another category and a foreign fill",
       {topic_frame("execution", {funding, spot, exec_item(0, "f2", "Sell", "0.2", "0")})}},
      {"a ring that refuses", {topic_frame("execution", eight)}, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountRig text{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}, nullptr, c.ring_bytes};
    AccountRig general{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}, nullptr, c.ring_bytes};
    for (AccountRig* rig : {&text, &general}) {
      ASSERT_TRUE(rig->venue->order_table().upsert(0x11, shadow_of(0x10)));
      ASSERT_TRUE(rig->venue->order_table().index(0x10, 0x11));
    }
    for (const std::string& f : c.frames) {
      // The compact frame is read straight from its text, the spread one is not.
      const auto read = std::make_unique<ExecutionFrame>();
      const std::string padded = f + std::string(64, '\0');
      const std::string padded_spread = spread(f) + std::string(64, '\0');
      ASSERT_TRUE(read_execution_frame(padded.data(), f.size(), BybitCategory::Linear, *read));
      ASSERT_FALSE(read_execution_frame(padded_spread.data(), padded_spread.size() - 64,
                                        BybitCategory::Linear, *read));
      text.frame(f);
      general.frame(spread(f));
    }
    std::vector<RingEvent> a = drain(*text.ev_ring);
    std::vector<RingEvent> b = drain(*general.ev_ring);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The receive times and hand-over ticks (40 to 60) are the clocks'.
      ASSERT_GE(a[i].bytes.size(), 60u);
      std::size_t first = 0;
      while (first < a[i].bytes.size() && a[i].bytes[first] == b[i].bytes[first]) ++first;
      std::fill(a[i].bytes.begin() + 40, a[i].bytes.begin() + 60, 0);
      std::fill(b[i].bytes.begin() + 40, b[i].bytes.begin() + 60, 0);
      EXPECT_EQ(a[i].bytes, b[i].bytes) << "event " << i << ", first difference at " << first;
    }
    const PrivateStreamCounters& ca = text.venue->private_counters();
    const PrivateStreamCounters& cb = general.venue->private_counters();
    EXPECT_EQ(std::memcmp(&ca, &cb, sizeof ca), 0);
    EXPECT_EQ(text.venue->status_counts().order_events, general.venue->status_counts().order_events);
    EXPECT_EQ(text.venue->position_watch(0)->fills_position,
              general.venue->position_watch(0)->fills_position);
    EXPECT_EQ(text.venue->order_table().find(0x11) == nullptr,
              general.venue->order_table().find(0x11) == nullptr);
    EXPECT_EQ(round_asked(text), round_asked(general));
  }
}

// ---- the tick's position check ----

// Answers the executions replay's queries with empty pages until none is left.
void settle(AccountRig& rig) {
  for (int i = 0; i < 8 && rig.answer("/v5/execution/list", 200, test::page_body("")); ++i) {
  }
}

TEST(BybitPositionCheck, ATopicThatDisagreesForASecondCorrectsTheEngineOnce) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
  rig.frame(topic_frame("execution", {exec_item(0, "e1", "Buy", "0.5", "0")}));
  rig.frame(topic_frame("position", {position_item("0.5")}));  // Sell 0.5: -0.5
  (void)drain(*rig.ev_ring);
  rig.venue->tick_account_for_test(rig.now + 999'999'999);
  EXPECT_TRUE(drain(*rig.ev_ring).empty());
  // The tick's own replay run goes first.
  settle(rig);
  rig.venue->tick_account_for_test(rig.now + 1'000'000'000);
  const std::vector<RingEvent> events = drain(*rig.ev_ring);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type(), 11);
  EXPECT_EQ(events[0].at<int64_t>(kPositionReportQtyAt), -50'000'000);
  EXPECT_EQ(events[0].at<int64_t>(kPositionReportPriceAt), 6'012'345'000'000);
  EXPECT_EQ(rig.venue->position_watch(0)->fills_position, -50'000'000);
  rig.venue->tick_account_for_test(rig.now + 5'000'000'000);
  EXPECT_TRUE(drain(*rig.ev_ring).empty());
  EXPECT_EQ(test::count_of(log_lines(), "differs from the fills (0.5); correcting the engine"), 1u);
}

TEST(BybitPositionCheck, AgreementOrARunningRoundCorrectsNothing) {
  AccountRig rig{BybitCategory::Linear, {{"BTCUSDT", "BTC", "USDT"}}};
  rig.frame(topic_frame("execution", {exec_item(0, "e1", "Sell", "0.5", "0")}));
  rig.frame(topic_frame("position", {position_item("0.5")}));
  (void)drain(*rig.ev_ring);
  rig.venue->tick_account_for_test(rig.now + 999'999'999);
  settle(rig);
  rig.venue->tick_account_for_test(rig.now + 2'000'000'000);
  EXPECT_TRUE(drain(*rig.ev_ring).empty());

  rig.frame(topic_frame("position", {position_item("0.7")}));
  rig.venue->request_reconcile();
  ASSERT_TRUE(round_asked(rig));
  rig.venue->tick_account_for_test(rig.now + 2'000'000'000);
  EXPECT_TRUE(of_type(drain(*rig.ev_ring), 11).empty());
  EXPECT_EQ(rig.venue->position_watch(0)->stream_seen, 1);  // checked after the round
}

TEST(BybitPositionCheck, ASpotVenueNeverCorrects) {
  AccountRig rig{BybitCategory::Spot, {{"BTCUSDT", "BTC", "USDT"}}, [](BybitVenueConfig& c) {
                   c.position_from_wallet = false;
                 }};
  rig.frame(R"({"topic":"wallet","creationTime":1700000000999,"data":[{"accountType":"UNIFIED",)"
            R"("coin":[{"coin":"BTC","walletBalance":"2","spotBorrow":"0"}]}]})");
  rig.venue->tick_account_for_test(rig.now + 5'000'000'000);
  for (const RingEvent& e : drain(*rig.ev_ring)) EXPECT_NE(e.type(), 11);
}

}  // namespace
}  // namespace quovix::venues::bybit
