// Order requests over REST to a loopback HTTP server: the signed request as written, the
// reply reaching the reply handling, a full queue, and what an IP ban leaves to REST.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "support/fake_http_server.hpp"
#include "venues/binance/venue_test_support.hpp"
#include "venues/binance_common/reject_class.hpp"
#include "venues/http_test_support.hpp"

namespace quovix::venues::binance {
namespace {

using quovix::test::FakeHttpServer;
using quovix::test::FakeReply;

// Instrument id shared by the symbol table and every command the tests push; SetUp maps it to
// BTCUSDT, which is how that symbol ends up in the request target.
constexpr uint32_t kBtc = 3;

// One call of the reply sink, copied out so that a test can check it after the response object is
// gone. In these tests kind is 0 for a new order and 1 for a cancel.
struct Reply {
  uint8_t kind;
  uint64_t id;
  bool amend;
  // True once the request went out on the connection, even if no full reply came back; status is
  // then 0.
  bool written;
  int status;
  std::string body;
};

// Flattened form of an event read from the ring. For types other than 6 and 8 only the type is
// filled in.
struct Rejected {
  uint8_t type;
  uint64_t id;
  uint8_t reason;
  std::string text;
};

class OrdersRestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ev_ring = make_msg_ring(1 << 16);
    md_ring = make_msg_ring(1 << 16);
    orders = make_msg_ring(1 << 16);
    ev_w.ring = ev_ring.get();
    md_w.ring = md_ring.get();
    // The 4 matches the VenueId given to the factory below, so the venue can find the symbol for
    // kBtc.
    symbols.insert(4, kBtc, "BTCUSDT");
    ConfigTextMap extra;
    extra["order_api"] = "rest";
    std::unique_ptr<Venue> v =
        make_binance_spot_venue(VenueId{4}, test::venue_table(extra), VenueFactoryContext{});
    // The factory returns the base type; release() hands ownership over, and the unchecked cast
    // holds only while the factory builds a BinanceVenue.
    venue.reset(static_cast<BinanceVenue*>(v.release()));
    // The venue is given raw pointers here, so the symbols, writers and rings have to outlive it.
    venue->attach(&symbols, nullptr, &md_w, &ev_w, orders.get());
    venue->set_rest_order_reply_sink(
        [this](const BinanceVenue::RestOrderCapture& c, const net::HttpResponse& r) {
          replies.push_back(
              {c.kind, c.client_order_id, c.amend, r.written, r.status, std::string(r.body)});
        });
  }
  // The venue holds a raw pointer to the channel, so it goes first; the channel then goes while
  // the reactor it was built on still exists.
  void TearDown() override {
    venue.reset();
    rest.reset();
  }

  // Call this before draining any command, since the venue has no REST channel until then. A test
  // passes a small max_queue to reach the full-queue path.
  void make_channel(uint64_t max_queue = 8) {
    RestChannel::Options o;
    o.base_url = server.url();
    o.max_queue = max_queue;
    rest = std::make_unique<RestChannel>(reactor, std::move(o));
    venue->set_order_rest_for_test(rest.get());
  }

  // Pushes one command and drains it at once, so a local refusal is already in the event ring on
  // return. A failed ASSERT here leaves only this helper, not the calling test.
  void drain_new(uint64_t id) {
    NewOrderCommand c{};
    c.head.length = kNewOrderBytes;
    c.head.type = kTypeNewOrder;
    c.head.instrument = kBtc;
    c.client_id = id;
    c.price = 100'000'000;
    c.qty = 100'000'000;
    ASSERT_TRUE(orders->try_push(&c));
    venue->drain_commands();
  }
  void drain_cancel(uint64_t id) {
    CancelCommand c{};
    c.head.length = kCancelBytes;
    c.head.type = kTypeCancelOrder;
    c.head.instrument = kBtc;
    c.client_id = id;
    ASSERT_TRUE(orders->try_push(&c));
    venue->drain_commands();
  }

  // Empties the event ring, so each call returns only what was published since the last one. Type
  // 13 is skipped; other unexpected types still get an entry, which makes the empty() checks fail
  // on them.
  std::vector<Rejected> events() {
    std::vector<Rejected> out;
    while (const uint8_t* p = ev_ring->front()) {
      // Byte 4 of a message is its type, read before the bytes are treated as a RejectEvent.
      if (p[4] == 6 || p[4] == 8) {
        RejectEvent r;
        std::memcpy(&r, p, sizeof r);
        out.push_back({p[4], r.client_order_id, static_cast<uint8_t>(r.reason),
                       std::string(r.text, r.text_len)});
      } else if (p[4] != 13) {
        out.push_back({p[4], 0, 0, ""});
      }
      // Pop only after copying, because p points into the ring.
      ev_ring->pop();
    }
    return out;
  }

  // Members are destroyed in reverse order, so the server and reactor outlast the channel, and the
  // rings outlast the venue.
  FakeHttpServer server;
  net::Reactor reactor{net::ReactorBackend::epoll};
  std::unique_ptr<RestChannel> rest;
  InstrumentIndex symbols;
  std::unique_ptr<MsgRing> ev_ring;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> orders;
  RingWriter ev_w;
  RingWriter md_w;
  std::unique_ptr<BinanceVenue> venue;
  std::vector<Reply> replies;
};

