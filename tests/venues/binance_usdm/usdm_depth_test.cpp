// USD-M depth books through the feed: depth frames parsed by the USD-M frame parser reach
// the instrument's book, whose synchroniser follows "pu"; snapshots are REST bodies read as
// the venue reads them. The events come back out of a real market-data ring.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "support/log_capture.hpp"
#include "support/test_units.hpp"
#include "venues/binance_usdm/md_feed.hpp"
#include "venues/stream_fixtures.hpp"

namespace quovix::venues::binance_usdm {
namespace {

using binance::DepthState;
using binance::kDepthBufferEvents;
using venues::test::Padded;
using ::quovix::test::kMs;

constexpr uint8_t kDepthVenue = 2;
constexpr int64_t kT0 = 1'000'000 * kMs;

// One event read back from the ring: a book event's u, or a link state's reason.
struct Out {
  uint8_t type = 0;
  uint64_t last = 0;
  uint32_t reason = 0;
};

std::vector<Out> drain(MsgRing& ring) {
  std::vector<Out> out;
  while (const uint8_t* p = ring.front()) {
    Out o;
    o.type = p[4];
    if (o.type == 1 || o.type == 2) {
      std::memcpy(&o.last, p + 80, 8);
    } else if (o.type == 14) {
      EXPECT_EQ(p[64], 4);  // Resyncing
      std::memcpy(&o.reason, p + 68, 4);
    }
    out.push_back(o);
    ring.pop();
  }
  return out;
}

std::vector<uint64_t> book_ids(const std::vector<Out>& events) {
  std::vector<uint64_t> ids;
  for (const Out& o : events) {
    if (o.type == 1 || o.type == 2) ids.push_back(o.last);
  }
  return ids;
}

std::vector<uint32_t> reasons(const std::vector<Out>& events) {
  std::vector<uint32_t> r;
  for (const Out& o : events) {
    if (o.type == 14) r.push_back(o.reason);
  }
  return r;
}

std::string depth_frame(uint64_t first, uint64_t last, uint64_t prev) {
  return R"({"stream":"btcusdt@depth@100ms","data":{"e":"depthUpdate","E":1700000000999,)"
         R"("T":1700000000456,"s":"BTCUSDT","U":)" +
         std::to_string(first) + R"(,"u":)" + std::to_string(last) + R"(,"pu":)" +
         std::to_string(prev) + R"(,"b":[["100.1","1"]],"a":[["100.2","2"]]}})";
}

using Ids = std::vector<uint64_t>;
using Reasons = std::vector<uint32_t>;

class UsdmDepthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.add(kDepthVenue, "BTCUSDT", "BTC", "USDT");
    writer.ring = ring.get();
    feed = std::make_unique<UsdmMdFeed>("bnu", kDepthVenue, *inst.index, &writer, false);
    feed->ops = depth_entry_ops();
    feed->snapshot = &UsdmDepthTest::on_request;
    feed->snapshot_context = this;
    ASSERT_TRUE(feed->add_entry(0, "BTCUSDT"));
    book = depth_entry(*feed, 0);
    ASSERT_NE(book, nullptr);
    book->session_opened(kT0);
    (void)::quovix::test::drain_log();
  }

  static void on_request(void* self, uint32_t instrument) {
    static_cast<UsdmDepthTest*>(self)->requests.push_back(instrument);
  }

  uint8_t frame(uint64_t first, uint64_t last, uint64_t prev) {
    const Padded f(depth_frame(first, last, prev));
    return feed->on_text(f.data(), f.len, kT0);
  }

  // A GET /fapi/v1/depth body, read by the venue's snapshot reader.
  bool snapshot(uint64_t last_update_id) {
    const std::string body = R"({"lastUpdateId":)" + std::to_string(last_update_id) +
                             R"(,"E":1700000000999,"T":1700000000456,)"
                             R"("bids":[["100.0","1"]],"asks":[["100.5","2"]]})";
    bool cut = false;
    EXPECT_EQ(reader.read(body, 0, kDepthVenue, 0, 0, cut), binance::SnapshotParse::Ok);
    return book->apply_rest_snapshot(reader.event(), kT0);
  }

