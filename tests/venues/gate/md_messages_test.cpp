#include "venues/gate/md_messages.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/gate/gate_test_bytes.hpp"
#include "venues/gate/row_values.hpp"

namespace quovix::venues::gate {
namespace {

namespace od = simdjson::ondemand;

constexpr uint8_t kVenue = 4;
constexpr int64_t kWall = 1'700'000'000'555'000'001;
constexpr int64_t kTsc = 987'654;
constexpr uint8_t kPoison = 0xA5;

using testing::at;

// Every frame test runs twice: the text path first (as the connection reads), and the
// parser alone.
bool g_text_path = true;

class GateMdPath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { g_text_path = GetParam(); }
  void TearDown() override { g_text_path = true; }
};

struct Rig {
  Rig() {
    EXPECT_EQ(index.insert(kVenue, 0, "BTC_USDT"), InstrumentIndex::InsertResult::Ok);
    EXPECT_EQ(index.insert(kVenue, 1, "ETH_USDT"), InstrumentIndex::InsertResult::Ok);
    funding.interval_ns[1] = 14'400'000'000'000;
    funding.next_ms[1] = 1'700'003'600'000;
    std::memset(out, kPoison, sizeof out);
    decoder.text_path = g_text_path;
  }

  GateDecodeResult feed(const std::string& json, std::size_t capacity = kEventBufferBytes) {
    text.assign(json);
    text.append(kFramePadding, '\0');
    return parse_md_frame(decoder, funding, json.size(), text.data(), kWall, kTsc, out, capacity);
  }
  bool untouched(std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i) {
      if (out[i] != kPoison) return false;
    }
    return true;
  }
  const BookLevel* levels() const {
    return reinterpret_cast<const BookLevel*>(out + kBookEventHeadBytes);
  }

  InstrumentIndex index;
  MdFrameDecoder decoder{&index, kVenue};
  FundingTables funding;
  std::string text;
  alignas(64) uint8_t out[kEventBufferBytes + 256];
};

std::string obu(const std::string& result) {
  return R"({"time":1700000000,"time_ms":1700000000123,"channel":"futures.obu","event":"update","result":)" +
         result + "}";
}

std::string levels(int n, int64_t first_price) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += "[\"" + std::to_string(first_price + i) + "\",\"" + std::to_string(i + 1) + "\"]";
  }
  return s + "]";
}

void expect_common(const uint8_t* e, uint8_t type, uint32_t instrument) {
  EXPECT_EQ(e[4], type);
  EXPECT_EQ(e[5], 1);
  EXPECT_EQ(e[6], kVenue);
  EXPECT_EQ(at<uint32_t>(e, 8), instrument);
  EXPECT_EQ(at<int64_t>(e, 40), kWall);
  EXPECT_EQ(at<int64_t>(e, 48), kTsc);
  EXPECT_EQ(at<uint32_t>(e, 56), 0u);
  EXPECT_EQ(at<uint32_t>(e, 60), 0u);
  for (std::size_t i = 12; i < 24; ++i) EXPECT_EQ(e[i], 0) << "byte " << i;
}

TEST_P(GateMdPath, ObuSnapshotLayout) {
  Rig rig;
  const GateDecodeResult r = rig.feed(obu(
      R"({"t":1700000000120,"full":true,"s":"ob.BTC_USDT.400","u":7,"b":[["65000.1","12"],["65000","3"]],"a":[["65000.2","-5",9]]})"));
  ASSERT_EQ(r.status, kDecodeEvents);
  EXPECT_EQ(r.payload_kind, kPayloadBookSnapshot);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.bytes, 192u);
  EXPECT_EQ(r.channel, "futures.obu");
  const uint8_t* e = rig.out;
  EXPECT_EQ(at<uint32_t>(e, 0), 192u);  // 96 + 3 x 16, to 64
  expect_common(e, 2, 0);
  EXPECT_EQ(e[7], 4);
  EXPECT_EQ(at<uint64_t>(e, 16), 0u);
  EXPECT_EQ(at<uint64_t>(e, 24), 7u);
  EXPECT_EQ(at<int64_t>(e, 32), 1'700'000'000'120'000'000);
  EXPECT_EQ(at<uint32_t>(e, 64), 2u);
  EXPECT_EQ(at<uint32_t>(e, 68), 1u);
  EXPECT_EQ(at<uint64_t>(e, 72), 7u);
  EXPECT_EQ(at<uint64_t>(e, 80), 7u);
  EXPECT_EQ(at<uint64_t>(e, 88), 0u);
  const BookLevel want[] = {{6'500'010'000'000, 1'200'000'000},
                            {6'500'000'000'000, 300'000'000},
                            {6'500'020'000'000, 500'000'000}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.levels()[i], want[i]) << i;
  for (std::size_t i = 144; i < 192; ++i) EXPECT_EQ(e[i], 0) << "byte " << i;
  EXPECT_TRUE(rig.untouched(192, sizeof rig.out));
  EXPECT_EQ(rig.decoder.stats.obu_full, 1u);
  EXPECT_EQ(rig.decoder.stats.frames, 1u);
}

