// Deribit order entry: the request each command becomes (golden JSON), the local checks in
// their order, the order table and bucket kept consistent with the requests written, and
// what a batch that did not get out answers. Requests are captured by a recording order
// wire standing in for the private connection.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "support/log_capture.hpp"
#include "venues/deribit/deribit_venue.hpp"
#include "venues/paper_test_support.hpp"

namespace quovix::venues::deribit {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;
namespace vt = ::quovix::venues::test;

constexpr int64_t kDotNow = 5'000'000'000'000;
constexpr int64_t kE8 = 100'000'000;
constexpr uint32_t kBtc = 0;  // BTC-PERPETUAL, tick 0.5
constexpr uint32_t kEth = 1;  // ETH-PERPETUAL, tick 0.05

struct DotEvent {
  std::vector<uint8_t> bytes;
  uint8_t type() const { return bytes[4]; }
  uint32_t instrument() const { return at<uint32_t>(8); }
  uint64_t id() const { return at<uint64_t>(offsetof(RejectEvent, client_order_id)); }
  uint8_t reason() const { return bytes[offsetof(RejectEvent, reason)]; }
  std::string text() const {
    return std::string(reinterpret_cast<const char*>(bytes.data()) + offsetof(RejectEvent, text),
                       bytes[offsetof(RejectEvent, text_len)]);
  }
  template <class T>
  T at(std::size_t offset) const {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }
};

// The private connection as order entry sees it: frames kept, corks counted, the flush's
// outcome and refused sends set by the test.
struct RecordingWire final : venues::OrderWire {
  std::vector<std::string> frames;
  int corks = 0;
  int uncorks = 0;
  bool corked = false;
  uint8_t outcome = venues::kBatchWritten;
  int accept = 1 << 30;  // sends taken before every later one is refused

  void cork() noexcept override {
    ++corks;
    corked = true;
  }
  uint8_t uncork() noexcept override {
    ++uncorks;
    corked = false;
    return outcome;
  }
  bool send_text(const char* text, std::size_t len) noexcept override {
    if (accept <= 0) return false;
    --accept;
    frames.emplace_back(text, len);
    return true;
  }
};

OrderCommand with_venue_id(OrderCommand c, const std::string& id) {
  // Cancel: text at 72, length at 112; replace: text at 80, length at 120.
  const bool replace = c.head.type == kTypeReplaceOrder;
  uint8_t* p = reinterpret_cast<uint8_t*>(&c);
  std::memcpy(p + (replace ? 80 : 72), id.data(), id.size());
  p[replace ? 120 : 112] = static_cast<uint8_t>(id.size());
  return c;
}

OrderCommand new_order(uint64_t id, uint8_t side, uint8_t type, uint8_t tif, int64_t price,
                       int64_t qty, uint32_t instrument = kBtc, bool reduce_only = false) {
  OrderCommand c = vt::new_order(id, tif, type, side, price, qty, instrument);
  reinterpret_cast<uint8_t*>(&c)[91] = reduce_only ? 1 : 0;
  return c;
}

class DeribitOrdersTest : public ::testing::Test {
 protected:
  DeribitOrdersTest()
      : md_ring(make_msg_ring(1 << 16)),
        ev_ring(make_msg_ring(1 << 20)),
        order_ring(make_msg_ring(1 << 20)),
        table(std::make_unique<InstrumentTable>()) {
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    add("BTC-PERPETUAL", "BTC", kE8 / 2);
    add("ETH-PERPETUAL", "ETH", kE8 / 20);
    drain_log();
  }
  ~DeribitOrdersTest() override {
    venue.reset();
    drain_log();
  }

  void add(const char* symbol, const char* base, int64_t tick) {
    const uint32_t id = table->count++;
    Instrument& in = table->instruments[id];
    in.id = id;
    in.tick = tick;
    in.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
    std::memcpy(in.symbol, symbol, in.symbol_len);
    in.base_len = static_cast<uint8_t>(std::strlen(base));
    std::memcpy(in.base, base, in.base_len);
    (void)symbols.insert(0, id, symbol);
  }

