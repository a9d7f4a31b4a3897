// The Lighter md frame reader over the venue's documented messages: the bytes of every
// event at their documented offsets, the faults that make a frame malformed (table), the
// values that are read rather than refused, the level limit, the channel's market, the
// subscription text, no allocation once warm, and a seeded stream of generated books read
// by both paths and checked against the generator's own levels.

#include "venues/lighter/md_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_count.hpp"

namespace quovix::venues::lighter {
namespace lmd_frames_test {
namespace {

constexpr uint8_t kVenue = 6;
// The market index the channel names carry. Rig's table maps it to kInstrument, a different
// number, so mixing up the two would show.
constexpr uint32_t kMarket = 7;
constexpr uint32_t kInstrument = 3;
// Its digits below the second differ from those of the message times used here, so an event that
// swapped receive time and venue time would fail.
constexpr int64_t kWall = 1'700'000'000'555'000'001;
constexpr uint64_t kTsc = 987'654'321;
// Fills the output before each read. A byte the reader forgets to write then shows as 0xA5 where
// the tests expect zero.
constexpr uint8_t kPoison = 0xA5;

// Copies the bytes out, because an offset into a byte buffer holds no T object to refer to. The
// value is taken in the machine's own byte order.
template <class T>
T load(const uint8_t* p, std::size_t at) {
  T v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

// Has 64 bytes more than the capacity the tests pass to the reader.
struct alignas(64) Arena {
  uint8_t bytes[kMdEventBytes + 64];
};

// One reader; every frame is read twice, by the text pass and by the parser alone, and
// the two must agree to the byte.
struct Rig {
  // The position is the venue's market and the value the instrument, with -1 for unmapped. Market
  // 2 maps to instrument 0, so 0 is a valid instrument and cannot stand for "none". The table has
  // nine entries, which makes market 900 lie past its end.
  Rig() : markets{-1, -1, 0, -1, -1, -1, -1, static_cast<int32_t>(kInstrument), 9} {
    reader = std::make_unique<MdReader>(markets, kVenue);
  }

  // Poisons the output, copies the frame and appends the padding, but passes json.size() as the
  // length, so the padding does not count as part of the frame. The copy lives in the text member
  // and is overwritten by the next read.
  MdFrame read_one(const std::string& json, bool text_path, Arena& out) {
    std::memset(out.bytes, kPoison, sizeof out.bytes);
    text.assign(json);
    text.append(kMdFramePadding, '\0');
    reader->text_path = text_path;
    return read_md_frame(*reader, json.size(), text.data(), kWall, kTsc, out.bytes, kMdEventBytes);
  }

  // The parser alone writes to other, then the text pass writes to arena, so ev() shows the second
  // result. Both reads share one reader and its counters: a frame counts twice by outcome, while
  // text_pass can rise by one at most.
  MdFrame read(const std::string& json) {
    const MdFrame parsed = read_one(json, false, *other);
    const MdFrame r = read_one(json, true, *arena);
    EXPECT_EQ(r.outcome, parsed.outcome);
    EXPECT_EQ(r.payload, parsed.payload);
    EXPECT_EQ(r.event_count, parsed.event_count);
    EXPECT_EQ(r.event_bytes, parsed.event_bytes);
    EXPECT_EQ(r.instrument, parsed.instrument);
    EXPECT_EQ(r.market, parsed.market);
    EXPECT_EQ(r.trades_cut, parsed.trades_cut);
    if (r.outcome == MdOutcome::Events) {
      // Compares the published bytes alone. What lies behind event_bytes is still poison and no
      // part of the result.
      EXPECT_EQ(std::memcmp(arena->bytes, other->bytes, r.event_bytes), 0);
    }
    return r;
  }

  const uint8_t* ev() const { return arena->bytes; }

  std::vector<int32_t> markets;
  std::unique_ptr<MdReader> reader;
  std::unique_ptr<Arena> arena = std::make_unique<Arena>();
  std::unique_ptr<Arena> other = std::make_unique<Arena>();
  std::string text;
};

// Price and size are both quoted, since a bare number in either place makes the frame malformed.
std::string level(const std::string& price, const std::string& size) {
  return R"({"price":")" + price + R"(","size":")" + size + R"("})";
}

// The book's members go in as raw text, which lets a test pass broken ones. They follow "code":0
// and a comma, so the text must not be empty. The type comes last, behind the payload it
// describes.
std::string book_frame(const std::string& type, const std::string& book,
                       const std::string& channel = "order_book:7") {
  return R"({"channel":")" + channel + R"(","offset":41692864,"order_book":{"code":0,)" + book +
         R"(},"timestamp":1700000000123,"type":")" + type + R"("})";
}

// Writes in the machine's byte order, as load reads. The vector must already be long enough,
// because indexing does not grow it.
void put8(std::vector<uint8_t>& v, std::size_t at, uint64_t x) { std::memcpy(&v[at], &x, 8); }
void put4(std::vector<uint8_t>& v, std::size_t at, uint32_t x) { std::memcpy(&v[at], &x, 4); }

TEST(LighterMdFrames, SnapshotBytesAtTheirOffsets) {
  Rig rig;
  const MdFrame r = rig.read(
      book_frame("subscribed/order_book", R"("asks":[)" + level("101.5", "2") + R"(],"bids":[)" +
                                              level("100", "1.25") + "," + level("99.5", "3") +
                                              R"(],"offset":41692864,"nonce":10,"begin_nonce":9)"));
  ASSERT_EQ(r.outcome, MdOutcome::Events);
  EXPECT_EQ(r.payload, MdPayload::Book);
  EXPECT_EQ(r.event_count, 1u);
  EXPECT_EQ(r.instrument, kInstrument);
  EXPECT_EQ(r.market, kMarket);
  // 96 + 3 x 16 = 144, rounded up to 192.
  ASSERT_EQ(r.event_bytes, 192u);
  // Starts as zeros and is compared whole. The reader therefore has to clear the unused header
  // bytes and the tail from 144 to 191, where poison stood before.
  std::vector<uint8_t> want(192, 0);
  put4(want, 0, 192);
  want[4] = 2;  // snapshot
  want[5] = 1;
  want[6] = kVenue;
  want[7] = 4;
  put4(want, 8, kInstrument);
  put8(want, 24, 10);
  put8(want, 32, 1'700'000'000'123'000'000);  // no "last_updated_at": "timestamp" x 1e6
  put8(want, 40, static_cast<uint64_t>(kWall));
  put8(want, 48, kTsc);
  // Two bids and one ask. The event puts bids first although the frame lists its asks first.
  put4(want, 64, 2);
  put4(want, 68, 1);
  // A snapshot has 10, its nonce, as both first and last id and 0 as the previous one. The frame's
  // begin_nonce of 9 must not turn up at offset 88, as it would in an update.
  put8(want, 72, 10);
  put8(want, 80, 10);
  put8(want, 88, 0);
  // Prices and sizes are integers in units of 1e-8, each level taking eight bytes of price and
  // eight of size. 100 becomes 10,000,000,000 and 1.25 becomes 125,000,000.
  put8(want, 96, 10'000'000'000);
  put8(want, 104, 125'000'000);
  put8(want, 112, 9'950'000'000);
  put8(want, 120, 300'000'000);
  put8(want, 128, 10'150'000'000);
  put8(want, 136, 200'000'000);
  EXPECT_EQ(std::vector<uint8_t>(rig.ev(), rig.ev() + 192), want);
  EXPECT_EQ(rig.reader->counters.snapshots, 2u);  // both paths
  EXPECT_EQ(rig.reader->counters.text_pass, 1u);
}

TEST(LighterMdFrames, UpdateIdsAndBookTime) {
  Rig rig;
  const MdFrame r = rig.read(
      book_frame("update/order_book",
                 R"("asks":[],"bids":[)" + level("100", "0") +
                     R"(],"nonce":12,"begin_nonce":10,"last_updated_at":1700000000123456)"));
  ASSERT_EQ(r.outcome, MdOutcome::Events);
  // One level ends at 96 + 16 = 112, and the event is rounded up to the next multiple of 64.
  ASSERT_EQ(r.event_bytes, 128u);
  const uint8_t* e = rig.ev();
  EXPECT_EQ(e[4], 1);
  EXPECT_EQ(e[7], 0);
  EXPECT_EQ(load<uint64_t>(e, 24), 12u);
  // The book's own microseconds win over the message's milliseconds.
  EXPECT_EQ(load<int64_t>(e, 32), 1'700'000'000'123'456'000);
  EXPECT_EQ(load<uint32_t>(e, 64), 1u);
  EXPECT_EQ(load<uint32_t>(e, 68), 0u);
  // An update covers the ids from begin_nonce + 1 to nonce, here 11 to 12. begin_nonce itself, 10,
  // stays at offset 88.
  EXPECT_EQ(load<uint64_t>(e, 72), 11u);
  EXPECT_EQ(load<uint64_t>(e, 80), 12u);
  EXPECT_EQ(load<uint64_t>(e, 88), 10u);
  EXPECT_EQ(load<int64_t>(e, 96), 10'000'000'000);
  // A level of size 0 is passed on as it is. Dropping it would also change the bid count of 1
  // checked above.
  EXPECT_EQ(load<int64_t>(e, 104), 0);
  // The 16 bytes of rounding must be cleared, not left as poison.
  for (std::size_t i = 112; i < 128; ++i) EXPECT_EQ(e[i], 0) << i;
}

TEST(LighterMdFrames, FullSidesMakeTheLargestEvent) {
  Rig rig;
  std::string bids, asks;
  // Fills both sides to the limit of 1024 levels, with prices that differ from level to level so
  // that a shifted one is noticed.
  for (int i = 0; i < 1024; ++i) {
    bids += (i ? "," : "") + level(std::to_string(5000 - i), "1");
    asks += (i ? "," : "") + level(std::to_string(6000 + i) + ".5", "2");
  }
  const MdFrame r = rig.read(book_frame(
      "subscribed/order_book", R"("bids":[)" + bids + R"(],"asks":[)" + asks + R"(],"nonce":5)"));
  ASSERT_EQ(r.outcome, MdOutcome::Events);
  // 96 + 2048 x 16 = 32864, rounded up to a multiple of 64 gives 32896.
  EXPECT_EQ(r.event_bytes, 32896u);
  EXPECT_EQ(load<uint32_t>(rig.ev(), 0), 32896u);
  EXPECT_EQ(load<int64_t>(rig.ev(), 96 + 1023 * 16), (5000 - 1023) * 100'000'000LL);
  // The first ask follows the last bid without a gap, so its position depends on the number of
  // bids: level 1024 is 6000.5.
  EXPECT_EQ(load<int64_t>(rig.ev(), 96 + 1024 * 16), 600'050'000'000LL);
  EXPECT_EQ(load<int64_t>(rig.ev(), 96 + 2047 * 16), (6000 + 1023) * 100'000'000LL + 50'000'000);
}

TEST(LighterMdFrames, MoreThan1024LevelsIsRefusedWithItsBook) {
  Rig rig;
  for (const bool asks_side : {false, true}) {
    SCOPED_TRACE(asks_side ? "asks" : "bids");
    std::string side;
    // One level past the limit on this side, while the other side holds a single valid one.
    for (int i = 0; i < 1025; ++i) side += (i ? "," : "") + level(std::to_string(100 + i), "1");
    const std::string other = R"([)" + level("1", "1") + "]";
    const std::string book = asks_side ? R"("bids":)" + other + R"(,"asks":[)" + side + "]"
                                       : R"("bids":[)" + side + R"(],"asks":)" + other;
    const MdFrame r =
        rig.read(book_frame("update/order_book", book + R"(,"nonce":3,"begin_nonce":2)"));
    EXPECT_EQ(r.outcome, MdOutcome::TooManyLevels);
    // The refusal still names the instrument, so the caller can tell whose book has missed an
    // update.
    EXPECT_EQ(r.instrument, kInstrument);
    EXPECT_EQ(r.event_count, 0u);
  }
  // Two sides, each read on both paths.
  EXPECT_EQ(rig.reader->counters.too_many_levels, 4u);
  // A bad level past the limit still makes the frame malformed.
  std::string side;
  // 1025 good levels and then a bad one. The reader has to go on checking after the limit is
  // passed, because malformed outranks too many levels.
  for (int i = 0; i < 1025; ++i) side += level(std::to_string(100 + i), "1") + ",";
  side += level("1.123456789", "1");
  EXPECT_EQ(rig.read(book_frame("update/order_book",
                                R"("bids":[)" + side + R"(],"asks":[],"nonce":3,"begin_nonce":2)"))
                .outcome,
            MdOutcome::Malformed);
}

TEST(LighterMdFrames, TickerSides) {
  Rig rig;
  // The ask is null and the bid is given. The frame has a time in milliseconds and one in
  // microseconds that differ in their last digits, so the event shows which was used.
  MdFrame r = rig.read(
      R"({"channel":"ticker:7","ticker":{"s":"ETH","a":null,"b":{"price":"3327.45","size":"10.2898"}},"timestamp":1700000000123,"last_updated_at":1700000000123999,"type":"update/ticker"})");
  ASSERT_EQ(r.outcome, MdOutcome::Events);
  EXPECT_EQ(r.payload, MdPayload::Ticker);
  ASSERT_EQ(r.event_bytes, 128u);
  const uint8_t* e = rig.ev();
  EXPECT_EQ(load<uint32_t>(e, 0), 128u);
  EXPECT_EQ(e[4], 3);
  EXPECT_EQ(e[5], 1);
  EXPECT_EQ(e[6], kVenue);
  EXPECT_EQ(load<uint32_t>(e, 8), kInstrument);
  // A ticker has no nonce, and the id field stays 0.
  EXPECT_EQ(load<uint64_t>(e, 24), 0u);
  // The message's microseconds win over its milliseconds.
  EXPECT_EQ(load<int64_t>(e, 32), 1'700'000'000'123'999'000);
  EXPECT_EQ(load<int64_t>(e, 40), kWall);
  EXPECT_EQ(load<uint64_t>(e, 48), kTsc);
  EXPECT_EQ(load<int64_t>(e, 64), 332'745'000'000);
  EXPECT_EQ(load<int64_t>(e, 72), 1'028'980'000);
  // A side that is null is written as price 0 and size 0.
  EXPECT_EQ(load<int64_t>(e, 80), 0);
  EXPECT_EQ(load<int64_t>(e, 88), 0);
  for (std::size_t i = 96; i < 128; ++i) EXPECT_EQ(e[i], 0) << i;

  // Here "b" and "type" are missing altogether. A missing side reads like a null one, and the
  // timestamp of 5 ms becomes 5,000,000 ns.
  r = rig.read(R"({"channel":"ticker:7","ticker":{"a":{"price":"2","size":"3"}},"timestamp":5})");
  ASSERT_EQ(r.outcome, MdOutcome::Events);
  EXPECT_EQ(load<int64_t>(rig.ev(), 32), 5'000'000);
  EXPECT_EQ(load<int64_t>(rig.ev(), 64), 0);
  EXPECT_EQ(load<int64_t>(rig.ev(), 80), 200'000'000);
  EXPECT_EQ(load<int64_t>(rig.ev(), 88), 300'000'000);
  // Both ticker frames were read by the text pass, the one without a type as well.
  EXPECT_EQ(rig.reader->counters.text_pass, 2u);
}

// Writes a full trade with members the events do not carry, such as the hash and the amount, which
// the reader has to pass over. The market is a signed int so that a test can write -1.
std::string trade(uint64_t id, int market, const std::string& price, const std::string& size,
                  bool maker_ask, int64_t ts = 1722339648123) {
  return R"({"trade_id":)" + std::to_string(id) +
         R"(,"tx_hash":"189068ebc6b5","type":"trade","market_id":)" + std::to_string(market) +
         R"(,"size":")" + size + R"(","price":")" + price +
         R"(","usd_amount":"13.67","ask_id":281475565888172,"bid_id":562950041533041,"is_maker_ask":)" +
         (maker_ask ? "true" : "false") + R"(,"block_height":75,"timestamp":)" +
         std::to_string(ts) + "}";
}

TEST(LighterMdFrames, TradesInOrderUnmappedSkipped) {
  Rig rig;
  // The liquidation trade 14 stands first in the text and comes out first. Trade 13 belongs to
  // market 5, which is unmapped, and is left out without a gap between events 12 and 15.
  const MdFrame r =
      rig.read(R"({"channel":"trade:7","liquidation_trades":[)" + trade(14, 7, "3335", "1", true) +
               R"(],"nonce":1,"trades":[)" + trade(12, 7, "3335.65", "0.1187", false) + "," +
               trade(13, 5, "1", "1", false) + "," + trade(15, 2, "2.5", "4", true, 0) +
               R"(],"type":"update/trade"})");
  ASSERT_EQ(r.outcome, MdOutcome::Events);
  EXPECT_EQ(r.payload, MdPayload::Trades);
  ASSERT_EQ(r.event_count, 3u);
  ASSERT_EQ(r.event_bytes, 384u);
  struct Want {
    uint64_t id;
    uint32_t instrument;
    int64_t price, size, ns;
    uint8_t side;
  };
  // The side byte is 0 where is_maker_ask is true and 1 where it is false. Trade 15 goes to
  // instrument 0 through market 2, and its timestamp of 0 gives a time of 0.
  const Want want[] = {
      {14, kInstrument, 333'500'000'000, 100'000'000, 1'722'339'648'123'000'000, 0},
      {12, kInstrument, 333'565'000'000, 11'870'000, 1'722'339'648'123'000'000, 1},
      {15, 0, 250'000'000, 400'000'000, 0, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Each trade is an event of its own with a full header, 128 bytes apart, so three make 384.
    const uint8_t* e = rig.ev() + i * 128;
    EXPECT_EQ(load<uint32_t>(e, 0), 128u);
    EXPECT_EQ(e[4], 4);
    EXPECT_EQ(e[5], 1);
    EXPECT_EQ(e[6], kVenue);
    EXPECT_EQ(e[7], 0);
    EXPECT_EQ(load<uint32_t>(e, 8), want[i].instrument);
    EXPECT_EQ(load<uint64_t>(e, 24), want[i].id);
    EXPECT_EQ(load<int64_t>(e, 32), want[i].ns);
    EXPECT_EQ(load<int64_t>(e, 40), kWall);
    EXPECT_EQ(load<uint64_t>(e, 48), kTsc);
    EXPECT_EQ(load<uint32_t>(e, 56), 0u);
    EXPECT_EQ(load<int64_t>(e, 64), want[i].price);
    EXPECT_EQ(load<int64_t>(e, 72), want[i].size);
    // The trade id appears twice in the event, at 24 in the header and at 80 in the body.
    EXPECT_EQ(load<uint64_t>(e, 80), want[i].id);
    EXPECT_EQ(e[88], want[i].side);
    for (std::size_t b = 89; b < 128; ++b) ASSERT_EQ(e[b], 0) << b;
  }
  // One skipped trade, counted on both paths.
  EXPECT_EQ(rig.reader->counters.trades_unmapped, 2u);
  EXPECT_EQ(rig.reader->counters.text_pass, 1u);
}

TEST(LighterMdFrames, SubscriptionTradesAndEmptyBatchesPublishNothing) {
  Rig rig;
  // The trades that come with the subscription are not published, although this one is valid and
  // its market mapped.
  const std::string subscribed = R"({"channel":"trade:7","trades":[)" +
                                 trade(12, 7, "1", "1", false) + R"(],"type":"subscribed/trade"})";
  EXPECT_EQ(rig.read(subscribed).outcome, MdOutcome::Nothing);
  // A batch left empty by unmapped trades gives Nothing and not Unmapped, which the tests expect
  // for books and tickers.
  const std::string unmapped = R"({"channel":"trade:7","trades":[)" +
                               trade(12, 5, "1", "1", false) + R"(],"type":"update/trade"})";
  EXPECT_EQ(rig.read(unmapped).outcome, MdOutcome::Nothing);
  EXPECT_EQ(rig.read(R"({"channel":"trade:7","trades":[],"type":"update/trade"})").outcome,
            MdOutcome::Nothing);
}

TEST(LighterMdFrames, ABatchPast257TradesIsCut) {
  Rig rig;
  std::string trades;
  for (int i = 1; i <= 260; ++i) trades += (i > 1 ? "," : "") + trade(i, 7, "1", "1", false);
  // The frame has no type and is published all the same; it is "subscribed/trade" that holds
  // trades back.
  const MdFrame r = rig.read(R"({"channel":"trade:7","trades":[)" + trades + "]}");
  ASSERT_EQ(r.outcome, MdOutcome::Events);
  // 257 x 128 = 32896, the size of the largest book event, so the same buffer serves both. The
  // remaining 3 of 260 are reported as cut.
  EXPECT_EQ(r.event_count, 257u);
  EXPECT_EQ(r.event_bytes, 32896u);
  EXPECT_EQ(r.trades_cut, 3u);
  // The first 257 are kept and the end of the batch is lost: the last event is trade 257.
  EXPECT_EQ(load<uint64_t>(rig.ev() + 256 * 128, 24), 257u);
}

TEST(LighterMdFrames, MalformedFramesPublishNothing) {
  const std::string ok_book =
      R"("bids":[{"price":"1","size":"1"}],"asks":[],"nonce":3,"begin_nonce":2)";
  struct Case {
    const char* name;
    std::string text;
  };
  // Each row must be refused whole. 18446744073709551616 is one more than 64 bits can hold. A bad
  // trade is refused even when its market is unmapped, so checking comes before skipping. The last
  // row has a bad level followed by a venue error, and malformed wins; a valid book beside an
  // error gives VenueError instead.
  const Case cases[] = {
      {"truncated", book_frame("update/order_book", ok_book).substr(0, 60)},
      {"cut before the last brace",
       [&] {
         // Takes off the brace that closes the root. All the values an event needs have been read
         // by then, yet the frame must still be refused, so success cannot be reported before the
         // end is seen.
         std::string s = book_frame("update/order_book", ok_book);
         s.pop_back();
         return s;
       }()},
      {"followed by more", book_frame("update/order_book", ok_book) + "{}"},
      {"root an array", "[1,2]"},
      {"price a number",
       book_frame("update/order_book",
                  R"("bids":[{"price":1.5,"size":"1"}],"asks":[],"nonce":3,"begin_nonce":2)")},
      {"size a number",
       book_frame("update/order_book",
                  R"("bids":[{"price":"1.5","size":2}],"asks":[],"nonce":3,"begin_nonce":2)")},
      {"nine non-zero price fraction digits",
       book_frame(
           "update/order_book",
           R"("bids":[{"price":"1.123456789","size":"1"}],"asks":[],"nonce":3,"begin_nonce":2)")},
      {"empty price",
       book_frame("update/order_book",
                  R"("bids":[{"price":"","size":"1"}],"asks":[],"nonce":3,"begin_nonce":2)")},
      {"level without size",
       book_frame("update/order_book",
                  R"("bids":[{"price":"1"}],"asks":[],"nonce":3,"begin_nonce":2)")},
      {"level an array", book_frame("update/order_book",
                                    R"("bids":[["1","1"]],"asks":[],"nonce":3,"begin_nonce":2)")},
      {"nonce past 64 bits",
       book_frame("update/order_book",
                  R"("bids":[],"asks":[],"nonce":18446744073709551616,"begin_nonce":2)")},
      {"nonce of 21 digits",
       book_frame("update/order_book",
                  R"("bids":[],"asks":[],"nonce":100000000000000000000,"begin_nonce":2)")},
      {"nonce a string",
       book_frame("update/order_book", R"("bids":[],"asks":[],"nonce":"3","begin_nonce":2)")},
      {"nonce negative",
       book_frame("update/order_book", R"("bids":[],"asks":[],"nonce":-3,"begin_nonce":2)")},
      {"no nonce", book_frame("subscribed/order_book", R"("bids":[],"asks":[])")},
      {"update without begin_nonce",
       book_frame("update/order_book", R"("bids":[],"asks":[],"nonce":3)")},
      {"no asks", book_frame("update/order_book", R"("bids":[],"nonce":3,"begin_nonce":2)")},
      {"no bids", book_frame("update/order_book", R"("asks":[],"nonce":3,"begin_nonce":2)")},
      {"bids an object",
       book_frame("update/order_book", R"("bids":{},"asks":[],"nonce":3,"begin_nonce":2)")},
      {"order_book not an object",
       R"({"channel":"order_book:7","order_book":[],"type":"update/order_book"})"},
      {"type not a string", R"({"channel":"order_book:7","type":7})"},
      {"channel not a string", R"({"channel":7,"type":"pong"})"},
      {"ticker not an object", R"({"channel":"ticker:7","ticker":"x"})"},
      {"ticker side a string", R"({"channel":"ticker:7","ticker":{"a":"1","b":null}})"},
      {"trades not an array", R"({"channel":"trade:7","trades":{}})"},
      {"liquidation_trades not an array", R"({"channel":"trade:7","liquidation_trades":5})"},
      {"trade_id 0", R"({"channel":"trade:7","trades":[)" + trade(0, 7, "1", "1", false) + "]}"},
      {"trade without trade_id",
       R"({"channel":"trade:7","trades":[{"market_id":7,"price":"1","size":"1"}]})"},
      {"trade_id of 20 digits past 64 bits",
       R"({"channel":"trade:7","trades":[{"trade_id":99999999999999999999,"market_id":7,"price":"1","size":"1"}]})"},
      {"trade without market_id",
       R"({"channel":"trade:7","trades":[{"trade_id":1,"price":"1","size":"1"}]})"},
      {"negative market_id",
       R"({"channel":"trade:7","trades":[)" + trade(1, -1, "1", "1", false) + "]}"},
      {"trade without price",
       R"({"channel":"trade:7","trades":[{"trade_id":1,"market_id":7,"size":"1"}]})"},
      {"is_maker_ask a string",
       R"({"channel":"trade:7","trades":[{"trade_id":1,"market_id":7,"price":"1","size":"1","is_maker_ask":"yes"}]})"},
      {"a bad trade of an unmapped market",
       R"({"channel":"trade:7","trades":[)" + trade(1, 5, "1.123456789", "1", false) + "]}"},
      {"bad level before an error",
       R"({"order_book":{"bids":[{"price":1}]},"error":{"message":"x"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each row, so that the counters below start at zero.
    Rig rig;
    const MdFrame r = rig.read(c.text);
    EXPECT_EQ(r.outcome, MdOutcome::Malformed);
    EXPECT_EQ(r.event_count, 0u);
    // One for each path.
    EXPECT_EQ(rig.reader->counters.malformed, 2u);
    // A frame may break after some levels or trades were already read. It must not be counted as a
    // payload then.
    EXPECT_EQ(rig.reader->counters.snapshots + rig.reader->counters.updates +
                  rig.reader->counters.tickers + rig.reader->counters.trades,
              0u);
  }
}

TEST(LighterMdFrames, ValuesReadRatherThanRefused) {
  struct Case {
    const char* name;
    std::string book;
    std::string extra;  // members before "timestamp" at the root
    int64_t bid_price, bid_size;
    uint64_t nonce;
    int64_t time_ns;
  };
  // Sizes and prices differ: the ninth digit of a size is rounded, 1.123456785 to 112,345,679
  // units, whereas a price may have nothing but zeros there. A microsecond time that is no
  // integer, or that overflows once multiplied by 1000, is passed over and the millisecond
  // timestamp is used. The escape in the escaped price is a full stop, so it reads 1.5.
  const Case cases[] = {
      {"size rounded at its ninth digit", R"("bids":[{"price":"1","size":"1.123456785"}])", "",
       100'000'000, 112'345'679, 3, 1'700'000'000'123'000'000},
      {"price zeros past the eighth digit", R"("bids":[{"price":"1.1234567800","size":"1"}])", "",
       112'345'678, 100'000'000, 3, 1'700'000'000'123'000'000},
      {"largest nonce", R"("bids":[{"price":"1","size":"1"}])", "", 100'000'000, 100'000'000,
       18'446'744'073'709'551'615u, 1'700'000'000'123'000'000},
      {"message microseconds not an integer", R"("bids":[{"price":"1","size":"1"}])",
       R"("last_updated_at":"soon",)", 100'000'000, 100'000'000, 3, 1'700'000'000'123'000'000},
      {"message microseconds a fraction", R"("bids":[{"price":"1","size":"1"}])",
       R"("last_updated_at":1.5,)", 100'000'000, 100'000'000, 3, 1'700'000'000'123'000'000},
      {"message microseconds used", R"("bids":[{"price":"1","size":"1"}])",
       R"("last_updated_at":1700000000999999,)", 100'000'000, 100'000'000, 3,
       1'700'000'000'999'999'000},
      {"message microseconds past 64 bits as ns", R"("bids":[{"price":"1","size":"1"}])",
       R"("last_updated_at":9223372036854775807,)", 100'000'000, 100'000'000, 3,
       1'700'000'000'123'000'000},
      {"escaped price", R"("bids":[{"price":"1\u002e5","size":"1"}])", "", 150'000'000, 100'000'000,
       3, 1'700'000'000'123'000'000},
      {"unknown members of every kind",
       R"("x":{"y":[1,{"z":null}]},"bids":[{"n":[],"price":"1","size":"1","m":true}])",
       R"("u":[[[[[[1]]]]]],)", 100'000'000, 100'000'000, 3, 1'700'000'000'123'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The extra members come before "timestamp". A valid microsecond time is therefore read first
    // and must survive the milliseconds that follow.
    const std::string text = R"({"channel":"order_book:7",)" + c.extra + R"("order_book":{)" +
                             c.book + R"(,"asks":[],"nonce":)" + std::to_string(c.nonce) +
                             R"(},"timestamp":1700000000123,"type":"subscribed/order_book"})";
    const MdFrame r = rig.read(text);
    ASSERT_EQ(r.outcome, MdOutcome::Events);
    EXPECT_EQ(load<int64_t>(rig.ev(), 32), c.time_ns);
    // Offset 80 is the last id of the event, for a snapshot its nonce.
    EXPECT_EQ(load<uint64_t>(rig.ev(), 80), c.nonce);
    EXPECT_EQ(load<int64_t>(rig.ev(), 96), c.bid_price);
    EXPECT_EQ(load<int64_t>(rig.ev(), 104), c.bid_size);
  }
}

TEST(LighterMdFrames, BlanksAndOrderLeaveTheEventAlone) {
  Rig rig;
  const MdFrame a = rig.read(
      book_frame("update/order_book",
                 R"("asks":[{"price":"2","size":"1"}],"bids":[],"nonce":9,"begin_nonce":8)"));
  ASSERT_EQ(a.outcome, MdOutcome::Events);
  // Copied now, because the next read poisons and reuses the same buffer.
  const std::vector<uint8_t> compact(rig.ev(), rig.ev() + a.event_bytes);
  const uint64_t text_reads = rig.reader->counters.text_pass;
  // The same book with blanks and its members in another order. The channel comes last, so levels
  // are read before the market is known, and begin_nonce comes before nonce.
  const MdFrame b = rig.read(
      " {\n \"type\" : \"update/order_book\", \"timestamp\":1700000000123 ,\"order_book\" : { "
      "\"begin_nonce\":8, \"nonce\" : 9, \"bids\" : [ ], \"asks\":[ {\"size\":\"1\", "
      "\"price\":\"2\"} ] } , \"channel\" : \"order_book:7\" }\r\n");
  ASSERT_EQ(b.outcome, MdOutcome::Events);
  EXPECT_EQ(std::vector<uint8_t>(rig.ev(), rig.ev() + b.event_bytes), compact);
  // The blanks sent it to the parser.
  EXPECT_EQ(rig.reader->counters.text_pass, text_reads);
}

// Books as the venue writes them (asks first, its members in its order), the integers at
// every digit count the text pass reads in steps, and where they stop being read.
TEST(LighterMdFrames, VenueFormBooksOnBothPaths) {
  // Takes the integers as text, so that a row can write leading zeros, fractions and values no
  // integer type holds.
  const auto frame = [](const std::string& nonce, const std::string& begin,
                        const std::string& ts = "1700000000123") {
    return R"({"channel":"order_book:7","offset":41692864,"order_book":{"code":0,"asks":[)" +
           level("3327.46", "0.0037") + "," + level("3327.47", "12.5") + R"(],"bids":[)" +
           level("3327.45", "1") + R"(],"offset":41692864,"nonce":)" + nonce +
           R"(,"begin_nonce":)" + begin + R"(},"timestamp":)" + ts +
           R"(,"type":"update/order_book"})";
  };
  struct Case {
    const char* name;
    std::string text;
    MdOutcome outcome;
    // Whether the text pass reads the frame to its end itself. Where it is false the parser
    // decides, and the result may still be an event, as with the time below the signed range.
    bool text_pass;
    uint64_t nonce, begin;
    int64_t time_ns;
  };
  // The digit counts lie on both sides of 8, 16 and 20. Nonces are unsigned and may reach
  // 18446744073709551615; one more is refused. Times are more lenient: a negative one, or one too
  // large as nanoseconds, gives an event with time 0.
  const Case cases[] = {
      {"one digit", frame("9", "0"), MdOutcome::Events, true, 9, 0, 1'700'000'000'123'000'000},
      {"eight digits", frame("12345678", "12345677"), MdOutcome::Events, true, 12'345'678,
       12'345'677, 1'700'000'000'123'000'000},
      {"nine digits", frame("123456789", "99999999"), MdOutcome::Events, true, 123'456'789,
       99'999'999, 1'700'000'000'123'000'000},
      {"sixteen digits", frame("9999999999999999", "1000000000000000"), MdOutcome::Events, true,
       9'999'999'999'999'999, 1'000'000'000'000'000, 1'700'000'000'123'000'000},
      {"seventeen digits", frame("10000000000000000", "12345678901234567"), MdOutcome::Events, true,
       10'000'000'000'000'000, 12'345'678'901'234'567, 1'700'000'000'123'000'000},
      {"twenty digits, the largest", frame("18446744073709551615", "18446744073709551614"),
       MdOutcome::Events, true, 18'446'744'073'709'551'615u, 18'446'744'073'709'551'614u,
       1'700'000'000'123'000'000},
      // Read, but as nanoseconds past 64 bits: no time.
      {"nineteen digits, the largest signed as time", frame("3", "2", "9223372036854775807"),
       MdOutcome::Events, true, 3, 2, 0},
      {"time negative", frame("3", "2", "-5"), MdOutcome::Events, true, 3, 2, 0},
      {"time below 64 bits signed", frame("3", "2", "-9223372036854775809"), MdOutcome::Events,
       false, 3, 2, 0},
      {"twenty digits past 64 bits", frame("18446744073709551616", "2"), MdOutcome::Malformed,
       false, 0, 0, 0},
      {"twenty digits far past 64 bits", frame("99999999999999999999", "2"), MdOutcome::Malformed,
       false, 0, 0, 0},
      {"twenty-one digits", frame("3", "100000000000000000000"), MdOutcome::Malformed, false, 0, 0,
       0},
      {"a leading zero", frame("03", "2"), MdOutcome::Malformed, false, 0, 0, 0},
      {"a fraction", frame("3.0", "2"), MdOutcome::Malformed, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const MdFrame r = rig.read(c.text);
    ASSERT_EQ(r.outcome, c.outcome);
    // The frame is read twice but with text_path set once, so the count is 1 and not 2.
    EXPECT_EQ(rig.reader->counters.text_pass, c.text_pass ? 1u : 0u);
    if (c.outcome != MdOutcome::Events) continue;
    const uint8_t* e = rig.ev();
    EXPECT_EQ(load<uint64_t>(e, 24), c.nonce);
    EXPECT_EQ(load<int64_t>(e, 32), c.time_ns);
    EXPECT_EQ(load<uint32_t>(e, 64), 1u);
    EXPECT_EQ(load<uint32_t>(e, 68), 2u);
    // The largest begin used is 18446744073709551614, so adding 1 still fits in 64 bits.
    EXPECT_EQ(load<uint64_t>(e, 72), c.begin + 1);
    EXPECT_EQ(load<uint64_t>(e, 88), c.begin);
    // The bid first, then the asks in their order.
    const int64_t levels[] = {332'745'000'000, 100'000'000,     332'746'000'000,
                              370'000,         332'747'000'000, 1'250'000'000};
    // Price and size alternate in steps of eight bytes: three levels make six values, from 96 up
    // to 143.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(load<int64_t>(e, 96 + 8 * i), levels[i]) << i;
  }
}

// Trades as the venue writes them, with and without the accounts, and the members that
// send one to the reading by members.
TEST(LighterMdFrames, VenueFormTradesOnBothPaths) {
  // The tail holds the timestamp together with the brace that closes the trade. A row can thus
  // quote the time or add a member behind it.
  const auto frame = [](const std::string& id, const std::string& accounts,
                        const std::string& maker, const std::string& tail) {
    return R"({"channel":"trade:7","liquidation_trades":[],"nonce":9,"trades":[{"trade_id":)" + id +
           R"(,"tx_hash":"0000000000000000000000000000000000000000000000000000000000abc00","type":"trade","market_id":7,"size":"0.0100","price":"3335.00","usd_amount":"13.67","ask_id":281475565888172,"bid_id":562950041533041)" +
           accounts + R"(,"is_maker_ask":)" + maker + R"(,"block_height":75,"timestamp":)" + tail +
           R"(],"type":"update/trade"})";
  };
  // Begins with a comma, as it is placed directly behind bid_id, and an empty string leaves the
  // trade valid.
  const std::string accounts = R"(,"ask_account_id":100,"bid_account_id":200)";
  struct Case {
    const char* name;
    std::string text;
    MdOutcome outcome;
    bool text_pass;
    uint64_t id;
    uint8_t side;
    int64_t ns;
  };
  // Missing accounts or an added member at the end do not stop the text pass. A quoted time does:
  // the parser takes over and publishes the trade with time 0. An id past 64 bits or a maker flag
  // that is no boolean is refused by both.
  const Case cases[] = {
      {"with the accounts", frame("14035051", accounts, "true", "1722339648000}"),
       MdOutcome::Events, true, 14'035'051, 0, 1'722'339'648'000'000'000},
      {"without the accounts", frame("14035051", "", "false", "1722339648000}"), MdOutcome::Events,
       true, 14'035'051, 1, 1'722'339'648'000'000'000},
      {"one account only", frame("7", R"(,"ask_account_id":100)", "false", "1722339648000}"),
       MdOutcome::Events, true, 7, 1, 1'722'339'648'000'000'000},
      {"a member more at the end", frame("7", accounts, "true", R"(1722339648000,"fee":"0.1"})"),
       MdOutcome::Events, true, 7, 0, 1'722'339'648'000'000'000},
      {"largest trade_id", frame("18446744073709551615", accounts, "true", "1722339648000}"),
       MdOutcome::Events, true, 18'446'744'073'709'551'615u, 0, 1'722'339'648'000'000'000},
      // The parser reads a time that is no integer as none.
      {"timestamp a string", frame("7", accounts, "true", R"("1722339648000"})"), MdOutcome::Events,
       false, 7, 0, 0},
      {"trade_id past 64 bits", frame("18446744073709551616", accounts, "true", "1722339648000}"),
       MdOutcome::Malformed, false, 0, 0, 0},
      {"is_maker_ask a number", frame("7", accounts, "1", "1722339648000}"), MdOutcome::Malformed,
       false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const MdFrame r = rig.read(c.text);
    ASSERT_EQ(r.outcome, c.outcome);
    // Shows which path did the reading. The events alone could not, as both paths have to give the
    // same bytes.
    EXPECT_EQ(rig.reader->counters.text_pass, c.text_pass ? 1u : 0u);
    if (c.outcome != MdOutcome::Events) continue;
    ASSERT_EQ(r.event_count, 1u);
    const uint8_t* e = rig.ev();
    EXPECT_EQ(load<uint64_t>(e, 24), c.id);
    EXPECT_EQ(load<int64_t>(e, 32), c.ns);
    EXPECT_EQ(load<int64_t>(e, 64), 333'500'000'000);
    // The size "0.0100" is 1,000,000 units of 1e-8; its trailing zeros change nothing.
    EXPECT_EQ(load<int64_t>(e, 72), 1'000'000);
    EXPECT_EQ(load<uint64_t>(e, 80), c.id);
    EXPECT_EQ(e[88], c.side);
  }
}

TEST(LighterMdFrames, ErrorsAndControlFrames) {
  struct Case {
    const char* name;
    std::string text;
    MdOutcome outcome;
    std::string message;
  };
  // An error outranks a valid book in the same frame, and it stays an error without a readable
  // message. Known control frames and frames without a payload give Nothing. A book or ticker
  // whose market is -1 in the table, lies past its end or cannot be read from the channel gives
  // Unmapped; "order_book/7" has the slash of a subscription, not the colon of a frame.
  const Case cases[] = {
      {"error object", R"({"error":{"code":30005,"message":"Invalid Channel"}})",
       MdOutcome::VenueError, "Invalid Channel"},
      {"error text", R"({"error":"nope"})", MdOutcome::VenueError, ""},
      {"error with a number message", R"({"error":{"message":5}})", MdOutcome::VenueError, ""},
      {"error beside a book",
       book_frame("update/order_book", R"("bids":[],"asks":[],"nonce":3,"begin_nonce":2)")
           .insert(1, R"("error":{"message":"late"},)"),
       MdOutcome::VenueError, "late"},
      {"pong", R"({"type":"pong"})", MdOutcome::Nothing, ""},
      {"connected", R"({"session_id":"b6b3e0b8","type":"connected"})", MdOutcome::Nothing, ""},
      {"subscribed without payload", R"({"channel":"order_book:7","type":"subscribed/order_book"})",
       MdOutcome::Nothing, ""},
      {"empty object", "{}", MdOutcome::Nothing, ""},
      {"book of an unmapped market",
       book_frame("update/order_book", R"("bids":[],"asks":[],"nonce":3,"begin_nonce":2)",
                  "order_book:5"),
       MdOutcome::Unmapped, ""},
      {"book of a market past the table",
       book_frame("update/order_book", R"("bids":[],"asks":[],"nonce":3,"begin_nonce":2)",
                  "order_book:900"),
       MdOutcome::Unmapped, ""},
      {"book of a channel without a market",
       book_frame("update/order_book", R"("bids":[],"asks":[],"nonce":3,"begin_nonce":2)",
                  "order_book/7"),
       MdOutcome::Unmapped, ""},
      {"ticker of an unmapped market", R"({"channel":"ticker:1","ticker":{"a":null,"b":null}})",
       MdOutcome::Unmapped, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const MdFrame r = rig.read(c.text);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.event_count, 0u);
    // The message must be empty, not left over, where the frame has no text to give.
    EXPECT_EQ(std::string(r.message), c.message);
  }
}

TEST(LighterMdFrames, ChannelMarket) {
  struct Case {
    const char* channel;
    uint32_t market;
  };
  // The market is what follows the last colon, and it has to be digits to the end: a sign, a blank
  // or a letter gives kMdNoMarket. 4294967294 is the largest market that can be returned;
  // 4294967295 already gives the marker, and longer numbers must not wrap round to a valid one.
  const Case cases[] = {
      {"order_book:7", 7},
      {"order_book:0", 0},
      {"a:b:12", 12},
      {"order_book", kMdNoMarket},
      {"order_book:", kMdNoMarket},
      {"order_book:-1", kMdNoMarket},
      {"order_book:7a", kMdNoMarket},
      {"order_book: 7", kMdNoMarket},
      {"x:4294967294", 4294967294u},
      {"x:4294967295", kMdNoMarket},
      {"x:99999999999999999999999", kMdNoMarket},
      {"", kMdNoMarket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(channel_market(c.channel), c.market);
  }
  Rig rig;
  // Instrument 0 is a real mapping and must not be taken for a missing one.
  EXPECT_EQ(rig.read(R"({"channel":"ticker:2","ticker":{}})").instrument, 0u);
}

TEST(LighterMdFrames, SubscriptionText) {
  char out[kMdSubscriptionBytes];
  // The length is returned and the strings below are built from it, so nothing here relies on a
  // terminator.
  std::size_t n = write_md_subscription("subscribe", "order_book", 7, out);
  EXPECT_EQ(std::string(out, n), R"({"type":"subscribe","channel":"order_book/7"})");
  // 4294967295 has ten digits, the most a 32-bit index can take.
  n = write_md_subscription("unsubscribe", "trade", 4294967295u, out);
  EXPECT_EQ(std::string(out, n), R"({"type":"unsubscribe","channel":"trade/4294967295"})");
  n = write_md_subscription("subscribe", "ticker", 0, out);
  EXPECT_EQ(std::string(out, n), R"({"type":"subscribe","channel":"ticker/0"})");
  // A channel name too long for the buffer gives 0 and not a shortened text, which would name a
  // different channel.
  EXPECT_EQ(write_md_subscription("subscribe", std::string(80, 'c'), 1, out), 0u);
}

TEST(LighterMdFrames, TooLargeAFrameIsMalformedOnBothPaths) {
  std::vector<int32_t> markets{-1, -1, -1, -1, -1, -1, -1, 3};
  // The third argument lowers the largest frame taken to 4096 bytes, which 200 levels exceed.
  MdReader reader(markets, kVenue, 4096);
  std::string bids;
  for (int i = 0; i < 200; ++i) bids += (i ? "," : "") + level(std::to_string(100 + i), "1");
  const std::string text =
      book_frame("subscribed/order_book", R"("bids":[)" + bids + R"(],"asks":[],"nonce":1)");
  // Guards the test itself: a shorter frame would be accepted and the checks below would fail for
  // the wrong reason.
  ASSERT_GT(text.size(), 4096u);
  std::string padded = text + std::string(kMdFramePadding, '\0');
  auto arena = std::make_unique<Arena>();
  // The limit has to hold on both paths, or the outcome would depend on which one reads the frame.
  for (const bool path : {true, false}) {
    reader.text_path = path;
    EXPECT_EQ(
        read_md_frame(reader, text.size(), padded.data(), kWall, kTsc, arena->bytes, kMdEventBytes)
            .outcome,
        MdOutcome::Malformed);
  }
  // A buffer short of a whole book event takes no frame.
  EXPECT_EQ(read_md_frame(reader, 2,
                          "{}\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                          "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
                          kWall, kTsc, arena->bytes, kMdEventBytes - 1)
                .outcome,
            MdOutcome::Malformed);
}

TEST(LighterMdFrames, NoAllocationOnceWarm) {
  Rig rig;
  std::string bids;
  for (int i = 0; i < 50; ++i)
    bids += (i ? "," : "") + level(std::to_string(100 + i) + ".25", "0.5");
  // One frame for each way through the reader: snapshot, update, a leading blank that the text
  // pass leaves to the parser, trade, ticker, venue error and a broken book.
  const std::vector<std::string> frames = {
      book_frame("subscribed/order_book", R"("bids":[)" + bids + R"(],"asks":[],"nonce":1)"),
      book_frame("update/order_book",
                 R"("bids":[)" + bids + R"(],"asks":[],"nonce":2,"begin_nonce":1)"),
      " " + book_frame("update/order_book", R"("bids":[],"asks":[],"nonce":3,"begin_nonce":2)"),
      R"({"channel":"trade:7","trades":[)" + trade(1, 7, "1", "1", true) + "]}",
      R"({"channel":"ticker:7","ticker":{"a":null,"b":null}})",
      R"({"error":{"message":"x"}})",
      R"({"channel":"order_book:7","order_book":[})",
  };
  // Padded copies are made ahead, so that their allocations fall outside the counted stretch.
  std::vector<std::string> padded;
  for (const std::string& f : frames) padded.push_back(f + std::string(kMdFramePadding, '\0'));
  auto arena = std::make_unique<Arena>();
  // Both rounds must count zero, the first one too, so the reader has to have its memory ready
  // once it is constructed.
  for (int warm = 0; warm < 2; ++warm) {
    const uint64_t before = quovix::test::allocations();
    for (const bool path : {true, false}) {
      rig.reader->text_path = path;
      // Calls the reader directly. Rig's read copies the frame into a string first, and that could
      // allocate inside the count.
      for (std::size_t i = 0; i < frames.size(); ++i) {
        (void)read_md_frame(*rig.reader, frames[i].size(), padded[i].data(), kWall, kTsc,
                            arena->bytes, kMdEventBytes);
      }
    }
    EXPECT_EQ(quovix::test::allocations() - before, 0u) << "round " << warm;
  }
  // Makes sure that the text pass took part, as otherwise the zeros might speak for the parser
  // alone.
  EXPECT_GT(rig.reader->counters.text_pass, 0u);
}

// Generated books, in the compact form and with blanks, against the generator's levels.
TEST(LighterMdFrames, SeededBooksAgainstTheirLevels) {
  // Differs from run to run. The trace prints it with a failure, and putting that number here
  // repeats the same books.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Rig rig;
  for (int round = 0; round < 300; ++round) {
    // About one round in four has blanks, which brings in the parser where the text pass stops.
    const bool blanks = rng() % 4 == 0;
    const std::string sp = blanks ? " " : "";
    // Index 0 holds bids and 1 asks, the order in which the event stores them.
    std::vector<BookLevel> want[2];
    std::string sides[2];
    for (int s = 0; s < 2; ++s) {
      // From 0 to 39 levels, so empty sides occur too.
      const uint32_t n = rng() % 40;
      for (uint32_t i = 0; i < n; ++i) {
        const int64_t whole = rng() % 100000;
        // From 0 to 8 decimal places, all of which a price can hold exactly. With 0 the price is
        // written without a point.
        const uint32_t places = rng() % 9;
        int64_t frac = 0;
        std::string ftext;
        for (uint32_t d = 0; d < places; ++d) {
          const int digit = static_cast<int>(rng() % 10);
          ftext += static_cast<char>('0' + digit);
          frac = frac * 10 + digit;
        }
        // Brings the fraction to eight places: the digits "25" give 25 and then 25,000,000.
        for (uint32_t d = places; d < 8; ++d) frac *= 10;
        const std::string price = std::to_string(whole) + (places ? "." + ftext : "");
        const int64_t qty = static_cast<int64_t>(rng() % 1'000'000'000);
        // Adding 100,000,000 and dropping the first character keeps the leading zeros of the
        // fraction: 5,000,000 units become "0.05000000".
        const std::string size = std::to_string(qty / 100'000'000) + "." +
                                 std::to_string(100'000'000 + qty % 100'000'000).substr(1);
        want[s].push_back({whole * 100'000'000 + frac, qty});
        sides[s] += (i ? "," + sp : sp) + "{\"price\":" + sp + "\"" + price + "\",\"size\":\"" +
                    size + "\"}";
      }
    }
    const uint64_t begin = rng() % 1'000'000;
    // Has no timestamp at all, and the frame must still give an event. With nonce at begin + 5,
    // the first id must come from begin and not from nonce.
    const std::string text =
        "{\"channel\":\"order_book:7\"," + sp + "\"order_book\":{\"bids\":[" + sides[0] +
        "],\"asks\":[" + sides[1] + "]," + sp + "\"nonce\":" + std::to_string(begin + 5) +
        ",\"begin_nonce\":" + std::to_string(begin) + "},\"type\":\"update/order_book\"}";
    const MdFrame r = rig.read(text);
    ASSERT_EQ(r.outcome, MdOutcome::Events) << text;
    // Both counts are asserted before the levels are walked, since a wrong number of bids would
    // move each ask.
    ASSERT_EQ(load<uint32_t>(rig.ev(), 64), want[0].size());
    ASSERT_EQ(load<uint32_t>(rig.ev(), 68), want[1].size());
    EXPECT_EQ(load<uint64_t>(rig.ev(), 72), begin + 1);
    // Runs on from the bids into the asks in steps of 16, without a gap between the sides.
    std::size_t at = 96;
    for (int s = 0; s < 2; ++s) {
      for (const BookLevel& l : want[s]) {
        ASSERT_EQ(load<int64_t>(rig.ev(), at), l.price) << text;
        ASSERT_EQ(load<int64_t>(rig.ev(), at + 8), l.qty) << text;
        at += 16;
      }
    }
  }
}

}  // namespace
}  // namespace lmd_frames_test
}  // namespace quovix::venues::lighter
