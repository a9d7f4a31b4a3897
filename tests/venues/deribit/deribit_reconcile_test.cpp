// The Deribit venue's reconcile rounds on a recording private session: the snapshot's four
// requests and the rows of their replies, a round failed by one reply, the balances with
// at most one USD row, and what the loss of the private channel fails.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "deribit_account_rig.hpp"
#include "quovix/core/asset_balances.hpp"
#include "quovix/core/reconcile_record.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"

namespace quovix::venues::deribit {
namespace {

using account_rig::AccountRig;
using account_rig::kE8;
using account_rig::RigEvent;
using test::count_of;
using test::drain_log;

// Plays reconcile rounds by hand: a round is requested, the replay that comes ahead of the
// snapshot is answered with nothing, and the captured requests are then answered one at a time
// through the venue's reply handlers. The outcome is read from drained events, from the counters
// of the reconcile driver and from the log. Reading consumes: requests and events taken in one
// step are gone for the next, so the order of takes and drains is part of a test. A completed
// snapshot round leads straight to a balance round, which is where the second fixture begins.
constexpr const char* kOpenBtc =
    R"([{"instrument_name":"BTC-PERPETUAL","order_id":"USD-1","label":"qv0000000012ab",
         "direction":"sell","order_state":"open","price":50000.5,"amount":1000,
         "filled_amount":200},
        {"instrument_name":"SOL-PERPETUAL","order_id":"SOL-9","label":"",
         "direction":"buy","order_state":"open","price":20,"amount":1,"filled_amount":0},
        {"instrument_name":"btc-perpetual","order_id":"USD-2","label":"someone-else",
         "direction":"buy","order_state":"open","price":49000,"amount":50,
         "filled_amount":0}])";
// Size is in USD, so at 10 USD a contract -3000 must come out as -300 contracts. The entry price
// 50100.25 becomes 5'010'025'000'000 in units of 1e-8.
constexpr const char* kPositionsBtc =
    R"([{"instrument_name":"BTC-PERPETUAL","size":-3000,"average_price":50100.25}])";
// The ETH size stays 7, and the SOL row names an instrument the venue does not hold, so it must
// leave no event behind.
constexpr const char* kPositionsEth =
    R"([{"instrument_name":"ETH-PERPETUAL","size":7,"average_price":2000},
        {"instrument_name":"SOL-PERPETUAL","size":9,"average_price":20}])";

class DeribitReconcileTest : public AccountRig {
 protected:
  // A round asked for, its replay answered with nothing: the snapshot's requests.
  std::vector<Sent> start_round() {
    // The request alone sends the replay's queries. The snapshot's four follow once those are
    // answered, and the first take_sent() removes the replay's so that the second returns the
    // snapshot's.
    venue->request_reconcile();
    answer_replay_empty(take_sent());
    return take_sent();
  }
  // The frame is decoded into a local first, so reply() has run before text() is evaluated;
  // written as two arguments of one call, their order would be unspecified.
  void answer(const Sent& s, const std::string& result) {
    const PrivateFrameResult r = reply(ok_reply(s.id, result));
    venue->handle_snapshot_reply(r, text());
  }
  void answer_error(const Sent& s) {
    const PrivateFrameResult r = reply(error_reply(s.id, 10028, "too_many_requests"));
    venue->handle_snapshot_reply(r, text());
  }
  // Drains the events and keeps one type. The others are dropped, so a second call for another
  // type finds nothing of the same batch.
  std::vector<RigEvent> of_type(uint8_t type) {
    std::vector<RigEvent> out;
    for (RigEvent& e : drain_events()) {
      if (e.type() == type) out.push_back(std::move(e));
    }
    return out;
  }
};

