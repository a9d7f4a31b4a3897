// The private connection of a trading Gate venue without a peer: its link states and the
// rounds they ask for; the login replies and the four signed subscriptions; Live on the
// fourth confirmation; order events and fills under the engine's newest id with the
// shadows kept; acknowledgements told once whichever connection tells first; positions
// kept for the tick and never posted; balance changes; malformed rows, notices and
// dual-mode positions.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/fill_event.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "venues/gate/gate_order_rig.hpp"

namespace quovix::venues::gate::test {
namespace {

using ::quovix::test::count_of;

// Signatures: python3 -c "import hmac,hashlib; print(hmac.new(b'gate-test-secret', TEXT,
// hashlib.sha512).hexdigest())" with TEXT b"channel=<channel>&event=subscribe&time=1700000000".
constexpr std::string_view kPrvSignOrders =
    "50d547b7ac019fe9f866fce71e52cff5d4efae9d252d54842c41f3dddc8b396d"
    "a45b860cbb90b13f4bf95d0777352bde1ecae171319851352e50f4127e088c81";
constexpr std::string_view kPrvSignUserTrades =
    "2ea7cd613e8862c23cecbc0ed913b9b7cdf45bdb22c9aa947ba4a5f9e25c7927"
    "103be6d80f3aac4fa4f90103b8f04086412b2980be0745885af775c0afc749d9";
constexpr std::string_view kPrvSignPositions =
    "cd84a4693e398c9b125fa39dc86c92d89f9489cecda6da707c12c2032381a8bc"
    "1af495ed2433e08bfade6f0bb74a0205f029a3f76563b906caa3b391b8b0e4bb";
constexpr std::string_view kPrvSignBalances =
    "02709c96f46794651198f490d088f9ec90325cd591a7132b7b1dac38c43f61bb"
    "6859ea8691bbdf2e309f34d8dd66b25ab888ca0a5654bb898716c910c64a01d1";

// The venue second of these frames' signatures.
constexpr int64_t kPrvWallMs = 1'700'000'000'250;

// The default ack=false builds a login result; ack=true builds the venue's receipt, which carries
// the same request id and uid but must not count as a login.
std::string prv_login(std::string_view request_id, std::string_view uid, bool ack = false) {
  return R"({"request_id":")" + std::string(request_id) + R"(","ack":)" + (ack ? "true" : "false") +
         R"(,"header":{"response_time":"1700000000100","status":"200","channel":"futures.login",)"
         R"("event":"api"},"data":{"result":{"api_key":"gate-test-key","uid":")" +
         std::string(uid) + R"("}}})";
}

// The label and message under errs are what the expected log line joins, as in "INVALID_KEY
// Invalid key provided"; there is no result object and so no uid.
constexpr std::string_view kPrvLoginRefused =
    R"({"request_id":"login-p","header":{"status":"401","channel":"futures.login","event":"api"},)"
    R"("data":{"errs":{"label":"INVALID_KEY","message":"Invalid key provided"}}})";

// One reply confirms one channel. Success is told by the result's status; a refusal carries an
// error object instead and is written out in its own test.
std::string prv_subscribed(std::string_view channel) {
  return R"({"time":1700000000,"time_ms":1700000000001,"channel":")" + std::string(channel) +
         R"(","event":"subscribe","result":{"status":"success"}})";
}

// Rows are joined with commas in the order given, and that order matters to the tests that mix
// good and bad rows. An empty vector gives "result":[], a well-formed update that holds no event.
std::string prv_update(std::string_view channel, const std::vector<std::string>& rows) {
  std::string list;
  for (const std::string& r : rows) list += (list.empty() ? "" : ",") + r;
  return R"({"time":1700000000,"time_ms":1700000000999,"channel":")" + std::string(channel) +
         R"(","event":"update","result":[)" + list + "]}";
}

// An order row of client id 0x2a (of 1 contract) as futures.orders pushes it.
std::string prv_order(std::string_view status, std::string_view finish_as, std::string_view left,
                      std::string_view text = "t-qv00000000002a") {
  // The size is fixed at 1, so left tells how much was filled: left "0.6" means 0.4 of the
  // contract was traded. The id is a JSON number here, while size and left are strings.
  return R"({"contract":"BTC_USDT","create_time_ms":1700000000100,"finish_as":")" +
         std::string(finish_as) + R"(","id":4872460,"left":")" + std::string(left) +
         R"(","price":"50000","size":"1","status":")" + std::string(status) + R"(","text":")" +
         std::string(text) + R"(","update_time":1700000000100})";
}

