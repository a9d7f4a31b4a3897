// Coinbase Exchange order entry and order replies: the signed POST /orders of an order, the local
// refusals in the order of the checks with their texts and codes, cancels that still go out after a
// fatal refusal and are never held by the limiter, the shadow table's ceiling, the ring drained in
// batches of 64 with marks for new orders and replaces only; the replies of POST /orders (ack with
// the venue's id and time, "rejected" by reason, error statuses through the classifier and the
// error policy, and the outcomes the venue left unknown, which keep the shadow and ask a reconcile)
// and of DELETE (nothing while the user channel reports, a canceled event with the filled quantity
// while it is down, a cancel-refused event otherwise), and replies of an earlier connect period
// ignored. Requests are caught by the test sender.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/net/base64.hpp"
#include "quovix/net/hmac.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "support/alloc_count.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/order_rig.hpp"
#include "venues/coinbase/cbx_rig.hpp"
#include "venues/coinbase/coinbase_venue.hpp"
#include "venues/coinbase/coinbase_venue_checks.hpp"
#include "venues/coinbase/exchange_user_frames.hpp"

namespace quovix::venues::coinbase {
namespace {

using ::quovix::test::drain_log;
using ::quovix::test::rig_header;
using ::quovix::test::rig_http;
using ::quovix::test::RigOrderEvent;

// Follows an order command from the ring to its event: the venue either answers it at once with an
// event or hands a request to the sender, and the test later calls the reply callback kept with
// that request. The fixture builds a new venue in make() on clocks the test holds, so signatures
// can be compared byte for byte. Results are read from the caught requests, the drained events,
// the shadow table, the marks and the counters. Since make() replaces the venue, a setting or
// pointer taken from the earlier one does not carry over. Two tests connect a real channel to a
// loopback server instead of using the sender.
constexpr int64_t kCoE8 = ::quovix::test::kRigE8;
constexpr uint32_t kCoBtc = 0;
constexpr uint32_t kCoEth = 1;
// An index no instrument is added under: make() adds only 0 and 1. It fails for want of a symbol,
// unlike the 256 and 300 used further down, which are past the index itself.
constexpr uint32_t kCoUnnamed = 5;
constexpr const char* kCoUuid = "8f6a3c1e-0d2b-4c5a-9e7f-1a2b3c4d5e6f";
// Bytes 0..31 in base64.
constexpr const char* kCoSecret = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
// 1,700,000,000.005 s.
constexpr int64_t kCoWallMs = 1'700'000'000'005;
// Accepted, 0.25 of 1 filled, created at 1,700,000,000.123456 s.
constexpr const char* kCoAccepted =
    R"({"id":"8f6a3c1e-0d2b-4c5a-9e7f-1a2b3c4d5e6f","price":"50000","size":"1",)"
    R"("product_id":"BTC-USD","side":"buy","type":"limit","status":"pending",)"
    R"("filled_size":"0.25","created_at":"2023-11-14T22:13:20.123456Z"})";
// The created_at of the reply above in nanoseconds: its six decimals, .123456, become 123'456'000.
// An ack must carry this venue time and not the local clock.
constexpr int64_t kCoCreatedNs = 1'700'000'000'123'456'000;

// The address is a placeholder for tests that send through the caught sender or have no channel at
// all. Tests with a real channel put the loopback server's address in rest_url before calling
// make().
CoinbaseVenueConfig co_config() {
  return cbx_trading_config("cbx", kCoSecret, "http://127.0.0.1:9");
}

// A trading venue with BTC-USD (0) and ETH-USD (1), its order requests caught.
class CbxOrdersTest : public ::quovix::test::OrderRig<CoinbaseExchangeVenue> {
 public:
  void SetUp() override { make(co_config()); }

  // Builds the venue anew, so a test can call it again with another config and start from an empty
  // shadow table and zero counters. With sender false and no connect() afterwards, the venue has
  // no order channel.
  void make(CoinbaseVenueConfig config, bool sender = true) {
    reset_rig();
    wall_ms = kCoWallMs;
    // The order of the two add() calls fixes the instrument indices: BTC-USD has to come first to
    // be kCoBtc, ETH-USD second to be kCoEth.
    add("BTC-USD", AssetClass::Spot, kCoE8 / 100, kCoE8 / 1000);
    add("ETH-USD", AssetClass::Spot, kCoE8 / 100, kCoE8 / 1000);
    venue = std::make_unique<CoinbaseExchangeVenue>(VenueId{0}, std::move(config));
    // The clocks read the fixture's members at each call, so a test can move time by changing
    // wall_ms or mono_ns without building the venue again.
    venue->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono_ns; });
    venue->attach(&symbols, table.get(), &md_writer, &writer, order_ring.get());
    if (sender) venue->set_rest_sender_for_test(rest_capture());
    settle_rig();
  }
  // Null when the venue holds no shadow for the id. Ask again after each step that may drop or
  // replace the entry instead of keeping the pointer.
  ExShadow* shadow(uint64_t id) { return venue->shadows().find(id); }
  // The text client_oid picks out a new order: it stands in the body of a POST, while a cancel has
  // an empty body and a target that also begins with /orders.
  bool answer_order(int status, std::string_view body) {
    return answer("/orders", status, body, "client_oid");
  }
  bool answer_cancel(int status, std::string_view body) {
    return answer("/orders/client:", status, body);
  }
  // A reconcile round was asked since the driver stood at round `before`.
  bool reconcile_asked(uint64_t before) {
    // Any of the three signs counts: a later round number, a replay or a request in flight. The
    // driver must be idle when `before` is read, or the answer is true without a new request.
    const ReconcileDriver& d = venue->reconcile_driver();
    return d.round() > before || d.replaying() || d.in_flight();
  }
  // The order events and the kill requests (type 13) apart.
  struct Split {
    std::vector<RigOrderEvent> orders;
    std::vector<int> kills;
  };
  // Takes the waiting events and sorts them, so a second call sees only what was published in
  // between. A caller that waits over several polls has to gather the results itself.
  Split split_events() {
    Split s;
    for (auto& e : events()) {
      if (e.type == 13) {
        s.kills.push_back(e.bytes[kKillReasonAt]);
      } else if (e.type != 14) {
        // Type 14 goes into neither list, so it does not disturb the tests that count order events
        // exactly.
        s.orders.push_back(std::move(e));
      }
    }
    return s;
  }
  // The venue gone before the reactor it was connected to, whatever the test ended on.
  struct Unplug {
    CbxOrdersTest& t;
    net::Reactor& reactor;
    // Runs on an early return from a failed ASSERT too. Declare it after the reactor: locals are
    // destroyed in reverse order, so the venue is disconnected and destroyed, and the reactor
    // polled once more, while the reactor still exists.
    ~Unplug() {
      if (t.venue) t.venue->disconnect();
      t.venue.reset();
      reactor.poll(0);
    }
  };
  // Reaches the fatal state directly through the error policy, without an order and its reply, so
  // the request list and the order counters stay as they were.
  void make_fatal() {
    venue->on_error_reply(static_cast<uint8_t>(RestPolicy::Fatal), 401, "Invalid API Key");
    settle_rig();
  }
};

