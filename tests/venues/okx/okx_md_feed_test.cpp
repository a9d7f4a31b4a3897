// The OKX market-data feed without a connection: frames as the venue sends them go through
// on_text and what reaches the engine's ring is read back: the books' seqId chain and
// resyncs with their re-subscriptions, the checksum over the kept level texts (golden
// CRCs from python3 zlib.crc32, and a plain std::map reference that builds the check
// string), the text levels' edges, the other events and the counted frames.

#include "quovix/venues/okx/okx_md_feed.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/core/book_event.hpp"
#include "quovix/core/crc32.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "support/log_capture.hpp"
#include "venues/okx/books_reply.hpp"

namespace quovix::venues::okx::md_feed_test {
namespace {

constexpr uint8_t kFeedVenue = 5;
constexpr uint32_t kFeedBtc = 3;
constexpr uint32_t kFeedEth = 7;  // in the index, without a book
constexpr int64_t kFeedT0 = 1'000'000'000'000;
constexpr int64_t kFeedMs = 1'000'000;
constexpr int64_t kFeedSec = 1'000'000'000;
constexpr int64_t kFeedWallNs = 1'700'000'000'123'456'789;

int64_t feed_wall() { return kFeedWallNs; }

// ---- frames as OKX v5 sends them ----

struct FeedLv {
  std::string px;
  std::string sz;
};
using FeedSide = std::vector<FeedLv>;

std::string feed_side_json(const FeedSide& side) {
  std::string s = "[";
  for (std::size_t i = 0; i < side.size(); ++i) {
    if (i != 0) s += ',';
    s += "[\"" + side[i].px + "\",\"" + side[i].sz + "\",\"0\",\"" + std::to_string(1 + i % 5) +
         "\"]";
  }
  return s + "]";
}

// A books push; no checksum leaves the member out.
std::string feed_books(const std::string& action, const FeedSide& bids, const FeedSide& asks,
                       int64_t prev, int64_t seq, std::optional<int64_t> checksum,
                       const std::string& inst = "BTC-USDT-SWAP") {
  std::string s = R"({"arg":{"channel":"books","instId":")" + inst + R"("},"action":")" + action +
                  R"(","data":[{"asks":)" + feed_side_json(asks) + R"(,"bids":)" +
                  feed_side_json(bids) + R"(,"ts":"1597026383085")";
  if (checksum) s += R"(,"checksum":)" + std::to_string(*checksum);
  return s + R"(,"prevSeqId":)" + std::to_string(prev) + R"(,"seqId":)" + std::to_string(seq) +
         "}]}";
}

// n levels on the 0.1 tick from start_tenths, step_tenths apart.
FeedSide feed_ladder(std::size_t n, int64_t start_tenths, int64_t step_tenths) {
  FeedSide side;
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t t = start_tenths + step_tenths * static_cast<int64_t>(i);
    side.push_back({std::to_string(t / 10) + "." + std::to_string(t % 10),
                    std::to_string(1 + (i * 37) % 500)});
  }
  return side;
}

// A decimal text in 1e-8 units, written independently of the parser.
int64_t feed_fixed8(const std::string& t) {
  int64_t whole = 0;
  int64_t frac = 0;
  int digits = 0;
  bool dot = false;
  for (char c : t) {
    if (c == '.') {
      dot = true;
    } else if (!dot) {
      whole = whole * 10 + (c - '0');
    } else if (digits < 8) {
      frac = frac * 10 + (c - '0');
      ++digits;
    }
  }
  for (; digits < 8; ++digits) frac *= 10;
  return whole * 100'000'000 + frac;
}

// ---- the reference book: plain maps, the check string built as a string ----

struct FeedRef {
  std::map<int64_t, FeedLv, std::greater<>> bids;
  std::map<int64_t, FeedLv> asks;

  template <class Map>
  static void put(Map& side, const FeedLv& l) {
    const int64_t price = feed_fixed8(l.px);
    const auto it = side.find(price);
    if (feed_fixed8(l.sz) == 0) {
      if (it != side.end()) side.erase(it);
      return;
    }
    if (it != side.end()) {
      it->second.sz = l.sz;
      return;
    }
    side.emplace(price, l);
    if (side.size() > kChecksumSideLevels) side.erase(std::prev(side.end()));
  }
  void apply(const FeedSide& b, const FeedSide& a) {
    for (const FeedLv& l : b) put(bids, l);
    for (const FeedLv& l : a) put(asks, l);
  }
  void snapshot(const FeedSide& b, const FeedSide& a) {
    bids.clear();
    asks.clear();
    apply(b, a);
  }
  std::string check_string() const {
    std::string s;
    auto bi = bids.begin();
    auto ai = asks.begin();
    for (int i = 0; i < 25; ++i) {
      if (bi != bids.end()) {
        s += (s.empty() ? "" : ":") + bi->second.px + ":" + bi->second.sz;
        ++bi;
      }
      if (ai != asks.end()) {
        s += (s.empty() ? "" : ":") + ai->second.px + ":" + ai->second.sz;
        ++ai;
      }
    }
    return s;
  }
  uint32_t crc() const {
    const std::string s = check_string();
    return crc32_update(s.data(), s.size(), 0);
  }
  // As the venue prints it: a signed 32-bit number.
  int64_t wire() const { return static_cast<int32_t>(crc()); }
};

// The kept text levels of one side against the reference's, best first.
template <class Map>
::testing::AssertionResult feed_side_equals(const ChecksumLevel* side, uint32_t n, const Map& ref) {
  if (n != ref.size()) {
    return ::testing::AssertionFailure() << n << " levels kept, reference has " << ref.size();
  }
  uint32_t i = 0;
  for (const auto& [price, l] : ref) {
    const std::string px(side[i].price_text, side[i].price_len);
    const std::string sz(side[i].size_text, side[i].size_len);
    if (side[i].price != price || px != l.px || sz != l.sz) {
      return ::testing::AssertionFailure() << "level " << i << ": kept " << px << ":" << sz
                                           << ", reference " << l.px << ":" << l.sz;
    }
    ++i;
  }
  return ::testing::AssertionSuccess();
}

// ---- the engine's side of the ring ----

struct FeedTaken {
  EventType type = EventType::Padding;
  uint8_t flags = 0;
  uint32_t instrument = 0;
  uint64_t last = 0;
  uint64_t prev = 0;
  int64_t receive_ns = 0;
  uint32_t decode_ticks = 0;
  std::vector<BookLevel> levels;  // book events
  LinkState state = LinkState::Disconnected;
  uint32_t reason = 0;  // link-state events
};

std::vector<FeedTaken> feed_drain(MsgRing& ring) {
  std::vector<FeedTaken> out;
  while (const uint8_t* p = ring.front()) {
    EventHeader h;
    std::memcpy(&h, p, sizeof h);
    FeedTaken t;
    t.type = h.type;
    t.flags = h.flags;
    t.instrument = h.instrument;
    if (h.type == EventType::BookUpdate || h.type == EventType::BookSnapshot) {
      BookEvent e;
      std::memcpy(&e, p, sizeof e);
      t.last = e.last_update_id;
      t.prev = e.prev_update_id;
      t.receive_ns = e.receive_ns;
      t.decode_ticks = e.decode_ticks;
      t.levels.resize(e.bid_count + e.ask_count);
      if (!t.levels.empty()) {
        std::memcpy(t.levels.data(), p + kBookEventHeadBytes, t.levels.size() * sizeof(BookLevel));
      }
    } else if (h.type == EventType::LinkState) {
      BookResyncEvent e;
      std::memcpy(&e, p, sizeof e);
      t.state = e.state;
      t.reason = e.reason;
    } else {
      std::memcpy(&t.decode_ticks, p + offsetof(BookEvent, decode_ticks), sizeof t.decode_ticks);
    }
    out.push_back(std::move(t));
    ring.pop();
  }
  return out;
}

struct FeedResubscribes {
  std::vector<uint32_t> calls;
  static void record(void* context, uint32_t instrument) {
    static_cast<FeedResubscribes*>(context)->calls.push_back(instrument);
  }
};

// One feed over a real ring, BTC-USDT-SWAP's book made and armed at kFeedT0.
class FeedRig {
 public:
  explicit FeedRig(std::size_t ring_bytes = std::size_t{1} << 20)
      : ring_(make_msg_ring(ring_bytes)) {
    writer_.ring = ring_.get();
    EXPECT_EQ(index_.insert(kFeedVenue, kFeedBtc, "BTC-USDT-SWAP"),
              InstrumentIndex::InsertResult::Ok);
    EXPECT_EQ(index_.insert(kFeedVenue, kFeedEth, "ETH-USDT-SWAP"),
              InstrumentIndex::InsertResult::Ok);
    feed_ = std::make_unique<OkxMdFeed>(index_, kFeedVenue, "okx-t", &writer_,
                                        &FeedResubscribes::record, &resubs_, 1 << 16);
    feed_->set_wall_clock_for_test(&feed_wall);
    feed_->add_book(kFeedBtc, "BTC-USDT-SWAP");
    feed_->arm_all(kFeedT0);
    (void)quovix::test::drain_log();
  }

