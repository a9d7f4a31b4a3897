// The account replay of the Gemini venue: /v1/mytrades pages through the trade scheduler
// (a full page asks again from its latest trade, a tid seen once is booked once, a broken
// trade never), the fields of a replayed fill, a page that fails whole and is asked again,
// the funding payments of a perpetual account, seeded keys, and the go conditions.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gm_account_test_rig.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "support/log_capture.hpp"
#include "venues/gemini/errors.hpp"

namespace quovix::venues::gemini {
namespace {

using ::quovix::test::drain_log;
using ::quovix::test::RigEvent;

// Runs the account replay by hand: replay_fills or account_tick puts requests into the rig,
// pending finds the open ones by path, answer feeds a reply back, and the resulting events,
// counters and log are checked. The helpers here build the JSON of trades and funding payments and
// sort fills by trade id. Reading rig.events() hands over what was published since the previous
// read, so a test that needs both fills and funding takes them from one read. Replay times are in
// milliseconds, event times in nanoseconds, and prices, quantities and amounts in units of 1e-8.
constexpr uint8_t kGptFill = 9;
constexpr uint8_t kGptFunding = 27;
constexpr int64_t kGptHour = 3'600'000;

// One /v1/mytrades entry of btcusd; more carries further members (each with a leading
// comma).
std::string gpt_trade(const std::string& tid, int64_t ms, const std::string& more = {}) {
  // Price and amount are fixed, so a booked fill shows 10'050'000'000 and 25'000'000. There is no
  // type member unless more brings one, and tid is written as a bare number.
  return R"({"tid":)" + tid + R"(,"order_id":"73","symbol":"btcusd","price":"100.5",)" +
         R"("amount":"0.25","timestampms":)" + std::to_string(ms) + more + "}";
}

// An empty list gives "[]", the same text the tests send as a page without trades.
std::string gpt_page(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i == 0 ? "" : ",") + entries[i];
  return out + "]";
}

std::string gpt_funding(int64_t ms, const std::string& action, const std::string& quantity,
                        const std::string& asset = "GUSD") {
  // quantity is raw JSON, an object with a value and sometimes a currency. An empty asset still
  // writes assetCode, as an empty string, rather than leaving the member out.
  return R"({"eventType":"Hourly Funding Transfer","hourlyFundingTransfer":{)"
         R"("instrumentSymbol":"BTCGUSDPERP","assetCode":")" +
         asset + R"(","timestamp":)" + std::to_string(ms) + R"(,"action":")" + action +
         R"(","quantity":)" + quantity + "}}";
}

// The fills of events by trade id.
std::map<std::string, RigEvent> gpt_fills(const std::vector<RigEvent>& events) {
  std::map<std::string, RigEvent> out;
  for (const RigEvent& e : events) {
    if (e.type() != kGptFill) continue;
    // Byte 153 is passed as the length of the execution id. It is a plain index, not an offsetof,
    // so it has to follow a change in the layout of FillEvent. A later fill with the same id
    // replaces the earlier one, which makes the map's size a count of distinct trades.
    out[gm_rig_text(e, offsetof(FillEvent, execution_id), e.bytes[153])] = e;
  }
  return out;
}

// Follows one stream through two pages: a full one of 500 and a short one of three rows that adds
// a single new trade.
TEST(GmReplay, AFullMyTradesPageAsksAgainFromItsLatestTradeAndBooksEachTidOnce) {
  GmAccountRig rig;
  const int64_t since = rig.wall_ms - kGptHour;
  ASSERT_TRUE(rig.venue->replay_fills(since));
  const auto first = rig.pending("/v1/mytrades");
  ASSERT_EQ(first.size(), 2u);  // one stream per instrument
  const std::string& p0 = rig.sent[first[0]].payload;
  EXPECT_NE(p0.find(R"("symbol":"btcusd","timestamp":)" + std::to_string(since) +
                    R"(,"limit_trades":500})"),
            std::string::npos)
      << p0;
  EXPECT_NE(rig.sent[first[1]].payload.find(R"("symbol":"ethusd")"), std::string::npos);

  std::vector<std::string> full;
  // As many rows as limit_trades asks for, which is what makes the page full. Ids run from 1000 to
  // 1499 and times from since + 10 to since + 509.
  for (int i = 0; i < 500; ++i) full.push_back(gpt_trade(std::to_string(1000 + i), since + 10 + i));
  // Ends the ethusd stream first, so that the one request found later must be btcusd's second
  // page.
  rig.answer(first[1], 200, "[]");
  rig.answer(first[0], 200, gpt_page(full));
  EXPECT_EQ(gpt_fills(rig.events()).size(), 500u);
  // The next page starts at the latest trade of the full one.
  const auto second = rig.pending("/v1/mytrades");
  ASSERT_EQ(second.size(), 1u);
  // The new window starts at the last trade's own millisecond and not one later. That brings trade
  // 1499 back, but another trade of the same millisecond cannot be missed.
  EXPECT_NE(rig.sent[second[0]].payload.find(R"("timestamp":)" + std::to_string(since + 509) + ","),
            std::string::npos)
      << rig.sent[second[0]].payload;
  EXPECT_TRUE(rig.venue->trade_replay().running());
  // It names the last trade again, and one trade twice: one new fill.
  rig.answer(second[0], 200,
             gpt_page({gpt_trade("1499", since + 509), gpt_trade("1500", since + 510),
                       gpt_trade("1500", since + 510)}));
  const auto fills = gpt_fills(rig.events());
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills.begin()->first, "1500");
  // A short page ends the stream's run.
  EXPECT_TRUE(rig.pending("/v1/mytrades").empty());
  EXPECT_FALSE(rig.venue->trade_replay().running());
  // 500 from the first page and one from the second; the repeated 1499 and the second copy of 1500
  // are not counted.
  EXPECT_EQ(rig.venue->account_side().counters.replayed_trades, 501u);
}

