// The tick's guard on synthetic time, without a peer: the REST heartbeat every 15 s while
// the venue accepts it; one kill request (DeadMansSwitchLost) 30 s after the send of the
// last accepted heartbeat, and no heartbeat after it; replies of older heartbeats and
// unreadable ones changing nothing; no heartbeat in a dry run, without keys or while not
// connected; and the status block's order-table figures, zeros while a publish is open.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/net/connection.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/status/seqlock.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/gm_account_test_rig.hpp"
#include "venues/gemini/gm_trading_rig.hpp"

namespace quovix::venues::gemini {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

constexpr int64_t kGgtT0 = 7'000'000'000'000;
constexpr int64_t kGgtSecond = 1'000'000'000;
constexpr const char* kGgtAccepted = R"({"result":"ok"})";

net::HttpResponse ggt_http(int32_t status, std::string body) {
  net::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct GgtPost {
  RestRequest request;
  GeminiVenue::RestReply reply;
};

struct GgtRig {
  explicit GgtRig(bool heartbeat = true, bool dry_run = false, bool keys = true) {
    rings.add("BTCUSD");
    GeminiVenueConfig c;
    c.name = "g";
    c.heartbeat = heartbeat;
    c.dry_run = dry_run;
    if (keys) {
      c.api_key = "guard-key";
      c.api_secret = "guard-secret";
    }
    venue = std::make_unique<GeminiVenue>(VenueId{0}, std::move(c));
    rings.attach(*venue);
    venue->set_clocks_for_test([] { return int64_t{1'700'000'000'000}; }, [this] { return now; });
    venue->set_rest_sender_for_test([this](const RestRequest& r, GeminiVenue::RestReply reply) {
      posts.push_back(GgtPost{r, std::move(reply)});
      return true;
    });
    venue->set_connected_for_test(true);
    (void)drain_log();
  }
  ~GgtRig() { (void)drain_log(); }

  void tick_at(int64_t offset) {
    now = kGgtT0 + offset;
    venue->tick(now);
  }
  std::vector<std::size_t> heartbeats() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < posts.size(); ++i) {
      if (posts[i].request.target == "/v1/heartbeat") out.push_back(i);
    }
    return out;
  }
  void answer(std::size_t i, int32_t status, std::string body) {
    ASSERT_LT(i, posts.size());
    ASSERT_TRUE(posts[i].reply);
    const GeminiVenue::RestReply reply = std::move(posts[i].reply);
    posts[i].reply = nullptr;
    reply(ggt_http(status, std::move(body)));
  }
  std::vector<int> kills() {
    std::vector<int> out;
    for (const auto& e : quovix::test::rig_drain(*rings.ev_ring)) {
      if (e.type() == static_cast<uint8_t>(EventType::Control)) {
        out.push_back(e.bytes[kKillReasonAt]);
      }
    }
    return out;
  }

  quovix::test::VenueRig rings;
  std::unique_ptr<GeminiVenue> venue;
  std::vector<GgtPost> posts;
  int64_t now = kGgtT0;
};

TEST(GeminiGuardTest, AHeartbeatGoesOutEvery15SecondsWhileTheVenueAcceptsIt) {
  GgtRig rig;
  int built = 0;
  for (int64_t s = 0; s <= 61; ++s) {
    rig.tick_at(s * kGgtSecond);
    const std::vector<std::size_t> sent = rig.heartbeats();
    // The first tick sends at once, then one at the first tick 15 s after the last.
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(s / 15 + 1)) << s;
    const std::size_t last = sent.back();
    if (rig.posts[last].reply) {
      // Built without a nonce: the REST path stamps one when it writes the request.
      const RestRequest& r = rig.posts[last].request;
      EXPECT_EQ(r.payload, R"({"request":"/v1/heartbeat","nonce":0})");
      ++built;
      rig.answer(last, 200, kGgtAccepted);
      // Accepted: the deadline runs from this send.
      EXPECT_EQ(rig.venue->heartbeat_state().ok_ns, rig.now);
    }
  }
  EXPECT_EQ(built, 5);
  // Not one nonce of the window taken by building them.
  EXPECT_EQ(rig.venue->nonce_clock().last_nonce(), 0);
  EXPECT_TRUE(rig.venue->heartbeat_state().active);
  EXPECT_FALSE(rig.venue->heartbeat_state().lost);
  EXPECT_TRUE(rig.kills().empty());
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "g: heartbeat accepted"), 1u) << log;
}

