// The Deribit market-data feed without a connection: book, trades and reply frames as the
// venue sends them go through on_text and what reaches the engine's ring is read back:
// the change_id / prev_change_id chain, resyncs with their re-subscriptions (2 s apart at
// most, and every 10 s for a book that never gets its snapshot), the level-cap warning, a
// full ring, and the counted frames.

#include "quovix/venues/deribit/deribit_md_feed.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "support/log_capture.hpp"

namespace quovix::venues::deribit::md_feed_test {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

constexpr uint8_t kDfVenue = 2;
constexpr uint32_t kDfBtc = 0;
constexpr uint32_t kDfEth = 1;  // in the index and the table, without an entry
constexpr int64_t kDfT0 = 1'000'000'000'000;
constexpr int64_t kDfMs = 1'000'000;
constexpr int64_t kDfSec = 1'000'000'000;
constexpr int64_t kDfWallNs = 1'700'000'000'123'456'789;

int64_t df_wall() { return kDfWallNs; }

// ---- frames as Deribit sends them ----

struct DfLevel {
  std::string action;
  std::string price;
  std::string amount;
};
using DfSide = std::vector<DfLevel>;

std::string df_side_json(const DfSide& side) {
  std::string s = "[";
  for (std::size_t i = 0; i < side.size(); ++i) {
    if (i != 0) s += ',';
    s += "[\"" + side[i].action + "\"," + side[i].price + "," + side[i].amount + "]";
  }
  return s + "]";
}

// A book notification; no prev leaves the member out.
std::string df_book(const std::string& type, uint64_t change, std::optional<uint64_t> prev,
                    const DfSide& bids, const DfSide& asks,
                    const std::string& inst = "BTC-PERPETUAL") {
  std::string data = R"({"type":")" + type + R"(","timestamp":1700000000000,"instrument_name":")" +
                     inst + R"(","change_id":)" + std::to_string(change);
  if (prev) data += R"(,"prev_change_id":)" + std::to_string(*prev);
  data += R"(,"bids":)" + df_side_json(bids) + R"(,"asks":)" + df_side_json(asks) + "}";
  return R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":"book.)" + inst +
         R"(.100ms","data":)" + data + "}}";
}

std::string df_snapshot(uint64_t change) {
  return df_book("snapshot", change, std::nullopt, {{"new", "100.5", "10"}}, {{"new", "101", "5"}});
}
std::string df_change(uint64_t prev, uint64_t change) {
  return df_book("change", change, prev, {{"change", "100.5", "12"}}, {{"delete", "101", "0"}});
}

// n bids on the 0.5 grid from 50000 down.
DfSide df_ladder(std::size_t n) {
  DfSide side;
  side.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t halves = 100000 - i;
    side.push_back({"new", std::to_string(halves / 2) + (halves % 2 != 0 ? ".5" : ""), "1"});
  }
  return side;
}

std::string df_trades(std::size_t n) {
  std::string data = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) data += ',';
    data += R"({"trade_seq":)" + std::to_string(100 + i) + R"(,"trade_id":")" +
            std::to_string(5000 + i) +
            R"(","timestamp":1700000000001,"price":100.5,"amount":10,"direction":"sell",)"
            R"("instrument_name":"BTC-PERPETUAL"})";
  }
  return R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":)"
         R"("trades.BTC-PERPETUAL.100ms","data":)" +
         data + "]}}";
}

// ---- the engine's side of the ring ----

struct DfTaken {
  EventType type = EventType::Padding;
  uint8_t flags = 0;
  uint32_t instrument = 0;
  uint64_t change = 0;
  uint64_t prev = 0;
  uint32_t decode_ticks = 0;
  uint32_t levels = 0;
  LinkState state = LinkState::Disconnected;
  uint32_t reason = 0;
};

