// The order lifecycle through the engine: venue acknowledgements, rejects, cancels,
// refused cancels and order status move the order table's slots; what follows a change
// (store records, cancels of unknown orders, reconcile requests, quote presence, fills
// learned from status, the quote manager) and the ack-timeout sweep.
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

using test::field;
using ::quovix::test::kE8;
using ::quovix::test::kMs;
using ::quovix::test::kT0;
constexpr uint64_t kSession = 0x5E55'1011;

// Order events as a venue writes them (128 bytes, little-endian).
struct EventBuilder {
  std::vector<uint8_t> m = std::vector<uint8_t>(128, 0);
  EventBuilder(uint8_t type, uint64_t client_id, uint32_t instrument = 0, uint8_t venue = 0) {
    const uint32_t length = 128;
    std::memcpy(m.data(), &length, 4);
    m[4] = type;
    m[5] = 1;
    m[6] = venue;
    std::memcpy(m.data() + 8, &instrument, 4);
    std::memcpy(m.data() + 64, &client_id, 8);
  }
  template <class T>
  EventBuilder& put(std::size_t at, T v) {
    std::memcpy(m.data() + at, &v, sizeof v);
    return *this;
  }
  EventBuilder& text(std::size_t at, std::size_t len_at, std::string_view t) {
    std::memcpy(m.data() + at, t.data(), t.size());
    m[len_at] = static_cast<uint8_t>(t.size());
    return *this;
  }
};

std::vector<uint8_t> ack(uint64_t id, std::string_view venue_id, int64_t venue_ns = 0,
                         int64_t local_ns = 0, uint8_t ack_flags = 0) {
  EventBuilder b(5, id);
  b.put<int64_t>(32, venue_ns).put<int64_t>(40, local_ns).text(72, 112, venue_id);
  b.m[113] = ack_flags;
  return b.m;
}
// Types 6 and 8.
std::vector<uint8_t> refusal(uint8_t type, uint64_t id, RejectReason reason, int32_t code = 0,
                             std::string_view text = "") {
  EventBuilder b(type, id);
  b.m[72] = static_cast<uint8_t>(reason);
  b.put<int32_t>(76, code).text(80, 120, text);
  return b.m;
}
// Types 7 and 10.
std::vector<uint8_t> done(uint8_t type, uint64_t id, int64_t executed) {
  EventBuilder b(type, id);
  b.text(72, 112, "venue words");
  b.put<int64_t>(120, executed);
  return b.m;
}

std::string id_text(uint64_t id) {
  return std::string(format_client_order_id(ClientOrderId{id}).view());
}

class EngineLifecycleTest : public ::testing::Test {
 protected:
  // Instruments 0 and 1 on venue 0, which has an order ring and supports replace.
  void make(EngineSettings s = test::test_settings(), bool store = true) {
    table_ = std::make_unique<InstrumentTable>(test::instrument_table(2));
    for (uint32_t i = 0; i < 2; ++i) {
      Instrument& ins = table_->instruments[i];
      ins.tick = kE8 / 100;
      ins.lot = kE8 / 100;
      ins.flags = kInstrumentEnabled;
      const char* sym = i == 0 ? "BTCUSDT" : "ETHUSDT";
      std::memcpy(ins.symbol, sym, 7);
      ins.symbol_len = 7;
      std::memcpy(ins.base, sym, 3);
      ins.base_len = 3;
      std::memcpy(ins.quote, "USDT", 4);
      ins.quote_len = 4;
    }
    engine = std::make_unique<test::TestEngine>(s, *table_, strategy, test::ManualClock{&now});
    ring = make_msg_ring(1 << 16);
    writer.ring = ring.get();
    engine->transport().set_order_ring(0, &writer);
    engine->transport().set_supports_replace(0, true);
    engine->refresh_replace_support();
    if (store) {
      store_ring = make_msg_ring(1 << 18);
      engine->set_store_ring(store_ring.get(), kSession);
    }
  }
  void step(const std::vector<uint8_t>& m) { engine->step(m.data()); }
  std::vector<std::vector<uint8_t>> commands() { return test::take_records(*ring); }
  // Store records of one kind, in ring order.
  std::vector<std::vector<uint8_t>> records(uint8_t kind) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& r : test::take_records(*store_ring)) {
      if (r[4] == kind) out.push_back(std::move(r));
    }
    return out;
  }
  // A limit order on instrument 0 sent (commands and store records taken); its id.
  uint64_t place(uint8_t side = 0, int64_t price = 100 * kE8, int64_t qty = 5 * kE8,
                 uint32_t instrument = 0) {
    OrderRequest r;
    r.instrument = instrument;
    r.side = side;
    r.price = price;
    r.qty = qty;
    const OrderResult res = engine->send_new(r, false);
    EXPECT_TRUE(res.accepted) << static_cast<int>(res.reason);
    engine->flush_outbound();
    (void)commands();
    if (store_ring) (void)test::take_records(*store_ring);
    return res.client_id;
  }
  uint32_t slot_of(uint64_t id) const { return engine->find_slot(id); }
  const OrderSlot& slot(uint64_t id) const { return engine->order_slot(slot_of(id)); }
  // A live order acknowledged as "V1".
  uint64_t place_live(uint8_t side = 0, int64_t price = 100 * kE8, int64_t qty = 5 * kE8) {
    const uint64_t id = place(side, price, qty);
    step(ack(id, "V1", kT0 - 5, kT0 - 2));
    (void)commands();
    if (store_ring) (void)test::take_records(*store_ring);
    return id;
  }
  // The newest retired entry (the last order that closed).
  const RetiredOrder& last_retired() const {
    const OrderTable& t = engine->orders();
    return t.retired(t.retired_next() - 1);
  }
  const OrderTableCounters& table_counters() const { return engine->orders().counters(); }
  void portfolio_long(int64_t qty) {
    engine->portfolio().set_position(0, qty, 100 * kE8, table_->instruments[0]);
  }

  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  std::unique_ptr<InstrumentTable> table_;
  std::unique_ptr<test::TestEngine> engine;
  std::unique_ptr<MsgRing> ring;
  std::unique_ptr<MsgRing> store_ring;
  RingWriter writer;
};

