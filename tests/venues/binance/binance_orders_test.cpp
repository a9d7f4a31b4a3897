// The order path of the Binance Spot venue: commands from the order ring, admission,
// the corked order session (a scripted wire), lost batches, the order table, and the
// venue's reactions to error classes. Events are read back from the event ring.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/tables/id_tables.hpp"
#include "support/log_capture.hpp"
#include "venues/binance/reject_class.hpp"
#include "venues/binance/venue_test_support.hpp"

namespace quovix::venues::binance {
namespace {

// make() registers this index as BTCUSDT under venue 4 and the command builders stamp it into each
// header, so the symbol lookup succeeds. Changing it in one place only would break every frame the
// tests expect.
constexpr uint32_t kBtc = 3;

// Frames as a corked session would hold and write them; the outcome of the next uncork is
// scripted.
struct ScriptedWire final : OrderWire {
  // Starts a batch: until the next uncork, frames are held in buffered and a test cannot see them
  // in written.
  void cork() noexcept override {
    ++corks;
    corked = true;
  }
  // Ends the batch. Frames reach written only for kBatchWritten; any other outcome discards them
  // and records no batch size, so a lost batch shows up as a flush without a matching entry in
  // batch_sizes.
  uint8_t uncork() noexcept override {
    corked = false;
    ++flushes;
    // Read before the reset below, which makes a scripted failure apply to exactly one flush;
    // later batches succeed again unless the test scripts another outcome.
    const uint8_t r = next_outcome;
    if (r == kBatchWritten) {
      for (std::string& f : buffered) written.push_back(std::move(f));
      // The strings were moved from, but the vector still has its elements, so size() is still the
      // number of frames in the batch.
      batch_sizes.push_back(buffered.size());
    }
    buffered.clear();
    next_outcome = kBatchWritten;
    return r;
  }
  // A closed wire keeps nothing and returns false, which is how a test provokes the per-frame send
  // failure, as opposed to a failed flush. Outside a cork, a frame counts as written at once.
  bool send_text(const char* text, std::size_t len) noexcept override {
    if (!open) return false;
    (corked ? buffered : written).emplace_back(text, len);
    return true;
  }
  bool open = true;
  bool corked = false;
  int corks = 0;
  int flushes = 0;
  uint8_t next_outcome = kBatchWritten;
  std::vector<std::string> buffered;
  std::vector<std::string> written;
  // One entry per successful flush, so 65 commands give {64, 1}.
  std::vector<std::size_t> batch_sizes;
};

// Flat copy of one ring record. Fields that do not apply to its type keep their zero or empty
// defaults, so a test can compare them without checking the type first.
struct Event {
  uint8_t type = 0;
  uint64_t id = 0;
  uint8_t reason = 0;
  int32_t venue_code = 0;
  std::string text;
  uint32_t instrument = 0;
  uint64_t kill_reason = 0;
};

// The default price and quantity are the baseline for the replace tests: against 200'000'000, a
// quantity of 150'000'000 is a reduction and 250'000'000 an increase. Value initialisation zeroes
// every field not set here.
NewOrderCommand new_order(uint64_t id, int64_t price = 100'000'000, int64_t qty = 200'000'000) {
  NewOrderCommand c{};
  c.head.length = kNewOrderBytes;
  c.head.type = kTypeNewOrder;
  c.head.version = 1;
  c.head.venue = 4;
  c.head.instrument = kBtc;
  c.head.origin_stamp = 5;
  c.client_id = id;
  c.price = price;
  c.qty = qty;
  return c;
}

CancelCommand cancel_order(uint64_t id) {
  CancelCommand c{};
  c.head.length = kCancelBytes;
  c.head.type = kTypeCancelOrder;
  c.head.version = 1;
  c.head.venue = 4;
  c.head.instrument = kBtc;
  c.client_id = id;
  return c;
}

// Takes the old id first, although the new id is the one that refusals are reported under and that
// the resulting shadow is keyed by.
ReplaceCommand replace_order(uint64_t old_id, uint64_t new_id, int64_t price, int64_t qty) {
  ReplaceCommand c{};
  c.head.length = kReplaceBytes;
  c.head.type = kTypeReplaceOrder;
  c.head.version = 1;
  c.head.venue = 4;
  c.head.instrument = kBtc;
  c.new_client_id = new_id;
  c.client_id = old_id;
  c.new_price = price;
  c.new_qty = qty;
  return c;
}

// Puts a venue between in-memory rings and the scripted wire. A test pushes commands into orders,
// runs the venue on its own thread with drain_commands(), then checks the frames in wire and the
// records returned by events(). No socket or timing is involved on the order session.
class OrdersTest : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }

  // Builds a fresh venue on fresh rings, so a test may call it again between cases to drop pauses,
  // halts, counters and shadows. It leaves wire as it is: a test that needs an empty frame list
  // must also assign a new ScriptedWire.
  void make(ConfigTextMap extra, bool orders_off = false) {
    // The old venue goes first because it was attached to the rings by raw pointer, and the
    // assignments below free those rings.
    venue.reset();
    ev_ring = make_msg_ring(1 << 20);
    md_ring = make_msg_ring(1 << 16);
    orders = make_msg_ring(1 << 16);
    // The writers live in the fixture and are only re-pointed here, so their ring pointers must be
    // refreshed on each rebuild, before attach().
    ev_w.ring = ev_ring.get();
    md_w.ring = md_ring.get();
    symbols.clear();
    symbols.insert(4, kBtc, "BTCUSDT");
    VenueFactoryContext ctx;
    ctx.orders_off = orders_off ? 1 : 0;
    std::unique_ptr<Venue> v = make_binance_spot_venue(VenueId{4}, test::venue_table(extra), ctx);
    // The factory returns the base type, while the tests call members of BinanceVenue. The cast
    // relies on this factory building exactly that class, and release() hands over the ownership.
    venue.reset(static_cast<BinanceVenue*>(v.release()));
    venue->attach(&symbols, nullptr, &md_w, &ev_w, orders.get());
    venue->set_order_wire(&wire);
    venue->on_order_state(7);  // the order link is live
    (void)events();
    (void)test::log_lines();
  }