TEST_P(GateMdPath, ObuUpdateWithAsksBeforeBids) {
  Rig rig;
  const GateDecodeResult r = rig.feed(obu(
      R"({"a":[["101","1"],["102","0"]],"U":101,"u":105,"s":"ob.ETH_USDT.50","b":[["99","4"],["98","5"],["97",6]]})"));
  ASSERT_EQ(r.status, kDecodeEvents);
  EXPECT_EQ(r.payload_kind, kPayloadBookUpdate);
  const uint8_t* e = rig.out;
  expect_common(e, 1, 1);
  EXPECT_EQ(e[7], 0);
  EXPECT_EQ(at<int64_t>(e, 32), 1'700'000'000'123'000'000);  // "time_ms" without "t"
  EXPECT_EQ(at<uint32_t>(e, 64), 3u);
  EXPECT_EQ(at<uint32_t>(e, 68), 2u);
  EXPECT_EQ(at<uint64_t>(e, 72), 101u);
  EXPECT_EQ(at<uint64_t>(e, 80), 105u);
  const int64_t prices[] = {99, 98, 97, 101, 102};
  const int64_t sizes[] = {4, 5, 6, 1, 0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rig.levels()[i].price, prices[i] * kFixedScale) << i;
    EXPECT_EQ(rig.levels()[i].qty, sizes[i] * kFixedScale) << i;
  }
  EXPECT_EQ(rig.decoder.stats.obu_updates, 1u);
}

