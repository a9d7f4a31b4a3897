#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/deribit/md_frames.hpp"

namespace quovix::venues::deribit::ticker_test {
namespace {

constexpr uint8_t kVenue = 4;
constexpr uint32_t kSpot = 0;
constexpr uint32_t kPerp = 1;
constexpr uint32_t kFuture = 2;  // contract multiplier 10
constexpr uint32_t kOption = 3;
constexpr int64_t kWallNs = 1'700'000'000'987'654'321;
constexpr uint64_t kTsc = 0xFEDC'BA98'7654ull;
constexpr int64_t kTsMs = 1'700'000'000'111;
constexpr int64_t kEightHoursNs = 28'800'000'000'000;

template <class T>
T tt_at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

// A Deribit option ticker as the venue sends it, members in its order.
const char* const kOptionData =
    R"({"underlying_price":43010.25,"underlying_index":"BTC-27DEC24","timestamp":1700000000111,)"
    R"("stats":{"volume":1.5,"price_change":null,"low":0.05,"high":0.07},"state":"open",)"
    R"("settlement_price":0.06,"open_interest":120.5,"min_price":0.04,"max_price":0.09,)"
    R"("mark_price":0.0625,"mark_iv":55.5,"last_price":0.061,"interest_rate":0.01,)"
    R"("instrument_name":"BTC-27DEC24-50000-C","index_price":42950.5,)"
    R"("greeks":{"vega":45.1,"theta":-12.5,"rho":8.25,"gamma":0.00002,"delta":0.41},)"
    R"("estimated_delivery_price":42950.5,"bid_iv":54.25,"best_bid_price":0.062,)"
    R"("best_bid_amount":12.5,"best_ask_price":0.063,"best_ask_amount":3,"ask_iv":56.75})";

// Every case runs twice: with the compact form read from the text, and through the parser.
class DeribitTickerTest : public ::testing::TestWithParam<bool> {
 protected:
  DeribitTickerTest() : table(std::make_unique<InstrumentTable>()) {
    tt_add(kSpot, "BTC_USDC", AssetClass::Spot, kFixedScale);
    tt_add(kPerp, "BTC-PERPETUAL", AssetClass::Perpetual, kFixedScale);
    tt_add(kFuture, "BTC-27DEC24", AssetClass::Future, 10 * kFixedScale);
    tt_add(kOption, "BTC-27DEC24-50000-C", AssetClass::Option, kFixedScale);
    state = std::make_unique<MdParseState>(&index, table.get(), kVenue);
    state->text_path = GetParam();
  }

  void tt_add(uint32_t id, const char* symbol, AssetClass cls, int64_t multiplier) {
    Instrument& in = table->instruments[id];
    in.id = id;
    in.venue = kVenue;
    in.asset_class = cls;
    in.contract_multiplier = multiplier;
    table->count = std::max(table->count, id + 1);
    EXPECT_EQ(index.insert(kVenue, id, symbol), InstrumentIndex::InsertResult::Ok);
  }

  MdFrameResult ticker(const std::string& symbol, const std::string& data,
                       std::size_t capacity = kMdEventBufferBytes) {
    buffer = R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":"ticker.)" + symbol +
             R"(.100ms","data":)" + data + "}}";
    const std::size_t length = buffer.size();
    buffer.append(kMdFramePadding, '}');
    std::memset(events, 0xAB, sizeof events);
    return parse_md_frame(*state, length, buffer.data(), kWallNs, kTsc, events, capacity);
  }

  void expect_head(const uint8_t* e, uint32_t length, uint8_t type, uint32_t instrument,
                   int64_t exchange_ns) {
    EXPECT_EQ(tt_at<uint32_t>(e, 0), length);
    EXPECT_EQ(e[4], type);
    EXPECT_EQ(e[5], 1);
    EXPECT_EQ(e[6], kVenue);
    EXPECT_EQ(e[7], 0);
    EXPECT_EQ(tt_at<uint32_t>(e, 8), instrument);
    for (std::size_t i = 12; i < 32; ++i) EXPECT_EQ(e[i], 0) << i;
    EXPECT_EQ(tt_at<int64_t>(e, 32), exchange_ns);
    EXPECT_EQ(tt_at<int64_t>(e, 40), kWallNs);
    EXPECT_EQ(tt_at<uint64_t>(e, 48), kTsc);
    EXPECT_EQ(tt_at<uint64_t>(e, 56), 0u);
  }

  InstrumentIndex index;
  std::unique_ptr<InstrumentTable> table;
  std::unique_ptr<MdParseState> state;
  std::string buffer;
  alignas(64) uint8_t events[kMdEventBufferBytes];
};

