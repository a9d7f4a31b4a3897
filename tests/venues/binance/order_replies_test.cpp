// Order replies of the WebSocket API and of REST, the logons and the subscription of the
// user stream, read back from the events the venue writes on its order-event ring.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "venues/binance/reject_class.hpp"
#include "venues/binance/reply_test_support.hpp"
#include "venues/binance_common/link_state_report.hpp"

namespace quovix::venues::binance {
namespace {

using test::cid;
using test::Ev;
using test::kNone;
using test::RepliesTest;

// Expected reasons go through classify_reject and reject_reason_of instead of being written as
// numbers, so the tables below hold the same code and text the frame carries. Both arguments
// matter, because one code can fall into different classes by its text.
uint8_t reason_of(int32_t code, std::string_view msg) {
  return reject_reason_of(classify_reject(code, msg));
}

// Used in the reply frames as well as in the expected events. The two must stay the same string,
// since the expected reason is worked out from this text. A std::string, so that it can be joined
// with the raw literals around it.
const std::string kInsufficient = "Account has insufficient balance for requested action.";

// Builds a reply that came back from the venue, with error left at its default.
// RestRepliesBecomeTheSameEvents overwrites written afterwards with the value its case asks for.
net::HttpResponse http(int32_t status, std::string_view body) {
  net::HttpResponse r;
  r.status = status;
  r.body = body;
  r.written = true;  // answered: it reached the venue
  return r;
}

// Every reply letter, success and error, with the shadows before and after.
TEST_F(RepliesTest, OrderReplyTable) {
  // The roles are fixed through the table: order 1 is the one being amended, replaced or canceled,
  // order 2 the new or replacing one, and order 3 a further own order that a cancel reply can
  // name.
  const std::string c1 = cid(1), c2 = cid(2), c3 = cid(3);
  struct Case {
    const char* name;
    std::string frame;
    // The ids registered before the frame is fed in. A case that lists 1 and 2 can show which of
    // the two a reply erases.
    std::vector<uint64_t> before;  // shadows (instrument 1)
    std::vector<Ev> expect;
    // The ids that must still have a shadow afterwards. Ids 1 to 3 that are not listed must have
    // none, so an erase that goes too far fails as surely as one that does not happen.
    std::vector<uint64_t> after;
  };
  // Expected acknowledgement, event type 5. The venue reports milliseconds and the event holds
  // nanoseconds: 1700000000123 ms becomes 1700000000123000000, which still fits in int64_t. amend
  // is 1 when the reply answers an amendment, 0 for a new order.
  auto ack = [](uint64_t id, std::string vid, int amend, int64_t ms) {
    Ev e;
    e.type = 5;
    e.client = id;
    e.instrument = 1;
    e.venue_id = std::move(vid);
    e.amend = amend;
    e.venue_ns = ms * 1'000'000;
    return e;
  };
  // Expected cancel, event type 7. qty is the executed quantity in units of 1e-8: "0.25000000"
  // becomes 25'000'000 and "0.1" becomes 10'000'000. The case whose executedQty is "bad" expects
  // 0, so an unreadable quantity does not hold back the cancel.
  auto canceled = [](uint64_t id, std::string vid, int64_t qty, int64_t ms) {
    Ev e;
    e.type = 7;
    e.client = id;
    e.instrument = 1;
    e.venue_id = std::move(vid);
    e.qty = qty;
    e.venue_ns = ms * 1'000'000;
    return e;
  };
  // Expected refusal: type 6 when a new, amended or replacing order is rejected, type 8 when a
  // cancel is. It has no venue id or time, and the loop below does not compare those for these
  // types.
  auto refused = [](int type, uint64_t id, int32_t code, std::string_view msg) {
    Ev e;
    e.type = type;
    e.client = id;
    e.instrument = 1;
    e.reason = reason_of(code, msg);
    e.venue_code = code;
    return e;
  };
  // The cancel half of a cancelReplace reply, shared by the success, the partial failure and the
  // 503 that still reports a cancel. It is a bare member without outer braces, so each frame that
  // uses it supplies the commas and the closing braces.
  const std::string cancel_resp = R"("cancelResponse":{"symbol":"ETHUSDT","origClientOrderId":")" + c1 +
                                  R"(","orderId":554,"transactTime":1700000000300,"executedQty":"0.1"})";
  // The first letter of the request id tells what is being answered: n new, a amend, c cancel, r
  // cancelReplace; the client order id follows it. A cancel reply that names an own order wins
  // over the request id: a request for c1 answered with origClientOrderId c3 cancels order 3 and
  // leaves 1. A foreign name such as "web_x1" falls back to the request's order 1. An error that
  // leaves the outcome unknown gives no reject and erases nothing, except that a cancel reported
  // as SUCCESS still counts.
  const Case cases[] = {
      {"new ok",
       R"({"id":"n)" + c2 + R"(","status":200,"result":{"symbol":"ETHUSDT","orderId":555,"clientOrderId":")" + c2 +
           R"(","transactTime":1700000000123,"status":"NEW"}})",
       {2}, {ack(2, "555", 0, 1700000000123)}, {2}},
      {"new refused",
       R"({"id":"n)" + c2 + R"(","status":400,"error":{"code":-2010,"msg":")" + kInsufficient + R"("}})",
       {2}, {refused(6, 2, -2010, kInsufficient)}, {}},
      {"amend ok erases the older id",
       R"({"id":"a)" + c2 + R"(","status":200,"result":{"transactTime":1700000000200,"amendedOrder":{"symbol":"ETHUSDT","orderId":555,"clientOrderId":")" +
           c2 + R"(","origClientOrderId":")" + c1 + R"("}}})",
       {1, 2}, {ack(2, "555", 1, 1700000000200)}, {2}},
      {"amend naming itself erases nothing",
       R"({"id":"a)" + c2 + R"(","status":200,"result":{"transactTime":1700000000200,"amendedOrder":{"symbol":"ETHUSDT","orderId":555,"clientOrderId":")" +
           c2 + R"(","origClientOrderId":")" + c2 + R"("}}})",
       {1, 2}, {ack(2, "555", 1, 1700000000200)}, {1, 2}},
      {"amend refused keeps the amended order",
       R"({"id":"a)" + c2 + R"(","status":400,"error":{"code":-2010,"msg":")" + kInsufficient + R"("}})",
       {1, 2}, {refused(6, 2, -2010, kInsufficient)}, {1}},
      {"cancel ok",
       R"({"id":"c)" + c1 + R"(","status":200,"result":{"symbol":"ETHUSDT","origClientOrderId":")" + c1 +
           R"(","orderId":554,"transactTime":1700000000400,"executedQty":"0.25000000","status":"CANCELED"}})",
       {1, 2}, {canceled(1, "554", 25'000'000, 1700000000400)}, {2}},
      {"cancel naming a foreign order cancels the request's id",
       R"({"id":"c)" + c1 + R"(","status":200,"result":{"symbol":"ETHUSDT","origClientOrderId":"web_x1","orderId":554,"transactTime":1700000000400,"executedQty":"bad"}})",
       {1}, {canceled(1, "554", 0, 1700000000400)}, {}},
      {"cancel naming another own order cancels that one",
       R"({"id":"c)" + c1 + R"(","status":200,"result":{"symbol":"ETHUSDT","origClientOrderId":")" + c3 +
           R"(","orderId":554,"transactTime":1700000000400,"executedQty":"0"}})",
       {1, 3}, {canceled(3, "554", 0, 1700000000400)}, {1}},
      {"cancel refused keeps the shadow",
       R"({"id":"c)" + c1 + R"(","status":400,"error":{"code":-2011,"msg":"Unknown order sent."}})",
       {1}, {refused(8, 1, -2011, "Unknown order sent.")}, {1}},
      {"cancelReplace ok",
       R"({"id":"r)" + c2 + R"(","status":200,"result":{"cancelResult":"SUCCESS","newOrderResult":"SUCCESS",)" + cancel_resp +
           R"(,"newOrderResponse":{"symbol":"ETHUSDT","orderId":556,"clientOrderId":")" + c2 +
           R"(","transactTime":1700000000301}}})",
       {1, 2}, {canceled(1, "554", 10'000'000, 1700000000300), ack(2, "556", 0, 1700000000301)}, {2}},
      {"cancelReplace: cancel done, new order refused",
       R"({"id":"r)" + c2 + R"(","status":409,"error":{"code":-2021,"msg":"Order cancel-replace partially failed.","data":{"cancelResult":"SUCCESS","newOrderResult":"FAILURE",)" +
           cancel_resp + R"(,"newOrderResponse":{"code":-2010,"msg":")" + kInsufficient + R"("}}}})",
       {1, 2}, {canceled(1, "554", 10'000'000, 1700000000300), refused(6, 2, -2010, kInsufficient)}, {}},
      {"cancelReplace: cancel failed, top-level code",
       R"({"id":"r)" + c2 + R"(","status":400,"error":{"code":-2022,"msg":"Order cancel-replace failed.","data":{"cancelResult":"FAILURE","newOrderResult":"NOT_ATTEMPTED","cancelResponse":{"code":-2011,"msg":"Unknown order sent."}}}})",
       {1, 2}, {refused(6, 2, -2022, "Order cancel-replace failed.")}, {1}},
      {"amend 500 is unknown: both orders stay",
       R"({"id":"a)" + c2 + R"(","status":500,"error":{"code":-1000,"msg":"An unknown error occurred while processing the request."}})",
       {1, 2}, {}, {1, 2}},
      {"cancelReplace 503 is unknown: both orders stay",
       R"({"id":"r)" + c2 + R"(","status":503,"error":{"code":-1001,"msg":"Internal error; unable to process your request. Please try again."}})",
       {1, 2}, {}, {1, 2}},
      {"cancelReplace -1007 is unknown",
       R"({"id":"r)" + c2 + R"(","status":408,"error":{"code":-1007,"msg":"Timeout waiting for response from backend server. Send status unknown; execution status unknown."}})",
       {1, 2}, {}, {1, 2}},
      {"cancelReplace 503 after a known cancel: the new order is unknown",
       R"({"id":"r)" + c2 + R"(","status":503,"error":{"code":-1001,"msg":"Internal error.","data":{"cancelResult":"SUCCESS","newOrderResult":"FAILURE",)" +
           cancel_resp + R"(}}})",
       {1, 2}, {canceled(1, "554", 10'000'000, 1700000000300)}, {2}},
      {"cancel 503 is unknown: the shadow stays",
       R"({"id":"c)" + c1 + R"(","status":503,"error":{"code":-1001,"msg":"Internal error; unable to process your request. Please try again."}})",
       {1}, {}, {1}},
      {"cancel -1006 is unknown",
       R"({"id":"c)" + c1 + R"(","status":400,"error":{"code":-1006,"msg":"An unexpected response was received from the message bus. Execution status unknown."}})",
       {1}, {}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one venue, so what the last one left must go before this case's shadows are
    // registered; otherwise a leftover id would break the check at the end.
    clear_case();
    for (uint64_t id : c.before) shadow(id, 1);
    order_frame(c.frame);
    const std::vector<Ev> got = events();
    // Has to be an ASSERT: the loop below indexes both vectors with the same i. A mismatch leaves
    // the whole test, so later rows are not run.
    ASSERT_EQ(got.size(), c.expect.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, c.expect[i].type);
      EXPECT_EQ(got[i].client, c.expect[i].client);
      EXPECT_EQ(got[i].instrument, c.expect[i].instrument);
      // Read from the raw record, because this byte is not among the decoded fields compared here.
      // It is the same for acknowledgements, cancels and rejects.
      EXPECT_EQ(got[i].bytes[6], 4);
      if (got[i].type == 5 || got[i].type == 7) {
        EXPECT_EQ(got[i].venue_id, c.expect[i].venue_id);
        EXPECT_EQ(got[i].amend, c.expect[i].amend);
        EXPECT_EQ(got[i].venue_ns, c.expect[i].venue_ns);
        // The quantity is compared for cancels alone, as the ack helper does not set one.
        if (got[i].type == 7) {
          EXPECT_EQ(got[i].qty, c.expect[i].qty);
        }
      } else {
        // The reason is the class derived from code and text, while venue_code is the number as
        // the venue sent it. For a cancelReplace refused in its second half that is the inner
        // -2010, not the outer -2021.
        EXPECT_EQ(got[i].reason, c.expect[i].reason);
        EXPECT_EQ(got[i].venue_code, c.expect[i].venue_code);
      }
    }
    // Checks presence and absence alike for the three ids the table uses. A case that brings in a
    // fourth order has to extend this list, or its shadow goes unchecked.
    for (uint64_t id : {1, 2, 3}) {
      const bool want = std::find(c.after.begin(), c.after.end(), id) != c.after.end();
      EXPECT_EQ(has_shadow(id), want) << "shadow " << id;
    }
  }
}

