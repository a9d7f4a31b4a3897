// Order entry of the Gate venue: the trade WebSocket and signed REST requests of new
// orders, amends and cancels, the road each takes, every local refusal as an engine event,
// the shadows and marks, the corked batches and what an unwritten batch answers, the REST
// reply's unknown outcomes and the per-contract cancel-all. What the venue's replies do to
// the shadows (handle_order_reply) is the trade tests' concern.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "venues/gate/gate_md_feed.hpp"
#include "venues/gate/gate_order_rig.hpp"

namespace quovix::venues::gate::test {
namespace {

// Tests that compare signed headers set the rig's wall_ms to this before sending, since the
// Timestamp header and the signature both come from the clock at send time. Divided by 1000 it
// gives the 1700000000 that the expected Timestamp shows; under the rig's own clock the stream
// frames carry 1699999998 instead.
constexpr int64_t kGoSignWallMs = 1'700'000'000'000;  // venue seconds 1700000000

// A reply whose body and error the test chooses (body must outlive the call).
net::HttpResponse go_failed(net::NetError error) {
  // Status and body keep their defaults, so the error alone tells the reply handler that no usable
  // response came back.
  net::HttpResponse r;
  r.error = error;
  return r;
}

// Each make() replaces the venue, so the link state, counters, marks and shadows start again. A
// test that calls make() must set the link, the stops and the decimal flags after it, and must not
// keep a WorkingOrder or OrderMark pointer across it.
class GateOrders : public GateOrderRig {
 public:
  // States as the road test uses them: 0 disconnected, 1 connecting, 2 live, 3 stale. Orders go
  // over the WebSocket in 2 and 3 and over REST in 0 and 1, which is also the road a venue takes
  // straight after make().
  void link(uint8_t state) { venue->set_trade_link_for_test(state); }
  const GateUsdtVenue::OrderCounters& counters() const { return venue->order_counters(); }
  uint64_t reconcile_asks() const { return counters().reconcile_asks; }
  // The sell of 3 contracts at market the venue docs show.
  static OrderCommand market_sell(uint64_t id) {
    // The arguments after the id are instrument, price, quantity, side, type and time in force.
    // Price 0 with type 1 is a market order: it goes out as price "0" and tif "ioc" although the
    // time in force passed here is 0, which a limit order sends as "gtc". Side 1 turns the 3
    // contracts into size -3.
    return new_order(id, kOrdBtc, 0, 3 * kOrdE8, 1, 1, 0);
  }
  // Scans from the newest mark back, because one client order id can be sent more than once and
  // the tests want the latest attempt. The decrement inside the condition visits count - 1 down to
  // 0 and makes no pass when count is 0. Returns null when the id has no mark.
  const OrderMark* newest_mark(uint64_t id) const {
    const OrderMarks& m = venue->marks();
    for (uint64_t i = m.count; i-- > 0;) {
      if (m.at(i).client_order_id == id) return &m.at(i);
    }
    return nullptr;
  }
};

// ---- the WebSocket road ----

TEST_F(GateOrders, NewAmendCancelOnTheTradeWebSocket) {
  link(2);
  send(market_sell(1));
  ASSERT_EQ(wire.written.size(), 1u);
  // The size is the scaled quantity divided by kOrdE8, signed by side. The order's text is "t-"
  // plus the id form, and the req_id puts a letter before that form: n for a new order, r for an
  // amend, c for a cancel, so requests about the same id stay distinct.
  EXPECT_EQ(wire.written[0],
            R"({"time":1699999998,"channel":"futures.order_place","event":"api","payload":)"
            R"({"req_id":"nqv000000000001","req_param":{"contract":"BTC_USDT","size":-3,)"
            R"("price":"0","tif":"ioc","text":"t-qv000000000001"}}})");
  const WorkingOrder* s = venue->order_table().find(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->venue_client_id, 1u);
  EXPECT_EQ(s->side, 1);
  EXPECT_EQ(s->quantity, 3 * kOrdE8);
  // The shadow holds the sequence of the mark its own send recorded, which ties the two records of
  // one order together.
  EXPECT_EQ(s->mark_seq, venue->marks().last_sequence);
  ASSERT_NE(newest_mark(1), nullptr);
  EXPECT_EQ(newest_mark(1)->sent_over_rest, 0);

  // The first argument is the id of the amended order, the second the order it replaces. The
  // command is given no side, so the minus in "size":-2 has to come from the shadow of order 1.
  // The req_id carries the new id 2, while order_id still carries the text of order 1.
  send(amend(2, 1, kOrdBtc, 50100 * kOrdE8, 2 * kOrdE8));
  ASSERT_EQ(wire.written.size(), 2u);
  EXPECT_EQ(wire.written[1],
            R"({"time":1699999998,"channel":"futures.order_amend","event":"api","payload":)"
            R"({"req_id":"rqv000000000002","req_param":{"order_id":"t-qv000000000001",)"
            R"("size":-2,"price":"50100"}}})");
  // The amended order stays until the venue confirms; the new one is known by the first id.
  ASSERT_TRUE(has_shadow(1));
  const WorkingOrder* a = venue->order_table().find(2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->venue_client_id, 1u);
  EXPECT_EQ(a->replaced_id, 1u);
  EXPECT_EQ(a->quantity, 2 * kOrdE8);

  // The engine cancels by its latest id, 2, but the frame must name t-qv000000000001, the text
  // under which the venue first accepted the order. That is why the amended shadow carries
  // venue_client_id 1 forward.
  const uint64_t marks_before = venue->marks().count;
  send(cancel(2));
  ASSERT_EQ(wire.written.size(), 3u);
  EXPECT_EQ(wire.written[2],
            R"({"time":1699999998,"channel":"futures.order_cancel","event":"api","payload":)"
            R"({"req_id":"cqv000000000002","req_param":{"order_id":"t-qv000000000001"}}})");
  EXPECT_EQ(venue->marks().count, marks_before) << "a cancel records no mark";

  // The new order and the amend make up the 2; the cancel is counted in cancels_sent but not in
  // order_commands.
  EXPECT_EQ(counters().order_commands, 2u);
  EXPECT_EQ(counters().orders_sent, 1u);
  EXPECT_EQ(counters().amends_sent, 1u);
  EXPECT_EQ(counters().cancels_sent, 1u);
  EXPECT_TRUE(rest.empty());
  // Handing a request to the wire publishes nothing. The engine hears of it through a reply or a
  // local refusal.
  EXPECT_TRUE(events().empty());
}

// Gate's size counts contracts; only a contract listed with "enable_decimal" takes a
// fraction, sent as a string under "X-Gate-Size-Decimal: 1" on either road
// (https://www.gate.com/docs/developers/apiv4/zh_CN/futures).
TEST_F(GateOrders, AFractionOfAContractIsRefusedOnAWholeContractMarket) {
  struct Case {
    const char* what;
    bool ws;
  } const cases[] = {{"trade stream", true}, {"REST", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(rig_order_config());
    if (c.ws) link(2);
    // Half a contract, 0.5, is refused. The amend below asks for 5 / 2 = 2.5 contracts of an order
    // that is itself valid, so it shows that amends pass the same check and that a refused amend
    // leaves the original's shadow in place.
    send(new_order(1, kOrdBtc, 50000 * kOrdE8, kOrdE8 / 2));
    send(new_order(2, kOrdBtc, 50000 * kOrdE8, 3 * kOrdE8));
    send(amend(3, 2, kOrdBtc, 50000 * kOrdE8, 5 * kOrdE8 / 2));
    const std::vector<RigOrderEvent> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    for (const RigOrderEvent& e : ev) {
      EXPECT_EQ(e.type, 6);
      EXPECT_EQ(e.reason, static_cast<int>(RejectReason::InvalidLot));
      EXPECT_EQ(e.text, "size must be whole contracts");
    }
    EXPECT_EQ(ev[0].client, 1u);
    EXPECT_EQ(ev[1].client, 3u);
    EXPECT_FALSE(has_shadow(1));
    EXPECT_TRUE(has_shadow(2));
    EXPECT_FALSE(has_shadow(3));
    // Only the whole order went out.
    EXPECT_EQ(wire.written.size() + rest.size(), 1u);
  }
}

TEST_F(GateOrders, DecimalSizesGoAsStringsOnBothRoads) {
  // The flag belongs to one contract: ETH_USDT sizes become strings while BTC_USDT keeps plain
  // numbers, as the last body here shows with "size":2.
  venue->md_feed()->set_size_decimal(kOrdEth, true);
  link(2);
  // A tenth of a contract on side 1: kOrdE8 / 10 is written as "-0.1", the sign inside the string.
  send(new_order(1, kOrdEth, 2500 * kOrdE8, kOrdE8 / 10, 1));
  ASSERT_EQ(wire.written.size(), 1u);
  EXPECT_EQ(wire.written[0],
            R"({"time":1699999998,"channel":"futures.order_place","event":"api","payload":)"
            R"({"req_id":"nqv000000000001","req_param":{"contract":"ETH_USDT","size":"-0.1",)"
            R"("price":"2500","tif":"gtc","text":"t-qv000000000001"}}})");
  // Dropping the link moves the same venue to REST, so the decimal flag set above still holds. The
  // first order is 3 / 2 = 1.5 contracts and is written as "1.5".
  link(0);
  send(new_order(2, kOrdEth, 2500 * kOrdE8, 3 * kOrdE8 / 2));
  send(new_order(3, kOrdBtc, 50000 * kOrdE8, 2 * kOrdE8));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].body,
            R"({"contract":"ETH_USDT","size":"1.5","price":"2500","tif":"gtc","text":"t-qv000000000002"})");
  EXPECT_EQ(rest[1].body,
            R"({"contract":"BTC_USDT","size":2,"price":"50000","tif":"gtc","text":"t-qv000000000003"})");
  // The body means one size on either road: REST asks for decimal sizes as the stream does.
  for (const test::RigRest& r : rest) {
    EXPECT_EQ(rig_header(r.headers, "X-Gate-Size-Decimal"), "1");
    EXPECT_EQ(rig_header(r.headers, "KEY"), "gate-test-key");
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(GateOrders, SecondNewOrderOfTheSameIdOverwritesItsShadow) {
  link(2);
  send(new_order(7, kOrdBtc, 50000 * kOrdE8, kOrdE8));
  send(new_order(7, kOrdEth, 3000 * kOrdE8, 5 * kOrdE8, 1));
  // The table is keyed by client order id, so the second send replaces the first entry in full,
  // instrument, quantity and side alike. The reuse of an id is neither refused nor merged.
  EXPECT_EQ(venue->order_table().size(), 1u);
  const WorkingOrder* s = venue->order_table().find(7);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->instrument, kOrdEth);
  EXPECT_EQ(s->quantity, 5 * kOrdE8);
  EXPECT_EQ(s->side, 1);
}

// ---- the REST road ----

TEST_F(GateOrders, MarketSellOverSignedRest) {
  wall_ms = kGoSignWallMs;
  // A link that is still connecting cannot carry orders, so everything in this test goes over
  // REST.
  link(1);
  send(market_sell(1));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].method, "POST");
  EXPECT_EQ(rest[0].target, "/api/v4/futures/usdt/orders");
  EXPECT_EQ(
      rest[0].body,
      R"({"contract":"BTC_USDT","size":-3,"price":"0","tif":"ioc","text":"t-qv000000000001"})");
  EXPECT_EQ(rig_header(rest[0].headers, "KEY"), kOrdKey);
  EXPECT_EQ(rig_header(rest[0].headers, "Timestamp"), "1700000000");
  // The signature covers the method, path, query, body and timestamp, so a changed byte in one of
  // them or in the secret shows up in this prefix. An intended change to the body format needs a
  // new expected value here too.
  EXPECT_EQ(rig_header(rest[0].headers, "SIGN").substr(0, 16), "ab42ab8034f8a7b9");
  EXPECT_TRUE(wire.written.empty());
  ASSERT_NE(newest_mark(1), nullptr);
  EXPECT_EQ(newest_mark(1)->sent_over_rest, 1);
  EXPECT_EQ(counters().orders_sent, 1u);
  EXPECT_TRUE(has_shadow(1));