// Every row of the order state machine, each from a fresh engine.
TEST_F(EngineLifecycleTest, EveryTransitionOfTheStateMachine) {
  enum class Prep { PendingNew, Live, PartiallyFilled, PendingCancel, PendingCancelPartial,
                    PendingReplace };
  enum class Target { Current, Pending };
  struct Case {
    const char* what;
    Prep prep;
    uint8_t type;
    Target target;
    RejectReason reason;
    int64_t executed;
    OrderState state;   // afterwards
    bool live;          // still in the table
    uint8_t flags;      // slot flag bits 2 and 6 afterwards
    int64_t filled;
    bool changed;       // an order record was written
  };
  const RejectReason none = RejectReason::None;
  const RejectReason other = RejectReason::VenueReject;
  const RejectReason unknown = RejectReason::VenueUnknownOrder;
  const Case cases[] = {
      {"new acknowledged", Prep::PendingNew, 5, Target::Current, none, 0, OrderState::Live, true,
       0, 0, true},
      {"new rejected", Prep::PendingNew, 6, Target::Current, other, 0, OrderState::Rejected,
       false, 0, 0, true},
      {"live filled by a cancel's executed quantity", Prep::Live, 7, Target::Current, none,
       5 * kE8, OrderState::Filled, false, 0, 5 * kE8, true},
      {"live cancelled by the venue", Prep::Live, 7, Target::Current, none, 2 * kE8,
       OrderState::Canceled, false, kSlotVenueCanceled, 2 * kE8, true},
      {"partially filled cancelled by the venue", Prep::PartiallyFilled, 7, Target::Current, none,
       0, OrderState::Canceled, false, kSlotVenueCanceled, kE8, true},
      {"pending cancel cancelled", Prep::PendingCancel, 7, Target::Current, none, 0,
       OrderState::Canceled, false, 0, 0, true},
      {"pending cancel: refused, order unknown", Prep::PendingCancel, 8, Target::Current, unknown,
       0, OrderState::Canceled, false, 0, 0, true},
      {"pending cancel: refused, works again", Prep::PendingCancel, 8, Target::Current, other, 0,
       OrderState::Live, true, 0, 0, true},
      {"pending cancel with a fill: refused, works again", Prep::PendingCancelPartial, 8,
       Target::Current, other, 0, OrderState::PartiallyFilled, true, 0, kE8, true},
      {"pending replace acknowledged", Prep::PendingReplace, 5, Target::Pending, none, 0,
       OrderState::Live, true, 0, 0, true},
      {"pending replace rejected", Prep::PendingReplace, 6, Target::Pending, other, 0,
       OrderState::Live, true, 0, 0, true},
      {"pending replace: current order cancelled", Prep::PendingReplace, 7, Target::Current, none,
       0, OrderState::PendingReplace, true, kSlotCanceledInReplace, 0, true},
      {"pending replace: the replacement id cancelled", Prep::PendingReplace, 7, Target::Pending,
       none, 0, OrderState::Canceled, false, kSlotVenueCanceled, 0, true},
      {"live done by status", Prep::Live, 10, Target::Current, none, 7 * kE8, OrderState::Filled,
       false, 0, 5 * kE8, true},
      {"pending cancel done by status with quantity left", Prep::PendingCancel, 10,
       Target::Current, none, 3 * kE8, OrderState::Expired, false, 0, 3 * kE8, true},
      {"pending new done by status", Prep::PendingNew, 10, Target::Current, none, 0,
       OrderState::Expired, false, 0, 0, true},
      {"repeated acknowledgement", Prep::Live, 5, Target::Current, none, 0, OrderState::Live, true,
       0, 0, false},
      {"ack of the old id while a replace is pending", Prep::PendingReplace, 5, Target::Current,
       none, 0, OrderState::PendingReplace, true, 0, 0, false},
      {"refused cancel of a live order", Prep::Live, 8, Target::Current, other, 0,
       OrderState::Live, true, 0, 0, false},
      {"reject of a live order", Prep::Live, 6, Target::Current, other, 0, OrderState::Live, true,
       0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    const uint64_t id = c.prep == Prep::PendingNew ? place() : place_live();
    const uint32_t s = slot_of(id);
    ASSERT_NE(s, kNoSlot);
    uint64_t target = id;
    if (c.prep == Prep::PartiallyFilled || c.prep == Prep::PendingCancelPartial) {
      engine->orders().set_filled(s, kE8);
      engine->orders().slot(s).state = static_cast<uint8_t>(OrderState::PartiallyFilled);
    }
    if (c.prep == Prep::PendingCancel || c.prep == Prep::PendingCancelPartial) {
      ASSERT_TRUE(word_accepted(engine->cancel_order(s)));
    }
    if (c.prep == Prep::PendingReplace) {
      ASSERT_TRUE(word_accepted(engine->send_replace(s, 101 * kE8, 4 * kE8)));
      target = engine->order_slot(s).pending_id;
      ASSERT_NE(target, id);
    }
    engine->flush_outbound();
    (void)commands();
    (void)records(kOrderRecordKind);  // the replacement's row from the send
    const uint64_t event_id = c.target == Target::Pending ? target : id;
    std::vector<uint8_t> m;
    if (c.type == 5) m = ack(event_id, "V2", kT0 - 1, kT0);
    if (c.type == 6 || c.type == 8) m = refusal(c.type, event_id, c.reason, -1013, "no");
    if (c.type == 7 || c.type == 10) m = done(c.type, event_id, c.executed);
    step(m);

    const auto recs = records(kOrderRecordKind);
    EXPECT_EQ(!recs.empty(), c.changed);
    if (c.live) {
      ASSERT_TRUE(engine->order_live(s));
      const OrderSlot& now_slot = engine->order_slot(s);
      EXPECT_EQ(now_slot.state, static_cast<uint8_t>(c.state));
      EXPECT_EQ(now_slot.flags & (kSlotVenueCanceled | kSlotCanceledInReplace), c.flags);
      EXPECT_EQ(now_slot.filled, c.filled);
    } else {
      EXPECT_FALSE(engine->order_live(s));
      EXPECT_EQ(engine->find_slot(id), kNoSlot);
      const RetiredOrder& r = last_retired();
      EXPECT_EQ(r.client_id, id);
      EXPECT_EQ(r.final_state, static_cast<uint8_t>(c.state));
      EXPECT_EQ(r.filled, c.filled);
      ASSERT_FALSE(recs.empty());
      const auto& rec = recs.back();
      EXPECT_EQ(rec[7], kOrderRecordClosed);
      EXPECT_EQ(rec[64 + 64], static_cast<uint8_t>(c.state));
      EXPECT_EQ(rec[64 + 66] & (kSlotVenueCanceled | kSlotCanceledInReplace), c.flags);
      EXPECT_EQ(engine->open_qty(0, 0), 0) << "nothing of it stays working";
      EXPECT_EQ(engine->working_orders(0), 0);
    }
  }
}

TEST_F(EngineLifecycleTest, AcknowledgementTakesTheVenueIdAndTimesAndIsCounted) {
  make();
  const uint64_t id = place();
  now = kT0 + 7;
  step(ack(id, "venue-order-1", kT0 + 3, kT0 + 5));
  const uint32_t s = slot_of(id);
  const OrderSlot& o = engine->order_slot(s);
  EXPECT_EQ(o.state, static_cast<uint8_t>(OrderState::Live));
  EXPECT_EQ(std::string_view(o.venue_order_id, o.venue_order_id_len), "venue-order-1");
  EXPECT_EQ(engine->orders().timing(s).venue_ack_ns, kT0 + 3);
  EXPECT_EQ(engine->orders().timing(s).local_ack_ns, kT0 + 5);
  EXPECT_EQ(table_counters().acks, 1u);

  // A repeat changes nothing and is not counted again.
  step(ack(id, "other", kT0 + 9, kT0 + 9));
  EXPECT_EQ(table_counters().acks, 1u);
  EXPECT_EQ(std::string_view(o.venue_order_id, o.venue_order_id_len), "venue-order-1");
  EXPECT_EQ(engine->orders().timing(s).venue_ack_ns, kT0 + 3);

  // The order record: header, then the slot copy at 64.
  const auto recs = records(kOrderRecordKind);
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_EQ(field<uint32_t>(r, 0), 192u);
  EXPECT_EQ(r[4], 2);
  EXPECT_EQ(r[5], 1);
  EXPECT_EQ(r[6], 0) << "venue";
  EXPECT_EQ(r[7], 0) << "not closed";
  EXPECT_EQ(field<uint32_t>(r, 8), 0u) << "instrument";
  EXPECT_EQ(r[12], static_cast<uint8_t>(OrderState::PendingNew)) << "state before";
  EXPECT_EQ(r[13], 0) << "outcome";
  EXPECT_EQ(r[14], 0) << "not a replaced-id record";
  EXPECT_EQ(field<uint64_t>(r, 16), 2u) << "the send's record took the first sequence";
  EXPECT_EQ(field<int64_t>(r, 24), kT0 + 7);
  EXPECT_EQ(field<int64_t>(r, 32), kT0 + 7);
  EXPECT_EQ(field<uint64_t>(r, 40), kSession);
  EXPECT_EQ(field<uint64_t>(r, 64), id);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 72), 13), "venue-order-1");
  EXPECT_EQ(r[112], 13);
  for (std::size_t k = 113; k < 120; ++k) EXPECT_EQ(r[k], 0) << k;
  EXPECT_EQ(field<uint32_t>(r, 120), 0u);
  EXPECT_EQ(r[124], 0) << "venue";
  EXPECT_EQ(r[125], 0) << "buy";
  EXPECT_EQ(r[128], static_cast<uint8_t>(OrderState::Live));
  EXPECT_EQ(field<int64_t>(r, 136), 100 * kE8);
  EXPECT_EQ(field<int64_t>(r, 144), 5 * kE8);
  EXPECT_EQ(field<int64_t>(r, 152), 0);
  EXPECT_EQ(field<int64_t>(r, 160), kT0) << "send time";
  EXPECT_EQ(field<uint64_t>(r, 168), 0u);
}

