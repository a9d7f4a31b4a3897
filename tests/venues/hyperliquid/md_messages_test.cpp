/*
 * Feeds market-data frames to parse_md_frame and compares the status, the counters and the exact
 * bytes of the events it writes. A Rig joins an instrument index, a decoder and a poisoned output
 * arena; small builders assemble the JSON, and its feed method pads the text and runs the decoder.
 * The parameterized tests run with the decoder's text path switched on and off through a global
 * that a Rig reads while it is being built. A further test feeds the same frames to both paths and
 * requires equal answers. Coin lookup and the writing of subscription messages are tested
 * directly, without frames.
 */
#include "venues/hyperliquid/md_messages.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "venues/hyperliquid/expected_event.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr uint8_t kVenue = 9;
constexpr uint32_t kBtc = 3;
constexpr uint32_t kEth = 7;
// Not a whole number of milliseconds, while exchange times are milliseconds times 1'000'000. A
// mix-up of the local and the exchange time therefore cannot go unnoticed.
constexpr int64_t kWall = 1'700'000'000'555'000'001;
constexpr uint64_t kTsc = 987'654'321;
// Fills the output before a test, so that a byte the decoder wrote beyond its events can be told
// from one it left alone.
constexpr uint8_t kPoison = 0xA5;

// Every frame test runs twice: the text path first (as the connection reads), and the
// parser alone.
bool g_text_path = true;

// SetUp runs before the test body, so a Rig built in the body picks up the parameter. TearDown
// puts the flag back to true for the plain tests, whose Rigs read the same global.
class HlMdPath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { g_text_path = GetParam(); }
  void TearDown() override { g_text_path = true; }
};

// Holds what one decoder needs and keeps it alive. The decoder gets a pointer to index before the
// instruments are inserted, so lookups have to go through that pointer, and index must stay at the
// same address for as long as the decoder is used.
struct Rig {
  explicit Rig(std::string_view dex = {}, std::size_t max_bytes = kMdFrameMaxBytes)
      : decoder(&index, kVenue, dex, max_bytes) {
    EXPECT_EQ(index.insert(kVenue, kBtc, "BTC"), InstrumentIndex::InsertResult::Ok);
    EXPECT_EQ(index.insert(kVenue, kEth, "ETH"), InstrumentIndex::InsertResult::Ok);
    // SOL belongs to the neighbouring venue number. A lookup that ignored the venue would find it
    // and turn frames that should be ignored into events.
    EXPECT_EQ(index.insert(kVenue + 1, 11, "SOL"), InstrumentIndex::InsertResult::Ok);
    std::memset(out.get(), kPoison, kArena);
    // Copied once, here. Changing the global later does not affect this decoder, but a test may
    // still set the member itself before it feeds.
    decoder.text_path = g_text_path;
  }

  // The length passed on is that of the JSON alone; the zero bytes behind it give the parser the
  // room it needs for reading past the end. The text is kept in a member because the result's
  // channel may be a view into it, valid until the next feed. Each call writes its events from
  // offset 0 again, while the counters run on.
  HyperliquidDecodeResult feed(const std::string& json, std::size_t capacity = kEventBufferBytes) {
    text.assign(json);
    text.append(kFramePadding, '\0');
    return parse_md_frame(decoder, json.size(), text.data(), kWall, kTsc, out.get(), capacity);
  }
  // Covers the half-open range from..to. It shows an overrun only where the written byte differs
  // from the poison.
  bool untouched(std::size_t from, std::size_t to = kArena) const {
    for (std::size_t i = from; i < to; ++i) {
      if (out[i] != kPoison) return false;
    }
    return true;
  }
  // Reads one field at a byte offset in the output. For trades, event k starts at k * 128, and the
  // offset within the event is added to that.
  template <class T>
  T at(std::size_t offset) const {
    return event_load<T>(out.get(), offset);
  }

  // 256 bytes more than the capacity that feed passes by default, so a write past the buffer lands
  // in poisoned memory where untouched can see it.
  static constexpr std::size_t kArena = kEventBufferBytes + 256;
  InstrumentIndex index;
  MdFrameDecoder decoder;
  std::string text;
  std::unique_ptr<uint8_t[]> out{new uint8_t[kArena]};
};

using Bytes = test::ExpectedEvent;

// Fills in the venue, wall time and counter value that feed hands to each frame, which leaves the
// arguments that differ between events.
Bytes md_head(std::size_t length, uint8_t type, uint8_t flags, uint32_t instrument,
              uint64_t sequence, int64_t exchange_ns) {
  return test::expected_head({kVenue, kWall, kTsc}, length, type, flags, instrument, sequence,
                             exchange_ns);
}

// from is the offset at which the event starts in the arena: 0 for the first, 128 for a second
// trade.
void expect_bytes(const Rig& rig, const Bytes& want, std::size_t from = 0) {
  test::expect_event_bytes(rig.out.get(), want, from);
}

std::string book(const std::string& data) { return R"({"channel":"l2Book","data":)" + data + "}"; }

// px and sz are written as strings and n as a bare number, without blanks: the compact form that
// the text path reads.
std::string level(const std::string& px, const std::string& sz, int n = 1) {
  return R"({"px":")" + px + R"(","sz":")" + sz + R"(","n":)" + std::to_string(n) + "}";
}

// Prices rise by 1 from first_price and sizes count from 1, so each level can be recognized:
// side(3, 1) has prices 1, 2, 3 and sizes 1, 2, 3.
std::string side(int count, int first_price) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) {
    if (i != 0) s += ',';
    s += level(std::to_string(first_price + i), std::to_string(i + 1));
  }
  return s + "]";
}

