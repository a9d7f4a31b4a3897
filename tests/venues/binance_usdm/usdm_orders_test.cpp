// The USD-M send path: admission and its refusals, the order table's ceiling, batches of
// the order ring on the corked session and batches that did not get out, the WebSocket
// API frames and the Ed25519 session logon.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "venues/binance_usdm/usdm_order_rig.hpp"

namespace quovix::venues::binance_usdm::test {
namespace {

using UsdmOrdersTest = UsdmOrderRig;

TEST_F(UsdmOrdersTest, LocalRefusalsAnswerAtOnceAndSendNothing) {
  struct Case {
    const char* name;
    bool dry_run;
    bool fatal;
    int kind;  // 0 new, 1 cancel, 2 modify of an unknown original
    int type;
    int reason;
    const char* text;
  };
  const Case cases[] = {
      {"dry run refuses a new order", true, false, 0, 6, 2, "dry-run: orders disabled"},
      {"dry run refuses even a cancel", true, false, 1, 8, 2, "dry-run: orders disabled"},
      {"fatal venue refuses a new order", false, true, 0, 6, 2, "venue fatal"},
      {"fatal venue refuses a modify", false, true, 2, 6, 2, "venue fatal"},
      {"modify of an order without shadow", false, false, 2, 6, 33, "modify: original unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinanceUsdmVenueConfig config = order_config();
    config.no_orders = c.dry_run;
    wire = ScriptedOrderWire{};
    rest.clear();
    make(config);
    order_live();
    if (c.fatal) {
      venue->on_error_reply(7, -2015, "Invalid API-key, IP, or permissions for action", -1);
      (void)events();  // the kill request
    }
    if (c.kind == 0) send(new_order(1));
    if (c.kind == 1) send(cancel(1));
    if (c.kind == 2) send(modify(2, 1));
    const std::vector<OrderEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.type);
    EXPECT_EQ(ev[0].reason, c.reason);
    EXPECT_EQ(ev[0].text, c.text);
    EXPECT_EQ(ev[0].instrument, 0u);
    EXPECT_TRUE(wire.written.empty());
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(venue->order_table().size(), 0u);
    // The refusal answered the new request's mark.
    if (c.kind != 1) {
      ASSERT_EQ(venue->marks().count, 1u);
      EXPECT_EQ(venue->marks().at(0).answered, 1);
    }
  }
}

TEST_F(UsdmOrdersTest, FatalVenueStillSendsCancels) {
  order_live();
  send(new_order(1));
  venue->on_error_reply(7, -2015, "Invalid API-key", -1);
  (void)events();
  send(cancel(1));
  ASSERT_EQ(wire.written.size(), 2u);
  EXPECT_NE(wire.written[1].find(R"("method":"order.cancel")"), std::string::npos);
  EXPECT_TRUE(events().empty());
}

TEST_F(UsdmOrdersTest, The7169thOrderIsRefusedUntilOneLeaves) {
  order_live();
  std::vector<NewOrderCommand> commands;
  for (uint64_t id = 1; id <= 7169; ++id) commands.push_back(new_order(id));
  std::vector<const OrderCommand*> ptrs;
  for (const NewOrderCommand& c : commands) ptrs.push_back(reinterpret_cast<const OrderCommand*>(&c));
  venue->send_commands(ptrs.data(), static_cast<uint32_t>(ptrs.size()));
  EXPECT_EQ(venue->order_table().size(), 7168u);
  EXPECT_EQ(wire.written.size(), 7168u);
  std::vector<OrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].client, 7169u);
  EXPECT_EQ(ev[0].reason, 39);
  EXPECT_EQ(ev[0].text, "order table full");
  EXPECT_FALSE(has_shadow(7169));
  EXPECT_NE(log_lines().find("order table full"), std::string::npos);

  // An id already held may be sent again at the ceiling.
  send(new_order(5));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(wire.written.size(), 7169u);

  venue->drop_shadow(1);
  send(new_order(7169));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(has_shadow(7169));
}