// A trade row has no side field: the sign of size tells it, so "-0.5" is a sell of 0.5. The text
// names 0x2a whatever the test does, which is how a fill reaches an order that has since been
// amended to a newer id.
std::string prv_trade(std::string_view size, std::string_view trade_id = "3335259",
                      std::string_view contract = "BTC_USDT") {
  return R"({"id":")" + std::string(trade_id) + R"(","create_time_ms":1700000000200,"contract":")" +
         std::string(contract) + R"(","order_id":"4872460","size":")" + std::string(size) +
         R"(","price":"50000","role":"taker","text":"t-qv00000000002a","fee":"0.01"})";
}

// Size is signed as in the trade rows. Any mode other than the default is there to stop the venue;
// the fixed entry price of 50000.5 shows that half units survive the conversion.
std::string prv_position(std::string_view size, std::string_view mode = "single",
                         std::string_view contract = "BTC_USDT") {
  return R"({"contract":")" + std::string(contract) + R"(","entry_price":"50000.5","mode":")" +
         std::string(mode) + R"(","size":")" + std::string(size) + R"(","time_ms":1700000000300})";
}

// Fixture that feeds the venue states and frames directly, with no socket. events() hands over
// what was posted since its last call, so a test that reads it twice sees each event once; later
// counts depend on the earlier reads.
class GatePrivate : public GateOrderRig {
 protected:
  // Keeps the order of the events. It serves checks that care about one type and should not fail
  // when another type is posted beside it.
  static std::vector<RigOrderEvent> of_type(const std::vector<RigOrderEvent>& all, int type) {
    std::vector<RigOrderEvent> out;
    for (const RigOrderEvent& e : all) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // Rounds need a connected venue with its driver on (connect's part).
  void rounds_on() {
    venue->set_connected_for_test(true);
    venue->reconcile_driver().set_enabled(true);
  }
  bool round_asked() {
    // A round counts as asked while it is in flight or still replaying trades. No reply comes here
    // to finish it, so a test that wants to see a second request has to reset the driver first.
    return venue->reconcile_driver().in_flight() || venue->reconcile_driver().replaying();
  }
  uint8_t user_state() {
    // The status is published first so that the figure read back reflects the state set just
    // before and not an earlier publication.
    venue->publish_status();
    return venue->read_status().user_state;
  }
  // A working order of qty that the venue knows as venue_id (its first id).
  void working(uint64_t id, int64_t qty = kOrdE8, uint64_t venue_id = 0, uint8_t acked = 0) {
    // The row is stored under the engine's newest id, while venue_client_id keeps the id the venue
    // was given. For working(0x2b, kOrdE8, 0x2a) the row sits at 0x2b and an index entry leads
    // from 0x2a to it, so a frame naming 0x2a finds the amended order. Leaving venue_id at 0 means
    // that both ids are the same.
    WorkingOrder w;
    w.instrument = kOrdBtc;
    w.venue_client_id = venue_id != 0 ? venue_id : id;
    w.quantity = qty;
    w.ack_emitted = acked;
    // A failed ASSERT leaves this helper but not the calling test, which would then run on without
    // its order.
    ASSERT_TRUE(venue->order_table().upsert(id, w));
    if (venue_id != 0 && venue_id != id) {
      ASSERT_TRUE(venue->order_table().index(venue_id, id));
    }
  }
  // Returns null once the order has been dropped, so look it up again after each frame instead of
  // keeping the pointer.
  const WorkingOrder* shadow(uint64_t id) const { return venue->order_table().find(id); }
  // Reads a raw 64-bit field out of the event's bytes; use it on fill events only, with an
  // offsetof into FillEvent. Quantities are in units of 1e-8 contract, so 0.4 reads as 40'000'000.
  static int64_t fill_at(const RigOrderEvent& e, std::size_t offset) {
    return at<int64_t>(e.bytes.data(), offset);
  }
  // The venue's user id, as the first login reply gives it.
  void logged_in(std::string_view uid = "10001") {
    // The subscriptions carry this uid in their payload, so a test calls this before
    // on_private_open; without a user id that step stops the venue. The log is read and thrown
    // away to keep the login line out of later counts.
    private_frame(prv_login("login-p", uid));
    ASSERT_EQ(venue->account_user(), uid);
    (void)log();
  }
};

// ---- link states ----

TEST_F(GatePrivate, ConnectionStatesBecomeLinkStatesAndEvents) {
  // In each row, states are fed in order: 5 is the upgrade, 7 Live, 8 Stale and 10 the back-off.
  // published lists the link events, 2 for Live and 0 for a loss. Stale is not a loss: the
  // published figure stays 2 and no event goes out, so coming back from it posts nothing either. A
  // new attempt or upgrade after Live does count as a loss, even with no down state in between.
  const struct Case {
    const char* name;
    std::vector<uint8_t> states;
    std::vector<int> published;
    uint8_t link;
    uint8_t figure;
    std::size_t lost;
  } cases[] = {
      {"attempt to Live", {1, 2, 3, 4, 5, 6, 7}, {2}, kLinkLive, 2, 0},
      {"Live twice", {5, 6, 7, 7}, {2}, kLinkLive, 2, 0},
      {"Live to Stale", {5, 6, 7, 8}, {2}, kLinkStale, 2, 0},
      {"Stale and back", {5, 6, 7, 8, 7}, {2}, kLinkLive, 2, 0},
      {"lost to a back-off", {5, 6, 7, 10}, {2, 0}, kLinkDown, 0, 1},
      {"stale, then a new attempt", {5, 6, 7, 8, 1}, {2, 0}, kLinkConnecting, 1, 1},
      {"a new upgrade while Live", {5, 6, 7, 5}, {2, 0}, kLinkConnecting, 1, 1},
      {"closed while Live", {7, 9, 0}, {2, 0}, kLinkDown, 0, 1},
      {"never Live", {1, 5, 6, 10, 0}, {}, kLinkDown, 0, 0},
  };
  // The venue is rebuilt for each row, since whether it has been Live decides if a later down
  // state is a loss. In "closed while Live" the states 9 and 0 both mean down, yet one event and
  // one log line are expected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(rig_order_config());
    std::size_t upgrades = 0;
    for (const uint8_t s : c.states) {
      venue->on_private_state(s);
      // Adds 1 for each state 5. "a new upgrade while Live" has two of them, so two failed login
      // requests must be logged.
      upgrades += s == 5;
    }
    EXPECT_EQ(private_links(events()), c.published);
    EXPECT_EQ(venue->private_link(), c.link);
    EXPECT_EQ(user_state(), c.figure);
    const std::string text = log();
    // One line is expected even where 7 arrives twice or follows a Stale, because the channel
    // became Live once.
    EXPECT_EQ(count_of(text, "gt: private channel -> Live"), c.published.empty() ? 0u : 1u);
    EXPECT_EQ(count_of(text, "gt: private channel lost"), c.lost);
    // Every upgrade logs in again (here without a connection to carry it).
    EXPECT_EQ(count_of(text, "gt: could not send the login request"), upgrades);
  }
}

