/*
 * Checks how Gemini market-data frames become fixed-offset binary events or reply records, and how
 * frames that cannot are classed and counted. The fixture registers symbols in an index, pads the
 * JSON text, decodes it and reads the resulting event back by byte offset. Small builders make
 * depth frames and whole expected events, so a comparison also covers the bytes that must be zero.
 * Decoder counters add up over a test, because its frames share one decoder; later expectations
 * therefore include the earlier frames. The closing tests cover unsubscribe ids and turning a
 * finished result into a malformed one.
 */
#include "venues/gemini/md_messages.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/events/event_bytes.hpp"

namespace quovix::venues::gemini {
namespace {

// The venue, the instruments and the two clock values all differ, so a field written at another's
// offset fails the byte comparison.
constexpr uint8_t kMdVenue = 4;
constexpr uint32_t kMdBtc = 3;
constexpr uint32_t kMdEth = 9;
// Handed to decode with kMdTsc and expected unchanged in the event, at offset 40 for this one and
// 48 for the other.
constexpr int64_t kMdWall = 1'700'000'000'123'456'789;
constexpr uint64_t kMdTsc = 555'666'777;

// Every frame runs through the text pass (as the connection reads) and the parser alone.
class GeminiMd : public ::testing::TestWithParam<bool> {
 protected:
  GeminiMd() : decoder(std::make_unique<MdDecoder>(std::size_t{1} << 16, 64)) {
    // Registered in lower case, yet the frames below say BTCUSD, btcusd and btcUSD and all must
    // resolve to instrument 3: the lookup ignores letter case.
    EXPECT_EQ(index.insert(kMdVenue, kMdBtc, "btcusd"), InstrumentIndex::InsertResult::Ok);
    EXPECT_EQ(index.insert(kMdVenue, kMdEth, "ETHUSDPERP"), InstrumentIndex::InsertResult::Ok);
    // Registered under venue 5, not 4, so a SOLUSD frame must come out as an unknown instrument
    // even though the index holds the symbol.
    EXPECT_EQ(index.insert(kMdVenue + 1, 11, "SOLUSD"), InstrumentIndex::InsertResult::Ok);
    // The parameter picks the road: true takes the text pass, false the parser alone. Expectations
    // are shared, so a change to one road that the other lacks fails in just one of the two runs.
    decoder->text_path = GetParam();
  }

  // Decodes one frame and returns its result, while the event bytes stay in the decoder for at().
  // Read the event before the next feed: that call overwrites the area first.
  const MdFrameResult& feed(const std::string& json) {
    text.assign(json);
    // The zero padding gives the decoder readable bytes past the end. It is not part of the frame,
    // which is why decode gets json.size() and not text.size().
    text.append(kMdFramePadding, '\0');
    // Stale bytes in the area must not leak into the event.
    std::memset(decoder->area, 0xA5, sizeof decoder->area);
    return decoder->decode(json.size(), text.data(), kMdWall, kMdTsc, index, kMdVenue);
  }
  template <class T>
  T at(std::size_t offset) const {
    // The offset counts bytes from the start of the last event, and T must match the field's width
    // there.
    return event_load<T>(decoder->event(), offset);
  }

  InstrumentIndex index;
  std::unique_ptr<MdDecoder> decoder;
  std::string text;
};

INSTANTIATE_TEST_SUITE_P(Paths, GeminiMd, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "TextPass" : "Parser"; });

// A 128-byte event as the documented offsets give it: every other byte 0.
struct MdWord {
  // One field of an expected event: the first width bytes of value land at offset. With a width of
  // 1 this relies on little-endian order, where the first byte is the low one, so {112, 4, 1} sets
  // byte 112 to 4.
  std::size_t offset;
  uint64_t value;
  std::size_t width;
};
// Writes the header fields common to the 128-byte events first, then the listed words, so a word
// may replace a header byte. What no word names stays 0, and a full comparison thereby also
// requires that a field is absent.
std::vector<uint8_t> md_expected(uint8_t type, uint32_t instrument, std::vector<MdWord> words) {
  std::vector<uint8_t> e(128, 0);
  const uint32_t length = 128;
  std::memcpy(e.data(), &length, 4);
  e[4] = type;
  e[5] = 1;
  e[6] = kMdVenue;
  std::memcpy(e.data() + 8, &instrument, 4);
  std::memcpy(e.data() + 40, &kMdWall, 8);
  std::memcpy(e.data() + 48, &kMdTsc, 8);
  for (const MdWord& w : words) std::memcpy(e.data() + w.offset, &w.value, w.width);
  return e;
}

// Builds one side of a book as JSON text. Prices start at first and move by step, with .5 added;
// quantities cycle from 0.1 to 0.9 and so are never zero. md_levels(2, 100, -1) gives
// [["100.5","0.1"],["99.5","0.2"]], and n = 0 gives an empty array.
std::string md_levels(std::size_t n, int first, int step) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += "[\"" + std::to_string(first + step * static_cast<int>(i)) + ".5\",\"0." +
         std::to_string(i % 9 + 1) + "\"]";
  }
  return s + "]";
}