TEST_F(CbxOrdersTest, AnOrderGoesSignedWithItsShadowAndItsMark) {
  // The arguments are id, instrument, price, quantity, side, type and time in force. Amounts are
  // scaled by kCoE8: 100 * kCoE8 + kCoE8 / 2 is written as "100.5" and kCoE8 / 100 as "0.01". Type
  // 2 becomes a limit order with post_only, and the id's hex digits end the client_oid.
  send(new_order(0x0123456789ab, kCoBtc, 100 * kCoE8 + kCoE8 / 2, kCoE8 / 100, 0, 2, 1));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].method, "POST");
  EXPECT_EQ(rest[0].target, "/orders");
  EXPECT_EQ(rest[0].body,
            R"({"client_oid":"71760000-0000-4000-8000-0123456789ab","product_id":"BTC-USD",)"
            R"("side":"buy","type":"limit","price":"100.5","size":"0.01","time_in_force":"GTC",)"
            R"("post_only":true,"stp":"dc"})");
  // base64(HMAC-SHA256(bytes 0..31, "1700000000.005POST/orders" + body)), from python3.
  const std::string& h = rest[0].headers;
  EXPECT_EQ(rig_header(h, "User-Agent"), "quovix");
  EXPECT_EQ(rig_header(h, "CB-ACCESS-KEY"), "k1");
  EXPECT_EQ(rig_header(h, "CB-ACCESS-SIGN"), "BRqgWZh4pnIn48jbUfNH/YriR6Y00xWRfooxuYYzRQM=");
  EXPECT_EQ(rig_header(h, "CB-ACCESS-TIMESTAMP"), "1700000000.005");
  EXPECT_EQ(rig_header(h, "CB-ACCESS-PASSPHRASE"), "p1");
  EXPECT_EQ(rig_header(h, "Content-Type"), "application/json");
  EXPECT_TRUE(events().empty());
  const ExShadow* s = shadow(0x0123456789ab);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->instrument, kCoBtc);
  EXPECT_EQ(s->side, 0);
  EXPECT_EQ(s->quantity, kCoE8 / 100);
  // The shadow keeps the sequence of its own mark, which ties a later reply to the mark it has to
  // answer.
  EXPECT_EQ(s->mark_seq, venue->marks().last_sequence);
  // The newest mark is the last one, at count - 1. It is still unanswered here because the reply
  // callback has not been called.
  const OrderMark& m = venue->marks().at(venue->marks().count - 1);
  EXPECT_EQ(m.client_order_id, 0x0123456789abu);
  EXPECT_EQ(m.sent_over_rest, 1);
  EXPECT_EQ(m.answered, 0);
  EXPECT_EQ(venue->order_counters().commands, 1u);
  EXPECT_EQ(venue->order_counters().orders_posted, 1u);

  // A market sell: no price, no time in force.
  send(new_order(7, kCoEth, 30000 * kCoE8, 3 * kCoE8 / 4, 1, 1, 2));
  ASSERT_EQ(rest.size(), 2u);
  // The price of 30000 passed in is left out of the body, since type 1 is a market order. Id 7 is
  // padded with zeros to the twelve digits of the last group, and 3 * kCoE8 / 4 is written as
  // "0.75".
  EXPECT_EQ(rest[1].body,
            R"({"client_oid":"71760000-0000-4000-8000-000000000007","product_id":"ETH-USD",)"
            R"("side":"sell","type":"market","size":"0.75","stp":"dc"})");
}

// Each new order's body written in one pass and signed in place is the general body and
// sign_rest's header block, byte for byte; a shorter body after a longer one carries
// nothing of it.
TEST_F(CbxOrdersTest, NewOrdersAreTheGeneralRequest) {
  struct Case {
    uint64_t id;
    uint32_t instrument;
    int64_t price, qty;
    uint8_t side, type, tif;
  };
  // The first body carries a price, a time in force and post_only, and the market order right
  // after it is shorter, so bytes left over from the first would show. 123456789012 is
  // 1234.56789012, using all eight decimals, and the 1 in the last row is the smallest amount,
  // 0.00000001.
  const Case cases[] = {
      {0x0123456789ab, kCoBtc, 100 * kCoE8 + kCoE8 / 2, kCoE8 / 100, 0, 2, 1},
      {7, kCoEth, 30000 * kCoE8, 3 * kCoE8 / 4, 1, 1, 2},
      {0xfffffffffffff, kCoBtc, 123456789012, 987654321, 1, 0, 2},
      {8, kCoBtc, 50000 * kCoE8, kCoE8, 0, 1, 0},
      {9, kCoEth, 1, 1, 1, 0, 1},
  };
  // A separate encoder over the same symbols gives the expected body, so the venue's own buffers
  // take no part in making it.
  ExOrderEncoder encoder;
  encoder.symbols = &symbols;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "order " << c.id);
    const std::size_t before = rest.size();
    send(new_order(c.id, c.instrument, c.price, c.qty, c.side, c.type, c.tif));
    ASSERT_EQ(rest.size(), before + 1);
    ExNewOrder o;
    o.instrument = c.instrument;
    o.client_order_id = c.id;
    o.side = c.side;
    o.order_type = c.type;
    o.time_in_force = c.tif;
    o.price = c.price;
    o.quantity = c.qty;
    char body[kOrderBodyBytes];
    // The call's result is the length of the text it wrote into body. Both arguments are evaluated
    // before the string copies anything, so body is filled by then.
    const std::string want(body, write_order_body(encoder, o, body));
    // A length of zero would mean the reference itself could not be encoded, and the comparison
    // below would then say nothing about the venue.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(rest.back().method, "POST");
    EXPECT_EQ(rest.back().target, "/orders");
    EXPECT_EQ(rest.back().body, want);
    // Works because the venue's clock stands at kCoWallMs: the timestamp is part of the signed
    // text, so a clock that moved on would change the signature.
    EXPECT_EQ(rest.back().headers, sign_rest(venue->signer(), kCoWallMs, "POST", "/orders", want));
  }
  EXPECT_TRUE(events().empty());
}

// One refusal: the event type, reason and text.
struct CoRefusal {
  int type;
  int reason;
  std::string text;
};

