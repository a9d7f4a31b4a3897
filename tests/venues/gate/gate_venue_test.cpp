// The Gate venue on the venue thread without a live peer: attach and subscribe, connect
// and disconnect over a reactor that is never pumped, the md connection's state reports
// and open step as the connection would make them, its frames' log lines, the asynchronous
// clock probe and its reply, and the tick.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/connection.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "venues/gate/gate_md_feed.hpp"
#include "venues/gate/gate_usdt_venue.hpp"

namespace quovix::venues::gate {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

constexpr int64_t kGvtNow = 5'000'000'000'000;
constexpr int64_t kGvtSec = 1'000'000'000;
constexpr int64_t kGvtWallMs = 1'700'000'000'400;

std::vector<LinkState> gvt_links(MsgRing& ring) {
  std::vector<LinkState> out;
  while (const uint8_t* p = ring.front()) {
    EventHeader h;
    std::memcpy(&h, p, sizeof h);
    if (h.type == EventType::LinkState && h.instrument == kNoInstrumentIndex) {
      out.push_back(static_cast<LinkState>(p[64]));
    }
    ring.pop();
  }
  return out;
}

class GateVenueTest : public ::testing::Test {
 protected:
  GateVenueTest()
      : reactor(net::ReactorBackend::epoll),
        md_ring(make_msg_ring(1 << 20)),
        ev_ring(make_msg_ring(1 << 16)),
        order_ring(make_msg_ring(1 << 16)),
        table(std::make_unique<InstrumentTable>()) {
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    for (const char* s : {"BTC_USDT", "ETH_USDT", "XRP_USDT"}) {
      const uint32_t id = table->count++;
      Instrument& in = table->instruments[id];
      in.id = id;
      in.venue = id == 2 ? 1 : 0;  // XRP belongs to another venue
      in.symbol_len = static_cast<uint8_t>(std::strlen(s));
      std::memcpy(in.symbol, s, in.symbol_len);
      (void)symbols.insert(in.venue, id, s);
    }
    drain_log();
  }
  ~GateVenueTest() override {
    venue.reset();
    reactor.poll(0);
    drain_log();
  }

  // A dry run on loopback ports nothing answers.
  static GateUsdtVenueConfig config() {
    GateUsdtVenueConfig c;
    c.name = "g";
    c.dry_run = true;
    c.ws_url = "ws://127.0.0.1:1/v4/ws/usdt";
    c.rest_url = "http://127.0.0.1:1";
    return c;
  }

  void make(GateUsdtVenueConfig c = config(), bool attach = true) {
    venue = std::make_unique<GateUsdtVenue>(VenueId{0}, std::move(c));
    venue->set_clocks_for_test([this] { return wall_ms; }, [this] { return now; });
    venue->record_md_sends_for_test(&sent);
    if (!attach) return;
    venue->attach(&symbols, table.get(), &md_w, &ev_w, order_ring.get());
    const uint32_t ids[] = {0, 1, 0, 2};
    venue->subscribe(ids, 4);
    drain_log();
  }

