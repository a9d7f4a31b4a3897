// The depth synchroniser of one book, without a venue: diffs and snapshots go in, the
// events come back out of a real market-data ring, and the snapshot requests are counted
// through the entry's callback.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/binance_common/binance_depth_sync.hpp"
#include "support/log_capture.hpp"
#include "support/test_units.hpp"

namespace quovix::venues::binance {
namespace {

using ::quovix::test::kMs;
constexpr int64_t kT0 = 1'000'000 * kMs;  // a monotonic time well past 0

// One event read back from the ring.
struct Out {
  uint8_t type = 0;
  uint64_t first = 0;  // book events: U
  uint64_t last = 0;   // book events: u
  uint8_t link = 0;    // link-state events: state
  uint32_t reason = 0;
  uint32_t instrument = 0;
  std::vector<BookLevel> levels;

  bool book() const { return type == 1 || type == 2; }
};

std::vector<Out> drain(MsgRing& ring) {
  std::vector<Out> out;
  while (const uint8_t* p = ring.front()) {
    Out o;
    o.type = p[4];
    std::memcpy(&o.instrument, p + 8, 4);
    if (o.book()) {
      BookEvent h;
      std::memcpy(&h, p, sizeof h);
      o.first = h.first_update_id;
      o.last = h.last_update_id;
      const auto* lv = reinterpret_cast<const BookLevel*>(p + kBookEventHeadBytes);
      o.levels.assign(lv, lv + h.bid_count + h.ask_count);
    } else if (o.type == 14) {
      o.link = p[64];
      std::memcpy(&o.reason, p + 68, 4);
    }
    out.push_back(std::move(o));
    ring.pop();
  }
  return out;
}

// A book event with update ids [first, last] and the given bid levels, in an aligned buffer.
class Event {
 public:
  Event(uint64_t first, uint64_t last, std::vector<BookLevel> bids = {}, bool snapshot = false)
      : bytes_(book_event_length(static_cast<uint32_t>(bids.size())) / 8 + 1) {
    BookEvent head{};
    head.header.type = snapshot ? EventType::BookSnapshot : EventType::BookUpdate;
    head.header.venue = 4;
    head.header.flags = snapshot ? kBookFlagSnapshot : 0;
    head.header.instrument = 7;
    head.sequence = last;
    head.first_update_id = first;
    head.last_update_id = last;
    write_book_event(bytes_.data(), head, bids.data(), static_cast<uint32_t>(bids.size()),
                     nullptr, 0);
  }
  const BookEvent& get() const { return *reinterpret_cast<const BookEvent*>(bytes_.data()); }

 private:
  std::vector<uint64_t> bytes_;
};

Event diff(uint64_t first, uint64_t last) { return Event(first, last); }
Event snapshot(uint64_t id) { return Event(id, id, {}, true); }

class DepthSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ring = make_msg_ring(std::size_t{1} << 20);
    writer.ring = ring.get();
    entry = std::make_unique<SpotDepthEntry>();
    entry->instrument = 7;
    entry->venue = 4;
    entry->ring = &writer;
    entry->snapshot_fn = &DepthSyncTest::on_request;
    entry->snapshot_context = this;
    entry->venue_name = "bn";
    entry->symbol = "BTCUSDT";
    requests.clear();
    request_times.clear();
    (void)::quovix::test::drain_log();
  }

  static void on_request(void* self, uint32_t instrument) {
    auto* t = static_cast<DepthSyncTest*>(self);
    EXPECT_TRUE(t->entry->requesting);
    t->requests.push_back(instrument);
    t->request_times.push_back(t->entry->now);
  }

  // Open a session at t; the tick 500 ms later asks for the snapshot, answered at once.
  void sync_at(uint64_t id, int64_t t = kT0) {
    entry->session_opened(t);
    entry->on_tick(t + 500 * kMs);
    ASSERT_TRUE(entry->in_flight);
    entry->apply_rest_snapshot(snapshot(id).get(), t + 500 * kMs);
    ASSERT_EQ(entry->sync.state(), DepthState::Synced);
    (void)drain(*ring);
  }