TEST_F(EngineLifecycleTest, ReplaceAcknowledgedUnderANewIdWritesTheReplacedIdRecordFirst) {
  struct Case {
    const char* what;
    uint8_t ack_flags;
    int64_t new_qty;
    int64_t filled;  // afterwards
  };
  const Case cases[] = {
      {"the filled quantity restarts", 0, 4 * kE8, 0},
      {"the venue keeps the filled quantity", 1, 4 * kE8, 2 * kE8},
      {"kept, but cut to a smaller quantity", 1, kE8, kE8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    const uint64_t old_id = place_live();
    const uint32_t s = slot_of(old_id);
    engine->orders().set_filled(s, 2 * kE8);
    engine->orders().slot(s).state = static_cast<uint8_t>(OrderState::PartiallyFilled);
    now = kT0 + 100;
    ASSERT_TRUE(word_accepted(engine->send_replace(s, 102 * kE8, c.new_qty)));
    const uint64_t new_id = engine->order_slot(s).pending_id;
    engine->flush_outbound();
    (void)commands();
    // The new id's row before the replace leaves: as sent, no venue id of its own yet.
    const auto sent = records(kOrderRecordKind);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][7], 0) << "not closed";
    EXPECT_EQ(field<uint64_t>(sent[0], 64), new_id);
    EXPECT_EQ(sent[0][112], 0) << "no venue order id";
    EXPECT_EQ(sent[0][128], static_cast<uint8_t>(OrderState::PendingNew));
    EXPECT_EQ(field<int64_t>(sent[0], 136), 102 * kE8);
    EXPECT_EQ(field<int64_t>(sent[0], 144), c.new_qty);
    EXPECT_EQ(field<int64_t>(sent[0], 152), 0) << "nothing filled under it";
    EXPECT_EQ(field<uint64_t>(sent[0], 168), 0u) << "no pending id of its own";
    now = kT0 + 200;
    step(ack(new_id, "V2", kT0 + 150, kT0 + 180, c.ack_flags));

    EXPECT_EQ(engine->find_slot(old_id), kNoSlot) << "the old id left the index";
    ASSERT_EQ(engine->find_slot(new_id), s);
    const OrderSlot& o = engine->order_slot(s);
    EXPECT_EQ(o.client_id, new_id);
    EXPECT_EQ(o.price, 102 * kE8);
    EXPECT_EQ(o.qty, c.new_qty);
    EXPECT_EQ(o.filled, c.filled);
    EXPECT_EQ(o.state, static_cast<uint8_t>(c.filled > 0 ? OrderState::PartiallyFilled
                                                          : OrderState::Live));
    EXPECT_EQ(o.pending_id, 0u);
    EXPECT_EQ(engine->open_qty(0, 0), c.new_qty - c.filled);
    EXPECT_EQ(engine->best_own_price(0, 0), 102 * kE8);
    EXPECT_EQ(engine->orders().timing(s).sent_ns, kT0 + 100) << "the replace's send time";
    EXPECT_EQ(engine->orders().timing(s).venue_ack_ns, kT0 + 150);

    const auto recs = records(kOrderRecordKind);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0][7], 8) << "replaced-id record";
    EXPECT_EQ(recs[0][13], 0);
    EXPECT_EQ(recs[0][14], 1);
    EXPECT_EQ(field<uint64_t>(recs[0], 64), old_id);
    EXPECT_EQ(recs[1][7], 0);
    EXPECT_EQ(recs[1][14], 0);
    EXPECT_EQ(recs[1][12], static_cast<uint8_t>(OrderState::PendingReplace));
    EXPECT_EQ(field<uint64_t>(recs[1], 64), new_id);
    EXPECT_EQ(field<int64_t>(recs[1], 136), 102 * kE8);
    EXPECT_EQ(field<uint64_t>(recs[1], 16), field<uint64_t>(recs[0], 16) + 1);
  }
}

