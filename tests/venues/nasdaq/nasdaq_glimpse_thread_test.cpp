// The Nasdaq venue's GLIMPSE join against the loopback GLIMPSE server and MoldUDP64 lines:
// a snapshot joined with the stream goes live with the books both built; a refused login, a
// session closed mid-snapshot and a malformed End of Snapshot are retried; an End of
// Snapshot below what the lines delivered takes another snapshot; a book inconsistency
// while live rebuilds the books from a new snapshot; the snapshot's messages are dated from
// the snapshot's own day, a buffered one from its receipt's across a day taken again. The
// venue runs on the test thread, the servers on their own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/utc_time.hpp"
#include "quovix/net/reactor.hpp"
#include "support/glimpse_server.hpp"
#include "support/itch_writer.hpp"
#include "support/log_capture.hpp"
#include "support/mold_publisher.hpp"
#include "support/venue_rig.hpp"
#include "venues/nasdaq/exchange_day.hpp"
#include "venues/nasdaq/nasdaq_venue.hpp"

namespace quovix::venues::nasdaq::glimpse_thread_test {
namespace {

namespace it = ::quovix::test::itch;
using ::quovix::test::GlimpseServer;
using ::quovix::test::VenueRig;

constexpr int64_t kGtShare = 100'000'000;
constexpr int64_t kGtPx = 10'000;  // 1e-8 units of one ITCH price step

uint16_t gt_free_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string gt_text(const it::Message& m) { return std::string(m.begin(), m.end()); }

class GtLog {
 public:
  GtLog() { (void)::quovix::test::drain_log(); }
  bool contains(const std::string& line) { return text().find(line) != std::string::npos; }
  std::size_t count(const std::string& line) {
    return ::quovix::test::count_of(text(), line);
  }
  const std::string& text() {
    all_ += ::quovix::test::drain_log();
    return all_;
  }

 private:
  std::string all_;
};

// The directory and the resting orders both sides agree on at sequence 4.
std::vector<std::string> gt_snapshot() {
  return {gt_text(it::stock_directory(1, 1, "AAPL")), gt_text(it::stock_directory(2, 2, "MSFT")),
          gt_text(it::add_order(1, 3, 11, 'B', 100, "AAPL", 1'000'000))};
}

struct GtRig {
  explicit GtRig(const ConfigTextMap& extra = {})
      : line_a(gt_free_port()), reactor(net::ReactorBackend::epoll, 64) {
    glimpse.start();
    VenueConfig t;
    t.name = "itch";
    t.kind = "nasdaq_itch";
    t.extra["line_a"] = "127.0.0.1:" + std::to_string(line_a);
    t.extra["glimpse_url"] = "127.0.0.1:" + std::to_string(glimpse.port());
    t.extra["gap_timeout_ns"] = "5000000";
    for (const auto& [k, v] : extra) t.extra[k] = v;
    VenueFactoryContext c;
    c.busy_spin = 1;
    std::unique_ptr<Venue> v = make_nasdaq_itch_venue(VenueId{0}, t, c);
    venue.reset(static_cast<NasdaqItchVenue*>(v.release()));
    aapl = rig.add("AAPL", 0, 10'000);
    msft = rig.add("MSFT", 0, 10'000);
    ::quovix::test::MoldPublisherConfig pc;
    pc.session = "GTSESS0001";
    pc.line_a = {"127.0.0.1", line_a};
    publisher = std::make_unique<::quovix::test::MoldPublisher>(pc);
  }
  ~GtRig() {
    venue->disconnect();
    publisher->stop();
    glimpse.stop();
  }
  void start() {
    prepare();
    venue->connect(reactor);
  }
  // Everything before connect: the line is bound, nothing is read yet.
  void prepare() {
    ASSERT_TRUE(venue->load_reference_data(*rig.table).ok);
    rig.attach(*venue);
    const uint32_t ids[] = {aapl, msft};
    venue->subscribe(ids, 2);
  }
  template <class Pred>
  bool until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      (void)reactor.poll(1);
      venue->poll();
      if (pred()) return true;
    }
    return pred();
  }
  bool live() const { return venue->feed_state() == FeedState::Live; }
  // Level at price p (ITCH steps) on AAPL's bid, 0 when absent.
  int64_t aapl_bid_at(uint32_t p) const {
    L3Level lv{};
    return venue->bridge()->book(0).level(L3Book::kBid, p * kGtPx, lv) ? lv.total : 0;
  }

