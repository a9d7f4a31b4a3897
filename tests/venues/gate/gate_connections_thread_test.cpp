// The Gate md connection over a real reactor against a loopback WebSocket peer, plain and
// TLS: the upgrade's decimal-size header, the four subscriptions each session sends first,
// a snapshot and its updates reaching the engine, a gap resubscribing that one book, a
// dropped connection coming back with its book waiting for a snapshot, and a subscribe that
// adds a contract reopening the channel.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"
#include "venues/gate/gate_md_feed.hpp"
#include "venues/gate/gate_usdt_venue.hpp"

namespace quovix::venues::gate {
namespace {

using quovix::test::count_of;
using quovix::test::drain_log;
using quovix::test::ws_text;
using quovix::test::WsPeer;
using quovix::test::WsPeerOptions;

constexpr const char* kGclPath = "/v4/ws/usdt";

std::string gcl_obu(const std::string& contract, bool full, uint64_t first, uint64_t last) {
  return std::string(R"({"time":1700000000,"time_ms":1700000000123,"channel":"futures.obu",)") +
         R"("event":"update","result":{"t":1700000000120,"full":)" + (full ? "true" : "false") +
         R"(,"s":"ob.)" + contract + R"(.50","U":)" + std::to_string(first) + R"(,"u":)" +
         std::to_string(last) + R"(,"b":[["100","1"]],"a":[["101","2"]]}})";
}

// The stored text with its send second zeroed again.
std::string gcl_unstamped(std::string text) {
  if (text.size() >= kSubscribeTimeOffset + kSubscribeTimeDigits) {
    text.replace(kSubscribeTimeOffset, kSubscribeTimeDigits, kSubscribeTimeDigits, '0');
  }
  return text;
}

WsPeerOptions gcl_peer_options(bool tls) {
  WsPeerOptions o;
  o.tls = tls;
  return o;
}

class GateMdLoopback : public ::testing::TestWithParam<bool> {
 protected:
  GateMdLoopback()
      : reactor(net::ReactorBackend::epoll),
        peer(gcl_peer_options(GetParam())),
        md_ring(make_msg_ring(1 << 20)),
        ev_ring(make_msg_ring(1 << 16)),
        order_ring(make_msg_ring(1 << 16)),
        table(std::make_unique<InstrumentTable>()) {
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    for (const char* s : {"BTC_USDT", "ETH_USDT"}) {
      const uint32_t id = table->count++;
      Instrument& in = table->instruments[id];
      in.id = id;
      in.venue = 0;
      in.symbol_len = static_cast<uint8_t>(std::strlen(s));
      std::memcpy(in.symbol, s, in.symbol_len);
      (void)symbols.insert(0, id, s);
    }
    (void)drain_log();
  }
  void TearDown() override {
    if (venue) venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)drain_log();
  }

  void connect_live(std::vector<uint32_t> ids = {0}) {
    GateUsdtVenueConfig c;
    c.name = "g";
    c.dry_run = true;
    c.ws_url = peer.url(kGclPath);
    c.rest_url = "http://127.0.0.1:1";
    c.insecure_tls = GetParam();  // the peer's test certificate
    c.backoff_start_ms = 20;
    c.backoff_max_ms = 100;
    venue = std::make_unique<GateUsdtVenue>(VenueId{0}, std::move(c));
    venue->attach(&symbols, table.get(), &md_w, &ev_w, order_ring.get());
    venue->subscribe(ids.data(), ids.size());
    venue->connect(reactor);
    ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && texts(0).size() >= 4; }));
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
  // The texts conn received, pings left out (the tick sends them), send seconds zeroed.
  std::vector<std::string> texts(std::size_t conn) {
    std::vector<std::string> out;
    if (peer.connections() <= conn) return out;
    for (const auto& f : peer.frames(conn)) {
      if (f.opcode == 1 && f.payload.find("futures.ping") == std::string::npos) {
        out.push_back(gcl_unstamped(f.payload));
      }
    }
    return out;
  }
  std::vector<uint64_t> books() {
    std::vector<uint64_t> out;
    while (const uint8_t* p = md_ring->front()) {
      EventHeader h;
      std::memcpy(&h, p, sizeof h);
      if (h.type == EventType::BookSnapshot || h.type == EventType::BookUpdate) {
        BookEvent e;
        std::memcpy(&e, p, sizeof e);
        out.push_back(e.last_update_id);
      }
      md_ring->pop();
    }
    return out;
  }
  GateBookSync& book(uint32_t id) { return venue->md_feed()->book(id)->sync; }

  net::Reactor reactor;
  WsPeer peer;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  std::unique_ptr<MsgRing> order_ring;
  RingWriter md_w;
  RingWriter ev_w;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
  std::unique_ptr<GateUsdtVenue> venue;
};