  venues::test::Instruments inst;
  std::unique_ptr<MsgRing> ring = make_msg_ring(std::size_t{1} << 20);
  RingWriter writer;
  std::unique_ptr<UsdmMdFeed> feed;
  UsdmDepthEntry* book = nullptr;
  binance::DepthSnapshotReader reader;
  std::vector<uint32_t> requests;
};

struct Diff {
  uint64_t first, last, prev;
};

// A synced book at u 100 takes one more diff; both the inline path and the general one
// (a run of resyncs still open) must judge it the same way.
TEST_F(UsdmDepthTest, LiveDiffsFollowPu) {
  struct Case {
    const char* name;
    Diff diff;
    Ids published;
    Reasons resyncs;
    uint64_t last;
  };
  const Case cases[] = {
      {"pu 100 u 105 applies", {101, 105, 100}, {105}, {}, 105},
      {"an overlapping U applies when pu continues", {99, 105, 100}, {105}, {}, 105},
      {"pu 98 is a gap", {101, 105, 98}, {}, {1}, 100},
      {"u 99 below the book is dropped", {91, 99, 90}, {}, {}, 100},
      {"u equal to the book without pu is a gap", {96, 100, 95}, {}, {1}, 100},
  };
  for (const bool open_run : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (open_run ? ", general path" : ", inline path"));
      book->session_opened(kT0);
      ASSERT_EQ(frame(95, 100, 94), kMdOk);
      ASSERT_TRUE(snapshot(97));
      ASSERT_EQ(book_ids(drain(*ring)), (Ids{97, 100}));
      ASSERT_EQ(book->sync.state(), DepthState::Synced);
      ASSERT_FALSE(book->sync.first_after_snapshot());
      if (open_run) book->resync_start = kT0 - kMs;
      const uint64_t resyncs = book->sync.resync_count();

      EXPECT_EQ(frame(c.diff.first, c.diff.last, c.diff.prev), kMdOk);
      const std::vector<Out> out = drain(*ring);
      EXPECT_EQ(book_ids(out), c.published);
      EXPECT_EQ(reasons(out), c.resyncs);
      EXPECT_EQ(book->sync.resync_count() - resyncs, c.resyncs.size());
      EXPECT_EQ(book->sync.last_applied(), c.last);
      if (c.resyncs.empty()) {
        EXPECT_EQ(book->sync.state(), DepthState::Synced);
      } else {
        // The diff that showed the gap waits for the next snapshot.
        EXPECT_EQ(book->sync.state(), DepthState::Buffering);
        EXPECT_EQ(book->sync.buffered(), 1u);
        EXPECT_TRUE(book->wanted || book->in_flight);
      }
      book->resync_start = 0;
    }
  }
}

