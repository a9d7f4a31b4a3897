// REST cancels of the Gemini venue: /v1/order/cancel of a venue order id and what its
// reply becomes (a confirmation that removes the shadow, or a cancel refusal with the
// error policy and a reconcile), an id the venue cannot name refused before sending, and
// the cancel/session reply logged.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "gm_account_test_rig.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/venues/orders/order_command_view.hpp"
#include "support/log_capture.hpp"

namespace quovix::venues::gemini {
namespace {

using ::quovix::test::drain_log;
using ::quovix::test::RigEvent;

constexpr uint64_t kGctClient = 0x77;

OrderCommandView gct_cancel(uint32_t instrument) {
  OrderCommandView c;
  c.kind = 1;
  c.instrument = instrument;
  c.client_order_id = kGctClient;
  return c;
}

std::string gct_error(const char* reason) {
  return std::string(R"({"result":"error","reason":")") + reason + R"(","message":"m"})";
}

// The reconcile the venue asked: its fill audit is under way.
bool gct_reconcile_asked(GmAccountRig& rig) {
  return rig.venue->reconcile_driver().replaying() || rig.venue->reconcile_driver().in_flight();
}

TEST(GmCancels, ARestCancelTurnsItsReplyIntoTheEngineEvent) {
  constexpr const char* kCancelled =
      R"({"order_id":"1234567","symbol":"btcusd","side":"buy","price":"100",)"
      R"("original_amount":"1","executed_amount":"0.5","is_cancelled":true})";
  struct Case {
    const char* name;
    int32_t status;
    std::string body;
    uint8_t type;    // 7 cancelled, 8 refused, 0 outcome unknown
    uint8_t reason;  // type 8
    const char* text;
    int64_t executed;  // type 7
    uint64_t penalties;
    bool fatal;
  };
  const Case cases[] = {
      {"cancelled", 200, kCancelled, 7, 0, "1234567", 50'000'000, 0, false},
      {"cancelled, no symbol", 200, R"({"order_id":"1234567","is_cancelled":true})", 7, 0,
       "1234567", 0, 0, false},
      {"not cancelled", 200, R"({"order_id":"1234567","is_cancelled":false})", 8, 64,
       "cancel failed", 0, 0, false},
      {"throttled", 429, "", 8, 67, "cancel failed", 0, 1, false},
      {"406", 406, "<html>", 8, 66, "cancel failed", 0, 0, false},
      {"unknown order", 404, gct_error("OrderNotFound"), 8,
       static_cast<uint8_t>(RejectReason::VenueUnknownOrder), "OrderNotFound", 0, 0, false},
      // The venue may have cancelled it: no event, the shadow stays, a round tells.
      {"busy", 503, gct_error("System"), 0, 0, "System", 0, 1, false},
      {"an acceptance that does not read", 200, R"({"order_id":"12)", 0, 0, "unreadable reply", 0,
       0, false},
      {"no answer after the write", 0, "", 0, 0, "timeout", 0, 0, false},
      {"bad key", 400, gct_error("InvalidSignature"), 8, 64, "InvalidSignature", 0, 0, true},
      {"error on a 2xx", 200, gct_error("OrderNotFound"), 8, 64, "OrderNotFound", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GmAccountRig rig;
    OrderShadow s;
    s.key = kGctClient;
    ASSERT_NE(rig.venue->shadows().put(s), nullptr);
    ASSERT_TRUE(rig.venue->send_cancel_rest(gct_cancel(rig.btc), "1234567"));
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].target, "/v1/order/cancel");
    EXPECT_NE(rig.sent[0].payload.find(R"({"request":"/v1/order/cancel","nonce":)"),
              std::string::npos);
    EXPECT_NE(rig.sent[0].payload.find(R"(,"order_id":"1234567"})"), std::string::npos)
        << rig.sent[0].payload;
    drain_log();
    rig.answer(0, c.status, c.body, c.status == 0 ? net::NetError::timeout : net::NetError::none);
    if (c.type == 0) {
      const std::vector<RigEvent> events = rig.events();
      EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                               [](const RigEvent& e) { return e.type() == 7 || e.type() == 8; }));
      EXPECT_NE(rig.venue->shadows().find(kGctClient), nullptr);
      EXPECT_TRUE(gct_reconcile_asked(rig));
      EXPECT_EQ(rig.venue->order_counters().unknown_outcomes, 1u);
      EXPECT_NE(drain_log().find("cancel of order qv000000000077 outcome unknown (" +
                                 std::string(c.text) + "); asking the venue to reconcile"),
                std::string::npos);
      EXPECT_EQ(rig.venue->rate().penalties, c.penalties);
      continue;
    }
    // A fatal reply also asks the engine to kill the venue (type 13).
    const std::vector<RigEvent> events = rig.events_of(c.type);
    ASSERT_EQ(events.size(), 1u);
    const RigEvent& e = events[0];
    EXPECT_EQ(e.type(), c.type);
    EXPECT_EQ(e.instrument(), rig.btc);
    EXPECT_EQ(e.at<uint64_t>(64), kGctClient);
    if (c.type == 7) {
      EXPECT_EQ(gm_rig_text(e, 72, e.bytes[112]), c.text);
      EXPECT_EQ(e.at<int64_t>(120), c.executed);
      EXPECT_EQ(rig.venue->shadows().find(kGctClient), nullptr);
      EXPECT_FALSE(gct_reconcile_asked(rig));
    } else {
      EXPECT_EQ(e.bytes[72], c.reason);
      EXPECT_EQ(e.at<int32_t>(76), c.status);
      EXPECT_EQ(gm_rig_text(e, 80, e.bytes[120]), c.text);
      EXPECT_NE(rig.venue->shadows().find(kGctClient), nullptr);
      EXPECT_TRUE(gct_reconcile_asked(rig));
    }
    // The error policy saw the non-2xx replies; an unknown order is the reconcile's.
    EXPECT_EQ(rig.venue->rate().penalties, c.penalties);
    EXPECT_EQ(rig.venue->fatal(), c.fatal);
    EXPECT_EQ(rig.venue->rest_errors(), c.status >= 200 && c.status <= 299 ? 0u : 1u);
  }
}

