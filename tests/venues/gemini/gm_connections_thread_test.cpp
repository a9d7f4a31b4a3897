// The Gemini md connection over a real reactor against a loopback WebSocket peer, plain
// and TLS: the subscriptions and the clock request of each session, the clock offset the
// reply sets, books synced and reaching the engine's ring, a gap resubscribing one depth
// stream for a fresh book, the venue's own pings, a dropped connection coming back with
// its books synced again, and a clean disconnect.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"
#include "quovix/net/reactor.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/gm_md_feed.hpp"

namespace quovix::venues::gemini {
namespace {

using quovix::test::drain_log;
using quovix::test::WsPeer;
using quovix::test::WsPeerOptions;

constexpr const char* kGctMdSub =
    R"({"id":"md","method":"subscribe","params":["btcusd@depth@100ms","btcusd@bookTicker","btcusd@trade",)"
    R"("ethusd@depth@100ms","ethusd@bookTicker","ethusd@trade"]})";
constexpr const char* kGctPerpSub =
    R"({"id":"perp","method":"subscribe","params":["ethusd@markPrice","ethusd@fundingAmount"]})";
constexpr const char* kGctTime = R"({"id":"time","method":"time"})";
constexpr const char* kGctPing = R"({"id":"ping","method":"ping"})";

std::string gct_depth(const char* symbol, uint64_t first, uint64_t last) {
  return std::string(R"({"e":"depthUpdate","s":")") + symbol + R"(","E":1,"U":)" +
         std::to_string(first) + R"(,"u":)" + std::to_string(last) +
         R"(,"b":[["100","1"]],"a":[["101","2"]]})";
}

WsPeerOptions gct_peer_options(bool tls) {
  WsPeerOptions o;
  o.tls = tls;
  return o;
}

class GeminiMdLoopback : public ::testing::TestWithParam<bool> {
 protected:
  GeminiMdLoopback()
      : reactor(net::ReactorBackend::epoll), peer(gct_peer_options(GetParam())), rings(1 << 22) {
    rings.add("BTCUSD");
    rings.add("ETHUSD");
    rings.table->instruments[1].asset_class = AssetClass::Perpetual;
    (void)drain_log();
  }
  void TearDown() override {
    if (venue) venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)drain_log();
  }

  void connect() {
    GeminiVenueConfig c;
    c.name = "g";
    c.dry_run = true;
    c.ws_url = peer.url("/v1/marketdata");
    c.rest_url = http.url();
    c.insecure_tls = GetParam();  // the peer's test certificate
    c.stale_ms = 20000;
    c.dead_ms = 40000;
    c.ping_interval_ms = 1000;
    c.backoff_start_ms = 20;
    c.backoff_max_ms = 100;
    c.record_raw = record_dir;
    venue = std::make_unique<GeminiVenue>(VenueId{0}, std::move(c));
    rings.attach(*venue);
    const uint32_t ids[] = {0, 1};
    venue->subscribe(ids, 2);
    venue->connect(reactor);
    ASSERT_TRUE(venue->connected());
    ASSERT_NE(venue->tick_timer(), 0u);
  }
  // The session's subscriptions and clock request arrived on conn; its books then sync.
  void sync_session(std::size_t conn, uint64_t base) {
    ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && texts(conn).size() >= 3; }));
    const auto got = texts(conn);
    EXPECT_EQ(got[0], kGctMdSub);
    EXPECT_EQ(got[1], kGctPerpSub);
    EXPECT_EQ(got[2], kGctTime);
    EXPECT_EQ(peer.target(conn), "/v1/marketdata?snapshot=-1");
    peer.send(conn, quovix::test::ws_text(gct_depth("BTCUSD", base, base + 10)));
    peer.send(conn, quovix::test::ws_text(gct_depth("ethusd", base, base + 20)));
    ASSERT_TRUE(pump([&] { return synced() == 2; }));
  }

  template <class F>
  bool pump(F done, int seconds = 10) {
    return quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::seconds(seconds));
  }
  uint32_t synced() { return venue->md_feed() == nullptr ? 0 : venue->md_feed()->books().synced(); }
  std::vector<std::string> texts(std::size_t conn) const {
    std::vector<std::string> out;
    for (const auto& f : peer.frames(conn)) {
      if (f.opcode == 1) out.push_back(f.payload);
    }
    return out;
  }
  std::size_t count_text(std::size_t conn, const std::string& text) const {
    std::size_t n = 0;
    for (const std::string& t : texts(conn)) n += t == text;
    return n;
  }
  // The book events on the md ring, as (type, instrument, last update id).
  struct Taken {
    EventType type;
    uint32_t instrument;
    uint64_t last;
  };
  void take(std::vector<Taken>& out) {
    for (const auto& e : quovix::test::rig_drain(*rings.md_ring)) {
      const auto type = static_cast<EventType>(e.type());
      if (type == EventType::BookSnapshot || type == EventType::BookUpdate) {
        out.push_back({type, e.instrument(), e.at<uint64_t>(offsetof(BookEvent, last_update_id))});
      }
    }
  }

  net::Reactor reactor;
  WsPeer peer;
  quovix::test::FakeHttpServer http;
  quovix::test::VenueRig rings;
  std::string record_dir;
  std::unique_ptr<GeminiVenue> venue;
};

