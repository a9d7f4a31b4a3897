// The account stream without a connection: its link states, the subscription texts and
// the confirmations, order states into acknowledgements and ends (held until their fills),
// trades into fills, replayed fills from a "subscribed/" message, a fill the ring refuses,
// error replies and malformed frames, and a message path that allocates nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "support/alloc_count.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/lighter/lighter_venue.hpp"
#include "venues/lighter/lt_private_side.hpp"

namespace quovix::venues::lighter {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;
using ::quovix::test::rig_drain;
using ::quovix::test::RigEvent;
using ::quovix::test::VenueRig;

// The same id goes to the rig's instrument and to the VenueId in build(); the two must agree.
constexpr uint8_t kLptVenue = 3;
// Start of the wall clock in milliseconds. The default times in the order and trade texts fall
// within the same second.
constexpr int64_t kLptWallMs = 1'722'000'000'000;
const std::string kLptKey =
    "4980df1a5a76cba9fef4d80446e951108e16a5b21f497976475c950bd2588c5a58771d5b06498d28";
// One unit in fixed point: quantities, prices and fees are integers scaled by 1e8, so a size of
// "0.5" is 50,000,000.
constexpr int64_t kE8 = 100'000'000;

// Builds one order object. The time is pasted without quotes, so a caller can pass a quoted word
// to put a string where the number belongs. Price, initial and remaining amounts are fixed and do
// not follow the filled amount.
std::string lpt_order(int64_t coi, std::string_view status, std::string_view filled = "0",
                      std::string_view time = "1722000000123456", int64_t oi = 281476,
                      int64_t market = 0) {
  return "{\"market_index\":" + std::to_string(market) + ",\"order_index\":" + std::to_string(oi) +
         ",\"client_order_index\":" + std::to_string(coi) +
         ",\"price\":\"3000.5\",\"initial_base_amount\":\"3\",\"remaining_base_amount\":\"1\","
         "\"filled_base_amount\":\"" +
         std::string(filled) + "\",\"is_ask\":false,\"status\":\"" + std::string(status) +
         "\",\"transaction_time\":" + std::string(time) + ",\"owner_account_index\":5}";
}

// Takes one order object or several joined by commas. They are listed under market "0" whatever
// market_index they carry themselves. The type's prefix decides whether the frame is a live update
// or the snapshot that confirms a subscription.
std::string lpt_orders(const std::string& orders, std::string_view type = "update") {
  return "{\"channel\":\"account_all_orders:5\",\"orders\":{\"0\":[" + orders + "]},\"type\":\"" +
         std::string(type) + "/account_all_orders\"}";
}

// By default our account 5 buys one unit as the taker against account 999. Tests change the fields
// that matter to them, and need a new trade_id for a second trade, since a repeated one is
// dropped.
struct LptTrade {
  uint64_t trade_id = 9001;
  std::string size = "1";
  std::string usd = "3000";
  bool maker_ask = true;
  int64_t ask_account = 999;
  int64_t bid_account = 5;
  int64_t ask_client = 0;
  int64_t bid_client = 7;
  int64_t market = 0;
};

// Price and both fee rates are fixed. The bid_id equals the default order_index of lpt_order, so a
// default trade and a default order text speak of the same venue order.
std::string lpt_trade(const LptTrade& t) {
  return "{\"trade_id\":" + std::to_string(t.trade_id) +
         ",\"market_id\":" + std::to_string(t.market) + ",\"price\":\"3000\",\"size\":\"" + t.size +
         "\",\"usd_amount\":\"" + t.usd +
         "\",\"is_maker_ask\":" + (t.maker_ask ? "true" : "false") +
         ",\"ask_account_id\":" + std::to_string(t.ask_account) +
         ",\"bid_account_id\":" + std::to_string(t.bid_account) +
         ",\"ask_id\":11,\"bid_id\":281476,\"ask_client_id\":" + std::to_string(t.ask_client) +
         ",\"bid_client_id\":" + std::to_string(t.bid_client) +
         ",\"maker_fee\":20,\"taker_fee\":200,\"timestamp\":1722000000500,\"tx_hash\":\"ab\"}";
}

std::string lpt_trades(const std::string& trades, std::string_view type = "update") {
  return "{\"channel\":\"account_all_trades:5\",\"trades\":{\"0\":[" + trades + "]},\"type\":\"" +
         std::string(type) + "/account_all_trades\"}";
}

// Reads a text field of an event: the characters start at one offset and their count is a single
// byte at another.
std::string lpt_text(const RigEvent& e, std::size_t at, std::size_t len_at) {
  return std::string(reinterpret_cast<const char*>(e.bytes.data() + at), e.bytes[len_at]);
}

// Runs a real LighterVenue on a test rig with no socket. Tests push link states and message texts
// in by hand, then read the event ring, the log, the counters and the recorded requests.
class LptRig : public ::testing::Test {
 protected:
  void SetUp() override { build(); }

