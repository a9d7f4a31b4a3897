// Gemini order entry on the venue thread without a peer: commands checked and refused,
// mirrored in the shadow table, written as order.place and order.cancel on the corked
// wire in batches of 64, a cancel of an unacknowledged order held until its venue order id
// arrives, and what a flush that did not get its frames out does to them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gm_trading_rig.hpp"
#include "quovix/venues/links/order_wire.hpp"

namespace quovix::venues::gemini::test {
namespace {

// Adds nothing to the rig. The name gives these tests their suite and is the type that the setup
// and command functions of the refusal table take.
class GmOrders : public GmTradingRig {};

// Written by hand from the venue's order.place description: client order id 1234 is hex
// 4d2, the price and quantity plain decimals.
constexpr std::string_view kGoGoldenPlace =
    R"({"id":"nqv0000000004d2","method":"order.place","params":{"symbol":"btcusd","side":"BUY",)"
    R"("type":"LIMIT","timeInForce":"GTC","price":"100","quantity":"1",)"
    R"("clientOrderId":"qv0000000004d2"}})";

// The frame is compared as a whole string, so the order of the JSON fields and the plain decimals
// count as much as the values.
TEST_F(GmOrders, NewOrderGoesOutAsTheGoldenPlaceAndIsShadowed) {
  order_live();
  send(limit(1234));
  ASSERT_EQ(wire.written.size(), 1u);
  EXPECT_EQ(wire.written[0], kGoGoldenPlace);
  // One command makes one batch holding one frame.
  EXPECT_EQ(wire.batch_sizes, std::vector<std::size_t>{1});
  const OrderShadow* s = venue->shadows().find(1234);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->instrument, btc);
  // Side 0 is the one written as BUY in the golden frame.
  EXPECT_EQ(s->side, 0);
  // The shadow has no venue order id until an ack brings one, and this empty length is the state
  // in which a cancel has to wait.
  EXPECT_EQ(s->venue_order_id_len, 0);
  EXPECT_EQ(venue->order_counters().orders_sent, 1u);
  EXPECT_TRUE(events().empty());  // the ack comes from the order stream
}

// One refused command: setup brings a fresh venue into the refusing state, command builds what is
// then sent, and the last three fields are the single event expected back. In the table, new
// orders and the amend come back as type 6 and cancels as type 8.
struct GoRefusal {
  const char* name;
  std::function<void(GmOrders&)> setup;
  std::function<quovix::venues::OrderCommand(GmOrders&)> command;
  int type;
  int reason;
  const char* text;
};

// Each case goes through the same checks: one event, no frame on the wire and no shadow left for
// the client id.
TEST_F(GmOrders, EveryLocalRefusalIsOneEventAndNothingWritten) {
  const std::vector<GoRefusal> cases = {
      {"dry run",
       [](GmOrders& r) {
         // Replaces the venue the loop has just made, since dry_run is part of the configuration
         // the venue is built with. The order channel is live as well, so the refusal comes from
         // dry_run and not from a missing channel.
         r.make([](GeminiVenueConfig& c) { c.dry_run = true; });
         r.order_live();
       },
       [](GmOrders&) { return limit(11); }, 6, 2, "dry-run: orders disabled"},
      {"dry run cancel",
       [](GmOrders& r) {
         // Order 11 was never placed, yet the expected text is the dry-run one and not "cancel:
         // order unknown": the dry-run check comes before the lookup in the shadow table.
         r.make([](GeminiVenueConfig& c) { c.dry_run = true; });
         r.order_live();
       },
       [](GmOrders&) { return cancel(11); }, 8, 2, "dry-run: orders disabled"},
      {"fatal",
       [](GmOrders& r) {
         r.order_live();
         // The channel was live before the fatal error, so the refusal is due to the error class
         // alone.
         r.venue->apply_error_class(ErrorClass::Fatal, 400, "InvalidApiKey");
         r.settle_rig();
       },
       [](GmOrders&) { return limit(12); }, 6, 2, "venue fatal"},
      {"replace", [](GmOrders& r) { r.order_live(); }, [](GmOrders&) { return amend(14, 13); }, 6,
       64, "gemini has no amend"},
      {"no order channel", [](GmOrders&) {}, [](GmOrders&) { return limit(15); }, 6, 36,
       "no order channel"},
      {"channel connecting again",
       [](GmOrders& r) {
         r.order_live();
         // A channel that was live and then left that state refuses just like one that was never
         // opened. Having been live once is not enough.
         r.venue->on_order_state(10);
         r.venue->on_order_state(1);
         r.settle_rig();
       },
       [](GmOrders&) { return limit(15); }, 6, 36, "no order channel"},
      {"local rate limit",
       [](GmOrders& r) {
         // With one order per second and a threshold of 1.0, order 16 uses up the allowance and
         // order 17 is the one refused.
         r.make([](GeminiVenueConfig& c) {
           c.orders_per_second = 1;
           c.rate_threshold = 1.0;
         });
         r.order_live();
         r.send(limit(16));
         // Order 16 did go out. Its frame is removed so that the shared check for an empty wire
         // speaks of order 17 only.
         r.wire.written.clear();
         r.settle_rig();
       },
       [](GmOrders&) { return limit(17); }, 6, 67, "local rate limit"},
      {"encode failure", [](GmOrders& r) { r.order_live(); },
       [](GmOrders&) { return limit(18, 0, 100 * kGtrE8, kGtrE8, 200); }, 6, 64, "cannot encode"},
      {"send failed",
       [](GmOrders& r) {
         r.order_live();
         // The wire takes no frame at all, so the failure shows while the order is being written
         // and not later in the flush. The shadow must be gone afterwards here too.
         r.wire.refuse_after = 0;
       },
       [](GmOrders&) { return limit(19); }, 6, 36, "send failed"},
      {"cancel unknown", [](GmOrders& r) { r.order_live(); }, [](GmOrders&) { return cancel(20); },
       8, 33, "cancel: order unknown"},
  };
  for (const GoRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    // A new venue for each case keeps a fatal state, a used-up rate or a refusing wire from
    // reaching the next one, and starts the counters from zero.
    make();
    c.setup(*this);
    const quovix::venues::OrderCommand cmd = c.command(*this);
    send(cmd);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.type);
    EXPECT_EQ(ev[0].reason, c.reason);
    EXPECT_EQ(ev[0].text, c.text);
    EXPECT_TRUE(wire.written.empty());
    // A refused order must leave no shadow behind, and a cancel of an unknown order must not
    // create one.
    EXPECT_EQ(venue->shadows().find(ev[0].client), nullptr);
    // Holds only because the setups post no counted event of their own. A setup that did would
    // have to be allowed for here.
    EXPECT_EQ(venue->order_counters().events_posted, 1u);
  }
}