  net::Reactor reactor;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  std::unique_ptr<MsgRing> order_ring;
  RingWriter md_w;
  RingWriter ev_w;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
  std::unique_ptr<GateUsdtVenue> venue;
  std::vector<std::string> sent;
  int64_t now = kGvtNow;
  int64_t wall_ms = kGvtWallMs;
};

TEST_F(GateVenueTest, SubscribeTakesEachOwnContractOnce) {
  make();
  EXPECT_EQ(venue->subscribed(), (std::vector<uint32_t>{0, 1}));
  GateMdFeed* feed = venue->md_feed();
  ASSERT_NE(feed, nullptr);
  EXPECT_EQ(feed->books().instruments(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(feed->book(2), nullptr);
  const std::vector<std::string> before = feed->requests();
  const uint32_t again[] = {1};
  venue->subscribe(again, 1);
  EXPECT_EQ(feed->requests(), before);
  EXPECT_EQ(venue->subscribed().size(), 2u);
}

TEST_F(GateVenueTest, ConnectBeforeAttachThrowsAndChangesNothing) {
  make(config(), false);
  try {
    venue->connect(reactor);
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "GateUsdtVenue::connect before attach");
  }
  EXPECT_FALSE(venue->connected());
  EXPECT_EQ(venue->tick_timer(), 0u);
  EXPECT_EQ(venue->rest_channel(), nullptr);
  EXPECT_FALSE(venue->md_connection_exists());
}

TEST_F(GateVenueTest, ConnectOnceDisconnectOnceAndTheClockProbeStaysSingle) {
  // A server that takes the probe and never answers keeps it in flight.
  test::FakeHttpServer server;
  test::FakeReply hang;
  hang.hang = true;
  server.set_default(hang);
  GateUsdtVenueConfig c = config();
  c.rest_url = server.url();
  make(std::move(c));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    venue->connect(reactor);
    ASSERT_TRUE(venue->connected());
    EXPECT_NE(venue->tick_timer(), 0u);
    ASSERT_NE(venue->rest_channel(), nullptr);
    EXPECT_EQ(venue->rest_channel()->max_queue(), 32u + 4u * 2u);
    EXPECT_TRUE(venue->md_connection_exists());
    EXPECT_TRUE(venue->server_time_in_flight());
    const std::size_t queued = venue->rest_channel()->queued();
    venue->request_server_time();  // one in flight: nothing more
    EXPECT_EQ(venue->rest_channel()->queued(), queued);
    venue->connect(reactor);
    const std::string log = drain_log();
    // The loopback server is named for what it is.
    EXPECT_EQ(count_of(log,
                       "g: connecting (dry_run=true, private=false, ws_orders=true, book "
                       "obu.50), local"),
              1u);
    EXPECT_EQ(count_of(log, "g: connecting (dry_run=true, private=false, ws_orders=true, book "
                            "obu.50)"),
              1u)
        << log;
    venue->disconnect();
    EXPECT_FALSE(venue->connected());
    EXPECT_EQ(venue->tick_timer(), 0u);
    EXPECT_EQ(venue->rest_channel(), nullptr);
    EXPECT_FALSE(venue->server_time_in_flight());
    venue->disconnect();
  }
  venue->connect(reactor);
  ASSERT_NE(venue->tick_timer(), 0u);
}

TEST_F(GateVenueTest, TheMdLinkReportsLiveStaleAndLostOnce) {
  make();
  GateMdFeed& feed = *venue->md_feed();
  using S = net::ConnectionState;
  venue->on_md_state(static_cast<uint8_t>(S::Resolving));
  venue->on_md_open();
  for (const uint32_t id : {0u, 1u}) EXPECT_TRUE(feed.book(id)->sync.active());
  venue->on_md_state(static_cast<uint8_t>(S::Live));
  EXPECT_EQ(venue->md_link(), 2);
  (void)drain_log();
  venue->on_md_state(static_cast<uint8_t>(S::Stale));
  EXPECT_EQ(venue->md_link(), 3);
  // Silence may have hidden updates: both books resync and ask once for a snapshot.
  for (const uint32_t id : {0u, 1u}) {
    EXPECT_EQ(feed.book(id)->sync.resyncs(), 1u);
    EXPECT_EQ(feed.book(id)->sync.resubscriptions(), 1u);
  }
  now += kGvtSec;
  venue->on_md_state(static_cast<uint8_t>(S::Live));
  venue->on_md_state(static_cast<uint8_t>(S::Stale));  // within 2 s: no second request
  for (const uint32_t id : {0u, 1u}) {
    EXPECT_EQ(feed.book(id)->sync.resyncs(), 2u);
    EXPECT_EQ(feed.book(id)->sync.resubscriptions(), 1u);
  }
  venue->on_md_state(static_cast<uint8_t>(S::Backoff));
  venue->on_md_state(static_cast<uint8_t>(S::Resolving));
  EXPECT_EQ(venue->md_link(), 1);
  EXPECT_EQ(venue->md_backoffs(), 1u);
  for (const uint32_t id : {0u, 1u}) EXPECT_FALSE(feed.book(id)->sync.active());
  EXPECT_EQ(gvt_links(*md_ring),
            (std::vector<LinkState>{LinkState::Live, LinkState::Stale, LinkState::Live,
                                    LinkState::Stale, LinkState::Disconnected}));
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "g: md channel lost"), 1u) << log;
  EXPECT_EQ(count_of(log, "book resync (explicit)"), 4u);
  // resync_books acts only on a Live channel.
  venue->resync_books();
  EXPECT_EQ(feed.book(0)->sync.resyncs(), 2u);
}

TEST_F(GateVenueTest, EachOpeningSendsTheFourSubscriptionsStampedWithTheVenueSecond) {
  make();
  struct Case {
    int64_t offset_ms;
    const char* second;
  };
  // 1,700,000,000,400 ms here: the venue second moves with the offset.
  const Case cases[] = {{0, "1700000000"}, {-1500, "1699999998"}, {700, "1700000001"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.offset_ms);
    sent.clear();
    venue->set_clock_offset_ms(k.offset_ms);
    venue->on_md_open();
    ASSERT_EQ(sent.size(), 4u);
    const std::vector<std::string>& stored = venue->md_feed()->requests();
    for (std::size_t i = 0; i < 4; ++i) {
      std::string want = stored[i];
      want.replace(kSubscribeTimeOffset, kSubscribeTimeDigits, k.second);
      EXPECT_EQ(sent[i], want);
    }
    // No session to send on: each one is reported.
    EXPECT_EQ(count_of(drain_log(), "g: could not send a subscription"), 4u);
  }
  EXPECT_EQ(venue->md_feed()->book(0)->sync.state(), BookSyncState::AwaitingSnapshot);
}