// The replace's new id has a row from the send; where the replace ends without the order
// taking that id, the row ends too (written before the order's own record), exactly once.
TEST_F(EngineLifecycleTest, AReplacementsRowEndsWhereTheReplaceEndsWithoutIt) {
  struct Case {
    const char* what;
    bool cancel_first;       // the current order cancelled while its replace is pending
    int end;                 // 0 the replace rejected, 1 a fill completes the order, 2 a cancel of
                             // the new id
    OrderState replacement;  // its row's final state
    OrderState order;        // the order's record afterwards
  };
  const Case cases[] = {
      {"the replace rejected", false, 0, OrderState::Rejected, OrderState::Live},
      {"cancelled, then the replace rejected", true, 0, OrderState::Rejected, OrderState::Canceled},
      {"a fill completes the order first", false, 1, OrderState::Canceled, OrderState::Filled},
      {"the venue cancels it under the new id", false, 2, OrderState::Canceled,
       OrderState::Canceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    const uint64_t id = place_live();
    const uint32_t s = slot_of(id);
    ASSERT_TRUE(word_accepted(engine->send_replace(s, 101 * kE8, 4 * kE8)));
    const uint64_t new_id = engine->order_slot(s).pending_id;
    engine->flush_outbound();
    (void)commands();
    ASSERT_EQ(records(kOrderRecordKind).size(), 1u) << "the new id's row at the send";
    if (c.cancel_first) {
      step(done(7, id, 0));
      (void)records(kOrderRecordKind);
    }
    if (c.end == 0) step(refusal(6, new_id, RejectReason::VenueReject, -2010, "no"));
    if (c.end == 1) {
      alignas(64) FillEvent f{};
      f.header = EventHeader{kFillEventBytes, EventType::Fill, kEventVersion, 0, 0, 0};
      f.client_order_id = id;
      std::memcpy(f.execution_id, "T-1", 3);
      f.execution_id_len = 3;
      f.price = 100 * kE8;
      f.qty = 5 * kE8;
      engine->step(reinterpret_cast<const uint8_t*>(&f));
    }
    if (c.end == 2) step(done(7, new_id, 0));

    const auto recs = records(kOrderRecordKind);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(field<uint64_t>(recs[0], 64), new_id);
    EXPECT_EQ(recs[0][7], kOrderRecordClosed);
    EXPECT_EQ(recs[0][64 + 64], static_cast<uint8_t>(c.replacement));
    EXPECT_EQ(recs[0][64 + 65], c.replacement == OrderState::Rejected
                                    ? static_cast<uint8_t>(RejectReason::VenueReject)
                                    : 0);
    EXPECT_EQ(field<int64_t>(recs[0], 144), 4 * kE8) << "the replacement's quantity";
    EXPECT_EQ(field<uint64_t>(recs[1], 64), id);
    EXPECT_EQ(recs[1][64 + 64], static_cast<uint8_t>(c.order));
  }
}

TEST_F(EngineLifecycleTest, CancelDuringAPendingReplaceIsDecidedByTheReplacesAnswer) {
  struct Case {
    const char* what;
    uint8_t answer;  // 5 ack, 6 reject
    bool live;
  };
  const Case cases[] = {{"the replace is rejected: the order is gone", 6, false},
                        {"the replace is acknowledged: the order works on", 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    const uint64_t id = place_live();
    const uint32_t s = slot_of(id);
    ASSERT_TRUE(word_accepted(engine->send_replace(s, 101 * kE8, 3 * kE8)));
    const uint64_t new_id = engine->order_slot(s).pending_id;
    engine->flush_outbound();
    (void)commands();
    step(done(7, id, 0));
    ASSERT_TRUE(engine->order_live(s));
    EXPECT_NE(engine->order_slot(s).flags & kSlotCanceledInReplace, 0);
    const uint64_t canceled_before = table_counters().canceled_closes;
    if (c.answer == 6) {
      step(refusal(6, new_id, RejectReason::VenueReject, 0, "no"));
    } else {
      step(ack(new_id, "V9", kT0, kT0));
    }
    EXPECT_EQ(engine->order_live(s), c.live);
    EXPECT_EQ(engine->find_slot(new_id) != kNoSlot, c.live);
    EXPECT_EQ(engine->orders().contains_id(new_id), c.live) << "no index entry left behind";
    if (c.live) {
      const OrderSlot& o = engine->order_slot(s);
      EXPECT_EQ(o.client_id, new_id);
      EXPECT_EQ(o.price, 101 * kE8);
      EXPECT_EQ(o.flags & kSlotCanceledInReplace, 0);
      EXPECT_EQ(engine->open_qty(0, 0), 3 * kE8);
    } else {
      EXPECT_EQ(last_retired().client_id, id);
      EXPECT_EQ(last_retired().final_state, static_cast<uint8_t>(OrderState::Canceled));
      EXPECT_EQ(table_counters().canceled_closes, canceled_before + 1);
      EXPECT_EQ(engine->open_qty(0, 0), 0);
      EXPECT_EQ(engine->orders().index_count(), 0u);
    }
  }
}

TEST_F(EngineLifecycleTest, RejectedReplaceLeavesTheOrderWorkingUnchanged) {
  make();
  const uint64_t id = place_live();
  const uint32_t s = slot_of(id);
  ASSERT_TRUE(word_accepted(engine->send_replace(s, 101 * kE8, 3 * kE8)));
  const uint64_t new_id = engine->order_slot(s).pending_id;
  engine->flush_outbound();
  step(refusal(6, new_id, RejectReason::VenueReject, 7, "nope"));
  const OrderSlot& o = engine->order_slot(s);
  EXPECT_EQ(o.client_id, id);
  EXPECT_EQ(o.price, 100 * kE8);
  EXPECT_EQ(o.qty, 5 * kE8);
  EXPECT_EQ(o.state, static_cast<uint8_t>(OrderState::Live));
  EXPECT_EQ(o.pending_id, 0u);
  EXPECT_FALSE(engine->orders().contains_id(new_id));
  EXPECT_EQ(engine->open_qty(0, 0), 5 * kE8);
  EXPECT_EQ(table_counters().new_rejects, 0u);
  EXPECT_EQ(table_counters().rejects_reported, 1u) << "a replace's reject is reported too";
}

TEST_F(EngineLifecycleTest, AcknowledgementsOfOrdersTheEngineDoesNotHave) {
  enum class Prep { Never, ClosedByReconcile, ClosedByCancel };
  struct Case {
    const char* what;
    Prep prep;
    bool cancelled;
    uint64_t unknown_acks;
  };
  const Case cases[] = {
      {"an id never issued", Prep::Never, true, 1},
      {"an order a reconcile closed as missing", Prep::ClosedByReconcile, true, 0},
      {"an order cancelled normally", Prep::ClosedByCancel, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    uint64_t id = 0x0000'0000'0BAD'F00Dull;
    if (c.prep != Prep::Never) {
      id = place_live();
      if (c.prep == Prep::ClosedByReconcile) {
        OrderView v = empty_order_view();
        engine->orders().close_order(v, slot_of(id), OrderState::Canceled, 1);
      } else {
        step(done(7, id, 0));
      }
      (void)test::take_records(*store_ring);
    }
    const uint64_t cancels = engine->counters().cancels;
    now = kT0 + 42;
    step(ack(id, "VX-77", kT0, kT0));
    const auto cmds = commands();
    EXPECT_EQ(table_counters().unknown_acks, c.unknown_acks);
    EXPECT_EQ(engine->lifecycle().unknown_live_orders, c.cancelled ? 1u : 0u);
    EXPECT_TRUE(records(kOrderRecordKind).empty()) << "no order of ours changed";
    if (!c.cancelled) {
      EXPECT_TRUE(cmds.empty());
      EXPECT_EQ(engine->counters().cancels, cancels);
      continue;
    }
    ASSERT_EQ(cmds.size(), 1u);
    const auto& k = cmds[0];
    EXPECT_EQ(field<uint32_t>(k, 0), 128u);
    EXPECT_EQ(k[4], 18);
    EXPECT_EQ(k[6], 0);
    EXPECT_EQ(field<uint32_t>(k, 8), 0u);
    EXPECT_EQ(field<int64_t>(k, 40), kT0 + 42);
    EXPECT_EQ(field<uint64_t>(k, 64), id);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(k.data() + 72), 5), "VX-77");
    EXPECT_EQ(k[112], 5);
    EXPECT_EQ(engine->counters().cancels, cancels + 1);
  }
}

TEST_F(EngineLifecycleTest, UnknownLiveOrderFromAReconcileRowIsCancelledByItsIds) {
  make();
  // A reconcile row (type 15, 192 bytes) keeps its ids 8 bytes further on.
  std::vector<uint8_t> row(192, 0);
  const uint32_t length = 192;
  const uint32_t inst = 1;
  const uint64_t id = 0x77;
  std::memcpy(row.data(), &length, 4);
  row[4] = 15;
  row[5] = 1;
  row[6] = 0;
  std::memcpy(row.data() + 8, &inst, 4);
  std::memcpy(row.data() + 72, &id, 8);
  std::memcpy(row.data() + 80, "ROW-1", 5);
  row[120] = 5;
  OrderView v = empty_order_view();
  v.outcome = static_cast<uint8_t>(OrderOutcome::UnknownLive);
  engine->after_order_update(v, row.data(), false);
  const auto cmds = commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0][4], 18);
  EXPECT_EQ(field<uint32_t>(cmds[0], 8), inst);
  EXPECT_EQ(field<uint64_t>(cmds[0], 64), id);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cmds[0].data() + 72), 5), "ROW-1");
  EXPECT_EQ(cmds[0][112], 5);
}

