// Order entry through the engine: wanted quotes to new-order commands on the venues'
// rings, the send paths' refusals, client id exhaustion, a transport that cannot take the
// batch, quotes waiting for order tokens.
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

// The engine's clock reads now through a pointer, so a test moves time by assigning to it. now,
// strategy and table_ stand before engine and are therefore destroyed after it.
class EngineOrdersTest : public ::testing::Test {
 protected:
  // Instruments 0 and 2 on venue 0, 1 on venue 1; only venue 0 has an order ring.
  void make(EngineSettings s = test::test_settings()) {
    table_ = std::make_unique<InstrumentTable>(test::instrument_table(3, {0, 1}));
    for (uint32_t i = 0; i < 3; ++i) {
      Instrument& ins = table_->instruments[i];
      // Tick and lot are 0.01, so the whole prices and quantities used below fit, while 99 * kE8 +
      // 1 lies between two ticks.
      ins.tick = kE8 / 100;
      ins.lot = kE8 / 100;
      ins.flags = kInstrumentEnabled;
    }
    engine = std::make_unique<test::TestEngine>(s, *table_, strategy, test::ManualClock{&now});
    ring = make_msg_ring(1 << 16);
    writer.ring = ring.get();
    // The transport gets the address of the member writer, which has to outlive make(); the ring
    // behind it is the one commands() empties.
    engine->transport().set_order_ring(0, &writer);
  }
  std::vector<std::vector<uint8_t>> commands() { return test::take_records(*ring); }
  static WantedQuotes one_each(int64_t bid, int64_t ask, int64_t qty) {
    WantedQuotes w{};
    w.reset();
    w.bid_count = 1;
    w.ask_count = 1;
    w.bids[0] = {bid, qty};
    w.asks[0] = {ask, qty};
    return w;
  }
  // Fields left out keep their defaults, so a test that needs an unusual one, such as the account,
  // sets it on the returned request.
  static OrderRequest limit(uint32_t instrument, uint8_t side, int64_t price, int64_t qty) {
    OrderRequest r;
    r.instrument = instrument;
    r.side = side;
    r.price = price;
    r.qty = qty;
    return r;
  }

  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  std::unique_ptr<InstrumentTable> table_;
  std::unique_ptr<test::TestEngine> engine;
  std::unique_ptr<MsgRing> ring;
  RingWriter writer;
};

TEST_F(EngineOrdersTest, WantedQuotesLeaveAsPostOnlyNewOrdersOnTheVenuesRing) {
  make();
  // No flush follows: submitting a wish puts its commands on the ring by itself, unlike send_new,
  // whose commands wait for flush_outbound() or a full batch.
  ASSERT_TRUE(engine->submit_wanted_quotes(0, one_each(99 * kE8, 101 * kE8, 2 * kE8)));
  const auto cmds = commands();
  ASSERT_EQ(cmds.size(), 2u);
  struct Expect {
    uint8_t side;
    int64_t price;
    uint32_t tag;
  };
  const Expect expect[] = {{0, 99 * kE8, quote_tag(0, 0)}, {1, 101 * kE8, quote_tag(1, 0)}};
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const auto& c = cmds[k];
    EXPECT_EQ(field<uint32_t>(c, 0), 128u);
    EXPECT_EQ(c[4], 17);
    EXPECT_EQ(c[6], 0) << "venue";
    EXPECT_EQ(field<uint32_t>(c, 8), 0u);
    EXPECT_EQ(field<int64_t>(c, 40), kT0);
    // The bid is sent first, so k = 0 has id 1 and k = 1 has id 2; the same id must also find the
    // order's slot in the engine.
    EXPECT_EQ(field<uint64_t>(c, 64), k + 1) << "prefix 0, ids from 1";
    EXPECT_EQ(field<int64_t>(c, 72), expect[k].price);
    EXPECT_EQ(field<int64_t>(c, 80), 2 * kE8);
    EXPECT_EQ(c[88], expect[k].side);
    EXPECT_EQ(c[89], 2) << "limit post-only";
    const uint32_t slot = engine->find_slot(k + 1);
    ASSERT_NE(slot, kNoSlot);
    EXPECT_EQ(engine->order_slot(slot).tag, expect[k].tag);
    EXPECT_EQ(engine->order_slot(slot).state, static_cast<uint8_t>(OrderState::PendingNew));
  }
  EXPECT_EQ(engine->quotes().counters().placed, 2u);
  EXPECT_EQ(engine->counters().new_orders, 2u);
  // Quantities count as open and working from the moment of sending, with no acknowledgement from
  // the venue yet.
  EXPECT_EQ(engine->open_qty(0, 0), 2 * kE8);
  EXPECT_EQ(engine->working_qty(0, 1), 2 * kE8);
  EXPECT_EQ(engine->transport().sent_total(), 2u);

  // The same wish again: both orders are still PendingNew, so the wish is parked.
  ASSERT_TRUE(engine->submit_wanted_quotes(0, one_each(98 * kE8, 102 * kE8, 2 * kE8)));
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(engine->quotes().counters().parked, 2u);
}