// A snapshot with lastUpdateId 200 against the diff that straddles it, the diff arriving
// before the snapshot (buffered) or after it (the first live diff).
TEST_F(UsdmDepthTest, SnapshotAnchorsTheSpanningDiff) {
  struct Case {
    const char* name;
    std::vector<Diff> before;
    std::vector<Diff> after;
    Ids published;
    Reasons resyncs;
    DepthState state;
  };
  const Case cases[] = {
      {"buffered U 195 u 205 applies", {{195, 205, 190}}, {}, {200, 205}, {}, DepthState::Synced},
      {"buffered U 201 is too new", {{201, 205, 199}}, {}, {}, {3}, DepthState::Buffering},
      {"older diffs are skipped, u 200 is kept",
       {{180, 190, 170}, {191, 200, 190}, {201, 204, 200}},
       {},
       {200, 200, 204},
       {},
       DepthState::Synced},
      {"a kept diff that pu does not continue is a gap",
       {{195, 205, 190}, {206, 210, 204}},
       {},
       {200, 205},
       {1},
       DepthState::Buffering},
      {"live U 195 u 205 applies", {}, {{195, 205, 190}}, {200, 205}, {}, DepthState::Synced},
      {"live U 201 is a gap", {}, {{201, 205, 199}}, {200}, {1}, DepthState::Buffering},
      {"live u 199 is already in the snapshot",
       {},
       {{190, 199, 185}, {195, 205, 199}},
       {200, 205},
       {},
       DepthState::Synced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    book->session_opened(kT0);
    for (const Diff& d : c.before) ASSERT_EQ(frame(d.first, d.last, d.prev), kMdOk);
    (void)snapshot(200);
    for (const Diff& d : c.after) ASSERT_EQ(frame(d.first, d.last, d.prev), kMdOk);
    const std::vector<Out> out = drain(*ring);
    EXPECT_EQ(book_ids(out), c.published);
    EXPECT_EQ(reasons(out), c.resyncs);
    EXPECT_EQ(book->sync.state(), c.state);
  }
}

// The buffer holds 4,096 diffs; the next one resyncs the book (buffer overflow) and is
// lost with the rest, and buffering starts again from empty.
TEST_F(UsdmDepthTest, TheDiffPastTheBufferResyncs) {
  for (uint64_t i = 0; i < kDepthBufferEvents; ++i) {
    ASSERT_EQ(frame(10 + 2 * i, 11 + 2 * i, 9 + 2 * i), kMdOk);
  }
  EXPECT_EQ(book->sync.buffered(), kDepthBufferEvents);
  EXPECT_TRUE(drain(*ring).empty());
  EXPECT_EQ(requests, (std::vector<uint32_t>{0}));

  const uint64_t next = 10 + 2 * uint64_t{kDepthBufferEvents};
  EXPECT_EQ(frame(next, next + 1, next - 1), kMdOk);
  EXPECT_EQ(reasons(drain(*ring)), Reasons{2});
  EXPECT_EQ(book->sync.buffered(), 0u);
  EXPECT_EQ(book->sync.state(), DepthState::Buffering);
  EXPECT_TRUE(book->wanted);
  EXPECT_NE(::quovix::test::drain_log().find("bnu: BTCUSDT book resync (buffer overflow)"),
            std::string::npos);

  EXPECT_EQ(frame(next + 2, next + 3, next + 1), kMdOk);
  EXPECT_EQ(book->sync.buffered(), 1u);
  // The reply to the request made before the overflow anchors the new buffer.
  ASSERT_TRUE(snapshot(next + 2));
  EXPECT_EQ(book_ids(drain(*ring)), (Ids{next + 2, next + 3}));
  EXPECT_EQ(book->sync.state(), DepthState::Synced);
}

// The frame path reaches the book inline only while the feed's intake is the book's own:
// a feed whose operations carry another intake hands every depth event to that one.
UsdmMdFeed::Entry* g_seen_entry = nullptr;
uint64_t g_seen_last = 0;
int64_t g_seen_now = 0;
void seen_intake(UsdmMdFeed::Entry& e, uint8_t* event, int64_t now) noexcept {
  g_seen_entry = &e;
  g_seen_last = reinterpret_cast<const BookEvent*>(event)->last_update_id;
  g_seen_now = now;
}

TEST_F(UsdmDepthTest, TheFeedsIntakeDecidesWhoTakesTheDiff) {
  ASSERT_EQ(frame(95, 100, 94), kMdOk);
  ASSERT_TRUE(snapshot(97));
  ASSERT_EQ(frame(101, 105, 100), kMdOk);
  ASSERT_EQ(book_ids(drain(*ring)), (Ids{97, 100, 105}));
  ASSERT_EQ(book->sync.last_applied(), 105u);

  feed->ops.intake = &seen_intake;
  const uint64_t published = feed->counters.published;
  EXPECT_EQ(frame(106, 108, 105), kMdOk);
  EXPECT_EQ(g_seen_entry, feed->entry_of(0));
  EXPECT_EQ(g_seen_last, 108u);
  EXPECT_EQ(g_seen_now, kT0);
  EXPECT_EQ(feed->counters.published, published + 1);
  EXPECT_TRUE(drain(*ring).empty());
  EXPECT_EQ(book->sync.last_applied(), 105u);

  feed->ops.intake = depth_entry_ops().intake;
  g_seen_entry = nullptr;
  EXPECT_EQ(frame(106, 108, 105), kMdOk);
  EXPECT_EQ(g_seen_entry, nullptr);
  EXPECT_EQ(book_ids(drain(*ring)), (Ids{108}));
  EXPECT_EQ(book->sync.last_applied(), 108u);
}

}  // namespace
}  // namespace quovix::venues::binance_usdm