  // On REST the order is named in the path instead of the body. Both the amend and the later
  // cancel of id 2 use the text of order 1, just as they do on the stream.
  send(amend(2, 1, kOrdBtc, 50100 * kOrdE8, 2 * kOrdE8));
  send(cancel(2));
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[1].method, "PUT");
  EXPECT_EQ(rest[1].target, "/api/v4/futures/usdt/orders/t-qv000000000001");
  EXPECT_EQ(rest[1].body, R"({"size":-2,"price":"50100"})");
  EXPECT_EQ(rest[2].method, "DELETE");
  EXPECT_EQ(rest[2].target, "/api/v4/futures/usdt/orders/t-qv000000000001");
  EXPECT_EQ(rest[2].body, "");
  EXPECT_NE(rig_header(rest[2].headers, "SIGN"), "(none)");
  EXPECT_EQ(counters().amends_sent, 1u);
  EXPECT_EQ(counters().cancels_sent, 1u);
  EXPECT_EQ(counters().order_path_failures, 0u);
}

// New orders on the REST road, written in one pass into the venue's buffers: the request
// the general builder and signer make of the same command, byte for byte, on a
// whole-contract and a decimal-size contract, for each type, time in force, side and
// reduce-only flag.
TEST_F(GateOrders, RestNewOrdersAreTheGeneralRequest) {
  venue->md_feed()->set_size_decimal(kOrdEth, true);
  wall_ms = kGoSignWallMs;
  link(0);
  std::string secret(kOrdSecret);
  const GateCredentials creds(kOrdKey, secret);
  struct Case {
    uint32_t instrument;
    int64_t price;
    int64_t qty;
    uint8_t side, type, tif, reduce;
  };
  // Prices and quantities are fixed point with eight decimals. The odd values test the number
  // writing: 6500012345678 is 65000.12345678, price 1 is the smallest step, 0.00000001, and
  // 12345678 is a size of 0.12345678. The whole-contract rows must use multiples of kOrdE8 or they
  // would be refused.
  const Case cases[] = {
      {kOrdBtc, 50000 * kOrdE8, 2 * kOrdE8, 0, 0, 0, 0},
      {kOrdBtc, 0, 3 * kOrdE8, 1, 1, 1, 0},
      {kOrdBtc, 6500012345678, 7 * kOrdE8, 1, 2, 0, 1},
      {kOrdBtc, 1, kOrdE8, 0, 0, 2, 1},
      {kOrdEth, 2500 * kOrdE8, 3 * kOrdE8 / 2, 1, 0, 1, 0},
      {kOrdEth, 123456789, 12345678, 0, 2, 2, 1},
  };
  uint64_t id = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "order " << id);
    OrderCommand cmd = new_order(++id, c.instrument, c.price, c.qty, c.side, c.type, c.tif);
    // new_order() is given no reduce-only argument, so the flag is set in the finished command
    // through its NewOrderCommand layout. This must happen before both the send and the view
    // below, or the two requests would be built from different orders.
    reinterpret_cast<NewOrderCommand*>(&cmd)->reduce_only = c.reduce;
    const std::size_t before = rest.size();
    send(cmd);
    ASSERT_EQ(rest.size(), before + 1);
    const RigRest& got = rest.back();
    OrderCommandView view;
    ASSERT_TRUE(view_order_command(cmd, view));
    RestRequest want;
    // A new order has no earlier state to draw on, so the builder gets a null shadow. Amends and
    // cancels need one to find the order's name at the venue.
    ASSERT_TRUE(build_order_request("usdt", venue->md_feed()->names(), view, nullptr, want));
    std::string headers;
    // The seconds must match what the venue read from wall_ms. With another value the Timestamp
    // and SIGN headers would differ even if the request itself were equal.
    ASSERT_TRUE(sign_headers(creds, want.method, want.path, want.query, want.body,
                             kGoSignWallMs / 1000, headers));
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.target, rest_target(want));
    EXPECT_EQ(got.body, want.body);
    // sign_headers makes the signing part alone; the venue adds the size header after it, for
    // whole-contract orders too. The comparison is of the full text, so the order of the headers
    // counts.
    EXPECT_EQ(got.headers, headers + std::string(kSizeDecimalHeader));
  }
  EXPECT_TRUE(events().empty());
}