TEST_P(GateMdPath, ObuContractNames) {
  struct Case {
    const char* s;
    uint8_t status;
    uint32_t instrument;
  };
  const Case cases[] = {
      {"ob.ETH_USDT.50", kDecodeEvents, 1},           {"BTC_USDT", kDecodeEvents, 0},
      {"ob.btc_usdt.400", kDecodeEvents, 0},  // the index ignores case
      {"ob.SOL_USDT.400", kDecodeUnknownContract, 0}, {"", kDecodeUnknownContract, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    Rig rig;
    const GateDecodeResult r =
        rig.feed(obu(std::string(R"({"full":true,"u":3,"b":[],"a":[],"s":")") + c.s + "\"}"));
    EXPECT_EQ(r.status, c.status);
    if (c.status == kDecodeEvents) {
      EXPECT_EQ(at<uint32_t>(rig.out, 8), c.instrument);
      EXPECT_EQ(at<uint32_t>(rig.out, 0), 128u);  // the head alone, to 64
    } else {
      EXPECT_EQ(r.bytes, 0u);
      EXPECT_EQ(rig.decoder.stats.unknown_contract, 1u);
    }
  }
}

TEST_P(GateMdPath, ObuLevelLimits) {
  {
    Rig rig;
    const GateDecodeResult r =
        rig.feed(obu(R"({"full":true,"s":"BTC_USDT","u":9,"b":)" + levels(1024, 1000) +
                     ",\"a\":" + levels(1024, 5000) + "}"));
    ASSERT_EQ(r.status, kDecodeEvents);
    EXPECT_EQ(r.bytes, kEventBufferBytes);
    EXPECT_EQ(rig.levels()[1023].price, 2023 * kFixedScale);
    EXPECT_EQ(rig.levels()[1024].price, 5000 * kFixedScale);
    EXPECT_EQ(rig.levels()[2047].qty, 1024 * kFixedScale);
  }
  {
    Rig rig;
    const GateDecodeResult r =
        rig.feed(obu(R"({"full":true,"s":"BTC_USDT","u":9,"b":)" + levels(1025, 1000) + "}"));
    EXPECT_EQ(r.status, kDecodeOverflow);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(rig.decoder.stats.overflow, 1u);
    EXPECT_EQ(rig.decoder.stats.malformed, 0u);
  }
  {
    // A buffer with room for the head and 4 levels.
    Rig rig;
    const GateDecodeResult r = rig.feed(
        obu(R"({"full":true,"s":"BTC_USDT","u":9,"b":)" + levels(5, 1000) + "}"), 96 + 4 * 16);
    EXPECT_EQ(r.status, kDecodeOverflow);
    EXPECT_TRUE(rig.untouched(96 + 4 * 16, sizeof rig.out));
  }
}

TEST_P(GateMdPath, FramesMalformedPublishesNothing) {
  const std::string good =
      obu(R"({"t":1,"s":"ob.BTC_USDT.400","U":101,"u":105,"b":[["65000.1","1"]],"a":[]})");
  const struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"U as a string", obu(R"({"s":"BTC_USDT","U":"101","u":105,"b":[],"a":[]})")},
      {"a 21-digit u", obu(R"({"s":"BTC_USDT","U":101,"u":100000000000000000000,"b":[]})")},
      {"an update without U", obu(R"({"s":"BTC_USDT","u":105,"b":[]})")},
      {"an update with U 0", obu(R"({"s":"BTC_USDT","U":0,"u":105,"b":[]})")},
      {"no s", obu(R"({"U":1,"u":105,"b":[]})")},
      {"no u", obu(R"({"full":true,"s":"BTC_USDT","b":[]})")},
      {"full not a bool", obu(R"({"full":"true","s":"BTC_USDT","u":1,"b":[]})")},
      {"a price as a number", obu(R"({"full":true,"s":"BTC_USDT","u":1,"b":[[65000.1,"1"]]})")},
      {"a level of one element", obu(R"({"full":true,"s":"BTC_USDT","u":1,"b":[["1"]]})")},
      {"an empty level", obu(R"({"full":true,"s":"BTC_USDT","u":1,"b":[[]]})")},
      {"a bad size", obu(R"({"full":true,"s":"BTC_USDT","u":1,"b":[["1","x"]]})")},
      {"size 1e12", obu(R"({"full":true,"s":"BTC_USDT","u":1,"b":[["1",1e12]]})")},
      {"size 1000000000000",
       obu(R"({"full":true,"s":"BTC_USDT","u":1,"b":[["1",1000000000000]]})")},
      {"a price past 8 decimals",
       obu(R"({"full":true,"s":"BTC_USDT","u":1,"b":[["1.000000001","1"]]})")},
      {"b given twice", obu(R"({"full":true,"s":"BTC_USDT","u":1,"b":[],"b":[]})")},
      {"levels not an array", obu(R"({"full":true,"s":"BTC_USDT","u":1,"b":{}})")},
      {"result not an object", obu("[1]")},
      {"truncated", good.substr(0, good.size() - 1)},
      {"truncated in the levels", good.substr(0, good.find("65000.1") + 4)},
      {"a second document behind", good + "{}"},
      {"not an object", "[]"},
      {"not JSON", "hello"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const GateDecodeResult r = rig.feed(c.frame);
    EXPECT_EQ(r.status, kDecodeMalformed);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(rig.decoder.stats.malformed, 1u);
    EXPECT_EQ(rig.decoder.stats.obu_full + rig.decoder.stats.obu_updates, 0u);
  }
  Rig rig;
  EXPECT_EQ(rig.feed(good).status, kDecodeEvents);
}

TEST_P(GateMdPath, FramesLongerThanTheParserTakesIsMalformed) {
  InstrumentIndex index;
  MdFrameDecoder small(&index, kVenue, 256);
  small.text_path = GetParam();
  FundingTables funding;
  std::string frame = obu(R"({"full":true,"s":"BTC_USDT","u":1,"b":)" + levels(40, 1) + "}");
  ASSERT_GT(frame.size(), 256u);
  frame.append(kFramePadding, '\0');
  alignas(64) uint8_t out[kEventBufferBytes];
  const GateDecodeResult r = parse_md_frame(small, funding, frame.size() - kFramePadding,
                                            frame.data(), kWall, kTsc, out, sizeof out);
  EXPECT_EQ(r.status, kDecodeMalformed);
  EXPECT_EQ(small.stats.malformed, 1u);
}

std::string book_ticker(const std::string& result) {
  return R"({"time":1700000000,"time_ms":1700000000999,"channel":"futures.book_ticker","event":"update","result":)" +
         result + "}";
}

