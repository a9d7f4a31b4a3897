// The md connection's event frames as the venue acts on them (the tbt login, refusals,
// notices), and the frames that reach the engine through the venue.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/okx/okx_md_feed.hpp"
#include "venues/okx/okx_venue_rig.hpp"

namespace quovix::venues::okx {
namespace {

using test::count_of;
using test::OkxRig;
using test::rig_config;
using test::rig_drain;
using test::rig_feed;
using test::rig_log;

constexpr int64_t kMdhT0 = 7'000'000'000'000;

class OkxMdHandlerTest : public ::testing::Test, protected OkxRig {
 protected:
  ~OkxMdHandlerTest() override {
    venue.reset();
    (void)rig_log();
  }

  // tbt: the md connection logs in (keys and a tbt depth channel).
  void make(bool tbt) {
    add("BTC-USDT-SWAP");
    OkxVenueConfig c = rig_config();
    if (tbt) c.depth_channel = kDepthBooksTbt;
    venue =
        std::make_unique<OkxVenue>(VenueId{0}, c, tbt ? "k" : "", tbt ? "s" : "", tbt ? "p" : "");
    venue->set_rest_sender_for_test([this](std::string_view, std::string_view target,
                                           std::string_view,
                                           std::function<void(const net::HttpResponse&)>) {
      targets.emplace_back(target);
      return true;
    });
    attach(*venue);
    const uint32_t id = 0;
    venue->subscribe(&id, 1);
    (void)rig_log();
  }

  // Kill requests (type 13) on the event ring.
  std::size_t kills() {
    std::size_t n = 0;
    for (const test::RigEvent& e : rig_drain(*ev_ring)) n += e.type() == 13 ? 1 : 0;
    return n;
  }

  std::unique_ptr<OkxVenue> venue;
  std::vector<std::string> targets;
};

TEST_F(OkxMdHandlerTest, AcceptedLoginIsLoggedAndRefusedLoginIsFatal) {
  make(true);
  rig_feed(*venue, R"({"event":"login","code":"0","msg":"","connId":"a4d3ae55"})", kMdhT0);
  EXPECT_EQ(count_of(rig_log(), "okx1: market-data connection logged in"), 1u);
  EXPECT_FALSE(venue->venue_fatal());

  // OKX answers a refused login with an error event: fatal before the link is live.
  rig_feed(*venue, R"({"event":"error","code":"60009","msg":"Login failed.","connId":"a"})",
           kMdhT0);
  const std::string log = rig_log();
  EXPECT_EQ(count_of(log, "okx1: market-data request refused: 60009 Login failed."), 1u) << log;
  EXPECT_EQ(count_of(log, "okx1: fatal venue error (60009 Login failed.); order entry disabled"),
            1u)
      << log;
  EXPECT_TRUE(venue->venue_fatal());
  EXPECT_EQ(kills(), 1u);

  // A login event with a code the table does not know still stops order entry.
  rig_feed(*venue, R"({"event":"login","code":"12345","msg":"odd","connId":"a"})", kMdhT0);
  EXPECT_EQ(count_of(rig_log(), "okx1: market-data login failed: 12345 odd"), 1u);
  EXPECT_EQ(kills(), 0u);  // the venue asked once already
}

TEST_F(OkxMdHandlerTest, RefusalsActOnlyBeforeALoggedInLinkIsLive) {
  struct Case {
    const char* label;
    bool tbt;
    bool live;
    const char* frame;
    bool clock;  // a time request follows
    bool fatal;
  };
  const Case cases[] = {
      {"clock error while logging in", true, false,
       R"({"event":"error","code":"60004","msg":"Invalid timestamp"})", true, false},
      {"a subscription refusal is only logged", true, false,
       R"({"event":"error","code":"60012","msg":"Invalid request"})", false, false},
      {"fatal error once live is only logged", true, true,
       R"({"event":"error","code":"60009","msg":"Login failed."})", false, false},
      {"public link: nothing but the log", false, false,
       R"({"event":"error","code":"60009","msg":"Login failed."})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OkxRig rig;
    rig.add("BTC-USDT-SWAP");
    OkxVenueConfig config = rig_config();
    if (c.tbt) config.depth_channel = kDepthBooksTbt;
    OkxVenue v(VenueId{0}, config, c.tbt ? "k" : "", c.tbt ? "s" : "", c.tbt ? "p" : "");
    std::vector<std::string> asked;
    v.set_rest_sender_for_test([&](std::string_view, std::string_view target, std::string_view,
                                   std::function<void(const net::HttpResponse&)>) {
      asked.emplace_back(target);
      return true;
    });
    rig.attach(v);
    if (c.live) {
      for (const uint8_t s : {1, 5, 6, 7}) v.on_md_state(s);
    }
    (void)rig_log();
    rig_feed(v, c.frame, kMdhT0);
    EXPECT_EQ(count_of(rig_log(), "market-data request refused"), 1u);
    EXPECT_EQ(!asked.empty(), c.clock);
    EXPECT_EQ(v.venue_fatal(), c.fatal);
  }
}

TEST_F(OkxMdHandlerTest, NoticesWarnAndPongsCountAsNoData) {
  make(false);
  rig_feed(*venue, R"({"event":"notice","code":"64008","msg":"service upgrade","connId":"a"})",
           kMdhT0);
  EXPECT_EQ(count_of(rig_log(), "okx1: market-data notice 64008 service upgrade"), 1u);
  rig_feed(*venue, "pong", kMdhT0);
  EXPECT_EQ(venue->md_feed()->counters().pongs, 1u);
  EXPECT_EQ(venue->md_frames(), 2u);
  EXPECT_EQ(venue->last_md_ns(), kMdhT0);
}

TEST_F(OkxMdHandlerTest, BookAndTradeFramesReachTheEngineOnceTheBookIsArmed) {
  make(false);
  const std::string snapshot =
      R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"snapshot","data":[)"
      R"({"asks":[["50000.1","3","0","1"]],"bids":[["49999.9","2","0","1"]],)"
      R"("ts":"1700000000000","prevSeqId":-1,"seqId":100}]})";
  rig_feed(*venue, snapshot, kMdhT0);  // not armed yet: dropped
  EXPECT_TRUE(rig_drain(*md_ring).empty());
  for (const uint8_t s : {1, 5, 6}) venue->on_md_state(s);
  venue->on_md_open();
  venue->on_md_state(7);
  (void)rig_drain(*md_ring);
  rig_feed(*venue, snapshot, kMdhT0 + 1);
  rig_feed(*venue,
           R"({"arg":{"channel":"trades","instId":"BTC-USDT-SWAP"},"data":[{"instId":)"
           R"("BTC-USDT-SWAP","tradeId":"130639474","px":"50000.1","sz":"1","side":"buy",)"
           R"("ts":"1700000000001","count":"1"}]})",
           kMdhT0 + 2);
  const std::vector<test::RigEvent> events = rig_drain(*md_ring);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type(), 2);  // snapshot
  EXPECT_EQ(events[0].at<uint64_t>(80), 100u);
  EXPECT_EQ(events[1].type(), static_cast<uint8_t>(EventType::Trade));
  EXPECT_TRUE(venue->md_feed()->book(0)->sync.synced());
}

}  // namespace
}  // namespace quovix::venues::okx
