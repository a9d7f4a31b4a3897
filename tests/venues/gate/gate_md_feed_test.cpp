// The Gate market-data feed without a connection: futures.obu snapshots and updates, the
// other channels and control frames as the venue sends them go through on_text and what
// reaches the engine's ring is read back: the "U" = last + 1 chain, resyncs with their
// re-subscriptions (2 s apart at most, every 10 s for a book without its snapshot), a full
// ring, the subscription texts and the counted frames.

#include "venues/gate/gate_md_feed.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "support/log_capture.hpp"

namespace quovix::venues::gate {
namespace {

using ::quovix::test::drain_log;

constexpr uint8_t kGfVenue = 3;
constexpr uint32_t kGfBtc = 0;
constexpr uint32_t kGfEth = 1;
constexpr uint32_t kGfSol = 2;  // in the index, without a book
constexpr int64_t kGfT0 = 1'000'000'000'000;
constexpr int64_t kGfMs = 1'000'000;
constexpr int64_t kGfSec = 1'000'000'000;

std::string gf_levels(int n, int first_price) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += "[\"" + std::to_string(first_price + i) + "\",\"" + std::to_string(i + 1) + "\"]";
  }
  return s + "]";
}

// One futures.obu frame for the contract: a full snapshot at u, or an update U..u.
std::string gf_obu(const std::string& contract, bool full, uint64_t first, uint64_t last,
                   int levels = 1) {
  std::string r = R"({"time":1700000000,"time_ms":1700000000123,"channel":"futures.obu",)"
                  R"("event":"update","result":{"t":1700000000120,"full":)";
  r += full ? "true" : "false";
  r += R"(,"s":"ob.)" + contract + R"(.50","U":)" + std::to_string(first) +
       R"(,"u":)" + std::to_string(last) + R"(,"b":)" + gf_levels(levels, 100) +
       R"(,"a":)" + gf_levels(levels, 200) + "}}";
  return r;
}

struct GfTaken {
  EventType type = EventType::Padding;
  uint8_t flags = 0;
  uint32_t instrument = 0;
  uint64_t last = 0;
  LinkState state = LinkState::Disconnected;
  uint32_t reason = 0;
};

std::vector<GfTaken> gf_drain(MsgRing& ring) {
  std::vector<GfTaken> out;
  while (const uint8_t* p = ring.front()) {
    EventHeader h;
    std::memcpy(&h, p, sizeof h);
    GfTaken t;
    t.type = h.type;
    t.flags = h.flags;
    t.instrument = h.instrument;
    if (h.type == EventType::BookUpdate || h.type == EventType::BookSnapshot) {
      BookEvent e;
      std::memcpy(&e, p, sizeof e);
      t.last = e.last_update_id;
    } else if (h.type == EventType::LinkState) {
      BookResyncEvent e;
      std::memcpy(&e, p, sizeof e);
      t.state = e.state;
      t.reason = e.reason;
    }
    out.push_back(t);
    ring.pop();
  }
  return out;
}

struct GfResubscribes {
  std::vector<uint32_t> calls;
  static void record(void* context, uint32_t instrument) {
    static_cast<GfResubscribes*>(context)->calls.push_back(instrument);
  }
};

class GfRig {
 public:
  explicit GfRig(std::size_t ring_bytes = std::size_t{1} << 20)
      : ring_(make_msg_ring(ring_bytes)) {
    writer_.ring = ring_.get();
    uint32_t id = 0;
    for (const char* sym : {"BTC_USDT", "ETH_USDT", "SOL_USDT"}) {
      EXPECT_EQ(index_.insert(kGfVenue, id++, sym), InstrumentIndex::InsertResult::Ok);
    }
    feed_ = std::make_unique<GateMdFeed>(&index_, kGfVenue, "g", &writer_, &GfResubscribes::record,
                                         &resubs_, 50);
    EXPECT_NE(feed_->add_book(kGfBtc), nullptr);
    (void)drain_log();
  }

  GateMdOutcome send(const std::string& text, int64_t at) {
    frame_.assign(text.begin(), text.end());
    frame_.resize(text.size() + kFramePadding, '\0');
    return feed_->on_text(text.size(), frame_.data(), at);
  }
  std::vector<GfTaken> take() { return gf_drain(*ring_); }
  GateBookSync& btc() { return feed_->book(kGfBtc)->sync; }

