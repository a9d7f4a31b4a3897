/*
 * Feeds hand-written Bybit market data frames to the readers for order books, top of book, trades,
 * tickers and operation replies, and compares the event bytes, records and counters that come out.
 * The fixture copies each text into a padded buffer, opens it with simdjson On-Demand and then
 * calls one reader, which works on the frame text, the parsed root or both. Book and trade readers
 * write into a shared event buffer that the tests check at fixed byte offsets, so a layout change
 * shows up here. Counters add up over all frames of one test, while the frame head is reset for
 * each frame that has one. The last test compares random book sides with a separate reading
 * through the DOM parser.
 */
#include "venues/bybit/md_frames.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <simdjson.h>

#include "quovix/core/decimal.hpp"
#include "venues/bybit/replies.hpp"

namespace quovix::venues::bybit::md_frames_test {
namespace {

namespace od = simdjson::ondemand;

constexpr uint8_t kVenue = 3;
constexpr uint32_t kInstrument = 7;
constexpr int64_t kRecvNs = 1'700'000'000'123'456'789;
constexpr int64_t kRecvTsc = 0x1234'5678'9ABC;
// Two milliseconds later than the default "cts" of book_frame, so a test can tell which of the two
// times a reader used.
constexpr int64_t kTsMs = 1'672'304'484'978;

// Copies the bytes out instead of casting the pointer, which avoids alignment and aliasing trouble
// when a field is read from a raw byte buffer.
template <class T>
T at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

// "[["<from>","1"],["<from+1>","1"],...]"
std::string ladder(int from, int count) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) {
    if (i != 0) s += ',';
    s += "[\"" + std::to_string(from + i) + "\",\"1\"]";
  }
  return s + "]";
}

// The data is inserted as raw JSON, so a test can pass a broken one. The tail follows the data and
// brings its own leading comma; an empty tail leaves out "cts".
std::string book_frame(const std::string& type, const std::string& data,
                       const std::string& tail = R"(,"cts":1672304484976)") {
  return R"({"topic":"orderbook.50.BTCUSDT","type":")" + type + R"(","ts":)" +
         std::to_string(kTsMs) + R"(,"data":)" + data + tail + "}";
}

// Sides and ids are raw JSON too. The ids need no leading comma but must not be empty, since a
// comma is always written before them.
std::string book_data(const std::string& bids, const std::string& asks,
                      const std::string& ids = R"("u":18521288,"seq":7961638724)") {
  return R"({"s":"BTCUSDT","b":)" + bids + R"(,"a":)" + asks + "," + ids + "}";
}

// A frame as the md connection hands it over, parsed once with On-Demand, with "topic"
// already looked up as the handler does; the readers are then called on the root.
class MdFramesTest : public ::testing::Test {
 protected:
  // Bytes an event must clear are not zero to begin with.
  MdFramesTest() { std::memset(events, 0xAB, sizeof events); }

  // Prepares one frame for a reader. Text, parser, document and root are all members because
  // On-Demand reads lazily from the buffer, so each must live until the reader is done. Opening a
  // new frame replaces the previous one.
  bool open(const std::string& text) {
    // The receive buffer keeps readable bytes behind the frame; they are not zeros.
    buffer = text;
    // simdjson may read up to 64 bytes past the end of the text. Filling them with brackets makes
    // a reader that runs past the frame meet JSON syntax instead of harmless zeros.
    buffer.append(64, ']');
    frame = std::string_view(buffer.data(), text.size());
    const simdjson::padded_string_view view(buffer.data(), text.size(), buffer.size());
    if (parser.iterate(view).get(doc) != simdjson::SUCCESS) return false;
    if (doc.get_object().get(root) != simdjson::SUCCESS) return false;
    // Only the lookup's effect on the parser's position matters, so its result is ignored and a
    // frame without a topic still opens. In a frame with its topic last, the readers start with
    // the parser already past the other members.
    od::value topic;
    (void)root.find_field_unordered("topic").get(topic);
    return true;
  }

  // The receive times, venue and instrument are the same for every frame, so two frames with equal
  // content must yield equal event bytes. The counters are passed by pointer and keep growing from
  // call to call.
  MdFrameContext context() {
    MdFrameContext ctx;
    ctx.counters = &counters;
    ctx.instrument = kInstrument;
    ctx.venue = kVenue;
    ctx.recv_wall_ns = kRecvNs;
    ctx.recv_tsc = kRecvTsc;
    ctx.frame = frame;
    ctx.events = events;
    ctx.capacity = sizeof events;
    return ctx;
  }

  // snapshot: what the frame's "type" must have said, checked where the frame was read.
  MdParseResult book(const std::string& text, bool snapshot = false) {
    if (!open(text)) return malformed_result(counters, MdParseResult{});
    head = MdFrameHead{};
    const MdParseResult r = parse_orderbook(context(), head, MdParseResult{});
    // Checked only when events came out, since a rejected frame may have stopped before its type
    // was known.
    if (r.status == MdParseStatus::Events) {
      EXPECT_EQ(head.snapshot, snapshot);
    }
    return r;
  }

  MdParseResult trades(const std::string& text) {
    if (!open(text)) return malformed_result(counters, MdParseResult{});
    head = MdFrameHead{};
    return parse_public_trades(context(), root, head, MdParseResult{});
  }

  // This reader has no counters and no event buffer: success is the return value, and the result
  // is the record, which is cleared first so that nothing stays from an earlier frame.
  bool top(const std::string& text, TopOfBookRecord& rec) {
    rec = TopOfBookRecord{};
    head = MdFrameHead{};
    return open(text) && parse_top_of_book(frame, head, rec);
  }

  // With skip_deltas set, the reader may accept a delta without looking at its data.
  bool ticker(const std::string& text, TickerFields& f, bool skip_deltas = false) {
    f = TickerFields{};
    head = MdFrameHead{};
    return open(text) && parse_ticker(frame, root, skip_deltas, head, f);
  }

  MdParseResult op_reply(const std::string& text) {
    if (!open(text)) return malformed_result(counters, MdParseResult{});
    return parse_md_op_reply(counters, root, MdParseResult{});
  }

  // Levels are 16 bytes each, behind the head, bids first and asks directly after them. With two
  // bids, the first ask is therefore level(2).
  BookLevel level(std::size_t i) const {
    return at<BookLevel>(events, kBookEventHeadBytes + 16 * i);
  }

  od::parser parser;
  od::document doc;
  od::object root;
  std::string buffer;
  std::string_view frame;
  MdFrameHead head;
  MdFrameCounters counters;
  // Has the alignment and the size the readers are given as capacity. 32,896 bytes hold a full
  // book of 1,024 levels a side, or 257 trades of 128 bytes.
  alignas(64) uint8_t events[kMdEventBufferBytes];
};

