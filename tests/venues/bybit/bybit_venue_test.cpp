// The Bybit venue object: readiness, its limiter, the venue clock and its measurement on
// the venue thread, the status block, the auth request's refusals and the registry row.

#include "venues/bybit/bybit_venue.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/live/session_kinds.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "support/log_capture.hpp"

namespace quovix::venues::bybit {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

// Fixed local wall time for the tests. Venue times are written as this value plus or minus an
// offset, so the expected clock offsets can be read straight from the calls.
constexpr int64_t kVenLocalMs = 1'700'000'000'000;

// The defaults have both keys and dry run on, so a test changes only what it is about. The
// remaining fields keep the config's own defaults, and several expectations below rest on those,
// such as ten orders per second and the 3000 ms receive window.
BybitVenueConfig ven_config(bool dry_run = true, std::string key = "bybit-test-key",
                            std::string secret = "bybit-test-secret") {
  BybitVenueConfig c;
  c.name = "by";
  c.ws_url = "ws://127.0.0.1:1/v5/public/spot";
  c.rest_url = "http://127.0.0.1:1";
  c.api_key = std::move(key);
  c.api_secret = std::move(secret);
  c.dry_run = dry_run;
  return c;
}

// What the venue queued through its REST road.
struct VenSent {
  std::string method;
  std::string target;
  std::string headers;
  std::function<void(const net::HttpResponse&)> reply;
};

// Holds a venue whose clocks and REST sender are driven by plain fields. The lambdas capture this,
// so a rig has to stay where it was built. The venue sits behind a pointer so that a test can
// destroy it while the rig and its recorded requests live on.
struct VenRig {
  explicit VenRig(BybitVenueConfig c = ven_config())
      : venue(std::make_unique<BybitVenue>(VenueId{1}, std::move(c))) {
    venue->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono_ns; });
    venue->set_rest_sender_for_test([this](std::string_view m, std::string_view t,
                                           std::string_view h,
                                           std::function<void(const net::HttpResponse&)> r) {
      // A refused request leaves no trace in sent, and its reply callback is dropped without being
      // called.
      if (!accept) return false;
      // The views are copied because the test reads them after the sender has returned. The
      // callback is kept so that the test decides when, and with what, the request is answered.
      sent.push_back(VenSent{std::string(m), std::string(t), std::string(h), std::move(r)});
      return true;
    });
  }
  std::unique_ptr<BybitVenue> venue;
  int64_t wall_ms = kVenLocalMs;
  int64_t mono_ns = 5'000'000'000;
  bool accept = true;
  std::vector<VenSent> sent;
};

// Callers keep the body text in a named string until the reply has run, so the text is still there
// whether or not the response copies it.
net::HttpResponse ven_response(int32_t status, std::string_view body) {
  net::HttpResponse r;
  r.status = status;
  r.body = body;
  return r;
}

// The three time members agree with each other. For 1699999998500 the text holds timeSecond
// "1699999998", timeNano "1699999998500000000" and time 1699999998500.
std::string ven_time_body(int64_t venue_ms) {
  return R"({"retCode":0,"retMsg":"OK","result":{"timeSecond":")" +
         std::to_string(venue_ms / 1000) + R"(","timeNano":")" + std::to_string(venue_ms) +
         R"(000000"},"retExtInfo":{},"time":)" + std::to_string(venue_ms) + "}";
}