// The limit is on live shadows. Ids 1 to 7168 fill the table without an event, and 7169 is the
// first that needs a slot when none is left.
TEST_F(GmOrders, TableTakesItsCeilingThenRefusesNewIdsButOverwritesLiveOnes) {
  order_live();
  std::vector<quovix::venues::OrderCommand> batch;
  for (uint64_t id = 1; id <= 7168; ++id) batch.push_back(limit(id));
  send_all(batch);
  EXPECT_EQ(venue->shadows().size(), 7168u);
  EXPECT_TRUE(events().empty());
  send(limit(7169));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].reason, 39);
  EXPECT_EQ(ev[0].text, "order table full");
  EXPECT_EQ(venue->shadows().find(7169), nullptr);
  EXPECT_NE(log().find("order table full"), std::string::npos);
  // A live id sent again takes its own slot afresh.
  send(limit(5, 1));
  EXPECT_TRUE(events().empty());
  ASSERT_NE(venue->shadows().find(5), nullptr);
  // The side went from 0 to 1, so the slot was rewritten with the new order. The unchanged size
  // shows that no second entry was made for id 5.
  EXPECT_EQ(venue->shadows().find(5)->side, 1);
  EXPECT_EQ(venue->shadows().size(), 7168u);
}

// Ids 100 to 164 are 65 commands, one more than a batch holds, so the last one goes out alone
// under a second cork.
TEST_F(GmOrders, SixtyFiveCommandsGoAsBatchesOfSixtyFourAndOne) {
  order_live();
  std::vector<quovix::venues::OrderCommand> batch;
  for (uint64_t id = 100; id < 165; ++id) batch.push_back(limit(id));
  send_all(batch);
  EXPECT_EQ(wire.corks, 2);
  EXPECT_EQ(wire.batch_sizes, (std::vector<std::size_t>{64, 1}));
  EXPECT_EQ(venue->shadows().size(), 65u);
  // The order ring the same way.
  wire = {};
  // Pushing only queues the commands. They are taken off the ring by drain_commands, which has to
  // empty it in one call even though that takes two batches.
  for (uint64_t id = 200; id < 265; ++id) push(limit(id));
  venue->drain_commands();
  EXPECT_EQ(wire.batch_sizes, (std::vector<std::size_t>{64, 1}));
  EXPECT_EQ(order_ring->front(), nullptr);
  // 65 orders from send_all and 65 from the ring. Resetting the wire does not touch this counter,
  // which belongs to the venue.
  EXPECT_EQ(venue->order_counters().orders_sent, 130u);
}

