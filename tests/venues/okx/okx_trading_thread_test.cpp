// The trade connection over a reactor against a loopback WebSocket peer: it logs in on its
// upgrade, waits for the login reply before it goes Live, carries a corked round of order
// ops and books the peer's op replies. The instruments' rules and the other connections
// come from the loopback OKX exchange.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "support/eventually.hpp"
#include "support/okx_fake.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"
#include "venues/okx/okx_order_rig.hpp"

namespace quovix::venues::okx::test {
namespace {

using quovix::test::OkxFake;
using quovix::test::WsPeer;

class OkxTradingThread : public ::testing::Test {
 protected:
  OkxTradingThread() : reactor(net::ReactorBackend::epoll) {
    events_ring = make_msg_ring(std::size_t{1} << 22);
    md_ring = make_msg_ring(std::size_t{1} << 22);
    writer.ring = events_ring.get();
    md_writer.ring = md_ring.get();
    add("BTC-USDT-SWAP", AssetClass::Perpetual);
  }
  ~OkxTradingThread() override {
    if (venue) venue->disconnect();
    venue.reset();
    (void)::quovix::test::drain_log();
  }

  void add(const char* symbol, AssetClass cls) {
    const uint32_t id = table->count++;
    Instrument& in = table->instruments[id];
    in = Instrument{};
    in.id = id;
    in.venue = 0;
    in.flags = kInstrumentEnabled;
    in.asset_class = cls;
    in.tick = kOrdE8 / 10;
    in.lot = kOrdE8 / 100;
    in.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
    std::memcpy(in.symbol, symbol, in.symbol_len);
    (void)symbols.insert(0, id, symbol);
  }

  template <class F>
  bool pump(F done) {
    return quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::seconds(10));
  }

  std::vector<std::string> texts(std::size_t conn) const {
    std::vector<std::string> out;
    for (const auto& f : peer.frames(conn)) {
      if (f.opcode == 1) out.push_back(f.payload);
    }
    return out;
  }

  // A trading venue on the loopback exchange (its rules loaded when rest_url is the
  // exchange's), trading over the peer, connected.
  void start(const std::string& rest_url) {
    OkxVenueConfig c = rig_order_config();
    c.ws_url = fake.ws_url() + "/ws/v5/public";
    c.ws_private_url = fake.ws_url() + "/ws/v5/private";
    c.ws_trade_url = peer.url("/ws/v5/private");
    c.rest_url = rest_url;
    c.rest_timeout_ms = 2000;
    c.dead_mans_switch_s = 0;
    venue = std::make_unique<OkxVenue>(VenueId{0}, std::move(c), "okx-test-key", "okx-test-secret",
                                       "okx-test-pass");
    if (rest_url == fake.rest_url()) {
      const VenueOutcome<Nothing> loaded = venue->load_reference_data(*table);
      ASSERT_TRUE(loaded.ok) << loaded.error;
    }
    venue->attach(&symbols, table.get(), &md_writer, &writer, nullptr);
    const uint32_t ids[] = {kOrdSwap};
    venue->subscribe(ids, 1);
    venue->connect(reactor);
  }

  // The first order event (types 5 to 8) of client off the event ring; -1 none yet.
  int order_event(uint64_t client, int32_t* venue_code = nullptr) {
    while (const uint8_t* p = events_ring->front()) {
      if (p[4] >= 5 && p[4] <= 8 && OkxOrderRig::at<uint64_t>(p, 64) == client) {
        seen_type = p[4];
        if (p[4] == 6 || p[4] == 8) {
          seen_code = OkxOrderRig::at<int32_t>(p, offsetof(RejectEvent, venue_code));
        }
      }
      events_ring->pop();
    }
    if (venue_code != nullptr) *venue_code = seen_code;
    return seen_type;
  }

  // The acknowledgements (type 5) read off the event ring so far, by client order id.
  void collect_acks() {
    while (const uint8_t* p = events_ring->front()) {
      if (p[4] == 5) acks.push_back(OkxOrderRig::at<uint64_t>(p, 64));
      events_ring->pop();
    }
  }