  const MdParseResult& send(const std::string& text, int64_t at) {
    frame_.assign(text.begin(), text.end());
    frame_.resize(text.size() + kMdFramePadding, ']');
    return feed_->on_text(text.size(), frame_.data(), at);
  }
  std::vector<FeedTaken> take() { return feed_drain(*ring_); }
  OkxBookState& btc() { return *feed_->book(kFeedBtc); }
  const OkxMdCounters& counters() const { return feed_->counters(); }

  InstrumentIndex index_;
  std::unique_ptr<MsgRing> ring_;
  RingWriter writer_;
  FeedResubscribes resubs_;
  std::unique_ptr<OkxMdFeed> feed_;
  std::vector<char> frame_;
};

class OkxMdFeedFrames : public ::testing::Test, protected FeedRig {
 protected:
  ~OkxMdFeedFrames() override { (void)quovix::test::drain_log(); }

  // A snapshot (seqId seq) kept in ref and sent with its checksum.
  void snapshot(const FeedSide& bids, const FeedSide& asks, int64_t seq, int64_t at) {
    ref.snapshot(bids, asks);
    ASSERT_EQ(send(feed_books("snapshot", bids, asks, -1, seq, ref.wire()), at).status, kMdEvents);
  }
  void update(const FeedSide& bids, const FeedSide& asks, int64_t prev, int64_t seq, int64_t at) {
    ref.apply(bids, asks);
    ASSERT_EQ(send(feed_books("update", bids, asks, prev, seq, ref.wire()), at).status, kMdEvents);
  }
  std::size_t resyncs_of(const std::vector<FeedTaken>& taken, ResyncReason reason) {
    std::size_t n = 0;
    for (const FeedTaken& t : taken) {
      n += t.type == EventType::LinkState && t.state == LinkState::Resyncing &&
           t.reason == static_cast<uint32_t>(reason);
    }
    return n;
  }

