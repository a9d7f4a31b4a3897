// The private connection of a trading Hyperliquid venue without a peer: its link states
// and the rounds they ask for; the three user subscriptions and Live on their third
// answer; order updates, fills and fundings held against the order shadows (an ack, a
// reject or a cancel told once, whichever side tells first); orders not ours; repeated
// trades; malformed frames, a full staging area and a full ring.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "hl_trading_rig.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "venues/hyperliquid/hl_guard_side.hpp"
#include "venues/hyperliquid/hl_private_side.hpp"

namespace quovix::venues::hyperliquid::test {
namespace private_test {

using ::quovix::test::count_of;

// The venue's cloid text of a client order id.
std::string pv_cloid(uint64_t id) {
  // Sixteen fixed digits come first, then the id as sixteen hex digits padded with zeros, so 0x2a
  // gives 0x7176000000000000000000000000002a. That is 34 characters, which with the terminator
  // fits the 40 bytes.
  char text[40];
  std::snprintf(text, sizeof text, "0x7176000000000000%016llx",
                static_cast<unsigned long long>(id));
  return text;
}

// One orderUpdates entry; cloid "" leaves the member out.
std::string pv_update(std::string_view status, std::string_view cloid, uint64_t oid = 91,
                      std::string_view sz = "0.25", std::string_view orig_sz = "1.0",
                      std::string_view coin = "BTC") {
  // The default sizes leave 0.25 open of an original 1.0, which is where the canceled size of 0.75
  // in the table of updates comes from. The order's closing brace is added only after the optional
  // cloid.
  std::string order = R"({"coin":")" + std::string(coin) +
                      R"(","side":"B","limitPx":"50000.0","sz":")" + std::string(sz) +
                      R"(","oid":)" + std::to_string(oid) +
                      R"(,"timestamp":1700000000000,"origSz":")" + std::string(orig_sz) + '"';
  if (!cloid.empty()) order += R"(,"cloid":")" + std::string(cloid) + '"';
  return R"({"order":)" + order + R"(},"status":")" + std::string(status) +
         R"(","statusTimestamp":1700000000100})";
}

// Entries keep their order inside one frame, which the malformed and overflow tests rely on. An
// empty list gives a valid frame with an empty data array.
std::string pv_updates(const std::vector<std::string>& entries) {
  std::string list;
  for (const std::string& e : entries) list += (list.empty() ? "" : ",") + e;
  return R"({"channel":"orderUpdates","data":[)" + list + "]}";
}

// The side goes into the text unchecked, so a test can pass a value such as "X" to make a fill the
// decoder refuses. The oid stays 91 whichever cloid is given.
std::string pv_fill(std::string_view sz, uint64_t tid, std::string_view cloid,
                    std::string_view side = "B") {
  std::string f = R"({"coin":"BTC","px":"50000.5","sz":")" + std::string(sz) + R"(","side":")" +
                  std::string(side) +
                  R"(","time":1700000000200,"startPosition":"0.0","dir":"Open Long",)"
                  R"("closedPnl":"0.0","hash":"0xab","oid":91,"crossed":true,"fee":"0.02",)"
                  R"("tid":)" +
                  std::to_string(tid) + R"(,"feeToken":"USDC")";
  if (!cloid.empty()) f += R"(,"cloid":")" + std::string(cloid) + '"';
  return f + "}";
}

// isSnapshot is always written ahead of the fills here; a test that needs the flag after them
// builds its own frame.
std::string pv_fills(const std::vector<std::string>& fills, bool snapshot = false) {
  std::string list;
  for (const std::string& f : fills) list += (list.empty() ? "" : ",") + f;
  return std::string(R"({"channel":"userFills","data":{"isSnapshot":)") +
         (snapshot ? "true" : "false") + R"(,"user":")" + std::string(kHlAccount) +
         R"(","fills":[)" + list + "]}}";
}

// The same userFills answer is delivered repeatedly to stand for all three subscriptions. The
// count therefore moves per answer received, not per distinct channel named in it.
constexpr std::string_view kPvAnswer =
    R"({"channel":"subscriptionResponse","data":{"method":"subscribe","subscription":{"type":"userFills","user":"0x1111111111111111111111111111111111111111"}}})";

// Fixture that drives the venue by hand: tests call on_private_state, on_private_open and
// private_frame, then compare events(), log() and the shadows. Tables that call make() per case
// start with fresh counters and can expect absolute values; tests that keep one venue across steps
// compare differences or running totals.
class HlPrivate : public HlTradingRig {
 protected:
  HyperliquidVenue::PrivateSide& side() { return venue->private_side(); }

