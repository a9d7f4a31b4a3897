// The Gemini venue object: the registry row and the factory (a keyed live table trades; a
// master key or a keyed plain remote URL is refused), readiness, the order window, the
// symbol lookup; and signed REST on a loopback reactor: the error policy of failed replies
// (cooling down by the limiter's own pause, the kill request of a fatal or hard-stop reply,
// a new clock request for a refused nonce), no request before connect and no reply after
// disconnect.

#include "venues/gemini/gemini_venue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/reconcile_record.hpp"
#include "quovix/live/session_kinds.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/gemini_fake.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"
#include "venues/gemini/gm_md_feed.hpp"

namespace quovix::venues::gemini {
namespace {

using ::quovix::test::drain_log;

// A monotonic time in nanoseconds, 5000 s, given to the venue as its second test clock. It is well
// above zero, so an expected time such as now + 2'000'000'000 cannot be confused with a field that
// was never set.
constexpr int64_t kGvtT0 = 5'000'000'000'000;
constexpr int64_t kGvtWallMs = 1'700'000'000'000;

// Without keys both api_key and api_secret stay empty. The entries of extra are plain text, so the
// factory has to parse values such as "7" or "yes" itself.
VenueConfig gvt_table(bool keys, ConfigTextMap extra = {}) {
  VenueConfig t;
  t.name = "g";
  t.kind = "gemini";
  if (keys) {
    t.api_key = "account-k1";
    t.api_secret = "s3cret-of-the-test";
  }
  t.extra = std::move(extra);
  return t;
}

// orders_off carries the dry-run choice as an integer; the other fields keep their defaults.
VenueFactoryContext gvt_context(bool dry_run) {
  VenueFactoryContext c;
  c.orders_off = dry_run ? 1 : 0;
  return c;
}

// The table is built once, on first use, and is static because the returned reference points into
// it. A reference cannot say "not found", so a missing row throws, which gtest reports as a
// failure of the calling test.
const VenueKind& gvt_row() {
  static std::vector<VenueKind> table = [] {
    std::vector<VenueKind> t;
    live::register_session_venue_kinds(t);
    return t;
  }();
  const VenueKind* row = find_venue_kind(table, "gemini");
  if (row == nullptr) throw std::logic_error("no gemini row");
  return *row;
}

// The factory hands back a base pointer. release() gives up ownership before the cast, so one
// unique_ptr owns the venue at the end. static_cast checks nothing at run time: it holds because
// the row's factory is make_gemini_venue, which the first test pins.
std::unique_ptr<GeminiVenue> gvt_build(const VenueConfig& table, bool dry_run) {
  std::unique_ptr<Venue> v = gvt_row().factory(VenueId{0}, table, gvt_context(dry_run));
  return std::unique_ptr<GeminiVenue>(static_cast<GeminiVenue*>(v.release()));
}

TEST(GeminiVenueTest, TheRegistryRowIsBuiltAndItsFactoryMakesThisVenue) {
  const VenueKind& row = gvt_row();
  EXPECT_EQ(row.kind, "gemini");
  EXPECT_EQ(row.factory, &make_gemini_venue);
  EXPECT_TRUE(venue_kind_built(row));
  EXPECT_EQ(row.capabilities, (std::array<uint8_t, 8>{1, 1, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(row.keys.size(), 8u);
  const auto v = gvt_build(gvt_table(false), true);
  EXPECT_EQ(v->name(), "g");
  // The table names no URL, so this is the venue's own default: the sandbox, with testnet set to
  // match.
  EXPECT_EQ(v->config().ws_url, "wss://ws.sandbox.gemini.com");
  EXPECT_TRUE(v->config().testnet);
  EXPECT_FALSE(v->start_refused());
}

TEST(GeminiVenueTest, AKeyedLiveTableBuildsAVenueThatMayTradeAndOthersDoNot) {
  struct Case {
    bool keys;
    bool dry_run;
    bool trades;
    uint64_t readiness;  // bytes 0..3: no amends, ready, orders over a WebSocket, usable
  };
  // Byte 0 is the lowest. 0x01010100 has 0 in byte 0 and 1 in bytes 1 to 3; 0x00010100 differs in
  // byte 3 alone. Of the four combinations, keys without a dry run is the one that trades.
  for (const Case c : {Case{true, false, true, 0x01010100}, Case{false, false, false, 0x00010100},
                       Case{true, true, false, 0x00010100}, Case{false, true, false, 0x00010100}}) {
    SCOPED_TRACE(std::to_string(c.keys) + std::to_string(c.dry_run));
    const auto v = gvt_build(gvt_table(c.keys), c.dry_run);
    EXPECT_EQ(v->may_trade(), c.trades);
    EXPECT_EQ(v->readiness().packed(), c.readiness);
    EXPECT_EQ(v->readiness().private_stream, c.trades ? 1 : 0);
    // The secret was keyed and wiped: only the credentials hold it.
    EXPECT_TRUE(v->config().api_secret.empty());
    // This follows the keys and not the dry run: a keyed dry run still holds credentials although
    // it may not trade.
    EXPECT_EQ(v->credentials().has_key(), c.keys);
    EXPECT_FALSE(v->start_refused());
  }
}

TEST(GeminiVenueTest, TheFactoryStillRefusesAMasterKeyAndAKeyedPlainRemoteUrl) {
  // Kept to prove below that the secret never shows up in the text of the error.
  const std::string secret = gvt_table(true).api_secret;
  struct Case {
    const char* what;
    const char* key;
    const char* ws_url;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"master key", "master-k1", "",
       "venues.g.api_key: a master key; the WebSocket API accepts account-scoped keys only"},
      {"plain remote md URL", "account-k1", "ws://ws.sandbox.gemini.com",
       "venue 'g': ws_url ws://ws.sandbox.gemini.com is not encrypted: with API keys, use https "
       "or wss (plain http and ws only to a loopback host)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the same keyed table and is built outside a dry run, so the refusal
    // comes from the key or the URL under test. The empty ws_url of the first case leaves the
    // default in place.
    VenueConfig table = gvt_table(true);
    table.api_key = c.key;
    table.ws_url = c.ws_url;
    try {
      (void)gvt_build(table, false);
      // ADD_FAILURE records the failure without throwing, so the catch below cannot hide it. An
      // exception of another type leaves the test body and fails it too.
      ADD_FAILURE() << "built";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos);
    }
  }
}

// These venues are constructed directly, without the factory, so the constructor itself has to
// derive readiness and heartbeat from the config.
TEST(GeminiVenueTest, ReadinessSaysUsableForOrdersOnlyWithKeysOutsideADryRun) {
  GeminiVenueConfig c;
  c.name = "g";
  c.api_key = "account-k1";
  c.api_secret = "s";
  c.heartbeat = true;
  GeminiVenue live(VenueId{0}, c);
  EXPECT_EQ(live.readiness().packed(), uint64_t{0x01010100});
  EXPECT_EQ(live.heartbeat().timeout_ms, 30000);
  // The interval is half the time-out: 30000 ms is 30 s, and a beat is due every 15 s. One late
  // beat therefore does not yet use up the time-out.
  EXPECT_EQ(live.heartbeat().interval_ns, 15'000'000'000);
  c.dry_run = true;
  GeminiVenue dry(VenueId{0}, c);
  EXPECT_EQ(dry.readiness().packed(), uint64_t{0x00010100});
  c.dry_run = false;
  // A key alone is not enough: with the secret empty the private stream is off even outside a dry
  // run.
  c.api_secret.clear();
  GeminiVenue no_secret(VenueId{0}, c);
  EXPECT_EQ(no_secret.readiness().private_stream, 0);
}

TEST(GeminiVenueTest, TheOrderWindowAndHeartbeatFollowTheTable) {
  struct Case {
    const char* per_second;
    const char* heartbeat;
    bool window;
    uint32_t limit;
  };
  // "0" switches the order window off, "7" sets a limit of 7, and "abc", which is no number, gives
  // 20 instead of failing the build or removing the window.
  const Case cases[] = {{"0", "yes", false, 0}, {"7", "true", true, 7}, {"abc", "no", true, 20}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.per_second);
    const auto v = gvt_build(
        gvt_table(false, {{"orders_per_second", k.per_second}, {"heartbeat", k.heartbeat}}), true);
    const RateWindow& w = v->rate().order_windows[0];
    EXPECT_EQ(w.active != 0, k.window);
    if (k.window) {
      EXPECT_EQ(w.limit, k.limit);
      // One second in nanoseconds, so the limit counts orders per second.
      EXPECT_EQ(w.interval, 1'000'000'000);
    }
    EXPECT_EQ(v->rate().order_windows[1].active, 0);
    EXPECT_DOUBLE_EQ(v->rate().order_share, 0.9);
    EXPECT_DOUBLE_EQ(v->rate().weight_share, 0.9);
    // A dry run never keeps a heartbeat, whatever the key says.
    EXPECT_EQ(v->heartbeat().timeout_ms, 0);
  }
}

// A venue with rings and an index of three instruments: BTCUSD and ETHUSD of venue 0,
// SOLUSD of venue 1.
struct GvtRig {
  // The instruments go in before the venue is attached to the rings. A config still named "gemini"
  // is renamed "g", since the expected log lines begin with "g:". Draining the log last drops what
  // construction wrote, so a test reads its own lines only.
  explicit GvtRig(GeminiVenueConfig c = {}) {
    rings.add("BTCUSD");
    rings.add("ETHUSD");
    rings.add("SOLUSD", 1);
    if (c.name == "gemini") c.name = "g";
    venue = std::make_unique<GeminiVenue>(VenueId{0}, std::move(c));
    rings.attach(*venue);
    (void)drain_log();
  }
  // The order matters: disconnect while the reactor still exists, destroy the venue, then poll
  // once with a zero wait so that work left in the reactor runs before the reactor goes. The last
  // drain keeps this rig's log lines out of the next test.
  ~GvtRig() {
    if (venue) venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)drain_log();
  }
  // The kill reasons of the type-13 events on the order-event ring.
  std::vector<int> kills() {
    std::vector<int> out;
    // Draining consumes the events, so a second call returns just the kills raised since the
    // first, and events of other types are dropped.
    for (const auto& e : quovix::test::rig_drain(*rings.ev_ring)) {
      if (e.type() == static_cast<uint8_t>(EventType::Control))
        out.push_back(e.bytes[kKillReasonAt]);
    }
    return out;
  }
  template <class F>
  bool pump(F done, int ms = 10000) {
    // The condition is tested before each poll, so one that already holds returns without touching
    // the network. The reactor advances only while a test polls it. A condition that is always
    // false turns this into a timed wait: pump([] { return false; }, 200) serves the reactor for
    // 200 ms.
    return quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::milliseconds(ms));
  }

  // Members are destroyed in reverse order, so the reactor and the rings outlive the venue that
  // uses them. Keep the venue last.
  net::Reactor reactor{net::ReactorBackend::epoll};
  quovix::test::VenueRig rings;
  std::unique_ptr<GeminiVenue> venue;
};

TEST(GeminiVenueTest, ASymbolNamesOnlyThisVenuesSubscribedInstruments) {
  GvtRig rig;
  EXPECT_EQ(rig.venue->instrument_for_symbol("btcusd"), -1);  // nothing subscribed yet
  // Id 2 is SOLUSD of venue 1. Subscribing to it is no error; it is left out, and instrument_ids()
  // ends up as {0}.
  const uint32_t ids[] = {0, 2};
  rig.venue->subscribe(ids, 2);
  EXPECT_EQ(rig.venue->instrument_ids(), std::vector<uint32_t>{0});
  EXPECT_EQ(rig.venue->instrument_for_symbol("btcusd"), 0);
  EXPECT_EQ(rig.venue->instrument_for_symbol("BTCUSD"), 0);
  EXPECT_EQ(rig.venue->instrument_for_symbol("ethusd"), -1);  // ours, not subscribed
  EXPECT_EQ(rig.venue->instrument_for_symbol("solusd"), -1);  // another venue's
  EXPECT_EQ(rig.venue->instrument_for_symbol("nosuch"), -1);
  EXPECT_FALSE(rig.venue->trades_perpetuals());
  // The asset class is changed before the subscribe, so that a perpetual is among the subscribed
  // instruments when the question is asked again.
  rig.rings.table->instruments[1].asset_class = AssetClass::Perpetual;
  const uint32_t eth = 1;
  rig.venue->subscribe(&eth, 1);
  EXPECT_TRUE(rig.venue->trades_perpetuals());
}

// With a time-out as error and status 0 this stands for a request that got no response; otherwise
// error stays none, even for a 4xx or 5xx status.
net::HttpResponse gvt_reply(int32_t status, std::string_view body,
                            net::NetError error = net::NetError::none) {
  net::HttpResponse r;
  r.status = status;
  r.body = body;
  r.error = error;
  return r;
}

// The text is joined without JSON escaping, so reason and message must hold no quotes or
// backslashes.
std::string gvt_error(const char* reason, const char* message) {
  return std::string(R"({"result":"error","reason":")") + reason + R"(","message":")" + message +
         R"("})";
}

TEST(GeminiVenueTest, AFailedReplyAppliesItsClassOnce) {
  // The two latches exclude each other here. Fatal shows in fatal() and leaves the limiter
  // running; HardStop shows in rest_hard_stop() and also sets the limiter's halted flag.
  enum Latch { None, Fatal, HardStop };
  struct Case {
    int32_t status;  // 0: a time-out, no response
    std::string body;
    int replies;  // the same reply this many times
    uint64_t penalties;
    Latch latch;
    int kill;  // the one kill reason asked for; -1 none
    const char* log;
  };
  // The status alone does not decide the class. An empty 403 is fatal (kill 6) while a 403 with
  // RemoteAddressForbidden is a hard stop (kill 7); a 400 is fatal with InvalidSignature and
  // merely logged with InvalidPrice. Of these rows just the 503 costs a penalty, and a time-out
  // costs none.
  const Case cases[] = {
      {503, "<html>down</html>", 1, 1, None, -1, "g: orders failed: HTTP 503 <html>down</html>"},
      {403, "", 2, 0, Fatal, 6, "g: fatal venue error (403 HTTP status); order entry disabled"},
      {400, gvt_error("InvalidSignature", "m"), 1, 0, Fatal, 6,
       "g: orders failed: InvalidSignature m"},
      {403, gvt_error("RemoteAddressForbidden", "ip"), 1, 0, HardStop, 7,
       "g: REST hard stop (403 RemoteAddressForbidden)"},
      {400, gvt_error("InvalidPrice", "tick"), 1, 0, None, -1,
       "g: orders failed: InvalidPrice tick"},
      {404, gvt_error("OrderNotFound", "x"), 1, 0, None, -1, "g: orders failed: OrderNotFound x"},
      {0, "", 1, 0, None, -1, "g: orders failed: timeout"},
      {406, "", 1, 0, None, -1, "g: orders failed: HTTP 406"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    GvtRig rig;
    rig.venue->set_clocks_for_test({}, [] { return kGvtT0; });
    const net::NetError error = c.status == 0 ? net::NetError::timeout : net::NetError::none;
    // Repeating the reply tests the latch: two 403 replies count as two REST errors, yet the kill
    // list below must be {6} and not {6, 6}.
    for (int i = 0; i < c.replies; ++i) {
      rig.venue->report_rest_failure(gvt_reply(c.status, c.body, error), "orders");
    }
    EXPECT_EQ(rig.venue->rest_errors(), static_cast<uint64_t>(c.replies));
    EXPECT_EQ(rig.venue->rate().penalties, c.penalties);
    EXPECT_EQ(rig.venue->fatal(), c.latch == Fatal);
    EXPECT_EQ(rig.venue->rest_hard_stop(), c.latch == HardStop);
    EXPECT_EQ(rig.venue->rate().halted != 0, c.latch == HardStop);
    EXPECT_EQ(rig.kills(), c.kill < 0 ? std::vector<int>{} : std::vector<int>{c.kill});
    const std::string log = drain_log();
    // A substring search, because the venue may log further lines for the same reply.
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

TEST(GeminiVenueTest, ARateLimitCoolsDownForThePauseTheLimiterTook) {
  GvtRig rig;
  // The clock lambda captures this by reference, so adding to it moves the venue's time without
  // any sleeping.
  int64_t now = kGvtT0;
  rig.venue->set_clocks_for_test({}, [&] { return now; });
  rig.venue->report_rest_failure(gvt_reply(429, ""), "orders");
  EXPECT_NE(drain_log().find("g: rate limited (429 HTTP status); cooling down 1000 ms"),
            std::string::npos);
  // A second throttle soon after the first pause doubles it.
  now += 1'500'000'000;
  // Time is now T0 + 1.5 s, half a second after the first pause of 1 s ended. That is still close
  // enough to double the pause to 2 s, so paused_until becomes T0 + 3.5 s.
  rig.venue->report_rest_failure(
      gvt_reply(429, R"({"result":"error","reason":"RateLimited","message":"slow"})"), "orders");
  EXPECT_NE(drain_log().find("g: rate limited (429 RateLimited); cooling down 2000 ms"),
            std::string::npos);
  EXPECT_EQ(rig.venue->rate().penalties, 2u);
  EXPECT_EQ(rig.venue->rate().paused_until, now + 2'000'000'000);
  EXPECT_FALSE(rig.venue->fatal());
  // Throttling is temporary: it neither disables order entry nor asks for a kill.
  EXPECT_TRUE(rig.kills().empty());
}

// A keyed dry-run venue against a loopback REST server and md peer.
struct GvtLoopback {
  // peer and http are declared before rig, so their URLs exist when the config is filled in, and
  // both servers outlive the venue, which disconnects in the rig's destructor. The dry run does
  // not block signed REST, which the tests below rely on. The short backoff keeps a reconnect
  // within the pump limits.
  explicit GvtLoopback(bool keys = true) : http(quovix::test::FakeHttpServer::Options{}) {
    GeminiVenueConfig c;
    c.name = "g";
    if (keys) {
      c.api_key = "account-k1";
      c.api_secret = "s3cret";
    }
    c.dry_run = true;
    c.ws_url = peer.url("/v1/marketdata");
    c.rest_url = http.url();
    c.backoff_start_ms = 20;
    c.backoff_max_ms = 100;
    rig = std::make_unique<GvtRig>(std::move(c));
  }
  // Waits for the market data link and for the clock request that follows it, so tests start from
  // exactly one time request. An ASSERT in a helper returns from the helper alone; the calling
  // test goes on after a failure.
  void connect_live() {
    rig->venue->connect(rig->reactor);
    ASSERT_TRUE(rig->pump([&] { return rig->venue->md_link() == 2 && time_requests(0) == 1; }));
  }
  std::size_t time_requests(std::size_t conn) const {
    std::size_t n = 0;
    // Compares the whole payload, so a change in spacing or key order would count as no request.
    // The count covers the connection's life, not the time since the last call.
    for (const auto& f : peer.frames(conn)) n += f.payload == R"({"id":"time","method":"time"})";
    return n;
  }

  quovix::test::WsPeer peer;
  quovix::test::FakeHttpServer http;
  std::unique_ptr<GvtRig> rig;
};

TEST(GeminiVenueTest, RestPostNeedsAChannelAndCredentials) {
  GvtLoopback keyed;
  int calls = 0;
  const auto count = [&](const net::HttpResponse&) { ++calls; };
  // This venue has credentials but was never connected, so the missing channel is what refuses the
  // request.
  EXPECT_FALSE(keyed.rig->venue->rest_post(make_rest_request("/v1/heartbeat", 1), count));
  GvtLoopback keyless(false);
  keyless.connect_live();
  // Proves that the channel exists, so the refusal on the next line can only come from the missing
  // credentials.
  ASSERT_NE(keyless.rig->venue->rest_channel(), nullptr);
  EXPECT_FALSE(keyless.rig->venue->rest_post(make_rest_request("/v1/heartbeat", 1), count));
  (void)keyless.rig->pump([] { return false; }, 200);
  // A refused request reports through the return value alone: the callback is not run, neither at
  // once nor during the 200 ms of polling.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(keyless.http.request_count(), 0u);
}

TEST(GeminiVenueTest, ARefusedNonceAsksTheVenueClockAgain) {
  GvtLoopback lb;
  lb.connect_live();
  GeminiVenue& v = *lb.rig->venue;
  // The peer does not answer by itself, so the request sent on connect stays open until the test
  // replies.
  EXPECT_TRUE(v.time_request_pending());
  // Asked again while the first is unanswered: nothing more goes out.
  v.report_rest_failure(
      gvt_reply(400, R"({"result":"error","reason":"InvalidNonce","message":"n"})"), "orders");
  EXPECT_EQ(lb.time_requests(0), 1u);
  // The answer carries the same id as the request and a server time 60 s ahead of the venue's wall
  // clock, so there is a real offset to learn.
  lb.peer.send(0, quovix::test::ws_text(R"({"id":"time","status":200,"result":{"serverTime":)" +
                                        std::to_string(v.wall_ms() + 60'000) + "}}"));
  ASSERT_TRUE(lb.rig->pump([&] { return !v.time_request_pending(); }));
  // Non-zero means an offset has been taken. The next refused nonce sets it back to 0 at once,
  // before the new answer arrives, and with no request open this time a second one goes out.
  EXPECT_GT(v.clock_offset_at_ns(), 0);
  v.report_rest_failure(
      gvt_reply(400, R"({"result":"error","reason":"InvalidNonce","message":"n"})"), "orders");
  EXPECT_EQ(v.clock_offset_at_ns(), 0);
  ASSERT_TRUE(lb.rig->pump([&] { return lb.time_requests(0) == 2; }));
  // Nothing else: no penalty, no kill, order entry not disabled.
  EXPECT_EQ(v.rate().penalties, 0u);
  EXPECT_FALSE(v.fatal());
  EXPECT_TRUE(lb.rig->kills().empty());
}

TEST(GeminiVenueTest, ARepliedRequestIsSignedAndAReplyAfterDisconnectIsDropped) {
  GvtLoopback lb;
  quovix::test::FakeReply slow;
  slow.body = R"({"result":"ok"})";
  slow.delay_ms = 300;
  // The replies are used in order: the first request gets the default reply at once, the second
  // gets the slow one after 300 ms.
  lb.http.on("POST", "/v1/heartbeat", std::vector<quovix::test::FakeReply>{{}, slow});
  lb.connect_live();
  GeminiVenue& v = *lb.rig->venue;
  int calls = 0;
  int32_t status = 0;
  // Each request takes a fresh nonce from the venue, since a signed request must not reuse one.
  ASSERT_TRUE(v.rest_post(make_rest_request("/v1/heartbeat", v.next_nonce()),
                          [&](const net::HttpResponse& r) {
                            ++calls;
                            status = r.status;
                          }));
  ASSERT_TRUE(lb.rig->pump([&] { return calls == 1; }));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(v.rest_replies(), 1u);
  const auto reqs = lb.http.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/heartbeat");
  EXPECT_EQ(quovix::test::http_header_value(reqs[0].head, "X-GEMINI-APIKEY"), "account-k1");
  // 96 hex digits are the 48 bytes of an HMAC-SHA384.
  EXPECT_EQ(quovix::test::http_header_value(reqs[0].head, "X-GEMINI-SIGNATURE").size(), 96u);
  // The signed payload travels in the headers, so the POST body stays empty.
  EXPECT_TRUE(reqs[0].body.empty());

  // The second is answered only after the disconnect: nobody hears of it.
  ASSERT_TRUE(v.rest_post(make_rest_request("/v1/heartbeat", v.next_nonce()),
                          [&](const net::HttpResponse&) { ++calls; }));
  // Comes well inside the 300 ms delay, so the request is still in flight. The 600 ms of polling
  // that follows outlasts the delay; a reply that got through would raise both counters to 2.
  v.disconnect();
  (void)lb.rig->pump([] { return false; }, 600);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(v.rest_replies(), 1u);
  EXPECT_FALSE(v.rest_post(make_rest_request("/v1/heartbeat", v.next_nonce()),
                           [&](const net::HttpResponse&) { ++calls; }));
}

// A trading venue over loopback against the Gemini fake, the order socket included.
struct GvtTrading {
  // The instrument is enabled and given its class before the venue subscribes to it. Market data
  // and orders share the fake's one WebSocket URL, and orders_per_second = 0 switches the order
  // window off. The fake is declared first, so it outlives the venue.
  GvtTrading() : fake(quovix::test::GeminiFakeOptions{}) {
    const uint32_t id = rings.add("BTCUSD", 0, 1'000'000);
    Instrument& in = rings.table->instruments[id];
    in.flags = kInstrumentEnabled;
    in.asset_class = AssetClass::Spot;
    GeminiVenueConfig c;
    c.name = "g";
    c.dry_run = false;
    c.api_key = "account-gmfaketestkey";  // the fake's account
    c.api_secret = "gmfaketestsecret";
    c.ws_url = fake.ws_url();
    c.ws_api_url = fake.ws_url();
    c.rest_url = fake.rest_url();
    c.backoff_start_ms = 20;
    c.backoff_max_ms = 100;
    c.orders_per_second = 0;
    venue = std::make_unique<GeminiVenue>(VenueId{0}, std::move(c));
    rings.attach(*venue);
    venue->subscribe(&id, 1);
    (void)drain_log();
  }
  ~GvtTrading() {
    if (venue) venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)drain_log();
  }
  template <class F>
  bool pump(F done, int ms) {
    return quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::milliseconds(ms));
  }
  // The reconcile rounds the venue closed so far (end records on the order-event ring).
  std::size_t round_ends() {
    // Draining consumes the ring, so the ends found are added to a member: the result is the total
    // since the rig was built, across reconnects, and may be polled repeatedly. The subtype test
    // matters because other records of a round share the event type. Kill events are lost here
    // too.
    for (const auto& e : quovix::test::rig_drain(*rings.ev_ring)) {
      if (e.type() == static_cast<uint8_t>(EventType::ReconcileDone) &&
          e.bytes[kReconcileSubtypeAt] == kReconcileEnd) {
        ++ends;
      }
    }
    return ends;
  }

  quovix::test::GeminiFake fake;
  net::Reactor reactor{net::ReactorBackend::epoll};
  quovix::test::VenueRig rings;
  std::unique_ptr<GeminiVenue> venue;
  std::size_t ends = 0;
};

TEST(GeminiVenueTest, ConnectArmsTheAccountSideSoTheFirstLiveSweepsTheAccount) {
  GvtTrading t;
  t.venue->connect(t.reactor);
  ASSERT_TRUE(t.pump([&] { return t.venue->order_link() == 2; }, 10000)) << drain_log();
  // The order link comes up before the round is closed, so the end record needs a wait of its own.
  ASSERT_TRUE(t.pump([&] { return t.round_ends() == 1; }, 10000)) << drain_log();
  // One round asks for the open orders once; a second call would mean that the sweep ran twice.
  EXPECT_EQ(t.fake.count_calls("POST", "/v1/orders"), 1u);
  EXPECT_NE(drain_log().find("g: reconciled 0 open orders (start-up sweep)"), std::string::npos);
}

TEST(GeminiVenueTest, ARoundCutByADisconnectIsGivenUpAndTheNextConnectReconcilesAtOnce) {
  GvtTrading t;
  // The first round's open orders answer long after the disconnect.
  t.fake.delay_next("POST", "/v1/orders", 1, 4000);
  t.venue->connect(t.reactor);
  ASSERT_TRUE(t.pump([&] { return t.venue->order_link() == 2; }, 10000)) << drain_log();
  (void)t.pump([] { return false; }, 200);
  // The link is up but the round is still waiting for its open orders, so the disconnect below
  // really cuts it.
  EXPECT_EQ(t.round_ends(), 0u);
  t.venue->disconnect();
  (void)drain_log();
  // The same venue object is connected again, so whatever the cut round left behind must not hold
  // up the new one. Exactly one end since the start also shows that the cut round wrote none.
  t.venue->connect(t.reactor);
  ASSERT_TRUE(t.pump([&] { return t.venue->order_link() == 2; }, 10000)) << drain_log();
  // Well before the delayed reply could have come: the new connect's own round.
  ASSERT_TRUE(t.pump([&] { return t.round_ends() == 1; }, 2500)) << drain_log();
}

}  // namespace
}  // namespace quovix::venues::gemini
