// The Deribit fill replay on a recording private session: the query ids and parameters,
// the booking of a page's trades (edited orders, foreign labels, instruments outside the
// session, trades already booked), paging, failed and superseded replies, and the run
// given up with the private channel.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "deribit_account_rig.hpp"
#include "venues/deribit/deribit_account_side.hpp"

namespace quovix::venues::deribit {
namespace {

using account_rig::AccountRig;
using account_rig::kE8;
using account_rig::kWallMs;
using account_rig::RigEvent;
using test::count_of;
using test::drain_log;

// In nanoseconds, the unit of mono_ns: a run that failed or was given up is offered again 5 s
// later, and the tests step the clock by this much.
constexpr int64_t kRetryNs = 5'000'000'000;

// Builds one trade as JSON with fixed price, amount and fee, so the booked numbers are the same
// for each trade. The order id is the trade id with "O-" in front: BTC-1 belongs to order O-BTC-1.
std::string trade(const std::string& id, const std::string& instrument, const std::string& label,
                  const std::string& direction, int64_t ts) {
  return R"({"trade_id":")" + id + R"(","order_id":"O-)" + id + R"(","instrument_name":")" +
         instrument + R"(","label":")" + label + R"(","direction":")" + direction +
         R"(","price":50000,"amount":100,"fee":0.0001,"fee_currency":"BTC","liquidity":"T",)" +
         R"("timestamp":)" + std::to_string(ts) + "}";
}

// more is pasted in as raw JSON, not quoted: "true" and "false" become booleans, "1" a number of
// the wrong type, and nullptr leaves has_more out altogether.
std::string page(const std::vector<std::string>& trades, const char* more) {
  std::string out = R"({"trades":[)";
  for (std::size_t i = 0; i < trades.size(); ++i) out += (i ? "," : "") + trades[i];
  out += "]";
  if (more != nullptr) out += std::string(R"(,"has_more":)") + more;
  return out + "}";
}

class DeribitReplayTest : public AccountRig {
 protected:
  // Wraps result in a successful reply carrying id, then hands its text and parsed header to the
  // venue. The id decides which query is answered, so an old id plays a late or superseded reply.
  void answer(int64_t id, const std::string& result) {
    const PrivateFrameResult r = reply(ok_reply(id, result));
    venue->handle_executions_response(text(), r.header);
  }
  // Empties the event ring and keeps the type 9 records, the fills. Events of other types are
  // dropped, and a second call sees only what was booked since the first.
  std::vector<RigEvent> fills() {
    std::vector<RigEvent> out;
    for (RigEvent& e : drain_events()) {
      if (e.type() == 9) out.push_back(std::move(e));
    }
    return out;
  }
  ReplaySchedulerBase& replay() { return venue->fill_replay(); }
};

TEST_F(DeribitReplayTest, QueryIdsCountAcrossRunsAndNameTheirStream) {
  make();
  ASSERT_TRUE(venue->replay_fills(0));
  std::vector<Sent> sent = take_sent();
  ASSERT_EQ(sent.size(), 2u);
  // The ids fit 1000 + 2k + stream, with k counting queries over both streams: k = 0 for BTC gives
  // 1000, k = 1 for ETH gives 1003.
  EXPECT_EQ(sent[0].id, 1000);
  EXPECT_EQ(sent[1].id, 1003);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].method, "private/get_user_trades_by_currency_and_time");
    EXPECT_EQ(param_text(sent[i], "currency"), i == 0 ? "BTC" : "ETH");
    EXPECT_EQ(param_text(sent[i], "kind"), "any");
    // With no seed, a start of 0 leaves nothing to go back to, so the window begins at the present
    // wall time.
    EXPECT_EQ(param_int(sent[i], "start_timestamp"), kWallMs);
    EXPECT_EQ(param_int(sent[i], "end_timestamp"), kWallMs + 60'000);  // open window
    EXPECT_EQ(param_int(sent[i], "count"), 1000);
    EXPECT_EQ(param_text(sent[i], "sorting"), "asc");
    EXPECT_EQ(param_text(sent[i], "access_token"), "tok");
  }
  EXPECT_NE(sent[0].text.find(R"("historical":false,"access_token":"tok"})"), std::string::npos)
      << sent[0].text;
  // A run ends only when both streams have sent their last page, so the two empty answers are
  // needed before the next run can be asked for.
  answer(1000, page({}, "false"));
  answer(1003, page({}, "false"));
  EXPECT_FALSE(replay().running());
  EXPECT_TRUE(replay().run_complete());

  // The counter is the venue's: 1004 is k = 2 for stream 0 (BTC), 1007 k = 3 for ETH.
  ASSERT_TRUE(venue->replay_fills(kWallMs - 1000));
  sent = take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, 1004);
  EXPECT_EQ(param_text(sent[0], "currency"), "BTC");
  EXPECT_EQ(sent[1].id, 1007);
  EXPECT_EQ(param_int(sent[0], "start_timestamp"), kWallMs - 1000);
  answer(1004, page({trade("BTC-1", "BTC-PERPETUAL", "", "buy", kWallMs - 500)}, "false"));
  EXPECT_EQ(fills().size(), 1u);
}