  std::vector<uint64_t> book_ids(const std::vector<Out>& events) {
    std::vector<uint64_t> ids;
    for (const Out& o : events) {
      if (o.book()) ids.push_back(o.last);
    }
    return ids;
  }
  std::vector<uint32_t> resync_reasons(const std::vector<Out>& events) {
    std::vector<uint32_t> r;
    for (const Out& o : events) {
      if (o.type == 14) {
        EXPECT_EQ(o.link, 4);
        EXPECT_EQ(o.instrument, 7u);
        r.push_back(o.reason);
      }
    }
    return r;
  }

  std::unique_ptr<MsgRing> ring;
  RingWriter writer;
  std::unique_ptr<SpotDepthEntry> entry;
  std::vector<uint32_t> requests;
  std::vector<int64_t> request_times;
};

using Ids = std::vector<uint64_t>;
using Reasons = std::vector<uint32_t>;

// Snapshots against buffered diffs: what is published, what stays buffered, the state.
TEST_F(DepthSyncTest, SnapshotAgainstBufferedDiffs) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> buffered;
    uint64_t snapshot;
    Ids published;  // the snapshot's id first
    DepthState state;
    uint64_t last;
    bool first_after;
    Reasons reasons;
    Ids still_buffered;  // u of each
  };
  const Case cases[] = {
      {"drop, first kept, continue", {{95, 99}, {100, 105}, {106, 110}}, 100,
       Ids{100, 105, 110}, DepthState::Synced, 110, false, {}, {}},
      {"too old", {{103, 107}}, 100, Ids{}, DepthState::Buffering, 0, false, Reasons{3},
       Ids{107}},
      {"too old keeps the newer ones", {{90, 95}, {103, 107}, {108, 109}}, 100, Ids{},
       DepthState::Buffering, 0, false, Reasons{3}, Ids{107, 109}},
      {"all at or below", {{90, 95}, {96, 100}}, 100, Ids{100}, DepthState::Synced, 100, true,
       {}, {}},
      {"nothing buffered", {}, 100, Ids{100}, DepthState::Synced, 100, true, {}, {}},
      {"first kept starts exactly at L+1", {{101, 101}, {102, 104}}, 100, Ids{100, 101, 104},
       DepthState::Synced, 104, false, {}, {}},
      {"gap inside the replay", {{100, 105}, {106, 110}, {112, 115}, {116, 118}}, 100,
       Ids{100, 105, 110}, DepthState::Buffering, 110, false, Reasons{1}, Ids{115, 118}},
      // USD-M's overlap (U 98, u 100) is dropped on spot.
      {"spot drops u == L", {{98, 100}}, 100, Ids{100}, DepthState::Synced, 100, true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    entry->session_opened(kT0);
    for (auto [u1, u2] : c.buffered) entry->apply_depth(diff(u1, u2).get(), kT0);
    const uint32_t resyncs = entry->sync.resync_count();
    entry->apply_rest_snapshot(snapshot(c.snapshot).get(), kT0 + kMs);
    const std::vector<Out> events = drain(*ring);
    EXPECT_EQ(book_ids(events), c.published);
    EXPECT_EQ(resync_reasons(events), c.reasons);
    EXPECT_EQ(entry->sync.state(), c.state);
    if (c.state == DepthState::Synced) {
      EXPECT_EQ(entry->sync.last_applied(), c.last);
      EXPECT_EQ(entry->sync.first_after_snapshot(), c.first_after);
    }
    Ids left;
    for (uint64_t i = 0; i < entry->sync.buffered(); ++i) {
      left.push_back(entry->sync.buffered_event(i).last_update_id);
    }
    EXPECT_EQ(left, c.still_buffered);
    EXPECT_EQ(entry->sync.resync_count() - resyncs, c.reasons.size());
    EXPECT_EQ(entry->wanted || entry->in_flight, !c.reasons.empty());
  }
}