TEST_F(UsdmOrdersTest, TheRingDrainsInBatchesOf64AndAsksForAReconcile) {
  order_live();
  for (uint64_t id = 1; id <= 65; ++id) push(new_order(id));
  VenueControlCommand control{};
  (void)build_reconcile_request(&control, 0, 0, 0);
  push(control);
  venue->drain_commands();
  EXPECT_EQ(order_ring->front(), nullptr);
  EXPECT_EQ(wire.batch_sizes, (std::vector<std::size_t>{64, 1}));
  EXPECT_EQ(wire.corks, 2);
  EXPECT_EQ(venue->order_counters().ws_new, 65u);
  EXPECT_EQ(venue->order_counters().reconcile_requests, 1u);
  EXPECT_EQ(venue->status_counts().orders, 65);
}

// A batch that never left is refused request by request; one cut in its flush may have
// reached the venue in part, so nothing of it is refused: each request's outcome is left to
// one reconcile round, the modified original keeping its shadow for it.
TEST_F(UsdmOrdersTest, ABatchThatDidNotGetOutAnswersEveryRequest) {
  struct Case {
    const char* name;
    uint8_t outcome;
    bool cut;  // the fates are the venue's to tell
  };
  const Case cases[] = {
      {"session gone before the flush", venues::kBatchNotWritten, false},
      {"session closed in the flush", venues::kBatchCutInFlush, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire = ScriptedOrderWire{};
    make(order_config());
    order_live();
    send(new_order(2));  // the order to cancel
    send(new_order(3));  // the order to modify
    ASSERT_EQ(wire.written.size(), 2u);

    const NewOrderCommand n = new_order(1);
    const CancelCommand x = cancel(2);
    const ReplaceCommand r = modify(4, 3);
    const OrderCommand* batch[] = {reinterpret_cast<const OrderCommand*>(&n),
                                   reinterpret_cast<const OrderCommand*>(&x),
                                   reinterpret_cast<const OrderCommand*>(&r)};
    wire.next_outcome = c.outcome;
    venue->send_commands(batch, 3);
    EXPECT_EQ(wire.written.size(), 2u);

    const std::vector<OrderEvent> ev = events();
    if (c.cut) {
      EXPECT_TRUE(ev.empty());
    } else {
      ASSERT_EQ(ev.size(), 3u);
      const int types[] = {6, 8, 6};
      const uint64_t clients[] = {1, 2, 4};
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ev[i].type, types[i]);
        EXPECT_EQ(ev[i].client, clients[i]);
        EXPECT_EQ(ev[i].reason, 36);
        EXPECT_EQ(ev[i].text, "order batch not written");
      }
    }
    // The cancelled order and the modified original are still the venue's; the modify's
    // own id never reached an answer.
    EXPECT_TRUE(has_shadow(2));
    EXPECT_TRUE(has_shadow(3));
    EXPECT_FALSE(has_shadow(4));
    EXPECT_EQ(has_shadow(1), c.cut);
    const std::string log = log_lines();
    for (const char* what : {"order.place qv000000000001 outcome unknown",
                             "order.cancel qv000000000002 outcome unknown",
                             "order.modify qv000000000004 outcome unknown"}) {
      EXPECT_EQ(log.find(what) != std::string::npos, c.cut) << what;
    }
    EXPECT_EQ(venue->order_counters().reconcile_requests, c.cut ? 1u : 0u);
    // Every new and modify request's mark is settled either way.
    for (uint64_t i = 0; i < venue->marks().count; ++i) {
      const uint64_t id = venue->marks().at(i).client_order_id;
      if (id == 1 || id == 4) {
        EXPECT_EQ(venue->marks().at(i).answered, 1) << id;
      }
    }
    EXPECT_EQ(venue->order_counters().ws_new, 2u);
  }
}