// Cancels and amends on the REST road, written in one pass into the venue's buffer: the
// request the general builder and signer make of the same command and shadow, byte for
// byte; by the venue's id, by the client order id, on a decimal-size contract and on each
// side. The commands the builder refuses are refused locally.
TEST_F(GateOrders, RestCancelsAndAmendsAreTheGeneralRequest) {
  venue->md_feed()->set_size_decimal(kOrdEth, true);
  wall_ms = kGoSignWallMs;
  link(0);
  std::string secret(kOrdSecret);
  const GateCredentials creds(kOrdKey, secret);
  struct Case {
    const char* what;
    uint32_t instrument;
    uint8_t side;
    int64_t price, qty;    // the amend's
    const char* venue_id;  // given the shadow by a reply, or none
  };
  const Case cases[] = {
      {"whole contracts, buy", kOrdBtc, 0, 50100 * kOrdE8, 2 * kOrdE8, nullptr},
      {"whole contracts, sell", kOrdBtc, 1, 6500012345678, 7 * kOrdE8, nullptr},
      {"decimal sizes, sell", kOrdEth, 1, 123456789, 12345678, nullptr},
      {"decimal sizes, buy, by venue id", kOrdEth, 0, 2500 * kOrdE8, 3 * kOrdE8 / 2, "58828270140"},
  };
  // An ASSERT that fails in here leaves the lambda and not the test, so the loop goes on to the
  // next step and may report follow-up failures.
  const auto general = [&](const OrderCommand& cmd, const OrderShadow* shadow, const RigRest& got) {
    OrderCommandView view;
    ASSERT_TRUE(view_order_command(cmd, view));
    RestRequest want;
    ASSERT_TRUE(build_order_request("usdt", venue->md_feed()->names(), view, shadow, want));
    std::string headers;
    ASSERT_TRUE(sign_headers(creds, want.method, want.path, want.query, want.body,
                             kGoSignWallMs / 1000, headers));
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.target, rest_target(want));
    EXPECT_EQ(got.body, want.body);
    EXPECT_EQ(got.headers, headers + std::string(kSizeDecimalHeader));
  };
  uint64_t id = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every pass uses two ids: the first places 0x21 and amends it to 0x22, and the cancel then
    // names 0x22, the current id.
    const uint64_t placed = ++id;
    send(new_order(placed, c.instrument, 50000 * kOrdE8, kOrdE8, c.side));
    WorkingOrder* s = venue->order_table().find(placed);
    ASSERT_NE(s, nullptr);
    if (c.venue_id != nullptr) {
      // The length is set first because the copy below uses it as its byte count. The stored id
      // has no terminator; readers go by venue_order_id_len.
      s->venue_order_id_len = static_cast<uint8_t>(std::strlen(c.venue_id));
      std::memcpy(s->venue_order_id, c.venue_id, s->venue_order_id_len);
    }
    // Taken before the amend is sent, so the expected request is built from the same state the
    // venue reads. After the send the table has changed, and s should not be relied on.
    const OrderShadow shadow = wire_shadow(*s);
    const OrderCommand am = amend(++id, placed, c.instrument, c.price, c.qty);
    std::size_t before = rest.size();
    send(am);
    ASSERT_EQ(rest.size(), before + 1);
    EXPECT_EQ(rest.back().method, "PUT");
    general(am, &shadow, rest.back());

    const WorkingOrder* amended = venue->order_table().find(id);
    ASSERT_NE(amended, nullptr);
    // The cancel is checked against the amended order's own shadow, so this also proves that the
    // amend passed on what is needed to name the order at the venue.
    const OrderShadow now = wire_shadow(*amended);
    const OrderCommand cx = cancel(id, c.instrument);
    before = rest.size();
    send(cx);
    ASSERT_EQ(rest.size(), before + 1);
    EXPECT_EQ(rest.back().method, "DELETE");
    general(cx, &now, rest.back());
  }
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(counters().order_path_failures, 0u);

  // A venue id a path cannot carry as it is: refused by both, nothing sent.
  send(new_order(0x40, kOrdBtc));
  WorkingOrder* s = venue->order_table().find(0x40);
  ASSERT_NE(s, nullptr);
  // The slash and the question mark would split the path or start a query, and the request would
  // then address something other than this order. The refusal counts as one path failure and is
  // answered with one event.
  std::memcpy(s->venue_order_id, "588/2?x", 7);
  s->venue_order_id_len = 7;
  const OrderShadow bad = wire_shadow(*s);
  OrderCommandView view;
  const OrderCommand cx = cancel(0x40);
  ASSERT_TRUE(view_order_command(cx, view));
  RestRequest want;
  EXPECT_FALSE(build_order_request("usdt", venue->md_feed()->names(), view, &bad, want));
  const std::size_t before = rest.size();
  send(cx);
  EXPECT_EQ(rest.size(), before);
  EXPECT_EQ(counters().order_path_failures, 1u);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].client, 0x40u);
}

