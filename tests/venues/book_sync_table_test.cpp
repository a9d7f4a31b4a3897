#include "quovix/venues/book_sync_table.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/core/book_event.hpp"
#include "quovix/core/msg_ring.hpp"
#include "support/log_capture.hpp"
#include "support/test_units.hpp"

namespace quovix::venues {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;
using ::quovix::test::kSec;

constexpr int64_t kT0 = 1000 * kSec;
constexpr uint8_t kVenue = 6;
constexpr uint32_t kCapacity = 8;

using Entry = BookSyncEntry<ContinuityRule::previous_id>;
using Table = BookSyncTable<Entry, kCapacity>;

// An entry with what a venue keeps beside its synchroniser, made through the same table.
struct TextEntry : BookSyncEntry<ContinuityRule::previous_id> {
  using BookSyncEntry::BookSyncEntry;
  int extra = 7;
};

struct Resubscribes {
  std::vector<uint32_t> instruments;
  static void record(void* context, uint32_t instrument) {
    static_cast<Resubscribes*>(context)->instruments.push_back(instrument);
  }
};

// A one-level book event, snapshot or delta, as an adapter writes it.
std::vector<uint8_t> book_event(uint32_t instrument, bool snapshot, uint64_t last, uint64_t prev) {
  std::vector<uint8_t> bytes(book_event_length(1), 0);
  BookEvent head{};
  head.header.type = snapshot ? EventType::BookSnapshot : EventType::BookUpdate;
  head.header.venue = kVenue;
  head.header.flags = snapshot ? kBookFlagSnapshot : 0;
  head.header.instrument = instrument;
  head.sequence = last;
  head.first_update_id = last;
  head.last_update_id = last;
  head.prev_update_id = prev;
  const BookLevel bid{100'000'000, 1};
  write_book_event(bytes.data(), head, &bid, 1, nullptr, 0);
  return bytes;
}

class BookSyncTableTest : public ::testing::Test {
 protected:
  void SetUp() override { writer.ring = &ring; }

  void feed(uint32_t instrument, bool snapshot, uint64_t last, uint64_t prev, int64_t now) {
    const std::vector<uint8_t> ev = book_event(instrument, snapshot, last, prev);
    Entry* e = table.find(instrument);
    ASSERT_NE(e, nullptr);
    e->sync.on_book_message(*reinterpret_cast<const BookEvent*>(ev.data()), now);
  }
  // Event types taken off the engine ring since the last call.
  std::vector<uint8_t> take() {
    std::vector<uint8_t> types;
    for (const uint8_t* p = ring.front(); p != nullptr; p = ring.front()) {
      types.push_back(p[4]);
      ring.pop();
    }
    return types;
  }