TEST_F(UsdmOrdersTest, ANewOrderFrameIsExactWithNumbersUnquoted) {
  order_live();
  send(new_order(1));
  ASSERT_EQ(wire.written.size(), 1u);
  // Signature: python3 hmac.new(b"usdm-test-secret", <the params as a query>,
  // hashlib.sha256).hexdigest().
  EXPECT_EQ(wire.written[0],
            R"({"id":"nqv000000000001","method":"order.place","params":{"apiKey":"usdm-test-key",)"
            R"("newClientOrderId":"qv000000000001","newOrderRespType":"ACK","price":"30000",)"
            R"("quantity":"0.001","recvWindow":3000,"side":"BUY","symbol":"BTCUSDT",)"
            R"("timeInForce":"GTC","timestamp":1700000000000,"type":"LIMIT",)"
            R"("signature":"0ea055c41439fe59e2c79cbfb48f3791cf2ff6c9127ca0dffbabd3562b20669e"}})");
  EXPECT_EQ(wire.written[0].find("positionSide"), std::string::npos);
  EXPECT_EQ(wire.written[0].find("reduceOnly"), std::string::npos);
  EXPECT_EQ(venue->status_counts().orders, 1);
}

TEST_F(UsdmOrdersTest, WithoutALiveOrderChannelCommandsGoOverRest) {
  send(new_order(1));
  send(cancel(1));
  send(modify(2, 1));
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].method, "POST");
  EXPECT_EQ(rest[1].method, "DELETE");
  EXPECT_EQ(rest[2].method, "PUT");
  EXPECT_EQ(rest[0].headers, "X-MBX-APIKEY: usdm-test-key\r\n");
  for (const RestOrder& r : rest) {
    const std::string target = r.target();
    EXPECT_EQ(target.rfind("/fapi/v1/order?", 0), 0u) << target;
    EXPECT_EQ(target.find("apiKey"), std::string::npos);
  }
  EXPECT_TRUE(wire.written.empty());
  EXPECT_TRUE(events().empty());
  // The REST mark is not answered by an order-channel loss.
  ASSERT_GE(venue->marks().count, 1u);
  EXPECT_EQ(venue->marks().at(0).sent_over_rest, 1);
}

TEST_F(UsdmOrdersTest, AFrameTheSessionRefusesFallsBackToRest) {
  order_live();
  wire.refuse_after = 0;
  send(new_order(1));
  EXPECT_TRUE(wire.written.empty());
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].method, "POST");
  EXPECT_EQ(venue->order_counters().ws_fallbacks, 1u);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(has_shadow(1));
}

TEST_F(UsdmOrdersTest, Ed25519LogonIsSignedAndLaterFramesAreNot) {
  make(ed25519_config());
  venue->order_on_open();
  ASSERT_EQ(session.frames.size(), 1u);
  // The signature of seed bytes 0..31 over
  // "apiKey=usdm-test-key&recvWindow=3000&timestamp=1700000000000", from `openssl pkeyutl
  // -sign -rawin` and python3-cryptography's Ed25519PrivateKey.sign alike.
  EXPECT_EQ(session.frames[0],
            R"({"id":"logon","method":"session.logon","params":{"apiKey":"usdm-test-key",)"
            R"("recvWindow":3000,"timestamp":1700000000000,"signature":)"
            R"("AyhbHG5QPYcLN3uMzlj8JyK6EIYCsN3kMZz1jUVS+OEWRCRhO5S9BAwFJjuyk8CdcLevYEyMMB57gICwufFmDQ=="}})");
  order_frame(R"({"id":"logon","status":200,"result":{"apiKey":"usdm-test-key"}})");
  EXPECT_TRUE(venue->ws_logged_on());
  EXPECT_EQ(session.lives, 1);
  order_live();
  send(new_order(1));
  ASSERT_EQ(wire.written.size(), 1u);
  EXPECT_EQ(wire.written[0].find("apiKey"), std::string::npos);
  EXPECT_EQ(wire.written[0].find("signature"), std::string::npos);

  // Revoked by the venue: the next request signs itself again (a cancel goes out even
  // from a venue the revocation made fatal).
  order_frame(R"({"id":null,"status":401,"error":{"code":-2015,"msg":"Invalid API-key"}})");
  EXPECT_FALSE(venue->ws_logged_on());
  EXPECT_NE(log_lines().find("WS API session revoked"), std::string::npos);
  send(cancel(1));
  ASSERT_EQ(wire.written.size(), 2u);
  EXPECT_NE(wire.written[1].find(R"("apiKey":"usdm-test-key")"), std::string::npos);
  EXPECT_NE(wire.written[1].find(R"("signature":")"), std::string::npos);
}

TEST_F(UsdmOrdersTest, AFailedLogonIsRetriedOnlyWhenItsClassAllows) {
  struct Case {
    const char* name;
    int32_t code;
    bool fatal;
    uint64_t retries;
  };
  const Case cases[] = {
      {"unclassified code: fatal, no retry", -9999, true, 0},
      {"rate limited: retried in 2 s", -1003, false, 1},
      {"credentials refused: fatal", -2015, true, 0},
  };
  net::Reactor reactor{net::ReactorBackend::epoll};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(ed25519_config());
    venue->set_reactor_for_test(&reactor);
    venue->order_on_open();
    order_frame(R"({"id":"logon","status":400,"error":{"code":)" + std::to_string(c.code) +
                R"(,"msg":"refused"}})");
    EXPECT_EQ(venue->venue_fatal(), c.fatal);
    EXPECT_EQ(venue->order_counters().logon_retries, c.retries);
    EXPECT_FALSE(venue->ws_logged_on());
    EXPECT_NE(log_lines().find("session.logon failed"), std::string::npos);
    venue->set_reactor_for_test(nullptr);
  }
}