  // The ring copies as many bytes as head.length says, not sizeof(C), so the length must be set
  // before the push. A failed assertion leaves only this helper, not the calling test.
  template <class C>
  void push(const C& c) {
    ASSERT_TRUE(orders->try_push(&c));
  }
  // Sends one command as a batch of its own, with its own cork and flush. Tests that need several
  // commands in one batch call push() repeatedly and drain once.
  template <class C>
  void drain(const C& c) {
    push(c);
    venue->drain_commands();
  }

  // Empties the event ring and returns its records in the order they were published. Since reading
  // consumes them, a second call shows only what happened in between, and tests use a discarded
  // call to clear the setup's events.
  std::vector<Event> events() {
    std::vector<Event> out;
    while (const uint8_t* p = ev_ring->front()) {
      Event e;
      // The type byte is at offset 4 and the instrument at offset 8 of the record. The wider
      // fields are copied with memcpy because the ring hands out plain bytes.
      e.type = p[4];
      std::memcpy(&e.instrument, p + 8, 4);
      // Both reject types share the RejectEvent layout: 6 answers a new order or a replace, 8
      // answers a cancel.
      if (e.type == 6 || e.type == 8) {
        RejectEvent r;
        std::memcpy(&r, p, sizeof r);
        e.id = r.client_order_id;
        e.reason = static_cast<uint8_t>(r.reason);
        e.venue_code = r.venue_code;
        // The text is taken by its stored length, so it needs no terminating zero.
        e.text.assign(r.text, r.text_len);
      } else if (e.type == 13) {
        std::memcpy(&e.kill_reason, p + kKillReasonAt, 8);
      }
      // Type 14 records are consumed but not returned, so the exact event counts in the tests do
      // not depend on them.
      if (e.type != 14) out.push_back(e);
      // Popped only after everything was copied out, since p points into the ring's own memory.
      ev_ring->pop();
    }
    return out;
  }

  // Declaration order matters: members are destroyed in reverse, so venue goes first, while the
  // symbols, rings, writers and wire it points to still exist.
  InstrumentIndex symbols;
  std::unique_ptr<MsgRing> ev_ring;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> orders;
  RingWriter ev_w;
  RingWriter md_w;
  ScriptedWire wire;
  std::unique_ptr<BinanceVenue> venue;
};

// ---- classification ----

TEST(RejectClassTest, GoldenTable) {
  // One expected classification. When known is false, the code was not recognised and the result
  // falls back to reason 64 with class 0.
  struct Case {
    int32_t code;
    const char* msg;
    uint8_t reason;
    uint8_t cls;
    bool known;
  };
  // The rows with an empty message are decided by code alone. For an unlisted code the text is not
  // consulted: -9999 with "Unknown order sent." gives 64, while the same text under -2011 gives
  // 68. Under -2010 a filter message is read like one under -1013, so LOT_SIZE gives reason 5 and
  // class 5.
  const Case cases[] = {
      {-1000, "", 64, 8, true},
      {-1001, "", 64, 8, true},
      {-1008, "", 64, 8, true},
      {-1002, "", 64, 7, true},
      {-1022, "", 64, 7, true},
      {-2014, "", 64, 7, true},
      {-2015, "", 64, 7, true},
      {-1003, "", 67, 2, true},
      {-1015, "", 67, 2, true},
      {-1006, "", 64, 8, true},
      {-1007, "", 64, 8, true},
      {-2021, "", 64, 4, true},
      {-1021, "", 64, 3, true},
      {-1100, "", 64, 0, true},
      {-1102, "", 64, 0, true},
      {-1121, "", 64, 0, true},
      {-1111, "", 4, 5, true},
      {-2013, "", 68, 4, true},
      {-2026, "", 68, 0, true},
      {-9999, "Unknown order sent.", 64, 0, false},
      {0, "", 64, 0, false},
      // By text.
      {-2010, "Account has INSUFFICIENT BALANCE for requested action.", 66, 0, true},
      {-2010, "Order would immediately match and take.", 65, 0, true},
      {-2010, "Duplicate order sent.", 35, 4, true},
      {-1010, "Too many new orders; current limit is 50 orders per 10 SECOND.", 67, 2, true},
      {-2022, "Too many requests", 67, 2, true},
      {-2010, "Market is closed.", 3, 0, true},
      {-2010, "This symbol is not currently trading", 3, 0, true},
      {-2010, "Order type not supported for this symbol.", 3, 0, true},
      {-2010, "Something else", 64, 0, true},
      {-2010, "Filter failure: LOT_SIZE", 5, 5, true},
      // -2011: the text, and a reconcile when the text says nothing.
      {-2011, "Unknown order sent.", 68, 4, true},
      {-2011, "No such thing", 64, 4, true},
      {-2011, "Account has insufficient balance", 66, 0, true},
      // By filter.
      {-1013, "Filter failure: PRICE_FILTER", 4, 5, true},
      {-1013, "Filter failure: PERCENT_PRICE_BY_SIDE", 4, 5, true},
      {-1013, "Filter failure: MARKET_LOT_SIZE", 5, 5, true},
      {-1013, "Filter failure: lot_size", 5, 5, true},
      {-1013, "Filter failure: MIN_NOTIONAL", 6, 5, true},
      {-1013, "Filter failure: NOTIONAL", 6, 5, true},
      {-1013, "Filter failure: EXCHANGE_MAX_NUM_ORDERS", 13, 0, true},
      {-1013, "Filter failure: MAX_NUM_ORDERS", 13, 0, true},
      {-1013, "Filter failure: MAX_POSITION", 12, 0, true},
      {-1013, "Filter failure: PRICE_FILTER and LOT_SIZE", 4, 5, true},
      {-1013, "Filter failure: TRAILING_DELTA", 64, 0, true},
  };
  // The classifier packs reason, class and the known flag into one integer. All three are checked
  // for each row, with code and message printed on a mismatch.
  for (const Case& c : cases) {
    const uint32_t r = classify_reject(c.code, c.msg);
    EXPECT_EQ(reject_reason_of(r), c.reason) << c.code << " " << c.msg;
    EXPECT_EQ(reject_class_of(r), c.cls) << c.code << " " << c.msg;
    EXPECT_EQ(reject_known(r), c.known) << c.code << " " << c.msg;
  }
  // The text order: the first hit wins.
  EXPECT_EQ(reject_reason_of(classify_reject_text("Too many new orders; insufficient balance")), 66);
  // Lower-case input shows that matching ignores case and that the text path also recognises
  // filter names.
  EXPECT_EQ(reject_reason_of(classify_reject_text("filter failure: min_notional")), 6);
  EXPECT_TRUE(reject_known(classify_filter_failure("nothing")));
}