TEST_F(EngineOrdersTest, SendNewRefusesWithTheReasonOfTheFirstFailedRule) {
  struct Case {
    const char* what;
    OrderRequest request;
    uint32_t unreconciled;
    bool killed;
    RejectReason reason;
  };
  OrderRequest named = limit(0, 0, 99 * kE8, kE8);
  named.account = 1;
  OrderRequest too_big = limit(0, 0, 99 * kE8, 20 * kE8);
  // Each request breaks one rule: for instance the quantity of 20 exceeds the limit of 10 set
  // below, and the last price misses its tick by one unit.
  const Case cases[] = {
      {"unknown instrument", limit(3, 0, 99 * kE8, kE8), 0, false, RejectReason::InstrumentDisabled},
      {"a venue not reconciled", limit(0, 0, 99 * kE8, kE8), 1, false, RejectReason::NotReconciled},
      {"an account outside the instrument's venue", named, 0, false, RejectReason::InvalidAccount},
      {"kill switch", limit(0, 0, 99 * kE8, kE8), 0, true, RejectReason::KillSwitch},
      {"order quantity limit", too_big, 0, false, RejectReason::MaxOrderQty},
      {"off the tick", limit(0, 0, 99 * kE8 + 1, kE8), 0, false, RejectReason::InvalidTick},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSettings s = test::test_settings();
    s.risk.max_order_qty = 10 * kE8;
    // A new engine for each case, because a tripped kill switch would refuse the requests after it
    // and hide their own reasons.
    make(s);
    engine->set_reconcile_masks(0, c.unreconciled);
    if (c.killed) engine->strategy_failed(false);
    const OrderResult r = engine->send_new(c.request, false);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(engine->orders().live_count(), 0u);
    // Flushing first makes the empty ring meaningful, since an accepted command could otherwise
    // still be waiting in the batch.
    engine->flush_outbound();
    EXPECT_TRUE(commands().empty());
  }
}

TEST_F(EngineOrdersTest, ExhaustedClientIdsTripTheKillSwitchOnce) {
  make();
  // One id is left: the first order takes it and the second finds none, which trips the switch.
  // The third is then stopped by the switch itself, so the trip count stays at 1.
  engine->orders().set_ids_issued(engine->orders().id_limit() - 1);
  EXPECT_TRUE(engine->send_new(limit(0, 0, 99 * kE8, kE8), false).accepted);
  const OrderResult r = engine->send_new(limit(0, 1, 101 * kE8, kE8), false);
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.reason, RejectReason::PoolExhausted);
  EXPECT_EQ(engine->kill_reason(), KillReason::OrderIdsExhausted);
  EXPECT_EQ(engine->kill_trips(), 1u);
  EXPECT_EQ(engine->send_new(limit(0, 1, 101 * kE8, kE8), false).reason, RejectReason::KillSwitch);
  EXPECT_EQ(engine->kill_trips(), 1u);
}

TEST_F(EngineOrdersTest, VenueWithoutARingDropsTheBatchAndTripsTransportFull) {
  make();
  test::drain_log();
  EXPECT_TRUE(engine->send_new(limit(0, 0, 99 * kE8, kE8), false).accepted);
  // Instrument 1 trades on venue 1, which has no ring. The order is accepted all the same, because
  // the missing ring shows at the flush. The third order is lost with it although venue 0 has a
  // ring, hence two dropped and one written.
  EXPECT_TRUE(engine->send_new(limit(1, 0, 99 * kE8, kE8), false).accepted);
  EXPECT_TRUE(engine->send_new(limit(0, 1, 101 * kE8, kE8), false).accepted);
  engine->flush_outbound();
  EXPECT_EQ(commands().size(), 1u) << "the flush stops at the command without a ring";
  EXPECT_EQ(engine->counters().order_ring_dropped, 2u);
  EXPECT_EQ(engine->kill_reason(), KillReason::TransportFull);
  EXPECT_EQ(engine->kill_flags() & 1u, 1u);
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "outbound transport full: 2 message(s) dropped; tripping kill "
                                "switch"),
            1u)
      << log;
}