TEST_F(CbxOrdersTest, EveryLocalRefusalIsOneEventInTheOrderOfTheChecks) {
  struct Case {
    const char* what;
    void (*setup)(CbxOrdersTest&);
    OrderCommand cmd;
    CoRefusal want;
  };
  // These setups capture nothing, so they convert to the plain function pointer that Case holds.
  // Calling make() in a setup throws away the venue the loop has just built.
  const auto dry = [](CbxOrdersTest& t) {
    CoinbaseVenueConfig c = co_config();
    c.dry_run = true;
    t.make(c);
  };
  const auto fatal = [](CbxOrdersTest& t) { t.make_fatal(); };
  const auto no_channel = [](CbxOrdersTest& t) { t.make(co_config(), false); };
  // The order matters: make() builds a new venue, so a fatal state set before it would be gone.
  const auto fatal_no_channel = [](CbxOrdersTest& t) {
    t.make(co_config(), false);
    t.make_fatal();
  };
  // Two a second at 0.9 leaves 1.8: order 6 counts as 1 and passes, order 9 would be the second
  // and is refused. Order 6's request is then cleared so that the check for an empty request list
  // still holds.
  const auto limited = [](CbxOrdersTest& t) {
    CoinbaseVenueConfig c = co_config();
    c.orders_per_second = 2;  // the second order of a second passes 0.9 of the window
    t.make(c);
    t.send(new_order(6));
    t.settle_rig();
    t.rest.clear();
  };
  // The channel is there but its sender answers no, so the refusal comes after the body has been
  // encoded and the shadow written.
  const auto full_queue = [](CbxOrdersTest& t) { t.rest_accepts = false; };
  const auto nothing = [](CbxOrdersTest&) {};
  // The rows also fix which check wins when two apply. A replace in dry run gets the dry-run text
  // and a replace after a fatal error gets "venue fatal", so both checks come before the one for
  // replaces. A cancel after a fatal error gets "no order channel", so the fatal check lets
  // cancels through. Type 6 refuses a new order or a replace, type 8 a cancel.
  const Case cases[] = {
      {"dry run new", dry, new_order(9), {6, 2, "dry-run: orders disabled"}},
      {"dry run cancel", dry, cancel(9), {8, 2, "dry-run: orders disabled"}},
      {"dry run replace", dry, amend(9, 8), {6, 2, "dry-run: orders disabled"}},
      {"fatal new", fatal, new_order(9), {6, 2, "venue fatal"}},
      {"fatal replace", fatal, amend(9, 8), {6, 2, "venue fatal"}},
      {"fatal cancel without a channel", fatal_no_channel, cancel(9), {8, 64, "no order channel"}},
      {"replace", nothing, amend(9, 8), {6, 64, "replace: not supported (cancel and new)"}},
      {"no channel new", no_channel, new_order(9), {6, 64, "no order channel"}},
      {"no channel cancel", no_channel, cancel(9), {8, 64, "no order channel"}},
      {"rate", limited, new_order(9), {6, 67, "local rate limit"}},
      {"no symbol", nothing, new_order(9, kCoUnnamed), {6, 64, "order could not be encoded"}},
      {"past the index", nothing, new_order(9, 300), {6, 64, "order could not be encoded"}},
      {"cancel without a symbol",
       nothing,
       cancel(9, kCoUnnamed),
       {8, 33, "cancel could not be encoded"}},
      {"cancel past the index", nothing, cancel(9, 256), {8, 33, "cancel could not be encoded"}},
      {"queue full new", full_queue, new_order(9), {6, 36, "rest queue full"}},
      {"queue full cancel", full_queue, cancel(9), {8, 36, "rest queue full"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(co_config());
    c.setup(*this);
    const OrderCommand cmd = c.cmd;
    send(cmd);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.want.type);
    EXPECT_EQ(ev[0].reason, c.want.reason);
    EXPECT_EQ(ev[0].text, c.want.text);
    EXPECT_EQ(ev[0].client, 9u);
    // With a full queue the test sender has been called and may have noted the request, so an
    // empty list is asked for only where the sender accepts.
    EXPECT_TRUE(rest.empty() || !rest_accepts);
    EXPECT_EQ(shadow(9), nullptr);  // nothing refused keeps a shadow
    EXPECT_EQ(venue->order_counters().order_events, 1u);
    // Only the order that filled the limiter's window went out.
    EXPECT_EQ(venue->order_counters().orders_posted + venue->order_counters().cancels_posted,
              c.setup == +limited ? 1u : 0u);
    // The plus turns the lambda into a function pointer, which can be compared with the one stored
    // in the case.
    EXPECT_EQ(venue->order_counters().rate_refused, c.setup == +limited ? 1u : 0u);
    EXPECT_EQ(venue->order_counters().queue_refused, c.setup == +full_queue ? 1u : 0u);
    // A refused new order or replace has its mark answered; a cancel has none.
    if (c.want.type == 6) {
      bool found = false;
      // Searches all the marks by id, because a setup can leave marks of its own: the rate case
      // has one for order 6.
      for (uint64_t i = 0; i < venue->marks().count; ++i) {
        const OrderMark& m = venue->marks().at(i);
        if (m.client_order_id == 9) {
          found = true;
          EXPECT_EQ(m.answered, 1);
        }
      }
      EXPECT_TRUE(found);
    }
  }
}

TEST_F(CbxOrdersTest, AfterAFatalRefusalCancelsStillGoAndAreAnswered) {
  // Sent and acknowledged before the fatal error, so the later cancel is for an order the venue is
  // known to hold.
  send(new_order(21));
  ASSERT_TRUE(answer_order(200, kCoAccepted));
  (void)events();
  make_fatal();
  ASSERT_TRUE(venue->auth_refused());
  send(new_order(22));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].text, "venue fatal");
  send(cancel(21));
  // The first request is the answered POST of order 21, which stays in the list. The second is the
  // cancel; order 22 added nothing.
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[1].method, "DELETE");
  // The id is written in hex, so order 21 ends in 15. The product is given in the query, which is
  // why a cancel needs an instrument with a symbol.
  EXPECT_EQ(rest[1].target,
            "/orders/client:71760000-0000-4000-8000-000000000015?product_id=BTC-USD");
  EXPECT_EQ(rest[1].body, "");
  EXPECT_EQ(rig_header(rest[1].headers, "CB-ACCESS-KEY"), "k1");
  // A DELETE has no body and so no Content-Type; the helper returns "(none)" for a header that is
  // absent.
  EXPECT_EQ(rig_header(rest[1].headers, "Content-Type"), "(none)");
  ASSERT_TRUE(answer_cancel(200, std::string("\"") + kCoUuid + "\""));
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 7);
  EXPECT_EQ(ev[0].client, 21u);
  EXPECT_EQ(venue->order_counters().cancels_posted, 1u);
}