TEST_P(GateMdPath, BookTickerLayout) {
  Rig rig;
  const GateDecodeResult r = rig.feed(book_ticker(
      R"({"t":1700000000900,"u":"8821","s":"BTC_USDT","b":"65000.1","B":12,"a":"65000.2","A":"-3.5"})"));
  ASSERT_EQ(r.status, kDecodeEvents);
  EXPECT_EQ(r.payload_kind, kPayloadBookTicker);
  EXPECT_EQ(r.bytes, 128u);
  const uint8_t* e = rig.out;
  EXPECT_EQ(at<uint32_t>(e, 0), 128u);
  expect_common(e, 3, 0);
  EXPECT_EQ(e[7], 0);
  EXPECT_EQ(at<uint64_t>(e, 24), 8821u);
  EXPECT_EQ(at<int64_t>(e, 32), 1'700'000'000'900'000'000);
  EXPECT_EQ(at<int64_t>(e, 64), 6'500'010'000'000);
  EXPECT_EQ(at<int64_t>(e, 72), 1'200'000'000);
  EXPECT_EQ(at<int64_t>(e, 80), 6'500'020'000'000);
  EXPECT_EQ(at<int64_t>(e, 88), 350'000'000);
  EXPECT_TRUE(rig.untouched(96, 128));
  EXPECT_EQ(rig.decoder.stats.book_tickers, 1u);
}

TEST_P(GateMdPath, BookTickerEmptySideAndFaults) {
  {
    Rig rig;
    const GateDecodeResult r =
        rig.feed(book_ticker(R"({"u":5,"s":"ETH_USDT","b":"","B":0,"a":"2500.5","A":7})"));
    ASSERT_EQ(r.status, kDecodeEvents);
    EXPECT_EQ(at<int64_t>(rig.out, 32), 1'700'000'000'999'000'000);
    EXPECT_EQ(at<int64_t>(rig.out, 64), 0);
    EXPECT_EQ(at<int64_t>(rig.out, 72), 0);
    EXPECT_EQ(at<int64_t>(rig.out, 80), 250'050'000'000);
    EXPECT_EQ(at<int64_t>(rig.out, 88), 700'000'000);
  }
  const struct Case {
    const char* result;
    uint8_t status;
  } cases[] = {
      {R"({"u":5,"b":"1","B":1})", kDecodeMalformed},
      {R"({"u":5,"s":"BTC_USDT","b":"1x","B":1})", kDecodeMalformed},
      {R"({"u":5,"s":"BTC_USDT","b":"1","B":"x"})", kDecodeMalformed},
      {R"({"u":-5,"s":"BTC_USDT"})", kDecodeMalformed},
      {R"({"u":"5a","s":"BTC_USDT"})", kDecodeMalformed},
      {R"({"u":5,"s":"SOL_USDT","b":"1","B":1})", kDecodeUnknownContract},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    Rig rig;
    const GateDecodeResult r = rig.feed(book_ticker(c.result));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(rig.decoder.stats.book_tickers, 0u);
  }
}

std::string trades(const std::string& result) {
  return R"({"time":1700000000,"time_ms":1700000000999,"channel":"futures.trades","event":"update","result":)" +
         result + "}";
}

TEST_P(GateMdPath, TradesEventPerKnownTrade) {
  Rig rig;
  const GateDecodeResult r = rig.feed(trades(
      R"([{"size":-3,"id":121,"create_time":1700000000,"create_time_ms":1700000000501,"price":"65000.1","contract":"BTC_USDT"},)"
      R"({"size":1,"id":122,"price":"1","contract":"SOL_USDT"},)"
      R"({"contract":"ETH_USDT","size":"2","id":123,"price":"2500"}])"));
  ASSERT_EQ(r.status, kDecodeEvents);
  EXPECT_EQ(r.payload_kind, kPayloadTrades);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.bytes, 256u);
  const uint8_t* e = rig.out;
  EXPECT_EQ(at<uint32_t>(e, 0), 128u);
  expect_common(e, 4, 0);
  EXPECT_EQ(at<uint64_t>(e, 24), 121u);
  EXPECT_EQ(at<int64_t>(e, 32), 1'700'000'000'501'000'000);
  EXPECT_EQ(at<int64_t>(e, 64), 6'500'010'000'000);
  EXPECT_EQ(at<int64_t>(e, 72), 300'000'000);
  EXPECT_EQ(at<uint64_t>(e, 80), 121u);
  EXPECT_EQ(e[88], 1);
  EXPECT_TRUE(rig.untouched(89, 128));
  const uint8_t* f = rig.out + 128;
  expect_common(f, 4, 1);
  EXPECT_EQ(at<int64_t>(f, 32), 1'700'000'000'999'000'000);  // "time_ms"
  EXPECT_EQ(at<int64_t>(f, 72), 200'000'000);
  EXPECT_EQ(f[88], 0);
  EXPECT_EQ(rig.decoder.stats.trades, 2u);
  EXPECT_EQ(rig.decoder.stats.unknown_contract, 1u);
}

TEST_P(GateMdPath, TradesNoEventMalformedAndFullBuffer) {
  {
    Rig rig;
    const GateDecodeResult r =
        rig.feed(trades(R"([{"size":1,"id":1,"price":"1","contract":"SOL_USDT"},{"id":2}])"));
    EXPECT_EQ(r.status, kDecodeUnknownContract);
    EXPECT_EQ(rig.decoder.stats.unknown_contract, 1u);
    EXPECT_EQ(rig.decoder.stats.malformed, 0u);
  }
  {
    Rig rig;
    EXPECT_EQ(rig.feed(trades("[]")).status, kDecodeUnknownContract);
  }
  const char* broken[] = {
      R"([{"size":1,"id":1,"price":"1","contract":"BTC_USDT"},{"size":1,"id":-2,"price":"1","contract":"BTC_USDT"}])",
      R"([{"size":1,"id":1,"price":"1","contract":"BTC_USDT"},{"size":1e12,"price":"1","contract":"BTC_USDT"}])",
      R"([{"size":1,"id":1,"price":1,"contract":"BTC_USDT"}])",
      R"([{"size":1,"id":1,"price":"1","contract":"BTC_USDT"},2])",
      R"({"size":1})",
  };
  for (const char* b : broken) {
    SCOPED_TRACE(b);
    Rig rig;
    const GateDecodeResult r = rig.feed(trades(b));
    EXPECT_EQ(r.status, kDecodeMalformed);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(rig.decoder.stats.trades, 0u);
    EXPECT_EQ(rig.decoder.stats.malformed, 1u);
  }
  {
    Rig rig;
    const GateDecodeResult r = rig.feed(
        trades(
            R"([{"size":1,"id":1,"price":"1","contract":"BTC_USDT"},{"size":2,"id":2,"price":"1","contract":"BTC_USDT"}])"),
        128);
    ASSERT_EQ(r.status, kDecodeEvents);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(rig.decoder.stats.overflow, 1u);
    EXPECT_TRUE(rig.untouched(128, sizeof rig.out));
  }
}

std::string tickers(const std::string& result) {
  return R"({"time":1700000000,"time_ms":1700000000999,"channel":"futures.tickers","event":"update","result":)" +
         result + "}";
}

TEST_P(GateMdPath, TickersFundingFromTheFrameAndTheTables) {
  Rig rig;
  const GateDecodeResult r = rig.feed(tickers(
      R"([{"contract":"BTC_USDT","t":1700000000700,"mark_price":"65000.5","index_price":"64999.9","funding_rate":"0.0001","funding_interval":28800,"funding_next_apply":1700000000},)"
      R"({"contract":"ETH_USDT","funding_rate":"-0.000025","funding_interval":"8h"}])"));
  ASSERT_EQ(r.status, kDecodeEvents);
  EXPECT_EQ(r.payload_kind, kPayloadTickers);
  EXPECT_EQ(r.count, 2u);
  const uint8_t* e = rig.out;
  EXPECT_EQ(at<uint32_t>(e, 0), 128u);
  expect_common(e, 29, 0);
  EXPECT_EQ(at<int64_t>(e, 32), 1'700'000'000'700'000'000);
  EXPECT_EQ(at<int64_t>(e, 64), 6'500'050'000'000);
  EXPECT_EQ(at<int64_t>(e, 72), 6'499'990'000'000);
  EXPECT_DOUBLE_EQ(at<double>(e, 80), 0.0001);
  EXPECT_EQ(at<int64_t>(e, 88), 28'800'000'000'000);
  EXPECT_EQ(at<int64_t>(e, 96), 1'700'000'000'000'000'000);
  EXPECT_EQ(at<int64_t>(e, 104), 0);
  EXPECT_EQ(e[112], 7);
  EXPECT_TRUE(rig.untouched(113, 128));
  const uint8_t* f = rig.out + 128;
  expect_common(f, 29, 1);
  EXPECT_EQ(at<int64_t>(f, 32), 1'700'000'000'999'000'000);
  EXPECT_EQ(f[112], 4);
  EXPECT_DOUBLE_EQ(at<double>(f, 80), -0.000025);
  EXPECT_EQ(at<int64_t>(f, 88), 14'400'000'000'000);         // the table's interval
  EXPECT_EQ(at<int64_t>(f, 96), 1'700'003'600'000'000'000);  // the table's next time
  EXPECT_EQ(rig.decoder.stats.tickers, 2u);
}

TEST_P(GateMdPath, TickersElementsWithoutAnythingToSay) {
  const struct Case {
    const char* name;
    const char* result;
    uint8_t status;
    uint8_t mask;
  } cases[] = {
      {"mark 0 and no funding", R"([{"contract":"BTC_USDT","mark_price":"0"}])", kDecodeNothing, 0},
      {"funding rate 1e400", R"([{"contract":"BTC_USDT","funding_rate":"1e400"}])", kDecodeNothing,
       0},
      {"funding rate text", R"([{"contract":"BTC_USDT","funding_rate":"0.1%"}])", kDecodeNothing,
       0},
      {"no contract", R"([{"mark_price":"5"}])", kDecodeNothing, 0},
      {"empty", "[]", kDecodeNothing, 0},
      {"mark only", R"([{"contract":"BTC_USDT","mark_price":"5","t":0}])", kDecodeEvents, 1},
      {"index only, a number mark", R"([{"contract":"BTC_USDT","mark_price":5,"index_price":"4"}])",
       kDecodeEvents, 2},
      {"1e400 beside a mark",
       R"([{"contract":"BTC_USDT","mark_price":"5","funding_rate":"1e400"}])", kDecodeEvents, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const GateDecodeResult r = rig.feed(tickers(c.result));
    EXPECT_EQ(r.status, c.status);
    if (c.status == kDecodeNothing) {
      EXPECT_EQ(r.count, 0u);
      EXPECT_EQ(rig.decoder.stats.ignored, 1u);
    } else {
      EXPECT_EQ(rig.out[112], c.mask);
    }
  }
  // A ticker with "t" 0 carries no venue time.
  Rig rig;
  ASSERT_EQ(rig.feed(tickers(R"([{"contract":"BTC_USDT","mark_price":"5","t":0}])")).status,
            kDecodeEvents);
  EXPECT_EQ(at<int64_t>(rig.out, 32), 0);
  EXPECT_EQ(rig.feed(tickers(R"([{"contract":"BTC_USDT","mark_price":"5"},{"t":"x"])")).status,
            kDecodeMalformed);
}

TEST_P(GateMdPath, FramesControlAndUnknownChannels) {
  Rig rig;
  GateDecodeResult r = rig.feed(
      R"({"time":1700000000,"time_ms":1700000000001,"channel":"futures.obu","event":"subscribe","payload":["ob.X.400"],"error":{"code":2,"message":"unknown contract"},"result":null})");
  EXPECT_EQ(r.status, kDecodeVenueError);
  EXPECT_EQ(r.envelope, EnvelopeKind::Subscribed);
  EXPECT_EQ(r.error_code, 2);
  EXPECT_EQ(rig.decoder.stats.control, 1u);
  r = rig.feed(
      R"({"time":1700000000,"time_ms":1700000000001,"channel":"futures.pong","event":"","result":null})");
  EXPECT_EQ(r.status, kDecodeNothing);
  EXPECT_EQ(r.envelope, EnvelopeKind::Pong);
  r = rig.feed(R"({"channel":"futures.candlesticks","event":"update","result":[]})");
  EXPECT_EQ(r.status, kDecodeNothing);
  EXPECT_EQ(rig.decoder.stats.ignored, 1u);
  // Envelope members in another order, "result" first.
  r = rig.feed(
      R"({"result":{"full":true,"s":"BTC_USDT","u":4,"b":[],"a":[]},"event":"all","channel":"futures.obu","time_ms":5})");
  EXPECT_EQ(r.status, kDecodeEvents);
  EXPECT_EQ(at<int64_t>(rig.out, 32), 5'000'000);
  EXPECT_EQ(rig.decoder.stats.frames, 4u);
}

// The text path gives exactly the parser's answer: status, events, counters, bytes.
TEST(GateMdPaths, TextPathAnswersAsTheParser) {
  const std::string bids = R"([["68000.1","3"],["68000","-2"],["67999.9",7]])";
  const std::string asks = R"([["68000.2",1.5],["68000.3","0.000000015"],["68000.4",-0]])";
  const std::string book = R"({"t":1730000000123,"full":false,"s":"ob.BTC_USDT.400","U":11,"u":15,"b":)" +
                           bids + R"(,"a":)" + asks + "}";
  const std::string trade =
      R"({"size":-7,"id":455001,"create_time":1730000000,"create_time_ms":1730000000005,"price":"68000.1","contract":"BTC_USDT"})";
  const std::string untimed = R"({"size":"2","id":9,"price":"1.5","contract":"ETH_USDT"})";
  const std::string frames[] = {
      // the venue's own order: result first
      R"({"channel":"futures.obu","result":)" + book + R"(,"time_ms":1730000000125,"event":"update"})",
      R"({"time":1730000000,"time_ms":1730000000125,"conn_id":"c1","trace_id":"x","channel":"futures.obu","event":"all","result":)" +
          book + "}",
      R"({"channel":"futures.obu","event":"update","result":{"full":true,"s":"ob.ETH_USDT.50","u":7,"a":)" +
          asks + R"(,"b":)" + bids + R"(},"time_ms":1730000000999})",
      R"({"channel":"futures.obu","event":"update","result":{"s":"BTC_USDT","U":1,"u":2,"t":5,"t":6,"b":[["1","1","x",[1]]],"a":[],"z":{"k":[1,2]}}})",
      R"({"channel":"futures.obu","event":"update","result":{"full":true,"s":"ob.BTC_USDT.400","u":1,"b":[["1",1e2]]}})",
      R"({"channel":"futures.obu","event":"update","result":{"full":true,"s":"ob.XRP_USDT.400","u":1,"b":[]}})",
      R"({"channel":"futures.obu","event":"update","result":{"full":true,"s":"ob.BTC_USDT.400","u":1,"b":[["1","1"]],"b":[]}})",
      R"({"channel":"futures.obu","event":"subscribe","result":{"status":"success"}})",
      R"({"channel":"futures.obu","result":)" + book + R"(,"time_ms":1,"time_ms":"2","event":"update"})",
      R"({ "channel":"futures.obu","event":"update","result":)" + book + "}",
      R"({"channel":"futures.obu","event":"update","result":)" + book + "} ",
      R"({"chann\u0065l":"futures.obu","event":"update","result":)" + book + "}",
      R"({"channel":"futures.trades","event":"update","result":[)" + trade + "," + untimed +
          R"(],"time_ms":1730000000777})",
      R"({"time_ms":1730000000777,"channel":"futures.trades","event":"update","result":[)" + trade +
          "," + untimed + "]}",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1,"id":3}, )" + trade + "]}",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1,"id":3},)" + trade + "]}",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1,"price":"x","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1,"price":2,"contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1,"price":"2","contract":"DOGE_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[]})",
      R"({"channel":"futures.book_ticker","event":"update","result":{"t":1,"u":2,"s":"BTC_USDT","b":"1","B":3,"a":"2","A":4}})",
      R"({"channel":"futures.tickers","event":"update","result":[{"contract":"BTC_USDT","mark_price":"1"}]})",
      R"({"channel":"futures.trades","event":"update","result":[)" + trade + "]",
      // Trades off the venue's member order, twice over, escaped, or with numbers at the
      // edges of the word-at-a-time reads.
      R"({"channel":"futures.trades","event":"update","result":[{"contract":"BTC_USDT","price":"2.5","create_time_ms":7,"id":4,"size":-3},)" +
          trade + "]}",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1,"size":-2,"id":4,"id":5,"price":"1e2","price":"3","contract":"ETH_USDT","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1,"id":4,"price":"3","price":"1e2","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1,"id":4,"price":"3","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1,"id":4,"create_time":1,"create_time_ms" :9,"price":"3","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1,"id":4,"create_time_ms":"9","price":"3","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":12345678,"id":1234567812345678,"price":"12345678.12345678","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1234567,"id":123456781234567,"price":"1234567890.5","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":-0,"id":18446744073709551615,"create_time_ms":-1,"price":"0","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1,"id":18446744073709551616,"price":"3","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":01,"id":4,"price":"3","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1,"id":04,"price":"3","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1.5,"id":4,"price":"0.123456789","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1,"id":4,"price":"12345678901","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1,"id":4,"price":"03.5","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1,"id":4,"price":"3.","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":-,"id":4,"price":"3","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[{"size":1x,"id":4,"price":"3","contract":"BTC_USDT"}]})",
      R"({"channel":"futures.trades","event":"update","result":[)" + trade + "]}x",
      R"({"channel":"futures.trades","event":"update","time_ms":12345678901234567,"result":[)" + untimed + "]}",
      // Book numbers and levels at the same edges.
      R"({"channel":"futures.obu","event":"update","result":{"t":1234567812345678,"full":false,"s":"ob.BTC_USDT.400","U":12345678,"u":18446744073709551615,"b":[["12345678.12345678","12345678.5"],["1234567890","0.1"]],"a":[["3","01"],["03","1"]]}})",
      R"({"channel":"futures.obu","event":"update","result":{"t":1,"full":false,"s":"ob.BTC_USDT.400","U":012,"u":15,"b":[],"a":[]}})",
      R"({"channel":"futures.obu","event":"update","result":{"full":true,"s":"ob.BTC_USDT.400","u":1,"b":[["1.123456789","1"],["\u0031","1"]]}})",
      R"({"channel":"futures.obu","event":"update","result":{"full":true,"s":"ob.BTC_USDT.400","u":1,"b":[["1","-1.5"],["2","1.000000001"],["4","12345678"]]}})",
  };
  for (const std::string& frame : frames) {
    SCOPED_TRACE(frame);
    Rig text;
    Rig parser;
    parser.decoder.text_path = false;
    const GateDecodeResult a = text.feed(frame);
    const GateDecodeResult b = parser.feed(frame);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.payload_kind, b.payload_kind);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.channel, b.channel);
    EXPECT_EQ(a.envelope, b.envelope);
    ASSERT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(std::memcmp(text.out, parser.out, a.bytes), 0);
    EXPECT_EQ(std::memcmp(&text.decoder.stats, &parser.decoder.stats, sizeof(GateFeedStats)), 0);
  }
  // The compact forms publish (the table is not all refusals).
  Rig rig;
  EXPECT_EQ(rig.feed(frames[0]).count, 1u);
  EXPECT_EQ(rig.feed(frames[12]).count, 2u);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, GateMdPath, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Text" : "Parser";
                         });

