// Venue snapshots through the engine: the start record holds and pulls every quote, open-order
// rows update listed orders and cancel the ones the engine does not hold, position rows
// replace positions, and the end record closes what the snapshot no longer lists, releases
// the start-up gate and puts the pulled quotes back.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "quovix/core/reconcile_record.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using test::field;
using ::quovix::test::kE8;
using ::quovix::test::kMs;
using ::quovix::test::kT0;
// Goes to the engine with the store ring. The venue-replayed test expects it back at offset 40 of
// the stored record.
constexpr uint64_t kReconcileSession = 0x5E55'1015;

// A 192-byte snapshot record.
struct Rec {
  std::vector<uint8_t> m = std::vector<uint8_t>(192, 0);
  // The header is the same for each subtype: the length in the first four bytes, type 15, then the
  // venue and the instrument. Start and end records keep the all-ones default because they name no
  // instrument.
  Rec(uint8_t subtype, uint8_t venue, uint32_t instrument = 0xFFFFFFFFu) {
    const uint32_t length = 192;
    std::memcpy(m.data(), &length, 4);
    m[4] = 15;
    m[5] = 1;
    m[6] = venue;
    std::memcpy(m.data() + 8, &instrument, 4);
    m[64] = subtype;
  }
  // The width written is the size of T, so callers spell the type out: a bare 0 would write four
  // bytes where the field has eight. There is no bounds check, so the offset plus the size must
  // stay within 192. Returning the record lets calls be chained.
  template <class T>
  Rec& put(std::size_t at, T v) {
    std::memcpy(m.data() + at, &v, sizeof v);
    return *this;
  }
};

// With the default flags the record carries neither a valid cutoff nor replayed executions, so a
// plain start(v) lets the end record judge every unlisted order of that venue.
std::vector<uint8_t> start(uint8_t venue, uint8_t flags = 0, uint64_t cutoff = 0) {
  Rec r(kReconcileStart, venue);
  r.put<uint64_t>(168, cutoff);
  r.m[176] = flags;
  return r.m;
}
// The venue's id text starts at 80 and its length byte sits at 120, which leaves room for 40
// characters. The instrument defaults to 0 whatever the venue, so a row for an order on venue 1
// must pass it.
std::vector<uint8_t> row(uint8_t venue, uint64_t id, std::string_view venue_id,
                         int64_t filled = 0, uint32_t instrument = 0) {
  Rec r(kReconcileOpenOrder, venue, instrument);
  r.put<uint64_t>(72, id).put<int64_t>(144, filled);
  std::memcpy(r.m.data() + 80, venue_id.data(), venue_id.size());
  r.m[120] = static_cast<uint8_t>(venue_id.size());
  return r.m;
}
// The quantity is signed and goes in at 152, the entry price at 160. Both are in the kE8 scale the
// tests use for all prices and quantities.
std::vector<uint8_t> position(uint8_t venue, uint32_t instrument, int64_t qty, int64_t entry) {
  Rec r(kReconcilePosition, venue, instrument);
  r.put<int64_t>(152, qty).put<int64_t>(160, entry);
  return r.m;
}
// Only the venue matters here: what gets closed depends on the start record and the rows stepped
// before it.
std::vector<uint8_t> end(uint8_t venue) { return Rec(kReconcileEnd, venue).m; }

// A 128-byte message with the client id at 64 and the venue's id text at 72, its length at 112.
// Other venue replies are made from it by changing the type byte, so moving a field here moves it
// for them too.
std::vector<uint8_t> order_ack(uint64_t id, std::string_view venue_id, uint8_t venue,
                               uint32_t instrument) {
  std::vector<uint8_t> m(128, 0);
  const uint32_t length = 128;
  std::memcpy(m.data(), &length, 4);
  m[4] = 5;
  m[5] = 1;
  m[6] = venue;
  std::memcpy(m.data() + 8, &instrument, 4);
  std::memcpy(m.data() + 64, &id, 8);
  std::memcpy(m.data() + 72, venue_id.data(), venue_id.size());
  m[112] = static_cast<uint8_t>(venue_id.size());
  return m;
}

// Reuses the acknowledgement layout with an empty venue id and type 7, so the engine has to match
// the order by its client id.
std::vector<uint8_t> canceled(uint64_t id, uint8_t venue, uint32_t instrument) {
  std::vector<uint8_t> m = order_ack(id, "", venue, instrument);
  m[4] = 7;
  return m;
}