TEST_F(EngineOrdersTest, ThirtyThirdCommandOfAStepSendsTheFirstThirtyTwo) {
  make();
  // The batch holds 32 commands. Adding number 33 sends the full batch without a flush call and
  // starts a new one with that command in it.
  for (int k = 0; k < 33; ++k) {
    ASSERT_TRUE(engine->send_new(limit(0, k % 2, (k % 2 ? 101 : 99) * kE8, kE8), false).accepted);
  }
  EXPECT_EQ(commands().size(), 32u);
  EXPECT_EQ(engine->transport().batch().count(), 1u);
  engine->flush_outbound();
  EXPECT_EQ(commands().size(), 1u);
}

TEST_F(EngineOrdersTest, QuotesShortOfTokensWaitInTheQueueAndGoWhenTokensReturn) {
  EngineSettings s = test::test_settings();
  s.risk.orders_per_sec = 2;
  s.risk.burst = 2;
  make(s);
  // The two sides take both tokens of the burst, which leaves none for instrument 2.
  ASSERT_TRUE(engine->submit_wanted_quotes(0, one_each(99 * kE8, 101 * kE8, kE8)));
  EXPECT_EQ(commands().size(), 2u);
  ASSERT_TRUE(engine->submit_wanted_quotes(2, one_each(99 * kE8, 101 * kE8, kE8)));
  EXPECT_TRUE(commands().empty()) << "the bucket is empty";
  EXPECT_TRUE(engine->quote_waiting(2));
  EXPECT_EQ(engine->quote_waiters(), 1u) << "queued once for both sides";
  EXPECT_EQ(engine->quotes().counters().token_deferred, 2u);

  now = kT0 + 1'000'000'000;  // two tokens again
  // At 2 orders per second one second refills both tokens, so bid and ask leave together and count
  // as one requote.
  engine->drain_quote_waiters();
  EXPECT_EQ(commands().size(), 2u);
  EXPECT_FALSE(engine->quote_waiting(2));
  EXPECT_EQ(engine->quotes().counters().requotes, 1u);
}

TEST_F(EngineOrdersTest, ReplaceAndCancelRefuseWhatTheirOrderCannotTake) {
  make();
  // The order is accepted but not acknowledged, so it stays PendingNew, a state in which neither
  // cancel nor replace is taken.
  const OrderResult r = engine->send_new(limit(0, 0, 99 * kE8, kE8), false);
  ASSERT_TRUE(r.accepted);
  const uint32_t slot = engine->find_slot(r.client_id);
  EXPECT_EQ(r.slot, slot) << "the answer names the slot the index holds";
  EXPECT_EQ(word_reason(engine->cancel_order(slot)), RejectReason::InvalidState)
      << "still PendingNew";
  EXPECT_EQ(word_reason(engine->send_replace(slot, 98 * kE8, kE8)), RejectReason::InvalidState);
  // Slots that hold no order are answered as unknown, not as an order in the wrong state.
  EXPECT_EQ(word_reason(engine->cancel_order(4095)), RejectReason::UnknownOrder);
  EXPECT_EQ(word_reason(engine->send_replace(4096, 98 * kE8, kE8)), RejectReason::UnknownOrder);
}

TEST_F(EngineOrdersTest, RefusalsGoToTheStoreCoalescedAndTheStopWritesTheRepeats) {
  EngineSettings s = test::test_settings();
  s.risk.max_order_qty = kE8;
  make(s);
  auto store = make_msg_ring(1 << 14);
  engine->set_store_ring(store.get(), 7);
  engine->start_session();
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(engine->send_new(limit(0, 0, 99 * kE8, 5 * kE8), false).reason,
              RejectReason::MaxOrderQty);
  }
  auto recs = test::take_records(*store);
  ASSERT_EQ(recs.size(), 1u) << "the repeats are held back";
  EXPECT_EQ(recs[0][4], 8);
  EXPECT_EQ(recs[0][64], static_cast<uint8_t>(RejectReason::MaxOrderQty));
  EXPECT_EQ(field<uint32_t>(recs[0], 68), 0u);
  EXPECT_EQ(field<uint64_t>(recs[0], 40), 7u);
  EXPECT_EQ(engine->counters().risk_rejects, 3u);
  EXPECT_EQ(engine->counters().risk_rejects_by_code[static_cast<uint8_t>(RejectReason::MaxOrderQty)],
            3u);

  // Three refusals make two records: the first went out at once with repeat 0, and the stop writes
  // one for the other two with repeat 1, so summing repeat + 1 gives 1 + 2 = 3.
  engine->stop_sequence();
  recs = test::take_records(*store);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][4], 8);
  EXPECT_EQ(field<uint32_t>(recs[0], 68), 1u) << "the two held back: a count of repeat + 1";
}

}  // namespace
}  // namespace quovix