  // A shadow of an order of qty sent at wall time sent_ns.
  OrderShadow& shadow(uint64_t id, int64_t qty = kHlE8, int64_t filled = 0) {
    // The caller gets a reference to the stored shadow, not to this local, so a test can set
    // acked, replaced or sent_ns afterwards and the venue sees it. Wall time is in milliseconds
    // and is multiplied by 1'000'000 to give nanoseconds.
    OrderShadow s;
    s.key = id;
    s.instrument = kHlBtc;
    s.quantity = qty;
    s.filled = filled;
    s.sent_ns = kHlWallMs * 1'000'000;
    OrderShadow* at = venue->shadows().put(s);
    EXPECT_NE(at, nullptr);
    return *at;
  }
  static int64_t i64(const HlEvent& e, std::size_t offset) {
    return at<int64_t>(e.bytes.data(), offset);
  }
  uint8_t user_state() {
    // The status has to be published before it is read, or the figure would be the one from an
    // earlier publication.
    venue->publish_status();
    return venue->read_status().user_state;
  }
  // Rounds need a connected venue with its driver on (connect's part); a mark answered
  // gives an ordinary round a window a start-up sweep does not have.
  void rounds_on() {
    // The driver is reset so that a round asked earlier in the test cannot be taken for one asked
    // after this call. The answered mark matters to round_reason, which tells an ordinary round
    // from a sweep by a window whose client order id is not zero.
    venue->set_connected_for_test(true);
    venue->reconcile_driver().reset();
    venue->reconcile_driver().set_enabled(true);
    venue->marks().note_sent(0x77, mono_ns);
    venue->marks().answer(0x77);
  }
  // The reason of the round asked since rounds_on (0: none), whether the snapshot
  // request went out or could not be asked for.
  uint8_t round_reason() {
    ReconcileDriver& d = venue->reconcile_driver();
    // A round that is still replaying is first moved on with a replay reported as not done, since
    // the checks below look at the stage after it.
    if (d.replaying()) d.on_replay_done(false);
    // With a request in flight the window decides: client order id 0 means the start-up sweep.
    // Otherwise the round could not be asked for and its reason is read from the pending retry,
    // which is 0 when there was no round at all.
    if (d.in_flight()) {
      return d.window().client_order_id == 0 ? kReconcileStartupSweep : kReconcileOrdinary;
    }
    return d.retry_reason();
  }
  // A running total for the venue, so a test that shares a venue between steps takes it before and
  // after.
  uint64_t asks() const { return venue->trade_counters().reconcile_asks; }
};

// ---- link states ----

