// Venue events that name an order by its client id but carry another instrument than the
// order's: a fill goes the road of a fill of an unknown order, an acknowledgement that of
// an unknown order's acknowledgement, and cancels, rejects and order status are not
// applied; the order itself never changes, and one WARN names both instruments.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using ::quovix::test::kE8;
using ::quovix::test::kT0;
using test::field;

// Places a real ETHUSDT order, brings it to a chosen state, then steps one venue event that names
// it by client id and compares the engine before and after. The first test runs a table of events
// and checks the order, positions, log, store records and outgoing commands; the second does the
// same for an estimate booked on the order. match_order_event() and match_fill() build the events.
// place() empties both rings and the log as its last act, so what is read afterwards stems from
// the event under test. Every case calls make() for a fresh engine.
constexpr uint32_t kBtc = 0;
constexpr uint32_t kEth = 1;
// Past the two-row table that make() builds, so no instrument answers to it.
constexpr uint32_t kOutside = 7;
constexpr int64_t kTradePrice = 6'000'059'000'000;  // 60000.59
// Less than the order's 5, so a fill on its own instrument leaves it partially filled. The log
// prints this quantity as 2.
constexpr int64_t kTradeQty = 2 * kE8;

// How far place() takes the order: PendingNew stops after sending, Live adds the acknowledgement,
// PendingCancel a cancel request on top of that, and Finished a cancel from the venue that takes
// the order out of the live table.
enum class MatchPrep { PendingNew, Live, PendingCancel, Finished };
// Fill and Replayed travel as a FillEvent and differ only in kFillReplayed; the other kinds are
// raw messages from match_order_event().
enum class MatchEv { Ack, Reject, Cancel, CancelReject, Status, Fill, Replayed };

// Decides which builder makes the event and which wording the warning must carry, since both kinds
// take the unknown-order road when the instrument differs.
bool is_fill(MatchEv e) { return e == MatchEv::Fill || e == MatchEv::Replayed; }

// A 128-byte order event (types 5, 6, 7, 8, 10) as a venue writes it.
std::vector<uint8_t> match_order_event(MatchEv e, uint64_t id, uint32_t instrument) {
  std::vector<uint8_t> m(128, 0);
  const uint32_t length = 128;
  std::memcpy(m.data(), &length, 4);
  // Status is the fall-through: a kind not named here becomes type 10, so the two fill kinds have
  // to go through match_fill() instead.
  m[4] = e == MatchEv::Ack            ? 5
         : e == MatchEv::Reject       ? 6
         : e == MatchEv::Cancel       ? 7
         : e == MatchEv::CancelReject ? 8
                                      : 10;
  m[5] = 1;
  std::memcpy(m.data() + 8, &instrument, 4);
  const int64_t venue_ns = kT0 - 3;
  std::memcpy(m.data() + 32, &venue_ns, 8);
  std::memcpy(m.data() + 64, &id, 8);
  if (e == MatchEv::Ack) {
    // An acknowledgement carries the venue's order id from byte 72 with its length at 112, while
    // the two rejects use byte 72 for their reason.
    std::memcpy(m.data() + 72, "V-9", 3);
    m[112] = 3;
  } else if (e == MatchEv::Reject || e == MatchEv::CancelReject) {
    m[72] = static_cast<uint8_t>(RejectReason::VenueReject);
  }
  return m;
}

// The engine receives this event as raw bytes; the wrapper fixes its alignment at 64 wherever a
// test creates it.
struct alignas(64) MatchFill {
  FillEvent ev;
};

MatchFill match_fill(uint64_t id, uint32_t instrument, uint8_t flags, std::string_view exec,
                     int64_t qty = kTradeQty, int64_t cumulative = 0) {
  MatchFill m;
  // Clears padding along with the fields, because the struct is handed over as raw bytes. A field
  // not set below reads as zero.
  std::memset(&m, 0, sizeof m);
  FillEvent& f = m.ev;
  f.header.length = kFillEventBytes;
  f.header.type = EventType::Fill;
  f.header.version = kEventVersion;
  f.header.instrument = instrument;
  f.client_order_id = id;
  // Copied without a size check, so the text must fit the event's field; the tests use three
  // characters.
  std::memcpy(f.execution_id, exec.data(), exec.size());
  f.execution_id_len = static_cast<uint8_t>(exec.size());
  f.price = kTradePrice;
  f.qty = qty;
  // Stays 0 unless a test passes a running total.
  f.cumulative = cumulative;
  f.fill_flags = flags;
  return m;
}

