// The countdown cancel-all the tick refreshes, over captured REST on synthetic time: one
// POST {"timeout":<window s>} every third of the window (never more often than every half
// second), one kill request a full window after the send of the last acknowledged refresh,
// or after the first send when none was ever acknowledged; and the blocking kill switch and
// countdown stop against a loopback REST server: one signed DELETE per subscribed contract,
// every contract tried after a failure, {"timeout":0} at disconnect once the countdown was
// armed.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/net/net_error.hpp"
#include "support/fake_http_server.hpp"
#include "venues/gate/gate_order_rig.hpp"

namespace quovix::venues::gate {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;
using ::quovix::test::FakeRequest;
using test::GateOrderRig;
using test::RigOrderEvent;

constexpr std::string_view kGkCountdown = "/api/v4/futures/usdt/countdown_cancel_all";
constexpr const char* kGkOrders = "/api/v4/futures/usdt/orders";
constexpr int64_t kGkSecond = 1'000'000'000;
constexpr const char* kGkAck = R"({"triggerTime":1700000028})";

// ---- the countdown's refresh ----

class GateCountdown : public GateOrderRig {
 protected:
  void SetUp() override { remake(30); }

  void remake(int64_t seconds, bool dry_run = false, const char* key = "gate-test-key") {
    GateUsdtVenueConfig c = test::rig_order_config();
    c.dead_mans_switch_s = seconds;
    c.dry_run = dry_run;
    c.api_key = key;
    make(c);
    venue->set_connected_for_test(true);
    t0 = mono_ns;
  }

  void tick_at(int64_t offset_ns) {
    mono_ns = t0 + offset_ns;
    venue->tick_account(mono_ns);
  }

  std::vector<std::size_t> refreshes() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i].target == kGkCountdown) out.push_back(i);
    }
    return out;
  }

  void reply(std::size_t i, int status, std::string_view body,
             net::NetError error = net::NetError::none) {
    ASSERT_LT(i, rest.size());
    ASSERT_TRUE(rest[i].reply);
    auto r = std::move(rest[i].reply);
    rest[i].reply = nullptr;
    net::HttpResponse response = test::rig_http(status, body);
    response.error = error;
    r(response);
  }

  std::vector<RigOrderEvent> kills() {
    std::vector<RigOrderEvent> out;
    for (RigOrderEvent& e : events()) {
      if (e.type == 13) out.push_back(std::move(e));
    }
    return out;
  }

  int64_t t0 = 0;
};