// -2011 answers the cancel of an order that has just filled as it answers one of an order
// that never was (https://developers.binance.com/docs/binance-spot-api-docs/errors,
// -2011 CANCEL_REJECTED, "Unknown order sent."): its cancel-reject leaves the outcome open
// for the engine. A -2011 whose text names another cause is an ordinary refusal.
TEST_F(RepliesTest, UnknownOrderCancelRejectLeavesTheOutcomeOpen) {
  // The first two rows share the code -2011 and differ in text alone, which pins the flag to the
  // message and not to the number.
  const struct {
    const char* error;
    uint8_t flags;
  } cases[] = {
      {R"({"code":-2011,"msg":"Unknown order sent."})", kRejectOutcomeOpen},
      {R"({"code":-2011,"msg":"Account has insufficient balance for requested action."})", 0},
      {R"({"code":-1013,"msg":"Filter failure: PRICE_FILTER"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    clear_case();
    shadow(1, 1);
    // The same order 1 and the same status 400 in each row, so the error object is the sole thing
    // that can change the flags.
    order_frame(R"({"id":"c)" + cid(1) + R"(","status":400,"error":)" + c.error + "}");
    const std::vector<Ev> got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 8);
    // The flags are read from byte 73 of the raw event and compared for equality, so an additional
    // flag would fail as well.
    EXPECT_EQ(got[0].bytes[73], c.flags);
    // A refused cancel ends nothing: the order keeps its shadow whether the outcome is open or
    // not.
    EXPECT_TRUE(has_shadow(1));
  }
}