// ---- admission ----

TEST_F(OrdersTest, NewOrderIsWrittenOnTheOrderSession) {
  // The request id is an operation letter followed by the order id, which is "qv" and 12
  // lower-case hex digits. So 0x1a2b becomes nqv000000001a2b for the new order and cqv000000001a2b
  // for its cancel.
  drain(new_order(0x1a2b));
  ASSERT_EQ(wire.written.size(), 1u);
  const std::string& f = wire.written[0];
  // Comparing the position with 0 pins the start of the frame, so id and method must come first
  // and in this order.
  EXPECT_EQ(f.find(R"({"id":"nqv000000001a2b","method":"order.place")"), 0u) << f;
  EXPECT_NE(f.find(R"("symbol":"BTCUSDT")"), std::string::npos);
  EXPECT_NE(f.find(R"("signature":")"), std::string::npos);  // not logged on: signed
  EXPECT_EQ(wire.corks, 1);
  EXPECT_EQ(wire.flushes, 1);
  EXPECT_TRUE(events().empty());
  const OrderShadow* s = venue->find_shadow(0x1a2b);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->price, 100'000'000);
  EXPECT_EQ(s->qty, 200'000'000);
  EXPECT_EQ(s->instrument, kBtc);
  // The shadow and the newest mark carry the same sequence number, which ties the stored order to
  // the request that created it.
  EXPECT_EQ(s->sequence, venue->order_marks().last_sequence);
  EXPECT_EQ(venue->order_count(), 1u);
  EXPECT_EQ(venue->order_counters().new_sent, 1u);
  EXPECT_EQ(venue->order_counters().submitted, 1u);
  // read_status() returns the last published copy, so the new count shows only after publishing.
  venue->publish_status();
  EXPECT_EQ(venue->read_status().orders, 1);
  ASSERT_EQ(venue->order_marks().count, 1u);
  EXPECT_EQ(venue->order_marks().at(0).client_order_id, 0x1a2bu);
  // Still unanswered: the frame went out, but no reply has arrived.
  EXPECT_EQ(venue->order_marks().at(0).answered, 0);
  // A cancel pushes no OrderMarks entry.
  drain(cancel_order(0x1a2b));
  EXPECT_EQ(venue->order_marks().count, 1u);
  ASSERT_EQ(wire.written.size(), 2u);
  EXPECT_EQ(wire.written[1].find(R"({"id":"cqv000000001a2b","method":"order.cancel")"), 0u);
  // The ws API writer's logged-on copy drops the signature.
}

// Every way an order can be refused before a frame is built. Each case must produce exactly one
// reject with venue code 0, meaning a local decision, and must leave neither a frame nor a shadow.
TEST_F(OrdersTest, RefusalsTable) {
  struct Case {
    const char* name;
    int setup;  // 0 dry run, 1 halted, 2 no order channel, 3 unknown replace, 4 paused
    int command;  // 0 new, 1 cancel, 2 replace
    uint8_t type;
    uint8_t reason;
    const char* text;
  };
  const Case cases[] = {
      {"dry run new", 0, 0, 6, 2, "dry-run: orders disabled"},
      {"dry run cancel", 0, 1, 8, 2, "dry-run: orders disabled"},
      {"halted new", 1, 0, 6, 2, "venue fatal"},
      {"halted replace", 1, 2, 6, 2, "venue fatal"},
      {"no channel new", 2, 0, 6, 64, "no order channel"},
      {"no channel cancel", 2, 1, 8, 64, "no order channel"},
      {"replace of unknown", 3, 2, 6, 33, "replace: original unknown"},
      {"paused", 4, 0, 6, 67, "local rate limit: paused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only setup 0 turns orders off. Setup 3 needs no further step, because a fresh venue does not
    // know order 70 and so cannot replace it.
    make({}, c.setup == 0);
    if (c.setup == 1) {
      venue->on_error_reply(kRejectClassFatal, -2015, "Invalid API-key", 0);
      (void)events();  // the kill request
    }
    if (c.setup == 2) venue->set_order_wire(nullptr);
    // A pause of 60 s, long enough to still hold when the command is drained a moment later.
    if (c.setup == 4) venue->rate().penalize(60'000'000'000, net::Reactor::monotonic_ns());
    if (c.command == 0) drain(new_order(77));
    if (c.command == 1) drain(cancel_order(77));
    if (c.command == 2) drain(replace_order(70, 77, 100'000'000, 100'000'000));
    const std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.type);
    // For the replace cases this is the new id, 77, not the id of the order to be replaced, 70.
    EXPECT_EQ(ev[0].id, 77u);
    EXPECT_EQ(ev[0].reason, c.reason);
    EXPECT_EQ(ev[0].venue_code, 0);
    EXPECT_EQ(ev[0].text, c.text);
    EXPECT_EQ(ev[0].instrument, kBtc);
    EXPECT_TRUE(wire.written.empty());
    EXPECT_EQ(venue->find_shadow(77), nullptr);  // nothing left behind
    // The halted cases also published a kill request before this, so the counter covers the reject
    // but not the kill.
    EXPECT_EQ(venue->order_counters().events, 1u);
    // Cancels are left out because they push no mark. For the others the refusal itself closes the
    // mark, so it does not wait for a venue reply.
    if (c.command != 1) {
      // Its OrderMarks entry is answered.
      ASSERT_EQ(venue->order_marks().count, 1u);
      EXPECT_EQ(venue->order_marks().at(0).answered, 1);
    }
    // Gives the next case an empty frame list, which make() would not do.
    wire = ScriptedWire{};
  }
}

TEST_F(OrdersTest, HaltedVenueStillSendsCancels) {
  // A fatal error halts order entry and publishes one kill request. The halt must not block
  // cancels, which are the way to reduce exposure afterwards.
  venue->on_error_reply(kRejectClassFatal, -1002, "You are not authorized", 0);
  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 13);
  EXPECT_EQ(ev[0].kill_reason, static_cast<uint64_t>(KillReason::VenueFatal));
  EXPECT_EQ(::quovix::test::count_of(test::log_lines(),
                                     "bn: fatal venue error (-1002 You are not authorized); "
                                     "order entry disabled"),
            1u);
  // Order 9 was never sent by this venue, yet the cancel goes out: a missing shadow is no reason
  // to hold one back.
  drain(cancel_order(9));
  ASSERT_EQ(wire.written.size(), 1u);
  EXPECT_TRUE(events().empty());
  // A second fatal reply asks for no second kill.
  venue->on_error_reply(kRejectClassFatal, -1002, "again", 0);
  EXPECT_TRUE(events().empty());
}