TEST(GeminiGuardTest, SilenceAfterAnAcceptedHeartbeatAsksOneKillThirtySecondsLater) {
  GgtRig rig;
  rig.tick_at(0);
  ASSERT_EQ(rig.heartbeats().size(), 1u);
  rig.answer(rig.heartbeats()[0], 200, kGgtAccepted);
  for (int64_t s = 1; s < 30; ++s) rig.tick_at(s * kGgtSecond);
  rig.tick_at(30 * kGgtSecond - 1);
  // The one at 15 s went unanswered; nothing is lost yet.
  EXPECT_EQ(rig.heartbeats().size(), 2u);
  EXPECT_TRUE(rig.kills().empty());
  EXPECT_FALSE(rig.venue->rest_hard_stop());
  rig.tick_at(30 * kGgtSecond);
  EXPECT_EQ(rig.kills(), std::vector<int>{static_cast<int>(KillReason::DeadMansSwitchLost)});
  EXPECT_TRUE(rig.venue->heartbeat_state().lost);
  EXPECT_TRUE(rig.venue->rest_hard_stop());
  // A late reply to the unanswered one revives nothing; no heartbeat follows, no second
  // kill request.
  rig.answer(rig.heartbeats()[1], 200, kGgtAccepted);
  for (int64_t s = 31; s <= 120; ++s) rig.tick_at(s * kGgtSecond);
  EXPECT_EQ(rig.heartbeats().size(), 2u);
  EXPECT_TRUE(rig.kills().empty());
  EXPECT_EQ(rig.venue->heartbeat_state().ok_ns, kGgtT0);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log,
                     "g: no heartbeat accepted within 30000 ms; the venue has cancelled this "
                     "key's orders"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "g: asking the engine to kill this venue"), 1u) << log;
  // A new connect period starts idle: a heartbeat at its first tick, no deadline yet.
  rig.venue->disconnect();
  rig.venue->set_connected_for_test(true);
  rig.tick_at(121 * kGgtSecond);
  EXPECT_EQ(rig.heartbeats().size(), 3u);
  EXPECT_FALSE(rig.venue->heartbeat_state().lost);
  EXPECT_EQ(rig.venue->heartbeat_state().ok_ns, 0);
}

// A heartbeat never accepted from its first send, or never queued at all: the venue cancels
// the key's orders all the same, so 30 s later the venue is lost, once.
TEST(GeminiGuardTest, AHeartbeatNeverAcceptedOrNeverQueuedAsksOneKillThirtySecondsLater) {
  struct Case {
    const char* what;
    bool queued;
    const char* line;
  } const cases[] = {
      {"never accepted", true,
       "g: heartbeat never acknowledged within 30000 ms of its first send; orders would stand "
       "unguarded: killing this venue"},
      {"never queued", false,
       "g: heartbeat never queued within 30000 ms (no connection, or a full queue); orders "
       "would stand unguarded: killing this venue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GgtRig rig;
    if (!c.queued) {
      rig.venue->set_rest_sender_for_test(
          [](const RestRequest&, GeminiVenue::RestReply) { return false; });
    }
    for (int64_t s = 0; s < 30; ++s) rig.tick_at(s * kGgtSecond);
    EXPECT_EQ(rig.heartbeats().size(), c.queued ? 2u : 0u);
    EXPECT_TRUE(rig.kills().empty());
    EXPECT_FALSE(rig.venue->rest_hard_stop());
    rig.tick_at(30 * kGgtSecond);
    EXPECT_EQ(rig.kills(), std::vector<int>{static_cast<int>(KillReason::DeadMansSwitchLost)});
    EXPECT_TRUE(rig.venue->heartbeat_state().lost);
    EXPECT_TRUE(rig.venue->rest_hard_stop());
    for (int64_t s = 31; s <= 60; ++s) rig.tick_at(s * kGgtSecond);
    EXPECT_TRUE(rig.kills().empty());
    EXPECT_EQ(count_of(drain_log(), c.line), 1u);
  }
}

// A heartbeat the venue refuses loses the venue at that answer, with a line naming the
// refusal; its maintenance or a nonce it refuses keeps the window.
TEST(GeminiGuardTest, AHeartbeatTheVenueRefusesIsLostAtOnce) {
  struct Case {
    const char* body;
    bool lost;
  } const cases[] = {
      {R"({"result":"error","reason":"EndpointNotFound","message":"API entry point not found"})",
       true},
      {R"({"result":"error","reason":"Maintenance","message":"The system is down"})", false},
      {R"({"result":"error","reason":"InvalidNonce","message":"Nonce has not increased"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    GgtRig rig;
    rig.tick_at(0);
    ASSERT_EQ(rig.heartbeats().size(), 1u);
    (void)drain_log();
    rig.answer(rig.heartbeats()[0], 400, c.body);
    EXPECT_EQ(rig.venue->heartbeat_state().lost, c.lost);
    EXPECT_EQ(rig.venue->rest_hard_stop(), c.lost);
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, "g: heartbeat refused (EndpointNotFound API entry point not found); "
                            "orders would stand unguarded: killing this venue"),
              c.lost ? 1u : 0u)
        << log;
    if (c.lost) {
      EXPECT_EQ(rig.kills(), std::vector<int>{static_cast<int>(KillReason::DeadMansSwitchLost)});
      const std::size_t sent = rig.heartbeats().size();
      for (int64_t s = 1; s <= 60; ++s) rig.tick_at(s * kGgtSecond);
      EXPECT_EQ(rig.heartbeats().size(), sent);
      EXPECT_TRUE(rig.kills().empty());
      EXPECT_EQ(count_of(drain_log(), "never acknowledged"), 0u);
    } else {
      EXPECT_TRUE(rig.kills().empty());
    }
  }
}