// One bid and two asks. The uneven sides make a swap of the two counts visible.
const std::string kExampleLevels = "[[" + level("100.5", "2") + "],[" + level("101", "1.25", 2) +
                                   "," + level("102", "4", 3) + "]]";

// time is pasted in as raw JSON, so a case can pass a quoted, negative or fractional value as
// easily as a good one.
std::string example_book(const std::string& coin = "BTC",
                         const std::string& time = "1700000000000") {
  return book(R"({"coin":")" + coin + R"(","time":)" + time + R"(,"levels":)" + kExampleLevels +
              "}");
}

TEST_P(HlMdPath, L2BookExampleIsOneSnapshotEvent) {
  Rig rig;
  const HyperliquidDecodeResult r = rig.feed(example_book());
  ASSERT_EQ(r.status, kDecodeEvents);
  EXPECT_EQ(r.payload, kPayloadBook);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.bytes, 192u);  // 96 + 3 x 16, to 64
  EXPECT_EQ(r.channel, "l2Book");
  EXPECT_EQ(r.control, ControlKind::None);
  // The head carries the frame's time twice over: in milliseconds as the sequence, and times
  // 1'000'000 as the exchange time in nanoseconds.
  Bytes want = md_head(192, 2, 4, kBtc, 1'700'000'000'000, 1'700'000'000'000'000'000);
  // Bid and ask counts stand at 64 and 68. Levels start at 96 with 16 bytes each, price then size,
  // bids before asks: the bid 100.5 is 10'050'000'000 at 96, and the first ask follows at 112.
  want.put<uint32_t>(64, 1)
      .put<uint32_t>(68, 2)
      .put<uint64_t>(72, 1'700'000'000'000)
      .put<uint64_t>(80, 1'700'000'000'000)
      .put<int64_t>(96, 10'050'000'000)
      .put<int64_t>(104, 200'000'000)
      .put<int64_t>(112, 10'100'000'000)
      .put<int64_t>(120, 125'000'000)
      .put<int64_t>(128, 10'200'000'000)
      .put<int64_t>(136, 400'000'000);
  expect_bytes(rig, want);
  EXPECT_TRUE(rig.untouched(192));
  EXPECT_EQ(rig.decoder.stats.frames, 1u);
  EXPECT_EQ(rig.decoder.stats.book_events, 1u);
  EXPECT_EQ(rig.decoder.stats.malformed, 0u);
}

TEST_P(HlMdPath, L2BookRefusals) {
  // Two outcomes are kept apart: a frame that breaks the format is malformed, while a sound frame
  // for a coin this venue's index does not hold is ignored and counted as unmatched. For the time
  // limit, 9223372036855 ms times 1'000'000 exceeds the int64 maximum, and 9223372036854 would
  // still fit. A price with a nonzero ninth decimal is refused, not rounded.
  const struct Case {
    const char* name;
    std::string frame;
    uint8_t status;
  } cases[] = {
      {"time 0", example_book("BTC", "0"), kDecodeMalformed},
      {"time negative", example_book("BTC", "-5"), kDecodeMalformed},
      {"time a string", example_book("BTC", "\"1700000000000\""), kDecodeMalformed},
      {"time fractional", example_book("BTC", "1700000000000.5"), kDecodeMalformed},
      {"time with a leading zero", example_book("BTC", "01700000000000"), kDecodeMalformed},
      {"time past the ns range", example_book("BTC", "9223372036855"), kDecodeMalformed},
      {"without time", book(R"({"coin":"BTC","levels":)" + kExampleLevels + "}"), kDecodeMalformed},
      {"empty coin", example_book(""), kDecodeMalformed},
      {"coin a number", book(R"({"coin":1,"time":5,"levels":[[],[]]})"), kDecodeMalformed},
      {"one level array", book(R"({"coin":"BTC","time":5,"levels":[[)" + level("1", "1") + "]]}"),
       kDecodeMalformed},
      {"levels not an array", book(R"({"coin":"BTC","time":5,"levels":{}})"), kDecodeMalformed},
      {"a side not an array", book(R"({"coin":"BTC","time":5,"levels":[{},[]]})"),
       kDecodeMalformed},
      {"a level without sz", book(R"({"coin":"BTC","time":5,"levels":[[{"px":"1"}],[]]})"),
       kDecodeMalformed},
      {"px a number", book(R"({"coin":"BTC","time":5,"levels":[[{"px":1,"sz":"1"}],[]]})"),
       kDecodeMalformed},
      {"px of nine decimals",
       book(R"({"coin":"BTC","time":5,"levels":[[)" + level("100.123456789", "1") + "],[]]}"),
       kDecodeMalformed},
      {"levels twice", book(R"({"coin":"BTC","time":5,"levels":[[],[]],"levels":[[],[]]})"),
       kDecodeMalformed},
      {"unknown coin", example_book("DOGE"), kDecodeIgnored},
      {"a coin of another venue", example_book("SOL"), kDecodeIgnored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig for each case starts the counters at zero, so the checks below can expect exact
    // values.
    Rig rig;
    const HyperliquidDecodeResult r = rig.feed(c.frame);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(rig.decoder.stats.book_events, 0u);
    EXPECT_EQ(rig.decoder.stats.malformed, c.status == kDecodeMalformed ? 1u : 0u);
    EXPECT_EQ(rig.decoder.stats.unmatched_coins, c.status == kDecodeIgnored ? 1u : 0u);
  }
}

TEST_P(HlMdPath, L2BookMembersInAnyOrderAndSizesRounded) {
  // Here the levels come before the time and the coin, so they have to be read without knowing yet
  // whether the frame will be published. The third array holds a broken level and does no harm,
  // because the first two are the book.
  Rig rig;
  // Nine decimals in px are fine while the ninth is 0; sz rounds half away from zero.
  const HyperliquidDecodeResult r =
      rig.feed(book(R"({"levels":[[)" + level("2000.123456780", "0.123456789") + "],[" +
                    level("2001", "0.123456785") + "," + level("2002", "0") +
                    R"(],[{"px":"x"}]],"extra":{"a":[1]},"time":1,"coin":"eth"})"));
  ASSERT_EQ(r.status, kDecodeEvents);
  EXPECT_EQ(rig.at<uint32_t>(8), kEth);
  EXPECT_EQ(rig.at<uint32_t>(64), 1u);
  EXPECT_EQ(rig.at<uint32_t>(68), 2u);
  EXPECT_EQ(rig.at<int64_t>(32), 1'000'000);
  // The price keeps all eight decimals: 2000.12345678 is 200'012'345'678.
  EXPECT_EQ(rig.at<int64_t>(96), 200'012'345'678);
  // 0.123456789 is 12'345'678.9 units and 0.123456785 is 12'345'678.5 units; both become
  // 12'345'679. The second is the tie that shows the direction of rounding.
  EXPECT_EQ(rig.at<int64_t>(104), 12'345'679);
  EXPECT_EQ(rig.at<int64_t>(120), 12'345'679);
  EXPECT_EQ(rig.at<int64_t>(136), 0);  // a level of size 0 is passed on
  // An empty book is a snapshot too: the head alone.
  const HyperliquidDecodeResult e = rig.feed(book(R"({"coin":"BTC","time":2,"levels":[[],[]]})"));
  ASSERT_EQ(e.status, kDecodeEvents);
  // The 96 bytes before the levels, rounded up to a multiple of 64.
  EXPECT_EQ(e.bytes, 128u);
  EXPECT_EQ(rig.at<uint32_t>(64) + rig.at<uint32_t>(68), 0u);
}

TEST_P(HlMdPath, L2BookLevelLimits) {
  {
    Rig rig;
    const HyperliquidDecodeResult r = rig.feed(book(
        R"({"coin":"BTC","time":7,"levels":[)" + side(1024, 1000) + "," + side(1024, 5000) + "]}"));
    ASSERT_EQ(r.status, kDecodeEvents);
    // 96 + 2048 x 16 is 32'864, which rounds up to 32'896 bytes, the whole buffer. Two sides of
    // 1024 levels therefore fit exactly.
    EXPECT_EQ(r.bytes, kEventBufferBytes);
    // The last bid has index 1023 and price 1000 + 1023. The first ask follows directly at index
    // 1024, and the last ask, index 2047, has size 1024.
    EXPECT_EQ(rig.at<int64_t>(96 + 16 * 1023), 2023 * kFixedScale);
    EXPECT_EQ(rig.at<int64_t>(96 + 16 * 1024), 5000 * kFixedScale);
    EXPECT_EQ(rig.at<int64_t>(96 + 16 * 2047 + 8), 1024 * kFixedScale);
    EXPECT_TRUE(rig.untouched(kEventBufferBytes));
  }
  // 1025 levels on one side overflow although the other side is empty and the buffer has room for
  // them, so the limit holds per side. The unknown coin gets the same answer: overflow is reported
  // ahead of the unmatched coin, and just one counter moves.
  for (const char* coin : {"BTC", "DOGE"}) {
    SCOPED_TRACE(coin);
    Rig rig;
    const HyperliquidDecodeResult r =
        rig.feed(book(std::string(R"({"coin":")") + coin + R"(","time":7,"levels":[[],)" +
                      side(1025, 1000) + "]}"));
    EXPECT_EQ(r.status, kDecodeOverflow);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(rig.decoder.stats.overflow, 1u);
    EXPECT_EQ(rig.decoder.stats.malformed, 0u);
    EXPECT_EQ(rig.decoder.stats.unmatched_coins, 0u);
  }
  {
    // A buffer with room for the head and 4 levels: nothing is written past it.
    Rig rig;
    // Five levels need 96 + 5 x 16 = 176 bytes, and the capacity is 160. The check below looks at
    // what lies from 160 on; bytes before that may have been written even though no event is
    // reported.
    const HyperliquidDecodeResult r = rig.feed(
        book(R"({"coin":"BTC","time":7,"levels":[)" + side(3, 1) + "," + side(2, 9) + "]}"),
        96 + 4 * 16);
    EXPECT_EQ(r.status, kDecodeOverflow);
    EXPECT_EQ(rig.decoder.stats.overflow, 1u);
    EXPECT_TRUE(rig.untouched(96 + 4 * 16));
  }
}

std::string bbo(const std::string& data) { return R"({"channel":"bbo","data":)" + data + "}"; }

TEST_P(HlMdPath, BboTickerEvent) {
  Rig rig;
  // The bid is null, so the expected event sets just the ask: price 3000 at 80 and size 1 at 88.
  // One missing side is no reason to refuse the frame.
  const HyperliquidDecodeResult r = rig.feed(
      bbo(R"({"coin":"ETH","time":1700000000123,"bbo":[null,)" + level("3000", "1", 4) + "]}"));
  ASSERT_EQ(r.status, kDecodeEvents);
  EXPECT_EQ(r.payload, kPayloadTicker);
  EXPECT_EQ(r.bytes, 128u);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.channel, "bbo");
  Bytes want = md_head(128, 3, 0, kEth, 1'700'000'000'123, 1'700'000'000'123'000'000);
  want.put<int64_t>(80, 300'000'000'000).put<int64_t>(88, 100'000'000);
  expect_bytes(rig, want);
  EXPECT_EQ(rig.decoder.stats.ticker_events, 1u);

  // Without "time", both sides given.
  const HyperliquidDecodeResult t = rig.feed(bbo(R"({"bbo":[)" + level("2999.5", "0.5") + "," +
                                                 level("3000", "2") + R"(],"coin":"BTC"})"));
  ASSERT_EQ(t.status, kDecodeEvents);
  // Without a time the sequence and the exchange time are both 0. The ticker accepts this, whereas
  // l2Book refuses a frame that has no time.
  Bytes untimed = md_head(128, 3, 0, kBtc, 0, 0);
  untimed.put<int64_t>(64, 299'950'000'000)
      .put<int64_t>(72, 50'000'000)
      .put<int64_t>(80, 300'000'000'000)
      .put<int64_t>(88, 200'000'000);
  expect_bytes(rig, untimed);
}

TEST_P(HlMdPath, BboRefusals) {
  const std::string l = level("1", "1");
  // The array must have exactly two elements, each null or a complete level. A time may be absent,
  // but one of the wrong type is still malformed. The unknown coin comes with two nulls, so that
  // frame is ignored for its coin and not for its content.
  const struct Case {
    const char* name;
    std::string data;
    uint8_t status;
  } cases[] = {
      {"one element", R"({"coin":"ETH","time":1,"bbo":[)" + l + "]}", kDecodeMalformed},
      {"three elements", R"({"coin":"ETH","time":1,"bbo":[null,)" + l + ",null]}",
       kDecodeMalformed},
      {"an element neither null nor a level", R"({"coin":"ETH","time":1,"bbo":[1,)" + l + "]}",
       kDecodeMalformed},
      {"a broken level", R"({"coin":"ETH","time":1,"bbo":[{"px":"1"},)" + l + "]}",
       kDecodeMalformed},
      {"no bbo", R"({"coin":"ETH","time":1})", kDecodeMalformed},
      {"empty coin", R"({"coin":"","time":1,"bbo":[null,null]})", kDecodeMalformed},
      {"time a string", R"({"coin":"ETH","time":"1","bbo":[null,null]})", kDecodeMalformed},
      {"unknown coin", R"({"coin":"DOGE","time":1,"bbo":[null,null]})", kDecodeIgnored},
  };
  // The Rig is new for each case, so a ticker counter of 0 means that this frame published
  // nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const HyperliquidDecodeResult r = rig.feed(bbo(c.data));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(rig.decoder.stats.ticker_events, 0u);
    EXPECT_EQ(rig.decoder.stats.unmatched_coins, c.status == kDecodeIgnored ? 1u : 0u);
  }
}

std::string trades(const std::string& data) {
  return R"({"channel":"trades","data":)" + data + "}";
}

// tid is pasted in raw, which lets cases try negative, quoted and oversized ids. hash and users
// have no place in the expected events; the decoder has to get past them to reach the tid and the
// end of the trade.
std::string trade(const std::string& coin, const std::string& side, const std::string& px,
                  const std::string& sz, const std::string& tid, int64_t time = 1700000000001) {
  return R"({"coin":")" + coin + R"(","side":")" + side + R"(","px":")" + px + R"(","sz":")" + sz +
         R"(","time":)" + std::to_string(time) + R"(,"hash":"0x4b1f0c9f3e6ad1b2","tid":)" + tid +
         R"(,"users":["0x1111111111111111111111111111111111111111","0x2222222222222222222222222222222222222222"]})";
}

TEST_P(HlMdPath, TradesEventPerKnownCoin) {
  Rig rig;
  // The unknown DOGE trade in the middle is skipped and leaves no gap: ETH is the second event, at
  // offset 128. The frame still counts as events, and the skipped trade shows up in
  // unmatched_coins alone.
  const HyperliquidDecodeResult r = rig.feed(
      trades("[" + trade("BTC", "B", "97000.5", "0.01", "123456789012345") + "," +
             trade("DOGE", "A", "0.1", "10", "2") + "," +
             trade("ETH", "A", "3000", "2.5", "18446744073709551615", 1700000000777) + "]"));
  ASSERT_EQ(r.status, kDecodeEvents);
  EXPECT_EQ(r.payload, kPayloadTrades);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.bytes, 256u);
  EXPECT_EQ(r.channel, "trades");
  // The trade id serves as the sequence in the head and is repeated at 80. Side "B" is written as
  // 0 and "A" as 1 at 88.
  Bytes first = md_head(128, 4, 0, kBtc, 123'456'789'012'345, 1'700'000'000'001'000'000);
  first.put<int64_t>(64, 9'700'050'000'000)
      .put<int64_t>(72, 1'000'000)
      .put<uint64_t>(80, 123'456'789'012'345)
      .put<uint8_t>(88, 0);
  expect_bytes(rig, first);
  // This id is 2^64 - 1, the largest the field can hold; a signed 64-bit read would fail on it.
  Bytes second = md_head(128, 4, 0, kEth, 18'446'744'073'709'551'615u, 1'700'000'000'777'000'000);
  second.put<int64_t>(64, 300'000'000'000)
      .put<int64_t>(72, 250'000'000)
      .put<uint64_t>(80, 18'446'744'073'709'551'615u)
      .put<uint8_t>(88, 1);
  expect_bytes(rig, second, 128);
  EXPECT_TRUE(rig.untouched(256));
  EXPECT_EQ(rig.decoder.stats.trades, 2u);
  EXPECT_EQ(rig.decoder.stats.unmatched_coins, 1u);

  // Without "time" and "tid", both are 0.
  const HyperliquidDecodeResult bare =
      rig.feed(trades(R"([{"coin":"BTC","side":"A","px":"1","sz":"1"}])"));
  // This feed overwrites the first event at offset 0, so the zeros below were written by it and
  // are not left over from the BTC trade before.
  ASSERT_EQ(bare.status, kDecodeEvents);
  EXPECT_EQ(rig.at<uint64_t>(24), 0u);
  EXPECT_EQ(rig.at<int64_t>(32), 0);
  EXPECT_EQ(rig.at<uint64_t>(80), 0u);
}

TEST_P(HlMdPath, TradesIdsAndTimesOfEveryLength) {
  // Ids of 1 to 20 digits and times of 1 to 13 (the most a time in ns allows): read eight
  // digits at a time on the text path, one at a time by the parser's.
  const std::string digits = "98765432109876543210";
  const std::string times = "1234567890123";
  std::string frame = "[";
  std::vector<std::string> tids;
  std::vector<int64_t> ms;
  // Twenty digits cut from the sample would exceed 2^64 - 1, so the longest id is that maximum
  // itself. The time length wraps after 13: k = 13 uses all thirteen digits and k = 14 starts
  // again with one.
  for (std::size_t k = 1; k <= 20; ++k) {
    tids.push_back(k == 20 ? "18446744073709551615" : digits.substr(0, k));
    ms.push_back(std::stoll(times.substr(0, (k - 1) % 13 + 1)));
    if (k != 1) frame += ',';
    frame += trade("BTC", "B", "1", "1", tids.back(), ms.back());
  }
  Rig rig;
  const HyperliquidDecodeResult r = rig.feed(trades(frame + "]"));
  ASSERT_EQ(r.status, kDecodeEvents);
  ASSERT_EQ(r.count, 20u);
  for (std::size_t k = 0; k < 20; ++k) {
    SCOPED_TRACE(tids[k]);
    // Both copies of the id are compared, the sequence at 24 and the id at 80, and the time at 32
    // is in nanoseconds.
    EXPECT_EQ(rig.at<uint64_t>(k * 128 + 24), std::stoull(tids[k]));
    EXPECT_EQ(rig.at<uint64_t>(k * 128 + 80), std::stoull(tids[k]));
    EXPECT_EQ(rig.at<int64_t>(k * 128 + 32), ms[k] * 1'000'000);
  }
}

TEST_P(HlMdPath, TradesMalformedDeliverNothing) {
  // Put in front of many of the broken trades below. It would be an event on its own, so a count
  // of 0 shows that one bad element withdraws the whole frame, including what was decoded before
  // it.
  const std::string good = trade("BTC", "B", "1", "1", "5");
  // The DOGE row shows that a trade is checked even if its coin is unknown; a decoder that skipped
  // it early would miss the bad side. The id 2^64 has 20 digits, as many as the largest valid id,
  // so counting digits is not enough to refuse it.
  const struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"side X", "[" + good + "," + trade("BTC", "X", "1", "1", "6") + "]"},
      {"side X of an unknown coin", "[" + good + "," + trade("DOGE", "X", "1", "1", "6") + "]"},
      {"side empty", "[" + trade("BTC", "", "1", "1", "6") + "]"},
      {"a negative tid", "[" + good + "," + trade("BTC", "A", "1", "1", "-6") + "]"},
      {"a 21-digit tid",
       "[" + good + "," + trade("BTC", "A", "1", "1", "100000000000000000000") + "]"},
      {"tid 2^64", "[" + trade("BTC", "A", "1", "1", "18446744073709551616") + "]"},
      {"tid a string", "[" + trade("BTC", "A", "1", "1", "\"6\"") + "]"},
      {"time 00", R"([{"coin":"BTC","side":"B","px":"1","sz":"1","time":00}])"},
      {"empty px", "[" + trade("BTC", "A", "", "1", "6") + "]"},
      {"px not a decimal", "[" + good + "," + trade("BTC", "A", "1.5.2", "1", "6") + "]"},
      {"px a number", R"([{"coin":"BTC","side":"B","px":1,"sz":"1"}])"},
      {"no coin", R"([{"side":"B","px":"1","sz":"1"}])"},
      {"coin twice", R"([{"coin":"BTC","coin":"ETH","side":"B","px":"1","sz":"1"}])"},
      {"an element not an object", "[" + good + ",1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const HyperliquidDecodeResult r = rig.feed(trades(c.data));
    EXPECT_EQ(r.status, kDecodeMalformed);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(rig.decoder.stats.trades, 0u);
    // An unknown coin in a refused frame is not counted either, since the frame adds to malformed
    // alone.
    EXPECT_EQ(rig.decoder.stats.unmatched_coins, 0u);
    EXPECT_EQ(rig.decoder.stats.malformed, 1u);
  }
}

TEST_P(HlMdPath, TradesWithoutEventsAndPastTheBuffer) {
  {
    Rig rig;
    // An empty list is sound but yields nothing. It does not count as an unmatched coin, which is
    // why the counter stands at 1 after the second feed on the same Rig.
    EXPECT_EQ(rig.feed(trades("[]")).status, kDecodeIgnored);
    const HyperliquidDecodeResult r =
        rig.feed(trades("[" + trade("DOGE", "B", "1", "1", "1") + "]"));
    EXPECT_EQ(r.status, kDecodeIgnored);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(rig.decoder.stats.unmatched_coins, 1u);
    EXPECT_EQ(rig.decoder.stats.malformed, 0u);
  }
  Rig rig;
  std::string many = "[";
  for (int i = 0; i < 300; ++i) {
    if (i != 0) many += ',';
    many +=
        trade("BTC", i % 2 == 0 ? "B" : "A", std::to_string(100 + i), "1", std::to_string(i + 1));
  }
  const HyperliquidDecodeResult r = rig.feed(trades(many + "]"));
  ASSERT_EQ(r.status, kDecodeEvents);
  // Events of 128 bytes fill the 32'896-byte buffer exactly 257 times. The other 43 trades are
  // dropped and the first 257 still go out, unlike a book, which publishes nothing on overflow.
  EXPECT_EQ(r.count, 257u);
  EXPECT_EQ(r.bytes, 257u * 128u);
  EXPECT_EQ(rig.decoder.stats.trades, 257u);
  // Counted once for the frame, not once for each dropped trade.
  EXPECT_EQ(rig.decoder.stats.overflow, 1u);
  // The last event that fits is trade i = 256 with id 257, so the trades kept are the first ones,
  // in order.
  EXPECT_EQ(rig.at<uint64_t>(256 * 128 + 24), 257u);
  EXPECT_TRUE(rig.untouched(kEventBufferBytes));
}

TEST_P(HlMdPath, ControlFrames) {
  const struct Case {
    const char* frame;
    uint8_t status;
    ControlKind control;
    const char* error;
    uint64_t other;
  } cases[] = {
      {R"({"channel":"pong"})", kDecodeControl, ControlKind::Pong, "", 0},
      {R"({"channel":"subscriptionResponse","data":{"method":"subscribe","subscription":{"type":"l2Book","coin":"BTC"}}})",
       kDecodeControl, ControlKind::Subscribed, "", 0},
      {R"({"channel":"subscriptionResponse","data":{"subscription":{"type":"trades","coin":"BTC"},"method":"unsubscribe"}})",
       kDecodeControl, ControlKind::Unsubscribed, "", 0},
      {R"({"channel":"subscriptionResponse"})", kDecodeControl, ControlKind::Subscribed, "", 0},
      {R"({"channel":"error","data":"Invalid subscription {\"type\":\"l2Book\",\"coin\":\"X\"}\n\u00e9"})",
       kDecodeVenueError, ControlKind::VenueError,
       "Invalid subscription {\"type\":\"l2Book\",\"coin\":\"X\"}\n\xc3\xa9", 0},
      {R"({"channel":"error","data":{"code":1}})", kDecodeVenueError, ControlKind::VenueError, "",
       0},
      {R"({"channel":"error"})", kDecodeVenueError, ControlKind::VenueError, "", 0},
      {R"({"channel":"post","data":{"id":5,"response":{"type":"action","payload":{}}}})",
       kDecodeControl, ControlKind::Post, "", 0},
      {R"({"channel":"candle","data":[{"t":1}]})", kDecodeControl, ControlKind::Other, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    Rig rig;
    const HyperliquidDecodeResult r = rig.feed(c.frame);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.control, c.control);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(rig.decoder.stats.control, 1u);
    EXPECT_EQ(rig.decoder.stats.other_channels, c.other);
    EXPECT_EQ(rig.decoder.stats.malformed, 0u);
    // Control frames must not write to the output at all, not even bytes that the result leaves
    // unreported.
    EXPECT_TRUE(rig.untouched(0));
  }
}

TEST_P(HlMdPath, ErrorTextOutlivesTheFrame) {
  Rig rig;
  std::string frame = R"({"channel":"error","data":"Already subscribed: \"l2Book\""})";
  frame.append(kFramePadding, '\0');
  // Calls the parser directly instead of through feed, because the test needs to overwrite the
  // very memory that was parsed.
  const HyperliquidDecodeResult r =
      parse_md_frame(rig.decoder, frame.size() - kFramePadding, frame.data(), kWall, kTsc,
                     rig.out.get(), kEventBufferBytes);
  ASSERT_EQ(r.status, kDecodeVenueError);
  // Wipes the frame. A text that were a view into it would now read as a row of x; the check below
  // therefore requires that the error lies elsewhere.
  std::fill(frame.begin(), frame.end(), 'x');
  EXPECT_EQ(r.error, "Already subscribed: \"l2Book\"");
}