// Calls query_executions directly, past the scheduler, so each window reaches the request exactly
// as given here.
TEST_F(DeribitReplayTest, QueryWindows) {
  make();
  struct Case {
    const char* name;
    int64_t start;
    int64_t end;
    bool archive;
    int64_t want_start;
    int64_t want_end;
  };
  // An end of 0 means an open window, sent as now plus 60'000 ms; a nonzero end is sent unchanged.
  // The archive flag alone decides "historical" here, even for a start as old as 7.
  const Case cases[] = {
      {"start 0 is sent as 1", 0, 0, false, 1, kWallMs + 60'000},
      {"closed window", 5000, 9000, false, 5000, 9000},
      {"historical", 7, 0, true, 7, kWallMs + 60'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayQuery q;
    q.stream = 1;
    q.now = kWallMs;
    q.window_start = c.start;
    q.window_end = c.end;
    q.archive = c.archive;
    ASSERT_TRUE(DeribitVenue::AccountSide::query_executions(*venue, q));
    const std::vector<Sent> sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(param_text(sent[0], "currency"), "ETH");
    EXPECT_EQ(param_int(sent[0], "start_timestamp"), c.want_start);
    EXPECT_EQ(param_int(sent[0], "end_timestamp"), c.want_end);
    EXPECT_NE(sent[0].text.find(c.archive ? R"("historical":true)" : R"("historical":false)"),
              std::string::npos);
  }
  ReplayQuery beyond;
  beyond.stream = 2;  // no third currency
  EXPECT_FALSE(DeribitVenue::AccountSide::query_executions(*venue, beyond));
  // More than 23 hours back is asked as historical by the scheduler itself.
  ASSERT_TRUE(venue->replay_fills(kWallMs - 82'800'001));
  // 82'800'000 ms are 23 hours, so this start is 1 ms past the limit. Both streams are still
  // asked, now with the historical flag set.
  const std::vector<Sent> sent = take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].text.find(R"("historical":true)"), std::string::npos) << sent[0].text;
}

TEST_F(DeribitReplayTest, NotSentWithoutAUsablePrivateChannel) {
  make();
  venue->set_private_session_for_test(&wire, 6, "tok");
  EXPECT_FALSE(venue->replay_fills(0));  // the ready hook says no
  venue->set_private_session_for_test(&wire, 7, "tok");
  // The session is usable but the wire refuses the send. replay_fills still returns true because
  // the run was begun; each stream then counts one failure, and the run must not stay open waiting
  // for replies that cannot come.
  wire.accept = false;
  ASSERT_TRUE(venue->replay_fills(0));
  EXPECT_EQ(venue->status_counts().replay_failures, 2);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "drb: could not ask for the BTC executions"), 1u) << log;
  EXPECT_EQ(count_of(log, "drb: could not ask for the ETH executions"), 1u) << log;
  EXPECT_FALSE(replay().running());

  // A dry run leaves the scheduler unarmed, so a replay is refused before any query is built.
  DeribitVenueConfig dry = config();
  dry.dry_run = true;
  make(dry);
  EXPECT_FALSE(replay().armed());
  EXPECT_FALSE(venue->replay_fills(0));
}