  FeedRef ref;
};

// ---- the check string ----

std::vector<ChecksumLevel> feed_text_levels(const FeedSide& side) {
  std::vector<ChecksumLevel> out(side.size());
  for (std::size_t i = 0; i < side.size(); ++i) {
    out[i].price = feed_fixed8(side[i].px);
    out[i].price_len = static_cast<uint8_t>(side[i].px.size());
    out[i].size_len = static_cast<uint8_t>(side[i].sz.size());
    std::memcpy(out[i].price_text, side[i].px.data(), side[i].px.size());
    std::memcpy(out[i].size_text, side[i].sz.data(), side[i].sz.size());
  }
  return out;
}

// n levels from start_tenths, step_tenths apart, sized by the formula the python golden
// values were computed with.
FeedSide feed_golden_side(std::size_t n, int64_t start_tenths, int64_t step_tenths,
                          const std::function<std::string(std::size_t)>& size) {
  FeedSide side = feed_ladder(n, start_tenths, step_tenths);
  for (std::size_t i = 0; i < n; ++i) side[i].sz = size(i);
  return side;
}

// Golden CRCs from python3 zlib.crc32 over the check string written out by hand:
// bid 0, ask 0, bid 1, ask 1 ... each "price:size", 25 a side at most, ':' between.
TEST(ChecksumString, MatchesZlibOverTheCheckString) {
  const auto count = [](std::size_t i) { return std::to_string(i + 1); };
  const struct {
    const char* name;
    FeedSide bids;
    FeedSide asks;
    uint32_t crc;
  } cases[] = {
      {"both sides empty", {}, {}, 0},
      {"one bid: 3366.1:7", {{"3366.1", "7"}}, {}, 0xF3F9B172u},
      {"asks only: 3366.8:9:3368:8", {}, {{"3366.8", "9"}, {"3368", "8"}}, 0x958A54CAu},
      {"3366.1:7:3366.8:9:3366:6:3368:8",
       {{"3366.1", "7"}, {"3366", "6"}},
       {{"3366.8", "9"}, {"3368", "8"}},
       2413953002u},
      // 100.3:1:100.4:1:100.2:2:100.5:2:100.1:3:100.6:3:100.7:4: ... :102.8:25
      {"3 bids and 30 asks: 25 asks counted", feed_golden_side(3, 1003, -1, count),
       feed_golden_side(30, 1004, 1, count), 0x8E0ED55Cu},
      // 200.0:1.5:200.1:3:199.9:2.5:200.2:10: ... 25 of each
      {"30 of each: 25 of each counted",
       feed_golden_side(30, 2000, -1, [](std::size_t i) { return std::to_string(i + 1) + ".5"; }),
       feed_golden_side(30, 2001, 1, [](std::size_t i) { return std::to_string(7 * i + 3); }),
       0x65D25FF1u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ChecksumLevel> bids = feed_text_levels(c.bids);
    const std::vector<ChecksumLevel> asks = feed_text_levels(c.asks);
    EXPECT_EQ(okx_book_checksum(bids.data(), static_cast<uint32_t>(bids.size()), asks.data(),
                                static_cast<uint32_t>(asks.size())),
              c.crc);
  }
}

// Texts of 1 to 30 characters on sides of 0 to 30 levels against the check string built
// plainly and its byte-wise CRC: check strings of every length, around the 64-byte
// blocks the fast path folds and the 16-byte steps behind them. Each seed is printed on
// failure.
TEST(ChecksumString, AnyTextsMatchTheCheckStringsCrc) {
  std::set<std::size_t> lengths;
  for (const uint64_t seed : {3u, 11u, 4242u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const auto text = [&rng] {
      std::string t(1 + rng() % kChecksumTextMax, '0');
      for (char& c : t) c = "0123456789.-e"[rng() % 13];
      return t;
    };
    for (int step = 0; step < 3000; ++step) {
      // Mostly short books, so that short check strings come up as often as long ones.
      const uint32_t cap = step % 3 == 0 ? 31 : 4;
      std::vector<ChecksumLevel> sides[2];
      std::vector<std::string> texts[2];
      for (int s = 0; s < 2; ++s) {
        sides[s].resize(rng() % cap);
        for (ChecksumLevel& l : sides[s]) {
          const std::string px = text();
          const std::string sz = text();
          // What lies behind a text is never read.
          std::memset(l.price_text, 'x', sizeof l.price_text);
          std::memset(l.size_text, 'y', sizeof l.size_text);
          std::memcpy(l.price_text, px.data(), px.size());
          std::memcpy(l.size_text, sz.data(), sz.size());
          l.price_len = static_cast<uint8_t>(px.size());
          l.size_len = static_cast<uint8_t>(sz.size());
          texts[s].push_back(px + ":" + sz);
        }
      }
      std::string check;
      for (std::size_t i = 0; i < kChecksumDepth; ++i) {
        for (int s = 0; s < 2; ++s) {
          if (i < texts[s].size()) check += (check.empty() ? "" : ":") + texts[s][i];
        }
      }
      lengths.insert(check.size());
      ASSERT_EQ(okx_book_checksum(sides[0].data(), static_cast<uint32_t>(sides[0].size()),
                                  sides[1].data(), static_cast<uint32_t>(sides[1].size())),
                crc32_update(check.data(), check.size(), 0))
          << check;
    }
  }
  for (const std::size_t n : {0u, 3u, 63u, 64u, 65u, 79u, 80u, 81u, 127u, 128u, 129u, 200u}) {
    EXPECT_EQ(lengths.count(n), 1u) << "no check string of " << n << " bytes";
  }
  EXPECT_GT(*lengths.rbegin(), 1200u);
}

// ---- the book's frames ----

// 2413953002 is above INT32_MAX: the venue prints it as -1881014294.
TEST_F(OkxMdFeedFrames, VenueChecksumAboveInt32MaxMatches) {
  const FeedSide bids = {{"3366.1", "7"}, {"3366", "6"}};
  const FeedSide asks = {{"3366.8", "9"}, {"3368", "8"}};
  const MdParseResult& r = send(feed_books("snapshot", bids, asks, -1, 10, -1881014294), kFeedT0);
  ASSERT_EQ(r.status, kMdEvents);
  EXPECT_EQ(r.has_checksum, 1);
  EXPECT_EQ(btc().levels.checksum(), 2413953002u);
  EXPECT_TRUE(btc().checksum_valid);
  EXPECT_EQ(counters().books_checked, 1u);
  EXPECT_EQ(counters().checksum_mismatches, 0u);
  const std::vector<FeedTaken> taken = take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].type, EventType::BookSnapshot);

  // One off: the same book no longer passes.
  send(feed_books("snapshot", bids, asks, -1, 11, -1881014293), kFeedT0 + kFeedMs);
  EXPECT_EQ(counters().checksum_mismatches, 1u);
  EXPECT_FALSE(btc().checksum_valid);
}

TEST_F(OkxMdFeedFrames, SnapshotAndUpdatesInSequenceReachTheRing) {
  snapshot({{"100.2", "5"}, {"100.1", "3"}}, {{"100.3", "4"}, {"100.5", "1"}}, 10, kFeedT0);
  update({{"100.2", "6"}}, {}, 10, 11, kFeedT0 + 1 * kFeedMs);
  update({{"100.15", "2"}}, {{"100.3", "0"}}, 11, 12, kFeedT0 + 2 * kFeedMs);
  update({}, {}, 12, 12, kFeedT0 + 3 * kFeedMs);  // no change: seqId == prevSeqId

  const std::vector<FeedTaken> taken = take();
  ASSERT_EQ(taken.size(), 4u);
  const struct {
    EventType type;
    uint64_t last, prev;
    std::vector<BookLevel> levels;
  } want[] = {
      {EventType::BookSnapshot,
       10,
       0,
       {{10'020'000'000, 500'000'000},
        {10'010'000'000, 300'000'000},
        {10'030'000'000, 400'000'000},
        {10'050'000'000, 100'000'000}}},
      {EventType::BookUpdate, 11, 10, {{10'020'000'000, 600'000'000}}},
      {EventType::BookUpdate, 12, 11, {{10'015'000'000, 200'000'000}, {10'030'000'000, 0}}},
      {EventType::BookUpdate, 12, 12, {}},
  };
  for (std::size_t i = 0; i < taken.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(taken[i].type, want[i].type);
    EXPECT_EQ(taken[i].instrument, kFeedBtc);
    EXPECT_EQ((taken[i].flags & kBookFlagSnapshot) != 0, i == 0);
    EXPECT_EQ(taken[i].last, want[i].last);
    EXPECT_EQ(taken[i].prev, want[i].prev);
    EXPECT_EQ(taken[i].levels, want[i].levels);
    EXPECT_EQ(taken[i].receive_ns, kFeedWallNs);
    EXPECT_GT(taken[i].decode_ticks, 0u);
  }
  EXPECT_TRUE(btc().sync.synced());
  EXPECT_EQ(btc().sync.update_id(), 12u);
  EXPECT_EQ(counters().frames, 4u);
  EXPECT_EQ(counters().events_handled, 4u);
  EXPECT_EQ(counters().books_checked, 4u);
  EXPECT_EQ(counters().checksum_mismatches, 0u);
  EXPECT_TRUE(feed_side_equals(btc().levels.bids, btc().levels.bid_count, ref.bids));
  EXPECT_TRUE(feed_side_equals(btc().levels.asks, btc().levels.ask_count, ref.asks));
  EXPECT_TRUE(resubs_.calls.empty());
  EXPECT_EQ(quovix::test::drain_log().find("resync"), std::string::npos);
}

TEST_F(OkxMdFeedFrames, BrokenSeqIdChainResyncsWithoutDelivering) {
  const struct {
    const char* name;
    int64_t prev, seq;
  } cases[] = {
      {"prevSeqId repeated", 10, 12},
      {"one push skipped", 12, 13},
      {"an older push", 5, 6},
  };
  int64_t at = kFeedT0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    btc().arm(at);
    resubs_.calls.clear();
    // Past the previous case's re-subscription window.
    snapshot({{"100.1", "1"}}, {{"100.2", "1"}}, 10, at += 3 * kFeedSec);
    update({{"100.1", "2"}}, {}, 10, 11, at += kFeedMs);
    (void)take();
    (void)quovix::test::drain_log();

    send(feed_books("update", {{"100.1", "3"}}, {}, c.prev, c.seq, 1), at += kFeedMs);
    const std::vector<FeedTaken> taken = take();
    ASSERT_EQ(taken.size(), 1u);  // the Resyncing event, no book event
    EXPECT_EQ(resyncs_of(taken, ResyncReason::SequenceGap), 1u);
    EXPECT_EQ(taken[0].instrument, kFeedBtc);
    EXPECT_NE(quovix::test::drain_log().find("BTC-USDT-SWAP book resync (sequence gap)"),
              std::string::npos);
    EXPECT_EQ(resubs_.calls, std::vector<uint32_t>{kFeedBtc});
    EXPECT_FALSE(btc().sync.synced());

    // What continues the old chain is not delivered either: the book waits for a snapshot.
    send(feed_books("update", {{"100.1", "4"}}, {}, 11, 12, 1), at += kFeedMs);
    EXPECT_TRUE(take().empty());
  }
}

TEST_F(OkxMdFeedFrames, ResubscribesAtMostOncePer2s) {
  const int64_t gap1 = kFeedT0 + kFeedMs;
  snapshot({{"100.1", "1"}}, {{"100.2", "1"}}, 10, kFeedT0);
  send(feed_books("update", {}, {}, 9, 11, 1), gap1);
  EXPECT_EQ(resubs_.calls.size(), 1u);

  snapshot({{"100.1", "1"}}, {{"100.2", "1"}}, 20, gap1 + 500 * kFeedMs);
  EXPECT_TRUE(btc().sync.synced());
  EXPECT_NE(quovix::test::drain_log().find("BTC-USDT-SWAP book synced again"), std::string::npos);
  send(feed_books("update", {}, {}, 19, 21, 1), gap1 + 1 * kFeedSec);  // the second gap
  EXPECT_EQ(resubs_.calls.size(), 1u);
  // Frames of the waiting book come and go: the request waits for the window to close.
  send(feed_books("update", {}, {}, 21, 22, 1), gap1 + 2 * kFeedSec - 1);
  EXPECT_EQ(resubs_.calls.size(), 1u);
  send(feed_books("update", {}, {}, 22, 23, 1), gap1 + 2 * kFeedSec);
  EXPECT_EQ(resubs_.calls.size(), 2u);
  send(feed_books("update", {}, {}, 23, 24, 1), gap1 + 3 * kFeedSec);
  EXPECT_EQ(resubs_.calls.size(), 2u);
  EXPECT_EQ(resyncs_of(take(), ResyncReason::SequenceGap), 2u);
  EXPECT_EQ(resubs_.calls, (std::vector<uint32_t>{kFeedBtc, kFeedBtc}));
}

TEST_F(OkxMdFeedFrames, ChecksumMismatchResyncsUntilTheNextSnapshot) {
  snapshot({{"100.1", "1"}, {"100.0", "2"}}, {{"100.2", "1"}}, 10, kFeedT0);
  (void)take();
  (void)quovix::test::drain_log();
  ref.apply({{"100.1", "5"}}, {});
  send(feed_books("update", {{"100.1", "5"}}, {}, 10, 11, ref.wire() ^ 1), kFeedT0 + kFeedMs);
  std::vector<FeedTaken> taken = take();
  // The push passed the chain and went out before its checksum was compared.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].type, EventType::BookUpdate);
  EXPECT_EQ(resyncs_of(taken, ResyncReason::ChecksumMismatch), 1u);
  EXPECT_NE(quovix::test::drain_log().find("BTC-USDT-SWAP book resync (checksum mismatch)"),
            std::string::npos);
  EXPECT_EQ(counters().checksum_mismatches, 1u);
  EXPECT_FALSE(btc().checksum_valid);
  EXPECT_FALSE(btc().sync.synced());
  EXPECT_EQ(resubs_.calls.size(), 1u);

  send(feed_books("update", {{"100.1", "6"}}, {}, 11, 12, 1), kFeedT0 + 2 * kFeedMs);
  EXPECT_TRUE(take().empty());

  snapshot({{"99.9", "3"}}, {{"100.3", "4"}}, 40, kFeedT0 + 3 * kFeedSec);
  EXPECT_NE(quovix::test::drain_log().find("BTC-USDT-SWAP book synced again"), std::string::npos);
  EXPECT_TRUE(btc().checksum_valid);
  update({{"99.8", "1"}}, {}, 40, 41, kFeedT0 + 3 * kFeedSec + kFeedMs);
  taken = take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].last, 41u);
  EXPECT_EQ(counters().checksum_mismatches, 1u);
  EXPECT_TRUE(feed_side_equals(btc().levels.bids, btc().levels.bid_count, ref.bids));
}

TEST_F(OkxMdFeedFrames, UpdateBeforeTheSnapshotIsDroppedWithoutResync) {
  send(feed_books("update", {{"100.1", "1"}}, {}, 5, 6, 1), kFeedT0 + kFeedMs);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(btc().sync.resyncs(), 0u);
  EXPECT_TRUE(resubs_.calls.empty());
  EXPECT_EQ(quovix::test::drain_log().find("resync"), std::string::npos);
  EXPECT_EQ(btc().levels.bid_count, 0u);

  snapshot({{"100.1", "1"}}, {{"100.2", "1"}}, 7, kFeedT0 + 2 * kFeedMs);
  EXPECT_EQ(take().size(), 1u);
  EXPECT_TRUE(btc().sync.synced());
}

TEST_F(OkxMdFeedFrames, SnapshotWithoutChecksumTurnsCheckingOff) {
  const struct {
    const char* name;
    std::optional<int64_t> checksum;
  } cases[] = {{"member left out", std::nullopt}, {"checksum 0", 0}};
  int64_t at = kFeedT0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    btc().arm(at);
    const uint64_t checked = counters().books_checked;
    const uint64_t mismatches = counters().checksum_mismatches;
    send(feed_books("snapshot", {{"100.1", "1"}}, {{"100.2", "1"}}, -1, 10, c.checksum),
         at += kFeedSec);
    EXPECT_FALSE(btc().checksum_valid);
    send(feed_books("update", {{"100.1", "2"}}, {}, 10, 11, 12345), at += kFeedMs);
    EXPECT_EQ(take().size(), 2u);  // both delivered, neither checked
    EXPECT_EQ(counters().books_checked, checked);
    EXPECT_EQ(counters().checksum_mismatches, mismatches);
    EXPECT_TRUE(btc().sync.synced());

    snapshot({{"100.1", "1"}}, {{"100.2", "1"}}, 20, at += kFeedMs);
    EXPECT_TRUE(btc().checksum_valid);
    EXPECT_EQ(counters().books_checked, checked + 1);
    send(feed_books("update", {{"100.1", "2"}}, {}, 20, 21, 12345), at += kFeedMs);
    EXPECT_EQ(counters().checksum_mismatches, mismatches + 1);
    (void)take();
  }
}

TEST_F(OkxMdFeedFrames, TextLongerThan30IsAMismatch) {
  // Both read as 1: only the text's length differs.
  const std::string size30 = "1." + std::string(28, '0');
  const std::string size31 = size30 + "0";
  ASSERT_EQ(size30.size(), 30u);
  snapshot({{"100.1", "1"}}, {{"100.2", size30}}, 10, kFeedT0);
  EXPECT_EQ(counters().checksum_mismatches, 0u);
  EXPECT_TRUE(btc().checksum_valid);
  ref.apply({}, {{"100.2", size31}});  // the venue's own CRC of the texts
  const MdParseResult& r =
      send(feed_books("update", {}, {{"100.2", size31}}, 10, 11, ref.wire()), kFeedT0 + kFeedMs);
  ASSERT_EQ(r.status, kMdEvents);
  EXPECT_EQ(counters().checksum_mismatches, 1u);
  EXPECT_FALSE(btc().checksum_valid);
  EXPECT_NE(quovix::test::drain_log().find("checksum mismatch"), std::string::npos);
}

TEST_F(OkxMdFeedFrames, PushesCutTo512AreLoggedAtALimitedRate) {
  // 520 bids, the best at 1000.0 at the end of the array: the 8 worst are cut.
  FeedSide bids = feed_ladder(520, 9481, 1);
  snapshot(bids, {{"1000.1", "1"}}, 1, kFeedT0);
  EXPECT_EQ(btc().levels.bid_count, 512u);
  EXPECT_TRUE(feed_side_equals(btc().levels.bids, btc().levels.bid_count, ref.bids));
  EXPECT_EQ(counters().checksum_mismatches, 0u);
  for (int64_t seq = 2; seq <= 100; ++seq) {
    snapshot(bids, {{"1000.1", "1"}}, seq, kFeedT0 + seq * kFeedMs);
  }
  const std::string log = quovix::test::drain_log();
  const std::string line =
      "okx-t: books push with more than 512 levels on a side; kept the 512 nearest the touch";
  EXPECT_EQ(quovix::test::count_of(log, line), 6u);
  for (const char* n : {"(1 so far)", "(5 so far)", "(100 so far)"}) {
    EXPECT_NE(log.find(line + " " + n), std::string::npos) << n;
  }
  EXPECT_EQ(log.find(line + " (6 so far)"), std::string::npos);
  EXPECT_EQ(counters().checksum_mismatches, 0u);
}

TEST_F(OkxMdFeedFrames, UnarmedBookDeliversNothing) {
  feed_->disarm_all();
  send(feed_books("snapshot", {{"100.1", "1"}}, {}, -1, 10, std::nullopt), kFeedT0);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(counters().events_handled, 1u);
  EXPECT_FALSE(btc().armed());

  feed_->arm_all(kFeedT0 + kFeedSec);
  EXPECT_TRUE(btc().armed());
  EXPECT_EQ(btc().sync.state(), BookSyncState::AwaitingSnapshot);
  snapshot({{"100.1", "1"}}, {}, 11, kFeedT0 + kFeedSec + 1);
  EXPECT_EQ(take().size(), 1u);
}

TEST_F(OkxMdFeedFrames, ArmingEmptiesTheTextLevels) {
  snapshot({{"100.1", "1"}}, {{"100.2", "1"}}, 10, kFeedT0);
  EXPECT_EQ(btc().levels.bid_count, 1u);
  feed_->arm_all(kFeedT0 + kFeedSec);
  EXPECT_EQ(btc().levels.bid_count, 0u);
  EXPECT_EQ(btc().levels.ask_count, 0u);
  EXPECT_FALSE(btc().checksum_valid);
  EXPECT_FALSE(btc().sync.synced());
}

TEST_F(OkxMdFeedFrames, BooksOfAnInstrumentWithoutBookAreNotDelivered) {
  send(feed_books("snapshot", {{"2000.1", "1"}}, {}, -1, 10, std::nullopt, "ETH-USDT-SWAP"),
       kFeedT0);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(counters().events_handled, 0u);
  EXPECT_EQ(feed_->book(kFeedEth), nullptr);
}

TEST_F(OkxMdFeedFrames, OtherFramesAreCounted) {
  const std::string trades =
      R"({"arg":{"channel":"trades","instId":"BTC-USDT-SWAP"},"data":[)"
      R"({"instId":"BTC-USDT-SWAP","tradeId":"130639474","px":"42219.9","sz":"0.12",)"
      R"("side":"buy","ts":"1630048897897","count":"3"},)"
      R"({"instId":"BTC-USDT-SWAP","tradeId":"130639475","px":"42220","sz":"1",)"
      R"("side":"sell","ts":"1630048897898","count":"1"}]})";
  const struct {
    const char* name;
    std::string frame;
    uint8_t status;
    uint64_t OkxMdCounters::*counter;
    uint64_t by;
    std::size_t ring_events;
  } cases[] = {
      {"two trades", trades, kMdEvents, &OkxMdCounters::events_handled, 2, 2},
      {"pong", "pong", kMdNothing, &OkxMdCounters::pongs, 1, 0},
      {"subscribe event",
       R"({"event":"subscribe","arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"connId":"a4d3ae55"})",
       kMdNothing, &OkxMdCounters::no_data, 1, 0},
      {"error event",
       R"({"event":"error","code":"60012","msg":"Invalid request","connId":"a4d3ae55"})",
       kMdRefused, &OkxMdCounters::venue_errors, 1, 0},
      {"books of an instrument not in the index",
       feed_books("snapshot", {{"1", "1"}}, {}, -1, 1, std::nullopt, "DOGE-USDT-SWAP"),
       kMdUnknownInstrument, &OkxMdCounters::unknown_instrument, 1, 0},
      {"a side beyond 16384 levels",
       feed_books("snapshot", feed_ladder(16385, 10, 1), {}, -1, 1, std::nullopt), kMdTooManyLevels,
       &OkxMdCounters::events_dropped, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OkxMdCounters before = counters();
    const MdParseResult& r = send(c.frame, kFeedT0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(counters().*c.counter, before.*c.counter + c.by);
    EXPECT_EQ(counters().frames, before.frames + 1);
    const std::vector<FeedTaken> taken = take();
    ASSERT_EQ(taken.size(), c.ring_events);
    for (const FeedTaken& t : taken) {
      EXPECT_EQ(t.type, EventType::Trade);
      EXPECT_EQ(t.instrument, kFeedBtc);
      EXPECT_GT(t.decode_ticks, 0u);
    }
  }
  EXPECT_EQ(counters().no_data, 2u);  // a pong counts there too
}

TEST_F(OkxMdFeedFrames, MalformedFramesAreCountedAndLoggedAtALimitedRate) {
  for (int i = 0; i < 2000; ++i) {
    const std::string frame = i % 2 == 0 ? "not json" : R"({"arg":{"channel":"books"},"data":[})";
    EXPECT_EQ(send(frame, kFeedT0 + i).status, kMdMalformed);
  }
  EXPECT_EQ(counters().malformed, 2000u);
  const std::string log = quovix::test::drain_log();
  const std::string line = "okx-t: malformed market-data frame";
  EXPECT_EQ(quovix::test::count_of(log, line), 7u);
  for (const char* n : {"(1 so far)", "(5 so far)", "(1000 so far)", "(2000 so far)"}) {
    EXPECT_NE(log.find(line + " " + n), std::string::npos) << n;
  }
  EXPECT_EQ(log.find(line + " (6 so far)"), std::string::npos);
  EXPECT_TRUE(take().empty());
}

// ---- a ring too small for the book event ----

class OkxMdFeedTinyRing : public ::testing::Test, protected FeedRig {
 protected:
  OkxMdFeedTinyRing() : FeedRig(512) {}
  ~OkxMdFeedTinyRing() override { (void)quovix::test::drain_log(); }
};

TEST_F(OkxMdFeedTinyRing, FullRingResyncsAndASnapshotWithRoomSyncsAgain) {
  FeedRef ref;
  const FeedSide many = feed_ladder(40, 1000, -1);  // a 768-byte event
  ref.snapshot(many, {});
  send(feed_books("snapshot", many, {}, -1, 10, ref.wire()), kFeedT0);
  EXPECT_NE(quovix::test::drain_log().find("BTC-USDT-SWAP book resync (buffer overflow)"),
            std::string::npos);
  std::vector<FeedTaken> taken = take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].type, EventType::LinkState);
  EXPECT_EQ(taken[0].reason, static_cast<uint32_t>(ResyncReason::BufferOverflow));
  EXPECT_EQ(counters().events_dropped, 1u);
  EXPECT_FALSE(btc().sync.synced());
  EXPECT_EQ(resubs_.calls.size(), 1u);

  ref.snapshot({{"100.1", "1"}}, {{"100.2", "1"}});
  send(feed_books("snapshot", {{"100.1", "1"}}, {{"100.2", "1"}}, -1, 20, ref.wire()),
       kFeedT0 + kFeedSec);
  EXPECT_NE(quovix::test::drain_log().find("BTC-USDT-SWAP book synced again"), std::string::npos);
  taken = take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].type, EventType::BookSnapshot);
  EXPECT_TRUE(btc().checksum_valid);
  EXPECT_EQ(counters().checksum_mismatches, 0u);
}

// ---- set-up ----

// ---- books without the channel's snapshot ----
//
// The venue's changelog, "Delist initial snapshot and checksum field in order book
// channels" (https://my.okx.com/docs-v5/log_en): buffer the stream, take the snapshot from
// GET /api/v5/market/books, drop buffered events with seqId <= the snapshot's seqId, the
// first kept one has prevSeqId <= snapshot seqId < seqId; a snapshot older than that
// (its seqId below the first buffered prevSeqId) is fetched again. Since the venue's
// checksum deprecation notice the pushes carry "checksum":0, read as no checksum.

// The snapshot event of a GET /api/v5/market/books reply with these levels and seqId.
std::vector<uint64_t> feed_rest_snapshot(const FeedSide& bids, const FeedSide& asks, int64_t seq) {
  const std::string body = R"({"code":"0","msg":"","data":[{"asks":)" + feed_side_json(asks) +
                           R"(,"bids":)" + feed_side_json(bids) +
                           R"(,"ts":"1597026383085","seqId":)" + std::to_string(seq) + "}]}";
  std::vector<uint64_t> out(kMaxBookEventBytes / sizeof(uint64_t));
  BooksReplyInfo info;
  EXPECT_EQ(parse_books_reply(body, kFeedVenue, kFeedBtc, kBookSideCap, out.data(),
                              out.size() * sizeof(uint64_t), info),
            "");
  return out;
}

const BookEvent& feed_event(const std::vector<uint64_t>& bytes) {
  return *reinterpret_cast<const BookEvent*>(bytes.data());
}

class OkxMdFeedRestJoin : public OkxMdFeedFrames {
 protected:
  // Three updates with checksum 0, none delivered: (100, 103), (103, 105), (105, 108).
  void buffer_three() {
    for (const auto& [prev, seq] : {std::pair{100, 103}, {103, 105}, {105, 108}}) {
      const MdParseResult& r = send(
          feed_books("update", {{"100.1", std::to_string(seq)}}, {}, prev, seq, 0), kFeedT0 + seq);
      ASSERT_EQ(r.status, kMdEvents);
      EXPECT_EQ(r.has_checksum, 0) << "checksum 0 is no checksum";
    }
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(btc().updates.size(), 3u);
  }
  std::vector<uint64_t> lasts(const std::vector<FeedTaken>& taken) {
    std::vector<uint64_t> out;
    for (const FeedTaken& t : taken) out.push_back(t.last);
    return out;
  }
};

TEST_F(OkxMdFeedRestJoin, TheRestSnapshotJoinsTheBufferedUpdatesBySeqId) {
  const struct {
    const char* name;
    int64_t seq;
    std::vector<uint64_t> lasts;  // delivered: the snapshot, then the updates kept
    uint64_t first_prev;          // the first kept update's prevSeqId as delivered
  } cases[] = {
      {"inside the first update", 104, {104, 105, 108}, 104},
      {"at the first update's seqId", 105, {105, 108}, 105},
      {"at the last update's seqId", 108, {108}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    btc().arm(kFeedT0);
    buffer_three();
    const auto snap = feed_rest_snapshot({{"100.1", "7"}}, {{"100.2", "1"}}, c.seq);
    EXPECT_EQ(feed_->join_rest_snapshot(btc(), feed_event(snap), kFeedT0 + kFeedSec),
              RestJoin::Joined);
    const std::vector<FeedTaken> taken = take();
    EXPECT_EQ(lasts(taken), c.lasts);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken[0].type, EventType::BookSnapshot);
    if (taken.size() > 1) {
      EXPECT_EQ(taken[1].prev, c.first_prev);
    }
    EXPECT_TRUE(btc().sync.synced());
    EXPECT_EQ(btc().sync.update_id(), 108u);
    EXPECT_EQ(btc().updates.size(), 0u);
    EXPECT_FALSE(btc().checksum_valid);
    // The chain goes on from the last buffered update.
    update({{"100.1", "1"}}, {}, 108, 109, kFeedT0 + 2 * kFeedSec);
    EXPECT_EQ(lasts(take()), std::vector<uint64_t>{109});
  }
  EXPECT_EQ(counters().rest_snapshots, 3u);
  EXPECT_EQ(btc().sync.resyncs(), 0u);
  EXPECT_EQ(quovix::test::count_of(quovix::test::drain_log(),
                     "okx-t: BTC-USDT-SWAP book joined to its REST snapshot at seqId"),
            3u);
}

TEST_F(OkxMdFeedRestJoin, ASnapshotOlderThanTheBufferIsRefusedAndTheNextOneJoins) {
  buffer_three();
  const auto old = feed_rest_snapshot({{"100.1", "7"}}, {{"100.2", "1"}}, 99);
  EXPECT_EQ(feed_->join_rest_snapshot(btc(), feed_event(old), kFeedT0 + kFeedSec),
            RestJoin::TooOld);
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(btc().sync.synced());
  EXPECT_EQ(btc().updates.size(), 3u) << "the buffer waits for the next snapshot";
  EXPECT_EQ(counters().rest_snapshots_old, 1u);
  EXPECT_EQ(quovix::test::count_of(quovix::test::drain_log(),
                     "okx-t: BTC-USDT-SWAP REST snapshot at seqId 99 is older than the "
                     "buffered updates (prevSeqId 100); asking again"),
            1u);
  // At the first update's prevSeqId it is in time.
  const auto fresh = feed_rest_snapshot({{"100.1", "7"}}, {{"100.2", "1"}}, 100);
  EXPECT_EQ(feed_->join_rest_snapshot(btc(), feed_event(fresh), kFeedT0 + 2 * kFeedSec),
            RestJoin::Joined);
  EXPECT_EQ(lasts(take()), (std::vector<uint64_t>{100, 103, 105, 108}));
  EXPECT_EQ(btc().sync.update_id(), 108u);
}

TEST_F(OkxMdFeedRestJoin, ASnapshotPastTheBufferWaitsForTheUpdateThatBracketsIt) {
  buffer_three();
  const auto snap = feed_rest_snapshot({{"100.1", "7"}}, {{"100.2", "1"}}, 110);
  EXPECT_EQ(feed_->join_rest_snapshot(btc(), feed_event(snap), kFeedT0 + kFeedSec),
            RestJoin::Joined);
  EXPECT_EQ(lasts(take()), std::vector<uint64_t>{110});
  // Covered by the snapshot: dropped; then prevSeqId 108 <= 110 < 112 continues it.
  update({{"100.1", "2"}}, {}, 108, 110, kFeedT0 + 2 * kFeedSec);
  EXPECT_TRUE(take().empty());
  update({{"100.1", "3"}}, {}, 108, 112, kFeedT0 + 3 * kFeedSec);
  update({{"100.1", "4"}}, {}, 112, 113, kFeedT0 + 4 * kFeedSec);
  const std::vector<FeedTaken> taken = take();
  EXPECT_EQ(lasts(taken), (std::vector<uint64_t>{112, 113}));
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].prev, 110u);
  EXPECT_EQ(btc().sync.resyncs(), 0u);

