/*
 * Pins the byte layout of the order and fill records and of the fill event, and the rules for
 * numbering, dropping and flagging records. Most tests build a sample view or event, publish it
 * through a sink into a ring, drain the ring into byte copies and read fields back by literal
 * offset. The sink carries the shared state: its sequence moves on only when a record is really
 * written, while its written and dropped counters tell the two results apart. Offsets are spelled
 * out as numbers on purpose of the check, so moving a struct field makes a test fail.
 */
#include "quovix/core/store_records.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/fill_event.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/store_sink.hpp"

namespace quovix {
namespace {

// Copies the bytes out instead of casting the pointer, so an offset need not be aligned for T and
// no aliasing rule is broken. The value is read in the host's byte order.
template <class T>
T at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}
uint8_t u8(const uint8_t* p, std::size_t o) { return p[o]; }
uint32_t u32(const uint8_t* p, std::size_t o) { return at<uint32_t>(p, o); }
uint64_t u64(const uint8_t* p, std::size_t o) { return at<uint64_t>(p, o); }
int64_t i64(const uint8_t* p, std::size_t o) { return at<int64_t>(p, o); }
std::string text(const uint8_t* p, std::size_t o, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p + o), n);
}
// The range is half open: zero(p, 48, 64) looks at bytes 48 to 63. An empty range counts as zero.
bool zero(const uint8_t* p, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k) {
    if (p[k] != 0) return false;
  }
  return true;
}

// Pops every record of the ring into byte copies.
std::vector<std::vector<uint8_t>> drain(MsgRing& ring) {
  std::vector<std::vector<uint8_t>> out;
  while (const uint8_t* p = ring.front()) {
    // A record's first four bytes hold its length, which gives the end of the copy. The copy has
    // to come before pop, after which the ring may reuse the space.
    out.emplace_back(p, p + u32(p, 0));
    ring.pop();
  }
  return out;
}

// A known, still open order with 50,000,000 of 250,000,000 filled, which leaves the 200,000,000
// that the status fill test expects as remaining. Tests change single fields of their own copy.
OrderView sample_view() {
  OrderView v = empty_order_view();
  OrderSlot& s = v.slot;
  s.client_id = 0x0000'0102'0000'0007ull;
  std::memcpy(s.venue_order_id, "V-123456", 8);
  s.venue_order_id_len = 8;
  std::memset(s.reserved0, 0xEE, sizeof s.reserved0);  // the record must not carry these
  s.instrument = 17;
  s.venue = 3;
  s.side = 1;
  s.order_type = 2;
  s.tif = 1;
  s.state = static_cast<uint8_t>(OrderState::PartiallyFilled);
  s.reject_reason = 9;
  s.flags = kSlotPostOnly;
  s.cancel_rejects = 2;
  // Expected back as 0x51000103: the arguments 1 and 3 show up in the two lowest bytes.
  s.tag = quote_tag(1, 3);
  s.price = 3'000'012'345'678;
  s.qty = 250'000'000;
  s.filled = 50'000'000;
  s.send_ns = 1'700'000'000'123'456'789;
  s.pending_id = 0x0000'0102'0000'0009ull;
  s.pending_price = 3'000'100'000'000;
  s.pending_qty = 240'000'000;
  v.state_before = static_cast<uint8_t>(OrderState::Live);
  v.outcome = 0;
  v.known = true;
  v.changed = true;
  return v;
}

// Owns the ring and lends the sink a raw pointer to it, so the sink must not be used after this
// object is gone. The sequence starts at 40, which makes 41 the number of the first record
// written.
struct Sink {
  std::unique_ptr<MsgRing> ring;
  StoreSink sink;
  explicit Sink(std::size_t capacity = 4096) : ring(make_msg_ring(capacity)) {
    sink.ring = ring.get();
    sink.session_id = 0x5E55'1011'0000'0042ull;
    sink.sequence = 40;
  }
};