TEST_F(HlPrivate, ConnectionStatesBecomeLinkStatesAndEvents) {
  // The loss is tied to having been Live. For 5, 6, 7, 8, 1 the 7 publishes 2, the 8 publishes
  // nothing, and the 1 ends the stale connection and publishes 0. In 1, 5, 6, 10, 0 there was no
  // Live, so neither an event nor a log line follows.
  const struct Case {
    const char* name;
    std::vector<uint8_t> states;
    // The link events in order: 2 for reaching Live, 0 for losing it.
    std::vector<int> published;
    uint8_t link;
    // The user_state figure of the status, which stays 2 while the link is Stale, unlike the link
    // state itself.
    uint8_t figure;
    // How many of the published events are losses; the rest are arrivals at Live.
    std::size_t lost;
  } cases[] = {
      {"attempt to Live", {1, 2, 3, 4, 5, 6, 7}, {2}, kLinkLive, 2, 0},
      {"Live twice", {5, 6, 7, 7}, {2}, kLinkLive, 2, 0},
      {"Live to Stale", {5, 6, 7, 8}, {2}, kLinkStale, 2, 0},
      {"Stale and back", {5, 6, 7, 8, 7}, {2}, kLinkLive, 2, 0},
      {"lost to a back-off", {5, 6, 7, 10}, {2, 0}, kLinkDown, 0, 1},
      {"stale, then a new attempt", {5, 6, 7, 8, 1}, {2, 0}, kLinkConnecting, 1, 1},
      {"closed while Live", {7, 9, 0}, {2, 0}, kLinkDown, 0, 1},
      {"lost twice", {7, 10, 1, 6, 7, 10}, {2, 0, 2, 0}, kLinkDown, 0, 2},
      {"never Live", {1, 5, 6, 10, 0}, {}, kLinkDown, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(hl_trading_config());
    for (const uint8_t s : c.states) venue->on_private_state(s);
    EXPECT_EQ(private_links(events()), c.published);
    EXPECT_EQ(venue->private_link(), c.link);
    EXPECT_EQ(user_state(), c.figure);
    const std::string text = log();
    // Subtracting the losses leaves the arrivals: {2, 0, 2, 0} with two losses expects two Live
    // lines.
    EXPECT_EQ(count_of(text, "hl: private channel -> Live"), c.published.size() - c.lost);
    EXPECT_EQ(count_of(text, "hl: private channel lost"), c.lost);
  }
}

// All steps run on one venue, because what is tested is its memory of having been Live before.
// Their order matters: the last step starts from the Live state the step before it reached, and 8
// then 1 is what makes it a loss.
TEST_F(HlPrivate, TheFirstLiveSweepsALaterOneReconcilesAReturnFromStaleAsksNothing) {
  const struct Step {
    const char* name;
    std::vector<uint8_t> states;
    uint8_t reason;  // 0: no round asked
  } steps[] = {
      {"connecting", {1, 5, 6}, 0},
      {"first Live", {7}, kReconcileStartupSweep},
      {"stale and back", {8, 7}, 0},
      {"lost", {10}, 0},
      {"Live again", {1, 6, 7}, kReconcileOrdinary},
      {"lost while stale, Live again", {8, 1, 7}, kReconcileOrdinary},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Resetting the driver per step keeps the reason of one step from showing up in the next; the
    // venue's own record of an earlier Live is not affected.
    rounds_on();
    const uint64_t before = asks();
    for (const uint8_t st : s.states) venue->on_private_state(st);
    EXPECT_EQ(asks() - before, s.reason == 0 ? 0u : 1u);
    EXPECT_EQ(round_reason(), s.reason);
  }
}

// The private channels carry the fills: a loss owes the replay until a run after the
// return, so that a stop while they are down replays or records the window.
TEST_F(HlPrivate, ALossOwesTheFillsReplayUntilTheChannelIsBack) {
  venue->on_private_state(6);
  venue->on_private_state(7);
  // The first arrival at Live owes nothing; the debt begins with the loss below.
  EXPECT_FALSE(venue->fill_replay().owed());
  venue->on_private_state(10);
  EXPECT_TRUE(venue->fill_replay().owed());
  // The replay needs a starting point as well as the flag, so a loss has to leave a time above
  // zero.
  EXPECT_GT(venue->owed_replay_from(), 0);
  venue->on_private_state(6);
  venue->on_private_state(7);
  EXPECT_TRUE(venue->fill_replay().owed()) << "until a run after the return completes";
  (void)events();
}

TEST_F(HlPrivate, ALossForgetsTheSubscriptionAnswers) {
  venue->on_private_state(6);
  private_frame(kPvAnswer);
  private_frame(kPvAnswer);
  venue->on_private_state(7);
  // Reaching Live in state 7 leaves the count alone, so the reset seen further down belongs to the
  // loss.
  ASSERT_EQ(side().answers, 2u);
  // Stale is no loss.
  venue->on_private_state(8);
  EXPECT_EQ(side().answers, 2u);
  venue->on_private_state(10);
  EXPECT_EQ(side().answers, 0u);
  EXPECT_EQ(private_links(events()), (std::vector<int>{2, 0}));
}

// ---- subscriptions ----

TEST_F(HlPrivate, TheOpenStepSubscribesTheThreeUserChannels) {
  std::vector<std::string> sent;
  // The recorder takes the text of each subscribe message even though there is no connection and
  // the send itself fails.
  venue->record_private_sends_for_test(&sent);
  // One answer is counted beforehand so that the zero after on_private_open shows a reset and not
  // just an untouched counter.
  private_frame(kPvAnswer);
  ASSERT_EQ(side().answers, 1u);
  venue->on_private_open();
  EXPECT_EQ(side().answers, 0u);
  const std::string_view types[] = {"orderUpdates", "userFills", "userFundings"};
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(types[i]);
    // The form of the venue's documented subscribe message.
    EXPECT_EQ(sent[i], R"({"method":"subscribe","subscription":{"type":")" + std::string(types[i]) +
                           R"(","user":")" + std::string(kHlAccount) + R"("}})");
  }
  // Without a connection each one fails on its own and the next is still tried.
  const std::string text = log();
  for (const std::string_view t : types) {
    EXPECT_EQ(count_of(text, "hl: could not subscribe " + std::string(t)), 1u) << text;
  }
  // A failed subscribe is logged but does not stop the venue, in contrast to a missing account
  // address.
  EXPECT_FALSE(venue->fatal());
}