  // Makes a fresh rig and venue; tables call it once per case so that no state carries over. The
  // edit runs after the defaults and before the venue is made, so it can override any of them.
  void build(std::function<void(LighterVenueConfig&)> edit = {}) {
    // The venue goes first because it is attached to the rig that the next line replaces.
    v.reset();
    rig = std::make_unique<VenueRig>();
    eth = rig->add("ETH", kLptVenue);
    LighterVenueConfig c;
    c.name = "lt";
    c.private_key = kLptKey;
    c.account_index = 5;
    c.api_key_index = 4;
    c.ws_orders = false;
    if (edit) edit(c);
    v = std::make_unique<LighterVenue>(VenueId{kLptVenue}, std::move(c));
    // The clocks read the fixture's members at each call, so a test moves time by assigning
    // wall_ms or mono.
    v->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono; });
    v->set_market_for_test(eth, MarketSlot{0, 4, 2, 1}, "ETH");
    rig->attach(*v);
    v->subscribe(&eth, 1);
    // Records method and target, reports the request as sent and never calls the response
    // callback, so a reconcile query stays unanswered throughout a test.
    v->set_rest_sender_for_test([this](std::string_view method, std::string_view target,
                                       std::string_view, std::string_view,
                                       std::function<void(const net::HttpResponse&)>) {
      gets.push_back(std::string(method) + " " + std::string(target));
      return true;
    });
    v->reconcile_driver().set_enabled(true);
    v->set_connected_for_test(true);
    (void)rig_drain(*rig->ev_ring);
    (void)drain_log();
    // With the two drains above, this discards what the setup itself produced, so tests can count
    // events, log lines and requests from zero.
    gets.clear();
  }

  // Stores a shadow whose key and client order index are both the id, so an order text carrying
  // that index finds it. The reference is to the stored shadow, and changes through it count.
  // After a message that may drop the order, tests look it up again instead of using the
  // reference.
  OrderShadow& put(uint64_t id, int64_t quantity = 3 * kE8) {
    OrderShadow s;
    s.key = id;
    s.instrument = eth;
    s.client_order_index = static_cast<int64_t>(id);
    s.quantity = quantity;
    s.sent_at = 1'722'000'000'100'000'000;  // 23.456 ms before the "open" below
    return *v->shadows().put(s);
  }

  // Copies the text into a buffer with 64 zero bytes behind it and passes a view that leaves them
  // out. The allocation test repeats this layout without the copy's allocation.
  void feed(std::string_view text) {
    std::string buffer(text);
    buffer.append(64, '\0');
    v->on_private_text(std::string_view(buffer.data(), text.size()), mono);
  }

  std::vector<RigEvent> events() { return rig_drain(*rig->ev_ring); }
  LighterVenue::PrivateSide& side() { return v->private_stream(); }

  // Declared before the venue so that it is destroyed after it.
  std::unique_ptr<VenueRig> rig;
  std::unique_ptr<LighterVenue> v;
  uint32_t eth = 0;
  int64_t wall_ms = kLptWallMs;
  int64_t mono = 5'000'000'000'000;
  std::vector<std::string> gets;
};

// ---- link states ----

