// Depth synchronisation through the venue: books made by subscribe, JSON depth frames
// through the feed, snapshot requests caught at the REST seam and answered with replies
// built here, events read back from the market-data ring.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/book_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "support/log_capture.hpp"
#include "support/test_units.hpp"
#include "venues/binance/venue_test_support.hpp"

namespace quovix::venues::binance {
namespace {

using ::quovix::test::kMs;

struct Sent {
  std::string target;
  std::function<void(const net::HttpResponse&)> reply;
};

class DepthBooksTest : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }

  void make(ConfigTextMap extra, std::vector<std::string> symbols = {"BTCUSDT", "ETHUSDT"}) {
    venue.reset();
    md_ring = make_msg_ring(std::size_t{1} << 18);
    ev_ring = make_msg_ring(std::size_t{1} << 16);
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    index = std::make_unique<InstrumentIndex>();
    ids.clear();
    for (uint32_t i = 0; i < symbols.size(); ++i) {
      ASSERT_EQ(index->insert(4, i, symbols[i]), InstrumentIndex::InsertResult::Ok);
      ids.push_back(i);
    }
    std::unique_ptr<Venue> v =
        make_binance_spot_venue(VenueId{4}, test::venue_table(std::move(extra)), VenueFactoryContext{});
    venue.reset(static_cast<BinanceVenue*>(v.release()));
    venue->attach(index.get(), nullptr, &md_w, &ev_w, nullptr);
    ASSERT_NE(venue->md_feed(), nullptr);
    sent.clear();
    venue->set_snapshot_sender_for_test(
        [this](std::string_view target, std::function<void(const net::HttpResponse&)> reply) {
          if (refuse) return false;
          sent.push_back({std::string(target), std::move(reply)});
          return true;
        });
    venue->subscribe(ids.data(), ids.size());
    t0 = net::Reactor::monotonic_ns();
    (void)::quovix::test::drain_log();
  }

  SpotDepthEntry& book(uint32_t id) {
    SpotDepthEntry* e = venue->depth_entry(id);
    EXPECT_NE(e, nullptr);
    return *e;
  }

  // A JSON depth frame through the feed, with the padding the parser reads.
  void frame(const std::string& symbol, uint64_t first, uint64_t last, int64_t now) {
    std::string text = "{\"e\":\"depthUpdate\",\"E\":1700000000000,\"s\":\"" + symbol +
                       "\",\"U\":" + std::to_string(first) + ",\"u\":" + std::to_string(last) +
                       ",\"b\":[[\"100.5\",\"2\"]],\"a\":[[\"101\",\"0\"]]}";
    const std::size_t n = text.size();
    text.append(64, '\0');
    venue->on_md_text(std::string_view(text.data(), n), now);
  }

  static net::HttpResponse response(int32_t status, std::string_view body) {
    net::HttpResponse r;
    r.status = status;
    r.body = body;
    return r;
  }

  // Every event on the md ring since the last call: (type, u or state, reason).
  struct Out {
    uint8_t type;
    uint32_t instrument;
    uint64_t last;
    uint32_t reason;
    uint32_t bids;
    uint32_t asks;
  };
  std::vector<Out> drain() {
    std::vector<Out> out;
    while (const uint8_t* p = md_ring->front()) {
      Out o{};
      o.type = p[4];
      std::memcpy(&o.instrument, p + 8, 4);
      if (o.type == 1 || o.type == 2) {
        std::memcpy(&o.last, p + 80, 8);
        std::memcpy(&o.bids, p + 64, 4);
        std::memcpy(&o.asks, p + 68, 4);
        EXPECT_EQ(p[7] & 4, o.type == 2 ? 4 : 0);
      } else if (o.type == 14) {
        o.last = p[64];
        std::memcpy(&o.reason, p + 68, 4);
      }
      out.push_back(o);
      md_ring->pop();
    }
    return out;
  }

  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  RingWriter md_w;
  RingWriter ev_w;
  std::unique_ptr<InstrumentIndex> index;
  std::vector<uint32_t> ids;
  std::unique_ptr<BinanceVenue> venue;
  std::vector<Sent> sent;
  bool refuse = false;
  int64_t t0 = 0;
};