TEST_F(CbxOrdersTest, TheLimiterHoldsNewOrdersButNeverACancel) {
  CoinbaseVenueConfig c = co_config();
  c.orders_per_second = 1;  // 0.9 of one order: every new order is held
  make(c);
  send(new_order(31));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].reason, 67);
  // None of these ids was ever sent as an order. A cancel goes out without a shadow, and no event
  // is due until its reply arrives.
  for (uint64_t id = 40; id < 45; ++id) send(cancel(id));
  EXPECT_EQ(rest.size(), 5u);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(venue->order_counters().cancels_posted, 5u);
  EXPECT_EQ(venue->order_counters().rate_refused, 1u);
}

TEST_F(CbxOrdersTest, AFullTableRefusesANewIdButUpdatesAKnownOne) {
  // Fills the table directly rather than through orders, so no requests, marks or limiter counts
  // get in the way of the checks below.
  for (uint64_t id = 1; id <= ExShadowTable::kCeiling; ++id) {
    ExShadow s;
    s.key = id;
    s.instrument = kCoEth;
    ASSERT_NE(venue->shadows().put(s), nullptr);
  }
  send(new_order(ExShadowTable::kCeiling + 1));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].reason, 39);
  EXPECT_EQ(ev[0].text, "order table full");
  EXPECT_TRUE(rest.empty());
  EXPECT_NE(drain_log().find("cbx: order table full (7168 orders working or in flight)"),
            std::string::npos);
  // Sent again under a known id: the shadow takes the new order and it goes.
  send(new_order(5, kCoBtc, kCoE8, 2 * kCoE8, 1));
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(rest.size(), 1u);
  const ExShadow* s = shadow(5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->instrument, kCoBtc);
  EXPECT_EQ(s->side, 1);
  EXPECT_EQ(s->quantity, 2 * kCoE8);
  // Order 5 took over its existing entry, so the count is still at the ceiling. The check for a
  // full table therefore has to look for the id before it refuses.
  EXPECT_EQ(venue->shadows().size(), ExShadowTable::kCeiling);
  // A refused request gives its shadow up, and the table has room again.
  rest_accepts = false;
  send(new_order(5));
  // The whole entry goes, including what it held from the earlier send that was accepted. Nothing
  // is restored when a repeated send is refused.
  EXPECT_EQ(shadow(5), nullptr);
  EXPECT_EQ(venue->shadows().size(), ExShadowTable::kCeiling - 1);
}

TEST_F(CbxOrdersTest, TheRingIsDrainedInBatchesOf64AndOnlyNewAndReplaceMark) {
  expect_ring_drained_in_batches_of_64(*this);
  // An ASSERT that fails inside a helper only leaves the helper, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;

  make(co_config());
  venue->reconcile_driver().set_enabled(true);
  const uint64_t before = venue->reconcile_driver().round();
  const uint64_t marks_before = venue->marks().last_sequence;
  // Five commands wait in the ring, fewer than a batch, so one drain takes them all. The new order
  // and the replace leave a mark each; the cancel, the reconcile request and the unknown type
  // leave none.
  push(new_order(31));
  push(cancel(31));
  push(amend(32, 31));
  push(::quovix::venues::test::reconcile_request());
  OrderCommand odd = new_order(33);
  odd.head.type = 40;  // no command of this venue
  push(odd);
  venue->drain_commands();
  // The replace is marked although it is refused, so the two marks belong to orders 31 and 32.
  EXPECT_EQ(venue->marks().last_sequence, marks_before + 2);
  EXPECT_EQ(venue->order_counters().skipped_commands, 1u);
  EXPECT_TRUE(reconcile_asked(before));
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);  // the replace's refusal
  EXPECT_EQ(ev[0].client, 32u);
  // Requests leave in the order of the ring, so the cancel of order 31 follows its POST even
  // though that has not been answered.
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].method, "POST");
  EXPECT_EQ(rest[1].method, "DELETE");
}

TEST_F(CbxOrdersTest, ABurstOfNewOrdersAllocatesNothingOnceWarm) {
  // The sender keeps each reply as the channel would: moved into kept room, not copied.
  std::vector<CoinbaseExchangeVenue::RestReply> replies;
  // Room for a whole burst up front: growth of this vector inside the sender would otherwise be
  // counted as the venue's own allocation.
  replies.reserve(64);
  // The sender refers to a local of this test, so nothing may be sent through the venue after the
  // body ends. The string views are left unused, as copying them would allocate.
  venue->set_rest_sender_for_test([&replies](std::string_view, std::string_view,
                                             std::string_view, std::string_view,
                                             CoinbaseExchangeVenue::RestReply reply) {
    replies.push_back(std::move(reply));
    return true;
  });
  uint64_t next = 100;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const uint64_t first = next;
    for (int i = 0; i < 64; ++i) push(new_order(next++, i % 2 == 0 ? kCoBtc : kCoEth));
    // Read after the pushes, so that only the drain is measured: encoding, signing, the shadow,
    // the mark and the hand-over to the sender.
    const uint64_t before = ::quovix::test::allocations();
    venue->drain_commands();
    const uint64_t made = ::quovix::test::allocations() - before;
    ASSERT_EQ(replies.size(), 64u);
    // Each reply must still hold a callable after the move, otherwise an order could go out with
    // nobody to take its answer.
    for (const auto& r : replies) EXPECT_TRUE(r);
    // The first burst may size the venue's kept buffers.
    if (round > 0) {
      EXPECT_EQ(made, 0u);
    }
    EXPECT_TRUE(events().empty());
    replies.clear();
    // The replies were dropped without being called, so the shadows are still there. Removing them
    // starts each round from the same table and keeps the next round's insertions comparable.
    for (uint64_t id = first; id < next; ++id) venue->drop_shadow(id);
  }
}

