// The private connection of a trading OKX venue: the subscription frame by instrument
// kinds; against a loopback peer the login on the upgrade, the subscription only after the
// venue accepted it and Live only on the "orders" confirmation; the link states and the
// rounds they ask for; the login and error events; the orders pushes under the engine's
// newest id with the shadows and the origin map kept; fills and the positions channel in
// the position watch (the latter never posted); long/short-mode positions; and the REST
// positions rows booked into a round.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "support/eventually.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"
#include "venues/okx/okx_order_rig.hpp"
#include "venues/okx/okx_venue_rig.hpp"
#include "venues/stream_fixtures.hpp"

namespace quovix::venues::okx {
namespace {

using venues::test::json_object;
using venues::test::JsonMembers;
using test::kOrdE8;
using test::kOrdMonoNs;
using test::kOrdSpot;
using test::kOrdSwap;
using test::RigOrderEvent;

constexpr std::string_view kPrvSubscribeAll =
    R"({"id":"private","op":"subscribe","args":[{"channel":"orders","instType":"ANY"},)"
    R"({"channel":"account","extraParams":"{\"updateInterval\":\"0\"}"},)"
    R"({"channel":"positions","instType":"SWAP","extraParams":"{\"updateInterval\":\"0\"}"},)"
    R"({"channel":"balance_and_position"}]})";

// An "orders" row as OKX pushes it (a live order 0x2a of 1 contract), with overrides.
std::string prv_order(const JsonMembers& overrides = {}) {
  return json_object({{"instType", "\"SWAP\""},
                      {"instId", "\"BTC-USDT-SWAP\""},
                      {"ordId", "\"612345678\""},
                      {"clOrdId", "\"qv00000000002a\""},
                      {"px", "\"50000\""},
                      {"sz", "\"1\""},
                      {"side", "\"buy\""},
                      {"state", "\"live\""},
                      {"accFillSz", "\"0\""},
                      {"fillPx", "\"\""},
                      {"fillSz", "\"0\""},
                      {"tradeId", "\"\""},
                      {"fillTime", "\"\""},
                      {"fillFee", "\"0\""},
                      {"fillFeeCcy", "\"\""},
                      {"execType", "\"\""},
                      {"uTime", "\"1700000000123\""},
                      {"reqId", "\"\""},
                      {"amendResult", "\"\""},
                      {"cancelSource", "\"\""},
                      {"code", "\"0\""},
                      {"msg", "\"\""}},
                     overrides);
}

// A fill of qty (of 1) at 50000, the order then holding accFill.
JsonMembers prv_fill(const char* qty, const char* acc, const char* state,
                     const char* side = "buy") {
  return {{"state", std::string("\"") + state + "\""},
          {"side", std::string("\"") + side + "\""},
          {"accFillSz", std::string("\"") + acc + "\""},
          {"fillSz", std::string("\"") + qty + "\""},
          {"fillPx", "\"50000\""},
          {"tradeId", "\"t-1\""},
          {"fillTime", "\"1700000000100\""},
          {"fillFee", "\"-0.01\""},
          {"fillFeeCcy", "\"USDT\""},
          {"execType", "\"T\""}};
}

std::string prv_push(std::string_view channel, const std::vector<std::string>& rows,
                     std::string_view extra = {}) {
  std::string data;
  for (const std::string& r : rows) data += (data.empty() ? "" : ",") + r;
  return R"({"arg":{"channel":")" + std::string(channel) + R"(","instType":"ANY","uid":"77"})" +
         std::string(extra) + R"(,"data":[)" + data + "]}";
}

std::string prv_position(const char* pos, const char* pos_side = "net",
                         const char* inst = "BTC-USDT-SWAP") {
  return std::string(R"({"instType":"SWAP","instId":")") + inst + R"(","posSide":")" + pos_side +
         R"(","pos":")" + pos + R"(","avgPx":"50123.5","uTime":"1700000000321"})";
}