// The record is 192 bytes: a 64-byte header followed by a 128-byte copy of the slot, so a slot
// field at offset n is found at 64 + n.
TEST(OrderRecord, FieldsSitAtTheirDocumentedOffsets) {
  Sink s;
  const OrderView v = sample_view();
  ASSERT_EQ(publish_order(v, 1'234'567'890, s.sink), 1u);
  const auto recs = drain(*s.ring);
  ASSERT_EQ(recs.size(), 1u);
  const uint8_t* p = recs[0].data();
  ASSERT_EQ(recs[0].size(), 192u);
  EXPECT_EQ(u32(p, 0), 192u);
  EXPECT_EQ(u8(p, 4), 2);
  EXPECT_EQ(u8(p, 5), 1);
  EXPECT_EQ(u8(p, 6), 3);
  EXPECT_EQ(u8(p, 7), 0) << "an open order";
  EXPECT_EQ(u32(p, 8), 17u);
  EXPECT_EQ(u8(p, 12), static_cast<uint8_t>(OrderState::Live));
  EXPECT_EQ(u8(p, 13), 0);
  EXPECT_EQ(u8(p, 14), 0);
  EXPECT_EQ(u8(p, 15), 0);
  EXPECT_EQ(u64(p, 16), 41u);
  // Both header times take the one time argument of publish_order.
  EXPECT_EQ(i64(p, 24), 1'234'567'890);
  EXPECT_EQ(i64(p, 32), 1'234'567'890);
  EXPECT_EQ(u64(p, 40), 0x5E55'1011'0000'0042ull);
  EXPECT_TRUE(zero(p, 48, 64));
  // The slot copy.
  EXPECT_EQ(u64(p, 64), 0x0000'0102'0000'0007ull);
  EXPECT_EQ(text(p, 72, 8), "V-123456");
  // The venue order id field spans bytes 72 to 111 and its length sits at 112. The 8 characters
  // used here must be followed by zeros.
  EXPECT_TRUE(zero(p, 80, 112));
  EXPECT_EQ(u8(p, 112), 8);
  // These must be zero although the sample view fills the slot's reserved bytes with 0xEE.
  EXPECT_TRUE(zero(p, 113, 120));
  EXPECT_EQ(u32(p, 120), 17u);
  EXPECT_EQ(u8(p, 124), 3);
  EXPECT_EQ(u8(p, 125), 1);
  EXPECT_EQ(u8(p, 126), 2);
  EXPECT_EQ(u8(p, 127), 1);
  EXPECT_EQ(u8(p, 128), static_cast<uint8_t>(OrderState::PartiallyFilled));
  EXPECT_EQ(u8(p, 129), 9);
  EXPECT_EQ(u8(p, 130), kSlotPostOnly);
  EXPECT_EQ(u8(p, 131), 2);
  EXPECT_EQ(u32(p, 132), 0x51000103u);
  EXPECT_EQ(i64(p, 136), 3'000'012'345'678);
  EXPECT_EQ(i64(p, 144), 250'000'000);
  EXPECT_EQ(i64(p, 152), 50'000'000);
  EXPECT_EQ(i64(p, 160), 1'700'000'000'123'456'789);
  EXPECT_EQ(u64(p, 168), 0x0000'0102'0000'0009ull);
  EXPECT_EQ(i64(p, 176), 3'000'100'000'000);
  EXPECT_EQ(i64(p, 184), 240'000'000);
  EXPECT_EQ(s.sink.written, 1u);
  EXPECT_EQ(s.sink.sequence, 41u);
}

// Bit 8 marks a closed order and bit 2 a fill of a retired one. Outcome 4 gives 2 | 8 = 10 even
// when the view's closed is false, because a retired order counts as closed in an order record.
// Outcome 3 adds no bit of its own.
TEST(OrderRecord, FlagsFollowTheOutcomeAndTheClose) {
  struct Case {
    const char* name;
    uint8_t outcome;
    bool closed;
    uint8_t flags;
  } cases[] = {
      {"open", 0, false, 0},
      {"closed", 0, true, 8},
      {"fill of a retired order", 4, false, 10},
      {"fill of a retired order that closes it", 4, true, 10},
      {"unknown live order, closed", 3, true, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink s;
    OrderView v = sample_view();
    v.outcome = c.outcome;
    v.closed = c.closed;
    ASSERT_EQ(publish_order(v, 5, s.sink), 1u);
    const auto recs = drain(*s.ring);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(u8(recs[0].data(), 7), c.flags);
    EXPECT_EQ(u8(recs[0].data(), 13), c.outcome);
  }
}

// One call writes two records, numbered 41 and 42: first the retired id, then the order under its
// new id. A reader going by sequence thus sees the old id closed before the new one appears.
TEST(OrderRecord, ReplaceWithANewIdWritesTheReplacedIdRecordFirst) {
  Sink s;
  OrderView v = sample_view();
  v.replaced_id = 0x0000'0102'0000'0007ull;  // the id the replace retired
  v.slot.client_id = 0x0000'0102'0000'0009ull;
  v.slot.state = static_cast<uint8_t>(OrderState::Live);
  v.state_before = static_cast<uint8_t>(OrderState::PendingReplace);
  v.outcome = 0;
  ASSERT_EQ(publish_order(v, 77, s.sink), 2u);
  const auto recs = drain(*s.ring);
  ASSERT_EQ(recs.size(), 2u);
  const uint8_t* first = recs[0].data();
  const uint8_t* second = recs[1].data();
  EXPECT_EQ(u8(first, 4), 2);
  // The retired id is flagged closed although the view itself is not; the second record, for the
  // order that lives on, has flags 0.
  EXPECT_EQ(u8(first, 7), 8);
  EXPECT_EQ(u8(first, 13), 0);
  // Byte 14 is what tells a replaced-id record from an ordinary one, which has 0 there.
  EXPECT_EQ(u8(first, 14), 1);
  EXPECT_EQ(u8(first, 12), static_cast<uint8_t>(OrderState::PendingReplace));
  EXPECT_EQ(u64(first, 64), 0x0000'0102'0000'0007ull) << "the old id in the slot's first field";
  EXPECT_EQ(u64(first, 16), 41u);
  EXPECT_EQ(u64(first, 40), s.sink.session_id);
  EXPECT_EQ(i64(first, 136), v.slot.price) << "the rest of the slot as the view has it";
  EXPECT_EQ(u8(second, 7), 0);
  EXPECT_EQ(u8(second, 14), 0);
  EXPECT_EQ(u64(second, 64), 0x0000'0102'0000'0009ull);
  EXPECT_EQ(u64(second, 16), 42u);
  EXPECT_EQ(s.sink.sequence, 42u);
}

// A nonzero replaced_id does not get round the known check, so not even the first of the two
// records is written. Nothing counts as dropped either, since there was nothing to publish.
TEST(OrderRecord, AnUnknownViewWritesNothing) {
  Sink s;
  OrderView v = sample_view();
  v.known = false;
  v.replaced_id = 5;
  EXPECT_EQ(publish_order(v, 1, s.sink), 0u);
  EXPECT_TRUE(drain(*s.ring).empty());
  EXPECT_EQ(s.sink.written, 0u);
  EXPECT_EQ(s.sink.dropped, 0u);
  EXPECT_EQ(s.sink.sequence, 40u);
}

// Amounts differ from those in sample_view so that a test can tell the source: cumulative is
// 150,000,000 against the view's filled 50,000,000, and remaining is 100,000,000 against
// 200,000,000. Value initialization zeroes the unused tail of both id fields, which the layout
// tests rely on.
FillEvent sample_event() {
  FillEvent e{};
  e.header.length = kFillEventBytes;
  e.header.type = EventType::Fill;
  e.header.version = kEventVersion;
  e.header.venue = 4;
  e.header.instrument = 17;
  e.venue_ns = 1'700'000'000'555'000'000;
  e.wall_ns = 1'700'000'000'556'000'000;
  e.client_order_id = 0x0000'0102'0000'0007ull;
  std::memcpy(e.venue_order_id, "EV-9", 4);
  e.venue_order_id_len = 4;
  std::memcpy(e.execution_id, "T-771", 5);
  e.execution_id_len = 5;
  e.price = 3'000'000'000'000;
  e.qty = 100'000'000;
  e.cumulative = 150'000'000;
  e.remaining = 100'000'000;
  e.fee = 1'500'000;
  e.side = 1;
  e.liquidity = static_cast<uint8_t>(FillLiquidity::Maker);
  e.fee_asset = static_cast<uint8_t>(FeeAsset::Quote);
  return e;
}

Position sample_position() {
  Position pos{};
  // A short position, so the record's signed field is tested with a negative number.
  pos.position = -100'000'000;
  pos.avg_price = 3'000'000'000'000;
  pos.realized = 12'345;
  pos.unrealized = 999;  // not part of the record
  pos.fees = 1'500'000;
  pos.valuation_price = 7;
  return pos;
}

TEST(FillEventLayout, FieldsSitAtTheirDocumentedOffsets) {
  const FillEvent e = sample_event();
  uint8_t p[256];
  // The copy length is the buffer's 256 bytes, so the event must be at least that large for this
  // read to stay inside it.
  std::memcpy(p, &e, sizeof p);
  EXPECT_EQ(u32(p, 0), 256u);
  EXPECT_EQ(u8(p, 4), 9);
  EXPECT_EQ(u8(p, 6), 4);
  EXPECT_EQ(u32(p, 8), 17u);
  EXPECT_EQ(i64(p, 32), e.venue_ns);
  EXPECT_EQ(i64(p, 40), e.wall_ns);
  EXPECT_EQ(u64(p, 64), e.client_order_id);
  EXPECT_EQ(text(p, 72, 4), "EV-9");
  EXPECT_EQ(u8(p, 112), 4);
  EXPECT_EQ(text(p, 113, 5), "T-771");
  EXPECT_EQ(u8(p, 153), 5);
  EXPECT_EQ(i64(p, 160), e.price);
  EXPECT_EQ(i64(p, 168), e.qty);
  EXPECT_EQ(i64(p, 176), e.cumulative);
  EXPECT_EQ(i64(p, 184), e.remaining);
  EXPECT_EQ(i64(p, 192), e.fee);
  EXPECT_EQ(u8(p, 200), 1);
  EXPECT_EQ(u8(p, 201), 1);
  EXPECT_EQ(u8(p, 202), 0);
  // The sample leaves fill_flags at 0, so a copy with the flag set is needed to show that it lands
  // at byte 203 and leaves the tail from 204 on at zero.
  FillEvent r = e;
  r.fill_flags = kFillReplayed;
  std::memcpy(p, &r, sizeof p);
  EXPECT_EQ(u8(p, 203), 1);
  EXPECT_TRUE(zero(p, 204, 256));
}

TEST(FillRecord, AnEventsFillSitsAtTheDocumentedOffsets) {
  Sink s;
  OrderView v = sample_view();
  const FillEvent e = sample_event();
  const Position pos = sample_position();
  // Look-alike arguments get different values so that a swap shows. The event's quantity is
  // 100,000,000 but the next argument is 90,000,000, and the event's fee is 1,500,000 against the
  // 1,400,000 passed in. Venue is 4 in the event, 3 in the view and 9 in the argument, and the
  // event's has to win.
  ASSERT_TRUE(publish_fill(17, 1, e.price, e.qty, 90'000'000, 1'400'000, 1, v, &e, pos, 9,
                           2'000'000'000, s.sink));
  const auto recs = drain(*s.ring);
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0].size(), 256u);
  const uint8_t* p = recs[0].data();
  EXPECT_EQ(u32(p, 0), 256u);
  EXPECT_EQ(u8(p, 4), 1);
  EXPECT_EQ(u8(p, 5), 1);
  EXPECT_EQ(u8(p, 6), 4) << "the event's venue";
  EXPECT_EQ(u8(p, 7), 0);
  EXPECT_EQ(u32(p, 8), 17u);
  EXPECT_TRUE(zero(p, 12, 16));
  EXPECT_EQ(u64(p, 16), 41u);
  EXPECT_EQ(i64(p, 24), 2'000'000'000);
  EXPECT_EQ(i64(p, 32), 2'000'000'000);
  EXPECT_EQ(u64(p, 40), s.sink.session_id);
  EXPECT_EQ(i64(p, 48), e.venue_ns);
  EXPECT_TRUE(zero(p, 56, 64));
  EXPECT_EQ(u64(p, 64), e.client_order_id);
  EXPECT_EQ(i64(p, 72), e.price);
  EXPECT_EQ(i64(p, 80), e.qty);
  EXPECT_EQ(i64(p, 88), 90'000'000);
  // Cumulative and remaining come from the event here, not from the view's slot.
  EXPECT_EQ(i64(p, 96), 150'000'000);
  EXPECT_EQ(i64(p, 104), 100'000'000);
  EXPECT_EQ(i64(p, 112), 1'400'000);
  EXPECT_EQ(i64(p, 120), 1'500'000);
  EXPECT_EQ(i64(p, 128), pos.position);
  EXPECT_EQ(i64(p, 136), pos.avg_price);
  EXPECT_EQ(i64(p, 144), pos.realized);
  EXPECT_EQ(i64(p, 152), pos.fees);
  EXPECT_EQ(u8(p, 160), 1);
  EXPECT_EQ(u8(p, 161), 1);
  EXPECT_EQ(u8(p, 162), 1);
  EXPECT_TRUE(zero(p, 163, 168));
  EXPECT_EQ(text(p, 168, 4), "EV-9");
  // The venue order id takes bytes 168 to 207 with its length at 208; the execution id takes 209
  // to 248 with its length at 249.
  EXPECT_TRUE(zero(p, 172, 208));
  EXPECT_EQ(u8(p, 208), 4);
  EXPECT_EQ(text(p, 209, 5), "T-771");
  EXPECT_TRUE(zero(p, 214, 249));
  EXPECT_EQ(u8(p, 249), 5);
  EXPECT_TRUE(zero(p, 250, 256));
}

// The outcome bits differ from those of an order record: outcome 4 alone gives 2, without the
// closed bit, and outcome 5 gives 4. Bit 8 follows the view's closed flag.
TEST(FillRecord, FlagsFollowTheViewsOutcomeAndClose) {
  struct Case {
    const char* name;
    uint8_t outcome;
    bool closed;
    uint8_t flags;
  } cases[] = {
      {"live order", 0, false, 0},
      {"closed by the fill", 0, true, 8},
      {"retired order", 4, false, 2},
      {"unknown order", 5, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink s;
    OrderView v = sample_view();
    v.outcome = c.outcome;
    v.closed = c.closed;
    const FillEvent e = sample_event();
    ASSERT_TRUE(publish_fill(17, 0, e.price, e.qty, e.qty, 0, 0, v, &e, Position{}, 9, 1, s.sink));
    const auto recs = drain(*s.ring);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(u8(recs[0].data(), 7), c.flags);
  }
}

// A client id of 0 and a venue id of length 0 mean the event does not have them, so both are taken
// from the view's slot.
TEST(FillRecord, EventWithoutIdsFallsBackToTheView) {
  Sink s;
  const OrderView v = sample_view();
  FillEvent e = sample_event();
  e.client_order_id = 0;
  e.venue_order_id_len = 0;
  std::memset(e.venue_order_id, 0, sizeof e.venue_order_id);
  ASSERT_TRUE(publish_fill(17, 0, e.price, e.qty, e.qty, 0, 0, v, &e, Position{}, 9, 1, s.sink));
  const auto recs = drain(*s.ring);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(u64(recs[0].data(), 64), v.slot.client_id);
  EXPECT_EQ(text(recs[0].data(), 168, 8), "V-123456");
  EXPECT_EQ(u8(recs[0].data(), 208), 8);
}

// A null event means the fill was inferred from an order's status. Ids and amounts then come from
// the view, and fields that only an event can supply stay zero. A view venue of 255 stands for
// none, and the venue argument, 9 here, is used in its place.
TEST(FillRecord, LearnedFromStatusCarriesNoEventFields) {
  struct Case {
    const char* name;
    uint8_t view_venue;
    uint8_t want_venue;
  } cases[] = {
      {"the view's venue", 3, 3},
      {"the instrument's venue when the view has none", 255, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink s;
    OrderView v = sample_view();
    v.slot.venue = c.view_venue;
    v.closed = true;
    const int64_t q = 200'000'000;
    ASSERT_TRUE(publish_fill(17, 1, v.slot.price, q, q, 0, 0, v, nullptr, sample_position(), 9,
                             3'000, s.sink));
    const auto recs = drain(*s.ring);
    ASSERT_EQ(recs.size(), 1u);
    const uint8_t* p = recs[0].data();
    EXPECT_EQ(u8(p, 6), c.want_venue);
    // Bit 1 marks a fill without an event; with the closed bit 8 the byte reads 9.
    EXPECT_EQ(u8(p, 7), 1 | 8) << "from status, and it closed the order";
    EXPECT_EQ(i64(p, 48), 0) << "no venue time";
    EXPECT_EQ(u64(p, 64), v.slot.client_id);
    EXPECT_EQ(i64(p, 72), v.slot.price);
    EXPECT_EQ(i64(p, 80), q);
    EXPECT_EQ(i64(p, 88), q);
    EXPECT_EQ(i64(p, 96), v.slot.filled) << "the order's filled quantity";
    // With no event to state it, the remaining quantity is worked out: 250,000,000 - 50,000,000 =
    // 200,000,000.
    EXPECT_EQ(i64(p, 104), v.slot.qty - v.slot.filled);
    EXPECT_EQ(i64(p, 112), 0);
    EXPECT_EQ(i64(p, 120), 0);
    EXPECT_EQ(u8(p, 161), 0);
    EXPECT_EQ(u8(p, 162), 0);
    EXPECT_EQ(text(p, 168, 8), "V-123456");
    EXPECT_EQ(u8(p, 249), 0) << "empty execution id";
    EXPECT_TRUE(zero(p, 209, 249));
  }
}

TEST(StoreSink, AFullRingDropsAndCountsWithoutTakingASequence) {
  Sink s(256);  // room for one 192-byte record
  OrderView v = sample_view();
  v.replaced_id = 3;
  // Two records need 384 bytes and the ring has 256. The call returns how many were written, so a
  // partial result of 1 is possible and the order's own record is the one lost.
  EXPECT_EQ(publish_order(v, 1, s.sink), 1u) << "the replaced-id record fits, the order's not";
  EXPECT_EQ(s.sink.dropped, 1u);
  EXPECT_EQ(s.sink.written, 1u);
  EXPECT_EQ(s.sink.sequence, 41u);
  v.replaced_id = 0;
  const FillEvent e = sample_event();
  // A fill takes 256 bytes and the undrained record still holds 192, so this is dropped too.
  EXPECT_FALSE(publish_fill(17, 0, 1, 1, 1, 0, 0, v, &e, Position{}, 0, 1, s.sink));
  EXPECT_EQ(s.sink.dropped, 2u);
  auto recs = drain(*s.ring);
  ASSERT_EQ(recs.size(), 1u);
  // Confirms that the record which survived is the one for the replaced id.
  EXPECT_EQ(u8(recs[0].data(), 14), 1);
  // Once the consumer has caught up the next record takes the next number: the store
  // sees no gap for what it never got.
  EXPECT_EQ(publish_order(v, 1, s.sink), 1u);
  recs = drain(*s.ring);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(u64(recs[0].data(), 16), 42u);
}

// With no ring set, publishing does nothing at all. The dropped counter stays at 0, so it tells of
// a full ring or a refused length, not of a sink that was never connected.
TEST(StoreSink, WithoutARingNothingIsWrittenOrCounted) {
  StoreSink sink;
  sink.session_id = 9;
  OrderView v = sample_view();
  v.replaced_id = 3;
  const FillEvent e = sample_event();
  EXPECT_EQ(publish_order(v, 1, sink), 0u);
  EXPECT_FALSE(publish_fill(17, 0, 1, 1, 1, 0, 0, v, &e, Position{}, 0, 1, sink));
  EXPECT_FALSE(publish_fill(17, 0, 1, 1, 1, 0, 0, v, nullptr, Position{}, 0, 1, sink));
  EXPECT_EQ(sink.sequence, 0u);
  EXPECT_EQ(sink.written, 0u);
  EXPECT_EQ(sink.dropped, 0u);
}

// The sink itself stamps the sequence at byte 16 and the session id at byte 40, whatever the
// record's kind. Lengths 100 and 0 are refused and counted as dropped, while 128 passes.
TEST(StoreSink, StampsEveryKindAndRefusesLengthsOffTheGranule) {
  Sink s;
  uint8_t record[128] = {};
  const uint32_t len = 128;
  // The caller writes the length into the record, where drain later reads it.
  std::memcpy(record, &len, sizeof len);
  // A kind other than the fill record's 1 and the order record's 2; it must come through
  // unchanged.
  record[4] = 4;
  std::memset(record + 16, 0xAB, 8);  // whatever the caller left there is replaced
  EXPECT_TRUE(s.sink.write(record, 128));
  EXPECT_FALSE(s.sink.write(record, 100));
  EXPECT_FALSE(s.sink.write(record, 0));
  EXPECT_EQ(s.sink.dropped, 2u);
  const auto recs = drain(*s.ring);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(u64(recs[0].data(), 16), 41u);
  EXPECT_EQ(u64(recs[0].data(), 40), s.sink.session_id);
  EXPECT_EQ(u8(recs[0].data(), 4), 4);
}

}  // namespace
}  // namespace quovix