TEST_F(DeribitReconcileTest, SnapshotAsksEveryCurrencyAndPublishesAfterTheLastReply) {
  make();
  // The order's label in kOpenBtc ends in 12ab. With this entry its row must carry client id
  // 0x12cd, the id after the edit.
  ASSERT_TRUE(venue->label_map().insert(0x12ab, 0x12cd));  // the order was edited
  const std::vector<Sent> sent = start_round();
  ASSERT_EQ(sent.size(), 4u);
  const struct {
    int64_t id;
    const char* method;
    const char* currency;
  } want[] = {{100, "private/get_open_orders_by_currency", "BTC"},
              {200, "private/get_positions", "BTC"},
              {101, "private/get_open_orders_by_currency", "ETH"},
              {201, "private/get_positions", "ETH"}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].id, want[i].id);
    EXPECT_EQ(sent[i].method, want[i].method);
    EXPECT_EQ(param_text(sent[i], "currency"), want[i].currency);
    EXPECT_EQ(param_text(sent[i], "access_token"), "tok");
  }
  drain_events();
  answer(sent[0], kOpenBtc);
  answer(sent[1], kPositionsBtc);
  answer(sent[2], "[]");
  EXPECT_TRUE(of_type(15).empty());  // one reply still outstanding
  EXPECT_TRUE(venue->reconcile_driver().in_flight());
  answer(sent[3], kPositionsEth);
  EXPECT_FALSE(venue->reconcile_driver().in_flight());
  EXPECT_EQ(venue->reconcile_driver().rounds_completed(), 1u);

  const std::vector<RigEvent> rows = of_type(15);
  // Three orders and three positions went in; the SOL order and the SOL position are dropped,
  // which leaves four rows between the begin and end markers.
  ASSERT_EQ(rows.size(), 6u);  // begin, two orders, two positions, end
  EXPECT_EQ(rows[0].bytes[kReconcileSubtypeAt], kReconcileStart);
  EXPECT_EQ(rows[5].bytes[kReconcileSubtypeAt], kReconcileEnd);
  const RigEvent& mine = rows[1];
  EXPECT_EQ(mine.bytes[kReconcileSubtypeAt], kReconcileOpenOrder);
  EXPECT_EQ(mine.at<uint32_t>(8), 0u);
  EXPECT_EQ(mine.bytes[65], 1);  // sell
  // 200 of 1000 is filled, hence state 2; the foreign order below has nothing filled and gets
  // state 1.
  EXPECT_EQ(mine.bytes[66], 2);  // partially filled
  EXPECT_EQ(mine.at<uint64_t>(kReconcileClientIdAt), 0x12cdu);
  EXPECT_EQ(mine.text(kReconcileVenueIdAt, kReconcileVenueIdLenAt), "USD-1");
  // 50000.5 in units of 1e-8.
  EXPECT_EQ(mine.at<int64_t>(128), 5'000'050'000'000);
  EXPECT_EQ(mine.at<int64_t>(136), 100 * kE8);  // 1000 USD at 10 a contract
  EXPECT_EQ(mine.at<int64_t>(kReconcileFilledAt), 20 * kE8);
  const RigEvent& foreign = rows[2];  // the unknown instrument was skipped
  EXPECT_EQ(foreign.bytes[65], 0);
  EXPECT_EQ(foreign.bytes[66], 1);
  // A label that is not one of the venue's own gives client id 0, yet the order is still reported.
  // Its instrument name is in lower case and matches all the same.
  EXPECT_EQ(foreign.at<uint64_t>(kReconcileClientIdAt), 0u);
  EXPECT_EQ(foreign.text(kReconcileVenueIdAt, kReconcileVenueIdLenAt), "USD-2");
  EXPECT_EQ(rows[3].bytes[kReconcileSubtypeAt], kReconcilePosition);
  EXPECT_EQ(rows[3].at<uint32_t>(8), 0u);
  EXPECT_EQ(rows[3].at<int64_t>(kReconcilePositionAt), -300 * kE8);
  EXPECT_EQ(rows[3].at<int64_t>(kReconcileEntryAt), 5'010'025'000'000);
  EXPECT_EQ(rows[4].at<uint32_t>(8), 1u);
  EXPECT_EQ(rows[4].at<int64_t>(kReconcilePositionAt), 7 * kE8);
  EXPECT_EQ(rows[4].at<int64_t>(kReconcileEntryAt), 2000 * kE8);

  // The balance round follows at once.
  const std::vector<Sent> balances = take_sent();
  ASSERT_EQ(balances.size(), 1u);
  EXPECT_EQ(balances[0].id, 8);
  EXPECT_EQ(balances[0].method, "private/get_account_summaries");
  EXPECT_EQ(param_text(balances[0], "access_token"), "tok");
}

