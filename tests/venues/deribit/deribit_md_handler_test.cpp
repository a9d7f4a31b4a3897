// The md channel's handler driven as its connection would drive it: the requests of the
// open step, the answer to a test_request, the failed requests by whose they were, the
// link states the engine hears, the books a stale or lost channel restarts, and the
// malformed-frame count.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/venues/deribit/deribit_md_feed.hpp"
#include "venues/deribit/deribit_md_rig.hpp"

namespace quovix::venues::deribit {
namespace {

using md_rig::count_of;
using md_rig::DeribitRig;
using md_rig::rig_book;
using md_rig::rig_books;
using md_rig::rig_config;
using md_rig::rig_drain;
using md_rig::rig_feed;
using md_rig::rig_link_states;
using md_rig::rig_log;
using md_rig::rig_resyncs;
using md_rig::RigResync;

constexpr int64_t kMdhT0 = 7'000'000'000'000;
constexpr int64_t kMdhMs = 1'000'000;

class DeribitMdHandlerTest : public ::testing::Test, protected DeribitRig {
 protected:
  ~DeribitMdHandlerTest() override {
    venue.reset();
    (void)rig_log();
  }

  // BTC-PERPETUAL (0) and ETH-PERPETUAL (1), then n - 2 more; all subscribed.
  void make(std::size_t n = 2, DeribitVenueConfig c = rig_config()) {
    add("BTC-PERPETUAL");
    add("ETH-PERPETUAL");
    for (std::size_t i = 2; i < n; ++i) add("BTC-OPT-" + std::to_string(i));
    venue = std::make_unique<DeribitVenue>(VenueId{0}, std::move(c));
    venue->set_clocks_for_test({}, [this] { return now; });
    attach(*venue);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < n; ++i) ids.push_back(i);
    venue->subscribe(ids.data(), ids.size());
    (void)rig_log();
  }
  // The states a connection reports on its way to Live, with the open step.
  void go_live() {
    for (const uint8_t s : {1, 2, 5}) venue->on_md_state(s);
    venue->on_md_state(6);
    venue->on_md_open();
    venue->on_md_state(7);
  }
  DeribitBookSync& book(uint32_t id) { return venue->md_feed()->entry(id)->sync; }