TEST_F(GateCountdown, IsRefreshedEveryThirdOfItsWindow) {
  struct Step {
    int64_t at_ns;
    std::size_t sent;  // refreshes in all after the tick
  };
  struct Case {
    int64_t seconds;
    const char* body;
    std::vector<Step> steps;
  } const cases[] = {
      {30,
       R"({"timeout":30})",
       {{0, 1},
        {kGkSecond, 1},
        {10 * kGkSecond - 1, 1},
        {10 * kGkSecond, 2},
        {19 * kGkSecond, 2},
        {20 * kGkSecond, 3}}},
      // The venue's shortest countdown, refreshed every third of it.
      {5,
       R"({"timeout":5})",
       {{0, 1},
        {5 * kGkSecond / 3 - 1, 1},
        {5 * kGkSecond / 3, 2},
        {2 * (5 * kGkSecond / 3), 3},
        {3 * (5 * kGkSecond / 3) - 1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    remake(c.seconds);
    EXPECT_EQ(venue->countdown_window_ms(), c.seconds * 1000);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at_ns);
      tick_at(s.at_ns);
      EXPECT_EQ(refreshes().size(), s.sent);
    }
    ASSERT_FALSE(rest.empty());
    for (const test::RigRest& r : rest) {
      EXPECT_EQ(r.target, kGkCountdown);
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(test::rig_header(r.headers, "KEY"), "gate-test-key");
      EXPECT_EQ(test::rig_header(r.headers, "Timestamp"), "1699999998");
      EXPECT_EQ(test::rig_header(r.headers, "Content-Type"), "application/json");
    }
    EXPECT_TRUE(venue->countdown().armed);
  }
}

// The venue's refusal of a timeout it does not take: its error object, label and the text of
// the timeout's documented rule ("At least 5 seconds, 0 means cancel countdown",
// https://www.gate.io/docs/developers/apiv4/en/#countdowncancelallfutures).
constexpr const char* kGkRefused =
    R"({"label":"INVALID_PARAM_VALUE","message":"At least 5 seconds, 0 means cancel countdown"})";

// Refused by the venue, the countdown is lost at that answer: a line naming the refusal, one
// kill request, order entry off, and no refresh after it.
TEST_F(GateCountdown, ACountdownTheVenueRefusesIsLostAtOnce) {
  for (const int status : {400, 200}) {
    SCOPED_TRACE(status);
    remake(30);
    tick_at(0);
    (void)log();
    reply(refreshes().back(), status, kGkRefused);
    EXPECT_TRUE(venue->countdown().expired);
    EXPECT_TRUE(venue->venue_fatal());
    const std::vector<RigOrderEvent> got = kills();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(GateOrderRig::at<uint64_t>(got[0].bytes.data(), 72), 12u);  // DeadMansSwitchLost
    std::string lines = log();
    // The refusal as the log carries a text (its first 64 bytes).
    EXPECT_EQ(count_of(lines, "gt: countdown_cancel_all refused (status=" +
                                  std::to_string(status) +
                                  " INVALID_PARAM_VALUE At least 5 seconds, 0 means ca...); "
                                  "orders would stand unguarded: killing this venue"),
              1u)
        << lines;
    const std::size_t sent = rest.size();
    for (int64_t s = 10; s <= 60; s += 10) tick_at(s * kGkSecond);
    EXPECT_EQ(rest.size(), sent);
    EXPECT_TRUE(kills().empty());
    lines = log();
    EXPECT_EQ(count_of(lines, "countdown_cancel_all"), 0u) << lines;
  }
}

// A request the venue finds expired (the clock's skew) is no refusal of the countdown: the
// clock's next measure lets the next refresh through, and the window keeps running.
TEST_F(GateCountdown, AClockSkewKeepsTheWindow) {
  remake(30);
  tick_at(0);
  (void)log();
  // The label of "Error Labels" (gate.com/docs/developers/apiv4/en).
  reply(refreshes().back(), 400,
        R"({"label":"REQUEST_EXPIRED","message":"gap between request Timestamp and server time exceeds 60"})");
  EXPECT_FALSE(venue->countdown().expired);
  EXPECT_FALSE(venue->venue_fatal());
  EXPECT_TRUE(kills().empty());
  const std::string lines = log();
  EXPECT_EQ(count_of(lines, "gt: countdown_cancel_all failed: status=400"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "refused"), 0u) << lines;
}

TEST_F(GateCountdown, ACountdownNeverAcknowledgedIsLostAWindowAfterItsFirstSend) {
  struct Case {
    const char* what;
    bool answer;  // throttled every time, else never answered
  } const cases[] = {{"throttled", true}, {"unanswered", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remake(30);
    for (int64_t s = 0; s < 30; s += 10) {
      tick_at(s * kGkSecond);
      if (c.answer) {
        reply(refreshes().back(), 429, R"({"label":"TOO_MANY_REQUESTS","message":"slow down"})");
      }
    }
    ASSERT_EQ(refreshes().size(), 3u);
    tick_at(30 * kGkSecond - 1);
    EXPECT_TRUE(kills().empty());
    EXPECT_FALSE(venue->venue_fatal());
    tick_at(30 * kGkSecond);
    EXPECT_TRUE(venue->countdown().expired);
    EXPECT_TRUE(venue->venue_fatal());
    const std::vector<RigOrderEvent> got = kills();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(GateOrderRig::at<uint64_t>(got[0].bytes.data(), 72), 12u);  // DeadMansSwitchLost
    const std::string lines = log();
    EXPECT_EQ(count_of(lines,
                       "gt: countdown_cancel_all never acknowledged within 30000 ms of its first "
                       "send; orders would stand unguarded: killing this venue"),
              1u)
        << lines;
    // Once lost: no refresh, no second kill, and new orders stop.
    const std::size_t sent = rest.size();
    for (int64_t s = 31; s <= 90; s += 10) tick_at(s * kGkSecond);
    EXPECT_EQ(rest.size(), sent);
    EXPECT_TRUE(kills().empty());
    send(new_order(9));
    const std::vector<RigOrderEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, 6);
    EXPECT_EQ(ev[0].text, "venue fatal");
    EXPECT_EQ(rest.size(), sent);
  }
}

// REST unreachable (no connection, a full queue) while the trade stream, another host, is
// up: the countdown is never queued, and a window after it was first due the venue is lost
// as surely as with one the venue never answered.
TEST_F(GateCountdown, ACountdownNeverQueuedIsLostAWindowAfterItWasFirstDue) {
  rest_accepts = false;
  for (int64_t s = 0; s < 30; s += 10) tick_at(s * kGkSecond);
  EXPECT_TRUE(refreshes().empty());
  EXPECT_FALSE(venue->countdown().armed);
  EXPECT_TRUE(kills().empty());
  EXPECT_FALSE(venue->venue_fatal());
  tick_at(30 * kGkSecond);
  EXPECT_TRUE(venue->countdown().expired);
  EXPECT_TRUE(venue->venue_fatal());
  const std::vector<RigOrderEvent> got = kills();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(GateOrderRig::at<uint64_t>(got[0].bytes.data(), 72), 12u);  // DeadMansSwitchLost
  const std::string lines = log();
  EXPECT_EQ(count_of(lines,
                     "gt: countdown_cancel_all never queued within 30000 ms (no connection, or a "
                     "full queue); orders would stand unguarded: killing this venue"),
            1u)
      << lines;
  // Lost once: REST back, still no refresh and no second kill; new orders stop.
  rest_accepts = true;
  for (int64_t s = 31; s <= 90; s += 10) tick_at(s * kGkSecond);
  EXPECT_TRUE(refreshes().empty());
  EXPECT_TRUE(kills().empty());
  send(new_order(9));
  const std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].text, "venue fatal");
}

