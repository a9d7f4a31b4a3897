/*
 * Runs market data frames through dispatch_md_frame and checks the binary event it writes, byte
 * offset by byte offset, with the status and the parser's counters. A frame is either a combined
 * envelope, whose stream name decides the kind, or a raw event, whose "e" decides it. The fixture
 * keeps one parser per test, so counters and funding slots carry over from frame to frame, and
 * tests that need a fresh slot reset it. A second fixture sends the same text down two reading
 * paths and demands equal results. The last test covers the subscription path built from
 * instrument ids.
 */
#include "venues/binance_usdm/md_frames.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "venues/stream_fixtures.hpp"

namespace quovix::venues::binance_usdm {
namespace {

using venues::test::at;
using venues::test::Padded;

constexpr uint8_t kVenue = 2;
constexpr int64_t kRecvNs = 1'700'000'000'123'456'789;
constexpr uint64_t kRecvTsc = 0x1234'5678'9ABCull;
constexpr int64_t kHourNs = 3'600'000'000'000;

// Prices "from", "from+1", ... as levels of quantity 1, in that order.
std::string ladder(int from, int count) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) {
    if (i != 0) s += ',';
    s += "[\"" + std::to_string(from + i) + "\",\"1\"]";
  }
  return s + "]";
}

// E and T differ by 543 ms so that a test can tell which of them reached the event. The ids are
// replaceable to allow bad or absent sequence numbers.
std::string depth_data(const std::string& bids, const std::string& asks,
                       const std::string& ids = R"("U":157,"u":160,"pu":149)") {
  return R"({"e":"depthUpdate","E":1700000000999,"T":1700000000456,"s":"BTCUSDT",)" + ids +
         R"(,"b":)" + bids + R"(,"a":)" + asks + "}";
}

// The data is pasted in as raw JSON, so a caller can pass broken text as well.
std::string combined(const std::string& stream, const std::string& data) {
  return R"({"stream":")" + stream + R"(","data":)" + data + "}";
}

// Prices and rate go in as quoted text, the two times as numbers. "P" is an extra member that the
// parser has to step over.
std::string mark_data(const std::string& p, const std::string& i, const std::string& r,
                      int64_t e_ms, int64_t t_ms) {
  return R"({"e":"markPriceUpdate","E":)" + std::to_string(e_ms) + R"(,"s":"BTCUSDT","p":")" + p +
         R"(","i":")" + i + R"(","P":"1","r":")" + r + R"(","T":)" + std::to_string(t_ms) + "}";
}

// Carries its own "e", so the same text serves as a raw frame and as the data of a combined one.
const std::string kTicker =
    R"({"e":"bookTicker","u":400900217,"E":1568014460893,"T":1568014460891,"s":"BTCUSDT",)"
    R"("b":"25.35190000","B":"31.21000000","a":"25.36520000","A":"40.66000000"})";
const std::string kTrade =
    R"({"e":"aggTrade","E":123456789,"a":5933014,"s":"ETHUSDT","p":"0.001","q":"100",)"
    R"("f":100,"l":105,"T":123456785,"m":true})";

// BTCUSDT (0) and ETHUSDT (1) on the venue, SOLUSDT on another; a parser that starts
// small so that long frames make it grow.
class UsdmMdFramesTest : public ::testing::Test {
 protected:
  // Bytes an event must clear are not zero to begin with.
  UsdmMdFramesTest() { std::memset(out, 0xAB, sizeof out); }

  // Ids follow the order of the add calls, so BTCUSDT is 0 and ETHUSDT is 1. SOLUSDT is known to
  // the index but belongs to another venue, so it must be refused here.
  static venues::test::Instruments instruments() {
    venues::test::Instruments i;
    i.add(kVenue, "BTCUSDT", "BTC", "USDT");
    i.add(kVenue, "ETHUSDT", "ETH", "USDT");
    i.add(kVenue + 1, "SOLUSDT", "SOL", "USDT");
    return i;
  }

  // The padded copy lives until the call returns. The result holds no text, and the event itself
  // is left in out for the caller to inspect.
  MdParseResult run(const std::string& text) {
    const Padded f(text);
    return dispatch_md_frame(*parser, f.len, f.data(), kRecvNs, kRecvTsc, out, sizeof out);
  }

  // Must be declared before parser: members are initialised in declaration order, and the parser
  // is built from this index.
  venues::test::Instruments inst = instruments();
  std::unique_ptr<MdParser> parser = std::make_unique<MdParser>(*inst.index, kVenue, 1 << 16);
  alignas(64) uint8_t out[kMdOutputBytes];
};