// Pins the byte layout of a book event. The buffer starts out as 0xAB, so every zero expected here
// was written by the reader.
TEST_F(MdFramesTest, SnapshotBecomesOneBookEventAtTheDocumentedOffsets) {
  const MdParseResult r = book(
      book_frame("snapshot", book_data(R"([["16493.50","0.006"],["16493.00","0.100"]])",
                                       R"([["16611.00","0.029"],["16612.00","0.213"]])")),
      true);
  ASSERT_EQ(r.status, MdParseStatus::Events);
  // The kind is 2 for a snapshot and 1 for a delta; the same number stands in byte 4 of the event.
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.bytes, 192u);  // 96 + 4 x 16 = 160, to a multiple of 64
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(at<uint32_t>(events, 0), 192u);
  EXPECT_EQ(events[4], 2);
  EXPECT_EQ(events[5], 1);
  EXPECT_EQ(events[6], kVenue);
  // This byte is 4 for a snapshot and 0 for a delta.
  EXPECT_EQ(events[7], 4);
  EXPECT_EQ(at<uint32_t>(events, 8), kInstrument);
  for (std::size_t i = 12; i < 24; ++i) EXPECT_EQ(events[i], 0) << i;
  EXPECT_EQ(at<uint64_t>(events, 24), 7961638724u);
  // The event time is "cts" turned from milliseconds into nanoseconds, not the "ts" of the frame.
  EXPECT_EQ(at<int64_t>(events, 32), 1672304484976 * 1'000'000);
  EXPECT_EQ(at<int64_t>(events, 40), kRecvNs);
  EXPECT_EQ(at<int64_t>(events, 48), kRecvTsc);
  EXPECT_EQ(at<uint64_t>(events, 56), 0u);
  EXPECT_EQ(at<uint32_t>(events, 64), 2u);
  EXPECT_EQ(at<uint32_t>(events, 68), 2u);
  // A single book frame carries one update id, and it is written to both of these fields.
  EXPECT_EQ(at<uint64_t>(events, 72), 18521288u);
  EXPECT_EQ(at<uint64_t>(events, 80), 18521288u);
  EXPECT_EQ(at<uint64_t>(events, 88), 0u);
  // Prices and sizes are integers in units of 1e-8: 16493.50 becomes 1,649,350,000,000 and 0.006
  // becomes 600,000.
  EXPECT_EQ(level(0), (BookLevel{1'649'350'000'000, 600'000}));
  EXPECT_EQ(level(1), (BookLevel{1'649'300'000'000, 10'000'000}));
  EXPECT_EQ(level(2), (BookLevel{1'661'100'000'000, 2'900'000}));
  EXPECT_EQ(level(3), (BookLevel{1'661'200'000'000, 21'300'000}));
  // The filler up to the next multiple of 64 must be cleared, or old buffer content would go out
  // with the event.
  for (std::size_t i = 160; i < 192; ++i) EXPECT_EQ(events[i], 0) << i;
  EXPECT_EQ(counters.snapshots, 1u);
  EXPECT_EQ(counters.deltas, 0u);
}

// The 96 bytes of head round up to 128. An empty side is valid, with or without a blank between
// the brackets, and the rounded-up rest is zeroed.
TEST_F(MdFramesTest, EmptyDeltaIsOneEventOf128Bytes) {
  const MdParseResult r = book(book_frame("delta", book_data("[]", "[ ]")));
  ASSERT_EQ(r.status, MdParseStatus::Events);
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.bytes, 128u);
  EXPECT_EQ(events[4], 1);
  EXPECT_EQ(events[7], 0);
  EXPECT_EQ(at<uint32_t>(events, 64), 0u);
  EXPECT_EQ(at<uint32_t>(events, 68), 0u);
  for (std::size_t i = 96; i < 128; ++i) EXPECT_EQ(events[i], 0) << i;
  EXPECT_EQ(counters.deltas, 1u);
}

// The limit of 1,024 levels holds for each side on its own, and a frame over it yields no event at
// all, not a shortened book.
TEST_F(MdFramesTest, FullSidesFillTheBufferAndOneLevelMoreIsAnOverflow) {
  MdParseResult r = book(book_frame("snapshot", book_data(ladder(1, 1024), ladder(5000, 1024))),
                         true);
  ASSERT_EQ(r.status, MdParseStatus::Events);
  // 96 + 2,048 x 16 = 32,864, which rounds up to 32,896.
  EXPECT_EQ(r.bytes, 32896u);
  EXPECT_EQ(at<uint32_t>(events, 0), 32896u);
  // Last bid, first ask and last ask: 1 + 1023 = 1024, then 5000, then 5000 + 1023 = 6023. This
  // proves that the asks start right behind a full bid side.
  EXPECT_EQ(level(1023).price, 1024 * kFixedScale);
  EXPECT_EQ(level(1024).price, 5000 * kFixedScale);
  EXPECT_EQ(level(2047).price, 6023 * kFixedScale);

  // 1,025 levels on one side and 3 on the other are far fewer than 2,048 together, so only a limit
  // per side can refuse them.
  for (const auto& [bids, asks] : {std::pair{ladder(1, 1025), ladder(5000, 3)},
                                   std::pair{ladder(1, 3), ladder(5000, 1025)}}) {
    const MdFrameCounters before = counters;
    r = book(book_frame("snapshot", book_data(bids, asks)), true);
    EXPECT_EQ(r.status, MdParseStatus::Overflow);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(counters.overflow, before.overflow + 1);
    EXPECT_EQ(counters.snapshots, before.snapshots);
  }
  // The rest of a side past its 1,024th level is not read.
  std::string bids = ladder(1, 1024);
  // Puts a level of the wrong shape in the 1,025th place, just before the closing bracket. Had the
  // reader looked at it, the frame would be malformed; the result must be an overflow instead.
  bids.insert(bids.size() - 1, R"(,["x"])");
  EXPECT_EQ(book(book_frame("snapshot", book_data(bids, "[]")), true).status,
            MdParseStatus::Overflow);
}

// One wrong level, side or id rejects the whole frame: no bytes, no events, one more malformed
// frame and no delta counted. Each case changes one thing in an otherwise sound frame.
TEST_F(MdFramesTest, LevelsAndIdsOfTheWrongShapeMakeTheFrameMalformed) {
  struct Case {
    const char* name;
    std::string data;
  };
  const std::string ok_asks = R"([["2","1"]])";
  // Prices and sizes must be strings, and "u" must be a plain unsigned integer within 64 bits.
  // 18446744073709551616 is 2^64, one more than fits. A ninth fraction digit is refused where it
  // is not zero, since it cannot be held exactly in units of 1e-8.
  const Case cases[] = {
      {"single string level", book_data(R"([["1"]])", ok_asks)},
      {"empty level", book_data("[[]]", ok_asks)},
      {"price as number", book_data(R"([[1,"1"]])", ok_asks)},
      {"size as number", book_data(R"([["1",1]])", ok_asks)},
      {"third member a number", book_data(R"([["1","1",0]])", ok_asks)},
      {"level not an array", book_data(R"(["1","1"])", ok_asks)},
      {"side not an array", book_data(R"({"1":"1"})", ok_asks)},
      {"nine fraction digits", book_data(R"([["1.000000001","1"]])", ok_asks)},
      {"bad size", book_data(R"([["1","1e3"]])", ok_asks)},
      {"empty price", book_data(R"([["","1"]])", ok_asks)},
      {"bad ask", book_data("[]", R"([["2","x"]])")},
      {"no bids", R"({"a":[],"u":5})"},
      {"no asks", R"({"b":[],"u":5})"},
      {"u as string", book_data("[]", "[]", R"("u":"5")")},
      {"no u", book_data("[]", "[]", R"("seq":5)")},
      {"negative u", book_data("[]", "[]", R"("u":-5)")},
      {"u with fraction", book_data("[]", "[]", R"("u":5.0)")},
      {"u beyond 64 bits", book_data("[]", "[]", R"("u":18446744073709551616)")},
      {"u with leading zero", book_data("[]", "[]", R"("u":05)")},
      {"data an array", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MdFrameCounters before = counters;
    const MdParseResult r = book(book_frame("delta", c.data));
    EXPECT_EQ(r.status, MdParseStatus::Malformed);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(counters.malformed, before.malformed + 1);
    EXPECT_EQ(counters.deltas, before.deltas);
  }
  // This frame lacks both type and data. Only the status is checked, because a frame without a
  // sound type and ts does not raise the malformed count.
  EXPECT_EQ(book(R"({"topic":"orderbook.50.BTCUSDT","ts":1})").status, MdParseStatus::Malformed);
}

TEST_F(MdFramesTest, OptionalMembersAndOrderOfMembers) {
  // A third string is ignored; zeros past the eighth fraction digit are exact.
  MdParseResult r = book(book_frame(
      "delta", book_data(R"([["1.000000000","2","x"]])", R"([["-3.5","0"]])", R"("u":1)"), ""));
  ASSERT_EQ(r.status, MdParseStatus::Events);
  // Ten characters of price still give exactly 1, because the digits past the eighth are zeros.
  EXPECT_EQ(level(0), (BookLevel{kFixedScale, 2 * kFixedScale}));
  // A size of 0 and a negative price both pass the reader unchanged: -3.5 becomes -350,000,000.
  EXPECT_EQ(level(1), (BookLevel{-350'000'000, 0}));
  EXPECT_EQ(at<uint64_t>(events, 24), 0u);  // no seq
  // Without "cts" the event time falls back to "ts".
  EXPECT_EQ(at<int64_t>(events, 32), kTsMs * 1'000'000);  // no cts
  EXPECT_EQ(at<uint64_t>(events, 80), 1u);

  // seq of another type counts as absent; a negative cts is used unchanged.
  r = book(book_frame("delta", book_data("[]", "[]", R"("u":9,"seq":"12")"), R"(,"cts":-20)"));
  ASSERT_EQ(r.status, MdParseStatus::Events);
  EXPECT_EQ(at<uint64_t>(events, 24), 0u);
  EXPECT_EQ(at<int64_t>(events, 32), -20 * 1'000'000);

  // Every member reversed, cts first, data before topic.
  std::vector<uint8_t> forward;
  const std::string bids = R"([["100.5","1"]])";
  const std::string asks = R"([["101","2"]])";
  ASSERT_EQ(book(book_frame("delta", book_data(bids, asks))).status, MdParseStatus::Events);
  // One bid and one ask make 96 + 2 x 16 = 128 bytes. They are copied because the next frame
  // writes into the same buffer.
  forward.assign(events, events + 128);
  const std::string reversed =
      R"({"cts":1672304484976,"data":{"seq":7961638724,"u":18521288,"a":)" + asks + R"(,"b":)" +
      bids + R"(,"s":"BTCUSDT"},"ts":)" + std::to_string(kTsMs) +
      R"(,"type":"delta","topic":"orderbook.50.BTCUSDT"})";
  ASSERT_EQ(book(reversed).status, MdParseStatus::Events);
  // The whole event is compared, so no field may depend on the order in which the members arrive.
  EXPECT_EQ(std::vector<uint8_t>(events, events + 128), forward);
}

// Levels are read from the frame's text: escapes, blanks and long texts as the JSON
// parser reads them.
TEST_F(MdFramesTest, LevelTextsReadAsTheParserReadsThem) {
  struct Case {
    const char* name;
    std::string bids;
    bool ok;
    // Expected first bid; not looked at for the cases that must fail.
    BookLevel first;
  };
  const std::string zeros(40, '0');
  std::string escaped_zeros;
  // Each escape is six characters in the frame but one zero once decoded, so this makes a price
  // that is long in the text and plain in value.
  for (int i = 0; i < 30; ++i) escaped_zeros += "\\u0030";
  const Case cases[] = {
      {"escaped digit", R"([["1\u0030.5","2"]])", true, {1'050'000'000, 2 * kFixedScale}},
      {"escaped point", R"([["\u002e5","1"]])", true, {50'000'000, kFixedScale}},
      {"escaped third member", R"([["1","2","x\n\"\\\/\u00e9\uD83D\uDE00"]])", true,
       {kFixedScale, 2 * kFixedScale}},
      {"blanks everywhere", "[ [ \"1\" ,\n\"2\" ] ,\t[\"3\",\"4\"] ]", true,
       {kFixedScale, 2 * kFixedScale}},
      {"long escaped price", "[[\"" + escaped_zeros + "1.5" + zeros + "\",\"1\"]]", true,
       {150'000'000, kFixedScale}},
      {"escaped negative zero", R"([["-\u0030","1"]])", true, {0, kFixedScale}},
      {"escaped letter", R"([["1\u0041","1"]])", false, {}},
      {"escaped newline in price", R"([["1\n","1"]])", false, {}},
      {"escaped sign inside", R"([["1\u002d","1"]])", false, {}},
      {"eleven integer digits", R"([["\u00392233720368","1"]])", true,
       {9'223'372'036'800'000'000, kFixedScale}},
      {"twelve integer digits", R"([["\u003100000000000","1"]])", false, {}},
      {"lone high surrogate", R"([["1","2","\uD83D"]])", false, {}},
      {"lone low surrogate", R"([["1","2","\uDE00"]])", false, {}},
      {"bad hex", R"([["1","2","\u12G4"]])", false, {}},
      {"unknown escape", R"([["1","2","\x"]])", false, {}},
      {"missing comma", R"([["1" "2"]])", false, {}},
      {"trailing comma", R"([["1","2"],])", false, {}},
      {"key inside a level", R"([["1":"2"]])", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MdParseResult r = book(book_frame("delta", book_data(c.bids, "[]")));
    if (!c.ok) {
      EXPECT_EQ(r.status, MdParseStatus::Malformed);
      continue;
    }
    ASSERT_EQ(r.status, MdParseStatus::Events);
    EXPECT_EQ(level(0), c.first);
  }
  // A member of the book sent twice is ambiguous.
  EXPECT_EQ(book(book_frame("delta", R"({"b":[],"b":[],"a":[],"u":1})")).status,
            MdParseStatus::Malformed);
  // This holds for the ids as well as for the sides. Repeated members at the top level of the
  // frame are treated differently: there the first one counts.
  EXPECT_EQ(book(book_frame("delta", R"({"b":[],"a":[],"u":1,"u":2})")).status,
            MdParseStatus::Malformed);
}

// u, seq and cts are read as the JSON parser reads unsigned and signed integers: a value of
// another type (past 64 bits, a fraction, a sign on an unsigned one) counts as absent for
// seq and cts; a number broken by what follows its digits makes the frame malformed.
TEST_F(MdFramesTest, IdsAndTimesReadAsTheParserReadsIntegers) {
  // Value: read as it stands. Absent: treated as if the member had not been sent. Malformed: the
  // frame is rejected.
  enum class Want { Value, Absent, Malformed };
  struct Case {
    const char* text;
    Want seq;
    uint64_t value;
  };
  // The first two failing integers lie on either side of a digit limit: 2^64 has twenty digits
  // like the largest valid value, so length alone cannot decide. Arrays and objects must be
  // skipped whole, even where a string inside contains a closing brace.
  const Case cases[] = {
      {"7961638724", Want::Value, 7961638724u},
      {"0", Want::Value, 0},
      {"18446744073709551615", Want::Value, UINT64_MAX},
      {"18446744073709551616", Want::Absent, 0},
      {"99999999999999999999", Want::Absent, 0},
      {"123456789012345678901", Want::Absent, 0},
      {"-5", Want::Absent, 0},
      {"5.0", Want::Absent, 0},
      {"5e3", Want::Absent, 0},
      {"5E3", Want::Absent, 0},
      {R"("12")", Want::Absent, 0},
      {"null", Want::Absent, 0},
      {"[1,[2]]", Want::Absent, 0},
      {R"({"a":"}"})", Want::Absent, 0},
      {"05", Want::Malformed, 0},
      {"5x", Want::Malformed, 0},
      {"5-", Want::Malformed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The parser's own reading of the same text, as the reference.
    od::parser ref;
    const std::string doc_text = std::string(R"({"v":)") + c.text + "}";
    const simdjson::padded_string padded(doc_text);
    od::document d;
    uint64_t want = 0;
    // Opening succeeds even for the broken numbers, because On-Demand looks at a value only when
    // it is asked for.
    ASSERT_EQ(ref.iterate(padded).get(d), simdjson::SUCCESS);
    const simdjson::error_code e = d.find_field("v").get_uint64().get(want);
    // These two checks test the table itself against simdjson. A malformed text must match
    // neither: it fails with an error other than the wrong-type one.
    EXPECT_EQ(e == simdjson::SUCCESS, c.seq == Want::Value);
    EXPECT_EQ(e == simdjson::INCORRECT_TYPE, c.seq == Want::Absent);

    MdParseResult r = book(book_frame(
        "delta", book_data("[]", "[]", std::string(R"("u":1,"seq":)") + c.text)));
    if (c.seq == Want::Malformed) {
      EXPECT_EQ(r.status, MdParseStatus::Malformed);
    } else {
      ASSERT_EQ(r.status, MdParseStatus::Events);
      // An absent seq is written as 0, so in the event it looks the same as a seq that was sent as
      // 0.
      EXPECT_EQ(at<uint64_t>(events, 24), c.value);
    }
    // u has no absent reading.
    r = book(book_frame("delta", book_data("[]", "[]", std::string(R"("u":)") + c.text)));
    if (c.seq == Want::Value) {
      ASSERT_EQ(r.status, MdParseStatus::Events);
      EXPECT_EQ(at<uint64_t>(events, 72), c.value);
    } else {
      // Because "u" is required, whatever counts as absent for seq rejects the frame here.
      EXPECT_EQ(r.status, MdParseStatus::Malformed);
    }
  }

  struct Time {
    const char* text;
    Want cts;
    int64_t ms;
  };
  // "cts" is signed, so the minus sign is allowed and the limits are those of int64_t. A lone
  // minus counts as absent, but a leading zero behind the minus breaks the frame.
  const Time times[] = {
      {"-20", Want::Value, -20},
      {"9223372036854775", Want::Value, 9223372036854775},
      {"-9223372036854775808", Want::Value, INT64_MIN},
      {"9223372036854775808", Want::Absent, 0},
      {"-", Want::Absent, 0},
      {"1e3", Want::Absent, 0},
      {R"("5")", Want::Absent, 0},
      {"-05", Want::Malformed, 0},
      {"12a", Want::Malformed, 0},
  };
  for (const Time& t : times) {
    SCOPED_TRACE(t.text);
    const MdParseResult r =
        book(book_frame("delta", book_data("[]", "[]", R"("u":1)"), std::string(R"(,"cts":)") + t.text));
    if (t.cts == Want::Malformed) {
      EXPECT_EQ(r.status, MdParseStatus::Malformed);
      continue;
    }
    ASSERT_EQ(r.status, MdParseStatus::Events);
    int64_t ns = 0;
    // An absent "cts" is replaced by the frame's "ts".
    const int64_t ms = t.cts == Want::Value ? t.ms : kTsMs;
    // A time that was read but does not fit in nanoseconds becomes 0 and does not fall back to
    // "ts". 9223372036854775 ms is such a value: times 1,000,000 it is about 9.2e21, while int64_t
    // ends near 9.2e18.
    if (__builtin_mul_overflow(ms, int64_t{1'000'000}, &ns)) ns = 0;
    EXPECT_EQ(at<int64_t>(events, 32), ns);
  }
}

// The record takes up to two levels on each side. A third level on either one makes the reader
// return false instead of keeping the first two.
TEST_F(MdFramesTest, TopOfBookReadsTwoLevelsASide) {
  TopOfBookRecord rec;
  ASSERT_TRUE(top(R"({"topic":"orderbook.1.BTCUSDT","type":"delta","ts":1,"data":{"s":"BTCUSDT",)"
                  R"("b":[["16493.50","0.006"]],"a":[],"u":18521288,"seq":7961638724},)"
                  R"("cts":1672304484976})",
                  rec));
  EXPECT_EQ(rec.bid_count, 1u);
  EXPECT_EQ(rec.ask_count, 0u);
  EXPECT_EQ(rec.bids[0], (BookLevel{1'649'350'000'000, 600'000}));
  EXPECT_EQ(rec.u, 18521288u);
  // Taken from "cts", since "ts" is 1 in this frame; the next frame has no "cts" and yields its
  // "ts".
  EXPECT_EQ(rec.time_ms, 1672304484976);

  ASSERT_TRUE(top(book_frame("snapshot", book_data(ladder(1, 2), ladder(9, 2)), ""), rec));
  EXPECT_EQ(rec.bid_count, 2u);
  EXPECT_EQ(rec.ask_count, 2u);
  EXPECT_EQ(rec.asks[1].price, 10 * kFixedScale);
  EXPECT_EQ(rec.time_ms, kTsMs);

  EXPECT_FALSE(top(book_frame("delta", book_data(ladder(1, 3), "[]")), rec));
  EXPECT_FALSE(top(book_frame("delta", book_data("[]", ladder(1, 3))), rec));
  EXPECT_FALSE(top(book_frame("delta", book_data("[]", "[]", R"("u":"1")")), rec));
  EXPECT_FALSE(top(book_frame("delta", book_data(R"([["1"]])", "[]")), rec));
}

// Every reply with a text "op" is counted as an op reply, whether accepted or refused. The table
// shows the codes: 1 subscribe, 2 unsubscribe, 3 pong, 5 any other text here, and 0 when there is
// no text "op".
TEST_F(MdFramesTest, OperationReplies) {
  struct Case {
    const char* text;
    MdParseStatus status;
    uint8_t op;
    uint8_t success;
    const char* ret_msg;
    const char* req_id;
  };
  const Case cases[] = {
      {R"({"success":true,"ret_msg":"","conn_id":"c1","req_id":"s1","op":"subscribe"})",
       MdParseStatus::Nothing, 1, 1, "", "s1"},
      {R"({"success":false,"ret_msg":"error:handler not found,topic:orderbook.9.X",)"
       R"("conn_id":"c1","req_id":"s2","op":"subscribe"})",
       MdParseStatus::Refused, 1, 0, "error:handler not found,topic:orderbook.9.X", "s2"},
      {R"({"success":true,"ret_msg":"pong","conn_id":"c1","op":"pong"})", MdParseStatus::Nothing,
       3, 1, "pong", ""},
      {R"({"op":"unsubscribe","success":true})", MdParseStatus::Nothing, 2, 1, "", ""},
      {R"({"op":"Subscribe","success":"true","ret_msg":5})", MdParseStatus::Refused, 5, 0, "",
       ""},
      {R"({"op":"sub\u0073cribe","ret_msg":"a\"b"})", MdParseStatus::Refused, 1, 0, "a\"b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const uint64_t before = counters.op_replies;
    const MdParseResult r = op_reply(c.text);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.op, c.op);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.ret_msg, c.ret_msg);
    EXPECT_EQ(r.req_id, c.req_id);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(counters.op_replies, before + 1);
  }
  EXPECT_EQ(counters.nothing, 0u);
  // Without a text "op" the message is not an operation reply. It counts under nothing, even where
  // success is false, and leaves op_replies at the number of table rows.
  for (const char* text : {R"({"success":true})", R"({"op":3,"success":false})"}) {
    const MdParseResult r = op_reply(text);
    EXPECT_EQ(r.status, MdParseStatus::Nothing) << text;
    EXPECT_EQ(r.op, 0) << text;
  }
  EXPECT_EQ(counters.nothing, 2u);
  EXPECT_EQ(counters.op_replies, std::size(cases));
}

// Price comes before size in the arguments, although the JSON has the size, "v", first. The time
// is inserted unquoted, and seq brings its own comma, so passing an empty text leaves it out.
std::string trade(const std::string& id, const std::string& side, const std::string& price,
                  const std::string& size, const std::string& t = "1672304486865",
                  const std::string& seq = R"(,"seq":1783284617)") {
  return R"({"T":)" + t + R"(,"s":"BTCUSDT","S":")" + side + R"(","v":")" + size +
         R"(","p":")" + price + R"(","L":"PlusTick","i":")" + id + R"(","BT":false)" + seq + "}";
}

