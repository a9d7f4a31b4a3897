/*
 * Checks how Deribit user trades become fills, both from live notification frames and from single
 * replayed trades. Live cases build a JSON entry, wrap it in a notification, dispatch it and read
 * the resulting 256-byte events back out of the staging buffer by offset. Replay cases parse one
 * bare trade object into a UserTradeRecord and look at its fields. The two routes differ in
 * strictness: a live trade may lack a usable timestamp, a replayed one may not. The buffers,
 * counters, instrument table and parser come from the shared rig, and the fixture's cases run once
 * for each value of text_path.
 */
#include "venues/deribit/user_trades.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "venues/deribit/private_rig.hpp"

namespace quovix::venues::deribit::user_trades_test {
namespace {

using namespace private_rig;

// A trade as the venue writes it, on the given instrument, with the members a case varies
// (trade_id, direction, price, amount, fee, fee_currency, liquidity) given by the case.
std::string trade_on(const std::string& instrument, const std::string& members) {
  // mark_price and index_price sit close to the 50000.5 used as the price in kTrade, so a parser
  // that picked the wrong member would give a visibly different number. The members argument is
  // pasted in as raw JSON after a comma, so it must be non-empty and must not start with one.
  return R"({"trade_seq":1966031,"timestamp":1700000000777,"tick_direction":0,
    "state":"filled","self_trade":false,"reduce_only":false,"post_only":false,
    "order_type":"limit","order_id":"ETH-584864807","matching_id":null,"mark_price":50001,
    "label":"qv0000000012ab","instrument_name":")" +
         instrument + R"(","index_price":50002,)" + members + "}";
}
constexpr const char* kTrade =
    R"("trade_id":"ETH-2696097","price":50000.5,"liquidity":"M","fee_currency":"BTC",
       "fee":-0.00001,"direction":"sell","amount":1000)";

// The bool parameter goes into text_path before each case, so every expectation in a TEST_P has to
// hold for both settings.
class DeribitUserTradesTest : public ::testing::TestWithParam<bool>, protected PrivateRig {
 protected:
  void SetUp() override { text_path = GetParam(); }

  PrivateFrameResult live(const std::string& entry) {
    return dispatch(notification("user.trades.future.BTC.raw", "[" + entry + "]"));
  }