TEST_F(RepliesTest, AckFeedsTheIdMapAndSettlesTheMark) {
  // The mark is noted before the reply, as it would be on sending. It is the first one, hence
  // at(0) below.
  venue->order_marks().note_sent(2, 1);
  shadow(2, 1);
  // The result has no clientOrderId, so the order is known from the request id alone: "n" followed
  // by the id of order 2.
  order_frame(R"({"id":"n)" + cid(2) + R"(","status":200,"result":{"symbol":"ETHUSDT","orderId":987654321,"transactTime":1700000000123}})");
  // Maps the venue's order id back to the client's. Later messages that carry just the venue id
  // depend on this entry.
  EXPECT_EQ(venue->order_ids().find(987654321), std::optional<uint64_t>(2));
  EXPECT_EQ(venue->order_marks().at(0).answered, 1);
  EXPECT_EQ(events().size(), 1u);
}

// Replies for orders the venue no longer (or never) had a shadow of still give their
// events, with the instrument from the reply's symbol, or none.
TEST_F(RepliesTest, RepliesWithoutShadowTakeTheSymbol) {
  // No shadow is registered in this test. XRPUSDT resolves to instrument 2, DOGEUSDT to none, and
  // the third reply has no symbol at all. The three frames go in before events() is read, so the
  // order of the events is checked too.
  order_frame(R"({"id":"n)" + cid(9) + R"(","status":200,"result":{"symbol":"XRPUSDT","orderId":5,"transactTime":1}})");
  order_frame(R"({"id":"c)" + cid(8) + R"(","status":200,"result":{"symbol":"DOGEUSDT","orderId":6,"transactTime":1,"executedQty":"0"}})");
  order_frame(R"({"id":"n)" + cid(7) + R"(","status":200,"result":{"orderId":7,"transactTime":1}})");
  const std::vector<Ev> got = events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, 5);
  EXPECT_EQ(got[0].instrument, 2u);
  EXPECT_EQ(got[1].type, 7);
  EXPECT_EQ(got[1].instrument, kNone);
  EXPECT_EQ(got[2].instrument, kNone);
}