TEST_F(OrdersRestTest, NewOrderIsASignedPostWithTheKeyHeader) {
  FakeReply ok;
  ok.body = R"({"orderId":12,"clientOrderId":"qv000000000007"})";
  ok.headers = {{"X-MBX-USED-WEIGHT-1M", "3"}};
  server.on("POST", "/api/v3/order", ok);
  make_channel();
  drain_new(7);
  ASSERT_TRUE(venues::test::pump(reactor, [&] { return replies.size() == 1; }));
  EXPECT_EQ(replies[0].kind, 0);
  EXPECT_EQ(replies[0].id, 7u);
  EXPECT_TRUE(replies[0].written);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].body, ok.body);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& t = reqs[0].target;
  // rfind with position 0 is a prefix test.
  EXPECT_EQ(t.rfind("/api/v3/order?", 0), 0u) << t;
  // Client id 7 becomes "qv" followed by the number zero-padded to twelve characters.
  EXPECT_NE(t.find("newClientOrderId=qv000000000007"), std::string::npos);
  EXPECT_NE(t.find("symbol=BTCUSDT"), std::string::npos);
  EXPECT_EQ(t.find("apiKey="), std::string::npos);  // the key goes in the header
  const std::size_t sig = t.find("&signature=");
  ASSERT_NE(sig, std::string::npos);
  // Searching from sig + 1 steps over the signature's own ampersand, so any hit would be a later
  // parameter.
  EXPECT_EQ(t.find('&', sig + 1), std::string::npos) << "the signature comes last";
  EXPECT_EQ(t.size() - sig - std::strlen("&signature="), 64u);  // HMAC-SHA256 in hex
  EXPECT_NE(reqs[0].head.find("X-MBX-APIKEY: key\r\n"), std::string::npos);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(venue->order_counters().new_sent, 1u);
  ASSERT_EQ(venue->order_marks().count, 1u);
  EXPECT_EQ(venue->order_marks().at(0).sent_over_rest, 1);
  EXPECT_NE(venue->find_shadow(7), nullptr);
}

TEST_F(OrdersRestTest, AfterAnIpBanOnlyCancelsGoOverRest) {
  server.on("DELETE", "/api/v3/order", FakeReply{});
  make_channel();
  // The ban may publish events of its own; they are drained next so that the following check sees
  // only the new order's reject.
  venue->on_error_reply(kRejectClassIpBan, 418, "banned", 0);
  (void)events();
  drain_new(8);
  std::vector<Rejected> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].reason, 64);
  EXPECT_EQ(ev[0].text, "no order channel");
  EXPECT_EQ(venue->find_shadow(8), nullptr);
  // Order 9 was never placed here, so the cancel goes out without a shadow to match.
  drain_cancel(9);
  ASSERT_TRUE(venues::test::pump(reactor, [&] { return replies.size() == 1; }));
  EXPECT_EQ(replies[0].kind, 1);
  const auto reqs = server.requests();
  // A single request in total also proves that order 8 never reached the server.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_NE(reqs[0].target.find("origClientOrderId=qv000000000009"), std::string::npos);
  EXPECT_TRUE(events().empty());
}

TEST_F(OrdersRestTest, AFullQueueRejectsAndErasesTheShadow) {
  FakeReply hang;
  hang.hang = true;
  server.on("POST", "/api/v3/order", hang);
  // With room for one, order 1 takes the only place for as long as its reply is outstanding, so
  // both later commands are refused.
  make_channel(1);
  drain_new(1);
  ASSERT_TRUE(server.wait_requests(1));
  drain_new(2);
  drain_cancel(1);
  std::vector<Rejected> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].id, 2u);
  EXPECT_EQ(ev[0].reason, 36);
  EXPECT_EQ(ev[0].text, "rest queue full");
  EXPECT_EQ(ev[1].type, 8);  // a cancel's refusal is a cancel-reject
  EXPECT_EQ(ev[1].id, 1u);
  EXPECT_EQ(ev[1].text, "rest queue full");
  EXPECT_EQ(venue->find_shadow(2), nullptr);
  // Order 1 may still be live at the venue, so a refused cancel must not erase its shadow.
  EXPECT_NE(venue->find_shadow(1), nullptr);
  EXPECT_EQ(venue->order_counters().send_failures, 2u);
}

// The connection lost under two orders: the one on the wire may have been carried out,
// the one queued behind it never left, and their replies say which is which.
TEST_F(OrdersRestTest, AConnectionLostUnderTwoOrdersTellsTheWrittenOne) {
  FakeReply cut;
  cut.body = R"({"orderId":12})";
  // The body is 14 bytes, so a cut after 10 can never deliver a complete reply.
  cut.cut_after = 10;
  server.on("POST", "/api/v3/order", cut);
  make_channel();
  drain_new(1);
  drain_new(2);
  ASSERT_TRUE(venues::test::pump(reactor, [&] { return replies.size() == 2; }));
  EXPECT_EQ(replies[0].id, 1u);
  EXPECT_TRUE(replies[0].written);
  EXPECT_EQ(replies[0].status, 0);
  EXPECT_EQ(replies[1].id, 2u);
  EXPECT_FALSE(replies[1].written);
  // Order 2 is reported as unwritten and is not sent again on a new connection.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(OrdersRestTest, AReplyAfterTheVenueIsGoneIsDropped) {
  FakeReply slow;
  // The delay leaves time to destroy the venue while the order is still waiting for its reply.
  slow.delay_ms = 50;
  server.on("POST", "/api/v3/order", slow);
  make_channel();
  drain_new(3);
  ASSERT_TRUE(server.wait_requests(1));
  venue.reset();  // the callback holds only a weak reference
  bool done = false;
  // This request queues behind the order on the same channel, so once its callback runs the
  // order's reply has already been dealt with, and an empty replies list means it was dropped
  // rather than late.
  ASSERT_TRUE(rest->request("GET", "/x", [&](const net::HttpResponse&) { done = true; }));
  ASSERT_TRUE(venues::test::pump(reactor, [&] { return done; }));
  EXPECT_TRUE(replies.empty());
}

}  // namespace
}  // namespace quovix::venues::binance