// Drives one engine by hand: messages go in through step(), and what it sends is read back from a
// ring per venue and from the store ring. Tests with a case table call make() for each case, so
// orders, counters and rings start afresh while the clock and the strategy carry over.
class EngineReconcileTest : public ::testing::Test {
 protected:
  // Instrument 0 on venue 0, instrument 1 on venue 1; both venues have order rings.
  void make(EngineSettings s = test::test_settings()) {
    // The table is built before the engine, which is constructed from it. It is also declared
    // earlier in the class, so it is destroyed after the engine.
    table_ = std::make_unique<InstrumentTable>(test::instrument_table(2, {0, 1}));
    for (uint32_t i = 0; i < 2; ++i) {
      Instrument& ins = table_->instruments[i];
      ins.flags = kInstrumentEnabled;
      ins.tick = kE8 / 100;
      ins.lot = kE8 / 100;
      // The symbols become A and B, the names the log checks look for, as in "reconcile row on B
      // names order".
      ins.symbol[0] = static_cast<char>('A' + i);
      ins.symbol_len = 1;
    }
    // The clock reads the fixture's now, so a test moves time by assigning to it.
    engine = std::make_unique<test::TestEngine>(s, *table_, strategy, test::ManualClock{&now});
    for (uint8_t v = 0; v < 2; ++v) {
      rings[v] = make_msg_ring(1 << 16);
      // The transport is handed the address of this writer, which is why the writers are members
      // and not locals of make().
      writers[v].ring = rings[v].get();
      engine->transport().set_order_ring(v, &writers[v]);
    }
    store_ring = make_msg_ring(1 << 18);
    engine->set_store_ring(store_ring.get(), kReconcileSession);
  }
  // Only a bare pointer is passed, so the engine learns the size from the length in the record's
  // first four bytes. That makes a short record possible to fake.
  void step(const std::vector<uint8_t>& m) { engine->step(m.data()); }
  // Steps a snapshot with one level of 10 on either side. The prices are not checked here, so a
  // test can pass a bid above the ask to cross the book.
  void book(uint32_t i, int64_t bid, int64_t ask) {
    BookEvent head{};
    head.header.type = EventType::BookSnapshot;
    head.header.flags = kBookFlagSnapshot;
    head.header.venue = table_->instruments[i].venue;
    head.header.instrument = i;
    const BookLevel b{bid, 10 * kE8}, a{ask, 10 * kE8};
    alignas(64) uint8_t buf[192] = {};
    write_book_event(buf, head, &b, 1, &a, 1);
    engine->step(buf);
  }
  // Taking the records empties the ring. A call whose result is thrown away therefore clears what
  // came before, and the next call shows only what the step under test sent.
  std::vector<std::vector<uint8_t>> commands(uint8_t venue = 0) {
    return test::take_records(*rings[venue]);
  }
  // Takes all records off the ring and keeps those of one kind; the rest are lost. Two kinds
  // written by the same step cannot be fetched with two calls.
  std::vector<std::vector<uint8_t>> store(uint8_t kind) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& r : test::take_records(*store_ring)) {
      if (r[4] == kind) out.push_back(std::move(r));
    }
    return out;
  }
  // A limit buy on the instrument, acknowledged unless pending; its client id.
  uint64_t place(uint32_t instrument = 0, int64_t qty = 5 * kE8, bool acked = true) {
    // Sends the order, flushes it, feeds in the acknowledgement unless told not to, then empties
    // both rings so that the caller sees only later traffic. Client ids rise with each call, which
    // the cutoff tests rely on.
    OrderRequest r;
    r.instrument = instrument;
    r.side = 0;
    r.price = 100 * kE8;
    r.qty = qty;
    const OrderResult res = engine->send_new(r, false);
    EXPECT_TRUE(res.accepted) << static_cast<int>(res.reason);
    engine->flush_outbound();
    const uint8_t venue = table_->instruments[instrument].venue;
    // Acknowledged orders get the venue id "V". Tests compare against it to see whether a row has
    // replaced the id. Without this step the order stays pending new.
    if (acked) step(order_ack(res.client_id, "V", venue, instrument));
    (void)commands(venue);
    (void)test::take_records(*store_ring);
    return res.client_id;
  }
  // One bid and one ask wanted on the instrument, both acknowledged.
  void quote(uint32_t instrument) {
    // The book goes in before the quotes. The bid of 98 and the ask of 102 lie outside the 99/101
    // market, so neither crosses it.
    book(instrument, 99 * kE8, 101 * kE8);
    WantedQuotes w{};
    w.reset();
    w.bid_count = 1;
    w.bids[0] = {98 * kE8, kE8};
    w.ask_count = 1;
    w.asks[0] = {102 * kE8, kE8};
    ASSERT_TRUE(engine->submit_wanted_quotes(instrument, w));
    const uint8_t venue = table_->instruments[instrument].venue;
    for (const auto& c : commands(venue)) {
      // Type 17 is the new-order command and 18 the cancel; the tests count commands by these two
      // bytes.
      ASSERT_EQ(c[4], 17);
      step(order_ack(field<uint64_t>(c, 64), "Q", venue, instrument));
    }
    (void)commands(venue);
  }
  // False once an order has closed, since it has then left the table. How it ended is read from
  // the retired orders instead.
  bool live(uint64_t id) const { return engine->orders().find_id(id) != kNoSlot; }
  // For an id still in the table. The result is a reference to the engine's own slot, not a copy.
  const OrderSlot& slot(uint64_t id) const { return engine->order_slot(engine->find_slot(id)); }
  static size_t count_kind(const std::vector<std::vector<uint8_t>>& cs, uint8_t type) {
    size_t n = 0;
    for (const auto& c : cs) n += c[4] == type;
    return n;
  }

  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  std::unique_ptr<InstrumentTable> table_;
  std::unique_ptr<test::TestEngine> engine;
  std::unique_ptr<MsgRing> rings[2];
  RingWriter writers[2];
  std::unique_ptr<MsgRing> store_ring;
};

