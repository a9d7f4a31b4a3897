// What each error class does to the OKX venue: the limiter's cool-downs, the REST hard
// stop and the fatal stop with their one kill request, the clock measurement, the
// precision warning, and nothing for the classes that ask nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "quovix/net/http_response.hpp"
#include "support/log_capture.hpp"
#include "venues/okx/okx_venue.hpp"

namespace quovix::venues::okx {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

// Feeds error classes straight into apply_error_class on a venue that is attached but never
// connected. The effects are read from the limiter, the event ring, a REST sender that records
// requests, and the log. Time is the member now, which moves only when a test changes it, so a
// pause ends without any waiting. kills and drain_log consume what they read, so a later empty
// result means that nothing new was added. The start time is not zero, which keeps a paused_until
// of 0 recognisable as never set.
constexpr int64_t kActT0 = 100'000'000'000;
constexpr int64_t kActSecond = 1'000'000'000;

// A copy of the fields the tests check, so that it stays valid after the ring slot is popped.
struct ActKill {
  uint8_t type = 0;
  uint32_t length = 0;
  uint8_t venue = 0;
  uint8_t command = 0;
  uint64_t reason = 0;
};

struct ActSent {
  std::string method;
  std::string target;
  std::string headers;
};

// The level word of the first log line holding text ("WARN", "ERROR"); empty when none.
std::string act_level_of(const std::string& log, const std::string& text) {
  const std::size_t at = log.find(text);
  if (at == std::string::npos) return {};
  // Finds the start of the line that holds the text; with no newline before it, that is the start
  // of the log.
  const std::size_t nl = log.rfind('\n', at);
  const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
  // The level stands between the "Z " that ends the timestamp and the next space: in "...Z ERROR
  // okx1: ..." the result is "ERROR". A "Z " found beyond the text does not belong to its prefix,
  // so the result is then empty.
  const std::size_t z = log.find("Z ", start);
  if (z == std::string::npos || z > at) return {};
  return log.substr(z + 2, log.find(' ', z + 2) - (z + 2));
}

// No test here calls connect, so these addresses are not dialled.
OkxVenueConfig act_config() {
  OkxVenueConfig c;
  c.name = "okx1";
  c.ws_url = "ws://127.0.0.1:1/ws/v5/public";
  c.rest_url = "http://127.0.0.1:1";
  return c;
}

class OkxErrorActions : public ::testing::Test {
 protected:
  OkxErrorActions() { make(); }
  ~OkxErrorActions() override {
    // The venue's callbacks capture this fixture and use now and sent, which are declared after
    // venue and would otherwise be destroyed before it.
    venue.reset();
    (void)drain_log();
  }

  // Can be called again within a test to start over with a new venue on the same event ring. now
  // and sent keep their values, so a test that rebuilds has to clear sent itself. With rest_road
  // false no sender is installed, and the venue has no way to send a REST request.
  void make(bool rest_road = true) {
    venue = std::make_unique<OkxVenue>(VenueId{0}, act_config(), "k", "s", "p");
    // The first clock is a fixed wall time in milliseconds; the second reads now on every call, so
    // changing the member moves the venue's time.
    venue->set_clocks_for_test([] { return int64_t{1'700'000'000'000}; }, [this] { return now; });
    if (rest_road) {
      venue->set_rest_sender_for_test([this](std::string_view m, std::string_view t,
                                             std::string_view h,
                                             std::function<void(const net::HttpResponse&)>) {
        // The views are copied because they may not outlive the call. The completion callback is
        // ignored, so a request never finishes and stays in flight.
        sent.push_back(ActSent{std::string(m), std::string(t), std::string(h)});
        return true;
      });
    }
    writer.ring = events.get();
    venue->attach(nullptr, nullptr, nullptr, &writer, nullptr);
    (void)drain_log();
  }

  // The type-13 events on the event ring, read at their documented offsets.
  std::vector<ActKill> kills() {
    std::vector<ActKill> out;
    // front returns null once the ring is empty, which ends the loop. The fields are copied before
    // pop gives the slot back.
    while (const uint8_t* p = events->front()) {
      ActKill k;
      // memcpy reads the wider fields from raw bytes without alignment or aliasing trouble.
      std::memcpy(&k.length, p, 4);
      k.type = p[4];
      k.venue = p[6];
      k.command = p[64];
      std::memcpy(&k.reason, p + 72, 8);
      out.push_back(k);
      events->pop();
    }
    return out;
  }

  // An order of weight 1 at the current time: 0 admitted, 1 paused or halted.
  uint8_t admit() { return venue->rate().admit(1, now, true, 0.9).status; }
  // Time left in the pause, in nanoseconds. It means something only after a pause was set, since
  // paused_until starts at 0.
  int64_t cool_down() const { return venue->rate().paused_until - now; }