  InstrumentIndex index_;
  std::unique_ptr<MsgRing> ring_;
  RingWriter writer_;
  GfResubscribes resubs_;
  std::unique_ptr<GateMdFeed> feed_;
  std::vector<char> frame_;
};

TEST(GateMdFeedBooks, UpdatesFollowTheNextFirstIdChain) {
  struct Step {
    bool full;
    uint64_t first;
    uint64_t last;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint64_t> posted;  // last update ids of the book events that reached the ring
    uint64_t book_at;
    uint32_t gap_resyncs;
  } cases[] = {
      {"in chain", {{true, 100, 100}, {false, 101, 105}, {false, 106, 110}}, {100, 105, 110}, 110, 0},
      {"already covered", {{true, 100, 100}, {false, 101, 110}, {false, 108, 110}},
       {100, 110}, 110, 0},
      {"an overlap is a gap, not a partial apply",
       {{true, 100, 100}, {false, 101, 110}, {false, 105, 115}}, {100, 110}, 110, 1},
      {"a hole is a gap", {{true, 100, 100}, {false, 101, 110}, {false, 112, 120}}, {100, 110},
       110, 1},
      {"updates wait for the snapshot", {{false, 90, 95}, {true, 100, 100}, {false, 101, 102}},
       {100, 102}, 102, 0},
      {"a snapshot while synced restarts the chain",
       {{true, 100, 100}, {false, 101, 105}, {true, 300, 300}, {false, 301, 302}},
       {100, 105, 300, 302}, 302, 0},
      {"after a gap nothing until the next snapshot",
       {{true, 100, 100}, {false, 102, 103}, {false, 104, 105}, {true, 200, 200}},
       {100, 200}, 200, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GfRig rig;
    rig.feed_->books().start_all(kGfT0);
    int64_t at = kGfT0;
    for (const Step& s : c.steps) {
      at += kGfMs;
      EXPECT_EQ(rig.send(gf_obu("BTC_USDT", s.full, s.first, s.last), at).result.status,
                kDecodeEvents);
    }
    std::vector<uint64_t> posted;
    uint32_t gaps = 0;
    for (const GfTaken& t : rig.take()) {
      if (t.type == EventType::BookSnapshot || t.type == EventType::BookUpdate) {
        posted.push_back(t.last);
        EXPECT_EQ(t.type == EventType::BookSnapshot, (t.flags & kBookFlagSnapshot) != 0);
      }
      if (t.type == EventType::LinkState && t.state == LinkState::Resyncing) {
        EXPECT_EQ(t.reason, static_cast<uint32_t>(ResyncReason::SequenceGap));
        EXPECT_EQ(t.instrument, kGfBtc);
        ++gaps;
      }
    }
    EXPECT_EQ(posted, c.posted);
    EXPECT_EQ(rig.btc().update_id(), c.book_at);
    EXPECT_EQ(gaps, c.gap_resyncs);
    EXPECT_EQ(rig.resubs_.calls.size(), c.gap_resyncs);
    EXPECT_TRUE(rig.btc().synced() || c.gap_resyncs != 0);
    const std::string log = drain_log();
    if (c.gap_resyncs != 0) {
      EXPECT_NE(log.find("g: BTC_USDT book resync (sequence gap): book at update "),
                std::string::npos)
          << log;
    }
  }
}

TEST(GateMdFeedBooks, OneResubscriptionPerTwoSecondsAndAgainAfterTenWithoutASnapshot) {
  GfRig rig;
  rig.feed_->books().start_all(kGfT0);
  (void)rig.send(gf_obu("BTC_USDT", true, 100, 100), kGfT0);
  // Gaps at 0, 0.5 s and 1.9 s after the first: one re-subscription; a gap at 2 s: another.
  const int64_t gap_at[] = {kGfT0 + kGfSec, kGfT0 + kGfSec + 500 * kGfMs,
                            kGfT0 + kGfSec + 1900 * kGfMs};
  uint64_t next = 100;
  for (const int64_t at : gap_at) {
    (void)rig.send(gf_obu("BTC_USDT", true, next + 1, next + 1), at - kGfMs);  // resynced
    next += 1;
    (void)rig.send(gf_obu("BTC_USDT", false, next + 5, next + 6), at);
    next += 6;
  }
  EXPECT_EQ(rig.resubs_.calls, (std::vector<uint32_t>{kGfBtc}));
  EXPECT_EQ(rig.btc().resyncs(), 3u);
  // The held wish goes out at the next frame of the book once 2 s have passed.
  (void)rig.send(gf_obu("BTC_USDT", false, 1, 2), kGfT0 + 3 * kGfSec);
  EXPECT_EQ(rig.resubs_.calls.size(), 2u);
  // No snapshot for 10 s: the watchdog asks again.
  rig.feed_->books().tick(kGfT0 + 12 * kGfSec);
  EXPECT_EQ(rig.resubs_.calls.size(), 2u);
  rig.feed_->books().tick(kGfT0 + 3 * kGfSec + 10 * kGfSec + kGfMs);
  EXPECT_EQ(rig.resubs_.calls.size(), 3u);
  (void)drain_log();
}

TEST(GateMdFeedBooks, ASnapshotTheRingCannotTakeResyncsForBufferOverflow) {
  GfRig rig(4096);
  rig.feed_->books().start_all(kGfT0);
  // 300 levels a side: 96 + 600 x 16 bytes, far beyond the ring.
  (void)rig.send(gf_obu("BTC_USDT", true, 100, 100, 300), kGfT0 + kGfMs);
  EXPECT_FALSE(rig.btc().synced());
  EXPECT_TRUE(rig.btc().push_failed());
  const std::vector<GfTaken> taken = rig.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].type, EventType::LinkState);
  EXPECT_EQ(taken[0].reason, static_cast<uint32_t>(ResyncReason::BufferOverflow));
  EXPECT_EQ(rig.resubs_.calls.size(), 1u);
  EXPECT_NE(drain_log().find("g: BTC_USDT book resync (buffer overflow)"), std::string::npos);
  // A snapshot that fits synchronises it again.
  (void)rig.send(gf_obu("BTC_USDT", true, 200, 200), kGfT0 + 2 * kGfMs);
  EXPECT_TRUE(rig.btc().synced());
  (void)drain_log();
}