TEST_F(GateOrders, RoadByTradeLinkAndSetting) {
  struct Case {
    const char* what;
    bool ws_orders;
    uint8_t link;
    bool over_ws;
  };
  // A stale link still takes orders, and ws_orders off forces REST even when the link is live. New
  // orders and cancels follow the same choice, hence two requests on one road and none on the
  // other.
  const Case cases[] = {
      {"disconnected", true, 0, false},
      {"connecting", true, 1, false},
      {"live", true, 2, true},
      {"stale", true, 3, true},
      {"live, ws_orders off", false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GateUsdtVenueConfig config = rig_order_config();
    config.ws_orders = c.ws_orders;
    make(std::move(config));
    link(c.link);
    send(new_order(1));
    send(cancel(1));
    EXPECT_EQ(wire.written.size(), c.over_ws ? 2u : 0u);
    EXPECT_EQ(rest.size(), c.over_ws ? 0u : 2u);
    EXPECT_EQ(counters().orders_sent, 1u);
    EXPECT_EQ(counters().cancels_sent, 1u);
    EXPECT_EQ(counters().order_path_failures, 0u);
  }
}

TEST_F(GateOrders, RefusedWebSocketSendGoesOverRest) {
  link(2);
  // The wire refuses from its first write. The venue counts one path failure and tries REST with
  // the same order, so orders_sent rises once and the engine sees no event: the failed first road
  // is not a refusal.
  wire.refuse_after = 0;
  send(new_order(1));
  EXPECT_TRUE(wire.written.empty());
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].method, "POST");
  EXPECT_EQ(counters().order_path_failures, 1u);
  EXPECT_EQ(counters().orders_sent, 1u);
  EXPECT_TRUE(has_shadow(1));
  EXPECT_TRUE(events().empty());
}