TEST_F(HlPrivate, NoAccountAddressStopsTheVenueAndSubscribesNothing) {
  HyperliquidVenueConfig c = hl_trading_config();
  // Both values are emptied before the venue is made, which leaves it with no account address to
  // put in the subscriptions.
  c.api_key.clear();
  c.api_secret.clear();
  make(c);
  std::vector<std::string> sent;
  venue->record_private_sends_for_test(&sent);
  venue->on_private_open();
  EXPECT_TRUE(sent.empty());
  const std::string text = log();
  EXPECT_EQ(count_of(text, "hl: no account address for the private channels"), 1u) << text;
  EXPECT_EQ(count_of(text, "could not subscribe"), 0u);
  // Nothing was attempted, so there is no subscribe failure in the log, and the venue is marked
  // fatal.
  EXPECT_TRUE(venue->fatal());
}

// The request for Live is made when the count becomes exactly three. The fourth answer raises the
// count but asks nothing more, and a pong or an unknown channel does not count as an answer.
TEST_F(HlPrivate, TheThirdAnswerAsksForLiveOnceAndAReconnectCountsAgain) {
  venue->on_private_open();
  const struct Step {
    std::string frame;
    uint32_t answers;
    uint64_t live_asks;
  } steps[] = {
      {std::string(kPvAnswer), 1, 0},
      {R"({"channel":"pong"})", 1, 0},
      {R"({"channel":"somethingNew","data":{}})", 1, 0},
      {std::string(kPvAnswer), 2, 0},
      {std::string(kPvAnswer), 3, 1},
      {std::string(kPvAnswer), 4, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.frame);
    private_frame(s.frame);
    EXPECT_EQ(side().answers, s.answers);
    EXPECT_EQ(side().counters.live_asks, s.live_asks);
  }
  // The link goes Live, is lost and opens again. The answer count starts over while live_asks
  // keeps its total, so three more answers bring it from 1 to 2.
  venue->on_private_state(7);
  venue->on_private_state(10);
  venue->on_private_state(6);
  venue->on_private_open();
  for (int i = 0; i < 3; ++i) private_frame(kPvAnswer);
  EXPECT_EQ(side().counters.live_asks, 2u);
  // Only the link events; the answers publish nothing.
  EXPECT_EQ(types(events()), (std::vector<int>{14, 14}));
}

// ---- order updates against the shadows ----