  OkxFake fake;
  WsPeer peer;
  net::Reactor reactor;
  std::unique_ptr<MsgRing> events_ring;
  std::unique_ptr<MsgRing> md_ring;
  RingWriter writer;
  RingWriter md_writer;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table = std::make_unique<InstrumentTable>();
  std::unique_ptr<OkxVenue> venue;
  std::vector<uint64_t> acks;
  int seen_type = -1;
  int32_t seen_code = 0;
};

TEST_F(OkxTradingThread, LogsInGoesLiveOnTheReplyAndCarriesACorkedRound) {
  start(fake.rest_url());
  ASSERT_EQ(venue->instrument_code(kOrdSwap), 10459);

  // The login goes out on the upgrade; the link waits for its reply.
  ASSERT_TRUE(pump([&] { return peer.connections() > 0 && !texts(0).empty(); }));
  EXPECT_EQ(peer.target(0), "/ws/v5/private");
  const std::string login = texts(0)[0];
  EXPECT_EQ(login.rfind(R"({"op":"login","args":[{"apiKey":"okx-test-key",)", 0), 0u) << login;
  EXPECT_NE(login.find(R"("passphrase":"okx-test-pass")"), std::string::npos);
  EXPECT_EQ(venue->trade_link(), 1);

  peer.send(0,
            quovix::test::ws_text(R"({"event":"login","code":"0","msg":"","connId":"a4d3ae55"})"));
  ASSERT_TRUE(pump([&] { return venue->trade_link() == 2; }));

  // Below the book: nothing here is matched.
  const OrderCommand round[] = {OkxOrderRig::new_order(42, kOrdSwap, 40000 * kOrdE8),
                                OkxOrderRig::new_order(43, kOrdSwap, 40100 * kOrdE8),
                                OkxOrderRig::cancel(42)};
  const OrderCommand* ptrs[] = {&round[0], &round[1], &round[2]};
  venue->send_commands(ptrs, 3);
  ASSERT_TRUE(pump([&] { return texts(0).size() >= 4; }));
  const std::vector<std::string> sent = texts(0);
  EXPECT_EQ(
      sent[1].rfind(R"({"id":"nqv00000000002a","op":"order","args":[{"instIdCode":10459,)", 0), 0u)
      << sent[1];
  EXPECT_EQ(sent[2].rfind(R"({"id":"nqv00000000002b","op":"order",)", 0), 0u) << sent[2];
  EXPECT_EQ(sent[3], R"({"id":"cqv00000000002a","op":"cancel-order","args":[{"instIdCode":10459,)"
                     R"("clOrdId":"qv00000000002a"}]})");
  EXPECT_EQ(venue->status_counts().orders, 2);
  EXPECT_EQ(venue->status_counts().cancels, 1);

  for (const char* id : {"nqv00000000002a", "nqv00000000002b"}) {
    peer.send(0, quovix::test::ws_text(std::string(R"({"id":")") + id +
                                       R"(","op":"order","code":"0","msg":"","data":[{"ordId":"9",)"
                                       R"("ts":"1700000000000","sCode":"0","sMsg":""}]})"));
  }
  ASSERT_TRUE(pump([&] {
    collect_acks();
    return acks.size() >= 2;
  }));
  EXPECT_EQ(acks, (std::vector<uint64_t>{42, 43}));
  EXPECT_TRUE(venue->order_table().find(43) != nullptr);

  venue->disconnect();
  EXPECT_EQ(venue->trade_link(), 0);
}

TEST_F(OkxTradingThread, ARestOrderLostAfterItLeftIsInDoubtOneQueuedBehindItIsRefused) {
  // The trade link never logs in: orders go over REST, one request at a time.
  start(fake.rest_url());
  ASSERT_TRUE(pump([&] { return venue->private_up(); }));
  quovix::test::FakeReply cut;
  cut.cut_after = 0;  // the request arrives, the connection closes unanswered
  fake.fail_next("POST", "/api/v5/trade/order", 1, cut);
  const OrderCommand first = OkxOrderRig::new_order(42, kOrdSwap, 40000 * kOrdE8);
  const OrderCommand second = OkxOrderRig::new_order(43, kOrdSwap, 40000 * kOrdE8);
  const OrderCommand* p = &first;
  venue->send_commands(&p, 1);
  p = &second;
  venue->send_commands(&p, 1);
  int32_t code = 0;
  ASSERT_TRUE(pump([&] {
    return venue->order_counters().unknown_outcomes > 0 && order_event(43, &code) >= 0;
  })) << ::quovix::test::drain_log();
  EXPECT_NE(venue->order_table().find(42), nullptr);
  EXPECT_EQ(seen_type, 6);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(venue->order_table().find(43), nullptr);
  EXPECT_EQ(venue->order_counters().unknown_outcomes, 1u);
}

}  // namespace
}  // namespace quovix::venues::okx::test