TEST_F(GateCountdown, AWindowAfterTheAcknowledgedSendKillsTheVenueOnce) {
  tick_at(0);
  reply(refreshes()[0], 200, kGkAck);
  EXPECT_EQ(venue->countdown().last_ack_ns, t0);
  EXPECT_EQ(count_of(log(), "gt: countdown_cancel_all armed, 30 s"), 1u);
  // Neither a failed refresh nor an error object under a 200 is a confirmation.
  tick_at(10 * kGkSecond);
  reply(refreshes()[1], 500, "upstream gone");
  tick_at(20 * kGkSecond);
  reply(refreshes()[2], 200, R"({"label":"TOO_MANY_REQUESTS","message":"slow down"})");
  std::string lines = log();
  EXPECT_EQ(count_of(lines, "gt: countdown_cancel_all failed: status=500 err=none upstream gone"),
            1u)
      << lines;
  EXPECT_EQ(count_of(lines,
                     "gt: countdown_cancel_all failed: status=200 err=none "
                     R"({"label":"TOO_MANY_REQUESTS")"),
            1u)
      << lines;
  EXPECT_EQ(venue->rest_failures(), 2u);
  EXPECT_EQ(venue->countdown().last_ack_ns, t0);

  tick_at(30 * kGkSecond - 1);
  EXPECT_TRUE(kills().empty());
  EXPECT_FALSE(venue->venue_fatal());
  tick_at(30 * kGkSecond);
  EXPECT_TRUE(venue->countdown().expired);
  EXPECT_TRUE(venue->venue_fatal());
  const std::vector<RigOrderEvent> got = kills();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes[64], 8);                                       // kill this venue
  EXPECT_EQ(GateOrderRig::at<uint64_t>(got[0].bytes.data(), 72), 12u);  // DeadMansSwitchLost
  lines = log();
  EXPECT_EQ(count_of(lines,
                     "gt: countdown_cancel_all not refreshed within 30000 ms; the venue has "
                     "cancelled the account's orders: killing this venue"),
            1u)
      << lines;
  // Lost stays lost: no refresh, no second kill request.
  const std::size_t sent = rest.size();
  for (int64_t s = 31; s <= 90; s += 10) tick_at(s * kGkSecond);
  EXPECT_EQ(rest.size(), sent);
  EXPECT_TRUE(kills().empty());
}

