// The OKX venue without a connection: what attach sorts, what subscribe prepares, how the
// md connection's states become link events and book resyncs, the clock requests and
// their replies, the interim refusal of orders, and the status block.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "quovix/venues/okx/okx_md_feed.hpp"
#include "venues/okx/okx_venue_rig.hpp"
#include "venues/paper_test_support.hpp"

namespace quovix::venues::okx {
namespace {

using test::count_of;
using test::OkxRig;
using test::rig_config;
using test::rig_drain;
using test::rig_link_states;
using test::rig_log;
using test::rig_resyncs;

constexpr int64_t kVenT0 = 5'000'000'000'000;
constexpr int64_t kVenSecond = 1'000'000'000;
constexpr int64_t kVenLocalMs = 1'700'000'000'000;

struct VenRequest {
  std::string method;
  std::string target;
  std::string headers;
  std::function<void(const net::HttpResponse&)> reply;
};

class OkxVenueTest : public ::testing::Test, protected OkxRig {
 protected:
  ~OkxVenueTest() override {
    venue.reset();
    (void)rig_log();
  }

  void make(OkxVenueConfig config = rig_config(), std::vector<uint32_t> ids = {0, 1}) {
    if (table->count == 0) {
      add("BTC-USDT-SWAP");
      add("ETH-USDT");
    }
    venue = std::make_unique<OkxVenue>(VenueId{0}, std::move(config), "", "", "");
    venue->set_clocks_for_test([this] { return wall; }, [this] { return now; });
    venue->set_rest_sender_for_test([this](std::string_view method, std::string_view target,
                                           std::string_view headers,
                                           std::function<void(const net::HttpResponse&)> reply) {
      if (refuse_rest) return false;
      requests.push_back(VenRequest{std::string(method), std::string(target), std::string(headers),
                                    std::move(reply)});
      return true;
    });
    attach(*venue);
    venue->subscribe(ids.data(), ids.size());
    (void)rig_log();
  }

  // The md connection's open step and every book armed, the link Live.
  void go_live() {
    for (const uint8_t s : {1, 2, 4, 5, 6}) venue->on_md_state(s);
    venue->on_md_open();
    venue->on_md_state(7);
    (void)rig_drain(*md_ring);
    (void)rig_log();
  }

  // The response views its body: the text lives in the fixture.
  net::HttpResponse time_reply(int64_t ts_ms, int status = 200) {
    bodies.push_back(std::make_unique<std::string>(R"({"code":"0","msg":"","data":[{"ts":")" +
                                                   std::to_string(ts_ms) + R"("}]})"));
    net::HttpResponse r;
    r.status = status;
    r.body = *bodies.back();
    return r;
  }

  std::unique_ptr<OkxVenue> venue;
  std::vector<VenRequest> requests;
  std::vector<std::unique_ptr<std::string>> bodies;
  bool refuse_rest = false;
  int64_t now = kVenT0;
  int64_t wall = kVenLocalMs;
};

TEST_F(OkxVenueTest, AttachSortsSwapsAndSpotIntoTheReplayTypes) {
  struct Case {
    std::vector<const char*> symbols;
    std::vector<std::string_view> types;
    std::vector<uint8_t> kinds;
  };
  const Case cases[] = {
      {{"BTC-USDT-SWAP"}, {"SWAP"}, {0}},
      {{"ETH-USDT"}, {"SPOT"}, {1}},
      {{"btc-usdt-swap", "ETH-USDT"}, {"SWAP", "SPOT"}, {0, 1}},
      {{}, {"SWAP"}, {}},
      // An underscore, or the bare word, is no swap suffix.
      {{"BTC_USDT_SWAP", "SWAP"}, {"SPOT"}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbols.empty() ? "none" : c.symbols[0]);
    OkxRig rig;
    for (const char* s : c.symbols) rig.add(s);
    OkxVenue v(VenueId{0}, rig_config(), "", "", "");
    rig.attach(v);
    EXPECT_EQ(v.inst_types(), c.types);
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      EXPECT_EQ(v.instrument_kind(static_cast<uint32_t>(i)), c.kinds[i]);
    }
  }
}