TEST_P(HlMdPath, FramesMalformedPublishNothing) {
  // A complete frame that would publish a book. Cut by one character it lacks just the outermost
  // brace, so the decoder has to confirm the end of the document before it reports the event. The
  // second cut ends inside the price 101, after "10".
  const std::string good = example_book();
  const struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"no channel", R"({"data":{"coin":"BTC"}})"},
      {"channel not a string", R"({"channel":5})"},
      {"a JSON array", R"([{"channel":"pong"}])"},
      {"l2Book data an array", R"({"channel":"l2Book","data":[1]})"},
      {"l2Book without data", R"({"channel":"l2Book"})"},
      {"bbo data a string", R"({"channel":"bbo","data":"x"})"},
      {"trades data an object", R"({"channel":"trades","data":{}})"},
      {"truncated", good.substr(0, good.size() - 1)},
      {"truncated in the levels", good.substr(0, good.find("101") + 2)},
      {"truncated trades", trades("[" + trade("BTC", "B", "1", "1", "1"))},
      {"truncated pong", R"({"channel":"pong")"},
      {"a second document behind", good + "{}"},
      {"subscriptionResponse broken", R"({"channel":"subscriptionResponse","data":{"method":}})"},
      {"not JSON", "hello"},
      {"blanks only", " \n\t "},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const HyperliquidDecodeResult r = rig.feed(c.frame);
    EXPECT_EQ(r.status, kDecodeMalformed);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(rig.decoder.stats.malformed, 1u);
    // The cut-off pong names a known channel, but must not count as a control frame.
    EXPECT_EQ(rig.decoder.stats.control, 0u);
    EXPECT_EQ(rig.decoder.stats.book_events + rig.decoder.stats.trades, 0u);
  }
  Rig rig;
  // Blanks and line ends around the document are allowed; the cases above refuse a second document
  // behind it.
  EXPECT_EQ(rig.feed("\r\n " + good + " \n").status, kDecodeEvents);
}