TEST_F(DepthSyncTest, UsdmRulesKeepTheOverlappingDiff) {
  DepthEntryState owner;
  owner.ring = &writer;
  owner.instrument = 7;
  DepthSync<UsdmDepthRules> usdm(owner);
  usdm.set_state(DepthState::Buffering);
  Event first(98, 100);
  Event next(101, 103);
  // pu continues the chain on USD-M.
  const_cast<BookEvent&>(next.get()).prev_update_id = 100;
  ASSERT_TRUE(usdm.buffer_update(first.get()));
  ASSERT_TRUE(usdm.buffer_update(next.get()));
  usdm.apply_snapshot(snapshot(100).get());
  EXPECT_EQ(book_ids(drain(*ring)), (Ids{100, 100, 103}));
  EXPECT_EQ(usdm.state(), DepthState::Synced);
  EXPECT_EQ(usdm.last_applied(), 103u);
}

// Live diffs after a sync, as cases: the ids fed after the sync, what reaches the ring.
TEST_F(DepthSyncTest, LiveDiffs) {
  struct Case {
    const char* name;
    uint64_t snapshot;
    std::vector<std::pair<uint64_t, uint64_t>> buffered;  // before the snapshot
    std::vector<std::pair<uint64_t, uint64_t>> live;
    Ids published;  // after the sync
    Reasons reasons;
    DepthState state;
    uint64_t buffered_after;
  };
  const Case cases[] = {
      {"first after snapshot spans L+1", 100, {}, {{99, 103}, {104, 104}}, Ids{103, 104}, {},
       DepthState::Synced, 0},
      {"first after snapshot stale", 100, {}, {{95, 100}, {101, 102}}, Ids{102}, {},
       DepthState::Synced, 0},
      {"first after snapshot gap", 100, {}, {{102, 103}}, Ids{}, Reasons{1},
       DepthState::Buffering, 1},
      {"continue then gap", 100, {{100, 105}, {106, 110}}, {{111, 111}, {113, 115}}, Ids{111},
       Reasons{1}, DepthState::Buffering, 1},
      {"stale after sync", 100, {{100, 105}, {106, 110}}, {{105, 110}, {111, 112}}, Ids{112}, {},
       DepthState::Synced, 0},
      {"duplicate of the last", 100, {{100, 110}}, {{100, 110}, {100, 110}}, Ids{}, {},
       DepthState::Synced, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    entry->session_opened(kT0);
    for (auto [u1, u2] : c.buffered) entry->apply_depth(diff(u1, u2).get(), kT0);
    entry->apply_rest_snapshot(snapshot(c.snapshot).get(), kT0);
    (void)drain(*ring);
    for (auto [u1, u2] : c.live) entry->apply_depth(diff(u1, u2).get(), kT0 + kMs);
    const std::vector<Out> events = drain(*ring);
    EXPECT_EQ(book_ids(events), c.published);
    EXPECT_EQ(resync_reasons(events), c.reasons);
    EXPECT_EQ(entry->sync.state(), c.state);
    EXPECT_EQ(entry->sync.buffered(), c.buffered_after);
  }
}

TEST_F(DepthSyncTest, GapBuffersTheDiffAndWaitsForTheInterval) {
  sync_at(100, kT0);
  ASSERT_EQ(requests.size(), 1u);
  entry->apply_depth(diff(100, 110).get(), kT0 + 510 * kMs);
  entry->apply_depth(diff(111, 111).get(), kT0 + 520 * kMs);
  entry->apply_depth(diff(113, 115).get(), kT0 + 530 * kMs);  // gap
  const std::vector<Out> events = drain(*ring);
  EXPECT_EQ(book_ids(events), (Ids{110, 111}));
  EXPECT_EQ(resync_reasons(events), Reasons{1});
  ASSERT_EQ(entry->sync.buffered(), 1u);
  EXPECT_EQ(entry->sync.buffered_event(0).first_update_id, 113u);
  EXPECT_EQ(requests.size(), 1u);  // the previous request was under 2 s ago
  EXPECT_GE(entry->throttled, 1u);
  entry->on_tick(request_times[0] + 1999 * kMs);
  EXPECT_EQ(requests.size(), 1u);
  entry->on_tick(request_times[0] + 2000 * kMs);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], 7u);
  const std::string log = ::quovix::test::drain_log();
  EXPECT_NE(log.find("bn: BTCUSDT book resync (sequence gap): book at update 111, next update "
                     "U=113 u=115 pu=0"),
            std::string::npos)
      << log;
  // Only one request at a time: a tick while it is out asks nothing.
  entry->on_tick(request_times[0] + 10'000 * kMs);
  EXPECT_EQ(requests.size(), 2u);
}