TEST_F(CbxOrdersTest, AnAcceptedOrderIsAckedAndRemembered) {
  send(new_order(41, kCoBtc, 50000 * kCoE8, kCoE8, 0));
  ASSERT_TRUE(answer_order(200, kCoAccepted));
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].client, 41u);
  EXPECT_EQ(ev[0].instrument, kCoBtc);
  EXPECT_EQ(ev[0].venue_id, kCoUuid);
  EXPECT_EQ(ev[0].venue_ns, kCoCreatedNs);
  EXPECT_EQ(ev[0].amend, 0);
  EXPECT_NE(shadow(41), nullptr);
  // Later messages may name the order only by the venue's id, so this index has to lead back to
  // the client's id.
  EXPECT_EQ(venue->venue_order_ids().find(kCoUuid), 41u);
  ASSERT_NE(venue->user_decoder(), nullptr);
  // The user channel's decoder keeps a record of its own. It is filled from the POST reply, so the
  // order is known before that channel has said anything about it.
  const KnownOrder* known = venue->user_decoder()->find(kCoUuid);
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->client_order_id, 41u);
  EXPECT_EQ(known->instrument, 0);
  EXPECT_EQ(known->side, 0);
  EXPECT_EQ(known->size, kCoE8);
  // From filled_size "0.25" in the reply. A cancel reported later takes its filled quantity from
  // this record.
  EXPECT_EQ(known->filled, kCoE8 / 4);

  // Without acks from the reply the order is remembered all the same.
  CoinbaseVenueConfig c = co_config();
  c.emit_ack_from_response = false;
  make(c);
  send(new_order(42, kCoEth, kCoE8, kCoE8, 1));
  ASSERT_TRUE(answer_order(200, kCoAccepted));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(venue->venue_order_ids().find(kCoUuid), 42u);
  // The old pointer belonged to the decoder of the venue that make() destroyed, so the record has
  // to be looked up again.
  known = venue->user_decoder()->find(kCoUuid);
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->client_order_id, 42u);
  // The reply's body says "buy" and BTC-USD, yet the record says sell: the side comes from the
  // order as it was sent and not from the reply.
  EXPECT_EQ(known->side, 1);
  // The mark is answered by the reply itself, whether or not an ack event is published for it.
  EXPECT_EQ(venue->marks().at(venue->marks().count - 1).answered, 1);
}

// A reply to order 41 and what it left.
struct CoReplyCase {
  const char* what;
  int status;
  std::string body;
  net::NetError error;
  int type;  // 0: no event
  int reason;
  std::string text;
  bool shadow_kept;
  bool reconcile;
  // Limiter penalties after the reply. A 429 and the 5xx statuses add one each; a timeout or an
  // unreadable 200 adds none.
  uint64_t penalties;
  // Whether the reply closes order entry. It must then also publish one kill request, with reason
  // 6.
  bool fatal;
  const char* log;  // "": nothing of the venue's
};

TEST_F(CbxOrdersTest, EachOrderReplyBecomesItsEventOrAReconcile) {
  using net::NetError;
  // A rejection that arrives with status 200, so the body and not the status has to tell it from
  // an acceptance.
  const auto rejected = [](std::string_view reason) {
    return std::string(R"({"id":"8f6a3c1e-0d2b-4c5a-9e7f-1a2b3c4d5e6f","status":"rejected",)") +
           R"("reject_reason":")" + std::string(reason) + "\"}";
  };
  // A refusal needs a readable statement from the venue. A 200 whose body is cut off, is an array
  // or has no id proves neither acceptance nor refusal, so those rows expect no event, a kept
  // shadow and a reconcile. "post only" and "POST_ONLY would cross" both give reason 65, so the
  // match ignores case and takes the underscore as well. An empty reject_reason falls back to the
  // text "rejected".
  const CoReplyCase cases[] = {
      {"post only", 200, rejected("post only"), NetError::none, 6, 65, "post only", false, false, 0,
       false, ""},
      {"post_only in capitals", 200, rejected("POST_ONLY would cross"), NetError::none, 6, 65,
       "POST_ONLY would cross", false, false, 0, false, ""},
      {"insufficient", 200, rejected("Insufficient funds"), NetError::none, 6, 66,
       "Insufficient funds", false, false, 0, false, ""},
      {"rejected without a reason", 200, rejected(""), NetError::none, 6, 64, "rejected", false,
       false, 0, false, ""},
      {"rejected for another reason", 200, rejected("self trade"), NetError::none, 6, 64,
       "self trade", false, false, 0, false, ""},
      {"size rule", 400, R"({"message":"size is too small. Minimum size is 0.001"})",
       NetError::none, 6, 5, "size is too small. Minimum size is 0.001", false, false, 0, false,
       "cbx: venue rejected a precision/filter rule (400 size is too small"},
      {"funds", 400, R"({"message":"Insufficient funds"})", NetError::none, 6, 66,
       "Insufficient funds", false, false, 0, false, ""},
      {"400 without a message", 400, "bad request", NetError::none, 6, 64, "bad request", false,
       false, 0, false, ""},
      {"429", 429, R"({"message":"Too many requests"})", NetError::none, 6, 67, "Too many requests",
       false, false, 1, false, "cbx: rate limited (429 Too many requests); cooling down 1000 ms"},
      {"401", 401, R"({"message":"Invalid API Key"})", NetError::none, 6, 64, "Invalid API Key",
       false, false, 0, true, "cbx: fatal venue error (401 Invalid API Key); order entry disabled"},
      {"503", 503, R"({"message":"busy"})", NetError::none, 0, -1, "", true, true, 1, false,
       "cbx: order qv000000000029 outcome unknown (status=503 busy); asking "
       "the venue to "
       "reconcile"},
      {"html 500", 500, "<html>oops</html>", NetError::none, 0, -1, "", true, true, 1, false,
       "outcome unknown (status=500)"},
      {"timeout", 0, "", NetError::timeout, 0, -1, "", true, true, 0, false,
       "outcome unknown (POST /orders: timeout)"},
      {"invalid JSON", 200, R"({"id":"8f6a)", NetError::none, 0, -1, "", true, true, 0, false,
       "outcome unknown (order: invalid JSON)"},
      {"no id", 200, R"({"status":"pending"})", NetError::none, 0, -1, "", true, true, 0, false,
       "outcome unknown (order: unexpected reply)"},
      {"empty id", 201, R"({"id":"","status":"pending"})", NetError::none, 0, -1, "", true, true, 0,
       false, "outcome unknown (order: order without id)"},
      {"array", 200, "[]", NetError::none, 0, -1, "", true, true, 0, false,
       "outcome unknown (order"},
  };
  for (const CoReplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    make(co_config());
    venue->reconcile_driver().set_enabled(true);
    const uint64_t before = venue->reconcile_driver().round();
    // Order 41 is 29 in hex, which is why the log names it qv000000000029.
    send(new_order(41));
    net::HttpResponse r = rig_http(c.status, c.body);
    // The reply is built by hand because answer_order() takes only a status and a body, and the
    // timeout row needs a transport error.
    r.error = c.error;
    ASSERT_EQ(rest.size(), 1u);
    // Moved out before the call: the reply can ask a reconcile, which may send further requests
    // and so change the list that held the callback.
    auto reply = std::move(rest[0].reply);
    reply(r);
    const Split ev = split_events();
    if (c.type == 0) {
      EXPECT_TRUE(ev.orders.empty());
      EXPECT_EQ(venue->order_counters().unknown_outcomes, 1u);
    } else {
      ASSERT_EQ(ev.orders.size(), 1u);
      EXPECT_EQ(ev.orders[0].type, c.type);
      EXPECT_EQ(ev.orders[0].client, 41u);
      EXPECT_EQ(ev.orders[0].instrument, kCoBtc);
      EXPECT_EQ(ev.orders[0].reason, c.reason);
      EXPECT_EQ(ev.orders[0].text, c.text);
      // The HTTP status is passed on as the venue's code, so an order rejected in the body carries
      // 200 here.
      EXPECT_EQ(ev.orders[0].venue_code, c.status);
      EXPECT_EQ(venue->order_counters().unknown_outcomes, 0u);
    }
    EXPECT_EQ(shadow(41) != nullptr, c.shadow_kept);
    EXPECT_EQ(reconcile_asked(before), c.reconcile);
    EXPECT_EQ(venue->rate().penalties, c.penalties);
    EXPECT_EQ(venue->auth_refused(), c.fatal);
    EXPECT_EQ(ev.kills, c.fatal ? std::vector<int>{6} : std::vector<int>{});
    // Answered here means that a reply came in, not that the outcome is known; it holds for the
    // unknown outcomes too.
    EXPECT_EQ(venue->marks().at(venue->marks().count - 1).answered, 1);
    EXPECT_EQ(venue->order_counters().replies, 1u);
    // Only a rejection read from a 200 is not a failed reply. A 200 that cannot be read counts as
    // failed, as does each error status and the timeout.
    EXPECT_EQ(venue->order_counters().failed_replies, c.status == 200 && c.type == 6 ? 0u : 1u);
    const std::string log = drain_log();
    if (*c.log != 0) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      // The rows with an empty text are ordinary rejections, which must not write a line under the
      // venue's name.
      EXPECT_EQ(log.find("cbx: "), std::string::npos) << log;
    }
  }
}