// This "ts" is later than the default "T" of a trade, so a trade event stamped with the wrong one
// would be noticed.
std::string trade_frame(const std::string& data) {
  return R"({"topic":"publicTrade.BTCUSDT","type":"snapshot","ts":1672304486868,"data":)" + data +
         "}";
}

// Pins the byte layout of a trade event. Each trade in a frame becomes its own event of 128 bytes,
// written one behind the other, with the size of that single event in its first field.
TEST_F(MdFramesTest, TradeBecomesATradeEventAtTheDocumentedOffsets) {
  const MdParseResult r = trades(trade_frame(
      "[" + trade("20f43950-d8dd-5b31-9112-a178eb6023af", "Sell", "16578.50", "0.001") + "," +
      trade("2290000000061666327", "Buy", "16578.00", "1.5", "1672304486866", "") + "]"));
  ASSERT_EQ(r.status, MdParseStatus::Events);
  EXPECT_EQ(r.kind, 4);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.bytes, 256u);
  EXPECT_EQ(at<uint32_t>(events, 0), 128u);
  EXPECT_EQ(events[4], 4);
  EXPECT_EQ(events[5], 1);
  EXPECT_EQ(events[6], kVenue);
  EXPECT_EQ(events[7], 0);
  EXPECT_EQ(at<uint32_t>(events, 8), kInstrument);
  for (std::size_t i = 12; i < 24; ++i) EXPECT_EQ(events[i], 0) << i;
  EXPECT_EQ(at<uint64_t>(events, 24), 1783284617u);
  // The event time is the trade's own "T" in nanoseconds, not the time of the frame.
  EXPECT_EQ(at<int64_t>(events, 32), 1672304486865 * 1'000'000);
  EXPECT_EQ(at<int64_t>(events, 40), kRecvNs);
  EXPECT_EQ(at<int64_t>(events, 48), kRecvTsc);
  EXPECT_EQ(at<uint64_t>(events, 56), 0u);
  EXPECT_EQ(at<int64_t>(events, 64), 1'657'850'000'000);
  EXPECT_EQ(at<int64_t>(events, 72), 100'000);
  // This id is not a plain number, so the key is a 64-bit hash of its text. The second trade's id
  // is numeric and is stored as its value.
  EXPECT_EQ(at<uint64_t>(events, 80), 0x939f58c079ac8228u);
  // 1 marks a sell by the taker, 0 everything else.
  EXPECT_EQ(events[88], 1);
  for (std::size_t i = 89; i < 128; ++i) EXPECT_EQ(events[i], 0) << i;
  const uint8_t* second = events + 128;
  EXPECT_EQ(at<uint64_t>(second, 24), 0u);  // no seq
  EXPECT_EQ(at<int64_t>(second, 32), 1672304486866 * 1'000'000);
  EXPECT_EQ(at<uint64_t>(second, 80), 2290000000061666327u);
  // The second trade's "Buy" gives 0, written over the 0xAB the buffer was filled with.
  EXPECT_EQ(second[88], 0);
  EXPECT_EQ(counters.trades, 2u);
}