// What the end record closes: the cutoff decides which unlisted orders the snapshot judges.
TEST_F(EngineReconcileTest, CutoffDecidesWhichUnlistedOrdersClose) {
  struct Case {
    const char* what;
    uint8_t flags;
    int cutoff_order;  // 0: cutoff 0, n: the id of the n-th order
    bool first_closed, second_closed;
  };
  const Case cases[] = {
      {"valid cutoff 0 judges nothing", kReconcileCutoffValid, 0, false, false},
      {"no cutoff judges every unlisted order", 0, 0, true, true},
      {"an order above the cutoff is not judged", kReconcileCutoffValid, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    // Three orders on venue 0 with rising ids and one on venue 1, each for 5 and unfilled. Only
    // one of the first three will be listed.
    const uint64_t a = place();
    const uint64_t b = place();
    const uint64_t listed = place();
    const uint64_t other_venue = place(1);
    // With the cutoff at a's id, a is judged and closed, while b, placed later and so above it,
    // stays open. A valid cutoff of 0 lies below both ids and closes neither.
    step(start(0, c.flags, c.cutoff_order == 0 ? 0 : a));
    (void)commands();
    step(row(0, listed, "L"));
    // Empties the log so that the text read after the end record comes from the closing alone.
    test::drain_log();
    step(end(0));
    EXPECT_EQ(!live(a), c.first_closed);
    EXPECT_EQ(!live(b), c.second_closed);
    EXPECT_TRUE(live(listed));
    // An end record for venue 0 must not touch orders on venue 1, even when no cutoff limits it.
    EXPECT_TRUE(live(other_venue));
    EXPECT_EQ(engine->reconcile_stats().unlisted_closed,
              uint64_t{c.first_closed} + uint64_t{c.second_closed});
    if (c.first_closed) {
      // Closed as Canceled with the reconcile mark, and the vanished order explained.
      const OrderTable& t = engine->orders();
      // retired_next() is the position the next closed order will take, so one less is the order
      // closed last.
      const RetiredOrder& r = t.retired(t.retired_next() - 1);
      EXPECT_EQ(r.final_state, static_cast<uint8_t>(OrderState::Canceled));
      EXPECT_EQ(r.reconcile_mark, 1);
      const std::string log = test::drain_log();
      EXPECT_NE(log.find("left the venue's open orders with 5 still working"), std::string::npos)
          << log;
      // None of the cases sets the replayed flag, so the log has to say that a fill may have been
      // missed.
      EXPECT_NE(log.find("the venue could not be asked what it filled"), std::string::npos);
    }
    EXPECT_TRUE(commands().empty()) << "a reconcile close sends nothing";
  }
}

// Filled quantity a row reports, by the order's state and what it had filled.
// A cancel that met "unknown order" where that may also mean filled (Binance's -2011):
// once it closed as Canceled with nothing filled, and the fill the replay brought later
// found it gone. It now stays open until a fill or a snapshot taken with the executions
// replayed says which.
TEST_F(EngineReconcileTest, CancelWhoseUnknownOrderMayMeanFilledStaysOpenUntilTheExecutionsTell) {
  // The acknowledgement layout again, as type 8: the reject reason at 72, the flags at 73 and the
  // venue's own code at 76. The reason and flags reuse the bytes of the venue id, which is left
  // empty.
  const auto refused = [](uint64_t id, uint8_t flags) {
    std::vector<uint8_t> m = order_ack(id, "", 0, 0);
    m[4] = 8;
    m[72] = static_cast<uint8_t>(RejectReason::VenueUnknownOrder);
    m[73] = flags;
    const int32_t code = -2011;
    std::memcpy(m.data() + 76, &code, 4);
    return m;
  };
  // A buy fill matched by client id. It is stepped with the full 5, so the order closes as Filled
  // and not as partly filled.
  const auto filled = [&](uint64_t id, int64_t qty) {
    alignas(64) FillEvent f{};
    f.header.length = sizeof f;
    f.header.type = EventType::Fill;
    f.header.version = 1;
    f.header.instrument = 0;
    f.client_order_id = id;
    f.execution_id_len = 3;
    std::memcpy(f.execution_id, "777", 3);
    f.price = 100 * kE8;
    f.qty = qty;
    f.side = 0;
    engine->step(reinterpret_cast<const uint8_t*>(&f));
  };
  // What follows the refused cancel: a fill, a snapshot without or with the executions replayed,
  // or nothing.
  enum class Then { Fill, SnapshotNotReplayed, SnapshotReplayed, Nothing };
  const struct {
    const char* what;
    uint8_t flags;
    Then then;
    bool live;
    OrderState state;
    int64_t filled;
  } cases[] = {
      {"unambiguous unknown order: closed at once", 0, Then::Nothing, false,
       OrderState::Canceled, 0},
      {"may mean filled: held open", kRejectOutcomeOpen, Then::Nothing, true,
       OrderState::PendingCancel, 0},
      {"the replayed fill closes it filled", kRejectOutcomeOpen, Then::Fill, false,
       OrderState::Filled, 5 * kE8},
      {"a snapshot without the executions leaves it open", kRejectOutcomeOpen,
       Then::SnapshotNotReplayed, true, OrderState::PendingCancel, 0},
      {"a snapshot after the replay closes it canceled", kRejectOutcomeOpen,
       Then::SnapshotReplayed, false, OrderState::Canceled, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    const uint64_t id = place();
    const uint32_t s = engine->find_slot(id);
    // The cancel has to be accepted first: it moves the order to PendingCancel, the state the
    // order keeps while its outcome is open.
    ASSERT_TRUE(word_accepted(engine->cancel_order(s)));
    engine->flush_outbound();
    (void)commands();
    (void)test::drain_log();
    step(refused(id, c.flags));
    if (c.then == Then::Fill) filled(id, 5 * kE8);
    if (c.then == Then::SnapshotNotReplayed || c.then == Then::SnapshotReplayed) {
      // Neither start carries a cutoff, so the unlisted order is judged in both cases. Only the
      // replayed flag differs: with it a missing fill proves the order was cancelled, without it
      // the order must wait.
      step(start(0, c.then == Then::SnapshotReplayed ? kReconcileExecutionsReplayed : 0));
      step(end(0));
    }
    const std::string log = test::drain_log();
    EXPECT_EQ(live(id), c.live);
    if (c.live) {
      EXPECT_EQ(slot(id).state, static_cast<uint8_t>(c.state));
      // The slot's flag and the engine's count of open outcomes have to agree: one order is
      // waiting, so the count is 1.
      EXPECT_NE(slot(id).flags & kSlotOutcomeOpen, 0);
      EXPECT_EQ(engine->lifecycle().outcome_open, 1u);
    } else {
      const OrderTable& t = engine->orders();
      const RetiredOrder& r = t.retired(t.retired_next() - 1);
      EXPECT_EQ(r.client_id, id);
      EXPECT_EQ(r.final_state, static_cast<uint8_t>(c.state));
      EXPECT_EQ(r.filled, c.filled);
      // The order's last record carries the real state.
      const auto recs = store(kOrderRecordKind);
      ASSERT_FALSE(recs.empty());
      // Byte 128 of the record holds the order's state. The last record is the one that counts, as
      // earlier ones may show states the order has since left.
      EXPECT_EQ(recs.back()[64 + 64], static_cast<uint8_t>(c.state));
    }
    EXPECT_EQ(log.find("still working and no fill or cancel"), std::string::npos) << log;
    // Logged once when the flag leaves the outcome open, and not again when a fill or a snapshot
    // settles it. A plain unknown order closes without this line.
    EXPECT_EQ(test::count_of(log, "the venue does not know it any more, filled or canceled"),
              c.flags != 0 ? 1u : 0u)
        << log;
  }
}

// The filled figure in a row is a running total, so the engine books only the part it did not
// know. Having 2 and being told 1 changes nothing; having 0 and being told 7 on an order for 5
// books 5.
TEST_F(EngineReconcileTest, RowBringsFilledQuantityAndStateUpToDate) {
  struct Case {
    const char* what;
    bool acked;
    int64_t booked_before;  // filled through a fill event first
    int64_t row_filled;
    int64_t filled_after;
    OrderState state_after;
    int64_t position_after;
  };
  const Case cases[] = {
      {"pending new, 3 of 5 filled", false, 0, 3 * kE8, 3 * kE8, OrderState::PartiallyFilled,
       3 * kE8},
      {"pending new, nothing filled", false, 0, 0, 0, OrderState::Live, 0},
      {"live, 3 of 5 filled: stays live", true, 0, 3 * kE8, 3 * kE8, OrderState::Live, 3 * kE8},
      {"7 reported on 5: capped, stays in the table", true, 0, 7 * kE8, 5 * kE8, OrderState::Live,
       5 * kE8},
      {"less than the engine has: nothing booked", true, 2 * kE8, kE8, 2 * kE8,
       OrderState::PartiallyFilled, 2 * kE8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    const uint64_t id = place(0, 5 * kE8, c.acked);
    // This fill arrives before the snapshot, so the engine already holds 2 of the 5 when the row
    // reports 1.
    if (c.booked_before > 0) {
      alignas(64) FillEvent f{};
      f.header.length = sizeof f;
      f.header.type = EventType::Fill;
      f.header.version = 1;
      f.client_order_id = id;
      std::memcpy(f.execution_id, "E1", 2);
      f.execution_id_len = 2;
      f.price = 100 * kE8;
      f.qty = c.booked_before;
      f.cumulative = c.booked_before;
      engine->step(reinterpret_cast<const uint8_t*>(&f));
    }
    // Taken after the fill event, so only the row can change it from here. In the 3 of 5 case it
    // goes from 5 to 2; in the last case it starts at 3 and stays there.
    const int64_t open_before = engine->open_qty(0, 0);
    step(start(0, kReconcileCutoffValid, 0));
    (void)test::take_records(*store_ring);
    test::drain_log();
    step(row(0, id, "VENUE-77", c.row_filled));
    ASSERT_TRUE(live(id));
    const OrderSlot& s = slot(id);
    EXPECT_EQ(s.filled, c.filled_after);
    EXPECT_EQ(s.state, static_cast<uint8_t>(c.state_after));
    EXPECT_EQ(s.flags & (kSlotReconciled | kSlotListed), kSlotReconciled | kSlotListed);
    // The id from the row replaces the "V" of the acknowledgement, and also fills it in for an
    // order that was never acknowledged.
    EXPECT_EQ(std::string_view(s.venue_order_id, s.venue_order_id_len), "VENUE-77");
    // The quantity the row added: 3 - 0 = 3 in the first case, 2 - 2 = 0 in the last.
    const int64_t learned = c.filled_after - (c.booked_before > 0 ? c.booked_before : 0);
    EXPECT_EQ(engine->open_qty(0, 0), open_before - learned);
    EXPECT_EQ(engine->position(0).position, c.position_after);
    const std::string log = test::drain_log();
    const auto estimates = engine->orders().estimates();
    if (learned > 0) {
      ASSERT_EQ(estimates.size(), 1u);
      EXPECT_EQ(estimates[0].qty, learned);
      // The row has no fill price here, so the estimate is booked at the order's limit of 100.
      EXPECT_EQ(estimates[0].price, 100 * kE8);
      EXPECT_NE(log.find("filled while we were not listening"), std::string::npos) << log;
      EXPECT_EQ(store(1).size(), 1u) << "a fill record for the quantity learned";
    } else {
      EXPECT_TRUE(estimates.empty());
      EXPECT_EQ(log.find("filled while we were not listening"), std::string::npos);
    }
    // The listed order survives the end record.
    step(end(0));
    EXPECT_TRUE(live(id));
  }
}

// A row for an order the engine does not hold live is cancelled at the venue by the row's ids.
TEST_F(EngineReconcileTest, RowOfAnOrderNotHeldIsCancelledAtTheVenue) {
  struct Case {
    const char* what;
    bool retired;
  };
  for (const Case& c : {Case{"never sent", false}, Case{"closed earlier", true}}) {
    SCOPED_TRACE(c.what);
    make();
    uint64_t id = 0xABCD'0000'0042ull;
    if (c.retired) {
      // An order sent and then cancelled, so its id was once the engine's own but no longer has a
      // slot.
      id = place();
      step(canceled(id, 0, 0));
      ASSERT_FALSE(live(id));
    }
    step(start(0, kReconcileCutoffValid, 0));
    (void)commands();
    const uint64_t unknown_before = engine->orders().counters().unknown_acks;
    // The row comes from venue 0 but names instrument 1, which the table puts on venue 1. The
    // cancel still has to go out on venue 0's ring, which is the one commands() reads.
    step(row(0, id, "XV-9", 0, 1));
    const auto cs = commands();
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0][4], 18);
    EXPECT_EQ(field<uint32_t>(cs[0], 8), 1u) << "the row's instrument";
    EXPECT_EQ(field<uint64_t>(cs[0], 64), id);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(cs[0].data() + 72), cs[0][112]),
              "XV-9");
    EXPECT_EQ(engine->orders().counters().unknown_acks, unknown_before + 1);
    EXPECT_FALSE(live(id)) << "never added from a row";
  }
}