class OkxPrivate : public test::OkxOrderRig {
 protected:
  // The events of one type.
  static std::vector<RigOrderEvent> of_type(const std::vector<RigOrderEvent>& all, int type) {
    std::vector<RigOrderEvent> out;
    for (const RigOrderEvent& e : all) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // Rounds need a connected venue with its driver on (connect_account's part).
  void rounds_on() {
    venue->set_connected_for_test(true);
    venue->reconcile_driver().set_enabled(true);
  }
  bool round_asked() {
    return venue->reconcile_driver().in_flight() || venue->reconcile_driver().replaying();
  }
  std::size_t requests_to(std::string_view prefix) const {
    std::size_t n = 0;
    for (const test::RigRest& r : rest) n += r.target.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  // The order as it stands after an amend 0x2b of 0x2a was acknowledged.
  void amended_order() {
    OrderShadow s;
    s.instrument = kOrdSwap;
    s.origin_client_order_id = 0x2a;
    s.replaced_client_order_id = 0x2a;
    s.used = 1;
    ASSERT_TRUE(venue->order_table().upsert(0x2b, s));
    ASSERT_TRUE(venue->order_table().index(0x2a, 0x2b));
  }
};

// ---- the subscription ----

struct PrvSubscriptionCase {
  const char* name;
  std::vector<const char*> symbols;
  std::string frame;
};

TEST(OkxPrivateFrames, TheSubscriptionFollowsTheInstrumentKinds) {
  const std::string swap_only =
      R"({"id":"private","op":"subscribe","args":[{"channel":"orders","instType":"SWAP"},)"
      R"({"channel":"account","extraParams":"{\"updateInterval\":\"0\"}"},)"
      R"({"channel":"positions","instType":"SWAP","extraParams":"{\"updateInterval\":\"0\"}"},)"
      R"({"channel":"balance_and_position"}]})";
  const std::string spot_only =
      R"({"id":"private","op":"subscribe","args":[{"channel":"orders","instType":"SPOT"},)"
      R"({"channel":"account","extraParams":"{\"updateInterval\":\"0\"}"}]})";
  const std::string none =
      R"({"id":"private","op":"subscribe","args":[{"channel":"orders","instType":"SWAP"},)"
      R"({"channel":"account","extraParams":"{\"updateInterval\":\"0\"}"}]})";
  const PrvSubscriptionCase cases[] = {
      {"swap and spot", {"BTC-USDT-SWAP", "ETH-USDT"}, std::string(kPrvSubscribeAll)},
      {"swaps only", {"BTC-USDT-SWAP", "eth-usdt-swap"}, swap_only},
      {"spot only", {"ETH-USDT", "SOL-USDT"}, spot_only},
      {"no instrument", {}, none},
  };
  for (const PrvSubscriptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::OkxRig rig;
    for (const char* s : c.symbols) rig.add(s);
    OkxVenueConfig config = test::rig_config();
    config.dry_run = false;
    OkxVenue venue(VenueId{0}, config, "k", "s", "p");
    rig.attach(venue);
    char out[kOkxFrameBytes];
    EXPECT_EQ(std::string(out, venue.write_private_subscription(out, sizeof out)), c.frame);
    // One byte short writes nothing.
    EXPECT_EQ(venue.write_private_subscription(out, c.frame.size() - 1), 0u);
  }
  (void)test::rig_log();
}

// ---- over a loopback peer ----

// ---- link states ----

struct PrvLinkCase {
  const char* name;
  std::vector<uint8_t> states;
  std::vector<int> published;
  uint8_t link;
  uint8_t figure;
  std::size_t lost;
};

TEST_F(OkxPrivate, ConnectionStatesBecomeLinkStatesAndEvents) {
  const PrvLinkCase cases[] = {
      {"attempt to Live", {1, 2, 3, 4, 5, 6, 7}, {2}, kLinkLive, 2, 0},
      {"Live to Stale", {5, 6, 7, 8}, {2}, kLinkStale, 2, 0},
      {"Stale and back", {5, 6, 7, 8, 7}, {2}, kLinkLive, 2, 0},
      {"lost to a back-off", {5, 6, 7, 10}, {2, 0}, kLinkDown, 0, 1},
      {"stale, then a new attempt", {5, 6, 7, 8, 1}, {2, 0}, kLinkConnecting, 1, 1},
      {"a new upgrade while Live", {5, 6, 7, 5}, {2, 0}, kLinkConnecting, 1, 1},
      {"closed while Live", {7, 9, 0}, {2, 0}, kLinkDown, 0, 1},
      {"never Live", {1, 5, 6, 10, 0}, {}, kLinkDown, 0, 0},
  };
  for (const PrvLinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    make(test::rig_order_config());
    std::size_t upgrades = 0;
    for (const uint8_t s : c.states) {
      venue->on_private_state(s);
      upgrades += s == 5;
    }
    EXPECT_EQ(private_links(events()), c.published);
    EXPECT_EQ(venue->private_link(), c.link);
    EXPECT_EQ(venue->status_counts().user_state, c.figure);
    const std::string text = log();
    EXPECT_EQ(test::count_of(text, "okx1: private channel -> Live"), c.published.empty() ? 0u : 1u);
    EXPECT_EQ(test::count_of(text, "okx1: private channel lost"), c.lost);
    // Every upgrade logs in again (here without a connection to carry it).
    EXPECT_EQ(test::count_of(text, "okx1: could not send the login request"), upgrades);
  }
}