  std::unique_ptr<MsgRing> events = make_msg_ring(std::size_t{1} << 16);
  RingWriter writer;
  std::unique_ptr<OkxVenue> venue;
  std::vector<ActSent> sent;
  int64_t now = kActT0;
};

TEST_F(OkxErrorActions, RateLimitCoolsDownTwiceTwoSecondsThenDoubles) {
  // Starting at 100 s, the pauses end at 102, 104 and 108 s: the first repeat keeps the base
  // length and the doubling begins with the third.
  const int64_t expected[] = {2 * kActSecond, 2 * kActSecond, 4 * kActSecond};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    // From the second pass on, now equals the end of the previous pause, so this also shows that
    // the end itself is already open for orders.
    EXPECT_EQ(admit(), 0);
    venue->apply_error_class(ErrorClass::rate_limited, 50011, "Too Many Requests");
    EXPECT_EQ(cool_down(), expected[i]);
    EXPECT_EQ(admit(), 1);
    EXPECT_EQ(venue->rate_limited(), i + 1);
    EXPECT_EQ(
        count_of(drain_log(), "okx1: rate limited (50011 Too Many Requests); cooling down 2000 ms"),
        1u);
    // Just after the cool-down ended the next one comes.
    now = venue->rate().paused_until;
  }
  EXPECT_EQ(venue->rate().penalties, 3u);
  // Repeated rate limits lengthen the pause but do not escalate to a stop or a kill request.
  EXPECT_FALSE(venue->rest_hard_stop());
  EXPECT_FALSE(venue->venue_fatal());
  EXPECT_TRUE(kills().empty());
}

TEST_F(OkxErrorActions, BusyPausesOneSecondWithoutCountingARateLimit) {
  venue->apply_error_class(ErrorClass::busy, 50013, "Systems are busy");
  EXPECT_EQ(cool_down(), kActSecond);
  EXPECT_EQ(admit(), 1);
  // Lands exactly on paused_until, where orders are admitted again.
  now += kActSecond;
  EXPECT_EQ(admit(), 0);
  EXPECT_EQ(venue->rate_limited(), 0u);
  EXPECT_EQ(drain_log().find("rate limited"), std::string::npos);
}

TEST_F(OkxErrorActions, HardStopHaltsTheLimiterAndAsksOneKill) {
  venue->apply_error_class(ErrorClass::hard_stop, 50121, "IP blocked");
  EXPECT_TRUE(venue->rest_hard_stop());
  EXPECT_FALSE(venue->venue_fatal());
  EXPECT_EQ(admit(), 1);
  now += 3600 * kActSecond;  // a halt does not run out
  EXPECT_EQ(admit(), 1);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "okx1: REST hard stop (50121 IP blocked)"), 1u);
  EXPECT_EQ(act_level_of(log, "okx1: REST hard stop (50121 IP blocked)"), "ERROR");
  EXPECT_EQ(count_of(log, "okx1: asking the engine to kill this venue"), 1u);
  // This read empties the ring, so the kills check further down covers only the second hard stop
  // and the fatal error.
  const std::vector<ActKill> k = kills();
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].type, 13);
  EXPECT_EQ(k[0].length, 128u);
  EXPECT_EQ(k[0].venue, 0);
  EXPECT_EQ(k[0].command, 8);  // kill this venue
  EXPECT_EQ(k[0].reason, 7u);  // VenueHardStop

  // Again, or fatal after it: no second request.
  venue->apply_error_class(ErrorClass::hard_stop, 50121, "IP blocked");
  venue->apply_error_class(ErrorClass::fatal, 50111, "Invalid OK-ACCESS-KEY");
  EXPECT_TRUE(kills().empty());
  EXPECT_TRUE(venue->venue_fatal());
  EXPECT_EQ(count_of(drain_log(), "asking the engine to kill"), 0u);
  // Nor is the clock asked over a stopped REST.
  venue->apply_error_class(ErrorClass::clock, 50102, "Timestamp request expired");
  // The sender is installed here, so an empty list means that the venue itself held the time
  // request back.
  EXPECT_TRUE(sent.empty());
}

// The reverse order of the test above: each flag is set by its own class, while the kill request
// is shared between them.
TEST_F(OkxErrorActions, FatalThenHardStopAsksOneKillAndSetsBoth) {
  venue->apply_error_class(ErrorClass::fatal, 50111, "Invalid OK-ACCESS-KEY");
  EXPECT_TRUE(venue->venue_fatal());
  EXPECT_FALSE(venue->rest_hard_stop());
  EXPECT_EQ(count_of(drain_log(),
                     "okx1: fatal venue error (50111 Invalid OK-ACCESS-KEY); order entry disabled"),
            1u);
  venue->apply_error_class(ErrorClass::hard_stop, 50121, "IP blocked");
  EXPECT_TRUE(venue->venue_fatal());
  EXPECT_TRUE(venue->rest_hard_stop());
  EXPECT_EQ(admit(), 1);
  const std::vector<ActKill> k = kills();
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].type, 13);
  EXPECT_EQ(k[0].command, 8);
  // The reason is that of the error that came first; the later hard stop neither replaces it nor
  // sends its own.
  EXPECT_EQ(k[0].reason, 6u);  // VenueFatal
}