TEST_F(MdFramesTest, TradeKeysAndTakerSides) {
  struct Case {
    const char* id;
    const char* side;
    uint64_t key;
    uint8_t taker;
  };
  // Up to 19 digits any value fits in 64 unsigned bits, so the key is the number itself. Twenty
  // digits may not fit, so the length decides, and 12345678901234567890 is hashed although it
  // would fit. An empty id hashes to the FNV-1a start value. The side must be exactly "Sell" to
  // give 1: "sell" and "Sell " give 0.
  const Case cases[] = {
      {"9223372036854775807", "Sell", 9223372036854775807u, 1},
      {"9999999999999999999", "Buy", 9999999999999999999u, 0},  // 19 digits: the value
      {"12345678901234567890", "sell", 0x11065064a8286cbdu, 0},  // 20 digits: FNV-1a
      {"", "", 0xcbf29ce484222325u, 0},
      {"0", "Sell ", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const MdParseResult r = trades(trade_frame("[" + trade(c.id, c.side, "1", "1") + "]"));
    ASSERT_EQ(r.status, MdParseStatus::Events);
    EXPECT_EQ(at<uint64_t>(events, 80), c.key);
    EXPECT_EQ(events[88], c.taker);
  }
}

// Unlike a book that is too large, a long trade list is cut: the trades that fit are kept and the
// frame still succeeds. The overflow counter goes up once for the frame, not once for each of the
// 43 trades left out.
TEST_F(MdFramesTest, TradesPastTheBufferAreDroppedAndCountedOnce) {
  std::string data = "[";
  for (int i = 0; i < 300; ++i) {
    if (i != 0) data += ',';
    data += trade(std::to_string(i + 1), "Buy", std::to_string(100 + i), "1");
  }
  const MdParseResult r = trades(trade_frame(data + "]"));
  ASSERT_EQ(r.status, MdParseStatus::Events);
  EXPECT_EQ(r.count, 257u);
  EXPECT_EQ(r.bytes, 257u * 128);
  // The last event that fits is the one for i = 256, with price 100 + 256 = 356 and id 257, so the
  // earliest trades are the ones kept.
  EXPECT_EQ(at<int64_t>(events + 256 * 128, 64), 356 * kFixedScale);
  EXPECT_EQ(at<uint64_t>(events + 256 * 128, 80), 257u);
  EXPECT_EQ(counters.overflow, 1u);
  EXPECT_EQ(counters.trades, 257u);
}

TEST_F(MdFramesTest, EmptyOrBadTradeListsPublishNothing) {
  MdParseResult r = trades(trade_frame("[]"));
  EXPECT_EQ(r.status, MdParseStatus::Nothing);
  EXPECT_EQ(counters.nothing, 1u);

  // A sound trade comes first, so each bad one is met after an event could already have been
  // written. The result must still report no events and no bytes, and the trade counter must not
  // move.
  const std::string good = trade("1", "Buy", "1", "1") + ",";
  const char* bad[] = {
      R"({"T":"1672304486865","S":"Buy","v":"1","p":"1","i":"1"})",
      R"({"S":"Buy","v":"1","p":"1","i":"1"})",
      R"({"T":1,"S":"Buy","v":"1","p":"1"})",
      R"({"T":1,"S":"Buy","v":1,"p":"1","i":"1"})",
      R"({"T":1,"S":"Buy","v":"1","p":"1.123456789","i":"1"})",
      R"({"T":1,"S":"Buy","v":"","p":"1","i":"1"})",
      R"({"T":1,"S":true,"v":"1","p":"1","i":"1"})",
      R"({"T":1,"S":"Buy","v":"1","p":"1","i":7})",
      R"({"T":1.5,"S":"Buy","v":"1","p":"1","i":"1"})",
      R"(["T",1])",
  };
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    const MdFrameCounters before = counters;
    r = trades(trade_frame("[" + good + t + "]"));
    EXPECT_EQ(r.status, MdParseStatus::Malformed);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(counters.malformed, before.malformed + 1);
    EXPECT_EQ(counters.trades, before.trades);
  }
  for (const char* frame : {R"({"topic":"publicTrade.BTCUSDT","data":{}})",
                            R"({"topic":"publicTrade.BTCUSDT"})"}) {
    // Data that is an object, or no data at all, is malformed, whereas the empty array above is an
    // ordinary frame with nothing in it.
    EXPECT_EQ(trades(frame).status, MdParseStatus::Malformed) << frame;
  }
}