TEST_F(LptRig, LinkStatesPublishLiveOnceAndLossAsDisconnected) {
  struct Step {
    uint8_t connection_state;
    int want_event;  // -1 none, else the LinkState published
    // Expected user_state, which can differ from the event: going from 7 to 1 publishes a loss (0)
    // while the status already reads 1.
    uint8_t status;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* log;     // every line expected, in order
    // Coming back from 8 to 7 asks no second query, because the link never stopped counting as
    // live.
    std::size_t rounds;  // open-order queries asked
  } const cases[] = {
      {"connecting then live", {{1, -1, 1}, {6, -1, 1}, {7, 2, 2}}, "private channel -> Live", 1},
      {"stale shows up and publishes nothing",
       {{7, 2, 2}, {8, -1, 2}, {7, -1, 2}},
       "private channel -> Live",
       1},
      {"lost from stale is Disconnected",
       {{7, 2, 2}, {8, -1, 2}, {10, 0, 0}},
       "private channel lost",
       1},
      {"reconnect from live is a loss, not Connecting",
       {{7, 2, 2}, {1, 0, 1}},
       "private channel lost",
       1},
      {"never up: no loss", {{1, -1, 1}, {10, -1, 0}, {0, -1, 0}}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build();
    for (const Step& s : c.steps) {
      v->on_private_state(s.connection_state);
      const std::vector<RigEvent> ev = events();
      if (s.want_event < 0) {
        EXPECT_TRUE(ev.empty());
      } else {
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].type(), static_cast<uint8_t>(EventType::LinkState));
        // Byte 64 holds the new link state and byte 65 the link class, which separates this
        // channel from others using the same event.
        EXPECT_EQ(ev[0].bytes[64], s.want_event);
        EXPECT_EQ(ev[0].bytes[65], static_cast<uint8_t>(LinkClass::Private));
      }
      // The status is published by hand after each step, so that the read below reflects that
      // step.
      v->publish_status();
      EXPECT_EQ(v->read_status().user_state, s.status);
    }
    const std::string log = drain_log();
    if (*c.log != 0) {
      EXPECT_NE(log.find(std::string("lt: ") + c.log), std::string::npos) << log;
    }
    EXPECT_EQ(gets.size(), c.rounds);
    if (c.rounds != 0) {
      EXPECT_EQ(gets[0], "GET /api/v1/accountActiveOrders?account_index=5");
    }
  }
}

TEST_F(LptRig, ASecondLiveAsksAnOrdinaryRoundAndLossClearsTheConfirmations) {
  v->on_private_state(7);
  feed(R"({"type":"subscribed/account_all_orders","channel":"account_all_orders:5"})");
  EXPECT_EQ(side().confirmations, 1u);
  v->on_private_state(10);
  EXPECT_EQ(side().confirmations, 0u);
  // Taken after the loss, so the round asked by the first live is not counted in the comparison
  // below.
  const uint64_t asks = v->trade_counters().reconcile_asks;
  v->on_private_state(7);
  EXPECT_EQ(v->trade_counters().reconcile_asks, asks + 1);
  (void)events();
}

// Missed trades come back with the resubscription: from the loss of a live channel until
// it is live again, the window a stop would record starts at the loss.
TEST_F(LptRig, ALostChannelOwesItsWindowUntilItIsLiveAgain) {
  // Zero means nothing is owed; otherwise the value is a wall-clock time in milliseconds.
  EXPECT_EQ(v->owed_replay_from(), 0);
  v->on_private_state(7);
  EXPECT_EQ(v->owed_replay_from(), 0);
  wall_ms += 5'000;
  const int64_t lost = wall_ms;
  v->on_private_state(10);
  EXPECT_EQ(v->owed_replay_from(), lost);
  wall_ms += 5'000;
  v->on_private_state(1);  // trying again: still owed from the first loss
  // This second loss comes at 1,722,000,010,000, but the channel was not live in between, so the
  // start stays at the first loss, 1,722,000,005,000.
  v->on_private_state(10);
  EXPECT_EQ(v->owed_replay_from(), lost);
  v->on_private_state(7);
  EXPECT_EQ(v->owed_replay_from(), 0);
  (void)events();
}

// ---- subscriptions ----

TEST_F(LptRig, SubscribesWithTheTokenThenLiveOnlyOnTheSecondConfirmation) {
  std::vector<std::string> sent;
  // From here the side records the subscription texts it tries in this vector, even one the
  // connection does not take.
  side().sends = &sent;
  v->on_private_open();
  // Read after the open, so the expected text is built from the token the venue holds now.
  const std::string token = v->current_auth_token();
  ASSERT_FALSE(token.empty());
  // No connection: the first is not taken, so the second is not tried.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "{\"type\":\"subscribe\",\"channel\":\"account_all_orders/5\",\"auth\":\"" +
                         token + "\"}");
  EXPECT_NE(drain_log().find("lt: could not subscribe the account channels"), std::string::npos);

  // Gives the snapshot an order it could acknowledge; without it the empty event list below would
  // prove nothing.
  put(7);
  feed(lpt_orders(lpt_order(7, "open"), "subscribed"));
  EXPECT_EQ(side().confirmations, 1u);
  // One confirmation is not enough. Live is asked for when both the orders and the trades channel
  // have confirmed.
  EXPECT_EQ(side().counters.live_asks, 0u);
  // The snapshot's orders are the reconcile's: no acknowledgement from them.
  EXPECT_TRUE(events().empty());
  feed(R"({"type":"subscribed/account_all_trades","channel":"account_all_trades:5","trades":{}})");
  EXPECT_EQ(side().confirmations, 2u);
  EXPECT_EQ(side().counters.live_asks, 1u);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(v->shadows().find(7)->acked, 0);
}

