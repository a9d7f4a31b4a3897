// The kill switch against a loopback REST server: one signed POST /v1/order/cancel/session
// per attempt, each with a fresh nonce above every earlier one; throttled replies retried
// within the limits; any other failure false with its log line; nothing sent in a dry
// run, and no keys outside a dry run is no kill.

#include <gtest/gtest.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/ws_peer.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/gm_signed_request.hpp"
#include "venues/gemini/signing.hpp"

namespace quovix::venues::gemini {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;
using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;
using ::quovix::test::FakeRequest;

constexpr const char* kGktPath = "/v1/order/cancel/session";
constexpr const char* kGktSecret = "kill-secret";
constexpr const char* kGktOk =
    R"({"result":"ok","details":{"cancelledOrders":[330429345,330429346],"cancelRejects":[]}})";

FakeReply gkt_reply(int status, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "X";
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The nonce of a payload {"request":"<path>","nonce":N}; -1 when it is not one.
int64_t gkt_nonce(const std::string& payload) {
  const std::string head = std::string(R"({"request":")") + kGktPath + R"(","nonce":)";
  if (payload.rfind(head, 0) != 0 || payload.back() != '}') return -1;
  const std::string digits = payload.substr(head.size(), payload.size() - head.size() - 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(digits);
}

struct GktRig {
  explicit GktRig(bool keys = true, bool dry_run = false) {
    GeminiVenueConfig c;
    c.name = "g";
    c.rest_url = http.url();
    c.dry_run = dry_run;
    if (keys) {
      c.api_key = "kill-key";
      c.api_secret = kGktSecret;
    }
    venue = std::make_unique<GeminiVenue>(VenueId{0}, std::move(c));
    venue->set_kill_sleep_for_test([this](int64_t ms) { sleeps.push_back(ms); });
    (void)drain_log();
  }
  ~GktRig() { (void)drain_log(); }

  // Every request checked as one signed cancel/session; their nonces in order.
  std::vector<int64_t> checked_nonces() const {
    std::vector<int64_t> out;
    for (const FakeRequest& r : http.requests()) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, kGktPath);
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(quovix::test::http_header_value(r.head, "X-GEMINI-APIKEY"), "kill-key");
      const std::string b64 = quovix::test::http_header_value(r.head, "X-GEMINI-PAYLOAD");
      EXPECT_EQ(quovix::test::http_header_value(r.head, "X-GEMINI-SIGNATURE"),
                test::hmac384_hex(kGktSecret, b64));
      const std::string payload = test::signed_payload(r.head);
      const int64_t nonce = gkt_nonce(payload);
      EXPECT_GT(nonce, 0) << payload;
      out.push_back(nonce);
    }
    return out;
  }

  FakeHttpServer http;
  std::unique_ptr<GeminiVenue> venue;
  std::vector<int64_t> sleeps;
};

TEST(GeminiKillTest, ThrottledRepliesAreRetriedEachWithAFreshRisingNonce) {
  GktRig rig;
  rig.http.on(
      "POST", kGktPath,
      {gkt_reply(429, ""), gkt_reply(429, "", {{"Retry-After", "1"}}), gkt_reply(200, kGktOk)});
  const int64_t before = rig.venue->next_nonce();
  EXPECT_TRUE(rig.venue->cancel_all());
  const int64_t after = rig.venue->next_nonce();
  const std::vector<int64_t> nonces = rig.checked_nonces();
  ASSERT_EQ(nonces.size(), 3u);
  EXPECT_GT(nonces[0], before);
  EXPECT_GT(nonces[1], nonces[0]);
  EXPECT_GT(nonces[2], nonces[1]);
  EXPECT_GT(after, nonces[2]);
  // The default back-off, then the venue's own Retry-After.
  EXPECT_EQ(rig.sleeps, (std::vector<int64_t>{400, 1000}));
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "g: kill-switch cancel/session rate limited (429); retrying in"), 2u)
      << log;
  EXPECT_NE(log.find("g: kill-switch cancel/session ok"), std::string::npos) << log;
  EXPECT_NE(log.find("g: kill-switch cancel-all ok (2 orders)"), std::string::npos) << log;
}