TEST_F(GatePrivate, EveryLiveAsksARoundButAReturnFromStale) {
  rounds_on();
  // Two passes show that asking is tied to each new Live and not just to the first. The upgrade
  // and the state after it must leave the driver idle.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    venue->on_private_state(5);
    venue->on_private_state(6);
    EXPECT_FALSE(round_asked());
    venue->on_private_state(7);
    EXPECT_TRUE(round_asked());
    // The round of this Live is over; the next one asks again.
    venue->reconcile_driver().reset();
    venue->reconcile_driver().set_enabled(true);
    // Losing the channel makes the next 7 a new Live; without it the second pass would repeat a
    // state the venue is already in.
    venue->on_private_state(10);
  }
  venue->on_private_state(5);
  venue->on_private_state(7);
  // Clears the round that the Live above asked for, so the final check can see only one caused by
  // the return from Stale.
  venue->reconcile_driver().reset();
  // The driver has to be on here: with it off the EXPECT_FALSE below would pass without testing
  // anything.
  venue->reconcile_driver().set_enabled(true);
  venue->on_private_state(8);
  venue->on_private_state(7);
  EXPECT_FALSE(round_asked());
}

// The private channel carries the fills: its loss owes the trades replay until a run after
// its return, so that a stop while it is down replays or records the window.
TEST_F(GatePrivate, ALossOwesTheReplayUntilTheChannelIsBack) {
  // rounds_on is not called in this test, so no run can complete between the steps and settle the
  // debt early.
  venue->on_private_state(5);
  venue->on_private_state(7);
  EXPECT_FALSE(venue->trade_replay().owed());
  venue->on_private_state(10);
  EXPECT_TRUE(venue->trade_replay().owed());
  venue->on_private_state(5);
  venue->on_private_state(7);
  EXPECT_TRUE(venue->trade_replay().owed()) << "until a run after the return completes";
  (void)events();
}

TEST_F(GatePrivate, ALossForgetsTheSubscribeReplies) {
  logged_in();
  venue->on_private_state(5);
  venue->on_private_state(6);
  // All four replies name the same channel and the count still reaches 4: it counts replies, not
  // distinct channels. That is why it has to start from zero after a loss, or old replies would
  // make up for subscriptions not yet confirmed.
  for (int i = 0; i < 4; ++i) private_frame(prv_subscribed("futures.orders"));
  venue->on_private_state(7);
  EXPECT_EQ(venue->private_subscribe_acks(), 4u);
  venue->on_private_state(10);
  EXPECT_EQ(venue->private_subscribe_acks(), 0u);
}