TEST_F(EngineLifecycleTest, UnknownAcknowledgementWithoutARouteIsCountedNotSent) {
  struct Case {
    const char* what;
    uint8_t venue;
    uint64_t id;
    std::string_view venue_id;
  };
  const Case cases[] = {
      {"no venue", 255, 0x99, "V"},
      {"a venue index outside the transport", 8, 0x99, "V"},
      {"neither a client nor a venue order id", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    auto m = ack(c.id, c.venue_id);
    m[6] = c.venue;
    step(m);
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(engine->lifecycle().unknown_live_orders, 1u);
    EXPECT_EQ(engine->lifecycle().unknown_live_unroutable, 1u);
    EXPECT_EQ(engine->counters().cancels, 0u);
    EXPECT_EQ(engine->counters().order_ring_dropped, 0u);
    EXPECT_EQ(engine->kill_flags(), 0u) << "a stray event trips no kill switch";
  }
}

TEST_F(EngineLifecycleTest, AnOrderThatVanishedIsExplainedByWhetherExecutionsWereReplayed) {
  struct Case {
    bool replayed;
    const char* why;
  };
  const Case cases[] = {
      {true, "the venue's executions were replayed first, so it was cancelled"},
      {false, "the venue could not be asked what it filled, so the position may be short by "
              "that much"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replayed);
    make();
    engine->set_executions_replayed(c.replayed);
    const uint64_t id = place_live(0, 100 * kE8, 5 * kE8);
    OrderView v = empty_order_view();
    v.known = true;
    v.state_before = static_cast<uint8_t>(OrderState::Live);
    v.still_working = 3 * kE8;
    engine->orders().close_order(v, slot_of(id), OrderState::Canceled, 1);
    test::drain_log();
    engine->after_order_update(v, nullptr, false);
    const std::string log = test::drain_log();
    EXPECT_EQ(engine->lifecycle().vanished_orders, 1u);
    const std::string line = "order " + id_text(id) +
                             " left the venue's open orders with 3 still working and no fill or "
                             "cancel to explain it: " + c.why;
    EXPECT_EQ(test::count_of(log, line), 1u) << log;
    EXPECT_EQ(engine->position(0).position, 0) << "nothing is booked for it";
    const auto recs = records(kOrderRecordKind);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0][64 + 64], static_cast<uint8_t>(OrderState::Canceled));
    EXPECT_EQ(engine->lifecycle().presence[0].buys, 0u) << "it stopped working";
  }
}

TEST_F(EngineLifecycleTest, VenueRejectsAreCountedLoggedNotedAndStored) {
  struct Case {
    const char* what;
    RejectReason reason;
    std::string_view text;
    uint8_t source;
    uint8_t cell;
  };
  const Case cases[] = {
      {"the venue's own reject", RejectReason::InsufficientBalance, "Account has insufficient balance",
       7, 66},
      {"the adapter's rate limiter", RejectReason::VenueRateLimit, "local rate limit", 6, 67},
      {"almost the limiter's text", RejectReason::VenueRateLimit, "local rate limit!", 7, 67},
      {"a reason beyond the table", static_cast<RejectReason>(90), "odd", 7, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    const uint64_t id = place(1, 101 * kE8, 2 * kE8);
    test::drain_log();
    now = kT0 + 11;
    step(refusal(6, id, c.reason, -2010, c.text));
    const std::string log = test::drain_log();

    EXPECT_EQ(last_retired().final_state, static_cast<uint8_t>(OrderState::Rejected));
    EXPECT_EQ(table_counters().new_rejects, 1u);
    EXPECT_EQ(table_counters().rejects_reported, 1u);
    EXPECT_EQ(table_counters().rejects_by_reason[c.cell], 1u);
    EXPECT_EQ(engine->counters().venue_rejects, 1u);
    EXPECT_EQ(engine->counters().venue_rejects_by_code[c.cell], 1u);
    const std::string line = "order " + id_text(id) + " rejected: " +
                             std::string(to_string(c.reason)) + " (-2010)";
    EXPECT_EQ(test::count_of(log, line), 1u) << log;
    const RejectNote& note = engine->risk().notes[0][1];
    EXPECT_EQ(note.ns, kT0 + 11);
    EXPECT_EQ(note.reason, static_cast<uint8_t>(c.reason));

    const auto order_recs = test::take_records(*store_ring);
    std::vector<std::vector<uint8_t>> rejects;
    for (const auto& r : order_recs) {
      if (r[4] == kRejectRecordKind) rejects.push_back(r);
    }
    ASSERT_EQ(rejects.size(), 1u);
    const auto& r = rejects[0];
    EXPECT_EQ(r[6], 0) << "account";
    EXPECT_EQ(field<uint32_t>(r, 8), 0u);
    EXPECT_EQ(r[64], static_cast<uint8_t>(c.reason));
    EXPECT_EQ(r[65], c.source);
    EXPECT_EQ(r[66], 1) << "sell";
    EXPECT_EQ(r[67], 8) << "from the venue";
    EXPECT_EQ(field<int64_t>(r, 72), 101 * kE8);
    EXPECT_EQ(field<int64_t>(r, 80), 2 * kE8);
    EXPECT_EQ(field<uint64_t>(r, 88), id);
    EXPECT_EQ(field<int32_t>(r, 176), -2010);
    const std::size_t n = c.text.size() < 40 ? c.text.size() : 40;
    EXPECT_EQ(r[224], n);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(r.data() + 184), n), c.text.substr(0, n));
  }
}