// order.cancel names an order by the venue's orderId, which is not known before the ack, so the
// cancel is kept as a flag on the shadow and raises no event meanwhile.
TEST_F(GmOrders, CancelBeforeAckWaitsAndGoesWithTheAck) {
  order_live();
  send(limit(7));
  send(cancel(7));
  ASSERT_EQ(wire.written.size(), 1u);  // the place only
  ASSERT_NE(venue->shadows().find(7), nullptr);
  EXPECT_EQ(venue->shadows().find(7)->cancel_pending, 1);
  EXPECT_TRUE(events().empty());
  order_frame(ack_frame(7, "555"));
  ASSERT_EQ(wire.written.size(), 2u);
  // The orderId comes from the ack, while the frame's own id is built from the client order id in
  // hex, here 7.
  EXPECT_EQ(wire.written[1],
            R"({"id":"cqv000000000007","method":"order.cancel","params":{"orderId":"555"}})");
  // The flag is cleared when the cancel goes out. If it stayed set, the repeated ack below would
  // send a second cancel.
  EXPECT_EQ(venue->shadows().find(7)->cancel_pending, 0);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].venue_id, "555");
  // Counted once, when it went out.
  EXPECT_EQ(venue->order_counters().cancels_sent, 1u);
  // A second ack does not send it again.
  order_frame(ack_frame(7, "555"));
  EXPECT_EQ(wire.written.size(), 2u);
}

TEST_F(GmOrders, CancelOfAnAckedOrderGoesAtOnceWithItsVenueId) {
  order_live();
  // The order's own frame and ack event are already gone when this returns, so the single frame
  // counted below is the cancel.
  place_acked(8, "9001");
  send(cancel(8));
  ASSERT_EQ(wire.written.size(), 1u);
  EXPECT_EQ(wire.written[0],
            R"({"id":"cqv000000000008","method":"order.cancel","params":{"orderId":"9001"}})");
  EXPECT_TRUE(events().empty());
}

// What the engine is told depends on whether the venue may have seen the frames. A false reject of
// an order that is in fact resting would leave it live but forgotten, so a cut flush and an
// unwritten batch are handled differently.
TEST_F(GmOrders, FlushCutLeavesNewOrdersUnknownButAnUnwrittenBatchRejectsThem) {
  order_live();
  place_acked(30, "3000");
  // Cut in its flush: the venue may hold the new order.
  wire.next_outcome = venues::kBatchCutInFlush;
  // One batch, two treatments: the cancel of order 30 is rejected, while new order 31 gets no
  // event, keeps its shadow and is counted as an unknown outcome.
  send_all({limit(31), cancel(30)});
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 8);
  EXPECT_EQ(ev[0].client, 30u);
  EXPECT_EQ(ev[0].text, "order batch not written");
  EXPECT_NE(venue->shadows().find(31), nullptr);
  EXPECT_EQ(venue->order_counters().unknown_outcomes, 1u);
  EXPECT_GE(venue->order_counters().reconcile_asks, 1u);
  const std::string cut_log = log();
  // The log names the order by its wire id, in which 31 is hex 1f.
  EXPECT_NE(cut_log.find("gm: order qv00000000001f outcome unknown (order batch cut in its flush); "
                         "asking the venue to reconcile"),
            std::string::npos)
      << cut_log;
  // Not written at all: the new order is refused and forgotten.
  wire.next_outcome = venues::kBatchNotWritten;
  // Read after the first batch, so the comparison below is about order 32 alone, which must not
  // count as sent.
  const uint64_t sent_before = venue->order_counters().orders_sent;
  send(limit(32));
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].reason, 36);
  EXPECT_EQ(ev[0].text, "order batch not written");
  EXPECT_EQ(venue->shadows().find(32), nullptr);
  EXPECT_EQ(venue->order_counters().orders_sent, sent_before);
}

