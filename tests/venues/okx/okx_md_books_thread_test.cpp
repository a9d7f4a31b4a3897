// The md connection over a reactor against the loopback OKX exchange, for the two ways
// the venue changes under a running book: book channels that send no snapshot (the book
// takes GET /api/v5/market/books once it has waited, and joins it to the buffered stream
// by seqId, fetching again a snapshot older than that stream), and the notice 64008
// before the venue closes a connection (a new connection takes over first, so the md
// link is never lost and the books go on).
//
// Sources: the changelog "Delist initial snapshot and checksum field in order book
// channels" (https://my.okx.com/docs-v5/log_en); notice 64008 "The connection will soon be
// closed for a service upgrade. Please reconnect." is the venue's notice event.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/book_event.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/okx/okx_md_feed.hpp"
#include "support/eventually.hpp"
#include "support/okx_fake.hpp"
#include "venues/okx/okx_venue_rig.hpp"

namespace quovix::venues::okx {
namespace {

using quovix::test::OkxFake;
using quovix::test::OkxFakeOptions;
using test::count_of;
using test::rig_config;
using test::rig_drain;
using test::rig_link_states;
using test::rig_log;
using test::rig_resyncs;
using test::RigEvent;

constexpr const char* kBtc = "BTC-USDT-SWAP";
constexpr int64_t kSec = 1'000'000'000;
// How long a book waits for the channel's snapshot before it asks for the REST one.
constexpr int64_t kBookWait = 2 * kSec;

OkxFakeOptions books_fake(bool ws_snapshots) {
  OkxFakeOptions o;
  o.ws_book_snapshots = ws_snapshots;
  return o;
}

class OkxMdBooksThread : public ::testing::Test, protected test::OkxRig {
 protected:
  explicit OkxMdBooksThread(bool ws_snapshots = false)
      : fake(books_fake(ws_snapshots)), reactor(net::ReactorBackend::epoll) {
    add(kBtc);
  }
  ~OkxMdBooksThread() override {
    if (venue) venue->disconnect();
    venue.reset();
    (void)rig_log();
  }

  // A dry-run venue on the exchange's streams and REST, its monotonic clock the test's.
  void start() {
    OkxVenueConfig c = rig_config();
    c.ws_url = fake.ws_url() + "/ws/v5/public";
    c.rest_url = fake.rest_url();
    venue = std::make_unique<OkxVenue>(VenueId{0}, std::move(c), "", "", "");
    venue->set_clocks_for_test({}, [this] { return now; });
    attach(*venue);
    const uint32_t ids[] = {0};
    venue->subscribe(ids, 1);
    venue->connect(reactor);
    ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && fake.public_channels() >= 3; }));
  }

  template <class F>
  bool pump(F done) {
    return quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::seconds(10));
  }

  OkxBookState& book() { return *venue->md_feed()->book(0); }
  // Book updates the venue has read, as the exchange counts those it sent.
  bool updates_read() {
    return pump([&] {
      return venue->md_feed()->parser_state().stats.updates == fake.updates_sent() &&
             fake.updates_sent() != 0;
    });
  }
  // Steps the exchange until the venue has read n book updates it could not apply yet.
  bool step_unsynced(int n) {
    for (int i = 0; i < n; ++i) {
      const uint64_t before = fake.updates_sent();
      while (fake.updates_sent() == before) fake.step();
      if (!updates_read() || book().sync.synced()) return false;
    }
    return true;
  }
  bool step_until_current() {
    fake.step();
    return pump([&] { return book().sync.synced() && book().sync.update_id() == fake.seq_id(kBtc); });
  }
  std::string log;
  bool logged(const std::string& line) {
    return pump([&] {
      log += rig_log();
      return count_of(log, line) != 0;
    });
  }
  std::size_t snapshots(const std::vector<RigEvent>& events) {
    std::size_t n = 0;
    for (const RigEvent& e : events) n += e.type() == 2 ? 1 : 0;
    return n;
  }

  OkxFake fake;
  net::Reactor reactor;
  std::unique_ptr<OkxVenue> venue;
  int64_t now = 1'000 * kSec;
};