// The readers read "type" and "ts" themselves: a frame without a sound pair is dropped
// for it alone and counts nothing, even where its data is bad too; where the pair is
// sound, bad data is counted malformed wherever the pair stands.
TEST_F(MdFramesTest, TheHeadIsReadInTheSamePassAndAFaultyOneCountsNothing) {
  // Used as an index into the three data lists below, so their order must match. Good is accepted;
  // Bad is valid JSON with a value the reader refuses; Broken lacks a comma and is not valid JSON.
  enum Data { Good, Bad, Broken };
  struct Case {
    const char* name;
    std::string before;  // top-level members ahead of "data"
    std::string after;   // and behind it
    Data data;
    bool head_ok;
  };
  // The pairs to compare are bad data with no sound ts anywhere, which counts nothing, and the
  // same bad data with a sound ts behind it, which counts one malformed frame. A reader therefore
  // cannot settle the count at the first bad value; it has to find out about the rest of the head.
  const Case cases[] = {
      {"no ts", R"(,"type":"delta")", "", Good, false},
      {"no type", R"(,"ts":5)", "", Good, false},
      {"ts as text", R"(,"type":"delta","ts":"5")", "", Good, false},
      {"ts with a fraction", R"(,"type":"delta","ts":5.0)", "", Good, false},
      {"ts with a leading zero", R"(,"type":"delta","ts":05)", "", Good, false},
      {"ts beyond 64 bits", R"(,"type":"delta","ts":9223372036854775808)", "", Good, false},
      {"type a number", R"(,"type":1,"ts":5)", "", Good, false},
      {"type with a bad escape", R"(,"type":"d\x","ts":5)", "", Good, false},
      {"a comma missing before the ts", R"(,"type":"delta" "ts":5)", "", Good, false},
      {"bad data before a missing ts", R"(,"type":"delta")", "", Bad, false},
      {"broken data before a missing ts", R"(,"type":"delta")", "", Broken, false},
      {"bad data before a text ts", R"(,"type":"delta")", R"(,"ts":"5")", Bad, false},
      {"bad data before a sound ts", R"(,"type":"delta")", R"(,"ts":5)", Bad, true},
      {"broken data before a sound head", "", R"(,"ts":5,"type":"delta")", Broken, true},
      {"bad data after a sound head", R"(,"type":"delta","ts":5)", "", Bad, true},
  };
  const std::string book_datas[] = {book_data(R"([["1","2"]])", "[]"),
                                    book_data(R"([["1","x"]])", "[]"),
                                    R"({"b":[["1" "2"]],"a":[],"u":1})"};
  const std::string trade_datas[] = {"[" + trade("1", "Buy", "1", "1") + "]",
                                     R"([{"T":1,"S":"Buy","v":"x","p":"1","i":"1"}])",
                                     R"([{"T":1 "S":"Buy"}])"};
  const std::string ticker_datas[] = {R"({"markPrice":"5"})", R"({"markPrice":"x"})",
                                      R"({"markPrice":"5" "a":1})"};
  // Both before and after bring their own leading commas, so either may be empty.
  const auto text = [](const char* topic, const Case& c, const std::string& data) {
    return std::string(R"({"topic":")") + topic + "\"" + c.before + R"(,"data":)" + data +
           c.after + "}";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int counted = c.head_ok ? 1 : 0;
    MdFrameCounters before = counters;
    EXPECT_EQ(book(text("orderbook.50.BTCUSDT", c, book_datas[c.data])).status,
              MdParseStatus::Malformed);
    EXPECT_EQ(head.ok, c.head_ok);
    EXPECT_EQ(counters.malformed, before.malformed + counted);
    // Sets the one counter already checked to its new value, so that comparing the whole struct
    // shows whether any other counter moved.
    before.malformed = counters.malformed;
    EXPECT_EQ(std::memcmp(&before, &counters, sizeof counters), 0);

    TopOfBookRecord rec;
    EXPECT_FALSE(top(text("orderbook.1.BTCUSDT", c, book_datas[c.data]), rec));
    // The top-of-book and ticker readers take no counters, so head.ok is how their caller can tell
    // a faulty head from bad data.
    EXPECT_EQ(head.ok, c.head_ok);

    before = counters;
    EXPECT_EQ(trades(text("publicTrade.BTCUSDT", c, trade_datas[c.data])).status,
              MdParseStatus::Malformed);
    EXPECT_EQ(head.ok, c.head_ok);
    EXPECT_EQ(counters.malformed, before.malformed + counted);
    before.malformed = counters.malformed;
    EXPECT_EQ(std::memcmp(&before, &counters, sizeof counters), 0);

    TickerFields f;
    EXPECT_FALSE(ticker(text("tickers.BTCUSDT", c, ticker_datas[c.data]), f));
    EXPECT_EQ(head.ok, c.head_ok);
  }

  // Sound heads wherever they stand; "type" as the parser unescapes it.
  struct Sound {
    std::string before;
    std::string after;
    int64_t ts;
    bool snapshot;
  };
  const Sound sound[] = {
      {R"(,"type":"snapshot","ts":-0)", "", 0, true},
      {R"(,"type":"snap\u0073hot","ts":9223372036854775807)", "", INT64_MAX, true},
      {R"(,"type":"snapshot\u0000","ts":1)", "", 1, false},
      {R"(,"type":"\u0073\u006e\u0061\u0070\u0073\u0068\u006f\u0074")", R"(,"ts":1)", 1, true},
      {R"(,"type":"sn\/apshot","ts":1)", "", 1, false},
      {R"(,"type":"\"snapshot")", R"(,"ts":3)", 3, false},
      {"", R"(,"ts":-9223372036854775808,"type":"delta")", INT64_MIN, false},
  };
  for (const Sound& g : sound) {
    const Case c{"", g.before, g.after, Good, true};
    SCOPED_TRACE(g.before + g.after);
    ASSERT_EQ(book(text("orderbook.50.BTCUSDT", c, book_datas[Good]), g.snapshot).status,
              MdParseStatus::Events);
    EXPECT_TRUE(head.ok);
    EXPECT_EQ(head.ts_ms, g.ts);
    TickerFields f;
    ASSERT_TRUE(ticker(text("tickers.BTCUSDT", c, ticker_datas[Good]), f));
    EXPECT_EQ(head.ts_ms, g.ts);
    EXPECT_EQ(head.snapshot, g.snapshot);
    ASSERT_EQ(trades(text("publicTrade.BTCUSDT", c, trade_datas[Good])).status,
              MdParseStatus::Events);
    EXPECT_EQ(head.ts_ms, g.ts);
    EXPECT_EQ(head.snapshot, g.snapshot);
  }

  // A ticker delta the caller drops unread: its data is not looked at.
  TickerFields f;
  // The mark price is unreadable, yet the call succeeds and no field is marked present. The ts
  // stands behind the skipped data and is still needed for a sound head.
  EXPECT_TRUE(ticker(R"({"topic":"tickers.BTCUSDT","type":"delta","data":{"markPrice":"x"},"ts":1})",
                     f, true));
  EXPECT_EQ(f.present, 0);
  // The flag concerns deltas only, so the same bad data in a snapshot is read and refused.
  EXPECT_FALSE(ticker(R"({"topic":"tickers.BTCUSDT","type":"snapshot","data":{"markPrice":"x"},"ts":1})",
                      f, true));
}