  static DeribitVenueConfig config() {
    DeribitVenueConfig c;
    c.name = "drb";
    c.ws_url = "ws://127.0.0.1:1/ws/api/v2";
    c.matching_engine_burst = 1000;  // out of the way unless a test sets it
    c.matching_engine_rate = 1000;
    return c;
  }

  void make(DeribitVenueConfig c = config()) {
    venue = std::make_unique<DeribitVenue>(VenueId{0}, std::move(c));
    venue->set_clocks_for_test({}, [this] { return now; });
    venue->attach(&symbols, table.get(), &md_w, &ev_w, order_ring.get());
    venue->set_private_session_for_test(&wire, 7, "tok");
    drain_log();
  }

  // The commands through the order ring, one drain.
  void drain(const std::vector<OrderCommand>& commands) {
    for (const OrderCommand& c : commands) ASSERT_TRUE(order_ring->try_push(&c));
    venue->drain_commands();
    ASSERT_EQ(order_ring->front(), nullptr);
  }

  std::vector<DotEvent> events() {
    std::vector<DotEvent> out;
    while (const uint8_t* e = ev_ring->front()) {
      uint32_t len;
      std::memcpy(&len, e, sizeof len);
      out.push_back(DotEvent{std::vector<uint8_t>(e, e + len)});
      ev_ring->pop();
    }
    return out;
  }

