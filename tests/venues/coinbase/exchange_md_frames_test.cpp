/*
 * Checks how read_md_frame turns one JSON market data frame into either the bytes of a book or
 * trade event or a result without an event: control, refused, malformed, unknown product or too
 * many changes. The fixture fills an instrument index, builds a reader on it and sends frames
 * through read(); the tests then look at the returned MdFrame, the raw event bytes and the
 * reader's counters. Reader state lives for a whole test, so counters add up over its reads. A
 * second group runs the same frame through the text pass and through the parser and demands equal
 * answers. The last test compares the subscribe and resubscribe requests as exact strings.
 */
#include "src/venues/coinbase/exchange_md_common.hpp"
#include "venues/coinbase/exchange_md_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/instrument_index.hpp"
#include "quovix/core/utc_time.hpp"
#include "quovix/venues/events/event_bytes.hpp"

namespace quovix::venues::coinbase {
namespace {

// Expected back in byte 6 of the event. The index is keyed by venue and product, so the same
// product name under another venue number does not resolve here.
constexpr uint8_t kExMdVenue = 4;
constexpr uint32_t kExMdBtc = 2;
constexpr uint32_t kExMdEth = 11;
// The reader takes this and kExMdTsc as arguments and must copy them unchanged to offsets 40 and
// 48 of an event. The time in the frame's own text goes to offset 32.
constexpr int64_t kExMdWall = 1'700'000'000'123'456'789;
constexpr uint64_t kExMdTsc = 555'666'777;
// Spliced into the frames built by ex_md_update and ex_md_match, which is why tests using those
// helpers can compare offset 32 with parse_utc_timestamp_ns of this same text.
constexpr const char* kExMdTime = "2024-03-01T12:00:00.123456Z";

// One reader per test, with its index, input text and output buffer. The index is declared ahead
// of the reader, so it is built first and destroyed last.
class ExMdFrames : public ::testing::Test {
 protected:
  ExMdFrames() {
    EXPECT_EQ(index.insert(kExMdVenue, kExMdBtc, "BTC-USD"), InstrumentIndex::InsertResult::Ok);
    EXPECT_EQ(index.insert(kExMdVenue, kExMdEth, "ETH-USD"), InstrumentIndex::InsertResult::Ok);
    // Another venue's product is as unknown as one nobody has.
    EXPECT_EQ(index.insert(kExMdVenue + 1, 30, "SOL-USD"), InstrumentIndex::InsertResult::Ok);
    reader = std::make_unique<MdReader>(index, kExMdVenue, std::size_t{1} << 16);
    // The reader is told it has kExMdEventBytes; the 64 bytes behind that are spare room that no
    // event should reach.
    buffer.resize(kExMdEventBytes + 64);
  }

  // Feeds one frame to the shared reader. The size passed is that of the JSON alone, while the
  // text behind it carries kExMdFramePadding zero bytes that the reader may rely on. The input
  // text and the buffer are both overwritten by the next call, so event bytes have to be checked
  // before reading another frame.
  MdFrame read(const std::string& json) {
    text.assign(json);
    // Must come before text.data() is taken below, because growing the string can move its
    // storage.
    text.append(kExMdFramePadding, '\0');
    // Stale bytes must not leak into the events.
    std::fill(buffer.begin(), buffer.end(), uint8_t{0xA5});
    return read_md_frame(*reader, json.size(), text.data(), kExMdWall, kExMdTsc, buffer.data(),
                         kExMdEventBytes);
  }
  template <class T>
  T at(std::size_t offset) const {
    // The offset counts bytes from the start of the event, not elements of T.
    return event_load<T>(buffer.data(), offset);
  }
  // Level i of the event (bids first, then asks).
  int64_t price_at(uint32_t i) const { return at<int64_t>(96 + std::size_t{i} * 16); }
  // A level takes 16 bytes, price first and size 8 bytes later, starting behind a 96-byte head.
  // Level 2 therefore has its price at 128 and its size at 136. Asks follow the bids without a
  // gap, so in an event with 2 bids level 2 is the first ask.
  int64_t size_at(uint32_t i) const { return at<int64_t>(104 + std::size_t{i} * 16); }

  InstrumentIndex index;
  std::unique_ptr<MdReader> reader;
  std::string text;
  std::vector<uint8_t> buffer;
};

// Gives a snapshot level such as ["100","0.5"]. Both numbers are JSON strings, as the reader
// requires; a bare number in their place makes the frame malformed.
std::string ex_md_level(int64_t price, const char* size = "0.5") {
  return "[\"" + std::to_string(price) + "\",\"" + size + "\"]";
}
// n levels, price(i) for each.
template <class Price>
std::string ex_md_levels(std::size_t n, Price price) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += ex_md_level(price(i));
  }
  return s + "]";
}
// Returns the changes joined by commas but without the enclosing brackets, so a caller can append
// further changes before ex_md_update closes the array. Each change has size "1".
template <class Price>
std::string ex_md_changes(const char* side, std::size_t n, Price price) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += std::string("[\"") + side + "\",\"" + std::to_string(price(i)) + "\",\"1\"]";
  }
  return s;
}
// The changes go in as raw text between "[" and "]}". A test can thus close the array itself and
// open another member: passing ["buy","1","1"]],"bids":[["1","1"] yields a well-formed update that
// also has bids.
std::string ex_md_update(const std::string& changes) {
  return R"({"type":"l2update","product_id":"BTC-USD","time":")" + std::string(kExMdTime) +
         R"(","changes":[)" + changes + "]}";
}
// The trade id is inserted without quotes, so callers can pass forms that are not plain integers,
// such as 1.0, null or a quoted "10".
std::string ex_md_match(const std::string& trade_id, const char* side = "sell") {
  return R"({"type":"match","trade_id":)" + trade_id +
         R"(,"maker_order_id":"ac928c66","sequence":50,"product_id":"ETH-USD","size":"5.23512",)"
         R"("price":"400.23","side":")" +
         side + R"(","time":")" + kExMdTime + R"("})";
}