  // One replay trade; the record starts as the adapter makes it.
  bool replay(const std::string& text, UserTradeRecord& out, bool& ours) {
    buffer = text;
    // simdjson may read past the end of the JSON, so 64 spare bytes follow it. The view is given
    // the text's own length and the larger capacity, which keeps the added braces out of the
    // document.
    buffer.append(64, '}');
    simdjson::ondemand::object root;
    const simdjson::padded_string_view view(buffer.data(), text.size(), buffer.size());
    // EXPECT is used because gtest's ASSERT macros return from the function without a value, which
    // a function returning bool does not allow.
    EXPECT_EQ(parser.iterate(view).get(doc), simdjson::SUCCESS);
    EXPECT_EQ(doc.get_object().get(root), simdjson::SUCCESS);
    out = UserTradeRecord{};
    // Starts as true, so a false seen by the caller was written by the parser.
    ours = true;
    return parse_user_trades(root, index, *table, kVenue, out, ours);
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, DeribitUserTradesTest, ::testing::Bool(), path_name);

TEST_P(DeribitUserTradesTest, LiveTradeIsAFillEvent) {
  const PrivateFrameResult r = live(trade_on("BTC-PERPETUAL", kTrade));
  ASSERT_EQ(r.status, MdFrameKind::Events);
  EXPECT_EQ(r.event_count, 1u);
  EXPECT_EQ(r.event_bytes, 256u);
  EXPECT_EQ(stats.trades, 1u);
  EXPECT_EQ(stats.foreign_label, 0u);

  EXPECT_EQ(at<uint32_t>(staging, 0), 256u);
  EXPECT_EQ(staging[4], 9);
  EXPECT_EQ(staging[5], 1);
  EXPECT_EQ(staging[6], kVenue);
  EXPECT_EQ(staging[7], 0);
  EXPECT_EQ(at<uint32_t>(staging, 8), kPerp);
  // The venue's milliseconds are scaled to nanoseconds: 1700000000777 times 1,000,000.
  EXPECT_EQ(at<int64_t>(staging, 32), 1'700'000'000'777'000'000);
  EXPECT_EQ(at<int64_t>(staging, 40), kRecvNs);
  EXPECT_EQ(at<uint64_t>(staging, 48), kRecvTsc);
  EXPECT_EQ(at<uint32_t>(staging, 56), 0u);
  // The client order id is read as hex from the label: qv0000000012ab gives 0x12ab.
  EXPECT_EQ(at<uint64_t>(staging, 64), 0x12abu);
  // Ids fill a fixed 40-byte field padded with zeros, with their length in the byte after it: 13
  // characters and 27 zeros here.
  EXPECT_EQ(text_at(staging, 72, 40), std::string("ETH-584864807") + std::string(27, '\0'));
  EXPECT_EQ(staging[112], 13);
  EXPECT_EQ(text_at(staging, 113, 40), std::string("ETH-2696097") + std::string(29, '\0'));
  EXPECT_EQ(staging[153], 11);
  // Prices, quantities and fees are integers scaled by 10^8, so 50000.5 becomes 5,000,050,000,000.
  EXPECT_EQ(at<int64_t>(staging, 160), 5'000'050'000'000);
  EXPECT_EQ(at<int64_t>(staging, 168), 100 * kE8);  // 1000 at contract size 10
  EXPECT_EQ(at<int64_t>(staging, 176), 0);
  EXPECT_EQ(at<int64_t>(staging, 184), 0);
  // The sign of the fee survives scaling: -0.00001 times 10^8 is -1000.
  EXPECT_EQ(at<int64_t>(staging, 192), -1000);
  EXPECT_EQ(staging[200], 1);
  EXPECT_EQ(staging[201], 1);
  EXPECT_EQ(staging[202], 1);  // the inverse contract's own coin, booked as its base
  EXPECT_EQ(staging[203], 0);
  // The gaps between fields and the tail of the event must be zero, so no stale staging bytes
  // travel with it.
  for (std::size_t i = 12; i < 32; ++i) EXPECT_EQ(staging[i], 0) << "byte " << i;
  for (std::size_t i = 154; i < 160; ++i) EXPECT_EQ(staging[i], 0) << "byte " << i;
  for (std::size_t i = 204; i < 256; ++i) EXPECT_EQ(staging[i], 0) << "byte " << i;
  // The first byte after the event must still read 0xAB, which shows that nothing was written past
  // the 256 bytes.
  EXPECT_EQ(staging[256], 0xAB);
}

TEST_P(DeribitUserTradesTest, LiveConversions) {
  struct Case {
    std::string instrument;
    std::string members;
    int64_t quantity;
    uint8_t side;
    uint8_t liquidity;
    int64_t fee;
    uint8_t fee_asset;
    int64_t exchange_ns;
  };
  // Direction and liquidity match by exact case: "SELL" and "x" both give side 0, and "m" and "X"
  // give liquidity 0. Fee currency ignores case. A fee sent as a string counts as no fee, so its
  // asset is 0 too. On the perpetual, amount 25 at contract size 10 is 2.5 contracts, or
  // 250,000,000.
  const Case cases[] = {
      {"ETH_USDC", R"("trade_id":"T","direction":"sell","price":2000,"amount":1000)", 1000 * kE8, 1,
       0, 0, 0, 1'700'000'000'777'000'000},
      {"ETH_USDC", R"("trade_id":"T","direction":"SELL","price":2000,"amount":1,"liquidity":"X")",
       kE8, 0, 0, 0, 0, 1'700'000'000'777'000'000},
      {"ETH_USDC", R"("trade_id":"T","direction":"buy","price":2000,"amount":1,"liquidity":"T",
         "fee":0.5,"fee_currency":"eth")",
       kE8, 0, 2, 50'000'000, 1, 1'700'000'000'777'000'000},
      {"ETH_USDC", R"("trade_id":"T","direction":"buy","price":2000,"amount":1,"fee":"0.5",
         "fee_currency":"USDC","liquidity":"m")",
       kE8, 0, 0, 0, 0, 1'700'000'000'777'000'000},
      {"BTC-PERPETUAL", R"("trade_id":"T","direction":"x","price":2000,"amount":25,"fee":0.1)",
       250'000'000, 0, 0, 10'000'000, 1, 1'700'000'000'777'000'000},
      {"BTC-PERPETUAL", R"("trade_id":"T","direction":"buy","price":2000,"amount":25,"fee":0.1,
         "fee_currency":"usd")",
       250'000'000, 0, 0, 10'000'000, 0, 1'700'000'000'777'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    const PrivateFrameResult r = live(trade_on(c.instrument, c.members));
    ASSERT_EQ(r.status, MdFrameKind::Events);
    EXPECT_EQ(at<int64_t>(staging, 168), c.quantity);
    EXPECT_EQ(staging[200], c.side);
    EXPECT_EQ(staging[201], c.liquidity);
    EXPECT_EQ(at<int64_t>(staging, 192), c.fee);
    EXPECT_EQ(staging[202], c.fee_asset);
    EXPECT_EQ(at<int64_t>(staging, 32), c.exchange_ns);
  }
}