TEST_F(UsdmMdFramesTest, DepthUpdateGoldenOffsets) {
  const MdParseResult r =
      run(combined("btcusdt@depth@100ms",
                   depth_data(R"([["100.1","1"],["100.0","0"]])", R"([["100.2","0.5"]])")));
  ASSERT_EQ(r.status, kMdOk);
  EXPECT_EQ(r.event_type, kMdKindDepth);
  // The fixed part is 96 bytes and a level takes 16, so three levels need 144, rounded up to a
  // multiple of 64: 192.
  EXPECT_EQ(r.length, 192u);
  EXPECT_EQ(at<uint32_t>(out, 0), 192u);
  EXPECT_EQ(out[4], 1);
  EXPECT_EQ(out[5], 1);
  EXPECT_EQ(out[6], kVenue);
  EXPECT_EQ(out[7], 0);
  EXPECT_EQ(at<uint32_t>(out, 8), 0u);
  EXPECT_EQ(at<uint32_t>(out, 12), 0u);
  EXPECT_EQ(at<uint64_t>(out, 16), 0u);
  // The event's sequence is "u", the last update id. It appears again at offset 80 between "U" and
  // "pu".
  EXPECT_EQ(at<uint64_t>(out, 24), 160u);
  EXPECT_EQ(at<int64_t>(out, 32), 1'700'000'000'456'000'000);  // "T", not "E"
  EXPECT_EQ(at<int64_t>(out, 40), kRecvNs);
  EXPECT_EQ(at<uint64_t>(out, 48), kRecvTsc);
  EXPECT_EQ(at<uint64_t>(out, 56), 0u);
  EXPECT_EQ(at<uint32_t>(out, 64), 2u);
  EXPECT_EQ(at<uint32_t>(out, 68), 1u);
  EXPECT_EQ(at<uint64_t>(out, 72), 157u);
  EXPECT_EQ(at<uint64_t>(out, 80), 160u);
  EXPECT_EQ(at<uint64_t>(out, 88), 149u);
  // Levels are price and quantity pairs, bids first and asks right after them. The bid with
  // quantity 0 is kept.
  const int64_t levels[] = {10'010'000'000, 100'000'000, 10'000'000'000, 0,
                            10'020'000'000, 50'000'000};
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(at<int64_t>(out, 96 + 8 * k), levels[k]) << k;
  EXPECT_EQ(parser->stats.frames, 1u);
  EXPECT_EQ(parser->stats.depth_updates, 1u);
}

// The name after the symbol has to match exactly, with a few speed suffixes allowed: depth20,
// bookTickers and markPrice1s look close but are ignored, not malformed.
TEST_F(UsdmMdFramesTest, KindFromTheStreamName) {
  struct Case {
    const char* stream;
    const std::string* data;
    uint8_t status;
    uint8_t kind;
  };
  const std::string depth = depth_data("[]", "[]");
  const std::string mark = mark_data("100", "99", "0.0001", 1000, 2000);
  const Case cases[] = {
      {"btcusdt@depth@500ms", &depth, kMdOk, kMdKindDepth},
      {"btcusdt@depth@100ms", &depth, kMdOk, kMdKindDepth},
      {"btcusdt@depth", &depth, kMdOk, kMdKindDepth},
      {"btcusdt@depth20@100ms", &depth, kMdIgnored, 0},
      {"btcusdt@depth5", &depth, kMdIgnored, 0},
      {"btcusdt@bookTicker", &kTicker, kMdOk, kMdKindBookTicker},
      {"btcusdt@bookTickers", &kTicker, kMdIgnored, 0},
      {"ethusdt@aggTrade", &kTrade, kMdOk, kMdKindTrade},
      {"ethusdt@trade", &kTrade, kMdIgnored, 0},
      {"btcusdt@markPrice@1s", &mark, kMdOk, kMdKindMarkPrice},
      {"btcusdt@markPrice", &mark, kMdOk, kMdKindMarkPrice},
      {"btcusdt@markPrice1s", &mark, kMdIgnored, 0},
      {"btcusdt@kline_1m", &depth, kMdIgnored, 0},
      {"btcusdt", &depth, kMdIgnored, 0},
      {"", &depth, kMdIgnored, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    const MdParseResult r = run(combined(c.stream, *c.data));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.event_type, c.kind);
    if (c.status != kMdOk) {
      EXPECT_EQ(r.length, 0u);
    }
  }
  // Eight cases above are marked ignored, and each adds one here.
  EXPECT_EQ(parser->stats.ignored, 8u);
}

TEST_F(UsdmMdFramesTest, EnvelopesAndRawFrames) {
  struct Case {
    const char* name;
    std::string frame;
    uint8_t status;
    uint8_t kind;
  };
  const std::string depth = depth_data("[]", "[]");
  const Case cases[] = {
      {"known stream, no data", R"({"stream":"btcusdt@depth@100ms"})", kMdMalformed, 0},
      {"known stream, array data", R"({"stream":"btcusdt@depth@100ms","data":[]})", kMdMalformed,
       0},
      {"unknown stream, array data", R"({"stream":"btcusdt@kline_1m","data":[1]})", kMdMalformed,
       0},
      {"unknown stream, object data", R"({"stream":"x@kline_1m","data":{"e":"depthUpdate"}})",
       kMdIgnored, 0},
      {"data's e not consulted", combined("btcusdt@bookTicker", depth), kMdMalformed, 0},
      {"raw depth", depth, kMdOk, kMdKindDepth},
      {"raw book ticker", kTicker, kMdOk, kMdKindBookTicker},
      {"raw trade", kTrade, kMdOk, kMdKindTrade},
      {"raw mark price", mark_data("1", "1", "", 1, 1), kMdOk, kMdKindMarkPrice},
      {"numeric stream: raw", R"({"stream":5,)" + depth.substr(1), kMdOk, kMdKindDepth},
      {"subscription reply", R"({"result":null,"id":1})", kMdIgnored, 0},
      {"numeric e", R"({"e":1,"s":"BTCUSDT"})", kMdIgnored, 0},
      {"other e", R"({"e":"kline","s":"BTCUSDT"})", kMdIgnored, 0},
      {"root array", "[" + depth + "]", kMdMalformed, 0},
      {"empty", "", kMdMalformed, 0},
      {"truncated", depth.substr(0, depth.size() - 1), kMdMalformed, 0},
      {"truncated combined", combined("btcusdt@depth", depth).substr(0, 60), kMdMalformed, 0},
      {"unclosed string", R"({"e":"depthUpdate,"s":"BTCUSDT"})", kMdMalformed, 0},
      {"byte-order mark", "\xEF\xBB\xBF" + combined("btcusdt@depth", depth), kMdOk, kMdKindDepth},
      {"members in any order, extra members",
       R"({"id":[1,{"a":null}],"data":{"x":{"y":[]},"a":[],"pu":1,"u":3,"U":2,"b":[],)"
       R"("s":"btcusdt","T":5},"stream":"btcusdt@depth"})",
       kMdOk, kMdKindDepth},
  };
  // Ignored means readable but of no interest; malformed means the frame breaks the expected
  // shape. An unknown stream is ignored when its data is an object but malformed when it is an
  // array. A stream member that is not text makes the frame count as raw, and a leading byte-order
  // mark is accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MdParseResult r = run(c.frame);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.event_type, c.kind);
  }
}

