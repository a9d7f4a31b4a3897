/*
 * Emits venue events and compares the records with bytes built by hand from fixed offsets. Golden
 * builds the expected record; the VenueEventsTest fixture takes the single record off its ring,
 * checks the two local stamps apart and compares the rest byte by byte. Other tests call the
 * record writers straight on a buffer filled beforehand, so bytes left unwritten or wrongly
 * touched show up. The last ones fill small rings to see that a refused emit changes nothing, and
 * follow the fatal latch from no writer, through a full ring, to reported.
 */
#include "quovix/venues/events/venue_events.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "quovix/core/clock.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/events/user_event_layout.hpp"
#include "support/engine_test_support.hpp"

namespace quovix::venues {
namespace {

using Bytes = std::vector<uint8_t>;

// An expected event built from the documented offsets, never from the structs.
struct Golden {
  Bytes b;
  // Fills the header the events share: length at 0, type at 4, a 1 at 5, venue at 6 and instrument
  // at 8. The rest stays zero, so a byte the writer sets and the test does not name is a mismatch.
  explicit Golden(uint32_t length, uint8_t type, uint8_t venue, uint32_t instrument)
      : b(length, 0) {
    put<uint32_t>(0, length);
    b[4] = type;
    b[5] = 1;
    b[6] = venue;
    put<uint32_t>(8, instrument);
  }
  // The template argument sets how many bytes are written, so callers name it: put<uint8_t>(112,
  // 7) writes one byte, while a bare 7 would be an int and overwrite the three bytes after it.
  template <class T>
  Golden& put(std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
    return *this;
  }
  // Writes no terminator and no length byte, and does not cut the text: callers cut it to the
  // field first and put the length themselves.
  Golden& text(std::size_t at, std::string_view t) {
    std::memcpy(b.data() + at, t.data(), t.size());
    return *this;
  }
};

class VenueEventsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the ring starts empty and the commit count
  // at zero.
  MsgRing ring{4096};
  RingWriter writer;
  const VenueId venue{3};
  const InstrumentId instrument{7};
  int64_t before = 0;

  void SetUp() override {
    writer.ring = &ring;
    before = wall_clock_ns();
  }

  // The one record on the ring, checked against golden except its local time (within
  // the test's span) and its TSC (stamped).
  void expect_one(const Golden& golden) {
    // Taken after the emit and before the drain, which makes it the upper bound for the local
    // stamp.
    const int64_t after = wall_clock_ns();
    auto records = ::quovix::test::take_records(ring);
    ASSERT_EQ(records.size(), 1u);
    Bytes got = records[0];
    // Has to be fatal: the copies at 40 and 48 and the byte loop below index both buffers by this
    // size.
    ASSERT_EQ(got.size(), golden.b.size());
    int64_t wall;
    uint64_t tsc;
    std::memcpy(&wall, got.data() + 40, 8);
    std::memcpy(&tsc, got.data() + 48, 8);
    EXPECT_GE(wall, before);
    EXPECT_LE(wall, after);
    EXPECT_NE(tsc, 0u);
    // Golden records hold zeros at 40 to 55, so the two stamps are blanked once they are checked.
    std::memset(got.data() + 40, 0, 16);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], golden.b[i]) << "byte " << i;
    }
    EXPECT_EQ(writer.commits.load(), 1u);
  }
};

TEST_F(VenueEventsTest, AckLayout) {
  ASSERT_TRUE(emit_order_ack(writer, venue, instrument, ClientOrderId{0x1122334455}, "8812345",
                             true, 1'700'000'000'123'000'000));
  Golden g(128, 5, 3, 7);
  g.put<int64_t>(32, 1'700'000'000'123'000'000).put<uint64_t>(64, 0x1122334455);
  // The length of "8812345", 7, goes to 112, right after the 40-byte text field; the true passed
  // to the emit shows as 1 at 113.
  g.text(72, "8812345").put<uint8_t>(112, 7).put<uint8_t>(113, 1);
  expect_one(g);
}