TEST_F(HlPrivate, OrderUpdatesAreHeldAgainstTheShadows) {
  constexpr uint64_t kId = 0x2a;
  // Fresh is a shadow with no flags set. Acked means the venue has accepted the order but no ack
  // was published; ReplyAcked means the ack was published too; Replaced means a modify has put
  // another order in its place.
  enum Setup { None, Fresh, Acked, ReplyAcked, Replaced };
  const struct Case {
    const char* name;
    Setup setup;
    std::string status;
    std::vector<int> published;
    bool kept;
    uint8_t acked;        // when kept
    uint8_t ack_emitted;  // when kept
    uint64_t venue_order_id;
  } cases[] = {
      {"open, no shadow", None, "open", {5}, false, 0, 0, 0},
      {"open", Fresh, "open", {5}, true, 1, 1, 91},
      {"open after the reply's ack", ReplyAcked, "open", {}, true, 1, 1, 91},
      {"open of a replaced order", Replaced, "open", {}, true, 0, 0, 0},
      {"rejected", Fresh, "tickRejected", {6}, false, 0, 0, 0},
      {"rejected once accepted", Acked, "perpMarginRejected", {}, true, 1, 0, 0},
      {"rejected, no shadow", None, "rejected", {}, false, 0, 0, 0},
      {"canceled", Acked, "canceled", {7}, false, 0, 0, 0},
      {"canceled, no shadow", None, "canceled", {7}, false, 0, 0, 0},
      {"canceled after a modify replaced it", Replaced, "canceled", {}, false, 0, 0, 0},
      {"ended by the venue", Fresh, "marginCanceled", {10}, false, 0, 0, 0},
      {"scheduled cancel", Acked, "scheduledCancel", {10}, false, 0, 0, 0},
      {"filled", Acked, "filled", {}, true, 1, 0, 0},
      {"triggered", Fresh, "triggered", {}, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(hl_trading_config());
    if (c.setup != None) {
      OrderShadow& s = shadow(kId);
      s.acked = c.setup == Acked || c.setup == ReplyAcked ? 1 : 0;
      s.ack_emitted = c.setup == ReplyAcked ? 1 : 0;
      s.replaced = c.setup == Replaced ? 1 : 0;
    }
    // Taken before the frame so that the counter can be compared with the events read back: each
    // one published is counted once.
    const uint64_t published = venue->trade_counters().events_published;
    private_frame(pv_updates({pv_update(c.status, pv_cloid(kId))}));
    const std::vector<HlEvent> ev = events();
    EXPECT_EQ(types(ev), c.published);
    EXPECT_EQ(venue->trade_counters().events_published - published, c.published.size());
    for (const HlEvent& e : ev) {
      EXPECT_EQ(e.client, kId);
      EXPECT_EQ(e.instrument, kHlBtc);
      // This is the entry's statusTimestamp in milliseconds turned into nanoseconds, not the
      // order's own timestamp.
      EXPECT_EQ(e.venue_ns, 1'700'000'000'100 * 1'000'000);
      if (e.type == 5 || e.type == 7) {
        EXPECT_EQ(e.venue_id, "91");
      }
      // The canceled size is origSz - sz.
      if (e.type == 7 || e.type == 10) {
        // In units of 1e-8: 1.0 less 0.25 is 0.75, hence 75'000'000.
        EXPECT_EQ(i64(e, kCanceledLateQtyAt), 75'000'000);
      }
    }
    // This must stop the test on a mismatch, since the shadow found next is dereferenced.
    ASSERT_EQ(has_shadow(kId), c.kept);
    if (c.kept) {
      const OrderShadow* s = venue->shadows().find(kId);
      EXPECT_EQ(s->acked, c.acked);
      EXPECT_EQ(s->ack_emitted, c.ack_emitted);
      EXPECT_EQ(s->venue_order_id, c.venue_order_id);
    }
    // An order without a shadow is still ours by its cloid and is not counted as foreign.
    EXPECT_EQ(side().counters.foreign, 0u);
  }
}

TEST_F(HlPrivate, AnOpenAfterTheReplysAckRecordsTheOpenLag) {
  OrderShadow& s = shadow(0x2a);
  s.acked = 1;
  s.ack_emitted = 1;
  // Sent 40 ms before the venue's statusTimestamp.
  s.sent_ns = (1'700'000'000'100 - 40) * 1'000'000;
  shadow(0x2b).sent_ns = 0;  // never sent by this process: no figure
  private_frame(pv_updates({pv_update("open", pv_cloid(0x2a)), pv_update("open", pv_cloid(0x2b))}));
  // The one ack belongs to 0x2b, whose ack had not been published. The open of 0x2a yields only
  // the lag of 40 ms.
  EXPECT_EQ(types(events()), std::vector<int>{5});
  EXPECT_EQ(venue->guard_side().open_lags, std::vector<int64_t>{40});
}

TEST_F(HlPrivate, TheOpenOfAModifysOrderMarksTheOrderItReplaces) {
  shadow(0x2a).acked = 1;
  // The link runs from the new order to the old one; the open of 0x2b follows it and sets the flag
  // on 0x2a.
  shadow(0x2b).replaces = 0x2a;
  private_frame(pv_updates({pv_update("open", pv_cloid(0x2b), 92)}));
  EXPECT_EQ(types(events()), std::vector<int>{5});
  ASSERT_TRUE(has_shadow(0x2a));
  EXPECT_EQ(venue->shadows().find(0x2a)->replaced, 1);
  // The old order's end is the modify's doing: the engine hears of it from the new one.
  private_frame(pv_updates({pv_update("canceled", pv_cloid(0x2a), 91)}));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(has_shadow(0x2a));
  EXPECT_TRUE(has_shadow(0x2b));
}

TEST_F(HlPrivate, RejectedStatusesCarryTheirCodes) {
  // Statuses with a reason of their own are mapped; the others ending in a rejection, including
  // the bare "rejected" and the capitalised form, fall to VenueReject. The status text travels
  // with the event unchanged, so the detail is not lost.
  const struct Case {
    const char* status;
    RejectReason reason;
  } cases[] = {
      {"tickRejected", RejectReason::InvalidTick},
      {"minTradeNtlRejected", RejectReason::BelowMinNotional},
      {"oracleRejected", RejectReason::PriceCollar},
      {"badAloPxRejected", RejectReason::PostOnlyWouldCross},
      {"perpMarginRejected", RejectReason::InsufficientBalance},
      {"insufficientSpotBalanceRejected", RejectReason::InsufficientBalance},
      {"rejected", RejectReason::VenueReject},
      {"reduceOnlyRejected", RejectReason::VenueReject},
      {"Rejected", RejectReason::VenueReject},
  };
  uint64_t id = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each status needs a new shadow, because the reject erases it and a reject without one
    // publishes nothing.
    shadow(++id);
    private_frame(pv_updates({pv_update(c.status, pv_cloid(id))}));
    const std::vector<HlEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, 6);
    EXPECT_EQ(ev[0].client, id);
    EXPECT_EQ(ev[0].reason, static_cast<int>(c.reason));
    EXPECT_EQ(ev[0].text, c.status);
    EXPECT_FALSE(has_shadow(id));
  }
}