TEST_F(OkxPrivate, TheFirstLiveSweepsEveryOrderAndAReconnectAsksAnOrdinaryRound) {
  rounds_on();
  // An order sent and answered: an ordinary round judges orders up to it.
  venue->marks().note_sent(0x2a, mono_ns);
  venue->marks().answer(0x2a);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    venue->on_private_state(5);
    venue->on_private_state(7);
    ASSERT_TRUE(round_asked());
    EXPECT_EQ(requests_to("/api/v5/trade/orders-pending"), static_cast<std::size_t>(pass + 1));
    // The round closes on its positions; its start record names the cutoff (168): none
    // for the start-up sweep, the newest order sent for an ordinary round.
    venue->book_positions(venue->reconcile_driver().round());
    EXPECT_FALSE(round_asked());
    bool start_seen = false;
    for (const RigOrderEvent& e : of_type(events(), 15)) {
      if (e.bytes[64] != 0) continue;
      start_seen = true;
      EXPECT_EQ(at<uint64_t>(e.bytes.data(), 168), pass == 0 ? 0u : 0x2au);
    }
    EXPECT_TRUE(start_seen);
    const std::string text = log();
    EXPECT_EQ(test::count_of(text, "(start-up sweep)"), pass == 0 ? 1u : 0u);
    venue->on_private_state(10);
  }
  // Stale and back asks nothing.
  venue->on_private_state(5);
  venue->on_private_state(7);
  venue->book_positions(venue->reconcile_driver().round());
  venue->on_private_state(8);
  venue->on_private_state(7);
  EXPECT_FALSE(round_asked());
}

// ---- event frames ----

struct PrvEventCase {
  const char* name;
  std::string frame;
  std::string line;  // logged once
  bool fatal;
  bool time_asked;
};

TEST_F(OkxPrivate, LoginRefusalsStopTheVenueUnlessTheClockIsToBlame) {
  const PrvEventCase cases[] = {
      {"login accepted", R"({"event":"login","code":"0","msg":"","connId":"c1"})",
       "okx1: private stream logged in", false, false},
      {"login refused, unclassified code",
       R"({"event":"login","code":"60012","msg":"Invalid request","connId":"c1"})",
       "okx1: private login failed: 60012 Invalid request", true, false},
      {"login refused, unknown code", R"({"event":"login","code":"99999","msg":"what"})",
       "okx1: private login failed: 99999 what", true, false},
      {"login refused by the clock", R"({"event":"login","code":"60006","msg":"Timestamp"})",
       "okx1: private login failed: 60006 Timestamp", false, true},
      {"login without a code", R"({"event":"login","msg":""})",
       "okx1: private login failed: ", true, false},
      {"error, clock class", R"({"event":"error","code":"60004","msg":"Invalid timestamp"})",
       "okx1: private request refused: 60004 Invalid timestamp", false, true},
      {"error, fatal class", R"({"event":"error","code":"60009","msg":"Login failed."})",
       "okx1: private request refused: 60009 Login failed.", true, false},
      {"error, no action", R"({"event":"error","code":"60012","msg":"Invalid request"})",
       "okx1: private request refused: 60012 Invalid request", false, false},
      {"too many connections",
       R"({"event":"channel-conn-count-error","channel":"orders","connCount":"30","code":"60030","msg":"limit"})",
       "okx1: too many connections on a private channel: 60030 limit", false, false},
      {"connection count", R"({"event":"channel-conn-count","channel":"orders","connCount":"2"})",
       "", false, false},
      {"notice", R"({"event":"notice","code":"64008","msg":"closing soon"})",
       "okx1: private notice 64008 closing soon", false, false},
      {"not an object", R"(["event","login"])", "okx1: malformed private frame", false, false},
      {"cut short", R"({"event":"login","code":"0")", "okx1: malformed private frame", false,
       false},
      {"event not a string", R"({"event":5})", "okx1: malformed private frame", false, false},
  };
  for (const PrvEventCase& c : cases) {
    SCOPED_TRACE(c.name);
    make(test::rig_order_config());
    private_frame(c.frame);
    const std::string text = log();
    if (!c.line.empty()) {
      EXPECT_EQ(test::count_of(text, c.line), 1u) << text;
    }
    EXPECT_EQ(venue->venue_fatal(), c.fatal);
    EXPECT_EQ(requests_to("/api/v5/public/time") != 0, c.time_asked);
    EXPECT_EQ(venue->clock_suspect(), c.time_asked);
    EXPECT_EQ(venue->private_link(), kLinkDown);
    EXPECT_TRUE(of_type(events(), 5).empty());
  }
}