TEST_F(DeribitReplayTest, BooksTheSessionsTradesOnce) {
  make();
  // 0x12ab was edited into 0x12cd, which the table holds as a sale.
  ASSERT_TRUE(venue->label_map().insert(0x12ab, 0x12cd));
  // The shadow's side is 1 while the trade below says "buy". The two disagree on purpose, so the
  // booked side shows which source was used.
  OrderShadow shadow;
  shadow.key = 0x12cd;
  shadow.instrument = 0;
  shadow.side = 1;
  ASSERT_NE(venue->order_table().insert(shadow), nullptr);
  // Seeds the start of the replay and one trade id as already booked. BTC-known lies inside the
  // window at kWallMs - 1500, so its id is what keeps it out.
  venue->seed_replay(kWallMs - 10'000, {"BTC-known"});
  ASSERT_TRUE(venue->replay_fills(0));
  const std::vector<Sent> sent = take_sent();
  ASSERT_EQ(sent.size(), 2u);
  // Two of the four trades are booked. BTC-2 carries a known label but an instrument outside the
  // session, and BTC-known was seeded; BTC-3 has a foreign label and is booked all the same.
  answer(sent[0].id,
         page({trade("BTC-1", "BTC-PERPETUAL", "qv0000000012ab", "buy", kWallMs - 3000),
               trade("BTC-2", "SOL-PERPETUAL", "qv0000000012ab", "buy", kWallMs - 2000),
               trade("BTC-known", "BTC-PERPETUAL", "", "buy", kWallMs - 1500),
               trade("BTC-3", "BTC-PERPETUAL", "not-ours", "sell", kWallMs - 1000)},
              "false"));
  const std::vector<RigEvent> booked = fills();
  ASSERT_EQ(booked.size(), 2u);
  const RigEvent& edited = booked[0];
  // Events are read by byte offset, so a change to the fill record's layout must be followed in
  // these numbers.
  EXPECT_EQ(edited.at<uint32_t>(8), 0u);
  EXPECT_EQ(edited.at<uint64_t>(64), 0x12cdu);  // the replacement's id
  EXPECT_EQ(edited.text(72, 112), "O-BTC-1");
  EXPECT_EQ(edited.text(113, 153), "BTC-1");
  EXPECT_EQ(edited.bytes[200], 1);  // the table's side
  EXPECT_EQ(edited.at<int64_t>(160), 50'000 * kE8);
  EXPECT_EQ(edited.at<int64_t>(168), 10 * kE8);  // 100 USD at 10 a contract
  // The fee is scaled by 1e8: 0.0001 becomes 10'000.
  EXPECT_EQ(edited.at<int64_t>(192), 10'000);
  EXPECT_EQ(edited.bytes[201], 2);  // taker
  EXPECT_EQ(edited.bytes[202], 1);  // the inverse contract's own coin
  // The venue stamps trades in milliseconds, the event holds nanoseconds, hence the factor of
  // 1'000'000.
  EXPECT_EQ(edited.at<int64_t>(32), (kWallMs - 3000) * 1'000'000);
  const RigEvent& foreign = booked[1];
  // A label that is not the session's gives order id 0, and with no table entry to consult the
  // side comes from the trade: "sell" is 1.
  EXPECT_EQ(foreign.at<uint64_t>(64), 0u);
  EXPECT_EQ(foreign.bytes[200], 1);  // its own direction
  EXPECT_EQ(foreign.text(113, 153), "BTC-3");
  EXPECT_EQ(venue->status_counts().replayed_fills, 2);

  // Asked again from before, the same trades are not booked twice.
  answer(sent[1].id, page({}, "false"));
  // The new window opens 5 s back, before both booked trades at 3 s and 1 s, so they are delivered
  // again and must be recognised by their ids.
  ASSERT_TRUE(venue->replay_fills(kWallMs - 5000));
  const std::vector<Sent> again = take_sent();
  ASSERT_EQ(again.size(), 2u);
  answer(again[0].id,
         page({trade("BTC-1", "BTC-PERPETUAL", "qv0000000012ab", "buy", kWallMs - 3000),
               trade("BTC-3", "BTC-PERPETUAL", "not-ours", "sell", kWallMs - 1000)},
              "false"));
  EXPECT_TRUE(fills().empty());
  EXPECT_EQ(venue->status_counts().replayed_fills, 2);
}

TEST_F(DeribitReplayTest, MorePagesAndSupersededReplies) {
  make();
  ASSERT_TRUE(venue->replay_fills(0));
  std::vector<Sent> sent = take_sent();
  ASSERT_EQ(sent.size(), 2u);
  // has_more is true, so the stream is not finished and its last trade, at kWallMs + 10, sets
  // where the next page starts.
  const std::string first = page({trade("BTC-1", "BTC-PERPETUAL", "", "buy", kWallMs + 10)}, "true");
  answer(1000, first);
  EXPECT_EQ(fills().size(), 1u);
  sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);  // the next page of stream 0
  EXPECT_EQ(sent[0].id, 1004);
  EXPECT_EQ(param_text(sent[0], "currency"), "BTC");
  // The next page starts at the last trade's own millisecond, not one after it, so other trades
  // with the same stamp are not skipped. The repeated trade is dropped by its id.
  EXPECT_EQ(param_int(sent[0], "start_timestamp"), kWallMs + 10);
  // The first query's reply again: superseded, ignored.
  answer(1000, page({trade("BTC-9", "BTC-PERPETUAL", "", "buy", kWallMs + 20)}, "false"));
  EXPECT_TRUE(fills().empty());
  EXPECT_TRUE(replay().running());
  answer(1004, page({trade("BTC-2", "BTC-PERPETUAL", "", "buy", kWallMs + 30)}, "false"));
  // 1003 is older than 1004 but still valid: a query supersedes only earlier ones of its own
  // stream.
  answer(1003, page({}, "false"));
  EXPECT_EQ(fills().size(), 1u);
  EXPECT_FALSE(replay().running());
  EXPECT_TRUE(replay().run_complete());
}

TEST_F(DeribitReplayTest, UnreadableOrErrorRepliesAreAskedAgainLater) {
  struct Case {
    const char* name;
    std::string reply;
    const char* line;
  };
  // The first case holds a perfectly good trade and fails only for the missing has_more, which
  // shows that a page is checked whole before anything in it is booked.
  const Case cases[] = {
      {"no has_more", ok_reply(1000, page({trade("BTC-1", "BTC-PERPETUAL", "", "buy", kWallMs)},
                                          nullptr)),
       "drb: get_user_trades_by_currency_and_time reply could not be parsed"},
      {"has_more not a boolean", ok_reply(1000, page({}, "1")),
       "drb: get_user_trades_by_currency_and_time reply could not be parsed"},
      {"a trade without a price",
       ok_reply(1000, R"({"trades":[{"trade_id":"X","order_id":"O","instrument_name":"BTC-PERPETUAL",
           "direction":"buy","amount":1,"timestamp":5}],"has_more":false})"),
       "drb: get_user_trades_by_currency_and_time reply could not be parsed"},
      {"no trades", ok_reply(1000, R"({"has_more":false})"),
       "drb: get_user_trades_by_currency_and_time reply could not be parsed"},
      {"error", error_reply(1000, 10028, "too_many_requests"),
       "drb: get_user_trades_by_currency_and_time failed: 10028 too_many_requests; this "
       "reconciliation cannot book the fills the private stream missed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new venue for each case, so its query counter starts over and the replies can name id
    // 1000.
    make();
    ASSERT_TRUE(venue->replay_fills(0));
    ASSERT_EQ(take_sent().size(), 2u);
    const PrivateFrameResult r = reply(c.reply);
    venue->handle_executions_response(text(), r.header);
    // ETH answers properly, so the single failure counted below is BTC's. The run then ends, but
    // one failed stream keeps it from being complete.
    answer(1003, page({}, "false"));
    EXPECT_TRUE(fills().empty());  // nothing of a bad page is booked
    EXPECT_EQ(venue->status_counts().replay_failures, 1);
    EXPECT_EQ(count_of(drain_log(), c.line), 1u);
    EXPECT_FALSE(replay().running());
    EXPECT_FALSE(replay().run_complete());
    // Offered again 5 s on.
    mono_ns += kRetryNs;
    venue->tick_account(mono_ns);
    const std::vector<Sent> again = take_sent();
    // The retry asks both streams again, not just the failed one, and goes on counting: k = 2
    // gives 1004.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].id, 1004);
  }
}