// Pins the byte layout of a book event. The buffer was filled with 0xA5 beforehand, so the ranges
// expected to be zero prove that the reader writes those zeros itself.
TEST_F(ExMdFrames, SnapshotIsOneBookEventWithTheHeadTheHandlerNeeds) {
  const MdFrame r =
      read(R"({"type":"snapshot","product_id":"BTC-USD","time":"2024-03-01T12:00:00.123456Z",)"
           R"("bids":[["101.5","1"],["100","2.25"]],"asks":[["102","3"],["103.75","0.00000001"],)"
           R"(["104","4"]]})");
  // Stops the test here on failure, since without an event the buffer would hold only the fill
  // bytes and the checks below would say nothing useful.
  ASSERT_EQ(r.outcome, kExMdEvent);
  EXPECT_EQ(r.event_type, 2);
  EXPECT_EQ(r.event_count, 1u);
  EXPECT_EQ(r.instrument, kExMdBtc);
  EXPECT_EQ(r.event_bytes, 192u);  // 96 + 5 x 16, rounded up
  EXPECT_EQ(at<uint32_t>(0), 192u);
  EXPECT_EQ(buffer[4], 2);
  EXPECT_EQ(buffer[5], 1);
  EXPECT_EQ(buffer[6], kExMdVenue);
  // Byte 7 holds flags: 4 for a snapshot, 0 for a trade, 64 or 128 for an update whose bids or
  // asks were reduced.
  EXPECT_EQ(buffer[7], 4);
  EXPECT_EQ(at<uint32_t>(8), kExMdBtc);
  for (std::size_t i = 12; i < 32; ++i) EXPECT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(at<int64_t>(32), parse_utc_timestamp_ns(kExMdTime));
  // Keeps the equality above from passing when both sides hold the same failed parse.
  EXPECT_GT(at<int64_t>(32), 0);
  EXPECT_EQ(at<int64_t>(40), kExMdWall);
  EXPECT_EQ(at<uint64_t>(48), kExMdTsc);
  EXPECT_EQ(at<uint64_t>(56), 0u);
  // The level counts, bids at 64 and asks at 68. A consumer needs the bid count to find where the
  // asks begin.
  EXPECT_EQ(at<uint32_t>(64), 2u);
  EXPECT_EQ(at<uint32_t>(68), 3u);
  for (std::size_t i = 72; i < 96; ++i) EXPECT_EQ(buffer[i], 0) << i;
  // Prices and sizes are integers in units of 0.00000001, so "101.5" becomes 10,150,000,000 and
  // the smallest size "0.00000001" becomes 1. Bids come first, then asks, each side in frame
  // order.
  const int64_t want[5][2] = {{10'150'000'000, 100'000'000},
                              {10'000'000'000, 225'000'000},
                              {10'200'000'000, 300'000'000},
                              {10'375'000'000, 1},
                              {10'400'000'000, 400'000'000}};
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(price_at(i), want[i][0]) << i;
    EXPECT_EQ(size_at(i), want[i][1]) << i;
  }
  // The five levels end at byte 96 + 80 = 176; the rest up to the rounded length of 192 must be
  // zeroed, not left stale.
  for (std::size_t i = 96 + 5 * 16; i < 192; ++i) EXPECT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(reader->counters.snapshots, 1u);
  EXPECT_EQ(reader->counters.frames, 1u);
}

// A snapshot side arrives best price first, so cutting it means keeping its head. Of bids 50,000
// down to 48,501 the last one kept is 48,977 at level 1023, and the single ask moves up to level
// 1024. The flag byte stays 4; the cut is recorded in cut_snapshots, and the frame still counts as
// a snapshot.
TEST_F(ExMdFrames, SnapshotSideKeepsItsFirst1024Levels) {
  const MdFrame r = read(R"({"type":"snapshot","product_id":"BTC-USD","bids":)" +
                         ex_md_levels(1500, [](std::size_t i) { return 50'000 - int64_t(i); }) +
                         R"(,"asks":[["60000","1"]]})");
  ASSERT_EQ(r.outcome, kExMdEvent);
  EXPECT_EQ(at<uint32_t>(64), 1024u);
  EXPECT_EQ(at<uint32_t>(68), 1u);
  EXPECT_EQ(price_at(0), 50'000 * 100'000'000LL);
  EXPECT_EQ(price_at(1023), (50'000 - 1023) * 100'000'000LL);
  EXPECT_EQ(price_at(1024), 60'000 * 100'000'000LL);
  EXPECT_EQ(buffer[7], 4);
  EXPECT_EQ(r.event_bytes, book_event_length(1025));
  EXPECT_EQ(reader->counters.cut_snapshots, 1u);
  EXPECT_EQ(reader->counters.snapshots, 1u);
}

// A missing side is an empty side, not an error. With no bids, the asks start at level 0. A
// missing time is also accepted and leaves 0 at offset 32.
TEST_F(ExMdFrames, OnlyAsksGiveNoBids) {
  const MdFrame r =
      read(R"({"type":"snapshot","product_id":"ETH-USD","asks":[["10","1"],["11","2"]]})");
  ASSERT_EQ(r.outcome, kExMdEvent);
  EXPECT_EQ(r.instrument, kExMdEth);
  EXPECT_EQ(at<uint32_t>(64), 0u);
  EXPECT_EQ(at<uint32_t>(68), 2u);
  EXPECT_EQ(price_at(0), 1'000'000'000);
  EXPECT_EQ(price_at(1), 1'100'000'000);
  EXPECT_EQ(at<int64_t>(32), 0);  // no "time"
}

// Book frames that must not be published, and whether the result names the product.
TEST_F(ExMdFrames, BadBookFramesAreMalformed) {
  // The instrument is the one the result must name, or kExMdNoInstrument where the failure leaves
  // the product unnamed.
  struct Case {
    const char* name;
    std::string json;
    uint32_t instrument;
  };
  const std::string head = R"({"type":"snapshot","product_id":"BTC-USD",)";
  // Snapshot bids must fall strictly, so 101, 100, 100 fails on the repeat, and asks may not fall.
  // A fault in snapshot levels still names BTC-USD, whereas a change of the wrong shape or broken
  // JSON names no product, even though product_id stands earlier in the text.
  const Case cases[] = {
      {"equal bids", head + R"("bids":[["101","1"],["100","1"],["100","1"]]})", kExMdBtc},
      {"rising bids", head + R"("bids":[["100","1"],["101","1"]]})", kExMdBtc},
      {"falling asks", head + R"("asks":[["101","1"],["100","1"]]})", kExMdBtc},
      {"bad price", head + R"("bids":[["1x","1"]]})", kExMdBtc},
      {"numeric size", head + R"("bids":[["1",1]]})", kExMdBtc},
      {"empty level", head + R"("bids":[[]]})", kExMdBtc},
      {"bids not an array", head + R"("bids":{}})", kExMdBtc},
      {"snapshot with changes", head + R"("bids":[["1","1"]],"changes":[]})", kExMdBtc},
      {"snapshot without levels", head + R"("x":1})", kExMdBtc},
      {"update with bids", ex_md_update(R"(["buy","1","1"]],"bids":[["1","1"])"), kExMdBtc},
      {"capital side", ex_md_update(R"(["BUY","1","1"])"), kExMdNoInstrument},
      {"two-string change", ex_md_update(R"(["buy","1"])"), kExMdNoInstrument},
      {"numeric change price", ex_md_update(R"(["buy",1,"1"])"), kExMdNoInstrument},
      {"no product", R"({"type":"l2update","changes":[]})", kExMdNoInstrument},
      {"empty product", R"({"type":"heartbeat","product_id":"","last_trade_id":1})",
       kExMdNoInstrument},
      {"numeric type", R"({"type":5,"product_id":"BTC-USD"})", kExMdNoInstrument},
      {"cut short", head + R"("bids":[["1","1"]])", kExMdNoInstrument},
      {"two roots", head + R"("asks":[["1","1"]]}{})", kExMdNoInstrument},
      {"an array", R"([{"type":"heartbeat"}])", kExMdNoInstrument},
  };
  uint64_t malformed = 0;
  for (const Case& c : cases) {
    // The same reader takes all the cases in turn, so anything a rejected frame left behind would
    // show up in the next result.
    const MdFrame r = read(c.json);
    EXPECT_EQ(r.outcome, kExMdMalformed) << c.name;
    EXPECT_EQ(r.instrument, c.instrument) << c.name;
    EXPECT_EQ(r.event_bytes, 0u) << c.name;
    EXPECT_EQ(r.event_count, 0u) << c.name;
    // Checked after each frame, so a case that is counted twice or not at all is reported under
    // its own name instead of in a final total.
    EXPECT_EQ(reader->counters.malformed, ++malformed) << c.name;
  }
  // A rejected frame may not also be counted as a snapshot or an update.
  EXPECT_EQ(reader->counters.snapshots + reader->counters.updates, 0u);
}

// Update changes come in no price order, so the reader has to select the best 1,024 by price and
// still write them in the order they arrived. Here i = 0 gives price 0 and is dropped, i = 1 gives
// 1919 and becomes level 0, and i = 2 gives 15,838 mod 2000 = 1838 and becomes level 1.
TEST_F(ExMdFrames, UpdateKeepsThe1024HighestBidsInOrderAndSetsFlag64) {
  // Prices 0..1999 scattered, every one once: the 1,024 highest are 976..1999.
  const auto price = [](std::size_t i) { return int64_t((i * 7919) % 2000); };
  const MdFrame r =
      read(ex_md_update(ex_md_changes("buy", 2000, price) + R"(,["sell","3000","1"])"));
  ASSERT_EQ(r.outcome, kExMdEvent);
  EXPECT_EQ(r.event_type, 1);
  EXPECT_EQ(buffer[4], 1);
  // 64 marks reduced bids. The ask side held a single change and was not reduced, so 128 is not
  // set.
  EXPECT_EQ(buffer[7], 64);
  EXPECT_EQ(at<uint32_t>(64), 1024u);
  EXPECT_EQ(at<uint32_t>(68), 1u);
  // Walks the input again, skips what falls under the threshold of 976, and expects the remainder
  // at consecutive levels.
  uint32_t kept = 0;
  for (std::size_t i = 0; i < 2000; ++i) {
    if (price(i) < 976) continue;
    ASSERT_LT(kept, 1024u);
    EXPECT_EQ(price_at(kept), price(i) * 100'000'000) << i;
    ++kept;
  }
  EXPECT_EQ(kept, 1024u);
  // The ask follows directly behind the 1,024 bids that were kept, not behind the 2,000 that were
  // sent.
  EXPECT_EQ(price_at(1024), 3000 * 100'000'000LL);
  EXPECT_EQ(r.event_bytes, book_event_length(1025));
  EXPECT_EQ(reader->counters.reduced_updates, 1u);
  EXPECT_EQ(reader->counters.updates, 1u);
}

// For asks the lowest prices win. Asks 0 to 999 all stay, which leaves 1,024 - 1,000 = 24 places
// for the 100 asks at 1500. Those places go to the earliest ones.
TEST_F(ExMdFrames, UpdateAsksAtTheThresholdGoFirstComeFirstServed) {
  // 1,100 asks: 1,000 below 500, then 200 at 500 of which the first 24 fit.
  const auto price = [](std::size_t i) { return i < 1000 ? int64_t(i) : int64_t(500 + 1000); };
  std::string changes = ex_md_changes("sell", 1000, price);
  // The sizes run from 1 to 100 so that asks of equal price can be told apart.
  for (int i = 0; i < 100; ++i) changes += R"(,["sell","1500",")" + std::to_string(i + 1) + "\"]";
  const MdFrame r = read(ex_md_update(changes));
  ASSERT_EQ(r.outcome, kExMdEvent);
  EXPECT_EQ(buffer[7], 128);
  EXPECT_EQ(at<uint32_t>(64), 0u);
  ASSERT_EQ(at<uint32_t>(68), 1024u);
  for (uint32_t i = 1000; i < 1024; ++i) {
    EXPECT_EQ(price_at(i), 1500 * 100'000'000LL);
    // Level 1000 must have size 1 and level 1023 size 24, which shows that the first 24 arrivals
    // were taken and in order.
    EXPECT_EQ(size_at(i), int64_t(i - 999) * 100'000'000) << i;
  }
}

// The limit of 16,384 applies to the changes of one side before the selection of 1,024. Going past
// it gives no event at all, but the result still names the product, so a caller can tell whose
// book has missed an update.
TEST_F(ExMdFrames, MoreThan16384ChangesOnASideDropTheUpdate) {
  const MdFrame r =
      read(ex_md_update(ex_md_changes("sell", 16385, [](std::size_t i) { return int64_t(i); })));
  EXPECT_EQ(r.outcome, kExMdTooManyChanges);
  EXPECT_EQ(r.instrument, kExMdBtc);
  EXPECT_EQ(r.event_bytes, 0u);
  EXPECT_EQ(reader->counters.too_many_changes, 1u);
  EXPECT_EQ(reader->counters.updates, 0u);
  // 16,384 are still an update; and the reader is sound after the overflow.
  const MdFrame ok =
      read(ex_md_update(ex_md_changes("sell", 16384, [](std::size_t i) { return int64_t(i); })));
  ASSERT_EQ(ok.outcome, kExMdEvent);
  EXPECT_EQ(at<uint32_t>(68), 1024u);
  // With no bids the asks begin at level 0, and the 1,024 lowest of 0 to 16,383 are 0 to 1023.
  EXPECT_EQ(price_at(1023), 1023 * 100'000'000LL);
}

// Repeated members are treated differently by type. Changes accumulate over both arrays, giving
// bids 1 and 3 and then ask 2. A second bids array replaces the first, so 9 and 8 vanish and only
// 7 is left.
TEST_F(ExMdFrames, SecondChangesArrayAddsAndSecondBidsArrayStartsAgain) {
  const MdFrame u = read(R"({"type":"l2update","product_id":"BTC-USD","changes":[["buy","1","0"]],)"
                         R"("changes":[["sell","2","1"],["buy","3","1"]]})");
  ASSERT_EQ(u.outcome, kExMdEvent);
  EXPECT_EQ(at<uint32_t>(64), 2u);
  EXPECT_EQ(at<uint32_t>(68), 1u);
  EXPECT_EQ(price_at(0), 100'000'000);
  // A change of size zero is a valid change and has to reach the event, not be filtered out.
  EXPECT_EQ(size_at(0), 0);
  EXPECT_EQ(price_at(1), 300'000'000);
  EXPECT_EQ(price_at(2), 200'000'000);
  const MdFrame s =
      read(R"({"type":"snapshot","product_id":"BTC-USD","bids":[["9","1"],["8","1"]],)"
           R"("bids":[["7","1"]]})");
  ASSERT_EQ(s.outcome, kExMdEvent);
  EXPECT_EQ(at<uint32_t>(64), 1u);
  EXPECT_EQ(price_at(0), 700'000'000);
}

// Pins the layout of a trade event. The trade id appears at offset 24 and again at 80, price and
// size stand at 64 and 72 in units of 0.00000001, and byte 88 is 1 for "buy" and 0 for "sell".
TEST_F(ExMdFrames, MatchIsATradeEvent) {
  const MdFrame r = read(ex_md_match("10", "buy"));
  ASSERT_EQ(r.outcome, kExMdEvent);
  EXPECT_EQ(r.event_type, 4);
  EXPECT_EQ(r.event_bytes, 128u);
  EXPECT_EQ(r.instrument, kExMdEth);
  EXPECT_EQ(r.trade_id, 10u);
  EXPECT_EQ(at<uint32_t>(0), 128u);
  EXPECT_EQ(buffer[4], 4);
  EXPECT_EQ(buffer[5], 1);
  EXPECT_EQ(buffer[6], kExMdVenue);
  EXPECT_EQ(buffer[7], 0);
  EXPECT_EQ(at<uint32_t>(8), kExMdEth);
  EXPECT_EQ(at<uint64_t>(24), 10u);
  EXPECT_EQ(at<int64_t>(32), parse_utc_timestamp_ns(kExMdTime));
  EXPECT_EQ(at<int64_t>(40), kExMdWall);
  EXPECT_EQ(at<uint64_t>(48), kExMdTsc);
  EXPECT_EQ(at<uint64_t>(56), 0u);
  EXPECT_EQ(at<int64_t>(64), 40'023'000'000);
  EXPECT_EQ(at<int64_t>(72), 523'512'000);
  EXPECT_EQ(at<uint64_t>(80), 10u);
  EXPECT_EQ(buffer[88], 1);
  EXPECT_EQ(buffer[89], 0xA5);  // not the reader's
  // The largest 64-bit id must survive whole. This read also replaces the buffer with a "sell"
  // match, which the next line looks at.
  EXPECT_EQ(read(ex_md_match("18446744073709551615")).trade_id, 18446744073709551615u);
  EXPECT_EQ(buffer[88], 0);
  EXPECT_EQ(reader->counters.trades, 2u);
}

// A match that is not read publishes nothing; once the product is known it is named.
TEST_F(ExMdFrames, BadMatchesAreMalformed) {
  struct Case {
    std::string json;
    uint64_t trade_id;
  };
  // A trade id has to be a plain unsigned integer that fits 64 bits: quotes, a fraction, a sign,
  // an exponent or a leading zero reject it, and the result then reports 0. If the id was read and
  // another member is at fault, as with "Buy", the id is still reported. ETH-USD is named in both
  // situations.
  const Case cases[] = {
      {ex_md_match("\"10\""), 0},
      {ex_md_match("1.0"), 0},
      {ex_md_match("-1"), 0},
      {ex_md_match("1e3"), 0},
      {ex_md_match("01"), 0},
      {ex_md_match("18446744073709551616"), 0},
      {ex_md_match("null"), 0},
      {ex_md_match("10", "Buy"), 10},
      {R"({"type":"match","product_id":"ETH-USD","price":"1","size":"1","side":"buy"})", 0},
      {R"({"type":"match","trade_id":3,"product_id":"ETH-USD","price":1,"size":"1","side":"buy"})",
       3},
      {R"({"type":"match","trade_id":3,"product_id":"ETH-USD","price":"1","size":"x","side":"buy"})",
       3},
  };
  for (const Case& c : cases) {
    const MdFrame r = read(c.json);
    EXPECT_EQ(r.outcome, kExMdMalformed) << c.json;
    EXPECT_EQ(r.instrument, kExMdEth) << c.json;
    EXPECT_EQ(r.trade_id, c.trade_id) << c.json;
    EXPECT_EQ(r.event_bytes, 0u) << c.json;
  }
  EXPECT_EQ(reader->counters.trades, 0u);
  EXPECT_EQ(reader->counters.malformed, std::size(cases));
}

// These frames make no event, but they carry the product and its last trade id. A heartbeat may
// give that id as last_trade_id or as trade_id. A last_match has its own control kind and counts
// under control_replies, not under trades.
TEST_F(ExMdFrames, HeartbeatAndLastMatchCarryTheTradeId) {
  MdFrame r = read(R"({"type":"heartbeat","sequence":90,"last_trade_id":20,"product_id":"BTC-USD",)"
                   R"("time":"2014-11-07T08:19:28.464459Z"})");
  EXPECT_EQ(r.outcome, kExMdControl);
  EXPECT_EQ(r.control, kExMdControlHeartbeat);
  EXPECT_EQ(r.instrument, kExMdBtc);
  EXPECT_EQ(r.trade_id, 20u);
  r = read(R"({"type":"heartbeat","trade_id":21,"product_id":"BTC-USD"})");
  EXPECT_EQ(r.control, kExMdControlHeartbeat);
  EXPECT_EQ(r.trade_id, 21u);
  r = read(R"({"type":"last_match","trade_id":7,"product_id":"ETH-USD"})");
  EXPECT_EQ(r.outcome, kExMdControl);
  EXPECT_EQ(r.control, kExMdControlLastMatch);
  EXPECT_EQ(r.instrument, kExMdEth);
  EXPECT_EQ(r.trade_id, 7u);
  EXPECT_EQ(reader->counters.heartbeats, 2u);
  EXPECT_EQ(reader->counters.control_replies, 1u);

  r = read(R"({"type":"heartbeat","last_trade_id":20})");
  EXPECT_EQ(r.outcome, kExMdMalformed);
  EXPECT_EQ(r.instrument, kExMdNoInstrument);
  // The product is read before the missing id is found to be a fault, so it is named here, unlike
  // in the frame above that has none.
  r = read(R"({"type":"heartbeat","product_id":"BTC-USD"})");
  EXPECT_EQ(r.outcome, kExMdMalformed);
  EXPECT_EQ(r.instrument, kExMdBtc);
  r = read(R"({"type":"heartbeat","last_trade_id":"20","product_id":"BTC-USD"})");
  EXPECT_EQ(r.outcome, kExMdMalformed);
  // DOGE-USD is in the index nowhere, SOL-USD only under another venue. Both are unknown products,
  // counted apart from malformed frames.
  for (const char* product : {"DOGE-USD", "SOL-USD"}) {
    r = read(std::string(R"({"type":"heartbeat","last_trade_id":20,"product_id":")") + product +
             "\"}");
    EXPECT_EQ(r.outcome, kExMdUnknownProduct) << product;
    EXPECT_EQ(r.instrument, kExMdNoInstrument) << product;
  }
  EXPECT_EQ(reader->counters.unknown_products, 2u);
  EXPECT_EQ(reader->counters.malformed, 3u);
}

// The log and the error table read the texts, not their JSON escapes.
TEST_F(ExMdFrames, ErrorTextsAreUnescaped) {
  const MdFrame r = read(
      R"({"type":"error","message":"Failed to \"subscribe\"","reason":"ETH\u002dXYZ a\/b\\c"})");
  EXPECT_EQ(r.outcome, kExMdRefused);
  EXPECT_EQ(r.control, kExMdControlError);
  EXPECT_EQ(r.message, "Failed to \"subscribe\"");
  EXPECT_EQ(r.reason, "ETH-XYZ a/b\\c");
}

TEST_F(ExMdFrames, RepliesAndOtherTypes) {
  MdFrame r = read(
      R"({"type":"error","message":"Failed to subscribe","reason":"ETH-XYZ is not a valid product"})");
  EXPECT_EQ(r.outcome, kExMdRefused);
  EXPECT_EQ(r.control, kExMdControlError);
  EXPECT_EQ(r.instrument, kExMdNoInstrument);
  EXPECT_EQ(r.message, "Failed to subscribe");
  EXPECT_EQ(r.reason, "ETH-XYZ is not a valid product");
  // A message that is not a string is left empty and does not make the reply malformed.
  r = read(
      R"({"type":"subscriptions","channels":[{"name":"matches","product_ids":["BTC-USD"]}],"message":5})");
  EXPECT_EQ(r.outcome, kExMdControl);
  EXPECT_EQ(r.control, kExMdControlSubscriptions);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(reader->counters.control_replies, 2u);
  // Copied so that the ticker frame's effect can be checked as differences from the counts so far.
  const ExMdCounters before = reader->counters;
  // An unhandled type is passed over without judging its members: the numeric price raises no
  // error, and the product is not named although the index knows it.
  r = read(R"({"type":"ticker","product_id":"BTC-USD","price":1})");
  EXPECT_EQ(r.outcome, kExMdControl);
  EXPECT_EQ(r.control, kExMdControlNone);
  EXPECT_EQ(r.instrument, kExMdNoInstrument);
  EXPECT_EQ(reader->counters.unknown_types, before.unknown_types + 1);
  EXPECT_EQ(reader->counters.malformed, before.malformed);
  EXPECT_EQ(reader->counters.frames, before.frames + 1);
  // A byte-order mark is skipped.
  r = read("\xEF\xBB\xBF{\"type\":\"last_match\",\"trade_id\":1,\"product_id\":\"BTC-USD\"}");
  EXPECT_EQ(r.control, kExMdControlLastMatch);
}

// 5,000 changes come to roughly 94,000 bytes, more than the 65,536 the reader was built with, so
// the parser has to grow on the first read.
TEST_F(ExMdFrames, AFrameLargerThanTheParserGrowsItOnceAndStaysInPlace) {
  // The parser's walk (the text pass would not need the parser).
  reader->text_path = false;
  // Larger than the 64 KiB the test reader was prepared for.
  const std::string big =
      ex_md_update(ex_md_changes("buy", 5000, [](std::size_t i) { return int64_t(i); }));
  ASSERT_GT(big.size(), std::size_t{1} << 16);
  ASSERT_EQ(read(big).outcome, kExMdEvent);
  EXPECT_EQ(at<uint32_t>(64), 1024u);
  // The highest 1,024 of 0 to 4999 begin at 5000 - 1024 = 3976.
  EXPECT_EQ(price_at(0), 3976 * 100'000'000LL);
  const std::size_t grown = reader->parser.capacity();
  EXPECT_GE(grown, big.size());
  // Taken after the first read, when growth is done. An unchanged address and capacity after the
  // second read show that a repeated large frame needs no new storage.
  const BookLevel* spill = reader->bid_spill.data();
  // The same frame again: neither the parser nor the spill area is replaced.
  ASSERT_EQ(read(big).outcome, kExMdEvent);
  EXPECT_EQ(reader->parser.capacity(), grown);
  EXPECT_EQ(reader->bid_spill.data(), spill);
  EXPECT_EQ(price_at(1023), 4999 * 100'000'000LL);
}

// ---- the text pass beside the parser's walk ----

// A frame's result, with its texts kept past the reader.
struct ExMdRun {
  // Compare message and reason through the strings below, not through r, because the reader that
  // produced r is gone once ex_md_run returns.
  MdFrame r;
  ExMdCounters counters;
  std::string message, reason;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kExMdEventBytes + 64, 0xA5);
};

// One frame through a fresh reader, with or without the text pass; previous frames first
// (a reader's spill areas and buffer then hold what they left).
ExMdRun ex_md_run(const InstrumentIndex& index, bool text_path, const std::string& json,
                  const std::vector<std::string>& before = {}) {
  auto reader = std::make_unique<MdReader>(index, kExMdVenue, std::size_t{1} << 16);
  reader->text_path = text_path;
  ExMdRun run;
  std::string text;
  // Runs through the earlier frames and then, at i == before.size(), the frame under test. The
  // result is overwritten each time, so only the last one is returned, while the counters cover
  // the whole run. The buffer is not refilled between frames.
  for (std::size_t i = 0; i <= before.size(); ++i) {
    const std::string& frame = i < before.size() ? before[i] : json;
    text = frame;
    text.append(kExMdFramePadding, '\0');
    run.r = read_md_frame(*reader, frame.size(), text.data(), kExMdWall, kExMdTsc,
                          run.buffer.data(), kExMdEventBytes);
  }
  run.counters = reader->counters;
  run.message = std::string(run.r.message);
  run.reason = std::string(run.r.reason);
  return run;
}

// Whether the text pass alone takes the frame (false: it hands it to the parser).
bool ex_md_text_takes(const InstrumentIndex& index, const std::string& json) {
  MdReader reader(index, kExMdVenue, std::size_t{1} << 16);
  std::string text = json;
  text.append(kExMdFramePadding, '\0');
  std::vector<uint8_t> buffer(kExMdEventBytes);
  ex_md::Frame f;
  f.bids.at = buffer.data() + kBookEventHeadBytes;
  f.asks.at = buffer.data() + kExMdAskOffset;
  f.bid_changes = ExMdSideList{f.bids.at, &reader.bid_spill, 0, false};
  f.ask_changes = ExMdSideList{f.asks.at, &reader.ask_spill, 0, false};
  return ex_md::scan_frame(f, json.size(), text.data());
}

TEST_F(ExMdFrames, TextPassAndParserGiveTheSameAnswer) {
  struct Case {
    const char* name;
    std::string json;
    bool text_takes;  // in the compact form the text pass reads
  };
  const std::string snap = R"({"type":"snapshot","product_id":"BTC-USD",)";
  const auto falling = [](std::size_t i) { return 50'000 - int64_t(i); };
  const auto rising = [](std::size_t i) { return 60'000 + int64_t(i); };
  const auto scattered = [](std::size_t i) { return int64_t((i * 7919) % 2000); };
  const std::string full_side = ex_md_levels(1024, falling);
  const std::string heartbeat =
      R"({"type":"heartbeat","sequence":90,"last_trade_id":20,"product_id":"BTC-USD",)"
      R"("time":"2014-11-07T08:19:28.464459Z"})";
  // The first group is compact text whose values the text pass can judge alone, including frames
  // that end in an error. The second group holds blanks, escapes, odd number forms, misordered
  // levels and broken JSON, which it must decline so that the parser decides. A change in what the
  // text pass takes has to be matched by the flag here.
  std::vector<Case> cases = {
      {"snapshot",
       R"({"type":"snapshot","product_id":"BTC-USD","asks":[["10101.10","0.45054140"],)"
       R"(["10102.55","0.57753524"]],"bids":[["10101.00","0.1"],["10100","12345678.9"]],)"
       R"("time":"2019-08-14T20:42:27.265Z"})",
       true},
      {"snapshot 1024 a side",
       snap + R"("bids":)" + ex_md_levels(1024, falling) + R"(,"asks":)" +
           ex_md_levels(1024, rising) + "}",
       true},
      {"snapshot cut at 1024", snap + R"("bids":)" + ex_md_levels(1500, falling) + "}", true},
      {"only asks, time last",
       R"({"asks":[["1","2"]],"product_id":"ETH-USD","time":"x",)"
       R"("type":"snapshot"})",
       true},
      {"second bids start again", snap + R"("bids":[["9","1"],["8","1"]],"bids":[["7","1"]]})",
       true},
      {"snapshot of an unknown product",
       R"({"type":"snapshot","product_id":"DOGE-USD",)"
       R"("bids":[["1","1"]]})",
       true},
      {"snapshot with changes", snap + R"("bids":[["1","1"]],"changes":[]})", true},
      {"snapshot without levels", snap + R"("sequence":1})", true},
      {"update", ex_md_update(R"(["buy","10101.80000000","0.162567"],["sell","1","0"])"), true},
      {"update of 2000 bids", ex_md_update(ex_md_changes("buy", 2000, scattered)), true},
      {"update past 16384",
       ex_md_update(ex_md_changes("sell", 16385, [](std::size_t i) { return int64_t(i); })), true},
      {"second changes add",
       R"({"type":"l2update","product_id":"BTC-USD","changes":)"
       R"([["buy","1","0"]],"changes":[["sell","2","1"],["buy","3","1"]]})",
       true},
      {"update without product", R"({"type":"l2update","changes":[["buy","1","1"]]})", true},
      {"update with bids", ex_md_update(R"(["buy","1","1"]],"bids":[["1","1"])"), true},
      {"plain decimals",
       ex_md_update(R"(["buy","0","0.5"],["buy","0.12345678","12345678.9"],)"
                    R"(["sell","9999999999","0.00000001"],["sell","123.4","1234567890.1"])"),
       true},
      {"eleven digits", ex_md_update(R"(["sell","12345678901","1"])"), true},
      {"point without digits", ex_md_update(R"(["sell","1","7."])"), true},
      {"nine fraction digits", ex_md_update(R"(["sell","1","1.100000000"])"), true},
      {"plus sign", ex_md_update(R"(["sell","+5","1"])"), true},
      {"leading zero", ex_md_update(R"(["sell","1","05"])"), true},
      {"match", ex_md_match("10", "buy"), true},
      {"match of the largest id", ex_md_match("18446744073709551615"), true},
      {"match with a bad side", ex_md_match("10", "Buy"), true},
      {"match without price",
       R"({"type":"match","trade_id":3,"product_id":"ETH-USD",)"
       R"("size":"1","side":"buy"})",
       true},
      {"match with a bad size",
       R"({"type":"match","trade_id":3,"product_id":"ETH-USD",)"
       R"("price":"1","size":"x","side":"buy"})",
       true},
      {"heartbeat", heartbeat, true},
      {"heartbeat without product", R"({"type":"heartbeat","last_trade_id":20})", true},
      {"last_match", R"({"type":"last_match","trade_id":7,"product_id":"ETH-USD"})", true},
      {"heartbeat of an unknown product",
       R"({"type":"heartbeat","last_trade_id":20,"product_id":"SOL-USD"})", true},
      // Forms the text pass leaves to the parser.
      {"equal bids", snap + R"("bids":[["101","1"],["100","1"],["100","1"]]})", false},
      {"rising bids", snap + R"("bids":[["100","1"],["101","1"]]})", false},
      {"bad price", snap + R"("bids":[["1x","1"]]})", false},
      {"numeric size", snap + R"("bids":[["1",1]]})", false},
      {"three-string level", snap + R"("bids":[["1","1","x"]]})", false},
      {"empty level", snap + R"("bids":[[]]})", false},
      {"bids not an array", snap + R"("bids":{}})", false},
      {"number past the cut",
       snap + R"("bids":)" + full_side.substr(0, full_side.size() - 1) + R"(,["1",2]]})", false},
      {"capital side", ex_md_update(R"(["BUY","1","1"])"), false},
      {"two-string change", ex_md_update(R"(["buy","1"])"), false},
      {"four-string change", ex_md_update(R"(["buy","1","1","x"])"), false},
      {"numeric change price", ex_md_update(R"(["buy",1,"1"])"), false},
      {"bad change size", ex_md_update(R"(["buy","1","1..0"])"), false},
      {"exponent", ex_md_update(R"(["buy","1e2","1"])"), false},
      {"trade id a string", ex_md_match("\"10\""), false},
      {"trade id 1.0", ex_md_match("1.0"), false},
      {"trade id -1", ex_md_match("-1"), false},
      {"trade id 01", ex_md_match("01"), false},
      {"trade id past 64 bits", ex_md_match("18446744073709551616"), false},
      {"numeric price",
       R"({"type":"match","trade_id":3,"product_id":"ETH-USD","price":1,)"
       R"("size":"1","side":"buy"})",
       false},
      {"negative sequence",
       R"({"type":"heartbeat","sequence":-1,"last_trade_id":20,)"
       R"("product_id":"BTC-USD"})",
       false},
      {"null member", R"({"type":"match","x":null,"trade_id":1,"product_id":"ETH-USD"})", false},
      {"numeric type", R"({"type":5,"product_id":"BTC-USD"})", false},
      {"error", R"({"type":"error","message":"Failed to subscribe","reason":"bad"})", false},
      {"subscriptions", R"({"type":"subscriptions","channels":[]})", false},
      {"ticker", R"({"type":"ticker","product_id":"BTC-USD","price":"1"})", false},
      {"no type", R"({"product_id":"BTC-USD","last_trade_id":1})", false},
      {"blanks", R"({ "type": "heartbeat", "last_trade_id": 1, "product_id": "BTC-USD" })", false},
      {"blank behind the frame", heartbeat + " ", false},
      {"escaped key", R"({"type":"heartbeat","last_trade\u005fid":1,"product_id":"BTC-USD"})",
       false},
      {"escaped product", R"({"type":"heartbeat","last_trade_id":1,"product_id":"BTC\u002dUSD"})",
       false},
      {"non-ASCII string", "{\"type\":\"match\",\"x\":\"\xC3\xA9\",\"trade_id\":1}", false},
      {"escape in a long string",
       R"({"type":"match","maker_order_id":"aaaaaaaaaaaaaaaa1,\"trade_id\":5,"product_id":"ETH-USD"})",
       false},
      {"cut short", heartbeat.substr(0, heartbeat.size() - 1), false},
      {"cut inside a price", ex_md_update(R"(["buy","10101.8)").substr(0, 70), false},
      {"two roots", heartbeat + "{}", false},
      {"an array", R"([{"type":"heartbeat"}])", false},
      {"empty object", "{}", false},
  };
  // A frame read after others: what they left in the buffer and the spill areas is not
  // taken up.
  const std::vector<std::string> earlier = {
      ex_md_update(ex_md_changes("buy", 1500, scattered)),
      snap + R"("bids":)" + ex_md_levels(1024, falling) + "}"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this check a text pass that declined every frame would go unnoticed, since both runs
    // below would then use the parser and agree.
    EXPECT_EQ(ex_md_text_takes(index, c.json), c.text_takes);
    // Four runs per case: each path with a fresh reader, and again after an update of 1,500 bids
    // and a snapshot of 1,024 bids have left their data behind.
    for (const bool after_others : {false, true}) {
      const std::vector<std::string> before = after_others ? earlier : std::vector<std::string>{};
      const ExMdRun text = ex_md_run(index, true, c.json, before);
      const ExMdRun parser = ex_md_run(index, false, c.json, before);
      EXPECT_EQ(text.r.outcome, parser.r.outcome);
      EXPECT_EQ(text.r.event_type, parser.r.event_type);
      EXPECT_EQ(text.r.reserved, parser.r.reserved);
      EXPECT_EQ(text.r.event_count, parser.r.event_count);
      EXPECT_EQ(text.r.control, parser.r.control);
      EXPECT_EQ(text.r.instrument, parser.r.instrument);
      EXPECT_EQ(text.r.trade_id, parser.r.trade_id);
      EXPECT_EQ(text.message, parser.message);
      EXPECT_EQ(text.reason, parser.reason);
      // Compares the counters as one block of bytes, so a counter added later is covered as well.
      // Padding inside the struct would be compared too.
      EXPECT_EQ(std::memcmp(&text.counters, &parser.counters, sizeof(ExMdCounters)), 0);
      EXPECT_EQ(text.counters.frames, before.size() + 1);
      // Must hold before the bytes are compared, as this length bounds the range. For a frame
      // without an event it is 0 and the comparison is over an empty range.
      ASSERT_EQ(text.r.event_bytes, parser.r.event_bytes);
      EXPECT_TRUE(std::equal(text.buffer.begin(), text.buffer.begin() + text.r.event_bytes,
                             parser.buffer.begin()));
      // Nothing past the event buffer on either path.
      EXPECT_TRUE(std::all_of(text.buffer.begin() + kExMdEventBytes, text.buffer.end(),
                              [](uint8_t b) { return b == 0xA5; }));
    }
  }
}

// The expected values are written out as numbers here, so a mistake shared by both paths would
// still be caught. For example, "10101.80000000" is 1,010,180,000,000 and "0.162567" is
// 16,256,700.
TEST_F(ExMdFrames, TextPassReadsTheVenuesFramesAsTheyAre) {
  // The venue's own shapes, read by the text pass alone: what the parser's walk gives.
  const MdFrame u = read(
      R"({"type":"l2update","product_id":"BTC-USD","changes":[["buy","10101.80000000","0.162567"],)"
      R"(["sell","10102.5","0"]],"time":"2019-08-14T20:42:27.265Z"})");
  ASSERT_EQ(u.outcome, kExMdEvent);
  EXPECT_EQ(at<uint32_t>(64), 1u);
  EXPECT_EQ(at<uint32_t>(68), 1u);
  EXPECT_EQ(price_at(0), 1'010'180'000'000);
  EXPECT_EQ(size_at(0), 16'256'700);
  EXPECT_EQ(price_at(1), 1'010'250'000'000);
  // The size "0" of the sell change is kept as 0 in the event.
  EXPECT_EQ(size_at(1), 0);
  EXPECT_EQ(at<int64_t>(32), parse_utc_timestamp_ns("2019-08-14T20:42:27.265Z"));
  const MdFrame m = read(
      R"({"type":"match","trade_id":10,"sequence":50,"maker_order_id":"ac928c66-ca53-498f-9c13-a110027a60e8",)"
      R"("taker_order_id":"132fb6ae-456b-4654-b4e0-d681ac05cea1","time":"2014-11-07T08:19:27.028459Z",)"
      R"("product_id":"BTC-USD","size":"5.23512","price":"400.23","side":"sell"})");
  ASSERT_EQ(m.outcome, kExMdEvent);
  EXPECT_EQ(m.trade_id, 10u);
  EXPECT_EQ(m.instrument, kExMdBtc);
  EXPECT_EQ(at<int64_t>(64), 40'023'000'000);
  EXPECT_EQ(at<int64_t>(72), 523'512'000);
  EXPECT_EQ(buffer[88], 0);
  EXPECT_EQ(at<int64_t>(32), parse_utc_timestamp_ns("2014-11-07T08:19:27.028459Z"));
  EXPECT_EQ(reader->counters.frames, 2u);
  EXPECT_EQ(reader->counters.updates, 1u);
  EXPECT_EQ(reader->counters.trades, 1u);
}

// A time that cannot be used does not reject the trade; the event then carries 0. The list mixes
// fractions of one second, changed separators, missing or trailing characters and a month 13, with
// good times in between, so that a value remembered from the frame before cannot stand in for a
// different text.
TEST_F(ExMdFrames, EventTimeIsTheClockReadersOwn) {
  // In this order through one reader, so that a second read for the frame before is taken
  // up again only where it is the same: each as parse_utc_timestamp_ns reads the text.
  const char* const times[] = {
      "2014-11-07T08:19:27.028459Z",
      "2014-11-07T08:19:27.9Z",
      "2014-11-07T08:19:27.123456789123Z",
      "2014-11-07T08:19:28.5Z",
      "2014-11-07 08:19:28.5Z",
      "2014-11-07T08:19:28Z",
      "2014-11-07T08:19:28.Z",
      "2014-11-07T08:19:28.5",
      "2014-11-07T08:19:28.5Zjunk",
      "2014-11-07T08:19:28.5x",
      "2014-13-07T08:19:28.5Z",
      "2014-11-07T08:19:28.5Z",
      "1969-12-31T23:59:59.5Z",
      "2262-04-11T23:47:16.854775807Z",
      "2262-04-11T23:47:16.854775808Z",
      "2262-04-11T23:47:16.854775807Z",
      "2262-04-11T23:47:17.1Z",
      "yesterday",
      "",
  };
  for (const char* t : times) {
    SCOPED_TRACE(t);
    // Negative results, such as a time before 1970 or a failed parse, are raised to 0, so a
    // consumer sees no negative event time.
    const int64_t want = std::max<int64_t>(parse_utc_timestamp_ns(t), 0);
    const MdFrame r = read(R"({"type":"match","trade_id":1,"product_id":"BTC-USD","price":"1",)"
                           R"("size":"1","side":"buy","time":")" +
                           std::string(t) + R"("})");
    ASSERT_EQ(r.outcome, kExMdEvent);
    EXPECT_EQ(at<int64_t>(32), want);
  }
  EXPECT_EQ(at<int64_t>(32), 0);
  // This is the last nanosecond that fits a signed 64-bit count from 1970, 9,223,372,036.854775807
  // seconds. One nanosecond more must be refused with a negative value and not wrap into a
  // believable time.
  EXPECT_GT(parse_utc_timestamp_ns("2262-04-11T23:47:16.854775807Z"), 0);
  EXPECT_LT(parse_utc_timestamp_ns("2262-04-11T23:47:16.854775808Z"), 0);
}

// The second argument picks the book channel, 0 for level2_batch and 1 for level2, and leaves
// matches and heartbeat as they are. The texts are compared in full, so member order counts too.
TEST(ExMdTexts, SubscribeAndResubscribeTexts) {
  const std::string_view products[] = {"BTC-USD", "ETH-USD"};
  EXPECT_EQ(exchange_md_subscribe_text(products, 0),
            R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],)"
            R"("channels":["level2_batch","matches","heartbeat"]})");
  EXPECT_EQ(exchange_md_subscribe_text(products, 1),
            R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],)"
            R"("channels":["level2","matches","heartbeat"]})");
  // Gives two requests, unsubscribe at index 0 and subscribe at index 1. Both name a single
  // product and just the book channel, so the product's matches and heartbeat subscriptions are
  // not part of the exchange.
  const auto again = exchange_md_resubscribe_texts("ETH-USD", 0);
  EXPECT_EQ(again[0],
            R"({"type":"unsubscribe","product_ids":["ETH-USD"],"channels":["level2_batch"]})");
  EXPECT_EQ(again[1],
            R"({"type":"subscribe","product_ids":["ETH-USD"],"channels":["level2_batch"]})");
  EXPECT_EQ(exchange_md_resubscribe_texts("BTC-USD", 1)[1],
            R"({"type":"subscribe","product_ids":["BTC-USD"],"channels":["level2"]})");
}

}  // namespace
}  // namespace quovix::venues::coinbase