TEST_F(DepthSyncTest, BufferOverflowLosesTheDiffThatDidNotFit) {
  entry->session_opened(kT0);
  for (uint64_t i = 0; i < kDepthBufferEvents; ++i) {
    ASSERT_TRUE(entry->apply_depth(diff(i + 1, i + 1).get(), kT0));
  }
  EXPECT_EQ(entry->sync.buffered(), kDepthBufferEvents);
  EXPECT_TRUE(drain(*ring).empty());
  entry->apply_depth(diff(kDepthBufferEvents + 1, kDepthBufferEvents + 1).get(), kT0);
  EXPECT_EQ(resync_reasons(drain(*ring)), Reasons{2});
  EXPECT_EQ(entry->sync.buffered(), 0u);
  EXPECT_EQ(entry->sync.state(), DepthState::Buffering);
  EXPECT_EQ(entry->sync.resync_count(), 1u);
  EXPECT_NE(::quovix::test::drain_log().find(
                "bn: BTCUSDT book resync (buffer overflow): book at update 0, next update U=4097"),
            std::string::npos);
}

TEST_F(DepthSyncTest, ByteBoundOfTheBuffer) {
  // Big events: the 8 MiB area fills before the 4,096 slots.
  std::vector<BookLevel> levels(2000, BookLevel{1, 1});
  entry->session_opened(kT0);
  uint64_t n = 0;
  while (entry->sync.resync_count() == 0 && n < 1000) {
    entry->apply_depth(Event(n + 1, n + 1, levels).get(), kT0);
    ++n;
  }
  const uint64_t per = book_event_length(2000);
  EXPECT_EQ(n, kDepthBufferBytes / per + 1);
  EXPECT_EQ(resync_reasons(drain(*ring)), Reasons{2});
}

TEST_F(DepthSyncTest, IdleIgnoresDiffsAndSnapshots) {
  entry->apply_depth(diff(1, 5).get(), kT0);
  entry->apply_rest_snapshot(snapshot(5).get(), kT0);
  entry->apply_depth(snapshot(6).get(), kT0);
  EXPECT_EQ(entry->sync.state(), DepthState::Idle);
  EXPECT_TRUE(drain(*ring).empty());
  EXPECT_EQ(entry->sync.buffered(), 0u);
  EXPECT_TRUE(requests.empty());
}

TEST_F(DepthSyncTest, FirstRequestWaitsAfterTheOpenUnlessADiffComes) {
  entry->session_opened(kT0);
  EXPECT_TRUE(requests.empty());
  entry->on_tick(kT0 + 499 * kMs);
  EXPECT_TRUE(requests.empty());
  entry->on_tick(kT0 + 500 * kMs);
  EXPECT_EQ(requests.size(), 1u);

  SetUp();
  requests.clear();
  entry->session_opened(kT0);
  entry->apply_depth(diff(1, 2).get(), kT0 + kMs);  // the first diff lifts the wait
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_FALSE(entry->deferred);
}