TEST_P(GeminiMdLoopback, BooksSyncAndReachTheEngineAndTheClockReplySetsTheOffset) {
  connect();
  sync_session(0, 100);
  peer.send(0, quovix::test::ws_text(gct_depth("BTCUSD", 105, 120)));
  std::vector<Taken> got;
  ASSERT_TRUE(pump([&] {
    take(got);
    return got.size() >= 3;
  }));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, EventType::BookSnapshot);
  EXPECT_EQ(got[0].instrument, 0u);
  EXPECT_EQ(got[0].last, 110u);
  EXPECT_EQ(got[1].type, EventType::BookSnapshot);
  EXPECT_EQ(got[1].instrument, 1u);
  EXPECT_EQ(got[2].type, EventType::BookUpdate);
  EXPECT_EQ(got[2].last, 120u);

  EXPECT_TRUE(venue->time_request_pending());
  const int64_t ahead = 2500;
  peer.send(0, quovix::test::ws_text(R"({"id":"time","status":200,"result":{"serverTime":)" +
                                     std::to_string(venue->wall_ms() + ahead) + "}}"));
  ASSERT_TRUE(pump([&] { return !venue->time_request_pending(); }));
  // The reply took a moment on the way: the offset is a little short of what was sent.
  EXPECT_LE(venue->clock_offset_ms(), ahead);
  EXPECT_GT(venue->clock_offset_ms(), ahead - 1000);
  const auto clock = venue->nonce_clock().venue_now_ms();
  EXPECT_EQ(clock.venue_ms - clock.wall_ms, venue->clock_offset_ms());
  EXPECT_NE(drain_log().find("g: clock offset to venue is"), std::string::npos);
  // The venue's own ping follows once its interval passed.
  ASSERT_TRUE(pump([&] { return count_text(0, kGctPing) >= 1; }, 5));
  venue->publish_status();
  const VenueStatus s = venue->read_status();
  EXPECT_EQ(s.md_state, 2);
  EXPECT_EQ(s.books_synced, 2u);
  EXPECT_EQ(s.books_subscribed, 2u);
  EXPECT_EQ(s.clock_offset_ms, venue->clock_offset_ms());
  EXPECT_EQ(s.md_msgs, 4);  // three depth frames and the clock reply
}

