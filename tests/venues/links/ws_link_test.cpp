/*
 * Covers the market data link from state change to report, and the slot that owns a connection.
 * The first test walks connection states through md_books_link_report, which keeps its memory in
 * the caller's link, status and reconnect variables and drives the books. The second turns link
 * states into ring records and log lines. The last replaces connections in a slot with
 * rebuild_link and checks that refused options leave the slot empty.
 */
#include "quovix/venues/links/ws_link.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "support/engine_test_support.hpp"
#include "support/log_capture.hpp"

namespace quovix::venues {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

constexpr int64_t kNow = 77'000;
// The step under test takes connection states as plain bytes, so the enum values are cast once
// here.
constexpr auto kIdle = static_cast<uint8_t>(net::ConnectionState::Idle);
constexpr auto kResolving = static_cast<uint8_t>(net::ConnectionState::Resolving);
constexpr auto kLive = static_cast<uint8_t>(net::ConnectionState::Live);
constexpr auto kStale = static_cast<uint8_t>(net::ConnectionState::Stale);
constexpr auto kClosing = static_cast<uint8_t>(net::ConnectionState::Closing);
constexpr auto kBackoff = static_cast<uint8_t>(net::ConnectionState::Backoff);

// What the link step asked of the books.
struct FakeBooks {
  std::vector<int64_t> resyncs;  // the now of each resync_all
  int stops = 0;
  void resync_all(int64_t now) { resyncs.push_back(now); }
  void stop_all() { ++stops; }
};

TEST(MdBooksLinkReport, SilenceResyncsTheBooksAndALossStopsThem) {
  // One move of the connection and what must hold after it. The reports are those of this step
  // alone, while resyncs and stops are running totals, so an unwanted extra call shows up in every
  // later row.
  struct Step {
    uint8_t connection_state;
    std::vector<uint8_t> reports;  // link states reported
    int resyncs;                   // resync_all calls so far
    int stops;                     // stop_all calls so far
    uint8_t status;
  };
  // Status and reports part ways here: Resolving changes the status to connecting but reports
  // nothing. Closing after Live reports the loss and stops the books once, and Backoff after it
  // adds nothing because the link is already down.
  const Step steps[] = {
      {kResolving, {}, 0, 0, kLinkConnecting},
      {kLive, {kLinkLive}, 0, 0, kLinkLive},
      {kLive, {}, 0, 0, kLinkLive},  // no change: nothing said
      {kStale, {kLinkStale}, 1, 0, kLinkStale},
      {kLive, {kLinkLive}, 1, 0, kLinkLive},
      {kClosing, {kLinkDown}, 1, 1, kLinkDown},
      {kBackoff, {}, 1, 1, kLinkDown},
      {kResolving, {}, 1, 1, kLinkConnecting},
      {kIdle, {}, 1, 1, kLinkDown},  // never came up: no loss
  };
  // Starts as down, so the first Resolving is no loss. These variables live outside the loop
  // because each call compares with what the previous one left.
  uint8_t link = kLinkDown;
  uint8_t status = 0;
  uint64_t reconnects = 0;
  FakeBooks books;
  for (const Step& s : steps) {
    SCOPED_TRACE(static_cast<int>(s.connection_state));
    std::vector<uint8_t> reports;
    md_books_link_report(
        link, status, reconnects, s.connection_state,
        [&](uint8_t state) {
          // The books have moved before the loss is told.
          if (state == kLinkDown) {
            // Runs inside the report callback, so the stop count must already include this step
            // when the loss is announced.
            EXPECT_EQ(books.stops, s.stops);
          }
          reports.push_back(state);
        },
        &books, kNow);
    EXPECT_EQ(reports, s.reports);
    EXPECT_EQ(static_cast<int>(books.resyncs.size()), s.resyncs);
    EXPECT_EQ(books.stops, s.stops);
    EXPECT_EQ(status, s.status);
  }
  // The single resync, from the Stale step, received the time passed in, and the whole walk holds
  // one loss, hence one reconnect.
  EXPECT_EQ(books.resyncs, std::vector<int64_t>{kNow});
  EXPECT_EQ(reconnects, 1u);

  // Before there is a feed the states are still reported.
  std::vector<uint8_t> reports;
  // The cast gives the null pointer a books type, which a template cannot deduce from a bare
  // nullptr. The link is down after the walk, so Live is a change and is reported, and Stale then
  // has no books to resync.
  md_books_link_report(
      link, status, reconnects, kLive, [&](uint8_t state) { reports.push_back(state); },
      static_cast<FakeBooks*>(nullptr), kNow);
  md_books_link_report(
      link, status, reconnects, kStale, [&](uint8_t state) { reports.push_back(state); },
      static_cast<FakeBooks*>(nullptr), kNow);
  EXPECT_EQ(reports, (std::vector<uint8_t>{kLinkLive, kLinkStale}));
}

TEST(MdLinkReporter, PublishesTheMarketDataLinkStateAndLogsLiveAndLost) {
  MsgRing ring(4096);
  RingWriter writer;
  writer.ring = &ring;
  const MdLinkReporter report{&writer, VenueId{9}, "vq"};
  (void)drain_log();
  for (const uint8_t state : {kLinkLive, kLinkStale, kLinkDown}) report(state);
  const auto records = ::quovix::test::take_records(ring);
  ASSERT_EQ(records.size(), 3u);
  const uint8_t want[] = {static_cast<uint8_t>(LinkState::Live),
                          static_cast<uint8_t>(LinkState::Stale),
                          static_cast<uint8_t>(LinkState::Disconnected)};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    // The size is asserted before the fixed offsets below are read: byte 4 holds the event type, 6
    // the venue, 64 the link state and 65 the link class.
    ASSERT_EQ(records[i].size(), kEventBytes);
    EXPECT_EQ(records[i][4], static_cast<uint8_t>(EventType::LinkState));
    EXPECT_EQ(records[i][6], 9);  // venue
    EXPECT_EQ(records[i][64], want[i]);
    EXPECT_EQ(records[i][65], static_cast<uint8_t>(LinkClass::MarketData));
  }
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "vq: md channel -> Live"), 1u) << log;
  EXPECT_EQ(count_of(log, "vq: md channel lost"), 1u) << log;
  EXPECT_EQ(count_of(log, "vq:"), 2u) << log;  // stale says nothing here

  // Without a writer only the log hears of it.
  const MdLinkReporter quiet{nullptr, VenueId{9}, "vq"};
  quiet(kLinkDown);
  EXPECT_EQ(count_of(drain_log(), "vq: md channel lost"), 1u);
}

