/*
 * Feeds JSON market data messages to dispatch_md_frame and checks the binary record byte by byte,
 * along with the returned status, event type, length and the parser's counters. MdFramesTest owns
 * one parser and one output buffer, so within a test the runs overwrite each other's record while
 * the counters keep adding up. Helper functions build message text, broken text included, and the
 * tables of cases pair each text with the expected result. The two BothWays fixtures add a second
 * parser and buffer and send the same message down both reading paths, which must agree on
 * everything they compare. A few tests call SmallVector::copy_out and count_parse_error directly,
 * without the fixture.
 */
#include "quovix/venues/binance_common/md_frames.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "venues/stream_fixtures.hpp"

namespace quovix::venues::binance {
namespace {

using venues::test::at;
using venues::test::Padded;

// Expected in byte 6 of the record. Symbols registered under another number must not be found by a
// parser built for this one.
constexpr uint8_t kMdVenue = 3;
// Both receive stamps must reach the record unchanged, at bytes 40 and 48. The time has non-zero
// digits down to the nanosecond, so a copy rounded to micro- or milliseconds would not compare
// equal.
constexpr int64_t kMdRecvNs = 1'700'000'000'123'456'789;
constexpr uint64_t kMdRecvTsc = 0xABCDEF0123ull;

// Prices and quantities become quoted strings, the form the parser demands: a bare number in a
// level refuses the frame. An empty list gives "[]", a valid empty side.
std::string levels_json(const std::vector<std::pair<std::string, std::string>>& levels) {
  std::string s = "[";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i != 0) s += ',';
    s += "[\"" + levels[i].first + "\",\"" + levels[i].second + "\"]";
  }
  return s + "]";
}

// Both sides are pasted in as raw text, not checked or quoted, so a test can pass "{}" or an
// unclosed array to break the message at a chosen place. The event time and the update ids 157 and
// 160 are fixed, and tests that compare records rely on them.
std::string depth_body(const std::string& bids, const std::string& asks,
                       const std::string& symbol = "BTCUSDT") {
  return R"({"e":"depthUpdate","E":1700000000123,"s":")" + symbol + R"(","U":157,"u":160,"b":)" +
         bids + R"(,"a":)" + asks + "}";
}

class MdFramesTest : public ::testing::Test {
 protected:
  // The order of the add calls matters: the tests expect instrument number 0 for BTCUSDT and 1 for
  // ETHUSDT at byte 8 of the record. A new instrument belongs after these two.
  MdFramesTest() {
    inst.add(kMdVenue, "BTCUSDT", "BTC", "USDT");
    inst.add(kMdVenue, "ETHUSDT", "ETH", "USDT");
    // Registered for venue 4, not 3, so the symbol exists in the index yet must come back as
    // kMdUnknownSymbol from this parser.
    inst.add(kMdVenue + 1, "SOLUSDT", "SOL", "USDT");
    // Built in the body and not in an initialiser list, because the index has to be filled with
    // the instruments above first.
    parser = std::make_unique<MdParser>(*inst.index, kMdVenue, 1 << 16);
    out = static_cast<uint8_t*>(::operator new (kMdOutputBytes, std::align_val_t{64}));
    // The allocation leaves the memory unset. Filling it with a non-zero byte means that a zero
    // found later in a reserved or padding byte was written by the parser and was not there by
    // chance.
    std::memset(out, 0xAB, kMdOutputBytes);
  }
  // Memory from the aligned form of operator new has to go back through the delete that takes the
  // same alignment; a plain delete would be undefined behaviour.
  ~MdFramesTest() override { ::operator delete (out, std::align_val_t{64}); }

  // Each call reuses the same parser and writes to the same buffer. A test that needs an earlier
  // record must copy it before calling again, and one that checks counters must expect totals over
  // all its calls. The padded text lives until the call has returned.
  MdParseResult run(const std::string& text) {
    const Padded f(text);
    return dispatch_md_frame(*parser, f.len, f.data(), kMdRecvNs, kMdRecvTsc, out, kMdOutputBytes);
  }

  // Declared before the parser, so it is destroyed after it; the parser is built from this
  // object's index.
  venues::test::Instruments inst;
  std::unique_ptr<MdParser> parser;
  uint8_t* out = nullptr;
};