// ---- local refusals ----

TEST_F(GateOrders, LocalRefusals) {
  // path_failures is the number of roads tried and failed for the command. sent_before is what the
  // setup itself sent, so that the check on the sent counters holds for every row.
  struct Case {
    const char* what;
    std::function<void(GateOrders&)> setup;
    std::function<OrderCommand()> command;
    int type;
    int reason;
    const char* text;
    uint64_t path_failures;
    uint64_t sent_before = 0;
  };
  const auto dry = [](GateOrders& t) {
    GateUsdtVenueConfig c = rig_order_config();
    c.dry_run = true;
    t.make(std::move(c));
  };
  const auto fatal = [](GateOrders& t) { t.venue->set_order_stops_for_test(true, false); };
  // With one order per second and a threshold of 1.0, order 50 uses up the allowance and the
  // tested order is refused. Its events are read away so that the refusal is the one event left,
  // and its send is the 1 in sent_before.
  const auto limited = [](GateOrders& t) {
    GateUsdtVenueConfig c = rig_order_config();
    c.orders_per_second = 1;
    c.rate_threshold = 1.0;
    t.make(std::move(c));
    t.link(2);
    t.send(new_order(50));
    (void)t.events();
  };
  const auto no_road = [](GateOrders& t) { t.venue->set_rest_sender_for_test(nullptr); };
  const auto hard_stop = [](GateOrders& t) { t.venue->set_order_stops_for_test(false, true); };
  const auto queue_full = [](GateOrders& t) { t.rest_accepts = false; };
  // Used with instrument 5, which the rig has not added. The live stream fails for want of a
  // contract name, then REST fails for the same reason, giving 2 path failures but a single event.
  const auto no_contract = [](GateOrders& t) { t.link(2); };
  const auto none = [](GateOrders&) {};
  // Type 6 answers new orders and amends, type 8 answers cancels. Checks made before a road is
  // chosen, such as dry run, fatal, rate limit or unknown original, leave path_failures at 0.
  const Case cases[] = {
      {"dry run", dry, [] { return new_order(1); }, 6, 2, "dry-run: orders disabled", 0},
      {"dry run cancel", dry, [] { return cancel(1); }, 8, 2, "dry-run: orders disabled", 0},
      {"venue fatal", fatal, [] { return new_order(1); }, 6, 2, "venue fatal", 0},
      {"venue fatal amend", fatal, [] { return amend(2, 1); }, 6, 2, "venue fatal", 0},
      {"local rate limit", limited, [] { return new_order(1); }, 6, 67, "local rate limit", 0, 1},
      {"amend original unknown", none, [] { return amend(2, 99); }, 6, 33,
       "amend: original unknown", 0},
      {"no order channel", no_road, [] { return new_order(1); }, 6, 64, "no order channel", 1},
      {"no order channel cancel", no_road, [] { return cancel(1); }, 8, 64, "no order channel", 1},
      {"rest hard stop", hard_stop, [] { return new_order(1); }, 6, 64, "no order channel", 1},
      {"no contract on either road", no_contract, [] { return new_order(1, 5); }, 6, 64,
       "no order channel", 2},
      {"rest queue full", queue_full, [] { return new_order(1); }, 6, 36, "rest queue full", 1},
      {"rest queue full cancel", queue_full, [] { return cancel(1); }, 8, 36, "rest queue full", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(rig_order_config());
    c.setup(*this);
    const OrderCommand cmd = c.command();
    // The amend rows use id 2 and the others id 1; a new row must keep to this or the checks below
    // look for the wrong order.
    const uint64_t id = cmd.head.type == kTypeReplaceOrder ? 2 : 1;
    // Read after the setup, because a setup may build a new venue or emit events of its own.
    const uint64_t emitted = counters().events_emitted;
    send(cmd);
    const std::vector<RigOrderEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.type);
    EXPECT_EQ(ev[0].reason, c.reason);
    EXPECT_EQ(ev[0].text, c.text);
    EXPECT_EQ(ev[0].client, id);
    EXPECT_EQ(counters().events_emitted, emitted + 1);
    EXPECT_EQ(counters().order_path_failures, c.path_failures);
    EXPECT_FALSE(has_shadow(id));
    EXPECT_EQ(counters().orders_sent + counters().amends_sent + counters().cancels_sent,
              c.sent_before);
    // Cancels record no mark, so there is none to look up for type 8.
    if (c.type == 6) {
      // The refusal answers the request's mark.
      ASSERT_NE(newest_mark(id), nullptr);
      EXPECT_EQ(newest_mark(id)->answered, 1);
    }
  }
}

TEST_F(GateOrders, RateLimitCountsAndSparesCancels) {
  GateUsdtVenueConfig c = rig_order_config();
  c.orders_per_second = 1;
  c.rate_threshold = 1.0;
  make(std::move(c));
  link(2);
  send(new_order(1));
  send(new_order(2));
  // The cancel comes after the limit has already refused order 2 and still goes out: the two
  // frames written are order 1 and its cancel. Limiting cancels would keep the engine from
  // reducing its exposure.
  send(cancel(1));
  EXPECT_EQ(counters().rate_limited, 1u);
  EXPECT_EQ(counters().orders_sent, 1u);
  EXPECT_EQ(counters().cancels_sent, 1u);
  EXPECT_EQ(wire.written.size(), 2u);
  EXPECT_FALSE(has_shadow(2));
}