std::vector<DfTaken> df_drain(MsgRing& ring) {
  std::vector<DfTaken> out;
  while (const uint8_t* p = ring.front()) {
    EventHeader h;
    std::memcpy(&h, p, sizeof h);
    DfTaken t;
    t.type = h.type;
    t.flags = h.flags;
    t.instrument = h.instrument;
    std::memcpy(&t.decode_ticks, p + 56, sizeof t.decode_ticks);
    if (h.type == EventType::BookUpdate || h.type == EventType::BookSnapshot) {
      BookEvent e;
      std::memcpy(&e, p, sizeof e);
      t.change = e.last_update_id;
      t.prev = e.prev_update_id;
      t.levels = e.bid_count + e.ask_count;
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

std::vector<uint64_t> df_books(const std::vector<DfTaken>& taken) {
  std::vector<uint64_t> out;
  for (const DfTaken& t : taken) {
    if (t.type == EventType::BookUpdate || t.type == EventType::BookSnapshot) {
      out.push_back(t.change);
    }
  }
  return out;
}

std::vector<uint32_t> df_resyncs(const std::vector<DfTaken>& taken) {
  std::vector<uint32_t> out;
  for (const DfTaken& t : taken) {
    if (t.type == EventType::LinkState && t.state == LinkState::Resyncing) {
      out.push_back(t.reason);
    }
  }
  return out;
}

struct DfResubscribes {
  std::vector<uint32_t> calls;
  static void record(void* context, uint32_t instrument) {
    static_cast<DfResubscribes*>(context)->calls.push_back(instrument);
  }
};

// One feed over a real ring; BTC-PERPETUAL's entry made and started at kDfT0.
class DfRig {
 public:
  explicit DfRig(std::size_t ring_bytes = std::size_t{1} << 20,
                 DeribitMdFeed::Intervals intervals = {})
      : ring_(make_msg_ring(ring_bytes)), table_(std::make_unique<InstrumentTable>()) {
    writer_.ring = ring_.get();
    for (const char* sym : {"BTC-PERPETUAL", "ETH-PERPETUAL"}) {
      const uint32_t id = table_->count++;
      Instrument& in = table_->instruments[id];
      in.id = id;
      in.venue = kDfVenue;
      in.symbol_len = static_cast<uint8_t>(std::strlen(sym));
      std::memcpy(in.symbol, sym, in.symbol_len);
      EXPECT_EQ(index_.insert(kDfVenue, id, sym), InstrumentIndex::InsertResult::Ok);
    }
    feed_ = std::make_unique<DeribitMdFeed>(&index_, table_.get(), kDfVenue, "drb", &writer_,
                                            &DfResubscribes::record, &resubs_, std::move(intervals),
                                            std::size_t{1} << 20);
    feed_->set_wall_clock_for_test(&df_wall);
    EXPECT_NE(feed_->add_entry(kDfBtc, "BTC-PERPETUAL"), nullptr);
    feed_->books().start_all(kDfT0);
    (void)drain_log();
  }

  MdFrameOutcome send(const std::string& text, int64_t at) {
    frame_.assign(text.begin(), text.end());
    frame_.resize(text.size() + kMdFramePadding, '\0');
    return feed_->on_text(text.size(), frame_.data(), at);
  }
  std::vector<DfTaken> take() { return df_drain(*ring_); }
  DeribitBookSync& btc() { return feed_->entry(kDfBtc)->sync; }
  const DeribitMdCounters& counters() const { return feed_->counters(); }

  InstrumentIndex index_;
  std::unique_ptr<MsgRing> ring_;
  RingWriter writer_;
  std::unique_ptr<InstrumentTable> table_;
  DfResubscribes resubs_;
  std::unique_ptr<DeribitMdFeed> feed_;
  std::vector<char> frame_;
};

class DeribitMdFeedBooks : public ::testing::Test, protected DfRig {
 protected:
  ~DeribitMdFeedBooks() override { (void)drain_log(); }
};

// ---- the book rule ----

TEST(DeribitMdFeedChain, ChangesFollowThePrevChangeIdChain) {
  struct Step {
    bool snapshot;
    uint64_t prev;
    uint64_t change;
  };
  constexpr uint64_t kBig = 18446744073709551610u;  // above INT64_MAX: compared unsigned
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint64_t> delivered;
    bool gap;
    const char* log;  // a line the steps log; empty: no resync at all
  } cases[] = {
      {"in chain", {{true, 0, 10}, {false, 10, 11}, {false, 11, 12}}, {10, 11, 12}, false, ""},
      {"a change missed: both ids in the warning",
       {{true, 0, 10}, {false, 12, 13}},
       {10},
       true,
       "drb: BTC-PERPETUAL book resync (sequence gap): book at update 10, next update 13 "
       "(previous 12)"},
      {"a repeated change", {{true, 0, 10}, {false, 10, 11}, {false, 10, 11}}, {10, 11}, false, ""},
      {"an older change",
       {{true, 0, 10}, {false, 10, 11}, {false, 11, 12}, {false, 5, 8}},
       {10, 11, 12},
       false,
       ""},
      {"the snapshot's own change id again", {{true, 0, 10}, {false, 9, 10}}, {10}, false, ""},
      {"changes before the snapshot are not kept",
       {{false, 9, 10}, {false, 10, 11}, {true, 0, 11}, {false, 11, 12}},
       {11, 12},
       false,
       ""},
      {"a later snapshot restarts the chain",
       {{true, 0, 10}, {true, 0, 50}, {false, 10, 11}, {false, 50, 51}},
       {10, 50, 51},
       false,
       ""},
      {"20-digit ids",
       {{true, 0, kBig}, {false, kBig, kBig + 5}, {false, 3, 5}},
       {kBig, kBig + 5},
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DfRig rig;
    int64_t at = kDfT0;
    for (const Step& s : c.steps) {
      const MdFrameOutcome out =
          rig.send(s.snapshot ? df_snapshot(s.change) : df_change(s.prev, s.change), at += kDfMs);
      ASSERT_EQ(out.result->kind, MdFrameKind::Events);
      EXPECT_FALSE(out.subscription_incomplete);
    }
    const std::vector<DfTaken> taken = rig.take();
    EXPECT_EQ(df_books(taken), c.delivered);
    const std::string log = drain_log();
    if (c.gap) {
      EXPECT_EQ(df_resyncs(taken), std::vector<uint32_t>{1});
      EXPECT_EQ(rig.resubs_.calls, std::vector<uint32_t>{kDfBtc});
      EXPECT_EQ(count_of(log, c.log), 1u) << log;
      EXPECT_FALSE(rig.btc().synced());
    } else {
      EXPECT_TRUE(df_resyncs(taken).empty());
      EXPECT_TRUE(rig.resubs_.calls.empty());
      EXPECT_EQ(log.find("resync"), std::string::npos) << log;
      EXPECT_TRUE(rig.btc().synced());
      EXPECT_EQ(rig.btc().update_id(), c.delivered.back());
    }
    EXPECT_EQ(rig.counters().events_handled, c.steps.size());
  }
}

TEST_F(DeribitMdFeedBooks, DeliveredEventsCarryTheirIdsAndDecodeTime) {
  send(df_snapshot(10), kDfT0 + kDfMs);
  send(df_change(10, 11), kDfT0 + 2 * kDfMs);
  const std::vector<DfTaken> taken = take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].type, EventType::BookSnapshot);
  EXPECT_NE(taken[0].flags & kBookFlagSnapshot, 0);
  EXPECT_EQ(taken[1].type, EventType::BookUpdate);
  EXPECT_EQ(taken[1].prev, 10u);
  EXPECT_EQ(taken[1].change, 11u);
  for (const DfTaken& t : taken) {
    EXPECT_EQ(t.instrument, kDfBtc);
    EXPECT_EQ(t.levels, 2u);
    EXPECT_GT(t.decode_ticks, 0u);
  }
  EXPECT_EQ(feed_->books().synced(), 1u);
  EXPECT_EQ(feed_->books().resyncs(), 0);
}

TEST_F(DeribitMdFeedBooks, TheFirstSnapshotSyncsQuietlyAndOneAfterAResyncLogsTheTime) {
  send(df_snapshot(10), kDfT0 + kDfMs);
  EXPECT_EQ(drain_log().find("synced again"), std::string::npos);
  EXPECT_EQ(btc().out_of_sync_since(), 0);

  const int64_t gap = kDfT0 + kDfSec;
  send(df_change(12, 13), gap);
  EXPECT_EQ(btc().resync_start(), gap);
  EXPECT_EQ(btc().out_of_sync_since(), gap);
  (void)drain_log();
  // 1,500.999999 ms later: the milliseconds are truncated.
  send(df_snapshot(40), gap + 1'500'999'999);
  EXPECT_EQ(count_of(drain_log(),
                     "drb: BTC-PERPETUAL book synced again after 1500 ms (1 re-subscriptions "
                     "so far)"),
            1u);
  EXPECT_TRUE(btc().synced());
  EXPECT_EQ(btc().resync_start(), 0);
  EXPECT_EQ(btc().update_id(), 40u);
  EXPECT_EQ(df_books(take()), (std::vector<uint64_t>{10, 40}));
  EXPECT_EQ(feed_->books().resyncs(), 1);
}

TEST_F(DeribitMdFeedBooks, ResubscribesAtMostOncePer2s) {
  const int64_t gap1 = kDfT0 + kDfMs;
  send(df_snapshot(10), kDfT0);
  send(df_change(9, 11), gap1);
  EXPECT_EQ(resubs_.calls.size(), 1u);

  send(df_snapshot(20), gap1 + 500 * kDfMs);
  EXPECT_TRUE(btc().synced());
  send(df_change(19, 21), gap1 + kDfSec);  // the second gap, within 2 s
  EXPECT_EQ(resubs_.calls.size(), 1u);
  EXPECT_TRUE(btc().resubscribe_pending());
  // The waiting book's frames come and go; the request waits for the interval to pass.
  send(df_change(21, 22), gap1 + 2 * kDfSec - 1);
  EXPECT_EQ(resubs_.calls.size(), 1u);
  send(df_change(22, 23), gap1 + 2 * kDfSec);
  EXPECT_EQ(resubs_.calls.size(), 2u);
  EXPECT_FALSE(btc().resubscribe_pending());
  send(df_change(23, 24), gap1 + 3 * kDfSec);
  EXPECT_EQ(resubs_.calls.size(), 2u);
  EXPECT_EQ(df_resyncs(take()), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(btc().resubscriptions(), 2u);
}

TEST_F(DeribitMdFeedBooks, HeldResubscriptionGoesWithTheNextTick) {
  send(df_snapshot(10), kDfT0);
  send(df_change(9, 11), kDfT0 + kDfMs);
  send(df_snapshot(20), kDfT0 + 2 * kDfMs);
  feed_->books().resync_all(kDfT0 + kDfSec);  // explicit, within 2 s of the first
  EXPECT_EQ(resubs_.calls.size(), 1u);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "drb: BTC-PERPETUAL book resync (explicit)"), 1u) << log;
  EXPECT_EQ(log.find("(explicit):"), std::string::npos) << log;
  feed_->books().tick(kDfT0 + kDfMs + 2 * kDfSec - 1);
  EXPECT_EQ(resubs_.calls.size(), 1u);
  feed_->books().tick(kDfT0 + kDfMs + 2 * kDfSec);
  EXPECT_EQ(resubs_.calls.size(), 2u);
}

TEST_F(DeribitMdFeedBooks, ABookWithoutASnapshotAsksAgainEvery10s) {
  // Started at kDfT0, no snapshot comes.
  feed_->books().tick(kDfT0 + 10 * kDfSec - 1);
  EXPECT_TRUE(resubs_.calls.empty());
  feed_->books().tick(kDfT0 + 10 * kDfSec);
  EXPECT_EQ(resubs_.calls, std::vector<uint32_t>{kDfBtc});
  EXPECT_EQ(btc().out_of_sync_since(), kDfT0 + 10 * kDfSec);
  feed_->books().tick(kDfT0 + 15 * kDfSec);
  EXPECT_EQ(resubs_.calls.size(), 1u);
  feed_->books().tick(kDfT0 + 20 * kDfSec);
  EXPECT_EQ(resubs_.calls.size(), 2u);
  // The watchdog is not a resync: the engine hears nothing.
  EXPECT_TRUE(take().empty());

  send(df_snapshot(10), kDfT0 + 21 * kDfSec);
  feed_->books().tick(kDfT0 + 60 * kDfSec);
  EXPECT_EQ(resubs_.calls.size(), 2u);
  // A stopped book is not watched.
  feed_->books().start_all(kDfT0 + 61 * kDfSec);
  feed_->books().stop_all();
  feed_->books().tick(kDfT0 + 120 * kDfSec);
  EXPECT_EQ(resubs_.calls.size(), 2u);
}

TEST_F(DeribitMdFeedBooks, AStoppedBookDeliversNothingUntilStarted) {
  feed_->books().stop_all();
  EXPECT_FALSE(btc().active());
  send(df_snapshot(10), kDfT0 + kDfMs);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(counters().events_handled, 1u);
  feed_->books().resync_all(kDfT0 + 2 * kDfMs);  // only started books resync
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(btc().resyncs(), 0u);

  feed_->books().start_all(kDfT0 + kDfSec);
  EXPECT_EQ(btc().state(), BookSyncState::AwaitingSnapshot);
  send(df_change(10, 11), kDfT0 + kDfSec + 1);
  send(df_snapshot(11), kDfT0 + kDfSec + 2);
  EXPECT_EQ(df_books(take()), std::vector<uint64_t>{11});
}

TEST_F(DeribitMdFeedBooks, BookCutToTheLevelCapIsLoggedAtALimitedRate) {
  const std::string frame = df_book("snapshot", 1, std::nullopt, df_ladder(1500), {});
  for (int i = 1; i <= 200; ++i) {
    ASSERT_EQ(send(frame, kDfT0 + i * kDfMs).result->kind, MdFrameKind::Events);
    const std::vector<DfTaken> taken = take();
    ASSERT_EQ(taken.size(), 1u);
    ASSERT_EQ(taken[0].levels, kMdSideCap);
  }
  EXPECT_EQ(feed_->parser_state().counters.level_caps(), 200u);
  const std::string log = drain_log();
  const std::string line =
      "drb: book change with more than 1024 levels on a side; kept the 1024 nearest the touch";
  EXPECT_EQ(count_of(log, line), 7u) << log;
  for (const char* n : {"(1 so far)", "(5 so far)", "(100 so far)", "(200 so far)"}) {
    EXPECT_EQ(count_of(log, line + " " + n), 1u) << n;
  }
  EXPECT_EQ(log.find(line + " (6 so far)"), std::string::npos);
  EXPECT_EQ(log.find(line + " (101 so far)"), std::string::npos);
}

TEST_F(DeribitMdFeedBooks, BooksOfAnInstrumentWithoutEntryAreNotDelivered) {
  const MdFrameOutcome out = send(
      df_book("snapshot", 10, std::nullopt, {{"new", "2000", "1"}}, {}, "ETH-PERPETUAL"), kDfT0);
  EXPECT_EQ(out.result->kind, MdFrameKind::Events);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(counters().events_handled, 0u);
  EXPECT_EQ(counters().events_dropped, 0u);
  EXPECT_EQ(feed_->entry(kDfEth), nullptr);
}

// ---- the other frames ----

TEST_F(DeribitMdFeedBooks, FramesAreCountedByWhatTheyAre) {
  const std::string reply_short =
      R"({"jsonrpc":"2.0","id":1000,"result":["book.BTC-PERPETUAL.100ms",)"
      R"("ticker.BTC-PERPETUAL.100ms"]})";
  const std::string reply_full =
      R"({"jsonrpc":"2.0","id":1000,"result":["book.BTC-PERPETUAL.100ms",)"
      R"("ticker.BTC-PERPETUAL.100ms","trades.BTC-PERPETUAL.100ms"]})";
  const auto error_to = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"error":{"code":10001,"message":"bad channel"}})";
  };
  using C = DeribitMdCounters;
  const struct {
    const char* name;
    std::string frame;
    MdFrameKind kind;
    uint64_t C::*counter;
    uint64_t by;
    bool incomplete;
    std::size_t ring_events;
  } cases[] = {
      {"two trades", df_trades(2), MdFrameKind::Events, &C::events_handled, 2, false, 2},
      {"test_request", R"({"jsonrpc":"2.0","method":"heartbeat","params":{"type":"test_request"}})",
       MdFrameKind::Handled, &C::test_requests, 1, false, 0},
      {"plain heartbeat", R"({"jsonrpc":"2.0","method":"heartbeat","params":{"type":"heartbeat"}})",
       MdFrameKind::Handled, &C::control, 1, false, 0},
      {"subscription with every channel", reply_full, MdFrameKind::Handled, &C::control, 1, false,
       0},
      {"subscription short of a channel", reply_short, MdFrameKind::Handled,
       &C::incomplete_subscriptions, 1, true, 0},
      {"error to the subscription", error_to(1000), MdFrameKind::ErrorReply,
       &C::incomplete_subscriptions, 1, true, 0},
      {"error to a resubscription", error_to(20), MdFrameKind::ErrorReply, &C::error_replies, 1,
       false, 0},
      {"short reply to an id past the requests", R"({"jsonrpc":"2.0","id":1001,"result":[]})",
       MdFrameKind::Handled, &C::incomplete_subscriptions, 0, false, 0},
      {"not JSON", "not json", MdFrameKind::Malformed, &C::malformed, 1, false, 0},
      {"a string change_id",
       R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":"book.BTC-PERPETUAL.)"
       R"(100ms","data":{"type":"snapshot","timestamp":1,"change_id":"10","bids":[],"asks":[]}}})",
       MdFrameKind::Malformed, &C::malformed, 1, false, 0},
      {"an instrument not in the session", df_book("snapshot", 1, std::nullopt, {}, {}, "SOL-X"),
       MdFrameKind::UnknownInstrument, &C::unknown_instrument, 1, false, 0},
      {"a side beyond 16384 levels", df_book("snapshot", 1, std::nullopt, df_ladder(20000), {}),
       MdFrameKind::Overflow, &C::events_dropped, 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const C before = counters();
    const MdFrameOutcome out = send(c.frame, kDfT0);
    EXPECT_EQ(out.result, &feed_->last_result());
    EXPECT_EQ(out.result->kind, c.kind);
    EXPECT_EQ(out.subscription_incomplete, c.incomplete);
    EXPECT_EQ(counters().*c.counter, before.*c.counter + c.by);
    EXPECT_EQ(counters().frames, before.frames + 1);
    EXPECT_EQ(counters().incomplete_subscriptions,
              before.incomplete_subscriptions + (c.incomplete ? 1 : 0));
    const std::vector<DfTaken> taken = take();
    ASSERT_EQ(taken.size(), c.ring_events);
    for (const DfTaken& t : taken) {
      EXPECT_EQ(t.type, EventType::Trade);
      EXPECT_EQ(t.instrument, kDfBtc);
      EXPECT_GT(t.decode_ticks, 0u);
    }
  }
  EXPECT_EQ(counters().error_replies, 2u);
  EXPECT_EQ(counters().test_requests, 1u);
  // Every understood frame with nothing to publish is a control frame.
  EXPECT_EQ(counters().control, 5u);
  EXPECT_FALSE(btc().synced());
}