// Three cloids times four statuses give twelve updates, each raising the foreign count by one. The
// prefix alone does not make an order ours: with id zero behind it the update is still foreign.
TEST_F(HlPrivate, UpdatesOfOrdersNotOursAreIgnoredAndCounted) {
  shadow(0x2a);
  const struct Case {
    const char* name;
    std::string cloid;
  } cases[] = {
      {"no cloid", ""},
      {"another system's cloid", "0x1234567890abcdef1234567890abcdef"},
      {"our prefix, the zero id", pv_cloid(0)},
  };
  uint64_t counted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* status : {"open", "canceled", "rejected", "marginCanceled"}) {
      private_frame(pv_updates({pv_update(status, c.cloid)}));
      EXPECT_TRUE(events().empty()) << status;
      EXPECT_EQ(side().counters.foreign, ++counted);
    }
  }
  // The shadow of a real order stays as it was, so foreign updates are not matched to it by coin
  // or oid.
  EXPECT_TRUE(has_shadow(0x2a));
  EXPECT_EQ(venue->shadows().find(0x2a)->acked, 0);
}

// ---- fills and fundings ----

TEST_F(HlPrivate, FillsCountUpToTheOrderAndTheLastErasesIt) {
  // The order starts half filled: 50'000'000 plus 0.4 gives 90'000'000 with 10'000'000 left, and
  // 0.1 more completes it and erases the shadow. The last fill then finds none, so its cumulative
  // is its own 20'000'000 and its remaining is 0.
  shadow(0x2a, kHlE8, kHlE8 / 2);
  const struct Step {
    const char* size;
    uint64_t tid;
    int64_t cumulative;
    int64_t remaining;
    bool kept;
  } steps[] = {
      {"0.4", 1001, 90'000'000, 10'000'000, true},
      {"0.1", 1002, kHlE8, 0, false},
      // The shadow is gone: the fill stands alone.
      {"0.2", 1003, 20'000'000, 0, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.size);
    private_frame(pv_fills({pv_fill(s.size, s.tid, pv_cloid(0x2a))}));
    const std::vector<HlEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, 9);
    EXPECT_EQ(ev[0].client, 0x2au);
    EXPECT_EQ(i64(ev[0], offsetof(FillEvent, cumulative)), s.cumulative);
    EXPECT_EQ(i64(ev[0], offsetof(FillEvent, remaining)), s.remaining);
    EXPECT_EQ(at<uint64_t>(ev[0].bytes.data(), 24), s.tid);
    EXPECT_EQ(has_shadow(0x2a), s.kept);
  }
}

TEST_F(HlPrivate, ARepeatedTradeIsNotBookedTwice) {
  shadow(0x2a);
  const std::string first = pv_fills({pv_fill("0.4", 5001, pv_cloid(0x2a))});
  private_frame(first);
  std::vector<HlEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  // The trade id goes with the fill, as a number and as text.
  EXPECT_EQ(at<uint64_t>(ev[0].bytes.data(), 24), 5001u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev[0].bytes.data()) +
                            offsetof(FillEvent, execution_id),
                        ev[0].bytes[offsetof(FillEvent, execution_id_len)]),
            "5001");
  // Delivered again, alone or beside a new trade.
  private_frame(first);
  // The repeat is dropped on its own and does not take the new trade in the same frame with it.
  // The order stands at 0.4 + 0.1 = 0.5, and the two repeats so far are counted.
  private_frame(
      pv_fills({pv_fill("0.4", 5001, pv_cloid(0x2a)), pv_fill("0.1", 5002, pv_cloid(0x2a))}));
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(at<uint64_t>(ev[0].bytes.data(), 24), 5002u);
  EXPECT_EQ(i64(ev[0], offsetof(FillEvent, cumulative)), 50'000'000);
  EXPECT_EQ(side().counters.repeated_fills, 2u);
  EXPECT_EQ(venue->shadows().find(0x2a)->filled, 50'000'000);
  // Both sides of one trade share its id: the other side is another fill.
  private_frame(pv_fills({pv_fill("0.4", 5001, "", "A")}));
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].bytes[offsetof(FillEvent, side)], 1);
  EXPECT_EQ(ev[0].client, 0u);
  EXPECT_EQ(i64(ev[0], offsetof(FillEvent, cumulative)), 40'000'000);
  EXPECT_EQ(side().counters.repeated_fills, 2u);
}