TEST_F(UsdmMdFramesTest, DepthFieldsAndLevels) {
  struct Case {
    const char* name;
    std::string data;
    uint8_t status;
  };
  // Extra digits are refused unless they are zero: 1.000000010 is exactly 100,000,001 units, while
  // 1.000000001 does not fit. Update ids are unsigned 64-bit integers, so 18446744073709551615
  // passes and one more fails. The symbol is looked up before levels are read, so XRPUSDT with bad
  // prices counts as an unknown symbol.
  const Case cases[] = {
      {"one-element level", depth_data(R"([["1.5"]])", "[]"), kMdMalformed},
      {"numeric price", depth_data(R"([[1.5,"1"]])", "[]"), kMdMalformed},
      {"numeric quantity in asks", depth_data("[]", R"([["1.5",1]])"), kMdMalformed},
      {"nine fraction digits", depth_data(R"([["1.000000001","1"]])", "[]"), kMdMalformed},
      {"nine digits, last zero", depth_data(R"([["1.000000010","1"]])", "[]"), kMdOk},
      {"extra strings in a level", depth_data(R"([["1","2","x"]])", "[]"), kMdOk},
      {"side not an array", depth_data(R"({})", "[]"), kMdMalformed},
      {"U as text", depth_data("[]", "[]", R"("U":"-1","u":160,"pu":149)"), kMdMalformed},
      {"U negative", depth_data("[]", "[]", R"("U":-1,"u":160,"pu":149)"), kMdMalformed},
      {"U fraction", depth_data("[]", "[]", R"("U":1.0,"u":160,"pu":149)"), kMdMalformed},
      {"u at the top", depth_data("[]", "[]", R"("U":1,"u":18446744073709551615,"pu":149)"), kMdOk},
      {"u past the top", depth_data("[]", "[]", R"("U":1,"u":18446744073709551616,"pu":149)"),
       kMdMalformed},
      {"no pu", depth_data("[]", "[]", R"("U":1,"u":2)"), kMdMalformed},
      {"unknown symbol before bad prices",
       R"({"T":1,"s":"XRPUSDT","U":1,"u":2,"pu":0,"b":[["x","y"]],"a":[]})", kMdUnknownSymbol},
      {"another venue's symbol", R"({"T":1,"s":"SOLUSDT","U":1,"u":2,"pu":0,"b":[],"a":[]})",
       kMdUnknownSymbol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MdParseResult r = run(combined("btcusdt@depth", c.data));
    EXPECT_EQ(r.status, c.status);
    if (c.status != kMdOk) {
      EXPECT_EQ(r.length, 0u);
    }
  }
  // The three counters add up to the 15 cases, so a refused frame lands in one of them and not in
  // two.
  EXPECT_EQ(parser->stats.malformed, 10u);
  EXPECT_EQ(parser->stats.unknown_symbols, 2u);
  EXPECT_EQ(parser->stats.depth_updates, 3u);
}

TEST_F(UsdmMdFramesTest, DepthLengthsAndTheLevelCap) {
  struct Case {
    int bids;
    int asks;
    uint32_t length;
    uint8_t flags;
    uint32_t kept_bids;
    uint32_t kept_asks;
  };
  // Length is 96 plus 16 per kept level, rounded up to a multiple of 64. For 1025 bids and 3 asks,
  // 1027 levels are kept: 96 + 16432 = 16528, which becomes 16576. Flag 0x40 marks cut bids and
  // 0x80 cut asks, so 0xC0 means both.
  const Case cases[] = {
      {0, 0, 128, 0, 0, 0},
      {2, 1, 192, 0, 2, 1},
      {1024, 1024, 96 + 2048 * 16 + 32, 0, 1024, 1024},
      {1025, 3, 16576, 0x40, 1024, 3},
      {1025, 1025, 96 + 2048 * 16 + 32, 0xC0, 1024, 1024},
  };
  uint64_t capped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bids << " bids " << c.asks << " asks");
    const MdParseResult r =
        run(combined("btcusdt@depth@100ms", depth_data(ladder(1, c.bids), ladder(1, c.asks))));
    ASSERT_EQ(r.status, kMdOk);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(out[7], c.flags);
    EXPECT_EQ(at<uint32_t>(out, 64), c.kept_bids);
    EXPECT_EQ(at<uint32_t>(out, 68), c.kept_asks);
    // An update cut on both sides still counts once.
    if (c.flags != 0) ++capped;
    EXPECT_EQ(parser->stats.capped_updates, capped);
    if (c.bids == 1025) {
      // Bids keep the highest prices (2..1025), in message order.
      EXPECT_EQ(at<int64_t>(out, 96), 2 * 100'000'000);
      // The last kept bid is level index 1023. The ladder rises, so dropping the lowest price
      // removes the first level and leaves 1025 at the end.
      EXPECT_EQ(at<int64_t>(out, 96 + 1023 * 16), 1025 * 100'000'000ll);
    }
    if (c.asks == 1025) {
      // Asks keep the lowest (1..1024).
      const std::size_t asks_at = 96 + 1024 * 16;
      EXPECT_EQ(at<int64_t>(out, asks_at), 100'000'000);
      EXPECT_EQ(at<int64_t>(out, asks_at + 1023 * 16), 1024 * 100'000'000ll);
    }
  }
  // 16,385 levels on a side refuse the update; the frame is past the parser's first size.
  for (const bool on_bids : {true, false}) {
    SCOPED_TRACE(on_bids);
    // The read limit of 16,384 per side is separate from the 1024 that are published. Passing it
    // refuses the frame instead of cutting it.
    const std::string side = ladder(1, 16385);
    const MdParseResult r =
        run(combined("btcusdt@depth", on_bids ? depth_data(side, "[]") : depth_data("[]", side)));
    EXPECT_EQ(r.status, kMdTooManyLevels);
    EXPECT_EQ(r.length, 0u);
  }
  // An oversized side has a counter of its own and is not also counted as malformed.
  EXPECT_EQ(parser->stats.too_many_levels, 2u);
  EXPECT_EQ(parser->stats.malformed, 0u);
  // 16,384 are read and cut.
  EXPECT_EQ(run(combined("btcusdt@depth", depth_data(ladder(1, 16384), "[]"))).status, kMdOk);
  EXPECT_EQ(out[7], 0x40);
}