TEST_F(DepthBooksTest, FramesThenSnapshotThenLive) {
  EXPECT_EQ(book(0).sync.state(), DepthState::Idle);
  venue->depth_md_opened(t0);
  EXPECT_EQ(book(0).sync.state(), DepthState::Buffering);
  EXPECT_TRUE(sent.empty());  // deferred
  frame("BTCUSDT", 95, 99, t0 + kMs);
  frame("BTCUSDT", 100, 105, t0 + 2 * kMs);
  frame("BTCUSDT", 106, 110, t0 + 3 * kMs);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/v3/depth?symbol=BTCUSDT&limit=1000");
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(book(0).sync.buffered(), 3u);

  const std::string body =
      R"({"asks":[["101.00","1.5"],["102","2"]],"lastUpdateId":100,"bids":[["100.5","3"]]})";
  sent[0].reply(response(200, body));
  const std::vector<Out> events = drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, 2);
  EXPECT_EQ(events[0].last, 100u);
  EXPECT_EQ(events[0].bids, 1u);
  EXPECT_EQ(events[0].asks, 2u);
  EXPECT_EQ(events[1].type, 1);
  EXPECT_EQ(events[1].last, 105u);
  EXPECT_EQ(events[2].last, 110u);
  EXPECT_EQ(book(0).sync.state(), DepthState::Synced);
  EXPECT_EQ(book(0).sync.last_applied(), 110u);
  EXPECT_EQ(venue->md_feed()->counters.snapshots, 1u);
  EXPECT_EQ(venue->depth_synced_count(), 1u);
  EXPECT_EQ(venue->status_counts().rest_replies, 1);

  frame("BTCUSDT", 111, 111, t0 + 10 * kMs);
  frame("BTCUSDT", 113, 115, t0 + 11 * kMs);  // gap: buffered, no request within 2 s
  const std::vector<Out> more = drain();
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].last, 111u);
  EXPECT_EQ(more[1].type, 14);
  EXPECT_EQ(more[1].last, 4u);
  EXPECT_EQ(more[1].reason, 1u);
  EXPECT_EQ(more[1].instrument, 0u);
  EXPECT_EQ(sent.size(), 1u);
  // The other book saw no diff: it asks at its first tick 500 ms after the open; this one
  // waits for 2 s after its previous request.
  venue->depth_tick(t0 + kMs + 1999 * kMs);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, "/api/v3/depth?symbol=ETHUSDT&limit=1000");
  venue->depth_tick(t0 + kMs + 2000 * kMs);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].target, "/api/v3/depth?symbol=BTCUSDT&limit=1000");
  EXPECT_EQ(venue->depth_resync_total(), 1u);
}