TEST_F(RepliesTest, AckComesFromTheStreamWhenAsked) {
  // Builds the venue anew with the option switched off. This comes before the shadows, which have
  // to be registered with the new venue.
  make(test::venue_table({{"emit_ack_from_response", "false"}}));
  shadow(1, 1);
  shadow(2, 1);
  // A plain success that would otherwise give a type 5 event, as in the first row of
  // OrderReplyTable.
  order_frame(R"({"id":"n)" + cid(2) + R"(","status":200,"result":{"orderId":5,"transactTime":1}})");
  EXPECT_TRUE(events().empty());
  // The cancel half of a cancelReplace is still confirmed here.
  order_frame(R"({"id":"r)" + cid(2) + R"(","status":200,"result":{"cancelResult":"SUCCESS","cancelResponse":{"origClientOrderId":")" +
              cid(1) + R"(","orderId":4,"transactTime":1,"executedQty":"0"},"newOrderResponse":{"orderId":5,"transactTime":1}}})");
  // Of the two halves just the cancel of order 1 shows up; the acknowledgement of order 2 is held
  // back as above. A size of 2 here would mean the option is ignored on the cancelReplace path.
  const std::vector<Ev> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 7);
  EXPECT_FALSE(has_shadow(1));
}

// The venue could not tell whether a new order was placed: no reject, the shadow stays,
// a reconcile round is asked for.
TEST_F(RepliesTest, NewOrderOutcomeUnknown) {
  // Three ways to an unknown outcome: a 503, a 408 with -1007, and a 400 with -1006. The last
  // shows that the status is not enough: a 400 is usually a definite refusal, and here the code
  // decides.
  const std::string frames[] = {
      R"({"id":"n)" + cid(2) + R"(","status":503,"error":{"code":-1001,"msg":"Internal error; unable to process your request."}})",
      R"({"id":"n)" + cid(2) + R"(","status":408,"error":{"code":-1007,"msg":"Timeout waiting for response from backend server."}})",
      R"({"id":"n)" + cid(2) + R"(","status":400,"error":{"code":-1006,"msg":"An unexpected response was received."}})",
  };
  for (const std::string& f : frames) {
    SCOPED_TRACE(f);
    // A full set-up and not clear_case, because at(0) below has to be the mark noted in this
    // round.
    SetUp();
    shadow(2, 1);
    venue->order_marks().note_sent(2, 1);
    order_frame(f);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(has_shadow(2));
    // The mark counts as answered although the outcome is open: the request did get its reply, and
    // what became of the order is left to the reconcile round.
    EXPECT_EQ(venue->order_marks().at(0).answered, 1);
    EXPECT_EQ(::quovix::test::count_of(test::log_lines(), "outcome unknown"), 1u);
  }
}

