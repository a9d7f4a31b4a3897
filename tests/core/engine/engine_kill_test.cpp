// The kill switch, venue kills, pulls and link-state events: what is cancelled, what is
// latched, the kill records on the store ring, the books a lost feed empties.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using test::field;
using ::quovix::test::kE8;
using ::quovix::test::kT0;

// Trips the engine-wide and per-venue kill switches and steps link-state events through an engine
// with orders on two venues, then checks the cancels on each venue's ring, the latched reason and
// flags, the kill records and the emptied books. event() writes the common head of a 128-byte
// message; link() and the fixture's order() patch their own fields on top. In the kill flags bit 0
// stands for the whole engine and bit v + 1 for venue v, with bit 31 shared from venue 30 on.
std::vector<uint8_t> event(uint8_t type, uint8_t venue, uint32_t instrument) {
  std::vector<uint8_t> m(128, 0);
  const uint32_t length = 128;
  std::memcpy(m.data(), &length, 4);
  m[4] = type;
  m[5] = 1;
  m[6] = venue;
  std::memcpy(m.data() + 8, &instrument, 4);
  return m;
}
// Instrument 0xFFFFFFFF addresses the whole venue. Channel 0 is market data and channel 1 the
// private channel.
std::vector<uint8_t> link(uint8_t venue, uint32_t instrument, LinkState state, uint8_t channel) {
  auto m = event(14, venue, instrument);
  m[64] = static_cast<uint8_t>(state);
  m[65] = channel;
  return m;
}

// One order ring per venue lets a test see which venue a cancel went to. make() can be called
// again within a test to start over with a new engine and empty rings.
class EngineKillTest : public ::testing::Test {
 protected:
  // Instruments 0 and 2 on venue 0, 1 on venue 1; both venues have order rings.
  void make(uint32_t instruments = 3) {
    table_ = std::make_unique<InstrumentTable>(test::instrument_table(instruments, {0, 1}));
    for (uint32_t i = 0; i < instruments; ++i) {
      Instrument& ins = table_->instruments[i];
      ins.tick = kE8 / 100;
      ins.lot = kE8 / 100;
      ins.flags = kInstrumentEnabled;
    }
    engine = std::make_unique<test::TestEngine>(test::test_settings(), *table_, strategy,
                                                test::ManualClock{&now});
    // The rings do not depend on the instrument count, so make(0) still gives both venues one.
    for (uint32_t v = 0; v < 2; ++v) {
      rings[v] = make_msg_ring(1 << 16);
      writers[v].ring = rings[v].get();
      engine->transport().set_order_ring(v, &writers[v]);
    }
  }
  void step(const std::vector<uint8_t>& m) {
    std::vector<uint8_t> copy(m);
    engine->step(copy.data());
  }
  // A buy order on instrument i, acknowledged when asked: its slot.
  uint32_t order(uint32_t i, bool acked, uint32_t tag = 0) {
    OrderRequest r;
    r.instrument = i;
    r.price = 99 * kE8;
    r.qty = kE8;
    r.tag = tag;
    const OrderResult res = engine->send_new(r, false);
    EXPECT_TRUE(res.accepted);
    engine->flush_outbound();
    // Looked up before the acknowledgement and still good after it, because acknowledging changes
    // the order's state in place. Tests read state and client id through this slot later.
    const uint32_t slot = engine->find_slot(res.client_id);
    if (acked) {
      auto a = event(5, table_->instruments[i].venue, i);
      std::memcpy(a.data() + 64, &res.client_id, 8);
      std::memcpy(a.data() + 72, "V", 1);
      a[112] = 1;
      step(a);
    }
    return slot;
  }
  // Cancel commands now on venue v's ring, by client id.
  std::vector<uint64_t> cancels(uint32_t v) {
    std::vector<uint64_t> out;
    // Takes everything off the ring, new orders included. A call whose result is ignored therefore
    // clears the ring, so that the next call reports only what was sent in between.
    for (const auto& c : test::take_records(*rings[v])) {
      if (c[4] == 18) out.push_back(field<uint64_t>(c, 64));
    }
    return out;
  }
  uint8_t state(uint32_t slot) { return engine->order_slot(slot).state; }

  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  std::unique_ptr<InstrumentTable> table_;
  std::unique_ptr<test::TestEngine> engine;
  std::unique_ptr<MsgRing> rings[2];
  RingWriter writers[2];
};