// ---- login and subscriptions ----

TEST_F(GatePrivate, OnlyThePrivateLoginResultCounts) {
  // The request id picks the frame: only "login-p" is a private login, and even then not while ack
  // is true. The first uid stays the account's user; a later login is logged with its own uid but
  // changes nothing. An empty uid is no failure at this point, it becomes fatal when the open step
  // needs it.
  const struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string user;
    std::string line;  // logged once
    bool fatal;
  } cases[] = {
      {"first login names the user",
       {prv_login("login-p", "10001")},
       "10001",
       "gt: private stream logged in (uid 10001)",
       false},
      {"a later login keeps the first user",
       {prv_login("login-p", "10001"), prv_login("login-p", "20002")},
       "10001",
       "gt: private stream logged in (uid 20002)",
       false},
      {"a login naming no user",
       {prv_login("login-p", "")},
       "",
       "gt: private stream logged in (uid )",
       false},
      {"the trade connection's id", {prv_login("login-t", "10001")}, "", "", false},
      {"another request id", {prv_login("nqv00000000002a", "10001")}, "", "", false},
      {"the venue's receipt", {prv_login("login-p", "10001", true)}, "", "", false},
      {"refused",
       {std::string(kPrvLoginRefused)},
       "",
       "gt: private login failed: INVALID_KEY Invalid key provided",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(rig_order_config());
    for (const std::string& f : c.frames) private_frame(f);
    EXPECT_EQ(venue->account_user(), c.user);
    const std::string text = log();
    if (!c.line.empty()) {
      EXPECT_EQ(count_of(text, c.line), 1u) << text;
    } else {
      // The short prefix catches any line about the private stream, so an ignored frame must leave
      // no trace of either a login or a failure.
      EXPECT_EQ(count_of(text, "gt: private "), 0u) << text;
    }
    EXPECT_EQ(venue->venue_fatal(), c.fatal);
    // A refusal asks the engine to kill the venue (type 13); nothing else is posted.
    EXPECT_EQ(types(events()), c.fatal ? std::vector<int>{13} : std::vector<int>{});
  }
}

TEST_F(GatePrivate, TheOpenStepSubscribesFourSignedChannels) {
  // The clock stands 250 ms past the second, and the frames must carry 1700000000:
  // 1'700'000'000'250 / 1000 without its remainder. The signature covers that same second, so a
  // rounded or differently read time would break all four digests.
  wall_ms = kPrvWallMs;
  logged_in();
  std::vector<std::string> sent;
  // The recorder gets each frame even though no connection exists to carry it, which lets the
  // exact bytes and the failed send be checked in one run.
  venue->record_private_sends_for_test(&sent);
  // A reply counted before the open step stands for one left from an earlier session; the step
  // must clear it, or three new replies would be enough for Live.
  private_frame(prv_subscribed("futures.orders"));
  ASSERT_EQ(venue->private_subscribe_acks(), 1u);
  venue->on_private_open();
  EXPECT_EQ(venue->private_subscribe_acks(), 0u);
  // The order of the rows is the order of sending. The balances payload holds the user id alone,
  // while the other three add "!all" for the contracts.
  const struct {
    std::string_view channel;
    std::string_view payload;
    std::string_view sign;
  } expected[] = {
      {"futures.orders", R"(["10001","!all"])", kPrvSignOrders},
      {"futures.usertrades", R"(["10001","!all"])", kPrvSignUserTrades},
      {"futures.positions", R"(["10001","!all"])", kPrvSignPositions},
      {"futures.balances", R"(["10001"])", kPrvSignBalances},
  };
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(expected[i].channel);
    EXPECT_EQ(sent[i],
              std::string(R"({"time":1700000000,"channel":")") + std::string(expected[i].channel) +
                  R"(","event":"subscribe","payload":)" + std::string(expected[i].payload) +
                  R"(,"auth":{"method":"api_key","KEY":"gate-test-key","SIGN":")" +
                  std::string(expected[i].sign) + R"("}})");
  }
  // Without a connection each is reported and the next still tried.
  const std::string text = log();
  for (const auto& e : expected) {
    EXPECT_EQ(count_of(text, "gt: could not subscribe " + std::string(e.channel)), 1u);
  }
  // A subscription that could not be sent is logged and does not stop the venue, unlike one that
  // the venue refuses.
  EXPECT_FALSE(venue->venue_fatal());
}