// A replace or cancel the venue could not say the outcome of, over the socket or REST: no
// event, the replaced and the replacing order both keep their shadows, the replace's
// request is answered (a cancel's mark is the order's own and stays), a WARN names the
// order and the status, and a reconcile round is asked for.
TEST_F(RepliesTest, ReplaceAndCancelOutcomeUnknown) {
  using Capture = BinanceVenue::RestOrderCapture;
  // kind is 1 for a cancel and 2 for a replace; amend tells an amendment from a cancelReplace
  // within kind 2. RestRepliesBecomeTheSameEvents also uses 0 for a new order.
  auto cap = [](uint8_t kind, bool amend, uint64_t id) {
    Capture c;
    c.kind = kind;
    c.instrument = 1;
    c.client_order_id = id;
    c.amend = amend;
    return c;
  };
  // The tail of a frame, closing brace included. The head with id and status is put in front per
  // case, so the WARN can differ just by the order and the status.
  const std::string busy = R"("error":{"code":-1001,"msg":"Internal error; unable to process your request."}})";
  struct Case {
    const char* name;
    std::string frame;  // over the socket; empty: the REST reply below
    Capture capture;
    int32_t status;  // REST
    uint64_t id;     // the order the WARN names
    const char* why;
    bool answered;  // the mark of the replacing order 2, or of order 1 for a cancel
  };
  // Socket rows leave capture and status at their defaults, REST rows leave the frame empty. A
  // replace or amend names order 2, the replacing one, while a cancel names order 1, its own
  // target.
  const Case cases[] = {
      {"ws cancelReplace 503", R"({"id":"r)" + cid(2) + R"(","status":503,)" + busy, {}, 0, 2, "HTTP 503", true},
      {"ws amend 500", R"({"id":"a)" + cid(2) + R"(","status":500,)" + busy, {}, 0, 2, "HTTP 500", true},
      {"ws cancel 503", R"({"id":"c)" + cid(1) + R"(","status":503,)" + busy, {}, 0, 1, "HTTP 503", false},
      {"rest replace 500", "", cap(2, false, 2), 500, 2, "HTTP 500", true},
      {"rest amend 504", "", cap(2, true, 2), 504, 2, "HTTP 504", true},
      {"rest cancel 503", "", cap(1, false, 1), 503, 1, "HTTP 503", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    shadow(1, 1);
    shadow(2, 1);
    // The order of these two calls fixes the indexes used below: at(0) is the mark of order 1,
    // at(1) that of order 2.
    venue->order_marks().note_sent(1, 1);
    venue->order_marks().note_sent(2, 1);
    // Taken before the reply, so that the check at the end measures this reply alone: exactly one
    // more request.
    const uint64_t asked = venue->order_counters().reconcile_requests;
    if (c.frame.empty()) {
      // The body says 503 in each REST row, also where the status is 500 or 504. The WARN is
      // expected to show the status, so it cannot have been taken from the page.
      venue->wrap_rest_reply(c.capture, http(c.status, "<html><body>503 Service Unavailable</body></html>"));
    } else {
      order_frame(c.frame);
    }
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(has_shadow(1));
    EXPECT_TRUE(has_shadow(2));
    const OrderMarks& marks = venue->order_marks();
    // Order 1 stays unanswered in each case. In the replace cases the reply belongs to order 2,
    // and in the cancel cases the mark stands for the order itself, not for its cancel.
    EXPECT_EQ(marks.at(0).answered, 0);
    EXPECT_EQ(marks.at(1).answered, c.answered ? 1 : 0);
    // Kept in a string because it is used twice, for the count and for the failure message.
    const std::string log = test::log_lines();
    EXPECT_EQ(::quovix::test::count_of(log, "order " + cid(c.id) + " outcome unknown (" + c.why + ")"), 1u)
        << log;
    EXPECT_EQ(venue->order_counters().reconcile_requests, asked + 1);
  }
}

// Frames that are not replies, or whose fields have the wrong types: a log line or a drop,
// never an event.
TEST_F(RepliesTest, BadFramesGiveNoEvent) {
  // Registered once and not renewed between the frames, so the check after the loop covers them
  // together.
  shadow(2, 1);
  struct Case {
    std::string frame;
    // 1 for text that does not parse as JSON, the empty frame included; 0 for valid JSON whose
    // status or id cannot be used, which is dropped without this line. The number is per frame,
    // not a running total.
    std::size_t malformed_lines;
  };
  const Case cases[] = {
      {"{", 1},
      {"not json at all", 1},
      {"", 1},
      {R"({"id":"n)" + cid(2) + R"(","status":"200","result":{}})", 0},
      {R"({"status":200,"result":{}})", 0},
      {R"({"id":"zz","status":200,"result":{"orderId":1}})", 0},
      {R"({"id":"nqv00000000000g","status":200,"result":{"orderId":1}})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    order_frame(c.frame);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(::quovix::test::count_of(test::log_lines(), "malformed WS API frame"), c.malformed_lines);
  }
  EXPECT_TRUE(has_shadow(2));
  // A failure status whose error is not an object is still a failure: a reject, no ack.
  order_frame(R"({"id":"n)" + cid(2) + R"(","status":400,"error":"bad"})");
  // The same order 2 that the bad frames left alone is now rejected, because here the id and the
  // status are both readable. The error's content adds nothing to that decision.
  const std::vector<Ev> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 6);
}

TEST_F(RepliesTest, UnknownIdErrorIsLoggedOnly) {
  // The id belongs to no order and to no logon or subscription, so there is nothing to attach a
  // reject to. The log line is the only trace and has to carry the id, the code and the text.
  order_frame(R"({"id":"xyz","status":400,"error":{"code":-1100,"msg":"Illegal characters"}})");
  EXPECT_TRUE(events().empty());
  EXPECT_NE(test::log_lines().find("bn: WS API error for id 'xyz': -1100 Illegal characters"),
            std::string::npos);
}

TEST_F(RepliesTest, RevokedSessionClearsTheLogon) {
  // The session must first be logged on, or the two checks after the 401 would pass without
  // showing anything.
  order_frame(R"({"id":"logon-o","status":200,"result":{"apiKey":"key"}})");
  ASSERT_TRUE(venue->order_logged_on());
  ASSERT_TRUE(venue->ws_api_logged_on());
  EXPECT_EQ(order_session.lives, 1);
  // The id is null, so this answers no particular request; the venue has to act on the error
  // itself.
  order_frame(R"({"id":null,"status":401,"error":{"code":-1002,"msg":"You are not authorized to execute this request."}})");
  EXPECT_FALSE(venue->order_logged_on());
  EXPECT_FALSE(venue->ws_api_logged_on());
  // A revoked session is fatal: the venue halts and asks the engine to kill it; no order
  // event comes of it.
  EXPECT_TRUE(venue->venue_halted());
  const std::vector<Ev> got = events();
  // The count includes order events, so a single event of type 13 also proves that no reject was
  // sent along with it.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 13);
  EXPECT_NE(test::log_lines().find("bn: WS API session revoked: -1002"), std::string::npos);
}

TEST_F(RepliesTest, RateLimitedOrderReplyCoolsDown) {
  shadow(2, 1);
  const uint64_t before = venue->order_counters().rate_limited;
  // Unlike a 5xx, a 429 is a definite refusal: the order was not taken, so it gets its reject and
  // its shadow goes, in addition to the rate-limit count.
  order_frame(R"({"id":"n)" + cid(2) + R"(","status":429,"error":{"code":-1003,"msg":"Too many requests; current limit is 6000 request weight per 1 MINUTE.","data":{"retryAfter":1}}})");
  EXPECT_GT(venue->order_counters().rate_limited, before);
  const std::vector<Ev> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 6);
  EXPECT_FALSE(has_shadow(2));
}