TEST(GeminiGuardTest, OnlyAnAcceptedReplyToTheNewestHeartbeatMovesTheDeadline) {
  struct Case {
    int32_t status;
    const char* body;
    bool newest;  // the reply answers the newest request
    bool moves;
    uint64_t rest_errors;
  };
  const Case cases[] = {
      {200, kGgtAccepted, true, true, 0},
      {200, kGgtAccepted, false, false, 0},
      // 200 without the ok result, an error reply, a body that does not read.
      {200, R"({"result":"error"})", true, false, 1},
      {200, R"({"result":"okay"})", true, false, 1},
      {400, R"({"result":"error","reason":"InvalidNonce","message":"n"})", true, false, 1},
      {200, R"({"result":"ok")", true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body) + (c.newest ? " newest" : " older"));
    GgtRig rig;
    rig.tick_at(0);
    rig.tick_at(15 * kGgtSecond);
    ASSERT_EQ(rig.heartbeats().size(), 2u);
    rig.answer(rig.heartbeats()[c.newest ? 1 : 0], c.status, c.body);
    const GeminiVenue::HeartbeatState& hb = rig.venue->heartbeat_state();
    EXPECT_EQ(hb.ok_ns, c.moves ? kGgtT0 + 15 * kGgtSecond : 0);
    EXPECT_EQ(hb.acked, c.moves ? 1u : 0u);
    EXPECT_EQ(rig.venue->rest_errors(), c.rest_errors);
  }
}

TEST(GeminiGuardTest, NoHeartbeatWithoutTheKeyOrInADryRunOrWhileNotConnected) {
  struct Case {
    bool heartbeat;
    bool dry_run;
    bool keys;
    bool connected;
    std::size_t sent;
  };
  const Case cases[] = {
      {true, false, true, true, 2},  {false, false, true, true, 0}, {true, true, true, true, 0},
      {true, false, false, true, 0}, {true, false, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.heartbeat) + std::to_string(c.dry_run) + std::to_string(c.keys) +
                 std::to_string(c.connected));
    GgtRig rig(c.heartbeat, c.dry_run, c.keys);
    rig.venue->set_connected_for_test(c.connected);
    // Inside the venue's timeout: none of them answered is no loss yet.
    for (int64_t s = 0; s < 30; ++s) rig.tick_at(s * kGgtSecond);
    EXPECT_EQ(rig.heartbeats().size(), c.sent);
    EXPECT_EQ(rig.venue->tick_timer(), 0u);  // no reactor: never armed
    EXPECT_TRUE(rig.kills().empty());
  }
}

// The order path's wire, recording what it is given.
class GgtWire final : public venues::OrderWire {
 public:
  void cork() noexcept override {}
  uint8_t uncork() noexcept override { return venues::kBatchWritten; }
  bool send_text(const char* text, std::size_t len) noexcept override {
    texts.emplace_back(text, len);
    return true;
  }
  std::vector<std::string> texts;
};