TEST_F(GateOrders, FatalVenueStillCancelsAndHardStopKeepsWebSocketAndRestCancels) {
  // The first flag makes the venue fatal, the second is the hard stop on REST. Order 4 was not
  // placed here, yet its cancel is written, so a missing shadow does not hold a cancel back.
  venue->set_order_stops_for_test(true, false);
  link(2);
  send(cancel(4));
  EXPECT_EQ(wire.written.size(), 1u);
  EXPECT_TRUE(events().empty());

  make(rig_order_config());
  // The hard stop closes REST to new orders but not to cancels, and leaves the stream alone. The
  // new order therefore passes on the live link and the cancel passes after the link is dropped.
  venue->set_order_stops_for_test(false, true);
  link(2);
  send(new_order(1));
  EXPECT_EQ(wire.written.size(), 1u);
  link(0);
  send(cancel(1));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].method, "DELETE");
  EXPECT_TRUE(events().empty());
}

TEST_F(GateOrders, FullTableRefusesNewOrdersAndAmends) {
  link(2);
  send(new_order(1));
  // Fills the table directly up to its ceiling, without sending thousands of orders. The keys
  // start at 1000 to stay clear of ids 1 to 3, which the checks below need to be present or absent
  // for their own reasons.
  for (uint64_t k = 1000; venue->order_table().size() < GateUsdtVenue::OrderTable::kCeiling; ++k) {
    ASSERT_TRUE(venue->order_table().upsert(k, WorkingOrder{}));
  }
  send(new_order(2));
  send(amend(3, 1));
  // A key already held is overwritten in place.
  send(new_order(1, kOrdEth));
  const std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  for (const RigOrderEvent& e : ev) {
    EXPECT_EQ(e.type, 6);
    EXPECT_EQ(e.reason, 39);
    EXPECT_EQ(e.text, "order table full");
  }
  EXPECT_EQ(ev[0].client, 2u);
  EXPECT_EQ(ev[1].client, 3u);
  ASSERT_NE(newest_mark(2), nullptr);
  EXPECT_EQ(newest_mark(2)->answered, 1);
  EXPECT_EQ(venue->order_table().find(1)->instrument, kOrdEth);
  // The two sends are the first order 1 and its overwrite; the refused order and amend are not
  // counted.
  EXPECT_EQ(counters().orders_sent, 2u);
  EXPECT_NE(log().find("order table full"), std::string::npos);
}

// ---- batches ----

TEST_F(GateOrders, SixtyFiveCommandsGoInTwoCorkedBatches) {
  struct Road {
    const char* what;
    bool ring;
  };
  for (const Road r : {Road{"send_commands", false}, Road{"drain_commands", true}}) {
    SCOPED_TRACE(r.what);
    make(rig_order_config());
    link(2);
    std::vector<OrderCommand> cs;
    // One more than a batch holds, so the split shows: 64 commands under the first cork and 1
    // under the second.
    for (uint64_t i = 1; i <= 65; ++i) cs.push_back(new_order(i));
    if (r.ring) {
      for (const OrderCommand& c : cs) push(c);
      venue->drain_commands();
      // drain_commands must go on past a full batch until the ring is empty, or the 65th command
      // would wait for a later call.
      EXPECT_EQ(order_ring->front(), nullptr);
    } else {
      send_all(cs);
    }
    EXPECT_EQ(wire.corks, 2);
    EXPECT_EQ(wire.batch_sizes, (std::vector<std::size_t>{64, 1}));
    EXPECT_EQ(wire.written.size(), 65u);
    EXPECT_EQ(counters().orders_sent, 65u);
    EXPECT_EQ(venue->marks().count, 65u);
  }
}

TEST_F(GateOrders, ReconcileControlIsNotACommand) {
  link(2);
  push(venues::test::reconcile_request());
  push(new_order(1));
  venue->drain_commands();
  // The control message shares the order ring with the commands. It is counted as a request to
  // reconcile, and neither as an order command nor as a skipped message.
  EXPECT_EQ(reconcile_asks(), 1u);
  EXPECT_EQ(wire.written.size(), 1u);
  EXPECT_EQ(counters().order_commands, 1u);
  EXPECT_EQ(counters().skipped, 0u);
}

TEST_F(GateOrders, BatchNotWrittenAnswersEveryWebSocketCommand) {
  link(2);
  send(new_order(9));  // a working order the batch cancels
  (void)events();
  // This outcome means that nothing left the venue, so each of the four commands can be refused
  // for certain, in the order sent, and no reconcile is needed.
  wire.next_outcome = venues::kBatchNotWritten;
  send_all({new_order(1), new_order(2), amend(3, 1), cancel(9)});
  const std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 4u);
  const int want_types[] = {6, 6, 6, 8};
  const uint64_t want_ids[] = {1, 2, 3, 9};
  for (std::size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].type, want_types[i]);
    EXPECT_EQ(ev[i].client, want_ids[i]);
    EXPECT_EQ(ev[i].reason, 36);
    EXPECT_EQ(ev[i].text, "order batch not written");
  }
  // New orders and amends lose the shadows they had just been given. Order 9 was working before
  // the batch and its cancel did not go out, so it stays.
  EXPECT_FALSE(has_shadow(1));
  EXPECT_FALSE(has_shadow(2));
  EXPECT_FALSE(has_shadow(3));
  EXPECT_TRUE(has_shadow(9)) << "a cancel keeps its order's shadow";
  // The 1 is order 9 from the earlier batch: commands of a lost batch do not remain in the sent
  // counters, but each adds a path failure.
  EXPECT_EQ(counters().orders_sent, 1u);
  EXPECT_EQ(counters().amends_sent, 0u);
  EXPECT_EQ(counters().cancels_sent, 0u);
  EXPECT_EQ(counters().order_path_failures, 4u);
  EXPECT_EQ(counters().events_emitted, 4u);
  EXPECT_EQ(reconcile_asks(), 0u);

  // The next batch starts clean.
  send(new_order(4));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(counters().orders_sent, 2u);
}