TEST_F(GatePrivate, NoUserIdStopsTheVenueAndSubscribesNothing) {
  std::vector<std::string> sent;
  venue->record_private_sends_for_test(&sent);
  // No login came before, so account_user is empty. The step has to give up before it builds a
  // frame: neither the recorder nor the "could not subscribe" line may show an attempt.
  venue->on_private_open();
  EXPECT_TRUE(sent.empty());
  const std::string text = log();
  EXPECT_EQ(count_of(text, "gt: no user id for the private channels"), 1u);
  EXPECT_EQ(count_of(text, "could not subscribe"), 0u);
  EXPECT_TRUE(venue->venue_fatal());
}

TEST_F(GatePrivate, TheFourthSubscribeReplyMarksTheSessionLive) {
  logged_in();
  venue->on_private_open();
  const std::string channels[] = {"futures.orders", "futures.usertrades", "futures.positions",
                                  "futures.balances", "futures.orders"};
  // Indexed by reply: the request to mark the session Live comes with the fourth and is not
  // repeated by the fifth, although the reply count goes on to 5.
  const uint64_t asks_after[] = {0, 0, 0, 1, 1};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    private_frame(prv_subscribed(channels[i]));
    EXPECT_EQ(venue->private_subscribe_acks(), i + 1);
    EXPECT_EQ(venue->private_live_asks(), asks_after[i]);
  }
  // The replies post no link event themselves; that comes when the connection reports state 7
  // through on_private_state.
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(venue->venue_fatal());
}

TEST_F(GatePrivate, ARefusedSubscriptionStopsTheVenue) {
  logged_in();
  venue->on_private_open();
  (void)log();
  // The event is still "subscribe", so the error object has to be looked at before the reply is
  // counted. Counting it would let the session go Live without its positions channel.
  private_frame(
      R"({"time":1700000000,"channel":"futures.positions","event":"subscribe","error":{"code":2,"message":"unknown contract"},"result":null})");
  EXPECT_EQ(venue->private_subscribe_acks(), 0u);
  EXPECT_EQ(venue->private_live_asks(), 0u);
  EXPECT_EQ(count_of(log(), "gt: private subscribe futures.positions failed: 2 unknown contract"),
            1u);
  EXPECT_TRUE(venue->venue_fatal());
}

// ---- order events ----

TEST_F(GatePrivate, OrderEventsGoOutUnderTheNewestIdAndFinalOnesDropTheOrder) {
  // The event types in this suite are 5 for an acknowledgement, 7 canceled, 9 a fill, 10 ended by
  // the venue, 13 the request to kill the venue and 27 funding. For a finished order finish_as
  // chooses between 7 and 10: "cancelled" gives 7 and "ioc" gives 10, with the same 0.6 left in
  // both rows.
  const struct Case {
    const char* name;
    std::string row;
    int type;
    bool kept;
  } cases[] = {
      {"acknowledged", prv_order("open", "", "1"), 5, true},
      {"canceled", prv_order("finished", "cancelled", "0.6"), 7, false},
      {"ended by the venue", prv_order("finished", "ioc", "0.6"), 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(rig_order_config());
    // An amend made 0x2b of the order the venue knows as 0x2a.
    working(0x2b, kOrdE8, 0x2a);
    const uint64_t emitted = venue->order_counters().events_emitted;
    private_frame(prv_update("futures.orders", {c.row}));
    const std::vector<RigOrderEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.type);
    EXPECT_EQ(ev[0].client, 0x2bu);
    // All three types carry the venue's order id at the acknowledgement's offsets. It is read by
    // its stored length, not up to a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev[0].bytes.data() + kAckVenueIdAt),
                          ev[0].bytes[kAckVenueIdLenAt]),
              "4872460");
    EXPECT_EQ(has_shadow(0x2b), c.kept);
    // Dropping the order must also remove the way from its first id: 0x2a leads to 0x2b while the
    // order is kept, and an id with no entry comes back unchanged.
    EXPECT_EQ(venue->current_client_id(0x2a), c.kept ? 0x2bu : 0x2au);
    EXPECT_EQ(venue->order_counters().events_emitted, emitted + 1);
  }
}