  // An update past it that does not bracket it is a gap.
  btc().arm(kFeedT0);
  buffer_three();
  EXPECT_EQ(feed_->join_rest_snapshot(btc(), feed_event(snap), kFeedT0 + kFeedSec),
            RestJoin::Joined);
  (void)take();
  update({{"100.1", "3"}}, {}, 111, 112, kFeedT0 + 2 * kFeedSec);
  EXPECT_EQ(resyncs_of(take(), ResyncReason::SequenceGap), 1u);
  EXPECT_FALSE(btc().sync.synced());
  EXPECT_EQ(btc().updates.size(), 1u) << "the gap's update starts the next buffer";
}

TEST_F(OkxMdFeedRestJoin, ABreakInTheBufferedChainStartsTheBufferAgain) {
  send(feed_books("update", {{"100.1", "1"}}, {}, 100, 103, 0), kFeedT0 + 1);
  send(feed_books("update", {{"100.1", "2"}}, {}, 104, 106, 0), kFeedT0 + 2);  // 103 -> 104 lost
  send(feed_books("update", {{"100.1", "3"}}, {}, 106, 107, 0), kFeedT0 + 3);
  EXPECT_EQ(btc().updates.size(), 2u);
  EXPECT_EQ(btc().updates.restarts(), 1u);
  const auto before_break = feed_rest_snapshot({{"100.1", "7"}}, {{"100.2", "1"}}, 103);
  EXPECT_EQ(feed_->join_rest_snapshot(btc(), feed_event(before_break), kFeedT0 + kFeedSec),
            RestJoin::TooOld);
  const auto after = feed_rest_snapshot({{"100.1", "7"}}, {{"100.2", "1"}}, 105);
  EXPECT_EQ(feed_->join_rest_snapshot(btc(), feed_event(after), kFeedT0 + kFeedSec),
            RestJoin::Joined);
  EXPECT_EQ(lasts(take()), (std::vector<uint64_t>{105, 106, 107}));
}

