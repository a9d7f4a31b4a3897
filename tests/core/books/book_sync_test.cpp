#include "quovix/venues/book_sync.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/clock.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::venues {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;
constexpr uint8_t kVenue = 4;
constexpr uint32_t kInstrument = 17;

// The log lines this thread wrote since the last call, formatted as the writer would.
// No writer thread runs in this program, so the ring is ours to read.
std::vector<std::string> take_log_lines() {
  std::vector<std::string> lines;
  LogRing* ring = Logger::instance().thread_ring();
  if (ring == nullptr) return lines;
  const uint64_t head = ring->head.load(std::memory_order_acquire);
  uint64_t tail = ring->tail.load(std::memory_order_relaxed);
  for (; tail < head; ++tail) {
    std::string line;
    ring->records[tail & kLogRingMask].format(line);
    lines.push_back(line);
  }
  ring->tail.store(head, std::memory_order_release);
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& level,
              const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(" " + level + " ") != std::string::npos && l.find(text) != std::string::npos &&
        l.find("book_sync.hpp:") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A book event with `levels` levels (all bids), as an adapter builds it.
struct EventBuffer {
  std::vector<uint8_t> bytes;
  const BookEvent& event() const { return *reinterpret_cast<const BookEvent*>(bytes.data()); }
};

EventBuffer book_event(bool snapshot, uint64_t first, uint64_t last, uint64_t prev,
                       uint32_t levels = 1) {
  EventBuffer b;
  b.bytes.assign(book_event_length(levels), 0);
  BookEvent head{};
  head.header.type = snapshot ? EventType::BookSnapshot : EventType::BookUpdate;
  head.header.venue = kVenue;
  head.header.flags = snapshot ? kBookFlagSnapshot : 0;
  head.header.instrument = kInstrument;
  head.sequence = last;
  head.first_update_id = first;
  head.last_update_id = last;
  head.prev_update_id = prev;
  std::vector<BookLevel> bids(levels, BookLevel{100'000'000, 1});
  write_book_event(b.bytes.data(), head, bids.data(), levels, nullptr, 0);
  return b;
}

EventBuffer snapshot(uint64_t last, uint32_t levels = 1) {
  return book_event(true, 0, last, 0, levels);
}
EventBuffer delta(uint64_t first, uint64_t last, uint64_t prev) {
  return book_event(false, first, last, prev);
}

// One message taken off the engine ring.
struct Taken {
  uint8_t type = 0;
  uint64_t last_update_id = 0;  // book events
  uint32_t reason = 0;          // resync events
  std::vector<uint8_t> bytes;
};

struct Resubscribes {
  int calls = 0;
  uint32_t instrument = 0;
  static void record(void* context, uint32_t instrument) {
    auto* self = static_cast<Resubscribes*>(context);
    ++self->calls;
    self->instrument = instrument;
  }
};

template <ContinuityRule Rule>
class Harness {
 public:
  explicit Harness(int64_t min_interval = 1 * kSec, std::size_t ring_bytes = 1 << 14)
      : ring_(std::make_unique<MsgRing>(ring_bytes)) {
    writer_.ring = ring_.get();
    sync_ = std::make_unique<BookSync<Rule>>(kInstrument, kVenue, &writer_, &Resubscribes::record,
                                             &resubscribes, min_interval);
    sync_->set_venue_name("venue-x");
    sync_->set_symbol("SYM");
    take_log_lines();
  }

  BookSync<Rule>& sync() { return *sync_; }
  MsgRing& ring() { return *ring_; }
  RingWriter& writer() { return writer_; }

  std::vector<Taken> take() {
    std::vector<Taken> out;
    while (const uint8_t* p = ring_->front()) {
      Taken t;
      uint32_t len = 0;
      std::memcpy(&len, p, 4);
      t.type = p[4];
      t.bytes.assign(p, p + len);
      std::memcpy(&t.last_update_id, p + 80, 8);
      std::memcpy(&t.reason, p + 68, 4);
      out.push_back(t);
      ring_->pop();
    }
    return out;
  }

  Resubscribes resubscribes;

 private:
  std::unique_ptr<MsgRing> ring_;
  RingWriter writer_;
  std::unique_ptr<BookSync<Rule>> sync_;
};

// What one delta did to a synced book at update 100.
struct Outcome {
  bool passed = false;
  bool resynced = false;
  uint32_t reason = 0;
  uint64_t update_id = 0;
  BookSyncState state = BookSyncState::NotStarted;
  int resubscribes = 0;
  std::vector<std::string> log;
};

template <ContinuityRule Rule>
Outcome apply_delta(uint64_t f, uint64_t l, uint64_t p) {
  Harness<Rule> h;
  h.sync().start(1 * kSec);
  h.sync().on_book_message(snapshot(100).event(), 2 * kSec);
  const auto first = h.take();
  EXPECT_EQ(first.size(), 1u);
  take_log_lines();
  const auto d = delta(f, l, p);
  h.sync().on_book_message(d.event(), 3 * kSec);
  Outcome o;
  for (const auto& t : h.take()) {
    if (t.type == 1) {
      o.passed = true;
      EXPECT_EQ(t.bytes, d.bytes) << "the event must pass unchanged";
    }
    if (t.type == 14) {
      o.resynced = true;
      o.reason = t.reason;
    }
  }
  o.update_id = h.sync().update_id();
  o.state = h.sync().state();
  o.resubscribes = h.resubscribes.calls;
  o.log = take_log_lines();
  return o;
}

Outcome apply_delta(ContinuityRule rule, uint64_t f, uint64_t l, uint64_t p) {
  switch (rule) {
    case ContinuityRule::previous_id:
      return apply_delta<ContinuityRule::previous_id>(f, l, p);
    case ContinuityRule::previous_id_or_stale:
      return apply_delta<ContinuityRule::previous_id_or_stale>(f, l, p);
    case ContinuityRule::next_first_id:
      return apply_delta<ContinuityRule::next_first_id>(f, l, p);
    case ContinuityRule::overlap:
      return apply_delta<ContinuityRule::overlap>(f, l, p);
    case ContinuityRule::increasing:
      return apply_delta<ContinuityRule::increasing>(f, l, p);
    case ContinuityRule::bracketing:
      return apply_delta<ContinuityRule::bracketing>(f, l, p);
    case ContinuityRule::none:
      return apply_delta<ContinuityRule::none>(f, l, p);
  }
  return {};
}

const char* rule_name(ContinuityRule r) {
  switch (r) {
    case ContinuityRule::previous_id:
      return "previous_id";
    case ContinuityRule::previous_id_or_stale:
      return "previous_id_or_stale";
    case ContinuityRule::next_first_id:
      return "next_first_id";
    case ContinuityRule::overlap:
      return "overlap";
    case ContinuityRule::increasing:
      return "increasing";
    case ContinuityRule::bracketing:
      return "bracketing";
    case ContinuityRule::none:
      return "none";
  }
  return "?";
}

TEST(BookSyncRules, EachRulePassesDropsOrResyncsADeltaAgainstBookAt100) {
  using R = ContinuityRule;
  using V = DeltaVerdict;
  struct Case {
    R rule;
    uint64_t f, l, p;
    V verdict;
  } cases[] = {
      {R::previous_id, 101, 105, 100, V::Pass},
      {R::previous_id, 101, 105, 99, V::Gap},
      {R::previous_id, 90, 95, 89, V::Gap},  // even a stale one: this rule never drops
      {R::previous_id_or_stale, 101, 105, 100, V::Pass},
      {R::previous_id_or_stale, 90, 95, 89, V::Drop},
      {R::previous_id_or_stale, 96, 100, 95, V::Drop},  // L = B
      {R::previous_id_or_stale, 103, 110, 102, V::Gap},
      {R::next_first_id, 101, 105, 0, V::Pass},
      {R::next_first_id, 90, 100, 0, V::Drop},
      {R::next_first_id, 103, 110, 0, V::Gap},
      {R::next_first_id, 100, 101, 0, V::Gap},
      {R::overlap, 95, 105, 0, V::Pass},
      {R::overlap, 100, 101, 0, V::Pass},
      {R::overlap, 90, 100, 0, V::Drop},
      {R::overlap, 101, 105, 0, V::Gap},
      {R::increasing, 0, 101, 0, V::Pass},
      {R::increasing, 0, 100, 0, V::Drop},
      {R::increasing, 0, 50, 0, V::Drop},
      {R::bracketing, 90, 105, 0, V::Pass},
      {R::bracketing, 101, 110, 0, V::Pass},  // the next diff: F = B + 1
      {R::bracketing, 100, 101, 0, V::Pass},
      {R::bracketing, 100, 100, 0, V::Drop},
      {R::bracketing, 90, 95, 0, V::Drop},
      {R::bracketing, 102, 110, 0, V::Gap},
      {R::none, 0, 50, 0, V::Pass},
      {R::none, 7, 7000, 3, V::Pass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rule_name(c.rule)) + " F=" + std::to_string(c.f) +
                 " L=" + std::to_string(c.l) + " P=" + std::to_string(c.p));
    EXPECT_EQ(judge_delta(c.rule, 100, c.f, c.l, c.p), c.verdict);
    const Outcome o = apply_delta(c.rule, c.f, c.l, c.p);
    EXPECT_EQ(o.passed, c.verdict == V::Pass);
    EXPECT_EQ(o.resynced, c.verdict == V::Gap);
    EXPECT_EQ(o.resubscribes, c.verdict == V::Gap ? 1 : 0);
    if (c.verdict == V::Gap) {
      EXPECT_EQ(o.reason, static_cast<uint32_t>(ResyncReason::SequenceGap));
      EXPECT_EQ(o.state, BookSyncState::AwaitingSnapshot);
      EXPECT_EQ(o.update_id, 100u);
      const std::string text =
          "venue-x: SYM book resync (sequence gap): book at update 100, next update " +
          std::to_string(c.l) + " (previous " + std::to_string(c.p) + ")";
      EXPECT_TRUE(has_line(o.log, "WARN", text)) << testing::PrintToString(o.log);
    } else {
      EXPECT_EQ(o.state, BookSyncState::Synced);
      EXPECT_EQ(o.update_id, c.verdict == V::Pass ? c.l : 100u);
      EXPECT_TRUE(o.log.empty()) << testing::PrintToString(o.log);
    }
  }
}

