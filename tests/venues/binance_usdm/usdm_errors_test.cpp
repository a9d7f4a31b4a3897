// The USD-M venue's error policy: what each class does to the limiter, the latches and
// the engine; a failed GET read into a class; and the usage headers of a REST reply.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "venues/binance_usdm/usdm_attached_venue.hpp"

namespace quovix::venues::binance_usdm::test {
namespace {

std::string cooldown_line(const std::string& log) {
  const std::size_t at = log.find("cooling down ");
  return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
}

TEST(UsdmErrorsTest, RateLimitedCoolsDownForTheHint) {
  struct Case {
    int64_t hint_ms;
    const char* line;
  };
  // The venue clock here: the wall clock 1,700,000,000,000 plus an offset of 0.
  const Case cases[] = {{kWallMs + 1'500, "cooling down 1500 ms"},
                        {kWallMs - 1'500, "cooling down 0 ms"},
                        {3'000, "cooling down 3000 ms"},
                        {0, "cooling down 10000 ms"},
                        {-1'000, "cooling down 10000 ms"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint_ms);
    AttachedVenue v;
    v.venue->set_wall_clock_for_test([] { return kWallMs; });
    (void)::quovix::test::drain_log();
    v.venue->on_error_reply(2, -1003, "Too many requests", c.hint_ms);
    const std::string log = ::quovix::test::drain_log();
    EXPECT_NE(log.find("um: rate limited (-1003 Too many requests)"), std::string::npos);
    EXPECT_EQ(cooldown_line(log), c.line);
    EXPECT_EQ(v.venue->rate_limited_replies(), 1u);
    EXPECT_EQ(v.venue->rate().penalties, 1u);
  }
}

TEST(UsdmErrorsTest, Rest429CoolsDownForItsRetryAfter) {
  struct Case {
    const char* retry_after;  // null: none
    const char* line;
  };
  for (const Case c : {Case{nullptr, "cooling down 10000 ms"}, Case{"3", "cooling down 3000 ms"},
                       Case{"3s", "cooling down 10000 ms"}}) {
    SCOPED_TRACE(c.line);
    AttachedVenue v;
    (void)::quovix::test::drain_log();
    const net::HttpResponse r =
        c.retry_after == nullptr ? http_response(429, "busy")
                                 : http_response(429, "busy", {{"retry-after", c.retry_after}});
    v.venue->on_get_failed("/fapi/v2/account", r, "balance check");
    const std::string log = ::quovix::test::drain_log();
    EXPECT_EQ(cooldown_line(log), c.line);
    EXPECT_NE(log.find("um: GET /fapi/v2/account failed: status=429 err=none busy; balance check"),
              std::string::npos);
    EXPECT_EQ(v.venue->failed_gets(), 1u);
    EXPECT_EQ(v.venue->status_counts().rest_errors, 1);
  }
}

TEST(UsdmErrorsTest, IpBanStopsRestAndAsksForOneKill) {
  AttachedVenue v;
  v.venue->on_get_failed("/fapi/v1/depth", http_response(418, "banned"), "snapshot");
  EXPECT_TRUE(v.venue->rest_stopped());
  EXPECT_EQ(v.venue->rate().halted, 1);
  EXPECT_FALSE(v.venue->venue_fatal());
  v.venue->on_get_failed("/fapi/v1/depth", http_response(418, "banned"), "snapshot");
  const std::vector<RingEvent> kills = drain_ring(*v.event_ring);
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].type, 13);
  EXPECT_EQ(kills[0].word72, 7u);  // VenueHardStop
  const std::string log = ::quovix::test::drain_log();
  EXPECT_NE(log.find("um: HTTP 418 IP ban: REST stopped until restart"), std::string::npos);
  EXPECT_NE(log.find("um: asking the engine to kill this venue"), std::string::npos);
  // A stopped venue asks for no server time either.
  v.venue->request_server_time();
  EXPECT_TRUE(v.sent.empty());
}

TEST(UsdmErrorsTest, IpBanStopsThePoolLimiter) {
  AttachedVenue v;
  auto pool = std::make_shared<SharedRate>();
  v.venue->rate().parent = pool;
  v.venue->on_error_reply(6, 418, "banned", -1);
  EXPECT_EQ(pool->halted, 1);
  EXPECT_EQ(v.venue->rate().halted, 0);
  EXPECT_TRUE(v.venue->rest_stopped());
}

TEST(UsdmErrorsTest, FatalErrorLatchesAndAsksForOneKill) {
  AttachedVenue v;
  v.venue->on_error_reply(7, -2015, "Invalid API-key", -1);
  v.venue->on_error_reply(7, -2015, "Invalid API-key", -1);
  EXPECT_TRUE(v.venue->venue_fatal());
  EXPECT_FALSE(v.venue->rest_stopped());
  const std::vector<RingEvent> kills = drain_ring(*v.event_ring);
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].word72, 6u);  // VenueFatal
  EXPECT_NE(::quovix::test::drain_log().find(
                "um: fatal venue error (-2015 Invalid API-key); order entry disabled"),
            std::string::npos);
}

TEST(UsdmErrorsTest, EachClassDoesItsOwnThing) {
  struct Case {
    uint8_t cls;
    uint64_t penalties;
    uint64_t reconcile;
    bool clock;
    const char* line;  // empty: none of the policy's lines
  };
  const Case cases[] = {
      {0, 0, 0, false, ""},
      {1, 1, 0, false, ""},
      {3, 0, 0, true, ""},
      {4, 0, 1, false, ""},
      {5, 0, 0, false,
       "um: venue rejected a filter/precision rule (-4014 bad tick); check tick/lot config"},
      // Unknown outcome: the reply road asks the round; the limiter backs off.
      {8, 1, 0, false, ""},
      {9, 0, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.cls));
    AttachedVenue v;
    (void)::quovix::test::drain_log();
    v.venue->on_error_reply(c.cls, -4014, "bad tick", -1);
    EXPECT_EQ(v.venue->rate().penalties, c.penalties);
    EXPECT_EQ(v.venue->reconcile_requests(), c.reconcile);
    EXPECT_EQ(v.venue->clock_resync_wanted(), c.clock);
    // Class 3 asks for the server time at once.
    ASSERT_EQ(v.sent.size(), c.clock ? 1u : 0u);
    if (c.clock) {
      EXPECT_EQ(v.sent[0].target, "/fapi/v1/time");
    }
    const std::string log = ::quovix::test::drain_log();
    if (*c.line != 0) {
      EXPECT_NE(log.find(c.line), std::string::npos);
    }
    EXPECT_FALSE(v.venue->venue_fatal());
    EXPECT_FALSE(v.venue->rest_stopped());
    EXPECT_TRUE(drain_ring(*v.event_ring).empty());
  }
}

TEST(UsdmErrorsTest, AFailedGetOfAReconcileCodeStartsNoRound) {
  struct Case {
    const char* body;
    uint64_t reconcile;
    bool fatal;
  };
  const Case cases[] = {
      {R"({"code":-2013,"msg":"Order does not exist."})", 0, false},  // class 4: skipped
      {R"({"code":-2015,"msg":"Invalid API-key"})", 0, true},         // class 7 acts
      {R"({"code":-9999,"msg":"what"})", 0, false},                   // unknown: only logged
      {"not json", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    AttachedVenue v;
    (void)::quovix::test::drain_log();
    v.venue->on_get_failed("/fapi/v1/openOrders", http_response(400, c.body), "open orders");
    EXPECT_EQ(v.venue->reconcile_requests(), c.reconcile);
    EXPECT_EQ(v.venue->venue_fatal(), c.fatal);
    EXPECT_NE(::quovix::test::drain_log().find("um: GET /fapi/v1/openOrders failed: status=400 "
                                               "err=none " + std::string(c.body) + "; open orders"),
              std::string::npos);
  }
  // The same class on an order reply does ask for one.
  AttachedVenue v;
  v.venue->on_error_reply(4, -2013, "Order does not exist.", -1);
  EXPECT_EQ(v.venue->reconcile_requests(), 1u);
}

TEST(UsdmErrorsTest, UsageHeadersAreReadWhateverTheirCase) {
  struct Case {
    const char* name;
    const char* value;
    uint32_t used;
  };
  for (const Case c : {Case{"X-MBX-USED-WEIGHT-1M", "12", 12}, Case{"x-mbx-used-weight-1m", "12", 12},
                       Case{"x-mbx-used-weight-1m", "12x", 0}, Case{"X-MBX-USED-WEIGHT", "12", 0}}) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.value);
    AttachedVenue v;
    // A window that never rolls believes the venue's count at once.
    ASSERT_TRUE(v.venue->rate().install_weight_window(2400, 0));
    v.venue->read_rate_headers(http_response(200, "{}", {{c.name, c.value}}));
    EXPECT_EQ(v.venue->rate().weight_windows[0].used, c.used);
    EXPECT_EQ(v.venue->rate_status().weight.used, static_cast<int64_t>(c.used));
  }
}

}  // namespace
}  // namespace quovix::venues::binance_usdm::test