// A row that names a held order by its id but lists another instrument is not that order's:
// nothing of the order moves, and the row is cancelled at the venue as one of no order.
TEST_F(EngineReconcileTest, RowOfAnotherInstrumentLeavesTheOrderAlone) {
  make();
  const uint64_t id = place(0, 5 * kE8);
  step(start(0, kReconcileCutoffValid, 0));
  (void)commands();
  test::drain_log();
  const uint64_t unknown_before = engine->orders().counters().unknown_acks;
  // The id is right but the instrument is 1, not 0. Had the row been applied, the 3 filled would
  // show in the order and the position, and "VENUE-77" would replace "V".
  step(row(0, id, "VENUE-77", 3 * kE8, 1));
  ASSERT_TRUE(live(id));
  const OrderSlot& s = slot(id);
  EXPECT_EQ(s.filled, 0);
  // Not being marked matters at the end record: the order still counts as unlisted and can be
  // closed if the cutoff reaches it.
  EXPECT_EQ(s.flags & kSlotListed, 0);
  EXPECT_EQ(std::string_view(s.venue_order_id, s.venue_order_id_len), "V");
  EXPECT_EQ(engine->position(0).position, 0);
  EXPECT_EQ(engine->orders().counters().unknown_acks, unknown_before + 1);
  const auto cs = commands();
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0][4], 18);
  EXPECT_EQ(field<uint32_t>(cs[0], 8), 1u);
  const std::string log = test::drain_log();
  EXPECT_NE(log.find("reconcile row on B names order"), std::string::npos) << log;
  EXPECT_NE(log.find(" on A: not applied to that order"), std::string::npos) << log;
}