TEST_F(CbxOrdersTest, ATransportFailureBeforeTheWireRejectsWithoutAReconcile) {
  venue->reconcile_driver().set_enabled(true);
  send(new_order(61));
  const uint64_t before = venue->reconcile_driver().round();
  net::HttpResponse r;
  r.error = net::NetError::syscall;
  // The last argument says the request was not written to the wire. The venue cannot hold the
  // order then, so it is rejected and its shadow dropped, where the timeout in the table above
  // keeps it.
  venue->on_order_reply(61, r, false);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].reason, 64);
  EXPECT_EQ(ev[0].text, "POST /orders: syscall");
  EXPECT_EQ(shadow(61), nullptr);
  EXPECT_FALSE(reconcile_asked(before));
  EXPECT_EQ(venue->order_counters().unknown_outcomes, 0u);
}

TEST_F(CbxOrdersTest, AnEventTheRingRefusesAsksAReconcile) {
  venue->reconcile_driver().set_enabled(true);
  // Sent before the ring is filled, so the ack is the event that finds no room.
  send(new_order(71));
  (void)fill_event_ring(128, 99);
  // Taken after the fill and just before the reply, so only a reconcile caused by the lost ack can
  // satisfy the check.
  const uint64_t before = venue->reconcile_driver().round();
  ASSERT_TRUE(answer_order(200, kCoAccepted));
  EXPECT_TRUE(reconcile_asked(before));
  EXPECT_EQ(venue->order_counters().events_refused, 1u);
  EXPECT_NE(drain_log().find("cbx: order event not published; asking a reconcile"),
            std::string::npos);
  // The venue's name of the order is kept all the same.
  EXPECT_EQ(venue->venue_order_ids().find(kCoUuid), 71u);
}

TEST_F(CbxOrdersTest, RepliesOfAnEarlierConnectPeriodAreIgnored) {
  // The venue must count as connected first, so that disconnect() has a period to end.
  venue->set_connected_for_test(true);
  send(new_order(75));
  send(cancel(75));
  ASSERT_EQ(rest.size(), 2u);
  // Both callbacks were made before this point and belong to the period that ends here, so what
  // they report must change nothing.
  venue->disconnect();
  ASSERT_TRUE(answer_order(400, R"({"message":"nope"})"));
  ASSERT_TRUE(answer_cancel(200, std::string("\"") + kCoUuid + "\""));
  EXPECT_TRUE(split_events().orders.empty());
  // A 400 to a current order would have dropped the shadow. It stays, since the stale reply is not
  // evidence the venue acts on.
  EXPECT_NE(shadow(75), nullptr);
  // The period is checked before anything is counted, so even the reply counter stays at zero.
  EXPECT_EQ(venue->order_counters().replies, 0u);
}

TEST_F(CbxOrdersTest, ACancelReplyEndsOrRefusesTheCancel) {
  using net::NetError;
  struct Case {
    const char* what;
    bool user_up;
    int status;
    std::string body;
    NetError error;
    int type;  // 0: no event
    int reason;
    // Has two uses: the event's text where an event is expected, and the cause in the log where
    // none is. Empty without an event means the reply was a plain success that is left to the user
    // channel.
    std::string text;
    bool fatal;
  };
  const std::string id_text = std::string("\"") + kCoUuid + "\"";
  // A successful cancel gives an event only while the user channel is down; with it up, an event
  // here would report the cancel twice. A refusal is published in either state, as the row for an
  // order already done shows. Reason 68 marks an order the venue no longer has open, 64 any other
  // refusal.
  const Case cases[] = {
      {"done, user channel down", false, 200, id_text, NetError::none, 7, -1, "", false},
      {"done as a list", false, 200, "[" + id_text + "]", NetError::none, 7, -1, "", false},
      {"done, user channel up", true, 200, id_text, NetError::none, 0, -1, "", false},
      {"404", false, 404, R"({"message":"NotFound"})", NetError::none, 8, 68, "NotFound", false},
      {"already done", true, 400, R"({"message":"Order already done"})", NetError::none, 8, 68,
       "Order already done", false},
      {"other refusal", false, 400, R"({"message":"trading disabled"})", NetError::none, 8, 64,
       "trading disabled", false},
      // The venue may have cancelled it: no event, the shadow stays, a round tells.
      {"transport", false, 0, "", NetError::timeout, 0, -1, "timeout", false},
      {"server error", false, 503, R"({"message":"service unavailable"})", NetError::none, 0, -1,
       "status=503", false},
      {"an acceptance that does not read", false, 200, "{\"id", NetError::none, 0, -1,
       "ids: invalid JSON", false},
      {"signature", false, 400, R"({"message":"invalid signature"})", NetError::none, 8, 64,
       "invalid signature", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(co_config());
    send(new_order(81));
    // The acceptance puts 0.25 of filled quantity into the decoder's record, which the canceled
    // event has to bring back later.
    ASSERT_TRUE(answer_order(200, kCoAccepted));
    if (c.user_up) venue->on_user_state(7);
    (void)events();
    send(cancel(81));
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[1].target,
              "/orders/"
              "client:71760000-0000-4000-8000-000000000051?product_id=BTC-USD");
    net::HttpResponse r = rig_http(c.status, c.body);
    r.error = c.error;
    auto reply = std::move(rest[1].reply);
    reply(r);
    const Split ev = split_events();
    // One for the POST and one for the DELETE; both kinds of reply share the counter.
    EXPECT_EQ(venue->order_counters().replies, 2u);
    if (c.type == 0) {
      EXPECT_TRUE(ev.orders.empty());
      EXPECT_NE(shadow(81), nullptr);
      EXPECT_EQ(venue->order_counters().unknown_outcomes, c.text.empty() ? 0u : 1u);
      if (!c.text.empty()) {
        // Order 81 is 51 in hex, hence qv000000000051.
        EXPECT_NE(drain_log().find("cancel of order qv000000000051 outcome unknown (" + c.text +
                                   "); asking the venue to reconcile"),
                  std::string::npos);
      }
      continue;
    }
    ASSERT_EQ(ev.orders.size(), 1u);
    EXPECT_EQ(ev.orders[0].type, c.type);
    EXPECT_EQ(ev.orders[0].client, 81u);
    EXPECT_EQ(ev.orders[0].instrument, kCoBtc);
    if (c.type == 7) {
      EXPECT_EQ(ev.orders[0].venue_id, kCoUuid);
      // The quantity filled before the cancel, as the decoder's table holds it.
      EXPECT_EQ(::quovix::test::rig_at<int64_t>(ev.orders[0].bytes.data(), kCanceledLateQtyAt),
                kCoE8 / 4);
      // The canceled event is the end of the order here, so the shadow goes with it.
      EXPECT_EQ(shadow(81), nullptr);
      EXPECT_EQ(venue->order_counters().failed_replies, 0u);
    } else {
      EXPECT_EQ(ev.orders[0].reason, c.reason);
      EXPECT_EQ(ev.orders[0].text, c.text);
      EXPECT_EQ(ev.orders[0].venue_code, c.status);
      // A refused cancel does not end the order: it may still be working, so its shadow has to
      // stay.
      EXPECT_NE(shadow(81), nullptr);
      EXPECT_EQ(venue->order_counters().failed_replies, 1u);
    }
    // The row with "invalid signature" has status 400 like the refusals before it, so the message
    // and not the status makes it fatal.
    EXPECT_EQ(venue->auth_refused(), c.fatal);
    EXPECT_EQ(ev.kills, c.fatal ? std::vector<int>{6} : std::vector<int>{});
  }
}

