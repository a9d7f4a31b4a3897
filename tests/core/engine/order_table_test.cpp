/*
 * Exercises OrderTable through its public calls: admission, cancel, replace, fills, close, lookup
 * and the scans over live orders. A test usually admits orders into a fresh table, puts a slot
 * into the state it needs by writing the slot directly, makes one call, and then compares the
 * structures that must agree: slots, free chain, live list, client id index, per-instrument
 * aggregates and retired ring. Refused calls get the same treatment, to show that they leave these
 * structures alone. Expected slots and ids are often literal, because a new table hands out slots
 * 0, 1, 2 and ids counting from 1.
 */
#include "quovix/core/order_table.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>
#include "support/test_units.hpp"

namespace quovix {
namespace {

// Prices and quantities are both scaled by this, so 100 * kUnit is a price of 100 and kUnit / 2 is
// half a unit, with no floating point in the comparisons.
constexpr int64_t kUnit = 100'000'000;  // 1.0 in 1e-8
using ::quovix::test::kT0;
constexpr uint16_t kPrefix = 0x2A;
// The first id a table with kPrefix issues: prefix in the upper bits, order number 1 in the lower
// 32. Later ids are written as kFirstId + n, which is order number n + 1.
constexpr uint64_t kFirstId = (uint64_t{kPrefix} << 32) | 1;

// Side 0 is a buy and side 1 a sell. Fields not set here keep the defaults of OrderRequest, so
// tests that need tif, tag or the post-only and reduce-only marks set them on the result.
OrderRequest request(uint32_t instrument, uint8_t side, int64_t price, int64_t qty,
                     uint8_t type = 0) {
  OrderRequest r;
  r.instrument = instrument;
  r.venue = 1;
  r.side = side;
  r.order_type = type;
  r.price = price;
  r.qty = qty;
  return r;
}

// gtest builds a new fixture for each test, so every test starts with an empty table, its id
// counter at zero. That is what lets the tests name slot 0 or kFirstId outright.
class OrderTableTest : public testing::Test {
 protected:
  std::unique_ptr<OrderTable> t = std::make_unique<OrderTable>(kPrefix);