  // An order the venue has acknowledged (as the reply handler leaves it).
  void enter_acked(uint64_t id, const std::string& venue_order_id, uint8_t side = 0,
                   uint8_t order_type = 0) {
    OrderShadow s{};
    s.key = id;
    s.instrument = kBtc;
    s.side = side;
    s.order_type = order_type;
    s.label_id = id;
    s.quantity = 3 * kE8;
    std::memcpy(s.venue_order_id, venue_order_id.data(), venue_order_id.size());
    s.venue_order_id_len = static_cast<uint8_t>(venue_order_id.size());
    s.used = 1;
    ASSERT_NE(venue->order_table().insert(s), nullptr);
  }

  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  std::unique_ptr<MsgRing> order_ring;
  RingWriter md_w;
  RingWriter ev_w;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
  RecordingWire wire;
  std::unique_ptr<DeribitVenue> venue;
  int64_t now = kDotNow;
};

std::string request(const std::string& id, const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + R"(","params":{)" +
         params + R"(,"access_token":"tok"}})";
}

TEST_F(DeribitOrdersTest, NewOrdersBecomeBuyAndSellRequests) {
  struct Case {
    const char* name;
    OrderCommand cmd;
    uint8_t reject_post_only;
    std::string want;
  };
  const int64_t px = 6'500'030'000'000;  // 65,000.3: off the 0.5 grid
  const Case cases[] = {
      {"buy limit rounds down", new_order(0x2a, 0, 0, 0, px, 2 * kE8), 1,
       request(
           "nqv00000000002a", "private/buy",
           R"("instrument_name":"BTC-PERPETUAL","contracts":2,"type":"limit","price":65000,)"
           R"("time_in_force":"good_til_cancelled","post_only":false,"label":"qv00000000002a")")},
      {"sell limit rounds up", new_order(0x2b, 1, 0, 1, px, kE8 / 4), 1,
       request("nqv00000000002b", "private/sell",
               R"("instrument_name":"BTC-PERPETUAL","contracts":0.25,"type":"limit",)"
               R"("price":65000.5,"time_in_force":"immediate_or_cancel","post_only":false,)"
               R"("label":"qv00000000002b")")},
      {"market has no price nor time in force", new_order(0x2c, 5, 1, 2, px, 7 * kE8), 1,
       request("nqv00000000002c", "private/sell",
               R"("instrument_name":"BTC-PERPETUAL","contracts":7,"type":"market",)"
               R"("post_only":false,"label":"qv00000000002c")")},
      {"post-only is good till cancelled whatever the tif",
       new_order(0x2d, 0, 2, 3, 300'017'000'000, kE8, kEth), 1,
       request("nqv00000000002d", "private/buy",
               R"("instrument_name":"ETH-PERPETUAL","contracts":1,"type":"limit","price":3000.15,)"
               R"("time_in_force":"good_til_cancelled","post_only":true,"reject_post_only":true,)"
               R"("label":"qv00000000002d")")},
      {"post-only without reject_post_only", new_order(0x2e, 0, 2, 0, px, kE8), 0,
       request(
           "nqv00000000002e", "private/buy",
           R"("instrument_name":"BTC-PERPETUAL","contracts":1,"type":"limit","price":65000,)"
           R"("time_in_force":"good_til_cancelled","post_only":true,"label":"qv00000000002e")")},
      {"good till day, reduce only", new_order(0xabcdef012345, 0, 0, 3, px, kE8, kBtc, true), 1,
       request("nqvabcdef012345", "private/buy",
               R"("instrument_name":"BTC-PERPETUAL","contracts":1,"type":"limit","price":65000,)"
               R"("time_in_force":"good_til_day","post_only":false,"label":"qvabcdef012345",)"
               R"("reduce_only":true)")},
      {"unknown tif is good till cancelled", new_order(0x2f, 0, 0, 9, px, kE8), 1,
       request(
           "nqv00000000002f", "private/buy",
           R"("instrument_name":"BTC-PERPETUAL","contracts":1,"type":"limit","price":65000,)"
           R"("time_in_force":"good_til_cancelled","post_only":false,"label":"qv00000000002f")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeribitVenueConfig cfg = config();
    cfg.reject_post_only = c.reject_post_only;
    wire.frames.clear();
    make(cfg);
    drain({c.cmd});
    ASSERT_EQ(wire.frames.size(), 1u);
    EXPECT_EQ(wire.frames[0], c.want);
    EXPECT_TRUE(events().empty());
    // Entered before the request was written, with the mark of its command.
    OrderCommandView v;
    ASSERT_TRUE(view_order_command(c.cmd, v));
    const OrderShadow* e = venue->order_table().find(v.client_order_id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->label_id, v.client_order_id);
    EXPECT_EQ(e->instrument, v.instrument);
    EXPECT_EQ(e->side, v.side);
    EXPECT_EQ(e->order_type, v.order_type);
    EXPECT_EQ(e->quantity, v.qty);
    EXPECT_EQ(e->venue_order_id_len, 0);
    EXPECT_EQ(e->mark_sequence, venue->marks().last_sequence);
    EXPECT_EQ(venue->marks().at(venue->marks().count - 1).client_order_id, v.client_order_id);
    EXPECT_EQ(venue->order_counters().new_sent, 1u);
    EXPECT_EQ(venue->order_counters().attempts, 1u);
  }
}

TEST_F(DeribitOrdersTest, EditsAndCancelsNameTheOrderAsTheVenueKnowsIt) {
  make();
  enter_acked(0x10, "ETH-1001", /*side=*/1, /*order_type=*/2);
  enter_acked(0x20, "ETH-2002");
  // 0x30 was edited into 0x31 and the venue has not acknowledged the edit's id yet.
  enter_acked(0x30, "");
  OrderShadow edited = *venue->order_table().find(0x30);
  edited.key = 0x31;
  edited.replaced_id = 0x30;
  ASSERT_NE(venue->order_table().insert(edited), nullptr);

  drain({
      // Sell post-only: rounded up, post_only kept.
      vt::replace(0x10, 0x11, 6'500'010'000'000, 4 * kE8, kBtc),
      // The command's venue id goes before the entry's.
      with_venue_id(vt::replace(0x20, 0x21, 6'500'040'000'000, kE8, kBtc), "ETH-9"),
      vt::cancel(0x20, kBtc), with_venue_id(vt::cancel(0x20, kBtc), "ETH-7"),
      vt::cancel(0x31, kEth),  // edited, no venue id: the first label, the entry's currency
      vt::cancel(0x99, kEth),  // unknown: its own label, the command's currency
  });
  const std::vector<std::string> want = {
      request("rqv000000000011", "private/edit",
              R"("order_id":"ETH-1001","contracts":4,"price":65000.5,"post_only":true,)"
              R"("reject_post_only":true)"),
      request("rqv000000000021", "private/edit",
              R"("order_id":"ETH-9","contracts":1,"price":65000,"post_only":false)"),
      request("cqv000000000020", "private/cancel", R"("order_id":"ETH-2002")"),
      request("cqv000000000020", "private/cancel", R"("order_id":"ETH-7")"),
      request("cqv000000000031", "private/cancel_by_label",
              R"("label":"qv000000000030","currency":"BTC")"),
      request("cqv000000000099", "private/cancel_by_label",
              R"("label":"qv000000000099","currency":"ETH")"),
  };
  ASSERT_EQ(wire.frames.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wire.frames[i], want[i]);
  }
  EXPECT_TRUE(events().empty());

  // The replacement copies the edited order; the edited order waits for the edit.
  const OrderShadow* r = venue->order_table().find(0x11);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->replaced_id, 0x10u);
  EXPECT_EQ(r->label_id, 0x10u);
  EXPECT_EQ(r->quantity, 4 * kE8);
  EXPECT_EQ(r->side, 1);
  EXPECT_EQ(r->order_type, 2);
  EXPECT_EQ(std::string(r->venue_order_id, r->venue_order_id_len), "ETH-1001");
  EXPECT_EQ(r->edit_pending, 0);
  EXPECT_EQ(r->mark_sequence, 1u);  // the first mark: cancels take none
  EXPECT_EQ(venue->order_table().find(0x10)->edit_pending, 1);
  EXPECT_EQ(venue->order_table().find(0x21)->mark_sequence, 2u);
  EXPECT_EQ(venue->marks().count, 2u);
  const DeribitVenue::OrderCounters& n = venue->order_counters();
  EXPECT_EQ(n.edits_sent, 2u);
  EXPECT_EQ(n.cancels_sent, 4u);
  EXPECT_EQ(n.attempts, 2u);
  EXPECT_EQ(venue->status_counts().cancels, 4);
  EXPECT_EQ(venue->status_counts().replaces, 2);
}

TEST_F(DeribitOrdersTest, UnknownAndUnacknowledgedEditsAreRefusedBeforeTheBucket) {
  DeribitVenueConfig c = config();
  c.matching_engine_burst = 2;
  c.matching_engine_rate = 1;
  make(c);
  enter_acked(0x40, "");
  const int64_t tokens = venue->token_bucket().tokens;
  drain({vt::replace(0x41, 0x42, kE8, kE8, kBtc), vt::replace(0x40, 0x43, kE8, kE8, kBtc)});
  const std::vector<DotEvent> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type(), 6);
  EXPECT_EQ(ev[0].id(), 0x42u);
  EXPECT_EQ(ev[0].reason(), static_cast<uint8_t>(RejectReason::UnknownOrder));
  EXPECT_EQ(ev[0].text(), "edit: original unknown");
  EXPECT_EQ(ev[1].type(), 6);
  EXPECT_EQ(ev[1].id(), 0x43u);
  EXPECT_EQ(ev[1].reason(), static_cast<uint8_t>(RejectReason::VenueReject));
  EXPECT_EQ(ev[1].text(), "edit before the order was acknowledged");
  EXPECT_EQ(venue->token_bucket().tokens, tokens);
  EXPECT_TRUE(wire.frames.empty());
  EXPECT_EQ(venue->order_table().count(), 1u);
  EXPECT_EQ(venue->order_table().find(0x40)->edit_pending, 0);
  EXPECT_EQ(venue->order_counters().attempts, 2u);
  EXPECT_EQ(venue->order_counters().local_events, 2u);
  // Refused locally, neither holds the reconcile window back.
  const MarkWindow window = venue->marks().reconcile_window(now);
  EXPECT_EQ(window.client_order_id, 0x43u);
  EXPECT_EQ(window.sequence, 2u);

  // With a venue id in the command, the unacknowledged order can be edited.
  drain({with_venue_id(vt::replace(0x40, 0x44, kE8, kE8, kBtc), "BTC-5")});
  ASSERT_EQ(wire.frames.size(), 1u);
  EXPECT_EQ(wire.frames[0],
            request("rqv000000000044", "private/edit",
                    R"("order_id":"BTC-5","contracts":1,"price":1,"post_only":false)"));
}

TEST_F(DeribitOrdersTest, BurstOnAFrozenClockRefusesTheNextOrderWhileCancelsStillGo) {
  DeribitVenueConfig c = config();
  c.matching_engine_burst = 20;
  c.matching_engine_rate = 5;  // 200 ms a request
  make(c);
  std::vector<OrderCommand> burst;
  for (uint64_t id = 1; id <= 21; ++id) burst.push_back(new_order(id, 0, 0, 0, kE8, kE8));
  drain(burst);
  EXPECT_EQ(wire.frames.size(), 20u);
  std::vector<DotEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type(), 6);
  EXPECT_EQ(ev[0].id(), 21u);
  EXPECT_EQ(ev[0].reason(), static_cast<uint8_t>(RejectReason::VenueRateLimit));
  EXPECT_EQ(ev[0].text(), "local rate limit");
  EXPECT_EQ(venue->order_counters().rate_refusals, 1u);
  EXPECT_EQ(venue->order_table().find(21), nullptr);
  EXPECT_EQ(venue->order_table().count(), 20u);
  EXPECT_EQ(venue->token_bucket().tokens, 0);