// Over a real REST channel to a loopback server: the request signed as it is written, and a reply
// that never comes leaving the order to a reconcile.
TEST_F(CbxOrdersTest, AnOrderGoesSignedOnTheWireAndATimeOutKeepsItsShadow) {
  quovix::test::FakeHttpServer server;
  quovix::test::FakeReply time;
  time.body = R"({"iso":"2023-11-14T22:13:20Z","epoch":1700000000.005})";
  server.on("GET", "/time", time);
  quovix::test::FakeReply ok;
  ok.body = kCoAccepted;
  quovix::test::FakeReply hang;
  hang.hang = true;
  // Replies are given in this order: the first POST is accepted, the second is left without an
  // answer.
  server.on("POST", "/orders", std::vector<quovix::test::FakeReply>{ok, hang});
  CoinbaseVenueConfig c = co_config();
  c.rest_url = server.url();
  // Bounds the wait for the reply that never comes. The first order's reply has to arrive within
  // the same 300 ms.
  c.rest_timeout_ms = 300;
  make(c, false);
  // Drops the fixed clocks that make() installed, so the timestamp is not known in advance and is
  // read back from the request further down.
  venue->set_clocks_for_test({}, {});
  net::Reactor reactor{net::ReactorBackend::epoll};
  // Stands after the reactor so that it is destroyed first, taking the venue down while the
  // reactor can still be used.
  const Unplug unplug{*this, reactor};
  const auto pump = [&](auto done) { return quovix::test::pump_until(reactor, done); };
  venue->connect(reactor);
  venue->reconcile_driver().set_enabled(true);
  // Time in force 0 gives the same "GTC" in the body as the 1 used for the first order of this
  // suite.
  send(new_order(0x0123456789ab, kCoBtc, 100 * kCoE8 + kCoE8 / 2, kCoE8 / 100, 0, 2, 0));
  EXPECT_EQ(venue->order_counters().orders_posted, 1u);
  std::vector<RigOrderEvent> ev;
  // Each look takes the events out of the ring, so they are gathered in ev across the polls until
  // one is there.
  ASSERT_TRUE(pump([&] {
    for (auto& e : split_events().orders) ev.push_back(std::move(e));
    return !ev.empty();
  }));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].venue_id, kCoUuid);
  std::vector<quovix::test::FakeRequest> posted;
  // The server may have had other requests than orders, such as GET /time, so only the POSTs are
  // kept and counted.
  for (const auto& r : server.requests()) {
    if (r.method == "POST") posted.push_back(r);
  }
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].target, "/orders");
  const std::string body =
      R"({"client_oid":"71760000-0000-4000-8000-0123456789ab","product_id":"BTC-USD",)"
      R"("side":"buy","type":"limit","price":"100.5","size":"0.01","time_in_force":"GTC",)"
      R"("post_only":true,"stp":"dc"})";
  EXPECT_EQ(posted[0].body, body);
  const std::string& head = posted[0].head;
  EXPECT_EQ(rig_header(head, "CB-ACCESS-KEY"), "k1");
  EXPECT_EQ(rig_header(head, "CB-ACCESS-PASSPHRASE"), "p1");
  EXPECT_EQ(rig_header(head, "Content-Type"), "application/json");
  // The signature covers the timestamp the request carries, the method, the path and the body,
  // under the decoded secret.
  const std::string ts = rig_header(head, "CB-ACCESS-TIMESTAMP");
  std::string key;
  ASSERT_TRUE(net::base64_decode(kCoSecret, key));
  const net::Sha256Digest mac = net::HmacSha256(key).digest(ts + "POST/orders" + body);
  // 32 bytes make 44 base64 characters: eleven groups of four, the last ending in one "=". The
  // array has no terminator, so its size is passed along when it becomes a string.
  char sign[44];
  net::base64_encode_32(mac, sign);
  EXPECT_EQ(rig_header(head, "CB-ACCESS-SIGN"), std::string(sign, sizeof sign));

  // The second order's reply never comes: the shadow stays and a reconcile is asked.
  (void)drain_log();
  const uint64_t before = venue->reconcile_driver().round();
  // Order 1235 is 4d3 in hex, as the log line names it.
  send(new_order(1235));
  // No event can end this wait, since an unknown outcome publishes none; the counter is what shows
  // that the timeout was handled.
  ASSERT_TRUE(pump([&] { return venue->order_counters().unknown_outcomes == 1; }));
  EXPECT_TRUE(split_events().orders.empty());
  EXPECT_NE(shadow(1235), nullptr);
  EXPECT_TRUE(reconcile_asked(before));
  EXPECT_NE(drain_log().find("cbx: order qv0000000004d3 outcome unknown (POST /orders: timeout)"),
            std::string::npos);
}