TEST_P(DeribitUserTradesTest, LiveTradeTimestampIsOptional) {
  // Missing, fractional-form and quoted timestamps all leave the exchange time at 0 without losing
  // the fill. The last value is a valid int64 in milliseconds, but scaling it to nanoseconds would
  // overflow, so it gives 0 as well.
  for (const char* ts : {"", R"(,"timestamp":1.5e12)", R"(,"timestamp":"1700000000777")",
                         R"(,"timestamp":9223372036854775807)"}) {
    SCOPED_TRACE(ts);
    const std::string entry = std::string(R"({"trade_id":"T","order_id":"O",
        "instrument_name":"ETH_USDC","direction":"buy","price":1,"amount":1)") +
                              ts + "}";
    const PrivateFrameResult r = live(entry);
    ASSERT_EQ(r.status, MdFrameKind::Events);
    EXPECT_EQ(at<int64_t>(staging, 32), 0);
  }
}

TEST_P(DeribitUserTradesTest, LiveTradeWithoutARequiredMemberIsMalformed) {
  // trade_on already supplies the order id and instrument, so each case lacks or mistypes exactly
  // one of trade_id, direction, price and amount. A direction must be present, although an
  // unrecognised one is accepted.
  const char* const cases[] = {
      R"("direction":"buy","price":1,"amount":1)",
      R"("trade_id":"T","price":1,"amount":1)",
      R"("trade_id":"T","direction":"buy","amount":1)",
      R"("trade_id":"T","direction":"buy","price":1)",
      R"("trade_id":"T","direction":"buy","price":"100","amount":1)",
      R"("trade_id":"T","direction":"buy","price":1,"amount":null)",
      R"("trade_id":7,"direction":"buy","price":1,"amount":1)",
  };
  for (const char* members : cases) {
    SCOPED_TRACE(members);
    // The counters add up across frames, so they are cleared for each case to make the expected
    // count exactly 1.
    stats = RpcStats{};
    // A good trade before it: the whole frame is dropped all the same.
    const PrivateFrameResult r =
        dispatch(notification("user.trades.any.any.raw", "[" + trade_on("ETH_USDC", kTrade) + "," +
                                                             trade_on("ETH_USDC", members) + "]"));
    EXPECT_EQ(r.status, MdFrameKind::Malformed);
    EXPECT_EQ(r.event_count, 0u);
    EXPECT_EQ(stats.malformed, 1u);
  }
}

TEST_P(DeribitUserTradesTest, LongTradeIdIsCut) {
  const std::string id(50, 't');
  ASSERT_EQ(live(trade_on("ETH_USDC",
                          R"("trade_id":")" + id + R"(","direction":"buy","price":1,"amount":1)"))
                .status,
            MdFrameKind::Events);
  EXPECT_EQ(text_at(staging, 113, 40), std::string(40, 't'));
  EXPECT_EQ(staging[153], 40);
}