TEST(BookSyncResyncEvent, LayoutAndEveryReasonName) {
  struct Case {
    ResyncReason reason;
    const char* name;
  } cases[] = {
      {ResyncReason::None, "none"},
      {ResyncReason::SequenceGap, "sequence gap"},
      {ResyncReason::BufferOverflow, "buffer overflow"},
      {ResyncReason::SnapshotTooOld, "snapshot too old"},
      {ResyncReason::Explicit, "explicit"},
      {ResyncReason::VenueReset, "venue reset"},
      {ResyncReason::ChecksumMismatch, "checksum mismatch"},
      {static_cast<ResyncReason>(7), "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_string(c.reason), c.name);
    Harness<ContinuityRule::previous_id> h;
    h.sync().start(1 * kSec);
    take_log_lines();
    const int64_t before = wall_clock_ns();
    h.sync().force_resync(c.reason, 2 * kSec);
    const int64_t after = wall_clock_ns();
    const auto taken = h.take();
    ASSERT_EQ(taken.size(), 1u);
    const std::vector<uint8_t>& b = taken[0].bytes;
    ASSERT_EQ(b.size(), 128u);
    uint32_t u32 = 0;
    int64_t i64 = 0;
    std::memcpy(&u32, b.data(), 4);
    EXPECT_EQ(u32, 128u);
    EXPECT_EQ(b[4], 14);
    EXPECT_EQ(b[5], 1);
    EXPECT_EQ(b[6], kVenue);
    EXPECT_EQ(b[7], 0);
    std::memcpy(&u32, b.data() + 8, 4);
    EXPECT_EQ(u32, kInstrument);
    std::memcpy(&i64, b.data() + 40, 8);
    EXPECT_GE(i64, before);
    EXPECT_LE(i64, after);
    EXPECT_EQ(b[64], 4);  // Resyncing
    EXPECT_EQ(b[65], 0);  // market data
    std::memcpy(&u32, b.data() + 68, 4);
    EXPECT_EQ(u32, static_cast<uint32_t>(c.reason));
    for (std::size_t i = 0; i < 128; ++i) {
      const bool listed =
          i < 12 || (i >= 40 && i < 48) || i == 64 || i == 65 || (i >= 68 && i < 72);
      if (!listed) {
        EXPECT_EQ(b[i], 0) << "byte " << i;
      }
    }
    // Outside a message only the short form is logged.
    EXPECT_TRUE(has_line(take_log_lines(), "WARN",
                         std::string("venue-x: SYM book resync (") + c.name + ")"));
    EXPECT_EQ(h.resubscribes.calls, 1);
    EXPECT_EQ(h.resubscribes.instrument, kInstrument);
  }
}

TEST(BookSyncLifecycle, GapDropsDeltasUntilASnapshotThenLogsTheTimeOutOfSync) {
  Harness<ContinuityRule::previous_id> h;
  auto& s = h.sync();
  s.start(1 * kSec);
  s.on_book_message(snapshot(100).event(), 2 * kSec);
  EXPECT_TRUE(take_log_lines().empty()) << "the first snapshot after the first start logs nothing";
  EXPECT_EQ(s.out_of_sync_since(), 0);
  s.on_book_message(delta(0, 110, 104).event(), 3 * kSec);  // gap
  EXPECT_EQ(s.resyncs(), 1u);
  EXPECT_EQ(s.out_of_sync_since(), 3 * kSec);
  EXPECT_EQ(s.resync_start(), 3 * kSec);
  s.on_book_message(delta(0, 111, 110).event(), 3 * kSec + 100 * kMs);  // would continue; dropped
  s.on_book_message(delta(0, 112, 111).event(), 3 * kSec + 200 * kMs);
  auto taken = h.take();
  ASSERT_EQ(taken.size(), 2u);  // the snapshot and the resync event
  EXPECT_EQ(taken[0].type, 2);
  EXPECT_EQ(taken[1].type, 14);
  take_log_lines();

  s.on_book_message(snapshot(200).event(), 3 * kSec + 1'234 * kMs + 999'999);
  taken = h.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].last_update_id, 200u);
  EXPECT_TRUE(s.synced());
  EXPECT_EQ(s.out_of_sync_since(), 0);
  EXPECT_EQ(s.resync_start(), 0);
  EXPECT_TRUE(has_line(take_log_lines(), "INFO",
                       "venue-x: SYM book synced again after 1234 ms (1 re-subscriptions so far)"));
  s.on_book_message(delta(0, 201, 200).event(), 5 * kSec);
  EXPECT_EQ(h.take().size(), 1u);
  EXPECT_EQ(s.update_id(), 201u);
}

