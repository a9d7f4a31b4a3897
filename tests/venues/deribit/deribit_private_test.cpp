// The Deribit private channel driven by hand: the signed login on each upgrade (no secret
// in it) and its buffer wiped after it, the tokens and their refresh, the watchdog on an
// unanswered login, the session's set-up requests and user channels, the control replies, the link states with
// their reconcile rounds and what a loss clears, and connect, subscribe and disconnect.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "deribit_private_venue_rig.hpp"
#include "support/fake_exchange.hpp"

namespace quovix::venues::deribit {
namespace {

using md_rig::count_of;
using md_rig::rig_log;
using private_venue_rig::kNow;
using private_venue_rig::logged_at;
using private_venue_rig::kSecond;
using private_venue_rig::PrivateVenueRig;
using private_venue_rig::traded_config;

// The login of id 1 by the client_signature grant of
// https://docs.deribit.com/api-reference/authentication/public-auth: no secret in the frame,
// the signature checked with the test support's own HMAC over timestamp \n nonce \n data.
constexpr std::string_view kAuth1Head =
    R"({"jsonrpc":"2.0","id":1,"method":"public/auth","params":{"grant_type":"client_signature",)"
    R"("client_id":"client-id","timestamp":1700000000000,"signature":")";

// The nonce of a signed login frame whose head is head; empty when the frame is not one.
std::string signed_login_nonce(std::string_view frame, std::string_view head, int64_t ts) {
  if (frame.substr(0, head.size()) != head) return {};
  const std::string rest(frame.substr(head.size()));
  const std::size_t sig_end = rest.find(R"(","nonce":")");
  if (sig_end == std::string::npos) return {};
  const std::string sig = rest.substr(0, sig_end);
  const std::size_t nonce_at = sig_end + 11;
  const std::size_t nonce_end = rest.find('"', nonce_at);
  if (nonce_end == std::string::npos) return {};
  const std::string nonce = rest.substr(nonce_at, nonce_end - nonce_at);
  if (rest.substr(nonce_end) != R"(","data":""}})") return {};
  const std::string text = std::to_string(ts) + "\n" + nonce + "\n";  // data empty
  if (nonce.size() != 16 || sig != ::quovix::test::hmac_sha256_hex("client-secret", text)) {
    return {};
  }
  return nonce;
}

std::string auth_reply(int64_t id, std::string_view token, std::string_view refresh,
                       int64_t expires_in) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"access_token":")" + std::string(token) + R"(","expires_in":)" +
         std::to_string(expires_in) + R"(,"refresh_token":")" + std::string(refresh) +
         R"(","scope":"session:x","token_type":"bearer"},"usIn":1,"usOut":2,"usDiff":1})";
}

std::string error_reply(int64_t id, int64_t code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":")" + std::string(message) + R"("}})";
}

bool all_zero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

struct DeribitPrivateTest : ::testing::Test {
  PrivateVenueRig r;
};

TEST_F(DeribitPrivateTest, EachUpgradeLogsInSignedWithIdOneAndTheFrameLeavesTheBuffer) {
  r.make();
  r.venue->on_private_state(5);
  ASSERT_EQ(r.wire.frames.size(), 1u);
  const std::string nonce =
      signed_login_nonce(r.wire.frames[0], kAuth1Head, private_venue_rig::kWallMs);
  EXPECT_FALSE(nonce.empty()) << r.wire.frames[0];
  EXPECT_EQ(r.wire.frames[0].find("client-secret"), std::string::npos);
  EXPECT_EQ(r.wire.frames[0].find("client_secret"), std::string::npos);
  EXPECT_TRUE(all_zero(r.venue->request_buffer(), kRequestBufferBytes));
  EXPECT_EQ(r.side().auth_in_flight, 1);
  EXPECT_EQ(r.side().auth_sent_ns, kNow);
  EXPECT_EQ(r.venue->status_counts().user_state, 1);
  EXPECT_EQ(r.venue->status_counts().order_state, 1);

  // Not sent: logged, not in flight, and still wiped.
  r.wire.refuse = true;
  r.venue->on_private_state(5);
  EXPECT_EQ(r.side().auth_in_flight, 0);
  EXPECT_EQ(count_of(rig_log(), "drb: could not send public/auth"), 1u);
  EXPECT_TRUE(all_zero(r.venue->request_buffer(), kRequestBufferBytes));
}