// The bad reply stands first, second or third, so good replies still arrive after it. The round
// has to wait for them, then fail once and publish no rows, not even those that were read well.
TEST_F(DeribitReconcileTest, OneBadReplyFailsTheRoundOnlyAfterTheLast) {
  struct Case {
    const char* name;
    std::size_t bad;
    bool error;  // else unreadable
  };
  const Case cases[] = {{"error on positions", 1, true},
                        {"error on open orders", 2, true},
                        {"unreadable open orders", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    const std::vector<Sent> sent = start_round();
    ASSERT_EQ(sent.size(), 4u);
    drain_events();
    for (std::size_t i = 0; i < 4; ++i) {
      if (i == c.bad && c.error) {
        answer_error(sent[i]);
      } else if (i == c.bad) {
        answer(sent[i], R"({"not":"an array"})");
      } else {
        // Even positions are open-order requests and odd ones position requests, as the table in
        // the snapshot test shows; a reply has to fit its kind to count as good.
        answer(sent[i], i % 2 == 0 ? "[]" : kPositionsBtc);
      }
      if (i < 3) {
        EXPECT_TRUE(venue->reconcile_driver().in_flight()) << i;
      }
    }
    EXPECT_FALSE(venue->reconcile_driver().in_flight());
    EXPECT_EQ(venue->reconcile_driver().rounds_failed(), 1u);
    EXPECT_EQ(venue->reconcile_driver().rounds_completed(), 0u);
    EXPECT_TRUE(of_type(15).empty());
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, "drb: open orders or positions could not be fetched for every currency"),
              1u)
        << log;
    // The per-method line belongs to an error reply. The unreadable case is checked for the line
    // of the whole round alone.
    if (c.error) {
      const std::string method = c.bad % 2 == 0 ? "get_open_orders_by_currency" : "get_positions";
      EXPECT_EQ(count_of(log, "drb: " + method + " failed: 10028 too_many_requests"), 1u) << log;
    }
  }
}

TEST_F(DeribitReconcileTest, SnapshotRefusedWithoutAUsablePrivateChannel) {
  make();
  // States 6 and 9 refuse even with a token; state 8 below refuses when the token is empty. The
  // empty wire then shows that nothing was written in any of these tries.
  for (const uint8_t state : {uint8_t{6}, uint8_t{9}}) {
    venue->set_private_session_for_test(&wire, state, "tok");
    EXPECT_FALSE(venue->fetch_snapshot(1));
    EXPECT_FALSE(venue->fetch_balances(1));
  }
  venue->set_private_session_for_test(&wire, 8, "");
  EXPECT_FALSE(venue->fetch_snapshot(1));
  EXPECT_TRUE(wire.sent.empty());
  // Stale still asks; a send refused everywhere is reported.
  venue->set_private_session_for_test(&wire, 8, "tok");
  // Now the state and the token are good and it is the wire that turns the sends down. Both calls
  // return false and each logs one line. The counts of exactly 1 cover the refusals above as well,
  // which therefore must not log these lines.
  wire.accept = false;
  EXPECT_FALSE(venue->fetch_snapshot(1));
  EXPECT_FALSE(venue->fetch_balances(1));
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "drb: could not request open orders"), 1u) << log;
  EXPECT_EQ(count_of(log, "drb: could not ask for the account summaries"), 1u) << log;
}