// ---- a ring too small for the events ----

class DeribitMdFeedTinyRing : public ::testing::Test, protected DfRig {
 protected:
  DeribitMdFeedTinyRing() : DfRig(512) {}
  ~DeribitMdFeedTinyRing() override { (void)drain_log(); }
};

TEST_F(DeribitMdFeedTinyRing, AFullRingResyncsTheBookAndASnapshotWithRoomSyncsIt) {
  // 40 levels: a 768-byte event, more than the ring holds.
  send(df_book("snapshot", 10, std::nullopt, df_ladder(40), {}), kDfT0 + kDfMs);
  EXPECT_EQ(count_of(drain_log(), "drb: BTC-PERPETUAL book resync (buffer overflow)"), 1u);
  std::vector<DfTaken> taken = take();
  EXPECT_TRUE(df_books(taken).empty());
  EXPECT_EQ(df_resyncs(taken), std::vector<uint32_t>{2});
  EXPECT_FALSE(btc().synced());
  EXPECT_EQ(resubs_.calls.size(), 1u);

  send(df_snapshot(20), kDfT0 + kDfSec);
  EXPECT_NE(drain_log().find("drb: BTC-PERPETUAL book synced again"), std::string::npos);
  EXPECT_EQ(df_books(take()), std::vector<uint64_t>{20});
  // A change that does not fit: the book is at 21 but the engine's copy is not.
  send(df_book("change", 21, 20, df_ladder(40), {}), kDfT0 + kDfSec + kDfMs);
  EXPECT_EQ(count_of(drain_log(),
                     "drb: BTC-PERPETUAL book resync (buffer overflow): book at update 21, next "
                     "update 21 (previous 20)"),
            1u);
  taken = take();
  EXPECT_TRUE(df_books(taken).empty());
  EXPECT_EQ(df_resyncs(taken), std::vector<uint32_t>{2});
  EXPECT_FALSE(btc().synced());
}