TEST_F(EngineLifecycleTest, RejectFlagsNameReduceOnlyAndAPositionTheOrderWouldReduce) {
  make();
  // A long position of 3: a sell of 2 reduces it, with 1 more already open on that side.
  portfolio_long(3 * kE8);
  const uint64_t open = place(1, 102 * kE8, kE8);
  OrderRequest r;
  r.instrument = 0;
  r.side = 1;
  r.price = 101 * kE8;
  r.qty = 2 * kE8;
  r.reduce_only = 1;
  const OrderResult res = engine->send_new(r, false);
  ASSERT_TRUE(res.accepted) << static_cast<int>(res.reason);
  engine->flush_outbound();
  (void)test::take_records(*store_ring);
  (void)open;
  step(refusal(6, res.client_id, RejectReason::VenueReject, 0, "x"));
  const auto recs = test::take_records(*store_ring);
  std::vector<uint8_t> rec;
  for (const auto& x : recs) {
    if (x[4] == kRejectRecordKind) rec = x;
  }
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec[67], 8 | 4 | 2);
}

TEST_F(EngineLifecycleTest, LateAndUnknownRejectsAreNotReported) {
  make();
  const uint64_t id = place_live();
  test::drain_log();
  step(refusal(6, id, RejectReason::VenueReject, 1, "late"));
  step(refusal(6, 0xFFFF, RejectReason::VenueReject, 1, "unknown"));
  EXPECT_EQ(table_counters().rejects_reported, 0u);
  EXPECT_EQ(engine->counters().venue_rejects, 0u);
  EXPECT_EQ(test::count_of(test::drain_log(), "rejected:"), 0u);
  EXPECT_TRUE(test::take_records(*store_ring).empty());
  EXPECT_TRUE(engine->order_live(slot_of(id)));
}

TEST_F(EngineLifecycleTest, RefusedCancelsPastTheLimitAskTheVenueToReconcile) {
  make();
  const uint64_t id = place_live();
  const uint32_t s = slot_of(id);
  test::drain_log();
  struct Round {
    uint8_t count;
    bool asks;
  };
  const Round rounds[] = {{1, false}, {2, false}, {3, false}, {4, true}, {5, true}};
  uint64_t asked = 0;
  for (const Round& r : rounds) {
    SCOPED_TRACE(static_cast<int>(r.count));
    ASSERT_TRUE(word_accepted(engine->cancel_order(s)));
    engine->flush_outbound();
    ASSERT_EQ(commands().size(), 1u);  // the cancel itself
    step(refusal(8, id, RejectReason::VenueReject, -2011, "busy"));
    const OrderSlot& o = engine->order_slot(s);
    EXPECT_EQ(o.state, static_cast<uint8_t>(OrderState::Live));
    EXPECT_EQ(o.cancel_rejects, r.count);
    const auto cmds = commands();
    asked += r.asks ? 1 : 0;
    EXPECT_EQ(engine->lifecycle().reconcile_requests, asked);
    if (!r.asks) {
      EXPECT_TRUE(cmds.empty());
      continue;
    }
    ASSERT_EQ(cmds.size(), 1u);
    const auto& k = cmds[0];
    EXPECT_EQ(field<uint32_t>(k, 0), 128u);
    EXPECT_EQ(k[4], 13);
    EXPECT_EQ(k[5], 1);
    EXPECT_EQ(k[6], 0) << "the order's venue";
    EXPECT_EQ(field<uint32_t>(k, 8), 0u);
    EXPECT_EQ(k[64], 11);
  }
  const std::string line =
      "order " + id_text(id) + " exceeded cancel-reject retries; asking the venue to reconcile";
  EXPECT_EQ(test::count_of(test::drain_log(), line), 2u);
  // The order records carry the outcome of the rounds past the limit.
  const auto recs = records(kOrderRecordKind);
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[2][13], 0);
  EXPECT_EQ(recs[3][13], static_cast<uint8_t>(OrderOutcome::CancelRetriesExceeded));
  EXPECT_EQ(recs[3][64 + 67], 4) << "cancel-reject count in the slot copy";
}