TEST(GmCancels, AnIdTheVenueCannotNameIsRefusedWithoutSending) {
  for (const char* id : {"12a4", "", "0012", "123456789012345678901"}) {
    SCOPED_TRACE(id);
    GmAccountRig rig;
    EXPECT_FALSE(rig.venue->send_cancel_rest(gct_cancel(rig.eth), id));
    EXPECT_TRUE(rig.pending("/v1/order").empty());
    const std::vector<RigEvent> events = rig.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type(), 8);
    EXPECT_EQ(events[0].instrument(), rig.eth);
    EXPECT_EQ(events[0].bytes[72], static_cast<uint8_t>(RejectReason::VenueReject));
    EXPECT_EQ(gm_rig_text(events[0], 80, events[0].bytes[120]), "cancel: bad order id");
    // What the venue holds under the order is asked instead.
    EXPECT_TRUE(gct_reconcile_asked(rig));
    EXPECT_EQ(rig.venue->account_side().counters.cancels_refused, 1u);
  }
}

TEST(GmCancels, ACancelTheChannelRefusesIsReportedAtOnce) {
  GmAccountRig rig;
  rig.refuse = true;
  EXPECT_FALSE(rig.venue->send_cancel_rest(gct_cancel(rig.btc), "99"));
  const std::vector<RigEvent> events = rig.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type(), 8);
  EXPECT_EQ(events[0].bytes[72], static_cast<uint8_t>(RejectReason::TransportFull));
  EXPECT_EQ(gm_rig_text(events[0], 80, events[0].bytes[120]), "no order channel");
}