  std::unique_ptr<DeribitVenue> venue;
  int64_t now = kMdhT0;
};

TEST_F(DeribitMdHandlerTest, OpenWritesTheHeartbeatBeforeTheSubscriptions) {
  const struct {
    int64_t interval;
    int64_t sent;
  } cases[] = {{10, 10}, {15, 15}, {3, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    DeribitRig rig;
    rig.add("BTC-PERPETUAL");
    DeribitVenueConfig config = rig_config();
    config.heartbeat_interval_s = c.interval;
    DeribitVenue v(VenueId{0}, config);
    v.set_clocks_for_test({}, [] { return kMdhT0; });
    rig.attach(v);
    const uint32_t id = 0;
    v.subscribe(&id, 1);
    (void)rig_log();
    // No connection: nothing goes, so each request's failure is logged in the order sent.
    v.on_md_open();
    const std::string log = rig_log();
    const std::size_t heartbeat = log.find("drb: could not enable heartbeats on the md channel");
    const std::size_t subscription = log.find("drb: could not send a subscription");
    ASSERT_NE(heartbeat, std::string::npos) << log;
    ASSERT_NE(subscription, std::string::npos) << log;
    EXPECT_LT(heartbeat, subscription);
    EXPECT_EQ(count_of(log, "could not send a subscription"), 1u);
    const std::string want =
        R"({"jsonrpc":"2.0","id":3,"method":"public/set_heartbeat","params":{"interval":)" +
        std::to_string(c.sent) + "}}";
    EXPECT_EQ(std::string(v.request_buffer(), want.size()), want);
    // Every book now waits for the snapshot its subscription brings.
    const DeribitBookSync& s = v.md_feed()->entry(0)->sync;
    EXPECT_TRUE(s.active());
    EXPECT_EQ(s.state(), BookSyncState::AwaitingSnapshot);
    EXPECT_EQ(s.out_of_sync_since(), kMdhT0);
  }
}

TEST_F(DeribitMdHandlerTest, ATestRequestIsAnsweredWithPublicTestAndNothingElse) {
  make();
  go_live();
  (void)rig_log();
  // The buffer holds the last request written, without an end mark.
  const auto written = [this](std::string_view want) {
    return std::string_view(venue->request_buffer(), want.size()) == want;
  };
  const std::string heartbeat_request =
      R"({"jsonrpc":"2.0","id":3,"method":"public/set_heartbeat","params":{"interval":10}})";
  ASSERT_TRUE(written(heartbeat_request));
  // A plain heartbeat asks for nothing: the buffer still holds the open step's request.
  rig_feed(*venue, R"({"jsonrpc":"2.0","method":"heartbeat","params":{"type":"heartbeat"}})",
           kMdhT0 + kMdhMs);
  EXPECT_TRUE(written(heartbeat_request));
  rig_feed(*venue, md_rig::kRigTestRequest, kMdhT0 + 2 * kMdhMs);
  EXPECT_TRUE(written(md_rig::kRigPublicTest));
  EXPECT_EQ(rig_log(), "");
  EXPECT_EQ(venue->md_feed()->counters().test_requests, 1u);
  EXPECT_EQ(venue->md_frames(), 2u);
  EXPECT_EQ(venue->last_md_ns(), kMdhT0 + 2 * kMdhMs);
}

TEST_F(DeribitMdHandlerTest, FailedRequestsAreLoggedByWhoseTheyWere) {
  make(40);  // two subscription requests: 1000 with 96 channels, 1001 with 24
  ASSERT_EQ(venue->md_feed()->request_channels(), (std::vector<uint32_t>{96, 24}));
  const auto error_to = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"error":{"code":10001,"message":"bad channel"},"usIn":1,"usOut":2})";
  };
  const auto result_to = [](int id, int channels) {
    std::string s = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":[)";
    for (int i = 0; i < channels; ++i) s += (i != 0 ? ",\"c" : "\"c") + std::to_string(i) + "\"";
    return s + "]}";
  };
  const std::string rejected = "drb: market-data subscription incomplete or rejected: ";
  const struct {
    const char* name;
    std::string frame;
    std::string error;  // the ERROR line's start, or empty
    std::string warn;   // the WARN line, or empty
  } cases[] = {
      {"an error to the second subscription", error_to(1001),
       rejected + R"({"jsonrpc":"2.0","id":1001,"error":)", ""},
      {"a subscription short of a channel", result_to(1000, 95),
       rejected + R"({"jsonrpc":"2.0","id":1000,"result":)", ""},
      {"an error to the resubscription's unsubscribe", error_to(20), "",
       "drb: md request 20 failed: 10001 bad channel"},
      {"an error to set_heartbeat", error_to(3), "", "drb: md request 3 failed: 10001 bad channel"},
      {"a complete subscription", result_to(1001, 24), "", ""},
      {"an error to an id we never sent", error_to(1002), "",
       "drb: md request 1002 failed: 10001 bad channel"},
      {"an error to a text id", R"({"jsonrpc":"2.0","id":"x7","error":{"code":-32602,)"
                                R"("message":"Invalid params"}})",
       "", "drb: md request \"x7\" failed: -32602 Invalid params"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_feed(*venue, c.frame, kMdhT0);
    const std::string log = rig_log();
    EXPECT_EQ(count_of(log, rejected), c.error.empty() ? 0u : 1u) << log;
    if (!c.error.empty()) {
      EXPECT_NE(log.find(c.error), std::string::npos) << log;
    }
    EXPECT_EQ(count_of(log, "md request"), c.warn.empty() ? 0u : 1u) << log;
    if (!c.warn.empty()) {
      EXPECT_NE(log.find(c.warn), std::string::npos) << log;
    }
  }
  EXPECT_EQ(venue->md_feed()->counters().incomplete_subscriptions, 2u);
  EXPECT_EQ(venue->md_feed()->counters().error_replies, 5u);
}