// Gives the id in the form the log lines print, so that expected lines can be compared as text.
std::string match_id_text(uint64_t id) {
  return std::string(format_client_order_id(ClientOrderId{id}).view());
}

// There is no SetUp: a case calls make() itself, which replaces the table, the engine and both
// rings. Orders, positions and counters therefore start afresh, which lets checks compare against
// absolute numbers, while the clock value and the strategy carry over.
class EngineInstrumentMatchTest : public ::testing::Test {
 protected:
  // BTCUSDT (0) and ETHUSDT (1), both on venue 0, which has an order ring.
  void make() {
    table_ = std::make_unique<InstrumentTable>(test::instrument_table(2));
    for (uint32_t i = 0; i < 2; ++i) {
      Instrument& ins = table_->instruments[i];
      // A step of 0.01 for both price and quantity puts 3000, 5 and 60000.59 on the grid.
      ins.tick = kE8 / 100;
      ins.lot = kE8 / 100;
      ins.flags = kInstrumentEnabled;
      // The fixed copy lengths below rely on both symbols having seven characters and a
      // three-letter base.
      const char* sym = i == kBtc ? "BTCUSDT" : "ETHUSDT";
      std::memcpy(ins.symbol, sym, 7);
      ins.symbol_len = 7;
      std::memcpy(ins.base, sym, 3);
      ins.base_len = 3;
      std::memcpy(ins.quote, "USDT", 4);
      ins.quote_len = 4;
    }
    engine = std::make_unique<test::TestEngine>(test::test_settings(), *table_, strategy,
                                                test::ManualClock{&now});
    ring = make_msg_ring(1 << 16);
    writer.ring = ring.get();
    // Both instruments are on venue 0, so a command for either lands on this one ring, and an
    // empty ring later shows that nothing was sent.
    engine->transport().set_order_ring(0, &writer);
    store_ring = make_msg_ring(1 << 18);
    engine->set_store_ring(store_ring.get(), 0x1D);
  }
  // A buy of 5 ETHUSDT at 3000, brought to the state; its client id.
  uint64_t place(MatchPrep prep) {
    OrderRequest r;
    r.instrument = kEth;
    r.side = 0;
    r.price = 3000 * kE8;
    r.qty = 5 * kE8;
    const OrderResult res = engine->send_new(r, false);
    EXPECT_TRUE(res.accepted) << static_cast<int>(res.reason);
    // Moves the new order out to the ring now, so that it is emptied below and cannot turn up
    // later among the commands the event caused.
    engine->flush_outbound();
    // PendingCancel and Finished build on this step too: they are reached through the live state,
    // not straight from the send.
    if (prep != MatchPrep::PendingNew) step(match_order_event(MatchEv::Ack, res.client_id, kEth));
    if (prep == MatchPrep::PendingCancel) {
      EXPECT_TRUE(word_accepted(engine->cancel_order(engine->find_slot(res.client_id))));
      engine->flush_outbound();
    }
    if (prep == MatchPrep::Finished) {
      // The order ends as Canceled with nothing filled. From here it has no slot and is found only
      // through retired().
      step(match_order_event(MatchEv::Cancel, res.client_id, kEth));
      EXPECT_EQ(engine->find_slot(res.client_id), kNoSlot);
    }
    (void)test::take_records(*ring);
    (void)test::take_records(*store_ring);
    test::drain_log();
    return res.client_id;
  }
  void step(const std::vector<uint8_t>& m) { engine->step(m.data()); }
  void step(const MatchFill& m) { engine->step(reinterpret_cast<const uint8_t*>(&m)); }
  // Selects by the byte at offset 4, the place where the messages keep their type.
  static std::vector<std::vector<uint8_t>> of_kind(const std::vector<std::vector<uint8_t>>& recs,
                                                   uint8_t kind) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : recs) {
      if (r[4] == kind) out.push_back(r);
    }
    return out;
  }
  // Null when no finished order has this id, so callers check first. The entry belongs to the
  // engine, and a test that needs its old contents has to copy them before the next step.
  const RetiredOrder* retired(uint64_t id) { return engine->orders().find_retired(id); }

  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  std::unique_ptr<InstrumentTable> table_;
  std::unique_ptr<test::TestEngine> engine;
  std::unique_ptr<MsgRing> ring;
  std::unique_ptr<MsgRing> store_ring;
  RingWriter writer;
};