  // Cancels are never refused by the bucket: they take it below zero.
  drain({vt::cancel(1, kBtc), vt::cancel(2, kBtc)});
  EXPECT_EQ(wire.frames.size(), 22u);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(venue->token_bucket().tokens, -2000);

  // Back to 500 units: still refused; 1,500: sent.
  now += 500'000'000;
  drain({new_order(22, 0, 0, 0, kE8, kE8)});
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].text(), "local rate limit");
  now += 200'000'000;
  drain({new_order(23, 0, 0, 0, kE8, kE8)});
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(wire.frames.size(), 23u);
  EXPECT_EQ(venue->token_bucket().tokens, 500);
  EXPECT_EQ(venue->order_counters().rate_refusals, 2u);
}

TEST_F(DeribitOrdersTest, LocalRefusalsTouchNeitherTableNorBucket) {
  struct Case {
    const char* name;
    bool dry_run;
    bool fatal;
    uint8_t connection_state;
    const char* token;
    uint8_t reason;
    const char* text;
    bool cancel_refused;
  };
  const Case cases[] = {
      {"dry run", true, false, 7, "tok", 2, "dry-run: orders disabled", true},
      {"venue fatal", false, true, 7, "tok", 2, "venue fatal", false},
      {"private connection not live", false, false, 5, "tok", 64, "private channel down", true},
      {"no access token", false, false, 8, "", 64, "private channel down", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeribitVenueConfig cfg = config();
    cfg.dry_run = c.dry_run;
    wire.frames.clear();
    make(cfg);
    if (c.fatal) {
      venue->apply_error_class(ErrorClass::fatal, 13004, "invalid_credentials");
      (void)events();  // the kill request
      drain_log();
    }
    venue->set_private_session_for_test(&wire, c.connection_state, c.token);
    enter_acked(0x50, "BTC-50");
    const int64_t tokens = venue->token_bucket().tokens;
    drain({new_order(0x51, 0, 0, 0, kE8, kE8), vt::replace(0x50, 0x52, kE8, kE8, kBtc),
           vt::cancel(0x50, kBtc)});
    const std::vector<DotEvent> ev = events();
    ASSERT_EQ(ev.size(), c.cancel_refused ? 3u : 2u);
    const uint8_t types[] = {6, 6, 8};
    const uint64_t ids[] = {0x51, 0x52, 0x50};
    for (std::size_t i = 0; i < ev.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(ev[i].type(), types[i]);
      EXPECT_EQ(ev[i].id(), ids[i]);
      EXPECT_EQ(ev[i].instrument(), kBtc);
      EXPECT_EQ(ev[i].reason(), c.reason);
      EXPECT_EQ(ev[i].text(), c.text);
    }
    // A fatal venue still cancels.
    EXPECT_EQ(wire.frames.size(), c.cancel_refused ? 0u : 1u);
    EXPECT_EQ(venue->order_table().count(), 1u);
    EXPECT_EQ(venue->order_table().find(0x50)->edit_pending, 0);
    EXPECT_EQ(venue->token_bucket().tokens, c.cancel_refused ? tokens : tokens - 1000);
    EXPECT_EQ(venue->order_counters().attempts, 2u);
    EXPECT_EQ(venue->order_counters().local_events, ev.size());
  }
}

TEST_F(DeribitOrdersTest, RequestsNotWrittenOrNotSentAreRolledBack) {
  make();
  enter_acked(0x60, "BTC-60");
  enter_acked(0x61, "");
  drain({
      new_order(0x62, 0, 0, 0, kE8, kE8, 7),  // no symbol for instrument 7
      new_order(0x63, 0, 0, 0, kE8, 0),       // no quantity
      vt::replace(0x60, 0x64, kE8, 0, kBtc),  // no quantity
  });
  std::vector<DotEvent> ev = events();
  ASSERT_EQ(ev.size(), 3u);
  for (const DotEvent& e : ev) {
    EXPECT_EQ(e.reason(), static_cast<uint8_t>(RejectReason::VenueReject));
    EXPECT_EQ(e.text(), "request could not be encoded");
  }
  EXPECT_EQ(venue->order_table().count(), 2u);
  EXPECT_EQ(venue->order_table().find(0x60)->edit_pending, 0);
  EXPECT_EQ(venue->order_counters().failed, 3u);

  const int64_t tokens = venue->token_bucket().tokens;
  wire.accept = 0;
  drain({new_order(0x65, 0, 0, 0, kE8, kE8), vt::replace(0x60, 0x66, kE8, kE8, kBtc),
         vt::cancel(0x61, kBtc)});
  ev = events();
  ASSERT_EQ(ev.size(), 3u);
  const uint8_t types[] = {6, 6, 8};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i].type(), types[i]);
    EXPECT_EQ(ev[i].reason(), static_cast<uint8_t>(RejectReason::TransportFull));
    EXPECT_EQ(ev[i].text(), "send failed");
  }
  EXPECT_EQ(venue->order_table().count(), 2u);
  EXPECT_EQ(venue->order_table().find(0x60)->edit_pending, 0);
  // Units taken are not given back.
  EXPECT_EQ(venue->token_bucket().tokens, tokens - 3000);
  EXPECT_EQ(venue->order_counters().failed, 6u);
  EXPECT_EQ(venue->order_counters().new_sent + venue->order_counters().edits_sent +
                venue->order_counters().cancels_sent,
            0u);
}