TEST_F(OkxVenueTest, FindInstrumentTakesAnyCaseOfASubscribedInstrumentOnly) {
  add("BTC-USDT-SWAP");
  add("ETH-USDT");
  add("SOL-USDT", /*venue=*/1);
  make(rig_config(), {0});
  EXPECT_EQ(venue->find_instrument("btc-usdt-swap"), 0u);
  EXPECT_EQ(venue->find_instrument("ETH-USDT"), kNoInstrument);  // not subscribed
  EXPECT_EQ(venue->find_instrument("SOL-USDT"), kNoInstrument);  // another venue's
  EXPECT_EQ(venue->find_instrument("XRP-USDT"), kNoInstrument);
}

TEST_F(OkxVenueTest, SubscriptionRequestsAreTheExactTexts) {
  make(rig_config(), {0});
  const std::vector<std::string> swap_only = venue->md_requests();
  ASSERT_EQ(swap_only.size(), 2u);
  EXPECT_EQ(swap_only[0],
            R"({"id":"md","op":"subscribe","args":[{"channel":"books","instId":"BTC-USDT-SWAP"},)"
            R"({"channel":"bbo-tbt","instId":"BTC-USDT-SWAP"},)"
            R"({"channel":"trades","instId":"BTC-USDT-SWAP"}]})");
  EXPECT_EQ(swap_only[1], R"({"id":"perp","op":"subscribe","args":[)"
                          R"({"channel":"mark-price","instId":"BTC-USDT-SWAP"},)"
                          R"({"channel":"funding-rate","instId":"BTC-USDT-SWAP"},)"
                          R"({"channel":"open-interest","instId":"BTC-USDT-SWAP"},)"
                          R"({"channel":"index-tickers","instId":"BTC-USDT"}]})");

  // Spot alone: one md request, no perp request.
  OkxRig rig;
  rig.add("ETH-USDT");
  OkxVenueConfig tbt = rig_config();
  tbt.depth_channel = kDepthBooks50Tbt;
  OkxVenue spot(VenueId{0}, tbt, "", "", "");
  rig.attach(spot);
  const uint32_t ids[] = {0, 0};  // the second is a repeat
  spot.subscribe(ids, 2);
  EXPECT_EQ(spot.subscribed().size(), 1u);
  ASSERT_EQ(spot.md_requests().size(), 1u);
  EXPECT_EQ(spot.md_requests()[0], R"({"id":"md","op":"subscribe","args":[)"
                                   R"({"channel":"books50-l2-tbt","instId":"ETH-USDT"},)"
                                   R"({"channel":"bbo-tbt","instId":"ETH-USDT"},)"
                                   R"({"channel":"trades","instId":"ETH-USDT"}]})");
}

TEST_F(OkxVenueTest, SwapsOnDifferentIndexesGetAnIndexTickerEach) {
  add("BTC-USDT-SWAP");
  add("ETH-USDT-SWAP");
  make(rig_config(), {0, 1});
  const std::string perp = venue->md_requests().at(1);
  EXPECT_EQ(count_of(perp, R"("index-tickers","instId":"BTC-USDT")"), 1u) << perp;
  EXPECT_EQ(count_of(perp, R"("index-tickers","instId":"ETH-USDT")"), 1u) << perp;
  const auto& index = venue->md_feed()->parser_state().index_list;
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[1].name, "ETH-USDT");
  EXPECT_EQ(index[1].instrument, 1u);
}

TEST_F(OkxVenueTest, LinkStatesBecomeEventsAndLossDisarmsTheBooks) {
  make();
  // Connecting is never published; Live once the subscriptions went.
  for (const uint8_t s : {1, 2, 3, 4, 5, 6}) venue->on_md_state(s);
  EXPECT_EQ(venue->md_link(), kLinkConnecting);
  EXPECT_TRUE(rig_link_states(rig_drain(*md_ring)).empty());
  venue->on_md_open();
  venue->on_md_state(7);
  EXPECT_EQ(rig_link_states(rig_drain(*md_ring)), std::vector<int>({2}));
  EXPECT_EQ(count_of(rig_log(), "okx1: md channel -> Live"), 1u);
  ASSERT_TRUE(venue->md_feed()->book(0)->armed());

  // Stale then Live again: both published, the books stay armed and resync.
  venue->on_md_state(8);
  venue->on_md_state(7);
  const std::vector<test::RigEvent> stale = rig_drain(*md_ring);
  EXPECT_EQ(rig_link_states(stale), std::vector<int>({3, 2}));
  EXPECT_EQ(rig_resyncs(stale), std::vector<uint32_t>({4, 4}));  // explicit, per book
  EXPECT_TRUE(venue->md_feed()->book(0)->armed());

  // A back-off while Live: one Disconnected, one line, the books disarmed; a second
  // back-off only counts a reconnect.
  venue->on_md_state(10);
  venue->on_md_state(10);
  EXPECT_EQ(rig_link_states(rig_drain(*md_ring)), std::vector<int>({0}));
  EXPECT_EQ(count_of(rig_log(), "okx1: md channel lost"), 1u);
  EXPECT_FALSE(venue->md_feed()->book(0)->armed());
  EXPECT_EQ(venue->md_reconnects(), 2u);

  // Live to Connecting (a new session) is a loss too; closing (9, then 0) while Live
  // reports it once.
  go_live();
  venue->on_md_state(5);
  EXPECT_EQ(rig_link_states(rig_drain(*md_ring)), std::vector<int>({0}));
  EXPECT_EQ(count_of(rig_log(), "okx1: md channel lost"), 1u);
  go_live();
  venue->on_md_state(9);
  venue->on_md_state(0);
  EXPECT_EQ(rig_link_states(rig_drain(*md_ring)), std::vector<int>({0}));
  EXPECT_EQ(count_of(rig_log(), "okx1: md channel lost"), 1u);
}