TEST_F(OkxMdFeedRestJoin, TheChannelsSnapshotWinsAndTheRestOneIsAskedOnlyAfterTheWait) {
  std::vector<uint32_t> asked;
  const auto ask = [&](OkxBookState& b) { asked.push_back(b.instrument); };
  feed_->ask_rest_snapshots(kFeedT0 + kMdSnapshotWaitNs - 1, ask);
  EXPECT_TRUE(asked.empty());
  feed_->ask_rest_snapshots(kFeedT0 + kMdSnapshotWaitNs, ask);
  feed_->ask_rest_snapshots(kFeedT0 + kMdSnapshotWaitNs + kFeedSec, ask);  // in flight
  EXPECT_EQ(asked, std::vector<uint32_t>{kFeedBtc});
  buffer_three();
  // The reply finds the book synced by the channel's own snapshot: it changes nothing.
  snapshot({{"100.1", "1"}}, {{"100.2", "1"}}, 200, kFeedT0 + 3 * kFeedSec);
  EXPECT_EQ(btc().updates.size(), 0u);
  const auto snap = feed_rest_snapshot({{"99.1", "7"}}, {{"100.2", "1"}}, 104);
  EXPECT_EQ(feed_->join_rest_snapshot(btc(), feed_event(snap), kFeedT0 + 4 * kFeedSec),
            RestJoin::Ignored);
  EXPECT_EQ(lasts(take()), std::vector<uint64_t>{200});
  EXPECT_EQ(btc().sync.update_id(), 200u);
  feed_->ask_rest_snapshots(kFeedT0 + 10 * kFeedSec, ask);
  EXPECT_EQ(asked.size(), 1u) << "a synced book asks for nothing";
  // A refused snapshot asks again once the wait since the last ask has passed.
  btc().arm(kFeedT0 + 10 * kFeedSec);
  feed_->ask_rest_snapshots(kFeedT0 + 12 * kFeedSec, ask);
  EXPECT_EQ(asked.size(), 2u);
  buffer_three();
  const auto old = feed_rest_snapshot({{"99.1", "7"}}, {{"100.2", "1"}}, 50);
  EXPECT_EQ(feed_->join_rest_snapshot(btc(), feed_event(old), kFeedT0 + 12 * kFeedSec),
            RestJoin::TooOld);
  feed_->ask_rest_snapshots(kFeedT0 + 14 * kFeedSec - 1, ask);
  EXPECT_EQ(asked.size(), 2u);
  feed_->ask_rest_snapshots(kFeedT0 + 14 * kFeedSec, ask);
  EXPECT_EQ(asked.size(), 3u);
}