TEST(BookSyncLifecycle, TimeOutOfSyncCountsFromTheFirstOfSeveralResyncs) {
  Harness<ContinuityRule::previous_id> h;
  auto& s = h.sync();
  s.start(1 * kSec);
  s.on_book_message(snapshot(100).event(), 2 * kSec);
  s.on_book_message(delta(0, 110, 104).event(), 3 * kSec);
  s.force_resync(ResyncReason::ChecksumMismatch, 4 * kSec);
  s.tick(4 * kSec + 500 * kMs);
  EXPECT_EQ(s.resyncs(), 2u);
  EXPECT_EQ(s.resync_start(), 3 * kSec);
  take_log_lines();
  s.on_book_message(snapshot(300).event(), 5 * kSec);
  EXPECT_TRUE(has_line(take_log_lines(), "INFO",
                       "book synced again after 2000 ms (2 re-subscriptions so far)"));
}

TEST(BookSyncLifecycle, ResyncStartSurvivesStopAndIsLoggedAfterTheNextStart) {
  Harness<ContinuityRule::previous_id> h;
  auto& s = h.sync();
  s.start(1 * kSec);
  s.on_book_message(snapshot(100).event(), 2 * kSec);
  s.force_resync(ResyncReason::Explicit, 3 * kSec);
  s.stop();
  EXPECT_FALSE(s.active());
  h.take();
  s.on_book_message(snapshot(150).event(), 4 * kSec);  // inactive: ignored
  EXPECT_TRUE(h.take().empty());
  EXPECT_EQ(s.state(), BookSyncState::AwaitingSnapshot);
  take_log_lines();
  s.start(8 * kSec);
  EXPECT_EQ(s.out_of_sync_since(), 8 * kSec);
  s.on_book_message(snapshot(300).event(), 9 * kSec);
  EXPECT_TRUE(has_line(take_log_lines(), "INFO", "book synced again after 6000 ms"));
}