TEST_F(GateVenueTest, MalformedFramesAreThrottledAndARefusedSubscriptionIsShown) {
  make();
  std::string junk = "not json";
  junk.resize(junk.size() + kFramePadding, '\0');
  for (int i = 1; i <= 1000; ++i) {
    venue->on_md_text(std::string_view(junk.data(), 8), now + i);
    const std::string log = drain_log();
    const bool logged = log.find("g: malformed market-data frame (" + std::to_string(i) +
                                 " so far)") != std::string::npos;
    EXPECT_EQ(logged, i <= 5 || i == 1000) << i;
  }
  EXPECT_EQ(venue->md_malformed(), 1000u);
  std::string refusal =
      R"({"time":1700000000,"time_ms":1700000000001,"channel":"futures.obu","event":"subscribe",)"
      R"("payload":["ob.X.50"],"error":{"code":2,"message":"unknown contract"},"result":null,"pad":")" +
      std::string(300, 'x') + "\"}";
  const std::size_t len = refusal.size();
  refusal.resize(len + kFramePadding, '\0');
  venue->on_md_text(std::string_view(refusal.data(), len), now);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "g: market-data subscribe rejected: {\"time\":1700000000,"), 1u) << log;
  EXPECT_EQ(log.find(std::string(120, 'x')), std::string::npos);  // beyond the first 200 bytes
}

TEST_F(GateVenueTest, TheClockReplySetsTheOffsetAndWarnsBeyondOneSecond) {
  make();
  struct Case {
    int32_t status;
    std::string body;
    int64_t offset;  // after the reply
    bool warned;
    uint64_t failures;
  };
  // The wall clock reads 1,700,000,000,400 ms.
  const Case cases[] = {
      {200, R"({"server_time":1700000001900})", 1500, true, 0},
      {200, R"({"server_time":1700000001200})", 800, false, 0},
      {200, R"({"server_time":1700000001400})", 1000, false, 0},
      {200, R"({"server_time":1700000001401})", 1001, true, 0},
      {502, "<html>bad gateway</html>", 1001, false, 1},
      {200, "{}", 1001, false, 1},  // unreadable: ignored
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    net::HttpResponse reply;
    reply.status = k.status;
    reply.body = k.body;
    venue->want_clock_resync();
    venue->on_server_time(reply);
    EXPECT_EQ(venue->clock_offset_ms(), k.offset);
    EXPECT_FALSE(venue->server_time_in_flight());
    EXPECT_EQ(venue->rest_failures(), k.failures);
    const std::string log = drain_log();
    EXPECT_EQ(log.find("g: clock offset to venue is " + std::to_string(k.offset) + " ms") !=
                  std::string::npos,
              k.warned)
        << log;
  }
  EXPECT_EQ(venue->rest_replies(), 6u);
  EXPECT_EQ(venue->clock_measured_ns(), kGvtNow);
}

TEST_F(GateVenueTest, TheTickWatchesTheBooksPublishesAndRearms) {
  test::FakeHttpServer server;
  test::FakeReply hang;
  hang.hang = true;
  server.set_default(hang);
  GateUsdtVenueConfig c = config();
  c.rest_url = server.url();
  make(std::move(c));
  venue->tick(now);  // not connected: nothing
  EXPECT_EQ(venue->read_status().books_subscribed, 0u);
  venue->connect(reactor);
  venue->on_md_open();
  (void)drain_log();
  GateMdFeed& feed = *venue->md_feed();
  now += 9 * kGvtSec;
  venue->tick(now);
  EXPECT_EQ(feed.book(0)->sync.resubscriptions(), 0u);
  const VenueStatus s = venue->read_status();
  EXPECT_EQ(s.books_subscribed, 2u);
  EXPECT_EQ(s.books_synced, 0u);
  now += kGvtSec;  // ten seconds without a snapshot
  venue->tick(now);
  EXPECT_EQ(feed.book(0)->sync.resubscriptions(), 1u);
  EXPECT_EQ(feed.book(1)->sync.resubscriptions(), 1u);
  EXPECT_NE(venue->tick_timer(), 0u);
  // The probe in flight since connect is not sent again by the tick, however old.
  ASSERT_TRUE(venue->server_time_in_flight());
  const std::size_t queued = venue->rest_channel()->queued();
  now += 1'800 * kGvtSec;
  venue->tick(now);
  EXPECT_EQ(venue->rest_channel()->queued(), queued);
  // Once answered, the clock is measured again only after 30 minutes, or when wanted.
  net::HttpResponse reply;
  reply.status = 200;
  reply.body = R"({"server_time":1700000000400})";
  venue->on_server_time(reply);
  ASSERT_FALSE(venue->server_time_in_flight());
  now += 1'799 * kGvtSec;
  venue->tick(now);
  EXPECT_FALSE(venue->server_time_in_flight());
  venue->want_clock_resync();
  venue->tick(now);
  EXPECT_TRUE(venue->server_time_in_flight());
}

}  // namespace
}  // namespace quovix::venues::gate