// Each row varies the optional members and lists what the fill must hold, including the values
// taken when a member is missing or has an unexpected form.
TEST(GmReplay, AReplayedTradeBecomesTheFillItDescribes) {
  struct Case {
    const char* tid;
    std::string more;
    uint8_t side;
    uint8_t liquidity;
    uint8_t fee_asset;
    int64_t fee;
    uint64_t client_order_id;
  };
  // In this table just the exact spelling Buy gives side 0, and just a JSON true for aggressor
  // gives liquidity 2; the string "yes" counts as not set. Currencies match in either case, but
  // row 4 has no fee_amount and so gets fee asset 0 and fee 0. A client order id is read as qv and
  // twelve lower-case hex digits: qv00000000abcd gives 0xabcd, while upper-case digits, eleven
  // digits or a leading c give 0.
  const Case cases[] = {
      {"1", R"(,"type":"Buy","aggressor":true,"fee_currency":"USD","fee_amount":"0.01",)"
            R"("client_order_id":"qv00000000abcd")",
       0, 2, 0, 1'000'000, 0xabcd},
      {"2", R"(,"type":"buy","fee_currency":"btc","fee_amount":"0.5","client_order_id":"qv00000000ABCD")",
       1, 1, 1, 50'000'000, 0},
      {"3", R"(,"type":"Sell","aggressor":false,"fee_currency":"GUSD","fee_amount":0.25,)"
            R"("client_order_id":"qv000000000000")",
       1, 1, 2, 25'000'000, 0},
      {"4", R"(,"type":"Buy","aggressor":"yes","fee_currency":"BTC","client_order_id":"qv0000000abcd")", 0, 1, 0,
       0, 0},
      {"5", R"(,"break":"manual","client_order_id":"cqv00000000abcd")", 1, 1, 0, 0, 0},
  };
  GmAccountRig rig;
  const int64_t since = rig.wall_ms - kGptHour;
  ASSERT_TRUE(rig.venue->replay_fills(since));
  std::vector<std::string> entries;
  for (const Case& c : cases) entries.push_back(gpt_trade(c.tid, since + 5, c.more));
  // Broken entirely: never booked.
  entries.push_back(gpt_trade("6", since + 6, R"(,"break":"full")"));
  // Timed in seconds.
  entries.push_back(R"({"tid":7,"symbol":"ETHUSD","price":"2","amount":"3","timestamp":)" +
                    std::to_string((since + 9000) / 1000) + "}");
  const auto q = rig.pending("/v1/mytrades");
  ASSERT_EQ(q.size(), 2u);
  // The answer goes to the btcusd stream alone, although its last row is an ETHUSD trade.
  rig.answer(q[0], 200, gpt_page(entries));
  const auto fills = gpt_fills(rig.events());
  // The five cases and trade 7. Case 5 carries a break of "manual" and is still booked, unlike the
  // "full" break of trade 6.
  EXPECT_EQ(fills.size(), 6u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tid);
    ASSERT_EQ(fills.count(c.tid), 1u);
    const RigEvent& e = fills.at(c.tid);
    EXPECT_EQ(e.instrument(), rig.btc);
    EXPECT_EQ(e.bytes[offsetof(FillEvent, side)], c.side);
    EXPECT_EQ(e.bytes[offsetof(FillEvent, liquidity)], c.liquidity);
    EXPECT_EQ(e.bytes[offsetof(FillEvent, fee_asset)], c.fee_asset);
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, fee)), c.fee);
    EXPECT_EQ(e.at<uint64_t>(offsetof(FillEvent, client_order_id)), c.client_order_id);
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, price)), 10'050'000'000);
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, qty)), 25'000'000);
    // Byte 112 is passed as the length of the venue order id and depends on the layout of
    // FillEvent like byte 153 above.
    EXPECT_EQ(gm_rig_text(e, offsetof(FillEvent, venue_order_id), e.bytes[112]), "73");
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, venue_ns)), (since + 5) * 1'000'000);
  }
  EXPECT_EQ(fills.count("6"), 0u);
  // The row's symbol names the instrument, whichever stream asked.
  ASSERT_EQ(fills.count("7"), 1u);
  EXPECT_EQ(fills.at("7").instrument(), rig.eth);
  // The row gives whole seconds, so the division drops the milliseconds of since before the time
  // is scaled back up to nanoseconds.
  EXPECT_EQ(fills.at("7").at<int64_t>(offsetof(FillEvent, venue_ns)),
            (since + 9000) / 1000 * 1000 * 1'000'000);
  const std::string log = drain_log();
  EXPECT_NE(log.find("g: trade 6 was broken (full): not booked"), std::string::npos) << log;
  EXPECT_EQ(rig.venue->account_side().counters.broken_trades, 1u);
}

