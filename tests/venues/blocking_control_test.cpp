/*
 * Drives BlockingControl against a local fake HTTP server and checks when it retries a throttled
 * request, how long it waits and what it logs. The fixture's control() hands over a callback that
 * records each wait in waits instead of sleeping, so retry timing is checked without delay. run()
 * calls the build function before each attempt, and build_delete() can count those calls and put
 * the count in the target. SetUp drains the log, so count_of sees lines of the current test.
 */
#include "quovix/venues/blocking_control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/engine_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace quovix::venues {
namespace {

using quovix::test::count_of;
using quovix::test::drain_log;
using quovix::test::FakeHttpServer;
using quovix::test::FakeReply;

FakeReply status(int code, std::string body = "", std::string retry_after = "") {
  FakeReply r;
  r.status = code;
  r.reason = "X";
  r.body = std::move(body);
  // An empty retry_after sends no header, which makes the control use its default wait; "0" is not
  // empty and does send one.
  if (!retry_after.empty()) r.headers = {{"retry-after", std::move(retry_after)}};
  return r;
}

class BlockingControlTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)drain_log(); }
  // The callback captures this, so a control must not outlive the fixture. In the limits used
  // below, 3 is the number of retries, 400 the default wait in ms, 10000 the deadline in ms, and
  // the last field a venue's own throttle test, or null for none.
  BlockingControl control(BlockingLimits limits) {
    return BlockingControl("v1", server.url(), {}, limits,
                           [this](int64_t ms) { waits.push_back(ms); });
  }
  // The counter stays with the caller and must outlive the run; without one the target ends in
  // n=0.
  BlockingControl::Build build_delete(int* builds = nullptr) {
    return [builds](BlockingRequest& r) {
      // The request has to arrive blank at each attempt, or a build function that appends headers
      // would resend those of the previous attempt.
      EXPECT_TRUE(r.method.empty() && r.target.empty() && r.headers.empty() && r.body.empty());
      if (builds != nullptr) ++*builds;
      r.method = "DELETE";
      r.target = "/api/v3/openOrders?n=" + std::to_string(builds != nullptr ? *builds : 0);
      r.headers = "X-K: 1\r\n";
      return true;
    };
  }

  FakeHttpServer server;
  std::vector<int64_t> waits;
};

TEST_F(BlockingControlTest, AlwaysThrottledSendsRetriesPlusOne) {
  // A single reply is served again for each request, while the lists used further down are served
  // in order.
  server.on("DELETE", "/api/v3/openOrders", status(429, "busy"));
  BlockingControl c = control({3, 400, 10000, nullptr});
  int builds = 0;
  const HttpReply r = c.run("kill-switch cancel-all", build_delete(&builds));
  EXPECT_EQ(r.status, 429);
  // Three retries on top of the first attempt make four builds. Waits fall between attempts and
  // none follows the last, hence three waits and three log lines.
  EXPECT_EQ(builds, 4);
  ASSERT_EQ(server.request_count(), 4u);
  EXPECT_EQ(server.requests()[3].target, "/api/v3/openOrders?n=4");  // rebuilt each time
  EXPECT_EQ(waits, (std::vector<int64_t>{400, 400, 400}));
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "v1: kill-switch cancel-all rate limited (429); retrying in 400 ms"), 3u)
      << log;
}

TEST_F(BlockingControlTest, RetryAfterValues) {
  struct Case {
    const char* value;
    int code;
    std::vector<int64_t> waits;
  };
  // Whole seconds are honoured, so "2" waits 2000 ms and "0" retries without calling the wait
  // callback. A fraction, a negative number or a date falls back to 400 ms. Status 418 is retried
  // like 429.
  const Case cases[] = {
      {"2", 429, {2000}}, {"0", 418, {}},  {"2.5", 429, {400}},
      {"-1", 429, {400}}, {"Wed, 21 Oct 2026 07:28:00 GMT", 429, {400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    waits.clear();
    server.on("DELETE", "/api/v3/openOrders", {status(c.code, "", c.value), status(200, "{}")});
    BlockingControl ctl = control({3, 400, 10000, nullptr});
    const HttpReply r = ctl.run("cancel", build_delete());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(waits, c.waits);
  }
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "v1: cancel rate limited (429); retrying in 2000 ms"), 1u) << log;
}

TEST_F(BlockingControlTest, WaitPastTheDeadlineReturnsAtOnce) {
  server.on("DELETE", "/api/v3/openOrders", status(429, "", "30"));
  BlockingControl c = control({3, 400, 10000, nullptr});
  const HttpReply r = c.run("cancel", build_delete());
  // The 30 s asked for exceed the 10 s deadline, so the 429 goes back to the caller after one
  // request and no wait.
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(waits.empty());
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "v1: cancel rate limited (429); the venue asks for 30000 ms, past the deadline"),
            1u)
      << log;
  // A value too large to represent is past any deadline too.
  server.on("DELETE", "/api/v3/openOrders", status(429, "", "99999999999999999999"));
  EXPECT_EQ(control({3, 400, 10000, nullptr}).run("cancel", build_delete()).status, 429);
  EXPECT_TRUE(waits.empty());
}