TEST_F(OkxVenueTest, StaleTwiceWithinTwoSecondsResubscribesEachBookOnce) {
  make();
  go_live();
  venue->on_md_state(8);
  venue->on_md_state(7);
  now += kVenSecond;
  venue->on_md_state(8);
  const OkxBookState* b = venue->md_feed()->book(0);
  EXPECT_EQ(b->sync.resubscriptions(), 1u);
  EXPECT_TRUE(b->sync.resubscribe_pending());
  // The tick makes it once 2 s have passed since the first.
  venue->set_connected_for_test(true);
  now += kVenSecond;
  venue->tick(now);
  EXPECT_EQ(b->sync.resubscriptions(), 2u);
  EXPECT_FALSE(b->sync.resubscribe_pending());
}

TEST_F(OkxVenueTest, ResyncBooksActsOnlyWhileLive) {
  make();
  go_live();
  venue->on_md_state(8);
  (void)rig_drain(*md_ring);
  venue->resync_books();  // Stale: the silence already resynced them
  EXPECT_TRUE(rig_resyncs(rig_drain(*md_ring)).empty());
  venue->on_md_state(7);
  (void)rig_drain(*md_ring);
  now += 3 * kVenSecond;
  venue->resync_books();
  EXPECT_EQ(rig_resyncs(rig_drain(*md_ring)), std::vector<uint32_t>({4, 4}));
  EXPECT_EQ(venue->md_feed()->book(1)->sync.resubscriptions(), 2u);
}

TEST_F(OkxVenueTest, TheClockIsAskedWhenSuspectOrStaleAndOnlyOnceAtATime) {
  make();
  venue->set_connected_for_test(true);
  venue->tick(now);  // never measured: asks
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v5/public/time");
  EXPECT_EQ(requests[0].headers, "x-simulated-trading: 1\r\n");
  venue->tick(now + kVenSecond);  // in flight: no second request
  EXPECT_EQ(requests.size(), 1u);

  // 1000 ms off is within the venue's tolerance and says nothing; 1001 warns.
  requests[0].reply(time_reply(kVenLocalMs + 1000));
  EXPECT_EQ(venue->clock_offset_ms(), 1000);
  EXPECT_EQ(count_of(rig_log(), "clock offset"), 0u);
  venue->apply_error_class(ErrorClass::clock, 50102, "Timestamp request expired");
  EXPECT_TRUE(venue->clock_suspect());
  ASSERT_EQ(requests.size(), 2u);
  requests[1].reply(time_reply(kVenLocalMs + 1001));
  EXPECT_FALSE(venue->clock_suspect());
  EXPECT_EQ(count_of(rig_log(), "okx1: clock offset to venue is 1001 ms (OKX allows 30 s)"), 1u);
  EXPECT_EQ(venue->read_status().clock_offset_ms, 0);  // published by the next tick
  venue->tick(now + 2 * kVenSecond);
  EXPECT_EQ(venue->read_status().clock_offset_ms, 1001);

  // Thirty minutes on, it is measured again.
  const std::size_t before = requests.size();
  now += 1799 * kVenSecond;
  venue->tick(now);
  EXPECT_EQ(requests.size(), before);
  now += 2 * kVenSecond;
  venue->tick(now);
  EXPECT_EQ(requests.size(), before + 1);
}