TEST_F(EngineKillTest, KillCancelsOnlyAcknowledgedOrdersAndKeepsTheFirstReason) {
  make();
  // One order for each situation: not yet acknowledged, live on either venue, and already being
  // cancelled. Only the two live ones may get a cancel from the kill.
  const uint32_t pending = order(0, false);
  const uint32_t live0 = order(0, true);
  const uint32_t live1 = order(1, true);
  const uint32_t canceling = order(2, true);
  ASSERT_TRUE(word_accepted(engine->cancel_order(canceling)));
  engine->flush_outbound();
  cancels(0);
  cancels(1);

  now = kT0 + 5;
  engine->trip_kill(KillReason::MaxLoss);
  EXPECT_EQ(cancels(0), std::vector<uint64_t>{engine->order_slot(live0).client_id});
  EXPECT_EQ(cancels(1), std::vector<uint64_t>{engine->order_slot(live1).client_id});
  // No cancel goes out for an order the venue has not acknowledged, and its state stays untouched.
  EXPECT_EQ(state(pending), static_cast<uint8_t>(OrderState::PendingNew));
  EXPECT_EQ(state(live0), static_cast<uint8_t>(OrderState::PendingCancel));
  EXPECT_EQ(engine->kill_reason(), KillReason::MaxLoss);
  EXPECT_EQ(engine->kill_ns(), kT0 + 5);
  EXPECT_FALSE(engine->quoting_gate());

  // A second kill runs again (nothing is left to cancel) but keeps the first reason.
  now = kT0 + 9;
  engine->kill_switch(KillReason::Requested, false);
  EXPECT_TRUE(cancels(0).empty());
  EXPECT_EQ(engine->kill_reason(), KillReason::MaxLoss);
  EXPECT_EQ(engine->kill_ns(), kT0 + 5);
  // Counts the runs, so it reaches 2 while the reason and the time stay those of the first.
  EXPECT_EQ(engine->kill_count(), 2u);
  EXPECT_EQ(engine->kill_records_written(), 0u) << "no store: no record, none counted";
  EXPECT_EQ(engine->kill_records_dropped(), 0u);
}

TEST_F(EngineKillTest, KillAndVenueKillWriteTheirRecords) {
  make();
  auto store = make_msg_ring(1 << 14);
  engine->set_store_ring(store.get(), 42);
  // No fill or payment follows, so the figure has to arrive unchanged at byte 112 of both records.
  engine->portfolio().set_carried_pnl(-3);
  now = kT0 + 1;
  engine->kill_venue(1, KillReason::VenueFatal);
  now = kT0 + 2;
  engine->trip_kill(KillReason::TransportFull);
  const auto recs = test::take_records(*store);
  ASSERT_EQ(recs.size(), 2u);
  struct Expect {
    uint8_t venue, flags, reason;
    uint32_t kill_flags;
    uint64_t kills, venue_kills;
    int64_t t;
  };
  // The first row is venue 1's kill: bit 2 set, one venue kill, no engine kill yet. The second is
  // the engine's: venue byte 255, bit 0 added to make 0b101, and the engine count going to 1 while
  // the venue count stays.
  const Expect expect[] = {{1, 0x10, 6, 0b100, 0, 1, kT0 + 1}, {255, 0, 3, 0b101, 1, 1, kT0 + 2}};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const auto& r = recs[k];
    EXPECT_EQ(field<uint32_t>(r, 0), 128u);
    EXPECT_EQ(r[4], 4);
    EXPECT_EQ(r[5], 1);
    EXPECT_EQ(r[6], expect[k].venue);
    EXPECT_EQ(r[7], expect[k].flags);
    // A kill concerns no single instrument, so the index field holds -1.
    EXPECT_EQ(field<int32_t>(r, 8), -1);
    // The records are numbered from 1 in the order they were written.
    EXPECT_EQ(field<uint64_t>(r, 16), static_cast<uint64_t>(k + 1));
    EXPECT_EQ(field<int64_t>(r, 24), expect[k].t);
    EXPECT_EQ(field<int64_t>(r, 32), expect[k].t);
    EXPECT_EQ(field<uint64_t>(r, 40), 42u);
    EXPECT_EQ(r[64], expect[k].reason);
    EXPECT_EQ(field<uint32_t>(r, 68), expect[k].kill_flags);
    EXPECT_EQ(field<uint64_t>(r, 72), expect[k].kills);
    EXPECT_EQ(field<uint64_t>(r, 80), expect[k].venue_kills);
    EXPECT_EQ(field<int64_t>(r, 112), -3);
  }
  EXPECT_EQ(engine->kill_records_written(), 2u);
}