TEST_F(LptRig, NoTokenIsFatalAndSendsNothing) {
  // With an empty private key no token can be signed, and the venue must stop before it sends a
  // subscription without one.
  build([](LighterVenueConfig& c) { c.private_key.clear(); });
  std::vector<std::string> sent;
  side().sends = &sent;
  v->on_private_open();
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(v->fatal());
  EXPECT_NE(drain_log().find("lt: fatal venue error (could not sign the auth token); order entry "
                             "disabled"),
            std::string::npos);
}

// ---- orders ----

TEST_F(LptRig, OrderStatesByTheTable) {
  // One status text per case, applied to a fresh shadow of three units. The expected result
  // depends on whether the order was acknowledged and whether the venue's filled amount exceeds
  // what is booked.
  struct Case {
    const char* what;
    bool acked_before;
    bool booked_before;  // one unit booked already
    std::string status;
    std::string filled;
    // Here 5 is the acknowledgement, 6 the reject and 7 the cancel. An order that was not yet
    // acknowledged can get 5 and its end from the same message, in that order.
    std::vector<uint8_t> want;  // event types
    bool shadow_left;
    uint8_t reject_reason;  // for a reject
  } const cases[] = {
      {"open, new", false, false, "open", "0", {5}, true, 0},
      {"open, acknowledged", true, false, "open", "0", {}, true, 0},
      {"filled, new", false, false, "filled", "3", {5}, true, 0},
      {"canceled, new", false, false, "canceled", "0", {5, 7}, false, 0},
      {"canceled, acknowledged", true, false, "canceled", "0", {7}, false, 0},
      {"canceled-post-only, never rested", false, false, "canceled-post-only", "0", {6}, false, 65},
      {"canceled-post-only, acknowledged", true, false, "canceled-post-only", "0", {10}, false, 0},
      {"canceled-margin-not-allowed",
       false,
       false,
       "canceled-margin-not-allowed",
       "0",
       {6},
       false,
       66},
      {"canceled-invalid-balance", false, false, "canceled-invalid-balance", "0", {6}, false, 66},
      {"canceled-self-trade", false, false, "canceled-self-trade", "0", {6}, false, 14},
      {"canceled-expired", false, false, "canceled-expired", "0", {6}, false, 64},
      {"canceled-expired with a fill at the venue",
       false,
       false,
       "canceled-expired",
       "1",
       {5},
       true,
       0},
      {"canceled-expired with a booked fill",
       false,
       true,
       "canceled-expired",
       "1",
       {5, 10},
       false,
       0},
      {"another status", false, false, "pending", "0", {}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build();
    OrderShadow& s = put(7);
    s.acked = c.acked_before ? 1 : 0;
    // Sets the booked amount directly, without a trade. In the canceled-expired case the venue
    // reports 1 filled and 1 is booked, so the end goes out at once; with 0 booked it is held and
    // the shadow stays.
    if (c.booked_before) s.booked_fills = kE8;
    feed(lpt_orders(lpt_order(7, c.status, c.filled)));
    const std::vector<RigEvent> ev = events();
    ASSERT_EQ(ev.size(), c.want.size());
    for (std::size_t i = 0; i < ev.size(); ++i) {
      EXPECT_EQ(ev[i].type(), c.want[i]);
      // In these order events the client order id stands at offset 64.
      EXPECT_EQ(ev[i].at<uint64_t>(64), 7u);
      EXPECT_EQ(ev[i].instrument(), eth);
    }
    // A reject carries its reason at byte 72 and a text at 80 whose length is at 120. The venue's
    // own status word goes to the log, not into the event.
    if (c.reject_reason != 0) {
      EXPECT_EQ(ev.back().bytes[72], c.reject_reason);
      EXPECT_EQ(lpt_text(ev.back(), 80, 120), "ended by the venue");
      EXPECT_NE(drain_log().find("lt: order 7 ended by the venue: " + c.status), std::string::npos);
    }
    const OrderShadow* left = v->shadows().find(7);
    EXPECT_EQ(left != nullptr, c.shadow_left);
    if (left != nullptr) {
      // Holds for each case that keeps the shadow, even "pending", which publishes nothing: the
      // message still teaches the venue's order index and marks the order as seen.
      EXPECT_EQ(left->venue_order_index, 281476);
      EXPECT_EQ(left->seen, 1);
    }
  }
}

// The shadow already waits for two filled units with none booked. One frame then brings a
// different end with 0 filled and the same end with 3, and neither may replace the stored state or
// amount, or release the end early.
TEST_F(LptRig, AnEndAlreadySetIsNotChangedAgain) {
  OrderShadow& s = put(7);
  s.acked = 1;
  s.end_state = kEndCanceled;
  s.venue_filled_at_end = 2 * kE8;
  feed(lpt_orders(lpt_order(7, "canceled-post-only") + "," + lpt_order(7, "canceled", "3")));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(v->shadows().find(7)->end_state, kEndCanceled);
  EXPECT_EQ(v->shadows().find(7)->venue_filled_at_end, 2 * kE8);
}

TEST_F(LptRig, OpenTakesALagSampleOnceAndAnUnreadableTimeTakesNone) {
  put(7);
  feed(lpt_orders(lpt_order(7, "open")));
  ASSERT_EQ(side().open_lags.size(), 1u);
  EXPECT_EQ(side().open_lags[0], 23);  // 123.456 ms venue time - 100 ms sent
  std::vector<RigEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  // Order texts give the time in microseconds and events carry nanoseconds, so 1722000000123456 is
  // multiplied by 1000.
  EXPECT_EQ(ev[0].at<int64_t>(kVenueTimeAt), 1'722'000'000'123'456'000);
  EXPECT_EQ(lpt_text(ev[0], kAckVenueIdAt, kAckVenueIdLenAt), "281476");
  feed(lpt_orders(lpt_order(7, "open")));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(side().open_lags.size(), 1u);

  put(8);
  // A time that is not a number does not spoil the message: the acknowledgement still goes out,
  // with venue time 0 and without a lag sample.
  feed(lpt_orders(lpt_order(8, "open", "0", "\"soon\"")));
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].at<int64_t>(kVenueTimeAt), 0);
  EXPECT_EQ(side().open_lags.size(), 1u);
}