TEST_F(EngineInstrumentMatchTest, AnEventOnAnotherInstrumentIsNeverAppliedToTheOrderItNames) {
  struct Case {
    const char* what;
    MatchPrep prep;
    MatchEv ev;
    uint32_t instrument;  // the event's
    bool applied;
    OrderState state;  // the order's afterwards
    bool live;         // still in the table afterwards
    uint64_t unknown;  // unknown-order events counted
    int64_t btc;       // positions afterwards
    int64_t eth;
    const char* warn;  // what the WARN calls the event; null for none
  };
  const uint32_t none = kNoInstrumentIndex;
  // One rule runs through the expected columns. On the order's own instrument, or with none named,
  // the event applies and no warning is due. On another instrument the order stays as it was, yet
  // a fill still moves a position: 2 on BTCUSDT, nothing for the index outside the table. The
  // unknown count rises only for fills and acknowledgements; a cancel, reject, refused cancel or
  // status that does not match leaves it at 0.
  const Case cases[] = {
      {"a fill on the order's instrument is booked on it", MatchPrep::Live, MatchEv::Fill, kEth,
       true, OrderState::PartiallyFilled, true, 0, 0, kTradeQty, nullptr},
      {"a fill on another instrument is a fill of an unknown order", MatchPrep::Live, MatchEv::Fill,
       kBtc, false, OrderState::Live, true, 1, kTradeQty, 0, "execution T-1"},
      {"a fill on another instrument before the acknowledgement", MatchPrep::PendingNew,
       MatchEv::Fill, kBtc, false, OrderState::PendingNew, true, 1, kTradeQty, 0, "execution T-1"},
      {"a replayed execution on another instrument", MatchPrep::Live, MatchEv::Replayed, kBtc,
       false, OrderState::Live, true, 1, kTradeQty, 0, "execution T-1"},
      {"a late fill of a finished order on its instrument", MatchPrep::Finished, MatchEv::Fill,
       kEth, true, OrderState::Canceled, false, 0, 0, kTradeQty, nullptr},
      {"a late fill on another instrument leaves the finished order alone", MatchPrep::Finished,
       MatchEv::Fill, kBtc, false, OrderState::Canceled, false, 1, kTradeQty, 0, "execution T-1"},
      {"a fill on an instrument outside the table is not booked on the order", MatchPrep::Live,
       MatchEv::Fill, kOutside, false, OrderState::Live, true, 1, 0, 0, "execution T-1"},
      {"an acknowledgement on the order's instrument", MatchPrep::PendingNew, MatchEv::Ack, kEth,
       true, OrderState::Live, true, 0, 0, 0, nullptr},
      {"an acknowledgement naming no instrument still applies", MatchPrep::PendingNew, MatchEv::Ack,
       none, true, OrderState::Live, true, 0, 0, 0, nullptr},
      {"an acknowledgement on another instrument is one of an unknown order", MatchPrep::PendingNew,
       MatchEv::Ack, kBtc, false, OrderState::PendingNew, true, 1, 0, 0, "acknowledgement"},
      {"a cancel on the order's instrument", MatchPrep::Live, MatchEv::Cancel, kEth, true,
       OrderState::Canceled, false, 0, 0, 0, nullptr},
      {"a cancel on another instrument", MatchPrep::Live, MatchEv::Cancel, kBtc, false,
       OrderState::Live, true, 0, 0, 0, "cancel"},
      {"an order status on another instrument", MatchPrep::Live, MatchEv::Status, kBtc, false,
       OrderState::Live, true, 0, 0, 0, "order status"},
      {"a reject on another instrument", MatchPrep::PendingNew, MatchEv::Reject, kBtc, false,
       OrderState::PendingNew, true, 0, 0, 0, "reject"},
      {"a refused cancel on another instrument", MatchPrep::PendingCancel, MatchEv::CancelReject,
       kBtc, false, OrderState::PendingCancel, true, 0, 0, 0, "refused cancel"},
  };
  // One case's fatal failure ends only that case.
  const auto run = [&](const Case& c) {
    make();
    const uint64_t id = place(c.prep);
    // kNoSlot for a finished order. Its slot and timing snapshots then stay zero and are not
    // compared; the retired entry is checked in their place.
    const uint32_t s = engine->find_slot(id);
    OrderSlot slot_before;
    OrderTiming timing_before;
    std::memset(&slot_before, 0, sizeof slot_before);
    std::memset(&timing_before, 0, sizeof timing_before);
    if (s != kNoSlot) {
      // Taken with memcpy because the later comparison is memcmp over the whole object: plain
      // assignment need not carry padding over, and a stray padding byte would look like a change.
      std::memcpy(&slot_before, &engine->order_slot(s), sizeof slot_before);
      std::memcpy(&timing_before, &engine->orders().timing(s), sizeof timing_before);
    }
    // A copy rather than the pointer, since the event could alter the entry in place and the
    // comparison would then hold trivially.
    const RetiredOrder retired_before = retired(id) != nullptr ? *retired(id) : RetiredOrder{};
    // Compared as a difference, so earlier counts do not matter. Whatever the name says, the
    // counter covers fills as well: the rows with a fill on another instrument expect it to rise
    // by 1.
    const uint64_t unknown_before = engine->orders().counters().unknown_acks;
    const int64_t eth_open = engine->open_qty(kEth, 0);

    if (is_fill(c.ev)) {
      step(match_fill(id, c.instrument, c.ev == MatchEv::Replayed ? kFillReplayed : 0, "T-1"));
    } else {
      step(match_order_event(c.ev, id, c.instrument));
    }

    const std::string log = test::drain_log();
    EXPECT_EQ(engine->orders().counters().unknown_acks - unknown_before, c.unknown);
    EXPECT_EQ(engine->position(kBtc).position, c.btc);
    EXPECT_EQ(engine->position(kEth).position, c.eth);
    const auto recs = test::take_records(*store_ring);
    const auto orders = of_kind(recs, kOrderRecordKind);
    const auto cmds = test::take_records(*ring);
    const uint32_t now_slot = engine->find_slot(id);
    EXPECT_EQ(now_slot != kNoSlot, c.live);
    if (c.live) {
      // A live order must keep its slot as well as its state; the snapshot comparison further down
      // reads the same index.
      ASSERT_EQ(now_slot, s);
      EXPECT_EQ(engine->order_slot(s).state, static_cast<uint8_t>(c.state));
    } else {
      ASSERT_NE(retired(id), nullptr);
      EXPECT_EQ(retired(id)->final_state, static_cast<uint8_t>(c.state));
    }

    if (c.applied) {
      EXPECT_EQ(test::count_of(log, " names order "), 0u) << log;
      // A late fill reaches the position and the retired entry; whether it also writes an order
      // record is left open here.
      if (c.prep != MatchPrep::Finished) {
        EXPECT_FALSE(orders.empty()) << "the order changed";
      }
      if (is_fill(c.ev)) {
        // The filled total is in the slot while the order lives and in the retired entry once it
        // has finished, and a late fill on the right instrument still adds to the latter.
        const int64_t filled = c.live ? engine->order_slot(s).filled : retired(id)->filled;
        EXPECT_EQ(filled, kTradeQty);
      }
      return;
    }

    // Not applied: the order is exactly as it was.
    if (c.live) {
      EXPECT_EQ(std::memcmp(&engine->order_slot(s), &slot_before, sizeof slot_before), 0);
      EXPECT_EQ(std::memcmp(&engine->orders().timing(s), &timing_before, sizeof timing_before), 0);
      // The open quantity is asked for per instrument and side, so this covers a total that the
      // byte comparison of the slot cannot show.
      EXPECT_EQ(engine->open_qty(kEth, 0), eth_open);
    } else {
      EXPECT_EQ(retired(id)->filled, retired_before.filled);
      EXPECT_EQ(retired(id)->qty, retired_before.qty);
      EXPECT_EQ(retired(id)->instrument, kEth);
    }
    EXPECT_TRUE(orders.empty()) << "no order record";
    const std::string event_symbol =
        c.instrument == kOutside ? "an instrument outside the table" : "BTCUSDT";
    // For the BTCUSDT fill this reads: execution T-1 on BTCUSDT names order, then the id, then on
    // ETHUSDT: handled as a fill of an unknown order. c.warn is null on the applied rows, and a
    // std::string must not be built from null, so the early return above has to stay ahead of
    // this.
    const std::string warn =
        std::string(c.warn) + " on " + event_symbol + " names order " + match_id_text(id) +
        " on ETHUSDT: " +
        (is_fill(c.ev) ? "handled as a fill of an unknown order" : "not applied to that order");
    EXPECT_EQ(test::count_of(log, warn), 1u) << log;
    // Searching for the shared words alone also catches a second warning that is worded
    // differently.
    EXPECT_EQ(test::count_of(log, " names order "), 1u) << "one WARN: " << log;

    if (is_fill(c.ev)) {
      // The unknown-order road: reported, and booked on the fill's own instrument.
      const std::string unknown_line =
          c.ev == MatchEv::Replayed
              ? "execution T-1 of 2 @ 60000.59 on no order of this session booked from the venue"
              : "fill for unknown order " + match_id_text(id) + " qty 2 @ 60000.59";
      EXPECT_EQ(test::count_of(log, unknown_line), 1u) << log;
      const auto fills = of_kind(recs, kFillRecordKind);
      // With no table row to book on, the fill leaves no record and shows only in the
      // outside_table counter, which is exactly 1 because the engine is new.
      if (c.instrument == kOutside) {
        EXPECT_TRUE(fills.empty());
        EXPECT_EQ(engine->fill_booking().outside_table, 1u);
      } else {
        ASSERT_EQ(fills.size(), 1u);
        // The record sits on the fill's own instrument but keeps the client id the venue sent,
        // with the unknown mark telling that the id was not matched to an order.
        EXPECT_EQ(field<uint32_t>(fills[0], 8), c.instrument);
        EXPECT_EQ(fills[0][7], kFillRecordUnknown);
        EXPECT_EQ(field<uint64_t>(fills[0], 64), id);
      }
      EXPECT_TRUE(cmds.empty());
    } else if (c.ev == MatchEv::Ack) {
      // As for any acknowledgement of an order this engine does not hold: cancelled there,
      // on the event's instrument.
      ASSERT_EQ(cmds.size(), 1u);
      // Type 18 is the cancel command. It carries the order's id together with BTCUSDT, so the
      // order held on ETHUSDT stays PendingNew, as checked above.
      EXPECT_EQ(cmds[0][4], 18);
      EXPECT_EQ(field<uint32_t>(cmds[0], 8), c.instrument);
      EXPECT_EQ(field<uint64_t>(cmds[0], 64), id);
      EXPECT_EQ(test::count_of(log, "cancelling unknown live order " + match_id_text(id)), 1u)
          << log;
    } else {
      EXPECT_TRUE(cmds.empty());
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
  }
}

// The estimate the order-status path booked for an order belongs to that order: an
// execution on another instrument takes none of it.
TEST_F(EngineInstrumentMatchTest, AnExecutionOnAnotherInstrumentLeavesTheOrdersEstimate) {
  struct Case {
    const char* what;
    uint8_t flags;
    int64_t cumulative;
  };
  // The live fill reports a cumulative equal to its own quantity of 3, the replayed one reports 0.
  // Both ways of matching an execution to the estimate are tried.
  const Case cases[] = {
      {"a live fill with its cumulative", 0, 3 * kE8},
      {"a replayed execution", kFillReplayed, 0},
  };
  const auto run = [&](const Case& c) {
    make();
    const uint64_t id = place(MatchPrep::Live);
    const uint32_t s = engine->find_slot(id);
    OrderView v = empty_order_view();
    // Called on the order table directly, so the order shows 3 filled and an estimate of 3 while
    // the ETHUSDT position does not move. That is why the position is still 0 at the end.
    engine->orders().apply_executed(s, 3 * kE8, v);
    ASSERT_EQ(engine->orders().estimates().size(), 1u);

    // The quantity equals the estimate exactly: if matching went by order id alone, this execution
    // would use the estimate up and book nothing on BTCUSDT.
    step(match_fill(id, kBtc, c.flags, "X-1", 3 * kE8, c.cumulative));
    ASSERT_EQ(engine->orders().estimates().size(), 1u);
    EXPECT_EQ(engine->orders().estimates()[0].qty, 3 * kE8);
    EXPECT_EQ(engine->position(kBtc).position, 3 * kE8) << "the whole execution, no estimate";
    EXPECT_EQ(engine->position(kBtc).realized, 0);
    EXPECT_EQ(engine->order_slot(s).filled, 3 * kE8);
    const std::string log = test::drain_log();
    EXPECT_EQ(test::count_of(log, "replaces the estimate"), 0u) << log;

    // The order's own execution still settles it.
    step(match_fill(id, kEth, c.flags, "X-2", 2 * kE8, c.cumulative == 0 ? 0 : 2 * kE8));
    ASSERT_EQ(engine->orders().estimates().size(), 1u);
    EXPECT_EQ(engine->orders().estimates()[0].qty, kE8);
    EXPECT_EQ(engine->position(kEth).position, 0) << "taken from the estimate, not booked again";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
  }
}

}  // namespace
}  // namespace quovix