// Every top-level member the readers use counts at its first occurrence.
TEST_F(MdFramesTest, ATopLevelMemberSentTwiceCountsItsFirstOccurrence) {
  const std::string data = book_data(R"([["1","2"]])", "[]");
  // The second occurrences are deliberately of wrong types or of another meaning. Taking any of
  // them would give a snapshot, another time or a rejected frame.
  MdParseResult r = book(R"({"topic":"orderbook.50.BTCUSDT","type":"delta","ts":5,"data":)" +
                         data + R"(,"type":"snapshot","ts":"x","data":7,"cts":9,"cts":"y"})");
  ASSERT_EQ(r.status, MdParseStatus::Events);
  EXPECT_EQ(events[4], 1);  // a delta
  EXPECT_EQ(head.ts_ms, 5);
  EXPECT_EQ(at<int64_t>(events, 32), 9 * 1'000'000);
  EXPECT_EQ(level(0), (BookLevel{kFixedScale, 2 * kFixedScale}));

  TopOfBookRecord rec;
  ASSERT_TRUE(top(R"({"ts":7,"ts":8,"type":"snapshot","data":)" + data +
                      R"(,"data":{"b":[["9","9"]],"a":[],"u":2}})",
                  rec));
  // There is no "cts", so the record's time is the first "ts", 7 and not 8.
  EXPECT_EQ(rec.time_ms, 7);
  EXPECT_EQ(rec.bids[0].price, kFixedScale);
  EXPECT_TRUE(head.snapshot);

  r = trades(R"({"topic":"publicTrade.BTCUSDT","type":"snapshot","ts":1,"data":[)" +
             trade("1", "Buy", "3", "1") + R"(],"data":[],"ts":"z"})");
  // The later empty list would give nothing to publish, so an event here shows that the first list
  // was used.
  ASSERT_EQ(r.status, MdParseStatus::Events);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(at<int64_t>(events, 64), 3 * kFixedScale);

  TickerFields f;
  ASSERT_TRUE(ticker(R"({"topic":"tickers.BTCUSDT","type":"delta","data":{"markPrice":"1"},)"
                     R"("cs":4,"cs":"x","data":5,"ts":2,"type":7,"ts":3})",
                     f));
  EXPECT_EQ(f.cross_seq, 4u);
  EXPECT_EQ(f.mark_price, kFixedScale);
  EXPECT_EQ(head.ts_ms, 2);
  EXPECT_FALSE(head.snapshot);
}