// ---- REST order replies ----

TEST_F(RepliesTest, RestRepliesBecomeTheSameEvents) {
  using Capture = BinanceVenue::RestOrderCapture;
  // The request, and whether it reached the wire (the failure's response says so).
  struct Sent {
    Capture capture;
    // Decides how a failed request is read. Once written, the venue may have acted on it and the
    // outcome is unknown; not written, it cannot have, and a local reject is right.
    bool written;
  };
  struct Case {
    const char* name;
    Sent sent;
    net::HttpResponse response;
    std::vector<int> types;  // events
    int32_t venue_code;      // of a reject
    // An empty string means the text is not compared, not that the reject's text must be empty.
    const char* text;        // of a reject
    bool shadow_after;
    bool unknown = false;    // no event; a WARN and a reconcile round instead
  };
  // Each case concerns order 2 on instrument 1, matching the single shadow the loop registers. ran
  // ends up in the response's written flag.
  auto cap = [](uint8_t kind, bool amend, bool ran) {
    Capture c;
    c.kind = kind;
    c.instrument = 1;
    c.client_order_id = 2;
    c.amend = amend;
    return Sent{c, ran};
  };
  // One response for the rows before and after the write; the loop sets written on its own copy.
  net::HttpResponse timeout;
  timeout.error = net::NetError::timeout;
  // REST sends the error object as the whole body, whereas the WebSocket API nests it under
  // "error".
  const std::string reject_body = R"({"code":-2010,"msg":")" + kInsufficient + R"("})";
  const std::string busy_body = R"({"code":-1001,"msg":"Internal error; unable to process your request. Please try again."})";
  // The same timeout ends in opposite ways: written, it is unknown and the shadow stays; not
  // written, a new order or replace gets a type 6 and loses its shadow, while a cancel gets a type
  // 8 and the order keeps it. A 200 with an unreadable body is unknown too, since the request
  // succeeded but its result cannot be told.
  const Case cases[] = {
      {"new ok", cap(0, false, true), http(200, R"({"symbol":"ETHUSDT","orderId":77,"transactTime":5})"), {5}, 0, "", true},
      {"new refused", cap(0, false, true), http(400, reject_body), {6}, -2010, "", false},
      {"new 500 is unknown", cap(0, false, true), http(500, "<html>oops</html>"), {}, 0, "", true, true},
      {"new 200 unreadable is unknown", cap(0, false, true), http(200, "<html>"), {}, 0, "", true, true},
      {"new timeout after the write is unknown", cap(0, false, true), timeout, {}, 0, "", true, true},
      {"new timeout before the write", cap(0, false, false), timeout, {6}, 0, "", false},
      {"replace 500 unreadable is unknown", cap(2, false, true), http(500, "<html>"), {}, 0, "", true, true},
      {"replace 503 with a venue error is unknown", cap(2, false, true), http(503, busy_body), {}, 0, "", true, true},
      {"amend 502 unreadable is unknown", cap(2, true, true), http(502, "Bad Gateway"), {}, 0, "", true, true},
      {"amend ok", cap(2, true, true), http(200, R"({"transactTime":5,"amendedOrder":{"orderId":77}})"), {5}, 0, "", true},
      {"cancel 500 unreadable is unknown", cap(1, false, true), http(500, "<html>"), {}, 0, "", true, true},
      {"cancel 503 with a venue error is unknown", cap(1, false, true), http(503, busy_body), {}, 0, "", true, true},
      {"cancel timeout after the write is unknown", cap(1, false, true), timeout, {}, 0, "", true, true},
      {"cancel timeout before the write", cap(1, false, false), timeout, {8}, 0, "", true},
      {"cancel 200 unreadable is unknown", cap(1, false, true), http(200, "<html>"), {}, 0, "", true, true},
      {"replace timeout after the write is unknown", cap(2, false, true), timeout, {}, 0, "", true, true},
      {"amend timeout after the write is unknown", cap(2, true, true), timeout, {}, 0, "", true, true},
      {"replace timeout before the write", cap(2, false, false), timeout, {6}, 0, "", false},
      {"replace 200 unreadable is unknown", cap(2, false, true), http(200, "{\"transactTime\":"), {}, 0, "", true, true},
      {"amend 200 unreadable is unknown", cap(2, true, true), http(200, "<html>"), {}, 0, "", true, true},
      {"cancel ok", cap(1, false, true), http(200, R"({"orderId":77,"transactTime":5,"executedQty":"0"})"), {7}, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_case();
    shadow(2, 1);
    const uint64_t asked = venue->order_counters().reconcile_requests;
    // A copy, because the case is const and the timeout response is shared by several rows.
    net::HttpResponse response = c.response;
    response.written = c.sent.written;
    venue->wrap_rest_reply(c.sent.capture, response);
    // Checked for the known outcomes as well, where it must be 0: a definite reply may not log a
    // doubt.
    EXPECT_EQ(::quovix::test::count_of(test::log_lines(), "outcome unknown"), c.unknown ? 1u : 0u);
    if (c.unknown) {
      EXPECT_EQ(venue->order_counters().reconcile_requests, asked + 1);
    }
    const std::vector<Ev> got = events();
    ASSERT_EQ(got.size(), c.types.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, c.types[i]);
      EXPECT_EQ(got[i].client, 2u);
      EXPECT_EQ(got[i].instrument, 1u);
      if (got[i].type == 6 || got[i].type == 8) {
        EXPECT_EQ(got[i].venue_code, c.venue_code);
        // The reject text starts at byte 80 of the raw record and byte 120 holds its length.
        // Building the string from pointer and length means no terminator is relied on.
        const std::string text(reinterpret_cast<const char*>(got[i].bytes.data() + 80), got[i].bytes[120]);
        if (*c.text != '\0') {
          EXPECT_EQ(text, c.text);
        }
        // A request that failed locally has no venue code, so venue_code is 0 and the text carries
        // the name of the network error instead.
        if (c.response.error == net::NetError::timeout) {
          EXPECT_EQ(text, net::net_error_name(net::NetError::timeout));
        }
      }
    }
    EXPECT_EQ(has_shadow(2), c.shadow_after);
  }
}