// The smallest handler the slot is built with here; the optional upgrade and binary callbacks are
// left out.
struct NoHandler {
  void on_state(net::ConnectionState) noexcept {}
  void on_open() noexcept {}
  void on_text(std::string_view, int64_t) noexcept {}
};

// A slot that keeps more than its connection, as the private and trade slots do.
struct CountingLink : WsLink<NoHandler> {
  int destroys = 0;
  int builds = 0;
  void destroy() noexcept {
    ++destroys;
    WsLink::destroy();
  }
  void build(net::Reactor& reactor, net::ConnectionOptions options, NoHandler& handler,
             bool secure) {
    // Counted before the base build runs, so even a build that threw would be seen.
    ++builds;
    WsLink::build(reactor, std::move(options), handler, secure);
  }
};

net::ConnectionOptions options_for(std::string url) {
  net::ConnectionOptions o;
  o.url = std::move(url);
  return o;
}

TEST(RebuildLink, ReplacesTheConnectionAndLeavesNothingOnBadOptions) {
  net::Reactor reactor(net::ReactorBackend::epoll);
  NoHandler handler;
  WsLink<NoHandler> link;
  rebuild_link(link, reactor, options_for("ws://127.0.0.1:1/a"), handler);
  // The url scheme picks the member: ws fills plain and wss fills tls, and the other one must be
  // empty, also when the scheme changes between rebuilds.
  EXPECT_TRUE(link.plain && !link.tls);
  EXPECT_EQ(link.url, "ws://127.0.0.1:1/a");
  EXPECT_EQ(link.state(), kIdle);  // built, not started

  rebuild_link(link, reactor, options_for("wss://127.0.0.1:1/b"), handler);
  EXPECT_TRUE(!link.plain && link.tls);
  EXPECT_EQ(link.url, "wss://127.0.0.1:1/b");

  struct Bad {
    const char* what;
    net::ConnectionOptions options;
    const char* message;
  };
  net::ConnectionOptions timing = options_for("ws://127.0.0.1:1/c");
  // dead_ms keeps its default, which 20,000 exceeds, so the options break the stale_ms <= dead_ms
  // rule although the url is good.
  timing.stale_ms = 20'000;
  const Bad bad[] = {
      {"no url", options_for("ws//broken"), "Connection: invalid url: ws//broken"},
      {"scheme", options_for("http://127.0.0.1:1/c"),
       "Connection: url scheme must be ws or wss: http://127.0.0.1:1/c"},
      {"timing", timing, "Connection: require 0 < stale_ms <= dead_ms"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    // Puts a working connection in the slot first, so that finding it empty afterwards proves the
    // old one was taken down.
    rebuild_link(link, reactor, options_for("ws://127.0.0.1:1/a"), handler);
    // Caught by hand so that the message can be compared; EXPECT_THROW checks only the type.
    try {
      rebuild_link(link, reactor, b.options, handler);
      ADD_FAILURE() << "no throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
    EXPECT_FALSE(link.exists());
    EXPECT_TRUE(link.url.empty());
  }

  // The slot's own destroy and build run, so that what it keeps follows the connection.
  CountingLink counting;
  rebuild_link(counting, reactor, options_for("ws://127.0.0.1:1/a"), handler);
  // destroy runs even though this slot was never built, so a slot's own version must cope with
  // being empty.
  EXPECT_EQ(counting.destroys, 1);
  EXPECT_EQ(counting.builds, 1);
  EXPECT_TRUE(counting.exists());
  EXPECT_THROW(rebuild_link(counting, reactor, options_for("ws//broken"), handler),
               std::invalid_argument);
  // One call from the first rebuild and two from the refused one make 3. The build count stays at
  // 1, so this url is refused before build is entered.
  EXPECT_EQ(counting.destroys, 3);  // before, and after the refusal
  EXPECT_EQ(counting.builds, 1);
  EXPECT_FALSE(counting.exists());
}

}  // namespace
}  // namespace quovix::venues