class DeribitBalancesTest : public DeribitReconcileTest {
 protected:
  // A completed snapshot round, which asks the balances: the request sent.
  Sent to_balances() {
    // EXPECT is used here because a fatal ASSERT returns void and cannot stand in a function that
    // returns a value. That is also why an empty Sent is returned when no request was captured.
    const std::vector<Sent> sent = start_round();
    EXPECT_EQ(sent.size(), 4u);
    // An empty array is a valid reply to both kinds of request, so the round completes and the
    // balance request goes out.
    for (const Sent& s : sent) answer(s, "[]");
    std::vector<Sent> balances = take_sent();
    EXPECT_EQ(balances.size(), 1u);
    drain_events();
    return balances.empty() ? Sent{} : balances[0];
  }
  void answer_balances(const std::string& text_of_reply) {
    const PrivateFrameResult r = reply(text_of_reply);
    venue->handle_account_summaries(r, text());
  }
};

constexpr const char* kCross =
    R"({"currency":"BTC","balance":2,"equity":2.5,"available_funds":1.5,"initial_margin":0.5,
        "maintenance_margin":0.25,"margin_balance":2.4,"cross_collateral_enabled":true,
        "total_margin_balance_usd":100000,"total_initial_margin_usd":20000,
        "total_maintenance_margin_usd":10000,"total_equity_usd":110000})";
// Its USD totals differ from those of kCross (999 against 100000), so a USD row built from the
// wrong record, or a second one, would show.
constexpr const char* kCrossEth =
    R"({"currency":"ETH","balance":10,"equity":10,"available_funds":9,"initial_margin":1,
        "maintenance_margin":0.5,"margin_balance":10,"cross_collateral_enabled":true,
        "total_margin_balance_usd":999,"total_initial_margin_usd":1,
        "total_maintenance_margin_usd":1,"total_equity_usd":999})";
// SOL is no asset of the venue here, so this record must yield no row although it can be read.
constexpr const char* kSol =
    R"({"currency":"SOL","balance":1,"equity":1,"available_funds":1,"initial_margin":0,
        "maintenance_margin":0})";