TEST_F(GateOrders, BatchCutInFlushLeavesNewOrdersUnknown) {
  link(2);
  send(new_order(9));
  (void)events();
  (void)log();
  // Here part of the batch may have reached the venue. Refusing order 1 could hide a live order,
  // so it gets no event, keeps its shadow and is counted as unknown, and a reconcile is asked for.
  // The amend and the cancel are still answered with rejects.
  wire.next_outcome = venues::kBatchCutInFlush;
  send_all({new_order(1), amend(3, 9), cancel(9)});
  const std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].client, 3u);
  EXPECT_EQ(ev[1].type, 8);
  EXPECT_EQ(ev[1].client, 9u);
  for (const RigOrderEvent& e : ev) EXPECT_EQ(e.text, "order batch not written");
  EXPECT_TRUE(has_shadow(1)) << "the new order may be working";
  ASSERT_NE(newest_mark(1), nullptr);
  // The mark is closed even though the outcome is open, so the request does not go on counting as
  // unanswered while the reconcile settles the order.
  EXPECT_EQ(newest_mark(1)->answered, 1);
  EXPECT_FALSE(has_shadow(3));
  EXPECT_TRUE(has_shadow(9));
  EXPECT_EQ(counters().unknown_outcomes, 1u);
  EXPECT_GE(reconcile_asks(), 1u);
  EXPECT_NE(log().find("order qv000000000001 outcome unknown"), std::string::npos);
}

// ---- REST replies ----