TEST_F(DeribitMdHandlerTest, StalePublishes3AndResyncsEveryBookExplicitly) {
  make();
  go_live();
  EXPECT_EQ(rig_link_states(rig_drain(*md_ring)), std::vector<int>{2});
  EXPECT_EQ(count_of(rig_log(), "drb: md channel -> Live"), 1u);
  rig_feed(*venue, rig_book("BTC-PERPETUAL", true, 10), kMdhT0 + kMdhMs);
  rig_feed(*venue, rig_book("ETH-PERPETUAL", true, 20), kMdhT0 + kMdhMs);
  ASSERT_TRUE(book(0).synced() && book(1).synced());
  (void)rig_drain(*md_ring);
  (void)rig_log();

  now = kMdhT0 + 5 * kMdhMs;
  venue->on_md_state(8);
  const std::vector<md_rig::RigEvent> events = rig_drain(*md_ring);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(rig_link_states({events[0]}), std::vector<int>{3});
  EXPECT_EQ(rig_resyncs(events), (std::vector<RigResync>{{0, 4}, {1, 4}}));
  const std::string log = rig_log();
  EXPECT_EQ(count_of(log, "drb: BTC-PERPETUAL book resync (explicit)"), 1u) << log;
  EXPECT_EQ(count_of(log, "drb: ETH-PERPETUAL book resync (explicit)"), 1u) << log;
  EXPECT_EQ(log.find("(explicit):"), std::string::npos) << log;
  EXPECT_EQ(log.find("md channel lost"), std::string::npos) << log;
  for (uint32_t id : {0u, 1u}) {
    EXPECT_FALSE(book(id).synced());
    EXPECT_EQ(book(id).out_of_sync_since(), now);
    EXPECT_EQ(book(id).resync_start(), now);
  }
  EXPECT_EQ(venue->md_link(), 3);

  venue->on_md_state(7);
  EXPECT_EQ(rig_link_states(rig_drain(*md_ring)), std::vector<int>{2});
  EXPECT_EQ(count_of(rig_log(), "drb: md channel -> Live"), 1u);
}