TEST_F(DepthSyncTest, FailedRequestRetriesAfterTheInterval) {
  entry->session_opened(kT0);
  entry->apply_depth(diff(1, 2).get(), kT0);
  ASSERT_EQ(requests.size(), 1u);
  entry->snapshot_failed(kT0 + kMs);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_TRUE(entry->wanted);
  entry->apply_depth(diff(3, 3).get(), kT0 + 1999 * kMs);
  EXPECT_EQ(requests.size(), 1u);
  entry->apply_depth(diff(4, 4).get(), kT0 + 2000 * kMs);
  EXPECT_EQ(requests.size(), 2u);
  // Link loss forgets the pending request: nothing until the next session opens.
  entry->snapshot_failed(kT0 + 2001 * kMs);
  entry->link_lost();
  entry->on_tick(kT0 + 9000 * kMs);
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_EQ(entry->sync.state(), DepthState::Buffering);
}

TEST_F(DepthSyncTest, SyncedAgainOnceWithTheRunsTime) {
  sync_at(100, kT0);
  entry->resync_explicit(kT0 + 600 * kMs);
  EXPECT_EQ(resync_reasons(drain(*ring)), Reasons{4});
  entry->apply_depth(diff(200, 210).get(), kT0 + 650 * kMs);
  EXPECT_EQ(requests.size(), 1u);  // 2 s after the first
  entry->on_tick(kT0 + 2500 * kMs);
  EXPECT_EQ(requests.size(), 2u);
  entry->apply_rest_snapshot(snapshot(205).get(), kT0 + 2850 * kMs);
  EXPECT_EQ(entry->sync.state(), DepthState::Synced);
  entry->apply_depth(diff(211, 212).get(), kT0 + 2400 * kMs);
  const std::string log = ::quovix::test::drain_log();
  EXPECT_NE(log.find("bn: BTCUSDT book resync (explicit)"), std::string::npos) << log;
  EXPECT_EQ(::quovix::test::count_of(log, "synced again"), 1u) << log;
  EXPECT_NE(log.find("bn: BTCUSDT book synced again after 2250 ms (2 snapshot requests so far)"),
            std::string::npos)
      << log;
  EXPECT_EQ(entry->resync_start, 0);
}

TEST_F(DepthSyncTest, TooOldSnapshotLogsItsId) {
  entry->session_opened(kT0);
  entry->apply_depth(diff(103, 107).get(), kT0);
  entry->apply_rest_snapshot(snapshot(100).get(), kT0);
  EXPECT_NE(::quovix::test::drain_log().find(
                "bn: BTCUSDT book resync (snapshot too old): snapshot lastUpdateId=100"),
            std::string::npos);
  EXPECT_TRUE(entry->wanted);
  EXPECT_EQ(entry->snapshot_id, 0u);
}

// A full ring: the failed publish resyncs (reason 4) and nothing after it is published.
TEST_F(DepthSyncTest, FullRingResyncs) {
  auto small = make_msg_ring(128);  // one event at a time
  writer.ring = small.get();
  entry->session_opened(kT0);
  entry->apply_depth(diff(100, 105).get(), kT0);
  entry->apply_depth(diff(106, 110).get(), kT0);
  EXPECT_TRUE(entry->apply_rest_snapshot(snapshot(100).get(), kT0) == false);
  EXPECT_EQ(entry->sync.state(), DepthState::Buffering);
  EXPECT_EQ(entry->sync.buffered(), 0u);
  EXPECT_EQ(entry->sync.resync_count(), 1u);
  EXPECT_TRUE(entry->wanted || entry->in_flight);
  const std::vector<Out> events = drain(*small);
  EXPECT_EQ(book_ids(events).size(), 1u);  // the snapshot; then the ring was full
  EXPECT_GE(writer.fulls.load(), 1u);
  EXPECT_NE(::quovix::test::drain_log().find("book resync (explicit): snapshot lastUpdateId=100"),
            std::string::npos);
}