TEST_F(OkxErrorActions, HardStopHaltsEveryVenueOfTheAccountLimiter) {
  auto account = std::make_shared<SharedRate>();
  OkxVenue sibling(VenueId{1}, act_config(), "k", "s", "p");
  // Both limiters now point to the same parent, as for two venues trading on one account.
  venue->rate().parent = account;
  sibling.rate().parent = account;
  // Shows that the sibling was admitting orders before the halt, so its refusal below can only
  // come from the shared parent.
  EXPECT_EQ(sibling.rate().admit(1, now, true, 0.9).status, 0);
  venue->apply_error_class(ErrorClass::hard_stop, 50121, "IP blocked");
  EXPECT_EQ(account->halted, 1);
  EXPECT_EQ(admit(), 1);
  EXPECT_EQ(sibling.rate().admit(1, now, true, 0.9).status, 1);
  // The halt is shared through the account, but the hard stop flag belongs to the venue that
  // received the error.
  EXPECT_FALSE(sibling.rest_hard_stop());
}

TEST_F(OkxErrorActions, FilterRuleOnlyLogs) {
  venue->apply_error_class(ErrorClass::filter_rule, 51007, "x");
  EXPECT_EQ(
      count_of(drain_log(),
               "okx1: venue rejected a precision/filter rule (51007 x); check tick/lot config"),
      1u);
  EXPECT_EQ(admit(), 0);
  // 0 is the untouched initial value, so no pause was set, not even one that has already run out.
  EXPECT_EQ(venue->rate().paused_until, 0);
  EXPECT_FALSE(venue->rest_hard_stop());
  EXPECT_FALSE(venue->venue_fatal());
  EXPECT_FALSE(venue->clock_suspect());
  EXPECT_TRUE(kills().empty());
  EXPECT_TRUE(sent.empty());
}

TEST_F(OkxErrorActions, ClockErrorMarksTheClockAndAsksTheServerTimeOnce) {
  venue->apply_error_class(ErrorClass::clock, 50102, "Timestamp request expired");
  EXPECT_TRUE(venue->clock_suspect());
  EXPECT_TRUE(venue->time_request_in_flight());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/api/v5/public/time");
  EXPECT_EQ(sent[0].headers, "x-simulated-trading: 1\r\n");  // demo by default
  // While it is in flight a second error sends nothing.
  venue->apply_error_class(ErrorClass::clock, 60006, "Timestamp request expired");
  // The count is still one although the code differs: what matters is the class and the request in
  // flight.
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(venue->clock_suspect());
  // A doubtful clock does not hold back orders in the limiter.
  EXPECT_EQ(admit(), 0);

  // Without a REST road the mark stays for the tick, and nothing is sent.
  make(false);
  // The list survives the rebuild and still holds the first venue's request.
  sent.clear();
  venue->apply_error_class(ErrorClass::clock, 50112, "Invalid OK-ACCESS-TIMESTAMP");
  EXPECT_TRUE(venue->clock_suspect());
  // With nothing sent, no request may be marked as in flight, or a later attempt would be held
  // back by it.
  EXPECT_FALSE(venue->time_request_in_flight());
  EXPECT_TRUE(sent.empty());
}

TEST_F(OkxErrorActions, NoneAndUnknownClassesChangeNothing) {
  // All three values go to the same venue, so a change left behind by one would also show in the
  // passes after it.
  for (const uint8_t raw : {uint8_t{0}, uint8_t{9}, uint8_t{255}}) {
    SCOPED_TRACE(int{raw});
    venue->apply_error_class(static_cast<ErrorClass>(raw), 51000, "Parameter px error");
    EXPECT_EQ(venue->rate().paused_until, 0);
    EXPECT_EQ(venue->rate().penalties, 0u);
    EXPECT_EQ(venue->rate().halted, 0);
    EXPECT_EQ(venue->rate_limited(), 0u);
    EXPECT_FALSE(venue->rest_hard_stop());
    EXPECT_FALSE(venue->venue_fatal());
    EXPECT_FALSE(venue->clock_suspect());
    EXPECT_TRUE(kills().empty());
    EXPECT_TRUE(sent.empty());
    // The venue's log lines carry its name, so the absence of okx1 means that it logged nothing
    // for this class.
    EXPECT_EQ(drain_log().find("okx1"), std::string::npos);
  }
}

}  // namespace
}  // namespace quovix::venues::okx