TEST(GmCancels, TheSessionCancelReplyIsLogged) {
  struct Case {
    int32_t status;
    const char* body;
    const char* log;
    uint64_t failures;
  };
  const Case cases[] = {
      {200, R"({"result":"ok","details":{"cancelledOrders":[1,2,3],"cancelRejects":[]}})",
       "g: cancel/session cancelled 3 orders", 0},
      {200, R"({"result":"ok","details":{"cancelledOrders":[],"cancelRejects":["x"]}})",
       "g: cancel/session failed: x", 1},
      {200, R"({"result":"error"})", "g: cancel/session failed: cancel: result not ok", 1},
      {500, "down", "g: cancel/session failed: HTTP 500 down", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    GmAccountRig rig;
    net::HttpResponse r;
    r.status = c.status;
    r.body = c.body;
    GeminiVenue::AccountSide::session_cancel_reply(*rig.venue, r);
    const std::string log = drain_log();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(rig.venue->account_side().counters.session_cancel_failures, c.failures);
    EXPECT_TRUE(rig.events().empty());  // nothing reaches the engine
  }
}

// The order socket lost with four acknowledged orders and one the venue has not named yet:
// the engine's cancels of three wait for the session's cancel/session instead of one REST
// cancel (and one nonce) each, which behind a spent nonce window would come a second apart
// while quoting resumed against them. Once the cancel/session goes through, the key has no
// open order left (cancelOnDisconnect may already have taken them: the list can be empty),
// so every acknowledged order is cancelled to the engine at once, asked or not; a failed
// one sends each waiting cancel over REST.
TEST(GmCancels, CancelsOfALostSessionWaitForItsSessionCancelWhoseReplySettlesThem) {
  struct Case {
    const char* name;
    int32_t status;
    std::string body;
    std::vector<uint64_t> cancelled;  // type-7 events, by client id
    std::vector<std::string> rest;    // REST cancels after the reply, by venue id
    std::size_t shadows_left;
  };
  const Case cases[] = {
      {"listed",
       200,
       R"({"result":"ok","details":{"cancelledOrders":[1001,1003],)"
       R"("cancelRejects":[]}})",
       {1, 2, 3, 4},
       {},
       1},
      {"none left to cancel",
       200,
       R"({"result":"ok","details":{"cancelledOrders":[],"cancelRejects":[]}})",
       {1, 2, 3, 4},
       {},
       1},
      {"failed", 503, gct_error("System"), {}, {"1001", "1002", "1003"}, 5},
      {"a rejected cancel",
       200,
       R"({"result":"ok","details":{"cancelledOrders":[1001],"cancelRejects":["1002"]}})",
       {},
       {"1001", "1002", "1003"},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GmAccountRig rig;
    for (uint64_t id = 1; id <= 5; ++id) {
      OrderShadow s;
      s.key = id;
      s.instrument = rig.btc;
      if (id <= 4) s.set_venue_id(std::to_string(1000 + id));
      ASSERT_NE(rig.venue->shadows().put(s), nullptr);
    }
    rig.venue->on_order_state(7);
    rig.venue->on_order_state(10);
    (void)rig.events();
    const auto rest_cancels = [&rig] {
      std::vector<std::string> ids;
      for (const std::size_t i : rig.pending("/v1/order/cancel")) {
        const std::string& p = rig.sent[i].payload;
        const std::size_t at = p.find(R"("order_id":")");
        if (rig.sent[i].target != "/v1/order/cancel" || at == std::string::npos) continue;
        ids.push_back(p.substr(at + 12, p.find('"', at + 12) - at - 12));
      }
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    for (uint64_t id = 1; id <= 3; ++id) {
      OrderCommandView k = gct_cancel(rig.btc);
      k.client_order_id = id;
      rig.venue->send_command(k, 0);
    }
    EXPECT_TRUE(rest_cancels().empty());
    EXPECT_TRUE(rig.events().empty());
    ASSERT_TRUE(rig.answer_one("/v1/order/cancel/session", c.status, c.body));
    std::vector<uint64_t> cancelled;
    for (const RigEvent& e : rig.events_of(7)) {
      cancelled.push_back(e.at<uint64_t>(64));
      EXPECT_EQ(e.instrument(), rig.btc);
      EXPECT_EQ(gm_rig_text(e, 72, e.bytes[112]), std::to_string(1000 + e.at<uint64_t>(64)));
      EXPECT_EQ(e.at<int64_t>(120), 0);  // what filled meanwhile comes with the replay
    }
    std::sort(cancelled.begin(), cancelled.end());
    EXPECT_EQ(cancelled, c.cancelled);
    EXPECT_EQ(rest_cancels(), c.rest);
    EXPECT_EQ(rig.venue->shadows().size(), c.shadows_left);
    EXPECT_NE(rig.venue->shadows().find(5), nullptr);  // the reconcile tells its fate
  }
}

}  // namespace
}  // namespace quovix::venues::gemini