TEST_F(GatePrivate, AnAcknowledgementIsToldOnceWhicheverConnectionTellsFirst) {
  // The order reply told the engine already: the private ack only fills the venue id.
  working(0x2a, kOrdE8, 0, 1);
  private_frame(prv_update("futures.orders", {prv_order("open", "", "1")}));
  EXPECT_TRUE(events().empty());
  ASSERT_NE(shadow(0x2a), nullptr);
  // The id arrives as a JSON number and is kept as text with a length. It has to be stored even
  // when the event is held back, since the order was first told without it.
  EXPECT_EQ(std::string(shadow(0x2a)->venue_order_id, shadow(0x2a)->venue_order_id_len), "4872460");

  // The private ack comes first: posted, and the reply's ack that follows is not.
  make(rig_order_config());
  trade_live();
  working(0x2a);
  private_frame(prv_update("futures.orders", {prv_order("open", "", "1")}));
  std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 5);
  // This mark on the shadow is what both connections go by: whichever acknowledgement comes first
  // sets it, and the later ones find it set.
  EXPECT_EQ(shadow(0x2a)->ack_emitted, 1);
  // A second private ack (a repeated push) is dropped too.
  private_frame(prv_update("futures.orders", {prv_order("open", "", "1")}));
  // The reply names the order through its request id, "nqv00000000002a", and comes in by the trade
  // connection. The earlier event was already read, so a type 5 found below would be a second one.
  trade_frame(
      R"({"request_id":"nqv00000000002a","ack":false,"header":{"response_time":"1700000000123",)"
      R"("status":"200","channel":"futures.order_place","event":"api"},"data":{"result":)"
      R"({"id":4872460,"contract":"BTC_USDT","text":"t-qv00000000002a","status":"open",)"
      R"("size":"1","left":"1","price":"50000"}}})");
  EXPECT_TRUE(of_type(events(), 5).empty());
}

TEST_F(GatePrivate, FillsCountUpToTheOrderAndTheLastErasesIt) {
  working(0x2a);
  // The order is for 1 contract. The first fill gives 0.4 done and 0.6 left; the second brings the
  // sum to 1.0, leaves 0 and so erases the shadow, without waiting for the order's own final row.
  const struct Step {
    const char* size;
    const char* trade_id;
    int64_t cumulative;
    int64_t remaining;
    bool kept;
  } steps[] = {
      {"0.4", "3335259", 40'000'000, 60'000'000, true},
      {"0.6", "3335260", kOrdE8, 0, false},
  };
  int64_t changed = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.size);
    // The clock moves before each fill so that changed_ns shows which one set it last; with a
    // still clock both would look alike.
    mono_ns += 1000;
    private_frame(prv_update("futures.usertrades", {prv_trade(s.size, s.trade_id)}));
    const std::vector<RigOrderEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, 9);
    EXPECT_EQ(ev[0].client, 0x2au);
    EXPECT_EQ(fill_at(ev[0], offsetof(FillEvent, cumulative)), s.cumulative);
    EXPECT_EQ(fill_at(ev[0], offsetof(FillEvent, remaining)), s.remaining);
    EXPECT_EQ(has_shadow(0x2a), s.kept);
    changed = mono_ns;
  }
  // The watch belongs to the instrument and outlives the order: the two buys add up to 40'000'000
  // + 60'000'000. Fills move this figure but open no wait, so pending stays 0.
  const GateUsdtVenue::PositionWatch* w = venue->position_watch(kOrdBtc);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->fills_position, kOrdE8);
  EXPECT_EQ(w->changed_ns, changed);
  EXPECT_EQ(w->pending, 0);

  // With the shadow gone, the order's end is posted under the id it names.
  private_frame(prv_update("futures.orders", {prv_order("finished", "ioc", "0.5")}));
  const std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 10);
  EXPECT_EQ(ev[0].client, 0x2au);
}

TEST_F(GatePrivate, AFillOfAnAmendedOrderIsTheNewestIdsAndASellLowersThePosition) {
  // The order is for 2 contracts, so a fill of 0.5 leaves 1.5. Cumulative and remaining are sizes
  // without a sign; only the position takes the direction of the sell and goes to -50'000'000.
  working(0x2b, 2 * kOrdE8, 0x2a);
  private_frame(prv_update("futures.usertrades", {prv_trade("-0.5")}));
  std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].client, 0x2bu);
  EXPECT_EQ(fill_at(ev[0], offsetof(FillEvent, cumulative)), 50'000'000);
  EXPECT_EQ(fill_at(ev[0], offsetof(FillEvent, remaining)), 150'000'000);
  ASSERT_NE(shadow(0x2b), nullptr);
  EXPECT_EQ(shadow(0x2b)->filled, 50'000'000);
  // No acknowledgement came before this fill, so the trade row itself has to supply the venue's
  // order id.
  EXPECT_EQ(std::string(shadow(0x2b)->venue_order_id, shadow(0x2b)->venue_order_id_len), "4872460");
  EXPECT_EQ(venue->position_watch(kOrdBtc)->fills_position, -50'000'000);

  // Without a shadow the fill is whole: cumulative its own size, nothing left.
  make(rig_order_config());
  private_frame(prv_update("futures.usertrades", {prv_trade("0.3")}));
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].client, 0x2au);
  EXPECT_EQ(fill_at(ev[0], offsetof(FillEvent, cumulative)), 30'000'000);
  EXPECT_EQ(fill_at(ev[0], offsetof(FillEvent, remaining)), 0);
  // The position counts the fill even when no order is known for it, because the account holds it
  // either way.
  EXPECT_EQ(venue->position_watch(kOrdBtc)->fills_position, 30'000'000);
}