// ---- order pushes ----

struct PrvOrderCase {
  const char* name;
  JsonMembers row;
  int type;
  uint64_t client;
  bool order_kept;  // 0x2b's shadow
  bool alias_kept;  // 0x2a -> 0x2b
};

TEST_F(OkxPrivate, OrderEventsGoOutUnderTheNewestIdAndFinalOnesDropTheOrder) {
  const PrvOrderCase cases[] = {
      {"acknowledged", {}, 5, 0x2b, true, true},
      {"canceled", {{"state", "\"canceled\""}}, 7, 0x2b, false, false},
      {"ended by the venue",
       {{"state", "\"canceled\""}, {"cancelSource", "\"14\""}},
       10,
       0x2b,
       false,
       false},
      {"partly filled", prv_fill("0.4", "0.4", "partially_filled"), 9, 0x2b, true, true},
      {"filled", prv_fill("0.6", "1", "filled"), 9, 0x2b, false, false},
      {"foreign order canceled",
       {{"clOrdId", "\"web-1\""}, {"state", "\"canceled\""}},
       7,
       0,
       true,
       true},
  };
  for (const PrvOrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    make(test::rig_order_config());
    amended_order();
    const uint64_t answered = venue->order_counters().answered;
    const int64_t posted = venue->status_counts().order_events;
    private_frame(prv_push("orders", {prv_order(c.row)}));
    const std::vector<RigOrderEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.type);
    EXPECT_EQ(ev[0].client, c.client);
    EXPECT_EQ(has_shadow(0x2b), c.order_kept);
    EXPECT_EQ(venue->current_client_id(0x2a), c.alias_kept ? 0x2bu : 0x2au);
    EXPECT_EQ(venue->order_counters().answered, answered + 1);
    EXPECT_EQ(venue->status_counts().order_events, posted + 1);
  }
}

TEST_F(OkxPrivate, AnAmendedOrdersFillErasesItsShadowThroughTheOriginMap) {
  OrderShadow first;
  first.instrument = kOrdSwap;
  first.origin_client_order_id = 0x2a;
  first.used = 1;
  ASSERT_TRUE(venue->order_table().upsert(0x2a, first));
  OrderShadow amend = first;
  amend.replaced_client_order_id = 0x2a;
  ASSERT_TRUE(venue->order_table().upsert(0x2b, amend));

  // The amend's result names the amend by its request id and the order by its first id.
  private_frame(
      prv_push("orders", {prv_order({{"reqId", "\"qv00000000002b\""}, {"amendResult", "\"0\""}})}));
  std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].client, 0x2bu);
  EXPECT_EQ(ev[0].amend, 1);
  EXPECT_FALSE(has_shadow(0x2a));
  ASSERT_TRUE(has_shadow(0x2b));
  EXPECT_EQ(venue->current_client_id(0x2a), 0x2bu);

  private_frame(prv_push("orders", {prv_order(prv_fill("1", "1", "filled", "sell"))}));
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 9);
  EXPECT_EQ(ev[0].client, 0x2bu);
  EXPECT_EQ(at<int64_t>(ev[0].bytes.data(), 168), kOrdE8);  // qty
  EXPECT_FALSE(has_shadow(0x2b));
  EXPECT_EQ(venue->current_client_id(0x2a), 0x2au);
  EXPECT_EQ(venue->order_table().index_size(), 0u);
  EXPECT_EQ(venue->position_watch(kOrdSwap)->fills_position, -kOrdE8);
}