TEST(GeminiGuardTest, TheOrderConnectionIsPingedEveryIntervalWhileItIsUp) {
  struct Case {
    net::ConnectionState state;
    std::size_t pings;  // ticks every second for 30 s, a ping every 10 s
  };
  const Case cases[] = {{net::ConnectionState::Live, 4},
                        {net::ConnectionState::Stale, 4},
                        {net::ConnectionState::Subscribing, 0},
                        {net::ConnectionState::Backoff, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    GgtRig rig(false);
    GgtWire wire;
    rig.venue->set_order_wire_for_test(&wire);
    if (c.state == net::ConnectionState::Stale) {
      rig.venue->on_order_state(static_cast<uint8_t>(net::ConnectionState::Live));
    }
    rig.venue->on_order_state(static_cast<uint8_t>(c.state));
    wire.texts.clear();
    for (int64_t s = 0; s <= 30; ++s) rig.tick_at(s * kGgtSecond);
    EXPECT_EQ(wire.texts.size(), c.pings);
    for (const std::string& t : wire.texts) EXPECT_EQ(t, R"({"id":"ping","method":"ping"})");
  }
}

TEST(GeminiGuardTest, TheStatusBlockCarriesTheShadowsAndIsZerosWhileAPublishIsOpen) {
  GgtRig rig;
  for (uint64_t id = 1; id <= 3; ++id) {
    OrderShadow s;
    s.key = id;
    ASSERT_NE(rig.venue->shadows().put(s), nullptr);
  }
  rig.tick_at(0);
  VenueStatus st = rig.venue->read_status();
  EXPECT_EQ(st.shadows, 3);
  EXPECT_EQ(st.refused, 0);
  EXPECT_EQ(st.swept, 0);
  EXPECT_EQ(st.replay_runs, 0);
  ASSERT_TRUE(rig.venue->shadows().erase(2));
  rig.venue->publish_status();
  EXPECT_EQ(rig.venue->read_status().shadows, 2);
  // A writer stopped inside its copy: the reader gives zeros, not a torn copy.
  seqlock_begin(rig.venue->status_sequence_for_test());
  st = rig.venue->read_status();
  EXPECT_EQ(st.shadows, 0);
  EXPECT_EQ(st.clock_offset_ms, 0);
  seqlock_end(rig.venue->status_sequence_for_test());
  EXPECT_EQ(rig.venue->read_status().shadows, 2);
}

// A full order table on the trading rig: the refusal counted in the status block, and the
// tick saying once that the table has room again.
class GeminiGuardTable : public test::GmTradingRig {};

TEST_F(GeminiGuardTable, TheTickReportsTheRoomAgainOnceAndTheStatusCountsTheRefusal) {
  order_live();
  std::vector<OrderCommand> batch;
  for (uint64_t id = 1; id <= 7168; ++id) batch.push_back(limit(id));
  send_all(batch);
  send(limit(7169));
  (void)events();
  venue->set_connected_for_test(true);
  venue->tick(mono_ns);
  VenueStatus st = venue->read_status();
  EXPECT_EQ(st.shadows, 7168);
  EXPECT_EQ(st.refused, 1);
  (void)log();
  ASSERT_TRUE(venue->shadows().erase(1));
  for (int i = 1; i <= 3; ++i) {
    mono_ns += 1'000'000'000;
    venue->tick(mono_ns);
  }
  st = venue->read_status();
  EXPECT_EQ(st.shadows, 7167);
  EXPECT_EQ(st.refused, 1);
  const std::string text = log();
  EXPECT_EQ(count_of(text, "gm: order table has room again (7167 orders); 1 order(s) were refused"),
            1u)
      << text;
}

TEST(GeminiGuardStatus, TheStatusBlockCountsTheTradeReplayRuns) {
  GmAccountRig rig;
  rig.venue->publish_status();
  EXPECT_EQ(rig.venue->read_status().replay_runs, 0);
  // The first tick after the connect starts a run; an asked replay one more.
  rig.venue->tick(rig.mono_ns);
  EXPECT_EQ(rig.venue->read_status().replay_runs, 1);
  rig.finish_replays();
  ASSERT_TRUE(rig.venue->replay_fills(rig.wall_ms - 3'600'000));
  rig.mono_ns += 1'000'000'000;
  rig.venue->tick(rig.mono_ns);
  EXPECT_EQ(rig.venue->read_status().replay_runs, 2);
}

}  // namespace
}  // namespace quovix::venues::gemini