  // Admits under account 1 and leaves the order PendingNew. A refusal is reported by EXPECT, which
  // does not stop the test, so the slot returned is only meaningful when the admission went
  // through.
  uint32_t admit(uint32_t instrument, uint8_t side, int64_t price, int64_t qty,
                 uint8_t type = 0, int64_t now = kT0) {
    const NewAdmission a = t->admit_new(request(instrument, side, price, qty, type), 1, now);
    EXPECT_EQ(a.reason, RejectReason::None);
    return a.slot;
  }
  // Acknowledged, as the lifecycle would leave it.
  uint32_t admit_live(uint32_t instrument, uint8_t side, int64_t price, int64_t qty) {
    const uint32_t i = admit(instrument, side, price, qty);
    // Writes the state straight into the slot, without an acknowledgement call, so the
    // acknowledgement times in timing() stay at zero unless a test sets them.
    t->slot(i).state = static_cast<uint8_t>(OrderState::Live);
    return i;
  }
  // For tests that care about the table after a close and not about the reported view, which is
  // built here and dropped. A nonzero mark sets the reconciled flag on the retired order.
  void close(uint32_t i, OrderState state = OrderState::Canceled, uint8_t mark = 0) {
    OrderView v = empty_order_view();
    t->close_order(v, i, state, mark);
  }
};

// Ids with the given home position in the index, found by search.
std::vector<uint64_t> ids_with_home(uint32_t home, size_t n, uint64_t from = 1) {
  std::vector<uint64_t> out;
  for (uint64_t id = from; out.size() < n; ++id) {
    if (client_index_home(id) == home) out.push_back(id);
  }
  return out;
}

// zero_object and copy_object over sizes below, at and past 64-byte pieces, each
// object between guard bytes that must stay as they were.
template <size_t N>
void check_object_helpers() {
  SCOPED_TRACE(N);
  struct Block {
    uint8_t b[N];
  };
  // All members are byte arrays, so there is no padding and the guards lie directly against the
  // block. A write one byte too far on either side lands in a guard.
  struct Framed {
    uint8_t before[16];
    Block block;
    uint8_t after[16];
  };
  Framed dst;
  // The fill is nonzero, so a byte that zero_object skips still reads 0xC3 and fails the loop
  // below.
  std::memset(&dst, 0xC3, sizeof dst);
  zero_object(dst.block);
  for (size_t k = 0; k < N; ++k) ASSERT_EQ(dst.block.b[k], 0) << "zeroed byte " << k;
  Block src;
  // The factor 7 is odd, so the values repeat only after 256 bytes and a piece copied to the wrong
  // place shows. Byte 0 holds 1, while byte 64 holds 449 mod 256 = 193.
  for (size_t k = 0; k < N; ++k) src.b[k] = static_cast<uint8_t>(k * 7 + 1);
  copy_object(dst.block, src);
  for (size_t k = 0; k < N; ++k) ASSERT_EQ(dst.block.b[k], src.b[k]) << "copied byte " << k;
  for (size_t k = 0; k < 16; ++k) {
    ASSERT_EQ(dst.before[k], 0xC3);
    ASSERT_EQ(dst.after[k], 0xC3);
  }
}

// 8 and 40 are less than one 64-byte piece; 64, 128 and 192 are whole pieces; 100 leaves a tail of
// 36 and 288 is four pieces and a tail of 32.
TEST(OrderObjects, ZeroAndCopyTouchExactlyTheObject) {
  check_object_helpers<8>();
  check_object_helpers<40>();
  check_object_helpers<64>();
  check_object_helpers<100>();
  check_object_helpers<128>();
  check_object_helpers<192>();
  check_object_helpers<288>();
}

TEST_F(OrderTableTest, ClientIdsArePrefixShiftedAndCountFromOne) {
  EXPECT_EQ(t->next_client_id(), kFirstId);
  EXPECT_EQ(t->next_client_id(), kFirstId + 1);
  EXPECT_EQ(t->ids_issued(), 2u);
  // next_client_id and admit_new draw on the same counter: two ids were taken above, so this
  // admission gets number 3.
  const NewAdmission a = t->admit_new(request(0, 0, 100 * kUnit, kUnit), 3, kT0);
  EXPECT_EQ(a.client_id, (uint64_t{kPrefix} << 32) | 3);
  EXPECT_EQ(t->slot(a.slot).client_id, a.client_id);

  OrderTable zero_prefix(0);
  // With prefix 0 the id is the bare order number. Counting from 1 keeps even this table from
  // issuing 0, which the index refuses as an id.
  EXPECT_EQ(zero_prefix.next_client_id(), 1u);
}

// The order number has 32 bits. Once 0xFFFFFFFF is issued, a further number would carry into the
// prefix and turn 0x2A into 0x2B, so the table must refuse. The counter is set close to the end to
// reach this without issuing billions of ids.
TEST_F(OrderTableTest, IdsExhaustOneBelowTheLimit) {
  t->set_ids_issued(t->id_limit() - 1);
  const NewAdmission last = t->admit_new(request(0, 0, 100 * kUnit, kUnit), 0, kT0);
  ASSERT_EQ(last.reason, RejectReason::None);
  EXPECT_EQ(last.client_id, (uint64_t{kPrefix} << 32) | 0xFFFFFFFFull);

  const NewAdmission next = t->admit_new(request(0, 0, 100 * kUnit, kUnit), 0, kT0);
  EXPECT_EQ(next.reason, RejectReason::PoolExhausted);
  // Running out of ids and running out of slots share the PoolExhausted reason; this flag tells
  // them apart. The refusal must also leave the counter at the limit, or a later attempt could
  // start issuing again.
  EXPECT_TRUE(next.ids_exhausted);
  EXPECT_EQ(t->live_count(), 1u);
  EXPECT_EQ(t->index_count(), 1u);
  EXPECT_EQ(t->ids_issued(), t->id_limit());

  t->slot(last.slot).state = static_cast<uint8_t>(OrderState::Live);
  // A replace needs a new client id as well, so it is refused in the same way. The order must stay
  // Live: a slot left PendingReplace would wait for an answer to a request that was never made.
  const ReplaceAdmission r = t->begin_replace(last.slot, 99 * kUnit, kUnit, kT0);
  EXPECT_EQ(r.reason, RejectReason::PoolExhausted);
  EXPECT_TRUE(r.ids_exhausted);
  EXPECT_EQ(t->slot(last.slot).state, static_cast<uint8_t>(OrderState::Live));
}

TEST_F(OrderTableTest, AdmissionFillsSlotTimingListsAndIndex) {
  OrderRequest r = request(7, 1, 250 * kUnit, 3 * kUnit);
  r.tif = 1;
  r.post_only = 1;
  r.reduce_only = 1;
  r.tag = quote_tag(1, 2);
  // Slot 0 is the one the admission will take. Planting a reservation there shows that admission
  // clears it; otherwise the new order would inherit an amount of 55 that it never reserved.
  t->reservation(0) = SlotReservation{55, true};  // a previous occupant's leftover
  const NewAdmission a = t->admit_new(r, 4, kT0 + 9);
  ASSERT_EQ(a.reason, RejectReason::None);
  EXPECT_EQ(a.slot, 0u);
  const OrderSlot& s = t->slot(a.slot);
  EXPECT_EQ(s.client_id, kFirstId);
  EXPECT_EQ(s.instrument, 7u);
  EXPECT_EQ(s.venue, 4);  // the account, not the instrument's venue
  EXPECT_EQ(s.side, 1);
  EXPECT_EQ(s.order_type, 0);
  EXPECT_EQ(s.tif, 1);
  EXPECT_EQ(s.state, static_cast<uint8_t>(OrderState::PendingNew));
  EXPECT_EQ(s.flags, kSlotPostOnly | kSlotReduceOnly);
  EXPECT_EQ(s.tag, quote_tag(1, 2));
  EXPECT_EQ(s.price, 250 * kUnit);
  EXPECT_EQ(s.qty, 3 * kUnit);
  EXPECT_EQ(s.filled, 0);
  EXPECT_EQ(s.send_ns, kT0 + 9);
  EXPECT_EQ(s.venue_order_id_len, 0);
  EXPECT_EQ(t->timing(0).sent_ns, kT0 + 9);
  EXPECT_EQ(t->timing(0).venue_ack_ns, 0);
  EXPECT_EQ(t->reservation(0).amount, 0);
  EXPECT_FALSE(t->reservation(0).reserved);
  EXPECT_TRUE(t->is_live(0));
  EXPECT_EQ(t->live_count(), 1u);
  ASSERT_EQ(t->live_list().size(), 1u);
  EXPECT_EQ(t->live_list()[0], 0u);
  EXPECT_EQ(t->live_position(0), 0u);
  EXPECT_EQ(t->find_id(kFirstId), 0u);
  // Slot 0 has left the free chain, so its successor is now the head.
  EXPECT_EQ(t->free_head(), 1u);
  EXPECT_EQ(t->open_orders(), 1u);
  EXPECT_EQ(t->orders_placed(), 1u);
  EXPECT_EQ(t->working(7), 1);
  EXPECT_EQ(t->open_qty(7, 1), 3 * kUnit);
  EXPECT_EQ(t->best_price(7, 1), 250 * kUnit);
}

// Every byte of a slot not set from the request is zero, whatever the last order there
// left: the slot is compared whole against one built by hand.
TEST_F(OrderTableTest, AReusedSlotKeepsNothingOfItsLastOrder) {
  const uint32_t first = admit_live(3, 0, 99 * kUnit, 2 * kUnit);
  // Every field written from here on is one that the second order does not set, so any value that
  // survives can only come from this order.
  OrderSlot& old = t->slot(first);
  std::memcpy(old.venue_order_id, "OLD-VENUE-ORDER-ID-0123456789-abcdefghij", kVenueOrderIdBytes);
  old.venue_order_id_len = 40;
  old.reject_reason = 9;
  old.cancel_rejects = 3;
  old.filled = kUnit;
  old.pending_id = 77;
  old.pending_price = 98 * kUnit;
  old.pending_qty = 5 * kUnit;
  close(first);
  // What the free chain leaves in the first word aside, a freed slot may hold anything.
  std::memset(reinterpret_cast<uint8_t*>(&t->slot(first)) + 4, 0xA5, sizeof(OrderSlot) - 4);

  OrderRequest r = request(5, 1, 101 * kUnit, 4 * kUnit);
  r.tif = 2;
  r.tag = 0x1234;
  const NewAdmission a = t->admit_new(r, 2, kT0 + 5);
  ASSERT_EQ(a.reason, RejectReason::None);
  ASSERT_EQ(a.slot, first);  // the free list hands the slot back first

  OrderSlot want;
  // Clearing the whole object, not just its fields, also zeroes any padding. The comparison below
  // runs over raw bytes and would otherwise read indeterminate ones.
  std::memset(&want, 0, sizeof want);
  want.client_id = a.client_id;
  want.instrument = 5;
  want.venue = 2;
  want.side = 1;
  want.tif = 2;
  want.state = static_cast<uint8_t>(OrderState::PendingNew);
  want.tag = 0x1234;
  want.price = 101 * kUnit;
  want.qty = 4 * kUnit;
  want.send_ns = kT0 + 5;
  const auto* got = reinterpret_cast<const uint8_t*>(&t->slot(a.slot));
  const auto* exp = reinterpret_cast<const uint8_t*>(&want);
  // Compared byte by byte with EXPECT so that a failure lists each differing offset, which points
  // to the field that was not reset.
  for (size_t k = 0; k < sizeof(OrderSlot); ++k) {
    EXPECT_EQ(got[k], exp[k]) << "byte " << k;
  }
}

// Admission can fail at several steps, and each refusal has to undo or avoid what earlier steps
// did. The id counter is the exception: a refused admission may still use up a number.
TEST_F(OrderTableTest, RefusalsLeaveTheTableAsItWas) {
  // Instrument outside the aggregates.
  NewAdmission a = t->admit_new(request(256, 0, kUnit, kUnit), 0, kT0);
  // Index 256 is the first one past the aggregates, whose valid instruments are 0 to 255.
  EXPECT_EQ(a.reason, RejectReason::InstrumentDisabled);
  // The next id already indexed (an id the venue side reported, say).
  ASSERT_TRUE(t->insert_id(kFirstId + 1, kNoSlot));
  a = t->admit_new(request(0, 0, kUnit, kUnit), 0, kT0);
  // The refused admission above already used number 1, so this one draws number 2, the id just
  // planted. The index count of 1 below is that planted entry alone.
  EXPECT_EQ(a.reason, RejectReason::DuplicateId);
  EXPECT_EQ(t->live_count(), 0u);
  EXPECT_EQ(t->free_head(), 0u);
  EXPECT_EQ(t->index_count(), 1u);
  EXPECT_EQ(t->working(0), 0);
  // Neither the duplicate entry nor a free slot reads as a live order.
  EXPECT_EQ(t->find_id(kFirstId + 1), kNoSlot);
}

TEST_F(OrderTableTest, The4097thWorkingOrderIsRefusedAndChangesNothing) {
  for (uint32_t k = 0; k < kOrderSlots; ++k) {
    // Instruments take turns over k % 4 and sides over k & 1, so instruments 0 and 2 hold only
    // buys and 1 and 3 only sells, at prices from 100 to 149.
    ASSERT_EQ(t->admit_new(request(k % 4, k & 1, (100 + k % 50) * kUnit, kUnit), 0, kT0).reason,
              RejectReason::None)
        << k;
  }
  ASSERT_EQ(t->free_head(), kNoSlot);
  std::vector<InstrumentOrders> before;
  for (uint32_t i = 0; i < 4; ++i) before.push_back(t->instrument(i));
  const uint64_t index_before = t->index_count();

  // A buy at 200 is above every price in the table, so if the refused order reached the
  // aggregates, even briefly without being undone, instrument 0 would show a new best buy in the
  // byte comparison below.
  const NewAdmission a = t->admit_new(request(0, 0, 200 * kUnit, kUnit), 0, kT0);
  EXPECT_EQ(a.reason, RejectReason::PoolExhausted);
  EXPECT_FALSE(a.ids_exhausted);
  EXPECT_EQ(t->live_count(), kOrderSlots);
  EXPECT_EQ(t->live_list().size(), kOrderSlots);
  EXPECT_EQ(t->index_count(), index_before);
  // Number 4097, the id the refused order would have had, must not stay in the index without a
  // slot behind it.
  EXPECT_FALSE(t->contains_id(kFirstId + kOrderSlots));
  EXPECT_EQ(t->free_head(), kNoSlot);
  EXPECT_EQ(t->open_orders(), kOrderSlots);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::memcmp(&before[i], &t->instrument(i), sizeof(InstrumentOrders)), 0) << i;
  }
}