TEST_F(DeribitReplayTest, LossGivesTheRunUpAndRetriesFiveSecondsOn) {
  make();
  ASSERT_TRUE(venue->replay_fills(0));
  ASSERT_EQ(take_sent().size(), 2u);
  venue->on_private_lost();
  // Losing the channel ends the run at once but leaves the scheduler armed, with the retry counted
  // from the moment of the loss.
  EXPECT_FALSE(replay().running());
  EXPECT_TRUE(replay().armed());
  EXPECT_EQ(replay().retry_at(), mono_ns + kRetryNs);
  // The lost channel's late reply is not taken.
  answer(1000, page({trade("BTC-1", "BTC-PERPETUAL", "", "buy", kWallMs)}, "false"));
  EXPECT_TRUE(fills().empty());
  // One nanosecond short of the retry time nothing may be sent; the next nanosecond makes it due.
  mono_ns += kRetryNs - 1;
  venue->tick_account(mono_ns);
  EXPECT_TRUE(take_sent().empty());
  mono_ns += 1;
  venue->tick_account(mono_ns);
  const std::vector<Sent> again = take_sent();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].id, 1004);
  answer(1004, page({trade("BTC-1", "BTC-PERPETUAL", "", "buy", kWallMs)}, "false"));
  // The same trade came in the ignored late reply. That it is booked now shows that reply did not
  // mark its id as seen.
  EXPECT_EQ(fills().size(), 1u);
}