  uint16_t line_a;
  GlimpseServer glimpse;
  VenueRig rig;
  std::unique_ptr<NasdaqItchVenue> venue;
  net::Reactor reactor;
  std::unique_ptr<::quovix::test::MoldPublisher> publisher;
  uint32_t aapl = 0;
  uint32_t msft = 0;
};

TEST(NasdaqGlimpseThreadTest, ASnapshotJoinedWithTheStreamGoesLive) {
  GtLog log;
  GtRig r;
  for (const std::string& m : gt_snapshot()) r.publisher->history()->append(m);
  r.glimpse.set_snapshot(gt_snapshot(), 4);
  r.start();
  // Sequence 4 onwards on the line, whether it comes before or after the snapshot's end.
  r.publisher->publish({gt_text(it::add_order(1, 4, 12, 'B', 200, "AAPL", 999'900))});
  ASSERT_TRUE(r.until([&] { return r.live(); })) << log.text();
  r.publisher->publish({gt_text(it::add_order(1, 5, 13, 'B', 300, "AAPL", 999'800))});
  ASSERT_TRUE(r.until([&] { return r.aapl_bid_at(999'800) != 0; })) << log.text();
  EXPECT_EQ(r.aapl_bid_at(1'000'000), 100 * kGtShare);
  EXPECT_EQ(r.aapl_bid_at(999'900), 200 * kGtShare);
  EXPECT_EQ(r.aapl_bid_at(999'800), 300 * kGtShare);
  EXPECT_TRUE(log.contains("itch: GLIMPSE snapshot to sequence 4 applied with ")) << log.text();
  EXPECT_EQ(r.venue->live_from() >= 4, true);
  EXPECT_EQ(r.venue->bridge()->inconsistencies(), 0u);
  EXPECT_EQ(r.venue->bridge()->books_published(), 2u);
  EXPECT_TRUE(r.until([&] { return r.glimpse.logouts() == 1; }));
}

TEST(NasdaqGlimpseThreadTest, FaultsOfTheSnapshotSessionAreRetried) {
  struct Case {
    const char* name;
    GlimpseServer::Fault fault;
    const char* warning;
  } cases[] = {
      {"login rejected", {GlimpseServer::Fault::Kind::RejectLogin, 0, 'A'},
       "itch: GLIMPSE session closed (reason 1); retrying"},
      {"closed mid-snapshot", {GlimpseServer::Fault::Kind::CloseAfter, 1, 'A'},
       "itch: GLIMPSE connection to 127.0.0.1:"},
      {"end of session", {GlimpseServer::Fault::Kind::EndOfSessionAfter, 1, 'A'},
       "itch: GLIMPSE session closed (reason 2); retrying"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GtLog log;
    GtRig r;
    r.glimpse.set_snapshot(gt_snapshot(), 4);
    r.glimpse.add_fault(c.fault);
    r.start();
    ASSERT_TRUE(r.until([&] { return r.live(); })) << log.text();
    EXPECT_TRUE(log.contains(c.warning)) << log.text();
    EXPECT_EQ(r.glimpse.snapshots_started() >= 1, true);
    EXPECT_EQ(r.aapl_bid_at(1'000'000), 100 * kGtShare);
  }
}

TEST(NasdaqGlimpseThreadTest, AMalformedEndOfSnapshotIsCountedAndTheSnapshotGoesOn) {
  GtLog log;
  GtRig r;
  r.glimpse.set_snapshot(gt_snapshot(), 4);
  r.glimpse.add_fault({GlimpseServer::Fault::Kind::MalformedEnd, 0, 'A'});
  r.start();
  // The session stays open without an End of Snapshot: it is its silence that ends it.
  ASSERT_TRUE(r.until([&] { return r.venue->glimpse_counters().malformed_end == 1; }))
      << log.text();
  EXPECT_FALSE(r.live());
}

TEST(NasdaqGlimpseThreadTest, ABookInconsistencyWhileLiveRebuildsFromANewSnapshot) {
  GtLog log;
  GtRig r;
  for (const std::string& m : gt_snapshot()) r.publisher->history()->append(m);
  r.glimpse.set_snapshot(gt_snapshot(), 4);
  r.start();
  ASSERT_TRUE(r.until([&] { return r.live(); })) << log.text();
  // A delete of an order nobody has: the books cannot be trusted any more.
  std::vector<std::string> next = gt_snapshot();
  r.glimpse.set_snapshot(next, 5);
  r.publisher->publish({gt_text(it::order_delete(1, 4, 999))});
  ASSERT_TRUE(r.until([&] {
    return log.contains("itch: L3 book inconsistency: rebuilding the books from GLIMPSE");
  })) << log.text();
  ASSERT_TRUE(r.until([&] { return r.live(); })) << log.text();
  EXPECT_EQ(log.count("itch: books live from sequence"), 2u) << log.text();
  EXPECT_EQ(r.glimpse.snapshots_completed(), 2u);
  EXPECT_EQ(r.aapl_bid_at(1'000'000), 100 * kGtShare);
}

// The wall clock the venue takes its day and the snapshot's receipt from, set by the test.
int64_t g_gt_wall = 0;
int64_t gt_wall() noexcept { return g_gt_wall; }

int64_t gt_utc(const char* text) { return parse_utc_timestamp_ns(text); }

constexpr int64_t kGtMinute = 60'000'000'000;

// The exchange time of AAPL's book (of its last change), which its snapshot events carry
// into the store.
int64_t gt_aapl_time(const GtRig& r) { return r.venue->bridge()->books().entry(0).exchange_ns; }

// A snapshot is one day's state: read after midnight it is the previous day's, which its
// System Event (the day's latest) tells whatever its orders' times; without one, each
// message is dated from its receipt, the day before when stamped hours past it.
TEST(NasdaqGlimpseThreadTest, ASnapshotIsDatedFromItsOwnDay) {
  constexpr uint64_t kHour = 3'600'000'000'000;
  struct Case {
    const char* what;
    const char* read;      // the host's clock when the snapshot comes
    const char* midnight;  // 00:00 New York of the snapshot's day
    int64_t system_event;  // its time of day, -1 none
    uint64_t order;        // the order's time of day
  };
  const Case cases[] = {
      {"yesterday's, read at 00:30, its System Event of 20:05, an order of 04:30",
       "2026-01-15T05:30:00Z", "2026-01-14T05:00:00Z",
       static_cast<int64_t>(20 * kHour + kHour / 12), 4 * kHour + kHour / 2},
      {"yesterday's, read at 00:30, no System Event, an order of 15:00", "2026-01-15T05:30:00Z",
       "2026-01-14T05:00:00Z", -1, 15 * kHour},
      {"today's, read at 10:30, its System Event of 09:30", "2026-07-01T14:30:00Z",
       "2026-07-01T04:00:00Z", static_cast<int64_t>(9 * kHour + kHour / 2), 10 * kHour},
      {"today's, read at 10:30 by a host clock 2 hours behind", "2026-07-01T12:30:00Z",
       "2026-07-01T04:00:00Z", static_cast<int64_t>(9 * kHour + kHour / 2), 10 * kHour},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GtLog log;
    GtRig r;
    g_gt_wall = gt_utc(c.read);
    r.venue->set_wall_clock_for_test(&gt_wall);
    std::vector<std::string> snapshot;
    if (c.system_event >= 0) {
      snapshot.push_back(gt_text(it::system_event(static_cast<uint64_t>(c.system_event), 'C')));
    }
    snapshot.push_back(gt_text(it::stock_directory(1, 1, "AAPL")));
    snapshot.push_back(gt_text(it::add_order(1, c.order, 11, 'B', 100, "AAPL", 1'000'000)));
    r.glimpse.set_snapshot(snapshot, 4);
    r.start();
    ASSERT_TRUE(r.until([&] { return r.live(); })) << log.text();
    EXPECT_EQ(r.aapl_bid_at(1'000'000), 100 * kGtShare);
    const int64_t want = gt_utc(c.midnight) + static_cast<int64_t>(c.order);
    EXPECT_EQ(gt_aapl_time(r), want) << "off by " << (gt_aapl_time(r) - want) / kGtMinute
                                     << " min";
  }
}

// A message received before midnight and applied after the day was taken again (the
// venue's tick turned the date while the snapshot was still coming) keeps its own day.
TEST(NasdaqGlimpseThreadTest, ABufferedMessageKeepsItsReceiptsDayAcrossADayTakenAgain) {
  constexpr int64_t kMs = 1'000'000;
  GtLog log;
  GtRig r;
  const int64_t now = wall_clock_ns();
  g_gt_wall = now;
  r.venue->set_wall_clock_for_test(&gt_wall);
  const ExchangeZone zone = ExchangeZone::load(now);
  const int64_t midnight = zone.day_start(now);
  const int64_t next_midnight = zone.day_start(midnight + 26 * 60 * kGtMinute);
  for (const std::string& m : gt_snapshot()) r.publisher->history()->append(m);
  r.glimpse.set_snapshot(gt_snapshot(), 4);
  r.prepare();
  // Sent a millisecond before the kernel stamps its receipt, read while the snapshot comes.
  const uint64_t sent =
      static_cast<uint64_t>(std::max<int64_t>(wall_clock_ns() - midnight - kMs, 0));
  r.publisher->publish({gt_text(it::add_order(1, sent, 12, 'B', 200, "AAPL", 999'900))});
  r.venue->connect(r.reactor);
  g_gt_wall = next_midnight + 10 * kMs;
  r.venue->tick(0);
  ASSERT_EQ(r.venue->exchange_day().today_ns, next_midnight);
  ASSERT_TRUE(r.until([&] { return r.live(); })) << log.text();
  EXPECT_TRUE(log.contains("itch: GLIMPSE snapshot to sequence 4 applied with 1 buffered"))
      << log.text();
  EXPECT_EQ(r.aapl_bid_at(999'900), 200 * kGtShare);
  const int64_t want = midnight + static_cast<int64_t>(sent);
  EXPECT_EQ(gt_aapl_time(r), want) << "off by " << (gt_aapl_time(r) - want) / kGtMinute
                                   << " min";
}

}  // namespace
}  // namespace quovix::venues::nasdaq::glimpse_thread_test