TEST_F(DeribitPrivateTest, WithoutASecretNoLoginGoesOut) {
  DeribitVenueConfig c = traded_config();
  c.api_secret.clear();
  r.make(c);
  r.venue->send_auth(1);
  r.venue->on_private_state(5);
  EXPECT_TRUE(r.wire.frames.empty());
  EXPECT_EQ(r.side().auth_in_flight, 0);
}

TEST_F(DeribitPrivateTest, TheLoginReplyKeepsTheTokensAndPlansTheRefresh) {
  struct Case {
    int64_t expires_in;
    int64_t deadline;
  };
  for (const Case& c : {Case{900, kNow + 720 * kSecond}, Case{0, 0}, Case{-5, 0}}) {
    SCOPED_TRACE(c.expires_in);
    r.make();
    r.open_session();
    r.feed(auth_reply(1, "tok-a", "ref-a", c.expires_in));
    EXPECT_EQ(r.venue->access_token(), "tok-a");
    EXPECT_EQ(r.side().refresh_token, "ref-a");
    EXPECT_EQ(r.side().refresh_deadline_ns, c.deadline);
    EXPECT_EQ(r.side().auth_in_flight, 0);
    EXPECT_EQ(count_of(rig_log(), "drb: authenticated (token lifetime " +
                                      std::to_string(c.expires_in) + " s)"),
              1u);
  }
}

// The frames of public/auth the venue sent (the rounds a Live channel starts ask too).
std::vector<std::string> auths(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const std::string& f : frames) {
    if (f.find(R"("method":"public/auth")") != std::string::npos) out.push_back(f);
  }
  return out;
}

TEST_F(DeribitPrivateTest, TheRefreshGoesOutAtItsDeadlineOnlyWhileTheChannelIsUp) {
  r.make();
  r.open_session();
  r.feed(auth_reply(1, "tok-a", "ref-a", 900));
  const int64_t due = kNow + 720 * kSecond;
  r.wire.frames.clear();
  // Still subscribing at the deadline: nothing, and the deadline waits.
  r.venue->tick_private(due);
  EXPECT_TRUE(r.wire.frames.empty());
  EXPECT_EQ(r.side().refresh_deadline_ns, due);

  r.venue->on_private_state(7);
  r.venue->tick_private(due - 1);
  EXPECT_TRUE(auths(r.wire.frames).empty());
  r.now = due + 3 * kSecond;
  r.venue->tick_private(r.now);
  ASSERT_EQ(auths(r.wire.frames).size(), 1u);
  EXPECT_EQ(auths(r.wire.frames)[0],
            R"({"jsonrpc":"2.0","id":2,"method":"public/auth","params":{"grant_type":)"
            R"("refresh_token","refresh_token":"ref-a"}})");
  EXPECT_TRUE(all_zero(r.venue->request_buffer(), auths(r.wire.frames)[0].size()));
  EXPECT_EQ(r.side().refresh_deadline_ns, 0);
  EXPECT_EQ(r.side().auth_in_flight, 1);
  r.venue->tick_private(r.now + kSecond);
  EXPECT_EQ(auths(r.wire.frames).size(), 1u);  // once per login

  rig_log();
  r.feed(auth_reply(2, "tok-b", "ref-b", 100));
  EXPECT_EQ(r.venue->access_token(), "tok-b");
  EXPECT_EQ(r.side().refresh_token, "ref-b");
  EXPECT_EQ(r.side().refresh_deadline_ns, r.now + 80 * kSecond);
  EXPECT_EQ(r.side().auth_in_flight, 0);
  EXPECT_EQ(count_of(rig_log(), "authenticated"), 0u);  // a refresh is quiet
}

TEST_F(DeribitPrivateTest, ALossBeforeTheDeadlineCancelsTheRefresh) {
  r.make();
  r.open_session();
  r.feed(auth_reply(1, "tok-a", "ref-a", 900));
  r.venue->on_private_state(7);
  r.venue->on_private_state(10);
  EXPECT_EQ(r.side().refresh_deadline_ns, 0);
  r.venue->on_private_state(1);
  r.open_session();
  r.feed(auth_reply(1, "tok-b", "ref-b", 0));  // this login plans no refresh
  r.venue->on_private_state(7);
  r.wire.frames.clear();
  r.venue->tick_private(kNow + 721 * kSecond);
  EXPECT_TRUE(auths(r.wire.frames).empty());
}