TEST_F(DeribitOrdersTest, ABatchIsCorkedOnceAndStopsAtTheEnginesNull) {
  make();
  const OrderCommand a = new_order(0x70, 0, 0, 0, kE8, kE8);
  const OrderCommand b = vt::cancel(0x70, kBtc);
  const OrderCommand c = new_order(0x71, 0, 0, 0, kE8, kE8);
  const OrderCommand* batch[] = {&a, &b, nullptr, &c};
  venue->send_commands(batch, 4);
  EXPECT_EQ(wire.corks, 1);
  EXPECT_EQ(wire.uncorks, 1);
  EXPECT_EQ(wire.frames.size(), 2u);
  EXPECT_EQ(venue->order_table().find(0x71), nullptr);

  // 65 commands on the ring: two batches.
  std::vector<OrderCommand> many;
  for (uint64_t id = 0x100; id < 0x100 + 65; ++id) many.push_back(new_order(id, 0, 0, 0, kE8, kE8));
  drain(many);
  EXPECT_EQ(wire.corks, 3);
  EXPECT_EQ(wire.uncorks, 3);
  EXPECT_EQ(wire.frames.size(), 67u);
  EXPECT_TRUE(events().empty());
}

TEST_F(DeribitOrdersTest, ABatchNotWrittenAnswersEveryRequestAndDropsItsEntries) {
  make();
  enter_acked(0x80, "BTC-80");
  wire.outcome = venues::kBatchNotWritten;
  drain({new_order(0x81, 0, 0, 0, kE8, kE8), vt::replace(0x80, 0x82, kE8, kE8, kBtc),
         vt::cancel(0x80, kEth)});
  EXPECT_EQ(wire.frames.size(), 3u);
  const std::vector<DotEvent> ev = events();
  ASSERT_EQ(ev.size(), 3u);
  const uint8_t types[] = {6, 6, 8};
  const uint64_t ids[] = {0x81, 0x82, 0x80};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i].type(), types[i]);
    EXPECT_EQ(ev[i].id(), ids[i]);
    EXPECT_EQ(ev[i].reason(), static_cast<uint8_t>(RejectReason::TransportFull));
    EXPECT_EQ(ev[i].text(), "order batch not written");
  }
  EXPECT_EQ(ev[2].instrument(), kEth);
  EXPECT_EQ(venue->order_table().count(), 1u);
  EXPECT_EQ(venue->order_table().find(0x80)->edit_pending, 0);
  const DeribitVenue::OrderCounters& n = venue->order_counters();
  EXPECT_EQ(n.new_sent + n.edits_sent + n.cancels_sent, 0u);
  EXPECT_EQ(n.failed, 3u);
  EXPECT_EQ(n.reconcile_asks, 0u);
  EXPECT_EQ(venue->status_counts().orders, 0);
  EXPECT_EQ(drain_log(), "");
}