// A trade can overtake the order's own "open". The trade then yields the acknowledgement before
// the fill, so the consumer never sees a fill of an unacknowledged order, and the late "open" adds
// neither an event nor a lag sample.
TEST_F(LptRig, AnOpenAfterATradeAcknowledgedItIsSilent) {
  put(7);
  feed(lpt_trades(lpt_trade({})));
  std::vector<RigEvent> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type(), 5);
  // Trade texts give milliseconds, unlike order texts, so 1722000000500 is multiplied by
  // 1,000,000.
  EXPECT_EQ(ev[0].at<int64_t>(kVenueTimeAt), 1'722'000'000'500'000'000);
  EXPECT_EQ(ev[1].type(), 9);
  feed(lpt_orders(lpt_order(7, "open")));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(side().open_lags.empty());
}

// The order channel can report the end before the trade channel has delivered the last fill. With
// 2 filled at the venue and 1 booked, the cancel is kept in the shadow, and the trade that brings
// the booked amount to 2 releases it.
TEST_F(LptRig, CanceledWithTwoFilledAndOneBookedIsHeldUntilTheSecondFill) {
  OrderShadow& s = put(7);
  s.acked = 1;
  LptTrade first;
  feed(lpt_trades(lpt_trade(first)));
  ASSERT_EQ(events().size(), 1u);
  feed(lpt_orders(lpt_order(7, "canceled", "2")));
  EXPECT_TRUE(events().empty());
  ASSERT_NE(v->shadows().find(7), nullptr);
  EXPECT_EQ(v->shadows().find(7)->end_state, kEndCanceled);
  EXPECT_EQ(v->shadows().find(7)->venue_filled_at_end, 2 * kE8);
  EXPECT_EQ(v->shadows().find(7)->end_seen_at, mono);

  LptTrade second;
  second.trade_id = 9002;
  feed(lpt_trades(lpt_trade(second)));
  const std::vector<RigEvent> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type(), 9);
  EXPECT_EQ(ev[0].at<int64_t>(offsetof(FillEvent, cumulative)), 2 * kE8);
  // Three ordered less two booked.
  EXPECT_EQ(ev[0].at<int64_t>(offsetof(FillEvent, remaining)), kE8);
  EXPECT_EQ(ev[1].type(), 7);
  // The cancel comes after the fill and carries the two filled units. Its venue time is that of
  // the cancel message (.123456 s), not that of the later trade (.5 s).
  EXPECT_EQ(ev[1].at<int64_t>(kCanceledLateQtyAt), 2 * kE8);
  EXPECT_EQ(ev[1].at<int64_t>(kVenueTimeAt), 1'722'000'000'123'456'000);
  EXPECT_EQ(v->shadows().find(7), nullptr);
}