TEST(OkxMdFeedSetup, BooksAreMadeOncePerInstrument) {
  FeedRig rig;
  OkxBookState& again = rig.feed_->add_book(kFeedBtc, "BTC-USDT-SWAP");
  EXPECT_EQ(&again, rig.feed_->book(kFeedBtc));
  OkxBookState& eth = rig.feed_->add_book(kFeedEth, "ETH-USDT-SWAP");
  EXPECT_EQ(eth.instrument, kFeedEth);
  EXPECT_FALSE(eth.armed());
  EXPECT_EQ(rig.feed_->books().instruments(), (std::vector<uint32_t>{kFeedBtc, kFeedEth}));
  EXPECT_EQ(rig.feed_->books().size(), 2u);
  EXPECT_EQ(rig.feed_->book(255), nullptr);
  EXPECT_EQ(rig.feed_->book(100000), nullptr);
  try {
    rig.feed_->add_book(256, "X-USDT");
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("instrument 256"), std::string::npos) << e.what();
  }
}

// ---- the text levels' edges, through ChecksumBook::apply ----

struct FeedEntries {
  std::vector<std::string> texts;  // owns what the views point at
  std::vector<LevelText> levels;
  uint32_t bids = 0;
};

FeedEntries feed_entries(const FeedSide& bids, const FeedSide& asks) {
  FeedEntries e;
  e.texts.reserve(2 * (bids.size() + asks.size()));
  for (const FeedSide* side : {&bids, &asks}) {
    for (const FeedLv& l : *side) {
      e.texts.push_back(l.px);
      const std::string& px = e.texts.back();
      e.texts.push_back(l.sz);
      const std::string& sz = e.texts.back();
      e.levels.push_back(
          LevelText{feed_fixed8(l.px), px, sz, static_cast<uint8_t>(feed_fixed8(l.sz) == 0)});
    }
  }
  e.bids = static_cast<uint32_t>(bids.size());
  return e;
}