// ---- logon and subscription ----

class LogonTest : public RepliesTest {
 protected:
  // Key generation is slow: one key directory for the suite.
  static void SetUpTestSuite() { keys = new test::KeyDir; }
  // Frees the directory after the suite's last test and clears the pointer, so that nothing is
  // left pointing at it.
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }
  // Replaces the base set-up with a venue that signs with an Ed25519 key. keys is already set
  // here, because GoogleTest runs SetUpTestSuite before the first test's SetUp.
  void SetUp() override {
    make(test::venue_table({{"key_type", "ed25519"}, {"private_key_file", keys->path("ed25519.pem")}}));
  }
  static test::KeyDir* keys;
};
test::KeyDir* LogonTest::keys = nullptr;

TEST_F(LogonTest, Ed25519LogsOnThenSubscribes) {
  // The two sockets log on separately, each with its own id: logon-o for the order session,
  // logon-u for the user stream. For orders the logon reply is the last step, and the session
  // counts as live from there.
  venue->order_on_open();
  ASSERT_EQ(order_wire.frames.size(), 1u);
  EXPECT_NE(order_wire.frames[0].find(R"("id":"logon-o","method":"session.logon")"), std::string::npos);
  EXPECT_NE(order_wire.frames[0].find(R"("signature":")"), std::string::npos);
  order_frame(R"({"id":"logon-o","status":200,"result":{"apiKey":"key","authorizedSince":1}})");
  EXPECT_TRUE(venue->order_logged_on());
  EXPECT_TRUE(venue->ws_api_logged_on());
  EXPECT_EQ(order_session.lives, 1);

  venue->user_on_open();
  ASSERT_EQ(user_wire.frames.size(), 1u);
  EXPECT_NE(user_wire.frames[0].find(R"("id":"logon-u","method":"session.logon")"), std::string::npos);
  // Sending the logon is not enough; the subscription request waits for the logon's reply, which
  // comes next.
  EXPECT_FALSE(venue->user_subscribed());
  user_frame(R"({"id":"logon-u","status":200,"result":{"apiKey":"key"}})");
  ASSERT_EQ(user_wire.frames.size(), 2u);
  EXPECT_EQ(user_wire.frames[1], R"({"id":"uds","method":"userDataStream.subscribe"})");
  // Logged on but not yet live: the user stream counts as live once the subscription is confirmed,
  // because no order events would arrive before that.
  EXPECT_EQ(user_wire.lives, 0);
  user_frame(R"({"id":"uds","status":200,"result":{"subscriptionId":7}})");
  EXPECT_TRUE(venue->user_subscribed());
  EXPECT_EQ(user_wire.lives, 1);
  EXPECT_NE(test::log_lines().find("bn: user data stream subscribed (subscriptionId=7)"), std::string::npos);
  EXPECT_TRUE(events().empty());
}

TEST_F(RepliesTest, HmacSubscribesSignedWithoutLogon) {
  // With the fixture's default key there is no session to log on, so opening the order socket
  // sends nothing.
  venue->order_on_open();
  EXPECT_TRUE(order_wire.frames.empty());
  venue->user_on_open();
  ASSERT_EQ(user_wire.frames.size(), 1u);
  // The subscription carries the API key and its own signature in one frame, which takes the place
  // of the logon.
  const std::string& f = user_wire.frames[0];
  EXPECT_NE(f.find(R"("id":"uds","method":"userDataStream.subscribe.signature")"), std::string::npos);
  EXPECT_NE(f.find(R"("apiKey":"key")"), std::string::npos);
  EXPECT_NE(f.find(R"("signature":")"), std::string::npos);
  EXPECT_EQ(f.find("session.logon"), std::string::npos);
}

TEST_F(RepliesTest, SubscriptionFailureIsLoggedAndNotRetried) {
  // The wire turns the frame down, so the request is counted as unsent and logged instead of being
  // recorded in frames.
  user_wire.refuse = true;
  venue->user_on_open();
  EXPECT_NE(test::log_lines().find("bn: could not send the user-stream subscription request"),
            std::string::npos);
  EXPECT_EQ(venue->user_unsent_frames(), 1u);
  // The wire accepts frames again, so a retry after the error reply would show up in
  // user_wire.frames. That the list stays empty is what proves there was none.
  user_wire.refuse = false;
  user_frame(R"({"id":"uds","status":400,"error":{"code":-1022,"msg":"Signature for this request is not valid."}})");
  EXPECT_FALSE(venue->user_subscribed());
  EXPECT_EQ(user_wire.lives, 0);
  EXPECT_TRUE(user_wire.frames.empty());
  EXPECT_NE(test::log_lines().find("bn: userDataStream.subscribe failed: -1022"), std::string::npos);
}

TEST_F(LogonTest, LogonFailureWithoutReactorArmsNothing) {
  // The reply is fed in directly, without opening the stream first. The failure is logged once, no
  // retry is armed, and the subscription that would follow a logon is not reached.
  user_frame(R"({"id":"logon-u","status":400,"error":{"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."}})");
  EXPECT_EQ(::quovix::test::count_of(test::log_lines(), "bn: session.logon failed: -1021"), 1u);
  EXPECT_EQ(venue->logon_retries_armed(), 0u);
  EXPECT_FALSE(venue->user_subscribed());
}

// A retry finds the order session logged on: nothing is sent.
TEST_F(LogonTest, RetryOfALoggedOnOrderSessionSendsNothing) {
  // retry_logon sends only while the venue counts as connected, as the end of this test shows.
  venue->set_connected_for_test(true);
  venue->retry_logon(kRoleOrder);
  ASSERT_EQ(order_wire.frames.size(), 1u);
  EXPECT_NE(order_wire.frames[0].find(R"("id":"logon-o")"), std::string::npos);
  order_frame(R"({"id":"logon-o","status":200,"result":{}})");
  // The frame count stays at 1: the logon confirmed just above makes this call do nothing.
  venue->retry_logon(kRoleOrder);
  EXPECT_EQ(order_wire.frames.size(), 1u);
  // The roles are judged apart: the order session being logged on does not stop the user stream
  // from sending its own logon.
  venue->retry_logon(kRoleUser);
  ASSERT_EQ(user_wire.frames.size(), 1u);
  EXPECT_NE(user_wire.frames[0].find(R"("id":"logon-u")"), std::string::npos);
  // The user logon has had no reply, so that session still needs one. The connection flag is the
  // one thing changed, and it alone keeps the next call from sending.
  venue->set_connected_for_test(false);
  venue->retry_logon(kRoleUser);
  EXPECT_EQ(user_wire.frames.size(), 1u);
}

}  // namespace
}  // namespace quovix::venues::binance