// A 57-byte venue message keeps its first 40 bytes, with no terminating zero.
TEST_F(VenueEventsTest, RejectAndCancelRejectCutTheirTextTo40) {
  const std::string text = "Order would immediately match and take; rejected by venue";
  ASSERT_EQ(text.size(), 57u);
  for (const uint8_t type : {uint8_t{6}, uint8_t{8}}) {
    SCOPED_TRACE(int(type));
    // expect_one wants a count of exactly one. Draining the ring does not lower the counter, so
    // without this the second pass would see two.
    writer.commits = 0;
    const bool ok =
        type == 6 ? emit_order_reject(writer, venue, instrument, ClientOrderId{42},
                                      RejectReason::PostOnlyWouldCross, -2010, text)
                  : emit_cancel_reject(writer, venue, instrument, ClientOrderId{42},
                                       RejectReason::VenueUnknownOrder, -2011, text);
    ASSERT_TRUE(ok);
    Golden g(128, type, 3, 7);
    // Both types share one layout. The reason is stored as its number, 65 for PostOnlyWouldCross
    // and 68 for VenueUnknownOrder.
    g.put<uint64_t>(64, 42).put<uint8_t>(72, type == 6 ? 65 : 68);
    // The venue's code is a signed four-byte field, so -2010 keeps its sign. The text follows at
    // 80 and ends at 120, where its length sits.
    g.put<int32_t>(76, type == 6 ? -2010 : -2011).text(80, text.substr(0, 40));
    g.put<uint8_t>(120, 40);
    expect_one(g);
  }
}

TEST_F(VenueEventsTest, CanceledLayout) {
  ASSERT_TRUE(emit_order_canceled(writer, venue, instrument, ClientOrderId{9}, "abc", 250'000'000,
                                  55));
  Golden g(128, 7, 3, 7);
  // The venue time is taken as ns and stored as given: 55 stays 55, unlike a fill's trade_ms,
  // which is scaled.
  g.put<int64_t>(32, 55).put<uint64_t>(64, 9).text(72, "abc").put<uint8_t>(112, 3);
  g.put<int64_t>(120, 250'000'000);
  expect_one(g);
}

// Flags 2 from the caller give 3; the trade time in ms becomes ns.
TEST_F(VenueEventsTest, FillLayout) {
  const std::string trade_id(45, 't');
  FillFields f;
  f.client_order_id = ClientOrderId{77};
  f.venue_order_id = "123456789";
  f.trade_id = trade_id;
  f.side = 1;
  f.price = 6'500'012'345'678;
  f.qty = 1'500'000;
  f.fee = -12;
  f.fee_asset = FeeAsset::Other;
  f.liquidity = FillLiquidity::Maker;
  f.trade_ms = 1'700'000'000'123;
  f.flags = kFillLookupPending;
  ASSERT_TRUE(emit_fill(writer, venue, instrument, f));
  Golden g(256, 9, 3, 7);
  g.put<int64_t>(32, 1'700'000'000'123'000'000).put<uint64_t>(64, 77);
  g.text(72, "123456789").put<uint8_t>(112, 9);
  // The trade id field runs from 113 to 152 with its length at 153, so a 41st byte would land on
  // the length.
  g.text(113, std::string(40, 't')).put<uint8_t>(153, 40);
  g.put<int64_t>(160, 6'500'012'345'678).put<int64_t>(168, 1'500'000).put<int64_t>(192, -12);
  // Side at 200, then liquidity (Maker is 1), fee asset (Other is 2) and flags, where emit_fill
  // has added bit 0 to the caller's 2.
  g.put<uint8_t>(200, 1).put<uint8_t>(201, 1).put<uint8_t>(202, 2).put<uint8_t>(203, 3);
  expect_one(g);
}

TEST_F(VenueEventsTest, HaltLayout) {
  ASSERT_TRUE(emit_venue_halt(writer, venue, KillReason::VenueHardStop));
  // A halt concerns the whole venue and takes no instrument, so that field holds the largest
  // uint32_t.
  Golden g(128, 13, 3, 4294967295u);
  // The kill reason is the eight-byte number at 72, 7 for VenueHardStop and 6 for VenueFatal; the
  // 8 at 64 is the same for both.
  g.put<uint8_t>(64, 8).put<uint64_t>(72, 7);
  expect_one(g);
}