// A REST channel without usable keys is no order channel: every request would be refused
// as unsigned, and the refusal would stop the venue.
TEST_F(CbxOrdersTest, WithoutKeysTheRestChannelTakesNoOrders) {
  quovix::test::FakeHttpServer server;
  CoinbaseVenueConfig c = co_config();
  c.rest_url = server.url();
  // Only the key is cleared; the secret stays. One missing part is enough to leave requests
  // unsigned.
  c.api_key.clear();
  make(c, false);
  net::Reactor reactor{net::ReactorBackend::epoll};
  const Unplug unplug{*this, reactor};
  venue->connect(reactor);
  // The channel itself exists, so the two refusals below come from the missing key and not from a
  // missing connection.
  ASSERT_NE(venue->rest_channel(), nullptr);
  send(new_order(9));
  send(cancel(9));
  const auto ev = split_events().orders;
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[0].text, "no order channel");
  EXPECT_EQ(ev[1].type, 8);
  EXPECT_EQ(ev[1].text, "no order channel");
  EXPECT_EQ(shadow(9), nullptr);
  // The refusal is local: no order may reach the server, not even to be turned down there.
  for (const auto& r : server.requests()) EXPECT_NE(r.method, "POST");
}

// The errors Coinbase Exchange documents for its REST API
// (https://docs.cdp.coinbase.com/exchange/docs/rest-requests: 400 "Invalid request format",
// 401 "Invalid API Key", 403 "You do not have access to the requested resource", 404 "Not
// Found", 500 "Internal Server Error"; 429 on the rate-limit page), with the messages the
// venue answers orders and cancels with, driven through POST /orders and DELETE /orders.
TEST_F(CbxOrdersTest, DocumentedErrorTable) {
  // kRefused and kRateLimited give a refusal event, kGone one that says the order is not there,
  // kUnknown no event at all, and kFatal a refusal that also closes order entry.
  enum Outcome { kRefused, kUnknown, kRateLimited, kGone, kFatal };
  struct Row {
    int status;
    const char* message;
    Outcome outcome;
  };
  // The status alone does not decide. Among the 400s are plain refusals, an order that is gone and
  // fatal credential errors, told apart by the message.
  const Row rows[] = {
      {400, "Invalid request format", kRefused},
      {400, "Insufficient funds", kRefused},
      {400, "price is too accurate. Smallest unit is 0.01000000", kRefused},
      {400, "size is too small. Minimum size is 0.00100000", kRefused},
      {400, "funds is too small. Minimum funds is 1", kRefused},
      {400, "Post only mode", kRefused},
      {400, "Limit only mode", kRefused},
      {400, "Cancel only mode", kRefused},
      {400, "Trading disabled", kRefused},
      {400, "Order already done", kGone},
      {400, "request timestamp expired", kRefused},
      {401, "Invalid API Key", kFatal},
      {400, "invalid signature", kFatal},
      {400, "Invalid Passphrase", kFatal},
      {403, "You do not have access to the requested resource", kFatal},
      {404, "NotFound", kGone},
      {429, "Too many requests", kRateLimited},
      {500, "Internal Server Error", kUnknown},
      {503, "Service Unavailable", kUnknown},
      // Statuses the page does not list: the write may have been carried out.
      {409, "Conflict", kUnknown},
      {422, "Unprocessable", kUnknown},
  };
  for (const Row& r : rows) {
    // The same replies are given to a new order and to a cancel. The classification has to agree
    // on both, while the event type and what becomes of the shadow differ.
    for (const bool cancel_road : {false, true}) {
      SCOPED_TRACE(std::to_string(r.status) + " " + r.message + (cancel_road ? " cancel" : " new"));
      // An order that is gone can only answer a cancel, so these rows have no new-order half.
      if (r.outcome == kGone && !cancel_road) continue;
      make(co_config());
      venue->reconcile_driver().set_enabled(true);
      send(new_order(81));
      if (cancel_road) {
        ASSERT_TRUE(answer_order(200, kCoAccepted));
        (void)events();
        send(cancel(81));
      }
      (void)drain_log();
      // Both values are read after the setup, whose own acceptance must not be taken for an effect
      // of the error reply.
      const uint64_t before = venue->reconcile_driver().round();
      const uint64_t penalties = venue->rate().penalties;
      const std::string body = std::string(R"({"message":")") + r.message + R"("})";
      net::HttpResponse response = rig_http(r.status, body);
      auto reply = std::move(rest.back().reply);
      reply(response);
      const Split ev = split_events();
      const std::string log = drain_log();
      if (r.outcome == kUnknown) {
        EXPECT_TRUE(ev.orders.empty());
        EXPECT_NE(shadow(81), nullptr);
        EXPECT_NE(log.find("outcome unknown"), std::string::npos) << log;
        EXPECT_TRUE(reconcile_asked(before));
        continue;
      }
      ASSERT_EQ(ev.orders.size(), 1u);
      EXPECT_EQ(ev.orders[0].type, cancel_road ? 8 : 6);
      EXPECT_EQ(ev.orders[0].venue_code, r.status);
      // The event's text holds 40 characters. "price is too accurate. Smallest unit is 0.01000000"
      // has 50, so it ends after "unit is " and the number is lost.
      EXPECT_EQ(ev.orders[0].text, std::string(r.message).substr(0, 40));
      // A new order that is refused is over and loses its shadow. A refused cancel leaves its
      // order's shadow in place, even for the rows where the venue says the order is gone.
      EXPECT_EQ(shadow(81) != nullptr, cancel_road);
      // Compared in both directions: the rows of orders that are gone must have this reason, and
      // no other row may have it.
      EXPECT_EQ(ev.orders[0].reason == static_cast<int>(RejectReason::VenueUnknownOrder),
                r.outcome == kGone);
      if (cancel_road) {
        EXPECT_EQ(ev.orders[0].bytes[73], r.outcome == kGone ? kRejectOutcomeOpen : 0);
      }
      if (r.outcome == kGone) {
        // The venue says the order is gone but not how it ended, so a fill or an earlier cancel
        // has to come from a reconcile.
        EXPECT_TRUE(reconcile_asked(before));
      }
      if (r.outcome == kRateLimited) {
        EXPECT_GT(venue->rate().penalties, penalties);
      }
      // Also checked as false for the other rows, so an ordinary refusal or a rate limit must not
      // close order entry.
      EXPECT_EQ(venue->auth_refused(), r.outcome == kFatal);
    }
  }
}

}  // namespace
}  // namespace quovix::venues::coinbase
