// The md connection over a real reactor against a loopback WebSocket peer, plain and TLS:
// what each session sends first (set_heartbeat, then the subscriptions), the answer to a
// test_request, a snapshot and its changes reaching the engine, a dropped connection
// coming back with its book synced again, a change-id gap resubscribing that one book,
// and a subscribe that adds instruments reopening the channel.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "quovix/venues/deribit/deribit_md_feed.hpp"
#include "support/eventually.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"
#include "venues/deribit/deribit_md_rig.hpp"

namespace quovix::venues::deribit {
namespace {

using md_rig::count_of;
using md_rig::DeribitRig;
using md_rig::rig_book;
using md_rig::rig_books;
using md_rig::rig_config;
using md_rig::rig_drain;
using md_rig::rig_link_states;
using md_rig::rig_log;
using md_rig::rig_resyncs;
using md_rig::RigEvent;
using md_rig::RigResync;
using quovix::test::ws_text;
using quovix::test::WsPeer;
using quovix::test::WsPeerOptions;

constexpr const char* kDclPath = "/ws/api/v2";
constexpr const char* kDclHeartbeat =
    R"({"jsonrpc":"2.0","id":3,"method":"public/set_heartbeat","params":{"interval":10}})";

WsPeerOptions dcl_peer_options(bool tls) {
  WsPeerOptions o;
  o.tls = tls;
  return o;
}

class DeribitMdLoopback : public ::testing::TestWithParam<bool>, protected DeribitRig {
 protected:
  DeribitMdLoopback() : reactor(net::ReactorBackend::epoll), peer(dcl_peer_options(GetParam())) {
    for (const char* s : {"BTC-PERPETUAL", "ETH-PERPETUAL", "SOL-PERPETUAL"}) add(s);
  }
  void TearDown() override {
    if (venue) venue->disconnect();
    venue.reset();
    (void)rig_log();
  }

  // Connected and Live, the session's requests received and the link event taken.
  void connect_live(std::vector<uint32_t> ids = {0, 1}) {
    DeribitVenueConfig c = rig_config();
    c.ws_url = peer.url(kDclPath);
    c.insecure_tls = GetParam();  // the peer's test certificate
    c.backoff_start_ms = 20;
    c.backoff_max_ms = 100;
    venue = std::make_unique<DeribitVenue>(VenueId{0}, std::move(c));
    attach(*venue);
    venue->subscribe(ids.data(), ids.size());
    venue->connect(reactor);
    ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && received(0, 2); }));
    ASSERT_EQ(rig_link_states(rig_drain(*md_ring)), std::vector<int>{2});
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
  std::vector<std::string> texts(std::size_t conn) {
    std::vector<std::string> out;
    if (peer.connections() <= conn) return out;
    for (const auto& f : peer.frames(conn)) {
      if (f.opcode == 1) out.push_back(f.payload);
    }
    return out;
  }
  bool received(std::size_t conn, std::size_t n) { return texts(conn).size() >= n; }
  // What a session should have sent first: the heartbeat, then every subscription.
  std::vector<std::string> opening() {
    std::vector<std::string> want = {kDclHeartbeat};
    for (const std::string& r : venue->md_feed()->requests()) want.push_back(r);
    return want;
  }
  DeribitBookSync& book(uint32_t id) { return venue->md_feed()->entry(id)->sync; }

  net::Reactor reactor;
  WsPeer peer;
  std::unique_ptr<DeribitVenue> venue;
};

TEST_P(DeribitMdLoopback, EachSessionEnablesHeartbeatsThenSubscribesAndAnswersTestRequests) {
  ASSERT_NO_FATAL_FAILURE(connect_live());
  EXPECT_EQ(peer.target(0), kDclPath);
  EXPECT_EQ(venue->md_channel().tls, GetParam());
  EXPECT_EQ(texts(0), opening());
  EXPECT_EQ(count_of(rig_log(), "drb: md channel -> Live"), 1u);

  peer.send(0, ws_text(rig_book("BTC-PERPETUAL", true, 10)) +
                   ws_text(rig_book("BTC-PERPETUAL", false, 11, 10)) +
                   ws_text(md_rig::kRigTestRequest));
  ASSERT_TRUE(pump([&] { return received(0, 3); }));
  EXPECT_EQ(texts(0)[2], md_rig::kRigPublicTest);
  EXPECT_EQ(rig_books(rig_drain(*md_ring), 0), (std::vector<uint64_t>{10, 11}));
  EXPECT_TRUE(book(0).synced());
  EXPECT_EQ(venue->md_frames(), 3u);
  EXPECT_EQ(venue->md_feed()->counters().test_requests, 1u);
  EXPECT_EQ(venue->md_channel().send_failures, 0u);
}

