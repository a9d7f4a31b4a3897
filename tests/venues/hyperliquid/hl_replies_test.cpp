// The venue's answers to its signed actions (post replies on the trade connection and
// POST /exchange bodies) as events, shadows and marks; the trade connection's other frames;
// the address budget refresh; the venue-error reactions.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "hl_trading_rig.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "venues/hyperliquid/hl_guard_side.hpp"
#include "venues/hyperliquid/hl_reply_side.hpp"

namespace quovix::venues::hyperliquid::test {
namespace replies_test {

using ::quovix::test::count_of;
using Entry = HyperliquidVenue::Entry;
using Pending = HyperliquidVenue::Pending;

constexpr int64_t kSentAgoNs = 7'000'000;  // the post left 7 ms before its reply

Entry order(uint64_t id, uint32_t instrument = kHlBtc) { return {0, instrument, id, 0}; }
Entry cancel_of(uint64_t id, uint32_t instrument = kHlBtc) { return {1, instrument, id, 0}; }
Entry modify(uint64_t id, uint64_t replaced) { return {2, kHlBtc, id, replaced}; }

OrderShadow shadow(uint64_t id, uint64_t oid = 0, bool acked = false, bool ack_emitted = false) {
  OrderShadow s;
  s.key = id;
  s.instrument = kHlBtc;
  s.quantity = kHlE8;
  s.venue_order_id = oid;
  s.acked = acked ? 1 : 0;
  s.ack_emitted = ack_emitted ? 1 : 0;
  return s;
}

std::string ok_payload(std::string_view statuses) {
  return R"({"status":"ok","response":{"type":"order","data":{"statuses":[)" +
         std::string(statuses) + "]}}}";
}
std::string err_payload(std::string_view text) {
  return R"({"status":"err","response":")" + std::string(text) + R"("})";
}
std::string post_reply(uint64_t id, std::string_view payload) {
  return R"({"channel":"post","data":{"id":)" + std::to_string(id) +
         R"(,"response":{"type":"action","payload":)" + std::string(payload) + "}}}";
}

// An expected event: type, client order id, reason (6, 8), text (6, 8) or venue id (5, 7).
struct Want {
  int type;
  uint64_t client;
  int reason;
  std::string text;
};

// A shadow after the reply: present or gone, and its flags.
struct WantShadow {
  uint64_t id;
  bool present;
  uint64_t oid = 0;
  bool acked = false;
  bool ack_emitted = false;
  bool replaced = false;
};

class HlReplies : public HlTradingRig {
 public:
  // The post table slot of id as send_action fills it.
  Pending& post(uint64_t id, std::initializer_list<Entry> entries,
                ActionKind kind = ActionKind::Order) {
    Pending& p = venue->post_slot(id);
    p = Pending{};
    p.post_id = id;
    p.kind = kind;
    p.sent_ns = mono_ns - kSentAgoNs;
    for (const Entry& e : entries) p.entries[p.count++] = e;
    return p;
  }
  // A REST request's record.
  static Pending pending(std::initializer_list<Entry> entries) {
    Pending p;
    p.kind = ActionKind::Order;
    p.sent_ns = kHlMonoNs - kSentAgoNs;
    for (const Entry& e : entries) p.entries[p.count++] = e;
    return p;
  }
  void put(const OrderShadow& s) { ASSERT_NE(venue->shadows().put(s), nullptr); }
  HyperliquidVenue::ReplySide& side() { return venue->reply_side(); }
  uint64_t asks() const { return venue->trade_counters().reconcile_asks; }
  // The mark of an order sent now.
  void mark(uint64_t id) { venue->marks().note_sent(id, mono_ns); }
  bool answered(uint64_t id) {
    const OrderMarks& m = venue->marks();
    for (uint64_t i = 0; i < m.count; ++i) {
      if (m.at(i).client_order_id == id) return m.at(i).answered != 0;
    }
    ADD_FAILURE() << "no mark of " << id;
    return false;
  }