// What the store learns of orders the engine does not hold: each unknown row of a listing,
// the listing's end with its row count, and a confirmed cancel of an unknown order.
TEST_F(EngineReconcileTest, OrdersNotHeldReachTheStore) {
  make();
  const uint64_t own = place(0);
  const uint64_t foreign = 0x0001'0000'0005ull;
  step(start(0, kReconcileCutoffValid, 0));
  (void)store(kListedOrderRecordKind);
  step(row(0, own, "V"));
  step(row(0, foreign, "OLD-5", kE8));
  step(end(0));
  step(canceled(0x0001'0000'0006ull, 0, 0));
  step(canceled(own, 0, 0));  // our own cancel: nothing for the listing
  const auto rs = store(kListedOrderRecordKind);
  // The foreign row, the end of the listing and the unknown cancel, in that order. The row and the
  // cancel of our own order add nothing.
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0][7], 0);
  EXPECT_EQ(field<uint64_t>(rs[0], 64), foreign);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(rs[0].data() + 72), rs[0][112]),
            "OLD-5");
  EXPECT_EQ(field<int64_t>(rs[0], 120), kE8);
  EXPECT_NE(rs[1][7] & kListedOrderEnd, 0);
  EXPECT_EQ(field<uint64_t>(rs[1], 48), 1u) << "one row the engine did not hold";
  EXPECT_EQ(rs[2][7], kListedOrderCanceled);
  EXPECT_EQ(field<uint64_t>(rs[2], 64), 0x0001'0000'0006ull);
}