TEST_P(DeribitMdLoopback, ADroppedConnectionComesBackAndItsBookSyncsAgain) {
  ASSERT_NO_FATAL_FAILURE(connect_live());
  peer.send(0, ws_text(rig_book("BTC-PERPETUAL", true, 10)));
  ASSERT_TRUE(pump([&] { return book(0).synced(); }));
  (void)rig_log();

  peer.close(0);
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && received(1, 2); }));
  EXPECT_EQ(texts(1), opening());
  EXPECT_EQ(count_of(rig_log(), "drb: md channel lost"), 1u);
  // The old chain is gone: the book waits for the new session's snapshot.
  EXPECT_EQ(book(0).state(), BookSyncState::AwaitingSnapshot);
  peer.send(1, ws_text(rig_book("BTC-PERPETUAL", false, 11, 10)) +
                   ws_text(rig_book("BTC-PERPETUAL", true, 50)));
  ASSERT_TRUE(pump([&] { return book(0).synced(); }));
  const std::vector<RigEvent> events = rig_drain(*md_ring);
  EXPECT_EQ(rig_link_states(events), (std::vector<int>{0, 2}));
  EXPECT_EQ(rig_books(events, 0), (std::vector<uint64_t>{10, 50}));
  EXPECT_GE(venue->md_backoffs(), 1u);
}

TEST_P(DeribitMdLoopback, AChangeIdGapResubscribesThatBook) {
  ASSERT_NO_FATAL_FAILURE(connect_live());
  peer.send(0, ws_text(rig_book("BTC-PERPETUAL", true, 10)) +
                   ws_text(rig_book("BTC-PERPETUAL", false, 13, 12)));
  ASSERT_TRUE(pump([&] { return received(0, 4); }));
  const std::vector<std::string> sent = texts(0);
  EXPECT_EQ(sent[2],
            R"({"jsonrpc":"2.0","id":20,"method":"public/unsubscribe","params":{"channels":)"
            R"(["book.BTC-PERPETUAL.100ms"]}})");
  EXPECT_EQ(sent[3], R"({"jsonrpc":"2.0","id":21,"method":"public/subscribe","params":{"channels":)"
                     R"(["book.BTC-PERPETUAL.100ms"]}})");
  std::string log = rig_log();
  EXPECT_EQ(count_of(log,
                     "drb: BTC-PERPETUAL book resync (sequence gap): book at update 10, "
                     "next update 13 (previous 12)"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "drb: resubscribing BTC-PERPETUAL for a fresh snapshot"), 1u) << log;
  EXPECT_EQ(rig_resyncs(rig_drain(*md_ring)), (std::vector<RigResync>{{0, 1}}));

  // The fresh snapshot the subscription brings syncs the book again.
  peer.send(0, ws_text(rig_book("BTC-PERPETUAL", true, 30)));
  ASSERT_TRUE(pump([&] { return book(0).synced(); }));
  log = rig_log();
  EXPECT_EQ(count_of(log, "drb: BTC-PERPETUAL book synced again after "), 1u) << log;
  EXPECT_EQ(count_of(log, " ms (1 re-subscriptions so far)"), 1u) << log;
  EXPECT_EQ(rig_books(rig_drain(*md_ring), 0), std::vector<uint64_t>{30});
}

TEST_P(DeribitMdLoopback, ASubscribeThatAddsInstrumentsReopensTheChannel) {
  ASSERT_NO_FATAL_FAILURE(connect_live({0}));
  (void)rig_log();
  const std::vector<uint32_t> more = {2, 0};
  venue->subscribe(more.data(), more.size());
  // The stop reports its states at once: the engine hears the channel go down.
  EXPECT_EQ(rig_link_states(rig_drain(*md_ring)), std::vector<int>{0});
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && received(1, 2); }));
  EXPECT_EQ(texts(1), opening());
  EXPECT_NE(texts(1)[1].find(R"("trades.SOL-PERPETUAL.100ms")"), std::string::npos);
  EXPECT_EQ(count_of(rig_log(), "drb: md channel lost"), 1u);
  EXPECT_EQ(rig_link_states(rig_drain(*md_ring)), std::vector<int>{2});

  // Ids it has already change nothing: no stop, so nothing reaches the engine.
  venue->subscribe(more.data(), more.size());
  EXPECT_EQ(venue->md_link(), 2);
  EXPECT_TRUE(rig_drain(*md_ring).empty());
  EXPECT_EQ(venue->subscribed(), (std::vector<uint32_t>{0, 2}));
}

INSTANTIATE_TEST_SUITE_P(DeribitMdStreams, DeribitMdLoopback, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Tls" : "Plain");
                         });

}  // namespace
}  // namespace quovix::venues::deribit