TEST_F(HlPrivate, ASnapshotPublishesNothing) {
  shadow(0x2a);
  // When the flag comes after the fills, they have been read before the frame is known to be a
  // snapshot, so nothing may be published until the data object is complete.
  for (const bool flag_first : {true, false}) {
    SCOPED_TRACE(flag_first);
    const std::string fills = R"("fills":[)" + pv_fill("0.4", 7001, pv_cloid(0x2a)) + "]";
    private_frame(flag_first
                      ? R"({"channel":"userFills","data":{"isSnapshot":true,)" + fills + "}}"
                      : R"({"channel":"userFills","data":{)" + fills + R"(,"isSnapshot":true}})");
    EXPECT_TRUE(events().empty());
  }
  EXPECT_EQ(venue->shadows().find(0x2a)->filled, 0);
  EXPECT_EQ(side().decoder.counters.snapshots, 2u);
}

TEST_F(HlPrivate, AFundingIsPostedWithItsAmountAndStamps) {
  // Ticks taken on both sides of the call bracket the receive time, and also bound the stamp,
  // which counts from receipt to publication.
  const uint64_t before = TscClock::tsc_source();
  private_frame(
      R"({"channel":"userFundings","data":{"isSnapshot":false,"user":"0x1111111111111111111111111111111111111111",)"
      R"("fundings":[{"time":1700000000000,"coin":"BTC","usdc":"-1.5","szi":"0.01","fundingRate":"0.0001"}]}})");
  const uint64_t after = TscClock::tsc_source();
  const std::vector<HlEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 27);
  EXPECT_EQ(ev[0].instrument, kHlBtc);
  // The sign is kept: -1.5 in units of 1e-8 is -150'000'000.
  EXPECT_EQ(i64(ev[0], kFundingAmountAt), -150'000'000);
  // The id is built from the funding's time and coin, as the entry carries no id of its own.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev[0].bytes.data()) + kFundingIdAt,
                        ev[0].bytes[kFundingIdLenAt]),
            "1700000000000:BTC");
  // Received and published within the call: the stamp is the ticks between the two.
  const uint64_t received = at<uint64_t>(ev[0].bytes.data(), 48);
  EXPECT_GE(received, before);
  EXPECT_LE(received, after);
  const uint32_t stamp = at<uint32_t>(ev[0].bytes.data(), 56);
  EXPECT_GT(stamp, 0u);
  EXPECT_LE(stamp, after - received);
}

// ---- what goes wrong ----

TEST_F(HlPrivate, AMalformedFramePublishesWhatCameBeforeTheFaultAndReconciles) {
  // In the first two cases the faulty entry stands between a good one for 0x2a and a good one for
  // 0x2b. The first is published and everything from the fault on is dropped, even though the last
  // entry is well formed.
  const struct Case {
    const char* name;
    std::string frame;
    std::vector<int> published;
  } cases[] = {
      {"an update without oid",
       pv_updates(
           {pv_update("canceled", pv_cloid(0x2a)),
            R"({"order":{"coin":"BTC","sz":"0","origSz":"1"},"status":"canceled","statusTimestamp":1})",
            pv_update("canceled", pv_cloid(0x2b))}),
       {7}},
      {"a fill of side X",
       pv_fills({pv_fill("0.4", 1, pv_cloid(0x2a)), pv_fill("0.4", 2, pv_cloid(0x2b), "X"),
                 pv_fill("0.4", 3, pv_cloid(0x2b))}),
       {9}},
      {"an oid as a string",
       pv_updates({R"({"order":{"coin":"BTC","oid":"91","cloid":")" + pv_cloid(0x2a) +
                   R"("},"status":"open","statusTimestamp":1})"}),
       {}},
      {"not JSON", R"({"channel":"orderUpdates","data":[)", {}},
      {"data of the wrong kind", R"({"channel":"userFills","data":[]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(hl_trading_config());
    // It has to follow make(), which gives the case a new venue, and precede the frame, or there
    // would be no driver on to take the request.
    rounds_on();
    shadow(0x2a);
    shadow(0x2b);
    const uint64_t before = asks();
    private_frame(c.frame);
    const std::vector<HlEvent> ev = events();
    EXPECT_EQ(types(ev), c.published);
    for (const HlEvent& e : ev) EXPECT_EQ(e.client, 0x2au);
    // The order after the fault keeps its shadow for the round to settle.
    EXPECT_TRUE(has_shadow(0x2b));
    // The cancel erases the shadow of 0x2a. It survives where nothing was published, and after the
    // fill (type 9), since 0.4 of 1.0 leaves the order open.
    EXPECT_EQ(has_shadow(0x2a), c.published.empty() || c.published[0] == 9);
    EXPECT_EQ(side().decoder.counters.malformed, 1u);
    EXPECT_EQ(count_of(log(), "hl: malformed private frame"), 1u);
    EXPECT_EQ(asks() - before, 1u);
    EXPECT_EQ(round_reason(), kReconcileOrdinary);
  }
}