TEST(BybitVenueTest, ReadinessSaysWhetherTheVenueCanTrade) {
  struct Case {
    const char* label;
    bool dry_run;
    std::string key;
    std::string secret;
    bool replace;
    bool ws_orders;
    // One flag per byte. The top byte is set only with dry run off and both key and secret
    // present; the next follows ws_orders, the third is 1 in all these rows, and the lowest
    // follows supports_replace. REST orders with amends and keys thus give 01'00'01'01.
    uint64_t packed;
  };
  const Case cases[] = {
      {"dry run with keys", true, "k", "s", false, true, 0x00'01'01'00},
      {"trading with keys", false, "k", "s", false, true, 0x01'01'01'00},
      {"key without secret", false, "k", "", false, true, 0x00'01'01'00},
      {"secret without key", false, "", "s", true, false, 0x00'00'01'01},
      {"rest orders, amends", false, "k", "s", true, false, 0x01'00'01'01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BybitVenueConfig config = ven_config(c.dry_run, c.key, c.secret);
    config.supports_replace = c.replace;
    config.ws_orders = c.ws_orders;
    const BybitVenue venue(VenueId{1}, std::move(config));
    EXPECT_EQ(venue.readiness().packed(), c.packed);
    EXPECT_EQ(venue.id(), VenueId{1});
    // Missing keys take away the ability to trade, but they do not mark the start as refused on a
    // venue that was only constructed.
    EXPECT_FALSE(venue.start_refused());
  }
}

// The weight window is active with limit 0, so it counts without refusing, while the order window
// has a real limit. The test then sets orders_per_second to 0, which switches the order window off
// and leaves the weight window running.
TEST(BybitVenueTest, OwnLimiterCountsWeightAndCapsOrdersWhenAsked) {
  const BybitVenue capped(VenueId{1}, ven_config());
  BybitVenue& c = const_cast<BybitVenue&>(capped);
  EXPECT_DOUBLE_EQ(c.rate().weight_share, 0.9);
  EXPECT_DOUBLE_EQ(c.rate().order_share, 0.9);
  EXPECT_EQ(c.rate().parent, nullptr);
  EXPECT_EQ(c.rate().weight_windows[0].active, 1);
  EXPECT_EQ(c.rate().weight_windows[0].limit, 0u);
  EXPECT_EQ(c.rate().weight_windows[0].interval, 1'000'000'000);
  EXPECT_EQ(c.rate().weight_windows[1].active, 0);
  EXPECT_EQ(c.rate().order_windows[0].active, 1);
  EXPECT_EQ(c.rate().order_windows[0].limit, 10u);
  EXPECT_EQ(c.rate().order_windows[0].interval, 1'000'000'000);
  // A limit-0 weight window refuses nothing.
  EXPECT_EQ(c.rate().admit(1000, 1, false, 0.9).status, 0);

  BybitVenueConfig uncapped = ven_config();
  uncapped.orders_per_second = 0;
  BybitVenue u(VenueId{1}, std::move(uncapped));
  EXPECT_EQ(u.rate().order_windows[0].active, 0);
  EXPECT_EQ(u.rate().weight_windows[0].active, 1);
}

TEST(BybitVenueTest, ServerTimeReplyMovesTheVenueClock) {
  VenRig rig;
  BybitVenue& v = *rig.venue;
  // The pair is venue time first, local time second. They are equal until a measurement has moved
  // the offset.
  EXPECT_EQ(v.venue_now_ms(), (std::pair<int64_t, int64_t>{kVenLocalMs, kVenLocalMs}));
  v.want_clock_resync();
  v.request_server_time();
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0].method, "GET");
  EXPECT_EQ(rig.sent[0].target, "/v5/market/time");
  EXPECT_EQ(rig.sent[0].headers, "");
  EXPECT_TRUE(v.time_request_in_flight());
  v.request_server_time();  // one at a time
  EXPECT_EQ(rig.sent.size(), 1u);

  // The monotonic clock moves from 5 s to 7 s between request and reply. The measurement must
  // carry the reply's time, and those two seconds must not leak into the offset, which is venue
  // time minus local wall time: -1500 ms.
  rig.mono_ns = 7'000'000'000;
  const std::string body = ven_time_body(kVenLocalMs - 1500);
  rig.sent[0].reply(ven_response(200, body));
  EXPECT_FALSE(v.time_request_in_flight());
  EXPECT_FALSE(v.clock_resync_wanted());
  EXPECT_EQ(v.server_offset_ms(), -1500);
  EXPECT_EQ(v.clock_measured_ns(), 7'000'000'000);
  EXPECT_EQ(v.venue_now_ms(), (std::pair<int64_t, int64_t>{kVenLocalMs - 1500, kVenLocalMs}));
  EXPECT_EQ(v.status_counts().rest_replies, 1);
  EXPECT_EQ(v.status_counts().rest_errors, 0);
  EXPECT_EQ(v.status_counts().clock_offset_ms, -1500);
  // The status block shows it once published.
  EXPECT_EQ(v.read_status().clock_offset_ms, 0);
  // The running counts already hold the new offset, but readers of the status block see the old
  // one until this call.
  v.publish_status();
  EXPECT_EQ(v.read_status().clock_offset_ms, -1500);
}

// A failed measurement must leave the offset, its timestamp and the wish for a resync untouched,
// yet clear the in-flight mark, or no later request could go out. The 503 case carries a
// well-formed time 5 s ahead, which shows that the HTTP status is enough to reject it. An
// unreadable body with status 200 counts as a reply but not as a REST error.
TEST(BybitVenueTest, FailedOrUnreadableServerTimeKeepsTheOffset) {
  struct Case {
    const char* label;
    net::NetError error;
    int32_t status;
    std::string body;
    int64_t errors;
  };
  const Case cases[] = {
      {"transport", net::NetError::timeout, 0, "", 1},
      {"HTTP 503", net::NetError::none, 503, ven_time_body(kVenLocalMs + 5000), 1},
      {"unreadable", net::NetError::none, 200, R"({"retCode":0,"result":{}})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VenRig rig;
    rig.venue->want_clock_resync();
    rig.venue->request_server_time();
    ASSERT_EQ(rig.sent.size(), 1u);
    net::HttpResponse r = ven_response(c.status, c.body);
    r.error = c.error;
    rig.sent[0].reply(r);
    EXPECT_FALSE(rig.venue->time_request_in_flight());
    EXPECT_TRUE(rig.venue->clock_resync_wanted());
    EXPECT_EQ(rig.venue->server_offset_ms(), 0);
    EXPECT_EQ(rig.venue->clock_measured_ns(), 0);
    EXPECT_EQ(rig.venue->status_counts().rest_replies, 1);
    EXPECT_EQ(rig.venue->status_counts().rest_errors, c.errors);
    // The next request goes out.
    rig.venue->request_server_time();
    EXPECT_EQ(rig.sent.size(), 2u);
  }
}

// When the sender refuses, no reply will ever come to clear the in-flight mark, so the mark must
// not remain set.
TEST(BybitVenueTest, RefusedTimeRequestCanBeSentAgain) {
  VenRig rig;
  rig.accept = false;
  rig.venue->request_server_time();
  EXPECT_FALSE(rig.venue->time_request_in_flight());
  rig.accept = true;
  rig.venue->request_server_time();
  EXPECT_EQ(rig.sent.size(), 1u);
  EXPECT_TRUE(rig.venue->time_request_in_flight());
}

TEST(BybitVenueTest, WithoutARestRoadNothingIsAsked) {
  BybitVenue v(VenueId{1}, ven_config());
  EXPECT_EQ(v.rest_channel(), nullptr);
  v.request_server_time();
  EXPECT_FALSE(v.time_request_in_flight());
}

// The limit is exclusive and works in both directions: 1000 ms is silent, while 1001 and -1001
// each log one line. The offset is applied in all three cases.
TEST(BybitVenueTest, ClockWarningBeyondASecondNamesTheReceiveWindow) {
  for (const int64_t offset : {1000, 1001, -1001}) {
    SCOPED_TRACE(offset);
    VenRig rig;
    rig.venue->request_server_time();
    ASSERT_EQ(rig.sent.size(), 1u);
    // Empties the log first, so that the count below covers only what the reply wrote.
    drain_log();
    const std::string body = ven_time_body(kVenLocalMs + offset);
    rig.sent[0].reply(ven_response(200, body));
    EXPECT_EQ(rig.venue->server_offset_ms(), offset);
    const std::string line =
        "by: clock offset to venue is " + std::to_string(offset) + " ms (recv_window 3000 ms)";
    EXPECT_EQ(count_of(drain_log(), line), offset == 1000 ? 0u : 1u);
  }
}

TEST(BybitVenueTest, ReplyAfterTheVenueIsGoneDoesNothing) {
  VenRig rig;
  rig.venue->request_server_time();
  ASSERT_EQ(rig.sent.size(), 1u);
  // The callback is taken out of the rig so that it can outlive the venue, as a reply still on its
  // way would.
  std::function<void(const net::HttpResponse&)> reply = std::move(rig.sent[0].reply);
  rig.sent.clear();
  // The pending callback holds no share of the venue's liveness token.
  EXPECT_EQ(rig.venue->alive_token().use_count(), 1);
  rig.venue.reset();
  const std::string body = ven_time_body(kVenLocalMs);
  reply(ven_response(200, body));  // under ASan: no use of the freed venue
}

TEST(BybitVenueTest, PublishedStatusAndRateStatus) {
  VenRig rig;
  EXPECT_EQ(rig.venue->rate_status().published, 0);
  // The count is raised through the reference the venue hands out; publishing then makes both the
  // status block and the rate status readable.
  rig.venue->status_counts().orders = 7;
  rig.venue->publish_status();
  const VenueStatus s = rig.venue->read_status();
  EXPECT_EQ(s.orders, 7);
  EXPECT_EQ(s.books_synced, 0u);
  EXPECT_EQ(s.resyncs, 0);
  const RateStatus rate = rig.venue->rate_status();
  EXPECT_EQ(rate.published, 1);
  EXPECT_EQ(rate.weight.interval_ms, 1000);
  EXPECT_EQ(rate.weight.limit, 0);
}

TEST(BybitVenueTest, ConnectionOptionsOfTheThreeConnections) {
  BybitVenueConfig c = ven_config();
  c.stale_ms = 1500;
  const BybitVenue v(VenueId{1}, std::move(c));
  const net::ConnectionOptions md = v.connection_options("ws://127.0.0.1:1/md", false, false);
  EXPECT_EQ(md.url, "ws://127.0.0.1:1/md");
  EXPECT_EQ(md.stale_ms, 1500u);
  EXPECT_EQ(md.dead_ms, 45000u);
  EXPECT_EQ(md.ping_interval_ms, 0u);
  EXPECT_FALSE(md.defer_open);
  EXPECT_FALSE(md.defer_live);
  // With both flags set, opening and going live are both deferred; the first call above, with both
  // clear, defers neither.
  const net::ConnectionOptions priv = v.connection_options("ws://127.0.0.1:1/p", true, true);
  EXPECT_TRUE(priv.defer_open);
  EXPECT_TRUE(priv.defer_live);
  EXPECT_NO_THROW((void)md.validate());
}

// A handler for a connection slot that is never built.
struct VenNoHandler {
  void on_state(net::ConnectionState) noexcept {}
  void on_open() noexcept {}
  void on_text(std::string_view, int64_t) noexcept {}
};

TEST(BybitVenueTest, AuthWithoutKeysOrAnOpenSessionIsNotSent) {
  for (const bool keys : {false, true}) {
    SCOPED_TRACE(keys);
    // Dry run is off in both rounds, so it cannot be the reason for the refusal. The link is never
    // built, so even the round with keys has nothing to send on.
    BybitVenue v(VenueId{1}, keys ? ven_config(false) : ven_config(false, "", ""));
    WsLink<VenNoHandler> link;
    drain_log();
    EXPECT_FALSE(v.send_auth(link));
    EXPECT_EQ(count_of(drain_log(), "by: could not send the auth request"), 1u);
    EXPECT_EQ(v.status_counts().send_failures, 0);  // nothing was offered to a session
  }
  // A connection that has not connected has no session to send on, and none refused it.
  net::Reactor reactor(net::ReactorBackend::epoll);
  BybitVenue v(VenueId{1}, ven_config(false));
  VenNoHandler handler;
  WsLink<VenNoHandler> link;
  // The link is built but the reactor is never run, so the connection cannot get as far as a
  // session.
  link.build(reactor, v.connection_options("ws://127.0.0.1:1/v5/private", true, true), handler,
             false);
  drain_log();
  EXPECT_FALSE(v.send_auth(link));
  EXPECT_EQ(count_of(drain_log(), "by: could not send the auth request"), 1u);
  EXPECT_EQ(v.status_counts().send_failures, 0);
}

TEST(BybitVenueTest, NothingToTradeWithoutOrderEntry) {
  BybitVenue v(VenueId{1}, ven_config());
  EXPECT_TRUE(v.cancel_all());  // a dry run has no order at the venue
  // Without order entry these calls return false, meaning that nothing was started.
  EXPECT_FALSE(v.fetch_snapshot(1));
  EXPECT_FALSE(v.fetch_balances(1));
  EXPECT_FALSE(v.audit_fills());
  std::vector<ShadowRef> shadows;
  v.list_shadows(shadows);
  EXPECT_TRUE(shadows.empty());
}

TEST(BybitVenueTest, SessionRegistryBuildsBybitUnderBothNames) {
  std::vector<VenueKind> table;
  live::register_session_venue_kinds(table);
  for (const char* name : {"bybit", "bybit_spot"}) {
    SCOPED_TRACE(name);
    const VenueKind* row = find_venue_kind(table, name);
    ASSERT_NE(row, nullptr);
    // Compares the factory's address, so both names must lead to the same function and not merely
    // to similar rows.
    EXPECT_EQ(row->factory, &make_bybit_venue);
    // Pins the length of the row's key list; adding or removing a key means changing this number
    // as well.
    EXPECT_EQ(row->keys.size(), 14u);
  }
}

}  // namespace
}  // namespace quovix::venues::bybit