// Takes both sides as ready JSON text, which lets a test pass broken levels. The sequence range is
// fixed at 5 to 9.
std::string md_depth(const std::string& bids, const std::string& asks,
                     const std::string& symbol = "BTCUSD") {
  return R"({"e":"depthUpdate","E":1700000000123000000,"s":")" + symbol + R"(","U":5,"u":9,"b":)" +
         bids + R"(,"a":)" + asks + "}";
}

// Sorts frames by outcome. A trade is recognised by its "m" member, not by "e": without "m" a
// frame named trade has no kind, while one with "m" and no "e" is still read as a trade. An "id",
// even null, makes the frame a reply whatever else it holds.
TEST_P(GeminiMd, FramesGetTheirStatusKindAndCounter) {
  // Members without the outer braces, so a case can append one more member or wrap the object in
  // something invalid. The trade itself is good; what is added decides the result.
  const std::string ok_trade = R"("e":"trade","s":"BTCUSD","t":7,"p":"1","q":"1","m":false)";
  struct Case {
    const char* name;
    std::string text;
    uint8_t status;
    uint8_t kind;
    // Pointer to the one counter the frame must raise. The loop does not check that the other
    // counters stay still.
    uint64_t MdDecodeCounters::*counter;
  };
  // Some cases turn on exact values. The funding interval 153722867280912931 times 60 is
  // 9223372036854775860, just past the signed 64-bit limit of 9223372036854775807, even before
  // scaling to nanoseconds. With repeated members the last one counts, so "a":"1" followed by an
  // array is accepted, a string being the form "a" has in a book ticker. A "U" given first as a
  // string stays malformed although a good one follows. Funding marked "R":true is dropped before
  // its unknown symbol matters.
  const Case cases[] = {
      {"empty depth", md_depth("[]", "[]"), kMdEventBuilt, kMdKindDepth,
       &MdDecodeCounters::depth_events},
      {"depth with blanks",
       " { \"e\" : \"depthUpdate\" , \"s\" : \"btcusd\" , \"U\" : 1 ,"
       " \"u\" : 2 , \"b\" : [ [ \"1\" , \"2\" ] ] , \"a\" : [ ] } ",
       kMdEventBuilt, kMdKindDepth, &MdDecodeCounters::depth_events},
      {"escaped symbol", R"({"e":"depthUpdate","s":"BTC\u0055SD","U":1,"u":2,"b":[],"a":[]})",
       kMdEventBuilt, kMdKindDepth, &MdDecodeCounters::depth_events},
      {"trade", "{" + ok_trade + "}", kMdEventBuilt, kMdKindTrade, &MdDecodeCounters::trade_events},
      {"truncated", R"({"e":"depthUpdate","s":"BTCUSD","U":5,"u":9,"b":[],"a":[)", kMdMalformed,
       kMdKindNone, &MdDecodeCounters::malformed},
      {"trailing text", "{" + ok_trade + "} {}", kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"array root", "[{" + ok_trade + "}]", kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"bad literal skipped", "{" + ok_trade + R"(,"x":tru})", kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"bad number skipped", "{" + ok_trade + R"(,"x":[01]})", kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"bad escape skipped", "{" + ok_trade + R"(,"x":"\q"})", kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"U as a string", R"({"e":"depthUpdate","s":"BTCUSD","U":"5","u":9,"b":[],"a":[]})",
       kMdMalformed, kMdKindNone, &MdDecodeCounters::malformed},
      {"21-digit E", "{" + ok_trade + R"(,"E":100000000000000000000})", kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"E of 2^64", "{" + ok_trade + R"(,"E":18446744073709551616})", kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"E of 2^64 - 1", "{" + ok_trade + R"(,"E":18446744073709551615})", kMdEventBuilt,
       kMdKindTrade, &MdDecodeCounters::trade_events},
      {"E negative zero", "{" + ok_trade + R"(,"E":-0})", kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"E with a fraction", "{" + ok_trade + R"(,"E":5.0})", kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"t with an exponent", R"({"s":"BTCUSD","t":1e3,"p":"1","q":"1","m":true})", kMdMalformed,
       kMdKindNone, &MdDecodeCounters::malformed},
      {"e not a string", R"({"e":1,"s":"BTCUSD","t":7,"p":"1","q":"1","m":true})", kMdMalformed,
       kMdKindNone, &MdDecodeCounters::malformed},
      {"m not a boolean", R"({"s":"BTCUSD","t":7,"p":"1","q":"1","m":1})", kMdMalformed,
       kMdKindNone, &MdDecodeCounters::malformed},
      {"b an object", R"({"e":"depthUpdate","s":"BTCUSD","U":1,"u":2,"b":{},"a":[]})", kMdMalformed,
       kMdKindNone, &MdDecodeCounters::malformed},
      {"level of one entry", md_depth(R"([["1.5"]])", "[]"), kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"empty level", md_depth("[[]]", "[]"), kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"level not an array", md_depth(R"(["1.5"])", "[]"), kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"level price a number", md_depth(R"([[1.5,"2"]])", "[]"), kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"level qty not a decimal", md_depth(R"([["1.5","2x"]])", "[]"), kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"level price too precise", md_depth("[]", R"([["1.000000001","2"]])"), kMdMalformed,
       kMdKindNone, &MdDecodeCounters::malformed},
      {"depth without U", R"({"e":"depthUpdate","s":"BTCUSD","u":9,"b":[],"a":[]})", kMdMalformed,
       kMdKindNone, &MdDecodeCounters::malformed},
      {"depth with a string side",
       R"({"e":"depthUpdate","s":"BTCUSD","U":1,"u":9,"b":"1",)"
       R"("a":[]})",
       kMdMalformed, kMdKindNone, &MdDecodeCounters::malformed},
      {"unknown symbol", md_depth("[]", "[]", "XRPUSD"), kMdUnknownInstrument, kMdKindNone,
       &MdDecodeCounters::unknown_instrument},
      {"another venue's symbol", md_depth("[]", "[]", "SOLUSD"), kMdUnknownInstrument, kMdKindNone,
       &MdDecodeCounters::unknown_instrument},
      {"trade without m", R"({"e":"trade","s":"BTCUSD","t":7,"p":"1","q":"1"})", kMdNoEvent,
       kMdKindNone, &MdDecodeCounters::no_kind},
      {"no kind", R"({"e":"ping"})", kMdNoEvent, kMdKindNone, &MdDecodeCounters::no_kind},
      {"empty object", "{}", kMdNoEvent, kMdKindNone, &MdDecodeCounters::no_kind},
      {"funding with R", R"({"e":"fundingAmount","s":"nope","R":true})", kMdNoEvent, kMdKindNone,
       &MdDecodeCounters::funding_ignored},
      {"funding with i 0",
       R"({"e":"fundingAmount","s":"ETHUSDPERP","p":"100","f":"1",)"
       R"("i":0,"T":1000000})",
       kMdMalformed, kMdKindNone, &MdDecodeCounters::malformed},
      {"funding with i not an integer",
       R"({"e":"fundingAmount","s":"ETHUSDPERP","p":"100",)"
       R"("f":"1","i":1.5,"T":1000000})",
       kMdMalformed, kMdKindNone, &MdDecodeCounters::malformed},
      {"funding with i a string",
       R"({"e":"fundingAmount","s":"ETHUSDPERP","p":"100",)"
       R"("f":"1","i":"60","T":1000000})",
       kMdMalformed, kMdKindNone, &MdDecodeCounters::malformed},
      {"funding without T",
       R"({"e":"fundingAmount","s":"ETHUSDPERP","p":"100","f":"1",)"
       R"("i":60})",
       kMdMalformed, kMdKindNone, &MdDecodeCounters::malformed},
      {"funding with p below 1e-8",
       R"({"e":"fundingAmount","s":"ETHUSDPERP","p":"0",)"
       R"("f":"1","i":60,"T":1000000})",
       kMdMalformed, kMdKindNone, &MdDecodeCounters::malformed},
      {"funding interval past 64 bits",
       R"({"e":"fundingAmount","s":"ETHUSDPERP","p":"1",)"
       R"("f":"1","i":153722867280912931,"T":1000000})",
       kMdMalformed, kMdKindNone, &MdDecodeCounters::malformed},
      {"mark of 0", R"({"e":"markPrice","s":"ETHUSDPERP","p":"0","E":1})", kMdMalformed,
       kMdKindNone, &MdDecodeCounters::malformed},
      {"mark without p", R"({"e":"markPrice","s":"ETHUSDPERP","E":1})", kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"trade without p", R"({"s":"BTCUSD","t":7,"q":"1","m":true})", kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"bbo without b", R"({"s":"BTCUSD","B":"1","a":"2","A":"1"})", kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"bbo with an array side", R"({"s":"BTCUSD","b":[],"B":"1","a":"2","A":"1"})", kMdMalformed,
       kMdKindNone, &MdDecodeCounters::malformed},
      {"bbo qty not a decimal", R"({"s":"BTCUSD","b":"1","B":"x","a":"2","A":"1"})", kMdMalformed,
       kMdKindNone, &MdDecodeCounters::malformed},
      {"status not an integer", R"({"id":"md","status":"200"})", kMdMalformed, kMdKindNone,
       &MdDecodeCounters::malformed},
      {"error not an object", R"({"id":"md","status":400,"error":"bad"})", kMdMalformed,
       kMdKindNone, &MdDecodeCounters::malformed},
      {"reply 200", R"({"id":"md","status":200})", kMdNoEvent, kMdKindNone,
       &MdDecodeCounters::replies},
      {"reply before the kind",
       R"({"id":null,"e":"trade","s":"BTCUSD","t":1,"m":true,)"
       R"("p":"1","q":"1"})",
       kMdRefusedReply, kMdKindNone, &MdDecodeCounters::replies},
      {"later member replaces",
       R"({"e":"x","e":"depthUpdate","s":"ETH","s":"BTCUSD","U":1,)"
       R"("u":2,"b":[["1","1"]],"b":[],"a":"1","a":[]})",
       kMdEventBuilt, kMdKindDepth, &MdDecodeCounters::depth_events},
      {"a wrong member replaced",
       R"({"e":"depthUpdate","s":"BTCUSD","U":"1","U":1,"u":2,)"
       R"("b":[],"a":[]})",
       kMdMalformed, kMdKindNone, &MdDecodeCounters::malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, not a reference: the decoder is shared by the cases, so the checks compare the
    // counters before and after this one frame.
    const MdDecodeCounters before = decoder->counters;
    const MdFrameResult& r = feed(c.text);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.kind, c.kind);
    // Both directions hold: a built event has a length, and any other status leaves the length at
    // 0, so a caller cannot publish leftover bytes.
    EXPECT_EQ(r.event_length == 0, c.status != kMdEventBuilt);
    // Every frame counts here, whatever its status.
    EXPECT_EQ(decoder->counters.frames, before.frames + 1);
    EXPECT_EQ(decoder->counters.*c.counter, before.*c.counter + 1);
  }
}