// The "ts" is written last, behind the data and the tail, so the reader must go on past the data
// to complete the head.
std::string ticker_frame(const std::string& type, const std::string& data,
                         const std::string& tail = R"(,"cs":24987956059)") {
  return R"({"topic":"tickers.BTCUSDT","type":")" + type + R"(","data":)" + data + tail +
         R"(,"ts":1673272861686})";
}

// All seven fields are set here, which makes present 0x7F, one bit each. Members the reader has no
// use for may have any type, such as the null and the nested object in this frame, and do not
// disturb it.
TEST_F(MdFramesTest, TickerSnapshotFillsEveryField) {
  TickerFields f;
  ASSERT_TRUE(ticker(
      ticker_frame("snapshot",
                   R"({"symbol":"BTCUSDT","tickDirection":"PlusTick","price24hPcnt":"0.017103",)"
                   R"("lastPrice":"17216.00","markPrice":"17217.33","indexPrice":"17227.36",)"
                   R"("openInterest":"68744.761","openInterestValue":"1183601235.91",)"
                   R"("nextFundingTime":"1673280000000","fundingRate":"-0.0000125",)"
                   R"("fundingIntervalHour":"8","bid1Size":"9.9","curPreListingPhase":null,)"
                   R"("singleOpenInterest":"34372.3805","fundingCap":{"x":[1]}})"),
      f));
  EXPECT_EQ(f.mark_price, 1'721'733'000'000);
  EXPECT_EQ(f.index_price, 1'722'736'000'000);
  // The funding rate is a floating-point number, unlike the prices and open interests, which are
  // integers in units of 1e-8.
  EXPECT_EQ(f.funding_rate, -0.0000125);
  EXPECT_EQ(f.next_funding_ms, 1673280000000);
  // Hours become nanoseconds: 8 x 3,600 x 1,000,000,000.
  EXPECT_EQ(f.funding_interval_ns, 28'800'000'000'000);
  EXPECT_EQ(f.single_open_interest, 3'437'238'050'000);
  EXPECT_EQ(f.open_interest, 6'874'476'100'000);
  EXPECT_EQ(f.present, 0x7F);
  EXPECT_EQ(f.emptied, 0);
  EXPECT_EQ(f.cross_seq, 24987956059u);
}