TEST(GmReplay, APageThatDoesNotReadIsDroppedWholeAndAskedAgain) {
  struct Case {
    int32_t status;
    std::string body;
    const char* error;
    uint64_t rest_errors;  // counted directly, or by the error policy
  };
  // In the first case trade 1 is well formed and the entry after it has no tid. The good row must
  // not be booked either, because the page is taken as a whole or not at all.
  const Case cases[] = {
      {200, gpt_page({gpt_trade("1", 1), R"({"symbol":"btcusd","price":"1","amount":"1"})"}),
       "mytrades: entry without tid", 1},
      {200, "[{", "mytrades: invalid JSON", 1},
      {429, "", "HTTP 429", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    GmAccountRig rig;
    const int64_t since = rig.wall_ms - kGptHour;
    ASSERT_TRUE(rig.venue->replay_fills(since));
    auto q = rig.pending("/v1/mytrades");
    ASSERT_EQ(q.size(), 2u);
    // Cuts the payload at the symbol, which leaves out the nonce before it; the nonce would differ
    // between the two requests.
    const std::string asked = rig.sent[q[0]].payload.substr(rig.sent[q[0]].payload.find("symbol"));
    // With the other stream finished, the failed one alone decides whether the replay still counts
    // as running.
    rig.answer(q[1], 200, "[]");
    rig.answer(q[0], c.status, c.body);
    EXPECT_TRUE(gpt_fills(rig.events()).empty());
    EXPECT_EQ(rig.venue->rest_errors(), c.rest_errors);
    EXPECT_EQ(rig.venue->account_side().counters.trade_replay_failures, 1u);
    const std::string log = drain_log();
    EXPECT_NE(log.find(std::string("g: mytrades failed (") + c.error), std::string::npos) << log;
    EXPECT_FALSE(rig.venue->trade_replay().running());
    // The retry asks the very window again.
    rig.mono_ns += 5'000'000'000;
    rig.venue->account_tick(rig.mono_ns);
    q = rig.pending("/v1/mytrades");
    // Both streams ask again, the one that had succeeded included, and btcusd is still the first.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(rig.sent[q[0]].payload.substr(rig.sent[q[0]].payload.find("symbol")), asked);
  }
}

// The page is valid and would book a fill, but stop_account_side came first, so the reply is
// counted as stale and dropped.
TEST(GmReplay, AReplyAfterTheRunWasGivenUpChangesNothing) {
  GmAccountRig rig;
  ASSERT_TRUE(rig.venue->replay_fills(rig.wall_ms - kGptHour));
  const auto q = rig.pending("/v1/mytrades");
  ASSERT_EQ(q.size(), 2u);
  rig.venue->stop_account_side();
  rig.answer(q[0], 200, gpt_page({gpt_trade("1", rig.wall_ms - 100'000)}));
  EXPECT_TRUE(gpt_fills(rig.events()).empty());
  EXPECT_EQ(rig.venue->account_side().counters.stale_replies, 1u);
}

TEST(GmReplay, FundingPaymentsOfAPerpetualAccountAreBookedWithTheirSign) {
  GmAccountRig rig(true);
  const int64_t since = rig.wall_ms - kGptHour;
  ASSERT_TRUE(rig.venue->replay_fills(since));
  const auto q = rig.pending("/v1/perpetuals/fundingPayment");
  // One request covers the whole account, whereas trades are asked for per instrument.
  ASSERT_EQ(q.size(), 1u);
  // The start time travels in the query string of the target, while the request member of the
  // signed payload holds the bare path.
  EXPECT_EQ(rig.sent[q[0]].target, "/v1/perpetuals/fundingPayment?since=" + std::to_string(since));
  EXPECT_NE(rig.sent[q[0]].payload.find(R"({"request":"/v1/perpetuals/fundingPayment","nonce":)"),
            std::string::npos);
  const int64_t t1 = since + 1000;
  const int64_t t2 = since + 2000;
  // The later payment comes first, to show that the events are put in time order. The entry of
  // another event type is passed over without failing the page, and the Debit names its currency
  // just inside quantity.
  rig.answer(q[0], 200,
             gpt_page({gpt_funding(t2, "Credit", R"({"value":"0.25"})"),
                       R"({"eventType":"Other"})",
                       gpt_funding(t1, "Debit", R"({"value":"1.5","currency":"GUSD"})", "")}));
  std::vector<RigEvent> funding = rig.events_of(kGptFunding);
  ASSERT_EQ(funding.size(), 2u);
  // In time order.
  EXPECT_EQ(funding[0].at<int64_t>(kFundingAmountAt), -150'000'000);
  EXPECT_EQ(funding[1].at<int64_t>(kFundingAmountAt), 25'000'000);
  // A funding payment has no id of its own here; symbol and millisecond time form the key by which
  // it is recognised again.
  const std::string id1 = "BTCGUSDPERP:" + std::to_string(t1);
  EXPECT_EQ(gm_rig_text(funding[0], kFundingIdAt, funding[0].bytes[kFundingIdLenAt]), id1);
  EXPECT_EQ(gm_rig_text(funding[0], kFundingAssetAt, funding[0].bytes[kFundingAssetLenAt]),
            "GUSD");
  EXPECT_EQ(funding[0].bytes[kFundingReplayedAt], 1);
  EXPECT_EQ(funding[0].instrument(), rig.perp);
  EXPECT_EQ(funding[0].at<int64_t>(32), t1 * 1'000'000);
  EXPECT_EQ(rig.venue->account_side().counters.replayed_funding, 2u);
}

// Neither assetCode nor quantity names an asset, so it follows from the instrument: BTC for an
// inverse perpetual, GUSD otherwise.
TEST(GmReplay, AFundingPaymentWithoutAssetCarriesTheSettlementAsset) {
  for (const bool inverse : {false, true}) {
    SCOPED_TRACE(inverse);
    GmAccountRig rig(true);
    // Set in the shared instrument table before the reply comes in, since the asset is settled
    // when the payment is read.
    if (inverse) rig.rings.table->instruments[rig.perp].flags |= kInstrumentInverse;
    ASSERT_TRUE(rig.venue->replay_fills(rig.wall_ms - kGptHour));
    ASSERT_TRUE(rig.answer_one("/v1/perpetuals/fundingPayment", 200,
                               gpt_page({gpt_funding(rig.wall_ms - 100'000, "Credit",
                                                     R"({"value":"1"})", "")})));
    const std::vector<RigEvent> funding = rig.events_of(kGptFunding);
    ASSERT_EQ(funding.size(), 1u);
    EXPECT_EQ(gm_rig_text(funding[0], kFundingAssetAt, funding[0].bytes[kFundingAssetLenAt]),
              inverse ? "BTC" : "GUSD");
  }
}

TEST(GmReplay, AnUnknownFundingActionDropsThePage) {
  GmAccountRig rig(true);
  ASSERT_TRUE(rig.venue->replay_fills(rig.wall_ms - kGptHour));
  ASSERT_TRUE(rig.answer_one(
      "/v1/perpetuals/fundingPayment", 200,
      gpt_page({gpt_funding(rig.wall_ms - 200'000, "Credit", R"({"value":"1"})"),
                gpt_funding(rig.wall_ms - 100'000, "Refund", R"({"value":"1"})")})));
  // The Credit ahead of the unknown Refund is dropped with it, so no payment is booked from a page
  // that was only partly understood.
  EXPECT_TRUE(rig.events_of(kGptFunding).empty());
  EXPECT_NE(drain_log().find("g: fundingPayment failed (fundingPayment: unknown action Refund); "
                             "funding is asked again"),
            std::string::npos);
  EXPECT_EQ(rig.venue->rest_errors(), 1u);
  // A funding failure counts as a REST error but leaves the counter of failed trade replays alone.
  EXPECT_EQ(rig.venue->account_side().counters.trade_replay_failures, 0u);
}

// Seeded keys and keys booked during the run have the same effect. Run 0 books trade 42 and the
// second payment, as the first of each was seeded; run 1 receives identical rows and books
// nothing.
TEST(GmReplay, SeededKeysAreNotBookedAgainAndEachRowIsBookedOnce) {
  GmAccountRig rig(true);
  const int64_t since = rig.wall_ms - kGptHour;
  // Recent rows: the next run's window still holds them.
  const int64_t t = rig.wall_ms - 30'000;
  const std::string funding_seen = "funding:BTCGUSDPERP:" + std::to_string(t);
  // Trades and payments share one list of keys. A trade's key is its bare tid, and a payment's is
  // its id with funding: in front.
  rig.venue->seed_replay(since, {"41", funding_seen});
  const std::string trades = gpt_page({gpt_trade("41", t), gpt_trade("42", t + 1)});
  const std::string payments = gpt_page({gpt_funding(t, "Credit", R"({"value":"1"})"),
                                         gpt_funding(t + 1, "Credit", R"({"value":"2"})")});
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    if (run == 0) {
      ASSERT_TRUE(rig.venue->replay_fills(since));
    } else {
      // The periodic run, answered with the same rows.
      rig.mono_ns += 60'000'000'000;
      rig.venue->account_tick(rig.mono_ns);
    }
    const auto q = rig.pending("/v1/mytrades");
    // Three streams, because the perpetual is an instrument too. The other two get empty pages so
    // that the trade run can end before the next one is due.
    ASSERT_EQ(q.size(), 3u);
    rig.answer(q[0], 200, trades);
    rig.answer(q[1], 200, "[]");
    rig.answer(q[2], 200, "[]");
    ASSERT_TRUE(rig.answer_one("/v1/perpetuals/fundingPayment", 200, payments));
    // Read once and used for both kinds, as a second read would come back without these events.
    const std::vector<RigEvent> events = rig.events();
    const auto fills = gpt_fills(events);
    std::vector<std::string> ids;
    for (const RigEvent& e : events) {
      if (e.type() == kGptFunding) ids.push_back(gm_rig_text(e, kFundingIdAt, e.bytes[kFundingIdLenAt]));
    }
    if (run == 0) {
      ASSERT_EQ(fills.size(), 1u);
      EXPECT_EQ(fills.begin()->first, "42");
      EXPECT_EQ(ids, std::vector<std::string>{"BTCGUSDPERP:" + std::to_string(t + 1)});
    } else {
      EXPECT_TRUE(fills.empty());
      EXPECT_TRUE(ids.empty());
    }
  }
}

// Covers four situations: no perpetual, a fatal error, no keys, and a request that cannot be sent.
TEST(GmReplay, NoQueryGoesOutWhereTheReplayMayNotRun) {
  {
    GmAccountRig spot;  // no perpetual: the funding replay never runs
    ASSERT_TRUE(spot.venue->replay_fills(spot.wall_ms - kGptHour));
    EXPECT_EQ(spot.pending("/v1/mytrades").size(), 2u);
    // The shortened path matches any request below /v1/perpetuals, so the check is wider than the
    // funding payments alone.
    EXPECT_TRUE(spot.pending("/v1/perpetuals").empty());
  }
  {
    GmAccountRig fatal(true);
    // A fatal error before the start makes replay_fills return false without sending anything.
    fatal.venue->apply_error_class(ErrorClass::Fatal, 403, "InvalidSignature");
    EXPECT_FALSE(fatal.venue->replay_fills(fatal.wall_ms - kGptHour));
    EXPECT_TRUE(fatal.sent.empty());
  }
  {
    GmAccountRig keyless(true, false);  // the schedulers stay disarmed
    EXPECT_FALSE(keyless.venue->replay_fills(keyless.wall_ms - kGptHour));
    EXPECT_TRUE(keyless.sent.empty());
  }
  {
    GmAccountRig refused;
    // Makes the rig turn requests down. The return value is ignored; what counts is the log line
    // and one failure for each of the two trade streams.
    refused.refuse = true;
    (void)refused.venue->replay_fills(refused.wall_ms - kGptHour);
    EXPECT_NE(drain_log().find("g: no room to ask for the account's trades"), std::string::npos);
    EXPECT_EQ(refused.venue->account_side().counters.trade_replay_failures, 2u);
  }
}

}  // namespace
}  // namespace quovix::venues::gemini