TEST_F(GateCountdown, OnlyTheLatestRefreshsAcknowledgementCounts) {
  tick_at(0);
  tick_at(10 * kGkSecond);  // sent before the first was answered
  ASSERT_EQ(refreshes().size(), 2u);
  reply(refreshes()[0], 200, kGkAck);
  EXPECT_EQ(venue->countdown().last_ack_ns, 0);
  reply(refreshes()[1], 200, kGkAck);
  EXPECT_EQ(venue->countdown().last_ack_ns, t0 + 10 * kGkSecond);
  // Nothing answered from now on: the window runs from the second refresh's send.
  tick_at(20 * kGkSecond);
  tick_at(40 * kGkSecond - 1);
  EXPECT_TRUE(kills().empty());
  tick_at(40 * kGkSecond);
  EXPECT_EQ(kills().size(), 1u);
}

TEST_F(GateCountdown, ARefusedRefreshIsTriedAgainByTheNextTick) {
  rest_accepts = false;
  tick_at(0);
  EXPECT_FALSE(venue->countdown().armed);
  EXPECT_EQ(venue->countdown().last_send_ns, 0);
  rest_accepts = true;
  tick_at(kGkSecond);
  ASSERT_EQ(refreshes().size(), 1u);
  EXPECT_TRUE(venue->countdown().armed);
  EXPECT_EQ(venue->countdown().last_send_ns, t0 + kGkSecond);
  // A reply the channel dropped is neither counted nor a confirmation.
  reply(refreshes()[0], 0, "", net::NetError::canceled);
  EXPECT_EQ(venue->rest_failures(), 0u);
  EXPECT_EQ(venue->countdown().last_ack_ns, 0);
  EXPECT_EQ(count_of(log(), "countdown_cancel_all failed"), 0u);
  // A transport failure is only logged.
  tick_at(11 * kGkSecond);
  reply(refreshes()[1], 0, "", net::NetError::timeout);
  EXPECT_EQ(venue->rest_failures(), 1u);
  EXPECT_EQ(count_of(log(), "gt: countdown_cancel_all failed: status=0 err="), 1u);
}

