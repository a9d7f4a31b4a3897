#include "venues/okx/md_books.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "quovix/core/instrument_index.hpp"

namespace quovix::venues::okx::md_books_test {
namespace {

constexpr uint8_t kVenue = 3;
constexpr uint32_t kSwap = 7;
constexpr int64_t kRecvNs = 1'700'000'000'123'456'789;
constexpr int64_t kRecvTsc = 0x1234'5678'9ABC;
constexpr int64_t kTsMs = 1'597'026'383'085;

template <class T>
T at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

struct Level {
  std::string px;
  std::string sz;
};

std::string side_json(const std::vector<Level>& levels) {
  std::string s = "[";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i != 0) s += ',';
    // The venue's four-element level: price, size, a deprecated 0 and an order count.
    s += "[\"" + levels[i].px + "\",\"" + levels[i].sz + "\",\"0\",\"" + std::to_string(i % 7 + 1) +
         "\"]";
  }
  return s + "]";
}

std::string books_frame(const std::string& action, const std::string& data,
                        const std::string& channel = "books") {
  return R"({"arg":{"channel":")" + channel + R"(","instId":"BTC-USDT-SWAP"},"action":")" + action +
         R"(","data":[)" + data + "]}";
}

std::string book_data(const std::vector<Level>& asks, const std::vector<Level>& bids,
                      const std::string& tail = R"(,"ts":"1597026383085","checksum":-855196043,)"
                                                R"("prevSeqId":123455,"seqId":123456)") {
  return R"({"asks":)" + side_json(asks) + R"(,"bids":)" + side_json(bids) + tail + "}";
}

// Levels at from, from + step, ... with sizes "1".."n".
std::vector<Level> ladder(int from, int step, int count) {
  std::vector<Level> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({std::to_string(from + i * step) + ".5", std::to_string(i + 1)});
  }
  return out;
}

class OkxMdBooksTest : public ::testing::Test {
 protected:
  OkxMdBooksTest() {
    EXPECT_EQ(index.insert(kVenue, kSwap, "BTC-USDT-SWAP"), InstrumentIndex::InsertResult::Ok);
    state = std::make_unique<MdFeedState>(index, kVenue, 1 << 20);
    std::memset(events, 0xAB, sizeof events);
  }

  MdParseResult parse(const std::string& text, std::size_t capacity = kMdEventBufferBytes) {
    buffer = text;
    buffer.append(kMdFramePadding, ']');
    return parse_md_frame(*state, text.size(), buffer.data(), kRecvNs, kRecvTsc, events, capacity);
  }

  BookLevel level(uint32_t i) const { return at<BookLevel>(events, 96 + 16 * std::size_t{i}); }

  InstrumentIndex index;
  std::unique_ptr<MdFeedState> state;
  std::string buffer;
  alignas(64) uint8_t events[kMdEventBufferBytes];
};

