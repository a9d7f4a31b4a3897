/*
 * Runs market data pushes through parse_md_frame and checks the event bytes it writes, channel by
 * channel. push wraps a channel's data in a frame, the fixture's parse hands it over, and the
 * tests read fields at fixed offsets in 128-byte event slots. Prices and sizes are compared as
 * integers scaled by 100,000,000, venue times as nanoseconds made from milliseconds. The fixture's
 * state counts over all frames of a test, so the totals at the end of a test follow from its table
 * rows and change with them.
 */
#include "venues/okx/md_channels.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "quovix/core/instrument_index.hpp"

namespace quovix::venues::okx::md_channels_test {
namespace {

constexpr uint8_t kVenue = 3;
constexpr uint32_t kSwap = 7;
// Not in the instrument index: only the index_list of the index-tickers test refers to it.
constexpr uint32_t kOtherSwap = 11;
// The two receive stamps differ, so an event with them swapped fails in expect_head.
constexpr int64_t kRecvNs = 1'700'000'000'123'456'789;
constexpr int64_t kRecvTsc = 0x1234'5678'9ABC;

// Copies the bytes out, so the offset needs no alignment for T and no pointer cast is involved;
// the value is read in the host's byte order.
template <class T>
T at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

// data goes in as raw text, which lets a case pass something other than an array, or JSON that
// breaks off.
std::string push(const std::string& channel, const std::string& data,
                 const std::string& inst_id = "BTC-USDT-SWAP") {
  return R"({"arg":{"channel":")" + channel + R"(","instId":")" + inst_id + R"("},"data":)" + data +
         "}";
}

// index is declared before state and is therefore destroyed after it. Each test gets a fresh
// fixture, so counters start again for every test but run on between the frames of one.
class OkxMdChannelsTest : public ::testing::Test {
 protected:
  OkxMdChannelsTest() {
    EXPECT_EQ(index.insert(kVenue, kSwap, "BTC-USDT-SWAP"), InstrumentIndex::InsertResult::Ok);
    state = std::make_unique<MdFeedState>(index, kVenue, 1 << 16);
    // With a non-zero fill, a byte that the parser leaves unwritten cannot pass for a zero it
    // should have written.
    std::memset(events, 0xAB, sizeof events);
  }

  // capacity is the room the parser is told it has; a smaller value than the real buffer brings
  // out the overflow paths without a huge frame.
  MdParseResult parse(const std::string& text, std::size_t capacity = kMdEventBufferBytes) {
    buffer = text;
    // The padding is readable but lies outside the length passed below. The text is kept in a
    // member, so whatever refers into it stays readable until the next parse.
    buffer.append(kMdFramePadding, ']');
    return parse_md_frame(*state, text.size(), buffer.data(), kRecvNs, kRecvTsc, events, capacity);
  }

  // The common head of a 128-byte event at slot i.
  void expect_head(uint32_t i, uint8_t type, uint32_t instrument) {
    const uint8_t* e = events + 128 * std::size_t{i};
    EXPECT_EQ(at<uint32_t>(e, 0), 128u);
    EXPECT_EQ(e[4], type);
    EXPECT_EQ(e[5], 1);
    EXPECT_EQ(e[6], kVenue);
    EXPECT_EQ(e[7], 0);
    EXPECT_EQ(at<uint32_t>(e, 8), instrument);
    // Bytes 24 to 39 are left out on purpose: sequence and venue time depend on the channel, so
    // the tests check them themselves.
    for (std::size_t k = 12; k < 24; ++k) EXPECT_EQ(e[k], 0) << k;
    EXPECT_EQ(at<int64_t>(e, 40), kRecvNs);
    EXPECT_EQ(at<int64_t>(e, 48), kRecvTsc);
    EXPECT_EQ(at<uint64_t>(e, 56), 0u);
  }