TEST_P(HlMdPath, FrameSizes) {
  const std::string frame =
      book(R"({"coin":"BTC","time":1,"levels":[)" + side(40, 1) + "," + side(40, 100) + "]}");
  {
    // A decoder that takes no more than 256 bytes.
    Rig rig({}, 256);
    // Guards the premise of this case: if the builders ever made a frame of 256 bytes or less, the
    // refusal below would test something else.
    ASSERT_GT(frame.size(), 256u);
    EXPECT_EQ(rig.feed(frame).status, kDecodeMalformed);
    EXPECT_EQ(rig.decoder.stats.malformed, 1u);
  }
  // Past the prepared size the parser grows.
  Rig rig;
  // The unread memo member alone is as long as the prepared size, so the whole frame is certain to
  // exceed it.
  const std::string big = book(R"({"memo":")" + std::string(kMdParserPreparedBytes, 'm') +
                               R"(","coin":"BTC","time":1,"levels":[[],[]]})");
  EXPECT_EQ(rig.feed(big).status, kDecodeEvents);
  // The same decoder then takes a frame of ordinary size, so growing must leave it usable.
  EXPECT_EQ(rig.feed(frame).status, kDecodeEvents);
}

TEST_P(HlMdPath, DexCoins) {
  {
    Rig rig("abc");
    // The index holds plain "ETH". It is found because the prefix equals the decoder's own dex
    // "abc" and is cut off. That comparison minds the case, so "ABC:ETH" is ignored below.
    ASSERT_EQ(rig.decoder.lookup.find("abc:ETH"), kEth);
    const HyperliquidDecodeResult r = rig.feed(example_book("abc:ETH"));
    ASSERT_EQ(r.status, kDecodeEvents);
    EXPECT_EQ(rig.at<uint32_t>(8), kEth);
    EXPECT_EQ(rig.feed(example_book("ABC:ETH")).status, kDecodeIgnored);
  }
  {
    // A dex instrument of its own is found from the full name first, in either case.
    Rig rig("abc");
    // Inserted after the decoder was built and still found, because the lookup reads the live
    // index. Now "ABC:ETH" resolves as well: full names match in either case, and the prefix does
    // not have to be cut off.
    ASSERT_EQ(rig.index.insert(kVenue, 20, "ABC:eth"), InstrumentIndex::InsertResult::Ok);
    EXPECT_EQ(rig.feed(example_book("abc:ETH")).status, kDecodeEvents);
    EXPECT_EQ(rig.at<uint32_t>(8), 20u);
    EXPECT_EQ(rig.feed(example_book("ABC:ETH")).status, kDecodeEvents);
    EXPECT_EQ(rig.at<uint32_t>(8), 20u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, HlMdPath, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           // The returned text becomes part of the test's name, so it must be
                           // unique per parameter and free of blanks.
                           return p.param ? "Text" : "Parser";
                         });

TEST(HlCoinLookup, Find) {
  InstrumentIndex index;
  ASSERT_EQ(index.insert(kVenue, kEth, "ETH"), InstrumentIndex::InsertResult::Ok);
  ASSERT_EQ(index.insert(kVenue, 1, "abc:BTC"), InstrumentIndex::InsertResult::Ok);
  const CoinLookup lookup{&index, kVenue, "abc"};
  // The full name is tried first, then the rest behind the prefix if that prefix is exactly "abc".
  // It does not work the other way round: plain "BTC" does not find "abc:BTC". "abcd:ETH" shows
  // that the dex must be followed by the colon, and "abc:" leaves no name to look up.
  const struct Case {
    const char* coin;
    uint32_t want;
  } cases[] = {
      {"ETH", kEth},
      {"eth", kEth},
      {"abc:ETH", kEth},
      {"abc:eth", kEth},
      {"ABC:ETH", kNoInstrumentIndex},
      {"abc:BTC", 1},
      {"ABC:btc", 1},
      {"BTC", kNoInstrumentIndex},
      {"abc:", kNoInstrumentIndex},
      {"abc", kNoInstrumentIndex},
      {"abcd:ETH", kNoInstrumentIndex},
      {"xyz:ETH", kNoInstrumentIndex},
      {"", kNoInstrumentIndex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coin);
    EXPECT_EQ(lookup.find(c.coin), c.want);
  }
  // With an empty dex no prefix is cut off, so "abc:ETH" does not fall back to ETH. A lookup built
  // without an index reports no instrument.
  const CoinLookup main_dex{&index, kVenue, ""};
  EXPECT_EQ(main_dex.find("abc:ETH"), kNoInstrumentIndex);
  EXPECT_EQ(CoinLookup{}.find("ETH"), kNoInstrumentIndex);
}

// The text path gives exactly the parser's answer: status, events, counters, bytes.
TEST(HlMdPaths, TextPathAnswersAsTheParser) {
  const std::string l = level("68000.1", "0.5");
  // Rows are picked by index at the end of this test, so a new row belongs at the end of the list.
  // Many stray from the compact form in one point: reordered or repeated members, a blank, an
  // escape inside a name, an odd number. There the text path must give the parser's result and not
  // one of its own.
  const std::string frames[] = {
      example_book(),
      example_book("DOGE"),
      R"({"data":{"coin":"BTC","time":1,"levels":[[],[]]},"channel":"l2Book"})",
      R"({"channel":"l2Book","channel":"bbo","data":{"coin":"BTC","time":1,"levels":[[],[]]}})",
      R"({"channel":"l2Book","data":{"coin":"BTC","time":1,"levels":[[],[]]},"data":{}})",
      R"({"channel":"l2Book","data":{"coin":"BTC","time":1,"levels":[[],[],[[1]]]}})",
      R"({"channel":"l2Book","data":{"coin":"BTC","time":1,"levels":[[{"px":"1","sz":"1","n":{"k":1}}],[]]}})",
      R"({"channel":"l2Book","data":{"coin":"BTC","time":1,"levels":[[{"px":"1","sz":"1","px":"2"}],[]]}})",
      R"({"channel":"l2Book","data":{"coin":"BTC","time":1,"levels":[[{"px":"1","sz":"1","n":abc}],[]]}})",
      R"({"channel":"l2Book","data":{"coin":"BTC","time":1 ,"levels":[[],[]]}})",
      R"({"channel":"l2Book","data":{"coin":"B\u0054C","time":1,"levels":[[],[]]}})",
      R"({"channel":"l2B\u006fok","data":{"coin":"BTC","time":1,"levels":[[],[]]}})",
      R"({"channel":"l2Book","data":{"coin":"BTC","time":-0,"levels":[[],[]]}})",
      R"({"channel":"l2Book","data":{"coin":"BTC","time":1e3,"levels":[[],[]]}})",
      R"({"channel":"l2Book","data":{"coin":"BTC","time":1,"levels":[[{"px":"1.000000001","sz":"1"}],[]]}})",
      R"({"channel":"bbo","data":{"coin":"BTC","time":5,"bbo":[)" + l + ",null]}}",
      R"({"channel":"bbo","data":{"coin":"BTC","time":5,"bbo":[nul,null]}})",
      R"({"channel":"bbo","data":{"coin":"BTC","time":5,"bbo":[null,nullx]}})",
      R"({"channel":"bbo","data":{"coin":"BTC","time":5,"bbo":[null,null]},"x":1})",
      trades("[" + trade("BTC", "B", "1", "1", "1") + "," + trade("SOL", "A", "2", "2", "2") + "]"),
      trades("[" + trade("BTC", "B", "1", "1", "1") + ", " + trade("ETH", "A", "2", "2", "2") +
             "]"),
      trades("[" + trade("BTC", "B", "1", "1", "01") + "]"),
      trades("[" + trade("BTC", "B", "1", "0.000000015", "1") + "]"),
      trades(R"([{"coin":"BTC","side":"B","px":"1","sz":"1","users":[["deep"]]}])"),
      trades(R"([{}])"),
      R"({"channel":"pong"})",
      R"({"channel":"trades","data":[)" + trade("BTC", "B", "1", "1", "1") + "]",
  };
  for (const std::string& frame : frames) {
    SCOPED_TRACE(frame);
    Rig text;
    Rig parser;
    // Both Rigs were built from the same global, so the paths are set here by hand. Each decoder
    // sees one frame, which keeps the counters comparable.
    text.decoder.text_path = true;
    parser.decoder.text_path = false;
    const HyperliquidDecodeResult a = text.feed(frame);
    const HyperliquidDecodeResult b = parser.feed(frame);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.payload, b.payload);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.control, b.control);
    EXPECT_EQ(a.channel, b.channel);
    // Has to hold before the comparison of the outputs, which uses a's length for both buffers.
    ASSERT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(std::memcmp(text.out.get(), parser.out.get(), a.bytes), 0);
    // Compares the counters as one block, so a counter added to the struct later is covered
    // without a new line here.
    EXPECT_EQ(
        std::memcmp(&text.decoder.stats, &parser.decoder.stats, sizeof(HyperliquidDecodeStats)), 0);
  }
  // The compact forms publish, and from the text: their channel is a view into the frame,
  // where the parser's would lie in its own string buffer.
  for (const std::size_t i : {0, 15, 19}) {
    SCOPED_TRACE(frames[i]);
    Rig rig;
    const HyperliquidDecodeResult r = rig.feed(frames[i]);
    EXPECT_EQ(r.count, 1u);
    // Holds as long as rig.text is unchanged, that is until the next feed. A caller that wants the
    // channel for longer has to copy it.
    EXPECT_TRUE(r.channel.data() > rig.text.data() &&
                r.channel.data() < rig.text.data() + frames[i].size());
  }
}