// A live diff that meets a full ring: the book resyncs (reason 4) and buffers from scratch,
// whether it is the first diff after the snapshot or a later one.
TEST_F(DepthSyncTest, LiveDiffIntoAFullRing) {
  for (const bool first_after : {true, false}) {
    SCOPED_TRACE(first_after ? "first after the snapshot" : "in sequence");
    SetUp();
    auto small = make_msg_ring(128);  // one event at a time
    writer.ring = small.get();
    entry->session_opened(kT0);
    entry->apply_rest_snapshot(snapshot(100).get(), kT0 + kMs);  // fills the ring
    if (!first_after) {
      (void)drain(*small);
      ASSERT_TRUE(entry->apply_depth(diff(99, 102).get(), kT0 + 2 * kMs));  // fills it again
    }
    const uint64_t next = entry->sync.last_applied() + 1;
    EXPECT_EQ(entry->apply_depth(diff(first_after ? 99 : next, 120).get(), kT0 + 3 * kMs), false);
    EXPECT_EQ(entry->sync.state(), DepthState::Buffering);
    EXPECT_EQ(entry->sync.buffered(), 0u);
    EXPECT_EQ(entry->sync.resync_count(), 1u);
    EXPECT_TRUE(entry->wanted || entry->in_flight);
    // What was in the ring stays; the diff and the resync event are lost.
    const std::vector<Out> kept = drain(*small);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].last, first_after ? 100u : 102u);
    EXPECT_NE(::quovix::test::drain_log().find("BTCUSDT book resync (explicit): book at update 120"),
              std::string::npos);
    // The next diff buffers for the next snapshot.
    entry->apply_depth(diff(121, 121).get(), kT0 + 4 * kMs);
    EXPECT_EQ(entry->sync.buffered(), 1u);
  }
}

// ---- seeded random run against a reference book ----

// The true book: update id i sets bid price (i % 16) to i, or deletes it every fifth id.
BookLevel level_of(uint64_t id) {
  return BookLevel{static_cast<int64_t>(id % 16) + 1, id % 5 == 0 ? 0 : static_cast<int64_t>(id)};
}
using Book = std::map<int64_t, int64_t>;
void apply_levels(Book& b, const std::vector<BookLevel>& levels) {
  for (const BookLevel& l : levels) {
    if (l.qty == 0) {
      b.erase(l.price);
    } else {
      b[l.price] = l.qty;
    }
  }
}
// The levels of a diff [first, last]: the last touch of each price wins.
std::vector<BookLevel> diff_levels(uint64_t first, uint64_t last) {
  Book touched;
  for (uint64_t i = first; i <= last; ++i) touched[level_of(i).price] = level_of(i).qty;
  std::vector<BookLevel> out;
  for (auto [p, q] : touched) out.push_back({p, q});
  return out;
}