TEST_F(UsdmMdFramesTest, BookTickerGoldenOffsets) {
  const MdParseResult r = run(combined("btcusdt@bookTicker", kTicker));
  ASSERT_EQ(r.status, kMdOk);
  EXPECT_EQ(r.event_type, kMdKindBookTicker);
  EXPECT_EQ(r.length, 128u);
  EXPECT_EQ(at<uint32_t>(out, 0), 128u);
  EXPECT_EQ(out[4], 3);
  EXPECT_EQ(out[6], kVenue);
  EXPECT_EQ(out[7], 0);
  EXPECT_EQ(at<uint32_t>(out, 8), 0u);
  // The ticker's "u" serves as the sequence.
  EXPECT_EQ(at<uint64_t>(out, 24), 400'900'217u);
  EXPECT_EQ(at<int64_t>(out, 32), 1'568'014'460'891'000'000);
  EXPECT_EQ(at<int64_t>(out, 40), kRecvNs);
  EXPECT_EQ(at<uint64_t>(out, 48), kRecvTsc);
  // Bid price, bid quantity, ask price and ask quantity follow in that order; 25.3519 becomes
  // 2,535,190,000.
  EXPECT_EQ(at<int64_t>(out, 64), 2'535'190'000);
  EXPECT_EQ(at<int64_t>(out, 72), 3'121'000'000);
  EXPECT_EQ(at<int64_t>(out, 80), 2'536'520'000);
  EXPECT_EQ(at<int64_t>(out, 88), 4'066'000'000);
  // The buffer was filled with 0xAB, so zeros here prove that the parser clears the unused tail.
  for (std::size_t i = 96; i < 128; ++i) ASSERT_EQ(out[i], 0) << i;
  // "T" is required here, unlike on spot.
  std::string no_time = kTicker;
  // The 18 characters include the trailing comma, so the text stays valid JSON and the refusal is
  // due to the absent time alone.
  no_time.erase(no_time.find(R"("T":1568014460891,)"), 18);
  EXPECT_EQ(run(no_time).status, kMdMalformed);
  EXPECT_EQ(parser->stats.book_tickers, 1u);
}

TEST_F(UsdmMdFramesTest, AggTradeGoldenOffsetsAndTheMakerFlag) {
  struct Case {
    const char* m;
    uint8_t status;
    uint8_t side;
  };
  // "m" must be a JSON boolean: true gives side 1 and false gives side 0, while the text "true"
  // and the number 1 are refused.
  const Case cases[] = {{"true", kMdOk, 1},
                        {"false", kMdOk, 0},
                        {"\"true\"", kMdMalformed, 0},
                        {"1", kMdMalformed, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    std::string frame = kTrade;
    frame.replace(frame.find("\"m\":true"), 8, std::string("\"m\":") + c.m);
    // The first 128 bytes are dirtied again for each case, or zeros left by the previous trade
    // would satisfy the tail check.
    std::memset(out, 0xAB, 128);
    const MdParseResult r = run(combined("ethusdt@aggTrade", frame));
    ASSERT_EQ(r.status, c.status);
    if (c.status != kMdOk) continue;
    EXPECT_EQ(r.event_type, kMdKindTrade);
    EXPECT_EQ(r.length, 128u);
    EXPECT_EQ(at<uint32_t>(out, 0), 128u);
    EXPECT_EQ(out[4], 4);
    EXPECT_EQ(out[7], 0);
    EXPECT_EQ(at<uint32_t>(out, 8), 1u);
    // The trade id is written twice, as the sequence here and as its own field at offset 80.
    EXPECT_EQ(at<uint64_t>(out, 24), 5'933'014u);
    // Times arrive in milliseconds and are stored in nanoseconds: 123456785 times 1,000,000.
    EXPECT_EQ(at<int64_t>(out, 32), 123'456'785'000'000);
    EXPECT_EQ(at<int64_t>(out, 40), kRecvNs);
    EXPECT_EQ(at<int64_t>(out, 64), 100'000);
    EXPECT_EQ(at<int64_t>(out, 72), 10'000'000'000);
    EXPECT_EQ(at<uint64_t>(out, 80), 5'933'014u);
    EXPECT_EQ(out[88], c.side);
    for (std::size_t i = 89; i < 128; ++i) ASSERT_EQ(out[i], 0) << i;
  }
  EXPECT_EQ(parser->stats.trades, 2u);
  EXPECT_EQ(parser->stats.malformed, 2u);
}

// Here the event time comes from "E", because "T" is the next funding time and goes to offset 96.
// This differs from depth, ticker and trade, which use "T".
TEST_F(UsdmMdFramesTest, MarkPriceGoldenOffsets) {
  const MdParseResult r =
      run(combined("btcusdt@markPrice@1s", mark_data("11794.15000000", "11784.62659091",
                                                     "0.00038167", 1562305380000, 1562306400000)));
  ASSERT_EQ(r.status, kMdOk);
  EXPECT_EQ(r.event_type, kMdKindMarkPrice);
  EXPECT_EQ(r.length, 128u);
  EXPECT_EQ(at<uint32_t>(out, 0), 128u);
  EXPECT_EQ(out[4], 29);
  EXPECT_EQ(out[5], 1);
  EXPECT_EQ(out[6], kVenue);
  EXPECT_EQ(out[7], 0);
  EXPECT_EQ(at<uint32_t>(out, 8), 0u);
  // This event has no update id, so its sequence is 0.
  EXPECT_EQ(at<uint64_t>(out, 24), 0u);
  EXPECT_EQ(at<int64_t>(out, 32), 1'562'305'380'000'000'000);
  EXPECT_EQ(at<int64_t>(out, 40), kRecvNs);
  EXPECT_EQ(at<uint64_t>(out, 48), kRecvTsc);
  EXPECT_EQ(at<int64_t>(out, 64), 1'179'415'000'000);
  EXPECT_EQ(at<int64_t>(out, 72), 1'178'462'659'091);
  EXPECT_EQ(at<double>(out, 80), 0.00038167);
  // One frame alone cannot show the funding interval, so a fresh slot reports 8 hours.
  EXPECT_EQ(at<int64_t>(out, 88), 8 * kHourNs);
  EXPECT_EQ(at<int64_t>(out, 96), 1'562'306'400'000'000'000);
  EXPECT_EQ(at<uint64_t>(out, 104), 0u);
  // The mask says which parts are valid: 1 for the mark price, 2 for the index price, 4 for the
  // funding rate. All three give 7.
  EXPECT_EQ(out[112], 7);
  for (std::size_t i = 113; i < 128; ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_EQ(parser->stats.mark_prices, 1u);
  // The next funding time is also remembered per instrument, in milliseconds, for working out the
  // interval later.
  EXPECT_EQ(parser->funding[0].next_funding_ms, 1562306400000);
}

TEST_F(UsdmMdFramesTest, MarkPriceParts) {
  struct Case {
    const char* name;
    const char* p;
    const char* i;
    const char* r;
    int64_t e_ms;
    int64_t t_ms;
    uint8_t status;
    uint8_t mask;
    int64_t exchange_ns;
    int64_t next_ns;
    // The next funding time expected in the parser's slot afterwards. It can change even when the
    // frame is refused.
    int64_t slot_next_ms;
  };
  // A price of 0 or an empty rate means that part is absent, and a frame with no part left is
  // malformed. A rate that is infinite or not a number is left out of the event, yet its "T" still
  // reaches the slot, which is why the refused -Infinity case leaves 9 there. An empty rate or
  // unreadable rate text leaves the slot alone.
  const Case cases[] = {
      {"no rate", "100", "99", "", 5, 7, kMdOk, 3, 5'000'000, 0, 0},
      {"nothing to carry", "0", "0", "", 5, 7, kMdMalformed, 0, 0, 0, 0},
      {"index only", "0", "99", "", 5, 7, kMdOk, 2, 5'000'000, 0, 0},
      {"infinite rate", "100", "99", "inf", 5, 7, kMdOk, 3, 5'000'000, 0, 7},
      {"infinite rate, nothing else", "0", "0", "-Infinity", 5, 9, kMdMalformed, 0, 0, 0, 9},
      {"not a number", "100", "99", "nan", 5, 7, kMdOk, 3, 5'000'000, 0, 7},
      {"scientific rate", "0", "0", "-1.5e-4", 0, 7, kMdOk, 4, 0, 7'000'000, 7},
      {"E 0, T 0", "100", "0", "0.0001", 0, 0, kMdOk, 5, 0, 0, 0},
      {"rate with a plus", "100", "99", "+0.1", 5, 7, kMdMalformed, 0, 0, 0, 0},
      {"rate with a blank", "100", "99", " 0.1", 5, 7, kMdMalformed, 0, 0, 0, 0},
      {"rate with a tail", "100", "99", "0.1x", 5, 7, kMdMalformed, 0, 0, 0, 0},
      {"rate out of range", "100", "99", "1e999", 5, 7, kMdMalformed, 0, 0, 0, 0},
      {"bad mark", "1.000000001", "99", "", 5, 7, kMdMalformed, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty slot, so a time left by the previous case cannot pass for this one's
    // result.
    parser->funding[0] = FundingSlot{};
    const MdParseResult r = run(mark_data(c.p, c.i, c.r, c.e_ms, c.t_ms));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(parser->funding[0].next_funding_ms, c.slot_next_ms);
    if (c.status != kMdOk) continue;
    EXPECT_EQ(out[112], c.mask);
    EXPECT_EQ(at<int64_t>(out, 32), c.exchange_ns);
    EXPECT_EQ(at<int64_t>(out, 96), c.next_ns);
    // Without a rate, its interval field must be 0 as well, so readers should look at the mask
    // before using either.
    if ((c.mask & 4) == 0) {
      EXPECT_EQ(at<double>(out, 80), 0.0);
      EXPECT_EQ(at<int64_t>(out, 88), 0);
    } else {
      EXPECT_EQ(at<int64_t>(out, 88), 8 * kHourNs);
    }
  }
  // The last accepted case carried this rate, and the refused ones after it left the output as it
  // was.
  EXPECT_EQ(at<double>(out, 80), 0.0001);
  // Members are required, and the symbol is looked up after they are read.
  EXPECT_EQ(run(R"({"e":"markPriceUpdate","E":1,"s":"BTCUSDT","p":"1","i":"1","T":1})").status,
            kMdMalformed);
  EXPECT_EQ(
      run(R"({"e":"markPriceUpdate","E":1,"s":"XRPUSDT","p":"x","i":"1","r":"","T":1})").status,
      kMdUnknownSymbol);
}

TEST_F(UsdmMdFramesTest, FundingIntervalRule) {
  // Serves as the previous payment time. The event times and new funding times in the cases are
  // offsets from it.
  constexpr int64_t P = 1'700'000'000'000;
  struct Case {
    const char* name;
    int64_t prev_ms;
    int64_t t_ms;
    int64_t e_ms;
    int64_t interval_ns;
  };
  // The interval is taken from the step between two funding times when the frame arrives from 0 up
  // to, but not including, 300 s after the earlier one. The step must also be a positive number of
  // whole hours, and 24 passes while 48 does not. In the other cases the known 8 hours stay.
  const Case cases[] = {
      {"unchanged 8 h", P, P + 28'800'000, P + 1'000, 8 * kHourNs},
      {"switched to 4 h", P, P + 14'400'000, P + 1'000, 4 * kHourNs},
      {"last second of the window", P, P + 14'400'000, P + 299'999, 4 * kHourNs},
      {"a whole day", P, P + 86'400'000, P + 1'000, 24 * kHourNs},
      {"an hour and a half", P, P + 5'400'000, P + 1'000, 8 * kHourNs},
      {"300 s after the payment", P, P + 14'400'000, P + 300'000, 8 * kHourNs},
      {"48 h", P, P + 172'800'000, P + 1'000, 8 * kHourNs},
      {"before the payment", P, P + 14'400'000, P - 1, 8 * kHourNs},
      {"moved back", P, P - 14'400'000, P + 1'000, 8 * kHourNs},
      {"no previous time", 0, P + 14'400'000, P + 1'000, 8 * kHourNs},
  };
  uint64_t changes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeds both the interval and the previous time, so the cases do not depend on their order.
    parser->funding[0] = FundingSlot{8 * kHourNs, c.prev_ms};
    const MdParseResult r = run(mark_data("100", "100", "0.0001", c.e_ms, c.t_ms));
    ASSERT_EQ(r.status, kMdOk);
    if (c.interval_ns != 8 * kHourNs) ++changes;
    EXPECT_EQ(parser->funding[0].interval_ns, c.interval_ns);
    // The slot takes the new funding time even when the step is rejected as an interval.
    EXPECT_EQ(parser->funding[0].next_funding_ms, c.t_ms);
    EXPECT_EQ(at<int64_t>(out, 88), c.interval_ns);
    // Counts frames that change the interval, so confirming 8 hours again adds nothing.
    EXPECT_EQ(parser->stats.funding_interval_changes, changes);
  }
  // A slot seeded at 4 h learns 8 h from the next payment.
  parser->funding[1] = FundingSlot{4 * kHourNs, P};
  std::string eth = mark_data("1", "1", "0.0001", P + 1'000, P + 28'800'000);
  // Both names have seven characters and the text is quoted, so swapping one for the other keeps
  // the frame valid.
  eth.replace(eth.find("BTCUSDT"), 7, "ETHUSDT");
  ASSERT_EQ(run(eth).status, kMdOk);
  EXPECT_EQ(parser->funding[1].interval_ns, 8 * kHourNs);
  EXPECT_EQ(at<int64_t>(out, 88), 8 * kHourNs);
  EXPECT_EQ(parser->stats.funding_interval_changes, changes + 1);
}

TEST_F(UsdmMdFramesTest, FailuresPublishNothingAndCountOnce) {
  // The four frames fail at different depths: broken JSON, wrong root, an envelope without data,
  // and a trade that is complete except for a quoted "m".
  const char* bad[] = {"{", "[]", R"({"stream":"btcusdt@depth"})",
                       R"({"e":"aggTrade","a":1,"s":"BTCUSDT","p":"1","q":"1","T":1,"m":"true"})"};
  for (const char* frame : bad) {
    SCOPED_TRACE(frame);
    std::memset(out, 0xAB, 128);
    const MdParseResult r = run(frame);
    EXPECT_EQ(r.status, kMdMalformed);
    EXPECT_EQ(r.event_type, 0);
    EXPECT_EQ(r.length, 0u);
  }
  // Frames are counted whether or not they can be read, so this equals the number of failures.
  EXPECT_EQ(parser->stats.frames, 4u);
  EXPECT_EQ(parser->stats.malformed, 4u);
  // A short output buffer is refused before anything is read.
  const Padded f(kTicker);
  // The ticker would fit in far less, but the required size is the fixed kMdOutputBytes and not
  // the size of the event at hand.
  EXPECT_EQ(dispatch_md_frame(*parser, f.len, f.data(), 0, 0, out, kMdOutputBytes - 64).status,
            kMdMalformed);
}

// The small events are read in one pass over their members: any order, extra members and
// "stream" as a value give the same event; a needed key met twice, a JSON error past the
// last member needed or an unknown symbol refuse the frame and leave the output alone.
TEST_F(UsdmMdFramesTest, SmallEventsReadInOnePass) {
  const std::string mark = mark_data("100.5", "99.25", "0.0001", 1000, 2000);
  // A well-formed frame whose output is the reference for the variants of the same kind.
  struct Canonical {
    const char* stream;
    const std::string* data;
  };
  const Canonical ticker{"btcusdt@bookTicker", &kTicker};
  const Canonical trade{"ethusdt@aggTrade", &kTrade};
  const Canonical markp{"btcusdt@markPrice@1s", &mark};
  struct Case {
    const char* name;
    const Canonical* kind;
    std::string frame;
    uint8_t status;
  };
  const Case cases[] = {
      {"ticker, T last", &ticker,
       combined("btcusdt@bookTicker",
                R"({"e":"bookTicker","u":400900217,"E":1568014460893,"s":"BTCUSDT",)"
                R"("b":"25.35190000","B":"31.21000000","a":"25.36520000","A":"40.66000000",)"
                R"("T":1568014460891})"),
       kMdOk},
      {"ticker reversed, raw", &ticker,
       R"({"A":"40.66000000","a":"25.36520000","B":"31.21000000","b":"25.35190000",)"
       R"("s":"BTCUSDT","T":1568014460891,"E":1,"u":400900217,"e":"bookTicker"})",
       kMdOk},
      {"trade, stream as a value", &trade,
       combined("ethusdt@aggTrade",
                R"({"note":"stream","T":123456785,"m":true,"a":5933014,"s":"ETHUSDT",)"
                R"("p":"0.001","q":"100","stream":"x"})"),
       kMdOk},
      {"mark price, data before stream", &markp,
       R"({"data":)" + mark + R"(,"stream":"btcusdt@markPrice@1s"})", kMdOk},
      {"ticker a twice", &ticker,
       combined("btcusdt@bookTicker", R"({"u":1,"T":1,"s":"BTCUSDT","b":"1","B":"1","a":"1",)"
                                      R"("A":"1","a":"2"})"),
       kMdMalformed},
      {"trade id twice", &trade,
       combined("ethusdt@aggTrade", R"({"a":1,"s":"ETHUSDT","p":"1","q":"1","T":1,"m":true,)"
                                    R"("a":2})"),
       kMdMalformed},
      {"mark price r twice", &markp,
       combined("btcusdt@markPrice", R"({"E":1,"s":"BTCUSDT","p":"1","i":"1","r":"",)"
                                     R"("T":1,"r":"0.1"})"),
       kMdMalformed},
      {"stream twice", &ticker,
       R"({"stream":"btcusdt@bookTicker","stream":"btcusdt@aggTrade","data":)" + kTicker + "}",
       kMdMalformed},
      {"raw e twice", &ticker,
       R"({"e":"aggTrade","e":"bookTicker","u":1,"T":1,"s":"BTCUSDT","b":"1","B":"1",)"
       R"("a":"1","A":"1"})",
       kMdMalformed},
      {"error after the last member", &trade,
       combined("ethusdt@aggTrade",
                R"({"a":1,"s":"ETHUSDT","p":"1","q":"1","T":1,"m":true,"f":1 "l":2})"),
       kMdMalformed},
      {"raw, error after the last member", &ticker,
       R"({"e":"bookTicker","u":1,"T":1,"s":"BTCUSDT","b":"1","B":"1","a":"1","A":"1",})",
       kMdMalformed},
      {"unknown symbol, bad price", &trade,
       combined("ethusdt@aggTrade", R"({"a":1,"s":"XRPUSDT","p":"x","q":"1","T":1,"m":true})"),
       kMdUnknownSymbol},
      {"ticker, unknown symbol", &ticker,
       combined("btcusdt@bookTicker", R"({"u":1,"T":1,"s":"SOLUSDT","b":"1","B":"1",)"
                                      R"("a":"1","A":"1"})"),
       kMdUnknownSymbol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parser->funding[0] = FundingSlot{};
    std::memset(out, 0xAB, 128);
    // The reference is produced by the same parser just before the variant. It also runs ahead of
    // the refusal cases, so those follow a successful frame.
    ASSERT_EQ(run(combined(c.kind->stream, *c.kind->data)).status, kMdOk);
    const std::vector<uint8_t> want(out, out + 128);
    // Both runs must start from the same funding state, or the mark price variant would see the
    // time stored by the reference run.
    parser->funding[0] = FundingSlot{};
    // Wipes the reference event, so a variant that writes nothing cannot match it by accident.
    std::memset(out, 0xAB, 128);
    const MdParseResult r = run(c.frame);
    ASSERT_EQ(r.status, c.status);
    if (c.status == kMdOk) {
      EXPECT_EQ(r.length, 128u);
      EXPECT_EQ(std::vector<uint8_t>(out, out + 128), want);
    } else {
      EXPECT_EQ(r.length, 0u);
      // A refused small event leaves the output untouched, even when the error comes after the
      // last needed member, so the text has to be checked to its end before the event is written.
      for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(out[i], 0xAB) << i;
    }
  }
  // Only the variants add to the failure counters, since the reference runs all succeed: seven
  // malformed and two with an unknown symbol.
  EXPECT_EQ(parser->stats.malformed, 7u);
  EXPECT_EQ(parser->stats.unknown_symbols, 2u);
}

// Compact frames of the venue's shape are read from their text; a blank in front sends a
// frame through the parser instead. Both readings give the same status, event, counters
// and funding state, for frames near that shape and for random mutations of it.
class UsdmSmallFramesBothWays : public UsdmMdFramesTest {
 protected:
  // The status of the compact reading, after checking it against the parser's.
  uint8_t both(const std::string& text) {
    // Both buffers get the same filler, so comparing 128 bytes also shows a byte that one reading
    // wrote and the other left alone.
    std::memset(out, 0xAB, 128);
    std::memset(general_out, 0xAB, 128);
    const MdParseResult r = run(text);
    // A leading blank is legal JSON and does not change the meaning; it merely keeps the frame off
    // the compact path.
    const Padded blank(" " + text);
    const MdParseResult g = dispatch_md_frame(general, blank.len, blank.data(), kRecvNs, kRecvTsc,
                                              general_out, sizeof general_out);
    EXPECT_EQ(r.status, g.status);
    EXPECT_EQ(r.event_type, g.event_type);
    EXPECT_EQ(r.length, g.length);
    EXPECT_EQ(std::memcmp(out, general_out, 128), 0);
    // Compares running totals, not just this frame's effect. Both parsers must therefore see the
    // same frames in the same order.
    EXPECT_EQ(std::memcmp(&parser->stats, &general.stats, sizeof general.stats), 0);
    EXPECT_EQ(std::memcmp(parser->funding, general.funding, sizeof general.funding), 0);
    return r.status;
  }

  // A separate parser with its own counters and funding slots, built like the fixture's. The base
  // class is constructed first, so inst is ready by now.
  MdParser general{*inst.index, kVenue, 1 << 16};
  alignas(64) uint8_t general_out[kMdOutputBytes];
};

const std::string kFlatMark =
    R"({"e":"markPriceUpdate","E":1734567891000,"s":"BTCUSDT","p":"96498.73412500",)"
    R"("P":"96511.29164183","i":"96512.04086957","r":"0.00010000","T":1734595200000})";

TEST_F(UsdmSmallFramesBothWays, NearTheVenueShape) {
  struct Case {
    const char* name;
    std::string text;
    uint8_t status;
  };
  const Case cases[] = {
      {"ticker", combined("btcusdt@bookTicker", kTicker), kMdOk},
      {"trade", combined("ethusdt@aggTrade", kTrade), kMdOk},
      {"mark price", combined("btcusdt@markPrice@1s", kFlatMark), kMdOk},
      {"ticker raw", kTicker, kMdOk},
      {"trade raw", kTrade, kMdOk},
      {"mark price raw", kFlatMark, kMdOk},
      {"kind from the stream, not e",
       combined("btcusdt@bookTicker", R"({"e":"aggTrade","u":1,"T":1,"s":"BTCUSDT","b":"1",)"
                                      R"("B":"1","a":"1","A":"1"})"),
       kMdOk},
      {"numeric e in data",
       combined("btcusdt@bookTicker", R"({"e":1,"u":1,"T":1,"s":"BTCUSDT","b":"1","B":"1",)"
                                      R"("a":"1","A":"1"})"),
       kMdOk},
      {"trade id as a string",
       combined("ethusdt@aggTrade", R"({"a":"1","s":"ETHUSDT","p":"1","q":"1","T":1,"m":true})"),
       kMdMalformed},
      {"ticker ask as a number",
       combined("btcusdt@bookTicker", R"({"u":1,"T":1,"s":"BTCUSDT","b":"1","B":"1","a":1,)"
                                      R"("A":"1"})"),
       kMdMalformed},
      {"no funding rate", mark_data("100.5", "99.25", "", 1000, 2000), kMdOk},
      {"rate in scientific notation", mark_data("100.5", "99.25", "1e-4", 1000, 2000), kMdOk},
      {"rate not finite, mark zero", mark_data("0", "0", "inf", 1000, 2000), kMdMalformed},
      {"escaped stream name", R"({"stream":"ethusdt\u0040aggTrade","data":)" + kTrade + "}", kMdOk},
      {"stream with blanks", R"({"stream": "ethusdt@aggTrade","data":)" + kTrade + "}", kMdOk},
      {"stream not first", R"({"data":)" + kTrade + R"(,"stream":"ethusdt@aggTrade"})", kMdOk},
      {"more after data", R"({"stream":"ethusdt@aggTrade","data":)" + kTrade + R"(,"x":1})", kMdOk},
      {"depth stream, flat data", combined("btcusdt@depth", R"({"s":"BTCUSDT","u":1})"),
       kMdMalformed},
      {"other stream", combined("btcusdt@kline_1m", R"({"s":"BTCUSDT"})"), kMdIgnored},
      {"raw, no name", R"({"s":"BTCUSDT","u":1})", kMdIgnored},
      {"leading zero time",
       combined("ethusdt@aggTrade", R"({"a":1,"s":"ETHUSDT","p":"1","q":"1","T":01,"m":true})"),
       kMdMalformed},
      {"19-digit time",
       combined("ethusdt@aggTrade",
                R"({"a":1,"s":"ETHUSDT","p":"1","q":"1","T":1000000000000000000,"m":true})"),
       kMdMalformed},
      {"negative time",
       combined("ethusdt@aggTrade", R"({"a":1,"s":"ETHUSDT","p":"1","q":"1","T":-1,"m":true})"),
       kMdOk},
      {"cut short", combined("ethusdt@aggTrade", kTrade).substr(0, 60), kMdMalformed},
      {"bytes after the envelope", combined("ethusdt@aggTrade", kTrade) + "]", kMdMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case passes if the two readings agree and also give the status listed, so a shared
    // mistake is caught too.
    EXPECT_EQ(both(c.text), c.status);
  }
}

TEST_F(UsdmSmallFramesBothWays, RandomMutations) {
  const std::string frames[] = {combined("btcusdt@bookTicker", kTicker),
                                combined("ethusdt@aggTrade", kTrade),
                                combined("btcusdt@markPrice@1s", kFlatMark),
                                kTicker,
                                kTrade,
                                kFlatMark};
  // Digits, signs and JSON punctuation bend the structure, while control characters, bytes above
  // 0x7F and a zero byte test the handling of text. The entries are single bytes, so sizeof below
  // is also the count.
  const char alphabet[] = {'0', '1', '9', '-', '.', 'e', 'E', '"',    '\\',   ',',    ':',    '}',
                           '{', ' ', 'a', 'A', 'u', 't', 'f', '\x01', '\x7F', '\x80', '\xC3', '\0'};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    // The standard fixes the output of mt19937 for a given seed, and taking remainders avoids
    // library-specific distributions, so a failing seed and step can be repeated elsewhere.
    std::mt19937 rng(seed);
    std::size_t ok = 0;
    for (int step = 0; step < 2000; ++step) {
      std::string text = frames[rng() % std::size(frames)];
      // One to three edits keep the text near a real frame. At most three characters are erased,
      // so the text cannot become empty and the remainder below is well defined.
      for (uint32_t n = 1 + rng() % 3; n != 0; --n) {
        const std::size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0:
            text[at] = alphabet[rng() % sizeof alphabet];
            break;
          case 1:
            text.erase(at, 1);
            break;
          default:
            // Repeats the character in place, which yields doubled quotes, commas and digits.
            text.insert(at, 1, text[at]);
            break;
        }
      }
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + text);
      ok += both(text) == kMdOk ? 1 : 0;
      // Stops at the first disagreement. The parsers' counters or funding state may have drifted
      // apart by then, and later steps would fail for that reason alone.
      if (HasFailure()) return;
    }
    EXPECT_GT(ok, 0u);  // some mutations keep the frame readable
  }
}

TEST(UsdmStreamPathTest, JoinsNamesAndSuffixes) {
  venues::test::Instruments inst;
  inst.add(kVenue, "BTCUSDT", "BTC", "USDT");
  inst.add(kVenue, "ETHUSDT", "ETH", "USDT");
  const std::string_view suffixes[] = {"@depth@100ms", "@bookTicker"};
  // With no instruments the result is the bare prefix, with no trailing name or slash.
  EXPECT_EQ(stream_path("/public/stream", *inst.index, {}, suffixes), "/public/stream?streams=");
  // The ids are out of order on purpose: the path follows the caller's order, listing all suffixes
  // of one symbol before the next, with symbols in lower case.
  const uint32_t ids[] = {1, 0};
  EXPECT_EQ(stream_path("/public/stream", *inst.index, ids, suffixes),
            "/public/stream?streams=ethusdt@depth@100ms/ethusdt@bookTicker/btcusdt@depth@100ms/"
            "btcusdt@bookTicker");
  const std::string_view trades[] = {"@aggTrade"};
  // The span covers just the first id, so only ETHUSDT appears and no separator is added.
  EXPECT_EQ(stream_path("/market/stream", *inst.index, std::span<const uint32_t>(ids, 1), trades),
            "/market/stream?streams=ethusdt@aggTrade");
}

}  // namespace
}  // namespace quovix::venues::binance_usdm