TEST(BookSyncLifecycle, NothingHappensBeforeStartOrAfterStop) {
  Harness<ContinuityRule::increasing> h;
  auto& s = h.sync();
  s.on_book_message(snapshot(100).event(), 1 * kSec);
  s.on_book_message(delta(0, 1, 0).event(), 1 * kSec);  // not even a venue reset
  s.tick(100 * kSec);
  EXPECT_TRUE(h.take().empty());
  EXPECT_EQ(s.state(), BookSyncState::NotStarted);
  EXPECT_EQ(s.resyncs(), 0u);
  EXPECT_EQ(h.resubscribes.calls, 0);
  EXPECT_EQ(s.update_id(), 0u);

  // Started, then stopped while waiting for a snapshot: the tick asks nothing either.
  s.start(200 * kSec);
  s.stop();
  s.tick(300 * kSec);
  s.on_book_message(delta(0, 1, 0).event(), 300 * kSec);
  EXPECT_EQ(h.resubscribes.calls, 0);
  EXPECT_EQ(s.resyncs(), 0u);
  EXPECT_TRUE(h.take().empty());
}

TEST(BookSyncLifecycle, IncreasingRuleTreatsUpdateOneAsAVenueResetEvenBeforeASnapshot) {
  Harness<ContinuityRule::increasing> h;
  auto& s = h.sync();
  s.start(1 * kSec);
  s.on_book_message(delta(0, 5, 0).event(), 2 * kSec);  // no snapshot yet: dropped quietly
  EXPECT_TRUE(h.take().empty());
  EXPECT_EQ(s.resyncs(), 0u);
  s.on_book_message(delta(0, 1, 0).event(), 2 * kSec);
  const auto taken = h.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].type, 14);
  EXPECT_EQ(taken[0].reason, static_cast<uint32_t>(ResyncReason::VenueReset));
  EXPECT_TRUE(has_line(take_log_lines(), "WARN",
                       "venue-x: SYM book resync (venue reset): book at update 0, next update 1"));
  EXPECT_EQ(h.resubscribes.calls, 1);
}