// Here a slot is free but the index is at its entry limit, so admission fails after the pool could
// already have given a slot. The slot must return to the head of the chain, with its live bit and
// list entry gone.
TEST_F(OrderTableTest, FullIndexRollsTheSlotBack) {
  // Entries of orders that have not left the index (pending replacements, say).
  uint64_t id = uint64_t{1} << 40;
  while (t->index_count() < kClientIndexMaxEntries) ASSERT_TRUE(t->insert_id(id++, kNoSlot));
  // The limit is on entries, and insert_id reports it by returning false without adding anything.
  EXPECT_FALSE(t->insert_id(id, kNoSlot));

  const NewAdmission a = t->admit_new(request(0, 0, kUnit, kUnit), 0, kT0);
  EXPECT_EQ(a.reason, RejectReason::PoolExhausted);
  EXPECT_EQ(t->live_count(), 0u);
  EXPECT_EQ(t->live_word(0), 0u);
  EXPECT_EQ(t->free_head(), 0u);
  EXPECT_TRUE(t->live_list().empty());
  EXPECT_EQ(t->index_count(), kClientIndexMaxEntries);
  // The free chain is intact: the next admissions take slots 0 and 1 in order.
  ASSERT_TRUE(t->erase_id(uint64_t{1} << 40));
  // Two entries are removed because each of the two admissions below needs one place in the index.
  ASSERT_TRUE(t->erase_id((uint64_t{1} << 40) + 1));
  EXPECT_EQ(t->admit_new(request(0, 0, kUnit, kUnit), 0, kT0).slot, 0u);
  EXPECT_EQ(t->admit_new(request(0, 0, kUnit, kUnit), 0, kT0).slot, 1u);
}

TEST_F(OrderTableTest, CancelStateChecks) {
  struct Case {
    OrderState state;
    RejectReason want;
  } cases[] = {
      {OrderState::PendingNew, RejectReason::InvalidState},
      {OrderState::Live, RejectReason::None},
      {OrderState::PartiallyFilled, RejectReason::None},
      {OrderState::PendingCancel, RejectReason::InvalidState},
      {OrderState::PendingReplace, RejectReason::InvalidState},
  };
  // Each case admits its own order and earlier ones stay in place, so the cases use slots 0 to 4
  // and do not affect each other.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    const uint32_t i = admit(0, 0, kUnit, kUnit);
    t->slot(i).state = static_cast<uint8_t>(c.state);
    EXPECT_EQ(t->begin_cancel(i), c.want);
    // A refused cancel must leave the state as it was; only an accepted one moves the slot to
    // PendingCancel.
    EXPECT_EQ(t->slot(i).state, static_cast<uint8_t>(c.want == RejectReason::None
                                                         ? OrderState::PendingCancel
                                                         : c.state));
  }
  // One past the last slot. The range has to be tested before the slot is read, since this index
  // has no slot behind it.
  EXPECT_EQ(t->begin_cancel(kOrderSlots), RejectReason::UnknownOrder);
  EXPECT_EQ(t->begin_cancel(100), RejectReason::UnknownOrder);  // free
}