// The start-up gate: orders are refused until every venue that must reconcile has, and the
// line that says so is written once.
TEST_F(EngineReconcileTest, StartUpGateOpensWhenEveryVenueHasReconciled) {
  make();
  // The second mask has one bit for each venue that still has to reconcile, here venues 0 and 1.
  // An end record clears its venue's bit, so 0b11 becomes 0b10 and then 0.
  engine->set_reconcile_masks(0, 0b11);
  OrderRequest r;
  r.instrument = 0;
  r.price = 100 * kE8;
  r.qty = kE8;
  EXPECT_EQ(engine->send_new(r, false).reason, RejectReason::NotReconciled);
  EXPECT_FALSE(engine->quoting_gate());
  test::drain_log();
  const std::string line = "every venue has reconciled its orders and executions since the start";

  step(start(0));
  step(end(0));
  EXPECT_EQ(engine->unreconciled_mask(), 0b10u);
  EXPECT_EQ(test::count_of(test::drain_log(), line), 0u);
  // The order is for instrument 0, whose venue has just reconciled. It is still refused, because
  // the gate waits for all venues and not only the order's own.
  EXPECT_EQ(engine->send_new(r, false).reason, RejectReason::NotReconciled);

  step(start(1));
  EXPECT_EQ(engine->reconciling_mask(), 0b10u);
  step(end(1));
  EXPECT_EQ(engine->reconciling_mask(), 0u);
  EXPECT_EQ(engine->unreconciled_mask(), 0u);
  EXPECT_EQ(test::count_of(test::drain_log(), line), 1u);
  EXPECT_TRUE(engine->quoting_gate());
  EXPECT_TRUE(engine->send_new(r, false).accepted);

  step(start(0));
  EXPECT_FALSE(engine->quoting_gate()) << "a running snapshot holds quoting";
  step(end(0));
  EXPECT_EQ(test::count_of(test::drain_log(), line), 0u) << "once per session";
}