TEST_F(EngineKillTest, VenueKillCancelsThatVenueOnlyAndTheLastOneKillsTheEngine) {
  make();
  test::drain_log();
  const uint32_t a = order(0, true);
  const uint32_t b = order(1, true);
  engine->kill_venue(0, KillReason::VenueHardStop);
  EXPECT_EQ(cancels(0), std::vector<uint64_t>{engine->order_slot(a).client_id});
  EXPECT_TRUE(cancels(1).empty());
  EXPECT_EQ(state(b), static_cast<uint8_t>(OrderState::Live));
  EXPECT_EQ(engine->kill_flags(), 0b10u);
  EXPECT_EQ(engine->venue_kill_reason(0), KillReason::VenueHardStop);
  EXPECT_TRUE(engine->quoting_gate()) << "other venues keep trading";
  engine->kill_venue(0, KillReason::VenueFatal);
  EXPECT_EQ(engine->venue_kills(), 1u) << "already killed: nothing";

  // This is the last venue of the table still running, so killing it trips the engine too: 0b110
  // becomes 0b111. kill_trips is 3 from two venue kills and the engine's own; the repeat on venue
  // 0 added none.
  engine->kill_venue(1, KillReason::FeedLost);
  EXPECT_EQ(engine->kill_flags(), 0b111u);
  EXPECT_EQ(engine->kill_reason(), KillReason::AllVenuesKilled);
  EXPECT_EQ(engine->kill_trips(), 3u);
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "venue 0 kill switch engaged (VenueHardStop, flags=0x2); pulling "
                                "its quotes and cancelling its orders, other venues keep trading"),
            1u)
      << log;
  EXPECT_EQ(test::count_of(log, "kill switch engaged (AllVenuesKilled, flags=0x7)"), 1u) << log;
}

TEST_F(EngineKillTest, VenuesFromThirtyOnShareOneBitAndAnEmptyTableNeverKillsAll) {
  // With no instruments the statement that all venues are killed would hold trivially, and the
  // engine must not stop itself on that ground.
  make(0);
  engine->kill_venue(30, KillReason::VenueFatal);
  // Venue 30 takes bit 30 + 1 = 31, the top bit of the 32-bit flags.
  EXPECT_EQ(engine->kill_flags(), 1u << 31);
  // Venue 31 has no bit of its own. Venue 30 has already set the shared one, so this call counts
  // as a repeat and the number of venue kills stays at 1.
  engine->kill_venue(31, KillReason::VenueFatal);
  EXPECT_EQ(engine->venue_kills(), 1u);
  EXPECT_EQ(engine->kill_flags() & 1u, 0u) << "no instruments: never AllVenuesKilled";
}

TEST_F(EngineKillTest, LinkLossEmptiesBooksPullsQuotesAndMarksThePrivateChannel) {
  make();
  struct Case {
    const char* what;
    uint32_t instrument;
    LinkState state;
    uint8_t channel;
    bool book0_emptied, book2_emptied;
    uint32_t private_down;
  };
  // Losing market data empties the books it covers, while losing the private channel leaves the
  // books alone and sets the mask instead.
  const Case cases[] = {
      {"market data of the venue goes stale", 0xFFFFFFFFu, LinkState::Stale, 0, true, true, 0},
      {"one instrument resyncs", 2, LinkState::Resyncing, 0, false, true, 0},
      {"the private channel drops", 0xFFFFFFFFu, LinkState::Disconnected, 1, false, false, 1},
      {"live again: nothing rebuilt, nothing cancelled", 0xFFFFFFFFu, LinkState::Live, 0, false,
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    // Both instruments of venue 0 get a valid book first, so that a book found empty later was
    // emptied by the link event.
    for (uint32_t i : {0u, 2u}) {
      BookEvent head{};
      head.header.type = EventType::BookSnapshot;
      head.header.flags = kBookFlagSnapshot;
      head.header.instrument = i;
      const BookLevel bid{99 * kE8, kE8}, ask{101 * kE8, kE8};
      alignas(64) uint8_t buf[192] = {};
      write_book_event(buf, head, &bid, 1, &ask, 1);
      engine->step(buf);
    }
    // Quotes are wanted on instrument 2 only, which both the whole-venue events and the single
    // resync cover.
    WantedQuotes w{};
    w.reset();
    w.bid_count = 1;
    w.bids[0] = {98 * kE8, kE8};
    ASSERT_TRUE(engine->submit_wanted_quotes(2, w));
    test::take_records(*rings[0]);
    step(link(0, c.instrument, c.state, c.channel));
    // Book 0 is judged by its valid flag and book 2 by its bid count, so both signs of an emptied
    // book are looked at.
    EXPECT_EQ(engine->book(0).valid == 0, c.book0_emptied);
    EXPECT_EQ(engine->book(2).bids.count == 0, c.book2_emptied);
    EXPECT_EQ(engine->private_down_mask(), c.private_down);
    // Pulling follows the loss and not the channel: a state other than Live that covers instrument
    // 2 pulls its quotes, so the private channel's drop does so even though both books stay
    // filled.
    const bool pulled = c.state != LinkState::Live && (c.instrument == 0xFFFFFFFFu || c.instrument == 2);
    EXPECT_EQ(engine->quotes().instrument(2).pulled != 0, pulled);
  }
}

}  // namespace
}  // namespace quovix