TEST_F(EngineLifecycleTest, OrderStatusWithExecutedQuantityBooksAFillAtTheOrdersPrice) {
  struct Case {
    const char* what;
    int64_t qty;
    int64_t filled_before;
    int64_t executed;
    OrderState state;
    int64_t booked;
  };
  const Case cases[] = {
      {"3 of 5", 5 * kE8, 0, 3 * kE8, OrderState::Expired, 3 * kE8},
      {"0.3 with 0.1 filled", kE8 / 2, kE8 / 10, 3 * kE8 / 10, OrderState::Expired,
       2 * kE8 / 10},
      {"more than the order", 5 * kE8, kE8, 9 * kE8, OrderState::Filled, 4 * kE8},
      {"less than already filled", 5 * kE8, 2 * kE8, kE8, OrderState::Expired, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    const uint64_t id = place_live(0, 100 * kE8, c.qty);
    const uint32_t s = slot_of(id);
    if (c.filled_before > 0) {
      engine->orders().set_filled(s, c.filled_before);
      engine->orders().slot(s).state = static_cast<uint8_t>(OrderState::PartiallyFilled);
    }
    test::drain_log();
    step(done(10, id, c.executed));
    const std::string log = test::drain_log();

    const RetiredOrder& r = last_retired();
    EXPECT_EQ(r.client_id, id);
    EXPECT_EQ(r.final_state, static_cast<uint8_t>(c.state));
    EXPECT_EQ(r.filled, c.filled_before + c.booked);
    EXPECT_EQ(engine->position(0).position, c.booked);
    EXPECT_EQ(engine->lifecycle().status_fills, c.booked > 0 ? 1u : 0u);
    EXPECT_EQ(table_counters().status_executions, c.booked > 0 ? 1u : 0u);
    const auto est = engine->orders().estimates();
    if (c.booked > 0) {
      ASSERT_EQ(est.size(), 1u);
      EXPECT_EQ(est[0].client_id, id);
      EXPECT_EQ(est[0].qty, c.booked);
      EXPECT_EQ(est[0].price, 100 * kE8);
    } else {
      EXPECT_TRUE(est.empty());
    }
    EXPECT_EQ(c.state == OrderState::Filled ? table_counters().filled_closes
                                            : table_counters().expired_closes,
              1u);
    char booked[32];
    const std::size_t n = format_decimal8(c.booked, booked);
    const std::string line = "order " + id_text(id) +
                             " was BTCUSDT filled while we were not listening: booking " +
                             std::string(booked, n) + " at its own price 100";
    EXPECT_EQ(test::count_of(log, line), c.booked > 0 ? 1u : 0u) << log;
    std::vector<std::vector<uint8_t>> recs;
    std::vector<std::vector<uint8_t>> fills;
    for (auto& r : test::take_records(*store_ring)) {
      if (r[4] == kOrderRecordKind) recs.push_back(r);
      if (r[4] == kFillRecordKind) fills.push_back(r);
    }
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0][7], kOrderRecordClosed);
    EXPECT_EQ(field<int64_t>(recs[0], 152), c.filled_before + c.booked);
    ASSERT_EQ(fills.size(), c.booked > 0 ? 1u : 0u);
    if (c.booked == 0) continue;
    const auto& f = fills[0];
    EXPECT_EQ(f[7], 1 | 8) << "learned from status, and the order closed";
    EXPECT_EQ(field<int64_t>(f, 48), 0) << "no venue time without a fill event";
    EXPECT_EQ(field<uint64_t>(f, 64), id);
    EXPECT_EQ(field<int64_t>(f, 72), 100 * kE8);
    EXPECT_EQ(field<int64_t>(f, 80), c.booked);
    EXPECT_EQ(field<int64_t>(f, 88), c.booked);
    EXPECT_EQ(field<int64_t>(f, 96), c.filled_before + c.booked);
    EXPECT_EQ(field<int64_t>(f, 104), c.qty - c.filled_before - c.booked);
    EXPECT_EQ(field<int64_t>(f, 112), 0);
    EXPECT_EQ(field<int64_t>(f, 128), c.booked) << "the position after the fill";
    EXPECT_EQ(f[249], 0) << "no execution id";
  }
}

TEST_F(EngineLifecycleTest, AckTimeoutsCancelOnlyOverdueUnacknowledgedOrders) {
  struct Case {
    const char* what;
    int64_t timeout_ns;
    int64_t sweep_at;  // after the send
    bool cancelled;
  };
  const Case cases[] = {
      {"no timeout configured", 0, 3600 * 1000 * kMs, false},
      {"one ns early", 5 * kMs, 5 * kMs - 1, false},
      {"exactly on time", 5 * kMs, 5 * kMs, true},
      {"well past", 5 * kMs, 50 * kMs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSettings s = test::test_settings();
    s.ack_timeout_ns = c.timeout_ns;
    make(s);
    now = kT0;
    const uint64_t waiting = place();
    const uint64_t acked = place_live();
    test::drain_log();
    now = kT0 + c.sweep_at;
    engine->sweep_ack_timeouts(kT0 + c.sweep_at);
    engine->flush_outbound();
    const auto cmds = commands();
    EXPECT_EQ(engine->lifecycle().ack_sweeps, 1u);
    EXPECT_EQ(engine->order_slot(slot_of(acked)).state, static_cast<uint8_t>(OrderState::Live));
    const std::string line = "order " + id_text(waiting) + " has no ack after 5 ms: cancelling it";
    const std::string log = test::drain_log();
    if (!c.cancelled) {
      EXPECT_TRUE(cmds.empty());
      EXPECT_EQ(engine->order_slot(slot_of(waiting)).state,
                static_cast<uint8_t>(OrderState::PendingNew));
      EXPECT_EQ(table_counters().ack_timeouts, 0u);
      EXPECT_EQ(test::count_of(log, "has no ack"), 0u);
      continue;
    }
    EXPECT_EQ(engine->order_slot(slot_of(waiting)).state,
              static_cast<uint8_t>(OrderState::PendingCancel));
    EXPECT_EQ(table_counters().ack_timeouts, 1u);
    EXPECT_EQ(engine->counters().cancels, 1u);
    EXPECT_EQ(test::count_of(log, line), 1u) << log;
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0][4], 18);
    EXPECT_EQ(field<uint64_t>(cmds[0], 64), waiting);
    EXPECT_EQ(cmds[0][112], 0) << "no venue order id yet";
    EXPECT_EQ(field<int64_t>(cmds[0], 40), kT0 + c.sweep_at);

    // The next sweep finds nothing more to do; the cancel's confirmation closes it.
    engine->sweep_ack_timeouts(kT0 + c.sweep_at + 10 * kMs);
    engine->flush_outbound();
    EXPECT_TRUE(commands().empty());
    step(done(7, waiting, 0));
    EXPECT_EQ(last_retired().final_state, static_cast<uint8_t>(OrderState::Canceled));
  }
}

TEST_F(EngineLifecycleTest, TheAckTimerSweepsFromTheSessionStart) {
  EngineSettings s = test::test_settings();
  s.ack_timeout_ns = 5 * kMs;
  make(s);
  engine->start_session();
  const uint64_t id = place();
  now = kT0 + 5 * kMs;
  (void)engine->poll();
  EXPECT_EQ(engine->lifecycle().ack_sweeps, 1u);
  const auto cmds = commands();
  ASSERT_EQ(cmds.size(), 1u) << "the timer's handler flushes the sweep's cancel";
  EXPECT_EQ(field<uint64_t>(cmds[0], 64), id);
}