  static void expect_events(const std::vector<HlEvent>& got, const std::vector<Want>& want) {
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(types(got));
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].type, want[i].type);
      EXPECT_EQ(got[i].client, want[i].client);
      if (want[i].type == 6 || want[i].type == 8) {
        EXPECT_EQ(got[i].reason, want[i].reason);
        EXPECT_EQ(got[i].text, want[i].text.substr(0, 40)) << "events carry 40 bytes of text";
      } else {
        EXPECT_EQ(got[i].venue_id, want[i].text);
      }
    }
  }
  void expect_shadows(const std::vector<WantShadow>& want) {
    for (const WantShadow& w : want) {
      SCOPED_TRACE(w.id);
      const OrderShadow* s = venue->shadows().find(w.id);
      ASSERT_EQ(s != nullptr, w.present);
      if (s == nullptr) continue;
      EXPECT_EQ(s->venue_order_id, w.oid);
      EXPECT_EQ(s->acked != 0, w.acked);
      EXPECT_EQ(s->ack_emitted != 0, w.ack_emitted);
      EXPECT_EQ(s->replaced != 0, w.replaced);
    }
  }
};

// ---- per-status answers ----

TEST_F(HlReplies, EachStatusAnswersItsEntry) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::vector<OrderShadow> shadows;
    std::string statuses;
    std::vector<Want> events;
    std::vector<WantShadow> after;
  };
  const std::vector<Case> cases = {
      {"resting then a refusal",
       {order(11), order(12)},
       {shadow(11), shadow(12)},
       R"({"resting":{"oid":7}},{"error":"Order must have minimum value of $10."})",
       {{5, 11, 0, "7"}, {6, 12, 6, "Order must have minimum value of $10."}},
       {{11, true, 7, true, true}, {12, false}}},
      {"filled only acknowledges",
       {order(11)},
       {shadow(11)},
       R"({"filled":{"totalSz":"0.01","avgPx":"50000.5","oid":8}})",
       {{5, 11, 0, "8"}},
       {{11, true, 8, true, true}}},
      {"an order the stream already ended is not acknowledged after its end",
       {order(13)},
       {},
       R"({"filled":{"totalSz":"0.01","avgPx":"50000","oid":99}})",
       {},
       {}},
      {"an undocumented string or an empty object leaves the outcome open",
       {order(11), order(12)},
       {shadow(11), shadow(12)},
       R"("parkedSomewhere",{})",
       {},
       {{11, true}, {12, true}}},
      // Trigger orders the venue holds before they have an oid are working, not refused.
      {"waitingForFill and waitingForTrigger acknowledge without an oid",
       {order(11), order(12)},
       {shadow(11), shadow(12)},
       R"("waitingForFill","waitingForTrigger")",
       {{5, 11, 0, ""}, {5, 12, 0, ""}},
       {{11, true, 0, true, true}, {12, true, 0, true, true}}},
      {"a refusal of an order the stream saw working is stale",
       {order(11)},
       {shadow(11, 40, true, true)},
       R"({"error":"Order has invalid price."})",
       {},
       {{11, true, 40, true, true}}},
      {"the stream's acknowledgement came first",
       {order(11)},
       {shadow(11, 0, true, true)},
       R"({"resting":{"oid":41}})",
       {},
       {{11, true, 41, true, true}}},
      {"a refused cancel keeps the order",
       {cancel_of(11)},
       {shadow(11, 40, true, true)},
       R"({"error":"Order was never placed, already canceled, or filled."})",
       {{8, 11, 68, "Order was never placed, already canceled, or filled."}},
       {{11, true, 40, true, true}}},
      {"an accepted modify marks the order it replaces",
       {modify(21, 20)},
       {shadow(20, 50, true, true), shadow(21)},
       R"({"resting":{"oid":51}})",
       {{5, 21, 0, "51"}},
       {{20, true, 50, true, true, true}, {21, true, 51, true, true}}},
      {"a refused modify leaves the replaced order alone",
       {modify(21, 20)},
       {shadow(20, 50, true, true), shadow(21)},
       R"({"error":"Order has zero size."})",
       {{6, 21, 5, "Order has zero size."}},
       {{20, true, 50, true, true, false}, {21, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(hl_trading_config());
    for (const OrderShadow& s : c.shadows) put(s);
    for (const Entry& e : c.entries) mark(e.client_order_id);
    Pending& slot = post(5, {});
    for (const Entry& e : c.entries) slot.entries[slot.count++] = e;
    trade_frame(post_reply(5, ok_payload(c.statuses)));
    expect_events(events(), c.events);
    expect_shadows(c.after);
    EXPECT_EQ(venue->post_slot(5).post_id, 0u) << "the reply frees its slot";
    EXPECT_EQ(side().unmatched_replies, 0u);
    for (const Entry& e : c.entries) {
      if (e.kind != 1) {
        EXPECT_TRUE(answered(e.client_order_id)) << e.client_order_id;
      }
    }
    EXPECT_EQ(venue->trade_counters().events_published, c.events.size());
    EXPECT_EQ(count_of(log(), "refused"), 0u) << "per-status answers log no refusal";
  }
}

TEST_F(HlReplies, AcksFromTheStreamOnlyWhenRepliesDoNotAck) {
  HyperliquidVenueConfig c = hl_trading_config();
  c.emit_ack_from_response = false;
  make(c);
  put(shadow(11));
  mark(11);
  post(9, {order(11)});
  trade_frame(post_reply(9, ok_payload(R"({"resting":{"oid":7}})")));
  EXPECT_TRUE(events().empty());
  expect_shadows({{11, true, 7, true, false}});
  EXPECT_TRUE(answered(11));
}

TEST_F(HlReplies, StatusErrorsReachTheVenueReactions) {
  // Each refused order's own class: a rate limit pauses the limiter and reads the budget.
  put(shadow(11));
  put(shadow(12));
  post(5, {order(11), order(12)});
  trade_frame(post_reply(
      5, ok_payload(R"({"error":"Too many cumulative requests sent"},{"resting":{"oid":3}})")));
  expect_events(events(), {{6, 11, 67, "Too many cumulative requests sent"}, {5, 12, 0, "3"}});
  EXPECT_EQ(side().rate_limited, 1u);
  EXPECT_EQ(venue->rate().paused_until, mono_ns + 10'000'000'000);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].target, "/info");
}

TEST_F(HlReplies, ARefusedActionRefusesEveryEntryOnce) {
  put(shadow(11));
  put(shadow(12));
  put(shadow(30, 70, true, true));
  post(6, {order(11), order(12), cancel_of(30)});
  trade_frame(post_reply(6, err_payload("Too many cumulative requests sent")));
  const std::string text = "Too many cumulative requests sent";
  expect_events(events(), {{6, 11, 67, text}, {6, 12, 67, text}, {8, 30, 67, text}});
  expect_shadows({{11, false}, {12, false}, {30, true, 70, true, true}});
  const std::string lines = log();
  EXPECT_EQ(count_of(lines, "hl: action of 3 order(s) refused: " + text), 1u) << lines;
  // One reaction for the action, not one per entry.
  EXPECT_EQ(count_of(lines, "hl: rate limited (" + text + "); cooling down 10 s"), 1u) << lines;
  EXPECT_EQ(side().rate_limited, 1u);
  EXPECT_EQ(venue->rate().penalties, 1u);
  EXPECT_EQ(rest.size(), 1u);
}

TEST_F(HlReplies, AnErrorResponseToAPostRefusesTheAction) {
  post(6, {order(11)});
  trade_frame(
      R"({"channel":"post","data":{"id":6,"response":{"type":"error","payload":"User or API Wallet 0xab does not exist."}}})");
  const std::vector<HlEvent> ev = events();
  ASSERT_EQ(types(ev), (std::vector<int>{6, 13}));
  EXPECT_EQ(ev[0].text, "User or API Wallet 0xab does not exist.");
  EXPECT_TRUE(venue->fatal());
}

TEST_F(HlReplies, AShortReplyAnswersWhatItNamesAndReconciles) {
  put(shadow(11));
  put(shadow(12));
  put(shadow(13));
  for (uint64_t id : {11, 12, 13}) mark(id);
  post(7, {order(11), order(12), order(13)});
  const uint64_t before = asks();
  trade_frame(post_reply(7, ok_payload(R"({"resting":{"oid":1}},{"error":"Invalid size"})")));
  expect_events(events(), {{5, 11, 0, "1"}, {6, 12, 5, "Invalid size"}});
  // The third's fate is unknown: its shadow stays for the reconcile to settle.
  expect_shadows({{11, true, 1, true, true}, {12, false}, {13, true}});
  EXPECT_TRUE(answered(13));
  EXPECT_GT(asks(), before);
  EXPECT_EQ(venue->trade_counters().unknown_outcomes, 1u);
  EXPECT_EQ(count_of(log(), "hl: a reply named fewer statuses (2) than its action had orders (3)"),
            1u);
}

TEST_F(HlReplies, ACancelTheStreamCannotReportIsPublishedHere) {
  struct Case {
    uint8_t private_link;
    bool published;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, false}}) {
    SCOPED_TRACE(static_cast<int>(c.private_link));
    make(hl_trading_config());
    venue->set_private_link_for_test(c.private_link);
    OrderShadow s = shadow(30, 777, true, true);
    s.filled = kHlE8 / 4;
    put(s);
    post(8, {cancel_of(30, kHlNvda)});
    trade_frame(post_reply(8, ok_payload(R"("success")")));
    const std::vector<HlEvent> ev = events();
    if (!c.published) {
      EXPECT_TRUE(ev.empty());
      EXPECT_TRUE(has_shadow(30)) << "the stream's canceled erases it";
      continue;
    }
    expect_events(ev, {{7, 30, 0, "777"}});
    EXPECT_EQ(ev[0].instrument, kHlNvda);
    EXPECT_EQ(at<int64_t>(ev[0].bytes.data(), kCanceledLateQtyAt), kHlE8 / 4);
    EXPECT_EQ(ev[0].venue_ns, 0);
    EXPECT_FALSE(has_shadow(30));
  }
}

TEST_F(HlReplies, EachAnsweredPostBooksItsRoundTrip) {
  std::vector<int64_t>& rt = venue->guard_side().round_trips;
  rt.clear();
  put(shadow(11));
  put(shadow(12));
  post(5, {order(11)});
  trade_frame(post_reply(5, ok_payload(R"({"resting":{"oid":7}})")));
  // A refused action is a round trip too; an unmatched reply is none.
  post(6, {order(12)});
  mono_ns += 2'000'000;
  trade_frame(post_reply(6, err_payload("Order has invalid price.")));
  trade_frame(post_reply(7, ok_payload(R"({"resting":{"oid":8}})")));
  EXPECT_EQ(rt, (std::vector<int64_t>{7, 9}));
  EXPECT_EQ(events().size(), 2u);
}

// ---- frames that answer no post ----

TEST_F(HlReplies, RepliesWithoutTheirPostAreCountedAndDropped) {
  // No post under 3; the slot of 261 holds 5 (261 & 0xFF).
  put(shadow(11));
  post(5, {order(11)});
  trade_frame(post_reply(3, ok_payload(R"({"resting":{"oid":7}})")));
  trade_frame(post_reply(261, ok_payload(R"({"resting":{"oid":7}})")));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(side().unmatched_replies, 2u);
  EXPECT_EQ(venue->post_slot(5).post_id, 5u);
  // Answered once: the same reply again finds its slot free.
  trade_frame(post_reply(5, ok_payload(R"({"resting":{"oid":7}})")));
  trade_frame(post_reply(5, ok_payload(R"({"resting":{"oid":7}})")));
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(side().unmatched_replies, 3u);
  EXPECT_EQ(log(), "");
}

TEST_F(HlReplies, ErrorFramesReconcileAndTouchNoSlot) {
  struct Case {
    const char* frame;
    const char* logged;
  };
  const Case cases[] = {
      {R"({"channel":"error","data":"Invalid post request: {\"id\":5}"})",
       "hl: the venue refused a request: Invalid post request: {\"id\":5}"},
      {R"({"channel":"error"})", "hl: the venue refused a request: unreadable error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    make(hl_trading_config());
    post(5, {order(11)});
    const uint64_t before = asks();
    trade_frame(c.frame);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(venue->post_slot(5).post_id, 5u);
    EXPECT_EQ(asks(), before + 1);
    const std::string lines = log();
    EXPECT_EQ(count_of(lines, c.logged), 1u) << lines;
    EXPECT_NE(lines.find("ERROR"), std::string::npos) << lines;
  }
}

TEST_F(HlReplies, ControlFramesAreSilent) {
  post(5, {order(11)});
  trade_frame(R"({"channel":"pong"})");
  trade_frame(R"({"channel":"subscriptionResponse","data":{"method":"subscribe"}})");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(log(), "");
  EXPECT_EQ(side().malformed_frames, 0u);
  EXPECT_EQ(venue->post_slot(5).post_id, 5u);
}

TEST_F(HlReplies, UnreadableFramesLeaveTheirPostWaiting) {
  std::string statuses41;
  for (int i = 0; i < 41; ++i) statuses41 += i == 0 ? "\"success\"" : ",\"success\"";
  const std::vector<std::string> frames = {
      post_reply(5, ok_payload(statuses41)),
      post_reply(5, ok_payload(R"({"resting":{"oid":"7"}})")),
      post_reply(5, R"({"response":"no status"})"),
      post_reply(5, ok_payload(R"({"filled":{"totalSz":"x","oid":7}})")),
      "<html>502 Bad Gateway</html>",
      post_reply(5, ok_payload(R"({"resting":{"oid":7}})")).substr(0, 60),
  };
  uint64_t n = 0;
  for (const std::string& f : frames) {
    SCOPED_TRACE(f);
    put(shadow(11));
    post(5, {order(11)});
    trade_frame(f);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(side().malformed_frames, ++n);
    EXPECT_EQ(venue->post_slot(5).post_id, 5u);
    EXPECT_TRUE(has_shadow(11));
    const std::string lines = log();
    EXPECT_EQ(count_of(lines, "hl: unreadable trade frame: " + f.substr(0, 40)), 1u) << lines;
  }
}

// ---- POST /exchange ----

// A written action without a readable answer (a gateway's page, a body cut short, the
// transport lost after the write) may have been carried out, its cancel too: no event,
// every shadow stays, a WARN per order and a round.
TEST_F(HlReplies, RestAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    net::NetError error;
    bool written;
    std::vector<Want> events;
    std::vector<WantShadow> after;
    uint64_t failures;
    uint64_t unknown;
    bool reconcile;
  };
  const net::NetError none = net::NetError::none;
  const net::NetError timeout = net::NetError::timeout;
  const std::string margin = "Insufficient margin to place order. asset=0";
  const std::vector<Case> cases = {
      {"accepted",
       200,
       ok_payload(R"({"resting":{"oid":7}},{"filled":{"totalSz":"0.01","avgPx":"1","oid":8}},"success")"),
       none,
       true,
       {{5, 11, 0, "7"}, {5, 12, 0, "8"}},
       {{11, true, 7, true, true}, {12, true, 8, true, true}, {30, true, 70, true, true}},
       0,
       0,
       false},
      {"refused with HTTP 200",
       200,
       err_payload(margin),
       none,
       true,
       {{6, 11, 66, margin}, {6, 12, 66, margin}, {8, 30, 66, margin}},
       {{11, false}, {12, false}, {30, true, 70, true, true}},
       0,
       0,
       false},
      {"a gateway's error page",
       502,
       "<html><body><h1>502 Bad Gateway</h1></body></html>",
       none,
       true,
       {},
       {{11, true}, {12, true}, {30, true, 70, true, true}},
       1,
       3,
       true},
      {"a body cut short",
       200,
       ok_payload(R"({"resting":{"oid":7}})").substr(0, 30),
       none,
       true,
       {},
       {{11, true}, {12, true}, {30, true, 70, true, true}},
       1,
       3,
       true},
      {"lost after it was written",
       0,
       "",
       timeout,
       true,
       {},
       {{11, true}, {12, true}, {30, true, 70, true, true}},
       1,
       3,
       true},
      {"failed before it was written",
       0,
       "",
       net::NetError::syscall,
       false,
       {{6, 11, 64, "transport error"}, {6, 12, 64, "transport error"},
        {8, 30, 64, "transport error"}},
       {{11, false}, {12, false}, {30, true, 70, true, true}},
       1,
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(hl_trading_config());
    // The stream is up: an accepted cancel is its to report.
    venue->set_private_link_for_test(2);
    put(shadow(11));
    put(shadow(12));
    put(shadow(30, 70, true, true));
    mark(11);
    mark(12);
    const Pending p = pending({order(11), order(12), cancel_of(30)});
    net::HttpResponse r = hl_http(c.status, c.body);
    r.error = c.error;
    const uint64_t before = asks();
    venue->on_exchange_reply(p, r, c.written);
    expect_events(events(), c.events);
    expect_shadows(c.after);
    EXPECT_TRUE(answered(11));
    EXPECT_TRUE(answered(12));
    EXPECT_EQ(venue->rest_replies(), 1u);
    EXPECT_EQ(venue->rest_failures(), c.failures);
    EXPECT_EQ(venue->trade_counters().unknown_outcomes, c.unknown);
    EXPECT_EQ(asks() > before, c.reconcile);
    if (c.unknown != 0) {
      EXPECT_NE(log().find("hl: cancel of order qv00000000001e outcome unknown"),
                std::string::npos);
    }
  }
}

// ---- the address budget ----

TEST_F(HlReplies, RateLimitErrorsPauseTwiceAndReadTheBudgetOnce) {
  const std::string text = "Too many cumulative requests sent";
  venue->on_venue_error(2, text);
  mono_ns += 1'000'000;
  venue->on_venue_error(2, text);
  EXPECT_EQ(venue->rate().penalties, 2u);
  EXPECT_GE(venue->rate().paused_until, mono_ns + 10'000'000'000);
  EXPECT_EQ(side().rate_limited, 2u);
  EXPECT_EQ(count_of(log(), "hl: rate limited (" + text + "); cooling down 10 s"), 2u);
  // The second refresh is dropped while the first is in flight.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].method, "POST");
  EXPECT_EQ(rest[0].target, "/info");
  EXPECT_NE(rest[0].body.find(R"("type":"userRateLimit")"), std::string::npos) << rest[0].body;
  EXPECT_NE(rest[0].body.find(kHlAccount), std::string::npos) << rest[0].body;
  EXPECT_TRUE(side().budget_in_flight);
  // Once answered, the next error reads it again.
  ASSERT_TRUE(answer("/info", 200, R"({"nRequestsUsed":10,"nRequestsCap":10000})"));
  EXPECT_FALSE(side().budget_in_flight);
  venue->on_venue_error(2, text);
  EXPECT_EQ(rest.size(), 2u);
}

TEST_F(HlReplies, BudgetReplies) {
  struct Case {
    const char* name;
    bool known_before;
    int status;
    const char* body;
    AddressBudget after;
    const char* logged;  // null: nothing logged
  };
  const AddressBudget old{5000, 100, true};
  const Case cases[] = {
      {"comfortable", true, 200, R"({"cumVlm":"1.0","nRequestsUsed":1200,"nRequestsCap":10000})",
       {10000, 1200, true}, nullptr},
      {"close to the reserve", true, 200, R"({"nRequestsUsed":9700,"nRequestsCap":10000})",
       {10000, 9700, true}, "hl: request budget 9700 of 10000 used (300 left)"},
      {"exactly twice the reserve", true, 200, R"({"nRequestsUsed":9600,"nRequestsCap":10000})",
       {10000, 9600, true}, "hl: request budget 9600 of 10000 used (400 left)"},
      {"with a surplus", true, 200,
       R"({"nRequestsUsed":10100,"nRequestsCap":10000,"nRequestsSurplus":500})",
       {10500, 10100, true}, "hl: request budget 10100 of 10000 used (400 left)"},
      {"first known", false, 200, R"({"nRequestsUsed":1200,"nRequestsCap":10000})",
       {10000, 1200, true}, "hl: request budget 1200 of 10000 used (8800 left)"},
      {"failed", true, 500, R"({"nRequestsUsed":1,"nRequestsCap":2})", old, nullptr},
      {"unreadable", true, 200, R"({"nRequestsUsed":1})", old, nullptr},
      {"figures no account has", true, 200,
       R"({"nRequestsUsed":-9223372036854775807,"nRequestsCap":9223372036854775807})", old,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(hl_trading_config());
    AddressBudget b = old;
    b.known = c.known_before;
    venue->set_address_budget_for_test(b);
    venue->refresh_rate_limit();
    ASSERT_EQ(rest.size(), 1u);
    ASSERT_TRUE(answer("/info", c.status, c.body));
    const AddressBudget& got = venue->address_budget();
    EXPECT_EQ(got.limit, c.after.limit);
    EXPECT_EQ(got.used, c.after.used);
    EXPECT_EQ(got.known, c.after.known);
    EXPECT_FALSE(side().budget_in_flight);
    const std::string lines = log();
    if (c.logged == nullptr) {
      EXPECT_EQ(count_of(lines, "request budget"), 0u) << lines;
    } else {
      EXPECT_EQ(count_of(lines, c.logged), 1u) << lines;
    }
  }
}

TEST_F(HlReplies, NoBudgetQueryWithoutAnAccountOrInADryRun) {
  HyperliquidVenueConfig dry = hl_trading_config();
  dry.dry_run = true;
  HyperliquidVenueConfig no_account = hl_trading_config();
  no_account.api_key.clear();
  no_account.api_secret.clear();
  for (const HyperliquidVenueConfig& c : {dry, no_account}) {
    make(c);
    venue->refresh_rate_limit();
    EXPECT_TRUE(rest.empty());
    EXPECT_FALSE(side().budget_in_flight);
  }
  // A road that refuses the query leaves none in flight.
  make(hl_trading_config());
  rest_accepts = false;
  venue->refresh_rate_limit();
  EXPECT_FALSE(side().budget_in_flight);
  rest_accepts = true;
  venue->refresh_rate_limit();
  EXPECT_EQ(rest.size(), 1u);
}

// ---- venue-error reactions ----

TEST_F(HlReplies, ErrorClassReactions) {
  struct Case {
    uint8_t error_class;
    int64_t paused_for;  // 0: not paused
    bool reconcile;
    bool fatal;
  };
  const Case cases[] = {
      {0, 0, false, false}, {1, 1'000'000'000, false, false}, {3, 0, false, false},
      {4, 0, true, false},  {5, 0, false, false},             {6, 0, false, true},
      {7, 0, false, true},  {9, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.error_class));
    make(hl_trading_config());
    const uint64_t before = asks();
    venue->on_venue_error(c.error_class, "some venue text");
    EXPECT_EQ(venue->rate().paused_until, c.paused_for == 0 ? 0 : mono_ns + c.paused_for);
    EXPECT_EQ(asks() > before, c.reconcile);
    EXPECT_EQ(venue->fatal(), c.fatal);
    EXPECT_TRUE(rest.empty());
    const std::vector<HlEvent> ev = events();
    EXPECT_EQ(ev.size(), c.fatal ? 1u : 0u);
    const std::string lines = log();
    EXPECT_EQ(count_of(lines, "hl: fatal venue error (some venue text); order entry disabled"),
              c.fatal ? 1u : 0u)
        << lines;
  }
}

TEST_F(HlReplies, AFatalErrorAsksForTheKillOnce) {
  post(5, {order(11)});
  trade_frame(post_reply(5, err_payload("User or API Wallet 0xab does not exist.")));
  venue->on_venue_error(7, "Must deposit before performing actions.");
  const std::vector<HlEvent> ev = events();
  ASSERT_EQ(types(ev), (std::vector<int>{6, 13}));
  EXPECT_EQ(ev[1].bytes[kKillCommandAt], kControlKillVenue);
  EXPECT_EQ(ev[1].bytes[kKillReasonAt], static_cast<uint8_t>(KillReason::VenueFatal));
  EXPECT_TRUE(venue->fatal());
  EXPECT_EQ(count_of(log(), "order entry disabled"), 2u);
}

// Every order and cancel error Hyperliquid documents
// (https://hyperliquid.gitbook.io/hyperliquid-docs/for-developers/api/error-responses, its
// error type after each row), and statuses of shapes the exchange endpoint's page
// (https://hyperliquid.gitbook.io/hyperliquid-docs/for-developers/api/exchange-endpoint:
// "resting", "filled", "error", and "success" for a cancel) does not show, driven through a
// post reply as a new order, a modify and a cancel.
TEST_F(HlReplies, DocumentedErrorTable) {
  enum Outcome {
    kRefused,  // a reject (cancel-reject) with the venue's text
    kUnknown,  // no event, shadows kept, a WARN and a round
    kGone,     // a cancel: never placed, canceled or filled; its executions decide
  };
  struct Row {
    const char* text;
    Outcome outcome;
    const char* status = nullptr;  // the status as sent; {"error":text} when null
  };
  const Row rows[] = {
      {"Price must be divisible by tick size.", kRefused},      // Tick
      {"Order must have minimum value of $10.", kRefused},      // MinTradeNtl
      {"Order must have minimum value of 10 USDC.", kRefused},  // MinTradeSpotNtl
      {"Insufficient margin to place order.", kRefused},        // PerpMargin
      {"Reduce only order would increase position.", kRefused},  // ReduceOnly
      {"Post only order would have immediately matched, bbo was 50000@50001.", kRefused},  // BadAloPx
      {"Order could not immediately match against any resting orders.", kRefused},  // IocCancel
      {"Invalid TP/SL price.", kRefused},                                           // BadTriggerPx
      {"No liquidity available for market order.", kRefused},  // MarketOrderNoLiquidity
      // PositionIncreaseAtOpenInterestCap and PositionFlipAtOpenInterestCap alike:
      {"Order would increase open interest while open interest is capped", kRefused},
      // TooAggressiveAtOpenInterestCap:
      {"Order rejected due to price more aggressive than oracle while at open interest cap",
       kRefused},
      {"Order would increase open interest too quickly", kRefused},            // OpenInterestIncrease
      {"(Spot-only) Order has insufficient spot balance to trade", kRefused},  // InsufficientSpotBalance
      {"Order price too far from oracle", kRefused},                           // Oracle
      // PerpMaxPosition:
      {"Order would cause position to exceed margin tier limit at current leverage", kRefused},
      {"Order was never placed, already canceled, or filled.", kGone},  // MissingOrder
      // A text the page does not list: the entry may have been carried out.
      {"Something the venue has never documented.", kUnknown},
      // Shapes the page does not show: no proof the entry was refused.
      {"an undocumented string", kUnknown, R"("parkedSomewhere")"},
      {"an empty object", kUnknown, "{}"},
      {"an object of an undocumented key", kUnknown, R"({"queued":{"oid":7}})"},
  };
  for (const Row& r : rows) {
    for (const int road : {0, 2, 1}) {  // new order, modify, cancel
      SCOPED_TRACE(std::string(r.text) + " road " + std::to_string(road));
      if (r.outcome == kGone && road != 1) continue;
      make(hl_trading_config());
      const Entry e = road == 0 ? order(11) : road == 2 ? modify(21, 20) : cancel_of(20);
      put(shadow(20, 50, true, true));
      if (road == 0) put(shadow(11));
      if (road == 2) put(shadow(21));
      if (road != 1) mark(e.client_order_id);
      (void)events();
      (void)log();
      const uint64_t asked = asks();
      Pending& slot = post(5, {});
      slot.entries[slot.count++] = e;
      const std::string status = r.status != nullptr
                                     ? std::string(r.status)
                                     : std::string(R"({"error":")") + r.text + R"("})";
      trade_frame(post_reply(5, ok_payload(status)));
      const std::vector<HlEvent> got = events();
      const std::string text = log();
      EXPECT_NE(venue->shadows().find(20), nullptr);
      if (r.outcome == kUnknown) {
        EXPECT_TRUE(got.empty());
        EXPECT_NE(venue->shadows().find(e.client_order_id), nullptr);
        EXPECT_EQ(count_of(text, "outcome unknown"), 1u) << text;
        EXPECT_GT(asks(), asked);
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].type, road == 1 ? 8 : 6);
      EXPECT_EQ(got[0].client, e.client_order_id);
      EXPECT_EQ(got[0].text, std::string(r.text).substr(0, 40));
      EXPECT_EQ(count_of(text, "outcome unknown"), 0u) << text;
      if (road != 1) {
        EXPECT_EQ(venue->shadows().find(e.client_order_id), nullptr);
      }
      EXPECT_EQ(got[0].reason == static_cast<int>(RejectReason::VenueUnknownOrder),
                r.outcome == kGone);
      if (road == 1) {
        EXPECT_EQ(got[0].bytes[73], r.outcome == kGone ? kRejectOutcomeOpen : 0);
      }
      if (r.outcome == kGone) {
        EXPECT_GT(asks(), asked);
      }
    }
  }
}

}  // namespace replies_test
}  // namespace quovix::venues::hyperliquid::test