TEST(GateMdSize, Forms) {
  const struct Case {
    const char* json;
    bool ok;
    int64_t magnitude;
    bool non_negative;
  } cases[] = {
      {"3", true, 300'000'000, true},
      {"-3", true, 300'000'000, false},
      {"\"-3\"", true, 300'000'000, false},
      {"\"0.5\"", true, 50'000'000, true},
      {"2.5", true, 250'000'000, true},
      {"-0.25", true, 25'000'000, false},
      {"1.5e1", true, 1'500'000'000, true},
      {"0.000000016", true, 2, true},  // rounded at 8 decimals
      {"0", true, 0, true},
      {"92233720368", true, 9'223'372'036'800'000'000, true},
      {"92233720369", false, 0, true},
      {"1e12", false, 0, true},
      {"\"1e12\"", false, 0, true},
      {"\"\"", false, 0, true},
      {"\"--3\"", false, 0, true},
      {"\"-\"", false, 0, true},
      {"\"+3\"", false, 0, true},
      {"0123", false, 0, true},  // not a JSON number, though from_chars would read it
      {"1e400", false, 0, true},
      {"true", false, 0, true},
      {"null", false, 0, true},
      {"[1]", false, 0, true},
  };
  od::parser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    simdjson::padded_string padded("[" + std::string(c.json) + "]");
    od::document doc;
    ASSERT_EQ(parser.iterate(padded).get(doc), simdjson::SUCCESS);
    od::array a;
    ASSERT_EQ(doc.get_array().get(a), simdjson::SUCCESS);
    for (auto item : a) {
      od::value v;
      ASSERT_EQ(std::move(item).get(v), simdjson::SUCCESS);
      int64_t m = -1;
      bool non_negative = true;
      EXPECT_EQ(value_quantity(v, m, non_negative), c.ok);
      if (c.ok) {
        EXPECT_EQ(m, c.magnitude);
        EXPECT_EQ(non_negative, c.non_negative);
      }
      break;
    }
  }
}

}  // namespace
}  // namespace quovix::venues::gate