// Quotes pulled at the start come back at the end that leaves no snapshot running.
TEST_F(EngineReconcileTest, PulledQuotesReturnWhenTheLastSnapshotEnds) {
  make();
  quote(0);
  quote(1);
  step(start(0));
  const auto cancels0 = commands(0);
  // Taken before the second start so that the lists hold only what the first one cancelled. They
  // are used below to build the venues' confirmations.
  const auto cancels1 = commands(1);
  EXPECT_EQ(count_kind(cancels0, 18), 2u) << "both quotes of instrument 0 cancelled";
  EXPECT_EQ(count_kind(cancels1, 18), 2u) << "every instrument's quotes, whatever its venue";
  EXPECT_EQ(engine->quotes().instrument(0).requote_after_reconcile, 1);
  EXPECT_EQ(engine->quotes().instrument(0).last.bid_count, 1u) << "the wish is kept";
  step(start(1));
  // The venues confirm the cancels.
  for (const auto* cs : {&cancels0, &cancels1}) {
    for (const auto& c : *cs) {
      // The venue, the client id and the instrument are read back from the cancel command itself,
      // so the confirmation matches the order it closes.
      step(canceled(field<uint64_t>(c, 64), c[6], field<uint32_t>(c, 8)));
    }
  }
  step(end(0));
  EXPECT_EQ(count_kind(commands(0), 17), 0u) << "venue 1 still reconciling: nothing re-quoted";
  step(end(1));
  const auto placed0 = commands(0);
  const auto placed1 = commands(1);
  EXPECT_EQ(count_kind(placed0, 17) + count_kind(placed1, 17), 4u);
  // Counts instruments, not orders: two instruments with a bid and an ask each give the 4 new
  // orders above.
  EXPECT_EQ(engine->reconcile_stats().requoted, 2u);
  EXPECT_EQ(engine->quotes().instrument(0).requote_after_reconcile, 0);
  EXPECT_EQ(engine->quotes().instrument(0).pulled, 0);
}

