// Executions that name an order by its client id but carry another venue order id than the
// one the order holds: another engine's order on the same account under the same client id
// (Binance asks only that an id be unique among open orders), or an id the venue let
// another order reuse. Such an execution is booked on no order of this session, with its
// own side, and one ERROR names it; the order is left as it was. A fill ahead of the
// acknowledgement, one without a venue order id, and the ids a replace brings still go to
// the order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "support/engine_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using ::quovix::test::kE8;
using ::quovix::test::kT0;
using test::field;

constexpr int64_t kVmPrice = 6'000'059'000'000;  // 60000.59
constexpr int64_t kVmQty = 2 * kE8;
constexpr int64_t kVmOrderQty = 5 * kE8;

// Our order: a buy of 5 BTCUSDT, acknowledged as venue order 6; a replace that the venue
// answers with a new venue order (a cancel-replace) makes it 7.
enum class VmPrep { PendingNew, Live, PendingReplace, Replaced, Finished };
// Which of the order's client ids the execution names.
enum class VmNames { Current, Pending, Old };

std::vector<uint8_t> vm_ack(uint64_t id, std::string_view venue_order_id) {
  std::vector<uint8_t> m(128, 0);
  const uint32_t length = 128;
  std::memcpy(m.data(), &length, 4);
  m[4] = static_cast<uint8_t>(EventType::OrderAck);
  m[5] = 1;
  const uint32_t instrument = 0;
  std::memcpy(m.data() + 8, &instrument, 4);
  std::memcpy(m.data() + 64, &id, 8);
  std::memcpy(m.data() + 72, venue_order_id.data(), venue_order_id.size());
  m[112] = static_cast<uint8_t>(venue_order_id.size());
  return m;
}

std::vector<uint8_t> vm_canceled(uint64_t id) {
  std::vector<uint8_t> m(128, 0);
  const uint32_t length = 128;
  std::memcpy(m.data(), &length, 4);
  m[4] = static_cast<uint8_t>(EventType::OrderCanceled);
  m[5] = 1;
  std::memcpy(m.data() + 64, &id, 8);
  return m;
}

struct alignas(64) VmExecution {
  FillEvent ev;
};

VmExecution vm_execution(uint64_t id, std::string_view venue_order_id, uint8_t side, uint8_t flags,
                         std::string_view exec = "T-1") {
  VmExecution m;
  std::memset(&m, 0, sizeof m);
  FillEvent& f = m.ev;
  f.header.length = kFillEventBytes;
  f.header.type = EventType::Fill;
  f.header.version = kEventVersion;
  f.header.instrument = 0;
  f.client_order_id = id;
  std::memcpy(f.venue_order_id, venue_order_id.data(), venue_order_id.size());
  f.venue_order_id_len = static_cast<uint8_t>(venue_order_id.size());
  std::memcpy(f.execution_id, exec.data(), exec.size());
  f.execution_id_len = static_cast<uint8_t>(exec.size());
  f.price = kVmPrice;
  f.qty = kVmQty;
  f.side = side;
  f.fill_flags = flags;
  return m;
}

std::string vm_id_text(uint64_t id) {
  return std::string(format_client_order_id(ClientOrderId{id}).view());
}

std::string vm_other_order_line(std::string_view venue_order_id, uint64_t id) {
  return "execution T-1 of 2 @ 60000.59 on venue order " + std::string(venue_order_id) +
         " is not one of order " + vm_id_text(id) +
         ", which the venue knows by another id: booked on no order of this session";
}

std::vector<std::vector<uint8_t>> vm_of_kind(const std::vector<std::vector<uint8_t>>& recs,
                                             uint8_t kind) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& r : recs) {
    if (r[4] == kind) out.push_back(r);
  }
  return out;
}