TEST_F(GateOrders, RestReplyOfUnknownOutcome) {
  struct Case {
    const char* what;
    net::HttpResponse reply;
    uint64_t rest_failures;
    const char* why;  // in the WARN line
  };
  // The failure count separates the rows: transport errors and bodies that cannot be read count as
  // a REST failure, while a readable label under a 5xx does not. Both leave the order unknown.
  const Case cases[] = {
      {"transport failure", go_failed(net::NetError::timeout), 1, "outcome unknown"},
      {"gateway error page", rig_http(502, "<html>Bad Gateway</html>"), 1, "outcome unknown"},
      // An acceptance whose body does not read may still be a working order.
      {"price as a number", rig_http(201, R"({"id":58,"contract":"BTC_USDT","size":1,"left":1,)"
                                          R"("price":50000,"status":"open"})"),
       1, "outcome unknown (unparseable REST reply)"},
      // The venue's own server-error labels leave the order's fate as open as a bare 5xx.
      {"SERVER_ERROR", rig_http(500, R"({"label":"SERVER_ERROR","message":"internal error"})"),
       0, "outcome unknown (SERVER_ERROR)"},
      {"INTERNAL", rig_http(500, R"({"label":"INTERNAL","message":"internal"})"), 0,
       "outcome unknown (INTERNAL)"},
      {"SERVER_TIMEOUT", rig_http(504, R"({"label":"SERVER_TIMEOUT","message":"timeout"})"), 0,
       "outcome unknown (SERVER_TIMEOUT)"},
      {"another label under a 5xx", rig_http(503, R"({"label":"FOO","message":"bar"})"), 0,
       "outcome unknown (FOO)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(rig_order_config());
    send(new_order(1));
    ASSERT_EQ(rest.size(), 1u);
    rest[0].reply(c.reply);
    EXPECT_TRUE(has_shadow(1));
    ASSERT_NE(newest_mark(1), nullptr);
    EXPECT_EQ(newest_mark(1)->answered, 1);
    EXPECT_EQ(counters().unknown_outcomes, 1u);
    EXPECT_EQ(reconcile_asks(), 1u);
    EXPECT_EQ(venue->rest_failures(), c.rest_failures);
    // A reject would tell the engine that the order is dead while it may be working at the venue,
    // so silence plus one reconcile is the required answer.
    EXPECT_TRUE(events().empty());
    EXPECT_NE(log().find(c.why), std::string::npos);
  }
}

// A cancel written and then not answered, or accepted with a body that does not read, may
// have gone through: no cancel-reject (the engine would take the order as working), the
// shadow stays and a round tells.
TEST_F(GateOrders, RestTransportFailureOfACancelAsksReconcile) {
  const struct {
    const char* what;
    net::HttpResponse reply;
    const char* why;
  } cases[] = {
      {"closed after the write", go_failed(net::NetError::closed), "cancel of order qv000000000001 outcome unknown ("},
      {"200 unreadable", rig_http(200, "<html>"),
       "cancel of order qv000000000001 outcome unknown (unparseable REST reply)"},
      {"502 page", rig_http(502, "<html>Bad Gateway</html>"),
       "cancel of order qv000000000001 outcome unknown (unparseable REST reply)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(rig_order_config());
    send(new_order(1));
    send(cancel(1));
    ASSERT_EQ(rest.size(), 2u);
    (void)events();
    // Index 1 is the cancel. The new order's own reply is left pending, so the effects checked
    // below come from the cancel alone.
    rest[1].reply(c.reply);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(has_shadow(1));
    // unknown_outcomes does not move for a cancel; the reconcile request and the log line carry
    // the doubt instead.
    EXPECT_EQ(counters().unknown_outcomes, 0u);
    EXPECT_GE(reconcile_asks(), 1u);
    EXPECT_EQ(venue->rest_failures(), 1u);
    EXPECT_NE(log().find(c.why), std::string::npos) << log();
  }
}

// The callback hands what it read to the reply handler; these check the whole way.
TEST_F(GateOrders, RestOrderReplyBodies) {
  struct Case {
    const char* what;
    bool cancel;
    int status;
    const char* body;
    int type;  // -1: no event
    const char* text;
    bool fatal;
    bool shadow;
  };
  // A label means refusal even under status 200. A refused new order loses its shadow, but a
  // refused cancel keeps it, since the refusal does not by itself say how the order ended. The 401
  // is certain even with an unreadable body, and it stops the whole venue.
  const Case cases[] = {
      {"401 HTML page", false, 401, "<html>401 Authorization Required</html>", 6,
       "unparseable REST reply", true, false},
      {"200 with a label", false, 200, R"({"label":"BALANCE_NOT_ENOUGH","message":"no funds"})", 6,
       "no funds", false, false},
      {"cancel refused", true, 404, R"({"label":"ORDER_NOT_FOUND","message":"gone"})", 8, "gone",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(rig_order_config());
    send(new_order(1));
    if (c.cancel) {
      // The order is first accepted and the resulting events are read away, so the cancel acts on
      // an order the venue has confirmed and its refusal is the one event left.
      ASSERT_TRUE(answer("/api/v4/futures/usdt/orders", 201,
                         R"({"id":58,"contract":"BTC_USDT","size":1,"left":1,)"
                         R"("price":"50000","status":"open"})"));
      (void)events();
      send(cancel(1));
    }
    // The trailing slash selects the request that has an order name in its path, the DELETE,
    // rather than the POST to the bare orders path.
    ASSERT_TRUE(answer(c.cancel ? "/api/v4/futures/usdt/orders/" : "/api/v4/futures/usdt/orders",
                       c.status, c.body));
    const std::vector<RigOrderEvent> ev = events();
    // A fatal class also asks the engine to kill the venue (type 13).
    ASSERT_EQ(ev.size(), c.fatal ? 2u : 1u);
    EXPECT_EQ(ev[0].type, c.type);
    EXPECT_EQ(ev[0].client, 1u);
    EXPECT_EQ(ev[0].venue_code, c.status);
    EXPECT_EQ(ev[0].text, c.text);
    if (c.fatal) {
      EXPECT_EQ(ev[1].type, 13);
    }
    EXPECT_EQ(venue->venue_fatal(), c.fatal);
    EXPECT_EQ(has_shadow(1), c.shadow);
    EXPECT_EQ(counters().unknown_outcomes, 0u);
  }
}

// ---- cancel-all ----

TEST_F(GateOrders, CancelAllSkipsInstrumentsWithoutContract) {
  // A third instrument subscribed whose feed has no contract for it: re-attached to an
  // index without its symbol.
  const uint32_t third = add("SOL_USDT");
  venue->subscribe(&third, 1);
  InstrumentIndex two;
  (void)two.insert(0, kOrdBtc, "BTC_USDT");
  (void)two.insert(0, kOrdEth, "ETH_USDT");
  venue->attach(&two, table.get(), &md_writer, &writer, order_ring.get());
  // The subscription outlives the re-attach, so three instruments are still walked by cancel-all,
  // but only the two with a contract name get a request. One without a name must not stop the
  // others.
  ASSERT_EQ(venue->subscribed().size(), 3u);

  venue->cancel_all_async();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].method, "DELETE");
  EXPECT_EQ(rest[0].target, "/api/v4/futures/usdt/orders?contract=BTC_USDT");
  EXPECT_EQ(rest[1].target, "/api/v4/futures/usdt/orders?contract=ETH_USDT");
  EXPECT_EQ(rest[1].body, "");
  EXPECT_EQ(rig_header(rest[0].headers, "KEY"), kOrdKey);
  (void)log();
  // One contract's failure is logged with its name and counted, without affecting the other. An
  // empty list under 200 means there was nothing to cancel and is a success.
  ASSERT_TRUE(answer("/api/v4/futures/usdt/orders?contract=BTC_USDT", 500, "oops"));
  ASSERT_TRUE(answer("/api/v4/futures/usdt/orders?contract=ETH_USDT", 200, "[]"));
  const std::string text = log();
  EXPECT_NE(text.find("gt: cancel-all for BTC_USDT failed: status=500 oops"), std::string::npos);
  EXPECT_EQ(text.find("ETH_USDT failed"), std::string::npos);
  EXPECT_EQ(venue->rest_failures(), 1u);
}

TEST_F(GateOrders, CancelAllNeedsKeys) {
  GateUsdtVenueConfig c = rig_order_config();
  c.api_secret.clear();
  make(std::move(c));
  // Without a secret the requests cannot be signed, so none is made.
  venue->cancel_all_async();
  EXPECT_TRUE(rest.empty());
}

// ---- the event ring ----

TEST_F(GateOrders, RefusedEventCountsAndAsksReconcile) {
  // Swaps in a ring too small for 40 refusals. Nothing reads it during the loop, so it fills up
  // and the later events are turned away.
  std::unique_ptr<MsgRing> tiny = make_msg_ring(4096);
  writer.ring = tiny.get();
  for (uint64_t i = 1; i <= 40; ++i) send(new_order(i, 7));  // no contract: refused
  EXPECT_GT(counters().refused_events, 0u);
  // Every order yields exactly one refusal, which is either published or counted as refused, so
  // the two add up to 40.
  EXPECT_EQ(counters().events_emitted + counters().refused_events, 40u);
  // A lost event leaves the engine with a wrong picture of that order, so each loss asks for a
  // reconcile.
  EXPECT_EQ(reconcile_asks(), counters().refused_events);
  EXPECT_NE(log().find("not published"), std::string::npos);
  // The writer belongs to the fixture and outlives tiny, so its pointer must go back to the rig's
  // ring before tiny is destroyed at the end of the test.
  writer.ring = events_ring.get();
}

}  // namespace
}  // namespace quovix::venues::gate::test