TEST_F(LptRig, AnAliasNamesTheModifiedOrder) {
  put(12);
  // The order keeps its id 12 while the venue knows it by index 7. The alias maps 7 back to 12,
  // and the event must carry 12.
  v->shadows().find(12)->client_order_index = 7;
  AliasSlot a;
  a.key = 7;
  a.client_order_id = 12;
  ASSERT_NE(v->aliases().put(a), nullptr);
  feed(lpt_orders(lpt_order(7, "open")));
  const std::vector<RigEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].at<uint64_t>(64), 12u);
}

// ---- trades ----

TEST_F(LptRig, ASelfTradeGivesTwoFillsEachWithItsRolesFee) {
  put(7);
  put(8);
  v->shadows().find(7)->acked = 1;
  v->shadows().find(8)->acked = 1;
  LptTrade t;
  // Both sides are now account 5, so one trade text produces a fill for order 8 (ask) and one for
  // order 7 (bid).
  t.ask_account = 5;
  t.ask_client = 8;
  t.size = "0.5";
  // Deliberately not 0.5 x 3000 = 1500, to show that the fee comes from usd_amount: 1500 would
  // give the maker 3,000,000 instead of 3,000,246.
  t.usd = "1500.123";
  feed(lpt_trades(lpt_trade(t)));
  const std::vector<RigEvent> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  struct Want {
    uint64_t client;
    // The bid's fill gets the suffix "b", so the two fills of one trade have different execution
    // ids.
    const char* trade_id;
    uint8_t side;
    uint8_t liquidity;
  } const want[] = {
      // ask row first: the ask made (is_maker_ask), the bid took
      {8, "9001", 1, 1},
      {7, "9001b", 0, 2},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i].type(), 9);
    EXPECT_EQ(ev[i].bytes.size(), kFillEventBytes);
    EXPECT_EQ(ev[i].at<uint64_t>(offsetof(FillEvent, client_order_id)), want[i].client);
    EXPECT_EQ(
        lpt_text(ev[i], offsetof(FillEvent, execution_id), offsetof(FillEvent, execution_id_len)),
        want[i].trade_id);
    EXPECT_EQ(ev[i].bytes[offsetof(FillEvent, side)], want[i].side);
    EXPECT_EQ(ev[i].bytes[offsetof(FillEvent, liquidity)], want[i].liquidity);
    EXPECT_EQ(ev[i].at<int64_t>(offsetof(FillEvent, qty)), kE8 / 2);
    EXPECT_EQ(ev[i].at<int64_t>(offsetof(FillEvent, price)), 3000 * kE8);
    EXPECT_EQ(ev[i].bytes[offsetof(FillEvent, fill_flags)], 0);  // live
    EXPECT_EQ(ev[i].at<int64_t>(offsetof(FillEvent, venue_ns)), 1'722'000'000'500'000'000);
  }
  // usd_amount 1500.123 = 150,012,300,000 units: x 20 / 1e6 and x 200 / 1e6, truncated
  EXPECT_EQ(ev[0].at<int64_t>(offsetof(FillEvent, fee)), 3'000'246);
  EXPECT_EQ(ev[1].at<int64_t>(offsetof(FillEvent, fee)), 30'002'460);
  // The ask's fill carries the trade's ask_id as its venue order id.
  EXPECT_EQ(
      lpt_text(ev[0], offsetof(FillEvent, venue_order_id), offsetof(FillEvent, venue_order_id_len)),
      "11");
}

TEST_F(LptRig, FeesTruncateTowardZero) {
  struct Case {
    std::string usd;
    bool maker_ask;  // our bid: taker (200) when the ask made, maker (20) else
    int64_t fee;
  } const cases[] = {
      {"0.00000001", true, 0},          // 1 x 200 / 1e6
      {"0.00004999", true, 0},          // 4999 x 200 / 1e6 = 0.9998
      {"0.00005000", true, 1},          // 5000 x 200 / 1e6
      {"123.45678901", false, 246913},  // 12,345,678,901 x 20 / 1e6 = 246,913.578
  };
  // The venue is not rebuilt between these cases, so each trade needs its own id or it would be
  // dropped as a repeat.
  uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usd);
    LptTrade t;
    t.trade_id = ++id;
    t.usd = c.usd;
    t.maker_ask = c.maker_ask;
    // No shadow exists for client id 0; the fill is published all the same and its fee can be
    // read.
    t.bid_client = 0;
    feed(lpt_trades(lpt_trade(t)));
    const std::vector<RigEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].at<int64_t>(offsetof(FillEvent, fee)), c.fee);
  }
}