// Cut in its flush, any request of the batch may have reached the venue: new orders, the
// edit and the cancel alike keep their entries, get no event and leave their fate to a
// round.
TEST_F(DeribitOrdersTest, ABatchCutInItsFlushKeepsEveryRequestOpenAndAsksAReconcile) {
  struct Case {
    const char* name;
    uint8_t outcome;
    int accept;  // a send refused behind buffered frames makes a not-written batch cut
  };
  const Case cases[] = {
      {"closed while flushing", venues::kBatchCutInFlush, 1 << 30},
      {"a send refused behind buffered frames", venues::kBatchNotWritten, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire = RecordingWire{};
    wire.outcome = c.outcome;
    wire.accept = c.accept;
    make();
    enter_acked(0x90, "BTC-90");
    drain({new_order(0x91, 0, 0, 0, kE8, kE8), vt::replace(0x90, 0x92, kE8, kE8, kBtc),
           vt::cancel(0x90, kBtc), new_order(0x93, 0, 0, 0, kE8, kE8)});
    std::vector<DotEvent> ev = events();
    // Only the refused fourth send answers itself.
    if (c.accept == 3) {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].id(), 0x93u);
      EXPECT_EQ(ev[0].text(), "send failed");
    } else {
      EXPECT_TRUE(ev.empty());
    }
    // The new order and the edit may be at the venue, the cancel may have ended 0x90: every
    // entry stays, the marks of the new order and the edit are settled.
    ASSERT_NE(venue->order_table().find(0x91), nullptr);
    ASSERT_NE(venue->order_table().find(0x92), nullptr);
    ASSERT_NE(venue->order_table().find(0x90), nullptr);
    EXPECT_EQ(venue->order_table().find(0x90)->edit_pending, 0);
    EXPECT_EQ(venue->marks().at(0).client_order_id, 0x91u);
    EXPECT_EQ(venue->marks().at(0).answered, 1);
    EXPECT_EQ(venue->marks().at(1).client_order_id, 0x92u);
    EXPECT_EQ(venue->marks().at(1).answered, 1);
    const DeribitVenue::OrderCounters& n = venue->order_counters();
    // Cut in the flush, the last new order is as unknown as the first.
    const bool fourth_written = c.accept != 3;
    EXPECT_EQ(venue->order_table().find(0x93) != nullptr, fourth_written);
    EXPECT_EQ(n.unknown_outcomes, fourth_written ? 4u : 3u);
    EXPECT_EQ(n.new_sent, fourth_written ? 2u : 1u);
    EXPECT_EQ(n.edits_sent, 1u);
    EXPECT_EQ(n.cancels_sent, 1u);
    EXPECT_EQ(n.failed, fourth_written ? 0u : 1u);
    EXPECT_EQ(n.reconcile_asks, 1u);
    const std::string log = drain_log();
    for (const char* line :
         {"drb: order qv000000000091 outcome unknown (order batch cut in its flush); asking the "
          "venue to reconcile",
          "drb: edit of order qv000000000092 outcome unknown (order batch cut in its flush); "
          "asking the venue to reconcile",
          "drb: cancel of order qv000000000090 outcome unknown (order batch cut in its flush); "
          "asking the venue to reconcile"}) {
      EXPECT_EQ(count_of(log, line), 1u) << log;
    }
    EXPECT_EQ(count_of(log, "order qv000000000093 outcome unknown"), fourth_written ? 1u : 0u);
  }
}