TEST_P(DeribitUserTradesTest, StagingFullDropsTheFillBeyondIt) {
  std::string data = "[";
  // One trade more than staging holds: 128 events of 256 bytes fit. The 129th is dropped and
  // counted in staging_full, while the frame still succeeds with the first 128.
  for (int i = 0; i < 129; ++i) {
    if (i != 0) data += ',';
    data += trade_on("ETH_USDC", R"("trade_id":"T)" + std::to_string(i) +
                                     R"(","direction":"buy","price":1,"amount":1)");
  }
  const PrivateFrameResult r = dispatch(notification("user.trades.any.any.raw", data + "]"));
  ASSERT_EQ(r.status, MdFrameKind::Events);
  EXPECT_EQ(r.event_count, 128u);
  EXPECT_EQ(r.event_bytes, 128u * 256u);
  EXPECT_EQ(stats.trades, 128u);
  EXPECT_EQ(stats.staging_full, 1u);
  EXPECT_EQ(text_at(staging, 127 * 256 + 113, 4), "T127");
  EXPECT_EQ(staging[128 * 256], 0xAB);
}

TEST_P(DeribitUserTradesTest, UnknownInstrumentSkipsTheTrade) {
  const PrivateFrameResult r = dispatch(notification(
      "user.trades.any.any.raw",
      "[" + trade_on("SOL-PERPETUAL", kTrade) + "," + trade_on("ETH_USDC", kTrade) + "]"));
  ASSERT_EQ(r.status, MdFrameKind::Events);
  EXPECT_EQ(r.event_count, 1u);
  // The surviving trade takes the first slot, so a skipped one leaves no gap.
  EXPECT_EQ(at<uint32_t>(staging, 8), kPair);
  EXPECT_EQ(stats.unknown_instrument, 1u);
}

TEST(DeribitFeeAssetTest, Classes) {
  Instrument inverse;
  // Only the characters are copied, without a terminator; base_len and quote_len say how many
  // count.
  std::memcpy(inverse.base, "BTC", 3);
  inverse.base_len = 3;
  std::memcpy(inverse.quote, "USD", 3);
  inverse.quote_len = 3;
  inverse.flags = kInstrumentInverse;
  Instrument linear;
  std::memcpy(linear.base, "ETH", 3);
  linear.base_len = 3;
  std::memcpy(linear.quote, "USDC", 4);
  linear.quote_len = 4;
  struct Case {
    const Instrument* instrument;
    int64_t fee;
    const char* currency;
    uint8_t asset;
  };
  // Asset 0 is the quote, 1 the base and 2 anything else. A zero fee gives 0 before the currency
  // matters, as with linear and BTC. With no currency named, an inverse contract falls back to its
  // base and a linear one to its quote. The whole name must match: USD is not USDC, so it gives 2.
  const Case cases[] = {
      {&inverse, 100, "BTC", 1}, {&inverse, 100, "usd", 0}, {&inverse, 100, "", 1},
      {&inverse, 0, "", 0},      {&inverse, 100, "ETH", 2}, {&linear, 100, "eth", 1},
      {&linear, 100, "USDC", 0}, {&linear, 100, "BTC", 2},  {&linear, 100, "", 0},
      {&linear, 0, "BTC", 0},    {&linear, -5, "ETH", 1},   {&linear, 100, "USD", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.instrument == &inverse ? "inverse " : "linear ") + c.currency + " " +
                 std::to_string(c.fee));
    EXPECT_EQ(classify_fee_asset(*c.instrument, c.fee, c.currency), c.asset);
  }
}