TEST_F(DeribitReplayTest, ARoundWaitsForTheReplayBeforeItsSnapshot) {
  make();
  venue->request_reconcile();
  std::vector<Sent> sent = take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, 1000);
  EXPECT_TRUE(venue->reconcile_driver().replaying());
  answer(1000, page({}, "false"));
  // One finished stream is not enough: the snapshot requests go out only after ETH's last page
  // too, so that missed fills are booked before the snapshot is taken.
  EXPECT_TRUE(take_sent().empty());
  answer(1003, page({}, "false"));
  EXPECT_FALSE(venue->reconcile_driver().replaying());
  sent = take_sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].id, 100);
}

TEST_F(DeribitReplayTest, ATradeTheRingCannotTakeIsReadAgain) {
  make();
  // The event ring full of 256-byte records no one reads yet.
  std::vector<uint8_t> filler(256, 0);
  const uint32_t len = 256;
  // A record begins with its own length in four bytes, which has to be filled in for the ring to
  // be drained later.
  std::memcpy(filler.data(), &len, sizeof len);
  // reserve returns null once no further record fits, which ends the loop with the ring full.
  while (uint8_t* p = ev_w.ring->reserve(len)) {
    std::memcpy(p, filler.data(), filler.size());
    ev_w.ring->commit();
  }
  ASSERT_TRUE(venue->replay_fills(0));
  ASSERT_EQ(take_sent().size(), 2u);
  answer(1000, page({trade("BTC-1", "BTC-PERPETUAL", "", "buy", kWallMs)}, "false"));
  answer(1003, page({}, "false"));
  // The page itself was good, but its trade found no room. It is not counted as replayed, and the
  // run must not pass as complete, or the fill would be lost.
  EXPECT_EQ(venue->status_counts().replayed_fills, 0);
  EXPECT_FALSE(replay().run_complete());
  // Makes room in the ring before the retry falls due.
  drain_events();
  mono_ns += kRetryNs;
  venue->tick_account(mono_ns);
  const std::vector<Sent> again = take_sent();
  ASSERT_EQ(again.size(), 2u);
  answer(again[0].id, page({trade("BTC-1", "BTC-PERPETUAL", "", "buy", kWallMs)}, "false"));
  // The trade is booked on the second reading, so its id was not remembered when the first attempt
  // failed.
  EXPECT_EQ(fills().size(), 1u);
  EXPECT_EQ(venue->status_counts().replayed_fills, 1);
}

}  // namespace
}  // namespace quovix::venues::deribit