TEST_F(OrdersTest, LocalRateLimitRefusesOrdersButNeverCancels) {
  // A limit of one order per 10 s makes the second order the first one refused.
  ASSERT_TRUE(venue->rate().install_order_window(1, 10'000'000'000));
  // Lets orders use the whole window. A smaller share of a limit of one could change which order
  // is refused.
  venue->rate().order_share = 1.0;
  drain(new_order(1));
  drain(new_order(2));
  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].id, 2u);
  EXPECT_EQ(ev[0].reason, 67);
  EXPECT_EQ(ev[0].text, "local rate limit: orders 10s");
  EXPECT_EQ(venue->rate_refusals().orders_10s, 1u);
  venue->publish_status();
  EXPECT_EQ(venue->read_status().rate_refused_10s, 1);
  EXPECT_EQ(venue->find_shadow(2), nullptr);
  // Cancels pass without the limiter.
  drain(cancel_order(1));
  // The same cancel twice gives two frames, so with order 1 the wire ends up with 3.
  drain(cancel_order(1));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(wire.written.size(), 3u);
}

// ---- batches ----

TEST_F(OrdersTest, SixtyFiveCommandsGoInTwoFlushes) {
  // A batch holds at most 64 commands, so draining 65 takes a second cork and flush for the last
  // one.
  for (uint64_t i = 1; i <= 65; ++i) push(new_order(i));
  venue->drain_commands();
  EXPECT_EQ(wire.corks, 2);
  EXPECT_EQ(wire.flushes, 2);
  EXPECT_EQ(wire.batch_sizes, (std::vector<std::size_t>{64, 1}));
  ASSERT_EQ(wire.written.size(), 65u);
  // Index 64 is the 65th order, and 65 is 0x41, so this also shows that order is kept across the
  // batch boundary.
  EXPECT_NE(wire.written[64].find("nqv000000000041"), std::string::npos);
  EXPECT_EQ(venue->order_count(), 65u);
  EXPECT_TRUE(events().empty());
  // The latencies of both batches were recorded (build, send, decision to wire).
  EXPECT_EQ(venue->latency().channels[0].current.count, 65u);
  EXPECT_EQ(venue->latency().channels[1].current.count, 65u);
  EXPECT_EQ(venue->latency().channels[2].current.count, 65u);
}

TEST_F(OrdersTest, SendCommandsTakesTheArrayInBatchesAndStopsAtANull) {
  std::vector<OrderCommand> storage(70);
  std::vector<const OrderCommand*> ptrs;
  // Ids run from 1, so index i holds order i + 1. That matters below: index 66 is order 67 and
  // index 67 is order 68.
  for (uint64_t i = 0; i < 70; ++i) {
    const NewOrderCommand c = new_order(i + 1);
    std::memcpy(&storage[i], &c, sizeof c);
    ptrs.push_back(&storage[i]);
  }
  // The null ends the array after indexes 0 to 65, which gives 66 orders in batches of 64 and 2.
  ptrs[66] = nullptr;
  venue->send_commands(ptrs.data(), static_cast<uint32_t>(ptrs.size()));
  EXPECT_EQ(wire.batch_sizes, (std::vector<std::size_t>{64, 2}));
  EXPECT_EQ(venue->order_count(), 66u);
  // A count below the array's length ends it too; a reconcile request goes to the driver.
  VenueControlCommand rec{};
  rec.head.length = kControlBytes;
  rec.head.type = kTypeControl;
  rec.kind = kControlReconcile;
  std::memcpy(&storage[0], &rec, sizeof rec);
  // The second entry is a valid order with id 68 that was never sent. With a count of 1 it must
  // stay unread, which the missing shadow proves.
  const OrderCommand* two[] = {&storage[0], &storage[67]};
  venue->send_commands(two, 1);
  EXPECT_EQ(venue->order_counters().reconcile_requests, 1u);
  EXPECT_EQ(venue->find_shadow(68), nullptr);
  EXPECT_TRUE(events().empty());
}

TEST_F(OrdersTest, PaddingAndForeignRecordsMakeNoBatchOrEvent) {
  // A ring holding only padding: no batch, no cork, no flush.
  uint8_t* pad = orders->reserve(64);
  ASSERT_NE(pad, nullptr);
  std::memset(pad, 0, 64);
  // Sets the low byte of the little-endian length. The type stays 0, so the reader has to step
  // over 64 bytes without treating them as a command.
  pad[0] = 64;
  orders->commit();
  venue->drain_commands();
  EXPECT_EQ(wire.corks, 0);
  EXPECT_EQ(wire.flushes, 0);
  EXPECT_EQ(venue->order_counters().batches, 0u);

  // An order behind the wrap padding is read after it.
  NewOrderCommand filler = new_order(1);
  filler.head.type = 99;  // unknown: skipped
  // Walks the ring position to 64 bytes before the end. The padding above makes this possible:
  // fillers are 128 bytes, so 64 + 511 * 128 = 65,472 leaves 64 of 65,536. Without that first 64
  // the position would stay a multiple of 128 and the loop would not end.
  while (orders->capacity() - (orders->head() & (orders->capacity() - 1)) > 64) {
    push(filler);
    venue->drain_commands();
  }
  // Each filler was drained alone and skipped, so the two counters match; the padding added to
  // neither.
  EXPECT_EQ(venue->order_counters().skipped, venue->order_counters().batches);
  const int corks = wire.corks;
  drain(new_order(2));  // 64 bytes of padding at the end, then the order at 0
  EXPECT_EQ(wire.corks, corks + 1);
  ASSERT_EQ(wire.written.size(), 1u);
  EXPECT_NE(wire.written[0].find("nqv000000000002"), std::string::npos);
  wire.written.clear();

  // A replace with the new-order length, and a control message that is not a reconcile.
  ReplaceCommand short_replace = replace_order(1, 2, 1, 1);
  short_replace.head.length = kNewOrderBytes;
  push(short_replace);  // only its first 128 bytes go into the ring
  VenueControlCommand other{};
  other.head.length = kControlBytes;
  other.head.type = kTypeControl;
  // Only kControlReconcile is acted on here, so another kind changes no counter and publishes
  // nothing.
  other.kind = 3;
  push(other);
  venue->drain_commands();
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(wire.written.empty());
  EXPECT_EQ(venue->order_counters().reconcile_requests, 0u);
  EXPECT_NE(test::log_lines().find("bn: order command of type 19 with length 128 dropped"),
            std::string::npos);
  // The reconcile request of the engine.
  VenueControlCommand rec{};
  rec.head.length = kControlBytes;
  rec.head.type = kTypeControl;
  rec.kind = kControlReconcile;
  drain(rec);
  EXPECT_EQ(venue->order_counters().reconcile_requests, 1u);
}