TEST(BookSyncOverflow, SnapshotRefusedByAFullRingResyncsRightAfterSyncing) {
  // 256 bytes of ring, a 128-byte message already waiting: the 192-byte snapshot cannot
  // go, the 128-byte resync event can.
  Harness<ContinuityRule::previous_id> h(1 * kSec, 256);
  std::vector<uint8_t> filler(128, 0);
  const uint32_t len = 128;
  std::memcpy(filler.data(), &len, 4);
  filler[4] = 99;
  ASSERT_TRUE(h.writer().push(filler.data()));
  auto& s = h.sync();
  s.start(1 * kSec);
  s.on_book_message(snapshot(100, 5).event(), 2 * kSec);
  EXPECT_TRUE(s.push_failed());
  EXPECT_EQ(s.state(), BookSyncState::AwaitingSnapshot);
  EXPECT_EQ(s.resyncs(), 1u);
  EXPECT_EQ(h.resubscribes.calls, 1);
  EXPECT_TRUE(has_line(take_log_lines(), "WARN",
                       "book resync (buffer overflow): book at update 100, next update 100"));
  const auto taken = h.take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].type, 14);
  EXPECT_EQ(taken[1].reason, static_cast<uint32_t>(ResyncReason::BufferOverflow));
}

TEST(BookSyncOverflow, DeltaRefusedByAFullRingResyncs) {
  Harness<ContinuityRule::previous_id> h(1 * kSec, 256);
  auto& s = h.sync();
  s.start(1 * kSec);
  s.on_book_message(snapshot(100).event(), 2 * kSec);
  std::vector<uint8_t> filler(128, 0);
  const uint32_t len = 128;
  std::memcpy(filler.data(), &len, 4);
  filler[4] = 99;
  ASSERT_TRUE(h.writer().push(filler.data()));  // the ring is full now
  take_log_lines();
  s.on_book_message(delta(0, 101, 100).event(), 2 * kSec);
  EXPECT_TRUE(s.push_failed());
  EXPECT_EQ(s.state(), BookSyncState::AwaitingSnapshot);
  EXPECT_EQ(s.resyncs(), 1u);
  EXPECT_TRUE(has_line(take_log_lines(), "WARN",
                       "book resync (buffer overflow): book at update 101, next update 101"));
  // Not even the resync event fits: the book still waits for a snapshot.
  const auto taken = h.take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].type, 2);
  EXPECT_EQ(taken[1].type, 99);
  EXPECT_EQ(h.writer().fulls.load(), 2u);
  s.on_book_message(delta(0, 102, 101).event(), 3 * kSec);
  EXPECT_TRUE(h.take().empty());
  s.on_book_message(snapshot(300).event(), 4 * kSec);
  EXPECT_TRUE(s.synced());
  EXPECT_EQ(h.take().size(), 1u);
}