TEST_F(OkxPrivate, ARefusedAmendDropsOnlyItsOwnEntry) {
  amended_order();
  OrderShadow second;
  second.instrument = kOrdSwap;
  second.origin_client_order_id = 0x2a;
  second.replaced_client_order_id = 0x2b;
  second.used = 1;
  ASSERT_TRUE(venue->order_table().upsert(0x2c, second));
  private_frame(prv_push("orders", {prv_order({{"reqId", "\"qv00000000002c\""},
                                               {"amendResult", "\"-1\""},
                                               {"code", "\"51000\""},
                                               {"msg", "\"Parameter px error\""}})}));
  const std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].client, 0x2cu);
  EXPECT_FALSE(has_shadow(0x2c));
  EXPECT_TRUE(has_shadow(0x2b));
  EXPECT_EQ(venue->current_client_id(0x2a), 0x2bu);
}

TEST_F(OkxPrivate, AForeignFillReachesTheEngineWithoutIdAndStillMovesTheFillsPosition) {
  JsonMembers foreign = prv_fill("0.5", "0.5", "partially_filled", "sell");
  foreign.emplace_back("clOrdId", "\"manual-77\"");
  private_frame(prv_push("orders", {prv_order(foreign)}));
  const std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 9);
  EXPECT_EQ(ev[0].client, 0u);
  const OkxVenue::PositionWatch& w = *venue->position_watch(kOrdSwap);
  EXPECT_EQ(w.fills_position, -kOrdE8 / 2);
  EXPECT_EQ(w.changed_ns, kOrdMonoNs);
  EXPECT_EQ(w.pending, 0);
  // A buy of the spot pair moves its own watch.
  mono_ns += 5;
  JsonMembers spot = prv_fill("0.25", "0.25", "partially_filled");
  spot.emplace_back("instId", "\"ETH-USDT\"");
  private_frame(prv_push("orders", {prv_order(spot)}));
  EXPECT_EQ(venue->position_watch(kOrdSpot)->fills_position, kOrdE8 / 4);
  EXPECT_EQ(venue->position_watch(kOrdSpot)->changed_ns, kOrdMonoNs + 5);
  EXPECT_EQ(venue->position_watch(kOrdSwap)->fills_position, -kOrdE8 / 2);
}