TEST_F(OrdersTest, BatchOnAClosedSessionIsReportedLost) {
  drain(new_order(1));  // a working order to cancel and replace
  wire.written.clear();
  push(new_order(2));
  push(cancel_order(1));
  push(replace_order(1, 3, 100'000'000, 100'000'000));
  // Nothing of the batch left the process, so each request has certainly failed and can be
  // rejected right away. Compare kBatchCutInFlush, where that certainty is missing.
  wire.next_outcome = kBatchNotWritten;
  const uint64_t build_before = venue->latency().channels[0].current.count;
  venue->drain_commands();
  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].id, 2u);
  // The cancel comes back as type 8 under the id of the order it targeted, while the replace below
  // is type 6 under its new id. The events keep the order of the commands.
  EXPECT_EQ(ev[1].type, 8);
  EXPECT_EQ(ev[1].id, 1u);
  EXPECT_EQ(ev[2].type, 6);
  EXPECT_EQ(ev[2].id, 3u);
  for (const Event& e : ev) {
    EXPECT_EQ(e.reason, 36);
    EXPECT_EQ(e.text, "order batch not written");
  }
  EXPECT_EQ(venue->find_shadow(2), nullptr);
  EXPECT_EQ(venue->find_shadow(3), nullptr);
  EXPECT_NE(venue->find_shadow(1), nullptr);  // the replaced order keeps working
  EXPECT_EQ(venue->latency().channels[0].current.count, build_before);  // no stamps kept
  // Order 1 from the setup is the only one left in the count. The three requests were counted
  // while the batch was built and subtracted once the flush failed.
  EXPECT_EQ(venue->order_counters().new_sent, 1u);  // taken back
  EXPECT_EQ(venue->order_counters().cancels_sent, 0u);
  EXPECT_EQ(venue->order_counters().replaces_sent, 0u);
  EXPECT_EQ(venue->order_counters().send_failures, 3u);
}

// A cancel or replace of a cut batch may have reached the venue as well as a new order: a
// refused cancel let the engine think a cancelled order still worked, a refused replace
// dropped the shadow of an order that may be working.
TEST_F(OrdersTest, BatchCutInItsFlushLeavesEveryRequestToTheReconcile) {
  // Two working orders, so that the cancel and the replace act on different ones and each outcome
  // can be seen separately.
  drain(new_order(1));
  drain(new_order(4));
  push(new_order(2));
  push(cancel_order(1));
  push(replace_order(4, 5, 100'000'000, 100'000'000));
  // Part of the batch may already be at the venue, so a local reject could contradict what the
  // venue did.
  wire.next_outcome = kBatchCutInFlush;
  venue->drain_commands();
  EXPECT_TRUE(events().empty());  // no reject of any kind
  for (const uint64_t id : {1u, 2u, 4u, 5u}) {
    SCOPED_TRACE(id);
    EXPECT_NE(venue->find_shadow(id), nullptr);  // pending until the venue says
  }
  const OrderMarks& m = venue->order_marks();
  // Marks exist for orders 1, 4, 2 and 5 in send order, as the cancel adds none. Indexes 2 and 3
  // are therefore the two from the cut batch, and both are closed although their outcome is still
  // open.
  ASSERT_EQ(m.count, 4u);
  EXPECT_EQ(m.at(2).client_order_id, 2u);
  EXPECT_EQ(m.at(2).answered, 1);
  EXPECT_EQ(m.at(3).client_order_id, 5u);
  EXPECT_EQ(m.at(3).answered, 1);
  const auto lines = test::log_lines();
  for (const char* line :
       {"bn: order qv000000000002 outcome unknown (order batch cut in its flush); asking the "
        "venue to reconcile",
        "bn: cancel of order qv000000000001 outcome unknown (order batch cut in its flush); "
        "asking the venue to reconcile",
        "bn: order qv000000000005 outcome unknown (order batch cut in its flush); asking the "
        "venue to reconcile"}) {
    EXPECT_EQ(::quovix::test::count_of(lines, line), 1u) << line;
  }
  // Only a lower bound: the test does not fix how many requests three unknown outcomes lead to.
  EXPECT_GE(venue->order_counters().reconcile_requests, 1u);
}

TEST_F(OrdersTest, FailedSendFallsBackToRest) {
  // send_text() now returns false, so the venue tries REST next. With no channel there either, the
  // order ends in one reject although two sends failed.
  wire.open = false;  // the session is gone; there is no REST channel either
  drain(new_order(5));
  EXPECT_EQ(venue->order_unsent_frames(), 1u);
  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].text, "no order channel");
  EXPECT_EQ(venue->find_shadow(5), nullptr);
  EXPECT_EQ(venue->order_counters().send_failures, 2u);  // the ws send and the REST one
  // A link that is not up sends nothing on the session.
  wire.open = true;
  // The wire accepts frames again, but the venue's own link state says it is not up. The empty
  // frame list shows that this state is checked before the wire is used.
  venue->on_order_state(10);
  (void)events();
  drain(new_order(6));
  EXPECT_TRUE(wire.written.empty());
  EXPECT_EQ(events().size(), 1u);
}