TEST_F(OrderTableTest, CancelOfPendingNewThenTwiceAfterTheAck) {
  const uint32_t i = admit(0, 0, kUnit, kUnit);
  EXPECT_EQ(t->begin_cancel(i), RejectReason::InvalidState);
  t->slot(i).state = static_cast<uint8_t>(OrderState::Live);
  // The same call that was refused before the acknowledgement now succeeds, and the next one is
  // refused because the slot is already PendingCancel. One order therefore cannot send two
  // cancels.
  EXPECT_EQ(t->begin_cancel(i), RejectReason::None);
  EXPECT_EQ(t->begin_cancel(i), RejectReason::InvalidState);
  EXPECT_EQ(t->slot(i).state, static_cast<uint8_t>(OrderState::PendingCancel));
}

TEST_F(OrderTableTest, ReplaceStateAndVenueChecks) {
  // One flag per venue; only venue 1 lacks replace support.
  const uint8_t supports[8] = {1, 0, 1, 1, 1, 1, 1, 1};
  struct Case {
    OrderState state;
    uint8_t venue;
    RejectReason want;
  } cases[] = {
      {OrderState::PendingNew, 0, RejectReason::InvalidState},
      {OrderState::Live, 0, RejectReason::None},
      {OrderState::PartiallyFilled, 0, RejectReason::None},
      {OrderState::PendingCancel, 0, RejectReason::InvalidState},
      {OrderState::PendingReplace, 0, RejectReason::InvalidState},
      {OrderState::Live, 1, RejectReason::VenueReject},  // supports_replace off
      {OrderState::Live, 8, RejectReason::VenueReject},  // no such venue
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.state) << " venue " << int(c.venue));
    // The account argument is what ends up in the slot's venue field, and check_replace looks the
    // flag up by that field. Venue 8 is one past the eight flags, so it must be turned away before
    // the array is read.
    const NewAdmission a = t->admit_new(request(0, 0, kUnit, kUnit), c.venue, kT0);
    ASSERT_EQ(a.reason, RejectReason::None);
    t->slot(a.slot).state = static_cast<uint8_t>(c.state);
    EXPECT_EQ(t->check_replace(a.slot, std::span<const uint8_t, 8>(supports)), c.want);
  }
  EXPECT_EQ(t->check_replace(kOrderSlots, std::span<const uint8_t, 8>(supports)),
            RejectReason::UnknownOrder);
  // In range but free: the cases above took slots 0 to 6.
  EXPECT_EQ(t->check_replace(200, std::span<const uint8_t, 8>(supports)),
            RejectReason::UnknownOrder);
}

TEST_F(OrderTableTest, BeginReplaceIndexesTheNewIdAndMarksTheSlot) {
  const uint32_t i = admit_live(2, 0, 100 * kUnit, 2 * kUnit);
  const ReplaceAdmission r = t->begin_replace(i, 101 * kUnit, 3 * kUnit, kT0 + 50);
  ASSERT_EQ(r.reason, RejectReason::None);
  EXPECT_EQ(r.new_client_id, kFirstId + 1);
  const OrderSlot& s = t->slot(i);
  EXPECT_EQ(s.state, static_cast<uint8_t>(OrderState::PendingReplace));
  EXPECT_EQ(s.pending_id, kFirstId + 1);
  EXPECT_EQ(s.pending_price, 101 * kUnit);
  EXPECT_EQ(s.pending_qty, 3 * kUnit);
  // The working order stays until the venue acknowledges.
  EXPECT_EQ(s.client_id, kFirstId);
  EXPECT_EQ(s.price, 100 * kUnit);
  EXPECT_EQ(t->open_qty(2, 0), 2 * kUnit);
  EXPECT_EQ(t->timing(i).replace_sent_ns, kT0 + 50);
  EXPECT_EQ(t->find_id(kFirstId), i);
  EXPECT_EQ(t->find_id(kFirstId + 1), i);
  // While the replace is pending, one order has two index entries, so a report under either id
  // finds the same slot.
  EXPECT_EQ(t->index_count(), 2u);

  // Re-checked: the second replace finds the slot PendingReplace, and a free slot is unknown.
  EXPECT_EQ(t->begin_replace(i, kUnit, kUnit, kT0).reason, RejectReason::InvalidState);
  EXPECT_EQ(t->begin_replace(300, kUnit, kUnit, kT0).reason, RejectReason::UnknownOrder);
  // A new id already indexed.
  const uint32_t j = admit_live(2, 0, 99 * kUnit, kUnit);
  // The next id is worked out from the counter because the refused replaces above may have moved
  // it. It is read after j is admitted, as that admission takes a number too.
  ASSERT_TRUE(t->insert_id(t->ids_issued() + 1 + (uint64_t{kPrefix} << 32), kNoSlot));
  EXPECT_EQ(t->begin_replace(j, kUnit, kUnit, kT0).reason, RejectReason::DuplicateId);
  EXPECT_EQ(t->slot(j).state, static_cast<uint8_t>(OrderState::Live));
}

// Colliding ids go to the next unused position. Erasing closes the gap by moving later entries
// back, so a lookup can stop at the first unused entry. An entry may move into the hole only if
// the hole is not before its home.
TEST_F(OrderTableTest, IndexProbesCollidingIdsAndShiftsBackOnErase) {
  const uint32_t h = 777;
  const std::vector<uint64_t> same = ids_with_home(h, 3);
  const uint64_t next_home = ids_with_home(h + 1, 1)[0];
  for (uint64_t id : same) ASSERT_TRUE(t->insert_id(id, static_cast<uint32_t>(id & 0xFFF)));
  ASSERT_TRUE(t->insert_id(next_home, 9));
  EXPECT_FALSE(t->insert_id(same[1], 1));  // already there
  EXPECT_FALSE(t->insert_id(0, 1));        // 0 is no id
  // Three ids share home 777 and fill 777 to 779. The id whose home is 778 finds it taken and goes
  // on to 780.
  EXPECT_EQ(t->index_entry(h).client_id, same[0]);
  EXPECT_EQ(t->index_entry(h + 1).client_id, same[1]);
  EXPECT_EQ(t->index_entry(h + 2).client_id, same[2]);
  EXPECT_EQ(t->index_entry(h + 3).client_id, next_home);  // pushed past its home

  ASSERT_TRUE(t->erase_id(same[0]));
  EXPECT_FALSE(t->erase_id(same[0]));
  // The hole at 777 is filled from 778, that one from 779, and so on; the last id moves from 780
  // to 779, still at or past its home of 778, and 780 becomes unused.
  EXPECT_EQ(t->index_entry(h).client_id, same[1]);
  EXPECT_EQ(t->index_entry(h + 1).client_id, same[2]);
  EXPECT_EQ(t->index_entry(h + 2).client_id, next_home);
  EXPECT_EQ(t->index_entry(h + 3).used, 0);
  EXPECT_EQ(t->index_count(), 3u);

  // The probe from 777 passes three used entries and lands at 780. Erasing same[2] at 778 then
  // pulls next_home back from 779 and same[0] from 780.
  ASSERT_TRUE(t->insert_id(same[0], 5));
  EXPECT_EQ(t->index_entry(h + 3).client_id, same[0]);
  ASSERT_TRUE(t->erase_id(same[2]));
  // next_home sits at its own home now and must not move before it.
  EXPECT_EQ(t->index_entry(h + 1).client_id, next_home);
  EXPECT_EQ(t->index_entry(h + 2).client_id, same[0]);
  for (uint64_t id : {same[0], same[1], next_home}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(t->contains_id(id));
  }
  EXPECT_FALSE(t->contains_id(same[2]));
}