TEST_P(GateMdLoopback, EachSessionAsksForDecimalSizesAndSubscribesTheFourChannels) {
  ASSERT_NO_FATAL_FAILURE(connect_live());
  EXPECT_EQ(peer.target(0), kGclPath);
  EXPECT_NE(peer.request(0).find("\r\nX-Gate-Size-Decimal: 1\r\n"), std::string::npos);
  const std::vector<std::string> sent = texts(0);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 4), venue->md_feed()->requests());
  peer.send(0, ws_text(gcl_obu("BTC_USDT", true, 100, 100)) +
                   ws_text(gcl_obu("BTC_USDT", false, 101, 105)) +
                   ws_text(gcl_obu("BTC_USDT", false, 106, 110)));
  ASSERT_TRUE(pump([&] { return book(0).update_id() == 110; }));
  EXPECT_EQ(books(), (std::vector<uint64_t>{100, 105, 110}));
  EXPECT_TRUE(book(0).synced());
  EXPECT_EQ(count_of(drain_log(), "g: md channel -> Live"), 1u);
}

TEST_P(GateMdLoopback, AGapResubscribesThatBookOnlyForAFreshSnapshot) {
  ASSERT_NO_FATAL_FAILURE(connect_live({0, 1}));
  peer.send(0, ws_text(gcl_obu("BTC_USDT", true, 100, 100)) +
                   ws_text(gcl_obu("ETH_USDT", true, 7, 7)) +
                   ws_text(gcl_obu("BTC_USDT", false, 105, 115)));
  ASSERT_TRUE(pump([&] { return texts(0).size() >= 6; }));
  const std::vector<std::string> sent = texts(0);
  EXPECT_EQ(sent[4],
            R"({"time":0000000000,"channel":"futures.obu","event":"unsubscribe","payload":["ob.BTC_USDT.50"]})");
  EXPECT_EQ(sent[5],
            R"({"time":0000000000,"channel":"futures.obu","event":"subscribe","payload":["ob.BTC_USDT.50"]})");
  EXPECT_FALSE(book(0).synced());
  EXPECT_TRUE(book(1).synced());
  peer.send(0, ws_text(gcl_obu("BTC_USDT", true, 200, 200)));
  ASSERT_TRUE(pump([&] { return book(0).synced(); }));
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "g: resubscribing BTC_USDT for a fresh snapshot"), 1u) << log;
  EXPECT_EQ(count_of(log, "g: BTC_USDT book resync (sequence gap)"), 1u);
}

TEST_P(GateMdLoopback, ADroppedConnectionComesBackAndSubscribesAgain) {
  ASSERT_NO_FATAL_FAILURE(connect_live());
  peer.send(0, ws_text(gcl_obu("BTC_USDT", true, 100, 100)));
  ASSERT_TRUE(pump([&] { return book(0).synced(); }));
  (void)drain_log();
  peer.close(0);
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && texts(1).size() >= 4; }));
  const std::vector<std::string> again = texts(1);
  EXPECT_EQ(std::vector<std::string>(again.begin(), again.begin() + 4),
            venue->md_feed()->requests());
  EXPECT_EQ(book(0).state(), BookSyncState::AwaitingSnapshot);
  EXPECT_EQ(count_of(drain_log(), "g: md channel lost"), 1u);
  EXPECT_GE(venue->md_backoffs(), 1u);
}

TEST_P(GateMdLoopback, SubscribingAnotherContractReopensTheChannelForTheWholeSet) {
  ASSERT_NO_FATAL_FAILURE(connect_live());
  const uint32_t eth[] = {1};
  venue->subscribe(eth, 1);
  ASSERT_TRUE(pump([&] { return peer.close_code(0) == 1000 && texts(1).size() >= 4; }));
  EXPECT_EQ(texts(1)[0],
            R"({"time":0000000000,"channel":"futures.obu","event":"subscribe","payload":["ob.BTC_USDT.50","ob.ETH_USDT.50"]})");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, GateMdLoopback, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Tls") : std::string("Plain");
                         });

}  // namespace
}  // namespace quovix::venues::gate