TEST(HlWriteSubscription, Messages) {
  char out[256];
  // The first argument chooses between subscribe and unsubscribe. The return value is the length,
  // and the text is read back with that length because no terminator is relied on.
  std::size_t n = write_subscription(false, "l2Book", "coin", "ETH", out);
  EXPECT_EQ(std::string(out, n),
            R"({"method":"unsubscribe","subscription":{"type":"l2Book","coin":"ETH"}})");
  EXPECT_EQ(n, 70u);
  n = write_subscription(true, "userFills", "user", "0x00000000000000000000000000000000000000aa",
                         out);
  EXPECT_EQ(
      std::string(out, n),
      R"({"method":"subscribe","subscription":{"type":"userFills","user":"0x00000000000000000000000000000000000000aa"}})");
  // A quote and a backslash in the value are escaped, so the coin cannot end its own string.
  n = write_subscription(true, "trades", "coin", "a\"b\\c", out);
  EXPECT_EQ(std::string(out, n),
            R"({"method":"subscribe","subscription":{"type":"trades","coin":"a\"b\\c"}})");
  // The value alone is longer than the 256-byte buffer. The result 0 reports this, so a caller has
  // to check for it before sending.
  EXPECT_EQ(write_subscription(true, "l2Book", "coin", std::string(300, 'x'), out), 0u);
  // The envelope of a subscribe message around type "t", key "k" is 57 bytes: a value of
  // 199 characters fills the buffer exactly, one more does not fit.
  EXPECT_EQ(write_subscription(true, "t", "k", std::string(199, 'v'), out), 256u);
  EXPECT_EQ(write_subscription(true, "t", "k", std::string(200, 'v'), out), 0u);
}

}  // namespace
}  // namespace quovix::venues::hyperliquid