TEST_F(DepthSyncTest, RandomStreamAgainstReference) {
  uint64_t synced_steps = 0;
  uint64_t resyncs = 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SetUp();
    requests.clear();
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return rng() % n; };
    std::vector<Book> truth(1);  // truth[i]: the book after update id i
    uint64_t true_id = 0;
    std::vector<std::pair<uint64_t, uint64_t>> sent;  // diffs delivered so far
    int64_t t = kT0;
    // The engine's view, built only from the ring.
    Book engine;
    bool engine_valid = false;
    uint64_t engine_id = 0;
    bool engine_first = false;
    uint64_t snapshots_applied = 0;
    entry->session_opened(t);
    for (int step = 0; step < 500; ++step) {
      t += static_cast<int64_t>(pick(300)) * kMs;
      const uint64_t what = pick(100);
      if (what < 70) {
        // The next diff of 1..4 update ids; 3% of the time some ids are lost first.
        if (pick(100) < 3) {
          for (uint64_t k = 0, n = 1 + pick(3); k < n; ++k) {
            ++true_id;
            truth.push_back(truth.back());
            apply_levels(truth.back(), {level_of(true_id)});
          }
        }
        const uint64_t first = true_id + 1;
        const uint64_t last = true_id + 1 + pick(4);
        for (uint64_t i = first; i <= last; ++i) {
          truth.push_back(truth.back());
          apply_levels(truth.back(), {level_of(i)});
        }
        true_id = last;
        Event d(first, last, diff_levels(first, last));
        entry->apply_depth(d.get(), t);
        sent.emplace_back(first, last);
      } else if (what < 78 && !sent.empty()) {
        // A duplicate or stale diff.
        auto [a, b] = sent[sent.size() - 1 - pick(std::min<std::size_t>(sent.size(), 5))];
        entry->apply_depth(Event(a, b, diff_levels(a, b)).get(), t);
      } else if (what < 90 && entry->in_flight) {
        // The answer: now, or a snapshot a little older than the stream.
        const uint64_t id = true_id - std::min<uint64_t>(true_id, pick(3) == 0 ? pick(8) : 0);
        std::vector<BookLevel> lv;
        for (auto [p, q] : truth[id]) lv.push_back({p, q});
        entry->apply_rest_snapshot(Event(id, id, lv, true).get(), t);
      } else if (what < 91) {
        entry->resync_explicit(t);
      } else if (what < 92) {
        entry->link_lost();
        entry->session_opened(t);
      } else {
        entry->on_tick(t);
      }
      // Replay the ring into the engine's book, checking each diff continues it.
      for (const Out& o : drain(*ring)) {
        if (o.type == 14) {
          engine_valid = false;
        } else if (o.type == 2) {
          engine.clear();
          apply_levels(engine, o.levels);
          engine_valid = true;
          engine_id = o.last;
          engine_first = true;
          ++snapshots_applied;
          ASSERT_EQ(engine, truth[o.last]) << "seed " << seed << " step " << step;
        } else if (o.type == 1) {
          ASSERT_TRUE(engine_valid) << "seed " << seed << " step " << step;
          if (engine_first) {
            ASSERT_TRUE(o.first <= engine_id + 1 && engine_id + 1 <= o.last)
                << "seed " << seed << " step " << step;
          } else {
            ASSERT_EQ(o.first, engine_id + 1) << "seed " << seed << " step " << step;
          }
          engine_first = false;
          apply_levels(engine, o.levels);
          engine_id = o.last;
        }
      }
      if (entry->sync.state() == DepthState::Synced) {
        ++synced_steps;
        ASSERT_TRUE(engine_valid) << "seed " << seed << " step " << step;
        ASSERT_EQ(engine_id, entry->sync.last_applied()) << "seed " << seed << " step " << step;
        ASSERT_EQ(engine, truth[engine_id]) << "seed " << seed << " step " << step;
      } else {
        ASSERT_NE(entry->sync.state(), DepthState::InResync) << "seed " << seed;
      }
      // Never more than one request in flight, never two within the interval.
      for (std::size_t i = 1; i < request_times.size(); ++i) {
        ASSERT_GE(request_times[i] - request_times[i - 1], kDepthMinSnapshotIntervalNs)
            << "seed " << seed << " step " << step;
      }
    }
    EXPECT_GT(snapshots_applied, 0u) << "seed " << seed;
    resyncs += entry->sync.resync_count();
  }
  // The run went through both sides: mostly synced, with resyncs of its own making.
  EXPECT_GT(synced_steps, 12u * 500 / 5) << synced_steps;
  EXPECT_GT(resyncs, 12u);
  (void)::quovix::test::drain_log();
}