TEST(GateMdFeedBooks, ABookTakesNothingBeforeItsConnectionOpensOrAfterItIsLost) {
  GfRig rig;
  (void)rig.send(gf_obu("BTC_USDT", true, 100, 100), kGfT0);
  EXPECT_TRUE(rig.take().empty());
  rig.feed_->books().start_all(kGfT0);
  (void)rig.send(gf_obu("BTC_USDT", true, 100, 100), kGfT0 + kGfMs);
  EXPECT_EQ(rig.take().size(), 1u);
  rig.feed_->books().stop_all();
  (void)rig.send(gf_obu("BTC_USDT", false, 101, 101), kGfT0 + 2 * kGfMs);
  EXPECT_TRUE(rig.take().empty());
  // A contract without a book posts nothing, ETH is unknown to this feed's books.
  (void)rig.send(gf_obu("SOL_USDT", true, 5, 5), kGfT0 + 3 * kGfMs);
  EXPECT_TRUE(rig.take().empty());
}

TEST(GateMdFeedFrames, EachKindOfFrameIsCountedWhereItBelongs) {
  GfRig rig;
  rig.feed_->books().start_all(kGfT0);
  struct Case {
    const char* what;
    std::string frame;
    uint8_t status;
    uint32_t events;  // reaching the ring
    bool rejected;
  };
  const Case cases[] = {
      {"two trades",
       R"({"time":1700000000,"time_ms":1700000000999,"channel":"futures.trades","event":"update","result":[)"
       R"({"size":-3,"id":121,"create_time_ms":1700000000501,"price":"65000.1","contract":"BTC_USDT"},)"
       R"({"size":2,"id":122,"create_time_ms":1700000000502,"price":"65000.2","contract":"BTC_USDT"}]})",
       kDecodeEvents, 2, false},
      {"a ticker",
       R"({"time":1700000000,"time_ms":1700000000999,"channel":"futures.tickers","event":"update","result":[)"
       R"({"contract":"BTC_USDT","mark_price":"65000"}]})",
       kDecodeEvents, 1, false},
      {"a pong",
       R"({"time":1700000000,"time_ms":1700000000001,"channel":"futures.pong","event":"","result":null})",
       kDecodeNothing, 0, false},
      {"a refused subscription",
       R"({"time":1700000000,"time_ms":1700000000001,"channel":"futures.obu","event":"subscribe",)"
       R"("payload":["ob.X.50"],"error":{"code":2,"message":"unknown contract"},"result":null})",
       kDecodeVenueError, 0, true},
      {"not json", "{\"time\":", kDecodeMalformed, 0, false},
      {"an unknown contract",
       R"({"time":1700000000,"time_ms":1,"channel":"futures.obu","event":"update","result":{"t":1,"full":true,"s":"ob.XRP_USDT.50","u":5,"b":[],"a":[]}})",
       kDecodeUnknownContract, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const GateMdOutcome out = rig.send(k.frame, kGfT0 + kGfMs);
    EXPECT_EQ(out.result.status, k.status);
    EXPECT_EQ(out.subscribe_rejected, k.rejected);
    EXPECT_EQ(rig.take().size(), k.events);
  }
  const GateMdCounters& n = rig.feed_->counters();
  EXPECT_EQ(n.frames, 6u);
  EXPECT_EQ(n.events_handled, 3u);
  EXPECT_EQ(n.pongs, 1u);
  EXPECT_EQ(n.control, 1u);
  EXPECT_EQ(n.subscribe_rejections, 1u);
  EXPECT_EQ(n.malformed, 1u);
  EXPECT_EQ(n.unknown_contract, 1u);
  EXPECT_EQ(n.ring_full, 0u);
}

TEST(GateMdFeedFrames, AFrameBeyondTheDecoderLimitIsMalformed) {
  GfRig rig;
  auto small = std::make_unique<GateMdFeed>(&rig.index_, kGfVenue, "g", &rig.writer_,
                                            &GfResubscribes::record, &rig.resubs_, 50, 256);
  ASSERT_NE(small->add_book(kGfBtc), nullptr);
  small->books().start_all(kGfT0);
  std::string text = gf_obu("BTC_USDT", true, 100, 100, 40);
  ASSERT_GT(text.size(), 256u);
  text.resize(text.size() + kFramePadding, '\0');
  EXPECT_EQ(small->on_text(text.size() - kFramePadding, text.data(), kGfT0).result.status,
            kDecodeMalformed);
  EXPECT_TRUE(rig.take().empty());
}

TEST(GateMdFeedRequests, FourTextsOverEveryBookAndTheSingleBookResubscription) {
  GfRig rig;
  EXPECT_NE(rig.feed_->add_book(kGfEth), nullptr);
  EXPECT_EQ(rig.feed_->add_book(kGfEth), rig.feed_->book(kGfEth));  // once
  EXPECT_EQ(rig.feed_->add_book(300), nullptr);
  const std::vector<std::string> want = {
      R"({"time":0000000000,"channel":"futures.obu","event":"subscribe","payload":["ob.BTC_USDT.50","ob.ETH_USDT.50"]})",
      R"({"time":0000000000,"channel":"futures.book_ticker","event":"subscribe","payload":["BTC_USDT","ETH_USDT"]})",
      R"({"time":0000000000,"channel":"futures.trades","event":"subscribe","payload":["BTC_USDT","ETH_USDT"]})",
      R"({"time":0000000000,"channel":"futures.tickers","event":"subscribe","payload":["BTC_USDT","ETH_USDT"]})",
  };
  EXPECT_EQ(rig.feed_->requests(), want);
  char out[kBookRequestBytes];
  const std::size_t un = rig.feed_->write_book_request(false, kGfEth, out, sizeof out);
  EXPECT_EQ(std::string(out, un),
            R"({"time":0000000000,"channel":"futures.obu","event":"unsubscribe","payload":["ob.ETH_USDT.50"]})");
  const std::size_t sub = rig.feed_->write_book_request(true, kGfEth, out, sizeof out);
  EXPECT_EQ(std::string(out, sub),
            R"({"time":0000000000,"channel":"futures.obu","event":"subscribe","payload":["ob.ETH_USDT.50"]})");
  EXPECT_EQ(rig.feed_->write_book_request(true, kGfEth, out, 20), 0u);
  EXPECT_EQ(rig.feed_->obu_channel(300), "ob..50");
  EXPECT_EQ(rig.feed_->obu_channel(kGfSol), "ob.SOL_USDT.50");
}

}  // namespace
}  // namespace quovix::venues::gate