TEST_F(OkxVenueTest, ATimeReplyThatFailedOrCameBeforeADisconnectChangesNothing) {
  make();
  venue->apply_error_class(ErrorClass::clock, 50102, "x");
  ASSERT_EQ(requests.size(), 1u);
  requests[0].reply(time_reply(kVenLocalMs + 700, 500));
  EXPECT_EQ(venue->clock_offset_ms(), 0);
  EXPECT_TRUE(venue->clock_suspect());
  EXPECT_EQ(venue->status_counts().rest_errors, 1);

  venue->request_server_time();
  ASSERT_EQ(requests.size(), 2u);
  venue->set_connected_for_test(true);
  venue->disconnect();
  requests[1].reply(time_reply(kVenLocalMs + 700));
  EXPECT_EQ(venue->clock_offset_ms(), 0);

  // A refused request leaves nothing in flight.
  refuse_rest = true;
  venue->request_server_time();
  EXPECT_FALSE(venue->time_request_in_flight());
}

TEST_F(OkxVenueTest, TheLoginIsStampedWithTheVenueClockInWholeSeconds) {
  OkxRig rig;
  rig.add("BTC-USDT-SWAP");
  OkxVenue v(VenueId{0}, rig_config(), "okx-test-key", "okx-test-secret", "okx-test-pass");
  v.set_clocks_for_test([] { return int64_t{10'000'900}; }, {});
  v.set_rest_sender_for_test([&](std::string_view, std::string_view, std::string_view,
                                 std::function<void(const net::HttpResponse&)> reply) {
    reply(time_reply(10'000'900 - 1500));
    return true;
  });
  v.request_server_time();
  ASSERT_EQ(v.clock_offset_ms(), -1500);
  char frame[1024];
  const std::size_t n = v.write_login_frame(frame, sizeof frame);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(count_of(std::string(frame, n), R"("timestamp":"9999")"), 1u) << std::string(frame, n);
}

TEST_F(OkxVenueTest, ADryRunRefusesEveryOrderCommandAtOnce) {
  make();
  const OrderCommand n = venues::test::new_order(7, 0, 0, 0, 100, 5, 0);
  const OrderCommand c = venues::test::cancel(8, 0);
  const OrderCommand r = venues::test::replace(7, 9, 101, 5, 0);
  const OrderCommand* batch[] = {&n, &c, &r};
  venue->send_commands(batch, 3);
  const std::vector<test::RigEvent> events = rig_drain(*ev_ring);
  ASSERT_EQ(events.size(), 3u);
  const uint8_t types[] = {6, 8, 6};
  const uint64_t ids[] = {7, 8, 9};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].type(), types[i]);
    EXPECT_EQ(events[i].at<uint64_t>(offsetof(RejectEvent, client_order_id)), ids[i]);
    const auto len = events[i].at<uint8_t>(offsetof(RejectEvent, text_len));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(events[i].bytes.data()) +
                              offsetof(RejectEvent, text),
                          len),
              "dry-run: orders disabled");
  }
  // Nothing of the account side runs in a dry run; the kill switch has nothing to cancel.
  EXPECT_TRUE(venue->cancel_all());
  EXPECT_FALSE(venue->fetch_snapshot(1));
  EXPECT_FALSE(venue->audit_fills());
  EXPECT_TRUE(requests.empty());
}

TEST_F(OkxVenueTest, TheStatusCountsSyncedBooksOfTheLiveLinkOnly) {
  make();
  go_live();
  const std::string snapshot =
      R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"snapshot","data":[)"
      R"({"asks":[["50000.1","3","0","1"]],"bids":[["49999.9","2","0","1"]],)"
      R"("ts":"1700000000000","checksum":0,"prevSeqId":-1,"seqId":100}]})";
  test::rig_feed(*venue, snapshot, now);
  venue->set_connected_for_test(true);
  venue->tick(now);
  VenueStatus s = venue->read_status();
  EXPECT_EQ(s.books_subscribed, 2u);
  EXPECT_EQ(s.books_synced, 1u);
  EXPECT_EQ(s.md_msgs, 1);
  EXPECT_EQ(s.md_state, kLinkLive);
  venue->on_md_state(10);
  venue->tick(now + kVenSecond);
  s = venue->read_status();
  EXPECT_EQ(s.books_synced, 0u);
  EXPECT_EQ(s.md_state, 0);
  EXPECT_EQ(s.reconnects, 1);
}

}  // namespace
}  // namespace quovix::venues::okx