TEST(BookSyncResubscribe, AtMostOncePerMinimumInterval) {
  Harness<ContinuityRule::previous_id> h(1 * kSec);
  auto& s = h.sync();
  s.start(10 * kSec);
  s.on_book_message(snapshot(100).event(), 10 * kSec);
  s.on_book_message(delta(0, 105, 103).event(), 10 * kSec);  // gap: first call at once
  EXPECT_EQ(h.resubscribes.calls, 1);
  EXPECT_EQ(s.last_resubscribe(), 10 * kSec);
  s.on_book_message(snapshot(200).event(), 10 * kSec + 200 * kMs);
  s.on_book_message(delta(0, 205, 203).event(), 10 * kSec + 500 * kMs);  // second gap
  EXPECT_EQ(s.resyncs(), 2u);
  EXPECT_EQ(h.resubscribes.calls, 1);
  EXPECT_TRUE(s.resubscribe_pending());
  s.on_book_message(delta(0, 206, 205).event(), 10 * kSec + 999 * kMs);  // dropped, too early
  s.tick(10 * kSec + 999 * kMs);
  EXPECT_EQ(h.resubscribes.calls, 1);
  s.tick(11 * kSec);  // the interval has passed
  EXPECT_EQ(h.resubscribes.calls, 2);
  EXPECT_FALSE(s.resubscribe_pending());
  EXPECT_EQ(s.resubscriptions(), 2u);
  // Still no snapshot: 10 s after the book fell out of sync (at 10.5 s) it asks again.
  s.tick(20 * kSec + 499 * kMs);
  EXPECT_EQ(h.resubscribes.calls, 2);
  s.tick(20 * kSec + 500 * kMs);
  EXPECT_EQ(h.resubscribes.calls, 3);
}

TEST(BookSyncResubscribe, BookWithoutASnapshotAsksAgainEveryTenSeconds) {
  Harness<ContinuityRule::previous_id> h(1 * kSec);
  auto& s = h.sync();
  s.start(100 * kSec);
  s.tick(109 * kSec);
  EXPECT_EQ(h.resubscribes.calls, 0);
  s.tick(110 * kSec);
  EXPECT_EQ(h.resubscribes.calls, 1);
  EXPECT_EQ(s.out_of_sync_since(), 110 * kSec);
  s.tick(119 * kSec + 999 * kMs);
  EXPECT_EQ(h.resubscribes.calls, 1);
  s.tick(120 * kSec);
  EXPECT_EQ(h.resubscribes.calls, 2);
  // A synced book never asks.
  s.on_book_message(snapshot(5).event(), 121 * kSec);
  s.tick(200 * kSec);
  EXPECT_EQ(h.resubscribes.calls, 2);
  EXPECT_EQ(s.resyncs(), 0u);
}

TEST(BookSyncSetUp, NullWriterIsRefused) {
  EXPECT_THROW(BookSync<ContinuityRule::none>(1, 0, nullptr, nullptr, nullptr, 0),
               std::invalid_argument);
}

}  // namespace
}  // namespace quovix::venues