// The money moved whether or not the order is known here, so the fill is published under the
// client id from the trade. With no shadow to add to, cumulative is this trade's 0.25 and
// remaining is 0.
TEST_F(LptRig, ATradeOfAnUnknownOrderIsStillAFill) {
  LptTrade t;
  t.bid_client = 4242;
  t.size = "0.25";
  feed(lpt_trades(lpt_trade(t)));
  std::vector<RigEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].instrument(), eth);
  EXPECT_EQ(ev[0].at<uint64_t>(offsetof(FillEvent, client_order_id)), 4242u);
  EXPECT_EQ(ev[0].at<int64_t>(offsetof(FillEvent, cumulative)), kE8 / 4);
  EXPECT_EQ(ev[0].at<int64_t>(offsetof(FillEvent, remaining)), 0);
  // A market this venue does not trade: nothing.
  t.trade_id = 9100;
  // The new trade id above makes sure it is the unknown market, not the repeat check, that leaves
  // the ring empty.
  t.market = 7;
  feed(lpt_trades(lpt_trade(t)));
  EXPECT_TRUE(events().empty());
}

// An order of one unit filled by a trade of one unit is complete, so its shadow goes without
// waiting for a "filled" status.
TEST_F(LptRig, FillsCoveringTheQuantityForgetTheOrder) {
  put(7, kE8);
  v->shadows().find(7)->acked = 1;
  feed(lpt_trades(lpt_trade({})));
  const std::vector<RigEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].at<int64_t>(offsetof(FillEvent, remaining)), 0);
  EXPECT_EQ(v->shadows().find(7), nullptr);
}

TEST_F(LptRig, ATradeDeliveredTwiceIsBookedOnce) {
  put(7);
  v->shadows().find(7)->acked = 1;
  feed(lpt_trades(lpt_trade({})));
  feed(lpt_trades(lpt_trade({})));
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(v->shadows().find(7)->booked_fills, kE8);
  EXPECT_EQ(side().counters.repeated_trades, 1u);
}

// A snapshot may repeat trades booked before the connection was lost. The repeat check drops 9001,
// and 9005 is booked with the replayed flag, bringing the total to 2 units. The snapshot also
// counts as the trade channel's confirmation.
TEST_F(LptRig, SubscribedTradesAreReplayedFillsOfWhatWasMissed) {
  put(7);
  v->shadows().find(7)->acked = 1;
  LptTrade live;
  feed(lpt_trades(lpt_trade(live)));
  ASSERT_EQ(events().size(), 1u);
  LptTrade missed;
  missed.trade_id = 9005;
  // The new session's snapshot: the trade already booked and the one missed.
  feed(lpt_trades(lpt_trade(live) + "," + lpt_trade(missed), "subscribed"));
  const std::vector<RigEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(
      lpt_text(ev[0], offsetof(FillEvent, execution_id), offsetof(FillEvent, execution_id_len)),
      "9005");
  EXPECT_EQ(ev[0].bytes[offsetof(FillEvent, fill_flags)], kFillReplayed);
  EXPECT_EQ(ev[0].at<int64_t>(offsetof(FillEvent, cumulative)), 2 * kE8);
  EXPECT_EQ(v->shadows().find(7)->booked_fills, 2 * kE8);
  EXPECT_EQ(side().confirmations, 1u);
  EXPECT_EQ(side().counters.fills_replayed, 1u);
}

TEST_F(LptRig, AFillTheRingRefusesIsNotBookedAndAsksARound) {
  put(7);
  // Acknowledged beforehand, so the fill is the one event the trade has to publish.
  v->shadows().find(7)->acked = 1;
  // Fill the event ring.
  uint8_t filler[kEventBytes] = {};
  const uint32_t len = kEventBytes;
  // A ring entry begins with its length in four bytes, followed by its type at byte 4.
  std::memcpy(filler, &len, sizeof len);
  filler[4] = static_cast<uint8_t>(EventType::TimerFired);
  // Pushes until the ring refuses, so the next event cannot be published.
  while (rig->ev_w.push(filler)) {
  }
  feed(lpt_trades(lpt_trade({})));
  EXPECT_EQ(v->shadows().find(7)->booked_fills, 0);
  EXPECT_EQ(side().counters.fills_refused, 1u);
  const std::string log = drain_log();
  EXPECT_NE(log.find("lt: fill 9001 of order 7 not delivered (event ring full); asking the venue "
                     "to reconcile"),
            std::string::npos)
      << log;
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets.back(), "GET /api/v1/accountActiveOrders?account_index=5");
  // Once the ring has room the next session's snapshot brings it.
  (void)events();
  // The same trade id is accepted now: a refused fill must not be remembered as seen, or the
  // repeat check would drop it here and the fill would be lost.
  feed(lpt_trades(lpt_trade({}), "subscribed"));
  const std::vector<RigEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].bytes[offsetof(FillEvent, fill_flags)], kFillReplayed);
  EXPECT_EQ(v->shadows().find(7)->booked_fills, kE8);
}