TEST_F(DeribitMdFeedTinyRing, TradesTheRingRefusesAreDropped) {
  send(df_trades(6), kDfT0);
  const uint64_t handled = counters().events_handled;
  EXPECT_GT(handled, 0u);
  EXPECT_GT(counters().events_dropped, 0u);
  EXPECT_EQ(handled + counters().events_dropped, 6u);
  EXPECT_EQ(take().size(), handled);
}

// ---- set-up ----

TEST(DeribitMdFeedSetup, EntriesAreMadeOncePerInstrumentBelow256) {
  DfRig rig;
  DeribitBookEntry* btc = rig.feed_->entry(kDfBtc);
  ASSERT_NE(btc, nullptr);
  EXPECT_EQ(rig.feed_->add_entry(kDfBtc, "BTC-PERPETUAL"), btc);
  EXPECT_EQ(rig.feed_->requests().size(), 1u);
  DeribitBookEntry* eth = rig.feed_->add_entry(kDfEth, "ETH-PERPETUAL");
  ASSERT_NE(eth, nullptr);
  EXPECT_EQ(eth->instrument, kDfEth);
  EXPECT_EQ(eth->sync.state(), BookSyncState::NotStarted);
  EXPECT_EQ(rig.feed_->add_entry(256, "X"), nullptr);
  EXPECT_EQ(rig.feed_->entry(256), nullptr);
  EXPECT_EQ(rig.feed_->entry(255), nullptr);
  EXPECT_EQ(rig.feed_->books().instruments(), (std::vector<uint32_t>{kDfBtc, kDfEth}));
  EXPECT_EQ(rig.feed_->books().size(), 2u);
  EXPECT_EQ(rig.feed_->request_channels(), std::vector<uint32_t>{6});
}