class EngineVenueOrderMatchTest : public ::testing::Test {
 protected:
  void make() {
    table_ = std::make_unique<InstrumentTable>(test::instrument_table(1));
    Instrument& ins = table_->instruments[0];
    ins.tick = kE8 / 100;
    ins.lot = kE8 / 100;
    ins.flags = kInstrumentEnabled;
    std::memcpy(ins.symbol, "BTCUSDT", 7);
    ins.symbol_len = 7;
    std::memcpy(ins.base, "BTC", 3);
    ins.base_len = 3;
    std::memcpy(ins.quote, "USDT", 4);
    ins.quote_len = 4;
    engine = std::make_unique<test::TestEngine>(test::test_settings(), *table_, strategy,
                                                test::ManualClock{&now});
    ring = make_msg_ring(1 << 16);
    writer.ring = ring.get();
    engine->transport().set_order_ring(0, &writer);
    engine->transport().set_supports_replace(0, true);
    engine->refresh_replace_support();
    store_ring = make_msg_ring(1 << 18);
    engine->set_store_ring(store_ring.get(), 0x5E);
  }
  // Our order brought to the state; old_id and pending_id are set where the state has them.
  uint64_t place(VmPrep prep) {
    OrderRequest r;
    r.instrument = 0;
    r.side = 0;
    r.price = 60'000 * kE8;
    r.qty = kVmOrderQty;
    const OrderResult res = engine->send_new(r, false);
    EXPECT_TRUE(res.accepted) << static_cast<int>(res.reason);
    engine->flush_outbound();
    uint64_t id = res.client_id;
    old_id = id;
    if (prep != VmPrep::PendingNew) step(vm_ack(id, "6"));
    if (prep == VmPrep::PendingReplace || prep == VmPrep::Replaced) {
      const uint32_t s = engine->find_slot(id);
      EXPECT_TRUE(word_accepted(engine->send_replace(s, 60'001 * kE8, kVmOrderQty)));
      engine->flush_outbound();
      pending_id = engine->order_slot(s).pending_id;
      if (prep == VmPrep::Replaced) {
        step(vm_ack(pending_id, "7"));
        id = pending_id;
      }
    }
    if (prep == VmPrep::Finished) {
      step(vm_canceled(id));
      EXPECT_EQ(engine->find_slot(id), kNoSlot);
    }
    (void)test::take_records(*ring);
    (void)test::take_records(*store_ring);
    test::drain_log();
    return id;
  }
  void step(const std::vector<uint8_t>& m) { engine->step(m.data()); }
  void step(const VmExecution& m) { engine->step(reinterpret_cast<const uint8_t*>(&m)); }

  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  std::unique_ptr<InstrumentTable> table_;
  std::unique_ptr<test::TestEngine> engine;
  std::unique_ptr<MsgRing> ring;
  std::unique_ptr<MsgRing> store_ring;
  RingWriter writer;
  uint64_t old_id = 0;
  uint64_t pending_id = 0;
};

TEST_F(EngineVenueOrderMatchTest, AnExecutionOfAnotherVenueOrderIsNeverBookedOnTheOrder) {
  struct Case {
    const char* what;
    VmPrep prep;
    VmNames names;
    const char* venue_order_id;  // the execution's
    uint8_t side;                // the execution's
    uint8_t flags;
    bool applied;
    const char* venue_id_after;  // the order's, when it is still live
  };
  const Case cases[] = {
      // Two orders of one client id: ours is venue order 6, the other engine's 78.
      {"the other order's execution, a sell on our buy", VmPrep::Live, VmNames::Current, "78", 1, 0,
       false, "6"},
      {"its replayed copy", VmPrep::Live, VmNames::Current, "78", 1, kFillReplayed, false, "6"},
      {"after our order finished", VmPrep::Finished, VmNames::Current, "78", 1, 0, false, nullptr},
      {"while our order's replace is pending", VmPrep::PendingReplace, VmNames::Old, "78", 1, 0,
       false, "6"},
      {"after a replace gave our order venue order 7", VmPrep::Replaced, VmNames::Current, "6", 1,
       0, false, "7"},
      // The order's own executions.
      {"the order's own execution", VmPrep::Live, VmNames::Current, "6", 0, 0, true, "6"},
      {"its own replayed execution", VmPrep::Live, VmNames::Current, "6", 0, kFillReplayed, true,
       "6"},
      {"an execution naming no venue order", VmPrep::Live, VmNames::Current, "", 0, 0, true, "6"},
      {"a fill ahead of the acknowledgement tells the venue id", VmPrep::PendingNew,
       VmNames::Current, "78", 0, 0, true, "78"},
      {"a late fill of the finished order", VmPrep::Finished, VmNames::Current, "6", 0, 0, true,
       nullptr},
      {"the replaced order's fill while its replace is pending", VmPrep::PendingReplace,
       VmNames::Old, "6", 0, 0, true, "6"},
      {"the replacement's first fill ahead of its acknowledgement", VmPrep::PendingReplace,
       VmNames::Pending, "7", 0, 0, true, "6"},
      {"the replacement's fill after its acknowledgement", VmPrep::Replaced, VmNames::Current, "7",
       0, 0, true, "7"},
  };
  const auto run = [&](const Case& c) {
    make();
    const uint64_t current = place(c.prep);
    const uint64_t id = c.names == VmNames::Pending ? pending_id
                        : c.names == VmNames::Old   ? old_id
                                                    : current;
    const uint32_t s = engine->find_slot(id);
    const bool live = c.prep != VmPrep::Finished;
    ASSERT_EQ(s != kNoSlot, live);
    OrderSlot before;
    std::memset(&before, 0, sizeof before);
    if (live) std::memcpy(&before, &engine->order_slot(s), sizeof before);
    const RetiredOrder* r = engine->orders().find_retired(id);
    const int64_t retired_filled = r != nullptr ? r->filled : -1;
    const uint64_t unknown_before = engine->orders().counters().unknown_acks;

    step(vm_execution(id, c.venue_order_id, c.side, c.flags));

    const std::string log = test::drain_log();
    const auto recs = test::take_records(*store_ring);
    const auto fills = vm_of_kind(recs, kFillRecordKind);
    const auto orders = vm_of_kind(recs, kOrderRecordKind);
    ASSERT_EQ(fills.size(), 1u) << "booked once, either way";
    EXPECT_EQ(field<int64_t>(fills[0], 80), kVmQty);
    EXPECT_EQ(fills[0][160], c.side) << "the execution's side";
    EXPECT_EQ(engine->position(0).position, c.side == 0 ? kVmQty : -kVmQty);
    // The execution's venue order id, else the order's.
    const std::string row_venue_id = *c.venue_order_id != 0 ? c.venue_order_id : "6";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fills[0].data()) + 168, fills[0][208]),
              row_venue_id);
    if (live) {
      const OrderSlot& o = engine->order_slot(s);
      EXPECT_EQ(std::string_view(o.venue_order_id, o.venue_order_id_len), c.venue_id_after);
    }

    if (c.applied) {
      EXPECT_EQ(test::count_of(log, "is not one of order"), 0u) << log;
      EXPECT_EQ(engine->fill_booking().other_venue_orders, 0u);
      EXPECT_EQ(field<uint64_t>(fills[0], 64), id);
      EXPECT_EQ(fills[0][7] & kFillRecordUnknown, 0);
      if (live) {
        EXPECT_EQ(engine->order_slot(s).filled, kVmQty);
        EXPECT_FALSE(orders.empty()) << "the order changed";
      } else {
        ASSERT_NE(engine->orders().find_retired(id), nullptr);
        EXPECT_EQ(engine->orders().find_retired(id)->filled, kVmQty);
      }
      return;
    }

    // Not the order's: it is exactly as it was, and the execution went the road of one of no
    // order of this session, its row naming no order of ours.
    if (live) {
      EXPECT_EQ(std::memcmp(&engine->order_slot(s), &before, sizeof before), 0);
      EXPECT_EQ(engine->open_qty(0, 0), kVmOrderQty);
    } else {
      ASSERT_NE(engine->orders().find_retired(id), nullptr);
      EXPECT_EQ(engine->orders().find_retired(id)->filled, retired_filled);
    }
    EXPECT_TRUE(orders.empty()) << "no order record";
    EXPECT_EQ(fills[0][7], kFillRecordUnknown);
    EXPECT_EQ(field<uint64_t>(fills[0], 64), 0u) << "the row names no order of ours";
    EXPECT_EQ(engine->orders().counters().unknown_acks - unknown_before, 1u);
    EXPECT_EQ(engine->fill_booking().other_venue_orders, 1u);
    EXPECT_EQ(test::count_of(log, vm_other_order_line(c.venue_order_id, id)), 1u) << log;
    EXPECT_EQ(test::count_of(log, "is not one of order"), 1u) << "one ERROR: " << log;
    EXPECT_EQ(test::count_of(log, "fill for unknown order"), 0u) << log;
    EXPECT_TRUE(test::take_records(*ring).empty()) << "nothing sent";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
  }
}

// The venue booked an execution naming no order while it looked its order up, and now
// names our client id beside another venue order id: it was never ours, so it stays booked
// once on no order.
TEST_F(EngineVenueOrderMatchTest, AHeldExecutionOfAnotherVenueOrderNeverFillsTheOrder) {
  make();
  const uint64_t id = place(VmPrep::Live);
  const uint32_t s = engine->find_slot(id);
  step(vm_execution(0, "78", 1, kFillReplayed | kFillHeld));
  (void)test::take_records(*store_ring);
  test::drain_log();

  step(vm_execution(id, "78", 1, kFillReplayed));

  EXPECT_EQ(engine->order_slot(s).filled, 0);
  EXPECT_EQ(engine->open_qty(0, 0), kVmOrderQty);
  EXPECT_EQ(engine->fill_booking().held_attributed, 0u);
  EXPECT_EQ(engine->fill_booking().duplicates, 1u);
  EXPECT_EQ(engine->counters().fills, 1u);
  EXPECT_EQ(engine->position(0).position, -kVmQty) << "booked once, as a sell";
  EXPECT_TRUE(test::take_records(*store_ring).empty());
}

}  // namespace
}  // namespace quovix