TEST_F(DeribitOrdersTest, AReconcileRequestOnTheRingSendsNothing) {
  make();
  const OrderCommand k = vt::reconcile_request();
  OrderCommand other = vt::reconcile_request();
  other.body[0] = 12;  // another control kind: skipped
  drain({k, other});
  EXPECT_EQ(venue->order_counters().reconcile_asks, 1u);
  EXPECT_EQ(venue->order_counters().skipped, 1u);
  EXPECT_TRUE(wire.frames.empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(venue->marks().count, 0u);
}

TEST_F(DeribitOrdersTest, AFullTableRefusesANewKeyButOverwritesAnOldOne) {
  make();
  OrderShadow s{};
  s.instrument = kBtc;
  s.used = 1;
  for (uint64_t id = 1; id <= kOrderTableCeiling; ++id) {
    s.key = id;
    s.label_id = id;
    ASSERT_NE(venue->order_table().insert(s), nullptr);
  }
  drain({new_order(0xF000, 0, 0, 0, kE8, kE8), new_order(0xF001, 0, 0, 0, kE8, kE8),
         new_order(5, 1, 0, 0, kE8, 2 * kE8)});
  const std::vector<DotEvent> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i].type(), 6);
    EXPECT_EQ(ev[i].id(), 0xF000u + i);
    EXPECT_EQ(ev[i].reason(), static_cast<uint8_t>(RejectReason::OrderTableFull));
    EXPECT_EQ(ev[i].text(), "order table full");
  }
  // The refused two settled (and pruned); the overwrite still waits for its answer.
  ASSERT_EQ(venue->marks().count, 1u);
  EXPECT_EQ(venue->marks().at(0).client_order_id, 5u);
  EXPECT_EQ(venue->marks().at(0).answered, 0);
  ASSERT_EQ(wire.frames.size(), 1u);
  EXPECT_NE(wire.frames[0].find(R"("method":"private/sell")"), std::string::npos);
  EXPECT_EQ(venue->order_table().count(), kOrderTableCeiling);
  EXPECT_EQ(venue->order_table().find(5)->quantity, 2 * kE8);
  EXPECT_EQ(venue->table_latch().refused, 2u);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "drb: order table full (7168 orders working or in flight)"), 1u) << log;
}

}  // namespace
}  // namespace quovix::venues::deribit