// Pins the layout of a book ticker record: a 64-byte head followed by four 8-byte values, padded
// to 128 bytes. The symbol is sent as "btcUSDT" and must still resolve to instrument 0, so the
// lookup may not depend on letter case.
TEST_F(MdFramesTest, BookTickerGoldenOffsets) {
  const MdParseResult r =
      run(R"({"u":7,"s":"btcUSDT","b":"100.5","B":"2","a":"100.6","A":"0.25"})");
  ASSERT_EQ(r.status, kMdOk);
  EXPECT_EQ(r.event_type, 3);
  EXPECT_EQ(r.length, 128u);
  EXPECT_EQ(at<uint32_t>(out, 0), 128u);
  EXPECT_EQ(out[4], 3);
  EXPECT_EQ(out[5], 1);
  EXPECT_EQ(out[6], kMdVenue);
  EXPECT_EQ(out[7], 0);
  EXPECT_EQ(at<uint32_t>(out, 8), 0u);
  EXPECT_EQ(at<uint64_t>(out, 24), 7u);
  // This message carries no event time, so the venue time is written as 0 and is not filled from
  // the receive time.
  EXPECT_EQ(at<int64_t>(out, 32), 0);
  EXPECT_EQ(at<int64_t>(out, 40), kMdRecvNs);
  EXPECT_EQ(at<uint64_t>(out, 48), kMdRecvTsc);
  // Prices and quantities are integers in units of 0.00000001: "100.5" becomes 100.5 x 100,000,000
  // = 10,050,000,000, and the quantity "0.25" below becomes 25,000,000.
  EXPECT_EQ(at<int64_t>(out, 64), 10'050'000'000);
  EXPECT_EQ(at<int64_t>(out, 72), 200'000'000);
  EXPECT_EQ(at<int64_t>(out, 80), 10'060'000'000);
  EXPECT_EQ(at<int64_t>(out, 88), 25'000'000);
  // Each read covers four bytes, so this checks 12 to 15, 20 to 23 and 56 to 59. They held 0xAB
  // before the run, and leaving them unwritten would show here.
  for (std::size_t i : {12u, 20u, 56u}) EXPECT_EQ(at<uint32_t>(out, i), 0u) << i;
  for (std::size_t i = 96; i < 128; ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_EQ(parser->stats.book_tickers, 1u);
}

TEST_F(MdFramesTest, TradeGoldenOffsetsAndTimeFallback) {
  struct Case {
    const char* t_ms;
    const char* m;
    int64_t venue_ns;
    uint8_t side;
  };
  // The venue time comes from "T" in milliseconds, times 1,000,000. In the second case "T" is 0,
  // so "E" is used instead: 1700000000123 ms becomes 1,700,000,000,123,000,000 ns. The "m" flag
  // decides the side byte, 1 for true and 0 for false.
  const Case cases[] = {{"1700000000456", "true", 1'700'000'000'456'000'000, 1},
                        {"0", "false", 1'700'000'000'123'000'000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t_ms);
    // The first case leaves zeros in the padding. Without this refill the second case would pass
    // its padding check even if the parser had written nothing there.
    std::memset(out, 0xAB, 128);
    const MdParseResult r = run(std::string(R"({"e":"trade","E":1700000000123,"s":"ETHUSDT",)") +
                                R"("t":12345,"p":"2000.01","q":"0.5","T":)" + c.t_ms + R"(,"m":)" +
                                c.m + R"(,"M":true})");
    ASSERT_EQ(r.status, kMdOk);
    EXPECT_EQ(r.event_type, 4);
    EXPECT_EQ(at<uint32_t>(out, 0), 128u);
    EXPECT_EQ(out[4], 4);
    EXPECT_EQ(at<uint32_t>(out, 8), 1u);
    // The trade id is stored twice, here in the common head and again at byte 80 in the part that
    // belongs to trades. Both copies must match "t".
    EXPECT_EQ(at<uint64_t>(out, 24), 12345u);
    EXPECT_EQ(at<int64_t>(out, 32), c.venue_ns);
    EXPECT_EQ(at<int64_t>(out, 40), kMdRecvNs);
    EXPECT_EQ(at<int64_t>(out, 64), 200'001'000'000);
    EXPECT_EQ(at<int64_t>(out, 72), 50'000'000);
    EXPECT_EQ(at<uint64_t>(out, 80), 12345u);
    EXPECT_EQ(out[88], c.side);
    for (std::size_t i = 89; i < 128; ++i) ASSERT_EQ(out[i], 0) << i;
  }
  EXPECT_EQ(parser->stats.trades, 2u);
}

// Pins the depth record layout and shows that the outer wrapper of a combined frame leaves no
// trace in it. The offset checks below read the second record, which has by then been found equal
// to the first.
TEST_F(MdFramesTest, RawAndCombinedDepthGiveTheSameRecord) {
  const std::string body = depth_body(levels_json({{"100.1", "1"}, {"100.0", "0"}}),
                                      levels_json({{"100.2", "0.00000001"}}));
  const MdParseResult raw = run(body);
  ASSERT_EQ(raw.status, kMdOk);
  ASSERT_EQ(raw.event_type, 1);
  // Copied now because the second run writes to the same buffer.
  const std::vector<uint8_t> first(out, out + raw.length);
  // A different fill from the constructor's 0xAB. A byte the parser forgets to write would be 0xAB
  // in the first record and 0xCD in the second, so the comparison of the two would fail.
  std::memset(out, 0xCD, kMdOutputBytes);
  // The stream's symbol part is not compared with "s".
  const MdParseResult combined = run(R"({"stream":"ethusdt@depth@100ms","data":)" + body + "}");
  ASSERT_EQ(combined.status, kMdOk);
  ASSERT_EQ(combined.length, raw.length);
  EXPECT_EQ(std::vector<uint8_t>(out, out + combined.length), first);

  EXPECT_EQ(raw.length, 192u);  // 96 + 3 x 16 rounded up to 64
  EXPECT_EQ(at<uint32_t>(out, 0), 192u);
  EXPECT_EQ(out[4], 1);
  EXPECT_EQ(out[5], 1);
  EXPECT_EQ(out[6], kMdVenue);
  EXPECT_EQ(out[7], 0);
  EXPECT_EQ(at<uint32_t>(out, 8), 0u);
  // The last update id "u" fills the head's sequence field here and is repeated at byte 80, while
  // the first id "U" appears at byte 72.
  EXPECT_EQ(at<uint64_t>(out, 24), 160u);
  EXPECT_EQ(at<int64_t>(out, 32), 1'700'000'000'123'000'000);
  EXPECT_EQ(at<int64_t>(out, 40), kMdRecvNs);
  EXPECT_EQ(at<uint64_t>(out, 48), kMdRecvTsc);
  EXPECT_EQ(at<uint64_t>(out, 56), 0u);
  // The two counts are what tells a reader where the sides lie: two bids of 16 bytes start at 96,
  // so the single ask starts at 96 + 2 x 16 = 128.
  EXPECT_EQ(at<uint32_t>(out, 64), 2u);
  EXPECT_EQ(at<uint32_t>(out, 68), 1u);
  EXPECT_EQ(at<uint64_t>(out, 72), 157u);
  EXPECT_EQ(at<uint64_t>(out, 80), 160u);
  EXPECT_EQ(at<uint64_t>(out, 88), 0u);
  EXPECT_EQ(at<int64_t>(out, 96), 10'010'000'000);
  EXPECT_EQ(at<int64_t>(out, 104), 100'000'000);
  EXPECT_EQ(at<int64_t>(out, 112), 10'000'000'000);
  // A level with quantity "0" is kept as an ordinary entry with quantity 0; it is neither dropped
  // nor refused.
  EXPECT_EQ(at<int64_t>(out, 120), 0);
  EXPECT_EQ(at<int64_t>(out, 128), 10'020'000'000);
  // "0.00000001" is the smallest step the integer form can hold, so it must come out as exactly 1.
  EXPECT_EQ(at<int64_t>(out, 136), 1);
  for (std::size_t i = 144; i < 192; ++i) ASSERT_EQ(out[i], 0) << i;
  for (std::size_t i = 12; i < 24; ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_EQ(parser->stats.depth_updates, 2u);
  EXPECT_EQ(parser->stats.frames, 2u);
}

// Bids price i, asks price 100000 - i, in a shuffled order so a cut must select.
std::vector<std::pair<std::string, std::string>> shuffled(std::size_t n, bool bids,
                                                          std::vector<int64_t>& prices) {
  std::vector<std::pair<std::string, std::string>> levels;
  prices.clear();
  for (std::size_t k = 0; k < n; ++k) {
    // 7919 is prime and the sizes used here are not multiples of it, so k x 7919 modulo n meets
    // each value from 0 to n - 1 once and the prices have no duplicates. For n = 1024, k = 0 gives
    // 1 and k = 1 gives 751 + 1 = 752. A new size that is a multiple of 7919 would break this and
    // give equal prices.
    const int64_t i = static_cast<int64_t>((k * 7919) % n) + 1;
    const int64_t p = bids ? i : 100000 - i;
    prices.push_back(p);
    // The quantity is the position in the message plus one, so a kept level can be traced back to
    // where it stood.
    levels.push_back({std::to_string(p), std::to_string(k + 1)});
  }
  return levels;
}

TEST_F(MdFramesTest, SideCapsKeepTheNearestLevelsInMessageOrder) {
  struct Case {
    std::size_t bids;
    std::size_t asks;
    uint8_t status;
    uint8_t flags;
  };
  // Two limits apply, each per side. More than 1,024 levels cuts the side and sets a flag: 64 for
  // bids, 128 for asks, 192 for both. More than 16,384 refuses the whole frame. The fourth case
  // holds 18,384 levels in total and is still accepted, so the larger limit does not count both
  // sides together.
  const Case cases[] = {
      {1024, 1, kMdOk, 0},
      {1025, 1, kMdOk, 64},
      {1, 1025, kMdOk, 128},
      {16384, 2000, kMdOk, 192},
      {16385, 1, kMdTooManyLevels, 0},
      {1, 16385, kMdTooManyLevels, 0},
  };
  // The parser is shared by all the cases, so the expected counters are running totals and not
  // values for one case.
  uint64_t capped = 0;
  uint64_t too_many = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bids) + " bids, " + std::to_string(c.asks) + " asks");
    std::vector<int64_t> bid_prices, ask_prices;
    const auto bids = shuffled(c.bids, true, bid_prices);
    const auto asks = shuffled(c.asks, false, ask_prices);
    const MdParseResult r = run(depth_body(levels_json(bids), levels_json(asks)));
    ASSERT_EQ(r.status, c.status);
    if (c.status != kMdOk) {
      EXPECT_EQ(r.length, 0u);
      EXPECT_EQ(parser->stats.too_many_levels, ++too_many);
      continue;
    }
    // A frame with both sides cut still raises capped_updates by one, since it counts updates and
    // not sides.
    if (c.flags != 0) ++capped;
    EXPECT_EQ(parser->stats.capped_updates, capped);
    EXPECT_EQ(out[7], c.flags);
    const uint32_t nb = at<uint32_t>(out, 64);
    const uint32_t na = at<uint32_t>(out, 68);
    // What the cut must keep: the 1,024 highest bids and lowest asks, in message order.
    auto expect_side = [&](const std::vector<int64_t>& prices, std::size_t first, uint32_t n,
                           bool is_bids) {
      std::vector<std::pair<int64_t, int64_t>> want;
      for (std::size_t k = 0; k < prices.size(); ++k) {
        // Rank 1 is the level nearest the other side of the book. With 1,025 bids, price 1025 has
        // rank 1 and price 1 has rank 1,025, so price 1 is the one dropped. With 1,025 asks the
        // lowest price is 98975, which has rank 1, and 99999 has rank 1,025. The formula relies on
        // shuffled giving consecutive prices without gaps.
        const int64_t rank = is_bids
                                 ? static_cast<int64_t>(prices.size()) + 1 - prices[k]
                                 : prices[k] - (100000 - static_cast<int64_t>(prices.size())) + 1;
        if (rank <= 1024) want.push_back({prices[k] * 100'000'000, int64_t(k + 1) * 100'000'000});
      }
      // A failed ASSERT inside the lambda returns from the lambda alone, so the other side and the
      // record length are still checked.
      ASSERT_EQ(n, want.size());
      for (uint32_t k = 0; k < n; ++k) {
        ASSERT_EQ(at<int64_t>(out, first + 16 * k), want[k].first) << k;
        ASSERT_EQ(at<int64_t>(out, first + 16 * k + 8), want[k].second) << k;
      }
    };
    expect_side(bid_prices, 96, nb, true);
    // The asks follow directly after the bids that were kept, not after the number that was sent.
    // With bids cut to 1,024 they start at 96 + 16 x 1,024 = 16,480.
    expect_side(ask_prices, 96 + 16 * std::size_t{nb}, na, false);
    EXPECT_EQ(r.length, book_event_length(nb + na));
  }
}

TEST(SmallVectorTest, CopyOutTiesAtTheThresholdKeepTheEarlierLevels) {
  SmallVector v;
  // Prices 5, 9, 7, 9, 7, 7: the 3 best bids are 9, 9 and the earlier 7.
  const int64_t prices[] = {5, 9, 7, 9, 7, 7};
  // The quantity holds the index in the message, which shows which of several equal prices was
  // kept.
  for (std::size_t i = 0; i < 6; ++i) v.data()[i] = BookLevel{prices[i], int64_t(i)};
  BookLevel out[6] = {};
  ASSERT_EQ(v.copy_out(6, kSideBids, out, 3), 3u);
  EXPECT_EQ(out[0], (BookLevel{9, 1}));
  EXPECT_EQ(out[1], (BookLevel{7, 2}));
  EXPECT_EQ(out[2], (BookLevel{9, 3}));
  // The same six levels are used again without a refill, so the first call must have left them in
  // place and in order. The two best asks are the 5 and one 7, and of the three sevens the one at
  // index 2 comes first.
  ASSERT_EQ(v.copy_out(6, kSideAsks, out, 2), 2u);
  EXPECT_EQ(out[0], (BookLevel{5, 0}));
  EXPECT_EQ(out[1], (BookLevel{7, 2}));
  ASSERT_EQ(v.copy_out(2, kSideAsks, out, 3), 2u);  // fits: all, in order
  EXPECT_EQ(out[0], (BookLevel{5, 0}));
  EXPECT_EQ(out[1], (BookLevel{9, 1}));
}

TEST(SmallVectorTest, CopyOutTiesBeforeBetterLevelsLeaveThemTheirRoom) {
  struct Case {
    const char* name;
    uint8_t side;
    std::vector<int64_t> prices;
    std::size_t capacity;
    std::vector<BookLevel> want;  // {price, index in the message}
  };
  // A single pass that takes every level at or above the threshold until the room is gone would
  // fail here. For bids 7, 7, 9, 9 with room for 3 it would keep 7, 7, 9 and lose the last 9. The
  // ties must be limited first: two levels are better than 7, so one slot is left for a 7, and the
  // first one gets it.
  const Case cases[] = {
      {"bids, ties first", kSideBids, {7, 7, 9, 9}, 3, {{7, 0}, {9, 2}, {9, 3}}},
      {"bids, three ties for one slot", kSideBids, {8, 8, 8, 9, 10}, 3, {{8, 0}, {9, 3}, {10, 4}}},
      {"asks, ties first", kSideAsks, {9, 9, 5, 5}, 3, {{9, 0}, {5, 2}, {5, 3}}},
      {"asks, all tied", kSideAsks, {4, 4, 4, 4}, 2, {{4, 0}, {4, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallVector v;
    for (std::size_t i = 0; i < c.prices.size(); ++i) {
      v.data()[i] = BookLevel{c.prices[i], static_cast<int64_t>(i)};
    }
    BookLevel out[8] = {};
    // A wrong count stops the test before the loop below compares entries that were not written.
    ASSERT_EQ(v.copy_out(c.prices.size(), c.side, out, c.capacity), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(out[i], c.want[i]) << i;
  }
}

TEST_F(MdFramesTest, RefusedFramesPublishNothingAndMoveTheirCounter) {
  const std::string ok_levels = levels_json({{"1", "1"}});
  struct Case {
    const char* name;
    std::string text;
    uint8_t status;
  };
  // Three kinds of refusal appear. Broken JSON, or a needed field that is missing or of the wrong
  // kind, is kMdMalformed, and so is an empty frame. A readable message of a kind that is not
  // handled is kMdIgnored. A depth update whose symbol is not listed for this venue is
  // kMdUnknownSymbol. The price 1.000000001 is refused because its ninth decimal does not fit
  // units of 0.00000001, and it is not rounded.
  const Case cases[] = {
      {"array root", "[" + depth_body(ok_levels, ok_levels) + "]", kMdMalformed},
      {"not JSON", "{\"e\":\"trade\",", kMdMalformed},
      {"empty", "", kMdMalformed},
      {"depth without E", R"({"e":"depthUpdate","s":"BTCUSDT","U":1,"u":2,"b":[],"a":[]})",
       kMdMalformed},
      {"depth E quoted", R"({"e":"depthUpdate","E":"1","s":"BTCUSDT","U":1,"u":2,"b":[],"a":[]})",
       kMdMalformed},
      {"depth U negative", R"({"e":"depthUpdate","E":1,"s":"BTCUSDT","U":-1,"u":2,"b":[],"a":[]})",
       kMdMalformed},
      {"depth without a", R"({"e":"depthUpdate","E":1,"s":"BTCUSDT","U":1,"u":2,"b":[]})",
       kMdMalformed},
      {"one-element level", depth_body(R"([["1"]])", ok_levels), kMdMalformed},
      {"numeric level", depth_body(R"([[1,"1"]])", ok_levels), kMdMalformed},
      {"level not an array", depth_body(R"(["1","1"])", ok_levels), kMdMalformed},
      {"third entry a number", depth_body(R"([["1","1",3]])", ok_levels), kMdMalformed},
      {"sides not arrays", depth_body("{}", ok_levels), kMdMalformed},
      {"trailing comma", depth_body(R"([["1","1"],])", ok_levels), kMdMalformed},
      {"asks trailing comma", depth_body(ok_levels, R"([["1","1"],])"), kMdMalformed},
      {"level unclosed", depth_body(R"([["1","1")", ok_levels), kMdMalformed},
      {"non-zero ninth decimal", depth_body(R"([["1.000000001","1"]])", ok_levels), kMdMalformed},
      {"ticker qty number", R"({"u":7,"s":"BTCUSDT","b":"1","B":2,"a":"1","A":"1"})", kMdMalformed},
      {"ticker without u", R"({"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1"})", kMdMalformed},
      {"trade m as text",
       R"({"e":"trade","E":1,"s":"BTCUSDT","t":1,"p":"1","q":"1","T":1,"m":"true"})", kMdMalformed},
      {"trade id fraction",
       R"({"e":"trade","E":1,"s":"BTCUSDT","t":1.5,"p":"1","q":"1","T":1,"m":true})", kMdMalformed},
      {"combined data a string", R"({"stream":"btcusdt@trade","data":"x"})", kMdMalformed},
      {"combined without data", R"({"stream":"btcusdt@trade"})", kMdMalformed},
      {"combined, broken data met looking for e",
       R"({"stream":"btcusdt@depth@100ms","data":{"e":"depthpdUate","E":1,"s":"BTCUSDT",)"
       R"("700000000000,"s":"BTCUSDT","U,"3"]]}})",
       kMdMalformed},
      {"combined depth without U",
       R"({"stream":"btcusdt@depth","data":{"e":"depthUpdate","E":1,"s":"BTCUSDT","u":2,"b":[],"a":[]}})",
       kMdMalformed},
      {"unknown stream suffix", R"({"stream":"btcusdt@kline_1m","data":{}})", kMdIgnored},
      {"account event", R"({"e":"outboundAccountPosition","E":1,"B":[]})", kMdIgnored},
      {"no e, no B", R"({"result":null,"id":1})", kMdIgnored},
      {"unknown symbol", depth_body(ok_levels, ok_levels, "XRPUSDT"), kMdUnknownSymbol},
      {"other venue's symbol", depth_body(ok_levels, ok_levels, "SOLUSDT"), kMdUnknownSymbol},
  };
  // The expected counters are advanced by hand next to the parser's own, one frame and one reason
  // per case.
  MdParseStats expect = parser->stats;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MdParseResult r = run(c.text);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.event_type, 0);
    EXPECT_EQ(r.length, 0u);
    ++expect.frames;
    if (c.status == kMdMalformed) ++expect.malformed;
    if (c.status == kMdIgnored) ++expect.ignored;
    if (c.status == kMdUnknownSymbol) ++expect.unknown_symbols;
    // Comparing the whole structure also catches a counter that moved when it should have stayed,
    // which checking a single field would miss.
    EXPECT_EQ(std::memcmp(&parser->stats, &expect, sizeof expect), 0);
  }
  EXPECT_EQ(parser->stats.depth_updates + parser->stats.trades + parser->stats.book_tickers, 0u);
}

TEST_F(MdFramesTest, AcceptedEdges) {
  struct Case {
    const char* name;
    std::string text;
    uint8_t type;
  };
  // These sit just inside the limits tested above. 1.000000010 has nine decimals, but the ninth is
  // zero, so no precision is lost. A numeric "e" does not name an event, so "B" still marks the
  // message as a ticker. In the combined trade "data" comes before "stream", so the kind is not
  // yet known when the data is met.
  const Case cases[] = {
      {"ninth decimal zero", depth_body(R"([["1.000000010","1"]])", "[]"), 1},
      {"extra level strings skipped", depth_body(R"([["1","1","x","y"]])", "[]"), 1},
      {"e a number with B", R"({"e":5,"u":7,"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1"})", 3},
      {"combined book ticker",
       R"({"stream":"btcusdt@bookTicker","data":{"u":7,"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1"}})",
       3},
      {"combined trade",
       R"({"data":{"e":"trade","E":1,"s":"BTCUSDT","t":1,"p":"1","q":"1","T":1,"m":false},"stream":"btcusdt@trade"})",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MdParseResult r = run(c.text);
    EXPECT_EQ(r.status, kMdOk);
    EXPECT_EQ(r.event_type, c.type);
  }
  EXPECT_EQ(parser->stats.malformed, 0u);
}

// Every field of each message, left out or given the wrong JSON kind, refuses the frame.
TEST_F(MdFramesTest, EachFieldMissingOrMistyped) {
  struct Message {
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::pair<std::string, std::string>> wrong;  // field -> a mistyped value
  };
  // The wrong values are valid JSON of another kind or form, so it is the field check that must
  // refuse them. Whole numbers take no fraction or exponent, not even where the value is whole:
  // "1.0" and "1e3" both fail. An id may not be negative, as "-2" for "u" shows.
  const Message messages[] = {
      {{{"e", "\"depthUpdate\""},
        {"E", "1"},
        {"s", "\"BTCUSDT\""},
        {"U", "1"},
        {"u", "2"},
        {"b", "[[\"1\",\"1\"]]"},
        {"a", "[]"}},
       {{"E", "1.0"}, {"s", "5"}, {"U", "\"1\""}, {"u", "-2"}, {"b", "\"x\""}, {"a", "{}"}}},
      {{{"u", "7"},
        {"s", "\"BTCUSDT\""},
        {"b", "\"1\""},
        {"B", "\"1\""},
        {"a", "\"1\""},
        {"A", "\"1\""}},
       {{"u", "\"7\""}, {"s", "null"}, {"b", "1"}, {"B", "true"}, {"a", "[]"}, {"A", "1.5"}}},
      {{{"e", "\"trade\""},
        {"E", "1"},
        {"s", "\"BTCUSDT\""},
        {"t", "1"},
        {"p", "\"1\""},
        {"q", "\"1\""},
        {"T", "1"},
        {"m", "true"}},
       {{"E", "\"1\""},
        {"s", "1"},
        {"t", "1e3"},
        {"p", "1"},
        {"q", "\"1x\""},
        {"T", "1.5"},
        {"m", "0"}}},
  };
  // Values are pasted in as they stand, so the quotes in the tables decide whether a field is a
  // string or a number. A comma is added once the text is longer than its opening brace.
  auto text = [](const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string s = "{";
    for (const auto& [k, v] : fields) s += (s.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
    return s + "}";
  };
  for (const Message& m : messages) {
    // The complete message has to be accepted first. If it were refused, the refusals below would
    // not show that the dropped or changed field was the cause.
    ASSERT_EQ(run(text(m.fields)).status, kMdOk) << text(m.fields);
    for (std::size_t i = 0; i < m.fields.size(); ++i) {
      if (m.fields[i].first == "e") continue;  // without its name a frame is another kind
      auto dropped = m.fields;
      dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(i));
      // Taken anew for each run, because the parser's counters keep growing through the whole
      // test.
      const uint64_t before = parser->stats.malformed;
      const MdParseResult r = run(text(dropped));
      // A raw ticker without "B" is no ticker at all: ignored, not malformed.
      const bool ignored = m.fields[i].first == "B";
      EXPECT_EQ(r.status, ignored ? kMdIgnored : kMdMalformed) << text(dropped);
      EXPECT_EQ(parser->stats.malformed, before + (ignored ? 0 : 1));
    }
    for (const auto& [key, value] : m.wrong) {
      auto changed = m.fields;
      for (auto& f : changed) {
        // The keys within a message are unique, so exactly one field changes and the rest of the
        // message stays valid.
        if (f.first == key) f.second = value;
      }
      EXPECT_EQ(run(text(changed)).status, kMdMalformed) << text(changed);
    }
  }
}

// Levels are read straight from the text when they have the usual shape; every other
// spelling of the same update must give the same record.
TEST_F(MdFramesTest, EverySpellingOfAnUpdateGivesTheSameRecord) {
  const std::string plain =
      R"({"e":"depthUpdate","E":5,"s":"BTCUSDT","U":1,"u":2,"b":[["10","1"],["9","2"]],"a":[["11","3"]]})";
  const std::string spellings[] = {
      R"({ "e" : "depthUpdate" , "E" : 5 , "s" : "BTCUSDT" , "U" : 1 , "u" : 2 , "b" : [ [ "10" , "1" ] , [ "9" , "2" ] ] , "a" : [ [ "11" , "3" ] ] })",
      R"({"e":"depthUpdate","E":5,"s":"BTCUSDT","U":1,"u":2,"b":[["1\u0030","1"],["9","2"]],"a":[["11","3"]]})",
      R"({"e":"depthUpdate","E":5,"s":"BTCUSDT","U":1,"u":2,"a":[["11","3"]],"b":[["10","1"],["9","2"]]})",
      R"({"b":[["10","1"],["9","2"]],"E":5,"a":[["11","3"]],"s":"BTCUSDT","U":1,"u":2,"e":"depthUpdate"})",
      R"({"e":"depthUpdate","E":5,"s":"BTCUSDT","U":1,"u":2,"b":[["10","1","x"],["9","2"]],"x":1,"a":[["11","3","\u0041"]]})",
      R"({"e":"depthUpdate","E":5,"s":"BTCUSDT","U":1,"u":2,"b":[["10","1"],["9","2"]],"a":[["11","3"]],"stream":5})",
      R"({"e":"depthUpdate","E":5,"s":"BTCUSDT","U":1,"u":2,"b":[["10","1"],["9","2"]],"a":[["1\u0031","3"]]})",
  };
  ASSERT_EQ(run(plain).status, kMdOk);
  // Two bids and one ask take 96 + 3 x 16 = 144 bytes, padded to 192. The copy includes the
  // padding, so that has to match as well.
  const std::vector<uint8_t> want(out, out + 192);
  for (const std::string& text : spellings) {
    SCOPED_TRACE(text);
    std::memset(out, 0xCD, kMdOutputBytes);
    const MdParseResult r = run(text);
    ASSERT_EQ(r.status, kMdOk);
    ASSERT_EQ(r.length, 192u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 192), want);
  }
  // One plain text and seven spellings make eight. An update that needs a second way of reading
  // must still be counted once.
  EXPECT_EQ(parser->stats.depth_updates, 8u);
}

// A raw-looking depth update that also has a "stream" key is a combined frame: the key
// wins wherever it stands, and nothing of the first reading is counted.
TEST_F(MdFramesTest, StreamKeyAfterTheLevelsMakesACombinedFrame) {
  const std::string trade =
      R"({"e":"trade","E":1,"s":"BTCUSDT","t":9,"p":"1","q":"1","T":1,"m":false})";
  // The outer members form a complete depth update on their own, yet the record must come from the
  // trade inside "data": event type 4 and id 9, not type 1 and id 2.
  const MdParseResult r = run(
      R"({"e":"depthUpdate","E":5,"s":"BTCUSDT","U":1,"u":2,"b":[["10","1"]],"a":[],"stream":"btcusdt@trade","data":)" +
      trade + "}");
  ASSERT_EQ(r.status, kMdOk);
  EXPECT_EQ(r.event_type, 4);
  EXPECT_EQ(at<uint64_t>(out, 24), 9u);
  EXPECT_EQ(parser->stats.trades, 1u);
  EXPECT_EQ(parser->stats.depth_updates, 0u);
  EXPECT_EQ(parser->stats.frames, 1u);
  // Here the raw reading would succeed by itself, so the refusal shows that the late "stream" key
  // overrides an update that is already complete.
  const MdParseResult bad = run(
      R"({"e":"depthUpdate","E":5,"s":"BTCUSDT","U":1,"u":2,"b":[["10","1"]],"a":[["1","1"]],"stream":"btcusdt@trade"})");
  EXPECT_EQ(bad.status, kMdMalformed);  // combined, without "data"
  EXPECT_EQ(parser->stats.malformed, 1u);
  EXPECT_EQ(parser->stats.depth_updates, 0u);
}

// Book tickers and trades are read in one pass over their members: any order, any
// extra members, raw or combined, give the same event.
TEST_F(MdFramesTest, SmallFramesGiveTheSameEventInAnyOrder) {
  const std::string ticker = R"({"u":7,"s":"BTCUSDT","b":"100.5","B":"2","a":"100.6","A":"0.25"})";
  const std::string trade =
      R"({"e":"trade","E":5,"s":"ETHUSDT","t":9,"p":"2000.01","q":"0.5","T":6,"m":true,"M":true})";
  struct Case {
    const char* name;
    const std::string* canonical;
    std::string text;
  };
  const Case cases[] = {
      {"ticker reversed", &ticker,
       R"({"A":"0.25","a":"100.6","B":"2","b":"100.5","s":"BTCUSDT","u":7})"},
      {"ticker, extra members", &ticker,
       R"({"x":{"u":1,"b":[]},"u":7,"s":"BTCUSDT","y":[["1","2"]],"b":"100.5","B":"2","a":"100.6","A":"0.25","z":null})"},
      {"ticker, stream as a value", &ticker,
       R"({"u":7,"note":"stream","s":"BTCUSDT","b":"100.5","B":"2","a":"100.6","A":"0.25"})"},
      {"ticker, numeric e", &ticker,
       R"({"u":7,"s":"BTCUSDT","b":"100.5","e":5,"B":"2","a":"100.6","A":"0.25"})"},
      {"ticker, escaped key not read", &ticker,
       R"({"u":7,"s":"BTCUSDT","b":"100.5","B":"2","a":"100.6","A":"0.25","\u0062":"1"})"},
      {"ticker combined", &ticker, R"({"stream":"btcusdt@bookTicker","data":)" + ticker + "}"},
      {"ticker combined, data first", &ticker,
       R"({"data":)" + ticker + R"(,"id":1,"stream":"btcusdt@bookTicker"})"},
      {"trade, e last", &trade,
       R"({"m":true,"T":6,"q":"0.5","p":"2000.01","t":9,"s":"ETHUSDT","E":5,"e":"trade"})"},
      {"trade, stream as a value", &trade,
       R"({"e":"trade","E":5,"s":"ETHUSDT","t":9,"p":"2000.01","q":"0.5","T":6,"m":true,"M":"stream"})"},
      {"trade, extra member repeated", &trade,
       R"({"e":"trade","M":1,"E":5,"s":"ETHUSDT","t":9,"p":"2000.01","q":"0.5","T":6,"m":true,"M":2})"},
      {"trade combined", &trade, R"({"stream":"ethusdt@trade","data":)" + trade + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(out, 0xAB, 128);
    // The plain text is run again for each case, because the case's own run then overwrites its
    // record.
    ASSERT_EQ(run(*c.canonical).status, kMdOk);
    const std::vector<uint8_t> want(out, out + 128);
    std::memset(out, 0xCD, 128);
    const MdParseResult r = run(c.text);
    ASSERT_EQ(r.status, kMdOk);
    EXPECT_EQ(r.length, 128u);
    // Byte 4 of the record holds the event type, so the returned type is checked against the
    // reference record without a separate column in the table.
    EXPECT_EQ(r.event_type, want[4]);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 128), want);
  }
  EXPECT_EQ(parser->stats.malformed, 0u);
}

// A key the reader needs, met twice, refuses the frame; so does a JSON error past the last
// member it needs. Looked up after the members are read, an unknown symbol wins over a bad
// price. A refused book ticker or trade leaves the output as it was.
TEST_F(MdFramesTest, SmallFramesRefusedWhole) {
  struct Case {
    const char* name;
    std::string text;
    uint8_t status;
  };
  // A repeated key refuses the frame even when both values are equal, as in the second "e" of the
  // trade and the second "b" of the combined ticker. With two different symbols that are both
  // known, neither the first nor the last is chosen.
  const Case cases[] = {
      {"ticker b twice", R"({"u":7,"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1","b":"3"})",
       kMdMalformed},
      {"ticker u twice", R"({"u":7,"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1","u":8})",
       kMdMalformed},
      {"ticker s twice", R"({"s":"ETHUSDT","u":7,"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1"})",
       kMdMalformed},
      {"trade p twice",
       R"({"e":"trade","E":1,"s":"BTCUSDT","t":1,"p":"1","q":"1","T":1,"m":true,"p":"2"})",
       kMdMalformed},
      {"trade e twice",
       R"({"e":"trade","E":1,"s":"BTCUSDT","t":1,"p":"1","q":"1","T":1,"m":true,"e":"trade"})",
       kMdMalformed},
      {"stream twice",
       R"({"stream":"btcusdt@trade","stream":"btcusdt@bookTicker","data":{"u":7,"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1"}})",
       kMdMalformed},
      {"combined, ticker b twice",
       R"({"stream":"btcusdt@bookTicker","data":{"u":7,"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1","b":"1"}})",
       kMdMalformed},
      {"ticker, error after the last member",
       R"({"u":7,"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1",})", kMdMalformed},
      {"ticker, comma missing between later members",
       R"({"u":7,"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1","x":1 "y":2})", kMdMalformed},
      {"trade, error after the last member",
       R"({"e":"trade","E":1,"s":"BTCUSDT","t":1,"p":"1","q":"1","T":1,"m":true "M":true})",
       kMdMalformed},
      {"combined trade, error after the last member",
       R"({"stream":"btcusdt@trade","data":{"e":"trade","E":1,"s":"BTCUSDT","t":1,"p":"1","q":"1","T":1,"m":true,}})",
       kMdMalformed},
      {"ticker, unknown symbol", R"({"u":7,"s":"XRPUSDT","b":"1","B":"2","a":"1","A":"1"})",
       kMdUnknownSymbol},
      {"ticker, unknown symbol and a bad price",
       R"({"u":7,"s":"XRPUSDT","b":"x","B":"2","a":"1","A":"1"})", kMdUnknownSymbol},
      {"trade, other venue's symbol",
       R"({"e":"trade","E":1,"s":"SOLUSDT","t":1,"p":"1","q":"1","T":1,"m":true})",
       kMdUnknownSymbol},
      {"trade, bad price",
       R"({"e":"trade","E":1,"s":"BTCUSDT","t":1,"p":"1.000000001","q":"1","T":1,"m":true})",
       kMdMalformed},
      {"combined, stream after data, without B",
       R"({"data":{"u":7,"s":"BTCUSDT","b":"1","a":"1","A":"1"},"stream":"btcusdt@bookTicker"})",
       kMdMalformed},
  };
  MdParseStats expect = parser->stats;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(out, 0xAB, 128);
    const MdParseResult r = run(c.text);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.length, 0u);
    // Differs from the depth case: no byte of a refused small frame may be written, so all 128
    // must still hold the fill.
    for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(out[i], 0xAB) << i;
    ++expect.frames;
    if (c.status == kMdMalformed) ++expect.malformed;
    if (c.status == kMdUnknownSymbol) ++expect.unknown_symbols;
    EXPECT_EQ(std::memcmp(&parser->stats, &expect, sizeof expect), 0);
  }
}

// Compact frames of the venue's shape are read from their text; a blank in front sends a
// frame through the parser instead. Both readings give the same status, event, counters
// and untouched bytes, for frames near that shape and for random mutations of it.
class SmallFramesBothWays : public MdFramesTest {
 protected:
  // The base constructor has already registered the instruments and allocated the first buffer.
  // This one adds the second buffer, and the destructor below frees that one alone.
  SmallFramesBothWays() {
    general_out = static_cast<uint8_t*>(::operator new (kMdOutputBytes, std::align_val_t{64}));
  }
  ~SmallFramesBothWays() override { ::operator delete (general_out, std::align_val_t{64}); }

  // The status of the compact reading, after checking it against the parser's.
  uint8_t both(const std::string& text) {
    // Both buffers get the same fill, so bytes that neither reading writes compare equal and a
    // byte written by just one of them shows up.
    std::memset(out, 0xAB, 128);
    std::memset(general_out, 0xAB, 128);
    const MdParseResult r = run(text);
    // JSON allows blanks before the first value, so the meaning of the message does not change,
    // only the path it takes.
    const Padded blank(" " + text);
    const MdParseResult g = dispatch_md_frame(general, blank.len, blank.data(), kMdRecvNs,
                                              kMdRecvTsc, general_out, kMdOutputBytes);
    EXPECT_EQ(r.status, g.status);
    EXPECT_EQ(r.event_type, g.event_type);
    EXPECT_EQ(r.length, g.length);
    EXPECT_EQ(std::memcmp(out, general_out, 128), 0);
    // The two sets of counters are compared as totals, so every message must go through both
    // parsers. A test of this fixture that calls run on its own would put them out of step and
    // make the next comparison fail.
    EXPECT_EQ(std::memcmp(&parser->stats, &general.stats, sizeof general.stats), 0);
    return r.status;
  }

  // A separate parser with counters of its own. Base members are constructed before this one, so
  // the index is ready when it is used here.
  MdParser general{*inst.index, kMdVenue, 1 << 16};
  uint8_t* general_out = nullptr;
};

// These two texts contain no blanks. Adding one could move them off the compact path, and the
// tests would then compare the parser with itself.
const std::string kFlatTicker =
    R"({"u":400900217,"s":"BTCUSDT","b":"65000.01","B":"31.21","a":"65000.02","A":"40.66"})";
const std::string kFlatTrade =
    R"({"e":"trade","E":1700000000123,"s":"ETHUSDT","t":12345,"p":"2000.01","q":"0.001","T":1700000000120,"m":true,"M":true})";

TEST_F(SmallFramesBothWays, NearTheVenueShape) {
  struct Case {
    const char* name;
    std::string text;
    uint8_t status;
  };
  // Number limits are tested from both sides: 18446744073709551615 is the largest uint64 and
  // passes, one more is refused. The trade with "E" at the largest int64 passes because "T" is 6
  // and supplies the time, so "E" only has to fit and is not turned into nanoseconds. The cut at
  // 20 characters ends right at the opening quote of the symbol's value.
  const Case cases[] = {
      {"ticker", kFlatTicker, kMdOk},
      {"trade", kFlatTrade, kMdOk},
      {"ticker combined", R"({"stream":"btcusdt@bookTicker","data":)" + kFlatTicker + "}", kMdOk},
      {"trade combined", R"({"stream":"ethusdt@trade","data":)" + kFlatTrade + "}", kMdOk},
      {"ticker, members reordered",
       R"({"A":"40.66","s":"BTCUSDT","a":"65000.02","u":400900217,"B":"31.21","b":"65000.01"})",
       kMdOk},
      {"escaped symbol", R"({"u":7,"s":"BTC\u0055SDT","b":"1","B":"2","a":"1","A":"1"})", kMdOk},
      {"bytes past ASCII in an unread member",
       "{\"u\":7,\"s\":\"BTCUSDT\",\"x\":\"\xC3\xA9\",\"b\":\"1\",\"B\":\"2\",\"a\":\"1\",\"A\":"
       "\"1\"}",
       kMdOk},
      {"longer key", R"({"u":7,"s":"BTCUSDT","bb":1,"b":"1","B":"2","a":"1","A":"1"})", kMdOk},
      {"nested member", R"({"u":7,"x":{"y":1},"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1"})",
       kMdOk},
      {"null member", R"({"u":7,"s":"BTCUSDT","x":null,"b":"1","B":"2","a":"1","A":"1"})", kMdOk},
      {"20-digit id", R"({"u":18446744073709551615,"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1"})",
       kMdOk},
      {"id past uint64",
       R"({"u":18446744073709551616,"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1"})", kMdMalformed},
      {"19-digit event time",
       R"({"e":"trade","E":9223372036854775807,"s":"BTCUSDT","t":1,"p":"1","q":"1","T":6,"m":true})",
       kMdOk},
      {"event time past int64",
       R"({"e":"trade","E":9999999999999999999,"s":"BTCUSDT","t":1,"p":"1","q":"1","T":6,"m":true})",
       kMdMalformed},
      {"negative trade time",
       R"({"e":"trade","E":5,"s":"BTCUSDT","t":1,"p":"1","q":"1","T":-6,"m":false})", kMdOk},
      {"zero trade time",
       R"({"e":"trade","E":5,"s":"BTCUSDT","t":0,"p":"1","q":"1","T":0,"m":false})", kMdOk},
      {"trailing blanks", kFlatTicker + " \r\n", kMdOk},
      {"leading zero", R"({"u":07,"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1"})", kMdMalformed},
      {"negative id", R"({"u":-7,"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1"})", kMdMalformed},
      {"fraction", R"({"u":7.0,"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1"})", kMdMalformed},
      {"exponent", R"({"u":7e2,"s":"BTCUSDT","b":"1","B":"2","a":"1","A":"1"})", kMdMalformed},
      {"price as a number", R"({"u":7,"s":"BTCUSDT","b":1,"B":"2","a":"1","A":"1"})", kMdMalformed},
      {"maker misspelt", R"({"e":"trade","E":5,"s":"BTCUSDT","t":1,"p":"1","q":"1","T":6,"m":tru})",
       kMdMalformed},
      {"maker as a string",
       R"({"e":"trade","E":5,"s":"BTCUSDT","t":1,"p":"1","q":"1","T":6,"m":"true"})", kMdMalformed},
      {"bytes after the object", kFlatTicker + "x", kMdMalformed},
      {"cut short", kFlatTicker.substr(0, kFlatTicker.size() - 1), kMdMalformed},
      {"cut inside a string", kFlatTicker.substr(0, 20), kMdMalformed},
      {"ask quantity missing", R"({"u":7,"s":"BTCUSDT","b":"1","B":"2","a":"1"})", kMdMalformed},
      {"empty symbol", R"({"u":7,"s":"","b":"1","B":"2","a":"1","A":"1"})", kMdUnknownSymbol},
      {"other venue's symbol", R"({"u":7,"s":"SOLUSDT","b":"1","B":"2","a":"1","A":"1"})",
       kMdUnknownSymbol},
      {"bad price", R"({"u":7,"s":"BTCUSDT","b":"1.000000001","B":"2","a":"1","A":"1"})",
       kMdMalformed},
      {"depth stream, flat data",
       R"({"stream":"btcusdt@depth","data":{"u":7,"s":"BTCUSDT","b":"1"}})", kMdMalformed},
      {"other stream", R"({"stream":"btcusdt@kline_1m","data":{"u":7,"s":"BTCUSDT"}})", kMdIgnored},
      {"other event", R"({"e":"kline","E":5,"s":"BTCUSDT"})", kMdIgnored},
      {"no name, no B", R"({"u":7,"s":"BTCUSDT"})", kMdIgnored},
      {"combined, more after data",
       R"({"stream":"btcusdt@bookTicker","data":)" + kFlatTicker + R"(,"x":1})", kMdOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The helper has already compared the two readings. This last check is needed because two
    // readings that are wrong in the same way would still agree.
    EXPECT_EQ(both(c.text), c.status);
  }
}

TEST_F(SmallFramesBothWays, RandomMutations) {
  const std::string frames[] = {kFlatTicker, kFlatTrade,
                                R"({"stream":"btcusdt@bookTicker","data":)" + kFlatTicker + "}",
                                R"({"stream":"ethusdt@trade","data":)" + kFlatTrade + "}"};
  // Mixes characters that carry meaning in JSON with control bytes and bytes past ASCII. It is an
  // array and not a string literal, so the zero byte at the end is one of the 24 choices and
  // sizeof counts no extra terminator.
  const char alphabet[] = {'0', '1', '9', '-', '.', 'e', 'E', '"',    '\\',   ',',    ':',    '}',
                           '{', ' ', 'a', 'A', 'u', 't', 'f', '\x01', '\x7F', '\x80', '\xC3', '\0'};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    // The standard fixes the output of this generator for a given seed, and the choices use plain
    // remainders instead of library distributions, so a failing seed and step can be repeated on
    // another platform.
    std::mt19937 rng(seed);
    std::size_t ok = 0;
    for (int step = 0; step < 2000; ++step) {
      std::string text = frames[rng() % std::size(frames)];
      for (uint32_t n = 1 + rng() % 3; n != 0; --n) {
        // The text cannot become empty, since at most three characters are removed from a much
        // longer frame, so the remainder is never taken by zero.
        const std::size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0:
            text[at] = alphabet[rng() % sizeof alphabet];
            break;
          case 1:
            text.erase(at, 1);
            break;
          default:
            // Doubles the character at that position, which yields repeated quotes, commas, digits
            // and braces.
            text.insert(at, 1, text[at]);
            break;
        }
      }
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + text);
      ok += both(text) == kMdOk ? 1 : 0;
      // The helper uses EXPECT, so a mismatch does not stop the test by itself. Going on would be
      // of little use: once the counters differ, every later step would report a failure too.
      if (HasFailure()) return;
    }
    EXPECT_GT(ok, 0u);  // some mutations keep the frame readable
  }
}

// Depth updates of the venue's shape, raw or combined, are read from their text as well;
// the same blank in front sends them through the parser. A refused update may leave
// levels behind its head either way, so only the head is compared then.
class DepthBothWays : public SmallFramesBothWays {
 protected:
  // Depth tests need this helper instead of both, which fills and compares 128 bytes, while a
  // depth record grows with its levels. The whole buffer is filled here and an accepted record is
  // compared over its full length.
  uint8_t both_depth(const std::string& text) {
    std::memset(out, 0xAB, kMdOutputBytes);
    std::memset(general_out, 0xAB, kMdOutputBytes);
    const MdParseResult r = run(text);
    const Padded blank(" " + text);
    const MdParseResult g = dispatch_md_frame(general, blank.len, blank.data(), kMdRecvNs,
                                              kMdRecvTsc, general_out, kMdOutputBytes);
    EXPECT_EQ(r.status, g.status);
    EXPECT_EQ(r.event_type, g.event_type);
    EXPECT_EQ(r.length, g.length);
    // For a refused update the head still has to be the same in both buffers, whether it was left
    // at the fill value or written.
    const std::size_t compared = r.status == kMdOk ? r.length : kBookEventHeadBytes;
    EXPECT_EQ(std::memcmp(out, general_out, compared), 0);
    EXPECT_EQ(std::memcmp(&parser->stats, &general.stats, sizeof general.stats), 0);
    return r.status;
  }
};

std::string depth_levels(std::size_t n, int64_t base) {
  std::vector<std::pair<std::string, std::string>> levels;
  for (std::size_t i = 0; i < n; ++i) {
    // For i = 0 and base 100 this gives price "100.01000000" and quantity "0.10000000". From i =
    // 900 on, the number 100 + i has four or more digits, so the quantity has more than eight
    // decimals. It is still readable because the added ones are zeros. Prices rise with i, so a
    // cut removes bids from the front and asks from the back.
    levels.push_back({std::to_string(base + static_cast<int64_t>(i)) + ".01000000",
                      "0." + std::to_string(100 + i) + "00000"});
  }
  return levels_json(levels);
}

// Ten bids from 64990.01 up and ten asks from 65000.01 up, so the sides do not overlap.
const std::string kFlatDepth = depth_body(depth_levels(10, 64990), depth_levels(10, 65000));

std::string combined_depth(const std::string& stream, const std::string& data) {
  return R"({"stream":")" + stream + R"(","data":)" + data + "}";
}

TEST_F(DepthBothWays, NearTheVenueShape) {
  const std::string one = levels_json({{"1", "1"}});
  // Ends right after the "b" key, so the caller appends the bids and the rest of the message.
  // Times and ids are passed as text, which allows numbers too large for a C++ integer.
  auto head = [](const std::string& e, const std::string& s, const std::string& first,
                 const std::string& last) {
    return R"({"e":"depthUpdate","E":)" + e + R"(,"s":")" + s + R"(","U":)" + first +
           R"(,"u":)" + last + R"(,"b":)";
  };
  struct Case {
    const char* name;
    std::string text;
    uint8_t status;
  };
  // When a frame has two faults the order matters: an unknown symbol wins over a bad level, and
  // broken JSON after the levels wins over too many bids. An event time must also fit int64 once
  // multiplied by 1,000,000, so 999999999999999999 ms is refused though it fits before. Unlike a
  // ticker, a depth update may repeat "b". Text inserted at size() - 1 lands just before the
  // closing brace.
  const Case cases[] = {
      {"raw", kFlatDepth, kMdOk},
      {"combined", combined_depth("btcusdt@depth@100ms", kFlatDepth), kMdOk},
      {"combined, other depth stream", combined_depth("ethusdt@depth20", kFlatDepth), kMdOk},
      {"combined, trade stream", combined_depth("btcusdt@trade", kFlatDepth), kMdMalformed},
      {"combined, no @", combined_depth("btcusdt", kFlatDepth), kMdIgnored},
      {"combined, escaped stream", combined_depth(R"(btcusdt\u0040depth)", kFlatDepth), kMdOk},
      {"combined, more after data",
       R"({"stream":"btcusdt@depth","data":)" + kFlatDepth + R"(,"x":1})", kMdOk},
      {"combined, outer brace missing, past what is read",
       R"({"stream":"btcusdt@depth","data":)" + kFlatDepth, kMdOk},
      {"both sides empty", depth_body("[]", "[]"), kMdOk},
      {"one side empty", depth_body("[]", one), kMdOk},
      {"zero times and ids", head("0", "BTCUSDT", "0", "0") + one + R"(,"a":[]})", kMdOk},
      {"18-digit time past the ns range",
       head("999999999999999999", "BTCUSDT", "1", "2") + one + R"(,"a":[]})", kMdMalformed},
      {"19-digit time", head("1000000000000000000", "BTCUSDT", "1", "2") + one + R"(,"a":[]})",
       kMdMalformed},
      {"time with a leading zero", head("01", "BTCUSDT", "1", "2") + one + R"(,"a":[]})",
       kMdMalformed},
      {"negative time", head("-1", "BTCUSDT", "1", "2") + one + R"(,"a":[]})", kMdOk},
      {"20-digit id", head("1", "BTCUSDT", "18446744073709551615", "2") + one + R"(,"a":[]})",
       kMdOk},
      {"id past uint64", head("1", "BTCUSDT", "1", "18446744073709551616") + one + R"(,"a":[]})",
       kMdMalformed},
      {"id a fraction", head("1", "BTCUSDT", "1.0", "2") + one + R"(,"a":[]})", kMdMalformed},
      {"escaped symbol", head("1", R"(BTC\u0055SDT)", "1", "2") + one + R"(,"a":[]})", kMdOk},
      {"unknown symbol", depth_body(one, one, "XRPUSDT"), kMdUnknownSymbol},
      {"other venue's symbol", depth_body(one, one, "SOLUSDT"), kMdUnknownSymbol},
      {"unknown symbol, bad level", depth_body(one, "[[1]]", "XRPUSDT"), kMdUnknownSymbol},
      {"symbol past ASCII", depth_body(one, one, "BTC\xC3\xA9"), kMdUnknownSymbol},
      {"symbol badly encoded", depth_body(one, one, "BTC\xC3"), kMdMalformed},
      {"third level entry past ASCII", depth_body(R"([["1","1",")" "\xC3\xA9" R"("]])", one),
       kMdOk},
      {"third level entry badly encoded", depth_body(R"([["1","1",")" "\xFF" R"("]])", one),
       kMdMalformed},
      {"asks entry badly encoded", depth_body(one, R"([["1","1","x)" "\xC3" R"("]])"),
       kMdMalformed},
      {"blanks between levels", depth_body(R"([["1","1"], ["2","2"]])", one), kMdOk},
      {"blank before the asks", depth_body(one, " " + one), kMdOk},
      {"trailing blank", kFlatDepth + " ", kMdOk},
      {"byte after the object", kFlatDepth + "x", kMdMalformed},
      {"cut short", kFlatDepth.substr(0, kFlatDepth.size() - 1), kMdMalformed},
      {"bad decimal in the asks", depth_body(one, R"([["1","1.000000001"]])"), kMdMalformed},
      {"level of one string", depth_body(one, R"([["1"]])"), kMdMalformed},
      {"previous id member", head("1", "BTCUSDT", "1", "2") + one + R"(,"a":[],"pu":0})", kMdOk},
      {"bids twice", depth_body(one, one).insert(depth_body(one, one).size() - 1, R"(,"b":[])"),
       kMdOk},
      {"asks first", R"({"e":"depthUpdate","E":1,"s":"BTCUSDT","U":1,"u":2,"a":)" + one +
                         R"(,"b":[["2","2"]]})",
       kMdOk},
      {"stream key after the levels", depth_body(one, one).insert(depth_body(one, one).size() - 1,
                                                                   R"(,"stream":"x@trade")"),
       kMdMalformed},
      {"other event name", R"({"e":"depthUpdatf","E":1,"s":"BTCUSDT","U":1,"u":2,"b":[],"a":[]})",
       kMdIgnored},
      {"bids cut", depth_body(depth_levels(1025, 1), one), kMdOk},
      {"asks cut", depth_body(one, depth_levels(1030, 1)), kMdOk},
      {"too many bids", depth_body(depth_levels(16385, 1), one), kMdTooManyLevels},
      {"too many bids, broken after", depth_body(depth_levels(16385, 1), one) + ",", kMdMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(both_depth(c.text), c.status);
  }
  // The cases with 1,025 bids and 1,030 asks each cut one side, so at least two updates must have
  // been counted as capped.
  EXPECT_GT(parser->stats.capped_updates, 1u);
}

TEST_F(DepthBothWays, RandomMutations) {
  // Five levels keep the text short, so random edits often hit the head, the brackets and the
  // joints between members and not just digits.
  const std::string small = depth_body(depth_levels(3, 100), depth_levels(2, 200));
  const std::string frames[] = {small, combined_depth("btcusdt@depth@100ms", small)};
  // Has brackets and "b" in place of some letters of the earlier list, because the nesting of the
  // levels is what these frames add.
  const char alphabet[] = {'0', '1', '9', '-', '.', 'e', 'E', '"',    '\\',   ',',    ':',    '}',
                           '{', ' ', '[', ']', 'b', 'a', 'u', '\x01', '\x7F', '\x80', '\xC3', '\0'};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    std::size_t ok = 0;
    for (int step = 0; step < 2000; ++step) {
      std::string text = frames[rng() % std::size(frames)];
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
            text.insert(at, 1, text[at]);
            break;
        }
      }
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + text);
      ok += both_depth(text) == kMdOk ? 1 : 0;
      // Stops at the first difference, because the counters of the two parsers would stay apart
      // from then on.
      if (HasFailure()) return;
    }
    EXPECT_GT(ok, 0u);  // some mutations keep the frame readable
  }
}

TEST(MdParseResultTest, CountParseErrorKeepsTheOtherBytes) {
  MdParseStats stats;
  const MdParseResult in{kMdOk, 4, 128};
  // The result given in is constant and the changed one is returned. Only the status is replaced:
  // event type 4 and length 128 pass through, and the malformed counter goes up by one.
  const MdParseResult a = count_parse_error(stats, in);
  // A status that was already a refusal is turned into kMdMalformed as well and counted again,
  // which makes two.
  const MdParseResult b = count_parse_error(stats, MdParseResult{kMdIgnored, 0, 0});
  EXPECT_EQ(stats.malformed, 2u);
  EXPECT_EQ(a.status, kMdMalformed);
  EXPECT_EQ(a.event_type, 4);
  EXPECT_EQ(a.length, 128u);
  EXPECT_EQ(b.status, kMdMalformed);
}

}  // namespace
}  // namespace quovix::venues::binance