TEST_F(DeribitPrivateTest, AnUnsentRefreshIsTriedAgainAtTheNextTick) {
  r.make();
  r.open_session();
  r.feed(auth_reply(1, "tok-a", "ref-a", 10));
  r.venue->on_private_state(7);
  r.wire.frames.clear();
  r.wire.refuse = true;
  r.venue->tick_private(kNow + 8 * kSecond);
  EXPECT_EQ(r.side().refresh_deadline_ns, kNow + 8 * kSecond);
  EXPECT_EQ(r.side().auth_in_flight, 0);
  EXPECT_EQ(count_of(rig_log(), "drb: could not send the token refresh"), 1u);
  r.wire.refuse = false;
  r.venue->tick_private(kNow + 9 * kSecond);
  ASSERT_EQ(auths(r.wire.frames).size(), 1u);
  EXPECT_NE(auths(r.wire.frames)[0].find(R"("id":2)"), std::string::npos);
}

TEST_F(DeribitPrivateTest, ARefusedRefreshLogsInAgainWithIdSeven) {
  r.make();
  r.open_session();
  r.feed(auth_reply(1, "tok-a", "ref-a", 10));
  r.venue->on_private_state(7);
  r.venue->tick_private(kNow + 8 * kSecond);
  r.wire.frames.clear();
  rig_log();
  r.feed(error_reply(2, 13009, "unauthorized"));
  EXPECT_EQ(count_of(rig_log(),
                     "drb: token refresh failed (13009 unauthorized); re-authenticating"),
            1u);
  ASSERT_EQ(auths(r.wire.frames).size(), 1u);
  EXPECT_NE(auths(r.wire.frames)[0].find(R"("id":7,"method":"public/auth")"), std::string::npos);
  EXPECT_NE(auths(r.wire.frames)[0].find("client_signature"), std::string::npos);
  EXPECT_EQ(auths(r.wire.frames)[0].find("client-secret"), std::string::npos);
  EXPECT_EQ(r.venue->access_token(), "tok-a");  // in use until the new one comes

  // The answer to id 7 keeps the tokens but opens no session.
  r.feed(auth_reply(7, "tok-c", "ref-c", 900));
  EXPECT_EQ(r.venue->access_token(), "tok-c");
  EXPECT_EQ(r.side().auth_in_flight, 0);
}

TEST_F(DeribitPrivateTest, ALoginUnansweredForTenSecondsIsGivenUp) {
  r.make();
  r.venue->on_private_state(7);
  r.venue->send_auth(7);
  ASSERT_EQ(r.side().auth_in_flight, 1);
  r.wire.frames.clear();
  r.venue->tick_private(kNow + 10 * kSecond - 1);
  EXPECT_TRUE(r.wire.frames.empty());
  rig_log();
  r.now = kNow + 10 * kSecond;
  r.venue->tick_private(r.now);
  EXPECT_EQ(count_of(rig_log(), "drb: public/auth unanswered for 10 s; re-authenticating"), 1u);
  ASSERT_EQ(auths(r.wire.frames).size(), 1u);
  EXPECT_NE(auths(r.wire.frames)[0].find(R"("id":7)"), std::string::npos);
  EXPECT_EQ(r.side().auth_sent_ns, r.now);

  // A session still setting up is left to its connect time-out.
  r.venue->on_private_state(5);
  r.wire.frames.clear();
  r.venue->tick_private(r.now + 20 * kSecond);
  EXPECT_TRUE(r.wire.frames.empty());
  EXPECT_EQ(r.side().auth_in_flight, 0);
}