  MsgRing ring{1 << 14};
  RingWriter writer;
  Resubscribes resubscribes;
  Table table{kVenue, &writer, &Resubscribes::record, &resubscribes, 2 * kSec, "vx"};
};

TEST_F(BookSyncTableTest, EntriesAreFoundByIdAndKeptInTheOrderMade) {
  const uint32_t order[] = {5, 0, 7, 3};
  for (const uint32_t id : order) ASSERT_NE(table.add(id, "S" + std::to_string(id)), nullptr);
  EXPECT_EQ(table.instruments(), (std::vector<uint32_t>{5, 0, 7, 3}));
  EXPECT_EQ(table.size(), 4u);
  for (const uint32_t id : order) {
    SCOPED_TRACE(id);
    const Entry* e = static_cast<const Table&>(table).find(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->instrument, id);
    EXPECT_EQ(e->sync.instrument(), id);
    EXPECT_EQ(e->sync.venue(), kVenue);
    EXPECT_EQ(e->sync.state(), BookSyncState::NotStarted);
    EXPECT_TRUE(e->channel.empty());
  }
  std::size_t i = 0;
  for (const auto& e : table) EXPECT_EQ(e->instrument, order[i++]);

  // Once per id; an id at or past the capacity gets none, and nothing is found there.
  Entry* five = table.find(5);
  EXPECT_EQ(table.add(5, "other"), five);
  EXPECT_EQ(table.add(kCapacity, "X"), nullptr);
  EXPECT_EQ(table.add(1'000'000, "X"), nullptr);
  EXPECT_EQ(table.find(kCapacity), nullptr);
  EXPECT_EQ(table.find(1), nullptr);
  EXPECT_EQ(table.size(), 4u);
}

TEST_F(BookSyncTableTest, StartStopResyncAndTickReachEveryBook) {
  for (const uint32_t id : {1u, 2u}) table.add(id, "S");
  table.start_all(kT0);
  for (const auto& e : table) EXPECT_EQ(e->sync.state(), BookSyncState::AwaitingSnapshot);
  EXPECT_EQ(table.synced(), 0u);

  feed(1, true, 10, 0, kT0 + 1);
  feed(1, false, 11, 10, kT0 + 2);
  EXPECT_EQ(take(), (std::vector<uint8_t>{static_cast<uint8_t>(EventType::BookSnapshot),
                                          static_cast<uint8_t>(EventType::BookUpdate)}));
  EXPECT_EQ(table.synced(), 1u);
  EXPECT_EQ(table.resyncs(), 0);

  // The watchdog asks again for the book still without a snapshot 10 s on, and only that.
  table.tick(kT0 + 10 * kSec - 1);
  EXPECT_TRUE(resubscribes.instruments.empty());
  table.tick(kT0 + 10 * kSec);
  EXPECT_EQ(resubscribes.instruments, std::vector<uint32_t>{2});

  // An explicit resync of every started book: the engine hears Resyncing for each.
  resubscribes.instruments.clear();
  table.resync_all(kT0 + 11 * kSec);
  EXPECT_EQ(take(), (std::vector<uint8_t>(2, static_cast<uint8_t>(EventType::LinkState))));
  EXPECT_EQ(table.resyncs(), 2);
  EXPECT_EQ(table.synced(), 0u);
  // Book 2 asked within its 2 s interval, so only book 1's request goes now.
  EXPECT_EQ(resubscribes.instruments, std::vector<uint32_t>{1});

  // A stopped book is not live though it kept its state, and a stopped table resyncs nothing.
  feed(1, true, 50, 0, kT0 + 12 * kSec);
  (void)take();
  EXPECT_EQ(table.synced(), 1u);
  table.stop_all();
  EXPECT_TRUE(table.find(1)->sync.synced());
  EXPECT_EQ(table.synced(), 0u);
  table.resync_all(kT0 + 13 * kSec);
  table.tick(kT0 + 60 * kSec);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(table.resyncs(), 2);
  feed(1, false, 51, 50, kT0 + 61 * kSec);  // ignored until the next start
  EXPECT_TRUE(take().empty());
}

TEST_F(BookSyncTableTest, LogLinesNameTheVenueAndSymbolAsRenamed) {
  table.add(1, "AAA");
  table.set_venue_name("vy");
  table.add(2, "BBB");
  EXPECT_EQ(table.venue_name(), "vy");
  table.start_all(kT0);
  (void)drain_log();
  table.resync_all(kT0 + 1);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "vy: AAA book resync (explicit)"), 1u) << log;
  EXPECT_EQ(count_of(log, "vy: BBB book resync (explicit)"), 1u) << log;
  EXPECT_EQ(count_of(log, "vx:"), 0u) << log;
}

TEST_F(BookSyncTableTest, DerivedEntriesAreMadeByTheTable) {
  BookSyncTable<TextEntry, kCapacity> texts(kVenue, &writer, nullptr, nullptr, 0, "vz");
  TextEntry* e = texts.add(4, "T");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->extra, 7);
  EXPECT_EQ(e->sync.instrument(), 4u);
  EXPECT_EQ(texts.find(4), e);
}

TEST(BookSyncTable, AnEntryNeedsARing) {
  Table table(kVenue, nullptr, nullptr, nullptr, 0, "vx");
  EXPECT_THROW(table.add(1, "S"), std::invalid_argument);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.find(1), nullptr);
}

}  // namespace
}  // namespace quovix::venues