// The last position is followed by position 0, so an entry's number can be lower than its home's.
// Distances have to be taken around the ring: here an entry at 0 belongs at the last position and
// must move back into the hole there.
TEST_F(OrderTableTest, IndexEraseAcrossTheWrap) {
  const std::vector<uint64_t> last = ids_with_home(kClientIndexEntries - 1, 2);
  const uint64_t first = ids_with_home(0, 1)[0];
  ASSERT_TRUE(t->insert_id(last[0], 1));
  ASSERT_TRUE(t->insert_id(last[1], 2));  // wraps to 0
  ASSERT_TRUE(t->insert_id(first, 3));    // home 0 taken: 1
  EXPECT_EQ(t->index_entry(0).client_id, last[1]);
  EXPECT_EQ(t->index_entry(1).client_id, first);
  ASSERT_TRUE(t->erase_id(last[0]));
  EXPECT_EQ(t->index_entry(kClientIndexEntries - 1).client_id, last[1]);
  EXPECT_EQ(t->index_entry(0).client_id, first);
  EXPECT_EQ(t->index_entry(1).used, 0);
  EXPECT_TRUE(t->contains_id(last[1]));
  EXPECT_TRUE(t->contains_id(first));
}

// The second id of the last home sits at 0, one step past its home and two steps past the hole.
// Moving it two steps back would put it before its home, where a lookup starting at that home
// would miss it.
TEST_F(OrderTableTest, IndexEraseKeepsAWrappedEntryWhoseHomeFollowsTheHole) {
  const uint64_t before_last = ids_with_home(kClientIndexEntries - 2, 1)[0];
  const std::vector<uint64_t> last = ids_with_home(kClientIndexEntries - 1, 2);
  ASSERT_TRUE(t->insert_id(before_last, 1));
  ASSERT_TRUE(t->insert_id(last[0], 2));
  ASSERT_TRUE(t->insert_id(last[1], 3));  // wraps to 0
  ASSERT_TRUE(t->erase_id(before_last));
  // Both entries past the hole have homes after it: neither may move into it.
  EXPECT_EQ(t->index_entry(kClientIndexEntries - 2).used, 0);
  EXPECT_EQ(t->index_entry(kClientIndexEntries - 1).client_id, last[0]);
  EXPECT_EQ(t->index_entry(0).client_id, last[1]);
  EXPECT_TRUE(t->contains_id(last[0]));
  EXPECT_TRUE(t->contains_id(last[1]));
}

TEST_F(OrderTableTest, CloseFreesTheSlotRetiresTheOrderAndFixesAggregates) {
  const uint32_t a = admit_live(3, 0, 100 * kUnit, kUnit);
  const uint32_t b = admit_live(3, 0, 101 * kUnit, 2 * kUnit);
  const uint32_t c = admit_live(3, 1, 105 * kUnit, kUnit);
  // set_filled returns how much was added, not the new total. Open quantity falls by the same
  // amount: 1 + 2 - 0.5 = 2.5.
  ASSERT_EQ(t->set_filled(b, kUnit / 2), kUnit / 2);
  EXPECT_EQ(t->open_qty(3, 0), kUnit + 2 * kUnit - kUnit / 2);
  t->timing(b).venue_ack_ns = kT0 + 3;
  t->timing(b).local_ack_ns = kT0 + 4;
  // Gives the order a second index entry, as a pending replace would. Close must remove both ids,
  // or 0x99 would keep pointing at a slot that later holds another order.
  t->slot(b).pending_id = 0x99;
  ASSERT_TRUE(t->insert_id(0x99, b));

  OrderView v = empty_order_view();
  v.state_before = t->slot(b).state;
  t->close_order(v, b, OrderState::Canceled, 1);

  EXPECT_TRUE(v.closed);
  EXPECT_TRUE(v.changed);
  EXPECT_EQ(v.live_slot, kNoSlot);
  EXPECT_EQ(v.slot_index, b);
  // The view keeps the order as it was at the close, although the slot itself is already back in
  // the free chain and may be handed out again.
  EXPECT_EQ(v.slot.client_id, kFirstId + 1);
  EXPECT_EQ(v.slot.state, static_cast<uint8_t>(OrderState::Canceled));
  EXPECT_EQ(v.slot.filled, kUnit / 2);
  EXPECT_EQ(v.timing[0], kT0);
  EXPECT_EQ(v.timing[1], kT0 + 3);
  EXPECT_EQ(v.timing[2], kT0 + 4);
  EXPECT_FALSE(t->is_live(b));
  EXPECT_EQ(t->free_head(), b);
  EXPECT_EQ(t->live_count(), 2u);
  EXPECT_EQ(t->open_orders(), 2u);
  EXPECT_EQ(t->orders_placed(), 3u);
  EXPECT_EQ(t->counters().canceled_closes, 1u);
  EXPECT_FALSE(t->contains_id(kFirstId + 1));
  EXPECT_FALSE(t->contains_id(0x99));
  // Four entries before the close, less the order's own id and its pending id.
  EXPECT_EQ(t->index_count(), 2u);
  EXPECT_EQ(t->working(3), 2);
  EXPECT_EQ(t->open_qty(3, 0), kUnit);
  // The closed order held the best buy at 101, so the best must be found again among the remaining
  // buys, which leaves 100.
  EXPECT_EQ(t->best_price(3, 0), 100 * kUnit);
  EXPECT_EQ(t->best_price(3, 1), 105 * kUnit);
  // The last entry of the dense list took the freed position.
  ASSERT_EQ(t->live_list().size(), 2u);
  EXPECT_EQ(t->live_list()[0], a);
  EXPECT_EQ(t->live_list()[1], c);
  EXPECT_EQ(t->live_position(c), 1u);
  EXPECT_EQ(t->live_position(b), kNoSlot);

  // Retired with the reconcile mark; found there by id.
  ASSERT_EQ(t->retired_next() - t->retired_first(), 1u);
  OrderView f = empty_order_view();
  // The return value is the live slot, so it is kNoSlot for a retired order as well as an unknown
  // one. Callers tell the two apart by known in the view.
  EXPECT_EQ(t->find_order(kFirstId + 1, f), kNoSlot);
  EXPECT_TRUE(f.known);
  EXPECT_EQ(f.live_slot, kNoSlot);
  EXPECT_EQ(f.slot.instrument, 3u);
  EXPECT_EQ(f.slot.price, 101 * kUnit);
  EXPECT_EQ(f.slot.qty, 2 * kUnit);
  EXPECT_EQ(f.slot.filled, kUnit / 2);
  EXPECT_EQ(f.slot.state, static_cast<uint8_t>(OrderState::Canceled));
  EXPECT_EQ(f.slot.flags & kSlotReconciled, kSlotReconciled);

  // Closing the free slot again does nothing.
  OrderView again = empty_order_view();
  // A second close must not push the slot onto the free chain again, since it would then be given
  // to two orders.
  t->close_order(again, b, OrderState::Canceled, 0);
  EXPECT_FALSE(again.closed);
  EXPECT_EQ(t->counters().canceled_closes, 1u);
  EXPECT_EQ(t->free_head(), b);

  // A live id is found live.
  OrderView l = empty_order_view();
  EXPECT_EQ(t->find_order(kFirstId, l), a);
  EXPECT_TRUE(l.known);
  EXPECT_EQ(l.live_slot, a);
  OrderView none = empty_order_view();
  EXPECT_EQ(t->find_order(12345, none), kNoSlot);
  EXPECT_FALSE(none.known);
}