TEST_P(DeribitUserTradesTest, ReplayTrade) {
  UserTradeRecord t;
  bool ours = false;
  ASSERT_TRUE(replay(trade_on("BTC-PERPETUAL", kTrade), t, ours));
  EXPECT_TRUE(ours);
  EXPECT_EQ(t.instrument, kPerp);
  EXPECT_EQ(t.trade_id, "ETH-2696097");
  EXPECT_EQ(t.order_id, "ETH-584864807");
  EXPECT_EQ(t.client_order_id, 0x12abu);
  EXPECT_EQ(t.side, 1);
  EXPECT_EQ(t.price, 5'000'050'000'000);
  EXPECT_EQ(t.quantity, 100 * kE8);
  EXPECT_EQ(t.fee, -1000);
  EXPECT_EQ(t.fee_asset, 1);
  EXPECT_EQ(t.liquidity, 1);
  EXPECT_EQ(t.timestamp_ms, 1'700'000'000'777);

  // The same record is reused, and replay resets it, so the sell side and fee of the first trade
  // must not show through. A label of another form gives client order id 0, yet the trade still
  // counts as ours.
  ASSERT_TRUE(replay(R"({"trade_id":"T","order_id":"O","instrument_name":"ETH_USDC",
      "direction":"buy","price":2000,"amount":3,"timestamp":5,"label":"mine"})",
                     t, ours));
  EXPECT_TRUE(ours);
  EXPECT_EQ(t.instrument, kPair);
  EXPECT_EQ(t.client_order_id, 0u);
  EXPECT_EQ(t.quantity, 3 * kE8);
  EXPECT_EQ(t.fee, 0);
  EXPECT_EQ(t.fee_asset, 0);
  EXPECT_EQ(t.liquidity, 0);
  EXPECT_EQ(t.side, 0);
}

TEST_P(DeribitUserTradesTest, ReplayTradeOutsideTheSession) {
  for (const char* instrument : {"XRP-PERPETUAL", "SOL-PERPETUAL"}) {
    SCOPED_TRACE(instrument);
    UserTradeRecord t;
    bool ours = true;
    // An instrument outside the session is not an error: the parse returns true, clears ours and
    // leaves these fields at their defaults.
    ASSERT_TRUE(replay(trade_on(instrument, kTrade), t, ours));
    EXPECT_FALSE(ours);
    // SOL-PERPETUAL has an index the table does not hold: it must not reach the row hook.
    EXPECT_EQ(t.instrument, kNoInstrumentIndex);
    EXPECT_EQ(t.quantity, 0);
    EXPECT_EQ(t.client_order_id, 0u);
  }
}

TEST_P(DeribitUserTradesTest, MalformedReplayTrades) {
  // Unlike the live route, replay needs an integer timestamp: both a missing one and 5.0 fail the
  // parse. The other cases drop or mistype one required member each.
  const char* const cases[] = {
      R"({"trade_id":"T","instrument_name":"ETH_USDC","direction":"buy","price":1,"amount":1,
          "timestamp":5})",
      R"({"trade_id":"T","order_id":"O","direction":"buy","price":1,"amount":1,"timestamp":5})",
      R"({"order_id":"O","instrument_name":"ETH_USDC","direction":"buy","price":1,"amount":1,
          "timestamp":5})",
      R"({"trade_id":"T","order_id":"O","instrument_name":"ETH_USDC","price":1,"amount":1,
          "timestamp":5})",
      R"({"trade_id":"T","order_id":"O","instrument_name":"ETH_USDC","direction":"buy",
          "price":"100","amount":1,"timestamp":5})",
      R"({"trade_id":"T","order_id":"O","instrument_name":"ETH_USDC","direction":"buy",
          "price":1,"timestamp":5})",
      R"({"trade_id":"T","order_id":"O","instrument_name":"ETH_USDC","direction":"buy",
          "price":1,"amount":1})",
      R"({"trade_id":"T","order_id":"O","instrument_name":"ETH_USDC","direction":"buy",
          "price":1,"amount":1,"timestamp":5.0})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    UserTradeRecord t;
    bool ours = true;
    EXPECT_FALSE(replay(text, t, ours));
    // A failed parse clears ours too, so the flag cannot be mistaken for a usable trade.
    EXPECT_FALSE(ours);
  }
}

}  // namespace
}  // namespace quovix::venues::deribit::user_trades_test