TEST_F(GmOrders, ReduceOnlyGoesWithoutTheFlagAndWarnsOnce) {
  order_live();
  quovix::venues::OrderCommand a = limit(1234);
  // The generic command is viewed as a NewOrderCommand to set a field that limit() has no part in
  // here.
  reinterpret_cast<NewOrderCommand*>(&a)->reduce_only = 1;
  quovix::venues::OrderCommand b = limit(1235);
  reinterpret_cast<NewOrderCommand*>(&b)->reduce_only = 1;
  send_all({a, b});
  ASSERT_EQ(wire.written.size(), 2u);
  // Equal to the golden frame, so the flag changes nothing on the wire. The log warning is the
  // sign that it was left out.
  EXPECT_EQ(wire.written[0], kGoGoldenPlace);
  const std::string text = log();
  const std::string warn = "gm: order.place has no reduce-only";
  const std::size_t first = text.find(warn);
  ASSERT_NE(first, std::string::npos) << text;
  // The search goes on just past the first hit: two flagged orders in one batch give one warning.
  EXPECT_EQ(text.find(warn, first + 1), std::string::npos);
}

TEST_F(GmOrders, ReconcileRequestOnTheRingIsNotAnOrder) {
  order_live();
  push(quovix::venues::test::reconcile_request());
  // Taken after the channel went live, so asks made on the way there are not counted. The push
  // itself does nothing until the ring is drained.
  const uint64_t before = venue->order_counters().reconcile_asks;
  venue->drain_commands();
  EXPECT_EQ(venue->order_counters().reconcile_asks, before + 1);
  EXPECT_TRUE(wire.written.empty());
  EXPECT_TRUE(events().empty());
}

// A cancel the engine names by venue order id: sent on the socket without a shadow when the
// id is one order.cancel can carry, else handed to the REST road.
TEST_F(GmOrders, CancelByTheEnginesVenueIdGoesOnTheSocketOrOverRest) {
  order_live();
  std::vector<std::string> posted;
  // Stands in for the REST road and records payloads, so a request that should not have been made
  // would show up in posted.
  venue->set_rest_sender_for_test([&posted](const RestRequest& request, GeminiVenue::RestReply) {
    posted.push_back(request.payload);
    return true;
  });
  // Copies the id without a terminator and sets its length, which is what marks the cancel as
  // carrying a venue id. The id must fit the command's field, as nothing here checks it.
  const auto with_id = [](uint64_t id, std::string_view vid) {
    quovix::venues::OrderCommand c = cancel(id);
    auto* k = reinterpret_cast<CancelCommand*>(&c);
    std::memcpy(k->venue_order_id, vid.data(), vid.size());
    k->venue_order_id_len = static_cast<uint8_t>(vid.size());
    return c;
  };
  // Order 21 was never placed, so no shadow could supply the orderId. The frame id is 21 in hex,
  // 15.
  send(with_id(21, "4242"));
  ASSERT_EQ(wire.written.size(), 1u);
  EXPECT_EQ(wire.written[0],
            R"({"id":"cqv000000000015","method":"order.cancel","params":{"orderId":"4242"}})");
  EXPECT_TRUE(posted.empty());
  send(with_id(22, "12a"));
  EXPECT_EQ(wire.written.size(), 1u);  // not a number order.cancel may name
  // The REST road refuses it too, as one cancel reject.
  const auto ev = events();
  // One event for the two cancels, and it belongs to 22: the cancel of 21 was accepted without a
  // shadow.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 8);
  EXPECT_EQ(ev[0].client, 22u);
  EXPECT_TRUE(posted.empty());
}

}  // namespace
}  // namespace quovix::venues::gemini::test