TEST_F(DeribitPrivateTest, ARefusedLoginStopsOrderEntryUnlessItsCodeSaysOtherwise) {
  struct Case {
    int64_t code;
    const char* message;
    bool fatal;
    uint64_t rate_limited;
  };
  const Case cases[] = {
      {99999, "something new", true, 0},    // unclassified: class 7
      {13004, "invalid_credentials", true, 0},
      {10028, "too_many_requests", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    r.make();
    r.open_session();
    r.feed(error_reply(1, c.code, c.message));
    const std::string log = rig_log();
    EXPECT_EQ(count_of(log, "drb: public/auth failed: " + std::to_string(c.code) + " " +
                                c.message),
              1u)
        << log;
    EXPECT_EQ(r.venue->venue_fatal(), c.fatal);
    EXPECT_EQ(r.venue->rate_limited(), c.rate_limited);
    EXPECT_EQ(r.events_of(13).size(), c.fatal ? 1u : 0u);  // the engine is asked to kill
    EXPECT_TRUE(r.venue->access_token().empty());
    EXPECT_EQ(r.side().auth_in_flight, 0);
  }
  // A reply without a token is no login either.
  r.make();
  r.feed(R"({"jsonrpc":"2.0","id":1,"result":{"token_type":"bearer"}})");
  EXPECT_TRUE(r.venue->venue_fatal());
  EXPECT_TRUE(r.venue->access_token().empty());
}

TEST_F(DeribitPrivateTest, TheOpenSessionAsksHeartbeatsCancelOnDisconnectAndTheUserChannels) {
  r.add("BTC-PERPETUAL", AssetClass::Perpetual);
  DeribitVenueConfig c = traded_config();
  c.heartbeat_interval_s = 4;
  r.make(c, 6, "tok-a");
  r.venue->on_private_open();
  ASSERT_EQ(r.wire.frames.size(), 3u);
  EXPECT_EQ(r.wire.frames[0],
            R"({"jsonrpc":"2.0","id":3,"method":"public/set_heartbeat","params":{"interval":10}})");
  EXPECT_EQ(r.wire.frames[1],
            R"({"jsonrpc":"2.0","id":5,"method":"private/enable_cancel_on_disconnect",)"
            R"("params":{"scope":"connection","access_token":"tok-a"}})");
  EXPECT_EQ(r.wire.frames[2],
            R"({"jsonrpc":"2.0","id":6,"method":"private/subscribe","params":{"channels":[)"
            R"("user.orders.future.BTC.raw","user.trades.future.BTC.raw","user.portfolio.BTC"],)"
            R"("access_token":"tok-a"}})");
  EXPECT_EQ(r.side().channels_requested, 3u);

  // Without cancel_on_disconnect, and with every send refused: each one logged.
  c.cancel_on_disconnect = 0;
  r.make(c, 6, "tok-a");
  r.venue->on_private_open();
  ASSERT_EQ(r.wire.frames.size(), 2u);
  EXPECT_NE(r.wire.frames[1].find(R"("id":6)"), std::string::npos);
  r.wire.refuse = true;
  r.venue->on_private_open();
  const std::string log = rig_log();
  EXPECT_EQ(count_of(log, "drb: could not send public/set_heartbeat"), 1u) << log;
  EXPECT_EQ(count_of(log, "drb: could not send private/subscribe"), 1u) << log;
}

// Cancel-on-disconnect is scoped to the connection: until the venue confirms it, the orders
// of the connection would outlive its loss. Unanswered, answered by a rate limit or a
// failure of the venue's own, or never sent for 10 s from the first session that asked for
// it, the venue is lost, once; confirmed, never.
TEST_F(DeribitPrivateTest, CancelOnDisconnectNeverConfirmedIsLostTenSecondsLater) {
  struct Case {
    const char* what;
    bool sent;
    const char* reply;  // null: none
    const char* line;   // null: not lost
  } const cases[] = {
      {"rate limited", true,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":10028,"message":"too_many_requests"}})",
       "drb: enable_cancel_on_disconnect never acknowledged within 10000 ms of its first send; "
       "orders would stand unguarded: killing this venue"},
      {"the venue's own failure", true,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":13028,"message":"temporarily_unavailable"}})",
       "drb: enable_cancel_on_disconnect never acknowledged within 10000 ms of its first send; "
       "orders would stand unguarded: killing this venue"},
      {"unanswered", true, nullptr,
       "drb: enable_cancel_on_disconnect never acknowledged within 10000 ms of its first send; "
       "orders would stand unguarded: killing this venue"},
      {"never sent", false, nullptr,
       "drb: enable_cancel_on_disconnect never queued within 10000 ms (no connection, or a full "
       "queue); orders would stand unguarded: killing this venue"},
      {"confirmed", true, R"({"jsonrpc":"2.0","id":5,"result":"ok"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    r.make(traded_config(), 6, "tok-a");
    r.wire.refuse = !c.sent;
    r.venue->on_private_open();
    if (c.reply != nullptr) r.feed(c.reply);
    (void)rig_log();
    r.venue->tick_private(kNow + 10 * kSecond - 1);
    EXPECT_FALSE(r.venue->venue_fatal());
    r.venue->tick_private(kNow + 10 * kSecond);
    r.venue->tick_private(kNow + 20 * kSecond);
    const bool lost = c.line != nullptr;
    EXPECT_EQ(r.venue->venue_fatal(), lost);
    EXPECT_EQ(r.events_of(13).size(), lost ? 1u : 0u);
    if (lost) {
      EXPECT_EQ(count_of(rig_log(), c.line), 1u);
    }
  }
}

// Refused by the venue, the guard is lost at once, not 10 s after its first send: order
// entry stops with a line naming the refusal, and the engine is asked once to kill the venue.
TEST_F(DeribitPrivateTest, CancelOnDisconnectRefusedIsLostAtOnce) {
  struct Case {
    int32_t code;
    const char* message;
  } const cases[] = {
      {11029, "invalid_arguments"},
      {13021, "forbidden"},
      {11050, "bad_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    r.make(traded_config(), 6, "tok-a");
    r.venue->on_private_open();
    (void)rig_log();
    r.feed(error_reply(5, c.code, c.message));
    const std::string line = "drb: enable_cancel_on_disconnect refused (" +
                             std::to_string(c.code) + " " + c.message +
                             "); orders would stand unguarded: killing this venue";
    std::string log = rig_log();
    EXPECT_TRUE(logged_at(log, "ERROR", line)) << log;
    EXPECT_EQ(count_of(log, "never acknowledged"), 0u) << log;
    EXPECT_TRUE(r.venue->venue_fatal());
    ASSERT_EQ(r.events_of(13).size(), 1u);
    // The window's end adds nothing: no second line, no second kill.
    r.venue->tick_private(kNow + 10 * kSecond);
    r.venue->tick_private(kNow + 20 * kSecond);
    log = rig_log();
    EXPECT_EQ(count_of(log, "enable_cancel_on_disconnect"), 0u) << log;
    EXPECT_TRUE(r.events_of(13).empty());
  }
}

TEST_F(DeribitPrivateTest, UserChannelsFollowTheKindsSubscribedPerCurrency) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, AssetClass>> instruments;
    std::vector<std::string> currencies;
    std::vector<std::string> channels;
  };
  const Case cases[] = {
      {"options of two currencies",
       {{"BTC-27DEC24-60000-C", AssetClass::Option}, {"ETH-27DEC24-3000-P", AssetClass::Option}},
       {"BTC", "ETH"},
       {"user.orders.option.BTC.raw", "user.trades.option.BTC.raw", "user.portfolio.BTC",
        "user.orders.option.ETH.raw", "user.trades.option.ETH.raw", "user.portfolio.ETH"}},
      {"nothing subscribed", {}, {"BTC"},
       {"user.orders.future.BTC.raw", "user.trades.future.BTC.raw", "user.portfolio.BTC"}},
      {"kinds in the order met, each once",
       {{"BTC-27DEC24", AssetClass::Future},
        {"BTC_USDC", AssetClass::Spot},
        {"BTC-PERPETUAL", AssetClass::Perpetual},
        {"EURUSD", AssetClass::Fx}},
       {"BTC"},
       {"user.orders.future.BTC.raw", "user.trades.future.BTC.raw", "user.orders.spot.BTC.raw",
        "user.trades.spot.BTC.raw", "user.portfolio.BTC"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateVenueRig rig;
    for (const auto& [symbol, cls] : c.instruments) rig.add(symbol, cls);
    DeribitVenueConfig config = traded_config();
    config.currencies = c.currencies;
    rig.make(config, 6, "tok");
    EXPECT_EQ(rig.venue->user_channel_names(), c.channels);
    rig.venue->on_private_open();
    EXPECT_EQ(rig.side().channels_requested, c.channels.size());
  }
}

TEST_F(DeribitPrivateTest, TheSubscriptionReplyDecidesHowCancelsAreAcknowledged) {
  r.make(traded_config(), 6, "tok");
  r.venue->on_private_open();  // three channels asked
  r.feed(R"({"jsonrpc":"2.0","id":6,"result":["user.orders.future.BTC.raw",)"
         R"("user.trades.future.BTC.raw","user.portfolio.BTC"]})");
  EXPECT_EQ(r.side().all_channels_subscribed, 1);

  r.feed(R"({"jsonrpc":"2.0","id":6,"result":["user.portfolio.BTC"]})");
  EXPECT_EQ(r.side().all_channels_subscribed, 0);
  EXPECT_EQ(count_of(rig_log(), "drb: only 1 of 3 user channels subscribed; cancels are "
                                "acknowledged from request responses"),
            1u);

  r.feed(error_reply(6, 11050, "bad_request"));
  EXPECT_EQ(count_of(rig_log(), "drb: private/subscribe failed: 11050 bad_request"), 1u);
  EXPECT_TRUE(r.venue->venue_fatal());  // its class none counts as fatal here
}

TEST_F(DeribitPrivateTest, OtherControlRepliesAreOnlyLoggedWhenRefused) {
  DeribitVenueConfig c = traded_config();
  c.currencies = {"BTC", "ETH"};
  c.cancel_on_disconnect = 0;  // its refusal with the guard on is the next test's
  r.make(c);
  r.feed(error_reply(5, 11029, "not allowed"));
  r.feed(error_reply(3, 11050, "bad interval"));
  r.feed(error_reply(150, 11050, "beyond the currencies"));
  r.feed(R"({"jsonrpc":"2.0","id":4,"result":{"version":"1.2.26"}})");
  r.feed(R"({"jsonrpc":"2.0","id":150,"result":[]})");
  const std::string log = rig_log();
  EXPECT_TRUE(logged_at(log, "ERROR", "drb: enable_cancel_on_disconnect failed: 11029 not allowed"))
      << log;
  EXPECT_EQ(count_of(log, "drb: request 3 failed: 11050 bad interval"), 1u) << log;
  EXPECT_EQ(count_of(log, "drb: request 150 failed: 11050 beyond the currencies"), 1u) << log;
  EXPECT_EQ(count_of(log, "drb: request"), 2u) << log;
  EXPECT_FALSE(r.venue->venue_fatal());

  // With no currency, an id of the replay's range is a control reply too.
  c.currencies.clear();
  r.make(c);
  r.feed(error_reply(1000, 11050, "no replay"));
  EXPECT_EQ(count_of(rig_log(), "drb: request 1000 failed: 11050 no replay"), 1u);
}

TEST_F(DeribitPrivateTest, LiveOnceASweepThenOrdinaryRoundsAndALossClearsTheSession) {
  r.make();
  ASSERT_TRUE(r.venue->reconcile_driver().enabled());
  r.open_session();
  r.feed(auth_reply(1, "tok-a", "ref-a", 900));
  r.side().all_channels_subscribed = 1;
  // The rounds cannot ask the venue: each fails at once and keeps its reason.
  r.wire.refuse = true;
  rig_log();
  r.venue->on_private_state(7);
  EXPECT_EQ(count_of(rig_log(), "drb: private channel -> Live"), 1u);
  std::vector<md_rig::RigEvent> links = r.events_of(14);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].bytes[64], static_cast<uint8_t>(LinkState::Live));
  EXPECT_EQ(links[0].bytes[65], static_cast<uint8_t>(LinkClass::Private));
  EXPECT_EQ(r.venue->reconcile_driver().retry_reason(), kReconcileStartupSweep);
  EXPECT_EQ(r.venue->status_counts().user_state, 2);
  const uint64_t rounds = r.venue->reconcile_driver().round();

  // Stale and back: nothing the engine hears of, no round.
  r.venue->on_private_state(8);
  EXPECT_EQ(r.venue->status_counts().user_state, 2);
  r.venue->on_private_state(7);
  EXPECT_TRUE(r.events().empty());
  EXPECT_EQ(r.venue->reconcile_driver().round(), rounds);
  EXPECT_EQ(count_of(rig_log(), "private channel"), 0u);

  // Lost: a request sent before it no longer holds a window back.
  r.venue->marks().note_sent(42, r.now);
  r.venue->on_private_state(10);
  EXPECT_EQ(count_of(rig_log(), "drb: private channel lost"), 1u);
  links = r.events_of(14);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].bytes[64], static_cast<uint8_t>(LinkState::Disconnected));
  EXPECT_EQ(r.venue->marks().at(r.venue->marks().count - 1).answered, 1);
  EXPECT_TRUE(r.venue->access_token().empty());
  EXPECT_TRUE(r.side().refresh_token.empty());
  EXPECT_EQ(r.side().refresh_deadline_ns, 0);
  EXPECT_EQ(r.side().all_channels_subscribed, 0);
  EXPECT_EQ(r.venue->status_counts().user_state, 0);
  EXPECT_FALSE(r.venue->private_ready());

  // Back-off to Resolving marks again and says nothing.
  r.venue->marks().note_sent(43, r.now);
  r.venue->on_private_state(1);
  EXPECT_EQ(r.venue->marks().at(r.venue->marks().count - 1).answered, 1);
  EXPECT_TRUE(r.events().empty());
  EXPECT_EQ(count_of(rig_log(), "private channel"), 0u);

  // The second Live asks an ordinary round.
  r.venue->on_private_state(7);
  EXPECT_EQ(r.venue->reconcile_driver().retry_reason(), kReconcileOrdinary);
  EXPECT_EQ(r.events_of(14).size(), 1u);
}