bool feed_apply(ChecksumBook& book, const FeedSide& bids, const FeedSide& asks) {
  const FeedEntries e = feed_entries(bids, asks);
  return book.apply(e.levels.data(), static_cast<uint32_t>(e.levels.size()), e.bids);
}

class OkxBookLevels : public ::testing::TestWithParam<bool> {
 protected:
  // The side under test gets the levels, the other none.
  bool apply(const FeedSide& levels) {
    return GetParam() ? feed_apply(*book, levels, {}) : feed_apply(*book, {}, levels);
  }
  const ChecksumLevel* side() const { return GetParam() ? book->bids : book->asks; }
  uint32_t count() const { return GetParam() ? book->bid_count : book->ask_count; }
  // A price beyond every other level towards the touch (better = true) or away from it.
  FeedLv level(int64_t rank_from_touch) const {
    const int64_t tenths = GetParam() ? 20000 - rank_from_touch : 20000 + rank_from_touch;
    return {std::to_string(tenths / 10) + "." + std::to_string(tenths % 10), "1"};
  }
  std::vector<int64_t> prices() const {
    std::vector<int64_t> p;
    for (uint32_t i = 0; i < count(); ++i) p.push_back(side()[i].price);
    return p;
  }

  std::unique_ptr<ChecksumBook> book = std::make_unique<ChecksumBook>();
};