TEST_P(GeminiMdLoopback, AGapResubscribesTheDepthStreamForAFreshBook) {
  connect();
  sync_session(0, 100);
  peer.send(0, quovix::test::ws_text(gct_depth("ETHUSD", 150, 160)));
  const std::string unsub =
      R"({"id":"unsub-1","method":"unsubscribe","params":["ethusd@depth@100ms"]})";
  const std::string resub =
      R"({"id":"resub-1","method":"subscribe","params":["ethusd@depth@100ms"]})";
  ASSERT_TRUE(pump([&] { return count_text(0, resub) == 1; }));
  EXPECT_EQ(count_text(0, unsub), 1u);
  EXPECT_EQ(synced(), 1u);
  // Depth still in flight before the unsubscribe is answered does not count.
  peer.send(0, quovix::test::ws_text(gct_depth("ETHUSD", 161, 170)));
  peer.send(0, quovix::test::ws_text(R"({"id":"unsub-1","status":200})"));
  peer.send(0, quovix::test::ws_text(R"({"id":"resub-1","status":200})"));
  peer.send(0, quovix::test::ws_text(gct_depth("ETHUSD", 400, 420)));
  ASSERT_TRUE(pump([&] { return synced() == 2; }));
  EXPECT_EQ(venue->md_feed()->counters().resubscribing_drops, 1u);
  EXPECT_EQ(venue->md_feed()->book(1)->sync.update_id(), 420u);
  const std::string log = drain_log();
  EXPECT_NE(log.find("g: resubscribing ETHUSD for a fresh snapshot"), std::string::npos) << log;
  EXPECT_NE(log.find("g: ETHUSD book synced again after"), std::string::npos) << log;
}

TEST_P(GeminiMdLoopback, ADroppedLinkComesBackSubscribedAndItsBooksSyncAgain) {
  connect();
  sync_session(0, 100);
  peer.reset(0);
  ASSERT_TRUE(pump([&] { return venue->md_link() != 2; }));
  EXPECT_EQ(synced(), 0u);
  sync_session(1, 900);
  EXPECT_GE(venue->md_backoffs(), 1u);
  EXPECT_NE(drain_log().find("g: md channel lost"), std::string::npos);
}

TEST_P(GeminiMdLoopback, ASubscribeAfterConnectStartsAFreshSession) {
  connect();
  sync_session(0, 100);
  const uint32_t again = 0;
  venue->subscribe(&again, 1);
  EXPECT_EQ(venue->instrument_ids(), (std::vector<uint32_t>{0, 1}));
  // The old session is closed cleanly and the loss told before the new one comes up.
  ASSERT_TRUE(pump([&] { return peer.close_code(0) == 1000; }));
  EXPECT_NE(drain_log().find("g: md channel lost"), std::string::npos);
  sync_session(1, 700);
  EXPECT_EQ(venue->md_backoffs(), 0u);
}

TEST_P(GeminiMdLoopback, DisconnectClosesTheLinkAndStopsTheBooks) {
  connect();
  sync_session(0, 100);
  venue->disconnect();
  EXPECT_FALSE(venue->connected());
  EXPECT_EQ(venue->tick_timer(), 0u);
  EXPECT_EQ(venue->rest_channel(), nullptr);
  EXPECT_EQ(synced(), 0u);
  ASSERT_TRUE(pump([&] { return peer.close_code(0) == 1000; }));
  // A tick after the disconnect does nothing and arms nothing.
  venue->tick(net::Reactor::monotonic_ns() + 60'000'000'000);
  EXPECT_EQ(venue->tick_timer(), 0u);
}

TEST_P(GeminiMdLoopback, TheRawCaptureHoldsEveryMdFrameAsReceived) {
  // One directory per process: other builds' runs of this test share the temp dir.
  record_dir = ::testing::TempDir() + "gm_raw_" + (GetParam() ? "tls_" : "plain_") +
               std::to_string(::getpid());
  std::filesystem::create_directories(record_dir);
  const std::string path = record_dir + "/g-md.jsonl";
  std::filesystem::remove(path);
  connect();
  sync_session(0, 100);
  venue->disconnect();  // flushes the capture
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t tab = lines[i].find('\t');
    ASSERT_NE(tab, std::string::npos);
    EXPECT_GT(std::stoll(lines[i].substr(0, tab)), 0);
    EXPECT_EQ(lines[i].substr(tab + 1),
              gct_depth(i == 0 ? "BTCUSD" : "ethusd", 100, i == 0 ? 110 : 120));
  }
  std::filesystem::remove_all(record_dir);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, GeminiMdLoopback, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Tls" : "Plain";
                         });

}  // namespace
}  // namespace quovix::venues::gemini