// The expected figures are in whole units and check() scales them. A best price of 0 means no
// priced order on that side.
TEST_F(OrderTableTest, AggregatesFollowAdmissionsFillsReplacesAndCloses) {
  struct Step {
    const char* what;
    int64_t best_buy, best_sell, open_buy, open_sell;
    int32_t working;
  };
  // The market sell adds 3 to the open sells but leaves the best sell at 110, since its price of 0
  // must not count. After the replace to 99 x 6 with 2 kept, the open buys are 10 + (6 - 2) = 14
  // and the best buy falls back to 100.
  std::vector<Step> want = {
      {"buy 10 @ 100", 100, 0, 10, 0, 1},
      {"buy 5 @ 102", 102, 0, 15, 0, 2},
      {"sell 4 @ 110", 102, 110, 15, 4, 3},
      {"market sell 3", 102, 110, 15, 7, 4},
      {"sell 1 @ 108", 102, 108, 15, 8, 5},
      {"fill 2 of buy @ 102", 102, 108, 13, 8, 5},
      {"replace buy @ 102 to 99 x 6 keeping 2", 100, 108, 14, 8, 5},
      {"replace buy @ 100 to 103 x 10", 103, 108, 14, 8, 5},
      {"close sell @ 108", 103, 110, 14, 7, 4},
      {"close buy @ 103", 99, 110, 4, 7, 3},
  };
  std::vector<uint32_t> s;
  auto check = [&](size_t k) {
    SCOPED_TRACE(want[k].what);
    EXPECT_EQ(t->best_price(5, 0), want[k].best_buy * kUnit);
    EXPECT_EQ(t->best_price(5, 1), want[k].best_sell * kUnit);
    EXPECT_EQ(t->open_qty(5, 0), want[k].open_buy * kUnit);
    EXPECT_EQ(t->open_qty(5, 1), want[k].open_sell * kUnit);
    EXPECT_EQ(t->working(5), want[k].working);
  };
  s.push_back(admit_live(5, 0, 100 * kUnit, 10 * kUnit));
  check(0);
  s.push_back(admit_live(5, 0, 102 * kUnit, 5 * kUnit));
  check(1);
  s.push_back(admit_live(5, 1, 110 * kUnit, 4 * kUnit));
  check(2);
  s.push_back(admit(5, 1, 0, 3 * kUnit, static_cast<uint8_t>(OrderType::Market)));
  check(3);
  s.push_back(admit_live(5, 1, 108 * kUnit, kUnit));
  check(4);
  ASSERT_EQ(t->set_filled(s[1], 2 * kUnit), 2 * kUnit);
  // Filled only goes up. A lower total adds nothing, returns 0 and leaves the open quantity at 13.
  EXPECT_EQ(t->set_filled(s[1], kUnit), 0);  // never lowered
  check(5);
  ASSERT_EQ(t->begin_replace(s[1], 99 * kUnit, 6 * kUnit, kT0).reason, RejectReason::None);
  // The second argument keeps the filled quantity: 2 of the new 6 count as done. The return value
  // is the old client id, so it is never 0 here.
  EXPECT_NE(t->apply_replace_ack(s[1], true), 0u);
  check(6);
  ASSERT_EQ(t->begin_replace(s[0], 103 * kUnit, 10 * kUnit, kT0).reason, RejectReason::None);
  t->apply_replace_ack(s[0], false);
  check(7);
  close(s[4]);
  check(8);
  close(s[0]);
  check(9);
  // Working order count of other instruments untouched.
  EXPECT_EQ(t->working(4), 0);
  // A full pass over the orders must agree with the best price that the aggregates carry from step
  // to step.
  EXPECT_EQ(t->recompute_best(5, 0), 99 * kUnit);
  EXPECT_EQ(t->recompute_best(5, 1), 110 * kUnit);
}