TEST_F(EngineLifecycleTest, QuotePresenceFollowsWorkingOrdersPerSide) {
  make();
  const uint64_t buy = place(0, 99 * kE8, kE8);
  const uint64_t sell = place(1, 101 * kE8, kE8);
  const QuotePresence& p = engine->lifecycle().presence[0];
  EXPECT_FALSE(p.started);
  now = kT0 + 1000;
  step(ack(buy, "B"));
  EXPECT_TRUE(p.started);
  EXPECT_EQ(p.buys, 1u);
  EXPECT_EQ(p.last_ns, kT0 + 1000);
  now = kT0 + 3000;
  step(ack(sell, "S"));
  EXPECT_EQ(p.sells, 1u);
  EXPECT_EQ(p.observed_ns, 2000);
  EXPECT_EQ(p.one_side_ns, 2000);
  EXPECT_EQ(p.both_sides_ns, 0);
  // A cancel request keeps the order working; its confirmation ends it.
  ASSERT_TRUE(word_accepted(engine->cancel_order(slot_of(buy))));
  engine->flush_outbound();
  now = kT0 + 7000;
  step(done(7, buy, 0));
  EXPECT_EQ(p.buys, 0u);
  EXPECT_EQ(p.observed_ns, 6000);
  EXPECT_EQ(p.both_sides_ns, 4000);
  EXPECT_EQ(p.one_side_ns, 2000);
  now = kT0 + 8000;
  step(done(10, sell, 0));
  EXPECT_EQ(p.sells, 0u);
  EXPECT_EQ(p.observed_ns, 7000);
  EXPECT_EQ(p.one_side_ns, 3000);
  // Time without any working order is observed, but on neither side.
  const uint64_t again = place(0, 99 * kE8, kE8);
  now = kT0 + 100'000;
  step(ack(again, "B2"));
  EXPECT_EQ(p.observed_ns, 99'000);
  EXPECT_EQ(p.one_side_ns, 3000);
  EXPECT_EQ(p.both_sides_ns, 4000);
  EXPECT_EQ(p.buys, 1u);
  EXPECT_EQ(engine->lifecycle().presence[1].started, false) << "other instruments untouched";
}

TEST_F(EngineLifecycleTest, TheQuoteManagerHearsOfItsQuoteOrders) {
  make();
  WantedQuotes w{};
  w.reset();
  w.bid_count = 1;
  w.ask_count = 1;
  w.bids[0] = {99 * kE8, kE8};
  w.asks[0] = {101 * kE8, kE8};
  ASSERT_TRUE(engine->submit_wanted_quotes(0, w));
  const auto placed = commands();
  ASSERT_EQ(placed.size(), 2u);
  const uint64_t bid = field<uint64_t>(placed[0], 64);
  const uint64_t ask_id = field<uint64_t>(placed[1], 64);
  const InstrumentQuotes& q = engine->quotes().instrument(0);
  EXPECT_EQ(q.slots[0][0].order_index, static_cast<int32_t>(slot_of(bid)));

  // A rejected new quote frees its level and starts the side's backoff.
  now = kT0 + 10;
  step(refusal(6, ask_id, RejectReason::InsufficientBalance, 0, "x"));
  EXPECT_EQ(q.slots[1][0].order_index, -1);
  EXPECT_EQ(engine->quotes().counters().backoffs, 1u);
  EXPECT_TRUE(q.backoff_active(1, kT0 + 10));

  // The bid goes live, then the venue cancels it: the level is free again.
  step(ack(bid, "B"));
  EXPECT_EQ(q.slots[0][0].order_index, static_cast<int32_t>(slot_of(bid)));
  step(done(7, bid, 0));
  EXPECT_EQ(q.slots[0][0].order_index, -1);
  EXPECT_EQ(q.slots[0][0].client_id, 0u);
}

TEST_F(EngineLifecycleTest, AcknowledgedReservationLeavesTheOpenAmountByTheLastReportsTime) {
  struct Case {
    const char* what;
    int64_t ack_venue_ns;
    bool at_once;
  };
  const Case cases[] = {
      {"the report is newer than the acknowledgement", 90, true},
      {"the same time", 100, true},
      {"the report is older", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    auto fees = std::make_unique<FeeTable>();
    std::memset(fees.get(), 0, sizeof(FeeTable));
    auto margins = std::make_unique<MarginTable>();
    AssetTable& assets = engine->assets();
    (void)build_asset_table(assets, engine->instruments(), *fees, *margins, PoolPrimaries{}, 0);
    assets.start_tracking();
    BalanceReportEvent row{};
    row.header.length = kEventBytes;
    row.header.type = EventType::BalanceReport;
    row.header.version = kEventVersion;
    row.header.venue = 0;
    row.header.instrument = kNoInstrumentIndex;
    row.venue_ns = 100;
    row.free = 1000 * kE8;
    row.total = 1000 * kE8;
    row.equity = 1000 * kE8;
    std::memcpy(row.name, "USDT", 4);
    row.name_len = 4;
    const uint16_t usdt = apply_balance_report(assets, row);
    ASSERT_NE(usdt, kNoAsset);

    const uint64_t id = place(0, 100 * kE8, kE8);  // holds 100 USDT until acknowledged
    const uint32_t s = slot_of(id);
    ASSERT_TRUE(engine->orders().reservation(s).reserved);
    ASSERT_EQ(engine->orders().reservation(s).amount, 100 * kE8);
    ASSERT_EQ(assets.accounts[0].open_amount_buy, 100 * kE8);
    ASSERT_EQ(assets.assets[usdt].free, 900 * kE8);
    const std::size_t pending = assets.pending.size();

    step(ack(id, "V1", c.ack_venue_ns, kT0));
    EXPECT_FALSE(engine->orders().reservation(s).reserved);
    EXPECT_EQ(engine->orders().reservation(s).amount, 100 * kE8);
    EXPECT_EQ(assets.accounts[0].open_amount_buy, 0);
    if (c.at_once) {
      EXPECT_EQ(assets.assets[usdt].free, 1000 * kE8) << "the report already holds the order";
      EXPECT_EQ(assets.assets[usdt].locked, 0);
      EXPECT_EQ(assets.pending.size(), pending);
    } else {
      EXPECT_EQ(assets.assets[usdt].free, 900 * kE8);
      EXPECT_EQ(assets.assets[usdt].locked, 100 * kE8);
      ASSERT_EQ(assets.pending.size(), pending + 1);
    }

    // Closed: nothing stays reserved.
    step(done(7, id, 0));
    EXPECT_EQ(engine->orders().reservation(s).amount, 0);
    EXPECT_FALSE(engine->orders().reservation(s).reserved);
  }
}

TEST_F(EngineLifecycleTest, WithoutAStoreRingNothingIsRecordedOrCounted) {
  make(test::test_settings(), false);
  const uint64_t id = place();
  step(ack(id, "V"));
  step(done(10, id, 0));
  EXPECT_EQ(engine->counters().store_dropped, 0u);
  EXPECT_EQ(last_retired().final_state, static_cast<uint8_t>(OrderState::Expired));
}

TEST_F(EngineLifecycleTest, AFullStoreRingDropsOrderRecordsAndCountsThem) {
  make();
  const uint64_t id = place();
  // Fill the store ring with records nobody reads.
  while (store_ring->reserve(192) != nullptr) store_ring->commit();
  step(ack(id, "V"));
  EXPECT_EQ(engine->counters().store_dropped, 1u);
  EXPECT_EQ(engine->order_slot(slot_of(id)).state, static_cast<uint8_t>(OrderState::Live));
}

}  // namespace
}  // namespace quovix