// The venue thread's signed request is out on its own connection: the kill switch holds the
// key and takes its nonce only once that request is answered, so that a later nonce cannot
// reach the venue first; the venue thread opens no request meanwhile, and the key is free
// again after the kill.
TEST(GeminiKillTest, TheKillTakesItsNonceOnlyOnceTheVenueThreadsRequestIsAnswered) {
  GktRig rig;
  rig.http.on("POST", kGktPath, {gkt_reply(200, kGktOk)});
  NonceClock& clock = rig.venue->nonce_clock();
  ASSERT_TRUE(clock.begin_venue_sign());
  int64_t venue_nonce = 0;
  bool held = false;
  bool refused_while_held = false;
  std::size_t sent_while_waiting = 1;
  rig.venue->set_kill_sleep_for_test([&](int64_t ms) {
    rig.sleeps.push_back(ms);
    if (venue_nonce != 0) return;
    held = clock.blocking_held();
    refused_while_held = !clock.begin_venue_sign();
    sent_while_waiting = rig.http.requests().size();
    // The venue thread's request signed before the kill's, answered now.
    venue_nonce = clock.next_nonce();
    clock.end_venue_sign();
  });
  EXPECT_TRUE(rig.venue->cancel_all());
  EXPECT_FALSE(rig.sleeps.empty()) << "the kill did not wait for the venue thread's request";
  EXPECT_TRUE(held);
  EXPECT_TRUE(refused_while_held);
  EXPECT_EQ(sent_while_waiting, 0u);
  const std::vector<int64_t> nonces = rig.checked_nonces();
  ASSERT_EQ(nonces.size(), 1u);
  EXPECT_GT(nonces[0], venue_nonce);
  EXPECT_FALSE(clock.blocking_held());
  EXPECT_EQ(clock.venue_signs_open(), 0);
  EXPECT_TRUE(clock.begin_venue_sign());
  clock.end_venue_sign();
}

TEST(GeminiKillTest, EveryOtherOutcomeIsJudgedAndLogged) {
  const std::string rate_limited = R"({"result":"error","reason":"RateLimited","message":"slow"})";
  struct Case {
    std::vector<FakeReply> replies;
    bool ok;
    std::size_t requests;
    const char* log;
  };
  const Case cases[] = {
      // A rate-limit reason under another status is a throttle too.
      {{gkt_reply(400, rate_limited), gkt_reply(200, kGktOk)},
       true,
       2,
       "g: kill-switch cancel-all ok (2 orders)"},
      // A nonce overtaken by one the venue thread signed meanwhile: signed afresh.
      {{gkt_reply(400, R"({"result":"error","reason":"InvalidNonce","message":"m"})"),
        gkt_reply(200, kGktOk)},
       true,
       2,
       "g: kill-switch cancel-all ok (2 orders)"},
      // Out of retries: the fourth throttled reply is the answer.
      {{gkt_reply(429, "busy")},
       false,
       4,
       "g: kill-switch cancel/session failed: status=429 HTTP 429 busy"},
      {{gkt_reply(400, R"({"result":"error","reason":"InvalidSignature","message":"m"})")},
       false,
       1,
       R"(g: kill-switch cancel/session failed: status=400 HTTP 400 {"result":"error","reason":"InvalidSignature")"},
      {{gkt_reply(
           200,
           R"({"result":"ok","details":{"cancelledOrders":[1],"cancelRejects":["77 busy"]}})")},
       false,
       1,
       "g: kill-switch cancel/session failed: status=200 77 busy"},
      {{gkt_reply(200, R"({"result":"error","details":{}})")},
       false,
       1,
       "g: kill-switch cancel/session failed: status=200 cancel: result not ok"},
      {{gkt_reply(200, R"({"result":"ok","details":{"cancelledOrders":[1)")},
       false,
       1,
       "g: kill-switch cancel/session failed: status=200 cancel: invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    GktRig rig;
    rig.http.on("POST", kGktPath, c.replies);
    EXPECT_EQ(rig.venue->cancel_all(), c.ok);
    const std::vector<int64_t> nonces = rig.checked_nonces();
    EXPECT_EQ(nonces.size(), c.requests);
    for (std::size_t i = 1; i < nonces.size(); ++i) EXPECT_GT(nonces[i], nonces[i - 1]);
    const std::string log = drain_log();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(log.find("kill-switch cancel-all ok") != std::string::npos, c.ok) << log;
  }
}

TEST(GeminiKillTest, AVenueThatCannotBeReachedIsNoKill) {
  uint16_t port = 0;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  GeminiVenueConfig c;
  c.name = "g";
  c.rest_url = "http://127.0.0.1:" + std::to_string(port);
  c.api_key = "kill-key";
  c.api_secret = kGktSecret;
  c.http_timeout_ms = 500;
  GeminiVenue venue(VenueId{0}, std::move(c));
  (void)drain_log();
  EXPECT_FALSE(venue.cancel_all());
  EXPECT_NE(drain_log().find("g: kill-switch cancel/session failed: status=0 connect failed"),
            std::string::npos);
}

TEST(GeminiKillTest, NothingIsSentInADryRunAndNoKeysIsNoKill) {
  struct Case {
    bool keys;
    bool dry_run;
    bool ok;
  };
  for (const Case c :
       {Case{true, true, true}, Case{false, true, true}, Case{false, false, false}}) {
    SCOPED_TRACE(std::to_string(c.keys) + std::to_string(c.dry_run));
    GktRig rig(c.keys, c.dry_run);
    rig.http.on("POST", kGktPath, gkt_reply(200, kGktOk));
    EXPECT_EQ(rig.venue->cancel_all(), c.ok);
    EXPECT_EQ(rig.http.request_count(), 0u);
    const std::string log = drain_log();
    EXPECT_EQ(log.find("g: kill-switch cancel/session impossible: no API key and secret") !=
                  std::string::npos,
              !c.ok)
        << log;
  }
}

}  // namespace
}  // namespace quovix::venues::gemini
