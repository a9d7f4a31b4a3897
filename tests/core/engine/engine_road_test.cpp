// The engine's road end to end: a book snapshot on a venue ring reaches a native hook
// that quotes one level a side, the two new orders leave on the order ring, scripted
// acknowledgements and a fill come back, the store ring and the journal show it all in
// order, the status block shows the position and PnL, and a kill cancels what works.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "quovix/core/hot_strategy.hpp"
#include "quovix/core/msg_ring.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace {

extern "C" int32_t quote_one_each(void*, quovix::HotContext* ctx, quovix::BookView* view) {
  if (view->valid == 0) return 0;
  ctx->quote_action = 1;
  ctx->bid_levels = 1;
  ctx->ask_levels = 1;
  const double bid = view->best_bid, ask = view->best_ask, qty = 1.0;
  std::memcpy(&ctx->slots[0], &bid, 8);
  std::memcpy(&ctx->slots[8], &qty, 8);
  std::memcpy(&ctx->slots[16], &ask, 8);
  std::memcpy(&ctx->slots[24], &qty, 8);
  return 0;
}

}  // namespace

namespace quovix {
namespace {

using test::field;
using ::quovix::test::kE8;
using ::quovix::test::kT0;
using RoadEngine = Engine<HotStrategy, test::ManualClock, test::CountingTransport>;

TEST(EngineRoad, BookToQuotesToFillsToStoreJournalStatusAndKill) {
  std::atomic<int64_t> now{kT0};
  auto table = std::make_unique<InstrumentTable>(test::instrument_table(1, {0}));
  Instrument& ins = table->instruments[0];
  ins.flags = kInstrumentEnabled;
  ins.tick = kE8 / 100;
  ins.lot = kE8 / 100;
  HotStrategy hot;
  HotSpec spec;
  spec.hooks[0] = reinterpret_cast<uint64_t>(&quote_one_each);
  ASSERT_TRUE(hot.load(spec, *table));
  auto engine = std::make_unique<RoadEngine>(test::test_settings(), *table, hot,
                                             test::ManualClock{&now});
  auto venue_ring = make_msg_ring(1 << 14);
  auto order_ring = make_msg_ring(1 << 14);
  auto journal = make_msg_ring(1 << 16);
  auto store = make_msg_ring(1 << 16);
  RingWriter writer;
  writer.ring = order_ring.get();
  engine->transport().set_order_ring(0, &writer);
  engine->set_journal_ring(journal.get());
  engine->set_store_ring(store.get(), 5);
  ASSERT_TRUE(engine->feed().add(*venue_ring));
  engine->start_session();

  // The snapshot, through the venue ring.
  {
    BookEvent head{};
    head.header.type = EventType::BookSnapshot;
    head.header.version = 1;
    head.header.flags = kBookFlagSnapshot;
    const BookLevel bid{99 * kE8, 5 * kE8}, ask{101 * kE8, 5 * kE8};
    uint8_t* p = venue_ring->reserve(book_event_length(2));
    write_book_event(p, head, &bid, 1, &ask, 1);
    venue_ring->commit();
  }
  EXPECT_EQ(engine->poll(), 1u);
  auto cmds = test::take_records(*order_ring);
  ASSERT_EQ(cmds.size(), 2u);
  const uint64_t bid_id = field<uint64_t>(cmds[0], 64);
  const uint64_t ask_id = field<uint64_t>(cmds[1], 64);
  EXPECT_EQ(cmds[0][88], 0);
  EXPECT_EQ(field<int64_t>(cmds[0], 72), 99 * kE8);
  EXPECT_EQ(cmds[1][88], 1);
  EXPECT_EQ(field<int64_t>(cmds[1], 72), 101 * kE8);

  // Acknowledgements, then a fill of the bid, through the venue ring.
  const auto push = [&](const uint8_t* m, uint32_t len) {
    uint8_t* p = venue_ring->reserve(len);
    std::memcpy(p, m, len);
    venue_ring->commit();
  };
  for (uint64_t id : {bid_id, ask_id}) {
    uint8_t m[128] = {};
    const uint32_t len = 128;
    std::memcpy(m, &len, 4);
    m[4] = 5;
    m[5] = 1;
    std::memcpy(m + 64, &id, 8);
    m[72] = 'V';
    m[112] = 1;
    push(m, len);
  }
  {
    alignas(64) FillEvent f{};
    f.header.length = sizeof f;
    f.header.type = EventType::Fill;
    f.header.version = 1;
    f.client_order_id = bid_id;
    f.execution_id[0] = 'E';
    f.execution_id_len = 1;
    f.price = 99 * kE8;
    f.qty = kE8;
    f.cumulative = kE8;
    f.fee = 2'000'000;
    push(reinterpret_cast<const uint8_t*>(&f), sizeof f);
  }
  EXPECT_EQ(engine->poll(), 3u);
  EXPECT_EQ(engine->position(0).position, kE8);

  // The store ring: both orders as sent, then live, the fill with its position record, the
  // filled order.
  const auto recs = test::take_records(*store);
  std::vector<uint8_t> kinds;
  uint64_t seq = 0;
  for (const auto& r : recs) {
    kinds.push_back(r[4]);
    EXPECT_EQ(field<uint64_t>(r, 16), ++seq) << "store sequence without a gap";
    EXPECT_EQ(field<uint64_t>(r, 40), 5u);
  }
  EXPECT_EQ(kinds, (std::vector<uint8_t>{2, 2, 2, 2, 1, 3, 2}));
  EXPECT_EQ(field<uint64_t>(recs[0], 64), bid_id);
  EXPECT_EQ(field<uint64_t>(recs[1], 64), ask_id);
  EXPECT_EQ(recs[0][128], static_cast<uint8_t>(OrderState::PendingNew));
  EXPECT_EQ(recs[1][128], static_cast<uint8_t>(OrderState::PendingNew));
  EXPECT_EQ(recs[2][128], static_cast<uint8_t>(OrderState::Live));
  EXPECT_EQ(field<uint64_t>(recs[4], 64), bid_id);
  EXPECT_EQ(recs[6][128], static_cast<uint8_t>(OrderState::Filled));

  // The journal: the start marker, then every consumed event and command, gap-free.
  const auto j = test::take_records(*journal);
  uint64_t last = 0;
  std::vector<uint8_t> types;
  for (const auto& r : j) {
    const uint64_t s = field<uint64_t>(r, 16);
    if (last != 0) {
      EXPECT_EQ(s, last + 1);
    }
    last = s;
    types.push_back(r[4]);
  }
  EXPECT_EQ(types, (std::vector<uint8_t>{25, 2, 17, 17, 5, 5, 9}))
      << "session start, snapshot, two new orders, two acks, the fill";

  // The status block.
  engine->publish_periodic(now.load());
  EngineStatus status;
  engine->read_status(status);
  EXPECT_EQ(status.counters.fills, 1u);
  EXPECT_EQ(status.counters.new_orders, 2u);
  EXPECT_EQ(status.counters.unrealized, kE8) << "long 1 at 99, valued at the mid 100";
  EXPECT_EQ(status.counters.fees, 2'000'000);

  // A kill cancels the ask that still works.
  ASSERT_TRUE(engine->trip_kill(KillReason::Requested));
  cmds = test::take_records(*order_ring);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0][4], 18);
  EXPECT_EQ(field<uint64_t>(cmds[0], 64), ask_id);
  engine->read_status(status);
  EXPECT_EQ(status.kill_reason, static_cast<uint8_t>(KillReason::Requested));
}

}  // namespace
}  // namespace quovix