TEST_F(DeribitPrivateTest, ConnectOpensThePrivateChannelOnlyForATradedAccount) {
  char tmpl[] = "/tmp/qv_drb_priv_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string private_file = dir + "/drb-private.jsonl";
  DeribitVenueConfig c = traded_config();
  c.record_raw = dir;
  {
    PrivateVenueRig rig;
    auto venue = std::make_unique<DeribitVenue>(VenueId{0}, c);
    rig.rig.attach(*venue);
    rig_log();
    venue->connect(rig.reactor);
    EXPECT_EQ(count_of(rig_log(), "drb: connecting (dry_run=false, private=true)"), 1u);
    EXPECT_EQ(venue->private_connection_state(), 1);  // started: resolving
    struct stat st {};
    EXPECT_EQ(::stat(private_file.c_str(), &st), 0);
    venue->disconnect();
    EXPECT_EQ(venue->private_connection_state(), 0);
  }
  ::unlink(private_file.c_str());
  {
    DeribitVenueConfig dry = c;
    dry.dry_run = true;
    PrivateVenueRig rig;
    auto venue = std::make_unique<DeribitVenue>(VenueId{0}, dry);
    rig.rig.attach(*venue);
    rig_log();
    venue->connect(rig.reactor);
    EXPECT_EQ(count_of(rig_log(), "drb: connecting (dry_run=true, private=false)"), 1u);
    EXPECT_EQ(venue->private_connection_state(), 0);
    struct stat st {};
    EXPECT_NE(::stat(private_file.c_str(), &st), 0);
    venue->disconnect();
  }
  ::unlink((dir + "/drb-md.jsonl").c_str());
  ::rmdir(dir.c_str());
}