TEST_F(HlPrivate, MoreEventsThanFitPublishWhatFitsAndReconcile) {
  rounds_on();
  std::vector<std::string> entries;
  // None of these ids has a shadow, yet each open yields an ack, so 258 entries ask for one event
  // more than the 257 that fit. The oid equals the id, which lets the last venue id show where the
  // cut fell.
  for (uint64_t id = 1; id <= 258; ++id) entries.push_back(pv_update("open", pv_cloid(id), id));
  const uint64_t before = asks();
  private_frame(pv_updates(entries));
  const std::vector<HlEvent> ev = events();
  ASSERT_EQ(ev.size(), 257u);
  EXPECT_EQ(ev.front().client, 1u);
  EXPECT_EQ(ev.back().client, 257u);
  EXPECT_EQ(ev.back().venue_id, "257");
  EXPECT_EQ(side().decoder.counters.overflow, 1u);
  EXPECT_EQ(count_of(log(), "hl: a private frame held more events than fit; reconciling"), 1u);
  EXPECT_EQ(asks() - before, 1u);
  EXPECT_EQ(round_reason(), kReconcileOrdinary);
}

TEST_F(HlPrivate, AnAckTheRingRefusesLeavesTheReplyItsTurnAndReconciles) {
  rounds_on();
  shadow(0x2a);
  // The check makes sure the ring really was filled; otherwise the ack would go out and the test
  // would prove nothing.
  ASSERT_GT(fill_event_ring(kEventBytes, 12), 0u);
  const uint64_t before = asks();
  private_frame(pv_updates({pv_update("open", pv_cloid(0x2a))}));
  EXPECT_EQ(venue->trade_counters().events_dropped, 1u);
  EXPECT_EQ(asks() - before, 1u);
  ASSERT_TRUE(has_shadow(0x2a));
  // The acceptance is recorded although its event was refused. With ack_emitted left at 0, the
  // order's reply can still publish the ack.
  EXPECT_EQ(venue->shadows().find(0x2a)->acked, 1);
  EXPECT_EQ(venue->shadows().find(0x2a)->ack_emitted, 0);
}

TEST_F(HlPrivate, ControlFramesPublishNothing) {
  const struct Case {
    const char* name;
    std::string frame;
    std::string line;  // logged once; "" for silence
  } cases[] = {
      {"pong", R"({"channel":"pong"})", ""},
      {"another channel", R"({"channel":"notification","data":{"notification":"x"}})", ""},
      {"a venue error", R"({"channel":"error","data":"Invalid subscription"})",
       "hl: private stream error: Invalid subscription"},
      {"an empty update", pv_updates({}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(hl_trading_config());
    rounds_on();
    private_frame(c.frame);
    EXPECT_TRUE(events().empty());
    const std::string text = log();
    if (c.line.empty()) {
      // Silence means no line with the venue's log prefix at all, not just the absence of an
      // error.
      EXPECT_EQ(count_of(text, "hl: "), 0u) << text;
    } else {
      EXPECT_EQ(count_of(text, c.line), 1u) << text;
    }
    // The venue is new for each case, so the total itself must be zero: even an error frame from
    // the venue asks for no round.
    EXPECT_EQ(asks(), 0u);
    EXPECT_EQ(side().answers, 0u);
  }
}

}  // namespace private_test
}  // namespace quovix::venues::hyperliquid::test