TEST_F(OkxMdBooksTest, SnapshotOf400And400) {
  const std::vector<Level> asks = ladder(50001, 1, 400);
  const std::vector<Level> bids = ladder(50000, -1, 400);
  const MdParseResult r = parse(books_frame("snapshot", book_data(asks, bids)));
  ASSERT_EQ(r.status, kMdEvents);
  EXPECT_EQ(r.kind, kMdKindBookSnapshot);
  EXPECT_EQ(r.bytes, 12928u);  // 96 + 16 x 800 rounded up to 64
  EXPECT_EQ(r.events, 1u);
  EXPECT_EQ(r.has_checksum, 1);
  EXPECT_EQ(r.checksum, -855196043);

  EXPECT_EQ(at<uint32_t>(events, 0), 12928u);
  EXPECT_EQ(events[4], 2);
  EXPECT_EQ(events[5], 1);
  EXPECT_EQ(events[6], kVenue);
  EXPECT_EQ(events[7], 4);
  EXPECT_EQ(at<uint32_t>(events, 8), kSwap);
  for (std::size_t i = 12; i < 24; ++i) EXPECT_EQ(events[i], 0) << i;
  EXPECT_EQ(at<int64_t>(events, 24), 123456);
  EXPECT_EQ(at<int64_t>(events, 32), kTsMs * 1'000'000);
  EXPECT_EQ(at<int64_t>(events, 40), kRecvNs);
  EXPECT_EQ(at<int64_t>(events, 48), kRecvTsc);
  EXPECT_EQ(at<uint64_t>(events, 56), 0u);
  EXPECT_EQ(at<uint32_t>(events, 64), 400u);
  EXPECT_EQ(at<uint32_t>(events, 68), 400u);
  EXPECT_EQ(at<int64_t>(events, 72), 123456);
  EXPECT_EQ(at<int64_t>(events, 80), 123456);
  EXPECT_EQ(at<int64_t>(events, 88), 123455);
  // Bids first, then asks, each in wire order.
  EXPECT_EQ(level(0), (BookLevel{5'000'050'000'000, 100'000'000}));
  EXPECT_EQ(level(399), (BookLevel{4'960'150'000'000, 40'000'000'000}));
  EXPECT_EQ(level(400), (BookLevel{5'000'150'000'000, 100'000'000}));
  EXPECT_EQ(level(799), (BookLevel{5'040'050'000'000, 40'000'000'000}));
  for (std::size_t i = 96 + 16 * 800; i < 12928; ++i) ASSERT_EQ(events[i], 0) << i;

  EXPECT_EQ(state->level_count, 800u);
  EXPECT_EQ(state->bid_count, 400u);
  for (uint32_t i = 0; i < 800; ++i) {
    const Level& l = i < 400 ? bids[i] : asks[i - 400];
    const LevelText& t = state->levels[i];
    ASSERT_EQ(t.price_text, l.px) << i;
    ASSERT_EQ(t.size_text, l.sz) << i;
    ASSERT_EQ(t.price, level(i).price) << i;
    ASSERT_EQ(t.removed, 0) << i;
  }
  EXPECT_EQ(state->stats.snapshots, 1u);
  EXPECT_EQ(state->stats.updates, 0u);
  EXPECT_EQ(state->stats.books_cut, 0u);

  // Any frame after it leaves no level texts behind.
  EXPECT_EQ(parse("pong").status, kMdNothing);
  EXPECT_EQ(state->level_count, 0u);
  EXPECT_EQ(state->bid_count, 0u);
}

TEST_F(OkxMdBooksTest, UpdateWithARemovedBid) {
  for (const char* channel : {"books", "books-l2-tbt", "books50-l2-tbt"}) {
    SCOPED_TRACE(channel);
    const MdParseResult r =
        parse(books_frame("update",
                          R"({"bids":[["100.5","0","0","0"]],"asks":[],"prevSeqId":-1,"seqId":5,)"
                          R"("ts":"1597026383085"})",
                          channel));
    ASSERT_EQ(r.status, kMdEvents);
    EXPECT_EQ(r.kind, kMdKindBookUpdate);
    EXPECT_EQ(r.bytes, 128u);
    EXPECT_EQ(r.has_checksum, 0);
    EXPECT_EQ(events[4], 1);
    EXPECT_EQ(events[7], 0);
    EXPECT_EQ(at<uint32_t>(events, 64), 1u);
    EXPECT_EQ(at<uint32_t>(events, 68), 0u);
    EXPECT_EQ(at<int64_t>(events, 24), 5);
    EXPECT_EQ(at<int64_t>(events, 88), 0);  // a negative prevSeqId is none
    EXPECT_EQ(level(0), (BookLevel{10'050'000'000, 0}));
    EXPECT_EQ(state->level_count, 1u);
    EXPECT_EQ(state->bid_count, 1u);
    EXPECT_EQ(state->levels[0].price_text, "100.5");
    EXPECT_EQ(state->levels[0].size_text, "0");
    EXPECT_EQ(state->levels[0].removed, 1);
  }
  EXPECT_EQ(state->stats.updates, 3u);
}

TEST_F(OkxMdBooksTest, ChecksumTimeAndMemberOrder) {
  struct Case {
    const char* members;
    uint8_t has_checksum;
    int32_t checksum;
    int64_t venue_ns;
  };
  const Case cases[] = {
      {R"("prevSeqId":1,"seqId":2)", 0, 0, 0},
      {R"("checksum":0,"prevSeqId":1,"seqId":2,"ts":"5")", 0, 0, 5'000'000},
      {R"("checksum":-1234567,"prevSeqId":1,"seqId":2)", 1, -1234567, 0},
      {R"("checksum":2147483648,"prevSeqId":1,"seqId":2)", 1, -2147483647 - 1, 0},
      {R"("checksum":4294967301,"prevSeqId":1,"seqId":2)", 1, 5, 0},
      {R"("checksum":"12","prevSeqId":1,"seqId":2)", 0, 0, 0},
      {R"("checksum":1.5,"prevSeqId":1,"seqId":2)", 0, 0, 0},
      {R"("checksum":12345678901234567890,"prevSeqId":1,"seqId":2)", 0, 0, 0},
      {R"("seqId":2,"ts":"abc","prevSeqId":1)", 0, 0, 0},
      {R"("seqId":2,"ts":1597026383085,"prevSeqId":1)", 0, 0, 0},
      {R"("seqId":2,"ts":"-7","prevSeqId":1)", 0, 0, -7'000'000},
      // A time beyond the ns range is none.
      {R"("seqId":2,"ts":"9223372036854776","prevSeqId":1)", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // The sides on either end of the object.
    for (const bool sides_first : {true, false}) {
      const std::string sides = R"("bids":[["10","1"]],"asks":[["11","2"]])";
      const std::string data = sides_first ? "{" + sides + "," + c.members + "}"
                                           : std::string("{") + c.members + "," + sides + "}";
      const MdParseResult r = parse(books_frame("update", data));
      ASSERT_EQ(r.status, kMdEvents);
      EXPECT_EQ(r.has_checksum, c.has_checksum);
      EXPECT_EQ(r.checksum, c.checksum);
      EXPECT_EQ(at<int64_t>(events, 32), c.venue_ns);
      EXPECT_EQ(at<int64_t>(events, 88), 1);
      EXPECT_EQ(level(0), (BookLevel{1'000'000'000, 100'000'000}));
      EXPECT_EQ(level(1), (BookLevel{1'100'000'000, 200'000'000}));
      EXPECT_EQ(state->levels[1].price_text, "11");
    }
  }
}

TEST_F(OkxMdBooksTest, MalformedPushes) {
  const std::string ok_ids = R"(,"prevSeqId":1,"seqId":2)";
  const std::string cases[] = {
      books_frame("partial", R"({"bids":[],"asks":[])" + ok_ids + "}"),
      R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"data":[{"bids":[],"asks":[],"prevSeqId":1,"seqId":2}]})",
      R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"update","data":[]})",
      R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"update","data":[1]})",
      R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"update","data":{}})",
      books_frame("update", R"({"bids":[["10"]],"asks":[])" + ok_ids + "}"),
      books_frame("update", R"({"bids":[[10,"1"]],"asks":[])" + ok_ids + "}"),
      books_frame("update", R"({"bids":[["10",1]],"asks":[])" + ok_ids + "}"),
      books_frame("update", R"({"bids":["10","1"],"asks":[])" + ok_ids + "}"),
      books_frame("update", R"({"bids":[["abc","1"]],"asks":[])" + ok_ids + "}"),
      books_frame("update", R"({"bids":[["1e2","1"]],"asks":[])" + ok_ids + "}"),
      books_frame("update", R"({"bids":[["10","0.000000001"]],"asks":[])" + ok_ids + "}"),
      books_frame("update", R"({"bids":{},"asks":[])" + ok_ids + "}"),
      books_frame("update", R"({"asks":[])" + ok_ids + "}"),
      books_frame("update", R"({"bids":[])" + ok_ids + "}"),
      books_frame("update", R"({"bids":[],"asks":[],"bids":[])" + ok_ids + "}"),
      books_frame("update", R"({"bids":[],"asks":[],"seqId":2})"),
      books_frame("update", R"({"bids":[],"asks":[],"prevSeqId":1})"),
      books_frame("update", R"({"bids":[],"asks":[],"prevSeqId":1,"seqId":"2"})"),
      books_frame("update", R"({"bids":[],"asks":[],"prevSeqId":1,"seqId":2.0})"),
      books_frame("update", R"({"bids":[],"asks":[],"prevSeqId":1,"seqId":12345678901234567890})"),
      books_frame("update", R"({"bids":[],"asks":[],"prevSeqId":1,"seqId":01})"),
      books_frame("update", R"({"bids":[],"asks":[],"prevSeqId":1,"seqId":null})"),
      books_frame("update", R"({"bids":[["10","1"],],"asks":[])" + ok_ids + "}"),
      books_frame("update", R"({"bids":[["10" "1"]],"asks":[])" + ok_ids + "}"),
  };
  uint64_t malformed = 0;
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    state->level_count = 99;
    const MdParseResult r = parse(text);
    EXPECT_EQ(r.status, kMdMalformed);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.events, 0u);
    EXPECT_EQ(state->level_count, 0u);
    EXPECT_EQ(state->stats.malformed, ++malformed);
  }
  EXPECT_EQ(state->stats.updates + state->stats.snapshots, 0u);
}

// The reference cut: the capacity best prices (distinct here), kept in wire order; a
// shorter side whole.
std::vector<std::string> best_in_wire_order(const std::vector<Level>& side, bool asks,
                                            std::size_t capacity) {
  std::vector<double> prices;
  for (const Level& l : side) prices.push_back(std::stod(l.px));
  if (side.size() <= capacity) capacity = side.size();
  if (capacity == 0) return {};
  std::vector<double> sorted = prices;
  std::sort(sorted.begin(), sorted.end());
  if (!asks) std::reverse(sorted.begin(), sorted.end());
  const double worst = sorted[capacity - 1];
  std::vector<std::string> out;
  for (std::size_t i = 0; i < side.size(); ++i) {
    if (asks ? prices[i] <= worst : prices[i] >= worst) out.push_back(side[i].px);
  }
  return out;
}

TEST_F(OkxMdBooksTest, LongSidesKeepTheBest512InWireOrder) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  auto shuffled = [&rng](int from, int count) {
    std::vector<int> v(static_cast<std::size_t>(count));
    std::iota(v.begin(), v.end(), from);
    std::shuffle(v.begin(), v.end(), rng);
    std::vector<Level> out;
    for (const int p : v) out.push_back({std::to_string(p), "2"});
    return out;
  };
  struct Case {
    const char* action;
    int n_asks;
    int n_bids;
    uint8_t flags;
  };
  const Case cases[] = {
      {"update", 600, 3, 128},   {"update", 3, 600, 64},    {"update", 600, 700, 192},
      {"snapshot", 600, 700, 4}, {"update", 16384, 0, 128},
  };
  uint64_t cut = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + std::to_string(c.n_asks) + "/" +
                 std::to_string(c.n_bids));
    const std::vector<Level> asks = shuffled(30000, c.n_asks);
    const std::vector<Level> bids = shuffled(10000, c.n_bids);
    const MdParseResult r = parse(books_frame(c.action, book_data(asks, bids)));
    ASSERT_EQ(r.status, kMdEvents);
    EXPECT_EQ(events[7], c.flags);
    EXPECT_EQ(state->stats.books_cut, ++cut);
    const std::vector<std::string> want_bids = best_in_wire_order(bids, false, 512);
    const std::vector<std::string> want_asks = best_in_wire_order(asks, true, 512);
    const uint32_t nb = at<uint32_t>(events, 64);
    const uint32_t na = at<uint32_t>(events, 68);
    ASSERT_EQ(nb, want_bids.size());
    ASSERT_EQ(na, want_asks.size());
    ASSERT_EQ(state->bid_count, nb);
    ASSERT_EQ(state->level_count, nb + na);
    for (uint32_t i = 0; i < nb + na; ++i) {
      const std::string& want = i < nb ? want_bids[i] : want_asks[i - nb];
      ASSERT_EQ(state->levels[i].price_text, want) << i;
      ASSERT_EQ(level(i).price, std::stoll(want) * 100'000'000) << i;
      ASSERT_EQ(level(i).qty, 200'000'000) << i;
    }
  }
}

TEST_F(OkxMdBooksTest, EqualPricesAtTheCutLeaveRoomForBetterOnes) {
  // 600 first, then 1..510, two more 600s and 550: the best 512 are 1..510, 550 and one
  // 600, the first.
  std::vector<Level> asks{{"600", "1"}};
  for (int p = 1; p <= 510; ++p) asks.push_back({std::to_string(p), "1"});
  asks.push_back({"600", "2"});
  asks.push_back({"600", "3"});
  asks.push_back({"550", "4"});
  const MdParseResult r = parse(books_frame("update", book_data(asks, {})));
  ASSERT_EQ(r.status, kMdEvents);
  ASSERT_EQ(at<uint32_t>(events, 68), 512u);
  EXPECT_EQ(level(0), (BookLevel{60'000'000'000, 100'000'000}));
  EXPECT_EQ(level(510).price, 51'000'000'000);
  EXPECT_EQ(level(511), (BookLevel{55'000'000'000, 400'000'000}));
  EXPECT_EQ(state->levels[511].size_text, "4");
}

TEST_F(OkxMdBooksTest, MoreThan16384LevelsOnASide) {
  for (const bool asks_side : {true, false}) {
    SCOPED_TRACE(asks_side);
    const std::vector<Level> many = ladder(1, 1, 16385);
    const std::string data = asks_side ? book_data(many, {}) : book_data({}, many);
    const MdFeedStats before = state->stats;
    const MdParseResult r = parse(books_frame("snapshot", data));
    EXPECT_EQ(r.status, kMdTooManyLevels);
    EXPECT_EQ(r.events, 0u);
    EXPECT_EQ(state->stats.overflows, before.overflows + 1);
    EXPECT_EQ(state->stats.malformed, before.malformed);
    EXPECT_EQ(state->level_count, 0u);
  }
}

TEST_F(OkxMdBooksTest, BufferTooSmallForTheLargestEvent) {
  const MdParseResult r =
      parse(books_frame("update", book_data({{"1", "1"}}, {})), kMaxBookEventBytes - 64);
  EXPECT_EQ(r.status, kMdTooManyLevels);
  EXPECT_EQ(state->stats.overflows, 1u);
  EXPECT_EQ(at<uint32_t>(events, 0), 0xABABABABu);  // nothing written
}

}  // namespace
}  // namespace quovix::venues::okx::md_books_test
