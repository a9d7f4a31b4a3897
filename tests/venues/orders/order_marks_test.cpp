#include "quovix/venues/orders/order_marks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include "support/test_units.hpp"

namespace quovix::venues {
namespace {

using ::quovix::test::kSec;

// The bytes settle reads: the type at 4 and the client order id at 64.
struct FakeEvent {
  uint8_t bytes[128] = {};
  FakeEvent(uint8_t type, uint64_t id) {
    bytes[4] = type;
    std::memcpy(bytes + 64, &id, 8);
  }
};

TEST(OrderMarksTest, NoteChainsIdsAndSequences) {
  OrderMarks m;
  m.note_sent(10, 1 * kSec);
  m.note_sent(11, 2 * kSec);
  ASSERT_EQ(m.count, 2u);
  EXPECT_EQ(m.at(0).client_order_id, 10u);
  EXPECT_EQ(m.at(0).previous_client_order_id, 0u);
  EXPECT_EQ(m.at(0).sequence, 1u);
  EXPECT_EQ(m.at(1).previous_client_order_id, 10u);
  EXPECT_EQ(m.at(1).sequence, 2u);
  EXPECT_EQ(m.at(1).sent_ns, 2 * kSec);
  EXPECT_EQ(m.last_client_order_id, 11u);
  EXPECT_EQ(m.last_sequence, 2u);
}

// 256 unanswered requests within 10 s: the 257th note drops the oldest.
TEST(OrderMarksTest, The257thNoteDropsTheOldest) {
  OrderMarks m;
  for (uint64_t i = 1; i <= 256; ++i) m.note_sent(i, kSec + static_cast<int64_t>(i));
  ASSERT_EQ(m.count, 256u);
  m.note_sent(257, 2 * kSec);
  EXPECT_EQ(m.count, 256u);
  EXPECT_EQ(m.at(0).client_order_id, 2u);
  EXPECT_EQ(m.at(255).client_order_id, 257u);
  EXPECT_EQ(m.at(255).sequence, 257u);
}

// Answered and 10 s old entries at the oldest end go at the next note; an unanswered
// young one stops the pruning even with answered ones behind it.
TEST(OrderMarksTest, NotePrunesFromTheOldestEnd) {
  OrderMarks m;
  m.note_sent(1, 0);
  m.note_sent(2, 5 * kSec);
  m.note_sent(3, 6 * kSec);
  m.settle(FakeEvent(5, 3).bytes);
  m.note_sent(4, 10 * kSec);  // 1 is 10 s old: dropped; 2 is young and unanswered: stop
  ASSERT_EQ(m.count, 3u);
  EXPECT_EQ(m.at(0).client_order_id, 2u);
  m.settle(FakeEvent(9, 2).bytes);
  m.note_sent(5, 11 * kSec);  // 2 and the answered 3 go
  ASSERT_EQ(m.count, 2u);
  EXPECT_EQ(m.at(0).client_order_id, 4u);
}

TEST(OrderMarksTest, SettleByEventType) {
  const struct {
    uint8_t type;
    bool settles;
  } cases[] = {{5, true}, {6, true}, {7, true}, {9, true}, {10, true},
               {8, false}, {13, false}, {14, false}, {28, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.type));
    OrderMarks m;
    m.note_sent(42, 0);
    m.settle(FakeEvent(c.type, 42).bytes);
    EXPECT_EQ(m.at(0).answered, c.settles ? 1 : 0);
    m.settle(FakeEvent(5, 43).bytes);  // no such id: nothing changes
    EXPECT_EQ(m.at(0).answered, c.settles ? 1 : 0);
  }
}

// An id noted twice: every event of that id settles only the older entry.
TEST(OrderMarksTest, DuplicateIdSettlesOldestFirst) {
  OrderMarks m;
  m.note_sent(7, 0);
  m.note_sent(8, 1);
  m.note_sent(7, 2);
  m.settle(FakeEvent(5, 7).bytes);
  EXPECT_EQ(m.at(0).answered, 1);
  EXPECT_EQ(m.at(2).answered, 0);
  m.settle(FakeEvent(9, 7).bytes);
  EXPECT_EQ(m.at(2).answered, 0);
}

TEST(OrderMarksTest, ReconcileWindow) {
  OrderMarks m;
  // Nothing noted: the window is the start.
  MarkWindow w = m.reconcile_window(0);
  EXPECT_EQ(w.client_order_id, 0u);
  EXPECT_EQ(w.sequence, 0u);

  m.note_sent(100, 1 * kSec);
  m.note_sent(101, 2 * kSec);
  m.note_sent(102, 3 * kSec);
  m.settle(FakeEvent(5, 100).bytes);
  // The oldest unanswered (101, sequence 2): the window stops just before it.
  w = m.reconcile_window(4 * kSec);
  EXPECT_EQ(w.client_order_id, 100u);
  EXPECT_EQ(w.sequence, 1u);

  // Everything answered or older than 10 s: the last request noted.
  m.settle(FakeEvent(6, 101).bytes);
  w = m.reconcile_window(13 * kSec);
  EXPECT_EQ(m.count, 0u);
  EXPECT_EQ(w.client_order_id, 102u);
  EXPECT_EQ(w.sequence, 3u);
}

// reconcile_window prunes like note_sent, but a full ring of young unanswered requests
// stays whole.
TEST(OrderMarksTest, ReconcileWindowKeepsAFullRing) {
  OrderMarks m;
  for (uint64_t i = 1; i <= 256; ++i) m.note_sent(i, kSec);
  const MarkWindow w = m.reconcile_window(2 * kSec);
  EXPECT_EQ(m.count, 256u);
  EXPECT_EQ(w.client_order_id, 0u);
  EXPECT_EQ(w.sequence, 0u);
}

}  // namespace
}  // namespace quovix::venues