  InstrumentIndex index;
  std::unique_ptr<MdFeedState> state;
  std::string buffer;
  alignas(64) uint8_t events[kMdEventBufferBytes];
};

TEST_F(OkxMdChannelsTest, BboTopOfBook) {
  const MdParseResult r = parse(push(
      "bbo-tbt",
      R"([{"asks":[["101.2","3","0","1"]],"bids":[["100","0","0","0"]],"ts":"1597026383085","seqId":42}])"));
  ASSERT_EQ(r.status, kMdEvents);
  EXPECT_EQ(r.kind, kMdKindTopOfBook);
  EXPECT_EQ(r.bytes, 128u);
  EXPECT_EQ(r.events, 1u);
  expect_head(0, 3, kSwap);
  EXPECT_EQ(at<int64_t>(events, 24), 42);
  EXPECT_EQ(at<int64_t>(events, 32), 1'597'026'383'085'000'000);
  // A bid of size 0 counts as no bid: its price 100 is dropped and both price and size are written
  // as 0.
  EXPECT_EQ(at<int64_t>(events, 64), 0);
  EXPECT_EQ(at<int64_t>(events, 72), 0);
  // 101.2 times 100,000,000 gives 10,120,000,000.
  EXPECT_EQ(at<int64_t>(events, 80), 10'120'000'000);
  EXPECT_EQ(at<int64_t>(events, 88), 300'000'000);
  // The tail must be cleared by the parser, since the buffer held 0xAB before.
  for (std::size_t k = 96; k < 128; ++k) EXPECT_EQ(events[k], 0) << k;
  EXPECT_EQ(state->stats.tops, 1u);
  EXPECT_EQ(state->level_count, 0u);  // no level texts for the top of book
}

TEST_F(OkxMdChannelsTest, BboSequenceAndSides) {
  struct Case {
    const char* data;
    uint8_t status;
    int64_t seq;
    int64_t bid_px;
    int64_t ask_px;
  };
  // A seqId that is negative, quoted or above the int64 maximum only turns the sequence into 0,
  // and the quote is still published. The structure is judged more strictly: both sides must be
  // present, and size must be a string. Two levels on a side pass with the first one used, so the
  // bid is 1 and not 0.9, while three levels refuse the frame.
  const Case cases[] = {
      {R"([{"asks":[],"bids":[["1","2"],["0.9","1"]]}])", kMdEvents, 0, 100'000'000, 0},
      {R"([{"asks":[],"bids":[],"seqId":-5}])", kMdEvents, 0, 0, 0},
      {R"([{"asks":[],"bids":[],"seqId":"42"}])", kMdEvents, 0, 0, 0},
      {R"([{"seqId":9223372036854775807,"asks":[["2","1"]],"bids":[]}])", kMdEvents,
       9223372036854775807, 0, 200'000'000},
      {R"([{"asks":[],"bids":[],"seqId":12345678901234567890}])", kMdEvents, 0, 0, 0},
      {R"([{"asks":[["1","1"],["2","1"],["3","1"]],"bids":[]}])", kMdMalformed, 0, 0, 0},
      {R"([{"asks":[]}])", kMdMalformed, 0, 0, 0},
      {R"([{"asks":[],"bids":[["1",2]]}])", kMdMalformed, 0, 0, 0},
      {R"([])", kMdMalformed, 0, 0, 0},
      {R"({"asks":[],"bids":[]})", kMdMalformed, 0, 0, 0},
      {R"(["x"])", kMdMalformed, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const MdParseResult r = parse(push("bbo-tbt", c.data));
    ASSERT_EQ(r.status, c.status);
    if (c.status != kMdEvents) {
      EXPECT_EQ(r.bytes, 0u);
      // A refused frame has no event to look at, and the buffer may still hold the event of an
      // earlier row.
      continue;
    }
    EXPECT_EQ(at<int64_t>(events, 24), c.seq);
    EXPECT_EQ(at<int64_t>(events, 32), 0);  // no "ts"
    EXPECT_EQ(at<int64_t>(events, 64), c.bid_px);
    EXPECT_EQ(at<int64_t>(events, 80), c.ask_px);
  }
  // Five rows publish and six are refused; a new row has to be added to one of these totals.
  EXPECT_EQ(state->stats.tops, 5u);
  EXPECT_EQ(state->stats.malformed, 6u);
}

TEST_F(OkxMdChannelsTest, TradesOneEventEach) {
  const MdParseResult r = parse(push(
      "trades",
      R"([{"instId":"BTC-USDT-SWAP","tradeId":"130639474","px":"42219.9","sz":"0.12060306",)"
      R"("side":"sell","ts":"1630048897897"},)"
      R"({"side":"buy","sz":"3","px":"42220","tradeId":"130639475","ts":"1630048897898","count":"3"}])"));
  ASSERT_EQ(r.status, kMdEvents);
  EXPECT_EQ(r.kind, kMdKindTrades);
  EXPECT_EQ(r.bytes, 256u);
  EXPECT_EQ(r.events, 2u);
  expect_head(0, 4, kSwap);
  expect_head(1, 4, kSwap);
  // The trade id doubles as the event's sequence and is stored again, unsigned, at offset 80.
  EXPECT_EQ(at<int64_t>(events, 24), 130639474);
  EXPECT_EQ(at<int64_t>(events, 32), 1'630'048'897'897'000'000);
  EXPECT_EQ(at<int64_t>(events, 64), 4'221'990'000'000);
  EXPECT_EQ(at<int64_t>(events, 72), 12'060'306);
  EXPECT_EQ(at<uint64_t>(events, 80), 130639474u);
  // 1 is a sell and 0 a buy. The second trade lists its members in another order and has an extra
  // one, which must not matter.
  EXPECT_EQ(events[88], 1);
  const uint8_t* second = events + 128;
  EXPECT_EQ(at<int64_t>(second, 24), 130639475);
  EXPECT_EQ(at<int64_t>(second, 64), 4'222'000'000'000);
  EXPECT_EQ(at<int64_t>(second, 72), 300'000'000);
  EXPECT_EQ(second[88], 0);
  for (std::size_t k = 89; k < 128; ++k) EXPECT_EQ(second[k], 0) << k;
  EXPECT_EQ(state->stats.trades, 2u);
}

// One bad element costs the whole frame, so a consumer does not get the front part of a push.
TEST_F(OkxMdChannelsTest, TradesRefusedAsAWhole) {
  const std::string good = R"({"tradeId":"1","px":"1","sz":"1","side":"buy","ts":"1"})";
  // All but the last case start with a good trade, which would be published if events went out as
  // they were read. In the case ending in "ts":1, the brace that push adds closes the trade, so
  // the array and the frame stay open. The twenty-digit id does not fit an int64.
  const std::string cases[] = {
      "[" + good + R"(,{"tradeId":"12a","px":"1","sz":"1","side":"buy"}])",
      "[" + good + R"(,{"tradeId":2,"px":"1","sz":"1","side":"buy"}])",
      "[" + good + R"(,{"tradeId":"2","px":1,"sz":"1","side":"buy"}])",
      "[" + good + R"(,{"tradeId":"2","px":"1","sz":"1"}])",
      "[" + good + R"(,{"tradeId":"2","px":"1","sz":"x","side":"buy"}])",
      "[" + good + R"(,{"tradeId":"12345678901234567890","px":"1","sz":"1","side":"buy"}])",
      "[" + good + R"(,"trade"])",
      "[" + good + R"(,{"tradeId":"2","px":"1","sz":"1","side":"buy","ts":1)",
      R"({"tradeId":"1"})",
  };
  for (const std::string& data : cases) {
    SCOPED_TRACE(data);
    const MdParseResult r = parse(push("trades", data));
    EXPECT_EQ(r.status, kMdMalformed);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.events, 0u);
  }
  // The good trades in front of the bad ones are not counted either.
  EXPECT_EQ(state->stats.trades, 0u);
  EXPECT_EQ(state->stats.malformed, std::size(cases));
  // An empty list is valid for trades and merely ignored, whereas an empty list on bbo-tbt is
  // malformed.
  EXPECT_EQ(parse(push("trades", "[]")).status, kMdNothing);
  EXPECT_EQ(state->stats.ignored, 1u);
}

TEST_F(OkxMdChannelsTest, TradesBeyondTheBufferAreDropped) {
  std::string data = "[";
  // One trade more than the buffer holds: 257 slots of 128 bytes are 32,896 bytes.
  for (int i = 0; i < 258; ++i) {
    if (i != 0) data += ',';
    data += R"({"tradeId":")" + std::to_string(1000 + i) + R"(","px":"1","sz":"1","side":"buy"})";
  }
  data += "]";
  const MdParseResult r = parse(push("trades", data));
  ASSERT_EQ(r.status, kMdEvents);
  EXPECT_EQ(r.events, 257u);
  EXPECT_EQ(r.bytes, 32896u);
  EXPECT_EQ(state->stats.overflows, 1u);
  EXPECT_EQ(state->stats.trades, 257u);
  // The first trades are kept and the last is dropped: slot 256 holds id 1000 + 256 = 1256, and
  // 1257 is lost.
  EXPECT_EQ(at<uint64_t>(events + 256 * 128, 80), 1256u);
  // No room at all: nothing to forward, still counted.
  EXPECT_EQ(parse(push("trades", data), 127).status, kMdNothing);
  // The counter rises once per frame, not per trade: this frame lost all 258.
  EXPECT_EQ(state->stats.overflows, 2u);
}

TEST_F(OkxMdChannelsTest, MarkFundingAndOpenInterest) {
  struct Case {
    const char* channel;
    const char* data;
    uint8_t status;
    // Bit for the one value the event carries: 1 mark price, 4 funding, 8 open interest; the index
    // price uses 2.
    uint8_t mask;
    int64_t venue_ns;
    int64_t at64;  // mark
    double rate;
    int64_t interval;  // at 88
    int64_t funding;   // at 96
    int64_t oi;        // at 104
  };
  // An unreadable or negative ts only leaves the venue time at 0. A mark price of zero or less is
  // well formed but ignored. Funding rates may have an exponent, which prices may not, and need a
  // usable fundingTime. The interval is the next funding time minus this one, 28,800,000 ms or 8
  // hours in the first row, and 0 when the next time is absent or earlier. Open interest is
  // rounded at the eighth decimal: 123.456789015 ends in 902, 123.456789014 in 901.
  const Case cases[] = {
      {"mark-price", R"([{"instType":"SWAP","markPx":"27000.5","ts":"1597026383085"}])", kMdEvents,
       1, 1'597'026'383'085'000'000, 2'700'050'000'000, 0, 0, 0, 0},
      {"mark-price", R"([{"markPx":"27000.5","ts":"abc"}])", kMdEvents, 1, 0, 2'700'050'000'000, 0,
       0, 0, 0},
      {"mark-price", R"([{"markPx":"27000.5","ts":"-1"}])", kMdEvents, 1, 0, 2'700'050'000'000, 0,
       0, 0, 0},
      {"mark-price", R"([{"markPx":"0"}])", kMdNothing, 0, 0, 0, 0, 0, 0, 0},
      {"mark-price", R"([{"markPx":"-1"}])", kMdNothing, 0, 0, 0, 0, 0, 0, 0},
      {"mark-price", R"([{"markPx":27000.5}])", kMdMalformed, 0, 0, 0, 0, 0, 0, 0},
      {"mark-price", R"([{"idxPx":"1"}])", kMdMalformed, 0, 0, 0, 0, 0, 0, 0},
      {"mark-price", R"([{"markPx":"1e3"}])", kMdMalformed, 0, 0, 0, 0, 0, 0, 0},
      {"funding-rate",
       R"([{"fundingRate":"0.0001","fundingTime":"1700000000000","nextFundingTime":"1700028800000"}])",
       kMdEvents, 4, 0, 0, 0.0001, 28'800'000'000'000, 1'700'000'000'000'000'000, 0},
      {"funding-rate", R"([{"fundingRate":"-1.5e-4","fundingTime":"1700000000000"}])", kMdEvents, 4,
       0, 0, -1.5e-4, 0, 1'700'000'000'000'000'000, 0},
      {"funding-rate",
       R"([{"fundingRate":"0.0001","fundingTime":"1700000000000","nextFundingTime":"1600000000000"}])",
       kMdEvents, 4, 0, 0, 0.0001, 0, 1'700'000'000'000'000'000, 0},
      {"funding-rate", R"([{"fundingRate":"0.0001"}])", kMdMalformed, 0, 0, 0, 0, 0, 0, 0},
      {"funding-rate", R"([{"fundingRate":"0.0001","fundingTime":"0"}])", kMdMalformed, 0, 0, 0, 0,
       0, 0, 0},
      {"funding-rate", R"([{"fundingRate":0.0001,"fundingTime":"1700000000000"}])", kMdMalformed, 0,
       0, 0, 0, 0, 0, 0},
      {"funding-rate", R"([{"fundingRate":"1e400","fundingTime":"1700000000000"}])", kMdMalformed,
       0, 0, 0, 0, 0, 0, 0},
      {"funding-rate", R"([{"fundingRate":"","fundingTime":"1700000000000"}])", kMdMalformed, 0, 0,
       0, 0, 0, 0, 0},
      {"funding-rate", R"([{"fundingRate":".5","fundingTime":"1700000000000"}])", kMdMalformed, 0,
       0, 0, 0, 0, 0, 0},
      {"funding-rate", R"([{"fundingRate":"inf","fundingTime":"1700000000000"}])", kMdMalformed, 0,
       0, 0, 0, 0, 0, 0},
      {"funding-rate", R"([{"fundingRate":"0.1 ","fundingTime":"1700000000000"}])", kMdMalformed, 0,
       0, 0, 0, 0, 0, 0},
      {"funding-rate", R"([{"fundingRate":"0.1","fundingTime":"9223372036854776"}])", kMdMalformed,
       0, 0, 0, 0, 0, 0, 0},
      {"open-interest", R"([{"oi":"123.456789015","oiCcy":"1","ts":"5"}])", kMdEvents, 8, 5'000'000,
       0, 0, 0, 0, 12'345'678'902},
      {"open-interest", R"([{"oi":"123.456789014"}])", kMdEvents, 8, 0, 0, 0, 0, 0, 12'345'678'901},
      {"open-interest", R"([{"oi":"12345678901234567890"}])", kMdMalformed, 0, 0, 0, 0, 0, 0, 0},
      {"open-interest", R"([{"oiCcy":"1"}])", kMdMalformed, 0, 0, 0, 0, 0, 0, 0},
      {"open-interest", R"([])", kMdMalformed, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + c.data);
    // Filled again for each row, so that the check on refused rows below cannot be met or spoiled
    // by an earlier event.
    std::memset(events, 0xAB, sizeof events);
    const MdParseResult r = parse(push(c.channel, c.data));
    ASSERT_EQ(r.status, c.status);
    if (c.status != kMdEvents) {
      EXPECT_EQ(r.bytes, 0u);
      // The fill is still in place where the event length would go, so nothing was started in the
      // slot.
      EXPECT_EQ(at<uint32_t>(events, 0), 0xABABABABu);
      continue;
    }
    EXPECT_EQ(r.kind, kMdKindStats);
    EXPECT_EQ(r.bytes, 128u);
    expect_head(0, 29, kSwap);
    EXPECT_EQ(at<uint64_t>(events, 16), 0u);
    EXPECT_EQ(at<uint64_t>(events, 24), 0u);
    EXPECT_EQ(at<int64_t>(events, 32), c.venue_ns);
    EXPECT_EQ(at<int64_t>(events, 64), c.at64);
    EXPECT_EQ(at<int64_t>(events, 72), 0);
    // Exact equality: the parsed rate must be the same double that the compiler makes of the
    // literal.
    EXPECT_EQ(at<double>(events, 80), c.rate);
    EXPECT_EQ(at<int64_t>(events, 88), c.interval);
    EXPECT_EQ(at<int64_t>(events, 96), c.funding);
    EXPECT_EQ(at<int64_t>(events, 104), c.oi);
    EXPECT_EQ(events[112], c.mask);
    for (std::size_t k = 113; k < 128; ++k) EXPECT_EQ(events[k], 0) << k;
  }
  EXPECT_EQ(state->stats.stats_events, 8u);
  EXPECT_EQ(state->stats.ignored, 2u);
  EXPECT_EQ(state->stats.malformed, 15u);
}

TEST_F(OkxMdChannelsTest, IndexTickersOnePerListedPerpetual) {
  // The channel names an index, not an instrument, so it is looked up here; the instrument index
  // knows kSwap only as BTC-USDT-SWAP.
  state->index_list.push_back({"BTC-USDT", kSwap});
  state->index_list.push_back({"ETH-USDT", 9});
  state->index_list.push_back({"btc-usdt", kOtherSwap});
  const std::string data =
      R"([{"instId":"BTC-USDT","idxPx":"43350","high24h":"1","ts":"1597026383085"}])";
  // Names match without regard to case: Btc-Usdt finds both BTC-USDT and btc-usdt, and one push
  // gives an event for each, in list order. ETH-USDT is passed over.
  MdParseResult r = parse(push("index-tickers", data, "Btc-Usdt"));
  ASSERT_EQ(r.status, kMdEvents);
  EXPECT_EQ(r.kind, kMdKindStats);
  EXPECT_EQ(r.events, 2u);
  EXPECT_EQ(r.bytes, 256u);
  expect_head(0, 29, kSwap);
  expect_head(1, 29, kOtherSwap);
  for (const std::size_t e : {std::size_t{0}, std::size_t{128}}) {
    EXPECT_EQ(at<int64_t>(events + e, 32), 1'597'026'383'085'000'000);
    EXPECT_EQ(at<int64_t>(events + e, 64), 0);
    EXPECT_EQ(at<int64_t>(events + e, 72), 4'335'000'000'000);
    EXPECT_EQ(events[e + 112], 2);
  }
  EXPECT_EQ(state->stats.stats_events, 2u);

  // Room for one: the walk stops there.
  r = parse(push("index-tickers", data, "BTC-USDT"), 200);
  EXPECT_EQ(r.status, kMdEvents);
  // 200 bytes hold one event of 128 but not the 256 needed for two. Unlike a bad trade, missing
  // room does not withdraw what was already written.
  EXPECT_EQ(r.events, 1u);
  EXPECT_EQ(state->stats.overflows, 1u);

  EXPECT_EQ(parse(push("index-tickers", R"([{"idxPx":"0"}])", "BTC-USDT")).status, kMdNothing);
  EXPECT_EQ(state->stats.ignored, 1u);
  EXPECT_EQ(parse(push("index-tickers", R"([{"idxPx":1}])", "BTC-USDT")).status, kMdMalformed);
  EXPECT_EQ(parse(push("index-tickers", data, "SOL-USDT")).status, kMdUnknownInstrument);
  EXPECT_EQ(state->stats.unknown_instrument, 1u);
}

}  // namespace
}  // namespace quovix::venues::okx::md_channels_test
