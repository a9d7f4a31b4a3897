// The REST cancel-all after the trade connection dropped: one signed POST
// /v5/order/cancel-all per instrument with a symbol, never one for the whole category;
// each reply read (retCode, status, transport), a failed instrument asked again while the
// venue is connected, given up after three attempts with a reconcile round; and the
// kill switch's throttle test.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "venues/bybit/bybit_kill_rig.hpp"

namespace quovix::venues::bybit::test {
namespace {

// The captured requests' bodies, by the symbol whose signature they carry.
std::vector<std::string> kill_symbols_sent(const std::vector<KillSent>& sent) {
  // A KillSent keeps no body, so each request is identified by recomputing the signature for three
  // candidate linear bodies and taking the one that matches. A request that matches none, such as
  // one for a spot body, adds nothing, so an empty result does not mean that sent itself is empty.
  std::vector<std::string> out;
  for (const KillSent& r : sent) {
    for (const char* s : {"BTCUSDT", "ETHUSDT", "SOLUSDT"}) {
      if (kill_signed(r.headers, kill_body(s))) out.push_back(s);
    }
  }
  return out;
}

TEST(BybitCancelAllAsync, PostsOneSignedCancelPerInstrumentWithASymbol) {
  // The empty name puts an instrument without a symbol between the two named ones.
  // cancel_all_attempts takes the subscription position, so 0 is BTCUSDT, 1 the unnamed one and 2
  // ETHUSDT.
  KillRig g({"BTCUSDT", "", "ETHUSDT"});
  ASSERT_EQ(g.venue->subscribed().size(), 3u);
  g.venue->cancel_all_async();
  ASSERT_EQ(g.sent.size(), 2u);
  for (const KillSent& r : g.sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kKillPath);
    // A category-wide body would cancel orders that are not this system's.
    EXPECT_FALSE(kill_signed(r.headers, R"({"category":"linear"})"));
  }
  EXPECT_EQ(kill_symbols_sent(g.sent), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(g.venue->cancel_all_attempts(0), 1u);
  EXPECT_EQ(g.venue->cancel_all_attempts(1), 0u);
  EXPECT_EQ(g.venue->cancel_all_attempts(2), 1u);
  // Answered, nothing is asked again.
  for (KillSent& r : g.sent) r.reply(kill_response(200, R"({"retCode":0,"retMsg":"OK"})"));
  g.sent.clear();
  // Retries go out only while the venue is connected. Without this, the empty sent below would say
  // nothing about how the replies were read.
  g.venue->set_connected_for_test(true);
  g.venue->run_cancel_all_retries();
  EXPECT_TRUE(g.sent.empty());
  // This path logs no successes, and it passes over the unnamed instrument without a line too. The
  // blocking cancel_all differs on both points.
  EXPECT_EQ(count_of(log_lines(), "cancel-all"), 0u);
  EXPECT_EQ(g.venue->status_counts().rest_errors, 0);
}

TEST(BybitCancelAllAsync, ASpotVenueNamesItsCategory) {
  KillRig g({"BTCUSDT"}, "http://127.0.0.1:1", false, true, BybitCategory::Spot);
  g.venue->cancel_all_async();
  ASSERT_EQ(g.sent.size(), 1u);
  // The signature covers the whole body, so a request still naming linear would give another HMAC
  // and fail here.
  EXPECT_TRUE(kill_signed(g.sent[0].headers, kill_body("BTCUSDT", "spot")));
}

TEST(BybitCancelAllAsync, AFailedReplyIsLoggedAndAskedAgain) {
  // The responses only view their bodies. The table can hold them because each body is a string
  // literal, which lives as long as the program.
  struct Case {
    const char* what;
    net::HttpResponse reply;  // of ETHUSDT
    const char* line;         // empty: no failure
    const char* also = "";    // another line the reply logs
  };
  const Case cases[] = {
      {"cancelled", kill_response(200, R"({"retCode":0,"retMsg":"OK","result":{}})"), ""},
      {"10001", kill_response(200, R"({"retCode":10001,"retMsg":"params error"})"),
       "by: cancel-all for ETHUSDT failed: status=200 retCode=10001 params error"},
      {"an HTML 502", kill_response(502, "<html>bad gateway</html>"),
       "by: cancel-all for ETHUSDT failed: status=502 retCode=-1 "},
      {"retCode 0 under status 400", kill_response(400, R"({"retCode":0,"retMsg":"OK"})"),
       "by: cancel-all for ETHUSDT failed: status=400 retCode=0 OK"},
      {"200 that is not JSON", kill_response(200, "{\"retCode\":"),
       "by: cancel-all for ETHUSDT failed: status=200 retCode=-1 "},
      {"the IP limit", kill_response(403, "Forbidden"),
       "by: cancel-all for ETHUSDT failed: status=403 retCode=-1 ",
       "by: HTTP 403 (IP rate limit): REST paused for 10 minutes"},
      {"the connection reset", kill_response(0, "", net::NetError::closed),
       "by: cancel-all for ETHUSDT failed: status=0 retCode=-1 closed"},
      {"canceled by the channel of a connected venue",
       kill_response(0, "", net::NetError::canceled),
       "by: cancel-all for ETHUSDT failed: status=0 retCode=-1 canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh rig per case keeps attempt counts, rest_errors and the REST pause logged for a 403
    // from reaching the next case.
    KillRig g;
    g.venue->set_connected_for_test(true);
    g.venue->cancel_all_async();
    ASSERT_EQ(kill_symbols_sent(g.sent), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
    // The first round is moved out so that g.sent afterwards holds only what the retry run adds.
    std::vector<KillSent> first = std::move(g.sent);
    g.sent.clear();
    first[0].reply(kill_response(200, R"({"retCode":0,"retMsg":"OK"})"));
    first[1].reply(c.reply);
    // An empty line marks the case that succeeds. The check below then looks for the bare word
    // "failed" and expects none, so a failure line of another wording would be caught as well.
    const bool failed = c.line[0] != '\0';
    const std::string log = log_lines();
    EXPECT_EQ(count_of(log, failed ? c.line : "failed"), failed ? 1u : 0u) << log;
    EXPECT_EQ(count_of(log, "cancel-all for BTCUSDT"), 0u) << log;
    if (c.also[0] != '\0') {
      EXPECT_EQ(count_of(log, c.also), 1u) << log;
    }
    EXPECT_EQ(g.venue->status_counts().rest_errors, failed ? 1 : 0);
    g.venue->run_cancel_all_retries();
    // Only the failed instrument is asked again. The retry is expected at the sender even after
    // the 403 that logs a REST pause.
    EXPECT_EQ(kill_symbols_sent(g.sent),
              failed ? std::vector<std::string>{"ETHUSDT"} : std::vector<std::string>{});
    // The first sweep counts as attempt 1 for both instruments. The retry raises ETHUSDT to 2,
    // while BTCUSDT, already answered with retCode 0, stays at 1.
    EXPECT_EQ(g.venue->cancel_all_attempts(1), failed ? 2u : 1u);
    EXPECT_EQ(g.venue->cancel_all_attempts(0), 1u);
  }
}

TEST(BybitCancelAllAsync, GivesUpAfterThreeAttemptsWithAReconcileRound) {
  KillRig g({"ETHUSDT"});
  g.venue->set_connected_for_test(true);
  // The driver is enabled so that giving up can start a round, which the end of the test looks
  // for.
  g.venue->reconcile_driver().set_enabled(true);
  g.venue->cancel_all_async();
  // Attempt 1 comes from cancel_all_async above, attempts 2 and 3 from the retry run at the end of
  // the previous pass. The retry run of the third pass must queue no fourth cancel, which the
  // check after the loop confirms.
  for (uint32_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(kill_symbols_sent(g.sent), std::vector<std::string>{"ETHUSDT"});
    EXPECT_EQ(g.venue->cancel_all_attempts(0), attempt);
    std::vector<KillSent> sent = std::move(g.sent);
    g.sent.clear();
    // This stands before the reply, so a round started too early by the first or second failure
    // shows up on the next pass.
    EXPECT_FALSE(g.venue->reconcile_driver().in_flight() ||
                 g.venue->reconcile_driver().replaying());
    sent[0].reply(kill_response(200, R"({"retCode":10016,"retMsg":"server error"})"));
    g.venue->run_cancel_all_retries();
  }
  const std::string log = log_lines();
  EXPECT_EQ(count_of(log, "by: cancel-all for ETHUSDT failed: status=200 retCode=10016"), 3u)
      << log;
  EXPECT_EQ(count_of(log, "by: cancel-all for ETHUSDT gave up after 3 attempts"), 1u) << log;
  // What is still open is asked for instead (the round's own requests aside).
  EXPECT_TRUE(g.venue->reconcile_driver().in_flight() || g.venue->reconcile_driver().replaying() ||
              g.venue->reconcile_driver().retry_at() != 0);
  EXPECT_EQ(kill_symbols_sent(g.sent), std::vector<std::string>{});
}

TEST(BybitCancelAllAsync, ARequestTheChannelRefusedIsAskedAgain) {
  KillRig g({"BTCUSDT", "ETHUSDT"});
  g.venue->set_connected_for_test(true);
  // The rig's sender now returns false and stores nothing, which is how the venue learns that a
  // request was not taken.
  g.accept = false;
  g.venue->cancel_all_async();
  EXPECT_TRUE(g.sent.empty());
  const std::string log = log_lines();
  EXPECT_EQ(count_of(log, "by: cancel-all for BTCUSDT could not be queued"), 1u) << log;
  EXPECT_EQ(count_of(log, "by: cancel-all for ETHUSDT could not be queued"), 1u) << log;
  g.accept = true;
  // No reply ever arrives for a refused request, so the refusal itself has to mark the instrument
  // for another try.
  g.venue->run_cancel_all_retries();
  EXPECT_EQ(kill_symbols_sent(g.sent), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
}

TEST(BybitCancelAllAsync, RetriesStopWithANewLossOrDisconnect) {
  KillRig g({"BTCUSDT"});
  g.venue->set_connected_for_test(true);
  g.venue->cancel_all_async();
  ASSERT_EQ(g.sent.size(), 1u);
  // The first sweep's callback is kept so that it can be answered after the second sweep has
  // begun.
  std::vector<KillSent> old = std::move(g.sent);
  g.sent.clear();
  // A new loss starts a new sweep: the earlier one's failure asks nothing again.
  g.venue->cancel_all_async();
  ASSERT_EQ(g.sent.size(), 1u);
  old[0].reply(kill_response(200, R"({"retCode":10016,"retMsg":"server error"})"));
  g.venue->run_cancel_all_retries();
  // The one request is the second sweep's own, still unanswered. If the stale failure had counted,
  // the retry run would have made it two.
  EXPECT_EQ(g.sent.size(), 1u);
  EXPECT_EQ(g.venue->cancel_all_attempts(0), 1u);

  // Disconnected: the session's blocking kill switch covers what is left.
  g.sent[0].reply(kill_response(200, R"({"retCode":10016,"retMsg":"server error"})"));
  g.venue->set_connected_for_test(false);
  g.venue->run_cancel_all_retries();
  EXPECT_EQ(g.sent.size(), 1u);
  // The attempt count is dropped too, so nothing is left over for a later connection to retry.
  EXPECT_EQ(g.venue->cancel_all_attempts(0), 0u);
  // A request the closing channel dropped after disconnect is no failure.
  g.venue->cancel_all_async();
  // cancel_all_async still sends while disconnected; only the retries need a connection. The new
  // request is therefore the second entry, index 1.
  ASSERT_EQ(g.sent.size(), 2u);
  (void)log_lines();
  // The same canceled error counts as a failure on a connected venue, as the table test above
  // shows. Here the connected flag alone makes the difference.
  g.sent[1].reply(kill_response(0, "", net::NetError::canceled));
  EXPECT_EQ(count_of(log_lines(), "cancel-all"), 0u);
}

TEST(BybitCancelAllAsync, TheTradeChannelsLossCancelsAndItsReturnEndsTheRetries) {
  KillRig g;
  g.venue->set_connected_for_test(true);
  g.venue->on_trade_state(7);  // Live
  // Whatever going live queued is discarded, so the next check sees only what the loss itself
  // caused.
  g.sent.clear();
  g.venue->on_trade_state(10);  // lost, waiting to reconnect
  ASSERT_EQ(kill_symbols_sent(g.sent), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  std::vector<KillSent> sent = std::move(g.sent);
  g.sent.clear();
  sent[0].reply(kill_response(200, R"({"retCode":0,"retMsg":"OK"})"));
  sent[1].reply(kill_response(200, R"({"retCode":10016,"retMsg":"server error"})"));
  // Still down: asked again.
  g.venue->run_cancel_all_retries();
  ASSERT_EQ(kill_symbols_sent(g.sent), std::vector<std::string>{"ETHUSDT"});
  sent = std::move(g.sent);
  // Move assignment leaves the source vector in an unspecified state, so it is cleared explicitly
  // before it is filled again.
  g.sent.clear();
  sent[0].reply(kill_response(200, R"({"retCode":10016,"retMsg":"server error"})"));
  // Back: the reconnected channel's reconcile round shows what is open instead.
  g.venue->on_trade_state(7);
  // The return to Live may queue requests of its own. They are dropped so that only the retry run
  // is judged.
  g.sent.clear();
  g.venue->run_cancel_all_retries();
  EXPECT_EQ(kill_symbols_sent(g.sent), std::vector<std::string>{});
  EXPECT_EQ(g.venue->cancel_all_attempts(1), 0u);
}

TEST(BybitCancelAllAsync, AVenueThatCannotHaveOrdersSendsNothing) {
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "no keys");
    // dry_run is passed for the keys argument as well. The first pass is thus a dry run with keys
    // and the second a live venue without them, so each pass has exactly one reason to send
    // nothing.
    KillRig g({"BTCUSDT"}, "http://127.0.0.1:1", dry_run, dry_run);
    g.venue->cancel_all_async();
    EXPECT_TRUE(g.sent.empty());
    EXPECT_EQ(g.venue->cancel_all_attempts(0), 0u);
  }
}

TEST(BybitCancelAllAsync, AReplyAfterTheVenueIsGoneDoesNothing) {
  auto g = std::make_unique<KillRig>(std::vector<std::string>{"BTCUSDT"});
  g->venue->cancel_all_async();
  ASSERT_EQ(g->sent.size(), 1u);
  // The callback is moved out of the rig, and only the venue is destroyed. The callback then
  // outlives the object it reports to.
  auto reply = std::move(g->sent[0].reply);
  g->venue.reset();
  (void)log_lines();
  // A refusal is used because a living venue would log it. The absence of any line therefore shows
  // that the late callback did no work.
  reply(kill_response(200, R"({"retCode":10001,"retMsg":"params error"})"));
  EXPECT_EQ(count_of(log_lines(), "cancel-all"), 0u);
}

TEST(BybitKillSwitch, OnlyRetCode10006IsThrottled) {
  struct Case {
    const char* body;
    bool throttled;
  };
  // The digits 10006 are not enough: they must be the numeric retCode of a JSON object, wherever
  // the key stands in it. A quoted "10006", the bare number and an empty body all count as not
  // throttled.
  const Case cases[] = {
      {R"({"retCode":10006,"retMsg":"Too many visits!"})", true},
      {R"({"retMsg":"Too many visits!","retCode":10006})", true},
      {R"({"retCode":10018,"retMsg":"ip rate limit"})", false},
      {R"({"retCode":0,"retMsg":"OK"})", false},
      {R"({"retCode":"10006"})", false},
      {"10006", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(BybitVenue::cancel_all_throttled(c.body), c.throttled);
  }
}

}  // namespace
}  // namespace quovix::venues::bybit::test