TEST_F(MdFramesTest, TickerDeltasAndBadMembers) {
  TickerFields f;
  ASSERT_TRUE(ticker(ticker_frame("delta", R"({"symbol":"BTCUSDT","markPrice":"17217.33"})", ""),
                     f));
  // A delta marks only the fields it carries. The others read 0, so a caller must look at present
  // before using a value.
  EXPECT_EQ(f.present, kTickerMarkPrice);
  EXPECT_EQ(f.mark_price, 1'721'733'000'000);
  EXPECT_EQ(f.index_price, 0);
  EXPECT_EQ(f.cross_seq, 0u);

  ASSERT_TRUE(ticker(ticker_frame("delta", R"({"fundingRate":"","openInterest":"1.123456785"})",
                                  R"(,"cs":"12")"),
                     f));
  // An empty string is its own state: the field is marked emptied and not present, so a cleared
  // value differs from one that was not sent.
  EXPECT_EQ(f.emptied, kTickerFundingRate);
  EXPECT_EQ(f.present, kTickerOpenInterest);
  // 1.123456785 is 112,345,678.5 units and rounds up. Prices are stricter: a mark price with nine
  // fraction digits is among the refused cases below.
  EXPECT_EQ(f.open_interest, 112'345'679);  // the ninth digit rounds
  EXPECT_EQ(f.cross_seq, 0u);

  // Twice: the later value wins, also over an emptied one.
  ASSERT_TRUE(ticker(ticker_frame("delta", R"({"markPrice":"","markPrice":"5","indexPrice":"6",)"
                                           R"("indexPrice":""})"),
                     f));
  // The two marks exclude each other, so the later value has to clear the mark left by the earlier
  // one. The mark price ends up present and the index price emptied.
  EXPECT_EQ(f.present, kTickerMarkPrice);
  EXPECT_EQ(f.emptied, kTickerIndexPrice);
  EXPECT_EQ(f.mark_price, 5 * kFixedScale);

  ASSERT_TRUE(ticker(ticker_frame("delta", R"({"fundingRate":"1e-4","fundingIntervalHour":"1"})"),
                     f));
  EXPECT_EQ(f.funding_rate, 1e-4);
  EXPECT_EQ(f.funding_interval_ns, 3'600'000'000'000);

  // Each of these rejects the whole ticker. The values must be strings, and the text must be a
  // number from its first character to its last. The funding interval must be a positive whole
  // number of hours whose nanoseconds fit in 64 bits, which rules out 0, -8, 8.5 and the largest
  // int64_t.
  const char* bad[] = {
      R"({"markPrice":17217.33})",
      R"({"markPrice":"17217.123456789"})",
      R"({"indexPrice":"x"})",
      R"({"fundingIntervalHour":"0"})",
      R"({"fundingIntervalHour":"-8"})",
      R"({"fundingIntervalHour":"8.5"})",
      R"({"fundingIntervalHour":"9223372036854775807"})",
      R"({"fundingRate":"0.0001x"})",
      R"({"fundingRate":" 0.0001"})",
      R"({"nextFundingTime":"1673280000000.5"})",
      R"({"nextFundingTime":1673280000000})",
      R"({"openInterest":"1..5"})",
      R"({"singleOpenInterest":null})",
      R"(["markPrice","1"])",
  };
  for (const char* data : bad) {
    EXPECT_FALSE(ticker(ticker_frame("delta", data), f)) << data;
  }
  EXPECT_FALSE(ticker(R"({"topic":"tickers.BTCUSDT","ts":1})", f));
}

// A plain reference for the level arrays: the DOM parser over the same text, each price
// and size through the decimal reader.
int32_t dom_levels(std::string_view side_json, std::vector<BookLevel>& out, uint32_t capacity) {
  simdjson::dom::parser p;
  simdjson::dom::element e;
  out.clear();
  if (p.parse(side_json.data(), side_json.size()).get(e) != simdjson::SUCCESS) return -1;
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS) return -1;
  for (simdjson::dom::element level : arr) {
    // Tested before the next level is looked at, so whichever comes first in the text decides: a
    // bad level inside the capacity gives -1, and one level beyond it gives -2 whatever its
    // content.
    if (out.size() == capacity) return -2;
    simdjson::dom::array pair;
    if (level.get_array().get(pair) != simdjson::SUCCESS || pair.size() < 2) return -1;
    std::vector<std::string_view> texts;
    // Every member must be a string, including those past the second whose text is not used.
    for (simdjson::dom::element m : pair) {
      std::string_view t;
      if (m.get_string().get(t) != simdjson::SUCCESS) return -1;
      texts.push_back(t);
    }
    const ParsedValue price = parse_fixed8(texts[0]);
    const DecimalResult size = parse_decimal(texts[1]);
    if (!price.ok || !size.has_value) return -1;
    out.push_back(BookLevel{price.value, size.value()});
  }
  return static_cast<int32_t>(out.size());
}

// Random sides of every shape the venue sends and some it should not, read as a book
// frame and compared with the reference; the seed is printed on failure.
TEST_F(MdFramesTest, RandomSidesMatchTheDomReading) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  // A mix of texts that read as numbers, texts that do not, and values that are no strings. Each
  // is valid JSON, so the whole side stays parseable and a refusal comes from the level rules.
  const char* pieces[] = {"\"12\"", "\"0.5\"", "\"-1.25\"", "\"100.123456780\"", "\"1e2\"",
                          "\"\"", "\"1\\u0030\"", "\"a\\\"b\"", "7", "\"0.000000001\"",
                          "\"99999999999.0\"", "\"1.\"", "\".5\"", "\"+3\"", "null"};
  // The empty text stands three times among six, so about half of the places get no blank.
  const char* blanks[] = {"", "", "", " ", "\n ", "\t"};
  auto pick = [&](auto& arr) { return arr[rng() % std::size(arr)]; };
  for (int round = 0; round < 400; ++round) {
    std::string side = std::string("[") + pick(blanks);
    // About one round in six has 1,020 to 1,027 levels, which falls on both sides of the 1,024
    // limit; the others have 0 to 11.
    const int levels = static_cast<int>(rng() % 6 == 0 ? 1020 + rng() % 8 : rng() % 12);
    // About two rounds in three use only well-formed pairs. Otherwise nearly every long side would
    // fail early and hardly ever reach the limit.
    const bool clean = rng() % 3 != 0;
    for (int i = 0; i < levels; ++i) {
      if (i != 0) side += std::string(",") + pick(blanks);
      side += '[';
      // Unclean levels have 0 to 3 members, so they may be too short or have an extra one.
      const int members = clean ? 2 : static_cast<int>(rng() % 4);
      for (int m = 0; m < members; ++m) {
        if (m != 0) side += std::string(pick(blanks)) + "," + pick(blanks);
        side += clean ? "\"" + std::to_string(rng() % 100000) + "." +
                            std::to_string(rng() % 1000) + "\""
                      : std::string(pick(pieces));
      }
      side += std::string(pick(blanks)) + "]";
    }
    side += std::string(pick(blanks)) + "]";
    // Shortened, since a side of a thousand levels would fill the failure output; the seed
    // identifies the run.
    SCOPED_TRACE(side.substr(0, 200));
    std::vector<BookLevel> want;
    const int32_t expected = dom_levels(side, want, kMaxBookSideLevels);
    const MdParseResult r = book(book_frame("delta", book_data(side, "[]")));
    if (expected == -1) {
      EXPECT_EQ(r.status, MdParseStatus::Malformed);
    } else if (expected == -2) {
      EXPECT_EQ(r.status, MdParseStatus::Overflow);
    } else {
      ASSERT_EQ(r.status, MdParseStatus::Events);
      // The count in the event is checked first, so the loop compares exactly the levels the
      // reader says it wrote.
      ASSERT_EQ(at<uint32_t>(events, 64), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(level(i), want[i]) << i;
    }
  }
}

}  // namespace
}  // namespace quovix::venues::bybit::md_frames_test