// Pins the depth layout byte by byte, since readers of the event find its fields by offset. Bids
// and asks share one array from offset 96, bids first, with the two counts at 64 and 68 telling
// where the asks begin.
TEST_P(GeminiMd, DepthEventCarriesTheDocumentedFields) {
  const MdFrameResult& r =
      feed(R"({"e":"depthUpdate","E":1700000000123000000,"s":"BTCUSD","U":157,"u":160,)"
           R"("b":[["0.0024","10"],["0.0023","0"]],"a":[["0.0026","100.5"]]})");
  ASSERT_EQ(r.status, kMdEventBuilt);
  EXPECT_EQ(r.kind, kMdKindDepth);
  ASSERT_EQ(r.event_length, 192u);  // 96 + 3 x 16 = 144, up to 192
  const uint8_t* e = decoder->event();
  EXPECT_EQ(at<uint32_t>(0), 192u);
  EXPECT_EQ(e[4], 1);
  EXPECT_EQ(e[5], 1);
  EXPECT_EQ(e[6], kMdVenue);
  EXPECT_EQ(e[7], 0);
  EXPECT_EQ(at<uint32_t>(8), kMdBtc);
  // The last sequence number "u" appears twice, in the header at 24 and in the depth part at 80.
  // The first one, "U", stands at both 72 and 88.
  EXPECT_EQ(at<uint64_t>(24), 160u);
  EXPECT_EQ(at<uint64_t>(32), 1700000000123000000u);
  EXPECT_EQ(at<int64_t>(40), kMdWall);
  EXPECT_EQ(at<uint64_t>(48), kMdTsc);
  EXPECT_EQ(at<uint32_t>(56), 0u);
  EXPECT_EQ(at<uint32_t>(64), 2u);
  EXPECT_EQ(at<uint32_t>(68), 1u);
  EXPECT_EQ(at<uint64_t>(72), 157u);
  EXPECT_EQ(at<uint64_t>(80), 160u);
  EXPECT_EQ(at<uint64_t>(88), 157u);
  // Price and quantity pairs scaled by 1e8: 0.0024 becomes 240,000 and 100.5 becomes
  // 10,050,000,000. The bid with quantity 0 is kept as a level and not dropped.
  const int64_t levels[] = {240'000, 1'000'000'000, 230'000, 0, 260'000, 10'050'000'000};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(at<int64_t>(96 + 8 * i), levels[i]) << i;
  // The tail between the last level at 144 and the rounded length must be cleared by the decoder;
  // feed filled it with 0xA5 beforehand.
  for (std::size_t i = 144; i < 192; ++i) EXPECT_EQ(e[i], 0) << i;
  for (std::size_t i : {12u, 16u, 20u, 60u}) EXPECT_EQ(at<uint32_t>(i), 0u) << i;
}

TEST_P(GeminiMd, DepthLengthIsRoundedUpToSixtyFour) {
  // The size is 96 bytes plus 16 per level, rounded up to a multiple of 64. Two levels fill 128
  // exactly and six fill 192 exactly, while three need 144 and seven need 208, so they go up to
  // 192 and 256.
  const std::pair<std::size_t, uint32_t> cases[] = {{0, 128}, {1, 128}, {2, 128}, {3, 192},
                                                    {6, 192}, {7, 256}, {40, 768}};
  for (const auto& [n, length] : cases) {
    SCOPED_TRACE(n);
    // An odd level goes to the asks: n = 7 gives 3 bids and 4 asks. Only the total matters for the
    // length.
    const std::size_t nb = n / 2;
    const MdFrameResult& r = feed(md_depth(md_levels(nb, 100, -1), md_levels(n - nb, 200, 1)));
    ASSERT_EQ(r.status, kMdEventBuilt);
    EXPECT_EQ(r.event_length, length);
    EXPECT_EQ(at<uint32_t>(0), length);
    // Three rules in one: the levels fit, the length is a multiple of 64, and less than one block
    // of 64 is spare.
    EXPECT_EQ(96 + 16 * n <= length && length % 64 == 0 && length - (96 + 16 * n) < 64, true);
  }
}

TEST_P(GeminiMd, LevelEntriesPastTheQuantityAreSkipped) {
  // The extras include a nested array and object, so skipping must follow the nesting to find the
  // level's own closing bracket.
  const MdFrameResult& r = feed(md_depth(R"([["1.5","2","x",[1,{"k":null}]]])", "[]"));
  ASSERT_EQ(r.status, kMdEventBuilt);
  EXPECT_EQ(at<uint32_t>(64), 1u);
  EXPECT_EQ(at<int64_t>(96), 150'000'000);
  EXPECT_EQ(at<int64_t>(104), 200'000'000);
}

TEST_P(GeminiMd, LongSidesKeepTheLevelsNearestTheTouch) {
  // Bids rise and asks fall through the array, so the kept ones are the last 512 of each.
  const std::size_t n = 600;
  // Both sides arrive with the best price last: bids climb from 1000.5 to 1599.5 and asks fall
  // from 5000.5 to 4401.5. Simply keeping the first 512 would lose the touch.
  const MdFrameResult& r = feed(md_depth(md_levels(n, 1000, 1), md_levels(n, 5000, -1)));
  ASSERT_EQ(r.status, kMdEventBuilt);
  // Bit 6 marks cut bids and bit 7 cut asks, so a reader can tell that the far levels are missing.
  EXPECT_EQ(at<uint8_t>(7), 64 | 128);
  EXPECT_EQ(at<uint32_t>(64), 512u);
  EXPECT_EQ(at<uint32_t>(68), 512u);
  // 96 + 16,384 is 16,480, and 32 more bytes reach 16,512, which is 258 blocks of 64.
  EXPECT_EQ(r.event_length, 96u + 1024u * 16u + 32u);
  // Counts frames, not sides: both sides were cut here and the counter rises by one.
  EXPECT_EQ(decoder->counters.truncated_depth, 1u);
  for (std::size_t i = 0; i < 512; ++i) {
    // The first 88 arrivals are dropped, so slot 0 holds arrival 88: bid 1088.5 with quantity 0.8,
    // as 88 % 9 + 1 is 8. The ask in the same place is 4912.5.
    const std::size_t k = i + (n - 512);  // arrival index, order kept
    ASSERT_EQ(at<int64_t>(96 + 16 * i), (1000 + int64_t(k)) * 100'000'000 + 50'000'000) << i;
    ASSERT_EQ(at<int64_t>(104 + 16 * i), int64_t(k % 9 + 1) * 10'000'000) << i;
    ASSERT_EQ(at<int64_t>(96 + 16 * (512 + i)), (5000 - int64_t(k)) * 100'000'000 + 50'000'000)
        << i;
  }

  // Only the bids long: bit 6 alone; the asks right behind the bids.
  const MdFrameResult& b = feed(md_depth(md_levels(n, 1000, -1), md_levels(2, 9000, 1)));
  // Here the bids fall, so the first 512 are the ones to keep, down to 489.5. Which end survives
  // depends on the prices and not on the position in the array.
  ASSERT_EQ(b.status, kMdEventBuilt);
  EXPECT_EQ(at<uint8_t>(7), 64);
  EXPECT_EQ(at<int64_t>(96), 1000 * 100'000'000LL + 50'000'000);  // the first, the highest
  EXPECT_EQ(at<int64_t>(96 + 16 * 511), (1000 - 511) * 100'000'000LL + 50'000'000);
  // With the bids cut to 512, the asks begin at slot 512; a start worked out from the 600 levels
  // received would be wrong.
  EXPECT_EQ(at<int64_t>(96 + 16 * 512), 9000 * 100'000'000LL + 50'000'000);
  EXPECT_EQ(decoder->counters.truncated_depth, 2u);
}

TEST_P(GeminiMd, TooManyLevelsDropTheFrameUnlessItIsMalformed) {
  // One level over the limit of 16,384 a side. Past 512 the levels are merely cut, but past this
  // limit the whole frame is given up and no event is built.
  const std::string many = md_levels(16'385, 1, 1);
  const MdFrameResult& r = feed(md_depth(many, "[]"));
  EXPECT_EQ(r.status, kMdTooManyLevels);
  EXPECT_EQ(r.event_length, 0u);
  EXPECT_EQ(decoder->counters.too_many_levels, 1u);
  EXPECT_EQ(decoder->counters.depth_events, 0u);

  // 16,384 is the most a side may hold.
  EXPECT_EQ(feed(md_depth("[]", md_levels(16'384, 1, 1))).status, kMdEventBuilt);
  // A side at the limit still comes out cut to 512 levels.
  EXPECT_EQ(at<uint32_t>(68), 512u);

  // A bad level behind the 16,385th still makes the frame malformed.
  std::string bad = many;
  // Replaces the closing bracket with a comma to reopen the list, then appends a level whose price
  // is no decimal. The frame is still checked to its end after the limit is passed, and malformed
  // wins over too many levels.
  bad.back() = ',';
  bad += R"(["x","1"]])";
  EXPECT_EQ(feed(md_depth(bad, "[]")).status, kMdMalformed);
}

TEST_P(GeminiMd, OutOfRangeLevelPricesAreDroppedAndCounted) {
  const MdFrameResult& r =
      feed(md_depth(R"([["123456789012.5","1"],["2","3"]])", R"([["99999999999","1"]])"));
  // Scaled by 1e8, a signed 64-bit value ends near 92,233,720,368.5, so 123456789012.5 and
  // 99999999999 do not fit. Just those levels go, and the rest of the frame is kept. A price with
  // too many decimals makes the whole frame malformed instead.
  ASSERT_EQ(r.status, kMdEventBuilt);
  EXPECT_EQ(at<uint32_t>(64), 1u);
  EXPECT_EQ(at<uint32_t>(68), 0u);
  // The surviving bid moves up to slot 0: a dropped level leaves no gap.
  EXPECT_EQ(at<int64_t>(96), 200'000'000);
  // One dropped bid and one dropped ask.
  EXPECT_EQ(decoder->counters.levels_dropped, 2u);
  // A quantity out of range is malformed.
  EXPECT_EQ(feed(md_depth(R"([["2","123456789012"]])", "[]")).status, kMdMalformed);
}

TEST_P(GeminiMd, BookTickerTradeAndMarkEvents) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<uint8_t> want;
  };
  // Each expected event lists its nonzero fields. With a bid quantity of 0 the bid price 25.3 must
  // be absent too, so an empty side shows as two zeros. A trade's id stands at both 24 and 80, and
  // byte 88 is 1 when the buyer was the maker. A missing "E" leaves the time at 32 as 0.
  const Case cases[] = {
      {"book ticker",
       R"({"u":400900217,"E":1700000000000000001,"s":"BTCUSD","b":"25.35190000",)"
       R"("B":"31.21000000","a":"25.36520000","A":"40.66000000"})",
       md_expected(3, kMdBtc,
                   {{24, 400900217, 8},
                    {32, 1700000000000000001, 8},
                    {64, 2'535'190'000, 8},
                    {72, 3'121'000'000, 8},
                    {80, 2'536'520'000, 8},
                    {88, 4'066'000'000, 8}})},
      {"book ticker, bid quantity 0", R"({"s":"BTCUSD","b":"25.3","B":"0","a":"25.4","A":"2"})",
       md_expected(3, kMdBtc, {{80, 2'540'000'000, 8}, {88, 200'000'000, 8}})},
      {"trade, buyer the maker",
       R"({"e":"trade","E":1700000000000000002,"s":"ETHUSDPERP","t":12345,"p":"0.001",)"
       R"("q":"100","m":true})",
       md_expected(4, kMdEth,
                   {{24, 12345, 8},
                    {32, 1700000000000000002, 8},
                    {64, 100'000, 8},
                    {72, 10'000'000'000, 8},
                    {80, 12345, 8},
                    {88, 1, 1}})},
      {"trade, buyer the taker", R"({"s":"btcUSD","t":1,"p":"2","q":"3","m":false})",
       md_expected(4, kMdBtc,
                   {{24, 1, 8}, {64, 200'000'000, 8}, {72, 300'000'000, 8}, {80, 1, 8}})},
      {"mark price", R"({"e":"markPrice","E":1700000000000000003,"s":"ETHUSDPERP","p":"2500.25"})",
       md_expected(29, kMdEth,
                   {{32, 1700000000000000003, 8}, {64, 250'025'000'000, 8}, {112, 1, 1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MdFrameResult& r = feed(c.text);
    ASSERT_EQ(r.status, kMdEventBuilt);
    ASSERT_EQ(r.event_length, 128u);
    // Compares all 128 bytes, so leftover 0xA5 bytes or a value in a field not listed fail as
    // well.
    EXPECT_EQ(std::vector<uint8_t>(decoder->event(), decoder->event() + 128), c.want);
  }
  EXPECT_EQ(decoder->counters.bbo_events, 2u);
  EXPECT_EQ(decoder->counters.trade_events, 2u);
  EXPECT_EQ(decoder->counters.mark_events, 1u);
}

TEST_P(GeminiMd, FundingGivesRateIntervalAndWholeMillisecondTime) {
  const MdFrameResult& r =
      feed(R"({"e":"fundingAmount","E":99,"s":"ETHUSDPERP","p":"100","f":"0.01","i":60,)"
           R"("T":1700000000123456789})");
  ASSERT_EQ(r.status, kMdEventBuilt);
  // Funding shares the event type and kind of a mark price. Byte 112 tells them apart, 4 here
  // against 1 for a mark price, and funding has its own counter.
  EXPECT_EQ(r.kind, kMdKindMark);
  // The rate is the funding amount over the price: 0.01 / 100 = 0.0001. It is compared by its
  // bits, so a result one rounding step away fails.
  const double rate = 0.0001;
  uint64_t rate_bits = 0;
  std::memcpy(&rate_bits, &rate, 8);
  // The interval of 60 minutes becomes 3,600,000,000,000 ns, and the funding time loses the
  // 456,789 ns past its last whole millisecond. Neither "p" nor "E" is carried over: offsets 64
  // and 32 must stay 0.
  EXPECT_EQ(std::vector<uint8_t>(decoder->event(), decoder->event() + 128),
            md_expected(29, kMdEth,
                        {{80, rate_bits, 8},
                         {88, 3'600'000'000'000, 8},
                         {96, 1'700'000'000'123'000'000, 8},
                         {112, 4, 1}}));
  EXPECT_EQ(decoder->counters.funding_events, 1u);

  // Below a whole millisecond the time is 0; a negative amount gives a negative rate.
  ASSERT_EQ(feed(R"({"e":"fundingAmount","s":"ETHUSDPERP","p":"2","f":"-1","i":480,)"
                 R"("T":999999})")
                .status,
            kMdEventBuilt);
  // -1 / 2, the sign kept.
  EXPECT_EQ(at<double>(80), -0.5);
  EXPECT_EQ(at<int64_t>(88), 480 * 60'000'000'000LL);
  // 999,999 ns is one short of a millisecond, so rounding down leaves 0 and the event is still
  // built.
  EXPECT_EQ(at<uint64_t>(96), 0u);
}

TEST_P(GeminiMd, RepliesKeepTheirFields) {
  struct Case {
    const char* name;
    std::string text;
    uint8_t status;
    std::string id;
    // Holds -1 when the id is not an integer or does not fit 64 bits; such a reply is still
    // accepted on its status.
    int64_t id_number;
    int32_t reply_status;
    int32_t code;
    std::string message;
    int64_t server_time;
  };
  // A status other than 200, or none, makes the reply refused. 4294967496 is 2^32 + 200: cut to 32
  // bits it would read as 200 and pass for success, so it is held at 2147483647. Optional parts
  // are lenient: an error code sent as a string, a fractional server time or a result that is an
  // array just leave 0.
  const Case cases[] = {
      {"subscribed", R"({"id":"md","status":200,"result":null})", kMdNoEvent, "md", -1, 200, 0, "",
       0},
      {"number id", R"({"id":42,"status":200})", kMdNoEvent, "", 42, 200, 0, "", 0},
      {"negative id", R"({"id":-7,"status":200})", kMdNoEvent, "", -7, 200, 0, "", 0},
      {"id past 64 bits", R"({"id":99999999999999999999,"status":200})", kMdNoEvent, "", -1, 200, 0,
       "", 0},
      {"object id", R"({"id":{"x":1},"status":200})", kMdNoEvent, "", -1, 200, 0, "", 0},
      {"refused", R"({"id":"unsub-3","status":400,"error":{"code":-1121,"msg":"Invalid symbol."}})",
       kMdRefusedReply, "unsub-3", -1, 400, -1121, "Invalid symbol.", 0},
      {"no status", R"({"id":"x"})", kMdRefusedReply, "x", -1, 0, 0, "", 0},
      {"status past 32 bits", R"({"id":"x","status":4294967496})", kMdRefusedReply, "x", -1,
       2147483647, 0, "", 0},
      {"escaped message", R"({"id":"x","status":429,"error":{"msg":"too \"many\"","code":"9"}})",
       kMdRefusedReply, "x", -1, 429, 0, "too \"many\"", 0},
      {"server time", R"({"id":"time","status":200,"result":{"serverTime":1700000001500}})",
       kMdNoEvent, "time", -1, 200, 0, "", 1700000001500},
      {"server time not an integer", R"({"id":"time","status":200,"result":{"serverTime":1.5e12}})",
       kMdNoEvent, "time", -1, 200, 0, "", 0},
      {"result not an object", R"({"id":"time","status":200,"result":[1]})", kMdNoEvent, "time", -1,
       200, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MdFrameResult& r = feed(c.text);
    EXPECT_EQ(r.status, c.status);
    // True for every form of id, including an object whose content is not kept.
    EXPECT_TRUE(r.has_id);
    EXPECT_EQ(r.id(), c.id);
    EXPECT_EQ(r.id_number, c.id_number);
    EXPECT_EQ(r.reply_status, c.reply_status);
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.server_time, c.server_time);
  }
  // Counts accepted and refused replies alike.
  EXPECT_EQ(decoder->counters.replies, std::size(cases));

  // A frame without "id" leaves none of the last reply behind.
  const MdFrameResult& r = feed(R"({"e":"ping"})");
  // The last case above left an id and a status of 200 behind; every reply field must be back at
  // its default, or this frame could be taken for an answer.
  EXPECT_FALSE(r.has_id);
  EXPECT_EQ(r.id(), "");
  EXPECT_EQ(r.id_number, -1);
  EXPECT_EQ(r.reply_status, 0);
  EXPECT_EQ(r.message(), "");
  EXPECT_EQ(r.server_time, 0);
}

// The text pass reads plain decimals and integers in eight-digit strides: every length
// around a stride, and a value that ends the frame, must read as the plain readers do.
TEST_P(GeminiMd, DecimalAndIntegerFormsReadAsThePlainReaders) {
  // The list sets no outcome of its own. 92233720368 is the largest whole number that still fits
  // after scaling by 1e8, and 99999999999.99999999 goes past it.
  const char* decimals[] = {"1",
                            "12345678",
                            "123456789",
                            "1234567890",
                            "12345678901",
                            "92233720368",
                            "0.1",
                            "0.12345678",
                            "0.123456789",
                            "12345678.12345678",
                            "1.00000000",
                            "01.5",
                            "1.",
                            ".5",
                            "-1.5",
                            "1e3",
                            "",
                            "1.2.3",
                            "99999999999.99999999"};
  for (const char* p : decimals) {
    // Each price is tried with three quantities, so a reader that stops at the wrong byte after
    // "p" also spoils what follows.
    for (const char* q : {"2", "0.00000001", "12345678.9"}) {
      SCOPED_TRACE(std::string("p=") + p + " q=" + q);
      const std::string frame = std::string(R"({"e":"trade","s":"btcusd","t":7,"m":true,"p":")") +
                                p + R"(","q":")" + q + R"(","E":1700000000000000001})";
      const MdFrameResult& r = feed(frame);
      // The plain reader gives both the verdict and the value, so the decoder must follow it in
      // what it refuses as well as in what it reads.
      const DecimalResult pv = quovix::parse_decimal(p);
      const DecimalResult qv = quovix::parse_decimal(q);
      // One refused decimal, price or quantity, is enough to reject the frame.
      if (!pv || !qv) {
        EXPECT_EQ(r.status, kMdMalformed);
        continue;
      }
      ASSERT_EQ(r.status, kMdEventBuilt);
      EXPECT_EQ(at<int64_t>(64), pv.value());
      EXPECT_EQ(at<int64_t>(72), qv.value());
      EXPECT_EQ(at<uint64_t>(32), 1700000000000000001u);
    }
  }
  // "E" stands last, so its digits run up to the closing brace and the padding. The lengths lie on
  // both sides of an eight-digit stride, and the largest unsigned 64-bit value is accepted while
  // one more is refused. 012 fails for its leading zero, which JSON does not allow.
  struct Case {
    const char* e;
    bool ok;
    uint64_t value;
  } times[] = {
      {"7", true, 7},
      {"12345678", true, 12345678},
      {"123456789", true, 123456789},
      {"1234567890123456789", true, 1234567890123456789u},
      {"18446744073709551615", true, 18446744073709551615u},
      {"18446744073709551616", false, 0},
      {"012", false, 0},
      {"123456789012345678901", false, 0},
  };
  for (const Case& c : times) {
    SCOPED_TRACE(c.e);
    const MdFrameResult& r =
        feed(std::string(R"({"e":"trade","s":"btcusd","t":7,"m":true,"p":"1","q":"1","E":)") + c.e +
             "}");
    if (!c.ok) {
      EXPECT_EQ(r.status, kMdMalformed);
      continue;
    }
    ASSERT_EQ(r.status, kMdEventBuilt);
    EXPECT_EQ(at<uint64_t>(32), c.value);
  }
}

TEST(GeminiMdUnsub, IdsGiveTheRecordIndex) {
  struct Case {
    std::string_view id;
    bool ok;
    uint64_t n;
  };
  // The prefix must match exactly, in lower case and with its dash. Leading zeros are allowed, no
  // digits at all reads as 0, and a number past 64 bits or a trailing letter is refused.
  const Case cases[] = {{"unsub-3", true, 3},
                        {"unsub-", true, 0},
                        {"unsub-0012", true, 12},
                        {"unsub-18446744073709551615", true, 18446744073709551615u},
                        {"unsub-18446744073709551616", false, 0},
                        {"unsub-3x", false, 0},
                        {"resub-3", false, 0},
                        {"unsub", false, 0},
                        {"UNSUB-3", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    uint64_t n = 99;
    EXPECT_EQ(unsub_index(c.id, n), c.ok);
    // After a refusal n is not checked, so callers must look at the return value before using it.
    if (c.ok) {
      EXPECT_EQ(n, c.n);
    }
  }
  // A text cut to the record's room is never taken for another.
  MdFrameResult r;
  r.has_id = true;
  // The cut flag alone must cause the refusal: "unsub-1" could be the front of "unsub-12" and
  // would name the wrong record.
  r.id_cut = true;
  std::memcpy(r.id_text, "unsub-1", 7);
  r.id_len = 7;
  uint64_t n = 0;
  EXPECT_FALSE(unsub_index(r, n));
  // Same text with the flag cleared: now it is the whole id and gives 1.
  r.id_cut = false;
  EXPECT_TRUE(unsub_index(r, n));
  EXPECT_EQ(n, 1u);
}

TEST_P(GeminiMd, CountMalformedTurnsAResultIntoOne) {
  // Held by value, because count_malformed changes the record it is given.
  MdFrameResult r = feed(md_depth("[]", "[]"));
  ASSERT_EQ(r.status, kMdEventBuilt);
  // For a frame that decoded well but is rejected afterwards: status and length change together,
  // so the record no longer offers an event.
  decoder->count_malformed(r);
  EXPECT_EQ(r.status, kMdMalformed);
  EXPECT_EQ(r.event_length, 0u);
  // The frame itself was valid, so this single count comes from the call.
  EXPECT_EQ(decoder->counters.malformed, 1u);
}

}  // namespace
}  // namespace quovix::venues::gemini