// The channel sends no snapshot: the first REST snapshot is older than the buffered stream
// and is fetched again; the second one joins it, and the book follows the stream from then
// on without a resync.
TEST_F(OkxMdBooksThread, WithoutTheChannelsSnapshotTheBookJoinsTheRestOne) {
  for (int i = 0; i < 3; ++i) fake.step();  // the book moves on before the subscription
  start();
  ASSERT_TRUE(step_unsynced(2));
  EXPECT_EQ(fake.snapshots_sent(), 0u);
  ASSERT_TRUE(fake.stale_book_snapshot(kBtc));

  now += kBookWait;
  venue->tick(now);
  ASSERT_TRUE(logged("older than the buffered updates (prevSeqId"));
  EXPECT_EQ(fake.rest_books_sent(), 1u);
  EXPECT_EQ(fake.stale_books_sent(), 1u);
  EXPECT_FALSE(book().sync.synced());

  now += kBookWait;
  venue->tick(now);
  ASSERT_TRUE(pump([&] { return book().sync.synced(); }));
  EXPECT_EQ(fake.rest_books_sent(), 2u);
  EXPECT_EQ(book().sync.update_id(), fake.seq_id(kBtc));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(step_until_current()) << "step " << i;

  const std::vector<RigEvent> events = rig_drain(*md_ring);
  EXPECT_EQ(snapshots(events), 1u);
  EXPECT_TRUE(rig_resyncs(events).empty());
  EXPECT_EQ(rig_link_states(events), std::vector<int>{2});
  log += rig_log();
  EXPECT_EQ(count_of(log, "okx1: BTC-USDT-SWAP book joined to its REST snapshot at seqId"), 1u);
}

class OkxMdUpgradeNotice : public OkxMdBooksThread,
                           public ::testing::WithParamInterface<bool> {
 protected:
  OkxMdUpgradeNotice() : OkxMdBooksThread(GetParam()) {}
};

// 64008, then the venue closes the connection: a second connection subscribes before the
// close, the md link is never reported lost, and the book follows the stream throughout
// (with the channel's snapshot a fresh snapshot restarts it; without one the new
// connection's updates continue its seqId chain).
TEST_P(OkxMdUpgradeNotice, ANewConnectionTakesOverBeforeTheVenueClosesTheOldOne) {
  start();
  if (GetParam()) {
    ASSERT_TRUE(pump([&] { return book().sync.synced(); }));
  } else {
    ASSERT_TRUE(step_unsynced(1));
    now += kBookWait;
    venue->tick(now);
    ASSERT_TRUE(pump([&] { return book().sync.synced(); }));
  }
  ASSERT_TRUE(step_until_current());
  (void)rig_drain(*md_ring);
  (void)rig_log();

  ASSERT_EQ(fake.upgrade_notice(), 1u);
  ASSERT_TRUE(pump([&] {
    const auto conns = fake.stream_connections();
    return conns.size() == 2 && conns[1].channels.size() >= 3;
  })) << "a second public connection subscribed";
  fake.close_noticed();
  ASSERT_TRUE(pump([&] { return fake.open_public_links() == 1; }));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(step_until_current()) << "step " << i;
  }

  const std::vector<RigEvent> events = rig_drain(*md_ring);
  EXPECT_TRUE(rig_link_states(events).empty()) << "the md link stays live";
  EXPECT_TRUE(rig_resyncs(events).empty());
  EXPECT_EQ(venue->md_link(), 2);
  EXPECT_EQ(venue->md_reconnects(), 0u);
  const std::string log = rig_log();
  EXPECT_EQ(count_of(log, "okx1: market-data notice 64008 The connection will soon be closed"), 1u);
  EXPECT_EQ(count_of(log, "okx1: market-data connection rotating before the venue closes it"), 1u);
}

INSTANTIATE_TEST_SUITE_P(ChannelSnapshots, OkxMdUpgradeNotice, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithSnapshot" : "Without"; });

}  // namespace
}  // namespace quovix::venues::okx