TEST_F(BlockingControlTest, RealSleepAfterRetryAfter) {
  server.on("DELETE", "/api/v3/openOrders", {status(429, "", "1"), status(200, "{}")});
  // No wait callback is passed here, so the control really sleeps.
  BlockingControl c("v1", server.url(), {}, {3, 400, 10000, nullptr});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.run("cancel", build_delete()).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(990));
}

bool body_says_throttled(const HttpReply& r) { return r.body.find("-1003") != std::string::npos; }

TEST_F(BlockingControlTest, VenueThrottleTestAndNoRetryOnOtherReplies) {
  // Status 200 would normally end the run; the body test makes it a throttle, with the default 400
  // ms because there is no Retry-After.
  server.on("DELETE", "/api/v3/openOrders", {status(200, "{\"code\":-1003}"), status(200, "{}")});
  EXPECT_EQ(control({3, 400, 10000, &body_says_throttled}).run("c", build_delete()).body, "{}");
  EXPECT_EQ(waits, (std::vector<int64_t>{400}));
  waits.clear();
  server.on("DELETE", "/api/v3/openOrders", {status(200, "{\"code\":-1003}"), status(200, "{}")});
  // Without a body test the same reply counts as final and is returned as it came.
  EXPECT_EQ(control({3, 400, 10000, nullptr}).run("c", build_delete()).body, "{\"code\":-1003}");
  server.on("DELETE", "/api/v3/openOrders", status(500, "down"));
  EXPECT_EQ(control({3, 400, 10000, &body_says_throttled}).run("c", build_delete()).status, 500);
  EXPECT_TRUE(waits.empty());
}

TEST_F(BlockingControlTest, NothingSentWithoutARequestOrAUrl) {
  BlockingControl c = control({3, 400, 10000, nullptr});
  EXPECT_EQ(c.run("c", [](BlockingRequest&) { return false; }).error, "request not built");
  BlockingControl bad("v1", "wss://h", {}, {});
  EXPECT_EQ(bad.setup_error(), "BlockingHttp: scheme must be http(s): 'wss://h'");
  int builds = 0;
  // The scheme error found at construction is returned by run() before the build function is
  // called, so builds stays 0.
  EXPECT_EQ(bad.run("c", build_delete(&builds)).error, "BlockingHttp: scheme must be http(s): 'wss://h'");
  EXPECT_EQ(builds, 0);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(BlockingControlTest, PerTargetTriesEveryTargetAndLogsEach) {
  server.on("DELETE", "/api/v3/openOrders", status(200, "[]"));
  server.on("DELETE", "/api/v3/fail", status(400, std::string(100, 'e')));
  BlockingControl c = control({3, 400, 10000, nullptr});
  const std::vector<int> targets = {1, 2, 3};
  const bool all = c.per_target(
      "kill-switch cancel-all", std::span<const int>(targets),
      [](int t) { return "SYM" + std::to_string(t); },
      [](int t, BlockingRequest& r) {
        r.method = "DELETE";
        // The failure sits in the middle, so the request for target 3 shows that the loop carries
        // on after it.
        r.target = t == 2 ? "/api/v3/fail" : "/api/v3/openOrders";
        return true;
      },
      [](const HttpReply& r, std::string&) { return r.error.empty() && r.status == 200; });
  EXPECT_FALSE(all);
  EXPECT_EQ(server.request_count(), 3u);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "v1: kill-switch cancel-all for SYM1 ok"), 1u) << log;
  EXPECT_EQ(count_of(log, "v1: kill-switch cancel-all for SYM3 ok"), 1u) << log;
  // The body preview, as the logger keeps a text: 61 bytes and "...".
  EXPECT_EQ(count_of(log, "v1: kill-switch cancel-all for SYM2 failed: status=400 " +
                              std::string(61, 'e') + "...\n"),
            1u)
      << log;
  // With no targets the result is true, even though this check function would reject a reply.
  EXPECT_TRUE(c.per_target("x", std::span<const int>(), [](int) { return std::string(); },
                           [](int, BlockingRequest&) { return true; },
                           [](const HttpReply&, std::string&) { return false; }));
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(BlockingControlTest, LogResultAndDescribe) {
  BlockingControl c = control({3, 400, 10000, nullptr});
  HttpReply r;
  r.status = 0;
  r.error = "timeout: request timed out";
  // A transport error takes the place of the detail text in the log line; the detail appears when
  // error is empty, as for the 503 below.
  c.log_result("cancel", r, false, "ignored");
  HttpReply d;
  d.status = 503;
  d.body = std::string(300, 'b');
  c.log_result("cancel", d, false, "detail text");
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "v1: cancel failed: status=0 timeout: request timed out"), 1u) << log;
  EXPECT_EQ(count_of(log, "v1: cancel failed: status=503 detail text"), 1u) << log;
  EXPECT_EQ(describe_http_error(r), "timeout: request timed out");
  // The description keeps 200 of the 300 body bytes.
  EXPECT_EQ(describe_http_error(d), "HTTP 503 " + std::string(200, 'b'));
}

}  // namespace
}  // namespace quovix::venues