// What happens during a snapshot decides whether a pulled wish comes back at its end.
TEST_F(EngineReconcileTest, WishIsDroppedWhenQuotingCannotGoOnAtTheEnd) {
  struct Case {
    const char* what;
    int change;  // 0 none, 1 pulled before the start, 2 book crossed, 3 book one-sided,
                 // 4 venue pulled, 5 venue killed
    bool requoted;
    bool wish_kept;
  };
  const Case cases[] = {
      {"nothing changed", 0, true, true},
      {"pulled by the operator before the start", 1, false, false},
      {"book crossed during the snapshot", 2, false, false},
      {"book one-sided during the snapshot", 3, false, false},
      {"venue pulled during the snapshot", 4, false, false},
      {"venue killed during the snapshot", 5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    quote(0);
    // Stepped before the start record, so the instrument is already pulled when the snapshot
    // begins and has no wish to bring back.
    if (c.change == 1) step(test::control_message(1, 255, 0));  // pull instrument 0
    step(start(0));
    (void)commands();
    if (c.change == 2) book(0, 101 * kE8, 100 * kE8);
    if (c.change == 3) {
      // Built by hand because book() writes both sides. This snapshot has a bid and no ask.
      BookEvent head{};
      head.header.type = EventType::BookSnapshot;
      head.header.flags = kBookFlagSnapshot;
      head.header.instrument = 0;
      const BookLevel b{99 * kE8, kE8};
      alignas(64) uint8_t buf[192] = {};
      write_book_event(buf, head, &b, 1, nullptr, 0);
      engine->step(buf);
    }
    if (c.change == 4) engine->set_venue_pulled(0, true);
    if (c.change == 5) engine->kill_venue(0, KillReason::VenueFatal);
    (void)commands();
    step(end(0));
    // The rings were emptied just before the end record, so a new order found here can only be the
    // re-quote.
    EXPECT_EQ(count_kind(commands(), 17) > 0, c.requoted);
    const InstrumentQuotes& q = engine->quotes().instrument(0);
    // Zero in all the cases: the mark is used up at the end record whether or not the quotes
    // return, so a later snapshot cannot revive a dropped wish.
    EXPECT_EQ(q.requote_after_reconcile, 0);
    EXPECT_EQ(q.last.bid_count != 0, c.wish_kept);
    EXPECT_EQ(q.pulled != 0, !c.requoted);
  }
}

TEST_F(EngineReconcileTest, PositionRowsReplacePositionsAndCanTripTheLossLimit) {
  EngineSettings s = test::test_settings();
  // Has to be set before make(), which passes the settings to the engine's constructor.
  s.risk.max_loss = 100 * kE8;
  make(s);
  book(0, 99 * kE8, 101 * kE8);
  step(start(0));
  (void)test::take_records(*store_ring);
  step(position(0, 7, kE8, 100 * kE8));  // outside the table: ignored
  EXPECT_EQ(engine->reconcile_stats().position_rows, 0u);
  step(position(0, 0, 2 * kE8, 100 * kE8));
  // The mid is 100, as is the entry price, so this position shows no loss and the engine must not
  // be killed yet.
  EXPECT_EQ(engine->position(0).position, 2 * kE8);
  // The ring was last emptied before the ignored row, so a count of 1 also shows that row stored
  // nothing.
  EXPECT_EQ(store(3).size(), 1u) << "the position record";
  EXPECT_EQ(engine->kill_reason(), KillReason::None);
  // 10 long bought at 120 against a mid of 100: 200 down, past the 100 loss limit.
  step(position(0, 0, 10 * kE8, 120 * kE8));
  EXPECT_EQ(engine->kill_reason(), KillReason::MaxLoss);
}

// The replayed flag chooses between the venue-replayed store record and the warning, and
// explains orders that vanish.
TEST_F(EngineReconcileTest, ReplayedExecutionsAreRecordedOrWarnedAbout) {
  const std::string warning = "reconciling without the venue's executions";
  make();
  const uint64_t id = place();
  // Moves the clock off its starting value, so the two time fields checked below must come from
  // the moment of the start record.
  now = kT0 + 5 * kMs;
  test::drain_log();
  step(start(0, kReconcileExecutionsReplayed));
  const auto replayed = store(kVenueReplayedRecordKind);
  ASSERT_EQ(replayed.size(), 1u);
  const auto& r = replayed[0];
  EXPECT_EQ(field<uint32_t>(r, 0), 64u);
  EXPECT_EQ(r[5], 1);
  EXPECT_EQ(r[6], 0);
  EXPECT_EQ(field<uint32_t>(r, 8), 0xFFFFFFFFu);
  EXPECT_GT(field<uint64_t>(r, 16), 0u);
  EXPECT_EQ(field<int64_t>(r, 24), kT0 + 5 * kMs);
  EXPECT_EQ(field<int64_t>(r, 32), kT0 + 5 * kMs);
  EXPECT_EQ(field<uint64_t>(r, 40), kReconcileSession);
  step(end(0));
  // The start had no cutoff and no row listed the order, so the end record closes it. The log line
  // below must then give the replay as the reason.
  ASSERT_FALSE(live(id));
  std::string log = test::drain_log();
  EXPECT_EQ(log.find(warning), std::string::npos);
  EXPECT_NE(log.find("the venue's executions were replayed first, so it was cancelled"),
            std::string::npos)
      << log;

  step(start(0));
  // A second start without an end in between: the warning is repeated for it, and neither start
  // writes a replayed record.
  step(start(0));
  EXPECT_TRUE(store(kVenueReplayedRecordKind).empty());
  EXPECT_EQ(test::count_of(test::drain_log(), warning), 2u) << "at every such start";
}

// A snapshot of every venue (255) judges every venue's orders against its own cutoff entry.
TEST_F(EngineReconcileTest, SnapshotOfEveryVenueJudgesAllOrders) {
  make();
  const uint64_t a = place(0);
  const uint64_t b = place(1);
  const uint64_t c = place(1);
  step(start(1));  // leaves b listed-bit state from venue 1 only
  step(row(1, c, "C", 0, 1));
  // The ids rise from a to c, so a cutoff at c covers all three. The mark c got from venue 1's row
  // is cleared here and only b is listed again, so a and c close.
  step(start(kNoVenueIndex, kReconcileCutoffValid, c));
  EXPECT_EQ(slot(c).flags & kSlotListed, 0) << "every live order's listed bit cleared";
  // The cutoff is kept under index 255, apart from the entry of venue 1, whose snapshot is still
  // running.
  EXPECT_EQ(engine->reconcile_cutoff(kNoVenueIndex).cutoff, c);
  EXPECT_EQ(engine->reconciling_mask(), 0b10u) << "255 sets no mask bit";
  step(row(kNoVenueIndex, b, "B", 0, 1));
  step(end(kNoVenueIndex));
  EXPECT_FALSE(live(a));
  EXPECT_TRUE(live(b));
  EXPECT_FALSE(live(c));
  EXPECT_EQ(engine->reconciling_mask(), 0b10u) << "venue 1's own snapshot still runs";
}

// A record with a wrong length or an unknown subtype is counted and otherwise ignored, so the
// snapshot that is running goes on.
TEST_F(EngineReconcileTest, MalformedRecordsChangeNothing) {
  make();
  const uint64_t id = place();
  std::vector<uint8_t> short_end = end(0);
  const uint32_t length = 128;
  // The buffer keeps its 192 bytes; only the length it states drops to 128.
  std::memcpy(short_end.data(), &length, 4);
  std::vector<uint8_t> odd = Rec(4, 0).m;
  step(start(0));
  step(short_end);
  step(odd);
  EXPECT_EQ(engine->reconcile_stats().malformed, 2u);
  EXPECT_EQ(engine->reconciling_mask(), 1u) << "still reconciling";
  // The start had no cutoff, so a valid end record would have closed this unlisted order. That it
  // is still live shows the short one did not count as an end.
  EXPECT_TRUE(live(id));
}

}  // namespace
}  // namespace quovix