TEST_F(DeribitPrivateTest, DisconnectEndsTheSessionAndItsTokens) {
  r.make();
  r.open_session();
  r.feed(auth_reply(1, "tok-a", "ref-a", 900));
  r.venue->on_private_state(7);
  r.events();
  rig_log();
  r.venue->disconnect();
  // Its connection reports Closing: the loss runs as for any other.
  EXPECT_EQ(count_of(rig_log(), "drb: private channel lost"), 1u);
  EXPECT_EQ(r.events_of(14).size(), 1u);
  EXPECT_TRUE(r.venue->access_token().empty());
  EXPECT_TRUE(r.side().refresh_token.empty());
  EXPECT_EQ(r.side().refresh_deadline_ns, 0);
}

TEST_F(DeribitPrivateTest, SubscribingMoreRestartsThePrivateChannel) {
  r.add("BTC-PERPETUAL", AssetClass::Perpetual);
  r.make();
  const uint32_t id = r.add("BTC-27DEC24-60000-C", AssetClass::Option);
  rig_log();
  r.venue->subscribe(&id, 1);
  // The running connection was stopped (Closing, Idle) and a fresh one started.
  EXPECT_EQ(r.venue->private_connection_state(), 1);
  EXPECT_EQ(r.venue->user_channel_names().size(), 5u);
}

}  // namespace
}  // namespace quovix::venues::deribit