// A book synced and past its first diff takes a diff that continues it, with one of the
// inline path's conditions broken: each one must still have its own effect.
TEST_F(DepthSyncTest, ContinuingDiffWithAConditionBroken) {
  struct Case {
    const char* name;
    void (*setup)(SpotDepthEntry& e);
    Ids published;
    bool synced;           // still Synced afterwards
    std::size_t requests;  // snapshot requests the diff caused
    const char* log;       // a line the diff logged, or null
  };
  const Case cases[] = {
      {"nothing broken", [](SpotDepthEntry&) {}, {108}, true, 0, nullptr},
      {"a snapshot wanted", [](SpotDepthEntry& e) { e.wanted = true; }, {108}, true, 1,
       nullptr},
      {"a run of resyncs open", [](SpotDepthEntry& e) { e.resync_start = kT0; }, {108}, true, 0,
       "book synced again after"},
      // The failed publish resyncs, and the resync asks for a snapshot at once.
      {"no ring", [](SpotDepthEntry& e) { e.ring = nullptr; }, {}, false, 1,
       "book resync (explicit)"},
  };
  int64_t t0 = kT0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t0 += 60'000 * kMs;
    sync_at(100, t0);
    const int64_t t = t0 + 5'000 * kMs;  // past the minimum interval of the sync's request
    ASSERT_TRUE(entry->apply_depth(diff(101, 105).get(), t));
    ASSERT_EQ(book_ids(drain(*ring)), (Ids{105}));
    ASSERT_FALSE(entry->sync.first_after_snapshot());
    (void)::quovix::test::drain_log();
    requests.clear();
    const uint32_t resyncs = entry->sync.resync_count();

    c.setup(*entry);
    const bool ok = entry->apply_depth(diff(106, 108).get(), t + kMs);
    entry->ring = &writer;
    EXPECT_EQ(ok, c.synced);
    EXPECT_EQ(book_ids(drain(*ring)), c.published);
    EXPECT_EQ(entry->sync.state() == DepthState::Synced, c.synced);
    EXPECT_EQ(entry->sync.resync_count() - resyncs, c.synced ? 0u : 1u);
    EXPECT_EQ(requests.size(), c.requests);
    EXPECT_EQ(entry->resync_start != 0, !c.synced);
    const std::string log = ::quovix::test::drain_log();
    if (c.log != nullptr) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("resync"), std::string::npos) << log;
    }
    if (c.synced) {
      EXPECT_EQ(entry->sync.last_applied(), 108u);
    }
    entry->resync_start = 0;
    entry->wanted = false;
    entry->in_flight = false;
  }
}

// steady() reads the state and the first-after-snapshot flag together: true only for a
// synced book past its first diff, under either venue's rules.
TEST(DepthSyncState, SteadyOnlyWhenSyncedPastTheFirstDiff) {
  DepthEntryState owner;
  DepthSync<SpotDepthRules> spot(owner);
  DepthSync<UsdmDepthRules> usdm(owner);
  for (const DepthState s :
       {DepthState::Idle, DepthState::Buffering, DepthState::Synced, DepthState::InResync}) {
    for (const bool first : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "state " << int(s) << ", first after " << first);
      spot.set_state(s);
      spot.set_first_after_snapshot(first);
      usdm.set_state(s);
      usdm.set_first_after_snapshot(first);
      const bool want = s == DepthState::Synced && !first;
      EXPECT_EQ(spot.steady(), want);
      EXPECT_EQ(usdm.steady(), want);
    }
  }
}

TEST(DepthSyncText, ReasonNamesAndWeights) {
  EXPECT_EQ(depth_reason_name(ResyncReason::SequenceGap), "sequence gap");
  EXPECT_EQ(depth_reason_name(ResyncReason::BufferOverflow), "buffer overflow");
  EXPECT_EQ(depth_reason_name(ResyncReason::SnapshotTooOld), "snapshot too old");
  EXPECT_EQ(depth_reason_name(ResyncReason::Explicit), "explicit");
  EXPECT_EQ(depth_reason_name(static_cast<ResyncReason>(9)), "sequence gap");
  struct W {
    int32_t limit;
    uint32_t weight;
  };
  for (W w : {W{5, 5}, W{100, 5}, W{101, 25}, W{500, 25}, W{1000, 50}, W{1001, 250},
              W{5000, 250}}) {
    EXPECT_EQ(depth_request_weight(w.limit), w.weight) << w.limit;
  }
  struct C {
    int32_t status;
    uint8_t cls;
  };
  for (C c : {C{400, 0}, C{401, 7}, C{403, 7}, C{404, 0}, C{409, 4}, C{418, 6}, C{429, 2},
              C{500, 1}, C{503, 1}, C{199, 0}, C{302, 0}}) {
    EXPECT_EQ(depth_error_class(c.status), c.cls) << c.status;
  }
}

}  // namespace
}  // namespace quovix::venues::binance