TEST_F(DepthBooksTest, RequestWeightByDepthLimit) {
  struct Case {
    const char* limit;  // depth_limit key, empty for automatic
    std::size_t instruments;
    std::string target_end;
    uint32_t weight;
  };
  const Case cases[] = {
      {"5000", 1, "&limit=5000", 250},
      {"", 11, "&limit=100", 5},
      {"", 2, "&limit=1000", 50},
      {"500", 1, "&limit=500", 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ConfigTextMap extra;
    if (*c.limit != 0) extra["depth_limit"] = c.limit;
    std::vector<std::string> symbols;
    for (std::size_t i = 0; i < c.instruments; ++i) symbols.push_back("SYM" + std::to_string(i) + "USDT");
    make(extra, symbols);
    ASSERT_TRUE(venue->rate().install_weight_window(6000, 60'000 * kMs));
    venue->depth_md_opened(t0);
    venue->depth_tick(t0 + 500 * kMs);
    ASSERT_EQ(sent.size(), c.instruments);
    EXPECT_EQ(sent[0].target, "/api/v3/depth?symbol=SYM0USDT" + c.target_end);
    EXPECT_EQ(venue->rate().window_state(0).used, c.weight * c.instruments);
  }
}

TEST_F(DepthBooksTest, UnreadableSnapshotsPublishNothing) {
  std::string many = R"({"lastUpdateId":100,"bids":[)";
  for (int i = 0; i < 16385; ++i) many += std::string(i ? "," : "") + "[\"1\",\"1\"]";
  many += R"(],"asks":[]})";
  struct Case {
    const char* name;
    std::string body;
    bool too_large;
  };
  const Case cases[] = {
      {"not json", "<html>oops</html>", false},
      {"not an object", "[1,2]", false},
      {"no lastUpdateId", R"({"bids":[],"asks":[]})", false},
      {"lastUpdateId text", R"({"lastUpdateId":"100","bids":[],"asks":[]})", false},
      {"lastUpdateId negative", R"({"lastUpdateId":-1,"bids":[],"asks":[]})", false},
      {"lastUpdateId fraction", R"({"lastUpdateId":1.5,"bids":[],"asks":[]})", false},
      {"bad level", R"({"lastUpdateId":100,"bids":[["x","1"]],"asks":[]})", false},
      {"levels not an array", R"({"lastUpdateId":100,"bids":{},"asks":[]})", false},
      {"no asks", R"({"lastUpdateId":100,"bids":[]})", false},
      {"16,385 levels", many, true},
  };
  // One venue: every case opens a new session 3 s after the previous one.
  int64_t t = t0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t += 3000 * kMs;
    sent.clear();
    venue->depth_md_opened(t);
    frame("BTCUSDT", 100, 105, t + kMs);
    ASSERT_EQ(sent.size(), 1u);
    const MdFeedCounters before = venue->md_feed()->counters;
    const uint64_t malformed = venue->md_feed()->json.stats.malformed;
    sent[0].reply(response(200, c.body));
    EXPECT_TRUE(drain().empty());
    const MdFeedCounters& after = venue->md_feed()->counters;
    EXPECT_EQ(after.snapshot_failures - before.snapshot_failures, 1u);
    EXPECT_EQ(after.snapshots_too_large - before.snapshots_too_large, c.too_large ? 1u : 0u);
    EXPECT_EQ(venue->md_feed()->json.stats.malformed - malformed, c.too_large ? 0u : 1u);
    EXPECT_EQ(after.snapshots, before.snapshots);
    EXPECT_EQ(book(0).sync.state(), DepthState::Buffering);
    EXPECT_EQ(book(0).sync.buffered(), 1u);  // the diff waits for the next snapshot
    EXPECT_TRUE(book(0).wanted);
    EXPECT_FALSE(book(0).in_flight);
  }
}

// A book the local limiter holds back says so once per run of refusals, naming the rule;
// its retries add nothing until a request has been admitted.
TEST_F(DepthBooksTest, LimiterRefusalIsLoggedOncePerEpisode) {
  make({}, {"BTCUSDT"});
  const std::string weight_line =
      "bn: depth snapshot for BTCUSDT held back by the local rate limiter: REQUEST_WEIGHT";
  const std::string paused_line =
      "bn: depth snapshot for BTCUSDT held back by the local rate limiter: paused";
  ASSERT_TRUE(venue->rate().install_weight_window(1, 60'000 * kMs));
  venue->depth_md_opened(t0);
  int64_t t = t0 + 500 * kMs;
  for (int i = 0; i < 3; ++i, t += 2000 * kMs) venue->depth_tick(t);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(venue->md_feed()->counters.snapshot_failures, 3u);
  std::string log = ::quovix::test::drain_log();
  EXPECT_EQ(::quovix::test::count_of(log, weight_line), 1u) << log;

  // Admitted, then a 503 pauses the limiter: a new run, named by its own rule.
  venue->rate().weight_windows[0].active = 0;
  venue->depth_tick(t);
  ASSERT_EQ(sent.size(), 1u);
  sent[0].reply(response(503, ""));
  for (int i = 0; i < 3; ++i) venue->depth_tick(t += 2000 * kMs);
  EXPECT_EQ(sent.size(), 1u);
  log = ::quovix::test::drain_log();
  EXPECT_EQ(::quovix::test::count_of(log, paused_line), 1u) << log;
  EXPECT_EQ(::quovix::test::count_of(log, weight_line), 0u) << log;
}

// Retry-After in seconds past INT64_MAX / 1000 (or a wait past INT64_MAX ns) pauses until
// the end of time rather than wrapping into a short or negative wait.
TEST_F(DepthBooksTest, HugeRetryAfterSaturates) {
  struct Case {
    const char* retry_after;
    bool saturated;
    const char* cooling;
  };
  const Case cases[] = {
      {"9223372036854775807", true, nullptr},
      {"9223372036854776", true, nullptr},
      {"9223372036854775", true, nullptr},
      {"9223372036854", true, nullptr},
      {"999999999", false, "cooling down 999999999000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after);
    make({}, {"BTCUSDT"});
    venue->depth_md_opened(t0);
    frame("BTCUSDT", 100, 105, t0 + kMs);
    ASSERT_EQ(sent.size(), 1u);
    net::HttpResponse r = response(429, "");
    r.headers[0] = net::HttpHeader{"Retry-After", c.retry_after};
    r.header_count = 1;
    const int64_t before = net::Reactor::monotonic_ns();
    sent[0].reply(r);
    const int64_t after = net::Reactor::monotonic_ns();
    const int64_t until = venue->rate().paused_until;
    if (c.saturated) {
      EXPECT_EQ(until, INT64_MAX);
    } else {
      EXPECT_GE(until, before + 999'999'999 * int64_t{1'000'000'000});
      EXPECT_LE(until, after + 999'999'999 * int64_t{1'000'000'000});
      EXPECT_NE(::quovix::test::drain_log().find(c.cooling), std::string::npos);
    }
  }
}

TEST_F(DepthBooksTest, RateLimitedReplyGoesToTheErrorPolicy) {
  make({}, {"BTCUSDT"});
  venue->depth_md_opened(t0);
  frame("BTCUSDT", 100, 105, t0 + kMs);
  ASSERT_EQ(sent.size(), 1u);
  net::HttpResponse r = response(429, R"({"code":-1003,"msg":"Too many requests"})");
  r.headers[0] = net::HttpHeader{"Retry-After", "3"};
  r.header_count = 1;
  sent[0].reply(r);
  const std::string log = ::quovix::test::drain_log();
  EXPECT_NE(log.find("bn: depth snapshot for BTCUSDT failed: status=429 err=none"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("cooling down 3000 ms"), std::string::npos) << log;
  EXPECT_EQ(venue->status_counts().rest_errors, 1);
  EXPECT_EQ(venue->md_feed()->counters.snapshot_failures, 1u);
  EXPECT_TRUE(book(0).wanted);
  const uint64_t requests = book(0).snapshot_requests;
  venue->depth_tick(t0 + kMs + 1999 * kMs);
  EXPECT_EQ(book(0).snapshot_requests, requests);
  venue->depth_tick(t0 + kMs + 2000 * kMs);
  EXPECT_EQ(book(0).snapshot_requests, requests + 1);
  EXPECT_EQ(sent.size(), 1u);  // the limiter is paused: refused before sending
  EXPECT_EQ(venue->md_feed()->counters.snapshot_failures, 2u);
}

TEST_F(DepthBooksTest, TransportErrorAndRefusedRequest) {
  make({}, {"BTCUSDT"});
  venue->depth_md_opened(t0);
  frame("BTCUSDT", 100, 105, t0 + kMs);
  net::HttpResponse r;
  r.error = net::NetError::timeout;
  r.error_text = "request timed out";
  sent[0].reply(r);
  EXPECT_NE(::quovix::test::drain_log().find(
                "bn: depth snapshot for BTCUSDT failed: status=0 err=timeout"),
            std::string::npos);
  EXPECT_EQ(venue->status_counts().rest_errors, 1);
  refuse = true;  // the REST queue is full
  venue->depth_tick(t0 + 3000 * kMs);
  EXPECT_EQ(book(0).snapshot_requests, 2u);
  EXPECT_EQ(venue->md_feed()->counters.snapshot_failures, 2u);
  EXPECT_TRUE(book(0).wanted);
  EXPECT_FALSE(book(0).in_flight);

  // Without the seam a venue that is not connected sends nothing.
  venue->set_snapshot_sender_for_test({});
  venue->depth_tick(t0 + 6000 * kMs);
  EXPECT_EQ(book(0).snapshot_requests, 3u);
  EXPECT_EQ(venue->md_feed()->counters.snapshot_failures, 3u);
}

TEST_F(DepthBooksTest, ResyncBooksOnlyWhileLive) {
  venue->depth_md_opened(t0);
  venue->depth_tick(t0 + 500 * kMs);
  ASSERT_EQ(sent.size(), 2u);
  for (Sent& s : sent) s.reply(response(200, R"({"lastUpdateId":7,"bids":[],"asks":[]})"));
  EXPECT_EQ(venue->depth_synced_count(), 2u);
  (void)drain();
  venue->resync_books();  // the md link is not live
  EXPECT_TRUE(drain().empty());
  venue->on_md_state(7);
  (void)drain();  // the link's own event
  venue->resync_books();
  const std::vector<Out> events = drain();
  ASSERT_EQ(events.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].type, 14);
    EXPECT_EQ(events[i].instrument, i);
    EXPECT_EQ(events[i].reason, 4u);
    EXPECT_EQ(book(i).sync.state(), DepthState::Buffering);
    EXPECT_TRUE(book(i).wanted);
  }
  EXPECT_EQ(venue->depth_resync_total(), 2u);
  EXPECT_NE(::quovix::test::drain_log().find("bn: ETHUSDT book resync (explicit)"),
            std::string::npos);
}

TEST_F(DepthBooksTest, StaleAndLostLinks) {
  venue->depth_md_opened(t0);
  frame("BTCUSDT", 100, 105, t0 + kMs);
  ASSERT_EQ(sent.size(), 1u);
  venue->depth_md_lost();
  EXPECT_FALSE(book(0).in_flight);
  EXPECT_FALSE(book(0).wanted);
  venue->depth_tick(t0 + 9000 * kMs);
  EXPECT_EQ(sent.size(), 1u);
  venue->depth_md_opened(t0 + 9000 * kMs);
  venue->depth_md_stale(t0 + 9600 * kMs);
  const std::vector<Out> events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].reason, 4u);
  EXPECT_EQ(sent.size(), 3u);  // both books, the open's deferral over
}

TEST_F(DepthBooksTest, ReplyAfterTheVenueIsGoneIsIgnored) {
  venue->depth_md_opened(t0);
  frame("BTCUSDT", 100, 105, t0 + kMs);
  ASSERT_EQ(sent.size(), 1u);
  auto reply = std::move(sent[0].reply);
  sent.clear();
  venue.reset();
  reply(response(200, R"({"lastUpdateId":100,"bids":[],"asks":[]})"));
  EXPECT_TRUE(drain().empty());
}

TEST_F(DepthBooksTest, SnapshotSideCutToTheNearestLevels) {
  venue->depth_md_opened(t0);
  venue->depth_tick(t0 + 500 * kMs);
  std::string body = R"({"lastUpdateId":9,"bids":[)";
  for (int i = 0; i < 1100; ++i) body += std::string(i ? "," : "") + "[\"" + std::to_string(2000 - i) + "\",\"1\"]";
  body += R"(],"asks":[["3000","1"]]})";
  const uint64_t capped = venue->md_feed()->json.stats.capped_updates;
  sent[0].reply(response(200, body));
  const std::vector<Out> events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bids, 1024u);
  EXPECT_EQ(events[0].asks, 1u);
  EXPECT_EQ(venue->md_feed()->json.stats.capped_updates, capped + 1);
}

}  // namespace
}  // namespace quovix::venues::binance