TEST_F(GatePrivate, AFillTheRingRefusesLeavesThePositionAndAsksARound) {
  rounds_on();
  // Fill the event ring.
  while (true) {
    // reserve returns null once another record of a fill's size no longer fits, which is the very
    // condition the fill below has to meet.
    uint8_t* p = events_ring->reserve(kFillEventBytes);
    if (p == nullptr) break;
    std::memset(p, 0, kFillEventBytes);
    // The record's length goes into its first two bytes, low byte first.
    p[0] = static_cast<uint8_t>(kFillEventBytes & 0xff);
    p[1] = static_cast<uint8_t>(kFillEventBytes >> 8);
    p[4] = 12;
    events_ring->commit();
  }
  private_frame(prv_update("futures.usertrades", {prv_trade("0.4")}));
  // The position moves only after the event is accepted. Had it moved here, the venue would count
  // a fill that the engine was never told of; the round asked below is what makes up for it.
  EXPECT_EQ(venue->position_watch(kOrdBtc)->fills_position, 0);
  EXPECT_EQ(venue->position_watch(kOrdBtc)->changed_ns, 0);
  EXPECT_EQ(venue->order_counters().refused_events, 1u);
  EXPECT_TRUE(round_asked());
}

// ---- positions ----

TEST_F(GatePrivate, PositionsAreKeptForTheTickAndNeverPosted) {
  const int64_t t0 = mono_ns;
  private_frame(prv_update("futures.positions", {prv_position("3")}));
  EXPECT_TRUE(events().empty());
  // The pointer reaches into the venue's own entry, so the later frames show through it without
  // another lookup, until make replaces the venue.
  GateUsdtVenue::PositionWatch* w = venue->position_watch(kOrdBtc);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->channel_position, 3 * kOrdE8);
  // Prices use the same 1e-8 units: 50000.5 times 100'000'000 is 5'000'050'000'000.
  EXPECT_EQ(w->channel_entry_price, 5'000'050'000'000);
  EXPECT_EQ(w->pending, 1);
  EXPECT_EQ(w->changed_ns, t0);
  // The channel's figure and the sum of the fills are kept apart; writing one into the other would
  // leave nothing to compare.
  EXPECT_EQ(w->fills_position, 0);

  // The same figure while one waits keeps its time; another one moves it.
  mono_ns += 1000;
  private_frame(prv_update("futures.positions", {prv_position("3")}));
  // If a repeated push renewed the time, a busy channel could keep putting off the comparison.
  EXPECT_EQ(w->changed_ns, t0);
  private_frame(prv_update("futures.positions", {prv_position("-1")}));
  EXPECT_EQ(w->channel_position, -kOrdE8);
  EXPECT_EQ(w->changed_ns, t0 + 1000);
  // Once compared, even the same figure starts a new wait.
  w->pending = 0;
  mono_ns += 1000;
  private_frame(prv_update("futures.positions", {prv_position("-1")}));
  EXPECT_EQ(w->pending, 1);
  EXPECT_EQ(w->changed_ns, t0 + 2000);
  // The frames named one contract, so the other instrument must not have started a wait.
  EXPECT_EQ(venue->position_watch(kOrdEth)->pending, 0);
  EXPECT_TRUE(events().empty());

  // Without position_from_stream the channel changes nothing.
  GateUsdtVenueConfig off = rig_order_config();
  off.position_from_stream = false;
  make(off);
  private_frame(prv_update("futures.positions", {prv_position("3")}));
  EXPECT_TRUE(events().empty());
  // make built a new venue, so the watch has to be looked up again; the old pointer belongs to the
  // one before.
  w = venue->position_watch(kOrdBtc);
  EXPECT_EQ(w->channel_position, 0);
  EXPECT_EQ(w->pending, 0);
  EXPECT_EQ(w->changed_ns, 0);
}

