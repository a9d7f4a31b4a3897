#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/live/session_summary.hpp"
#include "support/log_capture.hpp"

#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/paper_venue.hpp"
#include "support/engine_test_support.hpp"
#include "venues/fake_venue.hpp"
#include "venues/paper_test_support.hpp"

namespace quovix::live {
namespace {

namespace vt = venues::test;

// With one thread per side, the engine's batches (send_commands) and the venue thread's
// drain share the order map and the event ring: every order is acknowledged exactly once,
// with distinct sequence numbers.
TEST(PaperVenueThreads, SendRacesDrain) {
  constexpr uint64_t kPerSide = 2000;
  MsgRing events_ring(1 << 20);
  RingWriter events;
  events.ring = &events_ring;
  MsgRing orders(1 << 18);
  PaperVenue paper(std::make_unique<vt::FakeVenue>(venues::VenueId{2}, "race"), 1);
  paper.attach(nullptr, nullptr, nullptr, &events, &orders);

  std::thread engine([&] {
    for (uint64_t i = 0; i < kPerSide; ++i) {
      const venues::OrderCommand c = vt::new_order(1'000'000 + i);
      const venues::OrderCommand* p = &c;
      paper.send_commands(&p, 1);
    }
  });
  std::thread feeder([&] {
    for (uint64_t i = 0; i < kPerSide; ++i) {
      const venues::OrderCommand c = vt::new_order(2'000'000 + i);
      while (!orders.try_push(&c)) paper.drain_commands();
      if (i % 16 == 0) paper.drain_commands();
    }
    paper.drain_commands();
  });
  engine.join();
  feeder.join();

  const auto acks = test::take_records(events_ring);
  ASSERT_EQ(acks.size(), 2 * kPerSide);
  std::set<std::string> vids;
  std::set<uint64_t> ids;
  for (const auto& a : acks) {
    ASSERT_EQ(a[4], 5);
    vids.emplace(reinterpret_cast<const char*>(a.data() + 72), a[112]);
    ids.insert(vt::field<uint64_t>(a, 64));
  }
  EXPECT_EQ(vids.size(), 2 * kPerSide);
  EXPECT_EQ(ids.size(), 2 * kPerSide);
  EXPECT_EQ(paper.open_orders(), 2 * kPerSide);
}

// The report's copy is taken on the venue thread (tick) while the engine thread sends and
// the session's thread reads: every copy is one consistent cut of the venue's state (all
// cancels hit open orders, so each instrument holds news - cancels orders), the counts
// never go back, and the copy after the last tick is exact.
TEST(PaperVenueThreads, SnapshotUnderConcurrentOrders) {
  constexpr uint64_t kOrders = 3000;
  MsgRing events_ring(1 << 22);
  RingWriter events;
  events.ring = &events_ring;
  MsgRing orders(1 << 12);
  PaperVenue paper(std::make_unique<vt::FakeVenue>(venues::VenueId{2}, "snap"), 1);
  paper.attach(nullptr, nullptr, nullptr, &events, &orders);

  std::atomic<bool> done{false};
  std::atomic<uint64_t> copies{0};
  std::thread engine([&] {
    for (uint64_t i = 0; i < kOrders; ++i) {
      const uint32_t instrument = static_cast<uint32_t>(i % 2);
      venues::OrderCommand batch[2] = {
          vt::new_order(i + 1, 0, 0, static_cast<uint8_t>(i % 2), 100 + static_cast<int64_t>(i), 5,
                        instrument),
          {}};
      uint32_t n = 1;
      if (i % 3 == 0) {
        batch[n++] = vt::cancel(i + 1, instrument);
      } else if (i % 3 == 1) {
        batch[n++] = vt::replace(i + 1, 1'000'000 + i, 7, 9, instrument);
      }
      const venues::OrderCommand* ptrs[2] = {&batch[0], &batch[1]};
      paper.send_commands(ptrs, n);
    }
    // A fast machine sends everything before the reader's first copy: let it take some.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (copies.load() < 3 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    done.store(true);
  });
  std::thread venue([&] {
    int64_t now = 0;
    while (!done.load()) {
      paper.drain_commands();
      paper.tick(++now);
    }
  });

  std::vector<PaperOrderView> got;
  std::vector<PaperCommandCounts> counts;
  uint64_t last_news = 0;
  while (!done.load()) {
    got.clear();
    counts.clear();
    paper.collect(got, counts);
    std::map<uint32_t, int64_t> held;
    for (const PaperOrderView& o : got) ++held[o.instrument];
    uint64_t news = 0;
    for (const PaperCommandCounts& c : counts) {
      ASSERT_LT(c.instrument, 2u);
      ASSERT_GE(c.news, c.cancels + c.replaces);
      ASSERT_EQ(held[c.instrument], static_cast<int64_t>(c.news - c.cancels)) << c.instrument;
      news += c.news;
    }
    ASSERT_LE(held.size(), counts.size());  // no resting order without its counts
    ASSERT_GE(news, last_news);
    last_news = news;
    ++copies;
  }
  engine.join();
  venue.join();
  EXPECT_GT(copies, 0u);

  paper.tick(0);
  got.clear();
  counts.clear();
  paper.collect(got, counts);
  ASSERT_EQ(counts.size(), 2u);
  uint64_t news = 0, cancels = 0, replaces = 0;
  for (uint64_t i = 0; i < kOrders; ++i) {
    if (i % 3 == 0) ++cancels;
    if (i % 3 == 1) ++replaces;
    ++news;
  }
  EXPECT_EQ(counts[0].news + counts[1].news, news);
  EXPECT_EQ(counts[0].cancels + counts[1].cancels, cancels);
  EXPECT_EQ(counts[0].replaces + counts[1].replaces, replaces);
  EXPECT_EQ(got.size(), news - cancels);
  EXPECT_EQ(got.size(), paper.open_orders());
  std::size_t replaced = 0;
  for (const PaperOrderView& o : got) replaced += o.price == 7 && o.qty == 9 ? 1 : 0;
  EXPECT_EQ(replaced, replaces);
}

void add_symbol(InstrumentTable& t, const char* symbol) {
  Instrument& ins = t.instruments[t.count];
  ins.id = t.count++;
  std::memcpy(ins.symbol, symbol, std::strlen(symbol));
  ins.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
}

// The dry-run report of a real paper venue with resting orders: the lines show the
// venue's state as of its last tick.
TEST(PaperVenueThreads, DryRunReportOfRestingOrders) {
  constexpr int64_t kUnit = 100'000'000;
  auto table = std::make_unique<InstrumentTable>();
  add_symbol(*table, "BTCUSDT");
  add_symbol(*table, "ETHUSDT");
  MsgRing events_ring(1 << 16);
  RingWriter events;
  events.ring = &events_ring;
  MsgRing orders(1 << 12);
  PaperVenue paper(std::make_unique<vt::FakeVenue>(venues::VenueId{0}, "paperbn"), 1);
  paper.attach(nullptr, table.get(), nullptr, &events, &orders);

  const venues::OrderCommand cmds[] = {
      vt::new_order(1, 0, 0, 0, 100 * kUnit, 2 * kUnit, 0),
      vt::new_order(2, 0, 0, 0, 100 * kUnit, 3 * kUnit, 0),
      vt::new_order(3, 0, 0, 0, 99 * kUnit, kUnit, 0),
      vt::new_order(4, 0, 0, 1, 101 * kUnit, kUnit / 2, 0),
      vt::replace(3, 6, 98 * kUnit, kUnit, 0),
      vt::new_order(5, 0, 0, 0, 10 * kUnit, kUnit, 1),
      vt::cancel(5, 1),
      vt::new_order(7, 1, 0, 0, 10 * kUnit, kUnit, 1),  // IOC: answered, never rests
  };
  for (const auto& c : cmds) ASSERT_TRUE(orders.try_push(&c));
  paper.drain_commands();

  const PaperBookSource* slots[] = {nullptr, &paper};
  test::drain_log();
  dry_run_report(slots, *table);
  EXPECT_EQ(test::count_of(test::drain_log(), "dry run"), 0u);  // no tick yet

  paper.tick(1);
  dry_run_report(slots, *table);
  std::string log = test::drain_log();
  const std::size_t btc = log.find(
      "[paperbn] dry run BTCUSDT: bid 100 x 5 +2 ask 101 x 0.5 would send new=4 cancel=0 "
      "replace=1\n");
  const std::size_t eth =
      log.find("[paperbn] dry run ETHUSDT: bid - ask - would send new=2 cancel=1 replace=0\n");
  ASSERT_NE(btc, std::string::npos) << log;
  ASSERT_NE(eth, std::string::npos) << log;
  EXPECT_LT(btc, eth);
  EXPECT_EQ(test::count_of(log, "dry run"), 2u);

  // A cancel of the larger best bid and one of an unknown order, seen after the next tick.
  const venues::OrderCommand later[] = {vt::cancel(2, 0), vt::cancel(42, 0)};
  for (const auto& c : later) ASSERT_TRUE(orders.try_push(&c));
  paper.drain_commands();
  paper.tick(2);
  dry_run_report(slots, *table);
  log = test::drain_log();
  EXPECT_NE(log.find("[paperbn] dry run BTCUSDT: bid 100 x 2 +1 ask 101 x 0.5 would send new=4 "
                     "cancel=2 replace=1\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace quovix::live