TEST(DeribitMdFeedSetup, ARenamedFeedNamesItsEntriesInTheLog) {
  DfRig rig;
  rig.feed_->set_name("drb-main");
  EXPECT_EQ(rig.feed_->name(), "drb-main");
  rig.send(df_snapshot(10), kDfT0);
  rig.send(df_change(11, 12), kDfT0 + kDfMs);
  EXPECT_NE(drain_log().find("drb-main: BTC-PERPETUAL book resync (sequence gap)"),
            std::string::npos);
}

TEST(DeribitMdFeedSetup, ResubscriptionRequestsFitOrAreNotWritten) {
  DfRig rig(std::size_t{1} << 16, DeribitMdFeed::Intervals{"agg2", "100ms", "100ms"});
  char out[256];
  const std::string unsub =
      R"({"jsonrpc":"2.0","id":20,"method":"public/unsubscribe","params":{"channels":)"
      R"(["book.BTC-PERPETUAL.agg2"]}})";
  const std::string sub =
      R"({"jsonrpc":"2.0","id":21,"method":"public/subscribe","params":{"channels":)"
      R"(["book.BTC-PERPETUAL.agg2"]}})";
  std::size_t len = rig.feed_->write_book_request(false, kDfBtc, out, sizeof out);
  EXPECT_EQ(std::string(out, len), unsub);
  len = rig.feed_->write_book_request(true, kDfBtc, out, sizeof out);
  EXPECT_EQ(std::string(out, len), sub);
  EXPECT_EQ(rig.feed_->write_book_request(true, kDfBtc, out, sub.size()), sub.size());
  EXPECT_EQ(rig.feed_->write_book_request(true, kDfBtc, out, sub.size() - 1), 0u);
  EXPECT_EQ(rig.feed_->write_book_request(true, 77, out, sizeof out), 0u);  // no symbol
}

TEST(DeribitMdFeedSetup, AFeedNeedsARing) {
  InstrumentIndex index;
  try {
    DeribitMdFeed feed(&index, nullptr, kDfVenue, "drb", nullptr, nullptr, nullptr, {});
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "DeribitMdFeed drb: no market-data ring writer");
  }
}

}  // namespace
}  // namespace quovix::venues::deribit::md_feed_test