TEST_P(DeribitTickerTest, OptionGivesTopOfBookAndOptionEvents) {
  const MdFrameResult r = ticker("BTC-27DEC24-50000-C", kOptionData);
  ASSERT_EQ(r.kind, MdFrameKind::Events);
  EXPECT_EQ(r.event_type, 3);
  EXPECT_EQ(r.events, 2u);
  EXPECT_EQ(r.bytes, 320u);
  EXPECT_EQ(r.message_class, MdMessageClass::Notification);

  expect_head(events, 128, 3, kOption, kTsMs * 1'000'000);
  EXPECT_EQ(tt_at<int64_t>(events, 64), 6'200'000);
  EXPECT_EQ(tt_at<int64_t>(events, 72), 1'250'000'000);
  EXPECT_EQ(tt_at<int64_t>(events, 80), 6'300'000);
  EXPECT_EQ(tt_at<int64_t>(events, 88), 300'000'000);

  const uint8_t* o = events + 128;
  expect_head(o, 192, 24, kOption, kTsMs * 1'000'000);
  EXPECT_EQ(tt_at<int64_t>(o, 64), 6'250'000);
  EXPECT_EQ(tt_at<int64_t>(o, 72), 4'301'025'000'000);
  EXPECT_EQ(tt_at<int64_t>(o, 80), 4'295'050'000'000);
  EXPECT_DOUBLE_EQ(tt_at<double>(o, 88), 0.555);
  EXPECT_DOUBLE_EQ(tt_at<double>(o, 96), 0.5425);
  EXPECT_DOUBLE_EQ(tt_at<double>(o, 104), 0.5675);
  EXPECT_DOUBLE_EQ(tt_at<double>(o, 112), 0.41);
  EXPECT_DOUBLE_EQ(tt_at<double>(o, 120), 0.00002);
  EXPECT_DOUBLE_EQ(tt_at<double>(o, 128), 45.1);
  EXPECT_DOUBLE_EQ(tt_at<double>(o, 136), -12.5);
  EXPECT_DOUBLE_EQ(tt_at<double>(o, 144), 8.25);
  EXPECT_DOUBLE_EQ(tt_at<double>(o, 152), 0.01);
  EXPECT_EQ(state->counters.tob_events, 1u);
  EXPECT_EQ(state->counters.option_events, 1u);
  EXPECT_EQ(state->counters.mark_events, 0u);
  EXPECT_EQ(state->text_frames, GetParam() ? 1u : 0u);
}

TEST_P(DeribitTickerTest, PerpetualGivesAMarkPriceEvent) {
  const MdFrameResult r = ticker(
      "BTC-PERPETUAL",
      R"({"timestamp":1700000000111,"open_interest":5000,"mark_price":43001.5,"index_price":43000,)"
      R"("current_funding":0.0001,"interest_rate":0.5,"greeks":"ignored","best_bid_price":43001,)"
      R"("best_bid_amount":100,"best_ask_price":43002,"best_ask_amount":200,"mark_iv":"x"})");
  ASSERT_EQ(r.kind, MdFrameKind::Events);
  EXPECT_EQ(r.events, 2u);
  EXPECT_EQ(r.bytes, 256u);
  EXPECT_EQ(tt_at<int64_t>(events, 64), 4'300'100'000'000);
  EXPECT_EQ(tt_at<int64_t>(events, 72), 10'000'000'000);

  const uint8_t* m = events + 128;
  expect_head(m, 128, 29, kPerp, kTsMs * 1'000'000);
  EXPECT_EQ(tt_at<int64_t>(m, 64), 4'300'150'000'000);
  EXPECT_EQ(tt_at<int64_t>(m, 72), 4'300'000'000'000);
  EXPECT_DOUBLE_EQ(tt_at<double>(m, 80), 0.0001);
  EXPECT_EQ(tt_at<int64_t>(m, 88), kEightHoursNs);
  EXPECT_EQ(tt_at<int64_t>(m, 96), 0);
  EXPECT_EQ(tt_at<int64_t>(m, 104), 500'000'000'000);
  EXPECT_EQ(m[112], 1 | 2 | 4 | 8);
  for (std::size_t i = 113; i < 128; ++i) EXPECT_EQ(m[i], 0) << i;
  EXPECT_EQ(state->counters.mark_events, 1u);
}

TEST_P(DeribitTickerTest, FundingOnly) {
  const MdFrameResult r = ticker("BTC-PERPETUAL", R"({"current_funding":-0.00025,"timestamp":5})");
  ASSERT_EQ(r.kind, MdFrameKind::Events);
  ASSERT_EQ(r.bytes, 256u);
  const uint8_t* m = events + 128;
  EXPECT_EQ(m[112], 4);
  EXPECT_DOUBLE_EQ(tt_at<double>(m, 80), -0.00025);
  EXPECT_EQ(tt_at<int64_t>(m, 88), kEightHoursNs);
  EXPECT_EQ(tt_at<int64_t>(m, 32), 5'000'000);
  EXPECT_EQ(tt_at<int64_t>(m, 64), 0);
  EXPECT_EQ(tt_at<int64_t>(m, 72), 0);
  EXPECT_EQ(tt_at<int64_t>(m, 104), 0);
}

// Only "timestamp": every class its top of book; an option also its event, all NaN and 0.
TEST_P(DeribitTickerTest, TimestampOnlyByClass) {
  struct Case {
    const char* symbol;
    uint32_t instrument;
    uint32_t bytes;
  };
  const Case cases[] = {
      {"BTC_USDC", kSpot, 128},
      {"BTC-PERPETUAL", kPerp, 128},
      {"BTC-27DEC24", kFuture, 128},
      {"BTC-27DEC24-50000-C", kOption, 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    const MdFrameResult r = ticker(c.symbol, R"({"timestamp":7})");
    ASSERT_EQ(r.kind, MdFrameKind::Events);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.events, c.bytes == 128 ? 1u : 2u);
    expect_head(events, 128, 3, c.instrument, 7'000'000);
    for (std::size_t off = 64; off < 96; off += 8) EXPECT_EQ(tt_at<int64_t>(events, off), 0);
    if (c.bytes == 128) {
      EXPECT_EQ(events[128], 0xAB);
      continue;
    }
    const uint8_t* o = events + 128;
    for (std::size_t off = 64; off < 88; off += 8) EXPECT_EQ(tt_at<int64_t>(o, off), 0);
    for (std::size_t off = 88; off < 160; off += 8)
      EXPECT_TRUE(std::isnan(tt_at<double>(o, off))) << off;
  }
}

TEST_P(DeribitTickerTest, MarkPriceEventFields) {
  struct Case {
    const char* symbol;
    const char* data;
    uint32_t bytes;
    uint8_t presence;
    int64_t exchange_ns;
    int64_t mark;
    int64_t open_interest;
  };
  const Case cases[] = {
      // A negative mark is no mark; the top of book keeps the time of a timestamp at or below 0.
      {"BTC-PERPETUAL", R"({"timestamp":-3,"mark_price":-1,"index_price":2})", 256, 2, 0, 0, 0},
      {"BTC-PERPETUAL", R"({"timestamp":0,"current_funding":"x","mark_price":0})", 128, 0, 0, 0, 0},
      {"BTC-PERPETUAL", R"({"timestamp":1,"current_funding":null,"open_interest":0})", 256, 8,
       1'000'000, 0, 0},
      // A future has no funding; its open interest is in contracts.
      {"BTC-27DEC24", R"({"timestamp":1,"current_funding":0.1,"open_interest":250,"mark_price":9})",
       256, 1 | 8, 1'000'000, 900'000'000, 2'500'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const MdFrameResult r = ticker(c.symbol, c.data);
    ASSERT_EQ(r.kind, MdFrameKind::Events);
    ASSERT_EQ(r.bytes, c.bytes);
    if (c.bytes == 128) continue;
    const uint8_t* m = events + 128;
    EXPECT_EQ(m[112], c.presence);
    EXPECT_EQ(tt_at<int64_t>(m, 32), c.exchange_ns);
    EXPECT_EQ(tt_at<int64_t>(m, 64), c.mark);
    EXPECT_EQ(tt_at<int64_t>(m, 104), c.open_interest);
    EXPECT_EQ(tt_at<int64_t>(m, 88), (c.presence & 4) != 0 ? kEightHoursNs : 0);
  }
  ASSERT_EQ(ticker("BTC-PERPETUAL", R"({"timestamp":-3})").kind, MdFrameKind::Events);
  EXPECT_EQ(tt_at<int64_t>(events, 32), -3'000'000);
}

TEST_P(DeribitTickerTest, TopOfBookQuantities) {
  struct Case {
    const char* symbol;
    const char* data;
    int64_t bid_px;
    int64_t bid_qty;
    int64_t ask_px;
    int64_t ask_qty;
  };
  const Case cases[] = {
      {"BTC-27DEC24", R"({"timestamp":1,"best_ask_price":100,"best_ask_amount":250})", 0, 0,
       10'000'000'000, 2'500'000'000},
      {"BTC-PERPETUAL", R"({"timestamp":1,"best_ask_price":100,"best_ask_amount":250})", 0, 0,
       10'000'000'000, 25'000'000'000},
      // An amount without its price, or beside a price of 0, is no quantity.
      {"BTC-PERPETUAL",
       R"({"timestamp":1,"best_bid_amount":5,"best_ask_price":0,"best_ask_amount":5})", 0, 0, 0, 0},
      {"BTC-PERPETUAL", R"({"timestamp":1,"best_bid_price":null,"best_bid_amount":5})", 0, 0, 0, 0},
      {"BTC-PERPETUAL", R"({"best_bid_amount":2,"best_bid_price":1.5e3,"timestamp":1})",
       150'000'000'000, 200'000'000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    ASSERT_EQ(ticker(c.symbol, c.data).kind, MdFrameKind::Events);
    EXPECT_EQ(tt_at<int64_t>(events, 64), c.bid_px);
    EXPECT_EQ(tt_at<int64_t>(events, 72), c.bid_qty);
    EXPECT_EQ(tt_at<int64_t>(events, 80), c.ask_px);
    EXPECT_EQ(tt_at<int64_t>(events, 88), c.ask_qty);
  }
}

TEST_P(DeribitTickerTest, OptionDoublesAndGreeks) {
  struct Case {
    const char* data;
    bool greeks_nan;
    bool mark_iv_nan;
  };
  const Case cases[] = {
      {R"({"timestamp":1,"greeks":[1,2],"mark_iv":"55.5"})", true, true},
      {R"({"timestamp":1,"greeks":5,"mark_iv":null})", true, true},
      {R"({"timestamp":1,"greeks":{"delta":"x","gamma":1,"vega":1,"theta":1,"rho":1},"mark_iv":1})",
       false, false},
      // Members an option does not read: anything goes.
      {R"({"timestamp":1,"open_interest":"x","current_funding":"y","mark_iv":2})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    ASSERT_EQ(ticker("BTC-27DEC24-50000-C", c.data).kind, MdFrameKind::Events);
    const uint8_t* o = events + 128;
    EXPECT_EQ(std::isnan(tt_at<double>(o, 88)), c.mark_iv_nan);
    EXPECT_EQ(std::isnan(tt_at<double>(o, 120)), c.greeks_nan);
    EXPECT_TRUE(std::isnan(tt_at<double>(o, 112)));  // delta is never a number here
  }
}

// Doubles of many digits are rounded as python3's float() rounds them.
TEST_P(DeribitTickerTest, LongDoublesRoundCorrectly) {
  ASSERT_EQ(
      ticker("BTC-27DEC24-50000-C",
             R"({"timestamp":1,"greeks":{"delta":0.4188888888888888888888888888888888888)"
             R"(888888888888888888888888888888888},"mark_iv":123456789012345678901234567890e-20})")
          .kind,
      MdFrameKind::Events);
  EXPECT_EQ(tt_at<double>(events + 128, 112), 0.41888888888888887);
  EXPECT_EQ(tt_at<double>(events + 128, 88), 1234567890.1234567 / 100);
}

TEST_P(DeribitTickerTest, MembersInAnyOrder) {
  ASSERT_EQ(ticker("BTC-27DEC24-50000-C", kOptionData).kind, MdFrameKind::Events);
  const std::vector<uint8_t> venue_order(events, events + 320);
  const std::string reordered =
      R"({"ask_iv":56.75,"best_ask_amount":3,"best_ask_price":0.063,"best_bid_amount":12.5,)"
      R"("best_bid_price":0.062,"bid_iv":54.25,"greeks":{"delta":0.41,"gamma":0.00002,)"
      R"("vega":45.1,"theta":-12.5,"rho":8.25},"index_price":42950.5,"interest_rate":0.01,)"
      R"("mark_iv":55.5,"mark_price":0.0625,"underlying_price":43010.25,)"
      R"("timestamp":1700000000111})";
  ASSERT_EQ(ticker("BTC-27DEC24-50000-C", reordered).kind, MdFrameKind::Events);
  EXPECT_EQ(std::vector<uint8_t>(events, events + 320), venue_order);
}

TEST_P(DeribitTickerTest, MalformedTickersWriteNothing) {
  struct Case {
    const char* symbol;
    const char* data;
  };
  const Case cases[] = {
      {"BTC-PERPETUAL", R"({"best_bid_price":1})"},
      {"BTC-PERPETUAL", R"({"timestamp":1.5})"},
      {"BTC-PERPETUAL", R"({"timestamp":"1"})"},
      {"BTC-PERPETUAL", R"({"timestamp":1e3})"},
      {"BTC-PERPETUAL", R"({"timestamp":12345678901234567890})"},
      {"BTC-PERPETUAL", R"({"timestamp":null})"},
      {"BTC-PERPETUAL", R"({"timestamp":1,"best_bid_price":"43000"})"},
      {"BTC-PERPETUAL", R"({"timestamp":1,"best_ask_price":1e20})"},
      {"BTC-PERPETUAL", R"({"timestamp":1,"mark_price":true})"},
      {"BTC-PERPETUAL", R"({"timestamp":1,"open_interest":"5"})"},
      {"BTC-PERPETUAL", R"({"timestamp":1,"best_ask_amount":[1]})"},
      {"BTC-27DEC24-50000-C", R"({"timestamp":1,"underlying_price":"1"})"},
      {"BTC-27DEC24-50000-C", R"({"timestamp":1,"index_price":{}})"},
      {"BTC-PERPETUAL", R"([{"timestamp":1}])"},
      {"BTC-PERPETUAL", R"(5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const MdFrameResult r = ticker(c.symbol, c.data);
    EXPECT_EQ(r.kind, MdFrameKind::Malformed);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.events, 0u);
    EXPECT_EQ(events[0], 0xAB);
  }
  EXPECT_EQ(state->counters.malformed, std::size(cases));
  EXPECT_EQ(state->counters.tob_events, 0u);
}

TEST_P(DeribitTickerTest, NeedsRoomForBothEvents) {
  const MdFrameResult r = ticker("BTC-PERPETUAL", R"({"timestamp":1})", kMdTickerBytes - 1);
  EXPECT_EQ(r.kind, MdFrameKind::Overflow);
  EXPECT_EQ(state->counters.overflow, 1u);
  EXPECT_EQ(events[0], 0xAB);
}

// The compact form read from the text gives what the parser gives, frame by frame: the
// result, the counters and the event bytes. Each variant moves one member of the venue's
// option ticker off the readers' usual form (order, duplicates, escapes, numbers at the
// edges of the word-at-a-time reads, bytes after the frame).
TEST(DeribitTickerPaths, TextAnswersAsTheParser) {
  const std::string venue = kOptionData;
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string s = venue;
    const std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  const std::string frames[] = {
      venue,
      with(R"("underlying_price":43010.25,)", ""),
      with(R"("stats":{"volume":1.5,"price_change":null,"low":0.05,"high":0.07},)",
           R"("extra":[1,{"a":"b"}],"stats":{"volume":1.5},)"),
      with(R"("mark_price":0.0625,)", R"("mark_price":0.0625,"mark_price":0.07,)"),
      with(R"("bid_iv":54.25,)", R"("bid_iv":54.25,)"),
      with(R"("mark_price":0.0625)", R"("mark_price" :0.0625)"),
      with(R"("mark_price":0.0625)", R"("mark_price":12345678.5)"),
      with(R"("mark_price":0.0625)", R"("mark_price":1234567.1234567)"),
      with(R"("mark_price":0.0625)", R"("mark_price":0.12345678)"),
      with(R"("mark_price":0.0625)", R"("mark_price":0.123456789)"),
      with(R"("mark_price":0.0625)", R"("mark_price":007.5)"),
      with(R"("mark_price":0.0625)", R"("mark_price":-0.0625)"),
      with(R"("mark_price":0.0625)", R"("mark_price":6.25e-2)"),
      with(R"("mark_price":0.0625)", R"("mark_price":.5)"),
      with(R"("mark_price":0.0625)", R"("mark_price":5.)"),
      with(R"("mark_price":0.0625)", R"("mark_price":null)"),
      with(R"("index_price":42950.5)", R"("index_price":1234567890123456789)"),
      with(R"("mark_iv":55.5)", R"("mark_iv":12345678.5)"),
      with(R"("mark_iv":55.5)", R"("mark_iv":55.12345678)"),
      with(R"("mark_iv":55.5)", R"("mark_iv":-0)"),
      with(R"("mark_iv":55.5)", R"("mark_iv":0.0)"),
      with(R"("mark_iv":55.5)", R"("mark_iv":01)"),
      with(R"("mark_iv":55.5)", R"("mark_iv":5.5E1)"),
      with(R"("mark_iv":55.5)", R"("mark_iv":-)"),
      with(R"("mark_iv":55.5)", R"("mark_iv":"55.5")"),
      with(R"("delta":0.41)", R"("delta":0.41x)"),
      with(R"({"vega":45.1,"theta":-12.5,)", R"({"theta":-12.5,"vega":45.1,)"),
      with(R"("vega":45.1,)", R"("vega":45.1,"vega":1,"vanna":2,)"),
      with(R"("theta":-12.5,)", R"("theta":-12.5,)"),
      with(R"({"vega":45.1,"theta":-12.5,"rho":8.25,"gamma":0.00002,"delta":0.41})", "[1]"),
      with(R"({"vega":45.1,"theta":-12.5,"rho":8.25,"gamma":0.00002,"delta":0.41})", "{}"),
      with(R"("timestamp":1700000000111)", R"("timestamp":1234567812345678)"),
      with(R"("timestamp":1700000000111)", R"("timestamp":123456781234567)"),
      with(R"("timestamp":1700000000111)", R"("timestamp":01700000000111)"),
      with(R"("timestamp":1700000000111)", R"("timestamp":-1700000000111)"),
      with(R"("timestamp":1700000000111)", R"("timestamp":9223372036854775808)"),
      with(R"("ask_iv":56.75})", R"("ask_iv":56.75 })"),
      with(R"("ask_iv":56.75})", R"("ask_iv":56.75,"ask_iv":1})"),
  };
  const auto run = [](const std::string& data, bool text, std::vector<uint8_t>& out,
                      MdCounters& counters) {
    InstrumentIndex index;
    auto table = std::make_unique<InstrumentTable>();
    table->count = 1;
    table->instruments[0].venue = kVenue;
    table->instruments[0].asset_class = AssetClass::Option;
    table->instruments[0].contract_multiplier = kFixedScale;
    EXPECT_EQ(index.insert(kVenue, 0, "BTC-27DEC24-50000-C"), InstrumentIndex::InsertResult::Ok);
    MdParseState state(&index, table.get(), kVenue);
    state.text_path = text;
    std::string buffer =
        R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":"ticker.BTC-27DEC24-50000-C.100ms","data":)" +
        data + "}}";
    const std::size_t length = buffer.size();
    buffer.append(kMdFramePadding, '}');
    out.assign(kMdEventBufferBytes, 0xAB);
    const MdFrameResult r = parse_md_frame(state, length, buffer.data(), kWallNs, kTsc,
                                           out.data(), out.size());
    counters = state.counters;
    return std::make_pair(r, state.text_frames);
  };
  std::size_t by_text = 0;
  for (const std::string& data : frames) {
    SCOPED_TRACE(data);
    std::vector<uint8_t> text_out;
    std::vector<uint8_t> parser_out;
    MdCounters text_counters;
    MdCounters parser_counters;
    const auto [a, text_frames] = run(data, true, text_out, text_counters);
    const auto [b, parser_frames] = run(data, false, parser_out, parser_counters);
    EXPECT_EQ(parser_frames, 0u);
    by_text += text_frames;
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.event_type, b.event_type);
    EXPECT_EQ(a.events, b.events);
    ASSERT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(std::memcmp(text_out.data(), parser_out.data(), text_out.size()), 0);
    EXPECT_EQ(std::memcmp(&text_counters, &parser_counters, sizeof(MdCounters)), 0);
  }
  // The venue's own form is read from the text, and not only it.
  EXPECT_GT(by_text, 10u);
}

INSTANTIATE_TEST_SUITE_P(Paths, DeribitTickerTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Text" : "Parser";
                         });

}  // namespace
}  // namespace quovix::venues::deribit::ticker_test