TEST_P(OkxBookLevels, AFullSideKeepsThe512NearestTheTouch) {
  FeedSide full;
  for (int64_t r = 512; r >= 1; --r) full.push_back(level(r));  // worst first
  ASSERT_TRUE(apply(full));
  ASSERT_EQ(count(), 512u);
  const std::vector<int64_t> before = prices();
  EXPECT_EQ(before.front(), feed_fixed8(level(1).px));
  EXPECT_EQ(before.back(), feed_fixed8(level(512).px));

  // One beyond all 512 stays out.
  ASSERT_TRUE(apply({level(600)}));
  EXPECT_EQ(prices(), before);
  // A removal of a price not held changes nothing.
  ASSERT_TRUE(apply({{level(700).px, "0"}, {level(0).px, "0"}}));
  EXPECT_EQ(prices(), before);

  // The 513th distinct level, nearer than all: the farthest drops out.
  ASSERT_TRUE(apply({{level(0).px, "9"}}));
  ASSERT_EQ(count(), 512u);
  std::vector<int64_t> want(before.begin(), before.end() - 1);
  want.insert(want.begin(), feed_fixed8(level(0).px));
  EXPECT_EQ(prices(), want);
  EXPECT_EQ(std::string(side()[0].size_text, side()[0].size_len), "9");

  // A removal frees a place; one in the middle then goes where it belongs.
  ASSERT_TRUE(apply({{level(5).px, "0"}}));
  EXPECT_EQ(count(), 511u);
  ASSERT_TRUE(apply({level(5)}));
  EXPECT_EQ(prices(), want);
}

INSTANTIATE_TEST_SUITE_P(OkxBookSides, OkxBookLevels, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Bids" : "Asks");
                         });

TEST(OkxBookTexts, TextsUpTo30CharactersAreKept) {
  const std::string p30 = std::string(24, '0') + "3366.1";  // 30 characters
  const std::string p31 = "0" + p30;
  const std::string s30 = "7." + std::string(28, '0');
  const std::string s31 = s30 + "0";
  const struct {
    const char* name;
    std::string px, sz;
    bool fits;
  } cases[] = {
      {"price of 30", p30, "7", true},
      {"price of 31", p31, "7", false},
      {"size of 30", "3366.1", s30, true},
      {"size of 31", "3366.1", s31, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto book = std::make_unique<ChecksumBook>();
    // The other entries of the push still count.
    EXPECT_EQ(feed_apply(*book, {{c.px, c.sz}, {"3366", "6"}}, {{"3366.8", "9"}}), c.fits);
    EXPECT_EQ(book->bid_count, c.fits ? 2u : 1u);
    EXPECT_EQ(book->ask_count, 1u);
    if (c.fits) {
      EXPECT_EQ(std::string(book->bids[0].price_text, book->bids[0].price_len), c.px);
      EXPECT_EQ(std::string(book->bids[0].size_text, book->bids[0].size_len), c.sz);
    }
  }
}

// ---- random pushes against the reference ----

std::string feed_random_size(std::mt19937_64& rng) {
  if (rng() % 4 == 0) return rng() % 2 == 0 ? "0" : "0.00";
  const uint64_t n = 1 + rng() % 200000;
  const int decimals = static_cast<int>(rng() % 4);
  if (decimals == 0) return std::to_string(n);
  uint64_t div = 1;
  for (int i = 0; i < decimals; ++i) div *= 10;
  char frac[8];
  std::snprintf(frac, sizeof frac, "%0*llu", decimals, static_cast<unsigned long long>(n % div));
  return std::to_string(n / div) + "." + frac;
}

// Bids on 1000.0 .. 1079.9, asks on 1080.0 .. 1159.9: 800 prices a side, more than the
// 512 kept.
std::string feed_random_price(std::mt19937_64& rng, bool bid) {
  const int64_t tenths = (bid ? 10000 : 10800) + static_cast<int64_t>(rng() % 800);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

TEST(OkxBookReference, RandomPushesKeepTheReferenceBook) {
  for (const uint64_t seed : {1u, 7u, 2024u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    FeedRig rig;
    FeedRef ref;
    int64_t seq = 100;
    int64_t at = kFeedT0;
    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const bool snap = step == 0 || rng() % 40 == 0;
      FeedSide bids;
      FeedSide asks;
      if (snap) {
        // Distinct prices, none removed; a side above 512 is cut to its best by the reader.
        for (bool bid : {true, false}) {
          std::map<std::string, bool> seen;
          FeedSide& side = bid ? bids : asks;
          const std::size_t n = (bid ? 1 : 0) + rng() % 700;  // never an empty book
          while (side.size() < n) {
            const std::string px = feed_random_price(rng, bid);
            if (seen.emplace(px, true).second) {
              std::string sz = feed_random_size(rng);
              if (feed_fixed8(sz) == 0) sz = "1";
              side.push_back({px, sz});
            }
          }
        }
        ref.snapshot(bids, asks);
      } else {
        for (std::size_t n = rng() % 30; n > 0; --n) {
          bids.push_back({feed_random_price(rng, true), feed_random_size(rng)});
        }
        for (std::size_t n = rng() % 30; n > 0; --n) {
          asks.push_back({feed_random_price(rng, false), feed_random_size(rng)});
        }
        ref.apply(bids, asks);
      }
      const int64_t prev = snap ? -1 : seq;
      if (!snap || rng() % 2 == 0) ++seq;
      const MdParseResult& r =
          rig.send(feed_books(snap ? "snapshot" : "update", bids, asks, prev, seq, ref.wire()),
                   at += kFeedMs);
      ASSERT_EQ(r.status, kMdEvents);
      const OkxBookState& b = rig.btc();
      ASSERT_TRUE(b.sync.synced());
      ASSERT_TRUE(b.checksum_valid);
      ASSERT_EQ(rig.counters().checksum_mismatches, 0u);
      ASSERT_TRUE(feed_side_equals(b.levels.bids, b.levels.bid_count, ref.bids));
      ASSERT_TRUE(feed_side_equals(b.levels.asks, b.levels.ask_count, ref.asks));
      ASSERT_EQ(b.levels.checksum(), ref.crc()) << ref.check_string();
      (void)rig.take();
    }
    EXPECT_EQ(rig.counters().books_checked, 300u);
    (void)quovix::test::drain_log();
  }
}

}  // namespace
}  // namespace quovix::venues::okx::md_feed_test