TEST_F(DeribitBalancesTest, RowsOfTheVenuesAssetsAndOneUsdRow) {
  make();
  const Sent asked = to_balances();
  EXPECT_EQ(asked.id, 8);
  // SOL sits between the other two, so skipping it must not end the walk. usOut is
  // 1700000000000001 microseconds, which is 1700000000000.001 ms; it rounds up to 1700000000001 ms
  // and is stored in ns.
  answer_balances(std::string(R"({"jsonrpc":"2.0","id":8,"result":{"summaries":[)") + kCross +
                  "," + kSol + "," + kCrossEth +
                  R"(]},"usIn":1,"usOut":1700000000000001,"usDiff":5})");
  std::vector<RigEvent> rows = of_type(28);
  ASSERT_EQ(rows.size(), 3u);
  const auto name = [](const RigEvent& e) { return e.text(104, 112); };
  EXPECT_EQ(name(rows[0]), "BTC");
  EXPECT_EQ(rows[0].at<int64_t>(64), 150'000'000);  // available funds
  EXPECT_EQ(rows[0].at<int64_t>(72), 50'000'000);   // initial margin
  EXPECT_EQ(rows[0].at<int64_t>(80), 2 * kE8);      // balance
  EXPECT_EQ(rows[0].at<int64_t>(88), 250'000'000);  // equity
  EXPECT_EQ(rows[0].at<int64_t>(96), 25'000'000);   // maintenance margin
  EXPECT_EQ(rows[0].bytes[113] & kBalanceRowAccount, 0);
  EXPECT_EQ(name(rows[1]), "USD");  // from the first record with USD figures only
  // Both bits are masked and compared with the account bit, so the row must have that one set and
  // the extra one clear.
  EXPECT_EQ(rows[1].bytes[113] & (kBalanceRowAccount | kBalanceRowExtra), kBalanceRowAccount);
  EXPECT_EQ(rows[1].at<int64_t>(80), 100'000 * kE8);
  EXPECT_EQ(rows[1].at<int64_t>(88), 110'000 * kE8);
  EXPECT_EQ(rows[1].at<int64_t>(96), 10'000 * kE8);
  EXPECT_EQ(name(rows[2]), "ETH");
  // usOut rounded up to the millisecond.
  for (const RigEvent& e : rows) EXPECT_EQ(e.at<int64_t>(32), 1'700'000'000'001'000'000);
  // The last-row mark has to sit on ETH, the final row, and not on the USD row before it.
  EXPECT_NE(rows[2].bytes[113] & kBalanceRowLast, 0);
  EXPECT_EQ(venue->reconcile_driver().balance_rounds_published(), 1u);
}

TEST_F(DeribitBalancesTest, ErrorOrUnreadableReplyFailsTheRound) {
  struct Case {
    const char* reply;
    const char* line;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":8,"error":{"code":13009,"message":"unauthorized"}})",
       "drb: get_account_summaries failed: 13009 unauthorized"},
      {R"({"jsonrpc":"2.0","id":8,"result":{"summaries":[{"currency":"BTC"}]}})",
       "drb: get_account_summaries reply could not be parsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // A fresh venue for each case starts the failure counter at zero, so 1 below means this reply
    // and no earlier one.
    make();
    (void)to_balances();
    answer_balances(c.reply);
    EXPECT_TRUE(of_type(28).empty());
    EXPECT_EQ(venue->reconcile_driver().balance_rounds_failed(), 1u);
    EXPECT_EQ(count_of(drain_log(), c.line), 1u);
    // A second reply finds nothing in flight.
    answer_balances(c.reply);
    EXPECT_EQ(venue->reconcile_driver().balance_rounds_failed(), 1u);
  }
}

TEST_F(DeribitBalancesTest, LossFailsTheBalanceRound) {
  make();
  (void)to_balances();
  ASSERT_TRUE(venue->reconcile_driver().balance_in_flight());
  venue->on_private_lost();
  EXPECT_FALSE(venue->reconcile_driver().balance_in_flight());
  EXPECT_EQ(venue->reconcile_driver().balance_rounds_failed(), 1u);
  // Its late reply is not taken.
  answer_balances(std::string(R"({"jsonrpc":"2.0","id":8,"result":{"summaries":[)") + kCross +
                  "]}}");
  // kCross gave rows in the test above, so their absence here comes from the round being gone and
  // not from the reply.
  EXPECT_TRUE(of_type(28).empty());
}

TEST_F(DeribitReconcileTest, LossAbandonsTheSnapshotRoundAndForgetsItsReplies) {
  make();
  const std::vector<Sent> sent = start_round();
  ASSERT_EQ(sent.size(), 4u);
  // One reply is already in when the channel goes, so the loss must discard a round that is partly
  // answered.
  answer(sent[0], "[]");
  venue->on_private_lost();
  EXPECT_FALSE(venue->reconcile_driver().in_flight());
  // A nonzero time means another round is scheduled after the loss.
  EXPECT_NE(venue->reconcile_driver().retry_at(), 0);
  EXPECT_EQ(count_of(drain_log(), "drb: open-order snapshot lost with its connection"), 1u);
  drain_events();
  // The three late replies would have completed the round had their ids still been known. They
  // must neither publish rows nor count as a completed round.
  for (std::size_t i = 1; i < 4; ++i) answer(sent[i], "[]");
  EXPECT_TRUE(of_type(15).empty());
  EXPECT_EQ(venue->reconcile_driver().rounds_completed(), 0u);
}

}  // namespace
}  // namespace quovix::venues::deribit