TEST_F(DeribitMdHandlerTest, TheEngineHearsOnlyOfAChannelThatWasUp) {
  const struct {
    const char* name;
    std::vector<uint8_t> states;
    std::vector<int> published;
    std::size_t lost;
    uint64_t backoffs;
  } cases[] = {
      {"connecting, then down", {1, 2, 3, 4, 9, 0}, {}, 0, 0},
      {"back-off while connecting", {1, 2, 10, 1, 2}, {}, 0, 1},
      {"live, then stopped", {1, 5, 6, 7, 9, 0}, {2, 0}, 1, 0},
      {"live, stale, live", {1, 5, 6, 7, 8, 7}, {2, 3, 2}, 0, 0},
      {"stale, then killed", {1, 5, 6, 7, 8, 10}, {2, 3, 0}, 1, 1},
      {"live, lost, back-off, live again", {1, 5, 6, 7, 10, 1, 5, 6, 7}, {2, 0, 2}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeribitRig rig;
    rig.add("BTC-PERPETUAL");
    DeribitVenue v(VenueId{0}, rig_config());
    rig.attach(v);
    (void)rig_log();
    for (const uint8_t s : c.states) v.on_md_state(s);
    EXPECT_EQ(rig_link_states(rig_drain(*rig.md_ring)), c.published);
    EXPECT_EQ(count_of(rig_log(), "drb: md channel lost"), c.lost);
    EXPECT_EQ(v.md_backoffs(), c.backoffs);
  }
}

TEST_F(DeribitMdHandlerTest, LosingTheChannelStopsEveryBookUntilTheNextOpen) {
  make();
  go_live();
  rig_feed(*venue, rig_book("BTC-PERPETUAL", true, 10), kMdhT0 + kMdhMs);
  ASSERT_TRUE(book(0).synced());
  EXPECT_EQ(venue->md_feed()->books().synced(), 1u);
  (void)rig_drain(*md_ring);
  venue->on_md_state(9);
  venue->on_md_state(0);
  EXPECT_EQ(venue->md_feed()->books().synced(), 0u);  // no longer live
  EXPECT_EQ(rig_link_states(rig_drain(*md_ring)), std::vector<int>{0});
  EXPECT_EQ(count_of(rig_log(), "drb: md channel lost"), 1u);
  EXPECT_FALSE(book(0).active());
  EXPECT_FALSE(book(1).active());
  rig_feed(*venue, rig_book("BTC-PERPETUAL", false, 11, 10), kMdhT0 + 2 * kMdhMs);
  EXPECT_TRUE(rig_drain(*md_ring).empty());

  // The next session subscribes again: its snapshot starts the book over, quietly.
  now = kMdhT0 + 3 * kMdhMs;
  go_live();
  EXPECT_TRUE(book(0).active());
  EXPECT_EQ(book(0).state(), BookSyncState::AwaitingSnapshot);
  rig_feed(*venue, rig_book("BTC-PERPETUAL", false, 12, 11), kMdhT0 + 4 * kMdhMs);
  rig_feed(*venue, rig_book("BTC-PERPETUAL", true, 30), kMdhT0 + 5 * kMdhMs);
  EXPECT_EQ(rig_books(rig_drain(*md_ring), 0), std::vector<uint64_t>{30});
  EXPECT_EQ(rig_log().find("synced again"), std::string::npos);
}

TEST_F(DeribitMdHandlerTest, ResyncBooksActsOnlyWhileLive) {
  make();
  venue->resync_books();  // down
  EXPECT_TRUE(rig_drain(*md_ring).empty());
  go_live();
  (void)rig_drain(*md_ring);
  (void)rig_log();
  now = kMdhT0 + kMdhMs;
  venue->resync_books();
  EXPECT_EQ(rig_resyncs(rig_drain(*md_ring)), (std::vector<RigResync>{{0, 4}, {1, 4}}));
  EXPECT_EQ(count_of(rig_log(), "book resync (explicit)"), 2u);
  EXPECT_EQ(book(0).resync_start(), now);
  venue->on_md_state(8);
  (void)rig_drain(*md_ring);
  (void)rig_log();
  venue->resync_books();  // stale: the channel did that already
  EXPECT_TRUE(rig_drain(*md_ring).empty());
  EXPECT_EQ(rig_log(), "");
}

TEST_F(DeribitMdHandlerTest, MalformedFramesAreCountedAndLoggedAtALimitedRate) {
  make();
  for (int i = 0; i < 2000; ++i) {
    rig_feed(*venue, i % 2 == 0 ? "not json" : R"({"jsonrpc":"2.0","method":"subscription"})",
             kMdhT0 + i);
  }
  EXPECT_EQ(venue->md_malformed(), 2000u);
  EXPECT_EQ(venue->md_frames(), 2000u);
  const std::string log = rig_log();
  const std::string line = "drb: malformed market-data frame";
  EXPECT_EQ(count_of(log, line), 7u) << log;
  for (const char* n : {"(1 so far)", "(5 so far)", "(1000 so far)", "(2000 so far)"}) {
    EXPECT_EQ(count_of(log, line + " " + n), 1u) << n;
  }
  EXPECT_EQ(log.find(line + " (6 so far)"), std::string::npos);
}

TEST_F(DeribitMdHandlerTest, BooksReachTheEngineOnlyOnceTheChannelOpened) {
  make();
  rig_feed(*venue, rig_book("BTC-PERPETUAL", true, 10), kMdhT0);
  EXPECT_TRUE(rig_drain(*md_ring).empty());
  go_live();
  (void)rig_drain(*md_ring);
  rig_feed(*venue, rig_book("BTC-PERPETUAL", true, 10), kMdhT0 + 1);
  rig_feed(*venue, rig_book("BTC-PERPETUAL", false, 11, 10), kMdhT0 + 2);
  const std::vector<md_rig::RigEvent> events = rig_drain(*md_ring);
  EXPECT_EQ(rig_books(events, 0), (std::vector<uint64_t>{10, 11}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type(), 2);
  EXPECT_EQ(events[1].type(), 1);
  EXPECT_EQ(venue->md_feed()->books().synced(), 1u);
}

}  // namespace
}  // namespace quovix::venues::deribit