// ---- errors and malformed frames ----

TEST_F(LptRig, ChannelErrorsMentioningAuthAreFatal) {
  // The frames carry code and message either inside "error" or at the top level. The search for
  // "auth" ignores case and matches inside a word, so "Author unknown" is fatal too.
  struct Case {
    const char* frame;
    const char* log;
    bool fatal;
  } const cases[] = {
      {R"({"error":{"code":20013,"message":"invalid AUTH: expired"}})",
       "lt: private channel error 20013: invalid AUTH: expired", true},
      {R"({"error":{"code":30005,"message":"Already subscribed: account_all_orders/5"}})",
       "lt: private channel error 30005: Already subscribed: account_all_orders/5", false},
      {R"({"code":21100,"message":"Author unknown"})",
       "lt: private channel error 21100: Author unknown", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    build();
    feed(c.frame);
    const std::string log = drain_log();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(v->fatal(), c.fatal);
    const std::vector<RigEvent> ev = events();
    if (c.fatal) {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].type(), static_cast<uint8_t>(EventType::Control));
      // Being fatal publishes a single Control event with the reason, in addition to setting the
      // venue's own flag.
      EXPECT_EQ(ev[0].at<uint64_t>(kKillReasonAt), static_cast<uint64_t>(KillReason::VenueFatal));
    } else {
      EXPECT_TRUE(ev.empty());
    }
  }
}

// A frame is applied whole or not at all. In the first one a good "open" for order 7 precedes an
// entry without a status, and order 7 must still end up unacknowledged.
TEST_F(LptRig, AMalformedMessageChangesNothing) {
  put(7);
  const std::string no_status =
      lpt_orders(lpt_order(7, "open") + ",{\"market_index\":0,\"client_order_index\":7}");
  const std::string negative_market = lpt_orders(lpt_order(7, "open", "0", "1", 1, -1));
  const std::string long_one = "{\"orders\":[" + std::string(400, ' ') + "x]}";
  for (const std::string& frame : {no_status, negative_market, long_one}) {
    SCOPED_TRACE(frame.substr(0, 60));
    feed(frame);
    EXPECT_TRUE(events().empty());
    const std::string log = drain_log();
    // The logger keeps 64 bytes of a text: the preview's head and "...".
    const std::string want = "lt: malformed private frame: " + frame.substr(0, 61) + "...\n";
    EXPECT_NE(log.find(want), std::string::npos) << log;
  }
  EXPECT_EQ(v->shadows().find(7)->acked, 0);
  EXPECT_EQ(side().counters.malformed, 3u);
}

// ---- allocation ----

TEST_F(LptRig, TheMessagePathAllocatesNothingAfterWarmUp) {
  // All texts are built before counting starts, so the measured rounds reuse them.
  const std::string open = lpt_orders(lpt_order(7, "open"));
  // One unit filled equals the one booked by the trade before it, so the cancel ends the order at
  // once and each round can put a new order 7.
  const std::string cancel = lpt_orders(lpt_order(7, "canceled", "1"));
  uint64_t trade = 1;
  std::vector<std::string> trades;
  for (int i = 0; i < 64; ++i) {
    LptTrade t;
    // Distinct ids, since a repeated trade would skip the booking path that is to be measured.
    t.trade_id = trade++;
    trades.push_back(lpt_trades(lpt_trade(t)));
  }
  std::string padded;
  // Large enough up front that assigning a frame and its padding does not grow the string.
  padded.reserve(4096);
  const auto run = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      put(7);
      const std::string* frames[] = {&open, &trades[static_cast<std::size_t>(i)], &cancel};
      for (const std::string* f : frames) {
        padded.assign(*f);
        padded.append(64, '\0');
        v->on_private_text(std::string_view(padded.data(), f->size()), mono);
      }
      while (rig->ev_ring->front() != nullptr) rig->ev_ring->pop();
    }
  };
  // The first eight rounds let buffers reach their working size; the remaining 56 must not
  // allocate at all.
  run(0, 8);
  const uint64_t before = ::quovix::test::allocations();
  run(8, 64);
  EXPECT_EQ(::quovix::test::allocations() - before, 0u);
  // Shows that the rounds did real work: one fill booked per round, warm-up included.
  EXPECT_EQ(side().counters.fills_booked, 64u);
  (void)drain_log();
}

}  // namespace
}  // namespace quovix::venues::lighter