// ---- replaces ----

TEST_F(OrdersTest, AmendOrCancelReplaceTable) {
  struct Case {
    const char* name;
    bool keep_priority;
    int64_t price;
    int64_t qty;
    bool amend;
  };
  // An amend needs all of these: keepPriority on, an unchanged price, and a new quantity above
  // zero but below the current 200'000'000. If one is missing, the replace goes out as a cancel
  // and a new order.
  const Case cases[] = {
      {"smaller at the same price", true, 100'000'000, 150'000'000, true},
      {"to zero", true, 100'000'000, 0, false},
      {"larger", true, 100'000'000, 250'000'000, false},
      {"same quantity", true, 100'000'000, 200'000'000, false},
      {"other price", true, 110'000'000, 150'000'000, false},
      {"keepPriority off", false, 100'000'000, 150'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigTextMap extra;
    if (!c.keep_priority) extra["amend_keep_priority"] = "false";
    make(extra);
    wire = ScriptedWire{};
    drain(new_order(1));
    drain(replace_order(1, 2, c.price, c.qty));
    ASSERT_EQ(wire.written.size(), 2u);
    const std::string& f = wire.written[1];
    if (c.amend) {
      // The request id shows the chosen route: a for an amend, r for a cancelReplace, followed by
      // the new order id.
      EXPECT_EQ(f.find(R"({"id":"aqv000000000002","method":"order.amend.keepPriority")"), 0u) << f;
    } else {
      EXPECT_EQ(f.find(R"({"id":"rqv000000000002","method":"order.cancelReplace")"), 0u) << f;
    }
    const OrderShadow* s = venue->find_shadow(2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->amends, c.amend ? 1u : 0u);
    EXPECT_EQ(s->price, c.price);
    EXPECT_EQ(s->qty, c.qty);
    EXPECT_EQ(venue->order_counters().amends_sent, c.amend ? 1u : 0u);
    // Counts both routes; amends_sent is the part of them that went out as amends.
    EXPECT_EQ(venue->order_counters().replaces_sent, 1u);
    EXPECT_TRUE(events().empty());
  }
}

TEST_F(OrdersTest, TheEleventhAmendOfAChainIsACancelReplace) {
  // Large enough that eleven cuts of 1'000'000 leave 9'989'000'000. Every step is then a valid
  // reduction, and only the length of the chain can rule out an amend.
  drain(new_order(1, 100'000'000, 10'000'000'000));
  uint64_t id = 1;
  for (int n = 1; n <= 11; ++n) {
    // Each step replaces the order made by the previous one, so the amend count has to be carried
    // from the old shadow to the new one for the limit to work.
    drain(replace_order(id, id + 1, 100'000'000, 10'000'000'000 - n * 1'000'000));
    ++id;
    const std::string& f = wire.written.back();
    const bool amend = f.find("order.amend.keepPriority") != std::string::npos;
    EXPECT_EQ(amend, n <= 10) << n;
  }
  // The cancelReplace created a new order at the venue, so the chain starts again at zero.
  EXPECT_EQ(venue->find_shadow(id)->amends, 0u);
  EXPECT_EQ(venue->order_counters().amends_sent, 10u);
}

// ---- order table ----

TEST_F(OrdersTest, TheTableRefusesThe7169thOrderWithOneErrorLine) {
  venue->set_order_wire(nullptr);  // no transport is needed to fill the table
  OrderShadow s{};
  // The ceiling of 7,168 is seven eighths of the 8,192 slots, so 1,024 slots stay free even when
  // the table is full.
  for (uint64_t id = 1; id <= BinanceVenue::kOrderShadowCeiling; ++id) {
    s.key = id;
    ASSERT_TRUE(venue->upsert_shadow(s)) << id;
  }
  EXPECT_EQ(venue->order_count(), 7168u);
  venue->publish_status();
  EXPECT_EQ(venue->read_status().shadows, 7168);
  venue->set_order_wire(&wire);
  // Both ids lie above the range filled before, so they are new keys and not overwrites. Each gets
  // its own reject, but the log line appears once.
  drain(new_order(100'000));
  drain(new_order(100'001));
  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].reason, 39);
  EXPECT_EQ(ev[0].text, "order table full");
  EXPECT_EQ(ev[1].reason, 39);
  EXPECT_EQ(::quovix::test::count_of(test::log_lines(), "bn: order table full (7168 orders"), 1u);
  // Overwriting a present key still works when full.
  s.key = 5;
  s.price = 9;
  EXPECT_TRUE(venue->upsert_shadow(s));
  EXPECT_EQ(venue->find_shadow(5)->price, 9);
  // One erase makes room at once.
  EXPECT_TRUE(venue->erase_shadow(7));
  EXPECT_FALSE(venue->erase_shadow(7));
  drain(new_order(100'002));
  EXPECT_TRUE(events().empty());
  EXPECT_NE(venue->find_shadow(100'002), nullptr);
}

TEST_F(OrdersTest, EraseAcrossTheLastSlotKeepsEveryKeyFindable) {
  using Hash = HashSlots<13>;
  // Keys whose home is 8,190 or 8,191 or 0: the cluster wraps around the end.
  std::vector<uint64_t> keys;
  // Searches upwards for six keys whose home slots touch the end of the table. At most two of them
  // fit into slots 8,190 and 8,191, so the others have to sit at the start.
  for (uint64_t k = 1; keys.size() < 6; ++k) {
    const std::size_t h = Hash::home(k);
    if (h == 8190 || h == 8191 || h == 0) keys.push_back(k);
  }
  for (uint64_t k : keys) {
    OrderShadow s{};
    s.key = k;
    // Storing the key as the quantity reveals an entry that can be found but carries the data of
    // another one after a move.
    s.qty = static_cast<int64_t>(k);
    ASSERT_TRUE(venue->upsert_shadow(s));
  }
  // Something sits in slot 0 and slot 1 because of the wrap.
  EXPECT_NE(venue->order_table()[0].used, 0);
  // Erases in insertion order and looks up all remaining keys after each step. An erase that left
  // a gap in the cluster would hide the keys stored behind it.
  for (std::size_t drop = 0; drop < keys.size(); ++drop) {
    ASSERT_TRUE(venue->erase_shadow(keys[drop]));
    for (std::size_t k = drop + 1; k < keys.size(); ++k) {
      const OrderShadow* s = venue->find_shadow(keys[k]);
      ASSERT_NE(s, nullptr) << "after erasing " << drop << " lost " << keys[k];
      EXPECT_EQ(s->qty, static_cast<int64_t>(keys[k]));
    }
  }
  EXPECT_EQ(venue->order_count(), 0u);
}

// ---- error policy ----

TEST_F(OrdersTest, ErrorClassesAct) {
  // Taken before the call, so the pause, counted from a later moment, can only end at or after the
  // lower bound.
  const int64_t now = net::Reactor::monotonic_ns();
  // Class 0 does nothing.
  venue->on_error_reply(kRejectClassNone, -1100, "bad", 0);
  EXPECT_EQ(venue->rate().paused_until, 0);
  // Class 1: a pause of at least 1 s.
  venue->on_error_reply(kRejectClassThrottle, -1008, "busy", 0);
  EXPECT_GE(venue->rate().paused_until, now + 1'000'000'000);
  // Class 2 without a retry time: 10 s, logged and counted.
  make({});
  const int64_t t2 = net::Reactor::monotonic_ns();
  venue->on_error_reply(kRejectClassRateLimited, -1003, "Too much request weight used", 0);
  EXPECT_GE(venue->rate().paused_until, t2 + 10'000'000'000);
  // The upper bound leaves one second for the test's own run time.
  EXPECT_LT(venue->rate().paused_until, t2 + 11'000'000'000);
  EXPECT_EQ(venue->order_counters().rate_limited, 1u);
  EXPECT_EQ(::quovix::test::count_of(test::log_lines(),
                                     "bn: rate limited (-1003 Too much request weight used); "
                                     "cooling down 10000 ms"),
            1u);
  // Class 2 with an absolute time 30 s ahead of the venue clock.
  make({});
  const int64_t t3 = net::Reactor::monotonic_ns();
  // Retry times are absolute venue time in milliseconds, while paused_until is monotonic
  // nanoseconds. 30'000 ms ahead should become about 30'000'000'000 ns from now, checked within
  // one second either way.
  venue->on_error_reply(kRejectClassRateLimited, -1003, "x", venue->venue_time() + 30'000);
  EXPECT_GE(venue->rate().paused_until, t3 + 29'000'000'000);
  EXPECT_LT(venue->rate().paused_until, t3 + 31'000'000'000);
  // A past absolute time clamps at 0 (the limiter's own back-off stays).
  make({});
  venue->on_error_reply(kRejectClassRateLimited, -1003, "x", 1'659'127'680'000);
  EXPECT_NE(test::log_lines().find("cooling down 0 ms"), std::string::npos);
  // Class 3: clock resync wanted.
  venue->on_error_reply(kRejectClassClock, -1021, "ts", 0);
  EXPECT_TRUE(venue->clock_resync_wanted());
  // Class 4: a reconcile round.
  venue->on_error_reply(kRejectClassReconcile, -2013, "x", 0);
  EXPECT_EQ(venue->order_counters().reconcile_requests, 1u);
  // Class 5: a configuration error line.
  venue->on_error_reply(kRejectClassFilter, -1013, "Filter failure: LOT_SIZE", 0);
  EXPECT_EQ(::quovix::test::count_of(test::log_lines(),
                                     "bn: venue rejected a filter/precision rule (-1013 Filter "
                                     "failure: LOT_SIZE); check tick/lot config"),
            1u);
  // Above 7: ignored.
  venue->on_error_reply(9, -1, "x", 0);
  // No class used since the last rebuild may stop the venue or publish an event; that is left to
  // the fatal and IP ban classes.
  EXPECT_FALSE(venue->venue_halted());
  EXPECT_FALSE(venue->rest_stopped());
  EXPECT_TRUE(events().empty());
}

// Venue waits of any size: past INT64_MAX / 1e6 ms (or INT64_MAX / 1000 s of Retry-After)
// the pause holds until the end of time instead of wrapping into a short or past one.
TEST_F(OrdersTest, HugeRetryTimesSaturate) {
  constexpr int64_t kMax = INT64_MAX;
  // The retry time handed to the error policy, relative to the venue clock when
  // relative is set (an absolute Unix time in ms).
  struct Direct {
    int64_t retry_ms;
    bool relative;
  };
  // The first two are near the integer limit as absolute times. The third is the first wait too
  // long for nanoseconds: 9'223'372'036'855 ms times 1'000'000 is just above INT64_MAX. The last
  // one is a day longer.
  const Direct direct[] = {
      {kMax, false},
      {kMax - 1, false},
      {kMax / 1'000'000 + 1, true},
      {kMax / 1'000'000 + 86'400'000, true},
  };
  for (const Direct& c : direct) {
    SCOPED_TRACE(c.retry_ms);
    make({});
    // The venue time is added only to the relative rows; adding it to kMax would overflow in the
    // test itself.
    const int64_t retry = c.relative ? venue->venue_time() + c.retry_ms : c.retry_ms;
    venue->on_error_reply(kRejectClassRateLimited, -1003, "x", retry);
    EXPECT_EQ(venue->rate().paused_until, kMax);
  }
  // A wait that fits is kept as it is.
  make({});
  const int64_t before = net::Reactor::monotonic_ns();
  venue->on_error_reply(kRejectClassRateLimited, -1003, "x", venue->venue_time() + 3'600'000);
  EXPECT_GE(venue->rate().paused_until, before + 3'599'000'000'000);
  EXPECT_LT(venue->rate().paused_until, before + 3'601'000'000'000);

  struct Header {
    const char* retry_after;
    bool saturated;
  };
  // Each row overflows at a different step. 9223372036854776 s is just too large once multiplied
  // by 1000; 9223372036854775 s still fits in milliseconds but not in nanoseconds, and neither
  // does 9223372036854 s. The last row shows that an ordinary value is not saturated.
  const Header headers[] = {
      {"9223372036854775807", true},
      {"9223372036854776", true},
      {"9223372036854775", true},
      {"9223372036854", true},
      {"3", false},
  };
  for (const Header& c : headers) {
    SCOPED_TRACE(c.retry_after);
    make({});
    net::HttpResponse r;
    r.status = 429;
    r.headers[0] = {"Retry-After", c.retry_after};
    // The headers are a fixed array, so the count has to be set along with the entry.
    r.header_count = 1;
    const int64_t t = net::Reactor::monotonic_ns();
    venue->on_get_failed("/p", r, "n");
    if (c.saturated) {
      EXPECT_EQ(venue->rate().paused_until, kMax);
    } else {
      EXPECT_GE(venue->rate().paused_until, t + 3'000'000'000);
      EXPECT_LT(venue->rate().paused_until, t + 4'000'000'000);
    }
  }
}

TEST_F(OrdersTest, IpBanStopsRestAndAsksForAKill) {
  // A ban stops REST and the limiter but does not halt the venue, and its kill request carries
  // VenueHardStop instead of VenueFatal.
  venue->on_error_reply(kRejectClassIpBan, 418, "banned", 0);
  EXPECT_TRUE(venue->rest_stopped());
  EXPECT_FALSE(venue->venue_halted());
  EXPECT_EQ(venue->rate().halted, 1);
  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 13);
  EXPECT_EQ(ev[0].kill_reason, static_cast<uint64_t>(KillReason::VenueHardStop));
  EXPECT_EQ(::quovix::test::count_of(test::log_lines(), "bn: HTTP 418 IP ban: REST stopped until restart"),
            1u);
  // Over REST (the session is down) new orders are refused; cancels would still go.
  venue->set_order_wire(nullptr);
  drain(new_order(3));
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].text, "no order channel");
}

// Builds a reply without a transport error or headers. Callers that need headers fill the array
// and set header_count themselves.
net::HttpResponse response(int32_t status, std::string_view body) {
  net::HttpResponse r;
  r.status = status;
  r.body = body;
  return r;
}

TEST_F(OrdersTest, FailedGetsAndRateHeaders) {
  // 429 without Retry-After: 10 s, then the failure line.
  const int64_t now = net::Reactor::monotonic_ns();
  // The path and the last argument both appear in the failure line, the argument as the note after
  // the semicolon.
  venue->on_get_failed("/api/v3/myTrades", response(429, "slow down"), "fills replay");
  EXPECT_GE(venue->rate().paused_until, now + 10'000'000'000);
  std::string log = test::log_lines();
  EXPECT_EQ(::quovix::test::count_of(log, "bn: rate limited (429 slow down); cooling down 10000 ms"), 1u);
  EXPECT_EQ(::quovix::test::count_of(
                log, "bn: GET /api/v3/myTrades failed: status=429 err=none slow down; fills replay"),
            1u);
  venue->publish_status();
  EXPECT_EQ(venue->read_status().rest_errors, 1);
  // 429 with Retry-After 3.
  make({});
  net::HttpResponse r = response(429, "");
  r.headers[0] = {"Retry-After", "3"};
  r.header_count = 1;
  venue->on_get_failed("/p", r, "n");
  EXPECT_NE(test::log_lines().find("cooling down 3000 ms"), std::string::npos);
  // An error object: classified and applied, but never a reconcile.
  venue->on_get_failed("/p", response(400, R"({"code":-1021,"msg":"Timestamp outside"})"), "n");
  EXPECT_TRUE(venue->clock_resync_wanted());
  venue->on_get_failed("/p", response(400, R"({"code":-2013,"msg":"Order does not exist."})"), "n");
  // The same code passed straight to on_error_reply() as class 4 asks for a reconcile. For a
  // failed GET that step is left out, so the counter stays at zero.
  EXPECT_EQ(venue->order_counters().reconcile_requests, 0u);
  // A transport failure is only logged.
  net::HttpResponse t;
  // No reply came back, so the status stays 0 and the line names the transport error instead.
  t.error = net::NetError::timeout;
  venue->on_get_failed("/p", t, "n");
  EXPECT_NE(test::log_lines().find("bn: GET /p failed: status=0 err=timeout"), std::string::npos);
  // 418: the IP ban.
  net::HttpResponse ban = response(418, "");
  venue->on_get_failed("/p", ban, "n");
  EXPECT_TRUE(venue->rest_stopped());

  // Usage headers reach the limiter and the published rate status.
  make({});
  ASSERT_TRUE(venue->rate().install_weight_window(6000, 60'000'000'000));
  ASSERT_TRUE(venue->rate().install_order_window(100, 10'000'000'000));
  // Both windows began 5 s ago: past the start where reports are not believed yet.
  const int64_t t0 = net::Reactor::monotonic_ns();
  // Shifts the window so that now falls 5 s into it. If the clock is 20 s into a minute, the
  // offset is (65 - 20) % 60 = 45 s, and 20 + 45 = 65 wraps to 5 s. Using 65 instead of 5 keeps
  // the difference positive; the next line does the same with 15 and a 10 s period.
  venue->rate().weight_windows[0].offset = (65'000'000'000 - t0 % 60'000'000'000) % 60'000'000'000;
  venue->rate().order_windows[0].offset = (15'000'000'000 - t0 % 10'000'000'000) % 10'000'000'000;
  net::HttpResponse u = response(200, "{}");
  // One name is in upper case and one in lower case, so the lookup has to ignore case. The
  // suffixes 1M and 10s select the windows installed above.
  u.headers[0] = {"X-MBX-USED-WEIGHT-1M", "120"};
  u.headers[1] = {"x-mbx-order-count-10s", "7"};
  u.header_count = 2;
  venue->read_rate_headers(u);
  EXPECT_EQ(venue->rate().weight_windows[0].used, 120u);
  EXPECT_EQ(venue->rate().order_windows[0].used, 7u);
  // The usage must also show in the status built from the limiter, not only in its windows.
  const RateStatus rs = venue->rate_status();
  EXPECT_EQ(rs.weight.used, 120);
  EXPECT_EQ(rs.orders_10s.used, 7);
}

}  // namespace
}  // namespace quovix::venues::binance