TEST_F(OkxPrivate, ThePositionsChannelFeedsTheWatchAndNeverTheEngine) {
  private_frame(prv_push("positions", {prv_position("3")}, R"(,"eventType":"snapshot")"));
  EXPECT_TRUE(events().empty());
  OkxVenue::PositionWatch& w = *venue->position_watch(kOrdSwap);
  EXPECT_EQ(w.channel_position, 3 * kOrdE8);
  EXPECT_EQ(w.channel_price, 5'012'350'000'000);
  EXPECT_EQ(w.pending, 1);
  EXPECT_EQ(w.changed_ns, kOrdMonoNs);
  EXPECT_EQ(w.fills_position, 0);
  // The same figure again keeps its time; a new one takes the new time.
  mono_ns += 1'000;
  private_frame(prv_push("positions", {prv_position("3")}));
  EXPECT_EQ(w.changed_ns, kOrdMonoNs);
  private_frame(prv_push("positions", {prv_position("-2")}));
  EXPECT_EQ(w.changed_ns, kOrdMonoNs + 1'000);
  EXPECT_EQ(w.channel_position, -2 * kOrdE8);
  // Taken by the tick, the same figure is news again.
  w.pending = 0;
  mono_ns += 1'000;
  private_frame(prv_push("positions", {prv_position("-2")}));
  EXPECT_EQ(w.changed_ns, kOrdMonoNs + 2'000);
  EXPECT_TRUE(events().empty());

  // Without position_from_stream the channel changes nothing.
  OkxVenueConfig config = test::rig_order_config();
  config.position_from_stream = false;
  make(config);
  private_frame(prv_push("positions", {prv_position("3")}));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(venue->position_watch(kOrdSwap)->pending, 0);
  EXPECT_EQ(venue->position_watch(kOrdSwap)->channel_position, 0);
}

TEST_F(OkxPrivate, ALongShortModePositionStopsTheVenueOnce) {
  for (int i = 0; i < 2; ++i) {
    private_frame(prv_push("positions", {prv_position("1", "long")}));
  }
  private_frame(prv_push("positions", {prv_position("0", "short")}));
  EXPECT_TRUE(venue->venue_fatal());
  EXPECT_EQ(venue->position_watch(kOrdSwap)->pending, 0);
  const std::string text = log();
  EXPECT_EQ(test::count_of(text, "okx1: the positions channel reports a long/short-mode position"),
            1u);
  EXPECT_EQ(test::count_of(text, "okx1: fatal venue error (0 long/short-mode position)"), 1u);
}

TEST_F(OkxPrivate, OrderPushesTheEngineDidNotGetWholeAskForARound) {
  rounds_on();
  // Malformed positions and balance pushes lose no order.
  private_frame(R"({"arg":{"channel":"positions"},"data":{"pos":"1"}})");
  private_frame(R"({"arg":{"channel":"balance_and_position"},"data":[5]})");
  EXPECT_FALSE(round_asked());
  EXPECT_EQ(test::count_of(log(), "okx1: malformed private frame"), 2u);

  // A malformed row drops the whole push, rows before it too.
  private_frame(prv_push("orders", {prv_order(), prv_order({{"state", "5"}})}));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(test::count_of(log(), "okx1: malformed private frame"), 1u);
  EXPECT_TRUE(round_asked());

  // A push longer than the event buffer delivers what fit: 257 acknowledgements of 128
  // bytes, the rest left to the round.
  make(test::rig_order_config());
  rounds_on();
  private_frame(prv_push("orders", std::vector<std::string>(300, prv_order())));
  EXPECT_EQ(of_type(events(), 5).size(), 257u);
  EXPECT_TRUE(round_asked());
  // A push that fits asks nothing.
  make(test::rig_order_config());
  rounds_on();
  private_frame(prv_push("orders", std::vector<std::string>(257, prv_order())));
  EXPECT_EQ(of_type(events(), 5).size(), 257u);
  EXPECT_FALSE(round_asked());
}

TEST_F(OkxPrivate, EventsAFullRingRefusesAreCountedLoggedAndAskForARound) {
  rounds_on();
  // Room for one fill event: the second fill of the push is refused.
  std::unique_ptr<MsgRing> small = make_msg_ring(256);
  writer.ring = small.get();
  JsonMembers second = prv_fill("0.5", "1", "filled");
  second.emplace_back("tradeId", "\"t-2\"");
  private_frame(prv_push(
      "orders", {prv_order(prv_fill("0.5", "0.5", "partially_filled")), prv_order(second)}));
  EXPECT_EQ(venue->order_counters().refused_events, 1u);
  EXPECT_EQ(venue->status_counts().order_events, 1);
  venue->publish_status();
  EXPECT_EQ(venue->read_status().dropped, 1);
  // The watch counted both fills: the round gives the engine the one it missed.
  EXPECT_EQ(venue->position_watch(kOrdSwap)->fills_position, kOrdE8);
  EXPECT_TRUE(round_asked());
  EXPECT_EQ(test::count_of(log(),
                           "okx1: order-event ring full: 1 private event(s) dropped (1 so "
                           "far); asking the venue to reconcile"),
            1u);

  // A ring that stays full: logged while fewer than five were refused, then once a hundred.
  for (int i = 0; i < 3; ++i) private_frame(prv_push("orders", {prv_order(), prv_order()}));
  for (int i = 0; i < 197; ++i) private_frame(prv_push("orders", {prv_order()}));
  EXPECT_EQ(venue->order_counters().refused_events, 204u);
  const std::string text = log();
  EXPECT_EQ(test::count_of(text, "okx1: order-event ring full: "), 4u) << text;
  for (const char* so_far : {"(3 so far)", "(5 so far)", "(100 so far)", "(200 so far)"}) {
    EXPECT_EQ(test::count_of(text, so_far), 1u) << so_far;
  }
  std::vector<std::string> taken;
  while (const uint8_t* p = small->front()) {
    taken.emplace_back(reinterpret_cast<const char*>(p + 113), p[153]);
    small->pop();
  }
  EXPECT_EQ(taken, std::vector<std::string>{"t-1"});
  writer.ring = events_ring.get();
}

TEST_F(OkxPrivate, PongsAndFramesWithoutEventOrDataAreQuiet) {
  private_frame("pong");
  private_frame(R"({"arg":{"channel":"orders"}})");
  private_frame(R"({"id":"1","op":"x"})");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(log().find("okx1:"), std::string::npos);
}

// ---- the REST positions reply ----

struct PrvBookCase {
  const char* name;
  std::vector<PositionRow> rows;
  int64_t pos;
  int64_t price;
  bool long_short;
  std::string line;
};

TEST_F(OkxPrivate, BookPositionsTakesTheNetRowOfEachSwap) {
  const PrvBookCase cases[] = {
      {"no row", {}, 0, 0, false, "okx1: BTC-USDT-SWAP position 0 contracts @ 0"},
      {"a net row",
       {{"BTC-USDT-SWAP", "net", 3 * kOrdE8, 100 * kOrdE8}},
       3 * kOrdE8,
       100 * kOrdE8,
       false,
       "okx1: BTC-USDT-SWAP position 3 contracts @ 100"},
      {"instId in another case",
       {{"btc-usdt-swap", "", -kOrdE8 / 2, 7 * kOrdE8}},
       -kOrdE8 / 2,
       7 * kOrdE8,
       false,
       "okx1: BTC-USDT-SWAP position -0.5 contracts @ 7"},
      {"the last row wins",
       {{"BTC-USDT-SWAP", "net", kOrdE8, kOrdE8}, {"BTC-USDT-SWAP", "net", 2 * kOrdE8, 9 * kOrdE8}},
       2 * kOrdE8,
       9 * kOrdE8,
       false,
       "okx1: BTC-USDT-SWAP position 2 contracts @ 9"},
      {"long with 0",
       {{"BTC-USDT-SWAP", "long", 0, 0}},
       0,
       0,
       false,
       "okx1: BTC-USDT-SWAP position 0 contracts @ 0"},
      {"long with 2",
       {{"BTC-USDT-SWAP", "long", 2 * kOrdE8, 5 * kOrdE8}},
       0,
       0,
       true,
       "okx1: BTC-USDT-SWAP position 0 contracts @ 0"},
      {"short beside net",
       {{"BTC-USDT-SWAP", "net", kOrdE8, kOrdE8}, {"BTC-USDT-SWAP", "short", -kOrdE8, kOrdE8}},
       kOrdE8,
       kOrdE8,
       true,
       "okx1: BTC-USDT-SWAP position 1 contracts @ 1"},
      {"another instrument's row",
       {{"ETH-USDT-SWAP", "net", kOrdE8, kOrdE8}},
       0,
       0,
       false,
       "okx1: BTC-USDT-SWAP position 0 contracts @ 0"},
  };
  for (const PrvBookCase& c : cases) {
    SCOPED_TRACE(c.name);
    make(test::rig_order_config());
    rounds_on();
    venue->on_private_state(7);  // the first Live starts a round
    ASSERT_TRUE(venue->reconcile_driver().in_flight());
    OkxVenue::PositionWatch& w = *venue->position_watch(kOrdSwap);
    w.pending = 1;
    w.fills_position = 42;
    (void)events();
    venue->position_rows() = c.rows;
    // A spot pair's row is never booked.
    venue->position_rows().push_back({"ETH-USDT", "", 5 * kOrdE8, kOrdE8});
    venue->book_positions(venue->reconcile_driver().round());

    EXPECT_TRUE(venue->position_rows().empty());
    EXPECT_FALSE(venue->reconcile_driver().in_flight());
    EXPECT_EQ(w.fills_position, c.pos);
    EXPECT_EQ(w.channel_position, c.pos);
    EXPECT_EQ(w.channel_price, c.price);
    EXPECT_EQ(w.pending, 0);
    EXPECT_EQ(venue->position_watch(kOrdSpot)->fills_position, 0);
    // The snapshot: start, one position row (subtype 2 at 64; 152 position, 160 price), end.
    std::vector<RigOrderEvent> block = of_type(events(), 15);
    ASSERT_EQ(block.size(), 3u);
    EXPECT_EQ(block[1].bytes[64], 2);
    EXPECT_EQ(block[1].instrument, kOrdSwap);
    EXPECT_EQ(at<int64_t>(block[1].bytes.data(), 152), c.pos);
    EXPECT_EQ(at<int64_t>(block[1].bytes.data(), 160), c.price);
    const std::string text = log();
    EXPECT_EQ(test::count_of(text, c.line + "\n"), 1u) << text;
    EXPECT_EQ(test::count_of(text, "ETH-USDT position"), 0u);
    EXPECT_EQ(test::count_of(text, "okx1: account/positions reports a long/short-mode position"),
              c.long_short ? 1u : 0u);
    EXPECT_EQ(venue->venue_fatal(), c.long_short);
  }
}

}  // namespace
}  // namespace quovix::venues::okx
