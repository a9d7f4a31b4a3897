// The Bybit kill switch against a loopback REST server: one signed POST
// /v5/order/cancel-all per instrument, each outcome logged, the result true only when
// every instrument's cancel succeeded; retCode 10006 retried after 400 ms (or the venue's
// Retry-After) at most three times within the sweep's deadline; and never a request
// without a symbol, which would cancel the whole category. Also the cancel-all after the
// trade connection dropped, over the venue's own REST channel and retry timer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "venues/bybit/bybit_kill_rig.hpp"

namespace quovix::venues::bybit::test {
namespace {

using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;
using ::quovix::test::FakeRequest;

FakeReply kill_json(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Error";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

FakeReply kill_ret(int code, const std::string& message = "OK") {
  // The HTTP status stays 200 whatever the code, so a refusal shows only in retCode. The message
  // is pasted in unescaped and must hold no quotes or backslashes.
  return kill_json(R"({"retCode":)" + std::to_string(code) + R"(,"retMsg":")" + message +
                   R"(","result":{"list":[]},"time":1700000001500})");
}

// The sweep of a rig whose waits between retries are recorded instead of slept.
struct KillSweep {
  explicit KillSweep(const FakeHttpServer& server,
                     std::vector<std::string> symbols = {"BTCUSDT", "ETHUSDT"})
      : rig(std::move(symbols), server.url()) {
    // The hook captures this, so the object must stay where it was built. The rig's unique_ptr
    // member already rules out copying it.
    rig.venue->set_kill_sleep_for_test([this](int64_t ms) { waits.push_back(ms); });
  }
  bool run() {
    (void)log_lines();
    // cancel_all blocks until the sweep has ended, so the log can be read at once. Draining it
    // beforehand keeps lines from the rig's setup out of the counts.
    const bool ok = rig.venue->cancel_all();
    log = log_lines();
    return ok;
  }
  KillRig rig;
  std::vector<int64_t> waits;
  std::string log;
};

TEST(BybitKillSwitch, CancelsEveryInstrumentAndFailsWhenOneIsRefused) {
  struct Case {
    const char* what;
    // The list may be shorter than the number of requests, in which case the server goes on with
    // the last reply. The first case gives one reply for two cancels.
    std::vector<FakeReply> replies;  // in instrument order
    bool result;
    std::vector<const char*> lines;
  };
  FakeReply html = kill_json("<html>502 Bad Gateway</html>", 502);
  // The whole header list is replaced, because appending would leave the JSON content type in
  // place beside the HTML one.
  html.headers = {{"Content-Type", "text/html"}};
  // An instrument counts as cancelled only with both status 200 and retCode 0, and each failing
  // case breaks at least one of the two. When the body is not JSON, the log line shows its text in
  // place of a retCode.
  const Case cases[] = {
      {"both cancelled",
       {kill_ret(0)},
       true,
       {"by: kill-switch cancel-all for BTCUSDT ok", "by: kill-switch cancel-all for ETHUSDT ok"}},
      {"10001 on the second",
       {kill_ret(0), kill_ret(10001, "params error")},
       false,
       {"by: kill-switch cancel-all for BTCUSDT ok",
        "by: kill-switch cancel-all for ETHUSDT failed: status=200 retCode=10001 params error"}},
      {"a venue error on the first, the second still sent",
       {kill_ret(10003, "invalid api key"), kill_ret(0)},
       false,
       {"by: kill-switch cancel-all for BTCUSDT failed: status=200 retCode=10003 invalid api key",
        "by: kill-switch cancel-all for ETHUSDT ok"}},
      {"a 502 page",
       {html, kill_ret(0)},
       false,
       {"by: kill-switch cancel-all for BTCUSDT failed: status=502 <html>502 Bad Gateway</html>",
        "by: kill-switch cancel-all for ETHUSDT ok"}},
      {"200 with a body that is not JSON",
       {kill_ret(0), kill_json("not json")},
       false,
       {"by: kill-switch cancel-all for BTCUSDT ok",
        "by: kill-switch cancel-all for ETHUSDT failed: status=200 not json"}},
      {"retCode 0 under status 400",
       {kill_json(R"({"retCode":0,"retMsg":"OK"})", 400), kill_ret(0)},
       false,
       {"by: kill-switch cancel-all for BTCUSDT failed: status=400",
        "by: kill-switch cancel-all for ETHUSDT ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the sweep, the server is destroyed after it and so stays up for the venue's
    // whole life.
    FakeHttpServer server;
    server.on("POST", kKillPath, c.replies);
    KillSweep s(server);
    EXPECT_EQ(s.run(), c.result);
    const std::vector<FakeRequest> sent = server.requests();
    // Two requests are expected in every case, including those where the first instrument fails: a
    // failure lowers the result but does not end the sweep.
    ASSERT_EQ(sent.size(), 2u);
    const char* symbols[] = {"BTCUSDT", "ETHUSDT"};
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(sent[i].method, "POST");
      EXPECT_EQ(sent[i].target, kKillPath);
      EXPECT_EQ(sent[i].body, kill_body(symbols[i]));
      // The fixed clocks make the header exact: 1700000000000 plus the 1500 ms offset gives the
      // timestamp 1700000001500, over which the signature is recomputed.
      EXPECT_TRUE(kill_signed(sent[i].head, sent[i].body)) << sent[i].head;
    }
    for (const char* line : c.lines) EXPECT_EQ(count_of(s.log, line), 1u) << line << "\n" << s.log;
    // A wait would mean a retry, and no reply here carries 10006.
    EXPECT_TRUE(s.waits.empty());
    EXPECT_TRUE(s.rig.sent.empty());  // nothing went the REST channel's way
  }
}

TEST(BybitKillSwitch, RetriesAThrottledCancelAtMostThreeTimes) {
  struct Case {
    const char* what;
    std::vector<FakeReply> replies;  // of BTCUSDT, in turn
    // Each wait precedes one further request, so btc_requests is the number of waits plus one:
    // three waits of 400 ms go with four requests.
    std::vector<int64_t> waits;
    std::size_t btc_requests;
    bool result;
    const char* line;
  };
  FakeReply after2 = kill_ret(10006, "Too many visits");
  // The header counts seconds, so 2 becomes one wait of 2000 ms in place of the default 400.
  after2.headers.push_back({"Retry-After", "2"});
  FakeReply after11 = kill_ret(10006, "Too many visits");
  // A wait that would pass the deadline is not shortened but skipped: no wait is recorded, no
  // second request goes out and the instrument fails with the throttle reply.
  after11.headers.push_back({"Retry-After", "11"});
  const FakeReply busy = kill_ret(10006, "Too many visits");
  const Case cases[] = {
      {"throttled twice, then cancelled",
       {busy, busy, kill_ret(0)},
       {400, 400},
       3,
       true,
       "by: kill-switch cancel-all for BTCUSDT ok"},
      {"throttled four times in a row",
       {busy},
       {400, 400, 400},
       4,
       false,
       "by: kill-switch cancel-all for BTCUSDT failed: status=200 retCode=10006 Too many visits"},
      {"the venue's Retry-After",
       {after2, kill_ret(0)},
       {2000},
       2,
       true,
       "by: kill-switch cancel-all for BTCUSDT ok"},
      {"a Retry-After past the sweep's deadline",
       {after11},
       {},
       1,
       false,
       "by: kill-switch cancel-all for BTCUSDT failed: status=200 retCode=10006 Too many visits"},
      {"any other refusal is not retried",
       {kill_ret(10016, "server busy"), kill_ret(0)},
       {},
       1,
       false,
       "by: kill-switch cancel-all for BTCUSDT failed: status=200 retCode=10016 server busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    std::atomic<std::size_t> n{0};  // the server calls copies of its handler
    server.on_request("POST", kKillPath, [&c, &n](const FakeRequest& r) {
      // Cancels for ETHUSDT are answered without touching n, so the index counts BTCUSDT attempts
      // only.
      if (r.body != kill_body("BTCUSDT")) return kill_ret(0);
      // The index stops at the last reply. With the single busy reply, attempts 0 to 3 all get
      // entry 0; with busy, busy, ok, the third attempt gets entry 2.
      return c.replies[std::min(n++, c.replies.size() - 1)];
    });
    KillSweep s(server);
    EXPECT_EQ(s.run(), c.result);
    EXPECT_EQ(s.waits, c.waits);
    std::size_t btc = 0;
    std::size_t eth = 0;
    for (const FakeRequest& r : server.requests()) {
      // Every attempt is signed afresh over the same body.
      EXPECT_TRUE(kill_signed(r.head, r.body)) << r.head;
      btc += r.body == kill_body("BTCUSDT") ? 1 : 0;
      eth += r.body == kill_body("ETHUSDT") ? 1 : 0;
    }
    EXPECT_EQ(btc, c.btc_requests);
    EXPECT_EQ(eth, 1u);  // the next instrument is cancelled all the same
    EXPECT_EQ(count_of(s.log, c.line), 1u) << s.log;
    EXPECT_EQ(count_of(s.log, "by: kill-switch cancel-all for ETHUSDT ok"), 1u) << s.log;
    // One such line is logged per wait, so the final throttled reply that is given up on adds
    // none. The 200 is the HTTP status, since the throttle shows only in retCode.
    EXPECT_EQ(count_of(s.log, "rate limited (200); retrying in"), c.waits.size()) << s.log;
  }
}

TEST(BybitKillSwitch, AnInstrumentWithoutASymbolGetsNoRequestAndFailsTheSweep) {
  FakeHttpServer server;
  server.on("POST", kKillPath, kill_ret(0));
  // The unnamed instrument stands in the middle, so the request for ETHUSDT also proves that the
  // sweep goes on past it.
  KillSweep s(server, {"BTCUSDT", "", "ETHUSDT"});
  ASSERT_EQ(s.rig.venue->subscribed().size(), 3u);
  // The result is false although both cancels sent succeed. An instrument that cannot be named is
  // reported as a failure here, whereas cancel_all_async passes over it.
  EXPECT_FALSE(s.run());
  const std::vector<FakeRequest> sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, kill_body("BTCUSDT"));
  EXPECT_EQ(sent[1].body, kill_body("ETHUSDT"));
  // In a body with a symbol a comma follows the category, so the closing brace directly after
  // "linear" matches only a body for the whole category.
  for (const FakeRequest& r : sent)
    EXPECT_EQ(r.body.find(R"("category":"linear"})"), std::string::npos);
  // 200 is KillRig::unnamed_id, not an HTTP status. The status is 0 because no request was made.
  EXPECT_EQ(count_of(s.log,
                     "by: kill-switch cancel-all for instrument 200 without a symbol "
                     "failed: status=0 request not built"),
            1u)
      << s.log;
  EXPECT_EQ(count_of(s.log, "by: kill-switch cancel-all for BTCUSDT ok"), 1u);
  EXPECT_EQ(count_of(s.log, "by: kill-switch cancel-all for ETHUSDT ok"), 1u);
}

TEST(BybitKillSwitch, ATransportFailureFailsItsInstrument) {
  // Nothing listens on the port of a server already gone.
  std::string url;
  {
    FakeHttpServer gone;
    url = gone.url();
  }
  // KillRig is used directly because KillSweep takes its address from a server that is still
  // running.
  KillRig rig({"BTCUSDT", "ETHUSDT"}, url);
  std::vector<int64_t> waits;
  rig.venue->set_kill_sleep_for_test([&waits](int64_t ms) { waits.push_back(ms); });
  (void)log_lines();
  EXPECT_FALSE(rig.venue->cancel_all());
  const std::string log = log_lines();
  EXPECT_EQ(count_of(log, "by: kill-switch cancel-all for BTCUSDT failed: status=0 "), 1u) << log;
  EXPECT_EQ(count_of(log, "by: kill-switch cancel-all for ETHUSDT failed: status=0 "), 1u) << log;
  EXPECT_TRUE(waits.empty());  // a transport failure is not a throttle

  // One instrument's connection cut before its reply fails that instrument alone.
  FakeHttpServer server;
  FakeReply cut = kill_ret(0);
  cut.cut_after = 0;
  // The handler picks by body, not by arrival order, so the cut hits BTCUSDT alone. Status 0 in
  // the log below stands for a reply that never came.
  server.on_request("POST", kKillPath, [&cut](const FakeRequest& r) {
    return r.body == kill_body("BTCUSDT") ? cut : kill_ret(0);
  });
  KillSweep s(server);
  EXPECT_FALSE(s.run());
  EXPECT_EQ(count_of(s.log, "by: kill-switch cancel-all for BTCUSDT failed: status=0 "), 1u)
      << s.log;
  EXPECT_EQ(count_of(s.log, "by: kill-switch cancel-all for ETHUSDT ok"), 1u) << s.log;
}

TEST(BybitKillSwitch, AVenueThatCannotHaveOrdersSendsNothing) {
  struct Case {
    const char* what;
    bool dry_run;
    bool keys;
  };
  for (const Case& c : {Case{"dry run", true, true}, Case{"public only: no keys", false, false}}) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    // The server would answer with a refusal, so a cancel that did go out would turn the result
    // false as well as raise the request count.
    server.on("POST", kKillPath, kill_ret(10001, "params error"));
    KillRig rig({"BTCUSDT"}, server.url(), c.dry_run, c.keys);
    // With no orders possible there is nothing to cancel, and the sweep reports success.
    EXPECT_TRUE(rig.venue->cancel_all());
    EXPECT_EQ(server.request_count(), 0u);
  }
  // Before attach there is no symbol table: nothing can have been sent either.
  FakeHttpServer server;
  // KillRig attaches in its constructor, so this venue is built by hand. It has keys and is no dry
  // run, which leaves the missing attach as the only reason for sending nothing.
  BybitVenueConfig config = rig_config(BybitCategory::Linear);
  config.dry_run = false;
  config.api_key = kKillKey;
  config.api_secret = kKillSecret;
  config.rest_url = server.url();
  BybitVenue venue(VenueId{0}, config);
  EXPECT_TRUE(venue.cancel_all());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(BybitCancelAllAsync, AFailedCancelGoesOutAgainOverTheRestChannelASecondLater) {
  FakeHttpServer server;
  // The venue clock stays where the rig put it.
  server.on("GET", "/v5/market/time",
            kill_json(R"({"retCode":0,"retMsg":"OK","result":{"timeNano":")" +
                      std::to_string((kKillWallMs + kKillOffsetMs) * 1'000'000) + R"("}})"));
  std::atomic<int> n{0};  // the server calls copies of its handler
  server.on_request("POST", kKillPath, [&n](const FakeRequest& r) {
    // The body is compared first, so n advances for BTCUSDT only. Its first cancel gets 10016 and
    // every later one succeeds, whichever instrument arrives first.
    if (r.body == kill_body("BTCUSDT") && n++ == 0) return kill_ret(10016, "server busy");
    return kill_ret(0);
  });
  // Locals are destroyed in reverse order, so the reactor outlives the venue connected to it, and
  // the server outlives both.
  net::Reactor reactor(net::ReactorBackend::epoll);
  KillRig rig({"BTCUSDT", "ETHUSDT"}, server.url());
  // The capturing sender was needed while the rig set the venue clock. An empty function removes
  // it, so the requests now reach the server.
  rig.venue->set_rest_sender_for_test({});  // the venue's own channel
  rig.venue->connect(reactor);
  rig.venue->cancel_all_async();
  // The connected venue may send other requests, such as the one for the server time, so only
  // cancel-all posts are counted.
  const auto posts = [&server] {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : server.requests()) {
      if (r.method == "POST" && r.target == kKillPath) out.push_back(r);
    }
    return out;
  };
  // The reactor runs only when polled, so replies and the retry timer advance inside this
  // condition. Three posts are the two first cancels and one retry; the 15 seconds are just an
  // upper limit.
  const bool retried = quovix::test::eventually(
      [&] {
        reactor.poll(1);
        return posts().size() >= 3;
      },
      std::chrono::seconds(15));
  ASSERT_TRUE(retried) << posts().size();
  const std::vector<FakeRequest> sent = posts();
  ASSERT_EQ(sent.size(), 3u);
  // The order of the first two posts is not assumed. The third can only be the retry, which
  // carries the same body as the failed cancel.
  EXPECT_EQ(sent[2].body, kill_body("BTCUSDT"));
  for (const FakeRequest& r : sent) {
    EXPECT_EQ(r.target, kKillPath);
    EXPECT_TRUE(kill_signed(r.head, r.body)) << r.head;
  }
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const FakeRequest& r) { return r.body == kill_body("ETHUSDT"); }),
            1);
  // Attempts are counted on sending, so this holds even if the reply to the third post has not
  // been read yet.
  EXPECT_EQ(rig.venue->cancel_all_attempts(0), 2u);
  EXPECT_EQ(rig.venue->cancel_all_attempts(1), 1u);
  // If that reply is still outstanding, disconnecting may drop the request. That is not logged as
  // a failure, so the single failure line expected below holds either way.
  rig.venue->disconnect();
  const std::string log = log_lines();
  EXPECT_EQ(
      count_of(log, "by: cancel-all for BTCUSDT failed: status=200 retCode=10016 server busy"), 1u)
      << log;
  EXPECT_EQ(count_of(log, "gave up"), 0u) << log;
}

}  // namespace
}  // namespace quovix::venues::bybit::test