// The third case has more filled than the new quantity: 2 filled against 1. Filled is lowered to 1
// so that the open quantity is 0 and not -1, and the state is still PartiallyFilled.
TEST_F(OrderTableTest, ReplaceAckWithNewIdRestartsOrKeepsTheFilledQuantity) {
  struct Case {
    const char* what;
    bool keep;
    int64_t new_qty;
    int64_t want_filled;
    OrderState want_state;
  } cases[] = {
      {"restart", false, 4 * kUnit, 0, OrderState::Live},
      {"keep", true, 4 * kUnit, 2 * kUnit, OrderState::PartiallyFilled},
      {"keep, lowered to the new quantity", true, kUnit, kUnit, OrderState::PartiallyFilled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t i = admit_live(9, 1, 50 * kUnit, 3 * kUnit);
    ASSERT_EQ(t->set_filled(i, 2 * kUnit), 2 * kUnit);
    t->slot(i).state = static_cast<uint8_t>(OrderState::PartiallyFilled);
    const uint64_t old_id = t->slot(i).client_id;
    const ReplaceAdmission r = t->begin_replace(i, 49 * kUnit, c.new_qty, kT0);
    ASSERT_EQ(r.reason, RejectReason::None);
    // Planted so that the test sees it cleared: the flag concerns the replaced order and must not
    // carry over to the one under the new id.
    t->slot(i).flags |= kSlotCanceledInReplace;
    EXPECT_EQ(t->apply_replace_ack(i, c.keep), old_id);
    const OrderSlot& s = t->slot(i);
    EXPECT_EQ(s.client_id, r.new_client_id);
    EXPECT_EQ(s.filled, c.want_filled);
    EXPECT_EQ(s.qty, c.new_qty);
    EXPECT_EQ(s.price, 49 * kUnit);
    EXPECT_EQ(s.state, static_cast<uint8_t>(c.want_state));
    EXPECT_EQ(s.pending_id, 0u);
    EXPECT_EQ(s.pending_price, 0);
    EXPECT_EQ(s.flags & kSlotCanceledInReplace, 0);
    EXPECT_FALSE(t->contains_id(old_id));
    EXPECT_EQ(t->find_id(r.new_client_id), i);
    EXPECT_EQ(t->open_qty(9, 1), c.new_qty - c.want_filled);
    // Closing here returns instrument 9 to zero, so the next case can compare open_qty without
    // counting this order.
    close(i);
    EXPECT_FALSE(t->contains_id(r.new_client_id));
    EXPECT_EQ(t->open_qty(9, 1), 0);
  }
}

TEST_F(OrderTableTest, RejectedReplaceWorksOnUnchanged) {
  const uint32_t i = admit_live(1, 0, 10 * kUnit, 2 * kUnit);
  ASSERT_EQ(t->set_filled(i, kUnit), kUnit);
  const ReplaceAdmission r = t->begin_replace(i, 11 * kUnit, 2 * kUnit, kT0);
  ASSERT_EQ(r.reason, RejectReason::None);
  // The new id is taken out of the index before the restore, which zeroes pending_id; after that
  // the slot no longer tells which id to erase.
  ASSERT_TRUE(t->erase_id(r.new_client_id));
  t->restore_after_replace_reject(i);
  const OrderSlot& s = t->slot(i);
  // The state comes back as PartiallyFilled, not Live, because 1 of the 2 is filled.
  EXPECT_EQ(s.state, static_cast<uint8_t>(OrderState::PartiallyFilled));
  EXPECT_EQ(s.client_id, kFirstId);
  EXPECT_EQ(s.price, 10 * kUnit);
  EXPECT_EQ(s.pending_id, 0u);
  EXPECT_EQ(t->index_count(), 1u);
  EXPECT_EQ(t->open_qty(1, 0), kUnit);
}

// The executed figure is a running total for the order, not an increment. What it adds is kept as
// an estimate at the order's own price, which take_estimate later hands out against the real
// fills.
TEST_F(OrderTableTest, ExecutedQuantityRaisesFilledAndRecordsEstimates) {
  const uint32_t i = admit_live(0, 0, 20 * kUnit, 5 * kUnit);
  struct Step {
    int64_t executed;
    int64_t want_filled;
    int64_t want_added;
    int64_t want_estimate;
  } steps[] = {
      {3 * kUnit, 3 * kUnit, 3 * kUnit, 3 * kUnit},
      {2 * kUnit, 3 * kUnit, 0, 3 * kUnit},  // below what is filled: ignored
      {7 * kUnit, 5 * kUnit, 2 * kUnit, 5 * kUnit},  // capped at the quantity
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.executed);
    OrderView v = empty_order_view();
    t->apply_executed(i, st.executed, v);
    EXPECT_EQ(t->slot(i).filled, st.want_filled);
    EXPECT_EQ(v.executed_from_status, st.want_added);
    EXPECT_EQ(v.changed, st.want_added > 0);
    // Both raises go into the same entry for this id: 3, then 3 + 2 = 5.
    ASSERT_EQ(t->estimates().size(), 1u);
    EXPECT_EQ(t->estimates()[0].client_id, kFirstId);
    EXPECT_EQ(t->estimates()[0].qty, st.want_estimate);
    EXPECT_EQ(t->estimates()[0].price, 20 * kUnit);
  }
  // Three calls but two executions, since the total of 2 raised nothing.
  EXPECT_EQ(t->counters().status_executions, 2u);
  EXPECT_EQ(t->open_qty(0, 0), 0);

  OrderView v = empty_order_view();
  // Takes at most what is left: 2 of 5 leaves 3, then a request for 9 gets only 3 and removes the
  // entry, and a third finds none and reports 0.
  t->take_estimate(kFirstId, 2 * kUnit, v);
  EXPECT_EQ(v.estimate_qty, 2 * kUnit);
  EXPECT_EQ(v.estimate_price, 20 * kUnit);
  EXPECT_EQ(t->estimates()[0].qty, 3 * kUnit);
  OrderView w = empty_order_view();
  t->take_estimate(kFirstId, 9 * kUnit, w);
  EXPECT_EQ(w.estimate_qty, 3 * kUnit);
  EXPECT_TRUE(t->estimates().empty());
  OrderView n = empty_order_view();
  t->take_estimate(kFirstId, kUnit, n);
  EXPECT_EQ(n.estimate_qty, 0);
}

TEST_F(OrderTableTest, EstimatesKeepTheNewest64InOrder) {
  // Adds 66 entries to a list of 64, so ids 1 and 2 drop out and id 3 becomes the front.
  for (uint64_t id = 1; id <= kFillEstimates + 2; ++id) {
    t->add_estimate(id, static_cast<int64_t>(id), 7);
  }
  EXPECT_EQ(t->counters().estimates_dropped, 2u);
  ASSERT_EQ(t->estimates().size(), kFillEstimates);
  EXPECT_EQ(t->estimates().front().client_id, 3u);
  EXPECT_EQ(t->estimates().back().client_id, kFillEstimates + 2);
  // Taking one from the middle keeps the order of the rest.
  OrderView v = empty_order_view();
  // The quantity of id 10 is also 10, so this takes all of it and the entry goes. It was at
  // position 7, which id 11 now fills.
  t->take_estimate(10, 10, v);
  ASSERT_EQ(t->estimates().size(), kFillEstimates - 1);
  EXPECT_EQ(t->estimates()[6].client_id, 9u);
  EXPECT_EQ(t->estimates()[7].client_id, 11u);
}