TEST_F(GatePrivate, ADualModePositionStopsTheVenueOnce) {
  // The frame comes twice to show that the log line and the type 13 event are not repeated. Within
  // it the dual-mode row stands first, so the single-mode row is reached only if the refusal does
  // not end the frame.
  for (int i = 0; i < 2; ++i) {
    private_frame(
        prv_update("futures.positions", {prv_position("1", "dual_long"), prv_position("2")}));
  }
  // The single-mode row is still kept.
  EXPECT_EQ(venue->position_watch(kOrdBtc)->channel_position, 2 * kOrdE8);
  EXPECT_EQ(count_of(log(), "gt: the positions channel reports a dual-mode position"), 1u);
  EXPECT_TRUE(venue->venue_fatal());
  EXPECT_EQ(types(events()), std::vector<int>{13});
}

// ---- the rest of the frames ----

TEST_F(GatePrivate, AMalformedRowKeepsTheRowsBeforeItAndAsksARound) {
  rounds_on();
  working(0x2a);
  working(0x2c);
  // Rows are applied one by one as they are read. The first cancels 0x2a, the second fails on size
  // "x", and the third is never reached, so 0x2c keeps its shadow although the frame says it is
  // canceled. The round is needed to find that out.
  private_frame(prv_update(
      "futures.orders",
      {prv_order("finished", "cancelled", "1"), R"({"contract":"BTC_USDT","id":1,"size":"x"})",
       prv_order("finished", "cancelled", "1", "t-qv00000000002c")}));
  const std::vector<RigOrderEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 7);
  EXPECT_EQ(ev[0].client, 0x2au);
  EXPECT_FALSE(has_shadow(0x2a));
  EXPECT_TRUE(has_shadow(0x2c));
  EXPECT_EQ(venue->private_stats().malformed, 1u);
  EXPECT_EQ(count_of(log(), "gt: malformed private frame"), 1u);
  EXPECT_TRUE(round_asked());
}

// A frame that cannot be read may have hidden an order or a fill, so it asks a round and counts as
// malformed. A well-formed frame of a channel the venue does not follow, or one with no rows, does
// neither. The system notice is logged with its raw text, of which the expected line holds the
// beginning.
TEST_F(GatePrivate, FramesWithoutEventsTellTheirOwnStory) {
  const struct Case {
    const char* name;
    std::string frame;
    std::string line;  // logged once; "" for silence
    bool round;
    uint64_t malformed;
  } cases[] = {
      {"a system notice",
       R"({"time":1700000000,"channel":"futures.system","result":{"msg":"maintenance"}})",
       R"(gt: system notice on the private stream: {"time":1700000000,"channel":"futures.system")",
       false, 0},
      {"not JSON", "{\"channel\":", "gt: malformed private frame", true, 1},
      {"a result that is no array",
       R"({"time_ms":1,"channel":"futures.orders","event":"update","result":{}})",
       "gt: malformed private frame", true, 1},
      {"another channel", prv_update("futures.tickers", {"{}"}), "", false, 0},
      {"an empty update", prv_update("futures.usertrades", {}), "", false, 0},
      {"a pong", R"({"time":1700000000,"channel":"futures.pong","event":"","result":null})", "",
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(rig_order_config());
    // Each new venue needs its driver switched on again, or the rows that expect no round would
    // prove nothing.
    rounds_on();
    private_frame(c.frame);
    const std::string text = log();
    if (!c.line.empty()) {
      EXPECT_EQ(count_of(text, c.line), 1u) << text;
    } else {
      EXPECT_EQ(count_of(text, "gt: "), 0u) << text;
    }
    EXPECT_EQ(round_asked(), c.round);
    EXPECT_EQ(venue->private_stats().malformed, c.malformed);
    EXPECT_FALSE(venue->venue_fatal());
    EXPECT_TRUE(events().empty());
  }
}

TEST_F(GatePrivate, ABalanceChangeAsksABalanceRoundAndFundingIsPosted) {
  rounds_on();
  // The count before the frame is the baseline: two balance rows in one update must raise it by 1,
  // not by 2.
  const uint64_t before = venue->reconcile_driver().balance_round();
  private_frame(prv_update(
      "futures.balances",
      {R"({"balance":"9.9","change":"-0.1","text":"BTC_USDT:1","type":"fee","currency":"USDT","time_ms":1700000000400})",
       R"({"balance":"9.8","change":"-0.002","text":"BTC_USDT:2","type":"fund","currency":"USDT","time_ms":1700000000500})"}));
  EXPECT_EQ(venue->reconcile_driver().balance_round(), before + 1);
  const std::vector<RigOrderEvent> ev = events();
  // The fee row posts nothing; the one event comes from the "fund" row. That row has no contract
  // field, so its instrument is taken from the text, "BTC_USDT:2".
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 27);
  EXPECT_EQ(ev[0].instrument, kOrdBtc);
}

}  // namespace
}  // namespace quovix::venues::gate::test