TEST_F(UsdmOrdersTest, LosingTheOrderChannelClearsTheLogonAndSettlesItsMarks) {
  make(ed25519_config());
  venue->order_on_open();
  order_frame(R"({"id":"logon","status":200,"result":{}})");
  order_live();
  send(new_order(1));  // over the socket
  venue->on_order_state(2);  // connecting again
  std::vector<int> links;
  for (const OrderEvent& e : events()) {
    if (e.type == 14) links.push_back(e.link);
  }
  EXPECT_EQ(links, std::vector<int>{0});
  EXPECT_FALSE(venue->ws_logged_on());
  EXPECT_FALSE(venue->order_logged_on());
  ASSERT_EQ(venue->marks().count, 1u);
  EXPECT_EQ(venue->marks().at(0).answered, 1);

  send(new_order(2));  // over REST, which may still answer
  ASSERT_EQ(rest.size(), 1u);
  venue->on_order_state(10);
  const OrderMarks& marks = venue->marks();
  ASSERT_EQ(marks.count, 1u);
  EXPECT_EQ(marks.at(0).client_order_id, 2u);
  EXPECT_EQ(marks.at(0).answered, 0);
}

TEST_F(UsdmOrdersTest, OrderLinkStatesReachTheEngineOnlyAcrossALoss) {
  auto links = [this] {
    std::vector<int> out;
    for (const OrderEvent& e : events()) {
      if (e.type == 14) out.push_back(e.link);
    }
    return out;
  };
  push(new_order(1));
  venue->on_order_state(2);  // connecting: nothing to report yet
  EXPECT_TRUE(links().empty());
  venue->on_order_state(7);  // the first Live reports and drains the ring
  EXPECT_EQ(links(), std::vector<int>{2});
  EXPECT_EQ(wire.written.size(), 1u);
  venue->on_order_state(8);  // stale and back: nothing reported, nothing asked
  venue->on_order_state(7);
  EXPECT_TRUE(links().empty());
  EXPECT_EQ(venue->status_counts().order_state, 2);
  EXPECT_EQ(venue->order_counters().reconcile_requests, 0u);
  venue->on_order_state(2);  // lost while live: Disconnected, not Connecting
  EXPECT_EQ(links(), std::vector<int>{0});
  EXPECT_EQ(venue->status_counts().order_state, 1);
  venue->on_order_state(7);  // back after a loss: reported, and a round asked for
  EXPECT_EQ(links(), std::vector<int>{2});
  EXPECT_EQ(venue->order_counters().reconcile_requests, 1u);
}

}  // namespace
}  // namespace quovix::venues::binance_usdm::test