TEST_F(GateCountdown, NothingIsSentWithoutAWindowOrAnAccount) {
  struct Case {
    const char* what;
    int64_t seconds;
    bool dry_run;
    const char* key;
  } const cases[] = {
      {"switched off", 0, false, "gate-test-key"},
      {"a dry run", 30, true, "gate-test-key"},
      {"no key", 30, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remake(c.seconds, c.dry_run, c.key);
    for (int64_t s = 0; s <= 100; s += 5) tick_at(s * kGkSecond);
    EXPECT_TRUE(refreshes().empty());
    EXPECT_FALSE(venue->countdown().armed);
  }
}

// ---- the blocking kill switch and countdown stop ----

FakeReply gk_json(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Error";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

std::string gk_hex(const unsigned char* p, unsigned int n) {
  std::string s;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The value of "Name: value" in a request head; empty without it.
std::string gk_header(const std::string& head, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

// True when the head carries the rig's key, the rig's venue second and SIGN = hex
// HMAC-SHA512 under the rig's secret (OpenSSL's one-shot HMAC) of method, path, query,
// hex SHA-512 of the body and the time stamp, one per line.
bool gk_signed(const FakeRequest& r) {
  const std::string ts = gk_header(r.head, "Timestamp");
  const std::size_t q = r.target.find('?');
  const std::string path = r.target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : r.target.substr(q + 1);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dn = 0;
  EVP_Digest(r.body.data(), r.body.size(), digest, &dn, EVP_sha512(), nullptr);
  const std::string text =
      r.method + "\n" + path + "\n" + query + "\n" + gk_hex(digest, dn) + "\n" + ts;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mn = 0;
  const std::string secret(test::kOrdSecret);
  HMAC(EVP_sha512(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &mn);
  return ts == "1699999998" && gk_header(r.head, "KEY") == test::kOrdKey &&
         gk_header(r.head, "SIGN") == gk_hex(mac, mn);
}

class GateKillSwitch : public GateOrderRig {
 protected:
  void SetUp() override {}

  // A trading venue over server, its waits between retries recorded instead of slept; SOL_USDT
  // (id 2) subscribed after the rig's two when three.
  void over(const FakeHttpServer& server, bool three = false, bool dry_run = false,
            const char* key = "gate-test-key", int64_t countdown_s = 30) {
    GateUsdtVenueConfig c = test::rig_order_config();
    c.rest_url = server.url();
    c.dry_run = dry_run;
    c.api_key = key;
    c.dead_mans_switch_s = countdown_s;
    make(c);
    if (three) {
      const uint32_t sol = add("SOL_USDT");
      venue->subscribe(&sol, 1);
      ASSERT_EQ(venue->subscribed().size(), 3u);
    }
    venue->set_kill_sleep_for_test([this](int64_t ms) { waits.push_back(ms); });
    (void)log();
  }

  bool run() {
    const bool ok = venue->cancel_all();
    lines = log();
    return ok;
  }

  std::vector<int64_t> waits;
  std::string lines;
};

TEST_F(GateKillSwitch, SendsOneSignedDeletePerContractAndTriesThemAll) {
  struct Case {
    const char* what;
    FakeReply second;
    bool result;
    const char* line;  // of the second contract
  };
  const Case cases[] = {
      {"all cancelled", gk_json("[]"), true, "gt: kill-switch cancel-all for ETH_USDT ok"},
      {"a venue error", gk_json(R"({"label":"SERVER_ERROR","message":"internal"})", 500), false,
       "gt: kill-switch cancel-all for ETH_USDT failed: status=500 SERVER_ERROR internal"},
      {"an unreadable 500", gk_json("<html>oops</html>", 500), false,
       "gt: kill-switch cancel-all for ETH_USDT failed: status=500 <html>oops</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    server.on("DELETE", kGkOrders, std::vector<FakeReply>{gk_json("[]"), c.second, gk_json("[]")});
    over(server, true);
    EXPECT_EQ(run(), c.result) << lines;
    const std::vector<FakeRequest> got = server.requests();
    ASSERT_EQ(got.size(), 3u);
    const char* contracts[] = {"BTC_USDT", "ETH_USDT", "SOL_USDT"};
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].method, "DELETE");
      EXPECT_EQ(got[i].target, std::string(kGkOrders) + "?contract=" + contracts[i]);
      EXPECT_TRUE(got[i].body.empty());
      EXPECT_TRUE(gk_signed(got[i])) << got[i].head;
    }
    EXPECT_EQ(count_of(lines, "gt: kill-switch cancel-all for BTC_USDT ok"), 1u) << lines;
    EXPECT_EQ(count_of(lines, c.line), 1u) << lines;
    EXPECT_EQ(count_of(lines, "gt: kill-switch cancel-all for SOL_USDT ok"), 1u) << lines;
    EXPECT_TRUE(waits.empty());
  }
}

TEST_F(GateKillSwitch, AThrottledCancelIsRetried) {
  FakeHttpServer server;
  FakeReply throttled = gk_json(R"({"label":"TOO_MANY_REQUESTS","message":""})", 429);
  server.on("DELETE", kGkOrders, std::vector<FakeReply>{throttled, throttled, gk_json("[]")});
  over(server);
  EXPECT_TRUE(run()) << lines;
  EXPECT_EQ(server.request_count(), 4u);  // BTC_USDT three times, ETH_USDT once
  EXPECT_EQ(waits, (std::vector<int64_t>{400, 400}));
  EXPECT_EQ(count_of(lines, "gt: kill-switch cancel-all for BTC_USDT ok"), 1u) << lines;
}

TEST_F(GateKillSwitch, AVenueThatCannotHaveOrdersSendsNothing) {
  struct Case {
    const char* what;
    bool dry_run;
    const char* key;
  } const cases[] = {{"dry run", true, "gate-test-key"}, {"no key", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    over(server, false, c.dry_run, c.key);
    EXPECT_TRUE(run());
    venue->stop_countdown_blocking();
    // The stop does not look at the dry-run flag; the kill switch sent nothing.
    const std::vector<FakeRequest> got = server.requests();
    ASSERT_EQ(got.size(), c.dry_run ? 1u : 0u);
    if (c.dry_run) {
      EXPECT_EQ(got[0].method, "POST");
      EXPECT_EQ(got[0].body, R"({"timeout":0})");
    }
  }
}

TEST_F(GateKillSwitch, ABaseUrlTheClientRefusesFailsWithoutThrowing) {
  GateUsdtVenueConfig c = test::rig_order_config();
  c.rest_url = "gopher://127.0.0.1:1";
  make(c);
  bool ok = true;
  EXPECT_NO_THROW(ok = venue->cancel_all());
  EXPECT_FALSE(ok);
  EXPECT_NO_THROW(venue->stop_countdown_blocking());
  const std::string text = log();
  EXPECT_EQ(count_of(text, "gt: kill-switch cancel-all for BTC_USDT failed"), 1u) << text;
  EXPECT_EQ(count_of(text, "gt: stopping countdown_cancel_all failed"), 1u) << text;
}

TEST_F(GateKillSwitch, StoppingTheCountdownSendsTimeoutZero) {
  struct Case {
    const char* what;
    FakeReply reply;
    std::string line;
  };
  const Case cases[] = {
      {"stopped", gk_json(R"({"triggerTime":0})"), "gt: stopping countdown_cancel_all ok"},
      {"HTTP 503", gk_json("down", 503),
       "gt: stopping countdown_cancel_all failed: status=503 down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    server.on("POST", std::string(kGkCountdown), c.reply);
    over(server, false, false, "gate-test-key", 45);
    venue->stop_countdown_blocking();
    const std::vector<FakeRequest> got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, kGkCountdown);
    EXPECT_EQ(got[0].body, R"({"timeout":0})");
    EXPECT_TRUE(gk_signed(got[0])) << got[0].head;
    const std::string text = log();
    EXPECT_EQ(count_of(text, c.line), 1u) << text;
  }
}

TEST_F(GateKillSwitch, DisconnectStopsACountdownItArmed) {
  struct Case {
    const char* what;
    bool armed;
  } const cases[] = {{"armed", true}, {"never armed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    server.on("POST", std::string(kGkCountdown), gk_json("{}"));
    over(server);
    venue->set_connected_for_test(true);
    std::function<void(const net::HttpResponse&)> late;
    if (c.armed) {
      venue->tick_account(mono_ns);  // the refresh goes the captured REST way
      ASSERT_TRUE(venue->countdown().armed);
      ASSERT_EQ(rest.size(), 1u);
      EXPECT_EQ(rest[0].body, R"({"timeout":30})");
      late = std::move(rest[0].reply);
    }
    venue->disconnect();
    const std::vector<FakeRequest> got = server.requests();
    ASSERT_EQ(got.size(), c.armed ? 1u : 0u);
    if (c.armed) {
      EXPECT_EQ(got[0].body, R"({"timeout":0})");
      // The refresh's reply after the stop belongs to an older sequence.
      late(test::rig_http(200, kGkAck));
    }
    EXPECT_FALSE(venue->countdown().armed);
    EXPECT_EQ(venue->countdown().last_send_ns, 0);
    EXPECT_EQ(venue->countdown().last_ack_ns, 0);
  }
}

}  // namespace
}  // namespace quovix::venues::gate