// The one writer of the fill record, with the venue's ids as text or as integers: every
// byte written (the buffer starts dirty), the stamp as given, ids cut to 40 bytes.
TEST(WriteFillEventTest, TextAndIntegerIdsLayout) {
  const std::string long_trade(45, 't');
  const struct {
    const char* what;
    bool integer;
    std::string_view order_text, trade_text;  // text ids
    int64_t order_id, trade_id;               // integer ids
    bool maker;
    uint8_t flags;
    std::string want_order, want_trade;
  } cases[] = {
      {"text ids, the trade id cut", false, "abc-123", long_trade, 0, 0, true, kFillLookupPending,
       "abc-123", std::string(40, 't')},
      {"integer ids", true, {}, {}, 123456789, 987, true, 0, "123456789", "987"},
      {"integer ids, no trade id", true, {}, {}, 42, -1, false, 0, "42", "42-1500000"},
      {"integer ids, the lowest order id", true, {}, {},
       std::numeric_limits<int64_t>::min(), -1, false, 0, "-9223372036854775808",
       "-9223372036854775808-1500000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Venue, instrument, venue time, local time and TSC, in that order. As the caller supplies
    // both stamps, the whole record can be compared with nothing blanked.
    const StreamStamp at{3, 7, 1'700'000'000'123'000'000, 1'700'000'000'456'000'000, 0x1122};
    alignas(8) uint8_t out[256];
    std::memset(out, 0xee, sizeof out);
    if (c.integer) {
      StreamFill f{};
      f.client_order_id = 77;
      f.order_id = c.order_id;
      // With -1 the writer makes an id from the order id and the cumulative quantity: order 42 at
      // 1'500'000 gives "42-1500000", not the fill's own 1'000'000. The lowest order id gives 20 +
      // 1 + 7 = 28 characters, still within 40.
      f.trade_id = c.trade_id;
      f.price = 6'500'012'345'678;
      f.qty = 1'000'000;
      f.cumulative = 1'500'000;
      f.remaining = 500'000;
      f.fee = -12;
      f.side = 1;
      f.maker = c.maker;
      f.fee_asset = FeeAsset::Other;
      write_fill_event(out, at, f);
    } else {
      FillFields f;
      f.client_order_id = ClientOrderId{77};
      f.venue_order_id = c.order_text;
      f.trade_id = c.trade_text;
      f.side = 1;
      f.price = 6'500'012'345'678;
      f.qty = 1'000'000;
      f.fee = -12;
      f.fee_asset = FeeAsset::Other;
      f.liquidity = c.maker ? FillLiquidity::Maker : FillLiquidity::Taker;
      f.trade_ms = 5;  // the stamp's venue time wins
      f.flags = c.flags;
      f.cumulative = 1'500'000;
      f.remaining = 500'000;
      // The overload for text ids. Both overloads must give the same layout, so one golden record
      // below serves both branches.
      write_fill_event(out, at, f);
    }
    Golden g(256, 9, 3, 7);
    g.put<int64_t>(32, 1'700'000'000'123'000'000).put<int64_t>(40, 1'700'000'000'456'000'000);
    g.put<uint64_t>(48, 0x1122).put<uint64_t>(64, 77);
    g.text(72, c.want_order).put<uint8_t>(112, static_cast<uint8_t>(c.want_order.size()));
    const std::string trade = c.want_trade.substr(0, 40);
    g.text(113, trade).put<uint8_t>(153, static_cast<uint8_t>(trade.size()));
    g.put<int64_t>(160, 6'500'012'345'678).put<int64_t>(168, 1'000'000);
    g.put<int64_t>(176, 1'500'000).put<int64_t>(184, 500'000).put<int64_t>(192, -12);
    g.put<uint8_t>(200, 1).put<uint8_t>(201, c.maker ? 1 : 2).put<uint8_t>(202, 2);
    // Stored as given: kFillLookupPending stays 2 here, while emit_fill turned it into 3.
    g.put<uint8_t>(203, c.flags);
    EXPECT_EQ(Bytes(out, out + 256), g.b);
  }
}

// A staged fill's quantities land at 176 (cumulative) and 184 (remaining), every other
// byte as it was.
TEST(SetFillQuantitiesTest, OnlyTheNamedFieldsChange) {
  enum class Set { Both, Cumulative, Side };
  const struct {
    const char* what;
    Set set;
    int64_t cumulative, remaining;
    uint8_t side;
  } cases[] = {
      {"both, an order still working", Set::Both, 2'500'000, 7'500'000, 0},
      {"both, the order done", Set::Both, 10'000'000, 0, 0},
      {"both, the extremes", Set::Both, std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int64_t>::min(), 0},
      {"the cumulative alone", Set::Cumulative, -3, 0, 0},
      {"the side, sell", Set::Side, 0, 0, 1},
      {"the side, buy", Set::Side, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes staged(256);
    // i * 7 + 1 modulo 256 gives each of the 256 bytes a different value, because 7 is odd. A
    // stray zero fill or a copy to the wrong offset therefore shows.
    for (std::size_t i = 0; i < staged.size(); ++i) staged[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes out = staged;
    Bytes want = staged;
    switch (c.set) {
      case Set::Both:
        set_fill_quantities(out.data(), c.cumulative, c.remaining);
        std::memcpy(want.data() + 176, &c.cumulative, 8);
        std::memcpy(want.data() + 184, &c.remaining, 8);
        break;
      case Set::Cumulative:
        // The remaining quantity at 184 must keep its staged bytes, which is why want changes at
        // 176 alone.
        set_fill_cumulative(out.data(), c.cumulative);
        std::memcpy(want.data() + 176, &c.cumulative, 8);
        break;
      case Set::Side:
        set_fill_side(out.data(), c.side);
        want[200] = c.side;
        break;
    }
    EXPECT_EQ(out, want);
  }
}

// Bit 3 and the extra amount only when the values carry one; no TSC; ms to ns.
TEST(MakeVenueEventTest, BalanceRowLayout) {
  const struct {
    const char* what;
    bool has_extra;
    int64_t ms;
    uint8_t flags;
    uint8_t want_flags;
    int64_t want_venue_ns;
  } cases[] = {
      {"streaming, no extra", false, 1'700'000'000'123, 0, 0, 1'700'000'000'123'000'000},
      {"snapshot row with extra", true, 5, 3, 11, 5'000'000},
      {"no time", true, 0, 4, 12, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BalanceValues v;
    v.free = 1;
    v.locked = 2;
    v.total = 3;
    v.equity = 4;
    v.maintenance = 5;
    v.extra = 6;
    v.has_extra = c.has_extra;
    BalanceRecord r;
    // Starts dirty, so padding and unused fields must be written by make_venue_event to compare
    // equal to zero.
    std::memset(&r, 0xee, sizeof r);
    const int64_t before = wall_clock_ns();
    make_venue_event(r, VenueId{2}, "USDTLONGER", v, c.ms, c.flags);
    Bytes got(128);
    std::memcpy(got.data(), &r, 128);
    int64_t wall;
    std::memcpy(&wall, got.data() + 40, 8);
    EXPECT_GE(wall, before);
    // Blanks the local time only. The TSC at 48 stays in the comparison and has to be zero.
    std::memset(got.data() + 40, 0, 8);
    Golden g(128, 28, 2, 4294967295u);
    g.put<int64_t>(32, c.want_venue_ns);
    // Five eight-byte amounts from 64 to 103: free, locked, total, equity and maintenance,
    // numbered 1 to 5 so that a swapped pair fails.
    for (int i = 0; i < 5; ++i) g.put<int64_t>(64 + 8 * i, i + 1);
    // The name is cut to 8 bytes. Bit 3 is worth 8, so with an extra amount the flags 3 become 11
    // and 4 become 12; without one they stay as given.
    g.text(104, "USDTLONG").put<uint8_t>(112, 8).put<uint8_t>(113, c.want_flags);
    // Without the flag 120 stays zero in the golden record, although v.extra holds 6: has_extra
    // decides, not the amount.
    if (c.has_extra) g.put<int64_t>(120, 6);
    EXPECT_EQ(got, g.b);
  }
}

// A ring with no room takes nothing: no partial event, no commit, the writer counts it.
TEST(VenueEventsFullRing, EveryWriterCommitsNothing) {
  // Room for two 128-byte records, so one halt leaves too little for a fill but enough for a
  // second halt.
  MsgRing ring(256);
  RingWriter w;
  w.ring = &ring;
  ASSERT_TRUE(emit_venue_halt(w, VenueId{1}, KillReason::VenueFatal));
  const uint64_t head = ring.head();
  FillFields f;
  f.trade_id = "1";
  EXPECT_FALSE(emit_fill(w, VenueId{1}, InstrumentId{0}, f));  // 256 bytes, 128 free
  // Shows that the refused fill used up no space: a smaller record still fits in the 128 bytes
  // left.
  ASSERT_TRUE(emit_venue_halt(w, VenueId{1}, KillReason::VenueFatal));
  const uint64_t full_head = ring.head();
  EXPECT_EQ(full_head, head + 128);
  EXPECT_FALSE(emit_order_ack(w, VenueId{1}, InstrumentId{0}, ClientOrderId{1}, "x", false, 0));
  EXPECT_FALSE(emit_order_reject(w, VenueId{1}, InstrumentId{0}, ClientOrderId{1},
                                 RejectReason::VenueReject, 0, "x"));
  EXPECT_FALSE(emit_cancel_reject(w, VenueId{1}, InstrumentId{0}, ClientOrderId{1},
                                  RejectReason::VenueReject, 0, "x"));
  EXPECT_FALSE(emit_order_canceled(w, VenueId{1}, InstrumentId{0}, ClientOrderId{1}, "x", 0, 0));
  EXPECT_FALSE(emit_venue_halt(w, VenueId{1}, KillReason::VenueFatal));
  EXPECT_EQ(ring.head(), full_head);
  EXPECT_EQ(w.commits.load(), 2u);
  // The fill refused for its size plus the five emits tried once the ring was full.
  EXPECT_EQ(w.fulls.load(), 6u);
  const auto records = ::quovix::test::take_records(ring);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0][4], 13);
  EXPECT_EQ(records[1][4], 13);
}

TEST(ReportVenueFatalTest, OncePerVenueAndNotBeforeAttach) {
  VenueFatalLatch latch;
  // With no writer nothing can be sent, so the latch has to stay clear; setting it here would
  // suppress the real report below.
  EXPECT_FALSE(report_venue_fatal(latch, nullptr, VenueId{4}, "bn", KillReason::VenueFatal));
  EXPECT_FALSE(latch.reported);

  MsgRing ring(4096);
  RingWriter w;
  w.ring = &ring;
  EXPECT_TRUE(report_venue_fatal(latch, &w, VenueId{4}, "bn", KillReason::VenueFatal));
  // The latch goes by venue report, not by reason: a second, different reason is refused too, and
  // the record keeps the first one, 6 at 72.
  EXPECT_FALSE(report_venue_fatal(latch, &w, VenueId{4}, "bn", KillReason::VenueHardStop));
  const auto records = ::quovix::test::take_records(ring);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][4], 13);
  EXPECT_EQ(records[0][6], 4);
  EXPECT_EQ(records[0][64], 8);
  EXPECT_EQ(records[0][72], 6);
}

// A report into a full ring is not committed and leaves the latch open for the next try.
TEST(ReportVenueFatalTest, FullRingLeavesTheLatchClear) {
  // One 128-byte ack fills it, so the first report has no room.
  MsgRing ring(128);
  RingWriter w;
  w.ring = &ring;
  ASSERT_TRUE(emit_order_ack(w, VenueId{4}, InstrumentId{0}, ClientOrderId{1}, "x", false, 0));
  VenueFatalLatch latch;
  EXPECT_FALSE(report_venue_fatal(latch, &w, VenueId{4}, "bn", KillReason::VenueFatal));
  EXPECT_FALSE(latch.reported);
  // Taking the record also frees its slot, which is what lets the retry below succeed.
  ASSERT_EQ(::quovix::test::take_records(ring).size(), 1u);
  EXPECT_TRUE(report_venue_fatal(latch, &w, VenueId{4}, "bn", KillReason::VenueFatal));
  EXPECT_TRUE(latch.reported);
  ASSERT_EQ(::quovix::test::take_records(ring).size(), 1u);
}

}  // namespace
}  // namespace quovix::venues