TEST_F(OrderTableTest, RetiredRingDropsTheOldestAt4096) {
  // One close more than the ring holds: 4097 in all. The counters keep running instead of
  // wrapping, so the ring now spans 1 up to 4097 and only the first order is lost.
  for (uint32_t k = 0; k <= kRetiredOrders; ++k) {
    const uint32_t i = admit(k % 200, 0, kUnit, kUnit);
    ASSERT_NE(i, kNoSlot);
    close(i, OrderState::Rejected);
  }
  EXPECT_EQ(t->retired_first(), 1u);
  EXPECT_EQ(t->retired_next(), kRetiredOrders + 1);
  EXPECT_EQ(t->live_count(), 0u);
  EXPECT_EQ(t->index_count(), 0u);  // closed orders leave the index
  OrderView oldest = empty_order_view();
  t->find_order(kFirstId, oldest);
  EXPECT_FALSE(oldest.known);
  OrderView second = empty_order_view();
  t->find_order(kFirstId + 1, second);
  EXPECT_TRUE(second.known);
  EXPECT_EQ(second.slot.instrument, 1u);
  EXPECT_EQ(second.slot.state, static_cast<uint8_t>(OrderState::Rejected));
  ASSERT_NE(t->find_retired(kFirstId + kRetiredOrders), nullptr);
  // The newest order was admitted at k = 4096, so its instrument is 4096 % 200 = 96.
  EXPECT_EQ(t->find_retired(kFirstId + kRetiredOrders)->instrument, kRetiredOrders % 200);
  EXPECT_EQ(t->find_retired(kFirstId), nullptr);
}

TEST_F(OrderTableTest, ManyMoreOrdersThanTheIndexHoldsStillGetIn) {
  // Closed orders leave the index, so a long session never fills it.
  for (uint32_t k = 0; k < 3 * kClientIndexMaxEntries; ++k) {
    const NewAdmission a = t->admit_new(request(0, 0, kUnit, kUnit), 0, kT0);
    ASSERT_EQ(a.reason, RejectReason::None) << k;
    close(a.slot);
  }
  EXPECT_EQ(t->index_count(), 0u);
}

TEST_F(OrderTableTest, AckTimeoutScan) {
  const uint32_t a = admit(0, 0, kUnit, kUnit, 0, kT0);
  const uint32_t b = admit(0, 0, kUnit, kUnit, 0, kT0 + 5);
  const uint32_t c = admit_live(0, 0, kUnit, kUnit);  // acknowledged: never due
  const uint32_t d = admit(0, 0, kUnit, kUnit, 0, 0);  // no send time: never due
  (void)c;
  (void)d;
  // Sized for every slot, because the scans write through a bare pointer and are given no length.
  std::vector<uint32_t> out(kOrderSlots);
  struct Case {
    int64_t now, timeout;
    std::vector<uint32_t> want;
  } cases[] = {
      {kT0 + 99, 100, {}},
      {kT0 + 100, 100, {a}},
      {kT0 + 105, 100, {a, b}},
      {kT0 + 1'000, 0, {}},
      {kT0 + 1'000, -1, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.now - kT0 << " / " << k.timeout);
    const uint32_t n = t->collect_ack_timeouts(k.now, k.timeout, out.data());
    EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + n), k.want);
  }
  EXPECT_EQ(t->expire_unacked(a), AckExpiry::cancel);
  EXPECT_EQ(t->slot(a).state, static_cast<uint8_t>(OrderState::PendingCancel));
  // The first expiry moved the order to PendingCancel, so it is no longer waiting for an
  // acknowledgement and is left alone. This matters when a slot was collected but changed before
  // it was expired.
  EXPECT_EQ(t->expire_unacked(a), AckExpiry::kept);
  close(b);
  EXPECT_EQ(t->expire_unacked(b), AckExpiry::gone);
  EXPECT_EQ(t->counters().ack_timeouts, 2u);
  // By now a is PendingCancel and b is closed, while c and d were never due, so the scan returns
  // none.
  EXPECT_EQ(t->collect_ack_timeouts(kT0 + 1'000, 100, out.data()), 0u);
}

TEST_F(OrderTableTest, CollectLiveWalksTheBitmapFromSlotZero) {
  std::vector<uint32_t> slots;
  // Slots come out in order on a fresh table, so slots[k] is k and the odd slots are the sells: 65
  // of 130.
  for (int k = 0; k < 130; ++k) slots.push_back(admit(0, k & 1, kUnit, kUnit));
  close(slots[64]);
  close(slots[3]);
  // The last freed slot is reused first; the dense list's order differs, the bitmap's
  // does not.
  admit(0, 1, kUnit, kUnit);
  std::vector<uint32_t> out(kOrderSlots);
  const uint32_t n = t->collect_live(out.data(), [](uint32_t, const OrderSlot& s) {
    return s.side == 1;
  });
  ASSERT_EQ(n, 65u);
  // Slot 3 went to the end of the dense list when it was reused. Strictly rising output shows that
  // the walk does not follow that list.
  for (uint32_t k = 1; k < n; ++k) EXPECT_LT(out[k - 1], out[k]);
  EXPECT_EQ(out[1], 3u);
}

TEST_F(OrderTableTest, RejectReasonCells) {
  t->count_reject_reported(RejectReason::VenueUnknownOrder);
  t->count_reject_reported(RejectReason::PostOnlyWouldCross);
  // A reason of 200 is counted in cell 64 and gets no cell of its own, so the total and the cells
  // still add up to the same three.
  t->count_reject_reported(static_cast<RejectReason>(200));
  EXPECT_EQ(t->counters().rejects_reported, 3u);
  EXPECT_EQ(t->counters().rejects_by_reason[68], 1u);
  EXPECT_EQ(t->counters().rejects_by_reason[65], 1u);
  EXPECT_EQ(t->counters().rejects_by_reason[64], 1u);
}

TEST_F(OrderTableTest, WarmUpReadsTheFreeChain) {
  // A fresh table's first words are the free chain: 1, 2, ..., 4095, then all-ones.
  uint32_t want = 0xFFFFFFFFu;
  // The sum is unsigned and wraps: all-ones plus 4095 * 4096 / 2 = 8386560 gives 8386559. None of
  // the words is zero, so leaving out any one slot would change the result.
  for (uint32_t i = 1; i < kOrderSlots; ++i) want += i;
  EXPECT_EQ(t->warm_up(), want);
}

}  // namespace
}  // namespace quovix
